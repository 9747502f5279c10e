// The skeleton of an empty root file system: the merged-/usr links and the top-level directories.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The dynamic loader of the architecture built, which decides whether a lib64 link is made.
#if defined(__aarch64__)
#define BASE_FILESYSTEM_LIB64_LOADER "ld-linux-aarch64.so.1"
#elif defined(__x86_64__)
#define BASE_FILESYSTEM_LIB64_LOADER "ld-linux-x86-64.so.2"
#else
#error "Unknown 64-bit dynamic loader for this architecture"
#endif

// Opens root and calls base_filesystem_create_fd(). Returns its result, or the error of the open (logged).
int base_filesystem_create(const char *root, uid_t uid, gid_t gid);
// Creates what is missing of the skeleton in the directory root_fd (root names it in messages), owned by uid
// and gid where valid. Existing entries, a read-only root and the optional rows are tolerated. Returns 0 or
// the first other error (logged).
int base_filesystem_create_fd(int root_fd, const char *root, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif
