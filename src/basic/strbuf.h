// StrBuf: a table of NUL-terminated strings stored once each, where a string may share the
// storage of a longer one that ends with it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef struct StrBufNode StrBufNode;

// A child of a trie node, under the character c (taken from the end of the strings).
typedef struct StrBufChildEntry {
        uint8_t c;
        StrBufNode *child;
} StrBufChildEntry;

// A node of the suffix trie: its string ends with the characters of its path from the root.
struct StrBufNode {
        size_t value_off;
        size_t value_len;
        StrBufChildEntry *children; // sorted by c, ascending
        uint8_t children_count;
};

typedef struct StrBuf {
        char *buf;        // strings back to back; starts with one NUL, so offset 0 is ""
        size_t len;       // bytes used in buf
        StrBufNode *root; // NULL once completed
        size_t nodes_count;

        // Statistics: strings added and their bytes, and what was served from existing storage.
        size_t in_count;
        size_t in_len;
        size_t dedup_len;
        size_t dedup_count;
} StrBuf;

#ifdef __cplusplus
extern "C" {
#endif

// An empty table (buf holds one NUL); NULL when memory runs out.
StrBuf *strbuf_new(void);
// Adds the len bytes at s (SIZE_MAX: up to its NUL) and returns the string's offset in buf.
// Returns -EINVAL once the table is completed, or -ENOMEM with the table unchanged.
ssize_t strbuf_add_string_full(StrBuf *str, const char *s, size_t len);
// Frees the trie: buf, len and the statistics stay, but nothing more can be added. NULL allowed.
void strbuf_complete(StrBuf *str);
// NULL allowed; returns NULL.
StrBuf *strbuf_free(StrBuf *str);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedStrBuf = Owned<StrBuf, strbuf_free>;

static inline ssize_t strbuf_add_string(StrBuf *str, const char *s) {
        return strbuf_add_string_full(str, s, SIZE_MAX);
}
#endif
