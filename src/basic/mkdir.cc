// Directory creation: one checked directory, missing parents, whole paths, paths below another root.
#include "mkdir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "chase.h"
#include "fd-util.h"
#include "fs-util.h"
#include "label.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "user-util.h"

// Creates directories through *at() calls relative to a descriptor, with the creating function
// passed in so that the plain and the labelling variants share one implementation. The mkdir_p and
// mkdir_parents families first make the missing parents, prefix by prefix, and
// mkdirat_safe_internal() handles each single directory, setting mode and owner on a new one and
// judging one that exists. mkdir_p_root_full() goes its own way: it recurses from the parent down,
// resolves each parent below a root and can stamp times or make subvolumes. Errors come back as
// negative errno values throughout.
int mkdirat_errno_wrapper(int dir_fd, const char *path, mode_t mode) {
        if (mkdirat(dir_fd, path, mode) < 0)
                return -errno;
        return 0;
}

int mkdirat_label(int dir_fd, const char *path, mode_t mode) {
        assert_se(path);

        // S_IFDIR tells the label code which type of file is coming, as the mode alone does not.
        int r = label_ops_pre(dir_fd, path, S_IFDIR | mode);
        if (r < 0)
                return r;

        r = mkdirat_errno_wrapper(dir_fd, path, mode);
        // Runs after a failed mkdirat() too, so that whatever the pre step set up is ended in both
        // cases. The creation error takes precedence over q.
        int q = label_ops_post(dir_fd, path, r >= 0);
        return r < 0 ? r : q;
}

// Shows a requested id in a refusal, "-" when none was asked for.
static const char *format_id(char *buf, uid_t id) {
        if (!uid_is_valid(id))
                return "-";
        // buf must hold DECIMAL_STR_MAX(uid_t) bytes.
        snprintf(buf, DECIMAL_STR_MAX(uid_t), "%u", static_cast<unsigned>(id));
        return buf;
}

int mkdirat_safe_internal(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                          mkdirat_func_t _mkdirat) {
        assert_se(path);
        assert_se(mode != MODE_INVALID);
        // mkdirat() itself has the same signature but returns -1 and sets errno. That -1 would
        // read as -EPERM here, and the -EEXIST branch below would never be taken.
        assert_se(_mkdirat && _mkdirat != mkdirat);

        // Both ids are brought to the one value that chown() takes as "leave unchanged".
        if (!uid_is_valid(uid))
                uid = static_cast<uid_t>(-1);
        if (!uid_is_valid(gid))
                gid = static_cast<gid_t>(-1);

        // Creating first and looking afterwards leaves no gap in which another process could make
        // the directory between a check and the call.
        int r = _mkdirat(dir_fd, path, mode);
        if (r >= 0)
                // mkdirat() applied the umask; the caller asked for exactly this mode.
                return chmod_and_chown_at(dir_fd, path, mode, uid, gid);
        if (r != -EEXIST)
                return r;

        struct stat st;
        // Looks at the entry itself, so that a symlink is seen as one and followed only if the
        // flag asks for it.
        if (fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) < 0)
                return -errno;

        if ((flags & MKDIR_SAFE_FOLLOW) && S_ISLNK(st.st_mode)) {
                OwnedStr p;
                r = chaseat(dir_fd, path, CHASE_NONEXISTENT, p.put(), nullptr);
                if (r < 0)
                        return r;
                // The link points to something that doesn't exist yet, so its target is created
                // instead. Dropping the follow flag ends the recursion after one level.
                if (r == 0)
                        return mkdirat_safe_internal(dir_fd, p.get(), mode, uid, gid,
                                                     static_cast<MkdirFlags>(flags & ~MKDIR_SAFE_FOLLOW), _mkdirat);
                // From here on st describes the target, and the checks below judge it rather than
                // the link.
                if (fstatat(dir_fd, p.get(), &st, AT_SYMLINK_NOFOLLOW) < 0)
                        return -errno;
        }

        // Ends before the type, mode and owner checks: whatever already stands there yields 0.
        // mkdirat_parents_internal() relies on this for parents that exist.
        if (flags & MKDIR_SAFE_ACCEPT_EXISTING)
                return 0;

        int level = (flags & MKDIR_SAFE_WARN) ? LOG_WARNING : LOG_DEBUG;

        // ENOTDIR, unlike the EEXIST of the next two refusals, is not forgiven by
        // mkdir_p_internal().
        if (!S_ISDIR(st.st_mode))
                return log_full_errno(level, SYNTHETIC_ERRNO(ENOTDIR),
                                      "Path \"%s\" already exists and is not a directory, refusing.", path);

        // Only extra permission bits count. For a requested 0755, an existing 0700 passes, while
        // 0775 leaves 0020 and is refused. Bits above 0777, such as the sticky bit, are ignored.
        if ((st.st_mode & 0777 & ~mode) != 0)
                return log_full_errno(level, SYNTHETIC_ERRNO(EEXIST),
                                      "Directory \"%s\" already exists, but has mode %04o that is too permissive "
                                      "(%04o was requested), refusing.",
                                      path, static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(mode));

        // An id that wasn't asked for matches any owner.
        if ((uid_is_valid(uid) && st.st_uid != uid) || (uid_is_valid(gid) && st.st_gid != gid)) {
                char u[DECIMAL_STR_MAX(uid_t)], g[DECIMAL_STR_MAX(gid_t)];
                return log_full_errno(level, SYNTHETIC_ERRNO(EEXIST),
                                      "Directory \"%s\" already exists, but is owned by %u:%u (%s:%s was requested), "
                                      "refusing.",
                                      path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                                      format_id(u, uid), format_id(g, gid));
        }

        return 0;
}

int mkdirat_safe(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags) {
        return mkdirat_safe_internal(dir_fd, path, mode, uid, gid, flags, mkdirat_errno_wrapper);
}

int mkdirat_safe_label(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags) {
        return mkdirat_safe_internal(dir_fd, path, mode, uid, gid, flags, mkdirat_label);
}

int mkdirat_parents_internal(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                             mkdirat_func_t _mkdirat) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(_mkdirat != mkdirat);

        // Also reached when mkdir_parents_internal() is given a path equal to its prefix: nothing
        // is left to create.
        if (isempty(path))
                return 0;
        if (!path_is_valid_full(path, false))
                return -ENOTDIR;

        // next is left at the end of the component before the last one: the parent part.
        const char *next = nullptr;
        int r = path_find_last_component(path, false, &next, nullptr);
        if (r <= 0)
                return r;
        // A single component, as in "foo" or "/foo", has no parent to create.
        if (next == path)
                return 0;

        OwnedStr parent{strndup(path, next - path)};
        if (!parent)
                return -ENOMEM;

        // Shortcut for the common case that the parent is there already. A negative result, such
        // as -ENOENT, falls through to the loop, which creates what is missing or reports the
        // error.
        r = is_dir_at(dir_fd, parent.get(), true);
        if (r > 0)
                return 0;
        if (r == 0)
                return -ENOTDIR;

        // Each prefix of the original text, so that a leading "/" stays.
        const char *p = parent.get();
        for (;;) {
                const char *e;
                // Moves p past the component, sets e to its start and returns its length, or 0 at
                // the end.
                int n = path_find_first_component(&p, false, &e);
                if (n < 0)
                        return n;
                if (n == 0)
                        return 0;

                // For path "/a/b/c" the parent is "/a/b", and the rounds create "/a" and then
                // "/a/b". The order matters, since mkdirat() makes only the last component.
                OwnedStr prefix{strndup(parent.get(), e + n - parent.get())};
                if (!prefix)
                        return -ENOMEM;

                // Mode and owner are applied only to parents created here; existing ones keep
                // theirs.
                r = mkdirat_safe_internal(dir_fd, prefix.get(), mode, uid, gid, flags | MKDIR_SAFE_ACCEPT_EXISTING,
                                          _mkdirat);
                if (r < 0 && r != -EEXIST)
                        return r;
        }
}

int mkdirat_parents(int dir_fd, const char *path, mode_t mode) {
        return mkdirat_parents_internal(dir_fd, path, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                        static_cast<MkdirFlags>(0), mkdirat_errno_wrapper);
}

int mkdirat_parents_label(int dir_fd, const char *path, mode_t mode) {
        return mkdirat_parents_internal(dir_fd, path, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                        static_cast<MkdirFlags>(0), mkdirat_label);
}

int mkdir_parents_internal(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                           mkdirat_func_t _mkdirat) {
        assert_se(path);
        assert_se(_mkdirat != mkdirat);

        if (!prefix)
                return mkdirat_parents_internal(AT_FDCWD, path, mode, uid, gid, flags, _mkdirat);

        // With prefix "/run" and path "/run/a/b", rest is "a/b", so only "/run/a" may be created.
        // A path outside the prefix is refused with -EINVAL.
        const char *rest = path_startswith_full(path, prefix, PATH_PREFIX_REFUSE_DOT_DOT);
        if (!rest)
                return -EINVAL;

        // The prefix itself is never created: if it is missing, the call fails. O_PATH is enough,
        // as the descriptor serves only as a base for *at() calls.
        OwnedFd fd{open(prefix, O_PATH | O_CLOEXEC | O_DIRECTORY)};
        if (!fd)
                return -errno;

        return mkdirat_parents_internal(fd.get(), rest, mode, uid, gid, flags, _mkdirat);
}

int mkdir_parents_safe(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags) {
        return mkdir_parents_internal(prefix, path, mode, uid, gid, flags, mkdirat_errno_wrapper);
}

int mkdir_parents_safe_label(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid,
                             MkdirFlags flags) {
        return mkdir_parents_internal(prefix, path, mode, uid, gid, flags, mkdirat_label);
}

int mkdir_p_internal(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                     mkdirat_func_t _mkdirat) {
        assert_se(_mkdirat != mkdirat);

        // Symlinks among the parents are followed whatever the caller's flags say; for the last
        // component those flags decide.
        int r = mkdir_parents_internal(prefix, path, mode, uid, gid, flags | MKDIR_SAFE_FOLLOW, _mkdirat);
        if (r < 0)
                return r;

        // Any id or flag needs the checking variant. Note that path is used whole here, not
        // relative to prefix.
        if (uid_is_valid(uid) || uid_is_valid(gid) || flags != 0) {
                // An existing directory of the wrong mode or owner has been logged; it is still usable.
                r = mkdirat_safe_internal(AT_FDCWD, path, mode, uid, gid, flags, _mkdirat);
                if (r < 0 && r != -EEXIST)
                        return r;
                return 0;
        }

        r = _mkdirat(AT_FDCWD, path, mode);
        // Something exists already: a directory, or a symlink to one, counts as success, anything
        // else as a failure.
        if (r == -EEXIST)
                return is_dir(path, true) > 0 ? 0 : -EEXIST;
        return r < 0 ? r : 0;
}

int mkdir_p(const char *path, mode_t mode) {
        return mkdir_p_internal(nullptr, path, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                static_cast<MkdirFlags>(0), mkdirat_errno_wrapper);
}

int mkdir_p_safe(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags) {
        return mkdir_p_internal(prefix, path, mode, uid, gid, flags, mkdirat_errno_wrapper);
}

int mkdir_p_label(const char *path, mode_t mode) {
        return mkdir_p_internal(nullptr, path, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                static_cast<MkdirFlags>(0), mkdirat_label);
}
// Returns 1 when the last component was created and 0 when it existed. Mode, owner and stamp go
// only to directories created here, at whatever depth.
int mkdir_p_root_full(const char *root, const char *p, uid_t uid, gid_t gid, mode_t m, usec_t ts, char **subvolumes) {
        assert_se(p);

        OwnedFd dfd;
        OwnedStr pp;
        int r = path_extract_directory(p, pp.put());
        if (r == -EADDRNOTAVAIL) // "/": nothing to create
                return 0;
        // p is a bare file name, so its parent is the current directory.
        if (r == -EDESTADDRREQ) {
                dfd.reset(open(".", O_CLOEXEC | O_DIRECTORY));
                if (!dfd)
                        return -errno;
        } else if (r < 0)
                return r;
        else {
                // Parents come first, down from the top: for "/a/b/c" the calls nest until "/a" is
                // made, then "/a/b", then "/a/b/c". Whether a parent was new (1) or not (0) makes
                // no difference here.
                r = mkdir_p_root_full(root, pp.get(), uid, gid, m, ts, subvolumes);
                if (r < 0)
                        return r;

                // Resolved below root, so a symlink among the parents can't lead outside it.
                r = chase_and_open(pp.get(), root, CHASE_PREFIX_ROOT, O_CLOEXEC | O_DIRECTORY, nullptr);
                if (r < 0)
                        return r;
                dfd.reset(r);
        }

        OwnedStr f;
        r = path_extract_filename(p, f.put());
        if (r == -EADDRNOTAVAIL)
                return 0;
        if (r < 0)
                return r;

        // Matched against the whole path p of the present level, so a parent can become a
        // subvolume while its child is a plain directory.
        if (path_strv_contains(subvolumes, p))
                r = btrfs_subvol_make_fallback(dfd.get(), f.get(), m);
        else
                r = mkdirat_errno_wrapper(dfd.get(), f.get(), m);
        // An existing entry is left untouched: neither stamp nor owner is applied below.
        if (r == -EEXIST)
                return 0;
        if (r < 0)
                return r;

        OwnedFd nfd;
        if (ts != USEC_INFINITY) {
                // O_NOFOLLOW and O_DIRECTORY make this fail if the new name has meanwhile been
                // replaced by a symlink or another kind of file.
                nfd.reset(openat(dfd.get(), f.get(), O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
                if (!nfd)
                        return -errno;

                // The parent's contents changed "at" the stamp too; its access time is not ours to set.
                struct timespec t[2];
                t[0].tv_sec = 0;
                t[0].tv_nsec = UTIME_OMIT;
                timespec_store(&t[1], ts);
                // Has to follow the creation, which sets the parent's modification time to now.
                // That also restores the stamp on a parent this call made one level up.
                if (futimens(dfd.get(), t) < 0)
                        return -errno;

                // The new directory gets the stamp for both its access and its modification time.
                t[0] = t[1];
                if (futimens(nfd.get(), t) < 0)
                        return -errno;
        }

        if (uid_is_valid(uid) || uid_is_valid(gid)) {
                // Already open if a stamp was set above.
                if (!nfd) {
                        nfd.reset(openat(dfd.get(), f.get(), O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
                        if (!nfd)
                                return -errno;
                }
                if (fchown(nfd.get(), uid_is_valid(uid) ? uid : static_cast<uid_t>(-1),
                           uid_is_valid(gid) ? gid : static_cast<gid_t>(-1)) < 0)
                        return -errno;
        }

        return 1;
}
