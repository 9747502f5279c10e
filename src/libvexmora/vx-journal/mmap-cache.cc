// The memory-map cache. Windows are at least 8 MiB, centred on the request (at the end of a file we
// write, reaching well past it) and found through a per-descriptor index by offset; released windows
// stay mapped on a least-recently-released list and are recycled once there are many. An object
// category keeps the window it used before its current one, so that going back and forth between two
// places (a reader's entries and the payloads they share, far apart) finds both without a lookup.
// Every cache of the process is in one registry, so that a SIGBUS on a page of another cache's file
// (two readers in one process) is charged to that file rather than ending the process.
#include "mmap-cache.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "alloc-util.h"
#include "hashmap.h"
#include "log.h"
#include "memory-util.h"
#include "sigbus.h"

#define FD_TO_PTR(fd) INT_TO_PTR((fd) + 1)

namespace {

constexpr uint64_t WINDOW_SIZE = 8 * 1024 * 1024;
// How far a writable file's window at its end reaches, past the end.
constexpr uint64_t TAIL_WINDOW_SIZE = 256 * 1024 * 1024;
constexpr unsigned WINDOWS_MIN = 64, UNUSED_MIN = 4;

// The categories below this one keep a second window.
constexpr unsigned SECOND_CATEGORIES = MMAP_CACHE_CATEGORY_HEADER;

enum : uint32_t {
        WINDOW_KEEP_ALWAYS = 1U << _MMAP_CACHE_CATEGORY_MAX,
        WINDOW_IN_UNUSED = 1U << (_MMAP_CACHE_CATEGORY_MAX + 1),
        WINDOW_INVALIDATED = 1U << (_MMAP_CACHE_CATEGORY_MAX + 2),
        // Bit SECOND_SHIFT + c: the second window of category c.
        WINDOW_SECOND_SHIFT = _MMAP_CACHE_CATEGORY_MAX + 3,
        WINDOW_USED_MASK = WINDOW_KEEP_ALWAYS | ((1U << _MMAP_CACHE_CATEGORY_MAX) - 1) |
                           (((1U << SECOND_CATEGORIES) - 1) << WINDOW_SECOND_SHIFT),
};

} // namespace

struct MMapWindow {
        MMapFileDescriptor *fd;
        uint32_t flags;
        void *ptr;
        uint64_t offset;
        size_t size;
        MMapWindow *by_fd_next, *by_fd_prev;
        MMapWindow *unused_next, *unused_prev;
};

struct MMapFileDescriptor {
        MMapCache *cache;
        int fd;
        int prot;
        std::atomic<bool> sigbus;
        MMapWindow *windows;
        // The same windows by file offset, for lookups; only the owning thread uses it.
        MMapWindow **by_offset;
        size_t n_by_offset;
        // No window of the descriptor was ever larger.
        size_t longest;
};

struct MMapCache {
        unsigned n_ref;
        unsigned n_windows;
        unsigned n_category_cache_hit, n_window_list_hit, n_missed;
        Hashmap *fds;
        MMapWindow *unused, *last_unused;
        unsigned n_unused;
        MMapWindow *windows_by_category[_MMAP_CACHE_CATEGORY_MAX];
        MMapWindow *second_by_category[SECOND_CATEGORIES];
        // The same windows as callers may look into them, and whether a SIGBUS was ever charged to
        // one of our descriptors, so that the common case skips the walk over them.
        MMapCacheViews views;
        // The process-wide registry of caches.
        MMapCache *registry_next, *registry_prev;
};

namespace {

// Guards the registry and every cache's descriptor table and window lists against the SIGBUS search
// of another thread's cache. Taken only when windows come and go, never on a hit.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
MMapCache *registry = nullptr;

class RegistryLock {
      public:
        RegistryLock() { assert_se(pthread_mutex_lock(&registry_lock) == 0); }
        ~RegistryLock() { assert_se(pthread_mutex_unlock(&registry_lock) == 0); }
        RegistryLock(const RegistryLock &) = delete;
        RegistryLock &operator=(const RegistryLock &) = delete;
};

uint64_t page_align_up(uint64_t l) {
        uint64_t ps = page_size();
        if (l > UINT64_MAX - (ps - 1))
                return UINT64_MAX;
        return (l + ps - 1) & ~(ps - 1);
}

bool window_covers(const MMapWindow *w, uint64_t offset, size_t size) {
        return offset >= w->offset && size <= w->size && offset - w->offset <= w->size - size;
}

bool window_holds(const MMapWindow *w, const void *addr, size_t size) {
        uintptr_t a = reinterpret_cast<uintptr_t>(addr), p = reinterpret_cast<uintptr_t>(w->ptr);
        return a >= p && size <= w->size && a - p <= w->size - size;
}

// The first position of the index whose window starts past offset.
size_t index_upper(const MMapFileDescriptor *f, uint64_t offset) {
        size_t lo = 0, hi = f->n_by_offset;
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                if (f->by_offset[mid]->offset <= offset)
                        lo = mid + 1;
                else
                        hi = mid;
        }
        return lo;
}

// Walks back from the nearest window starting at or before offset, only as far as a window can reach.
MMapWindow *index_find(const MMapFileDescriptor *f, uint64_t offset, size_t size) {
        for (size_t i = index_upper(f, offset); i > 0; i--) {
                MMapWindow *w = f->by_offset[i - 1];
                if (offset - w->offset >= f->longest)
                        break;
                if (window_covers(w, offset, size))
                        return w;
        }
        return nullptr;
}

// Room for it is made before the window is mapped.
void index_insert(MMapFileDescriptor *f, MMapWindow *w) {
        size_t i = index_upper(f, w->offset);
        memmove(f->by_offset + i + 1, f->by_offset + i, (f->n_by_offset - i) * sizeof(MMapWindow *));
        f->by_offset[i] = w;
        f->n_by_offset++;
        f->longest = std::max(f->longest, w->size);
}

void index_remove(MMapFileDescriptor *f, MMapWindow *w) {
        size_t i = index_upper(f, w->offset);
        while (i > 0 && f->by_offset[i - 1] != w)
                i--;
        assert_se(i > 0);
        memmove(f->by_offset + i - 1, f->by_offset + i, (f->n_by_offset - i) * sizeof(MMapWindow *));
        f->n_by_offset--;
}

void unused_unlink(MMapCache *m, MMapWindow *w) {
        if (!(w->flags & WINDOW_IN_UNUSED))
                return;
        if (w->unused_prev)
                w->unused_prev->unused_next = w->unused_next;
        else
                m->unused = w->unused_next;
        if (w->unused_next)
                w->unused_next->unused_prev = w->unused_prev;
        else
                m->last_unused = w->unused_prev;
        w->unused_next = w->unused_prev = nullptr;
        w->flags &= ~WINDOW_IN_UNUSED;
        m->n_unused--;
}

// Every change of a category's window goes through here, so that its view follows.
void category_set(MMapCache *m, unsigned c, MMapWindow *w) {
        m->windows_by_category[c] = w;
        m->views.category[c] =
                w ? MMapCacheView{w->fd, static_cast<uint8_t *>(w->ptr), w->offset, w->size} : MMapCacheView{};
}

// The same for a category's second window.
void second_set(MMapCache *m, unsigned c, MMapWindow *w) {
        m->second_by_category[c] = w;
        m->views.second[c] =
                w ? MMapCacheView{w->fd, static_cast<uint8_t *>(w->ptr), w->offset, w->size} : MMapCacheView{};
}

// Puts a window no category or keep-always flag holds any more at the head of the unused list.
void window_release(MMapCache *m, MMapWindow *w) {
        if (w->flags & (WINDOW_USED_MASK | WINDOW_IN_UNUSED))
                return;
        w->unused_prev = nullptr;
        w->unused_next = m->unused;
        if (m->unused)
                m->unused->unused_prev = w;
        m->unused = w;
        if (!m->last_unused)
                m->last_unused = w;
        m->n_unused++;
        w->flags |= WINDOW_IN_UNUSED;
}

void category_detach(MMapCache *m, unsigned c) {
        MMapWindow *w = m->windows_by_category[c];
        if (!w)
                return;
        category_set(m, c, nullptr);
        w->flags &= ~(1U << c);
        window_release(m, w);
}

// Category c leaves its current window for another: the current one becomes its second, and the
// second it had is released.
void category_step_back(MMapCache *m, unsigned c) {
        if (MMapWindow *old = m->second_by_category[c]) {
                second_set(m, c, nullptr);
                old->flags &= ~(1U << (WINDOW_SECOND_SHIFT + c));
                window_release(m, old);
        }
        MMapWindow *w = m->windows_by_category[c];
        if (!w)
                return;
        category_set(m, c, nullptr);
        w->flags = (w->flags & ~(1U << c)) | (1U << (WINDOW_SECOND_SHIFT + c));
        second_set(m, c, w);
}

// The second window of category c becomes its current one, and the current one its second.
void category_swap(MMapCache *m, unsigned c) {
        MMapWindow *w = m->second_by_category[c], *current = m->windows_by_category[c];
        second_set(m, c, current);
        if (current)
                current->flags = (current->flags & ~(1U << c)) | (1U << (WINDOW_SECOND_SHIFT + c));
        w->flags = (w->flags & ~(1U << (WINDOW_SECOND_SHIFT + c))) | (1U << c);
        category_set(m, c, w);
}

void category_attach(MMapCache *m, MMapWindow *w, unsigned c) {
        if (m->windows_by_category[c] == w)
                return;
        category_detach(m, c);
        unused_unlink(m, w);
        category_set(m, c, w);
        w->flags |= 1U << c;
}

// Takes the window out of every list and unmaps it; the record stays for reuse.
void window_unmap(MMapCache *m, MMapWindow *w) {
        {
                RegistryLock l;
                if (w->by_fd_prev)
                        w->by_fd_prev->by_fd_next = w->by_fd_next;
                else
                        w->fd->windows = w->by_fd_next;
                if (w->by_fd_next)
                        w->by_fd_next->by_fd_prev = w->by_fd_prev;
                w->by_fd_next = w->by_fd_prev = nullptr;
        }
        index_remove(w->fd, w);
        unused_unlink(m, w);
        for (unsigned c = 0; c < _MMAP_CACHE_CATEGORY_MAX; c++)
                if (m->windows_by_category[c] == w)
                        category_set(m, c, nullptr);
        for (unsigned c = 0; c < SECOND_CATEGORIES; c++)
                if (m->second_by_category[c] == w)
                        second_set(m, c, nullptr);
        (void) munmap(w->ptr, w->size);
        m->views.unmaps++;
        w->ptr = nullptr;
        w->flags = 0;
}

void window_free(MMapCache *m, MMapWindow *w) {
        window_unmap(m, w);
        m->n_windows--;
        delete w;
}

int window_add(MMapFileDescriptor *f, uint64_t offset, size_t size, const struct stat *st, MMapWindow **ret) {
        MMapCache *m = f->cache;
        uint64_t ps = page_size();
        uint64_t r = offset & (ps - 1);
        if (size > UINT64_MAX - r)
                return -EADDRNOTAVAIL;
        if (!GREEDY_REALLOC(&f->by_offset, f->n_by_offset + 1))
                return -ENOMEM;

        uint64_t length = page_align_up(size + r), start = offset - r;
        if (length < WINDOW_SIZE) {
                uint64_t delta = page_align_up((WINDOW_SIZE - length) / 2);
                start = delta >= start ? 0 : start - delta;
                length = WINDOW_SIZE;
        }
        if (st) {
                uint64_t file_size = st->st_size;
                if (start >= file_size)
                        return -EADDRNOTAVAIL;
                if (length > file_size - start) {
                        // A file we write grows at its end: reach well past it, so that appending keeps
                        // finding this window instead of making a new one every few MiB. Pages past the
                        // end are touched only once the file covers them.
                        if (f->prot & PROT_WRITE)
                                length = std::max(length, TAIL_WINDOW_SIZE);
                        else
                                length = page_align_up(file_size - start);
                }
        }
        if (length == UINT64_MAX || length > SIZE_MAX)
                return -EADDRNOTAVAIL;

        void *p;
        for (;;) {
                p = mmap(nullptr, length, f->prot, MAP_SHARED, f->fd, start);
                if (p != MAP_FAILED)
                        break;
                if (errno != ENOMEM)
                        return -errno;
                // Out of address space: give up released windows, oldest first.
                if (!m->last_unused)
                        return -ENOMEM;
                window_free(m, m->last_unused);
        }

        MMapWindow *w;
        if (m->last_unused && m->n_windows >= WINDOWS_MIN && m->n_unused >= UNUSED_MIN) {
                w = m->last_unused;
                window_unmap(m, w);
        } else {
                w = new (std::nothrow) MMapWindow{};
                if (!w) {
                        (void) munmap(p, length);
                        return -ENOMEM;
                }
                m->n_windows++;
        }

        *w = MMapWindow{.fd = f, .flags = 0, .ptr = p, .offset = start, .size = static_cast<size_t>(length)};
        {
                RegistryLock l;
                w->by_fd_next = f->windows;
                if (f->windows)
                        f->windows->by_fd_prev = w;
                f->windows = w;
        }
        index_insert(f, w);
        *ret = w;
        return 0;
}

// Marks the descriptor whose window holds addr, in whichever cache of the process it is.
bool sigbus_charge(void *addr) {
        RegistryLock l;
        for (MMapCache *m = registry; m; m = m->registry_next)
                for (MMapFileDescriptor *f : hashmap_values<MMapFileDescriptor *>(m->fds))
                        for (MMapWindow *w = f->windows; w; w = w->by_fd_next)
                                if (window_holds(w, addr, 1)) {
                                        f->sigbus = true;
                                        m->views.sigbus = true;
                                        return true;
                                }
        return false;
}

// The lookup of a range that the category's window does not hold.
int window_get(MMapFileDescriptor *f, MMapCacheCategory c, bool keep_always, uint64_t offset, size_t size,
               const struct stat *st, void **ret, size_t *ret_extent);

void window_invalidate(MMapWindow *w) {
        if (w->flags & WINDOW_INVALIDATED)
                return;
        // Anonymous memory in place of the file: no page of it can fault again, and old pointers read
        // zeros.
        void *p = mmap(w->ptr, w->size, w->fd->prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        assert_se(p == w->ptr);
        w->fd->cache->views.unmaps++;
        w->flags |= WINDOW_INVALIDATED;
}

} // namespace

extern "C" void mmap_cache_process_sigbus(MMapCache *m) {
        for (;;) {
                void *addr;
                int r = sigbus_pop(&addr);
                if (r == 0)
                        break;
                if (r < 0) {
                        log_error_errno(r, "SIGBUS handling failed: %m");
                        abort();
                }
                if (!sigbus_charge(addr)) {
                        log_error("Unknown SIGBUS page, aborting.");
                        abort();
                }
        }
        // Also faults that another cache's thread charged to our files.
        if (!m->views.sigbus)
                return;
        for (MMapFileDescriptor *f : hashmap_values<MMapFileDescriptor *>(m->fds))
                if (f->sigbus)
                        for (MMapWindow *w = f->windows; w; w = w->by_fd_next)
                                window_invalidate(w);
}

extern "C" MMapCache *mmap_cache_free(MMapCache *m) {
        assert_se(hashmap_isempty(m->fds));
        assert_se(m->n_windows == 0 && !m->unused);
        {
                RegistryLock l;
                if (m->registry_prev)
                        m->registry_prev->registry_next = m->registry_next;
                else
                        registry = m->registry_next;
                if (m->registry_next)
                        m->registry_next->registry_prev = m->registry_prev;
        }
        hashmap_free(m->fds);
        delete m;
        return nullptr;
}

extern "C" {

MMapCache *mmap_cache_new(void) {
        MMapCache *m = new (std::nothrow) MMapCache{};
        if (!m)
                return nullptr;
        m->fds = hashmap_new(&trivial_hash_ops);
        if (!m->fds) {
                delete m;
                return nullptr;
        }
        m->n_ref = 1;
        RegistryLock l;
        m->registry_next = registry;
        if (registry)
                registry->registry_prev = m;
        registry = m;
        return m;
}

MMapCache *mmap_cache_ref(MMapCache *m) {
        if (m)
                m->n_ref++;
        return m;
}

MMapCache *mmap_cache_unref(MMapCache *m) {
        if (!m)
                return nullptr;
        assert_se(m->n_ref > 0);
        if (--m->n_ref == 0)
                mmap_cache_free(m);
        return nullptr;
}

int mmap_cache_add_fd(MMapCache *m, int fd, int prot, MMapFileDescriptor **ret) {
        assert_se(m);
        assert_se(fd >= 0);

        MMapFileDescriptor *f = static_cast<MMapFileDescriptor *>(hashmap_get(m->fds, FD_TO_PTR(fd)));
        if (f) {
                if (f->prot != prot)
                        return -EEXIST;
                if (ret)
                        *ret = f;
                return 0;
        }

        f = new (std::nothrow) MMapFileDescriptor{};
        if (!f)
                return -ENOMEM;
        f->cache = m;
        f->fd = fd;
        f->prot = prot;
        int r;
        {
                RegistryLock l;
                r = hashmap_put(m->fds, FD_TO_PTR(fd), f);
        }
        if (r < 0) {
                delete f;
                return r;
        }
        mmap_cache_ref(m);
        if (ret)
                *ret = f;
        return 1;
}

MMapFileDescriptor *mmap_cache_fd_free(MMapFileDescriptor *f) {
        if (!f)
                return nullptr;
        MMapCache *m = f->cache;
        mmap_cache_process_sigbus(m);
        while (f->windows)
                window_free(m, f->windows);
        {
                RegistryLock l;
                assert_se(hashmap_remove(m->fds, FD_TO_PTR(f->fd)) == f);
        }
        free(f->by_offset);
        delete f;
        mmap_cache_unref(m);
        return nullptr;
}

const MMapCacheViews *mmap_cache_views(MMapCache *m) {
        assert_se(m);
        return &m->views;
}

MMapCache *mmap_cache_fd_cache(MMapFileDescriptor *f) {
        assert_se(f);
        return f->cache;
}

int mmap_cache_fd_get(MMapFileDescriptor *f, MMapCacheCategory c, bool keep_always, uint64_t offset, size_t size,
                      const struct stat *st, void **ret) {
        size_t extent;
        return mmap_cache_fd_get_extent(f, c, keep_always, offset, size, st, ret, &extent);
}

int mmap_cache_fd_get_extent(MMapFileDescriptor *f, MMapCacheCategory c, bool keep_always, uint64_t offset, size_t size,
                             const struct stat *st, void **ret, size_t *ret_extent) {
        assert_se(f);
        assert_se(size > 0);
        assert_se(c < _MMAP_CACHE_CATEGORY_MAX);
        assert_se(ret);

        if (f->sigbus)
                return -EIO;

        // The category's window holds the range: nothing to attach or look up.
        MMapCache *m = f->cache;
        MMapWindow *w = m->windows_by_category[c];
        if (w && w->fd == f && window_covers(w, offset, size)) {
                m->n_category_cache_hit++;
                if (keep_always)
                        w->flags |= WINDOW_KEEP_ALWAYS;
                *ret = static_cast<uint8_t *>(w->ptr) + (offset - w->offset);
                *ret_extent = w->size - (offset - w->offset);
                return 0;
        }
        if (c < SECOND_CATEGORIES && (w = m->second_by_category[c]) && w->fd == f && window_covers(w, offset, size)) {
                m->n_window_list_hit++;
                category_swap(m, c);
                if (keep_always)
                        w->flags |= WINDOW_KEEP_ALWAYS;
                *ret = static_cast<uint8_t *>(w->ptr) + (offset - w->offset);
                *ret_extent = w->size - (offset - w->offset);
                return 0;
        }
        return window_get(f, c, keep_always, offset, size, st, ret, ret_extent);
}

} // extern "C"

namespace {

_noinline_ int window_get(MMapFileDescriptor *f, MMapCacheCategory c, bool keep_always, uint64_t offset, size_t size,
                          const struct stat *st, void **ret, size_t *ret_extent) {
        MMapCache *m = f->cache;
        if (c < SECOND_CATEGORIES)
                category_step_back(m, c);
        else
                category_detach(m, c);
        MMapWindow *w = index_find(f, offset, size);
        if (w)
                m->n_window_list_hit++;
        else {
                m->n_missed++;
                if (int r = window_add(f, offset, size, st, &w); r < 0)
                        return r;
        }

        if (keep_always)
                w->flags |= WINDOW_KEEP_ALWAYS;
        category_attach(m, w, c);
        *ret = static_cast<uint8_t *>(w->ptr) + (offset - w->offset);
        *ret_extent = w->size - (offset - w->offset);
        return 0;
}

} // namespace

extern "C" {

int mmap_cache_fd_pin(MMapFileDescriptor *f, MMapCacheCategory c, void *addr, size_t size) {
        assert_se(f);
        assert_se(c < _MMAP_CACHE_CATEGORY_MAX);

        if (f->sigbus)
                return -EIO;

        MMapCache *m = f->cache;
        MMapWindow *w = m->windows_by_category[c];
        if (w && w->fd == f && window_holds(w, addr, size))
                m->n_category_cache_hit++;
        else {
                for (w = f->windows; w; w = w->by_fd_next)
                        if (window_holds(w, addr, size))
                                break;
                if (!w) {
                        m->n_missed++;
                        return -EADDRNOTAVAIL;
                }
                m->n_window_list_hit++;
        }
        if (w->flags & WINDOW_KEEP_ALWAYS)
                return 0;
        category_attach(m, w, MMAP_CACHE_CATEGORY_PIN);
        return 1;
}

bool mmap_cache_fd_got_sigbus(MMapFileDescriptor *f) {
        assert_se(f);
        mmap_cache_process_sigbus(f->cache);
        return f->sigbus;
}

void mmap_cache_stats_log_debug(MMapCache *m) {
        assert_se(m);
        if (log_get_max_level() < LOG_DEBUG)
                return;
        log_debug("mmap cache statistics: %u category cache hit, %u window list hit, %u miss, %u files, %u windows, "
                  "%u unused",
                  m->n_category_cache_hit, m->n_window_list_hit, m->n_missed, hashmap_size(m->fds), m->n_windows,
                  m->n_unused);
}

} // extern "C"
