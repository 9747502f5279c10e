// Tests of the JSON parser: what it accepts and refuses (cross-checked against Python's json module and
// jq), where it stops, numbers, strings, nesting, positions, sensitive parses and files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <float.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "json-internal.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "vexmora/vx-json.h"

using vxtest::Poisoned;

namespace {

// Checks only that the call does not fail. A null result becomes an empty string, so a failure is
// reported by the expectation and the test goes on.
std::string format(vx_json_variant *v, vx_json_format_flags flags = 0) {
        char *s = nullptr;
        EXPECT_GE(vx_json_variant_format(v, flags, &s), 0);
        std::string r = s ?: "";
        free(s);
        return r;
}

// Reports the refused text and carries on with whatever the owner holds, so tests that go on to
// use the value check it with ASSERT_TRUE or look at its elements first where that matters.
OwnedJsonVariant parse(const std::string &text) {
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr), 0) << text;
        return v;
}

// One input: what we make of it (an error, or the compact text of the value), and whether each peer
// reads it the same (both refuse it, or both accept it and their values are equal).
struct Case {
        std::string text;
        // The exact return value of vx_json_parse(): 0, or a negative errno code.
        int error;
        // Left empty for refused inputs, where it is not compared.
        std::string compact;
        // The expected result of agrees(), not whether the peer accepts the input. For the refused
        // "1 2", jq is false because jq does read it; for "[1,]" both are true because both peers
        // refuse it too.
        bool python, jq;
};

// The peers disagree where the comment says why; each such difference is intended.
const std::vector<Case> &cases() {
        // Built on the first call and kept, so the indexes that pair cases with files and with the
        // peers' output stay the same through a test.
        static const std::vector<Case> c = {
                {R"({"a":[1,true,null,"x"]})", 0, R"({"a":[1,true,null,"x"]})", true, true},
                {" \t\r\n[ ]\n", 0, "[]", true, true},
                {R"({"":{}})", 0, R"({"":{}})", true, true},
                {R"("\u00e4\ud83d\ude00\/\b\f\n\r\t\"\\")", 0, "\"\u00e4\U0001F600/\\b\\f\\n\\r\\t\\\"\\\\\"", true,
                 true},
                {"\"\u00fcn\u00efc\u00f6d\u00e9 \U0001F600\"", 0, "\"\u00fcn\u00efc\u00f6d\u00e9 \U0001F600\"", true,
                 true},
                // DEL needs no escape in JSON: read as is, and written back as is.
                {"\"a\x7f\"", 0, "\"a\x7f\"", true, true},
                {"0", 0, "0", true, true},
                {"-0", 0, "0", true, true},
                {"1.5e3", 0, "1.500000000000000000000000000000000000e+03", true, true},
                {"-1E-2", 0, "-1.000000000000000020816681711721685133e-02", true, true},
                {"-9223372036854775808", 0, "-9223372036854775808", true, true},
                {"-9223372036854775809", 0, "-9.223372036854775808000000000000000000e+18", true, true},
                // jq holds every number as a double, so 2^64 - 1 becomes 2^64 there.
                {"18446744073709551615", 0, "18446744073709551615", true, false},
                {"18446744073709551616", 0, "1.844674407370955161600000000000000000e+19", true, true},
                // A number beyond the range is null here; Python makes an infinity, jq the largest double.
                {"1e400", 0, "null", false, false},
                {"[1e-400]", 0, "[0.000000000000000000000000000000000000e+00]", true, true},
                {"4.9406564584124654e-324", 0, "4.940656458412465441765687928682213724e-324", true, true},
                // Both peers keep the last of repeated keys; here both stay.
                {R"({"a":1,"a":2})", 0, R"({"a":1,"a":2})", false, false},
                // Strings never hold NUL here, nor non-characters.
                {R"("a\u0000b")", -EINVAL, "", false, false},
                {R"("\ufffe")", -EUCLEAN, "", false, false},
                {"\"\xef\xbf\xbe\"", -EINVAL, "", false, false},
                // Python takes lone surrogates, jq a lone low one (as a replacement character).
                {R"("\ud83d")", -EINVAL, "", false, true},
                {R"("\ude00")", -EINVAL, "", false, false},
                {R"("\ud83d\u0041")", -EINVAL, "", false, true},
                {"\"a\tb\"", -EINVAL, "", true, true},
                // Runs of characters of other scripts, among them the lead bytes that need more checks.
                {"\"\u65e5\u672c\xe0\xa4\x85\xed\x9f\xbf\xef\xbc\xa1\u00e4\U0001F600\u8a9e\"", 0,
                 "\"\u65e5\u672c\u0905\ud7ff\uff21\u00e4\U0001F600\u8a9e\"", true, true},
                {"{\"\u65e5\u672c\u8a9e\":\"\u30c4\u30a4\u30fc\u30c8\"}", 0,
                 "{\"\u65e5\u672c\u8a9e\":\"\u30c4\u30a4\u30fc\u30c8\"}", true, true},
                // jq reads invalid UTF-8 as replacement characters: here inside such a run, a surrogate, an
                // overlong form, a character cut short and one cut off by the end of the text.
                {"\"\u65e5\xed\xa0\x80\"", -EINVAL, "", true, false},
                {"\"\u65e5\xe0\x80\xaf\"", -EINVAL, "", true, false},
                {"\"\u65e5\xe3\x81\"", -EINVAL, "", true, false},
                {"\"\u65e5\u672c\xe3", -EINVAL, "", true, true},
                // A non-character in UTF-8, which both peers take.
                {"\"\u65e5\xef\xb7\x90\"", -EINVAL, "", false, false},
                {"\"\xff\"", -EINVAL, "", true, false},
                {"\"\xc3\x28\"", -EINVAL, "", true, false},
                {R"("\x")", -EINVAL, "", true, true},
                {R"("\u12G4")", -EINVAL, "", true, true},
                {R"("open)", -EINVAL, "", true, true},
                {"[1,]", -EINVAL, "", true, true},
                {R"({"a":1,})", -EINVAL, "", true, true},
                {R"({"a" 1})", -EINVAL, "", true, true},
                {R"({1:2})", -EINVAL, "", true, true},
                {"[1 2]", -EINVAL, "", true, true},
                {"[", -EINVAL, "", true, true},
                {"]", -EINVAL, "", true, true},
                {"truex", -EINVAL, "", true, true},
                {"nul", -EINVAL, "", true, true},
                {"[-]", -EINVAL, "", true, true},
                // jq takes a sequence of values, leading zeros, a bare "1.", a leading "+" or ".", and NaN.
                {"1 2", -EINVAL, "", true, false},
                {"012", -EINVAL, "", true, false},
                {"1.", -EINVAL, "", true, false},
                {"+1", -EINVAL, "", true, false},
                {".5", -EINVAL, "", true, false},
                {"1e", -EINVAL, "", true, true},
                // Both peers take NaN and Infinity.
                {"NaN", -EINVAL, "", false, false},
                {"Infinity", -EINVAL, "", false, false},
                // jq reads an empty or blank input as no value at all.
                {"", -ENODATA, "", true, false},
                {"   ", -EINVAL, "", true, false},
        };
        return c;
}

// The shell's "command -v" exits with 0 if it finds the program; the path it prints is thrown
// away.
bool have(const char *program) {
        int status = 0;
        vxtest::run_command(std::string("command -v ") + program + " >/dev/null", &status);
        return status == 0;
}

// Whether a peer's reading (nullopt: refused; else its output, one JSON text) matches ours.
bool agrees(const Case &c, const std::optional<std::string> &peer) {
        // Once either side has refused, they agree only if both did.
        if (c.error < 0 || !peer)
                return c.error < 0 && !peer;
        // The peer's output is read by our own parser and compared by value, so spacing, escapes
        // and number notation do not matter. Output that our parser refuses, such as Python's
        // Infinity for 1e400, counts as a difference.
        OwnedJsonVariant ours, theirs;
        if (vx_json_parse(c.text.c_str(), 0, ours.put(), nullptr, nullptr) < 0 ||
            vx_json_parse(peer->c_str(), 0, theirs.put(), nullptr, nullptr) < 0)
                return false;
        return vx_json_variant_equal(ours.get(), theirs.get());
}

} // namespace

TEST(JsonParse, AcceptsAndRefusesAsTheTable) {
        for (const Case &c : cases()) {
                SCOPED_TRACE(c.text);
                // On an error the output variable must keep the value it had before the call,
                // which untouched() checks.
                Poisoned<vx_json_variant *> v;
                int r = vx_json_parse(c.text.c_str(), 0, v.put(), nullptr, nullptr);
                EXPECT_EQ(r, c.error);
                if (r < 0) {
                        EXPECT_TRUE(v.untouched());
                        continue;
                }
                // Hands the pointer to an owner, so the value is released at the end of each
                // round.
                OwnedJsonVariant owned{v.take()};
                EXPECT_EQ(format(owned.get()), c.compact);
        }
}

// Every case is read by the peers too: where the table says they agree they must, and where it
// records a difference the difference must still be there.
TEST(JsonParse, PeersReadTheTableAsRecorded) {
        bool python = have("python3"), jq = have("jq");
        // One peer is enough to run the test; the loop below leaves out the one that is not there.
        if (!python && !jq)
                VX_SKIP_MISSING_PEER() << "neither python3 nor jq is installed";

        vxtest::TempDir dir("json-peers");
        std::vector<std::string> paths;
        // The inputs contain quotes, control characters and invalid UTF-8, so they reach the peers
        // through files and not on the command line. Each file is named after the index of its
        // case.
        for (size_t i = 0; i < cases().size(); i++) {
                paths.push_back(dir.path() + "/" + std::to_string(i));
                vxtest::write_file(paths.back(), cases()[i].text);
        }

        // An empty optional means refused, and that is also how a case stays if Python prints
        // fewer lines than there are files.
        std::vector<std::optional<std::string>> py(cases().size());
        if (python) {
                // One interpreter reads all files and prints one line for each, so line i belongs
                // to case i. json.dumps() puts a value on a single line, and decode() raises an
                // error on invalid UTF-8. No value prints as a bare ERR, since a string would have
                // its quotes.
                std::string cmd = "python3 -c 'import json, sys\n"
                                  "for p in sys.argv[1:]:\n"
                                  "    try: print(json.dumps(json.loads(open(p, \"rb\").read().decode())))\n"
                                  "    except Exception: print(\"ERR\")' ";
                for (auto &p : paths)
                        cmd += " " + p;
                std::istringstream out(vxtest::run_command(cmd));
                std::string line;
                for (size_t i = 0; i < paths.size() && std::getline(out, line); i++)
                        if (line != "ERR")
                                py[i] = line;
        }

        for (size_t i = 0; i < cases().size(); i++) {
                const Case &c = cases()[i];
                SCOPED_TRACE(c.text);
                if (python) {
                        EXPECT_EQ(agrees(c, py[i]), c.python) << "python3 read it as " << py[i].value_or("an error");
                }
                if (jq) {
                        int status = 0;
                        // jq runs once per case, so that each input has an exit status of its own
                        // and a sequence of values cannot run into the next case.
                        std::string out = vxtest::run_command("jq -c . < " + paths[i] + " 2>/dev/null", &status);
                        // Empty output, or more than one line, is what we refuse, so it cannot compare equal.
                        std::optional<std::string> j;
                        if (status == 0)
                                j = out;
                        EXPECT_EQ(agrees(c, j), c.jq) << "jq read it as " << (status == 0 ? out : "an error");
                }
        }
}

TEST(JsonParse, StopsWhereTheErrorIs) {
        // Lines and columns start at 1, and a tab counts as one column. In "[1,]" the bracket at
        // column 4 is a token the parser refuses, so the position is 5, right behind it. A bad
        // string is reported at its opening quote, wherever in the string the fault lies.
        struct {
                const char *text;
                int error;
                unsigned line, column;
        } cases[] = {
                {"{\n  \"a\" 1\n}", -EINVAL, 2, 7},                // refused by the tokenizer: at the token
                {"{\"a\",1}", -EINVAL, 1, 6},                      // refused by the parser: behind the token
                {"[1,\n\t\"\xc3\xa4\xc3\xa4\" x]", -EINVAL, 2, 7}, // characters, not bytes
                {"[\"\\q\"]", -EINVAL, 1, 2},
                {"[1,]", -EINVAL, 1, 5},
                {"[1", -EINVAL, 1, 3},
                {"  ", -EINVAL, 1, 3},
                {"{\"a\":1}\r\n x", -EINVAL, 2, 2},
                {"[\"\u65e5\u672c\u8a9e\", x]", -EINVAL, 1, 9},
                {"[\"\u65e5\u672c\xe3\x81\x28\"]", -EINVAL, 1, 2},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.text);
                // No case expects 0, so a call that failed to set the position would be noticed.
                unsigned line = 0, column = 0;
                Poisoned<vx_json_variant *> v;
                EXPECT_EQ(vx_json_parse(c.text, 0, v.put(), &line, &column), c.error);
                EXPECT_EQ(line, c.line);
                EXPECT_EQ(column, c.column);
                EXPECT_TRUE(v.untouched());
        }
}

// Whether an object's keys are in order is decided while it is parsed, with keys in their slots and in
// records of their own compared as strcmp() does.
TEST(JsonParse, ObjectsKnowWhetherTheirKeysAreSorted) {
        // The order is strict: two equal keys in a row make the object unsorted. A key that is the
        // beginning of another comes first, as "a" before "ab", and so the empty key comes before
        // all others.
        const struct {
                const char *text;
                bool sorted;
        } cases[] = {
                {R"({"a":1,"b":2})", true},
                {R"({"b":1,"a":2})", false},
                {R"({"a":1,"a":2})", false},
                {R"({"":1,"a":2})", true},
                {R"({"a":1,"":2})", false},
                {R"({"a":1,"ab":2})", true},
                {R"({"ab":1,"a":2})", false},
                {R"({"az":1,"ba":2})", true},
                {R"({"ba":1,"az":2})", false},
                {R"({"abcdefg":1,"abcdefgh":2})", true},
                {R"({"abcdefgh":1,"abcdefg":2})", false},
                {R"({"abcdefgh":1,"abcdefgi":2,"b":3})", true},
                {R"({"abcdefgi":1,"abcdefgh":2})", false},
                {R"({"b":1,"abcdefgh":2})", false},
                // Bytes compare unsigned: a letter with a diaeresis comes after every ASCII one.
                {"{\"z\":1,\"\u00e4\":2}", true},
                {"{\"\u00e4\":1,\"z\":2}", false},
                {"{\"\u00e4a\":1,\"\u00e4b\":2,\"\u00e4b\u00e4\":3}", true},
                // Once out of order, an object stays so.
                {R"({"b":1,"a":2,"c":3})", false},
                {R"({"a":1,"c":2,"b":3,"d":4})", false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                OwnedJsonVariant v = parse(c.text);
                ASSERT_TRUE(v);
                // The flag is checked on the object as the outermost value and then as an array
                // element, where it is reached through the array.
                EXPECT_EQ(vx_json_variant_is_sorted(v.get()), c.sorted);
                // Nested, too.
                OwnedJsonVariant outer = parse(std::string("[") + c.text + "]");
                ASSERT_TRUE(outer);
                EXPECT_EQ(vx_json_variant_is_sorted(vx_json_variant_by_index(outer.get(), 0)), c.sorted);
        }
}

// Long runs of multi-byte characters grow the decoding buffer while they are read.
TEST(JsonParse, LongRunsOfMultiByteCharacters) {
        std::string run;
        // Mixes characters of two, three and four bytes so that their boundaries fall at changing
        // offsets. The result is 8805 bytes: 429 times two, 234 times four and 2337 times three;
        // multiples of 77 take the first branch.
        for (int i = 0; i < 3000; i++)
                run += i % 7 == 0 ? "\u00e4" : i % 11 == 0 ? "\U0001F600" : "\u65e5";
        // The second string ends in an ASCII letter, so one run is followed by the closing quote
        // and the other by a plain character.
        OwnedJsonVariant v = parse("[\"" + run + "\", \"" + run + "x\"]");
        ASSERT_TRUE(v);
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_index(v.get(), 0)), run.c_str());
        EXPECT_EQ(std::string(vx_json_variant_string(vx_json_variant_by_index(v.get(), 1))), run + "x");
}

TEST(JsonParse, NumbersKeepTheirKind) {
        // Whole numbers without a sign are unsigned up to 2^64 - 1, and those with a minus are
        // signed down to -2^63, even -0. One step further they become reals. A point or an
        // exponent makes a real of any number, so 1e2 is not the integer 100.
        struct {
                const char *text;
                int type;
                const char *value;
        } cases[] = {
                {"0", VX_JSON_VARIANT_UNSIGNED, "0"},
                {"-0", VX_JSON_VARIANT_INTEGER, "0"},
                {"18446744073709551615", VX_JSON_VARIANT_UNSIGNED, "18446744073709551615"},
                {"18446744073709551616", VX_JSON_VARIANT_REAL, "1.844674407370955161600000000000000000e+19"},
                {"-9223372036854775808", VX_JSON_VARIANT_INTEGER, "-9223372036854775808"},
                {"-9223372036854775809", VX_JSON_VARIANT_REAL, "-9.223372036854775808000000000000000000e+18"},
                {"1.0", VX_JSON_VARIANT_REAL, "1.000000000000000000000000000000000000e+00"},
                {"1e2", VX_JSON_VARIANT_REAL, "1.000000000000000000000000000000000000e+02"},
                {"1e400", VX_JSON_VARIANT_NULL, "null"},
                {"-1e400", VX_JSON_VARIANT_NULL, "null"},
                {"-0.0", VX_JSON_VARIANT_REAL, "0.000000000000000000000000000000000000e+00"},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.text);
                OwnedJsonVariant v = parse(c.text);
                EXPECT_EQ(vx_json_variant_type(v.get()), c.type);
                EXPECT_EQ(format(v.get()), c.value);
        }

        // Read correctly rounded: the text of a double gives back exactly that double.
        struct {
                const char *text;
                double want;
        } exact[] = {
                {"1.5e3", 1500.0},
                {"-1E-2", -0.01},
                {"0.1", 0.1},
                {"2.2250738585072014e-308", DBL_MIN},
                {"1.7976931348623157e308", DBL_MAX},
                {"4.9e-324", 4.9406564584124654e-324},
                {"9007199254740993.0", 9007199254740992.0},
                {"9007199254740995.0", 9007199254740996.0},
                {"123456789012345678901234567890", 1.2345678901234568e+29},
                {"0.30000000000000004", 0.30000000000000004},
        };
        // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the one with the
        // even mantissa, ...992. For the same reason ...995 goes up to ...996. The comparison
        // allows no tolerance.
        for (auto &c : exact) {
                SCOPED_TRACE(c.text);
                OwnedJsonVariant v = parse(c.text);
                EXPECT_EQ(vx_json_variant_real(v.get()), c.want);
        }
}

// Every double the formatter writes reads back bit for bit: the boundaries and a million drawn at
// random, all in one document.
TEST(JsonParse, EveryFormattedDoubleReadsBackExactly) {
        std::vector<double> values = {DBL_MIN,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      DBL_TRUE_MIN,
                                      -DBL_TRUE_MIN,
                                      nextafter(DBL_MIN, 0),
                                      nextafter(DBL_MAX, 0),
                                      nextafter(1.0, 2.0),
                                      nextafter(1.0, 0.0),
                                      0.1,
                                      1.0 / 3,
                                      9007199254740992.0,
                                      9007199254740994.0,
                                      0x1p63,
                                      0x1p64,
                                      -0x1p63,
                                      5e-324,
                                      1e23,
                                      8.98846567431158e307};
        std::mt19937_64 rng(20240607);
        // The fixed values count towards the million. Infinities and NaN are left out because JSON
        // has no numbers for them, and zero because the sign of -0.0 is not kept, which the
        // comparison of bits would report.
        while (values.size() < 1000000) {
                uint64_t bits = rng();
                double d;
                memcpy(&d, &bits, sizeof d);
                if (isfinite(d) && d != 0)
                        values.push_back(d);
        }

        // The array constructor takes plain pointers, so the references are kept by hand here.
        std::vector<vx_json_variant *> handles;
        handles.reserve(values.size());
        for (double d : values) {
                vx_json_variant *v;
                ASSERT_EQ(vx_json_variant_new_real(&v, d), 0);
                handles.push_back(v);
        }
        OwnedJsonVariant array;
        ASSERT_EQ(vx_json_variant_new_array(array.put(), handles.data(), handles.size()), 0);
        // The array must hold its elements by itself: the test's own references are gone before
        // the array is formatted.
        for (vx_json_variant *v : handles)
                vx_json_variant_unref(v);

        std::string text = format(array.get());
        OwnedJsonVariant back = parse(text);
        // A wrong count ends the test here, before the loop pairs elements with values by index.
        ASSERT_EQ(vx_json_variant_elements(back.get()), values.size());
        size_t wrong = 0;
        for (size_t i = 0; i < values.size(); i++) {
                double d = vx_json_variant_real(vx_json_variant_by_index(back.get(), i));
                // Comparing bytes also tells values apart that == would not. The counter is
                // reached only on a mismatch, so it counts all of them while no more than five are
                // printed.
                if (memcmp(&d, &values[i], sizeof d) != 0 && wrong++ < 5)
                        ADD_FAILURE() << "wrote " << values[i] << ", read " << d;
        }
        EXPECT_EQ(wrong, 0u);
}

// Decimals of up to 20 significant digits with exponents around the range the integer conversion
// takes, halfway cases and their neighbours: each reads as the correctly rounded conversion of
// std::from_chars does.
TEST(JsonParse, ShortDecimalsAreCorrectlyRounded) {
        std::vector<std::string> texts = {
                "9007199254740993.0",
                "9007199254740993.00001",
                "9007199254740992.99999",
                "0.1",
                "1234567890123456789e-38",
                "1e-38",
                "9999999999999999999e-38",
                "9999999999999999999.5",
                "18446744073709551615.0",
                "1844674407370955161.5",
                "0.000000000000000000000123456789",
                "4.35e-22",
                "123456789012345678e19",
                "1.7976931348623157e308",
                "2.2250738585072014e-308",
        };
        std::mt19937_64 rng(20261219);
        while (texts.size() < 300000) {
                std::string t = rng() & 1 ? "-" : "";
                if (rng() % 2) {
                        // Digits with the point anywhere, and perhaps an exponent.
                        std::string d;
                        // Draws 1 to 20 digits, so some numbers have more digits than a 64-bit
                        // integer can hold.
                        for (unsigned i = 0, n = 1 + rng() % 20; i < n; i++)
                                d += static_cast<char>('0' + rng() % 10);
                        // The point may fall before the first digit or behind the last one; the
                        // empty part is filled with a 0 below.
                        size_t dot = rng() % (d.size() + 1);
                        std::string whole = d.substr(0, dot), fraction = d.substr(dot);
                        // JSON allows no leading zeros. If there is no other digit, the search
                        // returns npos, and the minimum turns that into erasing the whole part.
                        // For "0042" with the point after three digits, "004" becomes "4" and the
                        // text "4.2".
                        whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
                        t += whole.empty() ? "0" : whole;
                        // The point is written in every case, so a whole number is a real too, as
                        // the type check further down requires.
                        t += "." + (fraction.empty() ? "0" : fraction);
                        // The exponent runs from -50 to 39, far from where a double overflows or
                        // underflows.
                        if (rng() % 3 == 0)
                                t += "e" + std::to_string(static_cast<int>(rng() % 90) - 50);
                } else {
                        // A double written with 15 to 19 digits, sometimes with the last one moved up,
                        // which lands next to a halfway point.
                        double x = ldexp(1.0 + static_cast<double>(rng() % 1000000000) / 1e9,
                                         static_cast<int>(rng() % 240) - 120);
                        char buf[64];
                        // The precision is the number of digits behind the point, 15 to 19 of
                        // them.
                        snprintf(buf, sizeof buf, "%.*e", static_cast<int>(15 + rng() % 5), x);
                        std::string u = buf;
                        if (rng() & 1) {
                                // The character before the e is the last digit. A 9 goes down to
                                // 8, because going up would need a carry into the digits before
                                // it.
                                char &c = u[u.find('e') - 1];
                                c = c == '9' ? '8' : static_cast<char>(c + 1);
                        }
                        t += u;
                }
                texts.push_back(t);
        }

        std::string doc = "[";
        // Each number is followed by a comma, and the last comma is then overwritten with the
        // closing bracket.
        for (const std::string &t : texts)
                doc += t + ",";
        doc.back() = ']';
        OwnedJsonVariant v = parse(doc);
        ASSERT_EQ(vx_json_variant_elements(v.get()), texts.size());
        size_t wrong = 0;
        for (size_t i = 0; i < texts.size(); i++) {
                double want;
                // std::from_chars ignores the locale and rounds correctly, which makes it the
                // reference here. It has to consume the whole text without a range error, or the
                // comparison would be with something else than the number written.
                auto [end, ec] = std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), want);
                ASSERT_TRUE(ec == std::errc() && end == texts[i].data() + texts[i].size()) << texts[i];
                if (want == 0)
                        want = 0.0; // both zeros read as 0.0
                vx_json_variant *e = vx_json_variant_by_index(v.get(), i);
                ASSERT_EQ(vx_json_variant_type(e), VX_JSON_VARIANT_REAL) << texts[i];
                double got = vx_json_variant_real(e);
                if (memcmp(&got, &want, sizeof got) != 0 && wrong++ < 5)
                        ADD_FAILURE() << texts[i] << ": read " << got << ", want " << want;
        }
        EXPECT_EQ(wrong, 0u);
}

TEST(JsonParse, NestingIsLimitedTo2049Levels) {
        auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
        OwnedJsonVariant v;
        ASSERT_EQ(vx_json_parse(nested(2049).c_str(), 0, v.put(), nullptr, nullptr), 0);
        // The depth counts the levels below a value: the innermost empty array has 0, so the
        // outermost of 2049 has 2048.
        EXPECT_EQ(json_variant_dereference(v.get())->depth, 2048u);
        Poisoned<vx_json_variant *> w;
        EXPECT_EQ(vx_json_parse(nested(2050).c_str(), 0, w.put(), nullptr, nullptr), -ELNRNG);
        // Far deeper input fails the same way, not by running out of stack.
        EXPECT_EQ(vx_json_parse(nested(1000000).c_str(), 0, w.put(), nullptr, nullptr), -ELNRNG);
        // With opening brackets only, the text ends before any array is complete, and that error
        // is reported instead of the nesting limit.
        EXPECT_EQ(vx_json_parse(std::string(1000000, '[').c_str(), 0, w.put(), nullptr, nullptr), -EINVAL);
        EXPECT_TRUE(w.untouched());
}

TEST(JsonParse, EveryValueCarriesItsPosition) {
        OwnedJsonVariant empty = parse("[]");
        // Even an empty array is a record of its own here and not the shared constant, which would
        // have no room for a position.
        EXPECT_TRUE(json_variant_is_regular(empty.get()));
        EXPECT_EQ(vx_json_variant_elements(empty.get()), 0u);
        unsigned line = 0, column = 0;
        ASSERT_EQ(vx_json_variant_get_source(empty.get(), nullptr, &line, &column), 0);
        EXPECT_EQ(line, 1u);
        EXPECT_EQ(column, 1u);

        OwnedJsonVariant v;
        ASSERT_EQ(vx_json_parse_with_source("{\n \"k\": [true, 0, \"\", {}],\n \"\xc3\xa4\": null}", "doc.json", 0,
                                            v.put(), nullptr, nullptr),
                  0);
        // By index, an object's keys and values take turns: index 0 is the key "k", index 1 its
        // array and index 2 the second key. Columns count characters, so null stands at column 7
        // although the key before it takes two bytes.
        struct {
                vx_json_variant *e;
                unsigned line, column;
        } want[] = {
                {v.get(), 1, 1},
                {vx_json_variant_by_index(v.get(), 0), 2, 2},
                {vx_json_variant_by_key(v.get(), "k"), 2, 7},
                {vx_json_variant_by_index(vx_json_variant_by_key(v.get(), "k"), 0), 2, 8},
                {vx_json_variant_by_index(vx_json_variant_by_key(v.get(), "k"), 1), 2, 14},
                {vx_json_variant_by_index(vx_json_variant_by_key(v.get(), "k"), 2), 2, 17},
                {vx_json_variant_by_index(vx_json_variant_by_key(v.get(), "k"), 3), 2, 21},
                {vx_json_variant_by_index(v.get(), 2), 3, 2},
                {vx_json_variant_by_key(v.get(), "\xc3\xa4"), 3, 7},
        };
        for (auto &w : want) {
                const char *name = nullptr;
                ASSERT_EQ(vx_json_variant_get_source(w.e, &name, &line, &column), 0);
                EXPECT_STREQ(name, "doc.json");
                EXPECT_EQ(line, w.line);
                EXPECT_EQ(column, w.column);
        }
        // Positioned elements are slots, even where a constant would stand for them.
        EXPECT_TRUE(json_variant_is_regular(want[3].e));
        EXPECT_TRUE(vx_json_variant_boolean(want[3].e));
        // Reduced to its simplest form, the slot that holds 0 is the constant for an unsigned zero
        // again.
        EXPECT_EQ(json_variant_formalize(want[4].e), JSON_VARIANT_MAGIC_ZERO_UNSIGNED);
        EXPECT_EQ(v->source->max_line, 3u);
        EXPECT_EQ(v->source->max_column, 21u);
}

// Long strings share their container's allocation: each must outlive a release of the document
// by whoever holds it, keep its position, and stay intact when the container is edited.
TEST(JsonParse, LongStringsOutliveTheirDocument) {
        const char *text = "{\"a key of some length\": [\"first long string\", \"x\", {\"k\": \"nested long one\"}],\n"
                           " \"b\": \"\\u00e4 escaped and long\"}";
        // Both rounds make the same checks; only the expected mark on the string differs.
        for (vx_json_parse_flags flags : {vx_json_parse_flags{0}, vx_json_parse_flags{VX_JSON_PARSE_SENSITIVE}}) {
                OwnedJsonVariant v;
                ASSERT_EQ(vx_json_parse_with_source(text, "doc.json", flags, v.put(), nullptr, nullptr), 0);
                vx_json_variant *a = vx_json_variant_by_key(v.get(), "a key of some length");
                // References to values inside the document have to be taken while it is still
                // held. After the reset below, these references alone keep the strings, their text
                // and their source name alive.
                OwnedJsonVariant first{vx_json_variant_ref(vx_json_variant_by_index(a, 0))};
                OwnedJsonVariant nested{
                        vx_json_variant_ref(vx_json_variant_by_key(vx_json_variant_by_index(a, 2), "k"))};
                OwnedJsonVariant b{vx_json_variant_ref(vx_json_variant_by_key(v.get(), "b"))};
                // Held as a plain pointer because the append may replace it with a new array. An
                // owner takes over only after the call, when the final pointer is known.
                vx_json_variant *array = vx_json_variant_ref(a);
                v.reset();

                ASSERT_EQ(vx_json_variant_append_array(&array, first.get()), 0);
                OwnedJsonVariant owned_array{array};
                EXPECT_EQ(format(array), "[\"first long string\",\"x\",{\"k\":\"nested long one\"},"
                                         "\"first long string\"]");
                EXPECT_STREQ(vx_json_variant_string(nested.get()), "nested long one");
                EXPECT_STREQ(vx_json_variant_string(b.get()), "\xc3\xa4 escaped and long");
                // The mark is found on the string itself, although the document that was parsed as
                // sensitive has been released.
                EXPECT_EQ(vx_json_variant_is_sensitive(b.get()), flags == VX_JSON_PARSE_SENSITIVE);
                const char *name = nullptr;
                unsigned line = 0, column = 0;
                ASSERT_EQ(vx_json_variant_get_source(b.get(), &name, &line, &column), 0);
                EXPECT_STREQ(name, "doc.json");
                EXPECT_EQ(line, 2u);
                EXPECT_EQ(column, 7u);
        }

        // The document's own array takes a new element without overwriting its strings.
        vx_json_variant *top = parse("[\"long string number one\", \"and number two\"]").release();
        ASSERT_EQ(vx_json_variant_append_array(&top, JSON_VARIANT_MAGIC_TRUE), 0);
        OwnedJsonVariant owned_top{top};
        EXPECT_EQ(format(top), "[\"long string number one\",\"and number two\",true]");

        // A value marked sensitive after the parse is erased with its document.
        vx_json_variant *doc = parse(R"({"a": [1, {"b": "hidden value here"}]})").release();
        // The lookup's result is resolved to the record that holds the string, since the test
        // needs the address of the text itself.
        vx_json_variant *hidden = json_variant_dereference(
                vx_json_variant_by_key(vx_json_variant_by_index(vx_json_variant_by_key(doc, "a"), 1), "b"));
        vx_json_variant_sensitive(hidden);
        const char *hidden_text = json_variant_string_payload(hidden);
        // The start of the allocation has to be fetched while the document is intact. The next
        // call takes the document apart but leaves the memory, so the bytes can still be examined
        // before free().
        void *allocation = json_variant_allocation(doc);
        json_variant_free_inner(doc, false);
        // All 17 bytes must be zero. They are compared by length, as a C string would end at the
        // first of them.
        EXPECT_EQ(std::string(hidden_text, strlen("hidden value here")),
                  std::string(strlen("hidden value here"), '\0'));
        free(allocation);

        // A long string alone is a value of its own.
        OwnedJsonVariant alone = parse("\"standing on its own\"");
        // A count of 1 shows that no container holds the string as well.
        EXPECT_EQ(json_variant_n_ref(alone.get()), 1u);
        EXPECT_STREQ(vx_json_variant_string(alone.get()), "standing on its own");
}

TEST(JsonParse, ContinueModeReadsOneValuePerCall) {
        const char *text = "{\"a\":1}{\"b\":2}\n  [3]  ";
        const char *p = text;
        std::vector<std::string> got;
        unsigned line = 0, column = 0;
        // The loop has no other end than an error: when only blanks are left the call returns
        // -EINVAL, just as for a document of blanks alone.
        for (;;) {
                OwnedJsonVariant v;
                int r = vx_json_parse_continue(&p, 0, v.put(), &line, &column);
                if (r < 0) {
                        EXPECT_EQ(r, -EINVAL);
                        break;
                }
                got.push_back(format(v.get()));
                unsigned l, c;
                ASSERT_EQ(vx_json_variant_get_source(v.get(), nullptr, &l, &c), 0);
                if (got.size() == 3) {
                        // The counters start again with each call.
                        EXPECT_EQ(l, 2u);
                        EXPECT_EQ(c, 3u);
                }
        }
        EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", "[3]"}));
        // A failed call does not move the pointer. It still stands right behind the last value
        // that was read, before the two blanks.
        EXPECT_STREQ(p, "  ");
}

TEST(JsonParse, SensitiveParseMarksWhatItBuilds) {
        OwnedJsonVariant v;
        ASSERT_EQ(vx_json_parse(R"({"pw":"a very long secret","pin":"1234","n":[5]})", VX_JSON_PARSE_SENSITIVE, v.put(),
                                nullptr, nullptr),
                  0);
        EXPECT_TRUE(vx_json_variant_is_sensitive(v.get()));
        EXPECT_TRUE(vx_json_variant_is_sensitive_recursive(v.get()));
        EXPECT_TRUE(vx_json_variant_is_sensitive(vx_json_variant_by_key(v.get(), "pw")));
        EXPECT_TRUE(vx_json_variant_is_sensitive(vx_json_variant_by_key(v.get(), "n")));
        // A short string lives in its container's slot, covered by the container's mark.
        EXPECT_FALSE(vx_json_variant_is_sensitive(vx_json_variant_by_key(v.get(), "pin")));
        // The outermost object is marked, so the whole document is replaced by one string and not
        // even its keys appear.
        EXPECT_EQ(format(v.get(), VX_JSON_FORMAT_CENSOR_SENSITIVE), "\"<sensitive data>\"");

        OwnedJsonVariant s;
        ASSERT_EQ(vx_json_parse("\"abc\"", VX_JSON_PARSE_SENSITIVE, s.put(), nullptr, nullptr), 0);
        EXPECT_TRUE(vx_json_variant_is_sensitive(s.get()));
        // Constants are marked before they become records of their own, so they stay unmarked.
        ASSERT_EQ(vx_json_parse("true", VX_JSON_PARSE_SENSITIVE, s.put(), nullptr, nullptr), 0);
        EXPECT_FALSE(vx_json_variant_is_sensitive(s.get()));
        Poisoned<vx_json_variant *> bad;
        // The text breaks off after a long string has been read, so the parse fails with a value
        // already built; the caller's variable must still be left alone.
        EXPECT_EQ(vx_json_parse(R"({"pw":"a very long secret",)", VX_JSON_PARSE_SENSITIVE, bad.put(), nullptr, nullptr),
                  -EINVAL);
        EXPECT_TRUE(bad.untouched());
}

TEST(JsonParse, FilesAndStreams) {
        vxtest::TempDir dir("json-file");
        std::string path = dir.path() + "/unit.json";
        vxtest::write_file(path, "{\n\t\"x\": 1\n}\n");

        OwnedJsonVariant v;
        // Without a stream the file is opened by its path, and the path as given becomes the
        // source name of the values.
        ASSERT_EQ(vx_json_parse_file(nullptr, path.c_str(), 0, v.put(), nullptr, nullptr), 0);
        const char *name = nullptr;
        ASSERT_EQ(vx_json_variant_get_source(vx_json_variant_by_key(v.get(), "x"), &name, nullptr, nullptr), 0);
        EXPECT_EQ(name, path);

        OwnedFd d{open(dir.path().c_str(), O_DIRECTORY | O_CLOEXEC)};
        // The name is looked up relative to the directory descriptor, not to the working
        // directory.
        ASSERT_EQ(vx_json_parse_file_at(nullptr, d.get(), "unit.json", 0, v.put(), nullptr, nullptr), 0);

        // The length of 3 leaves out the terminating NUL, which would otherwise be part of the
        // stream. The cast is needed because fmemopen() takes a non-const buffer; in mode "r" it
        // does not write to it.
        FILE *f = fmemopen(const_cast<char *>("[1]"), 3, "r");
        ASSERT_TRUE(f);
        ASSERT_EQ(vx_json_parse_file(f, nullptr, 0, v.put(), nullptr, nullptr), 0);
        // The stream remains the caller's to close after the parse.
        fclose(f);
        EXPECT_EQ(format(v.get()), "[1]");
        ASSERT_EQ(vx_json_variant_get_source(v.get(), &name, nullptr, nullptr), 0);
        // With neither a path nor a name there is no source name. The variable still pointed to
        // the earlier name, so this also shows that it is set to null.
        EXPECT_EQ(name, nullptr);

        // The explicit length keeps the NUL as the fourth byte of the file. It is refused with
        // -EBADMSG although a complete value stands before it.
        vxtest::write_file(path, std::string("[1]\0", 4));
        Poisoned<vx_json_variant *> bad;
        EXPECT_EQ(vx_json_parse_file(nullptr, path.c_str(), 0, bad.put(), nullptr, nullptr), -EBADMSG);
        EXPECT_EQ(vx_json_parse_file(nullptr, (dir.path() + "/missing").c_str(), 0, bad.put(), nullptr, nullptr),
                  -ENOENT);
        // Neither a stream nor a path is given, so there is nothing to read from.
        EXPECT_EQ(vx_json_parse_file(nullptr, nullptr, 0, bad.put(), nullptr, nullptr), -EINVAL);
        vxtest::write_file(path, "");
        EXPECT_EQ(vx_json_parse_file(nullptr, path.c_str(), 0, bad.put(), nullptr, nullptr), -ENODATA);
        // One check covers all four failed calls, since they share the output.
        EXPECT_TRUE(bad.untouched());
}

TEST(JsonTokenize, TokensValuesAndCounters) {
        const char *text = " {\"k\" :[-3, 2.5e0,\n true]}truex";
        const char *p = text;
        // The tokenizer's state and counters live with the caller and start at 0. They are passed
        // to every call, as is p, which each token read moves forward.
        unsigned state = 0, line = 0, column = 0;
        struct {
                int code;
                unsigned line, column;
        } want[] = {
                {JSON_TOKEN_OBJECT_OPEN, 1, 2}, {JSON_TOKEN_STRING, 1, 3},       {JSON_TOKEN_COLON, 1, 7},
                {JSON_TOKEN_ARRAY_OPEN, 1, 8},  {JSON_TOKEN_INTEGER, 1, 9},      {JSON_TOKEN_COMMA, 1, 11},
                {JSON_TOKEN_REAL, 1, 13},       {JSON_TOKEN_COMMA, 1, 18},       {JSON_TOKEN_BOOLEAN, 2, 2},
                {JSON_TOKEN_ARRAY_CLOSE, 2, 6}, {JSON_TOKEN_OBJECT_CLOSE, 2, 7},
        };
        for (auto &w : want) {
                // Starts from a sentinel, so the comparison with null below passes only if the
                // call itself clears the pointer for tokens that are not strings. A string belongs
                // to the caller; freeing null does nothing.
                char *s = vxtest::sentinel<char>;
                JsonValue value;
                unsigned l, c;
                ASSERT_EQ(json_tokenize(&p, &s, &value, &l, &c, &state, &line, &column), w.code);
                EXPECT_EQ(l, w.line);
                EXPECT_EQ(c, w.column);
                EXPECT_STREQ(s, w.code == JSON_TOKEN_STRING ? "k" : nullptr);
                if (w.code == JSON_TOKEN_INTEGER) {
                        EXPECT_EQ(value.integer, -3);
                }
                if (w.code == JSON_TOKEN_REAL) {
                        EXPECT_EQ(value.real, 2.5);
                }
                free(s);
        }
        // After a value only punctuation may follow.
        char *s;
        JsonValue value;
        unsigned l, c;
        EXPECT_EQ(json_tokenize(&p, &s, &value, &l, &c, &state, &line, &column), -EINVAL);
        EXPECT_EQ(c, 8u);
        // The refused call left p where it was. Putting the state back by hand to one that accepts
        // a value lets the same text be read, and the tokenizer stops behind true without minding
        // the x.
        state = 1;
        EXPECT_EQ(json_tokenize(&p, &s, &value, &l, &c, &state, &line, &column), JSON_TOKEN_BOOLEAN);
        EXPECT_STREQ(p, "x");

        unsigned ln = 1, col = 1;
        inc_lines_columns(&ln, &col, "a\xc3\xa4\n\xff\x7f", 6);
        EXPECT_EQ(ln, 2u);
        EXPECT_EQ(col, 3u);
        char16_t u;
        // Takes four hex digits in either case.
        EXPECT_EQ(unhex_ucs2("00Ef", &u), 0);
        EXPECT_EQ(u, 0xEF);
        EXPECT_EQ(unhex_ucs2("00g0", &u), -EINVAL);
}
