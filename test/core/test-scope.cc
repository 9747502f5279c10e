// Scope units on a real manager in the test's scratch cgroup: processes of the test are handed to a
// transient scope, moved into its cgroup, stopped with signals or by a controller on a private bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "bus-error.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "fdset.h"
#include "missing-peer.h"
#include "scope-bus.h"
#include "scope.h"
#include "service-machine.h"
#include "string-util.h"

namespace {

using Strings = std::vector<std::string>;

// The cast is unchecked: the unit passed in must really be a scope, and the result is only right
// because the Unit sits at the very start of a Scope.
Scope *SCOPE(Unit *u) {
        return reinterpret_cast<Scope *>(u);
}

// A child of the test outside every unit; with ignore_term it outlives SIGTERM.
pid_t stray_child(bool ignore_term = false) {
        pid_t p = fork();
        if (p == 0) {
                // A signal mask is inherited across fork. If the parent has SIGTERM blocked, the
                // child would leave it pending for good and a stop could never end it, so the
                // child starts with nothing blocked.
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                if (ignore_term)
                        signal(SIGTERM, SIG_IGN);
                // pause() returns whenever a handled signal arrives, hence the loop. The child
                // must never get back into the test code, where it would run the fixture's
                // destructors a second time.
                for (;;)
                        pause();
        }
        return p;
}

// A manager plus the scopes and processes a test creates on it. The unit pointers are borrowed
// from the manager; the pids are children of the test. Both lists exist so that the destructor can
// end whatever a test leaves running, also after a failed assertion.
struct ScopeMachine : vxtest::ServiceMachine {
        std::vector<Unit *> scopes;
        std::vector<pid_t> children;

        ScopeMachine() : ServiceMachine(VX_EXECUTOR_PATH) {
                // Transient files go to the scratch directory, never to the machine's /run.
                std::string dir = scratch / "transient";
                std::filesystem::create_directories(dir);
                EXPECT_EQ(free_and_strdup(&m->lookup_paths.transient, dir.c_str()), 1);
        }
        // Scopes go first: their cgroups can also hold processes the test did not fork itself,
        // such as the child that hands the cgroup over. Then come the children that never entered
        // a scope. This body runs before the base class is torn down, so the units are still there
        // to be asked for their cgroup. A child that was already reaped makes kill and waitpid
        // fail, which is ignored.
        ~ScopeMachine() {
                for (Unit *u : scopes)
                        kill_scope(u);
                for (pid_t p : children) {
                        kill(p, SIGKILL);
                        (void) waitpid(p, nullptr, 0);
                }
        }

        pid_t child(bool ignore_term = false) {
                pid_t p = stray_child(ignore_term);
                children.push_back(p);
                return p;
        }

        // A transient scope of the processes, set up as the bus would before it loads.
        Unit *make(const char *name, std::initializer_list<pid_t> pids, const std::function<void(Scope *)> &set = {}) {
                Unit *u = nullptr;
                // An ASSERT inside the lambda leaves only the lambda, not make(). The unit can
                // therefore come back null or not loaded, and a test has to check load_state
                // before it goes on.
                call([&] {
                        ASSERT_GE(manager_load_unit_prepare(m, name, nullptr, nullptr, &u), 0);
                        ASSERT_EQ(unit_make_transient(u), 0);
                        // The settings have to be in place before the load queue is dispatched
                        // below, because the load works on what it finds in the scope at that
                        // moment.
                        if (set)
                                set(SCOPE(u));
                        // The watched processes are what the scope will later move into its
                        // cgroup. They must be added before the load, which refuses a scope that
                        // has none.
                        for (pid_t p : pids)
                                EXPECT_GE(unit_watch_pid(u, p, /* exclusive= */ false), 0);
                        manager_dispatch_load_queue(m);
                });
                if (u)
                        scopes.push_back(u);
                return u;
        }

        // Queues a job and returns the result of the queueing, 0 or a negative errno in the tests'
        // use. The job has not run by then: callers turn the event loop until u->job is cleared or
        // a state is reached.
        int job(Unit *u, JobType type) {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = 0;
                call([&] {
                        r = manager_add_job_full(m, type, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                                 nullptr);
                });
                return r;
        }

        // The state is checked once more after the wait, by name, so that a wait that ran out
        // reports the state reached, the state wanted and the log instead of two bare numbers.
        void run_until_state(Unit *u, ScopeState state, usec_t timeout = 10 * USEC_PER_SEC) {
                run_until([&] { return SCOPE(u)->state == state; }, timeout);
                EXPECT_STREQ(scope_state_to_string(SCOPE(u)->state), scope_state_to_string(state)) << log;
        }

        // Gives the absolute path of the unit's cgroup, for example "/system.slice/work.scope"
        // becomes "/sys/fs/cgroup/system.slice/work.scope". The result is empty while the unit has
        // no cgroup, so a caller must test for that before it appends a file name.
        static std::string cgroup_dir(Unit *u) {
                CGroupRuntime *crt = unit_get_cgroup_runtime(u);
                return crt && crt->cgroup_path ? std::string("/sys/fs/cgroup") + crt->cgroup_path : "";
        }
        static void kill_scope(Unit *u) {
                std::string dir = cgroup_dir(u);
                // A scope that never started has no cgroup path, and one that is dead may have had
                // its directory removed. In both cases there is nothing to kill.
                if (dir.empty() || access((dir + "/cgroup.kill").c_str(), F_OK) < 0)
                        return;
                // The kernel sends SIGKILL to every process in this cgroup and below it, including
                // any forked meanwhile, which a loop over cgroup.procs could miss. It also ends
                // processes in a frozen cgroup.
                vxtest::write_file(dir + "/cgroup.kill", "1");
                // The write returns before the processes are gone, so the kernel's own report is
                // polled: 500 rounds of 10 ms, about 5 seconds in all. "populated 0" covers the
                // cgroups below as well.
                for (int i = 0; i < 500; i++) {
                        if (vxtest::read_file(dir + "/cgroup.events").find("populated 0") != std::string::npos)
                                return;
                        usleep(10000);
                }
                ADD_FAILURE() << "processes of " << u->id << " did not end";
        }

        // Collects the unit's state changes from the log in the order they were logged. The line
        // "work.scope: Changed dead -> running" yields "dead -> running". Tests compare the whole
        // list, so an extra or a skipped state shows up too.
        std::vector<std::string> changes(const Unit *u) const {
                std::vector<std::string> out;
                std::string prefix = std::string(u->id) + ": Changed ";
                for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos;) {
                        // Stepping past the prefix gives the start of the text to keep and also
                        // makes the next search move on. If the last line lacks its newline, the
                        // length becomes huge and substr cuts it at the end of the log.
                        at += prefix.size();
                        out.push_back(log.substr(at, log.find('\n', at) - at));
                }
                return out;
        }
};

TEST(Scope, InitScopeRunsWithoutProcessesAndRefusesStartAndAbandon) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                mc.call([&] {
                        // Creates init.scope without any watched process. Its load must succeed
                        // all the same, unlike that of an ordinary scope.
                        scope_enumerate_perpetual(mc.m);
                        manager_dispatch_load_queue(mc.m);
                });
                Unit *u = manager_get_unit(mc.m, "init.scope");
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                EXPECT_TRUE(u->perpetual);
                EXPECT_STREQ(u->description, "System and Service Manager");
                // No start job is involved: coldplug alone takes the perpetual scope to running,
                // which is why the start further down can be refused.
                mc.call([&] { EXPECT_EQ(scope_coldplug(u), 0); });
                EXPECT_EQ(SCOPE(u)->state, SCOPE_RUNNING);
                EXPECT_EQ(scope_active_state(u), UNIT_ACTIVE);
                EXPECT_EQ(scope_start(u), -EPERM);
                EXPECT_EQ(scope_abandon(SCOPE(u)), -EPERM);
        });
}

TEST(Scope, LoadRefusesAScopeWithoutProcesses) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                Unit *u = mc.make("empty.scope", {});
                ASSERT_NE(u, nullptr);
                EXPECT_NE(u->load_state, UNIT_LOADED);
                EXPECT_LOGGED(mc.log, "empty.scope: Scope has no PIDs. Refusing.");
        });
}

// The processes move into the scope's cgroup below the system slice, and a stop ends them with SIGTERM.
TEST(Scope, AdoptsProcessesAndStopsThemWithSigterm) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                pid_t a = mc.child(), b = mc.child();
                Unit *u = mc.make("work.scope", {a, b}, [](Scope *s) { s->runtime_max_usec = USEC_INFINITY; });
                ASSERT_NE(u, nullptr);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                ASSERT_EQ(mc.job(u, JOB_START), 0);
                mc.run_until([&] { return !u->job; });
                ASSERT_EQ(SCOPE(u)->state, SCOPE_RUNNING) << mc.log;
                EXPECT_EQ(ScopeMachine::cgroup_dir(u), "/sys/fs/cgroup/system.slice/work.scope");
                std::string procs = vxtest::read_file(ScopeMachine::cgroup_dir(u) + "/cgroup.procs");
                // The newline ends the number, so that pid 12 is not found at the start of 123.
                EXPECT_NE(procs.find(std::to_string(a) + "\n"), std::string::npos) << procs;
                EXPECT_NE(procs.find(std::to_string(b) + "\n"), std::string::npos) << procs;
                EXPECT_LOGGED(mc.log, "work.scope: 2 processes added to scope's control group.");
                usec_t t;
                EXPECT_EQ(scope_get_timeout(u, &t), 0); // RuntimeMaxSec=infinity: no deadline

                ASSERT_EQ(mc.job(u, JOB_STOP), 0);
                mc.run_until_state(u, SCOPE_DEAD);
                // The list is exact: without a user there is no start-chown step, and processes
                // that heed SIGTERM never bring the scope to stop-sigkill.
                EXPECT_EQ(mc.changes(u),
                          (Strings{"dead -> running", "running -> stop-sigterm", "stop-sigterm -> dead"}))
                        << mc.log;
                EXPECT_EQ(SCOPE(u)->result, SCOPE_SUCCESS);
                // Signal 0 only asks whether the pid exists, and a zombie still does. A failure
                // therefore means the process has ended and has been reaped.
                EXPECT_NE(kill(a, 0), 0);
                EXPECT_NE(kill(b, 0), 0);
        });
}

TEST(Scope, ProcessesGoneBeforeStartFailWithResources) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                pid_t a = mc.child();
                Unit *u = mc.make("gone.scope", {a});
                ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                kill(a, SIGKILL);
                // The manager reaps it and drops the watch.
                mc.run_until([&] { return set_isempty(u->pids); });
                int r = 0;
                // Called directly instead of through a job, so that its own return value can be
                // checked. The load had passed because the child was still alive then; the start
                // has to look at the watches again.
                mc.call([&] { r = scope_start(u); });
                EXPECT_EQ(r, -ECHILD);
                EXPECT_EQ(SCOPE(u)->state, SCOPE_FAILED);
                EXPECT_EQ(SCOPE(u)->result, SCOPE_FAILURE_RESOURCES);
                EXPECT_LOGGED(mc.log, "No PIDs left to attach to the scope's control group, refusing.");
        });
}

// A process that ignores SIGTERM is killed after TimeoutStopSec= only with SendSIGKILL=yes.
TEST(Scope, StopTimeoutKillsOnlyWithSendSigkill) {
        struct Row {
                bool sigkill;
                Strings changes;
                const char *message;
        };
        const Row rows[] = {
                {true,
                 {"dead -> running", "running -> stop-sigterm", "stop-sigterm -> stop-sigkill",
                  "stop-sigkill -> failed"},
                 "Stopping timed out. Killing."},
                {false,
                 {"dead -> running", "running -> stop-sigterm", "stop-sigterm -> failed"},
                 "Stopping timed out. Skipping SIGKILL."},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.message);
                // Each row gets a fresh sandbox and manager, so that both can use the same unit
                // name and cgroup path without anything left over from the row before.
                vxtest::run_in_cgroup_sandbox([&] {
                        ScopeMachine mc;
                        pid_t a = mc.child(/* ignore_term= */ true);
                        Unit *u = mc.make("stubborn.scope", {a}, [&](Scope *s) {
                                // 300 ms lets the stop timeout expire well inside the 10 seconds
                                // that run_until_state waits by default.
                                s->timeout_stop_usec = 300 * USEC_PER_MSEC;
                                s->kill_context.send_sigkill = row.sigkill;
                        });
                        ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                        ASSERT_EQ(mc.job(u, JOB_START), 0);
                        mc.run_until([&] { return !u->job; });
                        // SIG_IGN is in place once the child shows it.
                        mc.run_until([&] {
                                // Without this wait the SIGTERM could arrive before the child has
                                // called signal(), end it, and take the scope to dead. The mask
                                // has bit n-1 set for signal n: SIGTERM is 15, so bit 14, which is
                                // 0x4000. The whole mask is matched, so the child must ignore
                                // SIGTERM and nothing else.
                                return vxtest::read_file("/proc/" + std::to_string(a) + "/status")
                                               .find("SigIgn:\t0000000000004000") != std::string::npos;
                        });
                        ASSERT_EQ(mc.job(u, JOB_STOP), 0);
                        // Both rows end in failed: even when SIGKILL clears the cgroup, the
                        // timeout that led to it stays the result.
                        mc.run_until_state(u, SCOPE_FAILED);
                        EXPECT_EQ(mc.changes(u), row.changes) << mc.log;
                        EXPECT_EQ(SCOPE(u)->result, SCOPE_FAILURE_TIMEOUT);
                        EXPECT_LOGGED(mc.log, row.message);
                        // With send_sigkill the child must be gone, without it the child must
                        // still be there. In that second row it lives on past the failed scope
                        // until the fixture's destructor kills it.
                        EXPECT_EQ(kill(a, 0) == 0, !row.sigkill);
                });
        }
}

TEST(Scope, OomKillStopsUnlessPolicyContinues) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                pid_t a = mc.child(), b = mc.child();
                Unit *keep = mc.make("keep.scope", {a});
                Unit *stop = mc.make("stop.scope", {b});
                ASSERT_EQ(keep->load_state, UNIT_LOADED) << mc.log;
                ASSERT_EQ(stop->load_state, UNIT_LOADED) << mc.log;
                SCOPE(keep)->oom_policy = OOM_CONTINUE;
                // The load left the manager's default in place here. The test needs that default
                // to be something other than continue, or this scope would keep running below.
                EXPECT_EQ(SCOPE(stop)->oom_policy, mc.m->unit_defaults.oom_policy);
                for (Unit *u : {keep, stop}) {
                        ASSERT_EQ(mc.job(u, JOB_START), 0);
                        mc.run_until([&] { return !u->job; });
                }
                // The event is only reported to the scopes; no process has really been killed. The
                // second scope therefore has a live process to stop before it can reach failed,
                // while the first must not react at all.
                mc.call([&] {
                        scope_notify_cgroup_oom_event(keep, /* managed_oom= */ false);
                        scope_notify_cgroup_oom_event(stop, /* managed_oom= */ false);
                });
                EXPECT_EQ(SCOPE(keep)->state, SCOPE_RUNNING);
                mc.run_until_state(stop, SCOPE_FAILED);
                EXPECT_EQ(SCOPE(stop)->result, SCOPE_FAILURE_OOM_KILL);
                EXPECT_LOGGED(mc.log, "stop.scope: Process of control group was killed by the OOM killer.");
        });
}

// A reload carries the processes of a scope that has not started yet as pidfds: the watches read back
// still see a process end, and the start moves the one left.
TEST(Scope, ReloadRestoresTheWatchesFromPidfds) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                pid_t a = mc.child(), b = mc.child();
                Unit *u = mc.make("kept.scope", {a, b});
                ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;

                OwnedFDSet fds{fdset_new()};
                int r = 1;
                // r starts at 1, so the check for 0 below also fails if the serializer's result is
                // never stored.
                std::string text =
                        vxtest::written_to_stream([&](FILE *f) { return scope_serialize(u, f, fds.get()); }, &r);
                ASSERT_EQ(r, 0);
                EXPECT_EQ(fdset_size(fds.get()), 2u);
                for (pid_t p : {a, b})
                        EXPECT_NE(text.find(":" + std::to_string(p) + "\n"), std::string::npos) << text;

                // The old watches go with the old unit; only the serialized pidfds are left.
                mc.call([&] { unit_unwatch_all_pids(u); });
                ASSERT_TRUE(set_isempty(u->pids));
                mc.call([&] {
                        // Feeds the text back one line at a time, split at the first '=' into key
                        // and value, so a value may itself contain '='. Each item must be accepted
                        // with 0.
                        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
                                std::string line = text.substr(at, end - at);
                                size_t eq = line.find('=');
                                ASSERT_NE(eq, std::string::npos) << line;
                                EXPECT_EQ(scope_deserialize_item(u, line.substr(0, eq).c_str(),
                                                                 line.substr(eq + 1).c_str(), fds.get()),
                                          0);
                        }
                });
                ASSERT_EQ(set_size(u->pids), 2u) << mc.log;
                EXPECT_TRUE(fdset_isempty(fds.get())); // both pidfds taken up by the watches
                for (PidRef *p : set_items<PidRef *>(u->pids))
                        EXPECT_GE(p->fd, 0) << p->pid;

                kill(a, SIGKILL);
                mc.run_until([&] { return set_size(u->pids) == 1; });
                ASSERT_EQ(mc.job(u, JOB_START), 0);
                mc.run_until([&] { return !u->job; });
                ASSERT_EQ(SCOPE(u)->state, SCOPE_RUNNING) << mc.log;
                // The whole file is compared, so the cgroup must hold the surviving process and no
                // other.
                EXPECT_EQ(vxtest::read_file(ScopeMachine::cgroup_dir(u) + "/cgroup.procs"), std::to_string(b) + "\n");
                ASSERT_EQ(mc.job(u, JOB_STOP), 0);
                mc.run_until_state(u, SCOPE_DEAD);
        });
}

// After a reload the runtime deadline counts from when the scope became active, not from the reload.
TEST(Scope, ColdplugRearmsTheDeadlineFromActiveEnter) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                pid_t a = mc.child();
                Unit *u = mc.make("again.scope", {a}, [](Scope *s) { s->runtime_max_usec = USEC_PER_HOUR; });
                ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                // Five seconds in the past makes the two ways of counting differ: from activation
                // the deadline lies 3595 seconds ahead of now, from the reload it would be 3600.
                // The exact comparison below tells them apart.
                usec_t entered = now(CLOCK_MONOTONIC) - 5 * USEC_PER_SEC;
                u->active_enter_timestamp.monotonic = entered;
                // Stands in for what a reload would have read back. Coldplug brings the scope to
                // this state and arms the timer for it.
                SCOPE(u)->deserialized_state = SCOPE_RUNNING;
                mc.call([&] { ASSERT_EQ(scope_coldplug(u), 0); });
                EXPECT_EQ(SCOPE(u)->state, SCOPE_RUNNING);
                usec_t t = 0;
                EXPECT_EQ(scope_get_timeout(u, &t), 1);
                EXPECT_EQ(t, entered + USEC_PER_HOUR);
                // No start job ever ran for this scope, so it is ended by a direct call and not by
                // a stop job.
                mc.call([&] { scope_enter_dead(SCOPE(u), SCOPE_SUCCESS); });
        });
}

// A delegated scope with User= passes start-chown, whose child hands the cgroup over; a user or group
// that does not resolve fails it with the child's exit status.
TEST(Scope, HandsTheCgroupToUser) {
        struct Row {
                const char *user, *group;
                ScopeState state;
                const char *message;
        };
        const Row rows[] = {
                {"1000", nullptr, SCOPE_RUNNING, nullptr},
                {"vx-no-such-user", nullptr, SCOPE_FAILED, "Failed to resolve user \"vx-no-such-user\""},
                {"1000", "vx-no-such-group", SCOPE_FAILED, "Failed to resolve group \"vx-no-such-group\""},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.user + std::string(":") + (row.group ? row.group : ""));
                vxtest::run_in_cgroup_sandbox([&] {
                        ScopeMachine mc;
                        pid_t a = mc.child();
                        Unit *u = mc.make("user.scope", {a}, [&](Scope *s) {
                                s->cgroup_context.delegate = true;
                                s->user = strdup(row.user);
                                s->group = row.group ? strdup(row.group) : nullptr;
                        });
                        // Holds for all rows: a name that does not resolve is no load error and
                        // only shows once the start tries to look it up.
                        ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                        ASSERT_EQ(mc.job(u, JOB_START), 0);
                        mc.run_until([&] { return !u->job; });
                        EXPECT_STREQ(scope_state_to_string(SCOPE(u)->state), scope_state_to_string(row.state))
                                << mc.log;
                        EXPECT_EQ(mc.changes(u).at(0), "dead -> start-chown") << mc.log;
                        if (row.message) {
                                EXPECT_EQ(SCOPE(u)->result, SCOPE_FAILURE_RESOURCES);
                                EXPECT_LOGGED(mc.log, row.message);
                                // Leaves the lambda for this row only; the loop goes on with the
                                // next one. Ownership is checked just where the hand-over
                                // succeeded.
                                return;
                        }
                        std::string dir = ScopeMachine::cgroup_dir(u);
                        // The empty string stands for the directory itself. The user needs to own
                        // all three: the directory to create cgroups below, cgroup.procs to move
                        // processes and cgroup.subtree_control to enable controllers.
                        for (const char *f : {"", "/cgroup.procs", "/cgroup.subtree_control"}) {
                                struct stat st;
                                ASSERT_EQ(stat((dir + f).c_str(), &st), 0) << f;
                                EXPECT_EQ(st.st_uid, 1000u) << f;
                        }
                });
        }
}

// A hand-over that does not end within the start timeout fails the scope with timeout. The child is
// held: it joins a cgroup frozen ahead of the start.
TEST(Scope, HandOverPastTheStartTimeoutFailsWithTimeout) {
        vxtest::run_in_cgroup_sandbox([] {
                ScopeMachine mc;
                pid_t a = mc.child();
                Unit *u = mc.make("slow.scope", {a}, [](Scope *s) {
                        s->cgroup_context.delegate = true;
                        s->user = strdup("1000");
                });
                ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                // Set after the load and before the job, so the start has to pick up the manager's
                // value when it runs.
                mc.m->unit_defaults.timeout_start_usec = 300 * USEC_PER_MSEC;
                // Must be the very path the manager will choose for the scope, or the child would
                // join another cgroup that is not frozen. The last check of the test confirms that
                // they match.
                std::string dir = "/sys/fs/cgroup/system.slice/slow.scope";
                std::filesystem::create_directories(dir);
                // A process that enters a frozen cgroup is stopped there, so the child cannot
                // finish or exit, and only the timeout can clear the start job.
                vxtest::write_file(dir + "/cgroup.freeze", "1");

                ASSERT_EQ(mc.job(u, JOB_START), 0);
                mc.run_until([&] { return !u->job; });
                EXPECT_EQ(mc.changes(u), (Strings{"dead -> start-chown", "start-chown -> failed"})) << mc.log;
                EXPECT_EQ(SCOPE(u)->result, SCOPE_FAILURE_TIMEOUT);
                EXPECT_LOGGED(mc.log, "slow.scope: User lookup timed out. Entering failed state.");
                EXPECT_NE(vxtest::read_file(dir + "/cgroup.procs"), ""); // the child never finished
                EXPECT_EQ(ScopeMachine::cgroup_dir(u), dir);
        });
}

// A controller on the bus is asked to stop the scope and given the stop timeout; once it left the
// bus, a stop signals at once.
TEST(Scope, ControllerIsAskedBeforeAnySignal) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "no dbus-daemon";
        vxtest::run_in_cgroup_sandbox([] {
                // Started before the manager blocks the signals it reads, which the daemon would inherit.
                vxtest::TempDir bus_dir{"vx-scope-bus"};
                // The order of these three matters at the end too: they are destroyed in reverse,
                // so the manager goes before the daemon it is connected to, and the daemon before
                // its directory.
                vxtest::DbusBroker broker(bus_dir.path());
                ScopeMachine mc;
                pid_t a = mc.child(), b = mc.child();
                // With an hour to go, no stop timeout can expire during the test. Whatever ends a
                // process here is not the timeout.
                Unit *asked = mc.make("asked.scope", {a}, [](Scope *s) { s->timeout_stop_usec = USEC_PER_HOUR; });
                Unit *left = mc.make("left.scope", {b}, [](Scope *s) { s->timeout_stop_usec = USEC_PER_HOUR; });
                ASSERT_EQ(asked->load_state, UNIT_LOADED) << mc.log;
                ASSERT_EQ(left->load_state, UNIT_LOADED) << mc.log;

                // A test manager drops its API bus at each state change (no bus service runs), except
                // while it reloads.
                struct Reloading {
                        Manager *m;
                        // Done in a destructor so that the count is restored when an ASSERT
                        // returns early. The guard is declared after the machine and so goes
                        // first, while the manager still exists.
                        ~Reloading() { m->n_reloading--; }
                } reloading{mc.m};
                mc.m->n_reloading++;

                const char *manager_name = nullptr, *controller_name = nullptr;
                // Both connections hang on the manager's own event loop. Running that loop serves
                // the manager and the controller alike, so no second thread or process is needed
                // to play the controller.
                ASSERT_EQ(broker.connect_client(&mc.m->api_bus, mc.m->event_loop, &manager_name), 0);
                vx_bus *controller = nullptr;
                ASSERT_EQ(broker.connect_client(&controller, mc.m->event_loop, &controller_name), 0);
                std::string name = controller_name; // the connection's, which goes before the test ends
                int requests = 0;
                std::string requested_path;
                // The callback below captures nothing and reaches its results through the userdata
                // pointer. This struct and the two variables it points to must therefore outlive
                // the controller's connection.
                struct Seen {
                        int *n;
                        std::string *path;
                } seen{&requests, &requested_path};
                ASSERT_GE(vx_bus_match_signal(
                                  controller, nullptr, nullptr, nullptr, "org.freedesktop.vexmora1.Scope",
                                  "RequestStop",
                                  [](vx_bus_message *m, void *userdata, vx_bus_error *) {
                                          auto *s = static_cast<Seen *>(userdata);
                                          (*s->n)++;
                                          *s->path = vx_bus_message_get_path(m);
                                          return 0;
                                  },
                                  &seen),
                          0);

                for (Unit *u : {asked, left}) {
                        // The controller has to be set before the start, which is expected to
                        // leave a tracker for that bus name behind.
                        ASSERT_EQ(free_and_strdup(&SCOPE(u)->controller, name.c_str()), 1);
                        mc.call([&] { EXPECT_EQ(scope_start(u), 1); });
                        ASSERT_EQ(SCOPE(u)->state, SCOPE_RUNNING) << mc.log;
                        EXPECT_NE(SCOPE(u)->controller_track, nullptr);
                }

                mc.call([&] { EXPECT_EQ(scope_stop(asked), 1); });
                mc.run_until([&] { return requests > 0; });
                EXPECT_EQ(requests, 1);
                EXPECT_EQ(requested_path, "/org/freedesktop/vexmora1/unit/asked_2escope");
                // The state is the same as after a signal, although only the request went out. The
                // log of state changes alone could not tell the two cases apart, hence the look at
                // the process itself.
                EXPECT_EQ(SCOPE(asked)->state, SCOPE_STOP_SIGTERM);
                EXPECT_EQ(kill(a, 0), 0); // no signal yet
                usec_t t = 0;
                EXPECT_EQ(scope_get_timeout(asked, &t), 1);
                // The minute of slack covers the time between stop and check. Stopped at T, the
                // deadline is T+3600 s; checked 2 s later it must be beyond T+3542 s.
                EXPECT_GT(t, now(CLOCK_MONOTONIC) + USEC_PER_HOUR - 60 * USEC_PER_SEC);
                // A scope that is already stopping can no longer be abandoned; the error differs
                // from the -EPERM that init.scope gives.
                EXPECT_EQ(scope_abandon(SCOPE(asked)), -ESTALE);

                // The controller goes: both scopes forget it.
                controller = vx_bus_flush_close_unref(controller);
                // The scopes learn of the loss from the daemon, so the loop must run until the
                // news has reached both.
                mc.run_until([&] { return !SCOPE(left)->controller && !SCOPE(asked)->controller; });
                EXPECT_EQ(SCOPE(left)->controller_track, nullptr);
                EXPECT_LOGGED(mc.log, "left.scope: Controller " + name + " disappeared from bus.");

                mc.call([&] { EXPECT_EQ(scope_stop(left), 1); });
                // The stop timeout is an hour and the wait only 10 seconds, so reaching dead here
                // means that the signal went out without waiting for a controller.
                mc.run_until_state(left, SCOPE_DEAD);
                EXPECT_EQ(requests, 1);
                EXPECT_EQ(SCOPE(left)->result, SCOPE_SUCCESS);
        });
}

} // namespace
