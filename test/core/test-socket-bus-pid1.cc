// A transient socket made over the bus on a real system manager that is PID 1 of its own namespaces:
// the first connection to it starts the service it triggers, which gets the listening descriptor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-bus-client.h"
#include "manager-pid1.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::wait_for;

// The service reports what it was handed over the connection it accepts on that descriptor.
constexpr const char kService[] = R"(import os, socket
s = socket.socket(fileno=3)
c, _ = s.accept()
c.sendall(("pid=%s fds=%s names=%s" % (os.environ["LISTEN_PID"] == str(os.getpid()), os.environ["LISTEN_FDS"],
                                       os.environ.get("LISTEN_FDNAMES", ""))).encode())
c.close()
)";

// Connects to the path and prints what it is sent.
constexpr const char kClient[] = R"(import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(60)
s.connect(sys.argv[1])
print(s.recv(200).decode())
)";

TEST(SocketBusPid1, TransientSocketActivatesItsServiceOnTheFirstConnection) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0 || access("/usr/bin/python3", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv, nsenter or python3 is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"socket-pid1-units"};
                const std::string service = units.file("act.py", kService);
                const std::string client = units.file("client.py", kClient);
                // The transient service takes only unit-level settings over the bus so far: its command
                // comes from a drop-in beside the unit files.
                vxtest::make_dirs(units / "act.service.d");
                units.file("act.service.d/exec.conf", "[Service]\nExecStart=/usr/bin/python3 " + service + "\n");
                vxtest::ManagerPid1Options o;
                o.units = units.path();
                o.executor = VX_EXECUTOR_PATH;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();

                const std::string manager =
                        "--bus " + pid1.bus_address() + " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager ";
                std::string out = pid1.client(
                        manager +
                        "StartTransientUnit s:act.socket s:replace "
                        R"('a(sv):[["Listen", "a(ss):[[\"Stream\", \"/run/act.sock\"]]"], )"
                        R"(["FileDescriptorName", "s:web"], ["Description", "s:Made on the bus"], ["DefaultDependencies", "b:0"]]' )"
                        R"('a(sa(sv)):[["act.service", [["Description", "s:Started by its socket"], ["DefaultDependencies", "b:0"]]]]')");
                ASSERT_NE(out.find("reply "), std::string::npos) << out << pid1.log();

                // The manager's /run is the one beside its private socket.
                const std::string run = pid1.private_socket().substr(0, pid1.private_socket().rfind("/vexmora/"));
                ASSERT_TRUE(wait_for([&] { return access((run + "/act.sock").c_str(), F_OK) == 0; })) << pid1.log();
                // Nothing has started the transient service before the connection.
                std::string state = pid1.client("--bus " + pid1.bus_address() +
                                                " /org/freedesktop/vexmora1/unit/act_2eservice "
                                                "org.freedesktop.DBus.Properties Get s:org.freedesktop.vexmora1.Unit "
                                                "s:ActiveState + Get s:org.freedesktop.vexmora1.Unit s:Transient");
                EXPECT_NE(state.find("\"inactive\"\nreply "), std::string::npos) << state;
                EXPECT_NE(state.find(" true\n"), std::string::npos) << "the service is the transient one: " << state;

                int status = -1;
                std::string got = vxtest::run_command("python3 " + client + " " + run + "/act.sock 2>&1", &status);
                EXPECT_EQ(status, 0) << got;
                EXPECT_EQ(got, "pid=True fds=1 names=web\n") << pid1.log();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

} // namespace
