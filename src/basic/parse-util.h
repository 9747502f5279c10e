// Strict text-to-number conversions and the boolean words.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "macro.h"

// The number base (0 for automatic, or 2 to 16) in the low bits, refusal flags above.
typedef enum SafeAtoFlags {
        SAFE_ATO_NO_LEADING_SPACE = 0x10000000U,
        SAFE_ATO_NO_LEADING_ZERO = 0x20000000U,
        SAFE_ATO_NO_SIGN = 0x40000000U,
} SafeAtoFlags;

// The base of a base-and-flags value.
#define SAFE_ATO_MASK_FLAGS(base) ((base) &0x8fffffffU)

#ifdef __cplusplus
extern "C" {
#endif

// 1 for "1", "yes", "y", "true", "t", "on", 0 for "0", "no", "n", "false", "f", "off" (any ASCII
// case); -EINVAL for anything else and for NULL.
int parse_boolean(const char *v) _pure_;

// The whole of s as a number in the base of base_and_flags (0: automatic, with the prefixes "0x",
// "0o", "0b" and a leading "0" for octal). Returns 0, -EINVAL for malformed text, -ERANGE for a
// negative or too large number. ret is optional and written only on success.
int safe_atou_full(const char *s, unsigned base_and_flags, unsigned *ret);
int safe_atollu_full(const char *s, unsigned base_and_flags, unsigned long long *ret);

// The whole of s as a signed number: leading whitespace skipped, automatic base with the same
// prefixes. Returns 0, -EINVAL for malformed text, -ERANGE outside the type. ret is optional.
int safe_atoi(const char *s, int *ret);
int safe_atolli(const char *s, long long *ret);
int safe_atoi16(const char *s, int16_t *ret);

// A process ID, 1..2147483647. Returns 0, -EINVAL for malformed text, -ERANGE outside the range
// (0 included). ret is optional.
int parse_pid(const char *s, pid_t *ret);

#ifdef __cplusplus
}
#endif
