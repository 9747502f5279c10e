// Tests for the flag-enum operators of macro.h.
#include <gtest/gtest.h>

#include "macro.h"

namespace {

typedef enum TestFlags : unsigned {
        TEST_A = 1 << 0,
        TEST_B = 1 << 1,
        TEST_C = 1 << 2,
} TestFlags;
FLAGS_OPERATORS(TestFlags)

// The complement of an enum without a fixed underlying type lies outside its range, so
// FLAGS_OPERATORS refuses such an enum.
enum Unfixed { UNFIXED_A = 1 };
enum Fixed : int { FIXED_A = 1 };
static_assert(FlagsEnum<TestFlags> && FlagsEnum<Fixed>);
static_assert(!FlagsEnum<Unfixed> && !FlagsEnum<int>);

} // namespace

TEST(FlagsOperators, CombineAndClear) {
        TestFlags f = TEST_A | TEST_B | TEST_C;
        EXPECT_EQ(f & ~TEST_B, TEST_A | TEST_C);
        EXPECT_EQ(static_cast<unsigned>(~TestFlags(0)), ~0u);
        f &= ~(TEST_A | TEST_C);
        EXPECT_EQ(f, TEST_B);
        f |= TEST_C;
        EXPECT_TRUE(FLAGS_SET(f, TEST_B | TEST_C));
        EXPECT_FALSE(FLAGS_SET(f, TEST_A | TEST_B));
}
