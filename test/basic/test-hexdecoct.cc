// Tests for the single-digit conversions.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "hexdecoct.h"

namespace {

// Every character of the alphabet maps to its index and back; every other byte is refused.
void check_alphabet(const std::string &alphabet, char (*to)(int), int (*from)(char)) {
        for (size_t i = 0; i < alphabet.size(); i++) {
                EXPECT_EQ(to((int) i), alphabet[i]) << i;
                EXPECT_EQ(from(alphabet[i]), (int) i) << alphabet[i];
                // Only the low bits count.
                EXPECT_EQ(to((int) (i + alphabet.size())), alphabet[i]) << i;
        }
        for (int c = -128; c < 128; c++) {
                if (alphabet.find((char) c) == std::string::npos) {
                        EXPECT_EQ(from((char) c), -EINVAL) << c;
                }
        }
}

} // namespace

TEST(HexDecOct, Digits) {
        check_alphabet("01234567", octchar, unoctchar);
        check_alphabet("0123456789", decchar, undecchar);
        check_alphabet("0123456789ABCDEFGHIJKLMNOPQRSTUV", base32hexchar, unbase32hexchar);

        // Hexadecimal output is lower case; input takes either case.
        for (int i = 0; i < 16; i++) {
                EXPECT_EQ(hexchar(i), "0123456789abcdef"[i]);
                EXPECT_EQ(hexchar(i + 16), "0123456789abcdef"[i]);
                EXPECT_EQ(unhexchar("0123456789abcdef"[i]), i);
                EXPECT_EQ(unhexchar("0123456789ABCDEF"[i]), i);
        }
        for (char c : {'g', 'G', ' ', '\0', (char) 0xe9})
                EXPECT_EQ(unhexchar(c), -EINVAL);

        // A negative number still gives a digit.
        EXPECT_EQ(decchar(-7), '7');
        EXPECT_EQ(octchar(-1), '7');
}

TEST(HexDecOct, Base64Digits) {
        const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string urlsafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; i++) {
                EXPECT_EQ(base64char(i), standard[i]);
                EXPECT_EQ(urlsafe_base64char(i), urlsafe[i]);
                EXPECT_EQ(base64char(i + 64), standard[i]);
                EXPECT_EQ(unbase64char(standard[i]), i);
                EXPECT_EQ(unbase64char(urlsafe[i]), i);
        }
        for (char c : {'=', ' ', '\0', '.', (char) 0xff})
                EXPECT_EQ(unbase64char(c), -EINVAL) << c;
}
