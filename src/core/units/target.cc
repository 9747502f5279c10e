// Target units: synchronization points that group other units.
#include "target.h"

const UnitVTable target_vtable = {
        .object_size = sizeof(Target),
        .sections = "Unit\0"
                    "Target\0"
                    "Install\0",
        // No state machine for targets in this build: a start job for one ends as unsupported instead of
        // waiting for a state change that never comes.
        .supported = [] { return false; },
        .can_fail = true,
        .notify_supervisor = true,
        .may_alias = true,
        .may_template = true,
};
