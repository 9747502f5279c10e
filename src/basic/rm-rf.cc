// Recursive removal: an explicit-stack walk that never leaves its file system's safety rules.
#include "rm-rf.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "mountpoint-util.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "user-util.h"

namespace {

// Removes files and directory trees through calls relative to open directory descriptors.
// rm_rf_at() opens the top directory, or unlinks a path that isn't one, and rm_rf_children_impl()
// empties it. That walk offers each entry to rm_rf_inner_child(), which removes it, leaves it
// alone or answers -EISDIR; the walk then pushes the parent's stream on a WalkStack and goes on in
// the child, removing the child by name once it comes back up. Failures on single entries are
// remembered and the walk continues, so the first one is returned at the end. With RM_RF_CHMOD the
// "harder" helpers add missing owner permissions and try again.
enum class IsDir { No, Yes, Unknown };

constexpr SubvolRemoveFlags kSubvolRemove = BTRFS_REMOVE_RECURSIVE | BTRFS_REMOVE_QUOTA;

// Whatever isn't recognised as temporary or cgroup counts as physical, so an unfamiliar file
// system is refused without RM_RF_PHYSICAL.
bool is_physical_fs(const struct statfs *s) {
        return !is_temporary_fs(s) && !is_cgroup_fs(s);
}

// The refusal made for every directory a walk enters. Returns 0 or -EPERM (logged), or -errno.
int refuse_physical_dir(int fd) {
        struct statfs s;
        if (fstatfs(fd, &s) < 0)
                return -errno;
        if (!is_physical_fs(&s))
                return 0;

        // The path serves the message alone; failing to find it doesn't change the refusal.
        OwnedStr path;
        (void) fd_get_path(fd, path.put());
        return log_error_errno(SYNTHETIC_ERRNO(EPERM),
                               "Attempted to remove disk file system under \"%s\", and we can't allow that.",
                               path ? path.get() : "n/a");
}

// Gives the owner rwx on the directory fd. Returns 1 with the old mode when it changed it, 0 when
// the owner had full access already (-EACCES instead when refuse_full: the EACCES had another
// cause), -EACCES when the directory isn't ours, -ENOTDIR, or -errno.
int patch_dirfd_mode(int fd, bool refuse_full, mode_t *ret_old_mode) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISDIR(st.st_mode))
                return -ENOTDIR;

        // All three bits are needed: read to list the directory, write and search to remove
        // entries from it.
        if (FLAGS_SET(st.st_mode, 0700)) {
                if (refuse_full)
                        return -EACCES;
                *ret_old_mode = st.st_mode;
                return 0;
        }

        // Compared with the effective user, so even a privileged process doesn't change the mode
        // of somebody else's directory.
        if (st.st_uid != geteuid())
                return -EACCES;
        // Mode 0555 becomes 0755. The mask drops the file type bits and keeps the set-id and
        // sticky bits.
        if (int r = fchmod_opath(fd, (st.st_mode | 0700) & 07777); r < 0)
                return r;
        *ret_old_mode = st.st_mode;
        return 1;
}

// O_NOATIME is only ours to ask for on what we own: elsewhere the kernel refuses it with EPERM, and
// the directory is opened without it.
int openat_noatime(int dir_fd, const char *name, int flags) {
        int fd = openat(dir_fd, name, flags | O_NOATIME);
        if (fd < 0 && errno == EPERM)
                fd = openat(dir_fd, name, flags);
        return fd < 0 ? -errno : fd;
}

// Turns an O_PATH descriptor, which can't be read from, into a readable one for the same directory
// without looking up its name again. The old descriptor stays open and remains the caller's.
int reopen_noatime(int fd, int flags) {
        int r = fd_reopen(fd, flags | O_NOATIME);
        if (r == -EPERM)
                r = fd_reopen(fd, flags);
        return r;
}

// Opens dir_fd/name for the walk; with RM_RF_CHMOD a directory we own but can't read is opened up
// first. Returns the descriptor or -errno; the mode before any change in ret_old_mode.
int openat_harder(int dir_fd, const char *name, RmRfFlags flags, mode_t *ret_old_mode) {
        if (!(flags & RM_RF_CHMOD)) {
                int r = openat_noatime(dir_fd, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                if (r < 0)
                        return r;
                OwnedFd fd{r};
                // Nothing has been changed on this path, so the mode found after opening is still
                // the old one.
                if (ret_old_mode) {
                        struct stat st;
                        if (fstat(fd.get(), &st) < 0)
                                return -errno;
                        *ret_old_mode = st.st_mode;
                }
                return TAKE_FD(fd);
        }

        // O_PATH needs no permission on the directory itself, so this works even at mode 0.
        // Patching and reopening then both act on this descriptor, so they can't hit a different
        // directory that took over the name.
        OwnedFd pfd{openat(dir_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
        if (!pfd)
                return -errno;

        // A directory that isn't ours can't be patched, but may open anyway (privileges, or bits that
        // allow it): the removals inside then get their own chance.
        mode_t old_mode;
        int patched = patch_dirfd_mode(pfd.get(), false, &old_mode);
        if (patched == -EACCES) {
                struct stat st;
                if (fstat(pfd.get(), &st) < 0)
                        return -errno;
                old_mode = st.st_mode;
                // Marks the mode as unchanged, so a failed reopen below has nothing to undo.
                patched = 0;
        } else if (patched < 0)
                return patched;

        int fd = reopen_noatime(pfd.get(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
                // On failure the directory gets its former mode back. On success the wider mode
                // stays, and the caller holds the old one to restore later.
                if (patched > 0)
                        (void) fchmod_opath(pfd.get(), old_mode & 07777);
                return fd;
        }
        if (ret_old_mode)
                *ret_old_mode = old_mode;
        return fd;
}

int rm_rf_children_impl(int fd, RmRfFlags flags, const dev_t *root_dev, mode_t old_mode);

// Removes dir_fd/name. Returns 1 when removed, 0 when left alone, -EISDIR for a directory to be walked
// when recursion isn't allowed, or -errno.
int rm_rf_inner_child(int fd, const char *fname, IsDir is_dir, RmRfFlags flags, const dev_t *root_dev,
                      bool allow_recursion) {
        struct stat st;
        bool have_stat = false;

        // The stat is skipped when the entry's type from the directory listing is enough. st is
        // filled only here, and the device and subvolume checks further down rely on this
        // condition covering their cases.
        if (is_dir == IsDir::Unknown || root_dev || (is_dir == IsDir::Yes && (flags & RM_RF_SUBVOLUME))) {
                if (int r = fstatat_harder(fd, fname, &st, AT_SYMLINK_NOFOLLOW, flags); r < 0)
                        return r;
                have_stat = true;
                // The stat result replaces the listed type. Links aren't followed, so a symlink to
                // a directory counts as a non-directory and is itself unlinked.
                is_dir = S_ISDIR(st.st_mode) ? IsDir::Yes : IsDir::No;
        }

        if (is_dir == IsDir::No) {
                if (flags & RM_RF_ONLY_DIRECTORIES)
                        return 0;
                if (int r = unlinkat_harder(fd, fname, 0, flags); r < 0)
                        return r;
                return 1;
        }

        // A directory on another device is skipped without an error. The directory holding it then
        // isn't empty, so its own removal will fail and be reported.
        if (root_dev && st.st_dev != *root_dev)
                return 0;

        // The device number alone would miss a bind mount from the same file system.
        int r = fd_is_mount_point(fd, fname, 0);
        if (r < 0)
                return r;
        if (r > 0)
                return 0;

        if ((flags & RM_RF_SUBVOLUME) && have_stat && st.st_ino == 256) {
                r = btrfs_subvol_remove_at(fd, fname, kSubvolRemove);
                if (r >= 0)
                        return 1;
                // These two errors mean the subvolume call doesn't apply here, so the entry is
                // treated as an ordinary directory. Other errors are final.
                if (!IN_SET(r, -ENOTTY, -EINVAL))
                        return r;
        }

        // Comes after the mount and subvolume checks, so the walk hears -EISDIR for a directory
        // only when emptying it is what remains to be done.
        if (!allow_recursion)
                return -EISDIR;

        mode_t old_mode;
        int subdir_fd = openat_harder(fd, fname, flags, &old_mode);
        if (subdir_fd < 0)
                return subdir_fd;
        OwnedFd subdir{subdir_fd};

        // The child's own directory gets the check a top-level one gets; below it the walk meets
        // only this file system, since mount points are left alone.
        if (!(flags & RM_RF_PHYSICAL)) {
                if (r = refuse_physical_dir(subdir.get()); r < 0)
                        return r;
        }

        // RM_RF_PHYSICAL is added because the check has just been made. The walk takes over the
        // descriptor.
        int q = rm_rf_children_impl(TAKE_FD(subdir), flags | RM_RF_PHYSICAL, root_dev, old_mode);
        // Tried even when emptying failed. Its own error wins; q is returned only if the directory
        // could be removed regardless.
        if (r = unlinkat_harder(fd, fname, AT_REMOVEDIR, flags); r < 0)
                return r;
        if (q < 0)
                return q;
        return 1;
}

// One level of the walk: a parent's stream, the child directory being emptied in it, and the bits
// that child had before RM_RF_CHMOD changed them.
struct WalkLevel {
        DIR *d;
        char *name;
        mode_t old_mode;
};

// Holds the parents of the directory being read, outermost first, and owns their streams and
// names. The current stream isn't in it. The destructor closes what is left when the walk returns
// early, and copying is disabled because two copies would close the same streams.
struct WalkStack {
        WalkLevel *levels = nullptr;
        size_t n = 0;

        WalkStack() = default;
        WalkStack(const WalkStack &) = delete;
        WalkStack &operator=(const WalkStack &) = delete;
        ~WalkStack() {
                for (size_t i = 0; i < n; i++) {
                        closedir(levels[i].d);
                        free(levels[i].name);
                }
                free(levels);
        }
};

// Keeps the first error. -ENOENT doesn't count: an entry that somebody else removed is gone, as
// wanted.
void remember(int &ret, int r) {
        if (r < 0 && r != -ENOENT && ret >= 0)
                ret = r;
}

// Takes ownership of fd. For a directory "a" holding "b" with a file in it, the walk pushes a's
// stream with the name "b", unlinks the file, pops at the end of b, removes "b" and reads on in a.
// Depth costs heap memory and one descriptor per level, not call stack.
int rm_rf_children_impl(int fd, RmRfFlags flags, const dev_t *root_dev, mode_t top_old_mode) {
        OwnedFd owned{fd};
        OwnedDir d{take_fdopendir(owned)};
        if (!d)
                return -errno;

        if (!(flags & RM_RF_PHYSICAL))
                if (int r = refuse_physical_dir(dirfd(d.get())); r < 0)
                        return r;

        WalkStack stack;
        int ret = 0;

        for (;;) {
                // Each pass reads on in the current directory until it descends into a child or ends.
                DirEntries entries{d.get()};
                bool descended = false;
                for (struct dirent *de : entries) {
                        IsDir is_dir = de->d_type == DT_DIR       ? IsDir::Yes
                                       : de->d_type == DT_UNKNOWN ? IsDir::Unknown
                                                                  : IsDir::No;
                        // Passing false keeps the function from recursing, so descending is left
                        // to this loop.
                        int r = rm_rf_inner_child(dirfd(d.get()), de->d_name, is_dir, flags, root_dev, false);
                        if (r != -EISDIR) {
                                remember(ret, r);
                                continue;
                        }

                        // Room on the stack and the copy of the name are obtained before the child
                        // is opened, so the push below can't fail. The name must be a copy because
                        // the entry belongs to the stream and is needed again after the child is
                        // done.
                        if (!GREEDY_REALLOC(&stack.levels, stack.n + 1))
                                return log_oom();
                        OwnedStr name{strdup(de->d_name)};
                        if (!name)
                                return log_oom();

                        mode_t child_mode;
                        int child_fd = openat_harder(dirfd(d.get()), de->d_name, flags, &child_mode);
                        if (child_fd < 0) {
                                // A child that can't be opened is skipped. The stream has already
                                // moved past it, so the loop won't meet it again in this pass.
                                remember(ret, child_fd);
                                continue;
                        }
                        OwnedDir child{fdopendir(child_fd)};
                        if (!child) {
                                // The error is read before the close, which could change errno.
                                // After a successful fdopendir() the stream owns the descriptor,
                                // so it is closed by hand only here.
                                remember(ret, -errno);
                                safe_close(child_fd);
                                continue;
                        }
                        // Each directory is checked before anything in it is touched. A refusal
                        // ends the whole walk instead of being remembered.
                        if (!(flags & RM_RF_PHYSICAL))
                                if (r = refuse_physical_dir(child_fd); r < 0)
                                        return r;

                        // The parent's stream moves onto the stack before d is replaced; the other
                        // way round it would be closed and its read position lost.
                        stack.levels[stack.n++] = WalkLevel{TAKE_PTR(d), TAKE_PTR(name), child_mode};
                        d = std::move(child);
                        descended = true;
                        break;
                }
                // The next pass starts reading in the child.
                if (descended)
                        continue;
                // When the listing itself fails, the rest of the directory is unknown, so the walk
                // stops here instead of trying to remove it.
                if (entries.error() < 0)
                        return entries.error();

                // The end of a directory.
                if ((flags & RM_RF_SYNCFS) && syncfs(dirfd(d.get())) < 0 && ret >= 0)
                        ret = -errno;

                // An empty stack means the top directory has been emptied. It isn't removed here;
                // that is up to the caller. MODE_INVALID as the old mode skips the restore.
                if (stack.n == 0) {
                        if ((flags & RM_RF_CHMOD_RESTORE) && top_old_mode != MODE_INVALID &&
                            fchmod(dirfd(d.get()), top_old_mode & 07777) < 0 && ret >= 0)
                                ret = -errno;
                        return ret;
                }

                // The count drops first, so the stack's destructor no longer covers this level;
                // name and d take over its two pointers.
                WalkLevel up = stack.levels[--stack.n];
                OwnedStr name{up.name};
                // Closes the child's stream and resumes the parent's where it stopped.
                d.reset(up.d);
                int r = unlinkat_harder(dirfd(d.get()), name.get(), AT_REMOVEDIR, flags);
                if (r < 0 && r != -ENOENT) {
                        // The child stays, so the bits it had before it was opened are put back.
                        // After a successful removal there is nothing to restore.
                        if (flags & RM_RF_CHMOD_RESTORE)
                                (void) fchmodat(dirfd(d.get()), name.get(), up.old_mode & 07777, 0);
                        remember(ret, r);
                }
        }
}

} // namespace

// Removing an entry needs write and search permission on its directory, so it is dfd whose mode is
// widened, not the entry's.
int unlinkat_harder(int dfd, const char *filename, int unlink_flags, RmRfFlags remove_flags) {
        if (unlinkat(dfd, filename, unlink_flags) >= 0)
                return 0;
        if (errno != EACCES || !(remove_flags & RM_RF_CHMOD))
                return -errno;

        mode_t old_mode;
        // With true, an owner who already had full access gets -EACCES back: the refusal had
        // another cause, and trying again would be pointless.
        if (int r = patch_dirfd_mode(dfd, true, &old_mode); r < 0)
                return r;

        if (unlinkat(dfd, filename, unlink_flags) < 0) {
                // Saved before the chmod, which may overwrite errno.
                int r = -errno;
                (void) fchmod_opath(dfd, old_mode & 07777);
                return r;
        }
        // Without the restore flag the wider mode stays, so later entries of the same directory
        // are removed at the first try.
        if (remove_flags & RM_RF_CHMOD_RESTORE)
                return fchmod_opath(dfd, old_mode & 07777);
        return 0;
}

// Works as unlinkat_harder() does, widening the mode of dfd once after -EACCES. *ret is filled
// only on success, which includes putting the mode back where that was asked for.
int fstatat_harder(int dfd, const char *filename, struct stat *ret, int fstatat_flags, RmRfFlags remove_flags) {
        struct stat st;
        if (fstatat(dfd, filename, &st, fstatat_flags) >= 0) {
                *ret = st;
                return 0;
        }
        if (errno != EACCES || !(remove_flags & RM_RF_CHMOD))
                return -errno;

        mode_t old_mode;
        if (int r = patch_dirfd_mode(dfd, true, &old_mode); r < 0)
                return r;

        if (fstatat(dfd, filename, &st, fstatat_flags) < 0) {
                int r = -errno;
                (void) fchmod_opath(dfd, old_mode & 07777);
                return r;
        }
        if (remove_flags & RM_RF_CHMOD_RESTORE)
                if (int r = fchmod_opath(dfd, old_mode & 07777); r < 0)
                        return r;
        *ret = st;
        return 0;
}

// Takes ownership of a valid fd and closes it on failure too. The directory itself stays.
int rm_rf_children(int fd, RmRfFlags flags, const dev_t *root_dev) {
        if (fd < 0)
                return -EBADF;

        OwnedFd owned{fd};
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        // The current mode is what the walk puts back on the top directory under
        // RM_RF_CHMOD_RESTORE.
        return rm_rf_children_impl(TAKE_FD(owned), flags, root_dev, st.st_mode);
}

// fd stays open and remains the caller's, unlike in rm_rf_children().
int rm_rf_child(int fd, const char *name, RmRfFlags flags) {
        if (fd < 0)
                return -EBADF;
        if (!filename_is_valid(name))
                return -EINVAL;
        // Both flags concern a top path, which rm_rf_at() handles; here they are rejected instead
        // of being ignored.
        if (flags & (RM_RF_ROOT | RM_RF_MISSING_OK))
                return -EINVAL;
        if (FLAGS_SET(flags, RM_RF_ONLY_DIRECTORIES | RM_RF_SUBVOLUME))
                return -EINVAL;

        // An unknown type forces a stat, and the null device means no limit to one device.
        // Recursion is allowed because no walk is running yet to descend on this function's
        // behalf.
        int r = rm_rf_inner_child(fd, name, IsDir::Unknown, flags, nullptr, true);
        return r < 0 ? r : 0;
}

int rm_rf_at(int dir_fd, const char *path, RmRfFlags flags) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        if (FLAGS_SET(flags, RM_RF_ONLY_DIRECTORIES | RM_RF_SUBVOLUME))
                return -EINVAL;

        if (path_is_root_at(dir_fd, path) > 0)
                return log_error_errno(SYNTHETIC_ERRNO(EPERM),
                                       "Attempted to remove entire root file system, and we can't allow that.");

        // All three flags must be set, since this removes the top itself, with its contents,
        // before the file system check further down.
        if (FLAGS_SET(flags, RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME)) {
                int r = btrfs_subvol_remove_at(dir_fd, path, kSubvolRemove);
                if (r >= 0)
                        return r;
                if (r == -ENOENT && (flags & RM_RF_MISSING_OK))
                        return 0;
                // Errors that say the path isn't a removable subvolume lead on to the ordinary
                // walk.
                if (!IN_SET(r, -ENOTTY, -EINVAL, -ENOTDIR))
                        return r;
        }

        mode_t old_mode;
        int fd = openat_harder(dir_fd, path, flags, &old_mode);
        if (fd < 0) {
                if (fd == -ENOENT && (flags & RM_RF_MISSING_OK))
                        return 0;
                // With O_DIRECTORY and O_NOFOLLOW these errors mean a non-directory or a symlink;
                // anything else is a real failure to open.
                if (!IN_SET(fd, -ELOOP, -ENOTDIR))
                        return fd;

                // A non-directory has no children to remove, so unless the top itself is to go
                // there is nothing to do, and that counts as success.
                if (!(flags & RM_RF_ROOT) || (flags & RM_RF_ONLY_DIRECTORIES))
                        return 0;

                if (!(flags & RM_RF_PHYSICAL)) {
                        struct statfs s;
                        if (int r = xstatfsat(dir_fd, path, &s); r < 0)
                                return r;
                        if (is_physical_fs(&s))
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EPERM),
                                        "Attempted to remove files from a disk file system under \"%s\", refusing.",
                                        path);
                }

                if (unlinkat(dir_fd, path, 0) < 0) {
                        if (errno == ENOENT && (flags & RM_RF_MISSING_OK))
                                return 0;
                        return -errno;
                }
                return 0;
        }

        OwnedFd owned{fd};
        // Refused before anything happens: the walk alone would refuse, and the removal of the top
        // directory after it would then still take an empty one.
        if (!(flags & RM_RF_PHYSICAL))
                if (int r = refuse_physical_dir(fd); r < 0)
                        return r;

        // Uses up the descriptor, so the removal below goes by path. No device limit is given;
        // mount points are left alone in any case.
        int r = rm_rf_children_impl(TAKE_FD(owned), flags, nullptr, old_mode);
        if (flags & RM_RF_ROOT) {
                int q = 0;
                // The top directory is tried even after errors inside it. The walk's error is kept
                // when there is one, as it explains a directory that isn't empty.
                if (unlinkat(dir_fd, path, AT_REMOVEDIR) < 0 && !(errno == ENOENT && (flags & RM_RF_MISSING_OK)))
                        q = -errno;
                if (r >= 0)
                        r = q;
        }
        return r;
}

// Frees p and returns null, so a caller can write p = rm_rf_physical_and_free(p) and be left
// without a dangling pointer. Errors from the removal are dropped and errno is preserved, which
// suits cleanup on a path that already carries an error.
char *rm_rf_physical_and_free(char *p) {
        PROTECT_ERRNO;
        if (!p)
                return nullptr;
        (void) rm_rf_at(AT_FDCWD, p, RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_MISSING_OK | RM_RF_CHMOD);
        free(p);
        return nullptr;
}
