// Drop-in and dependency directories of units: finding them with the files they hold, and naming
// and writing single drop-ins.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "macro.h"

typedef struct Set Set;

// The level of a drop-in whose file name carries none.
#define DROP_IN_NO_LEVEL UINT32_MAX

#ifdef __cplusplus
extern "C" {
#endif

// The drop-in directory "<dir>/<unit>.d" and the path of the drop-in name in it
// ("<level>-<name>.conf", without "<level>-" for DROP_IN_NO_LEVEL), with "/" and "." of name
// escaped; both outs may be NULL. Returns 0, -EINVAL for a name that makes no file name, -ENOMEM.
int drop_in_file(const char *dir, const char *unit, uint32_t level, const char *name, char **ret_unit_dir,
                 char **ret_file);
// Replaces the drop-in named by drop_in_file() with data (and a final newline), creating its
// directory. Returns 0 or -errno.
int write_drop_in(const char *dir, const char *unit, uint32_t level, const char *name, const char *data);
int write_drop_in_format(const char *dir, const char *unit, uint32_t level, const char *name, const char *format, ...)
        _printf_(5, 6);

// The files ending in file_suffix (NULL: every entry) of the directories named with dir_suffix
// (".d", ".wants", ".requires", ".upholds") for the unit name, its template and dash prefixes, each of
// its aliases (in sorted order) and its type, in every directory of lookup_path, resolved below
// original_root. unit_path_cache (may be NULL) names the paths that exist. An earlier directory's
// file hides files of the same name in later ones; the list is sorted by file name. Returns 1 with
// the list, 0 with NULL when no directory exists, -EINVAL when the unit type cannot be derived, or
// the listing's error.
int unit_file_find_dropin_paths(const char *original_root, char *const *lookup_path, Set *unit_path_cache,
                                const char *dir_suffix, const char *file_suffix, const char *name, const Set *aliases,
                                char ***ret);
// The same for n pairs of a directory suffix and a file suffix at once, the names derived once for all:
// ret[i] and ret_results[i] get what unit_file_find_dropin_paths() would return for pair i. Returns 0, or
// -EINVAL when the unit type cannot be derived, -ENOMEM.
int unit_file_find_dropin_paths_many(const char *original_root, char *const *lookup_path, Set *unit_path_cache,
                                     const char *const *dir_suffixes, const char *const *file_suffixes, size_t n,
                                     const char *name, const Set *aliases, char ***ret, int *ret_results);

#ifdef __cplusplus
}
#endif
