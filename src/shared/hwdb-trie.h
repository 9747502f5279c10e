// Inserting the property lines of the hardware database sources into the compiler's trie.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hwdb-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parses line (" KEY=value", modified in place; it must begin with a space) and inserts the property under
// every match string of match_list. A line without "=" or with an empty key is warned about and ignored;
// a match string that cannot take the property (out of memory) is warned about and skipped.
void insert_data(HwdbTrie *trie, char **match_list, char *line, const char *filename, uint16_t file_priority,
                 uint32_t line_number, bool compat);

// Adds the value entry key → value to node, or replaces the one node has for key, whatever its priority:
// the entry given last wins. filename is not stored with compat. Returns 0, or -ENOMEM (or the string
// store's error) with node unchanged.
int trie_node_add_value(HwdbTrie *trie, HwdbTrieNode *node, const char *key, const char *value, const char *filename,
                        uint16_t file_priority, uint32_t line_number, bool compat);

#ifdef __cplusplus
}
#endif
