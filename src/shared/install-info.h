// Unit installation: the record of each unit an operation handles, the search for its unit file and
// drop-ins along the unit search path, links followed to the file they lead to, the [Install] section
// and where a path lies among the unit directories.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>

#include "architecture.h"
#include "install-change.h"
#include "macro.h"
#include "owned.h"

typedef struct LookupPaths LookupPaths;
typedef struct OrderedHashmap OrderedHashmap;

// How far a unit file is examined.
typedef enum InstallSearchFlags : unsigned {
        INSTALL_SEARCH_LOAD = 1 << 0,                // read the [Install] section and the drop-ins
        INSTALL_SEARCH_FOLLOW_CONFIG_LINKS = 1 << 1, // follow links in the configuration directories
        INSTALL_SEARCH_DROPIN = 1 << 2,              // the file is a drop-in of the unit
} InstallSearchFlags;

// What the path of a record turned out to be.
typedef enum InstallMode {
        INSTALL_MODE_REGULAR,
        INSTALL_MODE_LINKED, // a link to a file outside the search path
        INSTALL_MODE_ALIAS,  // a link to another unit file inside the search path
        INSTALL_MODE_MASKED, // empty, a character device, or a link to one
        _INSTALL_MODE_MAX,
        _INSTALL_MODE_INVALID = -EINVAL, // not searched yet
} InstallMode;

typedef struct InstallInfo {
        char *name;     // plain, template or instance name; never NULL
        char *path;     // the unit file once found, or the path the caller gave
        char *root;     // the operation's root directory
        char **aliases; // Alias=, WantedBy=, RequiredBy=, UpheldBy= as written
        char **wanted_by;
        char **required_by;
        char **upheld_by;
        char **also;            // Also=, expanded
        char *default_instance; // DefaultInstance=, expanded
        char *symlink_target;   // where the link at path points, while linked, alias or masked through a link
        InstallMode install_mode;
        bool auxiliary; // only there because another unit's Also= named it
} InstallInfo;

typedef struct InstallContext {
        RuntimeScope scope;
        OrderedHashmap *pending;   // name → InstallInfo, not processed yet, in the order added
        OrderedHashmap *processed; // name → InstallInfo
} InstallContext;

#ifdef __cplusplus
FLAGS_OPERATORS(InstallSearchFlags)

extern "C" {
#endif

const char *install_mode_to_string(InstallMode m) _const_;
InstallMode install_mode_from_string(const char *s) _pure_;

// Frees both maps with every record in them.
void install_context_done(InstallContext *ctx);

// Adds a record for name, or for the last component of path, at the end of pending. Returns 1 with
// the new record, 0 with the one already there (auxiliary only when both requests are), -EINVAL for
// an invalid unit name, the file name's errors, -ENOMEM.
int install_info_add(InstallContext *ctx, const char *name, const char *path, const char *root, bool auxiliary,
                     InstallInfo **ret);
// install_info_add() of an absolute path (prefixed with the root of lp) or of a name.
int install_info_add_auto(InstallContext *ctx, const LookupPaths *lp, const char *name_or_path, InstallInfo **ret);

// Examines the file at path: its mode, and with INSTALL_SEARCH_LOAD its [Install] settings. Returns
// the number of Alias=, WantedBy=, RequiredBy= and UpheldBy= entries held afterwards (0 without the
// load flag), -ELOOP for a link, -EISDIR, -ENOTTY and the other stat errors, -EINVAL for a template
// of a type that has none (logged), or the parse's error.
int unit_file_load(InstallContext *ctx, InstallInfo *info, const char *path, const char *root_dir,
                   InstallSearchFlags flags);
// unit_file_load(), and for a link the target and whether it is linked, an alias or a mask.
int unit_file_load_or_readlink(InstallContext *ctx, InstallInfo *info, const char *path, const LookupPaths *lp,
                               InstallSearchFlags flags);
// Finds the unit file of a record not searched yet along the search path (an instance falls back to
// its template) and loads its drop-ins. ctx may be NULL without the load flag. Returns what loading
// the file returned, -ENOENT when there is none, or the first error other than -ENOENT, -ENOTDIR and
// -EACCES.
int unit_file_search(InstallContext *ctx, InstallInfo *info, const LookupPaths *lp, InstallSearchFlags flags);
// Replaces the path of a linked or alias record by the link's target and examines it. -EINVAL for
// another mode, -EXDEV for a target of another name unless ignore_different_name.
int install_info_follow(InstallContext *ctx, InstallInfo *info, const LookupPaths *lp, InstallSearchFlags flags,
                        bool ignore_different_name);
// Searches start and follows links, at most 64, to a regular or masked unit file, which may be
// another record. Returns 0 with it, -ELOOP for a longer chain or (without
// INSTALL_SEARCH_FOLLOW_CONFIG_LINKS) a link in a configuration directory, -ENOLINK for an alias
// that leads nowhere, or the search's error.
int install_info_traverse(InstallContext *ctx, const LookupPaths *lp, InstallInfo *start, InstallSearchFlags flags,
                          InstallInfo **ret);
// install_info_add_auto() and install_info_traverse(); a failure is recorded as a change for
// name_or_path and returned.
int install_info_discover(InstallContext *ctx, const LookupPaths *lp, const char *name_or_path,
                          InstallSearchFlags flags, InstallInfo **ret, InstallChange **changes, size_t *n_changes);
// install_info_discover() refusing a masked unit (-ERFKILL) and a generated or transient one
// (-EADDRNOTAVAIL), each recorded for its path.
int install_info_discover_and_check(InstallContext *ctx, const LookupPaths *lp, const char *name_or_path,
                                    InstallSearchFlags flags, InstallInfo **ret, InstallChange **changes,
                                    size_t *n_changes);

// Returns 1 (and the unit file's path) when the unit exists, 0 (and NULL) when it does not, -EINVAL
// for an invalid name, or the discovery's error.
int unit_file_exists_full(RuntimeScope scope, const LookupPaths *lp, const char *name, char **ret_path);

// Alias=, WantedBy=, RequiredBy= or UpheldBy= have an entry; Also= has one.
bool install_info_has_rules(const InstallInfo *info) _pure_;
bool install_info_has_also(const InstallInfo *info) _pure_;

// Whether dst, an expanded Alias= value or a link path in a ".wants" or ".requires" directory, may
// name the unit of info. Returns 0 with NULL or a new name with the unit's instance filled in, -ELOOP
// for the unit's own name, -EXDEV for a name the unit may not carry, or another error; failures are
// recorded as changes.
int unit_file_verify_alias(const InstallInfo *info, const char *dst, char **ret_dst, InstallChange **changes,
                           size_t *n_changes);

// path without root_dir, from its "/" on: path itself without a root, NULL when path does not lie
// below root_dir (or is root_dir).
const char *skip_root(const char *root_dir, const char *path) _pure_;
// The following return 1 or 0, or the error of taking the parent directory of path.
// The parent is a search directory.
int in_search_path(const LookupPaths *lp, const char *path);
// path lies at or below a search directory.
int underneath_search_path(const LookupPaths *lp, const char *path);
// The parent is a configuration, a generator, the transient directory.
int path_is_config(const LookupPaths *lp, const char *path);
int path_is_generator(const LookupPaths *lp, const char *path);
int path_is_transient(const LookupPaths *lp, const char *path);
// Below /run (root aside), or path (with check_parent its parent) is one of the runtime directories.
int path_is_runtime(const LookupPaths *lp, const char *path, bool check_parent);

// The value parsers of [Install]: Alias= (only for the types that may have aliases), Also= (data and
// userdata: the context and the record), DefaultInstance= (the same; only for templates).
int config_parse_alias(const char *unit, const char *filename, unsigned line, const char *section,
                       unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                       void *userdata);
int config_parse_also(const char *unit, const char *filename, unsigned line, const char *section, unsigned section_line,
                      const char *lvalue, int ltype, const char *rvalue, void *data, void *userdata);
int config_parse_default_instance(const char *unit, const char *filename, unsigned line, const char *section,
                                  unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                                  void *userdata);

#ifdef __cplusplus
}

// Moves the first pending record of ctx to processed. Returns 1 with it, 0 when none is pending, or
// -ENOMEM.
int install_context_next(InstallContext *ctx, InstallInfo **ret);
// The record of name in ctx, processed or pending, or NULL.
InstallInfo *install_context_find(InstallContext *ctx, const char *name);

// Frees the records of an install context in the caller's frame at scope exit:
// InstallContext ctx{scope}; InstallContextGuard g{&ctx};
using InstallContextGuard = Owned<InstallContext, install_context_done>;
#endif
