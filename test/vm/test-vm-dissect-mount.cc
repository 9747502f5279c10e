// Mounting dissected images where the guest has the devices the build machine lacks: verity extensions with a
// partition table and with their hash tree in a side file, LUKS volumes, FAT with an ID shift, and ext4 grown
// online (which needs CAP_SYS_RESOURCE).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dissect-image.h"
#include "files.h"
#include "log-capture.h"
#include "loop-util.h"
#include "mount-util.h"
#include "resize-fs.h"
#include "sandbox.h"
#include "user-util.h"

namespace {

using namespace vxtest;

// Mounts dissected images and checks the outcome from outside, through mountinfo, sysfs and
// dumpe2fs. Tests copy build images into a directory under /tmp, put them on a loop device
// directly or through the mounting call, mount them, look at the mount and unmount it again. The
// images come from a real dissection or, where just the mounting matters, are filled in by
// image_with. dm_devices lists the mappings of the whole guest, so a mapping left behind by one
// test would fail another.
std::string image(const std::string &name) {
        return std::string(VX_VM_MOUNT_IMAGES) + "/" + name;
}

// Copies the build's images named to dir (made afresh), the first of them grown to size bytes when given.
bool copy_images(const std::string &dir, std::initializer_list<const char *> names, off_t size = 0) {
        (void) umount2(dir.c_str(), MNT_DETACH);
        // Comes after the unmount above; with a mount left over from an aborted run, rm would
        // descend into the mounted file system.
        run_command("rm -rf '" + dir + "'");
        make_dirs(dir);
        for (const char *n : names) {
                if (access(image(n).c_str(), F_OK) < 0) {
                        ADD_FAILURE() << image(n) << " is missing: install fdisk, cryptsetup-bin, erofs-utils, "
                                      << "e2fsprogs and dosfstools and build again";
                        // Callers wrap the call in ASSERT_TRUE, so a missing image ends the test
                        // here instead of failing later at the mount.
                        return false;
                }
                write_file(dir + "/" + n, read_file(image(n)));
                // Growing leaves the file system inside at its old size and adds a hole behind it.
                // Setting size to 0 afterwards confines this to the first name in the list.
                if (size > 0) {
                        EXPECT_EQ(truncate((dir + "/" + n).c_str(), size), 0) << strerror(errno);
                        size = 0;
                }
        }
        return true;
}

// Uses the file at path itself, not a copy, so writes through the device end up there. A failure
// is recorded and an empty device returned, which callers check.
OwnedLoopDevice attach(const std::string &path, int open_flags) {
        OwnedLoopDevice d;
        int r = loop_device_make_by_path_at(AT_FDCWD, path.c_str(), open_flags, 0, 0, LOCK_SH, d.put());
        EXPECT_EQ(r, 0) << strerror(-r);
        return d;
}

// A sysfs attribute of a device, "" when it is gone (reads of a device going away fail with EINVAL).
std::string attribute(const std::string &path) {
        // read_file throws on errors. Devices can vanish between being listed and being read, and
        // that must not abort the polling in expect_released. Values that are read keep the
        // newline sysfs puts at their end.
        try {
                return read_file(path);
        } catch (const std::exception &) {
                return "";
        }
}

// The device-mapper name of the device mounted as line says (by its numbers), "" for another kind of device.
std::string dm_name_of(const std::string &line) {
        // A mountinfo line starts with the mount's ID, its parent's ID and the device numbers. "36
        // 25 253:3 / /tmp/dest ro" skips 36 and 25 and leads to /sys/dev/block/253:3/dm/name. An
        // empty line, for no mount, does not give two numbers and yields "".
        unsigned major = 0, minor = 0;
        if (sscanf(line.c_str(), "%*u %*u %u:%u", &major, &minor) != 2)
                return "";
        std::string p = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/dm/name";
        return attribute(p);
}

// The loop device backed by path ("loopN"), "" when there is none.
std::string loop_backing(const std::string &path) {
        // The attribute ends in a newline, so one is added to path for the comparison. A loop
        // device with nothing attached has no such attribute, reads as "" and cannot match.
        for (const std::string &e : entries("/sys/block"))
                if (e.starts_with("loop") && attribute("/sys/block/" + e + "/loop/backing_file") == path + "\n")
                        return e;
        return "";
}

// The device-mapper devices that exist now, by name.
std::string dm_devices() {
        // Each name brings its own newline, so a single device gives "name\n" and none gives "". A
        // device that goes away during the walk adds nothing.
        std::string names;
        for (const std::string &e : entries("/sys/block"))
                if (e.starts_with("dm-"))
                        names += attribute("/sys/block/" + e + "/dm/name");
        return names;
}

// Waits (a second at most) until the devices of a released image are gone: removal is deferred to the last closer.
void expect_released(const std::string &backing) {
        // Up to 100 rounds of 10 ms make the one second; the loop ends early once both the loop
        // device and every mapping are gone.
        for (int i = 0; i < 100 && (!loop_backing(backing).empty() || !dm_devices().empty()); i++)
                usleep(10 * 1000);
        // Looked up again after the wait, so that a timeout fails with the names of the devices
        // still there.
        EXPECT_EQ(loop_backing(backing), "");
        EXPECT_EQ(dm_devices(), "");
}

// Runs each of the two images against each of the three hosts, six rounds in all, every one
// starting from fresh copies and ending with the devices gone.
TEST(DissectMountVm, VerityExtensions) {
        unsetenv("VEXMORA_VERITY_SHARING");
        struct {
                const char *name;
                const char *partscan; // the loop device's partition scan
                bool single_file_system;
        } const images[] = {
                {"sidecar", "0\n", true}, // the ".verity" side file: no partition table to scan
                {"gptext", "1\n", false},
        };
        struct {
                const char *what;
                // What the host claims to be. It must agree with the extension-release data inside
                // the image, in the ID as well as in the version.
                const char *id, *version_id;
                int result;
        } const hosts[] = {
                {"suits", "vmos", "7", 0},
                {"foreign ID", "other", "7", -EUCLEAN},
                {"other version", "vmos", "8", -EUCLEAN},
        };
        for (const auto &img : images)
                for (const auto &host : hosts) {
                        SCOPED_TRACE(std::string(img.name) + ": " + host.what);
                        const std::string raw = std::string("/tmp/ext/") + img.name + ".raw";
                        const std::string base = std::string(img.name);
                        if (img.single_file_system) {
                                // The mounting call is given just the path of sidecar.raw, so the
                                // hash tree and the root hash have to lie beside it under the same
                                // base name.
                                ASSERT_TRUE(
                                        copy_images("/tmp/ext", {"sidecar.raw", "sidecar.verity", "sidecar.roothash"}));
                        } else {
                                ASSERT_TRUE(copy_images("/tmp/ext", {"gptext.raw", "gptext.roothash"}));
                        }
                        // Read from the build's directory and used as the start of the expected
                        // mapping name, so it must not end in a newline.
                        const std::string hex = read_file(image(base + ".roothash"));
                        OwnedDissectedImage m;
                        int r = 0;
                        std::string log = capture_log([&] {
                                r = verity_dissect_and_mount(-EBADF, raw.c_str(), "/tmp/dest", nullptr, nullptr,
                                                             host.id, host.version_id, nullptr, nullptr, nullptr,
                                                             nullptr, m.put());
                        });
                        ASSERT_EQ(r, host.result) << log;
                        // The mismatch shows up after the devices have been set up, so a refusal
                        // also has to undo them: no image is handed out, nothing is mounted, and
                        // loop device and mapping go. The checks below are for successful rounds.
                        if (r < 0) {
                                EXPECT_FALSE(m);
                                EXPECT_LOGGED(log, "Image " + base + " extension-release metadata does not match");
                                EXPECT_EQ(mountinfo_line("/tmp/dest"), "");
                                expect_released(raw);
                                continue;
                        }
                        ASSERT_TRUE(m);
                        EXPECT_EQ(m.get()->single_file_system, img.single_file_system);
                        EXPECT_TRUE(m.get()->verity_ready);
                        // The hash tree is a partition in the image with a partition table, while
                        // for the sidecar it lies outside the image and no such partition is
                        // found.
                        EXPECT_EQ(m.get()->partitions[PARTITION_ROOT_VERITY].found, !img.single_file_system);
                        const std::string line = mountinfo_line("/tmp/dest");
                        EXPECT_NE(line.find(" - erofs "), std::string::npos) << line;
                        // The device under the mount is the verity mapping named by the root hash,
                        // not the bare loop device, whose reads would go unverified.
                        EXPECT_EQ(dm_name_of(line), hex + "-verity\n") << line;
                        // In mountinfo the mount options follow the mount point, so this text
                        // matches the read-only flag of this very mount.
                        EXPECT_NE(line.find(" /tmp/dest ro,"), std::string::npos) << line;
                        EXPECT_EQ(read_file("/tmp/dest/usr/lib/name"), base + "\n");
                        const std::string loop = loop_backing(raw);
                        ASSERT_NE(loop, "");
                        EXPECT_EQ(read_file("/sys/block/" + loop + "/loop/partscan"), img.partscan);
                        EXPECT_EQ(dm_devices(), hex + "-verity\n");

                        // Relinquished: the devices stay while mounted and go with the mount.
                        m.reset();
                        EXPECT_EQ(loop_backing(raw), loop);
                        EXPECT_EQ(read_file("/tmp/dest/usr/lib/name"), base + "\n");
                        // With the image object gone the mount is the last user, so unmounting has
                        // to set off the removal that the next call waits for.
                        ASSERT_EQ(umount("/tmp/dest"), 0) << strerror(errno);
                        expect_released(raw);
                }
}

// An image whose partition d is "found" on the loop device d.
OwnedDissectedImage image_with(PartitionDesignator d, const char *fstype, const LoopDevice *loop, bool rw,
                               bool growfs = false) {
        OwnedDissectedImage m;
        // Skips dissection altogether: the object starts empty and one partition is filled in by
        // hand, which lets a test choose rw and growfs freely.
        EXPECT_EQ(dissected_image_new("/images/vm.raw", m.put()), 0);
        DissectedPartition &p = m.get()->partitions[d];
        p.found = true;
        p.rw = rw;
        p.growfs = growfs;
        // Heap copies, as nothing here frees them: the strings pass to the image along with the
        // partition.
        p.fstype = strdup(fstype);
        p.node = strdup(loop->node);
        // A duplicate, so that the image can close its descriptor while the loop device keeps its
        // own and can be used for another image. The 3 keeps the new number clear of the standard
        // streams.
        p.mount_node_fd = fcntl(loop->fd, F_DUPFD_CLOEXEC, 3);
        return m;
}

// The first opening puts an ext4 file system into the encrypted volume, and the two rows then
// mount it, writable and read-only. All of them use the same loop device and hence the same
// mapping name, so each is released before the next.
TEST(DissectMountVm, LuksVolume) {
        ASSERT_TRUE(copy_images("/tmp/luks", {"luks.img"}));
        OwnedLoopDevice d = attach("/tmp/luks/luks.img", O_RDWR);
        ASSERT_TRUE(d);
        make_dirs("/tmp/t");
        auto dissect = [&] {
                OwnedDissectedImage m;
                int r = dissect_loop_device(d.get(), nullptr, nullptr, nullptr,
                                            DISSECT_IMAGE_NO_PARTITION_TABLE | DISSECT_IMAGE_PIN_PARTITION_NODES,
                                            m.put());
                EXPECT_EQ(r, 0) << strerror(-r);
                return m;
        };

        // Not decrypted: refused. Decrypted, a file system goes in for the next opening to find.
        OwnedDissectedImage m = dissect();
        ASSERT_TRUE(m && m.get()->encrypted);
        std::string log = capture_log([&] {
                // The refusal has its own error code and log message, and must happen before
                // anything is mounted.
                EXPECT_EQ(dissected_image_mount_and_warn(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                         DISSECT_IMAGE_NEED_OS_RELEASE),
                          -EUNATCH);
        });
        EXPECT_LOGGED(log, "Encrypted file system discovered, but decryption not requested.");
        EXPECT_EQ(mountinfo_line("/tmp/t"), "");
        // Decrypted without the read-only flag, since the mapping is written to next.
        ASSERT_EQ(dissected_image_decrypt(m.get(), "secret", nullptr, {}), 1);
        const DissectedPartition &root = m.get()->partitions[PARTITION_ROOT];
        ASSERT_TRUE(root.decrypted_node);
        // Writing to the mapping's node stores the file system encrypted in luks.img, where later
        // openings find it.
        write_file(root.decrypted_node, read_file(image("inner.ext4")));
        m.reset();

        const struct {
                const char *what;
                DissectImageFlags flags;
                // The mount point is part of the text, so the option is matched right behind it
                // and not among the file system's own options at the end of the line.
                const char *options;
        } rows[] = {
                {"writable", DISSECT_IMAGE_NEED_OS_RELEASE, " /tmp/t rw,"},
                {"read-only", DISSECT_IMAGE_NEED_OS_RELEASE | DISSECT_IMAGE_RO_DEVICE | DISSECT_IMAGE_RO_MOUNT,
                 " /tmp/t ro,"},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                m = dissect();
                // The row's flags go to both the decryption and the mount, so in the read-only row
                // the mapping as well as the mount is read-only.
                ASSERT_EQ(dissected_image_decrypt(m.get(), "secret", nullptr, row.flags), 1);
                const std::string name = std::string(strrchr(d->node, '/') + 1) + "-decrypted";
                EXPECT_STREQ(m.get()->partitions[PARTITION_ROOT].decrypted_fstype, "ext4");
                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF, row.flags), 0);
                const std::string line = mountinfo_line("/tmp/t");
                EXPECT_NE(line.find(" - ext4 "), std::string::npos) << line;
                EXPECT_EQ(dm_name_of(line), name + "\n") << line;
                EXPECT_NE(line.find(row.options), std::string::npos) << line;
                EXPECT_EQ(read_file("/tmp/t/etc/os-release"), "ID=luks\n");
                // Unmounting comes before the image is dropped, so the mapping has no user left
                // and can go at once; the check below does not wait for it.
                ASSERT_EQ(umount("/tmp/t"), 0) << strerror(errno);
                m.reset();
                EXPECT_EQ(dm_devices(), "");
        }
}

// FAT stores no owners, so the shift can be given as mount options that set one owner for all
// files. The user namespace is passed too, but no ID-mapped mount may come of it.
TEST(DissectMountVm, VfatTakesTheShiftAsOptions) {
        constexpr uid_t shift = 65536;
        ASSERT_TRUE(copy_images("/tmp/vfat", {"vfat.img"}));
        OwnedLoopDevice d = attach("/tmp/vfat/vfat.img", O_RDWR);
        ASSERT_TRUE(d);
        OwnedFd userns{make_userns(shift, 65536, UID_INVALID, UID_INVALID, REMOUNT_IDMAPPING_HOST_ROOT)};
        // A failed make_userns leaves a negative errno value in the descriptor, from which the
        // message is made.
        ASSERT_TRUE(userns) << strerror(-userns.get());
        OwnedDissectedImage m = image_with(PARTITION_ROOT, "vfat", d.get(), true);
        make_dirs("/tmp/t");
        ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", shift, 65536, userns.get(), DissectImageFlags(0)), 0);
        const std::string line = mountinfo_line("/tmp/t");
        EXPECT_NE(line.find(" - vfat "), std::string::npos) << line;
        EXPECT_NE(line.find("uid=65536,gid=65536"), std::string::npos) << line;
        EXPECT_EQ(line.find("idmapped"), std::string::npos) << line;
        // The root directory belongs to 65536, which is ID 0 moved by the shift.
        EXPECT_EQ(lstat_of("/tmp/t").st_uid, shift);
        EXPECT_EQ(lstat_of("/tmp/t").st_gid, shift);
        ASSERT_EQ(umount("/tmp/t"), 0) << strerror(errno);
}

// The block count of the ext4 on node as dumpe2fs reads it from the superblock.
std::string ext4_block_count(const std::string &node) {
        // The -h option prints just the superblock. Standard error is dropped because dumpe2fs
        // writes its version line there.
        std::string out = run_command("/usr/sbin/dumpe2fs -h " + node + " 2>/dev/null");
        // The capital B matters: "Reserved block count:" does not match. If the line is missing,
        // the whole output is returned so that the failed comparison shows it.
        size_t at = out.find("Block count:");
        if (at == std::string::npos)
                return out;
        // Skips the padding after the colon and cuts at the end of the line, so "Block count:
        // 4096" gives "4096".
        at = out.find_first_not_of(' ', at + strlen("Block count:"));
        return out.substr(at, out.find('\n', at) - at);
}

constexpr uint64_t MiB = 1024 * 1024;

TEST(DissectMountVm, Ext4GrowsOnline) {
        // A 16 MiB file system on a 48 MiB device.
        ASSERT_TRUE(copy_images("/tmp/grow", {"grow.ext4"}, 48 * MiB));
        OwnedLoopDevice d = attach("/tmp/grow/grow.ext4", O_RDWR);
        ASSERT_TRUE(d);
        // 4096 blocks in 16 MiB make 4 KiB per block, the unit for the counts below.
        ASSERT_EQ(ext4_block_count(d->node), "4096");
        make_dirs("/tmp/g");
        ASSERT_EQ(mount(d->node, "/tmp/g", "ext4", 0, nullptr), 0) << strerror(errno);
        OwnedFd root{open("/tmp/g", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(root);
        uint64_t sz = 0;
        // One byte short of 32 MiB is refused, and sz keeps its 0.
        EXPECT_EQ(resize_fs(root.get(), 32 * MiB - 1, &sz), -ERANGE);
        EXPECT_EQ(sz, 0u);
        // The odd 1000 bytes do not fill a block and are cut off: the size becomes 40 MiB, which
        // is 10240 blocks of 4 KiB.
        ASSERT_EQ(resize_fs(root.get(), 40 * MiB + 1000, &sz), 0);
        EXPECT_EQ(sz, 40 * MiB);
        EXPECT_EQ(ext4_block_count(d->node), "10240");
        // An open descriptor on the root directory would make the unmount fail with EBUSY.
        root.reset();
        ASSERT_EQ(umount("/tmp/g"), 0) << strerror(errno);
}

// Growing takes three things together: the flag of the call, the flag of the partition and a
// writable mount. Each of the first three rows lacks one of them and has to leave the size as it
// is.
TEST(DissectMountVm, MountedPartitionsGrowToTheirDevice) {
        // One 16 MiB file system on a 48 MiB device: the rows that must leave it alone come first.
        const struct {
                const char *what;
                DissectImageFlags flags;
                bool growfs; // the partition's flag
                // Kept as text, as ext4_block_count returns it. 12288 blocks of 4 KiB are the full
                // 48 MiB of the device, 4096 the original 16 MiB.
                const char *blocks;
        } rows[] = {
                {"not asked", DissectImageFlags(0), true, "4096"},
                {"partition without the flag", DISSECT_IMAGE_GROW_FS, false, "4096"},
                {"read-only", DISSECT_IMAGE_GROW_FS | DISSECT_IMAGE_RO_MOUNT, true, "4096"},
                {"grown", DISSECT_IMAGE_GROW_FS, true, "12288"},
        };
        ASSERT_TRUE(copy_images("/tmp/grow", {"grow.ext4"}, 48 * MiB));
        OwnedLoopDevice d = attach("/tmp/grow/grow.ext4", O_RDWR);
        ASSERT_TRUE(d);
        make_dirs("/tmp/g");
        for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                // A new image for each row over the same loop device, so the file system's size
                // carries over from row to row.
                OwnedDissectedImage m = image_with(PARTITION_ROOT, "ext4", d.get(), true, row.growfs);
                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/g", UID_INVALID, UID_INVALID, -EBADF, row.flags), 0);
                EXPECT_EQ(ext4_block_count(d->node), row.blocks);
                // Frees the mount point for the next row, so that each one makes a fresh mount
                // with its own flags.
                ASSERT_EQ(umount("/tmp/g"), 0) << strerror(errno);
        }
}

} // namespace
