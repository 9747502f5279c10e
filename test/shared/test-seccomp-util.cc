// Seccomp filters: the group table, parsing into filter maps, and filters loaded on the real kernel in
// forked children.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "hashmap.h"
#include "nulstr-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "sched-attr.h"
#include "seccomp-fault.h"
#include "seccomp-util.h"
#include "set.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::Poisoned;
using vxtest::run_in_child;

// A group's value is a run of NUL-terminated names closed by an empty one. The names are copied
// into strings so that the tests can compare and sort them by content.
std::vector<std::string> members(const SyscallFilterSet &s) {
        std::vector<std::string> v;
        for (const char *m : nulstr_range(s.value))
                v.emplace_back(m);
        return v;
}

// Plain names of a group, groups expanded; fails the test on a cycle.
void expand(const std::string &name, std::set<std::string> &out, std::vector<std::string> &stack) {
        // The stack holds the groups on the path from the root to here. A path without repetition
        // has at most as many entries as there are groups, 30, so reaching that depth before
        // another push means that some group contains itself.
        ASSERT_LT(stack.size(), size_t{_SYSCALL_FILTER_SET_MAX}) << "cycle through " << name;
        const SyscallFilterSet *s = syscall_filter_set_find(name.c_str());
        ASSERT_NE(s, nullptr) << name;
        // Pushed before the members are visited, so that nested calls see the greater depth, and
        // popped afterwards, so that siblings do not count towards it. A group reached twice by
        // different paths is therefore no cycle.
        stack.push_back(name);
        for (const std::string &m : members(*s))
                if (m[0] == '@')
                        ASSERT_NO_FATAL_FAILURE(expand(m, out, stack));
                else
                        out.insert(m);
        stack.pop_back();
}

// A fatal assertion cannot leave a function that returns a value. On failure this hands back what
// was collected so far, so callers check HasFailure() before they trust the set.
std::set<std::string> expand(const std::string &name) {
        std::set<std::string> out;
        std::vector<std::string> stack;
        expand(name, out, stack);
        return out;
}

// Gives __NR_SCMP_ERROR for a name libseccomp does not know. A call it knows but the native
// architecture lacks gets a different negative number, so a negative result alone does not mean
// unknown.
int nr(const char *name) {
        return seccomp_syscall_resolve_name(name);
}

// How many seccomp filters the calling process has.
int loaded_filters() {
        std::ifstream f("/proc/self/status");
        std::string line;
        // The label with its colon is 16 characters long, so substr(16) starts at the tab before
        // the number, which stoi skips.
        while (std::getline(f, line))
                if (line.rfind("Seccomp_filters:", 0) == 0)
                        return std::stoi(line.substr(16));
        // Reached when the kernel reports no such line. Tests that expect the count to grow then
        // fail instead of passing by accident.
        return -1;
}

// Has to be counted anew after seccomp_restrict_archs(), which overwrites entries of the table
// with the blocked marker. On x86-64 the count starts at 3.
size_t local_arch_count() {
        size_t n = 0;
        for (const uint32_t *a = seccomp_local_archs; *a != SECCOMP_LOCAL_ARCH_END; a++)
                n += *a != SECCOMP_LOCAL_ARCH_BLOCKED;
        return n;
}

// How fn ends in a forked grandchild: its exit status, or 128 + the signal that killed it.
int end_of(const std::function<int()> &fn) {
        // Filters survive fork(), so fn meets those the caller loaded, while a filter that kills
        // ends this process and not the one running the assertions.
        pid_t pid = fork();
        if (pid == 0)
                vxtest::exit_child(fn());
        int status;
        if (waitpid(pid, &status, 0) != pid)
                return -1;
        // Keeps a death by signal apart from an ordinary exit: SIGSYS, 31 on x86-64, gives 159,
        // while the functions passed in this document return 0 or 1.
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// -errno of a failed call, else its result.
long result_of(long r) {
        // Folds the result and errno into one number that a table can hold, such as 0 or -EPERM.
        // errno is read here, so nothing that may change it can run between the call and this
        // function.
        return r < 0 ? -errno : r;
}

#if defined(__x86_64__)
// getppid through the i386 entry point, which 64-bit code can still reach.
long i386_getppid() {
        long ret;
        // 64 is getppid in the i386 table, not in the 64-bit one. The instruction bypasses libc
        // and leaves -errno in the register itself, so callers compare the result directly and do
        // not use result_of(). The clobbers name registers that the kernel may not preserve on
        // this path.
        asm volatile("int $0x80" : "=a"(ret) : "a"(64L) : "rcx", "r8", "r9", "r10", "r11", "memory", "cc");
        return ret;
}
#endif

TEST(SyscallFilterSets, RowsInOrderAndUniquelyNamed) {
        // Listed in the order of the enum, since the loop compares row i with names[i].
        const char *const names[] = {
                "@default",       "@aio",       "@basic-io",       "@chown",    "@clock",
                "@cpu-emulation", "@debug",     "@file-system",    "@io-event", "@ipc",
                "@keyring",       "@memlock",   "@module",         "@mount",    "@network-io",
                "@obsolete",      "@pkey",      "@privileged",     "@process",  "@raw-io",
                "@reboot",        "@resources", "@sandbox",        "@setuid",   "@signal",
                "@swap",          "@sync",      "@system-service", "@timer",    "@known",
        };
        // A group added to the enum breaks the build here until it is listed above too.
        static_assert(std::size(names) == _SYSCALL_FILTER_SET_MAX);
        std::set<std::string> seen;
        for (int i = 0; i < _SYSCALL_FILTER_SET_MAX; i++) {
                const SyscallFilterSet &s = syscall_filter_sets[i];
                EXPECT_STREQ(s.name, names[i]) << i;
                EXPECT_TRUE(seen.insert(s.name).second) << s.name;
                EXPECT_GT(strlen(s.help), 0u) << s.name;
                // Compares addresses, not names: the lookup must return the table row itself,
                // which a second row of the same name further up would prevent.
                EXPECT_EQ(syscall_filter_set_find(s.name), &s);

                // Group references first, then plain names in byte order, none twice.
                std::vector<std::string> m = members(s), refs, plain;
                ASSERT_FALSE(m.empty()) << s.name;
                for (const std::string &x : m)
                        (x[0] == '@' ? refs : plain).push_back(x);
                // Given "@a", "read", "@b", refs would be "@a", "@b" while the first two members
                // are "@a", "read", so a reference that follows a plain name is caught.
                EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + refs.size()), refs) << s.name;
                EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end())) << s.name;
                // A set drops repeats, so a name listed twice makes it smaller than the vector.
                EXPECT_EQ(std::set<std::string>(m.begin(), m.end()).size(), m.size()) << s.name;
        }
}

TEST(SyscallFilterSets, ExpansionEndsAndKnownHoldsEveryMember) {
        std::set<std::string> known = expand("@known");
        // expand() may have stopped halfway. Going on with a partial @known would report a flood
        // of calls as missing and hide the real cause.
        ASSERT_FALSE(HasFailure());
        EXPECT_TRUE(known.count("_sysctl")) << "@obsolete is part of @known";
        // Covers @known itself as well, which passes trivially; the other groups are compared
        // after their nested groups have been expanded.
        for (const SyscallFilterSet &s : syscall_filter_sets) {
                std::set<std::string> all = expand(s.name);
                ASSERT_FALSE(HasFailure()) << s.name;
                for (const std::string &m : all)
                        EXPECT_TRUE(known.count(m)) << m << " of " << s.name << " is missing from @known";
        }

        // Three levels: @system-service reaches @sandbox through @default.
        EXPECT_TRUE(expand("@system-service").count("landlock_restrict_self"));
        // Compares the expanded calls and not the references, so it holds whether @privileged
        // names these groups directly or reaches them through another one.
        std::set<std::string> privileged = expand("@privileged");
        for (const char *g : {"@chown", "@clock", "@module", "@raw-io", "@reboot", "@swap"})
                for (const std::string &m : expand(g))
                        EXPECT_TRUE(privileged.count(m)) << m << " of " << g;
}

TEST(SyscallFilterSets, Find) {
        // The leading "@" is part of the name: "default" finds nothing although "@default" exists.
        // Null and empty names are answered with null.
        const struct {
                const char *name;
                int index; // -1: not found
        } cases[] = {
                {"@default", SYSCALL_FILTER_SET_DEFAULT},
                {"@known", SYSCALL_FILTER_SET_KNOWN},
                {"@sync", SYSCALL_FILTER_SET_SYNC},
                {"default", -1},
                {"@nonexistent", -1},
                {"@", -1},
                {"", -1},
                {nullptr, -1},
        };
        for (const auto &c : cases)
                EXPECT_EQ(syscall_filter_set_find(c.name), c.index < 0 ? nullptr : &syscall_filter_sets[c.index])
                        << (c.name ?: "NULL");
}

TEST(SeccompArch, Names) {
        const struct {
                const char *name;
                uint32_t arch;
        } cases[] = {
                {"native", 0},
                {"x86", 0x40000003},
                {"x86-64", 0xc000003e},
                {"x32", 0x4000003e},
                {"arm", 0x40000028},
                {"arm64", 0xc00000b7},
                {"mips64-le-n32", 0xe0000008},
                {"parisc", 0x0000000f},
                {"ppc64-le", 0xc0000015},
                {"riscv64", 0xc00000f3},
                {"s390x", 0x80000016},
        };
        for (const auto &c : cases) {
                // Starts at 1 because "native" is 0: with a zero start, a function that forgot to
                // write its result would pass that row.
                uint32_t a = 1;
                EXPECT_EQ(seccomp_arch_from_string(c.name, &a), 0) << c.name;
                EXPECT_EQ(a, c.arch) << c.name;
                EXPECT_STREQ(seccomp_arch_to_string(c.arch), c.name);
        }
        // Names are matched exactly, so "X86" fails, as does the alias "amd64". A refused name
        // must leave the output as it was.
        for (const char *bad : {"X86", "amd64", "", static_cast<const char *>(nullptr)}) {
                Poisoned<uint32_t> a;
                EXPECT_EQ(seccomp_arch_from_string(bad, a.put()), -EINVAL);
                EXPECT_TRUE(a.untouched());
        }
        EXPECT_EQ(seccomp_arch_to_string(0x12345678), nullptr);

#if defined(__x86_64__)
        const uint32_t local[] = {SCMP_ARCH_X86, SCMP_ARCH_X86_64, SCMP_ARCH_X32, SECCOMP_LOCAL_ARCH_END};
#elif defined(__aarch64__)
        const uint32_t local[] = {SCMP_ARCH_ARM, SCMP_ARCH_AARCH64, SECCOMP_LOCAL_ARCH_END};
#endif
        // The end marker is part of the expected list, so a surplus architecture in the table is
        // noticed too. The order counts as well: SeccompRestrictArchs looks for x86 at index 0.
        for (size_t i = 0; i < std::size(local); i++)
                EXPECT_EQ(seccomp_local_archs[i], local[i]) << i;
}

TEST(SeccompArch, ParseSyscallArchs) {
        Poisoned<Set *> set;
        // No list at all is a success that yields a null set, not an empty allocated one.
        EXPECT_EQ(parse_syscall_archs(nullptr, set.put()), 0);
        EXPECT_EQ(set.get(), nullptr);

        std::vector<const char *> names = {"x86", "native", "arm64", nullptr};
        ASSERT_EQ(parse_syscall_archs(const_cast<char **>(names.data()), set.put()), 0);
        OwnedSet archs{set.take()};
        EXPECT_EQ(set_size(archs.get()), 3u);
        // The set holds each architecture plus one. SCMP_ARCH_NATIVE is 0 and would otherwise
        // become a null pointer; here it is stored as 1.
        for (uint32_t a : {uint32_t{SCMP_ARCH_X86}, uint32_t{SCMP_ARCH_NATIVE}, uint32_t{SCMP_ARCH_AARCH64}})
                EXPECT_TRUE(set_contains(archs.get(), UINT_TO_PTR(a + 1))) << a;

        // The valid "x86" comes first, so the failure strikes when the set already has an entry.
        // That partial set must not reach the caller.
        std::vector<const char *> bad = {"x86", "vax", nullptr};
        EXPECT_EQ(parse_syscall_archs(const_cast<char **>(bad.data()), set.put()), -EINVAL);
        EXPECT_TRUE(set.untouched());
}

TEST(ParseSyscallAndErrno, Table) {
        // An item without a colon gives error -1, meaning that no errno was named. A colon with
        // nothing behind it is refused instead of being read as that case, and so is an empty name
        // before the colon.
        const struct {
                const char *in;
                int ret;
                const char *name;
                int error;
        } cases[] = {
                {"write", 0, "write", -1},
                {"write:EPERM", 0, "write", EPERM},
                {"write:kill", 0, "write", SECCOMP_ERROR_NUMBER_KILL},
                {"write:5", 0, "write", 5},
                {"@sync:EIO", 0, "@sync", EIO},
                {"write:", -EINVAL, nullptr, 0},
                {"write:ENOTANERROR", -EINVAL, nullptr, 0},
                {":EPERM", -EINVAL, nullptr, 0},
                {"", -EINVAL, nullptr, 0},
        };
        for (const auto &c : cases) {
                // The name comes back allocated and is released with free(). Both outputs must
                // stay untouched on failure, even for "write:ENOTANERROR", where the name half is
                // good and the errno half is not.
                Poisoned<char *, free> name;
                Poisoned<int> error;
                ASSERT_EQ(parse_syscall_and_errno(c.in, name.put(), error.put()), c.ret) << c.in;
                if (c.ret < 0) {
                        EXPECT_TRUE(name.untouched()) << c.in;
                        EXPECT_TRUE(error.untouched()) << c.in;
                        continue;
                }
                EXPECT_STREQ(name.get(), c.name);
                EXPECT_EQ(error.get(), c.error) << c.in;
        }
}

// The write entry of a filter map: absent, or its value.
std::optional<int> write_entry(Hashmap *filter) {
        // Keys are the call number plus one, because 0 is a valid number, read on x86-64, and
        // would make a null key. There write is 1 and is stored under 2.
        void *key = INT_TO_PTR(nr("write") + 1);
        // hashmap_get() gives null for a missing key, which looks like a stored 0, so presence has
        // to be asked for separately.
        if (!hashmap_contains(filter, key))
                return std::nullopt;
        return PTR_TO_INT(hashmap_get(filter, key));
}

TEST(SeccompParseSyscallFilter, DenyAndAllowLists) {
        // The two flags combine. INVERT alone adds to a deny list and ALLOW_LIST alone adds to an
        // allow list. Both together stand for "~" in an allow list, which removes the call, unless
        // the item names an errno, in which case the entry is kept with that errno.
        constexpr SeccompParseFlags deny = SECCOMP_PARSE_INVERT, allow = SECCOMP_PARSE_ALLOW_LIST,
                                    allow_inverted = SECCOMP_PARSE_ALLOW_LIST | SECCOMP_PARSE_INVERT;
        const struct {
                const char *what;
                // Lets a row show what happens to an entry that is already there: it is updated,
                // removed or, for an unknown group, left at -1.
                bool prefilled; // the map holds write with -1 before the item
                const char *item;
                SeccompParseFlags flags;
                int ret;
                std::optional<int> write;
        } cases[] = {
                {"deny with an errno", false, "write:EPERM", deny, 0, EPERM},
                {"deny with kill", false, "write:kill", deny, 0, SECCOMP_ERROR_NUMBER_KILL},
                {"deny without an errno", false, "write", deny, 0, -1},
                {"deny updates an entry", true, "write:EIO", deny, 0, EIO},
                {"allow", false, "write", allow, 0, -1},
                {"allow with an errno", false, "write:EPERM", allow, -EINVAL, std::nullopt},
                {"~ in an allow list removes", true, "write", allow_inverted, 0, std::nullopt},
                {"~ with an errno in an allow list stays", true, "write:EIO", allow_inverted, 0, EIO},
                {"a group expands", false, "@basic-io:EACCES", deny, 0, EACCES},
                {"unknown group", true, "@nonexistent", deny, -EINVAL, -1},
                {"unknown group when permissive", true, "@nonexistent", deny | SECCOMP_PARSE_PERMISSIVE, 0, -1},
                {"unknown call", false, "nonexistent", allow, -EINVAL, std::nullopt},
                {"unknown call when permissive", false, "nonexistent", allow | SECCOMP_PARSE_PERMISSIVE, 0,
                 std::nullopt},
        };
        // Counts just the members that libseccomp can resolve, since a name it does not know gets
        // no entry in the map. The total may therefore differ between library versions.
        size_t basic_io = 0;
        for (const std::string &m : members(syscall_filter_sets[SYSCALL_FILTER_SET_BASIC_IO]))
                basic_io += nr(m.c_str()) != __NR_SCMP_ERROR;
        for (const auto &c : cases) {
                OwnedHashmap filter{hashmap_new(nullptr)};
                ASSERT_TRUE(filter);
                if (c.prefilled) {
                        ASSERT_GE(hashmap_put(filter.get(), INT_TO_PTR(nr("write") + 1), INT_TO_PTR(-1)), 0);
                }

                OwnedStr name;
                int error;
                // Must succeed before error is read, as error has no initial value. This also
                // feeds the filter parser with the very pair that the item parser produces.
                ASSERT_EQ(parse_syscall_and_errno(c.item, name.put(), &error), 0) << c.what;
                // PERMISSIVE turns an unknown name from -EINVAL into 0 but still adds nothing, as
                // the paired rows of the table show.
                EXPECT_EQ(seccomp_parse_syscall_filter(name.get(), error, filter.get(), c.flags, "test.service",
                                                       "test.service", 1),
                          c.ret)
                        << c.what;
                EXPECT_EQ(write_entry(filter.get()), c.write) << c.what;
                // A group puts every member that resolves; everything else touches one entry at most.
                size_t size = !c.write ? 0 : strchr(c.item, '@') && c.ret == 0 && !c.prefilled ? basic_io : 1;
                // "@basic-io:EACCES" expects the full group. "@nonexistent" expects 1, the
                // prefilled write: the strict row drops out of the group case by its -EINVAL, the
                // permissive one by being prefilled. A row whose write is absent expects an empty
                // map.
                EXPECT_EQ(hashmap_size(filter.get()), size) << c.what;
        }
}

TEST(SeccompFilterSetAdd, ByName) {
        OwnedHashmap filter{hashmap_new(nullptr)};
        ASSERT_TRUE(filter);
        // An unknown group is an error, while an unknown plain call counts as success and is
        // skipped, so a group may name calls that the installed libseccomp lacks.
        EXPECT_EQ(seccomp_filter_set_add_by_name(filter.get(), true, "@nonexistent"), -ENXIO);
        EXPECT_EQ(seccomp_filter_set_add_by_name(filter.get(), true, "nonexistent"), 0);
        EXPECT_EQ(hashmap_size(filter.get()), 0u);

        EXPECT_EQ(seccomp_filter_set_add(filter.get(), true, &syscall_filter_sets[SYSCALL_FILTER_SET_SYNC]), 0);
        // -1 is the value of an entry that carries no errno of its own; when the map is loaded,
        // such a call gets the general action.
        for (const char *call : {"fsync", "fdatasync", "sync", "syncfs", "msync", "sync_file_range"})
                EXPECT_EQ(hashmap_get(filter.get(), INT_TO_PTR(nr(call) + 1)), INT_TO_PTR(-1)) << call;

        // Present with an errno: the insertion refuses to change it.
        ASSERT_GE(hashmap_replace(filter.get(), INT_TO_PTR(nr("fsync") + 1), INT_TO_PTR(EIO)), 0);
        EXPECT_EQ(seccomp_filter_set_add_by_name(filter.get(), true, "fsync"), -EEXIST);

        // Removal goes by key and ignores the value, so fsync goes as well although it holds EIO
        // by now.
        EXPECT_EQ(seccomp_filter_set_add_by_name(filter.get(), false, "@sync"), 0);
        EXPECT_EQ(hashmap_size(filter.get()), 0u);
}

TEST(SeccompAddSyscallFilterItem, ExcludesAndCollects) {
        OwnedSeccompFilter ctx;
        // This context is filled with rules but not loaded into the kernel, so the test process
        // stays unfiltered and no child is needed.
        ASSERT_EQ(seccomp_init_for_arch(ctx.put(), SCMP_ARCH_NATIVE, SCMP_ACT_ALLOW), 0);

        // Mixes a plain call with a group name. Both are matched while the nested groups are
        // walked, so "@timer" drops out as a whole without its calls being listed here.
        const char *exclude[] = {"fsync", "@timer", nullptr};
        OwnedStrv added;
        ASSERT_EQ(seccomp_add_syscall_filter_item(ctx.get(), "@system-service", SCMP_ACT_ERRNO(EPERM),
                                                  const_cast<char **>(exclude), true, added.put()),
                  0);
        EXPECT_TRUE(strv_contains(added.get(), "landlock_restrict_self")) << "nested three levels down";
        EXPECT_TRUE(strv_contains(added.get(), "fdatasync"));
        EXPECT_FALSE(strv_contains(added.get(), "fsync"));
        EXPECT_FALSE(strv_contains(added.get(), "timerfd_create")) << "a whole group is excluded by its name";

        // An unknown group gives -EINVAL here, where seccomp_filter_set_add_by_name() gives
        // -ENXIO. An unknown plain call is skipped with 0 in both.
        EXPECT_EQ(seccomp_add_syscall_filter_item(ctx.get(), "@nonexistent", SCMP_ACT_ERRNO(EPERM), nullptr, true,
                                                  nullptr),
                  -EINVAL);
        EXPECT_EQ(seccomp_add_syscall_filter_item(ctx.get(), "nonexistent", SCMP_ACT_ERRNO(EPERM), nullptr, true,
                                                  nullptr),
                  0);
}

TEST(SeccompAvailable, Environment) {
        // Just a value that reads as false switches seccomp off; unset and unparsable values do
        // not. The rows that expect true need a kernel with seccomp.
        const struct {
                const char *value; // NULL: unset
                bool available;
        } cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"no", false}, {"garbage", true}};
        for (const auto &c : cases)
                // In a child each time: the answer is cached for the process.
                run_in_child([&] {
                        if (c.value)
                                ASSERT_EQ(setenv("VEXMORA_SECCOMP", c.value, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("VEXMORA_SECCOMP"), 0);
                        EXPECT_EQ(is_seccomp_available(), c.available) << (c.value ?: "unset");
                });
}

// A filter map holding the given calls, each with its value.
OwnedHashmap filter_map(std::initializer_list<std::pair<const char *, int>> entries) {
        OwnedHashmap filter{hashmap_new(nullptr)};
        // The value chooses the action at load time: -1 takes the action passed to the loader, an
        // errno makes the call fail with it, and SECCOMP_ERROR_NUMBER_KILL kills.
        for (auto [call, value] : entries)
                EXPECT_GE(hashmap_put(filter.get(), INT_TO_PTR(nr(call) + 1), INT_TO_PTR(value)), 0);
        return filter;
}

TEST(SeccompLoad, ErrnoActionOneFilterPerArchitecture) {
        run_in_child([] {
                // The child may start with filters inherited from its surroundings, such as a
                // container, so the tests compare differences and not absolute counts.
                int before = loaded_filters();
                OwnedHashmap filter = filter_map({{"getppid", -1}});
                ASSERT_EQ(
                        seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, filter.get(), SCMP_ACT_ERRNO(EPERM), true),
                        0);
                // A filter is loaded per architecture, hence three on x86-64 for this one-entry
                // map.
                EXPECT_EQ(loaded_filters(), before + static_cast<int>(local_arch_count()));
                EXPECT_EQ(result_of(syscall(SYS_getppid)), -EPERM);
                // getpid is not in the map and falls through to the allow default, so the filter
                // is not refusing everything.
                EXPECT_GT(getpid(), 0);
#if defined(__x86_64__)
                // The i386 entry point meets its own filter.
                EXPECT_EQ(i386_getppid(), -EPERM);
#endif
                // An empty map with an allow default loads nothing.
                OwnedHashmap empty{hashmap_new(nullptr)};
                // With an allow default, a filter without entries would change nothing. The count
                // below must therefore stay where the first load left it.
                ASSERT_EQ(seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, empty.get(), SCMP_ACT_ERRNO(EPERM), true),
                          0);
                EXPECT_EQ(loaded_filters(), before + static_cast<int>(local_arch_count()));
        });
}

TEST(SeccompLoad, PerEntryActions) {
        run_in_child([] {
                // Both entries carry a value of their own, so the EPERM passed to the loader must
                // not show up for either of them.
                OwnedHashmap filter = filter_map({{"getppid", EIO}, {"getpgrp", SECCOMP_ERROR_NUMBER_KILL}});
                ASSERT_EQ(
                        seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, filter.get(), SCMP_ACT_ERRNO(EPERM), true),
                        0);
                EXPECT_EQ(result_of(syscall(SYS_getppid)), -EIO);
                // Run in a grandchild, since the kill would otherwise end the process that holds
                // the assertions. The filter reaches it through fork().
                EXPECT_EQ(end_of([] { return static_cast<int>(syscall(SYS_getpgrp)) >= 0 ? 0 : 1; }), 128 + SIGSYS);
        });
}

TEST(SeccompLoad, GroupWithKillAction) {
        run_in_child([] {
                ASSERT_EQ(seccomp_load_syscall_filter_set(SCMP_ACT_ALLOW,
                                                          &syscall_filter_sets[SYSCALL_FILTER_SET_CLOCK],
                                                          scmp_act_kill_process(), true),
                          0);
                // Surviving the call would give exit status 0, whatever clock_settime() itself
                // returned, so just a kill by SIGSYS matches.
                EXPECT_EQ(end_of([] {
                                  struct timespec ts = {};
                                  clock_settime(CLOCK_REALTIME, &ts);
                                  return 0;
                          }),
                          128 + SIGSYS);
                struct timespec ts;
                // Reading a clock must still work, as the group is about setting it. This also
                // shows that the kill in the grandchild left this process alone.
                EXPECT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
        });
}

// file_getattr(), newer than every name of @known: it stands in for a call the table does not know.
constexpr long nr_file_getattr = 468;

// The arguments name no existing file, so the call cannot succeed. What matters is whether the
// error is ENOSYS or something else, which tells if the kernel has the call.
long file_getattr_result() {
        return result_of(syscall(nr_file_getattr, AT_FDCWD, "/nonexistent", nullptr, 0, 0));
}

TEST(SeccompLoad, StrictDefault) {
        const struct {
                const char *what;
                bool raw;
        } cases[] = {{"filter map", true}, {"group", false}};
        for (const auto &c : cases)
                run_in_child([&] {
                        // Has to be asked before a filter is loaded: afterwards an ENOSYS could
                        // come from the filter as well as from the kernel.
                        bool kernel_has_it = file_getattr_result() != -ENOSYS;
                        // Known calls left out meet the default; unknown ones ENOSYS.
                        if (c.raw) {
                                OwnedHashmap filter{hashmap_new(nullptr)};
                                ASSERT_EQ(seccomp_filter_set_add(filter.get(), true,
                                                                 &syscall_filter_sets[SYSCALL_FILTER_SET_KNOWN]),
                                          0);
                                // Makes getppid a call that the table knows but this map leaves
                                // out, which is the case that must meet the EPERM default.
                                ASSERT_EQ(seccomp_filter_set_add_by_name(filter.get(), false, "getppid"), 0);
                                ASSERT_EQ(seccomp_load_syscall_filter_set_raw(SCMP_ACT_ERRNO(EPERM), filter.get(),
                                                                              SCMP_ACT_ALLOW, true),
                                          0);
                                EXPECT_EQ(result_of(syscall(SYS_getppid)), -EPERM) << c.what;
                        } else {
                                // The same rule reached through a group: getppid belongs to
                                // @system-service and works, while syslog is known but outside the
                                // group and gets EPERM.
                                ASSERT_EQ(seccomp_load_syscall_filter_set(
                                                  SCMP_ACT_ERRNO(EPERM),
                                                  &syscall_filter_sets[SYSCALL_FILTER_SET_SYSTEM_SERVICE],
                                                  SCMP_ACT_ALLOW, true),
                                          0);
                                EXPECT_GT(syscall(SYS_getppid), 0) << c.what;
                                EXPECT_EQ(result_of(syscall(SYS_syslog, 10, nullptr, 0)), -EPERM) << c.what;
                        }
                        // On a kernel without the call, ENOSYS would come back with or without a
                        // filter, so the check would prove nothing there.
                        if (kernel_has_it) {
                                EXPECT_EQ(file_getattr_result(), -ENOSYS) << c.what;
                        }
                });
}

#if defined(__x86_64__)
TEST(SeccompRestrictArchs, ForeignEntryPointIsKilledOnce) {
        run_in_child([] {
                // Both entry points must agree on the parent before anything is restricted, or the
                // kill expected further down would say nothing about the filter.
                if (i386_getppid() != getppid())
                        GTEST_SKIP() << "no i386 entry point";
                const char *names[] = {"x86-64", nullptr};
                Set *s = nullptr;
                // The parser hands over a newly made set through a raw pointer; OwnedSet takes
                // charge of it right afterwards.
                ASSERT_EQ(parse_syscall_archs(const_cast<char **>(names), &s), 0);
                OwnedSet archs{s};

                int before = loaded_filters();
                ASSERT_EQ(seccomp_restrict_archs(archs.get()), 0);
                // One filter covers the restriction as a whole, unlike the syscall filters, which
                // are loaded per architecture.
                EXPECT_EQ(loaded_filters(), before + 1);
                // The first entry, x86, is overwritten with a marker of its own and not with the
                // end marker, so loops over the table step past it and still find x86-64. The
                // change lasts as long as the process, which is one more reason to work in a
                // child.
                EXPECT_EQ(seccomp_local_archs[0], SECCOMP_LOCAL_ARCH_BLOCKED);
                // If the call got through, the grandchild would exit with 0 or 1, neither of which
                // equals 128 + SIGSYS.
                EXPECT_EQ(end_of([] { return static_cast<int>(i386_getppid() > 0); }), 128 + SIGSYS);
                EXPECT_GT(getppid(), 0);

                ASSERT_EQ(seccomp_restrict_archs(archs.get()), 0);
                EXPECT_EQ(loaded_filters(), before + 1) << "nothing newly blocked, nothing loaded";

                // Later filters skip the blocked architecture.
                OwnedHashmap filter = filter_map({{"getppid", -1}});
                ASSERT_EQ(
                        seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, filter.get(), SCMP_ACT_ERRNO(EPERM), true),
                        0);
                EXPECT_EQ(local_arch_count(), 1u) << "x86 and x32 are blocked";
                // One filter from the restriction plus one for x86-64, the single architecture
                // left. With nothing skipped, the load would have added three.
                EXPECT_EQ(loaded_filters(), before + 2);
        });
}
#endif

TEST(SeccompRestrict, Namespaces) {
        run_in_child([] {
                // All classic kinds kept: nothing to install.
                int before = loaded_filters();
                // The argument names the kinds that stay allowed, not those to forbid.
                ASSERT_EQ(seccomp_restrict_namespaces(CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS |
                                                      CLONE_NEWPID | CLONE_NEWUSER | CLONE_NEWUTS),
                          0);
                EXPECT_EQ(loaded_filters(), before);

                ASSERT_EQ(seccomp_restrict_namespaces(CLONE_NEWUTS), 0);
                EXPECT_EQ(result_of(unshare(CLONE_NEWNET)), -EPERM);
                // A kept kind does not excuse a forbidden one in the same call: the filter has to
                // test every forbidden bit and not compare the flags as a whole.
                EXPECT_EQ(result_of(unshare(CLONE_NEWUTS | CLONE_NEWNS)), -EPERM);
                // Gets past the filter and then needs the kernel's consent, so this test has to
                // run with the privilege to create a UTS namespace.
                EXPECT_EQ(result_of(unshare(CLONE_NEWUTS)), 0);
                // Should the filter miss, the new child leaves at once.
                long child = syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, 0);
                if (child == 0)
                        _exit(0);
                EXPECT_EQ(result_of(child), -EPERM);
                // clone3() takes its flags from a structure in memory, which a seccomp filter
                // cannot read. The call is therefore refused outright, here even with no namespace
                // flag set, and ENOSYS lets callers fall back to clone().
                struct clone_args args = {.exit_signal = SIGCHLD};
                child = syscall(SYS_clone3, &args, sizeof args);
                if (child == 0)
                        _exit(0);
                EXPECT_EQ(result_of(child), -ENOSYS);
                // Type 0 accepts a descriptor of whatever kind, so the filter cannot tell which
                // namespace would be joined and has to refuse it.
                EXPECT_EQ(result_of(setns(-1, 0)), -EPERM) << "setns without a type";
                EXPECT_EQ(result_of(setns(-1, CLONE_NEWNET)), -EPERM);
                // The descriptor -1 is what makes this telling: EBADF comes from the kernel, so
                // the filter let the call through, whereas EPERM above came from the filter.
                EXPECT_EQ(result_of(setns(-1, CLONE_NEWUTS)), -EBADF) << "kept: reaches the kernel";
        });
        // A new child, because a loaded filter cannot be taken off again and the first one would
        // mix with this one. Keeping 0 kinds must refuse UTS and time namespaces as well.
        run_in_child([] {
                ASSERT_EQ(seccomp_restrict_namespaces(0), 0);
                EXPECT_EQ(result_of(setns(-1, CLONE_NEWUTS)), -EPERM);
                EXPECT_EQ(result_of(unshare(CLONE_NEWTIME)), -EPERM);
        });
}

TEST(SeccompRestrict, AddressFamilies) {
        // An empty allow list refuses the families tried and is not taken as "no restriction".
        // With allow_list false the same set means the families to refuse.
        const struct {
                std::vector<int> families;
                bool allow_list;
                std::map<int, bool> works; // family: whether socket() gets past the filter
        } cases[] = {
                {{AF_UNIX, AF_INET}, true, {{AF_UNIX, true}, {AF_INET, true}, {AF_INET6, false}, {AF_NETLINK, false}}},
                {{}, true, {{AF_UNIX, false}, {AF_INET, false}}},
                {{AF_INET6}, false, {{AF_INET6, false}, {AF_INET, true}, {AF_UNIX, true}}},
        };
        for (const auto &c : cases)
                run_in_child([&] {
                        OwnedSet set{set_new(nullptr)};
                        // Families go in as they are, without the plus one used for architectures
                        // and call numbers; those used here are not 0, so none turns into a null
                        // pointer.
                        for (int af : c.families)
                                ASSERT_GE(set_put(set.get(), INT_TO_PTR(af)), 0);
                        ASSERT_EQ(seccomp_restrict_address_families(set.get(), c.allow_list), 0);
                        for (auto [af, works] : c.works) {
                                int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                                // Saved at once, as close() may change errno.
                                int e = errno;
                                if (fd >= 0)
                                        close(fd);
                                // A socket that passes the filter may still fail for reasons of
                                // the kernel, so just EAFNOSUPPORT counts as refused by the
                                // filter.
                                if (works)
                                        EXPECT_FALSE(fd < 0 && e == EAFNOSUPPORT) << af;
                                else
                                        EXPECT_TRUE(fd < 0 && e == EAFNOSUPPORT) << af;
                        }
                });
}

TEST(SeccompRestrict, Realtime) {
        run_in_child([] {
                // An errno that the scheduler calls do not use themselves. EPERM would be
                // ambiguous, since the kernel gives it to an unprivileged process that asks for
                // SCHED_FIFO.
                ASSERT_EQ(seccomp_restrict_realtime_full(ENOANO), 0);
                // Policy 4 is refused along with FIFO and RR, so the filter admits the known
                // harmless policies instead of listing the realtime ones. The whole argument is
                // compared: SCHED_OTHER passes, but not with SCHED_RESET_ON_FORK added.
                const struct {
                        int policy;
                        int priority;
                        int result;
                } cases[] = {
                        {SCHED_FIFO, 1, -ENOANO}, {SCHED_RR, 1, -ENOANO},
                        {4, 0, -ENOANO},          {SCHED_OTHER | SCHED_RESET_ON_FORK, 0, -ENOANO},
                        {SCHED_BATCH, 0, 0},      {SCHED_IDLE, 0, 0},
                        {SCHED_OTHER, 0, 0},
                };
                for (const auto &c : cases) {
                        struct sched_param p = {.sched_priority = c.priority};
                        EXPECT_EQ(result_of(sched_setscheduler(0, c.policy, &p)), c.result) << c.policy;
                }
                // Its policy lies in memory: refused whatever it asks.
                for (unsigned policy : {SCHED_FIFO, SCHED_DEADLINE, SCHED_OTHER}) {
                        SchedAttr a = {.size = sizeof a, .sched_policy = policy};
                        // The kernel wants a priority of at least 1 for SCHED_FIFO. Setting it
                        // keeps the request valid, so that the filter is the one to refuse it.
                        if (policy == SCHED_FIFO)
                                a.sched_priority = 1;
                        EXPECT_EQ(result_of(syscall(SYS_sched_setattr, 0, &a, 0)), -ENOANO) << policy;
                }
        });
}

TEST(SeccompRestrict, MemoryDenyWriteExecute) {
        run_in_child([] {
                // Returns how many architectures got their filter, not 0 for success, so a caller
                // can tell partial from full protection.
                EXPECT_EQ(seccomp_memory_deny_write_execute(), static_cast<int>(local_arch_count()));
                EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                          MAP_FAILED);
                EXPECT_EQ(errno, EPERM);
                // Memory that is writable but not executable must still be available; this mapping
                // then serves for the mprotect() checks.
                void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(p, MAP_FAILED);
                // Refused although the new protection drops PROT_WRITE: otherwise code could be
                // written first and made executable afterwards. Going to read-only adds no
                // execution and passes.
                EXPECT_EQ(result_of(mprotect(p, 4096, PROT_READ | PROT_EXEC)), -EPERM);
                EXPECT_EQ(result_of(mprotect(p, 4096, PROT_READ)), 0);
        });
}

TEST(SeccompRestrict, MemoryDenyWriteExecuteCountsLoadedFiltersOnly) {
        // Both ways to install a filter are made to fail, seccomp() and prctl(PR_SET_SECCOMP), so
        // that libseccomp cannot succeed by the other route.
        run_in_child([] {
                // The kernel refuses every filter with a non-fatal error: nothing is protected.
                ASSERT_EQ(
                        vxtest::install_seccomp_faults({{SYS_seccomp, EINVAL, 0, ~UINT64_C(0), SECCOMP_SET_MODE_FILTER},
                                                        {SYS_prctl, EINVAL, 0, ~UINT64_C(0), PR_SET_SECCOMP}}),
                        0);
                // Taken after the faults are installed, since those are seccomp filters too and
                // would otherwise be counted as loaded by the function under test.
                int before = loaded_filters();
                // The failures are not passed on as an error; they show just in the count, which
                // must be 0 and not the number of architectures tried.
                EXPECT_EQ(seccomp_memory_deny_write_execute(), 0);
                EXPECT_EQ(loaded_filters(), before);
        });
}

TEST(SeccompRestrict, Personality) {
        // For personality() this value is the query and not a persona, so it cannot be locked to.
        // It is refused without loading anything, which is why this check needs no child.
        EXPECT_EQ(seccomp_lock_personality(0xffffffff), -EINVAL);
        run_in_child([] {
                // Must come before the lock, because afterwards the query itself is refused.
                unsigned long current = static_cast<unsigned long>(personality(0xffffffff));
                ASSERT_EQ(seccomp_lock_personality(current), 0);
                // personality() returns the previous persona. Setting the one already in force
                // therefore gives the same value back.
                EXPECT_EQ(result_of(personality(current)), static_cast<long>(current));
                EXPECT_EQ(result_of(personality(PER_LINUX32)), -EPERM);
                EXPECT_EQ(result_of(personality(0xffffffff)), -EPERM) << "the query is refused too";
        });
}

TEST(SeccompRestrict, HostnameSysctlSyslog) {
        run_in_child([] {
                // A namespace of our own, so that a missing rule cannot rename the machine.
                if (unshare(CLONE_NEWUTS) < 0)
                        GTEST_SKIP() << "no UTS namespace: " << strerror(errno);
                ASSERT_EQ(seccomp_protect_hostname(), 0);
                ASSERT_EQ(seccomp_protect_sysctl(), 0);
                ASSERT_EQ(seccomp_protect_syslog(), 0);
                // The process owns this UTS namespace and could rename it, so EPERM can be put
                // down to the filter and not to a lack of privilege.
                EXPECT_EQ(result_of(sethostname("x", 1)), -EPERM);
                EXPECT_EQ(result_of(setdomainname("x", 1)), -EPERM);
                EXPECT_EQ(result_of(syscall(SYS_syslog, 10 /* buffer size */, nullptr, 0)), -EPERM);
#if defined(__x86_64__)
                // From the kernel, a null argument would bring EFAULT, or ENOSYS where the call is
                // gone, so EPERM has to be the filter's answer.
                EXPECT_EQ(result_of(syscall(SYS__sysctl, nullptr)), -EPERM);
#endif
        });
}

TEST(SeccompRestrict, SuidSgid) {
        run_in_child([] {
                vxtest::TempDir dir("seccomp-sxid");
                std::string file = dir.file("f", "");
                bool tmpfile = true;
                // Some file systems lack O_TMPFILE. This is found out before the filter is loaded
                // and with a plain mode, so a failure here cannot be the filter's doing.
                if (int fd = open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); fd >= 0)
                        close(fd);
                else
                        tmpfile = false;

                ASSERT_EQ(seccomp_restrict_suid_sgid(), 0);
                const struct {
                        const char *what;
                        // Held as functions, so that a call runs when its row is checked and not
                        // while the table is built. result_of() sits inside, right next to the
                        // call whose errno it reads.
                        std::function<long()> call;
                        long result;
                } cases[] = {
                        {"chmod 04755", [&] { return result_of(chmod(file.c_str(), 04755)); }, -EPERM},
                        {"chmod 02755", [&] { return result_of(chmod(file.c_str(), 02755)); }, -EPERM},
                        {"chmod 0755", [&] { return result_of(chmod(file.c_str(), 0755)); }, 0},
                        {"fchmodat 04755", [&] { return result_of(fchmodat(AT_FDCWD, file.c_str(), 04755, 0)); },
                         -EPERM},
                        {"mkdir 02755", [&] { return result_of(mkdir((dir / "d").c_str(), 02755)); }, -EPERM},
                        {"creat 04755", [&] { return result_of(creat((dir / "c").c_str(), 04755)); }, -EPERM},
                        {"openat O_CREAT 04755",
                         [&] { return result_of(openat(AT_FDCWD, (dir / "o").c_str(), O_CREAT | O_WRONLY, 04755)); },
                         -EPERM},
                        {"openat2", [&] { return result_of(syscall(SYS_openat2, AT_FDCWD, file.c_str(), nullptr, 0)); },
                         -ENOSYS},
                };
                // openat2() differs from the other rows: its mode lies in a structure that the
                // filter cannot read, so it is refused as a whole with ENOSYS, even for a null
                // argument.
                for (const auto &c : cases)
                        EXPECT_EQ(c.call(), c.result) << c.what;

                // Skips late, so that the table above is still checked on a file system without
                // O_TMPFILE.
                if (!tmpfile)
                        GTEST_SKIP() << "no O_TMPFILE on " << dir.path();
                // O_TMPFILE creates a file with a mode although O_CREAT is not given, so a filter
                // that looked at O_CREAT alone would let the suid and sgid bits through here.
                EXPECT_EQ(result_of(open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 04755)), -EPERM);
                EXPECT_EQ(result_of(open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 02755)), -EPERM);
                // An ordinary mode must still pass, which shows that the filter goes by the mode
                // bits and does not forbid O_TMPFILE as such.
                int fd = open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0755);
                EXPECT_GE(fd, 0);
                if (fd >= 0)
                        close(fd);
        });
}

TEST(SeccompRestrict, SuppressSync) {
        run_in_child([] {
                vxtest::TempDir dir("seccomp-sync");
                std::string file = dir.file("f", "x");
                // Opened for reading and writing before the filter is loaded, so the sync calls
                // below have a valid descriptor to be tried on.
                int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_GE(fd, 0);

                ASSERT_EQ(seccomp_suppress_sync(), 0);
                // Suppressed calls have to report success, so that programs which check the result
                // of fsync() carry on as usual.
                EXPECT_EQ(result_of(fsync(fd)), 0);
                EXPECT_EQ(result_of(fdatasync(fd)), 0);
                EXPECT_EQ(result_of(syncfs(fd)), 0);
                EXPECT_EQ(result_of(fsync(-1)), -EBADF) << "a negative descriptor still reaches the kernel";
                // A seccomp filter can refuse a call but not change its arguments, so the flag
                // cannot be dropped quietly. The open fails with EINVAL instead.
                for (int flag : {O_SYNC, O_DSYNC})
                        EXPECT_EQ(result_of(open(file.c_str(), O_RDWR | O_CLOEXEC | flag)), -EINVAL) << flag;
                // Without a sync flag, opening the same file must still work, so the refusals
                // above are due to the flag and not to the file.
                int plain = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                EXPECT_GE(plain, 0);
                close(plain);
                close(fd);
        });
}

} // namespace
