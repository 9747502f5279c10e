// I/O vector arrays: sizes, consuming bytes from the front, appending and string fields.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "iovec-util.h"
#include "owned.h"

namespace {

using vxtest::assertion_failed;

// Exercises helpers that total, consume, append to, fill and free arrays of struct iovec. The
// consuming tests are parameterised: each case lists entry lengths and a byte count, and the
// fixture lays the entries over one static buffer and compares what is left. The remaining tests
// cover empty input, a heap buffer that grows by appending, who frees joined strings, and the
// assertions that abort on broken preconditions.
struct IncrementCase {
        std::vector<size_t> lengths;
        size_t k;
        // Expected return value: true once no entry has bytes left, even if k is 0. {3, 0, 2} with
        // k = 3 gives false, as 2 bytes remain.
        bool consumed;
        std::vector<size_t> left; // lengths afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// IncrementCase.
void PrintTo(const IncrementCase &c, std::ostream *os) {
        *os << "k=" << c.k << " over";
        for (size_t l : c.lengths)
                *os << " " << l;
}

class IovecIncrement : public ::testing::TestWithParam<IncrementCase> {};

TEST_P(IovecIncrement, ConsumesFromTheFront) {
        const IncrementCase &c = GetParam();
        // The lengths of a case may add up to at most 64, since the entries are laid end to end in
        // here.
        static char data[64];
        std::vector<struct iovec> v;
        size_t at = 0;
        for (size_t l : c.lengths) {
                v.push_back(IOVEC_MAKE(data + at, l));
                at += l;
        }
        EXPECT_EQ(iovec_total_size(v.data(), v.size()), at);

        EXPECT_EQ(iovec_increment(v.data(), v.size(), c.k), c.consumed);

        // Every entry still ends where it ended: only its front was consumed.
        size_t end = 0;
        for (size_t j = 0; j < v.size(); j++) {
                end += c.lengths[j];
                // For {2, 3} with k = 4, entry 0 is left empty at data + 2 and entry 1 keeps one
                // byte at data + 4, so the ends stay at 2 and 5.
                EXPECT_EQ(v[j].iov_len, c.left[j]) << "entry " << j;
                EXPECT_EQ(static_cast<char *>(v[j].iov_base) + v[j].iov_len, data + end) << "entry " << j;
        }
}

INSTANTIATE_TEST_SUITE_P(
        IovecUtil, IovecIncrement,
        ::testing::Values(IncrementCase{{3, 0, 2}, 5, true, {0, 0, 0}}, IncrementCase{{3, 0, 2}, 3, false, {0, 0, 2}},
                          IncrementCase{{3, 0, 2}, 1, false, {2, 0, 2}}, IncrementCase{{3, 0, 2}, 0, false, {3, 0, 2}},
                          IncrementCase{{2, 3}, 4, false, {0, 1}}, IncrementCase{{0, 4, 0}, 4, true, {0, 0, 0}},
                          IncrementCase{{0, 0}, 0, true, {0, 0}}, IncrementCase{{}, 0, true, {}}));

TEST(IovecUtil, TotalSizeOfNothing) {
        EXPECT_EQ(iovec_total_size(nullptr, 0), 0u);
        EXPECT_TRUE(iovec_increment(nullptr, 0, 0));
}

TEST(IovecUtil, AppendGrowsTheHeapBuffer) {
        // Must start zeroed: a null base with length 0 is the valid empty target, and the first
        // non-empty append allocates the buffer that the test frees at the end.
        struct iovec v = {};
        struct iovec abc = IOVEC_MAKE_STRING("abc"), de = IOVEC_MAKE_STRING("de"), none = IOVEC_MAKE(nullptr, 0);

        EXPECT_EQ(iovec_append(&v, nullptr), &v);
        EXPECT_EQ(iovec_append(&v, &none), &v);
        EXPECT_EQ(v.iov_base, nullptr);
        EXPECT_EQ(v.iov_len, 0u);

        ASSERT_EQ(iovec_append(&v, &abc), &v);
        ASSERT_EQ(iovec_append(&v, &de), &v);
        ASSERT_EQ(iovec_append(&v, &none), &v);
        EXPECT_EQ(std::string(static_cast<char *>(v.iov_base), v.iov_len), "abcde");
        // Growing well past the first block keeps what was there.
        std::string big(1000, 'x');
        struct iovec more = IOVEC_MAKE(big.data(), big.size());
        ASSERT_EQ(iovec_append(&v, &more), &v);
        EXPECT_EQ(std::string(static_cast<char *>(v.iov_base), v.iov_len), "abcde" + big);
        free(v.iov_base);
}

TEST(IovecUtil, StringFields) {
        struct iovec v[3];
        size_t n = 0;

        char *a = set_iovec_string_field(v, &n, "A=", "1");
        ASSERT_TRUE(a);
        // The strdup() value is handed over to the call, so the test frees only the joined string
        // it returns.
        char *b = set_iovec_string_field_free(v, &n, "BB=", strdup("two"));
        ASSERT_TRUE(b);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(v[0].iov_base, a);
        EXPECT_EQ(std::string(static_cast<char *>(v[0].iov_base), v[0].iov_len), "A=1");
        EXPECT_EQ(v[1].iov_base, b);
        EXPECT_EQ(std::string(static_cast<char *>(v[1].iov_base), v[1].iov_len), "BB=two");
        iovec_array_free(nullptr, 0);
        // The array itself is on the stack, so the strings are freed one by one;
        // iovec_array_free() would also free v.
        free(a);
        free(b);

        // The array form frees every entry and the array.
        struct iovec *heap = static_cast<struct iovec *>(calloc(2, sizeof(struct iovec)));
        ASSERT_TRUE(heap);
        // n is the index of the next slot to fill; left at 2, it would put the next field past the
        // end of the two-entry heap array.
        n = 0;
        ASSERT_TRUE(set_iovec_string_field(heap, &n, "X=", "y"));
        ASSERT_TRUE(set_iovec_string_field(heap, &n, "Z=", ""));
        // The length counts "Z=" alone, without a terminating null byte.
        EXPECT_EQ(heap[1].iov_len, 2u);
        iovec_array_free(heap, n);
}

TEST(IovecUtilDeathTest, PreconditionsAbort) {
        struct iovec v[2] = {IOVEC_MAKE_STRING("abc"), IOVEC_MAKE_STRING("d")};
        struct iovec broken = IOVEC_MAKE(nullptr, 3), x = IOVEC_MAKE_STRING("x");
        size_t n = 0;

        [[maybe_unused]] volatile size_t sink;
        EXPECT_DEATH(sink = iovec_total_size(nullptr, 1), assertion_failed("iovec || n == 0"));
        EXPECT_DEATH(iovec_increment(nullptr, 1, 0), assertion_failed("iovec || n == 0"));
        // The entries hold 3 + 1 = 4 bytes, so one of the 5 is left over when the array ends.
        EXPECT_DEATH(iovec_increment(v, 2, 5), assertion_failed("k == 0"));
        EXPECT_DEATH(iovec_array_free(nullptr, 1), assertion_failed("iovec || n_iovec == 0"));
        EXPECT_DEATH(iovec_append(&broken, &x), assertion_failed("iovec_is_valid(iovec)"));
        EXPECT_DEATH(set_iovec_string_field(nullptr, &n, "A=", "b"), assertion_failed("iovec"));
        EXPECT_DEATH(set_iovec_string_field(v, nullptr, "A=", "b"), assertion_failed("n_iovec"));
}

} // namespace
