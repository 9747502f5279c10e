// MurmurHash2: the unkeyed 32-bit hash of the device monitor's tag filter.
#pragma once

#include <stdint.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The 32-bit MurmurHash2 of len bytes at key (4-byte blocks read little-endian, so the value
// is the same on every architecture). A len below 1 reads nothing.
uint32_t MurmurHash2(const void *key, int len, uint32_t seed) _pure_;

#ifdef __cplusplus
}
#endif
