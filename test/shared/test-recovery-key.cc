// Recovery keys: the canonical form, and which typed forms normalise to it.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "alloc-util.h"
#include "poisoned.h"
#include "recovery-key.h"

namespace {

// The returned string is built from k before owner goes out of scope. A null k becomes an empty
// string, since a std::string must not be built from a null pointer.
std::string make_key() {
        char *k = nullptr;
        EXPECT_EQ(make_recovery_key(&k), 0);
        OwnedStr owner{k};
        return k ?: "";
}

// The length constant counts the terminating NUL, hence the minus one. A key is eight groups of
// eight letters with seven dashes, 71 characters, and the dashes stand at 8, 17, 26 and so on up
// to 62, where i % 9 is 8.
bool is_canonical(const std::string &k) {
        if (k.size() != RECOVERY_KEY_MODHEX_FORMATTED_LENGTH - 1)
                return false;
        for (size_t i = 0; i < k.size(); i++)
                if (i % 9 == 8 ? k[i] != '-' : !memchr(modhex_alphabet, k[i], sizeof modhex_alphabet))
                        return false;
        return true;
}

TEST(RecoveryKey, GeneratedKeysAreCanonical) {
        // The alphabet is an array of 16 characters without a terminating NUL, so the length is
        // passed explicitly.
        EXPECT_EQ(std::string(modhex_alphabet, sizeof modhex_alphabet), "cbdefghijklnrtuv");
        std::string a = make_key(), b = make_key();
        EXPECT_TRUE(is_canonical(a)) << a;
        EXPECT_TRUE(is_canonical(b)) << b;
        EXPECT_EQ(std::count(a.begin(), a.end(), '-'), 7);
        EXPECT_NE(a, b);
}

TEST(RecoveryKey, DecodeModhexChar) {
        for (int i = 0; i < 16; i++) {
                EXPECT_EQ(decode_modhex_char(modhex_alphabet[i]), i);
                EXPECT_EQ(decode_modhex_char(static_cast<char>(modhex_alphabet[i] - 'a' + 'A')), i);
        }
        // Letters outside the alphabet, the NUL byte and a byte above 0x7f are all refused. The
        // last one is negative where char is signed, so it must not be used as an index unchecked.
        for (char c : {'a', 'A', 'm', 'z', '0', '-', ' ', '\0', '\xe9'})
                EXPECT_EQ(decode_modhex_char(c), -EINVAL) << int(c);
}

std::string upper(std::string s) {
        for (char &c : s)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
}

std::string without_dashes(std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
        return s;
}

TEST(RecoveryKey, Normalize) {
        const std::string key = make_key();
        // Byte 0x00 is two "c", byte 0xff two "v": the alphabet's ends.
        const std::string edges = "cccccccc-vvvvvvvv-cbdefghi-jklnrtuv-cccccccc-vvvvvvvv-cbdefghi-jklnrtuv";

        std::string mixed = key;
        // The dashes stand at positions that leave 2 when divided by 3, so steps of three from 0
        // hit letters alone.
        for (size_t i = 0; i < mixed.size(); i += 3)
                mixed[i] = static_cast<char>(toupper(static_cast<unsigned char>(mixed[i])));
        std::string space = key, moved = key, a_letter = key;
        // Position 26 is the third dash. The swap moves the first dash one place to the right,
        // keeping the length and the set of characters, so only a check of each position notices
        // it.
        space[26] = ' ';
        std::swap(moved[8], moved[9]);
        a_letter[0] = 'a';

        // The expected strings point into key and edges, which must not be modified while the
        // table is in use. The 63 letters plus a dash have the length of an undashed key, so the
        // length alone cannot refuse them.
        const struct {
                std::string in;
                const char *want; // NULL: refused
        } cases[] = {
                {key, key.c_str()},
                {upper(key), key.c_str()},
                {without_dashes(key), key.c_str()},
                {upper(without_dashes(key)), key.c_str()},
                {mixed, key.c_str()},
                {edges, edges.c_str()},
                {upper(without_dashes(edges)), edges.c_str()},
                {space, nullptr},
                {moved, nullptr},
                {a_letter, nullptr},
                {key.substr(0, 70), nullptr},
                {key + "c", nullptr},
                {without_dashes(key).substr(0, 63), nullptr},
                {without_dashes(key).substr(0, 63) + "-", nullptr},
                {"", nullptr},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<char *, free> out;
                int r = normalize_recovery_key(c.in.c_str(), out.put());
                EXPECT_TRUE(vxtest::wrote(r, c.want ? 0 : -EINVAL, out, c.want)) << c.in;
        }
}

} // namespace
