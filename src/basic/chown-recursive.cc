// Recursive ownership change: each entry loses its ACLs, then gets the new owner and masked bits.
#include "chown-recursive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <initializer_list>

#include "dirent-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "owned.h"
#include "user-util.h"

namespace {

// Works on O_PATH descriptors too, as the xattr calls go through the /proc path of fd. Returns 1,
// which the walk passes up as "changed".
int chown_one(int fd, const struct stat *st, uid_t uid, gid_t gid, mode_t mask) {
        // ACLs would keep granting what the new owner and mask take away.
        for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"})
                if (removexattr(format_proc_fd_path(fd), name) < 0 && errno != ENODATA &&
                    !ERRNO_IS_NOT_SUPPORTED(errno))
                        return -errno;

        // The mask can take bits away but adds none: mode 0664 with mask 0750 becomes 0640.
        if (int r = fchmod_and_chown_with_fallback(fd, nullptr, st->st_mode & mask, uid, gid); r < 0)
                return r;
        return 1;
}

// Walks the directory fd (consumed): entries first, the directory itself last.
int chown_recursive_internal(int fd, const struct stat *st, uid_t uid, gid_t gid, mode_t mask) {
        OwnedFd owned{fd};
        OwnedDir d{take_fdopendir(owned)};
        if (!d)
                return -errno;

        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                // O_PATH with O_NOFOLLOW pins the entry without opening a device or following a
                // symlink. The stat, the reopening and the chown below then concern the same
                // inode, even if the name is replaced meanwhile.
                OwnedFd path_fd{openat(dirfd(d.get()), de->d_name, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
                if (!path_fd)
                        return -errno;
                struct stat fst;
                if (fstat(path_fd.get(), &fst) < 0)
                        return -errno;

                int r;
                if (S_ISDIR(fst.st_mode)) {
                        // An O_PATH descriptor can't list a directory, so the pinned inode is
                        // opened again for reading.
                        int subdir_fd = fd_reopen(path_fd.get(), O_RDONLY | O_CLOEXEC | O_NOATIME);
                        if (subdir_fd < 0)
                                return subdir_fd;
                        r = chown_recursive_internal(subdir_fd, &fst, uid, gid, mask);
                } else
                        r = chown_one(path_fd.get(), &fst, uid, gid, mask);
                if (r < 0)
                        return r;
        }
        if (entries.error() < 0)
                return entries.error();

        // A failure below returns before this, leaving the top directory as it was. chown_needed()
        // looks at that directory alone, so a repeated call walks the tree again instead of taking
        // it for done.
        return chown_one(dirfd(d.get()), st, uid, gid, mask);
}

// Whether the top directory shows the tree is right already: nothing to change, or the requested
// owner, group and bits are there.
bool chown_needed(const struct stat *st, uid_t uid, gid_t gid, mode_t mask) {
        // With no owner, no group and a mask that keeps all 07777 bits there is nothing to apply,
        // and ACLs stay as well.
        if (!uid_is_valid(uid) && !uid_is_valid(gid) && FLAGS_SET(mask, 07777))
                return false;
        // Bits outside the mask count as work to do: mode 0755 with mask 0750 leaves 0005, so the
        // walk is needed.
        if ((!uid_is_valid(uid) || st->st_uid == uid) && (!uid_is_valid(gid) || st->st_gid == gid) &&
            (st->st_mode & 07777 & ~mask) == 0)
                return false;
        return true;
}

} // namespace

int path_chown_recursive(const char *path, uid_t uid, gid_t gid, mode_t mask, int flags) {
        assert_se((flags & ~AT_SYMLINK_FOLLOW) == 0);

        OwnedFd fd{open(path,
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME | (flags & AT_SYMLINK_FOLLOW ? 0 : O_NOFOLLOW))};
        if (!fd)
                return -errno;

        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (!chown_needed(&st, uid, gid, mask))
                return 0;

        // The walk closes the descriptor it gets, so ownership is handed over here.
        return chown_recursive_internal(TAKE_FD(fd), &st, uid, gid, mask);
}

int fd_chown_recursive(int fd, uid_t uid, gid_t gid, mode_t mask) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISDIR(st.st_mode))
                return -ENOTDIR;
        if (!chown_needed(&st, uid, gid, mask))
                return 0;

        // The walk consumes its descriptor, so it gets a duplicate, numbered 3 or higher to stay
        // clear of the standard streams. The duplicate shares its file offset with fd, so reading
        // the directory moves the caller's position too.
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
                return -errno;
        return chown_recursive_internal(copy, &st, uid, gid, mask);
}
