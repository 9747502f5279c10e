// Device numbers: parsing "major:minor" and the /dev/char and /dev/block paths that name them.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include "macro.h"

// Largest numbers the kernel gives out.
#define DEVNUM_MAJOR_MAX 4095U
#define DEVNUM_MINOR_MAX 0xFFFFFU

// Placeholder nodes that stand for a device that must not be accessed.
#define INACCESSIBLE_CHR_PATH "/run/vexmora/inaccessible/chr"
#define INACCESSIBLE_BLK_PATH "/run/vexmora/inaccessible/blk"

#ifdef __cplusplus
extern "C" {
#endif

// "major:minor": up to 21 decimal digits, ':', a minor number (automatic base: "0x10" and
// octal "010" too). Returns 0, -EINVAL for malformed text, -ERANGE for a major above 4095 or a
// minor above 1048575. ret is optional.
int parse_devnum(const char *s, dev_t *ret);

// "/dev/char/M:m" or "/dev/block/M:m" for the file type in mode. Returns 0, -ENODEV for other
// file types, or -ENOMEM.
int device_path_make_major_minor(mode_t mode, dev_t devnum, char **ret);
// The placeholder node for the file type in mode. Returns 0, -ENODEV for other file types, or
// -ENOMEM.
int device_path_make_inaccessible(mode_t mode, char **ret);
// The real path of the device node: the placeholder node for device 0, else where the
// "/dev/char/" or "/dev/block/" link leads. Returns 0 or 1 (as chase()), -ENODEV for other file
// types, -ENOENT when there is no such link, or -errno.
int device_path_make_canonical(mode_t mode, dev_t devnum, char **ret);
// The reverse of the two above: a placeholder node gives its type and device 0, a
// "/dev/char/" or "/dev/block/" path its type and number. Returns 0, parse_devnum()'s error,
// or -ENODEV for any other path. Both outputs are optional.
int device_path_parse_major_minor(const char *path, mode_t *ret_mode, dev_t *ret_devnum);

#ifdef __cplusplus
}
#endif
