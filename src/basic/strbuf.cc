// StrBuf: a table of NUL-terminated strings stored once each, where a string may share the
// storage of a longer one that ends with it.
#include "strbuf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"

namespace {

void strbuf_node_free(StrBufNode *node) {
        if (!node)
                return;
        for (size_t i = 0; i < node->children_count; i++)
                strbuf_node_free(node->children[i].child);
        free(node->children);
        free(node);
}

using OwnedStrBufNode = Owned<StrBufNode, strbuf_node_free>;

StrBufNode *strbuf_node_find_child(const StrBufNode *node, uint8_t c) {
        const StrBufChildEntry *begin = node->children, *end = begin + node->children_count;
        const StrBufChildEntry *e =
                std::lower_bound(begin, end, c, [](const StrBufChildEntry &x, uint8_t k) { return x.c < k; });
        return e != end && e->c == c ? e->child : nullptr;
}

// Makes room for the string and its NUL at the end of buf; the caller copies it there.
int strbuf_reserve(StrBuf *str, size_t len) {
        if (len > SIZE_MAX - 1 - str->len)
                return -ENOMEM;
        if (!GREEDY_REALLOC(&str->buf, str->len + len + 1))
                return -ENOMEM;
        return 0;
}

size_t strbuf_append(StrBuf *str, const char *s, size_t len) {
        size_t off = str->len;
        memcpy(str->buf + off, s, len);
        str->buf[off + len] = 0;
        str->len += len + 1;
        return off;
}

} // namespace

StrBuf *strbuf_new(void) {
        OwnedStrBuf str{static_cast<StrBuf *>(calloc(1, sizeof(StrBuf)))};
        if (!str)
                return nullptr;

        str->buf = static_cast<char *>(calloc(1, 1));
        str->root = static_cast<StrBufNode *>(calloc(1, sizeof(StrBufNode)));
        if (!str->buf || !str->root)
                return nullptr;
        str->len = 1;
        str->nodes_count = 1;
        return TAKE_PTR(str);
}

ssize_t strbuf_add_string_full(StrBuf *str, const char *s, size_t len) {
        assert_se(str);
        assert_se(s || len == 0);

        if (!str->root)
                return -EINVAL;
        if (len == SIZE_MAX)
                len = strlen(s);

        if (len == 0) {
                str->in_count++;
                str->dedup_count++;
                return 0;
        }

        StrBufNode *node = str->root;
        size_t depth = 0;
        for (;; depth++) {
                // Every node's string ends with its path, so reaching depth len is a match too.
                if (depth == len || (node->value_len >= len &&
                                     memcmp(str->buf + node->value_off + node->value_len - len, s, len) == 0)) {
                        str->in_count++;
                        str->in_len += len;
                        str->dedup_len += len;
                        str->dedup_count++;
                        return node->value_off + node->value_len - len;
                }

                StrBufNode *child = strbuf_node_find_child(node, s[len - 1 - depth]);
                if (!child)
                        break;
                node = child;
        }
        uint8_t c = s[len - 1 - depth];

        // Everything is allocated before anything changes, so a failure leaves the table as it was.
        if (int r = strbuf_reserve(str, len); r < 0)
                return r;

        // The child count is one byte: a node with 255 children (only strings with embedded NULs
        // get there) can't take a 256th, so the string is stored without a node, shared with
        // nothing.
        if (node->children_count == UINT8_MAX) {
                str->in_count++;
                str->in_len += len;
                return strbuf_append(str, s, len);
        }

        OwnedStrBufNode n{static_cast<StrBufNode *>(calloc(1, sizeof(StrBufNode)))};
        if (!n)
                return -ENOMEM;
        if (!GREEDY_REALLOC(&node->children, node->children_count + 1))
                return -ENOMEM;

        n->value_off = strbuf_append(str, s, len);
        n->value_len = len;

        StrBufChildEntry *end = node->children + node->children_count;
        StrBufChildEntry *pos =
                std::upper_bound(node->children, end, c, [](uint8_t k, const StrBufChildEntry &e) { return k < e.c; });
        memmove(pos + 1, pos, (end - pos) * sizeof(StrBufChildEntry));
        *pos = StrBufChildEntry{.c = c, .child = TAKE_PTR(n)};
        node->children_count++;
        str->nodes_count++;
        str->in_count++;
        str->in_len += len;
        return pos->child->value_off;
}

void strbuf_complete(StrBuf *str) {
        if (!str)
                return;
        strbuf_node_free(str->root);
        str->root = nullptr;
}

StrBuf *strbuf_free(StrBuf *str) {
        if (!str)
                return nullptr;
        strbuf_complete(str);
        free(str->buf);
        free(str);
        return nullptr;
}
