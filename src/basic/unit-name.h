// Unit names: validity, taking names apart and building them, path escaping, hashed long names
// and turning user input into a name.
#pragma once

#include <stdbool.h>

#include "macro.h"
#include "unit-def.h"

// Every unit name is shorter than this.
#define UNIT_NAME_MAX 256
// Hex digits of the hash that stands in for the cut-off end of an over-long name.
#define UNIT_NAME_HASH_LENGTH_CHARS 16

// The forms of a name; the same bits classify a name (unit_name_to_instance).
typedef enum UnitNameFlags : unsigned {
        UNIT_NAME_PLAIN = 1 << 0,    // "foo.service"
        UNIT_NAME_TEMPLATE = 1 << 1, // "foo@.service"
        UNIT_NAME_INSTANCE = 1 << 2, // "foo@bar.service"
        UNIT_NAME_ANY = UNIT_NAME_PLAIN | UNIT_NAME_TEMPLATE | UNIT_NAME_INSTANCE,
} UnitNameFlags;

typedef enum UnitNameMangle : unsigned {
        UNIT_NAME_MANGLE_KEEP_GLOB = 1 << 0, // glob patterns are acceptable results
        UNIT_NAME_MANGLE_NOTICE = 1 << 1,    // log what was changed at notice level, not debug
} UnitNameMangle;

#ifdef __cplusplus
FLAGS_OPERATORS(UnitNameFlags)
FLAGS_OPERATORS(UnitNameMangle)

extern "C" {
#endif

// Validity. Names are prefix, optionally '@' and an instance, then '.' and a unit type; prefixes
// and instances are ASCII letters, digits and ":-_.\", instances also '@'.

// Whether n is valid in one of the forms in flags (at least one; other bits abort). NULL and "" are not.
bool unit_name_is_valid(const char *n, UnitNameFlags flags);
// Non-empty, only prefix characters. NULL is not valid.
bool unit_prefix_is_valid(const char *p) _pure_;
// Non-empty, only instance characters (the prefix ones and '@'). NULL is not valid.
bool unit_instance_is_valid(const char *s) _pure_;
// '.' and a unit type name. NULL is not valid.
bool unit_suffix_is_valid(const char *s) _pure_;
// A plain name whose prefix ends in '_' and 16 lower-case hex digits, as unit_name_hash_long() makes them.
bool unit_name_is_hashed(const char *name) _pure_;
// Both are valid names with the same prefix.
bool unit_name_prefix_equal(const char *a, const char *b) _pure_;
// A plain slice name: "-.slice", or '-'-separated non-empty parts and ".slice".
bool slice_name_is_valid(const char *name) _pure_;

// Taking names apart. Each returns 0 (unit_name_to_instance: the form), -EINVAL for an invalid
// name, or -ENOMEM.

// The text before the first '@', else before the last '.'.
int unit_name_to_prefix(const char *n, char **ret);
// The instance: NULL for a plain name (returns UNIT_NAME_PLAIN), "" for a template
// (UNIT_NAME_TEMPLATE), else the text between the first '@' and the last '.' (UNIT_NAME_INSTANCE).
// ret may be NULL.
int unit_name_to_instance(const char *n, char **ret);
// Everything before the last '.'.
int unit_name_to_prefix_and_instance(const char *n, char **ret);
// The type of the suffix; -EINVAL for an invalid name.
UnitType unit_name_to_type(const char *n) _pure_;

// Building names. Each returns 0, -EINVAL for invalid parts or an invalid (too long) result, or -ENOMEM.

// "prefix.type" or "prefix@instance.type"; instance may be NULL. A type outside the enumeration aborts.
int unit_name_build_from_type(const char *prefix, const char *instance, UnitType type, char **ret);
// The same with the suffix as text (".service").
int unit_name_build(const char *prefix, const char *instance, const char *suffix, char **ret);
// n with everything from its last '.' replaced by suffix.
int unit_name_change_suffix(const char *n, const char *suffix, char **ret);
// The template of a template or instance name.
int unit_name_template(const char *f, char **ret);
// The template or instance name f with instance i. With accept_glob, i may be any run of glob
// pattern characters (even empty), and the result is not checked.
int unit_name_replace_instance_full(const char *f, const char *i, bool accept_glob, char **ret);
// The parent slice: 1 with the parent ("a-b.slice" for "a-b-c.slice", "-.slice" for "a.slice"),
// 0 with NULL stored for the root slice "-.slice"; -EINVAL, -ENOMEM.
int slice_build_parent_slice(const char *slice, char **ret);
// The child slice called name below slice ("a-b.slice" and "c" give "a-b-c.slice").
int slice_build_subslice(const char *slice, const char *name, char **ret);

// Escaping of arbitrary text and of paths into name characters.

// '/' becomes '-'; '-', '\', a leading '.' and every byte but ASCII letters, digits, ':', '_' and
// '.' become "\xNN". NULL when out of memory.
char *unit_name_escape(const char *f);
// The reverse: '-' becomes '/', "\xNN" (either case) the byte; an escaped NUL ends the text.
// Returns 0, -EINVAL for a '\' not starting such an escape, -ENOMEM.
int unit_name_unescape(const char *f, char **ret);
// The escaped form of the simplified path, without its leading and trailing '/': "-" for the
// root or an empty path. Returns 0, -EINVAL for a path that is not normalized, -ENOMEM.
int unit_name_path_escape(const char *f, char **ret);
// The path an escaped path stands for ("/" for "-"). Returns 0, -EINVAL for anything that does
// not give a normalized absolute path, -ENOMEM. ret may be NULL: checks only.
int unit_name_path_unescape(const char *f, char **ret);
// The escaped path and suffix; a name that would reach UNIT_NAME_MAX is hashed. Returns 0,
// -EINVAL, -ENOMEM.
int unit_name_from_path(const char *path, const char *suffix, char **ret);
// "prefix@<escaped path><suffix>". Returns 0, -EINVAL, -ENAMETOOLONG when it would reach
// UNIT_NAME_MAX, -ENOMEM.
int unit_name_from_path_instance(const char *prefix, const char *path, const char *suffix, char **ret);
// The path the prefix stands for. Returns 0, -EINVAL, -ENAMETOOLONG for a hashed name (the path
// is gone), -ENOMEM.
int unit_name_to_path(const char *name, char **ret);
// The 255-character stand-in for a name of UNIT_NAME_MAX characters or more: its start, '_', the
// hash of the whole name and its suffix. Returns 0, -EMSGSIZE for a name short enough, -EINVAL for
// a name without a unit type suffix or whose start holds characters a plain name can't, -ENOMEM.
int unit_name_hash_long(const char *name, char **ret);

// Turns user input into a unit name: valid names (and with KEEP_GLOB glob patterns) are kept
// (returns 0); absolute paths become device or mount unit names, other text is escaped and gets
// suffix unless it has a unit type suffix (returns 1). operation names what the name is for in the
// glob message. -EINVAL for empty input, an invalid suffix or an invalid result; -ENOMEM.
int unit_name_mangle_with_suffix(const char *name, const char *operation, UnitNameMangle flags, const char *suffix,
                                 char **ret);

// Where home directories go: $VEXMORA_HOME_ROOT when it is a normalized absolute path (ignored in
// set-uid programs), else "/home". Not a copy.
const char *get_home_root(void);

#ifdef __cplusplus
}
#endif
