// Inserting property lines into the hardware database compiler's trie: nodes split where match strings
// part, value entries added in key order or replaced.
#include "hwdb-trie.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"

namespace {

bool is_blank(char c) {
        return c == ' ' || c == '\t';
}

// Nodes and value entries keep offsets because adding a string may move the store's buffer. The
// pointer returned here holds only until the next addition.
const char *trie_string(const HwdbTrie *trie, uint64_t off) {
        return trie->strings->buf + off;
}

// Binary search over the children, which node_add_child keeps sorted by c. Gives nullptr when no
// child leads on under that byte.
HwdbTrieNode *node_lookup(const HwdbTrieNode *node, uint8_t c) {
        HwdbTrieChildEntry key = {.c = c, .child = nullptr};
        size_t lo = 0, hi = node->children_count;
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                int r = trie_children_cmp(&key, &node->children[mid]);
                if (r == 0)
                        return node->children[mid].child;
                if (r < 0)
                        hi = mid;
                else
                        lo = mid + 1;
        }
        return nullptr;
}

// calloc leaves the node without children or values. It is not counted here: node_add_child raises
// nodes_count once the node is linked in.
HwdbTrieNode *node_new(uint64_t prefix_off) {
        auto *n = static_cast<HwdbTrieNode *>(calloc(1, sizeof(HwdbTrieNode)));
        if (n)
                n->prefix_off = prefix_off;
        return n;
}

// Cuts node's prefix before position p: a new child under the byte at p takes the rest of the prefix with
// all children and values. Returns 0 or a negative errno, node unchanged.
int node_split(HwdbTrie *trie, HwdbTrieNode *node, size_t p) {
        const char *prefix = trie_string(trie, node->prefix_off);
        // Read before the store grows, since prefix may dangle afterwards. With prefix "usb:v1"
        // and p = 4, the head is "usb:", c is 'v' and the new child keeps "1".
        uint8_t c = static_cast<uint8_t>(prefix[p]);
        // A copy: adding to the store may move its buffer.
        OwnedStr head{strndup(prefix, p)};
        if (!head)
                return -ENOMEM;
        ssize_t off = strbuf_add_string_full(trie->strings, head.get(), p);
        if (off < 0)
                return static_cast<int>(off);
        // The tail needs no new string: it is the end of the old prefix and shares its terminating
        // NUL. The + 1 skips the byte at p, which the child entry holds.
        Owned<HwdbTrieNode, free> rest{node_new(node->prefix_off + p + 1)};
        if (!rest)
                return -ENOMEM;

        // This shallow copy serves twice: its arrays move to rest, and it restores node if linking
        // rest fails. Until TAKE_PTR, rest is released with plain free, so the arrays it shares
        // with old survive a failure.
        HwdbTrieNode old = *node;
        rest->children = old.children;
        rest->children_count = old.children_count;
        rest->values = old.values;
        rest->values_count = old.values_count;
        *node = HwdbTrieNode{.prefix_off = static_cast<uint64_t>(off),
                             .children = nullptr,
                             .children_count = 0,
                             .values = nullptr,
                             .values_count = 0};
        if (int r = node_add_child(trie, node, rest.get(), c); r < 0) {
                *node = old;
                return r;
        }
        (void) TAKE_PTR(rest);
        return 0;
}

// Walks down from the root, matching each node's prefix and then one byte per child entry; i
// counts the bytes of search already consumed.
int trie_insert(HwdbTrie *trie, const char *search, const char *key, const char *value, const char *filename,
                uint16_t file_priority, uint32_t line_number, bool compat) {
        HwdbTrieNode *node = trie->root;
        size_t i = 0;
        for (;;) {
                const char *prefix = trie_string(trie, node->prefix_off);
                size_t p = 0;
                // Also stops where search ends, because its NUL differs from any prefix byte still
                // left.
                while (prefix[p] && prefix[p] == search[i + p])
                        p++;
                // Prefix bytes left over mean that search parts from this node or ends inside it.
                // After the split the node's prefix is exactly the matched part, so both cases go
                // on as if it had matched whole.
                if (int r = prefix[p] ? node_split(trie, node, p) : 0; r < 0)
                        return r;
                i += p;

                if (search[i] == 0)
                        return trie_node_add_value(trie, node, key, value, filename, file_priority, line_number,
                                                   compat);

                uint8_t c = static_cast<uint8_t>(search[i]);
                HwdbTrieNode *child = node_lookup(node, c);
                if (!child) {
                        // The byte at i lives in the child entry, so only what follows it becomes
                        // the prefix. Inserting "usb:v1" below a root with an empty prefix gives a
                        // child under 'u' with prefix "sb:v1".
                        ssize_t off = strbuf_add_string(trie->strings, search + i + 1);
                        if (off < 0)
                                return static_cast<int>(off);
                        Owned<HwdbTrieNode, free> made{node_new(static_cast<uint64_t>(off))};
                        if (!made)
                                return -ENOMEM;
                        if (int r = node_add_child(trie, node, made.get(), c); r < 0)
                                return r;
                        // The trie owns the node from here on, so made lets go of it first. If
                        // adding the value fails, the new node stays in the trie without values.
                        return trie_node_add_value(trie, TAKE_PTR(made), key, value, filename, file_priority,
                                                   line_number, compat);
                }
                node = child;
                // Steps over the byte that selected the child, as the child's prefix starts after
                // it.
                i++;
        }
}

} // namespace

int trie_node_add_value(HwdbTrie *trie, HwdbTrieNode *node, const char *key, const char *value, const char *filename,
                        uint16_t file_priority, uint32_t line_number, bool compat) {
        assert_se(trie);
        assert_se(node);
        assert_se(key);
        assert_se(value);

        ssize_t k = strbuf_add_string(trie->strings, key);
        if (k < 0)
                return static_cast<int>(k);
        ssize_t v = strbuf_add_string(trie->strings, value);
        if (v < 0)
                return static_cast<int>(v);
        ssize_t fn = 0;
        if (!compat) {
                fn = strbuf_add_string(trie->strings, strempty(filename));
                if (fn < 0)
                        return static_cast<int>(fn);
        }
        HwdbTrieValueEntry entry = {.key_off = static_cast<uint64_t>(k),
                                    .value_off = static_cast<uint64_t>(v),
                                    .filename_off = static_cast<uint64_t>(fn),
                                    .line_number = line_number,
                                    .file_priority = file_priority};

        // The place of key among the sorted values: a replacement, or where the new entry keeps them sorted.
        size_t lo = 0, hi = node->values_count;
        // Searches the half-open range [lo, hi) by key alone. With keys A and C, adding B compares
        // C (hi = 1), then A (lo = 1), and ends at index 1.
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                int r = trie_values_cmp(&entry, &node->values[mid], trie);
                if (r == 0) {
                        // The array keeps its length here, so neither values_count changes.
                        node->values[mid] = entry;
                        return 0;
                }
                if (r < 0)
                        hi = mid;
                else
                        lo = mid + 1;
        }

        if (!GREEDY_REALLOC(&node->values, node->values_count + 1))
                return -ENOMEM;
        // Shifts the greater keys up by one; the ranges overlap, hence memmove. For a key that
        // sorts last, the length is zero.
        memmove(node->values + lo + 1, node->values + lo, (node->values_count - lo) * sizeof(HwdbTrieValueEntry));
        node->values[lo] = entry;
        node->values_count++;
        trie->values_count++;
        return 0;
}

void insert_data(HwdbTrie *trie, char **match_list, char *line, const char *filename, uint16_t file_priority,
                 uint32_t line_number, bool compat) {
        assert_se(trie);
        assert_se(line);
        assert_se(line[0] == ' ');

        // The first "=" separates, so a value may contain more of them: " A=b=c" gives the key "
        // A" and the value "b=c". An empty value is accepted.
        char *value = strchr(line, '=');
        if (!value) {
                log_syntax(nullptr, LOG_WARNING, filename, line_number, SYNTHETIC_ERRNO(EINVAL),
                           "Key-value pair expected but got \"%s\", ignoring.", line);
                return;
        }
        *value++ = 0;

        // One blank stays before the key: the reader takes only keys stored that way.
        while (is_blank(line[0]) && is_blank(line[1]))
                line++;
        if (isempty(line + 1)) {
                log_syntax(nullptr, LOG_WARNING, filename, line_number, SYNTHETIC_ERRNO(EINVAL),
                           "Empty key in \"%s=%s\", ignoring.", line, value);
                return;
        }

        // The match strings are independent: a failure for one is logged and the next is still
        // tried.
        for (char *match : strv_range(match_list))
                if (int r = trie_insert(trie, match, line, value, filename, file_priority, line_number, compat); r < 0)
                        log_syntax(nullptr, LOG_WARNING, filename, line_number, r,
                                   "Failed to add property \"%s\" to match \"%s\", ignoring: %m", line + 1, match);
}
