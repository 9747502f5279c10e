// Service timeouts and restarts: the timer's action per state, the running deadline, the restart
// decision and delay as tables, and timeouts, the end of a run and the queued restart on a real manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "exit-status.h"
#include "log-listeners.h"
#include "service-machine.h"
#include "service.h"
#include "socket.h"
#include "unit-dependency.h"

namespace {

using Strings = std::vector<std::string>;

// One-letter names for the three timeout failure modes keep each table row short; the loop below
// also uses them to pick a mode that differs from the row's.
constexpr auto T = SERVICE_TIMEOUT_TERMINATE, A = SERVICE_TIMEOUT_ABORT, K = SERVICE_TIMEOUT_KILL;
// Stands in a row whose step has no follow-up signal state. The loop compares the state for
// SERVICE_TIMER_SIGNAL and SERVICE_TIMER_CLEAN_END alone, and every row with one of those steps
// names a real state, so this value is never compared.
constexpr ServiceState NONE = _SERVICE_STATE_INVALID;

// Works on a bare Service with no manager behind it: service_timer_action() gets its answer from
// the state, the two failure modes and the SendSIGKILL setting, and returns what is to be done
// without doing it. The tests further down that load a unit check that the step is then carried
// out.
TEST(ServiceTimer, ActionPerStateFailureModeAndSigkill) {
        struct Row {
                ServiceState state;
                ServiceTimeoutFailureMode mode; // the start or the stop mode, as the state uses
                // Goes into kill_context.send_sigkill. Where it is false, a row that would go on
                // to SIGKILL expects "Skipping SIGKILL" and the step after the kill instead.
                bool sigkill;
                // Compared letter by letter, and also used as the trace label when a row fails.
                const char *message;
                ServiceTimerStep step;
                ServiceState next;
                ServiceResult result;
                // The defaults let a row end at its result. The final-sigkill row alone sets
                // allow_restart, and no row names a level, so all of them expect LOG_WARNING.
                bool allow_restart = false;
                int level = LOG_WARNING;
        };
        const auto TO = SERVICE_FAILURE_TIMEOUT;
        // Read together, the rows of one mode form a chain that must come to an end. With abort,
        // stop-sigterm leads to stop-watchdog, that leads to stop-sigkill, and from there the step
        // is SERVICE_TIMER_STOP_POST. The second half runs the same way through the final states
        // and ends in SERVICE_TIMER_DEAD. A state that has already sent its signal must move on:
        // stop-sigterm with terminate expects SIGKILL, not a second SIGTERM. Cleaning differs in
        // its result, SERVICE_SUCCESS, because its timeout does not belong to the run.
        const Row rows[] = {
                {SERVICE_CONDITION, T, true, "condition operation timed out. Terminating.", SERVICE_TIMER_SIGNAL,
                 SERVICE_STOP_SIGTERM, TO},
                {SERVICE_START_PRE, A, true, "start-pre operation timed out. Aborting.", SERVICE_TIMER_SIGNAL,
                 SERVICE_STOP_WATCHDOG, TO},
                {SERVICE_START, K, true, "start operation timed out. Killing.", SERVICE_TIMER_SIGNAL,
                 SERVICE_STOP_SIGKILL, TO},
                {SERVICE_START_POST, K, false, "start-post operation timed out. Skipping SIGKILL.",
                 SERVICE_TIMER_STOP_POST, NONE, TO},
                {SERVICE_RUNNING, T, true, "Service reached runtime time limit. Stopping.", SERVICE_TIMER_STOP, NONE,
                 TO},
                {SERVICE_RELOAD, K, false, "Reload operation timed out. Killing reload process.",
                 SERVICE_TIMER_RELOAD_END, NONE, TO},
                {SERVICE_RELOAD_SIGNAL, T, true, "Reload operation timed out. Killing reload process.",
                 SERVICE_TIMER_RELOAD_END, NONE, TO},
                {SERVICE_RELOAD_NOTIFY, A, true, "Reload operation timed out. Killing reload process.",
                 SERVICE_TIMER_RELOAD_END, NONE, TO},
                {SERVICE_MOUNTING, T, true, "Mount operation timed out. Killing mount process.",
                 SERVICE_TIMER_MOUNT_END, NONE, TO},
                {SERVICE_STOP, T, true, "Stopping timed out. Terminating.", SERVICE_TIMER_SIGNAL, SERVICE_STOP_SIGTERM,
                 TO},
                {SERVICE_STOP, A, true, "Stopping timed out. Aborting.", SERVICE_TIMER_SIGNAL, SERVICE_STOP_WATCHDOG,
                 TO},
                {SERVICE_STOP, K, true, "Stopping timed out. Killing.", SERVICE_TIMER_SIGNAL, SERVICE_STOP_SIGKILL, TO},
                {SERVICE_STOP, K, false, "Stopping timed out. Skipping SIGKILL.", SERVICE_TIMER_STOP_POST, NONE, TO},
                {SERVICE_STOP_WATCHDOG, A, true, "State 'stop-watchdog' timed out. Killing.", SERVICE_TIMER_SIGNAL,
                 SERVICE_STOP_SIGKILL, TO},
                {SERVICE_STOP_WATCHDOG, T, false, "State 'stop-watchdog' timed out. Skipping SIGKILL.",
                 SERVICE_TIMER_STOP_POST, NONE, TO},
                {SERVICE_STOP_SIGTERM, A, true, "State 'stop-sigterm' timed out. Aborting.", SERVICE_TIMER_SIGNAL,
                 SERVICE_STOP_WATCHDOG, TO},
                {SERVICE_STOP_SIGTERM, T, true, "State 'stop-sigterm' timed out. Killing.", SERVICE_TIMER_SIGNAL,
                 SERVICE_STOP_SIGKILL, TO},
                {SERVICE_STOP_SIGTERM, K, true, "State 'stop-sigterm' timed out. Killing.", SERVICE_TIMER_SIGNAL,
                 SERVICE_STOP_SIGKILL, TO},
                {SERVICE_STOP_SIGTERM, T, false, "State 'stop-sigterm' timed out. Skipping SIGKILL.",
                 SERVICE_TIMER_STOP_POST, NONE, TO},
                {SERVICE_STOP_SIGKILL, A, false, "Processes still around after SIGKILL. Ignoring.",
                 SERVICE_TIMER_STOP_POST, NONE, TO},
                {SERVICE_STOP_POST, T, true, "State 'stop-post' timed out. Terminating.", SERVICE_TIMER_SIGNAL,
                 SERVICE_FINAL_SIGTERM, TO},
                {SERVICE_STOP_POST, A, true, "State 'stop-post' timed out. Aborting.", SERVICE_TIMER_SIGNAL,
                 SERVICE_FINAL_WATCHDOG, TO},
                {SERVICE_STOP_POST, K, true, "State 'stop-post' timed out. Killing.", SERVICE_TIMER_SIGNAL,
                 SERVICE_FINAL_SIGKILL, TO},
                {SERVICE_STOP_POST, K, false, "State 'stop-post' timed out. Skipping SIGKILL. Entering failed mode.",
                 SERVICE_TIMER_DEAD, NONE, TO},
                {SERVICE_FINAL_WATCHDOG, T, true, "State 'final-watchdog' timed out. Killing.", SERVICE_TIMER_SIGNAL,
                 SERVICE_FINAL_SIGKILL, TO},
                {SERVICE_FINAL_WATCHDOG, A, false,
                 "State 'final-watchdog' timed out. Skipping SIGKILL. Entering failed mode.", SERVICE_TIMER_DEAD, NONE,
                 TO},
                {SERVICE_FINAL_SIGTERM, A, true, "State 'final-sigterm' timed out. Aborting.", SERVICE_TIMER_SIGNAL,
                 SERVICE_FINAL_WATCHDOG, TO},
                {SERVICE_FINAL_SIGTERM, K, true, "State 'final-sigterm' timed out. Killing.", SERVICE_TIMER_SIGNAL,
                 SERVICE_FINAL_SIGKILL, TO},
                {SERVICE_FINAL_SIGTERM, T, false,
                 "State 'final-sigterm' timed out. Skipping SIGKILL. Entering failed mode.", SERVICE_TIMER_DEAD, NONE,
                 TO},
                {SERVICE_FINAL_SIGKILL, T, true, "Processes still around after final SIGKILL. Entering failed mode.",
                 SERVICE_TIMER_DEAD, NONE, TO, true},
                {SERVICE_CLEANING, K, false, "Cleaning timed out. killing.", SERVICE_TIMER_CLEAN_END,
                 SERVICE_FINAL_SIGKILL, SERVICE_SUCCESS},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.message);
                Service s = {};
                s.state = r.state;
                // The other mode is the opposite of the row's, so a row reading the wrong one fails.
                bool start = IN_SET(r.state, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST);
                // Abort is paired with terminate, and terminate or kill with abort. For the
                // stop-sigterm row with kill, the start mode becomes abort, so code that read the
                // start mode would answer "Aborting." where "Killing." is expected.
                ServiceTimeoutFailureMode other = r.mode == A ? T : A;
                // The four start states take the row's mode as the start mode. All other states
                // take it as the stop mode, including those such as running or mounting whose row
                // does not depend on a mode.
                s.timeout_start_failure_mode = start ? r.mode : other;
                s.timeout_stop_failure_mode = start ? other : r.mode;
                s.kill_context.send_sigkill = r.sigkill;
                ServiceTimerAction a = service_timer_action(&s);
                EXPECT_STREQ(a.message, r.message);
                EXPECT_EQ(a.step, r.step);
                // For the other steps the state has no expected value in the table, so it is left
                // unchecked.
                if (IN_SET(r.step, SERVICE_TIMER_SIGNAL, SERVICE_TIMER_CLEAN_END)) {
                        EXPECT_EQ(a.state, r.next);
                }
                EXPECT_EQ(a.result, r.result);
                EXPECT_EQ(a.allow_restart, r.allow_restart);
                EXPECT_EQ(a.level, r.level);
        }
}

// The hold-off timer running out is the normal course here and not a failure, hence the debug
// level in place of the warning the other states give.
TEST(ServiceTimer, AutoRestartSchedulesTheRestart) {
        Service s = {};
        s.state = SERVICE_AUTO_RESTART;
        // Without a maximum the delay does not grow, so the interval in the message is
        // restart_usec itself. That is still zero from the initialiser for the first check, which
        // gives the wording without an interval.
        s.restart_max_delay_usec = USEC_INFINITY;
        ServiceTimerAction a = service_timer_action(&s);
        EXPECT_EQ(a.step, SERVICE_TIMER_RESTART);
        EXPECT_EQ(a.level, LOG_DEBUG);
        EXPECT_STREQ(a.message, "Service has no hold-off time (RestartSec=0), scheduling restart.");

        // 1500 ms is printed as "1s", so the part below a second is cut off once there is a full
        // second. An interval under a second keeps its own unit: StartTimeoutRestarts expects
        // "100ms".
        s.restart_usec = 1500 * USEC_PER_MSEC;
        a = service_timer_action(&s);
        EXPECT_STREQ(a.message, "Service restart interval 1s expired, scheduling restart.");
}

TEST(ServiceTimer, RunningDeadline) {
        // An arbitrary start time on the monotonic clock. The function under test takes it as an
        // argument, so the sums do not depend on when the test runs.
        const usec_t active = 1000 * USEC_PER_SEC;
        EXPECT_EQ(service_running_deadline(active, USEC_PER_MINUTE, 0), active + USEC_PER_MINUTE);
        // The extra time is added on top of the limit: 1000 s + 60 s + 30 s gives 1090 s, which is
        // active plus 90 s.
        EXPECT_EQ(service_running_deadline(active, USEC_PER_MINUTE, 30 * USEC_PER_SEC), active + 90 * USEC_PER_SEC);
        // No runtime limit means no deadline, and an extra of 5 must not turn infinity into a
        // finite or wrapped value.
        EXPECT_EQ(service_running_deadline(active, USEC_INFINITY, 5), USEC_INFINITY);
        // The sum would pass the largest time, so it has to stop at USEC_INFINITY. If it wrapped
        // round, the deadline would lie in the past and the service would be stopped at once.
        EXPECT_EQ(service_running_deadline(USEC_INFINITY - 1, 10, 0), USEC_INFINITY);

        // The random delta stays below RuntimeRandomizedExtraSec=.
        Service s = {};
        s.meta.active_enter_timestamp.monotonic = active;
        s.runtime_max_usec = USEC_PER_MINUTE;
        s.runtime_rand_extra_usec = 30 * USEC_PER_SEC;
        // One draw says little about a random value, so the bounds are checked over a hundred.
        // With the service active at 1000 s, each deadline must lie from 1060 s up to, but not
        // including, 1090 s.
        for (int i = 0; i < 100; i++) {
                usec_t d = service_running_timeout(&s);
                EXPECT_GE(d, active + USEC_PER_MINUTE);
                EXPECT_LT(d, active + 90 * USEC_PER_SEC);
        }
}

// EXTEND_TIMEOUT_USEC= moves a deadline later, never earlier.
TEST(ServiceTimer, ExtendingNeverShortens) {
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        OwnedEventSource source;
        // An hour ahead leaves room to ask for both an earlier and a later time. The event loop is
        // not run in this test, so the empty handler is there just because the source needs one.
        const usec_t armed = now(CLOCK_MONOTONIC) + USEC_PER_HOUR;
        ASSERT_EQ(vx_event_add_time(
                          e.get(), source.put(), CLOCK_MONOTONIC, armed, 0,
                          [](vx_event_source *, uint64_t, void *) { return 0; }, nullptr),
                  0);
        Service s = {};
        uint64_t t = 0;
        // Asks for one second before the armed time. The source must keep the later of the two, so
        // the time read back is unchanged.
        service_extend_event_source_timeout(&s, source.get(), armed - USEC_PER_SEC);
        ASSERT_EQ(vx_event_source_get_time(source.get(), &t), 0);
        EXPECT_EQ(t, armed);
        // Asks for one second after the armed time, which is later than what is set and therefore
        // replaces it.
        service_extend_event_source_timeout(&s, source.get(), armed + USEC_PER_SEC);
        ASSERT_EQ(vx_event_source_get_time(source.get(), &t), 0);
        EXPECT_EQ(t, armed + USEC_PER_SEC);
        // A service may have no timer at the moment an extension arrives. There is no value to
        // compare, so the check is that the call returns without touching a source.
        service_extend_event_source_timeout(&s, nullptr, armed);
}

// The rows follow the order in which the decision is made: a forbidden restart first, then the
// prevent list, then the force list, and Restart= last. The reason string tells which of them
// decided, so a right answer reached by the wrong rule still fails.
TEST(ServiceRestart, ShallRestart) {
        struct Row {
                const char *name;
                ServiceRestart restart;
                ServiceResult result;
                bool restart_expected;
                const char *reason;
                ServiceType type = SERVICE_SIMPLE;
                int exit_status = 0;
                bool forbid = false;
                // An exit status to put into the prevent or force set, with -1 for an empty set.
                // Zero cannot mean "none", as the forced rows use it as a real status.
                int prevent = -1, force = -1;
        };
        const auto OK = SERVICE_SUCCESS, EXIT = SERVICE_FAILURE_EXIT_CODE, SIG = SERVICE_FAILURE_SIGNAL,
                   CORE = SERVICE_FAILURE_CORE_DUMP, WD = SERVICE_FAILURE_WATCHDOG, TO = SERVICE_FAILURE_TIMEOUT,
                   COND = SERVICE_SKIP_CONDITION;
        // Two pairs show the precedence. Status 3 in both sets with Restart=always gives no
        // restart, so prevent beats force. Status 0 in the force set restarts a simple service but
        // not a oneshot, while a oneshot that failed with status 4 is restarted. A skipped
        // condition does not restart even with Restart=always.
        const Row rows[] = {
                {"manual stop", SERVICE_RESTART_ALWAYS, EXIT, false, "manual stop", SERVICE_SIMPLE, 3, true},
                {"prevented", SERVICE_RESTART_ON_FAILURE, EXIT, false, "prevented by exit status", SERVICE_SIMPLE, 3,
                 false, 3},
                {"prevent wins over force", SERVICE_RESTART_ALWAYS, EXIT, false, "prevented by exit status",
                 SERVICE_SIMPLE, 3, false, 3, 3},
                {"forced oneshot success", SERVICE_RESTART_NO, OK, false, "service type and exit status",
                 SERVICE_ONESHOT, 0, false, -1, 0},
                {"forced oneshot failure", SERVICE_RESTART_NO, EXIT, true, "forced by exit status", SERVICE_ONESHOT, 4,
                 false, -1, 4},
                {"forced", SERVICE_RESTART_NO, OK, true, "forced by exit status", SERVICE_SIMPLE, 0, false, -1, 0},
                {"no", SERVICE_RESTART_NO, EXIT, false, "restart setting"},
                {"always exit", SERVICE_RESTART_ALWAYS, EXIT, true, "restart setting"},
                {"always success", SERVICE_RESTART_ALWAYS, OK, true, "restart setting"},
                {"always condition", SERVICE_RESTART_ALWAYS, COND, false, "restart setting"},
                {"on-success success", SERVICE_RESTART_ON_SUCCESS, OK, true, "restart setting"},
                {"on-success exit", SERVICE_RESTART_ON_SUCCESS, EXIT, false, "restart setting"},
                {"on-failure timeout", SERVICE_RESTART_ON_FAILURE, TO, true, "restart setting"},
                {"on-failure success", SERVICE_RESTART_ON_FAILURE, OK, false, "restart setting"},
                {"on-failure condition", SERVICE_RESTART_ON_FAILURE, COND, false, "restart setting"},
                {"on-abnormal signal", SERVICE_RESTART_ON_ABNORMAL, SIG, true, "restart setting"},
                {"on-abnormal exit", SERVICE_RESTART_ON_ABNORMAL, EXIT, false, "restart setting"},
                {"on-watchdog watchdog", SERVICE_RESTART_ON_WATCHDOG, WD, true, "restart setting"},
                {"on-watchdog timeout", SERVICE_RESTART_ON_WATCHDOG, TO, false, "restart setting"},
                {"on-abort core", SERVICE_RESTART_ON_ABORT, CORE, true, "restart setting"},
                {"on-abort signal", SERVICE_RESTART_ON_ABORT, SIG, true, "restart setting"},
                {"on-abort exit", SERVICE_RESTART_ON_ABORT, EXIT, false, "restart setting"},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                Service s = {};
                s.restart = r.restart;
                s.result = r.result;
                s.type = r.type;
                s.forbid_restart = r.forbid;
                // Describes a main process that has exited with the row's status, which is what
                // the prevent and force sets are matched against. The pid is made up; no process
                // is started or signalled in this test.
                s.main_exec_status.pid = 42;
                s.main_exec_status.code = CLD_EXITED;
                s.main_exec_status.status = r.exit_status;
                // The -1 default must not reach bitmap_set() as a bit number, so a set without a
                // status stays empty.
                if (r.prevent >= 0) {
                        ASSERT_GE(bitmap_set(&s.restart_prevent_status.status, r.prevent), 0);
                }
                if (r.force >= 0) {
                        ASSERT_GE(bitmap_set(&s.restart_force_status.status, r.force), 0);
                }
                // Starts as null so that a path which forgets to give a reason fails the string
                // comparison instead of leaving the previous row's text in place.
                const char *reason = nullptr;
                EXPECT_EQ(service_shall_restart(&s, &reason), r.restart_expected);
                EXPECT_STREQ(reason, r.reason);
                // bitmap_set() allocates the storage of the sets, and the Service of this row goes
                // out of scope at the end of the round, so both are released by hand here.
                exit_status_set_free(&s.restart_prevent_status);
                exit_status_set_free(&s.restart_force_status);
        }
}

// The delay grows by a constant factor, not by a constant amount. From 1 s to 16 s in 4 steps the
// factor is the fourth root of 16, which is 2, giving 1, 2, 4, 8 and 16 s. The sixth entry shows
// that the delay stays at the maximum once the steps are used up.
TEST(ServiceRestart, DelayGrowsTowardsTheMaximum) {
        Service s = {};
        s.restart_usec = USEC_PER_SEC;
        s.restart_max_delay_usec = 16 * USEC_PER_SEC;
        s.restart_steps = 4;
        const usec_t expected[] = {1, 2, 4, 8, 16, 16};
        for (unsigned n = 0; n < std::size(expected); n++) {
                SCOPED_TRACE(n);
                // While the service waits in this state, n_restarts holds the restarts before the
                // coming one, so n = 0 must give the plain RestartSec= of 1 s.
                s.state = SERVICE_AUTO_RESTART;
                s.n_restarts = n;
                EXPECT_EQ(service_restart_usec_next(&s), expected[n] * USEC_PER_SEC);
                // Queued, the counter already counts this restart.
                s.state = SERVICE_AUTO_RESTART_QUEUED;
                // Without taking the one back, the queued state would report the next delay: for n
                // = 1 the counter is 2, which would give 4 s where 2 s is the delay of this
                // restart.
                s.n_restarts = n + 1;
                EXPECT_EQ(service_restart_usec_next(&s), expected[n] * USEC_PER_SEC);
        }

        // Rows for which one of the conditions for growing is not met: no steps, a zero delay that
        // leaves nothing to scale, an infinite maximum, or a maximum that is not greater than the
        // delay.
        struct Row {
                const char *name;
                usec_t sec, max;
                unsigned steps;
        };
        // Each gives RestartSec= for the fifth restart.
        const Row flat[] = {
                {"no steps", USEC_PER_SEC, 16 * USEC_PER_SEC, 0},
                {"no delay", 0, 16 * USEC_PER_SEC, 4},
                {"no maximum", USEC_PER_SEC, USEC_INFINITY, 4},
                {"maximum not above", 5 * USEC_PER_SEC, 5 * USEC_PER_SEC, 4},
        };
        for (const Row &r : flat) {
                SCOPED_TRACE(r.name);
                Service f = {};
                f.state = SERVICE_AUTO_RESTART;
                // Four earlier restarts is the point at which the growing case above has reached
                // its 16 s maximum, so a row that wrongly grew would differ from its RestartSec=
                // here, where the first restart would not show it.
                f.n_restarts = 4;
                f.restart_usec = r.sec;
                f.restart_max_delay_usec = r.max;
                f.restart_steps = r.steps;
                EXPECT_EQ(service_restart_usec_next(&f), r.sec);
        }
}

// Gives the manager fixture the path of the executor, so each test can create one without
// arguments.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}
};

// Matches whole entries, so a state change has to be written exactly as recorded, in the form
// "from -> to".
bool has(const Strings &v, const std::string &x) {
        return std::find(v.begin(), v.end(), x) != v.end();
}

// TimeoutStartFailureMode=kill with SendSIGKILL=no skips the kill and goes on to ExecStopPost=.
TEST(ServiceTimer, StartTimeoutKillWithoutSigkillGoesToStopPost) {
        // The fatal ASSERT checks leave just the function they stand in, here the lambda. Machine
        // is created inside it, so it is torn down before the sandbox body ends, also after a
        // failed check.
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // With Type=notify, sleep never reports readiness, so the service stays in start
                // until the 200 ms are over. ExecStopPost= sleeps as well, which keeps the service
                // in stop-post long enough to be looked at.
                Service *s = mc.load("a.service", "Type=notify\nExecStart=/bin/sleep 30\nExecStopPost=/bin/sleep 31\n"
                                                  "TimeoutStartSec=200ms\nTimeoutStartFailureMode=kill\n");
                ASSERT_NE(s, nullptr);
                // SendSIGKILL=no; the loader does not read the kill settings yet.
                s->kill_context.send_sigkill = false;
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_STOP_POST);
                EXPECT_LOGGED(mc.log, "a.service: start operation timed out. Skipping SIGKILL.");
                EXPECT_EQ(s->result, SERVICE_FAILURE_TIMEOUT);
                // Shows that the control process now running belongs to ExecStopPost=, and not
                // that the state alone has changed.
                EXPECT_EQ(s->control_command_id, SERVICE_EXEC_STOP_POST);
                // The full list of states proves that none of the signal states was passed on the
                // way from start to stop-post. The check after it uses signal 0, which sends
                // nothing and just tests that the process exists.
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "stop-post"})) << mc.log;
                // Nothing was killed: the main process still runs beside ExecStopPost=.
                EXPECT_EQ(kill(s->main_pid.pid, 0), 0);
        });
}

// A hanging ExecStop= with TimeoutStopFailureMode=abort goes to stop-watchdog, whose timeout is the
// stop timeout when no abort timeout is set.
TEST(ServiceTimer, StopTimeoutAbortGoesToStopWatchdog) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The stop command sleeps far beyond the 250 ms limit, so stopping has to end by
                // the timeout. No abort timeout is given, which makes the fallback to the stop
                // timeout visible.
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nExecStop=/bin/sleep 31\n"
                                                  "TimeoutStopSec=250ms\nTimeoutStopFailureMode=abort\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // The job pointer is cleared when the start job is done. Waiting for that keeps
                // the stop request from meeting a start that is still pending.
                mc.run_until([&] { return !s->meta.job; });
                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                mc.run_until_state(s, SERVICE_STOP);
                mc.run_until_state(s, SERVICE_STOP_WATCHDOG);
                // Taken after the state has been entered, so the timer was armed at this time or a
                // little before. Its end is therefore at most 250 ms from here.
                usec_t entered = now(CLOCK_MONOTONIC), t = 0;
                EXPECT_LOGGED(mc.log, "a.service: Stopping timed out. Aborting.");
                EXPECT_EQ(s->result, SERVICE_FAILURE_TIMEOUT);
                ASSERT_EQ(service_get_timeout(&s->meta, &t), 1);
                EXPECT_LE(t, entered + 250 * USEC_PER_MSEC);
                // The lower bound allows 150 ms between arming the timer and reading the clock,
                // and still rules out a deadline that was left over from the state before.
                EXPECT_GT(t, entered + 100 * USEC_PER_MSEC);
        });
}

TEST(ServiceTimer, CleaningTimesOut) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                // A plain child of the test takes the place of the cleaning process. Nothing is
                // cleaned here; the test puts the process, its watch and the timer in place and
                // then sets the state by hand.
                pid_t cleaner = vxtest::sleeping_child();
                ASSERT_EQ(pidref_set_pid(&s->control_pid, cleaner), 0);
                ASSERT_GE(unit_watch_pidref(&s->meta, &s->control_pid, true), 0);
                // Armed 100 ms from now with the service's own timer handler, so the timeout takes
                // the same path as in a real cleaning run.
                ASSERT_EQ(unit_arm_timer(&s->meta, &s->timer_event_source, true, 100 * USEC_PER_MSEC,
                                         service_dispatch_timer),
                          0);
                mc.call([&] { service_set_state(s, SERVICE_CLEANING); });
                mc.run_until([&] { return s->state != SERVICE_CLEANING; });
                EXPECT_LOGGED(mc.log, "a.service: Cleaning timed out. killing.");
                // The timeout is recorded in clean_result, while the result of the service's run
                // stays a success. This is the other side of the cleaning row in the table above,
                // whose result is SERVICE_SUCCESS.
                EXPECT_EQ(s->clean_result, SERVICE_FAILURE_TIMEOUT);
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
                EXPECT_EQ(s->state, SERVICE_FINAL_SIGKILL);
                EXPECT_LOGGED(mc.log, "with signal SIGKILL");
                // Killed before the wait so that waitpid() cannot sit through the rest of the
                // child's sleep, whether or not the manager's signal has been dealt with. The wait
                // then leaves no zombie behind.
                kill(cleaner, SIGKILL);
                (void) waitpid(cleaner, nullptr, 0);
        });
}

TEST(ServiceTimer, RuntimeLimitStopsTheService) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nRuntimeMaxSec=200ms\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_RUNNING);
                usec_t t = 0;
                ASSERT_EQ(service_get_timeout(&s->meta, &t), 1);
                // An exact match is possible because the deadline is counted from the time the
                // service became active, not from when the timer was armed, and no random extra is
                // configured.
                EXPECT_EQ(t, s->meta.active_enter_timestamp.monotonic + 200 * USEC_PER_MSEC);
                // There is no ExecStop=, so the stop goes on to SIGTERM. The result is already set
                // to the timeout by then.
                mc.run_until_state(s, SERVICE_STOP_SIGTERM);
                EXPECT_LOGGED(mc.log, "a.service: Service reached runtime time limit. Stopping.");
                EXPECT_EQ(s->result, SERVICE_FAILURE_TIMEOUT);
        });
}

// A start timeout of a Restart=on-failure service ends the run failed, passes the before-auto-restart
// state, waits out RestartSec= and queues the restart, which starts the next run.
TEST(ServiceRestart, StartTimeoutRestarts) {
        struct Row {
                const char *mode;
                bool passes_before;
        };
        // Both modes run through the same steps and differ in one state change, which
        // RestartMode=direct leaves out. Each round has its own sandbox and manager, so counters
        // and log lines do not carry over.
        for (Row row : {Row{"normal", true}, Row{"direct", false}}) {
                SCOPED_TRACE(row.mode);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        // The short limits follow one another: 150 ms until the start times out,
                        // up to 50 ms for stopping, then 100 ms in auto-restart. Readiness is
                        // never reported, so the second run starts the same way.
                        Service *s = mc.load("a.service", std::string("Type=notify\nExecStart=/bin/sleep 30\n"
                                                                      "TimeoutStartSec=150ms\nTimeoutStopSec=50ms\n"
                                                                      "Restart=on-failure\nRestartSec=100ms\n"
                                                                      "RestartMode=") +
                                                                  row.mode + "\n");
                        ASSERT_NE(s, nullptr);
                        ASSERT_EQ(mc.job(s, JOB_START), 0);
                        mc.run_until_state(s, SERVICE_AUTO_RESTART);
                        mc.run_until_state(s, SERVICE_AUTO_RESTART_QUEUED);
                        // The counter goes up when the restart is queued, before the new run
                        // begins.
                        EXPECT_EQ(s->n_restarts, 1u);
                        mc.run_until_state(s, SERVICE_START);

                        Strings c = mc.changes(s);
                        EXPECT_TRUE(has(c, "start -> stop-sigterm")) << mc.log;
                        // Compared with the row's flag and not just expected to be true, so direct
                        // mode also has to prove that the state was absent.
                        EXPECT_EQ(has(c, "failed-before-auto-restart -> auto-restart"), row.passes_before) << mc.log;
                        // A timeout is a failure, so the run must end on the failed side and not
                        // on the dead one.
                        EXPECT_FALSE(has(c, "dead-before-auto-restart -> auto-restart"));
                        EXPECT_TRUE(has(c, "auto-restart -> auto-restart-queued"));
                        EXPECT_TRUE(has(c, "auto-restart-queued -> start"));
                        EXPECT_LOGGED(mc.log, "a.service: start operation timed out. Terminating.");
                        EXPECT_LOGGED(mc.log, "a.service: Service will restart (restart setting)");
                        EXPECT_LOGGED(mc.log, "a.service: Service restart interval 100ms expired, scheduling restart.");
                        EXPECT_LOGGED(mc.log, "a.service: Scheduled restart job, restart counter is at 1.");
                        // The restart's start keeps the counter.
                        EXPECT_EQ(s->n_restarts, 1u);
                });
        }
}

// The end of a run with a restart ahead, reached directly: the service waits in auto-restart.
Service *in_auto_restart(Machine &mc, const char *restart_sec) {
        // No process is started: the unit is loaded and its run is ended directly with a timeout.
        // This puts the service into the waiting state without going through a real start and
        // stop.
        Service *s = mc.load("a.service",
                             std::string("ExecStart=/bin/sleep 30\nRestart=always\nRestartSec=") + restart_sec + "\n");
        if (!s)
                return nullptr;
        // The last argument allows a restart. With Restart=always the service then goes to
        // auto-restart and not to failed.
        mc.call([&] { service_enter_dead(s, SERVICE_FAILURE_TIMEOUT, true); });
        // A fatal ASSERT cannot be used in a function that returns a value, so this records the
        // failure and goes on. A unit that did not load comes back as null, which the callers
        // check.
        EXPECT_EQ(s->state, SERVICE_AUTO_RESTART) << mc.log;
        return s;
}

TEST(ServiceRestart, StopInAutoRestartEndsDead) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // An hour cannot run out during the test, so whatever leaves auto-restart does so
                // because of the call below.
                Service *s = in_auto_restart(mc, "1h");
                ASSERT_NE(s, nullptr);
                EXPECT_LOGGED(mc.log, "a.service: Next restart interval calculated as: 1h");
                usec_t t = 0;
                EXPECT_EQ(service_get_timeout(&s->meta, &t), 1);
                int r = 0;
                mc.call([&] { r = service_stop(&s->meta); });
                EXPECT_EQ(r, 0);
                EXPECT_EQ(s->state, SERVICE_DEAD);
                // With the timer gone nothing is left that could queue the restart later. The
                // counter is still 0, because it goes up on queueing and that did not happen.
                EXPECT_EQ(s->timer_event_source, nullptr);
                EXPECT_EQ(s->n_restarts, 0u);
        });
}

// A start while waiting brings the restart forward; the counter stays across the restart and returns to
// 0 on a manual start and on reset-failed only.
TEST(ServiceRestart, StartInAutoRestartQueuesAtOnceAndCounterResets) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = in_auto_restart(mc, "1h");
                ASSERT_NE(s, nullptr);
                int r = 0;
                mc.call([&] { r = service_start(&s->meta); });
                // This call does not start the service itself. It queues the restart job at once,
                // and -EAGAIN tells the caller that the start is left to that job.
                EXPECT_EQ(r, -EAGAIN);
                EXPECT_EQ(s->state, SERVICE_AUTO_RESTART_QUEUED);
                EXPECT_EQ(s->n_restarts, 1u);
                EXPECT_LOGGED(mc.log, "a.service: Scheduled restart job immediately on client request, restart "
                                      "counter is at 1.");
                // Lets the restart job run to its end. The service is then running with the
                // counter still at 1, so a start that comes from the restart does not clear it.
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->state, SERVICE_RUNNING);
                EXPECT_EQ(s->n_restarts, 1u);

                // A failed run without restart keeps the counter readable; reset-failed clears it.
                s->restart = SERVICE_RESTART_NO;
                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                // Ends the run by hand with a failure. Restart= is now off, so the service ends in
                // failed although a restart is allowed by the argument.
                mc.call([&] { service_enter_dead(s, SERVICE_FAILURE_EXIT_CODE, true); });
                EXPECT_EQ(s->state, SERVICE_FAILED);
                EXPECT_EQ(s->n_restarts, 1u);
                // Clears three things together: the failed state becomes dead, the counter goes to
                // 0 and the result goes back to success.
                mc.call([&] { service_reset_failed(&s->meta); });
                EXPECT_EQ(s->state, SERVICE_DEAD);
                EXPECT_EQ(s->n_restarts, 0u);
                EXPECT_EQ(s->result, SERVICE_SUCCESS);

                // A manual start clears it too.
                s->n_restarts = 3;
                // Runs out a job left from the steps above, so that the start that follows is a
                // manual one of its own. The counter was set to 3 by hand because the reset had
                // already brought it to 0, which would have hidden whether the start clears it.
                mc.run_until([&] { return !s->meta.job; });
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->n_restarts, 0u);
        });
}

// The restart record carries its message ID, the counter and the unit's fields.
TEST(ServiceRestart, RestartRecordCarriesItsFields) {
        vxtest::run_in_cgroup_sandbox([] {
                // The sandbox's /run is its own: the listener takes the journal's place there.
                vxtest::JournalListener journal;
                Machine mc;
                Service *s = in_auto_restart(mc, "1h");
                ASSERT_NE(s, nullptr);
                // The service was never started here, so it has no invocation ID yet. One is
                // needed for the record to carry the field compared at the end.
                ASSERT_EQ(unit_acquire_invocation_id(&s->meta), 0);
                // The manager keeps off the journal while no journal service runs.
                log_set_prohibit_ipc(false);
                // The log goes to the listener for the one call below and back to the console
                // straight after, before any check can leave the lambda.
                log_set_target_and_open(LOG_TARGET_JOURNAL);
                EXPECT_EQ(service_start(&s->meta), -EAGAIN);
                log_set_target_and_open(LOG_TARGET_CONSOLE);

                std::optional<vxtest::JournalRecord> found;
                // The listener may hold other records from the same call, so the restart record is
                // picked by its message ID. If several match, the last one is kept.
                for (const vxtest::JournalRecord &r : journal.drain())
                        if (r.get("MESSAGE_ID") == "5eb03494b6584870a536b337290809b3")
                                found = r;
                ASSERT_TRUE(found);
                EXPECT_EQ(found->get("MESSAGE"), "a.service: Scheduled restart job immediately on client request, "
                                                 "restart counter is at 1.");
                EXPECT_EQ(found->get("N_RESTARTS"), "1");
                // Fields arrive as text, and 6 is the info level of syslog.
                EXPECT_EQ(found->get("PRIORITY"), "6");
                EXPECT_EQ(found->get("UNIT"), "a.service");
                EXPECT_EQ(found->get("INVOCATION_ID"), std::string(s->meta.invocation_id_string));
        });
}

// After a reload of the manager the wait in auto-restart counts from when the run ended.
TEST(ServiceRestart, ColdplugInAutoRestartTimesFromTheEnd) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nRestart=always\nRestartSec=20s\n");
                ASSERT_NE(s, nullptr);
                // Ten of the twenty seconds of RestartSec= are made to have passed before the
                // service is restored.
                usec_t ended = now(CLOCK_MONOTONIC) - 10 * USEC_PER_SEC;
                // The state to come back to is kept apart from the current one, and
                // service_coldplug() is what makes it the actual state and arms the timer again.
                s->deserialized_state = SERVICE_AUTO_RESTART;
                s->meta.inactive_enter_timestamp.monotonic = ended;
                // Set to now on purpose, so that the two time stamps differ. Counted from the end
                // of the run the restart is due 10 s from now; counted from the state change it
                // would be 20 s from now, and each reload would push it further away.
                s->meta.state_change_timestamp.monotonic = now(CLOCK_MONOTONIC);
                int r = 0;
                mc.call([&] { r = service_coldplug(&s->meta); });
                EXPECT_EQ(r, 0);
                EXPECT_EQ(s->state, SERVICE_AUTO_RESTART);
                usec_t t = 0;
                ASSERT_EQ(service_get_timeout(&s->meta, &t), 1);
                EXPECT_EQ(t, ended + 20 * USEC_PER_SEC);
        });
}

// A service that its socket is part of, killed with SIGKILL: the restart job takes the socket along (stop
// and start), and the service's own start from there is still the automatic restart and counted.
TEST(ServiceRestart, CrashOfAServiceWithItsSocketCounts) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The socket path lies in the fixture's own scratch directory, so runs do not meet
                // on the same file.
                std::string path = mc.scratch / "a.sock";
                // PartOf= passes a stop or restart of the service on to the socket, which is what
                // brings the socket into the restart job.
                Socket *sock = mc.load_socket("a.socket", "[Unit]\nDefaultDependencies=no\nPartOf=a.service\n"
                                                          "[Socket]\nListenStream=" +
                                                                  path + "\n");
                ASSERT_NE(sock, nullptr);
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 1000\nRestart=on-failure\nRestartSec=50ms\n");
                ASSERT_NE(s, nullptr);
                // What "RequiredBy=a.service" of the socket's [Install] makes.
                mc.call([&] {
                        // Requires= pulls the socket in when the service starts, and After= in
                        // addition orders the two, so the socket is up before the service. Both
                        // are needed: a requirement alone gives no order.
                        ASSERT_GE(unit_add_dependency(&s->meta, UNIT_REQUIRES, &sock->meta, true, UNIT_DEPENDENCY_FILE),
                                  0);
                        ASSERT_GE(unit_add_dependency(&s->meta, UNIT_AFTER, &sock->meta, true, UNIT_DEPENDENCY_FILE),
                                  0);
                });
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });
                ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                ASSERT_EQ(sock->state, SOCKET_RUNNING) << mc.log;
                EXPECT_EQ(s->n_restarts, 0u);

                // Remembered because the state by itself cannot show the restart: just after the
                // kill it still reads running until the manager learns of the death.
                pid_t first = s->main_pid.pid;
                ASSERT_EQ(kill(first, SIGKILL), 0);
                // All three conditions have to hold together: running again, with a different main
                // process, and with no job left. The longer limit covers the stop and start of
                // both units.
                mc.run_until([&] { return s->state == SERVICE_RUNNING && s->main_pid.pid != first && !s->meta.job; },
                             60 * USEC_PER_SEC);
                EXPECT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                // A count of 0 would mean that the start was taken for a manual one and cleared
                // the counter; 2 would mean that the same crash was counted twice.
                EXPECT_EQ(s->n_restarts, 1u) << mc.log;
                EXPECT_LOGGED(mc.log, "a.service: Scheduled restart job, restart counter is at 1.");
        });
}

} // namespace
