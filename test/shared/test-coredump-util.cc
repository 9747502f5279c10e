// Core dump settings: the filter names and settings, the process's own filter and dumpable flag, and
// auxiliary vectors of both word sizes, our own among them.
#include <gtest/gtest.h>

#include <elf.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coredump-util.h"
#include "death-text.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::Poisoned;
using vxtest::run_in_child;

TEST(CoredumpFilter, NamesRoundTrip) {
        for (int i = 0; i < _COREDUMP_FILTER_MAX; i++) {
                const char *n = coredump_filter_to_string(static_cast<CoredumpFilter>(i));
                ASSERT_NE(n, nullptr) << i;
                EXPECT_EQ(coredump_filter_from_string(n), i);
        }
        EXPECT_STREQ(coredump_filter_to_string(COREDUMP_FILTER_ELF_HEADERS), "elf-headers");
        EXPECT_STREQ(coredump_filter_to_string(COREDUMP_FILTER_SHARED_DAX), "shared-dax");
        EXPECT_EQ(coredump_filter_to_string(static_cast<CoredumpFilter>(9)), nullptr);
        EXPECT_EQ(coredump_filter_to_string(static_cast<CoredumpFilter>(-1)), nullptr);
        EXPECT_EQ(coredump_filter_from_string("elf-headers"), 4);
        EXPECT_EQ(coredump_filter_from_string("default"), -EINVAL);
}

TEST(CoredumpFilter, MaskFromString) {
        struct {
                const char *text;
                int r;
                uint64_t mask;
        } cases[] = {
                {"", 0, 0},
                {"default", 0, 0x33},
                {"default shared-dax", 0, 0x133},
                {"all", 0, UINT32_MAX},
                {"private-file-backed all", 0, UINT32_MAX}, // replaces what came before
                {"all 0x100000000", 0, UINT32_MAX | UINT64_C(0x100000000)},
                {"200 elf-headers", 0, 0x210},
                {"  ffffffffffffffff\t", 0, UINT64_MAX},
                {"bogus", -EINVAL, 0},
                {"default bogus", -EINVAL, 0},
                {"10000000000000000", -ERANGE, 0},
                {"elf-headers\\", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                Poisoned<uint64_t> m;
                int r = coredump_filter_mask_from_string(c.text, m.put());
                EXPECT_EQ(r, c.r);
                EXPECT_TRUE(m.after(r, c.mask));
        }
}

TEST(CoredumpFilter, SetsOwnFilter) {
        run_in_child([] {
                ASSERT_EQ(set_coredump_filter(0x133), 0);
                EXPECT_EQ(vxtest::read_file("/proc/self/coredump_filter"), "00000133\n");
                ASSERT_EQ(set_coredump_filter(COREDUMP_FILTER_MASK_DEFAULT), 0);
                EXPECT_EQ(vxtest::read_file("/proc/self/coredump_filter"), "00000033\n");
        });
}

// The machine's core pattern stays untouched: a file of our own is bound over it.
TEST(DisableCoredumps, OnlyOutsideAContainer) {
        constexpr const char *pattern = "/proc/sys/kernel/core_pattern";
        struct {
                bool container;
                const char *want;
        } cases[] = {
                {false, "|/bin/false\n"},
                // A container's core pattern would be the host's.
                {true, "core\n"},
        };
        for (const auto &c : cases) {
                vxtest::SandboxOptions opts;
                opts.files = {{pattern, "core\n"}};
                vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                        SCOPED_TRACE(c.container);
                        // PID 1 of the sandbox, told by $container whether it runs in a container.
                        ASSERT_EQ(getpid(), 1);
                        ASSERT_EQ(setenv("container", c.container ? "docker" : "", 1), 0);
                        struct statfs sfs;
                        ASSERT_EQ(statfs(pattern, &sfs), 0);
                        ASSERT_NE(sfs.f_type, static_cast<decltype(sfs.f_type)>(PROC_SUPER_MAGIC));
                        disable_coredumps();
                        EXPECT_EQ(vxtest::read_file(pattern), c.want);
                });
        }
}

TEST(Dumpable, SetAndCleared) {
        run_in_child([] {
                ASSERT_EQ(set_dumpable(0), 0);
                EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
                ASSERT_EQ(set_dumpable(1), 0);
                EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
                EXPECT_EQ(set_dumpable(7), -EINVAL);
        });
}

// An auxiliary vector in the given word size, from (type, value) pairs.
template <class Word>
std::vector<uint8_t> auxv_of(std::initializer_list<std::pair<uint64_t, uint64_t>> pairs) {
        std::vector<uint8_t> v;
        for (auto [type, value] : pairs)
                for (Word w : {static_cast<Word>(type), static_cast<Word>(value)}) {
                        auto *b = reinterpret_cast<const uint8_t *>(&w);
                        v.insert(v.end(), b, b + sizeof w);
                }
        return v;
}

struct Identity {
        int r;
        Poisoned<int> secure;
        Poisoned<uid_t> uid, euid;
        Poisoned<gid_t> gid, egid;

        Identity(uint8_t elf_class, const std::vector<uint8_t> &v, size_t size) {
                r = parse_auxv(LOG_DEBUG, elf_class, v.empty() ? nullptr : v.data(), size, secure.put(), uid.put(),
                               euid.put(), gid.put(), egid.put());
        }
        Identity(uint8_t elf_class, const std::vector<uint8_t> &v) : Identity(elf_class, v, v.size()) {}
};

TEST(ParseAuxv, BothWordSizes) {
        auto pairs = {std::pair<uint64_t, uint64_t>{AT_PAGESZ, 4096},
                      {AT_UID, 1000},
                      {AT_EUID, 0},
                      {AT_GID, 100},
                      {AT_EGID, 101},
                      {AT_SECURE, 7},
                      {AT_NULL, 0},
                      {AT_UID, 5}}; // after the end: never read
        for (auto [cls, v] :
             {std::pair{ELFCLASS32, auxv_of<uint32_t>(pairs)}, {ELFCLASS64, auxv_of<uint64_t>(pairs)}}) {
                SCOPED_TRACE(static_cast<int>(cls));
                Identity id(cls, v);
                EXPECT_EQ(id.r, 0);
                EXPECT_TRUE(id.uid.after(0, 1000));
                EXPECT_TRUE(id.euid.after(0, 0));
                EXPECT_TRUE(id.gid.after(0, 100));
                EXPECT_TRUE(id.egid.after(0, 101));
                EXPECT_TRUE(id.secure.after(0, 1));
        }
        Identity clear(ELFCLASS64, auxv_of<uint64_t>({{AT_SECURE, 0}, {AT_NULL, 0}}));
        EXPECT_TRUE(clear.secure.after(0, 0));
        EXPECT_TRUE(clear.uid.untouched());
}

TEST(ParseAuxv, Malformed) {
        // What was met before the missing or non-zero end stays stored.
        Identity open_end(ELFCLASS64, auxv_of<uint64_t>({{AT_UID, 1000}, {AT_SECURE, 7}}));
        EXPECT_EQ(open_end.r, -ENODATA);
        EXPECT_EQ(open_end.uid.get(), 1000u);
        EXPECT_EQ(open_end.secure.get(), 1);

        Identity bad_end(ELFCLASS32, auxv_of<uint32_t>({{AT_GID, 5}, {AT_NULL, 1}, {AT_EGID, 6}}));
        EXPECT_EQ(bad_end.r, -ENODATA);
        EXPECT_EQ(bad_end.gid.get(), 5u);
        EXPECT_TRUE(bad_end.egid.untouched());

        Identity empty(ELFCLASS64, {}, 0);
        EXPECT_EQ(empty.r, -ENODATA);

        // 24 bytes: one and a half pairs of 64-bit words, but three pairs of 32-bit words.
        auto v = auxv_of<uint64_t>({{AT_UID, 1}, {AT_NULL, 0}});
        Identity partial(ELFCLASS64, v, 24);
        EXPECT_EQ(partial.r, -EIO);
        EXPECT_TRUE(partial.uid.untouched());

        for (uint8_t cls : {uint8_t{ELFCLASSNONE}, uint8_t{3}}) {
                Identity unknown(cls, v);
                EXPECT_EQ(unknown.r, -EPROTONOSUPPORT);
                EXPECT_TRUE(unknown.uid.untouched());
        }
}

// The kernel's vector of this very process, in the word size of the build.
TEST(ParseAuxv, OwnProcess) {
        std::string raw = vxtest::read_file("/proc/self/auxv");
        std::vector<uint8_t> v(raw.begin(), raw.end());
        Identity id(sizeof(long) == 8 ? ELFCLASS64 : ELFCLASS32, v);
        ASSERT_EQ(id.r, 0);
        EXPECT_EQ(id.uid.get(), getuid());
        EXPECT_EQ(id.euid.get(), geteuid());
        EXPECT_EQ(id.gid.get(), getgid());
        EXPECT_EQ(id.egid.get(), getegid());
        EXPECT_EQ(id.secure.get(), 0);
}

using ParseAuxvDeathTest = testing::Test;

TEST(ParseAuxvDeathTest, NullBufferWithSize) {
        int s;
        uid_t u;
        gid_t g;
        EXPECT_DEATH(parse_auxv(LOG_DEBUG, ELFCLASS64, nullptr, 16, &s, &u, &u, &g, &g),
                     vxtest::assertion_failed("auxv || size_bytes == 0"));
}

} // namespace
