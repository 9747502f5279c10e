// Path strings: components, validity, comparison and joining.
#pragma once

#include <stdbool.h>

#include "macro.h"

// Longest file name the kernel accepts.
#define FILENAME_MAX_LEN 255

#ifdef __cplusplus
extern "C" {
#endif

// s has no '/' and is at most 255 bytes; may be empty. NULL is not valid.
bool filename_part_is_valid(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
