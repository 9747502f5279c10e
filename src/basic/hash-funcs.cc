// Basic hash and compare functions and the exported hash-operation records built from them.
#include "hash-funcs.h"

#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include "log.h"
#include "path-util.h"
#include "strv.h"

// Supplies hash and compare functions for strings, paths, pointer values, 64-bit numbers and
// device numbers, and combines them into the constant records that tell a table how to treat its
// keys and values. In each record the two functions must agree: keys that compare as 0 have to
// feed the same bytes. Records for the same kind of key differ only in what they release.
void string_hash_func(const void *p, SipHash *state) {
        assert_se(p);
        // The NUL marks the end, so "ab" then "c" fed into one state differs from "a" then "bc".
        siphash24_compress(p, strlen(static_cast<const char *>(p)) + 1, state);
}

void path_hash_func(const void *q, SipHash *state) {
        assert_se(q);
        assert_se(state);

        const char *p = static_cast<const char *>(q);
        // Most paths are written plainly: one call feeds what the component walk would.
        if (size_t n = path_plain_form_length(p); n != SIZE_MAX) {
                // These must be exactly the bytes the walk below would feed, since a plain path
                // and an untidy spelling of it are the same key but take different branches.
                siphash24_compress(p, n, state);
                return;
        }

        // Keeps "/a" apart from "a", whose components are the same.
        if (*p == '/')
                siphash24_compress("/", 1, state);

        // Rebuilds the tidy spelling piece by piece: "/usr//./lib/" feeds "/", "usr", "/", "lib",
        // the same bytes as "/usr/lib".
        for (bool first = true;; first = false) {
                const char *e;
                int n = path_find_first_component(&p, true, &e);
                if (n == 0)
                        return;
                // Written only once another component is known to follow, so a trailing slash
                // feeds nothing.
                if (!first)
                        siphash24_compress("/", 1, state);
                if (n < 0) {
                        // An over-long component: path_compare() compares the rest as a plain string.
                        string_hash_func(p, state);
                        return;
                }
                siphash24_compress(e, static_cast<size_t>(n), state);
        }
}

void trivial_hash_func(const void *p, SipHash *state) {
        // Takes the address of the parameter itself, so the pointer's own bytes are hashed and not
        // what it points at.
        siphash24_compress(&p, sizeof(p), state);
}

void uint64_hash_func(const void *p, SipHash *state) {
        siphash24_compress(p, sizeof(uint64_t), state);
}

int trivial_compare_func(const void *a, const void *b) {
        // Compared as integers because C++ does not specify the order of pointers to unrelated
        // objects.
        return CMP(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

int uint64_compare_func(const void *a, const void *b) {
        // CMP is used because a 64-bit difference could wrap or lose its sign when narrowed to
        // int.
        return CMP(*static_cast<const uint64_t *>(a), *static_cast<const uint64_t *>(b));
}

int devt_compare_func(const void *a, const void *b) {
        dev_t x = *static_cast<const dev_t *>(a), y = *static_cast<const dev_t *>(b);
        // The minor number decides only between equal majors: 8:1 sorts before 8:16, and both
        // before 259:0.
        if (int r = CMP(major(x), major(y)); r != 0)
                return r;
        return CMP(minor(x), minor(y));
}

int str_compare(const void *a, const void *b) {
        // Sorting passes pointers to the array elements, hence the extra dereference that the
        // compare slots of the string records do not have.
        return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// The slots are hash, compare, free key, free value. with_key_kind() recognises string tables by
// exactly this hash and compare pair, so replacing either function sends lookups through the
// slower generic slots.
const HashOps string_hash_ops = {string_hash_func, typed_compare<strcmp>, nullptr, nullptr};
const HashOps string_hash_ops_free = {string_hash_func, typed_compare<strcmp>, typed_free<free>, nullptr};
const HashOps string_hash_ops_value_free = {string_hash_func, typed_compare<strcmp>, nullptr, typed_free<free>};
const HashOps string_hash_ops_free_free = {string_hash_func, typed_compare<strcmp>, typed_free<free>, typed_free<free>};
// The values here are string lists, released as a whole by strv_free().
const HashOps string_hash_ops_free_strv_free = {string_hash_func, typed_compare<strcmp>, typed_free<free>,
                                                typed_free<strv_free>};
const HashOps path_hash_ops = {path_hash_func, typed_compare<path_compare>, nullptr, nullptr};
const HashOps path_hash_ops_free = {path_hash_func, typed_compare<path_compare>, typed_free<free>, nullptr};
const HashOps path_hash_ops_free_free = {path_hash_func, typed_compare<path_compare>, typed_free<free>,
                                         typed_free<free>};
// Identity keys: two equal strings at different addresses are two different keys.
const HashOps trivial_hash_ops = {trivial_hash_func, trivial_compare_func, nullptr, nullptr};
const HashOps trivial_hash_ops_free = {trivial_hash_func, trivial_compare_func, typed_free<free>, nullptr};
const HashOps trivial_hash_ops_value_free = {trivial_hash_func, trivial_compare_func, nullptr, typed_free<free>};
const HashOps trivial_hash_ops_free_free = {trivial_hash_func, trivial_compare_func, typed_free<free>,
                                            typed_free<free>};
// Keys are pointers to the numbers and are not released by the table, so the numbers must stay
// valid and unchanged while they are in it.
const HashOps uint64_hash_ops = {uint64_hash_func, uint64_compare_func, nullptr, nullptr};
const HashOps uint64_hash_ops_value_free = {uint64_hash_func, uint64_compare_func, nullptr, typed_free<free>};
// dev_t keys are hashed as 64-bit numbers.
static_assert(sizeof(dev_t) == sizeof(uint64_t));
const HashOps devt_hash_ops = {uint64_hash_func, devt_compare_func, nullptr, nullptr};
