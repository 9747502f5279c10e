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
#include <fstream>
#include <sstream>
#include <string>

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

// A service's main process sends 10,000 notification messages of 253 descriptors each, which the manager
// refuses: their descriptors go to a few closers at a time, none is left unreaped, and a client's Ping is
// answered throughout, not once the flood is read.
TEST(HostilePid1, RefusedDescriptorsKeepFewClosers) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"pid1-units"};
                units.file("flood.py", R"(import array, os, signal, socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect(os.environ["NOTIFY_SOCKET"])
fds = array.array("i", [os.open("/dev/null", os.O_RDONLY)] * 253)
for i in range(10000):
    while True:
        try:
            s.sendmsg([b"X_FLOOD=1"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)])
            break
        except (BlockingIOError, InterruptedError):
            pass
s.send(b"STATUS=sent")
signal.pause()
)");
                units.file("flood.service", "[Unit]\nDefaultDependencies=no\n[Service]\nNotifyAccess=main\n"
                                            "ExecStart=/usr/bin/python3 " +
                                                    (units / "flood.py") + "\n");
                vxtest::ManagerPid1Options o = system_manager(units.path());
                o.on_command = drive;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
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

// The calls of one client that ask the most of the manager's loop, each made over the private socket
// by a script in the manager's namespaces: its answer on one line, then how long it took.
constexpr char kBigCalls[] = R"py(import sys, time, dbus, dbus.lowlevel
c = dbus.connection.Connection("unix:path=/run/vexmora/private")
what = sys.argv[1]
call = dbus.lowlevel.MethodCallMessage(None, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                                       "ListUnitsByNames" if what == "names" else "StartTransientUnit")
if what == "names":
    call.append(dbus.Array(["n%d.service" % i for i in range(1000000)], signature="s"), signature="as")
else:
    props = [("DefaultDependencies", False),
             ("ExecStart", dbus.Array([("/bin/true", ["/bin/true"], False)], signature="(sasb)"))]
    props += [("Environment", dbus.Array(["V%d=%d" % (i, i)], signature="s")) for i in range(int(sys.argv[2]))]
    call.append("env.service", "fail", dbus.Array(props, signature="(sv)"), dbus.Array([], signature="(sa(sv))"),
                signature="ssa(sv)a(sa(sv))")
start = time.monotonic()
try:
    c.send_message_with_reply_and_block(call, 120000)
    print("reply", flush=True)
except dbus.DBusException as e:
    print("error", e.get_dbus_name(), e.get_dbus_message(), flush=True)
print("took %.3f" % (time.monotonic() - start), flush=True)
)py";

// A million names to ListUnitsByNames, which any user may call, and a hundred thousand Environment=
// properties to StartTransientUnit are refused at their documented limits without reading further, and
// another client's Ping is answered within 100 ms throughout; properties up to the limit apply in linear
// time.
TEST(HostilePid1, BigCallsAreRefusedAndOthersAnswered) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir scripts{"pid1-scripts"};
                std::string script = scripts.file("big-calls.py", kBigCalls);
                vxtest::ManagerPid1 pid1(system_manager());
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                ahead_of_the_machine(pid1.pid());
                auto call = [&](const std::string &args) {
                        int status;
                        return vxtest::run_command("nsenter --target " + std::to_string(pid1.pid()) +
                                                           " --pid --mount -- /usr/bin/python3 " + script + " " + args +
                                                           " 2>&1",
                                                   &status);
                };
                struct Row {
                        const char *args, *answer;
                } rows[] = {
                        {"names", "error org.freedesktop.DBus.Error.LimitsExceeded Too many unit names (more than "
                                  "65536), refusing.\n"},
                        {"env 100000", "error org.freedesktop.DBus.Error.LimitsExceeded Too many properties (more "
                                       "than 4096), refusing.\n"},
                };
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.args);
                        Prober prober(pid1.pid());
                        std::string out = call(row.args);
                        std::string report = prober.finish();
                        EXPECT_EQ(out.substr(0, out.find("took")), row.answer) << out << pid1.log().substr(0, 4096);
                        EXPECT_EQ(field(report, "failed"), 0u) << report;
                        EXPECT_LT(field(report, "max"), 100 * USEC_PER_MSEC) << report << " " << out;
                }
                // Each of these used to merge the whole list again (cubic time: minutes for a few thousand).
                std::string out = call("env 4000");
                ASSERT_EQ(out.rfind("reply\n", 0), 0u) << out << pid1.log().substr(0, 4096);
                EXPECT_LT(std::stod(out.substr(out.find("took ") + 5)), 5.0) << out;
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

} // namespace
