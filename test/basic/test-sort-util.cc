// Compare functions, binary search with user data, and the typed sort and search forms.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "sort-util.h"

namespace {

using vxtest::assertion_failed;

TEST(SortUtil, CompareIntegers) {
        // Extremes catch a compare done by subtraction.
        struct {
                int a, b, expected;
        } ints[] = {
                {INT_MIN, INT_MAX, -1},
                {INT_MAX, INT_MIN, 1},
                {-1, 1, -1},
                {7, 7, 0},
                {INT_MIN, INT_MIN, 0},
                {1, -1, 1},
        };
        // The result has to be exactly -1, 0 or 1 here; a value with merely the right sign would
        // fail.
        for (auto &c : ints)
                EXPECT_EQ(cmp_int(&c.a, &c.b), c.expected) << c.a << " " << c.b;

        struct {
                uint16_t a, b;
                // 0x8000 against 0x7fff is 32768 against 32767, hence 1. Read as signed 16-bit
                // numbers the first would be -32768 and the result would flip.
                int expected;
        } u16[] = {{0, UINT16_MAX, -1}, {UINT16_MAX, 0, 1}, {0x8000, 0x7fff, 1}, {42, 42, 0}};
        for (auto &c : u16)
                EXPECT_EQ(cmp_uint16(&c.a, &c.b), c.expected) << c.a << " " << c.b;

        std::vector<int> v{3, INT_MIN, 0, INT_MAX, -5, 3};
        typed_qsort(v.data(), v.size(), cmp_int);
        EXPECT_EQ(v, (std::vector<int>{INT_MIN, -5, 0, 3, 3, INT_MAX}));
}

TEST(SortUtil, SortFuncOrdersDirectoryEntriesByName) {
        // Byte order, not the locale's: upper case first, a prefix first, UTF-8 after ASCII.
        const char *names[] = {"b", "\xc3\xa9", "a0", "B", "a", ".", ".."};
        // Sized once up front, because ptrs keeps the addresses of the elements and a later growth
        // of the vector would leave them dangling.
        std::vector<dirent> entries(ELEMENTSOF(names));
        std::vector<const dirent *> ptrs;
        for (size_t i = 0; i < entries.size(); i++) {
                strcpy(entries[i].d_name, names[i]);
                ptrs.push_back(&entries[i]);
        }

        // The elements being sorted are themselves pointers, so sort_func gets pointers to
        // pointers, as in the direct call with &ptrs[2] below.
        typed_qsort(ptrs.data(), ptrs.size(), sort_func);
        std::vector<std::string> sorted;
        for (const dirent *d : ptrs)
                sorted.emplace_back(d->d_name);
        EXPECT_EQ(sorted, (std::vector<std::string>{".", "..", "B", "a", "a0", "b", "\xc3\xa9"}));
        EXPECT_EQ(sort_func(&ptrs[2], &ptrs[2]), 0);
}

// Only its address matters: it is the user data that the search has to hand through unchanged.
int marker;

// The key comes first and the array element second; swapped arguments would reverse the sign and
// send the search into the wrong half.
int compare_int_checked(const void *key, const void *element, void *userdata) {
        EXPECT_EQ(userdata, &marker);
        return cmp_int(key, element);
}

int compare_never(const void *, const void *, void *) {
        ADD_FAILURE() << "compare called";
        return 0;
}

TEST(SortUtil, BsearchFindsEveryElementAndEveryGap) {
        for (size_t n = 0; n <= 9; n++) {
                std::vector<int> v;
                for (size_t i = 0; i < n; i++)
                        v.push_back(static_cast<int>(2 * i + 1)); // 1, 3, 5, …
                // With n = 3 the array is 1, 3, 5 and the keys run from -1 to 7: the odd keys 1 to
                // 5 are found at index key / 2, the even ones fall into gaps, and -1 and 7 lie
                // beyond the ends.
                for (int key = -1; key <= static_cast<int>(2 * n + 1); key++) {
                        auto *found = static_cast<int *>(
                                xbsearch_r(&key, v.data(), n, sizeof(int), compare_int_checked, &marker));
                        if (key % 2 != 0 && key > 0 && key < static_cast<int>(2 * n))
                                EXPECT_EQ(found, &v[key / 2]) << n << " " << key;
                        else
                                EXPECT_EQ(found, nullptr) << n << " " << key;
                }
        }
}

TEST(SortUtil, BsearchProbesTheMiddle) {
        // Among equal elements, the first one probed is returned: mid = (lo + hi) / 2.
        struct {
                std::vector<int> v;
                int key;
                // Index of the first probe that matches. In the first row (0 + 7) / 2 = 3 matches
                // at once; in the last, with eight elements and key 0, the probes go 4, 2, 1, 0.
                size_t expected;
        } cases[] = {
                {{1, 2, 2, 2, 2, 2, 3}, 2, 3},    {{2, 2}, 2, 1}, {{0, 1, 2, 2}, 2, 2}, {{1, 1, 1, 1, 1, 2}, 1, 3},
                {{0, 1, 1, 1, 1, 1, 1, 1}, 0, 0},
        };
        for (auto &c : cases) {
                auto *found = static_cast<int *>(
                        xbsearch_r(&c.key, c.v.data(), c.v.size(), sizeof(int), compare_int_checked, &marker));
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(found - c.v.data(), static_cast<ptrdiff_t>(c.expected));
        }
}

TEST(SortUtil, EmptyArrays) {
        int key = 1;
        EXPECT_EQ(xbsearch_r(&key, nullptr, 0, sizeof(int), compare_never, nullptr), nullptr);
        // 0 × anything does not overflow.
        EXPECT_EQ(xbsearch_r(&key, nullptr, 0, SIZE_MAX, compare_never, nullptr), nullptr);

        int *none = nullptr;
        typed_qsort(none, 0, cmp_int);
        int one = 5;
        // The unary plus turns the lambda into a plain function pointer. A single element is
        // already sorted, so it must not be called.
        typed_qsort(
                &one, 1, +[](const int *, const int *) -> int {
                        ADD_FAILURE() << "compare called";
                        return 0;
                });
        EXPECT_EQ(one, 5);
}

TEST(SortUtilDeathTest, SizeOverflow) {
        int key = 1, one = 5;
        // Half the size_t range plus one, times 2, wraps round to 0, so an unchecked product would
        // look like an empty array.
        EXPECT_DEATH(xbsearch_r(&key, &one, SIZE_MAX / 2 + 1, 2, compare_never, nullptr),
                     assertion_failed("!size_multiply_overflow(nmemb, size)"));
}

struct Entry {
        const char *name;
        int value;
};

int entry_compare(const Entry *a, const Entry *b) {
        return strcmp(a->name, b->name);
}

// Key and element differ in type here, and the user data arrives as a typed pointer that counts
// the probes.
int entry_by_name(const char *key, const Entry *e, unsigned *calls) {
        ++*calls;
        return strcmp(key, e->name);
}

TEST(SortUtil, TypedForms) {
        std::vector<Entry> v{{"pear", 3}, {"apple", 1}, {"fig", 2}, {"kiwi", 4}};
        typed_qsort(v.data(), v.size(), entry_compare);
        EXPECT_STREQ(v[0].name, "apple");
        EXPECT_STREQ(v[3].name, "pear");

        unsigned calls = 0;
        Entry *e = xbsearch_r("kiwi", v.data(), v.size(), entry_by_name, &calls);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value, 4);
        EXPECT_GT(calls, 0u);
        // "plum" sorts after "pear", the last element, so this search runs off the upper end.
        EXPECT_EQ(xbsearch_r("plum", v.data(), v.size(), entry_by_name, &calls), nullptr);

        // The adapters give the void-pointer forms that qsort() and xbsearch_r() take.
        std::vector<Entry> w{{"b", 2}, {"a", 1}};
        qsort(w.data(), w.size(), sizeof(Entry), typed_compare<entry_compare>);
        EXPECT_STREQ(w[0].name, "a");
        // The counter still holds the probes of the searches above, and the check below wants an
        // exact number.
        calls = 0;
        auto *f = static_cast<Entry *>(
                xbsearch_r("b", w.data(), w.size(), sizeof(Entry), typed_compare_userdata<entry_by_name>, &calls));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->value, 2);
        EXPECT_EQ(calls, 1u); // "b" is the first element probed
}

} // namespace
