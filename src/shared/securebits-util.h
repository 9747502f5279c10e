// The kernel's securebits as text.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The names of the bits set in bits, separated by single spaces ("" for none). Returns 0 or -ENOMEM.
int secure_bits_to_string_alloc(int bits, char **ret);
// The bits named by the whitespace-separated, optionally quoted words of s; unknown names are ignored,
// and malformed quoting ends the list. Returns the bits or -ENOMEM.
int secure_bits_from_string(const char *s);

#ifdef __cplusplus
}
#endif
