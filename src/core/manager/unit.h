// The generic unit record at the head of every unit object, and the table of a unit type's
// operations.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hashmap.h"
#include "queue-link.h"
#include "ratelimit.h"
#include "set.h"
#include "unit-def.h"
#include "vexmora/vx-event.h"

// Holds the state that units of all types share, so that the manager can name, link and queue them
// without knowing the type. Each type's object begins with this record and is allocated zeroed,
// which is why it must stay free of constructors and destructors. The queue links sit inside the
// record, so a unit must leave the queues before it is freed.
typedef struct Manager Manager;
typedef struct Unit Unit;

struct Unit {
        Manager *manager;
        UnitType type;
        UnitLoadState load_state;
        // Followed by unit_follow_merge() while load_state is UNIT_MERGED, and must not be NULL
        // then.
        Unit *merged_into;
        // Owned here, but also borrowed as a key by the manager's map of units, so it must leave
        // that map before it is freed.
        char *id;
        char *instance;
        Set *aliases;

        Hashmap *dependencies; // UnitDependency → Hashmap of Unit → UnitDependencyInfo
        uint64_t dependency_generation;

        char *description;

        QueueLink<Unit> units_by_type;
        QueueLink<Unit> load_queue;
        QueueLink<Unit> dbus_queue;
        QueueLink<Unit> cleanup_queue;
        QueueLink<Unit> gc_queue;
        QueueLink<Unit> cgroup_realize_queue;
        QueueLink<Unit> cgroup_empty_queue;
        QueueLink<Unit> cgroup_oom_queue;
        QueueLink<Unit> target_deps_queue;
        QueueLink<Unit> stop_when_unneeded_queue;
        QueueLink<Unit> start_when_upheld_queue;
        QueueLink<Unit> stop_when_bound_queue;
        QueueLink<Unit> release_resources_queue;

        uint32_t gc_marker;
        int load_error;

        RateLimit auto_start_stop_ratelimit;
        vx_event_source *auto_start_stop_event_source;

        bool perpetual;
        bool on_console;

        bool in_load_queue : 1;
        bool in_dbus_queue : 1;
        bool in_cleanup_queue : 1;
        bool in_gc_queue : 1;
        bool in_cgroup_realize_queue : 1;
        bool in_cgroup_empty_queue : 1;
        bool in_cgroup_oom_queue : 1;
        bool in_target_deps_queue : 1;
        bool in_stop_when_unneeded_queue : 1;
        bool in_start_when_upheld_queue : 1;
        bool in_stop_when_bound_queue : 1;
        bool in_release_resources_queue : 1;
};
