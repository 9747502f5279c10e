// Signalling a unit's processes: the stop phases by KillMode=, client requests with their bus errors, and
// the report of left-over processes. The processes are real children in the unit's cgroup of a cgroup
// sandbox, each reporting every signal it receives on a pipe.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bus-error.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "kill.h"
#include "log-capture.h"
#include "manager.h"
#include "pidref.h"
#include "unit.h"
#include "signal-util.h"
#include "vexmora/vx-bus-error.h"

namespace {

using vxtest::Layout;
using vxtest::with_layout;

// What a child reports for each signal: its number and, for a queued one, the value.
struct Heard {
        int signo;
        int code;
        int value;
};

int record_fd = -1;

void record(int sig, siginfo_t *si, void *) {
        Heard h = {sig, si->si_code, si->si_code == SI_QUEUE ? si->si_value.sival_int : 0};
        (void) !write(record_fd, &h, sizeof h);
}

// Delivered after every standard signal sent before it: the end of a report.
const int kMarker = SIGRTMAX;

// A child in a cgroup that reports the signals it receives until it is killed.
class SignalChild {
      public:
        SignalChild(const std::string &cgroup_dir, const char *name = "sleep") {
                int p[2], ready[2];
                if (pipe2(p, O_CLOEXEC) < 0 || pipe2(ready, O_CLOEXEC) < 0)
                        throw std::runtime_error("pipe2");
                pid_ = fork();
                if (pid_ < 0)
                        throw std::runtime_error("fork");
                if (pid_ == 0) {
                        close(p[0]);
                        record_fd = p[1];
                        int fd = open((cgroup_dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
                        if (fd < 0 || write(fd, "0", 1) != 1)
                                _exit(255);
                        (void) prctl(PR_SET_NAME, name);
                        struct sigaction sa = {};
                        sa.sa_sigaction = record;
                        sa.sa_flags = SA_SIGINFO | SA_RESTART;
                        sigfillset(&sa.sa_mask);
                        for (int sig = 1; sig <= SIGRTMAX; sig++)
                                if (sig != SIGKILL && sig != SIGSTOP)
                                        (void) sigaction(sig, &sa, nullptr);
                        sigset_t none;
                        sigemptyset(&none);
                        (void) sigprocmask(SIG_SETMASK, &none, nullptr);
                        (void) !write(ready[1], "x", 1);
                        for (;;)
                                pause();
                }
                close(p[1]);
                close(ready[1]);
                read_.reset(p[0]);
                char c;
                bool up = read(ready[0], &c, 1) == 1;
                close(ready[0]);
                if (!up || pidref_set_pid(&ref_, pid_) < 0)
                        throw std::runtime_error("child did not come up");
        }
        ~SignalChild() {
                pidref_done(&ref_);
                if (pid_ > 0) {
                        (void) kill(pid_, SIGKILL);
                        (void) waitpid(pid_, nullptr, 0);
                }
        }
        SignalChild(const SignalChild &) = delete;
        SignalChild &operator=(const SignalChild &) = delete;

        pid_t pid() const { return pid_; }
        const PidRef *ref() const { return &ref_; }

        // The signals received since the last report, as "TERM", "CONT", or "USR1=7" for a queued value,
        // sorted: the kernel delivers pending signals by number, not in the order they were sent.
        std::vector<std::string> received() {
                std::vector<std::string> out;
                if (kill(pid_, kMarker) < 0)
                        return {"(gone)"};
                for (;;) {
                        struct pollfd pfd = {read_.get(), POLLIN, 0};
                        if (poll(&pfd, 1, 5000) <= 0)
                                return out.push_back("(timeout)"), out;
                        Heard h;
                        if (read(read_.get(), &h, sizeof h) != sizeof h)
                                return out.push_back("(eof)"), out;
                        if (h.signo == kMarker) {
                                std::sort(out.begin(), out.end());
                                return out;
                        }
                        std::string s = signal_to_string(h.signo);
                        if (h.code == SI_QUEUE)
                                s += "=" + std::to_string(h.value);
                        out.push_back(s);
                }
        }
        // Whether the child dies of SIGKILL within a few seconds; it is reaped then.
        bool killed() {
                for (int i = 0; i < 500; i++) {
                        int status;
                        pid_t r = waitpid(pid_, &status, WNOHANG);
                        if (r == pid_) {
                                pid_ = 0;
                                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                        }
                        usleep(10000);
                }
                return false;
        }
        // Lets the child end and reaps it; the reference stays set, naming a process that is gone.
        void end() {
                (void) kill(pid_, SIGKILL);
                (void) waitpid(pid_, nullptr, 0);
                pid_ = 0;
        }

      private:
        pid_t pid_ = 0;
        PidRef ref_ = PIDREF_NULL;
        OwnedFd read_;
};

using Signals = std::vector<std::string>;

// A unit of a type with kill settings and a main and a control process the test sets.
struct KillUnit {
        vxtest::ContextUnit base;
        KillContext kill;
        PidRef main;
        PidRef control;
        bool alien;
};

KillUnit *kill_unit(Unit *u) {
        return reinterpret_cast<KillUnit *>(u);
}

struct UnitKillTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        Manager *m = nullptr;
        Unit *u = nullptr;

        UnitKillTest() {
                UnitVTable &v = services.table();
                v.object_size = sizeof(KillUnit);
                v.kill_context_offset = offsetof(KillUnit, kill);
                v.main_pid = [](Unit *unit, bool *ret_is_alien) -> PidRef * {
                        KillUnit *k = kill_unit(unit);
                        if (ret_is_alien)
                                *ret_is_alien = k->alien;
                        return pidref_is_set(&k->main) ? &k->main : nullptr;
                };
                v.control_pid = [](Unit *unit) -> PidRef * {
                        KillUnit *k = kill_unit(unit);
                        return pidref_is_set(&k->control) ? &k->control : nullptr;
                };
                v.done = [](Unit *unit) {
                        KillUnit *k = kill_unit(unit);
                        pidref_done(&k->main);
                        pidref_done(&k->control);
                        exec_command_done(&k->base.command);
                };
        }
        ~UnitKillTest() override { manager_free(m); }

        // A manager and a unit with a realized cgroup; the signals are set apart so that every phase's
        // signal can be told from the others and heard by the children.
        void set_up() {
                ASSERT_GE(cg_unified_cached(true), 0);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
                KillUnit *k = vxtest::make_unit<KillUnit>(m, "victim.service");
                ASSERT_NE(k, nullptr);
                u = &k->base.meta;
                u->load_state = UNIT_LOADED;
                k->main = PIDREF_NULL;
                k->control = PIDREF_NULL;
                k->kill.restart_kill_signal = SIGINT;
                k->kill.final_kill_signal = SIGUSR2;
                ASSERT_EQ(unit_realize_cgroup(u), 0);
        }
        KillContext &settings() { return kill_unit(u)->kill; }
        std::string dir() {
                OwnedStr fs;
                EXPECT_EQ(cg_get_path(VEXMORA_CGROUP_CONTROLLER, unit_get_cgroup_runtime(u)->cgroup_path, nullptr,
                                      fs.put()),
                          0);
                return fs ? fs.get() : "";
        }
        void set_main(const SignalChild &c, bool alien = false) {
                ASSERT_EQ(pidref_copy(c.ref(), &kill_unit(u)->main), 0);
                kill_unit(u)->alien = alien;
        }
        void set_control(const SignalChild &c) { ASSERT_EQ(pidref_copy(c.ref(), &kill_unit(u)->control), 0); }
};

const Signals kNone = {};
const Signals kTerm = {"CONT", "TERM"};

// What each phase signals, by KillMode=: main and control always, the rest of the cgroup only for
// control-group, and for mixed in the kill phase; each process once.
TEST_F(UnitKillTest, KillContextByModeAndOperation) {
        struct Row {
                KillMode mode;
                KillOperation op;
                Signals main_and_control, stray;
                int wait;
        };
        const Row rows[] = {
                {KILL_CONTROL_GROUP, KILL_TERMINATE, kTerm, kTerm, true},
                {KILL_CONTROL_GROUP, KILL_TERMINATE_AND_LOG, kTerm, kTerm, true},
                {KILL_CONTROL_GROUP, KILL_RESTART, {"CONT", "INT"}, {"CONT", "INT"}, true},
                {KILL_PROCESS, KILL_TERMINATE, kTerm, kNone, true},
                {KILL_PROCESS, KILL_KILL, {"CONT", "USR2"}, kNone, true},
                {KILL_MIXED, KILL_TERMINATE, kTerm, kNone, true},
                {KILL_MIXED, KILL_KILL, {"CONT", "USR2"}, {"CONT", "USR2"}, true},
                {KILL_NONE, KILL_KILL, kNone, kNone, false},
                {KILL_CONTROL_GROUP, KILL_WATCHDOG, {"ABRT", "CONT"}, {"ABRT", "CONT"}, true},
        };
        with_layout(Layout::Full, [&] {
                set_up();
                SignalChild main(dir()), control(dir()), stray(dir());
                set_main(main);
                set_control(control);
                for (const Row &row : rows) {
                        SCOPED_TRACE(std::string(kill_mode_to_string(row.mode)) + " " + std::to_string(row.op));
                        settings().kill_mode = row.mode;
                        EXPECT_EQ(unit_kill_context(u, row.op), row.wait);
                        EXPECT_EQ(main.received(), row.main_and_control);
                        EXPECT_EQ(control.received(), row.main_and_control);
                        EXPECT_EQ(stray.received(), row.stray);
                }
        });
}

// What there is to wait for: a process of the manager's own, signalled or gone already, never an alien one;
// a walk that finds only the excluded main process adds nothing.
TEST_F(UnitKillTest, KillContextWaitsOnlyForOwnProcesses) {
        with_layout(Layout::Full, [&] {
                set_up();
                SignalChild main(dir());
                for (bool alien : {false, true}) {
                        SCOPED_TRACE(alien ? "alien" : "child");
                        set_main(main, alien);
                        EXPECT_EQ(unit_kill_context(u, KILL_TERMINATE), !alien);
                        EXPECT_EQ(main.received(), kTerm);
                        pidref_done(&kill_unit(u)->main);
                }
                main.end();
                for (bool alien : {false, true}) {
                        set_main(main, alien);
                        EXPECT_EQ(unit_kill_context(u, KILL_TERMINATE), !alien);
                        pidref_done(&kill_unit(u)->main);
                }
        });
}

// SendSIGHUP= adds SIGHUP to the terminate phases, to the main process and to the cgroup, unless the
// phase's signal is SIGHUP already.
TEST_F(UnitKillTest, KillContextSendsSighup) {
        struct Row {
                int kill_signal;
                KillOperation op;
                Signals heard;
        };
        const Row rows[] = {
                {SIGTERM, KILL_TERMINATE, {"CONT", "HUP", "TERM"}},
                {SIGHUP, KILL_TERMINATE, {"CONT", "HUP"}},
                {SIGTERM, KILL_RESTART, {"CONT", "INT"}},
        };
        with_layout(Layout::Full, [&] {
                set_up();
                SignalChild main(dir()), stray(dir());
                set_main(main);
                settings().send_sighup = true;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.kill_signal);
                        settings().kill_signal = row.kill_signal;
                        EXPECT_EQ(unit_kill_context(u, row.op), true);
                        EXPECT_EQ(main.received(), row.heard);
                        EXPECT_EQ(stray.received(), row.heard);
                }
        });
}

// The phases that log name each process they signal, except our own helpers.
TEST_F(UnitKillTest, KillContextLogsKilledProcesses) {
        with_layout(Layout::Full, [&] {
                set_up();
                SignalChild main(dir(), "daemon"), stray(dir(), "worker"), helper(dir(), "(vx-rmrf)");
                set_main(main);
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(unit_kill_context(u, KILL_KILL), true); });
                // Once: the walk leaves the main process to its own step.
                std::string killing_main =
                        "Killing process " + std::to_string(main.pid()) + " (daemon) with signal SIGUSR2.";
                EXPECT_LOGGED(log, killing_main);
                EXPECT_EQ(log.find(killing_main, log.find(killing_main) + 1), std::string::npos) << log;
                EXPECT_LOGGED(log, "Killing process " + std::to_string(stray.pid()) + " (worker) with signal SIGUSR2.");
                EXPECT_EQ(log.find("(vx-rmrf)"), std::string::npos) << log;
                EXPECT_EQ(helper.received(), Signals({"CONT", "USR2"}));

                log = vxtest::capture_log([&] { EXPECT_EQ(unit_kill_context(u, KILL_TERMINATE), true); });
                EXPECT_EQ(log.find("Killing process"), std::string::npos) << log;
        });
}

struct KillRequest {
        KillWhom whom;
        int sig;
        int code;
        Signals main, control, stray;
};

// Client requests to a unit whose main and control process and a further process run.
TEST_F(UnitKillTest, KillRequests) {
        const KillRequest rows[] = {
                {KILL_MAIN, SIGTERM, SI_USER, {"TERM"}, kNone, kNone},
                {KILL_CONTROL_FAIL, SIGTERM, SI_USER, kNone, {"TERM"}, kNone},
                {KILL_ALL, SIGTERM, SI_USER, {"TERM"}, {"TERM"}, {"TERM"}},
                {KILL_ALL_FAIL, SIGHUP, SI_USER, {"HUP"}, {"HUP"}, {"HUP"}},
                // A queued value reaches only the processes the client can name.
                {KILL_ALL, SIGUSR1, SI_QUEUE, {"USR1=7"}, {"USR1=7"}, kNone},
                {KILL_MAIN_FAIL, SIGUSR1, SI_QUEUE, {"USR1=7"}, kNone, kNone},
        };
        with_layout(Layout::Full, [&] {
                set_up();
                SignalChild main(dir()), control(dir()), stray(dir());
                set_main(main);
                set_control(control);
                for (const KillRequest &row : rows) {
                        SCOPED_TRACE(std::string(kill_whom_to_string(row.whom)) + " SIG" + signal_to_string(row.sig));
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        EXPECT_EQ(unit_kill(u, row.whom, row.sig, row.code, 7, &error), 0);
                        EXPECT_FALSE(vx_bus_error_is_set(&error)) << error.message;
                        EXPECT_EQ(main.received(), row.main);
                        EXPECT_EQ(control.received(), row.control);
                        EXPECT_EQ(stray.received(), row.stray);
                }
        });
}

// What cannot be killed, and a -fail kind that finds nothing: the bus errors.
TEST_F(UnitKillTest, KillRequestRefusals) {
        const char *no_such = "org.freedesktop.vexmora1.NoSuchProcess";
        with_layout(Layout::Full, [&] {
                set_up();
                auto refused = [&](KillWhom whom, int code, const char *name, const std::string &message) {
                        SCOPED_TRACE(kill_whom_to_string(whom));
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        EXPECT_LT(unit_kill(u, whom, SIGTERM, code, 0, &error), 0);
                        EXPECT_STREQ(error.name, name);
                        EXPECT_EQ(error.message ? error.message : "", message);
                };
                auto answers = [&](KillWhom whom, int sig) {
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        int r = unit_kill(u, whom, sig, SI_USER, 0, &error);
                        EXPECT_EQ(r, 0) << kill_whom_to_string(whom) << ": " << error.message;
                };

                refused(KILL_MAIN, SI_USER, no_such, "No main process to kill");
                refused(KILL_CONTROL_FAIL, SI_USER, no_such, "No control process to kill");

                // A main process that has exited: main is content, main-fail is told.
                {
                        SignalChild gone(dir());
                        set_main(gone);
                        gone.end();
                        answers(KILL_MAIN, SIGTERM);
                        refused(KILL_MAIN_FAIL, SI_USER, no_such, "No matching processes to kill");
                        pidref_done(&kill_unit(u)->main);
                }

                // An empty cgroup: all answers 0, all-fail says that nothing was killed, by the walk and by
                // cgroup.kill alike.
                for (int sig : {SIGTERM, SIGKILL}) {
                        SCOPED_TRACE(sig);
                        std::string log = vxtest::capture_log([&] { answers(KILL_ALL, sig); });
                        EXPECT_EQ(log.find("Killed unit cgroup"), std::string::npos) << log;
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        EXPECT_EQ(unit_kill(u, KILL_ALL_FAIL, sig, SI_USER, 0, &error), -ESRCH);
                        EXPECT_STREQ(error.message, "No matching processes to kill");
                }

                services.table().main_pid = nullptr;
                refused(KILL_MAIN_FAIL, SI_USER, no_such, "service units have no main processes");
                services.table().control_pid = nullptr;
                refused(KILL_CONTROL, SI_QUEUE, no_such, "service units have no control processes");

                // Without processes and without a cgroup context there is nothing to kill at all.
                size_t offset = services.table().cgroup_context_offset;
                services.table().cgroup_context_offset = 0;
                refused(KILL_ALL, SI_USER, "org.freedesktop.DBus.Error.NotSupported",
                        "Unit type does not support process killing.");
                services.table().cgroup_context_offset = offset;
        });
}

// SIGKILL to all goes through cgroup.kill when the kernel has it: nothing is walked, and everyone dies.
TEST_F(UnitKillTest, KillAllWithSigkillUsesCgroupKill) {
        with_layout(Layout::Full, [&] {
                set_up();
                SignalChild stray(dir());
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(unit_kill(u, KILL_ALL_FAIL, SIGKILL, SI_USER, 0, &error), 0); });
                EXPECT_FALSE(vx_bus_error_is_set(&error)) << error.message;
                EXPECT_LOGGED(log, "Killed unit cgroup with SIGKILL on client request.");
                EXPECT_EQ(log.find("Sending signal SIGKILL to process"), std::string::npos) << log;
                EXPECT_TRUE(stray.killed());
        });
}

// Without cgroup.kill (the legacy layout) SIGKILL to all walks the cgroup instead.
TEST_F(UnitKillTest, KillAllWithSigkillWalksWithoutCgroupKill) {
        with_layout(Layout::Legacy, [&] {
                set_up();
                SignalChild stray(dir());
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(unit_kill(u, KILL_ALL_FAIL, SIGKILL, SI_USER, 0, &error), 0); });
                EXPECT_FALSE(vx_bus_error_is_set(&error)) << error.message;
                EXPECT_LOGGED(log, "Sending signal SIGKILL to process " + std::to_string(stray.pid()) +
                                           " (sleep) on client request.");
                EXPECT_EQ(log.find("Killed unit cgroup"), std::string::npos) << log;
                EXPECT_TRUE(stray.killed());
        });
}

// The first failure is the one the client hears of; later ones are only logged.
TEST_F(UnitKillTest, KillRequestReportsFirstFailure) {
        with_layout(Layout::Full, [&] {
                set_up();
                // A process of another system cannot be signalled from here.
                KillUnit *k = kill_unit(u);
                k->control = PidRef{.pid = 4242, .fd = -EREMOTE, .pidfd_id = 0};
                k->main = PidRef{.pid = 4343, .fd = -EREMOTE, .pidfd_id = 0};
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(unit_kill(u, KILL_ALL, SIGTERM, SI_USER, 0, &error), -EREMOTE); });
                ASSERT_NE(error.message, nullptr);
                EXPECT_EQ(std::string(error.message)
                                  .rfind("Failed to send signal SIGTERM to control process 4242 (n/a): ", 0),
                          0u)
                        << error.message;
                EXPECT_LOGGED(log, "Failed to send signal SIGTERM to main process 4343 (n/a) on client request");
        });
}

// Left-over processes are reported at start (debug) and after stop (info); our helpers are not counted.
TEST_F(UnitKillTest, LeftoverProcesses) {
        with_layout(Layout::Full, [&] {
                set_up();
                EXPECT_EQ(unit_warn_leftover_processes(u, true), 0) << "empty";
                {
                        // Below the unit's own cgroup counts too.
                        ASSERT_EQ(mkdir((dir() + "/sub").c_str(), 0755), 0);
                        {
                                SignalChild nested(dir() + "/sub", "sleep");
                                EXPECT_GT(unit_warn_leftover_processes(u, false), 0);
                        }
                        EXPECT_EQ(rmdir((dir() + "/sub").c_str()), 0);
                }
                {
                        SignalChild helper(dir(), "(vx-rmrf)");
                        std::string log = vxtest::capture_log([&] {
                                EXPECT_EQ(unit_warn_leftover_processes(u, true), 0);
                                EXPECT_EQ(unit_warn_leftover_processes(u, false), 0);
                        });
                        EXPECT_EQ(log.find("(vx-rmrf)"), std::string::npos) << log;
                        EXPECT_EQ(helper.received(), kNone);
                }
                SignalChild stray(dir(), "sleep");
                std::string pid = std::to_string(stray.pid());
                std::string log = vxtest::capture_log([&] { EXPECT_GT(unit_warn_leftover_processes(u, true), 0); });
                // The console writes the second line on a line of its own.
                EXPECT_LOGGED(log, "Found left-over process " + pid +
                                           " (sleep) in control group while starting unit. Ignoring.\n");
                EXPECT_LOGGED(log, "This usually indicates unclean termination of a previous run, or service "
                                   "implementation deficiencies.");
                log = vxtest::capture_log([&] {
                        log_set_max_level(LOG_INFO);
                        EXPECT_GT(unit_warn_leftover_processes(u, true), 0);
                        EXPECT_GT(unit_warn_leftover_processes(u, false), 0);
                });
                EXPECT_EQ(log.find("Found left-over"), std::string::npos) << log;
                EXPECT_LOGGED(log, "Unit process " + pid + " (sleep) remains running after unit stopped.");
                EXPECT_EQ(stray.received(), kNone);
        });
}

} // namespace
