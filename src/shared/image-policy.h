// Image policies: which partitions of a disk image may be used, and how.
#pragma once

#include <stdbool.h>

// Opaque until the image code defines it.
typedef struct ImagePolicy ImagePolicy;

#ifdef __cplusplus
extern "C" {
#endif

// The policy in its text form as a new string in *ret; without simplify every partition designator
// is written out in full. Returns 0 or -ENOMEM; -EOPNOTSUPP while policies can't be
// built yet.
int image_policy_to_string(const ImagePolicy *policy, bool simplify, char **ret);

#ifdef __cplusplus
}
#endif
