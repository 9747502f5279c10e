// What the parser files share among themselves.
#pragma once

#include "macro.h"
#include "unit.h"

// The unit a parser callback's userdata is.
inline const Unit *parser_unit(void *userdata) {
        assert(userdata);
        return static_cast<const Unit *>(userdata);
}
