// Seat device ACLs on device nodes made with mknod on the sandbox's tmpfs /dev, with a made-up sysfs,
// device database and static-node links; getfacl reads back what was written.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "devnode-acl.h"
#include "fake-sysfs.h"
#include "files.h"
#include "sandbox.h"

namespace {

using vxtest::run_command;

// Gives the ACL as one line: -c drops the header, -E the effective rights, -n keeps ids numeric
// and -p the leading slash. The trailing blank line is removed and every newline becomes a space,
// so expected strings must end in a space. Error output is mixed in, so a failed getfacl shows up
// in the comparison.
std::string getfacl(const std::string &path) {
        return run_command("getfacl -cEnp " + path + " 2>&1 | grep -v '^$' | tr '\\n' ' '");
}

// The ASSERT_ here returns only from this helper; the calling test goes on with a recorded
// failure. With -m, setfacl also recalculates the mask as the union of the group class entries,
// which is why the expected ACLs carry one.
void setfacl(const std::string &path, const std::string &entries) {
        int status;
        run_command("setfacl -m '" + entries + "' " + path, &status);
        ASSERT_EQ(status, 0) << path << " " << entries;
}

// The mode matters: 0644 is what BASE_ACL spells out, so a umask that takes more than the write
// bits of group and others would break those comparisons.
void make_node(const std::string &path, unsigned minor) {
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0644, makedev(10, minor)), 0) << path << ": " << strerror(errno);
}

// Runs body with a private /dev, so that mknod and ACL changes stay inside the sandbox. A setfacl
// on a plain file comes first: where the file system keeps no ACLs the test is skipped, and as
// GTEST_SKIP returns from the lambda, body never starts.
void with_devices(const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        vxtest::with_fake_sysfs(
                [&] {
                        vxtest::make_file("/dev/probe");
                        int status;
                        run_command("setfacl -m u:1000:r /dev/probe 2>&1", &status);
                        if (status != 0)
                                GTEST_SKIP() << "tmpfs keeps no ACLs here";
                        body();
                },
                opts);
}

// A read-only bind mount of path over itself.
void make_read_only(const char *path) {
        // Two steps are needed, since the kernel ignores MS_RDONLY when a bind mount is made.
        // MS_BIND in the remount limits the flag to this mount, so the rest of /dev stays
        // writable.
        ASSERT_EQ(mount(path, path, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
}

// What getfacl prints for a 0644 node with no extended entries: no named users and no mask line.
constexpr const char BASE_ACL[] = "user::rw- group::r-- other::r-- ";

TEST(DevnodeAcl, OneNode) {
        // One call on one fresh node. old_uid counts only with del, new_uid only with add. In the
        // row that flushes with add, the users 1000, 1001 and 1002 all go and 1001 comes back with
        // rw instead of its former r, while group 5 stays: a flush drops named users, not named
        // groups. Where a flush leaves no named user, the mask remains and shrinks to r--, the
        // right of the owning group.
        struct Row {
                const char *name, *before; // setfacl entries, "" for none
                bool flush, del;
                uid_t old_uid;
                bool add;
                uid_t new_uid;
                const char *after;
        } rows[] = {
                {"add", "", false, false, 0, true, 1000, "user::rw- user:1000:rw- group::r-- mask::rw- other::r-- "},
                {"add widens a read-only entry", "u:1000:r", false, false, 0, true, 1000,
                 "user::rw- user:1000:rw- group::r-- mask::rw- other::r-- "},
                {"del and add in one write", "u:1000:rw", false, true, 1000, true, 1001,
                 "user::rw- user:1001:rw- group::r-- mask::rw- other::r-- "},
                {"flush with add keeps only the new user", "u:1000:rw,u:1001:r,u:1002:rw,g:5:r", true, false, 0, true,
                 1001, "user::rw- user:1001:rw- group::r-- group:5:r-- mask::rw- other::r-- "},
                {"flush ignores del", "u:1000:rw", true, true, 1002, false, 0,
                 "user::rw- group::r-- mask::r-- other::r-- "},
                {"uid 0 is never added", "", false, false, 0, true, 0, BASE_ACL},
                {"del never removes uid 0", "u:0:rw", false, true, 0, false, 0,
                 "user::rw- user:0:rw- group::r-- mask::rw- other::r-- "},
                {"del of a uid without an entry", "u:1000:rw", false, true, 1001, false, 0,
                 "user::rw- user:1000:rw- group::r-- mask::rw- other::r-- "},
        };
        with_devices([&] {
                // Each row gets a node of its own, so no ACL carries over. The name is built
                // before the increment, so the first row uses /dev/vx100 with device number
                // 10:100.
                unsigned minor = 100;
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.name);
                        std::string node = "/dev/vx" + std::to_string(minor);
                        make_node(node, minor++);
                        if (*row.before)
                                setfacl(node, row.before);
                        // EXPECT_ keeps the loop going, so one failing row does not hide the rows
                        // after it.
                        EXPECT_EQ(devnode_acl(node.c_str(), row.flush, row.del, row.old_uid, row.add, row.new_uid), 0);
                        EXPECT_EQ(getfacl(node), row.after);
                }
        });
}

// A call that changes nothing must not write: on a read-only mount a write would fail, and the
// node's ctime stays.
TEST(DevnodeAcl, NoChangeLeavesTheFileAlone) {
        with_devices([] {
                vxtest::make_dirs("/dev/ro");
                make_node("/dev/ro/vx", 1);
                // The entry has to be set before the mount turns read-only.
                setfacl("/dev/ro/vx", "u:1000:rw");
                // Without the wrapper a failed mount would end only the helper, and the calls
                // below would run on a writable directory.
                ASSERT_NO_FATAL_FAILURE(make_read_only("/dev/ro"));
                struct stat before, after;
                ASSERT_EQ(stat("/dev/ro/vx", &before), 0);

                // User 1000 already has rw, so the wanted ACL equals the present one.
                EXPECT_EQ(devnode_acl("/dev/ro/vx", false, false, 0, true, 1000), 0);
                // Removing 1001, which has no entry, and adding 1000, which is there, cancel out
                // to no change as well.
                EXPECT_EQ(devnode_acl("/dev/ro/vx", false, true, 1001, true, 1000), 0);
                // The counterpart: flushing would drop user 1000, so a write is tried and fails.
                // That also proves the mount is read-only, without which the two successes above
                // would say nothing.
                EXPECT_EQ(devnode_acl("/dev/ro/vx", true, false, 0, false, 0), -EROFS);

                // Setting an ACL updates ctime, so equal seconds and nanoseconds show that no
                // write took place.
                ASSERT_EQ(stat("/dev/ro/vx", &after), 0);
                EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
                EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
                // For a single node a missing path is an error, unlike in devnode_acl_all, which
                // passes over nodes that are gone.
                EXPECT_EQ(devnode_acl("/dev/ro/gone", false, false, 0, true, 1000), -ENOENT);
        });
}

// A misc device with its node, its database record and, for those carrying tags, the tag index.
void make_misc_device(const std::string &name, unsigned minor, const std::string &db, bool node = true) {
        // The record name is the device type and number, "c10:1" for minor 1. It has to match
        // MAJOR and MINOR in the uevent text and the /sys/dev/char link below, since together they
        // tie the record, the sysfs directory and the node to one device.
        std::string id = "c10:" + std::to_string(minor);
        vxtest::make_device_dir("/sys/devices/virtual/misc/" + name,
                                "MAJOR=10\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + name + "\n", "misc");
        // The target is relative to /sys/dev/char, hence two levels up to /sys.
        vxtest::make_link("../../devices/virtual/misc/" + name, "/sys/dev/char/10:" + std::to_string(minor));
        vxtest::write_db_record(id, "I:1\nV:1\n" + db);
        // The index entry follows the G: line alone. A device with G: but no Q: line is therefore
        // still found through the index and has to be ruled out by its record.
        if (db.find("G:uaccess") != std::string::npos)
                vxtest::make_tag_entry("uaccess", id);
        // With node false the device exists in sysfs and the database but has nothing under /dev.
        if (node)
                make_node("/dev/" + name, minor);
}

TEST(DevnodeAcl, AllNodesOfASeat) {
        with_devices([] {
                make_misc_device("vxseat0", 1, "G:uaccess\nQ:uaccess\n");
                make_misc_device("vxempty", 2, "G:uaccess\nQ:uaccess\nE:ID_SEAT=\n");
                make_misc_device("vxseat1", 3, "G:uaccess\nQ:uaccess\nE:ID_SEAT=seat1\n");
                make_misc_device("vxstale", 4, "G:uaccess\n"); // no longer a current tag
                // Tagged and current but without a node: the calls below still return 0, so its
                // absence is not an error.
                make_misc_device("vxgone", 5, "G:uaccess\nQ:uaccess\n", false);
                vxtest::make_dirs("/run/hevo/static_node-tags/uaccess");
                make_node("/dev/vxstatic", 6);
                // A static node has no database record here; the link in the tag's directory is
                // all that leads to it.
                vxtest::make_link("/dev/vxstatic", "/run/hevo/static_node-tags/uaccess/vxstatic");
                // A dangling link, passed over like the device without a node.
                vxtest::make_link("/dev/vxstatic-gone", "/run/hevo/static_node-tags/uaccess/gone");
                make_node("/dev/vxhidden", 7);
                // The name with a leading dot is what keeps this node out, as its target exists
                // and could be changed.
                vxtest::make_link("/dev/vxhidden", "/run/hevo/static_node-tags/uaccess/.hidden");
                vxtest::make_file("/run/hevo/static_node-tags/uaccess/not-a-link");

                const std::string granted = "user::rw- user:1000:rw- group::r-- mask::rw- other::r-- ";
                // With no seat given, the devices on the default seat are changed, and the static
                // node along with them.
                EXPECT_EQ(devnode_acl_all(nullptr, false, false, 0, true, 1000), 0);
                for (auto [node, acl] : {std::pair{"vxseat0", granted.c_str()},
                                         {"vxempty", granted.c_str()},
                                         {"vxstatic", granted.c_str()},
                                         {"vxseat1", BASE_ACL},
                                         {"vxstale", BASE_ACL},
                                         {"vxhidden", BASE_ACL}})
                        EXPECT_EQ(getfacl(std::string("/dev/") + node), acl) << node;

                // The seat changes hands on seat1: the static node follows, seat0's nodes stay.
                EXPECT_EQ(devnode_acl_all("seat1", false, true, 1000, true, 1001), 0);
                const std::string moved = "user::rw- user:1001:rw- group::r-- mask::rw- other::r-- ";
                for (auto [node, acl] :
                     {std::pair{"vxseat0", granted.c_str()}, {"vxseat1", moved.c_str()}, {"vxstatic", moved.c_str()}})
                        EXPECT_EQ(getfacl(std::string("/dev/") + node), acl) << node;

                // A node that cannot be written is the result, after the others were done.
                ASSERT_NO_FATAL_FAILURE(make_read_only("/dev/vxseat0"));
                EXPECT_EQ(devnode_acl_all("", true, false, 0, true, 1002), -EROFS);
                // vxempty held user 1000 from the first call; the flush removed that entry and
                // 1002 took its place, although another node failed in the same run.
                EXPECT_EQ(getfacl("/dev/vxempty"), "user::rw- user:1002:rw- group::r-- mask::rw- other::r-- ");
        });
}

} // namespace
