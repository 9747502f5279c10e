// The resolve-and-act operations: resolve a path, then open, stat, test, unlink or open the parent
// of exactly the inode the resolution reached.
#include "chase.h"

#include "fileio.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "path-util.h"
#include "stat-util.h"

namespace {

using OwnedStr = Owned<char, free>;

// Flags that rule out the plain system call. The type checks rule it out too, so that they are
// never skipped.
constexpr ChaseFlags CHASE_NO_SHORTCUT_MASK = CHASE_REFUSE_AUTOFS | CHASE_SAFE_OWNERSHIP | CHASE_REFUSE_SYMLINKS |
                                              CHASE_PARENT | CHASE_MKDIR_0755 | CHASE_MUST_BE_DIRECTORY |
                                              CHASE_MUST_BE_REGULAR;

bool shortcut_root(const char *root, ChaseFlags flags, char **ret_path) {
        return empty_or_root(root) && !ret_path && !(flags & CHASE_NO_SHORTCUT_MASK);
}

bool shortcut_at(int dir_fd, ChaseFlags flags, char **ret_path) {
        return dir_fd == AT_FDCWD && !ret_path && !(flags & CHASE_NO_SHORTCUT_MASK);
}

mode_t open_mode(int open_flags) {
        return (open_flags & O_DIRECTORY) ? 0755 : 0644;
}

// The type checks of the caller's flags, on what was opened.
int verify_opened(int fd, ChaseFlags flags) {
        if (!(flags & (CHASE_MUST_BE_DIRECTORY | CHASE_MUST_BE_REGULAR)))
                return 0;

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (flags & CHASE_MUST_BE_DIRECTORY)
                return stat_verify_directory(&st);
        return stat_verify_regular(&st);
}

// Opens name (NULL or empty: the parent itself) below the resolved parent.
int open_below_parent(int parent_fd, const char *name, ChaseFlags chase_flags, int open_flags, OwnedStr &p,
                      char **ret_path) {
        int fd = xopenat_full(parent_fd, name, open_flags | O_NOFOLLOW, XOpenFlags(0), open_mode(open_flags));
        if (fd < 0)
                return fd;
        OwnedFd owned{fd};

        if (int r = verify_opened(owned.get(), chase_flags); r < 0)
                return r;

        if (ret_path)
                *ret_path = p.release();
        return owned.release();
}

// The plain open of the shortcut.
int open_shortcut(const char *path, ChaseFlags chase_flags, int open_flags) {
        return xopenat_full(AT_FDCWD, path, open_flags | ((chase_flags & CHASE_NOFOLLOW_LAST) ? O_NOFOLLOW : 0),
                            XOpenFlags(0), open_mode(open_flags));
}

constexpr ChaseFlags CHASE_MUST_BE_ANY = CHASE_MUST_BE_DIRECTORY | CHASE_MUST_BE_REGULAR;

} // namespace

int chase_and_open(const char *path, const char *root, ChaseFlags chase_flags, int open_flags, char **ret_path) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on

        if (shortcut_root(root, chase_flags, ret_path))
                return open_shortcut(path, chase_flags, open_flags);

        // The type checks are for the file opened, not for the parent the resolution stops at.
        OwnedStr p;
        OwnedFd parent;
        int r = chase(path, root, (chase_flags & ~CHASE_MUST_BE_ANY) | CHASE_PARENT, &out(p), parent.put());
        if (r < 0)
                return r;

        // With CHASE_EXTRACT_FILENAME the resolved path is the file name already.
        OwnedStr fname;
        const char *name = nullptr;
        if (chase_flags & CHASE_PARENT)
                name = nullptr;
        else if (chase_flags & CHASE_EXTRACT_FILENAME)
                name = p.get();
        else {
                r = chase_extract_filename(p.get(), root, &out(fname));
                if (r < 0)
                        return r;
                name = fname.get();
        }

        return open_below_parent(parent.get(), name, chase_flags, open_flags, p, ret_path);
}

int chase_and_openat(int dir_fd, const char *path, ChaseFlags chase_flags, int open_flags, char **ret_path) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on

        if (shortcut_at(dir_fd, chase_flags, ret_path))
                return open_shortcut(path, chase_flags, open_flags);

        OwnedStr p;
        OwnedFd parent;
        int r = chaseat(dir_fd, path, (chase_flags & ~CHASE_MUST_BE_ANY) | CHASE_PARENT, &out(p), parent.put());
        if (r < 0)
                return r;

        OwnedStr fname;
        if (!(chase_flags & CHASE_PARENT)) {
                r = path_extract_filename(p.get(), &out(fname));
                if (r < 0 && r != -EADDRNOTAVAIL)
                        return r;
        }

        return open_below_parent(parent.get(), fname.get(), chase_flags, open_flags, p, ret_path);
}

int chase_and_opendir(const char *path, const char *root, ChaseFlags chase_flags, char **ret_path, DIR **ret_dir) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_dir);

        if (shortcut_root(root, chase_flags, ret_path)) {
                DIR *d = opendir(path);
                if (!d)
                        return -errno;
                *ret_dir = d;
                return 0;
        }

        OwnedStr p;
        OwnedFd fd;
        int r = chase(path, root, chase_flags, ret_path ? &out(p) : nullptr, fd.put());
        if (r < 0)
                return r;

        DIR *d = xopendirat(fd.get(), ".", O_NOFOLLOW);
        if (!d)
                return -errno;

        if (ret_path)
                *ret_path = p.release();
        *ret_dir = d;
        return 0;
}

int chase_and_opendirat(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_path, DIR **ret_dir) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_dir);

        if (shortcut_at(dir_fd, chase_flags, ret_path)) {
                DIR *d = opendir(path);
                if (!d)
                        return -errno;
                *ret_dir = d;
                return 0;
        }

        OwnedStr p;
        OwnedFd fd;
        int r = chaseat(dir_fd, path, chase_flags, ret_path ? &out(p) : nullptr, fd.put());
        if (r < 0)
                return r;

        DIR *d = xopendirat(fd.get(), ".", O_NOFOLLOW);
        if (!d)
                return -errno;

        if (ret_path)
                *ret_path = p.release();
        *ret_dir = d;
        return 0;
}

int chase_and_stat(const char *path, const char *root, ChaseFlags chase_flags, char **ret_path, struct stat *ret_stat) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_stat);

        struct stat st;
        if (shortcut_root(root, chase_flags, ret_path)) {
                if (fstatat(AT_FDCWD, path, &st, (chase_flags & CHASE_NOFOLLOW_LAST) ? AT_SYMLINK_NOFOLLOW : 0) < 0)
                        return -errno;
                *ret_stat = st;
                return 0;
        }

        OwnedStr p;
        OwnedFd fd;
        int r = chase(path, root, chase_flags, ret_path ? &out(p) : nullptr, fd.put());
        if (r < 0)
                return r;
        if (fstat(fd.get(), &st) < 0)
                return -errno;

        if (ret_path)
                *ret_path = p.release();
        *ret_stat = st;
        return 0;
}

int chase_and_statat(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_path, struct stat *ret_stat) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on
        assert_se(ret_stat);

        struct stat st;
        if (shortcut_at(dir_fd, chase_flags, ret_path)) {
                if (fstatat(AT_FDCWD, path, &st, (chase_flags & CHASE_NOFOLLOW_LAST) ? AT_SYMLINK_NOFOLLOW : 0) < 0)
                        return -errno;
                *ret_stat = st;
                return 0;
        }

        OwnedStr p;
        OwnedFd fd;
        int r = chaseat(dir_fd, path, chase_flags, ret_path ? &out(p) : nullptr, fd.put());
        if (r < 0)
                return r;
        if (fstat(fd.get(), &st) < 0)
                return -errno;

        if (ret_path)
                *ret_path = p.release();
        *ret_stat = st;
        return 0;
}

int chase_and_access(const char *path, const char *root, ChaseFlags chase_flags, int access_mode, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on

        if (shortcut_root(root, chase_flags, ret_path)) {
                if (faccessat(AT_FDCWD, path, access_mode,
                              (chase_flags & CHASE_NOFOLLOW_LAST) ? AT_SYMLINK_NOFOLLOW : 0) < 0)
                        return -errno;
                return 0;
        }

        OwnedStr p;
        OwnedFd fd;
        int r = chase(path, root, chase_flags, ret_path ? &out(p) : nullptr, fd.put());
        if (r < 0)
                return r;
        if (r = access_fd(fd.get(), access_mode); r < 0)
                return r;

        if (ret_path)
                *ret_path = p.release();
        return 0;
}

int chase_and_accessat(int dir_fd, const char *path, ChaseFlags chase_flags, int access_mode, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on

        if (shortcut_at(dir_fd, chase_flags, ret_path)) {
                if (faccessat(AT_FDCWD, path, access_mode,
                              (chase_flags & CHASE_NOFOLLOW_LAST) ? AT_SYMLINK_NOFOLLOW : 0) < 0)
                        return -errno;
                return 0;
        }

        OwnedStr p;
        OwnedFd fd;
        int r = chaseat(dir_fd, path, chase_flags, ret_path ? &out(p) : nullptr, fd.put());
        if (r < 0)
                return r;
        if (r = access_fd(fd.get(), access_mode); r < 0)
                return r;

        if (ret_path)
                *ret_path = p.release();
        return 0;
}

int chase_and_fopen_unlocked(const char *path, const char *root, ChaseFlags chase_flags, const char *open_flags,
                             char **ret_path, FILE **ret_file) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on
        assert_se(open_flags);
        assert_se(ret_file);

        int mode_flags = fopen_mode_to_flags(open_flags);
        if (mode_flags < 0)
                return mode_flags;

        OwnedStr p;
        int r = chase_and_open(path, root, chase_flags, mode_flags, ret_path ? &out(p) : nullptr);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        if (r = take_fdopen_unlocked(fd, open_flags, ret_file); r < 0)
                return r;

        if (ret_path)
                *ret_path = p.release();
        return 0;
}

int chase_and_fopenat_unlocked(int dir_fd, const char *path, ChaseFlags chase_flags, const char *open_flags,
                               char **ret_path, FILE **ret_file) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on
        assert_se(open_flags);
        assert_se(ret_file);

        int mode_flags = fopen_mode_to_flags(open_flags);
        if (mode_flags < 0)
                return mode_flags;

        OwnedStr p;
        int r = chase_and_openat(dir_fd, path, chase_flags, mode_flags, ret_path ? &out(p) : nullptr);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        if (r = take_fdopen_unlocked(fd, open_flags, ret_file); r < 0)
                return r;

        if (ret_path)
                *ret_path = p.release();
        return 0;
}

namespace {

int unlink_below(int parent_fd, OwnedStr &p, int unlink_flags, char **ret_path) {
        OwnedStr fname;
        if (int r = path_extract_filename(p.get(), &out(fname)); r < 0)
                return r;

        if (unlinkat(parent_fd, fname.get(), unlink_flags) < 0)
                return -errno;

        if (ret_path)
                *ret_path = p.release();
        return 0;
}

} // namespace

int chase_and_unlink(const char *path, const char *root, ChaseFlags chase_flags, int unlink_flags, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on

        OwnedStr p;
        int r = chase_and_open(path, root, chase_flags | CHASE_PARENT | CHASE_NOFOLLOW_LAST,
                               O_PATH | O_DIRECTORY | O_CLOEXEC, &out(p));
        if (r < 0)
                return r;
        OwnedFd parent{r};

        return unlink_below(parent.get(), p, unlink_flags, ret_path);
}

int chase_and_unlinkat(int dir_fd, const char *path, ChaseFlags chase_flags, int unlink_flags, char **ret_path) {
        assert_se(path);
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP|CHASE_PARENT)));
        // clang-format on

        OwnedStr p;
        int r = chase_and_openat(dir_fd, path, chase_flags | CHASE_PARENT | CHASE_NOFOLLOW_LAST,
                                 O_PATH | O_DIRECTORY | O_CLOEXEC, &out(p));
        if (r < 0)
                return r;
        OwnedFd parent{r};

        return unlink_below(parent.get(), p, unlink_flags, ret_path);
}

int chase_and_open_parent(const char *path, const char *root, ChaseFlags chase_flags, char **ret_filename) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on

        int fd;
        int r = chase(path, root, chase_flags | CHASE_PARENT | CHASE_EXTRACT_FILENAME, ret_filename, &fd);
        if (r < 0)
                return r;
        return fd;
}

int chase_and_open_parent_at(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_filename) {
        // clang-format off
        assert_se(!(chase_flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on

        int fd;
        int r = chaseat(dir_fd, path, chase_flags | CHASE_PARENT | CHASE_EXTRACT_FILENAME, ret_filename, &fd);
        if (r < 0)
                return r;
        return fd;
}
