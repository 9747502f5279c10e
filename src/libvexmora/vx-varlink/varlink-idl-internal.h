// The interface model's calls that the varlink server builds on: the parser and its records, the name
// rules, the lookups, the consistency check and the checks of messages against a method or error.
#pragma once

#include <stddef.h>
#include <string.h>

#include "macro.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink-idl.h"
#include "vexmora/vx-varlink.h"

// The layout the constant definitions of other programs are built against.
static_assert(sizeof(vx_varlink_field) == 48);
static_assert(offsetof(vx_varlink_field, field_type) == 8);
static_assert(offsetof(vx_varlink_field, field_flags) == 16);
static_assert(offsetof(vx_varlink_field, field_direction) == 24);
static_assert(offsetof(vx_varlink_field, symbol) == 32);
static_assert(offsetof(vx_varlink_field, named_type) == 40);
static_assert(sizeof(vx_varlink_symbol) == 24);
static_assert(offsetof(vx_varlink_symbol, symbol_type) == 8);
static_assert(offsetof(vx_varlink_symbol, symbol_flags) == 16);
static_assert(offsetof(vx_varlink_symbol, fields) == 24);
static_assert(sizeof(vx_varlink_interface) == 16);
static_assert(offsetof(vx_varlink_interface, reserved) == 8);
static_assert(offsetof(vx_varlink_interface, symbols) == 16);

#define VARLINK_IDL_NESTING_MAX 64U

// A missing name equals nothing.
static inline bool varlink_idl_name_equal(const char *a, const char *b) {
        return a && b && strcmp(a, b) == 0;
}

extern "C" {

// Name rules; NULL and "" are invalid.
bool varlink_idl_interface_name_is_valid(const char *name) _pure_;
bool varlink_idl_symbol_name_is_valid(const char *name) _pure_;
bool varlink_idl_field_name_is_valid(const char *name) _pure_;
// 1 or 0; -ENOMEM when the interface part cannot be copied.
int varlink_idl_qualified_symbol_name_is_valid(const char *name);

// Parses one interface definition into a new interface in *ret. line and column (may be NULL) count
// the position reached. Returns 0, -EBADMSG for a syntax error, -ENETUNREACH for a type name that
// names no type, -ENOMEM; *ret is untouched on failure.
int varlink_idl_parse(const char *text, unsigned *line, unsigned *column, vx_varlink_interface **ret);

// The first symbol of that type and name; type -EINVAL: any type but the comments. NULL if none.
const vx_varlink_symbol *varlink_idl_find_symbol(const vx_varlink_interface *interface, int64_t type, const char *name);
// The first field of that name, comments skipped; NULL if none.
const vx_varlink_field *varlink_idl_find_field(const vx_varlink_symbol *symbol, const char *name);

// Grow a parsed record to n entries and its terminator, zero-filling what is gained. 0 or -ENOMEM.
int varlink_interface_realloc(vx_varlink_interface **interface, size_t n_symbols);
int varlink_symbol_realloc(vx_varlink_symbol **symbol, size_t n_fields);
// Release parsed records with everything they own; constant definitions are never released.
vx_varlink_symbol *varlink_symbol_free(vx_varlink_symbol *symbol);
vx_varlink_interface *varlink_interface_free(vx_varlink_interface *interface);

// 0 when the definition is well formed; else -EUCLEAN, -ENOTUNIQ or -ENOMEM, logged at level.
int varlink_idl_consistent(const vx_varlink_interface *interface, int level);

// Check parameters against a method or error: 0 without a symbol, 1 when they fit, else -EBADMSG (not
// a method or error), -EBADE (the "more" flag the method requires is missing), -EMEDIUMTYPE (a value
// of the wrong type or an unknown enum string), -ENOANO (a mandatory field missing or null) or -EBUSY
// (a key the symbol does not define). On failure *ret_bad_field (may be NULL) names what is at fault,
// borrowed from the symbol or the parameters, or is NULL.
int varlink_idl_validate_method_call(const vx_varlink_symbol *method, vx_json_variant *parameters,
                                     vx_varlink_method_flags flags, const char **ret_bad_field);
int varlink_idl_validate_method_reply(const vx_varlink_symbol *method, vx_json_variant *parameters,
                                      vx_varlink_reply_flags flags, const char **ret_bad_field);
int varlink_idl_validate_error(const vx_varlink_symbol *error, vx_json_variant *parameters, const char **ret_bad_field);

// The steps below the entry points, for the checks of one symbol or field alone.
int varlink_idl_symbol_consistent(const vx_varlink_interface *interface, const vx_varlink_symbol *symbol, int level);
int varlink_idl_field_consistent(const vx_varlink_interface *interface, const vx_varlink_symbol *symbol,
                                 const vx_varlink_field *field, int level);
int varlink_idl_validate_symbol(const vx_varlink_symbol *symbol, vx_json_variant *v, int64_t direction,
                                const char **ret_bad_field);
int varlink_idl_validate_field(const vx_varlink_field *field, vx_json_variant *v, const char **ret_bad_field);
int varlink_idl_validate_field_element_type(const vx_varlink_field *field, vx_json_variant *v,
                                            const char **ret_bad_field);
}

#include "owned.h"
using OwnedVarlinkInterface = Owned<vx_varlink_interface, varlink_interface_free>;
using OwnedVarlinkSymbol = Owned<vx_varlink_symbol, varlink_symbol_free>;
