// Change lists of the unit installation operations: what was linked, removed or left alone, and
// what failed, with the printers that log a list and describe a failure.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>

#include "macro.h"

typedef enum InstallChangeType {
        INSTALL_CHANGE_SYMLINK,                 // a link was created or replaced: path, what it points to
        INSTALL_CHANGE_UNLINK,                  // a file, link or directory was removed
        INSTALL_CHANGE_IS_MASKED,               // the unit file is masked and was left alone
        INSTALL_CHANGE_IS_MASKED_GENERATOR,     // the unit name, the generated mask that cannot be removed
        INSTALL_CHANGE_IS_DANGLING,             // an alias leads nowhere; the name was dropped
        INSTALL_CHANGE_DESTINATION_NOT_PRESENT, // the missing unit that got a dependency, the unit file linked
        INSTALL_CHANGE_AUXILIARY_FAILED,        // a unit named only by Also= failed; the operation went on
        _INSTALL_CHANGE_TYPE_MAX,
        _INSTALL_CHANGE_INVALID = -EINVAL,
        _INSTALL_CHANGE_ERRNO_MAX = -4095, // negative types are errno values about path
} InstallChangeType;

// A negative errno or one of the types.
#define INSTALL_CHANGE_TYPE_VALID(t) ((t) >= _INSTALL_CHANGE_ERRNO_MAX && (t) < _INSTALL_CHANGE_TYPE_MAX)

typedef struct InstallChange {
        int type;     // InstallChangeType, or a negative errno
        char *path;   // simplified, never NULL
        char *source; // simplified, or NULL
} InstallChange;

#ifdef __cplusplus
extern "C" {
#endif

// Appends {type, path, source} (copies, simplified) to the list; both list pointers NULL records
// nothing. Returns type, or -ENOMEM with the list as it was.
int install_changes_add(InstallChange **changes, size_t *n_changes, int type, const char *path, const char *source);
void install_changes_free(InstallChange *changes, size_t n_changes);

const char *install_change_type_to_string(InstallChangeType t) _const_;
InstallChangeType install_change_type_from_string(const char *s) _pure_;

// Logs the list for a user of the operation named by verb ("enable", …): successes (unless quiet),
// then every failure at error level; a negative error is logged too when no failure entry was.
void install_changes_dump(int error, const char *verb, const InstallChange *changes, size_t n_changes, bool quiet);

// The text and bus error name of a failure entry. Returns 0 with both, the entry's type when that
// errno has no text of its own (nothing stored), or -ENOMEM.
int install_change_dump_error(const InstallChange *change, char **ret_errmsg, const char **ret_bus_error);

#ifdef __cplusplus
}
#endif
