// JSON values: the handle encoding, reference counting, constructors, accessors, type tests and
// sensitive values.
#include "vexmora/vx-json.h"

#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "escape.h"
#include "hexdecoct.h"
#include "json-internal.h"
#include "log.h"
#include "memory-util.h"
#include "string-util.h"
#include "string-table.h"
#include "strv.h"
#include "utf8.h"

// Keeps JSON values behind one handle type: a handle is either a constant that carries its value
// in the pointer itself or the address of a record, and code tells the two apart before it reads a
// field. An array or object is one allocation, a header record followed by its slots, which point
// back to the header and share its reference count; an object's slots alternate between key and
// value. Scalars and short strings are copied into slots, while longer strings and containers are
// referred to. Accessors follow references first and answer a wrong type with a neutral value.
// Sensitive marks, set after construction, decide what release walks and erases.
static const char *const json_variant_type_table[_VX_JSON_VARIANT_TYPE_MAX] = {
        [VX_JSON_VARIANT_STRING] = "string",     [VX_JSON_VARIANT_INTEGER] = "integer",
        [VX_JSON_VARIANT_UNSIGNED] = "unsigned", [VX_JSON_VARIANT_REAL] = "real",
        [VX_JSON_VARIANT_NUMBER] = "number",     [VX_JSON_VARIANT_BOOLEAN] = "boolean",
        [VX_JSON_VARIANT_ARRAY] = "array",       [VX_JSON_VARIANT_OBJECT] = "object",
        [VX_JSON_VARIANT_NULL] = "null",
};

DEFINE_STRING_TABLE_LOOKUP(vx_json_variant_type, enum vx_json_variant_type, json_variant_type_table)

JsonSource *json_source_new(const char *name) {
        assert_return(name, nullptr);
        size_t l = strlen(name);
        // Name and header share one block, so a single free releases both. For "a.json" the name
        // takes 7 bytes past the header, the NUL included.
        auto *s = static_cast<JsonSource *>(malloc(offsetof(JsonSource, name) + l + 1));
        if (!s)
                return nullptr;
        *s = JsonSource{.n_ref = 1, .max_line = 0, .max_column = 0};
        // The assignment above sets only the fixed fields, so the name is copied after it; l + 1
        // takes the NUL along.
        memcpy(s->name, name, l + 1);
        return s;
}

// NULL passes through, so a value without a source can be copied with the same call as one with a
// source.
JsonSource *json_source_ref(JsonSource *s) {
        if (s) {
                assert_se(s->n_ref > 0);
                s->n_ref++;
        }
        return s;
}

// The result is NULL on every path, so a caller can drop its reference and clear its pointer in
// one statement, as json_variant_free_inner does with v->source.
JsonSource *json_source_unref(JsonSource *s) {
        if (!s)
                return nullptr;
        // Tested before the decrement, so that one release too many stops here instead of wrapping
        // the count.
        assert_se(s->n_ref > 0);
        if (--s->n_ref == 0)
                free(s);
        return nullptr;
}

// The gate before any field access: a constant such as JSON_VARIANT_MAGIC_NULL is a small number,
// and reading v->type through it would touch an invalid address.
bool json_variant_is_regular(const vx_json_variant *v) {
        return json_variant_is_heap(v);
}

// A slot has no count of its own, since references to it are counted on its container; it gives 0,
// as constants do.
unsigned json_variant_n_ref(const vx_json_variant *v) {
        if (!json_variant_is_regular(v) || v->is_embedded)
                return 0;
        return v->n_ref;
}

// Any one of the three is enough: a value may have a line without a named source. Zero stands for
// an unknown line or column.
static bool json_variant_has_position(const vx_json_variant *v) {
        return json_variant_is_regular(v) && (v->source || v->line > 0 || v->column > 0);
}

// The depth a container takes on from v: what a reference refers to counts.
static unsigned json_variant_depth(vx_json_variant *v) {
        v = json_variant_dereference(v);
        // A slot that refers to a container has depth 0 itself, hence the step through the
        // reference. Scalars and the constant for an empty array give 0, so an array holding just
        // that constant has depth 1, while [[1]] has depth 2.
        return json_variant_is_regular(v) ? v->depth : 0;
}

// Reduces a value to its simplest handle: references are followed, and a record whose value has a
// constant is replaced by that constant, so callers can compare handles. The result is borrowed.
// Where a constant comes back, the record's position and sensitive mark are no longer reachable
// through it.
vx_json_variant *json_variant_formalize(vx_json_variant *v) {
        v = json_variant_dereference(v);
        if (!json_variant_is_regular(v))
                return v;
        switch (v->type) {
        case VX_JSON_VARIANT_STRING:
                return json_variant_string_payload(v)[0] == 0 ? JSON_VARIANT_MAGIC_EMPTY_STRING : v;
        case VX_JSON_VARIANT_INTEGER:
                return v->value.integer == 0 ? JSON_VARIANT_MAGIC_ZERO_INTEGER : v;
        case VX_JSON_VARIANT_UNSIGNED:
                return v->value.unsig == 0 ? JSON_VARIANT_MAGIC_ZERO_UNSIGNED : v;
        case VX_JSON_VARIANT_REAL:
                // Negative zero compares equal to 0.0 as well and gives the same constant.
                return v->value.real == 0.0 ? JSON_VARIANT_MAGIC_ZERO_REAL : v;
        case VX_JSON_VARIANT_BOOLEAN:
                return v->value.boolean ? JSON_VARIANT_MAGIC_TRUE : JSON_VARIANT_MAGIC_FALSE;
        case VX_JSON_VARIANT_ARRAY:
                return v->value.n_elements == 0 ? JSON_VARIANT_MAGIC_EMPTY_ARRAY : v;
        case VX_JSON_VARIANT_OBJECT:
                return v->value.n_elements == 0 ? JSON_VARIANT_MAGIC_EMPTY_OBJECT : v;
        case VX_JSON_VARIANT_NULL:
                return JSON_VARIANT_MAGIC_NULL;
        default:
                assert_not_reached();
        }
}

// Chooses the handle that a lookup gives out for a slot. A slot with a position is given out
// itself, even if it is a reference, because vx_json_variant_get_source reads the fields of the
// very handle it gets; formalizing would lose them.
vx_json_variant *json_variant_visible(vx_json_variant *slot) {
        return json_variant_has_position(slot) ? slot : json_variant_formalize(slot);
}

// Bytes of the record that hold data, for erasing.
static size_t json_variant_used_size(const vx_json_variant *v) {
        size_t header = offsetof(vx_json_variant, value);
        // Has to come before the switch: a reference slot also carries the type of its target, so
        // a slot typed as string may hold a pointer where the string case would look for text.
        if (v->is_reference)
                return header + sizeof(v->value.reference);
        switch (v->type) {
        case VX_JSON_VARIANT_STRING:
                // Text may run far beyond sizeof(vx_json_variant), so its length is measured
                // rather than taken from the struct.
                return header + strlen(json_variant_string_payload(v)) + 1;
        case VX_JSON_VARIANT_BOOLEAN:
                return header + 1;
        case VX_JSON_VARIANT_NULL:
                return header;
        default:
                // Eight bytes cover a number or the element count. A container's slots are not
                // included; json_variant_free_inner erases them one by one.
                return header + 8;
        }
}

// Releases what a record holds but not its memory, which belongs to the allocation around it.
// force_sensitive is how a sensitive container passes its mark down, so that elements without a
// mark of their own are erased too.
void json_variant_free_inner(vx_json_variant *v, bool force_sensitive) {
        if (!json_variant_is_regular(v))
                return;

        // A parsed document holds nothing outside its allocation: unless a source or an erasure asks
        // for it, there is nothing to walk.
        if (v->holds_strings && !v->source && !v->sensitive && !v->sensitive_inside && !force_sensitive)
                return;

        // Dropped before any erasing, which would wipe the pointer and leak the reference. It also
        // comes before the reference case, which returns early.
        v->source = json_source_unref(v->source);
        bool sensitive = v->sensitive || force_sensitive;

        if (v->is_reference) {
                // A target can have other holders, so a sensitive slot only marks it; its contents
                // are erased when its own last reference goes.
                vx_json_variant *r = v->value.reference;
                if (sensitive)
                        vx_json_variant_sensitive(r);
                // A string kept in the slot's own container goes with it; unref would come back here.
                if (v->is_embedded && json_variant_is_heap(r) && r->is_embedded && r->parent == v->parent)
                        json_variant_free_inner(r, false);
                else
                        vx_json_variant_unref(r);
                // A reference slot stores just a pointer and no text or number, so it is left as
                // it is.
                return;
        }

        if (IN_SET(v->type, VX_JSON_VARIANT_ARRAY, VX_JSON_VARIANT_OBJECT))
                for (size_t i = 0; i < v->value.n_elements; i++) {
                        // Slots start right behind the header, so element 0 is at v + 1.
                        vx_json_variant *e = v + 1 + i;
                        // Most slots hold a plain scalar: nothing to release or erase.
                        if (!e->source && !e->is_reference && !e->sensitive && !sensitive)
                                continue;
                        // Passes the container's mark down rather than the element's own, which
                        // the call reads for itself.
                        json_variant_free_inner(e, sensitive);
                }

        // Comes last, because erasing the header also clears the type and element count that the
        // walk above depends on.
        if (sensitive)
                explicit_bzero_safe(v, json_variant_used_size(v));
}

// A reference taken on a slot is counted on its container, so holding one element keeps the entire
// container and its other slots alive. Constants have no count and come back unchanged.
vx_json_variant *vx_json_variant_ref(vx_json_variant *v) {
        if (!json_variant_is_regular(v))
                return v;
        if (v->is_embedded)
                vx_json_variant_ref(v->parent);
        else {
                assert_se(v->n_ref > 0);
                v->n_ref++;
        }
        return v;
}

// Mirrors vx_json_variant_ref: a reference held through a slot is given back to its container. The
// result is NULL on every path, for clearing the caller's pointer.
vx_json_variant *vx_json_variant_unref(vx_json_variant *v) {
        if (!json_variant_is_regular(v))
                return nullptr;
        if (v->is_embedded)
                return vx_json_variant_unref(v->parent);
        assert_se(v->n_ref > 0);
        if (--v->n_ref > 0)
                return nullptr;
        // Erasing a sensitive record clears the mark that says where its allocation starts.
        void *allocation = json_variant_allocation(v);
        // No erasing is forced here: the record's own marks decide.
        json_variant_free_inner(v, false);
        free(allocation);
        return nullptr;
}

// Takes over the array as well as one reference per entry, so the array must come from malloc and
// must not be used afterwards.
void vx_json_variant_unref_many(vx_json_variant **array, size_t n) {
        assert(array || n == 0);
        for (size_t i = 0; i < n; i++)
                vx_json_variant_unref(array[i]);
        free(array);
}

// Only the fixed part is cleared. Slots or text behind it stay uninitialized until written, which
// is why the container builders clear each slot before they fill it. The caller gets the one
// reference.
static vx_json_variant *json_variant_alloc(size_t size, enum vx_json_variant_type type) {
        auto *v = static_cast<vx_json_variant *>(malloc(size));
        if (!v)
                return nullptr;
        memset(v, 0, sizeof(*v));
        v->n_ref = 1;
        v->type = static_cast<int8_t>(type);
        return v;
}

int vx_json_variant_new_integer(vx_json_variant **ret, int64_t i) {
        assert_return(ret, -EINVAL);
        // Zero needs no allocation, and gives the same handle that json_variant_formalize would
        // give for a record holding 0.
        if (i == 0) {
                *ret = JSON_VARIANT_MAGIC_ZERO_INTEGER;
                return 0;
        }
        vx_json_variant *v = json_variant_alloc(sizeof(vx_json_variant), VX_JSON_VARIANT_INTEGER);
        if (!v)
                return -ENOMEM;
        v->value.integer = i;
        *ret = v;
        return 0;
}

int vx_json_variant_new_unsigned(vx_json_variant **ret, uint64_t u) {
        assert_return(ret, -EINVAL);
        if (u == 0) {
                *ret = JSON_VARIANT_MAGIC_ZERO_UNSIGNED;
                return 0;
        }
        vx_json_variant *v = json_variant_alloc(sizeof(vx_json_variant), VX_JSON_VARIANT_UNSIGNED);
        if (!v)
                return -ENOMEM;
        v->value.unsig = u;
        *ret = v;
        return 0;
}

int vx_json_variant_new_real(vx_json_variant **ret, double d) {
        assert_return(ret, -EINVAL);
        // JSON has no text for NaN or the infinities.
        if (!isfinite(d)) {
                *ret = JSON_VARIANT_MAGIC_NULL;
                return 0;
        }
        // Negative zero takes this path too and loses its sign.
        if (d == 0.0) {
                *ret = JSON_VARIANT_MAGIC_ZERO_REAL;
                return 0;
        }
        vx_json_variant *v = json_variant_alloc(sizeof(vx_json_variant), VX_JSON_VARIANT_REAL);
        if (!v)
                return -ENOMEM;
        v->value.real = d;
        *ret = v;
        return 0;
}

// Any nonzero b counts as true. Both results are constants, so there is no allocation that could
// fail.
int vx_json_variant_new_boolean(vx_json_variant **ret, int b) {
        assert_return(ret, -EINVAL);
        *ret = b ? JSON_VARIANT_MAGIC_TRUE : JSON_VARIANT_MAGIC_FALSE;
        return 0;
}

int vx_json_variant_new_null(vx_json_variant **ret) {
        assert_return(ret, -EINVAL);
        *ret = JSON_VARIANT_MAGIC_NULL;
        return 0;
}

// Makes a record for text that has already been checked: UTF-8 and embedded NULs are not looked at
// here, and empty text gets a record rather than the constant. vx_json_variant_new_stringn deals
// with all three before it calls.
vx_json_variant *json_variant_new_string_record(const char *s, size_t n) {
        size_t header = offsetof(vx_json_variant, value);
        if (n > SIZE_MAX - header - 1)
                return nullptr;
        // Whole words, so that the text can be read a word at a time up to its NUL.
        vx_json_variant *v = json_variant_alloc(std::max(sizeof(vx_json_variant), ALIGN_TO(header + n + 1, 8)),
                                                VX_JSON_VARIANT_STRING);
        if (!v)
                return nullptr;
        // The text starts where the value field does and may run on past the struct. The
        // allocation is never smaller than the struct, because json_variant_alloc clears that many
        // bytes.
        char *t = reinterpret_cast<char *>(v) + header;
        memcpy(t, s, n);
        t[n] = 0;
        return v;
}

// Takes n bytes of s, or the text up to its NUL when n is SIZE_MAX. An embedded NUL gives -EINVAL
// and invalid UTF-8 gives -EUCLEAN.
int vx_json_variant_new_stringn(vx_json_variant **ret, const char *s, size_t n) {
        assert_return(ret, -EINVAL);
        if (!s) {
                // A NULL pointer makes a JSON null, but only with a length that claims no text;
                // NULL with n = 5 is refused.
                assert_return(IN_SET(n, size_t{0}, SIZE_MAX), -EINVAL);
                return vx_json_variant_new_null(ret);
        }
        // Accessors find the end of a string by its NUL, so a counted string must not contain one:
        // the three bytes 'a', NUL, 'b' would read back as just "a".
        if (n == SIZE_MAX)
                n = strlen(s);
        else if (memchr(s, 0, n))
                return -EINVAL;
        if (n == 0) {
                *ret = JSON_VARIANT_MAGIC_EMPTY_STRING;
                return 0;
        }
        if (!utf8_is_valid_n(s, n))
                return -EUCLEAN;
        vx_json_variant *v = json_variant_new_string_record(s, n);
        if (!v)
                return -ENOMEM;
        *ret = v;
        return 0;
}

int vx_json_variant_new_string(vx_json_variant **ret, const char *s) {
        return vx_json_variant_new_stringn(ret, s, SIZE_MAX);
}

// The four encoders' results go through the string constructor.
static int json_variant_new_encoded(vx_json_variant **ret, char *encoded) {
        // Ownership is taken at once, so the text is freed on every path after it has been copied
        // into a record. A NULL from an encoder is reported as -ENOMEM.
        OwnedStr s{encoded};
        if (!s)
                return -ENOMEM;
        return vx_json_variant_new_string(ret, s.get());
}

int vx_json_variant_new_base64(vx_json_variant **ret, const void *p, size_t n) {
        assert_return(ret, -EINVAL);
        assert_return(n == 0 || p, -EINVAL);
        OwnedStr s;
        // Each failure of the encoder is reported as -ENOMEM.
        if (base64mem_full(p, n, SIZE_MAX, s.put()) < 0)
                return -ENOMEM;
        // Hands the text over and leaves s empty, so that it is freed once, by
        // json_variant_new_encoded.
        return json_variant_new_encoded(ret, TAKE_PTR(s));
}

int vx_json_variant_new_base32hex(vx_json_variant **ret, const void *p, size_t n) {
        assert_return(ret, -EINVAL);
        assert_return(n == 0 || p, -EINVAL);
        return json_variant_new_encoded(ret, base32hexmem(p, n, false));
}

int vx_json_variant_new_hex(vx_json_variant **ret, const void *p, size_t n) {
        assert_return(ret, -EINVAL);
        assert_return(n == 0 || p, -EINVAL);
        return json_variant_new_encoded(ret, hexmem(p, n));
}

int vx_json_variant_new_octescape(vx_json_variant **ret, const void *p, size_t n) {
        assert_return(ret, -EINVAL);
        assert_return(n == 0 || p, -EINVAL);
        return json_variant_new_encoded(ret, octescape(static_cast<const char *>(p), n));
}

int vx_json_variant_new_id128(vx_json_variant **ret, vx_id128_t id) {
        // A stack buffer is enough, because the string constructor copies the text into its own
        // record.
        char s[VX_ID128_STRING_MAX];
        return vx_json_variant_new_string(ret, vx_id128_to_string(id, s));
}

int vx_json_variant_new_uuid(vx_json_variant **ret, vx_id128_t id) {
        char s[VX_ID128_UUID_STRING_MAX];
        return vx_json_variant_new_string(ret, vx_id128_to_uuid_string(id, s));
}

// Fills in the value and type of a slot that the caller has cleared and linked to its container.
// Small values are copied; anything larger is referred to with a reference of its own, so the
// caller's handle may be released afterwards. The position is not copied here;
// json_variant_array_put_element does that.
void json_variant_set(vx_json_variant *slot, vx_json_variant *element) {
        if (!element)
                element = JSON_VARIANT_MAGIC_NULL;

        int t = vx_json_variant_type(element);
        switch (t) {
        case VX_JSON_VARIANT_INTEGER:
                slot->value.integer = vx_json_variant_integer(element);
                break;
        case VX_JSON_VARIANT_UNSIGNED:
                slot->value.unsig = vx_json_variant_unsigned(element);
                break;
        case VX_JSON_VARIANT_REAL:
                slot->value.real = vx_json_variant_real(element);
                break;
        case VX_JSON_VARIANT_BOOLEAN:
                slot->value.boolean = vx_json_variant_boolean(element);
                break;
        case VX_JSON_VARIANT_NULL:
                break;
        case VX_JSON_VARIANT_STRING: {
                const char *s = vx_json_variant_string(element);
                size_t l = strlen(s);
                // Text of exactly JSON_INLINE_STRING_MAX bytes still fits, with its NUL as one
                // byte more. Anything longer falls through and is referred to like a container.
                if (l <= JSON_INLINE_STRING_MAX) {
                        memcpy(slot->value.string, s, l + 1);
                        break;
                }
                [[fallthrough]];
        }
        case VX_JSON_VARIANT_ARRAY:
        case VX_JSON_VARIANT_OBJECT:
                // An element with a position is referred to as it is, to keep that position. Any
                // other is reduced first, so the slot points straight at the target or at a
                // constant instead of at another reference slot.
                if (!json_variant_has_position(element))
                        element = json_variant_formalize(element);
                slot->is_reference = true;
                // If the element is itself a slot of some container, this reference keeps that
                // container alive.
                slot->value.reference = vx_json_variant_ref(element);
                break;
        default:
                assert_not_reached();
        }
        // Set for references too, so the type can be read from the slot without following it.
        slot->type = static_cast<int8_t>(t);
}

// Appends element to a container that must still have a free slot: the room is not checked here.
// The caller keeps its own reference to element, and a NULL element is stored as null.
int json_variant_array_put_element(vx_json_variant *container, vx_json_variant *element) {
        unsigned d = json_variant_depth(element);
        // Tested before anything is changed, so a refusal leaves the container as it was. A
        // container is one deeper than its deepest element, so an element of depth JSON_DEPTH_MAX
        // - 1 is the deepest that is taken, and gives a container of JSON_DEPTH_MAX.
        if (d >= JSON_DEPTH_MAX)
                return -ELNRNG;
        if (d + 1 > container->depth)
                container->depth = static_cast<uint16_t>(d + 1);

        // The header takes the first place: with two elements stored, the third goes to container
        // + 3.
        vx_json_variant *slot = container + 1 + container->value.n_elements;
        memset(slot, 0, sizeof(*slot));
        slot->is_embedded = true;
        slot->parent = container;
        json_variant_set(slot, element);
        // Copied even for values stored in place, because then the slot keeps no link to the
        // element and its position would be lost.
        if (json_variant_is_regular(element)) {
                slot->source = json_source_ref(element->source);
                slot->line = element->line;
                slot->column = element->column;
        }
        // Counted once the slot is complete, since json_variant_free_inner walks as many slots as
        // the count says.
        container->value.n_elements++;
        // One element that is not normalized takes the mark from its container, and from each
        // outer one that this container is later put into.
        if (!vx_json_variant_is_normalized(element))
                container->normalized = false;
        return 0;
}

// A container with room for n slots, or NULL on overflow or exhausted memory.
static vx_json_variant *json_variant_new_container(enum vx_json_variant_type type, size_t n) {
        // The header needs a place as well, so the bound is on n + 1: it keeps the multiplication
        // below from wrapping to a small allocation.
        if (n >= SIZE_MAX / sizeof(vx_json_variant))
                return nullptr;
        vx_json_variant *v = json_variant_alloc((n + 1) * sizeof(vx_json_variant), type);
        if (!v)
                return nullptr;
        // Starts as true for an empty container; adding elements can only take it back.
        v->normalized = true;
        // Arrays leave this false, which does no harm: vx_json_variant_is_sorted answers true for
        // whatever is not an object without reading it.
        v->sorted = type == VX_JSON_VARIANT_OBJECT;
        return v;
}

// Copies or refers to the n elements in order; the caller keeps the array and its references. With
// n = 0 the array may be NULL.
int vx_json_variant_new_array(vx_json_variant **ret, vx_json_variant **array, size_t n) {
        assert_return(ret, -EINVAL);
        if (n == 0) {
                *ret = JSON_VARIANT_MAGIC_EMPTY_ARRAY;
                return 0;
        }
        assert_return(array, -EINVAL);

        OwnedJsonVariant v{json_variant_new_container(VX_JSON_VARIANT_ARRAY, n)};
        if (!v)
                return -ENOMEM;
        // On failure the owner v releases the container along with the references its slots have
        // taken so far.
        for (size_t i = 0; i < n; i++)
                if (int r = json_variant_array_put_element(v.get(), array[i]); r < 0)
                        return r;
        *ret = TAKE_PTR(v);
        return 0;
}

// Turns bytes into an array of unsigned numbers, so the bytes 0x00 and 0xff give [0,255]. The
// slots are written directly, which means that depth and count have to be set here and not by
// json_variant_array_put_element.
int vx_json_variant_new_array_bytes(vx_json_variant **ret, const void *p, size_t n) {
        assert_return(ret, -EINVAL);
        if (n == 0) {
                *ret = JSON_VARIANT_MAGIC_EMPTY_ARRAY;
                return 0;
        }
        assert_return(p, -EINVAL);

        vx_json_variant *v = json_variant_new_container(VX_JSON_VARIANT_ARRAY, n);
        if (!v)
                return -ENOMEM;
        v->depth = 1;
        // The count can be set ahead of the slots because nothing in the loop can fail, so no
        // half-filled array is ever released.
        v->value.n_elements = n;
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *slot = v + 1 + i;
                memset(slot, 0, sizeof(*slot));
                slot->is_embedded = true;
                slot->parent = v;
                slot->type = VX_JSON_VARIANT_UNSIGNED;
                // Read as uint8_t, so that 0xff becomes 255 and not -1. A zero byte stays in its
                // slot as 0, and vx_json_variant_by_index gives it out as the zero constant.
                slot->value.unsig = static_cast<const uint8_t *>(p)[i];
        }
        *ret = v;
        return 0;
}

// Makes an array of strings from a NULL-terminated list, which is copied and stays the caller's. A
// NULL or empty list gives the empty array.
int vx_json_variant_new_array_strv(vx_json_variant **ret, char **l) {
        assert_return(ret, -EINVAL);
        size_t n = strv_length(l);
        if (n == 0) {
                *ret = JSON_VARIANT_MAGIC_EMPTY_ARRAY;
                return 0;
        }

        OwnedJsonVariant v{json_variant_new_container(VX_JSON_VARIANT_ARRAY, n)};
        if (!v)
                return -ENOMEM;
        // Strings have depth 0, so a list of them is always one level deep.
        v->depth = 1;
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *slot = v.get() + 1 + i;
                memset(slot, 0, sizeof(*slot));
                slot->is_embedded = true;
                slot->parent = v.get();
                slot->type = VX_JSON_VARIANT_STRING;

                size_t k = strlen(l[i]);
                // Short text is copied into the slot without the string constructor, so the UTF-8
                // check that the constructor makes has to be made here.
                if (k <= JSON_INLINE_STRING_MAX) {
                        if (!utf8_is_valid_n(l[i], k))
                                return -EUCLEAN;
                        memcpy(slot->value.string, l[i], k + 1);
                } else {
                        vx_json_variant *s;
                        if (int r = vx_json_variant_new_string(&s, l[i]); r < 0)
                                return r;
                        slot->is_reference = true;
                        // The slot takes over the reference that the constructor returned; taking
                        // another here would leak the record.
                        slot->value.reference = s;
                }
                // Counted as it goes, so that a failure releases exactly what was stored.
                v->value.n_elements++;
        }
        *ret = TAKE_PTR(v);
        return 0;
}

// Expects keys and values in turn, with n counting both, so {"a":1,"b":2} needs n = 4. Repeated
// keys are accepted, but such an object is not marked as sorted and is searched from the front.
int vx_json_variant_new_object(vx_json_variant **ret, vx_json_variant **array, size_t n) {
        assert_return(ret, -EINVAL);
        assert_return(n % 2 == 0, -EINVAL);
        if (n == 0) {
                *ret = JSON_VARIANT_MAGIC_EMPTY_OBJECT;
                return 0;
        }
        assert_return(array, -EINVAL);

        OwnedJsonVariant v{json_variant_new_container(VX_JSON_VARIANT_OBJECT, n)};
        if (!v)
                return -ENOMEM;
        const char *prev = nullptr;
        for (size_t i = 0; i < n; i++) {
                if (i % 2 == 0) {
                        // Checked before the key is stored, so that each even slot of an object
                        // built here holds a string, as the binary search by key requires.
                        if (!vx_json_variant_is_string(array[i]))
                                return -EINVAL;
                        const char *k = vx_json_variant_string(array[i]);
                        // Keys must rise strictly in strcmp order for the object to count as
                        // sorted: "a", "b" does, while "b", "a" and "a", "a" do not. Each key is
                        // compared only with the one before it.
                        if (prev && strcmp(k, prev) <= 0)
                                v->sorted = false;
                        prev = k;
                }
                if (int r = json_variant_array_put_element(v.get(), array[i]); r < 0)
                        return r;
        }
        // An object counts as normalized only if it is also sorted, however well formed its values
        // are.
        if (!v->sorted)
                v->normalized = false;
        *ret = TAKE_PTR(v);
        return 0;
}

// The accessors' view of v: references followed; NULL stays NULL.
static vx_json_variant *json_variant_resolve(vx_json_variant *v) {
        return json_variant_dereference(v);
}

// The text is borrowed and must not be used after the value is released. NULL comes back silently
// for a NULL handle, and with a debug message for a value of another type.
const char *vx_json_variant_string(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (!v)
                return nullptr;
        if (v == JSON_VARIANT_MAGIC_EMPTY_STRING)
                return "";
        // A constant string is the address of its text with the lowest bit set, so clearing that
        // bit gives the text back: handle 0x1001 means text at 0x1000.
        if (json_variant_is_const_string(v))
                return reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(v) & ~uintptr_t{1});
        // The constants have to be ruled out before v->type is read.
        if (!json_variant_is_magic(v) && v->type == VX_JSON_VARIANT_STRING)
                return json_variant_string_payload(v);
        log_debug("Non-string JSON variant requested as string, returning NULL.");
        return nullptr;
}

// False is also the answer for NULL and for other types, so a caller that needs to tell these
// apart must ask vx_json_variant_is_boolean first.
bool vx_json_variant_boolean(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (v == JSON_VARIANT_MAGIC_TRUE)
                return true;
        if (v == JSON_VARIANT_MAGIC_FALSE)
                return false;
        if (json_variant_is_regular(v) && v->type == VX_JSON_VARIANT_BOOLEAN)
                return v->value.boolean;
        log_debug("Non-boolean JSON variant requested as boolean, returning false.");
        return false;
}

// The three zeros stand for the same number, so each numeric accessor accepts any of them,
// whichever type it was made with.
static bool json_variant_is_zero_constant(const vx_json_variant *v) {
        return IN_SET(v, JSON_VARIANT_MAGIC_ZERO_INTEGER, JSON_VARIANT_MAGIC_ZERO_UNSIGNED,
                      JSON_VARIANT_MAGIC_ZERO_REAL);
}

// Converts between number types only where the value stays exact, and gives 0 otherwise. As 0 can
// also be a real value, callers that must tell the difference use vx_json_variant_is_integer,
// which applies the same limits.
int64_t vx_json_variant_integer(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (json_variant_is_zero_constant(v))
                return 0;
        if (json_variant_is_regular(v))
                switch (v->type) {
                case VX_JSON_VARIANT_INTEGER:
                        return v->value.integer;
                case VX_JSON_VARIANT_UNSIGNED:
                        // 2^63 is the first unsigned value refused; a plain cast would turn it
                        // into a negative number.
                        if (v->value.unsig <= INT64_MAX)
                                return static_cast<int64_t>(v->value.unsig);
                        log_debug("Unsigned integer %" PRIu64
                                  " requested as signed integer and out of range, returning 0.",
                                  v->value.unsig);
                        return 0;
                case VX_JSON_VARIANT_REAL: {
                        // Casting there and back detects a fraction: 3.0 comes back as 3.0 and
                        // gives 3, while 2.5 comes back as 2.0 and gives 0. NaN would fail the
                        // range test.
                        double d = v->value.real;
                        // The cast itself is undefined outside the range.
                        if (d >= -0x1p63 && d < 0x1p63 && static_cast<double>(static_cast<int64_t>(d)) == d)
                                return static_cast<int64_t>(d);
                        log_debug("Real %g requested as integer, and cannot be converted losslessly, returning 0.", d);
                        return 0;
                }
                default:
                        break;
                }
        log_debug("Non-integer JSON variant requested as integer, returning 0.");
        return 0;
}

uint64_t vx_json_variant_unsigned(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (json_variant_is_zero_constant(v))
                return 0;
        if (json_variant_is_regular(v))
                switch (v->type) {
                case VX_JSON_VARIANT_UNSIGNED:
                        return v->value.unsig;
                case VX_JSON_VARIANT_INTEGER:
                        // A negative number gives 0 instead of wrapping: -1 would otherwise read
                        // as 2^64 - 1.
                        if (v->value.integer >= 0)
                                return static_cast<uint64_t>(v->value.integer);
                        log_debug("Signed integer %" PRIi64
                                  " requested as unsigned integer and out of range, returning 0.",
                                  v->value.integer);
                        return 0;
                case VX_JSON_VARIANT_REAL: {
                        double d = v->value.real;
                        // The upper bound is strict, because 2^64 is an exact double but no longer
                        // fits in 64 bits. Negative fractions such as -0.5 fail the lower bound.
                        if (d >= 0 && d < 0x1p64 && static_cast<double>(static_cast<uint64_t>(d)) == d)
                                return static_cast<uint64_t>(d);
                        log_debug("Real %g requested as unsigned integer, and cannot be converted losslessly, "
                                  "returning 0.",
                                  d);
                        return 0;
                }
                default:
                        break;
                }
        log_debug("Non-integer JSON variant requested as unsigned, returning 0.");
        return 0;
}

// Whether the integer survives the round trip through a double; the way back is undefined for
// 2^63 (and 2^64), which the doubles nearest to INT64_MAX (UINT64_MAX) round to.
static bool int64_fits_double(int64_t i) {
        // Doubles hold whole numbers exactly only up to 2^53 without gaps: 9007199254740993 (2^53
        // + 1) rounds to 9007199254740992, so the comparison fails and the answer is false.
        double d = static_cast<double>(i);
        return d < 0x1p63 && static_cast<int64_t>(d) == i;
}

static bool uint64_fits_double(uint64_t u) {
        double d = static_cast<double>(u);
        return d < 0x1p64 && static_cast<uint64_t>(d) == u;
}

double vx_json_variant_real(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (!v || json_variant_is_zero_constant(v))
                return 0.0;
        if (json_variant_is_regular(v))
                switch (v->type) {
                case VX_JSON_VARIANT_REAL:
                        return v->value.real;
                case VX_JSON_VARIANT_INTEGER:
                        if (int64_fits_double(v->value.integer))
                                return static_cast<double>(v->value.integer);
                        log_debug("Signed integer %" PRIi64
                                  " requested as real, and cannot be converted losslessly, returning 0.",
                                  v->value.integer);
                        return 0.0;
                case VX_JSON_VARIANT_UNSIGNED:
                        if (uint64_fits_double(v->value.unsig))
                                return static_cast<double>(v->value.unsig);
                        log_debug("Unsigned integer %" PRIu64
                                  " requested as real, and cannot be converted losslessly, returning 0.",
                                  v->value.unsig);
                        return 0.0;
                default:
                        break;
                }
        log_debug("Non-number JSON variant requested as real, returning 0.");
        return 0.0;
}

// Looks at the sign in the stored type, so it also works for reals that are not whole: -0.5 is
// negative, though vx_json_variant_integer would give 0 for it.
bool vx_json_variant_is_negative(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (json_variant_is_zero_constant(v))
                return false;
        if (json_variant_is_regular(v))
                switch (v->type) {
                case VX_JSON_VARIANT_INTEGER:
                        return v->value.integer < 0;
                case VX_JSON_VARIANT_REAL:
                        return v->value.real < 0;
                case VX_JSON_VARIANT_UNSIGNED:
                        return false;
                default:
                        break;
                }
        log_debug("Non-integer JSON variant tested for negativity, returning false.");
        return false;
}

// For an object this counts keys and values separately: {"a":1,"b":2} gives 4.
size_t vx_json_variant_elements(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (!v || IN_SET(v, JSON_VARIANT_MAGIC_EMPTY_ARRAY, JSON_VARIANT_MAGIC_EMPTY_OBJECT))
                return 0;
        if (json_variant_is_regular(v) && IN_SET(v->type, VX_JSON_VARIANT_ARRAY, VX_JSON_VARIANT_OBJECT))
                return v->value.n_elements;
        log_debug("Number of elements in non-array/non-object JSON variant requested, returning 0.");
        return 0;
}

// In an object an even index gives a key and the odd one after it the value. The result is
// borrowed and lasts only as long as the container, unless the caller takes a reference. An index
// past the end gives NULL without a message.
vx_json_variant *vx_json_variant_by_index(vx_json_variant *v, size_t index) {
        v = json_variant_resolve(v);
        if (!v || IN_SET(v, JSON_VARIANT_MAGIC_EMPTY_ARRAY, JSON_VARIANT_MAGIC_EMPTY_OBJECT))
                return nullptr;
        if (!json_variant_is_regular(v) || !IN_SET(v->type, VX_JSON_VARIANT_ARRAY, VX_JSON_VARIANT_OBJECT)) {
                log_debug("Element in non-array/non-object JSON variant requested by index, returning NULL.");
                return nullptr;
        }
        if (index >= v->value.n_elements)
                return nullptr;
        return json_variant_visible(v + 1 + index);
}

// Finds the value for key and, where ret_key is given, the key's own handle too, which can carry
// its position in the source. Both are borrowed.
vx_json_variant *vx_json_variant_by_key_full(vx_json_variant *v, const char *key, vx_json_variant **ret_key) {
        // Every miss goes through here, so *ret_key is never left unset.
        auto not_found = [ret_key]() -> vx_json_variant * {
                if (ret_key)
                        *ret_key = nullptr;
                return nullptr;
        };

        v = json_variant_resolve(v);
        if (!v || !key || v == JSON_VARIANT_MAGIC_EMPTY_OBJECT)
                return not_found();
        if (!json_variant_is_regular(v) || v->type != VX_JSON_VARIANT_OBJECT) {
                log_debug("Element in non-object JSON variant requested by key, returning NULL.");
                return not_found();
        }

        if (v->sorted) {
                // The search counts pairs, not slots: pair i has its key at v + 1 + 2i and its
                // value one further. With keys "a", "c", "e" and a search for "e", i = 1 finds
                // "c", a becomes 2, and i = 2 matches with the value at v + 6.
                size_t a = 0, b = v->value.n_elements / 2;
                while (a < b) {
                        size_t i = (a + b) / 2;
                        int c = strcmp(key, vx_json_variant_string(v + 1 + i * 2));
                        if (c == 0) {
                                if (ret_key)
                                        *ret_key = json_variant_visible(v + 1 + i * 2);
                                return json_variant_visible(v + 2 + i * 2);
                        }
                        if (c < 0)
                                b = i;
                        else
                                a = i + 1;
                }
                return not_found();
        }

        // Without an order each key has to be compared. If a key occurs twice, the first one wins.
        for (size_t i = 0; i < v->value.n_elements; i += 2) {
                vx_json_variant *k = v + 1 + i;
                if (vx_json_variant_is_string(k) && streq(vx_json_variant_string(k), key)) {
                        if (ret_key)
                                *ret_key = json_variant_visible(k);
                        return json_variant_visible(k + 1);
                }
        }
        return not_found();
}

vx_json_variant *vx_json_variant_by_key(vx_json_variant *v, const char *key) {
        return vx_json_variant_by_key_full(v, key, nullptr);
}

// Copies an array of strings into a new list that the caller owns. NULL and JSON null give an
// empty list; an element that is not a string makes the whole call fail with -EINVAL.
int vx_json_variant_strv(vx_json_variant *v, char ***ret) {
        assert_return(ret, -EINVAL);
        if (!v || vx_json_variant_is_null(v)) {
                char **l = strv_new(nullptr);
                if (!l)
                        return -ENOMEM;
                *ret = l;
                return 0;
        }
        if (!vx_json_variant_is_array(v))
                return -EINVAL;

        // The guard below refers to this variable rather than to a copy, so it acts on what the
        // loop has learned by the time it runs.
        bool sensitive = vx_json_variant_is_sensitive(v);
        size_t n = vx_json_variant_elements(v);
        // Zeroed memory with one place to spare keeps the list terminated at every step, so the
        // guard can free it even when only some of the strings are filled in.
        auto **l = static_cast<char **>(calloc(n + 1, sizeof(char *)));
        if (!l)
                return -ENOMEM;
        // Whatever was copied from a secret is erased when a later element fails.
        ScopeGuard release{[&] { sensitive ? strv_free_erase(l) : strv_free(l); }};
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(v, i);
                // Updated before the element is copied, so that no copy of a secret exists while
                // the guard would still free without erasing. Once set, it stays set for the rest
                // of the list.
                sensitive = sensitive || vx_json_variant_is_sensitive(e);
                if (!vx_json_variant_is_string(e))
                        return -EINVAL;
                l[i] = strdup(vx_json_variant_string(e));
                if (!l[i])
                        return -ENOMEM;
        }
        // From here on the list belongs to the caller and must survive the return.
        release.disarm();
        *ret = l;
        return 0;
}

// Reads the position of the handle itself without following a reference, which is why lookups give
// out the slot when it has one. Constants have no position and give NULL, 0 and 0. The name is
// borrowed from the value.
int vx_json_variant_get_source(vx_json_variant *v, const char **ret_source, unsigned *ret_line, unsigned *ret_column) {
        assert_return(v, -EINVAL);
        bool regular = json_variant_is_regular(v);
        if (ret_source)
                *ret_source = regular && v->source ? v->source->name : nullptr;
        if (ret_line)
                *ret_line = regular ? v->line : 0;
        if (ret_column)
                *ret_column = regular ? v->column : 0;
        return 0;
}

int vx_json_variant_unbase64(vx_json_variant *v, void **ret, size_t *ret_size) {
        // Also turns away NULL, so the decoder always gets text.
        if (!vx_json_variant_is_string(v))
                return -EINVAL;
        return unbase64mem_full(vx_json_variant_string(v), SIZE_MAX, vx_json_variant_is_sensitive(v), ret, ret_size);
}

int vx_json_variant_unhex(vx_json_variant *v, void **ret, size_t *ret_size) {
        if (!vx_json_variant_is_string(v))
                return -EINVAL;
        return unhexmem_full(vx_json_variant_string(v), SIZE_MAX, vx_json_variant_is_sensitive(v), ret, ret_size);
}

// Gives the stored type, without the number conversions that vx_json_variant_has_type allows. NULL
// gives -EINVAL, so the result is an int and has to be checked where v may be NULL.
int vx_json_variant_type(vx_json_variant *v) {
        if (!v)
                return -EINVAL;
        // Values 1 to 9 are the constants, not addresses, so they are answered before anything is
        // read through v. Both truth values have the same type, hence two numbers for boolean.
        switch (reinterpret_cast<uintptr_t>(v)) {
        case 1:
        case 2:
                return VX_JSON_VARIANT_BOOLEAN;
        case 3:
                return VX_JSON_VARIANT_NULL;
        case 4:
                return VX_JSON_VARIANT_INTEGER;
        case 5:
                return VX_JSON_VARIANT_UNSIGNED;
        case 6:
                return VX_JSON_VARIANT_REAL;
        case 7:
                return VX_JSON_VARIANT_STRING;
        case 8:
                return VX_JSON_VARIANT_ARRAY;
        case 9:
                return VX_JSON_VARIANT_OBJECT;
        default:
                break;
        }
        if (json_variant_is_const_string(v))
                return VX_JSON_VARIANT_STRING;
        // VX_JSON_VARIANT_NUMBER is only a question to ask of vx_json_variant_has_type; no record
        // is ever stored with it.
        assert_se(v->type >= 0 && v->type < _VX_JSON_VARIANT_TYPE_MAX && v->type != VX_JSON_VARIANT_NUMBER);
        return v->type;
}

// Tells whether v can be read as t without loss, not just whether it is stored that way. The
// integer 5 also passes as unsigned, real and number; the integer -5 does not pass as unsigned;
// the real 5.5 passes only as real and number.
bool vx_json_variant_has_type(vx_json_variant *v, enum vx_json_variant_type t) {
        v = json_variant_resolve(v);
        if (!v)
                return false;
        int rt = vx_json_variant_type(v);
        if (rt == t)
                return true;
        // Past the exact match above, only the zero constants fit further types. This also keeps
        // constants away from the field reads below.
        if (!json_variant_is_regular(v))
                return json_variant_is_zero_constant(v) && IN_SET(t, VX_JSON_VARIANT_INTEGER, VX_JSON_VARIANT_UNSIGNED,
                                                                  VX_JSON_VARIANT_REAL, VX_JSON_VARIANT_NUMBER);

        if (t == VX_JSON_VARIANT_NUMBER)
                return IN_SET(rt, VX_JSON_VARIANT_INTEGER, VX_JSON_VARIANT_UNSIGNED, VX_JSON_VARIANT_REAL);
        if (rt == VX_JSON_VARIANT_INTEGER && t == VX_JSON_VARIANT_UNSIGNED)
                return v->value.integer >= 0;
        if (rt == VX_JSON_VARIANT_UNSIGNED && t == VX_JSON_VARIANT_INTEGER)
                return v->value.unsig <= INT64_MAX;
        if (rt == VX_JSON_VARIANT_INTEGER && t == VX_JSON_VARIANT_REAL)
                return int64_fits_double(v->value.integer);
        if (rt == VX_JSON_VARIANT_UNSIGNED && t == VX_JSON_VARIANT_REAL)
                return uint64_fits_double(v->value.unsig);
        if (rt == VX_JSON_VARIANT_REAL && t == VX_JSON_VARIANT_INTEGER) {
                // The same test as in vx_json_variant_integer. The two have to stay in step, or a
                // value could pass here and then read as 0.
                double d = v->value.real;
                return d >= -0x1p63 && d < 0x1p63 && static_cast<double>(static_cast<int64_t>(d)) == d;
        }
        if (rt == VX_JSON_VARIANT_REAL && t == VX_JSON_VARIANT_UNSIGNED) {
                double d = v->value.real;
                return d >= 0 && d < 0x1p64 && static_cast<double>(static_cast<uint64_t>(d)) == d;
        }
        return false;
}

bool vx_json_variant_is_string(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_STRING);
}

bool vx_json_variant_is_integer(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_INTEGER);
}

bool vx_json_variant_is_unsigned(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_UNSIGNED);
}

bool vx_json_variant_is_real(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_REAL);
}

bool vx_json_variant_is_number(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_NUMBER);
}

bool vx_json_variant_is_boolean(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_BOOLEAN);
}

bool vx_json_variant_is_array(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_ARRAY);
}

bool vx_json_variant_is_object(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_OBJECT);
}

bool vx_json_variant_is_null(vx_json_variant *v) {
        return vx_json_variant_has_type(v, VX_JSON_VARIANT_NULL);
}

// Treats a missing value, null and {} alike, for callers to whom all three mean that nothing was
// given.
bool vx_json_variant_is_blank_object(vx_json_variant *v) {
        return !v || vx_json_variant_is_null(v) || (vx_json_variant_is_object(v) && vx_json_variant_elements(v) == 0);
}

bool vx_json_variant_is_blank_array(vx_json_variant *v) {
        return !v || vx_json_variant_is_null(v) || (vx_json_variant_is_array(v) && vx_json_variant_elements(v) == 0);
}

// Reports the value's own mark only, not that of its elements or its container. Values that have a
// constant, such as booleans, zeros and empty strings, always give false, because formalizing
// leaves no record to carry a mark.
bool vx_json_variant_is_sensitive(vx_json_variant *v) {
        v = json_variant_formalize(v);
        return json_variant_is_regular(v) && v->sensitive;
}

// Searches v and all it contains for a mark. It writes to the records it visits, to remember a
// positive answer, so it is not a pure read.
bool vx_json_variant_is_sensitive_recursive(vx_json_variant *v) {
        if (!v)
                return false;
        if (vx_json_variant_is_sensitive(v))
                return true;
        if (!json_variant_is_regular(v))
                return false;
        if (v->sensitive_inside)
                return true;
        if (v->is_reference) {
                // The slot remembers the answer of its target, which spares later calls the step
                // through the reference.
                if (!vx_json_variant_is_sensitive_recursive(v->value.reference))
                        return false;
                v->sensitive_inside = true;
                return true;
        }
        if (!IN_SET(v->type, VX_JSON_VARIANT_ARRAY, VX_JSON_VARIANT_OBJECT))
                return false;
        for (size_t i = 0; i < v->value.n_elements; i++)
                if (vx_json_variant_is_sensitive_recursive(v + 1 + i)) {
                        // Only the positive answer is kept: elements may still be marked later.
                        v->sensitive_inside = true;
                        return true;
                }
        return false;
}

// Only an object with at least one pair can be unsorted; everything else, NULL included, counts as
// sorted. Objects nested inside are not looked at.
bool vx_json_variant_is_sorted(vx_json_variant *v) {
        v = json_variant_resolve(v);
        if (!vx_json_variant_is_object(v) || vx_json_variant_elements(v) < 2)
                return true;
        return v->sorted;
}

bool vx_json_variant_is_normalized(vx_json_variant *v) {
        v = json_variant_resolve(v);
        // A real that is not a whole number in integer range counts as not normalized: 2.5 does,
        // 2.0 does not, since it can also be read as an integer.
        if (vx_json_variant_is_real(v) && !vx_json_variant_is_integer(v) && !vx_json_variant_is_unsigned(v))
                return false;
        if (!json_variant_is_regular(v) || !IN_SET(v->type, VX_JSON_VARIANT_ARRAY, VX_JSON_VARIANT_OBJECT) ||
            v->value.n_elements == 0)
                return true;
        // Combines what was found as the elements were added, so nested values need no walk here.
        return v->normalized;
}

// Marks a value so that its memory is erased on release. The returned handle is the formalized one
// and carries no new reference. Constants cannot be marked and come back as they are.
vx_json_variant *vx_json_variant_sensitive(vx_json_variant *v) {
        vx_json_variant *f = json_variant_formalize(v);
        if (!json_variant_is_regular(f))
                return f;
        // Marking a container is enough to cover its slots, since json_variant_free_inner passes
        // the mark down when it walks them.
        f->sensitive = true;
        // The document it is part of must now be walked when it is released.
        for (vx_json_variant *p = f; p->is_embedded;) {
                p = p->parent;
                // Without this mark on each enclosing container, the shortcut in
                // json_variant_free_inner could return before it reaches the secret, which would
                // then be freed without being erased.
                p->sensitive_inside = true;
        }
        return f;
}
