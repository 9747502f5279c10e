// Device node paths for device numbers.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The node path of the block (S_IFBLK) or character (S_IFCHR) device devnum, a new string; for
// devnum 0 the inaccessible placeholder node of that type. Returns 0; -ENODEV for another file type
// or an unknown device; -ENOTTY, -ENXIO as the device lookup; -ENOENT for a device without node;
// -ENOMEM.
int devname_from_devnum(mode_t mode, dev_t devnum, char **ret);

#ifdef __cplusplus
}
#endif
