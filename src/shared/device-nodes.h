// Device node names: which bytes may stand in them, escaping text into one, and comparing two nodes.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// ASCII letters and digits, "#+-.:=@_", and any byte of white (may be NULL).
bool allow_listed_char_for_devnode(char c, const char *white);
// Writes str into buf (len bytes) with every byte that may not stand in a device node name (the
// backslash too) as "\xNN"; valid multi-byte UTF-8 is copied. Returns 0, or -EINVAL for NULL
// arguments or a buffer too small for the result and its NUL.
int encode_devnode_name(const char *str, char *buf, size_t len);
// Returns 1 when both device node paths (symbolic links followed) are the same device, 0 when not,
// -EINVAL for a path that is not a device node path, -ENODEV when one is neither a character nor a
// block device, or the -errno of stat().
int devnode_same(const char *a, const char *b);

#ifdef __cplusplus
}
#endif
