// Writing a unit's resource-control settings to its cgroup's attribute files, on cgroup2 and on the
// legacy hierarchies, translating between the two.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <utility>

#include "alloc-util.h"
#include "bpf-devices.h"
#include "bpf-firewall.h"
#include "blockdev-util.h"
#include "bpf-foreign.h"
#include "bpf-restrict-ifaces.h"
#include "bpf-socket-bind.h"
#include "btrfs-util.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "devnum-util.h"
#include "errno-util.h"
#include "log.h"
#include "manager.h"
#include "procfs-util.h"
#include "special.h"
#include "stdio-util.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit.h"

namespace {

// Fallbacks for when neither the ordinary nor the start-up setting is given. They agree through
// the conversions below: 1024 shares become weight 100, and a block weight of 500 becomes an io
// weight of 100, so translating one hierarchy's default yields the other's.
constexpr uint64_t CPU_WEIGHT_DEFAULT = 100, CPU_SHARES_DEFAULT = 1024, IO_WEIGHT_DEFAULT = 100,
                   BLKIO_WEIGHT_DEFAULT = 500;
// Stands in when no period is configured. cgroup_cpu_adjust_period_and_log() also returns it when
// there is no quota, whatever period was asked for.
constexpr usec_t CPU_PERIOD_DEFAULT = 100 * USEC_PER_MSEC;

// Shared by all units and not reset in this file: the first translation and the first refused
// per-device bfq weight raise a warning, later ones do not repeat it.
bool warned_compat = false, warned_bfq_device = false;

// Stopping counts as start-up, so the Startup* values also apply during shutdown.
// manager_state_is_startup() in cgroup-context.cc tests the same three states and has to stay in
// step, because apply_cpu() picks shares through this function and weights through that one.
bool in_startup(ManagerState s) {
        return s == MANAGER_INITIALIZING || s == MANAGER_STARTING || s == MANAGER_STOPPING;
}

uint64_t clamp_u64(uint64_t v, uint64_t lo, uint64_t hi) {
        return v < lo ? lo : v > hi ? hi : v;
}

// Integer scaling that rounds down: 512 shares give 50, while 2 shares give 0, which the clamp
// raises to 1. That floor matters because apply_cpu() takes weight 0 as a request for cpu.idle.
uint64_t shares_to_weight(uint64_t s) {
        return clamp_u64(s * 100 / 1024, 1, 10000);
}
// Weight 50 gives 512 shares. Weight 0 stands for idle, which has no switch of its own on the
// legacy side, so it becomes the smallest share count returned here. The upper clamp takes effect
// for weights above 25600.
uint64_t weight_to_shares(uint64_t w) {
        return w == 0 ? 2 : clamp_u64(w * 1024 / 100, 2, 262144);
}
// Five block steps make one io step: 500 gives 100, 1000 gives 200 and 10 gives 2.
uint64_t blkio_to_io_weight(uint64_t b) {
        return clamp_u64(b * 100 / 500, 1, 10000);
}
// The legacy range is used up early: 100 gives 500 and 200 gives 1000, so larger weights all end
// at 1000 and can no longer be told apart. Weight 1 would give 5 and is raised to 10.
uint64_t io_to_blkio_weight(uint64_t w) {
        return clamp_u64(w * 500 / 100, 10, 1000);
}
// Two linear pieces that meet at 100. Lower weights pass through; the span from 100 to 10000 is
// squeezed into 100 to 1000, so 200 gives 100 + 100 * 900 / 9900 = 109. Multiplying has to come
// before dividing, since 900 / 9900 is 0 in integers.
uint64_t io_weight_to_bfq(uint64_t w) {
        return w <= 100 ? w : 100 + (w - 100) * 900 / 9900;
}

// For messages only: attribute writes use crt->cgroup_path as it is. The runtime passed in must
// not be null.
const char *shown_path(const CGroupRuntime *crt) {
        return isempty(crt->cgroup_path) ? "/" : crt->cgroup_path;
}

// A macro, so that the prefix can be joined to the literal format string. The do/while makes it
// one statement, which lets apply_memory() use it under an if without braces.
#define log_cgroup_compat(u, fmt, ...)                                                                                 \
        do {                                                                                                           \
                if (!warned_compat) {                                                                                  \
                        log_warning("cgroup compatibility translation between legacy and unified hierarchy settings "  \
                                    "activated. See cgroup-compat debug messages for details.");                       \
                        warned_compat = true;                                                                          \
                }                                                                                                      \
                log_unit_debug(u, "cgroup-compat: " fmt __VA_OPT__(, ) __VA_ARGS__);                                   \
        } while (false)

} // namespace

// Returns nothing, so callers go on to the next attribute and one refused write does not hold back
// the rest. The value must not be null, because strcspn() reads it when the write fails.
void set_attribute_and_warn(Unit *u, const char *controller, const char *attribute, const char *value) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        // A null path means there is no cgroup to write to, and the call ends silently. An empty
        // path passes this test and is shown as a slash in messages.
        if (!crt || !crt->cgroup_path)
                return;
        // The error code decides the log level through write_level(). The precision argument cuts
        // the value at its line break, so "max 100000\n" is logged as max 100000.
        if (int r = cg_set_attribute(controller, crt->cgroup_path, attribute, value); r < 0)
                log_unit_full_errno(u, write_level(r), r, "Failed to set '%s' attribute on '%s' to '%.*s': %m",
                                    attribute ? attribute : "n/a", shown_path(crt),
                                    static_cast<int>(strcspn(value, "\r\n")), value);
}

namespace {

// One io setting, even accounting alone, makes the io family win, and apply_io() and apply_blkio()
// then ignore the BlockIO settings. A unit with io accounting and a block weight of 1000 gets the
// default io.weight of 100, not the translated 200.
bool has_io_config(const CGroupContext *c) {
        return c->io_accounting || c->io_weight != UINT64_MAX || c->startup_io_weight != UINT64_MAX ||
               c->io_device_weights || c->io_device_latencies || c->io_device_limits;
}

// Consulted by both callers only after has_io_config() has said no, so the two families are not
// mixed within a unit.
bool has_blockio_config(const CGroupContext *c) {
        return c->blockio_accounting || c->blockio_weight != UINT64_MAX || c->startup_blockio_weight != UINT64_MAX ||
               c->blockio_device_weights || c->blockio_device_bandwidths;
}

// UINT64_MAX marks a value as not given. With startup 200 and normal 50 the result is 200 during
// start-up and 50 afterwards. With only startup given, the result drops to dflt once start-up is
// over.
uint64_t startup_or(ManagerState s, uint64_t startup, uint64_t normal, uint64_t dflt) {
        if (in_startup(s) && startup != UINT64_MAX)
                return startup;
        return normal != UINT64_MAX ? normal : dflt;
}

// Whether the unit or a slice above it gives a start-up memory.low of its own.
bool has_startup_memory_low(Unit *u, const CGroupContext *c) {
        // The flag is tested instead of the value because 0 is a legitimate memory.low.
        if (c->startup_memory_low_set)
                return true;
        // Slices are asked for the default they hand down, not for their own startup_memory_low. A
        // slice without a context is stepped over.
        for (Unit *p = unit_slice(u); p; p = unit_slice(p))
                if (const CGroupContext *pc = unit_get_cgroup_context(p); pc && pc->default_startup_memory_low_set)
                        return true;
        // In this case unit_get_ancestor_startup_memory_low() would yield 0. apply_memory() asks
        // here first, so that a unit with just an ordinary memory.low keeps its protection during
        // start-up.
        return false;
}

} // namespace

// Chooses the period that apply_cpu() writes and reports when it differs from the requested one.
// The runtime remembers the warning, so applying the same settings again logs at debug level.
usec_t cgroup_cpu_adjust_period_and_log(Unit *u, usec_t period, usec_t quota) {
        // Without a quota there is nothing for a period to divide, so a configured period is
        // dropped here and no clamping is reported.
        if (quota == USEC_INFINITY)
                return CPU_PERIOD_DEFAULT;
        if (period == USEC_INFINITY)
                period = CPU_PERIOD_DEFAULT;
        // The period is kept between 1 ms and 1 s and long enough for a usable quota. With 5000 µs
        // per second, a 100 ms period would grant 500 µs, so the result is 200 ms, which grants
        // 1000 µs.
        usec_t result = cgroup_cpu_adjust_period(period, quota, USEC_PER_MSEC, USEC_PER_SEC);
        if (result != period) {
                CGroupRuntime *crt = unit_get_cgroup_runtime(u);
                char buf[FORMAT_TIMESPAN_MAX];
                // Without a runtime there is nowhere to remember the warning, so the message stays
                // at debug level.
                bool first = crt && !crt->warned_clamping_cpu_quota_period;
                log_unit_full(u, first ? LOG_WARNING : LOG_DEBUG, "Clamping CPU interval for cpu.max: period is now %s",
                              format_timespan(buf, sizeof buf, result, 1));
                if (crt)
                        crt->warned_clamping_cpu_quota_period = true;
        }
        return result;
}

namespace {

// Expects a runtime with a cgroup path, which cgroup_context_apply() checks, since the unified
// branch dereferences it directly. Weights win over shares on both hierarchies, and the foreign
// setting is translated only when the native one is not given.
void apply_cpu(Unit *u, const CGroupContext *c, ManagerState state, bool unified) {
        char buf[64];
        usec_t period = cgroup_cpu_adjust_period_and_log(u, c->cpu_quota_period_usec, c->cpu_quota_per_sec_usec);
        // Converts run time per second into run time per period: 500000 with a period of 100000
        // gives 50000. If the 1 s cap left the period too short, as for a quota of 500, the result
        // 500 is raised to 1000. Infinity is kept out of the multiplication, which would overflow,
        // and becomes UINT64_MAX.
        uint64_t quota =
                c->cpu_quota_per_sec_usec == USEC_INFINITY
                        ? UINT64_MAX
                        : std::max(c->cpu_quota_per_sec_usec * period / USEC_PER_SEC, static_cast<usec_t>(1000));
        bool weight_set = c->cpu_weight != UINT64_MAX || c->startup_cpu_weight != UINT64_MAX;
        bool shares_set = c->cpu_shares != UINT64_MAX || c->startup_cpu_shares != UINT64_MAX;
        bool startup = in_startup(state);

        if (unified) {
                // Written even if the unit sets nothing, so that a weight applied earlier goes
                // back to the default.
                uint64_t weight = CPU_WEIGHT_DEFAULT;
                if (weight_set)
                        weight = cgroup_context_cpu_weight(c, state);
                else if (shares_set) {
                        uint64_t shares = startup_or(state, c->startup_cpu_shares, c->cpu_shares, CPU_SHARES_DEFAULT);
                        weight = shares_to_weight(shares);
                        log_cgroup_compat(u, "Applying %sCPUShares=%" PRIu64 " as %sCPUWeight=%" PRIu64 " on %s",
                                          startup ? "Startup" : "", shares, startup ? "Startup" : "", weight,
                                          shown_path(unit_get_cgroup_runtime(u)));
                }
                // Weight 0 can only come from the weight settings, since translated shares give at
                // least 1. The 0 is written as well, to take a unit out of idle, and it has to
                // precede cpu.weight because the kernel refuses a weight for a group that is still
                // idle.
                const char *idle = weight == 0 ? "1" : "0";
                CGroupRuntime *crt = unit_get_cgroup_runtime(u);
                // Written directly instead of through set_attribute_and_warn(), so that one
                // failure can be passed over: a kernel without cpu.idle gives -ENOENT, which
                // matters only if idle was asked for.
                if (int r = cg_set_attribute("cpu", crt->cgroup_path, "cpu.idle", idle);
                    r < 0 && !(r == -ENOENT && weight != 0))
                        log_unit_full_errno(u, write_level(r), r, "Failed to set '%s' attribute on '%s' to '%s': %m",
                                            "cpu.idle", shown_path(crt), idle);
                // cpu.weight accepts 1 to 10000, so an idle unit has no value to write there.
                if (weight != 0) {
                        xsprintf(buf, "%" PRIu64 "\n", weight);
                        set_attribute_and_warn(u, "cpu", "cpu.weight", buf);
                }
                // cpu.max takes quota and period in one line, such as "50000 100000", or "max
                // 100000" for no limit.
                if (quota == UINT64_MAX)
                        xsprintf(buf, "max %" PRIu64 "\n", period);
                else
                        xsprintf(buf, "%" PRIu64 " %" PRIu64 "\n", quota, period);
                set_attribute_and_warn(u, "cpu", "cpu.max", buf);
                return;
        }

        uint64_t shares;
        // On the legacy hierarchy the weight is the foreign setting. An idle unit ends up with 2
        // shares.
        if (weight_set) {
                uint64_t weight = cgroup_context_cpu_weight(c, state);
                shares = weight_to_shares(weight);
                log_cgroup_compat(u, "Applying %sCPUWeight=%" PRIu64 " as %sCPUShares=%" PRIu64 " on %s",
                                  startup ? "Startup" : "", weight, startup ? "Startup" : "", shares,
                                  shown_path(unit_get_cgroup_runtime(u)));
        } else
                shares = startup_or(state, c->startup_cpu_shares, c->cpu_shares, CPU_SHARES_DEFAULT);
        xsprintf(buf, "%" PRIu64 "\n", shares);
        set_attribute_and_warn(u, "cpu", "cpu.shares", buf);
        // Here the pair is split over two files, so the new period is briefly in force with the
        // old quota.
        xsprintf(buf, "%" PRIu64 "\n", period);
        set_attribute_and_warn(u, "cpu", "cpu.cfs_period_us", buf);
        if (quota == UINT64_MAX)
                set_attribute_and_warn(u, "cpu", "cpu.cfs_quota_us", "-1\n");
        else {
                xsprintf(buf, "%" PRIu64 "\n", quota);
                set_attribute_and_warn(u, "cpu", "cpu.cfs_quota_us", buf);
        }
}

// CPUs and memory nodes are chosen independently: a start-up CPU set can be combined with the
// ordinary node set. A null mask pointer in .set means that no start-up set was given.
void apply_cpuset(Unit *u, const CGroupContext *c, ManagerState state) {
        bool startup = in_startup(state);
        const CPUSet *cpus = startup && c->startup_cpuset_cpus.set ? &c->startup_cpuset_cpus : &c->cpuset_cpus;
        const CPUSet *mems = startup && c->startup_cpuset_mems.set ? &c->startup_cpuset_mems : &c->cpuset_mems;
        const std::pair<const char *, const CPUSet *> sets[] = {{"cpuset.cpus", cpus}, {"cpuset.mems", mems}};
        // An ordinary set that was not given is still formatted and written, not skipped.
        for (auto [name, set] : sets) {
                OwnedStr s{cpu_set_to_range_string(set)};
                // No string means the formatting failed. That attribute keeps its present value
                // and the loop moves on to the other one.
                if (!s) {
                        log_error("Out of memory.");
                        continue;
                }
                set_attribute_and_warn(u, "cpuset", name, s.get());
        }
}

} // namespace

// Device number 0 selects the default weight, and a real device gets a line of its own. Errors are
// returned, not logged, so that apply_io_device_weight() can weigh them against the result for
// io.weight; apply_io() and apply_blkio() drop them.
int set_bfq_weight(Unit *u, const char *controller, dev_t dev, uint64_t io_weight) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return -EOWNERDEAD;
        char attr[32], buf[64];
        // The controller name becomes the prefix, giving io.bfq.weight or blkio.bfq.weight.
        xsprintf(attr, "%s.bfq.weight", controller);
        uint64_t bfq = io_weight_to_bfq(io_weight);
        // Weight 200 for device 8:0 is written as "8:0 109", and as "109" when it is the default.
        if (major(dev) > 0)
                xsprintf(buf, "%u:%u %" PRIu64 "\n", major(dev), minor(dev), bfq);
        else
                xsprintf(buf, "%" PRIu64 "\n", bfq);
        int r = cg_set_attribute(controller, crt->cgroup_path, attr, buf);
        // A kernel that knows just the plain form rejects a device line with -EINVAL. Turning that
        // into -EOPNOTSUPP marks it as a lacking feature instead of a bad value. For the plain
        // form -EINVAL is passed on unchanged.
        if (r == -EINVAL && major(dev) > 0) {
                if (!warned_bfq_device) {
                        log_unit_warning(u, "Kernel version does not accept per-device setting in %s.", attr);
                        warned_bfq_device = true;
                }
                r = -EOPNOTSUPP;
        }
        // The scaled number differs from the configured one for weights above 100, and only then
        // is the scaling worth a debug line.
        if (r >= 0 && bfq != io_weight) {
                bool io = streq(controller, "io");
                log_unit_debug(u, "%s=%" PRIu64 " scaled to %s=%" PRIu64,
                               major(dev) > 0 ? (io ? "IODeviceWeight" : "BlockIODeviceWeight")
                                              : (io ? "IOWeight" : "BlockIOWeight"),
                               io_weight, attr, bfq);
        }
        return r;
}

namespace {

// Writes the weight to both io.bfq.weight and io.weight, since a system may support just one of
// them.
void apply_io_device_weight(Unit *u, const char *path, uint64_t weight) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        dev_t dev;
        if (!crt || !crt->cgroup_path || lookup_block_device(path, &dev) < 0)
                return;
        int bfq = set_bfq_weight(u, "io", dev, weight);
        char buf[64];
        xsprintf(buf, "%u:%u %" PRIu64 "\n", major(dev), minor(dev), weight);
        int r = cg_set_attribute("io", crt->cgroup_path, "io.weight", buf);
        // The result for io.weight counts unless that file is unsupported, in which case the bfq
        // result decides. With 0 from bfq and -EOPNOTSUPP from io.weight nothing is logged; if
        // both are unsupported, the failure is.
        if (r == -EOPNOTSUPP)
                r = bfq;
        if (r < 0)
                log_unit_full_errno(u, write_level(r), r,
                                    "Failed to set 'io[.bfq].weight' attribute on '%s' to '%.*s': %m", shown_path(crt),
                                    static_cast<int>(strcspn(buf, "\n")), buf);
}

// Writes all four limits of a device in one io.max line, so a limit that is back at its default is
// lifted by the same write that sets the others.
void apply_io_device_limit(Unit *u, const char *path, const uint64_t limits[_CGROUP_IO_LIMIT_TYPE_MAX]) {
        dev_t dev;
        if (lookup_block_device(path, &dev) < 0)
                return;
        char v[_CGROUP_IO_LIMIT_TYPE_MAX][DECIMAL_STR_MAX(uint64_t)];
        for (int t = 0; t < _CGROUP_IO_LIMIT_TYPE_MAX; t++) {
                // A read limit of 1048576 on device 8:0, with the rest at their defaults, gives
                // "8:0 rbps=1048576 wbps=max riops=max wiops=max".
                if (limits[t] == cgroup_io_limit_defaults[t])
                        strcpy(v[t], "max");
                else
                        xsprintf(v[t], "%" PRIu64, limits[t]);
        }
        char buf[4 * DECIMAL_STR_MAX(uint64_t) + 64];
        xsprintf(buf, "%u:%u rbps=%s wbps=%s riops=%s wiops=%s\n", major(dev), minor(dev), v[CGROUP_IO_RBPS_MAX],
                 v[CGROUP_IO_WBPS_MAX], v[CGROUP_IO_RIOPS_MAX], v[CGROUP_IO_WIOPS_MAX]);
        set_attribute_and_warn(u, "io", "io.max", buf);
}

void apply_io_device_latency(Unit *u, const char *path, usec_t target) {
        dev_t dev;
        // lookup_block_device() has already logged the failure, so the entry is dropped without a
        // second message, as in the other device helpers.
        if (lookup_block_device(path, &dev) < 0)
                return;
        char buf[64];
        // The target is in microseconds; infinity would be printed as a huge number, so it is
        // spelled max.
        if (target == USEC_INFINITY)
                xsprintf(buf, "%u:%u target=max\n", major(dev), minor(dev));
        else
                xsprintf(buf, "%u:%u target=%" PRIu64 "\n", major(dev), minor(dev), target);
        set_attribute_and_warn(u, "io", "io.latency", buf);
}

// Expects a weight on the legacy scale: apply_blkio() converts io weights before calling.
void apply_blkio_device_weight(Unit *u, const char *path, uint64_t weight) {
        dev_t dev;
        if (lookup_block_device(path, &dev) < 0)
                return;
        char buf[64];
        xsprintf(buf, "%u:%u %" PRIu64 "\n", major(dev), minor(dev), weight);
        set_attribute_and_warn(u, "blkio", "blkio.weight_device", buf);
}

// The legacy hierarchy has one file per direction, and both are written for the device.
// Operation-rate limits are not carried over.
void apply_blkio_device_limit(Unit *u, const char *path, uint64_t rbps, uint64_t wbps) {
        dev_t dev;
        if (lookup_block_device(path, &dev) < 0)
                return;
        char buf[64];
        xsprintf(buf, "%u:%u %" PRIu64 "\n", major(dev), minor(dev), rbps);
        set_attribute_and_warn(u, "blkio", "blkio.throttle.read_bps_device", buf);
        xsprintf(buf, "%u:%u %" PRIu64 "\n", major(dev), minor(dev), wbps);
        set_attribute_and_warn(u, "blkio", "blkio.throttle.write_bps_device", buf);
}

void apply_io(Unit *u, const CGroupContext *c, ManagerState state) {
        bool startup = in_startup(state);
        uint64_t weight = IO_WEIGHT_DEFAULT;
        // At most one of the two is true. If neither is, the default weight is still written and
        // the device lists are skipped.
        bool io = has_io_config(c), blkio = !io && has_blockio_config(c);
        if (io)
                weight = startup_or(state, c->startup_io_weight, c->io_weight, IO_WEIGHT_DEFAULT);
        else if (blkio) {
                uint64_t b = startup_or(state, c->startup_blockio_weight, c->blockio_weight, BLKIO_WEIGHT_DEFAULT);
                weight = blkio_to_io_weight(b);
                log_cgroup_compat(u, "Applying %sBlockIOWeight=%" PRIu64 " as %sIOWeight=%" PRIu64,
                                  startup ? "Startup" : "", b, startup ? "Startup" : "", weight);
        }
        (void) set_bfq_weight(u, "io", 0, weight);
        char buf[64];
        // The default keyword covers devices without a line of their own; the per-device lines
        // follow below.
        xsprintf(buf, "default %" PRIu64 "\n", weight);
        set_attribute_and_warn(u, "io", "io.weight", buf);

        if (io) {
                for (const CGroupIODeviceWeight *w = c->io_device_weights; w; w = w->next)
                        apply_io_device_weight(u, w->path, w->weight);
                for (const CGroupIODeviceLimit *l = c->io_device_limits; l; l = l->next)
                        apply_io_device_limit(u, l->path, l->limits);
                for (const CGroupIODeviceLatency *l = c->io_device_latencies; l; l = l->next)
                        apply_io_device_latency(u, l->path, l->target_usec);
        } else if (blkio) {
                for (const CGroupBlockIODeviceWeight *w = c->blockio_device_weights; w; w = w->next) {
                        uint64_t iw = blkio_to_io_weight(w->weight);
                        log_cgroup_compat(
                                u, "Applying BlockIODeviceWeight=%" PRIu64 " as IODeviceWeight=%" PRIu64 " for %s",
                                w->weight, iw, w->path);
                        apply_io_device_weight(u, w->path, iw);
                }
                for (const CGroupBlockIODeviceBandwidth *b = c->blockio_device_bandwidths; b; b = b->next) {
                        // Starting from the defaults makes apply_io_device_limit() write max for
                        // the operation rates, which the BlockIO settings cannot express.
                        uint64_t limits[_CGROUP_IO_LIMIT_TYPE_MAX];
                        for (int t = 0; t < _CGROUP_IO_LIMIT_TYPE_MAX; t++)
                                limits[t] = cgroup_io_limit_defaults[t];
                        limits[CGROUP_IO_RBPS_MAX] = b->rbps;
                        limits[CGROUP_IO_WBPS_MAX] = b->wbps;
                        log_cgroup_compat(u,
                                          "Applying BlockIO{Read|Write}Bandwidth=%" PRIu64 " %" PRIu64
                                          " as IO{Read|Write}BandwidthMax= for %s",
                                          b->rbps, b->wbps, b->path);
                        apply_io_device_limit(u, b->path, limits);
                }
        }
}

// Treats the two roots differently: weights are left out on the unit tree's root slice, while
// bandwidth limits are also written when that slice is the host's root. A root slice that is not
// the host's root, as in a container, gets neither.
void apply_blkio(Unit *u, const CGroupContext *c, ManagerState state, bool local_root, bool host_root) {
        bool startup = in_startup(state);
        bool io = has_io_config(c), blkio = !io && has_blockio_config(c);
        if (!local_root) {
                uint64_t weight = BLKIO_WEIGHT_DEFAULT;
                if (io) {
                        uint64_t w = startup_or(state, c->startup_io_weight, c->io_weight, IO_WEIGHT_DEFAULT);
                        weight = io_to_blkio_weight(w);
                        log_cgroup_compat(u, "Applying %sIOWeight=%" PRIu64 " as %sBlockIOWeight=%" PRIu64,
                                          startup ? "Startup" : "", w, startup ? "Startup" : "", weight);
                } else if (blkio)
                        weight = startup_or(state, c->startup_blockio_weight, c->blockio_weight, BLKIO_WEIGHT_DEFAULT);
                (void) set_bfq_weight(u, "blkio", 0, weight);
                char buf[64];
                xsprintf(buf, "%" PRIu64 "\n", weight);
                set_attribute_and_warn(u, "blkio", "blkio.weight", buf);
                if (io)
                        for (const CGroupIODeviceWeight *w = c->io_device_weights; w; w = w->next) {
                                // The legacy clamp applies here too, so a device weight of 400 is
                                // written as 1000.
                                uint64_t bw = io_to_blkio_weight(w->weight);
                                log_cgroup_compat(u,
                                                  "Applying IODeviceWeight=%" PRIu64 " as BlockIODeviceWeight=%" PRIu64
                                                  " for %s",
                                                  w->weight, bw, w->path);
                                apply_blkio_device_weight(u, w->path, bw);
                        }
                else if (blkio)
                        for (const CGroupBlockIODeviceWeight *w = c->blockio_device_weights; w; w = w->next)
                                apply_blkio_device_weight(u, w->path, w->weight);
        }
        // Throttling is the part that is also applied at the host's root cgroup.
        if (host_root || !local_root) {
                if (io)
                        for (const CGroupIODeviceLimit *l = c->io_device_limits; l; l = l->next) {
                                log_cgroup_compat(u,
                                                  "Applying IO{Read|Write}Bandwidth=%" PRIu64 " %" PRIu64
                                                  " as BlockIO{Read|Write}BandwidthMax= for %s",
                                                  l->limits[CGROUP_IO_RBPS_MAX], l->limits[CGROUP_IO_WBPS_MAX],
                                                  l->path);
                                apply_blkio_device_limit(u, l->path, l->limits[CGROUP_IO_RBPS_MAX],
                                                         l->limits[CGROUP_IO_WBPS_MAX]);
                        }
                else if (blkio)
                        for (const CGroupBlockIODeviceBandwidth *b = c->blockio_device_bandwidths; b; b = b->next)
                                apply_blkio_device_limit(u, b->path, b->rbps, b->wbps);
        }
}

// UINT64_MAX stands for no limit and is spelled max, as printing it would give a 20-digit number.
void write_memory_value(Unit *u, const char *file, uint64_t v) {
        char buf[DECIMAL_STR_MAX(uint64_t) + 2];
        if (v == UINT64_MAX)
                strcpy(buf, "max\n");
        else
                xsprintf(buf, "%" PRIu64 "\n", v);
        set_attribute_and_warn(u, "memory", file, buf);
}

void apply_memory(Unit *u, const CGroupContext *c, ManagerState state, bool unified) {
        bool startup = in_startup(state);
        bool config = unit_has_unified_memory_config(u, c);
        if (unified) {
                // MemoryLimit= serves as memory.max only if the unit has no unified memory
                // setting. As soon as it has one, all four values are replaced, even if memory_max
                // itself was not given.
                uint64_t high = UINT64_MAX, max = c->memory_limit, swap = UINT64_MAX, zswap = UINT64_MAX;
                if (config) {
                        // The flags decide, not the values, because UINT64_MAX is a meaningful
                        // start-up value: no limit during start-up.
                        high = startup && c->startup_memory_high_set ? c->startup_memory_high : c->memory_high;
                        max = startup && c->startup_memory_max_set ? c->startup_memory_max : c->memory_max;
                        swap = startup && c->startup_memory_swap_max_set ? c->startup_memory_swap_max
                                                                         : c->memory_swap_max;
                        zswap = startup && c->startup_memory_zswap_max_set ? c->startup_memory_zswap_max
                                                                           : c->memory_zswap_max;
                } else if (max != UINT64_MAX)
                        log_cgroup_compat(u, "Applying MemoryLimit=%" PRIu64 " as MemoryMax=", max);
                // While the manager starts or stops, memory.low follows StartupMemoryLow= where one is given.
                uint64_t low = startup && has_startup_memory_low(u, c) ? unit_get_ancestor_startup_memory_low(u)
                                                                       : unit_get_ancestor_memory_low(u);
                // memory.min and memory.low may come from a slice's default, while the limits
                // below are the unit's own.
                write_memory_value(u, "memory.min", unit_get_ancestor_memory_min(u));
                write_memory_value(u, "memory.low", low);
                write_memory_value(u, "memory.high", high);
                write_memory_value(u, "memory.max", max);
                write_memory_value(u, "memory.swap.max", swap);
                write_memory_value(u, "memory.zswap.max", zswap);
                set_attribute_and_warn(u, "memory", "memory.oom.group", c->memory_oom_group ? "1" : "0");
                set_attribute_and_warn(u, "memory", "memory.zswap.writeback", c->memory_zswap_writeback ? "1" : "0");
                return;
        }
        // The legacy side has a single limit to write. With a unified configuration MemoryMax=
        // takes its place even if unset, and the start-up variant is not consulted.
        uint64_t v = c->memory_limit;
        if (config) {
                v = c->memory_max;
                if (v != UINT64_MAX)
                        log_cgroup_compat(u, "Applying MemoryMax=%" PRIu64 " as MemoryLimit=", v);
        }
        char buf[DECIMAL_STR_MAX(uint64_t) + 2];
        // The legacy file spells no limit as -1.
        if (v == UINT64_MAX)
                strcpy(buf, "-1\n");
        else
                xsprintf(buf, "%" PRIu64 "\n", v);
        set_attribute_and_warn(u, "memory", "memory.limit_in_bytes", buf);
}

void apply_pids(Unit *u, const CGroupContext *c, bool local_root, bool host_root) {
        Manager *m = u->manager;
        bool set = cgroup_tasks_max_isset(&c->tasks_max);
        // The host's root has no pids.max, so its limit is put into the kernel's system-wide
        // sysctls instead.
        if (host_root) {
                int r = 0;
                if (set) {
                        // Remembers that the sysctls were changed from here. If the limit is later
                        // unset, TASKS_MAX is written; if none was ever set, the sysctls stay as
                        // they were found.
                        m->sysctl_pid_max_changed = true;
                        r = procfs_tasks_set_limit(cgroup_tasks_max_resolve(&c->tasks_max));
                } else if (m->sysctl_pid_max_changed)
                        r = procfs_tasks_set_limit(TASKS_MAX);
                if (r < 0)
                        log_unit_full_errno(u, write_level(r), r, "Failed to write to tasks limit sysctls: %m");
        }
        if (local_root)
                return;
        char buf[DECIMAL_STR_MAX(uint64_t) + 2];
        if (set)
                xsprintf(buf, "%" PRIu64 "\n", cgroup_tasks_max_resolve(&c->tasks_max));
        else
                strcpy(buf, "max\n");
        set_attribute_and_warn(u, "pids", "pids.max", buf);
}

} // namespace

// Turns a configured path into the disk to address: a device node names itself, and another file
// stands for the device its file system is on. Returns 0 or a negative errno that has already been
// logged; *ret is written only on success.
int lookup_block_device(const char *p, dev_t *ret) {
        assert(p);
        assert(ret);
        dev_t dev;
        mode_t mode = 0;
        int r = device_path_parse_major_minor(p, &mode, &dev);
        // The path itself does not tell the device number, so the file system has to be asked.
        if (r == -ENODEV) {
                struct stat st;
                if (stat(p, &st) < 0)
                        return log_warning_errno(errno, "Couldn't stat device '%s': %m", p);
                mode = st.st_mode;
                // For a node the device it refers to counts, for other files the one they are
                // stored on.
                dev = S_ISBLK(mode) || S_ISCHR(mode) ? st.st_rdev : st.st_dev;
        } else if (r < 0)
                return log_warning_errno(r, "Failed to parse major/minor from path '%s': %m", p);

        if (S_ISCHR(mode))
                return log_warning_errno(-ENOTBLK, "Device node '%s' is a character device, but block device needed.",
                                         p);
        // btrfs reports an anonymous device number with major 0, which no io attribute accepts, so
        // the backing device is asked for.
        if (!S_ISBLK(mode) && major(dev) == 0) {
                r = btrfs_get_block_device_at(AT_FDCWD, p, &dev);
                if (r == -ENOTTY)
                        return log_warning_errno(-ENODEV,
                                                 "'%s' is not a block device node, and file system block device "
                                                 "cannot be determined or is not local.",
                                                 p);
                if (r < 0)
                        return log_warning_errno(
                                r, "Failed to determine block device backing btrfs file system '%s': %m", p);
        }
        dev_t below;
        // Both lookups may fail for a plain disk, which just leaves dev as it is. The order
        // matters: a device beneath a mapped one may itself be a partition, and the second lookup
        // then leads to the whole disk.
        if (block_get_originating(dev, &below) >= 0)
                dev = below;
        if (block_get_whole_disk(dev, &below) >= 0)
                dev = below;
        *ret = dev;
        return 0;
}

// Writes the settings of the controllers in apply_mask. Failures are logged or dropped along the
// way and do not stop later controllers. The helpers rely on the checks made here for a context, a
// runtime and a path.
void cgroup_context_apply(Unit *u, CGroupMask apply_mask, ManagerState state) {
        assert(u);
        CGroupContext *c = unit_get_cgroup_context(u);
        assert_se(c);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (apply_mask == 0 || !crt || !crt->cgroup_path)
                return;

        // The root slice of this manager is the host's root cgroup only outside a container, so
        // the two are tested separately.
        bool local_root = unit_has_name(u, SPECIAL_ROOT_SLICE);
        bool host_root = unit_has_host_root_cgroup(u);
        bool unified = cg_all_unified() > 0;

        if ((apply_mask & CGROUP_MASK_CPU) && !local_root)
                apply_cpu(u, c, state, unified);
        if ((apply_mask & CGROUP_MASK_CPUSET) && !local_root)
                apply_cpuset(u, c, state);
        if ((apply_mask & CGROUP_MASK_IO) && !local_root)
                apply_io(u, c, state);
        // Called for the root slice too, because apply_blkio() makes finer distinctions between
        // the roots itself.
        if (apply_mask & CGROUP_MASK_BLKIO)
                apply_blkio(u, c, state, local_root, host_root);
        if ((apply_mask & CGROUP_MASK_MEMORY) && !local_root)
                apply_memory(u, c, state, unified);
        // Device rules are left out in one case: the legacy hierarchy at a root slice that is not
        // the host's root.
        if ((apply_mask & (CGROUP_MASK_DEVICES | CGROUP_MASK_BPF_DEVICES)) && (host_root || unified || !local_root))
                (void) cgroup_apply_devices(u);
        if (apply_mask & CGROUP_MASK_PIDS)
                apply_pids(u, c, local_root, host_root);
        // The programs have to be compiled before they can be loaded and installed, so a failed
        // compile skips both steps.
        if ((apply_mask & CGROUP_MASK_BPF_FIREWALL) && bpf_firewall_compile(u) >= 0) {
                (void) bpf_firewall_load_custom(u);
                (void) bpf_firewall_install(u);
        }
        if (apply_mask & CGROUP_MASK_BPF_FOREIGN)
                (void) bpf_foreign_install(u);
        if (apply_mask & CGROUP_MASK_BPF_SOCKET_BIND)
                (void) bpf_socket_bind_install(u);
        if (apply_mask & CGROUP_MASK_BPF_RESTRICT_NETWORK_INTERFACES)
                (void) bpf_restrict_ifaces_install(u);

        // Does not depend on the mask, but the early return above skips it when the mask is empty.
        unit_modify_nft_set(u, true);
}
