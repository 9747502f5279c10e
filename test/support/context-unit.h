// Units of a scripted type whose objects embed the execution and resource-control contexts, set up and
// released by the type's init and done slots as a real type does.
#pragma once

#include <stddef.h>

#include "cgroup-context.h"
#include "exec-context.h"
#include "manager.h"
#include "scripted-unit.h"
#include "unit-dependency.h"
#include "unit.h"

namespace vxtest {

struct ContextUnit {
        Unit meta;
        ExecContext exec;
        ExecCommand command;
        CGroupContext cgroup;
};

// A scripted type (see ScriptedUnitType) whose units are ContextUnits.
class ContextUnitType : public ScriptedUnitType {
      public:
        explicit ContextUnitType(UnitType t) : ScriptedUnitType(t) {
                UnitVTable &v = table();
                v.object_size = sizeof(ContextUnit);
                v.exec_context_offset = offsetof(ContextUnit, exec);
                v.cgroup_context_offset = offsetof(ContextUnit, cgroup);
                v.has_cgroup_runtime = true;
                v.init = [](Unit *u) {
                        exec_context_init(unit_get_exec_context(u));
                        cgroup_context_init(unit_get_cgroup_context(u));
                };
                v.done = [](Unit *u) {
                        exec_context_done(unit_get_exec_context(u));
                        exec_command_done(&reinterpret_cast<ContextUnit *>(u)->command);
                        cgroup_context_done(unit_get_cgroup_context(u));
                };
        }
};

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
