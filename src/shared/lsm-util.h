// Which other security modules are active: AppArmor, IMA, TOMOYO, and the kernel's list of modules.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Cached for the process; anything unreadable counts as not active.
bool mac_apparmor_use(void);
bool use_ima(void);
bool mac_tomoyo_use(void);

// Whether the kernel lists the security module name as active. Returns 1, 0 (also when the kernel has no
// list), or the negative errno of reading or parsing the list.
int lsm_supported(const char *name);

#ifdef __cplusplus
}
#endif
