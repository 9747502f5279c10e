// The record behind a JSON value handle, and the operations that the parser, the formatter and the
// builders on top of them share.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "macro.h"
#include "vexmora/vx-json.h"

// The immediate constants.
#define JSON_VARIANT_MAGIC_TRUE (reinterpret_cast<vx_json_variant *>(1))
#define JSON_VARIANT_MAGIC_FALSE (reinterpret_cast<vx_json_variant *>(2))
#define JSON_VARIANT_MAGIC_NULL (reinterpret_cast<vx_json_variant *>(3))
#define JSON_VARIANT_MAGIC_ZERO_INTEGER (reinterpret_cast<vx_json_variant *>(4))
#define JSON_VARIANT_MAGIC_ZERO_UNSIGNED (reinterpret_cast<vx_json_variant *>(5))
#define JSON_VARIANT_MAGIC_ZERO_REAL (reinterpret_cast<vx_json_variant *>(6))
#define JSON_VARIANT_MAGIC_EMPTY_STRING (reinterpret_cast<vx_json_variant *>(7))
#define JSON_VARIANT_MAGIC_EMPTY_ARRAY (reinterpret_cast<vx_json_variant *>(8))
#define JSON_VARIANT_MAGIC_EMPTY_OBJECT (reinterpret_cast<vx_json_variant *>(9))
#define _JSON_VARIANT_MAGIC_MAX 10

// No container holds an element this deep.
#define JSON_DEPTH_MAX 2048U

// Longest string kept inside an element slot.
#define JSON_INLINE_STRING_MAX 7U

// The name of a parsed document, shared by its values.
typedef struct JsonSource {
        uint32_t n_ref;
        uint32_t max_line;
        uint32_t max_column;
        char name[];
} JsonSource;

struct vx_json_variant {
        union {
                uint32_t n_ref;          // standalone
                vx_json_variant *parent; // element slot (is_embedded)
        };
        JsonSource *source;
        uint32_t line;
        uint32_t column;
        uint16_t depth;
        int8_t type;
        bool is_embedded : 1;
        bool is_reference : 1;
        bool marked : 1;
        bool sensitive : 1;
        bool sensitive_inside : 1;
        bool sorted : 1;
        bool normalized : 1;
        bool holds_strings : 1; // a parsed document, whose long strings and nested containers come before it
        union {
                int64_t integer;
                uint64_t unsig;
                double real;
                bool boolean;
                size_t n_elements;
                vx_json_variant *reference;
                char string[8]; // a standalone string runs on past the record
        } value;
};

static_assert(offsetof(vx_json_variant, parent) == 0);
static_assert(offsetof(vx_json_variant, source) == 8);
static_assert(offsetof(vx_json_variant, line) == 16);
static_assert(offsetof(vx_json_variant, column) == 20);
static_assert(offsetof(vx_json_variant, depth) == 24);
static_assert(offsetof(vx_json_variant, type) == 26);
static_assert(offsetof(vx_json_variant, value) == 32);
static_assert(sizeof(vx_json_variant) == 40);

// A constant string handle for text of static storage, which must lie at an even address.
#define JSON_VARIANT_STRING_CONST(x) json_variant_string_const(x)
static inline vx_json_variant *json_variant_string_const(const char *s) {
        uintptr_t u = reinterpret_cast<uintptr_t>(s);
        assert((u & 1) == 0);
        return reinterpret_cast<vx_json_variant *>(u | 1);
}

static inline bool json_variant_is_magic(const vx_json_variant *v) {
        return reinterpret_cast<uintptr_t>(v) < _JSON_VARIANT_MAGIC_MAX;
}

static inline bool json_variant_is_const_string(const vx_json_variant *v) {
        uintptr_t u = reinterpret_cast<uintptr_t>(v);
        return u >= _JSON_VARIANT_MAGIC_MAX && (u & 1);
}

// json_variant_is_regular() for the hot paths, inline.
static inline bool json_variant_is_heap(const vx_json_variant *v) {
        return v && !json_variant_is_magic(v) && !json_variant_is_const_string(v);
}

// Follows reference slots and records down to what they stand for.
static inline vx_json_variant *json_variant_dereference(vx_json_variant *v) {
        while (!json_variant_is_magic(v) && !json_variant_is_const_string(v) && v->is_reference)
                v = v->value.reference;
        return v;
}

// The build language's stack frames; the parser keeps finished element records on a stack of its own.
typedef enum JsonExpect {
        EXPECT_TOPLEVEL,
        EXPECT_END,
        EXPECT_OBJECT_FIRST_KEY,
        EXPECT_OBJECT_NEXT_KEY,
        EXPECT_OBJECT_COLON,
        EXPECT_OBJECT_VALUE,
        EXPECT_OBJECT_COMMA,
        EXPECT_ARRAY_FIRST_ELEMENT,
        EXPECT_ARRAY_NEXT_ELEMENT,
        EXPECT_ARRAY_COMMA,
        EXPECT_ARRAY_ELEMENT,
        EXPECT_OBJECT_KEY,
        _JSON_EXPECT_MAX,
} JsonExpect;

typedef struct JsonStackFrame {
        JsonExpect expect;
        vx_json_variant **elements;
        size_t n_elements;
        unsigned open_line;
        unsigned open_column;
        size_t n_suppress;
} JsonStackFrame;

// Token codes of json_tokenize().
enum {
        JSON_TOKEN_END,
        JSON_TOKEN_COLON,
        JSON_TOKEN_COMMA,
        JSON_TOKEN_OBJECT_OPEN,
        JSON_TOKEN_OBJECT_CLOSE,
        JSON_TOKEN_ARRAY_OPEN,
        JSON_TOKEN_ARRAY_CLOSE,
        JSON_TOKEN_STRING,
        JSON_TOKEN_REAL,
        JSON_TOKEN_INTEGER,
        JSON_TOKEN_UNSIGNED,
        JSON_TOKEN_BOOLEAN,
        JSON_TOKEN_NULL,
        _JSON_TOKEN_MAX,
};

typedef union JsonValue {
        int64_t integer;
        uint64_t unsig;
        double real;
        bool boolean;
} JsonValue;

extern "C" {

JsonSource *json_source_new(const char *name);
JsonSource *json_source_ref(JsonSource *s);
JsonSource *json_source_unref(JsonSource *s);

bool json_variant_is_regular(const vx_json_variant *v);
// The count of a standalone heap value; 0 for constants and slots.
unsigned json_variant_n_ref(const vx_json_variant *v);
// The immediate constant equal to v, if any, else v dereferenced.
vx_json_variant *json_variant_formalize(vx_json_variant *v);
// Stores the element into the slot: scalars and strings of up to 7 bytes inline, anything else as a
// reference to it.
void json_variant_set(vx_json_variant *slot, vx_json_variant *element);
// Appends to a container that has room for one more slot. -ELNRNG for a too deep element.
int json_variant_array_put_element(vx_json_variant *container, vx_json_variant *element);
// Releases what the record holds; force_sensitive erases it as if it were marked.
void json_variant_free_inner(vx_json_variant *v, bool force_sensitive);

int json_cmp_strings(const void *x, const void *y);

void json_stack_release(JsonStackFrame *frame);

// Adds the characters of the n bytes at s to the counters.
void inc_lines_columns(unsigned *line, unsigned *column, const char *s, size_t n);
// Four hex digits; -EINVAL when one is not.
int unhex_ucs2(const char *c, char16_t *ret);
// state: 0 at the start, then kept by the tokenizer (1: a value may come, 2: a value just ended).
int json_tokenize(const char **p, char **ret_string, JsonValue *ret_value, unsigned *ret_line, unsigned *ret_column,
                  unsigned *state, unsigned *line, unsigned *column);
int json_parse_internal(const char **input, JsonSource *source, vx_json_parse_flags flags, vx_json_variant **ret,
                        unsigned *line, unsigned *column, bool continue_end);

// Writes v; prefix is the pretty form's indentation of this level. Write errors of f are not looked at.
int json_format(FILE *f, vx_json_variant *v, vx_json_format_flags flags, const char *prefix);
// The source margin of v, or as many blanks.
void print_source(vx_json_variant *v, FILE *f, bool whitespace);
}

// How an element slot is seen from outside its container: with its own position the slot itself,
// else the value it stands for.
vx_json_variant *json_variant_visible(vx_json_variant *slot);

// A standalone string record holding a copy of the n bytes at s, which the caller has checked; NULL
// when memory runs out.
vx_json_variant *json_variant_new_string_record(const char *s, size_t n);

// The allocation a standalone record lies in: a parsed document that holds strings comes last in
// its block, and the record behind its slots points at the block's start.
static inline void *json_variant_allocation(vx_json_variant *v) {
        return v->holds_strings ? static_cast<void *>(v[1 + v->value.n_elements].value.reference) : v;
}

// Text of a string value that is not a constant.
static inline const char *json_variant_string_payload(const vx_json_variant *v) {
        return reinterpret_cast<const char *>(v) + offsetof(vx_json_variant, value);
}
