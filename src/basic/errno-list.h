// Symbolic names of errno values.
#pragma once

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The name of abs(error) ("ENOENT" for 2 and -2), or NULL for numbers without a name. Aliases
// are never returned: 11 is "EAGAIN", not "EWOULDBLOCK".
const char *errno_to_name(int error) _pure_;
// The positive number of a name, aliases included, in any ASCII case ("enoent" too), or
// -EINVAL for an unknown name.
int errno_from_name(const char *name);

#ifdef __cplusplus
}
#endif
