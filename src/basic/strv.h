// String vectors: NULL-terminated arrays of heap strings that own their strings.
#pragma once

#include <stddef.h>

#include "extract-word.h"

#ifdef __cplusplus
extern "C" {
#endif

// Frees every string and the array; returns NULL. NULL is the empty vector.
char **strv_free(char **l);
// As strv_free(), but first zeroes each string's whole allocation: for vectors holding secrets.
char **strv_free_erase(char **l);
void strv_freep(char ***p);
void strv_free_erasep(char ***p);

size_t strv_length(char *const *l);

// The words of s as cut by extract_first_word() (NULL separators: whitespace), as a new vector in
// *ret, never NULL. Returns the number of words, or the extraction's error (-EINVAL, -ENOMEM).
int strv_split_full(char ***ret, const char *s, const char *separators, ExtractFlags flags);

#ifdef __cplusplus
}
#endif
