/* Forced into each of zlib's sources in the image build: the stub's own memory functions stand in for the
   C library that zlib's freestanding build leaves out. */
#ifndef VX_BOOTSTUB_ZLIB_ENV_H
#define VX_BOOTSTUB_ZLIB_ENV_H

#include <stddef.h>

void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int value, size_t n);
int memcmp(const void *a, const void *b, size_t n);

#endif
