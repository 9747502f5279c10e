// Compare functions for qsort-style callers, binary search with user data, and typed forms of both.
#pragma once

#include <stddef.h>

#include "macro.h"

// Negative when a sorts before b, 0 when equal, positive after.
typedef int (*compare_func_t)(const void *a, const void *b);
// The same with the caller's pointer passed through.
typedef int (*compare_userdata_func_t)(const void *a, const void *b, void *userdata);

#ifdef __cplusplus
extern "C" {
#endif

// Compare the ints, respectively uint16 values, pointed to: -1, 0 or 1.
int cmp_int(const void *a, const void *b) _pure_;
int cmp_uint16(const void *a, const void *b) _pure_;
// a and b point at `struct dirent *`: strcmp() of their names.
int sort_func(const void *a, const void *b) _pure_;

// The element of the nmemb elements of size bytes at base, sorted by compare, that compares equal to
// key: compare(key, element, userdata). NULL when there is none; compare is not called for nmemb == 0.
void *xbsearch_r(const void *key, const void *base, size_t nmemb, size_t size, compare_userdata_func_t compare,
                 void *userdata);

#ifdef __cplusplus
}

#include <stdlib.h>

// -1, 0 or 1 as a sorts before, with or after b: what compare functions hand back.
template <class T>
constexpr int CMP(T a, T b) {
        return a < b ? -1 : a > b ? 1 : 0;
}

// Turns int f(const T *a, const T *b) into the void-pointer form that qsort() and Prioq take, so that
// neither the compare function nor its callers cast: prioq_new(typed_compare<timer_compare>).
template <auto Compare>
struct TypedCompare;
template <class T, int (*Compare)(const T *, const T *)>
struct TypedCompare<Compare> {
        static int call(const void *a, const void *b) {
                return Compare(static_cast<const T *>(a), static_cast<const T *>(b));
        }
};
template <auto Compare>
inline constexpr compare_func_t typed_compare = TypedCompare<Compare>::call;

// The same for int f(const K *key, const T *element, U *userdata).
template <auto Compare>
struct TypedCompareUserdata;
template <class K, class T, class U, int (*Compare)(const K *, const T *, U *)>
struct TypedCompareUserdata<Compare> {
        static int call(const void *a, const void *b, void *userdata) {
                return Compare(static_cast<const K *>(a), static_cast<const T *>(b), static_cast<U *>(userdata));
        }
};
template <auto Compare>
inline constexpr compare_userdata_func_t typed_compare_userdata = TypedCompareUserdata<Compare>::call;

namespace sort_util_internal {
template <class K, class T, class U>
struct BsearchCall {
        int (*compare)(const K *, const T *, U *);
        U *userdata;

        static int trampoline(const void *a, const void *b, void *p) {
                auto *c = static_cast<const BsearchCall *>(p);
                return c->compare(static_cast<const K *>(a), static_cast<const T *>(b), c->userdata);
        }
};
template <class T>
struct QsortCall {
        int (*compare)(const T *, const T *);

        static int trampoline(const void *a, const void *b, void *p) {
                return static_cast<const QsortCall *>(p)->compare(static_cast<const T *>(a), static_cast<const T *>(b));
        }
};
} // namespace sort_util_internal

// xbsearch_r() over a T array with a typed compare function.
template <class K, class T, class U>
static inline T *xbsearch_r(const K *key, T *base, size_t nmemb, int (*compare)(const K *, const T *, U *),
                            U *userdata) {
        sort_util_internal::BsearchCall<K, T, U> c{compare, userdata};
        return static_cast<T *>(
                xbsearch_r(key, base, nmemb, sizeof(T), sort_util_internal::BsearchCall<K, T, U>::trampoline, &c));
}

// qsort() of n Ts. Arrays of fewer than two elements are left alone, so an empty array may be NULL (qsort()
// itself must not be given NULL).
template <class T>
static inline void typed_qsort(T *base, size_t n, int (*compare)(const T *, const T *)) {
        if (n <= 1)
                return;
        sort_util_internal::QsortCall<T> c{compare};
        qsort_r(base, n, sizeof(T), sort_util_internal::QsortCall<T>::trampoline, &c);
}
// The same with a void-pointer compare function such as cmp_int().
template <class T>
static inline void typed_qsort(T *base, size_t n, compare_func_t compare) {
        if (n <= 1)
                return;
        qsort(base, n, sizeof(T), compare);
}
#endif
