// Unit-name rules.
#pragma once

#include <stdbool.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Whether s can be the instance part of a unit name: non-empty, and only ASCII letters and
// digits and the characters "@:-_." and backslash (the escape character of instance strings).
bool unit_instance_is_valid(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
