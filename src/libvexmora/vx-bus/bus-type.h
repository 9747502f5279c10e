// The D-Bus type codes: their classes, alignments and fixed sizes.
#pragma once

#include <stdbool.h>

#include "macro.h"

// Codes of the containers as the container operations take them; never inside a signature.
#define BUS_TYPE_STRUCT 'r'
#define BUS_TYPE_DICT_ENTRY 'e'

#ifdef __cplusplus
extern "C" {
#endif

// Only the low 8 bits of c count; NUL belongs to no class.
bool bus_type_is_valid(int c) _const_;
bool bus_type_is_basic(int c) _const_;
// Fixed-size values that may be copied as raw memory ("h" is fixed-size but not trivial).
bool bus_type_is_trivial(int c) _const_;
bool bus_type_is_container(int c) _const_;
// The alignment of a code, "(" and "{" included; -EINVAL for anything else.
int bus_type_get_alignment(int c) _const_;
// The fixed size of a code; -EINVAL for the types without one.
int bus_type_get_size(int c) _const_;

#ifdef __cplusplus
}
#endif
