// A root file system on a disk, booted again and again by vm-root.py: entered from a busybox stage with
// switch_root, or switched into by vexmora-init of the initrd, whose state the disk's vexmora-init takes over.
// This program lays the disk's units out and, as its check unit, sees at each boot what PID 1 mounted, the
// default target reached with a vendor service of default dependencies, the machine ID made at the first boot
// and kept after, and what the boot before wrote just before its power-off; then it powers the guest off the
// boot's way: through the bus, through a unit's SuccessAction=, through Ctrl-Alt-Del.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "files.h"
#include "guest-layout.h"
#include "pid1-handover.h"
#include "sandbox.h"

namespace {

using vxtest::KernelLog;

// What the boots leave each other on the disk.
constexpr char kState[] = "/var/lib/vx-root";
// The manager over its private socket (no message bus: a connection of peers), as a user drives it with
// Debian's client.
constexpr char kCall[] = "dbus-send --peer=unix:path=/run/vexmora/private --print-reply /org/freedesktop/vexmora1 "
                         "org.freedesktop.vexmora1.Manager.";

std::string state(const char *name) {
        const std::string path = std::string(kState) + "/" + name;
        return access(path.c_str(), F_OK) == 0 ? vxtest::read_file(path) : "";
}

std::string call(const std::string &method) {
        int status = -1;
        std::string out = vxtest::run_command(kCall + method + " 2>&1", &status);
        EXPECT_EQ(status, 0) << method << ": " << out;
        return out;
}

// The disk's own units: a vendor service enabled with default dependencies, and the one whose success powers
// the guest off. The rest comes installed.
void lay_out(const std::string &root) {
        vxtest::make_dirs(root + "/usr/lib/vexmora/system");
        vxtest::make_dirs(root + "/etc/vexmora/system/multi-user.target.wants");
        vxtest::write_file(root + "/usr/lib/vexmora/system/vx-hello.service",
                           "[Unit]\nDescription=Vendor Hello\n[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                           "ExecStart=/bin/cp /proc/self/cgroup /run/vx-hello\n");
        if (symlink("/usr/lib/vexmora/system/vx-hello.service",
                    (root + "/etc/vexmora/system/multi-user.target.wants/vx-hello.service").c_str()) < 0)
                throw vxtest::errno_error("enable vx-hello.service");
        vxtest::write_file(root + "/etc/vexmora/system/vx-poweroff.service",
                           "[Unit]\nDescription=Power Off When Done\nSuccessAction=poweroff\n"
                           "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

TEST(VmRoot, BootOfTheDisk) {
        ASSERT_TRUE(vxtest::checking());
        // The way down is the kernel log's: on the console, where the runner reads how the boot ended.
        ASSERT_NO_FATAL_FAILURE(vxtest::kernel_log_to_console());
        const std::string stage = getenv("VX_ROOT_STAGE") ?: "";
        ASSERT_TRUE(stage == "busybox" || stage == "initrd") << stage;
        vxtest::make_dirs(kState);
        const int boot = atoi(state("boots").c_str()) + 1;
        vxtest::write_file(std::string(kState) + "/boots", std::to_string(boot) + "\n");
        sync();
        printf("root: boot %d of the disk, entered from the %s\n", boot, stage.c_str());

        // The API file systems are PID 1's, whatever entered the root.
        const std::string mounts = vxtest::mounts_of(1);
        for (const char *m : {"/ ext4\n", "/proc proc\n", "/sys sysfs\n", "/dev devtmpfs\n", "/run tmpfs\n",
                              "/sys/fs/cgroup cgroup2\n"})
                EXPECT_NE(mounts.find(m), std::string::npos) << m << "in\n" << mounts;
        // Nothing of the stage before stays mounted in the real root.
        EXPECT_EQ(mounts.find("/mnt"), std::string::npos) << mounts;
        EXPECT_EQ(mounts.find("/sysroot"), std::string::npos) << mounts;
        KernelLog from_start;
        if (stage == "initrd") {
                // The disk's vexmora-init took the initrd's state over.
                EXPECT_NE(from_start.wait_for("Switching root."), "");
                const std::string cmdline = vxtest::read_file("/proc/1/cmdline");
                EXPECT_NE(cmdline.find("--deserialize="), std::string::npos) << cmdline;
                EXPECT_NE(cmdline.find(std::string("--switched-root\0", 16)), std::string::npos) << cmdline;
                Owned<vx_bus, vx_bus_flush_close_unref> bus;
                ASSERT_NO_FATAL_FAILURE(vxtest::open_private(bus));
                EXPECT_GT(vxtest::manager_property<uint64_t>(bus.get(), "InitRDTimestampMonotonic", 't'), 0u);
        }
        // The credential of the firmware configuration device, whose driver the busybox stage loaded before
        // vexmora-init imported the system's credentials (the initrd's vexmora-init imports them before its
        // units load drivers).
        if (stage == "busybox") {
                EXPECT_EQ(vxtest::read_file("/run/credentials/@system/fwcred"), "from-fw-cfg");
        }
        // The default target, the installed alias, with the vendor's service ordered after basic.target.
        EXPECT_NE(from_start.wait_for("Reached target basic.target - Basic System."), "");
        EXPECT_NE(from_start.wait_for("Finished vx-hello.service - Vendor Hello."), "");
        EXPECT_NE(from_start.wait_for("Reached target multi-user.target - Multi-User System."), "");
        EXPECT_EQ(vxtest::read_file("/run/vx-hello"), "0::/system.slice/vx-hello.service\n");
        const std::string units = call("ListUnits");
        EXPECT_NE(units.find("string \"multi-user.target\"\n         string \"Multi-User System\"\n"
                             "         string \"loaded\"\n         string \"active\""),
                  std::string::npos)
                << units;

        // The machine ID, made on the disk at its first boot and kept after.
        const std::string id = vxtest::read_file("/etc/machine-id");
        EXPECT_EQ(id.size(), 33u) << id;
        // The real root's own log: after the switch, where the initrd made an ID of its own.
        std::string log = KernelLog().rest();
        if (stage == "initrd")
                log = log.substr(std::min(log.size(), log.find("Switching root to /sysroot.")));
        const bool made = log.find("Initializing machine ID from ") != std::string::npos;
        if (boot == 1) {
                EXPECT_TRUE(made);
                vxtest::write_file(std::string(kState) + "/machine-id", id);
        } else {
                EXPECT_FALSE(made);
                EXPECT_EQ(id, state("machine-id"));
        }

        // What the boot before wrote just before it went down, and what this one writes, unsynced.
        const char *const ways[] = {"the bus", "a unit's success", "Ctrl-Alt-Del"};
        const char *way = ways[(boot - 1) % 3];
        if (boot > 1) {
                EXPECT_EQ(state("last"),
                          "boot " + std::to_string(boot - 1) + " went down through " + ways[(boot - 2) % 3] + "\n");
        }
        vxtest::write_file(std::string(kState) + "/last",
                           "boot " + std::to_string(boot) + " went down through " + way + "\n");
        printf("root: going down through %s\n", way);
        printf("The kernel log of vexmora-init as PID 1:\n%s", vxtest::init_records().c_str());
        vxtest::report_and_keep_running();
        if (boot % 3 == 1)
                call("PowerOff");
        else if (boot % 3 == 2)
                call("StartUnit string:vx-poweroff.service string:replace");
        else
                EXPECT_EQ(kill(1, SIGINT), 0);
        // The way down stops this unit, or ends the guest under it.
        for (;;)
                pause();
}

} // namespace
