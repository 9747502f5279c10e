// Growing mounted ext4, btrfs and xfs file systems on loop devices whose backing file grew, read back by the
// file systems' own tools; the minimal sizes and the refusals.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "capability-util.h"
#include "fd-util.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "resize-fs.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using namespace vxtest;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// UINT64_MAX is the answer for a file system without a known minimum, which vfat and tmpfs share
// with unknown names. Lookup by name and lookup by magic must agree for each entry.
TEST(ResizeFs, MinimalSizes) {
        struct {
                const char *name;
                statfs_f_type_t magic;
                uint64_t size;
                bool online_shrink;
        } const cases[] = {
                {"ext4", EXT4_SUPER_MAGIC, 32 * MiB, false}, {"btrfs", BTRFS_SUPER_MAGIC, 256 * MiB, true},
                {"xfs", XFS_SUPER_MAGIC, 300 * MiB, false},  {"vfat", MSDOS_SUPER_MAGIC, UINT64_MAX, false},
                {"tmpfs", TMPFS_MAGIC, UINT64_MAX, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(minimal_size_by_fs_name(c.name), c.size);
                EXPECT_EQ(minimal_size_by_fs_magic(c.magic), c.size);
                EXPECT_EQ(fs_can_online_shrink_and_grow(c.magic), c.online_shrink);
        }
        // A null name is allowed and counts as unknown. Names are compared with case, so "EXT4" is
        // unknown too.
        EXPECT_EQ(minimal_size_by_fs_name(nullptr), UINT64_MAX);
        EXPECT_EQ(minimal_size_by_fs_name("EXT4"), UINT64_MAX);
}

TEST(ResizeFs, Refusals) {
        TempDir d("vx-resize");
        OwnedFd fd{open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        // The size is refused before the file system is looked at: a tmpfs would give -EOPNOTSUPP.
        run_in_private_tmp([] {
                OwnedFd t{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(t);
                // The arbitrary start value lets the last check show that none of the refused
                // calls wrote a size.
                uint64_t sz = 7;
                EXPECT_EQ(resize_fs(t.get(), 0, &sz), -ERANGE);
                EXPECT_EQ(resize_fs(t.get(), UINT64_MAX, &sz), -ERANGE);
                // One GiB passes the size check, so this refusal comes from the type of the file
                // system.
                EXPECT_EQ(resize_fs(t.get(), GiB, &sz), -EOPNOTSUPP);
                EXPECT_EQ(sz, 7u);
        });
        OwnedFd closed{open("/", O_RDONLY | O_CLOEXEC)};
        // The number is kept past the close to get a descriptor that refers to nothing. No file
        // may be opened before the call below, because the kernel hands out the lowest free number
        // and could make this one valid again.
        int n = closed.get();
        closed.reset();
        EXPECT_EQ(resize_fs(n, GiB, nullptr), -EBADF);
}

// Makes an image of fstype, mounts it in a sandbox at /mnt, grows the backing file to grown bytes and tells the
// loop device, then runs body with a descriptor of the mounted root and the device node.
void with_grown_fs(const std::string &fstype, uint64_t size, uint64_t grown,
                   const std::function<void(int, const std::string &)> &body) {
        TempDir d("vx-resize");
        FsImage img;
        if (std::string why = make_fs_image(d / "fs.img", fstype, size, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        run_in_sandbox({}, [&](Sandbox &) {
                std::string node;
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(attach_fs_image(img, node, loop));
                // An empty loop means there is no device to mount, so the body is not run.
                if (!loop)
                        return;
                ASSERT_EQ(mkdir("/mnt", 0755) == 0 || errno == EEXIST, true);
                ASSERT_EQ(mount(node.c_str(), "/mnt", fstype.c_str(), 0, nullptr), 0) << strerror(errno);
                // Growing the file does not change the size of the loop device, which was taken
                // when the file was attached. The ioctl below makes the kernel read it again;
                // without it the file system would find no room to grow into.
                ASSERT_EQ(ftruncate(img.image.get(), off_t(grown)), 0);
                ASSERT_EQ(ioctl(loop.get(), LOOP_SET_CAPACITY, 0), 0) << strerror(errno);
                OwnedFd root{open("/mnt", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(root);
                body(root.get(), node);
        });
}

TEST(ResizeFs, Ext4GrowsToWholeBlocks) {
        with_grown_fs("ext4", 64 * MiB, 128 * MiB, [](int fd, const std::string &node) {
                uint64_t sz = 0;
                // One byte below the minimum is refused before anything is resized, and sz keeps
                // its value.
                EXPECT_EQ(resize_fs(fd, 32 * MiB - 1, &sz), -ERANGE);
                EXPECT_EQ(sz, 0u);
                // Exactly the minimum is passed on; ext4 cannot shrink while mounted and says so itself.
                EXPECT_NE(resize_fs(fd, 32 * MiB, &sz), -ERANGE);

                // The odd 1000 bytes do not fill a block and are dropped: 100 MiB is 104857600
                // bytes, or 25600 blocks of 4096, which is the count looked for in the output of
                // dumpe2fs.
                int r = resize_fs(fd, 100 * MiB + 1000, &sz);
                // The kernel reports a missing capability with the same -EPERM that a real fault
                // could give, so the test is skipped only if the capability is known to be absent.
                if (r == -EPERM && have_effective_cap(CAP_SYS_RESOURCE) == 0)
                        GTEST_SKIP() << "ext4 grows only with CAP_SYS_RESOURCE, which this machine withholds "
                                        "(test-vm-dissect-mount grows it in the guest)";
                ASSERT_EQ(r, 0);
                std::string out = run_command("dumpe2fs -h " + node + " 2>/dev/null");
                EXPECT_NE(out.find("Block size:               4096"), std::string::npos) << out;
                EXPECT_NE(out.find("Block count:              25600\n"), std::string::npos) << out;
                EXPECT_EQ(sz, 100 * MiB);
        });
}

TEST(ResizeFs, BtrfsShrinksAndGrowsToWholeBlocks) {
        // The device gets one MiB more than the size asked for first, so that GiB + 1000 still
        // fits and any loss comes from rounding and not from the end of the device.
        with_grown_fs("btrfs", 512 * MiB, GiB + MiB, [](int fd, const std::string &) {
                uint64_t sz = 0;
                EXPECT_EQ(resize_fs(fd, 256 * MiB - 1, &sz), -ERANGE);
                ASSERT_EQ(resize_fs(fd, GiB + 1000, &sz), 0);
                EXPECT_EQ(sz, GiB);
                std::string out = run_command("btrfs filesystem show --raw /mnt 2>&1");
                // The blank after the number keeps a longer number with the same leading digits
                // from matching.
                EXPECT_NE(out.find("size 1073741824 "), std::string::npos) << out;

                // The file system now shrinks from 1 GiB while mounted. The extra 4095 bytes are
                // the most that still round down to 400 MiB, as one more byte would fill another
                // block of 4096.
                ASSERT_EQ(resize_fs(fd, 400 * MiB + 4095, &sz), 0);
                EXPECT_EQ(sz, 400 * MiB);
                out = run_command("btrfs filesystem show --raw /mnt 2>&1");
                EXPECT_NE(out.find("size " + std::to_string(400 * MiB) + " "), std::string::npos) << out;
        });
}

TEST(ResizeFs, XfsGrows) {
        with_grown_fs("xfs", 320 * MiB, 512 * MiB, [](int fd, const std::string &) {
                uint64_t sz = 0;
                EXPECT_EQ(resize_fs(fd, 300 * MiB - 1, &sz), -ERANGE);
                // 480 MiB is 122880 blocks of 4096 bytes, and the 100 bytes on top are dropped.
                // The comma in the text searched for below marks the end of the block count.
                ASSERT_EQ(resize_fs(fd, 480 * MiB + 100, &sz), 0);
                EXPECT_EQ(sz, 480 * MiB);
                std::string out = run_command("xfs_info /mnt 2>&1");
                EXPECT_NE(out.find("bsize=4096   blocks=122880,"), std::string::npos) << out;
        });
}

} // namespace
