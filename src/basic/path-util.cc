// Path strings: components, validity, comparison, prefixes, extraction and joining.
#include "path-util.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "chase.h"
#include "log.h"
#include "owned.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "process-util.h"

// Examines and rewrites path strings, mostly one component at a time. path_find_first_component()
// moves a cursor forward through a path and path_find_last_component() moves one backward; both
// pass over repeated slashes and "." parts, and validation, prefix tests, simplification and
// relative paths build on them. The components they yield are a pointer into the caller's text and
// a length, so they are not terminated and live only as long as that text. Most of the work is
// purely textual, and symbolic links matter only in the functions that compare inodes or call
// chase(). Failures are negative errno values or null pointers, and no state is kept between
// calls.
static bool is_dot_dot(const char *s, size_t n) {
        return n == 2 && s[0] == '.' && s[1] == '.';
}

// Skips slashes and "." components ("./" pairs, and a lone "." at the end).
static const char *skip_slash_or_dot(const char *p) {
        for (;;) {
                if (p[0] == '/')
                        p++;
                else if (p[0] == '.' && p[1] == '/')
                        p += 2;
                else if (p[0] == '.' && p[1] == 0)
                        p++;
                else
                        return p;
        }
}

// *p is a cursor: each call yields the next component and moves *p to the start of the following
// one. For "/usr//./lib" the first call returns 3 with *ret at "usr" and *p at "lib". A leading
// slash is skipped like any other, so callers that care whether a path is absolute must check that
// themselves.
int path_find_first_component(const char **p, bool accept_dot_dot, const char **ret) {
        assert_se(p);

        if (!*p) {
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        const char *q = skip_slash_or_dot(*p);
        // The cursor is left on the terminator, so further calls keep returning 0.
        if (*q == 0) {
                *p = q;
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        size_t len = strcspn(q, "/");
        // On either refusal *p has not moved; path_simplify_full() relies on this to find the text
        // it must leave alone. The limit also keeps the length well within an int.
        if (len > FILENAME_MAX_LEN)
                return -EINVAL;
        if (!accept_dot_dot && is_dot_dot(q, len))
                return -EINVAL;

        *p = skip_slash_or_dot(q + len);
        if (ret)
                *ret = q;
        return static_cast<int>(len);
}

// Walks backward from index i over slashes and "." components; the index of the byte where the
// walk stopped, or -1 when it ran past the start.
static ptrdiff_t skip_slash_or_dot_backward(const char *path, ptrdiff_t i) {
        // A dot is skipped only if a slash or the start of the path comes before it. In "a/." the
        // walk ends on the "a", whereas in "a." it stops at the dot, which is part of the name.
        while (i >= 0) {
                if (path[i] == '/')
                        i--;
                else if (path[i] == '.' && (i == 0 || path[i - 1] == '/'))
                        i--;
                else
                        break;
        }
        return i;
}

// A null *next starts at the end of the path, and later calls continue from where the previous one
// left it. For "/usr/lib/" the calls return "lib", then "usr", then 0; *next first stands on the
// slash after "usr" and then equals path.
int path_find_last_component(const char *path, bool accept_dot_dot, const char **next, const char **ret) {
        if (isempty(path)) {
                if (next)
                        *next = path;
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        size_t end;
        if (next && *next) {
                // As integers: the cursor may point into another object, where comparing pointers is undefined.
                uintptr_t at = reinterpret_cast<uintptr_t>(*next), begin = reinterpret_cast<uintptr_t>(path);
                if (at < begin || at - begin > strlen(path))
                        return -EINVAL;
                // A cursor at the very start means that all components have been returned.
                if (*next == path) {
                        if (ret)
                                *ret = nullptr;
                        return 0;
                }
                // A cursor in the middle of a name would yield a truncated component, so it must
                // stand on a slash or the terminator.
                if (!IN_SET(**next, '\0', '/'))
                        return -EINVAL;
                end = static_cast<size_t>(*next - path);
        } else
                end = strlen(path);

        ptrdiff_t last = skip_slash_or_dot_backward(path, static_cast<ptrdiff_t>(end) - 1);
        // Only slashes and "." parts were left, as for "/" or "./", so there is no component.
        if (last < 0) {
                if (next)
                        *next = path;
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        ptrdiff_t start = last;
        while (start > 0 && path[start - 1] != '/')
                start--;
        size_t len = static_cast<size_t>(last - start + 1);
        if (len > FILENAME_MAX_LEN)
                return -EINVAL;
        if (!accept_dot_dot && is_dot_dot(path + start, len))
                return -EINVAL;

        if (next) {
                // Separators before the component are skipped now, so that *next equals path as
                // soon as nothing but slashes and dots remains. path_extract_directory() depends
                // on that.
                ptrdiff_t before = skip_slash_or_dot_backward(path, start - 1);
                *next = path + before + 1;
        }
        if (ret)
                *ret = path + start;
        return static_cast<int>(len);
}

bool dot_or_dot_dot(const char *s) {
        return s && (streq(s, ".") || streq(s, ".."));
}

bool filename_part_is_valid(const char *s) {
        if (!s)
                return false;
        // strchrnul() returns the terminator when there is no slash, so a nonzero byte at e means
        // that one was found. Empty text and "." count as valid here; filename_is_valid() excludes
        // them.
        const char *e = strchrnul(s, '/');
        return *e == 0 && e - s <= FILENAME_MAX_LEN;
}

bool filename_is_valid(const char *s) {
        return !isempty(s) && !dot_or_dot_dot(s) && filename_part_is_valid(s);
}

bool path_is_valid_full(const char *path, bool accept_dot_dot) {
        if (isempty(path))
                return false;

        for (const char *p = path;;) {
                // At the end of the path p stands on the terminator, and the length is checked
                // before r == 0 is acted on, so a long run of trailing slashes counts as well.
                int r = path_find_first_component(&p, accept_dot_dot, nullptr);
                if (r < 0)
                        return false;
                // PATH_MAX counts the terminating NUL.
                if (p - path >= PATH_MAX)
                        return false;
                if (r == 0)
                        return true;
        }
}

// ".." is refused through the first check. A single trailing slash is accepted: "/usr/" passes,
// "/usr//" does not.
bool path_is_normalized(const char *path) {
        if (!path_is_valid_full(path, false))
                return false;
        // The search for "/./" below misses a dot component at either end, so those places are
        // tested separately.
        if (streq(path, ".") || startswith(path, "./") || endswith(path, "/."))
                return false;
        return !strstr(path, "/./") && !strstr(path, "//");
}

// Comparing by components makes "//" and "/./" count as the root too.
bool empty_or_root(const char *path) {
        return isempty(path) || path_compare(path, "/") == 0;
}

bool is_device_path(const char *path) {
        assert_se(path);
        // "/dev" itself leaves an empty remainder and does not count; something must follow the
        // prefix.
        for (const char *prefix : {"/dev/", "/sys/"})
                if (!isempty(path_startswith_full(path, prefix, PathPrefixFlags(0))))
                        return true;
        return false;
}

bool valid_device_node_path(const char *path) {
        if (!path)
                return false;
        if (!path_startswith_full(path, "/dev/", PathPrefixFlags(0)) &&
            !path_startswith_full(path, "/run/vexmora/inaccessible/", PathPrefixFlags(0)))
                return false;
        // A device node is never a directory.
        if (endswith(path, "/"))
                return false;
        // The prefix test alone would accept "/dev/../etc"; this check refuses it because of the
        // "..".
        return path_is_normalized(path);
}

bool valid_device_allow_pattern(const char *path) {
        assert_se(path);
        // For these two forms nothing after the prefix is checked.
        if (startswith(path, "block-") || startswith(path, "char-"))
                return true;
        return valid_device_node_path(path);
}

// Judges by spelling alone: "foo" gives false even if a directory of that name exists.
bool path_implies_directory(const char *path) {
        if (!path)
                return false;
        if (dot_or_dot_dot(path))
                return true;
        return endswith(path, "/") || endswith(path, "/.") || endswith(path, "/..");
}

bool hidden_or_backup_file(const char *filename) {
        static const char *const hidden[] = {"lost+found", "aquota.user", "aquota.group"};
        static const char *const backup_suffixes[] = {
                "rpmnew",    "rpmsave",  "rpmorig",     "dpkg-old",    "dpkg-new", "dpkg-tmp",
                "dpkg-dist", "dpkg-bak", "dpkg-backup", "dpkg-remove", "ucf-new",  "ucf-old",
                "ucf-dist",  "swp",      "bak",         "old",         "new",
        };

        assert_se(filename);

        if (filename[0] == '.')
                return true;
        for (const char *h : hidden)
                if (streq(filename, h))
                        return true;
        if (endswith(filename, "~"))
                return true;

        // Only the text after the last dot is compared, and exactly: "a.conf.bak" matches, while
        // "a.bak.conf" and a plain "bak" do not.
        const char *dot = strrchr(filename, '.');
        if (!dot)
                return false;
        for (const char *s : backup_suffixes)
                if (streq(dot + 1, s))
                        return true;
        return false;
}

bool path_strv_contains(char *const *l, const char *path) {
        assert_se(path);
        // Entries are compared by component, so "/usr//lib" in the list matches "/usr/lib".
        for (char *i : strv_range(l))
                if (path_compare(i, path) == 0)
                        return true;
        return false;
}

bool prefixed_path_strv_contains(char *const *l, const char *path) {
        assert_se(path);
        for (char *i : strv_range(l)) {
                const char *e = i;
                // At most one "-" and then one "+" are stripped, in that order. "-+/etc" is
                // compared as "/etc", but "+-/etc" as "-/etc".
                if (e[0] == '-')
                        e++;
                if (e[0] == '+')
                        e++;
                if (path_compare(e, path) == 0)
                        return true;
        }
        return false;
}

int path_equal_or_inode_same_full(const char *a, const char *b, int flags) {
        // Equal text settles the question without touching the file system, and two null pointers
        // count as equal.
        if (path_compare(a, b) == 0)
                return 1;
        if (!a || !b)
                return 0;
        return inode_same_at(AT_FDCWD, a, AT_FDCWD, b, flags);
}

// Returns the length of a path that has no empty or "." components, no trailing slash and no
// over-long component, or SIZE_MAX for any other. "/usr/lib" gives 8 and "usr/" gives SIZE_MAX.
// ".." is allowed, as it is an ordinary component for comparison.
size_t path_plain_form_length(const char *path) {
        assert_se(path);
        const char *c = *path == '/' ? path + 1 : path;
        // "" and "/" are plain as well, but the loop would see an empty component in them and
        // refuse.
        if (*c == 0)
                return static_cast<size_t>(c - path);
        for (;;) {
                const char *e = strchrnul(c, '/');
                size_t n = static_cast<size_t>(e - c);
                if (n == 0 || n > FILENAME_MAX_LEN || (n == 1 && c[0] == '.'))
                        return SIZE_MAX;
                if (*e == 0)
                        return static_cast<size_t>(e - path);
                c = e + 1;
        }
}

namespace {

// path_compare() of two paths in plain form (of the same kind), from their first differing byte: the
// components before it are equal, and the one it falls in ends in one of them or differs there.
int plain_compare(const char *a, const char *b) {
        size_t i = 0;
        while (a[i] == b[i] && a[i] != 0)
                i++;
        // The bytes are compared as unsigned char, as memcmp() does; a signed char would sort
        // bytes above 127 differently from the component walk in path_compare().
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y)
                return 0;
        // A component that ends sorts before one that goes on. "/a/b" therefore precedes "/a-b",
        // although "-" is a smaller byte than "/".
        bool a_ends = x == '/' || x == 0, b_ends = y == '/' || y == 0;
        if (a_ends && b_ends)
                return x == 0 ? -1 : 1; // the same components, and then only one of them goes on
        if (a_ends)
                return -1;
        if (b_ends)
                return 1;
        return x - y; // what memcmp() of the two components gives
}

} // namespace

int path_compare(const char *a, const char *b) {
        // This also covers two null pointers; a single null sorts before any path.
        if (a == b)
                return 0;
        if (!a)
                return -1;
        if (!b)
                return 1;

        // The component walk ignores leading slashes, so absolute and relative paths must be told
        // apart first. Relative ones sort before absolute ones.
        bool abs_a = a[0] == '/', abs_b = b[0] == '/';
        if (abs_a != abs_b)
                return abs_a ? 1 : -1;
        // Most paths are written plainly: their bytes give the order without walking the components.
        if (path_plain_form_length(a) != SIZE_MAX && path_plain_form_length(b) != SIZE_MAX)
                return plain_compare(a, b);

        // The general walk has to give the same order as plain_compare(), because a sort may mix
        // pairs that take either way.
        for (;;) {
                const char *x, *y;
                int j = path_find_first_component(&a, true, &x);
                int k = path_find_first_component(&b, true, &y);

                // An over-long component makes a path invalid: such paths sort after valid ones.
                if (j < 0 || k < 0) {
                        if (j >= 0)
                                return -1;
                        if (k >= 0)
                                return 1;
                        return strcmp(a, b);
                }

                // The path that runs out first is the smaller one, so "/usr" sorts before
                // "/usr/lib".
                if (j == 0)
                        return k == 0 ? 0 : -1;
                if (k == 0)
                        return 1;

                // Only the shorter length can be compared, and the lengths then break the tie:
                // "lib" comes before "lib64".
                int r = memcmp(x, y, static_cast<size_t>(j < k ? j : k));
                if (r != 0)
                        return r;
                if (j != k)
                        return j < k ? -1 : 1;
        }
}

int path_compare_filename(const char *a, const char *b) {
        // The difference of the two tests is 0 for two null pointers and -1 if only a is null.
        if (!a || !b)
                return (a != nullptr) - (b != nullptr);

        OwnedStr fa, fb;
        int j = path_extract_filename(a, fa.put());
        int k = path_extract_filename(b, fb.put());

        // Root and "." have no file name and come first.
        bool none_a = j == -EADDRNOTAVAIL, none_b = k == -EADDRNOTAVAIL;
        if (none_a != none_b)
                return none_a ? -1 : 1;

        // Success can be a positive value, since path_extract_filename() may return O_DIRECTORY;
        // only a negative result is a failure. Such paths sort last, and two of them are ordered
        // by their full text.
        if ((j < 0) != (k < 0))
                return j < 0 ? 1 : -1;
        if (j < 0)
                return strcmp(a, b);
        return strcmp(fa.get(), fb.get());
}

// Matches whole components, so "/usr" is a prefix of "/usr/lib" but not of "/usrlocal". The result
// points into path and must not be freed on its own.
char *path_startswith_full(const char *path, const char *prefix, PathPrefixFlags flags) {
        assert_se(path);
        assert_se(prefix);

        if ((path[0] == '/') != (prefix[0] == '/'))
                return nullptr;

        const bool accept_dot_dot = !(flags & PATH_PREFIX_REFUSE_DOT_DOT);
        const char *p = path, *q = prefix;
        for (;;) {
                const char *a, *b;
                int m = path_find_first_component(&p, accept_dot_dot, &a);
                int n = path_find_first_component(&q, accept_dot_dot, &b);
                if (m < 0 || n < 0)
                        return nullptr;

                // The prefix is used up, and a is the first component behind it, or null at the
                // end of path, where p gives the empty string. "/usr/lib/x" with prefix "/usr"
                // returns "lib/x".
                if (n == 0) {
                        const char *rest = a ?: p;
                        if (!(flags & PATH_PREFIX_LEADING_SLASH))
                                return const_cast<char *>(rest);
                        // The slash to be returned must exist. rest == path occurs for a relative
                        // path with an empty prefix, where reading rest[-1] would leave the
                        // string; for "/usr" with prefix "/usr" the byte before rest is "r".
                        if (rest == path || rest[-1] != '/')
                                return nullptr;
                        return const_cast<char *>(rest - 1);
                }

                // If path ends first, m is 0 and differs from n, so memcmp() never sees the null
                // a.
                if (m != n || memcmp(a, b, static_cast<size_t>(m)) != 0)
                        return nullptr;
        }
}

char *path_startswith_strv(const char *path, char *const *l) {
        assert_se(path);
        // The first entry that matches wins, in list order, even if a longer one follows.
        for (char *i : strv_range(l)) {
                char *e = path_startswith_full(path, i, PathPrefixFlags(0));
                if (e)
                        return e;
        }
        return nullptr;
}

int path_glob_can_match(const char *pattern, const char *prefix, char **ret) {
        assert_se(pattern);
        assert_se(prefix);

        for (const char *a = pattern, *b = prefix;;) {
                const char *p, *q;
                int m = path_find_first_component(&a, false, &p);
                if (m < 0)
                        return m;
                int n = path_find_first_component(&b, false, &q);
                if (n < 0)
                        return n;

                if (n == 0) {
                        if (ret) {
                                // p points at the first pattern component not yet used, together
                                // with everything after it; m == 0 means that the pattern ended
                                // along with the prefix.
                                char *j = m == 0 ? strdup(prefix) : path_join(prefix, p);
                                if (!j)
                                        return -ENOMEM;
                                *ret = j;
                        }
                        return 1;
                }
                // The pattern is shorter than the prefix, so nothing it matches can lie there.
                if (m == 0)
                        break;

                if (m == n && memcmp(p, q, static_cast<size_t>(m)) == 0)
                        continue;

                OwnedStr pc{strndup(p, static_cast<size_t>(m))};
                if (!pc)
                        return -ENOMEM;
                // Without glob characters the difference found above is final and fnmatch() can be
                // skipped.
                if (!strpbrk(pc.get(), "*?["))
                        break;
                OwnedStr qc{strndup(q, static_cast<size_t>(n))};
                if (!qc)
                        return -ENOMEM;
                int r = fnmatch(pc.get(), qc.get(), 0);
                if (r == FNM_NOMATCH)
                        break;
                if (r != 0)
                        return -EINVAL;
        }

        if (ret)
                *ret = nullptr;
        return 0;
}

// Returns a pointer into path with trailing slashes included: "/usr/lib/" gives "lib/", and a path
// made up of slashes gives its last one. Unlike in path_find_last_component(), a "." counts as a
// component.
const char *last_path_component(const char *path) {
        if (!path)
                return nullptr;

        size_t l = strlen(path), k = l;
        while (k > 0 && path[k - 1] == '/')
                k--;
        if (k == 0)
                return l == 0 ? path : path + l - 1;
        while (k > 0 && path[k - 1] != '/')
                k--;
        return path + k;
}

int path_extract_filename(const char *path, char **ret) {
        // ".." is accepted anywhere in this check, but the next call refuses it as the last
        // component, where it names no file.
        if (!path_is_valid_full(path, true))
                return -EINVAL;

        const char *c;
        int r = path_find_last_component(path, false, nullptr, &c);
        if (r < 0)
                return r;
        // "/" and "." are valid paths without a file name, which gets its own error so that
        // callers can tell it from malformed text.
        if (r == 0)
                return -EADDRNOTAVAIL;

        // Anything behind the component (a slash, "/.") says the name was meant as a directory.
        int dir = c[r] != 0 ? O_DIRECTORY : 0;
        if (ret) {
                char *s = strndup(c, static_cast<size_t>(r));
                if (!s)
                        return -ENOMEM;
                *ret = s;
        }
        return dir;
}

int path_extract_directory(const char *path, char **ret) {
        const char *c, *next = nullptr;
        int r = path_find_last_component(path, false, &next, &c);
        if (r < 0)
                return r;
        if (r == 0)
                return isempty(path) ? -EINVAL : -EADDRNOTAVAIL;

        // No text is left before the last component. "/foo" has the root as its parent, whereas
        // "foo" and "./foo" name no directory and give -EDESTADDRREQ.
        if (next == path) {
                if (path[0] != '/')
                        return -EDESTADDRREQ;
                return strdup_to(ret, "/");
        }

        OwnedStr a{strndup(path, static_cast<size_t>(next - path))};
        if (!a)
                return -ENOMEM;
        path_simplify_full(a.get(), PathSimplifyFlags(0));
        // Only the last component has been examined so far; this covers the rest.
        if (!path_is_valid_full(a.get(), true))
                return -EINVAL;
        if (ret)
                *ret = TAKE_PTR(a);
        return 0;
}

int file_in_same_dir(const char *path, const char *filename, char **ret) {
        assert_se(path);
        assert_se(filename);
        assert_se(ret);

        if (path_is_absolute(filename))
                return strdup_to(ret, filename);

        OwnedStr dir;
        int r = path_extract_directory(path, dir.put());
        // path is a bare file name, so filename alone already refers to the same directory.
        if (r == -EDESTADDRREQ)
                return strdup_to(ret, filename);
        if (r < 0)
                return r;

        char *j = path_join(dir.get(), filename);
        if (!j)
                return -ENOMEM;
        *ret = j;
        return 0;
}

// Rewrites the path in place: f is where to write and p where to read. The result is never longer
// than the input, because each slash written replaces at least one that was read, so f cannot
// overtake unread text. "/usr//./lib/" becomes "/usr/lib", or "/usr/lib/" with
// PATH_SIMPLIFY_KEEP_SLASH.
char *path_simplify_full(char *path, PathSimplifyFlags flags) {
        if (isempty(path))
                return path;

        // The trailing slash must be looked up now, before the text is overwritten.
        const bool keep_slash = (flags & PATH_SIMPLIFY_KEEP_SLASH) && endswith(path, "/");
        const bool absolute = path[0] == '/';
        char *f = path + absolute;
        const char *p = f;
        bool beginning = true, add_slash = false;

        for (;;) {
                const char *e;
                int n = path_find_first_component(&p, true, &e);
                if (n == 0)
                        break;

                if (add_slash)
                        *f++ = '/';

                if (n < 0) {
                        // An over-long component: leave it and everything after it as it is.
                        memmove(f, p, strlen(p) + 1);
                        return path;
                }

                // ".." right below the root is the root itself.
                if (absolute && beginning && is_dot_dot(e, static_cast<size_t>(n)))
                        continue;

                // The continue above skips this line, so in "/../../a" each leading ".." is
                // dropped. After the first real component ".." stays, because that component may
                // be a symbolic link.
                beginning = false;
                add_slash = true;
                // Source and destination can overlap when text moves left, hence memmove(). p
                // already stands on the next component and is not disturbed.
                memmove(f, e, static_cast<size_t>(n));
                f += n;
        }

        // Nothing was written for a relative path such as "./.", and an empty result would be no
        // path at all. An absolute one still has its leading slash.
        if (f == path)
                *f++ = '.';
        if (keep_slash && f[-1] != '/')
                *f++ = '/';
        *f = 0;
        return path;
}

// Drops the components both paths share, writes one "../" for each remaining component of from and
// appends the rest of to. From "/a/b/c" to "/a/d" this gives "../../d".
int path_make_relative(const char *from, const char *to, char **ret) {
        assert_se(from);
        assert_se(to);
        assert_se(ret);

        if (!path_is_absolute(from) || !path_is_absolute(to))
                return -EINVAL;

        const char *f, *t;
        for (;;) {
                int m = path_find_first_component(&from, true, &f);
                if (m < 0)
                        return m;
                int n = path_find_first_component(&to, true, &t);
                if (n < 0)
                        return n;

                if (m == 0) {
                        if (n == 0)
                                return strdup_to(ret, ".");

                        // to lies below from.
                        OwnedStr s{strdup(t)};
                        if (!s)
                                return -ENOMEM;
                        path_simplify_full(s.get(), PathSimplifyFlags(0));
                        if (!path_is_valid_full(s.get(), true))
                                return -EINVAL;
                        *ret = TAKE_PTR(s);
                        return 0;
                }

                // If to has ended, n is 0 and differs from m, so the null t never reaches
                // memcmp(); it remains null as the sign that to is an ancestor of from.
                if (m != n || memcmp(f, t, static_cast<size_t>(m)) != 0) {
                        // A ".." of from that to does not share cannot be undone by climbing.
                        if (is_dot_dot(f, static_cast<size_t>(m)))
                                return -EINVAL;
                        break;
                }
        }

        // Counting starts at 1 because the differing component of from was already taken off in
        // the loop above. ".." among the remaining ones is refused, since its parent is not known
        // from the text.
        size_t n_parents = 1;
        for (;;) {
                int r = path_find_first_component(&from, false, nullptr);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                n_parents++;
        }

        // Without a remaining t the result is n_parents * 3 bytes long including the terminator,
        // so its length can be checked in advance. The other case is checked once the string is
        // built.
        if (!t && n_parents * 3 > PATH_MAX)
                return -EINVAL;

        size_t tl = t ? strlen(t) : 0;
        // Keeps the size computed in the next allocation from wrapping around.
        if (n_parents > (SIZE_MAX - tl - 1) / 3)
                return -ENOMEM;
        OwnedStr s{static_cast<char *>(malloc(n_parents * 3 + tl + 1))};
        if (!s)
                return -ENOMEM;
        char *q = s.get();
        for (size_t i = 0; i < n_parents; i++)
                q = static_cast<char *>(mempcpy(q, "../", 3));

        if (!t) {
                q[-1] = 0; // "../.." without the final slash
                *ret = TAKE_PTR(s);
                return 0;
        }

        // t points into to, so the copy brings all further components and the terminator. Any
        // repeated slashes in it are cleaned up by the simplification that follows.
        memcpy(q, t, tl + 1);
        path_simplify_full(s.get(), PathSimplifyFlags(0));
        if (!path_is_valid_full(s.get(), true))
                return -EINVAL;
        *ret = TAKE_PTR(s);
        return 0;
}

int path_make_relative_parent(const char *from_child, const char *to, char **ret) {
        assert_se(from_child);
        assert_se(to);
        assert_se(ret);

        // The result is relative to the directory holding from_child, which is how the target of a
        // symbolic link at that place is interpreted.
        OwnedStr dir;
        int r = path_extract_directory(from_child, dir.put());
        if (r < 0)
                return r;
        return path_make_relative(dir.get(), to, ret);
}

// Appends the arguments to *x, or builds a new string if x or *x is null. The list ends with
// STRV_IGNORE rather than NULL, so null and empty arguments are skipped. On failure *x is
// unchanged and still valid. Arguments must not point into *x, as they are read again after
// realloc() may have moved it.
char *path_extend_internal(char **x, ...) {
        va_list ap;
        const char *s;

        size_t sz = x && *x ? strlen(*x) : 0;
        va_start(ap, x);
        while ((s = va_arg(ap, const char *)) != STRV_IGNORE) {
                if (isempty(s))
                        continue;
                size_t l = strlen(s);
                // Each argument is counted with one extra byte for a slash, and the sum must not
                // wrap.
                if (sz > SIZE_MAX - 1 - l) {
                        va_end(ap);
                        return nullptr;
                }
                sz += l + 1;
        }
        va_end(ap);

        // Whole powers of two, so that repeated extension reallocates rarely.
        if (sz == SIZE_MAX)
                return nullptr;
        // The size includes the terminator: "/usr" extended by "lib" counts 4 + 3 + 1 = 8, needs 9
        // bytes and gets 16.
        size_t alloc = 2;
        while (alloc < sz + 1) {
                if (alloc > SIZE_MAX / 2)
                        return nullptr;
                alloc *= 2;
        }

        // Must be recorded before *x is replaced. Without earlier text the new memory is
        // uninitialized and has to be terminated before strlen() reads it.
        const bool had_text = x && *x;
        char *nx = static_cast<char *>(realloc(x ? *x : nullptr, alloc));
        if (!nx)
                return nullptr;
        if (x)
                *x = nx;
        if (!had_text)
                nx[0] = 0;

        char *p = nx + strlen(nx);
        // The first pass used up the argument list, so it is started again for copying.
        va_start(ap, x);
        while ((s = va_arg(ap, const char *)) != STRV_IGNORE) {
                if (isempty(s))
                        continue;
                // A slash is added only if neither side has one, and never at the very start, so a
                // relative first argument stays relative. Slashes on both sides are kept: "a/" and
                // "/b" give "a//b".
                if (p > nx && p[-1] != '/' && s[0] != '/')
                        *p++ = '/';
                p = stpcpy(p, s);
        }
        va_end(ap);
        // This is the same pointer as the one stored in *x, so it must be freed only once.
        return nx;
}

// The result is a new string in each case, even when p is returned unchanged, so the caller has to
// free it.
char *path_make_absolute(const char *p, const char *prefix) {
        assert_se(p);
        if (path_is_absolute(p) || isempty(prefix))
                return strdup(p);
        return path_join(prefix, p);
}

int path_make_absolute_cwd(const char *p, char **ret) {
        assert_se(p);
        assert_se(ret);

        if (path_is_absolute(p))
                return strdup_to(ret, p);

        OwnedStr cwd;
        int r = safe_getcwd(cwd.put());
        if (r < 0)
                return r;
        char *j = path_join(cwd.get(), p);
        if (!j)
                return -ENOMEM;
        *ret = j;
        return 0;
}

int path_strv_make_absolute_cwd(char **l) {
        // Entries are replaced one by one. After a failure the earlier ones are already absolute
        // and the others untouched, and the list still belongs to the caller.
        for (char **i = l; i && *i; i++) {
                char *t;
                int r = path_make_absolute_cwd(*i, &t);
                if (r < 0)
                        return r;
                path_simplify_full(t, PathSimplifyFlags(0));
                // The old string is freed only after its replacement has been built.
                free(*i);
                *i = t;
        }
        return 0;
}

int path_split_and_make_absolute(const char *p, char ***ret) {
        assert_se(p);
        assert_se(ret);

        OwnedStrv l;
        if (strv_split_full(l.put(), p, ":", EXTRACT_PLAIN_BACKSLASH) < 0)
                return -ENOMEM;
        // The strings are swapped inside the same array, so l keeps owning it and frees everything
        // if this fails.
        int r = path_strv_make_absolute_cwd(l.get());
        if (r < 0)
                return r;
        *ret = TAKE_PTR(l);
        return 0;
}

// Resolves the entries in place and closes the gaps left by dropped ones; k never exceeds i, so no
// unread entry is overwritten. A null result for a non-null l means memory ran out, and l then
// still belongs to the caller and holds the entries that could be processed.
char **path_strv_resolve(char **l, const char *root) {
        if (!l)
                return nullptr;

        bool enomem = false;
        size_t k = 0;
        for (size_t i = 0; l[i]; i++) {
                // Ownership leaves the array here, so an entry that is dropped by a continue is
                // freed automatically and no slot keeps a dangling pointer.
                OwnedStr orig{l[i]};
                l[i] = nullptr;

                if (!path_is_absolute(orig.get()))
                        continue;

                OwnedStr joined;
                const char *candidate = orig.get();
                if (root) {
                        joined.reset(path_join(root, orig.get()));
                        if (!joined) {
                                // The loop goes on instead of returning, so that the list ends up
                                // compact and terminated; the failure is reported at the end.
                                enomem = true;
                                continue;
                        }
                        candidate = joined.get();
                }

                OwnedStr resolved;
                int r = chase(candidate, root, ChaseFlags(0), resolved.put(), nullptr);
                // An entry that does not exist is kept as it was given, without root in front. Any
                // other failure drops the entry.
                if (r == -ENOENT) {
                        l[k++] = TAKE_PTR(orig);
                        continue;
                }
                if (r < 0) {
                        enomem = enomem || r == -ENOMEM;
                        continue;
                }

                if (!root) {
                        l[k++] = TAKE_PTR(resolved);
                        continue;
                }

                // Entries are stored as seen from inside root: with root "/mnt", "/mnt/usr/lib"
                // leaves "usr/lib" and becomes "/usr/lib". If the result does not lie below root,
                // the original entry is kept.
                const char *below = path_startswith(resolved.get(), root);
                if (!below) {
                        l[k++] = TAKE_PTR(orig);
                        continue;
                }
                char *c = strjoin("/", below);
                if (!c) {
                        enomem = true;
                        continue;
                }
                l[k++] = c;
        }
        // Terminates the shortened list; the slots behind k have all been emptied, so nothing is
        // lost there.
        l[k] = nullptr;

        return enomem ? nullptr : l;
}

char **path_strv_resolve_uniq(char **l, const char *root) {
        if (strv_isempty(l))
                return l;
        // Resolving comes before removing duplicates, because different names may lead to the same
        // directory and become equal only now.
        if (!path_strv_resolve(l, root))
                return nullptr;
        return strv_uniq(l);
}
