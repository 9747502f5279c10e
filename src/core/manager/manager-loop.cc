// The main loop: the manager's queues drained in their fixed order before the event loop waits, unit
// garbage collection, the rate limit of automatic starts and stops, and the run queue.
#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "cgroup.h"
#include "exec-context.h"
#include "fd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit-queue.h"
#include "watchdog.h"

namespace {

bool marker_current(const Unit *u, unsigned g) {
        return u->gc_marker >= g && u->gc_marker < g + _GC_OFFSET_MAX;
}

// One unit being swept: where its referrers' walk stands, and what it has learnt so far.
struct SweepFrame {
        Unit *u;
        Iterator i;
        uint64_t generation;
        unsigned restarts;
        bool is_bad;
        Unit *child; // the referrer whose sweep the frame waits for
};

// Puts a fresh frame for u on the sweep's stack. False when memory ran out.
bool push_sweep_frame(Owned<SweepFrame, free> &stack, size_t &n, Unit *u) {
        if (!GREEDY_REALLOC(inout(stack), n + 1))
                return false;
        stack.get()[n++] = {u, ITERATOR_FIRST, u->dependency_generation, 0, true, nullptr};
        return true;
}

void mark_bad(Unit *u, unsigned g) {
        u->gc_marker = g + GC_OFFSET_BAD;
        unit_add_to_cleanup_queue(u);
}

// The first steps of a sweep, deciding at once where they can. Returns true when u needs a frame.
bool sweep_begin(Unit *u, unsigned g) {
        if (marker_current(u, g))
                return false;
        if (u->in_cleanup_queue) {
                mark_bad(u, g);
                return false;
        }
        if (!unit_may_gc(u)) {
                unit_gc_mark_good(u, g);
                return false;
        }
        u->gc_marker = g + GC_OFFSET_IN_PATH;
        return true;
}

void sweep_end(SweepFrame &f, unsigned g) {
        if (f.is_bad) {
                mark_bad(f.u, g);
                return;
        }
        f.u->gc_marker = g + GC_OFFSET_UNSURE;
        unit_add_to_gc_queue(f.u);
}

// The next unit that references f.u, or NULL after the last; restarts when f.u's dependencies moved.
Unit *next_referrer(SweepFrame &f) {
        Hashmap *h = unit_get_dependency_hashmap_per_type(f.u, UNIT_REFERENCED_BY);
        if (f.u->dependency_generation != f.generation && f.restarts < MAX_FOREACH_DEPENDENCY_RESTART) {
                f.restarts++;
                f.generation = f.u->dependency_generation;
                f.i = ITERATOR_FIRST;
        }
        const void *key;
        if (!h || !hashmap_iterate(h, &f.i, nullptr, &key))
                return nullptr;
        return static_cast<Unit *>(const_cast<void *>(key));
}

} // namespace

void unit_gc_mark_good(Unit *u, unsigned g) {
        assert(u);
        // Depth first along references, stacked through the units themselves: unit files decide how deep it
        // goes, and a unit joins the stack only as it turns good, so once a walk.
        u->gc_marker = g + GC_OFFSET_GOOD;
        Unit *stack = nullptr;
        for (Unit *v = u; v;) {
                unit_foreach_dependency_plain(v, UNIT_ATOM_REFERENCES, [&](Unit *other) {
                        if (other->gc_marker == g + GC_OFFSET_UNSURE) {
                                other->gc_marker = g + GC_OFFSET_GOOD;
                                other->gc_stack_next = stack;
                                stack = other;
                        }
                        return true;
                });
                v = stack;
                if (stack)
                        stack = stack->gc_stack_next;
        }
}

void unit_gc_sweep(Unit *u, unsigned g) {
        assert(u);
        if (!sweep_begin(u, g))
                return;

        // The frames live on the heap: unit files decide how deep the sweep goes. A referrer that finds no
        // room when memory runs out counts as good, which keeps it and every unit whose sweep waited for it
        // until a later collection: short of memory, the sweep keeps too much, never frees too much.
        Owned<SweepFrame, free> stack;
        size_t n = 0;
        if (!push_sweep_frame(stack, n, u)) {
                unit_gc_mark_good(u, g);
                return;
        }
        while (n > 0) {
                SweepFrame &f = stack.get()[n - 1];
                if (Unit *c = f.child) {
                        f.child = nullptr;
                        if (c->gc_marker == g + GC_OFFSET_GOOD) {
                                unit_gc_mark_good(f.u, g);
                                n--;
                                continue;
                        }
                        if (c->gc_marker != g + GC_OFFSET_BAD)
                                f.is_bad = false;
                }
                Unit *other = next_referrer(f);
                if (!other) {
                        sweep_end(f, g);
                        n--;
                        continue;
                }
                f.child = other;
                if (sweep_begin(other, g) && !push_sweep_frame(stack, n, other))
                        unit_gc_mark_good(other, g);
        }
}

unsigned manager_gc_marker_advance(Manager *m) {
        assert(m);
        m->gc_generation_marker += _GC_OFFSET_MAX;
        if (m->gc_generation_marker + _GC_OFFSET_MAX <= _GC_OFFSET_MAX)
                m->gc_generation_marker = 1;
        return m->gc_generation_marker;
}

unsigned manager_dispatch_gc_unit_queue(Manager *m) {
        assert(m);
        unsigned g = manager_gc_marker_advance(m), n = 0;
        // The unit stays a member through its sweep, so that the sweep does not queue it again.
        while (Unit *u = m->gc_unit_queue.first()) {
                unit_gc_sweep(u, g);
                (void) unit_queue_remove<UnitQueue::Gc>(u);
                n++;
                if (u->gc_marker == g + GC_OFFSET_UNSURE || u->gc_marker == g + GC_OFFSET_BAD) {
                        if (u->id)
                                log_unit_debug(u, "Collecting.");
                        u->gc_marker = g + GC_OFFSET_BAD;
                        unit_add_to_cleanup_queue(u);
                }
        }
        return n;
}

unsigned manager_dispatch_gc_job_queue(Manager *m) {
        assert(m);
        unsigned n = 0;
        while (Job *j = m->gc_job_queue.pop()) {
                j->in_gc_queue = false;
                n++;
                if (!job_may_gc(j))
                        continue;
                log_unit_debug(j->unit, "Collecting job.");
                (void) job_finish_and_invalidate(j, JOB_COLLECTED, false, false);
        }
        return n;
}

unsigned manager_dispatch_cleanup_queue(Manager *m) {
        assert(m);
        unsigned n = 0;
        while (Unit *u = m->cleanup_queue.first()) {
                assert(u->in_cleanup_queue);
                unit_free(u);
                n++;
        }
        return n;
}

unsigned manager_dispatch_release_resources_queue(Manager *m) {
        assert(m);
        unsigned n = 0;
        while (Unit *u = unit_queue_pop<UnitQueue::ReleaseResources>(m)) {
                unit_release_resources(u);
                n++;
        }
        return n;
}

unsigned manager_dispatch_dbus_queue(Manager *m) {
        assert(m);
        unsigned budget = UINT_MAX, n = 0;
        if (!MANAGER_IS_RELOADING(m) && !m->reloading_done_pending && !m->pending_reload_message) {
                // Change signals wait while the buses drain.
                if ((m->dbus_unit_queue.empty() && m->dbus_job_queue.empty()) || manager_bus_n_queued_write(m) > 1024)
                        return 0;
                budget = 100;
        }
        // Units first; jobs get what the units left of the budget.
        for (; budget > 0; budget--, n++) {
                Unit *u = m->dbus_unit_queue.first();
                if (!u)
                        break;
                bus_unit_send_change_signal(u);
        }
        for (; budget > 0; budget--, n++) {
                Job *j = m->dbus_job_queue.first();
                if (!j)
                        break;
                bus_job_send_change_signal(j);
        }
        if (m->reloading_done_pending) {
                m->reloading_done_pending = false;
                bus_manager_send_reloading(m, false);
                n++;
        }
        if (m->pending_reload_message) {
                bus_send_pending_reload_message(m);
                n++;
        }
        return n;
}

unsigned manager_dispatch_load_queue(Manager *m) {
        assert(m);
        if (m->load_queue_dispatching)
                return 0;

        unsigned n = 0;
        m->load_queue_dispatching = true;
        m->unit_dirs_pass_hash_taken = false;
        while (Unit *u = m->load_queue.first()) {
                assert(u->in_load_queue);
                (void) unit_load(u);
                n++;
        }
        m->load_queue_dispatching = false;
        m->unit_dirs_pass_hash_taken = false;

        while (Unit *u = unit_queue_pop<UnitQueue::TargetDeps>(m)) {
                Owned<Unit *, free> targets;
                int k = unit_get_dependency_array(u, UNIT_ATOM_TARGET_DEFAULTS, targets.put());
                if (k < 0)
                        break;
                bool failed = false;
                for (int i = 0; i < k && !failed; i++)
                        failed = unit_add_default_target_dependency(u, targets.get()[i]) < 0;
                if (failed)
                        break;
        }
        return n;
}

namespace {

// What one automatic start or stop queue does with a unit whose condition holds. The messages take the
// unit's name first, then the culprit's where there is one.
struct AutoStartStop {
        JobType type;
        JobMode mode;
        const char *reason;
        const char *too_often; // its last %s says whether a retry timer waits
        const char *failed;
};

constexpr AutoStartStop start_when_upheld = {
        JOB_START, JOB_FAIL, "%s: Unit is started because upheld by active unit %s.",
        "%s: Unit needs to be started because active unit %s upholds it, but not starting since we tried this too "
        "often recently.%s",
        "%s: Failed to enqueue start job, ignoring: %s"};
constexpr AutoStartStop stop_when_bound = {
        JOB_STOP, JOB_REPLACE, "%s: Unit is stopped because bound to inactive unit %s.",
        "%s: Unit needs to be stopped because it is bound to inactive unit %s it, but not stopping since we tried "
        "this too often recently.%s",
        "%s: Failed to enqueue stop job, ignoring: %s"};
constexpr AutoStartStop stop_when_unneeded = {
        JOB_STOP, JOB_FAIL, "%s: Unit is not needed anymore.",
        "%s: Unit not needed anymore, but not stopping since we tried this too often recently.%s",
        "%s: Failed to enqueue stop job, ignoring: %s"};

void auto_start_stop(Unit *u, Unit *culprit, const AutoStartStop &a) {
        if (culprit)
                log_debug(a.reason, u->id, culprit->id);
        else
                log_debug(a.reason, u->id);

        int r = manager_ratelimit_check_and_queue(u);
        if (r <= 0) {
                const char *retry = r == 0 ? " Will retry later." : "";
                if (culprit)
                        log_warning(a.too_often, u->id, culprit->id, retry);
                else
                        log_warning(a.too_often, u->id, retry);
                return;
        }

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        r = manager_add_job_full(u->manager, a.type, u, a.mode, TransactionAddFlags(0), nullptr, &error, nullptr);
        if (r < 0)
                log_warning(a.failed, u->id, bus_error_message(&error, r));
}

} // namespace

unsigned manager_dispatch_start_when_upheld_queue(Manager *m) {
        assert(m);
        unsigned n = 0;
        while (Unit *u = unit_queue_pop<UnitQueue::StartWhenUpheld>(m)) {
                n++;
                Unit *culprit = nullptr;
                if (unit_is_upheld_by_active(u, &culprit))
                        auto_start_stop(u, culprit, start_when_upheld);
        }
        return n;
}

unsigned manager_dispatch_stop_when_bound_queue(Manager *m) {
        assert(m);
        unsigned n = 0;
        while (Unit *u = unit_queue_pop<UnitQueue::StopWhenBound>(m)) {
                n++;
                Unit *culprit = nullptr;
                if (unit_is_bound_by_inactive(u, &culprit))
                        auto_start_stop(u, culprit, stop_when_bound);
        }
        return n;
}

unsigned manager_dispatch_stop_when_unneeded_queue(Manager *m) {
        assert(m);
        unsigned n = 0;
        while (Unit *u = unit_queue_pop<UnitQueue::StopWhenUnneeded>(m)) {
                n++;
                if (unit_is_unneeded(u))
                        auto_start_stop(u, nullptr, stop_when_unneeded);
        }
        return n;
}

int manager_ratelimit_check_and_queue(Unit *u) {
        assert(u);
        if (ratelimit_below(&u->auto_start_stop_ratelimit))
                return 1;
        if (u->auto_start_stop_event_source)
                return 0;
        int r = vx_event_add_time(u->manager->event_loop, &u->auto_start_stop_event_source, CLOCK_MONOTONIC,
                                  ratelimit_end(&u->auto_start_stop_ratelimit), 0, manager_ratelimit_requeue, u);
        if (r < 0)
                return log_unit_error_errno(u, r, "Failed to queue timer on event loop: %m");
        return 0;
}

int manager_ratelimit_requeue(vx_event_source *s, uint64_t, void *userdata) {
        Unit *u = static_cast<Unit *>(userdata);
        assert_se(s == u->auto_start_stop_event_source);
        u->auto_start_stop_event_source = vx_event_source_unref(u->auto_start_stop_event_source);
        unit_submit_to_stop_when_unneeded_queue(u);
        unit_submit_to_start_when_upheld_queue(u);
        unit_submit_to_stop_when_bound_queue(u);
        return 0;
}

namespace {

// Spawn confirmation asks on the console; a progress display there would garble the questions.
bool confirm_spawn_active(Manager *m) {
        return m->confirm_spawn && access("/run/vexmora/confirm_spawn_disabled", F_OK) < 0;
}

void start_jobs_in_progress(Manager *m) {
        if (m->jobs_in_progress_source || confirm_spawn_active(m))
                return;
        usec_t delay = MANAGER_IS_USER(m)                                               ? 1333333
                       : IN_SET(m->show_status, SHOW_STATUS_TEMPORARY, SHOW_STATUS_YES) ? 2 * USEC_PER_SEC
                                                                                        : 25 * USEC_PER_SEC;
        if (vx_event_add_time(m->event_loop, &m->jobs_in_progress_source, CLOCK_MONOTONIC,
                              usec_add(now(CLOCK_MONOTONIC), delay), 0, manager_dispatch_jobs_in_progress, m) < 0)
                return;
        (void) vx_event_source_set_description(m->jobs_in_progress_source, "manager-jobs-in-progress");
}

void watch_idle_pipe(Manager *m) {
        if (m->idle_pipe_source || m->idle_pipe[2] < 0)
                return;
        int r = vx_event_add_io(m->event_loop, &m->idle_pipe_source, m->idle_pipe[2], EPOLLIN,
                                manager_dispatch_idle_pipe_fd, m);
        if (r < 0) {
                log_error_errno(r, "Failed to watch idle pipe: %m");
                return;
        }
        (void) vx_event_source_set_description(m->idle_pipe_source, "manager-idle-pipe");
}

} // namespace

int manager_dispatch_run_queue(Manager *m) {
        assert_se(m);
        while (Job *j = prioq_peek<Job>(m->run_queue)) {
                assert(j->installed);
                assert(j->in_run_queue);
                (void) job_run_and_invalidate(j);
        }
        if (m->n_running_jobs > 0)
                start_jobs_in_progress(m);
        if (m->n_on_console > 0)
                watch_idle_pipe(m);
        return 1;
}

void manager_trigger_run_queue(Manager *m) {
        assert(m);
        int r = vx_event_source_set_enabled(m->run_queue_event_source,
                                            prioq_isempty(m->run_queue) ? VX_EVENT_OFF : VX_EVENT_ONESHOT);
        if (r < 0)
                log_warning_errno(r, "Failed to enable job run queue event source, ignoring: %m");
}

void manager_clear_jobs(Manager *m) {
        assert(m);
        while (Job *j = static_cast<Job *>(hashmap_first(m->jobs)))
                (void) job_finish_and_invalidate(j, JOB_CANCELED, false, false);
}

void manager_clear_jobs_and_units(Manager *m) {
        assert(m);
        while (Unit *u = static_cast<Unit *>(hashmap_first(m->units)))
                unit_free(u);
        while (Unit *u = m->cleanup_queue.first())
                unit_free(u);
        assert(m->load_queue.empty());
        assert(m->target_deps_queue.empty());
        assert(m->gc_unit_queue.empty());
        assert(m->dbus_unit_queue.empty());
        assert(m->release_resources_queue.empty());
        assert(m->gc_job_queue.empty());
        assert(m->dbus_job_queue.empty());
        assert(prioq_isempty(m->run_queue));
        assert(hashmap_isempty(m->jobs));
        m->n_installed_jobs = m->n_failed_jobs = m->n_running_jobs = m->n_on_console = 0;
}

int manager_loop(Manager *m) {
        assert(m);
        assert(m->objective == MANAGER_OK);

        // A minimal test run has no child handling.
        if (m->sigchld_event_source)
                if (int r = vx_event_source_set_enabled(m->sigchld_event_source, VX_EVENT_ON); r < 0)
                        return log_error_errno(r, "Failed to enable SIGCHLD event source: %m");

        manager_check_finished(m);

        while (m->objective == MANAGER_OK) {
                (void) watchdog_ping();

                if (!ratelimit_below(&m->event_loop_ratelimit)) {
                        log_warning("Looping too fast. Throttling execution a little.");
                        sleep(1);
                }

                if (manager_dispatch_load_queue(m) > 0 || manager_dispatch_gc_job_queue(m) > 0 ||
                    manager_dispatch_gc_unit_queue(m) > 0 || manager_dispatch_cleanup_queue(m) > 0 ||
                    manager_dispatch_cgroup_realize_queue(m) > 0 || manager_dispatch_start_when_upheld_queue(m) > 0 ||
                    manager_dispatch_stop_when_bound_queue(m) > 0 || manager_dispatch_stop_when_unneeded_queue(m) > 0 ||
                    manager_dispatch_release_resources_queue(m) > 0 || manager_dispatch_dbus_queue(m) > 0)
                        continue;

                if (int r = vx_event_run(m->event_loop, watchdog_runtime_wait()); r < 0)
                        return log_error_errno(r, "Failed to run event loop: %m");
        }
        return m->objective;
}
