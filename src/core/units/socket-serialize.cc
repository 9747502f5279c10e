// A socket unit across a reload: its state, counters and control process go into the stream, its open
// ports as duplicates into the descriptor set, so that the listening descriptors live on and clients
// never see the address go away. Also the clean operation.
#include <errno.h>
#include <string.h>

#include "alloc-util.h"
#include "exec-context.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fdset.h"
#include "manager.h"
#include "parse-util.h"
#include "path-util.h"
#include "serialize.h"
#include "socket-address.h"
#include "socket.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

const char *path_port_key(SocketType t) {
        switch (t) {
        case SOCKET_FIFO:
                return "fifo";
        case SOCKET_SPECIAL:
                return "special";
        case SOCKET_MQUEUE:
                return "mqueue";
        case SOCKET_USB_FUNCTION:
                return "ffs";
        default:
                assert_not_reached();
        }
}

int serialize_port(Unit *u, FILE *f, FDSet *fds, const SocketPort *p) {
        int copy = fdset_put_dup(fds, p->fd);
        if (copy < 0)
                return log_unit_warning_errno(u, copy, "Failed to serialize socket fd: %m");

        switch (p->type) {
        case SOCKET_SOCKET: {
                OwnedStr t;
                if (int r = socket_address_print(&p->address, t.put()); r < 0)
                        return log_unit_error_errno(u, r, "Failed to format socket address: %m");
                if (p->address.sockaddr.sa.sa_family == AF_NETLINK)
                        (void) serialize_item_format(f, "netlink", "%i %s", copy, t.get());
                else
                        (void) serialize_item_format(f, "socket", "%i %i %s", copy, p->address.type, t.get());
                return 0;
        }
        case SOCKET_FIFO:
        case SOCKET_SPECIAL:
        case SOCKET_MQUEUE:
        case SOCKET_USB_FUNCTION:
                (void) serialize_item_format(f, path_port_key(p->type), "%i %s", copy, p->path);
                return 0;
        default:
                assert_not_reached();
        }
}

// The descriptor number first, then the rest of value: 0 with the number taken out of fds and *rest
// pointing into value, or -1 when the line is unusable (logged).
int take_fd_word(Unit *u, FDSet *fds, const char *key, const char *value, int *ret_fd, const char **rest) {
        const char *p = value;
        OwnedStr word;
        if (extract_first_word(&p, word.put(), nullptr, ExtractFlags(0)) <= 0 || !p) {
                log_unit_debug(u, "Failed to parse %s value: %s", key, value);
                return -1;
        }
        int fd = parse_fd(word.get());
        if (fd < 0 || !fdset_contains(fds, fd)) {
                log_unit_debug(u, "Invalid %s value: %s", key, word.get());
                return -1;
        }
        *ret_fd = fd;
        *rest = p;
        return 0;
}

// A port of type t still without a descriptor whose path is rest, or its node: reached through
// another name it is still the same FIFO or device.
void deserialize_path_port(Socket *s, SocketType t, const char *key, const char *value, FDSet *fds) {
        Unit *u = &s->meta;
        int fd;
        const char *rest;
        if (take_fd_word(u, fds, key, value, &fd, &rest) < 0)
                return;
        for (SocketPort *p = s->ports; p; p = p->next) {
                if (p->fd >= 0 || p->type != t)
                        continue;
                bool same =
                        t == SOCKET_MQUEUE ? streq(p->path, rest) : path_equal_or_inode_same_full(p->path, rest, 0) > 0;
                if (same) {
                        p->fd = fdset_remove(fds, fd);
                        return;
                }
        }
        log_unit_debug(u, "No matching %s socket found: %s", key, rest);
}

void deserialize_socket_port(Socket *s, const char *value, FDSet *fds) {
        Unit *u = &s->meta;
        const char *p = value;
        OwnedStr fd_word, type_word;
        if (extract_first_word(&p, fd_word.put(), nullptr, ExtractFlags(0)) <= 0 || !p) {
                log_unit_debug(u, "Failed to parse socket fd from value: %s", value);
                return;
        }
        int fd = parse_fd(fd_word.get());
        if (fd < 0 || !fdset_contains(fds, fd)) {
                log_unit_debug(u, "Invalid socket fd: %s", fd_word.get());
                return;
        }
        if (extract_first_word(&p, type_word.put(), nullptr, ExtractFlags(0)) <= 0 || !p) {
                log_unit_debug(u, "Failed to parse socket type from value: %s", value);
                return;
        }
        int type;
        if (safe_atoi(type_word.get(), &type) < 0 || type < 0) {
                log_unit_debug(u, "Invalid socket type: %s", type_word.get());
                return;
        }
        for (SocketPort *port = s->ports; port; port = port->next)
                if (port->fd < 0 && port->type == SOCKET_SOCKET && socket_address_is(&port->address, p, type)) {
                        port->fd = fdset_remove(fds, fd);
                        return;
                }
        log_unit_debug(u, "No matching %s socket found: %s", strna(socket_address_type_to_string(type)), p);
}

void deserialize_netlink_port(Socket *s, const char *value, FDSet *fds) {
        Unit *u = &s->meta;
        int fd;
        const char *rest;
        if (take_fd_word(u, fds, "socket", value, &fd, &rest) < 0)
                return;
        for (SocketPort *p = s->ports; p; p = p->next)
                if (p->fd < 0 && p->type == SOCKET_SOCKET && socket_address_is_netlink(&p->address, rest)) {
                        p->fd = fdset_remove(fds, fd);
                        return;
                }
        log_unit_debug(u, "No matching netlink socket found: %s", rest);
}

} // namespace

extern "C" {

int socket_serialize(Unit *u, FILE *f, FDSet *fds) {
        Socket *s = SOCKET(u);
        assert(f && fds);

        (void) serialize_item(f, "state", socket_state_to_string(s->state));
        (void) serialize_item(f, "result", socket_result_to_string(s->result));
        (void) serialize_item_format(f, "n-accepted", "%u", s->n_accepted);
        (void) serialize_item_format(f, "n-refused", "%u", s->n_refused);
        (void) serialize_pidref(f, fds, "control-pid", &s->control_pid);
        if (s->control_command_id >= 0)
                (void) serialize_item(f, "control-command", socket_exec_command_to_string(s->control_command_id));

        for (const SocketPort *p = s->ports; p; p = p->next) {
                if (p->fd < 0)
                        continue;
                if (int r = serialize_port(u, f, fds, p); r < 0)
                        return r;
        }

        (void) serialize_ratelimit(f, "trigger-ratelimit", &s->trigger_limit);
        return 0;
}

int socket_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        Socket *s = SOCKET(u);
        assert(key && value);

        if (streq(key, "state")) {
                SocketState st = socket_state_from_string(value);
                if (st < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        s->deserialized_state = st;
        } else if (streq(key, "result")) {
                SocketResult r = socket_result_from_string(value);
                if (r < 0)
                        log_unit_debug(u, "Failed to parse result value: %s", value);
                else if (r != SOCKET_SUCCESS)
                        s->result = r;
        } else if (streq(key, "n-accepted") || streq(key, "n-refused")) {
                // A stream has one line of each; hand-made ones with several add up.
                bool accepted = streq(key, "n-accepted");
                unsigned k;
                if (safe_atou_full(value, 0, &k) < 0)
                        log_unit_debug(u,
                                       accepted ? "Failed to parse n-accepted value: %s"
                                                : "Failed to parse n-refused value: %s",
                                       value);
                else
                        *(accepted ? &s->n_accepted : &s->n_refused) += k;
        } else if (streq(key, "control-pid")) {
                if (!pidref_is_set(&s->control_pid))
                        (void) deserialize_pidref(fds, value, &s->control_pid);
        } else if (streq(key, "control-command")) {
                SocketExecCommand id = socket_exec_command_from_string(value);
                if (id < 0)
                        log_unit_debug(u, "Failed to parse exec-command value: %s", value);
                else {
                        s->control_command_id = id;
                        s->control_command = s->exec_command[id];
                }
        } else if (streq(key, "fifo"))
                deserialize_path_port(s, SOCKET_FIFO, key, value, fds);
        else if (streq(key, "special"))
                deserialize_path_port(s, SOCKET_SPECIAL, key, value, fds);
        else if (streq(key, "mqueue"))
                deserialize_path_port(s, SOCKET_MQUEUE, key, value, fds);
        else if (streq(key, "ffs"))
                deserialize_path_port(s, SOCKET_USB_FUNCTION, key, value, fds);
        else if (streq(key, "socket"))
                deserialize_socket_port(s, value, fds);
        else if (streq(key, "netlink"))
                deserialize_netlink_port(s, value, fds);
        else if (streq(key, "trigger-ratelimit"))
                deserialize_ratelimit(&s->trigger_limit, key, value);
        else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

void socket_distribute_fds(Unit *u, FDSet *fds) {
        Socket *s = SOCKET(u);
        for (SocketPort *p = s->ports; p; p = p->next) {
                if (p->type != SOCKET_SOCKET || p->fd >= 0)
                        continue;
                Iterator i = ITERATOR_FIRST;
                for (int fd; (fd = fdset_iterate(fds, &i)) >= 0;) {
                        if (!socket_address_matches_fd(&p->address, fd))
                                continue;
                        p->fd = fdset_remove(fds, fd);
                        // An open port says the socket listened at least; a state saved beyond that stays.
                        if (s->deserialized_state == SOCKET_DEAD)
                                s->deserialized_state = SOCKET_LISTENING;
                        break;
                }
        }
}

int socket_clean(Unit *u, ExecCleanMask mask) {
        Socket *s = SOCKET(u);
        assert(mask != 0);
        if (s->state != SOCKET_DEAD)
                return -EBUSY;

        OwnedStrv paths;
        if (int r = exec_context_get_clean_directories(&s->exec_context, u->manager->directory_prefixes, mask,
                                                       paths.put());
            r < 0)
                return r;
        if (strv_isempty(paths.get()))
                return -EUNATCH;

        unit_unwatch_pidref_done(u, &s->control_pid);
        s->clean_result = SOCKET_SUCCESS;
        s->control_command = nullptr;
        s->control_command_id = _SOCKET_EXEC_COMMAND_INVALID;

        if (int r = unit_start_clean(u, paths.get(), s->exec_context.timeout_clean_usec, &s->timer_event_source,
                                     socket_dispatch_timer, &s->control_pid);
            r < 0) {
                s->clean_result = SOCKET_FAILURE_RESOURCES;
                return r;
        }
        socket_set_state(s, SOCKET_CLEANING);
        return 0;
}

int socket_can_clean(Unit *u, ExecCleanMask *ret) {
        return exec_context_get_clean_mask(&SOCKET(u)->exec_context, ret);
}

} // extern "C"
