// Directory creation: checked single directories, missing parents, whole paths, paths below a root.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "fs-util.h"
#include "label.h"
#include "log-listeners.h"
#include "log.h"
#include "mkdir.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using namespace std::chrono_literals;
using vxtest::assertion_failed;
using vxtest::exists;
using vxtest::lstat_of;
using vxtest::make_dir;
using vxtest::make_file;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::TempDir;

// The value chown() takes as "leave unchanged". Here it means that no particular owner is asked
// for.
constexpr uid_t NO_UID = (uid_t) -1;
constexpr gid_t NO_GID = (gid_t) -1;
// C++ doesn't convert a plain 0 to an enum, so the empty flag set needs the cast.
constexpr MkdirFlags NO_FLAGS = (MkdirFlags) 0;

// Gives each test a fresh directory that can be reached in two ways: by absolute path through
// at(), and by names relative to dfd.
class Scratch : public testing::Test {
      protected:
        void SetUp() override {
                dfd = OwnedFd{open(tmp.path().c_str(), O_DIRECTORY | O_CLOEXEC)};
                // A fatal failure in SetUp() makes gtest skip the test body, so the tests can use
                // dfd without checking it.
                ASSERT_TRUE(dfd);
        }
        std::string at(const std::string &name) const { return tmp / name; }

        // Declared before dfd, because members are destroyed in reverse order: the descriptor is
        // closed before the directory object goes away.
        TempDir tmp{"test-mkdir"};
        OwnedFd dfd;
};

// What is at "d" before the call.
enum class Existing { None, Dir0755, File, LinkToDir, DanglingLink };

// One call of mkdirat_safe() on the name "d". When creates is set, result is ignored and the
// expected value is worked out from the umask and the owner, since the same row runs under two
// umasks.
struct SafeCase {
        const char *name;
        Existing existing;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        MkdirFlags flags;
        bool creates;      // result 1 when the umask or the owner made a change, else 0
        int result;        // when nothing is created
        const char *check; // what must then be a directory of check_mode and owner, or nullptr
        mode_t check_mode;
        // New directories belong to root unless a row says otherwise, so the tests expect to run
        // as uid 0 and gid 0.
        uid_t check_uid = 0;
        gid_t check_gid = 0;
};

// An existing directory is refused when it has permission bits beyond those requested: 0755
// against 0700 has 055 too many and gives -EEXIST, while 0755 against 0777 has none and gives 0. A
// symlink counts as "not a directory" unless MKDIR_SAFE_FOLLOW is set. MKDIR_SAFE_ACCEPT_EXISTING
// turns all these refusals into 0, even for a file. The id 65535 is treated like an unset one, so
// that row expects the owner to stay 0.
const SafeCase safe_cases[] = {
        {"new 0777", Existing::None, 0777, NO_UID, NO_GID, NO_FLAGS, true, 0, "d", 0777},
        {"new 0700", Existing::None, 0700, NO_UID, NO_GID, NO_FLAGS, true, 0, "d", 0700},
        {"new with owner", Existing::None, 0750, 1, 2, NO_FLAGS, true, 0, "d", 0750, 1, 2},
        {"new, invalid ids ignored", Existing::None, 0755, 65535, NO_GID, NO_FLAGS, true, 0, "d", 0755},
        {"too permissive", Existing::Dir0755, 0700, NO_UID, NO_GID, NO_FLAGS, false, -EEXIST, "d", 0755},
        {"less permissive than asked", Existing::Dir0755, 0777, NO_UID, NO_GID, NO_FLAGS, false, 0, "d", 0755},
        {"same mode", Existing::Dir0755, 0755, NO_UID, NO_GID, NO_FLAGS, false, 0, "d", 0755},
        {"right owner", Existing::Dir0755, 0755, 0, 0, NO_FLAGS, false, 0, "d", 0755},
        {"wrong owner", Existing::Dir0755, 0755, 1, NO_GID, NO_FLAGS, false, -EEXIST, "d", 0755},
        {"wrong group", Existing::Dir0755, 0755, NO_UID, 2, NO_FLAGS, false, -EEXIST, "d", 0755},
        {"too permissive, accepted", Existing::Dir0755, 0700, 1, 2, MKDIR_SAFE_ACCEPT_EXISTING, false, 0, "d", 0755},
        {"file", Existing::File, 0755, NO_UID, NO_GID, NO_FLAGS, false, -ENOTDIR, nullptr, 0},
        {"file, accepted", Existing::File, 0755, NO_UID, NO_GID, MKDIR_SAFE_ACCEPT_EXISTING, false, 0, nullptr, 0},
        {"link to dir, not followed", Existing::LinkToDir, 0755, NO_UID, NO_GID, NO_FLAGS, false, -ENOTDIR, nullptr, 0},
        {"link to dir, followed", Existing::LinkToDir, 0755, NO_UID, NO_GID, MKDIR_SAFE_FOLLOW, false, 0, "target",
         0755},
        {"link to too permissive dir", Existing::LinkToDir, 0700, NO_UID, NO_GID, MKDIR_SAFE_FOLLOW, false, -EEXIST,
         "target", 0755},
        {"dangling link, followed", Existing::DanglingLink, 0711, 1, 2, MKDIR_SAFE_FOLLOW, true, 0, "target", 0711, 1,
         2},
        {"dangling link, not followed", Existing::DanglingLink, 0711, NO_UID, NO_GID, NO_FLAGS, false, -ENOTDIR,
         nullptr, 0},
        {"dangling link, accepted", Existing::DanglingLink, 0711, NO_UID, NO_GID, MKDIR_SAFE_ACCEPT_EXISTING, false, 0,
         nullptr, 0},
};

TEST_F(Scratch, MkdiratSafeUnderAnyUmask) {
        for (mode_t mask : {022, 077}) {
                SCOPED_TRACE(mask);
                // Made here, before the child changes its umask, so both bases get the same mode.
                std::string base = at(mask == 022 ? "u022" : "u077");
                ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
                // The umask belongs to the whole process. Changing it in a child keeps it away
                // from the other tests.
                run_in_child([&] {
                        umask(mask);
                        int n = 0;
                        for (const SafeCase &c : safe_cases) {
                                SCOPED_TRACE(c.name);
                                // Every row gets its own numbered directory, so nothing left by
                                // one case can count as existing in the next.
                                std::string dir = base + "/" + std::to_string(n++);
                                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
                                OwnedFd fd{open(dir.c_str(), O_DIRECTORY | O_CLOEXEC)};
                                ASSERT_TRUE(fd);
                                switch (c.existing) {
                                case Existing::None:
                                        break;
                                case Existing::Dir0755:
                                        // The table expects exactly 0755 under both umasks. A
                                        // plain mkdir() under 077 would leave 0700 and change what
                                        // the row tests.
                                        make_dir(dir + "/d", 0755);
                                        break;
                                case Existing::File:
                                        make_file(dir + "/d");
                                        break;
                                case Existing::LinkToDir:
                                        make_dir(dir + "/target", 0755);
                                        // Both link cases need the same symlink; they differ only
                                        // in whether its target exists. The link is relative, so
                                        // it resolves within this case's directory.
                                        [[fallthrough]];
                                case Existing::DanglingLink:
                                        ASSERT_EQ(symlink("target", (dir + "/d").c_str()), 0);
                                        break;
                                }

                                int expected = c.result;
                                // The kernel's mkdir() drops the bits in the umask, and putting
                                // them back counts as a change. Mode 0755 gives 0 under 022, but 1
                                // under 077, where 055 is lost. Mode 0700 gives 0 under both. A
                                // requested owner other than 0:0 gives 1 whatever the umask.
                                if (c.creates)
                                        expected =
                                                ((c.mode & mask) != 0 || c.check_uid != 0 || c.check_gid != 0) ? 1 : 0;
                                EXPECT_EQ(mkdirat_safe(fd.get(), "d", c.mode, c.uid, c.gid, c.flags), expected);
                                // umask() returns the previous value, so this checks that
                                // mkdirat_safe() left the mask as it found it.
                                EXPECT_EQ(umask(mask), mask);

                                if (c.check) {
                                        // lstat doesn't follow links, so the rows with a followed
                                        // link name "target" here; "d" itself would still be a
                                        // symlink.
                                        struct stat st = lstat_of(dir + "/" + c.check);
                                        EXPECT_TRUE(S_ISDIR(st.st_mode));
                                        // The mask also covers the setuid, setgid and sticky bits,
                                        // so none of those may have been added.
                                        EXPECT_EQ(st.st_mode & 07777, c.check_mode);
                                        EXPECT_EQ(st.st_uid, c.check_uid);
                                        EXPECT_EQ(st.st_gid, c.check_gid);
                                }
                                // mkdirat_safe() must not create anything through a link it wasn't
                                // told to follow, whether it refuses the link or accepts it.
                                if (c.existing == Existing::DanglingLink && !(c.flags & MKDIR_SAFE_FOLLOW)) {
                                        EXPECT_FALSE(exists(dir + "/target"));
                                }
                        }
                });
        }
}

TEST(MkdiratSafe, RefusalsAreLoggedOnceWithoutErrno) {
        vxtest::SandboxOptions o;
        o.private_dev = true;
        ASSERT_NO_FATAL_FAILURE(vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        make_file("/tmp/f");
                        make_dir("/tmp/d", 0755);
                        struct Case {
                                const char *path;
                                mode_t mode;
                                uid_t uid;
                                gid_t gid;
                                MkdirFlags flags;
                                int result;
                                // In the expected texts an id that wasn't asked for is shown as a
                                // dash: uid 1 alone gives "1:-" and gid 2 alone gives "-:2".
                                const char *message; // nullptr: nothing logged
                        } cases[] = {
                                {"/tmp/f", 0755, NO_UID, NO_GID, NO_FLAGS, -ENOTDIR,
                                 "Path \"/tmp/f\" already exists and is not a directory, refusing."},
                                {"/tmp/f", 0755, NO_UID, NO_GID, MKDIR_SAFE_WARN, -ENOTDIR,
                                 "Path \"/tmp/f\" already exists and is not a directory, refusing."},
                                {"/tmp/d", 0700, NO_UID, NO_GID, MKDIR_SAFE_WARN, -EEXIST,
                                 "Directory \"/tmp/d\" already exists, but has mode 0755 that is too permissive (0700 "
                                 "was "
                                 "requested), refusing."},
                                {"/tmp/d", 0755, 1, NO_GID, NO_FLAGS, -EEXIST,
                                 "Directory \"/tmp/d\" already exists, but is owned by 0:0 (1:- was requested), "
                                 "refusing."},
                                {"/tmp/d", 0755, NO_UID, 2, NO_FLAGS, -EEXIST,
                                 "Directory \"/tmp/d\" already exists, but is owned by 0:0 (-:2 was requested), "
                                 "refusing."},
                                {"/tmp/d", 0777, 0, 0, NO_FLAGS, 0, nullptr},
                                {"/tmp/f", 0700, 1, 2, MKDIR_SAFE_ACCEPT_EXISTING, 0, nullptr},
                        };
                        for (const Case &c : cases) {
                                SCOPED_TRACE(c.path);
                                EXPECT_EQ(mkdirat_safe(AT_FDCWD, c.path, c.mode, c.uid, c.gid, c.flags), c.result);
                                // Ends the output of each case. A refusal logged twice, or a
                                // message where none is expected, would turn up in place of this
                                // marker and fail the last check of the loop.
                                log_info("end of case");
                                if (c.message) {
                                        auto r = journal.next(5s);
                                        ASSERT_TRUE(r);
                                        EXPECT_EQ(r->get("MESSAGE"), c.message);
                                        // MKDIR_SAFE_WARN only raises the level. Without it the
                                        // refusal is still logged, at debug level.
                                        EXPECT_EQ(
                                                r->get("PRIORITY"),
                                                std::to_string((c.flags & MKDIR_SAFE_WARN) ? LOG_WARNING : LOG_DEBUG));
                                        // The error reaches the caller through the return value
                                        // alone; the record carries no ERRNO field.
                                        EXPECT_EQ(r->get("ERRNO"), std::nullopt);
                                }
                                auto end = journal.next(5s);
                                ASSERT_TRUE(end);
                                EXPECT_EQ(end->get("MESSAGE"), "end of case");
                        }
                },
                o));
}

TEST(MkdiratSafeDeathTest, RawMkdiratAndInvalidModeAreFatal) {
        TempDir tmp{"test-mkdir"};
        // The parent "x" is missing on purpose, so that any directory made before an assertion
        // fires would show up in the last check.
        std::string p = tmp / "x/y";
        const char *path = p.c_str();
        // The internal functions take the creating function as a parameter, but libc's mkdirat
        // itself is rejected: callers have to pass a wrapper with the same signature.
        EXPECT_DEATH(mkdirat_safe_internal(AT_FDCWD, path, 0755, NO_UID, NO_GID, NO_FLAGS, mkdirat),
                     assertion_failed("_mkdirat && _mkdirat != mkdirat"));
        EXPECT_DEATH(mkdirat_safe_internal(AT_FDCWD, path, 0755, NO_UID, NO_GID, NO_FLAGS, nullptr),
                     assertion_failed("_mkdirat && _mkdirat != mkdirat"));
        EXPECT_DEATH(mkdirat_parents_internal(AT_FDCWD, path, 0755, NO_UID, NO_GID, NO_FLAGS, mkdirat),
                     assertion_failed("_mkdirat != mkdirat"));
        EXPECT_DEATH(mkdir_parents_internal(nullptr, path, 0755, NO_UID, NO_GID, NO_FLAGS, mkdirat),
                     assertion_failed("_mkdirat != mkdirat"));
        EXPECT_DEATH(mkdir_p_internal(nullptr, path, 0755, NO_UID, NO_GID, NO_FLAGS, mkdirat),
                     assertion_failed("_mkdirat != mkdirat"));
        EXPECT_DEATH(mkdirat_safe(AT_FDCWD, path, MODE_INVALID, NO_UID, NO_GID, NO_FLAGS),
                     assertion_failed("mode != MODE_INVALID"));
        // The death tests run in child processes that share the file system, so this covers all
        // the calls above.
        EXPECT_FALSE(exists(tmp / "x"));
}

// The label hooks record what they were called with; results chosen per test.
struct HookCall {
        bool pre;
        int fd;
        std::string path;
        unsigned long arg; // mode for pre, created for post
        // Needed to compare whole vectors of calls with EXPECT_EQ.
        bool operator==(const HookCall &) const = default;
};
// LabelOps is filled with plain functions, which can't capture anything, so the record and the
// chosen results have to be globals.
std::vector<HookCall> hook_calls;
// Zero at the start, so both hooks succeed until a test sets something else.
int pre_result, post_result;

int record_pre(int dir_fd, const char *path, mode_t mode) {
        // Building a std::string from a null pointer is undefined, hence the substitute text.
        hook_calls.push_back({true, dir_fd, path ?: "(null)", mode});
        return pre_result;
}
int record_post(int fd, const char *path, bool created) {
        hook_calls.push_back({false, fd, path ?: "(null)", created});
        return post_result;
}
// The pre hook comes first. The table is passed by address, and static storage keeps it valid for
// as long as the hooks may be called.
const LabelOps recording_ops = {record_pre, record_post};

TEST_F(Scratch, LabelledCreation) {
        // The installed hooks and the recording globals are process-wide; in a child they can't
        // affect other tests.
        run_in_child([&] {
                ASSERT_EQ(label_ops_set(&recording_ops), 0);
                int fd = dfd.get();

                EXPECT_EQ(mkdirat_label(fd, "d", 0750), 0);
                // The post hook runs even when the creation fails, with created set to false. That
                // is why four calls are expected below, the last one with arg 0.
                EXPECT_EQ(mkdirat_label(fd, "d", 0750), -EEXIST);
                // The pre hook gets the file type along with the mode, which tells it that a
                // directory is about to be made.
                EXPECT_EQ(hook_calls, (std::vector<HookCall>{{true, fd, "d", S_IFDIR | 0750},
                                                             {false, fd, "d", 1},
                                                             {true, fd, "d", S_IFDIR | 0750},
                                                             {false, fd, "d", 0}}));

                // A refusing pre hook stops the creation; a failing post hook is reported after it.
                hook_calls.clear();
                pre_result = -EPERM;
                EXPECT_EQ(mkdirat_label(fd, "e", 0755), -EPERM);
                EXPECT_FALSE(exists(at("e")));
                // Only the pre hook ran: after its refusal there is neither a mkdirat() nor a post
                // call.
                EXPECT_EQ(hook_calls.size(), 1u);
                pre_result = 0;
                post_result = -EIO;
                EXPECT_EQ(mkdirat_label(fd, "e", 0755), -EIO);
                // The directory isn't removed when the post hook fails, so a caller can get an
                // error and still find it there.
                EXPECT_TRUE(exists(at("e")));
                // Both results have to be 0 again, or the calls below would fail on the first
                // directory.
                post_result = 0;

                // Every member of the labelled family creates through the hooks, and only what is missing.
                hook_calls.clear();
                EXPECT_EQ(mkdir_p_label(at("d/a/b").c_str(), 0755), 0);
                EXPECT_EQ(mkdirat_parents_label(fd, "d/x/y/z", 0755), 0);
                EXPECT_EQ(mkdirat_safe_label(fd, "d/s", 0700, NO_UID, NO_GID, NO_FLAGS), 0);
                // With the temporary directory as prefix, the hooks see the path relative to it:
                // "d/p" rather than the absolute name.
                EXPECT_EQ(mkdir_parents_safe_label(tmp.path().c_str(), at("d/p/q").c_str(), 0755, NO_UID, NO_GID,
                                                   NO_FLAGS),
                          0);
                std::vector<std::string> created;
                // Keeps only the post calls that report a creation. The existing "d" therefore
                // drops out, even if hooks were called for it.
                for (const HookCall &h : hook_calls)
                        if (!h.pre && h.arg)
                                created.push_back(h.path);
                // The leaves "z" and "q" are absent because the parents functions stop before the
                // last component, while mkdir_p_label() also makes "d/a/b".
                EXPECT_EQ(created, (std::vector<std::string>{at("d/a"), at("d/a/b"), "d/x", "d/x/y", "d/s", "d/p"}));
                // Checked first because the loop reads calls in pairs and would run past the end
                // of an odd count.
                ASSERT_EQ(hook_calls.size() % 2, 0u);
                for (size_t i = 0; i < hook_calls.size(); i += 2) {
                        // Each pre call is followed directly by the post call for the same path,
                        // so the hooks of two directories never interleave.
                        EXPECT_TRUE(hook_calls[i].pre && !hook_calls[i + 1].pre) << i;
                        EXPECT_EQ(hook_calls[i].path, hook_calls[i + 1].path);
                }
        });
}

TEST_F(Scratch, MkdiratParents) {
        run_in_child([&] {
                // Strict enough to show that the requested mode wins: a plain mkdir() with 0751
                // would give 0700 here.
                umask(077);
                int fd = dfd.get();
                // An empty path or a single component has no parents, so nothing is made. A
                // leading "./" doesn't count as a parent.
                EXPECT_EQ(mkdirat_parents(fd, "", 0755), 0);
                EXPECT_EQ(mkdirat_parents(fd, "single", 0755), 0);
                EXPECT_EQ(mkdirat_parents(fd, "./single", 0755), 0);
                EXPECT_FALSE(exists(at("single")));

                // Repeated slashes and "." are skipped, which leaves "a" and "a/b" as the parents
                // to create.
                EXPECT_EQ(mkdirat_parents(fd, "a//./b/c", 0751), 0);
                EXPECT_EQ(lstat_of(at("a")).st_mode & 07777, 0751u);
                EXPECT_EQ(lstat_of(at("a/b")).st_mode & 07777, 0751u);
                EXPECT_FALSE(exists(at("a/b/c")));

                make_file(at("f"));
                // A file in the way gives the same error as the direct parent and further up.
                EXPECT_EQ(mkdirat_parents(fd, "f/x", 0755), -ENOTDIR);
                EXPECT_EQ(mkdirat_parents(fd, "f/x/y", 0755), -ENOTDIR);
                // Any ".." is refused here, even though "a" exists and the path could be resolved.
                EXPECT_EQ(mkdirat_parents(fd, "a/../x/y", 0755), -ENOTDIR);

                // Absolute paths ignore the descriptor; existing parts, symlinks and wrong modes included, pass.
                make_dir(at("open"), 0777);
                ASSERT_EQ(symlink("open", at("l").c_str()), 0);
                // "l" leads to "open" with mode 0777, wider than the 0700 asked for and not owned
                // by 1:2. It is accepted as it is, and the mode and owner apply only to "n", the
                // one parent that was missing.
                EXPECT_EQ(mkdir_parents_safe(nullptr, at("l/n/leaf").c_str(), 0700, 1, 2, NO_FLAGS), 0);
                struct stat st = lstat_of(at("open/n"));
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                EXPECT_EQ(st.st_uid, 1u);
                EXPECT_EQ(st.st_gid, 2u);
                EXPECT_EQ(lstat_of(at("open")).st_mode & 07777, 0777u);
                EXPECT_FALSE(exists(at("open/n/leaf")));

                // A name of 300 bytes is over the limit of 255, yet the result is -ENOTDIR and not
                // -ENAMETOOLONG.
                EXPECT_EQ(mkdirat_parents(fd, std::string(300, 'x').append("/y").c_str(), 0755), -ENOTDIR);

                // A creation error ends the walk: the dangling link is passed, its target's parent is missing.
                ASSERT_EQ(symlink("nowhere/deeper", at("dl").c_str()), 0);
                EXPECT_EQ(mkdirat_parents(fd, "dl/x/y", 0755), -ENOENT);
        });
}

TEST_F(Scratch, MkdirParentsBelowAPrefix) {
        // Root-owned and 0700, unlike the 0755 and 1:2 requested below, so any change to the
        // prefix itself would be noticed.
        make_dir(at("pre"), 0700);
        std::string pre = at("pre");
        EXPECT_EQ(mkdir_parents_safe(pre.c_str(), (pre + "/a/b/c").c_str(), 0755, 1, 2, NO_FLAGS), 0);
        EXPECT_EQ(lstat_of(at("pre/a/b")).st_uid, 1u);
        struct stat st = lstat_of(pre);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        // The path has to lie below the prefix.
        EXPECT_EQ(mkdir_parents_safe(pre.c_str(), at("elsewhere/a/b").c_str(), 0755, NO_UID, NO_GID, NO_FLAGS),
                  -EINVAL);
        // Starting with the prefix isn't enough: a ".." in the rest is refused, even though this
        // one would lead back to the same directory.
        EXPECT_EQ(mkdir_parents_safe(pre.c_str(), (pre + "/../pre/x/y").c_str(), 0755, NO_UID, NO_GID, NO_FLAGS),
                  -EINVAL);
        // The prefix has to exist already. It is never created, even when the path below it is
        // otherwise fine.
        EXPECT_EQ(mkdir_parents_safe(at("missing").c_str(), at("missing/a/b").c_str(), 0755, NO_UID, NO_GID, NO_FLAGS),
                  -ENOENT);
        EXPECT_FALSE(exists(at("missing")));
        EXPECT_FALSE(exists(at("elsewhere")));
}

TEST_F(Scratch, MkdirP) {
        EXPECT_EQ(mkdir_p(at("a/b/c").c_str(), 0755), 0);
        EXPECT_TRUE(S_ISDIR(lstat_of(at("a/b/c")).st_mode));
        // Existing directories are no error, so the call can be repeated; a trailing slash makes
        // no difference.
        EXPECT_EQ(mkdir_p(at("a/b/c").c_str(), 0755), 0);
        EXPECT_EQ(mkdir_p(at("a/b/c/").c_str(), 0755), 0);

        make_file(at("f"));
        // The error tells where the file is: -EEXIST when it is the final component, -ENOTDIR when
        // it stands among the parents.
        EXPECT_EQ(mkdir_p(at("f").c_str(), 0755), -EEXIST);
        EXPECT_EQ(mkdir_p(at("f/x").c_str(), 0755), -ENOTDIR);
        ASSERT_EQ(symlink("a", at("la").c_str()), 0);
        // A final symlink is judged by what it points to: a directory is accepted, a file gives
        // -EEXIST as above.
        EXPECT_EQ(mkdir_p(at("la").c_str(), 0755), 0);
        ASSERT_EQ(symlink("f", at("lf").c_str()), 0);
        EXPECT_EQ(mkdir_p(at("lf").c_str(), 0755), -EEXIST);

        // A dangling symlink among the parents has its target made.
        ASSERT_EQ(symlink("t", at("dl").c_str()), 0);
        EXPECT_EQ(mkdir_p(at("dl/x").c_str(), 0755), 0);
        EXPECT_TRUE(S_ISDIR(lstat_of(at("t/x")).st_mode));

        // With flags or an owner the final directory is checked, but a refusal is only logged.
        make_dir(at("wide"), 0777);
        // mkdirat_safe() would answer -EEXIST for 0777 against 0700. Here the result is 0 and the
        // mode stays 0777, so a return of 0 doesn't promise the requested mode or owner.
        EXPECT_EQ(mkdir_p_safe(nullptr, at("wide").c_str(), 0700, NO_UID, NO_GID, MKDIR_SAFE_WARN), 0);
        EXPECT_EQ(lstat_of(at("wide")).st_mode & 07777, 0777u);
        // Something that isn't a directory at all is still an error, but -ENOTDIR here instead of
        // the -EEXIST of plain mkdir_p().
        EXPECT_EQ(mkdir_p_safe(nullptr, at("f").c_str(), 0700, NO_UID, NO_GID, MKDIR_SAFE_WARN), -ENOTDIR);
        // Uses the "a" made at the start of the test as the prefix. Mode and owner apply to the
        // new parent "n" as well as to the final "m".
        EXPECT_EQ(mkdir_p_safe(at("a").c_str(), at("a/n/m").c_str(), 0710, 3, 4, NO_FLAGS), 0);
        for (const char *p : {"a/n", "a/n/m"}) {
                struct stat st = lstat_of(at(p));
                EXPECT_EQ(st.st_mode & 07777, 0710u) << p;
                EXPECT_EQ(st.st_uid, 3u) << p;
                EXPECT_EQ(st.st_gid, 4u) << p;
        }
}

// Splits microseconds into seconds and nanoseconds: 1234567890123456 becomes 1234567890 s and
// 123456000 ns.
struct timespec ts_of(usec_t u) {
        return {(time_t) (u / 1000000), (long) (u % 1000000) * 1000};
}

void expect_time(const struct timespec &a, usec_t u) {
        EXPECT_EQ(a.tv_sec, ts_of(u).tv_sec);
        EXPECT_EQ(a.tv_nsec, ts_of(u).tv_nsec);
}

TEST(MkdirPRootFull, StaysInsideTheRoot) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({.trees = false}, [](Sandbox &) {
                // "/etc" inside the root points at an absolute path that also exists outside it.
                make_dir("/tmp/root", 0755);
                // This is what "/tmp/x" means when it is resolved inside the root. Both places
                // exist, so a link followed out of the root would quietly create directories
                // outside instead of failing, and the checks below would see them.
                ASSERT_EQ(mkdir_p("/tmp/root/tmp/x", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/x", 0755), 0);
                ASSERT_EQ(symlink("/tmp/x", "/tmp/root/etc"), 0);

                // The result is 1 when something was created and 0 when the whole path was already
                // there, as the repeated call shows.
                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/etc/foo/bar", NO_UID, NO_GID, 0755, USEC_INFINITY, nullptr),
                          1);
                EXPECT_TRUE(S_ISDIR(lstat_of("/tmp/root/tmp/x/foo/bar").st_mode));
                EXPECT_FALSE(exists("/tmp/x/foo"));
                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/etc/foo/bar", NO_UID, NO_GID, 0755, USEC_INFINITY, nullptr),
                          0);
                // The root itself always exists, so there is nothing to create.
                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/", NO_UID, NO_GID, 0755, USEC_INFINITY, nullptr), 0);

                // A relative symlink can't climb out either.
                ASSERT_EQ(symlink("../../../../tmp/x", "/tmp/root/up"), 0);
                // Taken literally from /tmp/root, the link leads to the outer /tmp/x. Inside the
                // root, ".." stops at the top, so "z" lands in /tmp/root/tmp/x.
                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/up/z", NO_UID, NO_GID, 0755, USEC_INFINITY, nullptr), 1);
                EXPECT_TRUE(exists("/tmp/root/tmp/x/z"));
                EXPECT_FALSE(exists("/tmp/x/z"));

                // Without a root, and for a bare name in the working directory.
                EXPECT_EQ(mkdir_p_root_full(nullptr, "/tmp/plain/a", NO_UID, NO_GID, 0755, USEC_INFINITY, nullptr), 1);
                EXPECT_TRUE(exists("/tmp/plain/a"));
                // A bare name has no directory part, so its parent is the working directory.
                ASSERT_EQ(chdir("/tmp/plain"), 0);
                EXPECT_EQ(mkdir_p_root_full(nullptr, "bare", NO_UID, NO_GID, 0755, USEC_INFINITY, nullptr), 1);
                EXPECT_TRUE(exists("/tmp/plain/bare"));

                make_file("/tmp/root/file");
                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/file/x", NO_UID, NO_GID, 0755, USEC_INFINITY, nullptr),
                          -ENOTDIR);
        }));
}

TEST(MkdirPRootFull, StampsOwnersAndSubvolumes) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({.trees = false}, [](Sandbox &) {
                // The new stamp has a fraction of a second, so rounding to whole seconds would be
                // noticed. The old one differs from it, which shows what was left alone.
                const usec_t stamp = 1234567890123456ULL, old = 1000000000000000ULL;
                make_dir("/tmp/root", 0755);
                make_dir("/tmp/root/old", 0755);
                // utimensat() takes the access time first and the modification time second; both
                // start out old.
                struct timespec t[2] = {ts_of(old), ts_of(old)};
                ASSERT_EQ(utimensat(AT_FDCWD, "/tmp/root/old", t, 0), 0);

                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/old/new/leaf", 1, 2, 0755, stamp, nullptr), 1);
                for (const char *p : {"/tmp/root/old/new", "/tmp/root/old/new/leaf"}) {
                        SCOPED_TRACE(p);
                        struct stat st = lstat_of(p);
                        // Making "leaf" changes the modification time of "new", so the stamp on
                        // "new" only holds if it is set after its child exists.
                        expect_time(st.st_mtim, stamp);
                        EXPECT_EQ(st.st_uid, 1u);
                        EXPECT_EQ(st.st_gid, 2u);
                }
                expect_time(lstat_of("/tmp/root/old/new/leaf").st_atim, stamp);
                // The existing parent: new modification time, access time and owner kept.
                struct stat st = lstat_of("/tmp/root/old");
                expect_time(st.st_mtim, stamp);
                expect_time(st.st_atim, old);
                EXPECT_EQ(st.st_uid, 0u);

                // Only a group given: the owner stays.
                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/g", NO_UID, 5, 0755, USEC_INFINITY, nullptr), 1);
                // st is reused: "/g" was made without a stamp, and only its owner and group matter
                // here.
                st = lstat_of("/tmp/root/g");
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_gid, 5u);

                // tmpfs has no subvolumes: plain directories.
                char sub[] = "/sub/vol";
                // The list ends with a null pointer, and its entry is written as seen from inside
                // the root, like the path argument.
                char *subvolumes[] = {sub, nullptr};
                EXPECT_EQ(mkdir_p_root_full("/tmp/root", "/sub/vol", NO_UID, NO_GID, 0755, USEC_INFINITY, subvolumes),
                          1);
                EXPECT_TRUE(S_ISDIR(lstat_of("/tmp/root/sub/vol").st_mode));
        }));
}

} // namespace
