// Naming helpers for image downloads and imports (URL components, archive and image suffixes), the machine
// image pool directory and its quotas, and portable service profiles.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>

#include "vexmora/vx-bus-error.h"

typedef enum ImportType {
        IMPORT_RAW,
        IMPORT_TAR,
        _IMPORT_TYPE_MAX,
        _IMPORT_TYPE_INVALID = -EINVAL,
} ImportType;

typedef enum ImportVerify {
        IMPORT_VERIFY_NO,
        IMPORT_VERIFY_CHECKSUM,
        IMPORT_VERIFY_SIGNATURE,
        _IMPORT_VERIFY_MAX,
        _IMPORT_VERIFY_INVALID = -EINVAL,
} ImportVerify;

#ifdef __cplusplus
extern "C" {
#endif

// Just behind the host of url ("scheme://host"), or NULL when it has no scheme or host.
const char *skip_protocol_and_hostname(const char *url);
// The last path component of url, query and fragment ignored. Returns 0; -EINVAL without scheme and host,
// -EADDRNOTAVAIL without a path, -ENOMEM. ret may be NULL.
int import_url_last_component(const char *url, char **ret);
// url without query, fragment and its last n path components, then "/" and suffix (nothing for NULL).
// Returns 0, -EINVAL without scheme and host, -ENOMEM.
int import_url_change_suffix(const char *url, size_t n_drop_components, const char *suffix, char **ret);

// name without its archive suffix (-EINVAL when nothing remains) / all its compression and image suffixes.
int tar_strip_suffixes(const char *name, char **ret);
int raw_strip_suffixes(const char *name, char **ret);

const char *import_type_to_string(ImportType t);
ImportType import_type_from_string(const char *s);
const char *import_verify_to_string(ImportVerify v);
ImportVerify import_verify_from_string(const char *s);

// Sets up the default quota groups of the btrfs subvolume path; 0 when path is no btrfs subvolume.
int import_assign_pool_quota_and_warn(const char *path);
// Sets the no-copy-on-write attribute on fd (path for messages). Returns 0 or -errno, logged.
int import_set_nocow_and_log(int fd, const char *path);
// Makes /var/lib/machines a btrfs subvolume (with quota) when it lies on btrfs. Returns 0 or -errno in error.
int setup_machine_directory(vx_bus_error *error, bool use_btrfs_subvol, bool use_btrfs_quota);

// The first "<directory>/<name>/<type>.conf" of the profile directories for the unit's type. Returns 0,
// -EINVAL for a name that is not a plain file name, -ENOENT, -errno.
int find_portable_profile(const char *name, const char *unit, char **ret_path);

#ifdef __cplusplus
}
#endif
