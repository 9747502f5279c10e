// What the device manager and the monitor do with devices: properties for the database, actions, the
// event form (KEY=value texts) in both directions, sealing and cloning with the database record.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "device-private.h"
#include "extract-word.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "user-util.h"

namespace {

constexpr char VERSION_ENTRY[] = "HEVO_DATABASE_VERSION=1";

void tags_changed(vx_device *device) {
        device->tags_generation++;
        device->tags_property_stale = true;
}

// Builds the buffer and the vector of pointers into it from the property map as it stands.
int build_properties_bufs(vx_device *device) {
        size_t len = sizeof(VERSION_ENTRY), count = 1;
        for (auto [name, value] : hashmap_entries<const char *, const char *>(device->properties)) {
                len += strlen(name) + strlen(value) + 2;
                count++;
        }

        // The extra NUL after the last entry ends the form.
        OwnedStr buf{static_cast<char *>(calloc(len + 1, 1))};
        OwnedStrv strv{static_cast<char **>(calloc(count + 1, sizeof(char *)))};
        if (!buf || !strv)
                return -ENOMEM;

        char *p = stpcpy(buf.get(), VERSION_ENTRY) + 1;
        for (auto [name, value] : hashmap_entries<const char *, const char *>(device->properties))
                p = stpcpy(stpcpy(stpcpy(p, name), "="), value) + 1;
        size_t i = 0;
        for (char *e = buf.get(); *e; e += strlen(e) + 1)
                strv.get()[i++] = e;
        assert_se(i == count);

        free(device->properties_nulstr);
        free(device->properties_strv); // the strings lived in the old buffer
        device->properties_nulstr = TAKE_PTR(buf);
        device->properties_nulstr_len = len;
        device->properties_strv = TAKE_PTR(strv);
        device->properties_bufs_stale = false;
        return 0;
}

int update_properties_bufs(vx_device *device) {
        if (int r = device_properties_prepare(device); r < 0)
                return r;
        if (!device->properties_bufs_stale && device->properties_nulstr)
                return 0;
        return build_properties_bufs(device);
}

// The words of a DEVLINKS value (split at white space) or of a tag list (split at ":", empty fields
// skipped).
template <class F>
int for_each_word(vx_device *device, const char *value, const char *separators, ExtractFlags flags, const char *what,
                  F apply) {
        for (const char *p = value;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), separators, flags);
                if (r < 0)
                        return log_device_debug_errno(device, r, "vx-device: Failed to add %s '%s': %m", what, value);
                if (r == 0)
                        return 0;
                if (isempty(word.get()))
                        continue;
                if (r = apply(word.get()); r < 0)
                        return log_device_debug_errno(device, r, "vx-device: Failed to add %s '%s': %m", what,
                                                      word.get());
        }
}

int amend_uint64(const char *value, uint64_t *ret) {
        unsigned long long v;
        if (int r = safe_atollu_full(value, 0, &v); r < 0)
                return r;
        *ret = v;
        return 0;
}

// The text is kept as it came; the number is what the node gets.
int set_devnode_id(vx_device *device, const char *key, const char *value, uint32_t *field) {
        uid_t id;
        if (int r = parse_uid(value, &id); r < 0)
                return r;
        if (int r = device_add_property_aux(device, key, value, false); r < 0)
                return r;
        *field = id;
        return 0;
}

int set_devuid(vx_device *device, const char *value) {
        return set_devnode_id(device, "DEVUID", value, &device->devnode_uid);
}

int set_devgid(vx_device *device, const char *value) {
        return set_devnode_id(device, "DEVGID", value, &device->devnode_gid);
}

int set_action_name(vx_device *device, const char *value) {
        DeviceAction action = device_action_from_string(value);
        if (action < 0)
                return action;
        return device_set_action(device, action);
}

int set_seqnum(vx_device *device, const char *value) {
        uint64_t seqnum;
        if (int r = amend_uint64(value, &seqnum); r < 0)
                return r;
        if (seqnum == 0)
                return -EINVAL;
        if (int r = device_add_property_aux(device, "SEQNUM", value, false); r < 0)
                return r;
        device->seqnum = seqnum;
        return 0;
}

// Keys of the event form that set one field each; "what" names it in the message of a failure.
struct AmendSetter {
        const char *key;
        const char *what;
        int (*set)(vx_device *device, const char *value);
};
constexpr AmendSetter amend_setters[] = {
        {"SUBSYSTEM", "subsystem", device_set_subsystem},
        {"DEVTYPE", "devtype", device_set_devtype},
        {"DEVNAME", "devname", device_set_devname},
        {"DRIVER", "driver", device_set_driver},
        {"IFINDEX", "ifindex", device_set_ifindex},
        {"DEVMODE", "devmode", device_set_devmode},
        {"DEVUID", "devuid", set_devuid},
        {"DEVGID", "devgid", set_devgid},
        {"ACTION", "action", set_action_name},
        {"SEQNUM", "SEQNUM", set_seqnum},
        {"DISKSEQ", "DISKSEQ", device_set_diskseq},
};

int amend_devpath(vx_device *device, const char *value) {
        OwnedStr syspath{strjoin("/sys", value)};
        if (!syspath)
                return -ENOMEM;
        // Attribute reads, writes and triggers go below this path: it must not climb out of /sys.
        int r = path_is_absolute(value) && path_is_normalized(value) ? device_set_syspath(device, syspath.get(), false)
                                                                     : -EINVAL;
        if (r < 0)
                return log_device_debug_errno(device, r, "vx-device: Failed to set syspath to '%s': %m", syspath.get());
        return 0;
}

int verify_event_device(vx_device *device, const char *major, const char *minor) {
        if (major)
                if (int r = device_set_devnum(device, major, minor); r < 0)
                        return log_device_debug_errno(device, r, "vx-device: Failed to set devnum %s:%s: %m", major,
                                                      minor ? minor : "(null)");

        if (!device->devpath || !device->subsystem || device->action < 0 || device->seqnum == 0)
                return log_device_debug_errno(
                        device, SYNTHETIC_ERRNO(EINVAL),
                        "vx-device: Device created from strv or nulstr lacks devpath, subsystem, action or seqnum.");
        if (streq(device->subsystem, "drivers"))
                if (int r = device_set_drivers_subsystem(device); r < 0)
                        return r;
        device->sealed = true;
        return 0;
}

} // namespace

int device_add_property(vx_device *device, const char *key, const char *value) {
        assert_se(device);
        assert_se(key);
        if (int r = device_add_property_aux(device, key, value, false); r < 0)
                return r;
        // Keys starting with "." stay in this process.
        if (key[0] == '.')
                return 0;
        return device_add_property_aux(device, key, value, true);
}

int device_add_propertyf(vx_device *device, const char *key, const char *format, ...) {
        assert_se(device);
        assert_se(key);
        if (!format)
                return device_add_property(device, key, nullptr);

        char *s;
        va_list ap;
        va_start(ap, format);
        int k = vasprintf(&s, format, ap);
        va_end(ap);
        if (k < 0)
                return -ENOMEM;
        OwnedStr value{s};
        return device_add_property(device, key, value.get());
}

int device_set_action(vx_device *device, DeviceAction action) {
        assert_se(device);
        assert_se(action >= 0 && action < _VX_DEVICE_ACTION_MAX);
        if (int r = device_add_property_aux(device, "ACTION", device_action_to_string(action), false); r < 0)
                return r;
        device->action = action;
        return 0;
}

int device_ensure_usec_initialized(vx_device *device, vx_device *device_old) {
        assert_se(device);
        if (device_old && device_old->usec_initialized > 0)
                return device_set_usec_initialized(device, device_old->usec_initialized);
        return device_set_usec_initialized(device, now(CLOCK_MONOTONIC));
}

void device_cleanup_tags(vx_device *device) {
        assert_se(device);
        set_clear(device->all_tags);
        set_clear(device->current_tags);
        tags_changed(device);
}

void device_cleanup_devlinks(vx_device *device) {
        assert_se(device);
        set_clear(device->devlinks);
        device->devlinks_generation++;
        device->devlinks_property_stale = true;
}

void device_remove_tag(vx_device *device, const char *tag) {
        assert_se(device);
        assert_se(tag);
        free(set_remove(device->current_tags, tag));
        tags_changed(device);
}

uint64_t device_get_properties_generation(vx_device *device) {
        assert_se(device);
        return device->properties_generation;
}

uint64_t device_get_tags_generation(vx_device *device) {
        assert_se(device);
        return device->tags_generation;
}

uint64_t device_get_devlinks_generation(vx_device *device) {
        assert_se(device);
        return device->devlinks_generation;
}

int device_get_devnode_mode(vx_device *device, mode_t *ret) {
        assert_se(device);
        if (int r = device_read_db_internal(device, false); r < 0)
                return r;
        if (device->devnode_mode == UINT32_MAX)
                return -ENOENT;
        if (ret)
                *ret = device->devnode_mode;
        return 0;
}

int device_get_devnode_uid(vx_device *device, uid_t *ret) {
        assert_se(device);
        if (int r = device_read_db_internal(device, false); r < 0)
                return r;
        if (device->devnode_uid == UINT32_MAX)
                return -ENOENT;
        if (ret)
                *ret = device->devnode_uid;
        return 0;
}

int device_get_devnode_gid(vx_device *device, gid_t *ret) {
        assert_se(device);
        if (int r = device_read_db_internal(device, false); r < 0)
                return r;
        if (device->devnode_gid == UINT32_MAX)
                return -ENOENT;
        if (ret)
                *ret = device->devnode_gid;
        return 0;
}

void device_seal(vx_device *device) {
        assert_se(device);
        device->sealed = true;
}

int device_get_properties_nulstr(vx_device *device, const char **ret_nulstr, size_t *ret_len) {
        assert_se(device);
        if (int r = update_properties_bufs(device); r < 0)
                return r;
        if (ret_nulstr)
                *ret_nulstr = device->properties_nulstr;
        if (ret_len)
                *ret_len = device->properties_nulstr_len;
        return 0;
}

int device_get_properties_strv(vx_device *device, char ***ret_strv) {
        assert_se(device);
        if (int r = update_properties_bufs(device); r < 0)
                return r;
        if (ret_strv)
                *ret_strv = device->properties_strv;
        return 0;
}

int device_amend(vx_device *device, const char *key, const char *value) {
        assert_se(device);
        assert_se(key);
        assert_se(value);

        if (streq(key, "DEVPATH"))
                return amend_devpath(device, value);
        if (streq(key, "USEC_INITIALIZED")) {
                uint64_t t;
                if (int r = amend_uint64(value, &t); r < 0)
                        return log_device_debug_errno(device, r, "vx-device: Failed to parse timestamp '%s': %m",
                                                      value);
                if (int r = device_set_usec_initialized(device, t); r < 0)
                        return log_device_debug_errno(device, r,
                                                      "vx-device: Failed to set usec-initialized to '%s': %m", value);
                return 0;
        }
        if (streq(key, "DEVLINKS"))
                return for_each_word(device, value, nullptr, EXTRACT_PLAIN_BACKSLASH, "devlink",
                                     [&](const char *word) { return device_add_devlink(device, word); });
        if (streq(key, "TAGS") || streq(key, "CURRENT_TAGS")) {
                bool both = streq(key, "CURRENT_TAGS");
                return for_each_word(device, value, ":", EXTRACT_EMPTY_FIELDS, "tag",
                                     [&](const char *word) { return device_add_tag(device, word, both); });
        }
        if (streq(key, "HEVO_DATABASE_VERSION")) {
                unsigned version;
                if (int r = safe_atou_full(value, 0, &version); r < 0)
                        return log_device_debug_errno(
                                device, r, "vx-device: Failed to parse hevo database version '%s': %m", value);
                device->db_version = version;
                return 0;
        }

        for (const auto &s : amend_setters)
                if (streq(key, s.key)) {
                        if (int r = s.set(device, value); r < 0)
                                return log_device_debug_errno(device, r, "vx-device: Failed to set %s to '%s': %m",
                                                              s.what, value);
                        return 0;
                }

        if (int r = device_add_property_aux(device, key, value, false); r < 0)
                return log_device_debug_errno(device, r, "vx-device: Failed to add property '%s=%s': %m", key, value);
        return 0;
}

int device_append(vx_device *device, char *key_value, const char **major, const char **minor) {
        assert_se(device);
        assert_se(key_value);
        assert_se(major);
        assert_se(minor);

        char *eq = strchr(key_value, '=');
        if (!eq)
                return log_device_debug_errno(device, SYNTHETIC_ERRNO(EINVAL), "vx-device: Not a key-value pair: '%s'",
                                              key_value);
        *eq = 0;
        const char *key = key_value, *value = eq + 1;
        // The device number needs both halves: set once the whole form is read.
        if (streq(key, "MAJOR"))
                *major = value;
        else if (streq(key, "MINOR"))
                *minor = value;
        else
                return device_amend(device, key, value);
        return 0;
}

int device_new_from_strv(vx_device **ret, char **strv) {
        assert_se(ret);
        assert_se(strv);

        OwnedDevice device;
        if (int r = device_new_aux(device.put()); r < 0)
                return r;
        const char *major = nullptr, *minor = nullptr;
        for (char *kv : strv_range(strv))
                if (int r = device_append(device.get(), kv, &major, &minor); r < 0)
                        return r;
        if (int r = verify_event_device(device.get(), major, minor); r < 0)
                return r;
        *ret = TAKE_PTR(device);
        return 0;
}

int device_new_from_nulstr(vx_device **ret, char *nulstr, size_t len) {
        assert_se(ret);
        assert_se(nulstr);
        assert_se(len > 0);

        OwnedDevice device;
        if (int r = device_new_aux(device.put()); r < 0)
                return r;
        const char *major = nullptr, *minor = nullptr;
        for (size_t i = 0; i < len;) {
                char *entry = nulstr + i;
                auto *end = static_cast<char *>(memchr(entry, 0, len - i));
                if (!end)
                        return log_device_debug_errno(device.get(), SYNTHETIC_ERRNO(EINVAL),
                                                      "vx-device: Failed to parse nulstr");
                i += end - entry + 1;
                // A line end would forge lines of the database record.
                truncate_nl(entry);
                if (int r = device_append(device.get(), entry, &major, &minor); r < 0)
                        return r;
        }
        if (int r = verify_event_device(device.get(), major, minor); r < 0)
                return r;
        *ret = TAKE_PTR(device);
        return 0;
}

int device_clone_with_db(vx_device *device, vx_device **ret) {
        assert_se(device);
        assert_se(ret);

        OwnedDevice clone;
        if (int r = device_new_aux(clone.put()); r < 0)
                return r;
        vx_device *d = clone.get();
        // Everything it knows comes from the source and the record, nothing from sysfs.
        d->sealed = true;
        if (int r = device_set_syspath(d, device->syspath, false); r < 0)
                return r;

        for (auto [key, value] : hashmap_entries<const char *, const char *>(device->properties)) {
                int r;
                if (streq(key, "MINOR"))
                        continue;
                if (streq(key, "MAJOR"))
                        r = device_set_devnum(
                                d, value, static_cast<const char *>(ordered_hashmap_get(device->properties, "MINOR")));
                else
                        r = device_amend(d, key, value);
                if (r < 0)
                        return r;

                if (streq(key, "SUBSYSTEM") && streq(value, "drivers")) {
                        char *s = nullptr;
                        if (device->driver_subsystem && !(s = strdup(device->driver_subsystem)))
                                return -ENOMEM;
                        free(d->driver_subsystem);
                        d->driver_subsystem = s;
                }
        }

        if (int r = device_read_db_internal(d, true); r < 0)
                return r;
        *ret = TAKE_PTR(clone);
        return 0;
}
