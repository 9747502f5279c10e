// Temporary files and directories: hidden names next to a target, unnamed files linked into place when
// complete, unnamed scratch files and temporary directories.
#include "tmpfile-util.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "label.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "random-util.h"
#include "string-util.h"
#include "sync-util.h"

// The longest file name (255) less the ".#" prefix.
static constexpr size_t TEMPFN_ROOM = 253;

int tempfn_build(const char *path, const char *extra, const char *suffix, bool child, char **ret) {
        assert_se(path);
        assert_se(ret);

        size_t extra_len = extra ? strlen(extra) : 0, suffix_len = suffix ? strlen(suffix) : 0;
        if ((extra && strchr(extra, '/')) || (suffix && strchr(suffix, '/')))
                return -EINVAL;
        if (extra_len + suffix_len > TEMPFN_ROOM)
                return -EINVAL;

        OwnedStr dir, fn;
        if (child) {
                dir.reset(strdup(path));
                if (!dir)
                        return -ENOMEM;
        } else {
                int r = path_extract_directory(path, dir.put());
                if (r < 0 && r != -EDESTADDRREQ)
                        return r;
                r = path_extract_filename(path, fn.put());
                if (r < 0)
                        return r;
                size_t room = TEMPFN_ROOM - extra_len - suffix_len;
                if (strlen(fn.get()) > room)
                        fn.get()[room] = '\0';
        }

        OwnedStr name{strjoin(".#", extra ?: "", fn ? fn.get() : "", suffix ?: "")};
        if (!name)
                return -ENOMEM;

        if (dir) {
                OwnedStr joined{path_join(dir.get(), name.get())};
                if (!joined)
                        return -ENOMEM;
                path_simplify_full(joined.get(), PathSimplifyFlags(0));
                name = std::move(joined);
        }

        if (!path_is_valid_full(name.get(), /* accept_dot_dot= */ true))
                return -EINVAL;

        *ret = TAKE_PTR(name);
        return 0;
}

namespace {
// 16 lowercase hex digits of 8 random bytes.
struct RandomSuffix {
        char buf[17];
        RandomSuffix() {
                uint64_t u;
                random_bytes(&u, sizeof(u));
                snprintf(buf, sizeof(buf), "%016" PRIx64, u);
        }
};
} // namespace

int tempfn_xxxxxx(const char *path, const char *extra, char **ret) {
        return tempfn_build(path, extra, "XXXXXX", /* child= */ false, ret);
}

int tempfn_random(const char *path, const char *extra, char **ret) {
        assert_se(path);
        assert_se(ret);

        return tempfn_build(path, extra, RandomSuffix().buf, /* child= */ false, ret);
}

int tempfn_random_child(const char *directory, const char *extra, char **ret) {
        assert_se(ret);

        if (!directory) {
                int r = tmp_dir(&directory);
                if (r < 0)
                        return r;
        }
        return tempfn_build(directory, extra, RandomSuffix().buf, /* child= */ true, ret);
}

int mkostemp_safe(char *pattern) {
        assert_se(pattern);

        // mkostemp() leaves a name of its own trying in the buffer when it fails; a clean-up that unlinks
        // what the buffer names must not remove somebody else's file.
        size_t n = strlen(pattern);
        char saved[6];
        if (n >= sizeof(saved))
                memcpy(saved, pattern + n - sizeof(saved), sizeof(saved));

        OwnedFd fd{mkostemp(pattern, O_CLOEXEC)};
        if (!fd) {
                int r = -errno;
                if (n >= sizeof(saved))
                        memcpy(pattern + n - sizeof(saved), saved, sizeof(saved));
                return r;
        }

        // The file is made with 0600 less the umask. The umask is never changed for this (other threads
        // create files meanwhile); the bits it took are put back instead. A file system without modes
        // refuses that, and the open descriptor works all the same.
        (void) fchmod(fd.get(), 0600);
        return fd_move_above_stdio(TAKE_FD(fd));
}

int fmkostemp_safe(char *pattern, const char *mode, FILE **ret_f) {
        assert_se(ret_f);

        int r = mkostemp_safe(pattern);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        FILE *f = take_fdopen(fd, mode);
        if (!f)
                return -errno;
        *ret_f = f;
        return 0;
}

void unlink_tempfilep(char (*p)[]) {
        PROTECT_ERRNO;

        // A template still ending in ".XXXXXX" never named a file of ours.
        if (!p || endswith(*p, ".XXXXXX"))
                return;
        (void) unlink(*p);
}

int fopen_temporary_internal(int dir_fd, const char *path, FILE **ret_file) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        OwnedFd fd{fd_move_above_stdio(openat(dir_fd, path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600))};
        if (!fd)
                return -errno;
        if (!ret_file)
                return 0;

        // From here on, the file is ours to remove again.
        int r = take_fdopen_unlocked(fd, "w", ret_file);
        if (r < 0)
                (void) unlinkat(dir_fd, path, 0);
        return r;
}

static int fopen_temporary_named(int dir_fd, OwnedStr t, FILE **ret_file, char **ret_path) {
        FILE *f = nullptr;
        int r = fopen_temporary_internal(dir_fd, t.get(), ret_file ? &f : nullptr);
        if (r < 0)
                return r;
        if (ret_file)
                *ret_file = f;
        if (ret_path)
                *ret_path = TAKE_PTR(t);
        return 0;
}

int fopen_temporary_at(int dir_fd, const char *target, FILE **ret_file, char **ret_path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(target);

        OwnedStr t;
        int r = tempfn_random(target, nullptr, t.put());
        if (r < 0)
                return r;
        return fopen_temporary_named(dir_fd, std::move(t), ret_file, ret_path);
}

int fopen_temporary_child_at(int dir_fd, const char *directory, FILE **ret_file, char **ret_path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        OwnedStr t;
        int r = tempfn_random_child(directory, nullptr, t.put());
        if (r < 0)
                return r;
        return fopen_temporary_named(dir_fd, std::move(t), ret_file, ret_path);
}

int fopen_temporary_at_label(int dir_fd, const char *target, const char *path, FILE **f, char **temp_path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(target);
        assert_se(path);

        int r = label_ops_pre(dir_fd, target, S_IFREG);
        if (r < 0)
                return r;

        OwnedFile file;
        OwnedStr t;
        r = fopen_temporary_at(dir_fd, path, file.put(), t.put());
        if (r < 0) {
                (void) label_ops_post(dir_fd, target, false);
                return r;
        }

        r = label_ops_post(fileno(file.get()), nullptr, true);
        if (r < 0) {
                (void) unlinkat(dir_fd, t.get(), 0);
                return r;
        }

        if (f)
                *f = TAKE_PTR(file);
        if (temp_path)
                *temp_path = TAKE_PTR(t);
        return 0;
}

int open_tmpfile_unlinkable(const char *directory, int flags) {
        if (!directory) {
                int r = tmp_dir(&directory);
                if (r < 0)
                        return r;
        } else if (isempty(directory))
                return -EINVAL;

        int fd = open(directory, flags | O_TMPFILE | O_EXCL, 0600);
        if (fd >= 0)
                return fd_move_above_stdio(fd);

        // No O_TMPFILE here: a named file, unlinked at once.
        OwnedStr pattern{strjoin(directory, "/vexmora-tmp-XXXXXX")};
        if (!pattern)
                return -ENOMEM;
        fd = mkostemp_safe(pattern.get());
        if (fd < 0)
                return fd;
        OwnedFd named{fd};
        if (unlink(pattern.get()) < 0)
                return -errno;
        return TAKE_FD(named);
}

int open_tmpfile_linkable_at(int dir_fd, const char *target, int flags, char **ret_path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(target);
        assert_se(ret_path);
        assert_se((flags & O_EXCL) == 0);

        int fd = open_parent_at(dir_fd, target, flags | O_TMPFILE, 0640);
        if (fd >= 0) {
                *ret_path = nullptr;
                return fd;
        }
        log_debug_errno(fd, "Failed to use O_TMPFILE for %s: %m", target);

        OwnedStr t;
        int r = tempfn_random(target, nullptr, t.put());
        if (r < 0)
                return r;

        fd = openat(dir_fd, t.get(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0640);
        if (fd < 0)
                return -errno;
        *ret_path = TAKE_PTR(t);
        return fd_move_above_stdio(fd);
}

int fopen_tmpfile_linkable(const char *target, int flags, char **ret_path, FILE **ret_file) {
        assert_se(target);
        assert_se(ret_path);
        assert_se(ret_file);

        OwnedStr t;
        int r = open_tmpfile_linkable_at(AT_FDCWD, target, flags, t.put());
        if (r < 0)
                return r;
        OwnedFd fd{r};

        FILE *f = nullptr;
        if (take_fdopen_unlocked(fd, "w", &f) < 0) {
                if (t)
                        (void) unlink(t.get());
                return -ENOMEM;
        }
        *ret_path = TAKE_PTR(t);
        *ret_file = f;
        return 0;
}

int link_tmpfile_at(int fd, int dir_fd, const char *path, const char *target, LinkTmpfileFlags flags) {
        assert_se(fd >= 0);
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(target);

        if ((flags & LINK_TMPFILE_FSYNC) && fsync(fd) < 0)
                return -errno;

        int r;
        if (path) {
                if (flags & LINK_TMPFILE_OVERWRITE)
                        r = renameat(dir_fd, path, dir_fd, target) < 0 ? -errno : 0;
                else
                        r = rename_noreplace(dir_fd, path, dir_fd, target);
        } else if (flags & LINK_TMPFILE_OVERWRITE)
                r = linkat_replace(fd, nullptr, dir_fd, target);
        else
                r = link_fd(fd, dir_fd, target);
        if (r < 0)
                return r;

        if (flags & LINK_TMPFILE_FSYNC)
                return fsync_full(fd);
        return 0;
}

int flink_tmpfile(FILE *f, const char *path, const char *target, LinkTmpfileFlags flags) {
        assert_se(f);
        assert_se(target);

        int fd = fileno(f);
        if (fd < 0)
                return -EBADF;
        int r = fflush_and_check(f);
        if (r < 0)
                return r;
        return link_tmpfile_at(fd, AT_FDCWD, path, target, flags);
}

int mkdtemp_malloc(const char *template_path, char **ret) {
        assert_se(ret);

        OwnedStr p;
        if (template_path)
                p.reset(strdup(template_path));
        else {
                const char *tmp;
                int r = tmp_dir(&tmp);
                if (r < 0)
                        return r;
                p.reset(path_join(tmp, "XXXXXX"));
        }
        if (!p)
                return -ENOMEM;

        if (!mkdtemp(p.get()))
                return -errno;
        *ret = TAKE_PTR(p);
        return 0;
}

int mkdtemp_open(const char *template_path, int flags, char **ret) {
        OwnedStr p;
        int r = mkdtemp_malloc(template_path, p.put());
        if (r < 0)
                return r;

        int fd = open(p.get(), flags | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
                r = -errno;
                (void) rmdir(p.get());
                return r;
        }
        if (ret)
                *ret = TAKE_PTR(p);
        return fd_move_above_stdio(fd);
}
