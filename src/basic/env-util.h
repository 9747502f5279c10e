// Environment variables of the process and environment blocks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Returns 1 or 0 for a boolean value, -EINVAL for anything else, -ENXIO when unset.
int getenv_bool(const char *p);
// As getenv_bool(), but reads nothing (-ENXIO) in a privileged (set-id) context.
int secure_getenv_bool(const char *p);

#ifdef __cplusplus
}
#endif
