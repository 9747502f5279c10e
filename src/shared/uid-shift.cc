// Shifting the owners and ACL qualifiers of a directory tree into a container's UID range.
#include "uid-shift.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>

#include "acl-util.h"
#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "log.h"
#include "recurse-dir.h"
#include "user-util.h"

namespace {

// Moves the owners, groups and ACL entries of a directory tree into another 65536-wide id range by
// replacing the upper 16 bits of each id. path_patch_uid() checks its arguments and marks the top
// directory with a reserved prefix; recurse_fd() then walks the tree depth first, and patch_fd()
// changes one inode, handing its ACLs to patch_acl(). The top directory gets its final owner last,
// so its prefix tells whether a walk was completed. Work is done on descriptors instead of paths,
// so a renamed or replaced entry can't send a change elsewhere.
constexpr uid_t BUSY_PREFIX = 0xfffe0000U;
// The low half of an id is the user within a container and is kept; the high half selects the
// container's range and is replaced.
constexpr uid_t LOW_MASK = 0xffffU;
constexpr uid_t HIGH_MASK = 0xffff0000U;
// O_NOFOLLOW makes the open fail on a symlink as the last component, and O_NOATIME keeps the walk
// from updating access times. Linux grants O_NOATIME only to the file's owner or with CAP_FOWNER.
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME;

// Kernel and API file systems whose owners are not the tree's to change.
constexpr std::array<unsigned long, 16> never_entered = {
        0x42494e4dUL, // binfmt_misc
        0x27e0ebUL,   // cgroup
        0x63677270UL, // cgroup2
        0x64626720UL, // debugfs
        0x1cd1UL,     // devpts
        0xde5e81e4UL, // efivarfs
        0x958458f6UL, // hugetlbfs
        0x19800202UL, // mqueue
        0x9fa0UL,     // proc
        0x6165676cUL, // pstore
        0xf97cff8cUL, // selinuxfs
        0x43415d53UL, // smackfs
        0x73636673UL, // securityfs
        0xcafe4a11UL, // bpf
        0x74726163UL, // tracefs
        0x62656572UL, // sysfs
};

bool fs_is_never_entered(const struct statfs &sfs) {
        // f_type is a signed type on some architectures, so it is cast before it is compared with
        // magics that have the top bit set, such as 0xde5e81e4.
        for (unsigned long magic : never_entered)
                if (static_cast<unsigned long>(sfs.f_type) == magic)
                        return true;
        return false;
}

// With shift 0x20000, id 1000 (0x3e8) becomes 0x203e8, which is 132072. An id already shifted, in
// this range or another, gives the same result, so repeating the walk does no harm. The OR relies
// on the low half of shift being zero, which path_patch_uid() checks.
uid_t shifted(uid_t id, uid_t shift) {
        return shift | (id & LOW_MASK);
}

// The access ACL of a descriptor we opened for I/O is read through it; an O_PATH one and every
// default ACL go through /proc.
bool use_acl_fd(int fd, const char *name, acl_type_t type) {
        if (name || type != ACL_TYPE_ACCESS)
                return false;
        // The descriptor's own flags tell whether it is an O_PATH one, on which acl_get_fd() and
        // acl_set_fd() fail. If the flags can't be read, the /proc route is taken.
        int fl = fcntl(fd, F_GETFL);
        return fl >= 0 && !(fl & O_PATH);
}

// By name: the entry is opened once without following it, so that a tree changed behind our back can't
// redirect the changes to another inode. Without a name, fd itself is the inode.
int get_acl(int fd, const char *name, acl_type_t type, acl_t *ret) {
        OwnedFd opened;
        if (name) {
                opened.reset(openat(fd, name, O_PATH | O_CLOEXEC | O_NOFOLLOW));
                if (!opened)
                        return -errno;
                fd = opened.get();
        }
        acl_t acl = use_acl_fd(fd, name, type) ? acl_get_fd(fd) : acl_get_file(format_proc_fd_path(fd), type);
        if (!acl)
                return -errno;
        *ret = acl;
        return 0;
}

int set_acl(int fd, const char *name, acl_type_t type, acl_t acl) {
        OwnedFd opened;
        if (name) {
                opened.reset(openat(fd, name, O_PATH | O_CLOEXEC | O_NOFOLLOW));
                if (!opened)
                        return -errno;
                fd = opened.get();
        }
        int r = use_acl_fd(fd, name, type) ? acl_set_fd(fd, acl) : acl_set_file(format_proc_fd_path(fd), type, acl);
        return r < 0 ? -errno : 0;
}

// Returns 1 with a new ACL the caller owns, 0 with *ret null when no id changes, or a negative
// error. The first pass only looks for an id that changes, so an ACL that can stay as it is costs
// no copy; the second pass, if needed, builds the whole copy.
int shift_acl(acl_t acl, uid_t shift, acl_t *ret) {
        OwnedAcl copy;
        bool restarted = false;
        for (;;) {
                AclEntries entries{acl};
                for (acl_entry_t e : entries) {
                        acl_tag_t tag;
                        if (acl_get_tag_type(e, &tag) < 0)
                                return -errno;
                        bool named = tag == ACL_USER || tag == ACL_GROUP;
                        uid_t old_id = 0, new_id = 0;
                        // Only named user and group entries carry an id. The owner, group, mask
                        // and other entries have none and are copied unchanged.
                        if (named) {
                                void *q = acl_get_qualifier(e);
                                if (!q)
                                        return errno_or_else(EINVAL);
                                // The qualifier is an allocated copy, so the id is taken out
                                // before it is freed. uid_t and gid_t have the same width on
                                // Linux, so one variable serves both tags.
                                old_id = *static_cast<uid_t *>(q);
                                acl_free(q);
                                new_id = shifted(old_id, shift);
                                if (!uid_is_valid(new_id))
                                        return -EINVAL;
                        }
                        // The entries before this one have been passed over without being copied,
                        // so the scan starts again from the first. With copy set, this branch
                        // can't be taken twice, and the outer loop runs at most two times.
                        if (!copy && named && new_id != old_id) {
                                int n = acl_entries(acl);
                                if (n < 0)
                                        return -errno;
                                copy.reset(acl_init(n));
                                if (!copy)
                                        return -errno;
                                restarted = true;
                                break;
                        }
                        if (!copy)
                                continue;
                        acl_entry_t ne;
                        // libacl may move the ACL while adding an entry, so the call needs to be
                        // able to update the pointer that copy owns.
                        if (acl_create_entry(inout(copy), &ne) < 0)
                                return -errno;
                        if (acl_copy_entry(ne, e) < 0)
                                return -errno;
                        // Must follow acl_copy_entry(), which brings the old id along with the tag
                        // and the permissions.
                        if (named && new_id != old_id && acl_set_qualifier(ne, &new_id) < 0)
                                return -errno;
                }
                if (entries.error() < 0)
                        return entries.error();
                if (!restarted)
                        break;
                restarted = false;
        }
        if (!copy) {
                *ret = nullptr;
                return 0;
        }
        *ret = copy.release();
        return 1;
}

int patch_acl(int fd, const char *name, acl_type_t type, uid_t shift) {
        OwnedAcl acl;
        if (int r = get_acl(fd, name, type, acl.put()); r < 0)
                return r;
        OwnedAcl copy;
        int r = shift_acl(acl.get(), shift, copy.put());
        // 0 means that no id changes; the inode is then not written at all.
        if (r <= 0)
                return r;
        if (int k = set_acl(fd, name, type, copy.get()); k < 0)
                return k;
        return 1;
}

// Most files carry no ACL: one attribute read tells, where libacl would also stat the file to make
// one up from the mode. 1 when there is one, 0 when not, -EOPNOTSUPP without ACL support, or -errno.
int has_acl(int fd, bool is_path_fd, acl_type_t type) {
        const char *name = type == ACL_TYPE_ACCESS ? "system.posix_acl_access" : "system.posix_acl_default";
        // fgetxattr() fails with EBADF on an O_PATH descriptor, so those are read through /proc.
        // The zero size asks only for the length of the attribute, which is enough to know that it
        // exists.
        ssize_t n = is_path_fd || type != ACL_TYPE_ACCESS ? getxattr(format_proc_fd_path(fd), name, nullptr, 0)
                                                          : fgetxattr(fd, name, nullptr, 0);
        if (n >= 0)
                return 1;
        if (errno == ENODATA)
                return 0;
        return errno == ENOTSUP ? -EOPNOTSUPP : -errno;
}

// fd is a directory we opened ourselves, or an O_PATH descriptor of the stat'ed inode.
int patch_fd(int fd, bool is_path_fd, const struct stat &st, uid_t shift) {
        uid_t new_uid = shifted(st.st_uid, shift);
        gid_t new_gid = shifted(st.st_gid, shift);
        // Checked before the first change, so a refused id leaves this inode as it was. A shift of
        // 0xffff0000 with a low half of 0xffff would give 0xffffffff, which chown takes as "leave
        // this id alone".
        if (!uid_is_valid(new_uid) || !gid_is_valid(new_gid))
                return -EINVAL;

        bool changed = false;
        if (st.st_uid != new_uid || st.st_gid != new_gid) {
                // With an empty name and AT_EMPTY_PATH the call acts on the descriptor's own
                // inode. This works for O_PATH descriptors too, and on a symlink itself instead of
                // its target.
                if (fchownat(fd, "", new_uid, new_gid, AT_EMPTY_PATH) < 0)
                        return -errno;
                // chown drops the set-ID bits, and nothing else; give the inode its mode back.
                if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID))) {
                        // fchmod() does not accept an O_PATH descriptor, hence the way through
                        // /proc. The mask keeps the permission, set-ID and sticky bits and drops
                        // the file type. The mode comes from the stat taken before the chown.
                        int r = is_path_fd ? chmod(format_proc_fd_path(fd), st.st_mode & 07777)
                                           : fchmod(fd, st.st_mode & 07777);
                        if (r < 0)
                                return -errno;
                }
                changed = true;
        }
        // Linux keeps no POSIX ACLs on symlinks, so the owner was all there was to change.
        if (S_ISLNK(st.st_mode))
                return changed;

        int r = has_acl(fd, is_path_fd, ACL_TYPE_ACCESS);
        if (r > 0)
                r = patch_acl(fd, nullptr, ACL_TYPE_ACCESS, shift);
        // A file system without ACLs is no failure: the new owner stands and the result still
        // reports it.
        if (r == -EOPNOTSUPP)
                return changed;
        if (r < 0)
                return r;
        changed = changed || r > 0;

        // Only directories have a default ACL, the one that new entries inherit. Left unshifted,
        // it would give files created later the old ids.
        if (S_ISDIR(st.st_mode)) {
                r = has_acl(fd, is_path_fd, ACL_TYPE_DEFAULT);
                // Without ACL support here the default ACL's read reports it, as it must.
                if (r != 0)
                        r = patch_acl(fd, nullptr, ACL_TYPE_DEFAULT, shift);
                if (r < 0)
                        return r;
                changed = changed || r > 0;
        }
        return changed;
}

bool fd_is_read_only(int fd) {
        struct statvfs vfs;
        if (fstatvfs(fd, &vfs) >= 0 && (vfs.f_flag & ST_RDONLY))
                return true;
        // Only EROFS counts. Another refusal, such as EACCES, does not mean that the file system
        // is read-only.
        return access(format_proc_fd_path(fd), W_OK) < 0 && errno == EROFS;
}

void log_skip(int fd) {
        OwnedStr p;
        if (fd_get_path(fd, p.put()) < 0)
                p.reset();
        log_debug("Skipping read-only file or directory %s.", p ? p.get() : "n/a");
}

// Opens name below dir_fd once, without following it, and checks that it is the inode we stat'ed.
int open_entry(int dir_fd, const char *name, const struct stat &st, int flags, OwnedFd *ret) {
        OwnedFd fd{openat(dir_fd, name, flags)};
        if (!fd)
                return -errno;
        struct stat now;
        if (fstat(fd.get(), &now) < 0)
                return -errno;
        // The type is compared as well because an inode number may be reused once its file is
        // deleted. On a mismatch the descriptor is closed on return and *ret is left as it was.
        if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT))
                return -ESTALE;
        *ret = std::move(fd);
        return 0;
}

// Takes over the descriptor and closes it on return. The result is positive when something below
// or at this directory changed, 0 when nothing did. One descriptor stays open per directory level
// while the walk is inside it.
int recurse_fd(OwnedFd fd, const struct stat &st, uid_t shift, bool top) {
        struct statfs sfs;
        if (fstatfs(fd.get(), &sfs) < 0)
                return -errno;
        // Tested for each directory, not just the top, because the walk crosses mount points and a
        // mount inside the tree may be of another type or read-only. In both cases the whole
        // subtree is left out.
        if (fs_is_never_entered(sfs))
                return 0;
        if (fd_is_read_only(fd.get())) {
                if (!top)
                        log_skip(fd.get());
                return 0;
        }

        bool changed = false;
        if (S_ISDIR(st.st_mode)) {
                DirEntryArray *raw = nullptr;
                if (int r = readdir_all(fd.get(), RECURSE_DIR_FLAG_ENSURE_TYPE, &raw); r < 0)
                        return r;
                Owned<DirEntryArray, free> de{raw};
                for (size_t i = 0; i < de->n_entries; i++) {
                        const char *name = de->entries[i]->d_name;
                        struct stat est;
                        if (fstatat(fd.get(), name, &est, AT_SYMLINK_NOFOLLOW) < 0)
                                return -errno;
                        int r;
                        OwnedFd child;
                        if (S_ISDIR(est.st_mode)) {
                                r = open_entry(fd.get(), name, est, DIR_OPEN_FLAGS, &child);
                                if (r >= 0)
                                        r = recurse_fd(std::move(child), est, shift, false);
                        } else {
                                // O_PATH names the inode without opening it for I/O, so a device
                                // node or FIFO in the tree is not triggered and a symlink can be
                                // held as itself.
                                r = open_entry(fd.get(), name, est, O_PATH | O_CLOEXEC | O_NOFOLLOW, &child);
                                if (r >= 0)
                                        r = patch_fd(child.get(), true, est, shift);
                        }
                        if (r < 0)
                                return r;
                        changed = changed || r > 0;
                }
        }

        // The directory comes after its entries. At the top this puts the final owner in place of
        // the busy mark only once all below has succeeded.
        int r = patch_fd(fd.get(), false, st, shift);
        if (r == -EROFS) {
                if (top)
                        return r;
                log_skip(fd.get());
                return changed;
        }
        if (r < 0)
                return r;
        return changed || r > 0;
}

} // namespace

// The path is opened before the arguments are checked, so a path that can't be opened gives its
// own error even when shift or range is wrong as well.
int path_patch_uid(const char *path, uid_t shift, uid_t range) {
        OwnedFd fd{open(path, DIR_OPEN_FLAGS)};
        if (!fd)
                return -errno;
        if ((shift & LOW_MASK) != 0)
                return -EOPNOTSUPP;
        // A tree shifted to the busy prefix could not be told from one whose walk was cut short.
        if (shift == BUSY_PREFIX)
                return -EINVAL;
        if (range != 0x10000)
                return -EOPNOTSUPP;

        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        // One shift applies to both ids, so they must come from the same range: owner 0x20000 with
        // group 0x30000 is refused.
        if ((st.st_uid & HIGH_MASK) != (st.st_gid & HIGH_MASK))
                return -EBADE;
        // Only the top directory is looked at. Its owner is set last, so a matching prefix stands
        // for a finished walk, and files added later with other owners are not noticed.
        if ((st.st_uid & HIGH_MASK) == shift)
                return 0;
        // Marked busy first and patched last: a walk cut short is recognized and done again.
        if ((st.st_uid & HIGH_MASK) != BUSY_PREFIX &&
            fchown(fd.get(), BUSY_PREFIX | (st.st_uid & LOW_MASK), BUSY_PREFIX | (st.st_gid & LOW_MASK)) < 0)
                return -errno;
        // st still holds the owner and mode from before the busy mark. The mark kept the low
        // halves, so the final ids come out the same, and since the old prefix differs from shift,
        // the top directory is sure to be chowned again.
        return recurse_fd(std::move(fd), st, shift, true);
}
