// Mount points and mount ids, file handles, file-system type capabilities and mount-feature probes.
#include "mountpoint-util.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>

#include "alloc-util.h"
#include "chase.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "filesystems.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "log.h"
#include "nulstr-util.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Bits outside this mask are dropped before the table lookup, so MS_SHARED | MS_REC still reads as
// "shared".
constexpr unsigned long MS_PROPAGATION = MS_SHARED | MS_SLAVE | MS_PRIVATE;

struct PropagationName {
        unsigned long flag;
        const char *name;
};
// Serves both directions of the string conversion. The empty name stands for 0, meaning that no
// propagation type is given.
constexpr PropagationName propagation_names[] = {
        {0, ""},
        {MS_SHARED, "shared"},
        {MS_SLAVE, "slave"},
        {MS_PRIVATE, "private"},
};

// fd_is_mount_point() by the file handles and mount ids of the inode and its parent: the answer,
// a real failure, or nothing when handles can't tell.
std::optional<int> mount_point_by_handle(int fd, const char *filename, int flags) {
        // Released on whichever return is taken; put() lends the address for the call to fill in.
        OwnedHandle h, h_parent;
        int mnt_id = -1, mnt_id_parent = -1;

        int r = name_to_handle_at_try_fid(fd, filename, h.put(), &mnt_id, flags);
        if (r < 0 && is_name_to_handle_at_fatal_error(r))
                return r;
        // "Not supported" is kept apart here, because it still tells something once the parent has
        // been asked. Other non-fatal errors, such as -EACCES, say nothing about mounts, so the
        // caller moves on to its next method.
        if (r < 0 && !ERRNO_IS_NOT_SUPPORTED(r))
                return std::nullopt;
        bool has_handle = r >= 0;

        // With an empty filename fd is the inode itself and its parent is "..". Otherwise fd is
        // the directory that holds filename, so fd itself is the parent.
        r = isempty(filename) ? name_to_handle_at_try_fid(fd, "..", h_parent.put(), &mnt_id_parent, 0)
                              : name_to_handle_at_try_fid(fd, "", h_parent.put(), &mnt_id_parent, AT_EMPTY_PATH);
        if (r < 0 && is_name_to_handle_at_fatal_error(r))
                return r;
        if (r < 0) {
                // The inode's file system has handles and the parent's hasn't: another mount.
                if (ERRNO_IS_NOT_SUPPORTED(r) && has_handle)
                        return 1;
                // Neither side has handles, or the parent's lookup was refused: no conclusion
                // either way.
                return std::nullopt;
        }
        // The reverse case: the parent has handles and the inode hasn't, so they lie on different
        // file systems.
        if (!has_handle)
                return 1;
        // The root directory is its own parent.
        if (file_handle_equal(h.get(), h_parent.get()))
                return 1;
        // Comparing mount ids also catches a bind mount within one file system, where the device
        // numbers would be equal.
        return mnt_id != mnt_id_parent;
}

// Tries MOUNT_ATTR_NOSYMFOLLOW on a tmpfs that is never attached anywhere: 1 supported, 0 not,
// -errno (logged) when the probe failed for another reason.
int probe_nosymfollow() {
        // The calls build on each other: a context, a superblock created in it, a detached mount
        // made from that, and last the attribute. Closing the descriptors on return discards the
        // lot.
        OwnedFd fsfd{fsopen("tmpfs", FSOPEN_CLOEXEC)};
        if (!fsfd)
                return ERRNO_IS_NOT_SUPPORTED(errno)
                               ? 0
                               : log_debug_errno(errno, "Failed to open superblock context for tmpfs: %m");
        if (fsconfig(fsfd.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) < 0)
                return ERRNO_IS_NOT_SUPPORTED(errno) ? 0
                                                     : log_debug_errno(errno, "Failed to create tmpfs superblock: %m");
        OwnedFd mntfd{fsmount(fsfd.get(), FSMOUNT_CLOEXEC, 0)};
        if (!mntfd)
                return ERRNO_IS_NOT_SUPPORTED(errno)
                               ? 0
                               : log_debug_errno(errno, "Failed to turn superblock fd into mount fd: %m");
        struct mount_attr attr = {.attr_set = MOUNT_ATTR_NOSYMFOLLOW};
        // The empty path with AT_EMPTY_PATH aims the call at the detached mount itself, so no
        // existing mount is touched.
        if (mount_setattr(mntfd.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof(attr)) < 0)
                return ERRNO_IS_NOT_SUPPORTED(errno)
                               ? 0
                               : log_debug_errno(errno, "Failed to set MOUNT_ATTR_NOSYMFOLLOW mount attribute: %m");
        return 1;
}

// "fuse.sshfs" is an sshfs.
const char *strip_fuse_prefix(const char *fstype) {
        // startswith() returns the text after the prefix, or null, in which case the name is used
        // as it came. "fuse.sshfs" gives "sshfs" and "ext4" stays "ext4". The result points into
        // the argument and lives as long as it does.
        return startswith(fstype, "fuse.") ?: fstype;
}

} // namespace

// Returns a static string: "" when no propagation bit is set, nullptr when the bits match no
// single type.
const char *mount_propagation_flag_to_string(unsigned long flags) {
        flags &= MS_PROPAGATION;
        for (const PropagationName &p : propagation_names)
                if (p.flag == flags)
                        return p.name;
        // Reached when several propagation bits are set at once, for example MS_SHARED | MS_SLAVE.
        return nullptr;
}

// A null or empty name gives 0. An unknown name gives -EINVAL and leaves *ret untouched.
int mount_propagation_flag_from_string(const char *name, unsigned long *ret) {
        assert_se(ret);

        if (isempty(name)) {
                *ret = 0;
                return 0;
        }
        for (const PropagationName &p : propagation_names)
                if (streq(p.name, name)) {
                        *ret = p.flag;
                        return 0;
                }
        return -EINVAL;
}

// Tests the whole value without masking: MS_SHARED | MS_REC is refused here, although
// mount_propagation_flag_to_string() names it.
bool mount_propagation_flag_is_valid(unsigned long flag) {
        return IN_SET(flag, 0UL, static_cast<unsigned long>(MS_SHARED), static_cast<unsigned long>(MS_SLAVE),
                      static_cast<unsigned long>(MS_PRIVATE));
}

// Sorts negative errnos from the handle calls: false means that handles can't answer here and
// another method should be tried, true means a real failure such as -ENOENT, to be passed on.
bool is_name_to_handle_at_fatal_error(int err) {
        assert_se(err < 0);
        return !ERRNO_IS_NOT_SUPPORTED(err) && !IN_SET(err, -EOVERFLOW, -EACCES, -EPERM, -EINVAL);
}

// Gets the handle, the mount id or both; either result pointer may be null. The buffer grows to
// the size the kernel asks for. On success the caller owns *ret_handle; on failure neither result
// is written.
int name_to_handle_at_loop(int fd, const char *path, struct file_handle **ret_handle, int *ret_mnt_id, int flags) {
        assert_se(fd >= 0 || fd == AT_FDCWD);
        assert_se((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH | AT_HANDLE_FID)) == 0);

        constexpr size_t header = offsetof(struct file_handle, f_handle);
        // A first guess at the room for the handle's bytes, without the header; a larger handle
        // costs another round.
        size_t n = 128;

        for (;;) {
                // Allocated afresh in each round; the previous buffer is freed when its round
                // ends.
                OwnedHandle h{static_cast<struct file_handle *>(calloc(1, header + n))};
                if (!h)
                        return -ENOMEM;
                // This field works both ways: it tells the kernel how much room there is, and
                // after EOVERFLOW it holds the room needed.
                h->handle_bytes = static_cast<unsigned>(n);

                int mnt_id = -1;
                if (name_to_handle_at(fd, path ?: "", h.get(), &mnt_id, flags) >= 0) {
                        // TAKE_PTR() empties h, so its destructor doesn't free what the caller now
                        // owns.
                        if (ret_handle)
                                *ret_handle = TAKE_PTR(h);
                        if (ret_mnt_id)
                                *ret_mnt_id = mnt_id;
                        return 0;
                }
                if (errno != EOVERFLOW)
                        return -errno;

                // The kernel reports the mount id even when the handle doesn't fit.
                if (!ret_handle && ret_mnt_id && mnt_id >= 0) {
                        *ret_mnt_id = mnt_id;
                        return 0;
                }

                // It also says how much room the handle needs; give up when that isn't more than
                // we offered or doesn't fit the 32-bit size field.
                size_t wanted = h->handle_bytes;
                // If 128 bytes were offered and 200 are wanted, the next round offers 200. If the
                // kernel still asked for 128 or less, repeating the call could go on forever, so
                // the error is returned instead.
                if (wanted <= n || wanted > UINT32_MAX - header)
                        return -EOVERFLOW;
                n = wanted;
        }
}

int name_to_handle_at_try_fid(int fd, const char *path, struct file_handle **ret_handle, int *ret_mnt_id, int flags) {
        // Identifying handles also exist for file systems that can't be opened by handle; kernels
        // that don't know the flag refuse it with EINVAL.
        int r = name_to_handle_at_loop(fd, path, ret_handle, ret_mnt_id, flags | AT_HANDLE_FID);
        // A success or a real failure is final. The remaining errors, EINVAL among them, may be
        // due to the extra flag alone.
        if (r >= 0 || is_name_to_handle_at_fatal_error(r))
                return r;
        return name_to_handle_at_loop(fd, path, ret_handle, ret_mnt_id, flags & ~AT_HANDLE_FID);
}

// Two null handles count as equal, a null and a real one don't.
bool file_handle_equal(const struct file_handle *a, const struct file_handle *b) {
        if (a == b)
                return true;
        if (!a || !b)
                return false;
        // The sizes are compared before the bytes, so memcmp() stays within both handles. The type
        // counts too, as equal bytes of different types mean different things.
        return a->handle_type == b->handle_type && a->handle_bytes == b->handle_bytes &&
               memcmp(a->f_handle, b->f_handle, a->handle_bytes) == 0;
}

// Reads the mount id from the "mnt_id:" line that the kernel shows in /proc for an open
// descriptor. A filename is therefore opened first, unless AT_EMPTY_PATH asks about fd itself.
int fd_fdinfo_mnt_id(int fd, const char *filename, int flags, int *ret_mnt_id) {
        assert_se(ret_mnt_id);

        char path[STRLEN("/proc/self/fdinfo/") + DECIMAL_STR_MAX(int)];
        // Has to outlive the read below: the /proc path names this descriptor by number and is
        // gone once it is closed.
        OwnedFd subfd;
        if ((flags & AT_EMPTY_PATH) && isempty(filename))
                snprintf(path, sizeof path, "/proc/self/fdinfo/%i", fd);
        else {
                // O_PATH gets a reference without opening the inode for I/O, so no read permission
                // on it is needed and a device node isn't activated. With O_NOFOLLOW a final
                // symlink is itself opened.
                subfd.reset(openat(fd, filename ?: "",
                                   O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_FOLLOW) ? 0 : O_NOFOLLOW)));
                if (!subfd)
                        return -errno;
                snprintf(path, sizeof path, "/proc/self/fdinfo/%i", subfd.get());
        }

        OwnedStr fdinfo;
        int r = read_virtual_file_at(AT_FDCWD, path, SIZE_MAX, fdinfo.put(), nullptr);
        if (r == -ENOENT)
                // Without /proc nobody can tell; with it, this kernel doesn't show the file.
                return proc_mounted() == 0 ? -ENOSYS : -EOPNOTSUPP;
        if (r < 0)
                return r;

        const char *p = find_line_startswith(fdinfo.get(), "mnt_id:");
        // Reported as "not supported", which lets fd_is_mount_point() go on to compare devices.
        if (!p)
                return -EOPNOTSUPP;
        // From "mnt_id:\t25\n" the tab is skipped and the copy ends before the newline, leaving
        // "25" to parse.
        p += strspn(p, WHITESPACE);
        OwnedStr value{strndup(p, strcspn(p, WHITESPACE))};
        if (!value)
                return -ENOMEM;
        return safe_atoi(value.get(), ret_mnt_id);
}

// Asks for the mount id through the handle call first and through /proc when handles can't tell. A
// final symlink isn't followed either way, matching path_get_mnt_id_at().
int path_get_mnt_id_at_fallback(int dir_fd, const char *path, int *ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(ret);

        int flags = isempty(path) ? AT_EMPTY_PATH : 0;
        // Passing no handle pointer lets the call succeed with just the mount id, even when the
        // handle doesn't fit the buffer.
        int r = name_to_handle_at_loop(dir_fd, path, nullptr, ret, flags);
        if (r >= 0 || is_name_to_handle_at_fatal_error(r))
                return r;
        return fd_fdinfo_mnt_id(dir_fd, path, flags, ret);
}

int path_get_mnt_id_at(int dir_fd, const char *path, int *ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(ret);

        struct statx sx;
        // The mount id is known to the kernel locally, so neither an automount nor a sync with a
        // remote server should be set off to learn it.
        int flags = (isempty(path) ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
        if (statx(dir_fd, path ?: "", flags, STATX_MNT_ID, &sx) < 0) {
                // A missing, forbidden or partly unknown statx() leads to the fallback. Other
                // errors, such as ENOENT, concern the path and are returned.
                if (!ERRNO_IS_NOT_SUPPORTED(errno) && !ERRNO_IS_PRIVILEGE(errno) && errno != EINVAL)
                        return -errno;
        } else if (sx.stx_mask & STATX_MNT_ID) {
                *ret = static_cast<int>(sx.stx_mnt_id);
                return 0;
        }

        return path_get_mnt_id_at_fallback(dir_fd, path, ret);
}

// Accepts one path component with any number of trailing slashes: "foo" and "foo//" pass,
// "foo/bar" and "/foo" don't.
bool filename_possibly_with_slash_suffix(const char *s) {
        if (!s)
                return false;

        const char *slash = strchr(s, '/');
        if (!slash)
                return filename_is_valid(s);
        // Skips the run of slashes; anything after it means a second component.
        if (slash[strspn(slash, "/")] != 0)
                return false;

        // Longer names are invalid anyway; this bounds the copy.
        size_t n = static_cast<size_t>(slash - s);
        if (n > FILENAME_MAX_LEN)
                return false;
        char name[FILENAME_MAX_LEN + 1];
        memcpy(name, s, n);
        name[n] = 0;
        return filename_is_valid(name);
}

// Returns 1, 0 or a negative errno. A null filename asks about fd itself, otherwise filename is a
// single component below fd. The methods run from most to least exact: the statx() attribute, file
// handles, mount ids from /proc, then device and inode numbers. Each is reached when those before
// it couldn't tell.
int fd_is_mount_point(int fd, const char *filename, int flags) {
        assert_se(fd >= 0);
        assert_se((flags & ~AT_SYMLINK_FOLLOW) == 0);

        if (!filename) {
                filename = "";
                flags |= AT_EMPTY_PATH;
        } else if (!filename_possibly_with_slash_suffix(filename))
                return -EINVAL;

        // The newest kernels say it outright.
        struct statx sx;
        int statx_flags = (flags & AT_EMPTY_PATH) | ((flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW) |
                          AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
        if (statx(fd, filename, statx_flags, STATX_TYPE, &sx) < 0) {
                if (!ERRNO_IS_NOT_SUPPORTED(errno) && !ERRNO_IS_PRIVILEGE(errno) && errno != EINVAL)
                        return -errno;
        } else if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
                return !!(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);

        // The condition tests whether there is an answer, not its value: a 0, "not a mount point",
        // is returned from here as well.
        if (std::optional<int> r = mount_point_by_handle(fd, filename, flags))
                return *r;

        // Stays true when no mount ids could be read; the device numbers must then decide.
        bool check_st_dev = true;
        int mnt_id, mnt_id_parent;
        int r = fd_fdinfo_mnt_id(fd, filename, flags, &mnt_id);
        if (r < 0) {
                if (!ERRNO_IS_NOT_SUPPORTED(r) && !ERRNO_IS_PRIVILEGE(r))
                        return r;
        } else {
                r = isempty(filename) ? fd_fdinfo_mnt_id(fd, "..", 0, &mnt_id_parent)
                                      : fd_fdinfo_mnt_id(fd, "", AT_EMPTY_PATH, &mnt_id_parent);
                // The first lookup worked, so /proc is usable and even a "not supported" is passed
                // on here.
                if (r < 0)
                        return r;
                if (mnt_id != mnt_id_parent)
                        return 1;
                // Equal mount ids: a device number of its own is a subvolume, not a mount.
                check_st_dev = false;
        }

        // Last resort: the parent lies on another device. Misses bind mounts within one file system.
        struct stat a, b;
        // fstatat() follows symlinks by default and has no AT_SYMLINK_FOLLOW, so the flag is
        // turned into the absence of AT_SYMLINK_NOFOLLOW. AT_EMPTY_PATH is kept.
        int stat_flags = (flags & AT_SYMLINK_FOLLOW) ? flags & ~AT_SYMLINK_FOLLOW : flags | AT_SYMLINK_NOFOLLOW;
        if (fstatat(fd, filename, &a, stat_flags) < 0)
                return -errno;
        if (isempty(filename) ? fstatat(fd, "..", &b, 0) < 0 : fstatat(fd, "", &b, AT_EMPTY_PATH) < 0)
                return -errno;
        // The root directory is its own parent.
        if (stat_inode_same(&a, &b))
                return 1;
        // A btrfs subvolume has its own st_dev without being a mount; after equal mount ids the
        // result is therefore 0.
        return check_st_dev && a.st_dev != b.st_dev;
}

// Splits path into parent directory and last component and leaves the decision to
// fd_is_mount_point(). root matters with AT_SYMLINK_FOLLOW, where it bounds the resolution by
// chase().
int path_is_mount_point_full(const char *path, const char *root, int flags) {
        assert_se(path);
        assert_se((flags & ~AT_SYMLINK_FOLLOW) == 0);

        if (path_compare(path, "/") == 0)
                return 1;

        OwnedStr canonical;
        if (flags & AT_SYMLINK_FOLLOW) {
                if (int r = chase(path, root, CHASE_TRAIL_SLASH, canonical.put(), nullptr); r < 0)
                        return r;
                // Borrowed from canonical, which stays alive until the function returns.
                path = canonical.get();
                // A link to the root directory leads to a mount point too.
                if (path_compare(path, "/") == 0)
                        return 1;
        }

        int r = open_parent_at(AT_FDCWD, path, O_PATH | O_CLOEXEC, 0);
        if (r < 0)
                return r;
        OwnedFd parent{r};
        // A trailing slash on the component is fine, fd_is_mount_point() accepts it.
        return fd_is_mount_point(parent.get(), last_path_component(path), flags);
}

bool mount_new_api_supported(void) {
        // -1 means not probed yet; the first answer is kept for the life of the process.
        static int cached = -1;
        if (cached >= 0)
                return cached;

        // An invalid descriptor: a kernel that has the call rejects it, one that doesn't says so.
        if (mount_setattr(-EBADF, nullptr, 0, nullptr, 0) >= 0 || ERRNO_IS_NOT_SUPPORTED(errno))
                cached = 0;
        else
                cached = 1;
        return cached;
}

bool ms_nosymfollow_supported(void) {
        static int cached = -1;
        if (cached >= 0)
                return cached;

        // Without the new mount calls the probe can't run, so the answer is a plain 0, which is
        // cached too.
        int r = mount_new_api_supported() ? probe_nosymfollow() : 0;
        // A probe that failed for another reason is asked again next time.
        if (r >= 0)
                cached = r;
        // A failed probe reads as "not supported" for this call.
        return r > 0;
}

// Asks the kernel by setting the option on a context that is never mounted. Returns 1 if it was
// taken, 0 if refused, -EAGAIN if the file system can't be asked this way, or another negative
// errno. A null value sets key as a flag.
int mount_option_supported(const char *fstype, const char *key, const char *value) {
        assert_se(fstype);
        assert_se(key);

        OwnedFd fd{fsopen(fstype, FSOPEN_CLOEXEC)};
        if (!fd)
                return log_debug_errno(errno, "Failed to open superblock context for '%s': %m", fstype);

        // File systems still on the old interface take any option here and complain only when
        // mounted; a descriptor option nobody has tells the two kinds apart.
        if (fsconfig(fd.get(), FSCONFIG_SET_FD, "adefinitelynotexistingmountoption", nullptr, fd.get()) >= 0) {
                log_debug("FSCONFIG_SET_FD worked unexpectedly for '%s', whoa!", fstype);
                return -EAGAIN;
        }
        // The old interface refuses descriptor options as a kind. A converted file system gets as
        // far as looking up the name and answers EINVAL, the one result that lets the real test go
        // on.
        if (errno == EOPNOTSUPP)
                return -EAGAIN;
        if (errno != EINVAL)
                return log_debug_errno(
                        errno, "Failed to check if file system '%s' has been converted to new mount API: %m", fstype);

        int r = value ? fsconfig(fd.get(), FSCONFIG_SET_STRING, key, value, 0)
                      : fsconfig(fd.get(), FSCONFIG_SET_FLAG, key, nullptr, 0);
        if (r >= 0)
                return 1;
        // EINVAL may also stand for a bad value, so callers should pass one that the option
        // accepts.
        if (errno == EINVAL)
                return 0;
        return log_debug_errno(errno, "Failed to set '%s%s%s' on '%s' superblock context: %m", key, value ? "=" : "",
                               value ?: "", fstype);
}

bool fstype_needs_quota(const char *fstype) {
        return strv_contains(STRV_MAKE("ext2", "ext3", "ext4", "reiserfs", "jfs", "f2fs"), fstype);
}

// Not the opposite of fstype_needs_quota(): a type such as "tmpfs" is in neither list.
bool fstype_has_internal_quota(const char *fstype) {
        return strv_contains(STRV_MAKE("xfs", "gfs2", "ocfs2", "btrfs"), fstype);
}

bool fstype_is_api_vfs(const char *fstype) {
        assert_se(fstype);

        for (FilesystemGroups g : {FILESYSTEM_SET_BASIC_API, FILESYSTEM_SET_AUXILIARY_API,
                                   FILESYSTEM_SET_PRIVILEGED_API, FILESYSTEM_SET_TEMPORARY})
                if (nulstr_get(filesystem_sets[g].value, fstype))
                        return true;
        // Not in the groups: autofs mounts aren't API themselves, cpuset is a cgroup v1 alias, and
        // devtmpfs counts as a device file system.
        return strv_contains(STRV_MAKE("autofs", "cpuset", "devtmpfs"), fstype);
}

// Judges by the type's name; whether a given mount is read-only at the moment plays no part.
bool fstype_is_ro(const char *fstype) {
        return strv_contains(STRV_MAKE("DM_verity_hash", "cramfs", "erofs", "iso9660", "squashfs"), fstype);
}

bool fstype_can_discard(const char *fstype) {
        assert_se(fstype);

        // These are answered without asking the kernel.
        if (strv_contains(STRV_MAKE("btrfs", "f2fs", "ext4", "vfat", "xfs"), fstype))
                return true;
        // Errors and -EAGAIN count as "no" here, as does a plain refusal.
        return mount_option_supported(fstype, "discard", nullptr) > 0;
}

// Returns a static string that must not be freed, or nullptr when no such option was found.
const char *fstype_norecovery_option(const char *fstype) {
        assert_se(fstype);

        if (strv_contains(STRV_MAKE("ext3", "ext4", "xfs"), fstype))
                return "norecovery";

        // btrfs renamed it; older kernels know only the old name.
        if (streq(fstype, "btrfs")) {
                // The whole "rescue=nologreplay" is passed as the key with no value, so it is set
                // as one flag.
                int r = mount_option_supported(fstype, "rescue=nologreplay", nullptr);
                if (r == -EAGAIN) {
                        log_debug_errno(r, "Failed to check for btrfs 'rescue=nologreplay' option, assuming old kernel "
                                           "with 'norecovery': %m");
                        return "norecovery";
                }
                if (r < 0)
                        log_debug_errno(r, "Failed to check for btrfs 'rescue=nologreplay' option, assuming it is not "
                                           "supported: %m");
                // A result of 0 or an error other than -EAGAIN falls through to the probe for the
                // old name below.
                if (r > 0)
                        return "rescue=nologreplay";
        }

        return mount_option_supported(fstype, "norecovery", nullptr) > 0 ? "norecovery" : nullptr;
}

bool fstype_can_uid_gid(const char *fstype) {
        return strv_contains(STRV_MAKE("adfs", "exfat", "fat", "hfs", "hpfs", "iso9660", "msdos", "ntfs", "vfat"),
                             fstype);
}

// The prefix is dropped first, so "fuse.sshfs" is found as "sshfs".
bool fstype_is_network(const char *fstype) {
        const char *x = strip_fuse_prefix(fstype);
        return nulstr_get(filesystem_sets[FILESYSTEM_SET_NETWORK].value, x) ||
               strv_contains(STRV_MAKE("davfs", "glusterfs", "lustre", "sshfs"), x);
}

bool fstype_can_umask(const char *fstype) {
        assert_se(fstype);

        if (streq(fstype, "vfat"))
                return true;
        // The probe needs a value because umask isn't a flag; an error counts as "no".
        return mount_option_supported(fstype, "umask", "0077") > 0;
}

bool path_below_api_vfs(const char *p) {
        assert_se(p);
        return path_startswith_strv(p, STRV_MAKE("/dev", "/sys", "/proc"));
}

// Decides by exclusion: a type that none of the checks knows counts as backed by a block device.
bool fstype_is_blockdev_backed(const char *fstype) {
        const char *x = strip_fuse_prefix(fstype);
        return !streq(x, "9p") && !fstype_is_network(x) && !fstype_is_api_vfs(x);
}

// Finds the mount that /dev lies on by its id and looks up that mount's type in mountinfo. Returns
// 1, 0 or a negative errno.
int dev_is_devtmpfs(void) {
        int mount_id;
        if (int r = path_get_mnt_id_at(AT_FDCWD, "/dev", &mount_id); r < 0)
                return r;

        OwnedFile f;
        int r = xfopenat_full(AT_FDCWD, "/proc/self/mountinfo", "re", 0, XFOPEN_UNLOCKED, nullptr, f.put());
        if (r == -ENOENT)
                return proc_mounted() == 0 ? -ENOSYS : -ENOENT;
        if (r < 0)
                return r;

        for (;;) {
                OwnedStr line;
                r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                // End of the table without a match.
                if (r == 0)
                        return 0;

                int mid;
                // Each line starts with the mount's id, so other mounts are skipped by their first
                // number.
                if (sscanf(line.get(), "%i", &mid) != 1 || mid != mount_id)
                        continue;
                // The optional fields end at " - ", then comes the file-system type.
                const char *e = strstr(line.get(), " - ");
                // In "25 1 0:6 / /dev rw shared:2 - devtmpfs udev rw" the type starts three
                // characters after the match. The separator has to be searched for, as the number
                // of optional fields before it varies.
                if (e && startswith(e + 3, "devtmpfs"))
                        return 1;
        }
}

int mount_nofollow(const char *source, const char *target, const char *fstype, unsigned long mountflags,
                   const void *data) {
        assert_se(target);

        // O_PATH together with O_NOFOLLOW opens a final symlink itself instead of failing. The
        // descriptor must stay open until mount() returns, since the path below refers to it.
        OwnedFd fd{open(target, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd)
                return -errno;

        // Through /proc the kernel mounts onto exactly the inode we hold, symlink or not.
        char path[STRLEN("/proc/self/fd/") + DECIMAL_STR_MAX(int)];
        snprintf(path, sizeof(path), "/proc/self/fd/%i", fd.get());
        if (mount(source, path, fstype, mountflags, data) >= 0)
                return 0;
        if (errno != ENOENT)
                return -errno;
        // The target was opened, so ENOENT may come from the /proc path; without /proc that
        // becomes -ENOSYS.
        return proc_mounted() == 0 ? -ENOSYS : -ENOENT;
}
