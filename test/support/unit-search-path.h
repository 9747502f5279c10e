// Pointing a test manager's unit search path at a scratch directory.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <string>

#include "manager.h"
#include "path-lookup.h"

namespace vxtest {

// The search path is read from the environment once, while the lookup paths are set up; the variable
// is restored afterwards so that other tests of the process see what they saw before. 0 or -errno.
inline int set_unit_search_path(Manager *m, const std::string &path, RuntimeScope scope = RUNTIME_SCOPE_SYSTEM) {
        const char *saved = getenv("VEXMORA_UNIT_PATH");
        std::string old = saved ? saved : "";
        if (setenv("VEXMORA_UNIT_PATH", path.c_str(), 1) < 0)
                return -errno;
        int r = lookup_paths_init(&m->lookup_paths, scope, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr);
        if (saved)
                setenv("VEXMORA_UNIT_PATH", old.c_str(), 1);
        else
                unsetenv("VEXMORA_UNIT_PATH");
        return r;
}

} // namespace vxtest
