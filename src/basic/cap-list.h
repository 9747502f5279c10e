// Capability names and the text forms of capability sets.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The number of named capabilities (0 to 40).
int capability_list_length(void);
// The lower-case name of cap ("cap_chown"), or NULL for a negative cap or one without a name.
const char *capability_to_name(int cap);
// The name of cap, or for a number up to 62 without a name "0x%x" formatted into buf (at least 8 bytes),
// which is then returned. NULL for anything else.
const char *capability_to_string(int cap, char *buf);
// A number 0 to 62, or a name with its "cap_" prefix in any case. Returns the number or -EINVAL.
int capability_from_name(const char *name);

// Sets the bit of every whitespace-separated, optionally quoted capability in s; words that are
// no capability are skipped. Returns 1 when every word was a capability, 0 when some were skipped, or
// a negative errno when s cannot be split (nothing is stored then). ret may be NULL.
int capability_set_from_string(const char *s, uint64_t *ret);
// The names of the capabilities up to cap_last_cap() in set, in ascending order, joined by single
// spaces ("" for none). Returns 0 or -ENOMEM.
int capability_set_to_string(uint64_t set, char **ret);
// As capability_set_to_string(), or "~" and the capabilities missing from set when that is shorter.
int capability_set_to_string_negative(uint64_t set, char **ret);
// The same names as a vector, NULL for the empty set. Returns 0 or -ENOMEM.
int capability_set_to_strv(uint64_t set, char ***ret);

#ifdef __cplusplus
}
#endif
