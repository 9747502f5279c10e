// Tests of the checks on interface definitions: consistency of a definition, and parameters of calls,
// replies and errors against the symbol that describes them.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>

#include "varlink-idl-define.h"
#include "varlink-idl-internal.h"
#include "vexmora/vx-json.h"

using namespace varlink_define;

namespace {

// In M just the input "i" is required, so a case can supply "i" and vary one other field. The
// remaining inputs cover the basic types, a named enum and struct, an array, a map and a nested
// inline type. The name "i" is used twice on purpose: a required input and an optional output.
const char kInterface[] = R"(interface a.b
type E (one, two)
type P (x: int, y: ?string)
method M (i: int, s: ?string, f: ?float, b: ?bool, o: ?object, e: ?E, p: ?P, l: ?[]int, m: ?[string]E,
          n: ?(k: (u, v))) -> (out: string, i: ?int)
method Optional (a: ?int) -> ()
error Err (code: int)
)";

// Gives the calling test a parsed copy of its own. Symbols found in it belong to that copy, so the
// test keeps the holder until its last check.
OwnedVarlinkInterface parse_interface() {
        OwnedVarlinkInterface i;
        EXPECT_EQ(varlink_idl_parse(kInterface, nullptr, nullptr, i.put()), 0);
        return i;
}

// Parses JSON written in the tests, where a parse error means a mistake in the test itself. The
// holder returned owns the value.
OwnedJsonVariant json(const char *text) {
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_parse(text, 0, v.put(), nullptr, nullptr), 0) << text;
        return v;
}

// Records of every kind of fault; each interface below holds one.
constexpr auto E = enum_type("E", value("one"));
// A sound struct, used in good interfaces and as a wrong target for some of the faulty fields
// below.
constexpr auto S = struct_type("S", member("a", Int));
// Faulty by itself when listed in an interface, since a struct needs at least one field.
constexpr auto Empty = struct_type("Empty");
// Sound, but deliberately not listed in an interface below, so that a reference to it leads
// outside the definition.
constexpr auto Other = struct_type("Other", member("a", Int));
// The name "a" appears as input and as output. That is allowed, because names have to be unique
// within one direction; TwiceIn below shows the refused case.
constexpr auto Ok = method("Ok", input("a", Int), output("a", Int), output("b", named(E)));
// Names of methods, types and errors start with a capital letter in Varlink.
constexpr auto BadName = method("lower");
// Built with the general helper because the helpers for particular kinds cannot produce a symbol
// type that does not exist.
constexpr auto BadType = symbol("Nine", 9, 0);
// Varlink field names may contain single underscores, but not two in a row.
constexpr auto BadField = struct_type("BadField", member("a__b", Int));
// The differing types do not help: the same name twice among the inputs is a duplicate.
constexpr auto TwiceIn = method("TwiceIn", input("a", Int), input("a", String));
constexpr auto ValueInStruct = struct_type("ValueInStruct", value("a"));
constexpr auto MemberInEnum = enum_type("MemberInEnum", member("a", Int));
// Written out as a raw record, since value() takes just a name and leaves no way to set the flags
// to 1.
constexpr auto ValueWithFlags = enum_type("ValueWithFlags", vx_varlink_field{"a", VX_VARLINK_ENUM_VALUE, 1, 0, 0, 0});
// A field can be an array or a map of its element type, but not both at once.
constexpr auto ArrayAndMap = struct_type("ArrayAndMap", member("a", map(array(Int))));
// member() gives the field no direction, while the fields of a method must be inputs or outputs.
// InputInStruct is the reverse case.
constexpr auto RegularInMethod = method("RegularInMethod", member("a", Int));
constexpr auto InputInStruct = struct_type("InputInStruct", input("a", Int));
// Names the type "E" but has a null pointer where the symbol belongs. The interface holding it
// lists E, so the absent link is the sole fault.
constexpr auto Unlinked = struct_type("Unlinked", vx_varlink_field{"a", VX_VARLINK_NAMED_TYPE, 0, 0, nullptr, "E"});
constexpr auto Foreign = struct_type("Foreign", member("a", named(Other)));
// The name says "E" while the pointer leads to S. Both are listed in the interface, so neither is
// missing and just the disagreement is wrong. Taking the address in a constexpr works because
// these records have static storage.
constexpr auto Mismatch = struct_type("Mismatch", vx_varlink_field{"a", VX_VARLINK_NAMED_TYPE, 0, 0, &S.symbol, "E"});
// The target is listed and linked properly, but a field can refer to a type and not to a method.
constexpr auto ToMethod = struct_type("ToMethod", member("a", named(Ok)));
// An int carries its whole meaning in the field type, so a symbol pointer on it is an error even
// though S itself is sound.
constexpr auto ElementWithTarget =
        struct_type("ElementWithTarget", vx_varlink_field{"a", VX_VARLINK_INT, 0, 0, &S.symbol, nullptr});
// The inline struct is reached through the field and not listed in the interface, so the refusal
// comes from following the field and not from checking Empty as a symbol.
constexpr auto EmptyInline =
        struct_type("EmptyInline", vx_varlink_field{"a", VX_VARLINK_STRUCT, 0, 0, &Empty.symbol, nullptr});
// The byte 0xff cannot occur in UTF-8.
constexpr auto BadComment = struct_type("BadComment", comment("\xff"), member("a", Int));
// 0xc3 starts a two-byte UTF-8 sequence whose second byte is missing here.
constexpr auto BadInterfaceComment = interface_comment("\xc3");

constexpr auto good = interface("a.b", E, S, Ok);
// The two dots leave an empty part in the middle of the name.
constexpr auto bad_interface_name = interface("a..b", E);
// Listing the very same object twice is a duplicate as well; it does not take two different
// symbols of one name.
constexpr auto twice = interface("a.b", E, S, E);
constexpr auto empty = interface("a.b", Empty);
constexpr auto bad_name = interface("a.b", BadName);
constexpr auto bad_type = interface("a.b", BadType);
constexpr auto bad_field = interface("a.b", BadField);
constexpr auto twice_in = interface("a.b", TwiceIn);
constexpr auto value_in_struct = interface("a.b", ValueInStruct);
constexpr auto member_in_enum = interface("a.b", MemberInEnum);
constexpr auto value_with_flags = interface("a.b", ValueWithFlags);
constexpr auto array_and_map = interface("a.b", ArrayAndMap);
constexpr auto regular_in_method = interface("a.b", RegularInMethod);
constexpr auto input_in_struct = interface("a.b", InputInStruct);
constexpr auto unlinked = interface("a.b", E, Unlinked);
constexpr auto foreign = interface("a.b", Foreign);
constexpr auto mismatch = interface("a.b", E, S, Mismatch);
// Ok has an output of type E, so E must be listed too, or the interface would have a second fault.
constexpr auto to_method = interface("a.b", Ok, E, ToMethod);
constexpr auto element_with_target = interface("a.b", S, ElementWithTarget);
constexpr auto empty_inline = interface("a.b", EmptyInline);
constexpr auto bad_comment = interface("a.b", BadComment);
constexpr auto bad_interface_comment = interface("a.b", BadInterfaceComment, E);

} // namespace

TEST(VarlinkIdlValidate, Consistency) {
        // Duplicates give -ENOTUNIQ and the other faults -EUCLEAN. As most rows share one code,
        // the code alone does not tell which rule was broken, which is why an interface should
        // hold a single fault.
        struct {
                const char *what;
                const vx_varlink_interface *interface;
                int error;
        } cases[] = {
                {"good", &good.interface, 0},
                {"interface name", &bad_interface_name.interface, -EUCLEAN},
                {"symbol twice", &twice.interface, -ENOTUNIQ},
                {"empty struct", &empty.interface, -EUCLEAN},
                {"symbol name", &bad_name.interface, -EUCLEAN},
                {"symbol type", &bad_type.interface, -EUCLEAN},
                {"field name", &bad_field.interface, -EUCLEAN},
                {"input twice", &twice_in.interface, -ENOTUNIQ},
                {"enum value in a struct", &value_in_struct.interface, -EUCLEAN},
                {"member in an enum", &member_in_enum.interface, -EUCLEAN},
                {"enum value with flags", &value_with_flags.interface, -EUCLEAN},
                {"array and map", &array_and_map.interface, -EUCLEAN},
                {"regular field in a method", &regular_in_method.interface, -EUCLEAN},
                {"input field in a struct", &input_in_struct.interface, -EUCLEAN},
                {"named type not linked", &unlinked.interface, -EUCLEAN},
                {"named type of another interface", &foreign.interface, -EUCLEAN},
                {"named type linked elsewhere", &mismatch.interface, -EUCLEAN},
                {"named type is a method", &to_method.interface, -EUCLEAN},
                {"basic type with a target", &element_with_target.interface, -EUCLEAN},
                {"empty inline struct", &empty_inline.interface, -EUCLEAN},
                {"field comment", &bad_comment.interface, -EUCLEAN},
                {"interface comment", &bad_interface_comment.interface, -EUCLEAN},
        };
        for (const auto &c : cases)
                EXPECT_EQ(varlink_idl_consistent(c.interface, LOG_DEBUG), c.error) << c.what;

        // The parser's result passes the same check as definitions built by hand, so it has linked
        // the named types E and P to their symbols.
        OwnedVarlinkInterface parsed = parse_interface();
        EXPECT_EQ(varlink_idl_consistent(parsed.get(), LOG_DEBUG), 0);
}

TEST(VarlinkIdlValidate, CallParameters) {
        OwnedVarlinkInterface i = parse_interface();
        const vx_varlink_symbol *m = varlink_idl_find_symbol(i.get(), VX_VARLINK_METHOD, "M");
        ASSERT_TRUE(m);

        // Results: 1 when the parameters fit, -ENOANO for a required field that is absent or null,
        // -EMEDIUMTYPE for a wrong type and -EBUSY for an undefined key. Integers may come as
        // decimal strings, even beyond 64 bits: 184467440737095516150 is ten times the largest
        // unsigned 64-bit value. The integer 2 passes as a float, but 1.5 does not pass as an int.
        // Null stands for an absent optional field, yet is refused as an array element.
        struct {
                const char *parameters;
                int result;
                // Faults inside a nested value are reported under the outermost field: in
                // {"i":1,"p":{"x":1,"q":1}} the undefined key is "q" and the name given is "p".
                // When the parameters are not an object at all, the method's own name is given.
                const char *bad_field;
        } cases[] = {
                {R"({"i":1})", 1, nullptr},
                {R"({"i":1,"s":null,"f":null})", 1, nullptr},
                {R"({"i":"184467440737095516150"})", 1, nullptr},
                {R"({"i":18446744073709551615,"f":2})", 1, nullptr},
                {R"({})", -ENOANO, "i"},
                {R"({"i":null})", -ENOANO, "i"},
                {R"({"i":1.5})", -EMEDIUMTYPE, "i"},
                {R"({"i":true})", -EMEDIUMTYPE, "i"},
                {R"({"i":1,"f":1.5,"b":false,"o":{"any":[]}})", 1, nullptr},
                {R"({"i":1,"f":"1.5"})", -EMEDIUMTYPE, "f"},
                {R"({"i":1,"s":5})", -EMEDIUMTYPE, "s"},
                {R"({"i":1,"o":[]})", -EMEDIUMTYPE, "o"},
                {R"({"i":1,"e":"two"})", 1, nullptr},
                {R"({"i":1,"e":"foo"})", -EMEDIUMTYPE, "e"},
                {R"({"i":1,"e":1})", -EMEDIUMTYPE, "e"},
                {R"({"i":1,"p":{"x":1,"y":"z"}})", 1, nullptr},
                {R"({"i":1,"p":{"y":"z"}})", -ENOANO, "p"},
                {R"({"i":1,"p":{"x":1,"q":1}})", -EBUSY, "p"},
                {R"({"i":1,"p":"x"})", -EMEDIUMTYPE, "p"},
                {R"({"i":1,"l":[1,"2",3]})", 1, nullptr},
                {R"({"i":1,"l":[1,null]})", -EMEDIUMTYPE, "l"},
                {R"({"i":1,"l":{"a":1}})", -EMEDIUMTYPE, "l"},
                {R"({"i":1,"m":{"a":"one","b":"two"}})", 1, nullptr},
                {R"({"i":1,"m":{"a":"three"}})", -EMEDIUMTYPE, "m"},
                {R"({"i":1,"m":["one"]})", -EMEDIUMTYPE, "m"},
                {R"({"i":1,"n":{"k":"v"}})", 1, nullptr},
                {R"({"i":1,"n":{"k":"w"}})", -EMEDIUMTYPE, "n"},
                // Keys are looked up among the outputs too.
                {R"({"i":1,"out":"x"})", 1, nullptr},
                {R"({"i":1,"zzz":1})", -EBUSY, "zzz"},
                // The first field in definition order is reported, and before any undefined key.
                {R"({"b":"x","f":"x","i":1})", -EMEDIUMTYPE, "f"},
                {R"({"zzz":1})", -ENOANO, "i"},
                {R"([1])", -EMEDIUMTYPE, "M"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.parameters);
                OwnedJsonVariant v = json(c.parameters);
                // The marker reveals a failing call that does not set the name, as the comparison
                // would then show "untouched".
                const char *bad = "untouched";
                EXPECT_EQ(varlink_idl_validate_method_call(m, v.get(), 0, &bad), c.result);
                // After a success the name is not compared, so these cases promise nothing about
                // its value then.
                if (c.result < 0) {
                        EXPECT_STREQ(bad, c.bad_field);
                }
        }

        const char *bad = "untouched";
        // Missing parameters are refused like a value of the wrong type, but the name is reset to
        // null, whereas the array in the table above yields "M".
        EXPECT_EQ(varlink_idl_validate_method_call(m, nullptr, 0, &bad), -EMEDIUMTYPE);
        EXPECT_EQ(bad, nullptr);
        // Without a symbol there is nothing to check against, and the result is 0. Callers can
        // tell that apart from 1, which means checked and fitting.
        EXPECT_EQ(varlink_idl_validate_method_call(nullptr, nullptr, 0, nullptr), 0);

        OwnedJsonVariant empty_object = json("{}");
        const vx_varlink_symbol *optional = varlink_idl_find_symbol(i.get(), VX_VARLINK_METHOD, "Optional");
        // An empty object is enough when every input is optional.
        EXPECT_EQ(varlink_idl_validate_method_call(optional, empty_object.get(), 0, nullptr), 1);
}

TEST(VarlinkIdlValidate, RepliesErrorsAndKinds) {
        OwnedVarlinkInterface i = parse_interface();
        const vx_varlink_symbol *m = varlink_idl_find_symbol(i.get(), VX_VARLINK_METHOD, "M");
        const vx_varlink_symbol *err = varlink_idl_find_symbol(i.get(), VX_VARLINK_ERROR, "Err");
        const vx_varlink_symbol *e = varlink_idl_find_symbol(i.get(), VX_VARLINK_ENUM_TYPE, "E");
        ASSERT_TRUE(m && err && e);

        // As a call the null "i" would be refused, but as a reply it fits, because the output of
        // that name is optional. The second object has a fitting "i" and lacks the required output
        // "out".
        OwnedJsonVariant reply = json(R"({"out":"x","i":null})"), no_out = json(R"({"i":1})"),
                         code = json(R"({"code":1})");
        const char *bad = nullptr;
        EXPECT_EQ(varlink_idl_validate_method_reply(m, reply.get(), 0, &bad), 1);
        // The flag for a reply with more to follow does not relax the check: required outputs must
        // be there in such a reply too.
        EXPECT_EQ(varlink_idl_validate_method_reply(m, no_out.get(), VX_VARLINK_REPLY_CONTINUES, &bad), -ENOANO);
        EXPECT_STREQ(bad, "out");
        EXPECT_EQ(varlink_idl_validate_error(err, code.get(), &bad), 1);
        // This object lacks "code" and also has two keys the error does not define. The absent
        // field wins, so the result is -ENOANO and not -EBUSY.
        EXPECT_EQ(varlink_idl_validate_error(err, reply.get(), &bad), -ENOANO);
        EXPECT_STREQ(bad, "code");

        // The parameters fit Err, so -EBADMSG comes from the kind of symbol alone: calls and
        // replies need a method, and errors need an error.
        EXPECT_EQ(varlink_idl_validate_method_call(err, code.get(), 0, nullptr), -EBADMSG);
        EXPECT_EQ(varlink_idl_validate_method_reply(err, code.get(), 0, nullptr), -EBADMSG);
        EXPECT_EQ(varlink_idl_validate_error(m, code.get(), nullptr), -EBADMSG);
        // A null symbol gives 0 for replies and errors as it does for calls.
        EXPECT_EQ(varlink_idl_validate_method_reply(nullptr, code.get(), 0, nullptr), 0);
        EXPECT_EQ(varlink_idl_validate_error(nullptr, code.get(), nullptr), 0);

        // An enum checked on its own names the enum for a non-string, and the string when it is unknown.
        OwnedJsonVariant number = json("5"), foo = json(R"("foo")"), one = json(R"("one")");
        // Inside a call the same faults are reported under the field, "e" in the table above. Here
        // there is no field around the value, so the name comes from the enum or from the value.
        EXPECT_EQ(varlink_idl_validate_symbol(e, number.get(), VX_VARLINK_REGULAR, &bad), -EMEDIUMTYPE);
        EXPECT_STREQ(bad, "E");
        EXPECT_EQ(varlink_idl_validate_symbol(e, foo.get(), VX_VARLINK_REGULAR, &bad), -EMEDIUMTYPE);
        EXPECT_STREQ(bad, "foo");
        EXPECT_EQ(varlink_idl_validate_symbol(e, one.get(), VX_VARLINK_REGULAR, &bad), 1);
}

TEST(VarlinkIdlValidate, RequiredMoreFlag) {
        static constexpr auto Stream = method_requires_more("Stream", output("x", Int));
        static constexpr auto Maybe = method_supports_more("Maybe", output("x", Int));
        OwnedJsonVariant empty_object = json("{}");

        // {} fits both methods, since their single field is an output, so the refusal is due to
        // the flag.
        EXPECT_EQ(varlink_idl_validate_method_call(&Stream.symbol, empty_object.get(), 0, nullptr), -EBADE);
        // Another flag does not stand in for "more".
        EXPECT_EQ(
                varlink_idl_validate_method_call(&Stream.symbol, empty_object.get(), VX_VARLINK_METHOD_ONEWAY, nullptr),
                -EBADE);
        EXPECT_EQ(varlink_idl_validate_method_call(&Stream.symbol, empty_object.get(), VX_VARLINK_METHOD_MORE, nullptr),
                  1);
        // A method that merely supports "more" accepts a plain call.
        EXPECT_EQ(varlink_idl_validate_method_call(&Maybe.symbol, empty_object.get(), 0, nullptr), 1);
}
