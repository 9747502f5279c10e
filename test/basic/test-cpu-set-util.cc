// Tests for CPU sets: the list grammar, the text and bus forms, growth, and memory policies.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/mempolicy.h>

#include <string>
#include <vector>

#include "cpu-set-util.h"
#include "death-text.h"
#include "fileio.h"
#include "log.h"
#include "malloc-string.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"

using vxtest::assertion_failed;
using vxtest::take_string;

namespace {

// A CPUSet released at scope exit.
struct Set {
        // Value-initialisation gives a null bit pointer and an allocated size of 0.
        // cpu_set_reset() asserts that these two agree, so a Set that was never filled can still
        // be destroyed.
        CPUSet s{};
        ~Set() { cpu_set_reset(&s); }
        // Overloaded so that &set passes the inner CPUSet straight to the functions under test.
        // The address of the wrapper itself would need std::addressof().
        CPUSet *operator&() { return &s; }
        std::vector<unsigned> cpus() const {
                std::vector<unsigned> v;
                // allocated counts bytes, so 8 bytes cover CPUs 0 to 63. With allocated at 0 the
                // loop body never runs and the null bit pointer is not read.
                for (size_t i = 0; i < s.allocated * 8; i++)
                        if (CPU_ISSET_S(i, s.allocated, s.set))
                                v.push_back((unsigned) i);
                return v;
        }
};

// One input text with the forms expected back from it. For "0-3 5,7" the bits 0 to 3 give the hex
// digit f and bits 5 and 7 give a, hence the mask "af". A null mask skips that comparison.
struct Forms {
        const char *text;
        std::vector<unsigned> cpus;
        const char *list, *ranges, *mask;
};

// Syntax messages seen through the callback: their levels in order.
std::vector<int> syntax_levels;
// Keeps the level and drops the message. The vector is shared by the whole file, so a test clears
// it before it registers this callback.
void record_syntax(const char *, int level, void *) {
        syntax_levels.push_back(level);
}

} // namespace

TEST(CpuSet, ParseAndFormat) {
        // The mask is written in groups of 32 CPUs, highest group first. In "1,80000000,00000001"
        // CPU 64 is bit 0 of the third group, CPU 63 the top bit of the second and CPU 0 the
        // lowest bit of the first. The same row shows that a range may cross from one 64-bit word
        // into the next.
        const Forms cases[] = {
                {"0-3 5,7", {0, 1, 2, 3, 5, 7}, "0 1 2 3 5 7", "0-3 5 7", "af"},
                {"32", {32}, "32", "32", "1,00000000"},
                {"", {}, "", "", "0"},
                {"  1\t,,2\n'4-5'  ", {1, 2, 4, 5}, "1 2 4 5", "1-2 4-5", "36"},
                {"0 63 64", {0, 63, 64}, "0 63 64", "0 63-64", "1,80000000,00000001"},
                {"8191", {8191}, "8191", "8191", nullptr},
                {"3-3 1", {1, 3}, "1 3", "1 3", "a"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                Set s;
                ASSERT_EQ(parse_cpu_set(c.text, &s), 0);
                EXPECT_EQ(s.cpus(), c.cpus);
                // CPU_ISSET_S() and its relatives work on whole words of the mask, so the size has
                // to stay a multiple of eight bytes. This holds for the empty text too, where it
                // is 0.
                EXPECT_EQ(s.s.allocated % 8, 0u);
                EXPECT_EQ(take_string(cpu_set_to_string(&s)), c.list);
                EXPECT_EQ(take_string(cpu_set_to_range_string(&s)), c.ranges);
                if (c.mask) {
                        EXPECT_EQ(take_string(cpu_set_to_mask_string(&s)), c.mask);
                }

                // The list form parses back to the same CPUs.
                Set again;
                ASSERT_EQ(parse_cpu_set(c.list, &again), 0);
                EXPECT_EQ(again.cpus(), c.cpus);
        }
}

TEST(CpuSet, MaskStringOfHighCpu) {
        Set s;
        ASSERT_EQ(parse_cpu_set("8191", &s), 0);
        // 8191 = 255 * 32 + 31, so the CPU is the top bit of the 256th group, which is printed
        // first.
        std::string m = take_string(cpu_set_to_mask_string(&s));
        // 256 groups of eight digits, the first "80000000", joined by commas.
        ASSERT_EQ(m.size(), 256 * 8 + 255u);
        EXPECT_EQ(m.substr(0, 18), "80000000,00000000,");
        // The search starts behind the leading 8. Finding nothing but zeros and commas there
        // proves that no other bit is set.
        EXPECT_EQ(m.find_first_not_of("0,", 1), std::string::npos);
}

TEST(CpuSet, ParseRefusalsLeaveTargetAlone) {
        const struct {
                const char *text;
                int error;
        } cases[] = {
                {"8192", -ERANGE}, {"0-8192", -ERANGE}, {"x", -EINVAL},  {"1-", -EINVAL},
                {"-1", -EINVAL},   {"1 2 z", -EINVAL},  {"'1", -EINVAL}, {"4294967296", -ERANGE},
        };
        // CPU numbers end at 8191, so 8192 is out of range both alone and as the end of a range.
        // 4294967296 is 2^32: it must give -ERANGE and not wrap around to CPU 0. "1 2 z" fails
        // after two good words, so CPUs that were already parsed must not reach the target.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                vxtest::Poisoned<CPUSet> target;
                EXPECT_EQ(parse_cpu_set(c.text, target.put()), c.error);
                EXPECT_TRUE(target.untouched());
        }
}

TEST(CpuSet, InvertedRangeIsIgnoredButAllocates) {
        syntax_levels.clear();
        set_log_syntax_callback(record_syntax, nullptr);
        Set s;
        EXPECT_EQ(parse_cpu_set_full("3-1", &s, true, "foo.service", "/x/foo.service", 7, "CPUAffinity"), 0);
        set_log_syntax_callback(nullptr, nullptr);
        // The result is a set of 8 bytes without a bit, which differs from the null set that an
        // empty text gives. Callers can so tell a value that names no CPU from no value.
        EXPECT_NE(s.s.set, nullptr);
        EXPECT_EQ(s.s.allocated, 8u);
        EXPECT_TRUE(s.cpus().empty());
        EXPECT_EQ(syntax_levels, std::vector<int>{LOG_WARNING});

        // Without warn nothing is logged, with warn a bad word is an error-level message.
        syntax_levels.clear();
        set_log_syntax_callback(record_syntax, nullptr);
        Set t, u;
        // The text holds both an inverted range and a bad word. With warn off neither reaches the
        // callback, yet the error is still returned.
        EXPECT_EQ(parse_cpu_set_full("3-1 x", &t, false, "foo.service", "f", 1, "CPUAffinity"), -EINVAL);
        EXPECT_TRUE(syntax_levels.empty());
        EXPECT_EQ(parse_cpu_set_full("9000", &u, true, "foo.service", "f", 1, "CPUAffinity"), -ERANGE);
        set_log_syntax_callback(nullptr, nullptr);
        EXPECT_EQ(syntax_levels, std::vector<int>{LOG_ERR});
        // Both sets started out null, and a failed parse leaves them so.
        EXPECT_EQ(t.s.set, nullptr);
        EXPECT_EQ(u.s.set, nullptr);
}

// The result tells three outcomes apart: 1 when the set now holds a value, 0 when an empty text
// has cleared it, and a negative errno when nothing was changed. The steps share one set, so their
// order matters.
TEST(CpuSet, Extend) {
        Set old;
        EXPECT_EQ(parse_cpu_set_extend("2", &old, false, nullptr, nullptr, 0, "CPUAffinity"), 1);
        EXPECT_EQ(old.cpus(), std::vector<unsigned>{2});
        // CPU 70 lies beyond the first 64, so the set has to grow while CPU 2 is kept.
        EXPECT_EQ(parse_cpu_set_extend("70 0", &old, false, nullptr, nullptr, 0, "CPUAffinity"), 1);
        EXPECT_EQ(old.cpus(), (std::vector<unsigned>{0, 2, 70}));
        EXPECT_EQ(parse_cpu_set_extend("bad", &old, false, nullptr, nullptr, 0, "CPUAffinity"), -EINVAL);
        EXPECT_EQ(old.cpus(), (std::vector<unsigned>{0, 2, 70}));
        // An empty text is an instruction to start over: the CPUs gathered so far are dropped and
        // the set returns to its null state.
        EXPECT_EQ(parse_cpu_set_extend("", &old, false, nullptr, nullptr, 0, "CPUAffinity"), 0);
        EXPECT_EQ(old.s.set, nullptr);
        EXPECT_EQ(old.s.allocated, 0u);

        // An inverted range alone names no CPU but still counts as a value: the set is taken over.
        EXPECT_EQ(parse_cpu_set_extend("5-4", &old, false, nullptr, nullptr, 0, "CPUAffinity"), 1);
        EXPECT_NE(old.s.set, nullptr);
        EXPECT_TRUE(old.cpus().empty());
}

TEST(CpuSet, GrowthAndAdd) {
        Set s;
        // The argument is a number of CPUs, not of bytes, and is rounded up to 64-bit words: 1 CPU
        // takes 8 bytes, 65 take 16.
        ASSERT_EQ(cpu_set_realloc(&s, 1), 0);
        EXPECT_EQ(s.s.allocated, 8u);
        ASSERT_EQ(cpu_set_realloc(&s, 65), 0);
        EXPECT_EQ(s.s.allocated, 16u);
        ASSERT_EQ(cpu_set_realloc(&s, 3), 0);
        EXPECT_EQ(s.s.allocated, 16u); // never shrinks
        EXPECT_TRUE(s.cpus().empty()); // grown bytes are zero

        EXPECT_EQ(cpu_set_add(&s, 8192), -ERANGE);
        // The limit is checked before the set grows, so a refused CPU costs no memory. CPU 8191
        // below is the last one accepted, and 8192 bits make 1024 bytes.
        EXPECT_EQ(s.s.allocated, 16u);
        ASSERT_EQ(cpu_set_add(&s, 8191), 0);
        EXPECT_EQ(s.s.allocated, 1024u);

        Set a, b;
        ASSERT_EQ(parse_cpu_set("1 100", &a), 0);
        ASSERT_EQ(parse_cpu_set("2 300", &b), 0);
        // CPU 300 needs five words, 40 bytes, while a has 16, so a must grow before the bits are
        // merged.
        EXPECT_EQ(cpu_set_add_all(&a, &b), 1);
        EXPECT_EQ(a.cpus(), (std::vector<unsigned>{1, 2, 100, 300}));
        Set empty;
        // Adding an empty set also returns 1, so the result does not say whether a changed.
        EXPECT_EQ(cpu_set_add_all(&a, &empty), 1);

        // cpu_set_free() releases the struct along with its bits, so the struct has to come from
        // the heap. calloc() gives the zeroed state that stands for an empty set.
        auto *heap = static_cast<CPUSet *>(calloc(1, sizeof(CPUSet)));
        ASSERT_EQ(cpu_set_add(heap, 5), 0);
        EXPECT_EQ(cpu_set_free(heap), nullptr);
        EXPECT_EQ(cpu_set_free(nullptr), nullptr);
}

TEST(CpuSet, Dbus) {
        Set s;
        ASSERT_EQ(parse_cpu_set("0 9", &s), 0);
        uint8_t *bytes = nullptr;
        size_t n = 0;
        ASSERT_EQ(cpu_set_to_dbus(&s, &bytes, &n), 0);
        // Takes the buffer over at once, so that it is freed even when a later ASSERT leaves the
        // test early.
        Owned<uint8_t, free> guard{bytes};
        ASSERT_EQ(n, s.s.allocated);
        std::vector<uint8_t> expected(n, 0);
        // Byte i holds CPUs 8 * i to 8 * i + 7, lowest bit first. CPU 9 is therefore bit 1 of byte
        // 1, the value 0x02.
        expected[0] = 0x01;
        expected[1] = 0x02;
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + n), expected);

        Set back;
        ASSERT_EQ(cpu_set_from_dbus(bytes, n, &back), 0);
        EXPECT_EQ(back.cpus(), (std::vector<unsigned>{0, 9}));

        // An empty set still yields an allocated (one-byte) buffer of size 0.
        Set empty;
        uint8_t *e = nullptr;
        // Filled with a known pattern beforehand, so the 0 read below must have been stored by the
        // call.
        vxtest::Poisoned<size_t> en;
        ASSERT_EQ(cpu_set_to_dbus(&empty, &e, en.put()), 0);
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(en.get(), 0u);
        Set from_nothing;
        EXPECT_EQ(cpu_set_from_dbus(e, 0, &from_nothing), 0);
        EXPECT_EQ(from_nothing.s.set, nullptr);
        free(e);

        // A bit above the limit is refused and the target left alone.
        std::vector<uint8_t> big(1025, 0);
        big[1024] = 0x01; // CPU 8192
        big[0] = 0x01;
        vxtest::Poisoned<CPUSet> refused;
        EXPECT_EQ(cpu_set_from_dbus(big.data(), big.size(), refused.put()), -ERANGE);
        EXPECT_TRUE(refused.untouched());
        // The buffer is still 1025 bytes long, one more than the largest set needs. It is accepted
        // now, since the limit applies to the highest bit set and not to the length.
        big[1024] = 0;
        big[1023] = 0x80; // CPU 8191
        Set top;
        ASSERT_EQ(cpu_set_from_dbus(big.data(), big.size(), &top), 0);
        EXPECT_EQ(top.cpus(), (std::vector<unsigned>{0, 8191}));
}

TEST(CpuSet, HostCounts) {
        Set online;
        ASSERT_EQ(cpu_mask_add_all(&online), 0);
        EXPECT_EQ(online.cpus().size(), (size_t) sysconf(_SC_NPROCESSORS_ONLN));

        // A cpu_set_t has room for 1024 CPUs. The kernel fails the call with EINVAL when its own
        // mask is larger, so the test presumes a host within that size.
        cpu_set_t mine;
        ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
        EXPECT_EQ(cpus_in_affinity_mask(), CPU_COUNT(&mine));
}

// Each statement runs in a child process, so the abort does not end the test program. The expected
// text is the asserted expression itself, parameter name included: renaming a parameter in the
// library means changing it here.
TEST(CpuSetDeathTest, Assertions) {
        EXPECT_DEATH(cpu_set_realloc(nullptr, 1), assertion_failed("cpu_set"));
        EXPECT_DEATH(cpu_mask_add_all(nullptr), assertion_failed("mask"));
        EXPECT_DEATH(numa_mask_add_all(nullptr), assertion_failed("mask"));
        EXPECT_DEATH(cpu_set_to_mask_string(nullptr), assertion_failed("a"));
        EXPECT_DEATH(cpu_set_to_dbus(nullptr, nullptr, nullptr), assertion_failed("set"));
        // A valid set gets the call past its first assertion, so that the one on ret is reached.
        CPUSet s{};
        EXPECT_DEATH(cpu_set_to_dbus(&s, nullptr, nullptr), assertion_failed("ret"));
        EXPECT_DEATH(cpu_set_from_dbus(nullptr, 0, &s), assertion_failed("bits"));
        uint8_t b = 0;
        EXPECT_DEATH(cpu_set_from_dbus(&b, 1, nullptr), assertion_failed("set"));
        EXPECT_DEATH(parse_cpu_set_extend("1", nullptr, false, nullptr, nullptr, 0, nullptr), assertion_failed("old"));
        EXPECT_DEATH(numa_policy_is_valid(nullptr), assertion_failed("policy"));
        EXPECT_DEATH(numa_to_cpu_set(nullptr, &s), assertion_failed("policy"));
        NUMAPolicy p{-1, {}};
        EXPECT_DEATH(numa_to_cpu_set(&p, nullptr), assertion_failed("ret"));
        // A size without bits breaks the invariant between the two fields. A plain CPUSet is used
        // because the destructor of Set would trip over the same assertion in the test process.
        CPUSet broken{nullptr, 8};
        EXPECT_DEATH(cpu_set_reset(&broken), assertion_failed("(a->allocated > 0) == !!a->set"));
}

TEST(Numa, PolicyNames) {
        // The index of a name is the value of its MPOL_ constant, which is why the loop can use i
        // for both directions.
        const char *names[] = {"default", "preferred", "bind", "interleave", "local"};
        for (int i = 0; i < 5; i++) {
                EXPECT_STREQ(mpol_to_string(i), names[i]);
                EXPECT_EQ(mpol_from_string(names[i]), i);
        }
        EXPECT_EQ(mpol_to_string(5), nullptr);
        EXPECT_EQ(mpol_to_string(-1), nullptr);
        EXPECT_EQ(mpol_from_string("Bind"), -EINVAL);
        EXPECT_EQ(mpol_from_string(nullptr), -EINVAL);
}

TEST(Numa, Validity) {
        const struct {
                int type;
                const char *nodes; // NULL: no node set
                bool valid;
        } cases[] = {
                {MPOL_DEFAULT, nullptr, true},
                {MPOL_LOCAL, nullptr, true},
                {MPOL_PREFERRED, nullptr, true},
                {MPOL_BIND, nullptr, false},
                {MPOL_INTERLEAVE, nullptr, false},
                {MPOL_PREFERRED, "0 1", false},
                {MPOL_PREFERRED, "1", true},
                {-1, "1", true},
                {-1, "0 1", false},
                {-1, nullptr, false},
                {MPOL_BIND, "0-1", true},
                {5, "0", false},
                {MPOL_PREFERRED, "3-1", false},
        };
        // A type of -1 means that none was given, which is valid with exactly one node. Preferred
        // takes one node or no node set, while bind and interleave need nodes. "3-1" parses to an
        // allocated set without a CPU, which does not pass for a missing set, so preferred refuses
        // it.
        for (const auto &c : cases) {
                SCOPED_TRACE(std::to_string(c.type) + " " + (c.nodes ? c.nodes : "(none)"));
                Set nodes;
                if (c.nodes) {
                        ASSERT_EQ(parse_cpu_set(c.nodes, &nodes), 0);
                }
                // The policy carries the same bit pointer as nodes, which stays the owner. nodes
                // must outlive p, and p must not be reset.
                NUMAPolicy p{c.type, nodes.s};
                EXPECT_EQ(numa_policy_is_valid(&p), c.valid);
        }
}

namespace {

struct Mempolicy {
        int mode = -1;
        unsigned long mask = 0;
};

// Reads the policy of the calling thread. The buffer has room for 1024 nodes, since the kernel
// refuses one smaller than its own node mask, but only the first 64 nodes are returned.
Mempolicy current_mempolicy() {
        Mempolicy m;
        unsigned long mask[16] = {};
        // A failure is stored as a negative mode. It matches no MPOL_ constant, so the comparison
        // in the test fails and prints the errno.
        if (syscall(SYS_get_mempolicy, &m.mode, mask, sizeof mask * 8, nullptr, 0UL) < 0)
                m.mode = -errno;
        m.mask = mask[0];
        return m;
}

// With null pointers the call stores nothing and serves as a probe. Other errors than ENOSYS still
// mean that the kernel knows the call.
bool kernel_has_numa() {
        return !(syscall(SYS_get_mempolicy, nullptr, nullptr, 0UL, nullptr, 0UL) < 0 && errno == ENOSYS);
}

} // namespace

TEST(Numa, ApplyOnNodeZero) {
        if (!kernel_has_numa())
                GTEST_SKIP() << "kernel built without NUMA support";

        // The memory policy is per thread and inherited: change it only in a child.
        vxtest::run_in_child([] {
                Set nodes;
                ASSERT_EQ(parse_cpu_set("0", &nodes), 0);

                NUMAPolicy bind{MPOL_BIND, nodes.s};
                ASSERT_EQ(apply_numa_policy(&bind), 0);
                Mempolicy m = current_mempolicy();
                EXPECT_EQ(m.mode, MPOL_BIND);
                // The mask has one bit per node, so node 0 is the value 1.
                EXPECT_EQ(m.mask, 1UL);

                NUMAPolicy implicit{-1, nodes.s}; // one node and no type: preferred
                ASSERT_EQ(apply_numa_policy(&implicit), 0);
                m = current_mempolicy();
                EXPECT_EQ(m.mode, MPOL_PREFERRED);
                EXPECT_EQ(m.mask, 1UL);

                NUMAPolicy invalid{MPOL_BIND, {}};
                EXPECT_EQ(apply_numa_policy(&invalid), -EINVAL);
                // Bind without nodes is refused before the kernel is asked, so the policy of the
                // previous step is still in force.
                EXPECT_EQ(current_mempolicy().mode, MPOL_PREFERRED);

                // The kernel rejects a default policy that comes with nodes. Success here shows
                // that the node set is not handed on for this type.
                NUMAPolicy def{MPOL_DEFAULT, nodes.s};
                ASSERT_EQ(apply_numa_policy(&def), 0);
                EXPECT_EQ(current_mempolicy().mode, MPOL_DEFAULT);

                NUMAPolicy local{MPOL_LOCAL, {}};
                ASSERT_EQ(apply_numa_policy(&local), 0);
                EXPECT_EQ(current_mempolicy().mode, MPOL_LOCAL);
        });
}

TEST(Numa, HostTopology) {
        if (access("/sys/devices/system/node/node0/cpulist", R_OK) < 0)
                GTEST_SKIP() << "no NUMA nodes in sysfs";

        Set all;
        ASSERT_EQ(numa_mask_add_all(&all), 0);
        std::vector<unsigned> nodes = all.cpus();
        ASSERT_FALSE(nodes.empty());
        EXPECT_EQ(nodes.front(), 0u);
        EXPECT_EQ(nodes.back() + 1, nodes.size()); // 0..highest without gaps
        EXPECT_EQ(access(("/sys/devices/system/node/node" + std::to_string(nodes.back())).c_str(), F_OK), 0);

        char *line = nullptr;
        ASSERT_GE(read_one_line_file("/sys/devices/system/node/node0/cpulist", &line), 0);
        Set expected;
        ASSERT_EQ(parse_cpu_set(line, &expected), 0);
        free(line);

        Set node0;
        ASSERT_EQ(parse_cpu_set("0", &node0), 0);
        // The same type serves two meanings here: the policy's set holds node numbers, the result
        // holds CPU numbers.
        NUMAPolicy p{MPOL_BIND, node0.s};
        Set cpus;
        ASSERT_EQ(numa_to_cpu_set(&p, &cpus), 0);
        EXPECT_EQ(cpus.cpus(), expected.cpus());

        NUMAPolicy none{MPOL_DEFAULT, {}};
        Set nothing;
        // A policy without nodes is no error and gives a null set, not an allocated empty one.
        ASSERT_EQ(numa_to_cpu_set(&none, &nothing), 0);
        EXPECT_EQ(nothing.s.set, nullptr);

        // A node that does not exist: the read error comes back and the target is untouched.
        Set missing;
        // 8191 is the highest number a set can hold, far above the nodes of a real host.
        ASSERT_EQ(parse_cpu_set("8191", &missing), 0);
        NUMAPolicy q{MPOL_BIND, missing.s};
        vxtest::Poisoned<CPUSet> unread;
        EXPECT_EQ(numa_to_cpu_set(&q, unread.put()), -ENOENT);
        EXPECT_TRUE(unread.untouched());
}
