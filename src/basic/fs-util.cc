// File-system operations: access through descriptors, modes and owners, links, removal.
#include "fs-util.h"

#include <dirent.h>
#include <limits.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "hostname-util.h"
#include "log.h"
#include "mkdir.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "process-util.h"
#include "ratelimit.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

#ifndef __NR_fchmodat2
// Build-time headers may lack the number, while the running kernel may or may not have the call.
// An unknown call fails with ENOSYS, which fchmod_opath() handles at run time.
#define __NR_fchmodat2 452
#endif

// An ENOENT from "/proc/self/fd/<fd>" means the descriptor or /proc is missing, not the file.
static int proc_fd_errno(void) {
        // Reads errno, so it must run directly after the failed /proc access, before anything else
        // can overwrite the value.
        return errno == ENOENT ? proc_fd_enoent_errno() : -errno;
}

int readlinkat_malloc(int dir_fd, const char *path, char **ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        // With an empty path readlinkat() works on the descriptor itself, and AT_FDCWD is no
        // descriptor of a link, so this case is answered up front.
        if (dir_fd == AT_FDCWD && isempty(path))
                return -EISDIR;

        size_t l = 4096;
        for (unsigned try_count = 0; try_count < 51; try_count++) {
                // The extra byte leaves room for the terminator, which readlinkat() doesn't write.
                // Each round allocates afresh instead of using realloc(), as the cut-off content
                // is of no use.
                OwnedStr c{static_cast<char *>(malloc(l + 1))};
                if (!c)
                        return -ENOMEM;

                ssize_t n = readlinkat(dir_fd, path ? path : "", c.get(), l);
                if (n < 0)
                        return -errno;

                // Only a result strictly shorter than l is known to be complete. A target of 5000
                // bytes first returns 4096, equal to l, and is read again with 8192, where 5000 <
                // 8192 ends the loop.
                if (static_cast<size_t>(n) < l) {
                        c.get()[n] = 0;
                        if (ret)
                                *ret = TAKE_PTR(c);
                        return 0;
                }

                // A full buffer may hold a cut-off target: try again with twice the room.
                if (l > SIZE_MAX / 2 - 1)
                        return -EFBIG;
                // Doubling from 4096 can't wrap, because the check before it refuses any l whose
                // double plus the terminator would exceed SIZE_MAX.
                l *= 2;
        }

        return -EFBIG;
}

int readlink_value(const char *path, char **ret) {
        assert_se(path);
        assert_se(ret);

        OwnedStr link;
        if (int r = readlinkat_malloc(AT_FDCWD, path, link.put()); r < 0)
                return r;

        OwnedStr name;
        int r = path_extract_filename(link.get(), name.put());
        if (r < 0)
                return r;
        // The extraction reports a trailing slash by returning O_DIRECTORY, a positive value that
        // the error check above lets through. A target "a/b" gives "b", while "a/b/" is refused
        // here.
        if (r == O_DIRECTORY)
                return -EINVAL;

        *ret = TAKE_PTR(name);
        return 0;
}

int readlink_and_make_absolute(const char *path, char **ret) {
        assert_se(path);
        assert_se(ret);

        OwnedStr target;
        if (int r = readlinkat_malloc(AT_FDCWD, path, target.put()); r < 0)
                return r;

        // Purely a matter of combining the two strings: for the link "/etc/l" with target "x" the
        // result is "/etc/x". The target isn't opened, so a dangling link works too.
        return file_in_same_dir(path, target.get(), ret);
}

// The umask is shared by all threads: reading it by setting it would let files that other
// threads create meanwhile come out with the wrong mode, so ask the kernel without changing it.
static int get_umask(mode_t *ret) {
        OwnedStr field;
        int r = get_proc_field("/proc/self/status", "Umask", WHITESPACE, field.put());
        // ENOENT alone is ambiguous. Only when /proc is known not to be mounted does it become
        // -ENOSYS; otherwise the original error is passed on.
        if (r == -ENOENT && proc_mounted() == 0)
                return -ENOSYS;
        if (r < 0)
                return r;

        // The field is octal text, hence base 8: "0022" becomes 022. Anything beyond the nine
        // permission bits can't be a umask and is refused, not masked off.
        unsigned m;
        if (r = safe_atou_full(field.get(), 8, &m); r < 0)
                return r;
        if (m > 0777)
                return -EINVAL;

        *ret = static_cast<mode_t>(m);
        return 0;
}

int fchmod_umask(int fd, mode_t m) {
        mode_t u;
        if (int r = get_umask(&u); r < 0)
                return r;

        // With mode 0666 and a umask of 022 the file gets 0644, as if it had been created with
        // that mode.
        if (fchmod(fd, m & ~u) < 0)
                return -errno;
        return 0;
}

int fchmod_opath(int fd, mode_t m) {
        // The empty path with AT_EMPTY_PATH makes the call act on fd itself. That matters for
        // O_PATH descriptors, on which plain fchmod() fails with EBADF.
        if (syscall(__NR_fchmodat2, fd, "", m, AT_EMPTY_PATH) >= 0)
                return 0;
        // Kernels without fchmodat2(), or those refusing it for O_PATH descriptors.
        if (!IN_SET(errno, EPERM, ENOSYS))
                return -errno;

        // The /proc entry leads to the very inode fd refers to, even if the file was renamed
        // since. When EPERM was a genuine refusal, this second attempt meets the same ownership
        // check and reports it.
        if (chmod(format_proc_fd_path(fd), m) < 0)
                return proc_fd_errno();
        return 0;
}

int futimens_opath(int fd, const struct timespec ts[2]) {
        if (utimensat(fd, "", ts, AT_EMPTY_PATH) >= 0)
                return 0;
        // Kernels that don't know AT_EMPTY_PATH here answer EINVAL. Other errors are real results
        // and must not be hidden by a second try.
        if (errno != EINVAL)
                return -errno;

        if (utimensat(AT_FDCWD, format_proc_fd_path(fd), ts, 0) < 0)
                return proc_fd_errno();
        return 0;
}

int access_fd(int fd, int mode) {
        if (faccessat(fd, "", mode, AT_EMPTY_PATH) >= 0)
                return 0;
        // Kernels before faccessat2() refuse AT_EMPTY_PATH.
        if (errno != EINVAL)
                return -errno;

        if (access(format_proc_fd_path(fd), mode) >= 0)
                return 0;
        return proc_fd_errno();
}

// Uses path only for -ENOSYS, when fd could be changed neither directly nor through /proc. As
// chmod() looks the name up again, and follows symlinks, the caller must make sure that path still
// names the file behind fd.
static int chmod_with_fallback(int fd, const char *path, mode_t m) {
        int r = fchmod_opath(fd, m);
        if (r != -ENOSYS || !path)
                return r;
        if (chmod(path, m) < 0)
                return -errno;
        return 0;
}

// Works from one fstat() snapshot and touches only what differs, so repeated calls with the same
// arguments settle at 0. With a change of owner the order is: narrow the mode, change the owner,
// set the final mode. An error halfway leaves the steps already done in place.
int fchmod_and_chown_with_fallback(int fd, const char *path, mode_t mode, uid_t uid, gid_t gid) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;

        // An ID of -1 never counts as a difference, and fchownat() below leaves such an ID alone,
        // so both can be passed on unchanged.
        bool do_chown = (uid != static_cast<uid_t>(-1) && st.st_uid != uid) ||
                        (gid != static_cast<gid_t>(-1) && st.st_gid != gid);

        // Type bits in mode are optional: 0644 fits any file, while S_IFDIR | 0755 on a regular
        // file stops here before anything is modified. MODE_INVALID has all bits set and must be
        // excluded first.
        if (mode != MODE_INVALID && (mode & S_IFMT) != 0 && (mode & S_IFMT) != (st.st_mode & S_IFMT))
                return -EINVAL;

        // Symlinks have no permission bits of their own.
        if (S_ISLNK(st.st_mode))
                mode = MODE_INVALID;

        // Twelve bits, not nine: set-user-ID, set-group-ID and the sticky bit are compared and
        // restored along with the permissions.
        mode_t old_bits = st.st_mode & 07777;

        if (!do_chown) {
                if (mode == MODE_INVALID || old_bits == (mode & 07777))
                        return 0;
                if (int r = chmod_with_fallback(fd, path, mode & 07777); r < 0)
                        return r;
                return 1;
        }

        // Drop the bits the caller wants gone before the new owner gets the file.
        if (mode != MODE_INVALID && (old_bits & ~mode) != 0)
                if (int r = chmod_with_fallback(fd, path, old_bits & mode & 07777); r < 0)
                        return r;

        // For an old mode of 0644 and a wanted 0660, the file is at 0644 & 0660 = 0640 at this
        // point. The new group write bit is added only after the owner has changed, so the old
        // owner and group never gain it.
        if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) < 0)
                return -errno;

        if (S_ISLNK(st.st_mode))
                return 1;

        // A change of owner may have cleared the set-user-ID and set-group-ID bits.
        if (int r = chmod_with_fallback(fd, path, mode != MODE_INVALID ? mode & 07777 : old_bits); r < 0)
                return r;
        return 1;
}

// Reduces each case to a descriptor, so that type check, owner and mode apply to one and the same
// inode. No path is passed on for a fallback, hence -ENOSYS is final when the mode can't be
// changed through the descriptor.
int chmod_and_chown_at(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        OwnedFd fd;
        if (path)
                fd.reset(openat(dir_fd, path, O_PATH | O_CLOEXEC | O_NOFOLLOW));
        else if (dir_fd == AT_FDCWD)
                fd.reset(openat(AT_FDCWD, ".", O_PATH | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
        else
                return fchmod_and_chown_with_fallback(dir_fd, nullptr, mode, uid, gid);
        // O_PATH needs no read or write permission on the file and doesn't trigger a device's or
        // FIFO's open. O_NOFOLLOW with it yields the symlink itself instead of an error.
        if (fd.get() < 0)
                return -errno;

        return fchmod_and_chown_with_fallback(fd.get(), nullptr, mode, uid, gid);
}

int stat_warn_permissions(const char *path, const struct stat *st) {
        assert_se(path);
        assert_se(st);

        if (!S_ISREG(st->st_mode))
                return 0;

        // The checks are independent, so a file with mode 0777 draws both this warning and the
        // next.
        if (st->st_mode & 0111)
                log_warning("Configuration file %s is marked executable. Please remove executable permission bits. "
                            "Proceeding anyway.",
                            path);

        if (st->st_mode & 0002)
                log_warning("Configuration file %s is marked world-writable. Please remove world writability "
                            "permission bits. Proceeding anyway.",
                            path);

        // Both read bits must be set: 0640 & 0044 is 0040 and warns, 0644 doesn't.
        if (getpid_cached() == 1 && (st->st_mode & 0044) != 0044)
                log_warning("Configuration file %s is marked world-inaccessible. This has no effect as configuration "
                            "data is accessible via APIs without restrictions. Proceeding anyway.",
                            path);

        return 0;
}

int fd_warn_permissions(const char *path, int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        return stat_warn_permissions(path, &st);
}

int touch_fd(int fd, usec_t stamp) {
        // A null array makes the kernel use its current time for both stamps, which also needs
        // fewer rights than setting an explicit time: write access is enough, ownership isn't
        // required.
        if (stamp == USEC_INFINITY)
                return futimens_opath(fd, nullptr);

        struct timespec ts[2];
        timespec_store(&ts[0], stamp);
        ts[1] = ts[0];
        return futimens_opath(fd, ts);
}

int touch_file(const char *path, bool parents, usec_t stamp, uid_t uid, gid_t gid, mode_t mode) {
        assert_se(path);

        // A parent that can't be made shows up as the open's error.
        if (parents)
                (void) mkdirat_parents(AT_FDCWD, path, 0755);

        OwnedFd fd{open(path, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd) {
                if (errno != ENOENT)
                        return -errno;
                // O_EXCL keeps a name that appeared since the first open, a symlink included, from
                // being opened or followed; the call then fails with -EEXIST. The umask may trim
                // the creation mode, which the step below corrects when a mode was given.
                fd.reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              IN_SET(mode, static_cast<mode_t>(0), MODE_INVALID) ? 0644 : mode));
                if (!fd)
                        return -errno;
        }

        int r = fchmod_and_chown_with_fallback(fd.get(), nullptr, mode, uid, gid);
        // Runs even when the mode or owner step failed, so the times are updated regardless. The
        // earlier error takes precedence in the result.
        int q = touch_fd(fd.get(), stamp);
        if (r < 0)
                return r;
        if (q < 0)
                return q;
        return r;
}

// A bad variable doesn't end the search: with TMPDIR="x" and TEMP="/tmp" the result is 1 and
// "/tmp". The string belongs to the environment, so the caller must not free it, nor rely on it
// after changing that variable.
int getenv_tmp_dir(const char **ret) {
        assert_se(ret);

        int first_error = 0;
        for (const char *n : {"TMPDIR", "TEMP", "TMP"}) {
                // Yields NULL in set-user-ID and similarly privileged processes, which therefore
                // see no variable as set.
                const char *e = secure_getenv(n);
                if (!e)
                        continue;

                int r;
                if (!path_is_absolute(e))
                        r = -ENOTDIR;
                else if (!path_is_normalized(e))
                        r = -EPERM;
                else {
                        r = is_dir(e, true);
                        if (r == 0)
                                r = -ENOTDIR;
                }
                if (r > 0) {
                        *ret = e;
                        return 1;
                }
                if (first_error == 0)
                        first_error = r;
        }

        if (first_error < 0)
                return first_error;
        *ret = nullptr;
        return 0;
}

// An unusable variable alone is no failure as long as def is a directory. If def fails too, the
// environment's error wins over that of def, since it concerns the setting the user made.
static int tmp_dir_internal(const char *def, const char **ret) {
        const char *e;
        int r = getenv_tmp_dir(&e);
        if (r > 0) {
                *ret = e;
                return 0;
        }

        int k = is_dir(def, true);
        if (k > 0) {
                *ret = def;
                return 0;
        }
        if (r < 0)
                return r;
        return k < 0 ? k : -ENOTDIR;
}

int tmp_dir(const char **ret) {
        assert_se(ret);
        return tmp_dir_internal("/tmp", ret);
}

int var_tmp_dir(const char **ret) {
        assert_se(ret);
        return tmp_dir_internal("/var/tmp", ret);
}

int get_files_in_directory(const char *path, char ***ret) {
        assert_se(path);

        OwnedDir d{opendir(path)};
        if (!d)
                return -errno;

        OwnedStrv l;
        size_t n = 0;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (!dirent_is_file(de))
                        continue;

                // The vector and its count grow together when names are wanted; otherwise only the
                // count is kept and nothing is allocated.
                if (ret) {
                        if (strv_extend_with_size(inout(l), &n, de->d_name) < 0)
                                return -ENOMEM;
                } else
                        n++;
        }
        // The end of the loop may mean the end of the directory or a read error. Without this
        // check a partial list would pass as complete.
        if (entries.error() < 0)
                return entries.error();

        if (ret) {
                // An empty directory still gives a vector.
                if (!l) {
                        l.reset(static_cast<char **>(calloc(1, sizeof(char *))));
                        if (!l)
                                return -ENOMEM;
                }
                *ret = TAKE_PTR(l);
        }
        // The count is clamped to INT_MAX, because a wrapped value could look like an error. The
        // vector still holds all names.
        return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int unlink_or_warn(const char *path) {
        assert_se(path);

        if (unlink(path) >= 0 || errno == ENOENT)
                return 0;
        // A read-only file system says EROFS for files that don't exist as well.
        if (errno == EROFS && access(path, F_OK) < 0)
                return 0;

        return log_error_errno(errno, "Failed to remove \"%s\": %m", path);
}

int unlink_if_socket(const char *path) {
        assert_se(path);

        struct stat st;
        // lstat() doesn't follow a final symlink, so a symlink to a socket is refused as well.
        if (lstat(path, &st) < 0)
                return -errno;
        if (!S_ISSOCK(st.st_mode))
                return -ENOTSOCK;
        if (unlink(path) < 0)
                return -errno;
        return 0;
}

char *unlink_and_free(char *p) {
        if (!p)
                return nullptr;
        // Keeps errno intact when this runs as cleanup between a failed call and the code that
        // reads its error.
        PROTECT_ERRNO;
        (void) unlink(p);
        free(p);
        return nullptr;
}

// Shortens one private copy of path from the right. With path "/a/b/c/d" and stop "/a" it removes
// "/a/b/c", then "/a/b", and ends at "/a". The last component of path itself is never touched.
int rmdir_parents(const char *path, const char *stop) {
        assert_se(path);
        assert_se(stop);

        if (!path_is_valid_full(path, false) || !path_is_valid_full(stop, false))
                return -EINVAL;

        OwnedStr p{strdup(path)};
        if (!p)
                return -ENOMEM;

        for (;;) {
                const char *slash = nullptr;
                int r = path_find_last_component(p.get(), false, &slash, nullptr);
                if (r <= 0)
                        return r;
                if (slash == p.get())
                        return 0;

                p.get()[slash - p.get()] = 0;
                // Asks whether p is a prefix of stop, not the reverse. This ends the walk at stop
                // itself, and also at a common ancestor when path doesn't lie below stop.
                if (path_startswith_full(stop, p.get(), PATH_PREFIX_REFUSE_DOT_DOT))
                        return 0;

                // A directory that is already gone counts as removed, so the walk goes on to its
                // parent.
                if (rmdir(p.get()) < 0 && errno != ENOENT)
                        return -errno;
        }
}

int posix_fallocate_loop(int fd, uint64_t offset, uint64_t size) {
        RateLimit rl = {.interval = 10 * USEC_PER_SEC, .burst = 16, .num = 0, .begin = 0};

        for (;;) {
                int r = posix_fallocate(fd, offset, size);
                // posix_fallocate() returns a positive error number and leaves errno alone, so the
                // result is negated directly; 0 stays 0.
                if (r != EINTR)
                        return -r;
                // Limits retries to 16 in 10 seconds, so a steady stream of signals can't keep the
                // loop going forever.
                if (!ratelimit_below(&rl))
                        return -EINTR;
        }
}

// For "//srv/share/a/b" the parts are "srv", "share" and "a/b". The outputs are filled only at the
// very end, so after an error none has been written.
int parse_cifs_service(const char *s, char **ret_host, char **ret_service, char **ret_path) {
        if (!s || !(startswith(s, "//") || startswith(s, "\\\\")))
                return -EINVAL;

        const char sep = s[0];
        const char *h = s + 2;
        const char *e = strchr(h, sep);
        if (!e)
                return -EINVAL;

        OwnedStr host{strndup(h, e - h)};
        if (!host)
                return -ENOMEM;
        if (!hostname_is_valid(host.get(), ValidHostnameFlags(0)))
                return -EINVAL;

        const char *ss = e + 1;
        // Stops at the terminator if no separator follows, as in "//srv/share"; the path then
        // stays NULL.
        e = strchrnul(ss, sep);
        OwnedStr service{strndup(ss, e - ss)};
        if (!service)
                return -ENOMEM;
        if (!filename_is_valid(service.get()))
                return -EINVAL;

        OwnedStr path;
        if (*e) {
                while (*e == sep)
                        e++;
                path.reset(strdup(e));
                if (!path)
                        return -ENOMEM;
                // Conversion comes before validation, because the path checks below split
                // components at "/" only.
                if (sep != '/')
                        string_replace_char(path.get(), sep, '/');
                // ".." passes this first check but not path_is_normalized() below. Simplifying in
                // between lets harmless forms such as "a//b" through as "a/b".
                if (!path_is_valid_full(path.get(), /* accept_dot_dot= */ true))
                        return -EINVAL;
                path_simplify_full(path.get(), PathSimplifyFlags(0));
                if (!path_is_normalized(path.get()))
                        return -EINVAL;
        }

        if (ret_host)
                *ret_host = TAKE_PTR(host);
        if (ret_service)
                *ret_service = TAKE_PTR(service);
        if (ret_path)
                *ret_path = TAKE_PTR(path);
        return 0;
}
