// Tests of the skeleton of an empty root file system.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>

#include <initializer_list>
#include <string>

#include "base-filesystem.h"
#include "files.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "user-util.h"

namespace {

// Runs base_filesystem_create() on temporary roots prepared in different ways and inspects the
// links, directories, modes and owners it leaves behind. The table below describes the full
// result, which expect_skeleton() compares with a root whose link targets under usr were made
// beforehand. The other tests cover entries that already exist, absent link targets, a read-only
// root and a missing one. Some of them need root privileges, as they expect foreign owners or
// mount a tmpfs.
struct Expected {
        const char *name;
        const char *link; // target, or NULL for a directory
        // Compared only for directories; the link rows carry 0 as a filler.
        mode_t mode;
};

const Expected kSkeleton[] = {
        {"bin", "usr/bin", 0},  {"lib", "usr/lib", 0},  {"root", nullptr, 0750}, {"sbin", "usr/sbin", 0},
        {"usr", nullptr, 0755}, {"var", nullptr, 0755}, {"etc", nullptr, 0755},  {"proc", nullptr, 0555},
        {"sys", nullptr, 0555}, {"dev", nullptr, 0555}, {"run", nullptr, 0555},
};

// Checks only the listed names, so an additional entry such as lib64 goes unnoticed and has to be
// tested by the caller.
void expect_skeleton(const std::string &root) {
        for (const auto &e : kSkeleton) {
                std::string p = root + "/" + e.name;
                if (e.link) {
                        // Compares the link text itself: the target must be relative, "usr/bin"
                        // and not "/usr/bin", so that it resolves inside the new root.
                        EXPECT_EQ(vxtest::read_link(p), e.link) << e.name;
                } else {
                        EXPECT_TRUE(S_ISDIR(vxtest::lstat_of(p).st_mode)) << e.name;
                        EXPECT_EQ(vxtest::mode_of(p), e.mode) << e.name;
                }
        }
}

TEST(BaseFilesystem, Lib64OnlyBesideTheLoader) {
        const struct {
                const char *loader_dir; // where the loader lies, or NULL
                const char *lib64;      // the expected link, or NULL for none
        } cases[] = {
                {nullptr, nullptr},
                {"usr/lib", "usr/lib"},
                {"usr/lib64", "usr/lib64"},
        };
        for (const auto &c : cases) {
                // A new root for each case, as a loader left from the case before would change
                // which lib64 link is expected.
                vxtest::TempDir root("basefs");
                if (c.loader_dir) {
                        vxtest::make_dirs(root / c.loader_dir);
                        // The loader decides the target: with it in usr/lib, lib64 must point to
                        // "usr/lib" even though usr/lib64 exists as well.
                        vxtest::make_file(root / (std::string(c.loader_dir) + "/" + BASE_FILESYSTEM_LIB64_LOADER));
                }
                // Links are made only to what is there; an empty lib64 is no reason for one.
                for (const char *d : {"usr/bin", "usr/lib", "usr/sbin", "usr/lib64"})
                        vxtest::make_dirs(root / d);
                ASSERT_EQ(base_filesystem_create(root.path().c_str(), UID_INVALID, GID_INVALID), 0);
                expect_skeleton(root.path());
                if (c.lib64)
                        EXPECT_EQ(vxtest::read_link(root / "lib64"), c.lib64);
                else
                        EXPECT_FALSE(vxtest::exists(root / "lib64"));
        }
}

TEST(BaseFilesystem, KeepsWhatIsThereAndOwnsWhatItMakes) {
        vxtest::TempDir root("basefs");
        for (const char *d : {"usr/lib", "usr/sbin"})
                vxtest::make_dirs(root / d);
        // A real directory where the skeleton would have a link; it must neither be replaced nor
        // change its owner.
        vxtest::make_dir(root / "bin", 0700);
        // User and group differ so that mixing up the two would show in the checks below.
        ASSERT_EQ(base_filesystem_create(root.path().c_str(), 4711, 4712), 0);
        EXPECT_TRUE(S_ISDIR(vxtest::lstat_of(root / "bin").st_mode));
        EXPECT_EQ(vxtest::lstat_of(root / "bin").st_uid, 0u);
        // lstat looks at the link itself, so this is the owner of lib and not of usr/lib, which it
        // points to.
        EXPECT_EQ(vxtest::lstat_of(root / "lib").st_uid, 4711u);
        EXPECT_EQ(vxtest::lstat_of(root / "etc").st_gid, 4712u);
        EXPECT_EQ(vxtest::lstat_of(root / "usr").st_uid, 0u); // there before
        // A second run finds everything done, owners included.
        ASSERT_EQ(base_filesystem_create(root.path().c_str(), UID_INVALID, GID_INVALID), 0);
        // The second run passes UID_INVALID, which must leave the owner set by the first run
        // alone.
        EXPECT_EQ(vxtest::lstat_of(root / "lib").st_uid, 4711u);
        EXPECT_EQ(vxtest::read_link(root / "sbin"), "usr/sbin");
}

TEST(BaseFilesystem, NoLinksIntoNothing) {
        vxtest::TempDir root("basefs");
        // The root starts empty, so usr is made without bin, lib or sbin below it and the links
        // would dangle; leaving them out still counts as success.
        ASSERT_EQ(base_filesystem_create(root.path().c_str(), UID_INVALID, GID_INVALID), 0);
        for (const char *l : {"bin", "lib", "sbin", "lib64"})
                EXPECT_FALSE(vxtest::exists(root / l)) << l;
        EXPECT_EQ(vxtest::mode_of(root / "root"), 0750u);
}

TEST(BaseFilesystem, ReadOnlyRootIsNoError) {
        // The mount is made under a private /tmp, which keeps it away from the /tmp of the host.
        vxtest::run_in_private_tmp([] {
                vxtest::make_dir("/tmp/ro");
                ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", MS_RDONLY, nullptr), 0);
                EXPECT_EQ(base_filesystem_create("/tmp/ro", UID_INVALID, GID_INVALID), 0);
                // Success here means that nothing was made, not that the skeleton exists.
                EXPECT_TRUE(vxtest::entries("/tmp/ro").empty());
        });
}

TEST(BaseFilesystem, MissingRoot) {
        vxtest::TempDir root("basefs");
        // Only entries below the root are created, never the root itself; the error comes back as
        // a negative errno value.
        EXPECT_EQ(base_filesystem_create((root / "missing").c_str(), UID_INVALID, GID_INVALID), -ENOENT);
        // An O_PATH descriptor cannot be read or listed, but it can serve as the starting point
        // for calls that take a directory descriptor.
        int fd = open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        vxtest::make_file(root / "usr", 0644); // a file where the directory belongs is no reason to stop
        EXPECT_EQ(base_filesystem_create_fd(fd, root.path().c_str(), UID_INVALID, GID_INVALID), 0);
        close(fd);
}

} // namespace
