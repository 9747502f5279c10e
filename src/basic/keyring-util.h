// Kernel keyring keys: their descriptions and payloads.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t key_serial_t;

#ifdef __cplusplus
extern "C" {
#endif

// The key's description as "type;uid;gid;perm;description", a new string. Returns 0, -ENOMEM, or
// the kernel's -errno (-ENOKEY, -EACCES, …).
int keyring_describe(key_serial_t serial, char **ret);
// The key's payload, NUL-terminated, in a new buffer (ret may be NULL), and its size without the
// NUL (ret_size may be NULL). Returns 0, -ENOMEM, or the kernel's -errno.
int keyring_read(key_serial_t serial, void **ret, size_t *ret_size);

#ifdef __cplusplus
}
#endif
