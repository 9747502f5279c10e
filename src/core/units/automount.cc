// Automount units: mount points mounted on first access.
#include "automount.h"

const UnitVTable automount_vtable = {
        .object_size = sizeof(Automount),
        .private_section = "Automount",
        .sections = "Unit\0"
                    "Automount\0"
                    "Install\0",
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .exclude_from_switch_root_serialization = true,
};
