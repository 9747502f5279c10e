// How the machine is powered, from the kernel's power supply devices.
#include "battery-util.h"

#include <errno.h>

#include "alloc-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-util.h"
#include "vexmora/vx-device.h"

// Calls f(device) for every device of a class directory; 0, or -errno when it cannot be listed.
template <class F>
static int for_each_class_device(const char *subsystem, F f) {
        OwnedStr dir{path_join("/sys/class", subsystem)};
        if (!dir)
                return -ENOMEM;
        OwnedDir d{opendir(dir.get())};
        if (!d)
                return errno == ENOENT ? 0 : -errno;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                OwnedDevice dev;
                if (vx_device_new_from_subsystem_sysname(dev.put(), subsystem, de->d_name) < 0)
                        continue; // vanished meanwhile
                f(dev.get());
        }
        return entries.error();
}

// A USB supply feeds the machine unless all its type-C ports act as power sources.
static int device_is_power_sink(vx_device *device) {
        vx_device *parent;
        const char *parent_path;
        int r = vx_device_get_parent(device, &parent);
        if (r >= 0)
                r = vx_device_get_syspath(parent, &parent_path);
        if (r < 0)
                return r;

        bool found_source = false, found_sink = false;
        r = for_each_class_device("typec", [&](vx_device *port) {
                const char *syspath, *role;
                if (vx_device_get_syspath(port, &syspath) < 0 || !path_startswith(syspath, parent_path))
                        return;
                int k = vx_device_get_sysattr_value(port, "power_role", &role);
                if (k == -ENOENT)
                        return;
                if (k < 0) {
                        log_debug_errno(k, "Failed to read 'power_role' sysfs attribute, ignoring: %m");
                        return;
                }
                if (strstr(role, "[source]")) {
                        log_debug("The USB type-C port is in power source mode.");
                        found_source = true;
                } else if (strstr(role, "[sink]")) {
                        log_debug("The USB type-C port is in power sink mode.");
                        found_sink = true;
                }
        });
        if (r < 0)
                return r;

        if (found_sink) {
                log_debug("The USB type-C device has at least one port in power sink mode.");
                return 1;
        }
        if (found_source) {
                log_debug("All USB type-C ports are in power source mode.");
                return 0;
        }
        log_debug("The USB type-C device has no port in power source mode, assuming the device is in power sink mode.");
        return 1;
}

static bool battery_is_discharging(vx_device *device) {
        const char *v;
        int r = vx_device_get_sysattr_value(device, "scope", &v);
        if (r < 0 && r != -ENOENT)
                log_debug_errno(r, "Failed to read 'scope' sysfs attribute, ignoring: %m");
        else if (r >= 0 && streq(v, "Device")) {
                log_debug("The power supply is a device battery, ignoring device.");
                return false;
        }

        r = vx_device_get_sysattr_value(device, "present", &v);
        if (r >= 0)
                r = parse_boolean(v);
        if (r < 0)
                log_debug_errno(r, "Failed to read 'present' sysfs attribute, assuming the battery is present: %m");
        else if (r == 0) {
                log_debug("The battery is not present, ignoring the power supply.");
                return false;
        }

        r = vx_device_get_sysattr_value(device, "status", &v);
        if (r < 0) {
                log_debug_errno(r, "Failed to read 'status' sysfs attribute, assuming the battery is discharging: %m");
                return true;
        }
        if (!streq(v, "Discharging")) {
                log_debug("The battery status is '%s', assuming the battery is not used as a power source of this "
                          "machine.",
                          v);
                return false;
        }
        return true;
}

int on_ac_power(void) {
        bool found_online = false, found_discharging_battery = false;

        int r = for_each_class_device("power_supply", [&](vx_device *device) {
                const char *type;
                if (int k = vx_device_get_sysattr_value(device, "type", &type); k < 0) {
                        log_debug_errno(k, "Failed to read 'type' sysfs attribute, ignoring device: %m");
                        return;
                }

                if (streq(type, "USB")) {
                        int k = device_is_power_sink(device);
                        if (k < 0) {
                                log_debug_errno(k, "Failed to determine the current power role, ignoring device: %m");
                                return;
                        }
                        if (k == 0) {
                                log_debug("USB power supply is in source mode, ignoring device.");
                                return;
                        }
                }

                if (!streq(type, "Battery")) {
                        const char *v;
                        unsigned online;
                        int k = vx_device_get_sysattr_value(device, "online", &v);
                        if (k >= 0)
                                k = safe_atou_full(v, 0, &online);
                        if (k < 0) {
                                log_debug_errno(k, "Failed to query 'online' sysfs attribute, ignoring device: %m");
                                return;
                        }
                        log_debug("The power supply is currently %s.", online > 0 ? "online" : "offline");
                        if (online > 0)
                                found_online = true;
                        return;
                }

                if (battery_is_discharging(device)) {
                        log_debug("The power supply is a battery and currently discharging.");
                        found_discharging_battery = true;
                }
        });
        if (r < 0)
                return r;

        if (found_online) {
                log_debug("Found at least one online non-battery power supply, system is running on AC.");
                return 1;
        }
        if (found_discharging_battery) {
                log_debug("Found at least one discharging battery and no online power sources, assuming system is "
                          "running from battery.");
                return 0;
        }
        log_debug(
                "No power supply reported online and no discharging battery found, assuming system is running on AC.");
        return 1;
}
