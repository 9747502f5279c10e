// The device object on a made-up sysfs: constructors, uevent data, names and identifiers,
// properties, tags and links, and the device manager's database on a private /run.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device-private.h"
#include "device-util.h"
#include "fake-sysfs.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"
#include "vexmora/vx-device.h"

namespace {

namespace fs = std::filesystem;

using vxtest::device_at;
using vxtest::make_device_dir;
using vxtest::make_link;
using vxtest::unverified_device;
using vxtest::with_fake_sysfs;

// Copies the path into a string, so the result stays valid after the device and its own storage
// are gone. A p that is still null gives an empty string, which makes the caller's comparison fail
// instead of crashing.
std::string syspath_of(vx_device *d) {
        const char *p = nullptr;
        EXPECT_EQ(vx_device_get_syspath(d, &p), 0);
        return p ? p : "";
}

// The property's value, or "<none>".
std::string property(vx_device *d, const char *key) {
        const char *v = nullptr;
        int r = vx_device_get_property_value(d, key, &v);
        // An absent property is an ordinary answer for these tests, so -ENOENT gets a text of its
        // own. Any other error fails the test here.
        if (r == -ENOENT)
                return "<none>";
        EXPECT_EQ(r, 0) << key;
        return v ? v : "<error>";
}

// Every property but the identity ones that every device gets.
std::map<std::string, std::string> uevent_properties(vx_device *d) {
        // The map sorts by key, so comparisons do not depend on the order in which the device
        // lists its properties. Both iteration calls set v together with the key they return.
        // Changing the device within such a loop would end it early, as IterationsEndAfterAChange
        // shows.
        std::map<std::string, std::string> m;
        const char *v;
        for (const char *k = vx_device_get_property_first(d, &v); k; k = vx_device_get_property_next(d, &v))
                if (strcmp(k, "DEVPATH") != 0 && strcmp(k, "SUBSYSTEM") != 0)
                        m[k] = v;
        return m;
}

std::set<std::string> devlinks(vx_device *d) {
        std::set<std::string> s;
        for (const char *l = vx_device_get_devlink_first(d); l; l = vx_device_get_devlink_next(d))
                s.insert(l);
        return s;
}

// Without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH root too is refused a write-only file.
void drop_dac_capabilities() {
        // Version 3 of the interface describes capabilities as two 32-bit words, hence the array
        // of two. The 0 means the calling thread.
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2];
        ASSERT_EQ(syscall(SYS_capget, &h, caps), 0);
        // A capability's number selects word and bit: CAP_DAC_OVERRIDE is 1 and
        // CAP_DAC_READ_SEARCH is 2, so both lie in word 0, with masks 1 << 1 and 1 << 2. Only the
        // effective set changes, the one that permission checks consult. The rest was read first
        // and is written back as it was.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                caps[cap / 32].effective &= ~(1u << (cap % 32));
        ASSERT_EQ(syscall(SYS_capset, &h, caps), 0);
}

// Runs the constructors against one made-up tree, with a table of calls, expected errors and
// expected paths. Several routes lead to one device: a class link, an untidy spelling and a link
// outside /sys all have to end at the same place below /sys/devices.
TEST(VxDevice, Constructors) {
        vxtest::SandboxOptions opts;
        // The test makes a block device node below, which belongs in a /dev of its own.
        opts.private_dev = true;
        with_fake_sysfs(
                [] {
                        make_device_dir("/sys/devices/virtual/net/lo", "INTERFACE=lo\nIFINDEX=1\n", "net");
                        // Seen from /sys/class/net, the two steps up lead to /sys, so the link
                        // ends at /sys/devices/virtual/net/lo. The "class link" row expects that
                        // target and not the link's own path.
                        make_link("../../devices/virtual/net/lo", "/sys/class/net/lo");
                        // A directory without a uevent file. Below /sys/devices that is no device
                        // and gives -ENODEV, while the driver and module directories made next
                        // have no such file either and are still accepted.
                        fs::create_directories("/sys/devices/virtual/net/lo/power");
                        fs::create_directories("/sys/bus/usb/drivers/hub");
                        fs::create_directories("/sys/module/foo");
                        make_device_dir("/sys/devices/virtual/block/loop7", "MAJOR=7\nMINOR=7\nDEVNAME=loop7\n",
                                        "block");
                        make_link("../../devices/virtual/block/loop7", "/sys/dev/block/7:7");
                        make_device_dir("/sys/devices/virtual/mem/null", "MAJOR=1\nMINOR=3\nDEVNAME=null\n", "mem");
                        make_link("../../devices/virtual/mem/null", "/sys/dev/char/1:3");
                        // A directory name cannot contain a slash, so sysfs writes ! in its place.
                        // The lookup in the table takes the name with the slash, cciss/c0d0, and
                        // has to find this directory.
                        make_device_dir("/sys/devices/virtual/block/cciss!c0d0", "", "block");
                        make_link("../../devices/virtual/block/cciss!c0d0", "/sys/class/block/cciss!c0d0");
                        // Two devices of one subsystem and name.
                        make_device_dir("/sys/devices/a/x", "", "dup");
                        make_device_dir("/sys/devices/b/x", "", "dup");
                        // One device is reachable through the bus and the other through the class,
                        // so a lookup of x in dup meets both and must answer -ETOOMANYREFS rather
                        // than choose one.
                        make_link("/sys/devices/a/x", "/sys/bus/dup/devices/x");
                        make_link("/sys/devices/b/x", "/sys/class/dup/x");
                        make_link("/sys/class/net/lo", "/tmp/lo");
                        // The node's name has nothing to do with loop7; only its type and its
                        // number 7:7 lead there, by way of /sys/dev/block/7:7.
                        ASSERT_EQ(mknod("/dev/vxtest-loop", S_IFBLK | 0600, makedev(7, 7)), 0) << strerror(errno);

                        const char *lo = "/sys/devices/virtual/net/lo", *loop = "/sys/devices/virtual/block/loop7",
                                   *null = "/sys/devices/virtual/mem/null";
                        // Rows that expect an error leave syspath out, which makes it null; the
                        // loop below moves on before using it.
                        struct {
                                const char *what;
                                std::function<int(vx_device **)> make;
                                int error;
                                const char *syspath;
                        } cases[] = {
                                {"class link",
                                 [](auto r) { return vx_device_new_from_syspath(r, "/sys/class/net/lo"); }, 0, lo},
                                {"untidy",
                                 [](auto r) { return vx_device_new_from_syspath(r, "/sys//class/./net/lo/"); }, 0, lo},
                                {"/sys", [](auto r) { return vx_device_new_from_syspath(r, "/sys"); }, -ENODEV},
                                {"/sys/", [](auto r) { return vx_device_new_from_syspath(r, "/sys/"); }, -ENODEV},
                                {"no uevent",
                                 [](auto r) {
                                         return vx_device_new_from_syspath(r, "/sys/devices/virtual/net/lo/power");
                                 },
                                 -ENODEV},
                                {"a file",
                                 [](auto r) {
                                         return vx_device_new_from_syspath(r, "/sys/devices/virtual/net/lo/uevent");
                                 },
                                 -ENODEV},
                                {"missing",
                                 [](auto r) { return vx_device_new_from_syspath(r, "/sys/devices/missing"); }, -ENODEV},
                                {"bus directory", [](auto r) { return vx_device_new_from_syspath(r, "/sys/bus/usb"); },
                                 0, "/sys/bus/usb"},
                                {"below /dev", [](auto r) { return vx_device_new_from_syspath(r, "/dev/block/7:7"); },
                                 -EINVAL},
                                {"path to /dev", [](auto r) { return vx_device_new_from_path(r, "/dev/block/7:7"); }, 0,
                                 loop},
                                {"path through a link elsewhere",
                                 [](auto r) { return vx_device_new_from_path(r, "/tmp/lo"); }, 0, lo},
                                {"number link without node",
                                 [](auto r) { return vx_device_new_from_devname(r, "/dev/char/1:3"); }, 0, null},
                                {"node", [](auto r) { return vx_device_new_from_devname(r, "/dev/vxtest-loop"); }, 0,
                                 loop},
                                {"/dev alone", [](auto r) { return vx_device_new_from_devname(r, "/dev"); }, -EINVAL},
                                {"/devices", [](auto r) { return vx_device_new_from_devname(r, "/devices/x"); },
                                 -EINVAL},
                                {"missing node", [](auto r) { return vx_device_new_from_devname(r, "/dev/missing"); },
                                 -ENODEV},
                                {"type x", [](auto r) { return vx_device_new_from_devnum(r, 'x', makedev(7, 7)); },
                                 -EINVAL},
                                {"major 0", [](auto r) { return vx_device_new_from_devnum(r, 'b', makedev(0, 7)); },
                                 -ENODEV},
                                {"block number of a char device",
                                 [](auto r) { return vx_device_new_from_devnum(r, 'b', makedev(1, 3)); }, -ENODEV},
                                {"char", [](auto r) { return vx_device_new_from_devnum(r, 'c', makedev(1, 3)); }, 0,
                                 null},
                                {"regular file",
                                 [](auto r) {
                                         // Only the file type matters here. A regular file has no
                                         // device number to look up, and -ENOTTY tells that apart
                                         // from a device that is missing.
                                         struct stat st = {};
                                         st.st_mode = S_IFREG;
                                         return vx_device_new_from_stat_rdev(r, &st);
                                 },
                                 -ENOTTY},
                                {"usb:hub",
                                 [](auto r) { return vx_device_new_from_subsystem_sysname(r, "drivers", "usb:hub"); },
                                 0, "/sys/bus/usb/drivers/hub"},
                                {"usb:drivers",
                                 [](auto r) {
                                         // In the drivers subsystem the part before the colon is a
                                         // bus. usb:hub is the driver hub, but usb:drivers is not
                                         // a driver of that name: it stands for the drivers
                                         // directory itself.
                                         return vx_device_new_from_subsystem_sysname(r, "drivers", "usb:drivers");
                                 },
                                 0, "/sys/bus/usb/drivers"},
                                {"a name with /",
                                 [](auto r) { return vx_device_new_from_subsystem_sysname(r, "block", "cciss/c0d0"); },
                                 0, "/sys/devices/virtual/block/cciss!c0d0"},
                                {"class", [](auto r) { return vx_device_new_from_subsystem_sysname(r, "net", "lo"); },
                                 0, lo},
                                {"subsystem",
                                 [](auto r) { return vx_device_new_from_subsystem_sysname(r, "subsystem", "usb"); }, 0,
                                 "/sys/bus/usb"},
                                {"module",
                                 [](auto r) { return vx_device_new_from_subsystem_sysname(r, "module", "foo"); }, 0,
                                 "/sys/module/foo"},
                                {"two devices",
                                 [](auto r) { return vx_device_new_from_subsystem_sysname(r, "dup", "x"); },
                                 -ETOOMANYREFS},
                                {"none", [](auto r) { return vx_device_new_from_subsystem_sysname(r, "net", "eth9"); },
                                 -ENODEV},
                                {"..", [](auto r) { return vx_device_new_from_subsystem_sysname(r, "net", "../lo"); },
                                 -EINVAL},
                                {"//", [](auto r) { return vx_device_new_from_subsystem_sysname(r, "a//b", "lo"); },
                                 -EINVAL},
                                {"another subsystem",
                                 [](auto r) { return vx_device_new_from_subsystem_sysname(r, "block", "lo"); },
                                 -ENODEV},
                        };
                        // Paths resolve in one open named back by /proc; without /proc, by the walk.
                        for (bool proc : {true, false}) {
                                SCOPED_TRACE(proc ? "with /proc" : "without /proc");
                                // The empty file system mounted here hides /proc for the rest of
                                // the test, so the round with /proc must come first.
                                if (!proc) {
                                        ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
                                }
                                for (const auto &c : cases) {
                                        SCOPED_TRACE(c.what);
                                        // Starts from a marker instead of null, so that a
                                        // constructor that writes its output and then fails is
                                        // caught. An error must leave the caller's pointer as it
                                        // was.
                                        vxtest::Poisoned<vx_device *> p;
                                        EXPECT_EQ(c.make(p.put()), c.error);
                                        if (c.error < 0) {
                                                EXPECT_TRUE(p.untouched());
                                                continue;
                                        }
                                        // On success the new reference passes from p to device,
                                        // which drops it at the end of the round.
                                        vx_device *d = p.take();
                                        OwnedDevice device{d};
                                        EXPECT_EQ(syspath_of(d), c.syspath);
                                        const char *devpath;
                                        ASSERT_EQ(vx_device_get_devpath(d, &devpath), 0);
                                        // The device path is the system path without its first 4
                                        // characters: /sys/bus/usb becomes /bus/usb. The DEVPATH
                                        // property must say the same.
                                        EXPECT_STREQ(devpath, c.syspath + strlen("/sys"));
                                        EXPECT_EQ(property(d, "DEVPATH"), devpath);
                                }
                        }

                        // A driver directory answers two subsystem questions: its own subsystem is
                        // drivers, and the bus it serves, usb, is its driver subsystem.
                        OwnedDevice hub = device_at("/sys/bus/usb/drivers/hub");
                        const char *s;
                        ASSERT_EQ(vx_device_get_subsystem(hub.get(), &s), 0);
                        EXPECT_STREQ(s, "drivers");
                        ASSERT_EQ(vx_device_get_driver_subsystem(hub.get(), &s), 0);
                        EXPECT_STREQ(s, "usb");
                        // The reverse of the lookup by name: the ! of the directory comes back as
                        // a slash.
                        OwnedDevice cciss = device_at("/sys/devices/virtual/block/cciss!c0d0");
                        ASSERT_EQ(vx_device_get_sysname(cciss.get(), &s), 0);
                        EXPECT_STREQ(s, "cciss/c0d0");
                },
                opts);
}

// By default a path is accepted only on a real sysfs, and the made-up one is turned down with
// -ENODEV. Only a value that reads as false switches the check off; "bogus", which is no boolean,
// leaves it on.
TEST(VxDevice, SysfsCheckFollowsTheVariable) {
        with_fake_sysfs([] {
                make_device_dir("/sys/devices/virtual/net/lo", "", "net");
                struct {
                        const char *value; // nullptr: unset
                        int error;
                } cases[] = {
                        {nullptr, -ENODEV}, {"1", -ENODEV}, {"yes", -ENODEV}, {"bogus", -ENODEV},
                        {"0", 0},           {"no", 0},      {"false", 0},     {"off", 0},
                };
                for (auto c : cases) {
                        SCOPED_TRACE(c.value ? c.value : "unset");
                        if (c.value)
                                ASSERT_EQ(setenv("VEXMORA_DEVICE_VERIFY_SYSFS", c.value, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("VEXMORA_DEVICE_VERIFY_SYSFS"), 0);
                        vxtest::Poisoned<vx_device *, vx_device_unref> d;
                        EXPECT_EQ(vx_device_new_from_syspath(d.put(), "/sys/devices/virtual/net/lo"), c.error);
                        if (c.error < 0) {
                                EXPECT_TRUE(d.untouched());
                        }
                }
        });
}

// The real sysfs, only read: the loopback interface every network namespace has.
TEST(VxDevice, RealSysfsLoopback) {
        // The child keeps the changed environment to itself. With the variable unset the sysfs
        // check is on, so the constructor succeeds only on the real file system.
        vxtest::run_in_child([] {
                ASSERT_EQ(unsetenv("VEXMORA_DEVICE_VERIFY_SYSFS"), 0);
                vx_device *d = nullptr;
                int r = vx_device_new_from_syspath(&d, "/sys/class/net/lo");
                if (r == -ENODEV)
                        GTEST_SKIP() << "no sysfs with a loopback interface here";
                ASSERT_EQ(r, 0);
                OwnedDevice lo{d};
                EXPECT_TRUE(syspath_of(d).starts_with("/sys/devices/")) << syspath_of(d);
                const char *s;
                ASSERT_EQ(vx_device_get_subsystem(d, &s), 0);
                EXPECT_STREQ(s, "net");
                // The index is read, not assumed, and the identifier must be built from it: index
                // 1 gives n1. A network interface has no device number, so the last check wants
                // -ENOENT.
                int ifindex;
                ASSERT_EQ(vx_device_get_ifindex(d, &ifindex), 0);
                ASSERT_EQ(vx_device_get_device_id(d, &s), 0);
                EXPECT_EQ(std::string(s), "n" + std::to_string(ifindex));
                EXPECT_EQ(vx_device_get_devnum(d, nullptr), -ENOENT);
        });
}

TEST(VxDevice, UeventFile) {
        // Gives each uevent text a device directory of its own and compares the properties and the
        // device number that come out. A line that cannot be used is dropped without failing the
        // constructor.
        with_fake_sysfs([] {
                using Props = std::map<std::string, std::string>;
                // A major number has 12 bits, so 4096 is one too many, and a minor has 20, so
                // 1048576 is. One half of the pair is worth nothing without the other, and both
                // properties go. For a repeated key the later value wins: 7 and then 0x8 gives
                // major 8, while the property keeps the text as written.
                struct {
                        const char *uevent;
                        // DEVMODE=0999 fails for the digit 9 in an octal number, and 010000
                        // because it is 4096, above the largest mode 07777. DEVNAME is tidied and
                        // put below /dev, so sda becomes /dev/sda; a name that climbs out, lies
                        // elsewhere or means /dev itself is dropped.
                        Props properties;
                        dev_t devnum; // 0: none
                } cases[] = {
                        {"MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk\nDISKSEQ=9\n",
                         {{"MAJOR", "8"},
                          {"MINOR", "0"},
                          {"DEVNAME", "/dev/sda"},
                          {"DEVTYPE", "disk"},
                          {"DISKSEQ", "9"}},
                         makedev(8, 0)},
                        {"A=1\rB=2\r", {{"A", "1"}, {"B", "2"}}, 0},
                        {"\n\nFOO\nBAR=b\n", {{"BAR", "b"}}, 0},
                        {"FOO=\n", {{"FOO", ""}}, 0},
                        {"MAJOR=0\nMINOR=3\n", {}, 0},
                        {"MAJOR=4096\nMINOR=1\n", {}, 0},
                        {"MAJOR=7\nMINOR=1048576\n", {}, 0},
                        {"MINOR=1\n", {}, 0},
                        {"MAJOR=7\nMAJOR=0x8\nMINOR=1\n", {{"MAJOR", "0x8"}, {"MINOR", "1"}}, makedev(8, 1)},
                        {"DEVMODE=0660\n", {{"DEVMODE", "0660"}}, 0},
                        {"DEVMODE=0x1ff\n", {{"DEVMODE", "0x1ff"}}, 0},
                        {"DEVMODE=0999\n", {}, 0}, // octal
                        {"DEVMODE=010000\n", {}, 0},
                        {"DISKSEQ=0\n", {}, 0},
                        {"IFINDEX=0\nIFINDEX=x\n", {}, 0},
                        {"DEVNAME=../etc/passwd\nDEVNAME=/dev/\nDEVNAME=/tmp/x\nDEVNAME=.\nDEVNAME=/dev/.\n", {}, 0},
                        {"DEVNAME=/dev//sub/./node\n", {{"DEVNAME", "/dev/sub/node"}}, 0},
                        {"A=1\nB=2", {{"A", "1"}}, 0}, // the unended last line is not used
                };
                int n = 0;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.uevent);
                        // n numbers the directories in table order, so the first row becomes d0,
                        // which is used again after the loop.
                        std::string syspath = "/sys/devices/virtual/test/d" + std::to_string(n++);
                        make_device_dir(syspath, c.uevent, "test");
                        OwnedDevice d = device_at(syspath);
                        EXPECT_EQ(uevent_properties(d.get()), c.properties);
                        // Starts at 0 and must still be 0 where no number is expected, since the
                        // rows write 0 for none.
                        dev_t devnum = 0;
                        EXPECT_EQ(vx_device_get_devnum(d.get(), &devnum), c.devnum ? 0 : -ENOENT);
                        EXPECT_EQ(devnum, c.devnum);
                }

                OwnedDevice sda = device_at("/sys/devices/virtual/test/d0");
                const char *s;
                ASSERT_EQ(vx_device_get_devname(sda.get(), &s), 0);
                EXPECT_STREQ(s, "/dev/sda");
                ASSERT_EQ(vx_device_get_devtype(sda.get(), &s), 0);
                EXPECT_STREQ(s, "disk");
                uint64_t diskseq;
                ASSERT_EQ(vx_device_get_diskseq(sda.get(), &diskseq), 0);
                EXPECT_EQ(diskseq, 9u);
                EXPECT_TRUE(device_is_devtype(sda.get(), "disk"));
                EXPECT_EQ(vx_device_get_ifindex(sda.get(), nullptr), -ENOENT);

                // A write-only uevent file leaves the device without uevent data.
                make_device_dir("/sys/devices/virtual/test/wo", "MAJOR=8\nMINOR=1\nDEVNAME=sdb\n", "test");
                // Reading must fail even if the test runs as root, so the capabilities that
                // override file modes are dropped next. Both steps come after the table because
                // nothing here raises the capabilities again.
                ASSERT_EQ(chmod("/sys/devices/virtual/test/wo/uevent", 0200), 0);
                ASSERT_NO_FATAL_FAILURE(drop_dac_capabilities());
                // The directory itself is still a valid device: construction succeeds, and only
                // the data from the file is absent.
                OwnedDevice wo = device_at("/sys/devices/virtual/test/wo");
                EXPECT_EQ(vx_device_get_devname(wo.get(), &s), -ENOENT);
                EXPECT_EQ(vx_device_get_devnum(wo.get(), nullptr), -ENOENT);
                EXPECT_EQ(uevent_properties(wo.get()), Props{});
        });
}

// Checks the short identifier that also names a device's database record. A device number gives b
// or c with major and minor, an interface index gives n and the index, and the other devices get +
// with subsystem and name. The subsystem block is what makes 8:0 a b, while 4:64 in tty gets a c.
TEST(VxDevice, IdentifiersAndSubsystems) {
        with_fake_sysfs([] {
                struct {
                        const char *syspath;
                        const char *uevent;
                        // Devices below /sys/devices name their subsystem by a link. The other
                        // rows take it from where they lie: /sys/class/foo is itself a subsystem,
                        // /sys/module/foo belongs to module, and a directory below a bus's drivers
                        // belongs to drivers, with the bus added to the identifier as in
                        // +drivers:usb:hub.
                        const char *subsystem_link; // "": none
                        int error;
                        const char *id;
                        const char *subsystem;
                } cases[] = {
                        {"/sys/devices/virtual/block/sda", "MAJOR=8\nMINOR=0\n", "block", 0, "b8:0", "block"},
                        {"/sys/devices/virtual/block/sda/sda1", "MAJOR=8\nMINOR=1\n", "block", 0, "b8:1", "block"},
                        {"/sys/devices/virtual/tty/ttyS0", "MAJOR=4\nMINOR=64\n", "tty", 0, "c4:64", "tty"},
                        {"/sys/devices/virtual/net/eth0", "IFINDEX=2\n", "net", 0, "n2", "net"},
                        {"/sys/bus/usb/drivers/hub", "", "", 0, "+drivers:usb:hub", "drivers"},
                        {"/sys/devices/pci0000:00/0000:00:1f.2", "", "pci", 0, "+pci:0000:00:1f.2", "pci"},
                        {"/sys/devices/virtual/block/cciss!c0d0", "", "block", 0, "+block:cciss!c0d0", "block"},
                        {"/sys/class/foo", "", "", 0, "+subsystem:foo", "subsystem"},
                        {"/sys/module/foo", "", "", 0, "+module:foo", "module"},
                        {"/sys/devices/virtual/nothing", "", "", -ENOENT, nullptr, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.syspath);
                        make_device_dir(c.syspath, c.uevent, c.subsystem_link);
                        OwnedDevice d = device_at(c.syspath);
                        // EXPECT_STREQ treats two null pointers as equal, so starting from null
                        // lets the same checks serve the rows with a value and the one without.
                        const char *id = nullptr, *subsystem = nullptr;
                        // The ! in cciss!c0d0 stays in the identifier, unlike in the system name,
                        // and so the identifier can serve as a file name.
                        EXPECT_EQ(vx_device_get_device_id(d.get(), &id), c.error);
                        EXPECT_STREQ(id, c.id);
                        EXPECT_EQ(vx_device_get_subsystem(d.get(), &subsystem), c.subsystem ? 0 : -ENOENT);
                        EXPECT_STREQ(subsystem, c.subsystem);
                        // Asking for subsystem null means asking for a device without one, so the
                        // answer is true just for the last row.
                        EXPECT_EQ(device_in_subsystem(d.get(), nullptr), !c.subsystem);
                        if (c.subsystem) {
                                EXPECT_EQ(property(d.get(), "SUBSYSTEM"), c.subsystem);
                        }
                }

                // The driver is the last component of the driver link.
                make_device_dir("/sys/devices/virtual/block/sdx", "", "block");
                make_link("/sys/bus/scsi/drivers/sd", "/sys/devices/virtual/block/sdx/driver");
                OwnedDevice sdx = device_at("/sys/devices/virtual/block/sdx");
                const char *driver;
                ASSERT_EQ(vx_device_get_driver(sdx.get(), &driver), 0);
                EXPECT_STREQ(driver, "sd");
                EXPECT_EQ(property(sdx.get(), "DRIVER"), "sd");
                OwnedDevice sda = device_at("/sys/devices/virtual/block/sda");
                EXPECT_EQ(vx_device_get_driver(sda.get(), &driver), -ENOENT);
                EXPECT_EQ(vx_device_get_driver_subsystem(sda.get(), &driver), -ENOENT);
        });
}

// The number is the run of digits at the end of the name: ttyS10 gives 10 and 0000:00:1f.2 gives
// 2. A name made of digits alone, such as 1234, has no number and gives -ENOENT.
TEST(VxDevice, SysnameAndSysnum) {
        struct {
                const char *syspath;
                const char *sysname;
                const char *sysnum;
        } cases[] = {
                {"/sys/devices/x/sda1", "sda1", "1"},
                {"/sys/devices/x/ttyS10", "ttyS10", "10"},
                {"/sys/bus/pci/devices/0000:00:1f.2", "0000:00:1f.2", "2"},
                {"/sys/devices/x/1234", "1234", nullptr},
                {"/sys/class/net/lo", "lo", nullptr},
                {"/sys/devices/x/cciss!c0d0p1", "cciss/c0d0p1", "1"},
        };
        for (auto c : cases) {
                SCOPED_TRACE(c.syspath);
                // These directories need not exist: the questions about names are answered from
                // the path alone.
                OwnedDevice d = unverified_device(c.syspath);
                const char *sysname = nullptr, *sysnum = nullptr;
                EXPECT_EQ(vx_device_get_sysname(d.get(), &sysname), 0);
                EXPECT_STREQ(sysname, c.sysname);
                EXPECT_EQ(vx_device_get_sysnum(d.get(), &sysnum), c.sysnum ? 0 : -ENOENT);
                EXPECT_STREQ(sysnum, c.sysnum);
        }

        // A new syspath makes the names again.
        OwnedDevice d = unverified_device("/sys/devices/x/sda1");
        const char *s;
        // Asked before the path changes, so that a number remembered from sda1 would show up as 1
        // in place of 22.
        ASSERT_EQ(vx_device_get_sysnum(d.get(), &s), 0);
        ASSERT_EQ(device_set_syspath(d.get(), "/sys/devices/x/loop22", false), 0);
        ASSERT_EQ(vx_device_get_sysnum(d.get(), &s), 0);
        EXPECT_STREQ(s, "22");
        // Action and sequence number belong to an event, and this device was built from a path.
        EXPECT_EQ(vx_device_get_action(d.get(), nullptr), -ENOENT);
        EXPECT_EQ(vx_device_get_seqnum(d.get(), nullptr), -ENOENT);
        EXPECT_EQ(device_set_syspath(d.get(), "/run/x", false), -EINVAL);
        // A path with .. is refused even where it would still end below /sys, as /sys/devices/x/..
        // does.
        for (const char *climbing : {"/sys/devices/../../run/x", "/sys/..", "/sys/devices/x/.."})
                EXPECT_EQ(device_set_syspath(d.get(), climbing, false), -EINVAL) << climbing;
        EXPECT_EQ(vx_device_get_sysnum(d.get(), &s), 0);
        EXPECT_STREQ(s, "22") << "a refused path leaves the device as it was";

        // A device still being built from an event has no path to take names from.
        vx_device *bare = nullptr;
        ASSERT_EQ(device_new_aux(&bare), 0);
        OwnedDevice unnamed{bare};
        EXPECT_EQ(vx_device_get_sysname(bare, &s), -ENOENT);
}

TEST(VxDevice, ActionNames) {
        // Listed in the order of DeviceAction, because the loop uses one index for both. An action
        // added to the enumeration needs its name here at the same place, otherwise the loop runs
        // past the array.
        const char *names[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
        for (int i = 0; i < _VX_DEVICE_ACTION_MAX; i++) {
                EXPECT_STREQ(device_action_to_string(static_cast<DeviceAction>(i)), names[i]);
                EXPECT_EQ(device_action_from_string(names[i]), i);
        }
        // One step before the first action and one past the last: neither has a name, and both
        // give null.
        EXPECT_EQ(device_action_to_string(static_cast<DeviceAction>(-1)), nullptr);
        EXPECT_EQ(device_action_to_string(_VX_DEVICE_ACTION_MAX), nullptr);
        // Upper and lower case count as different, and null is refused like an unknown name.
        EXPECT_EQ(device_action_from_string("Add"), -EINVAL);
        EXPECT_EQ(device_action_from_string(nullptr), -EINVAL);

        // The table is printed to standard output, so the call has to stand between starting the
        // capture and fetching the text.
        testing::internal::CaptureStdout();
        dump_device_action_table();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "add\nremove\nchange\nmove\nonline\noffline\nbind\nunbind\n");
}

// Adding and removing bring a name to one form first: a relative name gets /dev/ in front, and
// doubled slashes and . parts go. Adding answers 1 for a new link and 0 for a known one; removing
// answers 1 for a link that was there and 0 otherwise.
TEST(VxDevice, DevlinksAndTheirProperty) {
        with_fake_sysfs([] {
                make_device_dir("/sys/devices/virtual/block/sda", "MAJOR=8\nMINOR=0\n", "block");
                OwnedDevice d = device_at("/sys/devices/virtual/block/sda");
                EXPECT_EQ(device_add_devlink(d.get(), "/dev/disk/by-id/a"), 1);
                EXPECT_EQ(device_add_devlink(d.get(), "disk/by-uuid/b"), 1);
                EXPECT_EQ(device_add_devlink(d.get(), "/dev//disk/by-id/./a"), 0);
                // The three refused names lie outside /dev, climb out of it, or come down to /dev
                // itself once tidied.
                EXPECT_EQ(device_add_devlink(d.get(), "/etc/passwd"), -EINVAL);
                EXPECT_EQ(device_add_devlink(d.get(), "/dev/../etc"), -EINVAL);
                EXPECT_EQ(device_add_devlink(d.get(), "/dev/./"), -EINVAL);
                EXPECT_EQ(devlinks(d.get()), (std::set<std::string>{"/dev/disk/by-id/a", "/dev/disk/by-uuid/b"}));
                EXPECT_TRUE(device_has_devlink(d.get(), "/dev/disk/by-uuid/b"));
                EXPECT_FALSE(device_has_devlink(d.get(), "disk/by-uuid/b")); // as given
                std::string v = property(d.get(), "DEVLINKS");
                // The two links may be joined in either order, so both texts are right.
                EXPECT_TRUE(v == "/dev/disk/by-id/a /dev/disk/by-uuid/b" ||
                            v == "/dev/disk/by-uuid/b /dev/disk/by-id/a")
                        << v;

                // Added as a relative name and stored in full, the link is found by either
                // spelling; the second call meets it already gone.
                EXPECT_EQ(device_remove_devlink(d.get(), "disk/by-uuid/b"), 1);
                EXPECT_EQ(device_remove_devlink(d.get(), "/dev/disk/by-uuid/b"), 0);
                EXPECT_EQ(property(d.get(), "DEVLINKS"), "/dev/disk/by-id/a");
                // Without links no stale DEVLINKS remains to travel on.
                EXPECT_EQ(device_remove_devlink(d.get(), "/dev/disk/by-id/a"), 1);
                EXPECT_EQ(property(d.get(), "DEVLINKS"), "<none>");
        });
}

// A device has a set of all its tags and a set of the current ones. A true last argument to
// device_add_tag() puts the tag into both, false only into the first. TAGS and CURRENT_TAGS show
// the two sets with a colon before and after each name.
TEST(VxDevice, TagsAndTheirProperties) {
        with_fake_sysfs([] {
                make_device_dir("/sys/devices/virtual/block/sda", "MAJOR=8\nMINOR=0\n", "block");
                OwnedDevice d = device_at("/sys/devices/virtual/block/sda");

                // A tag also names a directory in the tag index, and a file name holds at most 255
                // bytes: 256 letters are refused and 255 accepted. Dots, slashes and an empty tag
                // are refused too.
                struct {
                        std::string tag;
                        int error;
                } cases[] = {{"my-tag_1", 0},
                             {"a.b", -EINVAL},
                             {"a/b", -EINVAL},
                             {"", -EINVAL},
                             {".", -EINVAL},
                             {std::string(256, 'a'), -EINVAL},
                             {std::string(255, 'a'), 0}};
                for (const auto &c : cases)
                        EXPECT_EQ(device_add_tag(d.get(), c.tag.c_str(), false), c.error) << c.tag;

                // A new object, so that the tags accepted from the table do not appear in the
                // properties checked here.
                OwnedDevice sda = device_at("/sys/devices/virtual/block/sda");
                ASSERT_EQ(device_add_tag(sda.get(), "seat", true), 0);
                ASSERT_EQ(device_add_tag(sda.get(), "uaccess", false), 0);
                std::string tags = property(sda.get(), "TAGS");
                EXPECT_TRUE(tags == ":seat:uaccess:" || tags == ":uaccess:seat:") << tags;
                EXPECT_EQ(property(sda.get(), "CURRENT_TAGS"), ":seat:");
                EXPECT_EQ(vx_device_has_tag(sda.get(), "uaccess"), 1);
                EXPECT_EQ(vx_device_has_tag(sda.get(), "nope"), 0);

                // The tag properties follow the sets: an empty set leaves none behind from elsewhere.
                make_device_dir("/sys/devices/virtual/block/sdb", "MAJOR=8\nMINOR=16\nCURRENT_TAGS=:old:\n", "block");
                OwnedDevice sdb = device_at("/sys/devices/virtual/block/sdb");
                // Before a tag is added the property is simply what the uevent file said. The
                // change makes both properties afresh from the sets; a is not a current tag, so
                // CURRENT_TAGS disappears.
                EXPECT_EQ(property(sdb.get(), "CURRENT_TAGS"), ":old:");
                ASSERT_EQ(device_add_tag(sdb.get(), "a", false), 0);
                EXPECT_EQ(property(sdb.get(), "TAGS"), ":a:");
                EXPECT_EQ(property(sdb.get(), "CURRENT_TAGS"), "<none>");
        });
}

TEST(VxDevice, TypedPropertyValues) {
        with_fake_sysfs([] {
                make_device_dir("/sys/devices/virtual/block/sda", "MAJOR=8\nMINOR=0\n", "block");
                OwnedDevice d = device_at("/sys/devices/virtual/block/sda");
                for (auto [k, v] :
                     {std::pair{"YES", "yes"}, {"MAYBE", "maybe"}, {"NEG", "-5"}, {"HEX", "0x10"}, {"TEXT", "x"}})
                        ASSERT_EQ(device_add_property_aux(d.get(), k, v, false), 0);

                // An integer is not taken for a boolean here: -5 and 0x10 both fail as one, while
                // 0x10 reads as the integer 16 through its base prefix. A missing property stays
                // -ENOENT and an unsuitable text is -EINVAL, so callers can tell the two apart.
                struct {
                        const char *key;
                        int as_bool;
                        int as_int_error;
                        int as_int;
                } cases[] = {
                        {"YES", 1, -EINVAL, 0},  {"MAYBE", -EINVAL, -EINVAL, 0}, {"NEG", -EINVAL, 0, -5},
                        {"HEX", -EINVAL, 0, 16}, {"TEXT", -EINVAL, -EINVAL, 0},  {"MISSING", -ENOENT, -ENOENT, 0},
                };
                for (auto c : cases) {
                        SCOPED_TRACE(c.key);
                        EXPECT_EQ(device_get_property_bool(d.get(), c.key), c.as_bool);
                        // Set to 0 in each round and expected to stay 0 where the conversion
                        // fails.
                        int v = 0;
                        EXPECT_EQ(device_get_property_int(d.get(), c.key, &v), c.as_int_error);
                        EXPECT_EQ(v, c.as_int);
                }
        });
}

// An iteration holds only while its collection stays the same. After a change the next step
// answers null, which ends a loop, and a new first step starts afresh. The rows work on one device
// in turn, so each adds an entry of its own.
TEST(VxDevice, IterationsEndAfterAChange) {
        with_fake_sysfs([] {
                make_device_dir("/sys/devices/virtual/block/sda", "MAJOR=8\nMINOR=0\n", "block");
                OwnedDevice dev = device_at("/sys/devices/virtual/block/sda");
                vx_device *d = dev.get();
                // Two links and two tags are needed: the first step takes one entry, and the last
                // check of a round expects another to follow.
                ASSERT_EQ(device_add_devlink(d, "/dev/l1"), 1);
                ASSERT_EQ(device_add_devlink(d, "/dev/l2"), 1);
                ASSERT_EQ(device_add_tag(d, "t1", true), 0);
                ASSERT_EQ(device_add_tag(d, "t2", true), 0);
                fs::create_directories("/run/hevo/data");
                // Q: lines are current tags, and V:1 marks a record that keeps them apart from the
                // G: lines, which hold all tags.
                vxtest::write_file("/run/hevo/data/b8:0", "Q:t1\nQ:t2\nV:1\n"); // current tags of their own

                struct {
                        const char *what;
                        std::function<const char *()> first, next;
                        std::function<void()> change;
                } cases[] = {
                        {"properties", [d] { return vx_device_get_property_first(d, nullptr); },
                         [d] { return vx_device_get_property_next(d, nullptr); },
                         [d] { ASSERT_EQ(device_add_property_aux(d, "NEW", "1", false), 0); }},
                        {"tags", [d] { return vx_device_get_tag_first(d); }, [d] { return vx_device_get_tag_next(d); },
                         [d] { ASSERT_EQ(device_add_tag(d, "t3", false), 0); }},
                        {"current tags", [d] { return vx_device_get_current_tag_first(d); },
                         [d] { return vx_device_get_current_tag_next(d); },
                         [d] { ASSERT_EQ(device_add_tag(d, "t4", true), 0); }},
                        {"devlinks", [d] { return vx_device_get_devlink_first(d); },
                         [d] { return vx_device_get_devlink_next(d); },
                         [d] { ASSERT_EQ(device_add_devlink(d, "/dev/l3"), 1); }},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        ASSERT_NE(c.first(), nullptr);
                        c.change();
                        EXPECT_EQ(c.next(), nullptr);
                        EXPECT_NE(c.first(), nullptr); // a new iteration
                        EXPECT_NE(c.next(), nullptr);
                }
        });
}

// The device for the database tests: /sys/devices/virtual/block/sda, 8:0, identifier b8:0.
constexpr const char *SDA = "/sys/devices/virtual/block/sda";
// The file name is the device's identifier, so this path fits only as long as make_sda() uses the
// numbers 8 and 0 and the subsystem block.
constexpr const char *SDA_RECORD = "/run/hevo/data/b8:0";

void make_sda() {
        make_device_dir(SDA, "MAJOR=8\nMINOR=0\nDEVNAME=sda\n", "block");
}

// Keeps the sticky bit as well as the permissions, because the database marks persistence with it.
// A file that cannot be examined gives 0, which no expected mode equals.
mode_t file_mode(const char *path) {
        struct stat st;
        if (stat(path, &st) < 0)
                return 0;
        return st.st_mode & 07777;
}

// Writes a record from one object, reads it through a second, and then writes again what was read.
// An entry lost or changed on the way in or out shows up in one of the comparisons.
TEST(VxDeviceDb, RecordWrittenAndReadBack) {
        with_fake_sysfs([] {
                make_sda();
                OwnedDevice d = device_at(SDA);
                ASSERT_EQ(device_add_devlink(d.get(), "/dev/disk/by-id/ata-X"), 1);
                ASSERT_EQ(device_add_devlink(d.get(), "/dev/disk/by-uuid/U"), 1);
                device_set_devlink_priority(d.get(), -100);
                ASSERT_EQ(device_set_usec_initialized(d.get(), 1234567), 0);
                ASSERT_EQ(device_add_property_aux(d.get(), "ID_FS_TYPE", "ext4", true), 0);
                ASSERT_EQ(device_add_tag(d.get(), "seat", true), 0);
                ASSERT_EQ(device_update_db(d.get()), 0);

                // Links come first, then priority, time, properties, tags, current tags and the
                // version. Links are written without their /dev/. Data from the uevent file, such
                // as DEVNAME, is not in the record, since it can be read from sysfs again.
                const std::string tail = "L:-100\nI:1234567\nE:ID_FS_TYPE=ext4\nG:seat\nQ:seat\nV:1\n",
                                  a = "S:disk/by-id/ata-X\n", u = "S:disk/by-uuid/U\n";
                auto is_expected = [&](const std::string &s) { return s == a + u + tail || s == u + a + tail; };
                std::string record = vxtest::read_file(SDA_RECORD);
                EXPECT_TRUE(is_expected(record)) << record;
                EXPECT_EQ(file_mode(SDA_RECORD), 0644u);
                EXPECT_EQ(device_has_db(d.get()), 1);

                // A new object for the same path knows nothing of what was set on d, so its
                // answers come from the uevent file and the record.
                OwnedDevice back = device_at(SDA);
                EXPECT_EQ(vx_device_get_is_initialized(back.get()), 1);
                uint64_t usec;
                ASSERT_EQ(vx_device_get_usec_initialized(back.get(), &usec), 0);
                EXPECT_EQ(usec, 1234567u);
                EXPECT_EQ(property(back.get(), "USEC_INITIALIZED"), "1234567");
                int priority;
                ASSERT_EQ(device_get_devlink_priority(back.get(), &priority), 0);
                EXPECT_EQ(priority, -100);
                EXPECT_EQ(devlinks(back.get()),
                          (std::set<std::string>{"/dev/disk/by-id/ata-X", "/dev/disk/by-uuid/U"}));
                EXPECT_EQ(property(back.get(), "ID_FS_TYPE"), "ext4");
                EXPECT_EQ(vx_device_has_current_tag(back.get(), "seat"), 1);
                EXPECT_EQ(property(back.get(), "TAGS"), ":seat:");

                // What was read is written again, byte for byte; persistence is the sticky bit.
                device_set_db_persist(back.get());
                // The rewrite uses what back has read, so an entry that the reader dropped would
                // be missing from the file now.
                ASSERT_EQ(device_update_db(back.get()), 0);
                record = vxtest::read_file(SDA_RECORD);
                EXPECT_TRUE(is_expected(record)) << record;
                // The sticky bit is 01000, and added to the 0644 from before it gives 01644.
                EXPECT_EQ(file_mode(SDA_RECORD), 01644u);
                std::vector<std::string> names;
                for (const auto &e : fs::directory_iterator("/run/hevo/data"))
                        names.push_back(e.path().filename());
                EXPECT_EQ(names, std::vector<std::string>{"b8:0"}); // no temporary file left
        });
}

// An empty value is written as "E:KEY=", which reads back as a removal.
TEST(VxDeviceDb, EmptyValueDoesNotSurvive) {
        with_fake_sysfs([] {
                make_sda();
                OwnedDevice d = device_at(SDA);
                ASSERT_EQ(device_add_property_aux(d.get(), "EMPTY", "", false), 0);
                ASSERT_EQ(device_add_property_aux(d.get(), "EMPTY", "", true), 0);
                ASSERT_EQ(device_update_db(d.get()), 0);
                // The line is in the file, so the property is lost on reading and not on writing.
                EXPECT_EQ(vxtest::read_file(SDA_RECORD), "E:EMPTY=\nV:1\n");
                OwnedDevice back = device_at(SDA);
                EXPECT_EQ(property(back.get(), "EMPTY"), "<none>");
        });
}

// A line end inside a value or a link cannot be written as one line: the entry is left out rather than
// forging lines of the record.
TEST(VxDeviceDb, LineEndsForgeNoRecordLines) {
        with_fake_sysfs([] {
                make_sda();
                OwnedDevice d = device_at(SDA);
                // Written as it stands, this value would end its line after x and go on with a
                // second one, E:ID_FS_TYPE=forged, which a reader takes for a property.
                ASSERT_EQ(device_add_property_aux(d.get(), "ID_MODEL", "x\nE:ID_FS_TYPE=forged", true), 0);
                // A carriage return ends a line for the reader just as a newline does, so this
                // value has to be left out too.
                ASSERT_EQ(device_add_property_aux(d.get(), "ID_SERIAL", "y\rG:forged", true), 0);
                // The link is accepted in memory, hence the 1; it is left out only when the record
                // is written.
                ASSERT_EQ(device_add_devlink(d.get(), "/dev/disk/by-id/z\nQ:forged"), 1);
                ASSERT_EQ(device_add_property_aux(d.get(), "ID_FS_TYPE", "ext4", true), 0);
                ASSERT_EQ(device_update_db(d.get()), 0);
                EXPECT_EQ(vxtest::read_file(SDA_RECORD), "E:ID_FS_TYPE=ext4\nV:1\n");
        });
}

// Shows when a record has entries, is empty or does not exist. Four devices stand for the cases:
// an interface, a block device with a number, a device without one, and a device without a
// subsystem.
TEST(VxDeviceDb, WhatIsWritten) {
        with_fake_sysfs([] {
                make_sda();
                make_device_dir("/sys/devices/virtual/net/eth3", "IFINDEX=3\n", "net");
                make_device_dir("/sys/devices/virtual/foo/bar", "", "foo");

                // An interface records no links: they belong to device nodes.
                OwnedDevice eth = device_at("/sys/devices/virtual/net/eth3");
                ASSERT_EQ(device_add_devlink(eth.get(), "/dev/x"), 1);
                EXPECT_TRUE(device_should_have_db(eth.get()));
                ASSERT_EQ(device_update_db(eth.get()), 0);
                EXPECT_EQ(vxtest::read_file("/run/hevo/data/n3"), "V:1\n");

                // A node without anything to say gets an empty record, which still marks it initialized.
                OwnedDevice sda = device_at(SDA);
                ASSERT_EQ(vx_device_get_devnum(sda.get(), nullptr), 0);
                // A time alone does not count as something to record: the file stays empty and the
                // 5 is not kept. So the device read back is initialized but answers -ENODATA for
                // the time.
                ASSERT_EQ(device_set_usec_initialized(sda.get(), 5), 0);
                ASSERT_EQ(device_update_db(sda.get()), 0);
                EXPECT_TRUE(fs::exists(SDA_RECORD));
                EXPECT_EQ(vxtest::read_file(SDA_RECORD), "");
                OwnedDevice back = device_at(SDA);
                EXPECT_EQ(vx_device_get_is_initialized(back.get()), 1);
                EXPECT_EQ(vx_device_get_usec_initialized(back.get(), nullptr), -ENODATA);
                EXPECT_EQ(vx_device_get_tag_first(back.get()), nullptr);

                // Nothing to record and no number: the record goes, and a missing one is no error.
                OwnedDevice bar = device_at("/sys/devices/virtual/foo/bar");
                // Put there by hand under the identifier that subsystem foo and name bar give, to
                // stand for a record left from an earlier state. The update has to remove it
                // instead of writing a new one.
                vxtest::write_file("/run/hevo/data/+foo:bar", "E:OLD=1\n");
                EXPECT_FALSE(device_should_have_db(bar.get()));
                EXPECT_EQ(device_has_db(bar.get()), 1);
                EXPECT_EQ(device_update_db(bar.get()), 0);
                EXPECT_FALSE(fs::exists("/run/hevo/data/+foo:bar"));
                EXPECT_EQ(device_has_db(bar.get()), 0);
                EXPECT_EQ(device_delete_db(bar.get()), 0);

                // A device that no record can name.
                make_device_dir("/sys/devices/virtual/nothing", "", "");
                // Without a subsystem there is no identifier and so no file name. Asking whether
                // the device is initialized still gives 0, but writing fails with -ENOENT.
                OwnedDevice nothing = device_at("/sys/devices/virtual/nothing");
                EXPECT_EQ(vx_device_get_is_initialized(nothing.get()), 0);
                EXPECT_EQ(device_update_db(nothing.get()), -ENOENT);
        });
}

// A record is written under a temporary name and then renamed into place, so the rename is the
// step to make fail. The first update runs undisturbed, so that there is an old record whose
// removal can be seen.
TEST(VxDeviceDb, FailedRenameLeavesNoRecord) {
        with_fake_sysfs([] {
                make_sda();
                OwnedDevice d = device_at(SDA);
                ASSERT_EQ(device_add_tag(d.get(), "seat", true), 0);
                ASSERT_EQ(device_update_db(d.get()), 0);
                ASSERT_TRUE(fs::exists(SDA_RECORD));

                // A seccomp filter cannot be taken off a process once installed, so it goes into a
                // child. The child works on the same files, and the parent checks what is left of
                // them.
                vxtest::run_in_child([&] {
                        // The three rename calls are covered because the C library chooses which
                        // one to use. Some architectures have no SYS_rename, hence the condition.
                        ASSERT_EQ(vxtest::install_seccomp_faults({
#ifdef SYS_rename
                                          {SYS_rename, EIO},
#endif
                                          {SYS_renameat, EIO},
                                          {SYS_renameat2, EIO},
                                  }),
                                  0);
                        ASSERT_EQ(device_add_tag(d.get(), "uaccess", false), 0);
                        EXPECT_EQ(device_update_db(d.get()), -EIO);
                });
                EXPECT_TRUE(fs::is_empty("/run/hevo/data")); // neither the old record nor the temporary file
        });
}

TEST(VxDeviceDb, RecordsReadByHand) {
        with_fake_sysfs([] {
                make_sda();
                fs::create_directories("/run/hevo/data");
                OwnedDevice none = device_at(SDA);
                // Without a record the device is not initialized and its time is -EBUSY, unlike
                // the -ENODATA for a record that lacks the time line.
                EXPECT_EQ(vx_device_get_is_initialized(none.get()), 0);
                EXPECT_EQ(vx_device_get_usec_initialized(none.get(), nullptr), -EBUSY);

                using Props = std::vector<std::pair<const char *, const char *>>; // value "<none>": absent
                // A value starts after the first =, so A=b=c gives b=c, and an empty value removes
                // an earlier one. A line counts only once it is ended, by a newline or a carriage
                // return, so a last E:B=2 without an end is ignored. Unknown letters are passed
                // over. Numbers may carry a base prefix: I:0x10 is the time 16.
                struct {
                        const char *record;
                        Props properties;
                        // G:a alone makes a current as well. With V:1 the two sets are kept apart:
                        // then G:a is not current, while Q:a is, and a current tag counts among
                        // all tags too.
                        const char *tag = nullptr; // with the two answers below
                        int has_tag = 0, has_current_tag = 0;
                } cases[] = {
                        {"E:FOO\nE:BAR=1\n", {{"FOO", "<none>"}, {"BAR", "1"}}},
                        {"E:A=1\nE:A=\n", {{"A", "<none>"}}},
                        {"E:A=b=c\n", {{"A", "b=c"}}},
                        // A broken line never takes the next one with it.
                        {"X\nE:A=1\n", {{"A", "1"}}},
                        {"E:\nE:A=1\n", {{"A", "1"}}},
                        {"E:A=1\r\n\nE:B=2\r", {{"A", "1"}, {"B", "2"}}},
                        {"E:A=1\nE:B=2", {{"A", "1"}, {"B", "<none>"}}},
                        {"W:x\nZ:y\nE:A=1\n", {{"A", "1"}}},
                        {"I:0x10\nL:7\n", {{"USEC_INITIALIZED", "16"}}},
                        {"G:a.b\nG:ok\n", {{"TAGS", ":ok:"}}, "ok", 1, 1},
                        // Without a version the record has no current tags apart from all tags.
                        {"G:a\n", {}, "a", 1, 1},
                        {"G:a\nV:1\n", {{"CURRENT_TAGS", "<none>"}}, "a", 1, 0},
                        {"Q:a\nV:1\n", {{"CURRENT_TAGS", ":a:"}}, "a", 1, 1},
                        {"S:../etc\nS:disk//x\n", {{"DEVLINKS", "/dev/disk/x"}}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.record);
                        // The record is replaced and a new device made for each row, so each is
                        // read by an object that has seen no other record.
                        vxtest::write_file(SDA_RECORD, c.record);
                        OwnedDevice d = device_at(SDA);
                        EXPECT_EQ(vx_device_get_is_initialized(d.get()), 1);
                        for (auto [k, v] : c.properties)
                                EXPECT_EQ(property(d.get(), k), v) << k;
                        if (c.tag) {
                                EXPECT_EQ(vx_device_has_tag(d.get(), c.tag), c.has_tag);
                                EXPECT_EQ(vx_device_has_current_tag(d.get(), c.tag), c.has_current_tag);
                                const char *first = vx_device_get_current_tag_first(d.get());
                                // Both sides are booleans: the first current tag is the expected
                                // one just when the row says that the tag is current.
                                EXPECT_EQ(first && strcmp(first, c.tag) == 0, c.has_current_tag == 1);
                        }
                }
                vxtest::write_file(SDA_RECORD, "I:1234567\nL:-3\n");
                OwnedDevice d = device_at(SDA);
                int priority;
                ASSERT_EQ(device_get_devlink_priority(d.get(), &priority), 0);
                EXPECT_EQ(priority, -3);
                uint64_t since;
                ASSERT_EQ(vx_device_get_usec_since_initialized(d.get(), &since), 0);
                // The function read the clock before this line does, and the monotonic clock does
                // not run backwards. So its result is at most the time now minus the recorded
                // 1234567.
                EXPECT_LE(since, now(CLOCK_MONOTONIC) - 1234567);
        });
}

TEST(VxDeviceDb, TagIndex) {
        with_fake_sysfs([] {
                make_sda();
                // Two objects for one device stand for its state before and after a change: the
                // old one has tags a and b, the new one b and c.
                OwnedDevice old_dev = device_at(SDA), new_dev = device_at(SDA);
                for (const char *t : {"a", "b"})
                        ASSERT_EQ(device_add_tag(old_dev.get(), t, true), 0);
                for (const char *t : {"b", "c"})
                        ASSERT_EQ(device_add_tag(new_dev.get(), t, true), 0);
                auto entry = [](const char *tag) { return std::string("/run/hevo/tags/") + tag + "/b8:0"; };

                // With no earlier state there is nothing to remove, so the entries for a and b are
                // simply made.
                ASSERT_EQ(device_tag_index(old_dev.get(), nullptr, true), 0);
                EXPECT_TRUE(fs::exists(entry("a")));
                EXPECT_EQ(file_mode(entry("b").c_str()), 0444u);

                // a is only in the old set and goes, b is in both and stays, c is new and is made.
                // An entry is an empty file, as its directory and name already say which tag and
                // device it joins.
                ASSERT_EQ(device_tag_index(new_dev.get(), old_dev.get(), true), 0);
                EXPECT_FALSE(fs::exists(entry("a")));
                EXPECT_TRUE(fs::exists(entry("b")));
                EXPECT_TRUE(fs::exists(entry("c")));
                EXPECT_EQ(vxtest::read_file(entry("c")), "");

                // Removing takes only the new device's entries.
                vxtest::write_file(entry("a"), "");
                // With false the entries of the new device go, b and c. The one for a, put back by
                // hand, belongs to the old state alone and has to survive.
                ASSERT_EQ(device_tag_index(new_dev.get(), old_dev.get(), false), 0);
                EXPECT_TRUE(fs::exists(entry("a")));
                EXPECT_FALSE(fs::exists(entry("b")));
                EXPECT_FALSE(fs::exists(entry("c")));
                EXPECT_EQ(device_tag_index(new_dev.get(), nullptr, false), 0); // missing entries are no error
        });
}

// Node names through a temporary device, on a made-up sysfs.
TEST(VxDevice, NodeNamesFromAMadeUpSysfs) {
        // The device is found through its number link in /sys/dev/block, and its uevent data must
        // agree with the question. A different number, no number or a subsystem other than block
        // gives -ENXIO; a matching device without a node name gives -ENOENT.
        with_fake_sysfs([] {
                struct {
                        const char *name;
                        const char *uevent;
                        const char *subsystem;
                        int error;
                        const char *devname;
                } cases[] = {
                        {"plain", "MAJOR=7\nMINOR=%u\nDEVNAME=plain\nDEVTYPE=disk\n", "block", 0, "/dev/plain"},
                        {"absolute", "MAJOR=7\nMINOR=%u\nDEVNAME=/dev/abs\n", "block", 0, "/dev/abs"},
                        {"nonode", "MAJOR=7\nMINOR=%u\n", "block", -ENOENT, nullptr},
                        {"othernumber", "MAJOR=7\nMINOR=1000\nDEVNAME=o\n", "block", -ENXIO, nullptr},
                        {"nonumber", "DEVNAME=n\n", "block", -ENXIO, nullptr},
                        {"notblock", "MAJOR=7\nMINOR=%u\nDEVNAME=c\n", "mem", -ENXIO, nullptr},
                };
                // Each row gets a minor number of its own, and with it a link of its own. The row
                // "othernumber" is the fourth, so it is linked as 7:203 while its uevent file says
                // 1000.
                unsigned minor_num = 200;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        char uevent[256];
                        // The row's text serves as the format, and %u becomes the minor number.
                        // Rows without %u leave the argument unused, which snprintf() allows.
                        snprintf(uevent, sizeof(uevent), c.uevent, minor_num);
                        std::string dir = std::string("/sys/devices/virtual/") + c.subsystem + "/" + c.name;
                        make_device_dir(dir, uevent, c.subsystem);
                        // The link goes below dev/block for the mem row too, so that a question
                        // about a block device finds one that is not.
                        make_link(dir, "/sys/dev/block/7:" + std::to_string(minor_num));
                        char *s = nullptr;
                        // The counter moves on only here, after this row's uevent file and link
                        // have used it.
                        EXPECT_EQ(devname_from_devnum(S_IFBLK, makedev(7, minor_num++), &s), c.error);
                        EXPECT_STREQ(s, c.devname);
                        // The name belongs to the caller. In the failing rows s is still null,
                        // which free() accepts.
                        free(s);
                }
                char *s = nullptr;
                EXPECT_EQ(devname_from_devnum(S_IFBLK, makedev(7, 999), &s), -ENODEV); // no link
        });
}

} // namespace
