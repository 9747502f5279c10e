// Socket units: listening sockets and the services they activate.
#include "socket.h"

const UnitVTable socket_vtable = {
        .object_size = sizeof(Socket),
        .exec_context_offset = offsetof(Socket, exec_context),
        .cgroup_context_offset = offsetof(Socket, cgroup_context),
        .kill_context_offset = offsetof(Socket, kill_context),
        .exec_runtime_offset = offsetof(Socket, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Socket",
        .sections = "Unit\0"
                    "Socket\0"
                    "Install\0",
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .may_alias = true,
        .may_template = true,
};
