// How the machine is powered, from the kernel's power supply devices as the device enumerator lists them.
#include "battery-util.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "device-private.h"
#include "log.h"
#include "string-util.h"

// Messages about one supply name it twice: as the line's prefix, for whoever reads the console, and as
// the DEVICE= field, for whoever searches the journal.
_printf_(7, 8) static int log_supply_internal(vx_device *device, int level, int error, const char *file, int line,
                                              const char *func, const char *format, ...) {
        // Stays null when the name cannot be looked up; the message then goes out without a prefix
        // and without the DEVICE= field.
        const char *sysname = nullptr;
        {
                // The inner block puts errno back at its closing brace, so a failed name lookup
                // does not disturb the value the caller had.
                PROTECT_ERRNO;
                (void) vx_device_get_sysname(device, &sysname);
        }
        va_list ap;
        va_start(ap, format);
        int r = log_object_internalv(level, error, file, line, func, sysname ? "DEVICE=" : nullptr, sysname, nullptr,
                                     nullptr, format, ap);
        va_end(ap);
        return r;
}

// Level and error are evaluated once, but the format arguments only when the level is enabled, so
// they must have no side effects that the caller relies on. With the level disabled the device is
// not touched either. Both branches yield a negative errno, which lets a caller log and return in
// one statement, as battery_read_capacity_percentage() does.
#define log_supply_full_errno(device, level, error, ...)                                                               \
        ({                                                                                                             \
                int _level = (level), _e = (error);                                                                    \
                (log_get_max_level() >= LOG_PRI(_level))                                                               \
                        ? log_supply_internal(device, _level, _e, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__)       \
                        : -ERRNO_VALUE(_e);                                                                            \
        })
// For messages without an error: passes 0 and discards the result, so it serves only as a
// statement.
#define log_supply_full(device, level, ...) ((void) log_supply_full_errno(device, level, 0, __VA_ARGS__))
#define log_supply_debug_errno(device, error, ...) log_supply_full_errno(device, LOG_DEBUG, error, __VA_ARGS__)
#define log_supply_debug(device, ...) log_supply_full(device, LOG_DEBUG, __VA_ARGS__)

// A new enumerator of the subsystem, listing devices the device manager has not handled yet too.
static int enumerator_new_for(const char *subsystem, vx_device_enumerator **ret) {
        // The owner frees the enumerator on each early return. The pointer moves to *ret only
        // after the last match is added, so on failure *ret is left as it was.
        OwnedDeviceEnumerator e;
        int r = vx_device_enumerator_new(e.put());
        if (r < 0)
                return r;
        r = vx_device_enumerator_allow_uninitialized(e.get());
        if (r < 0)
                return r;
        r = vx_device_enumerator_add_match_subsystem(e.get(), subsystem, true);
        if (r < 0)
                return r;
        *ret = TAKE_PTR(e);
        return 0;
}

// A USB supply feeds the machine unless the type-C ports of its parent all act as power sources.
static int device_is_power_sink(vx_device *device) {
        // Returns 1 for a sink, 0 for a source or -errno. on_ac_power() skips the supply on 0 and
        // on an error, so only a 1 lets its "online" attribute count.
        OwnedDeviceEnumerator e;
        int r = enumerator_new_for("typec", e.put());
        if (r < 0)
                return r;
        vx_device *parent;
        r = vx_device_get_parent(device, &parent);
        if (r < 0)
                return r;
        // The supply itself carries no role. Limiting the search to devices below its parent finds
        // the ports that belong to it and keeps those of other controllers out.
        r = vx_device_enumerator_add_match_parent(e.get(), parent);
        if (r < 0)
                return r;

        bool found_source = false, found_sink = false;
        for (vx_device *port = vx_device_enumerator_get_device_first(e.get()); port;
             port = vx_device_enumerator_get_device_next(e.get())) {
                const char *role;
                r = vx_device_get_sysattr_value(port, "power_role", &role);
                // Not every device of the subsystem has a power role, so a missing attribute is
                // normal and is passed over without a message.
                if (r == -ENOENT)
                        continue;
                if (r < 0) {
                        log_supply_debug_errno(port, r, "Failed to read 'power_role' sysfs attribute, ignoring: %m");
                        continue;
                }
                // The kernel lists the possible roles and brackets the active one. "source [sink]"
                // fails this test and matches "[sink]" below; searching for the bare word "source"
                // would wrongly match it here.
                if (strstr(role, "[source]")) {
                        log_supply_debug(port, "The USB type-C port is in power source mode.");
                        found_source = true;
                } else if (strstr(role, "[sink]")) {
                        log_supply_debug(port, "The USB type-C port is in power sink mode.");
                        found_sink = true;
                }
        }

        // A sink outweighs any number of sources: one port at "[sink]" and another at "[source]"
        // give 1, since power can still come in through the first.
        if (found_sink) {
                log_supply_debug(device, "The USB type-C device has at least one port in power sink mode.");
                return 1;
        }
        if (found_source) {
                log_supply_debug(device, "All USB type-C ports are in power source mode.");
                return 0;
        }
        // Reached when there are no ports or none gave a usable role. Answering 1 keeps the supply
        // in play, and its "online" attribute then decides.
        log_supply_debug(device, "The USB type-C device has no port in power source mode, assuming the device is in "
                                 "power sink mode.");
        return 1;
}

// Leans towards true: an attribute that cannot be read does not rule the battery out, only one
// that was read and speaks against it does.
static bool battery_is_discharging(vx_device *device) {
        const char *v;
        // Scope "Device" marks the battery of a peripheral, such as a wireless mouse, which does
        // not power the machine. Many supplies have no scope at all, so -ENOENT passes silently.
        int r = vx_device_get_sysattr_value(device, "scope", &v);
        if (r < 0 && r != -ENOENT)
                log_supply_debug_errno(device, r, "Failed to read 'scope' sysfs attribute, ignoring: %m");
        else if (r >= 0 && streq(v, "Device")) {
                log_supply_debug(device, "The power supply is a device battery, ignoring device.");
                return false;
        }

        // Three outcomes: negative for unreadable or missing, which counts as present, 0 for an
        // empty slot, and positive for a battery that is there.
        r = device_get_sysattr_bool(device, "present");
        if (r < 0)
                log_supply_debug_errno(device, r,
                                       "Failed to read 'present' sysfs attribute, assuming the battery is present: %m");
        else if (r == 0) {
                log_supply_debug(device, "The battery is not present, ignoring the power supply.");
                return false;
        }

        r = vx_device_get_sysattr_value(device, "status", &v);
        if (r < 0) {
                log_supply_debug_errno(
                        device, r, "Failed to read 'status' sysfs attribute, assuming the battery is discharging: %m");
                return true;
        }
        // "Charging", "Full", "Not charging" and "Unknown" all end here. If no supply is online
        // either, on_ac_power() then falls through to its AC default.
        if (!streq(v, "Discharging")) {
                log_supply_debug(device,
                                 "The battery status is '%s', assuming the battery is not used as a power source of "
                                 "this machine.",
                                 v);
                return false;
        }
        return true;
}

// Sorts the supplies into online ones and discharging batteries, then weighs the two findings
// after the loop. A supply that cannot be read is skipped, so only a failure of the enumeration
// itself is returned.
int on_ac_power(void) {
        OwnedDeviceEnumerator e;
        int r = enumerator_new_for("power_supply", e.put());
        if (r < 0)
                return r;

        bool found_online = false, found_discharging_battery = false;
        for (vx_device *device = vx_device_enumerator_get_device_first(e.get()); device;
             device = vx_device_enumerator_get_device_next(e.get())) {
                const char *type;
                r = vx_device_get_sysattr_value(device, "type", &type);
                if (r < 0) {
                        log_supply_debug_errno(device, r, "Failed to read 'type' sysfs attribute, ignoring device: %m");
                        continue;
                }

                // This check comes before the "online" test because a port that feeds another
                // device is also a USB supply, and must not be taken for mains power. A sink falls
                // through to the test below.
                if (streq(type, "USB")) {
                        r = device_is_power_sink(device);
                        if (r < 0) {
                                log_supply_debug_errno(
                                        device, r, "Failed to determine the current power role, ignoring device: %m");
                                continue;
                        }
                        if (r == 0) {
                                log_supply_debug(device, "USB power supply is in source mode, ignoring device.");
                                continue;
                        }
                }

                if (!streq(type, "Battery")) {
                        // The parsed value comes back as the result, so no output variable is
                        // passed. Any value above 0 is online: "1" sets found_online, "0" does
                        // not.
                        r = device_get_sysattr_unsigned_full(device, "online", 0, nullptr);
                        if (r < 0) {
                                log_supply_debug_errno(device, r,
                                                       "Failed to query 'online' sysfs attribute, ignoring device: %m");
                                continue;
                        }
                        log_supply_debug(device, "The power supply is currently %s.", r > 0 ? "online" : "offline");
                        if (r > 0)
                                found_online = true;
                        continue;
                }

                if (battery_is_discharging(device)) {
                        log_supply_debug(device, "The power supply is a battery and currently discharging.");
                        found_discharging_battery = true;
                }
        }

        // Tested before the battery flag because both can be set: a laptop on a weak charger may
        // drain its battery while plugged in, and that still returns 1.
        if (found_online) {
                log_debug("Found at least one online non-battery power supply, system is running on AC.");
                return 1;
        }
        if (found_discharging_battery) {
                log_debug("Found at least one discharging battery and no online power sources, assuming system is "
                          "running from battery.");
                return 0;
        }
        // A desktop without any power supply device ends here, as does a machine whose batteries
        // are all full or idle with nothing online.
        log_debug(
                "No power supply reported online and no discharging battery found, assuming system is running on AC.");
        return 1;
}

int battery_enumerator_new(vx_device_enumerator **ret) {
        assert_se(ret);

        OwnedDeviceEnumerator e;
        int r = enumerator_new_for("power_supply", e.put());
        if (r < 0)
                return r;
        r = vx_device_enumerator_add_match_sysattr(e.get(), "type", "Battery", true);
        if (r < 0)
                return r;
        r = vx_device_enumerator_add_match_sysattr(e.get(), "present", "1", true);
        if (r < 0)
                return r;
        // The last argument is false, which turns the match into an exclusion; the two matches
        // above must hold instead.
        r = vx_device_enumerator_add_match_sysattr(e.get(), "scope", "Device", false);
        if (r < 0)
                return r;
        *ret = TAKE_PTR(e);
        return 0;
}

int battery_read_capacity_percentage(vx_device *dev) {
        assert_se(dev);

        int capacity;
        int r = device_get_sysattr_int(dev, "capacity", &capacity);
        if (r < 0)
                return log_supply_debug_errno(dev, r, "Failed to read/parse POWER_SUPPLY_CAPACITY: %m");
        // Keeps the result unambiguous: 0 to 100 is a charge and anything negative an error. A
        // reading of -1 or 101 becomes -ERANGE, while 0 is a valid, empty battery.
        if (capacity < 0 || capacity > 100)
                return log_supply_debug_errno(dev, SYNTHETIC_ERRNO(ERANGE), "Invalid battery capacity: %d", capacity);
        return capacity;
}

// Answers 1 only on firm evidence; a battery above the limit or one that cannot be read leads to
// 0.
int battery_is_discharging_and_low(void) {
        int r = on_ac_power();
        if (r < 0)
                log_warning_errno(r, "Failed to check if the system is running on AC, assuming it is not: %m");
        // An error from on_ac_power() is negative, so it passes this test and the batteries are
        // examined as if on battery power.
        if (r > 0)
                return 0;

        OwnedDeviceEnumerator e;
        r = battery_enumerator_new(e.put());
        if (r < 0)
                return log_error_errno(r, "Failed to initialize battery enumerator: %m");

        bool unsure = false, found_low = false;
        for (vx_device *dev = vx_device_enumerator_get_device_first(e.get()); dev;
             dev = vx_device_enumerator_get_device_next(e.get())) {
                int level = battery_read_capacity_percentage(dev);
                // Only remembered, since a later battery with enough charge still settles the
                // matter.
                if (level < 0) {
                        unsure = true;
                        continue;
                }
                // One battery with enough charge is enough to answer 0. With the limit of 5, a
                // level of 5 is low and 6 is not; batteries at 3% and 40% give 0 in either order.
                if (level > BATTERY_LOW_CAPACITY_LEVEL) {
                        // Once a low battery has been announced at info level, the message that
                        // overrules it must be just as visible.
                        log_supply_full(dev, found_low ? LOG_INFO : LOG_DEBUG,
                                        "Found battery with capacity above threshold (%d%% > %d%%).", level,
                                        BATTERY_LOW_CAPACITY_LEVEL);
                        return 0;
                }
                log_supply_full(dev, LOG_INFO, "Found battery with capacity below threshold (%d%% <= %d%%).", level,
                                BATTERY_LOW_CAPACITY_LEVEL);
                found_low = true;
        }

        // Has to follow the loop: a battery at 3% next to an unreadable one gives 0, because the
        // second may still hold plenty.
        if (unsure) {
                log_notice("Found battery with unreadable state, assuming not in low battery state.");
                return 0;
        }
        // Still false when the enumerator listed no battery, so such a machine is not reported as
        // low.
        return found_low;
}
