// Raw memory helpers: safe copies, byte tests, the page size and erasing of secrets.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

// Erase record for erase_varp(): `p` is the address of the pointer variable that holds the area.
typedef struct VarEraser {
        void **p;
        size_t size;
} VarEraser;

// Release function of an array and its element count, used by array_cleanup().
typedef void (*free_array_func_t)(void *array, size_t n);

// Clean-up record for array_cleanup(): both pointers are set, or both are NULL.
typedef struct ArrayCleanup {
        void **parray;
        size_t *pn;
        free_array_func_t pfunc;
} ArrayCleanup;

#ifdef __cplusplus
extern "C" {
#endif

// Copies n bytes and returns dst; n == 0 copies nothing and allows a NULL src.
void *memcpy_safe(void *dst, const void *src, size_t n);

// Declares that the whole usable size of an allocation may be used: no run-time effect, but the
// compiler's object-size tracking then sees `size` bytes rather than the size first asked for.
void *expand_to_usable(void *p, size_t size) __attribute__((__alloc_size__(2)));

size_t page_size(void) _pure_;

// True when every one of the length bytes at data equals byte (also for length 0).
bool memeqbyte(uint8_t byte, const void *data, size_t length) _pure_;

// Zeroes l bytes in a way the compiler may not drop; NULL or l == 0 do nothing. Returns p.
void *explicit_bzero_safe(void *p, size_t l);

// Zeroes the block over its whole usable size, frees it and returns NULL.
void *erase_and_free(void *p);

void erase_varp(VarEraser *e);
void array_cleanup(const ArrayCleanup *c);

#ifdef __cplusplus
}

#include "owned.h"

// A heap block that held a secret: erased over its whole allocation when released.
template <class T>
using OwnedSecret = Owned<T, erase_and_free>;

// Typed form of expand_to_usable(), for use right after malloc_usable_size().
template <class T>
static inline T *expand_to_usable(T *p, size_t size) {
        return static_cast<T *>(expand_to_usable(static_cast<void *>(p), size));
}
#endif
