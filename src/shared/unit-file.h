// Unit files in the search directories: the map from unit names to their files and aliases, the
// rules for alias and dependency links, and the run-level words of the kernel command line.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "macro.h"
#include "unit-def.h"

typedef struct Hashmap Hashmap;
typedef struct Set Set;
typedef struct LookupPaths LookupPaths;

#ifdef __cplusplus
extern "C" {
#endif

// Whether an entry of a ".wants", ".requires" or ".upholds" directory named symlink may point to a
// unit file named target: 1 or 0, or -ENOMEM.
int unit_symlink_name_compatible(const char *symlink, const char *target, bool instance_propagation);

// Whether a link with the file name of filename may point to target as an alias. Returns 0, or with a
// message at log_level: the name check's error for an invalid link name, -EINVAL for a type that
// may have no aliases (or no template aliases), -ELOOP (at debug level) for a self-alias, -EXDEV
// for a target of another name class, instance or type.
int unit_validate_alias_symlink_or_warn(int log_level, const char *filename, const char *target);

// Resolves the link filename (in dir, opened as dirfd; with dir NULL an absolute path) under
// root_dir. Returns 0 for an alias (the target lies below a directory of search_path), 1 for a
// linked unit file, and stores the target's path (resolve_destination_target) or else the target's
// file name for an alias and the link's own path for a linked file. Errors: reading or resolving
// the link, -EISDIR for a path ending in "/", the alias check's errors, -ENOMEM.
int unit_file_resolve_symlink(const char *root_dir, char *const *search_path, const char *dir, int dirfd,
                              const char *filename, bool resolve_destination_target, char **ret_destination);

// Hashes the modification times of the search directories (leaving out those the manager writes
// itself) into ret_new_hash (may be NULL); true when that equals timestamp_hash.
bool lookup_paths_timestamp_hash_same(const LookupPaths *lp, uint64_t timestamp_hash, uint64_t *ret_new_hash);

// Scans the search directories into *unit_ids_map (name → fragment path or alias target name),
// *unit_names_map (unit name → all its names) and, when path_cache is not NULL, *path_cache (the paths
// of every unit file, link and unit directory seen). With cache_timestamp_hash, returns 0 and
// changes nothing while the directories are unchanged, else stores the new hash. Returns 1 after
// replacing the maps, or -ENOMEM or an insertion error with the old maps kept.
int unit_file_build_name_map(const LookupPaths *lp, uint64_t *cache_timestamp_hash, Hashmap **unit_ids_map,
                             Hashmap **unit_names_map, Set **path_cache);

// Drops the unit file at path from the maps when unit_file_build_name_map() finds them current
// (returns 0); otherwise returns that call's result. -EINVAL etc. for a path without a file name.
int unit_file_remove_from_name_map(const LookupPaths *lp, uint64_t *cache_timestamp_hash, Hashmap **unit_ids_map,
                                   Hashmap **unit_names_map, Set **path_cache, const char *path);

// The fragment of unit_name (borrowed from unit_ids_map; NULL when it has none, an instance falling
// back to its template's) and, with ret_names, a new set of all its names. Returns 0, -EINVAL for an
// invalid name, -ELOOP for an alias chain longer than eight, -ENOMEM.
int unit_file_find_fragment(Hashmap *unit_ids_map, Hashmap *unit_name_map, const char *unit_name,
                            const char **ret_fragment_path, Set **ret_names);

// The target a run-level word of the kernel command line stands for, or NULL.
const char *runlevel_to_target(const char *rl);

#ifdef __cplusplus
}

// The unit types whose units may have aliases, and those that may be templates.
bool unit_type_may_alias(UnitType type) _const_;
bool unit_type_may_template(UnitType type) _const_;
#endif
