// Bitmaps: growth, the bit limit, iteration and equality across trailing zero words.
#include <gtest/gtest.h>

#include <errno.h>

#include <vector>

#include "bitmap.h"
#include "death-text.h"

namespace {

using vxtest::assertion_failed;

// Tests a bitmap that grows in 64-bit words as higher bits are set, up to bit 65535. The cases
// watch both the bits and the word count, because unsetting a bit leaves its word in place and
// equality has to look past such zero words. collect reads a bitmap back through the iterator, so
// its results also depend on iteration working. The equality cases are described as data, turned
// into bitmaps by build, and compared in both directions.
std::vector<unsigned> collect(const Bitmap *b) {
        std::vector<unsigned> v;
        for (unsigned n : bitmap_bits(b))
                v.push_back(n);
        return v;
}

TEST(Bitmap, SetUnsetIssetAndTheBitLimit) {
        OwnedBitmap b{bitmap_new()};
        ASSERT_TRUE(b);
        EXPECT_EQ(b->n_bitmaps, 0u);
        EXPECT_TRUE(bitmap_isclear(b.get()));
        EXPECT_FALSE(bitmap_isset(b.get(), 0));

        // Bit 70 is bit 6 of word 1 (70 = 64 + 6), so two words are needed. Bit 6 is checked below
        // because it has the same position in word 0, and a lookup that forgot the word index
        // would find it.
        ASSERT_EQ(bitmap_set(b.get(), 70), 0);
        EXPECT_EQ(b->n_bitmaps, 2u);
        EXPECT_TRUE(bitmap_isset(b.get(), 70));
        EXPECT_FALSE(bitmap_isset(b.get(), 69));
        EXPECT_FALSE(bitmap_isset(b.get(), 71));
        EXPECT_FALSE(bitmap_isset(b.get(), 6));
        EXPECT_FALSE(bitmap_isset(b.get(), 100000));
        EXPECT_FALSE(bitmap_isclear(b.get()));

        // 65535 / 64 is 1023, so this bit needs words 0 to 1023, the largest array the limit
        // allows.
        ASSERT_EQ(bitmap_set(b.get(), 65535), 0);
        EXPECT_EQ(b->n_bitmaps, 1024u);
        EXPECT_TRUE(bitmap_isset(b.get(), 65535));
        // Everything between the two bits was zero-filled as the array grew.
        EXPECT_EQ(collect(b.get()), (std::vector<unsigned>{70, 65535}));

        // A refused bit must not grow the array, so the word count is checked again after both
        // failures.
        EXPECT_EQ(bitmap_set(b.get(), 65536), -ERANGE);
        EXPECT_EQ(bitmap_set(b.get(), UINT_MAX), -ERANGE);
        EXPECT_EQ(b->n_bitmaps, 1024u);

        // Unsetting never shrinks; bits beyond the words and NULL bitmaps are ignored.
        bitmap_unset(b.get(), 65535);
        bitmap_unset(b.get(), 70);
        // 200000 / 64 is 3125, far beyond the 1024 words present, so this must do nothing instead
        // of writing past the array.
        bitmap_unset(b.get(), 200000);
        bitmap_unset(nullptr, 3);
        EXPECT_EQ(b->n_bitmaps, 1024u);
        EXPECT_TRUE(bitmap_isclear(b.get()));

        EXPECT_FALSE(bitmap_isset(nullptr, 0));
        EXPECT_TRUE(bitmap_isclear(nullptr));
}

TEST(Bitmap, ClearKeepsTheObjectUsable) {
        OwnedBitmap b{bitmap_new()};
        ASSERT_EQ(bitmap_set(b.get(), 500), 0);
        // Unlike unsetting bits, clearing drops the word array itself. The next set has to start
        // from no words again, and bit 1 then gives one word, not the eight that bit 500 needed.
        bitmap_clear(b.get());
        EXPECT_EQ(b->bitmaps, nullptr);
        EXPECT_EQ(b->n_bitmaps, 0u);
        EXPECT_FALSE(bitmap_isset(b.get(), 500));
        ASSERT_EQ(bitmap_set(b.get(), 1), 0);
        EXPECT_EQ(b->n_bitmaps, 1u);
        bitmap_clear(nullptr);
        EXPECT_EQ(bitmap_free(nullptr), nullptr);
}

TEST(Bitmap, EnsureAllocatedAndCopy) {
        Bitmap *raw = nullptr;
        ASSERT_EQ(bitmap_ensure_allocated(&raw), 0);
        OwnedBitmap b{raw};
        ASSERT_TRUE(b);
        // A pointer that is already set must be left as it is. This is a second name for the
        // object b owns, so it must not be freed on its own.
        Bitmap *same = raw;
        ASSERT_EQ(bitmap_ensure_allocated(&same), 0);
        EXPECT_EQ(same, raw);

        OwnedBitmap empty{bitmap_copy(b.get())};
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->n_bitmaps, 0u);
        EXPECT_EQ(empty->bitmaps, nullptr);

        ASSERT_EQ(bitmap_set(b.get(), 3), 0);
        ASSERT_EQ(bitmap_set(b.get(), 130), 0);
        // Bit 130 lies in word 2, which stays behind as a zero word. The copy therefore has three
        // words although its highest set bit is 3.
        bitmap_unset(b.get(), 130);
        OwnedBitmap c{bitmap_copy(b.get())};
        ASSERT_TRUE(c);
        EXPECT_EQ(c->n_bitmaps, 3u);
        EXPECT_NE(c->bitmaps, b->bitmaps);
        EXPECT_TRUE(bitmap_equal(b.get(), c.get()));

        // The copy is independent of the original.
        ASSERT_EQ(bitmap_set(c.get(), 9), 0);
        EXPECT_FALSE(bitmap_isset(b.get(), 9));
}

TEST(Bitmap, IterateInAscendingOrder) {
        OwnedBitmap b{bitmap_new()};
        // The bits are set out of order so that ascending output can only come from the walk. 63
        // and 64 sit on either side of a word boundary.
        for (unsigned n : {64u, 0u, 63u})
                ASSERT_EQ(bitmap_set(b.get(), n), 0);

        Iterator i = {};
        unsigned n = 12345;
        std::vector<unsigned> seen;
        while (bitmap_iterate(b.get(), &i, &n))
                seen.push_back(n);
        EXPECT_EQ(seen, (std::vector<unsigned>{0, 63, 64}));
        EXPECT_EQ(i.idx, IDX_NIL);
        // A finished iterator stays finished, and n is left alone.
        n = 777;
        EXPECT_FALSE(bitmap_iterate(b.get(), &i, &n));
        EXPECT_EQ(n, 777u);

        // Bits that were set and unset again, and empty words between, are passed over.
        ASSERT_EQ(bitmap_set(b.get(), 65535), 0);
        ASSERT_EQ(bitmap_set(b.get(), 1000), 0);
        bitmap_unset(b.get(), 1000);
        EXPECT_EQ(collect(b.get()), (std::vector<unsigned>{0, 63, 64, 65535}));

        // Resuming from a given position.
        i = Iterator{.next_key = nullptr, .idx = 64};
        // idx is the next position to look at, not the last one returned: starting at 64 finds bit
        // 64 itself and leaves 65.
        ASSERT_TRUE(bitmap_iterate(b.get(), &i, &n));
        EXPECT_EQ(n, 64u);
        EXPECT_EQ(i.idx, 65u);

        i = {};
        EXPECT_FALSE(bitmap_iterate(nullptr, &i, &n));
        OwnedBitmap empty{bitmap_new()};
        EXPECT_FALSE(bitmap_iterate(empty.get(), &i, &n));
        EXPECT_EQ(i.idx, IDX_NIL);
        EXPECT_EQ(collect(nullptr), std::vector<unsigned>{});
}

// One side of an equality case: bits to set, and bits set then unset again to leave zero words.
struct Side {
        // Tells a missing bitmap from one without bits, which bitmap_equal treats as different.
        bool null;
        std::vector<unsigned> bits, zeroed;
};

struct EqualCase {
        const char *name;
        Side a, b;
        bool equal;
};

void PrintTo(const EqualCase &c, std::ostream *os) {
        *os << c.name;
}

// Makes the bitmap for one side, or returns null when the side asks for none. The zeroed bits come
// and go before the real ones are set, so a bit named in both lists ends up set. For bits {64} and
// zeroed {1000} the result has 16 words, as 1000 / 64 is 15, and only word 1 is not zero.
OwnedBitmap build(const Side &s) {
        if (s.null)
                return nullptr;
        OwnedBitmap b{bitmap_new()};
        for (unsigned n : s.zeroed)
                EXPECT_EQ(bitmap_set(b.get(), n), 0);
        for (unsigned n : s.zeroed)
                bitmap_unset(b.get(), n);
        for (unsigned n : s.bits)
                EXPECT_EQ(bitmap_set(b.get(), n), 0);
        return b;
}

class BitmapEqual : public ::testing::TestWithParam<EqualCase> {};

TEST_P(BitmapEqual, TrailingZeroWordsDoNotMatter) {
        OwnedBitmap a = build(GetParam().a), b = build(GetParam().b);
        EXPECT_EQ(bitmap_equal(a.get(), b.get()), GetParam().equal);
        // The shorter array may be on either side, so both orders are compared.
        EXPECT_EQ(bitmap_equal(b.get(), a.get()), GetParam().equal);
        EXPECT_TRUE(bitmap_equal(a.get(), a.get()));
}

INSTANTIATE_TEST_SUITE_P(
        Bitmap, BitmapEqual,
        ::testing::Values(
                EqualCase{"same_bits_one_extra_zero_word", {false, {1, 70}, {}}, {false, {1, 70}, {130}}, true},
                EqualCase{"both_null", {true, {}, {}}, {true, {}, {}}, true},
                EqualCase{"null_and_empty", {true, {}, {}}, {false, {}, {}}, false},
                EqualCase{"no_words_and_zero_words", {false, {}, {}}, {false, {}, {5000}}, true},
                EqualCase{"different_bit_same_word", {false, {1}, {}}, {false, {2}, {}}, false},
                EqualCase{"extra_word_not_zero", {false, {1, 70}, {}}, {false, {1}, {}}, false},
                EqualCase{"set_bit_beyond_zero_words", {false, {64}, {1000}}, {false, {64, 1000}, {}}, false},
                EqualCase{"zero_words_on_both_sides", {false, {64}, {200}}, {false, {64}, {900}}, true}),
        [](const testing::TestParamInfo<EqualCase> &p) { return std::string(p.param.name); });

TEST(BitmapDeathTest, NullArgumentsAbort) {
        Iterator i = {};
        unsigned n;
        OwnedBitmap b{bitmap_new()};
        EXPECT_DEATH(bitmap_set(nullptr, 1), assertion_failed("b"));
        EXPECT_DEATH(bitmap_ensure_allocated(nullptr), assertion_failed("b"));
        EXPECT_DEATH(bitmap_iterate(b.get(), nullptr, &n), assertion_failed("i"));
        EXPECT_DEATH(bitmap_iterate(b.get(), &i, nullptr), assertion_failed("n"));
}

} // namespace
