// The string table: offsets of shared and new strings, statistics, completion and the trie's limits.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "strbuf.h"

namespace {

using namespace std::string_literals;
using vxtest::assertion_failed;

// One step of a sequence: the text to add and the offset the table must return for it. The text
// must hold no NUL, because the check after each add reads it back as a C string.
struct Add {
        std::string s;
        ssize_t offset;
};

struct SequenceCase {
        const char *name;
        std::vector<Add> adds;
        std::string buf; // the whole buffer, NULs included
        size_t nodes_count, in_count, in_len, dedup_count, dedup_len;
};

// googletest finds this overload by argument-dependent lookup and prints the case name where it
// would otherwise dump the object's raw bytes.
void PrintTo(const SequenceCase &c, std::ostream *os) {
        *os << c.name;
}

class StrBufSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(StrBufSequence, OffsetsBufferAndStatistics) {
        const SequenceCase &c = GetParam();
        OwnedStrBuf sb{strbuf_new()};
        ASSERT_TRUE(sb);

        for (const Add &a : c.adds) {
                ssize_t off = strbuf_add_string_full(sb.get(), a.s.data(), a.s.size());
                EXPECT_EQ(off, a.offset) << "adding \"" << a.s << "\"";
                if (off >= 0) {
                        // An offset must lead to text that ends at the right NUL, so a shared
                        // suffix is read back here too: "bar" at offset 4 of "\0foobar\0" runs to
                        // foobar's own terminator.
                        EXPECT_EQ(std::string(sb->buf + off), a.s);
                }
        }

        // The explicit length matters: the buffer starts with a NUL, so reading it as a C string
        // would give an empty text.
        EXPECT_EQ(std::string(sb->buf, sb->len), c.buf);
        EXPECT_EQ(sb->nodes_count, c.nodes_count);
        EXPECT_EQ(sb->in_count, c.in_count);
        EXPECT_EQ(sb->in_len, c.in_len);
        EXPECT_EQ(sb->dedup_count, c.dedup_count);
        EXPECT_EQ(sb->dedup_len, c.dedup_len);
}

// nodes_count includes the root, and in_count and in_len cover shared strings as well as stored
// ones. In the first case "foobar" is stored at 1, "bar" is found at 1 + 3 = 4 and "" at 0. That
// makes 2 nodes, 3 strings and 6 + 3 + 0 = 9 bytes in, of which 2 strings and 3 bytes were shared.
// Order matters: with "bar" first, "foobar" cannot reuse it and both are stored.
INSTANTIATE_TEST_SUITE_P(
        StrBuf, StrBufSequence,
        ::testing::Values(
                SequenceCase{"longer_first_shares", {{"foobar", 1}, {"bar", 4}, {"", 0}}, "\0foobar\0"s, 2, 3, 9, 2, 3},
                SequenceCase{
                        "shorter_first_stores_both", {{"bar", 1}, {"foobar", 5}}, "\0bar\0foobar\0"s, 3, 2, 9, 0, 0},
                SequenceCase{"identical_twice", {{"abc", 1}, {"abc", 1}}, "\0abc\0"s, 2, 2, 6, 1, 3},
                // "obar" is found in the node of "foobar" one level down; "r" at the node itself.
                SequenceCase{"suffixes_of_one_string",
                             {{"foobar", 1}, {"obar", 3}, {"r", 6}, {"foobar", 1}},
                             "\0foobar\0"s,
                             2,
                             4,
                             17,
                             3,
                             11},
                // "obar" goes through bar's node down to foobar's, two levels deep.
                SequenceCase{"found_below_a_shorter_string",
                             {{"bar", 1}, {"foobar", 5}, {"obar", 7}, {"ar", 2}},
                             "\0bar\0foobar\0"s,
                             3,
                             4,
                             15,
                             2,
                             6},
                SequenceCase{"siblings_and_a_new_branch",
                             {{"b", 1}, {"a", 3}, {"c", 5}, {"ca", 7}, {"a", 3}, {"xca", 10}, {"ca", 7}},
                             "\0b\0a\0c\0ca\0xca\0"s,
                             6,
                             7,
                             11,
                             2,
                             3},
                SequenceCase{"only_empty_strings", {{"", 0}, {"", 0}}, "\0"s, 1, 2, 0, 2, 0}),
        [](const testing::TestParamInfo<SequenceCase> &p) { return std::string(p.param.name); });

TEST(StrBuf, NewTableAndExplicitLengths) {
        OwnedStrBuf sb{strbuf_new()};
        ASSERT_TRUE(sb);
        // A new table already holds one NUL at offset 0, which serves as the empty string. That is
        // why stored strings start at offset 1.
        EXPECT_EQ(sb->len, 1u);
        EXPECT_EQ(sb->buf[0], 0);
        ASSERT_TRUE(sb->root);
        EXPECT_EQ(sb->root->children_count, 0);
        EXPECT_EQ(sb->nodes_count, 1u);

        // Only len bytes are taken, and SIZE_MAX means up to the NUL.
        EXPECT_EQ(strbuf_add_string_full(sb.get(), "foobarbaz", 3), 1);
        // "xfoo" ends in the stored "foo" but is longer, so it is appended whole behind "\0foo\0",
        // at 1 + 3 + 1 = 5.
        EXPECT_EQ(strbuf_add_string(sb.get(), "xfoo"), 5);
        // A NULL pointer is accepted together with length 0 and counts as the empty string.
        EXPECT_EQ(strbuf_add_string_full(sb.get(), nullptr, 0), 0);
        EXPECT_EQ(std::string(sb->buf, sb->len), "\0foo\0xfoo\0"s);
}

TEST(StrBuf, ChildrenStaySorted) {
        OwnedStrBuf sb{strbuf_new()};
        for (const char *s : {"m", "z", "a", "q", "b"})
                ASSERT_GT(strbuf_add_string(sb.get(), s), 0);
        ASSERT_EQ(sb->root->children_count, 5);
        std::string order;
        // The children of a node are keyed by character and kept in ascending order whatever the
        // order of insertion; the lookup depends on it.
        for (unsigned i = 0; i < sb->root->children_count; i++)
                order += (char) sb->root->children[i].c;
        EXPECT_EQ(order, "abmqz");
        // Lookups go through the binary search over that order.
        for (const char *s : {"m", "z", "a", "q", "b"})
                EXPECT_EQ(std::string(sb->buf + strbuf_add_string(sb.get(), s)), s);
        // One leading NUL plus five strings of two bytes each give 11, so the second round of adds
        // appended nothing.
        EXPECT_EQ(sb->len, 11u);
}

TEST(StrBuf, CompleteKeepsTheBufferAndRefusesAdditions) {
        OwnedStrBuf sb{strbuf_new()};
        ASSERT_EQ(strbuf_add_string(sb.get(), "foobar"), 1);
        ASSERT_EQ(strbuf_add_string(sb.get(), "xyz"), 8);
        // Completion drops the trie but leaves the buffer, so offsets handed out earlier stay
        // usable while new strings can no longer be looked up.
        strbuf_complete(sb.get());
        EXPECT_EQ(sb->root, nullptr);
        EXPECT_EQ(std::string(sb->buf, sb->len), "\0foobar\0xyz\0"s);
        EXPECT_EQ(sb->in_count, 2u);

        EXPECT_EQ(strbuf_add_string(sb.get(), "bar"), -EINVAL);
        // The empty string is refused too, although its offset 0 would need no trie.
        EXPECT_EQ(strbuf_add_string(sb.get(), ""), -EINVAL);
        // A refused string must not show up in the statistics or the buffer: the length is still 1
        // + 7 + 4 = 12.
        EXPECT_EQ(sb->in_count, 2u);
        EXPECT_EQ(sb->len, 12u);

        // Completing twice and passing NULL are both accepted, so cleanup code needs no check of
        // its own.
        strbuf_complete(sb.get());
        strbuf_complete(nullptr);
        EXPECT_EQ(strbuf_free(nullptr), nullptr);
}

// Strings with embedded NULs can give one node a child under all 256 byte values, one more than
// its one-byte child count holds: the last one is stored unshared and nothing is lost.
TEST(StrBuf, EveryByteValueUnderOneNode) {
        OwnedStrBuf sb{strbuf_new()};
        std::vector<ssize_t> off(256);
        for (unsigned b = 0; b < 256; b++) {
                char c = (char) b;
                // The explicit length lets value 0 be a one-byte string. It is different from the
                // empty string, hence the demand for an offset above 0.
                off[b] = strbuf_add_string_full(sb.get(), &c, 1);
                ASSERT_GT(off[b], 0);
        }
        EXPECT_EQ(sb->root->children_count, 255);
        // The root and its 255 children make 256 nodes; the string for value 255 has a place in
        // the buffer but no node.
        EXPECT_EQ(sb->nodes_count, 256u);
        // The leading NUL plus 256 strings of one byte and a terminator: 513 bytes, including the
        // one without a node.
        EXPECT_EQ(sb->len, 1u + 256 * 2);

        for (unsigned b = 0; b < 256; b++) {
                EXPECT_EQ((unsigned char) sb->buf[off[b]], b);
                EXPECT_EQ(sb->buf[off[b] + 1], 0);
                char c = (char) b;
                ssize_t again = strbuf_add_string_full(sb.get(), &c, 1);
                // Values 0 to 254 are found again at their old offset. Value 255 has no node to be
                // found by, so adding it again may give another offset; just the byte stored there
                // is checked.
                if (b < 255) {
                        EXPECT_EQ(again, off[b]);
                } else {
                        EXPECT_EQ((unsigned char) sb->buf[again], b);
                }
        }
        EXPECT_EQ(sb->in_count, 512u);
        // Of the 512 strings added in both passes, the 255 with a node were shared in the second
        // pass.
        EXPECT_EQ(sb->dedup_count, 255u);

        // Longer strings ending in the full node's characters still work.
        EXPECT_EQ(std::string(sb->buf + strbuf_add_string(sb.get(), "\xff\xff")), "\xff\xff");
        EXPECT_EQ(std::string(sb->buf + strbuf_add_string(sb.get(), "ab")), "ab");
}

TEST(StrBufDeathTest, NullArgumentsAbort) {
        OwnedStrBuf sb{strbuf_new()};
        // A death test runs its statement in a child process, so the abort leaves this table and
        // the test itself untouched.
        EXPECT_DEATH(strbuf_add_string_full(nullptr, "a", 1), assertion_failed("str"));
        EXPECT_DEATH(strbuf_add_string_full(sb.get(), nullptr, 1), assertion_failed("s || len == 0"));
        EXPECT_DEATH(strbuf_add_string(sb.get(), nullptr), assertion_failed("s || len == 0"));
}

} // namespace
