// The confinement settings on real unit files: value sequences against the stored execution context and
// the configuration log (priority and text) that loading them wrote.
#include <gtest/gtest.h>

#include <sched.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dissect-image.h"
#include "exec-context.h"
#include "gpt.h"
#include "hashmap.h"
#include "logged-units.h"
#include "missing-peer.h"
#include "namespace.h"
#include "sandbox.h"
#include "open-file.h"
#include "seccomp-util.h"
#include "service.h"
#include "set.h"
#include "strv.h"
#include "unit.h"

namespace {

using vxtest::JournalListener;

// The seven flags together mean that no type is restricted. An unconfigured mask is ~0UL instead,
// so "no" and an empty value can be told apart.
constexpr unsigned long kAllNamespaces =
        CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS;

// One value sequence: the lines of [Service] after ExecStart=, what the context must hold, and the one
// warning logged (at the given line, counted from the first value), or none.
struct Case {
        // Goes into the failure trace; the unit file is named after the position in the list, not
        // after this.
        const char *name;
        std::vector<std::string> lines;
        // Takes the Service and not the execution context, because the list from OpenFile= hangs
        // off the service itself.
        std::function<void(const Service &)> check;
        // Left empty, the case demands that loading log nothing at warning level or above about a
        // configuration file.
        std::string warning = {};
        unsigned warning_line = 1;
        const char *priority = "4";
};

// Runs its cases through the real loader: every case becomes a unit file of its own, so sections,
// keys and the directive table take part, not just the parser functions.
struct SandboxParsersTest : vxtest::LoggedUnitsTest {
        SandboxParsersTest() : LoggedUnitsTest("vx-sandbox-parsers") {}

        void run(const std::vector<Case> &cases) {
                // For each case, writes the file, loads it, checks the stored settings and then
                // the log. The callback runs before in_journal() returns, so capturing by
                // reference is fine.
                in_journal(
                        [&](JournalListener &journal) {
                                for (size_t i = 0; i < cases.size(); i++) {
                                        const Case &c = cases[i];
                                        SCOPED_TRACE(c.name);
                                        // The index makes the name unique, so no case loads a unit
                                        // that an earlier one has configured. It also shows in
                                        // expansions: a case that uses %N depends on its position
                                        // in the list.
                                        std::string name = "s" + std::to_string(i) + ".service";
                                        // Four lines, matching the 4 added to warning_line below.
                                        // Change one and the other has to follow.
                                        std::string text =
                                                "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true\n";
                                        for (const std::string &l : c.lines)
                                                text += l + "\n";
                                        put(name, text);
                                        Unit *u = load_logged(journal, name.c_str());
                                        // Needed before the dereference below. On failure it
                                        // leaves the whole callback, so the remaining cases are
                                        // not run.
                                        ASSERT_NE(u, nullptr);
                                        // Applies to every case: the refused values in this file
                                        // are dropped with a warning and must not fail the unit.
                                        EXPECT_EQ(u->load_state, UNIT_LOADED);
                                        c.check(*SERVICE(u));
                                        unsigned warnings = 0;
                                        // Priorities are single digits, so comparing them as text
                                        // orders them like numbers: "3" and "4" count, "5" and "6"
                                        // do not. Records without a CONFIG_FILE field come from
                                        // elsewhere and are left out.
                                        for (const vxtest::JournalRecord &r : records)
                                                if (r.get("CONFIG_FILE") && r.get("PRIORITY") <= std::string("4"))
                                                        warnings++;
                                        // The count matters just for cases that expect silence.
                                        // Where a warning is named, the log has to contain it at
                                        // the given line, and further warnings may stand beside
                                        // it, as in the directory case with five refused lines.
                                        if (c.warning.empty())
                                                EXPECT_EQ(warnings, 0u);
                                        else
                                                EXPECT_TRUE(
                                                        config_logged(name, 4 + c.warning_line, c.warning, c.priority));
                                }
                        },
                        LOG_INFO);
        }
};

// The filter maps store the call number plus one as a pointer, since number 0 is a real call on
// some architectures (read on x86-64) and would otherwise be a null key. Every lookup has to add
// the same one.
int nr(const char *call) {
        return seccomp_syscall_resolve_name(call) + 1;
}
// Tells whether a call is listed, not what that means: in an allow-list it is permitted, in a
// deny-list refused. The tests check the polarity flag separately.
bool in_map(Hashmap *h, const char *call) {
        return hashmap_contains(h, INT_TO_PTR(nr(call)));
}
// The value stored with a call is the error number to return for it, or -1 if the entry carries
// none of its own.
int error_of(Hashmap *h, const char *call) {
        return PTR_TO_INT(hashmap_get(h, INT_TO_PTR(nr(call))));
}
// Copies a null-terminated string array into a vector so that it can be compared in one
// expectation. A null list gives an empty vector, so a test that cares about the difference checks
// the pointer itself.
std::vector<std::string> strv(char **l) {
        std::vector<std::string> v;
        for (char **i = l; i && *i; i++)
                v.emplace_back(*i);
        return v;
}

TEST_F(SandboxParsersTest, SystemCallsAndErrorNumbers) {
        // The first line fixes the polarity of the filter; later lines of the same polarity add
        // calls and those of the opposite one remove them. For SystemCallErrorNumber=,
        // SECCOMP_ERROR_NUMBER_KILL is both what the word kill stores and what an empty or never
        // accepted value leaves, while a refused 0 keeps the EPERM before it.
        run({
                {"a deny-list of a group, then one member taken out",
                 {"SystemCallFilter=~@mount"},
                 [](const Service &s) {
                         // Starting with ~ makes a deny-list, so the flag is false and the map
                         // holds the refused calls. The group is expanded into its members when
                         // parsed; write is not one of them.
                         const ExecContext &c = s.exec_context;
                         EXPECT_FALSE(c.syscall_allow_list);
                         EXPECT_TRUE(in_map(c.syscall_filter, "mount"));
                         EXPECT_TRUE(in_map(c.syscall_filter, "umount2"));
                         EXPECT_FALSE(in_map(c.syscall_filter, "write"));
                 }},
                {"a later allow entry removes a denied call",
                 {"SystemCallFilter=~@mount", "SystemCallFilter=mount"},
                 [](const Service &s) {
                         // The opposite polarity takes out the one call it names and leaves the
                         // rest of the group denied. The list does not turn into an allow-list.
                         EXPECT_FALSE(in_map(s.exec_context.syscall_filter, "mount"));
                         EXPECT_TRUE(in_map(s.exec_context.syscall_filter, "umount2"));
                 }},
                {"an allow-list starts from @default",
                 {"SystemCallFilter=write"},
                 [](const Service &s) {
                         // exit_group was not written in the unit: a new allow-list is seeded with
                         // the @default group. The -1 shows that write has no error number of its
                         // own; the next case but one gives it EPERM by way of ~write:EPERM, which
                         // keeps the entry instead of removing it.
                         EXPECT_TRUE(s.exec_context.syscall_allow_list);
                         EXPECT_TRUE(in_map(s.exec_context.syscall_filter, "write"));
                         EXPECT_TRUE(in_map(s.exec_context.syscall_filter, "exit_group"));
                         EXPECT_FALSE(in_map(s.exec_context.syscall_filter, "mount"));
                         EXPECT_EQ(error_of(s.exec_context.syscall_filter, "write"), -1);
                 }},
                {"an inverted entry with an error keeps the call with it",
                 {"SystemCallFilter=write", "SystemCallFilter=~write:EPERM"},
                 [](const Service &s) { EXPECT_EQ(error_of(s.exec_context.syscall_filter, "write"), EPERM); }},
                {"an inverted entry without one removes it",
                 {"SystemCallFilter=write", "SystemCallFilter=~write"},
                 [](const Service &s) { EXPECT_FALSE(in_map(s.exec_context.syscall_filter, "write")); }},
                {"an allow entry cannot take an error",
                 {"SystemCallFilter=write:EPERM"},
                 [](const Service &s) {
                         // The entry is refused, but the line has already made the filter an
                         // allow-list. So write is missing from it, and this also shows that
                         // @default does not bring it in.
                         EXPECT_TRUE(s.exec_context.syscall_allow_list);
                         EXPECT_FALSE(in_map(s.exec_context.syscall_filter, "write"));
                 },
                 "Allow-listed system calls cannot take error number, ignoring: write:EPERM"},
                {"a bad error number",
                 {"SystemCallFilter=~write:EBOGUS"},
                 [](const Service &s) { EXPECT_FALSE(in_map(s.exec_context.syscall_filter, "write")); },
                 "Failed to parse syscall:errno, ignoring: write:EBOGUS"},
                {"empty resets map and flag",
                 {"SystemCallFilter=write", "SystemCallFilter="},
                 [](const Service &s) {
                         // Flag and map go together. If the flag stayed up with no map, a
                         // following ~ line would be taken as a removal and not as the start of a
                         // deny-list.
                         EXPECT_EQ(s.exec_context.syscall_filter, nullptr);
                         EXPECT_FALSE(s.exec_context.syscall_allow_list);
                 }},
                {"the log map gets no default group",
                 {"SystemCallLog=write"},
                 [](const Service &s) {
                         // Exactly one entry, in contrast to the filter above, where the same
                         // value brings in the default group.
                         EXPECT_TRUE(s.exec_context.syscall_log_allow_list);
                         EXPECT_EQ(hashmap_size(s.exec_context.syscall_log), 1u);
                 }},
                {"error number zero",
                 {"SystemCallErrorNumber=EPERM", "SystemCallErrorNumber=0"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.syscall_errno, EPERM); },
                 "Invalid error number, ignoring: 0",
                 2},
                {"kill and empty",
                 {"SystemCallErrorNumber=EPERM", "SystemCallErrorNumber=kill", "SystemCallErrorNumber=EACCES",
                  "SystemCallErrorNumber="},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.syscall_errno, SECCOMP_ERROR_NUMBER_KILL); }},
                {"a bad error name",
                 {"SystemCallErrorNumber=ENOPE"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.syscall_errno, SECCOMP_ERROR_NUMBER_KILL); },
                 "Failed to parse error number, ignoring: ENOPE"},
                {"architectures accumulate, stored plus one",
                 {"SystemCallArchitectures=native", "SystemCallArchitectures=\"bogus\""},
                 [](const Service &s) {
                         // The plus one serves the same purpose as for the calls: SCMP_ARCH_NATIVE
                         // is 0 in libseccomp and could not be told from a null pointer. The
                         // unknown name on the second line leaves the first entry in place.
                         EXPECT_EQ(set_size(s.exec_context.syscall_archs), 1u);
                         EXPECT_TRUE(set_contains(s.exec_context.syscall_archs, UINT_TO_PTR(SCMP_ARCH_NATIVE + 1)));
                 },
                 "Failed to parse system call architecture \"bogus\", ignoring:",
                 2},
        });
}

// libseccomp's own resolver names what the filter map holds: exactly the groups' calls that exist on
// the architecture.
TEST_F(SandboxParsersTest, FilterMapNamedByTheResolver) {
        int status;
        // Resolving a known call serves as a probe for the tool. If that fails, the test is
        // skipped and not failed, as the tool is a separate package.
        vxtest::run_command("scmp_sys_resolver read >/dev/null 2>&1", &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "scmp_sys_resolver missing (Debian package seccomp)";
        // Gives a second opinion on the map: the other tests look calls up by the same library
        // function the map is built around, while here the stored numbers go out to a separate
        // program and come back as names.
        run({{"a deny-list of two groups", {"SystemCallFilter=~@mount @swap"}, [](const Service &s) {
                      std::set<std::string> named;
                      Iterator i = ITERATOR_FIRST;
                      void *v;
                      const void *key;
                      // The key is the call number plus one, so each use below takes the one off
                      // again.
                      while (hashmap_iterate(s.exec_context.syscall_filter, &i, &v, &key)) {
                              // libseccomp's pseudo numbers stand for calls this architecture lacks.
                              if (PTR_TO_INT(key) - 1 < 0)
                                      continue;
                              // Error output is folded in, so a number the tool cannot resolve
                              // puts its message into the set and shows up in the failed
                              // comparison.
                              std::string out = vxtest::run_command("scmp_sys_resolver " +
                                                                    std::to_string(PTR_TO_INT(key) - 1) + " 2>&1");
                              // Cuts the output at the first newline; if there is none, the whole
                              // of it is taken.
                              named.insert(out.substr(0, out.find('\n')));
                      }
                      // The comparison is exact, so a call too many fails just like one too few. A
                      // std::set is used because the map is iterated in no useful order. swapoff
                      // and swapon come from @swap, the others from @mount.
                      EXPECT_EQ(named, (std::set<std::string>{"chroot", "fsconfig", "fsmount", "fsopen", "fspick",
                                                              "mount", "mount_setattr", "move_mount", "open_tree",
                                                              "pivot_root", "swapoff", "swapon", "umount2"}));
              }}});
}

TEST_F(SandboxParsersTest, FamiliesNamespacesAndFileSystems) {
        run({
                {"none: no set, allow-list",
                 {"RestrictAddressFamilies=AF_INET", "RestrictAddressFamilies=none"},
                 [](const Service &s) {
                         // A null set with the allow flag up means that no family at all is
                         // permitted. The flag alone separates this from the unconfigured state,
                         // so it must not be lost when the set is dropped.
                         EXPECT_EQ(s.exec_context.address_families, nullptr);
                         EXPECT_TRUE(s.exec_context.address_families_allow_list);
                 }},
                {"a family after none makes the set",
                 {"RestrictAddressFamilies=none", "RestrictAddressFamilies=AF_UNIX"},
                 [](const Service &s) {
                         // The allow-list left behind by none has no set yet; the next family
                         // creates it and is its sole member.
                         EXPECT_EQ(set_size(s.exec_context.address_families), 1u);
                         EXPECT_TRUE(set_contains(s.exec_context.address_families, INT_TO_PTR(AF_UNIX)));
                 }},
                {"the other polarity takes families out",
                 {"RestrictAddressFamilies=AF_UNIX AF_INET", "RestrictAddressFamilies=~AF_INET AF_BOGUS"},
                 [](const Service &s) {
                         // The flag keeps the polarity of the first line. The second line takes
                         // AF_INET out, warns about the unknown family without undoing the
                         // removal, and leaves AF_UNIX.
                         EXPECT_TRUE(s.exec_context.address_families_allow_list);
                         EXPECT_EQ(set_size(s.exec_context.address_families), 1u);
                 },
                 "Failed to parse address family, ignoring: AF_BOGUS",
                 2},
                {"a deny-list",
                 {"RestrictAddressFamilies=~AF_INET"},
                 [](const Service &s) {
                         // Families are stored by their plain number, without the plus one that
                         // the system call maps use.
                         EXPECT_FALSE(s.exec_context.address_families_allow_list);
                         EXPECT_TRUE(set_contains(s.exec_context.address_families, INT_TO_PTR(AF_INET)));
                 }},
                {"~net on an unconfigured mask",
                 {"RestrictNamespaces=~net"},
                 [](const Service &s) {
                         // The mask lists the types that stay permitted, so ~net on an
                         // unconfigured mask starts from all seven and drops one. By the same
                         // logic yes starts from nothing: adding net and ipc and taking ipc away
                         // leaves CLONE_NEWNET. An unknown name after no leaves all seven set.
                         EXPECT_EQ(s.exec_context.restrict_namespaces, kAllNamespaces & ~CLONE_NEWNET);
                 }},
                {"yes, then names added, then taken away",
                 {"RestrictNamespaces=yes", "RestrictNamespaces=net ipc", "RestrictNamespaces=~ipc"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.restrict_namespaces, (unsigned long) CLONE_NEWNET); }},
                {"no, bad name, empty",
                 {"RestrictNamespaces=no", "RestrictNamespaces=~bogus"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.restrict_namespaces, kAllNamespaces); },
                 "Failed to parse namespace type string, ignoring: bogus",
                 2},
                {"empty is unconfigured",
                 {"RestrictNamespaces=yes", "RestrictNamespaces="},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.restrict_namespaces, ~0UL); }},
                {"file systems: allow-list, then one out",
                 {"RestrictFileSystems=ext4 tmpfs", "RestrictFileSystems=~tmpfs"},
                 [](const Service &s) {
                         // Same rule as for the address families, with names as members: the
                         // inverted line removes tmpfs and the list remains an allow-list.
                         EXPECT_TRUE(s.exec_context.restrict_filesystems_allow_list);
                         EXPECT_EQ(set_size(s.exec_context.restrict_filesystems), 1u);
                         EXPECT_TRUE(set_contains(s.exec_context.restrict_filesystems, "ext4"));
                 }},
                {"file systems: empty resets",
                 {"RestrictFileSystems=~ext4", "RestrictFileSystems="},
                 [](const Service &s) {
                         // The first line built a deny-list, so the flag was already down; what
                         // the empty value has to remove is the set.
                         EXPECT_EQ(s.exec_context.restrict_filesystems, nullptr);
                         EXPECT_FALSE(s.exec_context.restrict_filesystems_allow_list);
                 }},
        });
}

TEST_F(SandboxParsersTest, RootHashAndSignature) {
        // 32 digits make 16 bytes, the shortest hash these cases accept. Cutting off two digits
        // with substr(2) leaves 15 bytes for the case that must be refused.
        const std::string hash16 = "00112233445566778899aabbccddeeff";
        run({
                {"fifteen bytes are too short",
                 {"RootHash=" + hash16.substr(2)},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.root_hash_size, 0u); },
                 "RootHash= is too short, ignoring: " + hash16.substr(2)},
                {"a path replaces the bytes",
                 {"RootHash=" + hash16, "RootHash=/x.roothash"},
                 [](const Service &s) {
                         // A hash is held either as bytes or as a path, and the later form clears
                         // the earlier one. The size has to return to 0 along with the pointer, or
                         // a reader would trust a length with no data behind it.
                         EXPECT_EQ(s.exec_context.root_hash, nullptr);
                         EXPECT_EQ(s.exec_context.root_hash_size, 0u);
                         EXPECT_STREQ(s.exec_context.root_hash_path, "/x.roothash");
                 }},
                {"bytes replace the path",
                 {"RootHash=/x.roothash", "RootHash=" + hash16, "RootHash=zz"},
                 [](const Service &s) {
                         // The middle line replaces the path, and the last one, which is not
                         // hexadecimal, must not disturb it. The size is asserted before index 15
                         // is read; 0xff there shows that the decoding reached the last byte.
                         EXPECT_EQ(s.exec_context.root_hash_path, nullptr);
                         ASSERT_EQ(s.exec_context.root_hash_size, 16u);
                         EXPECT_EQ(static_cast<const uint8_t *>(s.exec_context.root_hash)[15], 0xff);
                 },
                 "Failed to decode RootHash=, ignoring: zz",
                 3},
                {"a signature needs base64:",
                 {"RootHashSignature=YWJj"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.root_hash_sig_size, 0u); },
                 "Failed to decode RootHashSignature=, not a path but doesn't start with 'base64:', ignoring: YWJj"},
                {"a signature decoded, then emptied",
                 {"RootHashSignature=/s.sig", "RootHashSignature=base64:YWJj"},
                 [](const Service &s) {
                         // The same text is refused without its base64: prefix in the case above,
                         // since it is not a path either. Here it decodes to the three bytes of
                         // abc and displaces the path. The string is built with its length because
                         // the bytes are raw data.
                         EXPECT_EQ(s.exec_context.root_hash_sig_path, nullptr);
                         ASSERT_EQ(s.exec_context.root_hash_sig_size, 3u);
                         EXPECT_EQ(std::string(static_cast<const char *>(s.exec_context.root_hash_sig), 3), "abc");
                 }},
                {"bad Base64",
                 {"RootHashSignature=base64:!!"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.root_hash_sig, nullptr); },
                 "Failed to decode RootHashSignature=, ignoring: base64:!!"},
        });
}

// Turns each mount into one short string, so that a whole list can be compared at once. A leading
// dash means that a missing source is tolerated, r stands for recursive and ro for read-only:
// "-/d:/e:rbind" becomes "-/d>/e r".
std::vector<std::string> binds(const ExecContext &c) {
        std::vector<std::string> v;
        for (size_t i = 0; i < c.n_bind_mounts; i++) {
                const BindMount &b = c.bind_mounts[i];
                v.push_back(std::string(b.ignore_enoent ? "-" : "") + b.source + ">" + b.destination +
                            (b.recursive ? " r" : "") + (b.read_only ? " ro" : ""));
        }
        return v;
}

TEST_F(SandboxParsersTest, PathListsAndBindMounts) {
        using V = std::vector<std::string>;
        // The case on specifiers has to stay third: units are named by index, so %N expands to s2
        // there, and a case put in before it would change the expected path.
        run({
                {"prefixes kept in their order",
                 {"ReadOnlyPaths=-+/x//y /z", "ReadOnlyPaths=+-/x"},
                 [](const Service &s) {
                         // Prefixes are accepted as a dash followed by a plus, and they are kept
                         // in the stored string while the path behind them is tidied. In "+-/x"
                         // the dash comes too late and counts as part of the path, which is then
                         // not absolute.
                         EXPECT_EQ(strv(s.exec_context.read_only_paths), (V{"-+/x/y", "/z"}));
                 },
                 "ReadOnlyPaths= path is not absolute",
                 2},
                {"the old name shares the list; empty clears",
                 {"InaccessiblePaths=/a", "InaccessibleDirectories=/b", "ExecPaths=/e", "ExecPaths="},
                 [](const Service &s) {
                         // Both spellings append to one list, in file order. An emptied list is
                         // expected to be a null pointer, not an array without entries.
                         EXPECT_EQ(strv(s.exec_context.inaccessible_paths), (V{"/a", "/b"}));
                         EXPECT_EQ(s.exec_context.exec_paths, nullptr);
                 }},
                {"specifiers expand",
                 {"ReadWritePaths=/srv/%N"},
                 [](const Service &s) { EXPECT_EQ(strv(s.exec_context.read_write_paths), (V{"/srv/s2"})); }},
                {"source, destination and options",
                 {"BindPaths=/a:/b:norbind /c -/d:/e:rbind"},
                 [](const Service &s) {
                         // The three items show the defaults: without options a bind is recursive,
                         // and without a destination it goes to the path of its source. norbind
                         // switches the recursion off for /a alone.
                         EXPECT_EQ(binds(s.exec_context), (V{"/a>/b", "/c>/c r", "-/d>/e r"}));
                 }},
                {"read-only by key; empty clears",
                 {"BindPaths=/a", "BindPaths=", "BindReadOnlyPaths=/f:/g"},
                 [](const Service &s) { EXPECT_EQ(binds(s.exec_context), (V{"/f>/g r ro"})); }},
                {"a missing destination",
                 {"BindPaths=/a: /c"},
                 [](const Service &s) { EXPECT_EQ(binds(s.exec_context), (V{"/c>/c r"})); },
                 "Missing argument after ':', ignoring: /a"},
                // Read as new items, the fields after a refused source would bind /srv/data onto itself.
                {"a dropped item's fields are skipped",
                 {"BindReadOnlyPaths=/ok", "BindPaths=relative:/srv/data /c"},
                 [](const Service &s) {
                         // Both settings fill one array, and read-only is decided by the key of
                         // the line an item came from: /ok has it and /c does not. The refused
                         // item costs neither the earlier line nor the item after it.
                         EXPECT_EQ(binds(s.exec_context), (V{"/ok>/ok r ro", "/c>/c r"}));
                 },
                 "BindPaths= path is not absolute",
                 2},
                {"bad options drop the item",
                 {"BindPaths=/a:/b:bogus /c"},
                 [](const Service &s) { EXPECT_EQ(binds(s.exec_context), (V{"/c>/c r"})); },
                 "Invalid option string, ignoring setting: bogus"},
                {"temporary file systems",
                 {"TemporaryFileSystem=/t:size=1M,ro /u :x", "TemporaryFileSystem=/v",
                  "TemporaryFileSystem=", "TemporaryFileSystem=/w:mode=0700 rel"},
                 [](const Service &s) {
                         // The empty third line clears what the first two stored. On the fourth,
                         // /w stays although rel after it is refused. The text after the colon is
                         // stored unparsed as the mount options.
                         ASSERT_EQ(s.exec_context.n_temporary_filesystems, 1u);
                         EXPECT_STREQ(s.exec_context.temporary_filesystems[0].path, "/w");
                         EXPECT_STREQ(s.exec_context.temporary_filesystems[0].options, "mode=0700");
                 },
                 "TemporaryFileSystem= path is not absolute",
                 4},
                {"an empty temporary path",
                 {"TemporaryFileSystem=/u :x"},
                 [](const Service &s) {
                         // The item with an empty path is dropped on its own and /u remains. Its
                         // options are null because it came without a colon, so readers have to
                         // expect that.
                         ASSERT_EQ(s.exec_context.n_temporary_filesystems, 1u);
                         EXPECT_EQ(s.exec_context.temporary_filesystems[0].options, nullptr);
                 },
                 "Invalid syntax, ignoring: :x"},
        });
}

TEST_F(SandboxParsersTest, DirectoriesAndOpenFiles) {
        using V = std::vector<std::string>;
        // Shortens access to one of the directory kinds. The checks capture it by reference, which
        // works because run() calls them before this function returns.
        auto runtime = [](const Service &s) { return &s.exec_context.directories[EXEC_DIRECTORY_RUNTIME]; };
        run({
                {"one item gathers its symlinks and flags",
                 {"RuntimeDirectory=foo:bar:ro", "RuntimeDirectory=foo:baz other"},
                 [&](const Service &s) {
                         // The second foo does not make a second item: entries are merged by path,
                         // so both links end up in one list, in order. The read-only flag from the
                         // first line survives a second line that does not repeat it.
                         const ExecDirectory *d = runtime(s);
                         ASSERT_EQ(d->n_items, 2u);
                         EXPECT_STREQ(d->items[0].path, "foo");
                         EXPECT_EQ(strv(d->items[0].symlinks), (V{"bar", "baz"}));
                         EXPECT_TRUE(d->items[0].flags & EXEC_DIRECTORY_READ_ONLY);
                         EXPECT_STREQ(d->items[1].path, "other");
                 }},
                {"private is refused",
                 {"RuntimeDirectory=private/x"},
                 [&](const Service &s) { EXPECT_EQ(runtime(s)->n_items, 0u); },
                 "RuntimeDirectory= path can't be 'private', ignoring assignment: private/x"},
                {"empty restores the mode",
                 {"RuntimeDirectoryMode=0700", "RuntimeDirectory=a", "RuntimeDirectory="},
                 [&](const Service &s) {
                         // The mode was set on a line of its own, yet emptying the directory list
                         // puts it back to 0755. A unit that wants another mode has to set it
                         // after the empty line.
                         EXPECT_EQ(runtime(s)->n_items, 0u);
                         EXPECT_EQ(runtime(s)->mode, 0755u);
                 }},
                {"no symlink for configuration",
                 {"ConfigurationDirectory=foo:bar"},
                 [](const Service &s) {
                         // The whole item is dropped, not just its link, so foo does not appear
                         // either.
                         EXPECT_EQ(s.exec_context.directories[EXEC_DIRECTORY_CONFIGURATION].n_items, 0u);
                 },
                 "Additional parameter is not supported for ConfigurationDirectory, ignoring: foo:bar"},
                {"a path or link that climbs out of the prefix or names it",
                 {"StateDirectory=a/../../etc", "StateDirectory=..", "StateDirectory=.", "StateDirectory=ok:..",
                  "StateDirectory=ok:x/../../y", "StateDirectory=a/..b"},
                 [](const Service &s) {
                         // Of six lines only the last is stored. What counts is a whole ".."
                         // component: a/../../etc goes up twice from one level down and leaves the
                         // prefix, while a/..b has a name that merely begins with two dots. A bad
                         // link takes its item with it, so ok is missing as well.
                         const ExecDirectory &d = s.exec_context.directories[EXEC_DIRECTORY_STATE];
                         ASSERT_EQ(d.n_items, 1u);
                         EXPECT_STREQ(d.items[0].path, "a/..b");
                 },
                 "StateDirectory= path a/../../etc does not stay below the directory it is relative to, ignoring."},
                {"the prefix itself",
                 {"CacheDirectory=./"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.directories[EXEC_DIRECTORY_CACHE].n_items, 0u); },
                 "CacheDirectory= path ./ does not stay below the directory it is relative to, ignoring."},
                {"bad flags and absolute paths",
                 {"StateDirectory=a::rw", "StateDirectory=/abs"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.directories[EXEC_DIRECTORY_STATE].n_items, 0u); },
                 "Invalid flags for StateDirectory=, ignoring: rw"},
                {"open files in order, empty clears",
                 {"OpenFile=/x", "OpenFile=", "OpenFile=/a/b:n:read-only", "OpenFile=/c", "OpenFile=rel"},
                 [](const Service &s) {
                         // The list must keep the order of the file, and /x is gone because of the
                         // empty line after it. Without a name of its own, /c is called after its
                         // last path component, hence "/c:c".
                         V got;
                         for (OpenFile *of = s.open_files; of; of = of->next)
                                 got.push_back(std::string(of->path) + ":" + of->fdname);
                         EXPECT_EQ(got, (V{"/a/b:n", "/c:c"}));
                         ASSERT_NE(s.open_files, nullptr);
                         // Each entry links both ways, so the backward pointer is checked too;
                         // walking forward above would not notice a wrong one.
                         EXPECT_EQ(s.open_files->next->prev, s.open_files);
                 },
                 "Failed to parse OpenFile= setting, ignoring: rel",
                 5},
        });
}

// Follows the linked list and writes every entry as partition=options, so order and repeats can be
// compared. Missing options are shown as an empty text.
std::vector<std::string> options_of(const MountOptions *o) {
        std::vector<std::string> v;
        for (; o; o = o->next)
                v.push_back(std::string(partition_designator_to_string(o->designator)) + "=" + (o->options ?: ""));
        return v;
}

TEST_F(SandboxParsersTest, ImagesAndTheirOptions) {
        using V = std::vector<std::string>;
        // Some rules here concern the line as a whole. If no pair on a line is valid, the list is
        // emptied, so usr:ro from the line before is lost too. For MountImages= an empty value
        // clears the array, and a source below /proc is refused even though its form is correct.
        run({
                {"two pairs, then more appended",
                 {"RootImageOptions=usr:ro root:nosuid", "RootImageOptions=noexec"},
                 [](const Service &s) {
                         // Options without a partition name belong to root. They are appended as a
                         // further entry and not merged with the earlier one, so root appears
                         // twice.
                         EXPECT_EQ(options_of(s.exec_context.root_image_options),
                                   (V{"usr=ro", "root=nosuid", "root=noexec"}));
                 }},
                {"every pair invalid empties the list",
                 {"RootImageOptions=usr:ro", "RootImageOptions=bogus:ro"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.root_image_options, nullptr); },
                 "Invalid partition name bogus, ignoring",
                 2},
                {"a third field",
                 {"RootImageOptions=usr:ro:x"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.root_image_options, nullptr); },
                 "Failed to parse RootImageOptions, ignoring: usr:ro:x"},
                {"an image that may be missing, with per-partition options",
                 {"MountImages=-/a.raw:/mnt/a:root:ro:usr:nosuid"},
                 [](const Service &s) {
                         // After source and destination, the remaining fields are read in pairs of
                         // partition and options, so root:ro:usr:nosuid gives two entries. The
                         // dash is stored as a flag and removed from the source.
                         ASSERT_EQ(s.exec_context.n_mount_images, 1u);
                         const MountImage &m = s.exec_context.mount_images[0];
                         EXPECT_STREQ(m.source, "/a.raw");
                         EXPECT_STREQ(m.destination, "/mnt/a");
                         EXPECT_TRUE(m.ignore_enoent);
                         EXPECT_EQ(m.type, MOUNT_IMAGE_DISCRETE);
                         EXPECT_EQ(options_of(m.mount_options), (V{"root=ro", "usr=nosuid"}));
                 }},
                {"a single field is the root's options",
                 {"MountImages=/b.raw:/mnt/b:ro"},
                 [](const Service &s) {
                         // A lone field after the destination cannot form a pair and is taken as
                         // options for root, in contrast to the case above, where the fields come
                         // in twos.
                         ASSERT_EQ(s.exec_context.n_mount_images, 1u);
                         EXPECT_FALSE(s.exec_context.mount_images[0].ignore_enoent);
                         EXPECT_EQ(options_of(s.exec_context.mount_images[0].mount_options), (V{"root=ro"}));
                 }},
                {"no destination",
                 {"MountImages=/c.raw"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.n_mount_images, 0u); },
                 "Missing destination in MountImages, ignoring: /c.raw"},
                {"below /proc refused, empty clears",
                 {"MountImages=/d.raw:/mnt/d", "MountImages=", "MountImages=/proc/x.raw:/mnt/x"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.n_mount_images, 0u); },
                 "MountImages= path is below API VFS, ignoring: /proc/x.raw",
                 3},
                {"extension images have no destination",
                 {"ExtensionImages=/e.raw:usr:ro -/f.raw"},
                 [](const Service &s) {
                         // There is no destination field in this setting, so the pairs follow the
                         // source directly: in /e.raw:usr:ro the second field names a partition,
                         // where MountImages= would read a mount point. Destination stays null,
                         // and code that handles both kinds has to look at the type first.
                         ASSERT_EQ(s.exec_context.n_extension_images, 2u);
                         const MountImage &e = s.exec_context.extension_images[0];
                         EXPECT_EQ(e.destination, nullptr);
                         EXPECT_EQ(e.type, MOUNT_IMAGE_EXTENSION);
                         EXPECT_EQ(options_of(e.mount_options), (V{"usr=ro"}));
                         EXPECT_TRUE(s.exec_context.extension_images[1].ignore_enoent);
                 }},
                {"extension images below /dev refused",
                 {"ExtensionImages=/dev/x.raw"},
                 [](const Service &s) { EXPECT_EQ(s.exec_context.n_extension_images, 0u); },
                 "ExtensionImages= path is below API VFS, ignoring: /dev/x.raw"},
        });
}

} // namespace
