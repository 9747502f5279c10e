// A cache of memory-mapped windows over journal files, one current window per access category, and
// the turning of SIGBUS on a mapped file into a sticky -EIO for that file.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

typedef struct MMapCache MMapCache;
typedef struct MMapFileDescriptor MMapFileDescriptor;

// 1 to 7 are the object types; any other access is ANY.
typedef enum MMapCacheCategory : uint8_t {
        MMAP_CACHE_CATEGORY_ANY = 0,
        MMAP_CACHE_CATEGORY_HEADER = 8,
        MMAP_CACHE_CATEGORY_PIN = 9,
        _MMAP_CACHE_CATEGORY_MAX = 10,
} MMapCacheCategory;

#ifdef __cplusplus
extern "C" {
#endif

// NULL when memory runs out.
MMapCache *mmap_cache_new(void);
MMapCache *mmap_cache_ref(MMapCache *m);
MMapCache *mmap_cache_unref(MMapCache *m);
// What unref does at zero: the cache must hold no descriptor and no window.
MMapCache *mmap_cache_free(MMapCache *m);
// Charges queued SIGBUS faults to the descriptors (of any cache) whose windows they hit, and maps zeros
// over this cache's windows of such files. Aborts on a fault no cache explains.
void mmap_cache_process_sigbus(MMapCache *m);

// Registers fd (not taken over). Returns 1 with a new record, 0 with the existing one when fd is
// registered with the same protection, -EEXIST with another one, or -ENOMEM. ret may be NULL.
int mmap_cache_add_fd(MMapCache *m, int fd, int prot, MMapFileDescriptor **ret);
// Unmaps the descriptor's windows and forgets it; does not close it. Returns NULL.
MMapFileDescriptor *mmap_cache_fd_free(MMapFileDescriptor *f);
MMapCache *mmap_cache_fd_cache(MMapFileDescriptor *f);

// Makes [offset, offset + size) addressable; *ret stays valid until the next get or pin of the same
// category on the cache (keep-always windows: until the descriptor is freed). st is the caller's latest
// stat of the file, or NULL. Returns 0, -EIO after SIGBUS on the file, -EADDRNOTAVAIL for a range
// that cannot be mapped (past the end of the file, overflowing), -ENOMEM, or mmap()'s error.
int mmap_cache_fd_get(MMapFileDescriptor *f, MMapCacheCategory c, bool keep_always, uint64_t offset, size_t size,
                      const struct stat *st, void **ret);
// mmap_cache_fd_get(), also telling how many bytes from *ret on the window maps, part of
// which may lie past the end of the file.
int mmap_cache_fd_get_extent(MMapFileDescriptor *f, MMapCacheCategory c, bool keep_always, uint64_t offset, size_t size,
                             const struct stat *st, void **ret, size_t *ret_extent);
// Keeps the window holding [addr, addr + size) mapped until the next pin. Returns 1 when pinned, 0 for
// a keep-always window, -EIO after SIGBUS, -EADDRNOTAVAIL when no window of f holds the range.
int mmap_cache_fd_pin(MMapFileDescriptor *f, MMapCacheCategory c, void *addr, size_t size);
// Whether a SIGBUS hit one of f's windows (pending faults are taken into account first).
bool mmap_cache_fd_got_sigbus(MMapFileDescriptor *f);
void mmap_cache_stats_log_debug(MMapCache *m);

#ifdef __cplusplus
}

#include <atomic>

#include "owned.h"
using OwnedMMapCache = Owned<MMapCache, mmap_cache_unref>;

// What each category's window maps, for lookups on the hot path that skip the call: while sigbus
// reads false, a range that the view of category c covers for descriptor fd is where
// mmap_cache_fd_get() of that category would put it, valid as long. fd is NULL without a window.
// unmaps counts the windows ever unmapped or replaced by zeros: while it and sigbus are unchanged,
// every pointer the cache returned still maps what it did, whatever the categories did since.
// second is what the second window an object category keeps maps (the others have none): a range it
// covers is also where a get of that category would put it, valid as long, though the get would
// make it the current one. Only the cache's own thread may read the views.
struct MMapCacheView {
        const MMapFileDescriptor *fd;
        uint8_t *ptr;
        uint64_t offset;
        uint64_t size;
};
struct MMapCacheViews {
        MMapCacheView category[_MMAP_CACHE_CATEGORY_MAX];
        MMapCacheView second[_MMAP_CACHE_CATEGORY_MAX];
        uint64_t unmaps;
        std::atomic<bool> sigbus;
};
// The cache's views; they live as long as the cache.
extern "C" const MMapCacheViews *mmap_cache_views(MMapCache *m);
#endif
