// Comparison operators at the start of condition values.
#include <gtest/gtest.h>

#include <errno.h>

#include "compare-operator.h"
#include "death-text.h"

namespace {

// The cast from 0 gives a flags value with no bit set, so rows with NONE expect only the operators
// that need no opt-in.
constexpr CompareOperatorParseFlags NONE = static_cast<CompareOperatorParseFlags>(0);
constexpr CompareOperatorParseFlags GLOB = COMPARE_ALLOW_GLOB, STR = COMPARE_EQUAL_BY_STRING,
                                    TEXT = COMPARE_ALLOW_TEXTUAL;
// An int does not convert to an enum implicitly, so this line needs an operator| that yields the
// flag type again.
constexpr CompareOperatorParseFlags ALL = GLOB | STR | TEXT;

TEST(ParseCompareOperator, Table) {
        // Several rows repeat a text under other flags: "=foo" gives COMPARE_EQ with NONE but
        // COMPARE_STR_EQ with STR. Longer operators win over their first character: "<=5" must
        // leave "5", not "=5".
        const struct {
                const char *s;
                CompareOperatorParseFlags flags;
                // An int, because it holds either an operator or a negative errno value.
                int expected;
                const char *rest; // after a match
        } cases[] = {
                {"<=5", NONE, COMPARE_LE, "5"},
                {">=5", NONE, COMPARE_GE, "5"},
                {"<5", NONE, COMPARE_LT, "5"},
                {">5", NONE, COMPARE_GT, "5"},
                {"<>5", NONE, COMPARE_NE, "5"},
                {"==5", NONE, COMPARE_EQ, "5"},
                {"==5", STR, COMPARE_EQ, "5"}, // "==" is numeric even when "=" compares strings
                {"=foo", NONE, COMPARE_EQ, "foo"},
                {"=foo", STR, COMPARE_STR_EQ, "foo"},
                {"!=foo", NONE, COMPARE_NE, "foo"},
                {"!=foo", STR, COMPARE_STR_NE, "foo"},
                {"$=6.*", GLOB, COMPARE_GLOB_EQ, "6.*"},
                {"!$=6.*", GLOB, COMPARE_GLOB_NE, "6.*"},
                {"!$=6.*", ALL, COMPARE_GLOB_NE, "6.*"},
                {"$=x", NONE, -EINVAL, nullptr},
                {"$=x", STR | TEXT, -EINVAL, nullptr},
                {"!$=x", NONE, -EINVAL, nullptr},
                {"lt5", TEXT, COMPARE_LT, "5"},
                {"le5", TEXT, COMPARE_LE, "5"},
                {"eq5", TEXT, COMPARE_EQ, "5"},
                {"ne5", TEXT, COMPARE_NE, "5"},
                {"ge5", TEXT, COMPARE_GE, "5"},
                {"gt5", TEXT, COMPARE_GT, "5"},
                {"lt5", GLOB | STR, -EINVAL, nullptr},
                {"gt", NONE, -EINVAL, nullptr},
                {"LT5", TEXT, -EINVAL, nullptr},
                {"5", ALL, -EINVAL, nullptr},
                {"", ALL, -EINVAL, nullptr},
                {" <5", ALL, -EINVAL, nullptr},
                {"!5", ALL, -EINVAL, nullptr},
                {"<", NONE, COMPARE_LT, ""},
                {"<<5", NONE, COMPARE_LT, "<5"},
                {"=<5", NONE, COMPARE_EQ, "<5"},
        };
        for (const auto &c : cases) {
                // A fresh cursor for each row, since a match advances it while c.s keeps marking
                // the start.
                const char *p = c.s;
                EXPECT_EQ(parse_compare_operator(&p, c.flags), c.expected) << '"' << c.s << "\" flags " << c.flags;
                // On failure the pointers themselves are compared, so the cursor must not have
                // moved at all. On a match the remaining characters are compared.
                if (c.expected < 0)
                        EXPECT_EQ(p, c.s) << "moved on failure: " << c.s;
                else
                        EXPECT_STREQ(p, c.rest) << c.s;
        }
}

// The cursor is valid here but points to no text, which is an ordinary invalid result.
TEST(ParseCompareOperator, NullText) {
        const char *p = nullptr;
        EXPECT_EQ(parse_compare_operator(&p, ALL), _COMPARE_OPERATOR_INVALID);
        EXPECT_EQ(p, nullptr);
}

// A missing cursor, unlike missing text, breaks a precondition and aborts.
TEST(ParseCompareOperatorDeathTest, NullCursor) {
        EXPECT_DEATH(parse_compare_operator(nullptr, ALL), vxtest::assertion_failed("s"));
}

} // namespace
