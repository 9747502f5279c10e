// The device object from a device number: the sysfs lookup and the uevent file, on a made-up sysfs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "device-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "vexmora/vx-device.h"

namespace {

// A device directory below /sys/devices/virtual with its uevent file, subsystem link and
// /sys/dev/<type>/M:m link.
void make_device(const std::string &name, const std::string &type, dev_t devnum, const std::string &uevent,
                 const std::string &subsystem) {
        std::string dir = "/sys/devices/virtual/" + subsystem + "/" + name;
        ASSERT_EQ(system(("mkdir -p " + dir + " /sys/dev/" + type).c_str()), 0);
        vxtest::write_file(dir + "/uevent", uevent);
        ASSERT_EQ(symlink(("../../../../class/" + subsystem).c_str(), (dir + "/subsystem").c_str()), 0);
        std::string link =
                "/sys/dev/" + type + "/" + std::to_string(major(devnum)) + ":" + std::to_string(minor(devnum));
        ASSERT_EQ(symlink(("../../devices/virtual/" + subsystem + "/" + name).c_str(), link.c_str()), 0);
}

TEST(VxDevice, NodeNamesFromAMadeUpSysfs) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);

                struct {
                        const char *name;
                        const char *uevent;
                        const char *subsystem;
                        int error;
                        const char *devname;
                } cases[] = {
                        {"plain", "MAJOR=7\nMINOR=%u\nDEVNAME=plain\nDEVTYPE=disk\n", "block", 0, "/dev/plain"},
                        {"absolute", "MAJOR=7\nMINOR=%u\nDEVNAME=/dev/abs\n", "block", 0, "/dev/abs"},
                        // A broken line is dropped, the later MAJOR wins, "\r" ends lines too, the
                        // name is made absolute and simplified, and an unended last line is not used.
                        {"quirks", "FOO\nMAJOR=4096\nMAJOR=7\r\nMINOR=%u\nDEVNAME=./sub//node\nDEVNAME=last", "block",
                         0, "/dev/sub/node"},
                        {"nonode", "MAJOR=7\nMINOR=%u\n", "block", -ENOENT, nullptr},
                        {"dotdot", "MAJOR=7\nMINOR=%u\nDEVNAME=../etc/passwd\n", "block", -ENOENT, nullptr},
                        {"devonly", "MAJOR=7\nMINOR=%u\nDEVNAME=/dev/\n", "block", -ENOENT, nullptr},
                        {"unended", "MAJOR=7\nMINOR=%u\nDEVNAME=x", "block", -ENOENT, nullptr},
                        {"othernumber", "MAJOR=7\nMINOR=1000\nDEVNAME=o\n", "block", -ENXIO, nullptr},
                        {"nonumber", "DEVNAME=n\n", "block", -ENXIO, nullptr},
                        {"bigminor", "MAJOR=7\nMINOR=1048576\nDEVNAME=b\n", "block", -ENXIO, nullptr},
                        {"notblock", "MAJOR=7\nMINOR=%u\nDEVNAME=c\n", "mem", -ENXIO, nullptr},
                };
                unsigned minor_num = 200;
                for (const auto &c : cases) {
                        dev_t devnum = makedev(7, minor_num);
                        char uevent[256];
                        snprintf(uevent, sizeof(uevent), c.uevent, minor_num);
                        minor_num++;
                        ASSERT_NO_FATAL_FAILURE(make_device(c.name, "block", devnum, uevent, c.subsystem));
                }

                // Another file system than sysfs is refused unless asked for.
                char *s = nullptr;
                EXPECT_EQ(devname_from_devnum(S_IFBLK, makedev(7, 200), &s), -ENODEV);
                ASSERT_EQ(setenv("VEXMORA_DEVICE_VERIFY_SYSFS", "no", 1), 0);

                minor_num = 200;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        s = nullptr;
                        EXPECT_EQ(devname_from_devnum(S_IFBLK, makedev(7, minor_num++), &s), c.error);
                        EXPECT_STREQ(s, c.devname);
                        free(s);
                }
                EXPECT_EQ(devname_from_devnum(S_IFBLK, makedev(7, 999), &s), -ENODEV); // no link

                vx_device *d = nullptr;
                ASSERT_EQ(vx_device_new_from_devnum(&d, 'b', makedev(7, 200)), 0);
                OwnedDevice device{d};
                const char *p;
                ASSERT_EQ(vx_device_get_syspath(d, &p), 0);
                EXPECT_STREQ(p, "/sys/devices/virtual/block/plain"); // the link resolved
                ASSERT_EQ(vx_device_get_devpath(d, &p), 0);
                EXPECT_STREQ(p, "/devices/virtual/block/plain");
                ASSERT_EQ(vx_device_get_subsystem(d, &p), 0);
                EXPECT_STREQ(p, "block");

                // Constructors leave the output alone on failure.
                vxtest::Poisoned<vx_device *> failed;
                EXPECT_EQ(vx_device_new_from_syspath(failed.put(), "/sys"), -ENODEV);
                EXPECT_EQ(vx_device_new_from_syspath(failed.put(), "/sys/"), -ENODEV);
                EXPECT_EQ(vx_device_new_from_syspath(failed.put(), "/dev/null"), -EINVAL);
                EXPECT_EQ(vx_device_new_from_syspath(failed.put(), "/sys/devices/missing"), -ENODEV);
                ASSERT_EQ(mkdir("/sys/devices/virtual/block/plain/power", 0755), 0);
                EXPECT_EQ(vx_device_new_from_syspath(failed.put(), "/sys/devices/virtual/block/plain/power"), -ENODEV);
                EXPECT_TRUE(failed.untouched());
        }));
}

} // namespace
