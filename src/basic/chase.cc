// Path resolution under an alternative root, one component at a time.
#include "chase.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <linux/magic.h>
#include <linux/openat2.h>

#include <utility>

#include "alloc-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "glyph-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "user-util.h"

namespace {

// True when no component is left in the remainder.
bool remainder_is_empty(const char *todo) {
        const char *p = todo;
        return path_find_first_component(&p, true, nullptr) == 0;
}

int log_autofs_mount_point(int fd, const char *path, ChaseFlags flags) {
        if (!(flags & CHASE_LOG_REFUSALS) || log_get_max_level() < LOG_WARNING)
                return -EREMOTE;

        OwnedStr n;
        (void) fd_get_path(fd, n.put());
        return log_warning_errno(SYNTHETIC_ERRNO(EREMOTE),
                                 "Detected autofs mount point %s during canonicalization of %s.", strna(n.get()), path);
}

int log_prohibited_symlink(int fd, ChaseFlags flags) {
        if (!(flags & CHASE_LOG_REFUSALS) || log_get_max_level() < LOG_WARNING)
                return -EREMCHG;

        OwnedStr n;
        (void) fd_get_path(fd, n.put());
        return log_warning_errno(SYNTHETIC_ERRNO(EREMCHG),
                                 "Detected symlink where not symlink is allowed at %s, refusing.", strna(n.get()));
}

// Opens and stats ".." of fd.
int open_dotdot(int fd, OwnedFd &ret_fd, struct stat *ret_st) {
        OwnedFd p{openat(fd, "..", O_PATH | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY)};
        if (!p)
                return -errno;
        if (fstat(p.get(), ret_st) < 0)
                return -errno;
        ret_fd = std::move(p);
        return 0;
}

// Appends one name to the resolved prefix (NULL: empty).
int prefix_append(OwnedStr &done, const char *name, size_t n) {
        OwnedStr c{strndup(name, n)};
        if (!c)
                return -ENOMEM;
        if (!path_extend(inout(done), c.get()))
                return -ENOMEM;
        return 0;
}

int prefix_set(OwnedStr &done, bool absolute) {
        if (!absolute) {
                done.reset();
                return 0;
        }
        done.reset(strdup("/"));
        return done ? 0 : -ENOMEM;
}

} // namespace

bool unsafe_transition(const struct stat *a, const struct stat *b) {
        assert_se(a);
        assert_se(b);

        // Leaving a root-owned directory is always fine; anything else may only lead to the same owner.
        if (a->st_uid == 0)
                return false;
        return a->st_uid != b->st_uid;
}

int log_unsafe_transition(int fd_a, int fd_b, const char *path, ChaseFlags flags) {
        if (!(flags & CHASE_LOG_REFUSALS) || log_get_max_level() < LOG_WARNING)
                return -ENOLINK;

        OwnedStr n1, n2, user_a, user_b;
        struct stat st;

        (void) fd_get_path(fd_a, n1.put());
        (void) fd_get_path(fd_b, n2.put());
        if (fstat(fd_a, &st) >= 0)
                user_a.reset(uid_to_name(st.st_uid));
        if (fstat(fd_b, &st) >= 0)
                user_b.reset(uid_to_name(st.st_uid));

        return log_warning_errno(SYNTHETIC_ERRNO(ENOLINK),
                                 "Detected unsafe path transition %s (owned by %s) %s %s (owned by %s) during "
                                 "canonicalization of %s.",
                                 strna(n1.get()), strna(user_a.get()), special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                                 strna(n2.get()), strna(user_b.get()), path);
}

// One resolution's working state.
namespace {

struct Resolution {
        ChaseFlags flags;
        const char *path; // the input, for messages
        OwnedStr buffer;  // holds the remainder
        const char *todo = nullptr;
        OwnedStr done; // the resolved prefix; NULL while empty
        OwnedFd fd, root_fd;
        struct stat st {};
        bool need_absolute = false;
        bool append_trail_slash = false;
        bool exists = true;
        bool parent_exit = false;
};

// Writes the path of a finished resolution: the prefix, or its file name.
int finish_path(Resolution &c, char **ret_path) {
        if ((c.flags & CHASE_EXTRACT_FILENAME) && c.done) {
                OwnedStr f;
                int r = path_extract_filename(c.done.get(), f.put());
                if (r == -EADDRNOTAVAIL)
                        c.done.reset();
                else if (r < 0)
                        return r;
                else
                        c.done = std::move(f);
        }
        if (!c.done) {
                c.done.reset(strdup(c.append_trail_slash ? "./" : "."));
                if (!c.done)
                        return -ENOMEM;
        }
        *ret_path = TAKE_PTR(c.done);
        return 0;
}

// A CHASE_STEP step was taken: the prefix with what remains.
int step_path(Resolution &c, char **ret_path) {
        const char *base = c.done ? c.done.get() : (c.append_trail_slash ? "./" : ".");
        const char *next = c.todo, *e;
        int r = path_find_first_component(&next, true, &e);
        if (r < 0)
                return r;

        char *p = r > 0 ? path_join(base, e) : strdup(base);
        if (!p)
                return -ENOMEM;
        *ret_path = p;
        return 0;
}

// Handles "..". Returns 0 to go on, 1 when the resolution ends here (a step, or a parent exit).
int chase_dot_dot(Resolution &c, bool *ret_step) {
        *ret_step = false;

        bool at_start = !c.done || streq(c.done.get(), "/");
        if (at_start && (c.flags & CHASE_AT_RESOLVE_IN_ROOT)) {
                *ret_step = c.flags & CHASE_STEP;
                return *ret_step;
        }

        OwnedFd parent;
        struct stat st_parent;
        if (int r = open_dotdot(c.fd.get(), parent, &st_parent); r < 0)
                return r;

        if (stat_inode_same(&st_parent, &c.st)) {
                int r = path_is_root_at(c.fd.get(), nullptr);
                if (r < 0)
                        return r;
                if (r > 0) {
                        *ret_step = c.flags & CHASE_STEP;
                        return *ret_step;
                }
        }

        // A relative result never keeps "..": climbing above the start is refused.
        OwnedStr d;
        int r = path_extract_directory(c.done.get() ? c.done.get() : "", d.put());
        if (r >= 0)
                c.done = std::move(d);
        else if (r == -EDESTADDRREQ)
                c.done.reset();
        else
                return r;

        if (c.flags & CHASE_STEP) {
                *ret_step = true;
                return 1;
        }

        if ((c.flags & CHASE_SAFE_OWNERSHIP) && unsafe_transition(&c.st, &st_parent))
                return log_unsafe_transition(c.fd.get(), parent.get(), c.path, c.flags);

        if ((c.flags & CHASE_PARENT) && remainder_is_empty(c.todo)) {
                // The wanted result is the directory we climbed to; its parent is one more step up.
                // When that is the starting directory (or the root we resolve in), the result is "."
                // and, as for any path without components, its own parent: never one above it.
                if (!c.done) {
                        c.fd = std::move(parent);
                        c.st = st_parent;
                        c.parent_exit = true;
                        return 1;
                }

                OwnedFd grandparent;
                struct stat st_grandparent;
                if (int k = open_dotdot(parent.get(), grandparent, &st_grandparent); k < 0)
                        return k;
                if ((c.flags & CHASE_SAFE_OWNERSHIP) && unsafe_transition(&st_parent, &st_grandparent))
                        return log_unsafe_transition(parent.get(), grandparent.get(), c.path, c.flags);

                c.fd = std::move(grandparent);
                c.st = st_grandparent;
                c.parent_exit = true;
                return 1;
        }

        c.fd = std::move(parent);
        c.st = st_parent;
        return 0;
}

// A component that does not exist. Returns 0 with *child set to a new directory (CHASE_MKDIR_0755),
// 1 when the resolution ends here, or -errno.
int chase_missing(Resolution &c, const char *name, size_t n, OwnedFd &child) {
        if (!remainder_is_empty(c.todo)) {
                if (!path_is_valid_full(c.todo, false))
                        return -ENOENT;

                if (c.flags & CHASE_MKDIR_0755) {
                        OwnedStr nm{strndup(name, n)};
                        if (!nm)
                                return -ENOMEM;
                        int fd = xopenat_full(c.fd.get(), nm.get(),
                                              O_DIRECTORY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, XOpenFlags(0),
                                              0755);
                        if (fd < 0)
                                return fd;
                        child.reset(fd);
                        return 0;
                }
                if (!(c.flags & CHASE_NONEXISTENT))
                        return -ENOENT;

                if (int r = prefix_append(c.done, name, n); r < 0)
                        return r;
                if (!path_extend(inout(c.done), c.todo))
                        return -ENOMEM;
                c.exists = false;
                return 1;
        }

        if (c.flags & CHASE_PARENT) {
                c.parent_exit = true;
                if (int r = prefix_append(c.done, name, n); r < 0)
                        return r;
                return 1;
        }
        if (c.flags & CHASE_NONEXISTENT) {
                if (int r = prefix_append(c.done, name, n); r < 0)
                        return r;
                c.exists = false;
                return 1;
        }
        return -ENOENT;
}

// Sets up the remainder, the prefix and the starting and root directories.
int chase_start(Resolution &c, int dir_fd, const char *path, ChaseFlags flags) {
        c.path = path;
        c.buffer.reset(strdup(path));
        if (!c.buffer)
                return -ENOMEM;
        c.todo = c.buffer.get();

        if (dir_fd == AT_FDCWD)
                c.need_absolute = path_is_absolute(path);
        else {
                int r = path_is_root_at(dir_fd, nullptr);
                if (r < 0)
                        return r;
                c.need_absolute = r > 0;
        }
        if (int r = prefix_set(c.done, c.need_absolute); r < 0)
                return r;

        // An absolute path with a real directory descriptor is still resolved below it.
        c.fd.reset(openat(dir_fd, c.need_absolute ? "/" : ".", O_PATH | O_CLOEXEC | O_DIRECTORY));
        if (!c.fd)
                return -errno;
        if (fstat(c.fd.get(), &c.st) < 0)
                return -errno;

        if (dir_fd >= 0 && (flags & CHASE_AT_RESOLVE_IN_ROOT))
                c.root_fd.reset(openat(dir_fd, ".", O_PATH | O_CLOEXEC | O_DIRECTORY));
        else
                c.root_fd.reset(open("/", O_PATH | O_CLOEXEC | O_DIRECTORY));
        if (!c.root_fd)
                return -errno;
        return 0;
}

// The refusals on the way to the next inode.
int check_child(Resolution &c, int child_fd, const struct stat *st_child) {
        if ((c.flags & CHASE_SAFE_OWNERSHIP) && unsafe_transition(&c.st, st_child))
                return log_unsafe_transition(c.fd.get(), child_fd, c.path, c.flags);

        if (c.flags & CHASE_REFUSE_AUTOFS) {
                int r = is_fs_type_at(child_fd, nullptr, AUTOFS_SUPER_MAGIC);
                if (r < 0)
                        return r;
                if (r > 0)
                        return log_autofs_mount_point(child_fd, c.path, c.flags);
        }
        return 0;
}

// Follows the symlink child_fd. Returns 0 to go on, 1 when that was a CHASE_STEP step, or -errno.
int chase_symlink(Resolution &c, int child_fd, const struct stat *st_child, unsigned *max_follow) {
        if (c.flags & CHASE_REFUSE_SYMLINKS)
                return log_prohibited_symlink(child_fd, c.flags);

        if (--*max_follow == 0)
                return -ELOOP;

        OwnedStr target;
        if (int r = readlinkat_malloc(child_fd, "", target.put()); r < 0)
                return r;
        if (isempty(target.get()))
                return -EINVAL;

        if (path_is_absolute(target.get())) {
                // Absolute links start over at the root we resolve in.
                int fd = fd_reopen(c.root_fd.get(), O_PATH | O_CLOEXEC | O_DIRECTORY);
                if (fd < 0)
                        return fd;
                c.fd.reset(fd);
                if (fstat(c.fd.get(), &c.st) < 0)
                        return -errno;

                if ((c.flags & CHASE_SAFE_OWNERSHIP) && unsafe_transition(st_child, &c.st))
                        return log_unsafe_transition(child_fd, c.fd.get(), c.path, c.flags);

                if (!(c.flags & CHASE_AT_RESOLVE_IN_ROOT))
                        c.need_absolute = true;
                if (int r = prefix_set(c.done, c.need_absolute); r < 0)
                        return r;
        }

        // A relative target continues in the directory that holds the link.
        OwnedStr joined{path_join(target.get(), c.todo)};
        if (!joined)
                return -ENOMEM;
        c.buffer = std::move(joined);
        c.todo = c.buffer.get();

        return (c.flags & CHASE_STEP) ? 1 : 0;
}

// The trailing slash and the type checks of a result that exists.
int finish_existing(Resolution &c) {
        if (!c.parent_exit && c.append_trail_slash) {
                if (!c.done) {
                        c.done.reset(strdup("./"));
                        if (!c.done)
                                return -ENOMEM;
                } else if (!endswith(c.done.get(), "/") && !strextend(inout(c.done), "/"))
                        return -ENOMEM;
        }

        if (c.flags & CHASE_MUST_BE_DIRECTORY)
                if (int r = stat_verify_directory(&c.st); r < 0)
                        return r;
        if (c.flags & CHASE_MUST_BE_REGULAR)
                if (int r = stat_verify_regular(&c.st); r < 0)
                        return r;
        return 0;
}

} // namespace

int chaseat(int dir_fd, const char *path, ChaseFlags flags, char **ret_path, int *ret_fd) {
        // clang-format off
        assert_se(!(flags & CHASE_PREFIX_ROOT));
        assert_se(!FLAGS_SET(flags, CHASE_MUST_BE_DIRECTORY|CHASE_MUST_BE_REGULAR));
        assert_se(!FLAGS_SET(flags, CHASE_STEP|CHASE_EXTRACT_FILENAME));
        assert_se(!FLAGS_SET(flags, CHASE_TRAIL_SLASH|CHASE_EXTRACT_FILENAME));
        assert_se(!(flags & CHASE_MKDIR_0755) || (flags & (CHASE_NONEXISTENT|CHASE_PARENT)));
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(!ret_fd || !(flags & (CHASE_NONEXISTENT|CHASE_STEP)));
        // clang-format on

        if (isempty(path))
                path = ".";

        if (flags & CHASE_AT_RESOLVE_IN_ROOT) {
                int r = dir_fd == AT_FDCWD ? 1 : path_is_root_at(dir_fd, nullptr);
                if (r < 0)
                        return r;
                if (r > 0)
                        flags = flags & ~CHASE_AT_RESOLVE_IN_ROOT;
        }

        // Only a descriptor wanted and nothing to check on the way: the kernel resolves it. The type
        // checks and the trailing-slash rule need the full walk.
        constexpr ChaseFlags need_walk = CHASE_NONEXISTENT | CHASE_REFUSE_AUTOFS | CHASE_SAFE_OWNERSHIP | CHASE_STEP |
                                         CHASE_AT_RESOLVE_IN_ROOT | CHASE_REFUSE_SYMLINKS | CHASE_PARENT |
                                         CHASE_MKDIR_0755 | CHASE_MUST_BE_DIRECTORY | CHASE_MUST_BE_REGULAR |
                                         CHASE_TRAIL_SLASH;
        if (!(flags & need_walk) && !ret_path && ret_fd) {
                int fd = openat(dir_fd, path, O_PATH | O_CLOEXEC | ((flags & CHASE_NOFOLLOW_LAST) ? O_NOFOLLOW : 0));
                if (fd < 0)
                        return -errno;
                *ret_fd = fd_move_above_stdio(fd);
                return 1;
        }

        Resolution c{};
        if (int r = chase_start(c, dir_fd, path, flags); r < 0)
                return r;

        if (endswith(path, "/") || endswith(path, "/.")) {
                flags |= CHASE_MUST_BE_DIRECTORY;
                c.append_trail_slash = flags & CHASE_TRAIL_SLASH;
        } else if (dot_or_dot_dot(path) || endswith(path, "/.."))
                flags |= CHASE_MUST_BE_DIRECTORY;
        if (flags & CHASE_PARENT)
                flags |= CHASE_MUST_BE_DIRECTORY;
        c.flags = flags;

        unsigned max_follow = 32;
        bool stepped = false, finished = false;

        while (!finished) {
                const char *e;
                int n = path_find_first_component(&c.todo, true, &e);
                if (n < 0)
                        return n;
                if (n == 0)
                        break;

                if (n == 2 && e[0] == '.' && e[1] == '.') {
                        int r = chase_dot_dot(c, &stepped);
                        if (r < 0)
                                return r;
                        finished = r > 0;
                        continue;
                }

                OwnedStr name{strndup(e, n)};
                if (!name)
                        return -ENOMEM;

                OwnedFd child{openat(c.fd.get(), name.get(), O_PATH | O_CLOEXEC | O_NOFOLLOW)};
                if (!child) {
                        if (errno != ENOENT)
                                return -errno;
                        int r = chase_missing(c, e, n, child);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                break;
                }

                struct stat st_child;
                if (fstat(child.get(), &st_child) < 0)
                        return -errno;

                if (int r = check_child(c, child.get(), &st_child); r < 0)
                        return r;

                bool last = remainder_is_empty(c.todo);

                if (S_ISLNK(st_child.st_mode) && !((flags & CHASE_NOFOLLOW_LAST) && last)) {
                        int r = chase_symlink(c, child.get(), &st_child, &max_follow);
                        if (r < 0)
                                return r;
                        if (r > 0) {
                                stepped = true;
                                break;
                        }
                        continue;
                }

                if (int r = prefix_append(c.done, e, n); r < 0)
                        return r;

                if ((flags & CHASE_PARENT) && last) {
                        c.parent_exit = true;
                        break;
                }

                c.fd = std::move(child);
                c.st = st_child;
        }

        if (stepped) {
                if (ret_path)
                        if (int r = step_path(c, ret_path); r < 0)
                                return r;
                return 0;
        }

        if (c.exists)
                if (int r = finish_existing(c); r < 0)
                        return r;

        if (ret_path)
                if (int r = finish_path(c, ret_path); r < 0)
                        return r;
        if (ret_fd)
                *ret_fd = fd_move_above_stdio(TAKE_FD(c.fd));

        if (flags & CHASE_STEP)
                return 1;
        return c.exists;
}

namespace {

// A root given as a path: NULL when it is none (NULL, empty, "/" or the host root), else made
// absolute and simplified. keep_missing: a root that does not exist is still a root.
int normalize_root(const char *root, bool keep_missing, OwnedStr &ret) {
        if (empty_or_root(root)) {
                ret.reset();
                return 0;
        }

        int r = path_is_root_at(AT_FDCWD, root);
        if (r < 0 && !(keep_missing && r == -ENOENT))
                return r;
        if (r > 0) {
                ret.reset();
                return 0;
        }

        OwnedStr a;
        if (int k = path_make_absolute_cwd(root, a.put()); k < 0)
                return k;
        path_simplify(a.get());
        ret = std::move(a);
        return 0;
}

// "." and a leading "./" add nothing below a root.
const char *skip_leading_dot(const char *p) {
        if (streq(p, "."))
                return "";
        if (startswith(p, "./"))
                return p + 1;
        return p;
}

} // namespace

namespace {

// Absolute, and no component empty, "." or "..": the path as written.
bool path_is_plain(const char *p) {
        if (p[0] != '/')
                return false;
        for (const char *c = p; *c;) {
                const char *e = strchrnul(c + 1, '/');
                size_t n = e - c - 1;
                if (n == 0 || (n == 1 && c[1] == '.') || (n == 2 && c[1] == '.' && c[2] == '.'))
                        return false;
                c = e;
        }
        return true;
}

} // namespace

int open_unresolved(const char *path, int open_flags) {
        assert_se(path);
        if (!path_is_plain(path))
                return -EINVAL;

        struct open_how how = {};
        // Not O_NOFOLLOW: with O_PATH it would hand out a final symlink itself instead of refusing it.
        how.flags = static_cast<uint64_t>(open_flags & ~O_NOFOLLOW);
        how.resolve = RESOLVE_NO_SYMLINKS;
        int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
        if (fd < 0)
                return -errno;
        return fd_move_above_stdio(fd);
}

int chase(const char *path, const char *root, ChaseFlags flags, char **ret_path, int *ret_fd) {
        assert_se(path);

        if (isempty(path))
                return -EINVAL;

        OwnedStr r_abs;
        if (int r = normalize_root(root, false, r_abs); r < 0)
                return r;
        if (r_abs)
                flags |= CHASE_AT_RESOLVE_IN_ROOT;
        else
                flags = flags & ~CHASE_AT_RESOLVE_IN_ROOT;
        const char *the_root = r_abs ? r_abs.get() : "/";

        OwnedStr absolute;
        if (flags & CHASE_PREFIX_ROOT) {
                absolute.reset(path_join(the_root, path));
                if (!absolute)
                        return -ENOMEM;
        } else if (int r = path_make_absolute_cwd(path, absolute.put()); r < 0)
                return r;

        const char *below = path_startswith_full(absolute.get(), the_root, PathPrefixFlags(0));
        if (!below)
                return log_full_errno(
                        (flags & CHASE_LOG_REFUSALS) ? LOG_WARNING : LOG_DEBUG, SYNTHETIC_ERRNO(ECHRNG),
                        "Specified path '%s' is outside of specified root directory '%s', refusing to resolve.",
                        absolute.get(), the_root);

        // The root itself keeps a trailing slash of the input.
        if (isempty(below) && endswith(absolute.get(), "/"))
                below = "/";

        OwnedFd fd{open(the_root, O_PATH | O_CLOEXEC | O_DIRECTORY)};
        if (!fd)
                return -errno;

        OwnedStr p;
        OwnedFd result_fd;
        int q = chaseat(fd.get(), below, flags & ~CHASE_PREFIX_ROOT, ret_path ? p.put() : nullptr,
                        ret_fd ? result_fd.put() : nullptr);
        if (q < 0)
                return q;

        if (ret_path && r_abs && !(flags & CHASE_EXTRACT_FILENAME)) {
                OwnedStr j{path_join(r_abs.get(), skip_leading_dot(p.get()))};
                if (!j)
                        return -ENOMEM;
                p = std::move(j);
        }

        if (ret_path)
                *ret_path = TAKE_PTR(p);
        if (ret_fd)
                *ret_fd = TAKE_FD(result_fd);
        return q;
}

int chaseat_prefix_root(const char *path, const char *root, char **ret) {
        assert_se(path);
        assert_se(ret);

        if (path_is_absolute(path))
                return strdup_to(ret, path);

        OwnedStr r_abs;
        if (int r = normalize_root(root, true, r_abs); r < 0)
                return r;
        if (!r_abs)
                return -EINVAL;

        char *j = path_join(r_abs.get(), skip_leading_dot(path));
        if (!j)
                return -ENOMEM;
        *ret = j;
        return 0;
}

int chase_extract_filename(const char *path, const char *root, char **ret) {
        assert_se(path);
        assert_se(ret);

        if (!path_is_absolute(path))
                return -EINVAL;

        OwnedStr r_abs;
        if (int r = normalize_root(root, true, r_abs); r < 0)
                return r;

        const char *below = path;
        if (r_abs) {
                below = path_startswith_full(path, r_abs.get(), PathPrefixFlags(0));
                if (!below)
                        return -EINVAL;
        }

        if (!isempty(below)) {
                OwnedStr f;
                int r = path_extract_filename(below, f.put());
                if (r != -EADDRNOTAVAIL) {
                        if (r >= 0)
                                *ret = TAKE_PTR(f);
                        return r;
                }
        }

        return strdup_to(ret, ".");
}
