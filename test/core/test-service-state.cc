// The service state machine on a real manager: start, stop and reload paths with real processes
// started through the executor, what each state keeps, and the states' active states.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "files.h"
#include "log-capture.h"
#include "service-machine.h"
#include "service.h"

namespace {

using Strings = std::vector<std::string>;

// Checks three things for each state: its name, its active state for an ordinary service, and its
// active state when the second argument is true. That argument matters only for the four start
// states from condition to start-post, which then count as active instead of activating.
// Auto-restart stays activating either way.
TEST(ServiceState, ActiveStateOfEverySubState) {
        struct Row {
                ServiceState state;
                const char *name;
                // The expected results of service_state_to_active_state with false and with true
                // as its second argument, in that order.
                UnitActiveState active, idle;
        };
        const Row rows[] = {
                {SERVICE_DEAD, "dead", UNIT_INACTIVE, UNIT_INACTIVE},
                {SERVICE_CONDITION, "condition", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_START_PRE, "start-pre", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_START, "start", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_START_POST, "start-post", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_RUNNING, "running", UNIT_ACTIVE, UNIT_ACTIVE},
                {SERVICE_EXITED, "exited", UNIT_ACTIVE, UNIT_ACTIVE},
                {SERVICE_RELOAD, "reload", UNIT_RELOADING, UNIT_RELOADING},
                {SERVICE_RELOAD_SIGNAL, "reload-signal", UNIT_RELOADING, UNIT_RELOADING},
                {SERVICE_RELOAD_NOTIFY, "reload-notify", UNIT_RELOADING, UNIT_RELOADING},
                {SERVICE_MOUNTING, "mounting", UNIT_REFRESHING, UNIT_REFRESHING},
                {SERVICE_STOP, "stop", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_WATCHDOG, "stop-watchdog", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_SIGTERM, "stop-sigterm", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_SIGKILL, "stop-sigkill", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_POST, "stop-post", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FINAL_WATCHDOG, "final-watchdog", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FINAL_SIGTERM, "final-sigterm", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FINAL_SIGKILL, "final-sigkill", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FAILED, "failed", UNIT_FAILED, UNIT_FAILED},
                {SERVICE_DEAD_BEFORE_AUTO_RESTART, "dead-before-auto-restart", UNIT_INACTIVE, UNIT_INACTIVE},
                {SERVICE_FAILED_BEFORE_AUTO_RESTART, "failed-before-auto-restart", UNIT_FAILED, UNIT_FAILED},
                {SERVICE_DEAD_RESOURCES_PINNED, "dead-resources-pinned", UNIT_INACTIVE, UNIT_INACTIVE},
                {SERVICE_AUTO_RESTART, "auto-restart", UNIT_ACTIVATING, UNIT_ACTIVATING},
                {SERVICE_AUTO_RESTART_QUEUED, "auto-restart-queued", UNIT_ACTIVATING, UNIT_ACTIVATING},
                {SERVICE_CLEANING, "cleaning", UNIT_MAINTENANCE, UNIT_MAINTENANCE},
        };
        // A state added to the enum stops the build here until it gets a row. Only the number of
        // rows is compared, so each row has to name a different state.
        static_assert(std::size(rows) == _SERVICE_STATE_MAX);
        for (const Row &r : rows) {
                // The EXPECT checks do not stop the loop, so the trace is what ties a failure to
                // its row.
                SCOPED_TRACE(r.name);
                EXPECT_STREQ(service_state_to_string(r.state), r.name);
                EXPECT_EQ(service_state_to_active_state(r.state, false), r.active);
                EXPECT_EQ(service_state_to_active_state(r.state, true), r.idle);
        }
}

// A machine whose units run through the real executor.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}
};

// With no Type= given, the spawn alone makes the service running. The one recorded change shows
// that no start state is entered on the way, and the job is finished as soon as running is
// reached.
TEST(ServiceState, SimpleGoesFromDeadToRunningAtOnce) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // The unit's job pointer goes back to null when the job is finished, so this waits
                // for the whole start and not just for a state.
                mc.run_until([&] { return !s->meta.job; });

                EXPECT_EQ(mc.changes(s), Strings{"dead -> running"}) << mc.log;
                EXPECT_EQ(service_active_state(&s->meta), UNIT_ACTIVE);
                EXPECT_STREQ(service_sub_state_to_string(&s->meta), "running");
                EXPECT_TRUE(pidref_is_set(&s->main_pid));
                EXPECT_TRUE(s->main_pid_known);
                EXPECT_FALSE(s->main_pid_alien);
                // The exec status has to record the same process that main_pid refers to.
                EXPECT_EQ(s->main_exec_status.pid, s->main_pid.pid);
                EXPECT_FALSE(pidref_is_set(&s->control_pid));
                // Left unset on purpose: the call below returns 0 for no deadline, and then the
                // value is not looked at.
                usec_t t;
                // No RuntimeMaxSec=: running has no deadline.
                EXPECT_EQ(service_get_timeout(&s->meta, &t), 0);
                // Signal 0 delivers nothing and only asks whether the process exists.
                EXPECT_EQ(kill(s->main_pid.pid, 0), 0);
        });
}

// The command starts with no signal blocked and none ignored but SIGPIPE (IgnoreSIGPIPE= is on by
// default), whatever the spawn and the manager had: a plain program must die of SIGTERM.
TEST(ServiceState, TheCommandStartsWithNoSignalBlockedOrIgnored) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string out = mc.scratch / "signals";
                // Ignored in the manager, which the spawned process would otherwise inherit.
                signal(SIGHUP, SIG_IGN);
                // The shell writes to a .new file and renames it, so once the file exists under
                // its final name it is complete and the loop below can test for existence alone.
                // The exec then puts sleep in the shell's place under the same pid, so main_pid is
                // the plain program that has to die of SIGTERM, and no child of the shell is left
                // over.
                Service *s = mc.load("a.service", "ExecStart=/bin/sh -c 'grep ^Sig[BI] /proc/self/status >" + out +
                                                          ".new && mv " + out + ".new " + out + " && exec sleep 30'\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // Writing the file causes no event the loop could wait for, so the loop runs in
                // steps of at most 10 ms and looks again after each one. After 30 seconds it gives
                // up, and reading the file then shows the failure.
                mc.call([&] {
                        usec_t deadline = now(CLOCK_MONOTONIC) + 30 * USEC_PER_SEC;
                        while (access(out.c_str(), F_OK) < 0 && now(CLOCK_MONOTONIC) < deadline)
                                ASSERT_GE(vx_event_run(mc.m->event_loop, 10 * USEC_PER_MSEC), 0);
                });
                // The disposition belongs to the whole process, so it is put back as soon as the
                // command has been started and has reported.
                signal(SIGHUP, SIG_DFL);
                // Signal n is bit n-1 of these hexadecimal masks. 0x1000 is bit 12, which is
                // signal 13, SIGPIPE. SIGHUP would be bit 0, so a mask ending in 1 would mean that
                // the manager's ignored SIGHUP had reached the command.
                EXPECT_EQ(vxtest::read_file(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\n");
                pid_t pid = s->main_pid.pid;
                // Has to hold before the kill: a pid of 0 would send SIGTERM to the test's own
                // process group.
                ASSERT_GT(pid, 0);
                ASSERT_EQ(kill(pid, SIGTERM), 0);
                siginfo_t si = {};
                // The manager's child: collected here, as nothing else waits for it in this test.
                ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED), 0);
                // CLD_KILLED means that the signal ended the process, where a program that caught
                // it and exited would give CLD_EXITED. With CLD_KILLED, si_status holds the signal
                // number and not an exit code.
                EXPECT_EQ(si.si_code, CLD_KILLED);
                EXPECT_EQ(si.si_status, SIGTERM);
        });
}

// A Type=exec service is started once the exec-status pipe ends after a non-zero byte: the command
// replaced the executor. The pipe's writer stands in for the executor's side.
TEST(ServiceState, ExecTypeStartsWhenTheCommandRuns) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "Type=exec\nExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                // Stands in for the main process and is created before the pipe. A child forked
                // after the pipe would hold a copy of the write end, and the end of file would not
                // come while that child lived.
                pid_t main_pid = vxtest::sleeping_child();
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&p, main_pid), 0);
                ASSERT_EQ(service_set_main_pidref(s, p, nullptr), 0);
                // The state is set directly, without a start job, so no executor runs and the pipe
                // below is the only thing that can report the exec.
                mc.call([&] { service_set_state(s, SERVICE_START); });
                int pipe_fds[2];
                // O_CLOEXEC keeps the ends out of programs executed later, and O_NONBLOCK keeps a
                // read from blocking the event loop when the pipe is empty.
                ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
                ASSERT_EQ(service_allocate_exec_fd_event_source(s, pipe_fds[0], &s->exec_fd_event_source), 0);
                // The byte has to be in the pipe before the close, so that the reader finds it
                // ahead of the end of file.
                ASSERT_EQ(write(pipe_fds[1], "\1", 1), 1);
                // The reader sees the end of file only when the last write end is closed, and this
                // is the only one.
                close(pipe_fds[1]);

                mc.run_until([&] { return s->state != SERVICE_START; });
                // The outer parentheses are needed: without them the preprocessor would take the
                // commas inside the braces as separators between the macro's arguments.
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "running"})) << mc.log;
                EXPECT_LOGGED(mc.log, "a.service: Got EOF on exec-fd");
                EXPECT_EQ(s->exec_fd_event_source, nullptr);
                // The child belongs to the test and not to a command the service spawned, so the
                // test ends and reaps it itself.
                kill(main_pid, SIGKILL);
                (void) waitpid(main_pid, nullptr, 0);
        });
}

// What service_set_state keeps of the timer, main and control processes, exec-status source and
// watchdog when it enters each state from one that held them all.
TEST(ServiceState, SetStateKeepsWhatTheStateNeeds) {
        struct Row {
                ServiceState state;
                // Each flag stands for things that are kept or dropped together. main covers the
                // pid, the command and the manager's lookup by pid; control covers the same and
                // the command id; watchdog covers the event source and the timestamp.
                bool timer, main, control, exec_fd, watchdog;
        };
        // The exec-status source lives only in start. The watchdog lasts from start-post through
        // running, the reload states and mounting, and is gone from the first stop state on.
        // Auto-restart keeps a timer without any process, and cleaning keeps a timer and a control
        // process but no main process.
        const Row rows[] = {
                {SERVICE_DEAD, false, false, false, false, false},
                {SERVICE_CONDITION, true, false, true, false, false},
                {SERVICE_START_PRE, true, false, true, false, false},
                {SERVICE_START, true, true, true, true, false},
                {SERVICE_START_POST, true, true, true, false, true},
                {SERVICE_RUNNING, true, true, false, false, true},
                {SERVICE_EXITED, false, false, false, false, false},
                {SERVICE_RELOAD, true, true, true, false, true},
                {SERVICE_RELOAD_SIGNAL, true, true, true, false, true},
                {SERVICE_RELOAD_NOTIFY, true, true, true, false, true},
                {SERVICE_MOUNTING, true, true, true, false, true},
                {SERVICE_STOP, true, true, true, false, false},
                {SERVICE_STOP_WATCHDOG, true, true, true, false, false},
                {SERVICE_STOP_SIGTERM, true, true, true, false, false},
                {SERVICE_STOP_SIGKILL, true, true, true, false, false},
                {SERVICE_STOP_POST, true, true, true, false, false},
                {SERVICE_FINAL_WATCHDOG, true, true, true, false, false},
                {SERVICE_FINAL_SIGTERM, true, true, true, false, false},
                {SERVICE_FINAL_SIGKILL, true, true, true, false, false},
                {SERVICE_FAILED, false, false, false, false, false},
                {SERVICE_DEAD_BEFORE_AUTO_RESTART, false, false, false, false, false},
                {SERVICE_FAILED_BEFORE_AUTO_RESTART, false, false, false, false, false},
                {SERVICE_DEAD_RESOURCES_PINNED, false, false, false, false, false},
                {SERVICE_AUTO_RESTART, true, false, false, false, false},
                {SERVICE_AUTO_RESTART_QUEUED, false, false, false, false, false},
                {SERVICE_CLEANING, true, false, true, false, false},
        };
        static_assert(std::size(rows) == _SERVICE_STATE_MAX);
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                // ExecReload= is there to give the control command something to point at. Without
                // it exec_command[SERVICE_EXEC_RELOAD] would be null, and the check that a state
                // keeps the control command could not succeed.
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nExecReload=/bin/true\n");
                ASSERT_NE(s, nullptr);
                Unit *u = &s->meta;
                pid_t main_pid = vxtest::sleeping_child(), control_pid = vxtest::sleeping_child();
                // Ends both children however the lambda is left, including an early return from a
                // failed ASSERT. It is declared after the machine, so it runs while the machine
                // still exists. The kills come first, as waitpid would otherwise block on a child
                // that is still sleeping.
                struct Reaper {
                        pid_t a, b;
                        ~Reaper() {
                                kill(a, SIGKILL);
                                kill(b, SIGKILL);
                                (void) waitpid(a, nullptr, 0);
                                (void) waitpid(b, nullptr, 0);
                        }
                } reaper{main_pid, control_pid};
                // Stands in for the exec-status and watchdog sources with a timer set one
                // microsecond short of USEC_INFINITY, which does not come due during the test.
                // Only the presence of the source is checked, so the callback has nothing to do.
                auto far = [&](vx_event_source **where) {
                        ASSERT_EQ(vx_event_add_time(
                                          mc.m->event_loop, where, CLOCK_MONOTONIC, USEC_INFINITY - 1, 0,
                                          [](vx_event_source *, uint64_t, void *) { return 0; }, nullptr),
                                  0);
                };
                // The same service is used for all rows, so each round fills in only what the
                // state before it dropped. After the row for start just the watchdog source is
                // missing, while after the row for dead everything has to be set up again.
                for (const Row &r : rows) {
                        SCOPED_TRACE(service_state_to_string(r.state));
                        // Everything held, from a state that keeps all but the exec-status source.
                        s->state = SERVICE_START;
                        // A source that is still held is left in place, since creating another
                        // would overwrite the only pointer to it. One hour is long enough that the
                        // timer does not fire between the rows.
                        if (!s->timer_event_source) {
                                ASSERT_EQ(unit_arm_timer(u, &s->timer_event_source, true, USEC_PER_HOUR,
                                                         service_dispatch_timer),
                                          0);
                        }
                        if (!pidref_is_set(&s->main_pid)) {
                                // Setting the pid does not make the manager find the unit by it.
                                // That takes the watch, and the lookup below checks that the two
                                // come and go together.
                                ASSERT_EQ(pidref_set_pid(&s->main_pid, main_pid), 0);
                                ASSERT_GE(unit_watch_pidref(u, &s->main_pid, true), 0);
                        }
                        if (!pidref_is_set(&s->control_pid)) {
                                ASSERT_EQ(pidref_set_pid(&s->control_pid, control_pid), 0);
                                ASSERT_GE(unit_watch_pidref(u, &s->control_pid, true), 0);
                        }
                        // The id and the command describe the same control process, so both are
                        // set here, and below both have to be kept or both cleared.
                        s->control_command_id = SERVICE_EXEC_RELOAD;
                        s->control_command = s->exec_command[SERVICE_EXEC_RELOAD];
                        s->main_command = s->exec_command[SERVICE_EXEC_START];
                        if (!s->exec_fd_event_source)
                                far(&s->exec_fd_event_source);
                        if (!s->watchdog_event_source)
                                far(&s->watchdog_event_source);
                        // Gives the timestamp a value other than zero, so that the check below can
                        // tell a reset from one that was not set at all.
                        dual_timestamp_now(&s->watchdog_timestamp);

                        mc.call([&] { service_set_state(s, r.state); });

                        EXPECT_EQ(s->state, r.state);
                        EXPECT_EQ(s->timer_event_source != nullptr, r.timer);
                        EXPECT_EQ(pidref_is_set(&s->main_pid), r.main);
                        EXPECT_EQ(s->main_command != nullptr, r.main);
                        // The lookup has to agree with main_pid. A pid still mapped to the unit
                        // after main_pid was dropped would lead a later exit to a service that no
                        // longer holds that process.
                        EXPECT_EQ(manager_get_unit_by_pid(mc.m, main_pid) == u, r.main);
                        EXPECT_EQ(pidref_is_set(&s->control_pid), r.control);
                        EXPECT_EQ(s->control_command != nullptr, r.control);
                        // The id of no command is negative, so any value from 0 up means that one
                        // is set.
                        EXPECT_EQ(s->control_command_id >= 0, r.control);
                        EXPECT_EQ(manager_get_unit_by_pid(mc.m, control_pid) == u, r.control);
                        EXPECT_EQ(s->exec_fd_event_source != nullptr, r.exec_fd);
                        EXPECT_EQ(s->watchdog_event_source != nullptr, r.watchdog);
                        EXPECT_EQ(timestamp_is_set(s->watchdog_timestamp.monotonic), r.watchdog);
                }
                // The last row's change, which also shows that the log names the old state and the
                // new one.
                EXPECT_NE(mc.log.find("a.service: Changed start -> cleaning"), std::string::npos) << mc.log;
                // The last row leaves the service in cleaning with a timer and a control process.
                // The field is written directly, so no further state change runs before the
                // machine is taken down.
                s->state = SERVICE_DEAD;
        });
}

// A shell script in the machine's directory that notes each of the signals in a file and keeps running.
std::string noting_script(Machine &mc, const char *signals) {
        std::string notes = mc.scratch / "notes";
        std::string script = "#!/bin/sh\n";
        // Takes the names apart at single spaces. strchrnul returns the final NUL when no space is
        // left, so the last name needs no special case: "TERM HUP" gives TERM and then HUP, and an
        // empty string gives no trap.
        for (const char *sig = signals; *sig;) {
                const char *end = strchrnul(sig, ' ');
                std::string name(sig, end);
                // For TERM this writes a line that traps TERM and appends the word TERM to the
                // notes. A trapped signal no longer ends the shell, which is what lets the script
                // outlive a SIGTERM.
                script += "trap 'echo " + name + " >> " + notes + "' " + name + "\n";
                sig = *end ? end + 1 : end;
        }
        // Has to come after the traps, because wait_until_noting takes this word as the sign that
        // they are set.
        script += "echo ready >> " + notes + "\n";
        // A shell runs a trap only when its foreground command has ended, so the short sleep keeps
        // the delay before a note to about 0.05 seconds. A signal that also ends the sleep merely
        // starts the next round.
        script += "while :; do sleep 0.05; done\n";
        // The mode makes the script executable, as ExecStart= names it directly and not through a
        // shell.
        return mc.scratch.file("noting.sh", script, 0755);
}

// A file that does not exist yet counts as not having the text, so this can be polled before the
// first note is written. The text may be found anywhere in the file.
bool file_has(const std::string &path, const std::string &text) {
        return access(path.c_str(), F_OK) == 0 && vxtest::read_file(path).find(text) != std::string::npos;
}

// Until the script has set its traps, a signal would end it rather than be noted. Nothing the loop
// sees marks that moment, so it runs in short steps.
void wait_until_noting(Machine &mc) {
        std::string notes = mc.scratch / "notes";
        mc.call([&] {
                // The deadline turns a script that never gets ready into a failed check below
                // instead of a hang.
                usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                while (!file_has(notes, "ready") && now(CLOCK_MONOTONIC) < deadline)
                        ASSERT_GE(vx_event_run(mc.m->event_loop, 10 * USEC_PER_MSEC), 0);
        });
        ASSERT_TRUE(file_has(notes, "ready"));
}

// ExecStartPre= and ExecStartPost= run as control processes in their order around ExecStart=. What
// a control process's exit does is stood in for by calling the next phase as the exit handling would.
TEST(ServiceState, StartPhasesRunInOrder) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // All three commands sleep far longer than the test takes, so none ends by itself
                // and the test alone decides when the next phase begins.
                Service *s = mc.load("a.service", "ExecStartPre=/bin/sleep 30\nExecStart=/bin/sleep 31\n"
                                                  "ExecStartPost=/bin/sleep 32\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_START_PRE);
                EXPECT_EQ(s->control_command_id, SERVICE_EXEC_START_PRE);
                EXPECT_EQ(s->control_command, s->exec_command[SERVICE_EXEC_START_PRE]);
                EXPECT_TRUE(pidref_is_set(&s->control_pid));
                EXPECT_FALSE(pidref_is_set(&s->main_pid));
                usec_t t;
                // Returns 1 when there is a deadline: start-pre is limited by the start timeout.
                EXPECT_EQ(service_get_timeout(&s->meta, &t), 1);

                // With no Type= given, the spawn of ExecStart= is enough, so this one call passes
                // straight on to start-post. That is why the list of states below has no start in
                // it.
                mc.call([&] { service_enter_start(s); });
                EXPECT_EQ(s->state, SERVICE_START_POST);
                EXPECT_EQ(s->control_command_id, SERVICE_EXEC_START_POST);
                EXPECT_TRUE(pidref_is_set(&s->control_pid));
                EXPECT_TRUE(pidref_is_set(&s->main_pid));
                EXPECT_EQ(s->main_command, s->exec_command[SERVICE_EXEC_START]);

                mc.call([&] { service_enter_running(s, SERVICE_SUCCESS); });
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start-pre", "start-post", "running"})) << mc.log;
                EXPECT_FALSE(pidref_is_set(&s->control_pid));
                // Going to running drops the control process together with its command id.
                EXPECT_EQ(s->control_command_id, _SERVICE_EXEC_COMMAND_INVALID);
                // Running has no deadline without RuntimeMaxSec=: start-post's is gone.
                EXPECT_EQ(service_get_timeout(&s->meta, &t), 0);
                EXPECT_LOGGED(mc.log, "Will spawn child (start-pre): /bin/sleep");
                EXPECT_LOGGED(mc.log, "Will spawn child (start-post): /bin/sleep");
        });
}

TEST(ServiceState, OneshotWithoutExecStartGoesOnToStartPost) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // There is an ExecStop= but no ExecStart=, so the start has nothing to spawn and
                // no main process to wait for. There is no ExecStartPost= either, so that step
                // leaves no state of its own in the list below.
                Service *s = mc.load("a.service", "Type=oneshot\nRemainAfterExit=yes\nExecStop=/bin/true\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });
                // Nothing is left running, so RemainAfterExit= keeps it up as exited.
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "exited"})) << mc.log;
                EXPECT_EQ(service_active_state(&s->meta), UNIT_ACTIVE);
                EXPECT_FALSE(pidref_is_set(&s->main_pid));
        });
}

TEST(ServiceState, SpawnFailureEndsWithResources) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                // No descriptor can be opened while the start runs, so the spawn fails.
                struct rlimit saved;
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
                // dup returns the lowest free descriptor, so every number below it is in use. The
                // limit is one more than the highest number allowed: if dup gives 12, a limit of
                // 12 keeps 0 to 11 working and refuses the next one opened.
                int lowest = dup(0);
                ASSERT_GE(lowest, 0);
                close(lowest);
                // Only the soft limit is lowered. The hard limit stays as it was, so the old value
                // can be set again afterwards.
                struct rlimit tight = {static_cast<rlim_t>(lowest), saved.rlim_max};
                int r = 0;
                // service_start is called directly and not through a job, so that the tight limit
                // covers just the start and is lifted before anything else needs a descriptor.
                mc.call([&] {
                        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
                        r = service_start(&s->meta);
                        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
                });
                // The call still returns 1, since the start was acted on. The failure shows in the
                // result and the state.
                EXPECT_EQ(r, 1);
                EXPECT_LOGGED(mc.log, "a.service: Failed to spawn 'start' task: Too many open files");
                EXPECT_EQ(s->result, SERVICE_FAILURE_RESOURCES);
                EXPECT_EQ(s->state, SERVICE_FAILED);
                EXPECT_EQ(mc.changes(s), Strings{"dead -> failed"}) << mc.log;
                EXPECT_FALSE(pidref_is_set(&s->main_pid));
        });
}

// Leftover processes of a SendSIGKILL=no service refuse the start: they are signalled, and ExecStart=
// never runs beside them.
TEST(ServiceState, LeftoverProcessesRefuseTheStartWithoutSpawning) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nTimeoutStopSec=5s\n");
                ASSERT_NE(s, nullptr);
                // SendSIGKILL=no; the loader does not read the kill settings yet.
                s->kill_context.send_sigkill = false;
                // The cgroup has to exist before the start, so that a process can be placed in it
                // while the service is still dead.
                ASSERT_EQ(unit_realize_cgroup(&s->meta), 0);
                CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
                ASSERT_TRUE(crt && crt->cgroup_path);
                pid_t left = vxtest::sleeping_child();
                // Writing a pid to cgroup.procs moves that process into the cgroup, where the
                // start then finds it as a leftover.
                vxtest::write_file(std::string("/sys/fs/cgroup") + crt->cgroup_path + "/cgroup.procs",
                                   std::to_string(left));

                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_STOP_SIGTERM);
                EXPECT_LOGGED(mc.log, "a.service: Will not start SendSIGKILL=no service of type "
                                      "KillMode=control-group or mixed while processes exist");
                EXPECT_EQ(mc.log.find("Will spawn child (start)"), std::string::npos) << mc.log;
                // Still 0, so no main process was recorded at any point, not even one that has
                // already ended.
                EXPECT_EQ(s->main_exec_status.pid, 0);
                EXPECT_FALSE(pidref_is_set(&s->main_pid));
                EXPECT_EQ(s->result, SERVICE_FAILURE_RESOURCES);
                // The leftover got the stop signal.
                mc.run_until([&] { return cgroup_good(s) == 0; });
        });
}

// Without ExecStop= the processes get SIGTERM; one that ignores it gets SIGKILL when TimeoutStopSec=
// expires.
TEST(ServiceState, StopSignalsThenKillsAfterTheTimeout) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string script = noting_script(mc, "TERM");
                Service *s = mc.load("a.service", "ExecStart=" + script + "\nTimeoutStopSec=200ms\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });
                ASSERT_EQ(s->state, SERVICE_RUNNING);
                // A SIGTERM that came before the trap was set would end the script at once, and
                // the timeout under test would not be reached.
                wait_until_noting(mc);

                // Copied now because main_pid is cleared when the service reaches failed, and the
                // log check needs the number after that.
                pid_t main_pid = s->main_pid.pid;
                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                mc.run_until_state(s, SERVICE_STOP_SIGTERM);
                EXPECT_TRUE(s->forbid_restart);
                // The SIGKILL's exit ends the stop.
                mc.run_until_state(s, SERVICE_FAILED);
                EXPECT_LOGGED(mc.log, "a.service: State 'stop-sigterm' timed out. Killing.");
                // It noted the SIGTERM and was still there for the SIGKILL.
                EXPECT_TRUE(file_has(mc.scratch / "notes", "TERM"));
                EXPECT_LOGGED(mc.log, "a.service: Killing process " + std::to_string(main_pid) +
                                              " (noting.sh) with signal SIGKILL.");
                EXPECT_EQ(s->result, SERVICE_FAILURE_TIMEOUT);
                mc.run_until([&] { return cgroup_good(s) == 0; });
                // The SIGKILL goes to the whole cgroup; when the main process's exit is seen before the
                // rest of it is gone, the final-sigterm step runs for what is left.
                Strings states = mc.states(s);
                // The step depends on timing, so it is taken out before the comparison. The other
                // states have to appear in exactly this order.
                std::erase(states, "final-sigterm");
                EXPECT_EQ(states, (Strings{"dead", "running", "stop-sigterm", "stop-sigkill", "failed"})) << mc.log;
        });
}

// A stop ends the cgroup's watches without a word, as the kernel ended them with the cgroup's files; a
// watch lost while its cgroup is still there is a real failure and said.
TEST(ServiceState, StopEndsTheCgroupWatchesQuietly) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 1000\n");
                ASSERT_NE(s, nullptr);
                CGroupRuntime *crt = nullptr;
                // Used for both rounds. It fetches the runtime again on each start, since the stop
                // in between releases the cgroup. A failed ASSERT inside it returns from the
                // lambda only.
                auto start = [&] {
                        ASSERT_EQ(mc.job(s, JOB_START), 0);
                        mc.run_until([&] { return !s->meta.job; });
                        ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                        crt = unit_get_cgroup_runtime(&s->meta);
                        ASSERT_TRUE(crt && crt->cgroup_path);
                        ASSERT_GE(crt->cgroup_control_inotify_wd, 0);
                };
                start();
                // The stop sets the field back to -1, so the old number is kept here to look it up
                // in the manager's map afterwards.
                int control = crt->cgroup_control_inotify_wd;
                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                // Dead alone is not enough: the cgroup may be released later than the state
                // changes, so the wait covers both.
                mc.run_until([&] { return s->state == SERVICE_DEAD && !crt->cgroup_path; });
                EXPECT_EQ(crt->cgroup_path, nullptr) << mc.log;
                // The failure message expected in the second round contains these words too. The
                // search therefore has to happen before that round begins.
                EXPECT_EQ(mc.log.find("inotify watch"), std::string::npos) << mc.log;
                EXPECT_EQ(crt->cgroup_control_inotify_wd, -1);
                EXPECT_EQ(hashmap_get(mc.m->units_by_control_wd, INT_TO_PTR(control)), nullptr);

                start();
                // Copied because the release below gives up the runtime's path, while the
                // directory is still needed to end the service.
                std::string cgroup = std::string("/sys/fs/cgroup") + crt->cgroup_path;
                // Takes the watch away behind the unit's back while the service is running and its
                // cgroup exists. The unit still holds the number, so its own removal fails in the
                // release that follows.
                ASSERT_EQ(inotify_rm_watch(mc.m->cgroup_inotify_fd, crt->cgroup_control_inotify_wd), 0);
                mc.call([&] { unit_release_cgroup(&s->meta, false); });
                EXPECT_LOGGED(mc.log, "Failed to remove cgroup control inotify watch ");
                // Writing 1 to cgroup.kill sends SIGKILL to every process in the cgroup. It ends
                // the sleep that the release left running.
                vxtest::write_file(cgroup + "/cgroup.kill", "1");
                mc.run_until([&] { return s->state != SERVICE_RUNNING; });
        });
}

// ConditionCPUFeature= and AssertCPUFeature= ask the processor: a feature it has lets the command run, one
// it lacks skips the start, or fails it for the assertion.
TEST(ServiceState, CPUFeatureChecksAskTheProcessor) {
#if defined(__x86_64__)
        // sse2 is part of the basic x86-64 instruction set, so every such processor has it.
        const char *have = "sse2";
        const char *candidates[] = {"3dnow", "ia64", "xop", "avx512_4fmaps"};
#elif defined(__aarch64__)
        const char *have = "fp";
        const char *candidates[] = {"mte", "sve2", "rng", "bti"};
#else
        GTEST_SKIP() << "no feature of this architecture is read";
#endif
#if defined(__x86_64__) || defined(__aarch64__)
        // The same condition as above is needed again, since have and candidates are declared only
        // for these two architectures and the rest would not compile without them.
        std::string cpuinfo = vxtest::read_file("/proc/cpuinfo");
        const char *lack = nullptr;
        // Picks the first candidate that /proc/cpuinfo does not list. The spaces around the name
        // keep it from matching inside a longer one: a processor that lists sve2p1 is not taken to
        // have sve2 for that reason.
        for (const char *c : candidates)
                if (cpuinfo.find(std::string(" ") + c + " ") == std::string::npos &&
                    !cpuinfo.ends_with(std::string(" ") + c + "\n")) {
                        lack = c;
                        break;
                }
        if (!lack)
                GTEST_SKIP() << "this processor has every feature the test could name as missing";
        struct Row {
                std::string check;
                bool ran;
                // A condition that is not met skips the command but still ends the job as done, so
                // only the marker file shows the skip. An assertion that is not met ends the job
                // as JOB_ASSERT.
                JobResult job;
        } const rows[] = {
                {std::string("ConditionCPUFeature=") + have, true, JOB_DONE},
                {std::string("ConditionCPUFeature=!") + have, false, JOB_DONE},
                {std::string("ConditionCPUFeature=") + lack, false, JOB_DONE},
                {std::string("AssertCPUFeature=") + have, true, JOB_DONE},
                {std::string("AssertCPUFeature=") + lack, false, JOB_ASSERT},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.check);
                        // Each row gets its own unit and marker, cpu0, cpu1 and so on, so a file
                        // left by one row cannot make a later one look as if it had run.
                        std::string name = "cpu" + std::to_string(i++), marker = mc.scratch / name;
                        // Written out in full because the check belongs in the [Unit] section.
                        // DefaultDependencies=no keeps the start from pulling in other units.
                        vxtest::write_file(mc.dir + "/" + name + ".service",
                                           "[Unit]\nDefaultDependencies=no\n" + row.check +
                                                   "\n[Service]\nType=oneshot\nExecStart=/bin/touch " + marker + "\n");
                        Unit *u = nullptr;
                        mc.call([&] {
                                ASSERT_GE(manager_load_unit_prepare(mc.m, (name + ".service").c_str(), nullptr, nullptr,
                                                                    &u),
                                          0);
                                // The call above only prepares the unit and queues it. Its file is
                                // read when the queue is dispatched.
                                manager_dispatch_load_queue(mc.m);
                        });
                        ASSERT_NE(u, nullptr);
                        ASSERT_EQ(mc.job(u, JOB_START), 0);
                        Job *j = u->job;
                        ASSERT_NE(j, nullptr);
                        // Taken while the job is still there, as the pointer must not be used once
                        // the job has finished. The id ties the log line below to this row's job.
                        uint32_t id = j->id;
                        mc.run_until([&] { return !u->job; });
                        EXPECT_LOGGED(mc.log,
                                      "Job " + std::to_string(id) + " " + name +
                                              ".service/start finished, result=" + job_result_to_string(row.job));
                        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, row.ran) << mc.log;
                }
        });
#endif
}

TEST(ServiceState, ExecStopRunsFirst) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nExecStop=/bin/sleep 31\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });
                int r = 0;
                // Called directly and not through a job, so that the state can be checked right
                // after the call, before the event loop handles anything further.
                mc.call([&] { r = service_stop(&s->meta); });
                EXPECT_EQ(r, 1);
                EXPECT_EQ(s->state, SERVICE_STOP);
                EXPECT_EQ(s->control_command_id, SERVICE_EXEC_STOP);
                EXPECT_TRUE(pidref_is_set(&s->control_pid));
                // The main process is left alone until ExecStop= is done.
                EXPECT_EQ(kill(s->main_pid.pid, 0), 0);
                EXPECT_LOGGED(mc.log, "Will spawn child (stop): /bin/sleep");
        });
}

TEST(ServiceState, ReloadRunsExecReloadAsControlProcess) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The reload command sleeps longer than the start timeout of 200 ms, which also
                // limits a reload, so the timeout is certain to end it.
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nExecReload=/bin/sleep 31\n"
                                                  "TimeoutStartSec=200ms\n");
                ASSERT_NE(s, nullptr);
                EXPECT_TRUE(service_can_reload(&s->meta));
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });
                ASSERT_EQ(mc.job(s, JOB_RELOAD), 0);
                mc.run_until_state(s, SERVICE_RELOAD);
                EXPECT_EQ(s->control_command_id, SERVICE_EXEC_RELOAD);
                EXPECT_TRUE(pidref_is_set(&s->control_pid));
                // USEC_INFINITY stands for no reload under way, so any other value shows that the
                // start of this one was recorded.
                EXPECT_NE(s->reload_begin_usec, USEC_INFINITY);

                // The reload process hangs: the start timeout ends it, and the service stays up.
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_LOGGED(mc.log, "a.service: Reload operation timed out. Killing reload process.");
                EXPECT_EQ(s->state, SERVICE_RUNNING);
                // A failed reload is kept in its own result. The service's result stays a success,
                // as the main process was not touched.
                EXPECT_EQ(s->reload_result, SERVICE_FAILURE_TIMEOUT);
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
        });
}

// A notify-reload service without ExecReload= is sent its reload signal and waits for its message;
// without one the start timeout ends the reload, and the service stays running.
TEST(ServiceState, NotifyReloadWaitsInReloadSignal) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string script = noting_script(mc, "HUP");
                Service *s =
                        mc.load("a.service", "Type=notify-reload\nExecStart=" + script + "\nTimeoutStartSec=300ms\n");
                ASSERT_NE(s, nullptr);
                EXPECT_TRUE(service_can_reload(&s->meta));
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // A notify type stays in start after the spawn until it is told that the service
                // is ready, and the script sends no such message.
                mc.run_until_state(s, SERVICE_START);
                // Stands in for its READY=1.
                mc.call([&] { service_enter_start_post(s); });
                mc.run_until([&] { return !s->meta.job; });
                ASSERT_EQ(s->state, SERVICE_RUNNING);
                // Without its trap, SIGHUP would end the script, and the reload would turn into
                // the exit of the main process.
                wait_until_noting(mc);

                ASSERT_EQ(mc.job(s, JOB_RELOAD), 0);
                mc.run_until_state(s, SERVICE_RELOAD_SIGNAL);
                // The signal goes to the main process, so no control process is started for this
                // reload.
                EXPECT_FALSE(pidref_is_set(&s->control_pid));
                usec_t t;
                EXPECT_EQ(service_get_timeout(&s->meta, &t), 1);

                mc.run_until([&] { return !s->meta.job; });
                // Read only after the job has ended. The 300 ms timeout leaves the shell several
                // of its 0.05 second rounds in which to run the trap.
                EXPECT_TRUE(file_has(mc.scratch / "notes", "HUP"));
                EXPECT_LOGGED(mc.log, "a.service: Reload operation timed out. Killing reload process.");
                EXPECT_EQ(s->state, SERVICE_RUNNING);
                EXPECT_EQ(s->reload_result, SERVICE_FAILURE_TIMEOUT);
        });
}

} // namespace
