// String helpers: building, growing, trimming, comparing and copying NUL-terminated strings.
#include "string-util.h"

#include <assert.h>
#include <errno.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <utility>

#include "alloc-util.h"
#include "extract-word.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "path-util.h"
#include "sort-util.h"

namespace {

// The version comparison measures its runs with these sets and strspn(), so what counts as a
// letter or digit does not depend on the locale.
constexpr const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr const char DIGITS[] = "0123456789";

// Control bytes: 1-31 and DEL. Compared as unsigned bytes, since char is unsigned on Arm but not here.
bool byte_is_cc(char c) {
        // NUL is not counted, since callers treat it as the end of the string; bytes from 128 up,
        // as in UTF-8 text, are not counted either.
        unsigned char u = static_cast<unsigned char>(c);
        return (u > 0 && u < ' ') || u == 127;
}

// Every byte of s is an ASCII letter, a digit or one of extra.
bool in_charset(const char *s, const char *extra) {
        // An empty s passes, so a caller that needs at least one character must check for that
        // itself.
        for (; *s; s++)
                if (!ascii_isalnum(*s) && !strchr(extra, *s))
                        return false;
        return true;
}

// Smallest power of two holding n bytes, at least 2; 0 when there is none.
size_t power_of_two_size(size_t n) {
        if (n <= 2)
                return 2;
        // The highest power of two is still accepted; above it std::bit_ceil() would have no
        // representable result, which is undefined behaviour.
        if (n > (SIZE_MAX >> 1) + 1)
                return 0;
        return std::bit_ceil(n);
}

} // namespace

// Building new strings

char *startswith(const char *s, const char *prefix) {
        assert(s);
        assert(prefix);

        // strncmp() stops at the NUL of a shorter s, so s may be shorter than prefix. An empty
        // prefix matches and gives back s itself.
        size_t l = strlen(prefix);
        if (strncmp(s, prefix, l) != 0)
                return nullptr;
        return const_cast<char *>(s) + l;
}

// Walks the arguments twice, first to add up the lengths and then to copy, so there is a single
// allocation of the exact size. The list must end with a NULL pointer; a NULL x is an empty list
// and gives an empty string.
char *strjoin_real(const char *x, ...) {
        va_list ap;
        size_t l = 0;

        va_start(ap, x);
        for (const char *t = x; t; t = va_arg(ap, const char *)) {
                size_t n = strlen(t);
                // Written as a subtraction so that the test itself can't overflow; it keeps l + 1,
                // with the NUL, within size_t.
                if (n > SIZE_MAX - 1 - l) {
                        va_end(ap);
                        return nullptr;
                }
                l += n;
        }
        va_end(ap);

        char *r = static_cast<char *>(malloc(l + 1));
        if (!r)
                return nullptr;

        // stpcpy() returns the address of the NUL it wrote, so each piece overwrites the end of
        // the one before. The store after the loop matters when there was no piece at all.
        char *p = r;
        va_start(ap, x);
        for (const char *t = x; t; t = va_arg(ap, const char *))
                p = stpcpy(p, t);
        va_end(ap);
        *p = 0;
        return r;
}

// Joins s and at most b bytes of suffix into a new string. A NULL on either side counts as empty,
// so the result is NULL only when memory runs out or the size overflows.
char *strnappend(const char *s, const char *suffix, size_t b) {
        if (!s && !suffix)
                return strdup("");
        if (!s)
                return strndup(suffix, b);
        if (!suffix)
                return strdup(s);

        // A NUL inside the first b bytes ends the suffix: never read past it.
        b = strnlen(suffix, b);
        size_t a = strlen(s);
        if (b > SIZE_MAX - 1 - a)
                return nullptr;

        char *r = static_cast<char *>(malloc(a + b + 1));
        if (!r)
                return nullptr;
        memcpy(r, s, a);
        memcpy(r + a, suffix, b);
        r[a + b] = 0;
        return r;
}

// Puts s in front of *x and replaces *x with the result. On failure *x is left as it was, still
// owned by the caller.
char *strprepend(char **x, const char *s) {
        assert_se(x);

        // Nothing to add. With *x NULL the code goes on instead, so that *x becomes an allocated
        // empty string rather than staying NULL.
        if (isempty(s) && *x)
                return *x;

        char *p = strjoin(s ?: "", *x ?: "");
        if (!p)
                return nullptr;
        // The old string is freed only now because strjoin() has just read from it; s could even
        // have pointed into it.
        free(*x);
        return *x = p;
}

char *strrep(const char *s, size_t n) {
        assert_se(s);

        size_t l = strlen(s);
        // Ensures l * n + 1 fits: dividing SIZE_MAX - 1 leaves the byte for the NUL. n is tested
        // first to avoid a division by zero; n == 0 gives an empty string.
        if (n > 0 && l > (SIZE_MAX - 1) / n)
                return nullptr;

        char *r = static_cast<char *>(malloc(l * n + 1));
        if (!r)
                return nullptr;
        char *p = r;
        for (size_t i = 0; i < n; i++)
                p = stpcpy(p, s);
        *p = 0;
        return r;
}

// Copies the leading run of characters that are in accept: "123abc" with "0123456789" gives "123".
// The result is always a new allocation, even when empty.
char *strdupspn(const char *s, const char *accept) {
        if (isempty(s) || isempty(accept))
                return strdup("");
        return strndup(s, strspn(s, accept));
}

// The counterpart of strdupspn(): copies up to the first character in reject, or the whole string
// when reject is empty. "key=value" with "=" gives "key".
char *strdupcspn(const char *s, const char *reject) {
        if (isempty(s))
                return strdup("");
        if (isempty(reject))
                return strdup(s);
        return strndup(s, strcspn(s, reject));
}

// Replaces non-overlapping matches from left to right. The first loop computes the length of the
// result and the second fills it, so both must step through text in exactly the same way or the
// buffer would have the wrong size.
char *strreplace(const char *text, const char *old_string, const char *new_string) {
        assert_se(old_string);
        assert_se(new_string);
        // An empty pattern would match everywhere at once: callers never mean that.
        assert_se(!isempty(old_string));

        if (!text)
                return nullptr;

        size_t old_len = strlen(old_string), new_len = strlen(new_string), l = 0;
        for (const char *f = text;;) {
                const char *e = strstr(f, old_string);
                size_t n = e ? static_cast<size_t>(e - f) : strlen(f);
                if (n > SIZE_MAX - 1 - l)
                        return nullptr;
                l += n;
                if (!e)
                        break;
                if (new_len > SIZE_MAX - 1 - l)
                        return nullptr;
                l += new_len;
                // Continues behind the match, so inserted text is not searched again and matches
                // can't overlap: "aaa" with "aa" replaced by "b" gives "ba".
                f = e + old_len;
        }

        char *r = static_cast<char *>(malloc(l + 1));
        if (!r)
                return nullptr;
        char *p = r;
        for (const char *f = text;;) {
                const char *e = strstr(f, old_string);
                if (!e) {
                        p = stpcpy(p, f);
                        break;
                }
                p = static_cast<char *>(mempcpy(p, f, static_cast<size_t>(e - f)));
                p = static_cast<char *>(mempcpy(p, new_string, new_len));
                f = e + old_len;
        }
        *p = 0;
        return r;
}

// Turns n bytes into a NUL-terminated string, with mode deciding whether a final NUL in the input
// is forbidden, allowed or required. A NUL before the last byte is refused in every mode.
int make_cstring(const char *s, size_t n, MakeCstringMode mode, char **ret) {
        assert_se(mode >= 0 && mode < _MAKE_CSTRING_MODE_MAX);
        assert_se(s || n == 0);

        if (n == 0) {
                if (mode == MAKE_CSTRING_TRAILING_NUL_NEEDED)
                        return -EINVAL;
        } else if (const char *nul = static_cast<const char *>(memchr(s, 0, n))) {
                // memchr() finds the first NUL, so if that one is not the last byte, the string
                // would end early and drop data.
                if (nul != s + n - 1 || mode == MAKE_CSTRING_NO_NUL)
                        return -EINVAL;
                // The final NUL is not part of the text; memdup_suffix0() adds a new one. Input of
                // a single NUL thus becomes an empty string.
                n--;
        } else if (mode == MAKE_CSTRING_TRAILING_NUL_NEEDED)
                return -EINVAL;

        // Without ret the call only validates the input.
        if (!ret)
                return 0;

        char *b = static_cast<char *>(memdup_suffix0(n > 0 ? s : "", n));
        if (!b)
                return -ENOMEM;
        *ret = b;
        return 0;
}

int split_pair(const char *s, const char *sep, char **ret_first, char **ret_second) {
        assert_se(s);
        assert_se(!isempty(sep));
        assert_se(ret_first);
        assert_se(ret_second);

        // Only the first separator splits: "a=b=c" with "=" gives "a" and "b=c". Either half may
        // be empty.
        const char *x = strstr(s, sep);
        if (!x)
                return -EINVAL;

        // Both halves are held in owning pointers until both copies exist, so on failure the
        // outputs are untouched and nothing leaks.
        OwnedStr a{strndup(s, static_cast<size_t>(x - s))};
        if (!a)
                return -ENOMEM;
        OwnedStr b{strdup(x + strlen(sep))};
        if (!b)
                return -ENOMEM;

        *ret_first = TAKE_PTR(a);
        *ret_second = TAKE_PTR(b);
        return 0;
}

// Replaces each @NAME@ in text by the string that lookup returns for NAME. lookup must return an
// allocated string, which is freed here; a NULL from it makes the whole call fail.
char *replace_var(const char *text, char *(*lookup)(const char *variable, void *userdata), void *userdata) {
        static const char name_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_";

        assert_se(text);
        assert_se(lookup);

        // The output never outgrows what was allocated: each value grows the buffer by the amount it
        // is longer than its placeholder, and shorter values only leave slack.
        size_t allocated = strlen(text) + 1;
        OwnedStr r{static_cast<char *>(malloc(allocated))};
        if (!r)
                return nullptr;

        size_t k = 0;
        for (const char *f = text; *f;) {
                // n is the length of the name after an '@', or 0 when there is none. Anything not
                // closed by a second '@' is copied one byte at a time, so in "a@B@c" the name is
                // "B", while "a@b" stays as it is.
                size_t n = *f == '@' ? strspn(f + 1, name_chars) : 0;
                if (n == 0 || f[n + 1] != '@') {
                        r.get()[k++] = *f++;
                        continue;
                }

                OwnedStr name{strndup(f + 1, n)};
                if (!name)
                        return nullptr;
                OwnedStr value{lookup(name.get(), userdata)};
                if (!value)
                        return nullptr;

                // pl is the length of the placeholder with both '@' signs: for "@ID@" it is 4, so
                // a value of 10 bytes grows the buffer by 6.
                size_t vl = strlen(value.get()), pl = n + 2;
                if (vl > pl) {
                        if (vl - pl > SIZE_MAX - allocated)
                                return nullptr;
                        char *t = static_cast<char *>(realloc(r.get(), allocated + vl - pl));
                        if (!t)
                                return nullptr;
                        (void) TAKE_PTR(r);
                        // realloc() has already released the old block, so r had to give up its
                        // pointer first; otherwise reset() would free that block a second time.
                        r.reset(t);
                        allocated += vl - pl;
                }
                memcpy(r.get() + k, value.get(), vl);
                k += vl;
                // Skips the placeholder in text. The inserted value is not scanned, so an '@' in
                // it can't trigger another lookup.
                f += pl;
        }

        r.get()[k] = 0;
        return TAKE_PTR(r);
}

// Growing strings in place

char *strextend_with_separator_internal(char **x, const char *separator, ...) {
        // Appends the NULL-terminated argument list to *x, with the separator between pieces.
        // Returns the end of the new string, not its start, and NULL on failure with *x unchanged.
        // The arguments must not point into *x, since they are read again after realloc() may have
        // moved it.
        assert_se(x);

        size_t f = *x ? strlen(*x) : 0, l = f, l_separator = separator ? strlen(separator) : 0;
        // A separator goes in front of the first piece only if *x already has text: *x "a" with
        // "b", "c" and separator "," gives "a,b,c", but an empty *x gives "b,c".
        bool need_separator = f > 0;
        va_list ap;

        va_start(ap, separator);
        for (const char *t = va_arg(ap, const char *); t; t = va_arg(ap, const char *)) {
                size_t n = strlen(t);
                if (need_separator) {
                        if (n > SIZE_MAX - l_separator) {
                                va_end(ap);
                                return nullptr;
                        }
                        n += l_separator;
                }
                if (n > SIZE_MAX - 1 - l) {
                        va_end(ap);
                        return nullptr;
                }
                l += n;
                need_separator = true;
        }
        va_end(ap);

        // Powers of two keep repeated appends to the same string cheap.
        size_t a = power_of_two_size(l + 1);
        if (a == 0)
                return nullptr;
        char *nr = static_cast<char *>(realloc(*x, a));
        if (!nr)
                return nullptr;

        *x = nr;
        char *p = nr + f;
        // The copying pass has to start from the same state as the counting pass, or the number of
        // separators would differ from the space reserved.
        need_separator = f > 0;

        va_start(ap, separator);
        for (const char *t = va_arg(ap, const char *); t; t = va_arg(ap, const char *)) {
                if (need_separator)
                        p = static_cast<char *>(mempcpy(p, separator ?: "", l_separator));
                p = stpcpy(p, t);
                need_separator = true;
        }
        va_end(ap);

        *p = 0;
        // Checks that the two passes agreed on the length.
        assert_se(p == nr + l);
        return p;
}

// Appends at most l bytes of s, stopping at a NUL; SIZE_MAX means all of s. Returns the new *x, or
// NULL when memory runs out, in which case an existing *x is kept.
char *strextendn(char **x, const char *s, size_t l) {
        assert_se(x);
        assert_se(s || l == 0);

        if (l == SIZE_MAX)
                l = strlen(s);
        else if (l > 0)
                l = strnlen(s, l);

        // Even with nothing to append, a NULL *x becomes an empty string, so success always leaves
        // a string behind.
        if (l == 0) {
                if (!*x)
                        *x = strdup("");
                return *x;
        }

        size_t q = *x ? strlen(*x) : 0;
        if (l > SIZE_MAX - 1 - q)
                return nullptr;
        char *m = static_cast<char *>(realloc(*x, q + l + 1));
        if (!m)
                return nullptr;
        memcpy(m + q, s, l);
        m[q + l] = 0;
        return *x = m;
}

// Appends formatted text to *x, preceded by separator when *x already has text. Returns 0 or
// -ENOMEM. The arguments must not point into *x, because it is written and may move before they
// are formatted.
int strextendf_with_separator(char **x, const char *separator, const char *format, ...) {
        size_t m = 0, a = 0, avail = 0;
        bool was_null = !*x;
        // An empty *x gets no separator, just like a NULL one.
        size_t l_separator = *x && **x && separator ? strlen(separator) : 0;
        va_list ap;
        int l;

        // Format straight into the slack of the current allocation where it has room; otherwise
        // grow by 64 bytes first, and only if that is still too small, to the exact size.
        if (*x) {
                // m is the length of the existing text, a the real size of the allocation and
                // avail the bytes free behind the existing NUL.
                m = strlen(*x);
                a = malloc_usable_size(*x);
                assert_se(a >= m + 1);
                *x = expand_to_usable(*x, a);
                avail = a - (m + 1);
        }

        // A NULL *x has avail 0 and so takes this branch too, which guarantees a buffer for the
        // first formatting attempt.
        if (avail < l_separator + 17) {
                if (m > SIZE_MAX - 64 - l_separator)
                        return -ENOMEM;
                char *n = static_cast<char *>(realloc(*x, m + l_separator + 64));
                if (!n)
                        return -ENOMEM;
                a = malloc_usable_size(n);
                *x = expand_to_usable(n, a);
        }

        memcpy_safe(*x + m, separator, l_separator);

        // The list is started once per attempt, because vsnprintf() uses it up.
        va_start(ap, format);
        l = vsnprintf(*x + m + l_separator, a - m - l_separator, format, ap);
        va_end(ap);
        assert_se(l >= 0);

        // vsnprintf() returns the length without the NUL, so equality already means the last
        // character was cut off.
        if (static_cast<size_t>(l) < a - m - l_separator) {
                // It fitted: give back the slack, but a failing shrink is harmless.
                if (char *n = static_cast<char *>(realloc(*x, m + l_separator + static_cast<size_t>(l) + 1)))
                        *x = n;
                return 0;
        }

        // l is now the length the full output needs, so the second attempt gets exactly that much
        // plus the NUL.
        char *n = static_cast<char *>(realloc(*x, m + l_separator + static_cast<size_t>(l) + 1));
        if (!n) {
                // Leave *x as it was: the separator may already have been copied in.
                if (was_null) {
                        free(*x);
                        *x = nullptr;
                } else
                        (*x)[m] = 0;
                return -ENOMEM;
        }
        *x = n;

        va_start(ap, format);
        l = vsnprintf(*x + m + l_separator, static_cast<size_t>(l) + 1, format, ap);
        va_end(ap);
        assert_se(l >= 0);
        return 0;
}

// Grows the allocation to at least l bytes and zeroes everything behind the string. It never
// shrinks, and returns early when the string with its NUL already takes l bytes.
int strgrowpad0(char **s, size_t l) {
        assert_se(s);

        // Only the string and its NUL count as present, since the true size of the allocation
        // isn't known here. A NULL *s starts from 0 bytes, so the whole new block is zeroed.
        size_t sz = *s ? strlen(*s) + 1 : 0;
        if (sz >= l)
                return 0;

        char *q = static_cast<char *>(realloc(*s, l));
        if (!q)
                return -ENOMEM;
        memset(q + sz, 0, l - sz);
        *s = q;
        return 0;
}

// Sets *p to a copy of s. Returns 1 when *p changed, 0 when it already had that value and -ENOMEM
// with *p untouched.
int free_and_strdup(char **p, const char *s) {
        assert_se(p);

        // The pointer comparison also covers both being NULL.
        if (*p == s || (*p && s && streq(*p, s)))
                return 0;

        // Copy before freeing: s may point into *p.
        char *t = nullptr;
        if (s) {
                t = strdup(s);
                if (!t)
                        return -ENOMEM;
        }
        free(*p);
        *p = t;
        return 1;
}

// Like free_and_strdup(), but takes at most l bytes of s, which need not be NUL-terminated within
// them.
int free_and_strndup(char **p, const char *s, size_t l) {
        assert_se(p);
        assert_se(s || l == 0);

        if (!*p && !s)
                return 0;
        if (*p && s) {
                // Compares against the part of s that would be copied: with *p "abc", s "abcdef"
                // and l 3 nothing changes.
                size_t n = strnlen(s, l);
                if (strlen(*p) == n && memcmp(*p, s, n) == 0)
                        return 0;
        }

        // The copy comes before the free for the same reason as in free_and_strdup(). A NULL s
        // leaves t NULL and so clears *p.
        char *t = nullptr;
        if (s) {
                t = strndup(s, l);
                if (!t)
                        return -ENOMEM;
        }
        free(*p);
        *p = t;
        return 1;
}

// Returns 1 for a string and 0 for NULL, so callers can tell the two apart without looking at the
// output. ret may be NULL to ask only that.
int strdup_to_full(char **ret, const char *s) {
        if (!s) {
                if (ret)
                        *ret = nullptr;
                return 0;
        }
        if (ret) {
                char *t = strdup(s);
                if (!t)
                        return -ENOMEM;
                *ret = t;
        }
        return 1;
}

// Trimming and cutting

char *delete_chars(char *s, const char *bad) {
        if (!s)
                return nullptr;
        if (!bad)
                bad = WHITESPACE;

        // Compacts in place: t never gets ahead of f, so no byte is overwritten before it has been
        // read.
        char *t = s;
        for (char *f = s; *f; f++)
                if (!strchr(bad, *f))
                        *t++ = *f;
        *t = 0;
        return s;
}

char *delete_trailing_chars(char *s, const char *bad) {
        if (!s)
                return nullptr;

        s[strlen(s) - strspn_from_end(s, bad ?: WHITESPACE)] = 0;
        return s;
}

char *strstrip(char *s) {
        if (!s)
                return nullptr;

        // Cuts the end in place but skips the front by returning a later address. The result may
        // therefore not be the start of the allocation, and must not be passed to free() in place
        // of s.
        delete_trailing_chars(s, WHITESPACE);
        return s + strspn(s, WHITESPACE);
}

char *truncate_nl_full(char *s, size_t *ret_len) {
        assert_se(s);

        // strcspn() gives the full length when there is no line break, so the store then only
        // rewrites the existing NUL.
        size_t n = strcspn(s, "\n\r");
        s[n] = 0;
        if (ret_len)
                *ret_len = n;
        return s;
}

char *strshorten(char *s, size_t l) {
        assert_se(s);

        // Lengths this large can't cut anything, and l + 1 below must not wrap around.
        if (l >= SIZE_MAX - 1)
                return s;
        // Looks at no more than l + 1 bytes, so a long string isn't scanned to its end. A string
        // of exactly l characters is left alone.
        if (strnlen(s, l + 1) > l)
                s[l] = 0;
        return s;
}

char *string_erase(char *s) {
        if (!s)
                return nullptr;

        // Uses an explicit erase because a plain memset() before a free could be optimized away.
        // Only the bytes up to the first NUL are cleared.
        explicit_bzero_safe(s, strlen(s));
        return s;
}

char *string_replace_char(char *s, char old_ch, char new_ch) {
        assert_se(s);
        // strchr() finds the terminator when asked for NUL, so a zero old_ch would overwrite it
        // and run on past the string.
        assert_se(old_ch != 0);
        assert_se(new_ch != 0);
        assert_se(old_ch != new_ch);

        for (char *p = strchr(s, old_ch); p; p = strchr(p + 1, old_ch))
                *p = new_ch;
        return s;
}

char *ascii_strlower(char *s) {
        assert_se(s);

        for (char *p = s; *p; p++)
                *p = ascii_tolower(*p);
        return s;
}

char *ascii_strupper(char *s) {
        assert_se(s);

        for (char *p = s; *p; p++)
                *p = ascii_toupper(*p);
        return s;
}

char *ascii_strlower_n(char *s, size_t n) {
        assert_se(s || n == 0);

        // Works on a byte count and does not stop at NUL, unlike ascii_strlower().
        for (size_t i = 0; i < n; i++)
                s[i] = ascii_tolower(s[i]);
        return s;
}

// Case, comparison and search

char ascii_tolower(char c) {
        // Only A to Z change, whatever the locale; every other byte, including those of UTF-8
        // text, is returned as it is.
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char ascii_toupper(char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares exactly n bytes without regard to ASCII case. Equal NULs don't end the comparison, so
// both buffers must be readable up to the first difference or for n bytes.
int ascii_strcasecmp_n(const char *a, const char *b, size_t n) {
        for (size_t i = 0; i < n; i++) {
                // Bytes are compared as unsigned, so those from 128 up sort after ASCII whether or
                // not char is signed.
                unsigned char x = static_cast<unsigned char>(ascii_tolower(a[i])),
                              y = static_cast<unsigned char>(ascii_tolower(b[i]));
                if (x != y)
                        return static_cast<int>(x) - static_cast<int>(y);
        }
        return 0;
}

int ascii_strcasecmp_nn(const char *a, size_t na, const char *b, size_t nb) {
        if (int r = ascii_strcasecmp_n(a, b, std::min(na, nb)); r != 0)
                return r;
        // With equal common parts the shorter one sorts first, so "AB" comes before "abc".
        return CMP(na, nb);
}

char *startswith_no_case(const char *s, const char *prefix) {
        assert_se(s);
        assert_se(prefix);

        // Stops at the first difference, so a shorter s is never read past its NUL.
        size_t l = strlen(prefix);
        if (ascii_strcasecmp_n(s, prefix, l) != 0)
                return nullptr;
        return const_cast<char *>(s) + l;
}

char *endswith(const char *s, const char *suffix) {
        assert_se(s);
        assert_se(suffix);

        size_t sl = strlen(s), pl = strlen(suffix);
        // The length test must come first: without it, s + sl - pl would point before the start of
        // s.
        if (pl > sl || memcmp(s + sl - pl, suffix, pl) != 0)
                return nullptr;
        return const_cast<char *>(s) + sl - pl;
}

char *endswith_no_case(const char *s, const char *suffix) {
        assert_se(s);
        assert_se(suffix);

        size_t sl = strlen(s), pl = strlen(suffix);
        if (pl > sl || ascii_strcasecmp_n(s + sl - pl, suffix, pl) != 0)
                return nullptr;
        return const_cast<char *>(s) + sl - pl;
}

// Returns the text behind word and the whitespace after it, or NULL when s doesn't start with that
// whole word. "foo  bar" with "foo" gives "bar", "foobar" gives NULL and "foo" alone gives the
// empty rest.
char *first_word(const char *s, const char *word) {
        assert_se(s);
        assert_se(word);

        if (!*word)
                return const_cast<char *>(s);

        const char *p = startswith(s, word);
        if (!p)
                return nullptr;
        if (!*p)
                return const_cast<char *>(p);

        size_t ws = strspn(p, WHITESPACE);
        if (ws == 0)
                return nullptr;
        return const_cast<char *>(p + ws);
}

// Returns the position just behind needle in the first line that starts with it, not the start of
// that line.
char *find_line_startswith(const char *haystack, const char *needle) {
        assert_se(haystack);
        assert_se(needle);

        for (const char *p = haystack;;) {
                if (char *e = startswith(p, needle))
                        return e;
                p = strchr(p, '\n');
                if (!p)
                        return nullptr;
                p++;
        }
}

char *strrstr(const char *haystack, const char *needle) {
        if (!haystack || !needle)
                return nullptr;
        // An empty needle matches last at the very end, so the address of the NUL is returned.
        if (!*needle)
                return const_cast<char *>(haystack) + strlen(haystack);

        const char *last = nullptr;
        // Advances by one byte rather than by the needle's length, so overlapping matches count:
        // the last "aa" in "aaa" is at offset 1.
        for (const char *p = strstr(haystack, needle); p; p = strstr(p + 1, needle))
                last = p;
        return const_cast<char *>(last);
}

bool chars_intersect(const char *a, const char *b) {
        assert_se(a);
        assert_se(b);

        for (const char *p = a; *p; p++)
                if (strchr(b, *p))
                        return true;
        return false;
}

size_t strspn_from_end(const char *s, const char *accept) {
        if (isempty(s) || isempty(accept))
                return 0;

        size_t n = 0;
        // p[-1] is the character before the position reached, so the loop never asks strchr()
        // about the terminator, which it would find in any set.
        for (const char *p = s + strlen(s); p > s && strchr(accept, p[-1]); p--)
                n++;
        return n;
}

bool string_is_safe(const char *s) {
        if (!s)
                return false;

        // Refuses control characters, backslashes and both kinds of quotes; an empty string is
        // accepted.
        for (const char *p = s; *p; p++)
                if (byte_is_cc(*p) || strchr("\\\"'", *p))
                        return false;
        return true;
}

bool string_has_cc(const char *s, const char *ok) {
        if (!s)
                return false;

        // Control characters listed in ok are tolerated; a NULL ok tolerates none.
        for (const char *p = s; *p; p++)
                if (byte_is_cc(*p) && !(ok && strchr(ok, *p)))
                        return true;
        return false;
}

bool streq_skip_trailing_chars(const char *a, const char *b, const char *ok) {
        if (!a || !b)
                return !a && !b;
        if (!ok)
                ok = WHITESPACE;

        // Compares only what remains once trailing characters from ok are left out, without
        // changing either string: "abc \n" equals "abc", but leading whitespace still counts.
        size_t la = strlen(a) - strspn_from_end(a, ok), lb = strlen(b) - strspn_from_end(b, ok);
        return la == lb && memcmp(a, b, la) == 0;
}

// Extracts line i, counted from 0. Returns 1 when text follows that line and 0 when it is the last
// or lies past the end, where the result is an empty string. A NULL result with 0 means that s
// itself is the line.
int string_extract_line(const char *s, size_t i, char **ret) {
        assert_se(s);
        assert_se(ret);

        const char *p = s;
        for (size_t c = 0;; c++) {
                const char *q = strchr(p, '\n');

                if (c == i) {
                        if (q) {
                                char *m = strndup(p, static_cast<size_t>(q - p));
                                if (!m)
                                        return -ENOMEM;
                                *ret = m;
                                return q[1] != 0;
                        }
                        // A single-line input is its own line 0: spare the copy.
                        if (p == s) {
                                *ret = nullptr;
                                return 0;
                        }
                        char *m = strdup(p);
                        if (!m)
                                return -ENOMEM;
                        *ret = m;
                        return 0;
                }

                if (!q) {
                        char *m = strdup("");
                        if (!m)
                                return -ENOMEM;
                        *ret = m;
                        return 0;
                }
                p = q + 1;
        }
}

int string_contains_word_strv(const char *s, const char *separators, char **words, const char **ret_word) {
        assert_se(s);

        // Given separators keep empty fields, so an empty entry in words can match; the default
        // splitting on whitespace does not request them.
        ExtractFlags flags = separators ? EXTRACT_EMPTY_FIELDS : static_cast<ExtractFlags>(0);
        for (const char *p = s;;) {
                OwnedStr w;
                int r = extract_first_word(&p, w.put(), separators, flags);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                // The word handed back is the entry of words, not the extracted copy w, which is
                // freed at the end of each round.
                for (char *k : strv_range(words))
                        if (streq(k, w.get())) {
                                if (ret_word)
                                        *ret_word = k;
                                return 1;
                        }
        }

        if (ret_word)
                *ret_word = nullptr;
        return 0;
}

bool is_valid_version_char(char c) {
        return ascii_isalnum(c) || IN_SET(c, '~', '^', '.', '-');
}

bool version_is_valid(const char *s) {
        // The empty string is refused here because in_charset() would accept it.
        if (isempty(s) || !filename_part_is_valid(s))
                return false;
        return in_charset(s, ".,_-+");
}

bool version_is_valid_versionspec(const char *s) {
        if (!filename_part_is_valid(s))
                return false;
        return in_charset(s, "-.~^");
}

// Compares versions segment by segment and returns -1, 0 or 1. NULL counts as the empty string.
// Ascending examples: "1~rc1", "1", "1-1", "1^1", "1.1".
int strverscmp_improved(const char *a, const char *b) {
        a = a ?: "";
        b = b ?: "";

        for (;;) {
                // Characters with no meaning in a version only separate segments, so "1_2" and
                // "1+2" compare equal.
                while (*a && !is_valid_version_char(*a))
                        a++;
                while (*b && !is_valid_version_char(*b))
                        b++;

                // '~' sorts before everything, even before the end of the other string.
                if (*a == '~' || *b == '~') {
                        if (*a != '~')
                                return 1;
                        if (*b != '~')
                                return -1;
                        a++, b++;
                }

                // This must follow the '~' test: "1.0.1" is newer than "1.0" because it goes on,
                // but "1.0~rc1" is older although it is longer.
                if (!*a || !*b)
                        return CMP(*a != 0, *b != 0);

                // The order of this list is the ranking: the side holding the separator is older
                // than one holding anything else still to come. So '-' sorts below '^' and '^'
                // below '.', and "123.a" is older than "123a".
                for (char c : {'-', '^', '.'}) {
                        if (*a == c || *b == c) {
                                if (*a != c)
                                        return 1;
                                if (*b != c)
                                        return -1;
                                a++, b++;
                        }
                }

                if (ascii_isdigit(*a) || ascii_isdigit(*b)) {
                        // A number is newer than letters in the same place, so "1.1" is newer than
                        // "1.a".
                        if (!ascii_isdigit(*a))
                                return -1;
                        if (!ascii_isdigit(*b))
                                return 1;

                        // With leading zeros gone, the number with more digits is the larger, and
                        // equal lengths compare bytewise. "10" beats "9" by length and "007"
                        // equals "7"; numbers of any length work as nothing is converted.
                        while (*a == '0')
                                a++;
                        while (*b == '0')
                                b++;
                        size_t na = strspn(a, DIGITS), nb = strspn(b, DIGITS);
                        if (na != nb)
                                return CMP(na, nb);
                        if (int r = memcmp(a, b, na); r != 0)
                                return CMP(r, 0);
                        a += na, b += nb;
                        continue;
                }

                // Letters compare by byte value, so upper case sorts before lower case; when one
                // run starts with the other, the longer is newer. Two empty runs leave both
                // positions unchanged for the next round.
                size_t na = strspn(a, LETTERS), nb = strspn(b, LETTERS);
                if (int r = memcmp(a, b, std::min(na, nb)); r != 0)
                        return CMP(r, 0);
                if (na != nb)
                        return CMP(na, nb);
                a += na, b += nb;
        }
}

// Counts the insertions, deletions, substitutions and swaps of neighbouring characters that turn x
// into y; NULL counts as empty. "ab" and "ba" have distance 1. Works on bytes, so a multibyte
// character can count more than once. -ENOMEM is the only negative result.
ssize_t strlevenshtein(const char *x, const char *y) {
        size_t xl = x ? strlen(x) : 0, yl = y ? strlen(y) : 0;

        if (xl == 0)
                return static_cast<ssize_t>(yl);
        if (yl == 0)
                return static_cast<ssize_t>(xl);
        if (streq(x, y))
                return 0;

        // Rows i-2, i-1 and i of the distance matrix; the transposition step needs the oldest.
        Owned<size_t, free> t0{static_cast<size_t *>(calloc(yl + 1, sizeof(size_t)))};
        Owned<size_t, free> t1{static_cast<size_t *>(calloc(yl + 1, sizeof(size_t)))};
        Owned<size_t, free> t2{static_cast<size_t *>(calloc(yl + 1, sizeof(size_t)))};
        if (!t0 || !t1 || !t2)
                return -ENOMEM;

        size_t *prev2 = t0.get(), *prev = t1.get(), *cur = t2.get();
        // Row 0: making the first j characters of y from nothing takes j insertions.
        for (size_t j = 0; j <= yl; j++)
                prev[j] = j;

        for (size_t i = 1; i <= xl; i++) {
                cur[0] = i;
                for (size_t j = 1; j <= yl; j++) {
                        size_t cost = x[i - 1] != y[j - 1];
                        // The three candidates drop a character of x, insert one of y, or match
                        // the two, which costs 1 only if they differ.
                        size_t d = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
                        if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                                d = std::min(d, prev2[j - 2] + 1);
                        cur[j] = d;
                }
                // Rotates the rows without copying: the newest becomes prev, prev becomes prev2
                // and the oldest is reused for cur. The answer is therefore in prev after the
                // loop.
                std::swap(prev2, prev);
                std::swap(prev, cur);
        }

        return static_cast<ssize_t>(prev[yl]);
}

// Copying into fixed buffers

size_t strnpcpy_full(char **dest, size_t size, const char *src, size_t len, bool *ret_truncated) {
        assert_se(dest);
        assert_se(src || len == 0);

        // Copies what fits and moves *dest to the new NUL, so calls can be chained with the
        // returned size. "abc" into 8 bytes leaves 5, the NUL's byte included; into 3 bytes it
        // stores "ab" and leaves 0.
        bool truncated = false;
        if (size == 0)
                truncated = len > 0;
        else if (len < size) {
                memcpy_safe(*dest, src, len);
                (*dest)[len] = 0;
                *dest += len;
                size -= len;
        } else {
                memcpy(*dest, src, size - 1);
                (*dest)[size - 1] = 0;
                *dest += size - 1;
                truncated = true;
        }

        // A size of 0 turns the following calls of a chain into no-ops, so nothing is added after
        // a cut.
        if (truncated)
                size = 0;
        if (ret_truncated)
                *ret_truncated = truncated;
        return size;
}

size_t strpcpy_full(char **dest, size_t size, const char *src, bool *ret_truncated) {
        assert_se(src);

        return strnpcpy_full(dest, size, src, strlen(src), ret_truncated);
}

size_t strpcpyf_full(char **dest, size_t size, bool *ret_truncated, const char *format, ...) {
        assert_se(dest);
        assert_se(format);

        // Shares the size convention of strnpcpy_full(), but when the output is cut *dest stays at
        // the start of the text; the returned 0 keeps chained calls from writing there.
        va_list ap;
        va_start(ap, format);
        int i = vsnprintf(*dest, size, format, ap);
        va_end(ap);

        bool truncated;
        if (i < 0) {
                // The C library could not format it (too long, bad multibyte text): nothing counts as
                // written, and *dest must not move backwards.
                if (size > 0)
                        **dest = 0;
                truncated = true;
                size = 0;
        } else if (static_cast<size_t>(i) < size) {
                *dest += i;
                size -= static_cast<size_t>(i);
                truncated = false;
        } else {
                // This is also reached with size 0, where empty output has lost nothing.
                truncated = i > 0;
                size = 0;
        }

        if (ret_truncated)
                *ret_truncated = truncated;
        return size;
}

static size_t strpcpyl_v(char **dest, size_t size, bool *ret_truncated, const char *src, va_list ap) {
        bool truncated = false;

        for (const char *t = src; t; t = va_arg(ap, const char *)) {
                bool tr;
                size = strpcpy_full(dest, size, t, &tr);
                // Truncation is accumulated because an empty piece after a cut one reports none of
                // its own.
                truncated = truncated || tr;
        }

        if (ret_truncated)
                *ret_truncated = truncated;
        return size;
}

size_t strpcpyl_full(char **dest, size_t size, bool *ret_truncated, const char *src, ...) {
        va_list ap;
        va_start(ap, src);
        size = strpcpyl_v(dest, size, ret_truncated, src, ap);
        va_end(ap);
        return size;
}

size_t strnscpy_full(char *dest, size_t size, const char *src, size_t len, bool *ret_truncated) {
        // dest is this function's own copy, so the advance is dropped and the caller's pointer
        // stays at the start of the buffer.
        return strnpcpy_full(&dest, size, src, len, ret_truncated);
}

size_t strscpy_full(char *dest, size_t size, const char *src, bool *ret_truncated) {
        return strpcpy_full(&dest, size, src, ret_truncated);
}

size_t strscpyl_full(char *dest, size_t size, bool *ret_truncated, const char *src, ...) {
        va_list ap;
        va_start(ap, src);
        size = strpcpyl_v(&dest, size, ret_truncated, src, ap);
        va_end(ap);
        return size;
}
