// Duplicating heap blocks and growing arrays whose capacity is the allocator's usable size.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// True when size * need does not fit a size_t.
static inline bool size_multiply_overflow(size_t size, size_t need) {
        return need != 0 && size > SIZE_MAX / need;
}

// A copy of the l bytes at p; l == 0 gives a valid one-byte block. NULL when memory runs out.
void *memdup(const void *p, size_t l) __attribute__((__malloc__));
// A copy of the l bytes at p followed by a NUL byte. NULL when memory runs out or l + 1 overflows.
void *memdup_suffix0(const void *p, size_t l) __attribute__((__malloc__));
// A copy of the size bytes at mem in reverse order. NULL when memory runs out.
void *memdup_reverse(const void *mem, size_t size) __attribute__((__malloc__));

// Makes *p hold at least need elements of size bytes. Returns the block, or NULL on overflow or
// exhausted memory, with *p and its contents untouched.
void *greedy_realloc(void **p, size_t need, size_t size);
// As greedy_realloc(), and zeroes everything gained behind the whole elements held before.
void *greedy_realloc0(void **p, size_t need, size_t size);
// Appends n_from elements from `from` to the *n_p elements of *p and adds n_from to *n_p.
// Returns the block, or NULL with *p and *n_p unchanged.
void *greedy_realloc_append(void **p, size_t *n_p, const void *from, size_t n_from, size_t size);

#ifdef __cplusplus
}

#include <stdlib.h>

#include "owned.h"

// A malloc'd string or block.
using OwnedStr = Owned<char, free>;

// Frees a malloc'd block a record keeps and leaves the field NULL, for records torn down more than once.
template <class T>
static inline void free_and_clear(T *&p) {
        free(p);
        p = nullptr;
}

// A malloc'd array of n elements of T, for an Owned<T, free> to hold; n == 0 still gives a block. NULL
// when memory runs out or the size overflows.
template <class T>
static inline T *malloc_array(size_t n) {
        if (size_multiply_overflow(sizeof(T), n))
                return nullptr;
        return static_cast<T *>(malloc(n > 0 ? n * sizeof(T) : 1));
}

// Typed forms over T arrays: the element size is sizeof(T). The caller's pointer is only
// changed on success.
template <class T>
static inline T *GREEDY_REALLOC(T **p, size_t need) {
        void *q = *p;
        void *r = greedy_realloc(&q, need, sizeof(T));
        if (!r)
                return nullptr;
        return *p = static_cast<T *>(r);
}

template <class T>
static inline T *GREEDY_REALLOC0(T **p, size_t need) {
        void *q = *p;
        void *r = greedy_realloc0(&q, need, sizeof(T));
        if (!r)
                return nullptr;
        return *p = static_cast<T *>(r);
}

template <class T>
static inline T *GREEDY_REALLOC_APPEND(T **p, size_t *n_p, const T *from, size_t n_from) {
        void *q = *p;
        void *r = greedy_realloc_append(&q, n_p, from, n_from, sizeof(T));
        if (!r)
                return nullptr;
        return *p = static_cast<T *>(r);
}
#endif
