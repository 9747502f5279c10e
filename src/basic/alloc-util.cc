// Duplicating heap blocks and growing arrays whose capacity is the allocator's usable size.
#include "alloc-util.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "memory-util.h"

void *memdup(const void *p, size_t l) {
        assert_se(l == 0 || p);

        void *ret = malloc(l ?: 1);
        if (!ret)
                return nullptr;
        return memcpy_safe(ret, p, l);
}

void *memdup_suffix0(const void *p, size_t l) {
        assert_se(l == 0 || p);

        if (l == SIZE_MAX)
                return nullptr;

        char *ret = static_cast<char *>(malloc(l + 1));
        if (!ret)
                return nullptr;
        memcpy_safe(ret, p, l);
        ret[l] = 0;
        return ret;
}

void *memdup_reverse(const void *mem, size_t size) {
        assert_se(mem);
        assert_se(size != 0);

        uint8_t *p = static_cast<uint8_t *>(malloc(size));
        if (!p)
                return nullptr;

        const uint8_t *src = static_cast<const uint8_t *>(mem);
        for (size_t i = 0; i < size; i++)
                p[i] = src[size - i - 1];
        return p;
}

void *greedy_realloc(void **p, size_t need, size_t size) {
        assert_se(p);

        if (*p && size == 0)
                return *p;

        if (*p) {
                size_t usable = malloc_usable_size(*p);
                if (usable / size >= need)
                        return expand_to_usable(*p, usable);
        }

        // Ask for twice what is needed, so that repeated appends stay amortized constant.
        if (need > SIZE_MAX / 2)
                return nullptr;
        size_t n_alloc = need * 2;
        if (size_multiply_overflow(n_alloc, size))
                return nullptr;
        size_t n_bytes = n_alloc * size;
        if (n_bytes < 64)
                n_bytes = 64;

        void *q = realloc(*p, n_bytes);
        if (!q)
                return nullptr;
        return *p = q;
}

void *greedy_realloc0(void **p, size_t need, size_t size) {
        assert_se(p);

        // Measured before growing: the block may move.
        size_t before = *p && size > 0 ? malloc_usable_size(*p) / size * size : 0;

        uint8_t *q = static_cast<uint8_t *>(greedy_realloc(p, need, size));
        if (!q)
                return nullptr;

        size_t after = malloc_usable_size(q);
        q = static_cast<uint8_t *>(expand_to_usable(q, after));
        if (after > before)
                memset(q + before, 0, after - before);
        return q;
}

void *greedy_realloc_append(void **p, size_t *n_p, const void *from, size_t n_from, size_t size) {
        assert_se(p);
        assert_se(n_p);
        assert_se(from || n_from == 0);

        if (n_from > SIZE_MAX - *n_p)
                return nullptr;

        uint8_t *q = static_cast<uint8_t *>(greedy_realloc(p, *n_p + n_from, size));
        if (!q)
                return nullptr;

        memcpy_safe(q + *n_p * size, from, n_from * size);
        *n_p += n_from;
        return q;
}
