// Tests of JSON dispatch tables: the walk over an object with its flags and errors, the standard
// callbacks at their boundaries, and where in its document a refused value is reported.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "json-text.h"
#include "json-util.h"
#include "log-listeners.h"
#include "poisoned.h"
#include "strv.h"
#include "vexmora/vx-json.h"

using vxtest::Poisoned;

// Kept outside the anonymous namespaces, so templates that compare ids by value, as the id128
// cases do through check_boundaries, can find it by argument-dependent lookup.
static bool operator==(const vx_id128_t &a, const vx_id128_t &b) {
        return vx_id128_equal(a, b);
}

using vxtest::json_parse;

namespace {

// Destination of kTable, whose rows reach the members by offsetof. A caller that pairs kTable with
// another type of userdata would have the callbacks write to wrong places.
struct Record {
        uint64_t a = 0;
        uint32_t b = 0;
        const char *s = nullptr;
        vx_json_variant *any = nullptr;
        std::vector<std::string> extra; // keys the bad callback saw
};

// Called for a key that no row of the table matches. Returning 0 accepts the key and counts it, so
// {"x":1,"b":0} yields 2 with this callback but -EADDRNOTAVAIL without it.
int record_bad(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        (void) flags;
        // -EBADMSG is a code that the other cases never expect, so seeing it as the dispatch
        // result proves that the error came from here and was passed on unchanged.
        if (vx_json_variant_is_null(variant))
                return -EBADMSG;
        // Unlike a row's callback, this one gets the base pointer of the whole Record, with no
        // offset added.
        static_cast<Record *>(userdata)->extra.emplace_back(name);
        return 0;
}

// Rows "a" and "n" share one destination, as do "s" and "r", so a case should not rely on both
// rows of a pair. The rows differ in how they treat null: by type alone, with NULLABLE, or with
// REFUSE_NULL where no type is set. "ignored" has no callback, so its value is counted and
// dropped. The empty row ends the table.
const vx_json_dispatch_field kTable[] = {
        {"a", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint64, offsetof(Record, a), 0},
        {"b", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint32, offsetof(Record, b), VX_JSON_MANDATORY},
        {"s", VX_JSON_VARIANT_STRING, vx_json_dispatch_const_string, offsetof(Record, s), 0},
        {"n", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint64, offsetof(Record, a), VX_JSON_NULLABLE},
        {"r", _VX_JSON_VARIANT_TYPE_INVALID, vx_json_dispatch_const_string, offsetof(Record, s), VX_JSON_REFUSE_NULL},
        {"ignored", _VX_JSON_VARIANT_TYPE_INVALID, nullptr, 0, 0},
        {},
};

} // namespace

// A successful dispatch returns how many fields it handled: {"a":1,"b":2,"ignored":[1]} gives 3,
// because the row without a callback counts too. Skipped fields do not count, so the permissive
// run over {"a":1,"a":2,"b":0} gives 2.
TEST(JsonDispatch, ObjectsAgainstATable) {
        const struct {
                const char *json;
                vx_json_dispatch_flags flags;
                bool with_bad;
                // Field count on success, negative errno on failure.
                int want;
                const char *bad_field; // nullptr: the output stays untouched
                // Checked on failure as well. Nothing is rolled back: {"a":1} without the
                // mandatory "b" fails with -ENXIO, yet a is already 1.
                uint64_t a;
        } cases[] = {
                {R"({"a":1,"b":2,"ignored":[1]})", 0, false, 3, nullptr, 1},
                {R"({"a":1,"a":2,"b":0})", 0, false, -ENOTUNIQ, "a", 1},
                // The duplicate is skipped; the first value stays.
                {R"({"a":1,"a":2,"b":0})", VX_JSON_PERMISSIVE, false, 2, nullptr, 1},
                {R"({"a":1})", 0, false, -ENXIO, "b", 1},
                {R"({"a":1})", VX_JSON_PERMISSIVE, false, 1, nullptr, 1},
                {R"({"x":1,"b":0})", 0, false, -EADDRNOTAVAIL, "x", 0},
                {R"({"x":1,"b":0})", VX_JSON_ALLOW_EXTENSIONS, false, 1, nullptr, 0},
                {R"({"x":1,"b":0})", VX_JSON_PERMISSIVE, false, 1, nullptr, 0},
                {R"({"x":1,"b":0})", 0, true, 2, nullptr, 0},
                {R"({"x":null,"b":0})", 0, true, -EBADMSG, "x", 0},
                {R"({"x":null,"b":0})", VX_JSON_PERMISSIVE, true, 1, nullptr, 0},
                {R"({"a":"x","b":0})", 0, false, -EINVAL, "a", 0},
                // A wrong-typed mandatory field is skipped, then missed.
                {R"({"b":"x"})", VX_JSON_PERMISSIVE, false, 0, nullptr, 0},
                {R"({"b":"x"})", 0, false, -EINVAL, "b", 0},
                {R"({"b":1,"a":null})", 0, false, -EINVAL, "a", 0},
                {R"({"b":1,"n":null})", 0, false, -EINVAL, "n", 0},
                {R"({"b":1,"r":null})", 0, false, -EINVAL, "r", 0},
                // A typed row refuses null unless it is nullable.
                {R"({"b":1,"s":null})", 0, false, -EINVAL, "s", 0},
                // A callback's failure is the dispatch's.
                {R"({"b":4294967296})", 0, false, -ERANGE, "b", 0},
                {R"({"b":4294967296})", VX_JSON_PERMISSIVE, false, 0, nullptr, 0},
                {"[]", 0, false, -EINVAL, nullptr, 0},
                {"[]", VX_JSON_PERMISSIVE, false, 0, nullptr, 0},
        };
        for (const auto &c : cases) {
                // The flags belong in the trace because several cases repeat the same JSON and
                // differ in nothing else.
                SCOPED_TRACE(testing::Message() << c.json << " flags " << c.flags);
                OwnedJsonVariant v = json_parse(c.json);
                // A new Record for each case, so a value stored by an earlier one cannot satisfy
                // the check on rec.a.
                Record rec;
                // Poisoned rather than nullptr, since the test must tell "set to nullptr" apart
                // from "never written".
                Poisoned<const char *> bad;
                int r = vx_json_dispatch_full(v.get(), kTable, c.with_bad ? record_bad : nullptr, c.flags, &rec,
                                              bad.put());
                EXPECT_EQ(r, c.want);
                EXPECT_EQ(rec.a, c.a);
                // Three outcomes: a failure tied to a field names it, a failure on a non-object
                // sets nullptr, and success writes nothing. The permissive run over "[]" belongs
                // to the last group, as it returns 0.
                if (c.bad_field)
                        EXPECT_STREQ(bad.get(), c.bad_field);
                else if (r < 0)
                        EXPECT_EQ(bad.get(), nullptr); // not an object
                else
                        EXPECT_TRUE(bad.untouched());
        }
}

// NULLABLE lifts the dispatcher's own type check for null, but the callback still decides. Here
// the callback takes any variant, so null gets through; row "n" of kTable has the same flag and
// still ends in -EINVAL because vx_json_dispatch_uint64 refuses null.
TEST(JsonDispatch, NullableRowPassesNullToItsCallback) {
        const vx_json_dispatch_field table[] = {
                {"v", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_variant_noref, 0, VX_JSON_NULLABLE},
                {},
        };
        OwnedJsonVariant v = json_parse(R"({"v":null})");
        // Borrowed from v, with no reference taken, so v has to outlive it and there is no unref
        // at the end.
        vx_json_variant *got = nullptr;
        // The row's offset is 0, so the userdata is the destination pointer itself. ASSERT,
        // because the next check is meaningless unless got was stored.
        ASSERT_EQ(vx_json_dispatch(v.get(), table, 0, &got), 1);
        EXPECT_TRUE(vx_json_variant_is_null(got));
}

// A named row wins over the wildcard: "known" goes to its own row and "k1" falls through to the
// wildcard, which makes 2 fields. The wildcard row counts as used after one match, like a named
// row.
TEST(JsonDispatch, WildcardRowMatchesOnceAndNamesTheKey) {
        const vx_json_dispatch_field table[] = {
                {"known", VX_JSON_VARIANT_STRING, nullptr, 0, 0},
                {VX_JSON_DISPATCH_WILDCARD, VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint64, 0, 0},
                {},
        };
        // Serves as the whole userdata, which works because the wildcard row stores at offset 0.
        uint64_t u = 0;
        const char *bad = nullptr;
        OwnedJsonVariant v = json_parse(R"({"known":"x","k1":7})");
        EXPECT_EQ(vx_json_dispatch_full(v.get(), table, nullptr, 0, &u, &bad), 2);
        EXPECT_EQ(u, 7u);

        v = json_parse(R"({"k1":7,"k2":"x"})");
        // The type is checked before uniqueness: "k2" is a second match for the wildcard, but
        // being a string it gives -EINVAL, not -ENOTUNIQ. With the number 8 in its place, the next
        // call reaches the uniqueness check.
        EXPECT_EQ(vx_json_dispatch_full(v.get(), table, nullptr, 0, &u, &bad), -EINVAL);
        // The reported name is the key from the document, not the wildcard marker of the row.
        EXPECT_STREQ(bad, "k2");
        v = json_parse(R"({"k1":7,"k2":8})");
        EXPECT_EQ(vx_json_dispatch_full(v.get(), table, nullptr, 0, &u, &bad), -ENOTUNIQ);
        EXPECT_STREQ(bad, "k2");
}

namespace {

// One callback run on one JSON text: its result and what it stored.
template <class T>
struct Boundary {
        const char *json;
        // 0 goes with a value and a negative errno with nullopt in all the lists below: a callback
        // that refuses must not have written.
        int want;
        std::optional<T> value; // nullopt: the destination stays untouched
};

// T must be exactly the type that the callback stores. The destination passes through an untyped
// pointer, so the compiler cannot catch a mismatch. Callers spell T out because it cannot be
// deduced from a braced list.
template <class T>
void check_boundaries(vx_json_dispatch_callback cb, const std::vector<Boundary<T>> &cases,
                      vx_json_dispatch_flags flags = 0) {
        for (const auto &c : cases) {
                SCOPED_TRACE(c.json);
                OwnedJsonVariant v = json_parse(c.json);
                // Made anew for each case, so a value left by the case before cannot pass for a
                // fresh write, and a write made before a refusal shows up.
                Poisoned<T> out;
                EXPECT_EQ(cb("f", v.get(), flags, out.put()), c.want);
                if (c.value)
                        EXPECT_TRUE(out.after(0, *c.value));
                else
                        EXPECT_TRUE(out.untouched());
        }
}

} // namespace

// Integer callbacks take a JSON number or a string holding one. The error tells how the value
// failed: -ERANGE when it reads as an integer of the right kind but does not fit the destination,
// -EINVAL when it does not read as one at all.
TEST(JsonDispatchCallbacks, IntegersAtTheirBounds) {
        // 4294967296 is 2^32, one past the maximum, and gives -ERANGE as a number and as text. -1
        // is not unsigned in the first place, hence -EINVAL. The text "010" gives 10, where an
        // octal reading would give 8.
        check_boundaries<uint32_t>(vx_json_dispatch_uint32, {
                                                                    {"4294967295", 0, 4294967295u},
                                                                    {R"("4294967295")", 0, 4294967295u},
                                                                    {"4294967296", -ERANGE, std::nullopt},
                                                                    {R"("4294967296")", -ERANGE, std::nullopt},
                                                                    {"-1", -EINVAL, std::nullopt},
                                                                    {"3.0", 0, 3u},
                                                                    {"null", -EINVAL, std::nullopt},
                                                                    {"true", -EINVAL, std::nullopt},
                                                                    // Text is read in decimal only.
                                                                    {R"("010")", 0, 10u},
                                                                    {R"(" 42")", 0, 42u},
                                                                    {R"("0x10")", -EINVAL, std::nullopt},
                                                                    {R"("4x")", -EINVAL, std::nullopt},
                                                            });
        // 9223372036854775808 is 2^63, one more than INT64_MAX. At full width there is no wider
        // signed value to narrow from, so the result is -EINVAL and not the -ERANGE of the smaller
        // types. A real number passes if it is whole: 3.0 does, 3.5 does not.
        check_boundaries<int64_t>(vx_json_dispatch_int64, {
                                                                  {"3.0", 0, 3},
                                                                  {"3.5", -EINVAL, std::nullopt},
                                                                  {"-9223372036854775808", 0, INT64_MIN},
                                                                  {"9223372036854775808", -EINVAL, std::nullopt},
                                                                  {R"("-010")", 0, -10},
                                                                  {R"("0b11")", -EINVAL, std::nullopt},
                                                          });
        // One step past either end is refused, once from a number and once from text, so both
        // input forms go through the range check.
        check_boundaries<int8_t>(vx_json_dispatch_int8, {
                                                                {"-128", 0, -128},
                                                                {"127", 0, 127},
                                                                {"-129", -ERANGE, std::nullopt},
                                                                {R"("128")", -ERANGE, std::nullopt},
                                                        });
        check_boundaries<int16_t>(vx_json_dispatch_int16, {{"-32768", 0, -32768}, {"32768", -ERANGE, std::nullopt}});
        check_boundaries<int32_t>(vx_json_dispatch_int32,
                                  {{"-2147483648", 0, INT32_MIN}, {"2147483648", -ERANGE, std::nullopt}});
        check_boundaries<uint8_t>(vx_json_dispatch_uint8, {{"255", 0, 255}, {"256", -ERANGE, std::nullopt}});
        check_boundaries<uint16_t>(vx_json_dispatch_uint16, {{"65535", 0, 65535}, {"65536", -ERANGE, std::nullopt}});
        // 2^64 - 1 is the largest value that fits. 2^64 as text cannot be read as 64 bits, so it
        // fails with -EINVAL, as at the top of the int64 range.
        check_boundaries<uint64_t>(vx_json_dispatch_uint64, {{R"("18446744073709551615")", 0, UINT64_MAX},
                                                             {R"("18446744073709551616")", -EINVAL, std::nullopt}});
        // Integers and numeric text are converted too, while an array is refused.
        check_boundaries<double>(
                vx_json_dispatch_double,
                {{"3.5", 0, 3.5}, {R"("2.25")", 0, 2.25}, {"7", 0, 7.0}, {"[]", -EINVAL, std::nullopt}});
}

TEST(JsonDispatchCallbacks, IdsSignalsAndBooleans) {
        // null stores 4294967295, which is (uid_t) -1, the "no id" value. The same number written
        // out is refused, as is 65535, its 16-bit counterpart. Too large a value gives -EINVAL
        // here, not -ERANGE, and text is not accepted.
        check_boundaries<uid_t>(vx_json_dispatch_uid_gid, {
                                                                  {"0", 0, 0u},
                                                                  {"1000", 0, 1000u},
                                                                  {"65535", -EINVAL, std::nullopt},
                                                                  {"4294967295", -EINVAL, std::nullopt},
                                                                  {"4294967296", -EINVAL, std::nullopt},
                                                                  {"null", 0, 4294967295u},
                                                                  {R"("1000")", -EINVAL, std::nullopt},
                                                          });
        // Signals 1 to 64 pass. For null the call succeeds and the -EINVAL is the value stored in
        // the destination, so a reader of the field has to check for a negative number.
        check_boundaries<int>(vx_json_dispatch_signal, {
                                                               {"9", 0, 9},
                                                               {"64", 0, 64},
                                                               {"0", -EINVAL, std::nullopt},
                                                               {"65", -EINVAL, std::nullopt},
                                                               {"null", 0, -EINVAL},
                                                       });
        // null is the third state, stored as -1. The number 1 is not taken for true.
        check_boundaries<int>(vx_json_dispatch_tristate,
                              {{"true", 0, 1}, {"false", 0, 0}, {"null", 0, -1}, {"1", -EINVAL, std::nullopt}});
        // Also stores an int, but has no third state, so null is refused.
        check_boundaries<int>(vx_json_dispatch_intbool, {{"true", 0, 1}, {"null", -EINVAL, std::nullopt}});
        // The plain and the dashed spelling must give the same 16 bytes, in the order in which
        // they are written. null succeeds and stores VX_ID128_NULL.
        check_boundaries<vx_id128_t>(vx_json_dispatch_id128,
                                     {{R"("0123456789abcdef0123456789abcdef")", 0,
                                       vx_id128_t{.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                                                            0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}}},
                                      {R"("01234567-89ab-cdef-0123-456789abcdef")", 0,
                                       vx_id128_t{.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                                                            0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}}},
                                      {"null", 0, VX_ID128_NULL},
                                      {R"("xyz")", -EINVAL, std::nullopt},
                                      {"1", -EINVAL, std::nullopt}});

        OwnedJsonVariant t = json_parse("true");
        bool b = false;
        EXPECT_EQ(vx_json_dispatch_stdbool("f", t.get(), 0, &b), 0);
        EXPECT_TRUE(b);
        OwnedJsonVariant one = json_parse("1");
        // b is true from the call before, so the check after this one shows that a refused value
        // does not reset it to false.
        EXPECT_EQ(vx_json_dispatch_stdbool("f", one.get(), 0, &b), -EINVAL);
        EXPECT_TRUE(b);
        // Refuses a value that another callback has just accepted. The null destination is fine
        // because nothing gets stored.
        EXPECT_EQ(vx_json_dispatch_unsupported("f", t.get(), 0, nullptr), -EINVAL);
}

TEST(JsonDispatchCallbacks, StringsAndVectors) {
        // Heap memory, not a literal, because the callback replaces the string it finds here. The
        // steps below run on this one pointer in order, each relying on what the previous one
        // left, and the last leaves nullptr, so there is nothing to free at the end.
        char *s = strdup("old");
        OwnedJsonVariant v = json_parse(R"("new")");
        ASSERT_EQ(vx_json_dispatch_string("f", v.get(), 0, &s), 0);
        EXPECT_STREQ(s, "new");
        v = json_parse(R"("bell\u0007")");
        EXPECT_EQ(vx_json_dispatch_string("f", v.get(), 0, &s), 0);
        // A control character passes by default and fails under STRICT. The refusal leaves the
        // string stored by the previous call in place.
        EXPECT_EQ(vx_json_dispatch_string("f", v.get(), VX_JSON_STRICT, &s), -EINVAL);
        EXPECT_STREQ(s, "bell\a");
        v = json_parse("1");
        EXPECT_EQ(vx_json_dispatch_string("f", v.get(), 0, &s), -EINVAL);
        EXPECT_STREQ(s, "bell\a");
        v = json_parse("null");
        // null is a success that clears the destination, unlike the number above, which was
        // refused and kept the old string.
        EXPECT_EQ(vx_json_dispatch_string("f", v.get(), 0, &s), 0);
        EXPECT_EQ(s, nullptr);

        // A lone string is taken as a list of one. In ["a",1] the first element is good and the
        // second is not, so the case would catch a callback that changes the old vector before the
        // whole array has been checked. The STRICT cases apply the control character rule to list
        // elements and to a lone string.
        const struct {
                const char *json;
                vx_json_dispatch_flags flags;
                int want;
                std::vector<std::string> result; // empty with want < 0: the old vector stays
        } cases[] = {
                {R"("a")", 0, 0, {"a"}},
                {R"(["a","b"])", 0, 0, {"a", "b"}},
                {R"(["a",1])", 0, -EINVAL, {}},
                {"5", 0, -EINVAL, {}},
                {R"(["a","\u0001"])", VX_JSON_STRICT, -EINVAL, {}},
                {R"("\u0001")", VX_JSON_STRICT, -EINVAL, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.json);
                // Starts from a non-empty vector in each case, so both replacing it and keeping it
                // can be seen.
                OwnedStrv l{strv_new("old")};
                v = json_parse(c.json);
                EXPECT_EQ(vx_json_dispatch_strv("f", v.get(), c.flags, inout(l)), c.want);
                std::vector<std::string> got;
                // The vector ends with a null pointer, and the vector itself may be null, hence
                // the test of i before *i.
                for (char **i = l.get(); i && *i; i++)
                        got.emplace_back(*i);
                // Any failure must leave exactly {"old"}: no partial result and no cleared vector.
                EXPECT_EQ(got, c.want < 0 ? std::vector<std::string>{"old"} : c.result);
        }
        OwnedStrv l{strv_new("old")};
        v = json_parse("null");
        EXPECT_EQ(vx_json_dispatch_strv("f", v.get(), 0, inout(l)), 0);
        // null clears the vector to a null pointer, not to an allocated empty list.
        EXPECT_EQ(l.get(), nullptr);
}

TEST(JsonDispatchCallbacks, VariantKeepsAReference) {
        OwnedJsonVariant v = json_parse(R"({"k":[1,2,"a long string"]})");
        // The temporary from json_parse drops its reference at the end of this statement, so the
        // extra ref keeps "[0]" alive. It gives the callback an old value to replace.
        vx_json_variant *held = vx_json_variant_ref(json_parse("[0]").get());
        // The looked-up element belongs to v, so without a reference taken by the callback, held
        // would dangle after the reset below.
        ASSERT_EQ(vx_json_dispatch_variant("k", vx_json_variant_by_key(v.get(), "k"), 0, &held), 0);
        v.reset(); // held keeps its own reference
        EXPECT_EQ(vx_json_variant_elements(held), 3u);
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_index(held, 2)), "a long string");
        // held is a raw pointer, so the reference that the callback stored has to be released by
        // hand.
        vx_json_variant_unref(held);
}

// The messages go out at the level the flags pick, with the position of the refused value.
TEST(JsonDispatchLog, PositionAndLevelReachTheJournal) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                const char *text = "{\n"
                                   "  \"b\": 1,\n"
                                   "  \"a\": \"x\"\n"
                                   "}";
                const struct {
                        // With nullptr the message says "(string)" in place of a file name, and
                        // CONFIG_FILE must be absent from the entry.
                        const char *source;
                        // LOG alone gives priority 3 (error), with WARNING 4 and with DEBUG 7.
                        // Without LOG the message is not dropped but goes out at 7 as well.
                        vx_json_dispatch_flags flags;
                        const char *message;
                        // std::nullopt demands that the field is missing; a string demands that
                        // exact value.
                        vxtest::ExpectedFields fields;
                } cases[] = {
                        {"a.json",
                         VX_JSON_LOG,
                         "a.json:3:8: Object field 'a' has wrong type string, expected unsigned.",
                         {{"PRIORITY", "3"},
                          {"CONFIG_FILE", "a.json"},
                          {"CONFIG_LINE", "3"},
                          {"CONFIG_COLUMN", "8"},
                          {"MESSAGE_ID", "c772d24e9a884cbeb9ea12625c306c01"}}},
                        {nullptr,
                         VX_JSON_LOG | VX_JSON_WARNING,
                         "(string):3:8: Object field 'a' has wrong type string, expected unsigned.",
                         {{"PRIORITY", "4"},
                          {"CONFIG_FILE", std::nullopt},
                          {"CONFIG_LINE", "3"},
                          {"CONFIG_COLUMN", "8"}}},
                        {nullptr,
                         0,
                         "(string):3:8: Object field 'a' has wrong type string, expected unsigned.",
                         {{"PRIORITY", "7"}}},
                        {nullptr,
                         VX_JSON_LOG | VX_JSON_DEBUG,
                         "(string):3:8: Object field 'a' has wrong type string, expected unsigned.",
                         {{"PRIORITY", "7"}}},
                };
                for (const auto &c : cases) {
                        OwnedJsonVariant v;
                        // Parsed here directly, not by json_parse, because the cases need control
                        // over the source name.
                        ASSERT_EQ(vx_json_parse_with_source(text, c.source, 0, v.put(), nullptr, nullptr), 0);
                        Record rec;
                        EXPECT_EQ(vx_json_dispatch(v.get(), kTable, c.flags, &rec), -EINVAL);
                        EXPECT_TRUE(vxtest::logged(journal, c.message, c.fields));
                }

                // Permissive: a warning, and the dispatch goes on to miss the mandatory field.
                OwnedJsonVariant v = json_parse(R"({"b":"x"})");
                Record rec;
                // 0 fields handled is still success: the wrong type of "b" is skipped, and its
                // absence is then tolerated too. Both problems are logged at priority 4 (warning),
                // although LOG without PERMISSIVE gives 3.
                EXPECT_EQ(vx_json_dispatch(v.get(), kTable, VX_JSON_LOG | VX_JSON_PERMISSIVE, &rec), 0);
                auto messages = vxtest::drain_messages(journal);
                // ASSERT, because the next checks index both messages. The exact count also needs
                // the cases above to have left no entry unread.
                ASSERT_EQ(messages.size(), 2u);
                // Column 6 is the opening quote of "x" in {"b":"x"}.
                EXPECT_EQ(messages[0],
                          std::make_pair(std::string("4"), std::string("(string):1:6: Object field 'b' has wrong type "
                                                                       "string, expected unsigned.")));
                // A missing field has no value to point at, so the position is that of the
                // enclosing object, 1:1.
                EXPECT_EQ(messages[1],
                          std::make_pair(std::string("4"), std::string("(string):1:1: Missing object field 'b'.")));

                // A value without a position: the text alone, and %m prints the error given.
                EXPECT_EQ(json_log_internal(nullptr, LOG_ERR, SYNTHETIC_ERRNO(ENXIO), "f.cc", 1, "f", "gone: %m"),
                          -ENXIO);
                // The text has no position prefix and no CONFIG_LINE. SYNTHETIC_ERRNO marks the
                // code as made up by the caller: it is still returned and still feeds %m, but no
                // ERRNO field is attached.
                EXPECT_TRUE(vxtest::logged(journal, "gone: No such device or address",
                                           {{"CONFIG_LINE", std::nullopt}, {"ERRNO", std::nullopt}}));
        });
}
