// Questions about inodes and file systems asked of stat results, paths and descriptors.
#include "stat-util.h"

#include <dirent.h>
#include <errno.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "chase.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "mountpoint-util.h"
#include "nulstr-util.h"
#include "owned.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// A zeroed or invalidated buffer stands for "not looked at", and never matches anything.
bool stat_is_set(const struct stat *st) {
        return st && st->st_dev != 0 && st->st_mode != MODE_INVALID;
}

// Indexed by directory-entry type code, the inode type bits shifted right by 12.
const char *const inode_type_table[] = {
        nullptr, "fifo", "chr", nullptr, "dir", nullptr, "blk", nullptr, "reg", nullptr, "lnk", nullptr, "sock",
};
// Ties the table positions to the DT_* codes: S_IFREG is 0100000 octal, which shifted right by 12
// gives 8, the slot of "reg". Unused codes stay NULL.
static_assert(DT_FIFO == 1 && DT_CHR == 2 && DT_DIR == 4 && DT_BLK == 6 && DT_REG == 8 && DT_LNK == 10 &&
              DT_SOCK == 12);
DEFINE_PRIVATE_STRING_TABLE_LOOKUP(inode_dt, int, inode_type_table)

void inode_hash_func(const struct stat *q, SipHash *state) {
        // Widened copies give the hash a fixed number of bytes whatever the width of dev_t and
        // ino_t. Only the fields that inode_compare_func() looks at go in, so equal keys hash
        // alike.
        uint64_t dev = q->st_dev, ino = q->st_ino;
        siphash24_compress(&dev, sizeof(dev), state);
        siphash24_compress(&ino, sizeof(ino), state);
}

// Orders by device, then by inode number. The values are compared rather than subtracted, because
// a 64-bit difference does not fit the int result.
int inode_compare_func(const struct stat *a, const struct stat *b) {
        if (a->st_dev != b->st_dev)
                return static_cast<uint64_t>(a->st_dev) < static_cast<uint64_t>(b->st_dev) ? -1 : 1;
        if (a->st_ino != b->st_ino)
                return static_cast<uint64_t>(a->st_ino) < static_cast<uint64_t>(b->st_ino) ? -1 : 1;
        return 0;
}

} // namespace

// Directories and symlinks are told apart first, so that the caller gets a telling error; other
// wrong types, such as a FIFO, end up as -EBADFD.
int stat_verify_regular(const struct stat *st) {
        assert_se(st);
        if (S_ISDIR(st->st_mode))
                return -EISDIR;
        if (S_ISLNK(st->st_mode))
                return -ELOOP;
        if (!S_ISREG(st->st_mode))
                return -EBADFD;
        return 0;
}

// A symlink gives -ELOOP rather than -ENOTDIR, which lets a caller that did not follow links see
// why the check failed.
int stat_verify_directory(const struct stat *st) {
        assert_se(st);
        if (S_ISLNK(st->st_mode))
                return -ELOOP;
        if (!S_ISDIR(st->st_mode))
                return -ENOTDIR;
        return 0;
}

int stat_verify_symlink(const struct stat *st) {
        assert_se(st);
        if (S_ISDIR(st->st_mode))
                return -EISDIR;
        if (!S_ISLNK(st->st_mode))
                return -ENOLINK;
        return 0;
}

// A FIFO, a socket or a regular file gives -ENOTTY; block and character devices both pass.
int stat_verify_device_node(const struct stat *st) {
        assert_se(st);
        if (S_ISLNK(st->st_mode))
                return -ELOOP;
        if (S_ISDIR(st->st_mode))
                return -EISDIR;
        if (!S_ISCHR(st->st_mode) && !S_ISBLK(st->st_mode))
                return -ENOTTY;
        return 0;
}

// A link count of 0 means the last name is gone while the inode lives on, for instance through an
// open descriptor.
int stat_verify_linked(const struct stat *st) {
        assert_se(st);
        return st->st_nlink > 0 ? 0 : -EIDRM;
}

// Stats the inode once and hands the result to verifier. With verify set, the verifier's own error
// comes back; without it, the answer is 1 or 0, so a regular file checked for being a directory
// gives -ENOTDIR in the first form and 0 in the second. A failing fstatat() is returned as -errno
// in both forms, so a missing path is not the same as "no".
int verify_stat_at(int dir_fd, const char *path, bool follow, int (*verifier)(const struct stat *), bool verify) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        // An empty or NULL path means dir_fd itself, where there is no last component to follow.
        assert_se(!isempty(path) || !follow);
        assert_se(verifier);

        struct stat st;
        int flags = isempty(path) ? AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW : follow ? 0 : AT_SYMLINK_NOFOLLOW;
        // A NULL path is passed on as "", which together with AT_EMPTY_PATH makes the call look at
        // dir_fd.
        if (fstatat(dir_fd, path ?: "", &st, flags) < 0)
                return -errno;

        int r = verifier(&st);
        return verify ? r : r >= 0;
}

int verify_regular_at(int dir_fd, const char *path, bool follow) {
        return verify_stat_at(dir_fd, path, follow, stat_verify_regular, true);
}

int fd_verify_regular(int fd) {
        assert_se(fd >= 0);
        return verify_stat_at(fd, nullptr, false, stat_verify_regular, true);
}

// Callers must test for a negative result before using it as a truth value: a missing path gives
// -ENOENT, which is nonzero.
int is_dir_at(int dir_fd, const char *path, bool follow) {
        return verify_stat_at(dir_fd, path, follow, stat_verify_directory, false);
}

int is_dir(const char *path, bool follow) {
        assert_se(!isempty(path));
        return is_dir_at(AT_FDCWD, path, follow);
}

int fd_verify_directory(int fd) {
        assert_se(fd >= 0);
        return verify_stat_at(fd, nullptr, false, stat_verify_directory, true);
}

// The link must not be followed here, or the answer would be about its target.
int is_symlink(const char *path) {
        assert_se(!isempty(path));
        return verify_stat_at(AT_FDCWD, path, false, stat_verify_symlink, false);
}

// A symlink that points to a device node gives 0, since the link itself is what gets checked.
int is_device_node(const char *path) {
        assert_se(!isempty(path));
        return verify_stat_at(AT_FDCWD, path, false, stat_verify_device_node, false);
}

int fd_verify_linked(int fd) {
        assert_se(fd >= 0);
        return verify_stat_at(fd, nullptr, false, stat_verify_linked, true);
}

// Checks mode against a set of accepted types and returns 0 when its type is in the set. If
// exactly one type was wanted, the error names that type where a fitting errno exists; otherwise
// it describes what was found. A symlink where only a directory is accepted gives -ENOTDIR, but
// where directories and regular files are both accepted it gives -ELOOP.
int errno_from_mode(uint32_t type_mask, mode_t mode) {
        if (type_mask & INODE_TYPE_MASK(mode))
                return 0;

        // These tests use equality, not a bit test: with several accepted types, an error such as
        // "not a directory" would be misleading.
        if (type_mask == INODE_TYPE_MASK(S_IFBLK))
                return -ENOTBLK;
        if (type_mask == INODE_TYPE_MASK(S_IFDIR))
                return -ENOTDIR;
        if (type_mask == INODE_TYPE_MASK(S_IFSOCK))
                return -ENOTSOCK;

        if (S_ISLNK(mode))
                return -ELOOP;
        if (S_ISDIR(mode))
                return -EISDIR;
        return -EBADF;
}

// Every character device counts as empty, not only the null device. Directories, FIFOs, sockets
// and block devices do not.
bool null_or_empty(const struct stat *st) {
        assert_se(st);
        return (S_ISREG(st->st_mode) && st->st_size <= 0) || S_ISCHR(st->st_mode);
}

int null_or_empty_path_with_root(const char *fn, const char *root) {
        assert_se(fn);

        // The null device is known by its name: no need to look. A path that does not carry the root
        // is taken below it, as the chase below takes it.
        const char *below = path_startswith(fn, root ? root : "/");
        // With root "/srv/img", both "/srv/img/dev/null" and "/dev/null" are reduced to "dev/null"
        // and match. Without a root, a relative path leaves this NULL and goes on to the lookup.
        if (!below && root)
                below = path_startswith(fn, "/") ?: fn;
        if (below && path_compare(below, "dev/null") == 0)
                return 1;

        struct stat st;
        if (int r = chase_and_stat(fn, root, CHASE_PREFIX_ROOT, nullptr, &st); r < 0)
                return r;
        return null_or_empty(&st);
}

// Returns 1 when the directory is empty, 0 at the first entry that counts, or a negative error.
// What counts depends on the flag: "." and ".." are skipped in both cases, while hidden and backup
// files are skipped only on request.
int dir_is_empty_at(int dir_fd, const char *path, bool ignore_hidden_or_backup) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        int r = xopenat(dir_fd, path, O_DIRECTORY | O_CLOEXEC);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        // Room for a few entries of maximal size: "." and ".." come first, so one read usually
        // decides; more room when many hidden entries may have to be skipped.
        constexpr size_t align = alignof(struct dirent64);
        // Rounds the largest record up to the alignment: the name starts at byte 19, plus 255
        // characters and a NUL makes 275, and the next multiple of 8 is 280.
        constexpr size_t max_entry = (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + align - 1) / align * align;
        static_assert(max_entry == 280);
        // The alignment is needed because the bytes are read as struct dirent64 below. The array
        // has room for 16 entries, but only size bytes of it are offered to the kernel, 840 in the
        // plain case.
        alignas(struct dirent64) uint8_t buf[16 * max_entry];
        size_t size = (ignore_hidden_or_backup ? 16 : 3) * max_entry;

        for (;;) {
                ssize_t n = getdents64(fd.get(), buf, size);
                if (n < 0)
                        return -errno;
                // End of directory: everything read so far was skipped, so it counts as empty.
                if (n == 0)
                        return 1;

                for (ssize_t off = 0; off < n;) {
                        auto *de = reinterpret_cast<struct dirent64 *>(buf + off);
                        // Records vary in length, so the step is the record's own d_reclen, not
                        // the size of the structure.
                        off += de->d_reclen;
                        if (ignore_hidden_or_backup ? !hidden_or_backup_file(de->d_name) : !dot_or_dot_dot(de->d_name))
                                return 0;
                }
        }
}

// Returns 1 for the same inode, 0 for different ones, or a negative error. It tries the cheapest
// evidence first: identical descriptors, then file handles with mount IDs, then device and inode
// numbers. Each stage either decides or leaves the question to the next.
int inode_same_at(int fda, const char *filea, int fdb, const char *fileb, int flags) {
        assert_se(fda >= 0 || fda == AT_FDCWD);
        assert_se(fdb >= 0 || fdb == AT_FDCWD);
        assert_se((flags & ~(AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT)) == 0);

        if ((isempty(filea) || isempty(fileb)) && !(flags & AT_EMPTY_PATH))
                return -EINVAL;

        // The same descriptor on both sides needs no system call. AT_FDCWD is excluded by the sign
        // test.
        if (fda >= 0 && fda == fdb && isempty(filea) && isempty(fileb) && (flags & AT_SYMLINK_NOFOLLOW))
                return 1;

        const char *names[2] = {filea, fileb};
        int fds[2] = {fda, fdb};
        // Holds only the descriptors opened here, and closes them on every return. Those of the
        // caller are merely borrowed in fds.
        OwnedFd pinned[2];

        // File handles see through bind mounts and tell two copies of one source apart where device
        // and inode numbers can't; they need the inode pinned, which would trigger an automount.
        if (!(flags & AT_NO_AUTOMOUNT)) {
                for (int i = 0; i < 2; i++) {
                        if (isempty(names[i]))
                                continue;
                        int fd = openat(fds[i], names[i],
                                        O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0));
                        if (fd < 0)
                                return -errno;
                        pinned[i].reset(fd);
                        // From here on the side is addressed by its descriptor with an empty name,
                        // so the handle and stat calls below see one and the same inode even if
                        // the path is renamed meanwhile.
                        fds[i] = pinned[i].get();
                        names[i] = "";
                        // Setting the flag for both sides is fine: the other one is either pinned
                        // as well, or had an empty name and so required the flag from the start.
                        flags |= AT_EMPTY_PATH;
                }

                OwnedHandle handles[2];
                int mnt_ids[2];
                bool have_handles = true;
                for (int i = 0; i < 2 && have_handles; i++) {
                        int r = name_to_handle_at_try_fid(
                                fds[i], names[i], handles[i].put(), &mnt_ids[i],
                                AT_EMPTY_PATH | ((flags & AT_SYMLINK_NOFOLLOW) ? 0 : AT_SYMLINK_FOLLOW));
                        // Only fatal errors end the comparison. Others, such as a file system
                        // without handles, stop the loop and leave the decision to fstatat().
                        if (r < 0 && is_name_to_handle_at_fatal_error(r))
                                return r;
                        have_handles = r >= 0;
                }

                if (have_handles) {
                        // Different handles settle it whatever the mounts are; equal ones settle
                        // it only within a single mount.
                        if (!file_handle_equal(handles[0].get(), handles[1].get()))
                                return 0;
                        if (mnt_ids[0] == mnt_ids[1])
                                return 1;
                        // The same inode seen through two mounts: a bind mount, or two mounts of one
                        // source. Only the device number tells them apart.
                }
        }

        // Reached with AT_NO_AUTOMOUNT, without usable handles, or with equal handles on two
        // mounts. In the first case the names are still the caller's paths.
        struct stat st[2];
        for (int i = 0; i < 2; i++)
                if (fstatat(fds[i], names[i] ?: "", &st[i], flags) < 0)
                        return log_debug_errno(errno, "Cannot stat %s: %m", (i == 0 ? filea : fileb) ?: "n/a");

        return stat_inode_same(&st[0], &st[1]);
}

bool stat_inode_same(const struct stat *a, const struct stat *b) {
        // The XOR is masked down to the type bits, so a chmod from 0644 to 0600 does not matter,
        // while an inode number reused for another kind of file does. An unset or NULL buffer on
        // either side gives false, even if both are unset.
        return stat_is_set(a) && stat_is_set(b) && ((a->st_mode ^ b->st_mode) & S_IFMT) == 0 &&
               a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Compares the modification time, plus the size of regular files and the device number of device
// nodes. A change of owner or permissions alone goes unnoticed.
bool stat_inode_unmodified(const struct stat *a, const struct stat *b) {
        if (!stat_inode_same(a, b))
                return false;
        if (a->st_mtim.tv_sec != b->st_mtim.tv_sec || a->st_mtim.tv_nsec != b->st_mtim.tv_nsec)
                return false;
        if (S_ISREG(a->st_mode) && a->st_size != b->st_size)
                return false;
        if ((S_ISCHR(a->st_mode) || S_ISBLK(a->st_mode)) && a->st_rdev != b->st_rdev)
                return false;
        return true;
}

bool statx_inode_same(const struct statx *a, const struct statx *b) {
        // The kernel reports in stx_mask which fields it filled in, so type and inode number may
        // only be compared when both sides have them. The device numbers have no mask bit of their
        // own.
        constexpr unsigned needed = STATX_TYPE | STATX_INO;
        return a && b && a->stx_mask != 0 && b->stx_mask != 0 && (a->stx_mask & needed) == needed &&
               (b->stx_mask & needed) == needed && ((a->stx_mode ^ b->stx_mode) & S_IFMT) == 0 &&
               a->stx_dev_major == b->stx_dev_major && a->stx_dev_minor == b->stx_dev_minor && a->stx_ino == b->stx_ino;
}

bool statx_mount_same(const struct statx *a, const struct statx *b) {
        if (!a || !b || a->stx_mask == 0 || b->stx_mask == 0)
                return false;
        // Mount IDs decide when both sides carry one. Otherwise the device number has to do, which
        // cannot tell two mounts of one file system apart. Results built by the fstatat() path of
        // statx_fallback() take this second route, as they have no mount ID.
        if ((a->stx_mask & STATX_MNT_ID) && (b->stx_mask & STATX_MNT_ID))
                return a->stx_mnt_id == b->stx_mnt_id;
        return a->stx_dev_major == b->stx_dev_major && a->stx_dev_minor == b->stx_dev_minor;
}

// Asks statx() and, once that has proved unusable, fills the structure from fstatat() instead.
// That second path ignores mask and delivers the basic fields only, leaving the rest zero, so
// callers that want a mount ID or a birth time must check stx_mask.
int statx_fallback(int dir_fd, const char *path, int flags, unsigned mask, struct statx *sx) {
        // Set once statx turns out missing or refused (seccomp filters answer EPERM); never cleared.
        static bool statx_unusable = false;
        constexpr int fstatat_flags = AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW;

        assert_se(sx);

        if (!statx_unusable) {
                if (statx(dir_fd, path, flags, mask, sx) >= 0)
                        return 0;
                int e = errno;
                if (e == EINVAL) {
                        // Only flags beyond what fstatat knows can make an otherwise working statx
                        // refuse the call; with these, EINVAL is the caller's.
                        if ((flags & ~fstatat_flags) == 0)
                                return -EINVAL;
                } else if (!ERRNO_IS_NOT_SUPPORTED(e) && e != EPERM)
                        return -e;
                // The flag is static, so later calls in this process go straight to fstatat()
                // without trying statx() again.
                statx_unusable = true;
        }

        // The sync flags merely say how fresh the data should be and are dropped below. A flag
        // with no counterpart in fstatat() cannot be honoured, so it is refused instead of
        // ignored.
        if (flags & ~(fstatat_flags | AT_STATX_SYNC_TYPE))
                return -EOPNOTSUPP;

        struct stat st;
        if (fstatat(dir_fd, path, &st, flags & fstatat_flags) < 0)
                return -errno;

        *sx = (struct statx){
                .stx_mask = STATX_BASIC_STATS,
                .stx_blksize = static_cast<uint32_t>(st.st_blksize),
                .stx_nlink = static_cast<uint32_t>(st.st_nlink),
                .stx_uid = st.st_uid,
                .stx_gid = st.st_gid,
                .stx_mode = static_cast<uint16_t>(st.st_mode),
                .stx_ino = st.st_ino,
                .stx_size = static_cast<uint64_t>(st.st_size),
                .stx_blocks = static_cast<uint64_t>(st.st_blocks),
                .stx_atime = {.tv_sec = st.st_atim.tv_sec, .tv_nsec = static_cast<uint32_t>(st.st_atim.tv_nsec)},
                .stx_ctime = {.tv_sec = st.st_ctim.tv_sec, .tv_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec)},
                .stx_mtime = {.tv_sec = st.st_mtim.tv_sec, .tv_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec)},
                .stx_rdev_major = major(st.st_rdev),
                .stx_rdev_minor = minor(st.st_rdev),
                .stx_dev_major = major(st.st_dev),
                .stx_dev_minor = minor(st.st_dev),
        };
        return 0;
}

int xstatfsat(int dir_fd, const char *path, struct statfs *ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(ret);

        // O_PATH is enough for fstatfs() and needs no read permission on the inode itself.
        int r = xopenat(dir_fd, path, O_PATH | O_CLOEXEC | O_NOCTTY);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        struct statfs s;
        // The result goes to a local first, so *ret stays untouched on failure.
        if (fstatfs(fd.get(), &s) < 0)
                return -errno;
        *ret = s;
        return 0;
}

bool is_fs_type(const struct statfs *s, statfs_f_type_t magic) {
        assert_se(s);
        return s->f_type == magic;
}

bool fs_in_group(const struct statfs *s, FilesystemGroups fs_group) {
        // Several type names may share one magic, and one name may have several.
        for (const char *name : nulstr_range(filesystem_sets[fs_group].value)) {
                const statfs_f_type_t *magics;
                // A name without a known magic cannot match and is skipped, so the remaining names
                // still get their turn.
                if (fs_type_from_string(name, &magics) < 0)
                        continue;
                // A zero ends the list early, but a list that uses all FILESYSTEM_MAGIC_MAX slots
                // has no terminator, hence both conditions.
                for (size_t i = 0; i < FILESYSTEM_MAGIC_MAX && magics[i] != 0; i++)
                        if (is_fs_type(s, magics[i]))
                                return true;
        }
        return false;
}

int is_fs_type_at(int dir_fd, const char *path, statfs_f_type_t magic) {
        struct statfs s;
        if (int r = xstatfsat(dir_fd, path, &s); r < 0)
                return r;
        return is_fs_type(&s, magic);
}

// Gives 1 for procfs and 0 when /proc/ is missing or holds another file system. Other errors are
// passed on, because they leave the question open.
int proc_mounted(void) {
        int r = is_fs_type_at(AT_FDCWD, "/proc/", PROC_SUPER_MAGIC);
        return r == -ENOENT ? 0 : r;
}

bool is_temporary_fs(const struct statfs *s) {
        return fs_in_group(s, FILESYSTEM_SET_TEMPORARY);
}

bool is_network_fs(const struct statfs *s) {
        return fs_in_group(s, FILESYSTEM_SET_NETWORK);
}

// Accepts both the legacy hierarchies and the unified one, which have different magics.
bool is_cgroup_fs(const struct statfs *s) {
        return is_fs_type(s, CGROUP_SUPER_MAGIC) || is_fs_type(s, CGROUP2_SUPER_MAGIC);
}

int fd_is_temporary_fs(int fd) {
        struct statfs s;
        if (fstatfs(fd, &s) < 0)
                return -errno;
        return is_temporary_fs(&s);
}

// statfs() follows symlinks, so the answer is about the file system of the target.
int path_is_temporary_fs(const char *path) {
        struct statfs s;
        if (statfs(path, &s) < 0)
                return -errno;
        return is_temporary_fs(&s);
}

int fd_is_network_fs(int fd) {
        struct statfs s;
        if (fstatfs(fd, &s) < 0)
                return -errno;
        return is_network_fs(&s);
}

int path_is_network_fs(const char *path) {
        struct statfs s;
        if (statfs(path, &s) < 0)
                return -errno;
        return is_network_fs(&s);
}

int fd_is_cgroup_fs(int fd) {
        struct statfs s;
        if (fstatfs(fd, &s) < 0)
                return -errno;
        return is_cgroup_fs(&s);
}

// Checks the mount flag first and asks for write access only when that is clear. An access check
// that fails for a reason other than -EROFS, such as missing permission, gives 0.
int fd_is_read_only_fs(int fd) {
        assert_se(fd >= 0);

        struct statvfs st;
        if (fstatvfs(fd, &st) < 0)
                return -errno;
        if (st.f_flag & ST_RDONLY)
                return 1;
        // A writable mount of a file system that is itself read-only (a frozen image, say) only
        // shows when asked.
        return access_fd(fd, W_OK) == -EROFS;
}

int path_is_read_only_fs(const char *path) {
        assert_se(path);

        // O_PATH allows the question for files the caller may not read. The descriptor is closed
        // on return, after the answer has been computed.
        OwnedFd fd{open(path, O_PATH | O_CLOEXEC)};
        if (!fd)
                return -errno;
        return fd_is_read_only_fs(fd.get());
}

// Returns 1 if fd is a namespace of the type nsflag (a CLONE_NEW* value), 0 if it is not, and
// -EUCLEAN when the kernel cannot tell.
int fd_is_ns(int fd, unsigned long nsflag) {
        struct statfs s;
        if (fstatfs(fd, &s) < 0)
                return -errno;

        if (is_fs_type(&s, NSFS_MAGIC)) {
                int r = ioctl(fd, NS_GET_NSTYPE);
                // ENOTTY means that the kernel does not know the request: fd is a namespace, but
                // its type stays unknown.
                if (r < 0)
                        return errno == ENOTTY ? -EUCLEAN : -errno;
                // A mount namespace asked about with CLONE_NEWNET reports CLONE_NEWNS and so gives
                // 0.
                return static_cast<unsigned long>(r) == nsflag;
        }

        if (!is_fs_type(&s, PROC_SUPER_MAGIC))
                return 0;

        // Old kernels kept namespace files on procfs itself: if ours are there too, fd may be one.
        if (statfs("/proc/self/ns/net", &s) < 0)
                return -errno;
        // The buffer now describes our own namespace file. If that is not on procfs, namespaces
        // live elsewhere on this kernel, and a procfs descriptor cannot be one.
        return is_fs_type(&s, PROC_SUPER_MAGIC) ? -EUCLEAN : 0;
}

const char *inode_type_to_string(mode_t mode) {
        // The permission bits drop out in the conversion: 040755 becomes 4, which is "dir". A mode
        // without type bits becomes 0, whose slot is NULL.
        return inode_dt_to_string(IFTODT(mode));
}

mode_t inode_type_from_string(const char *s) {
        int dt = inode_dt_from_string(s);
        // The reverse way: "sock" is found at 12 and becomes S_IFSOCK. Unknown names give
        // MODE_INVALID, so callers must compare with that rather than with 0.
        return dt < 0 ? MODE_INVALID : DTTOIF(dt);
}

// Two stat buffers are the same key when device and inode number agree, whatever their sizes or
// times. Buffers handed over for release must come from malloc(), since free() is what disposes of
// them.
const HashOps inode_hash_ops = {typed_hash<inode_hash_func>, typed_compare<inode_compare_func>, typed_free<free>,
                                nullptr};
