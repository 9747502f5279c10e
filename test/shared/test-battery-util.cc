// AC power and low battery, judged from made-up power supply and Type-C devices in a private sysfs.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "battery-util.h"
#include "fake-sysfs.h"
#include "files.h"
#include "log-capture.h"
#include "log.h"

using namespace vxtest;

namespace {

// An attribute file that exists but cannot be read.
constexpr const char *UNREADABLE = "(unreadable)";

// One made-up supply as plain data. Nothing touches the file system until make_machine() turns it
// into directories and files, so the helpers below can copy and change a Supply freely.
struct Supply {
        // Ends the supply's path, so it is the sysname that the log messages and the listing show,
        // such as "BAT0" or "hid-mouse".
        std::string name;
        // File name and content. The content UNREADABLE is a marker: make_machine() takes the read
        // permission away from that file. An attribute that is not in the list has no file at all,
        // which is a different case for the code under test.
        std::vector<std::pair<std::string, std::string>> attrs;
        std::vector<std::string> ports; // "power_role" of each Type-C port below the supply's parent
};

// The state is text rather than a bool so that a case can also pass what does not parse, such as
// "yes".
Supply adapter(const char *online) {
        return {"AC", {{"type", "Mains"}, {"online", online}}, {}};
}
// Present and without a "scope" attribute, so by default it counts as a battery of the machine
// itself. Cases change that through with() and without().
Supply battery(const char *name, const char *status, const char *capacity) {
        return {name, {{"type", "Battery"}, {"present", "1"}, {"status", status}, {"capacity", capacity}}, {}};
}
// Works on its own copy and returns it, so calls can be nested around battery() or adapter(). An
// attribute that is there is replaced, another is appended: "present" turns from "1" to "0" in
// place, while "scope" is added at the end. Either way a name stays unique in the list.
Supply with(Supply s, const char *attr, const char *value) {
        for (auto &[k, v] : s.attrs)
                if (k == attr) {
                        v = value;
                        return s;
                }
        s.attrs.emplace_back(attr, value);
        return s;
}
// Leaves the attribute's file out altogether, so reading it gives -ENOENT, unlike UNREADABLE,
// where the file is there. A name that is not in the list changes nothing.
Supply without(Supply s, const char *attr) {
        std::erase_if(s.attrs, [&](auto &a) { return a.first == attr; });
        return s;
}
// One Type-C port for each element of ports. With an empty list no typec directory is made, which
// is the "USB supply without ports" case.
Supply usb(const char *name, const char *online, std::vector<std::string> ports) {
        return {name, {{"type", "USB"}, {"online", online}}, std::move(ports)};
}

// Every supply below a platform device of its own, the Type-C ports beside it; returns the supplies' paths.
std::vector<std::string> make_machine(const std::vector<Supply> &supplies) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < supplies.size(); i++) {
                const Supply &s = supplies[i];
                // The index gives each supply a parent of its own. Ports are looked for beside the
                // supply, so with a shared parent the source port of "usb-c" would count for
                // "usb-a" too.
                std::string parent = "/sys/devices/platform/supply" + std::to_string(i);
                make_device_dir(parent, "");
                std::string syspath = parent + "/power_supply/" + s.name;
                make_class_device(syspath, "power_supply", s.attrs);
                for (auto &[attr, value] : s.attrs)
                        if (value == UNREADABLE) {
                                // Mode 0200 keeps the file but drops its read permission. If chmod
                                // failed unnoticed, the marker text itself would be read as an
                                // ordinary value, and the case would test something else.
                                EXPECT_EQ(chmod((syspath + "/" + attr).c_str(), 0200), 0);
                        }
                for (size_t j = 0; j < s.ports.size(); j++) {
                        // Both indexes go into the name, so that ports of different supplies do
                        // not share a sysname: the first port of supply 0 is port00, that of
                        // supply 1 is port10.
                        std::string port = parent + "/typec/port" + std::to_string(i) + std::to_string(j);
                        if (s.ports[j] == UNREADABLE) {
                                make_class_device(port, "typec");
                                // A directory in place of the attribute file: it exists, but
                                // reading it fails with EISDIR, the "Is a directory" in the
                                // message that the case expects.
                                make_dirs(port + "/power_role");
                        } else
                                make_class_device(port, "typec", {{"power_role", s.ports[j]}});
                }
                // Pushed in the order of the supplies, so paths[i] belongs to supplies[i]. The
                // capacity test below relies on that.
                paths.push_back(syspath);
        }
        return paths;
}

} // namespace

// Runs both functions on the same machine for each row. The rows fix the borders: 5% still counts
// as low and 6% does not, one battery above the threshold outweighs a low one, and a capacity that
// cannot be read or is out of range gives 0 for low even beside a battery at 2%.
TEST(BatteryUtil, AcPowerAndLowBattery) {
        struct {
                const char *what;
                std::vector<Supply> supplies;
                // Exact return values, 1 for yes and 0 for no. No row expects an error, so an
                // unreadable or malformed attribute must still end in one of the two.
                int ac, low;
                const char *ac_log = nullptr;  // logged by on_ac_power (debug)
                const char *low_log = nullptr; // logged by battery_is_discharging_and_low at info level or above
        } const cases[] = {
                {"no supplies", {}, 1, 0, "No power supply reported online and no discharging battery found"},
                {"adapter offline, battery discharging",
                 {adapter("0"), battery("BAT0", "Discharging", "50")},
                 0,
                 0,
                 "BAT0: The power supply is a battery and currently discharging."},
                {"adapter online",
                 {adapter("1"), battery("BAT0", "Discharging", "3")},
                 1,
                 0,
                 "AC: The power supply is currently online."},
                {"only a peripheral's battery",
                 {adapter("0"), with(battery("hid-mouse", "Discharging", "50"), "scope", "Device")},
                 1,
                 0,
                 "hid-mouse: The power supply is a device battery, ignoring device."},
                {"a peripheral's battery beside a low one",
                 {adapter("0"), battery("BAT0", "Discharging", "4"),
                  with(battery("hid-mouse", "Discharging", "50"), "scope", "Device")},
                 0,
                 1,
                 nullptr,
                 "BAT0: Found battery with capacity below threshold (4% <= 5%)."},
                {"USB port in source mode",
                 {usb("usb-c", "1", {"sink [source]"}), battery("BAT0", "Discharging", "50")},
                 0,
                 0,
                 "usb-c: USB power supply is in source mode, ignoring device."},
                {"USB port in sink mode",
                 {usb("usb-c", "1", {"[sink] source"}), battery("BAT0", "Discharging", "50")},
                 1,
                 0,
                 "The USB type-C device has at least one port in power sink mode."},
                {"USB supply without ports, online",
                 {usb("usb-c", "1", {}), battery("BAT0", "Discharging", "50")},
                 1,
                 0,
                 "assuming the device is in power sink mode."},
                {"USB supply without ports, offline",
                 {usb("usb-c", "0", {}), battery("BAT0", "Discharging", "50")},
                 0,
                 0},
                // Another supply's source port is not this one's.
                {"source port of another USB supply",
                 {usb("usb-a", "1", {}), usb("usb-c", "1", {"sink [source]"}), battery("BAT0", "Discharging", "50")},
                 1,
                 0},
                {"unreadable power role",
                 {usb("usb-c", "1", {UNREADABLE}), battery("BAT0", "Discharging", "50")},
                 1,
                 0,
                 "Failed to read 'power_role' sysfs attribute, ignoring: Is a directory"},
                {"unreadable type",
                 {with(adapter("1"), "type", UNREADABLE), battery("BAT0", "Discharging", "50")},
                 0,
                 0,
                 "AC: Failed to read 'type' sysfs attribute, ignoring device"},
                {"unparsable online",
                 {adapter("yes"), battery("BAT0", "Discharging", "50")},
                 0,
                 0,
                 "Failed to query 'online' sysfs attribute, ignoring device: Invalid argument"},
                {"unreadable status counts as discharging",
                 {adapter("0"), battery("BAT0", UNREADABLE, "50")},
                 0,
                 0,
                 "Failed to read 'status' sysfs attribute, assuming the battery is discharging"},
                {"battery charging",
                 {adapter("0"), battery("BAT0", "Charging", "3")},
                 1,
                 0,
                 "The battery status is 'Charging'"},
                {"battery not present",
                 {adapter("0"), with(battery("BAT0", "Discharging", "3"), "present", "0")},
                 1,
                 0,
                 "The battery is not present, ignoring the power supply."},
                // Assumed present for AC power, but only a battery known to be present is weighed as low.
                {"battery without 'present'",
                 {adapter("0"), without(battery("BAT0", "Discharging", "3"), "present")},
                 0,
                 0,
                 "assuming the battery is present"},
                {"unreadable scope",
                 {adapter("0"), with(battery("BAT0", "Discharging", "5"), "scope", UNREADABLE)},
                 0,
                 1},
                {"at the low level", {adapter("0"), battery("BAT0", "Discharging", "5")}, 0, 1},
                {"one above the low level", {adapter("0"), battery("BAT0", "Discharging", "6")}, 0, 0},
                {"low and full batteries",
                 {adapter("0"), battery("BAT0", "Discharging", "3"), battery("BAT1", "Discharging", "50")},
                 0,
                 0,
                 nullptr,
                 "BAT1: Found battery with capacity above threshold (50% > 5%)."},
                {"capacity out of range",
                 {adapter("0"), battery("BAT0", "Discharging", "101")},
                 0,
                 0,
                 nullptr,
                 "Found battery with unreadable state, assuming not in low battery state."},
                {"unreadable capacity beside a low one",
                 {adapter("0"), battery("BAT0", "Discharging", "2"), battery("BAT1", "Discharging", UNREADABLE)},
                 0,
                 0,
                 nullptr,
                 "Found battery with unreadable state"},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                // A sysfs for each row, since every machine starts again at supply0 and would
                // otherwise mix with the one before.
                with_fake_sysfs([&] {
                        make_machine(c.supplies);
                        // No row expects -1, so a call that did not happen cannot pass for a
                        // result.
                        int ac = -1, low = -1;
                        std::string log = capture_log([&] { ac = on_ac_power(); });
                        EXPECT_EQ(ac, c.ac);
                        if (c.ac_log) {
                                EXPECT_LOGGED(log, c.ac_log);
                        }
                        // Overwrites the first log, so a message from on_ac_power() cannot satisfy
                        // low_log.
                        log = capture_log([&] {
                                // Drops debug messages for this capture. A low_log that is found
                                // was therefore logged at info level or above, which is part of
                                // what the row demands.
                                log_set_max_level(LOG_INFO);
                                low = battery_is_discharging_and_low();
                        });
                        EXPECT_EQ(low, c.low);
                        if (c.low_log) {
                                EXPECT_LOGGED(log, c.low_log);
                        }
                });
        }
}

TEST(BatteryUtil, CapacityAndTheBatteriesListed) {
        with_fake_sysfs([] {
                // The order matters: expected[] below is matched to these supplies by index.
                std::vector<std::string> paths = make_machine({
                        adapter("1"),
                        battery("BAT0", "Full", "100"),
                        battery("BAT1", "Discharging", "101"),
                        battery("BAT2", "Discharging", "-1"),
                        battery("BAT3", "Discharging", "many"),
                        without(battery("BAT4", "Discharging", "0"), "capacity"),
                        battery("BAT5", "Discharging", "0"),
                        with(battery("hid-mouse", "Discharging", "7"), "scope", "Device"),
                        with(battery("BAT6", "Discharging", "7"), "present", "0"),
                });
                // The leading -1 only fills the adapter's place. After it come BAT0 to BAT5: 100
                // and 0 are the valid ends of the range, "101" and "-1" are out of range, "many"
                // is no number, and BAT4 has no capacity file.
                const int expected[] = {-1, 100, -ERANGE, -ERANGE, -EINVAL, -ENOENT, 0};
                // Starts at 1 to pass over the adapter and ends at index 6, BAT5. The mouse and
                // BAT6 have no expected capacity, they are there for the listing below.
                for (size_t i = 1; i < std::size(expected); i++) {
                        OwnedDevice d = device_at(paths[i]);
                        EXPECT_EQ(battery_read_capacity_percentage(d.get()), expected[i]) << paths[i];
                }

                vx_device_enumerator *e = nullptr;
                ASSERT_EQ(battery_enumerator_new(&e), 0);
                // Takes over e only after the assertion has shown that the call succeeded; e stays
                // usable as a plain pointer while owned lives.
                OwnedDeviceEnumerator owned{e};
                std::vector<std::string> listed;
                for (vx_device *d = vx_device_enumerator_get_device_first(e); d;
                     d = vx_device_enumerator_get_device_next(e)) {
                        const char *name;
                        ASSERT_EQ(vx_device_get_sysname(d, &name), 0);
                        listed.push_back(name);
                }
                // Left out are the adapter, the mouse with scope "Device" and BAT6, which is not
                // present. A bad or missing capacity does not keep a battery off the list, as BAT1
                // to BAT4 show. The vectors are compared in order, so the order of enumeration is
                // checked too.
                EXPECT_EQ(listed, (std::vector<std::string>{"BAT0", "BAT1", "BAT2", "BAT3", "BAT4", "BAT5"}));
        });
}
