// CPU sets and NUMA node masks: storage, the list grammar, text and bus forms, memory policies.
#include "cpu-set-util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/mempolicy.h>

#include <algorithm>
#include <utility>

#include "alloc-util.h"
#include "dirent-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "hexdecoct.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

constexpr size_t WORD_BYTES = sizeof(uint64_t);

bool cpu_in(const CPUSet *s, size_t cpu) {
        return s->set && cpu < s->allocated * 8 && CPU_ISSET_S(cpu, s->allocated, s->set);
}

size_t n_bits(const CPUSet *s) {
        return s->allocated * 8;
}

} // namespace

int cpu_set_realloc(CPUSet *cpu_set, size_t n) {
        assert_se(cpu_set);

        if (n > SIZE_MAX - 63)
                return -ENOMEM;
        size_t need = (n + 63) / 64 * WORD_BYTES;
        if (need <= cpu_set->allocated)
                return 0;

        auto *p = static_cast<cpu_set_t *>(realloc(cpu_set->set, need));
        if (!p)
                return -ENOMEM;
        memset(reinterpret_cast<uint8_t *>(p) + cpu_set->allocated, 0, need - cpu_set->allocated);
        cpu_set->set = p;
        cpu_set->allocated = need;
        return 0;
}

int cpu_set_add(CPUSet *cpu_set, unsigned cpu) {
        assert_se(cpu_set);

        if (cpu > CPU_SET_MAX)
                return -ERANGE;
        if (int r = cpu_set_realloc(cpu_set, static_cast<size_t>(cpu) + 1); r < 0)
                return r;
        CPU_SET_S(cpu, cpu_set->allocated, cpu_set->set);
        return 0;
}

int cpu_set_add_all(CPUSet *a, const CPUSet *b) {
        assert_se(a);
        assert_se(b);

        for (size_t i = n_bits(b); i > 0; i--)
                if (cpu_in(b, i - 1))
                        if (int r = cpu_set_add(a, static_cast<unsigned>(i - 1)); r < 0)
                                return r;
        return 1;
}

void cpu_set_reset(CPUSet *a) {
        assert_se(a);
        assert_se((a->allocated > 0) == !!a->set);

        free(a->set);
        *a = CPUSet{};
}

CPUSet *cpu_set_free(CPUSet *c) {
        if (!c)
                return nullptr;
        cpu_set_reset(c);
        free(c);
        return nullptr;
}

int cpu_mask_add_all(CPUSet *mask) {
        assert_se(mask);

        errno = 0;
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n < 0)
                return errno > 0 ? -errno : -EINVAL;

        for (long i = 0; i < n; i++)
                if (int r = cpu_set_add(mask, static_cast<unsigned>(i)); r < 0)
                        return r;
        return 0;
}

int cpus_in_affinity_mask(void) {
        size_t n = 16;

        for (unsigned attempt = 0; attempt < 60; attempt++, n *= 2) {
                size_t size = CPU_ALLOC_SIZE(n);
                Owned<cpu_set_t, free> c{static_cast<cpu_set_t *>(calloc(1, size))};
                if (!c)
                        return -ENOMEM;

                if (sched_getaffinity(0, size, c.get()) >= 0) {
                        int k = CPU_COUNT_S(size, c.get());
                        return k > 0 ? k : -EINVAL;
                }
                if (errno != EINVAL)
                        return -errno;
        }
        return -ENOMEM;
}

char *cpu_set_to_string(const CPUSet *a) {
        assert_se(a);

        // Each CPU number has at most four digits plus its separator.
        size_t n = a->set ? static_cast<size_t>(CPU_COUNT_S(a->allocated, a->set)) : 0;
        char *s = static_cast<char *>(malloc(n * 6 + 1));
        if (!s)
                return nullptr;

        size_t len = 0;
        *s = 0;
        for (size_t i = 0; i < n_bits(a); i++)
                if (cpu_in(a, i))
                        len += static_cast<size_t>(sprintf(s + len, len > 0 ? " %zu" : "%zu", i));
        return s;
}

char *cpu_set_to_range_string(const CPUSet *a) {
        assert_se(a);

        size_t n = a->set ? static_cast<size_t>(CPU_COUNT_S(a->allocated, a->set)) : 0;
        char *s = static_cast<char *>(malloc(n * 12 + 1));
        if (!s)
                return nullptr;

        size_t len = 0;
        *s = 0;
        for (size_t i = 0; i < n_bits(a); i++) {
                if (!cpu_in(a, i))
                        continue;
                size_t last = i;
                while (cpu_in(a, last + 1))
                        last++;
                if (len > 0)
                        s[len++] = ' ';
                len += static_cast<size_t>(last == i ? sprintf(s + len, "%zu", i)
                                                     : sprintf(s + len, "%zu-%zu", i, last));
                i = last;
        }
        return s;
}

char *cpu_set_to_mask_string(const CPUSet *a) {
        assert_se(a);

        // At most one digit and one comma per nibble.
        char *s = static_cast<char *>(malloc(n_bits(a) / 4 * 2 + 2));
        if (!s)
                return nullptr;

        size_t len = 0;
        for (size_t i = n_bits(a); i >= 4; i -= 4) {
                size_t base = i - 4;
                int nibble = 0;
                for (size_t b = 0; b < 4; b++)
                        if (cpu_in(a, base + b))
                                nibble |= 1 << b;
                if (len == 0 && nibble == 0)
                        continue;
                s[len++] = hexchar(nibble);
                if (base % 32 == 0 && base != 0)
                        s[len++] = ',';
        }
        if (len == 0)
                s[len++] = '0';
        s[len] = 0;
        return s;
}

int cpu_set_to_dbus(const CPUSet *set, uint8_t **ret, size_t *ret_size) {
        assert_se(set);
        assert_se(ret);

        auto *out = static_cast<uint8_t *>(calloc(std::max(set->allocated, static_cast<size_t>(1)), 1));
        if (!out)
                return -ENOMEM;
        for (size_t i = 0; i < n_bits(set); i++)
                if (cpu_in(set, i))
                        out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));

        *ret = out;
        if (ret_size)
                *ret_size = set->allocated;
        return 0;
}

int cpu_set_from_dbus(const uint8_t *bits, size_t size, CPUSet *set) {
        assert_se(bits);
        assert_se(set);

        CPUSet s{};
        CPUSetGuard guard{&s};
        for (size_t i = size * 8; i > 0; i--)
                if (bits[(i - 1) / 8] & (1u << ((i - 1) % 8))) {
                        if (i - 1 > CPU_SET_MAX)
                                return -ERANGE;
                        if (int r = cpu_set_add(&s, static_cast<unsigned>(i - 1)); r < 0)
                                return r;
                }

        *set = std::exchange(s, CPUSet{});
        return 0;
}

int parse_cpu_set_full(const char *rvalue, CPUSet *cpu_set, bool warn, const char *unit, const char *filename,
                       unsigned line, const char *lvalue) {
        assert_se(rvalue);
        assert_se(cpu_set);

        CPUSet c{};
        CPUSetGuard guard{&c};

        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), WHITESPACE ",", EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return warn ? log_oom() : -ENOMEM;
                if (r < 0)
                        return warn ? log_syntax(unit, LOG_ERR, filename, line, r, "Invalid value for %s: %s", lvalue,
                                                 rvalue)
                                    : r;
                if (r == 0)
                        break;

                unsigned lower, upper;
                r = parse_range(word.get(), &lower, &upper);
                if (r < 0)
                        return warn ? log_syntax(unit, LOG_ERR, filename, line, r, "Failed to parse CPU affinity '%s'",
                                                 word.get())
                                    : r;

                if (lower > upper) {
                        if (warn)
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Range '%s' is invalid, %u > %u, ignoring.", word.get(), lower, upper);
                        // Keep the set allocated: a value was given, even if it names no CPU.
                        if (r = cpu_set_realloc(&c, 1); r < 0)
                                return r;
                        continue;
                }

                for (unsigned cpu = upper;; cpu--) {
                        r = cpu_set_add(&c, cpu);
                        if (r < 0)
                                return warn ? log_syntax(unit, LOG_ERR, filename, line, r,
                                                         "Cannot add CPU %u to set: %m", cpu)
                                            : r;
                        if (cpu == lower)
                                break;
                }
        }

        *cpu_set = std::exchange(c, CPUSet{});
        return 0;
}

int parse_cpu_set(const char *rvalue, CPUSet *cpu_set) {
        return parse_cpu_set_full(rvalue, cpu_set, false, nullptr, nullptr, 0, nullptr);
}

// Failures are always logged, whatever the caller asks.
int parse_cpu_set_extend(const char *rvalue, CPUSet *old, bool /*warn*/, const char *unit, const char *filename,
                         unsigned line, const char *lvalue) {
        assert_se(old);

        CPUSet parsed{};
        CPUSetGuard guard{&parsed};
        if (int r = parse_cpu_set_full(rvalue, &parsed, true, unit, filename, line, lvalue); r < 0)
                return r;

        if (!parsed.set) {
                cpu_set_reset(old);
                return 0;
        }
        if (!old->set) {
                *old = std::exchange(parsed, CPUSet{});
                return 1;
        }
        return cpu_set_add_all(old, &parsed);
}

// Indexed by the kernel's policy numbers.
static_assert(MPOL_DEFAULT == 0 && MPOL_PREFERRED == 1 && MPOL_BIND == 2 && MPOL_INTERLEAVE == 3 && MPOL_LOCAL == 4);
static const char *const mpol_table[] = {"default", "preferred", "bind", "interleave", "local"};

DEFINE_STRING_TABLE_LOOKUP(mpol, int, mpol_table);

namespace {

int numa_policy_get_type(const NUMAPolicy *p) {
        return p->type < 0 ? (p->nodes.set ? MPOL_PREFERRED : -1) : p->type;
}

} // namespace

bool numa_policy_is_valid(const NUMAPolicy *policy) {
        assert_se(policy);

        int t = numa_policy_get_type(policy);
        if (t < 0 || t >= static_cast<int>(ELEMENTSOF(mpol_table)))
                return false;
        if (!policy->nodes.set)
                return IN_SET(t, MPOL_DEFAULT, MPOL_PREFERRED, MPOL_LOCAL);
        if (t == MPOL_PREFERRED)
                return CPU_COUNT_S(policy->nodes.allocated, policy->nodes.set) == 1;
        return true;
}

int apply_numa_policy(const NUMAPolicy *policy) {
        assert_se(policy);

        if (syscall(SYS_get_mempolicy, nullptr, nullptr, 0UL, nullptr, 0UL) < 0 && errno == ENOSYS)
                return -EOPNOTSUPP;

        if (!numa_policy_is_valid(policy))
                return -EINVAL;

        int t = numa_policy_get_type(policy);
        Owned<unsigned long, free> nodes;
        unsigned long maxnode = 0;
        if (!IN_SET(t, MPOL_DEFAULT, MPOL_LOCAL) && !(t == MPOL_PREFERRED && !policy->nodes.set)) {
                size_t bytes = policy->nodes.allocated;
                size_t n_longs = (bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long);
                nodes.reset(static_cast<unsigned long *>(calloc(n_longs, sizeof(unsigned long))));
                if (!nodes)
                        return -ENOMEM;
                for (size_t i = 0; i < n_bits(&policy->nodes); i++)
                        if (cpu_in(&policy->nodes, i))
                                nodes.get()[i / (8 * sizeof(unsigned long))] |= 1UL
                                                                                << (i % (8 * sizeof(unsigned long)));
                // The kernel reads one bit fewer than maxnode says.
                maxnode = bytes * 8 + 1;
        }

        if (syscall(SYS_set_mempolicy, t, nodes.get(), maxnode) < 0)
                return -errno;
        return 0;
}

int numa_to_cpu_set(const NUMAPolicy *policy, CPUSet *ret) {
        assert_se(policy);
        assert_se(ret);

        CPUSet s{};
        CPUSetGuard guard{&s};
        for (size_t i = 0; i < n_bits(&policy->nodes); i++) {
                if (!cpu_in(&policy->nodes, i))
                        continue;

                char path[STRLEN("/sys/devices/system/node/node") + DECIMAL_STR_MAX(size_t) + STRLEN("/cpulist")];
                snprintf(path, sizeof path, "/sys/devices/system/node/node%zu/cpulist", i);

                OwnedStr line;
                int r = read_one_line_file_at(AT_FDCWD, path, line.put());
                if (r < 0)
                        return r;

                CPUSet part{};
                CPUSetGuard part_guard{&part};
                if (r = parse_cpu_set_full(line.get(), &part, false, nullptr, nullptr, 0, nullptr); r < 0)
                        return r;
                if (r = cpu_set_add_all(&s, &part); r < 0)
                        return r;
        }

        *ret = std::exchange(s, CPUSet{});
        return 0;
}

namespace {

// The highest NUMA node index the system lists, or -errno.
int numa_max_node() {
        OwnedDir d{opendir("/sys/devices/system/node")};
        if (!d)
                return -errno;

        int max_node = 0;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (de->d_type != DT_DIR || hidden_or_backup_file(de->d_name))
                        continue;
                const char *n = startswith(de->d_name, "node");
                int k;
                if (n && safe_atoi(n, &k) >= 0 && k > max_node)
                        max_node = k;
        }
        // A list read only in part could miss the highest node.
        if (entries.error() < 0)
                return entries.error();
        return max_node;
}

} // namespace

int numa_mask_add_all(CPUSet *mask) {
        assert_se(mask);

        int max_node = numa_max_node();
        if (max_node < 0) {
                log_debug_errno(max_node, "Failed to determine maximum NUMA node index, assuming 1023: %m");
                max_node = 1023;
        }

        for (int i = 0; i <= max_node; i++)
                if (int r = cpu_set_add(mask, static_cast<unsigned>(i)); r < 0)
                        return r;
        return 0;
}
