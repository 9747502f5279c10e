// The installation operations on unit files below an optional root directory: enable, disable,
// reenable, link, mask, unmask, revert, the default target and added dependencies. Each reports what
// it did and what failed to the caller's change list.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "architecture.h"
#include "install-change.h"
#include "install-link.h"
#include "unit-def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every operation computes the search paths of scope below root_dir (NULL: the running system), and
// fails with their error, or with -ENXIO when the directory it writes to does not exist for the scope.

// Links what the [Install] sections of the units ask for. Every argument is checked before the first
// link is made. Returns the number of units that got links or are masked (0: no installation
// information), or the first error.
int unit_file_enable(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names_or_paths,
                     InstallChange **changes, size_t *n_changes);
// Removes every link to the units, also of units that no longer exist. Returns 1 when links were made
// or removed or a unit has installation information, 0 when not, or the first error.
int unit_file_disable(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                      InstallChange **changes, size_t *n_changes);
// Disables, then enables into the same list; a unit given by path is enabled from that file. Returns
// what enabling returns, or the error of disabling.
int unit_file_reenable(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names_or_paths,
                       InstallChange **changes, size_t *n_changes);
// Makes unit files outside the search path available under their names. Returns 0 or the first error;
// changes must not be NULL.
int unit_file_link(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **paths, InstallChange **changes,
                   size_t *n_changes);
// Links the names to /dev/null, or removes such masks (and links that led to them). Return 0 or the
// first error; unmask refuses any invalid name with -EINVAL before it removes anything.
int unit_file_mask(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names, InstallChange **changes,
                   size_t *n_changes);
int unit_file_unmask(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                     InstallChange **changes, size_t *n_changes);
// Removes what the configuration directories add to units that a vendor directory carries: copies,
// drop-in and control directories, and the links to them. Returns 0 or the first error.
int unit_file_revert(RuntimeScope scope, const char *root_dir, char **names, InstallChange **changes,
                     size_t *n_changes);
// Makes name, a target, the default target. Returns 1 or a negative errno (-EINVAL for another type
// or default.target itself).
int unit_file_set_default(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, const char *name,
                          InstallChange **changes, size_t *n_changes);
// The unit default.target leads to. Returns 0 with a new name, -ERFKILL when it is masked, or the
// discovery's error.
int unit_file_get_default(RuntimeScope scope, const char *root_dir, char **ret);
// Makes each unit wanted (UNIT_WANTS) or required (UNIT_REQUIRES) by target. Returns as
// unit_file_enable().
int unit_file_add_dependency(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                             const char *target, UnitDependency dep, InstallChange **changes, size_t *n_changes);

#ifdef __cplusplus
}

typedef struct LookupPaths LookupPaths;

// The configuration directory an operation writes to: the runtime one with UNIT_FILE_RUNTIME, else the
// persistent one; with portable, the attached-image directories under UNIT_FILE_PORTABLE. NULL when the
// scope has none.
const char *install_config_path(const LookupPaths *lp, UnitFileFlags flags, bool portable);
#endif
