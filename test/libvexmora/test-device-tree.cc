// Parent and child devices on a made-up sysfs tree.
#include <gtest/gtest.h>

#include <errno.h>

#include <filesystem>
#include <map>
#include <string>

#include "device-private.h"
#include "fake-sysfs.h"
#include "poisoned.h"
#include "vexmora/vx-device.h"

namespace {

namespace fs = std::filesystem;
using vxtest::device_at;
using vxtest::make_device_dir;
using vxtest::make_link;
using vxtest::with_fake_sysfs;

// Checks how devices find their parents and children, on a tree that make_tree() builds anew for
// each test. Parent lookups climb from a directory and step over those that are no devices, while
// child listings descend to the nearest devices. The helpers syspath_of() and children() turn
// objects into paths, so results can be compared with the constants here, which nest from PLATFORM
// down to SDA1.
constexpr const char *PLATFORM = "/sys/devices/platform";
constexpr const char *CTRL = "/sys/devices/platform/ctrl";
constexpr const char *SDA = "/sys/devices/platform/ctrl/host0/block/sda";
constexpr const char *SDA1 = "/sys/devices/platform/ctrl/host0/block/sda/sda1";

// A controller whose disk lies behind two directories that are no devices (host0, block), a partition,
// an attribute directory and links to a driver (a directory of sysfs) and to nowhere.
void make_tree() {
        // Empty data and no subsystem still make a device: PLATFORM is expected as the parent of
        // CTRL.
        make_device_dir(PLATFORM, "");
        make_device_dir(CTRL, "DRIVER=ahci\n", "platform");
        make_device_dir(SDA, "MAJOR=8\nMINOR=0\nDEVTYPE=disk\n", "block");
        make_device_dir(SDA1, "MAJOR=8\nMINOR=1\nDEVTYPE=partition\n", "block");
        // A plain directory without device data, so asking for "queue" as a child of the disk has
        // to give -ENODEV although the path exists.
        fs::create_directories(std::string(SDA) + "/queue");
        fs::create_directories("/sys/bus/platform/drivers/ahci");
        // The target is relative to the directory of the link: three steps up from
        // /sys/devices/platform/ctrl is /sys, which leads to the driver directory created above.
        make_link("../../../bus/platform/drivers/ahci", std::string(CTRL) + "/driver");
        make_link("../../../firmware/nowhere", std::string(CTRL) + "/firmware_node");
}

std::string syspath_of(vx_device *d) {
        const char *p = nullptr;
        return d && vx_device_get_syspath(d, &p) == 0 ? p : "<none>";
}

// Copies each suffix and path into the map before asking for the next child. A map has no listing
// order, so the tests do not depend on the order in which children are found.
std::map<std::string, std::string> children(vx_device *d) {
        std::map<std::string, std::string> m;
        const char *suffix;
        for (vx_device *c = vx_device_get_child_first(d, &suffix); c; c = vx_device_get_child_next(d, &suffix))
                m[suffix] = syspath_of(c);
        return m;
}

TEST(DeviceTree, Parents) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDevice sda1 = device_at(SDA1), ctrl = device_at(CTRL), platform = device_at(PLATFORM);

                struct {
                        vx_device *child;
                        int error;
                        const char *parent;
                } cases[] = {
                        {sda1.get(), 0, SDA},
                        {ctrl.get(), 0, PLATFORM},
                        {platform.get(), -ENOENT, nullptr}, // searched up to /sys
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(syspath_of(c.child));
                        vxtest::Poisoned<vx_device *> p;
                        // Has to be fatal: on an unexpected error the lines below would pass a
                        // parent that was never set to syspath_of().
                        ASSERT_EQ(vx_device_get_parent(c.child, p.put()), c.error);
                        if (c.parent)
                                EXPECT_EQ(syspath_of(p.get()), c.parent);
                        else
                                EXPECT_TRUE(p.untouched());
                }

                // The disk's parent steps over host0/block; the answer is kept in the child.
                vx_device *disk, *again, *above;
                // From SDA the search tries host0/block and host0, neither of which is a device,
                // and stops at CTRL. The parents are borrowed from the child and not wrapped in an
                // OwnedDevice, so sda1 has to outlive them.
                ASSERT_EQ(vx_device_get_parent(sda1.get(), &disk), 0);
                ASSERT_EQ(vx_device_get_parent(disk, &above), 0);
                EXPECT_EQ(syspath_of(above), CTRL);
                ASSERT_EQ(vx_device_get_parent(sda1.get(), &again), 0);
                EXPECT_EQ(disk, again);
                EXPECT_EQ(vx_device_get_parent(nullptr, &again), -EINVAL);
        });
}

TEST(DeviceTree, ParentOfSubsystemAndType) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDevice sda1 = device_at(SDA1);
                // The search begins at the parent of sda1, so "partition" finds nothing although
                // sda1 itself is one. For "platform" it passes SDA, whose subsystem is block, and
                // stops at CTRL. A null devtype accepts any type, but a null subsystem is an
                // error.
                struct {
                        const char *subsystem, *devtype;
                        int error;
                        const char *found;
                } cases[] = {
                        {"block", "disk", 0, SDA},
                        {"block", nullptr, 0, SDA}, // the first block ancestor, never the partition itself
                        {"block", "partition", -ENOENT, nullptr},
                        {"platform", nullptr, 0, CTRL},
                        {"usb", nullptr, -ENOENT, nullptr},
                        {nullptr, nullptr, -EINVAL, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.subsystem ? c.subsystem : "(null)") + " " +
                                     (c.devtype ? c.devtype : "(null)"));
                        vxtest::Poisoned<vx_device *> p;
                        EXPECT_EQ(vx_device_get_parent_with_subsystem_devtype(sda1.get(), c.subsystem, c.devtype,
                                                                              p.put()),
                                  c.error);
                        if (c.found)
                                EXPECT_EQ(syspath_of(p.get()), c.found);
                        else
                                EXPECT_TRUE(p.untouched());
                }
        });
}

TEST(DeviceTree, Children) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDevice ctrl = device_at(CTRL), sda = device_at(SDA);

                // Only the nearest devices; one behind directories that are none is keyed by its path; a
                // link to a directory of sysfs is one, a dangling link is skipped.
                EXPECT_EQ(children(ctrl.get()), (std::map<std::string, std::string>{
                                                        {"host0/block/sda", SDA},
                                                        {"driver", "/sys/bus/platform/drivers/ahci"},
                                                }));
                // The disk's queue directory is not listed, because it is no device and holds
                // none.
                EXPECT_EQ(children(sda.get()), (std::map<std::string, std::string>{{"sda1", SDA1}}));

                // Once listed, a child asked for by its path is the listed object.
                const char *suffix;
                // The listing has to come before vx_device_new_child(), since the test is about
                // getting back an object that is already listed. first is borrowed from sda, while
                // c is handed to an owner.
                vx_device *first = vx_device_get_child_first(sda.get(), &suffix);
                vx_device *c = nullptr;
                ASSERT_EQ(vx_device_new_child(&c, sda.get(), "sda1"), 0);
                OwnedDevice child{c};
                EXPECT_EQ(c, first);

                // Both paths with ".." lead back to SDA, which exists, so -EINVAL comes from the
                // form of the name and not from a failed lookup. Names of the right form that lead
                // to no device give -ENODEV.
                struct {
                        const char *suffix;
                        int error;
                } cases[] = {
                        {"../sda", -EINVAL},
                        {"sda1/../../sda", -EINVAL},
                        {"queue", -ENODEV},
                        {"missing", -ENODEV},
                };
                for (const auto &k : cases) {
                        SCOPED_TRACE(k.suffix);
                        vxtest::Poisoned<vx_device *> p;
                        EXPECT_EQ(vx_device_new_child(p.put(), sda.get(), k.suffix), k.error);
                        EXPECT_TRUE(p.untouched());
                }

                // A device without children, and one whose directory went away, list nothing.
                OwnedDevice sda1 = device_at(SDA1);
                EXPECT_EQ(vx_device_get_child_first(sda1.get(), &suffix), nullptr);
                make_device_dir("/sys/devices/platform/gone", "");
                // The object has to be created while the directory still exists, so that the
                // listing and not the creation meets the missing directory.
                OwnedDevice gone = device_at("/sys/devices/platform/gone");
                fs::remove_all("/sys/devices/platform/gone");
                // Set to a non-null text first, to show that a listing without children resets the
                // suffix to null and does not leave the old value behind.
                suffix = "poison";
                EXPECT_EQ(vx_device_get_child_first(gone.get(), &suffix), nullptr);
                EXPECT_EQ(suffix, nullptr);
        });
}

} // namespace
