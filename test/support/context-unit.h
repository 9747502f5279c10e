// Units of a scripted type whose objects embed the execution and resource-control contexts, which the
// first name sets up from the manager's defaults and freeing the unit releases.
#pragma once

#include <stddef.h>

#include <algorithm>

#include "cgroup-context.h"
#include "exec-context.h"
#include "manager.h"
#include "scripted-unit.h"
#include "mount.h"
#include "scope.h"
#include "service.h"
#include "slice.h"
#include "socket.h"
#include "swap.h"
#include "unit-dependency.h"
#include "unit.h"

namespace vxtest {

// The largest record of the types whose units tests make as ContextUnits.
inline constexpr size_t largest_context_type_record =
        std::max({sizeof(Service), sizeof(Socket), sizeof(Mount), sizeof(Swap), sizeof(Scope), sizeof(Slice)});

struct ContextUnit {
        Unit meta;
        // Zeroes where a real unit of the type keeps its own fields: the type's interface on the bus reads
        // them as that type's record, and finds an empty one.
        char type_fields[largest_context_type_record - sizeof(Unit)];
        ExecContext exec;
        ExecCommand command;
        CGroupContext cgroup;
};

// A scripted type (see ScriptedUnitType) whose units are ContextUnits.
class ContextUnitType : public ScriptedUnitType {
      public:
        explicit ContextUnitType(UnitType t) : ScriptedUnitType(t) {
                UnitVTable &v = table();
                v.object_size = std::max(sizeof(ContextUnit), v.object_size);
                v.exec_context_offset = offsetof(ContextUnit, exec);
                v.cgroup_context_offset = offsetof(ContextUnit, cgroup);
                v.has_cgroup_runtime = true;
                // The contexts are the generic unit code's to set up and release.
                v.done = [](Unit *u) { exec_command_done(&reinterpret_cast<ContextUnit *>(u)->command); };
        }
};

// Makes the manager's unit defaults those of a bare resource-control context, for tests that compare
// with an untouched context (a new unit starts out from the manager's accounting and TasksMax= defaults).
inline void use_bare_cgroup_defaults(Manager *m) {
        CGroupContext bare;
        cgroup_context_init(&bare);
        UnitDefaultSettings &d = m->unit_defaults;
        d.cpu_accounting = bare.cpu_accounting;
        d.io_accounting = bare.io_accounting;
        d.blockio_accounting = bare.blockio_accounting;
        d.memory_accounting = bare.memory_accounting;
        d.tasks_accounting = bare.tasks_accounting;
        d.ip_accounting = bare.ip_accounting;
        d.tasks_max = bare.tasks_max;
        d.memory_pressure_watch = bare.memory_pressure_watch;
        d.memory_pressure_threshold_usec = bare.memory_pressure_threshold_usec;
        cgroup_context_done(&bare);
}

// A named unit of a context type, owned by the manager; NULL (with a test failure) on error.
inline ContextUnit *make_context_unit(Manager *m, const char *name) {
        return make_unit<ContextUnit>(m, name);
}

// A loaded unit of a context type, in slice when one is named; NULL (with a test failure) on error.
inline ContextUnit *add_context_unit(Manager *m, const char *name, const char *slice = nullptr) {
        ContextUnit *u = make_context_unit(m, name);
        if (!u)
                return nullptr;
        u->meta.load_state = UNIT_LOADED;
        if (slice) {
                EXPECT_GE(unit_add_dependency(&u->meta, UNIT_IN_SLICE, manager_get_unit(m, slice), true,
                                              UNIT_DEPENDENCY_FILE),
                          0);
        }
        return u;
}

} // namespace vxtest
