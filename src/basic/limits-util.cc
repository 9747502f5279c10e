// How much memory and how many tasks the system has, within the limits of its root cgroup.
#include "limits-util.h"

#include <algorithm>
#include <errno.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "log.h"
#include "macro.h"
#include "parse-util.h"
#include "procfs-util.h"
#include "string-util.h"

namespace {

// Works out the memory and the number of tasks available to the system as the smallest of the
// kernel's figures and the root cgroup's limits. On the memory side UINT64_MAX stands for no
// limit, and a cgroup read that fails falls back to it. The two scale functions take the fraction
// v/max of these results. Nothing is cached here, so each call queries the system again and
// results can differ between calls.
uint64_t page_size_u64() {
        return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t physical_memory_unlimited() {
        long sc = sysconf(_SC_PHYS_PAGES);
        // sysconf() returns -1 on failure, which the cast below would turn into an enormous page
        // count.
        assert_se(sc > 0);
        return static_cast<uint64_t>(sc) * page_size_u64();
}

// The root cgroup's memory limit in bytes; UINT64_MAX when there is none or it cannot be read.
uint64_t root_cgroup_memory_limit() {
        OwnedStr root;
        if (int r = cg_get_root_path(root.put()); r < 0) {
                log_debug_errno(r, "Failed to determine root cgroup, ignoring cgroup memory limit: %m");
                return UINT64_MAX;
        }

        // Negative is an error, zero the legacy hierarchy and positive the unified one; the two
        // name their memory limit differently.
        int unified = cg_all_unified();
        if (unified < 0) {
                log_debug_errno(unified, "Failed to determine root unified mode, ignoring cgroup memory limit: %m");
                return UINT64_MAX;
        }

        OwnedStr value;
        if (unified) {
                int r = cg_get_attribute("memory", root.get(), "memory.max", value.put());
                // Not logged, because the real root of a unified hierarchy has no memory.max file.
                if (r == -ENOENT)
                        return UINT64_MAX;
                if (r < 0) {
                        log_debug_errno(r,
                                        "Failed to read memory.max cgroup attribute, ignoring cgroup memory limit: %m");
                        return UINT64_MAX;
                }
                // The unified hierarchy writes "max" for no limit. It has to be caught before the
                // number parser, which would report it as an error.
                if (streq(value.get(), "max"))
                        return UINT64_MAX;
        } else if (int r = cg_get_attribute("memory", root.get(), "memory.limit_in_bytes", value.put()); r < 0) {
                log_debug_errno(
                        r, "Failed to read memory.limit_in_bytes cgroup attribute, ignoring cgroup memory limit: %m");
                return UINT64_MAX;
        }

        unsigned long long lim;
        if (int r = safe_atollu(value.get(), &lim); r < 0) {
                log_debug_errno(r, "Failed to parse cgroup memory limit '%s', ignoring: %m", value.get());
                return UINT64_MAX;
        }
        // The legacy hierarchy expresses no limit as a very large number; it is returned unchanged
        // and loses to the physical size in physical_memory().
        return lim;
}

} // namespace

uint64_t physical_memory(void) {
        uint64_t mem = physical_memory_unlimited();

        uint64_t lim = root_cgroup_memory_limit();
        if (lim == UINT64_MAX)
                return mem;

        uint64_t ps = page_size_u64();
        // Rounds the limit down to whole pages: with 4096-byte pages, 10000 becomes 8192.
        return std::min(mem, lim / ps * ps);
}

uint64_t physical_memory_scale(uint64_t v, uint64_t max) {
        assert_se(max > 0);

        if (v == 0)
                return 0;

        uint64_t mem = physical_memory();
        // The full share is returned directly, so it cannot run into the overflow checks below.
        if (v == max)
                return mem;

        uint64_t ps = page_size_u64();
        // Counting in pages keeps the product small. For 8 GiB in 4096-byte pages p is 2097152; v
        // 50 of max 100 gives 104857600, then 1048576 pages, which is 4 GiB.
        uint64_t p = mem / ps;
        assert_se(p > 0);

        uint64_t m;
        if (__builtin_mul_overflow(p, v, &m))
                return UINT64_MAX;
        // Divides after multiplying, as v / max alone would be 0 for any v below max. The division
        // drops part pages, so a tiny share can come out as 0.
        m /= max;
        if (__builtin_mul_overflow(m, ps, &m))
                return UINT64_MAX;
        return m;
}

uint64_t system_tasks_max(void) {
        // The presets give the minimum a value for a source that is not read; c, for one, keeps
        // its preset when the root path cannot be determined.
        uint64_t a = TASKS_MAX, b = TASKS_MAX, c = TASKS_MAX;

        if (int r = procfs_get_threads_max(&a); r < 0)
                log_debug_errno(r, "Failed to read kernel.threads-max, ignoring: %m");

        // The value is lowered by one only when above zero, since an unsigned 0 would wrap round
        // to the largest number and drop out of the minimum.
        if (int r = procfs_get_pid_max(&b); r < 0)
                log_debug_errno(r, "Failed to read kernel.pid_max, ignoring: %m");
        else if (b > 0)
                b--; // the largest PID that can be handed out

        OwnedStr root;
        if (int r = cg_get_root_path(root.put()); r < 0)
                log_debug_errno(r, "Failed to determine cgroup root path, ignoring: %m");
        else if (r = cg_get_attribute_as_uint64("pids", root.get(), "pids.max", &c); r < 0 && r != -ENODATA)
                log_debug_errno(r, "Failed to read pids.max attribute of root cgroup, ignoring: %m");

        return std::min({a, b, c});
}

uint64_t system_tasks_max_scale(uint64_t v, uint64_t max) {
        assert_se(max > 0);

        if (v == 0)
                return 0;

        uint64_t t = system_tasks_max();
        if (v == max)
                return t;

        uint64_t m;
        // The check is on the product, so UINT64_MAX can come back even where the quotient would
        // fit. With 32767 tasks, v 15 of max 100 gives 491505 and then 4915.
        if (__builtin_mul_overflow(v, t, &m))
                return UINT64_MAX;
        return m / max;
}
