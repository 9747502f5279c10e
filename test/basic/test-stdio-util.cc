// Formatting into fixed buffers.
#include <gtest/gtest.h>

#include "stdio-util.h"

namespace {

TEST(SnprintfOk, FitsExactlyOrFails) {
        // Four bytes hold "abc" and its NUL exactly; "abcd" needs five and gives NULL. With size 0
        // even the empty string fails, since its NUL has no room.
        char buf[4];
        EXPECT_EQ(snprintf_ok(buf, sizeof(buf), "%s", "abc"), buf);
        EXPECT_STREQ(buf, "abc");
        EXPECT_EQ(snprintf_ok(buf, sizeof(buf), "%s", "abcd"), nullptr);
        EXPECT_EQ(snprintf_ok(buf, sizeof(buf), "%s", ""), buf);
        EXPECT_EQ(snprintf_ok(buf, 0, "%s", ""), nullptr);
}

TEST(Xsprintf, FormatsAndAbortsOnOverflow) {
        char buf[8];
        xsprintf(buf, "%i:%s", 42, "ok");
        EXPECT_STREQ(buf, "42:ok");
}

TEST(XsprintfDeathTest, Overflow) {
        char buf[8];
        // The brackets are escaped because EXPECT_DEATH matches this text as a regular expression.
        EXPECT_DEATH(xsprintf(buf, "%s", "too long for it"), "xsprintf: buf\\[\\] must be big enough");
}

} // namespace
