// Compare functions for qsort-style callers and binary search with user data.
#include "sort-util.h"

#include <dirent.h>
#include <stdint.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"

namespace {

// Gives qsort-style callers three-way comparisons of integers and directory entry names, and finds
// an element in a sorted array by halving. The integer forms share this template, whose CMP()
// tests the order instead of subtracting, so INT_MIN against 1 gives -1 where a difference would
// overflow.
template <class T>
int compare_values(const void *a, const void *b) {
        return CMP(*static_cast<const T *>(a), *static_cast<const T *>(b));
}

} // namespace

int cmp_int(const void *a, const void *b) {
        return compare_values<int>(a, b);
}

int cmp_uint16(const void *a, const void *b) {
        return compare_values<uint16_t>(a, b);
}

int sort_func(const void *a, const void *b) {
        const dirent *x = *static_cast<const dirent *const *>(a), *y = *static_cast<const dirent *const *>(b);
        return strcmp(x->d_name, y->d_name);
}

void *xbsearch_r(const void *key, const void *base, size_t nmemb, size_t size, compare_userdata_func_t compare,
                 void *userdata) {
        assert_se(!size_multiply_overflow(nmemb, size));

        size_t lo = 0, hi = nmemb;
        // A match can only lie in [lo, hi), which shrinks on each pass. With five elements and a
        // key equal to index 3, the probes are 2, 4, 3.
        while (lo < hi) {
                // Equals (lo + hi) / 2, without the sum overflowing.
                size_t mid = lo + (hi - lo) / 2;
                const void *p = static_cast<const uint8_t *>(base) + mid * size;
                int c = compare(key, p, userdata);
                if (c < 0)
                        hi = mid;
                else if (c > 0)
                        lo = mid + 1;
                else
                        return const_cast<void *>(p);
        }
        return nullptr;
}
