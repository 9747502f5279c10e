// Raw memory helpers: safe copies, byte tests, the page size, erasing and array clean-up.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "macro.h"
#include "death-text.h"
#include "memory-util.h"

namespace {

using vxtest::assertion_failed;

// Plain memcpy() does not allow a null source even for zero bytes, which is what the wrapper adds.
// Copying two bytes leaves the third character and the NUL in place, hence "xyc".
TEST(MemcpySafe, ZeroBytesAllowNullSource) {
        char dst[4] = "abc";
        EXPECT_EQ(memcpy_safe(dst, nullptr, 0), dst);
        EXPECT_STREQ(dst, "abc");
        EXPECT_EQ(memcpy_safe(dst, "xy", 2), dst);
        EXPECT_STREQ(dst, "xyc");
}

TEST(MemcpySafeDeathTest, NullSourceWithBytes) {
        char dst[4] = "abc";
        EXPECT_DEATH(memcpy_safe(dst, nullptr, 1), assertion_failed("src"));
}

TEST(Memeqbyte, EveryLengthAndEveryDifferingPosition) {
        // Lengths around the 16-byte split between the byte loop and the shifted comparison.
        std::vector<uint8_t> buf(48);
        for (size_t length = 0; length <= buf.size(); length++) {
                std::fill(buf.begin(), buf.end(), 0x5a);
                EXPECT_TRUE(memeqbyte(0x5a, buf.data(), length)) << length;
                if (length > 0) {
                        // Skipped for length 0, where an empty range matches whatever byte is
                        // asked for.
                        EXPECT_FALSE(memeqbyte(0x00, buf.data(), length)) << length;
                }
                for (size_t i = 0; i < length; i++) {
                        // One changed bit in one position must be noticed. The byte is put back
                        // afterwards, so exactly one position differs in each round.
                        buf[i] = 0x5b;
                        EXPECT_FALSE(memeqbyte(0x5a, buf.data(), length)) << length << " at " << i;
                        buf[i] = 0x5a;
                }
        }
        EXPECT_TRUE(memeqbyte(0, nullptr, 0));
}

TEST(PageSize, MatchesTheKernel) {
        EXPECT_EQ(page_size(), (size_t) sysconf(_SC_PAGESIZE));
        // Asking again must give the same answer.
        EXPECT_EQ(page_size(), page_size());
}

// SIZE_MAX - 3 is itself a multiple of 4 and stays. From SIZE_MAX - 2 on, the next multiple would
// wrap round to 0, which as an allocation size would be far too small, so the result is SIZE_MAX
// instead.
TEST(AlignTo, RoundsUpAndSaturates) {
        struct Case {
                size_t l, ali, expected;
        } cases[] = {
                {0, 4, 0},
                {5, 4, 8},
                {8, 4, 8},
                {1, 1, 1},
                {4097, 4096, 8192},
                {SIZE_MAX - 3, 4, SIZE_MAX - 3},
                {SIZE_MAX - 2, 4, SIZE_MAX},
                {SIZE_MAX, 4, SIZE_MAX},
        };
        for (const Case &c : cases)
                EXPECT_EQ(ALIGN_TO(c.l, c.ali), c.expected) << c.l << " " << c.ali;
}

#ifndef NDEBUG
// The check exists only in builds without NDEBUG. The expected text is a regular expression, so
// its parentheses are escaped.
TEST(AlignToDeathTest, AlignmentNotAPowerOfTwo) {
        EXPECT_DEATH(ALIGN_TO(5, 3), "ISPOWEROF2\\(ali\\)");
}
#endif

TEST(Erase, ExplicitBzeroSafe) {
        char buf[] = "secret";
        // A null pointer is returned untouched even though the length is not zero.
        EXPECT_EQ(explicit_bzero_safe(nullptr, 5), nullptr);
        EXPECT_EQ(explicit_bzero_safe(buf, 0), buf);
        EXPECT_STREQ(buf, "secret");
        EXPECT_EQ(explicit_bzero_safe(buf, 3), buf);
        // The buffer now begins with a NUL, where a string comparison would stop; memcmp() also
        // covers the tail and the terminator.
        EXPECT_EQ(memcmp(buf, "\0\0\0ret", 7), 0);
}

TEST(Erase, EraseAndFree) {
        EXPECT_EQ(erase_and_free(nullptr), nullptr);
        // Only the return value can be checked, since the area must not be read once freed. The
        // null result lets a caller write p = erase_and_free(p).
        EXPECT_EQ(erase_and_free(strdup("secret")), nullptr);
}

TEST(Erase, EraseVarpZeroesThePointedArea) {
        char secret[] = "secret";
        char *p = secret;
        // The record holds the address of the pointer variable, not of the data, so the area
        // erased is the one p points to when erase_varp() runs.
        VarEraser e = {reinterpret_cast<void **>(&p), 3};
        erase_varp(&e);
        EXPECT_EQ(memcmp(secret, "\0\0\0ret", 7), 0);

        // Nothing to erase: a NULL variable, a NULL record pointer or a zero length.
        char *none = nullptr;
        VarEraser empty_var = {reinterpret_cast<void **>(&none), 3};
        erase_varp(&empty_var);
        VarEraser no_var = {nullptr, 3};
        erase_varp(&no_var);
        // The first erase above zeroed the start, so the text is restored to let the zero-length
        // case show that nothing was written.
        strcpy(secret, "secret");
        VarEraser zero = {reinterpret_cast<void **>(&p), 0};
        erase_varp(&zero);
        EXPECT_STREQ(secret, "secret");
}

// The release callback is a plain function pointer with no context argument, so what it sees is
// recorded in static members. These outlive a single test, which is why SetUp() clears them before
// each one.
struct ArrayCleanupTest : testing::Test {
        static inline void *seen_array;
        static inline size_t seen_n;
        static inline int calls;

        static void release(void *array, size_t n) {
                seen_array = array;
                seen_n = n;
                calls++;
                free(array);
        }
        void SetUp() override {
                seen_array = nullptr;
                seen_n = 0;
                calls = 0;
        }
};

TEST_F(ArrayCleanupTest, ReleasesAndResets) {
        int *array = static_cast<int *>(calloc(3, sizeof(int)));
        // Kept because array itself is reset to null by the clean-up.
        int *const original = array;
        size_t n = 3;
        ArrayCleanup c = {reinterpret_cast<void **>(&array), &n, release};
        // The record holds the addresses of both variables, so they can be cleared after release()
        // has been given the old values.
        array_cleanup(&c);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen_array, original);
        EXPECT_EQ(seen_n, 3U);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(n, 0U);
}

TEST_F(ArrayCleanupTest, NullArrayOnlyResetsTheCount) {
        int *array = nullptr;
        size_t n = 7;
        // With no array there is nothing to release, so a null function is accepted; the count
        // still goes from 7 to 0.
        ArrayCleanup c = {reinterpret_cast<void **>(&array), &n, nullptr};
        array_cleanup(&c);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(n, 0U);

        // A record with neither variable is valid and does nothing.
        ArrayCleanup none = {nullptr, nullptr, nullptr};
        array_cleanup(&none);
        EXPECT_EQ(calls, 0);
}

using ArrayCleanupTestDeathTest = ArrayCleanupTest;
// The two addresses must be both null or both set, and a non-null array needs a release function.
// The array here points at a stack variable, which is never freed because the assertion stops the
// child first.
TEST_F(ArrayCleanupTestDeathTest, InconsistentRecordsAbort) {
        size_t n = 1;
        int x = 0;
        int *array = &x;
        ArrayCleanup half = {nullptr, &n, release};
        EXPECT_DEATH(array_cleanup(&half), assertion_failed("!c->parray == !c->pn"));
        ArrayCleanup no_func = {reinterpret_cast<void **>(&array), &n, nullptr};
        EXPECT_DEATH(array_cleanup(&no_func), assertion_failed("c->pfunc"));
        EXPECT_DEATH(array_cleanup(nullptr), assertion_failed("c"));
}

} // namespace
