// Creating file systems with their maker programs, populated from a source tree where the type allows.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <vexmora/vx-id128.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when "mkfs.<fstype>" is found through $PATH, 0 when not; -EINVAL for "auto", "swap" or a type
// that makes no file name; other lookup errors.
int mkfs_exists(const char *fstype);
// True for the types that can be filled from a source tree when created.
bool mkfs_supports_root_option(const char *fstype);
// The words of $VEXMORA_<COMPONENT>_MKFS_OPTIONS_<FSTYPE> (NULL when unset). Returns 0 or -ENOMEM.
int mkfs_options_from_env(const char *component, const char *fstype, char ***ret);

// Formats node as fstype through its maker, with the label (cut to what the type holds) and a volume ID
// from uuid; root (optional) is copied in. sector_size 0 leaves it to the maker; compression and
// compression_level apply to squashfs and erofs; extra_mkfs_args come after the node. Returns 0;
// -EINVAL for impossible requests (a read-only type without root, a populated swap, an xfs tree
// with names its protofile can't carry), -EOPNOTSUPP for unsupported combinations, -EPROTONOSUPPORT
// when the maker is missing, -EPROTO when it failed, or -errno.
int make_filesystem(const char *node, const char *fstype, const char *label, const char *root, vx_id128_t uuid,
                    bool discard, bool quiet, uint64_t sector_size, const char *compression,
                    const char *compression_level, char **extra_mkfs_args);

#ifdef __cplusplus
}
#endif
