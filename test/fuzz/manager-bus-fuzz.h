// What the targets that call the manager's bus objects share: the methods that write unit files, and a
// message dispatched to the objects as the one being handled.
#pragma once

#include <string.h>

#include "bus-objects.h"
#include "log.h"
#include "vx-bus-private.h"

namespace fuzz {

// The unit-file methods that write act on the configuration directories of the running system, whatever
// manager runs them: only a target with /etc and /run of its own may reach them (libFuzzer learns member
// names from the comparisons).
inline bool writes_unit_files(const char *member) {
        static const char *const writers[] = {
                "EnableUnitFiles",
                "DisableUnitFiles",
                "EnableUnitFilesWithFlags",
                "DisableUnitFilesWithFlags",
                "DisableUnitFilesWithFlagsAndInstallInfo",
                "ReenableUnitFiles",
                "LinkUnitFiles",
                "PresetUnitFiles",
                "PresetUnitFilesWithMode",
                "MaskUnitFiles",
                "UnmaskUnitFiles",
                "RevertUnitFiles",
                "SetDefaultTarget",
                "PresetAllUnitFiles",
                "AddDependencyUnitFiles",
        };
        for (const char *w : writers)
                if (member && strcmp(member, w) == 0)
                        return true;
        return false;
}

inline void dispatch_to_objects(vx_bus *bus, vx_bus_message *m) {
        bus->dispatch_serial++;
        bus->current_message = m;
        (void) bus_process_object(bus, m);
        bus->current_message = nullptr;
}

} // namespace fuzz
