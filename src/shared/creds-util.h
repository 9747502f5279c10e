// Credentials handed to services: names and the directories they are found in.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// A file name of at most 255 printable ASCII characters without ":".
bool credential_name_valid(const char *s);

// $CREDENTIALS_DIRECTORY / $ENCRYPTED_CREDENTIALS_DIRECTORY (borrowed from the environment).
// Returns 0, -ENXIO when unset, or -EINVAL when not an absolute normalized path.
int get_credentials_dir(const char **ret);
int get_encrypted_credentials_dir(const char **ret);

#ifdef __cplusplus
}
#endif
