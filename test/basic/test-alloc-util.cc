// Duplicating heap blocks and growing arrays by the allocator's usable size.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "alloc-util.h"
#include "death-text.h"
#include "owned.h"

namespace {

using vxtest::assertion_failed;

TEST(Memdup, EmptyCopiesAreValidBlocks) {
        Owned<void, free> p{memdup(nullptr, 0)};
        ASSERT_NE(p, nullptr);
        EXPECT_GE(malloc_usable_size(p.get()), 1U);

        OwnedStr s{static_cast<char *>(memdup_suffix0(nullptr, 0))};
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s.get(), "");
}

TEST(Memdup, CopiesBytes) {
        const char data[] = {'a', 0, 'b', 'c'};
        OwnedStr p{static_cast<char *>(memdup(data, sizeof(data)))};
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memcmp(p.get(), data, sizeof(data)), 0);

        OwnedStr s{static_cast<char *>(memdup_suffix0("abcdef", 3))};
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s.get(), "abc");

        OwnedStr r{static_cast<char *>(memdup_reverse("abcd", 4))};
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string_view(r.get(), 4), "dcba");
        OwnedStr one{static_cast<char *>(memdup_reverse("x", 1))};
        EXPECT_EQ(*one, 'x');
}

TEST(Memdup, Suffix0RefusesOverflowingLength) {
        EXPECT_EQ(memdup_suffix0("x", SIZE_MAX), nullptr);
}

TEST(MemdupDeathTest, CallerBugsAbort) {
        EXPECT_DEATH(memdup(nullptr, 1), assertion_failed("l == 0 || p"));
        EXPECT_DEATH(memdup_suffix0(nullptr, 1), assertion_failed("l == 0 || p"));
        EXPECT_DEATH(memdup_reverse(nullptr, 1), assertion_failed("mem"));
        EXPECT_DEATH(memdup_reverse("x", 0), assertion_failed("size != 0"));
}

TEST(GreedyRealloc, StartsAt64BytesAndReusesUsableSpace) {
        void *p = nullptr;
        ASSERT_NE(greedy_realloc(&p, 1, 4), nullptr);
        Owned<void, free> guard{p};
        size_t usable = malloc_usable_size(p);
        EXPECT_GE(usable, 64U);

        // Everything that fits the usable size comes back as the same block.
        void *before = p;
        EXPECT_EQ(greedy_realloc(&p, usable / 4, 4), before);
        EXPECT_EQ(p, before);
        EXPECT_EQ(greedy_realloc(&p, 1000, 0), before);

        (void) guard.release();
        ASSERT_NE(greedy_realloc(&p, usable / 4 + 1, 4), nullptr);
        guard.reset(p);
        EXPECT_GE(malloc_usable_size(p), 2 * (usable / 4 + 1) * 4);
}

TEST(GreedyRealloc, GrowthKeepsContents) {
        int *a = nullptr;
        Owned<int, free> guard;
        for (int i = 0; i < 1000; i++) {
                ASSERT_NE(GREEDY_REALLOC(&a, (size_t) i + 1), nullptr);
                (void) guard.release();
                guard.reset(a);
                a[i] = i;
        }
        for (int i = 0; i < 1000; i++)
                ASSERT_EQ(a[i], i);
}

TEST(GreedyRealloc, OverflowFailsWithoutTouchingTheArray) {
        struct Case {
                size_t need, size;
        } cases[] = {
                {SIZE_MAX / 2 + 1, 1}, // top bit set
                {SIZE_MAX, 1},
                {SIZE_MAX / 4 + 1, 2}, // 2 * need * size overflows
                {SIZE_MAX / 16, 16},
        };
        OwnedStr block{strdup("keep")};
        for (const Case &c : cases) {
                void *p = block.get();
                EXPECT_EQ(greedy_realloc(&p, c.need, c.size), nullptr) << c.need << " x " << c.size;
                EXPECT_EQ(p, block.get());
                EXPECT_EQ(greedy_realloc0(&p, c.need, c.size), nullptr);
                EXPECT_EQ(p, block.get());

                void *q = nullptr;
                EXPECT_EQ(greedy_realloc(&q, c.need, c.size), nullptr);
                EXPECT_EQ(q, nullptr);
        }
        EXPECT_STREQ(block.get(), "keep");
}

TEST(GreedyRealloc0, ZeroesEverythingBeyondTheOldElements) {
        // 3-byte elements: the old usable size is rounded down to whole elements, and the rest up
        // to the new usable size is zeroed, slack included.
        uint8_t *p = nullptr;
        ASSERT_NE(greedy_realloc0(reinterpret_cast<void **>(&p), 5, 3), nullptr);
        Owned<uint8_t, free> guard{p};
        size_t old_usable = malloc_usable_size(p);
        for (size_t i = 0; i < old_usable; i++)
                ASSERT_EQ(p[i], 0) << i;
        memset(p, 0xaa, old_usable);

        void *v = p;
        (void) guard.release();
        ASSERT_NE(greedy_realloc0(&v, old_usable / 3 + 1, 3), nullptr);
        p = static_cast<uint8_t *>(v);
        guard.reset(p);

        size_t kept = old_usable / 3 * 3;
        size_t new_usable = malloc_usable_size(p);
        ASSERT_GT(new_usable, old_usable);
        for (size_t i = 0; i < kept; i++)
                ASSERT_EQ(p[i], 0xaa) << i;
        for (size_t i = kept; i < new_usable; i++)
                ASSERT_EQ(p[i], 0) << i;
}

TEST(GreedyReallocAppend, AppendsAndCounts) {
        int *a = nullptr;
        size_t n = 0;
        const int first[] = {1, 2, 3}, second[] = {4, 5};

        ASSERT_NE(GREEDY_REALLOC_APPEND(&a, &n, first, 3), nullptr);
        Owned<int, free> guard{a};
        (void) guard.release();
        ASSERT_NE(GREEDY_REALLOC_APPEND(&a, &n, second, 2), nullptr);
        guard.reset(a);
        ASSERT_EQ(n, 5U);
        for (size_t i = 0; i < n; i++)
                EXPECT_EQ(a[i], (int) i + 1);

        // Nothing to append is allowed with a NULL source.
        void *v = a;
        EXPECT_EQ(greedy_realloc_append(&v, &n, nullptr, 0, sizeof(int)), a);
        EXPECT_EQ(n, 5U);
}

TEST(GreedyReallocAppend, OverflowLeavesArrayAndCount) {
        OwnedStr block{strdup("abc")};
        void *p = block.get();
        size_t n = SIZE_MAX - 1;
        EXPECT_EQ(greedy_realloc_append(&p, &n, "xy", 2, 1), nullptr);
        EXPECT_EQ(p, block.get());
        EXPECT_EQ(n, SIZE_MAX - 1);

        n = 3;
        EXPECT_EQ(greedy_realloc_append(&p, &n, "xy", SIZE_MAX / 2, 1), nullptr);
        EXPECT_EQ(p, block.get());
        EXPECT_EQ(n, 3U);
}

TEST(GreedyReallocDeathTest, CallerBugsAbort) {
        size_t n = 0;
        void *p = nullptr;
        EXPECT_DEATH(greedy_realloc(nullptr, 1, 1), assertion_failed("p"));
        EXPECT_DEATH(greedy_realloc_append(nullptr, &n, "x", 1, 1), assertion_failed("p"));
        EXPECT_DEATH(greedy_realloc_append(&p, nullptr, "x", 1, 1), assertion_failed("n_p"));
        EXPECT_DEATH(greedy_realloc_append(&p, &n, nullptr, 1, 1), assertion_failed("from || n_from == 0"));
}

} // namespace
