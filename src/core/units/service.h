// The service unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-context.h"
#include "kill.h"
#include "unit.h"

typedef struct Service {
        Unit meta;
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;
} Service;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Service>);
static_assert(offsetof(Service, meta) == 0);
static_assert(std::is_aggregate_v<Service> && std::is_trivially_destructible_v<Service>);

extern "C" {

extern const UnitVTable service_vtable;

} // extern "C"
