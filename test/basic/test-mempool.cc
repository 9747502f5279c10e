// Memory pools: block sizes and growth, tile reuse, trimming, the pool switch and who may trim.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "death-text.h"
#include "format-util.h"
#include "log.h"
#include "memory-util.h"
#include "mempool.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::assertion_failed;
using vxtest::run_in_child;

// A pool of the test's own; whatever blocks it still has are freed with it.
struct TestPool {
        // Starts without a block or a free tile; the first allocation makes the first block. A
        // TestPool must not be copied, as both copies would free the same blocks.
        MemPool mp;
        TestPool(size_t tile_size, size_t at_least) : mp{nullptr, nullptr, tile_size, at_least} {}
        ~TestPool() {
                for (Pool *p = mp.first_pool; p;) {
                        // Read before the block is freed, as the link lies in the block itself.
                        Pool *next = p->next;
                        free(p);
                        p = next;
                }
        }
        // Tiles follow the header without gaps: with 48-byte tiles, tile 2 starts 96 bytes after
        // the end of the header.
        uint8_t *tile(Pool *p, size_t i) const {
                return reinterpret_cast<uint8_t *>(p) + sizeof(Pool) + i * mp.tile_size;
        }
        // A free tile's first bytes hold the link to the next free one, so the list needs no
        // memory of its own. This is why a tile must be at least as large as a pointer, and why
        // writing to a tile after returning it would break the list.
        size_t free_count() const {
                size_t n = 0;
                for (void *i = mp.freelist; i; i = *static_cast<void **>(i))
                        n++;
                return n;
        }
};

// Tiles that fit in `bytes` bytes of block.
size_t tiles_in(size_t bytes, size_t tile_size) {
        // The division drops a remainder too small for a tile. A 32-byte header in a 4096-byte
        // block, for instance, would leave 4064 bytes, or 84 tiles of 48 bytes. The block must be
        // at least as large as the header.
        return (bytes - sizeof(Pool)) / tile_size;
}

TEST(MemPool, BlocksStartWithAtLeastTilesAndDouble) {
        size_t ps = page_size();
        struct {
                size_t tile_size, at_least;
        } cases[] = {
                {48, 8},   // 8 tiles and the header fit in one page
                {8, 100},  // so do 100 small ones
                {1024, 8}, // more than a page with 4 KiB pages
                {ps, 1},   // one page-sized tile and the header: two pages
        };
        for (auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "tile " << c.tile_size << ", at least " << c.at_least);
                // The block takes the header and the tiles asked for, rounded up to whole pages.
                // With 4096-byte pages, 8 tiles of 1024 bytes and the header come to just over
                // 8192 bytes, so the block has 12288, and the room left over gives 11 tiles
                // instead of 8.
                size_t first_bytes = ALIGN_TO(sizeof(Pool) + c.at_least * c.tile_size, ps);
                if (c.tile_size == 48) {
                        EXPECT_EQ(first_bytes, ps);
                }
                TestPool t(c.tile_size, c.at_least);

                uint8_t *first = static_cast<uint8_t *>(mempool_alloc_tile(&t.mp));
                ASSERT_NE(first, nullptr);
                Pool *b1 = t.mp.first_pool;
                ASSERT_NE(b1, nullptr);
                EXPECT_EQ(b1->next, nullptr);
                EXPECT_EQ(b1->n_tiles, tiles_in(first_bytes, c.tile_size));
                EXPECT_EQ(b1->n_used, 1u);
                EXPECT_EQ(first, t.tile(b1, 0));

                // Every tile of the block is handed out in order before a new block is made.
                for (size_t i = 1; i < b1->n_tiles; i++) {
                        uint8_t *tile = static_cast<uint8_t *>(mempool_alloc_tile(&t.mp));
                        ASSERT_EQ(tile, t.tile(b1, i));
                        // Filling the whole tile shows that all of its bytes are usable, up to the
                        // last tile of the block, and that the header's counters, checked next,
                        // are not overwritten.
                        memset(tile, 0x5a, c.tile_size);
                        ASSERT_EQ(b1->n_used, i + 1);
                }
                // Handing out the last tile does not yet make a new block; only the next request
                // does.
                EXPECT_EQ(t.mp.first_pool, b1);

                // Twice as many tiles, rounded up to whole pages, the slack becoming tiles.
                Pool *prev = b1;
                for (int round = 0; round < 2; round++) {
                        // Doubling starts from the tiles the previous block really has, slack
                        // included, not from at_least. After a block of 11 tiles of 1024 bytes, 22
                        // tiles and the header are wanted, which rounds up to 24576 bytes and
                        // gives 23 tiles.
                        size_t want = ALIGN_TO(sizeof(Pool) + 2 * prev->n_tiles * c.tile_size, ps);
                        // Uses up what is left of the previous block. In the first round that
                        // block is already full and the loop does nothing; in the second it has
                        // handed out a single tile.
                        for (size_t i = prev->n_used; i < prev->n_tiles; i++)
                                ASSERT_NE(mempool_alloc_tile(&t.mp), nullptr);
                        uint8_t *tile = static_cast<uint8_t *>(mempool_alloc_tile(&t.mp));
                        Pool *b = t.mp.first_pool;
                        ASSERT_NE(b, prev);
                        // New blocks go to the front of the chain, so first_pool is the newest one
                        // and next leads to older ones.
                        EXPECT_EQ(b->next, prev);
                        EXPECT_EQ(b->n_tiles, tiles_in(want, c.tile_size));
                        EXPECT_EQ(b->n_used, 1u);
                        EXPECT_EQ(tile, t.tile(b, 0));
                        memset(tile, 0x5a, c.tile_size);
                        prev = b;
                }
        }
}

TEST(MemPool, FreedTilesComeBackFirstAndLastFreedFirst) {
        TestPool t(32, 8);
        void *a = mempool_alloc_tile(&t.mp), *b = mempool_alloc_tile(&t.mp);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Freeing returns null, which lets a caller clear its pointer in the same statement.
        EXPECT_EQ(mempool_free_tile(&t.mp, a), nullptr);
        EXPECT_EQ(mempool_free_tile(&t.mp, b), nullptr);
        // A null tile is accepted and adds nothing to the list, so the count below stays at two.
        EXPECT_EQ(mempool_free_tile(&t.mp, nullptr), nullptr);
        EXPECT_EQ(t.free_count(), 2u);

        EXPECT_EQ(mempool_alloc_tile(&t.mp), b);
        EXPECT_EQ(mempool_alloc_tile(&t.mp), a);
        EXPECT_EQ(t.mp.freelist, nullptr);
        // n_used counts the tiles ever taken from the block, not those in use now: freeing two
        // tiles and getting them back leaves it at 2.
        EXPECT_EQ(t.mp.first_pool->n_used, 2u);
        // With the free list empty, allocation goes on at the next tile the block has not handed
        // out yet.
        EXPECT_EQ(mempool_alloc_tile(&t.mp), t.tile(t.mp.first_pool, 2));
}

TEST(MemPool, Alloc0ClearsAReusedTile) {
        TestPool t(40, 8);
        uint8_t *a = static_cast<uint8_t *>(mempool_alloc0_tile(&t.mp));
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(memeqbyte(0, a, 40));
        // Leaves the tile dirty, and freeing it puts a list link into its first bytes as well. The
        // second allocation has to return this very tile with all 40 bytes cleared.
        memset(a, 0xaa, 40);
        mempool_free_tile(&t.mp, a);
        ASSERT_EQ(mempool_alloc0_tile(&t.mp), a);
        EXPECT_TRUE(memeqbyte(0, a, 40));
}

// Sizes that cannot be computed fail without touching the pool.
TEST(MemPool, OverflowingBlockSizes) {
        // The two sizes overflow at different steps. Eight times SIZE_MAX / 4 already overflows in
        // the multiplication. With the other size the product and the header still fit, but the
        // sum is within 7 of SIZE_MAX, so rounding it up to whole pages fails.
        for (size_t tile_size : {SIZE_MAX / 4, (SIZE_MAX - sizeof(Pool)) / 8}) {
                TestPool t(tile_size, 8);
                EXPECT_EQ(mempool_alloc_tile(&t.mp), nullptr);
                EXPECT_EQ(mempool_alloc0_tile(&t.mp), nullptr);
                EXPECT_EQ(t.mp.first_pool, nullptr);
                EXPECT_EQ(t.mp.freelist, nullptr);
        }
}

// The tests give tiles back in chosen patterns and look at which block survives a trim. What they
// leave allocated is freed by the TestPool member.
class MemPoolTrim : public ::testing::Test {
      protected:
        // Two blocks: the older one wholly handed out, the newer one with three tiles handed out.
        void SetUp() override {
                // The condition looks at the newest block after each allocation, so the body must
                // run once before there is a block to look at. It stops as soon as the block is
                // full, and the next allocation starts the newer block.
                void *tile;
                do {
                        tile = mempool_alloc_tile(&t.mp);
                        ASSERT_NE(tile, nullptr);
                        tiles.push_back(tile);
                } while (t.mp.first_pool->n_used < t.mp.first_pool->n_tiles);
                for (int i = 0; i < 3; i++)
                        newer.push_back(mempool_alloc_tile(&t.mp));
                // The newer block went to the front, so the full one is now behind it.
                older = t.mp.first_pool->next;
                ASSERT_NE(older, nullptr);
        }

        // Returns a set, so a comparison does not depend on the order of the list.
        std::set<void *> free_tiles() const {
                std::set<void *> s;
                for (void *i = t.mp.freelist; i; i = *static_cast<void **>(i))
                        s.insert(i);
                return s;
        }

        // Four tiles of 64 bytes is only the minimum: the block is rounded up to a page, so the
        // older one holds many more.
        TestPool t{64, 4};
        // The tiles handed out, kept apart by the block they came from.
        std::vector<void *> tiles, newer;
        // Points into the pool's chain and dangles once a trim has freed that block.
        Pool *older = nullptr;
};

TEST_F(MemPoolTrim, FreesOnlyBlocksWhoseTilesAreAllBack) {
        // The newer block's tiles interleaved with the older block's on the free list.
        mempool_free_tile(&t.mp, newer[0]);
        // Returned tiles go to the head of the list, so newer[0] ends up last and newer[2] in the
        // middle, with runs of the older block's tiles before each. Trimming has to unlink both
        // runs and join the two survivors.
        for (size_t i = 0; i < tiles.size(); i++) {
                mempool_free_tile(&t.mp, tiles[i]);
                if (i == tiles.size() / 2)
                        mempool_free_tile(&t.mp, newer[2]);
        }
        // The newer block, which still has newer[1] out.
        Pool *kept = t.mp.first_pool;

        mempool_trim(&t.mp);
        EXPECT_EQ(t.mp.first_pool, kept);
        EXPECT_EQ(kept->next, nullptr);
        // The walk reads every tile left on the list: none may lie in the freed block.
        EXPECT_EQ(free_tiles(), (std::set<void *>{newer[0], newer[2]}));

        // One tile still in use keeps its block.
        mempool_trim(&t.mp);
        EXPECT_EQ(t.mp.first_pool, kept);

        // Now the three tiles this block handed out are all back. The rest of its tiles were never
        // handed out and so are not on the list; a block is free when its returned tiles match
        // n_used, not n_tiles.
        mempool_free_tile(&t.mp, newer[1]);
        mempool_trim(&t.mp);
        EXPECT_EQ(t.mp.first_pool, nullptr);
        EXPECT_EQ(t.mp.freelist, nullptr);
}

TEST_F(MemPoolTrim, KeepsEverythingWhenNothingCameBack) {
        // The free list is empty here, so neither block can go.
        mempool_trim(&t.mp);
        EXPECT_EQ(t.mp.first_pool->next, older);
        // Only tiles of the older block on the list: the newer block stays.
        mempool_free_tile(&t.mp, tiles[0]);
        // One tile back out of a full block is not enough to free that block either.
        mempool_trim(&t.mp);
        EXPECT_EQ(t.mp.first_pool->next, older);
        EXPECT_EQ(free_tiles(), std::set<void *>{tiles[0]});
}

using MemPoolTrimDeathTest = MemPoolTrim;
TEST_F(MemPoolTrimDeathTest, LogsTotalsAtDebugLevel) {
        // All tiles of the older block are returned while the newer block keeps its three in use,
        // so the trim frees the first and reports the second as left.
        for (void *tile : tiles)
                mempool_free_tile(&t.mp, tile);
        char trimmed[FORMAT_BYTES_MAX], left[FORMAT_BYTES_MAX];
        // The totals count tile bytes only, without the block headers. They are worked out before
        // the trim, while older still points to a live block.
        format_bytes(trimmed, sizeof(trimmed), older->n_tiles * 64);
        format_bytes(left, sizeof(left), t.mp.first_pool->n_tiles * 64);
        char expected[128];
        // The message contains the pool's address, so the expected text can only be built at run
        // time.
        snprintf(expected, sizeof(expected), "Trimmed %s from memory pool %p. (%s left)", trimmed, (void *) &t.mp,
                 left);
        std::string pattern;
        // EXPECT_EXIT takes a regular expression, so characters such as the parentheses and dots
        // of the message get a backslash to match literally.
        for (char c : std::string(expected)) {
                if (strchr("\\^$.|?*+()[]{}", c))
                        pattern += '\\';
                pattern += c;
        }

        // Runs in the child that EXPECT_EXIT forks, so the test's own pool keeps both blocks and
        // the second call starts from the same state. Exit code 0 means the older block was freed.
        auto trim_at = [this](int level) {
                log_set_target(LOG_TARGET_CONSOLE);
                log_set_max_level(level);
                log_open();
                mempool_trim(&t.mp);
                _exit(t.mp.first_pool->next == nullptr ? 0 : 1);
        };
        EXPECT_EXIT(trim_at(LOG_DEBUG), ::testing::ExitedWithCode(0), pattern);
        // The level decides only about the message: the block is freed all the same, and nothing
        // is printed.
        EXPECT_EXIT(trim_at(LOG_INFO), ::testing::ExitedWithCode(0), "^$");
}

// The pool's parameters are checked on allocation, not when the pool is set up. The last two cases
// damage the free list, which is noticed only by the trim: an offset of 8 is no multiple of the
// 16-byte tile, and two tiles on the list exceed an n_used of 1.
TEST(MemPoolDeathTest, Misuse) {
        EXPECT_DEATH(mempool_alloc_tile(nullptr), assertion_failed("mp"));
        EXPECT_DEATH(mempool_free_tile(nullptr, nullptr), assertion_failed("mp"));
        EXPECT_DEATH(mempool_trim(nullptr), assertion_failed("mp"));
        // One byte too small to hold the free list's link.
        EXPECT_DEATH(
                {
                        TestPool t(sizeof(void *) - 1, 8);
                        mempool_alloc_tile(&t.mp);
                },
                assertion_failed("mp->tile_size >= sizeof(void*)"));
        EXPECT_DEATH(
                {
                        TestPool t(16, 0);
                        mempool_alloc_tile(&t.mp);
                },
                assertion_failed("mp->at_least > 0"));
        // A free list pointing between tiles.
        EXPECT_DEATH(
                {
                        TestPool t(16, 8);
                        uint8_t *a = static_cast<uint8_t *>(mempool_alloc_tile(&t.mp));
                        mempool_free_tile(&t.mp, a + 8);
                        mempool_trim(&t.mp);
                },
                assertion_failed("off % mp->tile_size == 0"));
        // More free tiles in a block than it handed out: one of them never left the pool.
        EXPECT_DEATH(
                {
                        TestPool t(16, 8);
                        uint8_t *a = static_cast<uint8_t *>(mempool_alloc_tile(&t.mp));
                        mempool_free_tile(&t.mp, a);
                        mempool_free_tile(&t.mp, a + 16);
                        mempool_trim(&t.mp);
                },
                assertion_failed("n <= p->n_used"));
}

// Each case in a fresh child: the answer is decided once per process. The test process itself never
// asks, so its children start undecided.
TEST(MempoolEnabled, EnvironmentDecidesOnceInTheMainThread) {
        // A value that is no boolean, "bogus" or the empty string, has the same result as an unset
        // variable: the pools stay on.
        struct {
                const char *value;
                bool expected;
        } cases[] = {
                {nullptr, true}, {"1", true},      {"yes", true},   {"0", false},
                {"no", false},   {"false", false}, {"bogus", true}, {"", true},
        };
        for (auto &c : cases)
                run_in_child([&c] {
                        SCOPED_TRACE(c.value ? c.value : "(unset)");
                        if (c.value)
                                setenv("VEXMORA_MEMPOOL", c.value, 1);
                        else
                                unsetenv("VEXMORA_MEMPOOL");
                        EXPECT_EQ(mempool_enabled(), c.expected);

                        // Decided: a later change of the variable is not seen.
                        setenv("VEXMORA_MEMPOOL", c.expected ? "0" : "1", 1);
                        // The variable now says the opposite, so an answer read afresh would
                        // differ.
                        EXPECT_EQ(mempool_enabled(), c.expected);

                        // Starts as true so that false can only have come from the thread. A
                        // second thread is refused even where the main thread was told true.
                        bool in_thread = true;
                        std::thread([&] { in_thread = mempool_enabled(); }).join();
                        EXPECT_FALSE(in_thread);
                });
}

// The reverse order of the test above: here nothing has been decided when the thread asks. The
// variable is unset, so the main thread must still get the default of true afterwards.
TEST(MempoolEnabled, NeverInASecondThread) {
        run_in_child([] {
                unsetenv("VEXMORA_MEMPOOL");
                bool in_thread = true;
                // The thread asks first: its answer must not become the process's.
                std::thread([&] { in_thread = mempool_enabled(); }).join();
                EXPECT_FALSE(in_thread);
                EXPECT_TRUE(mempool_enabled());
        });
}

// Hands out tiles from both hash-table pools and returns them: trimming frees every block.
void fill_and_return_hashmap_pools() {
        // These pools are global to the process, so callers run this in a child. All 100 tiles are
        // taken before the first is returned; freeing each at once would hand out the same tile
        // again and again.
        for (MemPool *mp : {&hashmap_pool, &ordered_hashmap_pool}) {
                std::vector<void *> v;
                for (int i = 0; i < 100; i++)
                        v.push_back(mempool_alloc0_tile(mp));
                for (void *tile : v)
                        mempool_free_tile(mp, tile);
        }
}

// The free lists count too: one left behind after its blocks are gone would point into freed
// memory.
bool hashmap_pools_empty() {
        return !hashmap_pool.first_pool && !ordered_hashmap_pool.first_pool && !hashmap_pool.freelist &&
               !ordered_hashmap_pool.freelist;
}

TEST(HashmapTrimPools, TrimsBothPoolsInASingleThreadedProcess) {
        run_in_child([] {
                EXPECT_EQ(hashmap_pool.at_least, 8u);
                EXPECT_EQ(ordered_hashmap_pool.at_least, 8u);
                // The two pools have tiles of different size, so a tile must go back to the pool
                // it came from.
                EXPECT_GT(ordered_hashmap_pool.tile_size, hashmap_pool.tile_size);

                fill_and_return_hashmap_pools();
                EXPECT_NE(hashmap_pool.first_pool, nullptr);
                EXPECT_NE(ordered_hashmap_pool.first_pool, nullptr);
                // Not under Valgrind, the destructor leaves the pools alone.
                cleanup_pools();
                EXPECT_NE(hashmap_pool.first_pool, nullptr);

                // With all tiles returned and no other thread running, nothing holds a block back
                // and both pools end up empty.
                hashmap_trim_pools();
                EXPECT_TRUE(hashmap_pools_empty());
        });
}

// Refusals are logged at debug level, and leave the pools as they are.
TEST(HashmapTrimPoolsDeathTest, RefusesUnlessAlone) {
        // EXPECT_EXIT matches what the child writes to stderr, so the debug messages are sent to
        // the console. The pools are filled with returned tiles, which a trim that was not refused
        // would free.
        auto setup = [] {
                log_set_target(LOG_TARGET_CONSOLE);
                log_set_max_level(LOG_DEBUG);
                log_open();
                fill_and_return_hashmap_pools();
        };

        // The exit codes are turned round here: 0 means that the pools still hold something, so
        // the trim was refused. The main thread only waits in join(), and the call comes from the
        // other thread.
        EXPECT_EXIT(
                {
                        setup();
                        std::thread([] { hashmap_trim_pools(); }).join();
                        _exit(hashmap_pools_empty() ? 1 : 0);
                },
                ::testing::ExitedWithCode(0), "Not cleaning up memory pools, not in main thread\\.");

        // Here the main thread itself asks, while a second thread is kept alive on a condition
        // variable until the trim has returned. Without that wait the thread could be gone before
        // the threads are counted.
        EXPECT_EXIT(
                {
                        setup();
                        std::mutex m;
                        std::condition_variable cv;
                        bool done = false;
                        std::thread other([&] {
                                std::unique_lock l(m);
                                // The predicate covers a notification sent before this thread
                                // starts waiting, as well as spurious wake-ups.
                                cv.wait(l, [&] { return done; });
                        });
                        hashmap_trim_pools();
                        {
                                std::lock_guard l(m);
                                done = true;
                        }
                        cv.notify_one();
                        other.join();
                        _exit(hashmap_pools_empty() ? 1 : 0);
                },
                ::testing::ExitedWithCode(0), "Not cleaning up memory pools, running in multi-threaded process\\.");

        // With openat() refused, the number of threads cannot be found out, and an unknown number
        // counts as a refusal. The fault is installed after setup(), so that opening the log is
        // not affected. Exit code 2 keeps a failure to install the filter apart from the two
        // outcomes of the trim.
        EXPECT_EXIT(
                {
                        setup();
                        if (vxtest::install_seccomp_faults({{SYS_openat, EACCES}}) < 0)
                                _exit(2);
                        hashmap_trim_pools();
                        _exit(hashmap_pools_empty() ? 1 : 0);
                },
                ::testing::ExitedWithCode(0),
                "Failed to determine number of threads, not cleaning up memory pools: Permission denied");
}

} // namespace
