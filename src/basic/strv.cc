// String vectors: NULL-terminated arrays of heap strings that own their strings.
#include "strv.h"

#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "alloc-util.h"
#include "env-util.h"
#include "escape.h"
#include "fileio.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "set.h"
#include "string-util.h"
#include "utf8.h"

namespace {

// Both characters count as line ends, for the splitting in strv_split_newlines_full() and for the
// line breaking in rebreak_one().
constexpr const char *kNewline = "\n\r";

// Makes room in l (n elements) for k more and the terminating NULL: n + k + 1 pointers rounded up
// to a power of two, at least 2. A block that is already big enough is kept. Returns the array,
// or NULL (l untouched) on overflow or exhausted memory.
char **strv_grow(char **l, size_t n, size_t k) {
        // Tested by subtraction, because n + k + 1 itself could wrap to a small number and yield
        // an array too short for its elements.
        if (k > SIZE_MAX - 1 - n)
                return nullptr;
        // With n = 3 and k = 1, need is 5 and cap goes 2, 4, 8. The array then has room for 7
        // strings and the NULL, so the next three single appends need no new block.
        size_t need = n + k + 1, cap = 2;
        while (cap < need) {
                // Doubling past this point would wrap cap to 0, and the loop would never end.
                if (cap > SIZE_MAX / 2)
                        return nullptr;
                cap *= 2;
        }
        if (cap > SIZE_MAX / sizeof(char *))
                return nullptr;

        // The allocator is asked for the real size of the block, so no capacity has to be stored
        // beside the vector. This is why l must be the start of a heap block, never a pointer into
        // the middle of one such as strv_skip() may return.
        if (l && malloc_usable_size(l) >= cap * sizeof(char *))
                return l;
        return static_cast<char **>(realloc(l, cap * sizeof(char *)));
}

// Appends to *l so that the vector either takes all of a call's additions or is left as it was:
// until commit(), the destructor frees what was added and restores the old end.
class StrvAppend {
      public:
        // n0_ remembers the old end for the rollback, while n_ follows the current end. The vector
        // is measured here once, so the caller must not change it by other means while this object
        // lives.
        explicit StrvAppend(char ***l) : l_(l), was_null_(!*l), n0_(strv_length(*l)), n_(n0_) {}
        StrvAppend(const StrvAppend &) = delete;
        StrvAppend &operator=(const StrvAppend &) = delete;
        ~StrvAppend() {
                if (committed_)
                        return;
                // The copies undone may be of secrets: they are erased, as their originals would be.
                for (size_t i = n0_; i < n_; i++)
                        erase_and_free((*l_)[i]);
                // A vector that was NULL goes back to NULL, not to an allocated empty array. If
                // reserve() failed, *l_ is still NULL and the free() does nothing.
                if (was_null_) {
                        free(*l_);
                        *l_ = nullptr;
                } else if (n_ > n0_)
                        (*l_)[n0_] = nullptr;
        }

        // Room for k more elements.
        int reserve(size_t k) {
                // The old block may be gone once this succeeds, so the new one is stored in *l_
                // right away. A later rollback shortens the vector but keeps the larger block.
                char **c = strv_grow(*l_, n_, k);
                if (!c)
                        return -ENOMEM;
                c[n_] = nullptr; // a new array has no terminator yet
                *l_ = c;
                return 0;
        }
        // Takes s; the room must have been reserved.
        void add(char *s) {
                (*l_)[n_++] = s;
                (*l_)[n_] = nullptr;
        }
        // Still valid after commit(), which changes neither count.
        size_t added() const { return n_ - n0_; }
        void commit() { committed_ = true; }

      private:
        char ***l_;
        bool was_null_, committed_ = false;
        size_t n0_, n_;
};

// The strings of l[0, n) that a de-duplicating walk keeps: scanned while few, looked up in a set once more
// than a few are expected, so that a long list costs linear time, not its square.
class KeptStrings {
      public:
        // Callers that do not filter pass 0 for expected and so never pay for a set. With 32 or
        // fewer strings expected the scan is used, from 33 on the set.
        KeptStrings(char *const *l, size_t n, size_t expected) : l_(l), n_(n) {
                if (expected <= 32)
                        return;
                set_.reset(set_new(&string_hash_ops));
                // The loop also stops when set_ becomes empty, which add_to_set() brings about
                // when an insertion fails.
                for (size_t i = 0; i < n && set_; i++)
                        add_to_set(l[i]);
        }
        // The set and the scan give the same answer, so running out of memory costs time here but
        // never changes a result.
        bool contains(const char *s) const {
                if (set_)
                        return set_contains(set_.get(), s);
                for (size_t i = 0; i < n_; i++)
                        if (streq(l_[i], s))
                                return true;
                return false;
        }
        // l[n] (the same array, grown by one) is s now.
        void add(char *const *l, const char *s) {
                // The array pointer and the count are kept current even while the set is in use,
                // since the scan over them must be able to take over at any moment.
                l_ = l;
                n_++;
                if (set_)
                        add_to_set(s);
        }

      private:
        void add_to_set(const char *s) {
                if (set_put(set_.get(), s) < 0)
                        set_.reset(); // out of memory: the scan decides
        }
        // Borrowed, like the strings in the set: the array and its strings must outlive this
        // object, and nothing here frees them.
        char *const *l_;
        size_t n_;
        OwnedSet set_;
};

// Folds A to Z by hand, so the result does not depend on the locale. Other bytes, those of
// multi-byte UTF-8 characters included, must match exactly: "Foo" equals "fOO", but two cases of
// an accented letter differ.
bool ascii_caseeq(const char *a, const char *b) {
        for (;; a++, b++) {
                char x = *a, y = *b;
                if (x >= 'A' && x <= 'Z')
                        x = static_cast<char>(x - 'A' + 'a');
                if (y >= 'A' && y <= 'Z')
                        y = static_cast<char>(y - 'A' + 'a');
                if (x != y)
                        return false;
                // x equals y here, so a zero means that both strings ended together.
                if (!x)
                        return true;
        }
}

} // namespace

// Returns NULL in every case, so that a caller can free and clear its variable in one assignment.
char **strv_free(char **l) {
        if (!l)
                return nullptr;
        for (char *k : strv_range(l))
                free(k);
        free(l);
        return nullptr;
}

char **strv_free_erase(char **l) {
        if (!l)
                return nullptr;
        for (char *k : strv_range(l))
                erase_and_free(k);
        free(l);
        return nullptr;
}

void strv_freep(char ***p) {
        *p = strv_free(*p);
}

void strv_free_erasep(char ***p) {
        *p = strv_free_erase(*p);
}

// Frees n vectors and the array that holds them. Each vector may be NULL, and strvs itself may be
// NULL if n is 0.
void strv_free_many(char ***strvs, size_t n) {
        assert_se(strvs || n == 0);

        for (size_t i = 0; i < n; i++)
                strv_free(strvs[i]);
        free(strvs);
}

// A NULL vector counts as empty. The length is found by walking to the terminator, which is why
// the functions that append in a loop carry a count along.
size_t strv_length(char *const *l) {
        size_t n = 0;
        if (!l)
                return 0;
        for (; *l; l++)
                n++;
        return n;
}

// A NULL argument ends the list, while STRV_IGNORE is skipped, so a caller can leave out an
// element in the middle. It is compared by address and must never be read as a string.
char **strv_new_ap(const char *x, va_list ap) {
        size_t n = 0;
        va_list aq;
        // The arguments are walked twice, first to count and then to copy. A va_list can be walked
        // once, so the count uses a copy.
        va_copy(aq, ap);
        for (const char *s = x; s; s = va_arg(aq, const char *))
                if (s != STRV_IGNORE)
                        n++;
        va_end(aq);

        // The zeroed array is a terminated vector at every moment of the copying. If a strdup()
        // fails, the owner frees exactly the strings copied so far.
        OwnedStrv l{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!l)
                return nullptr;
        size_t i = 0;
        for (const char *s = x; s; s = va_arg(ap, const char *)) {
                if (s == STRV_IGNORE)
                        continue;
                l.get()[i] = strdup(s);
                if (!l.get()[i])
                        return nullptr;
                i++;
        }
        return TAKE_PTR(l);
}

char **strv_new_internal(const char *x, ...) {
        va_list ap;
        va_start(ap, x);
        char **l = strv_new_ap(x, ap);
        va_end(ap);
        return l;
}

// Copies at most n strings. An n beyond the length is cut down to it, and a NULL l gives an
// allocated empty vector, so a NULL result means that memory ran out.
char **strv_copy_n(char *const *l, size_t n) {
        n = std::min(n, strv_length(l));
        OwnedStrv c{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!c)
                return nullptr;
        for (size_t i = 0; i < n; i++) {
                c.get()[i] = strdup(l[i]);
                if (!c.get()[i])
                        return nullptr;
        }
        return TAKE_PTR(c);
}

// Returns 1 with a copy, or 0 with *ret set to NULL if l is NULL or has no strings. On failure
// *ret is left alone.
int strv_copy_unless_empty(char *const *l, char ***ret) {
        assert_se(ret);

        if (strv_isempty(l)) {
                *ret = nullptr;
                return 0;
        }
        char **c = strv_copy(l);
        if (!c)
                return -ENOMEM;
        *ret = c;
        return 1;
}

// Takes ownership of value only on success; on failure the caller still owns it and both *l and *n
// are unchanged. A NULL value is a successful no-op.
int strv_push_with_size(char ***l, size_t *n, char *value) {
        assert_se(l);

        if (!value)
                return 0;

        // A count given by the caller saves walking the vector, so a loop of appends costs linear
        // time. It must be the true length, or SIZE_MAX for "not known yet", in which case it is
        // measured now and stored below.
        size_t m = n && *n != SIZE_MAX ? *n : strv_length(*l);
        char **c = strv_grow(*l, m, 1);
        if (!c)
                return -ENOMEM;
        c[m] = value;
        c[m + 1] = nullptr;
        *l = c;
        if (n)
                *n = m + 1;
        return 0;
}

// Unlike strv_push_with_size(), this takes value whatever happens: on failure the owner v frees
// it, so the caller must not touch it afterwards.
int strv_consume_with_size(char ***l, size_t *n, char *value) {
        OwnedStr v{value};
        if (int r = strv_push_with_size(l, n, v.get()); r < 0)
                return r;
        (void) TAKE_PTR(v);
        return 0;
}

int strv_extend_with_size(char ***l, size_t *n, const char *value) {
        if (!value)
                return 0;
        char *v = strdup(value);
        if (!v)
                return -ENOMEM;
        return strv_consume_with_size(l, n, v);
}

// Appends both strings or neither: the room for both is made before the first is stored. NULL
// strings are skipped, so with a NULL a and b = "x" the vector grows by one.
int strv_push_pair(char ***l, char *a, char *b) {
        assert_se(l);

        size_t k = !!a + !!b;
        if (k == 0)
                return 0;
        size_t n = strv_length(*l);
        char **c = strv_grow(*l, n, k);
        if (!c)
                return -ENOMEM;
        if (a)
                c[n++] = a;
        if (b)
                c[n++] = b;
        c[n] = nullptr;
        *l = c;
        return 0;
}

// Both strings are consumed in every case. On failure x and y free them; on success the vector
// owns them and the two owners must let go.
int strv_consume_pair(char ***l, char *a, char *b) {
        OwnedStr x{a}, y{b};
        if (int r = strv_push_pair(l, a, b); r < 0)
                return r;
        (void) TAKE_PTR(x);
        (void) TAKE_PTR(y);
        return 0;
}

int strv_extendf(char ***l, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        char *s;
        int r = vasprintf(&s, format, ap);
        va_end(ap);
        // After a failed vasprintf() the content of s is not defined, so r is tested before s is
        // used or freed.
        if (r < 0)
                return -ENOMEM;
        return strv_consume(l, s);
}

// Appends n separate copies of value, or none at all if one of them cannot be made.
int strv_extend_n(char ***l, const char *value, size_t n) {
        assert_se(l);

        if (!value || n == 0)
                return 0;

        StrvAppend a(l);
        if (int r = a.reserve(n); r < 0)
                return r;
        for (size_t i = 0; i < n; i++) {
                char *s = strdup(value);
                if (!s)
                        return -ENOMEM;
                a.add(s);
        }
        a.commit();
        return 0;
}

// The reverse of strv_new_ap(): here STRV_IGNORE ends the argument list and NULL is an element to
// skip. Without the end marker the walk would run past the arguments.
int strv_extend_many_internal(char ***l, const char *value, ...) {
        assert_se(l);

        size_t k = 0;
        va_list ap;
        va_start(ap, value);
        // Adds 1 for each non-NULL argument, so that the single reserve() below covers every add()
        // in the second walk.
        for (const char *s = value; s != STRV_IGNORE; s = va_arg(ap, const char *))
                k += !!s;
        va_end(ap);
        if (k == 0)
                return 0;

        StrvAppend a(l);
        if (int r = a.reserve(k); r < 0)
                return r;
        va_start(ap, value);
        for (const char *s = value; s != STRV_IGNORE; s = va_arg(ap, const char *)) {
                if (!s)
                        continue;
                char *c = strdup(s);
                if (!c) {
                        // Each va_start() needs its va_end() in the same function, on this early
                        // way out too. The copies made so far are undone by the destructor of a.
                        va_end(ap);
                        return -ENOMEM;
                }
                a.add(c);
        }
        va_end(ap);
        a.commit();
        return 0;
}

// Appends "lhs=rhs". A NULL rhs adds nothing, whereas an empty one adds "lhs=".
int strv_extend_assignment(char ***l, const char *lhs, const char *rhs) {
        assert_se(l);
        assert_se(lhs);

        if (!rhs)
                return 0;
        char *j = strjoin(lhs, "=", rhs);
        if (!j)
                return -ENOMEM;
        return strv_consume(l, j);
}

// A position beyond the end means the end. As with strv_push_with_size(), value changes owner only
// on success.
int strv_insert(char ***l, size_t position, char *value) {
        assert_se(l);

        if (!value)
                return 0;

        size_t n = strv_length(*l);
        position = std::min(position, n);
        char **c = strv_grow(*l, n, 1);
        if (!c)
                return -ENOMEM;
        // With 3 strings and position 1, two pointers move from slots 1 and 2 to 2 and 3. The
        // terminator is not moved along but written anew below. The ranges overlap, hence
        // memmove().
        memmove(c + position + 1, c + position, (n - position) * sizeof(char *));
        c[position] = value;
        c[n + 1] = nullptr;
        *l = c;
        return 0;
}

int strv_consume_prepend(char ***l, char *value) {
        OwnedStr v{value};
        if (int r = strv_insert(l, 0, v.get()); r < 0)
                return r;
        (void) TAKE_PTR(v);
        return 0;
}

int strv_prepend(char ***l, const char *value) {
        if (!value)
                return 0;
        char *v = strdup(value);
        if (!v)
                return -ENOMEM;
        return strv_consume_prepend(l, v);
}

// Appends copies of b's strings and returns how many were added, capped at INT_MAX. With
// filter_duplicates a string is skipped if *a has it already or an earlier one of b brought it. On
// failure *a keeps its old content.
int strv_extend_strv(char ***a, char *const *b, bool filter_duplicates) {
        assert_se(a);

        size_t k = strv_length(b);
        if (k == 0)
                return 0;

        StrvAppend app(a);
        if (int r = app.reserve(k); r < 0)
                return r;
        size_t n = strv_length(*a);
        // Built only after reserve(), which may move the array that it keeps a pointer to.
        KeptStrings kept(*a, n, filter_duplicates ? n + k : 0);
        for (size_t i = 0; i < k; i++) {
                if (filter_duplicates && kept.contains(b[i]))
                        continue;
                char *s = strdup(b[i]);
                if (!s)
                        return -ENOMEM;
                app.add(s);
                // s is the copy now owned by *a, not b's string, and it sits at the index where
                // KeptStrings expects its next element.
                kept.add(*a, s);
        }
        app.commit();
        return static_cast<int>(std::min(app.added(), static_cast<size_t>(INT_MAX)));
}

// Moves b's strings instead of copying them, and b is gone in every case, failure included.
// Extending {"x"} by {"x", "y", "y"} with the filter on gives {"x", "y"} and returns 1.
int strv_extend_strv_consume(char ***a, char **b, bool filter_duplicates) {
        assert_se(a);

        OwnedStrv owned_b{b};
        if (strv_isempty(b))
                return 0;

        if (strv_isempty(*a)) {
                // The result can be ignored: strv_uniq() works in place, so b and its owner still
                // point to the right array.
                if (filter_duplicates)
                        strv_uniq(b);
                // *a may be an allocated array without strings, which would leak if it were just
                // overwritten.
                strv_free(*a);
                *a = TAKE_PTR(owned_b);
                return static_cast<int>(std::min(strv_length(*a), static_cast<size_t>(INT_MAX)));
        }

        size_t n = strv_length(*a), k = strv_length(b);
        // The one step that can fail comes before any string changes hands. Until then owned_b can
        // still free b whole, and *a is as it was.
        char **c = strv_grow(*a, n, k);
        if (!c)
                return -ENOMEM;
        *a = c;

        size_t taken = 0;
        KeptStrings kept(c, n, filter_duplicates ? n + k : 0);
        for (size_t i = 0; i < k; i++) {
                // Only the strings moved so far and the old ones count: b's own tail is not in *a yet.
                if (filter_duplicates && kept.contains(b[i])) {
                        free(b[i]);
                        continue;
                }
                c[n++] = b[i];
                c[n] = nullptr;
                kept.add(c, b[i]);
                taken++;
        }
        // The strings now belong to *a or are freed: release only the array.
        free(TAKE_PTR(owned_b));
        return static_cast<int>(std::min(taken, static_cast<size_t>(INT_MAX)));
}

// Appends prefix + s + suffix for each s in b. This is not all or nothing: if memory runs out
// midway, the strings appended before stay in *a. A NULL suffix simply ends the arguments of
// strjoin().
int strv_extend_strv_biconcat(char ***a, const char *prefix, char *const *b, const char *suffix) {
        assert_se(a);

        size_t n = strv_length(*a);
        for (char *s : strv_range(b)) {
                char *v = strjoin(prefix ?: "", s, suffix);
                if (!v)
                        return -ENOMEM;
                if (int r = strv_consume_with_size(a, &n, v); r < 0)
                        return r;
        }
        return 0;
}

int strv_extend_strv_utf8_only(char ***a, char *const *b, bool filter_duplicates) {
        size_t k = strv_length(b);
        // This array borrows b's strings, so its owner frees the array alone. strv_extend_strv()
        // makes the copies that *a will own.
        Owned<char *, free> valid{static_cast<char **>(calloc(k + 1, sizeof(char *)))};
        if (!valid)
                return -ENOMEM;
        size_t i = 0;
        for (size_t j = 0; j < k; j++)
                if (utf8_is_valid(b[j]))
                        valid.get()[i++] = b[j];
        return strv_extend_strv(a, valid.get(), filter_duplicates);
}

// Frees every string equal to s and closes the gaps in place. The array is not shrunk and does not
// move, so callers may ignore the result.
char **strv_remove(char **l, const char *s) {
        if (!l)
                return nullptr;
        // t is the next slot to fill. It never passes the string being read, so no unread pointer
        // is overwritten.
        char **t = l;
        for (char *f : strv_range(l)) {
                if (streq(f, s))
                        free(f);
                else
                        *t++ = f;
        }
        *t = nullptr;
        return l;
}

// Keeps the first of equal strings and the order of the rest: {"b", "a", "b"} becomes {"b", "a"}.
// The array stays where it is.
char **strv_uniq(char **l) {
        if (!l)
                return nullptr;
        size_t n = 0;
        // Starts with nothing kept and the full length expected, so the choice between scan and
        // set is made before strings are dropped.
        KeptStrings kept(l, 0, strv_length(l));
        for (char *f : strv_range(l)) {
                if (kept.contains(f)) {
                        free(f);
                        continue;
                }
                // Must come before kept.add(), whose scan expects the string to be in the array
                // already.
                l[n++] = f;
                kept.add(l, f);
        }
        l[n] = nullptr;
        return l;
}

char **strv_sort(char **l) {
        size_t n = strv_length(l);
        if (n >= 2)
                qsort(l, n, sizeof(char *), str_compare);
        return l;
}

// Needs no KeptStrings: sorting puts equal strings side by side, so comparing each one with the
// last kept, *t, is enough.
char **strv_sort_uniq(char **l) {
        if (strv_isempty(l))
                return l;
        strv_sort(l);
        char **t = l;
        for (char *f : strv_range(l + 1)) {
                if (streq(f, *t))
                        free(f);
                else
                        *++t = f;
        }
        // t points to the last string kept, not behind it as in strv_remove(), so the terminator
        // goes one further.
        t[1] = nullptr;
        return l;
}

char **strv_reverse(char **l) {
        size_t n = strv_length(l);
        // Swaps from both ends towards the middle; with an odd count the middle string stays where
        // it is.
        for (size_t i = 0; i < n / 2; i++)
                std::swap(l[i], l[n - 1 - i]);
        return l;
}

// Returns a pointer into l itself, stopping at the terminator if n is too large. It must not be
// freed or grown; l remains the owner.
char **strv_skip(char **l, size_t n) {
        for (; l && n > 0 && *l; n--)
                l++;
        return l;
}

// The string returned still belongs to l and lives no longer than it does there.
char *strv_find(char *const *l, const char *name) {
        assert_se(name);

        for (char *s : strv_range(l))
                if (streq(s, name))
                        return s;
        return nullptr;
}

char *strv_find_case(char *const *l, const char *name) {
        assert_se(name);

        for (char *s : strv_range(l))
                if (ascii_caseeq(s, name))
                        return s;
        return nullptr;
}

char *strv_find_prefix(char *const *l, const char *prefix) {
        for (char *s : strv_range(l))
                if (startswith(s, prefix))
                        return s;
        return nullptr;
}

// Returns what follows the prefix, whereas strv_find_prefix() returns the whole string. For
// "user=joe" and the prefix "user=" the result is "joe".
char *strv_find_startswith(char *const *l, const char *prefix) {
        for (char *s : strv_range(l))
                if (char *e = startswith(s, prefix))
                        return e;
        return nullptr;
}

// The order of l decides, not the longest match: for "foobar" and {"foo", "foob"} the result is
// "bar".
char *startswith_strv(const char *s, char *const *l) {
        for (char *prefix : strv_range(l))
                if (char *e = startswith(s, prefix))
                        return e;
        return nullptr;
}

// Returns the place in s where the first matching suffix begins. An empty suffix matches
// everything and gives the end of s.
char *endswith_strv(const char *s, char *const *l) {
        std::string_view v(s);
        for (char *suffix : strv_range(l))
                if (v.ends_with(suffix))
                        return const_cast<char *>(s + v.size() - strlen(suffix));
        return nullptr;
}

// The order of needles sets the priority: the first needle with a value wins, wherever it stands
// in haystack.
char *strv_find_first_field(char *const *needles, char *const *haystack) {
        for (char *needle : strv_range(needles))
                if (char *v = strv_env_pairs_get(const_cast<char **>(haystack), needle))
                        return v;
        return nullptr;
}

// Named for the log record of its failure.
static const char *strv_find_closest_by_levenshtein(char *const *l, const char *name) {
        const char *best = nullptr;
        ssize_t best_distance = SSIZE_MAX;

        for (char *s : strv_range(l)) {
                ssize_t d = strlevenshtein(s, name);
                // One failed comparison ends the whole search without a result, even if a close
                // string was found before.
                if (d < 0) {
                        log_debug_errno(d, "Failed to determine Levenshtein distance between %s and %s: %m", s, name);
                        return nullptr;
                }
                // Strings more than 5 edits away are no match at all. The strict comparison keeps
                // the earlier of two equally close ones.
                if (d <= 5 && d < best_distance) {
                        best = s;
                        best_distance = d;
                }
        }
        return best;
}

// Prefers strings that begin with name, taking the one with the least text after it: for "sta" and
// {"status", "start"} the rests are 3 and 2 long, so "start" wins. Edit distance is tried only if
// no string begins with name.
const char *strv_find_closest(char *const *l, const char *name) {
        assert_se(name);

        const char *best = nullptr;
        size_t best_rest = SIZE_MAX;
        for (char *s : strv_range(l)) {
                const char *e = startswith(s, name);
                if (!e)
                        continue;
                size_t rest = strlen(e);
                if (rest < best_rest) {
                        best = s;
                        best_rest = rest;
                }
        }
        if (best)
                return best;
        return strv_find_closest_by_levenshtein(l, name);
}

// Stops at the first pattern that matches and stores its index. Without a match the index becomes
// SIZE_MAX, so *ret_index is set either way.
bool strv_fnmatch_full(char *const *patterns, const char *s, int flags, size_t *ret_index) {
        for (size_t i = 0; patterns && patterns[i]; i++)
                if (fnmatch(patterns[i], s, flags) == 0) {
                        if (ret_index)
                                *ret_index = i;
                        return true;
                }
        if (ret_index)
                *ret_index = SIZE_MAX;
        return false;
}

// Compares each string with those after it, which takes quadratic time but no memory.
bool strv_is_uniq(char *const *l) {
        for (; l && *l; l++)
                if (strv_find(l + 1, *l))
                        return false;
        return true;
}

bool strv_overlap(char *const *a, char *const *b) {
        for (char *s : strv_range(a))
                if (strv_find(b, s))
                        return true;
        return false;
}

// Compares the vectors as sets, so repeats do not count either: {"a", "a", "b"} equals {"b", "a"}.
// Both directions are needed, since the first loop alone would accept any a that is a subset of b.
bool strv_equal_ignore_order(char *const *a, char *const *b) {
        if (a == b)
                return true;
        for (char *s : strv_range(a))
                if (!strv_find(b, s))
                        return false;
        for (char *s : strv_range(b))
                if (!strv_find(a, s))
                        return false;
        return true;
}

// Orders by the first pair of strings that differ. If one vector is the beginning of the other,
// the shorter sorts first: {"a"} comes before {"a", "b"}. NULL and an empty array are equal.
int strv_compare(char *const *a, char *const *b) {
        if (strv_isempty(a))
                return strv_isempty(b) ? 0 : -1;
        if (strv_isempty(b))
                return 1;

        for (; *a && *b; a++, b++)
                if (int r = strcmp(*a, *b); r != 0)
                        return r;
        if (!*a && !*b)
                return 0;
        return *a ? 1 : -1;
}

// Returns the number of strings. On failure *ret is not written and the words collected so far are
// freed.
int strv_split_full(char ***ret, const char *s, const char *separators, ExtractFlags flags) {
        assert_se(ret);
        assert_se(s);

        OwnedStrv l;
        size_t n = 0;
        for (const char *p = s;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), separators, flags);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (n >= INT_MAX)
                        return -ENOMEM; // the count must fit the return value
                r = strv_consume_with_size(inout(l), &n, TAKE_PTR(word));
                if (r < 0)
                        return r;
        }
        // No word was found, so nothing has allocated the array yet. Success must still give a
        // real, empty vector rather than NULL.
        if (!l) {
                l.reset(static_cast<char **>(calloc(1, sizeof(char *))));
                if (!l)
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(l);
        return static_cast<int>(n);
}

int strv_split_newlines_full(char ***ret, const char *s, ExtractFlags flags) {
        assert_se(ret);

        OwnedStrv l;
        int r = strv_split_full(l.put(), s, kNewline, flags);
        if (r < 0)
                return r;
        // Drops one empty string at the end, as a final line break may leave: {"a", "b", ""}
        // becomes {"a", "b"} and 2 is returned. Further empty strings before it stay.
        if (r > 0 && !*l.get()[r - 1]) {
                free(l.get()[r - 1]);
                l.get()[--r] = nullptr;
        }
        *ret = TAKE_PTR(l);
        return r;
}

// Returns the length of the whole vector after the addition, not the number of words added.
int strv_split_and_extend_full(char ***l, const char *s, const char *separators, bool filter_duplicates,
                               ExtractFlags flags) {
        assert_se(l);

        char **words;
        if (int r = strv_split_full(&words, s, separators, flags); r < 0)
                return r;
        // The words need no cleanup here, since the call consumes them even if it fails.
        if (int r = strv_extend_strv_consume(l, words, filter_duplicates); r < 0)
                return r;
        return static_cast<int>(std::min(strv_length(*l), static_cast<size_t>(INT_MAX)));
}

// Fills a flat vector in which strings 0 and 1 form the first pair, 2 and 3 the second, and so on.
// The items a:b and c give {"a", "b", "c", ""}, and the return value counts strings, so it is 4.
int strv_split_colon_pairs(char ***ret, const char *s) {
        assert_se(ret);

        OwnedStrv l;
        size_t n = 0;
        for (const char *p = s;;) {
                OwnedStr item;
                // Quotes are resolved in this first pass, but backslashes are left in place,
                // because the second pass has to tell an escaped colon from a separating one.
                int r = extract_first_word(&p, item.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                const char *q = item.get();
                OwnedStr first, second;
                r = extract_many_words(&q, ":", EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS, first.put(),
                                       second.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                // Text is left after two fields, as in a:b:c, which is not a pair.
                if (q && *q)
                        return -EINVAL;
                // An item without a second field gets an empty one, so that the vector always
                // grows by two and the pairs stay aligned.
                if (!second) {
                        second.reset(strdup(""));
                        if (!second)
                                return -ENOMEM;
                }
                // Checked once for both strings of the pair, before either is added.
                if (n > INT_MAX - 2)
                        return -ENOMEM; // the count must fit the return value

                r = strv_consume_with_size(inout(l), &n, TAKE_PTR(first));
                if (r < 0)
                        return r;
                r = strv_consume_with_size(inout(l), &n, TAKE_PTR(second));
                if (r < 0)
                        return r;
        }
        if (!l) {
                l.reset(static_cast<char **>(calloc(1, sizeof(char *))));
                if (!l)
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(l);
        return static_cast<int>(n);
}

// Puts prefix before every string and the separator, a space if NULL, between them. An empty
// vector gives an empty string. With escape_separator the separator must be a single character, as
// only one byte is compared.
char *strv_join_full(char *const *l, const char *separator, const char *prefix, bool escape_separator) {
        const char *sep = separator ?: " ";
        assert_se(!escape_separator || strlen(sep) == 1);

        // total begins at 1 for the final NUL. Joining "a" and "b:c" with an escaped ":" needs 1 +
        // 1 + (1 + 3 + 1) = 7 bytes, for the six characters of a:b\:c and the NUL.
        size_t k = strlen(sep), m = prefix ? strlen(prefix) : 0, total = 1;
        for (char *const *s = l; s && *s; s++) {
                size_t len = strlen(*s);
                if (escape_separator)
                        for (const char *p = *s; *p; p++)
                                len += *p == *sep;
                if (len > SIZE_MAX - total - m - k)
                        return nullptr;
                total += (s == l ? 0 : k) + m + len;
        }

        char *r = static_cast<char *>(malloc(total));
        if (!r)
                return nullptr;
        char *e = r;
        // Must write exactly what the loop above counted, since there is no bounds check here. A
        // change to one loop needs the same change in the other.
        for (char *const *s = l; s && *s; s++) {
                if (s != l)
                        e = stpcpy(e, sep);
                if (prefix)
                        e = stpcpy(e, prefix);
                if (!escape_separator) {
                        e = stpcpy(e, *s);
                        continue;
                }
                for (const char *p = *s; *p; p++) {
                        if (*p == *sep)
                                *e++ = '\\';
                        *e++ = *p;
                }
        }
        *e = 0;
        return r;
}

// Replaces the strings in place, each one only once its escaped form exists. On failure l is still
// a valid vector owned by the caller, with some strings escaped and the rest not.
char **strv_shell_escape(char **l, const char *bad) {
        for (char **s = l; s && *s; s++) {
                char *v = shell_escape(*s, bad);
                if (!v)
                        return nullptr;
                free(*s);
                *s = v;
        }
        return l;
}

// Cuts one element into lines; appends them to *broken (n elements).
static int rebreak_one(const char *text, size_t width, char ***broken, size_t *n) {
        // An empty element stays as an empty line, so blank lines of the input survive.
        if (!*text)
                return strv_extend_with_size(broken, n, "");

        auto emit = [&](const char *from, const char *to) {
                char *line = strndup(from, to - from);
                if (!line)
                        return -ENOMEM;
                return strv_consume_with_size(broken, n, line);
        };

        const char *start = text;
        // candidate is the start of the latest whitespace run inside the line, where it may be
        // cut; next_word is the first character after that run, where the next line would begin. A
        // cut needs both.
        const char *candidate = nullptr, *next_word = nullptr;
        const char *text_end = nullptr; // behind the last non-whitespace character of this line
        // Whitespace at the start of a line is indentation: it is kept and is never a place to
        // cut.
        bool in_prefix = true;
        size_t w = 0;

        for (const char *p = start; *p;) {
                if (strchr(kNewline, *p)) {
                        // The text has a line break of its own here, so width and cutting places
                        // start over. start stays, which is why a piece handed out may contain
                        // line breaks.
                        w = 0;
                        candidate = next_word = nullptr;
                        in_prefix = true;
                } else if (strchr(WHITESPACE, *p)) {
                        if (!in_prefix) {
                                // Within one run the first whitespace character is kept as the
                                // cut. A new run after a word replaces the older one, so the cut
                                // falls at the last gap that has a word behind it.
                                if (!candidate || next_word)
                                        candidate = p;
                                next_word = nullptr;
                        }
                } else {
                        in_prefix = false;
                        if (candidate && !next_word)
                                next_word = p;
                }

                int len = utf8_encoded_valid_unichar(p, SIZE_MAX);
                int cw = len < 0 ? len : utf8_char_console_width(p);
                if (cw < 0) {
                        // An invalid byte counts as one column and is stepped over alone, so p
                        // still advances and the loop comes to an end.
                        log_debug_errno(cw, "Comment to line break contains invalid UTF-8, ignoring.");
                        cw = 1;
                        len = 1;
                }
                if (!strchr(WHITESPACE, *p))
                        text_end = p + len;
                w += cw;

                // With width 5, "aaa bbb ccc" reaches column 6 at the second b, so "aaa" is handed
                // out and scanning resumes at the first b. A word wider than the line stays whole,
                // as it has no gap to cut at.
                if (w > width && candidate && next_word) {
                        if (int r = emit(start, candidate); r < 0)
                                return r;
                        // Measure the new line afresh from its start, so that its width is exact
                        // whatever the widths of the characters already scanned.
                        p = start = next_word;
                        candidate = next_word = nullptr;
                        w = 0;
                        continue;
                }
                p += len;
        }

        // Trailing whitespace, line breaks included, is dropped; a line of only whitespace
        // becomes an empty one.
        if (!text_end)
                return strv_extend_with_size(broken, n, "");
        // The rest ends in whitespace, so it is copied only up to the last visible character.
        if (in_prefix || (candidate && !next_word))
                return emit(start, text_end);
        return strv_extend_with_size(broken, n, start);
}

int strv_rebreak_lines(char *const *l, size_t width, char ***ret) {
        assert_se(ret);

        // SIZE_MAX means no limit: the strings are copied as they are, without dropping trailing
        // whitespace.
        if (width == SIZE_MAX) {
                char **c = strv_copy(l);
                if (!c)
                        return -ENOMEM;
                *ret = c;
                return 0;
        }

        // Collects the lines of all elements and frees them if one fails, so *ret is written on
        // success alone. If l has no strings, it stays NULL.
        OwnedStrv broken;
        size_t n = 0;
        for (char *s : strv_range(l))
                if (int r = rebreak_one(s, width, inout(broken), &n); r < 0)
                        return r;
        *ret = TAKE_PTR(broken);
        return 0;
}

void strv_print_full(char *const *l, const char *prefix) {
        for (char *s : strv_range(l))
                printf("%s%s\n", prefix ?: "", s);
}

int fputstrv(FILE *f, char *const *l, const char *separator, bool *space) {
        assert_se(f);

        bool b = false;
        // space carries over whether a separator is due before the next string. A caller can pass
        // the same flag to several calls to get one continuous list; with NULL each call starts
        // afresh.
        if (!space)
                space = &b;
        for (char *s : strv_range(l))
                if (int r = fputs_with_separator(f, s, separator, space); r < 0)
                        return r;
        return 0;
}

namespace {

template <class Map>
int string_strv_put_entry(Map *h, const char *key, const char *value) {
        char **l = static_cast<char **>(hashmap_get(h, key));
        if (l) {
                // A value already listed is not added again, and the 0 returned tells the caller
                // that the map did not change.
                if (strv_contains(l, value))
                        return 0;
                if (int r = strv_extend(&l, value); r < 0)
                        return r;
                // The array may have moved: the entry must hold the new one.
                assert_se(hashmap_update(h, key, l) >= 0);
                return 1;
        }

        // The map needs its own key and vector. k and v own them until hashmap_put() has
        // succeeded, so any failure before that frees both.
        OwnedStr k{strdup(key)};
        if (!k)
                return -ENOMEM;
        OwnedStrv v{strv_new(value)};
        if (!v)
                return -ENOMEM;
        if (int r = hashmap_put(h, k.get(), v.get()); r < 0)
                return r;
        TAKE_PTR(k);
        TAKE_PTR(v);
        return 1;
}

template <class Map>
int string_strv_put(Map **h, const char *key, const char *value) {
        assert_se(key);
        assert_se(value);

        int r = hashmap_ensure_allocated(h, &string_hash_ops_free_strv_free);
        if (r < 0)
                return r;
        // A positive result means that the map was allocated just now; one that existed before
        // must survive a failure with its entries.
        bool created = r > 0;
        r = string_strv_put_entry(*h, key, value);
        // A map made by this call does not outlive its failure.
        if (r < 0 && created)
                *h = hashmap_free(*h);
        return r;
}

} // namespace

int _string_strv_hashmap_put(Hashmap **h, const char *key, const char *value) {
        return string_strv_put(h, key, value);
}

int _string_strv_ordered_hashmap_put(OrderedHashmap **h, const char *key, const char *value) {
        return string_strv_put(h, key, value);
}

// With a value, removes that one string and drops the key only when its vector has become empty.
// With a NULL value the key goes with all its strings.
void string_strv_hashmap_remove(Hashmap *h, const char *key, const char *value) {
        assert_se(key);

        if (value) {
                char **l = static_cast<char **>(hashmap_get(h, key));
                if (!l)
                        return;
                // Works in place, so the pointer stored in the map stays valid and no update is
                // needed, unlike after adding.
                strv_remove(l, value);
                if (!strv_isempty(l))
                        return;
        }

        // The map's key is a copy of its own, separate from the argument. hashmap_remove2() hands
        // it back through k, so that it can be freed along with the vector.
        void *k = nullptr;
        strv_free(static_cast<char **>(hashmap_remove2(h, key, &k)));
        free(k);
}
