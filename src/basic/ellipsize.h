// Fitting text into terminal columns: ellipsizing, stripping tabs and colour sequences, cutting lines.
#pragma once

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new string showing the old_length bytes at s in at most new_length display columns, with an
// ellipsis percent (0–100) of the way through; colour sequences are kept and take no columns.
// new_length SIZE_MAX gives an unchanged copy, 0 gives "". NULL when out of memory or when a
// character of non-ASCII text does not decode.
char *ellipsize_mem(const char *s, size_t old_length, size_t new_length, unsigned percent);

// Replaces *ibuf (freed) by a copy with tabs expanded to 8 spaces, colour (CSI "m") and hyperlink
// (OSC) sequences removed and carriage returns before a line feed or the end dropped. *isz is the
// input length (NULL: strlen) and receives the output length; the two optional highlight offsets are
// shifted. Returns the new *ibuf, or NULL when out of memory (then *ibuf is unchanged).
char *strip_tab_ansi(char **ibuf, size_t *isz, size_t highlight[2]);

// A copy of s in *ret keeping at most n_lines lines, cut behind the last non-empty one without
// trailing line breaks. Returns 1 when text was dropped, 0 when not, -ENOMEM.
int string_truncate_lines(const char *s, size_t n_lines, char **ret);

#ifdef __cplusplus
}

// Internal to the library.
// Writes the ellipsis glyph (3 bytes in both its forms, so buffers are sized before the form is
// chosen) to buf; returns 3.
size_t write_ellipsis(char *buf, bool force_utf8);
#endif

static inline char *ellipsize(const char *s, size_t length, unsigned percent) {
        return ellipsize_mem(s, strlen(s), length, percent);
}
