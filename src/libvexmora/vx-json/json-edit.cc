// JSON values compared, brought into key order, and edited copy-on-write.
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "json-internal.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"

namespace {

// A temporary array of n borrowed handles, freed at scope exit; NULL when n handles do not fit.
struct HandleArray {
        // Stays NULL when the allocation fails or the size would overflow, so callers test this
        // field before the first push.
        vx_json_variant **a = nullptr;
        // Counts the handles pushed so far, which can be fewer than the capacity when a caller
        // skips some entries.
        size_t n = 0;

        // A capacity of 0 still allocates room for one handle, so a NULL array means failure and
        // not an empty input. The division bounds the capacity before the multiplication, which
        // therefore cannot wrap.
        explicit HandleArray(size_t capacity) {
                if (capacity < SIZE_MAX / sizeof(vx_json_variant *))
                        a = static_cast<vx_json_variant **>(
                                malloc((capacity > 0 ? capacity : 1) * sizeof(vx_json_variant *)));
        }
        // A copy would free the same block a second time.
        HandleArray(const HandleArray &) = delete;
        HandleArray &operator=(const HandleArray &) = delete;
        ~HandleArray() { free(a); }

        // Does no bounds check and takes no reference: the caller must have asked for enough
        // capacity and must keep v alive while the array is used.
        void push(vx_json_variant *v) { a[n++] = v; }
};

// Hands the new value to the caller in place of the old one.
void json_variant_replace(vx_json_variant **v, vx_json_variant *w, bool sensitive) {
        // Callers pass the old value's sensitivity as an argument, so it is read before the old
        // value is released below, and a rebuilt secret stays marked.
        if (sensitive)
                vx_json_variant_sensitive(w);
        // The old value goes last: w was built from handles borrowed from it, and they had to stay
        // valid until w was complete.
        vx_json_variant_unref(*v);
        *v = w;
}

// Compares fields without regard to their order by looking for an untaken partner in b for each
// field of a. The cost grows with the square of the field count.
bool json_variant_object_equal(vx_json_variant *a, vx_json_variant *b) {
        // Counts keys and values separately, so an object with two fields gives 4; even indexes
        // are keys and the value follows its key.
        size_t n = vx_json_variant_elements(a);
        if (n != vx_json_variant_elements(b))
                return false;

        // The marks sit in b's own key slots, never in a handle returned for one, so that a field of b
        // matched once is seen as taken by every later field of a.
        vx_json_variant *slots = json_variant_dereference(b) + 1;
        // Marks are not cleared when a comparison ends, so those of an earlier one must go before
        // the search starts.
        for (size_t j = 0; j < n; j += 2)
                slots[j].marked = false;
        for (size_t i = 0; i < n; i += 2) {
                vx_json_variant *ka = vx_json_variant_by_index(a, i), *va = vx_json_variant_by_index(a, i + 1);
                bool found = false;
                // The marks matter for repeated keys. With a = {"x":1,"x":1} and b =
                // {"x":1,"x":2}, the first field takes slot 0; the second must skip it, finds
                // value 2 at slot 2 and fails. Without marks both would match slot 0.
                for (size_t j = 0; j < n && !found; j += 2)
                        if (!slots[j].marked && vx_json_variant_equal(ka, vx_json_variant_by_index(b, j)) &&
                            vx_json_variant_equal(va, vx_json_variant_by_index(b, j + 1)))
                                found = slots[j].marked = true;
                if (!found)
                        return false;
        }
        // The counts agree and each field of a took a different field of b, so b has none left
        // over.
        return true;
}

} // namespace

// A qsort() comparator for key/value pairs: x and y each point at two adjacent handles, and only
// the first, the key, is compared. The order is that of strcmp(), by bytes and not by locale. The
// keys must be strings.
int json_cmp_strings(const void *x, const void *y) {
        auto *a = static_cast<vx_json_variant *const *>(x), *b = static_cast<vx_json_variant *const *>(y);
        return strcmp(vx_json_variant_string(a[0]), vx_json_variant_string(b[0]));
}

// Deep comparison that recurses through arrays and objects. Array order counts, object field order
// does not: [1,2] differs from [2,1], while {"a":1,"b":2} equals {"b":2,"a":1}.
bool vx_json_variant_equal(vx_json_variant *a, vx_json_variant *b) {
        a = json_variant_formalize(a);
        b = json_variant_formalize(b);
        // Also covers two NULL handles, so the next test only has to catch the case where one side
        // is NULL.
        if (a == b)
                return true;
        if (!a || !b)
                return false;

        int t = vx_json_variant_type(a);
        // The accessors below read b as a's type, so this has to be settled before the switch.
        if (!vx_json_variant_has_type(b, static_cast<enum vx_json_variant_type>(t)))
                return false;

        switch (t) {
        case VX_JSON_VARIANT_STRING:
                return streq(vx_json_variant_string(a), vx_json_variant_string(b));
        case VX_JSON_VARIANT_INTEGER:
                return vx_json_variant_integer(a) == vx_json_variant_integer(b);
        case VX_JSON_VARIANT_UNSIGNED:
                return vx_json_variant_unsigned(a) == vx_json_variant_unsigned(b);
        case VX_JSON_VARIANT_REAL:
                // Zeros of either sign are equal here, and a NaN equals nothing unless both
                // handles are the same pointer.
                return vx_json_variant_real(a) - vx_json_variant_real(b) == 0;
        case VX_JSON_VARIANT_BOOLEAN:
                return vx_json_variant_boolean(a) == vx_json_variant_boolean(b);
        case VX_JSON_VARIANT_NULL:
                return true;
        case VX_JSON_VARIANT_ARRAY: {
                size_t n = vx_json_variant_elements(a);
                if (n != vx_json_variant_elements(b))
                        return false;
                for (size_t i = 0; i < n; i++)
                        if (!vx_json_variant_equal(vx_json_variant_by_index(a, i), vx_json_variant_by_index(b, i)))
                                return false;
                return true;
        }
        case VX_JSON_VARIANT_OBJECT:
                return json_variant_object_equal(a, b);
        default:
                assert_not_reached();
        }
}

// Linear search that returns the first equal element, or NULL when there is none or haystack is
// not an array. No reference is taken for the caller, so the result must not be unreferenced.
vx_json_variant *vx_json_variant_find(vx_json_variant *haystack, vx_json_variant *needle) {
        if (!vx_json_variant_is_array(haystack))
                return nullptr;
        size_t n = vx_json_variant_elements(haystack);
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(haystack, i);
                if (vx_json_variant_equal(e, needle))
                        return e;
        }
        return nullptr;
}

// Orders the fields of the top level only; nested objects keep their order, unlike in
// vx_json_variant_normalize(). Returns 1 when *v was replaced and 0 when it was already sorted. On
// an error *v stays as it was.
int vx_json_variant_sort(vx_json_variant **v) {
        assert_return(v, -EINVAL);
        if (vx_json_variant_is_sorted(*v))
                return 0;

        size_t n = vx_json_variant_elements(*v);
        HandleArray a(n);
        if (!a.a)
                return -ENOMEM;
        for (size_t i = 0; i < n; i++)
                a.push(vx_json_variant_by_index(*v, i));
        // Sorting n / 2 records of two handles each moves a value along with its key: b,1,a,2
        // becomes a,2,b,1. qsort() promises no order among equal keys, which does no harm because
        // repeated keys are rejected below.
        qsort(a.a, n / 2, 2 * sizeof(vx_json_variant *), json_cmp_strings);

        OwnedJsonVariant w;
        if (int r = vx_json_variant_new_object(w.put(), a.a, n); r < 0)
                return r;
        // Only repeated keys keep the result from being sorted.
        if (!vx_json_variant_is_sorted(w.get()))
                return -ENOTUNIQ;
        json_variant_replace(v, TAKE_PTR(w), vx_json_variant_is_sensitive(*v));
        return 1;
}

// Sorts objects at every depth by normalizing the children first and then rebuilding the container
// around them. Returns 1 when *v was replaced, 0 when nothing had to change, and leaves *v alone
// on an error.
int vx_json_variant_normalize(vx_json_variant **v) {
        assert_return(v, -EINVAL);
        // Ends the recursion as well: a child that is already normalized returns here and its
        // handle is reused as it is.
        if (vx_json_variant_is_normalized(*v))
                return 0;
        bool object = vx_json_variant_is_object(*v);
        if (!object && !vx_json_variant_is_array(*v))
                return -EMEDIUMTYPE;

        size_t n = vx_json_variant_elements(*v);
        HandleArray a(n);
        if (!a.a)
                return -ENOMEM;
        // The references are dropped however this ends.
        auto drop = [&] {
                for (size_t i = 0; i < a.n; i++)
                        vx_json_variant_unref(a.a[i]);
        };
        for (size_t i = 0; i < n; i++) {
                // Each child needs a reference of its own, because the recursive call may replace
                // the handle in the array and then unreferences the old one. A borrowed handle
                // would lose a reference that belongs to *v.
                a.push(vx_json_variant_ref(vx_json_variant_by_index(*v, i)));
                if (int r = vx_json_variant_normalize(&a.a[i]); r < 0) {
                        // The failing child was pushed before the call and is counted in a.n, so
                        // it is released with the others.
                        drop();
                        return r;
                }
        }
        // Arrays skip this, since the position of an element is part of their meaning.
        if (object)
                qsort(a.a, n / 2, 2 * sizeof(vx_json_variant *), json_cmp_strings);

        OwnedJsonVariant w;
        int r = object ? vx_json_variant_new_object(w.put(), a.a, n) : vx_json_variant_new_array(w.put(), a.a, n);
        // Must come after the constructor, which reads the handles, and before the checks, so that
        // each return below has released them.
        drop();
        if (r < 0)
                return r;
        if (!vx_json_variant_is_normalized(w.get()))
                return -ENOTUNIQ;
        json_variant_replace(v, TAKE_PTR(w), vx_json_variant_is_sensitive(*v));
        return 1;
}

// Rebuilds the object with the field at the end. Setting a to 3 in {"a":1,"b":2} gives
// {"b":2,"a":3}. Returns 1 on success, even when the value is the same as before; on an error *v
// is unchanged.
int vx_json_variant_set_field(vx_json_variant **v, const char *field, vx_json_variant *value) {
        assert_return(v, -EINVAL);
        assert_return(field, -EINVAL);
        if (!vx_json_variant_is_blank_object(*v) && !vx_json_variant_is_object(*v))
                return -EINVAL;

        size_t n = vx_json_variant_elements(*v);
        // Keeps n + 2 below from wrapping round to a tiny capacity.
        if (n > SIZE_MAX - 2)
                return -ENOMEM;
        HandleArray a(n + 2);
        if (!a.a)
                return -ENOMEM;
        for (size_t i = 0; i < n; i += 2) {
                vx_json_variant *k = vx_json_variant_by_index(*v, i);
                if (!vx_json_variant_is_string(k))
                        return -EINVAL;
                // There is no early exit, so all pairs with this name are dropped and the field
                // ends up in the object once.
                if (streq(vx_json_variant_string(k), field))
                        continue;
                a.push(k);
                a.push(vx_json_variant_by_index(*v, i + 1));
        }

        OwnedJsonVariant key, w;
        if (int r = vx_json_variant_new_string(key.put(), field); r < 0)
                return r;
        // The array only borrows the new key; its owner, declared above, keeps it alive until the
        // object has been built.
        a.push(key.get());
        a.push(value);
        // Passes a.n and not the capacity, as dropped pairs leave the array short: with two
        // fields, one of them replaced, 4 of 6 places are filled.
        if (int r = vx_json_variant_new_object(w.put(), a.a, a.n); r < 0)
                return r;
        json_variant_replace(v, TAKE_PTR(w), vx_json_variant_is_sensitive(*v));
        return 1;
}

// Builds the field's value with a constructor and sets it.
template <class F>
static int json_variant_set_field_built(vx_json_variant **v, const char *field, F build) {
        OwnedJsonVariant value;
        if (int r = build(value.put()); r < 0)
                return r;
        // The local owner holds the value throughout the call and lets go of its reference
        // afterwards, on success and failure alike.
        return vx_json_variant_set_field(v, field, value.get());
}

int vx_json_variant_set_field_string(vx_json_variant **v, const char *field, const char *value) {
        return json_variant_set_field_built(
                v, field, [&](vx_json_variant **ret) { return vx_json_variant_new_string(ret, value); });
}

int vx_json_variant_set_field_integer(vx_json_variant **v, const char *field, int64_t value) {
        return json_variant_set_field_built(
                v, field, [&](vx_json_variant **ret) { return vx_json_variant_new_integer(ret, value); });
}

// Takes values above INT64_MAX, which the signed form cannot be given.
int vx_json_variant_set_field_unsigned(vx_json_variant **v, const char *field, uint64_t value) {
        return json_variant_set_field_built(
                v, field, [&](vx_json_variant **ret) { return vx_json_variant_new_unsigned(ret, value); });
}

int vx_json_variant_set_field_boolean(vx_json_variant **v, const char *field, bool b) {
        return json_variant_set_field_built(v, field,
                                            [&](vx_json_variant **ret) { return vx_json_variant_new_boolean(ret, b); });
}

int vx_json_variant_set_field_strv(vx_json_variant **v, const char *field, char **l) {
        return json_variant_set_field_built(
                v, field, [&](vx_json_variant **ret) { return vx_json_variant_new_array_strv(ret, l); });
}

int vx_json_variant_set_field_id128(vx_json_variant **v, const char *field, vx_id128_t value) {
        return json_variant_set_field_built(
                v, field, [&](vx_json_variant **ret) { return vx_json_variant_new_id128(ret, value); });
}

int vx_json_variant_set_field_uuid(vx_json_variant **v, const char *field, vx_id128_t value) {
        return json_variant_set_field_built(
                v, field, [&](vx_json_variant **ret) { return vx_json_variant_new_uuid(ret, value); });
}

// Whether the caller's handle is the only one to the array, so that it may grow in place.
static bool json_variant_array_is_own(vx_json_variant *v) {
        // Strings that follow the slots would be overwritten by a new one.
        return json_variant_n_ref(v) == 1 && !v->is_reference && v->type == VX_JSON_VARIANT_ARRAY && !v->holds_strings;
}

// Grows the array in place when nobody else can see it, and otherwise builds a copy with the
// element added. Success is 0 on all paths, not 1 as in the object editors. *v may change its
// address even when growing in place.
int vx_json_variant_append_array(vx_json_variant **v, vx_json_variant *element) {
        assert_return(v, -EINVAL);
        assert_return(element, -EINVAL);

        // There is no array to extend yet, so one with the single element takes the place of *v.
        if (vx_json_variant_is_blank_array(*v)) {
                vx_json_variant *w;
                if (int r = vx_json_variant_new_array(&w, &element, 1); r < 0)
                        return r;
                json_variant_replace(v, w, vx_json_variant_is_sensitive(*v));
                return 0;
        }
        if (!vx_json_variant_is_array(*v))
                return -EINVAL;

        if (json_variant_array_is_own(*v)) {
                // Held through the element too (the array itself, or one of its slots) it is shared.
                OwnedJsonVariant hold{vx_json_variant_ref(element)};
                // Asked again now that the element is held: appending an array to itself raises
                // its count from 1 to 2, so this fails and the copying path below runs.
                if (json_variant_array_is_own(*v)) {
                        vx_json_variant *e = json_variant_dereference(element);
                        // Tested before the block is touched, so an element nested too deeply
                        // leaves the array as it was.
                        if (json_variant_is_regular(e) && e->depth >= JSON_DEPTH_MAX)
                                return -ELNRNG;
                        vx_json_variant *old = *v;
                        size_t n = old->value.n_elements;
                        void *p = old;
                        // One slot for the array's own header, n for the elements and one for the
                        // new element: 3 elements need room for 5.
                        if (!greedy_realloc(&p, n + 2, sizeof(vx_json_variant)))
                                return -ENOMEM;
                        auto *a = static_cast<vx_json_variant *>(p);
                        // Each slot stores the address of the array it belongs to, which is stale
                        // once the block has moved.
                        if (a != old)
                                for (size_t i = 0; i < n; i++)
                                        a[1 + i].parent = a;
                        assert_se(json_variant_array_put_element(a, element) == 0);
                        *v = a;
                        return 0;
                }
        }

        // Reached for arrays that are shared, are references or hold strings behind their slots.
        // Other holders keep the old array unchanged.
        size_t n = vx_json_variant_elements(*v);
        HandleArray a(n + 1);
        if (!a.a)
                return -ENOMEM;
        for (size_t i = 0; i < n; i++)
                a.push(vx_json_variant_by_index(*v, i));
        a.push(element);
        vx_json_variant *w;
        if (int r = vx_json_variant_new_array(&w, a.a, a.n); r < 0)
                return r;
        json_variant_replace(v, w, vx_json_variant_is_sensitive(*v));
        return 0;
}

// Returns 0 both when the element was added and when an equal one was already there, so the result
// does not tell which.
int vx_json_variant_append_array_nodup(vx_json_variant **v, vx_json_variant *element) {
        assert_return(v, -EINVAL);
        // Also finds nothing when *v is not an array; the append then starts a new array for a
        // blank value or reports -EINVAL.
        if (vx_json_variant_find(*v, element))
                return 0;
        return vx_json_variant_append_array(v, element);
}

// Fields of m win over those of *v with the same key: {"a":1,"b":2} merged with {"b":3,"c":4}
// gives {"a":1,"b":3,"c":4}. Nested objects are replaced whole, not merged. Returns 0 when m has
// nothing to add, otherwise 1.
int vx_json_variant_merge_object(vx_json_variant **v, vx_json_variant *m) {
        assert_return(v, -EINVAL);
        m = json_variant_dereference(m);
        if (!vx_json_variant_is_blank_object(*v) && !vx_json_variant_is_object(*v))
                return -EINVAL;
        if (!vx_json_variant_is_blank_object(m) && !vx_json_variant_is_object(m))
                return -EINVAL;
        if (vx_json_variant_is_blank_object(m))
                return 0;
        if (vx_json_variant_is_blank_object(*v)) {
                // Nothing has to be combined, so *v simply becomes one more reference to m.
                json_variant_replace(v, vx_json_variant_ref(m), false);
                return 1;
        }

        size_t n1 = vx_json_variant_elements(*v), n2 = vx_json_variant_elements(m);
        if (n1 > SIZE_MAX - n2)
                return -ENOMEM;
        // Sized for no overlap; in the example above 8 places are reserved and 6 are used.
        HandleArray a(n1 + n2);
        if (!a.a)
                return -ENOMEM;
        for (size_t i = 0; i < n1; i += 2) {
                vx_json_variant *k = vx_json_variant_by_index(*v, i);
                if (!vx_json_variant_is_string(k))
                        return -EINVAL;
                // Skips a pair that m overrides, since both would otherwise end up in the result
                // under one key.
                if (vx_json_variant_by_key(m, vx_json_variant_string(k)))
                        continue;
                a.push(k);
                a.push(vx_json_variant_by_index(*v, i + 1));
        }
        for (size_t i = 0; i < n2; i++)
                a.push(vx_json_variant_by_index(m, i));

        vx_json_variant *w;
        if (int r = vx_json_variant_new_object(&w, a.a, a.n); r < 0)
                return r;
        // The result contains data from both sides, so a secret on either one marks the whole.
        json_variant_replace(v, w, vx_json_variant_is_sensitive(*v) || vx_json_variant_is_sensitive(m));
        return 1;
}

// Drops the fields whose keys are listed and returns how many went. Keys that are not in the
// object are ignored, and nested objects are not searched.
int vx_json_variant_filter(vx_json_variant **v, char **to_remove) {
        assert_return(v, -EINVAL);
        if (vx_json_variant_is_blank_object(*v))
                return 0;
        if (!vx_json_variant_is_object(*v))
                return -EINVAL;
        if (strv_isempty(to_remove))
                return 0;

        size_t n = vx_json_variant_elements(*v);
        HandleArray a(n);
        if (!a.a)
                return -ENOMEM;
        int removed = 0;
        for (size_t i = 0; i < n; i += 2) {
                vx_json_variant *k = vx_json_variant_by_index(*v, i);
                if (!vx_json_variant_is_string(k))
                        return -EINVAL;
                if (strv_contains(to_remove, vx_json_variant_string(k))) {
                        // Counts pairs, not names: removing "a" from {"a":1,"b":2,"a":3} returns
                        // 2.
                        removed++;
                        continue;
                }
                a.push(k);
                a.push(vx_json_variant_by_index(*v, i + 1));
        }
        // With no match the array holds just what *v already has, so the old value is kept and no
        // copy is built.
        if (removed == 0)
                return 0;

        vx_json_variant *w;
        if (int r = vx_json_variant_new_object(&w, a.a, a.n); r < 0)
                return r;
        json_variant_replace(v, w, vx_json_variant_is_sensitive(*v));
        return removed;
}
