// Flushing files, the directory entries that name them, paths and whole file systems to disk.
#include "sync-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "string-util.h"

// A descriptor to act on: dir_fd itself for an empty path (the working directory, opened, for
// AT_FDCWD), else dir_fd/path opened with flags. `owned` keeps whatever was opened here.
static int open_path_or_self(int dir_fd, const char *path, int flags, OwnedFd &owned) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        if (isempty(path) && dir_fd != AT_FDCWD)
                return dir_fd;

        owned.reset(isempty(path) ? open(".", O_DIRECTORY | O_CLOEXEC) : openat(dir_fd, path, flags));
        if (!owned)
                return -errno;
        return owned.get();
}

static int fsync_fd(int fd) {
        return fsync(fd) < 0 ? -errno : 0;
}

static int fsync_dotdot(int fd) {
        OwnedFd parent{openat(fd, "..", O_DIRECTORY | O_CLOEXEC)};
        if (!parent)
                return -errno;
        return fsync_fd(parent.get());
}

int fsync_directory_of_file(int fd) {
        assert_se(fd >= 0);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;

        if (S_ISDIR(st.st_mode))
                return fsync_dotdot(fd);

        if (!S_ISREG(st.st_mode)) {
                // A device node or FIFO opened for I/O says nothing about where it lives; an O_PATH
                // descriptor was opened by name, so its directory is worth flushing.
                int r = fd_is_opath(fd);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENOTTY;
        }

        OwnedStr path;
        int r = fd_get_path(fd, path.put());
        if (r < 0) {
                log_debug_errno(r, "Failed to query /proc/self/fd/%d%s: %m", fd, r == -ENOSYS ? ", ignoring" : "");
                return r == -ENOSYS ? 0 : r;
        }

        if (!path || !path_is_absolute(path.get()))
                return -EINVAL;

        r = open_parent_at(AT_FDCWD, path.get(), O_CLOEXEC | O_NOFOLLOW, 0);
        if (r < 0)
                return r;
        OwnedFd dfd{r};
        return fsync_fd(dfd.get());
}

int fsync_full(int fd) {
        int r = fsync_fd(fd);
        int q = fsync_directory_of_file(fd);
        if (r < 0)
                return r;
        return q == -ENOTTY ? 0 : q;
}

int fsync_path_at(int dir_fd, const char *path) {
        OwnedFd owned;
        int fd = open_path_or_self(dir_fd, path, O_CLOEXEC | O_NONBLOCK, owned);
        if (fd < 0)
                return fd;
        return fsync_fd(fd);
}

int fsync_parent_at(int dir_fd, const char *path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        if (isempty(path)) {
                if (dir_fd != AT_FDCWD)
                        return fsync_directory_of_file(dir_fd);
                return fsync_dotdot(AT_FDCWD);
        }

        OwnedFd fd{openat(dir_fd, path, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return fsync_directory_of_file(fd.get());
}

int fsync_path_and_parent_at(int dir_fd, const char *path) {
        OwnedFd owned;
        int fd = open_path_or_self(dir_fd, path, O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, owned);
        if (fd < 0)
                return fd;
        return fsync_full(fd);
}

int syncfs_path(int dir_fd, const char *path) {
        OwnedFd owned;
        int fd = open_path_or_self(dir_fd, path, O_CLOEXEC | O_NONBLOCK, owned);
        if (fd < 0)
                return fd;
        return syncfs(fd) < 0 ? -errno : 0;
}
