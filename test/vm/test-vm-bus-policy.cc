// The manager on the system bus as Debian runs it: vexmora-init as PID 1 of the guest starts Debian's
// dbus-daemon from Debian's own system configuration (no configuration of the test's), whose policy
// directory holds only what the installed tree put there. The manager owns its name, and a client that is
// not root reads from it, while what stays root's is refused to that client by the bus. This program lays the
// guest's units out and, as its check unit, drives the guest as root and, in a child, as nobody.
#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "guest-layout.h"
#include "pid1-handover.h"
#include "sandbox.h"
#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-bus.h"

namespace {

using vxtest::KernelLog;
using vxtest::kManagerDestination;
using vxtest::kManagerInterface;
using vxtest::kManagerPath;
using Bus = Owned<vx_bus, vx_bus_flush_close_unref>;

constexpr uid_t kNobody = 65534;

// The PID of the manager's name's owner as the bus tells root, 0 while nobody owns it.
pid_t name_owner_pid() {
        Bus bus;
        vx_bus_creds *raw = nullptr;
        if (vx_bus_open_system(bus.put()) < 0 ||
            vx_bus_get_name_creds(bus.get(), kManagerDestination, VX_BUS_CREDS_PID, &raw) < 0)
                return 0;
        OwnedBusCreds creds{raw};
        pid_t pid = 0;
        return vx_bus_creds_get_pid(creds.get(), &pid) < 0 ? 0 : pid;
}

// What nobody gets from the manager over the system bus, one line a call: the unit path of dbus.service,
// the manager's version, and the bus's answer to a call that stays root's.
std::string as_nobody() {
        return vxtest::in_fork([]() -> std::string {
                if (setgroups(0, nullptr) < 0 || setresgid(kNobody, kNobody, kNobody) < 0 ||
                    setresuid(kNobody, kNobody, kNobody) < 0)
                        return "cannot become nobody";
                std::string out;
                Bus bus;
                vx_bus_error error = {};
                vx_bus_message *reply = nullptr;
                const char *path = nullptr;
                if (vx_bus_open_system(bus.put()) < 0)
                        return "no connection";
                if (vx_bus_call_method(bus.get(), kManagerDestination, kManagerPath, kManagerInterface, "GetUnit",
                                       &error, &reply, "s", "dbus.service") >= 0 &&
                    vx_bus_message_read(reply, "o", &path) >= 0)
                        out += std::string("GetUnit: ") + path + "\n";
                else
                        out += std::string("GetUnit failed: ") + (error.message ?: "?") + "\n";
                reply = vx_bus_message_unref(reply);
                vx_bus_error_free(&error);
                char *version = nullptr;
                if (vx_bus_get_property_string(bus.get(), kManagerDestination, kManagerPath, kManagerInterface,
                                               "Version", &error, &version) >= 0)
                        out += std::string("Version: ") + (*version ? "set" : "empty") + "\n";
                else
                        out += std::string("Version failed: ") + (error.message ?: "?") + "\n";
                free(version);
                vx_bus_error_free(&error);
                if (vx_bus_call_method(bus.get(), kManagerDestination, kManagerPath, kManagerInterface, "PowerOff",
                                       &error, &reply, "") >= 0)
                        out += "PowerOff: answered\n";
                else if (error.message && strstr(error.message, "Rejected send message"))
                        out += "PowerOff: refused by the bus\n";
                else
                        out += std::string("PowerOff: ") + (error.message ?: "?") + "\n";
                vx_bus_message_unref(reply);
                vx_bus_error_free(&error);
                return out;
        });
}

// The guest's accounts, which it has no database for, and the bus as Debian's package runs it.
void lay_out(const std::string &root) {
        const std::string dir = root + "/etc/vexmora/system/";
        vxtest::make_dirs(dir);
        // The accounts the bus runs as and the client calls as.
        vxtest::write_file(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                                 "messagebus:x:100:101::/nonexistent:/usr/sbin/nologin\n"
                                                 "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
        vxtest::write_file(root + "/etc/group", "root:x:0:\nmessagebus:x:101:\nnogroup:x:65534:\n");
        vxtest::write_file(dir + "default.target", "[Unit]\nDescription=Policy Default\nWants=dbus.service\n");
        vxtest::write_file(dir + "dbus.socket", "[Unit]\nDescription=System Bus Socket\nDefaultDependencies=no\n"
                                                "[Socket]\nListenStream=/run/dbus/system_bus_socket\n");
        vxtest::write_file(dir + "dbus.service",
                           "[Unit]\nDescription=System Bus\nDefaultDependencies=no\n"
                           "Requires=dbus.socket\nAfter=dbus.socket\n"
                           "[Service]\nType=notify\nExecStart=/usr/bin/dbus-daemon --nofork "
                           "--nopidfile --nosyslog --config-file=/usr/share/dbus-1/system.conf\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

TEST(VmBusPolicy, ManagerOwnsItsNameOnDebiansSystemBus) {
        ASSERT_TRUE(vxtest::checking());
        ASSERT_EQ(access("/usr/share/dbus-1/system.d/org.freedesktop.vexmora1.conf", F_OK), 0)
                << "the installed tree has no bus policy";
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        EXPECT_NE(klog.wait_for("Started dbus.service - System Bus."), "");
        EXPECT_TRUE(vxtest::wait_until([] { return name_owner_pid() == 1; }, 120))
                << "the manager does not own " << kManagerDestination;
        EXPECT_EQ(as_nobody(), "GetUnit: /org/freedesktop/vexmora1/unit/dbus_2eservice\n"
                               "Version: set\n"
                               "PowerOff: refused by the bus\n");
        // It kept the name: no connection was dropped and tried again.
        EXPECT_EQ(name_owner_pid(), 1);
        std::string own = vxtest::init_records();
        EXPECT_EQ(own.find("Failed to request name"), std::string::npos) << own;
}

} // namespace
