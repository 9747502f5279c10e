// Property lines inserted into the hardware database compiler's trie: splits where match strings part, the
// key's leading blanks, refused lines, replaced values and the order of children and values.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hwdb-trie.h"
#include "hwdb-util.h"
#include "log.h"
#include "strv.h"

namespace {

// Nodes and values hold offsets into one shared buffer of NUL-terminated strings. The result is a
// copy and stays good when the trie grows.
std::string str(const HwdbTrie *trie, uint64_t off) {
        return trie->strings->buf + off;
}

// Every node as "full match string [prefix] children" and every value as "full match string: key=value",
// depth first in child order.
void describe(const HwdbTrie *trie, const HwdbTrieNode *n, const std::string &above, std::vector<std::string> &out) {
        // The byte that leads to a node is stored in the parent's child entry, not in the node's
        // prefix, so the caller has already added it to above. For example "u" plus "sb:v1234p000"
        // gives "usb:v1234p000".
        std::string match = above + str(trie, n->prefix_off);
        std::string children;
        for (size_t i = 0; i < n->children_count; i++)
                children += static_cast<char>(n->children[i].c);
        out.push_back(match + " [" + str(trie, n->prefix_off) + "] " + children);
        for (size_t i = 0; i < n->values_count; i++)
                out.push_back(match + ":" + str(trie, n->values[i].key_off) + "=" + str(trie, n->values[i].value_off));
        for (size_t i = 0; i < n->children_count; i++)
                describe(trie, n->children[i].child, match + static_cast<char>(n->children[i].c), out);
}

// No byte leads to the root, so its match starts out empty.
std::vector<std::string> describe(const HwdbTrie *trie) {
        std::vector<std::string> out;
        describe(trie, trie->root, "", out);
        return out;
}

// insert_data() of a copy of line.
void insert(HwdbTrie *trie, std::vector<const char *> matches, const char *line, uint16_t priority = 1,
            uint32_t line_number = 1, bool compat = false, const char *file = "f.hwdb") {
        OwnedStrv l;
        for (const char *m : matches)
                ASSERT_EQ(strv_extend(inout(l), m), 0);
        // insert_data() takes a writable line, which a string literal is not. The copy is gone on
        // return, yet the tests read keys and values afterwards, so the trie must keep its own
        // strings.
        std::string copy = line;
        insert_data(trie, l.get(), copy.data(), file, priority, line_number, compat);
}

// The key must include its leading blank, as in " K". The result points into the node's array, so
// take it after the last insert.
const HwdbTrieValueEntry *value_of(const HwdbTrie *trie, const HwdbTrieNode *n, const char *key) {
        for (size_t i = 0; i < n->values_count; i++)
                if (str(trie, n->values[i].key_off) == key)
                        return &n->values[i];
        return nullptr;
}

// The first insert leaves one node below "u" with the prefix "sb:v1234p0001*". The second agrees
// with it up to "p000", so that node is cut there: the common part stays above, "1" and "2" become
// child bytes, and each leaf keeps "*".
TEST(HwdbTrie, SplitWhereMatchesPart) {
        OwnedHwdbTrie trie{hwdb_trie_new()};
        ASSERT_TRUE(trie);
        insert(trie.get(), {"usb:v1234p0001*"}, " A=1");
        insert(trie.get(), {"usb:v1234p0002*"}, " B=2");
        EXPECT_EQ(describe(trie.get()), (std::vector<std::string>{
                                                " [] u",
                                                "usb:v1234p000 [sb:v1234p000] 12",
                                                "usb:v1234p0001* [*] ",
                                                "usb:v1234p0001*: A=1",
                                                "usb:v1234p0002* [*] ",
                                                "usb:v1234p0002*: B=2",
                                        }));
        // Root, shared node and two leaves. Each node but the root has one child entry pointing to
        // it, and the split moves the first value down without counting it again.
        EXPECT_EQ(trie->nodes_count, 4u);
        EXPECT_EQ(trie->children_count, 3u);
        EXPECT_EQ(trie->values_count, 2u);
}

// "abc" runs out inside the prefix "bcdef" of the node below "a". The node keeps "bc" and takes
// the new value, "d" becomes the child byte, and "ef" moves down together with the old value.
TEST(HwdbTrie, SplitAtTheEndOfTheShorterMatch) {
        OwnedHwdbTrie trie{hwdb_trie_new()};
        ASSERT_TRUE(trie);
        insert(trie.get(), {"abcdef"}, " OLD=1");
        insert(trie.get(), {"abc"}, " NEW=2");
        // A match that ends at the root itself.
        insert(trie.get(), {""}, " ROOT=3");
        EXPECT_EQ(describe(trie.get()), (std::vector<std::string>{
                                                " [] a",
                                                ": ROOT=3",
                                                "abc [bc] d",
                                                "abc: NEW=2",
                                                "abcdef [ef] ",
                                                "abcdef: OLD=1",
                                        }));
}

// Several blanks before a key are stored as one, so "  ID_VENDOR" ends up as " ID_VENDOR". A line
// without "=" or with only blanks before it is logged and adds nothing to the trie.
TEST(HwdbTrie, KeysAndRefusedLines) {
        OwnedHwdbTrie trie{hwdb_trie_new()};
        ASSERT_TRUE(trie);
        // The messages must go to stderr, or the capture started below would find nothing.
        log_set_target(LOG_TARGET_CONSOLE);
        log_open();
        testing::internal::CaptureStderr();
        insert(trie.get(), {"m"}, "  ID_VENDOR=Acme", 1, 7);
        insert(trie.get(), {"m"}, " K=a=b");
        insert(trie.get(), {"m"}, " =v", 1, 8);
        insert(trie.get(), {"m"}, " K", 1, 9);
        insert(trie.get(), {"m"}, " \t =v", 1, 10);
        // This also ends the capture, so it has to follow the last insert.
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(describe(trie.get()), (std::vector<std::string>{" [] m", "m [] ", "m: ID_VENDOR=Acme", "m: K=a=b"}));
        EXPECT_NE(log.find("f.hwdb:8: Empty key in \" =v\", ignoring."), std::string::npos) << log;
        EXPECT_NE(log.find("f.hwdb:9: Key-value pair expected but got \" K\", ignoring."), std::string::npos) << log;
        // The blanks are already folded when the message is written: the line was " \t =v" but is
        // quoted as " =v".
        EXPECT_NE(log.find("f.hwdb:10: Empty key in \" =v\", ignoring."), std::string::npos) << log;
}

// Insertion order alone decides. The second entry replaces the first although its priority (2
// against 9) and line number (3 against 20) are both lower, and it brings its own priority, line
// and file along.
TEST(HwdbTrie, TheEntryInsertedLastWins) {
        for (bool compat : {false, true}) {
                SCOPED_TRACE(compat);
                OwnedHwdbTrie trie{hwdb_trie_new()};
                ASSERT_TRUE(trie);
                // One line with two matches makes two separate entries, which is why replacing the
                // one at "m" leaves "n" with "first".
                insert(trie.get(), {"m", "n"}, " K=first", 9, 20, compat, "a.hwdb");
                insert(trie.get(), {"m"}, " K=second", 2, 3, compat, "b.hwdb");
                EXPECT_EQ(trie->values_count, 2u); // a replacement is no new entry

                const HwdbTrieNode *root = trie->root;
                ASSERT_EQ(root->children_count, 2);
                // Children are sorted by byte, so "m" is at index 0 and "n" at index 1.
                const HwdbTrieValueEntry *m = value_of(trie.get(), root->children[0].child, " K");
                const HwdbTrieValueEntry *n = value_of(trie.get(), root->children[1].child, " K");
                ASSERT_TRUE(m && n);
                EXPECT_EQ(str(trie.get(), m->value_off), "second");
                EXPECT_EQ(m->file_priority, 2);
                EXPECT_EQ(m->line_number, 3u);
                EXPECT_EQ(str(trie.get(), n->value_off), "first");
                EXPECT_EQ(n->file_priority, 9);
                // With compat set no file name is recorded and the offset stays 0, while priority
                // and line number are still kept.
                if (compat) {
                        EXPECT_EQ(m->filename_off, 0u);
                        EXPECT_EQ(n->filename_off, 0u);
                } else {
                        EXPECT_EQ(str(trie.get(), m->filename_off), "b.hwdb");
                        EXPECT_EQ(str(trie.get(), n->filename_off), "a.hwdb");
                }
        }
}

// The order must be that of unsigned bytes. Compared as signed characters, 0x80 and 0xff would
// come before 0x01.
TEST(HwdbTrie, ChildrenAndValuesStaySorted) {
        OwnedHwdbTrie trie{hwdb_trie_new()};
        ASSERT_TRUE(trie);
        insert(trie.get(), {"\xff", "\x01", "\x80", "a"}, " K=1");
        // The keys arrive out of order and join the " K" already at "a". The second " A" replaces
        // the value of the first, so five keys remain.
        for (const char *key : {" Z=1", " A=1", " M=1", " B=1", " A=2"})
                insert(trie.get(), {"a"}, key);

        const HwdbTrieNode *root = trie->root;
        std::vector<unsigned> bytes;
        for (size_t i = 0; i < root->children_count; i++)
                bytes.push_back(root->children[i].c);
        EXPECT_EQ(bytes, (std::vector<unsigned>{0x01, 0x61, 0x80, 0xff}));

        // Index 1 is "a" (0x61) by the order just checked. The match is a single byte, so its
        // values sit on this very node.
        const HwdbTrieNode *a = root->children[1].child;
        std::vector<std::string> values;
        for (size_t i = 0; i < a->values_count; i++)
                values.push_back(str(trie.get(), a->values[i].key_off) + "=" + str(trie.get(), a->values[i].value_off));
        EXPECT_EQ(values, (std::vector<std::string>{" A=2", " B=1", " K=1", " M=1", " Z=1"}));
}

} // namespace
