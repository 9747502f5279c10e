// ACL helpers on real file systems: tmpfs keeps ACLs, ramfs does not; getfacl and setfacl set up and
// read back what the helpers did.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "acl-util.h"
#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"

namespace {

using vxtest::run_command;

// Names that the ACL texts resolve, in the sandbox's own user and group databases.
vxtest::SandboxOptions acl_sandbox_options() {
        // An id means the same in every table of this file because it comes from here: alice is
        // 1000, bob 1001 and wheel group 10. A number without an entry, such as group 4242, stays
        // a number in texts, and nosuchuser fails to resolve. The nsswitch line limits lookups to
        // these files, so accounts of the host cannot change a result.
        vxtest::SandboxOptions opts;
        opts.files = {
                {"/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n"},
                {"/etc/passwd",
                 "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\nbob:x:1001:1001::/:/bin/sh\n"},
                {"/etc/group", "root:x:0:\nwheel:x:10:\nalice:x:1000:\nbob:x:1001:\n"},
        };
        return opts;
}

void run_in_acl_sandbox(const std::function<void()> &body) {
        // Dropping supplementary groups first matters to SearchGroups: a membership in wheel kept
        // from the caller would turn its "no member group" row from 0 into 1.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(acl_sandbox_options(), [&](vxtest::Sandbox &) {
                // Only the real and effective group 0 make the caller a member of a group.
                ASSERT_EQ(setgroups(0, nullptr), 0);
                vxtest::make_file("/tmp/probe", 0644);
                int status;
                // Whether ACLs work is found out by setting one and looking at the exit status. On
                // failure the skip returns from this lambda, so body() does not run against a file
                // system that cannot keep what it sets.
                run_command("setfacl -m u:1000:r /tmp/probe 2>&1", &status);
                if (status != 0)
                        GTEST_SKIP() << "tmpfs keeps no ACLs here";
                body();
        }));
}

// The access ACL as getfacl shows it: numeric ids, no header, no effective-rights comments.
std::string getfacl(const std::string &path, const char *extra = "") {
        // The grep drops the blank line that ends getfacl's output and tr turns each newline into
        // a space, so an expected text has a space after its last entry too: "user::r-- group::r--
        // other::r-- ". Passing "-d" as extra lists a directory's default ACL instead.
        return run_command(std::string("getfacl -cEnp ") + extra + " " + path + " | grep -v '^$' | tr '\\n' ' '");
}

// With -m the entries not named stay, and setfacl recomputes the mask unless the text gives one.
// "u:1000:rw,g::rw" therefore yields mask::rw-, while "u:1000:rw,m::r" keeps mask::r--. No exit
// status is collected; a failed change shows up in the later comparison with getfacl().
void setfacl(const std::string &path, const std::string &entries) {
        run_command("setfacl -m '" + entries + "' " + path);
}

mode_t file_mode(const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // Masking with 07777 removes the file type but keeps setuid, setgid and sticky, which the
        // 04755 and 04555 rows of the ramfs test need.
        return st.st_mode & 07777;
}

// NULL gets a text of its own because parse_acl() leaves an ACL NULL when no entry belongs to it.
// Unlike getfacl() above, option 0 prints names where the databases have them, so the same entry
// reads user:alice here and user:1000 there. The text is libacl's allocation and is copied before
// it is freed.
std::string acl_text(acl_t acl) {
        if (!acl)
                return "(null)";
        char *t = acl_to_any_text(acl, nullptr, ',', 0);
        std::string s = t ? t : "(failed)";
        acl_free(t);
        return s;
}

using Op = int (*)(int fd);

// Both helpers return 1 when they changed something and 0 when there was nothing to do. Each row
// runs its helper twice on the same file to check both the change and that repeating it is
// harmless.
TEST(AclUtil, ReadOnlyAndWritableWithAcls) {
        struct Row {
                const char *name;
                mode_t mode;
                const char *acl; // setfacl -m, or ""
                Op op;
                int expected;
                const char *after;
        };
        // Traced for the mask row: 0640 with u:1000:rw,g::rw,o::w starts as user::rw-,
        // user:1000:rw-, group::rw-, mask::rw-, other::-w-. Taking write from the owner, the mask
        // and others is enough, since user 1000 and the group are then limited to r-- by the mask
        // although their entries still say rw-.
        const Row rows[] = {
                {"owner and other lose write", 0646, "", fd_acl_make_read_only, 1, "user::r-- group::r-- other::r-- "},
                // Without a mask nothing else limits the owning group.
                {"the maskless group loses write", 0664, "", fd_acl_make_read_only, 1,
                 "user::r-- group::r-- other::r-- "},
                // The mask bounds the named user and the group; their own entries stay.
                {"the mask bounds named entries", 0640, "u:1000:rw,g::rw,o::w", fd_acl_make_read_only, 1,
                 "user::r-- user:1000:rw- group::rw- mask::r-- other::--- "},
                {"read-only already", 0444, "u:1000:rw,m::r", fd_acl_make_read_only, 0,
                 "user::r-- user:1000:rw- group::r-- mask::r-- other::r-- "},
                {"the owner gains write", 0444, "u:1000:r", fd_acl_make_writable, 1,
                 "user::rw- user:1000:r-- group::r-- mask::r-- other::r-- "},
                {"writable already", 0644, "", fd_acl_make_writable, 0, "user::rw- group::r-- other::r-- "},
        };
        run_in_acl_sandbox([&] {
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.name);
                        std::string path = "/tmp/f";
                        // Unlinking gives each row a new inode, so named entries from the row
                        // before cannot leak in. The first row has nothing to remove, hence the
                        // ignored result.
                        unlink(path.c_str());
                        vxtest::make_file(path, row.mode);
                        if (*row.acl)
                                setfacl(path, row.acl);
                        // A read-only descriptor suffices, because changing a mode or an ACL is
                        // decided by ownership of the file and not by the access mode it was
                        // opened with.
                        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        EXPECT_EQ(row.op(fd.get()), row.expected);
                        EXPECT_EQ(getfacl(path), row.after);
                        // The second call must report 0 and leave the text as it is: a helper that
                        // answered 1 each time would make callers believe the file changed.
                        EXPECT_EQ(row.op(fd.get()), 0);
                        EXPECT_EQ(getfacl(path), row.after);
                }
        });
}

TEST(AclUtil, ModeFallbackOnRamfs) {
        struct Row {
                mode_t mode;
                Op op;
                int expected;
                mode_t after;
        };
        // The two directions treat special bits differently. The read-only results equal mode &
        // 0555, so 04755 becomes 0555 and loses setuid; the writable results equal mode | 0200, so
        // 04555 becomes 04755 and keeps it. Only the owner gains write, as 0444 to 0644 shows.
        const Row rows[] = {
                {0644, fd_acl_make_read_only, 1, 0444},  {04755, fd_acl_make_read_only, 1, 0555},
                {0444, fd_acl_make_read_only, 0, 0444},  {0444, fd_acl_make_writable, 1, 0644},
                {04555, fd_acl_make_writable, 1, 04755}, {0600, fd_acl_make_writable, 0, 0600},
        };
        run_in_acl_sandbox([&] {
                vxtest::make_dir("/tmp/ramfs");
                // On ramfs the ACL calls fail with EOPNOTSUPP, which the checks after the loop see
                // directly; the two helpers must turn that into a plain mode change.
                ASSERT_EQ(mount("ramfs", "/tmp/ramfs", "ramfs", 0, nullptr), 0) << strerror(errno);
                for (const Row &row : rows) {
                        // Printed in octal, a failing row reads 644 rather than 420.
                        SCOPED_TRACE(testing::Message() << std::oct << row.mode);
                        std::string path = "/tmp/ramfs/f";
                        unlink(path.c_str());
                        vxtest::make_file(path, row.mode);
                        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        EXPECT_EQ(row.op(fd.get()), row.expected);
                        EXPECT_EQ(file_mode(path), row.after);
                        EXPECT_EQ(row.op(fd.get()), 0);
                        EXPECT_EQ(file_mode(path), row.after);
                }

                // Granting a user access has no fallback.
                OwnedFd fd{open("/tmp/ramfs/f", O_RDONLY | O_CLOEXEC)};
                // The 4 is the read bit. Mode bits cannot name user 1000, so the error is passed
                // on instead of opening the file to a wider class.
                EXPECT_EQ(fd_add_uid_acl_permission(fd.get(), 1000, 4), -EOPNOTSUPP);
                EXPECT_EQ(acl_search_groups("/tmp/ramfs", nullptr), -EOPNOTSUPP);
        });
}

TEST(AclUtil, AddUidPermission) {
        struct Row {
                const char *name;
                bool dir;
                mode_t mode;
                const char *acl;
                uid_t uid;
                unsigned mask;
                const char *after;
        };
        // The mask column uses permission bits, 4 for read, 2 for write and 1 for execute, so 5 is
        // r-x. When the file has no mask yet, one is computed as the union of the named entries
        // and the owning group: r-x for user 1001 and --- for the group of a 0700 directory give
        // mask::r-x.
        const Row rows[] = {
                {"read for a new user", false, 0640, "", 1000, 4,
                 "user::rw- user:1000:r-- group::r-- mask::r-- other::--- "},
                {"a directory's read and search", true, 0700, "", 1001, 5,
                 "user::rwx user:1001:r-x group::--- mask::r-x other::--- "},
                {"beside another user", false, 0600, "u:1000:r", 1001, 4,
                 "user::rw- user:1000:r-- user:1001:r-- group::--- mask::r-- other::--- "},
                // A mask already there is kept: the added right counts as far as the mask allows.
                {"added to an entry", false, 0600, "u:1000:r", 1000, 1,
                 "user::rw- user:1000:r-x group::--- mask::r-- other::--- "},
        };
        run_in_acl_sandbox([&] {
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.name);
                        std::string path = "/tmp/f";
                        // A recursive removal is needed here because the row before may have left
                        // a directory, which unlink() would refuse.
                        run_command("rm -rf " + path);
                        if (row.dir)
                                vxtest::make_dir(path, row.mode);
                        else
                                vxtest::make_file(path, row.mode);
                        if (*row.acl)
                                setfacl(path, row.acl);
                        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        EXPECT_EQ(fd_add_uid_acl_permission(fd.get(), row.uid, row.mask), 0);
                        EXPECT_EQ(getfacl(path), row.after);
                }
        });
}

TEST(AclUtil, FindUid) {
        run_in_acl_sandbox([&] {
                OwnedAcl acl{acl_from_text("u::rw,u:1000:r,g::r,g:1001:r,m::r,o::-")};
                ASSERT_TRUE(acl);
                acl_entry_t e;
                // The entry found belongs to acl and is valid only while acl lives, so it is
                // neither freed nor kept.
                ASSERT_EQ(acl_find_uid(acl.get(), 1000, &e), 1);
                acl_tag_t tag;
                ASSERT_EQ(acl_get_tag_type(e, &tag), 0);
                EXPECT_EQ(tag, ACL_USER);
                // A named group of the same number is no user entry.
                EXPECT_EQ(acl_find_uid(acl.get(), 1001, &e), 0);
                // Since e still held the hit for 1000, this shows that a miss resets the output to
                // NULL rather than leaving a stale entry behind.
                EXPECT_EQ(e, nullptr);
        });
}

TEST(AclUtil, SearchGroups) {
        struct Row {
                const char *name;
                const char *default_acl; // setfacl -d -m, or ""
                int expected;
                const char *groups;
        };
        // The result says whether the caller belongs to one of the named groups. With group 0 as
        // the only membership, g:root makes it 1 and g:wheel alone makes it 0, yet wheel is listed
        // in both cases. 4242 has no name and is listed as its number. The unnamed group entry
        // that setfacl adds to a default ACL is not listed.
        const Row rows[] = {
                {"no default ACL", "", 0, ""},
                // libacl keeps entries sorted by qualifier: that is the order of the names.
                {"a member group among others", "g:4242:r,g:root:r,g:wheel:rx", 1, "root wheel 4242"},
                {"no member group", "g:wheel:r", 0, "wheel"},
                {"named users only", "u:alice:r", 0, ""},
        };
        run_in_acl_sandbox([&] {
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.name);
                        run_command("rm -rf /tmp/d && mkdir /tmp/d");
                        if (*row.default_acl)
                                run_command(std::string("setfacl -d -m ") + row.default_acl + " /tmp/d");
                        // Passing NULL asks for the membership alone and must give the same result
                        // as the call that also collects names.
                        EXPECT_EQ(acl_search_groups("/tmp/d", nullptr), row.expected);
                        vxtest::Poisoned<char **, strv_free> groups;
                        EXPECT_EQ(acl_search_groups("/tmp/d", groups.put()), row.expected);
                        OwnedStr joined{strv_join(groups.get(), " ")};
                        EXPECT_STREQ(joined.get(), row.groups);
                }
                vxtest::Poisoned<char **, strv_free> groups;
                // On failure the output must not be written at all, so a caller's variable keeps
                // its value.
                EXPECT_EQ(acl_search_groups("/tmp/missing", groups.put()), -ENOENT);
                EXPECT_TRUE(groups.untouched());
        });
}

TEST(AclUtil, ParseAcl) {
        struct Row {
                const char *text;
                bool want_mask;
                int expected;
                const char *access, *exec, *def;
        };
        // An entry marked d: or default: goes to the default ACL, another with a capital X to the
        // exec ACL, the rest to the access ACL. The d: mark wins: default:u:bob:rX ends up as
        // user:bob:r-x in the default ACL. With want_mask, r for alice and w for wheel give
        // mask::rw-; an ACL of base entries alone gets no mask, and neither does the exec ACL.
        // Empty items between commas are skipped.
        const Row rows[] = {
                {"u:alice:rwX,d:g:wheel:r", false, 0, "(null)", "user:alice:rwx", "group:wheel:r--"},
                {"u:alice:rwX,d:g:wheel:r", true, 0, "(null)", "user:alice:rwx", "group:wheel:r--,mask::r--"},
                {"u:alice:r,,g:wheel:w,", true, 0, "user:alice:r--,group:wheel:-w-,mask::rw-", "(null)", "(null)"},
                {"u::rw,g::r,o::-", true, 0, "user::rw-,group::r--,other::---", "(null)", "(null)"},
                {"default:u:bob:rX,g:wheel:X", false, 0, "(null)", "group:wheel:--x", "user:bob:r-x"},
                {"u:alice", false, -EINVAL, nullptr, nullptr, nullptr},
                {"x:u:alice:r", false, -EINVAL, nullptr, nullptr, nullptr},
                {"d:u:alice:r:x", false, -EINVAL, nullptr, nullptr, nullptr},
                {"u:nosuchuser:r", false, -EINVAL, nullptr, nullptr, nullptr},
                {"q:alice:r", false, -EINVAL, nullptr, nullptr, nullptr},
        };
        run_in_acl_sandbox([&] {
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.text);
                        vxtest::Poisoned<acl_t, acl_free> a, e, d;
                        EXPECT_EQ(parse_acl(row.text, a.put(), e.put(), d.put(), row.want_mask), row.expected);
                        // One bad item rejects the whole text, and none of the three outputs may
                        // be written. There is nothing to compare then, so the row ends here.
                        if (row.expected < 0) {
                                EXPECT_TRUE(a.untouched() && e.untouched() && d.untouched());
                                continue;
                        }
                        EXPECT_EQ(acl_text(a.get()), row.access);
                        EXPECT_EQ(acl_text(e.get()), row.exec);
                        EXPECT_EQ(acl_text(d.get()), row.def);
                }
        });
}

TEST(AclUtil, AclsForFile) {
        run_in_acl_sandbox([&] {
                vxtest::make_file("/tmp/f", 0640);
                setfacl("/tmp/f", "u:1000:r");
                std::string before = getfacl("/tmp/f");

                // Replacing the entry of 1000 and the mask, adding one for 1001.
                OwnedAcl extra{acl_from_text("u:1000:rw,u:1001:r,m::rw")};
                ASSERT_TRUE(extra);
                OwnedAcl merged;
                ASSERT_EQ(acls_for_file("/tmp/f", ACL_TYPE_ACCESS, extra.get(), merged.put()), 0);
                // acls_for_file() only computes the merged ACL in memory; the file keeps its old
                // one until acl_set_file() stores the result.
                EXPECT_EQ(getfacl("/tmp/f"), before);
                ASSERT_EQ(acl_set_file("/tmp/f", ACL_TYPE_ACCESS, merged.get()), 0);
                EXPECT_EQ(getfacl("/tmp/f"), "user::rw- user:1000:rw- user:1001:r-- group::r-- mask::rw- other::--- ");
                // The output is optional, so a caller can just check that the merge works.
                EXPECT_EQ(acls_for_file("/tmp/f", ACL_TYPE_ACCESS, extra.get(), nullptr), 0);

                // A directory's empty default ACL gets the entry, the entries of its mode and a mask.
                vxtest::make_dir("/tmp/d", 0750);
                OwnedAcl user{acl_from_text("u:1000:rx")};
                ASSERT_TRUE(user);
                OwnedAcl def;
                // The directory has no default ACL yet, so the result holds the extra entry alone.
                // The kernel would not accept that: a valid ACL needs owner, group and other
                // entries, and a mask as soon as a user is named. The next two calls supply them.
                ASSERT_EQ(acls_for_file("/tmp/d", ACL_TYPE_DEFAULT, user.get(), def.put()), 0);
                EXPECT_EQ(acl_text(def.get()), "user:alice:r-x");
                ASSERT_EQ(add_base_acls_if_needed(inout(def), "/tmp/d"), 0);
                // The mask has to come after the base entries, so that the owning group counts
                // too: r-x of user 1000 and r-x of the group from mode 0750 give r-x. The result
                // is 1 for a mask added and 0, as in the repeated call, for one already there.
                EXPECT_EQ(calc_acl_mask_if_needed(inout(def)), 1);
                EXPECT_EQ(calc_acl_mask_if_needed(inout(def)), 0);
                // With the base entries present the path is not consulted, so even a missing file
                // gives 0.
                EXPECT_EQ(add_base_acls_if_needed(inout(def), "/tmp/missing"), 0);
                ASSERT_EQ(acl_set_file("/tmp/d", ACL_TYPE_DEFAULT, def.get()), 0);
                EXPECT_EQ(getfacl("/tmp/d", "-d"), "user::rwx user:1000:r-x group::r-x mask::r-x other::--- ");

                OwnedAcl missing;
                EXPECT_EQ(acls_for_file("/tmp/missing", ACL_TYPE_ACCESS, extra.get(), missing.put()), -ENOENT);
        });
}

} // namespace
