// Strict number parsing: integers, sizes, percentages, ranges, load averages and the boolean words.
#include <gtest/gtest.h>

#include <errno.h>
#include <locale.h>
#include <math.h>
#include <sys/socket.h>
#include <syslog.h>

#include <limits>
#include <span>
#include <string>

#include "death-text.h"
#include "log-listeners.h"
#include "log.h"
#include "missing-peer.h"
#include "parse-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// The flag bits share one unsigned with the number base: for_each_cell ORs them together, and
// SAFE_ATO_MASK_FLAGS takes the base back out. The short names keep the tables and expectation
// rules readable.
constexpr unsigned NLS = SAFE_ATO_NO_LEADING_SPACE, NLZ = SAFE_ATO_NO_LEADING_ZERO, NS = SAFE_ATO_NO_SIGN;

// The text with its control characters made visible, for failure messages.
std::string quoted(const std::string &s) {
        std::string r = "\"";
        for (char c : s)
                r += c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
        return r + '"';
}

// A base of 0 in the output stands for automatic detection from the text's prefix. For example,
// NLS|16 gives "base 16|NO_LEADING_SPACE".
std::string flags_name(unsigned f) {
        std::string r = "base " + std::to_string(SAFE_ATO_MASK_FLAGS(f));
        if (f & NLS)
                r += "|NO_LEADING_SPACE";
        if (f & NLZ)
                r += "|NO_LEADING_ZERO";
        if (f & NS)
                r += "|NO_SIGN";
        return r;
}

// Declared ahead of its definition because str() below calls it.
std::string digits(u128 v, unsigned base);

// Turns a 128-bit value into decimal text, so values of different widths can be compared and
// printed alike. The values compared here fit in 64 bits, so negating even INT64_MIN cannot
// overflow in 128 bits.
std::string str(i128 v) {
        return v < 0 ? "-" + digits((u128) -v, 10) : digits((u128) v, 10);
}

std::string digits(u128 v, unsigned base) {
        std::string r;
        // The body runs once before the test, so 0 becomes "0" and not an empty string.
        do {
                // Remainders come out lowest digit first, hence the insertion at the front. For v
                // = 10 in base 2 they are 0, 1, 0, 1, which gives "1010". The digit table covers
                // bases up to 16.
                r.insert(r.begin(), "0123456789abcdef"[v % base]);
                v /= base;
        } while (v > 0);
        return r;
}

// The return value carries both answer and error: 1, 0 or -EINVAL. Upper and lower case are equal,
// but surrounding blanks and partial words such as "ye" are refused.
TEST(ParseBoolean, Words) {
        struct Case {
                const char *s;
                int expected;
        } cases[] = {
                {"1", 1},          {"yes", 1},        {"YES", 1},        {"y", 1},       {"true", 1},
                {"T", 1},          {"on", 1},         {"On", 1},         {"0", 0},       {"no", 0},
                {"N", 0},          {"false", 0},      {"f", 0},          {"off", 0},     {"OFF", 0},
                {"", -EINVAL},     {" yes", -EINVAL}, {"yes ", -EINVAL}, {"2", -EINVAL}, {"ye", -EINVAL},
                {"yess", -EINVAL}, {"of", -EINVAL},
        };
        for (const Case &c : cases)
                EXPECT_EQ(parse_boolean(c.s), c.expected) << '"' << c.s << '"';
        // A null string is an ordinary parse error here, whereas safe_atoi() and safe_atou_full()
        // abort on one, as the death tests at the end check.
        EXPECT_EQ(parse_boolean(nullptr), -EINVAL);
}

// The third state is stored as -1 and reached by a null string, an empty string or the caller's
// own word. That word is compared with its case, so "AUTO" does not match "auto", while without a
// third word "auto" is an error.
TEST(ParseTristate, Words) {
        struct Case {
                const char *v, *third;
                // The return code and the value left in the output are separate here, unlike
                // parse_boolean(), because -1 is a valid state. In failing rows stored is only a
                // filler.
                int r, stored;
        } cases[] = {
                {nullptr, nullptr, 0, -1}, {"", nullptr, 0, -1},         {"", "auto", 0, -1},
                {"auto", "auto", 0, -1},   {"AUTO", "auto", -EINVAL, 0}, {"auto", nullptr, -EINVAL, 0},
                {"yes", "auto", 0, 1},     {"off", nullptr, 0, 0},       {"maybe", "auto", -EINVAL, 0},
                {"yes", "yes", 0, -1}, // the third word wins over the boolean
        };
        for (const Case &c : cases) {
                vxtest::Poisoned<int> x;
                EXPECT_EQ(parse_tristate_full(c.v, c.third, x.put()), c.r)
                        << (c.v ?: "NULL") << " / " << (c.third ?: "NULL");
                EXPECT_TRUE(x.after(c.r, c.stored)) << (c.v ?: "NULL");
                // The output is optional: with a null pointer the text is still judged and the
                // same code comes back.
                EXPECT_EQ(parse_tristate_full(c.v, c.third, nullptr), c.r);
        }
        vxtest::Poisoned<int> x;
        EXPECT_EQ(parse_tristate(nullptr, x.put()), 0);
        EXPECT_EQ(x.get(), -1);
}

// The integer matrix: every combination of flags, base prefix, leading whitespace, sign, value and trailing
// characters, for every width, against the rules the parsers promise.

struct Prefix {
        // Put between the sign and the digits. An empty text means plain digits, and "0" is the
        // classic octal prefix, so value 8 becomes "010".
        const char *text;
        unsigned base; // of the digits that follow
        bool ours;     // taken off before the C library sees the text
};
// Prefixes recognised under automatic base. The bare "0" also turns the value 0 into "00", while
// the empty prefix gives the single "0" that the leading-zero rule must let through.
const Prefix auto_prefixes[] = {
        {"", 10, false}, {"0x", 16, false}, {"0X", 16, false}, {"0", 8, false},
        {"0o", 8, true}, {"0O", 8, true},   {"0b", 2, true},   {"0B", 2, true},
};

// Mostly pairs on both sides of a limit: the last value that fits a signed or unsigned width and
// the first that does not. The pair 7 and 8 marks where octal needs a second digit. The last
// value, 2^64, fits no 64-bit type, which is why the table is 128 bits wide.
const u128 values[] = {
        0,          1,
        7,          8,
        127,        128,
        255,        256,
        32767,      32768,
        65535,      65536,
        INT32_MAX,  (u128) INT32_MAX + 1,
        UINT32_MAX, (u128) UINT32_MAX + 1,
        INT64_MAX,  (u128) INT64_MAX + 1,
        UINT64_MAX, (u128) UINT64_MAX + 1,
};

// Whitespace that the C library skips before a number. It is harmless unless
// SAFE_ATO_NO_LEADING_SPACE is set.
const char *const leads[] = {"", " ", "\t\n\r "};
const char *const signs[] = {"", "+", "-"};
// A trailing blank is as much junk as a letter: whitespace is tolerated only in front.
const char *const trails[] = {"", " ", "z"};

// The outcome a parser must show for one cell. The value is 128 bits wide so that one type holds
// both INT64_MIN and UINT64_MAX.
struct Expect {
        int r;
        // Only meaningful when r is 0. On an error the check looks for an untouched output
        // instead.
        i128 v;
        bool skip; // the C library decides, and they differ
};

// What the unsigned parsers must return for lead + sign + prefix + digits(v) + trail, up to max.
Expect expect_unsigned(unsigned flags, const char *lead, const char *sign, const Prefix &p, u128 v, const char *trail,
                       u128 max) {
        // The order of these tests is the precedence of the errors. The flag rules come first, so
        // with NO_LEADING_SPACE the text " 18446744073709551616" is -EINVAL, although without the
        // flag it would be -ERANGE.
        if ((flags & NLS) && *lead)
                return {-EINVAL, 0, false};
        // The flag refuses a plus as well as a minus, and even "-0".
        if ((flags & NS) && *sign)
                return {-EINVAL, 0, false};
        // The body leaves out the leading whitespace but keeps the sign, and that decides what
        // counts as a leading zero: " 010" is refused because its body starts with '0', while
        // "+010" passes because its body starts with '+'.
        std::string body = std::string(sign) + p.text + digits(v, p.base);
        // The size test spares a lone "0". Prefixes such as "0x" and "0b" also begin with a zero,
        // so the flag refuses those too.
        if ((flags & NLZ) && body[0] == '0' && body.size() > 1)
                return {-EINVAL, 0, false};
        // A sign before "0b" is junk to older C libraries and a sign to newer ones.
        if (*sign && p.ours)
                return {0, 0, true};
        // The C library's own overflow comes first, even before trailing junk.
        if (v > UINT64_MAX)
                return {-ERANGE, 0, false};
        // Junk outranks the sign and the width limit: for uint8_t both "-1z" and "256z" are
        // -EINVAL, although "-1" and "256" alone are -ERANGE.
        if (*trail)
                return {-EINVAL, 0, false};
        // A negative number is out of range, not malformed, and must not wrap to a large positive
        // one. "-0" is let through as 0.
        if (*sign == '-' && v != 0)
                return {-ERANGE, 0, false};
        // The narrow limit comes last, and max itself is allowed. With max = 255, "255" gives 255
        // and "256" gives -ERANGE.
        if (v > max)
                return {-ERANGE, 0, false};
        return {0, (i128) v, false};
}

// The same precedence for the signed parsers. There are no flag rules here because the matrix runs
// these parsers without flags, and leading whitespace is simply skipped, so it is not a parameter.
Expect expect_signed(const char *sign, const Prefix &p, u128 v, const char *trail, i128 min, i128 max) {
        if (*sign && p.ours)
                return {0, 0, true};
        // Negated in 128 bits, since neither 2^63 nor 2^64 can be negated safely from a signed
        // 64-bit value.
        i128 s = *sign == '-' ? -(i128) v : (i128) v;
        // The 64-bit limit is tested before the trailing junk and the type's own limit after it.
        // For int16_t, "9223372036854775808z" is therefore -ERANGE, but "32768z" is -EINVAL.
        if (s < INT64_MIN || s > INT64_MAX)
                return {-ERANGE, 0, false};
        if (*trail)
                return {-EINVAL, 0, false};
        // The range is not symmetric: for int16_t, "-32768" is accepted while "32768" is -ERANGE.
        if (s < min || s > max)
                return {-ERANGE, 0, false};
        return {0, s, false};
}

// Calls parse on text, with an output and without, and checks result, value and the untouched output.
template <class T, class Parse>
void check_cell(const char *name, const std::string &what, const std::string &text, const Expect &e, Parse parse) {
        // Nothing is checked for cells whose result depends on the version of the C library.
        if (e.skip)
                return;
        // A fresh output for each call, so a value left by an earlier cell cannot pass for this
        // one's result.
        vxtest::Poisoned<T> out;
        int r = parse(text.c_str(), out.put());
        // On a mismatch this leaves the helper at once, since the checks below choose their branch
        // by r. It returns only from check_cell, so the matrix goes on with the next parser and
        // cell.
        ASSERT_EQ(r, e.r) << name << "(" << quoted(text) << ", " << what << ")";
        // Compared as decimal text: this works for all widths, and a uint8_t shows up as a number
        // in the failure message and not as a character.
        if (r == 0)
                EXPECT_EQ(str((i128) out.get()), str(e.v)) << name << "(" << quoted(text) << ", " << what << ") value";
        else
                EXPECT_TRUE(out.untouched()) << name << "(" << quoted(text) << ", " << what << ")";
        // The output pointer may be null, and that must not change the verdict on the text.
        EXPECT_EQ(parse(text.c_str(), nullptr), e.r) << name << "(" << quoted(text) << ", " << what << ", NULL)";
}

// Runs fn(flags, lead, sign, prefix, value, trail, text) over the whole matrix: automatic base with every
// prefix, and the explicit bases 2, 8, 10 and 16 with plain digits.
template <class Fn>
void for_each_cell(bool with_flags, Fn fn) {
        // The text is empty in these entries because the base is passed in the flags argument, not
        // written in the string.
        const Prefix explicit_bases[] = {{"", 2, false}, {"", 8, false}, {"", 10, false}, {"", 16, false}};
        // Counts through the eight subsets of the three flags, one bit each: extra = 5 sets NLS
        // and NS. Without flags only the empty subset runs. The full matrix has 8 × (8 + 4) × 3 ×
        // 3 × 20 × 3 = 51840 cells, the one without flags 4320.
        for (unsigned extra = 0; extra < (with_flags ? 8U : 1U); extra++) {
                unsigned f = (extra & 1 ? NLS : 0) | (extra & 2 ? NLZ : 0) | (extra & 4 ? NS : 0);
                // Pass 0 leaves the base automatic and walks the prefixes. Pass 1 names the base
                // explicitly and is left out without flags, because the signed short forms take no
                // base.
                for (unsigned b = 0; b < (with_flags ? 2U : 1U); b++)
                        for (const Prefix &p :
                             b == 0 ? std::span<const Prefix>(auto_prefixes) : std::span<const Prefix>(explicit_bases))
                                for (const char *lead : leads)
                                        for (const char *sign : signs)
                                                for (u128 v : values)
                                                        for (const char *trail : trails) {
                                                                // With automatic base the base bits stay 0 even
                                                                // though p.base is known: the parser has to find it
                                                                // from the prefix. p.base is still what the digits
                                                                // are written in.
                                                                unsigned flags = f | (b == 0 ? 0 : p.base);
                                                                // For example, lead " ", sign "-", prefix "0x",
                                                                // value 255 and trail "z" make " -0xffz".
                                                                std::string text = std::string(lead) + sign + p.text +
                                                                                   digits(v, p.base) + trail;
                                                                // The parts are handed over beside the finished
                                                                // text, so the expectation is worked out from the
                                                                // parts and never has to parse the string itself.
                                                                fn(flags, lead, sign, p, v, trail, text);
                                                        }
        }
}

// Each cell goes through four widths with the same rules and only a different max, so "256" must
// fail for uint8_t and succeed for the three wider ones.
TEST(SafeAto, UnsignedMatrix) {
        for_each_cell(true, [](unsigned flags, const char *lead, const char *sign, const Prefix &p, u128 v,
                               const char *trail, const std::string &text) {
                // Built once per cell and shared by the four checks; it only serves the failure
                // messages.
                const std::string what = flags_name(flags);
                check_cell<uint8_t>("safe_atou8_full", what, text,
                                    expect_unsigned(flags, lead, sign, p, v, trail, UINT8_MAX),
                                    [&](const char *s, uint8_t *ret) { return safe_atou8_full(s, flags, ret); });
                check_cell<uint16_t>("safe_atou16_full", what, text,
                                     expect_unsigned(flags, lead, sign, p, v, trail, UINT16_MAX),
                                     [&](const char *s, uint16_t *ret) { return safe_atou16_full(s, flags, ret); });
                check_cell<unsigned>("safe_atou_full", what, text,
                                     expect_unsigned(flags, lead, sign, p, v, trail, UINT32_MAX),
                                     [&](const char *s, unsigned *ret) { return safe_atou_full(s, flags, ret); });
                // With max equal to UINT64_MAX the width limit can no longer trigger. Values
                // beyond it have already been caught as the C library's overflow.
                check_cell<unsigned long long>(
                        "safe_atollu_full", what, text, expect_unsigned(flags, lead, sign, p, v, trail, UINT64_MAX),
                        [&](const char *s, unsigned long long *ret) { return safe_atollu_full(s, flags, ret); });
        });
}

// The flags and the lead are ignored: the flags are 0 throughout, and the lead is in the text but
// has no effect on the result.
TEST(SafeAto, SignedMatrix) {
        for_each_cell(false, [](unsigned, const char *, const char *sign, const Prefix &p, u128 v, const char *trail,
                                const std::string &text) {
                // These parsers take just the text and the output, so they can be passed as they
                // are, without a lambda to bind the flags.
                check_cell<int16_t>("safe_atoi16", "", text, expect_signed(sign, p, v, trail, INT16_MIN, INT16_MAX),
                                    safe_atoi16);
                check_cell<int>("safe_atoi", "", text, expect_signed(sign, p, v, trail, INT_MIN, INT_MAX), safe_atoi);
                check_cell<long long>("safe_atolli", "", text, expect_signed(sign, p, v, trail, INT64_MIN, INT64_MAX),
                                      safe_atolli);
        });
}

// What the matrix does not reach: digits foreign to the base, bare prefixes, empty text.
TEST(SafeAto, Malformed) {
        // Digits valid in one base must fail in another: "8" in base 8, "2" in base 2, "g" in base
        // 16. The "0b" prefix counts only under automatic base, so "0b101" in base 10 is junk,
        // while "0x1f" is accepted in base 16.
        const struct {
                const char *s;
                // Base and flags in one number, as the parser takes them; 0 means automatic base
                // and no flags. Base 1 is reported as an error, whereas base 17 aborts in the
                // death test.
                unsigned flags;
                int r;
                unsigned long long v;
        } cases[] = {
                {"0b101", 10, -EINVAL, 0},
                {"010", 10, 0, 10},
                {"0b102", 0, -EINVAL, 0},
                {"0o8", 0, -EINVAL, 0},
                {"09", 0, -EINVAL, 0},
                {"2", 2, -EINVAL, 0},
                {"8", 8, -EINVAL, 0},
                {"a", 10, -EINVAL, 0},
                {"g", 16, -EINVAL, 0},
                {"0x1f", 16, 0, 31},
                {"0b", 0, -EINVAL, 0},
                {"0o", 0, -EINVAL, 0},
                {"0x", 0, -EINVAL, 0},
                {"", 0, -EINVAL, 0},
                {"", NLS, -EINVAL, 0},
                {"   ", 0, -EINVAL, 0},
                {"-", 0, -EINVAL, 0},
                {"+", 0, -EINVAL, 0},
                {"1 2", 0, -EINVAL, 0},
                {"7", 1, -EINVAL, 0},
                // The C library takes whitespace and a sign after our prefixes too; a minus there is still one.
                {"0b -1", 0, -ERANGE, 0},
                {"0o\t-7", 0, -ERANGE, 0},
                {"0b -0", 0, 0, 0},
                {"0b-1", NS, -ERANGE, 0},
        };
        // NO_SIGN looks only at the start of the text. "0b-1" begins with '0' and passes that
        // check, and then fails as a negative number with -ERANGE and not -EINVAL.
        for (const auto &c : cases) {
                vxtest::Poisoned<unsigned long long> llu;
                EXPECT_EQ(safe_atollu_full(c.s, c.flags, llu.put()), c.r) << quoted(c.s) << ' ' << flags_name(c.flags);
                EXPECT_TRUE(llu.after(c.r, c.v)) << quoted(c.s);
        }

        // The signed parser on malformed text: a sign or a prefix without digits is not a zero,
        // and a second sign or a trailing one is junk.
        for (const char *s : {"", " ", "-", "0b", "0x", "1x", "--1", "1-"}) {
                vxtest::Poisoned<int> i;
                EXPECT_EQ(safe_atoi(s, i.put()), -EINVAL) << quoted(s);
                EXPECT_TRUE(i.untouched());
        }
        int i = 0;
        // The same text that is -ERANGE for the unsigned parser is a plain -1 here, since a minus
        // is accepted after the stripped prefix.
        EXPECT_EQ(safe_atoi("0b-1", &i), 0);
        EXPECT_EQ(i, -1);
}

// The forms without a flags argument detect the base from the prefix and skip leading blanks.
TEST(SafeAto, ShortForms) {
        unsigned u = 0;
        unsigned long long llu = 0;
        uint8_t u8 = 0;
        EXPECT_EQ(safe_atou(" 0x10", &u), 0);
        EXPECT_EQ(u, 16U);
        EXPECT_EQ(safe_atollu("0b11", &llu), 0);
        EXPECT_EQ(llu, 3U);
        // Octal 377 is 3 × 64 + 7 × 8 + 7 = 255, the largest value that fits.
        EXPECT_EQ(safe_atou8("0o377", &u8), 0);
        EXPECT_EQ(u8, 255);
        vxtest::Poisoned<uint16_t> too_big;
        EXPECT_EQ(safe_atou16("65536", too_big.put()), -ERANGE);
        EXPECT_TRUE(too_big.untouched());
}

// The base changes the meaning of a leading zero: "010" is 10 in base 10 but 8 under automatic
// base. The "0o" prefix is recognised only at the very start, so "0o17" is 15 while "-0o17" is
// refused.
TEST(SafeAto, SignedInAGivenBase) {
        const struct {
                const char *s;
                unsigned base;
                int r;
                long long want;
        } cases[] = {
                {"010", 10, 0, 10},       {" -010", 10, 0, -10}, {"0x10", 10, -EINVAL, 0},
                {"0b11", 10, -EINVAL, 0}, {"010", 0, 0, 8},      {"ff", 16, 0, 255},
                {"-0o17", 0, -EINVAL, 0}, {"0o17", 0, 0, 15},    {"9223372036854775808", 10, -ERANGE, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<long long> l;
                EXPECT_EQ(safe_atolli_full(c.s, c.base, l.put()), c.r) << c.s;
                EXPECT_TRUE(l.after(c.r, c.want)) << c.s;
        }
}

// Both bounds are inclusive. A number outside them is -ERANGE and text that is no number is
// -EINVAL. "-1" must fail even with the full range allowed, where a wrapped value of 4294967295
// would have been accepted.
TEST(SafeAto, Bounded) {
        const struct {
                const char *s;
                unsigned min, max;
                int r;
        } cases[] = {
                {"5", 5, 10, 0},    {"10", 5, 10, 0},      {"4", 5, 10, -ERANGE},        {"11", 5, 10, -ERANGE},
                {"0x0a", 5, 10, 0}, {"x", 5, 10, -EINVAL}, {"-1", 0, UINT_MAX, -ERANGE}, {"4294967295", 0, UINT_MAX, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<unsigned> u;
                EXPECT_EQ(safe_atou_bounded(c.s, c.min, c.max, u.put()), c.r) << c.s;
                // The expected number comes from the C library with automatic base, so "0x0a" is
                // compared as 10. It matters only in the rows that succeed.
                EXPECT_TRUE(u.after(c.r, strtoul(c.s, nullptr, 0))) << c.s;
        }
}

// Leading whitespace is accepted and trailing is not, as with the integers. The C library's
// notations work too: "0x1p4" is 1 × 2^4 = 16. Overflow is an error and does not yield infinity,
// which has to be spelled out as "inf".
TEST(SafeAtod, Numbers) {
        const struct {
                const char *s;
                int r;
                double v;
        } cases[] = {
                {"1.5", 0, 1.5},     {" -2", 0, -2},   {"1e3", 0, 1000},     {"0x1p4", 0, 16},  {"inf", 0, INFINITY},
                {"1,5", -EINVAL, 0}, {"", -EINVAL, 0}, {"1.5 ", -EINVAL, 0}, {"x", -EINVAL, 0}, {"1e999", -ERANGE, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<double> d;
                EXPECT_EQ(safe_atod(c.s, d.put()), c.r) << c.s;
                EXPECT_TRUE(d.after(c.r, c.v)) << c.s;
        }
        // NaN is unequal to itself, so it cannot be a row in the table and needs isnan().
        double d = 0;
        EXPECT_EQ(safe_atod("nan", &d), 0);
        EXPECT_TRUE(isnan(d));
        EXPECT_EQ(safe_atod("2", nullptr), 0);
}

// A decimal comma in the thread's locale changes nothing. The locale is compiled for the test, since
// build machines rarely carry one.
TEST(SafeAtod, IgnoresLocale) {
        vxtest::TempDir dir{"test-parse-util"};
        // The exit status is ignored on purpose: localedef may be missing or only warn, and
        // newlocale() below shows whether a usable locale came out.
        const std::string cmd = "localedef -c -i de_DE -f UTF-8 " + dir / "de_DE.UTF-8" + " >/dev/null 2>&1";
        (void) !system(cmd.c_str());

        // A child process keeps the changed environment and the thread's locale away from the
        // tests that follow.
        vxtest::run_in_child([&] {
                // LOCPATH tells the C library where to look for compiled locales, so it must be
                // set before newlocale() is called.
                ASSERT_EQ(setenv("LOCPATH", dir.path().c_str(), 1), 0);
                // Only the numeric category is taken, which is the one that decides the decimal
                // separator.
                locale_t de = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", (locale_t) 0);
                if (de == (locale_t) 0)
                        VX_SKIP_MISSING_PEER() << "cannot build a de_DE.UTF-8 locale";
                // Switches this thread only. From here on a plain strtod() expects a comma.
                uselocale(de);
                ASSERT_EQ(strtod("1,5", nullptr), 1.5); // the locale is in force

                double d = 0;
                // In this locale a bare strtod() would stop at the point and return 1, so success
                // shows that the parser does not depend on the thread's locale.
                EXPECT_EQ(safe_atod("1.5", &d), 0);
                EXPECT_EQ(d, 1.5);
                EXPECT_EQ(safe_atod("1,5", nullptr), -EINVAL);
                // The thread has to leave the locale before it is freed, because freeing one that
                // is still in use is undefined.
                uselocale(LC_GLOBAL_LOCALE);
                freelocale(de);
        });
}

// Valid numbers run from 1 to 2147483647. Zero and negative numbers are well-formed but out of
// range, hence -ERANGE, while junk and empty text are -EINVAL.
TEST(ParsePid, Table) {
        const struct {
                const char *s;
                int r;
                pid_t v;
        } cases[] = {
                {"1", 0, 1},
                {" 4711", 0, 4711},
                {"0x10", 0, 16},
                {"2147483647", 0, 2147483647},
                {"0", -ERANGE, 0},
                {"-0", -ERANGE, 0},
                {"-1", -ERANGE, 0},
                {"2147483648", -ERANGE, 0},
                {"4294967297", -ERANGE, 0}, // would wrap to 1 in 32 bits
                {"12a", -EINVAL, 0},
                {"", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<pid_t> p;
                EXPECT_EQ(parse_pid(c.s, p.put()), c.r) << '"' << c.s << '"';
                EXPECT_TRUE(p.after(c.r, c.v)) << '"' << c.s << '"';
                EXPECT_EQ(parse_pid(c.s, nullptr), c.r);
        }
}

// The text is read as octal with or without the leading zero, so "755" and "0755" are the same
// mode. Signs and other prefixes are malformed, even "-0". The largest mode is 07777: "10000" is
// one more and gives -ERANGE.
TEST(ParseMode, Table) {
        const struct {
                const char *s;
                int r;
                mode_t v;
        } cases[] = {
                {"755", 0, 0755},
                {"0755", 0, 0755},
                {" 644", 0, 0644},
                {"7777", 0, 07777},
                {"0", 0, 0},
                {"10000", -ERANGE, 0},
                {"8", -EINVAL, 0},
                {"+7", -EINVAL, 0},
                {"-0", -EINVAL, 0},
                {"0o755", -EINVAL, 0},
                {"0x1ff", -EINVAL, 0},
                {"", -EINVAL, 0},
                {"40000000000", -ERANGE, 0}, // 2^32: too large before it is too large for a mode
        };
        for (const auto &c : cases) {
                // A known start value takes the place of the poisoned output: it must still be
                // there after a failure and be replaced on success.
                mode_t m = 01234;
                EXPECT_EQ(parse_mode(c.s, &m), c.r) << c.s;
                EXPECT_EQ(m, c.r < 0 ? 01234U : c.v) << c.s;
        }
}

// One text goes through both parsers to show their different inclusive ranges: -20 to 19 for nice
// and -1000 to 1000 for the OOM adjustment. "20" is thus too large for the first and fine for the
// second.
TEST(ParseNiceAndOom, Ranges) {
        const struct {
                const char *s;
                int nice, oom;
        } cases[] = {
                {"-20", 0, 0},           {"19", 0, 0},         {"20", -ERANGE, 0},         {"-21", -ERANGE, 0},
                {"-1000", -ERANGE, 0},   {"1000", -ERANGE, 0}, {"1001", -ERANGE, -ERANGE}, {"-1001", -ERANGE, -ERANGE},
                {"x", -EINVAL, -EINVAL}, {" 5", 0, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<int> n, o;
                EXPECT_EQ(parse_nice(c.s, n.put()), c.nice) << c.s;
                EXPECT_EQ(parse_oom_score_adjust(c.s, o.put()), c.oom) << c.s;
                // The texts that succeed are plain decimal, so atoi() can supply the expected
                // value.
                EXPECT_TRUE(n.after(c.nice, atoi(c.s))) << c.s;
                EXPECT_TRUE(o.after(c.oom, atoi(c.s))) << c.s;
        }
}

// The minimum depends on the family: 68 for IPv4, 1280 for IPv6, none for AF_UNSPEC. The text is a
// size with base 1024, so "1K" is 1024 and too small for IPv6, while "1.5K" is 1536 and fits. "4G"
// is 2^32, one more than the 32-bit output holds.
TEST(ParseMtu, Families) {
        const struct {
                int family;
                const char *s;
                int r;
                uint32_t v;
        } cases[] = {
                {AF_INET, "68", 0, 68},         {AF_INET, "67", -ERANGE, 0},
                {AF_INET6, "1279", -ERANGE, 0}, {AF_INET6, "1280", 0, 1280},
                {AF_INET6, "1K", -ERANGE, 0},   {AF_INET6, "1.5K", 0, 1536},
                {AF_UNSPEC, "0", 0, 0},         {AF_UNSPEC, "4294967295", 0, UINT32_MAX},
                {AF_UNSPEC, "4G", -ERANGE, 0},  {AF_INET, "1k", -EINVAL, 0},
                {AF_INET, "", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<uint32_t> m;
                EXPECT_EQ(parse_mtu(c.family, c.s, m.put()), c.r) << c.family << ' ' << c.s;
                EXPECT_TRUE(m.after(c.r, c.v)) << c.s;
        }
}

// The same text means different things to the three parsers. Zero is a valid descriptor but
// neither an interface index nor a port, and "-1" gives a different error from each of them.
TEST(ParseIfindexFdPort, Table) {
        const struct {
                const char *s;
                // parse_ifindex() and parse_fd() return the number itself or a negative error, so
                // these columns mix both. The port column is a plain return code, as the port is
                // stored through a pointer.
                int ifindex, fd, port;
        } cases[] = {
                {"1", 1, 1, 0},
                {"0", -EINVAL, 0, -EINVAL},
                {"-1", -EINVAL, -EBADF, -ERANGE},
                {"65535", 65535, 65535, 0},
                {"65536", 65536, 65536, -ERANGE},
                {"0x50", 80, 80, 0},
                {" 80", 80, 80, -EINVAL}, // ports refuse leading whitespace
                {"x", -EINVAL, -EINVAL, -EINVAL},
                {"", -EINVAL, -EINVAL, -EINVAL},
                {"2147483648", -ERANGE, -ERANGE, -ERANGE},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(parse_ifindex(c.s), c.ifindex) << c.s;
                EXPECT_EQ(parse_fd(c.s), c.fd) << c.s;
                vxtest::Poisoned<uint16_t> port;
                EXPECT_EQ(parse_ip_port(c.s, port.put()), c.port) << c.s;
                // Where the port is accepted, parse_fd() returns the same number and can serve as
                // the expected value.
                EXPECT_TRUE(port.after(c.port, parse_fd(c.s))) << c.s;
        }
}

// A single number stands for both ends. parse_range() does not mind a reversed range: "7-3" gives
// 7 and 3. The port version refuses it, and also reports ends above 65535 as -EINVAL, while a
// number too large for unsigned stays -ERANGE in both.
TEST(ParseRange, Table) {
        const struct {
                const char *s;
                int r;
                // Also the expected ends for the port version, whose successful rows fit in 16
                // bits.
                unsigned lower, upper;
                int port_r;      // parse_ip_port_range without allow_zero
                int port_zero_r; // with it
        } cases[] = {
                {"5", 0, 5, 5, 0, 0},
                {"5-10", 0, 5, 10, 0, 0},
                {"7-3", 0, 7, 3, -EINVAL, -EINVAL},
                {"0x10-0o20", 0, 16, 16, 0, 0},
                {" 5- 6", 0, 5, 6, 0, 0},
                {"0", 0, 0, 0, -EINVAL, 0},
                {"0-80", 0, 0, 80, -EINVAL, 0},
                {"1-65535", 0, 1, 65535, 0, 0},
                {"1-65536", 0, 1, 65536, -EINVAL, -EINVAL},
                {"65536", 0, 65536, 65536, -EINVAL, -EINVAL},
                {"5-", -EINVAL, 0, 0, -EINVAL, -EINVAL},
                {"-5", -EINVAL, 0, 0, -EINVAL, -EINVAL},
                {"-", -EINVAL, 0, 0, -EINVAL, -EINVAL},
                {"", -EINVAL, 0, 0, -EINVAL, -EINVAL},
                {"5-6-7", -EINVAL, 0, 0, -EINVAL, -EINVAL},
                {"a-5", -EINVAL, 0, 0, -EINVAL, -EINVAL},
                {"5-a", -EINVAL, 0, 0, -EINVAL, -EINVAL},
                {"4294967296", -ERANGE, 0, 0, -ERANGE, -ERANGE},
                {"1-4294967296", -ERANGE, 0, 0, -ERANGE, -ERANGE},
                {"5\\", -EINVAL, 0, 0, -EINVAL, -EINVAL}, // the word extractor refuses a trailing backslash
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<unsigned> lo, hi;
                // Both outputs are written together or not at all: "5-a" has a good first half,
                // yet the lower end must stay untouched as well.
                EXPECT_EQ(parse_range(c.s, lo.put(), hi.put()), c.r) << quoted(c.s);
                EXPECT_TRUE(lo.after(c.r, c.lower)) << quoted(c.s);
                EXPECT_TRUE(hi.after(c.r, c.upper)) << quoted(c.s);

                // allow_zero concerns an end that is 0, as in "0" or "0-80". It does not relax the
                // upper limit or the order of the ends.
                for (bool allow_zero : {false, true}) {
                        vxtest::Poisoned<uint16_t> plo, phi;
                        int expected = allow_zero ? c.port_zero_r : c.port_r;
                        EXPECT_EQ(parse_ip_port_range(c.s, plo.put(), phi.put(), allow_zero), expected)
                                << quoted(c.s) << " allow_zero=" << allow_zero;
                        EXPECT_TRUE(plo.after(expected, c.lower)) << quoted(c.s);
                        EXPECT_TRUE(phi.after(expected, c.upper)) << quoted(c.s);
                }
        }
}

// Names match in either case, and numbers from 0 to 4095 are accepted. The result is the positive
// error number, so a negative return is a parse failure: "1" gives 1, "-1" gives -ERANGE.
TEST(ParseErrno, Table) {
        const struct {
                const char *s;
                int r;
        } cases[] = {
                {"EPERM", EPERM},  {"ENOENT", ENOENT},
                {"eperm", EPERM},  {"1", 1},
                {"4095", 4095},    {"0", 0},
                {" 5", 5},         {"0x10", 16},
                {"4096", -ERANGE}, {"-1", -ERANGE},
                {"EFOO", -EINVAL}, {"", -EINVAL},
                {"5 ", -EINVAL},   {"2147483648", -ERANGE},
        };
        for (const auto &c : cases)
                EXPECT_EQ(parse_errno(c.s), c.r) << quoted(c.s);
}

// The range is tested before the power of two: 511 fails both tests but gets the range message,
// and 1000 lies in the range and fails only the second.
TEST(ParseSectorSize, ValuesAndMessages) {
        struct Case {
                const char *s;
                int r;
                const char *message;
                // Text that does not parse is logged with the number parser's error: 22 is EINVAL
                // and 34 is ERANGE.
                const char *errno_field; // NULL: the error is ours, no ERRNO field
        };
        const Case cases[] = {
                {"512", 0, nullptr, nullptr},
                {"4096", 0, nullptr, nullptr},
                {"0x400", 0, nullptr, nullptr},
                {"511", -ERANGE, "Sector size not between 512 and 4096: 511", nullptr},
                {"8192", -ERANGE, "Sector size not between 512 and 4096: 8192", nullptr},
                {"1000", -EINVAL, "Sector size not power of 2: 1000", nullptr},
                {"abc", -EINVAL, "Failed to parse sector size parameter abc", "22"},
                {"99999999999999999999", -ERANGE, "Failed to parse sector size parameter 99999999999999999999", "34"},
        };
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::with_journal(
                [&](vxtest::JournalListener &journal) {
                        for (const Case &c : cases) {
                                // Names the row for the checks below, which do not print the text
                                // themselves.
                                SCOPED_TRACE(c.s);
                                vxtest::Poisoned<uint64_t> ss;
                                EXPECT_EQ(parse_sector_size(c.s, ss.put()), c.r);
                                // Automatic base, so "0x400" is expected to store 1024.
                                EXPECT_TRUE(ss.after(c.r, strtoull(c.s, nullptr, 0)));

                                // Priority 3 is LOG_ERR, the level at which the rejected sizes are
                                // logged.
                                EXPECT_TRUE(vxtest::logged(journal, c.message,
                                                           {{"PRIORITY", "3"}, {"ERRNO", c.errno_field}}));
                        }
                },
                o);
}

TEST(NftIdentifierValid, Table) {
        const std::string longest = "a" + std::string(30, 'b');
        const struct {
                std::string s;
                bool valid;
        } cases[] = {
                {"a", true},    {"Table_1", true},   {"a.b/c\\d_e9", true}, {longest, true}, {longest + "c", false},
                {"", false},    {"1a", false},       {"_a", false},         {".a", false},   {"a-b", false},
                {"a b", false}, {"\xc3\xa4", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(nft_identifier_valid(c.s.c_str()), c.valid) << quoted(c.s);
        // A null name is simply invalid and does not abort.
        EXPECT_FALSE(nft_identifier_valid(nullptr));
}

// Scales the digits after a decimal point to a fixed number of places. Short input is padded, so
// "5" with 3 places is 500. Longer input is rounded by the next digit: "1235" gives 123 and then
// 124 because of the 5.
TEST(ParseFractionalPart, Table) {
        const struct {
                const char *s;
                size_t digits;
                int r;
                unsigned v;
                // Where the cursor ends up: past the whole run of digits, including those beyond
                // the wanted places, and at the first other character. For "125s" that is "s".
                const char *rest;
        } cases[] = {
                {"5", 3, 0, 500, ""},
                {"123", 3, 0, 123, ""},
                {"1234", 3, 0, 123, ""},
                {"1235", 3, 0, 124, ""},
                {"12349", 3, 0, 123, ""}, // only the first digit beyond the places rounds
                {"999", 2, 0, 100, ""},   // the carry is the caller's
                {"12x", 3, 0, 120, "x"},
                {"125s", 2, 0, 13, "s"},
                {"05", 1, 0, 1, ""},
                {"123456789999", 9, 0, 123456790, ""},
                {"999999999", 9, 0, 999999999, ""},
                {"9999999995", 9, 0, 1000000000, ""},
                {"x", 3, -EINVAL, 0, nullptr},
                {"", 3, -EINVAL, 0, nullptr},
                {" 5", 3, -EINVAL, 0, nullptr},
        };
        for (const auto &c : cases) {
                // The parser moves this cursor forward. The row keeps the start, so a failure can
                // be seen to leave the cursor in place.
                const char *p = c.s;
                vxtest::Poisoned<unsigned> v;
                EXPECT_EQ(parse_fractional_part_u(&p, c.digits, v.put()), c.r) << c.s << " / " << c.digits;
                if (c.r < 0) {
                        EXPECT_EQ(p, c.s);
                        EXPECT_TRUE(v.untouched());
                        // Failing rows have no value and no rest to compare.
                        continue;
                }
                EXPECT_EQ(v.get(), c.v) << c.s << " / " << c.digits;
                EXPECT_STREQ(p, c.rest) << c.s;
        }
}

// A size is a sum of terms with falling units, with or without blanks between them. Repeating a
// unit or going up again is -EINVAL. A plain number ranks below B, so "1M 1K 1B 1" is valid and
// adds 2 for its last two terms, but nothing may follow a term without a suffix.
TEST(ParseSize, Table) {
        // Each unit is 1024 times the one before, so E is 2^60 and 16E would be 2^64, one more
        // than a uint64_t can hold.
        constexpr uint64_t K = 1024, M = K * K, G = M * K, P = G * K * K, E = P * K;
        struct Case {
                const char *s;
                // Each text is parsed with both bases, as the overflow limit falls in different
                // places: "16E" is 2^64 and fails with base 1024, but is 16 × 10^18 and still fits
                // with base 1000.
                int r1024;
                uint64_t v1024;
                int r1000;
                uint64_t v1000;
        };
        // Some rows traced: "1.05K" is 1024 plus 0.05 × 1024 = 51.2, cut to 51, so 1075. "15E
        // 1023P ... 1023" fills all the lower places and is exactly 2^64 - 1; adding one more byte
        // overflows. "15.5E" is checked as 16E, so it fails with base 1024 although its true value
        // would fit.
        const Case cases[] = {
                {"0", 0, 0, 0, 0},
                {"1", 0, 1, 0, 1},
                {"1B", 0, 1, 0, 1},
                {"1K", 0, K, 0, 1000},
                {"1.5K", 0, 1536, 0, 1500},
                {"1.05K", 0, 1075, 0, 1050}, // the fraction's product is truncated
                {"0.5", 0, 0, 0, 0},
                {" 1 K", 0, K, 0, 1000},
                {"10.M", 0, 10 * M, 0, 10000000},
                {"1.0G", 0, G, 0, 1000000000},
                {"1G 512M", 0, 1610612736, 0, 1512000000},
                {"1G512M", 0, 1610612736, 0, 1512000000},
                {"3K 5", 0, 3077, 0, 3005},
                {"1M 1K 1B 1", 0, M + K + 2, 0, 1001002},
                {"1E", 0, E, 0, 1000000000000000000},
                {"1P", 0, P, 0, 1000000000000000},
                {"1T", 0, G * K, 0, 1000000000000},
                {"15E 1023P 1023T 1023G 1023M 1023K 1023", 0, UINT64_MAX, 0, 16024024024024024023ULL},
                {"18446744073709551615", 0, UINT64_MAX, 0, UINT64_MAX},
                {"18446744073709551615B", 0, UINT64_MAX, 0, UINT64_MAX},
                {"16E", -ERANGE, 0, 0, 16000000000000000000ULL},
                {"15E 1024P", -ERANGE, 0, 0, 16024000000000000000ULL},
                {"15E 1023P 1023T 1023G 1023M 1023K 1024", -ERANGE, 0, 0, 16024024024024024024ULL},
                {"18446744073709551616", -ERANGE, 0, -ERANGE, 0},
                {"18446744073709551615.5", -ERANGE, 0, -ERANGE, 0},
                {"1B 18446744073709551615", -ERANGE, 0, -ERANGE, 0},
                {"18446744073709551615 1", -EINVAL, 0, -EINVAL, 0}, // a second term without suffix
                {"17E", -ERANGE, 0, 0, 17000000000000000000ULL},
                {"19E", -ERANGE, 0, -ERANGE, 0},
                // The check takes the next whole number when a fraction is present.
                {"15.5E", -ERANGE, 0, 0, 15500000000000000000ULL},
                {"-5", -ERANGE, 0, -ERANGE, 0},
                {"1K -5", -ERANGE, 0, -ERANGE, 0},
                {"-", -EINVAL, 0, -EINVAL, 0},
                {"", -EINVAL, 0, -EINVAL, 0},
                {"  ", -EINVAL, 0, -EINVAL, 0},
                {"1k", -EINVAL, 0, -EINVAL, 0},
                {"5K ", -EINVAL, 0, -EINVAL, 0},
                {"5 3K", -EINVAL, 0, -EINVAL, 0},
                {"1K 1K", -EINVAL, 0, -EINVAL, 0},
                {"1K 1M", -EINVAL, 0, -EINVAL, 0},
                {"1KB", -EINVAL, 0, -EINVAL, 0},
                {"K", -EINVAL, 0, -EINVAL, 0},
                {".5K", -EINVAL, 0, -EINVAL, 0},
                {"1..5K", -EINVAL, 0, -EINVAL, 0},
                {"0x10", -EINVAL, 0, -EINVAL, 0},
                {"1X", -EINVAL, 0, -EINVAL, 0},
                {"1.99999999999999999999K", -ERANGE, 0, -ERANGE, 0}, // the fraction's digits overflow
        };
        for (const Case &c : cases) {
                // A separate output for each base, so a value stored by one call cannot hide a
                // missing store in the other.
                vxtest::Poisoned<uint64_t> v, w;
                EXPECT_EQ(parse_size(c.s, 1024, v.put()), c.r1024) << quoted(c.s) << " base 1024";
                EXPECT_TRUE(v.after(c.r1024, c.v1024)) << quoted(c.s) << " base 1024";
                EXPECT_EQ(parse_size(c.s, 1000, w.put()), c.r1000) << quoted(c.s) << " base 1000";
                EXPECT_TRUE(w.after(c.r1000, c.v1000)) << quoted(c.s) << " base 1000";
        }
}

// The three units differ in how many decimals they can hold: none for percent, one for permille,
// two for permyriad. A text with more is -EINVAL and is not rounded. "12.5%" is thus refused as
// percent, 12 × 10 + 5 = 125 as permille and 1250 as permyriad.
TEST(ParsePercent, Table) {
        constexpr int R = -ERANGE, I = -EINVAL;
        struct Case {
                const char *s;
                // The bounded forms differ from the unbounded ones only in refusing results above
                // 100, 1000 and 10000 with -ERANGE.
                int percent_unbounded, percent, permille_unbounded, permille, permyriad_unbounded, permyriad;
        };
        const Case cases[] = {
                {"0%", 0, 0, 0, 0, 0, 0},
                {"100%", 100, 100, 1000, 1000, 10000, 10000},
                {"101%", 101, R, 1010, R, 10100, R},
                {" 5%", 5, 5, 50, 50, 500, 500},
                {"0x10%", 16, 16, 160, 160, 1600, 1600},
                {"12.5%", I, I, 125, 125, 1250, 1250},
                {"1.5%", I, I, 15, 15, 150, 150},
                {"12.55%", I, I, I, I, 1255, 1255},
                {"100.01%", I, I, I, I, 10001, R},
                {"12.555%", I, I, I, I, I, I},
                {"15\u2030", I, I, 15, 15, 150, 150},
                {"1000\u2030", I, I, 1000, 1000, 10000, 10000},
                {"1001\u2030", I, I, 1001, R, 10010, R},
                {"1.5\u2030", I, I, I, I, 15, 15},
                {"1.55\u2030", I, I, I, I, I, I},
                {"1\u2031", I, I, I, I, 1, 1},
                {"10000\u2031", I, I, I, I, 10000, 10000},
                {"10001\u2031", I, I, I, I, 10001, R},
                {"1.5\u2031", I, I, I, I, I, I},
                {"50", I, I, I, I, I, I},
                {"%", I, I, I, I, I, I},
                {"", I, I, I, I, I, I},
                {"5 %", I, I, I, I, I, I},
                {"5%%", I, I, I, I, I, I},
                {"1.%", I, I, I, I, I, I},
                {".5%", I, I, I, I, I, I},
                {"1.a%", I, I, I, I, I, I},
                {"1.5.5%", I, I, I, I, I, I},
                {"-1%", R, R, R, R, R, R},
                {"-0%", 0, 0, 0, 0, 0, 0},
                // The integer part alone is "-0": the value is still negative.
                {"-0.5%", I, I, R, R, R, R},
                {"-0.05%", I, I, I, I, R, R},
                {"-0.0%", I, I, 0, 0, 0, 0},
                {"2147483647%", 2147483647, R, R, R, R, R},
                {"214748364.7%", I, I, 2147483647, R, R, R},
                {"214748364.8%", I, I, R, R, R, R},
                {"21474836.47%", I, I, I, I, 2147483647, R},
                {"21474836.48%", I, I, I, I, R, R},
                {"2147483648%", R, R, R, R, R, R},
        };
        for (const Case &c : cases) {
                // Value and error share the int return, so there is no output to check.
                EXPECT_EQ(parse_percent_unbounded(c.s), c.percent_unbounded) << quoted(c.s);
                EXPECT_EQ(parse_percent(c.s), c.percent) << quoted(c.s);
                EXPECT_EQ(parse_permille_unbounded(c.s), c.permille_unbounded) << quoted(c.s);
                EXPECT_EQ(parse_permille(c.s), c.permille) << quoted(c.s);
                EXPECT_EQ(parse_permyriad_unbounded(c.s), c.permyriad_unbounded) << quoted(c.s);
                EXPECT_EQ(parse_permyriad(c.s), c.permyriad) << quoted(c.s);
        }
}

// The result has 11 fraction bits: the whole part is shifted left by 11 and the hundredths are
// scaled to 2048 and rounded up. For "12.34" the fraction is 34 × 2048 ÷ 100 = 696.32, so 697.
// Both parts are required, and a fraction of 100 or more is out of range.
TEST(LoadavgFixedPoint, Table) {
        const struct {
                const char *s;
                int r;
                uint64_t v;
        } cases[] = {
                {"0.00", 0, 0},
                {"0.12", 0, 246}, // ceil(12 × 2048 ÷ 100)
                {"0.50", 0, 1024},
                {"0.99", 0, 2028},
                {"1.00", 0, 2048},
                {"1.5", 0, 2048 + 103}, // hundredths: 1.05
                {"0.01", 0, 21},
                {"12.34", 0, (12 << 11) | 697},
                {"9007199254740991.99", 0, (((UINT64_C(1) << 53) - 1) << 11) | 2028},
                {"9007199254740992.00", -ERANGE, 0},
                {"0.100", -ERANGE, 0},
                {"-1.00", -ERANGE, 0},
                {"1.-5", -ERANGE, 0},
                {"1", -EINVAL, 0},
                {".", -EINVAL, 0},
                {"1.", -EINVAL, 0},
                {".5", -EINVAL, 0},
                {"a.5", -EINVAL, 0},
                {"0x1.00", -EINVAL, 0},
                {"1.2.3", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<uint64_t> v;
                EXPECT_EQ(parse_loadavg_fixed_point(c.s, v.put()), c.r) << c.s;
                EXPECT_TRUE(v.after(c.r, c.v)) << c.s;
        }

        // The storing step alone, with the two parts as numbers. The whole part must stay below
        // 2^53, because 53 bits plus 11 fraction bits fill the 64-bit result. One output serves
        // all three failures, since none of them may touch it.
        vxtest::Poisoned<uint64_t> v;
        EXPECT_EQ(store_loadavg_fixed_point(0, 100, v.put()), -ERANGE);
        EXPECT_EQ(store_loadavg_fixed_point(UINT64_C(1) << 53, 0, v.put()), -ERANGE);
        EXPECT_EQ(store_loadavg_fixed_point(ULLONG_MAX, 0, v.put()), -ERANGE);
        EXPECT_TRUE(v.untouched());
        // Without hundredths the result is just the shifted whole part, 3 × 2048 = 6144.
        EXPECT_EQ(store_loadavg_fixed_point(3, 0, v.put()), 0);
        EXPECT_EQ(v.get(), 3U << 11);
}

// Bad text is reported as an error, but a bad argument from the caller is a programming mistake
// and aborts. EXPECT_DEATH runs each call in a child process, so the test itself goes on to the
// next.
TEST(ParseUtilDeathTest, BadArgumentsAbort) {
        // Left uninitialised because only their addresses are passed and the calls abort.
        unsigned u;
        unsigned long long llu;
        uint64_t v;
        int i;
        EXPECT_DEATH(safe_atou_full(nullptr, 0, &u), vxtest::assertion_failed("s"));
        // One more than the largest base allowed.
        EXPECT_DEATH(safe_atollu_full("1", 17, &llu), vxtest::assertion_failed("SAFE_ATO_MASK_FLAGS(*base) <= 16"));
        EXPECT_DEATH(safe_atoi(nullptr, &i), vxtest::assertion_failed("s"));
        // Here the output is mandatory, unlike in the integer parsers above, which accept a null
        // pointer.
        EXPECT_DEATH(parse_oom_score_adjust("5", nullptr), vxtest::assertion_failed("ret"));
        EXPECT_DEATH(parse_range("5", nullptr, &u), vxtest::assertion_failed("lower"));
        EXPECT_DEATH(parse_range("5", &u, nullptr), vxtest::assertion_failed("upper"));
        // Only the two bases used in the size table are allowed.
        EXPECT_DEATH(parse_size("1", 1023, &v), vxtest::assertion_failed("base == 1000 || base == 1024"));
        EXPECT_DEATH(parse_size("1", 1024, nullptr), vxtest::assertion_failed("size"));
        EXPECT_DEATH(parse_errno(nullptr), vxtest::assertion_failed("t"));
        EXPECT_DEATH(parse_sector_size("512", nullptr), vxtest::assertion_failed("ret"));
        EXPECT_DEATH(parse_loadavg_fixed_point("1.00", nullptr), vxtest::assertion_failed("ret"));
        const char *p = "5";
        // Ten places could give values up to 9999999999, more than a 32-bit unsigned holds. With
        // nine the largest result is 1000000000, after rounding up.
        EXPECT_DEATH(parse_fractional_part_u(&p, 10, &u), vxtest::assertion_failed("digits <= 9"));
}

} // namespace
