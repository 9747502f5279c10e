// The kernel's binfmt_misc handlers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 when /proc/sys/fs/binfmt_misc is a writable binfmt_misc file system, 0 when it is missing, another
// file system or read-only, or -errno.
int binfmt_mounted(void);
// Unregisters every binfmt_misc handler. Returns 0 (also when binfmt_misc is not mounted writable) or
// -errno (logged).
int disable_binfmt(void);

#ifdef __cplusplus
}
#endif
