// The manager object as clients see it: its properties read from the manager, the writable ones and who
// may write them, the log-control object, and the manager's own signals in the order they are sent.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "alloc-util.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "hash-funcs.h"
#include "install-change.h"
#include "log-capture.h"
#include "log.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager-object.h"
#include "manager.h"
#include "missing-peer.h"
#include "set.h"
#include "string-util.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vexmora/vx-bus.h"

namespace {

// get() and set() choose the object path by comparing the interface pointer with this array, not
// its text, so callers have to pass these two constants themselves. An equal string stored
// elsewhere would be sent to the LogControl1 path.
constexpr char manager_interface[] = "org.freedesktop.vexmora1.Manager";
constexpr char log_control_interface[] = "org.freedesktop.LogControl1";

// A system manager (whose bus is not trusted, so that privileges count) on a private broker, read and
// written with gdbus.
class ManagerObject : public ::testing::Test {
      protected:
        // Members are destroyed in reverse order, so the unit type and the directory outlive the
        // broker and its socket. m is a plain pointer that TearDown() has to free.
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::TempDir dir{"manager-object"};
        std::unique_ptr<vxtest::DbusBroker> broker;
        Manager *m = nullptr;
        // The maximum log level belongs to the whole process and is changed by writes to LogLevel.
        // It is saved when the fixture is constructed, before a manager exists, and put back in
        // TearDown() for the tests that follow.
        int log_level = log_get_max_level();

        void SetUp() override {
                if (!vxtest::DbusBroker::available() || access("/usr/bin/gdbus", X_OK) < 0)
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or gdbus is not installed";
                // A peer that hangs would block the test for good. SIGALRM then ends the process
                // after 120 seconds, and TearDown() cancels the alarm.
                alarm(120);
                // Another user reaches the broker's socket.
                ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
                // Each level of the path needs the search bit for others, because
                // WritesNeedThePrivilege connects as uid 65534. Unlike chmod() above, mkdir()
                // applies the umask: with 022 the mode stays 0755.
                ASSERT_EQ(mkdir((dir / "broker").c_str(), 0755), 0);
                broker = std::make_unique<vxtest::DbusBroker>(dir / "broker");
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // The manager finds the private broker through this variable. It is set only
                // around bus_init_api(), so that the commands started later do not inherit it;
                // gdbus gets the address as an argument.
                setenv("DBUS_SYSTEM_BUS_ADDRESS", broker->address().c_str(), 1);
                ASSERT_EQ(bus_init_api(m), 0);
                unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
        // The manager goes first, while the broker it is connected to still runs. gtest calls this
        // after a skipped or failed SetUp() too, in which case m may still be nullptr.
        void TearDown() override {
                manager_free(m);
                broker.reset();
                log_set_max_level(log_level);
                alarm(0);
        }

        // The manager that has to answer lives in this process, so its event loop is served while
        // the command runs; simply waiting for gdbus would block both sides. stderr is merged into
        // the result, which lets tests compare D-Bus errors as well as replies.
        std::string gdbus(const std::string &path, const std::string &method, const std::string &args,
                          const std::string &as_uid) {
                // An empty as_uid keeps the test's own user. "65534" puts setpriv in front, which
                // switches both uid and gid to 65534 and drops the supplementary groups, so no
                // group membership can grant access.
                std::string run =
                        as_uid.empty() ? "" : "setpriv --reuid=" + as_uid + " --regid=" + as_uid + " --clear-groups ";
                return vxtest::run_while_serving(m->event_loop, run + "gdbus call --address " + broker->address() +
                                                                        " --dest org.freedesktop.vexmora1 "
                                                                        "--object-path " +
                                                                        path + " --method " + method + " " + args +
                                                                        " 2>&1");
        }
        // The answer is a tuple of one variant and ends in a newline, e.g. "(<uint32 7>,)\n",
        // which is why expected values are compared with "\n" added.
        std::string get(const std::string &property, const char *interface = manager_interface) {
                std::string path =
                        interface == manager_interface ? "/org/freedesktop/vexmora1" : "/org/freedesktop/LogControl1";
                return gdbus(path, "org.freedesktop.DBus.Properties.Get", std::string(interface) + " " + property, "");
        }
        // value in GVariant text, e.g. "\"<'debug'>\"".
        std::string set(const std::string &property, const std::string &value,
                        const char *interface = manager_interface, const std::string &as_uid = "") {
                std::string path =
                        interface == manager_interface ? "/org/freedesktop/vexmora1" : "/org/freedesktop/LogControl1";
                return gdbus(path, "org.freedesktop.DBus.Properties.Set",
                             std::string(interface) + " " + property + " " + value, as_uid);
        }
};

// The fields are written directly and read back over the bus, so what is tested is the mapping
// from property name to field and its type, not any setter.
TEST_F(ManagerObject, PropertiesReadTheManagersFields) {
        m->n_installed_jobs = 7;
        m->exit_code = 3;
        ASSERT_GE(free_and_strdup(&m->cgroup_root, "/x.slice"), 0);
        // Four different numbers, so that reading the wrong timestamp, or the realtime clock in
        // place of the monotonic one, gives a visibly wrong value.
        m->timestamps[MANAGER_TIMESTAMP_SHUTDOWN_START] = {.realtime = 11, .monotonic = 12};
        m->timestamps[MANAGER_TIMESTAMP_UNITS_LOAD] = {.realtime = 21, .monotonic = 22};
        UnitDefaultSettings &d = m->unit_defaults;
        d.timeout_stop_usec = 5 * USEC_PER_SEC;
        // Without an abort timeout of its own the property falls back to the stop timeout, so the
        // 5 s above are expected as 5000000 µs.
        d.timeout_abort_set = false;
        // One field behind two property names: 9 s has to come back as 9000000 from both
        // DefaultStartLimitIntervalUSec and DefaultStartLimitInterval.
        d.start_limit.interval = 9 * USEC_PER_SEC;
        d.start_limit.burst = 4;
        d.std_output = EXEC_OUTPUT_KMSG;
        d.oom_policy = OOM_STOP;
        d.memory_pressure_watch = CGROUP_PRESSURE_WATCH_SKIP;
        // With a scale of 0 the value is read back as an absolute number, 77.
        d.tasks_max = {.value = 77, .scale = 0};
        // The two accounting switches get opposite values, so that one read in place of the other
        // is noticed.
        d.memory_accounting = true;
        d.tasks_accounting = false;
        m->ctrl_alt_del_burst_action = EMERGENCY_ACTION_REBOOT_FORCE;
        // The limits are heap objects owned by the manager: an old one is freed before its slot is
        // replaced. nullptr means that no default is configured, which makes DefaultLimitNOFILE
        // fall back to the process's own limit.
        free(d.rlimit[RLIMIT_NOFILE]);
        d.rlimit[RLIMIT_NOFILE] = nullptr;
        free(d.rlimit[RLIMIT_CORE]);
        // Allocated with malloc() to match the free() used for these slots. The hard limit, 200,
        // is expected from DefaultLimitCORE and the soft one, 100, from DefaultLimitCORESoft.
        d.rlimit[RLIMIT_CORE] = static_cast<struct rlimit *>(malloc(sizeof(struct rlimit)));
        ASSERT_NE(d.rlimit[RLIMIT_CORE], nullptr);
        *d.rlimit[RLIMIT_CORE] = {.rlim_cur = 100, .rlim_max = 200};
        // Manager and test share one process, so this is also the manager's limit. It is read
        // after SetUp(), so that it includes whatever creating the manager may have done to it.
        struct rlimit own;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
        // Static because the set that uses these operations is freed in TearDown(), after this
        // function has returned. The third entry frees the keys, hence the malloc() for the id
        // below.
        static const HashOps id_hash_ops = {uint64_hash_func, uint64_compare_func, typed_free<free>, nullptr};
        auto *id = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
        ASSERT_NE(id, nullptr);
        *id = 42;
        ASSERT_GE(set_ensure_consume(&m->transactions_with_ordering_cycle, &id_hash_ops, id), 0);

        const struct {
                const char *property;
                std::string value;
        } cases[] = {
                {"NInstalledJobs", "(<uint32 7>,)"},
                {"ExitCode", "(<byte 0x03>,)"},
                {"ControlGroup", "(<'/x.slice'>,)"},
                // The timestamps follow their own order, not the manager's.
                {"ShutdownStartTimestamp", "(<uint64 11>,)"},
                {"ShutdownStartTimestampMonotonic", "(<uint64 12>,)"},
                {"UnitsLoadTimestampMonotonic", "(<uint64 22>,)"},
                {"DefaultTimeoutAbortUSec", "(<uint64 5000000>,)"},
                {"DefaultStartLimitIntervalUSec", "(<uint64 9000000>,)"},
                {"DefaultStartLimitInterval", "(<uint64 9000000>,)"},
                {"DefaultStartLimitBurst", "(<uint32 4>,)"},
                {"DefaultStandardOutput", "(<'kmsg'>,)"},
                {"DefaultOOMPolicy", "(<'stop'>,)"},
                {"DefaultMemoryPressureWatch", "(<'skip'>,)"},
                {"DefaultTasksMax", "(<uint64 77>,)"},
                {"DefaultMemoryAccounting", "(<true>,)"},
                {"DefaultTasksAccounting", "(<false>,)"},
                {"CtrlAltDelBurstAction", "(<'reboot-force'>,)"},
                {"DefaultLimitCORE", "(<uint64 200>,)"},
                {"DefaultLimitCORESoft", "(<uint64 100>,)"},
                // Without a default the manager's own limit.
                {"DefaultLimitNOFILE", "(<uint64 " + std::to_string(own.rlim_max) + ">,)"},
                {"DefaultLimitNOFILESoft", "(<uint64 " + std::to_string(own.rlim_cur) + ">,)"},
                {"ConfirmSpawn", "(<false>,)"},
                {"TransactionsWithOrderingCycle", "(<[uint64 42]>,)"},
        };
        for (const auto &c : cases)
                EXPECT_EQ(get(c.property), c.value + "\n") << c.property;

        d.timeout_abort_set = true;
        // The flag decides, not the number: if 0 were taken for "unset", the property would again
        // give the 5000000 of the stop timeout.
        d.timeout_abort_usec = 0;
        EXPECT_EQ(get("DefaultTimeoutAbortUSec"), "(<uint64 0>,)\n") << "a set abort timeout of 0 stands";
}

TEST_F(ManagerObject, ShutdownWatchdogIsTheRebootWatchdog) {
        // The outer quotes are for the shell; the type is spelled out because gdbus would
        // otherwise read a bare number as an int32. A successful Set returns nothing, printed as
        // "()".
        EXPECT_EQ(set("ShutdownWatchdogUSec", "\"<uint64 30000000>\""), "()\n");
        EXPECT_EQ(get("RebootWatchdogUSec"), "(<uint64 30000000>,)\n");
        EXPECT_EQ(set("RebootWatchdogUSec", "\"<uint64 40000000>\""), "()\n");
        EXPECT_EQ(get("ShutdownWatchdogUSec"), "(<uint64 40000000>,)\n");
        // A write over the bus lands in the override slot of the reboot type, in microseconds.
        EXPECT_EQ(m->watchdog_overridden[WATCHDOG_REBOOT], 40 * USEC_PER_SEC);
        EXPECT_EQ(get("KExecWatchdogUSec"), "(<uint64 0>,)\n") << "the other types stay";

        // A governor name with a quote is refused before anything is written.
        ASSERT_GE(free_and_strdup(&m->watchdog_pretimeout_governor, "noop"), 0);
        // After C++ unescaping the shell sees "<'a\"b'>" and hands gdbus <'a"b'>, so the name that
        // arrives is a"b.
        std::string out = set("RuntimeWatchdogPreGovernor", "\"<'a\\\"b'>\"");
        EXPECT_NE(out.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << out;
        EXPECT_EQ(m->watchdog_pretimeout_governor_overridden, nullptr);
        EXPECT_EQ(get("RuntimeWatchdogPreGovernor"), "(<'noop'>,)\n");
}

// Both objects write through the manager: an override is undone by "", whichever object set it.
TEST_F(ManagerObject, LogLevelAndTargetWrites) {
        // This is the level in force before the first override, and so the one that the rows
        // writing "" have to bring back.
        log_set_max_level(LOG_NOTICE);
        // The rows depend on their order, since each starts from the level the one before it left.
        // The refused "8" therefore still reads "debug", set by "7" in the first row.
        const struct {
                const char *interface;
                const char *value;
                const char *answer; // of the write
                const char *level;  // read back afterwards
        } cases[] = {
                {manager_interface, "7", "()", "debug"},
                {manager_interface, "8",
                 "Error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Invalid log level '8'", "debug"},
                {manager_interface, "info", "()", "info"},
                {manager_interface, "", "()", "notice"},
                {log_control_interface, "err", "()", "err"},
                {manager_interface, "", "()", "notice"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.interface) + " " + c.value);
                std::string out = set("LogLevel", std::string("\"<'") + c.value + "'>\"", c.interface);
                // Only the first line of the output is compared, as the answers in the table carry
                // no newline.
                EXPECT_EQ(out.substr(0, out.find('\n')), c.answer);
                for (const char *interface : {manager_interface, log_control_interface})
                        EXPECT_EQ(get("LogLevel", interface), std::string("(<'") + c.level + "'>,)\n");
        }
        // The last row wrote "", which also clears the override mark.
        EXPECT_FALSE(m->log_level_overridden);

        LogTarget target = log_get_target();
        std::string out = set("LogTarget", "\"<'nowhere'>\"", log_control_interface);
        EXPECT_NE(out.find("Invalid log target 'nowhere'"), std::string::npos) << out;
        EXPECT_EQ(log_get_target(), target);
        EXPECT_EQ(get("SyslogIdentifier", log_control_interface),
                  std::string("(<'") + program_invocation_short_name + "'>,)\n");
}

TEST_F(ManagerObject, WritesNeedThePrivilege) {
        for (const char *interface : {manager_interface, log_control_interface}) {
                std::string out = set("LogLevel", "\"<'debug'>\"", interface, "65534");
                // The refusal names the property as if it were a method, e.g.
                // "org.freedesktop.LogControl1.LogLevel()".
                EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied: Access to " + std::string(interface) +
                                   ".LogLevel() not permitted."),
                          std::string::npos)
                        << out;
        }
        EXPECT_FALSE(m->log_level_overridden);
        // Reading needs none.
        EXPECT_EQ(vxtest::run_while_serving(m->event_loop, "setpriv --reuid=65534 --regid=65534 --clear-groups gdbus "
                                                           "call --address " +
                                                                   broker->address() +
                                                                   " --dest org.freedesktop.vexmora1 --object-path "
                                                                   "/org/freedesktop/vexmora1 --method "
                                                                   "org.freedesktop.DBus.Properties.Get " +
                                                                   manager_interface + " NFailedJobs 2>&1"),
                  "(<uint32 0>,)\n");
}

// The manager's own signals on a private connection, which hears them without subscribing.
TEST(ManagerObjectSignals, SentInOrderAndOnlyWhenSomethingChanged) {
        if (access("/usr/bin/python3", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "python3 is not installed";
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::TempDir dir{"manager-object-signals"};
        alarm(120);
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m),
                  0);
        ASSERT_GE(free_and_strdup(&m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], dir.path().c_str()), 0);
        Unit *u = &vxtest::add_context_unit(m, "x.service")->meta;
        // The socket has to exist before the client below is started.
        ASSERT_EQ(bus_init_private(m), 0);

        // The client exits at the Reloading signal, so that one has to be sent last. Its Get call
        // comes first: the reply proves that the connection is up, and a signal sent earlier would
        // have no one to hear it.
        vxtest::ServedCommand client(vxtest::manager_bus_client() +
                                     " --until Reloading unix:path=" + (dir / "vexmora/private") +
                                     " /org/freedesktop/vexmora1 org.freedesktop.DBus.Properties Get "
                                     "s:org.freedesktop.vexmora1.Manager s:NFailedUnits");
        // The client's answer is no event of the loop: short turns until it is there.
        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
        while (client.output().find("reply") == std::string::npos && now(CLOCK_MONOTONIC) < deadline)
                ASSERT_GE(vx_event_run(m->event_loop, 20 * USEC_PER_MSEC), 0);

        bus_manager_send_finished(m, 1, 2, 3, 4, 5, 15);
        // Neither entry counts as a change: one is an error, the other a type just past the
        // symlink and unlink ones. They must neither mark the unit file state outdated nor send a
        // signal, so the output holds a single UnitFilesChanged.
        const InstallChange none[] = {{.type = -ENOENT, .path = nullptr, .source = nullptr},
                                      {.type = INSTALL_CHANGE_UNLINK + 1, .path = nullptr, .source = nullptr}};
        manager_unit_files_changed(m, none, 2);
        EXPECT_FALSE(m->unit_file_state_outdated);
        const InstallChange linked[] = {{.type = INSTALL_CHANGE_SYMLINK, .path = nullptr, .source = nullptr}};
        manager_unit_files_changed(m, linked, 1);
        EXPECT_TRUE(m->unit_file_state_outdated);
        ASSERT_EQ(manager_update_failed_units(m, u, true), 0);
        ASSERT_EQ(manager_update_failed_units(m, u, true), 0); // no change, no signal
        bus_manager_send_reloading(m, true);

        std::string out = client.serve(m->event_loop);
        // Comparing the whole text catches a missing signal, an extra one and a wrong order alike.
        EXPECT_EQ(out, "reply org.freedesktop.vexmora1 0\n"
                       "signal StartupFinished 1 2 3 4 5 15\n"
                       "signal UnitFilesChanged \n"
                       "signal PropertiesChanged \"org.freedesktop.vexmora1.Manager\" {\"NFailedUnits\": 1} []\n"
                       "signal Reloading true\n");
        // The client has ended and its output is already taken, so this change cannot show up in
        // the comparison above.
        ASSERT_EQ(manager_update_failed_units(m, u, false), 0);
        manager_free(m);
        alarm(0);
}

// For the main program: the data of the object a pattern names.
TEST(ManagerObjectIntrospection, WritesTheMatchingObject) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(bus_manager_introspect_implementations(f, "org.freedesktop.LogControl1"), 0);
        // open_memstream() makes buf and size valid only after a flush or close, so the stream is
        // closed before they are read. The buffer then belongs to the caller, who releases it with
        // free().
        fclose(f);
        Owned<char, free> text{buf};
        std::string xml(buf, size);
        EXPECT_NE(xml.find("<interface name=\"org.freedesktop.LogControl1\">"), std::string::npos) << xml;
        EXPECT_NE(xml.find("SyslogIdentifier"), std::string::npos) << xml;
        EXPECT_EQ(xml.find("org.freedesktop.vexmora1.Manager\""), std::string::npos) << xml;

        f = fopen("/dev/null", "we");
        ASSERT_NE(f, nullptr);
        (void) vxtest::capture_log(
                [&] { EXPECT_EQ(bus_manager_introspect_implementations(f, "org.example.Nothing"), -ENOENT); });
        fclose(f);
}

} // namespace
