// The hardware database compiler: the ".hwdb" sources read into an in-memory trie whose strings live in
// one StrBuf, written out as the compiled "hwdb.bin"; and the query, reload test and bypass switch of the
// programs that maintain the database.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "strbuf.h"
#include "vexmora/vx-hwdb.h"

typedef struct HwdbTrieNode HwdbTrieNode;

typedef struct HwdbTrieChildEntry {
        uint8_t c;
        HwdbTrieNode *child; // owned
} HwdbTrieChildEntry;

// Offsets into the trie's strings.
typedef struct HwdbTrieValueEntry {
        uint64_t key_off; // the key with its leading space
        uint64_t value_off;
        uint64_t filename_off; // 0 in compat mode
        uint32_t line_number;  // of the line that last set it, from 1
        uint16_t file_priority;
} HwdbTrieValueEntry;

// The match string of a node is its parent's, the byte of the child entry that leads to it, and its own
// prefix. Each match of the sources ends at one node, which holds the match's properties.
struct HwdbTrieNode {
        uint64_t prefix_off;
        HwdbTrieChildEntry *children; // ascending by unsigned byte, no byte twice
        uint8_t children_count;
        HwdbTrieValueEntry *values; // ascending by key, no key twice
        uint64_t values_count;
};

typedef struct HwdbTrie {
        HwdbTrieNode *root; // its prefix is "" (offset 0)
        StrBuf *strings;
        uint64_t nodes_count; // the root included
        uint64_t children_count;
        uint64_t values_count;
} HwdbTrie;

// One write of the trie: the file, where its string area starts, and what was written.
typedef struct HwdbTrieStore {
        HwdbTrie *trie;
        FILE *f;
        uint64_t strings_off;
        uint64_t nodes_count;
        uint64_t children_count;
        uint64_t values_count;
} HwdbTrieStore;

#ifdef __cplusplus
extern "C" {
#endif

// Compiles the sources of "/etc/hevo/hwdb.d" and "/usr/lib/hevo/hwdb.d" below root (NULL: none; a name in
// the first hides it in the second, all read in name order) into root + hwdb_bin_dir (NULL: "/etc/hevo") +
// "/hwdb.bin", replaced atomically with mode 0444. Without sources the output is removed. compat writes
// value entries without their origin. Returns 0, or the error of listing the sources, removing or writing
// the output (then the old file stays) or relabelling it; with strict also that of the last source that
// could not be read, the database being written all the same.
int hwdb_update(const char *root, const char *hwdb_bin_dir, bool strict, bool compat);

// Prints "key=value\n" to standard output for each property of modalias in the database (the first of the
// reader's search list, below root when root is neither NULL nor ""). Returns 0 (also when nothing
// matches), or the error of opening the database or of the lookup (-EBADMSG for a damaged trie).
int hwdb_query(const char *modalias, const char *root);

// Whether the database file on disk is not the one hwdb opened (false for NULL).
bool hwdb_should_reload(vx_hwdb *hwdb);

// Whether $VEXMORA_HWDB_UPDATE_BYPASS is set to a true boolean, so that the caller skips compilation.
bool hwdb_bypass(void);

// Attaches child (owned from now on) under byte c of node, keeping the children sorted. Returns 0 or
// -ENOMEM (the node unchanged).
int node_add_child(HwdbTrie *trie, HwdbTrieNode *node, HwdbTrieNode *child, uint8_t c);

// Frees node, its children recursively, and its child and value arrays. NULL allowed.
void trie_node_cleanup(HwdbTrieNode *node);

// By byte, as unsigned values.
int trie_children_cmp(const HwdbTrieChildEntry *a, const HwdbTrieChildEntry *b);
// By key text, in the strings of trie.
int trie_values_cmp(const HwdbTrieValueEntry *a, const HwdbTrieValueEntry *b, HwdbTrie *trie);

// The bytes node's subtree takes in the node area.
uint64_t trie_store_nodes_size(HwdbTrieStore *store, HwdbTrieNode *node, bool compat);
// Writes node's subtree at the stream's position, children first. Returns the node's file offset, or
// -ENOMEM or the write's -errno.
int64_t trie_store_nodes(HwdbTrieStore *store, HwdbTrieNode *node, bool compat);

#ifdef __cplusplus
}

#include <stdlib.h>

#include "owned.h"

// The trie of one compilation, and its release: the nodes, then the strings, then the trie.
static inline HwdbTrie *hwdb_trie_free(HwdbTrie *trie) {
        if (trie) {
                trie_node_cleanup(trie->root);
                strbuf_free(trie->strings);
                free(trie);
        }
        return nullptr;
}
using OwnedHwdbTrie = Owned<HwdbTrie, hwdb_trie_free>;

// A trie holding only its root. NULL when memory runs out.
static inline HwdbTrie *hwdb_trie_new(void) {
        OwnedHwdbTrie trie{static_cast<HwdbTrie *>(calloc(1, sizeof(HwdbTrie)))};
        if (!trie)
                return nullptr;
        trie->strings = strbuf_new();
        trie->root = static_cast<HwdbTrieNode *>(calloc(1, sizeof(HwdbTrieNode)));
        if (!trie->strings || !trie->root)
                return nullptr;
        trie->nodes_count = 1;
        return TAKE_PTR(trie);
}
#endif
