// Path resolution under an alternative root and the operations that act on what it reached.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "chase.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "log-listeners.h"
#include "log.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::TempDir;
using vxtest::write_file;

// The target is stored as plain text and need not exist, so a link to /etc/x means the host's file
// to the kernel and the scratch tree's file to a resolution that stays under the root. The
// function returns void because ASSERT_EQ leaves through a bare return. A failure therefore ends
// this helper and is recorded, but the caller carries on.
void make_symlink(const std::string &target, const std::string &path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

// Follows a final symlink unless follow is false, when lstat() looks at the link itself. An
// absolute link is followed by the kernel from the host's root, not the scratch root, so pass the
// expected target rather than a link such as /abs. A failed call is recorded through EXPECT, since
// ASSERT cannot be used in a function returning a value, and the zeroed struct comes back.
struct stat stat_of(const std::string &path, bool follow = true) {
        struct stat st = {};
        EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
        return st;
}

// Looks at the object behind a descriptor without going through a path again. fstat() also accepts
// O_PATH descriptors on Linux, which the resolution hands out.
struct stat stat_of_fd(int fd) {
        struct stat st = {};
        EXPECT_EQ(fstat(fd, &st), 0);
        return st;
}

// A path out-parameter: owns what a call writes and shows whether a failing call wrote it.
using PathOut = vxtest::Poisoned<char *, free>;

// Inode numbers are unique only within one filesystem, so the device has to match as well.
// Comparing both shows that a descriptor and a path mean the same object even when their spellings
// differ.
bool same_inode(const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A tree under a scratch root:
//   etc/x               file
//   dir/file            file, dir/lnk -> file, dir/sub/
//   abs -> /etc/x       rel -> ../../../../etc/x    toroot -> /    up -> ../../..
//   dir/uplink -> ../../../../
//   chain/c0 -> c1 -> … -> c31 -> /etc/x
class ChaseTree : public testing::Test {
      protected:
        // Builds the tree from the top down, because a directory has to exist before the entries
        // in it. The links may be made in any order, as their targets are not looked up at
        // creation.
        void SetUp() override {
                root = tmp.path();
                ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
                write_file(root + "/etc/x", "x");
                ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
                ASSERT_EQ(mkdir((root + "/dir/sub").c_str(), 0755), 0);
                write_file(root + "/dir/file", "file");
                make_symlink("file", root + "/dir/lnk");
                make_symlink("/etc/x", root + "/abs");
                make_symlink("../../../../etc/x", root + "/rel");
                make_symlink("/", root + "/toroot");
                make_symlink("../../..", root + "/up");
                make_symlink("../../../../", root + "/dir/uplink");
                ASSERT_EQ(mkdir((root + "/chain").c_str(), 0755), 0);
                // Creates c0 to c30, each naming its successor: i = 0 gives c0 -> c1 and i = 30
                // gives c30 -> c31. The last link, c31, leaves the chain for /etc/x. Starting at
                // c0 thus passes 32 links and starting at c1 passes 31, one on either side of the
                // limit that SymlinkLimit relies on.
                for (int i = 0; i < 31; i++)
                        make_symlink("c" + std::to_string(i + 1), root + "/chain/c" + std::to_string(i));
                make_symlink("/etc/x", root + "/chain/c31");

                root_fd = OwnedFd{open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
                // The descriptor-based cases start from this handle, so a failed open ends the
                // setup as a fatal failure and the body of the test does not run.
                ASSERT_TRUE(root_fd);
        }

        // Joins by plain concatenation, so p has to start with a slash or be empty. The empty
        // string yields the root itself, which the case tables use as the spelling for it.
        std::string at(const std::string &p) const { return root + p; }

        // Members are destroyed in reverse order, so root_fd is closed before tmp goes away. The
        // path in root is filled in by SetUp and is empty until then.
        TempDir tmp{"chase"};
        std::string root;
        OwnedFd root_fd;
};

// Every path reached under the root stays below it, whatever the links say.
TEST_F(ChaseTree, ContainmentUnderRoot) {
        // The rows attack the boundary by different means: absolute links, links that climb
        // further than the tree is deep, and ".." in the path itself. In /toroot/../../abs, toroot
        // leads back to the root, both ".." stay there, and abs then leads to /etc/x below the
        // root.
        struct Case {
                const char *path; // below the root
                const char *want; // below the root ("" the root itself)
        } cases[] = {
                {"/abs", "/etc/x"},
                {"/rel", "/etc/x"},
                {"/../../etc/x", "/etc/x"},
                {"/toroot/etc/x", "/etc/x"},
                {"/up/etc/x", "/etc/x"},
                {"/dir/uplink/etc/x", "/etc/x"},
                {"/toroot/../../abs", "/etc/x"},
                {"/dir/../dir/sub/../file", "/dir/file"},
                {"/toroot", ""},
                {"/up", ""},
                {"/..", ""},
                {"/dir/uplink", ""},
                {"/chain/c1", "/etc/x"}, // 31 links
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                // Holds the expected result in its absolute form, for example the scratch root
                // followed by /etc/x. The first two calls return that form, and the third returns
                // it relative to the root.
                const std::string want = at(c.want);

                PathOut p;
                int fd = -1;
                // Without CHASE_PREFIX_ROOT the path has to carry the root already, hence at(). A
                // return of 1 means that the whole path was resolved to something that exists.
                ASSERT_EQ(chase(at(c.path).c_str(), root.c_str(), ChaseFlags(0), p.put(), &fd), 1);
                OwnedFd owned{fd};
                EXPECT_EQ(std::string(p.get()), want);
                // The path and the descriptor are separate outputs, so both are compared with the
                // expectation: a correct string alongside a descriptor for another inode would go
                // unnoticed otherwise.
                EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(want)));

                // The same, with the path given relative to the root.
                ASSERT_EQ(chase(c.path, root.c_str(), CHASE_PREFIX_ROOT, p.put(), nullptr), 1);
                EXPECT_EQ(std::string(p.get()), want);

                // And against the opened root: relative results, "." for the root itself.
                ASSERT_EQ(chaseat(root_fd.get(), c.path, CHASE_AT_RESOLVE_IN_ROOT, p.put(), nullptr), 1);
                EXPECT_EQ(std::string(p.get()), *c.want ? std::string(c.want + 1) : ".");
        }
}

// The parent of the root we resolve in is that root, also when ".." is the last component.
TEST_F(ChaseTree, ParentOfRootStaysInside) {
        // The four paths reach the root in different ways and then ask for the parent. With
        // /dir/.. the resolved object is the root, and its parent is again the root instead of the
        // directory that holds it on the host.
        for (const char *path : {"/dir/..", "/..", "/toroot/dir/..", "/up/.."}) {
                SCOPED_TRACE(path);
                PathOut p;
                int fd = -1;
                ASSERT_EQ(chase(path, root.c_str(), CHASE_PREFIX_ROOT | CHASE_PARENT, p.put(), &fd), 1);
                OwnedFd owned{fd};
                EXPECT_EQ(std::string(p.get()), root);
                // CHASE_PARENT makes the descriptor refer to the parent of the result. Here the
                // path names the root and the descriptor is the root too, since nothing above it
                // may be reached.
                EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(root)));
        }
}

TEST_F(ChaseTree, SymlinkLimit) {
        PathOut p;
        // Starting at c1 the walk follows c1 to c31, which makes 31 links, and still succeeds. The
        // case below starts one link earlier and needs 32.
        EXPECT_EQ(chase("/chain/c1", root.c_str(), CHASE_PREFIX_ROOT, p.put(), nullptr), 1);
        EXPECT_EQ(std::string(p.get()), at("/etc/x"));

        // p still holds the successful result from above. It has to be put back to its initial
        // state, or untouched() could not tell whether the failing call wrote to it.
        p.reset();
        vxtest::Poisoned<int> fd;
        EXPECT_EQ(chase("/chain/c0", root.c_str(), CHASE_PREFIX_ROOT, p.put(), fd.put()), -ELOOP);
        EXPECT_TRUE(p.untouched());
        EXPECT_TRUE(fd.untouched());
        // A loop ends the same way.
        make_symlink("loop", at("/loop"));
        // This call has no CHASE_AT_RESOLVE_IN_ROOT and no path output, so the limit is shown to
        // hold for a descriptor-only request as well. The same fd is passed again, as it must
        // still be unwritten after the first failure.
        EXPECT_EQ(chaseat(root_fd.get(), "loop", ChaseFlags(0), nullptr, fd.put()), -ELOOP);
        EXPECT_TRUE(fd.untouched());
}

// Resolves paths relative to root_fd under one flag or a combination at a time. As an example,
// dir/sub/.. with CHASE_PARENT resolves to dir, so the path is "dir" while the descriptor is the
// parent of dir, the root. With CHASE_NONEXISTENT a missing tail is accepted, but dir/missing/../x
// is refused with -ENOENT because ".." follows a component that does not exist.
TEST_F(ChaseTree, FlagTable) {
        struct Case {
                const char *path;
                ChaseFlags flags;
                // 1 means that the path was resolved to the end. 0 means that the returned path
                // still has something open: a missing tail with CHASE_NONEXISTENT, or a further
                // step to take with CHASE_STEP. A negative value is an errno code.
                int ret;
                const char *want_path; // nullptr: not checked
                const char *want_fd;   // the inode the descriptor must be, below the root; nullptr: none asked
        } cases[] = {
                {"etc/x", ChaseFlags(0), 1, "etc/x", "/etc/x"},
                {"", ChaseFlags(0), 1, ".", ""},
                {"dir/file/", ChaseFlags(0), -ENOTDIR, nullptr, nullptr},
                {"../x", ChaseFlags(0), -EINVAL, nullptr, nullptr},
                {"dir/missing", ChaseFlags(0), -ENOENT, nullptr, nullptr},
                {"dir/missing/deeper", ChaseFlags(0), -ENOENT, nullptr, nullptr},
                // A missing tail.
                {"dir/missing", CHASE_NONEXISTENT, 0, "dir/missing", nullptr},
                {"dir/missing/deeper", CHASE_NONEXISTENT, 0, "dir/missing/deeper", nullptr},
                {"dir/missing/../x", CHASE_NONEXISTENT, -ENOENT, nullptr, nullptr},
                {"dir/file", CHASE_NONEXISTENT, 1, "dir/file", nullptr},
                // The parent.
                {"dir/file", CHASE_PARENT, 1, "dir/file", "/dir"},
                {"dir/missing", CHASE_PARENT, 1, "dir/missing", "/dir"},
                {"dir/missing/deeper", CHASE_PARENT, -ENOENT, nullptr, nullptr},
                {"dir/sub/..", CHASE_PARENT, 1, "dir", ""},
                {"dir/..", CHASE_PARENT, 1, ".", ""},
                {".", CHASE_PARENT, 1, ".", ""},
                {"dir/file/x", CHASE_PARENT, -ENOTDIR, nullptr, nullptr},
                {"dir/lnk", CHASE_PARENT, 1, "dir/file", "/dir"},
                {"dir/lnk", CHASE_PARENT | CHASE_NOFOLLOW_LAST, 1, "dir/lnk", "/dir"},
                // Trailing slashes.
                {"dir//", CHASE_TRAIL_SLASH, 1, "dir/", "/dir"},
                {"dir/.", CHASE_TRAIL_SLASH, 1, "dir/", "/dir"},
                {"dir/sub/../", CHASE_TRAIL_SLASH, 1, "dir/", "/dir"},
                {"dir/../", CHASE_TRAIL_SLASH, 1, "./", ""},
                {"dir/", ChaseFlags(0), 1, "dir", "/dir"},
                {"etc/x/", CHASE_TRAIL_SLASH, -ENOTDIR, nullptr, nullptr},
                // File names.
                {"dir/file", CHASE_EXTRACT_FILENAME, 1, "file", "/dir/file"},
                {"dir/sub/..", CHASE_EXTRACT_FILENAME, 1, "dir", "/dir"},
                {".", CHASE_EXTRACT_FILENAME, 1, ".", ""},
                // One step at a time.
                {"dir/lnk", CHASE_STEP, 0, "dir/file", nullptr},
                {"abs/../dir", CHASE_STEP, 0, "/etc/x/../dir", nullptr},
                {"dir/sub/../file", CHASE_STEP, 0, "dir/file", nullptr},
                {"dir/file", CHASE_STEP, 1, "dir/file", nullptr},
                // The final symlink itself.
                {"dir/lnk", CHASE_NOFOLLOW_LAST, 1, "dir/lnk", "/dir/lnk"},
                {"abs", CHASE_NOFOLLOW_LAST, 1, "abs", "/abs"},
                // Type checks.
                {"dir", CHASE_MUST_BE_DIRECTORY, 1, "dir", "/dir"},
                {"dir/file", CHASE_MUST_BE_DIRECTORY, -ENOTDIR, nullptr, nullptr},
                {"dir/file", CHASE_MUST_BE_REGULAR, 1, "dir/file", "/dir/file"},
                {"dir/lnk", CHASE_MUST_BE_REGULAR, 1, "dir/file", "/dir/file"},
                {"dir", CHASE_MUST_BE_REGULAR, -EISDIR, nullptr, nullptr},
                {"dir/lnk", CHASE_MUST_BE_REGULAR | CHASE_NOFOLLOW_LAST, -ELOOP, nullptr, nullptr},
                {"dir/lnk", CHASE_MUST_BE_DIRECTORY | CHASE_NOFOLLOW_LAST, -ELOOP, nullptr, nullptr},
                {"dir/missing", CHASE_MUST_BE_REGULAR | CHASE_NONEXISTENT, 0, "dir/missing", nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
                PathOut p;
                vxtest::Poisoned<int> pfd;
                // The descriptor is requested only in rows that name an expected inode. This is
                // more than a convenience: asking for one together with CHASE_NONEXISTENT or
                // CHASE_STEP trips an assertion, as RefusedCombinations shows.
                int r = chaseat(root_fd.get(), c.path, c.flags, p.put(), c.want_fd ? pfd.put() : nullptr);
                ASSERT_EQ(r, c.ret);
                if (r < 0) {
                        EXPECT_TRUE(pfd.untouched());
                        continue;
                }
                // Rows without a descriptor get a negative number, which is not a valid
                // descriptor. Handing the value to owned straight away means that a received
                // descriptor has an owner before the checks below run.
                int fd = c.want_fd ? pfd.take() : -EBADF;
                OwnedFd owned{fd};
                // The path is compared exactly, including its form. abs/../dir with CHASE_STEP
                // gives /etc/x/../dir: one link has been replaced by its target, the rest of the
                // path is appended unresolved, and the absolute target makes the whole result
                // absolute.
                if (c.want_path) {
                        EXPECT_EQ(std::string(p.get()), c.want_path);
                }
                if (c.want_fd) {
                        // Uses lstat() through the false argument, because the CHASE_NOFOLLOW_LAST
                        // rows expect the inode of the link itself. For the rows that name a file
                        // or directory, both calls give the same inode.
                        EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at(c.want_fd), false)));
                }
                // Without the path, the same answer.
                EXPECT_EQ(chaseat(root_fd.get(), c.path, c.flags, nullptr, nullptr), c.ret);
        }
}

// Runs in a child because the umask belongs to the whole process, and changing it here must not
// affect the other tests.
TEST_F(ChaseTree, MkdirCreatesIntermediateDirectories) {
        vxtest::run_in_child([&] {
                // With a mask of 0, the mode on disk is the mode that was requested. Under the
                // common 022, a request for 0777 would also end up as 0755 and the check below
                // could not tell the two apart.
                mode_t old = umask(0);
                PathOut p;
                int fd = -1;
                // Neither dir/a nor dir/a/b exists yet. Both are created on the way, while c is
                // the last component and CHASE_PARENT does not need it to exist. The call returns
                // 1 with the full path and a descriptor for dir/a/b.
                EXPECT_EQ(chaseat(root_fd.get(), "dir/a/b/c", CHASE_MKDIR_0755 | CHASE_PARENT, p.put(), &fd), 1);
                umask(old);
                OwnedFd owned{fd};
                EXPECT_EQ(std::string(p.get()), "dir/a/b/c");
                struct stat st = stat_of(at("/dir/a/b"));
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0755u);
                EXPECT_EQ(stat_of(at("/dir/a")).st_mode & 07777, 0755u);
                EXPECT_TRUE(same_inode(stat_of_fd(fd), st));
                // The last component must still be missing: creating intermediate directories does
                // not extend to the name that the caller is about to use.
                EXPECT_NE(access(at("/dir/a/b/c").c_str(), F_OK), 0);

                // With a missing tail allowed, the directories on the way are made, the last name is not.
                EXPECT_EQ(chaseat(root_fd.get(), "dir/m/n", CHASE_MKDIR_0755 | CHASE_NONEXISTENT, p.put(), nullptr), 0);
                EXPECT_EQ(std::string(p.get()), "dir/m/n");
                EXPECT_TRUE(S_ISDIR(stat_of(at("/dir/m")).st_mode));
                // Unlike m, the final n is a missing tail that CHASE_NONEXISTENT tolerates, which
                // is also why the call returned 0 instead of 1.
                EXPECT_NE(access(at("/dir/m/n").c_str(), F_OK), 0);
        });
}

// The descriptor-only shortcut applies the same checks and results as the full walk.
TEST_F(ChaseTree, DescriptorShortcut) {
        struct Case {
                const char *path;
                ChaseFlags flags;
                int ret;
                // Null in the failing rows, which leave the loop body before it is used.
                const char *want; // below the root
        } cases[] = {
                {"dir/file", ChaseFlags(0), 1, "/dir/file"},
                {"dir/lnk", ChaseFlags(0), 1, "/dir/file"},
                {"dir/lnk", CHASE_NOFOLLOW_LAST, 1, "/dir/lnk"},
                {"dir", CHASE_MUST_BE_REGULAR, -EISDIR, nullptr},
                {"dir/file", CHASE_MUST_BE_DIRECTORY, -ENOTDIR, nullptr},
                {"dir/file", CHASE_MUST_BE_REGULAR, 1, "/dir/file"},
                {"dir/file/", CHASE_TRAIL_SLASH, -ENOTDIR, nullptr},
                {"missing", ChaseFlags(0), -ENOENT, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                vxtest::Poisoned<int> pfd;
                // Passing no path output but a descriptor output is the combination under
                // examination here. Whatever route the call takes, the return values have to agree
                // with those in FlagTable, for instance -EISDIR for dir with
                // CHASE_MUST_BE_REGULAR.
                ASSERT_EQ(chaseat(root_fd.get(), c.path, c.flags, nullptr, pfd.put()), c.ret);
                if (c.ret < 0) {
                        EXPECT_TRUE(pfd.untouched());
                        continue;
                }
                int fd = pfd.take();
                OwnedFd owned{fd};
                // Compared without following, because the CHASE_NOFOLLOW_LAST row has to yield the
                // link dir/lnk and not the file behind it.
                EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at(c.want), false)));
                // F_GETFL reports the status flags of the open file and F_GETFD the flags of the
                // descriptor, so two calls are needed. O_PATH means the descriptor identifies the
                // object without giving read or write access, and FD_CLOEXEC keeps it from
                // surviving an exec.
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
                EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
}

// Needs the privilege to give files away with chown(). The ownership rule looks at each pair of
// neighbouring inodes on the walk: going from the root's owner to uid 65534 is allowed, but going
// from 65534 back to uid 0 ends with -ENOLINK.
TEST_F(ChaseTree, Refusals) {
        // A directory of another user holding a link to a root-owned file.
        ASSERT_EQ(mkdir(at("/user").c_str(), 0755), 0);
        make_symlink("/etc/x", at("/user/link"));
        write_file(at("/user/own"), "x");
        // Changes the directory only, not its entries. The link keeps its creator's ownership, so
        // user -> user/link is a step from 65534 to root. user/own is handed over separately
        // below, which makes it a step between equal owners.
        ASSERT_EQ(chown(at("/user").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(at("/user/own").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(at("/dir/file").c_str(), 65534, 65534), 0);

        struct Case {
                const char *path;
                ChaseFlags flags;
                int ret;
        } cases[] = {
                {"user/link", CHASE_SAFE_OWNERSHIP, -ENOLINK},
                {"user/own", CHASE_SAFE_OWNERSHIP, 1}, // same owner
                {"dir/file", CHASE_SAFE_OWNERSHIP, 1}, // out of a root-owned directory
                {"user/..", CHASE_SAFE_OWNERSHIP, -ENOLINK},
                {"user/link", ChaseFlags(0), 1},
                {"abs", CHASE_REFUSE_SYMLINKS, -EREMCHG},
                {"dir/lnk", CHASE_REFUSE_SYMLINKS, -EREMCHG},
                {"dir/lnk", CHASE_REFUSE_SYMLINKS | CHASE_NOFOLLOW_LAST, 1},
                {"dir/file", CHASE_REFUSE_SYMLINKS, 1},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                PathOut p;
                // CHASE_AT_RESOLVE_IN_ROOT is added to each row so that the absolute links lead
                // into the tree. user/link then resolves to 1 when the ownership check is off,
                // which shows that the refusal comes from the flag and not from a broken link.
                EXPECT_EQ(chaseat(root_fd.get(), c.path, c.flags | CHASE_AT_RESOLVE_IN_ROOT, p.put(), nullptr), c.ret);
                if (c.ret < 0) {
                        EXPECT_TRUE(p.untouched());
                }
        }
}

// The same kind of refusals as above, observed through the journal: silent by default, and one
// warning with an exact text when CHASE_LOG_REFUSALS is set. The expected ownership text needs
// root as the creator of the link and uid 65534 to be known as nobody.
TEST_F(ChaseTree, LogsRefusals) {
        ASSERT_EQ(mkdir(at("/user").c_str(), 0755), 0);
        make_symlink("/etc/x", at("/user/link"));
        ASSERT_EQ(chown(at("/user").c_str(), 65534, 65534), 0);
        const std::string r = root;

        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.private_tmp = false; // the tree is in the host's /tmp
        vxtest::with_journal(
                [&](vxtest::JournalListener &journal) {
                        // Quiet without the flag.
                        EXPECT_EQ(chase("/user/link", r.c_str(), CHASE_PREFIX_ROOT | CHASE_SAFE_OWNERSHIP, nullptr,
                                        nullptr),
                                  -ENOLINK);
                        // Draining before the table starts also confirms that no earlier message
                        // is left over which could be mistaken for one caused by the logging
                        // calls.
                        EXPECT_TRUE(journal.drain().empty());

                        struct Case {
                                const char *path;
                                ChaseFlags flags;
                                int ret;
                                // The text mixes two forms of a path: the two ends of the
                                // transition are absolute and include the root, while the path
                                // being resolved is shown relative to it, as user/link.
                                std::string message;
                        } cases[] = {
                                {"/user/link", CHASE_SAFE_OWNERSHIP, -ENOLINK,
                                 "Detected unsafe path transition " + r + "/user (owned by nobody) \u2192 " + r +
                                         "/user/link (owned by root) during canonicalization of user/link."},
                                {"/abs", CHASE_REFUSE_SYMLINKS, -EREMCHG,
                                 "Detected symlink where not symlink is allowed at " + r + "/abs, refusing."},
                        };
                        // CHASE_LOG_REFUSALS must not alter the outcome, so the return value is
                        // checked along with the message. Priority 4 is a warning in syslog
                        // numbering.
                        for (const Case &c : cases) {
                                EXPECT_EQ(chase(c.path, r.c_str(), CHASE_PREFIX_ROOT | CHASE_LOG_REFUSALS | c.flags,
                                                nullptr, nullptr),
                                          c.ret);
                                EXPECT_TRUE(
                                        vxtest::logged(journal, c.message, {{"PRIORITY", "4"}, {"ERRNO", nullptr}}));
                        }

                        // A path outside the root: warning with the flag, debug without.
                        for (bool warn : {true, false}) {
                                EXPECT_EQ(chase("/elsewhere", r.c_str(), warn ? CHASE_LOG_REFUSALS : ChaseFlags(0),
                                                nullptr, nullptr),
                                          -ECHRNG);
                                // The message is the same in both rounds and only its priority
                                // changes, from 4 (warning) to 7 (debug). The path is refused with
                                // -ECHRNG because, without CHASE_PREFIX_ROOT, it has to start with
                                // the root.
                                EXPECT_TRUE(vxtest::logged(journal,
                                                           "Specified path '/elsewhere' is outside of specified "
                                                           "root directory '" +
                                                                   r + "', refusing to resolve.",
                                                           {{"PRIORITY", warn ? "4" : "7"}}));
                        }
                },
                o);
}

// A plain path without links opens in one step; everything else is left to the walk.
TEST_F(ChaseTree, OpenUnresolved) {
        // The scratch root as the walk would resolve it, so that only the tree's own links count.
        Owned<char, free> real{realpath(root.c_str(), nullptr)};
        ASSERT_TRUE(real);
        // Copies the resolved path into a string so that the cases can append to it. realpath()
        // returns memory from malloc(), which real releases with free.
        std::string r = real.get();
        // A symlink at any position gives -ELOOP, as in toroot/etc, where it is not the last
        // component; O_NOFOLLOW alone would cover just the last one. Paths that are relative, or
        // contain "..", ".", a doubled slash or a trailing slash, give -EINVAL even though their
        // targets exist.
        struct Case {
                std::string path;
                int r; // 0: opened
        } cases[] = {
                {r + "/dir/file", 0},           {r + "/dir/sub", 0},           {r + "/dir/lnk", -ELOOP},
                {r + "/abs", -ELOOP},           {r + "/toroot/etc", -ELOOP},   {r + "/dir/missing", -ENOENT},
                {r + "/missing/file", -ENOENT}, {r + "/dir/file/x", -ENOTDIR}, {r + "/dir/../dir/file", -EINVAL},
                {r + "/dir/./file", -EINVAL},   {r + "/dir//file", -EINVAL},   {r + "/dir/sub/", -EINVAL},
                {"dir/file", -EINVAL},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                int fd = open_unresolved(c.path.c_str(), O_PATH | O_CLOEXEC);
                // Takes charge of the result before it is examined, so an unexpected success in a
                // row that should fail does not leave a descriptor without an owner.
                OwnedFd owned{fd};
                if (c.r < 0) {
                        EXPECT_EQ(fd, c.r);
                        continue;
                }
                // Descriptors 0 to 2 are the standard streams, so a valid result has to lie above
                // them and not merely be non-negative.
                ASSERT_GT(fd, 2);
                EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(c.path)));
        }
}

// Runs in a child because the working directory, changed further down, is shared by the whole
// process. The expected strings take the scratch root and /tmp to be free of symlinks, since a
// resolution without a root would otherwise return different spellings.
TEST_F(ChaseTree, ChaseAgainstChaseat) {
        vxtest::run_in_child([&] {
                PathOut p;
                EXPECT_EQ(chase(at("/dir/file").c_str(), root.c_str(), ChaseFlags(0), p.put(), nullptr), 1);
                EXPECT_EQ(std::string(p.get()), at("/dir/file"));

                // Without a root, paths are absolute; ".." at the host root stays there.
                for (const char *none : {(const char *) nullptr, "", "/", "//"}) {
                        // All four spellings count as "no root", so the host's own root applies
                        // and the scratch directory is just part of the path. The ".." is resolved
                        // by the walk, giving the root followed by /etc/x.
                        EXPECT_EQ(chase(at("/dir/../etc/x").c_str(), none, ChaseFlags(0), p.put(), nullptr), 1);
                        EXPECT_EQ(std::string(p.get()), at("/etc/x"));
                }
                // Both ".." are taken at the host's root, whose parent is itself, so the walk is
                // still there when it reaches tmp.
                EXPECT_EQ(chase("/../../tmp", nullptr, ChaseFlags(0), p.put(), nullptr), 1);
                EXPECT_STREQ(p.get(), "/tmp");
                EXPECT_EQ(chaseat(AT_FDCWD, "/..", ChaseFlags(0), p.put(), nullptr), 1);
                EXPECT_STREQ(p.get(), "/");
                // An absolute link without a root leaves the starting directory: the result turns absolute.
                EXPECT_EQ(chaseat(root_fd.get(), "toroot/tmp", ChaseFlags(0), p.put(), nullptr), 1);
                // toroot leads to "/", which here means the host's root because
                // CHASE_AT_RESOLVE_IN_ROOT is not set. The result cannot be expressed relative to
                // root_fd any more, so it is returned as /tmp and not tmp.
                EXPECT_STREQ(p.get(), "/tmp");

                // The root itself, with and without the trailing slash.
                EXPECT_EQ(chase(root.c_str(), root.c_str(), ChaseFlags(0), p.put(), nullptr), 1);
                EXPECT_EQ(std::string(p.get()), root);
                EXPECT_EQ(chase((root + "/").c_str(), root.c_str(), CHASE_TRAIL_SLASH, p.put(), nullptr), 1);
                EXPECT_EQ(std::string(p.get()), root + "/");
                // However many slashes end the path, the result carries exactly one: /dir//
                // becomes /dir/. The root "/" is a special case below, as it already ends in a
                // slash and must not become "//".
                EXPECT_EQ(chase(at("/dir//").c_str(), root.c_str(), CHASE_TRAIL_SLASH, p.put(), nullptr), 1);
                EXPECT_EQ(std::string(p.get()), at("/dir/"));
                EXPECT_EQ(chase("/", nullptr, CHASE_TRAIL_SLASH, p.put(), nullptr), 1);
                EXPECT_STREQ(p.get(), "/");
                EXPECT_EQ(chase(at("/dir/file").c_str(), root.c_str(), CHASE_EXTRACT_FILENAME, p.put(), nullptr), 1);
                EXPECT_STREQ(p.get(), "file");
                // The host root has no file name of its own, so "." stands in for it. Callers can
                // use that name relative to the directory.
                EXPECT_EQ(chase("/", nullptr, CHASE_EXTRACT_FILENAME, p.put(), nullptr), 1);
                EXPECT_STREQ(p.get(), ".");
                EXPECT_EQ(chase(at("/dir/lnk").c_str(), root.c_str(), CHASE_STEP, p.put(), nullptr), 0);
                EXPECT_EQ(std::string(p.get()), at("/dir/file"));
                // A step over an absolute link gives a path with the root put in front again, so
                // the caller can pass it back to chase() with the same root. The chaseat() rows in
                // FlagTable return the bare /etc/x instead.
                EXPECT_EQ(chase(at("/abs").c_str(), root.c_str(), CHASE_STEP, p.put(), nullptr), 0);
                EXPECT_EQ(std::string(p.get()), at("/etc/x"));

                // A root given relative to the current directory.
                ASSERT_EQ(chdir("/tmp"), 0);
                // Cuts off "/tmp/", five characters, so /tmp/abc would become abc and name the
                // same directory from the new working directory. This depends on the scratch root
                // lying directly or deeper under /tmp. The result of the call below is absolute
                // all the same.
                const std::string rel = root.substr(strlen("/tmp/"));
                EXPECT_EQ(chase("/abs", rel.c_str(), CHASE_PREFIX_ROOT, p.put(), nullptr), 1);
                EXPECT_EQ(std::string(p.get()), at("/etc/x"));

                // Failures leave the outputs alone.
                p.reset();
                vxtest::Poisoned<int> fd;
                // Four failures in a row share the same outputs: an empty path, a path outside the
                // root, a missing file and a missing root. In the last one the missing root is
                // what gets reported, although /x also lies outside it.
                EXPECT_EQ(chase("", root.c_str(), ChaseFlags(0), p.put(), fd.put()), -EINVAL);
                EXPECT_EQ(chase("/elsewhere", root.c_str(), ChaseFlags(0), p.put(), fd.put()), -ECHRNG);
                EXPECT_EQ(chase(at("/missing").c_str(), root.c_str(), ChaseFlags(0), p.put(), fd.put()), -ENOENT);
                EXPECT_EQ(chase("/x", "/nonexistent-root-dir", ChaseFlags(0), p.put(), fd.put()), -ENOENT);
                // One check after the four calls is enough, because a write by any of them would
                // still show here.
                EXPECT_TRUE(p.untouched());
                EXPECT_TRUE(fd.untouched());

                // A missing tail under the root keeps the root as prefix.
                EXPECT_EQ(chase(at("/dir/missing/deeper").c_str(), root.c_str(), CHASE_NONEXISTENT, p.put(), nullptr),
                          0);
                EXPECT_EQ(std::string(p.get()), at("/dir/missing/deeper"));
        });
}

TEST_F(ChaseTree, PrefixRootAndExtractFilename) {
        // Describes a join of root and path done on the text: "." gives the root itself, ./x loses
        // its dot, and an absolute path comes back unchanged. The root need not exist, but a null
        // root or "/" leaves nothing to prefix and gives -EINVAL.
        struct PrefixCase {
                const char *path;
                const char *root; // "@" the tree's root
                int ret;
                std::string want;
        } prefix_cases[] = {
                {"etc/x", "@", 0, at("/etc/x")},
                {".", "@", 0, root},
                {"./x", "@", 0, at("/x")},
                {"/abs", "@", 0, "/abs"},
                {"x", nullptr, -EINVAL, ""},
                {"x", "/", -EINVAL, ""},
                {"x", "/nonexistent-root-dir", 0, "/nonexistent-root-dir/x"},
        };
        for (const PrefixCase &c : prefix_cases) {
                SCOPED_TRACE(c.path);
                // Replaces the marker by the tree's root and passes other values through, null
                // included. The null test has to come first, since constructing a std::string from
                // a null pointer is undefined.
                const char *rt = c.root && std::string(c.root) == "@" ? root.c_str() : c.root;
                PathOut p;
                EXPECT_EQ(chaseat_prefix_root(c.path, rt, p.put()), c.ret);
                if (c.ret < 0)
                        EXPECT_TRUE(p.untouched());
                else
                        EXPECT_EQ(std::string(p.get()), c.want);
        }

        struct FilenameCase {
                std::string path;
                const char *root;
                // On success this is either 0 or O_DIRECTORY. The latter reports that the path
                // ended in a slash and so has to be a directory: dir/ yields the name "dir" with
                // O_DIRECTORY, while dir/file yields "file" with 0.
                int ret;
                const char *want;
        } filename_cases[] = {
                {"/a/b", nullptr, 0, "b"},
                {"/", nullptr, 0, "."},
                {at("/dir/file"), "@", 0, "file"},
                {at("/dir/"), "@", O_DIRECTORY, "dir"},
                {root, "@", 0, "."},
                {"rel/x", nullptr, -EINVAL, nullptr},
                {"/elsewhere/x", "@", -EINVAL, nullptr},
                {"/nonexistent-root-dir/x", "/nonexistent-root-dir", 0, "x"},
        };
        for (const FilenameCase &c : filename_cases) {
                SCOPED_TRACE(c.path);
                const char *rt = c.root && std::string(c.root) == "@" ? root.c_str() : c.root;
                PathOut p;
                // The root serves as a prefix to compare with and does not have to exist, as the
                // last row shows. A path equal to the root has no name below it and gives ".". A
                // path outside it gives -EINVAL here, where chase() reports -ECHRNG.
                EXPECT_EQ(chase_extract_filename(c.path.c_str(), rt, p.put()), c.ret);
                if (c.ret < 0)
                        EXPECT_TRUE(p.untouched());
                else
                        EXPECT_STREQ(p.get(), c.want);
        }
}

TEST_F(ChaseTree, OpenUnderRoot) {
        vxtest::run_in_child([&] {
                // Fixes the mask so that the modes expected below do not depend on the
                // environment. An inherited 077, for example, would turn 0644 into 0600. The child
                // process keeps the change away from the other tests.
                mode_t old = umask(022);

                // O_CREAT makes the file inside the root, even through an absolute link that dangles there.
                make_symlink("/created-by-link", at("/newlink"));
                PathOut p;
                int fd = chase_and_open("/newlink", root.c_str(), CHASE_PREFIX_ROOT, O_CREAT | O_WRONLY | O_CLOEXEC,
                                        p.put());
                // ASSERT returns from the lambda, so the steps after a failed open are skipped and
                // no negative descriptor reaches close() here.
                ASSERT_GE(fd, 0);
                close(fd);
                EXPECT_EQ(std::string(p.get()), at("/created-by-link"));
                EXPECT_EQ(stat_of(at("/created-by-link")).st_mode & 07777, 0644u);
                // The link's text taken literally names a file in the host's root directory. Its
                // absence shows that the creation followed the link inside the scratch root and
                // nowhere else.
                EXPECT_NE(access("/created-by-link", F_OK), 0);

                // O_CREAT together with O_DIRECTORY requests a new directory, which open() does
                // not offer on its own. The result is a descriptor for the directory that was just
                // made.
                fd = chase_and_open(at("/newdir").c_str(), root.c_str(), ChaseFlags(0),
                                    O_CREAT | O_DIRECTORY | O_CLOEXEC, nullptr);
                ASSERT_GE(fd, 0);
                close(fd);
                EXPECT_EQ(stat_of(at("/newdir")).st_mode & 07777, 0755u);
                umask(old);

                // The file is opened, also when only its name is wanted back.
                fd = chase_and_open(at("/dir/file").c_str(), root.c_str(), CHASE_EXTRACT_FILENAME, O_RDONLY | O_CLOEXEC,
                                    p.put());
                ASSERT_GE(fd, 0);
                EXPECT_STREQ(p.get(), "file");
                // CHASE_EXTRACT_FILENAME shortens the returned string to "file" but has no bearing
                // on what is opened: the descriptor is the file itself, not the directory
                // containing it.
                EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at("/dir/file"))));
                close(fd);

                // Type checks apply to the file, not to the parent the resolution stops at.
                fd = chase_and_open(at("/dir/file").c_str(), root.c_str(), CHASE_MUST_BE_REGULAR, O_RDONLY | O_CLOEXEC,
                                    nullptr);
                EXPECT_GE(fd, 0);
                close(fd);
                // p still holds "file" from the earlier call and has to be cleared before it can
                // show that the failing call left it alone.
                p.reset();
                EXPECT_EQ(chase_and_open(at("/dir").c_str(), root.c_str(), CHASE_MUST_BE_REGULAR, O_RDONLY | O_CLOEXEC,
                                         p.put()),
                          -EISDIR);
                // The same request without a root. Both forms must refuse a directory with
                // -EISDIR, although opening one with O_RDONLY would succeed as far as the kernel
                // is concerned.
                EXPECT_EQ(chase_and_open(at("/dir").c_str(), nullptr, CHASE_MUST_BE_REGULAR, O_RDONLY | O_CLOEXEC,
                                         nullptr),
                          -EISDIR);
                EXPECT_TRUE(p.untouched());

                // With the caller's CHASE_PARENT, the parent is opened.
                fd = chase_and_open(at("/dir/file").c_str(), root.c_str(), CHASE_PARENT, O_PATH | O_CLOEXEC, nullptr);
                ASSERT_GE(fd, 0);
                // The descriptor is dir, not dir/file: a CHASE_PARENT set by the caller changes
                // what is opened, in contrast to the calls above.
                EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at("/dir"))));
                close(fd);

                // The shortcut: a final symlink fails with the kernel's error for O_NOFOLLOW.
                EXPECT_EQ(chase_and_open(at("/dir/lnk").c_str(), nullptr, CHASE_NOFOLLOW_LAST, O_RDONLY | O_CLOEXEC,
                                         nullptr),
                          -ELOOP);
                // The counterpart of the refusal above: without CHASE_NOFOLLOW_LAST the same link
                // is followed and the file behind it opens.
                fd = chase_and_open(at("/dir/lnk").c_str(), nullptr, ChaseFlags(0), O_RDONLY | O_CLOEXEC, nullptr);
                ASSERT_GE(fd, 0);
                close(fd);
                // Under a root a final symlink is followed by the resolution, then opened without following.
                fd = chase_and_open("/dir/lnk", root.c_str(), CHASE_PREFIX_ROOT, O_RDONLY | O_CLOEXEC, nullptr);
                ASSERT_GE(fd, 0);
                EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at("/dir/file"))));
                close(fd);
        });
}

TEST_F(ChaseTree, OpenAt) {
        // "/" relative to a directory is that directory.
        int fd = chase_and_openat(root_fd.get(), "/", ChaseFlags(0), O_PATH | O_DIRECTORY | O_CLOEXEC, nullptr);
        ASSERT_GE(fd, 0);
        // An absolute path passed along with a directory descriptor starts at that directory here.
        // Plain openat() would ignore the descriptor and open the host's root instead.
        EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(root)));
        close(fd);

        // So is a path that climbs back to it.
        fd = chase_and_openat(root_fd.get(), "dir/..", ChaseFlags(0), O_PATH | O_DIRECTORY | O_CLOEXEC, nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(root)));
        close(fd);

        PathOut p;
        // The absolute link is taken relative to root_fd, and the returned path is relative as
        // well: etc/x without a leading slash, ready for use with the same descriptor.
        fd = chase_and_openat(root_fd.get(), "abs", CHASE_AT_RESOLVE_IN_ROOT, O_RDONLY | O_CLOEXEC, p.put());
        ASSERT_GE(fd, 0);
        EXPECT_STREQ(p.get(), "etc/x");
        EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at("/etc/x"))));
        close(fd);

        fd = chase_and_openat(root_fd.get(), "dir/file", CHASE_EXTRACT_FILENAME, O_RDONLY | O_CLOEXEC, p.put());
        ASSERT_GE(fd, 0);
        EXPECT_STREQ(p.get(), "file");
        EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at("/dir/file"))));
        close(fd);

        EXPECT_EQ(chase_and_openat(root_fd.get(), "dir/missing", ChaseFlags(0), O_RDONLY | O_CLOEXEC, nullptr),
                  -ENOENT);
        // Here a component on the way is missing, in the call above the last one. Both give
        // -ENOENT, as O_CREAT is not set and nothing is created.
        EXPECT_EQ(chase_and_openat(root_fd.get(), "missing/x", ChaseFlags(0), O_RDONLY | O_CLOEXEC, nullptr), -ENOENT);
}

TEST_F(ChaseTree, OtherActions) {
        // stat
        vxtest::Poisoned<struct stat> failed;
        PathOut p;
        EXPECT_EQ(chase_and_stat("/missing", root.c_str(), CHASE_PREFIX_ROOT, p.put(), failed.put()), -ENOENT);
        EXPECT_TRUE(p.untouched());
        // The stat buffer follows the same rule as the path: it is written on success only, so a
        // caller may keep earlier contents across a failure.
        EXPECT_TRUE(failed.untouched());
        struct stat st = {};
        EXPECT_EQ(chase_and_stat("/abs", root.c_str(), CHASE_PREFIX_ROOT, p.put(), &st), 0);
        EXPECT_EQ(std::string(p.get()), at("/etc/x"));
        EXPECT_TRUE(same_inode(st, stat_of(at("/etc/x"))));
        EXPECT_EQ(chase_and_statat(root_fd.get(), "dir/lnk", CHASE_NOFOLLOW_LAST, nullptr, &st), 0);
        // The stat data describes the link and not dir/file. The next call repeats this with no
        // root at all, where the result has to be the same.
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(chase_and_stat(at("/dir/lnk").c_str(), nullptr, CHASE_NOFOLLOW_LAST, nullptr, &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));

        // access
        EXPECT_EQ(chase_and_access("/abs", root.c_str(), CHASE_PREFIX_ROOT, F_OK, nullptr), 0);
        EXPECT_EQ(chase_and_accessat(root_fd.get(), "missing", ChaseFlags(0), F_OK, nullptr), -ENOENT);
        // R_OK is checked on the file that was reached, whereas F_OK in the calls above asks for
        // existence alone.
        EXPECT_EQ(chase_and_access(at("/dir/file").c_str(), nullptr, ChaseFlags(0), R_OK, nullptr), 0);

        // directory streams
        DIR *d = nullptr;
        // toroot points to "/", which stays inside the scratch root, so the stream lists the
        // tree's dir. On success the caller owns d and has to close it.
        ASSERT_EQ(chase_and_opendir("/toroot/dir", root.c_str(), CHASE_PREFIX_ROOT, p.put(), &d), 0);
        EXPECT_EQ(std::string(p.get()), at("/dir"));
        std::vector<std::string> names;
        // Collects the names first because readdir() returns them in no particular order and
        // includes "." and "..". The loop ends at the null pointer that marks the end of the
        // directory.
        while (struct dirent *de = readdir(d))
                names.push_back(de->d_name);
        closedir(d);
        EXPECT_EQ(std::count(names.begin(), names.end(), "file"), 1);
        vxtest::Poisoned<DIR *> no_dir;
        // The path resolves without trouble, but a regular file cannot be read as a directory, so
        // the failure comes as -ENOTDIR and the output pointer stays unwritten.
        EXPECT_EQ(chase_and_opendirat(root_fd.get(), "dir/file", ChaseFlags(0), nullptr, no_dir.put()), -ENOTDIR);
        EXPECT_TRUE(no_dir.untouched());

        // streams
        FILE *f = nullptr;
        ASSERT_EQ(chase_and_fopen_unlocked("/abs", root.c_str(), CHASE_PREFIX_ROOT, "re", p.put(), &f), 0);
        EXPECT_EQ(fgetc(f), 'x');
        fclose(f);
        // "q" is not an fopen() mode, since a mode has to begin with r, w or a, so the call fails
        // with -EINVAL even though the file exists. The "e" in the valid modes sets close-on-exec.
        EXPECT_EQ(chase_and_fopen_unlocked("/abs", root.c_str(), CHASE_PREFIX_ROOT, "q", nullptr, &f), -EINVAL);
        // Mode "w" implies creation, so dir/new may be missing beforehand. The returned path names
        // it relative to root_fd.
        ASSERT_EQ(chase_and_fopenat_unlocked(root_fd.get(), "dir/new", ChaseFlags(0), "we", p.put(), &f), 0);
        EXPECT_STREQ(p.get(), "dir/new");
        fputs("hello", f);
        // Closing flushes the buffer. Before this, the five bytes of "hello" may exist only in
        // memory and the size checked below would not be reliable.
        fclose(f);
        EXPECT_EQ(stat_of(at("/dir/new")).st_size, 5);

        // parent
        OwnedStr name;
        int fd = chase_and_open_parent(at("/dir/file").c_str(), root.c_str(), ChaseFlags(0), name.put());
        ASSERT_GE(fd, 0);
        // The call splits the result in two: a descriptor for the parent directory and the last
        // name, which together can be used with calls of the openat() family.
        EXPECT_STREQ(name.get(), "file");
        EXPECT_TRUE(same_inode(stat_of_fd(fd), stat_of(at("/dir"))));
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
        close(fd);
        // The last component may be missing because only its parent is opened. That makes the pair
        // usable for creating a file as well.
        fd = chase_and_open_parent_at(root_fd.get(), "dir/missing", ChaseFlags(0), name.put());
        ASSERT_GE(fd, 0);
        EXPECT_STREQ(name.get(), "missing");
        close(fd);
}

// Removal acts on the last component itself, so a final symlink is not followed and its target
// survives. Links earlier in the path are a matter for the normal resolution.
TEST_F(ChaseTree, UnlinkRemovesTheLink) {
        PathOut p;
        EXPECT_EQ(chase_and_unlink("/dir/lnk", root.c_str(), CHASE_PREFIX_ROOT, 0, p.put()), 0);
        EXPECT_EQ(std::string(p.get()), at("/dir/lnk"));
        // access() follows links, but /dir/file still exists, as the next check confirms. A
        // failure here therefore means that the link is gone, not that it dangles.
        EXPECT_NE(access(at("/dir/lnk").c_str(), F_OK), 0);
        EXPECT_EQ(access(at("/dir/file").c_str(), F_OK), 0);

        // An absolute link under the root is removed itself, never what it names on the host.
        EXPECT_EQ(chase_and_unlinkat(root_fd.get(), "abs", CHASE_AT_RESOLVE_IN_ROOT, 0, nullptr), 0);
        // Has to look without following. The link's text is /etc/x, which the kernel would seek on
        // the host, so a following check could fail even with the link still in place.
        EXPECT_NE(faccessat(root_fd.get(), "abs", F_OK, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(access(at("/etc/x").c_str(), F_OK), 0);

        // AT_REMOVEDIR turns the call into rmdir(), which requires an empty directory. SetUp puts
        // nothing into dir/sub.
        EXPECT_EQ(chase_and_unlinkat(root_fd.get(), "dir/sub", ChaseFlags(0), AT_REMOVEDIR, nullptr), 0);
        EXPECT_NE(access(at("/dir/sub").c_str(), F_OK), 0);

        p.reset();
        EXPECT_EQ(chase_and_unlink("/dir/missing", root.c_str(), CHASE_PREFIX_ROOT, 0, p.put()), -ENOENT);
        // Without AT_REMOVEDIR, Linux refuses to unlink a directory with -EISDIR. As in the
        // failure before it, p must stay unwritten, which is why it was reset first.
        EXPECT_EQ(chase_and_unlink("/dir", root.c_str(), CHASE_PREFIX_ROOT, 0, p.put()), -EISDIR);
        EXPECT_TRUE(p.untouched());
}

// The rule behind CHASE_SAFE_OWNERSHIP, reduced to two owners: leaving root for anyone is fine,
// staying with one owner is fine, and any other change is unsafe. So 0 -> 1000 passes while 1000
// -> 0 and 1000 -> 1001 do not.
TEST(Chase, UnsafeTransition) {
        struct stat a = {}, b = {};
        struct Case {
                uid_t a, b;
                bool unsafe;
        } cases[] = {
                {0, 0, false}, {0, 1000, false}, {1000, 1000, false}, {1000, 0, true}, {1000, 1001, true},
        };
        for (const Case &c : cases) {
                a.st_uid = c.a;
                b.st_uid = c.b;
                EXPECT_EQ(unsafe_transition(&a, &b), c.unsafe) << c.a << " -> " << c.b;
        }
        // The return value is -ENOLINK even with invalid descriptors and no CHASE_LOG_REFUSALS, so
        // a caller can return the result of this call directly as its error.
        EXPECT_EQ(log_unsafe_transition(-1, -1, "x", ChaseFlags(0)), -ENOLINK);
}

// Contradictory flags and missing mandatory outputs are programming errors and abort the process
// instead of returning an errno code. GoogleTest runs suites whose name ends in DeathTest before
// the others.
TEST(ChaseDeathTest, RefusedCombinations) {
        struct Case {
                // Wrapped in a function so that building the table does not run the call. It is
                // executed inside EXPECT_DEATH, in a child process that is expected to die.
                std::function<int()> call;
                // The asserted expression as it appears in the message, including its spacing. It
                // tells which check fired, so changing the wording of an assertion means changing
                // the entry here.
                const char *text;
        } cases[] = {
                {[] { return chaseat(AT_FDCWD, "x", CHASE_PREFIX_ROOT, nullptr, nullptr); },
                 "!(flags & CHASE_PREFIX_ROOT)"},
                {[] {
                         return chaseat(AT_FDCWD, "x", CHASE_MUST_BE_DIRECTORY | CHASE_MUST_BE_REGULAR, nullptr,
                                        nullptr);
                 },
                 "!FLAGS_SET(flags, CHASE_MUST_BE_DIRECTORY|CHASE_MUST_BE_REGULAR)"},
                {[] { return chaseat(AT_FDCWD, "x", CHASE_STEP | CHASE_EXTRACT_FILENAME, nullptr, nullptr); },
                 "!FLAGS_SET(flags, CHASE_STEP|CHASE_EXTRACT_FILENAME)"},
                {[] { return chaseat(AT_FDCWD, "x", CHASE_TRAIL_SLASH | CHASE_EXTRACT_FILENAME, nullptr, nullptr); },
                 "!FLAGS_SET(flags, CHASE_TRAIL_SLASH|CHASE_EXTRACT_FILENAME)"},
                {[] { return chaseat(AT_FDCWD, "x", CHASE_MKDIR_0755, nullptr, nullptr); },
                 "!(flags & CHASE_MKDIR_0755) || (flags & (CHASE_NONEXISTENT|CHASE_PARENT))"},
                {[] { return chaseat(-5, "x", ChaseFlags(0), nullptr, nullptr); }, "dir_fd >= 0 || dir_fd == AT_FDCWD"},
                {[] {
                         // Left without a value on purpose of the call: only its address matters,
                         // because the assertion fires before a descriptor could be stored.
                         int fd;
                         return chaseat(AT_FDCWD, "x", CHASE_NONEXISTENT, nullptr, &fd);
                 },
                 "!ret_fd || !(flags & (CHASE_NONEXISTENT|CHASE_STEP))"},
                {[] {
                         int fd;
                         return chase("/x", nullptr, CHASE_STEP, nullptr, &fd);
                 },
                 "!ret_fd || !(flags & (CHASE_NONEXISTENT|CHASE_STEP))"},
                {[] { return chase(nullptr, nullptr, ChaseFlags(0), nullptr, nullptr); }, "path"},
                {[] { return chase_and_open("/x", nullptr, CHASE_NONEXISTENT, O_RDONLY, nullptr); },
                 "!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP))"},
                {[] { return chase_and_openat(AT_FDCWD, "/x", CHASE_STEP, O_RDONLY, nullptr); },
                 "!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP))"},
                {[] { return chase_and_unlink("/x", nullptr, CHASE_PARENT, 0, nullptr); },
                 "!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT))"},
                {[] {
                         // As with the descriptors above, a non-null output is supplied so that
                         // the flags are what the call is rejected for.
                         FILE *f;
                         return chase_and_fopen_unlocked("/x", nullptr, CHASE_PARENT, "re", nullptr, &f);
                 },
                 "!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT))"},
                {[] { return chase_and_stat("/", nullptr, ChaseFlags(0), nullptr, nullptr); }, "ret_stat"},
                {[] { return chase_and_opendirat(AT_FDCWD, "/", ChaseFlags(0), nullptr, nullptr); }, "ret_dir"},
                {[] { return chase_and_fopen_unlocked("/", nullptr, ChaseFlags(0), "re", nullptr, nullptr); },
                 "ret_file"},
                {[] { return chase_and_access(nullptr, nullptr, ChaseFlags(0), F_OK, nullptr); }, "path"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.text);
                // The statement runs in a child process, so the abort does not end the loop.
                // Matching the text as well as the death keeps a crash for some other reason from
                // passing as the expected refusal.
                EXPECT_DEATH(c.call(), assertion_failed(c.text));
        }
}

} // namespace
