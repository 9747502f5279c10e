// The kernel's task limits, CPU time and memory use, as /proc reports them.
#include "procfs-util.h"

#include <algorithm>
#include <errno.h>
#include <inttypes.h>
#include <numeric>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "macro.h"
#include "parse-util.h"
#include "string-util.h"
#include "time-util.h"

// Reads the kernel's task limits, task count, CPU time and memory use from /proc, and writes the
// two task limits. Files that hold a single number go through read_u64_line(), while the others
// have their fields picked out by the function concerned. Numbers are parsed as unsigned long long
// but handed out as uint64_t, so the two must have the same size. Failures are negative errno
// values and leave the output parameters untouched.
static_assert(sizeof(unsigned long long) == sizeof(uint64_t));

namespace {

constexpr uint64_t TASKS_MIN = 20;
constexpr const char DIGITS[] = "0123456789";

int read_u64_line(const char *path, uint64_t *ret) {
        OwnedStr line;
        if (int r = read_one_line_file(path, line.put()); r < 0)
                return r;

        unsigned long long v;
        if (int r = safe_atollu(line.get(), &v); r < 0)
                return r;
        *ret = v;
        return 0;
}

int write_u64(const char *path, uint64_t v) {
        char buf[DECIMAL_STR_MAX(uint64_t)];
        snprintf(buf, sizeof(buf), "%" PRIu64, v);
        return write_string_file(path, buf, WRITE_STRING_FILE_UNBUFFERED);
}

} // namespace

int procfs_get_pid_max(uint64_t *ret) {
        assert_se(ret);
        return read_u64_line("/proc/sys/kernel/pid_max", ret);
}

int procfs_get_threads_max(uint64_t *ret) {
        assert_se(ret);
        return read_u64_line("/proc/sys/kernel/threads-max", ret);
}

int procfs_tasks_get_current(uint64_t *ret) {
        assert_se(ret);

        OwnedStr line;
        if (int r = read_one_line_file("/proc/loadavg", line.put()); r < 0)
                return r;

        // The fourth field is "running/total".
        char *p = strchr(line.get(), '/');
        if (!p)
                return -EINVAL;
        p++;
        // Cuts the text after the total, as the last PID follows it: from "1/80 11206" only "80"
        // is left to parse.
        p[strspn(p, DIGITS)] = 0;

        unsigned long long v;
        if (int r = safe_atollu(p, &v); r < 0)
                return r;
        *ret = v;
        return 0;
}

// With pid_max at 32768, a limit of 100000 first writes 100001 to pid_max and then 100000 to
// threads-max. A limit of 5 is raised to 20. pid_max is never lowered.
int procfs_tasks_set_limit(uint64_t limit) {
        if (limit == 0)
                return -EINVAL;

        uint64_t pid_max;
        if (int r = procfs_get_pid_max(&pid_max); r < 0)
                return r;

        limit = std::clamp<uint64_t>(limit, TASKS_MIN, TASKS_MAX);

        // PIDs run up to pid_max - 1, so more tasks need a larger pid_max first.
        if (pid_max - 1 < limit)
                if (int r = write_u64("/proc/sys/kernel/pid_max", limit + 1); r < 0)
                        return r;

        int r = write_u64("/proc/sys/kernel/threads-max", limit);
        if (r >= 0)
                return 0;

        // Not allowed to write, but perhaps nothing had to change.
        uint64_t threads_max;
        if (procfs_get_threads_max(&threads_max) < 0)
                return r;
        // The smaller of the two limits is the one that binds. With threads-max 100000 and pid_max
        // 32768, asking for 32767 succeeds although the write failed.
        if (std::min(threads_max, pid_max - 1) == limit)
                return 0;
        return r;
}

int procfs_cpu_get_usage(uint64_t *ret) {
        assert_se(ret);

        OwnedStr line;
        if (int r = read_one_line_file("/proc/stat", line.put()); r < 0)
                return r;

        const char *p = first_word(line.get(), "cpu");
        if (!p)
                return -EINVAL;

        unsigned long user = 0, nice = 0, system = 0, irq = 0, softirq = 0, guest = 0, guest_nice = 0;
        // Idle, iowait and steal time are skipped, and skipped columns don't count in k. Five
        // values reach as far as softirq; the two guest columns may be absent and then stay 0.
        int k = sscanf(p, "%lu %lu %lu %*u %*u %lu %lu %*u %lu %lu", &user, &nice, &system, &irq, &softirq, &guest,
                       &guest_nice);
        if (k < 5)
                return -EINVAL;
        uint64_t sum = static_cast<uint64_t>(user) + nice + system + irq + softirq + guest + guest_nice;

        long ticks = sysconf(_SC_CLK_TCK);
        if (ticks <= 0)
                return errno_or_else(EINVAL);

        // Reducing the fraction keeps the product below small, and the division rounds up. At 100
        // ticks a second a is 10000000 and b is 1, so 250 ticks give 2500000000 ns. At 1024 they
        // are 1953125 and 2, so one tick gives 976563 ns.
        uint64_t g = std::gcd<uint64_t, uint64_t>(NSEC_PER_SEC, static_cast<uint64_t>(ticks));
        uint64_t a = NSEC_PER_SEC / g, b = static_cast<uint64_t>(ticks) / g;
        *ret = (sum * a + b - 1) / b;
        return 0;
}

int procfs_memory_get(uint64_t *ret_total, uint64_t *ret_used) {
        OwnedFile f{fopen("/proc/meminfo", "re")};
        if (!f)
                return -errno;

        // UINT64_MAX means not found yet. No converted value can equal it, since those are
        // multiples of 1024. Reading stops once both are known, and an end of file before that is
        // an error.
        uint64_t mem_total = UINT64_MAX, mem_available = UINT64_MAX;
        while (mem_total == UINT64_MAX || mem_available == UINT64_MAX) {
                OwnedStr line;
                int r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return -EINVAL;

                uint64_t *v = nullptr;
                const char *p;
                if ((p = startswith(line.get(), "MemTotal:")))
                        v = &mem_total;
                else if ((p = startswith(line.get(), "MemAvailable:")))
                        v = &mem_available;
                else
                        continue;

                if (r = convert_meminfo_value_to_uint64_bytes(p, v); r < 0)
                        return r;
        }

        // Without this check the subtraction for the used memory could wrap to a huge number.
        if (mem_available > mem_total)
                return -EINVAL;

        if (ret_total)
                *ret_total = mem_total;
        if (ret_used)
                *ret_used = mem_total - mem_available;
        return 0;
}

// "  16384 kB" becomes 16384 * 1024 = 16777216. The unit is required and nothing may follow it.
int convert_meminfo_value_to_uint64_bytes(const char *word, uint64_t *ret) {
        assert_se(word);
        assert_se(ret);

        const char *p = word + strspn(word, WHITESPACE);
        size_t n = strspn(p, DIGITS);
        if (n == 0)
                return -EINVAL;

        size_t ws = strspn(p + n, WHITESPACE);
        if (ws == 0 || !streq(p + n + ws, "kB"))
                return -EINVAL;

        // The number parser needs a string that ends after the digits, and word is const, so the
        // digits are copied.
        OwnedStr digits{strndup(p, n)};
        if (!digits)
                return -ENOMEM;

        // Decimal digits only: a leading zero is no octal prefix here.
        unsigned long long v;
        if (int r = safe_atollu_full(digits.get(), 10, &v); r < 0)
                return r;
        if (v == UINT64_MAX)
                return -EINVAL;
        // The largest value that still fits is 18014398509481983 kB.
        if (v > UINT64_MAX / 1024)
                return -EOVERFLOW;

        *ret = v * 1024;
        return 0;
}
