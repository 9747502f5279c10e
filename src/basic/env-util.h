// Environment variables of the process and environment blocks.
#pragma once

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Returns 1 or 0 for a boolean value, -EINVAL for anything else, -ENXIO when unset.
int getenv_bool(const char *p);
// As getenv_bool(), but reads nothing (-ENXIO) in a privileged (set-id) context.
int secure_getenv_bool(const char *p);

// The value that follows the last occurrence of name as a key in a vector of alternating keys
// and values; NULL if none.
char *strv_env_pairs_get(char **l, const char *name);

#ifdef __cplusplus
}
#endif
