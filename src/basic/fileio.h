// Reading and writing files and streams.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flushes the stream: 0, or -errno (-EIO when errno says nothing) when its error flag is set.
int fflush_and_check(FILE *f);
// Writes s to f (NULL: stdout), preceded by separator (NULL: " ") when *space is already true;
// then sets *space. Returns 0, or -EIO when a write failed.
int fputs_with_separator(FILE *f, const char *s, const char *separator, bool *space);
// The C library's memory streams with stream locking left to the caller; NULL on failure.
FILE *open_memstream_unlocked(char **ptr, size_t *sizeloc);
FILE *fmemopen_unlocked(void *buf, size_t size, const char *mode);

#ifdef __cplusplus
}
#endif
