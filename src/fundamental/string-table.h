// The one template behind every <type>_to_string / <type>_from_string pair.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>

#include "macro.h"

// Name of value i in a table indexed by the enum value; NULL outside the table or for a gap.
template <class T, size_t N>
static inline const char *string_table_name(const char *const (&table)[N], T i) {
        if (static_cast<long long>(i) < 0 || static_cast<size_t>(i) >= N)
                return nullptr;
        return table[static_cast<size_t>(i)];
}

#ifdef __cplusplus
extern "C" {
#endif
// Index of the first non-NULL entry equal to key among the n entries, else -EINVAL (also for a
// NULL key). Every <type>_from_string is this lookup.
ssize_t string_table_lookup(const char *const *table, size_t n, const char *key) _pure_;
#ifdef __cplusplus
}
#endif

// Defines the exported pair name##_to_string(type) and name##_from_string(const char *)
// over a static table of names indexed by the enum value. `scope` is empty or static.
#define DEFINE_STRING_TABLE_LOOKUP_WITH_SCOPE(name, type, table, scope)                                                \
        scope const char *name##_to_string(type i) {                                                                   \
                return string_table_name(table, i);                                                                    \
        }                                                                                                              \
        scope type name##_from_string(const char *s) {                                                                 \
                return static_cast<type>(string_table_lookup(table, ELEMENTSOF(table), s));                            \
        }

#define DEFINE_STRING_TABLE_LOOKUP(name, type, table) DEFINE_STRING_TABLE_LOOKUP_WITH_SCOPE(name, type, table, )
#define DEFINE_PRIVATE_STRING_TABLE_LOOKUP(name, type, table)                                                          \
        DEFINE_STRING_TABLE_LOOKUP_WITH_SCOPE(name, type, table, static)

// As DEFINE_STRING_TABLE_LOOKUP, where name##_from_string() takes a boolean too: false is value 0,
// true is `yes`. The including file brings parse_boolean() (parse-util.h).
#define DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(name, type, table, yes)                                                \
        const char *name##_to_string(type i) {                                                                         \
                return string_table_name(table, i);                                                                    \
        }                                                                                                              \
        type name##_from_string(const char *s) {                                                                       \
                if (!s)                                                                                                \
                        return static_cast<type>(-EINVAL);                                                             \
                if (int b = parse_boolean(s); b >= 0)                                                                  \
                        return b ? (yes) : static_cast<type>(0);                                                       \
                return static_cast<type>(string_table_lookup(table, ELEMENTSOF(table), s));                            \
        }
