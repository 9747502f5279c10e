// Watches and events of units' cgroups.
#include "cgroup.h"

// filled in by the events branch
int unit_watch_cgroup(Unit *u) {
        (void) u;
        return 0;
}

// filled in by the events branch
int unit_watch_cgroup_memory(Unit *u) {
        (void) u;
        return 0;
}
