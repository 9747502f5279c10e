// Enablement links: creating the links the [Install] sections of an install context ask for, and
// removing every link that leads to its units.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "architecture.h"
#include "install-change.h"
#include "install-info.h"
#include "macro.h"

typedef struct LookupPaths LookupPaths;
typedef struct Set Set;

// The flags of every installation operation.
typedef enum UnitFileFlags : unsigned {
        UNIT_FILE_RUNTIME = 1 << 0,                  // the runtime configuration directory, gone at reboot
        UNIT_FILE_FORCE = 1 << 1,                    // replace links and files that are in the way
        UNIT_FILE_PORTABLE = 1 << 2,                 // the directory of attached portable images
        UNIT_FILE_DRY_RUN = 1 << 3,                  // report removals, remove nothing
        UNIT_FILE_IGNORE_AUXILIARY_FAILURE = 1 << 4, // skip dependency names a template cannot take
} UnitFileFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(UnitFileFlags)

extern "C" {
#endif

// Makes new_path a link to old_path (stored without the root). Returns 1 when the link exists as
// wanted, -EEXIST when something else is in the way (replaced with force), or another error; every
// change and failure is recorded.
int create_symlink(const LookupPaths *lp, const char *old_path, const char *new_path, bool force,
                   InstallChange **changes, size_t *n_changes);

// Creates the links of every pending unit of ctx in config_path. Returns the number of units that got
// an alias or dependency link, plus the masked ones, or the first error (the remaining units are
// still handled).
int install_context_apply(InstallContext *ctx, const LookupPaths *lp, UnitFileFlags flags, const char *config_path,
                          InstallSearchFlags search_flags, InstallChange **changes, size_t *n_changes);
// The links of one dependency list (WantedBy=, RequiredBy=, UpheldBy=), named config_path + "/" + value
// + suffix + the unit's name. Returns 1 when one was made or found, 0 for none, or the first error.
int install_info_symlink_wants(RuntimeScope scope, UnitFileFlags flags, InstallInfo *info, const LookupPaths *lp,
                               const char *config_path, char **list, const char *suffix, InstallChange **changes,
                               size_t *n_changes);

// Puts the names of the pending units of ctx into *remove_symlinks_to (created on first use).
// Returns 0, or -ENOMEM.
int install_context_mark_for_removal(InstallContext *ctx, const LookupPaths *lp, Set **remove_symlinks_to,
                                     const char *config_path, InstallChange **changes, size_t *n_changes);
// Adds path (simplified) to the set. Returns 1 when added, 0 when present, -ENOMEM.
int mark_symlink_for_removal(Set **remove_symlinks_to, const char *path);
// Removes the links below config_path that are named after, or lead to, an entry of the set, and the
// links to those, and directories left empty (config_path stays). With dry_run only records them.
// Returns 0 or the first error.
int remove_marked_symlinks(Set *remove_symlinks_to, const char *config_path, const LookupPaths *lp, bool dry_run,
                           InstallChange **changes, size_t *n_changes);

#ifdef __cplusplus
}
#endif
