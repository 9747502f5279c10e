// Opening device nodes: made-up devices with nodes on the sandbox's private /dev, and loop devices the
// test attaches itself for disk sequence numbers, partitions and log fields.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "device-private.h"
#include "fake-sysfs.h"
#include "fd-util.h"
#include "files.h"
#include "loop-image.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"
#include "vexmora/vx-device.h"

namespace {

using vxtest::device_at;
using vxtest::make_device_dir;
using vxtest::with_fake_sysfs;

// Checks which nodes vx_device_open() and device_open_from_devnum() accept, by preparing /dev and
// device directories in a sandbox and comparing the descriptor or error code that comes back. The
// first test runs a table of nodes against one made-up device. The two loop tests share a
// LoopDisk: make_loop_images() fills in the images before the sandbox starts, attach_loop_disk()
// fills in the rest inside it, and an empty loop descriptor afterwards means that the test has to
// return early.
constexpr const char *NUL = "/sys/devices/virtual/mem/vxnull";

// Each test in this file creates nodes under /dev, so all of them start their sandbox with this
// option set.
vxtest::SandboxOptions private_dev() {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        return opts;
}

// Takes st_rdev, the number a node stands for, not st_dev, the file system the node lies on. If
// fstat() fails, the failure is recorded and the zeroed struct makes the result 0.
dev_t rdev_of(int fd) {
        struct stat st = {};
        EXPECT_EQ(fstat(fd, &st), 0);
        return st.st_rdev;
}

// What sits at the node path decides; the device says 1:3, a character device called vxnull.
TEST(DeviceOpen, NodeMustBeTheDevice) {
        with_fake_sysfs(
                [] {
                        make_device_dir(NUL, "MAJOR=1\nMINOR=3\nDEVNAME=vxnull\n", "mem");
                        make_device_dir("/sys/devices/virtual/mem/nonode", "MAJOR=1\nMINOR=7\n", "mem");
                        make_device_dir("/sys/devices/virtual/net/vx0", "IFINDEX=9\n", "net");
                        // /dev/null is itself 1:3, so the symlink cases turn on the link, not the
                        // number. O_PATH alone follows it and ends at a matching device; with
                        // O_NOFOLLOW the descriptor refers to the link itself, which is no
                        // character device, hence -ENXIO.
                        struct {
                                const char *name;
                                mode_t type; // of the node put at /dev/vxnull; 0: a symlink to /dev/null, S_IFMT: none
                                dev_t rdev;
                                int flags;
                                int result; // 0: a descriptor
                        } cases[] = {
                                {"the device", S_IFCHR, makedev(1, 3), O_RDWR | O_CLOEXEC, 0},
                                {"another number", S_IFCHR, makedev(1, 5), O_RDONLY | O_CLOEXEC, -ENXIO},
                                {"a block node", S_IFBLK, makedev(1, 3), O_RDONLY | O_CLOEXEC, -ENXIO},
                                {"a symlink", 0, 0, O_RDONLY | O_CLOEXEC, -ENXIO},
                                {"a symlink, O_PATH following it", 0, 0, O_PATH | O_CLOEXEC, 0},
                                {"a symlink, O_PATH not following", 0, 0, O_PATH | O_NOFOLLOW | O_CLOEXEC, -ENXIO},
                                {"no node", S_IFMT, 0, O_RDONLY | O_CLOEXEC, -ENOENT},
                                {"O_NOFOLLOW without O_PATH", S_IFCHR, makedev(1, 3), O_RDONLY | O_NOFOLLOW, -EINVAL},
                        };
                        // Each round first removes the node of the round before, because symlink()
                        // and mknod() fail with EEXIST on an existing path. The result of unlink()
                        // is ignored since the first round finds nothing to remove. A type of
                        // S_IFMT takes neither branch, so the path stays missing.
                        for (const auto &c : cases) {
                                SCOPED_TRACE(c.name);
                                (void) unlink("/dev/vxnull");
                                if (c.type == 0) {
                                        ASSERT_EQ(symlink("/dev/null", "/dev/vxnull"), 0);
                                } else if (c.type != S_IFMT) {
                                        ASSERT_EQ(mknod("/dev/vxnull", c.type | 0600, c.rdev), 0) << strerror(errno);
                                }

                                OwnedDevice d = device_at(NUL);
                                // Counted after the device object exists, so that a difference
                                // comes from vx_device_open() and not from creating the object.
                                size_t fds = vxtest::count_open_fds();
                                int fd = vx_device_open(d.get(), c.flags);
                                if (c.result < 0) {
                                        EXPECT_EQ(fd, c.result);
                                        EXPECT_EQ(vxtest::count_open_fds(), fds); // nothing left open
                                        continue;
                                }
                                ASSERT_GE(fd, 0) << strerror(-fd);
                                OwnedFd owned{fd};
                                EXPECT_EQ(rdev_of(fd), makedev(1, 3));
                                // F_GETFL does not report O_CLOEXEC, which is a descriptor flag,
                                // and may report status flags nobody asked for. Masking both sides
                                // leaves the access mode and O_PATH to compare.
                                EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_PATH), c.flags & (O_ACCMODE | O_PATH));
                                EXPECT_EQ(vxtest::count_open_fds(), fds + 1); // only the one returned
                        }

                        OwnedDevice nonode = device_at("/sys/devices/virtual/mem/nonode"),
                                    net = device_at("/sys/devices/virtual/net/vx0");
                        // A device with a number but no DEVNAME and a network interface with
                        // neither both give -ENOEXEC, which keeps them apart from the -ENOENT of a
                        // named device whose node is absent.
                        EXPECT_EQ(vx_device_open(nonode.get(), O_RDONLY), -ENOEXEC);
                        EXPECT_EQ(vx_device_open(net.get(), O_RDONLY), -ENOEXEC);
                        EXPECT_EQ(vx_device_open(nullptr, O_RDONLY), -EINVAL);
                },
                private_dev());
}

// A loop device of our own with a partition, its node on the private /dev, and a second image of the
// same size to swap in as another medium.
struct LoopDisk {
        vxtest::FsImage image, other;
        // Stays empty when attaching was skipped, so it has to be tested before the members below
        // are used.
        OwnedFd loop;
        std::string node;
        unsigned number = 0;
        // 7 is the block major of loop devices. With number 3 this gives /sys/dev/block/7:3, the
        // kernel's link to the disk's own directory.
        std::string disk_syspath() const { return "/sys/dev/block/7:" + std::to_string(number); }
        // The file whose presence turns on the comparison of disk sequence numbers in
        // vx_device_open(). The sequence number test writes it itself.
        std::string record() const { return "/run/hevo/data/b7:" + std::to_string(number); }
};

// Outside the sandbox: the images hold the host's /dev, where loop devices are attached.
void make_loop_images(const vxtest::TempDir &tmp, LoopDisk &ret) {
        // Both images are 1 << 20 bytes, 1 MiB: LOOP_CHANGE_FD refuses a new backing file whose
        // size differs from the old one.
        ASSERT_EQ(vxtest::make_blank_image(tmp / "disk.img", 1 << 20, ret.image), "");
        ASSERT_EQ(vxtest::make_blank_image(tmp / "other.img", 1 << 20, ret.other), "");
}

// Inside the sandbox. Read-only, so that another medium can be swapped in.
void attach_loop_disk(LoopDisk &ret) {
        ASSERT_NO_FATAL_FAILURE(
                vxtest::attach_fs_image(ret.image, ret.node, ret.loop, LO_FLAGS_PARTSCAN | LO_FLAGS_READ_ONLY));
        // A skip is not a fatal failure and passes the assertion above, so the empty descriptor is
        // what tells it apart from success. Callers make the same test.
        if (!ret.loop)
                return; // skipped
        // A blank image has no partition table to find, so partition 1 is added explicitly. The
        // tree test looks for it as "p1" after the disk's name.
        ASSERT_NO_FATAL_FAILURE(vxtest::add_loop_partition(ret.loop.get(), 1, 4096, 512 * 1024));
        // Has to be set before disk_syspath() or record() is called, as both build their paths
        // from it.
        ret.number = minor(rdev_of(ret.loop.get()));
        // Opening goes through the node path, so the disk needs a node in the sandbox. It gets the
        // number of the attached descriptor and so passes the same check as in
        // NodeMustBeTheDevice.
        ASSERT_EQ(mknod(ret.node.c_str(), S_IFBLK | 0600, rdev_of(ret.loop.get())), 0) << strerror(errno);
}

// Asks the kernel through the open descriptor, not through a device object, so it gives the
// current medium's number even when an object still holds an older one.
uint64_t diskseq_of(int fd) {
        uint64_t seq = 0;
        EXPECT_EQ(fd_get_diskseq(fd, &seq), 0);
        return seq;
}

TEST(DeviceOpen, LoopDiskSequenceNumbers) {
        vxtest::TempDir tmp("vx-device-open");
        LoopDisk disk;
        ASSERT_NO_FATAL_FAILURE(make_loop_images(tmp, disk));
        vxtest::run_in_sandbox(private_dev(), [&](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(attach_loop_disk(disk));
                if (!disk.loop)
                        return;

                // Each object reads the medium's number when it is first asked.
                OwnedDevice plain = device_at(disk.disk_syspath()), ignoring = device_at(disk.disk_syspath()),
                            unhandled = device_at(disk.disk_syspath());
                uint64_t before = diskseq_of(disk.loop.get()), seq = 0;
                // Makes all three objects take the first medium's number before the swap below.
                // Without this they would read the new number later and the mismatch would never
                // arise.
                for (vx_device *d : {plain.get(), ignoring.get(), unhandled.get()}) {
                        ASSERT_EQ(vx_device_get_diskseq(d, &seq), 0);
                        EXPECT_EQ(seq, before);
                }
                int fd = vx_device_open(plain.get(), O_RDONLY | O_CLOEXEC); // no record: not checked
                ASSERT_GE(fd, 0) << strerror(-fd);
                safe_close(fd);

                // Replaces the backing file while the loop device stays attached. Its device
                // number and node remain the same, so the disk sequence number is what can reveal
                // the change.
                ASSERT_EQ(ioctl(disk.loop.get(), LOOP_CHANGE_FD, disk.other.image.get()), 0) << strerror(errno);
                ASSERT_NE(diskseq_of(disk.loop.get()), before);

                // Not handled by the device manager: nothing recorded to compare with.
                size_t fds = vxtest::count_open_fds();
                fd = vx_device_open(unhandled.get(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << strerror(-fd);
                safe_close(fd);

                // Handled: the number read before the new medium came no longer matches.
                vxtest::make_dirs("/run/hevo/data");
                // An empty record is enough to turn the check on. It applies even to plain, which
                // was already opened once while there was no record.
                vxtest::write_file(disk.record(), "");
                // If the first medium had number 12 and the second has 13, plain still holds 12
                // while the opened node reports 13. The count below shows that the refused open
                // closed its descriptor again.
                EXPECT_EQ(vx_device_open(plain.get(), O_RDONLY | O_CLOEXEC), -ENXIO);
                EXPECT_EQ(vxtest::count_open_fds(), fds);
                fd = vx_device_open(plain.get(), O_PATH | O_CLOEXEC); // no check for a path descriptor
                ASSERT_GE(fd, 0) << strerror(-fd);
                safe_close(fd);
                // Created after the swap, so the number it reads first is the current one and the
                // check passes although the record exists.
                OwnedDevice fresh = device_at(disk.disk_syspath());
                fd = vx_device_open(fresh.get(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << strerror(-fd);
                EXPECT_EQ(diskseq_of(fd), diskseq_of(disk.loop.get()));
                safe_close(fd);

                // ignoring still holds the old number, but this property turns the comparison off.
                // It has not been opened before, so the earlier empty record played no part in its
                // result.
                vxtest::write_file(disk.record(), "E:ID_IGNORE_DISKSEQ=1\nV:1\n");
                fd = vx_device_open(ignoring.get(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << strerror(-fd);
                safe_close(fd);
                EXPECT_EQ(vxtest::count_open_fds(), fds);

                char *name = nullptr;
                // Starts from a type and number instead of a device object. On success the node's
                // path comes back as a string that the caller has to free.
                fd = device_open_from_devnum(S_IFBLK, rdev_of(disk.loop.get()), O_RDONLY | O_CLOEXEC, &name);
                ASSERT_GE(fd, 0) << strerror(-fd);
                EXPECT_EQ(rdev_of(fd), rdev_of(disk.loop.get()));
                EXPECT_STREQ(name, disk.node.c_str());
                free(name);
                safe_close(fd);
                // A device number belongs to a character or block device, so any other file type,
                // here a regular file, is refused with -ENOTTY.
                EXPECT_EQ(device_open_from_devnum(S_IFREG, rdev_of(disk.loop.get()), O_RDONLY, nullptr), -ENOTTY);
        });
}

TEST(DeviceOpen, LoopDiskTreeAttributesAndLogFields) {
        vxtest::TempDir tmp("vx-device-open");
        LoopDisk disk;
        ASSERT_NO_FATAL_FAILURE(make_loop_images(tmp, disk));
        vxtest::run_in_sandbox(private_dev(), [&](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(attach_loop_disk(disk));
                if (!disk.loop)
                        return;
                OwnedDevice d = device_at(disk.disk_syspath());
                const char *syspath, *name;
                ASSERT_EQ(vx_device_get_syspath(d.get(), &syspath), 0);
                ASSERT_EQ(vx_device_get_sysname(d.get(), &name), 0);
                // The kernel puts a "p" before the partition number when the disk's name ends in a
                // digit: loop3 has loop3p1.
                std::string part = std::string(name) + "p1";

                // The partition is the disk's child, and the disk its parent.
                std::set<std::string> suffixes;
                const char *suffix;
                for (vx_device *c = vx_device_get_child_first(d.get(), &suffix); c;
                     c = vx_device_get_child_next(d.get(), &suffix))
                        suffixes.insert(suffix);
                EXPECT_TRUE(suffixes.contains(part));
                vx_device *p = nullptr;
                ASSERT_EQ(vx_device_new_child(&p, d.get(), part.c_str()), 0);
                OwnedDevice partition{p};
                vx_device *parent;
                ASSERT_EQ(vx_device_get_parent_with_subsystem_devtype(p, "block", "disk", &parent), 0);
                const char *parent_syspath;
                ASSERT_EQ(vx_device_get_syspath(parent, &parent_syspath), 0);
                EXPECT_STREQ(parent_syspath, syspath);

                // The disk's attributes: its queue's, none of its partition's.
                std::set<std::string> names;
                for (const char *n = vx_device_get_sysattr_first(d.get()); n; n = vx_device_get_sysattr_next(d.get()))
                        names.insert(n);
                EXPECT_TRUE(names.contains("queue/rotational"));
                EXPECT_TRUE(names.contains("size"));
                for (const auto &n : names)
                        EXPECT_FALSE(n.starts_with(part)) << n;
                // The kernel's "partition" attribute holds the partition's number, here 1, which
                // reads as true.
                EXPECT_EQ(device_get_sysattr_bool(p, "partition"), 1);

                // Each field is a KEY=value text, and the loop below cuts it at the first "=".
                // Comparing whole vectors also pins the order of the keys and catches an extra
                // one.
                OwnedStrv fields{device_make_log_fields(d.get())};
                std::vector<std::string> keys;
                for (const char *f : strv_range(fields.get()))
                        keys.emplace_back(f, strchr(f, '=') - f);
                EXPECT_EQ(keys, (std::vector<std::string>{"SYSPATH", "SUBSYSTEM", "DEVTYPE", "DEVPATH", "DEVNAME",
                                                          "SYSNAME", "SYSNUM", "DEVNUM", "DISKSEQ"}));
                EXPECT_TRUE(strv_contains(fields.get(), "SUBSYSTEM=block"));
                EXPECT_TRUE(strv_contains(fields.get(), ("DEVNUM=7:" + std::to_string(disk.number)).c_str()));
                EXPECT_TRUE(strv_contains(fields.get(),
                                          ("DISKSEQ=" + std::to_string(diskseq_of(disk.loop.get()))).c_str()));
        });
}

} // namespace
