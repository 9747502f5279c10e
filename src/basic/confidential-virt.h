// Confidential-computing technologies and whether we run under one.
#pragma once

#include <errno.h>

#include "macro.h"

typedef enum ConfidentialVirtualization {
        CONFIDENTIAL_VIRTUALIZATION_NONE = 0,
        CONFIDENTIAL_VIRTUALIZATION_SEV,
        CONFIDENTIAL_VIRTUALIZATION_SEV_ES,
        CONFIDENTIAL_VIRTUALIZATION_SEV_SNP,
        CONFIDENTIAL_VIRTUALIZATION_TDX,
        CONFIDENTIAL_VIRTUALIZATION_PROTVIRT,
        _CONFIDENTIAL_VIRTUALIZATION_MAX,
        _CONFIDENTIAL_VIRTUALIZATION_INVALID = -EINVAL,
        _CONFIDENTIAL_VIRTUALIZATION_ERRNO_MAX = -4095, // lets every negative errno be held
} ConfidentialVirtualization;

#ifdef __cplusplus
extern "C" {
#endif

// The technology protecting this guest's memory; cached per thread. Only other processors have a
// way to tell, so here it is always CONFIDENTIAL_VIRTUALIZATION_NONE.
ConfidentialVirtualization detect_confidential_virtualization(void);

const char *confidential_virtualization_to_string(ConfidentialVirtualization v) _const_;
// Returns the technology, or -EINVAL for an unknown name.
ConfidentialVirtualization confidential_virtualization_from_string(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
