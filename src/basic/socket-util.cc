// Sockets: address records, AF_UNIX paths, socket options and peer credentials.
#include "socket-util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "fd-util.h"
#include "log.h"
#include "macro.h"

namespace {

int connect_unix_path_simple(int fd, const char *path) {
        union sockaddr_union sa = {};
        sa.un.sun_family = AF_UNIX;

        size_t l = strlen(path);
        assert_se(l > 0);
        assert_se(l < sizeof(sa.un.sun_path));
        memcpy(sa.un.sun_path, path, l + 1);

        if (connect(fd, &sa.sa, (socklen_t) (offsetof(struct sockaddr_un, sun_path) + l + 1)) < 0)
                return -errno;
        return 0;
}

// The kernel reports the buffer size doubled, so every comparison is against 2·n.
bool buffer_size_satisfied(int fd, int opt, size_t n, bool increase) {
        int v;
        socklen_t l = sizeof(v);
        if (getsockopt(fd, SOL_SOCKET, opt, &v, &l) < 0 || l != sizeof(v) || v < 0)
                return false;
        return increase ? (size_t) v >= 2 * n : (size_t) v == 2 * n;
}

int fd_set_buffer_size(int fd, int opt, int opt_force, size_t n, bool increase) {
        if (n > INT_MAX)
                return -ERANGE;

        if (buffer_size_satisfied(fd, opt, n, increase))
                return 0;

        int v = (int) n;
        if (setsockopt(fd, SOL_SOCKET, opt, &v, sizeof(v)) < 0)
                return -errno;

        // The kernel caps the plain option at its limit; the forcing one ignores it when privileged.
        if (buffer_size_satisfied(fd, opt, n, increase))
                return 1;

        if (setsockopt(fd, SOL_SOCKET, opt_force, &v, sizeof(v)) < 0)
                return -errno;
        return 1;
}

} // namespace

int sockaddr_un_set_path(struct sockaddr_un *ret, const char *path) {
        assert_se(ret);
        assert_se(path);

        size_t l = strlen(path);
        if (l < 2)
                return -EINVAL;
        if (!IN_SET(path[0], '/', '@'))
                return -EINVAL;

        // A too long file-system path can still be reached through an O_PATH descriptor; an
        // abstract name cannot.
        if (l + 1 > sizeof(ret->sun_path))
                return path[0] == '@' ? -EINVAL : -ENAMETOOLONG;

        *ret = {};
        ret->sun_family = AF_UNIX;

        if (path[0] == '@') {
                // The leading NUL marks the abstract namespace; no trailing NUL is counted.
                memcpy(ret->sun_path + 1, path + 1, l - 1);
                return (int) (offsetof(struct sockaddr_un, sun_path) + l);
        }

        memcpy(ret->sun_path, path, l + 1);
        return (int) (offsetof(struct sockaddr_un, sun_path) + l + 1);
}

int connect_unix_inode(int fd, int inode_fd) {
        assert_se(fd >= 0);
        assert_se(inode_fd >= 0);

        auto p = format_proc_fd_path(inode_fd);
        return connect_unix_path_simple(fd, p);
}

int connect_unix_path(int fd, int dir_fd, const char *path) {
        assert_se(fd >= 0);
        assert_se(dir_fd == AT_FDCWD || dir_fd >= 0);

        if (!path)
                return connect_unix_inode(fd, dir_fd);

        if (path[0] == 0)
                return -EINVAL;

        union sockaddr_union sa;
        if (dir_fd == AT_FDCWD && strlen(path) < sizeof(sa.un.sun_path))
                return connect_unix_path_simple(fd, path);

        OwnedFd inode_fd(openat(dir_fd, path, O_PATH | O_CLOEXEC));
        if (!inode_fd)
                return -errno;

        return connect_unix_inode(fd, inode_fd.get());
}

int fd_set_sndbuf(int fd, size_t n, bool increase) {
        return fd_set_buffer_size(fd, SO_SNDBUF, SO_SNDBUFFORCE, n, increase);
}
