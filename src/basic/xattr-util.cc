// Extended attributes through directory-descriptor/path pairs and O_PATH descriptors; the creation time.
#include "xattr-util.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "string-util.h"

namespace {

constexpr const char crtime_name[] = "user.crtime_usec";

// Where a read goes: a path (followed or not), a descriptor, or a descriptor's /proc link, which is
// the only way to reach the inode of an O_PATH descriptor.
struct XattrTarget {
        OwnedFd opened;
        int fd = -EBADF;
        const char *path = nullptr; // by path when set
        bool follow = false;
        bool by_proc = false;
};

int xattr_target(int fd, const char *path, int at_flags, XattrTarget *t) {
        assert_se(fd >= 0 || fd == AT_FDCWD);
        assert_se((at_flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) == 0);

        if (!path)
                at_flags |= AT_EMPTY_PATH;
        t->follow = at_flags & AT_SYMLINK_FOLLOW;

        if (isempty(path)) {
                if (!(at_flags & AT_EMPTY_PATH))
                        return -EINVAL;
                if (fd == AT_FDCWD)
                        t->path = ".";
                else
                        t->fd = fd;
                return 0;
        }
        if (fd == AT_FDCWD) {
                t->path = path;
                return 0;
        }

        int o = openat(fd, path, O_PATH | O_CLOEXEC | (t->follow ? 0 : O_NOFOLLOW));
        if (o < 0)
                return -errno;
        t->opened.reset(o);
        t->fd = o;
        t->by_proc = true;
        return 0;
}

// One read of the value (name) or of the list (no name); returns the length or -errno.
ssize_t xattr_read(const XattrTarget &t, const char *name, char *buf, size_t size) {
        ssize_t n;
        if (t.path)
                n = name ? (t.follow ? getxattr(t.path, name, buf, size) : lgetxattr(t.path, name, buf, size))
                         : (t.follow ? listxattr(t.path, buf, size) : llistxattr(t.path, buf, size));
        else if (t.by_proc)
                n = name ? getxattr(format_proc_fd_path(t.fd), name, buf, size)
                         : listxattr(format_proc_fd_path(t.fd), buf, size);
        else
                n = name ? fgetxattr(t.fd, name, buf, size) : flistxattr(t.fd, buf, size);
        return n < 0 ? -errno : n;
}

int xattr_read_malloc(int fd, const char *path, const char *name, int at_flags, char **ret) {
        assert_se(ret);

        XattrTarget t;
        if (int r = xattr_target(fd, path, at_flags, &t); r < 0)
                return r;

        size_t room = 100;
        for (int attempt = 0; attempt < 7; attempt++) {
                OwnedStr buf{static_cast<char *>(name ? calloc(1, room + 1) : malloc(room + 1))};
                if (!buf)
                        return -ENOMEM;

                // The last byte stays free for the NUL terminator.
                size_t usable = malloc_usable_size(buf.get()) - 1;
                ssize_t n = xattr_read(t, name, buf.get(), usable);
                if (n >= 0) {
                        buf.get()[n] = 0;
                        *ret = TAKE_PTR(buf);
                        return static_cast<int>(n);
                }
                if (n == -EBADF && !t.path && !t.by_proc) {
                        // An O_PATH descriptor: the f*xattr calls refuse it, its /proc link doesn't.
                        t.by_proc = true;
                        continue;
                }
                if (n != -ERANGE)
                        return static_cast<int>(n);

                n = xattr_read(t, name, nullptr, 0);
                if (n < 0)
                        return static_cast<int>(n);
                if (static_cast<size_t>(n) > INT_MAX)
                        return -E2BIG;
                // Never a zero-sized read: that would be another size query, whose answer must not
                // be taken for data written into the buffer.
                room = n > 0 ? n : 1;
        }
        return -EBUSY;
}

} // namespace

int getxattr_at_malloc(int fd, const char *path, const char *name, int at_flags, char **ret) {
        assert_se(name);
        return xattr_read_malloc(fd, path, name, at_flags, ret);
}

int listxattr_at_malloc(int fd, const char *path, int at_flags, char **ret) {
        return xattr_read_malloc(fd, path, nullptr, at_flags, ret);
}

int getxattr_at_bool(int fd, const char *path, const char *name, int at_flags) {
        OwnedStr v;
        int l = getxattr_at_malloc(fd, path, name, at_flags, v.put());
        if (l < 0)
                return l;

        if (memchr(v.get(), 0, l))
                return -EINVAL;
        return parse_boolean(v.get());
}

int fd_getcrtime_at(int fd, const char *path, int at_flags, usec_t *ret) {
        assert_se(fd >= 0 || fd == AT_FDCWD);
        assert_se((at_flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) == 0);
        assert_se(ret);

        if (!path) {
                path = "";
                at_flags |= AT_EMPTY_PATH;
        }

        usec_t birth = USEC_INFINITY;
        struct statx sx;
        int sx_flags = (at_flags & AT_EMPTY_PATH) | AT_STATX_DONT_SYNC |
                       ((at_flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
        if (statx(fd, path, sx_flags, STATX_BTIME, &sx) >= 0 && (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0)
                birth = static_cast<usec_t>(sx.stx_btime.tv_sec) * USEC_PER_SEC + sx.stx_btime.tv_nsec / NSEC_PER_USEC;

        OwnedStr v;
        int r = getxattr_at_malloc(fd, path, crtime_name, at_flags, v.put());
        if (r >= 0) {
                uint64_t le;
                if (r == sizeof(le) && (memcpy(&le, v.get(), sizeof(le)), timestamp_is_set(le64toh(le)))) {
                        usec_t a = le64toh(le);
                        *ret = a < birth ? a : birth;
                        return 0;
                }
                r = -EIO;
        }
        if (birth == USEC_INFINITY)
                return r;
        *ret = birth;
        return 0;
}

int fd_setcrtime(int fd, usec_t usec) {
        assert_se(fd >= 0);

        if (!timestamp_is_set(usec))
                usec = now(CLOCK_REALTIME);

        uint64_t le = htole64(usec);
        if (fsetxattr(fd, crtime_name, &le, sizeof(le), 0) < 0)
                return -errno;
        return 0;
}

int xsetxattr(int fd, const char *path, const char *name, const char *value, size_t size, int at_flags) {
        assert_se(fd >= 0 || fd == AT_FDCWD);
        assert_se(name);
        assert_se(value);
        assert_se((at_flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) == 0);

        if (size == SIZE_MAX)
                size = strlen(value);
        if (!path)
                at_flags |= AT_EMPTY_PATH;
        bool follow = at_flags & AT_SYMLINK_FOLLOW;

        if (isempty(path) && !(at_flags & AT_EMPTY_PATH))
                return -EINVAL;

        int r;
        if (fd == AT_FDCWD) {
                const char *p = isempty(path) ? "." : path;
                r = follow ? setxattr(p, name, value, size, 0) : lsetxattr(p, name, value, size, 0);
        } else if (!isempty(path)) {
                OwnedFd o{openat(fd, path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW))};
                if (!o)
                        return -errno;
                r = setxattr(format_proc_fd_path(o.get()), name, value, size, 0);
        } else {
                int opath = fd_is_opath(fd);
                if (opath < 0)
                        return opath;
                r = opath ? setxattr(format_proc_fd_path(fd), name, value, size, 0)
                          : fsetxattr(fd, name, value, size, 0);
        }
        return r < 0 ? -errno : 0;
}
