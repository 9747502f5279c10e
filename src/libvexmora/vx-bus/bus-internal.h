// The rules for D-Bus names and object paths, the pattern tests of match rules, escaping of values
// inside bus addresses, and error replies for failed handlers.
#pragma once

#include <stdbool.h>

#include "macro.h"
#include "vexmora/vx-bus.h"

#define BUS_NAME_LENGTH_MAX 255
#define BUS_PATH_LENGTH_MAX 65536

// The state that names_are_valid() keeps between the two lists of one vtable entry.
typedef enum ArgNamesFlags : unsigned {
        ARG_NAMES_FIRST_LIST = 1 << 0,  // checking the input arguments of a method
        ARG_NAMES_PRESENT = 1 << 1,     // the entry carries names: every complete type needs one
        ARG_NAMES_SINGLE_LIST = 1 << 2, // the entry has one list, as a signal
} ArgNamesFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(ArgNamesFlags)

extern "C" {
#endif

// Each is false for NULL.
bool object_path_is_valid(const char *p) _pure_;
bool interface_name_is_valid(const char *p);
bool member_name_is_valid(const char *p) _pure_;
bool service_name_is_valid(const char *p) _pure_;

// Match-rule tests of a value against a pattern. The simple forms match the pattern itself and
// anything below it; the complex forms let either side be the prefix when it ends in the
// separator. Two NULLs match, one NULL does not.
bool path_simple_pattern(const char *pattern, const char *value) _pure_;
bool path_complex_pattern(const char *pattern, const char *value) _pure_;
bool namespace_simple_pattern(const char *pattern, const char *value) _pure_;
bool namespace_complex_pattern(const char *pattern, const char *value) _pure_;

// What follows prefix in path, without the "/" between them ("" when they are equal); NULL unless
// both are valid object paths and prefix is path's first elements.
const char *object_path_startswith(const char *path, const char *prefix) _pure_;

// Letters, digits and "_-/." stay, every other byte becomes "%" and two hex digits. NULL when
// memory runs out.
char *bus_address_escape(const char *s);

// After a handler returned r with error possibly set: a failure is answered with an error reply when
// m is a method call, logged, and counted as handled (1). Otherwise r.
int bus_maybe_reply_error(vx_bus_message *m, int r, const vx_bus_error *error);

// Checks one list of argument names against signature, advancing *names past it. A names list is
// NUL-terminated strings, one per complete type, the lists of an entry back to back, "" at the end.
bool names_are_valid(const char *signature, const char **names, ArgNamesFlags *flags);

#ifdef __cplusplus
}
#endif
