// fstab option lists and queries of fstab files made as fixtures.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "files.h"
#include "fstab-util.h"
#include "initrd-util.h"
#include "owned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::strv_to_vector;

using Strings = std::vector<std::string>;

// Each names string is a list of NUL-terminated strings that ends at an empty one, the last NUL
// being the literal's own. In the first case both pri entries are dropped from "ro,pri=5,pri=7":
// the later value "7" is returned and "ro" is left.
TEST(FstabFilterOptions, Table) {
        struct Case {
                const char *opts, *names;
                // With values set, each assignment is collected in order, so "a=1,b,a=2" gives 1
                // and 2 for a. A bare option carries no value, so asking for b in this mode
                // returns 0 and leaves b in the filtered text.
                bool values; // values instead of the single value
                int r;
                const char *found, *value; // value: NULL for none or a bare option
                Strings vals;
                // The filtered text keeps its escapes so that it stays a valid option list:
                // "keep\,me" comes back with its backslash, while the extracted value of x is
                // unescaped to "a,b".
                const char *filtered;
        } cases[] = {
                {"ro,pri=5,pri=7", "pri\0", false, 1, "pri", "7", {}, "ro"},
                {"a=1,b,a=2", "a\0", true, 1, "a", nullptr, {"1", "2"}, "b"},
                {"a=1,b,a=2", "b\0", true, 0, nullptr, nullptr, {}, "a=1,b,a=2"},
                {"noauto,ro", "no\0", false, 0, nullptr, nullptr, {}, "noauto,ro"},
                {"x=a\\,b,keep\\,me", "x\0", false, 1, "x", "a,b", {}, "keep\\,me"},
                {"ro,bind", "bind\0rbind\0", false, 1, "bind", nullptr, {}, "ro"},
                {"rbind=x,ro", "bind\0rbind\0", false, 1, "rbind", "x", {}, "ro"},
                {"opt", "opt\0", false, 1, "opt", nullptr, {}, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.opts);
                // The start value is neither NULL nor an expected name, so a call that leaves
                // found unwritten fails the checks below.
                const char *found = "unset";
                OwnedStr value, filtered;
                OwnedStrv values;
                int r = fstab_filter_options(c.opts, c.names, &found, c.values ? nullptr : value.put(),
                                             c.values ? values.put() : nullptr, filtered.put());
                ASSERT_EQ(r, c.r);
                if (c.found)
                        EXPECT_STREQ(found, c.found);
                else
                        EXPECT_EQ(found, nullptr);
                if (c.value)
                        EXPECT_STREQ(value.get(), c.value);
                else
                        EXPECT_EQ(value.get(), nullptr);
                // In single-value mode the list was never requested, and the comparison then
                // expects an empty vector.
                EXPECT_EQ(strv_to_vector(values.get()), c.vals);
                EXPECT_STREQ(filtered.get(), c.filtered);

                // Asking only for the found name walks the text itself and must agree, values mode aside.
                if (!c.values) {
                        const char *only = "unset";
                        EXPECT_EQ(fstab_filter_options(c.opts, c.names, &only, nullptr, nullptr, nullptr), c.r);
                        EXPECT_STREQ(only ?: "(null)", c.found ?: "(null)");
                }
        }

        const char *found = "unset";
        // The pointer starts out non-null so that the last check proves NULL was stored. It is a
        // plain pointer rather than an OwnedStr because it begins by pointing at a stack array,
        // which must not be freed.
        char placeholder[] = "x";
        char *filtered = placeholder;
        EXPECT_EQ(fstab_filter_options(nullptr, "a\0", &found, nullptr, nullptr, &filtered), 0);
        EXPECT_EQ(found, nullptr);
        EXPECT_EQ(filtered, nullptr);
}

// The last assignment wins and may be negative, so "pri=3,ro,pri=-2" gives -2. A bare "pri" counts
// as not set and returns 0. Text that is no number and a number too large for an int give
// different errors.
TEST(FstabFindPri, Table) {
        struct Case {
                const char *opts;
                int r, pri;
        } cases[] = {
                {"pri=3,ro,pri=-2", 1, -2},      {"ro", 0, 0}, {"pri", 0, 0}, {"pri=x", -EINVAL, 0},
                {"pri=99999999999", -ERANGE, 0},
        };
        for (const auto &c : cases) {
                // Starting from 0 lets the cases that return 0 or an error show that no other
                // priority was stored.
                int pri = 0;
                EXPECT_EQ(fstab_find_pri(c.opts, &pri), c.r) << c.opts;
                EXPECT_EQ(pri, c.pri) << c.opts;
        }
}

// Either the options or the filesystem type can mark a bind mount. Option names are compared
// whole, so "binder" does not match, and both arguments may be NULL.
TEST(FstabIsBind, Table) {
        EXPECT_TRUE(fstab_is_bind("ro,bind", nullptr));
        EXPECT_TRUE(fstab_is_bind("rbind=1", "ext4"));
        EXPECT_TRUE(fstab_is_bind("ro", "rbind"));
        EXPECT_FALSE(fstab_is_bind("ro,binder", "ext4"));
        EXPECT_FALSE(fstab_is_bind(nullptr, nullptr));
}

TEST(FstabIsExtrinsic, InAndOutOfTheInitrd) {
        // The forced initrd state belongs to the process, so each round runs in a child and cannot
        // affect the other round or later tests.
        for (bool initrd : {false, true})
                vxtest::run_in_child([initrd] {
                        in_initrd_force(initrd);
                        EXPECT_TRUE(fstab_is_extrinsic("/usr/", nullptr));
                        EXPECT_TRUE(fstab_is_extrinsic("/", "ro"));
                        EXPECT_TRUE(fstab_is_extrinsic("/proc/sys/fs", nullptr));
                        EXPECT_TRUE(fstab_is_extrinsic("/run/initramfs", nullptr));
                        // /usr counts only as the mount point itself, with or without a trailing
                        // slash, whereas /proc counts with what lies below it. "/devices" shows
                        // that sharing leading characters with /dev is not enough.
                        EXPECT_FALSE(fstab_is_extrinsic("/usr/local", nullptr));
                        EXPECT_FALSE(fstab_is_extrinsic("/devices", nullptr));
                        // This is the one expectation that depends on the round: x-initrd.mount
                        // makes the mount extrinsic outside the initrd, but not inside it.
                        EXPECT_EQ(fstab_is_extrinsic("/srv", "ro,x-initrd.mount"), !initrd);
                });
}

// A tag becomes a path below /dev/disk with its surrounding quotes removed and characters such as
// space and slash written as \x20 and \x2f. A lone quote has no partner, so it is kept as part of
// the label and escaped to \x22. A plain path comes back unchanged.
TEST(FstabNodeToHevoNode, Table) {
        struct Case {
                const char *in, *out;
        } cases[] = {
                {"LABEL=\"my disk\"", "/dev/disk/by-label/my\\x20disk"},
                {"UUID='abc'", "/dev/disk/by-uuid/abc"},
                {"PARTUUID=1-2", "/dev/disk/by-partuuid/1-2"},
                {"PARTLABEL=a/b", "/dev/disk/by-partlabel/a\\x2fb"},
                {"LABEL=\"", "/dev/disk/by-label/\\x22"},
                {"/dev/sda1", "/dev/sda1"},
        };
        for (const auto &c : cases) {
                OwnedStr s{fstab_node_to_hevo_node(c.in)};
                EXPECT_STREQ(s.get(), c.out) << c.in;
        }
}

// Queries run in a sandbox with a private /dev holding the nodes, the fixture named by $VEXMORA_FSTAB.
void with_fstab(const std::string &fstab, const std::string &cmdline, const std::function<void()> &body) {
        vxtest::run_in_sandbox({.private_dev = true}, [&](vxtest::Sandbox &) {
                setenv("VEXMORA_PROC_CMDLINE", cmdline.c_str(), 1);
                setenv("VEXMORA_FSTAB", "/run/fstab", 1);
                // An empty fstab string means that no file is created, which is how the
                // missing-file test gets its case.
                if (!fstab.empty())
                        vxtest::write_file("/run/fstab", fstab);
                // A failed ASSERT returns from this lambda, so body does not run on an incomplete
                // /dev.
                ASSERT_EQ(mknod("/dev/vda1", S_IFBLK | 0600, makedev(252, 1)), 0);
                vxtest::make_dirs("/dev/disk/by-label");
                // The relative target leads from /dev/disk/by-label back to /dev/vda1. The link
                // name holds a literal \x20, the form in which a space in a label appears in such
                // paths.
                ASSERT_EQ(symlink("../../vda1", "/dev/disk/by-label/my\\x20root"), 0);
                body();
        });
}

// The file itself contains \040, the fstab escape for a space, so the label reads "my root" and
// leads to the link made by with_fstab. The trailing slash of /srv/data/ is deliberate input: the
// queries below ask without it.
const char fixture[] = "# comment\n"
                       "/sys/bus/whatever /sysdev none defaults 0 0\n"
                       "/dev/../dev/odd /odd ext4 defaults 0 0\n"
                       "LABEL=\"my\\040root\" / ext4 defaults 0 1\n"
                       "/dev/vdb /srv/data/ xfs defaults 0 2\n";

TEST(FstabQueries, Fixture) {
        with_fstab(fixture, "", [] {
                EXPECT_EQ(fstab_has_fstype("xfs"), 1);
                EXPECT_EQ(fstab_has_fstype("btrfs"), 0);
                // The cast only satisfies the char ** parameter; the strings are literals and must
                // not be written to.
                const char *pre[] = {"/srv", nullptr};
                EXPECT_EQ(fstab_has_mount_point_prefix_strv(const_cast<char **>(pre)), 1);
                const char *none[] = {"/home", nullptr};
                EXPECT_EQ(fstab_has_mount_point_prefix_strv(const_cast<char **>(none)), 0);

                EXPECT_EQ(fstab_is_mount_point("/srv/data"), 1);
                EXPECT_EQ(fstab_is_mount_point("/srv"), 0);
                // The quoted label names the link by-label; the node it points to matches too, past the
                // entries whose sources are no comparable nodes.
                EXPECT_EQ(fstab_is_mount_point_full("/", "/dev/disk/by-label/my\\x20root"), 1);
                // A NULL path leaves the mount point open, so any entry with this source matches.
                EXPECT_EQ(fstab_is_mount_point_full(nullptr, "/dev/vda1"), 1);
                // Path and source must match in the same entry: /srv/data is mounted from
                // /dev/vdb, and /dev/vda1 belongs to the root entry.
                EXPECT_EQ(fstab_is_mount_point_full("/srv/data", "/dev/vda1"), 0);
                EXPECT_EQ(fstab_is_mount_point_full(nullptr, nullptr), -EINVAL);
        });
}

TEST(FstabQueries, MissingFileAndSwitchedOff) {
        // A missing fstab answers 0 like an empty one, not with an error.
        with_fstab("", "", [] {
                EXPECT_EQ(fstab_has_fstype("ext4"), 0);
                EXPECT_EQ(fstab_is_mount_point("/"), 0);
        });
        // The plain switch acts only outside the initrd and the rd. one only inside it. A bare
        // "fstab" or a value that is no boolean leaves fstab enabled.
        struct Case {
                const char *cmdline;
                bool initrd, enabled;
        } cases[] = {
                {"fstab=no", false, false}, {"rd.fstab=no", true, false}, {"rd.fstab=no", false, true},
                {"fstab=no", true, true},   {"fstab", false, true},       {"fstab=bogus", false, true},
        };
        for (const auto &c : cases) {
                with_fstab(fixture, c.cmdline, [&] {
                        in_initrd_force(c.initrd);
                        EXPECT_EQ(fstab_enabled(), c.enabled) << c.cmdline;
                        // The fixture has both an ext4 entry and a root entry, so a 0 here can
                        // come only from the switch. The bool compares as 1 or 0 against the int
                        // result.
                        EXPECT_EQ(fstab_has_fstype("ext4"), c.enabled) << c.cmdline;
                        EXPECT_EQ(fstab_is_mount_point("/"), c.enabled) << c.cmdline;
                });
        }
}

} // namespace
