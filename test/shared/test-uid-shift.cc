// Shifting trees on a private tmpfs: owners, modes and ACLs read back with stat and getfacl.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "sandbox.h"
#include "uid-shift.h"

namespace {

using vxtest::run_command;

constexpr const char *TREE = "/tmp/tree";

// What a shift may change, the two ids, and what it has to preserve, the mode. The mode holds the
// permission, set-ID and sticky bits, without the file type.
struct Owner {
        uid_t uid;
        gid_t gid;
        mode_t mode;
};

// Uses lstat rather than stat, so a symlink reports its own owner and not that of its target.
Owner owner_of(const std::string &path) {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// The owner set here is what path_patch_uid judges the whole tree by, so each test picks it to get
// a walk, a no-op or an error.
void make_tree_at(uid_t uid, gid_t gid) {
        // The mkdir has to succeed, so nothing may exist at TREE before this runs.
        ASSERT_EQ(mkdir(TREE, 0755), 0);
        ASSERT_EQ(chown(TREE, uid, gid), 0);
}

// Runs body on a fresh tmpfs at TREE in a sandbox with its own /proc.
void in_tree_sandbox(const std::function<void()> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) { body(); });
}

// Probes by setting a real entry, so on success path is left with an ACL for user 1000. A test
// that compares the ACL of path has to strip that entry first.
bool tmpfs_keeps_acls(const std::string &path) {
        int status;
        run_command("setfacl -m u:1000:r " + path + " 2>&1", &status);
        return status == 0;
}

std::string getfacl(const std::string &path, const char *extra = "") {
        // Numeric ids, no header and no effective-rights remarks. Blank lines are dropped and
        // newlines become spaces, so the result is one line that ends in a space. An extra of "-d"
        // lists the default ACL alone.
        return run_command(std::string("getfacl -cEnp ") + extra + " " + path + " | grep -v '^$' | tr '\\n' ' '");
}

TEST(PathPatchUid, OwnersModesAndSymlinksAreShifted) {
        in_tree_sandbox([] {
                make_tree_at(0, 0);
                vxtest::write_file(std::string(TREE) + "/suid", "x", 0755);
                ASSERT_EQ(chown((std::string(TREE) + "/suid").c_str(), 0x1234, 0x5678), 0);
                // The chmod follows the chown because changing the owner of an executable file
                // clears its set-user-ID bit.
                ASSERT_EQ(chmod((std::string(TREE) + "/suid").c_str(), 04755), 0);
                ASSERT_EQ(mkdir((std::string(TREE) + "/sub").c_str(), 02750), 0);
                ASSERT_EQ(chown((std::string(TREE) + "/sub").c_str(), 7, 8), 0);
                // Linux mkdir ignores the set-group-ID bit, so this chmod is what sets it. It has
                // to come before the mkfifo below, which takes group 8 from the directory through
                // that bit.
                ASSERT_EQ(chmod((std::string(TREE) + "/sub").c_str(), 02750), 0);
                // A link in the tree to a file outside: the link is shifted, never its target.
                vxtest::write_file("/tmp/outside", "host", 0600);
                ASSERT_EQ(symlink("/tmp/outside", (std::string(TREE) + "/sub/link").c_str()), 0);
                // lchown acts on the link itself, so link and target start with different owners
                // and a shift of the wrong one would show.
                ASSERT_EQ(lchown((std::string(TREE) + "/sub/link").c_str(), 3, 4), 0);
                ASSERT_EQ(mkfifo((std::string(TREE) + "/sub/fifo").c_str(), 0640), 0);

                // A return of 1 means the tree was walked and changed, 0 that there was nothing to
                // do.
                ASSERT_EQ(path_patch_uid(TREE, 0x70000, 0x10000), 1);

                // Each wanted id is the shift plus the low 16 bits of the old one: 0x5678 becomes
                // 0x70000 + 0x5678 = 0x75678. The 04755 row also proves that the set-user-ID bit
                // is put back after the change of owner has cleared it.
                struct Row {
                        const char *path;
                        Owner want;
                } rows[] = {
                        {"/tmp/tree", {0x70000, 0x70000, 0755}},
                        {"/tmp/tree/suid", {0x71234, 0x75678, 04755}},
                        {"/tmp/tree/sub", {0x70007, 0x70008, 02750}},
                        {"/tmp/tree/sub/link", {0x70003, 0x70004, 0777}},
                        {"/tmp/tree/sub/fifo", {0x70000, 0x70008, 0640}}, // group from the set-group-ID directory
                        {"/tmp/outside", {0, 0, 0600}},
                };
                for (const auto &row : rows) {
                        Owner got = owner_of(row.path);
                        EXPECT_EQ(got.uid, row.want.uid) << row.path;
                        EXPECT_EQ(got.gid, row.want.gid) << row.path;
                        EXPECT_EQ(got.mode, row.want.mode) << row.path;
                }
                // Done once: the top directory now names the range.
                EXPECT_EQ(path_patch_uid(TREE, 0x70000, 0x10000), 0);
        });
}

TEST(PathPatchUid, ShiftAndRangeAreChecked) {
        in_tree_sandbox([] {
                make_tree_at(0, 0);
                // A shift has to be a multiple of 0x10000, which 0x18000 is not, and a range other
                // than 0x10000 is refused whether larger or smaller. 0xfffe0000 is aligned, but it
                // is the mark of a walk in progress, so it gets an error of its own.
                struct Row {
                        uid_t shift, range;
                        int want;
                } rows[] = {
                        {0x18000, 0x10000, -EOPNOTSUPP},
                        {0x10000, 0x20000, -EOPNOTSUPP},
                        {0x10000, 0xffff, -EOPNOTSUPP},
                        {0xfffe0000, 0x10000, -EINVAL},
                };
                for (const auto &row : rows)
                        EXPECT_EQ(path_patch_uid(TREE, row.shift, row.range), row.want) << std::hex << row.shift;
                // The arguments are checked before anything is touched: after four refusals the
                // top still has its first owner.
                EXPECT_EQ(owner_of(TREE).uid, 0u);

                // The upper halves of uid and gid disagree, 1 against 2, so the tree belongs to no
                // single range and is refused.
                ASSERT_EQ(chown(TREE, 0x10000, 0x20000), 0);
                EXPECT_EQ(path_patch_uid(TREE, 0x30000, 0x10000), -EBADE);
                EXPECT_EQ(path_patch_uid("/tmp/missing", 0x30000, 0x10000), -ENOENT);
                vxtest::write_file("/tmp/plain", "", 0644);
                EXPECT_EQ(path_patch_uid("/tmp/plain", 0x30000, 0x10000), -ENOTDIR);
        });
}

TEST(PathPatchUid, TopDirectoryDecidesWhetherToWalk) {
        in_tree_sandbox([] {
                // Already in the range: nothing below is looked at.
                make_tree_at(0x70001, 0x70001);
                vxtest::write_file(std::string(TREE) + "/f", "", 0644);
                EXPECT_EQ(path_patch_uid(TREE, 0x70000, 0x10000), 0);
                // The file's owner 0 lies outside the range. That it stays 0 proves the walk was
                // skipped on the word of the top directory alone.
                EXPECT_EQ(owner_of(std::string(TREE) + "/f").uid, 0u);

                // Busy: an interrupted walk is done over and the top ends last.
                ASSERT_EQ(chown(TREE, 0xfffe0005, 0xfffe0006), 0);
                EXPECT_EQ(path_patch_uid(TREE, 0x70000, 0x10000), 1);
                EXPECT_EQ(owner_of(TREE).uid, 0x70005u);
                EXPECT_EQ(owner_of(TREE).gid, 0x70006u);
                EXPECT_EQ(owner_of(std::string(TREE) + "/f").uid, 0x70000u);
        });
}

TEST(PathPatchUid, InvalidResultingIdFailsTheWalk) {
        in_tree_sandbox([] {
                make_tree_at(0x10000, 0x10000);
                vxtest::write_file(std::string(TREE) + "/f", "", 0644);
                // With shift 0 this file would get 0 + 0xffff = 65535, the 16-bit form of the
                // invalid id -1, so the walk has to fail on it.
                ASSERT_EQ(chown((std::string(TREE) + "/f").c_str(), 65535, 0), 0);
                EXPECT_EQ(path_patch_uid(TREE, 0, 0x10000), -EINVAL);
                // The top stays marked busy, so the next call walks again.
                EXPECT_EQ(owner_of(TREE).uid, 0xfffe0000u);
                EXPECT_EQ(path_patch_uid(TREE, 0x70000, 0x10000), 1);
                // The same low half is fine in another range: 0x70000 + 0xffff = 0x7ffff.
                EXPECT_EQ(owner_of(std::string(TREE) + "/f").uid, 0x7ffffu);
                EXPECT_EQ(owner_of(TREE).uid, 0x70000u);
        });
}

TEST(PathPatchUid, AclQualifiersAreShifted) {
        in_tree_sandbox([] {
                make_tree_at(0, 0);
                if (!tmpfs_keeps_acls(TREE))
                        GTEST_SKIP() << "tmpfs keeps no ACLs here";
                std::string f = std::string(TREE) + "/f", plain = std::string(TREE) + "/plain";
                vxtest::write_file(f, "", 0640);
                vxtest::write_file(plain, "", 0640);
                run_command("setfacl -m u:1000:rw,g:1000:r " + f);
                // An ACL with a mask but no named user or group: it has no id to shift and has to
                // come through unchanged.
                run_command("setfacl -m m::r " + plain);
                // The first command removes the entry left by the probe above. The default ACL is
                // set after both files exist, so they do not inherit it.
                run_command("setfacl -b " + std::string(TREE) + " && setfacl -d -m u:1000:rx " + TREE);

                ASSERT_EQ(path_patch_uid(TREE, 0x10000, 0x10000), 1);

                // 1000 + 0x10000 = 66536 for the named user and group alike, while permissions and
                // mask stay as they were.
                EXPECT_EQ(getfacl(f), "user::rw- user:66536:rw- group::r-- group:66536:r-- mask::rw- other::--- ");
                EXPECT_EQ(getfacl(plain), "user::rw- group::r-- mask::r-- other::--- ");
                // setfacl filled in the base entries of the default ACL from the directory's 0755
                // mode, hence r-x for group and others.
                EXPECT_EQ(getfacl(TREE, "-d"), "user::rwx user:66536:r-x group::r-x mask::r-x other::r-x ");
        });
}

TEST(PathPatchUid, ApiAndReadOnlySubtreesAreSkipped) {
        in_tree_sandbox([] {
                make_tree_at(0, 0);
                std::string proc = std::string(TREE) + "/proc", ro = std::string(TREE) + "/ro";
                ASSERT_EQ(mkdir(proc.c_str(), 0555), 0);
                ASSERT_EQ(mount("proc", proc.c_str(), "proc", 0, nullptr), 0);
                ASSERT_EQ(mkdir("/tmp/ro-source", 0755), 0);
                vxtest::write_file("/tmp/ro-source/f", "", 0644);
                ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
                ASSERT_EQ(mount("/tmp/ro-source", ro.c_str(), nullptr, MS_BIND, nullptr), 0);
                // Two mounts are needed because mount(2) ignores MS_RDONLY while it creates a bind
                // mount; the remount then makes this one mount read-only.
                ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

                // Skipped subtrees are no error: the call still reports a change for the rest of
                // the tree.
                EXPECT_EQ(path_patch_uid(TREE, 0x70000, 0x10000), 1);
                EXPECT_EQ(owner_of(TREE).uid, 0x70000u);
                EXPECT_EQ(owner_of(proc + "/1").uid, 0u);
                EXPECT_EQ(owner_of(ro + "/f").uid, 0u);
                // The root of the read-only mount is left alone as well, not just what lies below
                // it.
                EXPECT_EQ(owner_of(ro).uid, 0u);
        });
}

// ramfs keeps no ACLs at all: its files count as having none.
TEST(PathPatchUid, FileSystemWithoutAclsIsShifted) {
        in_tree_sandbox([] {
                ASSERT_EQ(mkdir(TREE, 0755), 0);
                ASSERT_EQ(mount("ramfs", TREE, "ramfs", 0, "mode=0755"), 0);
                // A directory and a file below the top, so that both kinds are shifted without ACL
                // support.
                ASSERT_EQ(mkdir((std::string(TREE) + "/d").c_str(), 0755), 0);
                vxtest::write_file(std::string(TREE) + "/d/f", "", 0644);
                EXPECT_EQ(path_patch_uid(TREE, 0x70000, 0x10000), 1);
                for (const char *p : {"/tmp/tree", "/tmp/tree/d", "/tmp/tree/d/f"})
                        EXPECT_EQ(owner_of(p).uid, 0x70000u) << p;
        });
}

} // namespace
