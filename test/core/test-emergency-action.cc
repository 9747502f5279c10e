// Emergency actions: parsing per scope, carrying them out on a test-run manager (targets started, objectives set,
// the exit code and the reboot argument), their refusals, and the immediate ones in a PID namespace of their own.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "emergency-action.h"
#include "event-run.h"
#include "files.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "unit.h"
#include "virt.h"

namespace {

using vxtest::capture_log;

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// A started test-run manager of the scope in a sandbox whose /run (where the reboot argument goes) is its own.
void with_manager(RuntimeScope scope, const std::function<void(Manager *)> &body) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                vxtest::ScriptedUnitType services{UNIT_SERVICE};
                vxtest::ScriptedUnitType targets{UNIT_TARGET};
                ASSERT_EQ(mkdir("/run/user", 0755), 0);
                ASSERT_EQ(mkdir("/run/user/0", 0700), 0);
                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/0", 1), 0);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(scope, kTestRun, &m), 0);
                m->objective = MANAGER_OK;
                m->service_watchdogs = true;
                body(m);
                manager_free(m);
        });
}

bool start_queued(Manager *m, const char *target) {
        Unit *u = manager_get_unit(m, target);
        return u && u->job && u->job->type == JOB_START && u->job->irreversible;
}

std::string reboot_param() {
        if (access("/run/vexmora/reboot-param", F_OK) < 0)
                return "<none>";
        return vxtest::read_file("/run/vexmora/reboot-param");
}

TEST(EmergencyAction, ParsePerScope) {
        struct Row {
                const char *text;
                RuntimeScope scope;
                int r;
                EmergencyAction action;
        } rows[] = {
                {"none", RUNTIME_SCOPE_USER, 0, EMERGENCY_ACTION_NONE},
                {"exit", RUNTIME_SCOPE_USER, 0, EMERGENCY_ACTION_EXIT},
                {"exit-force", RUNTIME_SCOPE_USER, 0, EMERGENCY_ACTION_EXIT_FORCE},
                {"reboot", RUNTIME_SCOPE_USER, -EOPNOTSUPP, EMERGENCY_ACTION_NONE},
                {"poweroff-immediate", RUNTIME_SCOPE_USER, -EOPNOTSUPP, EMERGENCY_ACTION_NONE},
                {"reboot", RUNTIME_SCOPE_SYSTEM, 0, EMERGENCY_ACTION_REBOOT},
                {"halt-immediate", RUNTIME_SCOPE_SYSTEM, 0, EMERGENCY_ACTION_HALT_IMMEDIATE},
                {"soft-reboot-force", RUNTIME_SCOPE_SYSTEM, 0, EMERGENCY_ACTION_SOFT_REBOOT_FORCE},
                {"Reboot", RUNTIME_SCOPE_SYSTEM, -EINVAL, EMERGENCY_ACTION_NONE},
                {"", RUNTIME_SCOPE_SYSTEM, -EINVAL, EMERGENCY_ACTION_NONE},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.text);
                EmergencyAction a = EMERGENCY_ACTION_NONE;
                EXPECT_EQ(parse_emergency_action(row.text, row.scope, &a), row.r);
                EXPECT_EQ(a, row.action);
        }
        for (int i = 0; i < _EMERGENCY_ACTION_MAX; i++)
                EXPECT_EQ(emergency_action_from_string(emergency_action_to_string(EmergencyAction(i))), i);
        EXPECT_EQ(_EMERGENCY_ACTION_MAX, 16);
}

TEST(EmergencyAction, CarriedOut) {
        bool container = detect_container() > 0;
        struct Row {
                const char *what;
                RuntimeScope scope;
                EmergencyAction action;
                EmergencyActionFlags flags;
                const char *reboot_arg;
                int exit_status;
                bool shutdown_queued;
                bool watchdogs;
                ManagerObjective objective; // _MANAGER_OBJECTIVE_INVALID: unchanged
                const char *target;         // whose start is queued, or NULL for none
                int exit_code;
                const char *param; // the reboot argument file afterwards
                const char *logged;
        } rows[] = {
                {"reboot-force with an argument", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_REBOOT_FORCE,
                 EMERGENCY_ACTION_WARN, "x", -1, false, true, MANAGER_REBOOT, nullptr, 9, "x\n",
                 "Forcibly rebooting: testing"},
                {"reboot starts its target", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_REBOOT, EmergencyActionFlags(0),
                 "again", -1, false, true, _MANAGER_OBJECTIVE_INVALID, "reboot.target", 9, "again\n",
                 "Rebooting: testing"},
                {"reboot while shutdown starts", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_REBOOT, EMERGENCY_ACTION_WARN,
                 "y", -1, true, true, _MANAGER_OBJECTIVE_INVALID, nullptr, 9, "<none>",
                 "Shutdown is already active. Skipping emergency action request reboot."},
                {"forced while shutdown starts", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_HALT_FORCE,
                 EMERGENCY_ACTION_WARN, nullptr, -1, true, true, MANAGER_HALT, nullptr, 9, "<none>",
                 "Forcibly halting: testing"},
                {"watchdog action with watchdogs off", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_POWEROFF_FORCE,
                 EMERGENCY_ACTION_IS_WATCHDOG | EMERGENCY_ACTION_WARN, nullptr, -1, false, false,
                 _MANAGER_OBJECTIVE_INVALID, nullptr, 9, "<none>", "Watchdog disabled! Not acting on: testing"},
                {"watchdog action with watchdogs on", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_KEXEC_FORCE,
                 EMERGENCY_ACTION_IS_WATCHDOG, nullptr, -1, false, true, MANAGER_KEXEC, nullptr, 9, "<none>",
                 "Forcibly executing kexec: testing"},
                {"user exit-force with a status", RUNTIME_SCOPE_USER, EMERGENCY_ACTION_EXIT_FORCE,
                 EMERGENCY_ACTION_WARN, nullptr, 3, false, true, MANAGER_EXIT, nullptr, 3, "<none>",
                 "Exiting immediately: testing"},
                {"user exit keeps the code", RUNTIME_SCOPE_USER, EMERGENCY_ACTION_EXIT, EmergencyActionFlags(0),
                 nullptr, -1, false, true, _MANAGER_OBJECTIVE_INVALID, "exit.target", 9, "<none>", "Exiting: testing"},
                {"system exit", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_EXIT, EMERGENCY_ACTION_WARN, nullptr, 4, false,
                 true, _MANAGER_OBJECTIVE_INVALID, container ? "exit.target" : "poweroff.target", 4, "<none>",
                 container ? "Exiting: testing" : "Doing \"poweroff\" action instead of an \"exit\" emergency action."},
                {"system exit-force", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_EXIT_FORCE, EMERGENCY_ACTION_WARN, nullptr,
                 -1, false, true, container ? MANAGER_EXIT : MANAGER_POWEROFF, nullptr, 9, "<none>",
                 container ? "Exiting immediately: testing" : "Forcibly powering off: testing"},
                {"soft-reboot", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_SOFT_REBOOT, EmergencyActionFlags(0), nullptr,
                 -1, false, true, _MANAGER_OBJECTIVE_INVALID, "soft-reboot.target", 9, "<none>",
                 "Soft-rebooting: testing"},
                {"none", RUNTIME_SCOPE_SYSTEM, EMERGENCY_ACTION_NONE, EMERGENCY_ACTION_WARN, nullptr, 5, false, true,
                 _MANAGER_OBJECTIVE_INVALID, nullptr, 9, "<none>", nullptr},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                with_manager(row.scope, [&](Manager *m) {
                        if (row.shutdown_queued) {
                                Unit *s = nullptr;
                                ASSERT_EQ(manager_load_unit(m, "shutdown.target", nullptr, nullptr, &s), 0);
                                ASSERT_GE(manager_add_job_by_name_and_warn(m, JOB_START, "shutdown.target", JOB_REPLACE,
                                                                           nullptr, nullptr),
                                          0);
                                ASSERT_NE(s->job, nullptr);
                        }
                        m->service_watchdogs = row.watchdogs;
                        m->exit_code = 9; // set earlier
                        std::string log = capture_log([&] {
                                emergency_action(m, row.action, row.flags, row.reboot_arg, row.exit_status, "testing");
                        });
                        if (row.objective == _MANAGER_OBJECTIVE_INVALID)
                                EXPECT_EQ(m->objective, MANAGER_OK) << log;
                        else
                                EXPECT_EQ(m->objective, row.objective) << log;
                        for (const char *t : {"reboot.target", "poweroff.target", "exit.target", "soft-reboot.target",
                                              "halt.target", "kexec.target"})
                                EXPECT_EQ(start_queued(m, t), row.target && strcmp(row.target, t) == 0) << t << log;
                        EXPECT_EQ(m->exit_code, row.exit_code);
                        EXPECT_EQ(reboot_param(), row.param);
                        if (row.logged) {
                                EXPECT_LOGGED(log, row.logged);
                        } else {
                                EXPECT_EQ(log, "");
                        }
                });
        }
}

TEST(EmergencyAction, AnnouncedAtWarningOnlyWithTheFlag) {
        with_manager(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                log_set_max_level(LOG_INFO);
                testing::internal::CaptureStderr();
                log_and_status(m, false, "Halting", "quiet");
                log_and_status(m, true, "Halting", "loud");
                std::string log = testing::internal::GetCapturedStderr();
                EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
                EXPECT_LOGGED(log, "Halting: loud");
        });
}

// A job that times out runs its unit's JobTimeoutAction= with JobTimeoutRebootArgument=.
TEST(EmergencyAction, JobTimeoutAction) {
        for (bool watchdogs : {true, false}) {
                SCOPED_TRACE(watchdogs);
                with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                        m->service_watchdogs = watchdogs;
                        Unit *u = nullptr;
                        ASSERT_EQ(manager_load_unit(m, "slow.service", nullptr, nullptr, &u), 0);
                        u->job_timeout = 20 * USEC_PER_MSEC;
                        u->job_timeout_action = EMERGENCY_ACTION_REBOOT_FORCE;
                        u->job_timeout_reboot_arg = strdup("x");
                        ASSERT_GE(manager_add_job_by_name_and_warn(m, JOB_START, "slow.service", JOB_REPLACE, nullptr,
                                                                   nullptr),
                                  0);
                        std::string log = capture_log(
                                [&] { vxtest::run_event_until(m->event_loop, [&] { return u->job == nullptr; }); });
                        EXPECT_LOGGED(log, "slow.service: Job slow.service/start timed out.");
                        if (watchdogs) {
                                EXPECT_EQ(m->objective, MANAGER_REBOOT) << log;
                                EXPECT_EQ(reboot_param(), "x\n");
                                EXPECT_LOGGED(log, "Forcibly rebooting: job timed out");
                        } else {
                                EXPECT_EQ(m->objective, MANAGER_OK) << log;
                                EXPECT_EQ(reboot_param(), "<none>");
                                EXPECT_LOGGED(log, "Watchdog disabled! Not acting on: job timed out");
                        }
                });
        }
}

// reboot(2) in a PID namespace other than the first ends that namespace's init with SIGHUP for a restart and
// SIGINT for a power-off or halt: the machine itself is never touched.
TEST(EmergencyAction, ImmediateEndsThePidNamespace) {
        struct Row {
                EmergencyAction action;
                const char *arg;
                int sig;
        } rows[] = {
                {EMERGENCY_ACTION_REBOOT_IMMEDIATE, nullptr, SIGHUP},
                {EMERGENCY_ACTION_REBOOT_IMMEDIATE, "x", SIGHUP},
                {EMERGENCY_ACTION_POWEROFF_IMMEDIATE, nullptr, SIGINT},
                {EMERGENCY_ACTION_HALT_IMMEDIATE, nullptr, SIGINT},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(emergency_action_to_string(row.action));
                with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                        // The namespace is made by a child of its own: once its init is gone, nothing more can
                        // be forked into it, and the sandbox's own exit needs to fork.
                        pid_t outer = fork();
                        ASSERT_GE(outer, 0);
                        if (outer == 0) {
                                if (unshare(CLONE_NEWPID) < 0)
                                        vxtest::exit_child(100);
                                pid_t pid = fork();
                                if (pid < 0)
                                        vxtest::exit_child(101);
                                if (pid == 0) {
                                        if (getpid() != 1) // never outside a namespace of our own
                                                vxtest::exit_child(102);
                                        emergency_action(m, row.action, EmergencyActionFlags(0), row.arg, -1,
                                                         "testing");
                                        vxtest::exit_child(103); // the call came back
                                }
                                int status;
                                if (waitpid(pid, &status, 0) != pid)
                                        vxtest::exit_child(104);
                                vxtest::exit_child(WIFSIGNALED(status) ? WTERMSIG(status) : 105);
                        }
                        int status;
                        ASSERT_EQ(waitpid(outer, &status, 0), outer);
                        ASSERT_TRUE(WIFEXITED(status));
                        EXPECT_EQ(WEXITSTATUS(status), row.sig);
                });
        }
}

} // namespace
