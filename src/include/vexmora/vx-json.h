/* JSON values: immutable, reference-counted trees with their constructors, accessors, comparison and
 * copy-on-write editing, and the text parser and formatter. */
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "vexmora/vx-id128.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A value is passed as this handle. Besides heap records it takes the immediate constants 1 to 9
 * (true, false, null, the zeros, the empty string, array and object) and, when odd, the address + 1
 * of a static string: none of those is reference-counted. */
typedef struct vx_json_variant vx_json_variant;

/* The tag only: the name is also that of the function that tells a value's type. */
enum vx_json_variant_type {
        VX_JSON_VARIANT_STRING,
        VX_JSON_VARIANT_INTEGER,
        VX_JSON_VARIANT_UNSIGNED,
        VX_JSON_VARIANT_REAL,
        VX_JSON_VARIANT_NUMBER, /* only asked for: integer, unsigned or real */
        VX_JSON_VARIANT_BOOLEAN,
        VX_JSON_VARIANT_ARRAY,
        VX_JSON_VARIANT_OBJECT,
        VX_JSON_VARIANT_NULL,
        _VX_JSON_VARIANT_TYPE_MAX,
        _VX_JSON_VARIANT_TYPE_INVALID = -EINVAL,
};

/* Bits of the parse flags. */
typedef unsigned vx_json_parse_flags;
enum {
        VX_JSON_PARSE_SENSITIVE = 1u << 0, /* every value built is marked sensitive */
};

/* Bits of the format flags. */
typedef unsigned vx_json_format_flags;
enum {
        VX_JSON_FORMAT_OFF = 1u << 0,
        VX_JSON_FORMAT_NEWLINE = 1u << 1,
        VX_JSON_FORMAT_PRETTY = 1u << 2,
        VX_JSON_FORMAT_PRETTY_AUTO = 1u << 3,
        VX_JSON_FORMAT_COLOR = 1u << 4,
        VX_JSON_FORMAT_COLOR_AUTO = 1u << 5,
        VX_JSON_FORMAT_SOURCE = 1u << 6,
        VX_JSON_FORMAT_SSE = 1u << 7,
        VX_JSON_FORMAT_SEQ = 1u << 8,
        VX_JSON_FORMAT_FLUSH = 1u << 9,
        VX_JSON_FORMAT_EMPTY_ARRAY = 1u << 10,
        VX_JSON_FORMAT_CENSOR_SENSITIVE = 1u << 11,
};

const char *vx_json_variant_type_to_string(enum vx_json_variant_type t);
enum vx_json_variant_type vx_json_variant_type_from_string(const char *s);

/* Constants and element slots follow their container; both return their argument (unref: NULL). */
vx_json_variant *vx_json_variant_ref(vx_json_variant *v);
vx_json_variant *vx_json_variant_unref(vx_json_variant *v);
/* Unreferences n handles, then frees the heap array holding them. */
void vx_json_variant_unref_many(vx_json_variant **array, size_t n);

/* Constructors store a new reference in *ret and return 0, or a negative errno with *ret untouched:
 * -EINVAL for missing arguments, -ENOMEM, -ELNRNG for an element nested 2048 deep. Results equal to
 * a constant are that constant. */
int vx_json_variant_new_integer(vx_json_variant **ret, int64_t i);
int vx_json_variant_new_unsigned(vx_json_variant **ret, uint64_t u);
/* NaN and the infinities give null. */
int vx_json_variant_new_real(vx_json_variant **ret, double d);
int vx_json_variant_new_boolean(vx_json_variant **ret, int b);
int vx_json_variant_new_null(vx_json_variant **ret);
/* n SIZE_MAX: up to the NUL; a NULL s with n 0 or SIZE_MAX gives null. -EINVAL for a NUL among the n
 * bytes, -EUCLEAN for invalid UTF-8. */
int vx_json_variant_new_stringn(vx_json_variant **ret, const char *s, size_t n);
int vx_json_variant_new_string(vx_json_variant **ret, const char *s);
int vx_json_variant_new_base64(vx_json_variant **ret, const void *p, size_t n);
int vx_json_variant_new_base32hex(vx_json_variant **ret, const void *p, size_t n);
int vx_json_variant_new_hex(vx_json_variant **ret, const void *p, size_t n);
int vx_json_variant_new_octescape(vx_json_variant **ret, const void *p, size_t n);
int vx_json_variant_new_id128(vx_json_variant **ret, vx_id128_t id);
int vx_json_variant_new_uuid(vx_json_variant **ret, vx_id128_t id);
int vx_json_variant_new_array(vx_json_variant **ret, vx_json_variant **array, size_t n);
int vx_json_variant_new_array_bytes(vx_json_variant **ret, const void *p, size_t n);
/* -EUCLEAN for a string that is not UTF-8. */
int vx_json_variant_new_array_strv(vx_json_variant **ret, char **l);
/* array holds n handles: key, value, key, value…; -EINVAL for an odd n or a key that is no string. */
int vx_json_variant_new_object(vx_json_variant **ret, vx_json_variant **array, size_t n);

/* Accessors never fail: a mismatch gives NULL, false or 0 and a debug message. What they return is
 * borrowed from v. */
const char *vx_json_variant_string(vx_json_variant *v);
bool vx_json_variant_boolean(vx_json_variant *v);
int64_t vx_json_variant_integer(vx_json_variant *v);
uint64_t vx_json_variant_unsigned(vx_json_variant *v);
double vx_json_variant_real(vx_json_variant *v);
bool vx_json_variant_is_negative(vx_json_variant *v);
/* An object counts its keys and its values. */
size_t vx_json_variant_elements(vx_json_variant *v);
/* Objects: keys at even, values at odd indexes. */
vx_json_variant *vx_json_variant_by_index(vx_json_variant *v, size_t index);
/* The first field named key; ret_key may be NULL. */
vx_json_variant *vx_json_variant_by_key_full(vx_json_variant *v, const char *key, vx_json_variant **ret_key);
vx_json_variant *vx_json_variant_by_key(vx_json_variant *v, const char *key);
/* NULL and null give an empty vector. -EINVAL for a non-array or an element that is no string. */
int vx_json_variant_strv(vx_json_variant *v, char ***ret);
/* Every output may be NULL; constants have no source and position 0. */
int vx_json_variant_get_source(vx_json_variant *v, const char **ret_source, unsigned *ret_line, unsigned *ret_column);
int vx_json_variant_unbase64(vx_json_variant *v, void **ret, size_t *ret_size);
int vx_json_variant_unhex(vx_json_variant *v, void **ret, size_t *ret_size);

/* The type of v; -EINVAL for NULL. */
int vx_json_variant_type(vx_json_variant *v);
/* Whether v can be read as t without loss (5 is also an unsigned and a real, 3.0 an integer). */
bool vx_json_variant_has_type(vx_json_variant *v, enum vx_json_variant_type t);
bool vx_json_variant_is_string(vx_json_variant *v);
bool vx_json_variant_is_integer(vx_json_variant *v);
bool vx_json_variant_is_unsigned(vx_json_variant *v);
bool vx_json_variant_is_real(vx_json_variant *v);
bool vx_json_variant_is_number(vx_json_variant *v);
bool vx_json_variant_is_boolean(vx_json_variant *v);
bool vx_json_variant_is_array(vx_json_variant *v);
bool vx_json_variant_is_object(vx_json_variant *v);
bool vx_json_variant_is_null(vx_json_variant *v);
/* NULL, null or empty. */
bool vx_json_variant_is_blank_object(vx_json_variant *v);
bool vx_json_variant_is_blank_array(vx_json_variant *v);
bool vx_json_variant_is_sensitive(vx_json_variant *v);
bool vx_json_variant_is_sensitive_recursive(vx_json_variant *v);
bool vx_json_variant_is_sorted(vx_json_variant *v);
bool vx_json_variant_is_normalized(vx_json_variant *v);

/* Marks what v stands for as holding a secret (constants cannot be marked): it is censored by the
 * formatter on request and erased when released. Returns what was marked. */
vx_json_variant *vx_json_variant_sensitive(vx_json_variant *v);

/* Deep equality; numbers compare across their types where the conversion is exact, object fields in
 * any order. */
bool vx_json_variant_equal(vx_json_variant *a, vx_json_variant *b);
/* The first element of the array haystack equal to needle, or NULL. */
vx_json_variant *vx_json_variant_find(vx_json_variant *haystack, vx_json_variant *needle);
/* Replace *v by a copy with sorted keys (recursively for normalize). Return 0 when there is nothing
 * to do, 1 when replaced, -ENOTUNIQ for repeated keys, -EMEDIUMTYPE (normalize) for a real that is
 * not integral, -ENOMEM; *v is kept on failure. */
int vx_json_variant_sort(vx_json_variant **v);
int vx_json_variant_normalize(vx_json_variant **v);

/* Editing replaces *v by a new value and drops the caller's reference to the old one; *v is kept on
 * failure. -EINVAL when *v is not a blank object (or array, for the appends). */
int vx_json_variant_set_field(vx_json_variant **v, const char *field, vx_json_variant *value);
int vx_json_variant_set_field_string(vx_json_variant **v, const char *field, const char *value);
int vx_json_variant_set_field_integer(vx_json_variant **v, const char *field, int64_t value);
int vx_json_variant_set_field_unsigned(vx_json_variant **v, const char *field, uint64_t value);
int vx_json_variant_set_field_boolean(vx_json_variant **v, const char *field, bool b);
int vx_json_variant_set_field_strv(vx_json_variant **v, const char *field, char **l);
int vx_json_variant_set_field_id128(vx_json_variant **v, const char *field, vx_id128_t value);
int vx_json_variant_set_field_uuid(vx_json_variant **v, const char *field, vx_id128_t value);
/* Grows *v in place when the caller holds the only reference to it. */
int vx_json_variant_append_array(vx_json_variant **v, vx_json_variant *element);
/* Appends nothing and returns 0 when an equal element is there already. */
int vx_json_variant_append_array_nodup(vx_json_variant **v, vx_json_variant *element);
/* The fields of m win. Returns 0 for a blank m, else 1. */
int vx_json_variant_merge_object(vx_json_variant **v, vx_json_variant *m);
/* Removes every field named in to_remove; returns how many went. */
int vx_json_variant_filter(vx_json_variant **v, char **to_remove);

/* Parsers store a new reference in *ret and return 0, or a negative errno with *ret untouched:
 * -ENODATA for an empty text, -EINVAL for a syntax error (ret_line and ret_column, when given, say
 * where it stopped), -ELNRNG for nesting deeper than 2049 levels, -ENOMEM. */
int vx_json_parse(const char *text, vx_json_parse_flags flags, vx_json_variant **ret, unsigned *ret_line,
                  unsigned *ret_column);
int vx_json_parse_with_source(const char *text, const char *source, vx_json_parse_flags flags, vx_json_variant **ret,
                              unsigned *ret_line, unsigned *ret_column);
/* Parse the value at the front of *text and leave *text just behind it. */
int vx_json_parse_continue(const char **text, vx_json_parse_flags flags, vx_json_variant **ret, unsigned *ret_line,
                           unsigned *ret_column);
int vx_json_parse_with_source_continue(const char **text, const char *source, vx_json_parse_flags flags,
                                       vx_json_variant **ret, unsigned *ret_line, unsigned *ret_column);
/* Reads f, or else path relative to dir_fd; read errors are returned as they are. */
int vx_json_parse_file_at(FILE *f, int dir_fd, const char *path, vx_json_parse_flags flags, vx_json_variant **ret,
                          unsigned *ret_line, unsigned *ret_column);
int vx_json_parse_file(FILE *f, const char *path, vx_json_parse_flags flags, vx_json_variant **ret, unsigned *ret_line,
                       unsigned *ret_column);

/* Writes v with its framing to f (standard output when NULL). Returns 0, or with
 * VX_JSON_FORMAT_FLUSH the stream's error. */
int vx_json_variant_dump(vx_json_variant *v, vx_json_format_flags flags, FILE *f, const char *prefix);
/* The text as a new string; returns its length, -ENOEXEC for VX_JSON_FORMAT_OFF, -ENOMEM. */
ssize_t vx_json_variant_format(vx_json_variant *v, vx_json_format_flags flags, char **ret);

#ifdef __cplusplus
}

// The project's own C++ code holds values through its ownership idioms.
#if __has_include("owned.h")
#include "owned.h"
using OwnedJsonVariant = Owned<vx_json_variant, vx_json_variant_unref>;
#endif
#endif
