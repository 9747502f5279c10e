// What kind of kernel image a file is, with the command line, release and OS name a unified kernel image holds.
#pragma once

#include "macro.h"

typedef enum KernelImageType {
        KERNEL_IMAGE_TYPE_UNKNOWN,
        KERNEL_IMAGE_TYPE_UKI,
        KERNEL_IMAGE_TYPE_ADDON,
        KERNEL_IMAGE_TYPE_PE,
        _KERNEL_IMAGE_TYPE_MAX,
        _KERNEL_IMAGE_TYPE_INVALID = -22,
} KernelImageType;

#ifdef __cplusplus
extern "C" {
#endif

const char *kernel_image_type_to_string(KernelImageType t) _const_;
// Classifies dir_fd/filename; a file that is no PE image is KERNEL_IMAGE_TYPE_UNKNOWN. Every output may be NULL.
// Returns 0, or the open's, the headers' or a section read's error (-E2BIG for a section above 16 KiB).
int inspect_kernel(int dir_fd, const char *filename, KernelImageType *ret_type, char **ret_cmdline, char **ret_uname,
                   char **ret_pretty_name);

#ifdef __cplusplus
}
#endif
