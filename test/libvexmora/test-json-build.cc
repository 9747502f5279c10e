// Tests of the JSON build language: placement rules, suppression by conditions, the conditional
// pairs, callbacks, the value commands and the editing calls built on it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>

#include <functional>
#include <string>
#include <vector>

#include "ether-addr-util.h"
#include "in-addr-util.h"
#include "json-text.h"
#include "json-util.h"
#include "ordered-set.h"
#include "poisoned.h"
#include "ratelimit.h"
#include "set.h"
#include "strv.h"
#include "time-util.h"
#include "vexmora/vx-json.h"

using vxtest::Poisoned;

using vxtest::json_format;

namespace {

using Builder = std::function<int(vx_json_variant **)>;

// Feeds command lists to the variadic JSON builder and compares the outcome with exact text or an
// exact error. Most tests are tables of this type: check runs each builder with a fresh result
// slot and takes a null json to mean that the build must fail. The builders often capture locals
// of the test by reference, so a table has to be run while those are alive, as the direct calls to
// check do. Callbacks are observed through log_callback, which writes to a CallbackLog passed as
// userdata. The last test applies the same command language to calls that change an existing
// value.
struct Case {
        const char *what;
        Builder build;
        const char *json; // nullptr: the build fails with `error`
        int error = 0;
};

// Each case gets its own slot, and a value that was built is released with vx_json_variant_unref
// when the slot goes out of scope. The trace line adds the case's description to a failure.
void check(const std::vector<Case> &cases) {
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                Poisoned<vx_json_variant *, vx_json_variant_unref> v;
                int r = c.build(v.put());
                if (!c.json) {
                        EXPECT_EQ(r, c.error);
                        // A failed build must not write to the caller's pointer, not even NULL.
                        // The error code alone would not show that.
                        EXPECT_TRUE(v.untouched());
                        continue;
                }
                // On failure this leaves check, so the remaining cases of the table do not run.
                // Without a value there would be nothing to format.
                ASSERT_EQ(r, 0);
                // Compares text and not values, so member order and the way numbers are written
                // are part of the expectation.
                EXPECT_EQ(json_format(v.get()), c.json);
        }
}

// Records the key each call gets; produces the call count, or nothing when userdata says so.
struct CallbackLog {
        std::vector<std::string> names;
        bool produce = true;
        // A negative value is returned by the callback as its error; zero means no failure.
        int fail = 0;
};

// The key is recorded before anything else, so calls that fail or produce nothing are counted too.
// Returning 0 without setting *ret is how a callback says that it has no value.
int log_callback(vx_json_variant **ret, const char *name, void *userdata) {
        auto *log = static_cast<CallbackLog *>(userdata);
        // A std::string cannot be made from a null pointer, so a missing key is recorded as
        // "(null)".
        log->names.emplace_back(name ?: "(null)");
        if (log->fail < 0)
                return log->fail;
        if (!log->produce)
                return 0;
        // The name was added above, so the first call produces 1 and not 0.
        return vx_json_variant_new_unsigned(ret, log->names.size());
}

} // namespace

// The failing cases put a command where the grammar has no room for it, or end a container too
// early. All of them expect -EINVAL, and check makes sure that no half-built value gets out.
TEST(JsonBuild, PlacementAndUnknownCodes) {
        check({
                {"a complete value ends the list; what follows is never read",
                 [](vx_json_variant **v) { return vx_json_build(v, VX_JSON_BUILD_STRING, "x", 12345, "junk"); },
                 R"("x")"},
                {"pair then object end",
                 [](vx_json_variant **v) {
                         // The key "a" is still waiting for its value when the object ends.
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "a",
                                              VX_JSON_BUILD_OBJECT_END);
                 },
                 nullptr, -EINVAL},
                {"pair at the top", [](vx_json_variant **v) { return vx_json_build(v, VX_JSON_BUILD_PAIR, "a"); },
                 nullptr, -EINVAL},
                {"pair in an array",
                 [](vx_json_variant **v) {
                         // The pair is followed by a value and would be complete inside an object.
                         // An array has no keys, so it is refused all the same.
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_PAIR, "a", VX_JSON_BUILD_NULL,
                                              VX_JSON_BUILD_ARRAY_END);
                 },
                 nullptr, -EINVAL},
                {"value where a key belongs",
                 [](vx_json_variant **v) {
                         // Directly inside an object, a key must come first; a bare value has no
                         // name to be stored under.
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_NULL,
                                              VX_JSON_BUILD_OBJECT_END);
                 },
                 nullptr, -EINVAL},
                {"array closed as an object",
                 [](vx_json_variant **v) {
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_OBJECT_END);
                 },
                 nullptr, -EINVAL},
                {"conditional pair in an array",
                 [](vx_json_variant **v) {
                         // The string is not empty, so the condition holds and the pair would be
                         // written. The refusal is thus about the place and not about the
                         // condition.
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_PAIR_STRING_NON_EMPTY, "a",
                                              "x", VX_JSON_BUILD_ARRAY_END);
                 },
                 nullptr, -EINVAL},
                // An unknown code says nothing about its arguments: the build stops there.
                {"unknown code at the top", [](vx_json_variant **v) { return vx_json_build(v, 60); }, nullptr, -EINVAL},
                {"unknown code inside",
                 [](vx_json_variant **v) {
                         // The unknown code stands where the value of "a" is due. The object end
                         // after it cannot repair the build.
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "a", -1,
                                              VX_JSON_BUILD_OBJECT_END);
                 },
                 nullptr, -EINVAL},
                {"nested containers",
                 [](vx_json_variant **v) {
                         // Variadic arguments are not converted to the type the reader expects, so
                         // the caller must pass the right width. That is why the integer is
                         // written as INT64_C(-3), while the boolean is a plain int and 0.5 is a
                         // double.
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_OBJECT_BEGIN,
                                              VX_JSON_BUILD_PAIR, "k", VX_JSON_BUILD_ARRAY_BEGIN,
                                              VX_JSON_BUILD_ARRAY_END, VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_BOOLEAN,
                                              0, VX_JSON_BUILD_INTEGER, INT64_C(-3), VX_JSON_BUILD_REAL, 0.5,
                                              VX_JSON_BUILD_ARRAY_END);
                 },
                 R"([{"k":[]},false,-3,5.000000000000000000000000000000000000e-01])"},
        });
}

TEST(JsonBuild, ConditionsSuppressWholeValues) {
        check({
                {"false condition drops its key and value",
                 [](vx_json_variant **v) {
                         // The dropped value still has to be taken off the argument list. If "x"
                         // stayed there, the builder would read a pointer where the next command,
                         // the pair "b", is expected.
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION, 0, "a",
                                              VX_JSON_BUILD_STRING, "x", VX_JSON_BUILD_PAIR, "b",
                                              VX_JSON_BUILD_UNSIGNED, UINT64_C(1), VX_JSON_BUILD_OBJECT_END);
                 },
                 R"({"b":1})"},
                {"true condition keeps them",
                 [](vx_json_variant **v) {
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION, 1, "a",
                                              VX_JSON_BUILD_STRING, "x", VX_JSON_BUILD_OBJECT_END);
                 },
                 R"({"a":"x"})"},
                {"false condition before an object drops all inside",
                 [](vx_json_variant **v) {
                         // Dropping covers the container with all that is nested in it. The pair
                         // "never" has a condition that holds, yet it goes as well, because an
                         // outer level is already suppressed. Building resumes after the matching
                         // object end, so "b" is kept.
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION, 0, "a",
                                              VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "in",
                                              VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_STRING, "deep",
                                              VX_JSON_BUILD_ARRAY_END, VX_JSON_BUILD_PAIR_UNSIGNED_NON_ZERO, "never",
                                              UINT64_C(1), VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_PAIR, "b",
                                              VX_JSON_BUILD_NULL, VX_JSON_BUILD_OBJECT_END);
                 },
                 R"({"b":null})"},
                {"false condition before an array",
                 [](vx_json_variant **v) {
                         // The other way round, with an object inside the dropped array. The end
                         // of the inner object must not end the suppression, or "z" would turn up
                         // in the result.
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION, 0, "a",
                                              VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_OBJECT_BEGIN,
                                              VX_JSON_BUILD_PAIR_STRING_NON_EMPTY, "x", "y", VX_JSON_BUILD_OBJECT_END,
                                              VX_JSON_BUILD_STRING, "z", VX_JSON_BUILD_ARRAY_END, VX_JSON_BUILD_PAIR,
                                              "b", VX_JSON_BUILD_NULL, VX_JSON_BUILD_OBJECT_END);
                 },
                 R"({"b":null})"},
                {"bad literal text fails even where it is dropped",
                 [](vx_json_variant **v) {
                         // The literal is parsed even though its result would be thrown away, so a
                         // mistake in the text is reported whatever the condition is.
                         return vx_json_build(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION, 0, "a",
                                              VX_JSON_BUILD_LITERAL, "{nope", VX_JSON_BUILD_OBJECT_END);
                 },
                 nullptr, -EINVAL},
                {"literal",
                 [](vx_json_variant **v) {
                         // The text is inserted as a parsed value and not as a string. A null
                         // pointer in place of the text gives a JSON null.
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_LITERAL, R"({"x":[1]})",
                                              VX_JSON_BUILD_LITERAL, nullptr, VX_JSON_BUILD_ARRAY_END);
                 },
                 R"([{"x":[1]},null])"},
        });
}

TEST(JsonBuild, ConditionalPairs) {
        struct in_addr lo;
        ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &lo), 1);
        // The union does not say which family it holds, so the commands take the family as a
        // further argument. The same u is written with AF_INET and left out with AF_UNIX.
        InAddrUnion u = {};
        u.in = lo;
        InAddrUnion zero = {};
        struct ether_addr mac = {{2, 0, 0, 0, 0, 1}};
        // Two bytes in use, the first of them zero. The output [0,9] shows that a leading zero is
        // kept and that length decides how many bytes are written.
        HwAddr hw = {};
        hw.length = 2;
        hw.bytes[1] = 9;
        // Six bytes, all zero: a length alone does not make the address count as set.
        HwAddr hw_zero = {};
        hw_zero.length = 6;
        // Neither clock has a usable value: 0 and USEC_INFINITY both count as unset.
        DualTimestamp unset = {0, USEC_INFINITY};
        // The two differ only in the interval, so an interval of zero is enough to turn the limit
        // off, even with a burst of 5.
        RateLimit off = {.interval = 0, .burst = 5}, on = {.interval = 10, .burst = 5};
        // A real variant that holds JSON null, as opposed to a null pointer. The pair must be
        // dropped for this too.
        OwnedJsonVariant null_v;
        ASSERT_EQ(vx_json_variant_new_null(null_v.put()), 0);
        char *const strv[] = {const_cast<char *>("x"), nullptr};
        const uint8_t bytes[] = {0xff, 0x00};

        check({
                {"every condition false",
                 [&](vx_json_variant **v) {
                         // Each pair here fails its own condition, so key and value vanish and an
                         // empty object is left. The casts give every null pointer the type that
                         // its command reads, and size_t{0} gives the length its full width; a
                         // bare 0 would be passed as an int.
                         return vx_json_build(
                                 v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_INTEGER_NON_ZERO, "a", INT64_C(0),
                                 VX_JSON_BUILD_PAIR_INTEGER_NON_NEGATIVE, "b", INT64_C(-1),
                                 VX_JSON_BUILD_PAIR_UNSIGNED_NON_ZERO, "c", UINT64_C(0),
                                 VX_JSON_BUILD_PAIR_UNSIGNED_NOT_EQUAL, "d", UINT64_C(5), UINT64_C(5),
                                 VX_JSON_BUILD_PAIR_FINITE_USEC, "e", USEC_INFINITY,
                                 VX_JSON_BUILD_PAIR_STRING_NON_EMPTY, "f", "", VX_JSON_BUILD_PAIR_STRING_NON_EMPTY, "g",
                                 static_cast<const char *>(nullptr), VX_JSON_BUILD_PAIR_STRV_NON_EMPTY, "h",
                                 static_cast<char **>(nullptr), VX_JSON_BUILD_PAIR_STRV_ENV_PAIR_NON_EMPTY, "i",
                                 static_cast<char **>(nullptr), VX_JSON_BUILD_PAIR_VARIANT_NON_NULL, "j", null_v.get(),
                                 VX_JSON_BUILD_PAIR_BYTE_ARRAY_NON_EMPTY, "k", bytes, size_t{0},
                                 VX_JSON_BUILD_PAIR_IN4_ADDR_NON_NULL, "l", &zero.in,
                                 VX_JSON_BUILD_PAIR_IN6_ADDR_NON_NULL, "m", &zero.in6,
                                 VX_JSON_BUILD_PAIR_IN_ADDR_NON_NULL, "n", &u, AF_UNIX,
                                 VX_JSON_BUILD_PAIR_ETHER_ADDR_NON_NULL, "o", static_cast<struct ether_addr *>(nullptr),
                                 VX_JSON_BUILD_PAIR_HW_ADDR_NON_NULL, "p", &hw_zero,
                                 VX_JSON_BUILD_PAIR_DUAL_TIMESTAMP_NON_NULL, "q", &unset,
                                 VX_JSON_BUILD_PAIR_RATELIMIT_ENABLED, "r", &off, VX_JSON_BUILD_PAIR_BASE64_NON_EMPTY,
                                 "s", bytes, size_t{0}, VX_JSON_BUILD_PAIR_HEX_NON_EMPTY, "t", bytes, size_t{0},
                                 VX_JSON_BUILD_PAIR_TRISTATE_NON_NULL, "u", -1, VX_JSON_BUILD_PAIR_PIDREF_NON_NULL, "v",
                                 static_cast<PidRef *>(nullptr), VX_JSON_BUILD_OBJECT_END);
                 },
                 "{}"},
                {"every condition true",
                 [&](vx_json_variant **v) {
                         // Shows where the conditions draw the line. A time of 0 is finite and is
                         // kept, and a tristate of 0 is a plain false. The "not equal" pair writes
                         // its first number, 5, and uses the 6 for comparison only. Members appear
                         // in the order of the commands.
                         return vx_json_build(
                                 v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_INTEGER_NON_ZERO, "a", INT64_C(-2),
                                 VX_JSON_BUILD_PAIR_UNSIGNED_NOT_EQUAL, "d", UINT64_C(5), UINT64_C(6),
                                 VX_JSON_BUILD_PAIR_FINITE_USEC, "e", UINT64_C(0), VX_JSON_BUILD_PAIR_STRV_NON_EMPTY,
                                 "h", strv, VX_JSON_BUILD_PAIR_IN4_ADDR_NON_NULL, "l", &lo,
                                 VX_JSON_BUILD_PAIR_IN_ADDR_NON_NULL, "n", &u, AF_INET,
                                 VX_JSON_BUILD_PAIR_ETHER_ADDR_NON_NULL, "o", &mac, VX_JSON_BUILD_PAIR_HW_ADDR_NON_NULL,
                                 "p", &hw, VX_JSON_BUILD_PAIR_RATELIMIT_ENABLED, "r", &on,
                                 VX_JSON_BUILD_PAIR_HEX_NON_EMPTY, "t", bytes, sizeof bytes,
                                 VX_JSON_BUILD_PAIR_BYTE_ARRAY_NON_EMPTY, "k", bytes, sizeof bytes,
                                 VX_JSON_BUILD_PAIR_TRISTATE_NON_NULL, "u", 0, VX_JSON_BUILD_OBJECT_END);
                 },
                 R"({"a":-2,"d":5,"e":0,"h":["x"],"l":[127,0,0,1],"n":[127,0,0,1],"o":[2,0,0,0,0,1],"p":[0,9],)"
                 R"("r":{"intervalUSec":10,"burst":5},"t":"ff00","k":[255,0],"u":false})"},
        });
}

TEST(JsonBuild, ValueCommands) {
        // The zero in the middle would end a C string, so the encoders have to go by the length
        // passed with the pointer.
        const uint8_t bytes[] = {'a', 0, 0xff};
        vx_id128_t id = {.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                   0xcd, 0xef}};
        // A flat list of names and values in turn, ended by a null pointer. The builder joins each
        // two into one string: "A" and "1" become "A=1".
        char *const env[] = {const_cast<char *>("A"), const_cast<char *>("1"), const_cast<char *>("B"),
                             const_cast<char *>("two"), nullptr};
        struct iovec iov = {.iov_base = const_cast<uint8_t *>(bytes), .iov_len = sizeof bytes};
        // One of the two clocks is set. The value is then written in full, including the monotonic
        // 0, whereas with both at 0 the result is null.
        DualTimestamp half = {.realtime = 5, .monotonic = 0};
        OwnedJsonVariant one, two;
        ASSERT_EQ(vx_json_variant_new_unsigned(one.put(), 1), 0);
        ASSERT_EQ(vx_json_variant_new_string(two.put(), "two"), 0);
        // The array merely borrows the pointers. one and two hold the references and have to
        // outlive the build below.
        vx_json_variant *pair[] = {one.get(), two.get()};
        // Both sets get "b" before "a". The expected output lists the plain set as a, b and the
        // ordered set as b, a: the first is written sorted, the second in the order of insertion.
        OwnedSetFree set{set_new(&string_hash_ops)};
        ASSERT_GE(set_put_strdup(inout(set), "b"), 0);
        ASSERT_GE(set_put_strdup(inout(set), "a"), 0);
        OwnedOrderedSetFree oset{ordered_set_new(&string_hash_ops)};
        ASSERT_GE(ordered_set_put_strdup(inout(oset), "b"), 0);
        ASSERT_GE(ordered_set_put_strdup(inout(oset), "a"), 0);

        check({
                {"encodings",
                 [&](vx_json_variant **v) {
                         // The bytes 61 00 ff give "YQD/" in base64. In base32hex the 24 bits are
                         // cut into groups of five, with one zero bit added at the end: 12, 4, 0,
                         // 15, 30, which is "C40FU" without padding. The octal escapes show two
                         // backslashes because JSON escapes the backslash itself. A missing iovec
                         // is an empty string, not null.
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_BASE64, bytes, sizeof bytes,
                                              VX_JSON_BUILD_HEX, bytes, sizeof bytes, VX_JSON_BUILD_BASE32HEX, bytes,
                                              sizeof bytes, VX_JSON_BUILD_OCTESCAPE, bytes, sizeof bytes,
                                              VX_JSON_BUILD_BYTE_ARRAY, bytes, sizeof bytes, VX_JSON_BUILD_IOVEC_HEX,
                                              &iov, VX_JSON_BUILD_IOVEC_BASE64, static_cast<struct iovec *>(nullptr),
                                              VX_JSON_BUILD_ARRAY_END);
                 },
                 R"(["YQD/","6100ff","C40FU","a\\000\\377",[97,0,255],"6100ff",""])"},
                {"ids, strings and vectors",
                 [&](vx_json_variant **v) {
                         // Both ID forms show the same 32 digits, the second with dashes. A
                         // missing string vector becomes an empty array, unlike a missing single
                         // string, which becomes null.
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_ID128, &id,
                                              VX_JSON_BUILD_UUID, &id, VX_JSON_BUILD_STRING_UNDERSCORIFY, "a-b-c",
                                              VX_JSON_BUILD_STRV, static_cast<char **>(nullptr),
                                              VX_JSON_BUILD_STRV_ENV_PAIR, env, VX_JSON_BUILD_STRING_SET, set.get(),
                                              VX_JSON_BUILD_STRING_ORDERED_SET, oset.get(), VX_JSON_BUILD_ARRAY_END);
                 },
                 R"(["0123456789abcdef0123456789abcdef","01234567-89ab-cdef-0123-456789abcdef","a_b_c",[],)"
                 R"(["A=1","B=two"],["a","b"],["b","a"]])"},
                {"the NULL forms",
                 [&](vx_json_variant **v) {
                         // Every command here gets its "nothing" value and still yields an
                         // element, so positions in an array do not shift. The tristate 7 is the
                         // odd one out: any positive number is true, and -1 is null. The callback
                         // takes two arguments, function and userdata, even when the function is
                         // null.
                         return vx_json_build(
                                 v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_STRING, static_cast<const char *>(nullptr),
                                 VX_JSON_BUILD_VARIANT, static_cast<vx_json_variant *>(nullptr), VX_JSON_BUILD_CALLBACK,
                                 static_cast<vx_json_build_callback_t>(nullptr), nullptr, VX_JSON_BUILD_TRISTATE, -1,
                                 VX_JSON_BUILD_TRISTATE, 7, VX_JSON_BUILD_DEVNUM, dev_t{0}, VX_JSON_BUILD_PIDREF,
                                 static_cast<PidRef *>(nullptr), VX_JSON_BUILD_ARRAY_END);
                 },
                 "[null,null,null,null,true,null,null]"},
                {"timestamps, limits, devices and variants",
                 [&](vx_json_variant **v) {
                         DualTimestamp none = {0, 0};
                         // The interval is set but the burst is zero, and the result is null.
                         // Together with the zero interval in the ConditionalPairs test, this
                         // shows that both numbers must be non-zero for a limit to count.
                         RateLimit rl = {.interval = 1000, .burst = 0};
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_DUAL_TIMESTAMP, &half,
                                              VX_JSON_BUILD_DUAL_TIMESTAMP, &none, VX_JSON_BUILD_RATELIMIT, &rl,
                                              VX_JSON_BUILD_DEVNUM, makedev(8, 1), VX_JSON_BUILD_VARIANT_ARRAY, pair,
                                              size_t{2}, VX_JSON_BUILD_ARRAY_END);
                 },
                 R"([{"realtime":5,"monotonic":0},null,null,{"major":8,"minor":1},[1,"two"]])"},
                {"invalid UTF-8 fails the build",
                 [](vx_json_variant **v) {
                         // The byte 0xff does not occur in valid UTF-8. The good string before it
                         // does not save the build, which fails as a whole with -EUCLEAN.
                         return vx_json_build(v, VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_STRING, "ok",
                                              VX_JSON_BUILD_STRING, "\xff", VX_JSON_BUILD_ARRAY_END);
                 },
                 nullptr, -EUCLEAN},
        });
}

TEST(JsonBuild, Callbacks) {
        CallbackLog log;
        Poisoned<vx_json_variant *, vx_json_variant_unref> v;
        // One log serves all four callbacks, so the values in the result give the order of the
        // calls: 1 and 2 in the array under "m", then 3 for "p". The callback under "q" has its
        // arguments read but is not called, otherwise a fourth name would be recorded.
        ASSERT_EQ(vx_json_build(v.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "m", VX_JSON_BUILD_ARRAY_BEGIN,
                                VX_JSON_BUILD_CALLBACK, log_callback, &log, VX_JSON_BUILD_CALLBACK, log_callback, &log,
                                VX_JSON_BUILD_ARRAY_END, VX_JSON_BUILD_PAIR_CALLBACK_NON_NULL, "p", log_callback, &log,
                                VX_JSON_BUILD_PAIR_CONDITION, 0, "q", VX_JSON_BUILD_CALLBACK, log_callback, &log,
                                VX_JSON_BUILD_OBJECT_END),
                  0);
        // The first callback inside the member gets its key; the next one none. The dropped one never runs.
        EXPECT_EQ(log.names, (std::vector<std::string>{"m", "(null)", "p"}));
        EXPECT_EQ(json_format(v.get()), R"({"m":[1,2],"p":3})");

        // This callback succeeds without producing anything. The non-null pair then drops its key
        // "p" altogether, while the plain pair "c" already has its key and gets null as its value.
        CallbackLog quiet{.produce = false};
        ASSERT_EQ(vx_json_build(v.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CALLBACK_NON_NULL, "p",
                                log_callback, &quiet, VX_JSON_BUILD_PAIR, "c", VX_JSON_BUILD_CALLBACK, log_callback,
                                &quiet, VX_JSON_BUILD_OBJECT_END),
                  0);
        EXPECT_EQ(json_format(v.get()), R"({"c":null})");

        CallbackLog failing{.fail = -EIO};
        // Clears the value of the previous build, so that the check for an untouched slot below
        // speaks about the failing call alone.
        v.reset();
        // The callback's own error must come back unchanged. By then the array already holds a
        // string, which the builder has to release itself, since the caller gets no value to free.
        EXPECT_EQ(vx_json_build(v.put(), VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_STRING, "a long string, allocated",
                                VX_JSON_BUILD_CALLBACK, log_callback, &failing, VX_JSON_BUILD_ARRAY_END),
                  -EIO);
        EXPECT_TRUE(v.untouched());
}

TEST(JsonBuild, EditingCalls) {
        OwnedJsonVariant v;
        // v is still empty, so this call has to create the object before it can set "a". The
        // result 1 reports that something was changed. The value is a whole array, spelled out in
        // build commands.
        ASSERT_EQ(vx_json_variant_set_fieldb(inout(v), "a", VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_UNSIGNED,
                                             UINT64_C(1), VX_JSON_BUILD_ARRAY_END),
                  1);
        // The new object wins where both have a key: "a" changes from [1] to null and stays a
        // member, and "b" is added.
        ASSERT_EQ(vx_json_variant_merge_objectb(inout(v), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "b",
                                                VX_JSON_BUILD_BOOLEAN, 1, VX_JSON_BUILD_PAIR, "a", VX_JSON_BUILD_NULL,
                                                VX_JSON_BUILD_OBJECT_END),
                  1);
        // The expectation is parsed from text and compared as a value, so it does not rest on how
        // the merge arranges the members.
        OwnedJsonVariant want;
        ASSERT_EQ(vx_json_parse(R"({"a":null,"b":true})", 0, want.put(), nullptr, nullptr), 0);
        EXPECT_TRUE(vx_json_variant_equal(v.get(), want.get())) << json_format(v.get());
        // A borrowed pointer, used only for comparing. It shows that the failed call below leaves
        // v holding the very same variant and not an equal copy. The call fails because a pair on
        // its own is not a value.
        vx_json_variant *before = v.get();
        EXPECT_EQ(vx_json_variant_set_fieldb(inout(v), "c", VX_JSON_BUILD_PAIR, "x"), -EINVAL);
        EXPECT_EQ(v.get(), before);

        OwnedJsonVariant a;
        // Appending to an empty variable starts a new array. Success is 0 here, not the 1 that the
        // two object calls above return.
        ASSERT_EQ(vx_json_variant_append_arrayb(inout(a), VX_JSON_BUILD_STRING, "x"), 0);
        // Begin and end belong to one value, so the empty object is appended as a single element.
        ASSERT_EQ(vx_json_variant_append_arrayb(inout(a), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_OBJECT_END), 0);
        EXPECT_EQ(json_format(a.get()), R"(["x",{}])");
}
