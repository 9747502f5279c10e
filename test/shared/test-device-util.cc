// Device node paths for device numbers, looked up through sysfs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "device-util.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "vexmora/vx-device.h"

namespace {

std::string devname(mode_t mode, dev_t devnum, int *ret_r) {
        char *s = nullptr;
        *ret_r = devname_from_devnum(mode, devnum, &s);
        std::string r = s ? s : "(null)";
        free(s);
        return r;
}

TEST(Devname, PlaceholdersAndErrors) {
        int r;
        EXPECT_EQ(devname(S_IFBLK, 0, &r), "/run/vexmora/inaccessible/blk");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(devname(S_IFCHR, 0, &r), "/run/vexmora/inaccessible/chr");
        EXPECT_EQ(r, 0);

        struct {
                mode_t mode;
                dev_t devnum;
                int error;
        } cases[] = {
                {S_IFREG, 0, -ENODEV},
                {S_IFREG, makedev(1, 3), -ENOTTY},
                {S_IFCHR, makedev(4095, 1048575), -ENODEV}, // no such device
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.mode);
                vxtest::Poisoned<char *> s;
                EXPECT_EQ(devname_from_devnum(c.mode, c.devnum, s.put()), c.error);
                EXPECT_TRUE(s.untouched());
        }
}

TEST(Devname, CharacterDevice) {
        struct stat st;
        ASSERT_EQ(stat("/dev/null", &st), 0);
        int r;
        EXPECT_EQ(devname(S_IFCHR, st.st_rdev, &r), "/dev/null");
        EXPECT_EQ(r, 0);

        vxtest::Poisoned<vx_device *> failed;
        EXPECT_EQ(vx_device_new_from_devnum(failed.put(), 'x', st.st_rdev), -EINVAL);
        EXPECT_EQ(vx_device_new_from_devnum(failed.put(), 'c', makedev(0, 3)), -ENODEV);
        EXPECT_TRUE(failed.untouched());
        vx_device *d = nullptr;
        ASSERT_EQ(vx_device_new_from_devnum(&d, 'c', st.st_rdev), 0);
        OwnedDevice device{d};
        const char *s = nullptr;
        ASSERT_EQ(vx_device_get_subsystem(d, &s), 0);
        EXPECT_STREQ(s, "mem");
        ASSERT_EQ(vx_device_get_syspath(d, &s), 0);
        EXPECT_EQ(std::string(s).rfind("/sys/devices/", 0), 0u) << s; // the canonical path
        dev_t n = 0;
        EXPECT_EQ(vx_device_get_devnum(d, &n), 0);
        EXPECT_EQ(n, st.st_rdev);
}

TEST(Devname, LoopDevice) {
        vxtest::TempDir tmp{"test-device-util"};
        vxtest::FsImage img;
        if (std::string why = vxtest::make_fs_image(tmp / "ext4.img", "ext4", 16 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/m"));
                struct stat st;
                ASSERT_EQ(stat("/tmp/m", &st), 0);

                int r;
                std::string node = devname(S_IFBLK, st.st_dev, &r);
                ASSERT_EQ(r, 0);
                EXPECT_EQ(node.rfind("/dev/loop", 0), 0u) << node;
                struct stat nst;
                ASSERT_EQ(stat(node.c_str(), &nst), 0) << node;
                EXPECT_TRUE(S_ISBLK(nst.st_mode));
                EXPECT_EQ(nst.st_rdev, st.st_dev);

                // The same number as a character device is another device, or none.
                char *s = nullptr;
                r = devname_from_devnum(S_IFCHR, st.st_dev, &s);
                EXPECT_TRUE(r == -ENODEV || r == -ENXIO || (r == 0 && node != s)) << r;
                free(s);
        }));
}

} // namespace
