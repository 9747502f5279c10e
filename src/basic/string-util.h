// String helpers: building, growing, trimming, comparing and copying NUL-terminated strings.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>

#include "macro.h"
#include "string-table.h"

// Whitespace as every helper here understands it.
#define WHITESPACE " \t\n\r"

typedef enum MakeCstringMode
    : int { MAKE_CSTRING_NO_NUL,              // a NUL anywhere in the buffer is refused
            MAKE_CSTRING_TRAILING_NUL_OK,     // one NUL as the last byte is allowed and dropped
            MAKE_CSTRING_TRAILING_NUL_NEEDED, // the buffer must end in its only NUL
            _MAKE_CSTRING_MODE_MAX,
    } MakeCstringMode;

#ifdef __cplusplus
#include <type_traits>

extern "C" {
#endif

static inline const char *yes_no(bool b) {
        return b ? "yes" : "no";
}

static inline bool streq(const char *a, const char *b) {
        return strcmp(a, b) == 0;
}

// Equal texts, or both NULL.
static inline bool streq_ptr(const char *a, const char *b) {
        return a && b ? streq(a, b) : a == b;
}

// ASCII classes, the same in every locale.
static inline bool ascii_isdigit(char c) {
        return c >= '0' && c <= '9';
}
static inline bool ascii_isalpha(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static inline bool ascii_isalnum(char c) {
        return ascii_isalpha(c) || ascii_isdigit(c);
}

// NULL or "".
static inline bool isempty(const char *s) {
        return !s || !s[0];
}

// s, or "" for NULL.
static inline const char *strempty(const char *s) {
        return s ? s : "";
}

// A path where empty stands for the root, as cgroup paths and directory settings keep it.
static inline const char *empty_to_root(const char *path) {
        return isempty(path) ? "/" : path;
}

// For messages and dumps: "n/a" stands for a missing string.
static inline const char *strna(const char *s) {
        return s ?: "n/a";
}

// Building new strings. Each returns a new heap string, or NULL when memory runs out.

// Concatenation of the strings before the first NULL; "" for an empty list. NULL also when the
// length overflows.
char *strjoin_real(const char *x, ...) _sentinel_;
// s followed by the first b bytes of suffix; either may be NULL.
char *strnappend(const char *s, const char *suffix, size_t b);
// Replaces *x by s + *x; NULL or empty s keeps a non-NULL *x. Returns the new *x, or NULL with *x
// untouched.
char *strprepend(char **x, const char *s);
// n copies of s; NULL also when the total length overflows.
char *strrep(const char *s, size_t n);
// Copy of the longest prefix of s made only of (strdupspn) or free of (strdupcspn) the given characters.
char *strdupspn(const char *s, const char *accept);
char *strdupcspn(const char *s, const char *reject);
// Copy of text with every non-overlapping occurrence of old_string replaced; NULL text gives NULL.
char *strreplace(const char *text, const char *old_string, const char *new_string);
// A NUL-terminated copy of the n bytes at s, checked against the mode; with ret NULL only checks.
// Returns 0, -EINVAL when the buffer's NUL bytes break the mode, or -ENOMEM.
int make_cstring(const char *s, size_t n, MakeCstringMode mode, char **ret);
// Copies of the text before and after the first sep. Returns 0, -EINVAL when sep doesn't occur, or -ENOMEM.
int split_pair(const char *s, const char *sep, char **ret_first, char **ret_second);
// Copy of text with each "@NAME@" (NAME of A-Z and '_') replaced by lookup's new string, which is
// freed here. NULL when lookup returns NULL or memory runs out.
char *replace_var(const char *text, char *(*lookup)(const char *variable, void *userdata), void *userdata);

// Growing strings in place: *x is changed only on success.

// Appends the strings before the first NULL to *x (NULL counts as ""), each after the separator
// unless nothing precedes it. The buffer is a power of two. Returns the new terminating NUL, or NULL.
char *strextend_with_separator_internal(char **x, const char *separator, ...) _sentinel_;
// Appends at most l bytes of s (SIZE_MAX: all of it); a NULL *x becomes at least "". Returns *x,
// or NULL when memory runs out.
char *strextendn(char **x, const char *s, size_t l);
// Appends the separator (only when *x is non-empty) and the formatted text to *x.
// Returns 0, or -ENOMEM with *x holding its old text.
int strextendf_with_separator(char **x, const char *separator, const char *format, ...) _printf_(3, 4);
// Grows *s to l bytes, zero-filled behind the string. Returns 0 or -ENOMEM.
int strgrowpad0(char **s, size_t l);
// Makes *p an equal copy of s (NULL frees it). Returns 0 when it already was, 1 when changed, or -ENOMEM.
int free_and_strdup(char **p, const char *s);
// As free_and_strdup() for the first l bytes of s.
int free_and_strndup(char **p, const char *s, size_t l);
// Stores a copy of s (or NULL) in *ret when ret isn't NULL. Returns 1 for a copy, 0 for NULL s, or -ENOMEM.
int strdup_to_full(char **ret, const char *s);

// Trimming and cutting in place; each returns its first argument unless said otherwise.

// Drops every character of bad (NULL: whitespace) from s.
char *delete_chars(char *s, const char *bad);
// Drops the trailing characters of bad (NULL: whitespace).
char *delete_trailing_chars(char *s, const char *bad);
// Drops trailing whitespace and returns the text behind the leading whitespace.
char *strstrip(char *s);
// Cuts s at its first line break; stores the remaining length when ret_len isn't NULL.
char *truncate_nl_full(char *s, size_t *ret_len);
char *strshorten(char *s, size_t l);
// Zeroes the string's bytes with a store the compiler keeps; NULL allowed.
char *string_erase(char *s);
char *string_replace_char(char *s, char old_ch, char new_ch);
char *ascii_strlower(char *s);
char *ascii_strupper(char *s);
char *ascii_strlower_n(char *s, size_t n);

// Case, comparison and search.

char ascii_tolower(char c) _const_;
char ascii_toupper(char c) _const_;
// Compares n bytes, ASCII case-insensitively: the difference of the first differing lowered bytes.
int ascii_strcasecmp_n(const char *a, const char *b, size_t n) _pure_;
// As above over the common prefix; then the shorter one is smaller (-1/1).
int ascii_strcasecmp_nn(const char *a, size_t na, const char *b, size_t nb) _pure_;
// Pointer into s just behind prefix, or NULL when s doesn't start with it.
char *startswith(const char *s, const char *prefix) _pure_;
char *startswith_no_case(const char *s, const char *prefix) _pure_;
// Pointer to where suffix begins inside s, or NULL; "" matches at the terminating NUL.
char *endswith(const char *s, const char *suffix) _pure_;
char *endswith_no_case(const char *s, const char *suffix) _pure_;
// The text behind word and the whitespace after it, s's end when s equals word, else NULL.
char *first_word(const char *s, const char *word) _pure_;
// Pointer behind the first needle that starts haystack or a line in it, or NULL.
char *find_line_startswith(const char *haystack, const char *needle) _pure_;
// Last occurrence of needle; NULL arguments give NULL.
char *strrstr(const char *haystack, const char *needle) _pure_;
bool chars_intersect(const char *a, const char *b) _pure_;
// Number of trailing bytes of s that are in accept.
size_t strspn_from_end(const char *s, const char *accept) _pure_;
// No control bytes, no DEL and no quotes or backslashes; false for NULL.
bool string_is_safe(const char *s) _pure_;
// s holds a control byte (1-31 or DEL) that is not in ok.
bool string_has_cc(const char *s, const char *ok) _pure_;
// Equal once each loses its tail of characters in ok (NULL: whitespace).
bool streq_skip_trailing_chars(const char *a, const char *b, const char *ok) _pure_;
// Line i of s (lines end at "\n") in *ret: NULL when s is a single line and i is 0, "" past the
// last line. Returns 1 when text follows line i's "\n", 0 otherwise, or -ENOMEM.
int string_extract_line(const char *s, size_t i, char **ret);
// Returns 1 with the matching element of words in *ret_word when a word of s is one of them, 0
// (storing NULL) when none is, or the word extraction's error (storing nothing).
int string_contains_word_strv(const char *s, const char *separators, char **words, const char **ret_word);
// ASCII letters, digits and "~^.-".
bool is_valid_version_char(char c) _const_;
bool version_is_valid(const char *s) _pure_;
bool version_is_valid_versionspec(const char *s) _pure_;
// Version ordering, -1/0/1; NULL compares like "".
int strverscmp_improved(const char *a, const char *b) _pure_;
// Optimal-string-alignment edit distance (insertions, deletions, substitutions and transpositions of
// adjacent bytes, each counting 1); NULL counts as "". Returns the distance, or -ENOMEM.
ssize_t strlevenshtein(const char *x, const char *y);

// Copying into fixed buffers: never writes past size bytes, leaves the text NUL-terminated when
// size > 0, and returns the bytes still free (0 when the text was cut). The "p" forms move *dest to
// the new NUL so that calls chain; ret_truncated, when not NULL, says whether anything was cut.

size_t strnpcpy_full(char **dest, size_t size, const char *src, size_t len, bool *ret_truncated);
size_t strpcpy_full(char **dest, size_t size, const char *src, bool *ret_truncated);
size_t strpcpyf_full(char **dest, size_t size, bool *ret_truncated, const char *format, ...) _printf_(4, 5);
size_t strpcpyl_full(char **dest, size_t size, bool *ret_truncated, const char *src, ...) _sentinel_;
size_t strnscpy_full(char *dest, size_t size, const char *src, size_t len, bool *ret_truncated);
size_t strscpy_full(char *dest, size_t size, const char *src, bool *ret_truncated);
size_t strscpyl_full(char *dest, size_t size, bool *ret_truncated, const char *src, ...) _sentinel_;

#ifdef __cplusplus
}

template <class... Args>
inline constexpr bool all_strings_v = (std::is_convertible_v<Args, const char *> && ...);

// strjoin("a", b, "c"): the NULL sentinel is appended here.
template <class... Args>
static inline char *strjoin(const char *x, Args... args) {
        static_assert(all_strings_v<Args...>, "strjoin takes strings");
        return strjoin_real(x, static_cast<const char *>(args)..., static_cast<const char *>(nullptr));
}

template <class... Args>
static inline char *strextend_with_separator(char **x, const char *separator, Args... args) {
        static_assert(all_strings_v<Args...>, "strextend_with_separator takes strings");
        return strextend_with_separator_internal(x, separator, static_cast<const char *>(args)...,
                                                 static_cast<const char *>(nullptr));
}

template <class... Args>
static inline char *strextend(char **x, Args... args) {
        static_assert(all_strings_v<Args...>, "strextend takes strings");
        return strextend_with_separator_internal(x, nullptr, static_cast<const char *>(args)...,
                                                 static_cast<const char *>(nullptr));
}

static inline char *truncate_nl(char *s) {
        return truncate_nl_full(s, nullptr);
}

// As strdup_to_full(), but success is 0 whether s was NULL or not.
static inline int strdup_to(char **ret, const char *s) {
        int r = strdup_to_full(ret, s);
        return r < 0 ? r : 0;
}

static inline size_t strnpcpy(char **dest, size_t size, const char *src, size_t len) {
        return strnpcpy_full(dest, size, src, len, nullptr);
}
static inline size_t strpcpy(char **dest, size_t size, const char *src) {
        return strpcpy_full(dest, size, src, nullptr);
}
static inline size_t strnscpy(char *dest, size_t size, const char *src, size_t len) {
        return strnscpy_full(dest, size, src, len, nullptr);
}
static inline size_t strscpy(char *dest, size_t size, const char *src) {
        return strscpy_full(dest, size, src, nullptr);
}

template <class... Args>
static inline size_t strpcpyl(char **dest, size_t size, const char *src, Args... args) {
        static_assert(all_strings_v<Args...>, "strpcpyl takes strings");
        return strpcpyl_full(dest, size, nullptr, src, static_cast<const char *>(args)...,
                             static_cast<const char *>(nullptr));
}

template <class... Args>
static inline size_t strscpyl(char *dest, size_t size, const char *src, Args... args) {
        static_assert(all_strings_v<Args...>, "strscpyl takes strings");
        return strscpyl_full(dest, size, nullptr, src, static_cast<const char *>(args)...,
                             static_cast<const char *>(nullptr));
}

// A macro rather than a template so that the format stays checked at every call.
#define strpcpyf(dest, size, ...) strpcpyf_full((dest), (size), nullptr, __VA_ARGS__)
#endif
