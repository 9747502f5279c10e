// Tests of the JSON formatter: the compact and pretty forms byte for byte, numbers in any locale, escapes,
// colors, source margins, censoring, the framings, and parsing what was formatted.
#include <gtest/gtest.h>

#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compress.h"
#include "files.h"
#include "json-internal.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "terminal-util.h"
#include "vexmora/vx-json.h"

namespace {

// A refused text is reported together with its content and the test goes on, since gtest allows
// ASSERT_EQ only in functions that return void. The text is passed as a C string, so whatever
// follows a NUL byte is not parsed.
OwnedJsonVariant parse(const std::string &text, const char *source = nullptr) {
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_parse_with_source(text.c_str(), source, 0, v.put(), nullptr, nullptr), 0) << text;
        return v;
}

// Copies the formatter's string and frees it, as it belongs to the caller. The returned length
// must equal that of the copy, so it leaves out the terminating NUL. A negative result fails both
// expectations, because the cast turns it into a huge size.
std::string format(vx_json_variant *v, vx_json_format_flags flags = 0) {
        char *s = nullptr;
        ssize_t n = vx_json_variant_format(v, flags, &s);
        EXPECT_GE(n, 0);
        // The GNU short form of the conditional puts "" in place of a null pointer, from which a
        // std::string must not be built. A failed call then shows up as a failed expectation, not
        // as a crash.
        std::string r = s ?: "";
        EXPECT_EQ(static_cast<size_t>(n), r.size());
        free(s);
        return r;
}

// What vx_json_variant_dump() writes to a stream.
std::string dump(vx_json_variant *v, vx_json_format_flags flags, const char *prefix = nullptr) {
        char *buf = nullptr;
        size_t size = 0;
        // The stream brings buf and size up to date only when it is flushed or closed, so fclose()
        // has to come before they are read. The buffer is then the caller's to free.
        FILE *f = open_memstream(&buf, &size);
        EXPECT_TRUE(f);
        EXPECT_EQ(vx_json_variant_dump(v, flags | VX_JSON_FORMAT_FLUSH, f, prefix), 0);
        fclose(f);
        std::string r(buf, size);
        free(buf);
        return r;
}

} // namespace

TEST(JsonFormat, CompactAndPrettyForms) {
        OwnedJsonVariant v = parse(R"({"a":[1,true,null,"x"],"e":[],"o":{},"n":{"k":-2}})");
        // The input is already in compact form and serves as its own expected output: members keep
        // their order and no blanks are added.
        EXPECT_EQ(format(v.get()), R"({"a":[1,true,null,"x"],"e":[],"o":{},"n":{"k":-2}})");
        // Each level adds one tab, a key is parted from its value by " : ", and empty containers
        // stay on one line as [] and {}. A newline also follows the last bracket.
        EXPECT_EQ(format(v.get(), VX_JSON_FORMAT_PRETTY), "{\n"
                                                          "\t\"a\" : [\n"
                                                          "\t\t1,\n"
                                                          "\t\ttrue,\n"
                                                          "\t\tnull,\n"
                                                          "\t\t\"x\"\n"
                                                          "\t],\n"
                                                          "\t\"e\" : [],\n"
                                                          "\t\"o\" : {},\n"
                                                          "\t\"n\" : {\n"
                                                          "\t\t\"k\" : -2\n"
                                                          "\t}\n"
                                                          "}\n");
        OwnedJsonVariant small = parse(R"({"a":[1,true,null,"x"]})");
        char *s = nullptr;
        // The text {"a":[1,true,null,"x"]} has 23 characters; a count that took in the terminating
        // NUL would be 24.
        EXPECT_EQ(vx_json_variant_format(small.get(), 0, &s), 23);
        free(s);

        // The caller's prefix goes before every nested line and the last bracket, not the first line.
        EXPECT_EQ(dump(parse("[1,[2]]").get(), VX_JSON_FORMAT_PRETTY, ">>"), "[\n>>\t1,\n>>\t[\n>>\t\t2\n>>\t]\n>>]\n");
        EXPECT_EQ(format(parse("[]").get(), VX_JSON_FORMAT_PRETTY), "[]\n");

        vxtest::Poisoned<char *> out;
        // Both calls share one output, so the single check at the end shows that neither refusal,
        // the one for flags that switch formatting off nor the one for a null value, writes to it.
        EXPECT_EQ(vx_json_variant_format(v.get(), VX_JSON_FORMAT_OFF, out.put()), -ENOEXEC);
        EXPECT_EQ(vx_json_variant_format(nullptr, 0, out.put()), -EINVAL);
        EXPECT_TRUE(out.untouched());
}

TEST(JsonFormat, StringsAndNumbers) {
        OwnedJsonVariant s;
        ASSERT_EQ(vx_json_variant_new_string(s.put(), "\x01\x7f\t\"\\/\xc3\xa4\b\f\n\r\x1f"), 0);
        EXPECT_EQ(format(s.get()), "\"\\u0001\x7f\\t\\\"\\\\/\xc3\xa4\\b\\f\\n\\r\\u001f\"");
        // Keys and values held in their slots, with and without escapes, next to longer ones.
        EXPECT_EQ(format(parse(R"({"a\nb":"\t","k":[true,false,null,-1,18446744073709551615,0.5,"1234567",)"
                               R"("12345678","\u0001"],"a key of length":{"\"":""}})")
                                 .get()),
                  R"({"a\nb":"\t","k":[true,false,null,-1,18446744073709551615,)"
                  R"(5.000000000000000000000000000000000000e-01,"1234567","12345678","\u0001"],)"
                  R"("a key of length":{"\"":""}})");

        // Reals have one digit before the point and 36 after it, so 0.1 shows the binary value
        // that is really stored. A whole real such as 2.0 keeps the exponent form, while integers
        // are written as plain digits up to both ends of the 64-bit ranges.
        struct {
                const char *in, *out;
        } numbers[] = {
                {"0.1", "1.000000000000000055511151231257827021e-01"},
                {"2.0", "2.000000000000000000000000000000000000e+00"},
                {"-1.5", "-1.500000000000000000000000000000000000e+00"},
                {"1e300", "1.000000000000000052504760255204420249e+300"},
                {"5e-324", "4.940656458412465441765687928682213724e-324"},
                {"-9223372036854775808", "-9223372036854775808"},
                {"18446744073709551615", "18446744073709551615"},
        };
        for (auto &n : numbers)
                EXPECT_EQ(format(parse(n.in).get()), n.out);
}

// Reals are written byte for byte as the C library's "%.36e" prints them: doubles of every magnitude,
// dense around the magnitudes documents hold, and the halfway cases, where the 38th significant digit
// is a 5 with nothing after it (an odd 16-digit mantissa times 2^-31 or 2^-32) and the last digit
// rounds to even.
TEST(JsonFormat, RealsAreWrittenAsTheCLibraryPrintsThem) {
        std::mt19937_64 rng(7);
        // The pairs around 1e-18 and 1e36 sit on both sides of a power of ten. The last entry is a
        // halfway case: 4194304 - 2^-31 has 7 digits before the point and 31 after it, 38 in all,
        // and ends in 5.
        std::vector<double> values = {
                1.0,  -1.0,    0.1,     1e-18,        9.999999999999999e-19, 1e36, 9.999999999999999e36,
                1e37, DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 4194304.0 - 0x1p-31};
        for (int i = 0; i < 20000; i++) {
                // Random bits cover every exponent and both signs, and they can also form a NaN or
                // an infinity; the checking loop below passes over values that do not come back as
                // reals.
                uint64_t bits = rng();
                double d;
                memcpy(&d, &bits, sizeof d);
                values.push_back(d);
                // The shift leaves 53 bits, which a double holds exactly, and the exponent runs
                // from -180 to 99. This gathers values around ordinary magnitudes, which random
                // bit patterns seldom hit.
                values.push_back(ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 280) - 180));
                // Setting bit 52 and bit 0 gives an odd number between 2^52 and 2^53. Times 2^-31
                // it lies between 2^21 and 2^22, so it has 7 digits before the point and exactly
                // 31 after it, the last one a 5.
                values.push_back(ldexp(static_cast<double>((rng() >> 11) | 1 | (UINT64_C(1) << 52)),
                                       -31 - static_cast<int>(rng() % 2)));
        }
        size_t ties = 0;
        for (double d : values) {
                OwnedJsonVariant v;
                ASSERT_EQ(vx_json_variant_new_real(v.put(), d), 0);
                if (!vx_json_variant_is_real(v.get()) || d == 0)
                        continue;
                char want[64], exact[128];
                snprintf(want, sizeof want, "%.36e", d);
                snprintf(exact, sizeof exact, "%.60e", d);
                // In a positive number the point takes index 1, so index 38 holds the 38th
                // significant digit, the first that "%.36e" drops. Of the 60 decimals, 23 are left
                // behind it, and all must be zero for a halfway case.
                if (exact[38] == '5' && strspn(exact + 39, "0") == 23)
                        ties++;
                ASSERT_EQ(format(v.get()), want) << exact;
        }
        // Guards the test itself: if the generator stopped producing halfway cases, the
        // comparisons above would still pass without having tried the rounding to even.
        EXPECT_GT(ties, 1000u);
}

// The numbers look the same whatever LC_NUMERIC says: with a comma as decimal point in force (a locale
// compiled for the test), a real is still written with a dot.
TEST(JsonFormat, NumbersIgnoreTheLocale) {
        vxtest::TempDir dir("json-locale");
        int status = 0;
        vxtest::run_command("localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 2>&1", &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "cannot compile the de_DE locale";

        // The environment and the locale belong to the whole process, so they are changed in a
        // child and the other tests keep theirs. The child reports through the string it returns,
        // where an empty one means success.
        std::string failure = vxtest::in_fork([&]() -> std::string {
                // LOCPATH has to be set before setlocale(), which looks there for the compiled
                // locale.
                FORK_CHECK(setenv("LOCPATH", dir.path().c_str(), 1) == 0);
                FORK_CHECK(setlocale(LC_ALL, "de_DE.UTF-8"));
                // Proves that the comma is really in force. Without this check the test would pass
                // just as well in a locale that uses the dot.
                char check[16];
                snprintf(check, sizeof check, "%.1f", 1.5);
                FORK_CHECK(std::string(check) == "1,5");

                OwnedJsonVariant v;
                FORK_CHECK(vx_json_parse("[1.5,-0.25]", 0, v.put(), nullptr, nullptr) == 0);
                char *s = nullptr;
                FORK_CHECK(vx_json_variant_format(v.get(), 0, &s) > 0);
                std::string text = s;
                free(s);
                FORK_CHECK(text ==
                           "[1.500000000000000000000000000000000000e+00,-2.500000000000000000000000000000000000e-01]");
                // And the text reads back the same in that locale.
                OwnedJsonVariant back;
                FORK_CHECK(vx_json_parse(text.c_str(), 0, back.put(), nullptr, nullptr) == 0);
                FORK_CHECK(vx_json_variant_equal(v.get(), back.get()));
                return "";
        });
        EXPECT_EQ(failure, "");
}

TEST(JsonFormat, FramingsAndEmptyValues) {
        OwnedJsonVariant v = parse("[1]");
        // The framings nest: with both flags the record separator stands inside the "data: " line,
        // and the text ends in two newlines, not three.
        struct {
                vx_json_format_flags flags;
                const char *want;
        } cases[] = {
                {0, "[1]"},
                {VX_JSON_FORMAT_NEWLINE, "[1]\n"},
                {VX_JSON_FORMAT_SSE, "data: [1]\n\n"},
                {VX_JSON_FORMAT_SEQ, "\x1e[1]\n"},
                {VX_JSON_FORMAT_SSE | VX_JSON_FORMAT_SEQ, "data: \x1e[1]\n\n"},
                // Not a terminal: the automatic choice is one line with a newline.
                {VX_JSON_FORMAT_PRETTY_AUTO, "[1]\n"},
        };
        // The string and the stream variant must give the same bytes for every framing.
        for (auto &c : cases) {
                EXPECT_EQ(format(v.get(), c.flags), c.want);
                EXPECT_EQ(dump(v.get(), c.flags), c.want);
        }
        // Unlike vx_json_variant_format(), which refuses a null value, the dump succeeds and
        // writes nothing, not even the newline asked for. With VX_JSON_FORMAT_EMPTY_ARRAY the null
        // value is written as an empty array.
        EXPECT_EQ(dump(nullptr, VX_JSON_FORMAT_NEWLINE), "");
        EXPECT_EQ(dump(nullptr, VX_JSON_FORMAT_EMPTY_ARRAY | VX_JSON_FORMAT_NEWLINE), "[]\n");
}

// The compact form writes most elements on the spot; censoring takes the general path for all of
// them, and with nothing sensitive both must give the same bytes: short and long keys before every
// kind of value, empty and nested containers, escapes in keys and values, and random documents.
TEST(JsonFormat, CompactFormMatchesTheGeneralPath) {
        std::vector<std::string> texts = {
                R"({"a longer key":1,"another long key":-2,"long key for a real":0.25,"long key, true":true,)"
                R"("long key, false":false,"long key, null":null,"long key, short":"abc",)"
                R"("long key, escaped":"a\"b","long key, long":"a long string value","long key, array":[],)"
                R"("long key, object":{},"long key, nested":{"k":[1,{"deeper key":[]}]},"\u0001 escaped key":{}})",
                R"([[],{},[[]],[{}],"",0,-0,0.0,"\n",{"":""},{"short":[],"x":{}}])",
        };
        std::mt19937_64 rng(20261219);
        // The keys are JSON source text, so "a\\tb" reaches the parser as an escape sequence. One
        // object may draw the same key twice, which the parser accepts.
        auto key = [&] {
                static const char *const keys[] = {
                        "k", "key", "a\\tb", "seven77", "eight888", "a much longer key", "\\u00e4\\u00f6 umlauts"};
                return std::string("\"") + keys[rng() % std::size(keys)] + "\"";
        };
        // The generator calls itself, which needs a named std::function captured by reference; a
        // lambda held in an auto variable could not refer to itself here.
        std::function<std::string(unsigned)> value = [&](unsigned depth) -> std::string {
                static const char *const scalars[] = {
                        "1",     "-7",       "18446744073709551615",   "2.5e-3", "true", "false", "null",
                        "\"s\"", "\"\\\"\"", "\"a long string here\"", "[]",     "{}"};
                // A count of 0 picks a scalar, 1 to 5 a container with that many elements. From
                // depth 4 on the count is fixed at 0, which ends the recursion.
                unsigned n = depth < 4 ? rng() % 6 : 0;
                if (n == 0)
                        return scalars[rng() % std::size(scalars)];
                bool object = rng() & 1;
                std::string t = object ? "{" : "[";
                for (unsigned i = 0; i < n; i++) {
                        if (i > 0)
                                t += ",";
                        if (object)
                                t += key() + ":";
                        t += value(depth + 1);
                }
                return t + (object ? "}" : "]");
        };
        while (texts.size() < 300)
                texts.push_back(value(0));

        for (const std::string &t : texts) {
                SCOPED_TRACE(t);
                OwnedJsonVariant v = parse(t);
                EXPECT_EQ(format(v.get()), format(v.get(), VX_JSON_FORMAT_CENSOR_SENSITIVE));
        }
}

TEST(JsonFormat, SensitiveValuesAreCensoredOnRequest) {
        OwnedJsonVariant v = parse(R"({"user":"me","pw":"hunter22","deep":{"k":"secret value"}})");
        // The marks are set through the pointers the lookups return and show when the whole
        // document is formatted, so a lookup yields the element inside the document and not a
        // copy.
        vx_json_variant_sensitive(vx_json_variant_by_key(v.get(), "pw"));
        vx_json_variant_sensitive(vx_json_variant_by_key(v.get(), "deep"));
        EXPECT_EQ(format(v.get(), VX_JSON_FORMAT_CENSOR_SENSITIVE),
                  R"({"user":"me","pw":"<sensitive data>","deep":"<sensitive data>"})");
        EXPECT_EQ(format(v.get()), R"({"user":"me","pw":"hunter22","deep":{"k":"secret value"}})");
}

// Colors depend on the color mode; the mode is read from the environment once per process, so each
// case runs in a child of its own.
TEST(JsonFormat, ColorsFollowTheColorMode) {
        // With colors off, the number, the string and the censored text lose their opening
        // sequence, while the resets and the sequence before true stay. A string's color starts
        // inside its quotes, but that of censored text starts before them.
        struct {
                const char *mode, *want;
        } cases[] = {
                {"off", "[\033[0;1;39mtrue\033[0m,1\033[0m,\"x\033[0m\",\"<sensitive data>\"\033[0m]"},
                {"256", "[\033[0;1;39mtrue\033[0m,\033[0;1;34m1\033[0m,\"\033[0;32mx\033[0m\",\033[0;31m\"<sensitive "
                        "data>\"\033[0m]"},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.mode);
                std::string failure = vxtest::in_fork([&]() -> std::string {
                        // The child inherits whatever mode the parent has already cached, so the
                        // caches are reset after the variable is set and before anything is
                        // formatted.
                        FORK_CHECK(setenv("VEXMORA_COLORS", c.mode, 1) == 0);
                        reset_terminal_feature_caches();
                        OwnedJsonVariant v;
                        FORK_CHECK(vx_json_parse(R"([true,1,"x","censored"])", 0, v.put(), nullptr, nullptr) == 0);
                        vx_json_variant_sensitive(vx_json_variant_by_index(v.get(), 3));
                        char *s = nullptr;
                        FORK_CHECK(vx_json_variant_format(
                                           v.get(), VX_JSON_FORMAT_COLOR | VX_JSON_FORMAT_CENSOR_SENSITIVE, &s) > 0);
                        std::string text = s;
                        free(s);
                        if (text != c.want)
                                return "got " + text;
                        return "";
                });
                EXPECT_EQ(failure, "");
        }
}

TEST(JsonFormat, SourceMarginsLineUp) {
        std::string text = "[\n  1,\n" + std::string(4, '\n') + "  [\"x\"]\n]";
        OwnedJsonVariant v = parse(text, "unit.json");
        json_variant_dereference(v.get())->source->max_line = 120;
        json_variant_dereference(v.get())->source->max_column = 35;
        // Closing brackets have no position of their own and get 19 blanks, the width of
        // "[unit.json:  1: 1] ".
        EXPECT_EQ(dump(v.get(), VX_JSON_FORMAT_PRETTY | VX_JSON_FORMAT_SOURCE), "[unit.json:  1: 1] [\n"
                                                                                "[unit.json:  2: 3] \t1,\n"
                                                                                "[unit.json:  7: 3] \t[\n"
                                                                                "[unit.json:  7: 4] \t\t\"x\"\n"
                                                                                "                   \t]\n"
                                                                                "                   ]\n");

        // Without a source the numbers take ten places each.
        OwnedJsonVariant plain = parse("[7]");
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        print_source(plain.get(), f, false);
        print_source(plain.get(), f, true);
        print_source(JSON_VARIANT_MAGIC_TRUE, f, false);
        fclose(f);
        // The first call writes the position, the second 24 blanks of the same width (two numbers
        // of ten places and four other characters), and the constant, which has no position,
        // writes nothing.
        EXPECT_EQ(std::string(buf, size), "[         1:         1] " + std::string(24, ' '));
        free(buf);
}

// Formatting and parsing undo each other: parsing what was formatted gives an equal value, and
// formatting that gives the same bytes again.
TEST(JsonFormat, ParseOfFormatIsTheIdentity) {
        // The -0 is written as 0 and reads back as an unsigned number instead of a signed one, yet
        // the two must compare equal.
        std::vector<std::string> corpus = {
                R"({"a":[1,-2,3.25,true,false,null,"",{}],"b":{"c":[[],[[]]],"d":"\u00e4\ud83d\ude00\u0001"}})",
                R"([18446744073709551615,-9223372036854775808,1e-320,1.7976931348623157e308,0.1,-0])",
                R"({"dup":1,"dup":2,"":"empty key","k\"q":"v\\w"})",
                "\"a\x7f\"",
        };
        // The standard benchmark documents, when the machine has them.
        for (const char *name : {"twitter", "citm_catalog", "canada"}) {
                std::string path = std::string("/work/shared/data/json/") + name + ".json.xz";
                std::string packed = vxtest::read_file(path);
                // A document that cannot be read or unpacked is passed over, so the test does not
                // depend on these files.
                if (packed.empty())
                        continue;
                void *out = nullptr;
                size_t out_size = 0;
                if (decompress_blob(COMPRESSION_XZ, packed.data(), packed.size(), &out, &out_size, 0) < 0)
                        continue;
                corpus.emplace_back(static_cast<char *>(out), out_size);
                free(out);
        }

        for (const std::string &text : corpus) {
                SCOPED_TRACE(text.substr(0, 60));
                OwnedJsonVariant v = parse(text);
                // The first text is compared with the second formatting and not with the corpus
                // text, whose spacing and number forms may differ.
                for (vx_json_format_flags flags : {0u, unsigned{VX_JSON_FORMAT_PRETTY}}) {
                        std::string once = format(v.get(), flags);
                        OwnedJsonVariant back = parse(once);
                        EXPECT_TRUE(vx_json_variant_equal(v.get(), back.get()));
                        EXPECT_EQ(format(back.get(), flags), once);
                }
        }
}
