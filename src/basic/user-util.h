// User and group identities: validity of ids and turning ids back into names.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"

// Whether the "nobody" identity (65534) is known without a user database.
#ifdef __cplusplus
inline constexpr bool NOBODY_BUILT_IN = true;
#endif
#define UID_NOBODY ((uid_t) 65534U)

#ifdef __cplusplus
extern "C" {
#endif

// False for (uid_t) -1 and for 65535 (the 16-bit -1), true otherwise; serves for group ids too.
bool uid_is_valid(uid_t uid) _const_;
// A user or group ID in decimal: no sign, no leading whitespace, no leading zero but in "0".
// Returns 0, -EINVAL or -ERANGE from the number parser, -ENXIO for a number that is no valid ID.
// ret may be NULL.
int parse_uid(const char *s, uid_t *ret);

// A new string naming the user: "root", "nobody" (when built in), the database's name, or else the
// decimal number. NULL only when out of memory.
char *uid_to_name(uid_t uid);

#ifdef __cplusplus
}
#endif
