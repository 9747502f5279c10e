// Starting the processes of a service: the flags, descriptors and environment each command gets.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "activation-details.h"
#include "chase.h"
#include "env-util.h"
#include "errno-util.h"
#include "exec-params.h"
#include "exec-spawn.h"
#include "fd-util.h"
#include "manager.h"
#include "process-util.h"
#include "selinux-util.h"
#include "service.h"
#include "signal-util.h"
#include "socket-port.h"
#include "socket.h"
#include "socket-util.h"
#include "special.h"
#include "stdio-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

constexpr ExecFlags operator|(ExecFlags a, ExecFlags b) {
        return static_cast<ExecFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

constexpr ExecFlags flags_without(ExecFlags a, ExecFlags b) {
        return static_cast<ExecFlags>(static_cast<uint32_t>(a) & ~static_cast<uint32_t>(b));
}

// The one service whose OnFailure= or OnSuccess= names s; NULL for none or more than one (warned).
Unit *service_get_triggering_service(Service *s) {
        Unit *candidate = nullptr, *conflict = nullptr;
        for (UnitDependencyAtom atom : {UNIT_ATOM_ON_FAILURE_OF, UNIT_ATOM_ON_SUCCESS_OF}) {
                unit_foreach_dependency_plain(&s->meta, atom, [&](Unit *other) {
                        if (!candidate) {
                                candidate = other;
                                return true;
                        }
                        if (other == candidate)
                                return true;
                        conflict = other;
                        return false;
                });
                if (conflict)
                        break;
        }
        if (conflict) {
                log_unit_warning(&s->meta,
                                 "multiple trigger source candidates for exit status propagation (%s, %s), skipping.",
                                 candidate->id, conflict->id);
                return nullptr;
        }
        if (candidate && candidate->type != UNIT_SERVICE)
                return nullptr;
        return candidate;
}

// The result variables of x, prefixed; the identity of x only when it is not s itself.
int service_append_result_env(Service *s, Service *x, const char *prefix, char ***env) {
        int r = strv_extendf(env, "%sSERVICE_RESULT=%s", prefix, service_result_to_string(x->result));
        if (r < 0)
                return r;

        const ExecStatus *st = &x->main_exec_status;
        if (st->pid > 0 && timestamp_is_set(st->exit_timestamp.realtime)) {
                r = strv_extendf(env, "%sEXIT_CODE=%s", prefix, sigchld_code_to_string(st->code));
                if (r < 0)
                        return r;
                r = st->code == CLD_EXITED
                            ? strv_extendf(env, "%sEXIT_STATUS=%i", prefix, st->status)
                            : strv_extendf(env, "%sEXIT_STATUS=%s", prefix, signal_to_string(st->status));
                if (r < 0)
                        return r;
        }

        if (x == s)
                return 0;
        if (!vx_id128_is_null(x->meta.invocation_id)) {
                r = strv_extendf(env, "%sINVOCATION_ID=%s", prefix, x->meta.invocation_id_string);
                if (r < 0)
                        return r;
        }
        return strv_extendf(env, "%sUNIT=%s", prefix, x->meta.id);
}

// The peer of the connection socket, when it has one worth telling the process about.
int service_append_remote_env(Service *s, char ***env) {
        union sockaddr_union sa;
        socklen_t salen = sizeof(sa);
        if (getpeername(s->socket_fd, &sa.sa, &salen) < 0)
                return 0;
        int family = sa.sa.sa_family;
        if (!IN_SET(family, AF_UNIX, AF_INET, AF_INET6, AF_VSOCK))
                return 0;

        OwnedStr addr;
        int r = sockaddr_pretty(&sa.sa, salen, true, false, addr.put());
        if (r < 0)
                return r;
        if (family == AF_UNIX && !IN_SET(addr.get()[0], '/', '@'))
                return 0;
        r = strv_extendf(env, "REMOTE_ADDR=%s", addr.get());
        if (r < 0)
                return r;
        if (family == AF_UNIX)
                return 0;

        unsigned port;
        r = sockaddr_port(&sa.sa, &port);
        if (r < 0)
                return r;
        return strv_extendf(env, "REMOTE_PORT=%u", port);
}

// Appends to *env, which the caller frees also on failure.
int service_append_environment(Service *s, ExecFlags flags, char ***env) {
        Manager *m = s->meta.manager;
        int r;

        NotifyAccess na = service_get_notify_access(s);
        bool control = flags & EXEC_CONTROL;
        if (m->notify_socket && (control ? IN_SET(na, NOTIFY_ALL, NOTIFY_EXEC) : na != NOTIFY_NONE)) {
                r = strv_extendf(env, "NOTIFY_SOCKET=%s", m->notify_socket);
                if (r < 0)
                        return r;
                if (s->n_fd_store_max > 0 && (r = strv_extendf(env, "FDSTORE=%u", s->n_fd_store_max)) < 0)
                        return r;
        }
        if (pidref_is_set(&s->main_pid) && (r = strv_extendf(env, "MAINPID=%i", s->main_pid.pid)) < 0)
                return r;
        if (MANAGER_IS_USER(m) && (r = strv_extendf(env, "MANAGERPID=%i", getpid_cached())) < 0)
                return r;
        if (s->pid_file && (r = strv_extendf(env, "PIDFILE=%s", s->pid_file)) < 0)
                return r;
        if (s->socket_fd >= 0 && (r = service_append_remote_env(s, env)) < 0)
                return r;
        if ((flags & EXEC_RESULT_ENV) && (r = service_append_result_env(s, s, "", env)) < 0)
                return r;
        if (flags & EXEC_MONITOR_ENV) {
                Unit *t = service_get_triggering_service(s);
                if (t && (r = service_append_result_env(s, reinterpret_cast<Service *>(t), "MONITOR_", env)) < 0)
                        return r;
        }
        if (s->meta.debug_invocation && (r = strv_extend(env, "DEBUG_INVOCATION=1")) < 0)
                return r;
        if (s->meta.activation_details && (r = activation_details_append_env(s->meta.activation_details, env)) < 0)
                return r;

        return 0;
}

int service_build_environment(Service *s, ExecFlags flags, char ***ret) {
        OwnedStrv env;
        if (int r = service_append_environment(s, flags, inout(env)); r < 0)
                return r;
        *ret = env.release();
        return 0;
}

// The connection socket, or the descriptors of every triggering socket unit; then the store, then the
// extra descriptors, with a parallel name list; into p, whose clear-up frees them also on failure.
int service_collect_fds(Service *s, ExecParameters *p) {
        struct SocketFd {
                int fd;
                const char *name;
        };
        Owned<SocketFd, free> sockets;
        size_t n_socket = 0;
        auto add = [&](int fd, const char *name) {
                if (!GREEDY_REALLOC(inout(sockets), n_socket + 1))
                        return false;
                sockets.get()[n_socket++] = {fd, name};
                return true;
        };
        int collect_error = 0;
        if (s->socket_fd >= 0) {
                if (!add(s->socket_fd,
                         s->accept_socket.target ? socket_fdname(SOCKET(s->accept_socket.target)) : "connection"))
                        return -ENOMEM;
        } else
                unit_foreach_dependency_plain(&s->meta, UNIT_ATOM_TRIGGERED_BY, [&](Unit *u) {
                        if (u->type != UNIT_SOCKET)
                                return true;
                        Socket *sock = SOCKET(u);
                        Owned<int, free> fds;
                        int n = socket_collect_fds(sock, fds.put());
                        if (n < 0) {
                                collect_error = n;
                                return false;
                        }
                        for (int k = 0; k < n; k++)
                                if (!add(fds.get()[k], socket_fdname(sock))) {
                                        collect_error = -ENOMEM;
                                        return false;
                                }
                        return true;
                });
        if (collect_error < 0)
                return collect_error;
        size_t n_storage = 0;
        for (ServiceFDStore *fs = s->fd_store; fs && n_storage < s->n_fd_store; fs = fs->next)
                n_storage++;

        p->fds = malloc_array<int>(n_socket + n_storage + s->n_extra_fds);
        if (!p->fds)
                return -ENOMEM;
        size_t i = 0, n_names = 0;
        int r;

        for (size_t k = 0; k < n_socket; k++) {
                p->fds[i++] = sockets.get()[k].fd;
                if ((r = strv_extend_with_size(&p->fd_names, &n_names, sockets.get()[k].name)) < 0)
                        return r;
        }
        ServiceFDStore *fs = s->fd_store;
        for (size_t k = 0; k < n_storage; k++, fs = fs->next) {
                p->fds[i++] = fs->fd;
                if ((r = strv_extend_with_size(&p->fd_names, &n_names, fs->fdname)) < 0)
                        return r;
        }
        for (size_t k = 0; k < s->n_extra_fds; k++) {
                p->fds[i++] = s->extra_fds[k].fd;
                if ((r = strv_extend_with_size(&p->fd_names, &n_names, s->extra_fds[k].fdname)) < 0)
                        return r;
        }

        p->n_socket_fds = n_socket;
        p->n_storage_fds = n_storage;
        p->n_extra_fds = s->n_extra_fds;
        return 0;
}

} // namespace

extern "C" {

ExecFlags service_exec_flags(ServiceExecCommand id, ExecFlags credential_flag) {
        static constexpr ExecFlags table[_SERVICE_EXEC_COMMAND_MAX] = {
                [SERVICE_EXEC_CONDITION] = EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_TTY_STDIN | EXEC_CONTROL,
                [SERVICE_EXEC_START_PRE] = EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_TTY_STDIN | EXEC_CONTROL |
                                           EXEC_CREDENTIALS_FRESH | EXEC_MONITOR_ENV,
                [SERVICE_EXEC_START] = EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_TTY_STDIN | EXEC_PASS_FDS |
                                       EXEC_WATCHDOG | EXEC_MONITOR_ENV,
                [SERVICE_EXEC_START_POST] = EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_CONTROL |
                                            EXEC_CONTROL_SUBGROUP | EXEC_CREDENTIALS,
                [SERVICE_EXEC_RELOAD] = EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_CONTROL | EXEC_CONTROL_SUBGROUP,
                [SERVICE_EXEC_STOP] = EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_CONTROL | EXEC_CONTROL_SUBGROUP |
                                      EXEC_RESULT_ENV,
                [SERVICE_EXEC_STOP_POST] = EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_CONTROL |
                                           EXEC_CONTROL_SUBGROUP | EXEC_RESULT_ENV,
        };
        assert_se(id >= 0 && id < _SERVICE_EXEC_COMMAND_MAX);
        if (id == SERVICE_EXEC_START) {
                assert_se(IN_SET(credential_flag, EXEC_CREDENTIALS, EXEC_CREDENTIALS_FRESH));
                return table[id] | credential_flag;
        }
        assert_se(credential_flag == 0);
        return table[id];
}

int service_spawn_internal(const char *caller, Service *s, ExecCommand *c, ExecFlags flags, usec_t timeout,
                           PidRef *ret) {
        assert(caller && s && c && ret);
        Unit *u = &s->meta;
        ExecParameters params = EXEC_PARAMETERS_INIT(flags);
        ExecParamsGuard clear{&params};
        int r;

        log_unit_debug(u, "Will spawn child (%s): %s", caller, c->path);

        r = unit_prepare_exec(u);
        if (r < 0)
                return r;
        assert(!s->exec_fd_event_source);

        if (flags & EXEC_CONTROL) {
                if (s->permissions_start_only)
                        flags = flags_without(flags, EXEC_APPLY_PERMISSIONS);
                if (s->root_directory_start_only)
                        flags = flags_without(flags, EXEC_APPLY_ROOT);
        }

        if ((flags & EXEC_PASS_FDS) || s->exec_context.std_input == EXEC_INPUT_SOCKET ||
            s->exec_context.std_output == EXEC_OUTPUT_SOCKET || s->exec_context.std_error == EXEC_OUTPUT_SOCKET) {
                r = service_collect_fds(s, &params);
                if (r < 0)
                        return r;
                params.open_files = s->open_files;
                flags = flags | EXEC_PASS_FDS;
                log_unit_debug(u, "Passing %zu fds to service",
                               params.n_socket_fds + params.n_storage_fds + params.n_extra_fds);
        }

        // Type=exec: the executor tells through this pipe whether the command replaced it.
        OwnedEventSource exec_fd_source;
        if (s->type == SERVICE_EXEC && !(flags & EXEC_CONTROL)) {
                int p[2];
                if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
                        return log_unit_error_errno(u, errno, "Failed to allocate exec_fd pipe: %m");
                r = service_allocate_exec_fd_event_source(s, p[0], exec_fd_source.put());
                if (r < 0) {
                        safe_close_pair(p);
                        return r;
                }
                params.exec_fd = p[1];
        }

        r = unit_arm_timer(u, &s->timer_event_source, true, timeout, service_dispatch_timer);
        if (r < 0)
                return r;

        OwnedStrv our_env;
        r = service_build_environment(s, flags, our_env.put());
        if (r < 0)
                return r;

        params.flags = flags;
        r = unit_set_exec_params(u, &params);
        if (r < 0)
                return r;
        char **merged = strv_env_merge(params.environment, our_env.get());
        if (!merged)
                return -ENOMEM;
        strv_free(params.environment);
        params.environment = merged;

        Manager *m = u->manager;
        NotifyAccess na = service_get_notify_access(s);
        if (m->notify_socket &&
            ((params.flags & EXEC_CONTROL) ? IN_SET(na, NOTIFY_ALL, NOTIFY_EXEC) : na != NOTIFY_NONE))
                params.notify_socket = m->notify_socket;

        if (MANAGER_IS_SYSTEM(m) && streq(u->id, SPECIAL_DBUS_SERVICE))
                params.flags = params.flags | EXEC_BUS_DAEMON;
        else
                params.flags = flags_without(params.flags, EXEC_BUS_DAEMON);

        params.selinux_context_net = s->socket_fd_selinux_context_net;
        params.watchdog_usec = s->watchdog_override_enable ? s->watchdog_override_usec : s->watchdog_original_usec;
        if (s->type == SERVICE_IDLE)
                params.idle_pipe = m->idle_pipe;
        params.stdin_fd = s->stdin_fd;
        params.stdout_fd = s->stdout_fd;
        params.stderr_fd = s->stderr_fd;

        PidRef pidref = PIDREF_NULL;
        PidRefGuard pid_guard{&pidref};
        r = exec_spawn(u, c, &s->exec_context, &params, s->exec_runtime, &s->cgroup_context, &pidref);
        if (r < 0)
                return r;

        s->exec_fd_event_source = exec_fd_source.release();
        s->exec_fd_hot = false;
        r = unit_watch_pidref(u, &pidref, true);
        if (r < 0)
                return r;

        *ret = pidref;
        pid_guard.release();
        pidref = PIDREF_NULL;
        return 0;
}

int service_determine_exec_selinux_label(Service *s, char **ret) {
        assert(s && ret);
        Unit *u = &s->meta;
        const ExecContext *c = &s->exec_context;

        if (!mac_selinux_use())
                return -ENODATA;
        if (c->selinux_context) {
                char *label = strdup(c->selinux_context);
                if (!label)
                        return -ENOMEM;
                *ret = label;
                return 0;
        }
        if (c->root_image || c->n_extension_images > 0 || !strv_isempty(c->extension_directories)) {
                log_unit_debug(u, "Service with RootImage=, ExtensionImages= or ExtensionDirectories= set, cannot "
                                  "determine socket SELinux label before activation, ignoring.");
                return -ENODATA;
        }
        const ExecCommand *start = s->exec_command[SERVICE_EXEC_START];
        if (!start || !start->path)
                return -ENODATA;

        OwnedStr path;
        int r = chase(start->path, c->root_directory, CHASE_PREFIX_ROOT, path.put(), nullptr);
        if (r < 0) {
                log_unit_debug_errno(u, r, "Failed to resolve service binary '%s', ignoring.", start->path);
                return -ENODATA;
        }

        r = mac_selinux_get_create_label_from_exe(path.get(), ret);
        if (ERRNO_IS_NOT_SUPPORTED(r)) {
                log_unit_debug_errno(u, r, "Reading SELinux label off binary '%s' is not supported, ignoring.",
                                     path.get());
                return -ENODATA;
        }
        if (ERRNO_IS_PRIVILEGE(r)) {
                log_unit_debug_errno(u, r, "Can't read SELinux label off binary '%s', due to privileges, ignoring.",
                                     path.get());
                return -ENODATA;
        }
        if (r < 0)
                return log_unit_debug_errno(u, r, "Failed to read SELinux label off binary '%s': %m", path.get());
        return 0;
}

} // extern "C"
