// A service's state across a reload or re-execution: the keys the old manager writes and the new one reads
// back before coldplug. Descriptors travel in the set and are named by number; the key names and value
// formats are shared with other builds of the manager and never change.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "async.h"
#include "escape.h"
#include "exec-command.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "pidref.h"
#include "serialize.h"
#include "service.h"
#include "socket.h"
#include "string-util.h"
#include "strv.h"
#include "unit-name.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

constexpr ExtractFlags kWords = ExtractFlags(EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES);

// The position of c in the list of kind id, and whether it is the list's last.
bool command_position(Service *s, ServiceExecCommand id, const ExecCommand *c, unsigned *ret_idx) {
        unsigned idx = 0;
        for (ExecCommand *i = s->exec_command[id]; i; i = i->next, idx++)
                if (i == c) {
                        *ret_idx = idx;
                        return true;
                }
        return false;
}

bool command_matches(const ExecCommand *c, const char *path, char *const *argv) {
        return path_equal(c->path, path) && strv_compare(c->argv, argv) == 0;
}

// "%i \"%s\"" of a copy of fd in fds, with the C-escaped name; poll adds " 1" or " 0".
int serialize_named_fd(Unit *u, FILE *f, FDSet *fds, const char *key, int fd, const char *name, int poll) {
        int copy = fdset_put_dup(fds, fd);
        if (copy < 0)
                return log_unit_error_errno(u, copy, "Failed to copy file descriptor for serialization: %m");
        OwnedStr escaped{cescape(strempty(name))};
        if (!escaped)
                return log_oom();
        if (poll < 0)
                (void) serialize_item_format(f, key, "%i \"%s\"", copy, escaped.get());
        else
                (void) serialize_item_format(f, key, "%i \"%s\" %s", copy, escaped.get(), poll ? "1" : "0");
        return 0;
}

void deserialize_fd_store(Service *s, const char *value, FDSet *fds) {
        Unit *u = &s->meta;
        OwnedStrv words;
        int n = strv_split_full(words.put(), value, nullptr, kWords);
        if (n < 2 || n > 3) {
                log_unit_debug(u, "Failed to deserialize fd-store-fd, ignoring: %s", value);
                return;
        }
        int fd = deserialize_fd(fds, words.get()[0]);
        if (fd < 0)
                return;
        bool do_poll = true;
        if (n == 3) {
                int b = parse_boolean(words.get()[2]);
                if (b < 0) {
                        log_unit_debug(u, "Failed to deserialize fd-store-fd do_poll, ignoring: %s", value);
                        asynchronous_close(fd);
                        return;
                }
                do_poll = b;
        }
        // Written newest first: appended in line order, the store keeps its order across any number of reloads.
        if (int r = service_add_fd_store_full(s, fd, words.get()[1], do_poll, /* append= */ true); r < 0)
                log_unit_debug_errno(u, r, "Failed to store deserialized fd '%s', ignoring: %m", words.get()[1]);
}

void deserialize_extra_fd(Service *s, const char *value, FDSet *fds) {
        Unit *u = &s->meta;
        OwnedStrv words;
        if (strv_split_full(words.put(), value, nullptr, kWords) != 2) {
                log_unit_debug(u, "Failed to deserialize extra-fd, ignoring: %s", value);
                return;
        }
        int fd = deserialize_fd(fds, words.get()[0]);
        if (fd < 0)
                return;
        auto *grown =
                static_cast<ServiceExtraFD *>(reallocarray(s->extra_fds, s->n_extra_fds + 1, sizeof(ServiceExtraFD)));
        if (!grown) {
                log_unit_debug(u, "Out of memory restoring extra descriptor, closing it.");
                asynchronous_close(fd);
                return;
        }
        s->extra_fds = grown;
        char *name = strdup(words.get()[1]);
        if (!name) {
                log_unit_debug(u, "Out of memory restoring extra descriptor, closing it.");
                asynchronous_close(fd);
                return;
        }
        s->extra_fds[s->n_extra_fds++] = ServiceExtraFD{.fd = fd, .fdname = name};
}

// Takes the numbered descriptor in place of *where, closing the one held before.
void deserialize_stdio_fd(Service *s, int *where, const char *value, FDSet *fds) {
        int fd = deserialize_fd(fds, value);
        if (fd < 0)
                return;
        asynchronous_close(*where);
        *where = fd;
        s->exec_context.stdio_as_fds = true;
}

void deserialize_exec_fd(Service *s, const char *value, FDSet *fds) {
        int fd = deserialize_fd(fds, value);
        if (fd < 0)
                return;
        s->exec_fd_event_source = vx_event_source_disable_unref(s->exec_fd_event_source);
        if (service_allocate_exec_fd_event_source(s, fd, &s->exec_fd_event_source) < 0)
                safe_close(fd);
}

void deserialize_accept_socket(Service *s, const char *value) {
        Unit *u = &s->meta;
        if (unit_name_to_type(value) != UNIT_SOCKET) {
                log_unit_debug(u, "Deserialized accept-socket is not a socket unit, ignoring: %s", value);
                return;
        }
        Unit *socket = nullptr;
        if (int r = manager_load_unit(u->manager, value, nullptr, nullptr, &socket); r < 0) {
                log_unit_debug_errno(u, r, "Failed to load accept-socket unit '%s': %m", value);
                return;
        }
        unit_ref_set(&s->accept_socket, u, socket);
        SOCKET(socket)->n_connections++;
}

// Applies a parsed boolean, or logs the key's message.
void deserialize_flag(Unit *u, const char *value, const char *what, auto &&set) {
        int b = parse_boolean(value);
        if (b < 0)
                log_unit_debug(u, "Failed to parse %s value: %s", what, value);
        else
                set(b > 0);
}

// A non-success result replaces the one held; success never resets a failure the new manager knows.
void deserialize_result(Unit *u, const char *value, const char *what, ServiceResult *where) {
        ServiceResult f = service_result_from_string(value);
        if (f < 0)
                log_unit_debug(u, "Failed to parse %s value: %s", what, value);
        else if (f != SERVICE_SUCCESS)
                *where = f;
}

void deserialize_int(Unit *u, const char *value, const char *key, int *where) {
        if (safe_atoi(value, where) < 0)
                log_unit_debug(u, "Failed to parse %s value: %s", key, value);
}

void deserialize_timestamp(const char *value, DualTimestamp *where) {
        (void) deserialize_dual_timestamp(value, where);
}

} // namespace

void service_serialize_exec_command(Unit *u, FILE *f, const ExecCommand *command) {
        assert(u && f);
        if (!command)
                return;
        Service *s = SERVICE(u);
        bool control = command == s->control_command;
        ServiceExecCommand id = control ? s->control_command_id : SERVICE_EXEC_START;
        unsigned idx = 0;
        if (id < 0 || !command_position(s, id, command, &idx))
                return;

        OwnedStr path{cescape(command->path)};
        if (!path) {
                log_oom();
                return;
        }
        OwnedStr args;
        for (char *const *a = command->argv; a && *a; a++) {
                OwnedStr e{cescape(*a)};
                if (!e || !strextend(inout(args), args ? " \"" : "\"", e.get(), "\"")) {
                        log_oom();
                        return;
                }
        }
        (void) serialize_item_format(f, control ? "control-command" : "main-command", "%s %s%u %s %s",
                                     service_exec_command_to_string(id), command->next ? "" : "+", idx, path.get(),
                                     strempty(args.get()));
}

int service_deserialize_exec_command(Unit *u, const char *key, const char *value) {
        assert(u && key && value);
        Service *s = SERVICE(u);
        bool control = streq(key, "control-command");

        OwnedStrv words;
        int n = strv_split_full(words.put(), value, nullptr, kWords);
        if (n < 0)
                return n;
        if (n < 4)
                return -EINVAL;
        char **w = words.get();

        ServiceExecCommand id = service_exec_command_from_string(w[0]);
        if (id < 0)
                return id;
        const char *pos = w[1];
        bool last = pos[0] == '+';
        if (last)
                pos++;
        unsigned idx;
        if (int r = safe_atou_full(pos, 10, &idx); r < 0)
                return r;
        const char *path = w[2];
        char *const *argv = w + 3;

        ExecCommand *found = nullptr;
        unsigned i = 0;
        for (ExecCommand *c = s->exec_command[id]; c; c = c->next, i++)
                if (i == idx && command_matches(c, path, argv)) {
                        found = c;
                        break;
                }
        for (ExecCommand *c = s->exec_command[id]; !found && c; c = c->next)
                if (command_matches(c, path, argv))
                        found = c;

        if (!found) {
                if (last)
                        log_unit_debug(u, "Current command vanished from the unit file.");
                else
                        log_unit_warning(u, "Current command vanished from the unit file, execution of the command "
                                            "list won't be resumed.");
                return 0;
        }
        if (control) {
                s->control_command = found;
                s->control_command_id = id;
        } else
                s->main_command = found;
        return 0;
}

int service_serialize(Unit *u, FILE *f, FDSet *fds) {
        assert(u && f && fds);
        Service *s = SERVICE(u);
        int r;

        (void) serialize_item(f, "state", service_state_to_string(s->state));
        (void) serialize_item(f, "result", service_result_to_string(s->result));
        (void) serialize_item(f, "reload-result", service_result_to_string(s->reload_result));
        (void) serialize_item(f, "live-mount-result", service_result_to_string(s->live_mount_result));

        (void) serialize_pidref(f, fds, "control-pid", &s->control_pid);
        if (s->main_pid_known)
                (void) serialize_pidref(f, fds, "main-pid", &s->main_pid);
        (void) serialize_item(f, "main-pid-known", yes_no(s->main_pid_known));
        (void) serialize_item(f, "bus-name-good", yes_no(s->bus_name_good));

        (void) serialize_item_format(f, "n-restarts", "%u", s->n_restarts);
        (void) serialize_item(f, "forbid-restart", yes_no(s->forbid_restart));

        service_serialize_exec_command(u, f, s->control_command);
        service_serialize_exec_command(u, f, s->main_command);

        if ((r = serialize_fd(f, fds, "stdin-fd", s->stdin_fd)) < 0 ||
            (r = serialize_fd(f, fds, "stdout-fd", s->stdout_fd)) < 0 ||
            (r = serialize_fd(f, fds, "stderr-fd", s->stderr_fd)) < 0)
                return r;

        if (s->exec_fd_event_source) {
                r = serialize_fd(f, fds, "exec-fd", vx_event_source_get_io_fd(s->exec_fd_event_source));
                if (r < 0)
                        return r;
                (void) serialize_item(f, "exec-fd-hot", yes_no(s->exec_fd_hot));
        }

        if (s->accept_socket.target)
                (void) serialize_item(f, "accept-socket", s->accept_socket.target->id);
        if ((r = serialize_fd(f, fds, "socket-fd", s->socket_fd)) < 0)
                return r;

        for (ServiceFDStore *fs = s->fd_store; fs; fs = fs->next)
                if ((r = serialize_named_fd(u, f, fds, "fd-store-fd", fs->fd, fs->fdname, fs->do_poll)) < 0)
                        return r;
        for (size_t i = 0; i < s->n_extra_fds; i++)
                if ((r = serialize_named_fd(u, f, fds, "extra-fd", s->extra_fds[i].fd, s->extra_fds[i].fdname, -1)) < 0)
                        return r;

        if (s->main_exec_status.pid > 0) {
                const ExecStatus &st = s->main_exec_status;
                (void) serialize_item_format(f, "main-exec-status-pid", "%i", st.pid);
                (void) serialize_dual_timestamp(f, "main-exec-status-start", &st.start_timestamp);
                (void) serialize_dual_timestamp(f, "main-exec-status-exit", &st.exit_timestamp);
                (void) serialize_dual_timestamp(f, "main-exec-status-handoff", &st.handoff_timestamp);
                if (dual_timestamp_is_set(&st.exit_timestamp)) {
                        (void) serialize_item_format(f, "main-exec-status-code", "%i", st.code);
                        (void) serialize_item_format(f, "main-exec-status-status", "%i", st.status);
                }
        }

        if (s->notify_access_override >= 0)
                (void) serialize_item(f, "notify-access-override", notify_access_to_string(s->notify_access_override));

        (void) serialize_item_escaped(f, "status-text", s->status_text);
        (void) serialize_item_format(f, "status-errno", "%d", s->status_errno);
        (void) serialize_item(f, "status-bus-error", s->status_bus_error);
        (void) serialize_item(f, "status-varlink-error", s->status_varlink_error);

        (void) serialize_dual_timestamp(f, "watchdog-timestamp", &s->watchdog_timestamp);
        (void) serialize_usec(f, "watchdog-original-usec", s->watchdog_original_usec);
        if (s->watchdog_override_enable)
                (void) serialize_usec(f, "watchdog-override-usec", s->watchdog_override_usec);
        (void) serialize_usec(f, "reload-begin-usec", s->reload_begin_usec);
        return 0;
}

int service_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        assert(u && key && value && fds);
        Service *s = SERVICE(u);

        if (streq(key, "state")) {
                ServiceState st = service_state_from_string(value);
                if (st < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        s->deserialized_state = st;
        } else if (streq(key, "result"))
                deserialize_result(u, value, "result", &s->result);
        else if (streq(key, "reload-result"))
                deserialize_result(u, value, "reload result", &s->reload_result);
        else if (streq(key, "live-mount-result"))
                deserialize_result(u, value, "live mount result", &s->live_mount_result);
        else if (streq(key, "control-pid")) {
                if (!pidref_is_set(&s->control_pid))
                        (void) deserialize_pidref(fds, value, &s->control_pid);
        } else if (streq(key, "main-pid")) {
                PidRef pidref = PIDREF_NULL;
                if (!pidref_is_set(&s->main_pid) && deserialize_pidref(fds, value, &pidref) >= 0)
                        (void) service_set_main_pidref(s, pidref, nullptr);
        } else if (streq(key, "main-pid-known"))
                deserialize_flag(u, value, "main-pid-known", [&](bool b) { s->main_pid_known = b; });
        else if (streq(key, "bus-name-good"))
                deserialize_flag(u, value, "bus-name-good", [&](bool b) { s->bus_name_good = b; });
        else if (streq(key, "accept-socket"))
                deserialize_accept_socket(s, value);
        else if (streq(key, "socket-fd")) {
                int fd = deserialize_fd(fds, value);
                if (fd >= 0) {
                        asynchronous_close(s->socket_fd);
                        s->socket_fd = fd;
                }
        } else if (streq(key, "fd-store-fd"))
                deserialize_fd_store(s, value, fds);
        else if (streq(key, "extra-fd"))
                deserialize_extra_fd(s, value, fds);
        else if (streq(key, "main-exec-status-pid")) {
                pid_t pid;
                if (parse_pid(value, &pid) < 0)
                        log_unit_debug(u, "Failed to parse main-exec-status-pid value: %s", value);
                else
                        s->main_exec_status.pid = pid;
        } else if (streq(key, "main-exec-status-code"))
                deserialize_int(u, value, "main-exec-status-code", &s->main_exec_status.code);
        else if (streq(key, "main-exec-status-status"))
                deserialize_int(u, value, "main-exec-status-status", &s->main_exec_status.status);
        else if (streq(key, "main-exec-status-start"))
                deserialize_timestamp(value, &s->main_exec_status.start_timestamp);
        else if (streq(key, "main-exec-status-exit"))
                deserialize_timestamp(value, &s->main_exec_status.exit_timestamp);
        else if (streq(key, "main-exec-status-handoff"))
                deserialize_timestamp(value, &s->main_exec_status.handoff_timestamp);
        else if (streq(key, "main-command") || streq(key, "control-command")) {
                if (int r = service_deserialize_exec_command(u, key, value); r < 0)
                        log_unit_debug_errno(u, r, "Failed to parse serialized command \"%s\": %m", value);
        } else if (streq(key, "notify-access-override")) {
                NotifyAccess na = notify_access_from_string(value);
                if (na < 0)
                        log_unit_debug(u, "Failed to parse notify-access-override value: %s", value);
                else
                        s->notify_access_override = na;
        } else if (streq(key, "n-restarts")) {
                if (int r = safe_atou_full(value, 10, &s->n_restarts); r < 0)
                        log_unit_debug_errno(u, r, "Failed to parse serialized restart counter '%s': %m", value);
        } else if (streq(key, "forbid-restart"))
                deserialize_flag(u, value, "forbid-restart", [&](bool b) { s->forbid_restart = b; });
        else if (streq(key, "stdin-fd"))
                deserialize_stdio_fd(s, &s->stdin_fd, value, fds);
        else if (streq(key, "stdout-fd"))
                deserialize_stdio_fd(s, &s->stdout_fd, value, fds);
        else if (streq(key, "stderr-fd"))
                deserialize_stdio_fd(s, &s->stderr_fd, value, fds);
        else if (streq(key, "exec-fd"))
                deserialize_exec_fd(s, value, fds);
        else if (streq(key, "exec-fd-hot")) {
                if (int b = parse_boolean(value); b >= 0)
                        s->exec_fd_hot = b;
        } else if (streq(key, "status-text")) {
                char *t = nullptr;
                ssize_t l = cunescape_length_with_prefix(value, strlen(value), nullptr, CUnescapeFlags(0), &t);
                if (l < 0)
                        log_unit_debug_errno(u, l, "Failed to unescape status text '%s': %m", value);
                else {
                        free(s->status_text);
                        s->status_text = t;
                }
        } else if (streq(key, "status-errno"))
                deserialize_int(u, value, "status-errno", &s->status_errno);
        else if (streq(key, "status-bus-error")) {
                if (free_and_strdup(&s->status_bus_error, value) < 0)
                        log_unit_debug(u, "Out of memory restoring status-bus-error, ignoring.");
        } else if (streq(key, "status-varlink-error")) {
                if (free_and_strdup(&s->status_varlink_error, value) < 0)
                        log_unit_debug(u, "Out of memory restoring status-varlink-error, ignoring.");
        } else if (streq(key, "watchdog-timestamp"))
                deserialize_timestamp(value, &s->watchdog_timestamp);
        else if (streq(key, "watchdog-original-usec"))
                (void) deserialize_usec(value, &s->watchdog_original_usec);
        else if (streq(key, "watchdog-override-usec")) {
                if (deserialize_usec(value, &s->watchdog_override_usec) >= 0)
                        s->watchdog_override_enable = true;
        } else if (streq(key, "reload-begin-usec"))
                (void) deserialize_usec(value, &s->reload_begin_usec);
        else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}
