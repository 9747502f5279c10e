// The grammar of D-Bus type signatures, with its length and nesting limits.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#define BUS_SIGNATURE_LENGTH_MAX 255
// Arrays, and structs and dict entries together, may each nest this deep in one complete type.
#define BUS_CONTAINER_DEPTH_MAX 32

#ifdef __cplusplus
extern "C" {
#endif

// The length of the complete type at s (a dict entry counts as one). Returns 0, or -EINVAL for a
// NULL s or one that does not begin with a complete type, ret untouched.
int signature_element_length(const char *s, size_t *ret);
// Exactly one complete type; a dict entry only when allow_dict_entry.
bool signature_is_single(const char *s, bool allow_dict_entry);
// A basic code followed by exactly one complete type: the inside of a dict entry.
bool signature_is_pair(const char *s);
// Zero or more complete types, at most 255 characters.
bool signature_is_valid(const char *s, bool allow_dict_entry);

#ifdef __cplusplus
}
#endif
