// The kernel's securebits as text.
#include <gtest/gtest.h>

#include <linux/securebits.h>

#include "alloc-util.h"
#include "securebits-util.h"

namespace {

// Turns masks into names and parses them back. The names keep a fixed order that does not follow
// bit values: keep-caps (16) comes before noroot (1).
TEST(SecureBits, ToStringInFixedOrder) {
        const struct {
                int bits;
                const char *text;
        } cases[] = {
                {0, ""},
                {SECBIT_KEEP_CAPS | SECBIT_NOROOT, "keep-caps noroot"},
                {0x3f, "keep-caps keep-caps-locked no-setuid-fixup no-setuid-fixup-locked noroot noroot-locked"},
                {0x40 | SECBIT_NO_SETUID_FIXUP_LOCKED, "no-setuid-fixup-locked"},
        };
        for (const auto &c : cases) {
                OwnedStr s;
                ASSERT_EQ(secure_bits_to_string_alloc(c.bits, s.put()), 0);
                EXPECT_STREQ(s.get(), c.text) << c.bits;
                // Bit 0x40 has no name, so 0x48 prints as no-setuid-fixup-locked alone and parses
                // back as 8; the mask drops what the text cannot carry.
                EXPECT_EQ(secure_bits_from_string(s.get()), c.bits & 0x3f);
        }
}

// Known names are or-ed together: noroot (1) and keep-caps-locked (32) give 33, with bogus
// skipped. Matching is case-sensitive, so NOROOT adds nothing.
TEST(SecureBits, FromStringIgnoresUnknownNames) {
        const struct {
                const char *text;
                int bits;
        } cases[] = {
                {"", 0},
                {"noroot bogus keep-caps-locked", 33},
                {"'noroot' \"keep-caps\"", 17},
                {"NOROOT noroot-locked", 2},
                // Malformed quoting ends the list with what came before.
                {"noroot 'keep-caps", 1},
        };
        for (const auto &c : cases)
                EXPECT_EQ(secure_bits_from_string(c.text), c.bits) << c.text;
}

} // namespace
