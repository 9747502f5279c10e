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

#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <syslog.h>
#include <linux/loop.h>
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
#include "temp-dir.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// The number of the loop device that the image file is attached to, or 0.
dev_t loop_device_of(const std::string &image) {
        // Stays 0 when no device has this backing file. Callers must check for that before they
        // compare with it.
        dev_t found = 0;
        for (const std::string &name : vxtest::entries("/sys/block")) {
                std::string base = "/sys/block/" + name;
                std::string backing;
                // The path must match exactly as the kernel reports it. A block device that is no
                // loop device has no loop/backing_file, so getline() fails and the entry is passed
                // over in the same way.
                if (std::ifstream f{base + "/loop/backing_file"}; !std::getline(f, backing) || backing != image)
                        continue;
                unsigned ma, mi;
                char colon;
                // The file holds text like "7:3", read as the number 7, the character ':' and the
                // number 3, which gives makedev(7, 3).
                if (std::ifstream f{base + "/dev"}; f >> ma >> colon >> mi)
                        found = makedev(ma, mi);
        }
        return found;
}

// Tells two answers apart: the general lookups succeed with 0 and store device number 0, while the
// btrfs lookup fails on another file system and stores nothing.
TEST(BlockDevice, NoneForVirtualFileSystems) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd tmp{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                // Makes a stored 0 distinguishable from an output that was not written, which a
                // plain dev_t set to 0 could not show.
                vxtest::Poisoned<dev_t> d;
                EXPECT_EQ(get_block_device_fd(tmp.get(), d.put()), 0);
                EXPECT_EQ(d.take(), 0u);
                EXPECT_EQ(get_block_device_harder("/tmp", d.put()), 0);
                EXPECT_EQ(d.take(), 0u);
                // The null path stands for the directory that the descriptor itself refers to. On
                // tmpfs the btrfs request is unknown, hence -ENOTTY.
                EXPECT_EQ(btrfs_get_block_device_at(tmp.get(), nullptr, d.put()), -ENOTTY);
                EXPECT_TRUE(d.untouched());
        }));
        vxtest::Poisoned<dev_t> d;
        // A bad descriptor needs no mount, so this runs outside the sandbox.
        EXPECT_EQ(get_block_device_fd(-1, d.put()), -EBADF);
        EXPECT_TRUE(d.untouched());
}

// Mounts an image of each file system and expects the lookups to lead from a directory inside it
// to the loop device below. The expected number comes from sysfs through loop_device_of(),
// independently of the functions under test.
TEST(BlockDevice, LoopDeviceOfAnImage) {
        vxtest::TempDir tmp{"test-blockdev-util"};
        for (const char *fstype : {"ext4", "btrfs"}) {
                SCOPED_TRACE(fstype);
                std::string image = tmp / (std::string(fstype) + ".img");
                vxtest::FsImage img;
                // The returned text is the reason for a failure, empty on success. The size is 128
                // << 20 bytes, 128 MiB.
                if (std::string why = vxtest::make_fs_image(image, fstype, 128 << 20, img); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;

                ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/m"));
                        dev_t loop = loop_device_of(image);
                        // 0 means that no loop device was found for the image; comparing against
                        // it would prove nothing.
                        ASSERT_NE(loop, 0u);
                        // A directory below the root of the mount, so that the lookup has to work
                        // for an inode other than the root's.
                        ASSERT_EQ(mkdir("/tmp/m/dir", 0755), 0);
                        OwnedFd file{open("/tmp/m/dir", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                        ASSERT_TRUE(file);

                        // Set back to 0 before each lookup, as otherwise the right number left by
                        // the previous call would hide one that stores nothing.
                        dev_t d = 0;
                        EXPECT_EQ(get_block_device_fd(file.get(), &d), 1);
                        EXPECT_EQ(d, loop) << major(d) << ":" << minor(d);
                        // A loop device is built on no other device: it stays.
                        d = 0;
                        EXPECT_EQ(get_block_device_harder_fd(file.get(), &d), 1);
                        EXPECT_EQ(d, loop);
                        d = 0;
                        // Success is 0 here, not 1 as for the calls above. The flag is what allows
                        // a descriptor that is no device node: the device behind its file system
                        // is meant.
                        EXPECT_EQ(fd_get_devnum(file.get(), BLOCK_DEVICE_LOOKUP_BACKING, &d), 0);
                        EXPECT_EQ(d, loop);

                        d = 0;
                        // Only btrfs answers this lookup, by path as well as by descriptor. On
                        // ext4 the same call must fail with -ENOTTY.
                        if (std::string(fstype) == "btrfs") {
                                EXPECT_EQ(btrfs_get_block_device_at(AT_FDCWD, "/tmp/m/dir", &d), 1);
                                EXPECT_EQ(d, loop);
                        } else
                                EXPECT_EQ(btrfs_get_block_device_at(file.get(), "", &d), -ENOTTY);
                }));
        }
}

// A btrfs spread over two devices has no single device to name, so the lookups must answer 0 with
// device number 0 rather than pick one of them.
TEST(BlockDevice, NoneForBtrfsOfTwoDevices) {
        vxtest::TempDir tmp{"test-blockdev-util"};
        std::string a = tmp / "a.img", b = tmp / "b.img";
        OwnedFd image_a{open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        OwnedFd image_b{open(b.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        OwnedFd dev{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(image_a && image_b && dev);
        // Sets the length without writing data, so the two 128 MiB images are sparse and take
        // little room.
        ASSERT_EQ(ftruncate(image_a.get(), 128 << 20), 0);
        ASSERT_EQ(ftruncate(image_b.get(), 128 << 20), 0);
        // The quotes keep the paths whole in the shell. A missing mkfs.btrfs also ends in a
        // nonzero status, so both cases lead to the skip.
        if (system(("mkfs.btrfs -q -f -d single -m single '" + a + "' '" + b + "' >/dev/null 2>&1").c_str()) != 0)
                VX_SKIP_MISSING_PEER() << "mkfs.btrfs failed or is not installed";

        vxtest::FsImage img_a{std::move(image_a), std::move(dev), "btrfs"};
        // Opens /dev once more because the first descriptor was moved into img_a, and each image
        // owns its own.
        vxtest::FsImage img_b{std::move(image_b), OwnedFd{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)}, "btrfs"};
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                std::string node_a, node_b;
                OwnedFd loop_a, loop_b;
                // Both images need a loop device before the mount, since btrfs has to find all its
                // members at that moment.
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img_a, node_a, loop_a));
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img_b, node_b, loop_b));
                ASSERT_EQ(mkdir("/tmp/m", 0755), 0);
                // Names both members to the kernel, so no device scan is needed first. With nodes
                // /dev/loop3 and /dev/loop4 it reads "device=/dev/loop3,device=/dev/loop4".
                std::string options = "device=" + node_a + ",device=" + node_b;
                ASSERT_EQ(mount(node_a.c_str(), "/tmp/m", "btrfs", 0, options.c_str()), 0) << strerror(errno);
                // Released only after the mount, which now keeps both loop devices in use by
                // itself.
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
        // A null device and a failed query both give "", so a test reports a wrong name instead of
        // building a string from a null pointer.
        const char *name = nullptr;
        return d && vx_device_get_sysname(d, &name) >= 0 ? name : "";
}

// Looks up device objects from six descriptors: a directory on a mounted partition, the
// partition's node, the disk's node, a tmpfs directory, a character device and a socket. The flags
// decide whether the file system's device is accepted and whether a partition is exchanged for its
// disk.
TEST(BlockDevice, DeviceObjectsOfALoopDisk) {
        vxtest::TempDir tmp{"test-blockdev-util"};
        vxtest::FsImage img;
        ASSERT_EQ(vxtest::make_blank_image(tmp / "disk.img", 32 << 20, img), "");

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                std::string node;
                OwnedFd loop;
                // The flag turns on partition support for the loop device, which the partition
                // added below needs.
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop, LO_FLAGS_PARTSCAN));
                if (!loop)
                        return; // skipped
                ASSERT_NO_FATAL_FAILURE(vxtest::add_loop_partition(loop.get(), 1, 1 << 20, 16 << 20));
                // Cuts off "/dev/" to get sysnames: "/dev/loop3" becomes "loop3", and its first
                // partition "loop3p1".
                std::string disk = node.substr(strlen("/dev/")), part = disk + "p1";
                // The result is not looked at here. If no file system was made, the mount below
                // fails and ends the test.
                vxtest::run_command("mkfs.ext4 -q -F /dev/" + part + " >/dev/null 2>&1");
                ASSERT_EQ(mkdir("/tmp/m", 0755), 0);
                ASSERT_EQ(mount(("/dev/" + part).c_str(), "/tmp/m", "ext4", 0, nullptr), 0) << strerror(errno);

                OwnedFd dir{open("/tmp/m", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                OwnedFd part_fd{open(("/dev/" + part).c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedFd tmpfs{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                OwnedFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                // A failed open would hand -1 to the lookups, and rows that expect an error could
                // then fail for a reason that has nothing to do with them.
                ASSERT_TRUE(dir && part_fd && tmpfs && null && sock);

                constexpr auto backing = BLOCK_DEVICE_LOOKUP_BACKING, whole = BLOCK_DEVICE_LOOKUP_WHOLE_DISK,
                               originate = BLOCK_DEVICE_LOOKUP_ORIGINATE;
                // The same mount point gives the partition with backing, the disk with backing and
                // whole, and -ENOTBLK with no flags, since a directory is no block device itself.
                // A partition node needs no backing flag. Tmpfs, a character device and a socket
                // fail even with it.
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
                        // Holds a reference of its own, dropped with vx_device_unref when the row
                        // is done.
                        vxtest::Poisoned<vx_device *, vx_device_unref> d;
                        ASSERT_EQ(block_device_new_from_fd(c.fd, c.flags, d.put()), c.r);
                        // The assertion above has fixed the result to c.r, so the row alone tells
                        // whether a device is there to name. After a failure the output must be as
                        // it was.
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
                // The last part of the path: "loop1/loop1p1" gives "loop1p1". Without a slash
                // rfind() returns npos, and npos + 1 wraps to 0, so "loop2" stays whole.
                std::string name = path.substr(path.rfind('/') + 1);
                // The directories carry the relation: a partition lies inside its disk's
                // directory, and that parent is where the whole disk is looked for.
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
        // The link's target is relative to the slaves directory: from dm-0/slaves, "../../loop1"
        // leads back to the block directory and on to loop1.
        vxtest::make_link("../../loop1", base + "dm-0/slaves/loop1");
        vxtest::make_link("../../loop1/loop1p1", base + "dm-1/slaves/loop1p1");
        vxtest::make_link("../../loop1/loop1p2", base + "dm-1/slaves/loop1p2");
        vxtest::make_link("../../loop1", base + "dm-2/slaves/loop1");
        vxtest::make_link("../../loop2", base + "dm-2/slaves/loop2");
        // No block device, although it has a number and a node name like the others; it serves the
        // -ENOTBLK rows.
        vxtest::make_device_dir("/sys/devices/virtual/mem/null", "MAJOR=1\nMINOR=3\nDEVNAME=null\n", "mem");
}

// Uses the tree above for the two ways down from a device: to the disk that holds a partition, and
// through the slaves of a device-mapper device to what it is built on.
TEST(BlockDevice, WholeDisksAndOriginatingDevices) {
        vxtest::with_fake_sysfs([] {
                make_block_tree();
                auto dev = [](const std::string &path) { return vxtest::device_at("/sys/devices/virtual/" + path); };

                // A disk is its own answer, and a partition gives its parent. The parent of "odd"
                // is itself a partition, which gives -ENXIO, and "orphan" has no block device
                // above it, which gives -ENODEV.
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
                        // Without a release function, unlike origin below: no reference is dropped
                        // for the disk, and it is used only while d is alive.
                        vxtest::Poisoned<vx_device *> disk;
                        ASSERT_EQ(block_device_get_whole_disk(d.get(), disk.put()), c.r);
                        if (c.r < 0)
                                EXPECT_TRUE(disk.untouched());
                        else
                                EXPECT_EQ(sysname_of(disk.get()), c.disk);
                }
                OwnedDevice null = dev("mem/null");
                // An error, not 0: "no" would claim that it is a block device that is not a whole
                // disk.
                EXPECT_EQ(block_device_is_whole_disk(null.get()), -ENOTBLK);

                // One slave is the plain case. Several are accepted when they lie on the same
                // disk, as for dm-1, while dm-2 spans loop1 and loop2 and is not unique. Without
                // slaves, as for loop2, there is nothing to find.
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
                                // Nothing was stored, so there is no name to compare.
                                continue;
                        }
                        std::string name = sysname_of(origin.get());
                        EXPECT_NE(std::find(c.origins.begin(), c.origins.end(), name), c.origins.end()) << name;
                }
        });
}

// The number of the block device node, or 0.
dev_t rdev_of(const std::string &node) {
        struct stat st;
        // st_rdev is the number of the device that the node stands for; st_dev would be the file
        // system on which the node lies.
        return stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

// Takes a real loop disk through adding, resizing, looking up, locking and removing partitions.
// The steps build on each other: the lookups need partition 1, and the last checks expect that
// nothing is left.
TEST(BlockDevice, PartitionsOfALoopDevice) {
        vxtest::TempDir tmp{"test-blockdev-util"};
        vxtest::FsImage img;
        ASSERT_EQ(vxtest::make_blank_image(tmp / "disk.img", 32 << 20, img), "");

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                std::string node;
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop, LO_FLAGS_PARTSCAN));
                if (!loop)
                        return; // skipped
                // substr(5) drops "/dev/". For "/dev/loop3" sys is "/sys/class/block/loop3", and
                // adding "p2" to it gives the second partition's directory.
                std::string p1 = node + "p1", p2 = node + "p2", sys = "/sys/class/block/" + node.substr(5);
                dev_t disk = rdev_of(node);

                uint64_t size = 0;
                uint32_t ssz = 0;
                EXPECT_EQ(blockdev_get_device_size(loop.get(), &size), 0);
                EXPECT_EQ(size, uint64_t(32 << 20));
                EXPECT_EQ(blockdev_get_sector_size(loop.get(), &ssz), 0);
                EXPECT_EQ(ssz, 512u);

                // The kernel's partition request has 64 bytes for the name, one of them for the
                // terminating null. So 64 characters must be refused and 63 accepted, and the
                // refused call must not leave a partition behind.
                EXPECT_EQ(block_device_add_partition(loop.get(), std::string(64, 'x').c_str(), 1, 1 << 20, 4 << 20),
                          -EINVAL);
                EXPECT_FALSE(vxtest::exists(sys + "p1"));
                // Partition 1 covers 1 to 5 MiB. The kernel forms the device name from the disk
                // and the number, not from the name passed here, so the node is still p1 below.
                ASSERT_EQ(block_device_add_partition(loop.get(), std::string(63, 'x').c_str(), 1, 1 << 20, 4 << 20), 0);
                ASSERT_EQ(block_device_add_partition(loop.get(), p2.c_str(), 2, 8 << 20, 4 << 20), 0);
                // Partition 2 grows from 4 to 8 MiB with the same start, and now ends at 16 MiB.
                // Sysfs counts in units of 512 bytes, so its size file must read 16384.
                EXPECT_EQ(block_device_resize_partition(loop.get(), 2, 8 << 20, 8 << 20), 0);
                EXPECT_EQ(vxtest::read_file(sys + "p2/size"), std::to_string((8 << 20) / 512) + "\n");
                // The range at 16 MiB is free, but number 2 is taken, and that alone gives -EBUSY.
                EXPECT_EQ(block_device_add_partition(loop.get(), p2.c_str(), 2, 16 << 20, 1 << 20), -EBUSY);

                // The whole disk of a partition, through sysfs and through the device node.
                dev_t part = rdev_of(p1), whole = 0;
                ASSERT_NE(part, 0u);
                // 1 means that the number was a partition and its disk was stored, 0 that it
                // already was a whole disk and was stored as it is.
                EXPECT_EQ(block_get_whole_disk(part, &whole), 1);
                EXPECT_EQ(whole, disk);
                EXPECT_EQ(block_get_whole_disk(disk, &whole), 0);
                EXPECT_EQ(whole, disk);
                EXPECT_EQ(block_get_whole_disk(makedev(0, 5), &whole), -ENODEV);
                EXPECT_EQ(path_get_whole_disk(p1.c_str(), false, &whole), 1);
                EXPECT_EQ(whole, disk);

                // A lock on the whole disk holds off a reread of its partition table.
                int locked = lock_whole_block_device(part, LOCK_EX | LOCK_NB);
                // The result is a descriptor or a negative errno, so it is checked before OwnedFd
                // takes it over.
                ASSERT_GE(locked, 0) << strerror(-locked);
                OwnedFd lock{locked};
                OwnedDevice dev;
                ASSERT_EQ(block_device_new_from_fd(loop.get(), BlockDeviceLookupFlags(0), dev.put()), 0);
                // Locks made with flock() belong to the open file, not to the process. The lock
                // taken above through another open of the disk therefore stands in the way even
                // within this process.
                EXPECT_EQ(blockdev_reread_partition_table(dev.get()), -EWOULDBLOCK);
                // Closing the descriptor gives up the lock, so it does not reach into the removal
                // of the partitions below.
                lock.reset();

                EXPECT_EQ(block_device_has_partitions(dev.get()), 1);
                OwnedDevice part_dev;
                ASSERT_EQ(block_device_new_from_path(p1.c_str(), BlockDeviceLookupFlags(0), part_dev.put()), 0);
                // Given a partition instead of a disk, it refuses and removes nothing: both
                // partitions are still there for the removal through loop below.
                EXPECT_EQ(block_device_remove_all_partitions(part_dev.get(), -1), -ENXIO);
                EXPECT_EQ(blockdev_partscan_enabled(part_dev.get()), 0);
                EXPECT_EQ(blockdev_partscan_enabled(dev.get()), 1);

                EXPECT_EQ(block_device_remove_partition(loop.get(), std::string(64, 'x').c_str(), 1), -EINVAL);
                // A null device with a descriptor is enough. The result is 1 because something was
                // removed; the later call, with a device and no descriptor, finds nothing left and
                // gives 0.
                EXPECT_EQ(block_device_remove_all_partitions(nullptr, loop.get()), 1);
                EXPECT_FALSE(vxtest::exists(sys + "p1"));
                EXPECT_FALSE(vxtest::exists(sys + "p2"));
                // The device object dates from before the removal, so the answer must come from
                // the present state and not from the time of its creation.
                EXPECT_EQ(block_device_has_partitions(dev.get()), 0);
                EXPECT_EQ(block_device_remove_all_partitions(dev.get(), -1), 0);
                EXPECT_EQ(block_device_remove_partition(loop.get(), p1.c_str(), 1), -ENXIO);
        }));
}

TEST(BlockDevice, DevnumOfWhatIsNoBlockDevice) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(symlink("/dev/null", "/tmp/link"), 0);
                vxtest::make_file("/tmp/file");
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                OwnedFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                // O_PATH with O_NOFOLLOW opens the link itself. Without them the descriptor would
                // refer to /dev/null and repeat the first case.
                OwnedFd link{open("/tmp/link", O_PATH | O_NOFOLLOW | O_CLOEXEC)};
                OwnedFd file{open("/tmp/file", O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(null && sock && link && file);
                for (int fd : {null.get(), sock.get(), link.get(), file.get()}) {
                        SCOPED_TRACE(fd);
                        vxtest::Poisoned<dev_t> d;
                        // The flag asks for the device behind the file system, yet the regular
                        // file fails as well, because it lies on tmpfs, which has none.
                        EXPECT_EQ(fd_get_devnum(fd, BLOCK_DEVICE_LOOKUP_BACKING, d.put()), -ENOTBLK);
                        EXPECT_TRUE(d.untouched());
                }
                dev_t d;
                EXPECT_EQ(fd_get_whole_disk(file.get(), true, &d), -ENOTBLK);
        }));
}

// The rows show which attribute wins. "partscan" decides alone: 1 in spite of an ext_range of 1,
// and 0 in spite of a range of 256. After it comes "loop/partscan". Without both, a disk needs an
// ext_range above 1 and a readable capability; 200 and 4 turn scanning off, 50 does not. A
// partition gives 0 whatever the rest says.
TEST(BlockDevice, PartitionScanning) {
        vxtest::with_fake_sysfs([] {
                const std::string base = "/sys/devices/virtual/block/";
                const struct {
                        const char *name, *devtype;
                        std::vector<std::pair<std::string, std::string>> attrs;
                        int want;
                } cases[] = {
                        {"on", "disk", {{"partscan", "1"}, {"ext_range", "1"}}, 1},
                        {"off", "disk", {{"partscan", "0"}, {"ext_range", "256"}, {"capability", "0"}}, 0},
                        {"bad", "disk", {{"partscan", "maybe"}}, -EINVAL},
                        {"part", "partition", {{"ext_range", "256"}, {"capability", "0"}}, 0},
                        {"loopoff", "disk", {{"loop/partscan", "0"}, {"ext_range", "256"}, {"capability", "0"}}, 0},
                        {"loopon", "disk", {{"loop/partscan", "1"}, {"ext_range", "256"}, {"capability", "0"}}, 1},
                        {"norange", "disk", {{"capability", "0"}}, 0},
                        {"onerange", "disk", {{"ext_range", "1"}, {"capability", "0"}}, 0},
                        {"nocap", "disk", {{"ext_range", "256"}}, 0},
                        {"nopart", "disk", {{"ext_range", "256"}, {"capability", "200"}}, 0},
                        {"hidden", "disk", {{"ext_range", "256"}, {"capability", "4"}}, 0},
                        {"plain", "disk", {{"ext_range", "256"}, {"capability", "50"}}, 1},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        std::string path = base + c.name;
                        // All rows share the number 7:9, which does no harm because the devices
                        // are opened by path.
                        vxtest::make_device_dir(path, std::string("MAJOR=7\nMINOR=9\nDEVTYPE=") + c.devtype + "\n",
                                                "block");
                        for (auto &[attr, value] : c.attrs) {
                                // Needed for names with a slash: "loop/partscan" has to have the
                                // directory loop first. For a plain name the parent is the device
                                // directory, and nothing happens.
                                std::filesystem::create_directories(
                                        std::filesystem::path(path + "/" + attr).parent_path());
                                vxtest::write_file(path + "/" + attr, value + "\n");
                        }
                        OwnedDevice d = vxtest::device_at(path);
                        EXPECT_EQ(blockdev_partscan_enabled(d.get()), c.want);
                }
        });
}

// A device counts as encrypted if its own dm/uuid says so, or if all the devices below it do. So
// "both" gives 1, while "half", with one plain slave, gives 0.
TEST(BlockDevice, EncryptedStacks) {
        vxtest::with_fake_sysfs([] {
                const std::string b = "/sys/devices/virtual/block/";
                auto uuid = [&](const std::string &dev, const std::string &value) {
                        std::filesystem::create_directories(b + dev + "/dm");
                        vxtest::write_file(b + dev + "/dm/uuid", value + "\n");
                };
                // For dev "both" and below "crypt" this makes both/slaves/crypt, which points at
                // ../../crypt, the sibling directory.
                auto slave = [&](const std::string &dev, const std::string &below) {
                        vxtest::make_link("../../" + below, b + dev + "/slaves/" + below);
                };
                for (const char *d : {"sda", "crypt", "crypt2", "plain", "both", "half", "deep", "empty"})
                        std::filesystem::create_directories(b + d);
                // The CRYPT- prefix settles the answer at this level, so the unencrypted sda below
                // does not turn it into 0.
                uuid("crypt", "CRYPT-LUKS2-1234-root");
                slave("crypt", "sda"); // not looked at
                uuid("crypt2", "CRYPT-PLAIN-5678");
                uuid("plain", "LVM-abcd");
                slave("plain", "sda");
                slave("both", "crypt");
                slave("both", "crypt2");
                slave("half", "crypt");
                slave("half", "plain");
                slave("deep", "both");
                // With no slaves at all the answer must be 0; "all of none are encrypted" must not
                // count as yes.
                std::filesystem::create_directories(b + "empty/slaves");

                // The depth limits how many levels may be visited. "deep" needs three, itself,
                // "both" and "crypt", so 10 is enough and 2 ends in -EINVAL. With 0 even "crypt",
                // which needs no descent, is refused.
                const struct {
                        const char *dev;
                        unsigned depth;
                        int want;
                } cases[] = {
                        {"sda", 10, 0},  {"crypt", 10, 1},     {"plain", 10, 0}, {"both", 10, 1},       {"half", 10, 0},
                        {"deep", 10, 1}, {"deep", 2, -EINVAL}, {"empty", 10, 0}, {"crypt", 0, -EINVAL},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.dev) + " depth " + std::to_string(c.depth));
                        EXPECT_EQ(blockdev_is_encrypted((b + c.dev).c_str(), c.depth), c.want);
                }
        });
}

// What blockdev_list(flags) prints to standard output, when it succeeds.
std::string listed(BlockDevListFlags flags) {
        vxtest::TempDir tmp{"test-blockdev-list"};
        std::string out = tmp / "out";
        // Text still in the buffer belongs to the real standard output. Left there, it would be
        // written into the file and appear in the result.
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        OwnedFd f{open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        EXPECT_TRUE(f && saved >= 0);
        dup2(f.get(), STDOUT_FILENO);
        int r = blockdev_list(flags);
        // Must come before the descriptor is put back, or the buffered listing would go to the
        // real standard output and the file would stay short.
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        // Checked only now, so that a failure message goes to the restored output and not into the
        // file.
        EXPECT_EQ(r, 0);
        // The content is read before tmp is destroyed, since the return value is built before the
        // local objects go.
        return vxtest::read_file(out);
}

TEST(BlockDevice, Listing) {
        vxtest::with_fake_sysfs([] {
                // Each row differs in what one flag looks at: the name for zram, the partscan
                // attribute, and the ID_FS_TYPE property and links kept in the device's database
                // record.
                const struct {
                        const char *name;
                        int minor;
                        std::vector<std::pair<std::string, std::string>> attrs;
                        const char *db;
                } devices[] = {
                        {"sda", 0, {{"partscan", "1"}}, "S:disk/by-id/b\nS:disk/by-id/a\nE:ID_FS_TYPE=crypto_LUKS\n"},
                        {"sdb", 16, {{"partscan", "0"}}, "E:ID_FS_TYPE=ext4\n"},
                        {"zram0", 32, {{"partscan", "1"}}, ""},
                };
                for (const auto &d : devices) {
                        std::string path = std::string("/sys/devices/virtual/block/") + d.name;
                        vxtest::make_class_device(path, "block", d.attrs);
                        // The number written here has to agree with the key of the record below:
                        // sdb has MINOR=16 and the record "b8:16".
                        vxtest::write_file(path + "/uevent", "MAJOR=8\nMINOR=" + std::to_string(d.minor) +
                                                                     "\nDEVNAME=" + d.name + "\nDEVTYPE=disk\n");
                        vxtest::write_db_record("b8:" + std::to_string(d.minor), std::string("I:1\n") + d.db);
                }

                // The record of sda names link b before a, while the expected text has a first, so
                // the links must be sorted for output.
                const struct {
                        BlockDevListFlags flags;
                        const char *want;
                } cases[] = {
                        {BlockDevListFlags(0), "/dev/sda\n/dev/sdb\n/dev/zram0\n"},
                        {BLOCKDEV_LIST_IGNORE_ZRAM, "/dev/sda\n/dev/sdb\n"},
                        {BLOCKDEV_LIST_REQUIRE_PARTITION_SCANNING, "/dev/sda\n/dev/zram0\n"},
                        {BLOCKDEV_LIST_REQUIRE_LUKS, "/dev/sda\n"},
                        // Not on a terminal and without colors: the links bare, in byte order.
                        {BLOCKDEV_LIST_REQUIRE_LUKS | BLOCKDEV_LIST_SHOW_SYMLINKS,
                         "/dev/sda\n/dev/disk/by-id/a\n/dev/disk/by-id/b\n"},
                };
                ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
                for (const auto &c : cases) {
                        SCOPED_TRACE(unsigned(c.flags));
                        std::string out = listed(c.flags);
                        // Compares the whole text, so the order of the devices and stray
                        // characters count too.
                        EXPECT_EQ(out, c.want);
                }
        });
}

TEST(BlockDevice, RootFromVolatileRoot) {
        // The number is taken from the link's text: "8:3" becomes makedev(8, 3). A character
        // device, a path of another form and a number without its minor part each have an error of
        // their own.
        const struct {
                const char *target;
                int want;
                dev_t devnum;
        } cases[] = {
                {"/dev/block/8:3", 1, makedev(8, 3)},
                {"/dev/char/1:3", -ENOTBLK, 0},
                {"/dev/sda3", -ENODEV, 0},
                {"/dev/block/8", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.target);
                // A sandbox for each row: the link is made at the same path every time, and
                // symlink() fails if it already exists.
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                        std::filesystem::create_directories("/run/vexmora");
                        ASSERT_EQ(symlink(c.target, "/run/vexmora/volatile-root"), 0);
                        dev_t d = 1;
                        EXPECT_EQ(blockdev_get_root(LOG_DEBUG, &d), c.want);
                        if (c.want > 0) {
                                EXPECT_EQ(d, c.devnum);
                        }
                        // The number is optional for the caller; without it the result must be the
                        // same.
                        EXPECT_EQ(blockdev_get_root(LOG_DEBUG, nullptr), c.want);
                }));
        }
}

// Repeats the lookups on the same tree by device number instead of device object. That takes more
// of sysfs: the links from numbers to devices and the attribute files that the loops below add.
TEST(BlockDevice, OriginatingAndWholeDisksByNumber) {
        vxtest::with_fake_sysfs([] {
                make_block_tree();
                const std::string base = "/sys/devices/virtual/block/";
                const std::pair<const char *, const char *> numbers[] = {
                        {"7:1", "loop1"},  {"259:1", "loop1/loop1p1"}, {"259:2", "loop1/loop1p2"}, {"7:2", "loop2"},
                        {"253:0", "dm-0"}, {"253:1", "dm-1"},          {"253:2", "dm-2"},
                };
                // The entry by which a number leads to its device: /sys/dev/block/253:0 points at
                // the directory of dm-0.
                for (auto [num, path] : numbers)
                        vxtest::make_link(base + path, std::string("/sys/dev/block/") + num);
                // In sysfs whole disks have a queue directory and partitions do not, so the
                // made-up disks get one too.
                for (const char *disk : {"loop1", "loop2", "dm-0", "dm-1", "dm-2"})
                        vxtest::make_dirs(base + disk + "/queue");
                for (const char *part : {"loop1/loop1p1", "loop1/loop1p2"}) {
                        vxtest::write_file(base + part + "/partition", "1\n");
                        // The last character of the path picks the number: loop1p1 ends in '1' and
                        // gets 259:1, loop1p2 gets 259:2.
                        vxtest::write_file(base + part + "/dev",
                                           std::string(part).back() == '1' ? "259:1\n" : "259:2\n");
                }
                // Going from a partition to its disk by number needs the disk's own dev file, here
                // for 259:2 to end at 7:1.
                vxtest::write_file(base + "loop1/dev", "7:1\n");

                // Success is 0 here, where the lookup by device object gives 1.
                const struct {
                        dev_t devnum;
                        int r;
                        dev_t origin;
                } originating[] = {
                        {makedev(253, 0), 0, makedev(7, 1)},
                        {makedev(253, 2), -ENOTUNIQ, 0},
                        {makedev(7, 2), -ENOENT, 0},
                };
                for (const auto &c : originating) {
                        SCOPED_TRACE(minor(c.devnum));
                        vxtest::Poisoned<dev_t> d;
                        ASSERT_EQ(block_get_originating(c.devnum, d.put()), c.r);
                        if (c.r < 0)
                                EXPECT_TRUE(d.untouched());
                        else
                                EXPECT_EQ(d.take(), c.origin);
                }
                dev_t d;
                // Kept out of the table because either partition is right: both slaves of dm-1 lie
                // on loop1, and the table holds one number for each row.
                ASSERT_EQ(block_get_originating(makedev(253, 1), &d), 0);
                EXPECT_TRUE(d == makedev(259, 1) || d == makedev(259, 2));

                // As above, 1 is for a partition exchanged for its disk and 0 for a disk that
                // stays as it is. An unknown number gives -ENOENT, but major 0 gives -ENODEV, as
                // it stands for no real block device.
                const struct {
                        dev_t devnum;
                        int r;
                        dev_t whole;
                } whole[] = {
                        {makedev(259, 2), 1, makedev(7, 1)},
                        {makedev(7, 2), 0, makedev(7, 2)},
                        {makedev(9, 9), -ENOENT, 0}, // no such device
                        {makedev(0, 9), -ENODEV, 0},
                };
                for (const auto &c : whole) {
                        SCOPED_TRACE(minor(c.devnum));
                        vxtest::Poisoned<dev_t> w;
                        ASSERT_EQ(block_get_whole_disk(c.devnum, w.put()), c.r);
                        if (c.r < 0)
                                EXPECT_TRUE(w.untouched());
                        else
                                EXPECT_EQ(w.take(), c.whole);
                }
        });
}

} // namespace
