// What a unit has used (CPU, memory, tasks, block I/O, IP traffic), the limits its slices impose, and the
// cgroup freezer.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "bpf-firewall.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "fd-util.h"
#include "fileio.h"
#include "limits-util.h"
#include "log.h"
#include "parse-util.h"
#include "procfs-util.h"
#include "special.h"
#include "string-util.h"
#include "unit-name.h"
#include "unit.h"

namespace {

// Upper bound handed to read_line_full for one line of io.stat; an error from there fails the
// whole reading.
constexpr size_t kIOStatLineMax = 1024 * 1024;

// Indexed by CGroupMemoryAccountingMetric, so the order here has to follow the enum.
constexpr const char *kMemoryAccountingFiles[_CGROUP_MEMORY_ACCOUNTING_METRIC_MAX] = {
        "memory.peak",
        "memory.swap.peak",
        "memory.swap.current",
        "memory.zswap.current",
};

// Indexed by CGroupIOAccountingMetric, in the enum's order. The "=" belongs to the prefix, so what
// follows a match is the bare number; other words of io.stat, such as dbytes= and dios=, match
// nothing and are skipped.
constexpr const char *kIOStatPrefixes[_CGROUP_IO_ACCOUNTING_METRIC_MAX] = {
        "rbytes=",
        "wbytes=",
        "rios=",
        "wios=",
};

constexpr const char *kIOStatSpace = " \t\n\r";

// Every bit of mask must be realized: realized 0b110 against mask 0b011 leaves 0b010 and gives
// false. An empty mask is met by any unit.
bool controllers_realized(const CGroupRuntime *crt, CGroupMask mask) {
        return (crt->cgroup_realized_mask & mask) == mask;
}

// The cgroup's path when the unit's runtime has one, else NULL.
const char *cgroup_path_of(const Unit *u) {
        const CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        return crt ? crt->cgroup_path : nullptr;
}

// Usage since the base was taken, held at 0 when the counter is below it: 500 with base 200 gives
// 300, while 100 with base 200 gives 0 instead of wrapping to a huge number.
uint64_t minus_base(uint64_t value, uint64_t base) {
        return value > base ? value - base : 0;
}

// A line of io.stat: the device, then words; those with one of the four prefixes add to sums.
int add_io_stat_line(char *line, uint64_t sums[_CGROUP_IO_ACCOUNTING_METRIC_MAX]) {
        // Steps over the device number. For "8:0 rbytes=4096 wios=2" the loop then sees two words
        // and adds 4096 to the first sum and 2 to the last.
        char *p = line + strcspn(line, kIOStatSpace);
        while (*p) {
                p += strspn(p, kIOStatSpace);
                if (!*p)
                        break;
                size_t n = strcspn(p, kIOStatSpace);
                char *end = p + n;
                // Noted before the separator is overwritten: after the last word p must stop on
                // the terminator, since end + 1 would lie outside the string.
                bool more = *end != '\0';
                *end = '\0';
                for (size_t i = 0; i < _CGROUP_IO_ACCOUNTING_METRIC_MAX; i++) {
                        const char *v = startswith(p, kIOStatPrefixes[i]);
                        if (!v)
                                continue;
                        // A malformed number fails the line although earlier words may already be
                        // in sums; the caller drops its sums on error.
                        uint64_t x;
                        if (int r = parse_u64(v, &x); r < 0)
                                return r;
                        // Added rather than assigned, because io.stat has a line per device:
                        // rbytes=100 on one and rbytes=50 on another make 150.
                        sums[i] += x;
                        break;
                }
                p = more ? end + 1 : end;
        }
        return 0;
}

} // namespace

// Reads the present usage and keeps no copy, so there is no answer once the cgroup is gone. The
// -ENODATA exits leave *ret untouched, which unit_get_memory_available relies on.
int unit_get_memory_current(Unit *u, uint64_t *ret) {
        assert(u);
        assert(ret);
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || !c->memory_accounting)
                return -ENODATA;
        const CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return -ENODATA;
        // The kernel offers no memory.current in the root cgroup, so the system-wide figure stands
        // in. This comes before the controller check, which therefore does not apply to the host
        // root.
        if (unit_has_host_root_cgroup(u))
                return procfs_memory_get(nullptr, ret);
        if (!controllers_realized(crt, CGROUP_MASK_MEMORY))
                return -ENODATA;
        // Positive on a fully unified hierarchy, 0 otherwise, negative on error; the two
        // hierarchies name the usage file differently.
        int r = cg_all_unified();
        if (r < 0)
                return r;
        return cg_get_attribute_as_uint64("memory", crt->cgroup_path,
                                          r > 0 ? "memory.current" : "memory.usage_in_bytes", ret);
}

// The smallest headroom from the unit up through its slices. A unit using 400 of 1000 has 600
// left, but if its slice uses 1200 of 1500 the answer is 300. UINT64_MAX means that no level sets
// a limit.
int unit_get_memory_available(Unit *u, uint64_t *ret) {
        assert(u);
        assert(ret);
        uint64_t available = UINT64_MAX, current = 0;
        for (Unit *level = u; level; level = unit_slice(level)) {
                const CGroupContext *c = unit_get_cgroup_context(level);
                if (!c)
                        return -ENODATA;
                // A level without a cgroup is passed over together with its configured limits.
                if (!cgroup_path_of(level))
                        continue;
                // A level that cannot say what it uses is taken to use what the level below it does.
                (void) unit_get_memory_current(level, &current);

                // Usage is read above even for a level without limits, so that the next level up
                // inherits the nearest known figure. The root slice is bounded by physical memory
                // whether or not it has limits of its own.
                uint64_t limit = UINT64_MAX;
                if (unit_has_name(level, SPECIAL_ROOT_SLICE))
                        limit = physical_memory();
                else if (c->memory_max == UINT64_MAX && c->memory_high == UINT64_MAX)
                        continue;
                limit = std::min({limit, c->memory_max, c->memory_high});
                // Ends the walk, as no higher level can lower the result below 0; it also keeps
                // the subtraction below from wrapping.
                if (current >= limit) {
                        *ret = 0;
                        return 0;
                }
                available = std::min(available, limit - current);
        }
        *ret = available;
        return 0;
}

// Reads one metric from a live cgroup, or answers from the last stored value where the metric
// allows it. ret may be null, in which case a call still refreshes the stored value.
int unit_get_memory_accounting(Unit *u, CGroupMemoryAccountingMetric metric, uint64_t *ret) {
        assert(u);
        assert(metric >= 0);
        assert(metric < _CGROUP_MEMORY_ACCOUNTING_METRIC_MAX);
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || !c->memory_accounting || unit_has_host_root_cgroup(u))
                return -ENODATA;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return -ENODATA;

        // The metrics up to the swap peak stay meaningful after the cgroup is removed and are
        // remembered; the later ones describe a present amount and are not. The comparison depends
        // on the enum listing the peaks first.
        bool cached = metric <= CGROUP_MEMORY_SWAP_PEAK;
        uint64_t bytes;
        if (!crt->cgroup_path) {
                if (!cached || crt->memory_accounting_last[metric] == UINT64_MAX)
                        return -ENODATA;
                bytes = crt->memory_accounting_last[metric];
        } else {
                if (!controllers_realized(crt, CGROUP_MASK_MEMORY))
                        return -ENODATA;
                int r = cg_all_unified();
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENODATA;
                r = cg_get_attribute_as_uint64("memory", crt->cgroup_path, kMemoryAccountingFiles[metric], &bytes);
                // The cgroup exists but has no value to give: a remembered peak is used if there
                // is one, UINT64_MAX marking that none was stored.
                if (r == -ENODATA && cached) {
                        if (crt->memory_accounting_last[metric] == UINT64_MAX)
                                return -ENODATA;
                        bytes = crt->memory_accounting_last[metric];
                } else if (r < 0)
                        return r;
                else if (cached)
                        crt->memory_accounting_last[metric] = bytes;
        }
        if (ret)
                *ret = bytes;
        return 0;
}

// Follows the same order of checks as unit_get_memory_current, with the pids controller in place
// of memory.
int unit_get_tasks_current(Unit *u, uint64_t *ret) {
        assert(u);
        assert(ret);
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || !c->tasks_accounting)
                return -ENODATA;
        const CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return -ENODATA;
        if (unit_has_host_root_cgroup(u))
                return procfs_tasks_get_current(ret);
        if (!controllers_realized(crt, CGROUP_MASK_PIDS))
                return -ENODATA;
        return cg_get_attribute_as_uint64("pids", crt->cgroup_path, "pids.current", ret);
}

// The counter as the kernel keeps it, in nanoseconds and without the base subtracted.
// unit_get_cpu_usage subtracts the base, and unit_reset_accounting stores this value as the new
// one.
int unit_get_cpu_usage_raw(Unit *u, const CGroupRuntime *crt, nsec_t *ret) {
        assert(u);
        assert(crt);
        assert(ret);
        if (!crt->cgroup_path)
                return -ENODATA;
        if (unit_has_host_root_cgroup(u))
                return procfs_cpu_get_usage(ret);
        if (!controllers_realized(crt, get_cpu_accounting_mask()))
                return -ENODATA;
        int r = cg_all_unified();
        if (r < 0)
                return r;
        if (r > 0) {
                // The unified hierarchy reports microseconds, hence the multiplication below:
                // usage_usec 1500 becomes 1500000 ns.
                char *keys[] = {const_cast<char *>("usage_usec"), nullptr};
                OwnedStr value;
                char *values[1] = {};
                r = cg_get_keyed_attribute_full("cpu", crt->cgroup_path, "cpu.stat", keys, values,
                                                CGROUP_KEY_MODE_STRICT);
                // Ownership is taken before the result is checked, so that every return below
                // frees the string.
                value.reset(values[0]);
                // Turned into -ENODATA, the one error for which unit_get_cpu_usage falls back on
                // its last value; other errors reach its caller.
                if (IN_SET(r, -ENOENT, -ENXIO))
                        return -ENODATA;
                if (r < 0)
                        return r;
                uint64_t us;
                if (r = parse_u64(value.get(), &us); r < 0)
                        return r;
                *ret = us * NSEC_PER_USEC;
                return 0;
        }
        // On the older hierarchy cpuacct.usage is already in nanoseconds and needs no conversion.
        OwnedStr value;
        r = cg_get_attribute("cpuacct", crt->cgroup_path, "cpuacct.usage", value.put());
        if (r == -ENOENT)
                return -ENODATA;
        if (r < 0)
                return r;
        return parse_u64(value.get(), ret);
}

// CPU time since the last reset. A successful read is also stored, so that the figure outlives the
// cgroup; ret may be null when only that storing is wanted.
int unit_get_cpu_usage(Unit *u, nsec_t *ret) {
        assert(u);
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || !c->cpu_accounting)
                return -ENODATA;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return -ENODATA;
        nsec_t raw;
        int r = unit_get_cpu_usage_raw(u, crt, &raw);
        if (r == -ENODATA) {
                // NSEC_INFINITY marks that nothing was read since the reset, so there is no
                // earlier figure to give.
                if (crt->cpu_usage_last == NSEC_INFINITY)
                        return -ENODATA;
                if (ret)
                        *ret = crt->cpu_usage_last;
                return 0;
        }
        if (r < 0)
                return r;
        crt->cpu_usage_last = minus_base(raw, crt->cpu_usage_base);
        if (ret)
                *ret = crt->cpu_usage_last;
        return 0;
}

// Totals over all devices, without the bases subtracted. ret is written only after the whole file
// was read, so on failure the caller's array keeps its contents; unit_reset_accounting needs this
// for its zeroed bases.
int unit_get_io_accounting_raw(Unit *u, const CGroupRuntime *crt, uint64_t ret[_CGROUP_IO_ACCOUNTING_METRIC_MAX]) {
        assert(u);
        assert(crt);
        assert(ret);
        if (!crt->cgroup_path || unit_has_host_root_cgroup(u))
                return -ENODATA;
        int r = cg_all_unified();
        if (r < 0)
                return r;
        if (r == 0 || !controllers_realized(crt, CGROUP_MASK_IO))
                return -ENODATA;

        OwnedStr path;
        if (r = cg_get_path("io", crt->cgroup_path, "io.stat", path.put()); r < 0)
                return r;
        OwnedFile f{fopen(path.get(), "re")};
        if (!f)
                return -errno;

        uint64_t sums[_CGROUP_IO_ACCOUNTING_METRIC_MAX] = {};
        for (;;) {
                OwnedStr line;
                r = read_line_full(f.get(), kIOStatLineMax, static_cast<ReadLineFlags>(0), line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (r = add_io_stat_line(line.get(), sums); r < 0)
                        return r;
        }
        memcpy(ret, sums, sizeof sums);
        return 0;
}

// One read refreshes the stored values of all metrics, not just the one asked for. With the
// invalid metric and a null ret the call serves only to refresh them.
int unit_get_io_accounting(Unit *u, CGroupIOAccountingMetric metric, uint64_t *ret) {
        assert(u);
        assert(metric >= 0 || (!ret && metric == _CGROUP_IO_ACCOUNTING_METRIC_INVALID));
        assert(metric < _CGROUP_IO_ACCOUNTING_METRIC_MAX);
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || !c->io_accounting)
                return -ENODATA;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return -ENODATA;

        uint64_t raw[_CGROUP_IO_ACCOUNTING_METRIC_MAX];
        int r = unit_get_io_accounting_raw(u, crt, raw);
        // The fallback indexes by metric, so the invalid one is kept out and gets -ENODATA itself.
        if (r == -ENODATA && metric >= 0) {
                if (crt->io_accounting_last[metric] == UINT64_MAX)
                        return -ENODATA;
                if (ret)
                        *ret = crt->io_accounting_last[metric];
                return 0;
        }
        if (r < 0)
                return r;
        for (size_t i = 0; i < _CGROUP_IO_ACCOUNTING_METRIC_MAX; i++)
                crt->io_accounting_last[i] = minus_base(raw[i], crt->io_accounting_base[i]);
        // The index is valid here: the assertion at the top admits the invalid metric only with a
        // null ret.
        if (ret)
                *ret = crt->io_accounting_last[metric];
        return 0;
}

int unit_get_ip_accounting(Unit *u, CGroupIPAccountingMetric metric, uint64_t *ret) {
        assert(u);
        assert(metric >= 0);
        assert(metric < _CGROUP_IP_ACCOUNTING_METRIC_MAX);
        assert(ret);
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || !c->ip_accounting)
                return -ENODATA;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return -ENODATA;
        // Traffic is counted in BPF maps attached to the cgroup; what earlier maps counted is carried over.
        bool ingress = IN_SET(metric, CGROUP_IP_INGRESS_BYTES, CGROUP_IP_INGRESS_PACKETS);
        int fd = ingress ? crt->ip_accounting_ingress_map_fd : crt->ip_accounting_egress_map_fd;
        if (fd < 0)
                return -ENODATA;
        uint64_t value;
        bool bytes = IN_SET(metric, CGROUP_IP_INGRESS_BYTES, CGROUP_IP_EGRESS_BYTES);
        // Bytes and packets come from the same map; a null pointer marks the half that is not
        // wanted.
        if (int r = bpf_firewall_read_accounting(fd, bytes ? &value : nullptr, bytes ? nullptr : &value); r < 0)
                return r;
        *ret = value + crt->ip_accounting_extra[metric];
        return 0;
}

// The limit of this level alone. For the root slice the machine's own capacity counts and the
// configured values are not consulted.
uint64_t unit_get_effective_limit_one(Unit *u, CGroupLimitType type) {
        assert(u);
        assert(type >= 0);
        assert(type < _CGROUP_LIMIT_TYPE_MAX);
        const CGroupContext *c = unit_get_cgroup_context(u);
        assert(c);
        if (unit_has_name(u, SPECIAL_ROOT_SLICE))
                return type == CGROUP_LIMIT_TASKS_MAX ? system_tasks_max() : physical_memory();
        switch (type) {
        case CGROUP_LIMIT_MEMORY_MAX:
                return c->memory_max;
        case CGROUP_LIMIT_MEMORY_HIGH:
                return c->memory_high;
        case CGROUP_LIMIT_TASKS_MAX:
                return cgroup_tasks_max_resolve(&c->tasks_max);
        default:
                assert_not_reached();
        }
}

// The tightest limit on the way up: 8G on the unit, 4G on its slice and 16G of physical memory
// give 4G. Levels without a cgroup context are skipped, whereas unit_get_memory_available gives up
// on them.
int unit_get_effective_limit(Unit *u, CGroupLimitType type, uint64_t *ret) {
        assert(u);
        assert(type >= 0);
        assert(type < _CGROUP_LIMIT_TYPE_MAX);
        assert(ret);
        if (!unit_get_cgroup_context(u))
                return -EINVAL;
        uint64_t limit = UINT64_MAX;
        for (Unit *level = u; level; level = unit_slice(level))
                if (unit_get_cgroup_context(level))
                        limit = std::min(limit, unit_get_effective_limit_one(level, type));
        *ret = limit;
        return 0;
}

// Makes the current counters the new zero point and forgets the remembered values. All three
// resets are attempted before an error is returned, CPU first, then I/O, then IP; -ENODATA from
// the first two is no failure, as a unit may have no cgroup yet.
int unit_reset_accounting(Unit *u) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return 0;

        // Zeroed before the read below: without a cgroup the base stays 0, and a cgroup created
        // later is counted from its start.
        crt->cpu_usage_base = 0;
        crt->cpu_usage_last = NSEC_INFINITY;
        // Memory metrics have no base to subtract, so only the remembered values are dropped.
        for (uint64_t &v : crt->memory_accounting_last)
                v = UINT64_MAX;
        int cpu = unit_get_cpu_usage_raw(u, crt, &crt->cpu_usage_base);

        for (size_t i = 0; i < _CGROUP_IO_ACCOUNTING_METRIC_MAX; i++) {
                crt->io_accounting_base[i] = 0;
                crt->io_accounting_last[i] = UINT64_MAX;
        }
        int io = unit_get_io_accounting_raw(u, crt, crt->io_accounting_base);

        int ip = cgroup_runtime_reset_ip_accounting(crt);
        if (cpu < 0 && cpu != -ENODATA)
                return cpu;
        if (io < 0 && io != -ENODATA)
                return io;
        return ip;
}

// Starts a freeze or thaw. Returns 1 when the kernel was asked and the unit is left in a state
// still under way, 0 when nothing remains to wait for or freezing is unsupported.
int unit_cgroup_freezer_action(Unit *u, FreezerAction action) {
        assert(u);
        assert(action >= 0);
        assert(action < _FREEZER_ACTION_MAX);
        if (!cg_freezer_supported())
                return 0;

        FreezerState next, objective;
        unit_next_freezer_state(u, action, &next, &objective);

        const char *path = cgroup_path_of(u);
        // With no cgroup there is nothing to wait for, so the unit goes straight to the finished
        // form of the state, such as frozen for freezing.
        if (!path) {
                unit_set_freezer_state(u, freezer_state_finish(next));
                return 0;
        }

        OwnedStr value;
        int r = cg_read_event(VEXMORA_CGROUP_CONTROLLER, path, "frozen", value.put());
        if (r == -ENOENT)
                return -ENODATA;
        if (r < 0)
                return r;
        // Stays invalid for unexpected text; it then equals no real objective, and the write below
        // goes ahead.
        FreezerState current = _FREEZER_STATE_INVALID;
        if (streq(value.get(), "0"))
                current = FREEZER_RUNNING;
        else if (streq(value.get(), "1"))
                current = FREEZER_FROZEN;
        else
                log_unit_debug(u, "Unexpected cgroup frozen state: %s", value.get());

        if (current == objective) {
                // A frozen slice has the kernel report its members frozen whatever their own cgroup.freeze
                // says: a freeze is written all the same, or it would end with the slice's.
                if (objective == FREEZER_FROZEN)
                        if (r = cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, path, "cgroup.freeze", "1"); r < 0)
                                return r;
                unit_set_freezer_state(u, freezer_state_finish(next));
                return 0;
        }

        // A next state that is its own finished form claims that the work is done, yet the cgroup
        // disagrees. It is replaced by the matching state under way, so frozen becomes freezing,
        // and the write below brings the cgroup in line.
        if (freezer_state_finish(next) == next) {
                log_unit_warning(
                        u, "Unit wants to transition to %s freezer state but cgroup is unexpectedly %s, fixing up.",
                        freezer_state_to_string(next), current >= 0 ? freezer_state_to_string(current) : "(invalid)");
                switch (next) {
                case FREEZER_FROZEN:
                        next = FREEZER_FREEZING;
                        break;
                case FREEZER_FROZEN_BY_PARENT:
                        next = FREEZER_FREEZING_BY_PARENT;
                        break;
                case FREEZER_RUNNING:
                        next = FREEZER_THAWING;
                        break;
                default:
                        assert_not_reached();
                }
        }

        r = cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, path, "cgroup.freeze", objective == FREEZER_FROZEN ? "1" : "0");
        if (r < 0)
                return r;
        // Set only after the write succeeded, so a failed request leaves the unit's earlier state
        // in place.
        unit_set_freezer_state(u, next);
        return 1;
}
