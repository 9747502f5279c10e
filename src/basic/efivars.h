// EFI variables through efivarfs, EFI boot and the Secure Boot mode, and the system's own options
// variable that extends the kernel command line.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

#define EFI_GLOBAL_VARIABLE_STR "8be4df61-93ca-11d2-aa0d-00e098032b8c"
#define EFI_VEXMORA_VARIABLE_STR "8cf2644b-4b0b-428f-9387-6d876050dc67"
#define EFI_GLOBAL_VARIABLE(name) #name "-" EFI_GLOBAL_VARIABLE_STR
#define EFI_VEXMORA_VARIABLE(name) #name "-" EFI_VEXMORA_VARIABLE_STR

#define EFIVARFS_PATH "/sys/firmware/efi/efivars/"
// The copy of the options variable that kernel-command-line lookups read.
#define EFI_OPTIONS_CACHE_PATH "/run/vexmora/efivars/" EFI_VEXMORA_VARIABLE(VexmoraOptions)

// Non-volatile, boot-service and run-time access: the attributes of every variable we write.
#define EFI_VARIABLE_NON_VOLATILE UINT32_C(0x00000001)
#define EFI_VARIABLE_BOOTSERVICE_ACCESS UINT32_C(0x00000002)
#define EFI_VARIABLE_RUNTIME_ACCESS UINT32_C(0x00000004)

typedef enum SecureBootMode {
        SECURE_BOOT_UNSUPPORTED,
        SECURE_BOOT_DISABLED,
        SECURE_BOOT_UNKNOWN,
        SECURE_BOOT_AUDIT,
        SECURE_BOOT_DEPLOYED,
        SECURE_BOOT_SETUP,
        SECURE_BOOT_USER,
        _SECURE_BOOT_MAX,
        _SECURE_BOOT_INVALID = -EINVAL,
} SecureBootMode;

#ifdef __cplusplus
extern "C" {
#endif

// Reads the efivarfs file of variable (name and vendor GUID). With no output wanted, only tests that
// it is readable. The value buffer (malloc'd) has three NUL bytes after the value, which the size
// leaves out. Returns 0; -ENODATA for a file shorter than the attribute word; -E2BIG for one beyond
// 4 MiB of value; -ENOENT for an uncommitted variable; -EIO for a short attribute read; -EBUSY when
// reads keep being interrupted; -ENOMEM; or -errno.
int efi_get_variable(const char *variable, uint32_t *ret_attribute, void **ret_value, size_t *ret_size);
// Writes variable with our attributes unless it already holds exactly that; size 0 deletes it.
// Returns 0 or -errno (-ENOENT when deleting a variable that does not exist), or -ENOMEM.
int efi_set_variable(const char *variable, const void *value, size_t size);
// The variable's UTF-16 value as UTF-8. Returns 0, the errors of efi_get_variable(), or -ENOMEM.
int efi_get_variable_string(const char *variable, char **ret);
// The same with every backslash turned into a slash.
int efi_get_variable_path(const char *variable, char **ret);
// Writes text as UTF-16 with its terminating NUL. Returns as efi_set_variable(), or -ENOMEM.
int efi_set_variable_string(const char *variable, const char *value);

// Whether we were booted through EFI (never inside a container); cached per process.
bool is_efi_boot(void);
// The one-byte boolean variable: 1 or 0 (0 also when not booted through EFI), -EINVAL for a value
// of another size, or the errors of efi_get_variable().
int read_flag(const char *variable);
// Whether Secure Boot is on; read errors count as off.
bool is_efi_secure_boot(void);
// The Secure Boot mode from the firmware's variables; cached per process.
SecureBootMode efi_get_secure_boot_mode(void);
SecureBootMode decode_secure_boot_mode(bool secure, bool audit, bool deployed, bool setup) _const_;
const char *secure_boot_mode_to_string(SecureBootMode m) _const_;

// The options variable's words as the kernel-command-line lookups see them: $VEXMORA_EFI_OPTIONS,
// else the first line of the cache file. Returns ≥ 0, -ENODATA without a cache file, or -errno.
int vexmora_efi_options_variable(char **ret);
// Copies the options variable from efivarfs into the cache file. Returns 0, -ENODATA when there is
// no such variable, -EPERM when Secure Boot forbids it, or -errno.
int cache_efi_options_variable(void);
// The options variable from efivarfs when it changed after the cache file was written, else NULL.
// Returns 0, or the errors of stat() and of reading the variable.
int vexmora_efi_options_efivarfs_if_newer(char **ret);

#ifdef __cplusplus
}
#endif
