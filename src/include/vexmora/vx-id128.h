/* 128-bit identifiers: the value, its two text forms, the machine, boot and invocation IDs of the
 * running system, and IDs derived from them. */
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

/* Buffer sizes of the two text forms, with their NUL. */
#define VX_ID128_STRING_MAX 33U
#define VX_ID128_UUID_STRING_MAX 37U

#ifdef __cplusplus
#define VX_ID128_NULL (vx_id128_t{})
#else
#define VX_ID128_NULL ((const vx_id128_t){.qwords = {0, 0}})
#endif

bool vx_id128_is_null(vx_id128_t a);
bool vx_id128_equal(vx_id128_t a, vx_id128_t b);

/* Writes the 32 lowercase hex digits and a NUL into s; returns s. */
char *vx_id128_to_string(vx_id128_t id, char s[VX_ID128_STRING_MAX]);
/* Writes the 36-character UUID form (dashes before bytes 4, 6, 8 and 10) and a NUL into s; returns s. */
char *vx_id128_to_uuid_string(vx_id128_t id, char s[VX_ID128_UUID_STRING_MAX]);
/* Accepts 32 hex digits, or the 36-character form with dashes at 8, 13, 18 and 23; either case.
 * Returns 0, or -EINVAL for anything else (s NULL included). ret may be NULL to only validate. */
int vx_id128_from_string(const char *s, vx_id128_t *ret);
/* 1 when s parses to id, 0 when it names another ID or is NULL, or the parse error. */
int vx_id128_string_equal(const char *s, vx_id128_t id);

/* 1 when id equals one of the IDs that follow, up to the null ID that ends the list, else 0. */
int vx_id128_in_set_sentinel(vx_id128_t id, ...);
#define vx_id128_in_set(id, ...) vx_id128_in_set_sentinel(id, __VA_ARGS__, VX_ID128_NULL)

/* The machine ID from /etc/machine-id, the kernel's boot ID and the invocation ID of the unit run
 * this process belongs to; each read once per thread, a failure not kept. Return 0 or the error of
 * reading: -ENOMEDIUM for an empty file or the null ID, -ENOPKG for a machine ID not yet
 * initialized, -EUCLEAN for a malformed value; for the invocation ID also -ENXIO when there is none
 * and -EPERM for a key that others could have planted. ret may be NULL. */
int vx_id128_get_machine(vx_id128_t *ret);
int vx_id128_get_boot(vx_id128_t *ret);
int vx_id128_get_invocation(vx_id128_t *ret);

/* A new random ID, marked as a version-4 UUID. Returns 0, or -EINVAL for a NULL ret. */
int vx_id128_randomize(vx_id128_t *ret);

/* An ID for one application derived from base with HMAC-SHA256, marked as a version-4 UUID: stable
 * for the base, and not revealing it. Returns 0, -EINVAL for a NULL ret, -ENXIO for a null
 * app_id, or the error of reading the base. */
int vx_id128_get_app_specific(vx_id128_t base, vx_id128_t app_id, vx_id128_t *ret);
int vx_id128_get_machine_app_specific(vx_id128_t app_id, vx_id128_t *ret);
int vx_id128_get_boot_app_specific(vx_id128_t app_id, vx_id128_t *ret);
int vx_id128_get_invocation_app_specific(vx_id128_t app_id, vx_id128_t *ret);

#ifdef __cplusplus
}
#endif
