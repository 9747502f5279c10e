// Recursive removal: the refusals that guard data, mount points, permission repair and the flag rules.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "btrfs-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "log-listeners.h"
#include "log.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "rm-rf.h"
#include "sandbox.h"
#include "temp-dir.h"

using namespace std::chrono_literals;

namespace {

using vxtest::exists;
using vxtest::FsImage;
using vxtest::make_dir;
using vxtest::make_file;
using vxtest::mode_of;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;

// Typed zero, so the calls below can pass it where an RmRfFlags is expected. With it rm_rf_at()
// empties a directory but keeps the directory itself, leaves a plain file alone and refuses disk
// file systems.
constexpr RmRfFlags NO_FLAGS = RmRfFlags(0);

// A tree with every kind of entry: files, nested directories, a symlink to a directory outside
// (never followed), a FIFO, and a deep chain that exercises the walk's stack.
void make_tree(const std::string &top, const std::string &outside) {
        make_dir(top);
        make_file(top + "/f");
        make_dir(top + "/a");
        make_dir(top + "/a/b");
        make_file(top + "/a/b/g");
        make_dir(top + "/empty");
        // ASSERT_* in a void helper only returns from the helper, so callers wrap make_tree() in
        // ASSERT_NO_FATAL_FAILURE; otherwise a test would carry on with half a tree.
        ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);
        // The link sits one level down, so the walk meets it as an ordinary entry rather than as
        // the top path, a case TopLevelPathRules covers separately.
        ASSERT_EQ(symlink(outside.c_str(), (top + "/a/link").c_str()), 0);
        std::string deep = top + "/deep";
        // Each round creates the directory before the file in it and before the path grows. Round
        // 0 makes deep and deep/x, round 59 makes deep plus 59 times "/d", so 60 levels each hold
        // one file and no level can be removed before its contents are.
        for (int i = 0; i < 60; i++) {
                make_dir(deep);
                make_file(deep + "/x");
                deep += "/d";
        }
}

// For bodies that create entries directly under "/", such as /marker, /disk or /b, or that aim the
// removal at "/" itself.
SandboxOptions pivoted() {
        SandboxOptions o;
        o.pivot_root = true;
        return o;
}

TEST(RmRf, RemovesTreesOnTemporaryFileSystems) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                make_dir("/tmp/outside");
                make_file("/tmp/outside/keep");

                ASSERT_NO_FATAL_FAILURE(make_tree("/tmp/t", "/tmp/outside"));
                // Without RM_RF_ROOT the top directory survives its contents, and the next tree is
                // built inside this same /tmp/t.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/t", NO_FLAGS), 0);
                EXPECT_TRUE(exists("/tmp/t"));
                EXPECT_FALSE(exists("/tmp/t/f"));
                EXPECT_FALSE(exists("/tmp/t/a"));
                EXPECT_FALSE(exists("/tmp/t/deep"));
                EXPECT_TRUE(exists("/tmp/outside/keep"));

                ASSERT_NO_FATAL_FAILURE(make_tree("/tmp/t/u", "/tmp/outside"));
                OwnedFd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                // The same removal through a directory descriptor and a relative name. This time
                // RM_RF_ROOT takes /tmp/t as well, including what make_tree() put under u.
                EXPECT_EQ(rm_rf_at(tmp.get(), "t", RM_RF_ROOT | RM_RF_SYNCFS), 0);
                EXPECT_FALSE(exists("/tmp/t"));
                EXPECT_TRUE(exists("/tmp/outside/keep"));

                // Only directories: files and the directories holding them stay.
                ASSERT_NO_FATAL_FAILURE(make_tree("/tmp/t", "/tmp/outside"));
                // "empty" can be removed, but f stays in the top directory, so removing /tmp/t
                // itself fails and that error is what the caller sees. The symlink in a counts as
                // a non-directory and stays, although it points to a directory.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/t", RM_RF_ONLY_DIRECTORIES | RM_RF_ROOT), -ENOTEMPTY);
                EXPECT_TRUE(exists("/tmp/t/f"));
                EXPECT_TRUE(exists("/tmp/t/a/b/g"));
                EXPECT_TRUE(exists("/tmp/t/a/link"));
                EXPECT_FALSE(exists("/tmp/t/empty"));
                // The leftovers of the partial removal are no obstacle to a full one.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/t", RM_RF_ROOT), 0);
        }));
}

TEST(RmRf, TopLevelPathRules) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/missing", RM_RF_ROOT), -ENOENT);
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/missing", RM_RF_ROOT | RM_RF_MISSING_OK), 0);
                // Here the parent is missing too, not just the last component. RM_RF_MISSING_OK
                // covers that as well, and works without RM_RF_ROOT.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/missing/x", RM_RF_MISSING_OK), 0);

                // A file is removed only as the root of the removal.
                make_file("/tmp/file");
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/file", NO_FLAGS), 0);
                EXPECT_TRUE(exists("/tmp/file"));
                // Skipping a file because of the flags counts as success: the call returns 0 and
                // the file is still there, so callers can't read 0 as "gone".
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/file", RM_RF_ROOT | RM_RF_ONLY_DIRECTORIES), 0);
                EXPECT_TRUE(exists("/tmp/file"));
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/file", RM_RF_ROOT), 0);
                EXPECT_FALSE(exists("/tmp/file"));

                // A symlink at the top is removed itself, its target is not entered.
                make_dir("/tmp/target");
                make_file("/tmp/target/keep");
                ASSERT_EQ(symlink("/tmp/target", "/tmp/link"), 0);
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/link", RM_RF_ROOT), 0);
                EXPECT_FALSE(exists("/tmp/link"));
                EXPECT_TRUE(exists("/tmp/target/keep"));

                // The two flags exclude each other. The combination is rejected before anything is
                // touched, hence the check that the contents are intact.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/target", RM_RF_ONLY_DIRECTORIES | RM_RF_SUBVOLUME), -EINVAL);
                EXPECT_TRUE(exists("/tmp/target/keep"));
        }));
}

TEST(RmRf, ChildRulesAndConsumedDescriptor) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                // The link in this tree points to /tmp, the parent of the tree, so a walk that
                // followed it would leave the tree and come back in from above.
                ASSERT_NO_FATAL_FAILURE(make_tree("/tmp/t", "/tmp"));
                OwnedFd t{open("/tmp/t", O_DIRECTORY | O_CLOEXEC)};

                // A negative descriptor comes back as an error here, whereas rm_rf_at() aborts on
                // one that isn't AT_FDCWD, see the death test at the end.
                EXPECT_EQ(rm_rf_child(-EBADF, "a", NO_FLAGS), -EBADF);
                // The first three rows have names that are not a single plain entry of the
                // directory: empty, with a slash, or the parent. The last three use the valid name
                // "a", so only their flags can be the cause of the refusal.
                struct {
                        const char *name;
                        RmRfFlags flags;
                } bad[] = {
                        {"", NO_FLAGS},    {"a/b", NO_FLAGS},       {"..", NO_FLAGS},
                        {"a", RM_RF_ROOT}, {"a", RM_RF_MISSING_OK}, {"a", RM_RF_ONLY_DIRECTORIES | RM_RF_SUBVOLUME},
                };
                for (const auto &c : bad) {
                        SCOPED_TRACE(c.name);
                        EXPECT_EQ(rm_rf_child(t.get(), c.name, c.flags), -EINVAL);
                }
                // None of the refused calls may have removed anything; the next call also needs
                // "a" to be still there.
                EXPECT_TRUE(exists("/tmp/t/a/b/g"));

                // The child itself goes even without RM_RF_ROOT, unlike with rm_rf_at(). That is
                // why the flag is refused above: it would have nothing to add.
                EXPECT_EQ(rm_rf_child(t.get(), "a", NO_FLAGS), 0);
                EXPECT_FALSE(exists("/tmp/t/a"));
                EXPECT_EQ(rm_rf_child(t.get(), "f", NO_FLAGS), 0);
                EXPECT_FALSE(exists("/tmp/t/f"));
                EXPECT_EQ(rm_rf_child(t.get(), "f", NO_FLAGS), -ENOENT);

                // The descriptor is gone afterwards, on success and failure alike.
                int fd = open("/tmp/t", O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                // The call takes over the descriptor, so it is a plain int here. An OwnedFd would
                // close the same number a second time.
                EXPECT_EQ(rm_rf_children(fd, NO_FLAGS, nullptr), 0);
                // F_GETFD fails on a closed number. This has to be checked before anything else is
                // opened, as the kernel hands out the lowest free number again.
                EXPECT_EQ(fcntl(fd, F_GETFD), -1);
                EXPECT_FALSE(exists("/tmp/t/deep"));
                EXPECT_TRUE(exists("/tmp/t"));

                make_file("/tmp/t/f");
                fd = open("/tmp/t/f", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                // The descriptor refers to a regular file, which can't be listed. Even this early
                // failure must not leak it.
                EXPECT_EQ(rm_rf_children(fd, NO_FLAGS, nullptr), -ENOTDIR);
                EXPECT_EQ(fcntl(fd, F_GETFD), -1);
                EXPECT_EQ(rm_rf_children(-EBADF, NO_FLAGS, nullptr), -EBADF);
        }));
}

TEST(RmRf, MountPointsAreLeftAlone) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                make_dir("/tmp/t");
                make_dir("/tmp/t/a");
                make_file("/tmp/t/a/f");
                ASSERT_NO_FATAL_FAILURE(vxtest::mkdir_mount_tmpfs("/tmp/t/a/m"));
                make_file("/tmp/t/a/m/inside");

                // The walk skips m and carries on, so f goes. Then a still holds m and can't be
                // removed, and the error comes from that, not from the mount point itself.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/t", RM_RF_ROOT), -ENOTEMPTY);
                EXPECT_TRUE(exists("/tmp/t/a/m/inside"));
                EXPECT_FALSE(exists("/tmp/t/a/f"));

                // The same for the child form, and for a mount point named directly as the child.
                OwnedFd a{open("/tmp/t/a", O_DIRECTORY | O_CLOEXEC)};
                // Naming the mount point directly gives 0, since it is skipped and no parent has
                // to be removed afterwards. Success again doesn't mean the entry is gone.
                EXPECT_EQ(rm_rf_child(a.get(), "m", NO_FLAGS), 0);
                EXPECT_TRUE(exists("/tmp/t/a/m/inside"));
                OwnedFd t{open("/tmp/t", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(rm_rf_child(t.get(), "a", NO_FLAGS), -ENOTEMPTY);
                EXPECT_TRUE(exists("/tmp/t/a/m/inside"));

                // A device limit keeps the walk off the other file system the same way.
                struct stat st;
                ASSERT_EQ(stat("/tmp/t", &st), 0);
                // st_dev is the device of /tmp/t, and m is a separate tmpfs with another device
                // number, so the walk doesn't enter it. The descriptor is opened inline because
                // the call consumes it.
                EXPECT_EQ(rm_rf_children(open("/tmp/t", O_DIRECTORY | O_CLOEXEC), NO_FLAGS, &st.st_dev), -ENOTEMPTY);
                EXPECT_TRUE(exists("/tmp/t/a/m/inside"));
        }));
}

TEST(RmRf, RootIsAlwaysRefused) {
        // In a throwaway root: were the refusal to fail, only the scratch tmpfs would go.
        ASSERT_NO_FATAL_FAILURE(vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        // The marker lies directly in the root, so it would be lost if even one of
                        // the calls below got through.
                        make_file("/marker");
                        OwnedFd root{open("/", O_DIRECTORY | O_CLOEXEC)};
                        // With /tmp as working directory, the relative path ".." further down
                        // resolves to the root.
                        ASSERT_EQ(chdir("/tmp"), 0);
                        // Tries each value from 0 to 0xff, so that no combination of the low eight
                        // flag bits, forced physical removal included, opens a way around the
                        // refusal.
                        for (int f = 0; f < 0x100; f++) {
                                RmRfFlags flags = RmRfFlags(f);
                                // This pair is rejected with -EINVAL as a flag error, so -EPERM
                                // can't be expected for it. Either flag alone is still tested.
                                if (FLAGS_SET(flags, RM_RF_ONLY_DIRECTORIES | RM_RF_SUBVOLUME))
                                        continue;
                                SCOPED_TRACE(f);
                                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/", flags), -EPERM);
                                EXPECT_EQ(rm_rf_at(root.get(), ".", flags), -EPERM);
                        }
                        // The other spellings of the root get two masks instead of the full loop:
                        // the parent of /tmp, a path that climbs back up, and an empty path that
                        // stands for the descriptor itself.
                        for (RmRfFlags flags : {NO_FLAGS, RmRfFlags(0xfe)}) {
                                EXPECT_EQ(rm_rf_at(AT_FDCWD, "..", flags), -EPERM);
                                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/../", flags), -EPERM);
                                EXPECT_EQ(rm_rf_at(root.get(), "", flags), -EPERM);
                        }
                        // The argument is freed by the call, hence strdup(). The return value is
                        // null whether or not the removal worked, so only the checks that follow
                        // show that it was refused.
                        EXPECT_EQ(rm_rf_physical_and_free(strdup("/")), nullptr);
                        EXPECT_TRUE(exists("/marker"));
                        EXPECT_TRUE(exists("/tmp"));

                        auto r = journal.next(5s);
                        ASSERT_TRUE(r);
                        EXPECT_EQ(r->get("MESSAGE"),
                                  "Attempted to remove entire root file system, and we can't allow that.");
                        EXPECT_EQ(r->get("PRIORITY"), std::to_string(LOG_ERR));
                },
                pivoted()));
}

TEST(RmRf, DiskFileSystemsNeedPhysical) {
        vxtest::TempDir tmp{"test-rm-rf"};
        FsImage img;
        // A non-empty string is the reason why no image could be made. The test is then skipped
        // rather than failed.
        if (std::string why = vxtest::make_fs_image(tmp / "ext4.img", "ext4", 32 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        ASSERT_NO_FATAL_FAILURE(vxtest::with_journal(
                [&](vxtest::JournalListener &journal) {
                        // The body does all its removals below this mount. The link in the tree
                        // points back to /disk, so following it would reach the neighbours of t.
                        ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/disk"));
                        ASSERT_NO_FATAL_FAILURE(make_tree("/disk/t", "/disk"));
                        make_dir("/disk/empty");
                        make_file("/disk/file");
                        // Discards what the setup may have logged, so that the next record read
                        // belongs to the refusal under test.
                        journal.drain();

                        // Compares the whole text, because a refused directory and a refused file
                        // have different messages. ASSERT_TRUE returns from the lambda only, which
                        // is enough to avoid using a missing record.
                        auto expect_message = [&](const std::string &text) {
                                auto r = journal.next(5s);
                                ASSERT_TRUE(r);
                                EXPECT_EQ(r->get("MESSAGE"), text);
                                EXPECT_EQ(r->get("PRIORITY"), std::to_string(LOG_ERR));
                        };

                        EXPECT_EQ(rm_rf_at(AT_FDCWD, "/disk/t", RM_RF_ROOT), -EPERM);
                        expect_message("Attempted to remove disk file system under \"/disk/t\", and we can't allow "
                                       "that.");
                        EXPECT_TRUE(exists("/disk/t/f"));
                        EXPECT_TRUE(exists("/disk/t/a/b/g"));

                        // Nothing is taken, not even an empty top directory.
                        EXPECT_EQ(rm_rf_at(AT_FDCWD, "/disk/empty", RM_RF_ROOT), -EPERM);
                        EXPECT_TRUE(exists("/disk/empty"));

                        EXPECT_EQ(rm_rf_at(AT_FDCWD, "/disk/file", RM_RF_ROOT), -EPERM);
                        // The refusals of /disk/empty and of /disk/file logged as well. Without
                        // draining them, expect_message() would read one of those instead of the
                        // record for the next call.
                        journal.drain();
                        // RM_RF_MISSING_OK forgives a path that doesn't exist, not a refusal: the
                        // file is there, so -EPERM stays.
                        EXPECT_EQ(rm_rf_at(AT_FDCWD, "/disk/file", RM_RF_ROOT | RM_RF_MISSING_OK), -EPERM);
                        expect_message("Attempted to remove files from a disk file system under \"/disk/file\", "
                                       "refusing.");
                        EXPECT_TRUE(exists("/disk/file"));

                        // Here there is no path to judge by, only a descriptor, and the file
                        // system check still applies.
                        EXPECT_EQ(rm_rf_children(open("/disk/t", O_DIRECTORY | O_CLOEXEC), NO_FLAGS, nullptr), -EPERM);
                        EXPECT_TRUE(exists("/disk/t/f"));

                        // The child form checks the child's own directory too.
                        OwnedFd disk{open("/disk", O_DIRECTORY | O_CLOEXEC)};
                        EXPECT_EQ(rm_rf_child(disk.get(), "t", NO_FLAGS), -EPERM);
                        EXPECT_EQ(rm_rf_child(disk.get(), "empty", NO_FLAGS), -EPERM);
                        EXPECT_TRUE(exists("/disk/t/a/b/g"));
                        EXPECT_TRUE(exists("/disk/t/deep/d/d/x"));
                        EXPECT_TRUE(exists("/disk/empty"));

                        // A tmpfs mounted below the disk is temporary: allowed.
                        make_dir("/disk/tmp");
                        ASSERT_EQ(mount("tmpfs", "/disk/tmp", "tmpfs", 0, "mode=0755"), 0);
                        ASSERT_NO_FATAL_FAILURE(make_tree("/disk/tmp/t", "/disk"));
                        // The check looks at the file system the tree is on, not at what lies
                        // above it, so RM_RF_PHYSICAL isn't needed here.
                        EXPECT_EQ(rm_rf_at(AT_FDCWD, "/disk/tmp/t", RM_RF_ROOT), 0);
                        EXPECT_FALSE(exists("/disk/tmp/t"));

                        // The same calls that were refused above succeed once RM_RF_PHYSICAL is
                        // added, which shows that the file system was the only obstacle.
                        EXPECT_EQ(rm_rf_child(disk.get(), "t", RM_RF_PHYSICAL), 0);
                        EXPECT_FALSE(exists("/disk/t"));
                        EXPECT_EQ(rm_rf_at(AT_FDCWD, "/disk/empty", RM_RF_ROOT | RM_RF_PHYSICAL), 0);
                        EXPECT_EQ(rm_rf_at(AT_FDCWD, "/disk/file", RM_RF_ROOT | RM_RF_PHYSICAL), 0);
                        EXPECT_FALSE(exists("/disk/empty"));
                        EXPECT_FALSE(exists("/disk/file"));
                        // The mount point was not named in these removals, and it could only have
                        // been reached through the link from t/a to /disk.
                        EXPECT_TRUE(exists("/disk/tmp"));
                },
                pivoted()));
}

// Permission repair matters only to a caller without the power to override permissions: the body
// builds the tree as root, hands it to an ordinary user and becomes that user.
constexpr uid_t kUser = 4711;

// Can't be undone: real, effective and saved IDs all change, so there is no way back to root.
// Mounts, chown() calls and files of other owners must be set up before it.
void become_user() {
        // Groups go first, then the group ID, then the user ID. Giving up root drops the
        // capabilities that the first two calls need, so in another order they would fail with
        // EPERM.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(kUser, kUser, kUser), 0);
        ASSERT_EQ(setresuid(kUser, kUser, kUser), 0);
}

// Builds a tree with a locked half, ro, and a writable half, open. Must run as root, since it
// gives the entries away.
void make_locked_tree(const std::string &top) {
        make_dir(top);
        make_dir(top + "/ro");
        make_file(top + "/ro/f");
        make_dir(top + "/ro/sub");
        make_file(top + "/ro/sub/g");
        make_dir(top + "/open");
        make_file(top + "/open/h");
        // The empty string stands for the top directory itself. An entry added above has to be
        // listed here too, or it stays with root.
        for (const char *p : {"", "/ro", "/ro/f", "/ro/sub", "/ro/sub/g", "/open", "/open/h"})
                ASSERT_EQ(lchown((top + p).c_str(), kUser, kUser), 0);
        // 0500 lets the owner list and enter the directory but not unlink anything in it, so
        // removal fails with EACCES until the write bit is added.
        ASSERT_EQ(chmod((top + "/ro/sub").c_str(), 0500), 0);
        ASSERT_EQ(chmod((top + "/ro").c_str(), 0500), 0);
}

TEST(RmRf, ChmodOpensDirectoriesOfOurOwn) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_locked_tree("/tmp/t"));
                ASSERT_NO_FATAL_FAILURE(make_locked_tree("/tmp/u"));
                ASSERT_NO_FATAL_FAILURE(make_locked_tree("/tmp/v"));
                make_dir("/tmp/v/ro/m");
                // The mount point inside m can't be removed, so m, ro and v have to stay, which
                // gives the restore case below something to restore.
                ASSERT_NO_FATAL_FAILURE(vxtest::mkdir_mount_tmpfs("/tmp/v/ro/m/mnt"));
                ASSERT_EQ(chown("/tmp/v/ro/m", kUser, kUser), 0);
                ASSERT_EQ(chmod("/tmp/v/ro/m", 0500), 0);
                make_dir("/tmp/theirs");
                make_file("/tmp/theirs/f");
                ASSERT_EQ(chmod("/tmp/theirs", 0555), 0);
                make_dir("/tmp/w");
                // Stays owned by root. Removing an empty directory takes write permission on its
                // parent, not ownership of the directory, so the user can do it.
                make_dir("/tmp/w/foreign");
                ASSERT_EQ(chown("/tmp/w", kUser, kUser), 0);
                ASSERT_NO_FATAL_FAILURE(become_user());

                // Someone else's empty directory in a tree of ours is ours to remove.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/w", RM_RF_ROOT), 0);
                EXPECT_FALSE(exists("/tmp/w"));

                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/t", RM_RF_ROOT), -EACCES);
                EXPECT_TRUE(exists("/tmp/t/ro/sub/g"));
                // The failure in ro doesn't stop the walk: the writable half is gone although the
                // call as a whole reports -EACCES.
                EXPECT_FALSE(exists("/tmp/t/open"));

                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/t", RM_RF_ROOT | RM_RF_CHMOD), 0);
                EXPECT_FALSE(exists("/tmp/t"));

                // Restoring: the emptied top directory gets its bits back.
                ASSERT_EQ(chmod("/tmp/u", 0500), 0);
                // No RM_RF_ROOT, so /tmp/u is kept. Its mode 0500 has to be widened to empty it,
                // and the restore flag brings back exactly 0500.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/u", RM_RF_CHMOD | RM_RF_CHMOD_RESTORE), 0);
                EXPECT_FALSE(exists("/tmp/u/ro"));
                EXPECT_EQ(mode_of("/tmp/u"), 0500u);

                // A directory that can't go (it holds a mount point) keeps its old bits; so does its parent.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/v", RM_RF_ROOT | RM_RF_CHMOD | RM_RF_CHMOD_RESTORE), -ENOTEMPTY);
                EXPECT_TRUE(exists("/tmp/v/ro/m/mnt"));
                // ro was 0500, so f can only have gone after its mode was widened. The 0500
                // checked below is therefore a restored mode, not one that was never changed.
                EXPECT_FALSE(exists("/tmp/v/ro/f"));
                EXPECT_FALSE(exists("/tmp/v/open"));
                EXPECT_EQ(mode_of("/tmp/v/ro/m"), 0500u);
                EXPECT_EQ(mode_of("/tmp/v/ro"), 0500u);

                // Not ours: nothing to patch.
                EXPECT_EQ(rm_rf_at(AT_FDCWD, "/tmp/theirs", RM_RF_CHMOD), -EACCES);
                // Mode 0555 lacks the owner's write bit, so it looks repairable, but only the
                // owner may change it, and that is root. The original EACCES is passed on.
                EXPECT_TRUE(exists("/tmp/theirs/f"));
                EXPECT_EQ(mode_of("/tmp/theirs"), 0555u);
        }));
}

// Tests the two wrappers on their own: try the call, on EACCES widen the directory's mode, try
// once more. What happens to the mode afterwards depends on the second result and on
// RM_RF_CHMOD_RESTORE.
TEST(RmRf, HarderCallsRetryOnce) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_locked_tree("/tmp/t"));
                ASSERT_EQ(chmod("/tmp/t/ro/sub", 0600), 0); // no search permission
                make_dir("/tmp/theirs");
                make_file("/tmp/theirs/f");
                ASSERT_NO_FATAL_FAILURE(become_user());
                // O_PATH needs no permission on sub itself. fchmod() rejects such a descriptor, so
                // the repair has to work for one of that kind too.
                OwnedFd ro{open("/tmp/t/ro", O_DIRECTORY | O_CLOEXEC)}, sub{open("/tmp/t/ro/sub", O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(ro && sub);

                EXPECT_EQ(unlinkat_harder(ro.get(), "f", 0, NO_FLAGS), -EACCES);
                EXPECT_EQ(unlinkat_harder(ro.get(), "f", 0, RM_RF_CHMOD | RM_RF_CHMOD_RESTORE), 0);
                EXPECT_EQ(mode_of("/tmp/t/ro"), 0500u);
                EXPECT_FALSE(exists("/tmp/t/ro/f"));

                // A retry that fails too puts the bits back at once.
                EXPECT_EQ(unlinkat_harder(ro.get(), "sub", AT_REMOVEDIR, RM_RF_CHMOD), -ENOTEMPTY);
                // sub still holds g, so the widened retry ends in ENOTEMPTY. The mode is put back
                // even without RM_RF_CHMOD_RESTORE, because that flag is about what happens after
                // success.
                EXPECT_EQ(mode_of("/tmp/t/ro"), 0500u);

                // Filled beforehand, so a write to the output shows: a failed fstatat_harder()
                // must leave the caller's buffer as it was.
                vxtest::Poisoned<struct stat> refused;
                EXPECT_EQ(fstatat_harder(sub.get(), "g", refused.put(), 0, NO_FLAGS), -EACCES);
                EXPECT_TRUE(refused.untouched());
                struct stat st = {};
                EXPECT_EQ(fstatat_harder(sub.get(), "g", &st, 0, RM_RF_CHMOD), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                // The search bit was added to 0600, giving 0700. The retry succeeded and no
                // restore was asked for, so the wider mode stays.
                EXPECT_EQ(mode_of("/tmp/t/ro/sub"), 0700u);

                // When the owner has full access the EACCES has another cause: no retry, no change.
                OwnedFd theirs{open("/tmp/theirs", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(theirs);
                EXPECT_EQ(unlinkat_harder(theirs.get(), "f", 0, RM_RF_CHMOD), -EACCES);
                EXPECT_EQ(mode_of("/tmp/theirs"), 0755u);
        }));
}

TEST(RmRf, PhysicalCleanupGuard) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                // Someone else's read-only directories: nothing to patch, and no need to.
                ASSERT_NO_FATAL_FAILURE(make_locked_tree("/tmp/t"));
                {
                        // The guard owns the copied path and removes the tree when the scope ends.
                        // The body is still root here, so the 0500 directories don't stop it.
                        RmRfPhysicalPath p{strdup("/tmp/t")};
                        // Set after the guard is built, so only its cleanup could change the
                        // value. It is read before exists() gets a chance to overwrite errno.
                        errno = 77;
                }
                EXPECT_EQ(errno, 77);
                EXPECT_FALSE(exists("/tmp/t"));
                EXPECT_EQ(rm_rf_physical_and_free(nullptr), nullptr);
                // A missing tree is no problem in cleanup: there is nothing to report, and the
                // path is freed all the same.
                EXPECT_EQ(rm_rf_physical_and_free(strdup("/tmp/missing")), nullptr);
        }));
}

TEST(RmRf, SubvolumesGoWhole) {
        vxtest::TempDir tmp{"test-rm-rf"};
        FsImage img;
        if (std::string why = vxtest::make_fs_image(tmp / "btrfs.img", "btrfs", 128 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(pivoted(), [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/b"));
                OwnedFd b{open("/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                make_file("/b/s/f");
                make_dir("/b/s/d");
                // A subvolume nested in a directory of another one, so removing s has to deal with
                // n inside it as well.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/d/n"), 0);
                make_file("/b/s/d/n/g");
                // Must come last: once s is read-only, neither files nor subvolumes can be created
                // in it. The removal has to cope with that state.
                ASSERT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s", true), 0);

                EXPECT_EQ(rm_rf_at(b.get(), "s", RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME), 0);
                EXPECT_FALSE(exists("/b/s"));

                // Met on the way down as well.
                make_dir("/b/plain");
                make_file("/b/plain/f");
                // Here the top is an ordinary directory, so the walk itself has to notice s, and n
                // below it, among the entries.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "plain/s"), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "plain/s/n"), 0);
                make_file("/b/plain/s/n/g");
                EXPECT_EQ(rm_rf_at(b.get(), "plain", RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME), 0);
                EXPECT_FALSE(exists("/b/plain"));
                // The path is gone by now. The subvolume flag doesn't change the rule for missing
                // paths: 0 with RM_RF_MISSING_OK, -ENOENT without.
                EXPECT_EQ(rm_rf_at(b.get(), "plain", RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME | RM_RF_MISSING_OK),
                          0);
                EXPECT_EQ(rm_rf_at(b.get(), "plain", RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME), -ENOENT);
        }));
}

TEST(RmRfDeathTest, Preconditions) {
        // -7 is negative but not AT_FDCWD, so it counts as a programming error and aborts instead
        // of returning an errno. EXPECT_DEATH runs the call in a child process, so the test itself
        // lives on.
        EXPECT_DEATH(rm_rf_at(-7, "x", NO_FLAGS), vxtest::assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}

} // namespace
