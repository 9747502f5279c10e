// The accounting, weights, memory, tasks and CPU limits and the managed OOM killer's settings of a unit, set over the
// bus.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "cgroup.h"
#include "limits-util.h"
#include "manager-varlink.h"
#include "time-format.h"

#include "cgroup-bus-set-internal.h"

namespace cgroup_bus_set {

namespace {

// Turns bus calls on a unit's accounting, weights, limits and OOM settings into fields of its
// CGroupContext and lines of its settings file. Most setters are templates that receive the field,
// its range and the controller mask as arguments, so that one body serves many rows of the table
// at the end. A setter reads the value and checks it, and returns there if the call is only a
// check; otherwise it stores the value, invalidates the controllers concerned where there are any,
// and writes the line. Several bus properties differ from the setting in name or unit, and their
// setters convert both before writing.
template <auto Member, CGroupMask (*Mask)()>
void store_accounting(Unit *u, bool b) {
        unit_get_cgroup_context(u)->*Member = b;
        unit_invalidate_cgroup(u, Mask());
}

// A set_bool instance for one field and one mask. The result is an ordinary function pointer, so
// rows for different fields fit in the same table.
template <auto Member, CGroupMask (*Mask)()>
constexpr auto set_accounting = set_bool<store_accounting<Member, Mask>>;

// Makes a function out of a constant mask. store_accounting() takes a function because the CPU
// accounting mask is obtained by a call when the value is stored.
template <CGroupMask M>
CGroupMask mask_of() {
        return M;
}

// A weight or share: UINT64_MAX unsets it; with Idle a 0 is the idle weight.
template <auto Member, uint64_t Min, uint64_t Max, CGroupMask M, bool Idle = false>
int set_weight(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        // The checks come first, then the field, the invalidation and the line, in the order the
        // other setters here follow.
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        // CPUWeight, with a range of 1 to 10000 and Idle, accepts 0 and refuses 10001. IOWeight
        // has the same range without Idle, so it refuses 0. UINT64_MAX lies above each Max and has
        // to be let through explicitly.
        if (v != UINT64_MAX && !(Idle && v == 0) && (v < Min || v > Max))
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->*Member = v;
        unit_invalidate_cgroup(u, M);
        char line[256];
        // Unset is written as an empty assignment. A 0 gets this far only with Idle, since the
        // table gives no Min below 1, so "idle" cannot appear for the other weights.
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "%s=", name);
        else if (v == 0)
                snprintf(line, sizeof line, "%s=idle", name);
        else
                snprintf(line, sizeof line, "%s=%" PRIu64, name, v);
        write_line(u, flags, name, line);
        return 1;
}

// A limit's line: the number, or infinity for UINT64_MAX.
void write_limit(Unit *u, UnitWriteFlags flags, const char *name, uint64_t v) {
        char line[256];
        // An unlimited value is spelled out here, unlike the weights, where UINT64_MAX gives an
        // empty assignment.
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "%s=infinity", name);
        else
                snprintf(line, sizeof line, "%s=%" PRIu64, name, v);
        write_line(u, flags, name, line);
}

// Marker is the flag recording that a memory size was given explicitly, or nullptr. The marker is raised with
// the value, in real calls only, so a request refused later leaves none on an unchanged value.
template <auto Member, auto Marker>
void store_memory(Unit *u, uint64_t v) {
        CGroupContext *c = unit_get_cgroup_context(u);
        c->*Member = v;
        // With nullptr as Marker the call is not compiled at all, so fields without a flag need no
        // dummy function.
        if constexpr (Marker != nullptr)
                Marker(c);
        unit_invalidate_cgroup(u, CGROUP_MASK_MEMORY);
}

// A memory size of at least Min bytes.
template <auto Member, uint64_t Min, auto Marker = nullptr>
int set_memory(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        // With Min 0 nothing is below the bound and any value passes; with Min 1, as for
        // MemoryMax, just 0 is refused. UINT64_MAX passes in both cases and is written as
        // infinity.
        if (v < Min)
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // Value, marker and invalidation go together in store_memory(), which the Scale form uses
        // as well.
        store_memory<Member, Marker>(u, v);
        write_limit(u, flags, name, v);
        return 1;
}

// The permyriad of a 32-bit fraction, rounded to nearest.
uint64_t permyriad(uint32_t r) {
        // UINT32_MAX stands for the whole. The product needs 64 bits, and adding half the divisor
        // rounds to nearest: 2147483647 is just under one half and gives 5000, that is 50.00%,
        // where plain division would give 4999.
        return (static_cast<uint64_t>(r) * 10000 + UINT32_MAX / 2) / UINT32_MAX;
}

// The Scale form of a memory size: the fraction of physical memory, in bytes at the time of the call.
template <auto Member, bool RefuseZero, auto Marker = nullptr>
int set_memory_scale(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        uint32_t raw;
        if (int r = vx_bus_message_read(message, "u", &raw); r < 0)
                return r;
        // The share raw / UINT32_MAX of physical memory. On a machine with 8 GiB, a raw value of
        // one half gives about 4 GiB.
        uint64_t v = physical_memory_scale(raw, UINT32_MAX);
        // UINT64_MAX is the mark for no limit and cannot be accepted as the result of a fraction.
        // RefuseZero is set for the settings whose plain form has a Min of 1, so both forms agree
        // on 0.
        if (v == UINT64_MAX || (RefuseZero && v == 0))
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        store_memory<Member, Marker>(u, v);
        // The setting's name is the property's without its ending: MemoryMaxScale has 14
        // characters, and the first 9 give MemoryMax. The assertion guards the subtraction, so a
        // row for this setter must have a name ending in "Scale".
        size_t n = strlen(name);
        assert(endswith(name, "Scale"));
        n -= strlen("Scale");
        uint64_t p = permyriad(raw);
        char line[256];
        // The context gets bytes, but the file gets the percentage. One half is written as
        // MemoryMax=50.00%; the permyriad is 10000 at most, so the casts to int are harmless.
        snprintf(line, sizeof line, "%.*s=%i.%02i%%", static_cast<int>(n), name, static_cast<int>(p / 100),
                 static_cast<int>(p % 100));
        char key[sizeof line];
        // The shortened name is also the key under which the line is written, so that the Scale
        // form and the plain form go under one setting. The "%.*s" copies just the first n
        // characters.
        snprintf(key, sizeof key, "%.*s", static_cast<int>(n), name);
        write_line(u, flags, key, line);
        return 1;
}

// The plus sign turns the lambda, which captures nothing, into a plain function pointer that can
// be passed as the Marker argument.
#define MARKER(field) +[](CGroupContext *c) { c->field = true; }

// Sets the task limit as a count of at least 1; UINT64_MAX means no limit and is written as
// infinity.
int set_tasks_max(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (v < 1)
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // The second member is the scale. With 0 the value is a plain count; set_tasks_max_scale()
        // puts UINT32_MAX there to mark a fraction.
        c->tasks_max = CGroupTasksMax{v, 0};
        unit_invalidate_cgroup(u, CGROUP_MASK_PIDS);
        write_limit(u, flags, name, v);
        return 1;
}

int set_tasks_max_scale(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint32_t raw;
        if (int r = vx_bus_message_read(message, "u", &raw); r < 0)
                return r;
        // Both ends are excluded: 0 would allow no task, and UINT32_MAX would be the full 100%.
        if (raw < 1 || raw >= UINT32_MAX)
                return out_of_range(error, name);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // Kept as a fraction, not worked out to a count here, in contrast to the memory sizes,
        // which are turned into bytes during the call.
        c->tasks_max = CGroupTasksMax{raw, UINT32_MAX};
        unit_invalidate_cgroup(u, CGROUP_MASK_PIDS);
        // Tenths of a percent, rounded up by adding the divisor less one. The smallest raw value,
        // 1, gives q = 1 and the line TasksMax=0.1%; rounding down would give 0.0%, which is no
        // usable limit.
        uint64_t q = (static_cast<uint64_t>(raw) * 1000 + UINT32_MAX - 1) / UINT32_MAX;
        char line[256];
        snprintf(line, sizeof line, "TasksMax=%u.%u%%", static_cast<unsigned>(q / 10), static_cast<unsigned>(q % 10));
        // The literal name is used because the name argument is that of the Scale property.
        write_line(u, flags, "TasksMax", line);
        return 1;
}

// Lowers the flag that the clamping warning was given, so that a changed quota or period can be
// reported afresh. A unit may have no runtime data yet, and then there is no flag to lower.
void clear_clamping_warned(Unit *u) {
        if (CGroupRuntime *crt = unit_get_cgroup_runtime(u))
                crt->warned_clamping_cpu_quota_period = false;
}

// The bus gives CPU time in microseconds per second, while the file has a percentage under another
// name; the name argument is therefore left unused.
int set_cpu_quota(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        // A quota of 0 would leave the unit no CPU time. UINT64_MAX passes and removes the quota.
        if (v == 0)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "CPUQuotaPerSecUSec= value out of range");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->cpu_quota_per_sec_usec = v;
        clear_clamping_warned(u);
        unit_invalidate_cgroup(u, CGROUP_MASK_CPU);
        char line[256];
        // One second of CPU time per second is 1000000, or 100%, so 10000 make one percent.
        // 1500000 gives CPUQuota=150.00%, and 55555 gives 5.55%: digits beyond the second are cut
        // off, not rounded, while the context keeps the exact value.
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "CPUQuota=");
        else
                snprintf(line, sizeof line, "CPUQuota=%" PRIu64 ".%02" PRIu64 "%%", v / 10000, (v % 10000) / 100);
        write_line(u, flags, "CPUQuota", line);
        return 1;
}

// Sets the length of the period over which the quota is counted. UINT64_MAX unsets it and is
// written as an empty assignment.
int set_cpu_quota_period(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->cpu_quota_period_usec = v;
        // The clamping warning concerns the quota and the period together, so a change to either
        // lowers the flag.
        clear_clamping_warned(u);
        unit_invalidate_cgroup(u, CGROUP_MASK_CPU);
        char line[256], ts[FORMAT_TIMESPAN_MAX];
        // The accuracy of 1 keeps the text exact to the microsecond. A period of 100000 is written
        // as 100ms. The setting is named in Sec although the property is in USec, as a time span
        // carries its own unit.
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "CPUQuotaPeriodSec=");
        else
                snprintf(line, sizeof line, "CPUQuotaPeriodSec=%s", format_timespan(ts, sizeof ts, v, 1));
        write_line(u, flags, "CPUQuotaPeriodSec", line);
        return 1;
}

// Refuses the managed OOM settings for unit types whose vtable does not admit them. The callers
// run it before they read the message, so such a unit gets this error whatever the value is.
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
        // An unknown mode is refused with the error number alone; the bus error object is left
        // unset.
        ManagedOOMMode m = managed_oom_mode_from_string(s);
        if (m < 0)
                return -EINVAL;
        // No early return here, unlike in the other setters, because the update below is sent for
        // checking calls too. The text is written as received, having just been matched to a mode.
        if (unit_write_flags_is_applying(flags)) {
                c->*Member = m;
                bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=%s", name, s);
        }
        // A checking call pushes too: it only repeats the state the OOM daemon has.
        (void) manager_varlink_send_managed_oom_update(u);
        return 1;
}

// A setting of the memory-pressure rule, read and applied by Set; the OOM daemon hears of it while the rule
// kills.
template <auto Set>
int set_managed_oom_pressure(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        // The unit type is tested first, so that Set does not store or write anything for a unit
        // that is refused.
        if (int r = check_managed_oom(u, name, error); r < 0)
                return r;
        // The functions passed as Set return 0 when they succeed, also for a mere check; the 1
        // that the table's setters give back comes from this wrapper.
        if (int r = Set(u, name, message, flags, error); r < 0)
                return r;
        // While the mode is not kill, the new value just rests in the context. Setting the mode
        // later sends an update in any case, so the value is not lost to the daemon.
        if (unit_get_cgroup_context(u)->moom_mem_pressure == MANAGED_OOM_KILL)
                (void) manager_varlink_send_managed_oom_update(u);
        return 1;
}

// The Set function for the pressure limit. The whole 32-bit range is valid, since it spans 0 to
// 100%.
int apply_managed_oom_limit(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        uint32_t raw;
        if (int r = vx_bus_message_read(message, "u", &raw); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 0;
        unit_get_cgroup_context(u)->moom_mem_pressure_limit = raw;
        // The context keeps the raw fraction and the file a rounded percentage: 2576980377 is
        // three fifths of UINT32_MAX, becomes 6000 and is written as 60.00%.
        uint64_t p = permyriad(raw);
        char line[256];
        snprintf(line, sizeof line, "ManagedOOMMemoryPressureLimit=%i.%02i%%", static_cast<int>(p / 100),
                 static_cast<int>(p % 100));
        write_line(u, flags, name, line);
        return 0;
}

// The Set function for how long the pressure must last. UINT64_MAX unsets the duration.
int apply_managed_oom_duration(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        char ts[FORMAT_TIMESPAN_MAX];
        // 999999 microseconds are refused and 1000000 accepted. UINT64_MAX passes as a very large
        // number, so it needs no exception here.
        if (v < USEC_PER_SEC)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= must be at least 1s, got %s", name,
                                         format_timespan(ts, sizeof ts, v, USEC_PER_SEC));
        if (!unit_write_flags_is_applying(flags))
                return 0;
        unit_get_cgroup_context(u)->moom_mem_pressure_duration_usec = v;
        char line[256];
        // Unset becomes an empty assignment; other values are written to the microsecond.
        if (v == UINT64_MAX)
                snprintf(line, sizeof line, "ManagedOOMMemoryPressureDurationSec=");
        else
                snprintf(line, sizeof line, "ManagedOOMMemoryPressureDurationSec=%s",
                         format_timespan(ts, sizeof ts, v, 1));
        // The key is spelled out because the property ends in USec and the setting in Sec.
        write_line(u, flags, "ManagedOOMMemoryPressureDurationSec", line);
        return 0;
}

// Replaces a set of CPUs or memory nodes. The bus carries it as an array of bytes that is
// converted into a CPUSet.
template <CPUSet CGroupContext::*Member>
int set_cpu_set(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        const void *bytes;
        size_t size;
        if (int r = vx_bus_message_read_array(message, 'y', &bytes, &size); r < 0)
                return r;
        CPUSet set = {};
        // The conversion is part of the check, so malformed bytes are refused in a checking call
        // as well.
        if (int r = cpu_set_from_dbus(static_cast<const uint8_t *>(bytes), size, &set); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags)) {
                // From the conversion on, the set belongs to this function, and a return before
                // the hand-over must release it.
                cpu_set_reset(&set);
                return 1;
        }
        // The text is made before the context is touched: when memory runs out, the unit keeps its
        // former set.
        OwnedStr ranges{cpu_set_to_range_string(&set)};
        if (!ranges) {
                cpu_set_reset(&set);
                return -ENOMEM;
        }
        // The old set is released first, then the plain assignment hands the new one's storage to
        // the context. The local variable must not be reset after that, or the context would be
        // left with freed memory.
        cpu_set_reset(&(c->*Member));
        c->*Member = set;
        unit_invalidate_cgroup(u, CGROUP_MASK_CPUSET);
        // The first, empty assignment resets the setting, so that the ranges replace an earlier
        // list: "AllowedCPUs=" is followed by a line such as "AllowedCPUs=0-3".
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=\n%s=%s", name, name,
                                  ranges.get());
        return 1;
}

// The field, the range and the marker of a setting are decided here. A setting with both a plain
// and a Scale row must name the same field and marker in the two, and RefuseZero must go with a
// Min of 1. MemoryZSwapWriteback uses set_accounting although it counts nothing: it too is a
// boolean with a controller to invalidate.
const BusPropertySetter resources_rows[] = {
        {"CPUAccounting", set_accounting<&CGroupContext::cpu_accounting, get_cpu_accounting_mask>},
        {"CPUWeight", set_weight<&CGroupContext::cpu_weight, 1, 10000, CGROUP_MASK_CPU, true>},
        {"StartupCPUWeight", set_weight<&CGroupContext::startup_cpu_weight, 1, 10000, CGROUP_MASK_CPU, true>},
        {"CPUShares", set_weight<&CGroupContext::cpu_shares, 2, 262144, CGROUP_MASK_CPU>},
        {"StartupCPUShares", set_weight<&CGroupContext::startup_cpu_shares, 2, 262144, CGROUP_MASK_CPU>},
        {"IOAccounting", set_accounting<&CGroupContext::io_accounting, mask_of<CGROUP_MASK_IO>>},
        {"IOWeight", set_weight<&CGroupContext::io_weight, 1, 10000, CGROUP_MASK_IO>},
        {"StartupIOWeight", set_weight<&CGroupContext::startup_io_weight, 1, 10000, CGROUP_MASK_IO>},
        {"BlockIOAccounting", set_accounting<&CGroupContext::blockio_accounting, mask_of<CGROUP_MASK_BLKIO>>},
        {"BlockIOWeight", set_weight<&CGroupContext::blockio_weight, 10, 1000, CGROUP_MASK_BLKIO>},
        {"StartupBlockIOWeight", set_weight<&CGroupContext::startup_blockio_weight, 10, 1000, CGROUP_MASK_BLKIO>},
        {"MemoryAccounting", set_accounting<&CGroupContext::memory_accounting, mask_of<CGROUP_MASK_MEMORY>>},
        {"MemoryMin", set_memory<&CGroupContext::memory_min, 0, MARKER(memory_min_set)>},
        {"MemoryLow", set_memory<&CGroupContext::memory_low, 0, MARKER(memory_low_set)>},
        {"StartupMemoryLow", set_memory<&CGroupContext::startup_memory_low, 0, MARKER(startup_memory_low_set)>},
        {"DefaultMemoryMin", set_memory<&CGroupContext::default_memory_min, 0, MARKER(default_memory_min_set)>},
        {"DefaultMemoryLow", set_memory<&CGroupContext::default_memory_low, 0, MARKER(default_memory_low_set)>},
        {"DefaultStartupMemoryLow",
         set_memory<&CGroupContext::default_startup_memory_low, 0, MARKER(default_startup_memory_low_set)>},
        {"MemoryHigh", set_memory<&CGroupContext::memory_high, 1>},
        {"StartupMemoryHigh", set_memory<&CGroupContext::startup_memory_high, 1, MARKER(startup_memory_high_set)>},
        {"MemorySwapMax", set_memory<&CGroupContext::memory_swap_max, 0>},
        {"StartupMemorySwapMax",
         set_memory<&CGroupContext::startup_memory_swap_max, 0, MARKER(startup_memory_swap_max_set)>},
        {"MemoryZSwapMax", set_memory<&CGroupContext::memory_zswap_max, 0>},
        {"StartupMemoryZSwapMax",
         set_memory<&CGroupContext::startup_memory_zswap_max, 0, MARKER(startup_memory_zswap_max_set)>},
        {"MemoryMax", set_memory<&CGroupContext::memory_max, 1>},
        {"StartupMemoryMax", set_memory<&CGroupContext::startup_memory_max, 1, MARKER(startup_memory_max_set)>},
        {"MemoryLimit", set_memory<&CGroupContext::memory_limit, 1>},
        {"MemoryMinScale", set_memory_scale<&CGroupContext::memory_min, false, MARKER(memory_min_set)>},
        {"MemoryLowScale", set_memory_scale<&CGroupContext::memory_low, false, MARKER(memory_low_set)>},
        {"DefaultMemoryMinScale",
         set_memory_scale<&CGroupContext::default_memory_min, false, MARKER(default_memory_min_set)>},
        {"DefaultMemoryLowScale",
         set_memory_scale<&CGroupContext::default_memory_low, false, MARKER(default_memory_low_set)>},
        {"MemoryHighScale", set_memory_scale<&CGroupContext::memory_high, true>},
        {"MemorySwapMaxScale", set_memory_scale<&CGroupContext::memory_swap_max, false>},
        {"MemoryZSwapMaxScale", set_memory_scale<&CGroupContext::memory_zswap_max, false>},
        {"MemoryMaxScale", set_memory_scale<&CGroupContext::memory_max, true>},
        {"MemoryLimitScale", set_memory_scale<&CGroupContext::memory_limit, true>},
        {"MemoryZSwapWriteback", set_accounting<&CGroupContext::memory_zswap_writeback, mask_of<CGROUP_MASK_MEMORY>>},
        {"TasksAccounting", set_accounting<&CGroupContext::tasks_accounting, mask_of<CGROUP_MASK_PIDS>>},
        {"TasksMax", set_tasks_max},
        {"TasksMaxScale", set_tasks_max_scale},
        {"CPUQuotaPerSecUSec", set_cpu_quota},
        {"CPUQuotaPeriodUSec", set_cpu_quota_period},
        {"AllowedCPUs", set_cpu_set<&CGroupContext::cpuset_cpus>},
        {"StartupAllowedCPUs", set_cpu_set<&CGroupContext::startup_cpuset_cpus>},
        {"AllowedMemoryNodes", set_cpu_set<&CGroupContext::cpuset_mems>},
        {"StartupAllowedMemoryNodes", set_cpu_set<&CGroupContext::startup_cpuset_mems>},
        {"ManagedOOMSwap", set_managed_oom_mode<&CGroupContext::moom_swap>},
        {"ManagedOOMMemoryPressure", set_managed_oom_mode<&CGroupContext::moom_mem_pressure>},
        {"ManagedOOMMemoryPressureLimit", set_managed_oom_pressure<apply_managed_oom_limit>},
        {"ManagedOOMMemoryPressureDurationUSec", set_managed_oom_pressure<apply_managed_oom_duration>},
        {"ManagedOOMPreference", set_enum<&CGroupContext::moom_preference, managed_oom_preference_from_string>},
};

} // namespace

// With false, these settings are not tied to the creation of a transient unit. The extern
// declaration in the internal header gives the constant its external linkage.
const BusPropertySetterTable resources_setters{resources_rows, false};

} // namespace cgroup_bus_set
