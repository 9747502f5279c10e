// Block devices behind file systems: none for tmpfs, the loop device for ext4 and btrfs images; the device
// objects of a loop disk's partition, its whole disk and the devices under a made-up device-mapper device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string.h>
#include <sys/mount.h>
#include <algorithm>
#include <string>
#include <vector>

#include "blockdev-util.h"
#include "btrfs-util.h"
#include "fake-sysfs.h"
#include "fd-util.h"
#include "files.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// The number of the loop device that the image file is attached to, or 0.
dev_t loop_device_of(const std::string &image) {
        dev_t found = 0;
        for (const std::string &name : vxtest::entries("/sys/block")) {
                std::string base = "/sys/block/" + name;
                std::string backing;
                if (std::ifstream f{base + "/loop/backing_file"}; !std::getline(f, backing) || backing != image)
                        continue;
                unsigned ma, mi;
                char colon;
                if (std::ifstream f{base + "/dev"}; f >> ma >> colon >> mi)
                        found = makedev(ma, mi);
        }
        return found;
}

TEST(BlockDevice, NoneForVirtualFileSystems) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd tmp{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                vxtest::Poisoned<dev_t> d;
                EXPECT_EQ(get_block_device_fd(tmp.get(), d.put()), 0);
                EXPECT_EQ(d.take(), 0u);
                EXPECT_EQ(btrfs_get_block_device_at(tmp.get(), nullptr, d.put()), -ENOTTY);
                EXPECT_TRUE(d.untouched());
        }));
        vxtest::Poisoned<dev_t> d;
        EXPECT_EQ(get_block_device_fd(-1, d.put()), -EBADF);
        EXPECT_TRUE(d.untouched());
}

TEST(BlockDevice, LoopDeviceOfAnImage) {
        vxtest::TempDir tmp{"test-blockdev-util"};
        for (const char *fstype : {"ext4", "btrfs"}) {
                SCOPED_TRACE(fstype);
                std::string image = tmp / (std::string(fstype) + ".img");
                vxtest::FsImage img;
                if (std::string why = vxtest::make_fs_image(image, fstype, 128 << 20, img); !why.empty())
                        GTEST_SKIP() << why;

                ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/m"));
                        dev_t loop = loop_device_of(image);
                        ASSERT_NE(loop, 0u);
                        ASSERT_EQ(mkdir("/tmp/m/dir", 0755), 0);
                        OwnedFd file{open("/tmp/m/dir", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                        ASSERT_TRUE(file);

                        dev_t d = 0;
                        EXPECT_EQ(get_block_device_fd(file.get(), &d), 1);
                        EXPECT_EQ(d, loop) << major(d) << ":" << minor(d);

                        d = 0;
                        if (std::string(fstype) == "btrfs") {
                                EXPECT_EQ(btrfs_get_block_device_at(AT_FDCWD, "/tmp/m/dir", &d), 1);
                                EXPECT_EQ(d, loop);
                        } else
                                EXPECT_EQ(btrfs_get_block_device_at(file.get(), "", &d), -ENOTTY);
                }));
        }
}

TEST(BlockDevice, NoneForBtrfsOfTwoDevices) {
        vxtest::TempDir tmp{"test-blockdev-util"};
        std::string a = tmp / "a.img", b = tmp / "b.img";
        OwnedFd image_a{open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        OwnedFd image_b{open(b.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        OwnedFd dev{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(image_a && image_b && dev);
        ASSERT_EQ(ftruncate(image_a.get(), 128 << 20), 0);
        ASSERT_EQ(ftruncate(image_b.get(), 128 << 20), 0);
        if (system(("mkfs.btrfs -q -f -d single -m single '" + a + "' '" + b + "' >/dev/null 2>&1").c_str()) != 0)
                VX_SKIP_MISSING_PEER() << "mkfs.btrfs failed or is not installed";

        vxtest::FsImage img_a{std::move(image_a), std::move(dev), "btrfs"};
        vxtest::FsImage img_b{std::move(image_b), OwnedFd{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)}, "btrfs"};
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                std::string node_a, node_b;
                OwnedFd loop_a, loop_b;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img_a, node_a, loop_a));
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img_b, node_b, loop_b));
                ASSERT_EQ(mkdir("/tmp/m", 0755), 0);
                std::string options = "device=" + node_a + ",device=" + node_b;
                ASSERT_EQ(mount(node_a.c_str(), "/tmp/m", "btrfs", 0, options.c_str()), 0) << strerror(errno);
                loop_a = {};
                loop_b = {};

                OwnedFd m{open("/tmp/m", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                vxtest::Poisoned<dev_t> d;
                EXPECT_EQ(btrfs_get_block_device_at(m.get(), nullptr, d.put()), 0);
                EXPECT_EQ(d.take(), 0u);
                EXPECT_EQ(get_block_device_fd(m.get(), d.put()), 0);
                EXPECT_EQ(d.take(), 0u);
        }));
}

// The sysname of a device, "" when it has none.
std::string sysname_of(vx_device *d) {
        const char *name = nullptr;
        return d && vx_device_get_sysname(d, &name) >= 0 ? name : "";
}

TEST(BlockDevice, DeviceObjectsOfALoopDisk) {
        vxtest::TempDir tmp{"test-blockdev-util"};
        vxtest::FsImage img;
        ASSERT_EQ(vxtest::make_blank_image(tmp / "disk.img", 32 << 20, img), "");

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                std::string node;
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop, LO_FLAGS_PARTSCAN));
                if (!loop)
                        return; // skipped
                ASSERT_NO_FATAL_FAILURE(vxtest::add_loop_partition(loop.get(), 1, 1 << 20, 16 << 20));
                std::string disk = node.substr(strlen("/dev/")), part = disk + "p1";
                vxtest::run_command("mkfs.ext4 -q -F /dev/" + part + " >/dev/null 2>&1");
                ASSERT_EQ(mkdir("/tmp/m", 0755), 0);
                ASSERT_EQ(mount(("/dev/" + part).c_str(), "/tmp/m", "ext4", 0, nullptr), 0) << strerror(errno);

                OwnedFd dir{open("/tmp/m", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                OwnedFd part_fd{open(("/dev/" + part).c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedFd tmpfs{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                OwnedFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                ASSERT_TRUE(dir && part_fd && tmpfs && null && sock);

                constexpr auto backing = BLOCK_DEVICE_LOOKUP_BACKING, whole = BLOCK_DEVICE_LOOKUP_WHOLE_DISK,
                               originate = BLOCK_DEVICE_LOOKUP_ORIGINATE;
                const struct {
                        const char *what;
                        int fd;
                        BlockDeviceLookupFlags flags;
                        int r;
                        std::string sysname;
                } cases[] = {
                        {"mount point", dir.get(), backing, 0, part},
                        {"mount point, whole disk", dir.get(), backing | whole, 0, disk},
                        // No device-mapper layer below: the device itself.
                        {"mount point, originating", dir.get(), backing | originate, 0, part},
                        {"mount point without backing", dir.get(), BlockDeviceLookupFlags(0), -ENOTBLK, ""},
                        {"partition node", part_fd.get(), BlockDeviceLookupFlags(0), 0, part},
                        {"partition node, whole disk", part_fd.get(), whole, 0, disk},
                        {"disk node", loop.get(), whole | originate, 0, disk},
                        {"tmpfs", tmpfs.get(), backing, -ENOTBLK, ""},
                        {"character device", null.get(), backing, -ENOTBLK, ""},
                        {"socket", sock.get(), backing, -ENOTBLK, ""},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        vxtest::Poisoned<vx_device *, vx_device_unref> d;
                        ASSERT_EQ(block_device_new_from_fd(c.fd, c.flags, d.put()), c.r);
                        if (c.r < 0)
                                EXPECT_TRUE(d.untouched());
                        else
                                EXPECT_EQ(sysname_of(d.get()), c.sysname);
                }
        }));
}

// A made-up block tree: disks loop1 (with partitions loop1p1 and loop1p2) and loop2, and device-mapper devices
// on one disk, on two partitions of one disk, and on two disks.
void make_block_tree() {
        const std::string base = "/sys/devices/virtual/block/";
        auto block = [&](const std::string &path, const char *devtype, int major, int minor) {
                std::string name = path.substr(path.rfind('/') + 1);
                vxtest::make_device_dir(base + path,
                                        "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) +
                                                "\nDEVNAME=" + name + "\nDEVTYPE=" + devtype + "\n",
                                        "block");
        };
        block("loop1", "disk", 7, 1);
        block("loop1/loop1p1", "partition", 259, 1);
        block("loop1/loop1p2", "partition", 259, 2);
        block("loop1/loop1p1/odd", "partition", 259, 3); // a partition of a partition
        block("loop2", "disk", 7, 2);
        block("orphan", "partition", 259, 4); // no disk above it
        block("dm-0", "disk", 253, 0);
        block("dm-1", "disk", 253, 1);
        block("dm-2", "disk", 253, 2);
        vxtest::make_link("../../loop1", base + "dm-0/slaves/loop1");
        vxtest::make_link("../../loop1/loop1p1", base + "dm-1/slaves/loop1p1");
        vxtest::make_link("../../loop1/loop1p2", base + "dm-1/slaves/loop1p2");
        vxtest::make_link("../../loop1", base + "dm-2/slaves/loop1");
        vxtest::make_link("../../loop2", base + "dm-2/slaves/loop2");
        vxtest::make_device_dir("/sys/devices/virtual/mem/null", "MAJOR=1\nMINOR=3\nDEVNAME=null\n", "mem");
}

TEST(BlockDevice, WholeDisksAndOriginatingDevices) {
        vxtest::with_fake_sysfs([] {
                make_block_tree();
                auto dev = [](const std::string &path) { return vxtest::device_at("/sys/devices/virtual/" + path); };

                const struct {
                        const char *path;
                        int r;
                        const char *disk;
                } whole[] = {
                        {"block/loop1", 0, "loop1"},
                        {"block/loop1/loop1p2", 0, "loop1"},
                        {"block/loop1/loop1p1/odd", -ENXIO, nullptr},
                        {"block/orphan", -ENODEV, nullptr},
                        {"mem/null", -ENOTBLK, nullptr},
                };
                for (auto &c : whole) {
                        SCOPED_TRACE(c.path);
                        OwnedDevice d = dev(c.path);
                        vxtest::Poisoned<vx_device *> disk;
                        ASSERT_EQ(block_device_get_whole_disk(d.get(), disk.put()), c.r);
                        if (c.r < 0)
                                EXPECT_TRUE(disk.untouched());
                        else
                                EXPECT_EQ(sysname_of(disk.get()), c.disk);
                }
                OwnedDevice null = dev("mem/null");
                EXPECT_EQ(block_device_is_whole_disk(null.get()), -ENOTBLK);

                const struct {
                        const char *path;
                        int r;
                        std::vector<std::string> origins; // any of them
                } originating[] = {
                        {"block/dm-0", 1, {"loop1"}},
                        {"block/dm-1", 1, {"loop1p1", "loop1p2"}}, // on one disk: either partition
                        {"block/dm-2", -ENOTUNIQ, {}},
                        {"block/loop2", -ENOENT, {}},
                };
                for (auto &c : originating) {
                        SCOPED_TRACE(c.path);
                        OwnedDevice d = dev(c.path);
                        vxtest::Poisoned<vx_device *, vx_device_unref> origin;
                        ASSERT_EQ(block_device_get_originating(d.get(), origin.put()), c.r);
                        if (c.r < 0) {
                                EXPECT_TRUE(origin.untouched());
                                continue;
                        }
                        std::string name = sysname_of(origin.get());
                        EXPECT_NE(std::find(c.origins.begin(), c.origins.end(), name), c.origins.end()) << name;
                }
        });
}

} // namespace
