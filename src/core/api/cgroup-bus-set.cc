// The resource-control settings of a unit set over the bus: checked, stored in the unit's cgroup
// context, its controllers marked for the next realization and written as the lines the loader reads.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "af-list.h"
#include "alloc-util.h"
#include "bpf-firewall.h"
#include "bpf-program.h"
#include "bus-error.h"
#include "cgroup-bus.h"
#include "cgroup-context.h"
#include "cgroup-dump.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "cpu-set-util.h"
#include "escape.h"
#include "firewall-util.h"
#include "in-addr-prefix-util.h"
#include "limits-util.h"
#include "list.h"
#include "log.h"
#include "manager-varlink.h"
#include "manager.h"
#include "memstream-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "time-util.h"
#include "unit-set-properties.h"

namespace {

int out_of_range(vx_bus_error *error, const char *name) {
        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Value specified in %s is out of range", name);
}

// The lines go into the type's own section.
void write_line(Unit *u, UnitWriteFlags flags, const char *name, const char *line) {
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s", line);
}

// Appends the line key=parts… to text. When memory runs out the text is dropped, so that write_lines()
// fails instead of writing a list with lines missing.
template <class... Parts>
void add_line(OwnedStr &text, const char *key, Parts... parts) {
        if (text && !strextend(inout(text), key, "=", parts..., "\n"))
                text.reset();
}

// Writes the lines a list writer built with add_line(). Returns 1, or -ENOMEM when a line was lost.
int write_lines(Unit *u, UnitWriteFlags flags, const char *name, const OwnedStr &text) {
        if (!text)
                return -ENOMEM;
        write_line(u, flags, name, text.get());
        return 1;
}

template <auto Member, CGroupMask (*Mask)()>
int set_accounting(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->*Member = b;
        unit_invalidate_cgroup(u, Mask());
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=%s", name, yes_no(b));
        return 1;
}

template <CGroupMask M>
CGroupMask mask_of() {
        return M;
}

int set_ip_accounting(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->ip_accounting = b;
        unit_invalidate_cgroup_bpf(u);
        write_line(u, flags, name, b ? "IPAccounting=yes" : "IPAccounting=no");
        return 1;
}

// A weight or share: UINT64_MAX unsets it; with Idle a 0 is the idle weight.
template <auto Member, uint64_t Min, uint64_t Max, CGroupMask M, bool Idle = false>
int set_weight(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (v != UINT64_MAX && !(Idle && v == 0) && (v < Min || v > Max))
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->*Member = v;
        unit_invalidate_cgroup(u, M);
        char line[256];
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "%s=", name);
        else if (v == 0)
                snprintf(line, sizeof line, "%s=idle", name);
        else
                snprintf(line, sizeof line, "%s=%" PRIu64, name, v);
        write_line(u, flags, name, line);
        return 1;
}

void write_memory(Unit *u, UnitWriteFlags flags, const char *name, uint64_t v) {
        char line[256];
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "%s=infinity", name);
        else
                snprintf(line, sizeof line, "%s=%" PRIu64, name, v);
        write_line(u, flags, name, line);
}

// A memory size; Marker is the flag recording that it was given explicitly, or nullptr. The marker is
// raised with the value, in real calls only, so a request refused later leaves none on an unchanged value.
template <auto Member, uint64_t Min, auto Marker = nullptr>
int set_memory(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (v < Min)
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->*Member = v;
        if constexpr (Marker != nullptr)
                Marker(c);
        unit_invalidate_cgroup(u, CGROUP_MASK_MEMORY);
        write_memory(u, flags, name, v);
        return 1;
}

// The permyriad of a 32-bit fraction, rounded to nearest.
uint64_t permyriad(uint32_t r) {
        return (static_cast<uint64_t>(r) * 10000 + UINT32_MAX / 2) / UINT32_MAX;
}

// The Scale form of a memory size: the fraction of physical memory, in bytes at the time of the call.
template <auto Member, bool RefuseZero, auto Marker = nullptr>
int set_memory_scale(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint32_t raw;
        if (int r = vx_bus_message_read(message, "u", &raw); r < 0)
                return r;
        uint64_t v = physical_memory_scale(raw, UINT32_MAX);
        if (v == UINT64_MAX || (RefuseZero && v == 0))
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->*Member = v;
        if constexpr (Marker != nullptr)
                Marker(c);
        unit_invalidate_cgroup(u, CGROUP_MASK_MEMORY);
        size_t n = strlen(name);
        assert(endswith(name, "Scale"));
        n -= strlen("Scale");
        uint64_t p = permyriad(raw);
        char line[256];
        snprintf(line, sizeof line, "%.*s=%i.%02i%%", static_cast<int>(n), name, static_cast<int>(p / 100),
                 static_cast<int>(p % 100));
        char key[sizeof line];
        snprintf(key, sizeof key, "%.*s", static_cast<int>(n), name);
        write_line(u, flags, key, line);
        return 1;
}

#define MARKER(field) +[](CGroupContext *c) { c->field = true; }

int set_tasks_max(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (v < 1)
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->tasks_max = CGroupTasksMax{v, 0};
        unit_invalidate_cgroup(u, CGROUP_MASK_PIDS);
        char line[256];
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "%s=infinity", name);
        else
                snprintf(line, sizeof line, "%s=%" PRIu64, name, v);
        write_line(u, flags, name, line);
        return 1;
}

int set_tasks_max_scale(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint32_t raw;
        if (int r = vx_bus_message_read(message, "u", &raw); r < 0)
                return r;
        if (raw < 1 || raw >= UINT32_MAX)
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->tasks_max = CGroupTasksMax{raw, UINT32_MAX};
        unit_invalidate_cgroup(u, CGROUP_MASK_PIDS);
        uint64_t q = (static_cast<uint64_t>(raw) * 1000 + UINT32_MAX - 1) / UINT32_MAX;
        char line[256];
        snprintf(line, sizeof line, "TasksMax=%u.%u%%", static_cast<unsigned>(q / 10), static_cast<unsigned>(q % 10));
        write_line(u, flags, "TasksMax", line);
        return 1;
}

void clear_clamping_warned(Unit *u) {
        if (CGroupRuntime *crt = unit_get_cgroup_runtime(u))
                crt->warned_clamping_cpu_quota_period = false;
}

int set_cpu_quota(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (v == 0)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "CPUQuotaPerSecUSec= value out of range");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->cpu_quota_per_sec_usec = v;
        clear_clamping_warned(u);
        unit_invalidate_cgroup(u, CGROUP_MASK_CPU);
        char line[256];
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "CPUQuota=");
        else
                snprintf(line, sizeof line, "CPUQuota=%" PRIu64 ".%02" PRIu64 "%%", v / 10000, (v % 10000) / 100);
        write_line(u, flags, "CPUQuota", line);
        return 1;
}

int set_cpu_quota_period(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->cpu_quota_period_usec = v;
        clear_clamping_warned(u);
        unit_invalidate_cgroup(u, CGROUP_MASK_CPU);
        char line[256], ts[FORMAT_TIMESPAN_MAX];
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "CPUQuotaPeriodSec=");
        else
                snprintf(line, sizeof line, "CPUQuotaPeriodSec=%s", format_timespan(ts, sizeof ts, v, 1));
        write_line(u, flags, "CPUQuotaPeriodSec", line);
        return 1;
}

int set_device_policy(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        CGroupDevicePolicy p = cgroup_device_policy_from_string(s);
        if (p < 0)
                return -EINVAL;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->device_policy = p;
        unit_invalidate_cgroup(u, CGROUP_MASK_DEVICES);
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "DevicePolicy=%s", s);
        return 1;
}

int check_managed_oom(Unit *u, const char *name, vx_bus_error *error) {
        if (!UNIT_VTABLE(u)->can_set_managed_oom)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Cannot set %s for this unit type", name);
        return 0;
}

template <auto Member>
int set_managed_oom_mode(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_managed_oom(u, name, error); r < 0)
                return r;
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        ManagedOOMMode m = managed_oom_mode_from_string(s);
        if (m < 0)
                return -EINVAL;
        if (unit_write_flags_is_applying(flags)) {
                c->*Member = m;
                bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=%s", name, s);
        }
        // A checking call pushes too: it only repeats the state the OOM daemon has.
        (void) manager_varlink_send_managed_oom_update(u);
        return 1;
}

int set_managed_oom_limit(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_managed_oom(u, name, error); r < 0)
                return r;
        uint32_t raw;
        if (int r = vx_bus_message_read(message, "u", &raw); r < 0)
                return r;
        if (unit_write_flags_is_applying(flags)) {
                c->moom_mem_pressure_limit = raw;
                uint64_t p = permyriad(raw);
                char line[256];
                snprintf(line, sizeof line, "ManagedOOMMemoryPressureLimit=%i.%02i%%", static_cast<int>(p / 100),
                         static_cast<int>(p % 100));
                write_line(u, flags, name, line);
        }
        if (c->moom_mem_pressure == MANAGED_OOM_KILL)
                (void) manager_varlink_send_managed_oom_update(u);
        return 1;
}

int set_managed_oom_duration(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_managed_oom(u, name, error); r < 0)
                return r;
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        char ts[FORMAT_TIMESPAN_MAX];
        if (v < USEC_PER_SEC)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= must be at least 1s, got %s", name,
                                         format_timespan(ts, sizeof ts, v, USEC_PER_SEC));
        if (unit_write_flags_is_applying(flags)) {
                c->moom_mem_pressure_duration_usec = v;
                char line[256];
                if (v == UINT64_MAX)
                        snprintf(line, sizeof line, "ManagedOOMMemoryPressureDurationSec=");
                else
                        snprintf(line, sizeof line, "ManagedOOMMemoryPressureDurationSec=%s",
                                 format_timespan(ts, sizeof ts, v, 1));
                write_line(u, flags, "ManagedOOMMemoryPressureDurationSec", line);
        }
        if (c->moom_mem_pressure == MANAGED_OOM_KILL)
                (void) manager_varlink_send_managed_oom_update(u);
        return 1;
}

int set_managed_oom_preference(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        ManagedOOMPreference p = managed_oom_preference_from_string(s);
        if (p < 0)
                return -EINVAL;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->moom_preference = p;
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "ManagedOOMPreference=%s",
                                  s);
        return 1;
}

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

// The loader expands specifiers in the paths of these lists: "%" is written doubled so that it reads back.
UnitWriteFlags with_paths(UnitWriteFlags flags) {
        return static_cast<UnitWriteFlags>(flags | UNIT_ESCAPE_SPECIFIERS);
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
        if (int r = vx_bus_message_enter_container(message, 'a', "(st)"); r < 0)
                return r;
        bool any = false;
        const char *path;
        uint64_t v;
        int r;
        while ((r = vx_bus_message_read(message, "(st)", &path, &v)) > 0) {
                if (r = check_device_path(path, name, error); r < 0)
                        return r;
                if (l.check)
                        if (r = l.check(v, name, error); r < 0)
                                return r;
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                bool created;
                T *e = device_entry(&(c->*l.head), path, &created);
                if (!e)
                        return -ENOMEM;
                if (created && l.init)
                        l.init(e);
                l.apply(e, kind, v);
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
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
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        bool any = false;
        const char *path, *rwm;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &path, &rwm)) > 0) {
                if (!valid_device_allow_pattern(path) || has_blank_or_control(path))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "DeviceAllow= requires device node or pattern");
                CGroupDevicePermissions p =
                        isempty(rwm) ? _CGROUP_DEVICE_PERMISSIONS_ALL : cgroup_device_permissions_from_string(rwm);
                if (p < 0)
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "DeviceAllow= requires combination of rwm flags");
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (r = cgroup_context_add_or_update_device_allow(c, path, p); r < 0)
                        return r;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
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

int set_ip_address_access(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        bool allow = streq(name, "IPAddressAllow");
        Set **list = allow ? &c->ip_address_allow : &c->ip_address_deny;
        bool *reduced = allow ? &c->ip_address_allow_reduced : &c->ip_address_deny_reduced;

        if (int r = vx_bus_message_enter_container(message, 'a', "(iayu)"); r < 0)
                return r;
        OwnedSet added;
        bool any = false;
        int r;
        while ((r = vx_bus_message_enter_container(message, 'r', "iayu")) > 0) {
                int32_t family;
                const void *bytes;
                size_t size;
                uint32_t prefixlen;
                if (r = vx_bus_message_read(message, "i", &family); r < 0)
                        return r;
                if (r = vx_bus_message_read_array(message, 'y', &bytes, &size); r < 0)
                        return r;
                if (r = vx_bus_message_read(message, "u", &prefixlen); r < 0)
                        return r;
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                if (!IN_SET(family, AF_INET, AF_INET6))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects IPv4 or IPv6 addresses only.", name);
                size_t want = family == AF_INET ? 4 : 16;
                if (size != want)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "IP address has wrong size for family (%s, expected %zu, got %zu)",
                                                 af_to_name(family), want, size);
                if (prefixlen > want * 8)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Prefix length %" PRIu32 " too large for address family %s.",
                                                 prefixlen, af_to_name(family));
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                InAddrPrefix prefix = {.family = family, .prefixlen = static_cast<uint8_t>(prefixlen)};
                memcpy(&prefix.address, bytes, size);
                if (r = in_addr_prefix_add(inout(added), &prefix); r < 0)
                        return r;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        unit_invalidate_cgroup_bpf(u);
        OwnedStr text{strjoin(name, "=\n")};
        if (any) {
                *reduced = false;
                if (r = in_addr_prefixes_merge(list, added.get()); r < 0)
                        return r;
                // In address order, so that the same list always gives the same lines.
                Owned<void *, free> sorted;
                size_t n;
                if (r = set_dump_sorted(*list, sorted.put(), &n); r < 0)
                        return r;
                for (size_t i = 0; i < n; i++) {
                        const auto *p = static_cast<const InAddrPrefix *>(sorted.get()[i]);
                        char buf[INET6_ADDRSTRLEN + 5];
                        if (in_addr_prefix_to_string(p->family, &p->address, p->prefixlen, buf, sizeof buf) < 0)
                                continue;
                        add_line(text, name, buf);
                }
        } else {
                *reduced = true;
                *list = set_free(*list);
        }
        return write_lines(u, flags, name, text);
}

int set_ip_filter_paths(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        char ***list = streq(name, "IPIngressFilterPath") ? &c->ip_filters_ingress : &c->ip_filters_egress;
        if (int r = vx_bus_message_enter_container(message, 'a', "s"); r < 0)
                return r;
        bool any = false;
        const char *path;
        int r;
        while ((r = vx_bus_message_read(message, "s", &path)) > 0) {
                if (isempty(path) || !path_is_normalized(path) || !path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects a normalized absolute path.", name);
                // Written as received: the path must not be able to end its line.
                if (r = bus_setter_check_text(name, path, flags, error); r < 0)
                        return r;
                any = true;
                if (unit_write_flags_is_applying(flags) && !strv_contains(*list, path))
                        if (strv_extend(list, path) < 0)
                                return log_oom();
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (!any)
                *list = strv_free(*list);
        unit_invalidate_cgroup_bpf(u);
        OwnedStr text{strjoin(name, "=\n")};
        for (char *p : strv_range(*list))
                add_line(text, name, p);
        if (r = write_lines(u, with_paths(flags), name, text); r < 0)
                return r;

        if (!strv_isempty(*list)) {
                static bool warned = false;
                r = bpf_firewall_supported();
                if (r < 0)
                        return r;
                if (r != BPF_FIREWALL_SUPPORTED_WITH_MULTI) {
                        log_full(warned ? LOG_DEBUG : LOG_WARNING,
                                 "Transient unit %s configures an IP firewall with BPF, but the local system does not "
                                 "support BPF/cgroup firewalling with multiple filters.\n"
                                 "Starting this unit will fail! (This warning is only shown for the first started "
                                 "transient unit using IP firewalling.)",
                                 u->id);
                        warned = true;
                }
        }
        return 1;
}

int set_bpf_program(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        bool any = false;
        const char *type, *path;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &type, &path)) > 0) {
                int attach = bpf_cgroup_attach_type_from_string(type);
                if (attach < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s expects a valid BPF attach type, got '%s'.", name, type);
                if (isempty(path) || !path_is_normalized(path) || !path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects a normalized absolute path.", name);
                if (r = bus_setter_check_text(name, path, flags, error); r < 0)
                        return r;
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (r = cgroup_context_add_bpf_foreign_program(c, attach, path); r < 0)
                        return r;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (!any)
                while (c->bpf_foreign_programs)
                        cgroup_context_remove_bpf_foreign_program(c, c->bpf_foreign_programs);
        OwnedStr text{strjoin(name, "=\n")};
        for (const CGroupBPFForeignProgram *p = list_tail(c->bpf_foreign_programs); p; p = p->prev)
                add_line(text, name, bpf_cgroup_attach_type_to_string(p->attach_type), ":", p->bpffs_path);
        if (r = write_lines(u, with_paths(flags), name, text); r < 0)
                return r;

        if (c->bpf_foreign_programs) {
                r = cg_all_unified();
                if (r < 0)
                        return r;
                if (r == 0)
                        log_debug("Transient unit %s configures a BPF program pinned to BPF filesystem, but the local "
                                  "system does not support that.\nStarting this unit will fail!",
                                  u->id);
        }
        return 1;
}

// The rules are written whole after a reset line, like every other list: without it a drop-in would add
// its rules to those it means to replace, and the transient file would repeat the earlier ones.
int set_socket_bind(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupSocketBindItem **list = streq(name, "SocketBindAllow") ? &c->socket_bind_allow : &c->socket_bind_deny;
        if (int r = vx_bus_message_enter_container(message, 'a', "(iiqq)"); r < 0)
                return r;
        bool any = false;
        int32_t family, protocol;
        uint16_t n_ports, port_min;
        int r;
        while ((r = vx_bus_message_read(message, "(iiqq)", &family, &protocol, &n_ports, &port_min)) > 0) {
                if (!IN_SET(family, AF_UNSPEC, AF_INET, AF_INET6))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects INET or INET6 family, if specified.", name);
                if (!IN_SET(protocol, 0, IPPROTO_TCP, IPPROTO_UDP))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects TCP or UDP protocol, if specified.", name);
                if (static_cast<uint32_t>(port_min) + n_ports > 65536)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects maximum port value lesser than 65536.", name);
                if (port_min == 0 && n_ports != 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects port range starting with positive value.", name);
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                const CGroupSocketBindItem item = {
                        .address_family = family, .ip_protocol = protocol, .nr_ports = n_ports, .port_min = port_min};
                if (cgroup_context_add_socket_bind_item_dup(list, &item) < 0)
                        return log_oom();
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (!any)
                cgroup_context_remove_socket_bind(list);
        else if (!(u->manager->cgroup_supported & CGROUP_MASK_BPF_SOCKET_BIND))
                log_debug("Unit %s configures source compiled BPF programs but the local system does not support "
                          "that.\nStarting this unit will fail!",
                          u->id);
        // The rules' formatter writes to a stream: the lines are built in one in memory.
        MemStream m{};
        MemStreamGuard m_guard{&m};
        FILE *f = memstream_init(&m);
        if (!f)
                return -ENOMEM;
        fprintf(f, "%s=\n", name);
        for (const CGroupSocketBindItem *i = list_tail(*list); i; i = i->prev) {
                fprintf(f, "%s=", name);
                cgroup_context_dump_socket_bind_item(i, f);
                fputc('\n', f);
        }
        OwnedStr text;
        if (r = memstream_finalize(&m, text.put(), nullptr); r < 0)
                return r;
        write_line(u, flags, name, text.get());
        return 1;
}

// The whole resulting set is written, and only names that were applied: a drop-in replaces its
// predecessor, and a skipped name could carry a line break into the file.
int set_restrict_network_interfaces(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                                    vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        bool is_allow;
        OwnedStrv names;
        if (int r = bus_read_flagged_strv(message, &is_allow, names.put()); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (strv_isempty(names.get())) {
                c->restrict_network_interfaces_is_allow_list = false;
                c->restrict_network_interfaces = set_free(c->restrict_network_interfaces);
        } else {
                if (set_isempty(c->restrict_network_interfaces))
                        c->restrict_network_interfaces_is_allow_list = is_allow;
                for (char *n : strv_range(names.get())) {
                        if (!ifname_valid_full(n, IFNAME_VALID_ALTNAME)) {
                                log_warning("Invalid interface name, ignoring: %s", n);
                                continue;
                        }
                        if (c->restrict_network_interfaces_is_allow_list == is_allow) {
                                if (set_put_strdup(&c->restrict_network_interfaces, n) < 0)
                                        return log_oom();
                        } else
                                free(set_remove(c->restrict_network_interfaces, n));
                }
        }

        // Sorted, so that the same set always gives the same line. The names stay the set's.
        Owned<char *, free> sorted{set_get_strv(c->restrict_network_interfaces)};
        if (!sorted)
                return -ENOMEM;
        strv_sort(sorted.get());
        OwnedStr text{strjoin(name, "=\n")};
        if (!strv_isempty(sorted.get())) {
                OwnedStr joined{strv_join(sorted.get(), " ")};
                if (!joined)
                        return -ENOMEM;
                add_line(text, name, c->restrict_network_interfaces_is_allow_list ? "" : "~", joined.get());
        }
        return write_lines(u, flags, name, text);
}

// Refuses an NFT table or set name, escaped for the message.
int invalid_nft_name(vx_bus_error *error, const char *what, const char *s) {
        OwnedStr e{cescape(s)};
        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid NFT %s name %s.", what, e ? e.get() : "n/a");
}

// Every set of the context is written, not only those of the call, as for the other lists.
int set_nft_set(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "(iiss)"); r < 0)
                return r;
        bool any = false;
        int32_t source, nfproto;
        const char *table, *set;
        int r;
        while ((r = vx_bus_message_read(message, "(iiss)", &source, &nfproto, &table, &set)) > 0) {
                if (!IN_SET(source, NFT_SET_SOURCE_CGROUP, NFT_SET_SOURCE_USER, NFT_SET_SOURCE_GROUP))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid source %d.", source);
                if (!nfproto_to_string(nfproto))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid protocol %d.", nfproto);
                if (!nft_identifier_valid(table))
                        return invalid_nft_name(error, "table", table);
                if (!nft_identifier_valid(set))
                        return invalid_nft_name(error, "set", set);
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (r = nft_set_add(&c->nft_set_context, static_cast<NFTSetSource>(source), nfproto, table, set); r < 0)
                        return r;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (!any)
                nft_set_context_clear(&c->nft_set_context);
        OwnedStr text{strjoin(name, "=\n")};
        for (size_t i = 0; i < c->nft_set_context.n_sets; i++) {
                const NFTSet *s = &c->nft_set_context.sets[i];
                add_line(text, name, nft_set_source_to_string(s->source), ":", nfproto_to_string(s->nfproto), ":",
                         s->table, ":", s->set);
        }
        return write_lines(u, with_paths(flags), name, text);
}

template <CPUSet CGroupContext::*Member>
int set_cpu_set(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        const void *bytes;
        size_t size;
        if (int r = vx_bus_message_read_array(message, 'y', &bytes, &size); r < 0)
                return r;
        CPUSet set = {};
        if (int r = cpu_set_from_dbus(static_cast<const uint8_t *>(bytes), size, &set); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags)) {
                cpu_set_reset(&set);
                return 1;
        }
        OwnedStr ranges{cpu_set_to_range_string(&set)};
        if (!ranges) {
                cpu_set_reset(&set);
                return -ENOMEM;
        }
        cpu_set_reset(&(c->*Member));
        c->*Member = set;
        unit_invalidate_cgroup(u, CGROUP_MASK_CPUSET);
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=\n%s=%s", name, name,
                                  ranges.get());
        return 1;
}

int check_delegation(Unit *u, vx_bus_error *error) {
        if (!UNIT_VTABLE(u)->can_delegate)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Delegation not available for unit type");
        return 0;
}

int set_delegate(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_delegation(u, error); r < 0)
                return r;
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->delegate = b;
        c->delegate_controllers = b ? CGroupMask(CGROUP_MASK_V2) : CGroupMask(0);
        write_line(u, flags, "Delegate", b ? "Delegate=yes" : "Delegate=no");
        return 1;
}

int set_delegate_subgroup(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_delegation(u, error); r < 0)
                return r;
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s) && cg_needs_escape(s))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid control group name: %s", s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (free_and_strdup(&c->delegate_subgroup, isempty(s) ? nullptr : s) < 0)
                return log_oom();
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "DelegateSubgroup=%s", s);
        return 1;
}

int read_controllers(vx_bus_message *message, CGroupMask *ret, vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'a', "s"); r < 0)
                return r;
        CGroupMask mask = static_cast<CGroupMask>(0);
        for (;;) {
                const char *s;
                int r = vx_bus_message_read(message, "s", &s);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                CGroupController cc = cgroup_controller_from_string(s);
                if (cc < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown cgroup controller '%s'", s);
                mask = static_cast<CGroupMask>(mask | CGROUP_CONTROLLER_TO_MASK(cc));
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        *ret = mask;
        return 0;
}

int set_delegate_controllers(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_delegation(u, error); r < 0)
                return r;
        CGroupMask mask;
        if (int r = read_controllers(message, &mask, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        OwnedStr names;
        if (int r = cg_mask_to_string(mask, names.put()); r < 0)
                return r;
        c->delegate = true;
        c->delegate_controllers =
                mask ? static_cast<CGroupMask>(c->delegate_controllers | mask) : static_cast<CGroupMask>(0);
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), "Delegate", "Delegate=%s",
                                  strempty(names.get()));
        return 1;
}

// The line carries the whole resulting set: a drop-in replaces its predecessor, so the given names alone
// would lose the earlier ones at the next reload.
int set_disable_controllers(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupMask mask;
        if (int r = read_controllers(message, &mask, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        CGroupMask disabled =
                mask ? static_cast<CGroupMask>(c->disable_controllers | mask) : static_cast<CGroupMask>(0);
        OwnedStr names;
        if (int r = cg_mask_to_string(disabled, names.put()); r < 0)
                return r;
        c->disable_controllers = disabled;
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=%s", name,
                                  strempty(names.get()));
        return 1;
}

int set_memory_pressure_watch(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                              vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        CGroupPressureWatch p = _CGROUP_PRESSURE_WATCH_INVALID;
        if (!isempty(s)) {
                p = cgroup_pressure_watch_from_string(s);
                if (p < 0)
                        return -EINVAL;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->memory_pressure_watch = p;
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "MemoryPressureWatch=%s",
                                  p < 0 ? "" : cgroup_pressure_watch_to_string(p));
        return 1;
}

int set_memory_pressure_threshold(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags,
                                  vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->memory_pressure_threshold_usec = v;
        char ts[FORMAT_TIMESPAN_MAX];
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), "MemoryPressureThresholdSec",
                                  "MemoryPressureThresholdSec=%s", format_timespan(ts, sizeof ts, v, 1));
        return 1;
}

int set_coredump_receive(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_delegation(u, error); r < 0)
                return r;
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->coredump_receive = b;
        write_line(u, flags, name, b ? "CoredumpReceive=yes" : "CoredumpReceive=no");
        return 1;
}

// The names handled for every unit, then those of a transient unit being created.
const BusPropertySetter cgroup_setters[] = {
        {"CPUAccounting", set_accounting<&CGroupContext::cpu_accounting, get_cpu_accounting_mask>, false},
        {"CPUWeight", set_weight<&CGroupContext::cpu_weight, 1, 10000, CGROUP_MASK_CPU, true>, false},
        {"StartupCPUWeight", set_weight<&CGroupContext::startup_cpu_weight, 1, 10000, CGROUP_MASK_CPU, true>, false},
        {"CPUShares", set_weight<&CGroupContext::cpu_shares, 2, 262144, CGROUP_MASK_CPU>, false},
        {"StartupCPUShares", set_weight<&CGroupContext::startup_cpu_shares, 2, 262144, CGROUP_MASK_CPU>, false},
        {"IOAccounting", set_accounting<&CGroupContext::io_accounting, mask_of<CGROUP_MASK_IO>>, false},
        {"IOWeight", set_weight<&CGroupContext::io_weight, 1, 10000, CGROUP_MASK_IO>, false},
        {"StartupIOWeight", set_weight<&CGroupContext::startup_io_weight, 1, 10000, CGROUP_MASK_IO>, false},
        {"BlockIOAccounting", set_accounting<&CGroupContext::blockio_accounting, mask_of<CGROUP_MASK_BLKIO>>, false},
        {"BlockIOWeight", set_weight<&CGroupContext::blockio_weight, 10, 1000, CGROUP_MASK_BLKIO>, false},
        {"StartupBlockIOWeight", set_weight<&CGroupContext::startup_blockio_weight, 10, 1000, CGROUP_MASK_BLKIO>,
         false},
        {"MemoryAccounting", set_accounting<&CGroupContext::memory_accounting, mask_of<CGROUP_MASK_MEMORY>>, false},
        {"MemoryMin", set_memory<&CGroupContext::memory_min, 0, MARKER(memory_min_set)>, false},
        {"MemoryLow", set_memory<&CGroupContext::memory_low, 0, MARKER(memory_low_set)>, false},
        {"StartupMemoryLow", set_memory<&CGroupContext::startup_memory_low, 0, MARKER(startup_memory_low_set)>, false},
        {"DefaultMemoryMin", set_memory<&CGroupContext::default_memory_min, 0, MARKER(default_memory_min_set)>, false},
        {"DefaultMemoryLow", set_memory<&CGroupContext::default_memory_low, 0, MARKER(default_memory_low_set)>, false},
        {"DefaultStartupMemoryLow",
         set_memory<&CGroupContext::default_startup_memory_low, 0, MARKER(default_startup_memory_low_set)>, false},
        {"MemoryHigh", set_memory<&CGroupContext::memory_high, 1>, false},
        {"StartupMemoryHigh", set_memory<&CGroupContext::startup_memory_high, 1, MARKER(startup_memory_high_set)>,
         false},
        {"MemorySwapMax", set_memory<&CGroupContext::memory_swap_max, 0>, false},
        {"StartupMemorySwapMax",
         set_memory<&CGroupContext::startup_memory_swap_max, 0, MARKER(startup_memory_swap_max_set)>, false},
        {"MemoryZSwapMax", set_memory<&CGroupContext::memory_zswap_max, 0>, false},
        {"StartupMemoryZSwapMax",
         set_memory<&CGroupContext::startup_memory_zswap_max, 0, MARKER(startup_memory_zswap_max_set)>, false},
        {"MemoryMax", set_memory<&CGroupContext::memory_max, 1>, false},
        {"StartupMemoryMax", set_memory<&CGroupContext::startup_memory_max, 1, MARKER(startup_memory_max_set)>, false},
        {"MemoryLimit", set_memory<&CGroupContext::memory_limit, 1>, false},
        {"MemoryMinScale", set_memory_scale<&CGroupContext::memory_min, false, MARKER(memory_min_set)>, false},
        {"MemoryLowScale", set_memory_scale<&CGroupContext::memory_low, false, MARKER(memory_low_set)>, false},
        {"DefaultMemoryMinScale",
         set_memory_scale<&CGroupContext::default_memory_min, false, MARKER(default_memory_min_set)>, false},
        {"DefaultMemoryLowScale",
         set_memory_scale<&CGroupContext::default_memory_low, false, MARKER(default_memory_low_set)>, false},
        {"MemoryHighScale", set_memory_scale<&CGroupContext::memory_high, true>, false},
        {"MemorySwapMaxScale", set_memory_scale<&CGroupContext::memory_swap_max, false>, false},
        {"MemoryZSwapMaxScale", set_memory_scale<&CGroupContext::memory_zswap_max, false>, false},
        {"MemoryMaxScale", set_memory_scale<&CGroupContext::memory_max, true>, false},
        {"MemoryLimitScale", set_memory_scale<&CGroupContext::memory_limit, true>, false},
        {"MemoryZSwapWriteback", set_accounting<&CGroupContext::memory_zswap_writeback, mask_of<CGROUP_MASK_MEMORY>>,
         false},
        {"TasksAccounting", set_accounting<&CGroupContext::tasks_accounting, mask_of<CGROUP_MASK_PIDS>>, false},
        {"TasksMax", set_tasks_max, false},
        {"TasksMaxScale", set_tasks_max_scale, false},
        {"CPUQuotaPerSecUSec", set_cpu_quota, false},
        {"CPUQuotaPeriodUSec", set_cpu_quota_period, false},
        {"AllowedCPUs", set_cpu_set<&CGroupContext::cpuset_cpus>, false},
        {"StartupAllowedCPUs", set_cpu_set<&CGroupContext::startup_cpuset_cpus>, false},
        {"AllowedMemoryNodes", set_cpu_set<&CGroupContext::cpuset_mems>, false},
        {"StartupAllowedMemoryNodes", set_cpu_set<&CGroupContext::startup_cpuset_mems>, false},
        {"IOReadBandwidthMax", set_io_limit, false},
        {"IOWriteBandwidthMax", set_io_limit, false},
        {"IOReadIOPSMax", set_io_limit, false},
        {"IOWriteIOPSMax", set_io_limit, false},
        {"IODeviceWeight", set_io_device_weight, false},
        {"IODeviceLatencyTargetUSec", set_io_device_latency, false},
        {"BlockIOReadBandwidth", set_blockio_bandwidth, false},
        {"BlockIOWriteBandwidth", set_blockio_bandwidth, false},
        {"BlockIODeviceWeight", set_blockio_device_weight, false},
        {"DevicePolicy", set_device_policy, false},
        {"DeviceAllow", set_device_allow, false},
        {"IPAccounting", set_ip_accounting, false},
        {"IPAddressAllow", set_ip_address_access, false},
        {"IPAddressDeny", set_ip_address_access, false},
        {"ManagedOOMSwap", set_managed_oom_mode<&CGroupContext::moom_swap>, false},
        {"ManagedOOMMemoryPressure", set_managed_oom_mode<&CGroupContext::moom_mem_pressure>, false},
        {"ManagedOOMMemoryPressureLimit", set_managed_oom_limit, false},
        {"ManagedOOMMemoryPressureDurationUSec", set_managed_oom_duration, false},
        {"ManagedOOMPreference", set_managed_oom_preference, false},
        {"SocketBindAllow", set_socket_bind, false},
        {"SocketBindDeny", set_socket_bind, false},
        {"RestrictNetworkInterfaces", set_restrict_network_interfaces, false},
        {"NFTSet", set_nft_set, false},
        // Only while a transient unit is being created (DisableControllers always).
        {"Delegate", set_delegate, true},
        {"DelegateSubgroup", set_delegate_subgroup, true},
        {"DelegateControllers", set_delegate_controllers, true},
        {"DisableControllers", set_disable_controllers, false},
        {"IPIngressFilterPath", set_ip_filter_paths, true},
        {"IPEgressFilterPath", set_ip_filter_paths, true},
        {"BPFProgram", set_bpf_program, true},
        {"MemoryPressureWatch", set_memory_pressure_watch, true},
        {"MemoryPressureThresholdUSec", set_memory_pressure_threshold, true},
        {"CoredumpReceive", set_coredump_receive, true},
};

} // namespace

int bus_cgroup_set_property(Unit *u, [[maybe_unused]] CGroupContext *c, const char *name, vx_bus_message *message,
                            UnitWriteFlags flags, vx_bus_error *error) {
        assert(u);
        assert(c == unit_get_cgroup_context(u));
        assert(name);
        assert(message);

        return bus_property_setter_dispatch(cgroup_setters, u, name, message, flags, error);
}
