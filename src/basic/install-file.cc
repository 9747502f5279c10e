// Installing a staged object under its final name: flushing, read-only marking and directory replacement.
#include "install-file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "btrfs-util.h"
#include "chattr-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "log.h"
#include "rm-rf.h"
#include "sync-util.h"

int unlinkat_maybe_dir(int dirfd, const char *pathname) {
        if (unlinkat(dirfd, pathname, 0) >= 0)
                return 0;
        if (errno != EISDIR)
                return -errno;
        if (unlinkat(dirfd, pathname, AT_REMOVEDIR) < 0)
                return -errno;
        return 0;
}

// Flushes the object before it is renamed; hands back the reopened descriptor when it is to be made
// read-only afterwards.
static int install_file_prepare(int source_atfd, const char *source_name, InstallFileFlags flags, OwnedFd *ret_rofd) {
        OwnedFd pfd{openat(source_atfd, source_name, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
        if (!pfd)
                return -errno;

        struct stat st;
        if (fstat(pfd.get(), &st) < 0)
                return -errno;

        bool full = flags & (INSTALL_FILE_FSYNC_FULL | INSTALL_FILE_SYNCFS);
        OwnedFd rfd;
        if (S_ISDIR(st.st_mode)) {
                int fd = fd_reopen(pfd.get(), O_DIRECTORY | O_CLOEXEC);
                if (fd < 0)
                        return fd;
                rfd.reset(fd);
                if (flags & INSTALL_FILE_SYNCFS) {
                        if (syncfs(rfd.get()) < 0)
                                return -errno;
                } else if (flags & INSTALL_FILE_FSYNC_FULL) {
                        if (int r = fsync_full(rfd.get()); r < 0)
                                return r;
                } else if ((flags & INSTALL_FILE_FSYNC) && fsync(rfd.get()) < 0)
                        return -errno;
        } else if (S_ISREG(st.st_mode)) {
                int fd = fd_reopen(pfd.get(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                        return fd;
                rfd.reset(fd);
                if (full) {
                        if (int r = fsync_full(rfd.get()); r < 0)
                                return r;
                } else if ((flags & INSTALL_FILE_FSYNC) && fsync(rfd.get()) < 0)
                        return -errno;
        } else if (full) {
                if (int r = fsync_directory_of_file(pfd.get()); r < 0)
                        return r;
        }

        if (flags & INSTALL_FILE_READ_ONLY)
                *ret_rofd = std::move(rfd);
        return 0;
}

static int install_file_replace(int source_atfd, const char *source_name, int target_atfd, const char *target_name) {
        if (renameat(source_atfd, source_name, target_atfd, target_name) >= 0)
                return 0;
        if (!IN_SET(errno, EBUSY, EEXIST, ENOTDIR, EISDIR, ENOTEMPTY))
                return -errno;

        // A directory is on one side: a plain rename can't replace it.
        OwnedFd target_dir{openat(target_atfd, target_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!target_dir && errno != ENOTDIR)
                return -errno;

        if (renameat2(source_atfd, source_name, target_atfd, target_name, RENAME_EXCHANGE) >= 0) {
                // The old target now carries the source name.
                if (target_dir)
                        (void) rm_rf_children(TAKE_FD(target_dir), RM_RF_PHYSICAL | RM_RF_SUBVOLUME | RM_RF_CHMOD,
                                              nullptr);
                if (int r = unlinkat_maybe_dir(source_atfd, source_name); r < 0)
                        return log_debug_errno(r, "Failed to remove replaced target directory: %m");
                return 0;
        }
        if (!ERRNO_IS_NOT_SUPPORTED(errno) && errno != EINVAL)
                return -errno;

        // No atomic exchange here: clear the way, then rename.
        if (target_dir)
                (void) rm_rf_children(TAKE_FD(target_dir), RM_RF_PHYSICAL | RM_RF_SUBVOLUME | RM_RF_CHMOD, nullptr);
        if (int r = unlinkat_maybe_dir(target_atfd, target_name); r < 0)
                return log_debug_errno(r, "Failed to remove target directory: %m");
        if (renameat(source_atfd, source_name, target_atfd, target_name) < 0)
                return -errno;
        return 0;
}

static int install_file_mark_read_only(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;

        if (S_ISREG(st.st_mode)) {
                if ((st.st_mode & 0222) != 0 && fchmod(fd, st.st_mode & 07555) < 0)
                        return -errno;
                return 0;
        }
        if (!S_ISDIR(st.st_mode))
                return 0;

        if (st.st_ino == 256) {
                int r = btrfs_subvol_set_read_only_at(fd, nullptr, true);
                if (r >= 0)
                        return 0;
                if (!ERRNO_IS_NOT_SUPPORTED(r) && r != -EINVAL)
                        return r;
        }
        int r = chattr_full(fd, nullptr, FS_IMMUTABLE_FL, FS_IMMUTABLE_FL, nullptr, nullptr,
                            static_cast<ChattrFlags>(0));
        return r < 0 ? r : 0;
}

int install_file(int source_atfd, const char *source_name, int target_atfd, const char *target_name,
                 InstallFileFlags flags) {
        assert_return(source_atfd >= 0 || source_atfd == AT_FDCWD, -EBADF);
        assert_return(target_atfd >= 0 || target_atfd == AT_FDCWD, -EBADF);
        assert_return(source_name, -EINVAL);

        OwnedFd rofd;
        if (flags & (INSTALL_FILE_READ_ONLY | INSTALL_FILE_FSYNC | INSTALL_FILE_FSYNC_FULL | INSTALL_FILE_SYNCFS)) {
                if (int r = install_file_prepare(source_atfd, source_name, flags, &rofd); r < 0)
                        return r;
        }

        if (target_name) {
                if (flags & INSTALL_FILE_REPLACE) {
                        if (int r = install_file_replace(source_atfd, source_name, target_atfd, target_name); r < 0)
                                return r;
                } else {
                        if (int r = rename_noreplace(source_atfd, source_name, target_atfd, target_name); r < 0)
                                return r;
                }
        }

        if (rofd) {
                if (int r = install_file_mark_read_only(rofd.get()); r < 0)
                        return r;
        }

        if (flags & (INSTALL_FILE_FSYNC_FULL | INSTALL_FILE_SYNCFS)) {
                if (int r = fsync_parent_at(target_name ? target_atfd : source_atfd, target_name ?: source_name); r < 0)
                        return r;
        }
        return 0;
}
