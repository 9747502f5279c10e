// The per-device IO limits and weights and the device access list of a unit, set over the bus.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "cgroup.h"
#include "time-format.h"

#include "cgroup-bus-set-internal.h"

namespace cgroup_bus_set {

namespace {

// The list settings. A real call applies each element at once; the drop-in then gets the whole
// resulting list after a reset line, in one write, so that it replaces its predecessor without losing
// the entries of earlier calls. DeviceAllow=, BPFProgram= and the socket-bind lists are written tail first:
// the loader puts each of their entries at the front, so only that order reads back as the list it was.

// The entry of the device path, or a new one at the end of the list (NULL without memory).
template <class T>
T *device_entry(T **head, const char *path, bool *created) {
        if (T *e = cgroup_list_find_path(*head, path)) {
                *created = false;
                return e;
        }
        T *e = cgroup_entry_new<T>(path);
        if (!e)
                return nullptr;
        list_append(head, e);
        *created = true;
        return e;
}

bool has_blank_or_control(const char *s) {
        for (; *s; s++)
                if (static_cast<unsigned char>(*s) <= ' ' || *s == 0x7f)
                        return true;
        return false;
}

// A device path of a per-device list: normalized, and without what would end the value in its line.
int check_device_path(const char *path, const char *name, vx_bus_error *error) {
        if (!path_is_normalized(path))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path '%s' specified in %s= is not normalized.",
                                         path, name);
        if (has_blank_or_control(path))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Device path specified in %s= may not contain blanks or control characters.",
                                         name);
        return 0;
}

// The longest value of a per-device line: a number or a time span.
constexpr size_t kDeviceValueMax = FORMAT_TIMESPAN_MAX;
static_assert(kDeviceValueMax >= DECIMAL_STR_MAX(uint64_t));

// What one per-device list setting does: the value check, applying an element, resetting on an empty
// array, and the value of an entry's line, formatted into buf (NULL to leave the entry out).
template <class T>
struct DeviceList {
        T *CGroupContext::*head;
        CGroupMask mask;
        const char *key;
        int (*check)(uint64_t v, const char *name, vx_bus_error *error);
        void (*init)(T *e);
        void (*apply)(T *e, int kind, uint64_t v);
        bool reset_removes; // an empty array removes every entry, else reset_kind() on each
        void (*reset_kind)(T *e, int kind);
        const char *(*value)(const T *e, int kind, char buf[kDeviceValueMax]);
        void (*free_entry)(CGroupContext *c, T *e);
};

template <class T>
int set_device_list(Unit *u, CGroupContext *c, const char *name, int kind, const DeviceList<T> &l,
                    vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        auto each = [&](const char *path, uint64_t v) {
                if (int r = check_device_path(path, name, error); r < 0)
                        return r;
                if (l.check)
                        if (int r = l.check(v, name, error); r < 0)
                                return r;
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                bool created;
                T *e = device_entry(&(c->*l.head), path, &created);
                if (!e)
                        return -ENOMEM;
                if (created && l.init)
                        l.init(e);
                l.apply(e, kind, v);
                return 0;
        };
        int any = bus_setter_read_each<const char *, uint64_t>(message, "(st)", each);
        if (any < 0)
                return any;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (!any) {
                if (l.reset_removes)
                        while (c->*l.head)
                                l.free_entry(c, c->*l.head);
                else
                        for (T *e = c->*l.head; e; e = e->next)
                                l.reset_kind(e, kind);
        }
        unit_invalidate_cgroup(u, l.mask);

        OwnedStr text{strjoin(l.key, "=\n")};
        for (const T *e = c->*l.head; e; e = e->next) {
                char buf[kDeviceValueMax];
                if (const char *value = l.value(e, kind, buf))
                        add_line(text, l.key, e->path, " ", value);
        }
        return write_lines(u, with_paths(flags), name, text);
}

int check_io_weight(uint64_t v, const char *, vx_bus_error *error) {
        if (v < 1 || v > 10000)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "IODeviceWeight= value out of range");
        return 0;
}
int check_blockio_weight(uint64_t v, const char *, vx_bus_error *error) {
        if (v < 10 || v > 1000)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "BlockIODeviceWeight= out of range");
        return 0;
}

// The loader takes no limit of 0, which would not read back.
int check_limit(uint64_t v, const char *name, vx_bus_error *error) {
        if (v == 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= value out of range", name);
        return 0;
}

const char *number(uint64_t v, char buf[kDeviceValueMax]) {
        snprintf(buf, kDeviceValueMax, "%" PRIu64, v);
        return buf;
}

template <class T>
const char *weight_value(const T *e, int, char buf[kDeviceValueMax]) {
        return number(e->weight, buf);
}

const DeviceList<CGroupIODeviceLimit> kIOLimits = {
        &CGroupContext::io_device_limits,
        CGROUP_MASK_IO,
        nullptr, // the property's own name
        check_limit,
        [](CGroupIODeviceLimit *e) { memcpy(e->limits, cgroup_io_limit_defaults, sizeof(e->limits)); },
        [](CGroupIODeviceLimit *e, int kind, uint64_t v) { e->limits[kind] = v; },
        false,
        [](CGroupIODeviceLimit *e, int kind) { e->limits[kind] = cgroup_io_limit_defaults[kind]; },
        [](const CGroupIODeviceLimit *e, int kind, char buf[kDeviceValueMax]) -> const char * {
                if (e->limits[kind] == cgroup_io_limit_defaults[kind])
                        return nullptr;
                return number(e->limits[kind], buf);
        },
        cgroup_context_free_io_device_limit,
};

const DeviceList<CGroupIODeviceWeight> kIOWeights = {
        &CGroupContext::io_device_weights,
        CGROUP_MASK_IO,
        "IODeviceWeight",
        check_io_weight,
        nullptr,
        [](CGroupIODeviceWeight *e, int, uint64_t v) { e->weight = v; },
        true,
        nullptr,
        weight_value<CGroupIODeviceWeight>,
        cgroup_context_free_io_device_weight,
};

const DeviceList<CGroupIODeviceLatency> kIOLatencies = {
        &CGroupContext::io_device_latencies,
        CGROUP_MASK_IO,
        "IODeviceLatencyTargetSec",
        nullptr,
        nullptr,
        [](CGroupIODeviceLatency *e, int, uint64_t v) { e->target_usec = v; },
        true,
        nullptr,
        [](const CGroupIODeviceLatency *e, int, char buf[kDeviceValueMax]) -> const char * {
                return format_timespan(buf, kDeviceValueMax, e->target_usec, 1);
        },
        cgroup_context_free_io_device_latency,
};

const DeviceList<CGroupBlockIODeviceWeight> kBlockIOWeights = {
        &CGroupContext::blockio_device_weights,
        CGROUP_MASK_BLKIO,
        "BlockIODeviceWeight",
        check_blockio_weight,
        nullptr,
        [](CGroupBlockIODeviceWeight *e, int, uint64_t v) { e->weight = v; },
        true,
        nullptr,
        weight_value<CGroupBlockIODeviceWeight>,
        cgroup_context_free_blockio_device_weight,
};

// kind: 0 read, 1 write.
const DeviceList<CGroupBlockIODeviceBandwidth> kBlockIOBandwidths = {
        &CGroupContext::blockio_device_bandwidths,
        CGROUP_MASK_BLKIO,
        nullptr,
        check_limit,
        [](CGroupBlockIODeviceBandwidth *e) { e->rbps = e->wbps = UINT64_MAX; },
        [](CGroupBlockIODeviceBandwidth *e, int kind, uint64_t v) { (kind == 0 ? e->rbps : e->wbps) = v; },
        false,
        [](CGroupBlockIODeviceBandwidth *e, int kind) { (kind == 0 ? e->rbps : e->wbps) = UINT64_MAX; },
        [](const CGroupBlockIODeviceBandwidth *e, int kind, char buf[kDeviceValueMax]) -> const char * {
                uint64_t v = kind == 0 ? e->rbps : e->wbps;
                if (v == UINT64_MAX)
                        return nullptr;
                return number(v, buf);
        },
        cgroup_context_free_blockio_device_bandwidth,
};

int set_io_limit(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        DeviceList<CGroupIODeviceLimit> l = kIOLimits;
        l.key = name;
        return set_device_list(u, c, name, cgroup_io_limit_type_from_string(name), l, message, flags, error);
}
int set_io_device_weight(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        return set_device_list(u, c, name, 0, kIOWeights, message, flags, error);
}
int set_io_device_latency(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        return set_device_list(u, c, name, 0, kIOLatencies, message, flags, error);
}
int set_blockio_device_weight(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                              vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        return set_device_list(u, c, name, 0, kBlockIOWeights, message, flags, error);
}
int set_blockio_bandwidth(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        DeviceList<CGroupBlockIODeviceBandwidth> l = kBlockIOBandwidths;
        l.key = name;
        return set_device_list(u, c, name, streq(name, "BlockIOReadBandwidth") ? 0 : 1, l, message, flags, error);
}

int set_device_allow(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        auto each = [&](const char *path, const char *rwm) {
                if (!valid_device_allow_pattern(path) || has_blank_or_control(path))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "DeviceAllow= requires device node or pattern");
                CGroupDevicePermissions p =
                        isempty(rwm) ? _CGROUP_DEVICE_PERMISSIONS_ALL : cgroup_device_permissions_from_string(rwm);
                if (p < 0)
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "DeviceAllow= requires combination of rwm flags");
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                return cgroup_context_add_or_update_device_allow(c, path, p);
        };
        int any = bus_setter_read_each<const char *, const char *>(message, "(ss)", each);
        if (any < 0)
                return any;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (!any)
                while (c->device_allow)
                        cgroup_context_free_device_allow(c, c->device_allow);
        unit_invalidate_cgroup(u, CGROUP_MASK_DEVICES);
        OwnedStr text{strdup("DeviceAllow=\n")};
        for (const CGroupDeviceAllow *a = list_tail(c->device_allow); a; a = a->prev)
                add_line(text, "DeviceAllow", a->path, " ", cgroup_device_permissions_to_string(a->permissions));
        return write_lines(u, with_paths(flags), name, text);
}

const BusPropertySetter devices_rows[] = {
        {"IOReadBandwidthMax", set_io_limit},
        {"IOWriteBandwidthMax", set_io_limit},
        {"IOReadIOPSMax", set_io_limit},
        {"IOWriteIOPSMax", set_io_limit},
        {"IODeviceWeight", set_io_device_weight},
        {"IODeviceLatencyTargetUSec", set_io_device_latency},
        {"BlockIOReadBandwidth", set_blockio_bandwidth},
        {"BlockIOWriteBandwidth", set_blockio_bandwidth},
        {"BlockIODeviceWeight", set_blockio_device_weight},
        {"DevicePolicy",
         set_enum<&CGroupContext::device_policy, cgroup_device_policy_from_string, CGROUP_MASK_DEVICES>},
        {"DeviceAllow", set_device_allow},
};

} // namespace

const BusPropertySetterTable devices_setters{devices_rows, false};

} // namespace cgroup_bus_set
