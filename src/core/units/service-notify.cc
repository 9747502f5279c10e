// What the service's processes tell the manager over the notification socket: who may speak, and the
// keys that move the state machine, replace the main process or update what the bus shows.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "errno-list.h"
#include "escape.h"
#include "fd-util.h"
#include "fdset.h"
#include "job.h"
#include "manager.h"
#include "parse-util.h"
#include "pidref.h"
#include "service.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "unit.h"
#include "utf8.h"

namespace {

// Counted in bytes, without the terminating zero: a text of 16384 bytes is accepted, one of 16385
// is not.
constexpr size_t kStatusTextMax = 16384;
constexpr long long kErrnoMax = 4095;

// The protocol's numbers are decimal: "010" is ten, never eight.
int parse_decimal(const char *s, unsigned long long *ret) {
        return safe_atollu_full(s, 10, ret);
}

// ERRNO=: a name, or a decimal number up to 4095.
int parse_errno_value(const char *s) {
        // The name is tried first, so "EIO" and "5" both give 5 on Linux. "4096" and "-1" give
        // -ERANGE, and "0" is valid. Errors are negative, which keeps them apart from the errno
        // values returned.
        if (int e = errno_from_name(s); e > 0)
                return e;
        long long v;
        if (int r = safe_atolli_full(s, 10, &v); r < 0)
                return r;
        if (v < 0 || v > kErrnoMax)
                return -ERANGE;
        return static_cast<int>(v);
}

// A negative override means that none is set and the configured value counts. Code that decides on
// access has to ask here, not read notify_access directly.
NotifyAccess effective_access(const Service *s) {
        return s->notify_access_override < 0 ? s->notify_access : s->notify_access_override;
}

// In a state not listed, SERVICE_DEAD for one, update_main_pid drops the new process without a log
// line.
bool may_take_main_pid(ServiceState state) {
        return IN_SET(state, SERVICE_START, SERVICE_START_POST, SERVICE_RUNNING, SERVICE_RELOAD, SERVICE_RELOAD_SIGNAL,
                      SERVICE_RELOAD_NOTIFY, SERVICE_STOP, SERVICE_STOP_SIGTERM);
}

// The process the message names as new main process, or an unset reference.
PidRef new_main_pid(Service *s, char *const *tags, FDSet *fds) {
        Unit *u = &s->meta;
        PidRef pidref = PIDREF_NULL;

        // A descriptor takes precedence over MAINPID=, which is not read at all when this key is
        // present. Exactly one descriptor must come along, as nothing tells which of several is
        // meant. It is stolen from fds, so apply_fd_store will not see it; with a wrong number the
        // set is left as it is.
        if (strv_contains(tags, "MAINPIDFD=1")) {
                unsigned n = fds ? fdset_size(fds) : 0;
                if (n != 1) {
                        log_unit_warning(u, "Got MAINPIDFD=1 with %s fd, ignoring.", n == 0 ? "no" : "more than one");
                        return PIDREF_NULL;
                }
                int r = pidref_set_pidfd_consume(&pidref, fdset_steal_first(fds));
                if (r < 0)
                        log_unit_warning_errno(u, r, "Failed to create reference to received new main pidfd: %m");
                return pidref;
        }

        const char *e = strv_find_startswith(tags, "MAINPID=");
        if (!e)
                return PIDREF_NULL;
        unsigned long long n;
        int r = parse_decimal(e, &n);
        // The range is checked before the cast to pid_t, which is narrower than n: 4294967297
        // would otherwise turn into process 1. Zero names no process.
        if (r >= 0 && (n == 0 || n > INT_MAX))
                r = -ERANGE;
        if (r >= 0)
                r = pidref_set_pid(&pidref, static_cast<pid_t>(n));
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to parse MAINPID=%s field in notification message, ignoring: %m",
                                       e);
                return PIDREF_NULL;
        }

        // MAINPIDFDID= is an optional check on top of MAINPID=. A process number can be reused
        // between sending and reading the message, while the pidfd id tells the two processes
        // apart.
        e = strv_find_startswith(tags, "MAINPIDFDID=");
        if (!e)
                return pidref;
        unsigned long long id;
        r = parse_decimal(e, &id);
        // An unreadable id discards the process too, since the sender asked for a check that
        // cannot be made.
        if (r < 0) {
                log_unit_warning(u, "Failed to parse MAINPIDFDID= in notification message, refusing: %s", e);
                pidref_done(&pidref);
                return PIDREF_NULL;
        }
        r = pidref_acquire_pidfd_id(&pidref);
        if (r < 0) {
                // Failing to get the id is treated differently from a mismatch: the reference is
                // kept without the check. Errors that mean missing support stay silent, others are
                // logged.
                if (!IN_SET(r, -EOPNOTSUPP, -ENOSYS, -ENOTTY, -EAFNOSUPPORT, -EPFNOSUPPORT, -EPROTONOSUPPORT,
                            -ESOCKTNOSUPPORT, -ENOPROTOOPT))
                        log_unit_warning_errno(
                                u, r, "Failed to acquire pidfd id of process %i, not validating MAINPIDFDID=%llu: %m",
                                pidref.pid, id);
                return pidref;
        }
        // If process 700 now has id 15 and the message says 12, the number has gone to another
        // process, and the main process stays as it was.
        if (pidref.pidfd_id != id) {
                log_unit_warning(u,
                                 "PIDFD ID of process %i (%" PRIu64
                                 ") mismatches with received MAINPIDFDID=%llu, not changing main PID.",
                                 pidref.pid, pidref.pidfd_id, id);
                pidref_done(&pidref);
                return PIDREF_NULL;
        }
        return pidref;
}

// Takes the process the message names as main process: true when it was taken.
bool update_main_pid(Service *s, const struct ucred *ucred, char *const *tags, FDSet *fds) {
        Unit *u = &s->meta;
        // Runs before the state is looked at, so a descriptor sent with MAINPIDFD=1 is taken out
        // of fds even when the state then refuses the change.
        PidRef pidref = new_main_pid(s, tags, fds);
        PidRefGuard guard{&pidref};

        if (!pidref_is_set(&pidref) || !may_take_main_pid(s->state))
                return false;
        // Naming the current main process again is no change, so no bus update is asked for. If
        // the process is not yet marked as known, the message goes on and confirms it.
        if (s->main_pid_known && pidref_equal(&s->main_pid, &pidref))
                return false;

        // Negative means unsuitable and ends here. Zero means the process lies outside the
        // service, which is accepted only from a sender with uid 0; without credentials it is
        // refused. A positive result needs no further check.
        int r = service_is_suitable_main_pid(s, &pidref, LOG_WARNING);
        if (r < 0)
                return false;
        if (r == 0) {
                if (!ucred || ucred->uid != 0) {
                        log_unit_warning(u, "New main PID %i does not belong to service, refusing.", pidref.pid);
                        return false;
                }
                log_unit_debug(u,
                               "New main PID %i does not belong to service, but we'll accept it as the request to "
                               "change it came from a privileged process.",
                               pidref.pid);
        }

        // The reference moves to service_set_main_pidref. Clearing pidref keeps the guard from
        // releasing what the service now uses.
        PidRef taken = pidref;
        pidref = PIDREF_NULL;
        if (service_set_main_pidref(s, taken, nullptr) < 0)
                return false;
        // The main process has already been replaced, so a failed watch is only logged and the
        // change still counts.
        r = unit_watch_pidref(u, &s->main_pid, /* exclusive= */ false);
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to watch new main PID %i for service: %m", s->main_pid.pid);
        return true;
}

// READY=1, RELOADING=1 or STOPPING=1, the first that the message holds.
bool apply_readiness(Service *s, char *const *tags, usec_t monotonic_usec) {
        Unit *u = &s->meta;
        // USEC_INFINITY stands for a missing timestamp and needs its own test, because as the
        // largest value it would pass the comparison. With a reload begun at 500, a stamp of 499
        // is too old and 500 is in time.
        bool in_time = monotonic_usec != USEC_INFINITY && monotonic_usec >= s->reload_begin_usec;

        // The order of the branches is the precedence: STOPPING=1 beats the other two and READY=1
        // beats RELOADING=1. notify_state is recorded in whatever state the service is, while the
        // state machine moves only from the states tested.
        if (strv_contains(tags, "STOPPING=1")) {
                s->notify_state = NOTIFY_STOPPING;
                if (IN_SET(s->state, SERVICE_RUNNING, SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY))
                        service_enter_stop_by_notify(s);
                return true;
        }

        if (strv_contains(tags, "READY=1")) {
                s->notify_state = NOTIFY_READY;
                // READY=1 ends the start phase only for the two notify types. For other types it
                // changes notify_state and nothing else at this point.
                if (IN_SET(s->type, SERVICE_NOTIFY, SERVICE_NOTIFY_RELOAD) && s->state == SERVICE_START)
                        service_enter_start_post(s);
                if (s->state == SERVICE_RELOAD_NOTIFY)
                        service_enter_running(s, SERVICE_SUCCESS);
                // Both keys at once: the reload began and ended before the message was sent.
                if (s->state == SERVICE_RELOAD_SIGNAL && strv_contains(tags, "RELOADING=1") && in_time) {
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        int r = manager_propagate_reload(u->manager, u, JOB_FAIL, &error);
                        // Failing to pass the reload on to other units does not undo it: the
                        // service has finished its own and goes back to running.
                        if (r < 0)
                                log_unit_warning(u, "Failed to schedule propagation of reload, ignoring: %s",
                                                 bus_error_message(&error, r));
                        service_enter_running(s, SERVICE_SUCCESS);
                }
                return true;
        }

        if (strv_contains(tags, "RELOADING=1")) {
                s->notify_state = NOTIFY_RELOADING;
                // A message without a timestamp, or with one from before the reload began, may not
                // be an answer to the signal, so the service stays in SERVICE_RELOAD_SIGNAL. From
                // SERVICE_RUNNING no stamp is needed, because there the service starts the reload
                // itself.
                if (s->state == SERVICE_RELOAD_SIGNAL && in_time)
                        service_set_state(s, SERVICE_RELOAD_NOTIFY);
                if (s->state == SERVICE_RUNNING)
                        service_enter_reload_by_notify(s);
                return true;
        }
        return false;
}

bool apply_status(Service *s, const char *e) {
        Unit *u = &s->meta;
        // Stays null for an empty text, a text that is too long or not UTF-8, and a failed copy.
        // Null then replaces the old status, so each of these clears it.
        OwnedStr t;

        if (!isempty(e)) {
                size_t n = strlen(e);
                if (n > kStatusTextMax)
                        log_unit_warning(u, "Status message overly long (%zu > %zu), ignoring.", n, kStatusTextMax);
                else if (!utf8_is_valid(e))
                        log_unit_warning(u, "Status message in notification message is not UTF-8 clean, ignoring.");
                else {
                        t.reset(strdup(e));
                        if (!t)
                                log_oom_internal(LOG_WARNING, PROJECT_FILE, __LINE__, __func__);
                }
        }
        // Two null pointers count as equal here, so clearing a status that is already unset
        // reports no change.
        if (streq_ptr(s->status_text, t.get()))
                return false;
        free(s->status_text);
        s->status_text = t.release();
        return true;
}

bool apply_notify_access(Service *s, const char *e) {
        Unit *u = &s->meta;
        NotifyAccess a = notify_access_from_string(e);

        // An unreadable value removes an override set earlier, and access falls back to the
        // configured setting. Without an override there is nothing to remove and nothing changes.
        if (a < 0) {
                log_unit_warning_errno(
                        u, a, "Failed to parse NOTIFYACCESS= field value '%s' in notification message, ignoring: %m",
                        e);
                if (s->notify_access_override < 0)
                        return false;
                s->notify_access_override = _NOTIFY_ACCESS_INVALID;
        } else if (a != effective_access(s))
                s->notify_access_override = a;
        else
                return false;

        log_unit_debug(u, "notify_access=%s", notify_access_to_string(s->notify_access));
        log_unit_debug(u, "notify_access_override=%s", strna(notify_access_to_string(s->notify_access_override)));
        return true;
}

// BUSERROR= or VARLINKERROR=: key is the prefix with its '='.
bool apply_error_name(Service *s, char **field, const char *key, const char *e) {
        Unit *u = &s->meta;

        // An empty value clears the stored name. This counts as a change only if there was one.
        if (isempty(e)) {
                if (!*field)
                        return false;
                free(*field);
                *field = nullptr;
                return true;
        }
        // The name is later shown to others, so only safe ASCII is stored. A refused value is
        // escaped before it goes to the log, and the old name stays.
        if (!ascii_is_valid_n(e, SIZE_MAX) || !string_is_safe(e)) {
                OwnedStr escaped{cescape(e)};
                log_unit_warning(u, "Got invalid %s string, ignoring: %s", key, strna(escaped.get()));
                return false;
        }
        if (streq_ptr(*field, e))
                return false;
        if (free_and_strdup(field, e) < 0) {
                log_oom();
                return false;
        }
        return true;
}

void apply_extend_timeout(Service *s, const char *e) {
        Unit *u = &s->meta;
        unsigned long long extend;

        if (parse_decimal(e, &extend) < 0) {
                log_unit_warning(u, "Failed to parse EXTEND_TIMEOUT_USEC=%s", e);
                return;
        }
        // Zero would extend nothing and USEC_INFINITY would remove the limit altogether, so both
        // are ignored without a message.
        if (extend == 0 || extend == USEC_INFINITY)
                return;
        // The value counts from now, not from the old deadline: 5000000 received at second 10
        // gives second 15. One deadline is computed for both timers so that they agree.
        usec_t deadline = usec_add(now(CLOCK_MONOTONIC), extend);
        service_extend_event_source_timeout(s, s->timer_event_source, deadline);
        service_extend_event_source_timeout(s, s->watchdog_event_source, deadline);
}

void apply_watchdog(Service *s, const char *e) {
        Unit *u = &s->meta;

        if (streq(e, "1"))
                service_reset_watchdog(s);
        else if (streq(e, "trigger")) {
                // With watchdogs switched off in the manager, "trigger" has no effect and is not
                // logged. Otherwise it is handled as a watchdog failure at once, without waiting
                // for the timer.
                if (u->manager->service_watchdogs) {
                        log_unit_error(u, "Watchdog request (last status: %s)!", s->status_text ?: "<unset>");
                        service_enter_signal(s, SERVICE_STOP_WATCHDOG, SERVICE_FAILURE_WATCHDOG);
                }
        } else
                log_unit_warning(u, "Passed WATCHDOG= field is invalid, ignoring.");
}

void apply_watchdog_usec(Service *s, const char *e) {
        Unit *u = &s->meta;
        unsigned long long usec;

        if (parse_decimal(e, &usec) < 0) {
                log_unit_warning(u, "Failed to parse WATCHDOG_USEC=%s", e);
                return;
        }
        // Both override fields are written before the reset, so that the watchdog is set up again
        // with the new interval.
        s->watchdog_override_usec = usec;
        s->watchdog_override_enable = true;
        service_reset_watchdog(s);
        log_unit_debug(u, "watchdog_usec=%" PRIu64, s->watchdog_usec);
        log_unit_debug(u, "watchdog_override_usec=%" PRIu64, s->watchdog_override_usec);
}

void apply_fd_store(Service *s, char *const *tags, FDSet *fds) {
        Unit *u = &s->meta;
        const char *name = strv_find_startswith(tags, "FDNAME=");
        // Removal takes precedence: a message with both keys stores nothing. A valid name is
        // required, and stored descriptors with that name are all removed, not just the first.
        if (strv_contains(tags, "FDSTOREREMOVE=1")) {
                if (!name || !fdname_is_valid(name)) {
                        log_unit_warning(
                                u, "FDSTOREREMOVE=1 requested, but no valid file descriptor name passed, ignoring.");
                        return;
                }
                for (ServiceFDStore *fs = s->fd_store, *next; fs; fs = next) {
                        // next is read before the unlink, which frees fs.
                        next = fs->next;
                        if (!streq(fs->fdname, name))
                                continue;
                        log_unit_debug(u, "Got explicit request to remove fd %i (%s), closing.", fs->fd, name);
                        service_fd_store_unlink(fs);
                }
                return;
        }
        if (!strv_contains(tags, "FDSTORE=1"))
                return;
        // Only the name is dropped, the descriptors are still stored. With a null name
        // service_add_fd_store_full calls them "stored".
        if (name && !fdname_is_valid(name)) {
                log_unit_warning(u, "Passed FDNAME= name is invalid, ignoring.");
                name = nullptr;
        }
        // The result is ignored because failures are logged inside. What was not stored remains in
        // fds for its owner to close.
        if (fds)
                (void) service_add_fd_store_set(s, fds, name, !strv_contains(tags, "FDPOLL=0"));
}

} // namespace

// Decides from the sending process alone, by comparing process references; uid and message content
// play no part. A refusal is a warning when reception is disabled and a debug message otherwise.
bool service_notify_message_authorized(Service *s, PidRef *pid) {
        Unit *u = &s->meta;
        bool main_set = pidref_is_set(&s->main_pid), control_set = pidref_is_set(&s->control_pid);

        switch (effective_access(s)) {
        case NOTIFY_NONE:
                log_unit_warning(u, "Got notification message from PID %i, but reception is disabled", pid->pid);
                return false;

        case NOTIFY_MAIN:
                if (main_set && pidref_equal(&s->main_pid, pid))
                        return true;
                if (main_set)
                        log_unit_debug(
                                u, "Got notification message from PID %i, but reception only permitted for main PID %i",
                                pid->pid, s->main_pid.pid);
                else
                        log_unit_debug(u,
                                       "Got notification message from PID %i, but reception only permitted for main "
                                       "PID which is currently not known",
                                       pid->pid);
                return false;

        case NOTIFY_EXEC:
                // Either process is enough. A reference that is not set is skipped, so a service
                // without a control process is judged by its main process alone.
                if ((main_set && pidref_equal(&s->main_pid, pid)) ||
                    (control_set && pidref_equal(&s->control_pid, pid)))
                        return true;
                if (main_set && control_set)
                        log_unit_debug(u,
                                       "Got notification message from PID %i, but reception only permitted for main "
                                       "PID %i and control PID %i",
                                       pid->pid, s->main_pid.pid, s->control_pid.pid);
                else if (main_set)
                        log_unit_debug(
                                u, "Got notification message from PID %i, but reception only permitted for main PID %i",
                                pid->pid, s->main_pid.pid);
                else if (control_set)
                        log_unit_debug(
                                u,
                                "Got notification message from PID %i, but reception only permitted for control PID %i",
                                pid->pid, s->control_pid.pid);
                else
                        log_unit_debug(u,
                                       "Got notification message from PID %i, but reception only permitted for main "
                                       "PID and control PID which are currently not known",
                                       pid->pid);
                return false;

        case NOTIFY_ALL:
                return true;

        default:
                assert_not_reached();
        }
}

// Nothing in the message is applied before the access check. The keys are then handled in a fixed
// order, independent of their order in the message, and a bad value in one does not stop the
// others.
void service_notify_message(Unit *u, PidRef *pid, const struct ucred *ucred, char *const *tags, FDSet *fds) {
        Service *s = SERVICE(u);
        bool changed = false;

        assert(pidref_is_set(pid));

        if (!service_notify_message_authorized(s, pid))
                return;

        if (log_get_max_level() >= LOG_DEBUG) {
                // Joining the keys is only worth its cost when debug messages are logged. A failed
                // or empty join prints "n/a".
                OwnedStr joined{strv_join(tags, ", ")};
                log_unit_debug(u, "Got notification message from PID %i: %s", pid->pid,
                               joined && !isempty(joined.get()) ? joined.get() : "n/a");
        }

        // Comes before the readiness keys, so that a message with both MAINPID= and READY=1 moves
        // the state machine with the new main process in place.
        if (update_main_pid(s, ucred, tags, fds))
                changed = true;

        usec_t monotonic_usec = USEC_INFINITY;
        if (const char *e = strv_find_startswith(tags, "MONOTONIC_USEC=")) {
                unsigned long long v;
                int r = parse_decimal(e, &v);
                // A bad stamp leaves USEC_INFINITY, which apply_readiness treats like a missing
                // one.
                if (r < 0)
                        log_unit_warning_errno(
                                u, r, "Failed to parse MONOTONIC_USEC= field in notification message, ignoring: %s", e);
                else
                        monotonic_usec = v;
        }

        if (apply_readiness(s, tags, monotonic_usec))
                changed = true;

        if (const char *e = strv_find_startswith(tags, "STATUS="); e && apply_status(s, e))
                changed = true;

        // Access for this message was settled above, so a new setting first applies to the next
        // one.
        if (const char *e = strv_find_startswith(tags, "NOTIFYACCESS="); e && apply_notify_access(s, e))
                changed = true;

        if (const char *e = strv_find_startswith(tags, "ERRNO=")) {
                int status_errno = parse_errno_value(e);
                if (status_errno < 0)
                        log_unit_warning_errno(u, status_errno,
                                               "Failed to parse ERRNO= field value '%s' in notification message: %m",
                                               e);
                else if (status_errno != s->status_errno) {
                        s->status_errno = status_errno;
                        changed = true;
                }
        }

        if (const char *e = strv_find_startswith(tags, "BUSERROR=");
            e && apply_error_name(s, &s->status_bus_error, "BUSERROR=", e))
                changed = true;
        if (const char *e = strv_find_startswith(tags, "VARLINKERROR=");
            e && apply_error_name(s, &s->status_varlink_error, "VARLINKERROR=", e))
                changed = true;

        if (const char *e = strv_find_startswith(tags, "EXTEND_TIMEOUT_USEC="))
                apply_extend_timeout(s, e);

        // WATCHDOG= is handled before WATCHDOG_USEC=, so with both keys the timer is reset twice,
        // the second time with the override just received.
        if (const char *e = strv_find_startswith(tags, "WATCHDOG="))
                apply_watchdog(s, e);

        if (const char *e = strv_find_startswith(tags, "WATCHDOG_USEC="))
                apply_watchdog_usec(s, e);

        // Runs after update_main_pid, so a descriptor used as MAINPIDFD=1 has already left fds and
        // cannot end up in the store.
        apply_fd_store(s, tags, fds);

        // One request covers the whole message however many fields changed. Timeout, watchdog and
        // descriptor store keys do not set changed.
        if (changed)
                unit_add_to_dbus_queue(u);
}
