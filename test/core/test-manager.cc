// The manager object's settings: name tables, unit defaults, environment blocks, overrides of log
// and watchdog settings, the confirm-spawn console and the marker files.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/watchdog.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "env-util.h"
#include "environment.h"
#include "find-executable.h"
#include "files.h"
#include "initrd-util.h"
#include "log-capture.h"
#include "manager-process-state.h"
#include "manager.h"
#include "sandbox.h"
#include "scratch-units.h"
#include "service.h"
#include "socket.h"
#include "strv-vector.h"
#include "strv.h"
#include "vexmora/vx-bus.h"
#include "watchdog.h"

namespace {

// A manager record in the state its constructor leaves the settings in, without the event loop and
// maps that the settings do not touch.
struct SettingsManager {
        // Value-initialised, so a setting the constructor leaves alone starts as zero or null, and
        // the destructor can free strings and lists that no test has set.
        Manager m{};
        explicit SettingsManager(RuntimeScope scope) {
                m.scope = scope;
                // USEC_INFINITY stands for "no override". Zero would not do, since it would count
                // as an override with a timeout of its own.
                for (usec_t &w : m.watchdog_overridden)
                        w = USEC_INFINITY;
                // Zero is a real level, emerg, so the "nothing saved" marker has to lie outside
                // the range of levels. The target below gets a negative value for the same reason.
                m.original_log_level = -1;
                m.original_log_target = static_cast<LogTarget>(-EINVAL);
                // Neither yes nor no: the question has not been answered yet.
                // manager_set_first_boot moves it to 1 or 0, and the marker test relies on a user
                // manager staying at -1.
                m.first_boot = -1;
                // Needs the scope, which is why it is passed here and not assumed. The
                // destructor's unit_defaults_done is the counterpart and releases whatever a later
                // manager_set_unit_defaults put in.
                unit_defaults_init(&m.unit_defaults, scope);
        }
        // Frees what the setters under test allocate in the record. confirm_spawn is left out on
        // purpose: the tests point it at string literals, which must not be passed to free.
        ~SettingsManager() {
                strv_free(m.transient_environment);
                strv_free(m.client_environment);
                free(m.watchdog_pretimeout_governor);
                free(m.watchdog_pretimeout_governor_overridden);
                unit_defaults_done(&m.unit_defaults);
        }
};

// Cuts each entry at its first equals sign, so "PATH=/bin" becomes "PATH". An entry without the
// sign is kept whole, because find then gives npos and substr takes everything.
std::vector<std::string> names_of(char **l) {
        std::vector<std::string> names;
        for (const std::string &e : vxtest::strv_to_vector(l))
                names.push_back(e.substr(0, e.find('=')));
        return names;
}

// Pairs an enum value with the name expected for it, so one loop can check the lookup in both
// directions.
template <class T>
struct NameCase {
        T value;
        const char *name;
};

// Each table is read from value to name and back again, so a name attached to the wrong value
// fails even when both strings exist somewhere in the table.
TEST(ManagerNames, TablesRoundTrip) {
        const std::vector<NameCase<ManagerState>> states = {
                {MANAGER_INITIALIZING, "initializing"}, {MANAGER_STARTING, "starting"},
                {MANAGER_RUNNING, "running"},           {MANAGER_DEGRADED, "degraded"},
                {MANAGER_MAINTENANCE, "maintenance"},   {MANAGER_STOPPING, "stopping"},
        };
        for (auto [v, n] : states) {
                EXPECT_STREQ(manager_state_to_string(v), n);
                EXPECT_EQ(manager_state_from_string(n), v);
        }
        // Indexed by the enum's own value, so the order is part of the check: "reexecute" at index
        // 3 must belong to the objective with value 3. A new objective needs its name at the
        // matching place here.
        const char *objectives[] = {"ok",          "exit",     "reload", "reexecute", "reboot",
                                    "soft-reboot", "poweroff", "halt",   "kexec",     "switch-root"};
        for (int i = 0; i < _MANAGER_OBJECTIVE_MAX; i++) {
                EXPECT_STREQ(manager_objective_to_string(static_cast<ManagerObjective>(i)), objectives[i]);
                EXPECT_EQ(manager_objective_from_string(objectives[i]), i);
        }
        // The two directions fail differently. An unknown or null name gives -EINVAL, while a
        // value outside the table, at either end, gives a null string.
        EXPECT_EQ(manager_objective_from_string("restart"), -EINVAL);
        EXPECT_EQ(manager_objective_from_string(nullptr), -EINVAL);
        EXPECT_EQ(manager_objective_to_string(_MANAGER_OBJECTIVE_MAX), nullptr);
        EXPECT_EQ(manager_objective_to_string(_MANAGER_OBJECTIVE_INVALID), nullptr);

        const char *stamps[] = {"firmware",
                                "loader",
                                "kernel",
                                "initrd",
                                "userspace",
                                "finish",
                                "security-start",
                                "security-finish",
                                "generators-start",
                                "generators-finish",
                                "units-load-start",
                                "units-load-finish",
                                "units-load",
                                "initrd-security-start",
                                "initrd-security-finish",
                                "initrd-generators-start",
                                "initrd-generators-finish",
                                "initrd-units-load-start",
                                "initrd-units-load-finish",
                                "shutdown-start"};
        // Ties the list to the enum at compile time: a timestamp added without a name here stops
        // the build instead of letting the loop below read past the array.
        static_assert(ELEMENTSOF(stamps) == _MANAGER_TIMESTAMP_MAX);
        for (int i = 0; i < _MANAGER_TIMESTAMP_MAX; i++) {
                EXPECT_STREQ(manager_timestamp_to_string(static_cast<ManagerTimestamp>(i)), stamps[i]);
                EXPECT_EQ(manager_timestamp_from_string(stamps[i]), i);
        }
        EXPECT_EQ(manager_timestamp_from_string("boot"), -EINVAL);

        const std::vector<NameCase<OomPolicy>> policies = {
                {OOM_CONTINUE, "continue"}, {OOM_STOP, "stop"}, {OOM_KILL, "kill"}};
        for (auto [v, n] : policies) {
                EXPECT_STREQ(oom_policy_to_string(v), n);
                EXPECT_EQ(oom_policy_from_string(n), v);
        }
        EXPECT_EQ(oom_policy_from_string("ignore"), -EINVAL);
}

TEST(ManagerNames, InitrdMangleMovesOnlyThePhaseStamps) {
        // The forced initrd answer belongs to the process and not to a manager, so it is set in a
        // child where it cannot reach the other tests.
        vxtest::run_in_child([] {
                for (bool initrd : {false, true}) {
                        in_initrd_force(initrd);
                        for (int i = 0; i < _MANAGER_TIMESTAMP_MAX; i++) {
                                auto t = static_cast<ManagerTimestamp>(i);
                                // Works as a range test because the six phase stamps are
                                // neighbours in the enum, values 6 to 11 in the name list of the
                                // previous test.
                                bool phase = t >= MANAGER_TIMESTAMP_SECURITY_START &&
                                             t <= MANAGER_TIMESTAMP_UNITS_LOAD_FINISH;
                                // The initrd twins follow in the same order, 7 places on:
                                // security-start is 6 and its twin 13, units-load-finish is 11 and
                                // its twin 18. The distance is seven and not six because
                                // units-load sits between the two groups.
                                ManagerTimestamp want = initrd && phase ? static_cast<ManagerTimestamp>(i + 7) : t;
                                EXPECT_EQ(manager_timestamp_initrd_mangle(t), want) << manager_timestamp_to_string(t);
                        }
                        // The value just past the range, 12, has no twin. Shifted like the others
                        // it would land on 19, shutdown-start, so it is checked by name as well as
                        // in the loop.
                        EXPECT_EQ(manager_timestamp_initrd_mangle(MANAGER_TIMESTAMP_UNITS_LOAD),
                                  MANAGER_TIMESTAMP_UNITS_LOAD);
                }
                // The initrd answer is still forced to true from the last round of the loop. Going
                // through the name catches a shift that is consistent in numbers but ends on the
                // wrong stamp.
                EXPECT_STREQ(
                        manager_timestamp_to_string(manager_timestamp_initrd_mangle(MANAGER_TIMESTAMP_SECURITY_START)),
                        "initrd-security-start");
        });
}

TEST(UnitDefaults, InitGivesTheTable) {
        for (RuntimeScope scope : {RUNTIME_SCOPE_SYSTEM, RUNTIME_SCOPE_USER, RUNTIME_SCOPE_GLOBAL}) {
                UnitDefaultSettings d;
                // Fills the record with a non-zero pattern first, so a field that
                // unit_defaults_init forgets shows up as rubbish. Starting from zeroes would hide
                // a missing null, false or 0.
                memset(&d, 0x5a, sizeof(d));
                unit_defaults_init(&d, scope);
                EXPECT_EQ(d.std_output, EXEC_OUTPUT_JOURNAL);
                EXPECT_EQ(d.std_error, EXEC_OUTPUT_INHERIT);
                // The bare numbers in these checks are microseconds: 100000 is 100 ms here, and
                // further down 60000000 is one minute and 200000 is 200 ms.
                EXPECT_EQ(d.restart_usec, 100000u);
                EXPECT_EQ(d.timeout_start_usec, 90 * USEC_PER_SEC);
                EXPECT_EQ(d.timeout_stop_usec, 90 * USEC_PER_SEC);
                EXPECT_EQ(d.timeout_abort_usec, 90 * USEC_PER_SEC);
                EXPECT_EQ(d.device_timeout_usec, 90 * USEC_PER_SEC);
                // The abort timeout has a value although it counts as not set. The flag keeps a
                // default apart from a value somebody chose, and oom_score_adjust below is paired
                // with a flag in the same way.
                EXPECT_FALSE(d.timeout_abort_set);
                EXPECT_EQ(d.start_limit.interval, 10 * USEC_PER_SEC);
                EXPECT_EQ(d.start_limit.burst, 5u);
                // The counter must start at zero as well as the limits: a leftover count would use
                // up part of the burst of 5 before the first start.
                EXPECT_EQ(d.start_limit.num, 0u);
                // Depends on the machine the test runs on, so it is compared with the same
                // question asked again and not with a fixed answer.
                EXPECT_EQ(d.cpu_accounting, cpu_accounting_is_cheap());
                EXPECT_TRUE(d.memory_accounting);
                EXPECT_FALSE(d.io_accounting);
                EXPECT_FALSE(d.blockio_accounting);
                EXPECT_TRUE(d.tasks_accounting);
                EXPECT_FALSE(d.ip_accounting);
                // The limit is held as a fraction, 80 on a scale of 100, and both halves are
                // checked because either one alone says nothing about the size of the limit.
                EXPECT_EQ(d.tasks_max.value, 80u);
                EXPECT_EQ(d.tasks_max.scale, 100u);
                EXPECT_EQ(d.timer_accuracy_usec, 60000000u);
                EXPECT_EQ(d.oom_policy, OOM_STOP);
                EXPECT_EQ(d.oom_score_adjust, 0);
                EXPECT_FALSE(d.oom_score_adjust_set);
                EXPECT_EQ(d.memory_pressure_watch, CGROUP_PRESSURE_WATCH_AUTO);
                EXPECT_EQ(d.memory_pressure_threshold_usec, 200000u);
                EXPECT_EQ(d.smack_process_label, nullptr);
                for (struct rlimit *rl : d.rlimit)
                        EXPECT_EQ(rl, nullptr);
                unit_defaults_done(&d);
        }
}

TEST(UnitDefaults, SetCopiesAndARootLabelClears) {
        // One manager serves all the cases, so every round also has to replace what the round
        // before left. The final null label must clear "System::Run", not merely leave an empty
        // field empty.
        SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
        struct rlimit nofile = {1024, 4096};
        struct {
                const char *label;
                const char *want;
        } cases[] = {{"_", "_"}, {"/", nullptr}, {"System::Run", "System::Run"}, {nullptr, nullptr}};
        // Only the exact label "/" is turned into null. "_" comes through unchanged, as does a
        // longer label such as "System::Run".
        for (auto [label, want] : cases) {
                UnitDefaultSettings d;
                unit_defaults_init(&d, RUNTIME_SCOPE_SYSTEM);
                d.timeout_stop_usec = 7 * USEC_PER_SEC;
                // The label is handed over as heap memory because unit_defaults_done releases it
                // below. A literal in that place would be passed to free.
                d.smack_process_label = label ? strdup(label) : nullptr;
                // Borrowed from the stack for the length of the call only; it has to be taken out
                // again before the record is released.
                d.rlimit[RLIMIT_NOFILE] = &nofile;
                ASSERT_EQ(manager_set_unit_defaults(&sm.m, &d), 0);
                // Without this, unit_defaults_done would try to free the address of a local
                // variable. The label stays in, since that one really is the record's own.
                d.rlimit[RLIMIT_NOFILE] = nullptr;
                unit_defaults_done(&d);

                // Checked after the source record is gone, so a manager that had kept pointers
                // into it instead of copies would be reading released memory here.
                EXPECT_EQ(sm.m.unit_defaults.timeout_stop_usec, 7 * USEC_PER_SEC);
                EXPECT_STREQ(sm.m.unit_defaults.smack_process_label, want) << (label ? label : "NULL");
                ASSERT_NE(sm.m.unit_defaults.rlimit[RLIMIT_NOFILE], nullptr);
                EXPECT_NE(sm.m.unit_defaults.rlimit[RLIMIT_NOFILE], &nofile); // a copy, owned by the manager
                EXPECT_EQ(sm.m.unit_defaults.rlimit[RLIMIT_NOFILE]->rlim_max, 4096u);
                // A limit that the given settings do not name stays null and is not filled with
                // some value of the manager's own.
                EXPECT_EQ(sm.m.unit_defaults.rlimit[RLIMIT_CORE], nullptr);
        }
}

// Units get the descriptor limit the manager was started with unless the configuration names one, at
// every change of the defaults.
TEST(UnitDefaults, StartingDescriptorLimitStandsInForUnits) {
        SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
        const struct rlimit started = {1024, 4096}, configured = {512, 2048};
        // Has to come before the first change of the defaults, since that is where the saved limit
        // is put in for a missing one.
        ASSERT_EQ(manager_set_saved_nofile(&sm.m, &started), 0);
        struct {
                const struct rlimit *given;
                // Both halves are expected separately, so a mix such as the configured soft limit
                // with the saved hard limit would fail.
                rlim_t want_cur, want_max;
        } cases[] = {{nullptr, 1024, 4096}, {&configured, 512, 2048}, {nullptr, 1024, 4096}};
        // The order of the rounds matters. The third, again without a configured limit, must
        // return to 1024 and 4096, which proves that the 512 and 2048 of the second round did not
        // overwrite the saved pair.
        for (auto [given, want_cur, want_max] : cases) {
                UnitDefaultSettings d;
                unit_defaults_init(&d, RUNTIME_SCOPE_SYSTEM);
                // The cast only fits the constant into the field's type. As the manager takes a
                // copy and the pointer is removed before the record is released, nothing writes to
                // or frees the constant.
                d.rlimit[RLIMIT_NOFILE] = const_cast<struct rlimit *>(given);
                ASSERT_EQ(manager_set_unit_defaults(&sm.m, &d), 0);
                d.rlimit[RLIMIT_NOFILE] = nullptr;
                unit_defaults_done(&d);
                const struct rlimit *got = sm.m.unit_defaults.rlimit[RLIMIT_NOFILE];
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->rlim_cur, want_cur);
                EXPECT_EQ(got->rlim_max, want_max);
        }
}

// A manager raises its own descriptor limit as far as it may, and remembers the one it had for units.
TEST(UnitDefaults, ManagerRaisesItsOwnDescriptorLimit) {
        // Changes the limits of the process itself and builds a whole manager, so it runs apart
        // from the test program, which keeps its own limits.
        vxtest::run_in_cgroup_sandbox([] {
                struct rlimit rl;
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                // Lowers the soft limit so that there is something to raise, and keeps the hard
                // one. With a hard limit of 4096 the pair is 512 and 4096; with one of 256 it is
                // 256 and 256, since a soft limit above the hard one would be refused.
                const struct rlimit started = {std::min<rlim_t>(rl.rlim_max, 512), rl.rlim_max};
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &started), 0);
                Manager *m = nullptr;
                ASSERT_EQ(
                        manager_new(RUNTIME_SCOPE_SYSTEM,
                                    ManagerTestRunFlags(MANAGER_TEST_RUN_GENERATORS | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                    &m),
                        0);
                // Takes ownership at once, so the manager is released at the end of the body even
                // when a later ASSERT returns early.
                Owned<Manager, manager_free> owned{m};
                // Read again after manager_new, because the values in rl up to now are from before
                // the manager changed anything.
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
                // At least, not equal: a manager with the privilege for it may raise the hard
                // limit too, and one without it keeps the old value.
                EXPECT_GE(rl.rlim_max, started.rlim_max);
                const struct rlimit *d = m->unit_defaults.rlimit[RLIMIT_NOFILE];
                ASSERT_NE(d, nullptr);
                // The defaults must hold the lowered soft limit from above and not the raised one.
                // Had the manager saved its limit after raising it, units would get the hard value
                // here.
                EXPECT_EQ(d->rlim_cur, started.rlim_cur);
                EXPECT_EQ(d->rlim_max, started.rlim_max);
        });
}

// The 35 names that the manager's blocks never hand to a spawned process.
const std::vector<std::string> kSanitized = {
        "CACHE_DIRECTORY",
        "CONFIGURATION_DIRECTORY",
        "CREDENTIALS_DIRECTORY",
        "EXIT_CODE",
        "EXIT_STATUS",
        "INVOCATION_ID",
        "JOURNAL_STREAM",
        "LISTEN_FDNAMES",
        "LISTEN_FDS",
        "LISTEN_PID",
        "LOGS_DIRECTORY",
        "LOG_NAMESPACE",
        "MAINPID",
        "MANAGERPID",
        "MEMORY_PRESSURE_WATCH",
        "MEMORY_PRESSURE_WRITE",
        "MONITOR_EXIT_CODE",
        "MONITOR_EXIT_STATUS",
        "MONITOR_INVOCATION_ID",
        "MONITOR_SERVICE_RESULT",
        "MONITOR_UNIT",
        "NOTIFY_SOCKET",
        "PIDFILE",
        "REMOTE_ADDR",
        "REMOTE_PORT",
        "RUNTIME_DIRECTORY",
        "SERVICE_RESULT",
        "STATE_DIRECTORY",
        "VEXMORA_EXEC_PID",
        "TRIGGER_PATH",
        "TRIGGER_TIMER_MONOTONIC_USEC",
        "TRIGGER_TIMER_REALTIME_USEC",
        "TRIGGER_UNIT",
        "WATCHDOG_PID",
        "WATCHDOG_USEC",
};

// Compares whole entries, name and value together, by byte value. The full list goes into the
// message, since a bare "false" would not show which entry is out of place.
void expect_sorted(char **l) {
        std::vector<std::string> v = vxtest::strv_to_vector(l);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << testing::PrintToString(v);
}

TEST(ManagerEnvironment, DefaultsHoldNothingOfTheProcessesOwn) {
        // Fills the environment of the process with things that must not get through, then builds
        // both kinds of manager from it. In a child, because the environment is shared by the
        // whole process.
        vxtest::run_in_child([] {
                for (const std::string &n : kSanitized)
                        setenv(n.c_str(), "leaked", 1);
                vxtest::set_environment({}, {{"PATH", "/leaked"},
                                             {"XDG_SESSION_ID", "3"},
                                             {"XDG_SESSION_CLASS", "user"},
                                             {"XDG_SESSION_TYPE", "tty"},
                                             {"XDG_SESSION_DESKTOP", "x"},
                                             {"XDG_SEAT", "seat0"},
                                             {"XDG_VTNR", "1"},
                                             {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                             {"HOME", "/home/u"}});

                SettingsManager system(RUNTIME_SCOPE_SYSTEM);
                ASSERT_EQ(manager_default_environment(&system.m), 0);
                // Checked as a list of allowed names and not of forbidden ones, so a variable
                // nobody thought of fails too. Locale settings are allowed but not demanded, since
                // they depend on the machine.
                for (const std::string &n : names_of(system.m.transient_environment))
                        EXPECT_TRUE(n == "PATH" || n == "LANG" || n == "LANGUAGE" || n.starts_with("LC_")) << n;
                // The process has PATH=/leaked at this point, so getting default_PATH() shows that
                // the value is built in and not inherited.
                EXPECT_STREQ(strv_env_get(system.m.transient_environment, "PATH"), default_PATH());
                expect_sorted(system.m.transient_environment);

                SettingsManager user(RUNTIME_SCOPE_USER);
                ASSERT_EQ(manager_default_environment(&user.m), 0);
                // A user manager, unlike a system one, takes over the environment of its process:
                // HOME and XDG_RUNTIME_DIR come through. PATH is still replaced, and the names
                // tied to one login session are dropped.
                char **env = user.m.transient_environment;
                EXPECT_STREQ(strv_env_get(env, "PATH"), "/usr/local/bin:/usr/local/sbin:/usr/bin:/usr/sbin");
                EXPECT_STREQ(strv_env_get(env, "HOME"), "/home/u");
                EXPECT_STREQ(strv_env_get(env, "XDG_RUNTIME_DIR"), "/run/user/1000");
                std::vector<std::string> names = names_of(env);
                for (const char *n : {"XDG_SESSION_ID", "XDG_SESSION_CLASS", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP",
                                      "XDG_SEAT", "XDG_VTNR"})
                        EXPECT_EQ(std::count(names.begin(), names.end(), n), 0) << n;
                // The sanitized names were all set to "leaked" above, so an inherited copy of any
                // of them would be found here.
                for (const std::string &n : kSanitized)
                        EXPECT_EQ(std::count(names.begin(), names.end(), n), 0) << n;
                expect_sorted(env);
        });
}

TEST(ManagerEnvironment, NoSanitizedNameSurvivesAnEditor) {
        SettingsManager sm(RUNTIME_SCOPE_USER);
        std::vector<std::string> plus_s;
        for (const std::string &n : kSanitized)
                plus_s.push_back(n + "=x");
        plus_s.push_back("KEPT=1");
        // A vector of char pointers owns no text, so the strings in plus_s have to stay as they
        // are until the last use of plus.
        std::vector<char *> plus = vxtest::c_vector(plus_s);

        // Sanitized names are dropped without an error: the call succeeds and the one harmless
        // entry remains. KEPT=1 is there to tell filtering apart from refusing the whole list.
        ASSERT_EQ(manager_transient_environment_add(&sm.m, plus.data()), 0);
        EXPECT_EQ(vxtest::strv_to_vector(sm.m.transient_environment), std::vector<std::string>{"KEPT=1"});
        // The second way in has to filter as well, since it writes to a list of its own. A null
        // list of removals is accepted as nothing to remove.
        ASSERT_EQ(manager_client_environment_modify(&sm.m, nullptr, plus.data()), 0);
        EXPECT_EQ(vxtest::strv_to_vector(sm.m.client_environment), std::vector<std::string>{"KEPT=1"});
}

TEST(ManagerEnvironment, ClientModify) {
        struct Case {
                std::vector<std::string> before, minus, plus, after;
        };
        // Removal comes before addition: A=1 without A and with A=3 gives A=3, where the other
        // order would lose it. A removal by bare name takes any value, but "B=2" takes only that
        // exact entry, so "B=9" removes nothing. An addition replaces the entry of the same name
        // and leaves the result sorted.
        const Case cases[] = {
                // Both empty: nothing changes, not even the order.
                {{"B=2", "A=1"}, {}, {}, {"B=2", "A=1"}},      {{"A=1", "B=2"}, {"A"}, {"A=3"}, {"A=3", "B=2"}},
                {{"A=1", "B=2"}, {"B=2"}, {}, {"A=1"}},        {{"A=1", "B=2"}, {"B=9"}, {}, {"A=1", "B=2"}},
                {{"A=1"}, {}, {"C=3", "A=2"}, {"A=2", "C=3"}}, {{}, {"X"}, {}, {}},
        };
        for (const Case &c : cases) {
                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                std::vector<char *> before = vxtest::c_vector(c.before), minus = vxtest::c_vector(c.minus),
                                    plus = vxtest::c_vector(c.plus);
                // An empty starting list is given as null, the state a fresh manager is in.
                // Otherwise the manager needs a heap copy, because the list is released by the
                // editor or by the destructor.
                sm.m.client_environment = c.before.empty() ? nullptr : strv_copy(before.data());
                ASSERT_EQ(manager_client_environment_modify(&sm.m, minus.data(), plus.data()), 0);
                EXPECT_EQ(vxtest::strv_to_vector(sm.m.client_environment), c.after)
                        << testing::PrintToString(c.minus) << " " << testing::PrintToString(c.plus);
        }
}

// Z is in both lists, with Z=t in the transient one and Z=c from the client, and only Z=c may
// remain. A=c comes from the client yet has to stand before PATH, so the two lists cannot simply
// be put one after the other.
TEST(ManagerEnvironment, EffectiveLetsTheClientWinAndStaysSorted) {
        SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
        std::vector<std::string> t = {"PATH=/bin", "Z=t"}, c = {"A=c", "Z=c"};
        std::vector<char *> tv = vxtest::c_vector(t), cv = vxtest::c_vector(c);
        ASSERT_EQ(manager_transient_environment_add(&sm.m, tv.data()), 0);
        ASSERT_EQ(manager_client_environment_modify(&sm.m, nullptr, cv.data()), 0);
        char **env = nullptr;
        ASSERT_EQ(manager_get_effective_environment(&sm.m, &env), 0);
        EXPECT_EQ(vxtest::strv_to_vector(env), (std::vector<std::string>{"A=c", "PATH=/bin", "Z=c"}));
        // The merged list is a new one that belongs to the caller; the two lists it was made from
        // stay with the manager.
        strv_free(env);
}

TEST(ManagerOverrides, LogLevelKeepsTheFirstOriginal) {
        vxtest::run_in_child([] {
                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                std::string log = vxtest::capture_log([&] {
                        // Sets the level that has to come back. It must be in force before the
                        // first override, since that is when the original is saved.
                        log_set_max_level(LOG_INFO);
                        manager_override_log_level(&sm.m, LOG_ERR);
                        // The level in force is now err, but the saved original must stay info.
                        // Saving again here would make the restore below return to err.
                        manager_override_log_level(&sm.m, LOG_DEBUG);
                        manager_restore_original_log_level(&sm.m);
                        EXPECT_EQ(log_get_max_level(), LOG_INFO);
                        manager_restore_original_log_level(&sm.m); // nothing in force: no record
                });
                // An info message that would be hidden at err, and yet it is in the log: it is
                // written before the new level takes effect.
                EXPECT_LOGGED(log, "Setting log level to err.");
                // Logged at info while the level is err: dropped, as a log reader would see it.
                EXPECT_EQ(log.find("Setting log level to debug."), std::string::npos) << log;
                EXPECT_LOGGED(log, "Restoring log level to original (info).");
                // Looks for a second record starting one character after the first. Finding none
                // shows that the second restore, with no override left, was silent.
                EXPECT_EQ(log.find("Restoring", log.find("Restoring") + 1), std::string::npos) << log;
                EXPECT_FALSE(sm.m.log_level_overridden);
        });
}

TEST(ManagerOverrides, LogTargetKeepsTheFirstOriginal) {
        vxtest::run_in_child([] {
                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                // The starting target is not set in the body: it is the console while the log is
                // being captured, which is what the restore has to come back to.
                std::string log = vxtest::capture_log([&] {
                        // The message announcing the null target has to be written before the
                        // switch, as the null target would swallow it. The announcement of the
                        // second override is lost that way, so the test does not ask for it.
                        manager_override_log_target(&sm.m, LOG_TARGET_NULL);
                        manager_override_log_target(&sm.m, LOG_TARGET_CONSOLE_PREFIXED);
                        manager_restore_original_log_target(&sm.m);
                        EXPECT_EQ(log_get_target(), LOG_TARGET_CONSOLE);
                });
                EXPECT_LOGGED(log, "Setting log target to null.");
                EXPECT_LOGGED(log, "Restoring log target to original console.");
                EXPECT_FALSE(sm.m.log_target_overridden);
        });
}

// A watchdog device as scripted: the timeouts the manager programs.
std::vector<int> *set_timeouts;
// The device's memory between calls: a timeout that has been set is what the next query reports.
// It is global, like the pointer above, because the ioctl hook has no argument to carry state in.
int timeout_now = 60;

// Answers the watchdog requests in place of a driver and accepts every timeout unchanged, so the
// collected list holds exactly what the manager asked for, in order.
int scripted_ioctl(int, unsigned long request, void *arg) {
        int *v = static_cast<int *>(arg);
        switch (request) {
        case WDIOC_GETSUPPORT:
                // Reports a device with no optional features. The argument is a whole
                // watchdog_info here and not an int, so it is written through arg and not through
                // v.
                memset(arg, 0, sizeof(watchdog_info));
                return 0;
        case WDIOC_SETTIMEOUT:
                set_timeouts->push_back(*v);
                timeout_now = *v;
                return 0;
        case WDIOC_GETTIMEOUT:
                *v = timeout_now;
                return 0;
        // Accepted without being recorded, so switching the device on or pinging it never shows up
        // among the timeouts a test compares.
        case WDIOC_SETOPTIONS:
        case WDIOC_KEEPALIVE:
                return 0;
        }
        // Any other request fails as it does on a device that does not know it, with errno set
        // because callers of ioctl look there for the reason.
        errno = ENOTTY;
        return -1;
}

// Runs body in a sandbox of its own /dev, with "/dev/wd-test" the manager's watchdog: a character device whose
// ioctls are scripted, the timeouts they set collected in calls.
void run_with_watchdog_node(const std::function<void(std::vector<int> &calls)> &body) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.net_ns = false;
        o.private_dev = true;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // Device 1:3 is the null device, so opening and writing to the node does nothing
                // to the machine. The same numbers form the sysfs path that the governor test
                // prepares.
                ASSERT_EQ(mknod("/dev/wd-test", S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
                std::vector<int> calls;
                // Points at a local of this body, so it is only good until the body ends. It must
                // be set before anything can reach the scripted ioctl.
                set_timeouts = &calls;
                // Installed before a device is named, so that no request can go to the real ioctl,
                // which the null device would refuse.
                watchdog_set_ioctl(scripted_ioctl);
                ASSERT_EQ(watchdog_set_device("/dev/wd-test"), 1);
                body(calls);
                // Closes while the hook is still in place, so the requests made on closing are
                // answered by the script too. Only then is the hook taken out.
                watchdog_close(true);
                watchdog_set_ioctl(nullptr);
        });
}

TEST(ManagerOverrides, WatchdogTouchesTheDeviceOnlyOnChange) {
        run_with_watchdog_node([](std::vector<int> &calls) {
                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                manager_set_watchdog(&sm.m, WATCHDOG_RUNTIME, 30 * USEC_PER_SEC);
                // The same value a second time must not reach the device, which is why the list
                // holds one 30 and not two.
                manager_set_watchdog(&sm.m, WATCHDOG_RUNTIME, 30 * USEC_PER_SEC);
                EXPECT_EQ(calls, std::vector<int>{30});

                manager_override_watchdog(&sm.m, WATCHDOG_RUNTIME, 60 * USEC_PER_SEC);
                manager_override_watchdog(&sm.m, WATCHDOG_RUNTIME, 60 * USEC_PER_SEC);
                // A configured value changed under an override waits for the override to go.
                manager_set_watchdog(&sm.m, WATCHDOG_RUNTIME, 40 * USEC_PER_SEC);
                // While an override is in force it is what the manager reports, although 40
                // seconds were configured a moment ago. The list shows that the 40 has not been
                // programmed either.
                EXPECT_EQ(manager_get_watchdog(&sm.m, WATCHDOG_RUNTIME), 60 * USEC_PER_SEC);
                EXPECT_EQ(calls, (std::vector<int>{30, 60}));

                // USEC_INFINITY ends the override. The device then goes to 40, the value
                // configured in the meantime, and not back to the 30 it had before the override.
                manager_override_watchdog(&sm.m, WATCHDOG_RUNTIME, USEC_INFINITY);
                EXPECT_EQ(calls, (std::vector<int>{30, 60, 40}));
                EXPECT_EQ(manager_get_watchdog(&sm.m, WATCHDOG_RUNTIME), 40 * USEC_PER_SEC);

                // Reboot and kexec timeouts are recorded for shutdown, never programmed.
                manager_set_watchdog(&sm.m, WATCHDOG_REBOOT, 10 * USEC_PER_MINUTE);
                // One value is configured and the other overridden, so both ways of setting are
                // covered. The list must still have its three entries after them.
                manager_override_watchdog(&sm.m, WATCHDOG_KEXEC, 5 * USEC_PER_MINUTE);
                EXPECT_EQ(manager_get_watchdog(&sm.m, WATCHDOG_REBOOT), 10 * USEC_PER_MINUTE);
                EXPECT_EQ(manager_get_watchdog(&sm.m, WATCHDOG_KEXEC), 5 * USEC_PER_MINUTE);
                EXPECT_EQ(calls.size(), 3u);
        });
}

// The device has the override's governor while there is one; when it ends, the configured one is back.
TEST(ManagerOverrides, GovernorOverrideEndsWithTheConfiguredGovernor) {
        run_with_watchdog_node([](std::vector<int> &) {
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                // The path is found through the device numbers, so 1:3 has to match the node made
                // in run_with_watchdog_node.
                const std::string attribute = "/sys/dev/char/1:3/pretimeout_governor";
                vxtest::make_dirs("/sys/dev/char/1:3");
                vxtest::write_file(attribute, "none\n");
                // The attribute is a plain file here: it keeps what a longer name left behind it.
                auto governor = [&] {
                        // Only the first line counts. Writing "noop" and a newline over "panic"
                        // and its newline leaves a second newline behind, and "pan" leaves one
                        // more, so comparing the whole file would fail.
                        std::string s = vxtest::read_file(attribute);
                        return s.substr(0, s.find('\n'));
                };
                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                // Opens the device. Without an open one the governor calls below would give
                // -EBADF, as GovernorFailureKeepsTheOldName shows.
                manager_set_watchdog(&sm.m, WATCHDOG_RUNTIME, 30 * USEC_PER_SEC);

                ASSERT_EQ(manager_set_watchdog_pretimeout_governor(&sm.m, "panic"), 0);
                EXPECT_EQ(governor(), "panic");
                ASSERT_EQ(manager_override_watchdog_pretimeout_governor(&sm.m, "noop"), 0);
                EXPECT_EQ(governor(), "noop");
                // Configured under an override, it waits for the override to go.
                ASSERT_EQ(manager_set_watchdog_pretimeout_governor(&sm.m, "pan"), 0);
                EXPECT_EQ(governor(), "noop");
                // An empty name and a null one both mean "no override", and each has to bring back
                // "pan", the name configured last, and not the "panic" from before.
                for (const char *end : {"", static_cast<const char *>(nullptr)}) {
                        SCOPED_TRACE(end ? "empty" : "NULL");
                        // Puts the override in force again, since the first round ended it. In the
                        // first round it is still there, and repeating the same name has to
                        // succeed too.
                        ASSERT_EQ(manager_override_watchdog_pretimeout_governor(&sm.m, "noop"), 0);
                        EXPECT_EQ(governor(), "noop");
                        ASSERT_EQ(manager_override_watchdog_pretimeout_governor(&sm.m, end), 0);
                        EXPECT_EQ(governor(), "pan");
                }
                EXPECT_STREQ(sm.m.watchdog_pretimeout_governor, "pan");
        });
}

TEST(ManagerOverrides, UserManagerHasNoWatchdog) {
        SettingsManager sm(RUNTIME_SCOPE_USER);
        // Goes through all the types, so the rule is shown to hold for the whole scope and not
        // just for the runtime watchdog.
        for (int i = 0; i < _WATCHDOG_TYPE_MAX; i++) {
                auto t = static_cast<WatchdogType>(i);
                manager_set_watchdog(&sm.m, t, 30 * USEC_PER_SEC);
                manager_override_watchdog(&sm.m, t, 20 * USEC_PER_SEC);
                // Asking gives "no value" while the stored fields stay as the constructor left
                // them, 0 for the configured one and USEC_INFINITY for the override: both setters
                // return before storing anything.
                EXPECT_EQ(manager_get_watchdog(&sm.m, t), USEC_INFINITY);
                EXPECT_EQ(sm.m.watchdog[t], 0u);
                EXPECT_EQ(sm.m.watchdog_overridden[t], USEC_INFINITY);
        }
        // Ignored and yet reported as success, so a caller that passes the setting on need not ask
        // for the scope first. The null name below shows that nothing was kept.
        EXPECT_EQ(manager_set_watchdog_pretimeout_governor(&sm.m, "panic"), 0);
        EXPECT_EQ(sm.m.watchdog_pretimeout_governor, nullptr);
}

TEST(ManagerOverrides, GovernorFailureKeepsTheOldName) {
        vxtest::run_in_child([] {
                // Makes sure no device is open, whatever ran before in the process, since the
                // -EBADF expected below depends on it.
                watchdog_close(false);
                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                // Succeeds even without a device, because a name equal to the one in force is
                // answered before the device is asked.
                EXPECT_EQ(manager_set_watchdog_pretimeout_governor(&sm.m, nullptr), 0); // both NULL: equal
                // No device is open, so the device refuses and the manager keeps what it had.
                EXPECT_EQ(manager_set_watchdog_pretimeout_governor(&sm.m, "panic"), -EBADF);
                EXPECT_EQ(sm.m.watchdog_pretimeout_governor, nullptr);
                // The override follows the same rule: a refused name is not recorded, so the
                // manager never claims a governor that the device does not have.
                EXPECT_EQ(manager_override_watchdog_pretimeout_governor(&sm.m, "noop"), -EBADF);
                EXPECT_EQ(sm.m.watchdog_pretimeout_governor_overridden, nullptr);
        });
}

TEST(ManagerConsole, ConfirmSpawnFallsBackAndWarnsOnce) {
        vxtest::run_in_private_tmp([] {
                // What was last warned about is remembered per process and not in the manager, so
                // a new record alone would not give a clean start.
                manager_process_state_reset();
                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                // Null means that confirming is switched off. It is handed on as null and not
                // replaced by the default console.
                EXPECT_EQ(manager_get_confirm_spawn(&sm.m), nullptr);
                sm.m.confirm_spawn = "/dev//console";
                // Compares the pointers, not the text: a path that names the console comes back
                // just as it was given, with the double slash left in.
                EXPECT_EQ(manager_get_confirm_spawn(&sm.m), sm.m.confirm_spawn);

                vxtest::write_file("/tmp/not-a-tty", "");
                std::string log = vxtest::capture_log([&] {
                        sm.m.confirm_spawn = "/tmp/not-a-tty";
                        // Asks three times for the same broken path. Each call has to fall back,
                        // but only the first may warn.
                        for (int i = 0; i < 3; i++)
                                EXPECT_STREQ(manager_get_confirm_spawn(&sm.m), "/dev/console");
                        sm.m.confirm_spawn = "/dev/null";
                        // The null device is no terminal either, and still it is returned as
                        // given, so being a terminal is not what the plain file above failed on.
                        EXPECT_STREQ(manager_get_confirm_spawn(&sm.m), "/dev/null");
                        // Working once resets what was remembered: the same fault warns again.
                        sm.m.confirm_spawn = "/tmp/not-a-tty";
                        EXPECT_STREQ(manager_get_confirm_spawn(&sm.m), "/dev/console");
                        // A different fault from the one remembered, so it is logged at once,
                        // without a working path in between.
                        sm.m.confirm_spawn = "/tmp/missing";
                        EXPECT_STREQ(manager_get_confirm_spawn(&sm.m), "/dev/console");
                });
                const std::string warning = "Failed to open /tmp/not-a-tty, using default console: ";
                // The broken path was asked for four times in all, and exactly two warnings are
                // expected: one for the three calls in a row and one after /dev/null had worked.
                // Each search starts just past the previous match.
                size_t first = log.find(warning), second = log.find(warning, first + 1);
                EXPECT_NE(first, std::string::npos) << log;
                EXPECT_NE(second, std::string::npos) << log;
                EXPECT_EQ(log.find(warning, second + 1), std::string::npos) << log;
                EXPECT_LOGGED(log, "Failed to open /tmp/missing, using default console: No such file or directory");
        });
}

// Suppression must last until the final reference is gone. With two taken, the first release
// leaves the flag set and the second clears it, which a plain on and off switch would get wrong.
TEST(ManagerConsole, ConsoleReferences) {
        SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
        sm.m.console_output_suppressed = true;
        manager_ref_console(&sm.m);
        manager_ref_console(&sm.m);
        manager_unref_console(&sm.m);
        EXPECT_TRUE(sm.m.console_output_suppressed);
        manager_unref_console(&sm.m);
        EXPECT_FALSE(sm.m.console_output_suppressed);
}

TEST(ManagerMarkers, FirstBootAndConfirmSpawnMarkers) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                // The user manager goes first, while no marker exists yet. After the system
                // manager had made one, a file wrongly created for the user scope could not be
                // told apart.
                SettingsManager user(RUNTIME_SCOPE_USER);
                manager_set_first_boot(&user.m, true);
                EXPECT_EQ(access("/run/vexmora/first-boot", F_OK), -1);
                EXPECT_EQ(user.m.first_boot, -1);

                SettingsManager sm(RUNTIME_SCOPE_SYSTEM);
                manager_set_first_boot(&sm.m, true);
                EXPECT_EQ(access("/run/vexmora/first-boot", F_OK), 0);
                EXPECT_EQ(sm.m.first_boot, 1);
                // The file and the field move together: false removes the marker and stores 0,
                // which is an answer, unlike the -1 of a manager that was never told.
                manager_set_first_boot(&sm.m, false);
                EXPECT_EQ(access("/run/vexmora/first-boot", F_OK), -1);
                EXPECT_EQ(sm.m.first_boot, 0);

                // Takes no manager, so the marker is the only place where the decision is left. It
                // has to be a regular file and not just any entry of that name.
                ASSERT_EQ(manager_disable_confirm_spawn(), 0);
                struct stat st;
                ASSERT_EQ(stat("/run/vexmora/confirm_spawn_disabled", &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));

                // Asked of both scopes, but only the system manager takes it on.
                manager_set_switching_root(&sm.m, true);
                manager_set_switching_root(&user.m, true);
                EXPECT_TRUE(sm.m.switching_root);
                EXPECT_FALSE(user.m.switching_root);
        });
}

// The log and bus daemons are told running by the states of their socket and service units, loaded
// from files as any other; the states are set as the units' own code would.
struct DaemonTest : vxtest::ScratchUnitsTest {
        DaemonTest() : ScratchUnitsTest("daemon-units") {}

        void SetUp() override {
                // The base comes first, as it prepares the place that the unit files below are
                // written to.
                ScratchUnitsTest::SetUp();
                for (const char *name : {"dbus", "vexmora-scrivend"}) {
                        // The files are there for every test, but no unit is loaded by this. A
                        // test that wants a missing unit simply does not ask for it.
                        write(std::string(name) + ".socket", "[Socket]\nListenStream=/run/daemon-test.sock\n");
                        write(std::string(name) + ".service", "[Service]\nExecStart=/bin/true\n");
                }
        }
        void TearDown() override {
                // Put down as they were loaded, by a test run.
                for (Unit *u : loaded) {
                        // Both the state and the deserialized state go back to dead, as a test may
                        // have set either, and no unit should look active when its manager is
                        // taken down.
                        if (u->type == UNIT_SOCKET)
                                SOCKET(u)->state = SOCKET(u)->deserialized_state = SOCKET_DEAD;
                        else
                                SERVICE(u)->state = SERVICE(u)->deserialized_state = SERVICE_DEAD;
                }
                // The list would otherwise point at units of a manager that is gone. Tests call
                // TearDown and SetUp between their cases, so the fixture goes on being used
                // afterwards.
                loaded.clear();
                if (m)
                        m->test_run = vxtest::kScratchTestRun;
                ScratchUnitsTest::TearDown();
                // Leaves no pointer to the old manager, so the check for null above also holds if
                // the next set-up stops before making a new one.
                m = nullptr;
        }
        // The unit of name loaded, in state (and deserialized state) as given.
        void socket(const char *name, SocketState state, SocketState deserialized = SOCKET_DEAD) {
                // The cast goes in as a template argument, so one body serves both unit types, and
                // the type of state follows from the arguments.
                loaded_in<SOCKET>(name, state, deserialized);
        }
        void service(const char *name, ServiceState state, ServiceState deserialized = SERVICE_DEAD) {
                loaded_in<SERVICE>(name, state, deserialized);
        }
        template <auto Cast, class State>
        void loaded_in(const char *name, State state, State deserialized) {
                Unit *u = load(name);
                // Returns from this helper only and not from the calling test; the failure is
                // still recorded. A missing or broken unit file is caught here, before the cast is
                // used.
                ASSERT_TRUE(u && u->load_state == UNIT_LOADED) << log;
                Cast(u)->state = state;
                Cast(u)->deserialized_state = deserialized;
                // Remembered so that TearDown can put the unit back to dead.
                loaded.push_back(u);
        }
        // A test run's manager, judged as a real one.
        void judged_for_real() { m->test_run = MANAGER_TEST_NORMAL; }

        std::vector<Unit *> loaded;
};

TEST_F(DaemonTest, JournalIsToldByItsSocketAndService) {
        // A real state cannot say "not loaded", so the invalid value of each enum marks a case in
        // which the unit is left out.
        constexpr auto none = _SOCKET_STATE_INVALID;
        constexpr auto no_service = _SERVICE_STATE_INVALID;
        struct Case {
                RuntimeScope scope;
                bool test_run;
                SocketState socket;
                ServiceState service;
                bool running;
        } cases[] = {
                {RUNTIME_SCOPE_SYSTEM, false, none, no_service, false},
                {RUNTIME_SCOPE_SYSTEM, false, SOCKET_RUNNING, SERVICE_RUNNING, true},
                {RUNTIME_SCOPE_SYSTEM, false, SOCKET_RUNNING, SERVICE_RELOAD, true},
                {RUNTIME_SCOPE_SYSTEM, false, SOCKET_RUNNING, SERVICE_RELOAD_NOTIFY, false},
                {RUNTIME_SCOPE_SYSTEM, false, SOCKET_RUNNING, SERVICE_START, false},
                // Listening, the socket waits for a daemon that does not run yet.
                {RUNTIME_SCOPE_SYSTEM, false, SOCKET_LISTENING, SERVICE_RUNNING, false},
                {RUNTIME_SCOPE_SYSTEM, false, none, SERVICE_RUNNING, false},
                {RUNTIME_SCOPE_SYSTEM, true, SOCKET_RUNNING, SERVICE_RUNNING, false},
                {RUNTIME_SCOPE_USER, false, none, no_service, true},
                {RUNTIME_SCOPE_USER, true, none, no_service, false},
        };
        // Taken once before any case, so the expected executor target is the one the process
        // really has, whatever the program was started with.
        LogTarget target = log_get_target();
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
                // The fixture's manager has system scope, so it is replaced for these cases. They
                // expect the daemon to count as running with no unit loaded, except in a test run.
                if (c.scope == RUNTIME_SCOPE_USER) {
                        manager_free(m);
                        m = vxtest::new_scratch_manager(dir, RUNTIME_SCOPE_USER);
                        ASSERT_NE(m, nullptr);
                }
                if (c.socket != none)
                        socket("vexmora-scrivend.socket", c.socket);
                if (c.service != no_service)
                        service("vexmora-scrivend.service", c.service);
                // Comes after the units are loaded, so loading still happens under the scratch
                // manager's test run and only the questions below see a normal one.
                if (!c.test_run)
                        judged_for_real();
                EXPECT_EQ(manager_journal_is_running(m), c.running);
                // The executor logs to the kernel only outside a test run while the log daemon is missing.
                EXPECT_EQ(manager_get_executor_log_target(m), !c.test_run && !c.running ? LOG_TARGET_KMSG : target);
                // Starts every case with a new manager. Otherwise units loaded for one case would
                // still be there in a case that needs them missing.
                TearDown();
                SetUp();
        }
}

TEST_F(DaemonTest, BusIsToldByItsSocketAndServiceOrTheirDeserializedStates) {
        // The bus accepts more service states than the log daemon: SERVICE_RELOAD_NOTIFY counts as
        // running here but not in the test above. The current and the deserialized pair are judged
        // apart, so the rows with only deserialized states set expect false for the first
        // question.
        struct Case {
                SocketState socket, socket_deserialized;
                ServiceState service, service_deserialized;
                bool running, deserialized_running;
        } cases[] = {
                {SOCKET_RUNNING, SOCKET_DEAD, SERVICE_RUNNING, SERVICE_DEAD, true, false},
                {SOCKET_RUNNING, SOCKET_DEAD, SERVICE_RELOAD, SERVICE_DEAD, true, false},
                {SOCKET_RUNNING, SOCKET_DEAD, SERVICE_RELOAD_SIGNAL, SERVICE_DEAD, true, false},
                {SOCKET_RUNNING, SOCKET_DEAD, SERVICE_RELOAD_NOTIFY, SERVICE_DEAD, true, false},
                {SOCKET_RUNNING, SOCKET_DEAD, SERVICE_MOUNTING, SERVICE_DEAD, true, false},
                // Still starting, or not yet started by its socket: no call is answered.
                {SOCKET_RUNNING, SOCKET_DEAD, SERVICE_START, SERVICE_DEAD, false, false},
                {SOCKET_LISTENING, SOCKET_DEAD, SERVICE_RUNNING, SERVICE_DEAD, false, false},
                {SOCKET_RUNNING, SOCKET_DEAD, SERVICE_STOP_SIGTERM, SERVICE_DEAD, false, false},
                // During coldplug only what the previous instance handed over counts.
                {SOCKET_DEAD, SOCKET_RUNNING, SERVICE_DEAD, SERVICE_RUNNING, false, true},
                {SOCKET_DEAD, SOCKET_RUNNING, SERVICE_DEAD, SERVICE_RELOAD_NOTIFY, false, true},
                {SOCKET_DEAD, SOCKET_LISTENING, SERVICE_DEAD, SERVICE_RUNNING, false, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
                socket("dbus.socket", c.socket, c.socket_deserialized);
                service("dbus.service", c.service, c.service_deserialized);
                // Asked before the switch to a normal run, with the units already in their states,
                // so the test run is the only thing that can make the answer false.
                EXPECT_FALSE(manager_dbus_is_running(m, false)) << "a test run never counts it";
                judged_for_real();
                EXPECT_EQ(manager_dbus_is_running(m, false), c.running);
                // The second argument selects the deserialized states. In the first row the
                // current states say running while the deserialized ones are dead, so mixing up
                // the two would be noticed.
                EXPECT_EQ(manager_dbus_is_running(m, true), c.deserialized_running);
                TearDown();
                SetUp();
        }
        // Without the service, the socket alone is no bus.
        socket("dbus.socket", SOCKET_RUNNING, SOCKET_RUNNING);
        judged_for_real();
        EXPECT_FALSE(manager_dbus_is_running(m, false));
        EXPECT_FALSE(manager_dbus_is_running(m, true));
}

TEST_F(DaemonTest, RecheckingTheBusDropsItsConnectionsWhileTheDaemonIsMissing) {
        ASSERT_EQ(vx_bus_new(&m->api_bus), 0);
        // A copy of the pointer, kept to tell whether the manager still holds the same connection
        // after each recheck.
        vx_bus *bus = m->api_bus;
        // The manager is still in a test run, so the daemon already counts as missing and a
        // recheck would drop the bus. Only the reload count holds it back here.
        m->n_reloading = 1;
        manager_recheck_dbus(m);
        EXPECT_EQ(m->api_bus, bus); // not while reloading
        m->n_reloading = 0;

        judged_for_real();
        socket("dbus.socket", SOCKET_RUNNING);
        service("dbus.service", SERVICE_RUNNING);
        // With both units running outside a test run the connection has to be kept, so a recheck
        // that always dropped it would fail at this point.
        manager_recheck_dbus(m);
        EXPECT_EQ(m->api_bus, bus);

        // The units stay as they are. Changing the kind of run is enough to make the daemon count
        // as missing, and the reload count is zero now, so this time the bus goes.
        m->test_run = MANAGER_TEST_RUN_MINIMAL; // a test run never counts the bus daemon as running
        manager_recheck_dbus(m);
        EXPECT_EQ(m->api_bus, nullptr);
}

// Only PID 1 switches its own logging over to the log daemon once it runs. The manager is made in the
// sandbox's PID 1, from units on its /run.
TEST(DaemonInPid1, RecheckingTheJournal) {
        vxtest::SandboxOptions o;
        o.private_dev = true; // no kernel log of the machine's to open
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // The switch of logging depends on being PID 1, so the test stops here if the
                // sandbox did not provide that; the later checks would mean nothing.
                ASSERT_EQ(getpid(), 1);
                log_set_target(LOG_TARGET_CONSOLE);
                vxtest::make_dirs("/run/units");
                vxtest::write_file("/run/units/vexmora-scrivend.socket", "[Socket]\nListenStream=/run/x.sock\n");
                vxtest::write_file("/run/units/vexmora-scrivend.service", "[Service]\nExecStart=/bin/true\n");
                Manager *m = vxtest::new_scratch_manager("/run/units");
                ASSERT_NE(m, nullptr);
                Unit *socket = nullptr, *service = nullptr;
                ASSERT_EQ(manager_load_unit(m, "vexmora-scrivend.socket", nullptr, nullptr, &socket), 0);
                ASSERT_EQ(manager_load_unit(m, "vexmora-scrivend.service", nullptr, nullptr, &service), 0);
                // Set after both units are loaded, as in the fixture, so that their states count
                // from the first recheck on.
                m->test_run = MANAGER_TEST_NORMAL;
                // Shows which way the manager last decided: the automatic target is settled into a
                // real one, read, and then changed back to the console so that the test's own
                // messages do not go elsewhere.
                auto settled = [] {
                        log_set_target(LOG_TARGET_AUTO);
                        log_settle_target();
                        LogTarget t = log_get_target();
                        log_set_target(LOG_TARGET_CONSOLE);
                        return t;
                };

                // Both units are loaded but not running, so the automatic target has to settle on
                // the kernel log.
                manager_recheck_journal(m);
                EXPECT_EQ(settled(), LOG_TARGET_KMSG);
                SOCKET(socket)->state = SOCKET_RUNNING;
                SERVICE(service)->state = SERVICE_RUNNING;
                // The units say running from here on, but a recheck during a reload must leave the
                // earlier decision alone. Once the count is back at zero, the same call switches
                // over.
                m->n_reloading = 1;
                manager_recheck_journal(m);
                EXPECT_EQ(settled(), LOG_TARGET_KMSG); // not while reloading
                m->n_reloading = 0;
                manager_recheck_journal(m);
                EXPECT_EQ(settled(), LOG_TARGET_JOURNAL_OR_KMSG);

                // Done by hand here because the fixture's TearDown does not run for a plain TEST:
                // units dead and the test run restored before the manager is freed.
                SOCKET(socket)->state = SOCKET_DEAD;
                SERVICE(service)->state = SERVICE_DEAD;
                m->test_run = vxtest::kScratchTestRun;
                manager_free(m);
        });
}

} // namespace
