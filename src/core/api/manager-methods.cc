// The manager's methods on units and jobs: they turn a name, process, invocation ID or cgroup into a unit
// or a job, make the checks that belong to the manager, and leave the rest to the unit and job objects.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <unistd.h>

#include "access-check.h"
#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "bus-message-util.h"
#include "bus-message.h"
#include "bus-util.h"
#include "cgroup-context.h"
#include "cgroup.h"
#include "data-fd.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "hashmap.h"
#include "job-bus.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-object.h"
#include "manager.h"
#include "path-util.h"
#include "pidref.h"
#include "ratelimit.h"
#include "scope-bus.h"
#include "service-bus.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-bus.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit-set-properties.h"
#include "vexmora/vx-id128.h"

namespace {

// The names ListUnitsByNames takes in one call: far more than any system has units, as each is looked up
// or loaded while other clients wait; a longer list is refused once that many were read.
constexpr size_t LIST_UNITS_BY_NAMES_MAX = LIST_NAMES_MAX;

// The unit the caller of message runs in, or NULL; the error of asking for its process is returned.
int sender_unit(Manager *m, vx_bus_message *message, PidRef *ret_pid, Unit **ret) {
        PidRef pid = PIDREF_NULL;
        if (int r = bus_query_sender_pidref(message, &pid); r < 0)
                return r;
        *ret = manager_get_unit_by_pidref(m, &pid);
        if (ret_pid)
                *ret_pid = pid;
        else
                pidref_done(&pid);
        return 0;
}

int bus_get_unit_by_name(Manager *m, vx_bus_message *message, const char *name, Unit **ret, vx_bus_error *error) {
        if (isempty(name)) {
                Unit *u = nullptr;
                if (int r = sender_unit(m, message, nullptr, &u); r < 0)
                        return r;
                if (!u)
                        return vx_bus_error_set(error, BUS_ERROR_NO_SUCH_UNIT, "Client not member of any unit.");
                *ret = u;
                return 0;
        }
        Unit *u = manager_get_unit(m, name);
        if (!u)
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT, "Unit %s not loaded.", name);
        *ret = u;
        return 0;
}

int reply_unit_path(Unit *u, vx_bus_message *message, vx_bus_error *error) {
        if (int r = mac_selinux_unit_check(message, u, "status", __func__, error); r < 0)
                return r;
        OwnedStr path{unit_dbus_path(u)};
        if (!path)
                return log_oom();
        return vx_bus_reply_method_return(message, "o", path.get());
}

// A non-empty name is loaded (a unit without a file comes back not found); the empty one is the caller's.
int load_unit_by_name(Manager *m, vx_bus_message *message, const char *name, Unit **ret, vx_bus_error *error) {
        if (isempty(name))
                return bus_get_unit_by_name(m, message, name, ret, error);
        return manager_load_unit(m, name, nullptr, error, ret);
}

int method_start_unit_generic(vx_bus_message *message, Manager *m, JobType job_type, bool prefer_reload,
                              vx_bus_error *error) {
        const char *name = nullptr;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        Unit *u = nullptr;
        if (int r = manager_load_unit(m, name, nullptr, error, &u); r < 0)
                return r;
        return bus_unit_method_start_generic(message, u, job_type, prefer_reload, error);
}

enum GenericUnitOperationFlags : unsigned {
        GENERIC_UNIT_LOAD = 1 << 0,
        GENERIC_UNIT_VALIDATE_LOADED = 1 << 1,
};

int method_generic_unit_operation(vx_bus_message *message, Manager *m, vx_bus_error *error,
                                  vx_bus_message_handler_t handler, unsigned flags) {
        const char *name = nullptr;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        Unit *u = nullptr;
        int r = (flags & GENERIC_UNIT_LOAD) ? load_unit_by_name(m, message, name, &u, error)
                                            : bus_get_unit_by_name(m, message, name, &u, error);
        if (r < 0)
                return r;
        if (flags & GENERIC_UNIT_VALIDATE_LOADED)
                if (r = bus_unit_validate_load_state(u, error); r < 0)
                        return r;
        return handler(message, u, error);
}

int reply_unit_info(vx_bus_message *reply, Unit *u) {
        Unit *following = unit_following(u);
        OwnedStr unit_path{unit_dbus_path(u)};
        if (!unit_path)
                return -ENOMEM;
        OwnedStr job_path;
        if (u->job) {
                job_path.reset(job_dbus_path(u->job));
                if (!job_path)
                        return -ENOMEM;
        }
        return vx_bus_message_append(reply, "(ssssssouso)", u->id, unit_description(u),
                                     unit_load_state_to_string(u->load_state),
                                     unit_active_state_to_string(unit_active_state(u)), unit_sub_state_to_string(u),
                                     following ? following->id : "", unit_path.get(), u->job ? u->job->id : 0u,
                                     u->job ? job_type_to_string(u->job->type) : "", job_path ? job_path.get() : "/");
}

int list_units_filtered(vx_bus_message *message, Manager *m, vx_bus_error *error, char **states, char **patterns) {
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(ssssssouso)"); r < 0)
                return r;
        for (auto [id, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                if (!streq(id, u->id)) // an alias
                        continue;
                if (!unit_passes_filter(u, states, patterns))
                        continue;
                if (int r = reply_unit_info(reply.get(), u); r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

// The error object of a job lookup that found nothing.
int no_such_job(uint32_t id, vx_bus_error *error) {
        return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_JOB, "Job %" PRIu32 " does not exist.", id);
}

int read_job(vx_bus_message *message, Manager *m, Job **ret, vx_bus_error *error) {
        uint32_t id = 0;
        if (int r = vx_bus_message_read(message, "u", &id); r < 0)
                return r;
        Job *j = manager_get_job(m, id);
        if (!j)
                return no_such_job(id, error);
        *ret = j;
        return 0;
}

int transient_unit_from_message(Manager *m, vx_bus_message *message, const char *name, Unit **ret,
                                vx_bus_error *error) {
        UnitType t = unit_name_to_type(name);
        if (t < 0)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Invalid unit name or type.");
        if (!unit_vtable[t]->can_transient)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Unit type %s does not support transient units.", unit_type_to_string(t));
        Unit *u = nullptr;
        if (int r = manager_load_unit(m, name, nullptr, error, &u); r < 0)
                return r;
        if (!unit_is_pristine(u))
                return vx_bus_error_setf(error, BUS_ERROR_UNIT_EXISTS,
                                         "Unit %s was already loaded or has a fragment file.", name);
        if (int r = unit_make_transient(u); r < 0)
                return r;
        if (int r = bus_unit_set_properties(u, message, UNIT_RUNTIME, /* commit= */ false, error); r < 0)
                return r;
        if (u->bus_track_add)
                if (int r = bus_unit_track_add_sender(u, message); r < 0)
                        return log_error_errno(r, "Failed to watch sender: %m");
        unit_add_to_load_queue(u);
        manager_dispatch_load_queue(m);
        *ret = u;
        return 0;
}

// Whether the next dump is within the limit, without counting it: only a rendered dump counts.
bool dump_ratelimit_allows(const RateLimit *rl) {
        if (rl->interval == 0 || rl->burst == 0)
                return true;
        return ratelimit_left(rl) == 0 || rl->num < rl->burst;
}

int reply_dump(vx_bus_message *message, char *dump) {
        return vx_bus_reply_method_return(message, "s", dump);
}

int reply_dump_by_fd(vx_bus_message *message, char *dump) {
        OwnedFd fd{acquire_data_fd_full(dump, strlen(dump), AcquireDataFdFlags(0))};
        if (fd.get() < 0)
                return fd.get();
        return vx_bus_reply_method_return(message, "h", fd.get());
}

int dump_impl(vx_bus_message *message, Manager *m, vx_bus_error *error, char **patterns,
              int (*reply)(vx_bus_message *, char *)) {
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        // A call that waits for polkit runs again: it is counted only once its dump is made.
        if (!dump_ratelimit_allows(&m->dump_ratelimit)) {
                int r = mac_selinux_manager_check(message, "reload", __func__, nullptr);
                if (r >= 0)
                        r = bus_verify_bypass_dump_ratelimit_async(m, message, nullptr);
                if (r == 0)
                        return 1;
                if (r < 0) {
                        char left[FORMAT_TIMESPAN_MAX];
                        format_timespan(left, sizeof left, ratelimit_left(&m->dump_ratelimit), USEC_PER_SEC);
                        log_warning("Dump request rejected due to rate limit on unprivileged callers, blocked for %s.",
                                    left);
                        return vx_bus_error_setf(error, BUS_ERROR_LIMITS_EXCEEDED,
                                                 "Dump request rejected due to rate limit on unprivileged callers, "
                                                 "blocked for %s.",
                                                 left);
                }
        }
        OwnedStr dump;
        if (int r = manager_get_dump_string(m, patterns, dump.put()); r < 0)
                return r;
        (void) ratelimit_below(&m->dump_ratelimit);
        return reply(message, dump.get());
}

int dump_with_patterns(vx_bus_message *message, Manager *m, vx_bus_error *error,
                       int (*reply)(vx_bus_message *, char *)) {
        Owned<char *, strv_free> patterns;
        if (int r = read_patterns(message, error, patterns.put()); r < 0)
                return r;
        return dump_impl(message, m, error, patterns.get(), reply);
}

// The processes handed to StartAuxiliaryScope, released together.
struct PidRefArray {
        PidRef *items = nullptr;
        size_t n = 0;
        ~PidRefArray() {
                for (size_t i = 0; i < n; i++)
                        pidref_done(&items[i]);
                free(items);
        }
        int take(PidRef *p) {
                PidRef *grown = static_cast<PidRef *>(reallocarray(items, n + 1, sizeof(PidRef)));
                if (!grown)
                        return -ENOMEM;
                items = grown;
                items[n++] = *p;
                *p = PIDREF_NULL;
                return 0;
        }
};

} // namespace

int method_get_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        const char *name = nullptr;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        Unit *u = nullptr;
        if (int r = bus_get_unit_by_name(manager_of(userdata), message, name, &u, error); r < 0)
                return r;
        return reply_unit_path(u, message, error);
}

int method_get_unit_by_pid(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        uint32_t raw = 0;
        if (int r = vx_bus_message_read(message, "u", &raw); r < 0)
                return r;
        pid_t pid = static_cast<pid_t>(raw);
        if (pid < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid PID %i", pid);
        PidRef ref = PIDREF_NULL;
        PidRefGuard guard{&ref};
        if (pid == 0) {
                if (int r = bus_query_sender_pidref(message, &ref); r < 0)
                        return r;
        } else
                ref.pid = pid; // by number alone: nothing to pin
        Unit *u = manager_get_unit_by_pidref(m, &ref);
        if (!u)
                return vx_bus_error_setf(error, BUS_ERROR_NO_UNIT_FOR_PID, "PID %i does not belong to any loaded unit.",
                                         ref.pid);
        return reply_unit_path(u, message, error);
}

int method_get_unit_by_pidfd(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        int fd = -EBADF;
        if (int r = vx_bus_message_read(message, "h", &fd); r < 0)
                return r;
        PidRef ref = PIDREF_NULL;
        PidRefGuard guard{&ref};
        if (int r = pidref_set_pidfd(&ref, fd); r < 0)
                return vx_bus_error_set_errnof(error, r, "Failed to get PID from PIDFD: %m");
        Unit *u = manager_get_unit_by_pidref(m, &ref);
        if (!u)
                return vx_bus_error_setf(error, BUS_ERROR_NO_UNIT_FOR_PID, "PID %i does not belong to any loaded unit.",
                                         ref.pid);
        if (int r = mac_selinux_unit_check(message, u, "status", __func__, error); r < 0)
                return r;
        OwnedStr path{unit_dbus_path(u)};
        if (!path)
                return log_oom();
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_append(reply.get(), "os", path.get(), u->id); r < 0)
                return r;
        if (int r = vx_bus_message_append_array(reply.get(), 'y', u->invocation_id.bytes,
                                                sizeof u->invocation_id.bytes);
            r < 0)
                return r;
        // Only now: a PID reused during the lookup must not pass for the process the pidfd names.
        if (int r = pidref_verify(&ref); r == -ESRCH)
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_PROCESS,
                                         "The PIDFD's PID %i changed during the lookup operation.", ref.pid);
        else if (r < 0)
                return vx_bus_error_set_errnof(error, r, "Failed to get PID from PIDFD: %m");
        return vx_bus_message_send(reply.get());
}

int method_get_unit_by_invocation_id(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        vx_id128_t id = VX_ID128_NULL;
        int r = bus_message_read_id128(message, &id);
        if (r < 0)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Invalid invocation ID");
        Unit *u = nullptr;
        if (r == 0) {
                PidRef pid = PIDREF_NULL;
                PidRefGuard guard{&pid};
                if (r = sender_unit(m, message, &pid, &u); r < 0)
                        return r;
                if (!u)
                        return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT, "Client %i not member of any unit.",
                                                 pid.pid);
                // Its path names the invocation: a unit without one has none.
                if (vx_id128_is_null(u->invocation_id))
                        return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT, "Unit %s has no invocation ID.", u->id);
        } else {
                u = static_cast<Unit *>(hashmap_get(m->units_by_invocation, &id));
                if (!u) {
                        const uint8_t *b = id.bytes;
                        return vx_bus_error_setf(error, BUS_ERROR_NO_UNIT_FOR_INVOCATION_ID,
                                                 "No unit with the specified invocation ID "
                                                 "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x "
                                                 "known.",
                                                 b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                                                 b[11], b[12], b[13], b[14], b[15]);
                }
        }
        if (r = mac_selinux_unit_check(message, u, "status", __func__, error); r < 0)
                return r;
        OwnedStr path{unit_dbus_path_invocation_id(u)};
        if (!path)
                return log_oom();
        return vx_bus_reply_method_return(message, "o", path.get());
}

int method_get_unit_by_control_group(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        const char *cgroup = nullptr;
        if (int r = vx_bus_message_read(message, "s", &cgroup); r < 0)
                return r;
        if (!path_is_absolute(cgroup))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Control group path is not absolute: %s",
                                         cgroup);
        if (!path_is_normalized(cgroup))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Control group path is not normalized: %s",
                                         cgroup);
        Unit *u = manager_get_unit_by_cgroup(manager_of(userdata), cgroup);
        if (!u)
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT,
                                         "Control group '%s' is not valid or not managed by this instance", cgroup);
        return reply_unit_path(u, message, error);
}

int method_load_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        const char *name = nullptr;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        Unit *u = nullptr;
        if (int r = load_unit_by_name(manager_of(userdata), message, name, &u, error); r < 0)
                return r;
        return reply_unit_path(u, message, error);
}

int method_start_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_start_unit_generic(message, manager_of(userdata), JOB_START, false, error);
}

int method_stop_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_start_unit_generic(message, manager_of(userdata), JOB_STOP, false, error);
}

int method_reload_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_start_unit_generic(message, manager_of(userdata), JOB_RELOAD, false, error);
}

int method_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_start_unit_generic(message, manager_of(userdata), JOB_RESTART, false, error);
}

int method_try_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_start_unit_generic(message, manager_of(userdata), JOB_TRY_RESTART, false, error);
}

int method_reload_or_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_start_unit_generic(message, manager_of(userdata), JOB_RESTART, true, error);
}

int method_reload_or_try_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_start_unit_generic(message, manager_of(userdata), JOB_TRY_RESTART, true, error);
}

int method_start_unit_replace(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        const char *old_name = nullptr;
        if (int r = vx_bus_message_read(message, "s", &old_name); r < 0)
                return r;
        Unit *u = nullptr;
        if (int r = bus_get_unit_by_name(m, message, old_name, &u, error); r < 0)
                return r;
        if (!u->job || u->job->type != JOB_START)
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_JOB, "No job queued for unit %s", old_name);
        return method_start_unit_generic(message, m, JOB_START, false, error);
}

int method_enqueue_unit_job(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_enqueue_job,
                                             GENERIC_UNIT_LOAD);
}

int method_kill_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_kill, 0);
}

int method_clean_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_clean,
                                             GENERIC_UNIT_LOAD | GENERIC_UNIT_VALIDATE_LOADED);
}

int method_freeze_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_freeze,
                                             GENERIC_UNIT_VALIDATE_LOADED);
}

int method_thaw_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_thaw,
                                             GENERIC_UNIT_VALIDATE_LOADED);
}

int method_reset_failed_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_reset_failed, 0);
}

int method_set_unit_properties(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_set_properties,
                                             GENERIC_UNIT_LOAD | GENERIC_UNIT_VALIDATE_LOADED);
}

int method_ref_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_ref,
                                             GENERIC_UNIT_LOAD | GENERIC_UNIT_VALIDATE_LOADED);
}

int method_unref_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_unref, 0);
}

int method_get_unit_processes(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_get_processes, 0);
}

int method_attach_processes_to_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_generic_unit_operation(message, manager_of(userdata), error, bus_unit_method_attach_processes,
                                             GENERIC_UNIT_VALIDATE_LOADED);
}

int method_dump_unit_descriptor_store(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        // The store belongs to the service part of a unit: any other type is refused before it is touched.
        auto service_only = [](vx_bus_message *call, void *unit, vx_bus_error *e) {
                Unit *u = static_cast<Unit *>(unit);
                if (u->type != UNIT_SERVICE)
                        return vx_bus_error_setf(e, BUS_ERROR_NOT_SUPPORTED,
                                                 "Unit %s is not a service, it has no file descriptor store.", u->id);
                return bus_service_method_dump_file_descriptor_store(call, SERVICE(u), e);
        };
        return method_generic_unit_operation(message, manager_of(userdata), error, service_only, 0);
}

int method_bind_mount_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        auto bind_mount = [](vx_bus_message *call, void *unit, vx_bus_error *e) {
                return bus_service_method_bind_mount(call, static_cast<Unit *>(unit), e);
        };
        return method_generic_unit_operation(message, manager_of(userdata), error, bind_mount,
                                             GENERIC_UNIT_VALIDATE_LOADED);
}

int method_mount_image_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        auto mount_image = [](vx_bus_message *call, void *unit, vx_bus_error *e) {
                return bus_service_method_mount_image(call, static_cast<Unit *>(unit), e);
        };
        return method_generic_unit_operation(message, manager_of(userdata), error, mount_image,
                                             GENERIC_UNIT_VALIDATE_LOADED);
}

int method_abandon_scope(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        const char *name = nullptr;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        Unit *u = nullptr;
        if (int r = bus_get_unit_by_name(manager_of(userdata), message, name, &u, error); r < 0)
                return r;
        if (u->type != UNIT_SCOPE)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unit '%s' is not a scope unit, refusing.",
                                         name);
        return bus_scope_method_abandon(message, reinterpret_cast<Scope *>(u), error);
}

int method_start_transient_unit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "start", __func__, error); r < 0)
                return r;
        const char *name = nullptr, *smode = nullptr;
        if (int r = vx_bus_message_read(message, "ss", &name, &smode); r < 0)
                return r;
        JobMode mode = job_mode_from_string(smode);
        if (mode < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Job mode %s is invalid.", smode);
        int r = bus_verify_manage_units_async_impl(
                m, name, "start", "Authentication is required to start transient unit '$(unit)'.", message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1; // polkit is asked; the call comes again with the answer
        Unit *u = nullptr;
        if (r = transient_unit_from_message(m, message, name, &u, error); r < 0)
                return r;

        if (r = vx_bus_message_enter_container(message, 'a', "(sa(sv))"); r < 0)
                return r;
        for (;;) {
                if (r = vx_bus_message_enter_container(message, 'r', "sa(sv)"); r < 0)
                        return r;
                if (r == 0)
                        break;
                const char *aux_name = nullptr;
                if (r = vx_bus_message_read(message, "s", &aux_name); r < 0)
                        return r;
                Unit *aux = nullptr;
                if (r = transient_unit_from_message(m, message, aux_name, &aux, error); r < 0)
                        return r;
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
        }
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;

        return bus_unit_queue_job(message, u, JOB_START, mode, BusQueueJobFlags(0), error);
}

int method_start_aux_scope(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "start", __func__, error); r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(m, nullptr, nullptr, nullptr, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;

        static bool warned = false;
        log_full(warned ? LOG_WARNING : LOG_DEBUG,
                 "StartAuxiliaryScope() is deprecated because state of resources cannot be migrated between "
                 "cgroups. Please report the software that calls it to its maintainers, so that it can be changed.");
        warned = true;

        Unit *caller = nullptr;
        if (r = sender_unit(m, message, nullptr, &caller); r < 0)
                return r;
        if (!caller)
                return vx_bus_error_set(error, BUS_ERROR_NO_SUCH_UNIT, "Client not member of any unit.");
        if (!IN_SET(caller->type, UNIT_SERVICE, UNIT_SCOPE))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                        "Starting auxiliary scope is supported only for service and scope units, "
                                        "refusing.");
        if (!unit_name_is_valid(caller->id, UNIT_NAME_PLAIN))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                        "Auxiliary scope can be started only for non-template service units and "
                                        "scope units, refusing.");

        const char *name = nullptr;
        if (r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        if (!unit_name_is_valid(name, UNIT_NAME_PLAIN))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid name \"%s\" for auxiliary scope.",
                                         name);
        if (unit_name_to_type(name) != UNIT_SCOPE)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Name \"%s\" of auxiliary scope doesn't have .scope suffix.", name);
        log_unit_warning(caller, "D-Bus call StartAuxiliaryScope() has been invoked which is deprecated.");

        PidRef *main_pid = unit_main_pid_full(caller, nullptr);
        PidRefArray kept;

        if (r = vx_bus_message_enter_container(message, 'a', "h"); r < 0)
                return r;
        for (;;) {
                int fd = -EBADF;
                if (r = vx_bus_message_read(message, "h", &fd); r < 0)
                        return r;
                if (r == 0)
                        break;
                PidRef p = PIDREF_NULL;
                PidRefGuard guard{&p};
                if (r = pidref_set_pidfd(&p, fd); r < 0) {
                        log_unit_warning_errno(caller, r,
                                               "Failed to create process reference from PIDFD, ignoring: %m");
                        continue;
                }
                Unit *owner = manager_get_unit_by_pidref(m, &p);
                if (!owner) {
                        log_unit_warning(caller, "Failed to get unit from PIDFD, ignoring.");
                        continue;
                }
                if (!streq(owner->id, caller->id)) {
                        log_unit_warning(caller,
                                         "PID %i is not running in the same service as the calling process, "
                                         "ignoring.",
                                         p.pid);
                        continue;
                }
                if (pidref_equal(main_pid, &p)) {
                        log_unit_warning(caller, "Main PID cannot be migrated into auxiliary scope, ignoring.");
                        continue;
                }
                if (r = kept.take(&p); r < 0)
                        return r;
        }
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (kept.n == 0)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                        "No processes can be migrated to auxiliary scope.");

        uint64_t flags = 0;
        if (r = vx_bus_message_read(message, "t", &flags); r < 0)
                return r;
        if (flags != 0)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Flags must be zero.");

        Unit *u = nullptr;
        if (r = manager_load_unit(m, name, nullptr, error, &u); r < 0)
                return r;
        if (!unit_is_pristine(u))
                return vx_bus_error_setf(error, BUS_ERROR_UNIT_EXISTS,
                                         "Unit %s was already loaded or has a fragment file.", name);
        if (Unit *slice = unit_has_dependency(caller, UNIT_ATOM_IN_SLICE, nullptr))
                if (r = unit_set_slice(u, slice); r < 0)
                        return r;
        CGroupContext *from = unit_get_cgroup_context(caller), *to = unit_get_cgroup_context(u);
        if (from && to)
                if (r = cgroup_context_copy(to, from); r < 0)
                        return r;
        if (r = unit_make_transient(u); r < 0)
                return r;
        if (r = bus_unit_set_properties(u, message, UNIT_RUNTIME, /* commit= */ true, error); r < 0)
                return r;
        for (size_t i = 0; i < kept.n; i++) {
                if (r = unit_pid_attachable(u, &kept.items[i], error); r < 0)
                        return r;
                if (r = unit_watch_pidref(u, &kept.items[i], /* exclusive= */ false); r < 0 && r != -EEXIST)
                        return r;
        }
        unit_add_to_load_queue(u);
        manager_dispatch_load_queue(m);
        return bus_unit_queue_job(message, u, JOB_START, JOB_REPLACE, BusQueueJobFlags(0), error);
}

int method_get_job(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Job *j = nullptr;
        if (int r = read_job(message, manager_of(userdata), &j, error); r < 0)
                return r;
        if (int r = mac_selinux_unit_check(message, j->unit, "status", __func__, error); r < 0)
                return r;
        OwnedStr path{job_dbus_path(j)};
        if (!path)
                return log_oom();
        return vx_bus_reply_method_return(message, "o", path.get());
}

int method_cancel_job(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Job *j = nullptr;
        if (int r = read_job(message, manager_of(userdata), &j, error); r < 0)
                return r;
        return bus_job_method_cancel(message, j, error);
}

int method_get_job_waiting(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Job *j = nullptr;
        if (int r = read_job(message, manager_of(userdata), &j, error); r < 0)
                return r;
        return bus_job_method_get_waiting_jobs(message, j, error);
}

int method_clear_jobs(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "reload", __func__, error); r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(m, nullptr, nullptr, nullptr, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        manager_clear_jobs(m);
        return vx_bus_reply_method_return(message, nullptr);
}

int method_reset_failed(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "reload", __func__, error); r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(m, nullptr, nullptr, nullptr, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        manager_reset_failed(m);
        return vx_bus_reply_method_return(message, nullptr);
}

int method_list_units(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return list_units_filtered(message, manager_of(userdata), error, nullptr, nullptr);
}

int method_list_units_filtered(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Owned<char *, strv_free> states;
        if (int r = read_states(message, error, states.put()); r < 0)
                return r;
        return list_units_filtered(message, manager_of(userdata), error, states.get(), nullptr);
}

int method_list_units_by_patterns(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Owned<char *, strv_free> states, patterns;
        if (int r = read_states(message, error, states.put()); r < 0)
                return r;
        if (int r = read_patterns(message, error, patterns.put()); r < 0)
                return r;
        return list_units_filtered(message, manager_of(userdata), error, states.get(), patterns.get());
}

int method_list_units_by_names(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        // The records are the ones ListUnits gives, which asks the policy first.
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        OwnedStrv names;
        if (int r = bus_message_read_strv_bounded(message, "unit names", LIST_UNITS_BY_NAMES_MAX, SIZE_MAX, error,
                                                  names.put());
            r < 0)
                return r;
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(ssssssouso)"); r < 0)
                return r;
        for (char *name : strv_range(names.get())) {
                if (!unit_name_is_valid(name, UNIT_NAME_ANY))
                        continue;
                Unit *u = nullptr;
                if (int r = manager_load_unit(m, name, nullptr, error, &u); r < 0)
                        return r;
                if (int r = reply_unit_info(reply.get(), u); r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

int method_list_jobs(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(usssoo)"); r < 0)
                return r;
        for (Job *j : hashmap_values<Job *>(m->jobs)) {
                OwnedStr job_path{job_dbus_path(j)}, unit_path{unit_dbus_path(j->unit)};
                if (!job_path || !unit_path)
                        return -ENOMEM;
                if (int r = vx_bus_message_append(reply.get(), "(usssoo)", j->id, j->unit->id,
                                                  job_type_to_string(j->type), job_state_to_string(j->state),
                                                  job_path.get(), unit_path.get());
                    r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

int method_subscribe(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        // A private connection receives every signal anyway.
        if (vx_bus_message_get_bus(message) == m->api_bus) {
                if (!m->subscribed)
                        if (int r = vx_bus_track_new(m->api_bus, &m->subscribed, nullptr, nullptr); r < 0)
                                return r;
                int r = vx_bus_track_add_sender(m->subscribed, message);
                if (r < 0)
                        return r;
                if (r == 0)
                        return vx_bus_error_set(error, BUS_ERROR_ALREADY_SUBSCRIBED, "Client is already subscribed.");
        }
        return vx_bus_reply_method_return(message, nullptr);
}

int method_unsubscribe(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        if (vx_bus_message_get_bus(message) == m->api_bus) {
                int r = m->subscribed ? vx_bus_track_remove_sender(m->subscribed, message) : 0;
                if (r < 0)
                        return r;
                if (r == 0)
                        return vx_bus_error_set(error, BUS_ERROR_NOT_SUBSCRIBED, "Client is not subscribed.");
        }
        return vx_bus_reply_method_return(message, nullptr);
}

int method_dump(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return dump_impl(message, manager_of(userdata), error, nullptr, reply_dump);
}

int method_dump_units_matching_patterns(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return dump_with_patterns(message, manager_of(userdata), error, reply_dump);
}

int method_dump_by_fd(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return dump_impl(message, manager_of(userdata), error, nullptr, reply_dump_by_fd);
}

int method_dump_units_matching_patterns_by_fd(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return dump_with_patterns(message, manager_of(userdata), error, reply_dump_by_fd);
}

int method_enqueue_marked_jobs(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "start", __func__, error); r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(m, nullptr, nullptr, nullptr, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        log_info("Queuing reload/restart jobs for marked units%s", special_glyph_full(SPECIAL_GLYPH_ELLIPSIS, false));

        OwnedBusMessage reply;
        if (r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (r = vx_bus_message_open_container(reply.get(), 'a', "o"); r < 0)
                return r;
        int first_failure = 0;
        for (auto [id, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                if (!streq(id, u->id))
                        continue;
                BusQueueJobFlags flags;
                if (u->markers & (1u << UNIT_MARKER_NEEDS_RESTART))
                        flags = BusQueueJobFlags(0);
                else if (u->markers & (1u << UNIT_MARKER_NEEDS_RELOAD))
                        flags = BUS_QUEUE_JOB_PREFER_RELOAD;
                else
                        continue;
                r = mac_selinux_unit_check(message, u, "start", __func__, error);
                if (r >= 0)
                        r = bus_unit_queue_job_one(message, u, JOB_TRY_RESTART, JOB_FAIL, flags, reply.get(), error);
                if (IN_SET(r, -ENOMEM, -ENFILE, -EMFILE))
                        return r;
                if (r < 0) {
                        if (first_failure == 0)
                                first_failure = r;
                        vx_bus_error_free(error);
                }
        }
        // The jobs queued so far stay queued; the log tells which units failed.
        if (first_failure < 0)
                return vx_bus_error_set_errnof(error, first_failure,
                                               "Failed to enqueue some jobs, see logs for details: %m");
        if (r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}
