// Relabelling and labelled creation over both security modules: SELinux played by the preloaded stand-in on a
// private policy, SMACK made active by a tmpfs at /sys/fs/smackfs, labels as real extended attributes on a tmpfs
// over /dev.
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
#include <vector>

#include "fd-util.h"
#include "label-util.h"
#include "label.h"
#include "mkdir.h"
#include "sandbox.h"
#include "selinux-standin.h"
#include "selinux-util.h"
#include "smack-util.h"
#include "temp-dir.h"

namespace {

using vxtest::selinux_standin;
using vxtest::selinux_standin_calls;
using vxtest::selinux_standin_fail;

constexpr char kDevContext[] = "system_u:object_r:vx_dev_t:s0";
constexpr char kDevLinkContext[] = "system_u:object_r:vx_devlink_t:s0";

// Reads an extended attribute of path itself, not of a link's target. A failure comes back as "-"
// and the errno text, so that one string comparison covers labels and errors alike.
std::string attribute(const std::string &path, const char *name) {
        char buf[256];
        ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof(buf));
        return n < 0 ? std::string("-") + strerror(errno) : std::string(buf, n);
}
std::string smack_label(const std::string &path) {
        return attribute(path, "security.SMACK64");
}
std::string selinux_label(const std::string &path) {
        std::string s = attribute(path, "security.selinux");
        // An error string has no NUL at its end and is passed on whole; a real context loses its
        // last byte.
        return s.starts_with("-") ? s : s.substr(0, s.size() - 1); // without libselinux's NUL
}
// What both readers return for a file that exists but has no such attribute, as opposed to a
// missing file.
const std::string kNoLabel = std::string("-") + strerror(ENODATA);

// A plain {} means both modules active and SELinux enforcing; tests switch off what they do not
// want.
struct Modules {
        bool selinux = true, smack = true, enforcing = true;
};

// In a sandbox: the active modules, a tmpfs over /dev with a character device, and a policy whose contexts
// cover /dev except /dev/ro/none.
void set_up(Modules m) {
        // The empty tmpfs hides what is mounted below /sys/fs, so that the smackfs directory
        // exists just when this function makes it. That directory alone makes SMACK count as
        // active.
        ASSERT_EQ(mount("tmpfs", "/sys/fs", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        if (m.smack) {
                ASSERT_EQ(mkdir("/sys/fs/smackfs", 0755), 0);
        }
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        // The tmpfs has covered the usual device nodes, so the null device, major 1 and minor 3,
        // is made anew.
        ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);

        ASSERT_EQ(mount("tmpfs", "/etc/selinux", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        ASSERT_EQ(system("mkdir -p /etc/selinux/vxtest/contexts/files"), 0);
        vxtest::write_file("/etc/selinux/config", "SELINUX=enforcing\nSELINUXTYPE=vxtest\n");
        vxtest::write_file("/etc/selinux/vxtest/contexts/files/file_contexts",
                           std::string("/dev(/.*)?\t\t") + kDevContext + "\n/dev/link.*\t-l\t" + kDevLinkContext +
                                   "\n/dev/ro/none\t\t<<none>>\n");
        selinux_standin().enabled = m.selinux;
        selinux_standin().enforce = m.enforcing;
        if (m.selinux) {
                ASSERT_EQ(mac_selinux_init(), 1);
        }
        (void) selinux_standin_calls();
}

// Runs body in a fresh sandbox, so labels, policy and mounts of one call do not reach the next.
void in_sandbox(Modules m, const std::function<void()> &body) {
        vxtest::run_in_sandbox({.trees = false}, [&](vxtest::Sandbox &) {
                // An ASSERT in set_up() merely returns from set_up(); this check keeps body from
                // running on a half-made sandbox.
                ASSERT_NO_FATAL_FAILURE(set_up(m));
                body();
        });
}

TEST(LabelFix, Arguments) {
        // A negative descriptor other than AT_FDCWD is refused, even with a path given. With
        // AT_FDCWD the path is what names the file, so null is an invalid argument.
        EXPECT_EQ(label_fix_full(-5, "x", nullptr, {}), -EBADF);
        EXPECT_EQ(label_fix_full(AT_FDCWD, nullptr, nullptr, {}), -EINVAL);
}

// Both fixes are always tried; the SELinux error wins over the SMACK one.
TEST(LabelFix, BothModules) {
        // SELinux fails through an injected error, SMACK through a read-only file system. In the
        // last row both happen, EPERM and EROFS, and -EPERM is returned. In the second row "*" is
        // set although SELinux failed, which shows that SMACK was still tried.
        struct {
                const char *name;
                int selinux_error; // made to happen on setting the context
                const char *path;  // /dev/ro is read-only and without a SELinux context
                int r;
                std::string selinux, smack;
        } table[] = {
                {"both label", 0, "/dev/null", 0, kDevContext, "*"},
                {"SELinux fails", EPERM, "/dev/null", -EPERM, kNoLabel, "*"},
                {"SMACK fails", 0, "/dev/ro/none", -EROFS, kNoLabel, kNoLabel},
                {"both fail", EPERM, "/dev/ro/null", -EPERM, kNoLabel, kNoLabel},
        };
        for (auto &t : table) {
                SCOPED_TRACE(t.name);
                in_sandbox({}, [&] {
                        ASSERT_EQ(mkdir("/dev/ro", 0755), 0);
                        // A file system of its own lets /dev/ro turn read-only while the rest of
                        // /dev stays writable. The nodes must be made before the remount, as mknod
                        // would fail after it.
                        ASSERT_EQ(mount("tmpfs", "/dev/ro", "tmpfs", 0, nullptr), 0);
                        ASSERT_EQ(mknod("/dev/ro/null", S_IFCHR | 0666, makedev(1, 3)), 0);
                        ASSERT_EQ(mknod("/dev/ro/none", S_IFCHR | 0666, makedev(1, 3)), 0);
                        ASSERT_EQ(mount(nullptr, "/dev/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                        // Injected last, so that nothing in the preparation uses up the error.
                        if (t.selinux_error)
                                selinux_standin_fail("setfilecon_raw", t.selinux_error);
                        EXPECT_EQ(label_fix_full(AT_FDCWD, t.path, nullptr, {}), t.r);
                        EXPECT_EQ(selinux_label(t.path), t.selinux);
                        EXPECT_EQ(smack_label(t.path), t.smack);
                });
        }

        // Flags go to both.
        in_sandbox({}, [] {
                EXPECT_EQ(label_fix_full(AT_FDCWD, "/dev/missing", nullptr, {}), -ENOENT);
                EXPECT_EQ(label_fix_full(AT_FDCWD, "/dev/missing", nullptr, LABEL_IGNORE_ENOENT), 0);
                ASSERT_EQ(mkdir("/tmp/x", 0755), 0);
                // The second argument names the file to label and the third the path to look the
                // label up for: /tmp/x gets what /dev/x would have.
                EXPECT_EQ(label_fix_full(AT_FDCWD, "/tmp/x", "/dev/x", {}), 0);
                EXPECT_EQ(selinux_label("/tmp/x"), kDevContext);
                EXPECT_EQ(smack_label("/tmp/x"), "*");
        });
}

// The SELinux creation context is set around the creation and reset whatever came of it; the SMACK label is
// fixed after.
TEST(LabelledCreation, Nodes) {
        in_sandbox({}, [] {
                OwnedFd dev{open("/dev", O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
                // The exact pair of calls each creation must make: set the context looked up for
                // the path, then reset it with null.
                std::vector<std::string> around = {std::string("setfscreatecon_raw(") + kDevContext + ")",
                                                   "setfscreatecon_raw(null)"};
                // Keeps just the creation-context calls. Reading the record also empties it, so
                // each check covers what happened since the one before.
                auto creation_contexts = [] {
                        std::vector<std::string> set;
                        for (auto &c : selinux_standin_calls())
                                if (c.starts_with("setfscreatecon_raw"))
                                        set.push_back(c);
                        return set;
                };

                EXPECT_EQ(mknodat_label(dev.get(), "node", S_IFCHR | 0600, makedev(1, 3)), 0);
                EXPECT_EQ(creation_contexts(), around);
                EXPECT_EQ(smack_label("/dev/node"), "*");

                // The node exists now, so creation fails, yet the context has to be set and reset
                // as before. A context left behind would be given to the next file the process
                // makes.
                EXPECT_EQ(mknodat_label(dev.get(), "node", S_IFCHR | 0600, makedev(1, 3)), -EEXIST);
                EXPECT_EQ(creation_contexts(), around);
                EXPECT_STREQ(selinux_standin().fscreate, "");

                EXPECT_EQ(symlink_label("/dev/null", "/dev/link"), 0);
                EXPECT_EQ(creation_contexts(),
                          (std::vector<std::string>{std::string("setfscreatecon_raw(") + kDevLinkContext + ")",
                                                    "setfscreatecon_raw(null)"}));
                // The link gets "_" and its target stays unlabelled: labelling does not follow the
                // link.
                EXPECT_EQ(smack_label("/dev/link"), "_");
                EXPECT_EQ(smack_label("/dev/null"), kNoLabel);
                EXPECT_EQ(symlink_label("/dev/null", "/dev/link"), -EEXIST);
                EXPECT_STREQ(selinux_standin().fscreate, "");

                // The atomic form replaces the link.
                ASSERT_EQ(lremovexattr("/dev/link", "security.SMACK64"), 0);
                EXPECT_EQ(symlink_atomic_full_label("/dev/node", "/dev/link", false), 0);
                char target[64] = {};
                // readlink() adds no NUL; the zeroed buffer and the size reduced by one provide
                // it.
                ASSERT_GT(readlink("/dev/link", target, sizeof(target) - 1), 0);
                EXPECT_STREQ(target, "/dev/node");
                EXPECT_EQ(smack_label("/dev/link"), "_");
                EXPECT_STREQ(selinux_standin().fscreate, "");

                // Not a btrfs: the creation's error, and nothing to label.
                (void) selinux_standin_calls();
                // The file system is a tmpfs, so making the subvolume fails after the context was
                // set; the pair of calls must be complete all the same.
                EXPECT_LT(btrfs_subvol_make_label("/dev/subvolume"), 0);
                EXPECT_EQ(creation_contexts(), around);
                EXPECT_EQ(access("/dev/subvolume", F_OK), -1);
        });
}

TEST(LabelledCreation, PreparationFails) {
        in_sandbox({}, [] {
                // Setting the creation context fails in enforcing mode, so neither the node nor
                // the link may be made: they would exist with a wrong context.
                selinux_standin_fail("setfscreatecon_raw", EINVAL);
                EXPECT_EQ(mknodat_label(AT_FDCWD, "/dev/node", S_IFCHR | 0600, makedev(1, 3)), -EINVAL);
                EXPECT_EQ(symlink_label("/dev/null", "/dev/link"), -EINVAL);
                EXPECT_EQ(access("/dev/node", F_OK), -1);
                EXPECT_EQ(access("/dev/link", F_OK), -1);
        });
}

TEST(MacInit, InstallsTheActiveModule) {
        // SELinux: its hooks set the creation context.
        in_sandbox({.selinux = true, .smack = false}, [] {
                // set_up() has initialised SELinux already. Undoing that and dropping the
                // installed hooks leaves it to mac_init() to do both.
                mac_selinux_finish();
                label_ops_reset();
                EXPECT_EQ(mac_init(), 0);
                // The hooks work as a pair: pre sets the context looked up for the path, post
                // resets it, here without a file to label.
                EXPECT_EQ(label_ops_pre(AT_FDCWD, "/dev/x", S_IFREG), 0);
                EXPECT_STREQ(selinux_standin().fscreate, kDevContext);
                EXPECT_EQ(label_ops_post(-1, nullptr, false), 0);
                EXPECT_STREQ(selinux_standin().fscreate, "");
        });
        // SMACK: its hooks label what is made under /dev.
        in_sandbox({.selinux = false, .smack = true}, [] {
                EXPECT_EQ(mac_init(), 0);
                // With SELinux off, set_up() initialised no module, so the "*" below is due to the
                // hooks mac_init() installed.
                EXPECT_EQ(mkdirat_label(AT_FDCWD, "/dev/made", 0755), 0);
                EXPECT_EQ(smack_label("/dev/made"), "*");
        });
        // Lazy: SELinux opens its database at the first labelling call.
        in_sandbox({.selinux = true, .smack = false}, [] {
                mac_selinux_finish();
                label_ops_reset();
                EXPECT_EQ(mac_init_lazy(), 0);
                // Opening the label database shows as selabel_open in the record, and it must be
                // missing until the prepare call below needs the database.
                for (auto &c : selinux_standin_calls())
                        EXPECT_NE(c, "selabel_open");
                EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/dev/x", S_IFREG), 0);
                EXPECT_STREQ(selinux_standin().fscreate, kDevContext);
                mac_selinux_create_file_clear();
        });
        // SELinux's error is returned.
        in_sandbox({.selinux = true, .smack = false}, [] {
                mac_selinux_finish();
                // Makes opening the status page fail with EIO, an error that mac_init() has to
                // pass on.
                selinux_standin().status_open = -1;
                selinux_standin().status_errno = EIO;
                EXPECT_EQ(mac_init(), -EIO);
        });
}

TEST(MacInitDeathTest, BothModules) {
        // Having both modules active at once breaks an assertion in mac_init(). The expected text
        // is a regular expression, hence the escaped parentheses.
        in_sandbox({}, [] { EXPECT_DEATH(mac_init(), "mac_selinux_use\\(\\) && mac_smack_use\\(\\)"); });
}

} // namespace

int main(int argc, char **argv) {
        // Comes before InitGoogleTest(), which removes the flags it knows from argv; the
        // preloading needs the arguments as they were given.
        vxtest::preload_selinux_standin(argv, VX_TEST_SELINUX_STANDIN);
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
}
