// Unit methods on a real system manager that is PID 1 of its own namespaces: a service it spawned, started
// over the bus, its processes, the freezer answered once the manager reads the kernel's report, a client
// moving processes into the delegated cgroup, and signals to all of the service's processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-pid1.h"
#include "missing-peer.h"
#include "temp-dir.h"
#include "time-util.h"

namespace {

using vxtest::wait_for;

TEST(UnitBusPid1, ASpawnedServiceFrozenMovedIntoAndKilled) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv or nsenter is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"unit-bus-pid1"};
                units.file("x.service", "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/sleep 1000\n"
                                        "Delegate=yes\n");
                vxtest::ManagerPid1Options o;
                o.units = units.path();
                o.executor = VX_EXECUTOR_PATH;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                auto call = [&](const std::string &interface, const std::string &args, const std::string &uid = "") {
                        std::string out = pid1.client("--bus " + pid1.bus_address() +
                                                              " /org/freedesktop/vexmora1/unit/x_2eservice "
                                                              "org.freedesktop.vexmora1." +
                                                              interface + " " + args,
                                                      uid);
                        // The sender, the manager's unique name, is of no interest.
                        for (size_t at = out.find("reply :"); at != std::string::npos; at = out.find("reply :", at + 6))
                                out.erase(at + 6, out.find(' ', at + 6) - (at + 6) + 1);
                        return out;
                };

                std::string out = call("Unit", "Start s:replace");
                ASSERT_EQ(out.rfind("reply \"/org/freedesktop/vexmora1/job/", 0), 0u) << out << pid1.log();
                const std::string cgroup = pid1.cgroup() + "/system.slice/x.service";
                std::string listed;
                ASSERT_TRUE(wait_for([&] {
                        listed = call("Service", "GetProcesses");
                        return listed.find("sleep 1000") != std::string::npos;
                })) << listed
                    << pid1.log();
                // The main process is in the cgroup and is listed once, as the manager's namespace sees it.
                const std::string head = "reply [[\"/system.slice/x.service\", ";
                ASSERT_EQ(listed.rfind(head, 0), 0u) << listed;
                std::string pid = listed.substr(head.size(), listed.find(',', head.size()) - head.size());
                std::string entry = "[\"/system.slice/x.service\", " + pid + ", \"/bin/sleep 1000\"]";
                EXPECT_EQ(listed, "reply [" + entry + "]\n");

                // Each answer comes once the kernel reported the state.
                EXPECT_EQ(call("Unit", "Freeze"), "reply \n") << pid1.log();
                EXPECT_NE(vxtest::read_file(cgroup + "/cgroup.events").find("frozen 1"), std::string::npos);
                EXPECT_EQ(call("Unit", "Thaw"), "reply \n") << pid1.log();
                EXPECT_NE(vxtest::read_file(cgroup + "/cgroup.events").find("frozen 0"), std::string::npos);

                // Another user may not move the manager's process; the caller moves itself (PID 0).
                EXPECT_EQ(call("Service", "AttachProcesses s: au:" + pid, "65534"),
                          "error org.freedesktop.DBus.Error.AccessDenied Process " + pid +
                                  " not owned by client's UID. Refusing.\n");
                ASSERT_EQ(mkdir((cgroup + "/sub").c_str(), 0755), 0);
                out = call("Service", "AttachProcesses s:/sub au:0 + GetProcesses");
                EXPECT_EQ(out.rfind("reply \nreply [" + entry + ", [\"/system.slice/x.service/sub\", ", 0), 0u) << out;
                EXPECT_NE(out.find("manager-bus-client.py"), std::string::npos) << out;

                // No whom: every process of the service.
                EXPECT_EQ(call("Unit", "Kill s: i:9"), "reply \n");
                EXPECT_TRUE(wait_for([&] { return vxtest::read_file(cgroup + "/cgroup.procs").empty(); }));
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

} // namespace
