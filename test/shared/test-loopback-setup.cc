// Tests of bringing up the loopback interface, in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "capability-util.h"
#include "files.h"
#include "log-capture.h"
#include "loopback-setup.h"
#include "missing-peer.h"
#include "sandbox.h"

namespace {

// What `ip` says of lo: its flags and addresses, as one line per fact ("UP", "inet 127.0.0.1/8", ...).
std::string loopback_state() {
        // The -o option prints the link as one record, so a substring search is enough. The
        // kernel's flag list reads "<LOOPBACK,UP,LOWER_UP>" for an interface that is up and
        // "<LOOPBACK>" for one that is down.
        std::string link = vxtest::run_command("ip -o link show lo");
        std::string out = link.find("<LOOPBACK,UP") != std::string::npos ? "UP\n" : "DOWN\n";
        for (const char *family : {"-4", "-6"}) {
                std::string addrs = vxtest::run_command(std::string("ip -o ") + family + " addr show dev lo");
                for (const char *a : {"inet 127.0.0.1/8", "inet6 ::1/128"})
                        if (addrs.find(a) != std::string::npos)
                                out += std::string(a) + "\n";
        }
        return out;
}

// A sandbox with its own network namespace whose loopback is down and has no address.
void with_loopback_down(const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                if (!vxtest::exists("/usr/sbin/ip") && !vxtest::exists("/sbin/ip") && !vxtest::exists("/bin/ip"))
                        VX_SKIP_MISSING_PEER() << "ip (iproute2) is missing";
                vxtest::run_command("ip link set lo down && ip addr flush dev lo");
                // Proves the starting state, so a later "UP" must come from what the body does. On
                // a mismatch the ASSERT returns from this lambda and the body is not run.
                ASSERT_EQ(loopback_state(), "DOWN\n");
                body();
        });
}

// Runs fn in a child without CAP_NET_ADMIN; returns what it returned.
int without_net_admin(const std::function<int()> &fn) {
        // A process cannot take back a capability it dropped this way, so the drop happens in a
        // child. The parent keeps CAP_NET_ADMIN and can go on to change the interface.
        pid_t pid = fork();
        if (pid == 0) {
                // The bounding set is reduced as well, because a root process could otherwise
                // regain the capability on an exec. That second step needs CAP_SETPCAP, not
                // CAP_NET_ADMIN, so it still works after the first.
                if (drop_capability(CAP_NET_ADMIN) < 0 || prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN) < 0)
                        vxtest::exit_child(200);
                // An exit status has 8 bits and no sign, so fn must return 0 or a negative errno.
                // For example, -EPERM is -1, the child exits with 1 and the parent turns that back
                // into -1. The 200 used above lies beyond Linux's errno values and cannot be
                // mistaken for one.
                vxtest::exit_child(-fn());
        }
        int status = 0;
        // These are EXPECTs because a gtest ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), 200) << "could not drop CAP_NET_ADMIN";
        return -WEXITSTATUS(status);
}

TEST(LoopbackSetup, BringsUpBothAddressesAndToleratesThemPresent) {
        with_loopback_down([] {
                std::string log = vxtest::capture_log([] { EXPECT_EQ(loopback_setup(), 0); });
                EXPECT_EQ(loopback_state(), "UP\ninet 127.0.0.1/8\ninet6 ::1/128\n");
                EXPECT_LOGGED(log, "Successfully added address 127.0.0.1 to loopback interface");
                EXPECT_LOGGED(log, "Successfully brought loopback interface up");

                // Again: both addresses answer -EEXIST, which is normal.
                log = vxtest::capture_log([] { EXPECT_EQ(loopback_setup(), 0); });
                EXPECT_LOGGED(log, "127.0.0.1 has already been added to loopback interface");
                EXPECT_LOGGED(log, "::1 has already been added to loopback interface");
                // The second run must not treat the existing addresses as errors, not even in the
                // log.
                EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
        });
}

TEST(LoopbackSetup, WithoutIpv6TheInterfaceStillComesUp) {
        with_loopback_down([] {
                if (!vxtest::exists("/proc/sys/net/ipv6"))
                        GTEST_SKIP() << "no IPv6 in this kernel";
                vxtest::run_command("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
                                    "echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6");
                std::string log = vxtest::capture_log([] { EXPECT_EQ(loopback_setup(), 0); });
                EXPECT_EQ(loopback_state(), "UP\ninet 127.0.0.1/8\n");
                // The refused IPv6 address shows up in the log alone: the return value above is
                // still 0.
                EXPECT_LOGGED(log, "Failed to add address ::1 to loopback interface: ");
        });
}

// The same missing privilege gives two results, depending on the interface's state: -EPERM while
// it is down, 0 once it is up.
TEST(LoopbackSetup, WithoutPrivilegeOnlyADownInterfaceFails) {
        with_loopback_down([] {
                std::string log = vxtest::capture_log([] { EXPECT_EQ(without_net_admin(loopback_setup), -EPERM); });
                EXPECT_LOGGED(log, "Failed to configure loopback network device, ignoring: ");
                EXPECT_EQ(loopback_state(), "DOWN\n");

                // Runs in the parent, which still has the capability. The second call therefore
                // fails to configure anything but finds a working interface.
                vxtest::run_command("ip link set lo up");
                log = vxtest::capture_log([] { EXPECT_EQ(without_net_admin(loopback_setup), 0); });
                EXPECT_LOGGED(log, "Configuring loopback failed, but device is already up, suppressing failure.");
        });
}

} // namespace
