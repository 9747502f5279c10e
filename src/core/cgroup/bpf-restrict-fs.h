// The file-system restriction: which file-system types a unit's processes may open files on, enforced by one
// BPF LSM program that the manager attaches once, with a map from cgroup id to the unit's magic numbers.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "macro.h"

typedef struct Manager Manager;
typedef struct Set Set;
typedef struct Unit Unit;
struct restrict_fs_bpf;

typedef enum FilesystemParseFlags : unsigned {
        FILESYSTEM_PARSE_INVERT = 1 << 0,     // the word was given with "~"
        FILESYSTEM_PARSE_ALLOW_LIST = 1 << 1, // the setting builds an allow list
        FILESYSTEM_PARSE_LOG = 1 << 2,        // problems are configuration warnings
} FilesystemParseFlags;
#ifdef __cplusplus
FLAGS_OPERATORS(FilesystemParseFlags)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Whether the restriction can be used: probed once (only with initialize) and cached for the process.
bool bpf_restrict_fs_supported(bool initialize);
// Loads and attaches the program and keeps it in m->restrict_fs_bpf. Returns 0 or a negative errno (logged).
int bpf_restrict_fs_setup(Manager *m);
// Detaches and frees the program; NULL does nothing.
void bpf_restrict_fs_destroy(struct restrict_fs_bpf *prog);
// The descriptor of the cgroup map, or -ENOMEDIUM when the manager has no program.
int bpf_restrict_fs_map_fd(Unit *u);
// Makes the cgroup's entry of the map list the magic numbers of the named file systems; the entry is
// complete before it is put in, and on failure the map is unchanged. Names that are no file-system type are
// skipped with a warning. Returns 0 or a negative errno (logged).
int bpf_restrict_fs_update(const Set *filesystems, uint64_t cgroup_id, int outer_map_fd, bool allow_list);
// Removes the unit's cgroup from the map. Returns 0 (also when there is nothing to remove) or a negative errno.
int bpf_restrict_fs_cleanup(Unit *u);
// Adds one word of RestrictFileSystems= (a name or an "@" group) to *filesystems, or takes it out, as the flags
// say. Returns 0, or -ENOMEM.
int bpf_restrict_fs_parse_filesystem(const char *name, Set **filesystems, FilesystemParseFlags flags, const char *unit,
                                     const char *filename, unsigned line);

#ifdef __cplusplus
}
#endif
