// SMACK labels as real extended attributes: SMACK made active by a tmpfs at /sys/fs/smackfs, device nodes on a
// tmpfs over /dev, both in a sandbox.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "label.h"
#include "mkdir.h"
#include "poisoned.h"
#include "sandbox.h"
#include "smack-util.h"
#include "temp-dir.h"

namespace {

// The access label of path itself (not following a symlink), or "-" and the error.
std::string smack_label(const std::string &path, const char *attr = "security.SMACK64") {
        char buf[256];
        ssize_t n = lgetxattr(path.c_str(), attr, buf, sizeof(buf));
        return n < 0 ? std::string("-") + strerror(errno) : std::string(buf, n);
}

const std::string kNoLabel = std::string("-") + strerror(ENODATA);

// In a sandbox: SMACK active (or not), and a tmpfs over /dev with a character device, a directory, a regular
// file and a symlink to the file.
void set_up(bool active = true) {
        ASSERT_EQ(mount("tmpfs", "/sys/fs", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        if (active) {
                ASSERT_EQ(mkdir("/sys/fs/smackfs", 0755), 0);
        }
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(mkdir("/dev/dir", 0755), 0);
        vxtest::write_file("/dev/file", "");
        ASSERT_EQ(mkdir("/dev/disk", 0755), 0);
        ASSERT_EQ(mkdir("/dev/disk/by-id", 0755), 0);
        ASSERT_EQ(symlink("../../file", "/dev/disk/by-id/x"), 0);
        EXPECT_EQ(mac_smack_use(), active);
}

void in_sandbox(const std::function<void()> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) { body(); });
}

TEST(Smack, AttrNames) {
        struct {
                SmackAttr attr;
                const char *name;
        } table[] = {
                {SMACK_ATTR_ACCESS, "security.SMACK64"},   {SMACK_ATTR_EXEC, "security.SMACK64EXEC"},
                {SMACK_ATTR_MMAP, "security.SMACK64MMAP"}, {SMACK_ATTR_TRANSMUTE, "security.SMACK64TRANSMUTE"},
                {SMACK_ATTR_IPIN, "security.SMACK64IPIN"}, {SMACK_ATTR_IPOUT, "security.SMACK64IPOUT"},
                {static_cast<SmackAttr>(6), nullptr},
        };
        for (auto &t : table) {
                EXPECT_STREQ(smack_attr_to_string(t.attr), t.name);
                if (t.name) {
                        EXPECT_EQ(smack_attr_from_string(t.name), t.attr);
                }
        }
        EXPECT_EQ(smack_attr_from_string("security.SMACK64ipout"), -EINVAL);
        EXPECT_EQ(smack_attr_from_string("SMACK64"), -EINVAL);
}

// Only what lies under /dev (by its label path) is labelled: device nodes and directories "*", symlinks "_".
TEST(Smack, FixUnderDev) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up());
                ASSERT_EQ(mknod("/tmp/chr", S_IFCHR | 0666, makedev(1, 3)), 0);
                ASSERT_EQ(mkdir("/tmp/a", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/b", 0755), 0);
                OwnedFd dev{open("/dev", O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
                OwnedFd dir{open("/dev/dir", O_PATH | O_CLOEXEC)};
                struct {
                        const char *name;
                        std::function<int()> fix;
                        const char *path;
                        std::string label;
                } table[] = {
                        {"character device", [] { return mac_smack_fix_full(AT_FDCWD, "/dev/null", nullptr, {}); },
                         "/dev/null", "*"},
                        {"directory by descriptor", [&] { return mac_smack_fix_full(dir.get(), nullptr, nullptr, {}); },
                         "/dev/dir", "*"},
                        {"symlink", [&] { return mac_smack_fix_full(dev.get(), "disk/by-id/x", nullptr, {}); },
                         "/dev/disk/by-id/x", "_"},
                        {"regular file", [] { return mac_smack_fix_full(AT_FDCWD, "/dev/file", nullptr, {}); },
                         "/dev/file", kNoLabel},
                        {"outside /dev", [] { return mac_smack_fix_full(AT_FDCWD, "/tmp/chr", nullptr, {}); },
                         "/tmp/chr", kNoLabel},
                        {"label path /devices/x",
                         [] { return mac_smack_fix_full(AT_FDCWD, "/tmp/a", "/devices/x", {}); }, "/tmp/a", kNoLabel},
                        {"label path /dev/b", [] { return mac_smack_fix_full(AT_FDCWD, "/tmp/b", "/dev/b", {}); },
                         "/tmp/b", "*"},
                };
                for (auto &t : table) {
                        SCOPED_TRACE(t.name);
                        EXPECT_EQ(t.fix(), 0);
                        EXPECT_EQ(smack_label(t.path), t.label);
                }
                // The symlink was labelled, not its target.
                EXPECT_EQ(smack_label("/dev/file"), kNoLabel);

                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/missing", nullptr, {}), -ENOENT);
                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/missing", nullptr, LABEL_IGNORE_ENOENT), 0);
        });
}

TEST(SmackDeathTest, RelativeLabelPath) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up());
                EXPECT_DEATH(mac_smack_fix_full(AT_FDCWD, "/dev/null", "dev/null", {}), "path_is_absolute");
        });
}

// File systems without labels are no error; a read-only one only when the caller says so or the label is
// right already.
TEST(Smack, FixUnlabelledFileSystems) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up());
                ASSERT_EQ(mkdir("/dev/ram", 0755), 0);
                ASSERT_EQ(mount("ramfs", "/dev/ram", "ramfs", 0, nullptr), 0);
                ASSERT_EQ(mknod("/dev/ram/null", S_IFCHR | 0666, makedev(1, 3)), 0);
                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/ram/null", nullptr, {}), 0);

                ASSERT_EQ(mkdir("/dev/ro", 0755), 0);
                ASSERT_EQ(mount("tmpfs", "/dev/ro", "tmpfs", 0, nullptr), 0);
                ASSERT_EQ(mknod("/dev/ro/wrong", S_IFCHR | 0666, makedev(1, 3)), 0);
                ASSERT_EQ(mknod("/dev/ro/right", S_IFCHR | 0666, makedev(1, 3)), 0);
                ASSERT_EQ(setxattr("/dev/ro/right", "security.SMACK64", "*", 1, 0), 0);
                ASSERT_EQ(mount(nullptr, "/dev/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/ro/wrong", nullptr, {}), -EROFS);
                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/ro/wrong", nullptr, LABEL_IGNORE_EROFS), 0);
                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/ro/right", nullptr, {}), 0);
        });
}

TEST(Smack, Off) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up(false));
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                vxtest::Poisoned<char *, free> label;
                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/null", nullptr, {}), 0);
                EXPECT_EQ(mac_smack_fix_full(AT_FDCWD, "/dev/missing", nullptr, {}), 0);
                EXPECT_EQ(mac_smack_apply_fd(null.get(), SMACK_ATTR_ACCESS, "x"), 0);
                EXPECT_EQ(mac_smack_apply_at(AT_FDCWD, "/dev/missing", SMACK_ATTR_ACCESS, "x"), 0);
                EXPECT_EQ(mac_smack_apply_pid(0, "x"), 0);
                EXPECT_EQ(mac_smack_copy("/dev/file", "/dev/null"), 0);
                EXPECT_TRUE(label.after(mac_smack_read("/dev/null", SMACK_ATTR_ACCESS, label.put()), nullptr));
                EXPECT_EQ(mac_smack_init(), 0);
                EXPECT_EQ(smack_label("/dev/null"), kNoLabel);
                EXPECT_EQ(smack_label("/dev/file"), kNoLabel);

                // Only the rename.
                EXPECT_EQ(renameat_and_apply_smack_floor_label(AT_FDCWD, "/dev/file", AT_FDCWD, "/dev/moved"), 0);
                EXPECT_EQ(smack_label("/dev/moved"), kNoLabel);
        });
}

TEST(Smack, ApplyReadCopy) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up());
                OwnedFd file{open("/dev/file", O_RDONLY | O_CLOEXEC)};
                EXPECT_EQ(mac_smack_apply_fd(file.get(), SMACK_ATTR_ACCESS, "System"), 0);
                EXPECT_EQ(mac_smack_apply_fd(file.get(), SMACK_ATTR_IPOUT, "Out"), 0);
                EXPECT_EQ(smack_label("/dev/file"), "System");
                EXPECT_EQ(smack_label("/dev/file", "security.SMACK64IPOUT"), "Out");

                OwnedStr label;
                EXPECT_EQ(mac_smack_read_fd(file.get(), SMACK_ATTR_ACCESS, label.put()), 6);
                EXPECT_STREQ(label.get(), "System");
                // Reading by path follows the symlink.
                EXPECT_EQ(mac_smack_read("/dev/disk/by-id/x", SMACK_ATTR_ACCESS, label.put()), 6);
                EXPECT_STREQ(label.get(), "System");
                vxtest::Poisoned<char *, free> none;
                EXPECT_EQ(mac_smack_read("/dev/null", SMACK_ATTR_ACCESS, none.put()), -ENODATA);
                EXPECT_TRUE(none.untouched());

                // Applying at a path labels a final symlink itself; copying too.
                EXPECT_EQ(mac_smack_apply_at(AT_FDCWD, "/dev/disk/by-id/x", SMACK_ATTR_EXEC, "Exec"), 0);
                EXPECT_EQ(smack_label("/dev/disk/by-id/x", "security.SMACK64EXEC"), "Exec");
                EXPECT_EQ(smack_label("/dev/file", "security.SMACK64EXEC"), kNoLabel);
                EXPECT_EQ(mac_smack_copy("/dev/disk/by-id/x", "/dev/file"), 0);
                EXPECT_EQ(smack_label("/dev/disk/by-id/x"), "System");
                EXPECT_EQ(mac_smack_apply_at(AT_FDCWD, "/dev/missing", SMACK_ATTR_ACCESS, "x"), -ENOENT);
                EXPECT_EQ(mac_smack_copy("/dev/dir", "/dev/missing"), -ENOENT);

                // A NULL label removes the attribute; there is nothing to remove a second time.
                EXPECT_EQ(mac_smack_apply_fd(file.get(), SMACK_ATTR_ACCESS, nullptr), 0);
                EXPECT_EQ(smack_label("/dev/file"), kNoLabel);
                EXPECT_EQ(mac_smack_apply_fd(file.get(), SMACK_ATTR_ACCESS, nullptr), -ENODATA);
        });
}

// The process label goes to the process's attr/current, here a file bound over it.
TEST(Smack, ApplyPid) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up());
                vxtest::write_file("/tmp/current", "");
                std::string current = "/proc/" + std::to_string(getpid()) + "/attr/current";
                ASSERT_EQ(mount("/tmp/current", current.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
                EXPECT_EQ(mac_smack_apply_pid(0, "Self"), 0);
                EXPECT_EQ(vxtest::read_file("/tmp/current"), "Self\n");
                EXPECT_EQ(mac_smack_apply_pid(getpid(), "ByPid"), 0);
                EXPECT_EQ(vxtest::read_file("/tmp/current"), "ByPid\n");
                EXPECT_EQ(mac_smack_apply_pid(0x3fffffff, "x"), -ENOENT);
        });
}

TEST(Smack, RenameToTheFloor) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up());
                OwnedFd dev{open("/dev", O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
                EXPECT_EQ(renameat_and_apply_smack_floor_label(dev.get(), "file", dev.get(), "moved"), 0);
                EXPECT_EQ(access("/dev/file", F_OK), -1);
                EXPECT_EQ(smack_label("/dev/moved"), "_");
                EXPECT_EQ(renameat_and_apply_smack_floor_label(dev.get(), "file", dev.get(), "again"), -ENOENT);
                EXPECT_EQ(access("/dev/again", F_OK), -1);
        });
}

// Registered, the hooks label what the file-creation code makes under /dev.
TEST(Smack, Hooks) {
        in_sandbox([] {
                ASSERT_NO_FATAL_FAILURE(set_up());
                ASSERT_EQ(mac_smack_init(), 0);
                EXPECT_EQ(mkdirat_label(AT_FDCWD, "/dev/made", 0755), 0);
                EXPECT_EQ(smack_label("/dev/made"), "*");
                EXPECT_EQ(write_string_file("/dev/written", "x", WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_LABEL),
                          0);
                EXPECT_EQ(smack_label("/dev/written"), kNoLabel);
                // What existed before is left alone.
                EXPECT_EQ(mkdirat_label(AT_FDCWD, "/dev/dir", 0755), -EEXIST);
                EXPECT_EQ(smack_label("/dev/dir"), kNoLabel);
                EXPECT_EQ(mac_smack_init(), -EBUSY);
        });
}

} // namespace
