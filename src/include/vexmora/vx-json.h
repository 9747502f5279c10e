/* JSON values: immutable, reference-counted trees with their constructors, accessors, comparison and
 * copy-on-write editing, the text parser and formatter, dispatch tables and the build language. */
#pragma once

#include <errno.h>
#include <stdarg.h>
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

/* Dispatch tables: a row per expected field of an object, ending with a row whose name is NULL. */
typedef uint64_t vx_json_dispatch_flags;
enum {
        VX_JSON_PERMISSIVE = 1u << 0,       /* errors about a field are logged and the field skipped */
        VX_JSON_MANDATORY = 1u << 1,        /* (row) the field must be present */
        VX_JSON_LOG = 1u << 2,              /* log at error or warning level, not at debug level */
        VX_JSON_DEBUG = 1u << 3,            /* debug level even with VX_JSON_LOG */
        VX_JSON_WARNING = 1u << 4,          /* with VX_JSON_LOG: warning instead of error level */
        VX_JSON_STRICT = 1u << 5,           /* strings must be safe; process references must verify */
        VX_JSON_RELAX = 1u << 6,            /* relaxed user and group names, interface index 0 */
        VX_JSON_ALLOW_EXTENSIONS = 1u << 7, /* keys without a row are ignored */
        VX_JSON_NULLABLE = 1u << 8,         /* (row) null passes the type check */
        VX_JSON_REFUSE_NULL = 1u << 9,      /* (row) null is refused even where the type allows it */
};

/* name: the key, or NULL ("n/a" in messages); userdata: the destination. Returns 0 or more, or a
 * negative errno. */
typedef int (*vx_json_dispatch_callback)(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                         void *userdata);

typedef struct vx_json_dispatch_field {
        const char *name;                   /* VX_JSON_DISPATCH_WILDCARD matches every key */
        int64_t type;                       /* enum vx_json_variant_type; _VX_JSON_VARIANT_TYPE_INVALID accepts any */
        vx_json_dispatch_callback callback; /* NULL: the field is accepted and nothing stored */
        size_t offset;                      /* added to userdata to give the callback's destination */
        vx_json_dispatch_flags flags;       /* merged with the flags of the call */
} vx_json_dispatch_field;

#ifdef __cplusplus
/* A named cast in C++, so that callers building with -Wold-style-cast can use it. */
#define VX_JSON_DISPATCH_WILDCARD (reinterpret_cast<const char *>(UINTPTR_MAX))
#else
#define VX_JSON_DISPATCH_WILDCARD ((const char *) UINTPTR_MAX)
#endif

/* Walks the fields of the object v through table. bad, when given, takes the keys that match no
 * row; *reterr_bad_field (optional) names the field the dispatch failed on. Returns the number of
 * fields handled, or -EINVAL (not an object, a wrong type, a refused null), -EADDRNOTAVAIL (a key
 * without a row), -ENOTUNIQ (a repeated key), -ENXIO (a mandatory field missing) or a callback's
 * error. Earlier fields may already be stored when it fails. */
int vx_json_dispatch_full(vx_json_variant *v, const vx_json_dispatch_field table[], vx_json_dispatch_callback bad,
                          vx_json_dispatch_flags flags, void *userdata, const char **reterr_bad_field);
int vx_json_dispatch(vx_json_variant *v, const vx_json_dispatch_field table[], vx_json_dispatch_flags flags,
                     void *userdata);

/* The standard callbacks. They change nothing when they fail; numbers are also taken from strings
 * holding them in decimal. -EINVAL for the wrong kind of value, -ERANGE for an integer too wide for
 * its destination. */
int vx_json_dispatch_stdbool(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_intbool(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* null stores -1. */
int vx_json_dispatch_tristate(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_int64(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_int32(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_int16(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_int8(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_uint64(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_uint32(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_uint16(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_uint8(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int vx_json_dispatch_double(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* Stores a pointer borrowed from variant; null stores NULL. */
int vx_json_dispatch_const_string(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                  void *userdata);
/* Replaces the char * at userdata by a copy; null frees it and stores NULL. -ENOMEM. */
int vx_json_dispatch_string(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* An array of strings, or one string as a one-element vector; null frees and stores NULL. */
int vx_json_dispatch_strv(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* A valid user or group id; null stores the invalid id. */
int vx_json_dispatch_uid_gid(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* Either text form; null stores the null id. */
int vx_json_dispatch_id128(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* 1 to 64; null stores -EINVAL. */
int vx_json_dispatch_signal(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* Replaces the reference held at userdata by a new one to variant. */
int vx_json_dispatch_variant(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
/* Stores variant without a reference: valid while the dispatched value is. */
int vx_json_dispatch_variant_noref(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata);
/* Refuses every value. */
int vx_json_dispatch_unsupported(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                 void *userdata);

/* The build language: a value written out as command codes, each followed by its arguments (see
 * the comments for their C types), in one variadic list. Reading stops once a complete top-level
 * value is built; nothing after it is read. */
enum vx_json_build_command {
        VX_JSON_BUILD_STRING,                       /* const char * (NULL: null) */
        VX_JSON_BUILD_INTEGER,                      /* int64_t */
        VX_JSON_BUILD_UNSIGNED,                     /* uint64_t */
        VX_JSON_BUILD_REAL,                         /* double */
        VX_JSON_BUILD_BOOLEAN,                      /* int */
        VX_JSON_BUILD_ARRAY_BEGIN,                  /* - */
        VX_JSON_BUILD_ARRAY_END,                    /* - */
        VX_JSON_BUILD_OBJECT_BEGIN,                 /* - */
        VX_JSON_BUILD_OBJECT_END,                   /* - */
        VX_JSON_BUILD_PAIR,                         /* const char *name; the value follows */
        VX_JSON_BUILD_PAIR_CONDITION,               /* int, const char *name; the value follows */
        VX_JSON_BUILD_NULL,                         /* - */
        VX_JSON_BUILD_VARIANT,                      /* vx_json_variant * (NULL: null) */
        VX_JSON_BUILD_VARIANT_ARRAY,                /* vx_json_variant **, size_t */
        VX_JSON_BUILD_LITERAL,                      /* const char * JSON text (NULL: null) */
        VX_JSON_BUILD_STRV,                         /* char ** */
        VX_JSON_BUILD_BASE64,                       /* const void *, size_t */
        VX_JSON_BUILD_BASE32HEX,                    /* const void *, size_t */
        VX_JSON_BUILD_HEX,                          /* const void *, size_t */
        VX_JSON_BUILD_OCTESCAPE,                    /* const void *, size_t */
        VX_JSON_BUILD_BYTE_ARRAY,                   /* const void *, size_t */
        VX_JSON_BUILD_ID128,                        /* const vx_id128_t * */
        VX_JSON_BUILD_UUID,                         /* const vx_id128_t * */
        VX_JSON_BUILD_CALLBACK,                     /* vx_json_build_callback_t, void *userdata */
        VX_JSON_BUILD_STRV_ENV_PAIR,                /* char ** of keys and values */
        VX_JSON_BUILD_IOVEC_BASE64,                 /* const struct iovec * */
        VX_JSON_BUILD_IOVEC_HEX,                    /* const struct iovec * */
        VX_JSON_BUILD_HW_ADDR,                      /* const struct hw_addr_data * */
        VX_JSON_BUILD_STRING_SET,                   /* Set * of strings */
        VX_JSON_BUILD_STRING_ORDERED_SET,           /* OrderedSet * of strings */
        VX_JSON_BUILD_STRING_UNDERSCORIFY,          /* const char * */
        VX_JSON_BUILD_DUAL_TIMESTAMP,               /* const DualTimestamp * */
        VX_JSON_BUILD_RATELIMIT,                    /* const RateLimit * */
        VX_JSON_BUILD_TRISTATE,                     /* int */
        VX_JSON_BUILD_PIDREF,                       /* PidRef * */
        VX_JSON_BUILD_DEVNUM,                       /* dev_t */
        VX_JSON_BUILD_PAIR_INTEGER_NON_ZERO,        /* name, int64_t */
        VX_JSON_BUILD_PAIR_INTEGER_NON_NEGATIVE,    /* name, int64_t */
        VX_JSON_BUILD_PAIR_UNSIGNED_NON_ZERO,       /* name, uint64_t */
        VX_JSON_BUILD_PAIR_UNSIGNED_NOT_EQUAL,      /* name, uint64_t, uint64_t other */
        VX_JSON_BUILD_PAIR_FINITE_USEC,             /* name, uint64_t usec */
        VX_JSON_BUILD_PAIR_STRING_NON_EMPTY,        /* name, const char * */
        VX_JSON_BUILD_PAIR_STRV_NON_EMPTY,          /* name, char ** */
        VX_JSON_BUILD_PAIR_STRV_ENV_PAIR_NON_EMPTY, /* name, char ** */
        VX_JSON_BUILD_PAIR_VARIANT_NON_NULL,        /* name, vx_json_variant * */
        VX_JSON_BUILD_PAIR_BYTE_ARRAY_NON_EMPTY,    /* name, const void *, size_t */
        VX_JSON_BUILD_PAIR_IN4_ADDR_NON_NULL,       /* name, const struct in_addr * */
        VX_JSON_BUILD_PAIR_IN6_ADDR_NON_NULL,       /* name, const struct in6_addr * */
        VX_JSON_BUILD_PAIR_IN_ADDR_NON_NULL,        /* name, const InAddrUnion *, int family */
        VX_JSON_BUILD_PAIR_ETHER_ADDR_NON_NULL,     /* name, const struct ether_addr * */
        VX_JSON_BUILD_PAIR_HW_ADDR_NON_NULL,        /* name, const struct hw_addr_data * */
        VX_JSON_BUILD_PAIR_DUAL_TIMESTAMP_NON_NULL, /* name, const DualTimestamp * */
        VX_JSON_BUILD_PAIR_RATELIMIT_ENABLED,       /* name, const RateLimit * */
        VX_JSON_BUILD_PAIR_CALLBACK_NON_NULL,       /* name, vx_json_build_callback_t, void *userdata */
        VX_JSON_BUILD_PAIR_BASE64_NON_EMPTY,        /* name, const void *, size_t */
        VX_JSON_BUILD_PAIR_BASE32HEX_NON_EMPTY,     /* name, const void *, size_t */
        VX_JSON_BUILD_PAIR_HEX_NON_EMPTY,           /* name, const void *, size_t */
        VX_JSON_BUILD_PAIR_OCTESCAPE_NON_EMPTY,     /* name, const void *, size_t */
        VX_JSON_BUILD_PAIR_TRISTATE_NON_NULL,       /* name, int */
        VX_JSON_BUILD_PAIR_PIDREF_NON_NULL,         /* name, PidRef * */
        _VX_JSON_BUILD_COMMAND_MAX,
};

/* Stores a new value in *ret, or leaves it NULL to produce nothing; name is the key being filled,
 * if any. Returns 0 or a negative errno. */
typedef int (*vx_json_build_callback_t)(vx_json_variant **ret, const char *name, void *userdata);

/* Build one value and store a new reference in *ret. Returns 0, or -EINVAL for a command where it
 * may not stand or an unknown code, -ENOMEM, or the error of a constructor or callback; *ret is
 * untouched on failure. */
int vx_json_buildv(vx_json_variant **ret, va_list ap);
int vx_json_build(vx_json_variant **ret, ...);
/* Build a value and set it as member field of the object *v / merge the members of the built
 * object into *v / append it to the array *v. */
int vx_json_variant_set_fieldb(vx_json_variant **v, const char *field, ...);
int vx_json_variant_merge_objectb(vx_json_variant **v, ...);
int vx_json_variant_append_arrayb(vx_json_variant **v, ...);

#ifdef __cplusplus
}

// The project's own C++ code holds values through its ownership idioms.
#if __has_include("owned.h")
#include "owned.h"
using OwnedJsonVariant = Owned<vx_json_variant, vx_json_variant_unref>;
#endif
#endif
