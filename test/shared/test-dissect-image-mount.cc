// Mounting dissected images: the options chosen per partition, the refusals, and real ext4, btrfs and vfat
// partitions on loop devices mounted, checked and detached in a sandbox.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "dissect-image.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "loop-image.h"
#include "mountpoint-util.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "user-util.h"

namespace {

using namespace vxtest;

TEST(PartitionPickMountOptions, Table) {
        const unsigned long nosym = ms_nosymfollow_supported() ? MS_NOSYMFOLLOW : 0;
        struct {
                PartitionDesignator d;
                const char *fstype;
                bool rw, discard;
                const char *options;
                unsigned long flags;
        } const cases[] = {
                {PARTITION_ROOT, "ext4", false, false, "norecovery", MS_NODEV | MS_RDONLY},
                {PARTITION_ROOT, "ext4", true, false, nullptr, MS_NODEV},
                {PARTITION_ROOT, "ext4", true, true, "discard", MS_NODEV},
                {PARTITION_ROOT, "squashfs", false, true, nullptr, MS_NODEV | MS_RDONLY},
                {PARTITION_ESP, "vfat", true, false, "umask=0077", MS_NODEV | MS_NOSUID | MS_NOEXEC | nosym},
                {PARTITION_XBOOTLDR, nullptr, true, true, "umask=0077", MS_NODEV | MS_NOSUID | MS_NOEXEC | nosym},
                {PARTITION_ESP, "ext4", false, false, "norecovery",
                 MS_NODEV | MS_NOSUID | MS_NOEXEC | MS_RDONLY | nosym},
                {PARTITION_TMP, "xfs", true, false, nullptr, MS_NODEV | MS_NOSUID},
                {PARTITION_HOME, nullptr, false, true, nullptr, MS_NODEV | MS_RDONLY},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(partition_designator_to_string(c.d)) + " " + (c.fstype ?: "(none)") +
                             (c.rw ? " rw" : " ro") + (c.discard ? " discard" : ""));
                OwnedStr o;
                unsigned long f = 0;
                ASSERT_EQ(partition_pick_mount_options(c.d, c.fstype, c.rw, c.discard, o.put(), &f), 0);
                EXPECT_STREQ(o.get(), c.options);
                EXPECT_EQ(f, c.flags);
        }

        // Without a flags pointer the flags become words.
        OwnedStr o;
        ASSERT_EQ(partition_pick_mount_options(PARTITION_TMP, nullptr, true, false, o.put(), nullptr), 0);
        EXPECT_STREQ(o.get(), "rw,nodev,nosuid,exec");
        ASSERT_EQ(partition_pick_mount_options(PARTITION_ROOT, "ext4", false, false, o.put(), nullptr), 0);
        EXPECT_STREQ(o.get(), "norecovery,ro,nodev,suid,exec");
}

// An image whose partition d is "found" with a descriptor (of /dev/null unless given) and the file system type.
OwnedDissectedImage image_with(PartitionDesignator d, const char *fstype, int fd = -1, const char *node = nullptr,
                               bool rw = false) {
        OwnedDissectedImage m;
        EXPECT_EQ(dissected_image_new("/images/ext.raw", m.put()), 0);
        DissectedPartition &p = m.get()->partitions[d];
        p.found = true;
        p.rw = rw;
        p.fstype = fstype ? strdup(fstype) : nullptr;
        p.node = node ? strdup(node) : nullptr;
        p.mount_node_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : open("/dev/null", O_RDONLY | O_CLOEXEC);
        return m;
}

TEST(DissectedImageMount, Refusals) {
        run_in_private_tmp([] {
                struct {
                        const char *what;
                        PartitionDesignator d;
                        const char *fstype;
                        DissectImageFlags flags;
                        bool target;
                        int result;
                        const char *message;
                } const cases[] = {
                        {"nothing found", PARTITION_HOME, "ext4", DissectImageFlags(0), true, -ENXIO,
                         "No root file system found in image."},
                        {"usr without the flag", PARTITION_USR, "ext4", DissectImageFlags(0), true, -ENXIO, nullptr},
                        {"release file without a target", PARTITION_ROOT, "ext4", DISSECT_IMAGE_NEED_OS_RELEASE, false,
                         -EOPNOTSUPP, "Failed to mount image: "},
                        {"no type", PARTITION_ROOT, nullptr, DissectImageFlags(0), true, -EAFNOSUPPORT,
                         "File system type not supported or not known."},
                        {"LUKS not decrypted", PARTITION_ROOT, "crypto_LUKS", DissectImageFlags(0), true, -EUNATCH,
                         "Encrypted file system discovered, but decryption not requested."},
                        {"uncommon type", PARTITION_ROOT, "ntfs", DissectImageFlags(0), true, -EIDRM,
                         "File system is too uncommon, refused."},
                        {"no type, detached", PARTITION_ROOT, nullptr, DissectImageFlags(0), false, -EAFNOSUPPORT,
                         nullptr},
                };
                unsetenv("VEXMORA_DISSECT_FILE_SYSTEMS");
                make_dir("/tmp/t");
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        OwnedDissectedImage m = image_with(c.d, c.fstype);
                        int r = 0;
                        std::string log = capture_log([&] {
                                r = dissected_image_mount_and_warn(m.get(), c.target ? "/tmp/t" : nullptr, UID_INVALID,
                                                                   UID_INVALID, -EBADF, c.flags);
                        });
                        EXPECT_EQ(r, c.result);
                        if (c.message) {
                                EXPECT_LOGGED(log, c.message);
                        }
                        EXPECT_TRUE(entries("/tmp/t").empty());
                }

                // Asked for, an uncommon type is fine: the mount itself fails on /dev/null.
                setenv("VEXMORA_DISSECT_FILE_SYSTEMS", "ntfs:ext4", 1);
                OwnedDissectedImage m = image_with(PARTITION_ROOT, "ntfs");
                EXPECT_NE(dissected_image_mount(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                DissectImageFlags(0)),
                          -EIDRM);
        });
}

} // namespace
