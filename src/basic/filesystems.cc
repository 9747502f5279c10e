// File-system type names, their statfs magic numbers and the named groups of file systems.
#include "filesystems.h"

#include <algorithm>
#include <array>
#include <errno.h>
#include <string.h>
#include <string_view>

#include "log.h"
#include "perfect-hash.h"
#include "string-util.h"

namespace {

// Maps file-system type names to their magic numbers and back, and finds named groups such as
// "@network", all from constant tables. This table is the source: the dictionary finds a row by
// name, and a second table, sorted by number, is derived from it for the way back. Unused magic
// slots are zero and end a row's list, so 0 can't be listed as a number. Compile-time checks tie
// the tables together: a new type must also be added to "@known", and a number that several types
// share needs exactly one preferred name.
constexpr FilesystemMagic filesystem_magics[] = {
        {"adfs", {0xADF5}},
        {"affs", {0xADFF}},
        {"afs", {0x6B414653, 0x5346414F}},
        {"anon_inodefs", {0x9041934}},
        {"apparmorfs", {0x5A3C69F0}},
        {"autofs", {0x187}},
        {"balloon-kvm", {0x13661366}},
        {"bcachefs", {0xCA451A4E}},
        {"bdev", {0x62646576}},
        {"binder", {0x6C6F6F70}},
        {"binfmt_misc", {0x42494E4D}},
        {"bpf", {0xCAFE4A11}},
        {"btrfs", {0x9123683E}},
        {"btrfs_test_fs", {0x73727279}},
        {"ceph", {0xC36400}},
        {"cgroup", {0x27E0EB}},
        {"cgroup2", {0x63677270}},
        {"cifs", {0xFF534D42, 0xFE534D42}},
        {"coda", {0x73757245}},
        {"configfs", {0x62656570}},
        {"cpuset", {0x27E0EB}},
        {"cramfs", {0x28CD3D45}},
        {"dax", {0x64646178}},
        {"debugfs", {0x64626720}},
        {"devmem", {0x454D444D}},
        {"devpts", {0x1CD1}},
        {"devtmpfs", {0x1021994}},
        {"dmabuf", {0x444D4142}},
        {"ecryptfs", {0xF15F}},
        {"efivarfs", {0xDE5E81E4}},
        {"efs", {0x414A53}},
        {"erofs", {0xE0F5E1E2}},
        {"exfat", {0x2011BAB0}},
        {"ext2", {0xEF53}},
        {"ext3", {0xEF53}},
        {"ext4", {0xEF53}},
        {"f2fs", {0xF2F52010}},
        {"fuse", {0x65735546}},
        {"fuseblk", {0x65735546}},
        {"fusectl", {0x65735543}},
        {"gfs", {0x1161970}},
        {"gfs2", {0x1161970}},
        {"hostfs", {0xC0FFEE}},
        {"hpfs", {0xF995E849}},
        {"hugetlbfs", {0x958458F6}},
        {"iso9660", {0x9660}},
        {"jffs2", {0x72B6}},
        {"minix", {0x137F, 0x138F, 0x2468, 0x2478, 0x4D5A}},
        {"mqueue", {0x19800202}},
        {"msdos", {0x4D44}},
        {"ncp", {0x564C}},
        {"ncpfs", {0x564C}},
        {"nfs", {0x6969}},
        {"nfs4", {0x6969}},
        {"nilfs2", {0x3434}},
        {"nsfs", {0x6E736673}},
        {"ntfs", {0x5346544E}},
        {"ntfs3", {0x7366746E}},
        {"ocfs2", {0x7461636F}},
        {"openpromfs", {0x9FA1}},
        {"orangefs", {0x20030529}},
        {"overlay", {0x794C7630}},
        {"pidfs", {0x50494446}},
        {"pipefs", {0x50495045}},
        {"ppc-cmm", {0xC7571590}},
        {"proc", {0x9FA0}},
        {"pstore", {0x6165676C}},
        {"pvfs2", {0x20030529}},
        {"qnx4", {0x2F}},
        {"qnx6", {0x68191122}},
        {"ramfs", {0x858458F6}},
        {"reiserfs", {0x52654973}},
        {"resctrl", {0x7655821}},
        {"rpc_pipefs", {0x67596969}},
        {"secretmem", {0x5345434D}},
        {"securityfs", {0x73636673}},
        {"selinuxfs", {0xF97CFF8C}},
        {"shiftfs", {0x6A656A62}},
        {"smackfs", {0x43415D53}},
        {"smb3", {0xFF534D42}},
        {"smbfs", {0x517B}},
        {"sockfs", {0x534F434B}},
        {"squashfs", {0x73717368}},
        {"sysfs", {0x62656572}},
        {"tmpfs", {0x1021994}},
        {"tracefs", {0x74726163}},
        {"udf", {0x15013346}},
        {"usbdevfs", {0x9FA2}},
        {"v9fs", {0x1021997}},
        {"vboxsf", {0x786F4256}},
        {"vfat", {0x4D44}},
        {"xenfs", {0xABBA1974}},
        {"xfs", {0x58465342}},
        {"z3fold", {0x33}},
        {"zonefs", {0x5A4F4653}},
        {"zsmalloc", {0x58295829}},
};

// find() gives the row's index in filesystem_magics, or a negative value for an unknown name, so
// the keys must come from that same table in its order.
constexpr PerfectHash<std::size(filesystem_magics)> filesystem_dictionary{
        perfect_hash_keys(filesystem_magics, &FilesystemMagic::name)};
static_assert(filesystem_dictionary.found(), "no perfect hash for the file-system names");

// Which name answers for a magic number that several types share.
constexpr std::string_view fs_type_preferred[] = {
        "ext4", "tmpfs", "nfs4", "vfat", "ncpfs", "cgroup", "gfs2", "orangefs", "cifs", "fuse",
};

constexpr bool is_preferred(std::string_view name) {
        // Compares the text of the names, not their addresses, so a name taken from a table row
        // matches its literal in the list.
        return std::find(std::begin(fs_type_preferred), std::end(fs_type_preferred), name) !=
               std::end(fs_type_preferred);
}

// Calls f(name, magic) for every magic number of every type.
template <class F>
constexpr void for_each_magic(F f) {
        // A row ends at its first zero or when all slots are filled; a full row has no terminating
        // zero, hence the bound on i. "cifs" leads to two calls, one for each of its numbers.
        for (const FilesystemMagic &e : filesystem_magics)
                for (size_t i = 0; i < FILESYSTEM_MAGIC_MAX && e.magic[i] != 0; i++)
                        f(std::string_view{e.name}, e.magic[i]);
}

// Counts the types that list magic, or just the preferred ones among them. For 0xEF53 the result
// is 3 (ext2, ext3, ext4), and 1 with only_preferred.
constexpr size_t names_of_magic(statfs_f_type_t magic, bool only_preferred) {
        size_t n = 0;
        for_each_magic([&](std::string_view name, statfs_f_type_t m) {
                n += m == magic && (!only_preferred || is_preferred(name));
        });
        return n;
}

// Every shared magic number has exactly one preferred name, and every preferred name shares
// a magic number with another type.
constexpr bool fs_type_preferred_consistent() {
        // The first pass starts from the numbers. Without a preferred name, a shared number would
        // be missing from n_distinct_magics; with two, it would be counted twice, and the size of
        // fs_type_names would be wrong either way.
        bool ok = true;
        for_each_magic([&](std::string_view, statfs_f_type_t magic) {
                if (names_of_magic(magic, false) > 1 && names_of_magic(magic, true) != 1)
                        ok = false;
        });
        // The second pass starts from the preferred names, so a misspelt or needless entry fails
        // too. One shared number is enough: "cifs" shares 0xFF534D42 with "smb3" but has
        // 0xFE534D42 to itself.
        for (std::string_view preferred : fs_type_preferred) {
                bool shares = false;
                for_each_magic([&](std::string_view name, statfs_f_type_t magic) {
                        shares = shares || (name == preferred && names_of_magic(magic, false) > 1);
                });
                ok = ok && shares;
        }
        return ok;
}
static_assert(fs_type_preferred_consistent(), "every shared magic number needs one preferred name");

// One entry of the reverse table: a number and the single name that answers for it. The name stays
// a C string because fs_type_to_string() hands it out as it is.
struct MagicName {
        statfs_f_type_t magic;
        const char *name;
};

// The array below needs its size as a constant before it can be filled, so the numbers are counted
// in a pass of their own. For 0xEF53, ext2 and ext3 add 0 and ext4 adds 1.
constexpr size_t n_distinct_magics = [] {
        size_t n = 0;
        for_each_magic([&](std::string_view name, statfs_f_type_t magic) {
                // Counted once: at its only name, or at its preferred one.
                n += names_of_magic(magic, false) == 1 || is_preferred(name);
        });
        return n;
}();

// Sorted by magic number, for a binary search.
constexpr auto fs_type_names = [] {
        std::array<MagicName, n_distinct_magics> t{};
        size_t n = 0;
        // The row order doesn't affect the result: the first type seen with a number enters it,
        // and a preferred one replaces the name whenever it comes. For 0x1021994, "devtmpfs" is
        // entered first and "tmpfs" then takes its place; for 0x65735546, "fuse" is there already
        // and "fuseblk" changes nothing.
        for (const FilesystemMagic &e : filesystem_magics)
                for (size_t i = 0; i < FILESYSTEM_MAGIC_MAX && e.magic[i] != 0; i++) {
                        // Searches just the n entries filled so far, so that t.begin() + n means
                        // "not entered yet" and is also the next free slot.
                        auto known = std::find_if(t.begin(), t.begin() + n,
                                                  [&](const MagicName &m) { return m.magic == e.magic[i]; });
                        if (known == t.begin() + n)
                                t[n++] = {e.magic[i], e.name};
                        else if (is_preferred(e.name))
                                known->name = e.name;
                }
        // Sorting the whole array relies on n having reached its size; entries left unfilled would
        // hold magic 0 and a null name and be sorted in among the real ones.
        std::sort(t.begin(), t.end(), [](const MagicName &a, const MagicName &b) { return a.magic < b.magic; });
        return t;
}();

} // namespace

// In FilesystemGroups order.
constexpr FilesystemSet filesystem_sets[_FILESYSTEM_SET_MAX] = {
        {
                .name = "@basic-api",
                .help = "Basic filesystem API",
                .value = "cgroup\0cgroup2\0devpts\0devtmpfs\0mqueue\0proc\0sysfs\0",
        },
        {
                .name = "@anonymous",
                .help = "Anonymous inodes",
                .value = "anon_inodefs\0pipefs\0sockfs\0",
        },
        {
                .name = "@application",
                .help = "Application virtual filesystems",
                .value = "autofs\0fuse\0overlay\0",
        },
        {
                .name = "@auxiliary-api",
                .help = "Auxiliary filesystem API",
                .value = "binfmt_misc\0configfs\0efivarfs\0fusectl\0hugetlbfs\0rpc_pipefs\0securityfs\0",
        },
        {
                .name = "@common-block",
                .help = "Common block device filesystems",
                .value = "btrfs\0erofs\0exfat\0ext4\0f2fs\0iso9660\0ntfs3\0squashfs\0udf\0vfat\0xfs\0",
        },
        {
                .name = "@historical-block",
                .help = "Historical block device filesystems",
                .value = "ext2\0ext3\0minix\0",
        },
        {
                .name = "@network",
                .help = "Well-known network filesystems",
                .value = "afs\0ceph\0cifs\0gfs\0gfs2\0ncp\0ncpfs\0nfs\0nfs4\0ocfs2\0orangefs\0pvfs2\0smb3\0smbfs\0",
        },
        {
                .name = "@privileged-api",
                .help = "Privileged filesystem API",
                .value = "bpf\0debugfs\0pstore\0tracefs\0",
        },
        {
                .name = "@security",
                .help = "Security/MAC API VFS",
                .value = "apparmorfs\0selinuxfs\0smackfs\0",
        },
        {
                .name = "@temporary",
                .help = "Temporary filesystems",
                .value = "ramfs\0tmpfs\0",
        },
        {
                .name = "@known",
                .help = "All known filesystems declared in the kernel",
                .value = "apparmorfs\0adfs\0affs\0afs\0anon_inodefs\0autofs\0balloon-kvm\0bcachefs\0bdev\0"
                         "binder\0binfmt_misc\0bpf\0btrfs\0btrfs_test_fs\0cpuset\0ceph\0cgroup2\0cgroup\0"
                         "cifs\0coda\0configfs\0cramfs\0dax\0debugfs\0devmem\0devpts\0devtmpfs\0dmabuf\0"
                         "ecryptfs\0efivarfs\0efs\0erofs\0ext2\0ext3\0ext4\0exfat\0f2fs\0fuseblk\0fuse\0"
                         "fusectl\0gfs\0gfs2\0hostfs\0hpfs\0hugetlbfs\0iso9660\0jffs2\0minix\0mqueue\0"
                         "msdos\0ncp\0ncpfs\0nfs\0nfs4\0nilfs2\0nsfs\0ntfs\0ntfs3\0ocfs2\0openpromfs\0"
                         "orangefs\0overlay\0pidfs\0pipefs\0ppc-cmm\0proc\0pstore\0pvfs2\0qnx4\0qnx6\0"
                         "ramfs\0resctrl\0reiserfs\0rpc_pipefs\0secretmem\0securityfs\0selinuxfs\0"
                         "shiftfs\0smackfs\0smb3\0smbfs\0sockfs\0squashfs\0sysfs\0tmpfs\0tracefs\0udf\0"
                         "usbdevfs\0vboxsf\0vfat\0v9fs\0xenfs\0xfs\0z3fold\0zonefs\0zsmalloc\0",
        },
};

namespace {

// Calls f(name) for each name of a NUL-separated list.
template <class F>
constexpr void for_each_nulstr(const char *list, F f) {
        // Stops at an empty string. In "ramfs\0tmpfs\0" the written \0 ends "tmpfs" and the
        // literal's own NUL is the empty string after it, so each list must end in an explicit \0.
        // An empty name in the middle would cut the list short.
        for (const char *p = list; *p; p += std::string_view{p}.size() + 1)
                f(std::string_view{p});
}

// Every member of every group is a type of the dictionary, and "@known" lists each type of
// the dictionary exactly once.
constexpr bool filesystem_sets_consistent() {
        bool ok = true;
        for (const FilesystemSet &set : filesystem_sets)
                for_each_nulstr(set.value, [&](std::string_view n) { ok = ok && filesystem_dictionary.find(n) >= 0; });

        // Counts how often "@known" names each row: 0 means a type was left out, 2 that it is
        // listed twice.
        std::array<size_t, std::size(filesystem_magics)> seen{};
        // An unknown name would give a negative index, which becomes a huge one after the cast;
        // constant evaluation rejects that access, so the build stops here as well.
        for_each_nulstr(filesystem_sets[FILESYSTEM_SET_KNOWN].value,
                        [&](std::string_view n) { seen[static_cast<size_t>(filesystem_dictionary.find(n))]++; });
        return ok && std::all_of(seen.begin(), seen.end(), [](size_t n) { return n == 1; });
}
static_assert(filesystem_sets_consistent(), "file-system groups name unknown types");

} // namespace

// Takes the length separately, so str needn't end in a NUL. The result points into the constant
// table, must not be freed, and is null for an unknown name.
const FilesystemMagic *filesystems_gperf_lookup(const char *str, size_t len) {
        ssize_t i = filesystem_dictionary.find(std::string_view{str, len});
        return i < 0 ? nullptr : &filesystem_magics[i];
}

// Gives the preferred name of a shared number, so a round trip can change the name: "ext2" has
// 0xEF53, which comes back as "ext4". Returns null for an unknown number.
const char *fs_type_to_string(statfs_f_type_t magic) {
        auto i = std::lower_bound(fs_type_names.begin(), fs_type_names.end(), magic,
                                  [](const MagicName &m, statfs_f_type_t v) { return m.magic < v; });
        // lower_bound() finds the first entry that isn't smaller, which need not be equal: 0x30
        // lands on 0x33 ("z3fold") and must be refused. The end is tested first because it can't
        // be dereferenced.
        if (i == fs_type_names.end() || i->magic != magic)
                return nullptr;
        return i->name;
}

// Hands out the row's own list of numbers, not a copy: read it up to the first zero, but at most
// FILESYSTEM_MAGIC_MAX entries. For "cifs" it holds 0xFF534D42 and 0xFE534D42, and a file system
// of that type may report either. An unknown name gives -EINVAL and leaves *ret as it was.
int fs_type_from_string(const char *name, const statfs_f_type_t **ret) {
        assert_se(name);
        assert_se(ret);

        const FilesystemMagic *fs = filesystems_gperf_lookup(name, strlen(name));
        if (!fs)
                return -EINVAL;
        *ret = fs->magic;
        return 0;
}

// Expects the name with its "@" and returns the constant group, or null when there is none; a null
// name is allowed. The members are in the group's value, a NUL-separated list.
const FilesystemSet *filesystem_set_find(const char *name) {
        if (!name || name[0] != '@')
                return nullptr;

        // A linear search over the few groups. As their names all start with "@", the check above
        // turns away plain type names such as "ext4" without missing a group.
        for (const FilesystemSet &set : filesystem_sets)
                if (streq(set.name, name))
                        return &set;
        return nullptr;
}
