// What the system's boot loader and stub report through EFI variables.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "time-util.h"
#include "vexmora/vx-id128.h"

#define EFI_LOADER_VARIABLE_STR "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
#define EFI_LOADER_VARIABLE(name) #name "-" EFI_LOADER_VARIABLE_STR

#ifdef __cplusplus
extern "C" {
#endif

// Whether s can name a boot entry: a file name of letters, digits and "+-_.@".
bool efi_loader_entry_name_valid(const char *s);

// The valid identifiers of LoaderEntries (NULL when none is). Returns 0, -EOPNOTSUPP without EFI
// boot, -ENOMEM, or the errors of efi_get_variable().
int efi_loader_get_entries(char ***ret);
// When the loader started and when it handed over to the kernel, since the firmware started.
// Returns 0, -EOPNOTSUPP, -EIO for times that make no sense, or the errors of reading and parsing.
int efi_loader_get_boot_usec(usec_t *ret_firmware, usec_t *ret_loader);
// The menu time-out of the next boot only, re-read only when its variable changed. Returns 0,
// -ENOENT when unset, -ERANGE when it does not fit, or the errors of reading and parsing.
int efi_loader_get_config_timeout_one_shot(usec_t *ret);
// Refreshes the caller's copy of LoaderEntryOneShot when its variable changed. Returns 0, -EINVAL
// for an invalid identifier, or the errors of stat() and of reading the variable.
int efi_loader_update_entry_one_shot_cache(char **cache, struct stat *cache_stat);

// The variable (name, dash, vendor GUID) read as an identifier. Returns 0, -EINVAL when it is none,
// or the errors of efi_get_variable_string().
int efi_get_variable_id128(const char *variable, vx_id128_t *ret);
// The partitions the loader and the stub were started from; -EOPNOTSUPP without EFI boot.
int efi_loader_get_device_part_uuid(vx_id128_t *ret);
int efi_stub_get_device_part_uuid(vx_id128_t *ret);

// The feature masks of the loader and the stub; 0 without EFI boot or when nothing says. Returns 0,
// -EINVAL for a mask of the wrong size, or the errors of reading the variables.
int efi_loader_get_features(uint64_t *ret);
int efi_stub_get_features(uint64_t *ret);

// Whether the stub measured the kernel image into PCR 11: 1, 0, or a negative errno (-EREMOTE for
// another PCR). Failures are logged at level.
int efi_measured_uki(int level);

#ifdef __cplusplus
}
#endif
