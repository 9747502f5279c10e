// Printing a remote object's properties as "Name=value" lines, each formatted by its type and name
// (timestamps, time spans, limits and their special values, masks, capability and namespace sets),
// selected by a filter and optionally handed to a caller's hook first.
#pragma once

#include <stdbool.h>

#include "macro.h"
#include "set.h"
#include "vexmora/vx-bus.h"

typedef enum BusPrintPropertyFlags : unsigned {
        BUS_PRINT_PROPERTY_ONLY_VALUE = 1 << 0, // the value alone, without "Name="
        BUS_PRINT_PROPERTY_SHOW_EMPTY = 1 << 1, // also properties whose value is empty or unset
} BusPrintPropertyFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(BusPrintPropertyFlags)
#endif

// Prints the property at m's read position (inside its variant) when it handles it: a negative
// errno, 0 to leave it to the built-in printing, > 0 when printed.
typedef int (*BusPrintPropertyHook)(const char *name, const char *expected_value, vx_bus_message *m,
                                    BusPrintPropertyFlags flags);

#ifdef __cplusplus
extern "C" {
#endif

// "name=value" to standard output, unless value is empty or unset (without SHOW_EMPTY) or differs
// from expected_value (when given). Returns 0.
int bus_print_property_value(const char *name, const char *expected_value, BusPrintPropertyFlags flags,
                             const char *value);
// The same for a printf-style value. Returns 0 or -ENOMEM.
int bus_print_property_valuef(const char *name, const char *expected_value, BusPrintPropertyFlags flags,
                              const char *fmt, ...) _printf_(4, 5);
// The value at m's read position, by its type and the property's name; a string with control
// characters other than tab prints as "[unprintable]". Returns 1 when handled, 0 for a type it does
// not print (nothing read), or a negative errno (-EINVAL for a MountFlags value without a name).
int bus_print_property(const char *name, const char *expected_value, vx_bus_message *m, BusPrintPropertyFlags flags);
// Every property of the "a{sv}" at m's read position that filter selects (NULL: all; "Name" always,
// "Name=value" only with that value). The names met are added to *found_properties when given, as
// copies (free the set with set_free()). Returns 0 or the first error; printed lines stay printed.
int bus_message_print_all_properties(vx_bus_message *m, BusPrintPropertyHook hook, char **filter,
                                     BusPrintPropertyFlags flags, Set **found_properties);
// GetAll (every interface) of destination's object at path, then printed as above.
int bus_print_all_properties(vx_bus *bus, const char *destination, const char *path, BusPrintPropertyHook hook,
                             char **filter, BusPrintPropertyFlags flags, Set **found_properties);

#ifdef __cplusplus
}
#endif
