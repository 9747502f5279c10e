// A real system manager as PID 1 of its own namespaces, on a private broker: its private socket, a
// reload that keeps the bus clients, and "unit/self" asked by a process the manager spawned.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "manager-pid1.h"
#include "missing-peer.h"
#include "temp-dir.h"

namespace {

void skip_without_peers() {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon or setpriv is not installed";
}

vxtest::ManagerPid1Options system_manager(const std::string &units = "") {
        vxtest::ManagerPid1Options o;
        o.units = units;
        o.executor = VX_EXECUTOR_PATH;
        return o;
}

// Only a system manager that is PID 1 opens it: 0700 from the 0077 umask, the whole tree for root, the
// peer check for anyone who gets past the mode.
TEST(ManagerPid1, PrivateSocketOfPid1) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1 pid1(system_manager());
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                struct stat st;
                ASSERT_EQ(stat(pid1.private_socket().c_str(), &st), 0);
                EXPECT_TRUE(S_ISSOCK(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0700u);

                std::string out = pid1.client("unix:path=" + pid1.private_socket() +
                                              " /org/freedesktop/vexmora1 org.freedesktop.DBus.Introspectable "
                                              "Introspect");
                EXPECT_EQ(out.rfind("reply org.freedesktop.vexmora1 ", 0), 0u) << out << pid1.log();
                EXPECT_NE(out.find("org.freedesktop.vexmora1.Manager"), std::string::npos) << out;
                EXPECT_NE(out.find("<node name=\\\"unit\\\""), std::string::npos) << out;

                ASSERT_EQ(chmod(pid1.private_socket().c_str(), 0777), 0);
                out = pid1.client("unix:path=" + pid1.private_socket() +
                                          " /org/freedesktop/vexmora1 org.freedesktop.DBus.Introspectable Introspect",
                                  "65534");
                EXPECT_EQ(out, "disconnected\n");
                EXPECT_TRUE(pid1.wait_for_log(
                        "Incoming private connection from unprivileged client, refusing: Operation not permitted"))
                        << pid1.log();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

} // namespace
