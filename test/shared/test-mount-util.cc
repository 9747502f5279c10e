// Tests of the mount helpers and credential file systems on tmpfs trees mounted in sandboxes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "dev-setup.h"
#include "fd-util.h"
#include "log.h"
#include "death-text.h"
#include "files.h"
#include "log-capture.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "strv.h"
#include "user-util.h"

using vxtest::install_seccomp_faults;
using vxtest::Poisoned;
using vxtest::run_command;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;

namespace {

void tmpfs(const std::string &path) {
        (void) mkdir(path.c_str(), 0755);
        // The result of mkdir() is ignored, so calling this twice with one path stacks a second
        // tmpfs on the first. A real problem, such as a missing parent, shows up here in mount().
        // The ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755"), 0) << path << ": " << strerror(errno);
}

// True if the mount or its superblock is read-only. A bind remount changes just the mount, which
// is enough to set the flag.
bool is_read_only(const std::string &path) {
        struct statvfs st;
        EXPECT_EQ(statvfs(path.c_str(), &st), 0) << path;
        return st.f_flag & ST_RDONLY;
}

// Target → per-mount options of the mounts at and below prefix, as findmnt reads them back; a later
// entry on the same target lies on top and wins.
std::map<std::string, std::string> mount_options(const std::string &prefix) {
        // Raw output without headings gives one "target options" pair a line with blanks escaped,
        // so reading word by word is sound. VFS-OPTIONS are the flags of the mount alone, without
        // those of the superblock. The map sorts by target, which lets two listings be compared as
        // text.
        std::istringstream in(run_command("findmnt -R -n -r -o TARGET,VFS-OPTIONS " + prefix));
        std::map<std::string, std::string> m;
        for (std::string target, options; in >> target >> options;)
                m[target] = options;
        return m;
}

// How many mounts findmnt lists on exactly path.
int mounts_on(const std::string &path) {
        // --mountpoint matches a mount on the path itself, not the one that contains it. Stacked
        // mounts give a line each, so three layers count as 3. With no mount findmnt prints
        // nothing and signals failure; the status is collected but not checked, and the count is
        // 0.
        int status;
        std::string out = run_command("findmnt -n -r -o TARGET --mountpoint " + path, &status);
        int n = 0;
        for (char c : out)
                n += c == '\n';
        return n;
}

// The library exports them by these names, for callers in C and in the other library.
TEST(MountUtil, InterfaceIsExported) {
        // dlsym() looks for the plain name among the loaded objects. A function that lost its C
        // linkage or its visibility would give null here, although C++ callers in the test might
        // still link.
        for (const char *name : {"mount_verbose_full",
                                 "umount_verbose",
                                 "repeat_unmount",
                                 "umount_recursive_full",
                                 "bind_remount_one",
                                 "bind_remount_one_with_mountinfo",
                                 "bind_remount_recursive_with_mountinfo",
                                 "mount_switch_root_full",
                                 "mode_to_inaccessible_node",
                                 "mount_flags_to_string",
                                 "mount_option_mangle",
                                 "ms_flags_to_mount_attr",
                                 "mount_exchange_graceful",
                                 "umount_and_unlink_and_free",
                                 "trigger_automount_at",
                                 "libmount_parse",
                                 "libmount_is_leaf",
                                 "credentials_fs_mount_flags",
                                 "mount_credentials_fs",
                                 "make_mount_point",
                                 "fd_make_mount_point",
                                 "make_mount_point_inode_from_stat",
                                 "make_mount_point_inode_from_path",
                                 "get_sub_mounts",
                                 "bind_mount_submounts",
                                 "sub_mount_array_free",
                                 "sub_mount_compare"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// Known bits become names in a fixed order that does not depend on how the caller combined them,
// and unknown ones follow as hexadecimal without a prefix. 0x4000000 is not in the names, so with
// MS_RDONLY|MS_BIND the text ends in "|4000000". No flags at all gives "0", not an empty string.
TEST(MountFlagsToString, NamesThenHex) {
        const struct {
                unsigned long flags;
                const char *text;
        } cases[] = {
                {0, "0"},
                {MS_BIND | MS_REC, "MS_BIND|MS_REC"},
                {MS_RDONLY | MS_BIND | 0x4000000, "MS_RDONLY|MS_BIND|4000000"},
                {MS_LAZYTIME | MS_RDONLY, "MS_RDONLY|MS_LAZYTIME"},
                {0x4000000, "4000000"},
        };
        for (const auto &c : cases) {
                // The string is allocated by the call and owned here, so each round releases its
                // own.
                OwnedStr s;
                ASSERT_EQ(mount_flags_to_string(c.flags, s.put()), 0);
                EXPECT_STREQ(s.get(), c.text) << std::hex << c.flags;
        }
}

// Words are taken in order and change the flags passed in. "ro,x-a,X-B,size=10%" sets MS_RDONLY,
// drops both "x-" words and leaves "size=10%". "ro,rw" sets the bit and clears it again. "rw" also
// clears a bit the caller brought along: MS_RDONLY|MS_NODEV becomes MS_NODEV.
TEST(MountOptionMangle, FlagWordsOutOptionsLeft) {
        const struct {
                const char *options;
                unsigned long in, flags;
                // A null here means that nothing was left over, which is distinct from an empty
                // string.
                const char *remaining;
        } cases[] = {
                {nullptr, MS_NOSUID, MS_NOSUID, nullptr},
                {"ro,x-a,X-B,size=10%", 0, MS_RDONLY, "size=10%"},
                {"ro,rw", 0, 0, nullptr},
                {"rw", MS_RDONLY | MS_NODEV, MS_NODEV, nullptr},
                {"x-vexmora.automount,nodev", MS_RDONLY, MS_RDONLY | MS_NODEV, nullptr},
                // Quotes group and stay; the comma inside is no separator.
                {"nosuid,opt=\"a,b\",nodev", 0, MS_NOSUID | MS_NODEV, "opt=\"a,b\""},
                // Names are case-sensitive; only "x-" matches in any case.
                {"RO,mode=0700", 0, 0, "RO,mode=0700"},
        };
        for (const auto &c : cases) {
                unsigned long flags;
                OwnedStr remaining;
                ASSERT_EQ(mount_option_mangle(c.options, c.in, &flags, remaining.put()), 0) << c.options;
                EXPECT_EQ(flags, c.flags) << c.options;
                EXPECT_STREQ(remaining.get(), c.remaining) << c.options;
        }

        // The quote is never closed, so the whole string is refused. The "ro" before it had
        // already been seen, yet neither output may be written; the poisoned values show whether
        // one was.
        Poisoned<unsigned long> flags;
        Poisoned<char *, free> remaining;
        EXPECT_EQ(mount_option_mangle("ro,opt=\"open", 0, flags.put(), remaining.put()), -EINVAL);
        EXPECT_TRUE(flags.untouched());
        EXPECT_TRUE(remaining.untouched());
}

// Bits without a counterpart vanish silently instead of causing an error: MS_BIND and MS_REC say
// what kind of operation is meant, and MS_RELATIME adds nothing to the result. Two such bits alone
// give 0.
TEST(MsFlagsToMountAttr, OnlyConvertibleBits) {
        EXPECT_EQ(ms_flags_to_mount_attr(MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOSYMFOLLOW | MS_BIND |
                                         MS_RELATIME),
                  MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC |
                          MOUNT_ATTR_NOSYMFOLLOW);
        EXPECT_EQ(ms_flags_to_mount_attr(MS_BIND | MS_REC), 0u);
}

// /tmp/t with nested sub-mounts a, a/b, c (over-mounted by a second tmpfs) and a plain directory.
void build_tree() {
        // Parents come before children, since mounting on /tmp/t later would hide what is already
        // below it. The second tmpfs on c makes a stack, where a remount has to act on the layer
        // that is visible.
        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t"));
        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t/a"));
        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t/a/b"));
        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t/c"));
        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t/c"));
        ASSERT_EQ(mkdir("/tmp/t/plain", 0755), 0);
}

// The two lists name paths to check after the remount: those that must have become read-only and
// those that must have been spared.
struct RecursiveCase {
        const char *name;
        const char *prefix;
        std::vector<const char *> deny;
        std::vector<const char *> read_only, writable;
};

// In the second case, denying /tmp/t/a also spares /tmp/t/a/b, while /tmp/t and /tmp/t/c change.
// In the third, denying the prefix itself has no effect. In the last, the prefix is no mount
// point, so it is bound onto itself and that new mount alone becomes read-only; /tmp/t around it
// stays writable.
const RecursiveCase recursive_cases[] = {
        {"whole tree", "/tmp/t", {}, {"/tmp/t", "/tmp/t/a", "/tmp/t/a/b", "/tmp/t/c"}, {}},
        {"denied sub-tree", "/tmp/t", {"/tmp/t/a"}, {"/tmp/t", "/tmp/t/c"}, {"/tmp/t/a", "/tmp/t/a/b"}},
        {"deny entry equal to the prefix", "/tmp/t", {"/tmp/t"}, {"/tmp/t", "/tmp/t/a", "/tmp/t/a/b", "/tmp/t/c"}, {}},
        {"plain directory bound first", "/tmp/t/plain", {}, {"/tmp/t/plain"}, {"/tmp/t", "/tmp/t/a"}},
};

// Both implementations run on equal trees, and their final mount options are compared as text.
// This finds differences that the lists of expected paths would miss.
TEST(BindRemountRecursive, FastAndClassicPathsAgree) {
        for (const RecursiveCase &c : recursive_cases) {
                SCOPED_TRACE(c.name);
                run_in_sandbox({}, [&](Sandbox &) {
                        for (bool use_classic : {false, true}) {
                                // Each path runs in a child of its own: the fault filter cannot be taken back.
                                vxtest::run_in_child([&] {
                                        // Each child gets its own mount namespace, so the second
                                        // one does not build its tree on top of the first one's.
                                        // /run is reached from both and carries the results out.
                                        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
                                        ASSERT_NO_FATAL_FAILURE(build_tree());
                                        if (use_classic) {
                                                // Only mount_setattr() is refused, and that after
                                                // the tree is built, so the code under test meets a
                                                // kernel without the fast call and has to fall back.
                                                ASSERT_EQ(install_seccomp_faults({{SYS_mount_setattr, ENOSYS}}), 0);
                                        }
                                        OwnedStrv deny;
                                        for (const char *d : c.deny)
                                                ASSERT_EQ(strv_extend(inout(deny), d), 0);
                                        // Flags and mask are both MS_RDONLY: the mask says which
                                        // bit may change, the flags say that it becomes set.
                                        ASSERT_EQ(bind_remount_recursive_with_mountinfo(c.prefix, MS_RDONLY, MS_RDONLY,
                                                                                        deny.get(), nullptr),
                                                  0);
                                        for (const char *p : c.read_only)
                                                EXPECT_TRUE(is_read_only(p)) << p;
                                        for (const char *p : c.writable)
                                                EXPECT_FALSE(is_read_only(p)) << p;
                                        // The options come sorted by target, so the order in which
                                        // the two paths remounted does not influence the text.
                                        std::string text;
                                        for (auto &[t, o] : mount_options("/tmp/t"))
                                                text += t + " " + o + "\n";
                                        vxtest::write_file(use_classic ? "/run/classic" : "/run/fast", text);
                                });
                        }
                        std::string fast = vxtest::read_file("/run/fast");
                        // Two failed listings would be equal as well, so the comparison counts
                        // only if there is something to compare.
                        EXPECT_FALSE(fast.empty());
                        EXPECT_EQ(fast, vxtest::read_file("/run/classic"));
                });
        }
}

// Mounts that a user namespace inherits are locked: what was read-only there cannot be made writable.
TEST(BindRemountRecursive, LockedMountIgnoredBelowTopReturnedAtIt) {
        // The read-only mount is prepared with full rights. A child then enters a user namespace
        // of its own, where the same remount is tried once from the parent directory and once on
        // the locked mount.
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t"));
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t/locked"));
                // With MS_BIND the remount changes this mount alone and not the superblock, so the
                // lock concerns a mount flag.
                ASSERT_EQ(mount(nullptr, "/tmp/t/locked", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

                // The child reports by its return value: an empty string is success, and a failed
                // FORK_CHECK brings its text back to the parent.
                std::string failure = vxtest::in_fork([] {
                        // A map file in /proc takes its content in a single write, so a short
                        // write counts as a failure.
                        auto write_proc = [](const char *path, const char *text) {
                                OwnedFd fd{open(path, O_WRONLY | O_CLOEXEC)};
                                return fd && write(fd.get(), text, strlen(text)) == static_cast<ssize_t>(strlen(text));
                        };
                        // The order is fixed by the kernel: setgroups has to be denied before a
                        // process without privilege over the parent namespace may write gid_map.
                        // "0 0 1" maps one ID, root inside to root outside.
                        FORK_CHECK(unshare(CLONE_NEWUSER) == 0);
                        FORK_CHECK(write_proc("/proc/self/setgroups", "deny"));
                        FORK_CHECK(write_proc("/proc/self/uid_map", "0 0 1"));
                        FORK_CHECK(write_proc("/proc/self/gid_map", "0 0 1"));
                        // The mount namespace is created after the user namespace and therefore
                        // belongs to it. That is what locks the copied mounts; in the other order
                        // the child would not own the namespace.
                        FORK_CHECK(unshare(CLONE_NEWNS) == 0);

                        // Flags 0 with mask MS_RDONLY ask for the read-only bit to be cleared.
                        // /tmp/t/locked refuses, but it lies below the top, so the call still
                        // returns 0 and the mount stays read-only.
                        FORK_CHECK(bind_remount_recursive_with_mountinfo("/tmp/t", 0, MS_RDONLY, nullptr, nullptr) ==
                                   0);
                        FORK_CHECK(is_read_only("/tmp/t/locked"));
                        // Named directly, the same mount is the top of the call, and its refusal
                        // is returned.
                        FORK_CHECK(bind_remount_recursive_with_mountinfo("/tmp/t/locked", 0, MS_RDONLY, nullptr,
                                                                         nullptr) == -EPERM);
                        return std::string();
                });
                EXPECT_EQ(failure, "");
        });
}

// The classic remount: mount_setattr() refused, and bind remounts made to fail so that only the
// comparison of the flags decides.
TEST(BindRemountOne, ClassicRemountJudgedByTheFlags) {
        // The remount itself can never succeed here. The result is thus 0 if the mount already has
        // the wanted flags within the mask, and the error of the remount otherwise.
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/m"));
                // This has to precede the filter, as it uses the very combination of flags that
                // the filter refuses.
                ASSERT_EQ(mount(nullptr, "/tmp/m", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID, nullptr), 0);
                ASSERT_EQ(mkdir("/tmp/plain", 0755), 0);
                // The second rule looks at argument 3 of mount(), the flags, and matches only if
                // MS_REMOUNT and MS_BIND are both set. Other mount() calls pass.
                ASSERT_EQ(install_seccomp_faults({{SYS_mount_setattr, ENOSYS},
                                                  {SYS_mount, EPERM, 3, MS_REMOUNT | MS_BIND, MS_REMOUNT | MS_BIND}}),
                          0);
                // /tmp/m is read-only and nosuid. Asking for MS_RDONLY finds it done and gives 0.
                // The next row also has MS_RELATIME in its mask, which the mount has and the new
                // flags lack, and that difference is not held against it. Clearing MS_RDONLY or
                // setting MS_NODEV would need a real change, hence -EPERM.
                const struct {
                        const char *path;
                        unsigned long new_flags, mask;
                        int result;
                } cases[] = {
                        {"/tmp/plain", MS_RDONLY, MS_RDONLY, -EINVAL},
                        {"/tmp/missing", MS_RDONLY, MS_RDONLY, -ENOENT},
                        {"/tmp/m", MS_RDONLY, MS_RDONLY, 0},
                        {"/tmp/m", MS_RDONLY | MS_NOSUID, MS_RDONLY | MS_NOSUID | MS_RELATIME, 0},
                        {"/tmp/m", 0, MS_RDONLY, -EPERM},
                        {"/tmp/m", MS_NODEV, MS_NODEV, -EPERM},
                };
                for (const auto &c : cases)
                        EXPECT_EQ(bind_remount_one(c.path, c.new_flags, c.mask), c.result)
                                << c.path << " " << std::hex << c.new_flags << "/" << c.mask;
        });
}

// The same steps run with and without mount_setattr(), with equal expectations, so the fallback
// may not touch more or fewer flags than the fast call.
TEST(BindRemountOne, RemountsOnlyThatMount) {
        for (bool classic : {false, true})
                run_in_sandbox({}, [&](Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/m"));
                        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/m/sub"));
                        if (classic) {
                                ASSERT_EQ(install_seccomp_faults({{SYS_mount_setattr, ENOSYS}}), 0);
                        }
                        ASSERT_EQ(bind_remount_one("/tmp/m", MS_RDONLY | MS_NOEXEC, MS_RDONLY | MS_NOEXEC), 0);
                        EXPECT_EQ(mount_options("/tmp/m")["/tmp/m"], "ro,noexec,relatime");
                        // The mount below must be left alone, as this function is not recursive.
                        EXPECT_FALSE(is_read_only("/tmp/m/sub"));
                        // New flags outside the mask stay as they are, on both paths.
                        ASSERT_EQ(bind_remount_one("/tmp/m", MS_NOSUID, MS_RDONLY), 0);
                        // MS_RDONLY is in the mask but not in the flags, so it is cleared.
                        // MS_NOSUID is in the flags but not in the mask, so it is ignored. noexec
                        // is in neither and survives from the first remount.
                        EXPECT_EQ(mount_options("/tmp/m")["/tmp/m"], "rw,noexec,relatime");
                        ASSERT_EQ(bind_remount_recursive_with_mountinfo("/tmp/m", MS_RDONLY | MS_NODEV, MS_RDONLY,
                                                                        nullptr, nullptr),
                                  0);
                        EXPECT_EQ(mount_options("/tmp/m")["/tmp/m"], "ro,noexec,relatime");
                        // The recursive call reaches the sub-mount too. nodev was outside the mask
                        // and appears on neither, and noexec stays where it was.
                        EXPECT_EQ(mount_options("/tmp/m")["/tmp/m/sub"], "ro,relatime");
                });
}

// Once mount_setattr() has been found missing, no remount asks it again until the flag is reset.
TEST(BindRemountOne, UnsupportedMountSetattrIsRemembered) {
        // Which path was taken is read from the outcome. With an empty mount table the classic
        // path must fail, so a success proves that mount_setattr() was used.
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/m"));
                // An empty table: the classic path finds no mount there, the fast one needs none.
                std::string empty;
                OwnedFile no_mounts = vxtest::memory_stream(empty);
                // This succeeds although the table has no entry for /tmp/m, which shows that the
                // fast path is in use before anything is refused.
                ASSERT_EQ(bind_remount_one_with_mountinfo("/tmp/m", MS_RDONLY, MS_RDONLY, no_mounts.get()), 0);

                // Only recursive calls are refused: a plain one goes through once it is asked.
                ASSERT_EQ(install_seccomp_faults({{SYS_mount_setattr, ENOSYS, 2, AT_RECURSIVE, AT_RECURSIVE}}), 0);
                // This call is refused and falls back to the real mount table, so it still clears
                // the read-only flag. On the way, the missing support is remembered.
                ASSERT_EQ(bind_remount_recursive_with_mountinfo("/tmp/m", 0, MS_RDONLY, nullptr, nullptr), 0);
                EXPECT_FALSE(is_read_only("/tmp/m"));
                // The filter would let this plain call pass, but it is no longer tried. The
                // classic path looks into the empty table and returns -EINVAL.
                EXPECT_EQ(bind_remount_one_with_mountinfo("/tmp/m", MS_RDONLY, MS_RDONLY, no_mounts.get()), -EINVAL);

                // Without the reset the next call would give -EINVAL again; after it the fast path
                // is asked and works.
                mount_setattr_unsupported_reset();
                EXPECT_EQ(bind_remount_one_with_mountinfo("/tmp/m", MS_RDONLY, MS_RDONLY, no_mounts.get()), 0);
                EXPECT_TRUE(is_read_only("/tmp/m"));
        });
}

// The return value tells whether anything was unmounted, not how many layers: three stacked mounts
// give 1, and a second call on the bare directory gives 0. A missing path is an error, not
// "nothing to do".
TEST(RepeatUnmount, PeelsStackedMounts) {
        run_in_sandbox({}, [](Sandbox &) {
                for (int i = 0; i < 3; i++)
                        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/stack"));
                ASSERT_EQ(mounts_on("/tmp/stack"), 3);
                EXPECT_EQ(repeat_unmount("/tmp/stack", 0), 1);
                EXPECT_EQ(mounts_on("/tmp/stack"), 0);
                EXPECT_EQ(repeat_unmount("/tmp/stack", 0), 0);
                EXPECT_EQ(repeat_unmount("/tmp/missing", 0), -ENOENT);
        });
}

// Six mounts are made. The one on /tmp/td shares the leading text of "/tmp/t" but is no part of
// that tree, so it checks that prefixes are compared by path component.
TEST(UmountRecursive, KeepsKeptMountsAndTheirParents) {
        run_in_sandbox({}, [](Sandbox &) {
                for (const char *p : {"/tmp/t", "/tmp/t/a", "/tmp/t/a/b", "/tmp/t/a/c", "/tmp/t/d", "/tmp/td"})
                        ASSERT_NO_FATAL_FAILURE(tmpfs(p));
                ASSERT_EQ(mkdir("/tmp/t/a/b/x", 0755), 0);

                // The kept path is a plain directory inside the mount /tmp/t/a/b. Keeping it means
                // keeping that mount and the two it hangs on, /tmp/t/a and /tmp/t.
                char *keep[] = {const_cast<char *>("/tmp/t/a/b/x"), nullptr};
                // /tmp/t/a/c and /tmp/t/d are the two that may go, so the count is 2.
                EXPECT_EQ(umount_recursive_full("/tmp/t", 0, keep), 2);
                std::map<std::string, std::string> left = mount_options("/tmp/t");
                std::vector<std::string> targets;
                for (auto &[t, o] : left)
                        targets.push_back(t);
                EXPECT_EQ(targets, (std::vector<std::string>{"/tmp/t", "/tmp/t/a", "/tmp/t/a/b"}));
                EXPECT_EQ(mounts_on("/tmp/td"), 1);

                // With nothing to keep, the remaining three go, which also requires that the
                // deepest is taken first: a mount with another one below it is busy.
                EXPECT_EQ(umount_recursive_full("/tmp/t", 0, nullptr), 3);
                EXPECT_EQ(mounts_on("/tmp/t"), 0);
        });
}

// Both ways of changing the root must end alike: the marker is found at "/", and the old path of
// the new root is gone because the old tree is no longer reachable from there.
TEST(MountSwitchRoot, PivotAndForcedMove) {
        for (bool force_move : {false, true})
                run_in_sandbox({}, [&](Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/root"));
                        vxtest::write_file("/tmp/root/marker", "new root");
                        ASSERT_EQ(mount_switch_root_full("/tmp/root", MS_PRIVATE, force_move), 0);
                        EXPECT_EQ(vxtest::read_file("/marker"), "new root");
                        EXPECT_NE(access("/tmp/root", F_OK), 0);
                });
}

// For "/" there is nothing to switch, and a mount made earlier has to stay reachable. The
// propagation is set recursively, so the mount below the root reports "shared" as well.
TEST(MountSwitchRoot, CurrentRootOnlyGetsPropagation) {
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/still-here"));
                ASSERT_EQ(mount_switch_root_full("/", MS_SHARED, false), 0);
                EXPECT_EQ(access("/tmp/still-here", F_OK), 0);
                EXPECT_EQ(run_command("findmnt -n -o PROPAGATION /"), "shared\n");
                EXPECT_EQ(run_command("findmnt -n -o PROPAGATION /tmp/still-here"), "shared\n");
        });
}

// A detached tmpfs holding one file of the given name.
int detached_tmpfs_with(const char *name) {
        // The steps have to follow this order: the superblock is configured, created by
        // FSCONFIG_CMD_CREATE, and only then turned into a mount. It is attached nowhere, so the
        // file is created relative to the mount's descriptor. The caller owns the returned
        // descriptor.
        OwnedFd fs{fsopen("tmpfs", FSOPEN_CLOEXEC)};
        EXPECT_TRUE(fs);
        EXPECT_EQ(fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), 0);
        int mnt = fsmount(fs.get(), FSMOUNT_CLOEXEC, 0);
        EXPECT_GE(mnt, 0);
        OwnedFd file{openat(mnt, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
        EXPECT_TRUE(file);
        return mnt;
}

// "old" and "new" tell which file system is visible, and the number of mounts tells how it got
// there. Both variants show the new content, but only a mount placed beneath lets the old one be
// removed.
TEST(MountExchangeGraceful, BeneathReplacesElseOverMounts) {
        for (bool refuse_beneath : {false, true})
                run_in_sandbox({.trees = false}, [&](Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/x"));
                        vxtest::write_file("/tmp/x/old", "");
                        // A kernel without mounting beneath refuses the unknown flag.
                        if (refuse_beneath) {
                                // The rule matches bit 0x200 of argument 4, the flags of
                                // move_mount(). A move without that bit passes, so the fallback
                                // can still attach the mount.
                                ASSERT_EQ(install_seccomp_faults({{SYS_move_mount, EINVAL, 4, 0x200, 0x200}}), 0);
                        }
                        OwnedFd mnt{detached_tmpfs_with("new")};
                        ASSERT_TRUE(mnt);
                        int r = mount_exchange_graceful(mnt.get(), "/tmp/x", true);
                        // -EINVAL without our filter comes from the kernel itself. With the filter
                        // in place it must not get through to the caller, so there it is a
                        // failure.
                        if (r == -EINVAL && !refuse_beneath)
                                GTEST_SKIP() << "the kernel cannot mount beneath";
                        ASSERT_EQ(r, 0);
                        EXPECT_EQ(access("/tmp/x/new", F_OK), 0);
                        EXPECT_NE(access("/tmp/x/old", F_OK), 0);
                        // Placed beneath, the old mount is taken off the top and 1 remains.
                        // Otherwise the new one lies over the old one, and there are 2.
                        EXPECT_EQ(mounts_on("/tmp/x"), refuse_beneath ? 2 : 1);
                });
}

// Device nodes may be missing where they cannot be created, so the lookup for them checks what
// exists. Here nodes are removed one by one to follow the fallback.
TEST(ModeToInaccessibleNode, DevicesFallBack) {
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                ASSERT_EQ(make_inaccessible_nodes(nullptr, UID_INVALID, GID_INVALID), 0);
                struct stat st;
                ASSERT_EQ(stat("/run/vexmora/inaccessible/blk", &st), 0);
                // The whole mode is compared, type and permissions, so a node with any permission
                // bit set would fail.
                EXPECT_EQ(st.st_mode, S_IFBLK | 0000);
                ASSERT_EQ(stat("/run/vexmora/inaccessible", &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0555u);

                // Errors are returned as their number in text, so that paths and failures can be
                // compared in the same way.
                auto node = [](mode_t mode, const char *runtime_dir = nullptr) {
                        OwnedStr s;
                        int r = mode_to_inaccessible_node(runtime_dir, mode, s.put());
                        return r < 0 ? std::to_string(r) : std::string(s.get());
                };
                EXPECT_EQ(node(S_IFREG | 0644), "/run/vexmora/inaccessible/reg");
                EXPECT_EQ(node(S_IFDIR), "/run/vexmora/inaccessible/dir");
                EXPECT_EQ(node(S_IFIFO), "/run/vexmora/inaccessible/fifo");
                EXPECT_EQ(node(S_IFSOCK), "/run/vexmora/inaccessible/sock");
                EXPECT_EQ(node(S_IFCHR), "/run/vexmora/inaccessible/chr");
                EXPECT_EQ(node(S_IFBLK), "/run/vexmora/inaccessible/blk");
                // A symbolic link and a mode without a type have no matching node and are refused.
                EXPECT_EQ(node(S_IFLNK), std::to_string(-EINVAL));
                EXPECT_EQ(node(0), std::to_string(-EINVAL));
                // Nothing was created below /elsewhere, yet the path comes back: for a regular
                // file the name is put together without a look at the disk.
                EXPECT_EQ(node(S_IFREG, "/elsewhere"), "/elsewhere/vexmora/inaccessible/reg");

                // Without blk the character device stands in for it, and without chr both kinds
                // end at the socket. A block device thus goes through two steps.
                ASSERT_EQ(unlink("/run/vexmora/inaccessible/blk"), 0);
                EXPECT_EQ(node(S_IFBLK), "/run/vexmora/inaccessible/chr");
                ASSERT_EQ(unlink("/run/vexmora/inaccessible/chr"), 0);
                EXPECT_EQ(node(S_IFBLK), "/run/vexmora/inaccessible/sock");
                EXPECT_EQ(node(S_IFCHR), "/run/vexmora/inaccessible/sock");
        });
}

// The read-only bit is the only one that depends on the argument. MS_NOSYMFOLLOW is expected just
// where the kernel knows it, so the test also holds on older ones.
TEST(CredentialsFs, MountFlags) {
        unsigned long nosymfollow = ms_nosymfollow_supported() ? MS_NOSYMFOLLOW : 0;
        EXPECT_EQ(credentials_fs_mount_flags(false), MS_NODEV | MS_NOEXEC | MS_NOSUID | nosymfollow);
        EXPECT_EQ(credentials_fs_mount_flags(true), MS_NODEV | MS_NOEXEC | MS_NOSUID | nosymfollow | MS_RDONLY);
}

// Where tmpfs cannot be told not to swap, ramfs is taken: it never swaps.
TEST(CredentialsFs, NeverSwaps) {
        // The type of file system that ends up mounted shows which way was taken, and the full
        // option string is compared, so an option lost on the way would be noticed.
        for (bool noswap_known : {true, false})
                run_in_sandbox({}, [&](Sandbox &) {
                        ASSERT_EQ(mkdir("/tmp/creds", 0755), 0);
                        // Refusing fsconfig() makes every tmpfs option look unknown.
                        if (!noswap_known) {
                                ASSERT_EQ(install_seccomp_faults({{SYS_fsconfig, EINVAL}}), 0);
                        } else if (mount_option_supported("tmpfs", "noswap", nullptr) <= 0) {
                                GTEST_SKIP() << "tmpfs has no noswap here";
                        }
                        // 64 * 1024 bytes come back as "size=64k" on tmpfs. ramfs has no such
                        // limit, and its expected options hold just the mode. The last argument
                        // asks for read-only, which appears among both the mount's and the
                        // superblock's options.
                        ASSERT_EQ(mount_credentials_fs("/tmp/creds", 64 * 1024, true), 0);

                        std::string seen = run_command("findmnt -n -r -o FSTYPE,VFS-OPTIONS,FS-OPTIONS /tmp/creds");
                        std::string vfs = ms_nosymfollow_supported() ? "ro,nosuid,nodev,noexec,relatime,nosymfollow"
                                                                     : "ro,nosuid,nodev,noexec,relatime";
                        if (noswap_known)
                                EXPECT_EQ(seen, "tmpfs " + vfs + " ro,size=64k,nr_inodes=1024,mode=700,noswap\n");
                        else
                                EXPECT_EQ(seen, "ramfs " + vfs + " ro,mode=700\n");
                });
}

// A return of 1 means that a mount was made and 0 that one was already there. The count of mounts
// after the second call proves that no second layer was added.
TEST(MakeMountPoint, OnceThenAlready) {
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                EXPECT_EQ(make_mount_point("/tmp/d"), 1);
                EXPECT_EQ(make_mount_point("/tmp/d"), 0);
                EXPECT_EQ(mounts_on("/tmp/d"), 1);
                EXPECT_EQ(make_mount_point("/tmp/missing"), -ENOENT);

                ASSERT_EQ(mkdir("/tmp/e", 0755), 0);
                // This descriptor is opened before the mount exists, so it refers to the directory
                // that gets covered.
                OwnedFd fd{open("/tmp/e", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                EXPECT_EQ(fd_make_mount_point(fd.get()), 1);
                // The old descriptor still names the directory below the new mount.
                fd.reset(open("/tmp/e", O_DIRECTORY | O_CLOEXEC));
                // Opened anew, the descriptor refers to the root of the mount, which is
                // recognised, and the result is 0.
                EXPECT_EQ(fd_make_mount_point(fd.get()), 0);
                EXPECT_EQ(mounts_on("/tmp/e"), 1);
        });
}

// The type of the source decides just between a directory and an empty regular file. A socket, a
// device and a file with content all lead to the latter.
TEST(MakeMountPointInode, EmptyFileOrDirectory) {
        run_in_sandbox({}, [](Sandbox &) {
                // The expected modes depend on this mask, so it is set here instead of taken from
                // the environment.
                umask(0022);
                ASSERT_EQ(mknod("/tmp/sock", S_IFSOCK | 0755, 0), 0);
                vxtest::write_file("/tmp/file", "content", 0755);
                ASSERT_EQ(mkdir("/tmp/dir", 0700), 0);
                // Files lose their execute bits and the mask takes the rest: 0755 and 0777 both
                // end as 0644. A directory keeps its execute bits, so 0775 becomes 0755.
                const struct {
                        const char *source, *dest;
                        mode_t mode, want;
                } cases[] = {
                        {"/tmp/sock", "/tmp/m-sock", 0755, S_IFREG | 0644},
                        {"/tmp/file", "/tmp/m-file", 0755, S_IFREG | 0644},
                        {"/dev/null", "/tmp/m-null", 0777, S_IFREG | 0644},
                        {"/tmp/dir", "/tmp/m-dir", 0775, S_IFDIR | 0755},
                };
                for (const auto &c : cases) {
                        ASSERT_EQ(make_mount_point_inode_from_path(c.source, c.dest, c.mode), 0) << c.source;
                        struct stat st;
                        ASSERT_EQ(stat(c.dest, &st), 0);
                        EXPECT_EQ(st.st_mode, c.want) << c.source;
                        // An empty file must have size 0 even if its source had content. The size
                        // of a directory depends on the file system, so it is compared with
                        // itself.
                        EXPECT_EQ(st.st_size, S_ISDIR(c.want) ? st.st_size : 0);
                }
                // An existing destination is not reused and a missing source is reported, both as
                // errors.
                EXPECT_EQ(make_mount_point_inode_from_path("/tmp/file", "/tmp/m-file", 0644), -EEXIST);
                EXPECT_EQ(make_mount_point_inode_from_path("/tmp/missing", "/tmp/m-missing", 0644), -ENOENT);
        });
}

// /tmp/a with sub-mounts b, b/c and d (over-mounted), and a sibling /tmp/ab.
void build_sub_mounts() {
        // The list is in mounting order, parents first. "lower" goes into the first tmpfs on d
        // before the second covers it, and "upper" into the second, so one lookup tells which
        // layer was reached. /tmp/ab shares the text of the prefix but lies outside the tree.
        for (const char *p : {"/tmp/a", "/tmp/a/b", "/tmp/a/b/c", "/tmp/a/d", "/tmp/ab"})
                ASSERT_NO_FATAL_FAILURE(tmpfs(p));
        vxtest::write_file("/tmp/a/d/lower", "");
        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/a/d"));
        vxtest::write_file("/tmp/a/d/upper", "");
}

// The nested mount /tmp/a/b/c is reachable through /tmp/a/b, so it is dropped. Its slot stays in
// the array, and users have to expect such gaps.
TEST(GetSubMounts, TopmostBelowThePrefix) {
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(build_sub_mounts());
                SubMount *mounts = nullptr;
                size_t n = 0;
                ASSERT_EQ(get_sub_mounts("/tmp/a", &mounts, &n), 0);

                std::vector<std::string> paths;
                for (size_t i = 0; i < n; i++) {
                        // A dropped slot has a null path, replaced here to keep it visible in the
                        // comparison. Path and descriptor go together: either both are valid or
                        // neither is.
                        paths.push_back(mounts[i].path ?: "(dropped)");
                        EXPECT_EQ(!mounts[i].path, mounts[i].mount_fd < 0);
                }
                EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a/b", "(dropped)", "/tmp/a/d"}));
                // The descriptor is the mount on top.
                ASSERT_EQ(n, 3u);
                // d was mounted on twice but appears once, and its descriptor reaches "upper", the
                // file of the second layer.
                EXPECT_EQ(faccessat(mounts[2].mount_fd, "upper", F_OK, 0), 0);
                // The array is freed with its count, dropped slots included. A null array is
                // accepted as long as the count is 0.
                sub_mount_array_free(mounts, n);
                sub_mount_array_free(nullptr, 0);
        });
}

// The destination offers one case for each source mount: b is a file and cannot take a directory,
// d is a mount point already and f is a plain directory that can be used.
TEST(BindMountSubmounts, SkipsMountPointsAndReturnsTheFirstFailure) {
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(build_sub_mounts());
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/a/f"));
                vxtest::write_file("/tmp/a/f/mark", "");
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t"));
                vxtest::write_file("/tmp/t/b", ""); // a directory cannot go on a file
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t/d"));
                ASSERT_EQ(mkdir("/tmp/t/f", 0755), 0);

                // b fails with -ENOTDIR, but the work goes on and f gets its mount. The error of b
                // is what comes back at the end.
                EXPECT_EQ(bind_mount_submounts("/tmp/a", "/tmp/t"), -ENOTDIR);
                EXPECT_EQ(access("/tmp/t/f/mark", F_OK), 0);
                // One mount on d and no "upper" in it show that the existing mount was left in
                // place and not covered.
                EXPECT_EQ(mounts_on("/tmp/t/d"), 1);
                EXPECT_NE(access("/tmp/t/d/upper", F_OK), 0);
        });
}

// The messages are compared with their exact text, which shows what is passed to the kernel after
// the option string has been split.
TEST(MountVerbose, LogsFailuresAtTheCallersLevel) {
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                int r = 0;
                std::string log = vxtest::capture_log([&] {
                        // The missing source is printed as "n/a". Of "ro,x-a,opt" the first word
                        // joins MS_NOSUID as a flag, the second is dropped and "opt" remains as
                        // data. The unknown type makes the mount fail with -ENODEV.
                        r = mount_verbose_full(LOG_ERR, nullptr, "/tmp/d", "no-such-fs", MS_NOSUID, "ro,x-a,opt",
                                               false);
                });
                EXPECT_EQ(r, -ENODEV);
                EXPECT_LOGGED(log, "Mounting n/a (no-such-fs) on /tmp/d (MS_RDONLY|MS_NOSUID \"opt\")...");
                EXPECT_LOGGED(log, "Failed to mount n/a (type no-such-fs) on /tmp/d (MS_RDONLY|MS_NOSUID \"opt\"): ");

                log = vxtest::capture_log(
                        [&] { r = mount_verbose_full(LOG_ERR, "/tmp/d", "/tmp/d", nullptr, MS_BIND, nullptr, false); });
                EXPECT_EQ(r, 0);
                EXPECT_LOGGED(log, "Bind-mounting /tmp/d on /tmp/d (MS_BIND \"\")...");
                // The bind mount has to go before the next step, which counts the mounts on
                // /tmp/d.
                EXPECT_EQ(umount_verbose(LOG_ERR, "/tmp/d", 0), 0);

                // Without following, a symlink as the last component is refused as a mount point.
                ASSERT_EQ(symlink("d", "/tmp/link"), 0);
                EXPECT_LT(mount_verbose_full(LOG_DEBUG, "tmpfs", "/tmp/link", "tmpfs", 0, nullptr, false), 0);
                // With following allowed the link is resolved first, so the tmpfs lands on /tmp/d,
                // where it is counted and unmounted.
                EXPECT_EQ(mount_verbose_full(LOG_DEBUG, "tmpfs", "/tmp/link", "tmpfs", 0, nullptr, true), 0);
                EXPECT_EQ(mounts_on("/tmp/d"), 1);
                EXPECT_EQ(umount_verbose(LOG_DEBUG, "/tmp/d", 0), 0);
                // The first unmount left no mount there, and the kernel answers a second one with
                // EINVAL.
                EXPECT_EQ(umount_verbose(LOG_DEBUG, "/tmp/d", 0), -EINVAL);
        });
}

// A network file system's password never reaches the log, whichever message names the options.
TEST(MountVerbose, SecretOptionValuesAreHidden) {
        // The unknown type makes each mount fail, so that the message before the attempt and the
        // one after the failure are both in the captured text.
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                // Values are hidden by the name of the option, in any case, as "Credentials"
                // shows; other options stay readable. "ro" is missing from the second row because
                // it became a flag. A quoted value is hidden as a whole, including the comma in
                // it.
                struct {
                        const char *options, *shown;
                } const rows[] = {
                        {"user=bob,password=hunter2,vers=3.0", "\"user=bob,password=(hidden),vers=3.0\""},
                        {"ro,pass=hunter2,Credentials=/etc/hunter2,secret=hunter2,key=hunter2,noserverino",
                         "\"pass=(hidden),Credentials=(hidden),secret=(hidden),key=(hidden),noserverino\""},
                        {"password=\"hunter2,x\",uid=0", "\"password=(hidden),uid=0\""},
                        // What cannot be split is not shown at all.
                        {"password=\"hunter2", "mount options (hidden)"},
                };
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.options);
                        int r = 0;
                        std::string log = vxtest::capture_log([&] {
                                r = mount_verbose_full(LOG_ERR, "//server/share", "/tmp/d", "no-such-fs", 0,
                                                       row.options, false);
                        });
                        EXPECT_LT(r, 0);
                        EXPECT_LOGGED(log, row.shown);
                        // The entire log is searched, so a message that the rows do not name would
                        // be caught as well.
                        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
                }
        });
}

// The call takes over an allocated path, which is why the tests pass strdup() results, and returns
// null so that a caller can overwrite its pointer with the result.
TEST(UmountAndUnlink, TemporaryMountPointGoesAway) {
        run_in_sandbox({}, [](Sandbox &) {
                vxtest::write_file("/tmp/under", "");
                vxtest::write_file("/tmp/over", "");
                // Two files are used so that the order shows: the mount has to go first, and then
                // the mount point is unlinked, while the file that was mounted there stays.
                ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/over", "/tmp/under"));
                // An error number that none of these calls would set serves as the mark: cleanup
                // must leave errno as it was, so that it can run on an error path without hiding
                // the cause.
                errno = EHWPOISON;
                EXPECT_EQ(umount_and_unlink_and_free(strdup("/tmp/under")), nullptr);
                EXPECT_EQ(errno, EHWPOISON);
                EXPECT_NE(access("/tmp/under", F_OK), 0);
                EXPECT_EQ(access("/tmp/over", F_OK), 0);

                // A directory mount point goes too.
                vxtest::mkdir_mount_tmpfs("/tmp/dir");
                errno = EHWPOISON;
                EXPECT_EQ(umount_and_unlink_and_free(strdup("/tmp/dir")), nullptr);
                EXPECT_EQ(errno, EHWPOISON);
                EXPECT_NE(access("/tmp/dir", F_OK), 0);
                // Null is accepted and does nothing, which allows the call on a path that was
                // never set.
                EXPECT_EQ(umount_and_unlink_and_free(nullptr), nullptr);
        });
}

// These are errors of the caller and end the process instead of returning a code: two propagation
// types at once, a negative mount descriptor, and a count without an array. Each runs in a child,
// and the text of the failed assertion is matched.
TEST(MountUtilDeathTest, Preconditions) {
        EXPECT_DEATH(mount_switch_root_full("/", MS_SHARED | MS_PRIVATE, false),
                     vxtest::assertion_failed("mount_propagation_flag_is_valid(mount_propagation_flag)"));
        EXPECT_DEATH(mount_exchange_graceful(-1, "/tmp", false), vxtest::assertion_failed("fsmount_fd >= 0"));
        EXPECT_DEATH(sub_mount_array_free(nullptr, 1), vxtest::assertion_failed("s || n == 0"));
}

} // namespace

// Detached and ID-mapped mounts.

// The UID map of the user namespace userns_fd, as a child that joins it reads it.
std::string uid_map_of(int userns_fd) {
        // Joining a user namespace changes the credentials of the process, so a child does it and
        // hands the map back as text.
        std::string failure = vxtest::in_fork([&] {
                FORK_CHECK(setns(userns_fd, CLONE_NEWUSER) == 0);
                std::string map = vxtest::read_file("/proc/self/uid_map");
                std::string gid = vxtest::read_file("/proc/self/gid_map");
                // One string is returned for both maps, so they are required to be equal here.
                FORK_CHECK(map == gid);
                // Collapse the kernel's column padding to single spaces.
                std::string out;
                // A space is kept only after something other than a space or a line end. "
                // 0      65536      65536\n" thus becomes "0 65536 65536\n", and the padding at
                // the start of a second line goes as well.
                for (char c : map)
                        if (c != ' ' || (!out.empty() && out.back() != ' ' && out.back() != '\n'))
                                out += c;
                // The prefix sets a map apart from the text of a failed FORK_CHECK. Without it, an
                // empty map would look the same as no result.
                return "map:" + out;
        });
        return failure.starts_with("map:") ? failure.substr(4) : "failed: " + failure;
}

// Each map line reads "first ID inside, first ID outside, count". With a shift and range of 65536
// and the owners 1000 and 2000, the plain kind maps 0 to 65536 and onwards, and the host-root kind
// adds a line for ID 0. The owner kinds map the single ID 1000, to 65536 or to 2000.
TEST(MakeUserns, MapsOfEveryKind) {
        const struct {
                int kind;
                const char *map;
        } cases[] = {
                {REMOUNT_IDMAPPING_NONE, "0 65536 65536\n"},
                {REMOUNT_IDMAPPING_HOST_ROOT, "0 65536 65536\n2147483646 0 1\n"},
                {REMOUNT_IDMAPPING_HOST_OWNER, "1000 65536 1\n"},
                {REMOUNT_IDMAPPING_HOST_OWNER_TO_TARGET_OWNER, "1000 2000 1\n"},
                {_REMOUNT_IDMAPPING_MAX, ""},
        };
        for (const auto &c : cases) {
                int r = make_userns(65536, 65536, 1000, 2000, static_cast<IdmapKind>(c.kind));
                // These two errors mean that the system forbids or limits user namespaces, so the
                // test is skipped; another error is a failure.
                if (r == -EPERM || r == -ENOSPC)
                        GTEST_SKIP() << "user namespaces are refused: " << strerror(-r);
                ASSERT_GE(r, 0) << c.kind << ": " << strerror(-r);
                OwnedFd userns{r};
                EXPECT_EQ(uid_map_of(userns.get()), c.map) << c.kind;
        }
}

// A range of 0 maps nothing. The other two pairs reach 0x100000000, for example 0xffff0000 +
// 0x10000, which no longer fits in 32 bits. A sum computed in 32 bits would wrap to 0 and pass for
// a small one.
TEST(MakeUserns, RangeMustBeNonEmptyAndFitIn32Bits) {
        const struct {
                uid_t shift, range;
        } cases[] = {
                {0, 0},
                {0xffff0000U, 0x10000U},
                {1, UINT32_MAX},
        };
        for (const auto &c : cases)
                EXPECT_EQ(make_userns(c.shift, c.range, 0, 0, REMOUNT_IDMAPPING_NONE), -EINVAL)
                        << c.shift << "+" << c.range;
}

// A null list and a list with just its terminator both return 0. With no path to treat, the
// descriptor and the attributes have no effect.
TEST(RemountIdmap, EmptyListDoesNothing) {
        EXPECT_EQ(remount_idmap_fd(nullptr, 0, 0), 0);
        char *empty[] = {nullptr};
        EXPECT_EQ(remount_idmap_fd(empty, 0, MOUNT_ATTR_RDONLY), 0);
}

// Root-owned files on two tmpfs mounts show as the shift through the clones that replace them, which
// carry the extra read-only bit; the original mounts are gone.
TEST(RemountIdmap, ClonesShowTheShiftedOwner) {
        // Both mounts go through one call, so a list with more than one entry is covered as well.
        run_in_sandbox({}, [](Sandbox &) {
                for (const char *p : {"/tmp/a", "/tmp/b"}) {
                        ASSERT_NO_FATAL_FAILURE(tmpfs(p));
                        vxtest::write_file(std::string(p) + "/f", "x");
                }
                // The map takes 0 to 100000, so a file that is stored as owned by root shows up
                // with 100000 for user and group.
                int r = make_userns(100000, 65536, 0, 0, REMOUNT_IDMAPPING_NONE);
                if (r == -EPERM || r == -ENOSPC)
                        GTEST_SKIP() << "user namespaces are refused";
                ASSERT_GE(r, 0) << strerror(-r);
                OwnedFd userns{r};

                // The list holds plain char pointers, so the paths are writable arrays instead of
                // string literals.
                char a[] = "/tmp/a", b[] = "/tmp/b";
                char *paths[] = {a, b, nullptr};
                r = remount_idmap_fd(paths, userns.get(), MOUNT_ATTR_RDONLY);
                // These errors are taken as a kernel that cannot map IDs on tmpfs.
                if (r == -EINVAL || r == -EPERM)
                        GTEST_SKIP() << "ID-mapped tmpfs is not supported: " << strerror(-r);
                ASSERT_EQ(r, 0) << strerror(-r);

                for (const char *p : {"/tmp/a", "/tmp/b"}) {
                        struct stat st;
                        ASSERT_EQ(stat((std::string(p) + "/f").c_str(), &st), 0);
                        EXPECT_EQ(st.st_uid, 100000u) << p;
                        EXPECT_EQ(st.st_gid, 100000u) << p;
                        EXPECT_TRUE(is_read_only(p)) << p;
                        // A count of 1 means that the clone took the place of the original. Had it
                        // been put on top, there would be 2.
                        EXPECT_EQ(mounts_on(p), 1) << p;
                }
        });
}

// A read-only tmpfs with mode=0755 and noexec: noexec is a mount flag, mode an option of the superblock.
TEST(MakeFsmount, OptionsGoToTheSuperblockFlagsToTheMount) {
        // One option string holds words of both sorts. Where each ended up is read back from
        // statvfs(), from the mode of the root directory and from the mount table.
        run_in_sandbox({}, [](Sandbox &) {
                // -EBADF stands for "no user namespace", so IDs are not mapped.
                int fd = make_fsmount(LOG_DEBUG, "tmpfs", "tmpfs", MS_RDONLY, "mode=0755,noexec", -EBADF);
                ASSERT_GE(fd, 0) << strerror(-fd);
                OwnedFd mnt{fd};
                // The directory gets 0700 on purpose: seeing 0755 after the mount proves that the
                // mode comes from the option and not from the directory below.
                ASSERT_EQ(mkdir("/tmp/m", 0700), 0);
                // The new mount is attached nowhere until this call. The empty source path with
                // MOVE_MOUNT_F_EMPTY_PATH means the descriptor itself.
                ASSERT_EQ(move_mount(mnt.get(), "", -EBADF, "/tmp/m", MOVE_MOUNT_F_EMPTY_PATH), 0) << strerror(errno);

                struct statvfs sv;
                ASSERT_EQ(statvfs("/tmp/m", &sv), 0);
                EXPECT_TRUE(sv.f_flag & ST_RDONLY);
                EXPECT_TRUE(sv.f_flag & ST_NOEXEC);
                struct stat st;
                ASSERT_EQ(stat("/tmp/m", &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0755u);
                // ro and mode reached the superblock (its options follow " - " in the mount table).
                std::istringstream table(vxtest::read_file("/proc/self/mountinfo"));
                // The blanks around the path keep longer paths from matching. The last match wins,
                // as it is the mount on top.
                std::string entry;
                for (std::string line; std::getline(table, line);)
                        if (line.find(" /tmp/m ") != std::string::npos)
                                entry = line;
                // After " - " come the type, the source and the options of the superblock, so "ro"
                // right there means that the flag reached it. The kernel prints the mode without
                // its leading zero.
                EXPECT_NE(entry.find(" - tmpfs tmpfs ro,"), std::string::npos) << entry;
                EXPECT_NE(entry.find("mode=755"), std::string::npos) << entry;

                // An option that the file system rejects and a type that does not exist fail at
                // different steps, and each has its own error and message. The second message
                // names the type, not the source "x".
                std::string log = vxtest::capture_log([] {
                        EXPECT_EQ(make_fsmount(LOG_ERR, "tmpfs", "tmpfs", 0, "bogus=1", -EBADF), -EINVAL);
                        EXPECT_EQ(make_fsmount(LOG_ERR, "x", "no-such-fs", 0, nullptr, -EBADF), -ENODEV);
                });
                EXPECT_LOGGED(log, "Failed to set mount option \"bogus=1\" for \"tmpfs\"");
                EXPECT_LOGGED(log, "Failed to open superblock for \"no-such-fs\"");
        });
}

// Mounted with the user namespace of a shift, a fresh tmpfs's root-owned files show as the shift.
TEST(MakeFsmount, IdmappedWithUserns) {
        // Here the mapping is applied while the mount is made, with no earlier mount to clone or
        // replace. The owner of the root directory, stored as 0, has to show as 100000.
        run_in_sandbox({}, [](Sandbox &) {
                int r = make_userns(100000, 65536, 0, 0, REMOUNT_IDMAPPING_NONE);
                // Any failure skips here; the errors of make_userns() are checked by its own
                // tests.
                if (r < 0)
                        GTEST_SKIP() << "user namespaces are refused";
                OwnedFd userns{r};
                int fd = make_fsmount(LOG_DEBUG, "tmpfs", "tmpfs", 0, "mode=0755", userns.get());
                if (fd == -EINVAL || fd == -EPERM)
                        GTEST_SKIP() << "ID-mapped tmpfs is not supported";
                ASSERT_GE(fd, 0) << strerror(-fd);
                OwnedFd mnt{fd};
                ASSERT_EQ(mkdir("/tmp/m", 0700), 0);
                ASSERT_EQ(move_mount(mnt.get(), "", -EBADF, "/tmp/m", MOVE_MOUNT_F_EMPTY_PATH), 0) << strerror(errno);
                struct stat st;
                ASSERT_EQ(stat("/tmp/m", &st), 0);
                EXPECT_EQ(st.st_uid, 100000u);
        });
}

TEST(MakeFsmount, InterfaceIsExported) {
        // As these are looked up by plain name, they need C linkage and must be visible outside
        // their library.
        for (const char *name : {"make_fsmount", "make_userns", "remount_idmap_fd", "remount_idmap"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// What the owners of files stored as 0, 1000 and 0x7ffffffe show as through a mount remapped by each kind.
TEST(RemountIdmap, KindsSeenThroughTheMount) {
        // IDs without a mapping show as the kernel's overflow ID.
        const uid_t unmapped = static_cast<uid_t>(std::stoul(vxtest::read_file("/proc/sys/fs/overflowuid")));
        // All rows use the shift 100000, the range 65536 and the owners 1000 and 2000. The plain
        // kind turns 1000 into 101000, while 0x7ffffffe lies beyond the range. The host-root kind
        // maps that one ID to 0. The owner kinds know just the ID 1000, which shows as 100000 or
        // as 2000.
        const struct {
                IdmapKind kind;
                uid_t root, user, host_root;
        } cases[] = {
                {REMOUNT_IDMAPPING_NONE, 100000, 101000, unmapped},
                {REMOUNT_IDMAPPING_HOST_ROOT, 100000, 101000, 0},
                {REMOUNT_IDMAPPING_HOST_OWNER, unmapped, 100000, unmapped},
                {REMOUNT_IDMAPPING_HOST_OWNER_TO_TARGET_OWNER, unmapped, 2000, unmapped},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.kind);
                run_in_sandbox({}, [&](Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/a"));
                        const std::pair<const char *, uid_t> files[] = {
                                {"/tmp/a/root", 0}, {"/tmp/a/user", 1000}, {"/tmp/a/host-root", 0x7ffffffe}};
                        for (const auto &[path, owner] : files) {
                                vxtest::write_file(path, "x");
                                // Ownership is set before the remount, so the numbers are stored
                                // as they are. Through the mapped mount they would be translated
                                // on the way in.
                                ASSERT_EQ(chown(path, owner, owner), 0) << path;
                        }
                        char a[] = "/tmp/a";
                        char *paths[] = {a, nullptr};
                        // This variant makes the user namespace itself, so -ENOSPC, a limit on
                        // namespaces, can come up here and leads to a skip as well.
                        int r = remount_idmap(paths, 100000, 65536, 1000, 2000, c.kind);
                        if (r == -EINVAL || r == -EPERM || r == -ENOSPC)
                                GTEST_SKIP() << "ID-mapped tmpfs is not supported: " << strerror(-r);
                        ASSERT_EQ(r, 0) << strerror(-r);

                        // The order matches that of files, as one index serves both.
                        const uid_t expected[] = {c.root, c.user, c.host_root};
                        for (size_t i = 0; i < 3; i++) {
                                struct stat st;
                                ASSERT_EQ(stat(files[i].first, &st), 0);
                                EXPECT_EQ(st.st_uid, expected[i]) << files[i].first;
                                EXPECT_EQ(st.st_gid, expected[i]) << files[i].first;
                        }
                        // This call takes no extra mount attributes, so the clone has to stay
                        // writable like the original.
                        EXPECT_FALSE(is_read_only("/tmp/a"));
                });
        }
}

// A listed path that is no mount point fails the unmounting, which goes backwards from the list's end:
// the mounts before it are still the originals.
TEST(RemountIdmap, NonMountFailsBeforeEarlierMountsAreReplaced) {
        // The list is put together so that its last entry fails. The first entry then shows
        // whether anything was changed before the error came back.
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/a"));
                vxtest::write_file("/tmp/a/f", "x");
                ASSERT_EQ(mkdir("/tmp/plain", 0755), 0);
                int r = make_userns(100000, 65536, 0, 0, REMOUNT_IDMAPPING_NONE);
                if (r < 0)
                        GTEST_SKIP() << "user namespaces are refused";
                OwnedFd userns{r};

                char a[] = "/tmp/a", plain[] = "/tmp/plain";
                char *paths[] = {a, plain, nullptr};
                // The list is worked from its end, so /tmp/plain is met first. It can be cloned as
                // a directory, but unmounting it gives -EINVAL.
                EXPECT_EQ(remount_idmap_fd(paths, userns.get(), 0), -EINVAL);
                struct stat st;
                ASSERT_EQ(stat("/tmp/a/f", &st), 0);
                // Owner 0 instead of 100000 shows that /tmp/a is still seen without the mapping,
                // and the single mount shows that no clone was left on top of it.
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(mounts_on("/tmp/a"), 1);
        });
}
