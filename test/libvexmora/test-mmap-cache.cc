// The memory-map cache over memory files: where windows land (seen in /proc/self/maps), hits, pins and
// recycling (seen in the cache's statistics), and SIGBUS on a truncated file with two caches in one
// process.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fd-util.h"
#include "log-capture.h"
#include "memory-util.h"
#include "mmap-cache.h"
#include "sandbox.h"
#include "sigbus.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

struct MemFile {
        OwnedFd fd;
        struct stat st = {};

        explicit MemFile(uint64_t size) {
                fd.reset(memfd_create("test-mmap-cache", MFD_CLOEXEC));
                EXPECT_TRUE(fd) << strerror(errno);
                EXPECT_EQ(ftruncate(fd.get(), size), 0);
                EXPECT_EQ(fstat(fd.get(), &st), 0);
        }
};

struct Stats {
        unsigned hit = 0, list_hit = 0, miss = 0, files = 0, windows = 0, unused = 0;
        bool operator==(const Stats &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Stats &s) {
        return o << s.hit << " hit, " << s.list_hit << " list hit, " << s.miss << " miss, " << s.files << " files, "
                 << s.windows << " windows, " << s.unused << " unused";
}

Stats stats(MMapCache *m) {
        std::string log = vxtest::capture_log([&] { mmap_cache_stats_log_debug(m); });
        Stats s;
        size_t p = log.find("mmap cache statistics: ");
        EXPECT_NE(p, std::string::npos) << log;
        if (p != std::string::npos) {
                EXPECT_EQ(sscanf(log.c_str() + p,
                                 "mmap cache statistics: %u category cache hit, %u window list hit, %u miss, %u "
                                 "files, %u windows, %u unused",
                                 &s.hit, &s.list_hit, &s.miss, &s.files, &s.windows, &s.unused),
                          6)
                        << log;
        }
        return s;
}

// The mapping that holds p, as /proc/self/maps has it: its file offset and length.
std::pair<uint64_t, uint64_t> mapping_of(const void *p) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        while (std::getline(maps, line)) {
                uintptr_t start, end;
                unsigned long long offset;
                if (sscanf(line.c_str(), "%lx-%lx %*s %llx", &start, &end, &offset) == 3 && a >= start && a < end)
                        return {offset, end - start};
        }
        return {UINT64_MAX, 0};
}

struct GeometryCase {
        const char *name;
        uint64_t file_size, offset, size;
        bool with_stat;
        int result;
        uint64_t window_offset, window_size;
};

TEST(MMapCache, WindowGeometry) {
        const uint64_t ps = page_size();
        const GeometryCase cases[] = {
                {"header of a one-page file", ps, 0, 272, true, 0, 0, ps},
                {"centred around 100 MiB", 200 * MiB, 100 * MiB, 100, true, 0, 96 * MiB, 8 * MiB},
                {"no stat: not clamped", 4096, 0, 100, false, 0, 0, 8 * MiB},
                {"16 MiB not centred", 200 * MiB, 32 * MiB, 16 * MiB, true, 0, 32 * MiB, 16 * MiB},
                {"clamped to the page of the last byte", 10 * MiB + 100, 9 * MiB, 100, true, 0, 5 * MiB,
                 ALIGN_TO(5 * MiB + 100, ps)},
                {"starting at the end of the file", 32 * MiB, 32 * MiB, 16 * MiB, true, -EADDRNOTAVAIL, 0, 0},
                {"overflowing", 32 * MiB, 4095, UINT64_MAX - 100, false, -EADDRNOTAVAIL, 0, 0},
        };
        for (const GeometryCase &c : cases) {
                SCOPED_TRACE(c.name);
                MemFile file(c.file_size);
                OwnedMMapCache m{mmap_cache_new()};
                MMapFileDescriptor *f;
                ASSERT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ, &f), 1);
                void *p = reinterpret_cast<void *>(0x1);
                EXPECT_EQ(mmap_cache_fd_get(f, MMAP_CACHE_CATEGORY_ANY, false, c.offset, c.size,
                                            c.with_stat ? &file.st : nullptr, &p),
                          c.result);
                if (c.result == 0) {
                        auto [offset, size] = mapping_of(p);
                        EXPECT_EQ(offset, c.window_offset);
                        EXPECT_EQ(size, c.window_size);
                } else {
                        EXPECT_EQ(p, reinterpret_cast<void *>(0x1));
                }
                EXPECT_EQ(stats(m.get()).windows, c.result == 0 ? 1U : 0U);
                mmap_cache_fd_free(f);
        }
}

TEST(MMapCache, HitsAndPins) {
        MemFile file(64 * MiB), other(MiB);
        OwnedMMapCache m{mmap_cache_new()};
        MMapFileDescriptor *f, *again, *g;
        ASSERT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ, &f), 1);
        EXPECT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ, &again), 0);
        EXPECT_EQ(again, f);
        EXPECT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ | PROT_WRITE, &again), -EEXIST);
        ASSERT_EQ(mmap_cache_add_fd(m.get(), other.fd.get(), PROT_READ, &g), 1);
        EXPECT_EQ(mmap_cache_fd_cache(f), m.get());

        void *header, *a, *b, *c;
        ASSERT_EQ(mmap_cache_fd_get(f, MMAP_CACHE_CATEGORY_HEADER, true, 0, 272, &file.st, &header), 0);
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(1), false, 4096, 64, &file.st, &a), 0);
        EXPECT_EQ(stats(m.get()), (Stats{.hit = 0, .list_hit = 1, .miss = 1, .files = 2, .windows = 1}));
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(1), false, 8192, 64, &file.st, &b), 0);
        EXPECT_EQ(static_cast<uint8_t *>(b) - static_cast<uint8_t *>(a), 4096);
        // A window far away: a miss for category 2, while category 1 keeps its pointer.
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(2), false, 40 * MiB, 64, &file.st, &c), 0);
        EXPECT_EQ(stats(m.get()), (Stats{.hit = 1, .list_hit = 1, .miss = 2, .files = 2, .windows = 2}));

        EXPECT_EQ(mmap_cache_fd_pin(f, MMAP_CACHE_CATEGORY_HEADER, header, 272), 0);
        EXPECT_EQ(mmap_cache_fd_pin(f, static_cast<MMapCacheCategory>(2), c, 64), 1);
        int elsewhere;
        EXPECT_EQ(mmap_cache_fd_pin(f, MMAP_CACHE_CATEGORY_ANY, &elsewhere, sizeof(elsewhere)), -EADDRNOTAVAIL);
        EXPECT_EQ(mmap_cache_fd_pin(g, static_cast<MMapCacheCategory>(2), c, 64), -EADDRNOTAVAIL);
        EXPECT_EQ(stats(m.get()).miss, 4U);

        // Category 2 moves on; the pinned window stays current (used), so nothing is unused.
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(2), false, 4096, 64, &file.st, &c), 0);
        EXPECT_EQ(stats(m.get()).unused, 0U);
        mmap_cache_fd_free(g);
        mmap_cache_fd_free(f);
}

// A window that starts nearer to the offset but ends before it does not hide an earlier, longer one that
// holds the range.
TEST(MMapCache, LongerEarlierWindowIsFound) {
        MemFile file(128 * MiB);
        OwnedMMapCache m{mmap_cache_new()};
        MMapFileDescriptor *f;
        ASSERT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ, &f), 1);
        void *small, *big, *p;
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(1), false, 12 * MiB, 8, &file.st, &small), 0);
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(2), false, 0, 64 * MiB, &file.st, &big), 0);
        EXPECT_EQ(mapping_of(small), std::make_pair(8 * MiB, 8 * MiB));
        EXPECT_EQ(mapping_of(big), std::make_pair(uint64_t{0}, 64 * MiB));
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(3), false, 20 * MiB, 8, &file.st, &p), 0);
        EXPECT_EQ(p, static_cast<uint8_t *>(big) + 20 * MiB);
        size_t extent = 0;
        ASSERT_EQ(mmap_cache_fd_get_extent(f, static_cast<MMapCacheCategory>(3), false, 20 * MiB, 8, &file.st, &p,
                                           &extent),
                  0);
        EXPECT_EQ(extent, 44 * MiB);
        // Past the long window: a new one.
        ASSERT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(4), false, 64 * MiB, 8, &file.st, &p), 0);
        EXPECT_EQ(stats(m.get()), (Stats{.hit = 1, .list_hit = 1, .miss = 3, .files = 1, .windows = 3}));
        mmap_cache_fd_free(f);
}

// A file written through the cache grows at its end: the window there reaches past it and serves the
// grown part, with what was written to it since, without a new mapping.
TEST(MMapCache, WritableTailWindowCoversGrowth) {
        MemFile file(10 * MiB);
        OwnedMMapCache m{mmap_cache_new()};
        MMapFileDescriptor *f;
        ASSERT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ | PROT_WRITE, &f), 1);
        void *tail, *grown;
        ASSERT_EQ(mmap_cache_fd_get(f, MMAP_CACHE_CATEGORY_ANY, false, 9 * MiB, 64, &file.st, &tail), 0);
        EXPECT_EQ(mapping_of(tail).first, 5 * MiB);

        ASSERT_EQ(ftruncate(file.fd.get(), 100 * MiB), 0);
        ASSERT_EQ(fstat(file.fd.get(), &file.st), 0);
        const char text[] = "appended";
        ASSERT_EQ(pwrite(file.fd.get(), text, sizeof(text), 90 * MiB), static_cast<ssize_t>(sizeof(text)));
        ASSERT_EQ(mmap_cache_fd_get(f, MMAP_CACHE_CATEGORY_ANY, false, 90 * MiB, sizeof(text), &file.st, &grown), 0);
        EXPECT_EQ(static_cast<uint8_t *>(grown) - static_cast<uint8_t *>(tail), 81 * static_cast<ptrdiff_t>(MiB));
        EXPECT_STREQ(static_cast<const char *>(grown), text);
        // Written through the window, read by the file.
        memcpy(static_cast<uint8_t *>(tail) + MiB, text, sizeof(text));
        char back[sizeof(text)] = {};
        ASSERT_EQ(pread(file.fd.get(), back, sizeof(back), 10 * MiB), static_cast<ssize_t>(sizeof(back)));
        EXPECT_STREQ(back, text);
        EXPECT_EQ(stats(m.get()), (Stats{.hit = 1, .list_hit = 0, .miss = 1, .files = 1, .windows = 1}));
        mmap_cache_fd_free(f);
}

TEST(MMapCache, RecyclingAtSixtyFourAndFour) {
        MemFile file(80 * 8 * MiB);
        OwnedMMapCache m{mmap_cache_new()};
        MMapFileDescriptor *f;
        ASSERT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ, &f), 1);
        // Window i covers [8 MiB × i, 8 MiB × (i + 1)).
        auto get = [&](unsigned c, unsigned i, bool keep) {
                void *p;
                EXPECT_EQ(mmap_cache_fd_get(f, static_cast<MMapCacheCategory>(c), keep, i * 8 * MiB + 4 * MiB, 8,
                                            &file.st, &p),
                          0);
                return p;
        };
        for (unsigned i = 0; i < 60; i++)
                (void) get(0, i, true);
        void *oldest = get(0, 60, false);
        for (unsigned i = 61; i < 64; i++)
                (void) get(0, i, false);
        // Category 0 holds window 63, and 62 as the one it used before: 60 and 61 are unused.
        EXPECT_EQ(stats(m.get()).windows, 64U);
        EXPECT_EQ(stats(m.get()).unused, 2U);

        // Its next miss lets window 62 go and finds 64 windows and 3 unused: a new record.
        const MMapCacheViews *views = mmap_cache_views(m.get());
        (void) get(0, 64, false);
        EXPECT_EQ(stats(m.get()).windows, 65U);
        EXPECT_EQ(stats(m.get()).unused, 3U);
        EXPECT_EQ(mapping_of(oldest).first, 60 * 8 * MiB);
        // Released windows stay mapped: pointers into them held since are still good.
        EXPECT_EQ(views->unmaps, 0U);

        // The miss after lets window 63 go first, so it finds 4 unused: window 60, released longest
        // ago, is recycled and its mapping goes.
        (void) get(0, 65, false);
        EXPECT_EQ(stats(m.get()).windows, 65U);
        EXPECT_EQ(stats(m.get()).unused, 3U);
        EXPECT_NE(mapping_of(oldest).first, 60 * 8 * MiB);
        EXPECT_EQ(views->unmaps, 1U);
        unsigned misses = stats(m.get()).miss;
        (void) get(2, 61, false);
        EXPECT_EQ(stats(m.get()).miss, misses);
        (void) get(3, 60, false);
        EXPECT_EQ(stats(m.get()).miss, misses + 1);
        EXPECT_EQ(stats(m.get()).windows, 66U);
        EXPECT_EQ(views->unmaps, 1U);
        mmap_cache_fd_free(f);
        EXPECT_EQ(views->unmaps, 1U + 66U);
}

// An object category going back and forth between two places keeps both windows mapped and found
// without a lookup, and pointers into either stay good; a third place lets the older one go. The
// header category keeps only its current window.
TEST(MMapCache, CategoryKeepsItsPreviousWindow) {
        MemFile file(64 * MiB);
        OwnedMMapCache m{mmap_cache_new()};
        MMapFileDescriptor *f;
        ASSERT_EQ(mmap_cache_add_fd(m.get(), file.fd.get(), PROT_READ, &f), 1);
        auto get = [&](MMapCacheCategory c, uint64_t offset) {
                void *p = nullptr;
                EXPECT_EQ(mmap_cache_fd_get(f, c, false, offset, 8, &file.st, &p), 0);
                return p;
        };
        auto data = static_cast<MMapCacheCategory>(3);
        void *near = get(data, 4 * MiB), *far = nullptr;
        for (int i = 0; i < 10; i++) {
                EXPECT_EQ(get(data, 4 * MiB), near);
                far = get(data, 44 * MiB);
        }
        EXPECT_EQ(mapping_of(near).first, 0U);
        EXPECT_EQ(mapping_of(far).first, 40 * MiB);
        EXPECT_EQ(stats(m.get()), (Stats{.hit = 1, .list_hit = 18, .miss = 2, .files = 1, .windows = 2}));
        // The views name both windows, as lookups that skip the call read them.
        const MMapCacheViews *views = mmap_cache_views(m.get());
        auto viewed = [&](const MMapCacheView &v) {
                return v.fd == f ? std::pair<const void *, uint64_t>{v.ptr, v.offset}
                                 : std::pair<const void *, uint64_t>{nullptr, UINT64_MAX};
        };
        // Where the window that put offset at p starts, in memory and in the file.
        auto window_of = [](void *p, uint64_t offset) {
                uint64_t start = mapping_of(p).first;
                return std::pair<const void *, uint64_t>{static_cast<uint8_t *>(p) - (offset - start), start};
        };
        EXPECT_EQ(viewed(views->category[data]), window_of(far, 44 * MiB));
        EXPECT_EQ(viewed(views->second[data]), window_of(near, 4 * MiB));

        // A third place: the window left longest ago (near) is released, far stays held.
        void *third = get(data, 24 * MiB);
        EXPECT_EQ(stats(m.get()).unused, 1U);
        EXPECT_EQ(stats(m.get()).miss, 3U);
        EXPECT_EQ(viewed(views->category[data]), window_of(third, 24 * MiB));
        EXPECT_EQ(viewed(views->second[data]), window_of(far, 44 * MiB));
        (void) get(MMAP_CACHE_CATEGORY_HEADER, 4 * MiB);
        EXPECT_EQ(stats(m.get()).unused, 0U);
        (void) get(MMAP_CACHE_CATEGORY_HEADER, 60 * MiB);
        EXPECT_EQ(stats(m.get()).unused, 1U);
        EXPECT_EQ(stats(m.get()).miss, 4U);
        EXPECT_EQ(views->second[MMAP_CACHE_CATEGORY_HEADER].fd, nullptr);
        mmap_cache_fd_free(f);
        EXPECT_EQ(views->category[data].fd, nullptr);
        EXPECT_EQ(views->second[data].fd, nullptr);
}

TEST(MMapCache, SigbusIsChargedToItsFile) {
        vxtest::run_in_child([] {
                sigbus_install();
                const uint64_t ps = page_size();
                MemFile a(4 * ps), b(4 * ps), c(4 * ps);
                for (MemFile *file : {&a, &b, &c})
                        ASSERT_EQ(pwrite(file->fd.get(), "data", 4, ps), 4);

                OwnedMMapCache one{mmap_cache_new()}, two{mmap_cache_new()};
                MMapFileDescriptor *fa, *fb, *fc;
                ASSERT_EQ(mmap_cache_add_fd(one.get(), a.fd.get(), PROT_READ, &fa), 1);
                ASSERT_EQ(mmap_cache_add_fd(one.get(), b.fd.get(), PROT_READ, &fb), 1);
                ASSERT_EQ(mmap_cache_add_fd(two.get(), c.fd.get(), PROT_READ, &fc), 1);
                void *pa, *pb, *pc;
                ASSERT_EQ(mmap_cache_fd_get(fa, MMAP_CACHE_CATEGORY_ANY, false, ps, 4, &a.st, &pa), 0);
                ASSERT_EQ(memcmp(pa, "data", 4), 0);
                // The category's view shows the window the lookup returned.
                const MMapCacheViews *views = mmap_cache_views(one.get());
                const MMapCacheView &any = views->category[MMAP_CACHE_CATEGORY_ANY];
                EXPECT_EQ(any.fd, fa);
                ASSERT_LE(any.offset, ps);
                EXPECT_EQ(any.ptr + (ps - any.offset), pa);
                EXPECT_EQ(views->category[MMAP_CACHE_CATEGORY_HEADER].fd, nullptr);

                ASSERT_EQ(ftruncate(a.fd.get(), 0), 0);
                EXPECT_EQ(*static_cast<volatile char *>(pa), 0);

                // The other cache finds the fault first: it is charged to A, not fatal.
                EXPECT_FALSE(mmap_cache_fd_got_sigbus(fc));
                ASSERT_EQ(mmap_cache_fd_get(fc, MMAP_CACHE_CATEGORY_ANY, false, ps, 4, &c.st, &pc), 0);
                EXPECT_EQ(memcmp(pc, "data", 4), 0);

                uint64_t unmaps = views->unmaps;
                EXPECT_TRUE(mmap_cache_fd_got_sigbus(fa));
                // Views of a cache with a faulted file are not to be used; the other cache's still are.
                EXPECT_TRUE(views->sigbus);
                // Zeros in place of the file count as an unmap: held pointers no longer see it.
                EXPECT_EQ(views->unmaps, unmaps + 1);
                EXPECT_FALSE(mmap_cache_views(two.get())->sigbus);
                void *p = nullptr;
                EXPECT_EQ(mmap_cache_fd_get(fa, MMAP_CACHE_CATEGORY_ANY, false, 0, 4, &a.st, &p), -EIO);
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(mmap_cache_fd_pin(fa, MMAP_CACHE_CATEGORY_ANY, pa, 4), -EIO);
                // The window now reads zeros, without faulting again.
                volatile char *window = static_cast<volatile char *>(pa) - ps;
                for (uint64_t i = 0; i < 4; i++)
                        EXPECT_EQ(window[i * ps + 1], 0);
                void *none;
                EXPECT_EQ(sigbus_pop(&none), 0);

                EXPECT_FALSE(mmap_cache_fd_got_sigbus(fb));
                ASSERT_EQ(mmap_cache_fd_get(fb, MMAP_CACHE_CATEGORY_ANY, false, ps, 4, &b.st, &pb), 0);
                EXPECT_EQ(memcmp(pb, "data", 4), 0);
                EXPECT_EQ(any.fd, fb);

                mmap_cache_fd_free(fa);
                mmap_cache_fd_free(fb);
                // No view outlives its window.
                EXPECT_EQ(any.fd, nullptr);
                mmap_cache_fd_free(fc);
                sigbus_reset();
        });
}

} // namespace
