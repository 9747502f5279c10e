// 128-bit identifiers: the plain and dashed text forms, comparison and the null value.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "vexmora/vx-id128.h"

namespace {

vx_id128_t counting_id() {
        vx_id128_t id;
        for (unsigned i = 0; i < 16; i++)
                id.bytes[i] = (uint8_t) i;
        return id;
}

TEST(VxId128, ToStringWritesBytesInMemoryOrderLowercase) {
        char buf[33];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(vx_id128_to_string(counting_id(), buf), buf);
        EXPECT_STREQ(buf, "000102030405060708090a0b0c0d0e0f");

        vx_id128_t high;
        memset(high.bytes, 0xAB, sizeof(high.bytes));
        EXPECT_STREQ(vx_id128_to_string(high, buf), "abababababababababababababababab");
}

TEST(VxId128, FromStringAcceptsBothFormsInEitherCase) {
        const char *accepted[] = {
                "000102030405060708090a0b0c0d0e0f",
                "000102030405060708090A0B0C0D0E0F",
                "00010203-0405-0607-0809-0a0b0c0d0e0f",
                "00010203-0405-0607-0809-0A0B0C0D0E0F",
        };
        for (const char *s : accepted) {
                SCOPED_TRACE(s);
                vx_id128_t id = VX_ID128_NULL;
                ASSERT_EQ(vx_id128_from_string(s, &id), 0);
                EXPECT_TRUE(vx_id128_equal(id, counting_id()));
                EXPECT_EQ(vx_id128_from_string(s, nullptr), 0);
        }
}

TEST(VxId128, FromStringRefusesEverythingElseAndLeavesTheOutputAlone) {
        const char *refused[] = {
                "",
                "000102030405060708090a0b0c0d0e0",     // 31 digits
                "000102030405060708090a0b0c0d0e0f0",   // 33 digits
                "000102030405060708090a0b0c0d0e0f ",   // trailing space
                " 000102030405060708090a0b0c0d0e0f",   // leading space
                "000102030405060708090a0b0c0d0e0g",    // not hex
                "00010203-0405-0607-0809-0a0b0c0d0e0", // dashed, one digit short
                "00010203-0405-0607-08090a0b0c0d0e0f", // a dash missing
                "000102030405-0607-0809-0a0b0c0d0e0f", // the dash at 8 missing: a later one is not accepted
                "00010203-04050607-0809-0a0b0c0d0e0f-",
                "0001020-30405-0607-0809-0a0b0c0d0e0f", // dash at 7
                "00010203--0405-0607-0809-0a0b0c0d0e0f",
                "00010203-0405-0607-0809-0a0b0c0d0e0f0", // one too many
                "0-00102030405060708090a0b0c0d0e0f",
        };
        const vx_id128_t canary = counting_id();
        for (const char *s : refused) {
                SCOPED_TRACE(s);
                vx_id128_t id = canary;
                EXPECT_EQ(vx_id128_from_string(s, &id), -EINVAL);
                EXPECT_TRUE(vx_id128_equal(id, canary));
        }
        EXPECT_EQ(vx_id128_from_string(nullptr, nullptr), -EINVAL);
}

TEST(VxId128, NullAndEquality) {
        EXPECT_TRUE(vx_id128_is_null(VX_ID128_NULL));
        EXPECT_FALSE(vx_id128_is_null(counting_id()));

        // Any single byte set makes an id non-null and unequal, whichever half it is in.
        for (unsigned i = 0; i < 16; i++) {
                vx_id128_t id = VX_ID128_NULL;
                id.bytes[i] = 1;
                EXPECT_FALSE(vx_id128_is_null(id)) << i;
                EXPECT_FALSE(vx_id128_equal(id, VX_ID128_NULL)) << i;
                EXPECT_TRUE(vx_id128_equal(id, id)) << i;
        }
}

TEST(VxId128, TextRoundTrip) {
        vx_id128_t id;
        for (unsigned i = 0; i < 16; i++)
                id.bytes[i] = (uint8_t) (0xF0 - i * 13);
        char buf[33];
        vx_id128_t back = VX_ID128_NULL;
        ASSERT_EQ(vx_id128_from_string(vx_id128_to_string(id, buf), &back), 0);
        EXPECT_TRUE(vx_id128_equal(back, id));
}

} // namespace
