// String vectors: NULL-terminated arrays of heap strings that own their strings.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "extract-word.h"
#include "macro.h"

typedef struct Hashmap Hashmap;
typedef struct OrderedHashmap OrderedHashmap;

// The pointer with all bits set: skipped by strv_new_internal(), ends the list of
// strv_extend_many_internal() (where NULL entries are skipped instead).
#define STRV_IGNORE (reinterpret_cast<const char *>(UINTPTR_MAX))

#ifdef __cplusplus
#include <type_traits>

#include "owned.h"

extern "C" {
#endif

// Frees every string and the array; returns NULL. NULL is the empty vector.
char **strv_free(char **l);
// As strv_free(), but first zeroes each string's whole allocation: for vectors holding secrets.
char **strv_free_erase(char **l);
void strv_freep(char ***p);
void strv_free_erasep(char ***p);
// strv_free() on each of the n vectors, then frees the array of vectors.
void strv_free_many(char ***strvs, size_t n);

// A new vector of copies of the arguments before the first NULL, STRV_IGNORE entries skipped.
// NULL when memory runs out.
char **strv_new_internal(const char *x, ...) _sentinel_;
char **strv_new_ap(const char *x, va_list ap);
// A copy of the first n elements (SIZE_MAX: all); NULL l gives an empty vector. NULL on OOM.
char **strv_copy_n(char *const *l, size_t n);
// An empty l stores NULL and returns 0; else stores a copy and returns 1. -ENOMEM.
int strv_copy_unless_empty(char *const *l, char ***ret);

size_t strv_length(char *const *l) _pure_;

// The append functions grow *l in place and leave it as it was on failure (-ENOMEM). n is an
// optional cached length: NULL or SIZE_MAX mean unknown; it is updated on success.
// Appends value itself, which the vector owns only on success. NULL value: nothing, 0.
int strv_push_with_size(char ***l, size_t *n, char *value);
// As strv_push_with_size(), but value is freed on failure.
int strv_consume_with_size(char ***l, size_t *n, char *value);
// Appends a copy of value. NULL value: nothing, 0.
int strv_extend_with_size(char ***l, size_t *n, const char *value);
// Append a then b, skipping a NULL one; both or neither are appended. The consume form frees
// both on failure.
int strv_push_pair(char ***l, char *a, char *b);
int strv_consume_pair(char ***l, char *a, char *b);
int strv_extendf(char ***l, const char *format, ...) _printf_(2, 3);
// Appends n copies of value (NULL value or n == 0: nothing).
int strv_extend_n(char ***l, const char *value, size_t n);
// Appends copies of the arguments before STRV_IGNORE, NULL entries skipped.
int strv_extend_many_internal(char ***l, const char *value, ...);
// Appends "lhs=rhs"; NULL rhs: nothing, 0.
int strv_extend_assignment(char ***l, const char *lhs, const char *rhs);
// Inserts value (owned on success) before element position, clamped to the end. NULL value: nothing, 0.
int strv_insert(char ***l, size_t position, char *value);
// Insert at the front a copy of value / value itself (freed on failure). NULL value: nothing, 0.
int strv_prepend(char ***l, const char *value);
int strv_consume_prepend(char ***l, char *value);
// Appends copies of the strings of b; with filter_duplicates a string already in *l (also one added
// by this call) is skipped. Returns the number added, or -ENOMEM with *l as it was.
int strv_extend_strv(char ***a, char *const *b, bool filter_duplicates);
// Moves the strings of b into *a and frees b, on success and on failure; an empty *a is replaced
// by b. With filter_duplicates, strings already in *a are freed instead. Returns the number of
// strings taken over, or -ENOMEM with *a as it was.
int strv_extend_strv_consume(char ***a, char **b, bool filter_duplicates);
// Appends prefix + s + suffix for each s of b (NULL prefix or suffix: none). On -ENOMEM the
// elements appended so far stay.
int strv_extend_strv_biconcat(char ***a, const char *prefix, char *const *b, const char *suffix);
// strv_extend_strv() over the strings of b that are valid UTF-8.
int strv_extend_strv_utf8_only(char ***a, char *const *b, bool filter_duplicates);

// In place; each returns l.
// Removes and frees every element equal to s.
char **strv_remove(char **l, const char *s);
// Removes and frees later duplicates.
char **strv_uniq(char **l);
char **strv_sort(char **l);
char **strv_sort_uniq(char **l);
char **strv_reverse(char **l);
// The vector n elements in (at most up to its end); no copy.
char **strv_skip(char **l, size_t n) _pure_;

char *strv_find(char *const *l, const char *name) _pure_;
// As strv_find(), ASCII case-insensitive.
char *strv_find_case(char *const *l, const char *name) _pure_;
char *strv_find_prefix(char *const *l, const char *prefix) _pure_;
// The remainder behind prefix of the first element that starts with it.
char *strv_find_startswith(char *const *l, const char *prefix) _pure_;
// The remainder of s behind the first element of l that is a prefix of s.
char *startswith_strv(const char *s, char *const *l) _pure_;
// The position in s where the first element of l that is a suffix of s begins.
char *endswith_strv(const char *s, char *const *l) _pure_;
// The value, in the pair list haystack, of the first needle present there as a key.
char *strv_find_first_field(char *const *needles, char *const *haystack) _pure_;
// The best guess for a misspelt name: the element that extends name the least, else the one
// within 5 edits of it. NULL when nothing is close enough or memory runs out.
const char *strv_find_closest(char *const *l, const char *name);
// True if s matches one of the fnmatch() patterns; ret_index (optional) gets the index of the
// first matching pattern, or SIZE_MAX.
bool strv_fnmatch_full(char *const *patterns, const char *s, int flags, size_t *ret_index);
bool strv_is_uniq(char *const *l) _pure_;
bool strv_overlap(char *const *a, char *const *b) _pure_;
// True if each string of one occurs in the other, counts ignored.
bool strv_equal_ignore_order(char *const *a, char *const *b) _pure_;
// strcmp() of the first differing elements; an empty vector or a proper prefix orders first.
int strv_compare(char *const *a, char *const *b) _pure_;

// The words of s as cut by extract_first_word() (NULL separators: whitespace), as a new vector in
// *ret, never NULL. Returns the number of words, or the extraction's error (-EINVAL, -ENOMEM).
int strv_split_full(char ***ret, const char *s, const char *separators, ExtractFlags flags);
// The lines of s (separators "\n\r"), without a final empty one. Returns the count.
int strv_split_newlines_full(char ***ret, const char *s, ExtractFlags flags);
// Splits s and moves the words into *l with strv_extend_strv_consume(). Returns the new length.
int strv_split_and_extend_full(char ***l, const char *s, const char *separators, bool filter_duplicates,
                               ExtractFlags flags);
// Whitespace-separated "first:second" items as a flat vector of pairs, a missing second word
// being "". Returns the number of elements, -EINVAL for an item with a third word, -ENOMEM.
int strv_split_colon_pairs(char ***ret, const char *s);
// The elements, each behind prefix (if any), with separator (NULL: " ") between them. With
// escape_separator the separator must be one character, and each occurrence of it inside an
// element gets a backslash in front. "" for an empty vector; NULL when memory runs out.
char *strv_join_full(char *const *l, const char *separator, const char *prefix, bool escape_separator);
// Replaces each element by shell_escape(element, bad). Returns l, or NULL when memory runs out
// (elements converted so far stay converted).
char **strv_shell_escape(char **l, const char *bad);
// Re-wraps each element at whitespace into lines of at most width display columns (lines without
// whitespace stay whole); SIZE_MAX gives a copy. An empty l stores NULL. Returns 0 or -ENOMEM.
int strv_rebreak_lines(char *const *l, size_t width, char ***ret);

// Prints each element as prefix + element + newline on standard output.
void strv_print_full(char *const *l, const char *prefix);
// Writes the elements to f with fputs_with_separator(); NULL space starts a local flag at false.
// Returns 0, or the first error (-EIO).
int fputstrv(FILE *f, char *const *l, const char *separator, bool *space);

// Maps from strings to string vectors, made on first use; they own their keys and vectors.
// Adds a copy of value to the vector under key (a copy of key with a new vector when the key is
// new). Returns 1 when value was added, 0 when the vector already held it, or -ENOMEM or the map's
// insertion error, with nothing new left allocated.
int _string_strv_hashmap_put(Hashmap **h, const char *key, const char *value);
int _string_strv_ordered_hashmap_put(OrderedHashmap **h, const char *key, const char *value);
// Removes value from the vector under key, and the entry (key and vector freed) once the vector is
// empty. NULL value removes the entry at once.
void string_strv_hashmap_remove(Hashmap *h, const char *key, const char *value);

#ifdef __cplusplus
}

static inline int string_strv_hashmap_put(Hashmap **h, const char *key, const char *value) {
        return _string_strv_hashmap_put(h, key, value);
}
static inline int string_strv_hashmap_put(OrderedHashmap **h, const char *key, const char *value) {
        return _string_strv_ordered_hashmap_put(h, key, value);
}
static inline int string_strv_ordered_hashmap_put(OrderedHashmap **h, const char *key, const char *value) {
        return _string_strv_ordered_hashmap_put(h, key, value);
}

// A vector owned in scope.
using OwnedStrv = Owned<char *, strv_free>;
// A vector of secrets owned in scope: erased when released.
using OwnedStrvErase = Owned<char *, strv_free_erase>;

static inline bool strv_isempty(char *const *l) {
        return !l || !*l;
}

// strv_new("a", b, "c"): copies up to the first NULL argument.
template <class... Args>
static inline char **strv_new(const char *x, Args... args) {
        static_assert((std::is_convertible_v<Args, const char *> && ...), "strv_new takes strings");
        return strv_new_internal(x, static_cast<const char *>(args)..., static_cast<const char *>(nullptr));
}

// strv_extend_many(&l, "a", maybe_null, "c"): NULL arguments are skipped.
template <class... Args>
static inline int strv_extend_many(char ***l, Args... args) {
        static_assert((std::is_convertible_v<Args, const char *> && ...), "strv_extend_many takes strings");
        return strv_extend_many_internal(l, static_cast<const char *>(args)..., STRV_IGNORE);
}

static inline int strv_push(char ***l, char *value) {
        return strv_push_with_size(l, nullptr, value);
}
static inline int strv_consume(char ***l, char *value) {
        return strv_consume_with_size(l, nullptr, value);
}
static inline int strv_extend(char ***l, const char *value) {
        return strv_extend_with_size(l, nullptr, value);
}
static inline char **strv_copy(char *const *l) {
        return strv_copy_n(l, SIZE_MAX);
}
static inline bool strv_contains(char *const *l, const char *s) {
        return strv_find(l, s);
}
static inline bool strv_fnmatch(char *const *patterns, const char *s) {
        return strv_fnmatch_full(patterns, s, 0, nullptr);
}
// The words of s, or NULL when memory runs out or the splitting fails.
static inline char **strv_split(const char *s, const char *separators) {
        char **l;
        if (strv_split_full(&l, s, separators, ExtractFlags(0)) < 0)
                return nullptr;
        return l;
}
static inline char **strv_split_newlines(const char *s) {
        char **l;
        if (strv_split_newlines_full(&l, s, ExtractFlags(0)) < 0)
                return nullptr;
        return l;
}
static inline char *strv_join(char *const *l, const char *separator) {
        return strv_join_full(l, separator, nullptr, false);
}
static inline void strv_print(char *const *l) {
        strv_print_full(l, nullptr);
}

// A constant vector written in place: STRV_MAKE("a", "b") converts to char ** for the read-only
// functions above. The strings are not owned; never pass it to anything that frees or modifies.
// A temporary lives to the end of the statement: keep it in a variable for longer use.
template <size_t N>
struct StrvLiteral {
        const char *v[N + 1];
        operator char **() const noexcept { return const_cast<char **>(v); }
};
template <class... Args>
static inline StrvLiteral<sizeof...(Args)> STRV_MAKE(Args... args) {
        static_assert((std::is_convertible_v<Args, const char *> && ...), "STRV_MAKE takes strings");
        return {{static_cast<const char *>(args)..., nullptr}};
}

// for (char *s : strv_range(l)): walks the elements up to the terminating NULL; NULL l is empty.
template <class T>
class StrvRange {
      public:
        class Iterator {
              public:
                using value_type = T *;
                using difference_type = ptrdiff_t;
                Iterator() = default;
                explicit Iterator(T *const *p) : p_(p) {}
                T *operator*() const { return *p_; }
                Iterator &operator++() {
                        p_++;
                        return *this;
                }
                Iterator operator++(int) {
                        Iterator i = *this;
                        p_++;
                        return i;
                }
                bool operator==(RangeEnd) const { return !p_ || !*p_; }

              private:
                T *const *p_ = nullptr;
        };
        explicit StrvRange(T *const *l) : l_(l) {}
        Iterator begin() const { return Iterator(l_); }
        RangeEnd end() const { return {}; }

      private:
        T *const *l_;
};
template <class T>
static inline StrvRange<T> strv_range(T *const *l) {
        return StrvRange<T>(l);
}
#endif
