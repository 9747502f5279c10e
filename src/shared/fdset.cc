// Descriptor sets over a pointer-identity Set: a descriptor fd is stored as fd + 1.
#include "fdset.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "async.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "stat-util.h"
#include "vexmora/vx-daemon.h"

namespace {

// Keeps file descriptors as the keys of a plain pointer Set; an FDSet handle is that same Set
// under another pointer type, so this cast is all it takes to reach it. Descriptors go in through
// fdset_put() and are turned back by key_to_fd(). The filling constructors build a partial set
// that is freed without closing its members, and pass it on only when complete. From then on
// members are closed by fdset_close(), or handed back open by fdset_remove() and
// fdset_steal_first().
Set *as_set(FDSet *s) {
        return reinterpret_cast<Set *>(s);
}

// fd + 1 keeps descriptor 0 apart from the NULL key.
void *fd_to_key(int fd) {
        // The addition would overflow for INT_MAX, so fdset_put(), fdset_contains() and
        // fdset_remove() turn that value away before they come here.
        return INT_TO_PTR(fd + 1);
}

// Only for keys taken from a set: descriptor 0 comes back from key 1, while NULL would give -1.
int key_to_fd(void *p) {
        return PTR_TO_INT(p) - 1;
}

// Releases a set that the caller never got, leaving its members open: they are still the caller's.
void fdset_free_keep(FDSet *s) {
        set_free(as_set(s));
}
using PartialFDSet = Owned<FDSet, fdset_free_keep>;

} // namespace

FDSet *fdset_new(void) {
        return reinterpret_cast<FDSet *>(set_new(nullptr));
}

int fdset_new_array(FDSet **ret, const int fds[], size_t n_fds) {
        assert_se(ret);
        assert_se(fds || n_fds == 0);

        PartialFDSet s{fdset_new()};
        if (!s)
                return -ENOMEM;
        // A number listed twice is no error: the second fdset_put() returns 0 and the set holds it
        // once.
        for (size_t i = 0; i < n_fds; i++)
                if (int r = fdset_put(s.get(), fds[i]); r < 0)
                        return r;

        *ret = TAKE_PTR(s);
        return 0;
}

int fdset_new_fill(int filter_cloexec, FDSet **ret) {
        assert_se(ret);

        OwnedDir d{opendir("/proc/self/fd")};
        if (!d) {
                // Saved at once, because proc_mounted() may change errno before the original error
                // is returned.
                int e = errno;
                if (e == ENOENT && proc_mounted() == 0)
                        return -ENOSYS;
                return -e;
        }

        PartialFDSet s{fdset_new()};
        if (!s)
                return -ENOMEM;

        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (hidden_or_backup_file(de->d_name))
                        continue;
                // Entries of /proc/self/fd are symlinks; DT_UNKNOWN is let through for file
                // systems that report no type.
                if (!IN_SET(de->d_type, DT_UNKNOWN, DT_LNK))
                        continue;

                int fd = parse_fd(de->d_name);
                if (fd < 0)
                        return fd;
                // The directory stream's own descriptor is closed on return, so as a member it
                // would be a dead number that a later open could reuse.
                if (fd < 3 || fd == dirfd(d.get()))
                        continue;

                if (filter_cloexec >= 0) {
                        int fl = fcntl(fd, F_GETFD);
                        if (fl < 0)
                                return -errno;
                        // With filter_cloexec 0, a descriptor that has the flag compares true !=
                        // false and is skipped; with 1 it compares true != true and stays.
                        if (FLAGS_SET(fl, FD_CLOEXEC) != (filter_cloexec > 0))
                                continue;
                }
                // Whatever we don't hand on explicitly must not leak into programs we execute.
                if (filter_cloexec <= 0)
                        if (int r = fd_cloexec(fd, true); r < 0)
                                return r;

                if (int r = fdset_put(s.get(), fd); r < 0)
                        return r;
        }
        // A read error ends the loop just as the last entry does, so it is checked here, before a
        // partial list could pass for the whole.
        if (entries.error() < 0)
                return entries.error();

        *ret = TAKE_PTR(s);
        return 0;
}

int fdset_new_listen_fds(FDSet **ret, bool unset) {
        assert_se(ret);

        PartialFDSet s{fdset_new()};
        if (!s)
                return -ENOMEM;

        int n = vx_listen_fds(unset);
        // With n = 2 the members are VX_LISTEN_FDS_START and the number after it; with n at 0 or
        // below the loop doesn't run and the set stays empty.
        for (int fd = VX_LISTEN_FDS_START; fd < VX_LISTEN_FDS_START + n; fd++)
                if (int r = fdset_put(s.get(), fd); r < 0)
                        return r;

        *ret = TAKE_PTR(s);
        return 0;
}

int fdset_put(FDSet *s, int fd) {
        assert_se(s);
        assert_se(fd >= 0);

        // fd + 1 must still be an int.
        if (fd == INT_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Refusing invalid fd: %d", fd);

        return set_put(as_set(s), fd_to_key(fd));
}

int fdset_consume(FDSet *s, int fd) {
        assert_se(s);
        assert_se(fd >= 0);

        int r = fdset_put(s, fd);
        // A return of 0 must not close fd: it is already a member, and the set would be left
        // holding a closed number.
        if (r < 0)
                safe_close(fd);
        return r;
}

int fdset_put_dup(FDSet *s, int fd) {
        assert_se(s);
        assert_se(fd >= 0);

        // The minimum of 3 keeps the copy off the standard streams even when one of them is
        // closed.
        OwnedFd copy{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
        if (!copy)
                return -errno;

        if (int r = fdset_put(s, copy.get()); r < 0)
                return r;
        // The set owns the copy now, so the guard has to let go of it; on the failure path above
        // the guard closes it.
        return TAKE_FD(copy);
}

bool fdset_contains(FDSet *s, int fd) {
        assert_se(s);
        assert_se(fd >= 0);

        if (fd == INT_MAX) {
                log_debug("Refusing invalid fd: %d", fd);
                return false;
        }
        return set_contains(as_set(s), fd_to_key(fd));
}

int fdset_remove(FDSet *s, int fd) {
        assert_se(s);
        assert_se(fd >= 0);

        if (fd == INT_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOENT), "Refusing invalid fd: %d", fd);

        return set_remove(as_set(s), fd_to_key(fd)) ? fd : -ENOENT;
}

int fdset_steal_first(FDSet *s) {
        assert_se(s);

        void *p = set_steal_first(as_set(s));
        // NULL can only mean an empty set, since even descriptor 0 is stored as a non-NULL key.
        return p ? key_to_fd(p) : -ENOENT;
}

int fdset_iterate(FDSet *s, Iterator *i) {
        assert_se(s);
        assert_se(i);

        void *p;
        if (!set_iterate(as_set(s), i, &p))
                return -ENOENT;
        return key_to_fd(p);
}

unsigned fdset_size(FDSet *s) {
        return set_size(as_set(s));
}

bool fdset_isempty(FDSet *s) {
        return set_isempty(as_set(s));
}

int fdset_cloexec(FDSet *s, bool b) {
        assert_se(s);

        // Stops at the first failure; members already changed keep their new setting.
        for (void *p : set_items(as_set(s)))
                if (int r = fd_cloexec(key_to_fd(p), b); r < 0)
                        return r;
        return 0;
}

int fdset_to_array(FDSet *s, int **ret) {
        assert_se(s);
        assert_se(ret);

        unsigned m = fdset_size(s);
        // The count is returned as an int, so a larger one couldn't be told from an error.
        if (m > INT_MAX)
                return -ENOMEM;
        if (m == 0) {
                *ret = nullptr;
                return 0;
        }

        Owned<int, free> a{static_cast<int *>(malloc(sizeof(int) * m))};
        if (!a)
                return -ENOMEM;

        unsigned j = 0;
        for (void *p : set_items(as_set(s)))
                a.get()[j++] = key_to_fd(p);
        assert_se(j == m);

        *ret = TAKE_PTR(a);
        return static_cast<int>(m);
}

int fdset_close_others(FDSet *s) {
        assert_se(s);

        Owned<int, free> a;
        // An empty set gives a NULL array and n = 0, and then no descriptor above 2 is spared.
        int n = fdset_to_array(s, a.put());
        if (n < 0)
                return n;
        return close_all_fds(a.get(), n);
}

void fdset_close(FDSet *s, bool async) {
        // Asynchronously, one closer takes the whole set: a child per descriptor would let whoever sent
        // them (a notification message carries hundreds) make children faster than they are reaped.
        Owned<int, free> batch{async && s ? malloc_array<int>(fdset_size(s) + 1) : nullptr};
        size_t n = 0;
        // Each member leaves the set before it is closed, so the set never lists a closed
        // descriptor. A NULL set ends the loop at once, which lets fdset_free() take NULL.
        for (int fd; s && (fd = fdset_steal_first(s)) >= 0;) {
                // The path can only be looked up while the descriptor is open, and the lookup is
                // skipped when nobody would see the message.
                if (log_get_max_level() >= LOG_DEBUG) {
                        OwnedStr path;
                        (void) fd_get_path(fd, path.put());
                        log_debug("Closing set fd %i (%s)", fd, path ? path.get() : "n/a");
                }
                // Without memory for the batch, an asynchronous close falls back to one call per
                // descriptor rather than leaving any open.
                if (!async)
                        (void) close(fd);
                else if (batch)
                        batch.get()[n++] = fd;
                else
                        (void) asynchronous_close(fd);
        }
        asynchronous_close_many(batch.get(), n);
}

FDSet *fdset_free(FDSet *s) {
        // Has to come before set_free(), which drops the keys and leaves the descriptors open.
        fdset_close(s, false);
        set_free(as_set(s));
        return nullptr;
}

FDSet *fdset_free_async(FDSet *s) {
        fdset_close(s, true);
        set_free(as_set(s));
        return nullptr;
}
