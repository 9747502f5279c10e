// Bitmap: a growable set of small unsigned numbers (0 to 65535) kept as 64-bit words.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hashmap.h"
#include "macro.h"

// The largest bit number a bitmap can hold.
#define BITMAP_BIT_MAX 65535U

typedef struct Bitmap {
        uint64_t *bitmaps; // bit n is bit n % 64 of word n / 64
        size_t n_bitmaps;  // words in use; grows zero-filled, shrinks only by bitmap_clear()
} Bitmap;

#ifdef __cplusplus
extern "C" {
#endif

// An empty bitmap without words; NULL when memory runs out.
Bitmap *bitmap_new(void);
// Frees the words and the bitmap; NULL allowed. Returns NULL.
Bitmap *bitmap_free(Bitmap *b);
// Creates the bitmap when *b is NULL. Returns 0, or -ENOMEM.
int bitmap_ensure_allocated(Bitmap **b);
// A new bitmap holding the same words; NULL when memory runs out.
Bitmap *bitmap_copy(const Bitmap *b);

// Returns 0, -ERANGE for n above 65535, or -ENOMEM with b unchanged.
int bitmap_set(Bitmap *b, unsigned n);
void bitmap_unset(Bitmap *b, unsigned n);
bool bitmap_isset(const Bitmap *b, unsigned n) _pure_;
// True for NULL and when no bit is set.
bool bitmap_isclear(const Bitmap *b) _pure_;
// Frees the words; the bitmap itself stays, empty. NULL allowed.
void bitmap_clear(Bitmap *b);

// Walks the set bits in ascending order. The iterator starts zeroed: its idx is the next bit to
// test. Stores the next set bit in *n and returns true; false at the end (idx is then IDX_NIL).
bool bitmap_iterate(const Bitmap *b, Iterator *i, unsigned *n);
// Equal when the same bits are set, however many trailing zero words either holds.
bool bitmap_equal(const Bitmap *a, const Bitmap *b) _pure_;

#ifdef __cplusplus
}

#include "owned.h"

using OwnedBitmap = Owned<Bitmap, bitmap_free>;

// The set bits in ascending order: for (unsigned n : bitmap_bits(b)). The bitmap must not change
// during the walk.
class BitmapBits {
      public:
        class iterator {
              public:
                using value_type = unsigned;
                using difference_type = ptrdiff_t;

                iterator() = default;
                explicit iterator(const Bitmap *b) : b_(b) { ++*this; }
                unsigned operator*() const { return n_; }
                iterator &operator++() {
                        done_ = !bitmap_iterate(b_, &i_, &n_);
                        return *this;
                }
                void operator++(int) { ++*this; }
                bool operator==(RangeEnd) const { return done_; }

              private:
                const Bitmap *b_ = nullptr;
                Iterator i_{};
                unsigned n_ = 0;
                bool done_ = true;
        };

        explicit BitmapBits(const Bitmap *b) : b_(b) {}
        iterator begin() const { return iterator(b_); }
        RangeEnd end() const { return {}; }

      private:
        const Bitmap *b_;
};

static inline BitmapBits bitmap_bits(const Bitmap *b) {
        return BitmapBits(b);
}
#endif
