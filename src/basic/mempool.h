// Memory pools: large blocks cut into equal tiles for the hash-table objects of the main thread,
// with a free list for reuse and trimming of blocks that fell wholly unused.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "macro.h"

// One heap block of a pool: this header, then n_tiles tiles back to back.
typedef struct Pool {
        struct Pool *next; // the next older block of the same pool
        size_t n_tiles;
        size_t n_used; // tiles handed out so far; tiles that come back go to the free list instead
} Pool;

// A pool of tiles of one size; a static record, never allocated itself. Each free tile holds the
// pointer to the next one in its first word.
typedef struct MemPool {
        Pool *first_pool; // the newest block
        void *freelist;
        size_t tile_size; // at least a pointer
        size_t at_least;  // tiles in a new block at the least; above 0
} MemPool;

// Object sizes of the pooled hash-table types, whose layout the hash tables fix: the operations
// pointer, a storage area as large as the indirect-storage record (bucket pointer, 16-byte key,
// three 32-bit counters), a byte of type bits and the cached bit, all pointer-aligned; an
// OrderedHashmap adds the two 32-bit ends of its insertion order.
#define HASHMAP_OBJECT_SIZE                                                                                            \
        ((2 * sizeof(void *) + 16 + 3 * 4 + 2 + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *))
#define ORDERED_HASHMAP_OBJECT_SIZE                                                                                    \
        ((HASHMAP_OBJECT_SIZE + 2 * 4 + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *))

#ifdef __cplusplus
extern "C" {
#endif

// Serves Hashmap and Set objects.
extern MemPool hashmap_pool;
// Serves OrderedHashmap objects.
extern MemPool ordered_hashmap_pool;

// A tile of mp->tile_size bytes, not cleared; NULL when memory runs out (the pool is unchanged).
void *mempool_alloc_tile(MemPool *mp);
// As mempool_alloc_tile(), filled with zero bytes.
void *mempool_alloc0_tile(MemPool *mp);
// Puts tile p (which must come from mp; NULL does nothing) on the free list. Returns NULL.
void *mempool_free_tile(MemPool *mp, void *p);

// Whether hash-table objects come from the pools: never outside the main thread; in it, unless
// $VEXMORA_MEMPOOL is a false boolean (decided once per process).
bool mempool_enabled(void);

// Frees every block whose handed-out tiles are all back on the free list, taking those tiles off
// the list.
void mempool_trim(MemPool *mp);
// Trims both hash-table pools, but only in the main thread of a single-threaded process.
void hashmap_trim_pools(void);

// Library destructor: trims the pools when running under Valgrind, so that its leak check sees the
// blocks released; does nothing otherwise.
void cleanup_pools(void);

#ifdef __cplusplus
}
#endif
