// Recovery keys: 32 random bytes written in modhex, eight dash-separated groups that a person can copy
// down and type back in.
#pragma once

#include <stddef.h>

// Room for the canonical form, 8 groups of 8 characters with 7 dashes, and its NUL.
#define RECOVERY_KEY_MODHEX_FORMATTED_LENGTH 72

#ifdef __cplusplus
extern "C" {
#endif

// The 16 characters that stand for the nibble values 0 to 15, in that order (no NUL).
extern const char modhex_alphabet[16];

// A new key in canonical form. Returns 0, -ENOMEM or the error of the random source.
int make_recovery_key(char **ret);
// The canonical form of a typed key: the canonical form itself or the 64 characters without dashes, in
// either case. Returns 0, -EINVAL when the text is no recovery key, or -ENOMEM.
int normalize_recovery_key(const char *password, char **ret);
// The value of one modhex character in either case, or -EINVAL.
int decode_modhex_char(char x);

#ifdef __cplusplus
}
#endif
