// The firmware boot manager's variables: boot options, the boot order, the request to enter the
// firmware setup, the byte order of firmware GUIDs, and whether the firmware measures into a TPM2.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vexmora/vx-id128.h"

#ifdef __cplusplus
extern "C" {
#endif

// A firmware GUID (three little-endian fields, then 8 bytes as they are) as an identifier in UUID
// order, and back; both print as the same text.
vx_id128_t efi_guid_to_id128(const void *guid);
void efi_id128_to_guid(vx_id128_t id, void *ret_guid);

// Reads boot option id; every output may be NULL. The partition UUID is all-zero and the path NULL
// when the option names none. Returns 0, -EOPNOTSUPP without EFI boot, -ENOENT for a missing or
// too short option, -EINVAL for a malformed one, -ENOMEM, or the errors of efi_get_variable().
int efi_get_boot_option(uint16_t id, char **ret_title, vx_id128_t *ret_part_uuid, char **ret_path, bool *ret_active);
// Writes boot option id: an active entry that starts path on the GPT partition given. Returns 0,
// -EOPNOTSUPP, -EINVAL when title or path isn't valid UTF-8 or the path is too long, -ENOMEM, or
// the errors of efi_set_variable().
int efi_add_boot_option(uint16_t id, const char *title, uint32_t part, uint64_t pstart, uint64_t psize,
                        vx_id128_t part_uuid, const char *path);
int efi_remove_boot_option(uint16_t id);
// The numbers of all boot options, ascending (malloc'd). Returns their count, -EOPNOTSUPP, or -errno.
int efi_get_boot_options(uint16_t **ret_options);
// The entries of BootOrder (malloc'd). Returns their count, -EOPNOTSUPP, -ENOENT when empty,
// -EINVAL for an odd size, or the errors of efi_get_variable().
int efi_get_boot_order(uint16_t **ret_order);
// Writes BootOrder; n = 0 deletes it.
int efi_set_boot_order(const uint16_t *order, size_t n);

// 0 when the firmware can be asked to show its setup on the next boot, -EOPNOTSUPP when not, or
// another negative errno when it cannot be told.
int efi_reboot_to_firmware_supported(void);
// 1 or 0: whether the next boot enters the firmware setup; or a negative errno.
int efi_get_reboot_to_firmware(void);
int efi_set_reboot_to_firmware(bool value);

// Whether the firmware has a TPM 2.0 that it measures into; decided once per process.
bool efi_has_tpm2(void);

#ifdef __cplusplus
}
#endif
