// Finding the mounts of the EFI System Partition and the extended boot loader partition.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "macro.h"
#include "vexmora/vx-id128.h"

typedef enum EspCheckFlags : unsigned {
        ESP_CHECK_SEARCHING = 1 << 0,    // one of several candidates: "not this" is quiet and -EADDRNOTAVAIL
        ESP_CHECK_UNPRIVILEGED = 1 << 1, // read the device database; permission failures are quiet
        ESP_CHECK_SKIP_FSTYPE = 1 << 2,  // no file system type test, and no device checks
        ESP_CHECK_SKIP_DEVICE = 1 << 3,  // only the mount-root test
} EspCheckFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(EspCheckFlags)

extern "C" {
#endif

// unprivileged_mode: negative decides by the effective UID, 0 privileged, positive unprivileged. Every output
// may be NULL and is written only on success. Returns 0, -ENOKEY when no candidate is such a partition, or
// another negative errno (logged).
int find_esp_and_warn_at(int rfd, const char *path, int unprivileged_mode, char **ret_path, uint32_t *ret_part,
                         uint64_t *ret_pstart, uint64_t *ret_psize, vx_id128_t *ret_uuid, dev_t *ret_devid);
int find_xbootldr_and_warn_at(int rfd, const char *path, int unprivileged_mode, char **ret_path, vx_id128_t *ret_uuid,
                              dev_t *ret_devid);
// The same below root (NULL or empty: "/"); the path returned carries root as its prefix.
int find_esp_and_warn(const char *root, const char *path, int unprivileged_mode, char **ret_path, uint32_t *ret_part,
                      uint64_t *ret_pstart, uint64_t *ret_psize, vx_id128_t *ret_uuid, dev_t *ret_devid);
int find_xbootldr_and_warn(const char *root, const char *path, int unprivileged_mode, char **ret_path,
                           vx_id128_t *ret_uuid, dev_t *ret_devid);

#ifdef __cplusplus
}
#endif
