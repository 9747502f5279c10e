// Socket units: listening sockets and the services they activate.
#include "socket.h"

#include <errno.h>

#include "alloc-util.h"
#include "manager.h"
#include "unit-name.h"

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

const char *socket_fdname(Socket *s) {
        assert(s);
        if (s->fdname)
                return s->fdname;
        if (s->accept)
                return "connection";
        return s->meta.id;
}

const char *socket_find_symlink_target(Socket *s) {
        assert(s);
        const char *found = nullptr;
        for (SocketPort *p = s->ports; p; p = p->next) {
                const char *f = nullptr;
                if (p->type == SOCKET_FIFO)
                        f = p->path;
                else if (p->type == SOCKET_SOCKET)
                        f = socket_address_get_path(&p->address);
                if (!f)
                        continue;
                if (found)
                        return nullptr;
                found = f;
        }
        return found;
}

int socket_load_service_unit(Socket *s, int cfd, Unit **ret) {
        assert(s);
        assert(ret);

        if (s->service.target) {
                *ret = s->service.target;
                return 0;
        }
        if (!s->accept)
                return -ENODATA;
        // Instances named after a connection come with accepting connections.
        if (cfd >= 0)
                return -EOPNOTSUPP;

        OwnedStr prefix, name;
        if (int r = unit_name_to_prefix(s->meta.id, prefix.put()); r < 0)
                return r;
        if (int r = unit_name_build(prefix.get(), "internal", ".service", name.put()); r < 0)
                return r;
        return manager_load_unit(s->meta.manager, name.get(), nullptr, nullptr, ret);
}

int socket_dispatch_io(vx_event_source *, [[maybe_unused]] int fd, uint32_t, void *userdata) {
        SocketPort *p = static_cast<SocketPort *>(userdata);
        assert(p);
        assert(fd >= 0);

        if (p->socket->state != SOCKET_LISTENING)
                return 0;
        log_unit_debug(&p->socket->meta, "Incoming traffic");
        return 0;
}

int socket_dispatch_timer([[maybe_unused]] vx_event_source *source, uint64_t, [[maybe_unused]] void *userdata) {
        assert(userdata);
        assert(static_cast<Socket *>(userdata)->timer_event_source == source);
        return 0;
}
