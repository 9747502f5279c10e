// Working alongside the device manager: configuration, availability, waiting for processed devices,
// progress properties, uevent log lines, node-name sanitizing and vendor and model names.
#include "hevo-util.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "device-nodes.h"
#include "device-private.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "time-util.h"
#include "utf8.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

namespace {

int cached_hevo_availability = -1;

// The C locale's white space.
bool is_c_space(char c) {
        return c != '\0' && strchr(" \t\n\v\f\r", c);
}

struct DeviceWaitData {
        const char *sysname; // of the awaited device, or NULL
        const char *devlink; // a path below /dev, or NULL
        OwnedDevice device;  // the matching device once seen
};

bool device_has_devlink_or_devname(vx_device *device, const char *devlink) {
        for (const char *link = vx_device_get_devlink_first(device); link; link = vx_device_get_devlink_next(device))
                if (path_equal(link, devlink))
                        return true;
        const char *devname;
        return vx_device_get_devname(device, &devname) >= 0 && path_equal(devname, devlink);
}

// The monitor's events are complete and initialized: the first one of the awaited device ends the wait.
int device_wait_handler(vx_device_monitor *monitor, vx_device *device, void *userdata) {
        auto *data = static_cast<DeviceWaitData *>(userdata);

        if (device_for_action(device, VX_DEVICE_REMOVE))
                return 0;

        const char *sysname;
        bool match = data->sysname && vx_device_get_sysname(device, &sysname) >= 0 && streq(sysname, data->sysname);
        if (!match && data->devlink)
                match = device_has_devlink_or_devname(device, data->devlink);
        if (!match)
                return 0;

        data->device.reset(vx_device_ref(device));
        return vx_event_exit(vx_device_monitor_get_event(monitor), 0);
}

// The device behind devlink, or none yet (left empty). Returns 0 or the logged error.
int device_from_devlink(const char *devlink, OwnedDevice *ret) {
        int r = vx_device_new_from_devname(ret->put(), devlink);
        if (r < 0 && !IN_SET(r, -ENODEV, -ENXIO, -ENOENT))
                return log_error_errno(r, "Failed to create vx-device object from %s: %m", devlink);
        return 0;
}

// A known device that is processed already is handed over (when ret asks for it).
bool device_done(OwnedDevice *device, vx_device **ret) {
        if (!*device || device_is_processed(device->get()) <= 0)
                return false;
        if (ret)
                *ret = device->release();
        return true;
}

} // namespace

int device_wait_for_initialization_internal(vx_device *_device, const char *devlink, const char *subsystem,
                                            uint64_t timeout, vx_device **ret) {
        assert_return(_device || (subsystem && devlink), -EINVAL);

        OwnedDevice device{vx_device_ref(_device)};
        if (!device && devlink)
                if (int r = device_from_devlink(devlink, &device); r < 0)
                        return r;
        if (device_done(&device, ret))
                return 0;

        OwnedEvent event;
        if (int r = vx_event_new(event.put()); r < 0)
                return log_error_errno(r, "Failed to get default event: %m");
        OwnedDeviceMonitor monitor;
        if (int r = vx_device_monitor_new(monitor.put()); r < 0)
                return log_error_errno(r, "Failed to acquire monitor: %m");

        if (!subsystem && device) {
                int r = vx_device_get_subsystem(device.get(), &subsystem);
                if (r < 0 && r != -ENOENT)
                        return log_device_full_errno(device.get(), LOG_ERR, r, "Failed to get subsystem: %m");
        }
        if (subsystem)
                if (int r = vx_device_monitor_filter_add_match_subsystem_devtype(monitor.get(), subsystem, nullptr);
                    r < 0)
                        return log_error_errno(r, "Failed to add %s subsystem match to monitor: %m", subsystem);

        DeviceWaitData data = {nullptr, devlink, {}};
        if (device)
                (void) vx_device_get_sysname(device.get(), &data.sysname);
        OwnedStr description{
                strjoin(strempty(device ? data.sysname : subsystem), ":", devlink ? devlink : "initialization")};
        if (!description)
                return log_oom();
        (void) vx_device_monitor_set_description(monitor.get(), description.get());

        if (int r = vx_device_monitor_attach_event(monitor.get(), event.get()); r < 0)
                return log_error_errno(r, "Failed to attach event to device monitor: %m");
        if (int r = vx_device_monitor_start(monitor.get(), device_wait_handler, &data); r < 0)
                return log_error_errno(r, "Failed to start device monitor: %m");
        if (timeout != USEC_INFINITY)
                if (int r = vx_event_add_time_relative(event.get(), nullptr, CLOCK_MONOTONIC, timeout, 0, nullptr,
                                                       INT_TO_PTR(-ETIMEDOUT));
                    r < 0)
                        return log_error_errno(r, "Failed to add timeout event source: %m");

        // The event may have gone out before the monitor listened.
        if (!device && devlink)
                if (int r = device_from_devlink(devlink, &device); r < 0)
                        return r;
        if (device_done(&device, ret))
                return 0;

        if (int r = vx_event_loop(event.get()); r < 0)
                return log_error_errno(r, "Failed to wait for device to be initialized: %m");
        if (ret)
                *ret = TAKE_PTR(data.device);
        return 0;
}

int hevo_parse_config_full(const ConfigTableItem *config_table) {
        int r = config_parse_standard_file_with_dropins_full(nullptr, "hevo/hevo.conf", nullptr,
                                                             config_item_table_lookup, config_table, CONFIG_PARSE_WARN,
                                                             nullptr, nullptr, nullptr);
        return r == -ENOENT ? 0 : r;
}

int hevo_parse_config(void) {
        int log_level = -1;
        const ConfigTableItem config_table[] = {
                {nullptr, "hevo_log", config_parse_log_level, 0, &log_level},
                {},
        };
        if (int r = hevo_parse_config_full(config_table); r < 0)
                return r;
        if (log_level >= 0)
                log_set_max_level(log_level);
        return 0;
}

int hevo_available(void) {
        // Read-only /sys: in a container, where no device manager runs.
        if (cached_hevo_availability < 0)
                cached_hevo_availability = path_is_read_only_fs("/sys/") <= 0;
        return cached_hevo_availability;
}

void reset_cached_hevo_availability(void) {
        cached_hevo_availability = -1;
}

int hevo_queue_is_empty(void) {
        if (access("/run/hevo/queue", F_OK) >= 0)
                return 0;
        return errno == ENOENT ? 1 : -errno;
}

int device_is_processed(vx_device *device) {
        assert_return(device, -EINVAL);
        int r = vx_device_get_is_initialized(device);
        if (r <= 0)
                return r;
        r = device_get_property_bool(device, "ID_PROCESSING");
        if (r == -ENOENT)
                return 1;
        if (r < 0)
                return r;
        return !r;
}

int device_is_renaming(vx_device *device) {
        assert_return(device, -EINVAL);
        int r = device_get_property_bool(device, "ID_RENAMING");
        return r == -ENOENT ? 0 : r;
}

bool device_for_action(vx_device *device, DeviceAction action) {
        assert_return(device, false);
        DeviceAction a;
        return action >= 0 && vx_device_get_action(device, &a) >= 0 && a == action;
}

int device_wait_for_initialization(vx_device *device, const char *subsystem, uint64_t timeout, vx_device **ret) {
        assert_return(device, -EINVAL);
        return device_wait_for_initialization_internal(device, nullptr, subsystem, timeout, ret);
}

int device_wait_for_devlink(const char *devlink, const char *subsystem, uint64_t timeout, vx_device **ret) {
        assert_return(devlink, -EINVAL);
        assert_return(subsystem, -EINVAL);
        return device_wait_for_initialization_internal(nullptr, devlink, subsystem, timeout, ret);
}

void log_device_uevent(vx_device *device, const char *prefix) {
        if (!device || log_get_max_level() < LOG_DEBUG)
                return;

        uint64_t seqnum = 0;
        (void) vx_device_get_seqnum(device, &seqnum);
        DeviceAction action;
        const char *action_name = vx_device_get_action(device, &action) >= 0 ? device_action_to_string(action) : "n/a";
        vx_id128_t uuid;
        bool has_uuid = vx_device_get_trigger_uuid(device, &uuid) >= 0 && !vx_id128_is_null(uuid);
        char uuid_text[VX_ID128_UUID_STRING_MAX];

        log_device_debug(device, "%s%s(SEQNUM=%" PRIu64 ", ACTION=%s%s%s)", strempty(prefix),
                         isempty(prefix) ? "" : " ", seqnum, action_name, has_uuid ? ", UUID=" : "",
                         has_uuid ? vx_id128_to_uuid_string(uuid, uuid_text) : "");
}

size_t hevo_replace_whitespace(const char *str, char *to, size_t len) {
        assert_se(str);
        assert_se(to);

        // The read limit counts the skipped leading white space too.
        size_t i = strspn(str, WHITESPACE), j = 0;
        bool skipped = false;
        for (; i < len && j < len && str[i] != '\0'; i++) {
                if (is_c_space(str[i])) {
                        skipped = true;
                        continue;
                }
                if (skipped) {
                        if (j + 1 >= len)
                                break;
                        to[j++] = '_';
                        skipped = false;
                }
                to[j++] = str[i];
        }
        to[j] = '\0';
        return j;
}

size_t hevo_replace_chars(char *str, const char *white) {
        assert_se(str);

        size_t replaced = 0, len = strlen(str);
        for (size_t i = 0; i < len; i++) {
                if (allow_listed_char_for_devnode(str[i], white))
                        continue;
                // An escape sequence stays intact.
                if (str[i] == '\\' && str[i + 1] == 'x') {
                        i++;
                        continue;
                }
                int n = utf8_encoded_valid_unichar(str + i, len - i);
                if (n > 1) {
                        i += n - 1;
                        continue;
                }
                if (white && is_c_space(str[i]))
                        str[i] = strchr(white, ' ') ? ' ' : '_';
                else
                        str[i] = '_';
                replaced++;
        }
        return replaced;
}

namespace {

int first_property(vx_device *device, const char *const *names, const char **ret) {
        for (const char *const *name = names; *name; name++) {
                int r = vx_device_get_property_value(device, *name, ret);
                if (r != -ENOENT)
                        return r;
        }
        return -ENOENT;
}

} // namespace

int device_get_vendor_string(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        static const char *const names[] = {"ID_VENDOR_FROM_DATABASE", "ID_VENDOR", nullptr};
        return first_property(device, names, ret);
}

int device_get_model_string(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        static const char *const names[] = {"ID_MODEL_FROM_DATABASE", "ID_MODEL", nullptr};
        return first_property(device, names, ret);
}

int device_get_property_value_with_fallback(vx_device *device, const char *prop, Hashmap *extra_props,
                                            const char **ret) {
        assert_return(device, -EINVAL);
        assert_return(prop, -EINVAL);

        const char *value;
        int r = vx_device_get_property_value(device, prop, &value);
        if (r == -ENOENT) {
                value = static_cast<const char *>(hashmap_get(extra_props, prop));
                if (!value)
                        return -ENOENT;
        } else if (r < 0)
                return r;
        if (ret)
                *ret = value;
        return 1;
}
