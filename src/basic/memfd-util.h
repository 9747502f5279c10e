// Memory-backed files: creating memfds with the flags the running kernel understands, sealing,
// sizing and mapping them.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

// Older C library headers lack the execute-permission flags of memfd_create().
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

#ifdef __cplusplus
extern "C" {
#endif

// memfd_create(); kernels that don't know MFD_EXEC or MFD_NOEXEC_SEAL refuse them with EINVAL, so
// such a refusal is retried once without those two bits. Returns the descriptor (moved above 0, 1
// and 2) or -errno.
int memfd_create_wrapper(const char *name, unsigned mode);

// A close-on-exec, sealable, non-executable memfd. Without a name it is called "vx-" and the
// process name, or "vx". Returns the descriptor, -ENOMEM, or -errno (-ENOSYS without memfds).
int memfd_new(const char *name);
// memfd_new() of sz bytes, mapped at *p as memfd_map() does. Returns the descriptor or -errno.
int memfd_new_and_map(const char *name, size_t sz, void **p);
// memfd_new() holding a copy of data, positioned at 0 and sealed against every change. Returns the
// descriptor, -EIO on a short write, or -errno.
int memfd_new_and_seal(const char *name, const void *data, size_t sz);

// Returns 0 or -errno.
int memfd_add_seals(int fd, unsigned seals);
// Seals against further seals, shrinking, growing and writing. Returns 0 or -errno.
int memfd_set_sealed(int fd);
// The seal bits into *ret_seals (may be NULL). Returns 0 or -errno.
int memfd_get_seals(int fd, unsigned *ret_seals);
// Returns 1 when shrinking, growing and writing are all sealed, 0 when not, or -errno.
int memfd_get_sealed(int fd);

// Maps size bytes from offset: private and read-only when writes are sealed, else shared and
// writable. Returns 0 or -errno.
int memfd_map(int fd, uint64_t offset, size_t size, void **p);

// Returns 0 or -errno.
int memfd_get_size(int fd, uint64_t *sz);
// Returns 0 or -errno.
int memfd_set_size(int fd, uint64_t sz);

#ifdef __cplusplus
}
#endif
