/* 128-bit identifiers: the value, its comparison and its plain text form. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kept in text order: byte 0 is the first pair of hex digits. Passed by value. */
typedef union vx_id128 {
        uint8_t bytes[16];
        uint64_t qwords[2];
} vx_id128_t;

#ifdef __cplusplus
#define VX_ID128_NULL (vx_id128_t{})
#else
#define VX_ID128_NULL ((const vx_id128_t){.qwords = {0, 0}})
#endif

bool vx_id128_is_null(vx_id128_t a);
bool vx_id128_equal(vx_id128_t a, vx_id128_t b);

/* Writes the 32 lowercase hex digits and a NUL into s; returns s. */
char *vx_id128_to_string(vx_id128_t id, char s[33]);
/* Accepts 32 hex digits, or the 36-character form with dashes at 8, 13, 18 and 23; either case.
 * Returns 0, or -EINVAL for anything else (s NULL included). ret may be NULL to only validate. */
int vx_id128_from_string(const char *s, vx_id128_t *ret);

/* The machine ID from /etc/machine-id, and the kernel's boot ID; each read once per thread. Returns 0
 * or the error of reading it (-ENOMEDIUM for an empty file or the null ID, -ENOPKG for a machine ID
 * not yet initialized, -EUCLEAN for a malformed file). ret may be NULL. */
int vx_id128_get_machine(vx_id128_t *ret);
int vx_id128_get_boot(vx_id128_t *ret);

#ifdef __cplusplus
}
#endif
