// The main program's configuration: its file and drop-ins below a scratch root, the values each key
// stores, what a bad line leaves, the warning about files others may write, and the settings handed to
// a manager.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "configuration.h"
#include "files.h"
#include "log-capture.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using init::Settings;

// A scratch root with the configuration files the test puts there.
struct Root {
        vxtest::TempDir dir{"init-config"};
        void put(const std::string &path, const std::string &text, mode_t mode = 0644) {
                std::string p = dir / path;
                vxtest::make_dirs(p.substr(0, p.rfind('/')));
                vxtest::write_file(p, text, mode);
        }
        std::string parse(Settings &s) {
                return vxtest::capture_log([&] { EXPECT_EQ(init::parse_configuration(&s, dir.path().c_str()), 0); });
        }
};

TEST(InitConfiguration, MainFileThenDropInsByName) {
        Root root;
        root.put("etc/vexmora/system.conf", "[Manager]\nDefaultTimeoutStartSec=10s\nShowStatus=no\n");
        // The first main file found is the one read.
        root.put("usr/lib/vexmora/system.conf", "[Manager]\nDefaultTimeoutStopSec=1s\nShowStatus=error\n");
        // Drop-ins in the order of their names wherever they lie; a name below /etc hides it elsewhere.
        root.put("usr/lib/vexmora/system.conf.d/10-a.conf", "[Manager]\nDefaultTimeoutStartSec=20s\n"
                                                            "DefaultLimitNOFILE=100:200\n");
        root.put("etc/vexmora/system.conf.d/10-a.conf", "[Manager]\nDefaultTimeoutStopSec=5s\n");
        root.put("run/vexmora/system.conf.d/20-b.conf", "[Manager]\nDefaultTimeoutStartSec=30s\n");
        root.put("usr/lib/vexmora/system.conf.d/30-c.conf", "[Manager]\nDefaultTimeoutAbortSec=7s\n");

        Settings s(RUNTIME_SCOPE_SYSTEM);
        std::string log = root.parse(s);
        EXPECT_EQ(s.defaults.timeout_start_usec, 30 * USEC_PER_SEC) << log;
        EXPECT_EQ(s.defaults.timeout_stop_usec, 5 * USEC_PER_SEC);
        EXPECT_EQ(s.defaults.rlimit[RLIMIT_NOFILE], nullptr) << "read a hidden drop-in";
        EXPECT_EQ(s.defaults.timeout_abort_usec, 7 * USEC_PER_SEC);
        EXPECT_TRUE(s.defaults.timeout_abort_set);
        EXPECT_EQ(s.show_status, SHOW_STATUS_NO);
}

// Every kind of value the table stores, each through its parser.
TEST(InitConfiguration, EachKeyStoresItsValue) {
        Root root;
        root.put("etc/vexmora/system.conf",
                 "[Manager]\n"
                 "ShowStatus=error\nStatusUnitFormat=name\nConfirmSpawn=tty3\n"
                 "CrashChangeVT=3\nCrashShell=yes\nCrashAction=reboot\n"
                 "CtrlAltDelBurstAction=poweroff-force\n"
                 "EventLoopRateLimitIntervalSec=2s\nEventLoopRateLimitBurst=50\n"
                 "CPUAffinity=0\n"
                 "RuntimeWatchdogSec=off\nRebootWatchdogSec=default\nKExecWatchdogSec=1min\n"
                 "RuntimeWatchdogPreGovernor=noop\nWatchdogDevice=/dev/watchdog1\n"
                 "DefaultEnvironment=ONE=1 \"TWO=two words\"\n"
                 "DefaultStandardOutput=kmsg\nDefaultStandardError=null\n"
                 "DefaultRestartSec=250ms\nDefaultTimeoutStopSec=0\nDefaultDeviceTimeoutSec=12s\n"
                 "DefaultStartLimitIntervalSec=30s\nDefaultStartLimitBurst=9\n"
                 "DefaultCPUAccounting=yes\nDefaultMemoryAccounting=no\nDefaultIOAccounting=yes\n"
                 "DefaultBlockIOAccounting=yes\nDefaultTasksAccounting=no\nDefaultIPAccounting=yes\n"
                 "DefaultTasksMax=50%\nDefaultTimerAccuracySec=1s\nDefaultOOMPolicy=kill\n"
                 "DefaultOOMScoreAdjust=-100\nDefaultMemoryPressureWatch=yes\n"
                 "DefaultMemoryPressureThresholdSec=1s\n"
                 "DefaultSmackProcessLabel=floor\n"
                 "DefaultLimitCORE=infinity\nDefaultLimitNOFILE=1024:4096\n");
        Settings s(RUNTIME_SCOPE_SYSTEM);
        std::string log = root.parse(s);
        EXPECT_EQ(log.find("ignoring"), std::string::npos) << log;

        EXPECT_EQ(s.show_status, SHOW_STATUS_ERROR);
        EXPECT_EQ(s.status_unit_format, STATUS_UNIT_FORMAT_NAME);
        EXPECT_STREQ(s.confirm_spawn, "/dev/tty3");
        EXPECT_EQ(s.crash_chvt, 3);
        EXPECT_TRUE(s.crash_shell);
        EXPECT_EQ(s.crash_action, init::CrashAction::Reboot);
        EXPECT_EQ(s.ctrl_alt_del_burst_action, EMERGENCY_ACTION_POWEROFF_FORCE);
        EXPECT_EQ(s.event_loop_ratelimit.interval, 2 * USEC_PER_SEC);
        EXPECT_EQ(s.event_loop_ratelimit.burst, 50u);
        ASSERT_GT(s.cpu_affinity.allocated, 0u);
        EXPECT_TRUE(CPU_ISSET_S(0, s.cpu_affinity.allocated, s.cpu_affinity.set));
        EXPECT_EQ(CPU_COUNT_S(s.cpu_affinity.allocated, s.cpu_affinity.set), 1);
        // "default" is each kind's own: the reboot watchdog has one, the others are off.
        EXPECT_EQ(init::settings_watchdog(s, WATCHDOG_RUNTIME), 0u);
        EXPECT_EQ(init::settings_watchdog(s, WATCHDOG_REBOOT), 10 * USEC_PER_MINUTE);
        EXPECT_EQ(init::settings_watchdog(s, WATCHDOG_KEXEC), USEC_PER_MINUTE);
        EXPECT_EQ(init::settings_watchdog(s, WATCHDOG_PRETIMEOUT), 0u);
        EXPECT_STREQ(s.watchdog_pretimeout_governor, "noop");
        EXPECT_STREQ(s.watchdog_device, "/dev/watchdog1");
        EXPECT_EQ(vxtest::strv_to_vector(s.default_environment), (std::vector<std::string>{"ONE=1", "TWO=two words"}));

        const UnitDefaultSettings &d = s.defaults;
        EXPECT_EQ(d.std_output, EXEC_OUTPUT_KMSG);
        EXPECT_EQ(d.std_error, EXEC_OUTPUT_NULL);
        EXPECT_EQ(d.restart_usec, 250 * USEC_PER_MSEC);
        EXPECT_EQ(d.timeout_stop_usec, USEC_INFINITY) << "0 is no time-out";
        EXPECT_EQ(d.device_timeout_usec, 12 * USEC_PER_SEC);
        EXPECT_EQ(d.start_limit.interval, 30 * USEC_PER_SEC);
        EXPECT_EQ(d.start_limit.burst, 9u);
        EXPECT_TRUE(d.cpu_accounting);
        EXPECT_FALSE(d.memory_accounting);
        EXPECT_TRUE(d.io_accounting);
        EXPECT_TRUE(d.blockio_accounting);
        EXPECT_FALSE(d.tasks_accounting);
        EXPECT_TRUE(d.ip_accounting);
        EXPECT_EQ(d.tasks_max.value, 5000u);
        EXPECT_EQ(d.tasks_max.scale, 10000u);
        EXPECT_EQ(d.timer_accuracy_usec, USEC_PER_SEC);
        EXPECT_EQ(d.oom_policy, OOM_KILL);
        EXPECT_TRUE(d.oom_score_adjust_set);
        EXPECT_EQ(d.oom_score_adjust, -100);
        EXPECT_EQ(d.memory_pressure_watch, CGROUP_PRESSURE_WATCH_YES);
        EXPECT_EQ(d.memory_pressure_threshold_usec, USEC_PER_SEC);
        EXPECT_STREQ(d.smack_process_label, "floor");
        ASSERT_NE(d.rlimit[RLIMIT_CORE], nullptr);
        EXPECT_EQ(d.rlimit[RLIMIT_CORE]->rlim_cur, RLIM_INFINITY);
        ASSERT_NE(d.rlimit[RLIMIT_NOFILE], nullptr);
        EXPECT_EQ(d.rlimit[RLIMIT_NOFILE]->rlim_cur, 1024u);
        EXPECT_EQ(d.rlimit[RLIMIT_NOFILE]->rlim_max, 4096u);
}

// A bad line names its file and line and leaves the default; the lines after it still count.
TEST(InitConfiguration, BadLinesAreLoggedAndLeaveTheDefault) {
        struct Row {
                const char *line;
                const char *logged;
        } rows[] = {
                {"DefaultTimeoutStartSec=soon", "Failed to parse DefaultTimeoutStartSec=soon"},
                {"CrashAction=explode", "Failed to parse CrashAction=explode"},
                {"CrashChangeVT=-1", "Failed to parse CrashChangeVT= setting, ignoring: -1"},
                {"DefaultOOMScoreAdjust=5000", "Failed to parse DefaultOOMScoreAdjust=5000"},
                {"ShowStatus=temporary", "Failed to parse show status setting, ignoring: temporary"},
                {"DefaultStandardOutput=file:/x", "Failed to parse output type, ignoring: file:/x"},
                {"NoSuchKey=1", "Unknown key"},
        };
        const Settings pristine(RUNTIME_SCOPE_SYSTEM);
        for (const Row &row : rows) {
                SCOPED_TRACE(row.line);
                Root root;
                root.put("etc/vexmora/system.conf.d/50-bad.conf",
                         std::string("[Manager]\n") + row.line + "\nDefaultRestartSec=1s\n");
                Settings s(RUNTIME_SCOPE_SYSTEM);
                std::string log = root.parse(s);
                EXPECT_LOGGED(log, "/etc/vexmora/system.conf.d/50-bad.conf:2: ");
                EXPECT_LOGGED(log, row.logged);
                EXPECT_EQ(s.defaults.timeout_start_usec, pristine.defaults.timeout_start_usec);
                EXPECT_EQ(s.crash_action, pristine.crash_action);
                EXPECT_EQ(s.crash_chvt, pristine.crash_chvt);
                EXPECT_EQ(s.defaults.oom_score_adjust_set, pristine.defaults.oom_score_adjust_set);
                EXPECT_EQ(s.show_status, pristine.show_status);
                EXPECT_EQ(s.defaults.std_output, pristine.defaults.std_output);
                EXPECT_EQ(s.defaults.smack_process_label, nullptr);
                EXPECT_EQ(s.defaults.restart_usec, USEC_PER_SEC);
        }
}

// Whoever may write the file decides how the system starts: it is read, with a warning.
TEST(InitConfiguration, FilesOthersMayWriteAreReadWithAWarning) {
        struct Row {
                uid_t uid;
                gid_t gid;
                mode_t mode;
                bool warned;
        } rows[] = {
                {0, 0, 0644, false},  {0, 0, 0664, false},   {0, 0, 0666, true},
                {0, 100, 0664, true}, {1000, 0, 0644, true}, {1000, 0, 0444, false},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(testing::Message() << row.uid << ":" << row.gid << " " << std::oct << row.mode);
                Root root;
                root.put("etc/vexmora/system.conf", "[Manager]\nDefaultRestartSec=3s\n");
                std::string path = root.dir / "etc/vexmora/system.conf";
                ASSERT_EQ(chown(path.c_str(), row.uid, row.gid), 0);
                ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
                Settings s(RUNTIME_SCOPE_SYSTEM);
                std::string log = root.parse(s);
                EXPECT_EQ(s.defaults.restart_usec, 3 * USEC_PER_SEC);
                EXPECT_EQ(log.find("is writable by users other than root, reading it all the same") !=
                                  std::string::npos,
                          row.warned)
                        << log;
        }
}

TEST(InitConfiguration, UserManagerReadsItsOwnFile) {
        Root root;
        root.put("etc/vexmora/system.conf", "[Manager]\nDefaultRestartSec=1s\n");
        root.put("etc/vexmora/user.conf", "[Manager]\nDefaultRestartSec=2s\n");
        root.put("etc/vexmora/user.conf.d/x.conf", "[Manager]\nDefaultTimeoutStartSec=4s\n");
        Settings s(RUNTIME_SCOPE_USER);
        root.parse(s);
        EXPECT_EQ(s.defaults.restart_usec, 2 * USEC_PER_SEC);
        EXPECT_EQ(s.defaults.timeout_start_usec, 4 * USEC_PER_SEC);
        EXPECT_EQ(s.show_status, SHOW_STATUS_NO);
}

// The manager gets the settings; a variable dropped from the configuration leaves its environment.
TEST(InitConfiguration, AppliedToTheManager) {
        // The status marker goes to the sandbox's /run.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                Settings s(RUNTIME_SCOPE_SYSTEM);
                s.defaults.timeout_start_usec = 42 * USEC_PER_SEC;
                s.show_status = SHOW_STATUS_ERROR;
                s.status_unit_format = STATUS_UNIT_FORMAT_DESCRIPTION;
                s.ctrl_alt_del_burst_action = EMERGENCY_ACTION_HALT;
                s.event_loop_ratelimit = RateLimit{.interval = USEC_PER_SEC, .burst = 3};
                s.watchdog[WATCHDOG_KEXEC] = 5 * USEC_PER_MINUTE;
                ASSERT_EQ(strv_extend(&s.default_environment, "FROM_CONFIG=1"), 0);
                ASSERT_EQ(init::apply_settings(m, s), 0);

                EXPECT_EQ(m->unit_defaults.timeout_start_usec, 42 * USEC_PER_SEC);
                EXPECT_EQ(m->show_status, SHOW_STATUS_ERROR);
                EXPECT_EQ(m->status_unit_format, STATUS_UNIT_FORMAT_DESCRIPTION);
                EXPECT_EQ(m->ctrl_alt_del_burst_action, EMERGENCY_ACTION_HALT);
                EXPECT_EQ(m->event_loop_ratelimit.burst, 3u);
                // Recorded for the way down; the reboot watchdog's default stands.
                EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_KEXEC), 5 * USEC_PER_MINUTE);
                EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_REBOOT), 10 * USEC_PER_MINUTE);
                EXPECT_TRUE(strv_contains(m->transient_environment, "FROM_CONFIG=1"));
                EXPECT_NE(strv_find_startswith(m->transient_environment, "PATH="), nullptr);

                Settings after(RUNTIME_SCOPE_SYSTEM);
                ASSERT_EQ(init::apply_settings(m, after), 0);
                EXPECT_FALSE(strv_contains(m->transient_environment, "FROM_CONFIG=1"));
                EXPECT_NE(strv_find_startswith(m->transient_environment, "PATH="), nullptr);
                EXPECT_EQ(m->unit_defaults.timeout_start_usec, 90 * USEC_PER_SEC);
                manager_free(m);
        });
}

} // namespace
