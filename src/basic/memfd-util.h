// Memory-backed files: creating memfds with the flags the running kernel understands.
#pragma once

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

#ifdef __cplusplus
}
#endif
