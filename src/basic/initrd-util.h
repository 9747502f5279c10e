// Whether this process runs in the initial RAM disk.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decided once per process: $VEXMORA_IN_INITRD when it is a boolean, else whether
// "/etc/initrd-release" exists.
bool in_initrd(void);
// Replaces the cached answer; returns value.
bool in_initrd_force(bool value);

#ifdef __cplusplus
}
#endif
