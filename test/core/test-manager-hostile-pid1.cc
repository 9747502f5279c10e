// A real system manager as PID 1 fed what its clients, its services and its own saved state may send it
// at worst: it keeps serving, with few processes of its own and its other clients answered promptly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-pid1.h"
#include "manager.h"
#include "missing-peer.h"
#include "process-util.h"
#include "service.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vexmora/vx-bus.h"

namespace {

void skip_without_peers() {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0 || access("/usr/bin/python3", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv, nsenter or python3 is not installed";
}

vxtest::ManagerPid1Options system_manager(const std::string &units = "") {
        vxtest::ManagerPid1Options o;
        o.units = units;
        o.executor = VX_EXECUTOR_PATH;
        return o;
}

// What the tests ask PID 1 for: "start UNIT" a start job ("ok"), "status UNIT" the service's status text.
std::string drive(Manager *m, const std::string &line) {
        std::istringstream in(line);
        std::string verb, name;
        in >> verb >> name;
        if (verb == "start")
                return manager_add_job_by_name_and_warn(m, JOB_START, name.c_str(), JOB_REPLACE, nullptr, nullptr) >= 0
                               ? "ok"
                               : "error";
        if (verb == "status") {
                Unit *u = manager_get_unit(m, name.c_str());
                const char *text = u ? service_status_text(u) : nullptr;
                return text ?: "-";
        }
        return "unknown";
}

// The machine's other load (parallel tests, other builds) is not the manager's doing: PID 1 runs ahead of
// it, as the prober does, so that the times measured are the manager's own. Its services inherit that.
void ahead_of_the_machine(pid_t pid) {
        (void) setpriority(PRIO_PROCESS, static_cast<id_t>(pid), -10);
}

// The longest a Ping may wait for its answer. The stalls these tests guard against lasted from seconds to
// minutes; a sanitizer build's manager on a loaded machine answers within tens of milliseconds, but now and
// then takes more than a hundred.
constexpr usec_t kLongestAnswer = 1 * USEC_PER_SEC;

// The longest answer to a Ping over the manager's private socket, asked every few milliseconds by a
// process in the manager's PID and mount namespaces (the manager refuses a peer whose PID it cannot see).
class Prober {
      public:
        explicit Prober(pid_t manager) {
                int stop[2], result[2];
                if (pipe2(stop, O_CLOEXEC) < 0 || pipe2(result, O_CLOEXEC) < 0)
                        throw std::runtime_error("pipe2");
                pid_ = fork();
                if (pid_ < 0)
                        throw std::runtime_error("fork");
                if (pid_ == 0) {
                        close(stop[1]);
                        close(result[0]);
                        _exit(run(manager, stop[0], result[1]));
                }
                close(stop[0]);
                close(result[1]);
                stop_ = stop[1];
                result_ = result[0];
        }
        ~Prober() { (void) finish(); }

        // Ends the probing: "max=USEC calls=N failed=N" of the calls after the first.
        std::string finish() {
                if (pid_ <= 0)
                        return report_;
                close(stop_);
                char buf[256];
                ssize_t n = read(result_, buf, sizeof buf - 1);
                report_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "no report";
                close(result_);
                (void) waitpid(pid_, nullptr, 0);
                pid_ = 0;
                return report_;
        }

      private:
        static int run(pid_t manager, int stop, int result) {
                for (const char *ns : {"pid", "mnt"}) {
                        int fd = open(("/proc/" + std::to_string(manager) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0 || setns(fd, 0) < 0)
                                return 1;
                        close(fd);
                }
                ahead_of_the_machine(0);
                pid_t child = fork(); // the first process of ours inside the PID namespace
                if (child < 0)
                        return 1;
                if (child > 0) {
                        int status;
                        return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
                }
                vx_bus *bus = nullptr;
                if (vx_bus_new(&bus) < 0 || vx_bus_set_address(bus, "unix:path=/run/vexmora/private") < 0 ||
                    vx_bus_start(bus) < 0)
                        _exit(1);
                usec_t most = 0;
                unsigned calls = 0, failed = 0;
                for (bool first = true;; first = false) {
                        struct pollfd p = {.fd = stop, .events = POLLIN, .revents = 0};
                        if (poll(&p, 1, 5) != 0)
                                break;
                        vx_bus_error error = {};
                        vx_bus_message *reply = nullptr;
                        usec_t start = now(CLOCK_MONOTONIC);
                        int r = vx_bus_call_method(bus, nullptr, "/org/freedesktop/vexmora1",
                                                   "org.freedesktop.DBus.Peer", "Ping", &error, &reply, nullptr);
                        usec_t took = now(CLOCK_MONOTONIC) - start;
                        vx_bus_message_unref(reply);
                        vx_bus_error_free(&error);
                        if (first) // the connection's own set-up
                                continue;
                        calls++;
                        failed += r < 0;
                        most = std::max(most, took);
                }
                std::string out = "max=" + std::to_string(most) + " calls=" + std::to_string(calls) +
                                  " failed=" + std::to_string(failed);
                (void) !write(result, out.data(), out.size());
                _exit(0);
        }

        pid_t pid_ = 0;
        int stop_ = -1, result_ = -1;
        std::string report_;
};

unsigned long long field(const std::string &report, const std::string &name) {
        size_t at = report.find(name + "=");
        return at == std::string::npos ? ~0ULL : std::stoull(report.substr(at + name.size() + 1));
}

// The children of pid, zombies included, and how many of them are descriptor closers.
struct Children {
        size_t closers = 0, zombies = 0;
};
Children children_of(pid_t pid) {
        Children c;
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child; in >> child;) {
                std::string comm;
                std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
                c.closers += comm == "(vx-close)";
                c.zombies += get_process_state(child) == 'Z';
        }
        return c;
}

// A saved state cut short (a dynamic user's line without its descriptors, as a truncated or foreign stream
// gives on re-execution) costs that line alone: the counter after it is taken, and the manager serves.
TEST(HostilePid1, ShortSavedStateLineIsSkipped) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1Options o = system_manager();
                o.saved_state = "dynamic-user=x\nn-installed-jobs=1000\n\n";
                o.log_level = LOG_DEBUG;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                EXPECT_TRUE(pid1.wait_for_log("Unable to parse dynamic user line.")) << pid1.log();
                std::string out = pid1.client("unix:path=" + pid1.private_socket() +
                                              " /org/freedesktop/vexmora1 org.freedesktop.DBus.Properties Get "
                                              "s:org.freedesktop.vexmora1.Manager s:NInstalledJobs");
                ASSERT_EQ(out.rfind("reply ", 0), 0u) << out << pid1.log();
                EXPECT_GE(std::stoul(out.substr(out.rfind(' ') + 1)), 1000u) << out;
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// With an empty search path the manager ignores unit files; a client showing a unit's properties (its
// NeedDaemonReload among them) finds no drop-ins to compare, and the manager goes on serving.
TEST(HostilePid1, EmptyUnitPathHasNoDropins) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1Options o = system_manager();
                o.unit_path = "";
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_private_socket()) << pid1.log();
                std::string address = "unix:path=" + pid1.private_socket();
                std::string out = pid1.client(address + " /org/freedesktop/vexmora1/unit/_2d_2eslice "
                                                        "org.freedesktop.DBus.Properties Get "
                                                        "s:org.freedesktop.vexmora1.Unit s:NeedDaemonReload");
                EXPECT_EQ(out.rfind("reply ", 0), 0u) << out << pid1.log();
                EXPECT_NE(out.find(" false"), std::string::npos) << out;
                out = pid1.client(address + " /org/freedesktop/vexmora1/unit/_2d_2eslice "
                                            "org.freedesktop.DBus.Properties GetAll s:org.freedesktop.vexmora1.Unit");
                EXPECT_EQ(out.rfind("reply ", 0), 0u) << out << pid1.log();
                out = pid1.client(address + " /org/freedesktop/vexmora1 org.freedesktop.DBus.Peer Ping");
                EXPECT_EQ(out.rfind("reply ", 0), 0u) << out << pid1.log();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// body(pid1) in a cgroup sandbox, beside a ready system manager as PID 1 that has <name>.service, whose main
// process sends 10,000 notification messages `message` carrying `fds` descriptors each, then STATUS=sent, and
// waits.
template <typename Body>
void with_flooding_service(const std::string &name, const std::string &message, int fds, Body body) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::TempDir units{"pid1-units"};
                units.file(name + ".py", R"(import array, os, signal, socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect(os.environ["NOTIFY_SOCKET"])
fds = array.array("i", [os.open("/dev/null", os.O_RDONLY)] * )" +
                                                 std::to_string(fds) + R"()
for i in range(10000):
    while True:
        try:
            s.sendmsg([b")" + message + R"("], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)])
            break
        except (BlockingIOError, InterruptedError):
            pass
s.send(b"STATUS=sent")
signal.pause()
)");
                units.file(name + ".service", "[Unit]\nDefaultDependencies=no\n[Service]\nNotifyAccess=main\n"
                                              "ExecStart=/usr/bin/python3 " +
                                                      (units / (name + ".py")) + "\n");
                vxtest::ManagerPid1Options o = system_manager(units.path());
                o.on_command = drive;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                body(pid1);
        });
}

// A service's main process sends 10,000 notification messages of 253 descriptors each, which the manager
// refuses: their descriptors go to a few closers at a time, none is left unreaped, and a client's Ping is
// answered throughout, not once the flood is read.
TEST(HostilePid1, RefusedDescriptorsKeepFewClosers) {
        skip_without_peers();
        with_flooding_service("flood", "X_FLOOD=1", 253, [](vxtest::ManagerPid1 &pid1) {
                ahead_of_the_machine(pid1.pid());

                Prober prober(pid1.pid());
                const usec_t start = now(CLOCK_MONOTONIC);
                ASSERT_EQ(pid1.command("start flood.service"), "ok") << pid1.log();
                size_t most = 0;
                // The status comes after every flood message: once the manager has it, it has read them all.
                EXPECT_TRUE(vxtest::wait_for([&] {
                        most = std::max(most, children_of(pid1.pid()).closers);
                        return pid1.command("status flood.service") == "sent";
                })) << pid1.log().substr(0, 4096);
                const usec_t flood = now(CLOCK_MONOTONIC) - start;
                std::string report = prober.finish();
                EXPECT_LE(most, 8u);
                EXPECT_EQ(field(report, "failed"), 0u) << report;
                EXPECT_GT(field(report, "calls"), 10u) << report;
                // A Ping waits a small part of the flood, never for all of it. A fixed bound would not hold:
                // on a busy machine every wait grows with the flood, and each closer's clone, which copies
                // PID 1's page tables (large under the sanitizers), stalls the loop for tens of milliseconds.
                EXPECT_LT(field(report, "max"), flood / 10) << report << ", the flood took " << flood << " us";
                EXPECT_TRUE(vxtest::wait_for([&] { return children_of(pid1.pid()).zombies == 0; }));
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

// What the python script prints, with its errors, run with args in the PID and mount namespaces of pid.
std::string run_in_namespaces(pid_t pid, const std::string &script, const std::string &args) {
        int status;
        return vxtest::run_command("nsenter --target " + std::to_string(pid) + " --pid --mount -- /usr/bin/python3 " +
                                           script + " " + args + " 2>&1",
                                   &status);
}

// The PIDs the manager's namespace handed out so far: how many processes were started in it.
long pids_started(pid_t manager) {
        std::string last;
        std::getline(std::ifstream("/proc/" + std::to_string(manager) + "/root/proc/sys/kernel/ns_last_pid"), last);
        return last.empty() ? -1 : std::stol(last);
}

// A service storing descriptors where its store takes none (FileDescriptorStoreMax= is 0) sends 10,000 such
// messages: their descriptors go to the batched closers with every other refused one, a few processes
// for them all (each message used to start a closer of its own).
TEST(HostilePid1, RefusedStoredDescriptorsAreClosedInBatches) {
        skip_without_peers();
        with_flooding_service("store", "FDSTORE=1", 1, [](vxtest::ManagerPid1 &pid1) {
                long before = pids_started(pid1.pid());
                ASSERT_GT(before, 0);
                ASSERT_EQ(pid1.command("start store.service"), "ok") << pid1.log();
                EXPECT_TRUE(vxtest::wait_for([&] { return pid1.command("status store.service") == "sent"; }))
                        << pid1.log().substr(0, 4096);
                // The service, its executor and the closers, a few every 20 ms while the flood lasts.
                EXPECT_LT(pids_started(pid1.pid()) - before, 1000) << before;
                EXPECT_TRUE(
                        pid1.wait_for_log("Cannot store more fds than FileDescriptorStoreMax=0, closing remaining."));
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

// The calls of one client that ask the most of the manager's loop, each made over the private socket
// by a script in the manager's namespaces: its answer on one line, then how long it took.
constexpr char kBigCalls[] = R"py(import sys, time, dbus, dbus.lowlevel
c = dbus.connection.Connection("unix:path=/run/vexmora/private")
what = sys.argv[1]
if what == "count":
    # How many entries the unit's list property holds.
    call = dbus.lowlevel.MethodCallMessage(None, "/org/freedesktop/vexmora1/unit/" + sys.argv[2],
                                           "org.freedesktop.DBus.Properties", "Get")
    call.append("org.freedesktop.vexmora1.Service", sys.argv[3], signature="ss")
    print(len(c.send_message_with_reply_and_block(call, 120000).get_args_list()[0]), flush=True)
    sys.exit(0)
if what in ("clean", "attach"):
    # CleanUnit with 2,000 resource types; AttachProcessesToUnit with the caller 5,000 times.
    if what == "clean":
        call = dbus.lowlevel.MethodCallMessage(None, "/org/freedesktop/vexmora1/unit/_2d_2eslice",
                                               "org.freedesktop.vexmora1.Unit", "Clean")
        call.append(dbus.Array(["cache"] * 2000, signature="s"), signature="as")
    else:
        call = dbus.lowlevel.MethodCallMessage(None, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                                               "AttachProcessesToUnit")
        call.append("deleg.service", "", dbus.Array([0] * 5000, signature="u"), signature="ssau")
    try:
        c.send_message_with_reply_and_block(call, 120000)
        print("reply", flush=True)
    except dbus.DBusException as e:
        print("error", e.get_dbus_name(), e.get_dbus_message(), flush=True)
    sys.exit(0)
lists = {"names": "ListUnitsByNames", "patterns": "ListUnitsByPatterns", "states": "ListUnitsFiltered",
         "file-patterns": "ListUnitFilesByPatterns", "dump-patterns": "DumpUnitsMatchingPatterns",
         "enable": "EnableUnitFiles"}
call = dbus.lowlevel.MethodCallMessage(None, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                                       lists.get(what, "StartTransientUnit"))
if what in lists:
    # A list argument of n entries (a million by default), each of the length given (else about ten bytes).
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    entry = (lambda i: "*" * int(sys.argv[3])) if len(sys.argv) > 3 else (lambda i: "n%d.service" % i)
    items = dbus.Array([entry(i) for i in range(n)], signature="s")
if what == "names" or what == "dump-patterns":
    call.append(items, signature="as")
elif what == "states":
    call.append(items, signature="as")
elif what in ("patterns", "file-patterns"):
    call.append(dbus.Array([], signature="s"), items, signature="asas")
elif what == "enable":
    call.append(items, False, False, signature="asbb")
else:
    props = [("DefaultDependencies", False),
             ("ExecStart", dbus.Array([("/bin/false", ["/bin/false"], False)], signature="(sasb)"))]
    n = int(sys.argv[2])
    if what == "env":
        props += [("Environment", dbus.Array(["V%d=%d" % (i, i)], signature="s")) for i in range(n)]
    else:
        # One setting of n entries: "Environment", "UnsetEnvironment" or "PassEnvironment".
        form = "V%d=%d" if what == "Environment" else "V%d"
        props.append((what, dbus.Array([form % ((i, i) if "=" in form else i) for i in range(n)], signature="s")))
    name = sys.argv[3] if len(sys.argv) > 3 else "env.service"
    call.append(name, "fail", dbus.Array(props, signature="(sv)"), dbus.Array([], signature="(sa(sv))"),
                signature="ssa(sv)a(sa(sv))")
start = time.monotonic()
try:
    c.send_message_with_reply_and_block(call, 120000)
    print("reply", flush=True)
except dbus.DBusException as e:
    print("error", e.get_dbus_name(), e.get_dbus_message(), flush=True)
print("took %.3f" % (time.monotonic() - start), flush=True)
)py";

// A million names to ListUnitsByNames, a million patterns or states to the calls that any user may make
// with them (and patterns longer than 4 KiB in all), a million unit files to enable and a hundred thousand
// Environment= properties to StartTransientUnit are refused at their documented limits
// without reading further (patterns used to block PID 1 for most of a minute), and another client's Ping is answered
// within a second throughout; properties up to the limit apply in linear time.
TEST(HostilePid1, BigCallsAreRefusedAndOthersAnswered) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir scripts{"pid1-scripts"};
                std::string script = scripts.file("big-calls.py", kBigCalls);
                scripts.file("deleg.service", "[Unit]\nDefaultDependencies=no\n[Service]\nDelegate=yes\n"
                                              "ExecStart=/bin/sleep infinity\n");
                vxtest::ManagerPid1Options o = system_manager(scripts.path());
                o.on_command = drive;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                ahead_of_the_machine(pid1.pid());
                ASSERT_EQ(pid1.command("start deleg.service"), "ok");
                auto call = [&](const std::string &args) { return run_in_namespaces(pid1.pid(), script, args); };
                struct Row {
                        const char *args, *answer;
                } rows[] = {
                        {"names", "error org.freedesktop.DBus.Error.LimitsExceeded Too many unit names (more than "
                                  "65536), refusing.\n"},
                        {"env 100000", "error org.freedesktop.DBus.Error.LimitsExceeded Too many properties (more "
                                       "than 4096), refusing.\n"},
                        {"patterns 2000 1",
                         "error org.freedesktop.DBus.Error.LimitsExceeded Too many patterns (more than "
                         "1024), refusing.\n"},
                        {"patterns 1 5000", "error org.freedesktop.DBus.Error.LimitsExceeded Too long patterns (more "
                                            "than 4096 bytes in all), refusing.\n"},
                        {"states", "error org.freedesktop.DBus.Error.LimitsExceeded Too many states (more than 1024), "
                                   "refusing.\n"},
                        {"file-patterns 2000 1",
                         "error org.freedesktop.DBus.Error.LimitsExceeded Too many patterns (more "
                         "than 1024), refusing.\n"},
                        {"dump-patterns 2000 1",
                         "error org.freedesktop.DBus.Error.LimitsExceeded Too many patterns (more "
                         "than 1024), refusing.\n"},
                        {"enable", "error org.freedesktop.DBus.Error.LimitsExceeded Too many unit files (more than "
                                   "65536), refusing.\n"},
                        {"patterns 300", "reply\n"},
                        {"clean", "error org.freedesktop.DBus.Error.LimitsExceeded Too many resource types (more than "
                                  "1024), refusing.\n"},
                };
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.args);
                        Prober prober(pid1.pid());
                        std::string out = call(row.args);
                        std::string report = prober.finish();
                        EXPECT_EQ(out.substr(0, out.find("took")), row.answer) << out << pid1.log().substr(0, 4096);
                        EXPECT_EQ(field(report, "failed"), 0u) << report;
                        EXPECT_LT(field(report, "max"), kLongestAnswer) << report << " " << out;
                }
                // Processes are attached once the delegated service runs.
                std::string attached;
                EXPECT_TRUE(vxtest::wait_for([&] {
                        attached = call("attach");
                        return attached.find("not active") == std::string::npos;
                })) << attached;
                EXPECT_EQ(attached, "error org.freedesktop.DBus.Error.LimitsExceeded Too many processes (more than "
                                    "4096), refusing.\n");
                // Each of these used to merge the whole list again (cubic time: minutes for a few thousand).
                std::string out = call("env 4000");
                ASSERT_EQ(out.rfind("reply\n", 0), 0u) << out << pid1.log().substr(0, 4096);
                EXPECT_LT(std::stod(out.substr(out.find("took ") + 5)), 5.0) << out;
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

// The processor time PID 1 used so far (user and system, all its threads).
usec_t cpu_of(pid_t pid) {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; i++) // state … cmajflt: fields 3 to 13
                in >> skip;
        unsigned long long user = 0, system = 0;
        in >> user >> system;
        return (user + system) * USEC_PER_SEC / static_cast<usec_t>(sysconf(_SC_CLK_TCK));
}

// One list setting of a hundred thousand entries is checked and applied in linear time (each entry used to be
// looked for in the rest of the list, in the checking and again in the applying pass: most of a minute), and
// the unit keeps every entry across a reload (its line used to be too long to read back); one of more
// entries than any process's environment can hold is refused.
TEST(HostilePid1, LongListSettingsApplyInLinearTime) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir scripts{"pid1-scripts"};
                std::string script = scripts.file("big-calls.py", kBigCalls);
                vxtest::ManagerPid1Options o = system_manager();
                o.default_search_path = true; // with the transient units' directory, which a reload reads again
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                auto call = [&](const std::string &args) { return run_in_namespaces(pid1.pid(), script, args); };
                // PID 1's processor time while the script builds and makes its call.
                auto cpu_for = [&](const std::string &args) {
                        usec_t before = cpu_of(pid1.pid());
                        std::string out = call(args);
                        EXPECT_EQ(out.rfind("reply\n", 0), 0u) << args << ": " << out << pid1.log().substr(0, 4096);
                        return cpu_of(pid1.pid()) - before;
                };
                for (const char *property : {"Environment", "UnsetEnvironment", "PassEnvironment"}) {
                        SCOPED_TRACE(property);
                        std::string p = property;
                        usec_t small = cpu_for(p + " 10000 small-" + p + ".service");
                        usec_t big = cpu_for(p + " 100000 big-" + p + ".service");
                        // The processor clock counts in ticks of 10 ms: 50 ms at least for either.
                        usec_t floor = 50 * USEC_PER_MSEC;
                        EXPECT_LE(std::max(big, floor), 30 * std::max(small, floor)) << small << " " << big;
                }
                // More entries than a process's environment can hold are refused at their limit.
                std::string out = call("Environment 300000 huge.service");
                EXPECT_EQ(out.substr(0, out.find("took")), "error org.freedesktop.DBus.Error.LimitsExceeded Too many "
                                                           "Environment= entries (more than 262144), refusing.\n");
                ASSERT_TRUE(pid1.reload()) << pid1.log().substr(0, 4096);
                for (const char *property : {"Environment", "UnsetEnvironment", "PassEnvironment"}) {
                        std::string p = property;
                        std::string unit = "big_2d" + p + "_2eservice";
                        EXPECT_EQ(call("count " + unit + " " + p), "100000\n") << p << pid1.log().substr(0, 4096);
                }
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

// Raw clients of the private socket, which marshal their few calls by hand so that nothing but the manager
// sets their pace: a flood of calls whose replies are never read, a client that keeps the manager busy, new
// connections whose first call comes with the handshake, many silent connections, Pings one after the other.
constexpr char kRawClient[] = R"py(import os, resource, socket, struct, sys, threading, time

MANAGER = "org.freedesktop.vexmora1.Manager"
AUTH = b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n"


def call(serial, member, iface=MANAGER, path="/org/freedesktop/vexmora1"):
    # A method call without a body, marshalled by hand.
    b = bytearray(16)
    for code, t, v in [(1, "o", path), (2, "s", iface), (3, "s", member)]:
        b += b"\0" * (-len(b) % 8)
        v = v.encode()
        b += bytes([code, 1]) + t.encode() + b"\0"
        b += b"\0" * (-len(b) % 4) + struct.pack("<I", len(v)) + v + b"\0"
    n = len(b) - 16
    b += b"\0" * (-len(b) % 8)
    return struct.pack("<BBBBIII", ord("l"), 1, 0, 1, 0, serial, n) + bytes(b[16:])


def ping(serial):
    return call(serial, "Ping", "org.freedesktop.DBus.Peer")


def connect(first=b"", wait_ok=False):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/run/vexmora/private")
    if wait_ok:
        s.sendall(AUTH)
        buf = bytearray()
        while b"\r\n" not in buf:
            buf += s.recv(4096)
        s.sendall(b"BEGIN\r\n" + first)
        return s, buf[buf.index(b"\r\n") + 2:]
    s.sendall(AUTH + b"BEGIN\r\n" + first)
    return s, bytearray()


def read_message(s, buf):
    # One whole message from the socket, after the handshake's answer; None at the end of the stream.
    while True:
        if buf.startswith(b"OK ") and b"\r\n" in buf:
            del buf[:buf.index(b"\r\n") + 2]
        if len(buf) >= 16 and not buf.startswith(b"OK"):
            body, _, fields = struct.unpack_from("<III", buf, 4)
            total = 16 + fields + (-fields % 8) + body
            if len(buf) >= total:
                del buf[:total]
                return True
        d = s.recv(1 << 20)
        if not d:
            return None
        buf += d


mode, arg = sys.argv[1], float(sys.argv[2])
if mode == "flood":
    # ListUnits calls whose replies are never read, for arg seconds or until the manager closes the connection.
    s, _ = connect()
    start = time.monotonic()
    calls = 0
    batch = call(1, "ListUnits") * 64
    try:
        while time.monotonic() - start < arg:
            s.sendall(batch)
            calls += 64
        print("open", calls, flush=True)
    except OSError:
        print("closed", calls, "%.3f" % (time.monotonic() - start), flush=True)
elif mode == "busy":
    # Pings as fast as the manager answers them, replies read, for arg seconds.
    s, buf = connect()
    end = time.monotonic() + arg
    n = 0
    def reader():
        global n
        while read_message(s, buf):
            n += 1
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    batch = b"".join(ping(i + 1) for i in range(64))
    while time.monotonic() < end:
        s.sendall(batch)
    print("answered", n, flush=True)
elif mode == "newcomers":
    # A new connection every 20 ms for arg seconds, its first call in the write of its handshake's end (and every
    # other one in its very first write): the longest wait for the answer.
    most = 0
    n = 0
    end = time.monotonic() + arg
    while time.monotonic() < end:
        start = time.monotonic()
        s, buf = connect(ping(1), wait_ok=n % 2 == 1)
        if not read_message(s, buf):
            print("closed", flush=True)
            sys.exit(1)
        most = max(most, time.monotonic() - start)
        s.close()
        n += 1
        time.sleep(0.02)
    print("max=%d calls=%d" % (most * 1e6, n), flush=True)
elif mode == "idle":
    # arg connections, each through its handshake and then silent, until the file named next exists.
    resource.setrlimit(resource.RLIMIT_NOFILE, (int(arg) + 64, int(arg) + 64))
    held = [connect(wait_ok=True)[0] for _ in range(int(arg))]
    print("ready", flush=True)
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.05)
elif mode == "pings":
    # arg Pings one after the other on one connection.
    s, buf = connect()
    for i in range(int(arg)):
        s.sendall(ping(i + 1))
        if not read_message(s, buf):
            sys.exit(1)
    print("done", flush=True)
)py";

// A client script running in the manager's namespaces while the test goes on: its output line by line.
class Client {
      public:
        Client(pid_t manager, const std::string &script, const std::string &args)
            : f_(popen(("nsenter --target " + std::to_string(manager) + " --pid --mount -- /usr/bin/python3 " + script +
                        " " + args + " 2>&1")
                               .c_str(),
                       "r")) {}
        ~Client() { (void) finish(); }
        // The next line of its output ("" at its end).
        std::string line() {
                char buf[4096];
                return f_ && fgets(buf, sizeof buf, f_) ? buf : "";
        }
        // The rest of its output, once it ended.
        std::string finish() {
                std::string out;
                for (std::string l; !(l = line()).empty();)
                        out += l;
                if (f_)
                        pclose(f_);
                f_ = nullptr;
                return out;
        }

      private:
        FILE *f_;
};

// The resident memory of a process in bytes.
size_t rss_of(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(in, l);)
                if (l.rfind("VmRSS:", 0) == 0)
                        return std::stoull(l.substr(6)) * 1024;
        return 0;
}

// body(pid1, scripts, script) in a cgroup sandbox, beside a ready system manager as PID 1, with the raw client
// written to script in the scratch directory scripts.
template <typename Body>
void with_raw_client(Body body) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::TempDir scripts{"pid1-scripts"};
                std::string script = scripts.file("raw.py", kRawClient);
                vxtest::ManagerPid1 pid1(system_manager());
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                body(pid1, scripts, script);
        });
}

// The address sanitizer keeps what is freed for a while and maps more besides: resident memory says little.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// A client that sends calls and never reads their replies is closed once 64 MiB of them wait (it used to
// grow PID 1 by gigabytes), the manager says so, the memory comes back, and another client's Ping is
// answered within a second meanwhile.
TEST(HostilePid1, UnreadRepliesCloseTheConnection) {
        skip_without_peers();
        with_raw_client([](vxtest::ManagerPid1 &pid1, vxtest::TempDir &, const std::string &script) {
                ahead_of_the_machine(pid1.pid());
                size_t before = rss_of(pid1.pid()), most = before;
                Prober prober(pid1.pid());
                std::string out;
                {
                        Client flood(pid1.pid(), script, "flood 120");
                        std::thread sampler;
                        std::atomic<bool> done = false;
                        sampler = std::thread([&] {
                                while (!done) {
                                        most = std::max(most, rss_of(pid1.pid()));
                                        usleep(20 * 1000);
                                }
                        });
                        out = flood.line();
                        done = true;
                        sampler.join();
                }
                std::string report = prober.finish();
                EXPECT_EQ(out.rfind("closed ", 0), 0u) << out;
                EXPECT_TRUE(pid1.wait_for_log("the peer left ")) << pid1.log().substr(0, 4096);
                EXPECT_TRUE(pid1.wait_for_log("more than the write queue's limit of 67108864 bytes, closing the "
                                              "connection."));
                EXPECT_EQ(field(report, "failed"), 0u) << report;
                EXPECT_LT(field(report, "max"), kLongestAnswer) << report;
                if (kMemoryIsMeasurable) {
                        EXPECT_LT(most - before, 256u << 20) << before << " " << most;
                        EXPECT_LT(rss_of(pid1.pid()) - before, 48u << 20) << before << " " << most;
                }
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

// While one client keeps the manager as busy as it can, new clients are answered within a second, also those
// whose first call arrives in the write of their handshake (it used to wait until the busy client stopped).
TEST(HostilePid1, NewcomersAreAnsweredDuringAFlood) {
        skip_without_peers();
        with_raw_client([](vxtest::ManagerPid1 &pid1, vxtest::TempDir &, const std::string &script) {
                ahead_of_the_machine(pid1.pid());
                Client busy(pid1.pid(), script, "busy 8");
                usleep(500 * 1000); // under way
                Prober prober(pid1.pid());
                std::string newcomers = Client(pid1.pid(), script, "newcomers 5").finish();
                std::string report = prober.finish();
                std::string answered = busy.finish();
                EXPECT_LT(field(newcomers, "max"), kLongestAnswer) << newcomers;
                EXPECT_GT(field(newcomers, "calls"), 20u) << newcomers;
                EXPECT_EQ(field(report, "failed"), 0u) << report;
                EXPECT_LT(field(report, "max"), kLongestAnswer) << report;
                EXPECT_EQ(answered.rfind("answered ", 0), 0u) << answered;
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

// Silent connections cost the manager's loop nothing: the same Pings take as much of PID 1's time beside
// 4096 of them as beside 400 (each used to be prepared in every iteration: seconds), each costs little memory
// (the whole object tree used to be registered on each, some 190 KB), and at the cap the oldest silent one
// makes room for a new client.
TEST(HostilePid1, IdleConnectionsCostNothing) {
        skip_without_peers();
        with_raw_client([](vxtest::ManagerPid1 &pid1, vxtest::TempDir &scripts, const std::string &script) {
                struct Run {
                        usec_t cpu;
                        size_t rss_per_connection;
                };
                auto with_idle = [&](unsigned n) {
                        std::string stop = scripts / ("stop-" + std::to_string(n));
                        size_t before = rss_of(pid1.pid());
                        Client idle(pid1.pid(), script, "idle " + std::to_string(n) + " " + stop);
                        EXPECT_EQ(idle.line(), "ready\n");
                        size_t held = rss_of(pid1.pid());
                        usec_t start = cpu_of(pid1.pid());
                        EXPECT_EQ(Client(pid1.pid(), script, "pings 2000").finish(), "done\n");
                        Run run = {cpu_of(pid1.pid()) - start, (held - std::min(held, before)) / n};
                        vxtest::write_file(stop, "");
                        return run;
                };
                Run few = with_idle(400), many = with_idle(4096);
                usec_t floor = 50 * USEC_PER_MSEC;
                EXPECT_LE(std::max(many.cpu, floor), 3 * std::max(few.cpu, floor)) << few.cpu << " " << many.cpu;
                if (kMemoryIsMeasurable) {
                        EXPECT_LT(many.rss_per_connection, 32u << 10) << many.rss_per_connection;
                }
                EXPECT_TRUE(pid1.wait_for_log("Too many concurrent connections (4096), closing the oldest idle one"))
                        << pid1.log().substr(0, 4096);
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

} // namespace
