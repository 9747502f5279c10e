// Unit-name rules.
#include <gtest/gtest.h>

#include <ctype.h>

#include <string>

#include "unit-name.h"

TEST(UnitInstanceIsValid, Characters) {
        for (const char *s : {"a", "foo", "Z9", "@", "foo@bar:baz-qux_quux.corge", "\\x2dfoo\\x20bar", ".", "..",
                              "0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"})
                EXPECT_TRUE(unit_instance_is_valid(s)) << s;

        for (const char *s : {"", "foo bar", "foo/bar", "foo%i", "a\tb", "a\nb", "fo\xc3\xb6", "a+b", "a=b", "a,b",
                              "a*", "a~", "\"a\"", "a'b", "a$b", "a;b"})
                EXPECT_FALSE(unit_instance_is_valid(s)) << s;
        EXPECT_FALSE(unit_instance_is_valid(nullptr));

        // Every byte that is not in the allowed set is refused on its own and inside a name.
        const std::string allowed = "@:-_.\\";
        for (int c = 1; c < 256; c++) {
                bool ok = isascii(c) && (isalnum(c) || allowed.find((char) c) != std::string::npos);
                std::string s = "a" + std::string(1, (char) c) + "b";
                EXPECT_EQ(unit_instance_is_valid(s.c_str()), ok) << c;
                EXPECT_EQ(unit_instance_is_valid(s.c_str() + 1), ok) << c;
        }
}
