// The manager's signals, sent with kill and sigqueue to a sandboxed process whose manager reads them from
// its signalfd.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "log-capture.h"
#include "manager.h"
#include "notify-receiver.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "unit-search-path.h"

namespace {

using vxtest::capture_log;

// OR-ing two plain enumerators gives an integer in C++, which does not turn back into the enum
// type by itself, hence the explicit conversion. Each manager in these tests is built with this
// one value, so a flag changed here changes all of them.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The one departure from the default sandbox options is the network namespace, which is left out.
// with_manager and the supervisor test both start from this, so their sandboxes stay alike.
vxtest::SandboxOptions options() {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        return o;
}

// A user manager wants its runtime directory; the sandbox's /run is private.
void user_runtime_dir() {
        // errno is read only when mkdir has failed, since || stops at a success, so a stale EEXIST
        // cannot hide anything. The parent comes first because mkdir creates a single level.
        ASSERT_EQ(mkdir("/run/user", 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir("/run/user/0", 0700) == 0 || errno == EEXIST, true);
        // This has to be in the environment before manager_new runs, which is why callers invoke
        // this helper first. The final 1 replaces a value inherited from the outside.
        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/0", 1), 0);
}

// A test-run manager of the scope with its signals set up, in a sandbox of its own (the signal mask
// and /run are the sandbox's).
void with_manager(RuntimeScope scope, const std::function<void(Manager *)> &body) {
        vxtest::run_in_sandbox(options(), [&](vxtest::Sandbox &) {
                // Both unit types are locals declared ahead of the manager, so they are destroyed
                // at the end of the lambda, after manager_free, and outlive every unit the manager
                // holds.
                vxtest::ScriptedUnitType services{UNIT_SERVICE};
                vxtest::ScriptedUnitType targets{UNIT_TARGET};
                // A failing ASSERT inside the helper returns from the helper alone; the wrapper is
                // what stops this lambda as well.
                ASSERT_NO_FATAL_FAILURE(user_runtime_dir());
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(scope, kTestRun, &m), 0);
                // Must succeed before body raises anything: it blocks the signals, and an
                // unblocked SIGTERM or SIGINT sent to the own process would take its default
                // action and end it instead of waiting in the signalfd.
                ASSERT_EQ(manager_setup_signals(m), 0);
                ASSERT_GE(m->signal_fd, 0);
                // A fatal assertion or an early return in body leaves body only, so control comes
                // back here and the manager is still freed.
                body(m);
                manager_free(m);
        });
}

// Raises sig (with a queued value when value >= 0) and lets the manager act on it.
std::string deliver(Manager *m, int sig, int value = -1) {
        if (value >= 0) {
                union sigval v = {};
                v.sival_int = value;
                EXPECT_EQ(sigqueue(getpid(), sig, v), 0);
        } else
                EXPECT_EQ(kill(getpid(), sig), 0);
        int r = -1;
        // The handler is called directly instead of through the event loop, so the null source and
        // the EPOLLIN mask are supplied by hand. One call is made per raised signal.
        std::string log = capture_log([&] { r = manager_dispatch_signal_fd(nullptr, m->signal_fd, EPOLLIN, m); });
        EXPECT_EQ(r, 0) << log;
        return log;
}

TEST(ManagerSignals, MaskHoldsExactlyTheTakenSignals) {
        with_manager(RUNTIME_SCOPE_SYSTEM, [](Manager *) {
                sigset_t ss;
                // With a null new set the first argument is ignored and the current mask is merely
                // read.
                ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &ss), 0);
                for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGWINCH, SIGPWR})
                        EXPECT_TRUE(sigismember(&ss, sig)) << sig;
                for (int i = 0; i <= 30 && SIGRTMIN + i <= SIGRTMAX; i++) {
                        // The gaps matter as much as the ranges: offsets 8 to 12, 19 and 30 must
                        // be unblocked. For i = 19 all three ranges fail, taken is false, and
                        // sigismember has to return 0.
                        bool taken = i <= 7 || (i >= 13 && i <= 18) || (i >= 20 && i <= 29);
                        EXPECT_EQ(sigismember(&ss, SIGRTMIN + i), taken) << "SIGRTMIN+" << i;
                }
                EXPECT_FALSE(sigismember(&ss, SIGQUIT));
                struct sigaction sa;
                ASSERT_EQ(sigaction(SIGCHLD, nullptr, &sa), 0);
                // SA_NOCLDSTOP keeps SIGCHLD from being raised when a child merely stops or
                // continues, so it announces terminated children.
                EXPECT_TRUE(sa.sa_flags & SA_NOCLDSTOP);
        });
}

TEST(ManagerSignals, ObjectivesPerScope) {
        struct Row {
                RuntimeScope scope;
                int rt; // SIGRTMIN + rt
                ManagerObjective objective;
                // A null entry is a check too: the log must then not contain "unhandled". That
                // separates the system row for 24, which sets no objective yet counts as handled,
                // from the user rows for 4 and 15, which end with the same objective but must log
                // the message.
                const char *logged;
        } rows[] = {
                {RUNTIME_SCOPE_SYSTEM, 24, _MANAGER_OBJECTIVE_INVALID, nullptr},
                {RUNTIME_SCOPE_USER, 24, MANAGER_EXIT, nullptr},
                {RUNTIME_SCOPE_SYSTEM, 25, MANAGER_REEXECUTE, nullptr},
                {RUNTIME_SCOPE_USER, 25, MANAGER_REEXECUTE, nullptr},
                {RUNTIME_SCOPE_SYSTEM, 13, MANAGER_HALT, nullptr},
                {RUNTIME_SCOPE_SYSTEM, 17, MANAGER_SOFT_REBOOT, nullptr},
                {RUNTIME_SCOPE_USER, 4, _MANAGER_OBJECTIVE_INVALID, "Got unhandled signal <RTMIN+4>."},
                {RUNTIME_SCOPE_USER, 15, _MANAGER_OBJECTIVE_INVALID, "Got unhandled signal <RTMIN+15>."},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::string(row.scope == RUNTIME_SCOPE_SYSTEM ? "system" : "user") + " RTMIN+" +
                             std::to_string(row.rt));
                // A fresh manager per row keeps an objective set by one signal from being seen by
                // the next row.
                with_manager(row.scope, [&](Manager *m) {
                        std::string log = deliver(m, SIGRTMIN + row.rt);
                        EXPECT_EQ(m->objective, row.objective) << log;
                        if (row.logged) {
                                EXPECT_LOGGED(log, row.logged);
                        } else {
                                EXPECT_EQ(log.find("unhandled"), std::string::npos) << log;
                        }
                });
        }
}

TEST(ManagerSignals, ControlCommands) {
        with_manager(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                log_set_max_level(LOG_INFO);
                int before = log_get_max_level();
                // Spelled out instead of using deliver, which has no place for setting the level
                // between the start of the capture and the dispatch. Setting it there makes sure
                // the manager meets LOG_INFO, the value held in before, when the command arrives.
                std::string log = capture_log([&] {
                        log_set_max_level(LOG_INFO);
                        union sigval v = {};
                        // 0x103 is 0x100 plus the wanted level, 3, which is the level expected
                        // after the dispatch.
                        v.sival_int = 0x103;
                        EXPECT_EQ(sigqueue(getpid(), SIGRTMIN + 18, v), 0);
                        EXPECT_EQ(manager_dispatch_signal_fd(nullptr, m->signal_fd, EPOLLIN, m), 0);
                });
                EXPECT_EQ(log_get_max_level(), 3);
                EXPECT_TRUE(m->log_level_overridden);
                EXPECT_EQ(m->original_log_level, before);

                // Trimming goes through the shared handler, which logs the command it took.
                log = deliver(m, SIGRTMIN + 18, 0x300);
                EXPECT_LOGGED(log, "with command 0x00000300.");
                log = deliver(m, SIGRTMIN + 18, 0x4242);
                EXPECT_LOGGED(log, "with unknown command 0x00004242, ignoring.");
                // Sent with kill, so the same signal arrives with no value attached and must be
                // told apart from a queued one.
                log = deliver(m, SIGRTMIN + 18);
                EXPECT_LOGGED(log, "without command value, ignoring.");

                // Debug, then back to the remembered level.
                deliver(m, SIGRTMIN + 22);
                EXPECT_EQ(log_get_max_level(), LOG_DEBUG);
                capture_log([&] {
                        EXPECT_EQ(kill(getpid(), SIGRTMIN + 23), 0);
                        EXPECT_EQ(manager_dispatch_signal_fd(nullptr, m->signal_fd, EPOLLIN, m), 0);
                });
                // The level returned to is the LOG_INFO from before the first override, not the 3
                // set by the 0x103 command: later overrides must not replace the remembered level.
                EXPECT_EQ(log_get_max_level(), before);
        });
}

TEST(ManagerSignals, SigchldSwitchesTheCollectorOn) {
        with_manager(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                ASSERT_EQ(vx_event_add_defer(m->event_loop, &m->sigchld_event_source, manager_dispatch_sigchld, m), 0);
                // Switched off first, so that finding it on at the end can only be the work of the
                // SIGCHLD dispatch.
                ASSERT_EQ(vx_event_source_set_enabled(m->sigchld_event_source, VX_EVENT_OFF), 0);
                pid_t p = fork();
                ASSERT_GE(p, 0);
                if (p == 0)
                        vxtest::exit_child(0);
                std::string log = capture_log([&] {
                        // The exit's SIGCHLD is pending in the signalfd.
                        for (int i = 0; i < 100; i++) {
                                sigset_t pending;
                                sigpending(&pending);
                                if (sigismember(&pending, SIGCHLD))
                                        break;
                                // Waits at most 100 times 10 ms, about one second, for the child
                                // to exit. sigpending can see the signal because it is blocked,
                                // and looking does not consume it, so the dispatch still finds it.
                                usleep(10000);
                        }
                        EXPECT_EQ(manager_dispatch_signal_fd(nullptr, m->signal_fd, EPOLLIN, m), 0);
                });
                EXPECT_LOGGED(log, "Received SIGCHLD from PID " + std::to_string(p));
                int enabled = 0;
                ASSERT_GE(vx_event_source_get_enabled(m->sigchld_event_source, &enabled), 0);
                EXPECT_EQ(enabled, VX_EVENT_ON);
                // The test never waits for the child itself and runs no event loop, so the
                // collector is called once by hand.
                capture_log([&] { EXPECT_EQ(manager_dispatch_sigchld(m->sigchld_event_source, m), 0); });
        });
}

// SIGUSR2 logs the whole dump; the jobs command of SIGRTMIN+18 only the jobs, indented by two spaces.
TEST(ManagerSignals, Dumps) {
        with_manager(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                // The units' dump looks for their drop-ins: an empty search path of the sandbox's own.
                ASSERT_EQ(mkdir("/run/units", 0755), 0);
                ASSERT_EQ(vxtest::set_unit_search_path(m, "/run/units"), 0);
                log_set_max_level(LOG_INFO);
                // Queues a start job for sigpwr.target, which gives both dumps below a unit and a
                // job to show.
                deliver(m, SIGPWR);
                std::string log = deliver(m, SIGUSR2);
                EXPECT_LOGGED(log, "Manager: vexmora ");
                EXPECT_LOGGED(log, " Unit sigpwr.target:");
                EXPECT_LOGGED(log, "\tAction: sigpwr.target -> start");

                log = deliver(m, SIGRTMIN + 18, 0x500);
                EXPECT_LOGGED(log, "  -> Job ");
                // The two leading spaces are the indentation under test: the same line begins
                // directly with the tab in the full dump above.
                EXPECT_LOGGED(log, "  \tAction: sigpwr.target -> start");
                EXPECT_EQ(log.find("Manager:"), std::string::npos) << log;
                EXPECT_EQ(log.find(" Unit "), std::string::npos) << log;
        });
}

TEST(ManagerSignals, SpecialUnits) {
        struct Row {
                RuntimeScope scope;
                int sig;
                const char *unit; // nullptr: no job at all
                JobType type;
        } rows[] = {
                {RUNTIME_SCOPE_SYSTEM, SIGUSR1, "dbus.service", JOB_START},
                {RUNTIME_SCOPE_USER, SIGUSR1, "dbus.service", JOB_START},
                {RUNTIME_SCOPE_SYSTEM, SIGINT, "ctrl-alt-del.target", JOB_START},
                {RUNTIME_SCOPE_USER, SIGINT, "exit.target", JOB_START},
                {RUNTIME_SCOPE_USER, SIGTERM, "exit.target", JOB_START},
                {RUNTIME_SCOPE_SYSTEM, SIGPWR, "sigpwr.target", JOB_START},
                {RUNTIME_SCOPE_USER, SIGPWR, nullptr, JOB_START},
                {RUNTIME_SCOPE_SYSTEM, SIGWINCH, "kbrequest.target", JOB_START},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::string(row.scope == RUNTIME_SCOPE_SYSTEM ? "system " : "user ") + strsignal(row.sig));
                with_manager(row.scope, [&](Manager *m) {
                        // Set by hand so that the false expected at the end shows that starting
                        // the special unit cleared it.
                        m->ready_status_sent = true;
                        std::string log = deliver(m, row.sig);
                        if (!row.unit) {
                                EXPECT_TRUE(hashmap_isempty(m->jobs)) << log;
                                return;
                        }
                        // The signal itself must have loaded the unit and queued its job, since
                        // nothing else here does. Both pointers are asserted before use, so a
                        // missing unit ends this row instead of crashing.
                        auto *u = static_cast<Unit *>(hashmap_get(m->units, row.unit));
                        ASSERT_NE(u, nullptr) << log;
                        ASSERT_NE(u->job, nullptr) << log;
                        EXPECT_EQ(u->job->type, row.type);
                        EXPECT_LOGGED(log, std::string("Activating special unit ") + row.unit + "...");
                        EXPECT_FALSE(m->ready_status_sent);
                });
        }
}

// With a burst action the eighth press within the window runs it; without one every press starts the target.
TEST(ManagerSignals, CtrlAltDelBurst) {
        for (EmergencyAction action : {EMERGENCY_ACTION_NONE, EMERGENCY_ACTION_REBOOT_FORCE}) {
                SCOPED_TRACE(emergency_action_to_string(action));
                with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                        // A known starting objective makes the change to MANAGER_REBOOT visible,
                        // and lets each earlier press prove that it changed nothing.
                        m->objective = MANAGER_OK;
                        m->ctrl_alt_del_burst_action = action;
                        for (int i = 0; i < 8; i++) {
                                std::string log = deliver(m, SIGINT);
                                // i counts from 0, so 0 to 6 are the seven permitted presses and 7
                                // is the eighth. The presses follow each other without a pause
                                // because all eight must fall within the 2 s window.
                                if (i == 7 && action != EMERGENCY_ACTION_NONE) {
                                        EXPECT_LOGGED(log, "Forcibly rebooting: Ctrl-Alt-Del was pressed more than 7 "
                                                           "times within 2s");
                                        EXPECT_EQ(m->objective, MANAGER_REBOOT);
                                } else {
                                        EXPECT_LOGGED(log, "Activating special unit ctrl-alt-del.target...");
                                        EXPECT_EQ(m->objective, MANAGER_OK);
                                }
                        }
                });
        }
}

// Reload and re-execution want 16 MiB free under /run/vexmora; SIGRTMIN+25 skips the check.
TEST(ManagerSignals, RunSpaceCheck) {
        struct Row {
                bool small;
                // 0 stands for SIGRTMIN+25 and is replaced when the signal is delivered.
                int sig;
                ManagerObjective objective;
                const char *refusal;
        } rows[] = {
                {false, SIGHUP, MANAGER_RELOAD, nullptr},
                {false, SIGTERM, MANAGER_REEXECUTE, nullptr},
                {true, SIGHUP, _MANAGER_OBJECTIVE_INVALID,
                 "Refusing to reload, not enough space available on /run/vexmora/."},
                {true, SIGTERM, _MANAGER_OBJECTIVE_INVALID,
                 "Refusing to reexecute, not enough space available on /run/vexmora/."},
                {true, 0, MANAGER_REEXECUTE, nullptr}, // SIGRTMIN+25
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::to_string(row.small) + " " + std::to_string(row.sig));
                with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                        ASSERT_EQ(mkdir("/run/vexmora", 0755) == 0 || errno == EEXIST, true);
                        if (row.small) {
                                // A 4 MiB tmpfs over the directory can never offer the 16 MiB
                                // asked for, however much room the sandbox's /run has. The mount
                                // point has to exist beforehand.
                                ASSERT_EQ(mount("tmpfs", "/run/vexmora", "tmpfs", 0, "size=4m"), 0) << strerror(errno);
                        }
                        std::string log = deliver(m, row.sig ? row.sig : SIGRTMIN + 25);
                        EXPECT_EQ(m->objective, row.objective) << log;
                        if (row.refusal) {
                                EXPECT_LOGGED(log, row.refusal);
                        }
                        // Done inside body, hence before the manager is freed; the result is
                        // dropped, so a failed unmount does not fail the row.
                        if (row.small)
                                (void) umount("/run/vexmora");
                });
        }
}

TEST(ManagerSignals, TellsItsSupervisorTheSignalLevel) {
        // with_manager would be too late here: it hands over a manager whose signals are already
        // set up, whereas the receiver and NOTIFY_SOCKET must be in place before the manager is
        // created.
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                vxtest::NotifyReceiver receiver(vxtest::NotifyReceiver::abstract_name());
                ASSERT_EQ(setenv("NOTIFY_SOCKET", receiver.address().c_str(), 1), 0);
                ASSERT_NO_FATAL_FAILURE(user_runtime_dir());
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kTestRun, &m), 0);
                ASSERT_EQ(manager_setup_signals(m), 0);
                auto msg = receiver.next();
                // Asserted before the dereference below, so a message that never comes ends the
                // test cleanly.
                ASSERT_TRUE(msg.has_value());
                EXPECT_EQ(msg->payload, "X_VEXMORA_SIGNALS_LEVEL=2");
                manager_free(m);
        });
}

} // namespace
