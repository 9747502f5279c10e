// Block devices behind file systems: none for tmpfs, the loop device for ext4 and btrfs images.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string.h>
#include <sys/mount.h>
#include <string>

#include "blockdev-util.h"
#include "btrfs-util.h"
#include "files.h"
#include "loop-image.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::Fd;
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
                Fd tmp{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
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
                        Fd file{open("/tmp/m/dir", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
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
        Fd image_a{open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        Fd image_b{open(b.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        Fd dev{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(image_a && image_b && dev);
        ASSERT_EQ(ftruncate(image_a.get(), 128 << 20), 0);
        ASSERT_EQ(ftruncate(image_b.get(), 128 << 20), 0);
        if (system(("mkfs.btrfs -q -f -d single -m single '" + a + "' '" + b + "' >/dev/null 2>&1").c_str()) != 0)
                GTEST_SKIP() << "mkfs.btrfs failed or is not installed";

        vxtest::FsImage img_a{std::move(image_a), std::move(dev), "btrfs"};
        vxtest::FsImage img_b{std::move(image_b), Fd{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)}, "btrfs"};
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                std::string node_a, node_b;
                Fd loop_a, loop_b;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img_a, node_a, loop_a));
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img_b, node_b, loop_b));
                ASSERT_EQ(mkdir("/tmp/m", 0755), 0);
                std::string options = "device=" + node_a + ",device=" + node_b;
                ASSERT_EQ(mount(node_a.c_str(), "/tmp/m", "btrfs", 0, options.c_str()), 0) << strerror(errno);
                loop_a = {};
                loop_b = {};

                Fd m{open("/tmp/m", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                vxtest::Poisoned<dev_t> d;
                EXPECT_EQ(btrfs_get_block_device_at(m.get(), nullptr, d.put()), 0);
                EXPECT_EQ(d.take(), 0u);
                EXPECT_EQ(get_block_device_fd(m.get(), d.put()), 0);
                EXPECT_EQ(d.take(), 0u);
        }));
}

} // namespace
