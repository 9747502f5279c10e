// Sysfs attributes of a device on a made-up sysfs: reads, the cache, writes, typed getters and the
// listing of names; triggered events of a veth in the sandbox's own network namespace.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "device-private.h"
#include "fake-sysfs.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "vexmora/vx-device.h"
#include "vexmora/vx-id128.h"

namespace {

namespace fs = std::filesystem;
using vxtest::device_at;
using vxtest::make_device_dir;
using vxtest::make_link;
using vxtest::with_fake_sysfs;

constexpr const char *SDA = "/sys/devices/virtual/block/sda";

std::string at(const std::string &name) {
        return std::string(SDA) + "/" + name;
}

// A disk with plain attributes, an attribute directory, a write-only attribute, links and a partition.
void make_disk() {
        make_device_dir(SDA, "MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk\n", "block");
        vxtest::write_file(at("size"), "1024\n");
        vxtest::write_file(at("crlf"), "x\r\n\n");
        vxtest::make_dir(at("queue"));
        vxtest::write_file(at("queue/rotational"), "1\n");
        vxtest::make_dir(at("power"));
        vxtest::write_file(at("power/control"), "auto\n");
        vxtest::write_file(at("wo"), "", 0200);
        vxtest::write_file(at("none"), "", 0);
        fs::create_directories("/sys/bus/pci/drivers/nvme");
        fs::create_symlink("../../../bus/pci/drivers/nvme", at("driver"));
        fs::create_symlink("../../../firmware/acpi", at("firmware_node"));
        make_device_dir(at("sda1"), "MAJOR=8\nMINOR=1\nDEVNAME=sda1\nDEVTYPE=partition\n", "block");
        vxtest::write_file(at("sda1/size"), "512\n");
}

std::string cached(vx_device *d, const char *name) {
        const char *v = nullptr;
        int r = device_get_cached_sysattr_value(d, name, &v);
        return r == 0 ? v : r == -ENOENT ? "<missing>" : r == -ESTALE ? "<not cached>" : "<error>";
}

TEST(DeviceSysattr, Reads) {
        with_fake_sysfs([] {
                make_disk();
                OwnedDevice d = device_at(SDA);
                struct {
                        const char *name;
                        int error;
                        const char *value;
                } cases[] = {
                        {"size", 0, "1024"},
                        {"crlf", 0, "x"},
                        {"queue/rotational", 0, "1"},
                        {"queue//rotational", 0, "1"},
                        {"driver", 0, "nvme"},
                        {"subsystem", 0, "block"},
                        {"firmware_node", -EINVAL, nullptr}, // a link that names nothing
                        {"power", -EISDIR, nullptr},
                        {"wo", -EPERM, nullptr},
                        {"missing", -ENOENT, nullptr},
                        // Nothing outside the device directory is reached.
                        {"../sda/size", -EINVAL, nullptr},
                        {"queue/../size", -EINVAL, nullptr},
                        {"/sys/devices/virtual/block/sda/size", -EINVAL, nullptr},
                        {"", -EINVAL, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        vxtest::Poisoned<const char *> v;
                        int r = vx_device_get_sysattr_value(d.get(), c.name, v.put());
                        EXPECT_EQ(r, c.error);
                        if (c.value)
                                EXPECT_STREQ(v.get(), c.value);
                        else
                                EXPECT_TRUE(v.untouched());
                }
                // Only a missing attribute is remembered as such; refused names never reach the cache.
                EXPECT_EQ(cached(d.get(), "missing"), "<missing>");
                EXPECT_EQ(cached(d.get(), "power"), "<not cached>");
                EXPECT_EQ(cached(d.get(), "wo"), "<not cached>");
                EXPECT_EQ(cached(d.get(), "../sda/size"), "<not cached>");
                EXPECT_EQ(vx_device_get_sysattr_value(nullptr, "size", nullptr), -EINVAL);
                EXPECT_EQ(vx_device_get_sysattr_value(d.get(), nullptr, nullptr), -EINVAL);
        });
}

TEST(DeviceSysattr, CacheAndWrites) {
        with_fake_sysfs([] {
                make_disk();
                OwnedDevice d = device_at(SDA);
                const char *v;

                // A hit is never read again.
                ASSERT_EQ(vx_device_get_sysattr_value(d.get(), "size", &v), 0);
                vxtest::write_file(at("size"), "2048\n");
                ASSERT_EQ(vx_device_get_sysattr_value(d.get(), "size", &v), 0);
                EXPECT_STREQ(v, "1024");

                // A miss stays a miss after the file appeared, until the entry is dropped.
                EXPECT_EQ(vx_device_get_sysattr_value(d.get(), "late", &v), -ENOENT);
                vxtest::write_file(at("late"), "here\n");
                EXPECT_EQ(vx_device_get_sysattr_value(d.get(), "late", &v), -ENOENT);
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "late", nullptr), 0);
                ASSERT_EQ(vx_device_get_sysattr_value(d.get(), "late", &v), 0);
                EXPECT_STREQ(v, "here");

                // A write goes out with one newline and is what later reads give.
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "size", "4096\n\n"), 0);
                EXPECT_EQ(vxtest::read_file(at("size")), "4096\n");
                vxtest::write_file(at("size"), "changed behind our back\n");
                ASSERT_EQ(vx_device_get_sysattr_value(d.get(), "size", &v), 0);
                EXPECT_STREQ(v, "4096");
                EXPECT_EQ(vx_device_set_sysattr_valuef(d.get(), "size", "%d", 77), 0);
                EXPECT_EQ(cached(d.get(), "size"), "77");

                // A failed write drops what was cached: the attribute's state is unknown.
                ASSERT_EQ(vx_device_get_sysattr_value(d.get(), "crlf", &v), 0);
                ASSERT_EQ(unlink(at("crlf").c_str()), 0);
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "crlf", "y"), -ENOENT);
                EXPECT_FALSE(vxtest::exists(at("crlf"))); // writes never create
                EXPECT_EQ(cached(d.get(), "crlf"), "<not cached>");

                // Links are not written through.
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "driver", "x"), -ELOOP);

                // 4096 bytes go out; one more is refused before anything is written.
                std::string big(4096, 'a');
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "size", big.c_str()), 0);
                EXPECT_EQ(vxtest::read_file(at("size")), big + "\n");
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "size", (big + "b").c_str()), -EINVAL);
                EXPECT_EQ(vxtest::read_file(at("size")), big + "\n");

                // Names that leave the device are refused for writes too, and nothing is created.
                vxtest::write_file("/sys/devices/virtual/block/victim", "intact\n");
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "../victim", "x"), -EINVAL);
                EXPECT_EQ(vx_device_set_sysattr_value(d.get(), "/sys/devices/virtual/block/victim", "x"), -EINVAL);
                // Writes do not truncate (sysfs takes no offsets): an empty file shows what was written.
                vxtest::write_file(at("uevent"), "");
                EXPECT_EQ(vx_device_trigger(d.get(), VX_DEVICE_CHANGE), 0);
                EXPECT_EQ(vxtest::read_file("/sys/devices/virtual/block/victim"), "intact\n");

                // "uevent" is never cached: reading it gives the device's data, not the action.
                EXPECT_EQ(vxtest::read_file(at("uevent")), "change\n");
                EXPECT_EQ(cached(d.get(), "uevent"), "<not cached>");
                ASSERT_EQ(vx_device_get_sysattr_value(d.get(), "uevent", &v), 0);
                vxtest::write_file(at("uevent"), "");
                EXPECT_EQ(vx_device_trigger(d.get(), VX_DEVICE_ADD), 0);
                EXPECT_EQ(cached(d.get(), "uevent"), "<not cached>");
                EXPECT_EQ(vx_device_trigger(d.get(), static_cast<DeviceAction>(_VX_DEVICE_ACTION_MAX)), -EINVAL);
                EXPECT_EQ(vxtest::read_file(at("uevent")), "add\n");

                vx_id128_t id = VX_ID128_NULL;
                vxtest::write_file(at("uevent"), "");
                ASSERT_EQ(vx_device_trigger_with_uuid(d.get(), VX_DEVICE_CHANGE, &id), 0);
                char uuid[VX_ID128_UUID_STRING_MAX];
                EXPECT_EQ(vxtest::read_file(at("uevent")),
                          std::string("change ") + vx_id128_to_uuid_string(id, uuid) + "\n");
        });
}

TEST(DeviceSysattr, TypedGetters) {
        with_fake_sysfs([] {
                make_device_dir(SDA, "", "block");
                OwnedDevice d = device_at(SDA);
                struct {
                        const char *content;
                        int int_result, int_value;
                        int unsigned_result;
                        int bool_result;
                } cases[] = {
                        {"1\n", 1, 1, 1, 1},
                        {"0", 0, 0, 0, 0},
                        {"-5", 0, -5, -ERANGE, -EINVAL},
                        {"abc", -EINVAL, 0, -EINVAL, -EINVAL},
                        {"0x10", 1, 16, 1, -EINVAL},
                        {"yes", -EINVAL, 0, -EINVAL, 1},
                };
                int n = 0;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.content);
                        std::string name = "attr" + std::to_string(n++);
                        vxtest::write_file(at(name), c.content);
                        vxtest::Poisoned<int> i;
                        EXPECT_EQ(device_get_sysattr_int(d.get(), name.c_str(), i.put()), c.int_result);
                        EXPECT_TRUE(i.after(c.int_result, c.int_value));
                        uint32_t u;
                        EXPECT_EQ(device_get_sysattr_u32(d.get(), name.c_str(), &u), c.unsigned_result);
                        EXPECT_EQ(device_get_sysattr_bool(d.get(), name.c_str()), c.bool_result);
                }
                EXPECT_EQ(device_get_sysattr_int(d.get(), "missing", nullptr), -ENOENT);
                unsigned u;
                vxtest::write_file(at("hex"), "ff\n");
                EXPECT_EQ(device_get_sysattr_unsigned_full(d.get(), "hex", 16, &u), 1);
                EXPECT_EQ(u, 255u);
        });
}

std::set<std::string> sysattr_names(vx_device *d) {
        std::set<std::string> names;
        for (const char *n = vx_device_get_sysattr_first(d); n; n = vx_device_get_sysattr_next(d))
                names.insert(n);
        return names;
}

TEST(DeviceSysattr, Listing) {
        with_fake_sysfs([] {
                make_disk();
                OwnedDevice d = device_at(SDA);
                EXPECT_EQ(vx_device_get_sysattr_next(d.get()), nullptr); // nothing listed yet
                // No name of the partition's own directory, and nothing its owner can neither read nor write.
                const std::set<std::string> want = {"uevent", "subsystem",        "size",
                                                    "crlf",   "queue/rotational", "power/control",
                                                    "wo",     "driver",           "firmware_node"};
                EXPECT_EQ(sysattr_names(d.get()), want);
                // Listed once per object.
                vxtest::write_file(at("later"), "1");
                EXPECT_EQ(sysattr_names(d.get()), want);

                // A device directory that went away fails the listing with errno set.
                make_device_dir("/sys/devices/virtual/block/gone", "", "block");
                OwnedDevice gone = device_at("/sys/devices/virtual/block/gone");
                fs::remove_all("/sys/devices/virtual/block/gone");
                errno = 0;
                EXPECT_EQ(vx_device_get_sysattr_first(gone.get()), nullptr);
                EXPECT_EQ(errno, ENOENT);
        });
}

// A uevent socket of the current network namespace, listening to the kernel's group.
OwnedFd uevent_socket() {
        OwnedFd fd{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)};
        EXPECT_TRUE(fd) << strerror(errno);
        struct sockaddr_nl addr = {};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1;
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
        return fd;
}

// The next kernel event about devpath ("action@devpath", then KEY=value texts) as a device.
OwnedDevice next_event(int fd, const std::string &devpath) {
        for (;;) {
                struct pollfd p = {fd, POLLIN, 0};
                int n = poll(&p, 1, 30000);
                EXPECT_EQ(n, 1) << "no event for " << devpath;
                if (n != 1)
                        return nullptr;
                char buf[8192];
                ssize_t len = recv(fd, buf, sizeof(buf), 0);
                EXPECT_GT(len, 0) << strerror(errno);
                if (len <= 0)
                        return nullptr;
                std::string header(buf, strnlen(buf, len));
                if (!header.ends_with("@" + devpath))
                        continue;
                size_t start = header.size() + 1;
                if (start >= static_cast<size_t>(len))
                        continue;
                vx_device *d = nullptr;
                EXPECT_EQ(device_new_from_nulstr(&d, buf + start, len - start), 0) << header;
                return OwnedDevice{d};
        }
}

// Events of a network interface go to the uevent sockets of its own namespace.
TEST(DeviceSysattr, TriggerWithUuidOnAVeth) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // Sysfs mounted here shows this namespace's interfaces.
                ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
                vxtest::run_command("ip link add vxtrig0 type veth peer name vxtrig1");
                OwnedFd fd = uevent_socket();
                ASSERT_TRUE(fd);

                OwnedDevice d = device_at("/sys/class/net/vxtrig0");
                ASSERT_TRUE(d);
                const char *devpath;
                ASSERT_EQ(vx_device_get_devpath(d.get(), &devpath), 0);

                vx_id128_t id;
                ASSERT_EQ(vx_device_trigger_with_uuid(d.get(), VX_DEVICE_CHANGE, &id), 0);
                OwnedDevice event = next_event(fd.get(), devpath);
                ASSERT_TRUE(event);
                vxtest::Poisoned<vx_id128_t> got;
                ASSERT_EQ(vx_device_get_trigger_uuid(event.get(), got.put()), 0);
                EXPECT_TRUE(vx_id128_equal(got.get(), id));
                DeviceAction action;
                ASSERT_EQ(vx_device_get_action(event.get(), &action), 0);
                EXPECT_EQ(action, VX_DEVICE_CHANGE);

                // Triggered without an identifier: the kernel says "0".
                ASSERT_EQ(vx_device_trigger_with_uuid(d.get(), VX_DEVICE_CHANGE, nullptr), 0);
                event = next_event(fd.get(), devpath);
                ASSERT_TRUE(event);
                vxtest::Poisoned<vx_id128_t> none;
                EXPECT_EQ(vx_device_get_trigger_uuid(event.get(), none.put()), -ENODATA);
                EXPECT_TRUE(none.untouched());

                // A device that never came from a triggered event has none.
                EXPECT_EQ(vx_device_get_trigger_uuid(d.get(), nullptr), -ENOENT);
        });
}

} // namespace
