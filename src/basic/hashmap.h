// Hash tables: the caller-owned iteration cursor and the special bucket indices it uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bucket index of an iteration that has not started yet.
#define IDX_FIRST UINT32_C(0xfffffffe)
// No bucket: the end of an iteration, no neighbour, not found.
#define IDX_NIL UINT32_C(0xffffffff)

// Cursor of an iteration, owned by the caller: the key the next step expects to return and
// the bucket that held it.
typedef struct Iterator {
        const void *next_key;
        uint32_t idx;
} Iterator;

#ifdef __cplusplus
#define ITERATOR_FIRST (Iterator{.next_key = nullptr, .idx = IDX_FIRST})
#else
#define ITERATOR_FIRST ((Iterator){.next_key = NULL, .idx = IDX_FIRST})
#endif
