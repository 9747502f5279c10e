// Bitmap: a growable set of small unsigned numbers (0 to 65535) kept as 64-bit words.
#include "bitmap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"

namespace {

constexpr size_t word_of(unsigned n) {
        return n / 64;
}

constexpr uint64_t bit_of(unsigned n) {
        return UINT64_C(1) << (n % 64);
}

} // namespace

Bitmap *bitmap_new(void) {
        return static_cast<Bitmap *>(calloc(1, sizeof(Bitmap)));
}

Bitmap *bitmap_free(Bitmap *b) {
        if (!b)
                return nullptr;
        free(b->bitmaps);
        free(b);
        return nullptr;
}

int bitmap_ensure_allocated(Bitmap **b) {
        assert_se(b);

        if (*b)
                return 0;
        Bitmap *a = bitmap_new();
        if (!a)
                return -ENOMEM;
        *b = a;
        return 0;
}

Bitmap *bitmap_copy(const Bitmap *b) {
        assert_se(b);

        if (b->n_bitmaps > SIZE_MAX / sizeof(uint64_t))
                return nullptr;

        OwnedBitmap copy{bitmap_new()};
        if (!copy)
                return nullptr;
        if (b->n_bitmaps > 0) {
                copy->bitmaps = static_cast<uint64_t *>(memdup(b->bitmaps, b->n_bitmaps * sizeof(uint64_t)));
                if (!copy->bitmaps)
                        return nullptr;
                copy->n_bitmaps = b->n_bitmaps;
        }
        return TAKE_PTR(copy);
}

int bitmap_set(Bitmap *b, unsigned n) {
        assert_se(b);

        if (n > BITMAP_BIT_MAX)
                return -ERANGE;

        size_t need = word_of(n) + 1;
        if (need > b->n_bitmaps) {
                if (!GREEDY_REALLOC0(&b->bitmaps, need))
                        return -ENOMEM;
                b->n_bitmaps = need;
        }

        b->bitmaps[word_of(n)] |= bit_of(n);
        return 0;
}

void bitmap_unset(Bitmap *b, unsigned n) {
        if (!b || word_of(n) >= b->n_bitmaps)
                return;
        b->bitmaps[word_of(n)] &= ~bit_of(n);
}

bool bitmap_isset(const Bitmap *b, unsigned n) {
        if (!b || word_of(n) >= b->n_bitmaps)
                return false;
        return b->bitmaps[word_of(n)] & bit_of(n);
}

bool bitmap_isclear(const Bitmap *b) {
        if (!b)
                return true;
        return std::all_of(b->bitmaps, b->bitmaps + b->n_bitmaps, [](uint64_t w) { return w == 0; });
}

void bitmap_clear(Bitmap *b) {
        if (!b)
                return;
        free(b->bitmaps);
        b->bitmaps = nullptr;
        b->n_bitmaps = 0;
}

bool bitmap_iterate(const Bitmap *b, Iterator *i, unsigned *n) {
        assert_se(i);
        assert_se(n);

        if (!b || i->idx == IDX_NIL)
                return false;

        size_t first = i->idx / 64;
        for (size_t w = first; w < b->n_bitmaps; w++) {
                uint64_t word = b->bitmaps[w];
                // Bits below idx in its own word were returned already.
                if (w == first)
                        word &= UINT64_MAX << (i->idx % 64);
                if (word == 0)
                        continue;
                unsigned bit = w * 64 + __builtin_ctzll(word);
                *n = bit;
                i->idx = bit + 1;
                return true;
        }

        i->idx = IDX_NIL;
        return false;
}

bool bitmap_equal(const Bitmap *a, const Bitmap *b) {
        if (a == b)
                return true;
        if (!a || !b)
                return false;

        size_t common = std::min(a->n_bitmaps, b->n_bitmaps);
        if (!std::equal(a->bitmaps, a->bitmaps + common, b->bitmaps))
                return false;

        const Bitmap *longer = a->n_bitmaps > b->n_bitmaps ? a : b;
        return std::all_of(longer->bitmaps + common, longer->bitmaps + longer->n_bitmaps,
                           [](uint64_t w) { return w == 0; });
}
