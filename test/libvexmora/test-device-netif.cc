// Devices of network interfaces found by name, alternative name and index, and devices named by their
// identifier text; in a private network namespace with its own sysfs.
#include <gtest/gtest.h>

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <string>

#include "sandbox.h"
#include "vexmora/vx-device.h"

namespace {

// Runs a command that has to succeed. ASSERT_EQ returns only from this function, so after a
// failure the caller goes on to its next line with the failure already recorded. The 2>&1 puts the
// command's error text into the message.
void sh(const std::string &cmd) {
        int status;
        std::string out = vxtest::run_command(cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << cmd << ": " << out;
}

// The veth vxd0 (alternative name vxd0-alternative) behind another pair, so that its index is not the
// first free one; sysfs mounted afresh shows this namespace's interfaces.
void with_interface(const std::function<void(int ifindex)> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                sh("ip link add vxpad0 type veth peer name vxpad1");
                sh("ip link add vxd0 type veth peer name vxd1");
                sh("ip link property add dev vxd0 altname vxd0-alternative");
                ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
                // The kernel picks the index, so it is read back here rather than assumed;
                // if_nametoindex returns 0 when it finds no such interface.
                int ifindex = if_nametoindex("vxd0");
                ASSERT_GT(ifindex, 0);
                body(ifindex);
        }));
}

// 0 and the device's sysname, or the error.
std::string found(int r, vx_device *device) {
        // A negative result is turned into text before the device is looked at, so failed lookups
        // can pass whatever pointer they hold. With -ENODEV, which is -19 on Linux, the text is
        // "error -19".
        if (r < 0)
                return "error " + std::to_string(r);
        // Stays null if the getter fails; building a std::string from a null pointer would be
        // undefined, hence the "(none)" below.
        const char *sysname = nullptr;
        EXPECT_EQ(vx_device_get_sysname(device, &sysname), 0);
        return sysname ? sysname : "(none)";
}

TEST(DeviceNetif, FromNameAlternativeNameAndIndex) {
        with_interface([](int ifindex) {
                // Has to outlive the table, which keeps only a pointer into this string. An index
                // of 5 gives the name "5", which must lead to vxd0 as well.
                std::string number = std::to_string(ifindex);
                struct {
                        const char *ifname;
                        std::string want;
                } cases[] = {
                        {"vxd0", "vxd0"},
                        {"vxd0-alternative", "vxd0"},
                        {number.c_str(), "vxd0"},
                        {"vxnone", "error " + std::to_string(-ENODEV)},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.ifname);
                        OwnedDevice d;
                        int r = vx_device_new_from_ifname(d.put(), c.ifname);
                        EXPECT_EQ(found(r, d.get()), c.want);
                }

                OwnedDevice d;
                ASSERT_EQ(vx_device_new_from_ifindex(d.put(), ifindex), 0);
                int i;
                ASSERT_EQ(vx_device_get_ifindex(d.get(), &i), 0);
                EXPECT_EQ(i, ifindex);
                // A marker that is never dereferenced. Being neither null nor a real device, it
                // reveals whether a failing call wrote anything to its output. Index 4242 is well
                // formed but unused, while 0 is no valid index.
                vx_device *untouched = reinterpret_cast<vx_device *>(0x1);
                EXPECT_EQ(vx_device_new_from_ifindex(&untouched, 4242), -ENODEV);
                EXPECT_EQ(vx_device_new_from_ifindex(&untouched, 0), -EINVAL);
                EXPECT_EQ(untouched, reinterpret_cast<vx_device *>(0x1));
        });
}

TEST(DeviceNetif, IndexOfAnotherInterfaceByTheSameNameIsRefused) {
        with_interface([](int) {
                // Another namespace has its own vxd0, under another index; the sysfs mounted still shows the
                // first namespace's, as it would show an interface renamed meanwhile.
                std::string failure = vxtest::in_fork([] {
                        // Done in a child process, so that the parent stays in the sandbox's
                        // network namespace. The existing sysfs mount stays tied to the namespace
                        // it was mounted from.
                        FORK_CHECK(unshare(CLONE_NEWNET) == 0);
                        int status;
                        // Without the padding pair, vxd0 gets a different index here than in the
                        // first namespace.
                        vxtest::run_command("ip link add vxd0 type veth peer name vxother0", &status);
                        FORK_CHECK(status == 0);
                        int ifindex = if_nametoindex("vxd0");
                        FORK_CHECK(ifindex > 0);
                        vx_device *d = nullptr;
                        int r = vx_device_new_from_ifindex(&d, ifindex);
                        // The index resolves to the name vxd0 here, but sysfs lists vxd0 with the
                        // other namespace's index. With 3 here and 5 there, the mismatch must give
                        // -ENXIO and no device.
                        FORK_CHECK(r == -ENXIO);
                        FORK_CHECK(!d);
                        return std::string();
                });
                EXPECT_EQ(failure, "");
        });
}

TEST(DeviceNetif, FromDeviceIdentifier) {
        with_interface([](int ifindex) {
                std::string n = "n" + std::to_string(ifindex);
                // 255 bytes is the longest file name Linux allows, so this subsystem passes as
                // well formed and is merely not found; one more character makes the identifier
                // itself invalid.
                std::string subsystem255 = "+" + std::string(255, 'a') + ":x";
                std::string subsystem256 = "+" + std::string(256, 'a') + ":x";
                struct {
                        std::string id;
                        // A sysname or an error text, in the form found() returns. Device c1:3 is
                        // /dev/null, hence "null"; b8 lacks a minor number and +drivers a colon. A
                        // major number has 12 bits, at most 4095, so 4096 is out of range.
                        std::string want;
                } cases[] = {
                        {n, "vxd0"},
                        {"+net:vxd0", "vxd0"},
                        {"c1:3", "null"},
                        {"n0", "error " + std::to_string(-EINVAL)},
                        {"n4242", "error " + std::to_string(-ENODEV)},
                        {"x1", "error " + std::to_string(-EINVAL)},
                        {"b8", "error " + std::to_string(-EINVAL)},
                        {"b4096:0", "error " + std::to_string(-ERANGE)},
                        {"+drivers", "error " + std::to_string(-EINVAL)},
                        {subsystem256, "error " + std::to_string(-EINVAL)},
                        {subsystem255, "error " + std::to_string(-ENODEV)},
                        {"", "error " + std::to_string(-EINVAL)},
                };
                for (const auto &c : cases) {
                        // Shortens the 258 and 259 character identifiers in failure messages; both
                        // then read the same, and the expected error tells them apart.
                        SCOPED_TRACE(c.id.substr(0, 20));
                        OwnedDevice d;
                        int r = vx_device_new_from_device_id(d.put(), c.id.c_str());
                        EXPECT_EQ(found(r, d.get()), c.want);
                }
        });
}

} // namespace
