// Option lists of fstab entries and mount units, and queries of the fstab file.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// With state >= 0 sets whether the fstab file is used and returns it; with a negative state returns
// the setting, read once from "fstab=" ("rd.fstab=" in the initrd) on the kernel command line.
bool fstab_enabled_full(int state);

// 1 when an entry of the fstab file has that type / a mount point at or below one of prefixes /
// matches where and what (either may be NULL, not both); 0 when none does, the file is missing or
// its use is off; -errno when opening or reading it fails.
int fstab_has_fstype(const char *fstype);
int fstab_has_mount_point_prefix_strv(char *const *prefixes);
int fstab_is_mount_point_full(const char *where, const char *path);

// Searches opts for the NUL-separated names (ended by an empty name). The found name, the value of
// the last match (NULL for a bare option), all values (bare options do not match then) and opts
// without the matches are handed out as asked; ret_value and ret_values exclude each other.
// Returns 1 on a match, 0 if none, -ENOMEM or a splitting error (outs untouched).
int fstab_filter_options(const char *opts, const char *names, const char **ret_namefound, char **ret_value,
                         char ***ret_values, char **ret_filtered);
// The swap priority of the last "pri=": 1 with it, 0 when there is none, or -EINVAL/-ERANGE.
int fstab_find_pri(const char *opts, int *ret);
bool fstab_is_bind(const char *options, const char *fstype);
bool fstab_is_extrinsic(const char *mount, const char *opts);

// "LABEL=", "UUID=", "PARTUUID=" and "PARTLABEL=" as paths below /dev/disk/by-*; anything else
// copied. NULL on exhausted memory or a failed encoding.
char *fstab_node_to_hevo_node(const char *p);
char *tag_to_hevo_node(const char *tagvalue, const char *by);

#ifdef __cplusplus
}

static inline bool fstab_enabled(void) {
        return fstab_enabled_full(-1);
}
static inline int fstab_is_mount_point(const char *where) {
        return fstab_is_mount_point_full(where, nullptr);
}
#endif
