// The Service interface on a real system manager that is PID 1 of its own namespaces: a running service's
// properties, bind mounts into its mount namespace answered once they are done (as findmnt sees them from
// its main process), the mount methods' refusals, its descriptor store, and resource settings changed
// while it runs.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-pid1.h"
#include "manager.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "service.h"
#include "temp-dir.h"

namespace {

using vxtest::wait_for;

constexpr char kUnitPath[] = "/org/freedesktop/vexmora1/unit/x_2eservice";

std::string strip_sender(std::string out) {
        // The sender, the manager's unique name, is of no interest.
        for (size_t at = out.find("reply :"); at != std::string::npos; at = out.find("reply :", at + 6))
                out.erase(at + 6, out.find(' ', at + 6) - (at + 6) + 1);
        return out;
}

// What findmnt lists as mounted at target in the mount namespace of pid: its JSON, or "" when nothing is.
std::string findmnt_at(const std::string &pid, const std::string &target) {
        int status = -1;
        std::string out =
                vxtest::run_command("findmnt -J -N " + pid + " -o TARGET,OPTIONS " + target + " 2>/dev/null", &status);
        return status == 0 ? out : "";
}

TEST(ServiceBusPid1, PropertiesMountsStoreAndLiveResourceSettings) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0 || access("/usr/bin/findmnt", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv, nsenter or findmnt is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"service-bus-pid1"};
                units.file("x.service", "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/sleep 1000\n"
                                        "PrivateTmp=yes\nTimeoutStopSec=7\nMemoryAccounting=yes\n");
                vxtest::ManagerPid1Options o;
                o.units = units.path();
                o.executor = VX_EXECUTOR_PATH;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                auto call = [&](const std::string &path, const std::string &interface, const std::string &args) {
                        return strip_sender(
                                pid1.client("--bus " + pid1.bus_address() + " " + path + " " + interface + " " + args));
                };
                auto service = [&](const std::string &args) {
                        return call(kUnitPath, "org.freedesktop.vexmora1.Service", args);
                };
                auto manager = [&](const std::string &args) {
                        return call("/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager", args);
                };
                auto get_in = [&](const std::string &interface, const std::string &property) {
                        return call(kUnitPath, "org.freedesktop.DBus.Properties",
                                    "Get s:" + interface + " s:" + property);
                };
                auto get = [&](const std::string &property) {
                        return get_in("org.freedesktop.vexmora1.Service", property);
                };
                // The manager's /run, as this side sees it.
                std::string run = pid1.bus_address().substr(strlen("unix:path="));
                run.resize(run.size() - strlen("/dbus/system_bus_socket"));

                std::string out = call(kUnitPath, "org.freedesktop.vexmora1.Unit", "Start s:replace");
                ASSERT_EQ(out.rfind("reply \"/org/freedesktop/vexmora1/job/", 0), 0u) << out << pid1.log();
                const std::string cgroup = pid1.cgroup() + "/system.slice/x.service";
                std::string pid;
                ASSERT_TRUE(wait_for([&] {
                        pid = vxtest::read_file(cgroup + "/cgroup.procs");
                        return !pid.empty() && get("MainPID") != "reply 0\n";
                })) << pid1.log();
                pid.resize(pid.find('\n'));

                // The abort time-out falls back to the stop time-out; an empty store that is off is refused.
                EXPECT_EQ(get("TimeoutAbortUSec"), "reply 7000000\n");
                EXPECT_EQ(get("Type"), "reply \"simple\"\n");
                EXPECT_EQ(get("NFileDescriptorStore"), "reply 0\n");
                EXPECT_EQ(service("DumpFileDescriptorStore"),
                          "error org.freedesktop.vexmora1.FileDescriptorStoreDisabled File descriptor store not "
                          "enabled for x.service.\n");

                // An empty destination is the source itself; the reply comes once the mount is there.
                ASSERT_EQ(mkdir((run + "/live").c_str(), 0755), 0);
                vxtest::write_file(run + "/live/marker", "here\n");
                EXPECT_EQ(findmnt_at(pid, "/run/live"), "");
                EXPECT_EQ(service("BindMount s:/run/live s: b:0 b:0"), "reply \n") << pid1.log();
                std::string seen = findmnt_at(pid, "/run/live");
                EXPECT_NE(seen.find("\"target\": \"/run/live\""), std::string::npos) << seen;
                EXPECT_EQ(get("LiveMountResult"), "reply \"success\"\n");

                // Through the manager, read-only onto a directory it makes first.
                EXPECT_EQ(manager("BindMountUnit s:x.service s:/run/live s:/tmp/inside b:1 b:1"), "reply \n")
                        << pid1.log();
                seen = findmnt_at(pid, "/tmp/inside");
                EXPECT_NE(seen.find("\"options\": \"ro,"), std::string::npos) << seen;

                const std::string invalid = "error org.freedesktop.DBus.Error.InvalidArgs ";
                const std::pair<std::string, std::string> refused[] = {
                        {"BindMount s:run/live s: b:0 b:0", "Source path must be absolute and normalized"},
                        {"BindMount s:/run//live s: b:0 b:0", "Source path must be absolute and normalized"},
                        {"BindMount s:/run/live s:/tmp/../x b:0 b:0",
                         "Destination path must be absolute and normalized"},
                        {"MountImage s:/run/live s: b:0 b:0 'a(ss):[]'",
                         "Destination path must be absolute and normalized"},
                        {"MountImage s:/run/live s:mnt b:0 b:0 'a(ss):[]'",
                         "Destination path must be absolute and normalized"},
                        {"MountImage s:/run/live s:/mnt b:0 b:0 'a(ss):[[\"root\",\"ro nosuid\"]]'",
                         "Invalid mount options string, contains whitespace character(s): ro nosuid"},
                        {"MountImage s:/run/live s:/mnt b:0 b:0 'a(ss):[[\"root\",\"ro\"],[\"nosuch\",\"ro\"]]'",
                         "Invalid partition name nosuch"},
                };
                for (const auto &[args, text] : refused)
                        EXPECT_EQ(service(args), invalid + text + "\n") << args;
                // Options without blanks for a known partition are taken: the mount is tried, and as the source
                // is no image, the answer is the helper's failure, once it ended.
                out = service("MountImage s:/run/live s:/mnt b:1 b:1 'a(ss):[[\"root\",\"ro,nodev\"]]'");
                EXPECT_EQ(out.rfind("error ", 0), 0u) << out;
                EXPECT_NE(out.find("method 'MountImage' for unit 'x.service' failed"), std::string::npos) << out;
                EXPECT_EQ(findmnt_at(pid, "/mnt"), "");

                // A running service takes resource settings, written through to its cgroup; its own settings
                // are no longer taken.
                EXPECT_EQ(manager("SetUnitProperties s:x.service b:1 "
                                  "'a(sv):[[\"MemoryMax\",\"t:104857600\"],[\"CPUWeight\",\"t:50\"],"
                                  "[\"TasksMax\",\"t:33\"]]'"),
                          "reply \n")
                        << pid1.log();
                EXPECT_EQ(get_in("org.freedesktop.vexmora1.Service", "MemoryMax"), "reply 104857600\n");
                EXPECT_EQ(get_in("org.freedesktop.vexmora1.Service", "CPUWeight"), "reply 50\n");
                EXPECT_EQ(get_in("org.freedesktop.vexmora1.Service", "TasksMax"), "reply 33\n");
                // The controllers that the machine's cgroup2 tree offers show the values in the files too (all
                // three on a whole machine, tested in the VM); one bound to a legacy hierarchy has no file here.
                std::string offered = " " + vxtest::read_file(pid1.cgroup() + "/system.slice/cgroup.controllers");
                for (char &c : offered)
                        if (c == '\n')
                                c = ' ';
                for (const auto &[controller, file, value] :
                     {std::tuple{"memory", "/memory.max", "104857600\n"}, std::tuple{"cpu", "/cpu.weight", "50\n"},
                      std::tuple{"pids", "/pids.max", "33\n"}}) {
                        if (offered.find(std::string(" ") + controller + " ") != std::string::npos) {
                                EXPECT_EQ(vxtest::read_file(cgroup + file), value) << controller;
                        }
                }
                out = manager("SetUnitProperties s:x.service b:1 'a(sv):[[\"Type\",\"s:oneshot\"]]'");
                EXPECT_EQ(out.rfind("error org.freedesktop.DBus.Error.PropertyReadOnly ", 0), 0u) << out;
                EXPECT_EQ(get("Type"), "reply \"simple\"\n");

                EXPECT_EQ(call(kUnitPath, "org.freedesktop.vexmora1.Unit", "Stop s:replace").rfind("reply ", 0), 0u);
                EXPECT_TRUE(wait_for([&] { return access(cgroup.c_str(), F_OK) < 0; })) << pid1.log();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// Descriptors the service stored stay listed after its store was turned off, as long as they are held; the
// record tells what each one is. (A reload would drop them: the loaded maximum applies to what comes back.)
TEST(ServiceBusPid1, DumpListsDescriptorsStillHeld) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv or nsenter is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"service-bus-pid1"};
                units.file("store.py", "import array, os, socket, time\n"
                                       "fd = os.open('/dev/null', os.O_RDONLY)\n"
                                       "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                       "s.sendmsg([b'FDSTORE=1\\nFDNAME=held\\nREADY=1'], [(socket.SOL_SOCKET, "
                                       "socket.SCM_RIGHTS, array.array('i', [fd]))], 0, os.environ['NOTIFY_SOCKET'])\n"
                                       "time.sleep(1000)\n");
                units.file("x.service", "[Unit]\nDefaultDependencies=no\n[Service]\nType=notify\nNotifyAccess=all\n"
                                        "ExecStart=/usr/bin/python3 " +
                                                units.path() + "/store.py\nFileDescriptorStoreMax=1\n");
                vxtest::ManagerPid1Options o;
                o.on_command = [](Manager *m, const std::string &) -> std::string {
                        Unit *u = manager_get_unit(m, "x.service");
                        if (!u)
                                return "none";
                        SERVICE(u)->n_fd_store_max = 0;
                        return "off";
                };
                o.units = units.path();
                o.executor = VX_EXECUTOR_PATH;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                auto service = [&](const std::string &interface, const std::string &args) {
                        return strip_sender(pid1.client("--bus " + pid1.bus_address() + " " + kUnitPath +
                                                        " org.freedesktop.vexmora1." + interface + " " + args));
                };
                ASSERT_EQ(service("Unit", "Start s:replace").rfind("reply \"/org/freedesktop/vexmora1/job/", 0), 0u);
                // /dev/null as the machine has it: its mode and device numbers, opened read-only.
                struct stat null_st;
                ASSERT_EQ(stat("/dev/null", &null_st), 0) << strerror(errno);
                const std::string entry = "[\"held\", " + std::to_string(null_st.st_mode) + ", 0, ";
                std::string out;
                ASSERT_TRUE(wait_for([&] {
                        out = service("Service", "DumpFileDescriptorStore");
                        return out.find(entry) != std::string::npos;
                })) << out
                    << pid1.log();
                EXPECT_NE(out.find(", " + std::to_string(major(null_st.st_rdev)) + ", " +
                                   std::to_string(minor(null_st.st_rdev)) + ", \"/dev/null\", 0]]\n"),
                          std::string::npos)
                        << out;

                ASSERT_EQ(pid1.command("store off"), "off");
                EXPECT_EQ(service("Service", "DumpFileDescriptorStore"), out) << pid1.log();
                EXPECT_EQ(strip_sender(pid1.client("--bus " + pid1.bus_address() + " " + kUnitPath +
                                                   " org.freedesktop.DBus.Properties Get "
                                                   "s:org.freedesktop.vexmora1.Service s:FileDescriptorStoreMax")),
                          "reply 0\n");
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// A transient service made with StartTransientUnit, its execution settings read back by a second client
// (gdbus) before and after a daemon reload, which reads them from the file the settings were written to.
TEST(ServiceBusPid1, TransientSettingsReadBackAcrossAReload) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0 || access("/usr/bin/gdbus", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv, nsenter or gdbus is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1Options o;
                o.executor = VX_EXECUTOR_PATH;
                // The production search path, which holds the transient directory a reload reads back.
                o.default_search_path = true;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                std::string out = pid1.client(
                        "--bus " + pid1.bus_address() +
                        " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager StartTransientUnit s:t.service "
                        "s:replace "
                        R"('a(sv):[["ExecStart", "a(sasb):[[\"/bin/sleep\", [\"/bin/sleep\", \"1000\"], false]]"], )"
                        R"(["Nice", "i:7"], ["WorkingDirectory", "s:/tmp"], ["Environment", "as:A=1,B=two words"], )"
                        R"(["ProtectSystem", "s:strict"], ["ReadOnlyPaths", "as:-/srv/a b,/opt"], )"
                        R"(["DefaultDependencies", "b:0"]]' 'a(sa(sv)):[]')");
                ASSERT_NE(out.find("reply "), std::string::npos) << out << pid1.log();
                auto read = [&](const char *property) {
                        return vxtest::run_command(
                                "gdbus call --address " + pid1.bus_address() +
                                " --dest org.freedesktop.vexmora1 --object-path "
                                "/org/freedesktop/vexmora1/unit/t_2eservice --method "
                                "org.freedesktop.DBus.Properties.Get org.freedesktop.vexmora1.Service " +
                                property + " 2>&1");
                };
                const std::vector<std::pair<const char *, std::string>> settings = {
                        {"Nice", "(<7>,)\n"},
                        {"WorkingDirectory", "(<'/tmp'>,)\n"},
                        {"Environment", "(<['A=1', 'B=two words']>,)\n"},
                        {"ProtectSystem", "(<'strict'>,)\n"},
                        {"ReadOnlyPaths", "(<['-/srv/a b', '/opt']>,)\n"},
                };
                for (const auto &[property, value] : settings)
                        EXPECT_EQ(read(property), value) << property;
                out = pid1.client("--bus " + pid1.bus_address() +
                                  " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager Reload");
                ASSERT_NE(out.find("reply"), std::string::npos) << out << pid1.log();
                for (const auto &[property, value] : settings)
                        EXPECT_EQ(read(property), value) << property << " after the reload";
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

} // namespace
