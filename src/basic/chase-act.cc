// The resolve-and-act operations: resolve a path, then open, stat, test, unlink or open the parent
// of exactly the inode the resolution reached.
#include "chase.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"

namespace {

// Flags that rule out the plain system call. The type checks rule it out too, so that they are
// never skipped.
constexpr ChaseFlags CHASE_NO_SHORTCUT_MASK = CHASE_REFUSE_AUTOFS | CHASE_SAFE_OWNERSHIP | CHASE_REFUSE_SYMLINKS |
                                              CHASE_PARENT | CHASE_MKDIR_0755 | CHASE_MUST_BE_DIRECTORY |
                                              CHASE_MUST_BE_REGULAR;

constexpr ChaseFlags CHASE_MUST_BE_ANY = CHASE_MUST_BE_DIRECTORY | CHASE_MUST_BE_REGULAR;

// Where a member resolves: below a root given as a path (chase), or relative to a directory
// descriptor (chaseat). Each operation is written once over this.
struct Where {
        const char *root = nullptr;
        int dir_fd = AT_FDCWD;
        bool at = false;

        static Where below(const char *root) { return {root, AT_FDCWD, false}; }
        static Where from(int dir_fd) { return {nullptr, dir_fd, true}; }

        // Nothing special asked for: the plain call relative to the working directory does.
        bool shortcut(ChaseFlags flags, char **ret_path) const {
                bool plain = at ? dir_fd == AT_FDCWD : empty_or_root(root);
                return plain && !ret_path && !(flags & CHASE_NO_SHORTCUT_MASK);
        }

        int resolve(const char *path, ChaseFlags flags, char **ret_path, int *ret_fd) const {
                return at ? chaseat(dir_fd, path, flags, ret_path, ret_fd) : chase(path, root, flags, ret_path, ret_fd);
        }
};

// Resolves, runs act on the descriptor of the result, and hands out the resolved path only when
// act succeeded. Returns act's result.
template <class Act>
int resolve_and_act(const Where &w, const char *path, ChaseFlags flags, char **ret_path, Act act) {
        OwnedStr p;
        OwnedFd fd;
        int r = w.resolve(path, flags, ret_path ? p.put() : nullptr, fd.put());
        if (r < 0)
                return r;
        if (r = act(fd.get()); r < 0)
                return r;

        if (ret_path)
                *ret_path = TAKE_PTR(p);
        return r;
}

int at_flags(ChaseFlags flags) {
        return (flags & CHASE_NOFOLLOW_LAST) ? AT_SYMLINK_NOFOLLOW : 0;
}

mode_t open_mode(int open_flags) {
        return (open_flags & O_DIRECTORY) ? 0755 : 0644;
}

// The type checks of the caller's flags, on what was opened.
int verify_opened(int fd, ChaseFlags flags) {
        if (!(flags & CHASE_MUST_BE_ANY))
                return 0;

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (flags & CHASE_MUST_BE_DIRECTORY)
                return stat_verify_directory(&st);
        return stat_verify_regular(&st);
}

int open_impl(const Where &w, const char *path, ChaseFlags chase_flags, int open_flags, char **ret_path) {
        if (w.shortcut(chase_flags, ret_path))
                return xopenat_full(AT_FDCWD, path, open_flags | ((chase_flags & CHASE_NOFOLLOW_LAST) ? O_NOFOLLOW : 0),
                                    XOpenFlags(0), open_mode(open_flags));

        // The type checks are for the file opened, not for the parent the resolution stops at.
        OwnedStr p;
        OwnedFd parent;
        int r = w.resolve(path, (chase_flags & ~CHASE_MUST_BE_ANY) | CHASE_PARENT, p.put(), parent.put());
        if (r < 0)
                return r;

        // The name to open below the parent; none opens the parent itself (the caller's CHASE_PARENT).
        // With CHASE_EXTRACT_FILENAME the resolved path is the file name already.
        OwnedStr fname;
        const char *name = nullptr;
        if (chase_flags & CHASE_PARENT)
                name = nullptr;
        else if (!w.at && (chase_flags & CHASE_EXTRACT_FILENAME))
                name = p.get();
        else if (!w.at) {
                if (r = chase_extract_filename(p.get(), w.root, fname.put()); r < 0)
                        return r;
                name = fname.get();
        } else {
                r = path_extract_filename(p.get(), fname.put());
                if (r < 0 && r != -EADDRNOTAVAIL)
                        return r;
                name = fname.get();
        }

        r = xopenat_full(parent.get(), name, open_flags | O_NOFOLLOW, XOpenFlags(0), open_mode(open_flags));
        if (r < 0)
                return r;
        OwnedFd fd{r};
        if (r = verify_opened(fd.get(), chase_flags); r < 0)
                return r;

        if (ret_path)
                *ret_path = TAKE_PTR(p);
        return TAKE_FD(fd);
}

int opendir_impl(const Where &w, const char *path, ChaseFlags chase_flags, char **ret_path, DIR **ret_dir) {
        auto hand_out = [&](DIR *d) {
                if (!d)
                        return -errno;
                *ret_dir = d;
                return 0;
        };

        if (w.shortcut(chase_flags, ret_path))
                return hand_out(xopendirat(AT_FDCWD, path, 0));
        return resolve_and_act(w, path, chase_flags, ret_path,
                               [&](int fd) { return hand_out(xopendirat(fd, ".", O_NOFOLLOW)); });
}

int stat_impl(const Where &w, const char *path, ChaseFlags chase_flags, char **ret_path, struct stat *ret_stat) {
        struct stat st;
        auto hand_out = [&](int r) {
                if (r < 0)
                        return -errno;
                *ret_stat = st;
                return 0;
        };

        if (w.shortcut(chase_flags, ret_path))
                return hand_out(fstatat(AT_FDCWD, path, &st, at_flags(chase_flags)));
        return resolve_and_act(w, path, chase_flags, ret_path, [&](int fd) { return hand_out(fstat(fd, &st)); });
}

int access_impl(const Where &w, const char *path, ChaseFlags chase_flags, int access_mode, char **ret_path) {
        if (w.shortcut(chase_flags, ret_path))
                return faccessat(AT_FDCWD, path, access_mode, at_flags(chase_flags)) < 0 ? -errno : 0;
        return resolve_and_act(w, path, chase_flags, ret_path, [&](int fd) { return access_fd(fd, access_mode); });
}

int fopen_unlocked_impl(const Where &w, const char *path, ChaseFlags chase_flags, const char *open_flags,
                        char **ret_path, FILE **ret_file) {
        int mode_flags = fopen_mode_to_flags(open_flags);
        if (mode_flags < 0)
                return mode_flags;

        OwnedStr p;
        int r = open_impl(w, path, chase_flags, mode_flags, ret_path ? p.put() : nullptr);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        if (r = take_fdopen_unlocked(fd, open_flags, ret_file); r < 0)
                return r;

        if (ret_path)
                *ret_path = TAKE_PTR(p);
        return 0;
}

int unlink_impl(const Where &w, const char *path, ChaseFlags chase_flags, int unlink_flags, char **ret_path) {
        // A symlink as the last component is removed itself, never what it points to.
        OwnedStr p;
        int r = open_impl(w, path, chase_flags | CHASE_PARENT | CHASE_NOFOLLOW_LAST, O_PATH | O_DIRECTORY | O_CLOEXEC,
                          p.put());
        if (r < 0)
                return r;
        OwnedFd parent{r};

        OwnedStr fname;
        if (r = path_extract_filename(p.get(), fname.put()); r < 0)
                return r;
        if (unlinkat(parent.get(), fname.get(), unlink_flags) < 0)
                return -errno;

        if (ret_path)
                *ret_path = TAKE_PTR(p);
        return 0;
}

int open_parent_impl(const Where &w, const char *path, ChaseFlags chase_flags, char **ret_filename) {
        int fd;
        int r = w.resolve(path, chase_flags | CHASE_PARENT | CHASE_EXTRACT_FILENAME, ret_filename, &fd);
        if (r < 0)
                return r;
        return fd;
}

} // namespace

// The assertions stay in each member: their texts name the flags each one refuses.

int chase_and_open(const char *path, const char *root, ChaseFlags chase_flags, int open_flags, char **ret_path) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        return open_impl(Where::below(root), path, chase_flags, open_flags, ret_path);
}

int chase_and_openat(int dir_fd, const char *path, ChaseFlags chase_flags, int open_flags, char **ret_path) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        return open_impl(Where::from(dir_fd), path, chase_flags, open_flags, ret_path);
}

int chase_and_opendir(const char *path, const char *root, ChaseFlags chase_flags, char **ret_path, DIR **ret_dir) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_dir);
        return opendir_impl(Where::below(root), path, chase_flags, ret_path, ret_dir);
}

int chase_and_opendirat(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_path, DIR **ret_dir) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_dir);
        return opendir_impl(Where::from(dir_fd), path, chase_flags, ret_path, ret_dir);
}

int chase_and_stat(const char *path, const char *root, ChaseFlags chase_flags, char **ret_path, struct stat *ret_stat) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_stat);
        return stat_impl(Where::below(root), path, chase_flags, ret_path, ret_stat);
}

int chase_and_statat(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_path, struct stat *ret_stat) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_stat);
        return stat_impl(Where::from(dir_fd), path, chase_flags, ret_path, ret_stat);
}

int chase_and_access(const char *path, const char *root, ChaseFlags chase_flags, int access_mode, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        return access_impl(Where::below(root), path, chase_flags, access_mode, ret_path);
}

int chase_and_accessat(int dir_fd, const char *path, ChaseFlags chase_flags, int access_mode, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        return access_impl(Where::from(dir_fd), path, chase_flags, access_mode, ret_path);
}

int chase_and_fopen_unlocked(const char *path, const char *root, ChaseFlags chase_flags, const char *open_flags,
                             char **ret_path, FILE **ret_file) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on
        assert_se(open_flags);
        assert_se(ret_file);
        return fopen_unlocked_impl(Where::below(root), path, chase_flags, open_flags, ret_path, ret_file);
}

int chase_and_fopenat_unlocked(int dir_fd, const char *path, ChaseFlags chase_flags, const char *open_flags,
                               char **ret_path, FILE **ret_file) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on
        assert_se(open_flags);
        assert_se(ret_file);
        return fopen_unlocked_impl(Where::from(dir_fd), path, chase_flags, open_flags, ret_path, ret_file);
}

int chase_and_unlink(const char *path, const char *root, ChaseFlags chase_flags, int unlink_flags, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on
        return unlink_impl(Where::below(root), path, chase_flags, unlink_flags, ret_path);
}

int chase_and_unlinkat(int dir_fd, const char *path, ChaseFlags chase_flags, int unlink_flags, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on
        return unlink_impl(Where::from(dir_fd), path, chase_flags, unlink_flags, ret_path);
}

int chase_and_open_parent(const char *path, const char *root, ChaseFlags chase_flags, char **ret_filename) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        return open_parent_impl(Where::below(root), path, chase_flags, ret_filename);
}

int chase_and_open_parent_at(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_filename) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        return open_parent_impl(Where::from(dir_fd), path, chase_flags, ret_filename);
}
