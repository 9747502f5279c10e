// Path units: file-system watches that start other units.
#include "path.h"

const UnitVTable path_vtable = {
        .object_size = sizeof(Path),
        .private_section = "Path",
        .sections = "Unit\0"
                    "Path\0"
                    "Install\0",
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .may_alias = true,
        .may_template = true,
};
