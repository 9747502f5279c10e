// File-system type names, their statfs magic numbers and the named groups of file systems.
#pragma once

#include <stddef.h>
#include <sys/statfs.h>

#include "macro.h"

// The type of statfs' f_type, which differs between architectures.
typedef __typeof__((static_cast<struct statfs *>(NULL))->f_type) statfs_f_type_t;

// Room for a type's magic numbers and the 0 that ends them.
#define FILESYSTEM_MAGIC_MAX 10

// A dictionary entry: a type name and the magic numbers the kernel reports for it.
typedef struct FilesystemMagic {
        const char *name;
        statfs_f_type_t magic[FILESYSTEM_MAGIC_MAX];
} FilesystemMagic;

// Index into filesystem_sets.
typedef enum FilesystemGroups {
        FILESYSTEM_SET_BASIC_API,
        FILESYSTEM_SET_ANONYMOUS,
        FILESYSTEM_SET_APPLICATION,
        FILESYSTEM_SET_AUXILIARY_API,
        FILESYSTEM_SET_COMMON_BLOCK,
        FILESYSTEM_SET_HISTORICAL_BLOCK,
        FILESYSTEM_SET_NETWORK,
        FILESYSTEM_SET_PRIVILEGED_API,
        FILESYSTEM_SET_SECURITY,
        FILESYSTEM_SET_TEMPORARY,
        FILESYSTEM_SET_KNOWN,
        _FILESYSTEM_SET_MAX,
} FilesystemGroups;

// A named group of file-system types; value is a NUL-separated list of type names.
typedef struct FilesystemSet {
        const char *name;
        const char *help;
        const char *value;
} FilesystemSet;

#ifdef __cplusplus
extern "C" {
#endif

extern const FilesystemSet filesystem_sets[_FILESYSTEM_SET_MAX];

// The name for a magic number (one name for numbers several types share), or NULL.
const char *fs_type_to_string(statfs_f_type_t magic) _pure_;
// Stores the 0-terminated magic numbers of a type name (exact case), owned by the table.
// Returns 0, or -EINVAL for an unknown name.
int fs_type_from_string(const char *name, const statfs_f_type_t **ret);
// The dictionary entry of the first len bytes of str, or NULL.
const FilesystemMagic *filesystems_gperf_lookup(const char *str, size_t len) _pure_;
// The group called name ("@network"), or NULL (also for NULL and names without '@').
const FilesystemSet *filesystem_set_find(const char *name) _pure_;

#ifdef __cplusplus
}
#endif
