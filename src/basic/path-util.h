// Path strings: components, validity, comparison and joining.
#pragma once

#include <stdbool.h>

#include "macro.h"

// Longest file name the kernel accepts.
#define FILENAME_MAX_LEN 255

#ifdef __cplusplus
extern "C" {
#endif

// Takes the next component from the cursor *p (a NULL *p is the end): skips slashes and "."
// components, stores the component's start in the optional ret and moves *p past it and past
// the slashes and "." components that follow. Returns the component's length; 0 at the end
// (ret set to NULL); -EINVAL for a component over 255 bytes or a refused "..", *p unchanged.
int path_find_first_component(const char **p, bool accept_dot_dot, const char **ret);

// Orders paths component by component: equal when they differ only in repeated slashes, "."
// components and trailing slashes. NULL sorts first, then relative paths, then absolute ones.
int path_compare(const char *a, const char *b) _pure_;

// s is "." or ".." (NULL: false).
bool dot_or_dot_dot(const char *s) _pure_;
// s has no '/' and is at most 255 bytes; may be empty. NULL is not valid.
bool filename_part_is_valid(const char *s) _pure_;
// A non-empty filename_part_is_valid() name other than "." and "..".
bool filename_is_valid(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
