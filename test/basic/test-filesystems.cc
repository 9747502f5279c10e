// File-system type names, magic numbers and groups.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/vfs.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "death-text.h"
#include "filesystems.h"
#include "poisoned.h"

namespace {

using vxtest::assertion_failed;

// Copies the zero-terminated list that fs_type_from_string hands back into a vector, so tests can
// compare whole lists or search them. A refused name yields an empty vector, which is why callers
// that need a real answer check for emptiness themselves.
std::vector<statfs_f_type_t> magics_of(const char *name) {
        const statfs_f_type_t *m = nullptr;
        if (fs_type_from_string(name, &m) < 0)
                return {};
        std::vector<statfs_f_type_t> v;
        for (size_t i = 0; m[i] != 0; i++) {
                // A magic may sit no later than index FILESYSTEM_MAGIC_MAX - 2, which leaves the
                // last slot for the terminating zero. The expectation is not fatal: it records the
                // failure and the walk goes on.
                EXPECT_LT(i, (size_t) FILESYSTEM_MAGIC_MAX - 1) << name;
                v.push_back(m[i]);
        }
        return v;
}

// Unpacks a set's value, which is a run of strings laid end to end, each with its own NUL, closed
// by an empty string. Order and duplicates are kept, so the result can be compared with an ordered
// list.
std::vector<std::string> members(const FilesystemSet &set) {
        std::vector<std::string> v;
        // Adding strlen(p) + 1 steps over the name and its NUL. For "ramfs\0tmpfs\0" plus the
        // closing NUL, p moves from offset 0 to 6 to 12, where it finds the empty string and
        // stops.
        for (const char *p = set.value; *p; p += strlen(p) + 1)
                v.emplace_back(p);
        return v;
}

// Splits on whitespace and keeps the order, giving expected lists the same shape as members()
// returns. Where a list spans several adjacent literals, the space at the end of each piece is
// what keeps two names from fusing into one word.
std::vector<std::string> words(const char *text) {
        std::istringstream in{text};
        std::vector<std::string> v;
        for (std::string w; in >> w;)
                v.push_back(w);
        return v;
}

// Checks the table against the constants of the installed kernel header. A name with several
// magics gets one row for each, as afs and minix do, and a magic shared by several names is
// repeated under each of them. The rows inside #ifdef are compiled only where the header defines
// the constant, so the test still builds against headers without it.
TEST(Filesystems, MagicsMatchTheKernelHeader) {
        struct Case {
                const char *name;
                unsigned long magic;
        } cases[] = {
                {"adfs", ADFS_SUPER_MAGIC},
                {"affs", AFFS_SUPER_MAGIC},
                {"afs", AFS_SUPER_MAGIC},
                {"afs", AFS_FS_MAGIC},
                {"anon_inodefs", ANON_INODE_FS_MAGIC},
                {"apparmorfs", AAFS_MAGIC},
                {"autofs", AUTOFS_SUPER_MAGIC},
                {"bdev", BDEVFS_MAGIC},
                {"binder", BINDERFS_SUPER_MAGIC},
                {"binfmt_misc", BINFMTFS_MAGIC},
                {"bpf", BPF_FS_MAGIC},
                {"btrfs", BTRFS_SUPER_MAGIC},
                {"btrfs_test_fs", BTRFS_TEST_MAGIC},
                {"ceph", CEPH_SUPER_MAGIC},
                {"cgroup", CGROUP_SUPER_MAGIC},
                {"cpuset", CGROUP_SUPER_MAGIC},
                {"cgroup2", CGROUP2_SUPER_MAGIC},
                {"cifs", CIFS_SUPER_MAGIC},
                {"cifs", SMB2_SUPER_MAGIC},
                {"smb3", CIFS_SUPER_MAGIC},
                {"coda", CODA_SUPER_MAGIC},
                {"cramfs", CRAMFS_MAGIC},
                {"dax", DAXFS_MAGIC},
                {"debugfs", DEBUGFS_MAGIC},
                {"devmem", DEVMEM_MAGIC},
                {"devpts", DEVPTS_SUPER_MAGIC},
                {"devtmpfs", TMPFS_MAGIC},
                {"dmabuf", DMA_BUF_MAGIC},
                {"ecryptfs", ECRYPTFS_SUPER_MAGIC},
                {"efivarfs", EFIVARFS_MAGIC},
                {"efs", EFS_SUPER_MAGIC},
                {"erofs", EROFS_SUPER_MAGIC_V1},
                {"exfat", EXFAT_SUPER_MAGIC},
                {"ext2", EXT2_SUPER_MAGIC},
                {"ext3", EXT3_SUPER_MAGIC},
                {"ext4", EXT4_SUPER_MAGIC},
                {"f2fs", F2FS_SUPER_MAGIC},
                {"fuse", FUSE_SUPER_MAGIC},
                {"fuseblk", FUSE_SUPER_MAGIC},
                {"hostfs", HOSTFS_SUPER_MAGIC},
                {"hpfs", HPFS_SUPER_MAGIC},
                {"hugetlbfs", HUGETLBFS_MAGIC},
                {"iso9660", ISOFS_SUPER_MAGIC},
                {"jffs2", JFFS2_SUPER_MAGIC},
                {"minix", MINIX_SUPER_MAGIC},
                {"minix", MINIX_SUPER_MAGIC2},
                {"minix", MINIX2_SUPER_MAGIC},
                {"minix", MINIX2_SUPER_MAGIC2},
                {"minix", MINIX3_SUPER_MAGIC},
                {"msdos", MSDOS_SUPER_MAGIC},
                {"vfat", MSDOS_SUPER_MAGIC},
                {"ncp", NCP_SUPER_MAGIC},
                {"ncpfs", NCP_SUPER_MAGIC},
                {"nfs", NFS_SUPER_MAGIC},
                {"nfs4", NFS_SUPER_MAGIC},
                {"nilfs2", NILFS_SUPER_MAGIC},
                {"nsfs", NSFS_MAGIC},
                {"ocfs2", OCFS2_SUPER_MAGIC},
                {"openpromfs", OPENPROM_SUPER_MAGIC},
                {"overlay", OVERLAYFS_SUPER_MAGIC},
                {"pipefs", PIPEFS_MAGIC},
                {"proc", PROC_SUPER_MAGIC},
                {"pstore", PSTOREFS_MAGIC},
                {"qnx4", QNX4_SUPER_MAGIC},
                {"qnx6", QNX6_SUPER_MAGIC},
                {"ramfs", RAMFS_MAGIC},
                {"reiserfs", REISERFS_SUPER_MAGIC},
                {"resctrl", RDTGROUP_SUPER_MAGIC},
                {"secretmem", SECRETMEM_MAGIC},
                {"securityfs", SECURITYFS_MAGIC},
                {"selinuxfs", SELINUX_MAGIC},
                {"smackfs", SMACK_MAGIC},
                {"smbfs", SMB_SUPER_MAGIC},
                {"sockfs", SOCKFS_MAGIC},
                {"squashfs", SQUASHFS_MAGIC},
                {"sysfs", SYSFS_MAGIC},
                {"tmpfs", TMPFS_MAGIC},
                {"tracefs", TRACEFS_MAGIC},
                {"udf", UDF_SUPER_MAGIC},
                {"usbdevfs", USBDEVICE_SUPER_MAGIC},
                {"v9fs", V9FS_MAGIC},
                {"xenfs", XENFS_SUPER_MAGIC},
                {"xfs", XFS_SUPER_MAGIC},
                {"zonefs", ZONEFS_MAGIC},
#ifdef BCACHEFS_SUPER_MAGIC
                {"bcachefs", BCACHEFS_SUPER_MAGIC},
#endif
#ifdef PID_FS_MAGIC
                {"pidfs", PID_FS_MAGIC},
#endif
#ifdef NTFS3_SUPER_MAGIC
                {"ntfs3", NTFS3_SUPER_MAGIC},
#endif
        };
        for (const Case &c : cases) {
                std::vector<statfs_f_type_t> m = magics_of(c.name);
                // This tests membership, not equality, so a name may carry more magics than its
                // row shows. The cast brings the header constant to the table's own type before
                // the comparison.
                EXPECT_NE(std::find(m.begin(), m.end(), (statfs_f_type_t) c.magic), m.end())
                        << c.name << " lacks " << std::hex << c.magic;
        }
}

// Walks the @known set through both lookup directions: name to magics, then each magic back to a
// name. The two totals pin the table's size, so adding or removing a type means updating them
// along with the list in SetsInExportedOrder.
TEST(Filesystems, EveryNameLooksUpAndRoundTrips) {
        std::vector<std::string> all = members(filesystem_sets[FILESYSTEM_SET_KNOWN]);
        EXPECT_EQ(all.size(), 96U);
        // A set, because names share magics: ext2, ext3 and ext4 all contribute 0xEF53, which
        // counts once. That is how 96 names can come down to 91 distinct numbers.
        std::set<statfs_f_type_t> magics;
        for (const std::string &name : all) {
                SCOPED_TRACE(name);
                const FilesystemMagic *e = filesystems_gperf_lookup(name.c_str(), name.size());
                // Fatal, since the next check dereferences e.
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->name, name);

                std::vector<statfs_f_type_t> m = magics_of(name.c_str());
                // An empty list would let the loop below pass without checking anything.
                ASSERT_FALSE(m.empty());
                for (statfs_f_type_t magic : m) {
                        magics.insert(magic);
                        // Each number names a type that has it.
                        std::vector<statfs_f_type_t> back = magics_of(fs_type_to_string(magic));
                        // The name that comes back need not be the one we started from. Starting
                        // at ext2, 0xEF53 turns into "ext4", and the check is that ext4's own list
                        // holds 0xEF53 too. Comparing names here would fail for every shared magic
                        // that answers with another name.
                        EXPECT_NE(std::find(back.begin(), back.end(), magic), back.end());
                }
        }
        EXPECT_EQ(magics.size(), 91U);
}

// Where several types share a magic, only one name can be returned, and these rows fix which:
// 0xEF53 gives ext4 rather than ext2 or ext3, and 0x01021994 gives tmpfs rather than devtmpfs. The
// reverse case is here as well, with both cifs numbers and all five minix numbers leading to a
// single name.
TEST(Filesystems, SharedMagicsHaveOneAnswer) {
        struct Case {
                statfs_f_type_t magic;
                const char *name;
        } cases[] = {
                {0xEF53, "ext4"},     {0x01021994, "tmpfs"},    {0x6969, "nfs4"},     {0x4D44, "vfat"},
                {0x564C, "ncpfs"},    {0x0027E0EB, "cgroup"},   {0x01161970, "gfs2"}, {0x20030529, "orangefs"},
                {0xFF534D42, "cifs"}, {0xFE534D42, "cifs"},     {0x65735546, "fuse"}, {0x6B414653, "afs"},
                {0x5346414F, "afs"},  {0x137F, "minix"},        {0x138F, "minix"},    {0x2468, "minix"},
                {0x2478, "minix"},    {0x4D5A, "minix"},        {0x9FA0, "proc"},     {0x65735543, "fusectl"},
                {0x1021997, "v9fs"},  {0x58295829, "zsmalloc"}, {0x33, "z3fold"},     {0x2F, "qnx4"},
        };
        for (const Case &c : cases)
                EXPECT_STREQ(fs_type_to_string(c.magic), c.name) << std::hex << c.magic;
        // Zero must stay unnamed because it ends the magic lists. 0xEF54 is one above the ext4
        // number, so a near match is not enough. The casts give the braced list a single element
        // type.
        for (statfs_f_type_t unknown : {(statfs_f_type_t) 0, (statfs_f_type_t) 1, (statfs_f_type_t) 0x12345678,
                                        (statfs_f_type_t) 0xEF54, (statfs_f_type_t) -1})
                EXPECT_EQ(fs_type_to_string(unknown), nullptr) << std::hex << unknown;
}

TEST(Filesystems, FromString) {
        // Whole-vector comparison fixes the order of the magics as well as their values. The
        // braces make a list holding one element, 0xEF53; with parentheses the number would be
        // taken as a size.
        EXPECT_EQ(magics_of("ext2"), std::vector<statfs_f_type_t>{0xEF53});
        EXPECT_EQ(magics_of("cifs"), (std::vector<statfs_f_type_t>{0xFF534D42, 0xFE534D42}));
        EXPECT_EQ(magics_of("minix"), (std::vector<statfs_f_type_t>{0x137F, 0x138F, 0x2468, 0x2478, 0x4D5A}));

        // One holder serves every refused call, so the single check after the loop shows that none
        // of them wrote to the output pointer.
        vxtest::Poisoned<const statfs_f_type_t *> refused;
        // Near misses: wrong case, names cut short or extended, a trailing space, and underscores
        // where the table has dashes, as in ppc-cmm.
        for (const char *name : {"CIFS", "Ext4", "", "ex", "ext", "ext5", "ext44", "tmpf", "tmpfs ", "zsmallo",
                                 "btrfs_test_fsX", "btrfs_test_f", "ppc_cmm", "balloon_kvm"})
                EXPECT_EQ(fs_type_from_string(name, refused.put()), -EINVAL) << name;
        EXPECT_TRUE(refused.untouched());

        // The lookup reads only len bytes, and refuses lengths no name has before hashing.
        EXPECT_STREQ(filesystems_gperf_lookup("ext4xyz", 4)->name, "ext4");
        // The length decides, not the NUL: with 3 the key is "ext", which is no type, although the
        // buffer holds a valid name.
        EXPECT_EQ(filesystems_gperf_lookup("ext4", 3), nullptr);
        // Names in @known run from 3 characters, such as xfs, to the 13 of btrfs_test_fs. Lengths
        // 2 and 14 fall just outside that range, while 13 must still be accepted.
        EXPECT_EQ(filesystems_gperf_lookup("xfs", 2), nullptr);
        EXPECT_EQ(filesystems_gperf_lookup("btrfs_test_fs", 13)->magic[0], 0x73727279);
        EXPECT_EQ(filesystems_gperf_lookup("btrfs_test_fsx", 14), nullptr);
        EXPECT_EQ(filesystems_gperf_lookup("", 0), nullptr);
}

// Asks the running kernel instead of the header, so it needs procfs mounted at /proc. The statfs
// call is asserted because s holds nothing usable if it fails.
TEST(Filesystems, TheKernelsAnswerForProc) {
        struct statfs s;
        ASSERT_EQ(statfs("/proc/self", &s), 0);
        EXPECT_STREQ(fs_type_to_string(s.f_type), "proc");
}

// Pins each set's position, help text and exact member order, so even a reordering inside a set
// fails. The rows must follow the order of the set enumeration, since the loop uses one index for
// both tables.
TEST(Filesystems, SetsInExportedOrder) {
        struct Case {
                const char *name, *help, *members;
        } cases[] = {
                {"@basic-api", "Basic filesystem API", "cgroup cgroup2 devpts devtmpfs mqueue proc sysfs"},
                {"@anonymous", "Anonymous inodes", "anon_inodefs pipefs sockfs"},
                {"@application", "Application virtual filesystems", "autofs fuse overlay"},
                {"@auxiliary-api", "Auxiliary filesystem API",
                 "binfmt_misc configfs efivarfs fusectl hugetlbfs rpc_pipefs securityfs"},
                {"@common-block", "Common block device filesystems",
                 "btrfs erofs exfat ext4 f2fs iso9660 ntfs3 squashfs udf vfat xfs"},
                {"@historical-block", "Historical block device filesystems", "ext2 ext3 minix"},
                {"@network", "Well-known network filesystems",
                 "afs ceph cifs gfs gfs2 ncp ncpfs nfs nfs4 ocfs2 orangefs pvfs2 smb3 smbfs"},
                {"@privileged-api", "Privileged filesystem API", "bpf debugfs pstore tracefs"},
                {"@security", "Security/MAC API VFS", "apparmorfs selinuxfs smackfs"},
                {"@temporary", "Temporary filesystems", "ramfs tmpfs"},
                {"@known", "All known filesystems declared in the kernel",
                 "apparmorfs adfs affs afs anon_inodefs autofs balloon-kvm bcachefs bdev binder binfmt_misc bpf "
                 "btrfs btrfs_test_fs cpuset ceph cgroup2 cgroup cifs coda configfs cramfs dax debugfs devmem "
                 "devpts devtmpfs dmabuf ecryptfs efivarfs efs erofs ext2 ext3 ext4 exfat f2fs fuseblk fuse "
                 "fusectl gfs gfs2 hostfs hpfs hugetlbfs iso9660 jffs2 minix mqueue msdos ncp ncpfs nfs nfs4 "
                 "nilfs2 nsfs ntfs ntfs3 ocfs2 openpromfs orangefs overlay pidfs pipefs ppc-cmm proc pstore "
                 "pvfs2 qnx4 qnx6 ramfs resctrl reiserfs rpc_pipefs secretmem securityfs selinuxfs shiftfs "
                 "smackfs smb3 smbfs sockfs squashfs sysfs tmpfs tracefs udf usbdevfs vboxsf vfat v9fs xenfs "
                 "xfs z3fold zonefs zsmalloc"},
        };
        // Stops the build when a set is added without a row here, and keeps the loop bound within
        // cases.
        static_assert(std::size(cases) == _FILESYSTEM_SET_MAX);
        for (size_t i = 0; i < _FILESYSTEM_SET_MAX; i++) {
                SCOPED_TRACE(cases[i].name);
                EXPECT_STREQ(filesystem_sets[i].name, cases[i].name);
                EXPECT_STREQ(filesystem_sets[i].help, cases[i].help);
                EXPECT_EQ(members(filesystem_sets[i]), words(cases[i].members));
                // Compares addresses: the lookup must return the entry inside filesystem_sets, not
                // an equal copy.
                EXPECT_EQ(filesystem_set_find(cases[i].name), &filesystem_sets[i]);
        }
        // The loop only ties names to positions; this ties the enumerator itself to its name.
        EXPECT_EQ(filesystem_set_find("@network"), &filesystem_sets[FILESYSTEM_SET_NETWORK]);
        // The whole name must match, including the leading @ and letter case; prefixes and longer
        // strings are refused.
        for (const char *name : {"basic-api", "@", "", "@Basic-api", "@basic-api ", "@basic", "@known2"})
                EXPECT_EQ(filesystem_set_find(name), nullptr) << name;
        // Null is an ordinary miss here, unlike in fs_type_from_string, which aborts on it.
        EXPECT_EQ(filesystem_set_find(nullptr), nullptr);
}

// Both pointers are preconditions enforced by assertion, not reported as -EINVAL. Each call passes
// one null and one valid argument, so the expected text shows which check fired. EXPECT_DEATH runs
// the call in a child process, so the abort does not end the test run.
TEST(FilesystemsDeathTest, NullArguments) {
        const statfs_f_type_t *m;
        EXPECT_DEATH(fs_type_from_string(nullptr, &m), assertion_failed("name"));
        EXPECT_DEATH(fs_type_from_string("ext4", nullptr), assertion_failed("ret"));
}

} // namespace
