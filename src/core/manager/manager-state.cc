// The manager's state as bus clients and the resource settings see it, the set of failed units it rests on, and
// the end of start-up: readiness, the finish stamp and its record.
#include <errno.h>
#include <inttypes.h>

#include "cgroup.h"
#include "fd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "set.h"
#include "special.h"
#include "taint.h"
#include "time-format.h"
#include "vexmora/vx-daemon.h"
#include "vexmora/vx-event.h"
#include "virt.h"

namespace {

bool manager_is_finished(const Manager *m) {
        const DualTimestamp &t = m->timestamps[MANAGER_TIMESTAMP_FINISH];
        return timestamp_is_set(t.realtime) || timestamp_is_set(t.monotonic);
}

bool basic_target_up(Manager *m) {
        Unit *basic = manager_get_unit(m, SPECIAL_BASIC_TARGET);
        return basic && active_or_reloading(unit_active_state(basic));
}

void send_readiness(const char *state, int failure_level) {
        if (int r = vx_notify(false, state); r < 0)
                log_full_errno(failure_level, r, "Failed to send readiness notification, ignoring: %m");
}

usec_t mono(const Manager *m, ManagerTimestamp t) {
        return m->timestamps[t].monotonic;
}

const char *span(char *buf, usec_t t) {
        return format_timespan(buf, FORMAT_TIMESPAN_MAX, t, USEC_PER_MSEC);
}

bool special_active_or_pending(Manager *m, const char *name) {
        Unit *u = manager_get_unit(m, name);
        return u && unit_active_or_pending(u);
}

} // namespace

ManagerState manager_state(Manager *m) {
        assert(m);
        if (special_active_or_pending(m, SPECIAL_SHUTDOWN_TARGET))
                return MANAGER_STOPPING;
        if (!manager_is_finished(m))
                return basic_target_up(m) ? MANAGER_STARTING : MANAGER_INITIALIZING;
        if (MANAGER_IS_SYSTEM(m) && (special_active_or_pending(m, SPECIAL_RESCUE_TARGET) ||
                                     special_active_or_pending(m, SPECIAL_EMERGENCY_TARGET)))
                return MANAGER_MAINTENANCE;
        if (!set_isempty(m->failed_units) || !set_isempty(m->transactions_with_ordering_cycle))
                return MANAGER_DEGRADED;
        return MANAGER_RUNNING;
}

int manager_update_failed_units(Manager *m, Unit *u, bool failed) {
        assert(m);
        assert(u);
        assert(u->manager == m);
        unsigned size = set_size(m->failed_units);
        if (failed) {
                if (set_ensure_put(&m->failed_units, nullptr, u) < 0)
                        return log_oom();
        } else
                (void) set_remove(m->failed_units, u);
        if (set_size(m->failed_units) != size)
                bus_manager_send_change_signal(m);
        return 0;
}

void manager_check_finished(Manager *m) {
        assert(m);
        if (MANAGER_IS_RELOADING(m) || m->objective != MANAGER_OK)
                return;

        if (!(m->readiness_sent && m->taint_logged) && basic_target_up(m)) {
                if (MANAGER_IS_USER(m) && !m->readiness_sent) {
                        send_readiness("READY=1\nSTATUS=Reached basic.target.", LOG_WARNING);
                        m->readiness_sent = true;
                        m->ready_status_sent = false;
                }
                log_taint_string(m);
        }

        if (!hashmap_isempty(m->jobs)) {
                // The common path: only the progress display's next tick moves.
                if (m->jobs_in_progress_source) {
                        usec_t delay = MANAGER_IS_USER(m) ? 1333333
                                       : IN_SET(m->show_status, SHOW_STATUS_TEMPORARY, SHOW_STATUS_YES)
                                               ? 2 * USEC_PER_SEC
                                               : 25 * USEC_PER_SEC;
                        (void) vx_event_source_set_time(m->jobs_in_progress_source,
                                                        usec_add(now(CLOCK_MONOTONIC), delay));
                }
                return;
        }

        // Recreated on demand: a map grown during a big boot should not stay that size.
        if (m->jobs && hashmap_buckets(m->jobs) > hashmap_size(m->units) / 10)
                m->jobs = hashmap_free(m->jobs);

        if (!(m->readiness_sent && m->ready_status_sent)) {
                send_readiness("READY=1\nSTATUS=Ready.", m->readiness_sent ? LOG_DEBUG : LOG_WARNING);
                m->readiness_sent = m->ready_status_sent = true;
        }

        // Idle services wait no longer.
        m->idle_pipe_source = vx_event_source_disable_unref(m->idle_pipe_source);
        close_many_unset(m->idle_pipe, ELEMENTSOF(m->idle_pipe));

        if (manager_is_finished(m))
                return;

        // Boot has finished: once per manager lifetime.
        if (m->show_status == SHOW_STATUS_TEMPORARY)
                manager_set_show_status(m, SHOW_STATUS_AUTO, "boot finished");
        m->confirm_spawn = nullptr;
        m->ask_password_source = vx_event_source_disable_unref(m->ask_password_source);
        m->ask_password_state = -EINVAL;
        // The marker lives in the machine's /run, which a test run leaves alone.
        if (MANAGER_IS_TEST_RUN(m))
                m->first_boot = false;
        else
                manager_set_first_boot(m, false);
        dual_timestamp_now(&m->timestamps[MANAGER_TIMESTAMP_FINISH]);
        manager_notify_finished(m);
        manager_invalidate_startup_units(m);
}

void manager_notify_finished(Manager *m) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m))
                return;

        usec_t firmware = 0, loader = 0, kernel = 0, initrd = 0, userspace, total;
        char ts[6][FORMAT_TIMESPAN_MAX];

        if (MANAGER_IS_SYSTEM(m) && m->soft_reboots_count > 0) {
                userspace = total =
                        usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_FINISH), mono(m, MANAGER_TIMESTAMP_SHUTDOWN_START));
                log_struct(LOG_INFO, LOG_MESSAGE_ID("b07a249cd024414a82dd00cd181378ff"), "USERSPACE_USEC=%" PRIu64,
                           userspace,
                           LOG_MESSAGE("Soft-reboot finished in %s, counter is now at %u.", span(ts[0], total),
                                       m->soft_reboots_count));
        } else if (MANAGER_IS_SYSTEM(m) && detect_container() <= 0) {
                // The firmware and loader stamps count back from the kernel's start.
                firmware = usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_FIRMWARE), mono(m, MANAGER_TIMESTAMP_LOADER));
                loader = usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_LOADER), mono(m, MANAGER_TIMESTAMP_KERNEL));
                userspace = usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_FINISH), mono(m, MANAGER_TIMESTAMP_USERSPACE));
                total = usec_add(mono(m, MANAGER_TIMESTAMP_FIRMWARE), mono(m, MANAGER_TIMESTAMP_FINISH));

                char prefix[154] = "";
                size_t n = 0;
                if (firmware > 0)
                        n += snprintf(prefix + n, sizeof prefix - n, "%s (firmware) + ", span(ts[0], firmware));
                if (loader > 0 && n < sizeof prefix)
                        (void) snprintf(prefix + n, sizeof prefix - n, "%s (loader) + ", span(ts[0], loader));

                if (timestamp_is_set(m->timestamps[MANAGER_TIMESTAMP_INITRD].realtime) ||
                    timestamp_is_set(mono(m, MANAGER_TIMESTAMP_INITRD))) {
                        kernel =
                                usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_INITRD), mono(m, MANAGER_TIMESTAMP_KERNEL));
                        initrd = usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_USERSPACE),
                                                   mono(m, MANAGER_TIMESTAMP_INITRD));
                        log_struct(LOG_INFO, LOG_MESSAGE_ID("b07a249cd024414a82dd00cd181378ff"), "KERNEL_USEC=%" PRIu64,
                                   kernel, "INITRD_USEC=%" PRIu64, initrd, "USERSPACE_USEC=%" PRIu64, userspace,
                                   LOG_MESSAGE("Startup finished in %s%s (kernel) + %s (initrd) + %s (userspace) = %s.",
                                               prefix, span(ts[1], kernel), span(ts[2], initrd), span(ts[3], userspace),
                                               span(ts[4], total)));
                } else {
                        kernel = usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_USERSPACE),
                                                   mono(m, MANAGER_TIMESTAMP_KERNEL));
                        log_struct(LOG_INFO, LOG_MESSAGE_ID("b07a249cd024414a82dd00cd181378ff"), "KERNEL_USEC=%" PRIu64,
                                   kernel, "USERSPACE_USEC=%" PRIu64, userspace,
                                   LOG_MESSAGE("Startup finished in %s%s (kernel) + %s (userspace) = %s.", prefix,
                                               span(ts[1], kernel), span(ts[3], userspace), span(ts[4], total)));
                }
        } else {
                userspace = total =
                        usec_sub_unsigned(mono(m, MANAGER_TIMESTAMP_FINISH), mono(m, MANAGER_TIMESTAMP_USERSPACE));
                log_struct(LOG_INFO, LOG_MESSAGE_ID("eed00a68ffd84e31882105fd973abdd1"), "USERSPACE_USEC=%" PRIu64,
                           userspace, LOG_MESSAGE("Startup finished in %s.", span(ts[0], total)));
        }

        bus_manager_send_finished(m, firmware, loader, kernel, initrd, userspace, total);
        log_taint_string(m);
}

double manager_get_progress(Manager *m) {
        assert(m);
        if (manager_is_finished(m) || m->n_installed_jobs == 0)
                return 1.0;
        return 1.0 - static_cast<double>(hashmap_size(m->jobs)) / m->n_installed_jobs;
}
