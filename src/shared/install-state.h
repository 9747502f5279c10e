// Unit file states: enabled, disabled, static, masked and the rest, derived from where a unit file lies
// and which links lead to it, and the list of every unit file with its state.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdbool.h>

#include "architecture.h"
#include "install-info.h"
#include "macro.h"

typedef struct Hashmap Hashmap;
typedef struct LookupPaths LookupPaths;

typedef enum UnitFileState {
        UNIT_FILE_ENABLED,
        UNIT_FILE_ENABLED_RUNTIME,
        UNIT_FILE_LINKED,
        UNIT_FILE_LINKED_RUNTIME,
        UNIT_FILE_ALIAS,
        UNIT_FILE_MASKED,
        UNIT_FILE_MASKED_RUNTIME,
        UNIT_FILE_STATIC,
        UNIT_FILE_DISABLED,
        UNIT_FILE_INDIRECT,
        UNIT_FILE_GENERATED,
        UNIT_FILE_TRANSIENT,
        UNIT_FILE_BAD,
        _UNIT_FILE_STATE_MAX,
        _UNIT_FILE_STATE_INVALID = -EINVAL,
} UnitFileState;

// The values of the map unit_file_get_list() returns, keyed by unit file name.
typedef struct UnitFileListEntry {
        char *path; // in the first search directory that has the name
        UnitFileState state;
} UnitFileListEntry;

#ifdef __cplusplus
extern "C" {
#endif

const char *unit_file_state_to_string(UnitFileState s) _const_;
UnitFileState unit_file_state_from_string(const char *s) _pure_;

// The state of the unit name. Returns 0 (with ret NULL: the unit exists as a regular or masked unit
// file), -EINVAL for an invalid name, the discovery's error (-ENOENT for a unit that does not exist)
// or the error of a scan.
int unit_file_lookup_state(RuntimeScope scope, const LookupPaths *lp, const char *name, UnitFileState *ret);
// unit_file_lookup_state() with the search paths of scope below root_dir.
int unit_file_get_state(RuntimeScope scope, const char *root_dir, const char *name, UnitFileState *ret);
// Every unit file of the search path (the first directory holding a name wins) whose name matches one
// of patterns and whose state is one of states (NULL or empty: all), with its path and state ("bad"
// when it cannot be determined). Returns 0 with a new map (freed with hashmap_free()), or a negative
// errno.
int unit_file_get_list(RuntimeScope scope, const char *root_dir, char **states, char **patterns, Hashmap **ret);

// The links that enable info's unit: 1 with the state they give, 0 when none was found, or a negative
// errno. match_name counts only links named after the unit, its aliases or its default instance.
int find_symlinks_in_scope(RuntimeScope scope, const LookupPaths *lp, const InstallInfo *info, bool match_name,
                           UnitFileState *ret_state);
// The links of config_path and of its ".wants", ".requires" and ".upholds" directories. Links in
// config_path named after the unit and pointing to a file of its name set *same_name_link instead.
int find_symlinks(const InstallInfo *info, bool match_name, bool ignore_same_name, const char *config_path,
                  bool *same_name_link);
// The links of one open directory (path: dir_path): by their names only with ignore_destination, else
// by name or by the name they point to (only the latter with ignore_same_name).
int find_symlinks_in_directory(DIR *dir, const char *dir_path, const InstallInfo *info, bool ignore_destination,
                               bool match_name, bool ignore_same_name, const char *config_path, bool *same_name_link);

#ifdef __cplusplus
}
#endif
