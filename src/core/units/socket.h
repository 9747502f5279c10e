// The socket unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-context.h"
#include "kill.h"
#include "unit.h"

typedef struct Socket {
        Unit meta;
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;
} Socket;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Socket>);
static_assert(offsetof(Socket, meta) == 0);
static_assert(std::is_aggregate_v<Socket> && std::is_trivially_destructible_v<Socket>);

extern "C" {

extern const UnitVTable socket_vtable;

} // extern "C"
