// Tests of JSON values: the handle encoding, constructors, accessors and type tests, sensitive values,
// comparison, key order and copy-on-write editing.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "json-internal.h"
#include "json-text.h"
#include "poisoned.h"
#include "strv.h"
#include "vexmora/vx-json.h"

using vxtest::Poisoned;

using vxtest::json_format;
using vxtest::json_parse;

namespace {

// Wraps the constructor for use inside expressions. It uses EXPECT rather than ASSERT because a
// gtest ASSERT returns from the function without a value, which does not compile in one that
// returns an object.
OwnedJsonVariant string(const char *s) {
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_variant_new_string(v.put(), s), 0);
        return v;
}

// The vector alternates key and value, and its size counts both, so one field is two entries. The
// pointers are borrowed: the callers go on owning and using the same handles after the object is
// built.
OwnedJsonVariant object(std::vector<vx_json_variant *> fields) {
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_variant_new_object(v.put(), fields.data(), fields.size()), 0);
        return v;
}

// Turns a small number into a handle for comparison with the predefined constants. The tests below
// pin them: 1 is true, 4, 5 and 6 are zero as integer, unsigned and real, 7 is the empty string, 8
// the empty array and 9 the empty object. These are not addresses and must not be dereferenced.
vx_json_variant *handle(uintptr_t u) {
        return reinterpret_cast<vx_json_variant *>(u);
}

// Builds nested arrays around [] to the given depth, or returns the error of the step that failed.
int nest(unsigned levels, OwnedJsonVariant *ret) {
        // The innermost [] is a constant of depth 0 and each round adds one level, so levels
        // equals the depth of the result: nest(1) gives [[]] with depth 1.
        OwnedJsonVariant v{JSON_VARIANT_MAGIC_EMPTY_ARRAY};
        for (unsigned i = 0; i < levels; i++) {
                // The new array holds its own reference to e, so the inner array stays alive when
                // v is overwritten with the outer one.
                vx_json_variant *e = v.get();
                OwnedJsonVariant w;
                // On failure *ret has not been assigned yet, and v releases what was built so far.
                if (int r = vx_json_variant_new_array(w.put(), &e, 1); r < 0)
                        return r;
                v = std::move(w);
        }
        *ret = std::move(v);
        return 0;
}

} // namespace

// The raw pointer is overwritten again and again without an unref, which leaks nothing because
// each result is a constant with no allocation behind it.
TEST(JsonVariant, ValuesEqualToAConstantAreTheConstant) {
        vx_json_variant *v;
        ASSERT_EQ(vx_json_variant_new_integer(&v, 0), 0);
        EXPECT_EQ(v, handle(4));
        ASSERT_EQ(vx_json_variant_new_unsigned(&v, 0), 0);
        EXPECT_EQ(v, handle(5));
        ASSERT_EQ(vx_json_variant_new_real(&v, 0.0), 0);
        EXPECT_EQ(v, handle(6));
        // Negative zero compares equal to 0.0 and yields the same constant, so its sign is lost.
        ASSERT_EQ(vx_json_variant_new_real(&v, -0.0), 0);
        EXPECT_EQ(v, handle(6));
        ASSERT_EQ(vx_json_variant_new_string(&v, ""), 0);
        EXPECT_EQ(v, handle(7));
        ASSERT_EQ(vx_json_variant_new_array(&v, nullptr, 0), 0);
        EXPECT_EQ(v, handle(8));
        ASSERT_EQ(vx_json_variant_new_object(&v, nullptr, 0), 0);
        EXPECT_EQ(v, handle(9));
        // The argument is an int used as a truth value: 17 gives the same handle as 1 would.
        ASSERT_EQ(vx_json_variant_new_boolean(&v, 17), 0);
        EXPECT_EQ(v, handle(1));
        // JSON has no notation for NaN or the infinities. The constructor succeeds with handle 3
        // instead of returning an error, so a caller cannot notice the replacement from the return
        // value.
        for (double d : {NAN, INFINITY, -INFINITY}) {
                ASSERT_EQ(vx_json_variant_new_real(&v, d), 0);
                EXPECT_EQ(v, handle(3));
        }
        // A null pointer with length 0 is accepted and gives handle 3, which differs from the
        // empty string, handle 7. With a length above 0 a null pointer is refused, as the next
        // test shows.
        ASSERT_EQ(vx_json_variant_new_stringn(&v, nullptr, 0), 0);
        EXPECT_EQ(v, handle(3));
        // Reference counting has to recognise constants before it touches a record, since reading
        // a counter at address 4 or 9 would crash.
        EXPECT_EQ(vx_json_variant_unref(handle(4)), nullptr);
        EXPECT_EQ(vx_json_variant_ref(handle(9)), handle(9));
}

TEST(JsonVariant, ConstructorsRefuseBadArgumentsWithoutWriting) {
        // One poisoned output serves all the failing calls, and the check at the end proves that
        // none of them stored anything in it.
        Poisoned<vx_json_variant *> v;
        // The length covers an embedded NUL. Accessors hand out plain C strings, so such a value
        // would read back as just "a".
        EXPECT_EQ(vx_json_variant_new_stringn(v.put(), "a\0b", 3), -EINVAL);
        EXPECT_EQ(vx_json_variant_new_stringn(v.put(), nullptr, 3), -EINVAL);
        // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. Bad encoding
        // has its own code, -EUCLEAN, so callers can tell it from a bad argument.
        EXPECT_EQ(vx_json_variant_new_string(v.put(), "\xc3\x28"), -EUCLEAN);
        EXPECT_EQ(vx_json_variant_new_hex(v.put(), nullptr, 2), -EINVAL);
        OwnedJsonVariant a = string("a");
        vx_json_variant *odd[] = {a.get()};
        // An object needs an even number of entries; a single key without a value is refused.
        EXPECT_EQ(vx_json_variant_new_object(v.put(), odd, 1), -EINVAL);
        // Keys must be strings, and handle 4 is the integer zero.
        vx_json_variant *not_key[] = {handle(4), handle(4)};
        EXPECT_EQ(vx_json_variant_new_object(v.put(), not_key, 2), -EINVAL);
        EXPECT_EQ(vx_json_variant_new_integer(nullptr, 1), -EINVAL);
        EXPECT_TRUE(v.untouched());
}

TEST(JsonVariant, TypesAndLosslessConversions) {
        OwnedJsonVariant big, five, three, half, minus_one;
        // 2^63 is one more than the largest int64_t, so it is not an integer here, yet a double
        // holds this power of two exactly and it still counts as real.
        ASSERT_EQ(vx_json_variant_new_unsigned(big.put(), UINT64_C(1) << 63), 0);
        ASSERT_EQ(vx_json_variant_new_unsigned(five.put(), 5), 0);
        ASSERT_EQ(vx_json_variant_new_real(three.put(), 3.0), 0);
        ASSERT_EQ(vx_json_variant_new_real(half.put(), 3.5), 0);
        ASSERT_EQ(vx_json_variant_new_real(minus_one.put(), -1.0), 0);

        // A type test asks whether the value can be read as that type without loss, not how it is
        // stored. So 3.0 passes as integer and unsigned, 3.5 just as real, and -1.0 as integer but
        // not unsigned.
        struct {
                vx_json_variant *v;
                bool integer, unsig, real;
        } cases[] = {
                {big.get(), false, true, true},   {five.get(), true, true, true},       {three.get(), true, true, true},
                {half.get(), false, false, true}, {minus_one.get(), true, false, true}, {handle(4), true, true, true},
                {handle(6), true, true, true},    {handle(7), false, false, false},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(json_format(c.v));
                EXPECT_EQ(vx_json_variant_is_integer(c.v), c.integer);
                EXPECT_EQ(vx_json_variant_is_unsigned(c.v), c.unsig);
                EXPECT_EQ(vx_json_variant_is_real(c.v), c.real);
                EXPECT_EQ(vx_json_variant_is_number(c.v), c.real);
        }
        // An accessor returns 0 when the value does not fit its type, as for 2^63 read as integer,
        // 3.5 read as integer and -1.0 read as unsigned. That result looks like a real zero, so
        // the type has to be tested first where the difference matters.
        EXPECT_EQ(vx_json_variant_integer(big.get()), 0);
        EXPECT_EQ(vx_json_variant_unsigned(big.get()), UINT64_C(1) << 63);
        EXPECT_EQ(vx_json_variant_integer(three.get()), 3);
        EXPECT_EQ(vx_json_variant_integer(half.get()), 0);
        EXPECT_EQ(vx_json_variant_unsigned(minus_one.get()), 0u);
        EXPECT_EQ(vx_json_variant_real(five.get()), 5.0);
        EXPECT_TRUE(vx_json_variant_is_negative(minus_one.get()));
        EXPECT_FALSE(vx_json_variant_is_negative(handle(5)));
        // A null handle has no type: the type query reports an error, and even the test for the
        // null type fails. The blank tests are more lenient and count a null handle, or handle 3,
        // as blank.
        EXPECT_EQ(vx_json_variant_type(nullptr), -EINVAL);
        EXPECT_FALSE(vx_json_variant_has_type(nullptr, VX_JSON_VARIANT_NULL));
        EXPECT_TRUE(vx_json_variant_is_blank_object(nullptr));
        EXPECT_TRUE(vx_json_variant_is_blank_array(handle(3)));
        EXPECT_STREQ(vx_json_variant_string(handle(4)), nullptr);
        EXPECT_FALSE(vx_json_variant_boolean(handle(3)));
        EXPECT_STREQ(vx_json_variant_type_to_string(VX_JSON_VARIANT_UNSIGNED), "unsigned");
        EXPECT_EQ(vx_json_variant_type_from_string("number"), VX_JSON_VARIANT_NUMBER);
        EXPECT_EQ(vx_json_variant_type_from_string("bogus"), -EINVAL);
        // A number outside the enumeration gives a null name, not a placeholder text.
        EXPECT_EQ(vx_json_variant_type_to_string(static_cast<enum vx_json_variant_type>(9)), nullptr);
}

TEST(JsonVariant, ConstantStringsNeedNoAllocation) {
        // The handle refers to this text without copying it, so the array is static to outlive its
        // uses. The alignment makes the address even, which leaves its lowest bit free to tell
        // such a handle from a regular record.
        alignas(2) static const char text[] = "static text";
        vx_json_variant *c = JSON_VARIANT_STRING_CONST(text);
        EXPECT_FALSE(json_variant_is_regular(c));
        EXPECT_EQ(vx_json_variant_type(c), VX_JSON_VARIANT_STRING);
        // This compares addresses, not contents: the accessor returns the very array that was
        // passed in.
        EXPECT_EQ(vx_json_variant_string(c), text);
        EXPECT_FALSE(vx_json_variant_is_integer(c));
        // One constant serves as both key and value. The lookup then returns the same handle, so
        // storing it in a container did not turn it into a record.
        OwnedJsonVariant o = object({c, c});
        EXPECT_EQ(json_format(o.get()), R"({"static text":"static text"})");
        EXPECT_EQ(vx_json_variant_by_key(o.get(), "static text"), c);
}

// The limit is eight bytes with the terminating NUL: "1234567" just fits and is copied into the
// slot, while "12345678" needs nine and is kept as a reference to its own record.
TEST(JsonVariant, ShortStringsLiveInTheirSlot) {
        OwnedJsonVariant seven = string("1234567"), eight = string("12345678");
        vx_json_variant *e[] = {seven.get(), eight.get()};
        OwnedJsonVariant a;
        ASSERT_EQ(vx_json_variant_new_array(a.put(), e, 2), 0);
        // The element slots follow the container's record directly in memory, so pointer
        // arithmetic on the handle reaches them.
        vx_json_variant *slots = a.get() + 1;
        EXPECT_FALSE(slots[0].is_reference);
        EXPECT_TRUE(slots[1].is_reference);
        // One reference belongs to the local owner and one to the slot.
        EXPECT_EQ(json_variant_n_ref(eight.get()), 2u);
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_index(a.get(), 0)), "1234567");
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_index(a.get(), 1)), "12345678");
        // An element without a position is seen as the value it refers to.
        EXPECT_EQ(vx_json_variant_by_index(a.get(), 1), eight.get());
        // An array of scalars has depth 1, since the empty array counts as 0.
        EXPECT_EQ(a->depth, 1u);
}

TEST(JsonVariant, ElementsSeenThroughConstantsAndSlotsKeepTheirContainer) {
        OwnedJsonVariant zero = json_parse("[0, true, \"long enough\"]");
        OwnedJsonVariant built;
        vx_json_variant *e[] = {handle(4), handle(1)};
        ASSERT_EQ(vx_json_variant_new_array(built.put(), e, 2), 0);
        // These elements have no source position that would be lost, so the lookup returns the
        // constants themselves instead of their slots.
        EXPECT_EQ(vx_json_variant_by_index(built.get(), 0), handle(4));
        EXPECT_EQ(vx_json_variant_by_index(built.get(), 1), handle(1));

        // Parsed elements carry positions, so the slot itself is handed out; a reference to it holds the
        // container.
        vx_json_variant *slot = vx_json_variant_by_index(zero.get(), 0);
        EXPECT_TRUE(json_variant_is_regular(slot));
        EXPECT_TRUE(slot->is_embedded);
        // Taking a reference to an embedded slot counts on the container instead, which is why the
        // array goes from one reference to two.
        vx_json_variant *held = vx_json_variant_ref(vx_json_variant_by_index(zero.get(), 2));
        EXPECT_EQ(json_variant_n_ref(zero.get()), 2u);
        // The owner lets go first, so what follows works just because held keeps the whole array
        // alive.
        zero.reset();
        EXPECT_STREQ(vx_json_variant_string(held), "long enough");
        unsigned line, column;
        ASSERT_EQ(vx_json_variant_get_source(held, nullptr, &line, &column), 0);
        // Columns count from 1: in [0, true, "long enough"] the bracket is 1, 0 is 2, true covers
        // 5 to 8, and the opening quote is 11.
        EXPECT_EQ(column, 11u);
        // A raw reference has to be released by hand; this one is the last and frees the
        // container.
        vx_json_variant_unref(held);
}

TEST(JsonVariant, ObjectsSortedByConstructionAreSearchedByKey) {
        OwnedJsonVariant a = string("a"), b = string("b"), one, two;
        ASSERT_EQ(vx_json_variant_new_unsigned(one.put(), 1), 0);
        ASSERT_EQ(vx_json_variant_new_unsigned(two.put(), 2), 0);

        OwnedJsonVariant ba = object({b.get(), one.get(), a.get(), two.get()});
        EXPECT_FALSE(vx_json_variant_is_sorted(ba.get()));
        EXPECT_FALSE(vx_json_variant_is_normalized(ba.get()));
        OwnedJsonVariant ab = object({a.get(), one.get(), b.get(), two.get()});
        EXPECT_TRUE(vx_json_variant_is_sorted(ab.get()));
        EXPECT_TRUE(vx_json_variant_is_normalized(ab.get()));
        // Sorted means strictly ascending keys, so equal neighbours do not qualify. A duplicate
        // key therefore also rules out the sorted state.
        OwnedJsonVariant aa = object({a.get(), one.get(), a.get(), two.get()});
        EXPECT_FALSE(vx_json_variant_is_sorted(aa.get()));
        // Lookup must agree whether or not the object is sorted. In ba the key "a" comes second
        // and holds 2; in ab it holds 1; in aa the first of the two duplicates wins, which is also
        // 1.
        for (vx_json_variant *o : {ba.get(), ab.get(), aa.get()}) {
                // The junk start value shows that the call really writes the key output, on a hit
                // as well as on a miss, where it is cleared to null.
                vx_json_variant *key = handle(0xa5);
                EXPECT_EQ(vx_json_variant_unsigned(vx_json_variant_by_key_full(o, "a", &key)), o == ba.get() ? 2u : 1u);
                EXPECT_STREQ(vx_json_variant_string(key), "a");
                EXPECT_EQ(vx_json_variant_by_key_full(o, "c", &key), nullptr);
                EXPECT_EQ(key, nullptr);
        }
        // The element count covers keys and values, so two fields are four elements, and index 4
        // is already past the end and gives null.
        EXPECT_EQ(vx_json_variant_elements(ab.get()), 4u);
        EXPECT_EQ(vx_json_variant_by_index(ab.get(), 4), nullptr);

        // Through a slot that refers to an object, the key output is set too.
        OwnedJsonVariant outer = json_parse(R"([{"x":{"k":"v"}}])");
        vx_json_variant *inner = vx_json_variant_by_key(vx_json_variant_by_index(outer.get(), 0), "x"), *key = nullptr;
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key_full(inner, "k", &key)), "v");
        EXPECT_STREQ(vx_json_variant_string(key), "k");
}

TEST(JsonVariant, DepthIsLimitedTo2048) {
        OwnedJsonVariant v;
        ASSERT_EQ(nest(2048, &v), 0);
        EXPECT_EQ(v->depth, 2048u);
        // The value sits exactly at the limit, so one more array or object around it would reach
        // 2049 and is refused before anything is written.
        vx_json_variant *e = v.get();
        Poisoned<vx_json_variant *> w;
        EXPECT_EQ(vx_json_variant_new_array(w.put(), &e, 1), -ELNRNG);
        OwnedJsonVariant k = string("k");
        vx_json_variant *fields[] = {k.get(), e};
        EXPECT_EQ(vx_json_variant_new_object(w.put(), fields, 2), -ELNRNG);
        EXPECT_TRUE(w.untouched());
        OwnedJsonVariant deeper;
        // The first 2048 rounds succeed and the last one fails; its error comes back through nest.
        EXPECT_EQ(nest(2049, &deeper), -ELNRNG);
}

TEST(JsonVariant, EncodedStringsAndStrv) {
        // The four encoders share one signature, which lets a table drive them with the bytes 00
        // ff 61. In base64 these split into the six-bit groups 0, 15, 61 and 33, giving AP9h; in
        // base32hex into 0, 3, 31, 22 and 2, giving 03VM2 without padding. The octal form leaves
        // the printable a as it is.
        struct {
                int (*make)(vx_json_variant **, const void *, size_t);
                const char *want;
        } cases[] = {
                {vx_json_variant_new_base64, "AP9h"},
                {vx_json_variant_new_base32hex, "03VM2"},
                {vx_json_variant_new_hex, "00ff61"},
                {vx_json_variant_new_octescape, "\\000\\377a"},
        };
        for (auto &c : cases) {
                OwnedJsonVariant v;
                // The literal is split after \xff because a is a hex digit too and would otherwise
                // be read as part of the escape. The length is explicit since the data starts with
                // a NUL.
                ASSERT_EQ(c.make(v.put(),
                                 "\0\xff"
                                 "a",
                                 3),
                          0);
                EXPECT_STREQ(vx_json_variant_string(v.get()), c.want);
                // Zero bytes are accepted with a null pointer and encode to the empty string
                // constant.
                ASSERT_EQ(c.make(v.put(), nullptr, 0), 0);
                EXPECT_EQ(v.get(), handle(7));
        }

        OwnedJsonVariant b64 = string("AP9h");
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(vx_json_variant_unbase64(b64.get(), &data, &size), 0);
        // The decoded data begins with a NUL, so it is compared by size and not as a C string.
        EXPECT_EQ(std::string(static_cast<char *>(data), size), std::string("\0\xff"
                                                                            "a",
                                                                            3));
        // The decoded buffer belongs to the caller.
        free(data);
        EXPECT_EQ(vx_json_variant_unhex(handle(4), &data, &size), -EINVAL);

        vx_id128_t id = {.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                   0xcd, 0xef}};
        OwnedJsonVariant uuid;
        ASSERT_EQ(vx_json_variant_new_uuid(uuid.put(), id), 0);
        EXPECT_STREQ(vx_json_variant_string(uuid.get()), "01234567-89ab-cdef-0123-456789abcdef");

        char *l[] = {const_cast<char *>("short"), const_cast<char *>("a longer string"), const_cast<char *>(""),
                     nullptr};
        OwnedJsonVariant a;
        ASSERT_EQ(vx_json_variant_new_array_strv(a.put(), l), 0);
        EXPECT_EQ(json_format(a.get()), R"(["short","a longer string",""])");
        // Normalized concerns the key order of objects, so an array of strings qualifies whatever
        // the order of its elements.
        EXPECT_TRUE(vx_json_variant_is_normalized(a.get()));
        OwnedStrv back;
        ASSERT_EQ(vx_json_variant_strv(a.get(), back.put()), 0);
        EXPECT_EQ(strv_length(back.get()), 3u);
        EXPECT_STREQ(back.get()[1], "a longer string");
        // A null variant reads as an empty list and not as an error, and the output is still set.
        ASSERT_EQ(vx_json_variant_strv(nullptr, back.put()), 0);
        EXPECT_EQ(strv_length(back.get()), 0u);

        Poisoned<char **> bad;
        // One element that is not a string fails the whole conversion, and the strings before it
        // are not handed out. An object is refused even when it is empty.
        EXPECT_EQ(vx_json_variant_strv(json_parse(R"(["a",1])").get(), bad.put()), -EINVAL);
        EXPECT_EQ(vx_json_variant_strv(handle(9), bad.put()), -EINVAL);
        EXPECT_TRUE(bad.untouched());
        char *invalid[] = {const_cast<char *>("\xff"), nullptr};
        Poisoned<vx_json_variant *> v;
        EXPECT_EQ(vx_json_variant_new_array_strv(v.put(), invalid), -EUCLEAN);
        EXPECT_TRUE(v.untouched());

        OwnedJsonVariant bytes;
        // Bytes are read as unsigned, so 0xff becomes 255 and not -1.
        ASSERT_EQ(vx_json_variant_new_array_bytes(bytes.put(), "\x01\xff", 2), 0);
        EXPECT_EQ(json_format(bytes.get()), "[1,255]");
}

// A sensitive container pushes its mark down to what its slots refer to, and every marked record
// is zeroed before it is freed.
TEST(JsonVariant, SensitiveValuesAreErasedOnRelease) {
        OwnedJsonVariant secret = string("a long secret text");
        vx_json_variant *s = secret.get();
        OwnedJsonVariant a;
        // The text is too long for a slot, so the array refers to the record that secret also
        // owns. That shared record lets the test watch the mark arrive.
        ASSERT_EQ(vx_json_variant_new_array(a.put(), &s, 1), 0);
        EXPECT_FALSE(vx_json_variant_is_sensitive_recursive(a.get()));
        vx_json_variant_sensitive(a.get());
        EXPECT_TRUE(vx_json_variant_is_sensitive(a.get()));
        // Marking the array leaves its element alone for now. The mark moves to s when the array
        // is released, and s survives that because secret still holds it.
        EXPECT_FALSE(vx_json_variant_is_sensitive(s));
        a.reset();
        EXPECT_TRUE(vx_json_variant_is_sensitive(s));

        // Released by hand, so that the bytes can be looked at before the block goes back.
        vx_json_variant *raw = TAKE_PTR(secret);
        // The record reaches up to the value field, followed by the text and its NUL. The whole
        // span must be zero afterwards, the header included.
        size_t size = offsetof(vx_json_variant, value) + strlen("a long secret text") + 1;
        json_variant_free_inner(raw, false);
        std::string bytes(reinterpret_cast<const char *>(raw), size);
        EXPECT_EQ(bytes, std::string(size, '\0'));
        free(raw);

        // A sensitive element deep inside is found, and a constant cannot be marked.
        OwnedJsonVariant doc = json_parse(R"({"a":[1,{"b":"hidden value"}]})");
        EXPECT_FALSE(vx_json_variant_is_sensitive_recursive(doc.get()));
        vx_json_variant_sensitive(
                vx_json_variant_by_key(vx_json_variant_by_index(vx_json_variant_by_key(doc.get(), "a"), 1), "b"));
        EXPECT_TRUE(vx_json_variant_is_sensitive_recursive(doc.get()));
        // The marking call returns its argument, and a constant comes back unmarked because it has
        // no record to hold the flag.
        EXPECT_FALSE(vx_json_variant_is_sensitive(vx_json_variant_sensitive(handle(1))));
}

TEST(JsonVariant, EqualityAcrossNumberTypesAndFieldOrder) {
        OwnedJsonVariant big, near;
        // 2^53 + 1 is 9007199254740993, which a double cannot hold: converted, it rounds to
        // 9007199254740992 and would wrongly equal near. The comparison has to be exact, in both
        // argument orders.
        ASSERT_EQ(vx_json_variant_new_integer(big.put(), (INT64_C(1) << 53) + 1), 0);
        ASSERT_EQ(vx_json_variant_new_real(near.put(), 9007199254740992.0), 0);
        EXPECT_FALSE(vx_json_variant_equal(big.get(), near.get()));
        EXPECT_FALSE(vx_json_variant_equal(near.get(), big.get()));

        // Field order does not matter, element order does, and numbers compare by value across
        // types. The duplicate keys rule out a plain lookup: for {"a":1,"a":1} against
        // {"a":1,"a":2}, looking up "a" twice would find 1 both times and call them equal.
        struct {
                const char *a, *b;
                bool equal;
        } cases[] = {
                {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1.0})", true},
                {"[1,2]", "[2,1]", false},
                {R"({"a":1,"a":1})", R"({"a":1,"a":2})", false},
                {R"({"a":1,"a":2})", R"({"a":2,"a":1})", true},
                {R"({"":1,"x":2})", R"({"x":2,"":1})", true},
                {R"({"":1})", R"({"":2})", false},
                {"5", "5.0", true},
                {"-5", "5", false},
                {"1.5", "1", false},
                {"[]", "{}", false},
                {"null", "null", true},
                {R"("x")", R"("x")", true},
                {"[[],{}]", "[[],{}]", true},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
                OwnedJsonVariant a = json_parse(c.a), b = json_parse(c.b);
                EXPECT_EQ(vx_json_variant_equal(a.get(), b.get()), c.equal);
                EXPECT_EQ(vx_json_variant_equal(b.get(), a.get()), c.equal);
        }
        OwnedJsonVariant five;
        ASSERT_EQ(vx_json_variant_new_integer(five.put(), 5), 0);
        OwnedJsonVariant in = json_parse("[1, 5.0, 7]");
        // The search uses the same equality, so the integer 5 finds the real 5.0 and the array's
        // own element is returned. A number has no elements to search and gives null.
        EXPECT_EQ(vx_json_variant_real(vx_json_variant_find(in.get(), five.get())), 5.0);
        EXPECT_EQ(vx_json_variant_find(five.get(), five.get()), nullptr);
}

TEST(JsonVariant, SortAndNormalize) {
        // Both calls return 1 when they changed something, 0 when there was nothing to do and a
        // negative error otherwise. Sort orders just the top-level object, while normalize goes
        // through nested arrays and objects too, so duplicates deep inside fail it but not sort.
        // The 0.5 row shows a fraction refused with -EMEDIUMTYPE.
        struct {
                const char *in;
                int sort, normalize;
                const char *sorted, *normalized;
        } cases[] = {
                {R"({"b":1,"a":2})", 1, 0, R"({"a":2,"b":1})", R"({"a":2,"b":1})"},
                {R"({"a":1,"a":2})", -ENOTUNIQ, -ENOTUNIQ, R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
                {R"(["z",{"b":1,"a":2},"a",0])", 0, 1, R"(["z",{"b":1,"a":2},"a",0])", R"(["z",{"a":2,"b":1},"a",0])"},
                {R"({"x":0.5})", 0, -EMEDIUMTYPE, R"({"x":5.000000000000000000000000000000000000e-01})",
                 R"({"x":5.000000000000000000000000000000000000e-01})"},
                {R"({"a":[{"d":1,"c":{"b":[]}}]})", 0, 1, R"({"a":[{"d":1,"c":{"b":[]}}]})",
                 R"({"a":[{"c":{"b":[]},"d":1}]})"},
                {R"([1,{"k":[{"y":1,"y":2}]}])", 0, -ENOTUNIQ, R"([1,{"k":[{"y":1,"y":2}]}])",
                 R"([1,{"k":[{"y":1,"y":2}]}])"},
                {"[]", 0, 0, "[]", "[]"},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.in);
                OwnedJsonVariant v = json_parse(c.in);
                vx_json_variant *before = v.get();
                EXPECT_EQ(vx_json_variant_sort(inout(v)), c.sort);
                EXPECT_EQ(json_format(v.get()), c.sorted);
                // Without a change, or on an error, the caller must keep the identical handle, not
                // an equal copy.
                if (c.sort <= 0) {
                        EXPECT_EQ(v.get(), before);
                }
                before = v.get();
                // Normalize works on what sort left behind, which is why the first row expects 1
                // and then 0.
                EXPECT_EQ(vx_json_variant_normalize(inout(v)), c.normalize);
                EXPECT_EQ(json_format(v.get()), c.normalized);
                if (c.normalize <= 0) {
                        EXPECT_EQ(v.get(), before);
                }
                if (c.normalize >= 0) {
                        EXPECT_TRUE(vx_json_variant_is_normalized(v.get()));
                }
        }

        OwnedJsonVariant s = json_parse(R"({"b":1,"a":{"d":"x","c":"y"}})");
        vx_json_variant_sensitive(s.get());
        // Sorting orders a before b and leaves the inner d and c alone, so normalize still has
        // work to do and also returns 1. Both steps build a new object and must carry the mark
        // over.
        ASSERT_EQ(vx_json_variant_sort(inout(s)), 1);
        EXPECT_TRUE(vx_json_variant_is_sensitive(s.get()));
        ASSERT_EQ(vx_json_variant_normalize(inout(s)), 1);
        EXPECT_TRUE(vx_json_variant_is_sensitive(s.get()));
        EXPECT_EQ(json_format(s.get()), R"({"a":{"c":"y","d":"x"},"b":1})");
}

TEST(JsonVariant, SetFieldMergeAndFilter) {
        // Setting a field removes every old field of that name and appends the new one at the end,
        // so both "a" entries give way to one after "b". Null counts as an empty object; other
        // types are refused and stay as they were.
        struct {
                const char *in;
                int r;
                const char *out;
        } set_cases[] = {
                {R"({"a":1,"b":2,"a":3})", 1, R"({"b":2,"a":"new"})"},
                {"null", 1, R"({"a":"new"})"},
                {"{}", 1, R"({"a":"new"})"},
                {"[1]", -EINVAL, "[1]"},
                {"7", -EINVAL, "7"},
        };
        for (auto &c : set_cases) {
                SCOPED_TRACE(c.in);
                OwnedJsonVariant v = json_parse(c.in);
                EXPECT_EQ(vx_json_variant_set_field_string(inout(v), "a", "new"), c.r);
                EXPECT_EQ(json_format(v.get()), c.out);
        }
        // An empty owner works as a starting point too: the first call creates the object.
        OwnedJsonVariant v;
        // A null value pointer stores a JSON null and does not remove the field.
        ASSERT_EQ(vx_json_variant_set_field(inout(v), "n", nullptr), 1);
        ASSERT_EQ(vx_json_variant_set_field_integer(inout(v), "i", -3), 1);
        ASSERT_EQ(vx_json_variant_set_field_unsigned(inout(v), "u", 3), 1);
        ASSERT_EQ(vx_json_variant_set_field_boolean(inout(v), "b", true), 1);
        char *l[] = {const_cast<char *>("x"), nullptr};
        ASSERT_EQ(vx_json_variant_set_field_strv(inout(v), "l", l), 1);
        // The bytes after 0xab are zero, and the id is written as 32 plain hex digits, unlike the
        // dashed form of the UUID constructor.
        ASSERT_EQ(vx_json_variant_set_field_id128(inout(v), "id", vx_id128_t{.bytes = {0xab}}), 1);
        EXPECT_EQ(json_format(v.get()),
                  R"({"n":null,"i":-3,"u":3,"b":true,"l":["x"],"id":"ab000000000000000000000000000000"})");
        EXPECT_EQ(vx_json_variant_set_field(nullptr, "a", nullptr), -EINVAL);
        EXPECT_EQ(vx_json_variant_set_field(inout(v), nullptr, nullptr), -EINVAL);
        EXPECT_EQ(vx_json_variant_set_field_string(inout(v), "s", "\xff"), -EUCLEAN);

        // Values of the second object win: "b" becomes 3 and "c" is added. Merging null changes
        // nothing and returns 0, while a non-object on either side is refused and leaves the
        // target alone.
        struct {
                const char *a, *b;
                int r;
                const char *out;
        } merge_cases[] = {
                {R"({"a":1,"b":2})", R"({"b":3,"c":4})", 1, R"({"a":1,"b":3,"c":4})"},
                {R"({"a":1})", "null", 0, R"({"a":1})"},
                {"{}", R"({"x":1})", 1, R"({"x":1})"},
                {R"({"a":1})", "[1]", -EINVAL, R"({"a":1})"},
                {"[1]", R"({"a":1})", -EINVAL, "[1]"},
        };
        for (auto &c : merge_cases) {
                SCOPED_TRACE(std::string(c.a) + " + " + c.b);
                OwnedJsonVariant a = json_parse(c.a), b = json_parse(c.b);
                EXPECT_EQ(vx_json_variant_merge_object(inout(a), b.get()), c.r);
                EXPECT_EQ(json_format(a.get()), c.out);
        }

        OwnedJsonVariant f = json_parse(R"({"a":1,"b":2,"a":3})");
        char *names[] = {const_cast<char *>("a"), nullptr};
        // The result counts removed fields, not elements: both "a" fields go, which makes 2. A
        // second run finds nothing and returns 0, as does a null name list.
        EXPECT_EQ(vx_json_variant_filter(inout(f), names), 2);
        EXPECT_EQ(json_format(f.get()), R"({"b":2})");
        EXPECT_EQ(vx_json_variant_filter(inout(f), names), 0);
        EXPECT_EQ(vx_json_variant_filter(inout(f), nullptr), 0);
        OwnedJsonVariant arr = json_parse("[1]");
        EXPECT_EQ(vx_json_variant_filter(inout(arr), names), -EINVAL);
}

TEST(JsonVariant, EditsKeepTheSensitiveMark) {
        char *names[] = {const_cast<char *>("a"), nullptr};
        OwnedJsonVariant other = json_parse(R"({"z":0})");
        struct {
                const char *name;
                std::function<int(vx_json_variant **)> edit;
        } edits[] = {
                {"set_field", [](vx_json_variant **v) { return vx_json_variant_set_field_unsigned(v, "c", 1); }},
                {"merge", [&](vx_json_variant **v) { return vx_json_variant_merge_object(v, other.get()); }},
                {"filter", [&](vx_json_variant **v) { return vx_json_variant_filter(v, names); }},
                {"sort", [](vx_json_variant **v) { return vx_json_variant_sort(v); }},
                {"normalize", [](vx_json_variant **v) { return vx_json_variant_normalize(v); }},
        };
        for (auto &e : edits) {
                SCOPED_TRACE(e.name);
                // The input is unsorted and holds one "a", so each edit has something to change
                // and returns 1: filter drops one field, and sort and normalize must reorder.
                OwnedJsonVariant v = json_parse(R"({"b":1,"a":2})");
                vx_json_variant_sensitive(v.get());
                vx_json_variant *before = v.get();
                ASSERT_EQ(e.edit(inout(v)), 1);
                // A new handle proves that the edit built another object, so the mark checked next
                // was carried over and is not just the old record's flag.
                EXPECT_NE(v.get(), before);
                EXPECT_TRUE(vx_json_variant_is_sensitive(v.get()));
        }

        // Merging a sensitive object into a plain one makes the result sensitive.
        OwnedJsonVariant plain = json_parse(R"({"a":1})"), secret = json_parse(R"({"b":2})");
        vx_json_variant_sensitive(secret.get());
        ASSERT_EQ(vx_json_variant_merge_object(inout(plain), secret.get()), 1);
        EXPECT_TRUE(vx_json_variant_is_sensitive(plain.get()));
}

TEST(JsonVariant, AppendGrowsInPlaceOnlyWhenUnshared) {
        OwnedJsonVariant one;
        ASSERT_EQ(vx_json_variant_new_unsigned(one.put(), 1), 0);

        OwnedJsonVariant a;
        // Appending to an empty owner creates the array. Success is 0 here, not 1 as with the
        // field setters.
        ASSERT_EQ(vx_json_variant_append_array(inout(a), one.get()), 0);
        for (int i = 0; i < 100; i++)
                ASSERT_EQ(vx_json_variant_append_array(inout(a), one.get()), 0);
        EXPECT_EQ(vx_json_variant_elements(a.get()), 101u);
        // Repeated growth must leave the array with its single owner.
        EXPECT_EQ(json_variant_n_ref(a.get()), 1u);
        for (size_t i = 0; i < 101; i++)
                EXPECT_EQ(vx_json_variant_unsigned(vx_json_variant_by_index(a.get(), i)), 1u);

        // The other holder keeps what it had.
        OwnedJsonVariant shared{vx_json_variant_ref(a.get())};
        ASSERT_EQ(vx_json_variant_append_array(inout(a), handle(3)), 0);
        EXPECT_NE(a.get(), shared.get());
        EXPECT_EQ(vx_json_variant_elements(shared.get()), 101u);
        EXPECT_EQ(vx_json_variant_elements(a.get()), 102u);

        // An array appended to itself, and one of its own elements.
        OwnedJsonVariant self = json_parse(R"(["x",[7]])");
        // The element must be the array as it was before the call; storing the live one would make
        // it contain itself.
        ASSERT_EQ(vx_json_variant_append_array(inout(self), self.get()), 0);
        EXPECT_EQ(json_format(self.get()), R"(["x",[7],["x",[7]]])");
        // The element passed in lives in a slot of the array being extended, so the append must
        // not lose it if the storage moves.
        ASSERT_EQ(vx_json_variant_append_array(inout(self), vx_json_variant_by_index(self.get(), 1)), 0);
        EXPECT_EQ(json_format(self.get()), R"(["x",[7],["x",[7]],[7]])");
        EXPECT_EQ(json_variant_n_ref(self.get()), 1u);
        // [7] has depth 1, ["x",[7]] has 2, and the array around that has 3.
        EXPECT_EQ(self->depth, 3u);

        OwnedJsonVariant nodup = json_parse("[1.0]");
        // The real 1.0 already in the array equals the unsigned 1, so nothing is added. The call
        // still returns 0, so the element count is what shows it.
        EXPECT_EQ(vx_json_variant_append_array_nodup(inout(nodup), one.get()), 0);
        EXPECT_EQ(vx_json_variant_elements(nodup.get()), 1u);

        OwnedJsonVariant o = json_parse("{}"), num = json_parse("3");
        EXPECT_EQ(vx_json_variant_append_array(inout(num), one.get()), -EINVAL);
        EXPECT_EQ(vx_json_variant_append_array(inout(o), nullptr), -EINVAL);

        OwnedJsonVariant deep, top;
        ASSERT_EQ(nest(2048, &deep), 0);
        ASSERT_EQ(vx_json_variant_append_array(inout(top), one.get()), 0);
        vx_json_variant *before = top.get();
        // deep is at the limit of 2048, so holding it would put top at 2049. The refusal must come
        // before any change: same handle, still one element.
        EXPECT_EQ(vx_json_variant_append_array(inout(top), deep.get()), -ELNRNG);
        EXPECT_EQ(top.get(), before);
        EXPECT_EQ(vx_json_variant_elements(top.get()), 1u);
}
