// MurmurHash2: values of another implementation, unsigned tail bytes, and lengths that read nothing.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "murmur2.h"

namespace {

TEST(MurmurHash2, KnownValues) {
        struct {
                const char *data;
                uint32_t seed, expected;
        } cases[] = {
                {"", 0, 0},
                {"a", 0, 0x92685f5e},
                {"ab", 0, 0x1aa14063},
                {"abc", 0, 0x13577c9b},
                {"abcd", 0, 0x26873021},
                {"abcde", 0, 0x5f09a8de},
                {"hello world", 0, 0x44a81419},
                {"The quick brown fox jumps over the lazy dog", 0, 0x212729d0},
                {"", 0x9747b28c, 0x106e08d9},
                {"a", 0x9747b28c, 0xa2d0b27c},
                {"ab", 0x9747b28c, 0x12d8262a},
                {"abc", 0x9747b28c, 0x1c94221b},
                {"abcd", 0x9747b28c, 0xb11ab5f4},
                {"abcde", 0x9747b28c, 0x1b897edd},
                {"hello world", 0x9747b28c, 0x48d0c363},
                {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x1d84d036},
                // Bytes above 0x7f are mixed in unsigned, in blocks and in the tail.
                {"\xff", 0, 0x9ed86aea},
                {"\xff\x80", 0, 0x79365a42},
                {"\xff\x80\x81", 0, 0x00a37b75},
                {"\x80\x81\x82\x83\xfe\xff\xfd", 0, 0x88d12168},
                {"\xff\x80\x81", 0x9747b28c, 0x42c8cf62},
                {"\x80\x81\x82\x83\xfe\xff\xfd", 0x9747b28c, 0x3ec086f6},
        };
        for (auto &c : cases)
                EXPECT_EQ(MurmurHash2(c.data, int(strlen(c.data)), c.seed), c.expected)
                        << '"' << c.data << "\" seed " << c.seed;
}

TEST(MurmurHash2, NothingIsReadForLengthsBelowOne) {
        EXPECT_EQ(MurmurHash2(nullptr, 0, 0), 0u);
        // The length still goes into the start value.
        EXPECT_NE(MurmurHash2(nullptr, -1, 0), MurmurHash2(nullptr, 0, 0));
}

} // namespace
