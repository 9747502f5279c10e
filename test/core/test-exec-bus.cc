// The execution context on the bus: its properties as a client reads them, the effective values that fall
// back to the manager's own, who sees inline credential data, and the command records other interfaces use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "bus-message.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "exec-bus.h"
#include "exec-credential.h"
#include "files.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "process-util.h"
#include "seccomp-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "vx-bus-private.h"

namespace {

// D-Bus object paths allow letters, digits, underscores and slashes, so other bytes of a unit name
// are written as an underscore and two hex digits: '.' is 0x2e, and "x.service" becomes
// "x_2eservice". The swap test below spells "dev-x.swap" as "dev_2dx_2eswap" by the same rule.
constexpr char kService[] = "/org/freedesktop/vexmora1/unit/x_2eservice";

// Fixture with a fresh user-scope manager and one unit, x.service, whose context the tests change
// directly through c. Settings are written in this process and read back by a client command over
// a bus. SetUp opens no bus: a test calls bus_init_private() before it uses call(), get() or
// get_all(), while the credential test calls bus_init_api() and talks through a broker instead.
class ExecBus : public ::testing::Test {
      protected:
        // As members these exist before SetUp() creates the manager and are destroyed after
        // TearDown() has freed it, so the unit types outlast the units made from them.
        vxtest::ContextUnitType services{UNIT_SERVICE}, swaps{UNIT_SWAP};
        vxtest::TempDir dir{"exec-bus"};
        Manager *m = nullptr;
        // Points into the unit that SetUp() adds. The fixture does not free it, and it must not be
        // used after manager_free().
        ExecContext *c = nullptr;

        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                // A client or event loop that hangs is ended by SIGALRM after 120 seconds instead
                // of blocking the run. TearDown() cancels the timer, so the next test starts with
                // its full time.
                alarm(120);
                // The private socket that call() connects to lies below this directory, so the
                // variable has to be set before the manager is created and the bus is opened.
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, "x.service");
                ASSERT_NE(u, nullptr);
                c = &u->exec;
        }
        void TearDown() override {
                // gtest runs TearDown() after a skip or a fatal failure in SetUp() too, so m may
                // still be null here.
                manager_free(m);
                alarm(0);
        }
        // Builds one command line from the client, the socket address, the object path and the
        // arguments, and returns the client's output, which starts with "reply " or "error ". In
        // args a leading "s:" marks a string argument.
        std::string call(const std::string &path, const std::string &args, const std::string &user = "") {
                // The manager lives in this process, so its event loop has to be dispatched while
                // the client waits; a plain blocking run would wait for a reply that nobody sends.
                // The slash binds tighter than the plus, so the socket path is joined first and
                // then appended to "unix:path=".
                return vxtest::run_while_serving(m->event_loop, vxtest::manager_bus_client(user) +
                                                                        " unix:path=" + dir / "vexmora/private" + " " +
                                                                        path + " " + args);
        }
        std::string get(const std::string &property) {
                return call(kService,
                            "org.freedesktop.DBus.Properties Get s:org.freedesktop.vexmora1.Service s:" + property);
        }
        // Takes just the last part of the interface name, so the default asks for
        // org.freedesktop.vexmora1.Service.
        std::string get_all(const char *interface = "Service") {
                return call(kService,
                            std::string("org.freedesktop.DBus.Properties GetAll s:org.freedesktop.vexmora1.") +
                                    interface);
        }
};

// Gives the text of one property as it stands in a GetAll reply. The closing quote and colon end
// the name, so "LimitNOFILE" does not match "LimitNOFILESoft". A string value has to bring its own
// quotes, as in kv("Personality", "\"\"").
std::string kv(const std::string &name, const std::string &json) {
        return "\"" + name + "\": " + json;
}

// Without a newline find() gives npos, and substr() then returns the whole text, so a one-line
// file works with or without its line end.
std::string first_line(const std::string &path) {
        std::string s = vxtest::read_file(path);
        return s.substr(0, s.find('\n'));
}

// An unset context reads what its processes would inherit from the manager.
TEST_F(ExecBus, UnsetValuesAreTheManagersOwn) {
        ASSERT_EQ(bus_init_private(m), 0);
        std::string all = get_all();
        // rfind() with position 0 can match only at the start, which makes this a prefix test. An
        // error reply stops the test here with its text, instead of failing at each property
        // below.
        ASSERT_EQ(all.rfind("reply ", 0), 0u) << all;

        // The manager runs inside the test process, so the limits, nice level and OOM adjustment
        // read here are the very ones it falls back to. The hard limit is expected as LimitNOFILE
        // and the soft one as LimitNOFILESoft.
        struct rlimit nofile;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, 0);
        // Modes appear in decimal: UMask 18 is octal 022 and RuntimeDirectoryMode 493 is octal
        // 0755. SyslogPriority 30 is facility 3 shifted left by three bits plus level 6, 24 + 6,
        // and the two parts are also checked one by one.
        const std::vector<std::string> expected = {
                kv("Nice", std::to_string(nice)),
                kv("OOMScoreAdjust", first_line("/proc/self/oom_score_adj")),
                kv("LimitNOFILE", std::to_string(nofile.rlim_max)),
                kv("LimitNOFILESoft", std::to_string(nofile.rlim_cur)),
                kv("TTYRows", "65535"),
                kv("TTYColumns", "65535"),
                kv("NUMAPolicy", "-1"),
                kv("Personality", "\"\""),
                kv("WorkingDirectory", "\"\""),
                kv("UMask", "18"),
                kv("SyslogPriority", "30"),
                kv("SyslogLevel", "6"),
                kv("SyslogFacility", "3"),
                kv("IgnoreSIGPIPE", "true"),
                kv("PrivateMounts", "false"),
                kv("RuntimeDirectoryMode", "493"),
                kv("SystemCallErrorNumber", "2147483646"),
                kv("StandardInputFileDescriptorName", "\"\""),
        };
        for (const std::string &e : expected)
                EXPECT_NE(all.find(e), std::string::npos) << e << "\n" << all;
        EXPECT_EQ(all.find("ConfigurationDirectorySymlink"), std::string::npos);
        // Hidden ones are left out of GetAll but answer Get.
        EXPECT_EQ(all.find("\"Capabilities\""), std::string::npos);
        EXPECT_EQ(get("Capabilities"), "reply org.freedesktop.vexmora1 \"\"\n");
        EXPECT_EQ(get("ReadOnlyDirectories"), "reply org.freedesktop.vexmora1 []\n");
}

// Under a manager of I/O class none the unit reads best effort, level 4.
TEST_F(ExecBus, IOSchedulingFallsBackFromClassNone) {
        ASSERT_EQ(bus_init_private(m), 0);
        // The ioprio calls have no glibc wrapper, hence syscall(). The first argument 1 selects a
        // process and the 0 after it the caller, so this saves the priority of the thread that
        // also runs the manager.
        long old = syscall(SYS_ioprio_get, 1, 0);
        ASSERT_GE(old, 0);
        // A value of 0 is class none with level 0. It has to be in force while both properties are
        // read, since the fallback depends on the priority the manager has at that time.
        ASSERT_EQ(syscall(SYS_ioprio_set, 1, 0, 0), 0);
        std::string all = get_all();
        std::string whole = get("IOScheduling");
        // Both replies are already held as text, so the old priority goes back before they are
        // compared.
        ASSERT_EQ(syscall(SYS_ioprio_set, 1, 0, old), 0);
        // The class sits above bit 13 and the level below it: class 2 gives 2 << 13 = 16384, and
        // level 4 makes it 16388. The two properties checked next are the same number taken apart.
        EXPECT_EQ(whole, "reply org.freedesktop.vexmora1 16388\n");
        EXPECT_NE(all.find(kv("IOSchedulingClass", "2")), std::string::npos) << all;
        EXPECT_NE(all.find(kv("IOSchedulingPriority", "4")), std::string::npos) << all;
}

// Each row sets part of the context and names what GetAll then shows.
TEST_F(ExecBus, StoredSettingsAsClientsReadThem) {
        ASSERT_EQ(bus_init_private(m), 0);
        // One case of the table: set changes a freshly initialised context, and every text in
        // shows must occur in the GetAll reply that follows.
        struct Row {
                const char *what;
                // Returns void because gtest's fatal assertions need a void function. A failed
                // ASSERT in a setter leaves only that setter; the loop below still reads the
                // properties and goes on to the next row.
                std::function<void(ExecContext *)> set;
                std::vector<std::string> shows;
        };
        const Row rows[] = {
                {"home with missing-ok",
                 [](ExecContext *e) { e->working_directory_home = e->working_directory_missing_ok = true; },
                 {kv("WorkingDirectory", "\"!~\"")}},
                {"path with missing-ok",
                 [](ExecContext *e) {
                         // A heap copy, not the literal, because the context releases its strings
                         // when the next row calls exec_context_done().
                         e->working_directory = strdup("/srv");
                         e->working_directory_missing_ok = true;
                 },
                 {kv("WorkingDirectory", "\"!/srv\"")}},
                {"NUMA mask without a policy",
                 [](ExecContext *e) { ASSERT_GE(cpu_set_add(&e->numa_policy.nodes, 0), 0); },
                 {kv("NUMAPolicy", "1"), kv("NUMAMask", "[1, 0, 0, 0, 0, 0, 0, 0]")}},
                {"set values and markers",
                 [](ExecContext *e) {
                         e->nice = 7;
                         // The marker tells a stored value from an unset one. Without it the
                         // property would follow the manager's own value, as in
                         // UnsetValuesAreTheManagersOwn; ioprio_set does the same for ioprio.
                         e->nice_set = true;
                         // Class 1 and level 3 packed into one number, 8192 + 3 = 8195, which the
                         // reply splits again into IOSchedulingClass 1 and IOSchedulingPriority 3.
                         e->ioprio = (1 << 13) | 3;
                         e->ioprio_set = true;
                         // Facility 4 and level 2 make 32 + 2 = 34. The reply has to take them
                         // apart as 34 >> 3 = 4 and 34 & 7 = 2.
                         e->syslog_priority = (4 << 3) | 2;
                         e->tty_rows = 40;
                         e->personality = PER_LINUX;
                 },
                 {kv("Nice", "7"), kv("IOSchedulingClass", "1"), kv("IOSchedulingPriority", "3"),
                  kv("SyslogFacility", "4"), kv("SyslogLevel", "2"), kv("TTYRows", "40"),
                  kv("Personality", std::string("\"") + personality_to_string(PER_LINUX) + "\"")}},
                {"a read-only runtime directory, without and with symlinks",
                 [](ExecContext *e) {
                         ExecDirectory *d = &e->directories[EXEC_DIRECTORY_RUNTIME];
                         // The three calls leave two entries, because the second "bar" merely adds
                         // a symlink to the first. RuntimeDirectory thus lists two names, while
                         // RuntimeDirectorySymlink has a record for each link, and one with an
                         // empty link for "foo". The trailing 1 in the records is the read-only
                         // flag.
                         ASSERT_GE(exec_directory_add(d, "foo", nullptr, EXEC_DIRECTORY_READ_ONLY), 0);
                         ASSERT_GE(exec_directory_add(d, "bar", "l1", EXEC_DIRECTORY_READ_ONLY), 0);
                         ASSERT_GE(exec_directory_add(d, "bar", "l2", EXEC_DIRECTORY_READ_ONLY), 0);
                 },
                 {kv("RuntimeDirectorySymlink", "[[\"foo\", \"\", 1], [\"bar\", \"l1\", 1], [\"bar\", \"l2\", 1]]"),
                  kv("RuntimeDirectory", "[\"foo\", \"bar\"]")}},
                {"an environment file that may be missing",
                 [](ExecContext *e) { ASSERT_GE(strv_extend_many(&e->environment_files, "-/a", "/b"), 0); },
                 {kv("EnvironmentFiles", "[[\"/a\", true], [\"/b\", false]]")}},
                {"bind mounts split by read-only",
                 [](ExecContext *e) {
                         e->bind_mounts = static_cast<BindMount *>(calloc(2, sizeof(BindMount)));
                         e->n_bind_mounts = 2;
                         // Members not named in the initialiser are zero, so this mount is
                         // writable and its source must exist. It shows up in BindPaths with false
                         // for ignore_enoent and 16384, the value of MS_REC, for recursive. The
                         // second mount is read-only and not recursive, so it goes to
                         // BindReadOnlyPaths with true and 0.
                         e->bind_mounts[0] = {.source = strdup("/s"), .destination = strdup("/d"), .recursive = true};
                         e->bind_mounts[1] = {.source = strdup("/r"),
                                              .destination = strdup("/o"),
                                              .read_only = true,
                                              .ignore_enoent = true};
                 },
                 {kv("BindPaths", "[[\"/s\", \"/d\", false, 16384]]"),
                  kv("BindReadOnlyPaths", "[[\"/r\", \"/o\", true, 0]]")}},
                {"mkdir with EPERM in a deny list",
                 [](ExecContext *e) {
                         int nr = seccomp_syscall_resolve_name("mkdirat");
                         ASSERT_GE(nr, 0);
                         // The key is the system call number plus one, since number 0 is valid and
                         // would otherwise turn into a null key. The value is the errno for the
                         // call, which a deny list shows after the name, as in "mkdirat:EPERM".
                         ASSERT_GE(
                                 hashmap_ensure_put(&e->syscall_filter, nullptr, INT_TO_PTR(nr + 1), INT_TO_PTR(EPERM)),
                                 0);
                 },
                 {kv("SystemCallFilter", "[false, [\"mkdirat:EPERM\"]]")}},
                {"mkdir with EPERM in an allow list",
                 [](ExecContext *e) {
                         int nr = seccomp_syscall_resolve_name("mkdirat");
                         ASSERT_GE(
                                 hashmap_ensure_put(&e->syscall_filter, nullptr, INT_TO_PTR(nr + 1), INT_TO_PTR(EPERM)),
                                 0);
                         // The same entry now means the opposite: in an allow list, a call with an
                         // errno of its own is one that gets refused. It is therefore left out,
                         // and the reply is true with an empty list.
                         e->syscall_allow_list = true;
                 },
                 {kv("SystemCallFilter", "[true, []]")}},
                {"log filter patterns, allowed first",
                 [](ExecContext *e) {
                         // The denied pattern is stored first, yet the reply has the allowed one
                         // in front, so the order comes from the getter and not from the order of
                         // insertion.
                         ASSERT_GE(set_put_strdup(&e->log_filter_denied_patterns, "debug"), 0);
                         ASSERT_GE(set_put_strdup(&e->log_filter_allowed_patterns, "keep"), 0);
                 },
                 {kv("LogFilterPatterns", "[[true, \"keep\"], [false, \"debug\"]]")}},
                {"an import credential with and without rename",
                 [](ExecContext *e) {
                         // Without a rename, ImportCredentialEx shows an empty string as the
                         // second member. The plain ImportCredential drops the rename, so "bar"
                         // appears there without "baz".
                         ASSERT_GE(exec_context_put_import_credential(e, "foo*", nullptr), 0);
                         ASSERT_GE(exec_context_put_import_credential(e, "bar", "baz"), 0);
                 },
                 {kv("ImportCredential", "[\"foo*\", \"bar\"]"),
                  kv("ImportCredentialEx", "[[\"foo*\", \"\"], [\"bar\", \"baz\"]]")}},
                {"a descriptor output without a name",
                 [](ExecContext *e) { e->std_output = EXEC_OUTPUT_NAMED_FD; },
                 {kv("StandardOutput", "\"fd\""), kv("StandardOutputFileDescriptorName", "\"stdout\"")}},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // The one context of x.service is rebuilt in place, so a row sees none of the
                // settings of the rows before it. The old content has to be released first,
                // because init would otherwise overwrite pointers that are still owned.
                exec_context_done(c);
                exec_context_init(c);
                r.set(c);
                std::string all = get_all();
                for (const std::string &e : r.shows)
                        EXPECT_NE(all.find(e), std::string::npos) << e << "\n" << all;
        }
}

// With CPUAffinityFromNUMA the affinity is the CPUs of the NUMA nodes, not the stored set.
TEST_F(ExecBus, AffinityFromTheNumaNodes) {
        std::string cpulist = first_line("/sys/devices/system/node/node0/cpulist");
        if (cpulist.empty())
                GTEST_SKIP() << "no NUMA node 0 in sysfs";
        ASSERT_EQ(bus_init_private(m), 0);
        // The expected reply is built from the kernel's own CPU list, so the test fits whatever
        // machine it runs on. A list of "0-3" sets the four lowest bits, and the byte array then
        // starts with 15.
        CPUSet expected = {};
        ASSERT_EQ(parse_cpu_set(cpulist.c_str(), &expected), 0);
        // The conversion allocates the array and the caller frees it, which happens once the bytes
        // are in the JSON text.
        uint8_t *bytes = nullptr;
        size_t n = 0;
        ASSERT_EQ(cpu_set_to_dbus(&expected, &bytes, &n), 0);
        std::string json = "[";
        for (size_t i = 0; i < n; i++)
                json += (i ? ", " : "") + std::to_string(bytes[i]);
        json += "]";
        free(bytes);
        cpu_set_reset(&expected);

        // CPU 200 is a decoy. If the getter returned the stored set, its bit would show up in byte
        // 200 / 8 = 25 of the reply.
        ASSERT_GE(cpu_set_add(&c->cpu_set, 200), 0);
        ASSERT_GE(cpu_set_add(&c->numa_policy.nodes, 0), 0);
        c->cpu_affinity_from_numa = true;
        EXPECT_EQ(get("CPUAffinity"), "reply org.freedesktop.vexmora1 " + json + "\n");
}

// The context answers under the unit type's own interface only.
TEST_F(ExecBus, SwapAnswersUnderItsOwnInterface) {
        ASSERT_NE(vxtest::add_context_unit(m, "dev-x.swap"), nullptr);
        ASSERT_EQ(bus_init_private(m), 0);
        const char *swap = "/org/freedesktop/vexmora1/unit/dev_2dx_2eswap";
        std::string own = call(swap, "org.freedesktop.DBus.Properties Get s:org.freedesktop.vexmora1.Swap s:Nice");
        EXPECT_EQ(own.rfind("reply ", 0), 0u) << own;
        // Same object and same property as above; only the interface differs, and that alone must
        // turn the reply into an error.
        std::string other = call(swap, "org.freedesktop.DBus.Properties Get s:org.freedesktop.vexmora1.Service s:Nice");
        EXPECT_EQ(other.rfind("error ", 0), 0u) << other;
}

// Inline credential data goes to root and the manager's own user only; others see the IDs.
TEST_F(ExecBus, CredentialBytesOnlyForRootAndTheManagersUser) {
        // The client that runs as user 65534 has to pass through both directories to reach the
        // broker's socket, so they need search permission for others.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "broker").c_str(), 0755), 0);
        vxtest::DbusBroker broker(dir / "broker");
        // A user manager takes the address of its API bus from this variable. It is set just
        // around the connection and removed again; the clients get the address on their command
        // line.
        setenv("DBUS_SESSION_BUS_ADDRESS", broker.address().c_str(), 1);
        ASSERT_EQ(bus_init_api(m), 0);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The size is passed explicitly, so the data needs no terminator. "ab" reads back as the
        // bytes 97 and 98, and "c" in the encrypted one as 99. The copies are handed to the
        // context and not freed here.
        ASSERT_EQ(exec_context_put_set_credential(c, "plain", strdup("ab"), 2, false), 0);
        ASSERT_EQ(exec_context_put_set_credential(c, "sealed", strdup("c"), 1, true), 0);
        // Hides the fixture's get(). This one goes through the broker instead of the private
        // socket and can run the client as another user.
        auto get = [&](const char *name, const std::string &user) {
                return vxtest::run_while_serving(m->event_loop, vxtest::manager_bus_client(user) + " --bus " +
                                                                        broker.address() + " " + kService +
                                                                        " org.freedesktop.DBus.Properties Get " +
                                                                        "s:org.freedesktop.vexmora1.Service s:" + name);
        };
        std::string root = get("SetCredential", "");
        EXPECT_NE(root.find("[[\"plain\", [97, 98]]]"), std::string::npos) << root;
        EXPECT_NE(get("SetCredentialEncrypted", "").find("[[\"sealed\", [99]]]"), std::string::npos);
        // The ID must still be listed for this user, with an empty byte array after it; an entry
        // that vanished or an error reply would fail as well.
        std::string nobody = get("SetCredential", "65534");
        EXPECT_NE(nobody.find("[[\"plain\", []]]"), std::string::npos) << nobody;
        nobody = get("SetCredentialEncrypted", "65534");
        EXPECT_NE(nobody.find("[[\"sealed\", []]]"), std::string::npos) << nobody;
}

// The command records, read back from the getters other interfaces publish them with.
struct Command {
        std::string path;
        std::vector<std::string> argv;
        // Filled from the plain record form only, just as flags comes from the extended form only.
        // The other one keeps its zero or empty value.
        bool ignore;
        std::vector<std::string> flags;
        // In the order of the message: realtime and monotonic start, then realtime and monotonic
        // exit.
        uint64_t times[4];
        uint32_t pid;
        int32_t code, status;
};

// Reads the whole array of records in either form. Both start with the path and the argument list
// and end with four times, PID, code and status. Between them the plain form has a boolean and the
// extended form a list of flag names, so ex has to match the getter that filled the message.
std::vector<Command> read_commands(vx_bus_message *reply, bool ex) {
        std::vector<Command> out;
        EXPECT_GE(vx_bus_message_enter_container(reply, 'a', ex ? "(sasasttttuii)" : "(sasbttttuii)"), 0);
        // Entering a record gives a value above zero while there is one left; zero at the end of
        // the array, or an error, ends the loop.
        while (vx_bus_message_enter_container(reply, 'r', ex ? "sasasttttuii" : "sasbttttuii") > 0) {
                Command cmd{};
                const char *path;
                EXPECT_GE(vx_bus_message_read(reply, "s", &path), 0);
                cmd.path = path;
                char **l = nullptr;
                EXPECT_GE(vx_bus_message_read_strv(reply, &l), 0);
                for (char *s : strv_range(l))
                        cmd.argv.push_back(s);
                strv_free(l);
                if (ex) {
                        l = nullptr;
                        EXPECT_GE(vx_bus_message_read_strv(reply, &l), 0);
                        for (char *s : strv_range(l))
                                cmd.flags.push_back(s);
                        strv_free(l);
                } else {
                        // A bus boolean is read into an int. A bool is too small for what the call
                        // stores.
                        int b;
                        EXPECT_GE(vx_bus_message_read(reply, "b", &b), 0);
                        cmd.ignore = b;
                }
                EXPECT_GE(vx_bus_message_read(reply, "ttttuii", &cmd.times[0], &cmd.times[1], &cmd.times[2],
                                              &cmd.times[3], &cmd.pid, &cmd.code, &cmd.status),
                          0);
                EXPECT_GE(vx_bus_message_exit_container(reply), 0);
                out.push_back(cmd);
        }
        EXPECT_GE(vx_bus_message_exit_container(reply), 0);
        return out;
}

// Runs a property getter directly, without a manager or a connection: it fills a message, which is
// sealed and parsed again. userdata is what the getter expects, the address of a head pointer for
// the list getters and the command itself for the single one. If the getter fails, the result is
// empty and the error is passed on through result.
std::vector<Command> commands_of(vx_bus_property_get_t getter, void *userdata, bool ex, int *result = nullptr) {
        vx_bus *bus = nullptr;
        EXPECT_EQ(vx_bus_new(&bus), 0);
        // This bus is never started, so the state is set by hand before a message is created on
        // it.
        bus->state = BUS_RUNNING;
        OwnedBusMessage reply;
        EXPECT_EQ(vx_bus_message_new_method_call(bus, reply.put(), nullptr, "/", "io.vexmora.Test", "Get"), 0);
        int r = getter(bus, "/", "io.vexmora.Test", "ExecStart", reply.get(), userdata, nullptr);
        if (result)
                *result = r;
        std::vector<Command> out;
        if (r >= 0) {
                // A message has to be sealed before it can be read, which ends the writing side.
                // The 1 is just a serial number, as nothing is sent.
                EXPECT_EQ(vx_bus_message_seal(reply.get(), 1, 0), 0);
                out = read_commands(reply.get(), ex);
        }
        // The message was created on the bus, so it is released before the bus reference is
        // dropped.
        reply.reset();
        vx_bus_unref(bus);
        return out;
}

TEST(ExecCommandRecords, PathlessCommandsAreSkippedAndTheStatusIsCarried) {
        // The records lie on the stack and are linked by hand, so at the end exec_command_done()
        // releases just their contents. The first one has no path but does have a successor, so a
        // getter must step over it and not stop there.
        ExecCommand cmds[3] = {};
        cmds[0].next = &cmds[1];
        cmds[1].next = &cmds[2];
        ASSERT_EQ(exec_command_set(&cmds[1], "/bin/true", "-v", nullptr), 0);
        // Two flags on one command show what each form can carry: the plain record has the ignore
        // boolean alone, while the extended one names both.
        cmds[1].flags = ExecCommandFlags(EXEC_COMMAND_IGNORE_FAILURE | EXEC_COMMAND_FULLY_PRIVILEGED);
        cmds[1].exec_status = {.start_timestamp = {1, 2}, .exit_timestamp = {3, 4}, .pid = 42, .code = 1, .status = 5};
        ASSERT_EQ(exec_command_set(&cmds[2], "/bin/false", nullptr), 0);
        free(cmds[0].argv);
        cmds[0].argv = nullptr;
        free(cmds[0].path);
        cmds[0].path = nullptr;

        // The list getters take the address of the head pointer, as a property stored in a unit
        // would be passed, so a pointer variable is needed here.
        ExecCommand *head = &cmds[0];
        std::vector<Command> plain = commands_of(bus_property_get_exec_command_list, &head, false);
        ASSERT_EQ(plain.size(), 2u);
        EXPECT_EQ(plain[0].path, "/bin/true");
        EXPECT_EQ(plain[0].argv, (std::vector<std::string>{"/bin/true", "-v"}));
        EXPECT_TRUE(plain[0].ignore);
        EXPECT_EQ(std::vector<uint64_t>(plain[0].times, plain[0].times + 4), (std::vector<uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(plain[0].pid, 42u);
        EXPECT_EQ(plain[0].code, 1);
        EXPECT_EQ(plain[0].status, 5);
        EXPECT_EQ(plain[1].argv, std::vector<std::string>{"/bin/false"});
        EXPECT_FALSE(plain[1].ignore);

        std::vector<Command> ex = commands_of(bus_property_get_exec_ex_command_list, &head, true);
        ASSERT_EQ(ex.size(), 2u);
        EXPECT_EQ(ex[0].flags, (std::vector<std::string>{"ignore-failure", "privileged"}));
        EXPECT_TRUE(ex[1].flags.empty());

        // The single getter does not follow next: the pathless first record gives an empty array
        // although two commands come after it, and the last one gives exactly one record.
        EXPECT_TRUE(commands_of(bus_property_get_exec_command, &cmds[0], false).empty());
        EXPECT_EQ(commands_of(bus_property_get_exec_command, &cmds[2], false).size(), 1u);

        // The bad flag is on the last record, so the getter has already handled a good one when it
        // meets it. The whole call must still fail instead of returning a shortened list.
        cmds[2].flags = ExecCommandFlags(1 << 7);
        int r = 0;
        commands_of(bus_property_get_exec_ex_command_list, &head, true, &r);
        EXPECT_EQ(r, -EINVAL) << "a flag bit without a name";
        for (ExecCommand &cmd : cmds)
                exec_command_done(&cmd);
}

} // namespace
