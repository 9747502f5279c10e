// What real exits of a service's processes, its cgroup running empty, OOM kills and the watchdog do
// to the service on a real manager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "bitmap.h"
#include "files.h"
#include "service-machine.h"
#include "service.h"

namespace {

using Strings = std::vector<std::string>;

// Lets real processes exit, fail, hang or leave children behind, and checks the state and result
// the service ends with. Each case runs in a cgroup sandbox with a fresh Machine: the unit is
// loaded from text, its start job is run, and the event loop is turned until a condition on the
// service holds. Most tests go through a table of rows, one sandbox per row, so no state carries
// over. Besides the final state they compare the recorded changes of state and the log, because
// different paths can lead to the same end. Where an order of events matters, marker files or
// direct calls into the service code fix it instead of sleeps.
struct Machine : vxtest::ServiceMachine {
        // Like the real manager, the daemons that services leave behind become its children.
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {
                // Linux gives an orphaned process to its nearest ancestor marked this way, so the
                // exit of a daemon whose parent has gone is reported to this process and can be
                // waited for here.
                EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
        }

        // Starts s and runs until its start job is done.
        void start(Service *s) {
                // How far this goes depends on the type: the job of a oneshot ends after its
                // commands, that of a simple service once it is running. A failed assertion leaves
                // only this helper, not the test that called it.
                ASSERT_EQ(job(s, JOB_START), 0);
                run_until([&] { return !s->meta.job; });
        }
        // Runs until s rests in dead or failed.
        void run_until_down(Service *s) {
                // The job has to be gone as well, because dead is also the state of a service
                // whose start has not been acted on yet; the state alone could end the wait at
                // once.
                run_until([&] { return !s->meta.job && IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED); });
                EXPECT_TRUE(IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED)) << log;
        }
};

// A long-running main that signals end whatever mask it inherited.
#define TERMINATES_ITSELF "/usr/bin/perl -e \"use POSIX; sigprocmask(SIG_SETMASK, POSIX::SigSet->new); raise(SIGTERM)\""
// It contains double quotes but no single ones, so it can be placed between the single quotes of
// an sh -c command, as several units below do. The 30 seconds outlast the short time limits set
// here, and still end a process that nothing else stops.
#define SLEEPER "/usr/bin/perl -e \"use POSIX; sigprocmask(SIG_SETMASK, POSIX::SigSet->new); sleep 30\""

bool has(const Strings &v, const std::string &x) {
        return std::find(v.begin(), v.end(), x) != v.end();
}

// The second command leaves a marker file, so its existence tells whether it ran. After /bin/true
// the marker exists and the service rests in dead; after /bin/false, with exit status 1, there is
// no marker and it rests in failed.
TEST(ServiceExit, OneshotRunsTheNextCommandOnlyAfterACleanExit) {
        struct Row {
                const char *first;
                bool second_runs;
                ServiceResult result;
        };
        for (Row row : {Row{"/bin/true", true, SERVICE_SUCCESS}, Row{"/bin/false", false, SERVICE_FAILURE_EXIT_CODE}}) {
                SCOPED_TRACE(row.first);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        std::string marker = mc.scratch / "second";
                        Service *s = mc.load("a.service", std::string("Type=oneshot\nExecStart=") + row.first +
                                                                  "\nExecStart=/bin/touch " + marker + "\n");
                        ASSERT_NE(s, nullptr);
                        mc.start(s);
                        mc.run_until_down(s);
                        EXPECT_EQ(std::filesystem::exists(marker), row.second_runs) << mc.log;
                        EXPECT_EQ(s->result, row.result) << mc.log;
                        EXPECT_EQ(s->state, row.result == SERVICE_SUCCESS ? SERVICE_DEAD : SERVICE_FAILED);
                });
        }
}

// The condition's exit decides among three ways. Statuses from 1 to 254 skip the start, 255 or a
// signal fails the service, and 0 goes on to ExecStart=; a "-" before the command turns even 255
// into going on. The rows with 1, 254 and 255 hold both ends of the skipping range.
TEST(ServiceExit, ConditionCommandSkipsOrFails) {
        struct Row {
                const char *condition;
                ServiceResult result;
                bool condition_result, started;
        };
        // A unit file writes a literal dollar sign as $$, so $$$$ reaches the shell as $$, its own
        // process ID: the shell kills itself.
        const Row rows[] = {
                {"/bin/sh -c 'exit 1'", SERVICE_SKIP_CONDITION, false, false},
                {"/bin/sh -c 'exit 254'", SERVICE_SKIP_CONDITION, false, false},
                {"/bin/sh -c 'exit 255'", SERVICE_FAILURE_EXIT_CODE, true, false},
                {"/bin/sh -c 'kill -KILL $$$$'", SERVICE_FAILURE_SIGNAL, true, false},
                {"-/bin/sh -c 'exit 255'", SERVICE_SUCCESS, true, true},
                {"/bin/true", SERVICE_SUCCESS, true, true},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.condition);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        std::string marker = mc.scratch / "started";
                        Service *s = mc.load("a.service", std::string("Type=oneshot\nExecCondition=") + row.condition +
                                                                  "\nExecStart=/bin/touch " + marker + "\n");
                        ASSERT_NE(s, nullptr);
                        mc.start(s);
                        mc.run_until_down(s);
                        EXPECT_EQ(s->result, row.result) << mc.log;
                        // False only for a skip. A condition command that fails outright is an
                        // error of the service, not an unmet condition, and leaves this true.
                        EXPECT_EQ(s->meta.condition_result, row.condition_result);
                        EXPECT_EQ(std::filesystem::exists(marker), row.started);
                        if (row.result == SERVICE_SKIP_CONDITION) {
                                EXPECT_LOGGED(mc.log, "Condition check process exited, code=exited");
                        }
                });
        }
}

// The shell exits at once; a sleep it left behind keeps the cgroup populated.
TEST(ServiceExit, NotifyMainExitBeforeReady) {
        struct Row {
                const char *extra;
                bool waits;
        };
        // Waiting on needs the middle row's two settings together: the service may outlive its
        // main process, and a process other than the main one may still report readiness. With
        // RemainAfterExit= alone the start fails just as it does with neither.
        for (Row row : {Row{"", false}, Row{"RemainAfterExit=yes\nNotifyAccess=all\n", true},
                        Row{"RemainAfterExit=yes\n", false}}) {
                SCOPED_TRACE(row.extra);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        Service *s =
                                mc.load("a.service",
                                        std::string("Type=notify\nExecStart=/bin/sh -c '" SLEEPER " &'\n") + row.extra);
                        ASSERT_NE(s, nullptr);
                        ASSERT_EQ(mc.job(s, JOB_START), 0);
                        // The code is zero until the exit of the main process has been recorded,
                        // so this waits for the manager to have handled it, not just for the
                        // process to be gone.
                        mc.run_until([&] { return s->main_exec_status.code != 0; });
                        if (row.waits) {
                                EXPECT_EQ(s->state, SERVICE_START) << mc.log;
                                EXPECT_EQ(s->result, SERVICE_SUCCESS);
                                // Leaves only this sandbox body, with the service still starting;
                                // the loop continues with the next row.
                                return;
                        }
                        mc.run_until_down(s);
                        EXPECT_EQ(s->result, SERVICE_FAILURE_PROTOCOL) << mc.log;
                        // The sleeper left in the cgroup still has to be ended, so the failure
                        // goes through a stop phase instead of straight to failed.
                        EXPECT_TRUE(has(mc.changes(s), "start -> stop-sigterm")) << mc.log;
                });
        }
}

// The main process's exit leaves the service running until its other process ends too.
TEST(ServiceExit, ExitTypeCgroupWaitsForTheCgroupToEmpty) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The background loop keeps the cgroup populated until the test creates this file,
                // so the test decides when the last process ends.
                std::string go = mc.scratch / "go";
                Service *s = mc.load("a.service", "ExitType=cgroup\nExecStart=/bin/sh -c '(while [ ! -e " + go +
                                                          " ]; do sleep 0.01; done) &'\n");
                ASSERT_NE(s, nullptr);
                mc.start(s);
                mc.run_until([&] { return s->main_exec_status.code != 0; });
                EXPECT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                // The main process is forgotten once it has been reaped, although the service goes
                // on running without one.
                EXPECT_FALSE(pidref_is_set(&s->main_pid));

                // The main exit has been dealt with by now, so only the report of the empty cgroup
                // can bring the service down.
                vxtest::write_file(go, "");
                mc.run_until_down(s);
                EXPECT_EQ(s->state, SERVICE_DEAD) << mc.log;
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
                EXPECT_LOGGED(mc.log, "a.service: Control group is empty.");
        });
}

// The daemon names its successor in the PID file before it exits: its exit is no exit of the service.
TEST(ServiceExit, ForkingDaemonThatMovedKeepsRunning) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string file = mc.scratch / "daemon.pid", go = mc.scratch / "go";
                // The daemon waits for the go file, starts a sleep as its successor and records
                // that process ID. It writes to a second file and renames it over the first,
                // because a rename is atomic and a reader never meets an empty or half-written PID
                // file.
                std::string daemon = mc.scratch.file("daemon",
                                                     "#!/bin/sh\nwhile [ ! -e " + go +
                                                             " ]; do sleep 0.01; done\nsleep 30 &\necho $! > " + file +
                                                             ".new\nmv " + file + ".new " + file + "\n",
                                                     0755);
                // The shell writes the daemon's own process ID before it exits, so the service
                // first comes up with the daemon as its main process.
                Service *s = mc.load("a.service", "Type=forking\nPIDFile=" + file + "\nExecStart=/bin/sh -c '" +
                                                          daemon + " & echo $! > " + file + "'\n");
                ASSERT_NE(s, nullptr);
                mc.start(s);
                ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                // Kept to recognise the handover: the wait below ends when the main process is
                // another one.
                pid_t first = s->main_pid.pid;

                vxtest::write_file(go, "");
                mc.run_until([&] { return s->main_pid.pid != first; });
                EXPECT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                // The newline is the one that echo put after the number.
                EXPECT_EQ(std::to_string(s->main_pid.pid) + "\n", vxtest::read_file(file)) << mc.log;
                // The same state could also come from an exit that was noticed and then forgiven;
                // the missing message shows that the daemon's end was not taken for the main
                // process's exit.
                EXPECT_EQ(mc.log.find("Main process exited"), std::string::npos) << mc.log;
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
        });
}

// The watch for the PID file ends when nothing is left in the cgroup that could write it.
TEST(ServiceExit, ForkingDaemonWithoutPidFileFailsWhenTheCgroupEmpties) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string go = mc.scratch / "go";
                // Nothing ever writes never.pid. The shell exits at once, and its background loop
                // is the one process that could still do so.
                Service *s = mc.load("a.service", "Type=forking\nPIDFile=" + mc.scratch / "never.pid" +
                                                          "\nExecStart=/bin/sh -c '(while [ ! -e " + go +
                                                          " ]; do sleep 0.01; done) &'\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // Set once the manager watches for the file, which follows the exit of the
                // ExecStart= shell. Letting the loop end earlier would empty the cgroup before
                // there was a watch to give up.
                mc.run_until([&] { return s->pid_file_pathspec != nullptr; });
                EXPECT_EQ(s->state, SERVICE_START) << mc.log;

                vxtest::write_file(go, "");
                mc.run_until_down(s);
                EXPECT_EQ(s->result, SERVICE_FAILURE_PROTOCOL) << mc.log;
                EXPECT_LOGGED(mc.log, "a.service: Daemon never wrote its PID file. Failing.");
        });
}

// Daemon mode counts SIGTERM and the extra success statuses as clean; a stop command only the latter.
TEST(ServiceExit, CleanExitsOfMainAndControlProcesses) {
        // With stop set, a stop job follows the start, which the rows about ExecStop= need; in the
        // others the main process ends by itself. The flag status_3_clean adds 3 to the successful
        // exit statuses.
        struct Row {
                const char *service;
                bool stop, status_3_clean;
                ServiceResult result;
        };
        // The rows work in pairs. The same exit status 3 is a failure or a success depending on
        // the flag alone, and the same SIGTERM is clean for the main process but a failure by
        // signal for the stop command. SIGKILL is not clean even for the main process.
        const Row rows[] = {
                {"ExecStart=/bin/sh -c 'exit 3'\n", false, true, SERVICE_SUCCESS},
                {"ExecStart=/bin/sh -c 'exit 3'\n", false, false, SERVICE_FAILURE_EXIT_CODE},
                {"ExecStart=" TERMINATES_ITSELF "\n", false, false, SERVICE_SUCCESS},
                {"ExecStart=/bin/sh -c 'kill -KILL $$$$'\n", false, false, SERVICE_FAILURE_SIGNAL},
                {"ExecStart=" SLEEPER "\nExecStop=" TERMINATES_ITSELF "\n", true, false, SERVICE_FAILURE_SIGNAL},
                {"ExecStart=" SLEEPER "\nExecStop=/bin/sh -c 'exit 3'\n", true, true, SERVICE_SUCCESS},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.service);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        Service *s = mc.load("a.service", row.service);
                        ASSERT_NE(s, nullptr);
                        // Set here: the unit file's SuccessExitStatus= is not read by the loader yet.
                        if (row.status_3_clean) {
                                ASSERT_GE(bitmap_set(&s->success_status.status, 3), 0);
                        }
                        mc.start(s);
                        if (row.stop) {
                                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                        }
                        mc.run_until_down(s);
                        EXPECT_EQ(s->result, row.result) << mc.log;
                });
        }
}

// A failed reload leaves the main process alone, so the service goes back to running. The failure
// is kept apart in reload_result, since in result it would make a healthy service look failed.
TEST(ServiceExit, FailingReloadSetsOnlyTheReloadResult) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=" SLEEPER "\nExecReload=/bin/false\n");
                ASSERT_NE(s, nullptr);
                mc.start(s);
                ASSERT_EQ(mc.job(s, JOB_RELOAD), 0);
                // The end of the job marks the end of the reload, whether it succeeded or not.
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                EXPECT_EQ(s->reload_result, SERVICE_FAILURE_EXIT_CODE);
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
                EXPECT_TRUE(has(mc.changes(s), "reload -> running")) << mc.log;
        });
}

// A command the executor cannot execute fails the start with the executor's status.
TEST(ServiceExit, ExecTypeWithAnUnexecutableCommandFails) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // Mode 0644 has no execute bit, so the exec itself fails in a child that was
                // forked without trouble.
                std::string file = mc.scratch.file("not-a-program", "", 0644);
                Service *s = mc.load("a.service", "Type=exec\nExecStart=" + file + "\n");
                ASSERT_NE(s, nullptr);
                mc.start(s);
                mc.run_until_down(s);
                EXPECT_EQ(s->state, SERVICE_FAILED) << mc.log;
                EXPECT_EQ(s->result, SERVICE_FAILURE_EXIT_CODE);
                EXPECT_EQ(s->main_exec_status.code, CLD_EXITED);
                EXPECT_EQ(s->main_exec_status.status, 203); // the executor's failed-execution status
                // This type counts as running only after a successful exec. A simple service would
                // have been reported as running right after the fork.
                EXPECT_FALSE(has(mc.changes(s), "start -> running")) << mc.log;
        });
}

// The pipe closing without the executor's non-zero byte tells nothing about the command.
TEST(ServiceExit, ExecPipeEndWithoutItsByteChangesNothing) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "Type=exec\nExecStart=" SLEEPER "\n");
                ASSERT_NE(s, nullptr);
                // No process is started in this test. The state is set by hand, and the pipe below
                // takes the place of the one shared with an executor.
                mc.call([&] { service_set_state(s, SERVICE_START); });
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
                ASSERT_EQ(service_allocate_exec_fd_event_source(s, p[0], &s->exec_fd_event_source), 0);
                // A zero byte leaves the exec-fd switched off, which is why the end of the pipe is
                // logged as coming while it was disabled.
                ASSERT_EQ(write(p[1], "\0", 1), 1);
                close(p[1]);
                // The source goes away when the end of the pipe is handled, so its absence shows
                // that the event has been processed.
                mc.run_until([&] { return !s->exec_fd_event_source; });
                EXPECT_EQ(s->state, SERVICE_START);
                EXPECT_LOGGED(mc.log, "a.service: Got EOF on exec-fd while it was disabled, ignoring.");
                // The start state set above has no process behind it, so the service is put back
                // to dead before the machine goes away.
                mc.call([&] { service_set_state(s, SERVICE_DEAD); });
        });
}

// A stop ends with the main process's exit: at once when SIGTERM ends it, by the timeout otherwise.
TEST(ServiceExit, StopEndsWithTheMainProcessExit) {
        struct Row {
                const char *start;
                ServiceState end;
                ServiceResult result;
        };
        // The file "ready" (READY stands for its path) is made once the command ignores SIGTERM: a stop
        // sent before would end it.
        const Row rows[] = {
                {"/bin/sh -c 'touch READY; exec " SLEEPER "'", SERVICE_DEAD, SERVICE_SUCCESS},
                {"/bin/sh -c 'trap \"\" TERM; touch READY; while :; do sleep 0.05; done'", SERVICE_FAILED,
                 SERVICE_FAILURE_TIMEOUT},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.start);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        std::string ready = mc.scratch / "ready", start = row.start;
                        // READY occurs once in each command; its five characters give way to the
                        // real path.
                        start.replace(start.find("READY"), 5, ready);
                        // In the second row the command ignores SIGTERM, so the stop waits out the
                        // 300 ms and then goes on to SIGKILL.
                        Service *s = mc.load("a.service", "ExecStart=" + start + "\nTimeoutStopSec=300ms\n");
                        ASSERT_NE(s, nullptr);
                        mc.start(s);
                        ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                        mc.call([&] {
                                // The loop is turned for at most 10 ms at a time between looks at
                                // the file, so the manager keeps handling events meanwhile; after
                                // 30 seconds the wait is given up.
                                usec_t deadline = now(CLOCK_MONOTONIC) + 30 * USEC_PER_SEC;
                                while (access(ready.c_str(), F_OK) < 0 && now(CLOCK_MONOTONIC) < deadline)
                                        ASSERT_GE(vx_event_run(mc.m->event_loop, 10 * USEC_PER_MSEC), 0);
                        });
                        ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                        mc.run_until_down(s);
                        EXPECT_EQ(s->state, row.end) << mc.log;
                        EXPECT_EQ(s->result, row.result);
                        // Checks both directions: the SIGKILL phase must appear in the row that
                        // fails and must be missing from the one that ends cleanly.
                        EXPECT_EQ(has(mc.changes(s), "stop-sigterm -> stop-sigkill"), row.end == SERVICE_FAILED)
                                << mc.log;
                });
        }
}

// The sleeper never sends a keep-alive, so the 200 ms always run out. The manager's switch decides
// whether this stops the service or is only logged.
TEST(ServiceExit, WatchdogWithoutKeepAlive) {
        for (bool enabled : {true, false}) {
                SCOPED_TRACE(enabled);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        // Set before the start, so that it applies to the timer armed when the
                        // service comes up.
                        mc.m->service_watchdogs = enabled;
                        Service *s = mc.load("a.service", "ExecStart=" SLEEPER "\nWatchdogSec=200ms\n");
                        ASSERT_NE(s, nullptr);
                        mc.start(s);
                        ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                        // The timer exists in both cases: the switch takes effect when the
                        // time-out fires, not when the timer is set.
                        ASSERT_NE(s->watchdog_event_source, nullptr);
                        if (enabled) {
                                mc.run_until_down(s);
                                EXPECT_EQ(s->result, SERVICE_FAILURE_WATCHDOG) << mc.log;
                                EXPECT_TRUE(has(mc.changes(s), "running -> stop-watchdog")) << mc.log;
                                EXPECT_LOGGED(mc.log, "a.service: Watchdog timeout (limit 200ms)!");
                                return;
                        }
                        // When the time-out is ignored the service shows no change to wait for.
                        // The timer does: it switches itself off after firing once.
                        mc.run_until([&] {
                                // Starts as on, so that a failed query reads as "not fired yet"
                                // and the wait goes on.
                                int e = VX_EVENT_ON;
                                (void) vx_event_source_get_enabled(s->watchdog_event_source, &e);
                                return e == VX_EVENT_OFF;
                        });
                        EXPECT_EQ(s->state, SERVICE_RUNNING);
                        EXPECT_LOGGED(mc.log, "a.service: Watchdog disabled! Ignoring watchdog timeout (limit 200ms)!");
                });
        }
}

// A zero or infinite interval in effect drops the timer; a keep-alive moves the deadline.
TEST(ServiceExit, WatchdogIntervalInEffect) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=" SLEEPER "\nWatchdogSec=1h\n");
                ASSERT_NE(s, nullptr);
                mc.start(s);
                ASSERT_NE(s->watchdog_event_source, nullptr);
                uint64_t first = 0, second = 0;
                ASSERT_EQ(vx_event_source_get_time(s->watchdog_event_source, &first), 0);
                // The deadline counts from the recorded watchdog timestamp, not from the moment of
                // the check, so it can be compared exactly: timestamp plus one hour.
                EXPECT_EQ(first, s->watchdog_timestamp.monotonic + USEC_PER_HOUR);
                service_reset_watchdog(s);
                ASSERT_EQ(vx_event_source_get_time(s->watchdog_event_source, &second), 0);
                // Equality is allowed, because the clock may not have moved on between the two
                // settings.
                EXPECT_GE(second, first);

                for (usec_t interval : {usec_t(0), USEC_INFINITY}) {
                        // The override stands in for the unit's one hour, so a running timer has
                        // to be dropped, not merely left unset.
                        s->watchdog_override_enable = true;
                        s->watchdog_override_usec = interval;
                        service_start_watchdog(s);
                        EXPECT_EQ(s->watchdog_event_source, nullptr);
                        EXPECT_EQ(s->watchdog_timestamp.monotonic, 0u);
                        // A keep-alive must not bring back a timer that the interval in effect has
                        // ruled out.
                        service_reset_watchdog(s);
                        EXPECT_EQ(s->watchdog_event_source, nullptr);
                }
                // With the override off, the hour from the unit file counts again, and the next
                // keep-alive creates the timer anew.
                s->watchdog_override_enable = false;
                service_reset_watchdog(s);
                EXPECT_NE(s->watchdog_event_source, nullptr);
        });
}

// The host's cgroup tree has no memory controller: the OOM report is the cgroup code's call.
TEST(ServiceExit, OomKillByPolicy) {
        struct Row {
                const char *policy;
                const char *next; // first change after running, empty for none
        };
        // The two stopping policies differ in their first step: stop begins with SIGTERM, kill
        // goes straight to SIGKILL. An empty entry means that the service has to stay as it is.
        const Row rows[] = {
                {"stop", "running -> stop-sigterm"},
                {"kill", "running -> stop-sigkill"},
                {"continue", ""},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.policy);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        Service *s = mc.load("a.service", "ExecStart=" SLEEPER "\n");
                        ASSERT_NE(s, nullptr);
                        // Set here: the unit file's OOMPolicy= is not read by the loader yet.
                        s->oom_policy = oom_policy_from_string(row.policy);
                        mc.start(s);
                        ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                        // No process has really been killed: only the report is delivered, and the
                        // main process is still alive. Whatever happens next is therefore the work
                        // of the policy.
                        mc.call([&] { service_notify_cgroup_oom_event(&s->meta, false); });
                        EXPECT_LOGGED(mc.log, "a.service: Process of control group was killed by the OOM killer.");
                        if (!*row.next) {
                                EXPECT_EQ(s->state, SERVICE_RUNNING);
                                EXPECT_EQ(s->result, SERVICE_SUCCESS);
                                return;
                        }
                        EXPECT_TRUE(has(mc.changes(s), row.next)) << mc.log;
                        mc.run_until_down(s);
                        EXPECT_EQ(s->state, SERVICE_FAILED);
                        // Both policies end in this result, although the stop itself goes through
                        // normally: the reason for the stop counts, not the way the processes
                        // ended.
                        EXPECT_EQ(s->result, SERVICE_FAILURE_OOM_KILL);
                });
        }
}

// A main process's exit and the cgroup's emptiness, seen in one loop iteration, lead to the same end
// whichever the manager dispatches first.
TEST(ServiceExit, MainExitAndEmptyCgroupInEitherOrder) {
        struct Row {
                const char *service;
                ServiceState state;
        };
        // The rows cover the states in which an exit is weighed differently: running, still
        // starting, running with RemainAfterExit=, and already stopping.
        const Row rows[] = {
                {"ExecStart=" SLEEPER "\n", SERVICE_RUNNING},
                {"Type=notify\nExecStart=" SLEEPER "\n", SERVICE_START},
                {"ExecStart=" SLEEPER "\nRemainAfterExit=yes\n", SERVICE_RUNNING},
                {"ExecStart=" SLEEPER "\n", SERVICE_STOP_SIGTERM},
        };
        // The sandbox's body runs in a child process: the ends come back through shared memory.
        struct End {
                ServiceState state;
                ServiceResult result;
        };
        void *shared = mmap(nullptr, 2 * sizeof(End), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        End *ends = static_cast<End *>(shared);
        for (const Row &row : rows) {
                // Reset for each row to values no service can end with. If an assertion leaves a
                // sandbox body early, its slot stays invalid and the checks after the loop catch
                // it, where two equal leftovers from the row before would pass.
                ends[0] = ends[1] = End{_SERVICE_STATE_INVALID, _SERVICE_RESULT_INVALID};
                for (bool exit_first : {true, false}) {
                        SCOPED_TRACE(std::string(row.service) + service_state_to_string(row.state) +
                                     (exit_first ? " exit first" : " empty first"));
                        vxtest::run_in_cgroup_sandbox([&] {
                                Machine mc;
                                Service *s = mc.load("a.service", row.service);
                                ASSERT_NE(s, nullptr);
                                // The test's own child, reaped here, stands in for the exited process.
                                pid_t child = vxtest::sleeping_child();
                                PidRef p = PIDREF_NULL;
                                ASSERT_EQ(pidref_set_pid(&p, child), 0);
                                ASSERT_EQ(service_set_main_pidref(s, p, nullptr), 0);
                                // Written directly, so that none of the work of a real change of
                                // state, such as setting timers, takes place.
                                s->state = row.state;
                                kill(child, SIGKILL);
                                int status = 0;
                                // Reaping the child here makes sure that it is gone before either
                                // event is delivered, and leaves the manager nothing to collect:
                                // it learns of the exit only through the call below.
                                ASSERT_EQ(waitpid(child, &status, 0), child);
                                // Both events are delivered in one body without a turn of the loop
                                // between them, which is the situation under test; only their
                                // order changes.
                                mc.call([&] {
                                        if (exit_first)
                                                service_sigchld_event(&s->meta, child, CLD_KILLED, SIGKILL);
                                        service_notify_cgroup_empty_event(&s->meta);
                                        if (!exit_first)
                                                service_sigchld_event(&s->meta, child, CLD_KILLED, SIGKILL);
                                });
                                // A stop phase still waiting for something has a timer, so with
                                // neither a timer nor a job left the service has settled.
                                mc.run_until([&] { return !s->timer_event_source && !s->meta.job; });
                                ends[exit_first ? 0 : 1] = End{s->state, s->result};
                        });
                }
                SCOPED_TRACE(std::string(row.service) + service_state_to_string(row.state));
                EXPECT_NE(ends[0].state, _SERVICE_STATE_INVALID);
                // Compared by name, so that a difference is printed as two readable states instead
                // of two numbers.
                EXPECT_STREQ(service_state_to_string(ends[0].state), service_state_to_string(ends[1].state));
                EXPECT_EQ(ends[0].result, ends[1].result);
        }
        munmap(shared, 2 * sizeof(End));
}

} // namespace
