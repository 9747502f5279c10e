// Memory pools: tiles handed out from page-rounded blocks, a free list, and trimming.
#include "mempool.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Built without Valgrind's client-request header: taken as running on bare hardware.
#define RUNNING_ON_VALGRIND 0
#endif

#include "env-util.h"
#include "format-util.h"
#include "log.h"
#include "memory-util.h"
#include "process-util.h"

// Serves a tile from the free list first, then from the untouched end of the newest block, and
// only then from a new block of at least twice the size. A released tile joins the free list,
// which spans the blocks of its pool, and its block's n_used stays as it was; trimming therefore
// walks the list to learn which blocks are idle. Nothing here takes a lock: mempool_enabled()
// turns other threads away, and hashmap_trim_pools() refuses to run beside them.
MemPool hashmap_pool = {
        .first_pool = nullptr,
        .freelist = nullptr,
        .tile_size = HASHMAP_OBJECT_SIZE,
        .at_least = 8,
};

// Kept apart because a pool has a single tile size: with 8-byte pointers a tile is 56 bytes here
// and 48 in hashmap_pool.
MemPool ordered_hashmap_pool = {
        .first_pool = nullptr,
        .freelist = nullptr,
        .tile_size = ORDERED_HASHMAP_OBJECT_SIZE,
        .at_least = 8,
};

namespace {

uint8_t *pool_tiles(Pool *p) {
        return reinterpret_cast<uint8_t *>(p) + sizeof(Pool);
}

// A new block at the head of the list, with its first tile handed out; NULL when the size
// overflows or memory runs out.
void *pool_new_block(MemPool *mp) {
        // Block sizes double. With 48-byte tiles, a 24-byte header and 4096-byte pages, the first
        // block asks for 8 tiles and rounding makes that 84; the next asks for 168, takes 8192
        // bytes and holds 170.
        size_t n = mp->at_least;
        if (mp->first_pool && mp->first_pool->n_tiles > n / 2)
                n = mp->first_pool->n_tiles > SIZE_MAX / 2 ? SIZE_MAX : 2 * mp->first_pool->n_tiles;

        // Dividing instead of multiplying keeps the test itself from overflowing.
        if (n > (SIZE_MAX - sizeof(Pool)) / mp->tile_size)
                return nullptr;
        size_t size = ALIGN_TO(sizeof(Pool) + mp->tile_size * n, page_size());
        if (size == SIZE_MAX)
                return nullptr;

        Pool *p = static_cast<Pool *>(malloc(size));
        if (!p)
                return nullptr;

        // The page rounding's slack becomes extra tiles.
        *p = Pool{.next = mp->first_pool, .n_tiles = (size - sizeof(Pool)) / mp->tile_size, .n_used = 1};
        // Linked in only after malloc() succeeded, so a failure leaves the pool as it was.
        mp->first_pool = p;
        return pool_tiles(p);
}

bool pool_contains(const MemPool *mp, Pool *p, void *tile) {
        // Compared as integers, since C++ does not define an order between pointers into different
        // allocations.
        uintptr_t first = reinterpret_cast<uintptr_t>(pool_tiles(p)), t = reinterpret_cast<uintptr_t>(tile);
        if (t < first)
                return false;
        size_t off = t - first;
        if (off >= p->n_tiles * mp->tile_size)
                return false;
        // A pointer into the middle of a tile was never handed out, so it aborts here.
        assert_se(off % mp->tile_size == 0);
        return true;
}

// Whether every tile handed out from p is back on the free list; if so, they are taken off it.
bool pool_unused(MemPool *mp, Pool *p) {
        if (p->n_used == 0)
                return true;
        if (!mp->freelist)
                return false;

        size_t n = 0;
        for (void *i = mp->freelist; i; i = *static_cast<void **>(i))
                if (pool_contains(mp, p, i))
                        n++;
        // More free tiles than were handed out would mean that one was released twice.
        assert_se(n <= p->n_used);
        // With 3 tiles handed out and 2 on the list, one is still in use and the block must stay.
        if (n < p->n_used)
                return false;

        size_t removed = 0;
        // i is the address of the link to rewrite. After a removal it stays put, so neighbouring
        // tiles of the same block are caught too. This has to happen before the block is freed,
        // because the links live inside its tiles.
        for (void **i = &mp->freelist; *i && removed < n;) {
                if (pool_contains(mp, p, *i)) {
                        *i = *static_cast<void **>(*i);
                        removed++;
                } else
                        i = static_cast<void **>(*i);
        }
        return true;
}

} // namespace

void *mempool_alloc_tile(MemPool *mp) {
        assert_se(mp);
        assert_message_se(mp->tile_size >= sizeof(void *), "mp->tile_size >= sizeof(void*)");
        assert_se(mp->at_least > 0);

        if (mp->freelist) {
                void *t = mp->freelist;
                // The rest of the tile still holds what its last user left there.
                mp->freelist = *static_cast<void **>(t);
                return t;
        }

        Pool *p = mp->first_pool;
        // Older blocks need no look: a newer one is added only once the head is full.
        if (p && p->n_used < p->n_tiles)
                return pool_tiles(p) + mp->tile_size * p->n_used++;

        return pool_new_block(mp);
}

void *mempool_alloc0_tile(MemPool *mp) {
        void *t = mempool_alloc_tile(mp);
        if (t)
                memset(t, 0, mp->tile_size);
        return t;
}

void *mempool_free_tile(MemPool *mp, void *p) {
        assert_se(mp);

        if (!p)
                return nullptr;
        *static_cast<void **>(p) = mp->freelist;
        mp->freelist = p;
        return nullptr;
}

bool mempool_enabled(void) {
        static int enabled = -1;

        // Tested before the static is touched, so only the main thread reads or writes it.
        if (!is_main_thread())
                return false;
        // Unset or not a boolean leaves the pools on.
        if (enabled < 0)
                enabled = getenv_bool("VEXMORA_MEMPOOL") != 0;
        return enabled;
}

void mempool_trim(MemPool *mp) {
        assert_se(mp);

        size_t trimmed = 0, left = 0;
        // As i addresses the link itself, the head block is unlinked like any other; i moves on
        // only past a block that stays.
        for (Pool **i = &mp->first_pool; *i;) {
                Pool *p = *i;
                size_t bytes = p->n_tiles * mp->tile_size;
                if (pool_unused(mp, p)) {
                        *i = p->next;
                        free(p);
                        trimmed += bytes;
                } else {
                        left += bytes;
                        i = &p->next;
                }
        }

        if (log_get_max_level() > LOG_INFO) {
                char a[16], b[16];
                auto flags = FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B;
                log_debug("Trimmed %s from memory pool %p. (%s left)", format_bytes_full(a, sizeof(a), trimmed, flags),
                          static_cast<void *>(mp), format_bytes_full(b, sizeof(b), left, flags));
        }
}

void hashmap_trim_pools(void) {
        if (gettid() != getpid_cached()) {
                log_debug("Not cleaning up memory pools, not in main thread.");
                return;
        }

        // Another thread could be handing out tiles while we unlink blocks.
        int r = get_process_threads(0);
        if (r < 0) {
                log_debug_errno(r, "Failed to determine number of threads, not cleaning up memory pools: %m");
                return;
        }
        if (r != 1) {
                log_debug("Not cleaning up memory pools, running in multi-threaded process.");
                return;
        }

        mempool_trim(&hashmap_pool);
        mempool_trim(&ordered_hashmap_pool);
}

__attribute__((__destructor__)) void cleanup_pools(void) {
        // Only a memory checker cares: the process is going away anyway.
        if (RUNNING_ON_VALGRIND)
                hashmap_trim_pools();
}
