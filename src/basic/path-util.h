// Path strings: components, validity, comparison, prefixes, extraction and joining.
#pragma once

#include <stdbool.h>

#include "macro.h"
#include "string-util.h"
#include "strv.h"

// Longest file name the kernel accepts.
#define FILENAME_MAX_LEN 255

typedef enum PathPrefixFlags : unsigned {
        PATH_PREFIX_REFUSE_DOT_DOT = 1 << 0, // a ".." component in either argument fails the test
        PATH_PREFIX_LEADING_SLASH = 1 << 1,  // the remainder starts with the slash before it
} PathPrefixFlags;

typedef enum PathSimplifyFlags : unsigned {
        PATH_SIMPLIFY_KEEP_SLASH = 1 << 0, // a trailing slash of the input stays
} PathSimplifyFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(PathPrefixFlags)
FLAGS_OPERATORS(PathSimplifyFlags)

extern "C" {
#endif

// Tokenizers. The rules here are the rules of every path in the system: runs of slashes are one
// separator, "." components are skipped wherever they stand, a component is at most 255 bytes.

// Takes the next component from the cursor *p (a NULL *p is the end): skips slashes and "."
// components, stores the component's start in the optional ret and moves *p past it and past
// the slashes and "." components that follow. Returns the component's length; 0 at the end
// (ret set to NULL); -EINVAL for a component over 255 bytes or a refused "..", *p unchanged.
int path_find_first_component(const char **p, bool accept_dot_dot, const char **ret);
// Takes the last component of path, or with a cursor in the optional next the one before *next,
// and moves *next to the end of the component before it. Returns the length with the start in the
// optional ret; 0 when none is left (ret set to NULL); -EINVAL for a cursor outside path or not on
// a '/' or the NUL, an over-long component or a refused "..".
int path_find_last_component(const char *path, bool accept_dot_dot, const char **next, const char **ret);

// Predicates.

// s is "." or ".." (NULL: false).
bool dot_or_dot_dot(const char *s) _pure_;
// s has no '/' and is at most 255 bytes; may be empty. NULL is not valid.
bool filename_part_is_valid(const char *s) _pure_;
// A non-empty filename_part_is_valid() name other than "." and "..".
bool filename_is_valid(const char *s) _pure_;
// Non-empty, every component acceptable and shorter than 4096 bytes in all.
bool path_is_valid_full(const char *path, bool accept_dot_dot) _pure_;
// Valid without ".." and written in its shortest form: no "." components, no doubled slashes. A
// single trailing slash is allowed.
bool path_is_normalized(const char *path) _pure_;
// NULL, empty, or the root directory however written ("//", "/./").
bool empty_or_root(const char *path) _pure_;
// Something below /dev/ or /sys/.
bool is_device_path(const char *path);
// /dev (or something below it or below /run/vexmora/inaccessible/), normalized and without trailing slash.
bool valid_device_node_path(const char *path) _pure_;
// A "block-" or "char-" class pattern, or a valid_device_node_path().
bool valid_device_allow_pattern(const char *path);
// The path can only name a directory: "." or "..", or ends in "/", "/." or "/..". NULL: false.
bool path_implies_directory(const char *path) _pure_;
// Dot files, quota and lost+found, editor backups (trailing '~') and package-manager leftovers.
bool hidden_or_backup_file(const char *filename);
// Some entry compares equal to path by path_compare(). NULL strv: false.
bool path_strv_contains(char *const *l, const char *path);
// As path_strv_contains(), where entries may carry a "-" and then a "+" prefix, skipped before comparing.
bool prefixed_path_strv_contains(char *const *l, const char *path);
// 1 when the paths compare equal or (relative to the current directory) name the same inode by
// inode_same_at() with flags, 0 when not or when either is NULL, -errno.
int path_equal_or_inode_same_full(const char *a, const char *b, int flags);

// Comparison and prefixes.

// The length of path when it is written the way its components read: single slashes between them,
// none empty, "." or longer than FILENAME_MAX_LEN, no trailing slash. Such a path compares and
// hashes by its bytes as they stand. SIZE_MAX for any other path.
size_t path_plain_form_length(const char *path) _pure_;
// Orders paths component by component: equal when they differ only in repeated slashes, "."
// components and trailing slashes. NULL sorts first, then relative paths, then absolute ones.
int path_compare(const char *a, const char *b) _pure_;
// Orders paths by their file names; paths without one (root, ".") first, invalid ones last.
int path_compare_filename(const char *a, const char *b);
// The part of path below prefix, compared component by component ("" when they are equivalent),
// or NULL when path does not lie at or below prefix or either holds an unacceptable component.
char *path_startswith_full(const char *path, const char *prefix, PathPrefixFlags flags);
// The first non-NULL path_startswith_full(path, entry, 0) over l, or NULL.
char *path_startswith_strv(const char *path, char *const *l);
// Whether a path matching the glob pattern can lie at or below prefix. Returns 1 with the pattern
// continued below prefix in the optional ret, 0 with NULL stored, -EINVAL for an unusable pattern
// or a component that is too long or "..", or -ENOMEM.
int path_glob_can_match(const char *pattern, const char *prefix, char **ret);

// Extraction and construction. New strings belong to the caller.

// The last component with its trailing slashes; the last slash for a path of slashes; NULL for NULL.
const char *last_path_component(const char *path) _pure_;
// Copy of the last component. Returns O_DIRECTORY when something followed it (a trailing slash or
// "/."), else 0; -EINVAL for an invalid path or a final "..", -EADDRNOTAVAIL when there is no file
// name (root, "."), -ENOMEM. ret may be NULL.
int path_extract_filename(const char *path, char **ret);
// Copy of the directory part, simplified ("/" for a file in the root directory). Returns 0;
// -EDESTADDRREQ for a bare file name, -EADDRNOTAVAIL when there is no last component (root, "."),
// -EINVAL for an empty path, a final ".." or an invalid result, -ENOMEM. ret may be NULL.
int path_extract_directory(const char *path, char **ret);
// filename next to path: a copy of an absolute filename or of filename beside a bare path, else
// filename in path's directory. Returns 0, path_extract_directory()'s errors, or -ENOMEM.
int file_in_same_dir(const char *path, const char *filename, char **ret);
// Rewrites path in place to its shortest form: one slash between components, no "." components,
// no ".." right below the root, no trailing slash (unless kept). "." when nothing is left.
// Leaves the rest alone from an over-long component on. Returns path.
char *path_simplify_full(char *path, PathSimplifyFlags flags);
// The relative path that leads from the directory from to to, both absolute. Returns 0; -EINVAL
// for a relative argument, a ".." in from where it is not shared with to, or a result too long;
// -ENOMEM.
int path_make_relative(const char *from, const char *to, char **ret);
// path_make_relative() from the directory that holds from_child.
int path_make_relative_parent(const char *from_child, const char *to, char **ret);
// Appends each non-empty piece to *x (x NULL: a new string), with a '/' in between unless one is
// there already. The list ends with STRV_IGNORE; NULL pieces are skipped. Returns the string, or
// NULL with *x untouched.
char *path_extend_internal(char **x, ...);
// A copy of p when absolute or prefix is empty, else prefix joined with p. NULL on OOM.
char *path_make_absolute(const char *p, const char *prefix);
// p joined to the current directory unless already absolute. Returns 0, safe_getcwd()'s error or -ENOMEM.
int path_make_absolute_cwd(const char *p, char **ret);
// Makes each entry absolute and simplified, in place. Returns 0 or the first error; entries before
// it stay converted.
int path_strv_make_absolute_cwd(char **l);
// The ':'-separated entries of p made absolute. Returns 0 or -ENOMEM or the cwd error.
int path_split_and_make_absolute(const char *p, char ***ret);
// Resolves each absolute entry below root (NULL: none) in place, keeping entries that don't exist
// as they are and dropping relative ones and those that fail; entries stay below root, written
// with a leading '/'. Returns l, or NULL when memory ran out (the kept entries stay in l).
char **path_strv_resolve(char **l, const char *root);
// As path_strv_resolve(), then later duplicates are removed.
char **path_strv_resolve_uniq(char **l, const char *root);

#ifdef __cplusplus
}

static inline bool path_is_absolute(const char *p) {
        return p && p[0] == '/';
}

static inline bool path_is_valid(const char *p) {
        return path_is_valid_full(p, true);
}

static inline bool path_equal(const char *a, const char *b) {
        return path_compare(a, b) == 0;
}
// Both NULL, or both set and equal as paths.
static inline bool path_equal_ptr(const char *a, const char *b) {
        return a && b ? path_equal(a, b) : a == b;
}

static inline bool path_equal_or_inode_same(const char *a, const char *b, int flags) {
        return path_equal_or_inode_same_full(a, b, flags) > 0;
}

static inline char *path_startswith(const char *path, const char *prefix) {
        return path_startswith_full(path, prefix, PathPrefixFlags(0));
}

static inline char *path_simplify(char *path) {
        return path_simplify_full(path, PathSimplifyFlags(0));
}

// path_extend(&x, "a", maybe_null, "b"): the end marker is appended here.
template <class... Args>
static inline char *path_extend(char **x, Args... args) {
        static_assert(all_strings_v<Args...>, "path_extend takes strings");
        return path_extend_internal(x, static_cast<const char *>(args)..., STRV_IGNORE);
}

// path_join("a", maybe_null, "b"): a new string.
template <class... Args>
static inline char *path_join(Args... args) {
        static_assert(all_strings_v<Args...>, "path_join takes strings");
        return path_extend_internal(nullptr, static_cast<const char *>(args)..., STRV_IGNORE);
}
#endif
