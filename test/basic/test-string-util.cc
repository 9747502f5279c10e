// String helpers: building, growing, trimming, comparing, version ordering and fixed-buffer copies.
#include <gtest/gtest.h>

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "owned.h"
#include "poisoned.h"
#include "string-util.h"

// Huge requests must fail with NULL rather than abort the sanitized program, so that the
// out-of-memory paths can be driven with sizes a test can afford to format.
extern "C" const char *__asan_default_options(void) {
        // The sanitizer runtime asks for these options while it starts up, so they have to come
        // from this function; setting them from inside a test would be too late.
        return "allocator_may_return_null=1:max_allocation_size_mb=16";
}

namespace {

using Str = OwnedStr;
using vxtest::assertion_failed;

// Compares with NULL allowed on both sides.
void expect_str(const char *got, const char *want, const std::string &what = "") {
        if (!want) {
                EXPECT_EQ(got, nullptr) << what;
        } else {
                // ASSERT_NE leaves just this helper, which is enough to keep a NULL away from the
                // comparison below; the calling test goes on with its next case.
                ASSERT_NE(got, nullptr) << what;
                EXPECT_STREQ(got, want) << what;
        }
}

// Building new strings

TEST(Startswith, PointsBehindThePrefix) {
        struct Case {
                const char *s, *prefix, *rest;
        } cases[] = {
                {"foobar", "foo", "bar"}, {"foo", "foo", ""}, {"fo", "foo", nullptr},
                {"abc", "", "abc"},       {"", "", ""},       {"", "a", nullptr},
                {"xfoo", "foo", nullptr},
        };
        for (const Case &c : cases) {
                const char *r = startswith(c.s, c.prefix);
                expect_str(r, c.rest, std::string(c.s) + " / " + c.prefix);
                if (r) {
                        // Equal text is not enough: the result must point into s itself. For
                        // "foobar" and "foo" that is 6 - 3 = 3 bytes from the start.
                        EXPECT_EQ(r, c.s + strlen(c.s) - strlen(c.rest));
                }
        }
}

TEST(Strjoin, ConcatenatesUpToTheSentinel) {
        // A NULL first argument ends the list at once, and the result is then an allocated empty
        // string, not NULL.
        Str empty{strjoin_real(nullptr, static_cast<const char *>(nullptr))};
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty.get(), "");

        Str one{strjoin("a")};
        EXPECT_STREQ(one.get(), "a");

        std::string b = "bee";
        // An empty piece adds nothing but does not end the list; just a NULL does.
        Str many{strjoin("a", b.c_str(), "", "c")};
        EXPECT_STREQ(many.get(), "abeec");

        // The list ends at the first NULL, so "z" behind it is not looked at.
        Str cut{strjoin_real("x", "y", nullptr, "z", nullptr)};
        EXPECT_STREQ(cut.get(), "xy");
}

TEST(Strnappend, Table) {
        // The suffix buffer has no NUL within its first bytes: only b of them may be read.
        const char unterminated[3] = {'x', 'y', 'z'};
        // b is an upper limit, and a NUL in the suffix ends the copy earlier: "b\0c" with 3 adds
        // just "b". NULL counts as empty on either side, and two NULLs still give an allocated "".
        struct {
                const char *s, *suffix;
                size_t b;
                const char *want;
        } cases[] = {
                {"foo", "barbaz", 3, "foobar"}, {"foo", "bar", 0, "foo"},   {nullptr, nullptr, 5, ""},
                {nullptr, "bar", 2, "ba"},      {"foo", nullptr, 9, "foo"}, {"", "", 0, ""},
                {"a", unterminated, 3, "axyz"}, {"a", "b\0c", 3, "ab"},
        };
        for (const auto &c : cases) {
                Str r{strnappend(c.s, c.suffix, c.b)};
                expect_str(r.get(), c.want, std::string(c.s ?: "(null)") + " + " + std::to_string(c.b));
        }
}

TEST(Strprepend, Table) {
        struct {
                const char *x, *s, *want;
        } cases[] = {
                {nullptr, nullptr, ""}, {nullptr, "", ""},    {nullptr, "ab", "ab"}, {"cd", nullptr, "cd"},
                {"cd", "", "cd"},       {"cd", "ab", "abcd"}, {"", "ab", "ab"},
        };
        for (const auto &c : cases) {
                char *x = c.x ? strdup(c.x) : nullptr;
                // The old address is kept for comparison and not read through, because strprepend
                // may have released that buffer.
                char *old = x;
                char *r = strprepend(&x, c.s);
                // Ownership is taken after the call, when x holds the final address. A guard set
                // up earlier could free a buffer that was already replaced.
                Str guard{x};
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(r, x);
                EXPECT_STREQ(x, c.want);
                // Nothing to prepend keeps the caller's buffer itself.
                if (c.x && isempty(c.s)) {
                        EXPECT_EQ(x, old);
                }
        }
}

TEST(Strrep, RepeatsAndRefusesOverflow) {
        Str r{strrep("ab", 3)};
        EXPECT_STREQ(r.get(), "ababab");
        r.reset(strrep("ab", 0));
        EXPECT_STREQ(r.get(), "");
        r.reset(strrep("", 1000));
        EXPECT_STREQ(r.get(), "");
        // 2 * (SIZE_MAX / 2 + 1) wraps to exactly 0, so an unchecked product would pass for a tiny
        // request and the copying would run far beyond it.
        EXPECT_EQ(strrep("ab", SIZE_MAX / 2 + 1), nullptr); // the length product overflows
        EXPECT_EQ(strrep("ab", SIZE_MAX / 4), nullptr);     // fits, but no allocator grants it
}

TEST(Strdupspn, Table) {
        // strdupspn copies the leading run of characters in the set, strdupcspn the leading run of
        // characters outside it. For "aabbcc" and "ab" these are "aabb" and "". A NULL text gives
        // "" from both, and a NULL set behaves like an empty one: nothing is in it, so the second
        // function copies the whole text.
        struct {
                const char *s, *set, *spn, *cspn;
        } cases[] = {
                {"aabbcc", "ab", "aabb", ""}, {"xyz", "ab", "", "xyz"},  {"", "ab", "", ""},
                {nullptr, "ab", "", ""},      {"abc", "", "", "abc"},    {"abc", nullptr, "", "abc"},
                {"abc", "c", "", "ab"},       {"abc", "abc", "abc", ""},
        };
        for (const auto &c : cases) {
                Str spn{strdupspn(c.s, c.set)}, cspn{strdupcspn(c.s, c.set)};
                std::string what = std::string(c.s ?: "(null)") + " / " + (c.set ?: "(null)");
                expect_str(spn.get(), c.spn, what);
                expect_str(cspn.get(), c.cspn, what);
        }
}

TEST(Strreplace, Table) {
        struct {
                const char *text, *old_string, *new_string, *want;
        } cases[] = {
                {"one two one", "one", "1", "1 two 1"},
                {"aaa", "aa", "b", "ba"},     // no overlap: the scan resumes behind the replaced text
                {"aaa", "a", "aa", "aaaaaa"}, // the replacement is never scanned again
                {"abc", "x", "y", "abc"},
                {"abc", "abc", "", ""},
                {"", "a", "b", ""},
                {"a.b.c", ".", "::", "a::b::c"},
        };
        for (const auto &c : cases) {
                Str r{strreplace(c.text, c.old_string, c.new_string)};
                expect_str(r.get(), c.want, c.text);
        }
        // A NULL text comes back as NULL, unlike an empty text, which gives an allocated "".
        EXPECT_EQ(strreplace(nullptr, "a", "b"), nullptr);
}

TEST(StrreplaceDeathTest, EmptyOldString) {
        // An empty search string would match at each position without moving the scan forward, so
        // it is a caller's error and aborts.
        EXPECT_DEATH(strreplace("abc", "", "x"), assertion_failed("!isempty(old_string)"));
}

TEST(MakeCstring, Modes) {
        // n counts the bytes to look at, so "ab\0" with 3 includes the written NUL but not the one
        // the compiler appends. NO_NUL refuses a NUL anywhere in them, TRAILING_NUL_OK accepts one
        // as the last byte, and TRAILING_NUL_NEEDED insists on it. A NUL earlier on fails in all
        // three modes, which is why "\0\0" with 2 is refused even where a trailing one is fine.
        struct {
                const char *buf;
                size_t n;
                MakeCstringMode mode;
                int r;
                const char *want;
        } cases[] = {
                {"ab\0", 3, MAKE_CSTRING_TRAILING_NUL_OK, 0, "ab"},
                {"ab\0", 3, MAKE_CSTRING_TRAILING_NUL_NEEDED, 0, "ab"},
                {"ab\0", 3, MAKE_CSTRING_NO_NUL, -EINVAL, nullptr},
                {"a\0b", 3, MAKE_CSTRING_NO_NUL, -EINVAL, nullptr},
                {"a\0b", 3, MAKE_CSTRING_TRAILING_NUL_OK, -EINVAL, nullptr},
                {"a\0b", 3, MAKE_CSTRING_TRAILING_NUL_NEEDED, -EINVAL, nullptr},
                {"abc", 3, MAKE_CSTRING_NO_NUL, 0, "abc"},
                {"abc", 3, MAKE_CSTRING_TRAILING_NUL_OK, 0, "abc"},
                {"abc", 3, MAKE_CSTRING_TRAILING_NUL_NEEDED, -EINVAL, nullptr},
                {"abc", 2, MAKE_CSTRING_NO_NUL, 0, "ab"},
                {"\0", 1, MAKE_CSTRING_TRAILING_NUL_NEEDED, 0, ""},
                {"\0", 1, MAKE_CSTRING_NO_NUL, -EINVAL, nullptr},
                {"\0\0", 2, MAKE_CSTRING_TRAILING_NUL_OK, -EINVAL, nullptr},
                {"", 0, MAKE_CSTRING_NO_NUL, 0, ""},
                {nullptr, 0, MAKE_CSTRING_TRAILING_NUL_OK, 0, ""},
                {"", 0, MAKE_CSTRING_TRAILING_NUL_NEEDED, -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                std::string what =
                        std::string(c.buf ? c.buf : "(null)", c.buf ? c.n : 0) + " mode " + std::to_string(c.mode);
                vxtest::Poisoned<char *> ret;
                EXPECT_EQ(make_cstring(c.buf, c.n, c.mode, ret.put()), c.r) << what;
                if (c.r < 0) {
                        // A failing call must leave the output as it was, so callers may keep an
                        // earlier value there.
                        EXPECT_TRUE(ret.untouched()) << what;
                } else {
                        Str guard{ret.take()};
                        expect_str(guard.get(), c.want, what);
                }
                // The output is optional: with NULL the call just validates and must return the
                // same code.
                EXPECT_EQ(make_cstring(c.buf, c.n, c.mode, nullptr), c.r) << what;
        }
}

TEST(MakeCstringDeathTest, ModeOutOfRange) {
        // The _MAX value is one past the last mode, and -1 is one before the first, so both ends
        // of the range check are hit.
        EXPECT_DEATH(make_cstring("a", 1, _MAKE_CSTRING_MODE_MAX, nullptr),
                     assertion_failed("mode >= 0 && mode < _MAKE_CSTRING_MODE_MAX"));
        EXPECT_DEATH(make_cstring("a", 1, static_cast<MakeCstringMode>(-1), nullptr),
                     assertion_failed("mode >= 0 && mode < _MAKE_CSTRING_MODE_MAX"));
}

TEST(SplitPair, Table) {
        // The split is at the first separator, which is removed as a whole string. "a=b=c"
        // therefore keeps "b=c" as its second half, and "a::b" split at ":" keeps the second
        // colon. Either half may be empty.
        struct {
                const char *s, *sep, *first, *second;
        } cases[] = {
                {"key=value", "=", "key", "value"},
                {"a==b", "==", "a", "b"},
                {"=x", "=", "", "x"},
                {"x=", "=", "x", ""},
                {"a=b=c", "=", "a", "b=c"},
                {"a::b", ":", "a", ":b"},
        };
        for (const auto &c : cases) {
                char *a = nullptr, *b = nullptr;
                // The rest of the loop body relies on both pointers having been set, so a failure
                // stops the test here.
                ASSERT_EQ(split_pair(c.s, c.sep, &a, &b), 0) << c.s;
                Str ga{a}, gb{b};
                EXPECT_STREQ(a, c.first);
                EXPECT_STREQ(b, c.second);
        }

        vxtest::Poisoned<char *> a, b;
        // Without a separator in the text there is no pair. The call fails and neither output is
        // written, not even the first half.
        EXPECT_EQ(split_pair("abc", "=", a.put(), b.put()), -EINVAL);
        EXPECT_EQ(split_pair("", "=", a.put(), b.put()), -EINVAL);
        EXPECT_TRUE(a.untouched());
        EXPECT_TRUE(b.untouched());
}

struct VarLookup {
        std::vector<std::string> asked;
        bool fail = false;

        static char *lookup(const char *name, void *userdata) {
                auto *self = static_cast<VarLookup *>(userdata);
                // The name is recorded before the failure check, so a failing run still shows how
                // far replace_var got.
                self->asked.emplace_back(name);
                if (self->fail)
                        return nullptr;
                std::string n = name;
                // "@LONG@" has 6 characters and its value 100, so two of them turn 12 characters
                // into 200 and force the result to outgrow the template.
                if (n == "LONG")
                        return strdup(std::string(100, 'L').c_str());
                if (n == "EMPTY")
                        return strdup("");
                // Values are heap copies that pass to the caller of this callback; nothing here
                // keeps or frees them.
                return strdup(("<" + n + ">").c_str());
        }
};

TEST(ReplaceVar, Placeholders) {
        using V = std::vector<std::string>;
        // A name is made of capitals and underscores in these cases, so "@bar@" stays as it is. In
        // "@@FOO@@" the first @ has no name behind it and is copied, then @FOO@ is replaced and
        // the last @ is copied. In "@A@B@" the second @ closes A and is used up, so it cannot open
        // B as well. A NULL in the want column stands for the 200-character result.
        struct {
                const char *text, *want;
                V asked;
        } cases[] = {
                {"x@FOO@y@bar@", "x<FOO>y@bar@", {"FOO"}},
                {"@@FOO@@", "@<FOO>@", {"FOO"}},
                {"@A@B@", "<A>B@", {"A"}},
                {"@A_B@@C@", "<A_B><C>", {"A_B", "C"}},
                {"no placeholders", "no placeholders", {}},
                {"@", "@", {}},
                {"@@", "@@", {}},
                {"@FOO", "@FOO", {}},
                {"a@EMPTY@b@EMPTY@c", "abc", {"EMPTY", "EMPTY"}},
                {"@LONG@@LONG@", nullptr, {"LONG", "LONG"}},
                {"", "", {}},
        };
        for (auto &c : cases) {
                VarLookup l;
                Str r{replace_var(c.text, VarLookup::lookup, &l)};
                std::string want = c.want ? c.want : std::string(200, 'L');
                ASSERT_NE(r, nullptr) << c.text;
                EXPECT_EQ(r.get(), want) << c.text;
                EXPECT_EQ(l.asked, c.asked) << c.text;
        }

        VarLookup failing{.fail = true};
        // The first failed lookup ends the replacement with NULL, so BAR is not asked for any
        // more.
        EXPECT_EQ(replace_var("a@FOO@b@BAR@", VarLookup::lookup, &failing), nullptr);
        EXPECT_EQ(failing.asked, V{"FOO"});
}

// Growing strings in place

// Appends with the separator rule, and keeps the buffer at the power of two that holds the text.
TEST(StrextendWithSeparator, SeparatorsAndBufferSize) {
        struct {
                const char *x, *sep;
                std::vector<const char *> pieces;
                const char *want;
        } cases[] = {
                {nullptr, ", ", {"a", "b"}, "a, b"},
                {"x", ", ", {"a", "b"}, "x, a, b"},
                {"", ", ", {"a", "b"}, "a, b"},
                {"", ", ", {"", "b"}, ", b"}, // only the very first piece of an empty string goes bare
                {nullptr, ", ", {}, ""},
                {"x", ", ", {}, "x"},
                {"x", nullptr, {"a", "b"}, "xab"},
                {nullptr, "-", {"abc", "defgh", "ijklmnopqrstuvwxyz"}, "abc-defgh-ijklmnopqrstuvwxyz"},
        };
        for (const auto &c : cases) {
                char *x = c.x ? strdup(c.x) : nullptr;
                std::vector<const char *> args = c.pieces;
                char *end;
                // The number of variadic arguments is fixed when the call is compiled, so each
                // piece count needs its own call. A row in the table must have 0, 2 or 3 pieces: a
                // single one would make the last branch read beyond args, and a fourth would be
                // left out.
                switch (args.size()) {
                case 0:
                        end = strextend_with_separator(&x, c.sep);
                        break;
                case 2:
                        end = strextend_with_separator(&x, c.sep, args[0], args[1]);
                        break;
                default:
                        end = strextend_with_separator(&x, c.sep, args[0], args[1], args[2]);
                }
                Str guard{x};
                ASSERT_NE(end, nullptr) << c.want;
                EXPECT_STREQ(x, c.want);
                // The return value is the end of the text, so a caller can tell the new length
                // without another strlen. strextendn below returns the start instead.
                EXPECT_EQ(end, x + strlen(x)) << "returns the terminating NUL";
                // "a, b" needs 5 bytes with its NUL, and the next power of two is 8. The lower
                // limit of 2 covers an empty result, which would round to 1. The check is "at
                // least" because the allocator may hand out more than was asked for.
                EXPECT_GE(malloc_usable_size(x), std::max<size_t>(2, std::bit_ceil(strlen(c.want) + 1))) << c.want;
        }

        // Growing one string piece by piece passes every power-of-two boundary.
        char *x = nullptr;
        std::string want;
        for (int i = 0; i < 300; i++) {
                // Lengths run from 0 to 6 over and over, so empty pieces are included. With the
                // bars the text reaches 1197 characters, which takes the buffer across the
                // boundaries up to 1024.
                std::string piece(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
                ASSERT_NE(strextend(&x, piece.c_str(), "|"), nullptr);
                want += piece + "|";
                // Comparing after each step pins a lost or shifted byte to the very append that
                // caused it; a check at the end would just show that something went wrong.
                ASSERT_EQ(x, want);
                ASSERT_GE(malloc_usable_size(x), std::bit_ceil(want.size() + 1));
        }
        free(x);
}

TEST(Strextendn, AppendsAtMostL) {
        // l is a limit, not a length: "bar" with 100 stops at the NUL, and SIZE_MAX takes the
        // whole string. A NULL x with nothing to append still becomes an allocated "". A NULL
        // source appears here just with l = 0.
        struct {
                const char *x, *s;
                size_t l;
                const char *want;
        } cases[] = {
                {"foo", "barbaz", 3, "foobar"}, {"foo", "bar", SIZE_MAX, "foobar"}, {"foo", "bar", 100, "foobar"},
                {nullptr, "bar", 2, "ba"},      {nullptr, nullptr, 0, ""},          {nullptr, "", SIZE_MAX, ""},
                {"foo", nullptr, 0, "foo"},     {"foo", "bar", 0, "foo"},
        };
        for (const auto &c : cases) {
                char *x = c.x ? strdup(c.x) : nullptr;
                char *old = x;
                char *r = strextendn(&x, c.s, c.l);
                Str guard{x};
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(r, x);
                EXPECT_STREQ(x, c.want);
                // Equal lengths before and after mean that nothing was appended, and in that case
                // the buffer must not move.
                if (old && strlen(c.want) == strlen(c.x)) {
                        EXPECT_EQ(x, old) << "appending nothing keeps the buffer";
                }
        }
}

TEST(Strextendf, SeparatorOnlyAfterNonEmptyText) {
        char *x = nullptr;
        ASSERT_EQ(strextendf_with_separator(&x, ", ", "%s", "a"), 0);
        ASSERT_EQ(strextendf_with_separator(&x, ", ", "%i", 2), 0);
        // Both calls may replace the buffer, so the guard is set up after the second one.
        Str guard{x};
        EXPECT_STREQ(x, "a, 2");

        char *y = strdup("");
        // The separator depends on text being there, not on the pointer: y is allocated but empty,
        // so "--" is left out. The next call passes NULL as separator and the result is "zq".
        ASSERT_EQ(strextendf_with_separator(&y, "--", "%s", "z"), 0);
        ASSERT_EQ(strextendf_with_separator(&y, nullptr, "%s", "q"), 0);
        Str guard_y{y};
        EXPECT_STREQ(y, "zq");
}

// Every output length across the three paths (room in the slack, the 64-byte growth, the exact
// resize), from empty and from long starting strings, against a plain concatenation.
TEST(Strextendf, AllLengthsMatchConcatenation) {
        for (size_t start : {0, 1, 10, 47, 100}) {
                for (size_t len = 0; len < 200; len += 7) {
                        std::string expected(start, 's');
                        // Start 0 begins with a NULL pointer, the others with a buffer that strdup
                        // sized for the text alone.
                        char *x = start == 0 ? nullptr : strdup(expected.c_str());
                        std::string piece(len, 'p');
                        // The first round meets a tight or missing buffer, the later ones whatever
                        // room the growth before has left. Repeating is what brings the path
                        // without a resize into play.
                        for (int round = 0; round < 3; round++) {
                                ASSERT_EQ(strextendf_with_separator(&x, "::", "%s|%zu", piece.c_str(), len), 0);
                                if (!expected.empty())
                                        expected += "::";
                                expected += piece + "|" + std::to_string(len);
                                ASSERT_STREQ(x, expected.c_str()) << start << " " << len << " " << round;
                                ASSERT_GE(malloc_usable_size(x), expected.size() + 1);
                        }
                        free(x);
                }
        }
}

// The separator is copied in before the text is known to fit: a failed resize must take it out again.
TEST(Strextendf, OutOfMemoryRestoresTheOldText) {
#ifndef __SANITIZE_ADDRESS__
        // Without the allocation limit the large resize would succeed, and there would be no
        // failure to recover from.
        GTEST_SKIP() << "needs the sanitizer's allocation limit to make the resize fail";
#else
        constexpr int huge = 20 << 20; // beyond the 16 MiB limit above

        char *x = strdup("keep");
        // The field width pads an empty string to 20 MiB of blanks, so the output is huge without
        // a source string of that size.
        EXPECT_EQ(strextendf_with_separator(&x, ", ", "%*s", huge, ""), -ENOMEM);
        Str guard{x};
        // Still "keep" and not "keep, ": the separator written ahead of the resize has been cut
        // off again.
        EXPECT_STREQ(x, "keep");

        char *y = nullptr;
        EXPECT_EQ(strextendf_with_separator(&y, ", ", "%*s", huge, ""), -ENOMEM);
        // A failure must not leave a half-made buffer behind where there was none before.
        EXPECT_EQ(y, nullptr);
#endif
}

TEST(Strgrowpad0, GrowsAndZeroFills) {
        char *s = nullptr;
        ASSERT_EQ(strgrowpad0(&s, 8), 0);
        Str guard{s};
        for (int i = 0; i < 8; i++)
                EXPECT_EQ(s[i], 0);

        strcpy(s, "abc");
        // The text and its NUL take bytes 0 to 3 of the 8, so the garbage fills bytes 4 to 7. A
        // version that cleared just the newly added bytes from 8 on would leave it in place.
        memset(s + 4, 'x', 4); // garbage behind the NUL that growing must clear
        (void) guard.release();
        // Growing may move the buffer, so the guard has to let go of it first and take the new
        // address afterwards. Otherwise it would free a block that the call has already replaced.
        ASSERT_EQ(strgrowpad0(&s, 32), 0);
        guard.reset(s);
        EXPECT_STREQ(s, "abc");
        // Starts at 3 to cover the text's own NUL, the former garbage and the new bytes alike.
        for (int i = 3; i < 32; i++)
                EXPECT_EQ(s[i], 0) << i;

        // Big enough already: left alone, same buffer.
        char *old = s;
        EXPECT_EQ(strgrowpad0(&s, 4), 0);
        EXPECT_EQ(s, old);

        // No object can be larger than PTRDIFF_MAX, so this request has to fail. The old buffer
        // stays valid and stays with the caller.
        EXPECT_EQ(strgrowpad0(&s, (size_t) PTRDIFF_MAX + 1), -ENOMEM);
        EXPECT_EQ(s, old);
        EXPECT_STREQ(s, "abc");
}

// The result tells whether the value changed: 1 when it was replaced or cleared, 0 when it was
// equal already, with NULL equal to NULL.
TEST(FreeAndStrdup, ReturnValues) {
        char *p = nullptr;
        EXPECT_EQ(free_and_strdup(&p, nullptr), 0);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(free_and_strdup(&p, "a"), 1);
        EXPECT_STREQ(p, "a");
        char *old = p;
        EXPECT_EQ(free_and_strdup(&p, "a"), 0);
        EXPECT_EQ(p, old) << "equal text keeps the buffer";
        EXPECT_EQ(free_and_strdup(&p, "bc"), 1);
        EXPECT_STREQ(p, "bc");
        // With p at "bc" the source p + 1 is "c" in the buffer about to be freed, so the copy must
        // be made before the free.
        EXPECT_EQ(free_and_strdup(&p, p + 1), 1) << "the source may live inside the old buffer";
        EXPECT_STREQ(p, "c");
        EXPECT_EQ(free_and_strdup(&p, nullptr), 1);
        EXPECT_EQ(p, nullptr);
}

TEST(FreeAndStrndup, ReturnValues) {
        // The comparison is with the first l characters of s, or fewer if a NUL comes earlier.
        // "ab" against "abc" with 2 is therefore unchanged, while "abc" with 2 must be cut to
        // "ab". A limit of 0 on a real string gives "", which differs from the NULL that a NULL
        // source gives.
        struct {
                const char *p, *s;
                size_t l;
                int r;
                const char *want;
        } cases[] = {
                {nullptr, nullptr, 0, 0, nullptr},
                {nullptr, "abc", 2, 1, "ab"},
                {"ab", "abc", 2, 0, "ab"},
                {"abc", "abc", 2, 1, "ab"},
                {"ab", "abc", 3, 1, "abc"},
                {"abc", "abc", 10, 0, "abc"},
                {"", "abc", 0, 0, ""},
                {nullptr, "abc", 0, 1, ""},
                {"ab", nullptr, 0, 1, nullptr},
                {"ab", "a\0bc", 3, 1, "a"},
        };
        for (const auto &c : cases) {
                char *p = c.p ? strdup(c.p) : nullptr;
                int r = free_and_strndup(&p, c.s, c.l);
                Str guard{p};
                EXPECT_EQ(r, c.r) << (c.p ?: "(null)") << " " << (c.s ?: "(null)") << " " << c.l;
                expect_str(p, c.want);
        }

        char *p = strdup("hello");
        // Three characters from "hello" + 1 are "ell"; again the source lies in the buffer being
        // replaced.
        EXPECT_EQ(free_and_strndup(&p, p + 1, 3), 1);
        Str guard{p};
        EXPECT_STREQ(p, "ell");
}

TEST(StrdupTo, FullAndShortForms) {
        vxtest::Poisoned<char *> r;
        // The full form returns 1 when it made a copy and 0 for a NULL source, and in the second
        // case it still stores NULL in the output.
        EXPECT_EQ(strdup_to_full(r.put(), nullptr), 0);
        EXPECT_EQ(r.take(), nullptr);
        EXPECT_EQ(strdup_to_full(r.put(), "x"), 1);
        Str g1{r.take()};
        EXPECT_STREQ(g1.get(), "x");
        // The output may be left out, and the return value stays the same as with one.
        EXPECT_EQ(strdup_to_full(nullptr, "x"), 1);
        EXPECT_EQ(strdup_to_full(nullptr, nullptr), 0);

        // The short form folds both successes into 0, so a caller cannot tell from it whether the
        // source was NULL.
        EXPECT_EQ(strdup_to(r.put(), "y"), 0);
        Str g2{r.take()};
        EXPECT_STREQ(g2.get(), "y");
        EXPECT_EQ(strdup_to(r.put(), nullptr), 0);
        EXPECT_EQ(r.take(), nullptr);
}

// Trimming and cutting

TEST(Trimming, InPlace) {
        // Each row pairs an input with one function. Extra arguments are bound in lambdas without
        // captures, since these convert to the plain function pointer the table needs. A NULL
        // character set stands for whitespace, while an empty set matches nothing and leaves the
        // text as it is. strshorten with a length beyond the end must not write there, which the
        // SIZE_MAX - 1 row checks.
        struct {
                const char *in;
                char *(*fn)(char *);
                const char *want;
        } cases[] = {
                {" \ta b\n\r", [](char *s) { return delete_chars(s, nullptr); }, "ab"},
                {"a-b_c-", [](char *s) { return delete_chars(s, "-_"); }, "abc"},
                {"a b ", [](char *s) { return delete_chars(s, ""); }, "a b "},
                {"  a b \t\n", [](char *s) { return delete_trailing_chars(s, nullptr); }, "  a b"},
                {"xxaxx", [](char *s) { return delete_trailing_chars(s, "x"); }, "xxa"},
                {"xxxx", [](char *s) { return delete_trailing_chars(s, "x"); }, ""},
                {" \t a b \r\n", strstrip, "a b"},
                {" \t\n", strstrip, ""},
                {"abc", strstrip, "abc"},
                {"ab\ncd", truncate_nl, "ab"},
                {"ab\rcd\n", truncate_nl, "ab"},
                {"abc", truncate_nl, "abc"},
                {"abc", [](char *s) { return strshorten(s, 5); }, "abc"},
                {"abcdef", [](char *s) { return strshorten(s, 3); }, "abc"},
                {"abc", [](char *s) { return strshorten(s, 3); }, "abc"},
                {"abc", [](char *s) { return strshorten(s, 0); }, ""},
                {"abc", [](char *s) { return strshorten(s, SIZE_MAX - 1); }, "abc"},
                {"a.b.c", [](char *s) { return string_replace_char(s, '.', '/'); }, "a/b/c"},
                {"aBc\xc3\x84Z1", ascii_strlower, "abc\xc3\x84z1"},
                {"aBc\xc3\xa4z1", ascii_strupper, "ABC\xc3\xa4Z1"},
                {"ABCD", [](char *s) { return ascii_strlower_n(s, 2); }, "abCD"},
        };
        for (const auto &c : cases) {
                // These functions write into their argument, and the table holds string literals,
                // so they work on a copy.
                Str s{strdup(c.in)};
                char *r = c.fn(s.get());
                ASSERT_NE(r, nullptr);
                EXPECT_STREQ(r, c.want) << c.in;
                // strstrip returns a pointer behind the leading blanks, so its result may differ
                // from the start of the buffer. The guard holds the start, which is the address
                // that has to be freed.
                if (c.fn != strstrip) {
                        EXPECT_EQ(r, s.get());
                }
        }

        EXPECT_EQ(delete_chars(nullptr, nullptr), nullptr);
        EXPECT_EQ(delete_trailing_chars(nullptr, nullptr), nullptr);
        EXPECT_EQ(strstrip(nullptr), nullptr);
        EXPECT_EQ(string_erase(nullptr), nullptr);

        char buf[] = "ab\r\ncd";
        // Preset to a value that cannot be the answer, so the 2 below shows that the length was
        // stored.
        size_t n = SIZE_MAX;
        EXPECT_EQ(truncate_nl_full(buf, &n), buf);
        // The text is cut at the first line-end character of either kind, here the \r at index 2.
        EXPECT_EQ(n, 2U);
        char s[] = " x";
        EXPECT_EQ(strstrip(s), s + 1);
}

TEST(Trimming, StringErase) {
        char buf[] = "secret\0tail";
        EXPECT_EQ(string_erase(buf), buf);
        // Bytes 0 to 5 must be zero, not just the first one, which would already make the string
        // look empty. Byte 6 is the old NUL and byte 7 starts text that does not belong to the
        // string.
        EXPECT_TRUE(std::all_of(buf, buf + 6, [](char c) { return c == 0; }));
        EXPECT_STREQ(buf + 7, "tail") << "only the string's own bytes";
}

TEST(TrimmingDeathTest, StringReplaceCharRefusesNulAndEqualCharacters) {
        char buf[] = "abc";
        EXPECT_DEATH(string_replace_char(buf, 'a', 'a'), assertion_failed("old_ch != new_ch"));
        // Looking for NUL would hit the terminator, and putting one in would cut the string short,
        // so both are refused.
        EXPECT_DEATH(string_replace_char(buf, 0, 'a'), assertion_failed("old_ch != 0"));
        EXPECT_DEATH(string_replace_char(buf, 'a', 0), assertion_failed("new_ch != 0"));
}

// Case, comparison and search

TEST(AsciiCase, OnlyAsciiLettersChange) {
        for (int c = 0; c < 256; c++) {
                // Values from 128 up become negative where char is signed, which is the case that
                // careless range checks or table lookups get wrong.
                char ch = static_cast<char>(c);
                bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
                // The two cases of an ASCII letter are 32 apart: 'A' is 65 and 'a' is 97.
                EXPECT_EQ(ascii_tolower(ch), upper ? static_cast<char>(c + 32) : ch) << c;
                EXPECT_EQ(ascii_toupper(ch), lower ? static_cast<char>(c - 32) : ch) << c;
        }
}

TEST(AsciiClasses, OnlyAsciiDigitsAndLetters) {
        // Every byte, the high half included: char is signed here and unsigned on Arm.
        for (int c = 0; c < 256; c++) {
                char ch = static_cast<char>(c);
                // strchr also finds the terminating NUL, so without the check for 0 the NUL byte
                // would count as a digit.
                bool digit = c != 0 && strchr("0123456789", c);
                bool alpha = c != 0 && strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", c);
                EXPECT_EQ(ascii_isdigit(ch), digit) << c;
                EXPECT_EQ(ascii_isalpha(ch), alpha) << c;
                EXPECT_EQ(ascii_isalnum(ch), digit || alpha) << c;
        }
}

TEST(AsciiCase, Strcasecmp) {
        EXPECT_EQ(ascii_strcasecmp_n("abc", "ABC", 3), 0);
        EXPECT_EQ(ascii_strcasecmp_n("abc", "ABD", 2), 0);
        // The result is the difference of the lowercased bytes, here -1, and not just a sign.
        EXPECT_EQ(ascii_strcasecmp_n("abc", "ABD", 3), 'c' - 'd');
        EXPECT_EQ(ascii_strcasecmp_n("", "", 0), 0);
        // Bytes compare unsigned, whatever the signedness of char.
        EXPECT_GT(ascii_strcasecmp_n("\xe0", "a", 1), 0);
        // These two bytes differ by 32, just as an ASCII letter pair does, so folding by bit
        // pattern alone would wrongly call them equal.
        EXPECT_EQ(ascii_strcasecmp_n("\xc4", "\xe4", 1), 0xc4 - 0xe4) << "no case folding outside ASCII";

        // The common length is compared first and the lengths decide a tie. "abd" beats "ABCD"
        // because d is above c at index 2, although it is the shorter one.
        struct {
                const char *a;
                size_t na;
                const char *b;
                size_t nb;
                int sign;
        } cases[] = {
                {"abc", 3, "ABC", 3, 0},  {"abc", 2, "ABC", 3, -1}, {"abcd", 4, "ABC", 3, 1},
                {"abd", 3, "ABCD", 4, 1}, {"", 0, "", 0, 0},        {"", 0, "a", 1, -1},
        };
        for (const auto &c : cases) {
                int r = ascii_strcasecmp_nn(c.a, c.na, c.b, c.nb);
                EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
                // Picks out the rows where the common part is equal and so the length alone
                // decides; there the result must be exactly -1 or 1. Where bytes differ it is a
                // difference, so just its sign is fixed.
                if (c.na != c.nb && c.sign != 0 && strncasecmp(c.a, c.b, std::min(c.na, c.nb)) == 0) {
                        EXPECT_EQ(r, c.sign) << "length decides with -1/1";
                }
        }
}

TEST(PrefixSuffix, Table) {
        // A prefix match returns the position behind the prefix, a suffix match the position where
        // the suffix begins. "foo" against "foo" therefore gives 3 for the prefix and 0 for the
        // suffix, and an empty affix gives 0 and 3, the latter being the terminating NUL.
        struct {
                const char *s, *affix;
                ptrdiff_t starts, starts_nc, ends, ends_nc; // offsets into s, -1 for NULL
        } cases[] = {
                {"foobar", "foo", 3, 3, -1, -1},  {"FooBar", "foo", -1, 3, -1, -1}, {"foobar", "bar", -1, -1, 3, 3},
                {"fooBAR", "bar", -1, -1, -1, 3}, {"foo", "", 0, 0, 3, 3},          {"", "", 0, 0, 0, 0},
                {"fo", "foo", -1, -1, -1, -1},    {"foo", "foo", 3, 3, 0, 0},       {"o", "foo", -1, -1, -1, -1},
        };
        for (const auto &c : cases) {
                // Turns a returned pointer into an offset, which shows that it points into s, and
                // maps NULL to -1, a value no match can give.
                auto off = [&](const char *p) { return p ? p - c.s : -1; };
                EXPECT_EQ(off(startswith(c.s, c.affix)), c.starts) << c.s << " " << c.affix;
                EXPECT_EQ(off(startswith_no_case(c.s, c.affix)), c.starts_nc) << c.s << " " << c.affix;
                EXPECT_EQ(off(endswith(c.s, c.affix)), c.ends) << c.s << " " << c.affix;
                EXPECT_EQ(off(endswith_no_case(c.s, c.affix)), c.ends_nc) << c.s << " " << c.affix;
        }
}

TEST(Search, FirstWord) {
        // A word must be followed by whitespace or the end of the string, so "foobar" does not
        // start with the word "foo". The blanks behind it are skipped before the result is
        // returned. Leading blanks are not skipped, and an empty word returns s as it is.
        struct {
                const char *s, *word, *rest;
        } cases[] = {
                {"foo bar", "foo", "bar"}, {"foo \t bar", "foo", "bar"}, {"foobar", "foo", nullptr}, {"foo", "foo", ""},
                {"foo ", "foo", ""},       {"fo", "foo", nullptr},       {"abc", "", "abc"},         {"", "", ""},
                {" foo", "foo", nullptr},
        };
        for (const auto &c : cases) {
                const char *r = first_word(c.s, c.word);
                expect_str(r, c.rest, std::string(c.s) + " / " + c.word);
                if (r) {
                        EXPECT_EQ(r, c.s + strlen(c.s) - strlen(c.rest));
                }
        }
}

TEST(Search, FindLineStartswithAndStrrstr) {
        const char *h = "a=1\nb=2\nxb=3\nb=4";
        // The line starts are at 0, 4, 8 and 13. "b=" matches at 4 and the result is the position
        // behind it, 6.
        EXPECT_EQ(find_line_startswith(h, "b="), h + 6);
        EXPECT_EQ(find_line_startswith(h, "a="), h + 2);
        EXPECT_EQ(find_line_startswith(h, "x"), h + 9);
        // "=1" does occur in the text, but not at the start of a line.
        EXPECT_EQ(find_line_startswith(h, "=1"), nullptr);
        EXPECT_EQ(find_line_startswith(h, "c"), nullptr);
        const char *nz = "\nz";
        // An empty first line must not stop the search from finding the second line at index 1.
        EXPECT_EQ(find_line_startswith(nz, "z"), nz + 2);

        const char *s = "abcabcab";
        EXPECT_EQ(strrstr(s, "abc"), s + 3);
        EXPECT_EQ(strrstr(s, "ab"), s + 6);
        const char *aaaa = "aaaa";
        // Occurrences may overlap: "aa" is found at 0, 1 and 2, and the last one counts.
        EXPECT_EQ(strrstr(aaaa, "aa"), aaaa + 2);
        EXPECT_EQ(strrstr(s, "x"), nullptr);
        // The empty string last occurs at the very end, on the terminating NUL.
        EXPECT_EQ(strrstr(s, ""), s + 8);
        EXPECT_EQ(strrstr(nullptr, "a"), nullptr);
        EXPECT_EQ(strrstr(s, nullptr), nullptr);
}

TEST(Search, CharacterClasses) {
        EXPECT_TRUE(chars_intersect("abc", "xyzc"));
        EXPECT_FALSE(chars_intersect("abc", "xyz"));
        EXPECT_FALSE(chars_intersect("", "xyz"));
        EXPECT_FALSE(chars_intersect("abc", ""));

        // Counts the characters at the end of s that are in the set, up to the first one that is
        // not: in "abcxyx" the run "xyx" gives 3. NULL counts as empty for either argument.
        struct {
                const char *s, *accept;
                size_t n;
        } spans[] = {
                {"abc  ", " ", 2}, {"abcxyx", "xy", 3}, {"xyx", "xy", 3}, {"abc", "xy", 0},
                {"", "x", 0},      {nullptr, "x", 0},   {"abc", "", 0},   {"abc", nullptr, 0},
        };
        for (const auto &c : spans)
                EXPECT_EQ(strspn_from_end(c.s, c.accept), c.n) << (c.s ?: "(null)");

        // Control characters, DEL, both kinds of quote and the backslash are refused. The empty
        // string passes, NULL does not.
        struct {
                const char *s;
                bool safe;
        } safe[] = {
                {"plain text/ok-1.2", true},
                {"", true},
                {"a\x7f", false},
                {"it's", false},
                {"say \"x\"", false},
                {"a\\b", false},
                {"tab\t", false},
                {"\x01", false},
                {"caf\xc3\xa9", true}, // bytes above 127 are not control bytes, also where char is signed
                {nullptr, false},
        };
        for (const auto &c : safe)
                EXPECT_EQ(string_is_safe(c.s), c.safe) << (c.s ?: "(null)");

        // ok lists control characters to tolerate. In "a\tb\n" the tab is allowed but the newline
        // still counts, and DEL counts although it lies above the printable range.
        struct {
                const char *s, *ok;
                bool has;
        } cc[] = {
                {"abc", nullptr, false},  {"a\tb", nullptr, true},      {"a\tb", "\t", false}, {"a\tb\n", "\t", true},
                {"a\x7f", nullptr, true}, {"\xc3\xa9", nullptr, false}, {"", nullptr, false},
        };
        for (const auto &c : cc)
                EXPECT_EQ(string_has_cc(c.s, c.ok), c.has) << c.s;
}

TEST(Search, StreqSkipTrailingChars) {
        // Trailing characters from the set are ignored on both sides, with NULL for the set
        // meaning whitespace. In "a b" the b comes behind the blank, so that blank is not trailing
        // and the rest differs from "a". A NULL string equals another NULL but not "".
        struct {
                const char *a, *b, *ok;
                bool eq;
        } cases[] = {
                {"foo\n", "foo  ", nullptr, true}, {"foo", "foo", nullptr, true},  {"foo", "fo", nullptr, false},
                {"foo", "foox", "x", true},        {"foox", "foo", "y", false},    {" ", "", nullptr, true},
                {nullptr, nullptr, nullptr, true}, {"a", nullptr, nullptr, false}, {nullptr, "", nullptr, false},
                {"a b", "a", nullptr, false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(streq_skip_trailing_chars(c.a, c.b, c.ok), c.eq)
                        << (c.a ?: "(null)") << " / " << (c.b ?: "(null)");
}

TEST(StringExtractLine, Table) {
        struct {
                const char *s;
                size_t i;
                int r;
                const char *line; // NULL: *ret set to NULL
        } cases[] = {
                {"a\nb", 0, 1, "a"},  {"a\nb", 1, 0, "b"}, {"a\nb", 5, 0, ""}, {"abc", 0, 0, nullptr},
                {"abc", 1, 0, ""},    {"a\n", 0, 0, "a"},  {"a\n", 1, 0, ""},  {"a\nb\n", 1, 0, "b"},
                {"a\n\nc", 1, 1, ""}, {"", 0, 0, nullptr}, {"\n", 0, 0, ""},   {"a\nb\nc", 2, 0, "c"},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<char *> pret;
                EXPECT_EQ(string_extract_line(c.s, c.i, pret.put()), c.r) << c.s << " " << c.i;
                // The output must be written even when the value is NULL, so that a caller can
                // tell "use s itself" from an old value.
                ASSERT_FALSE(pret.untouched());
                Str guard{pret.take()};
                expect_str(guard.get(), c.line, std::string(c.s) + " line " + std::to_string(c.i));
        }
}

TEST(StringContainsWordStrv, Table) {
        // The empty entry at index 1 shows whether a split produces empty words. With ",", "a,,b"
        // has one between the commas and matches it; with whitespace as separator, the two blanks
        // in "foo  baz bar" count as one and do not.
        char *words[] = {const_cast<char *>("bar"), const_cast<char *>(""), const_cast<char *>("baz"), nullptr};
        struct {
                const char *s, *separators;
                int r;
                int index; // into words, -1 for NULL
        } cases[] = {
                {"foo bar", nullptr, 1, 0}, {"foo  baz bar", nullptr, 1, 2},
                {"foo", nullptr, 0, -1},    {"a,,b", ",", 1, 1},
                {"a, b", ",", 0, -1},       {"", nullptr, 0, -1},
                {"x:baz", ":", 1, 2},
        };
        // The order of words in s decides, not the order of the list: "foo  baz bar" reports "baz"
        // at index 2, although "bar" stands first in the list.
        for (const auto &c : cases) {
                vxtest::Poisoned<const char *> w;
                EXPECT_EQ(string_contains_word_strv(c.s, c.separators, words, w.put()), c.r) << c.s;
                // Compares addresses: the output is the list's own entry, not a copy, so the
                // caller must not free it. Without a match NULL is stored.
                EXPECT_EQ(w.get(), c.index < 0 ? nullptr : words[c.index]) << c.s;
                EXPECT_EQ(string_contains_word_strv(c.s, c.separators, words, nullptr), c.r) << c.s;
        }
        // A NULL list has no words and so matches nothing; it is not an error.
        EXPECT_EQ(string_contains_word_strv("bar", nullptr, nullptr, nullptr), 0);

        vxtest::Poisoned<const char *> w;
        EXPECT_EQ(string_contains_word_strv("a 'unterminated", nullptr, words, w.put()), 0)
                << "plain splitting does not look at quotes";
        EXPECT_EQ(w.take(), nullptr);

        // A trailing backslash is an extraction error: returned, and nothing stored.
        EXPECT_EQ(string_contains_word_strv("foo\\", nullptr, words, w.put()), -EINVAL);
        EXPECT_TRUE(w.untouched());
}

TEST(Version, Validity) {
        // Neither check includes the other: "1,2_3+4" passes just the first, and "~" and "^" just
        // the second. The empty string is refused as a version but accepted as a version spec.
        struct {
                const char *s;
                bool valid, spec;
        } cases[] = {
                {"1.2.3", true, true},         {"1.2-rc1", true, true}, {"1,2_3+4", true, false},
                {"1.0~rc1", false, true},      {"1.0^1", false, true},  {"", false, true},
                {"a/b", false, false},         {"1 2", false, false},   {"1.2\n", false, false},
                {"caf\xc3\xa9", false, false}, {nullptr, false, false},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(version_is_valid(c.s), c.valid) << (c.s ?: "(null)");
                EXPECT_EQ(version_is_valid_versionspec(c.s), c.spec) << (c.s ?: "(null)");
        }
        // A file name may have 255 bytes at most, so 256 digits fail on length alone though each
        // character is valid.
        std::string long_name(256, '1');
        EXPECT_FALSE(version_is_valid(long_name.c_str())) << "must be a valid file-name part";

        // Starts at 1 because strchr would find the terminating NUL for 0 and expect it to be
        // valid.
        for (int c = 1; c < 256; c++) {
                char ch = static_cast<char>(c);
                // isalnum gets the int value, not the char, since a negative char would be outside
                // its range. In the C locale it accepts just ASCII letters and digits.
                bool want = isalnum(c) || strchr("~^.-", c);
                EXPECT_EQ(is_valid_version_char(ch), want) << c;
        }
}

// Groups of equal versions in ascending order; every pair across and within groups must compare
// accordingly, which also proves antisymmetry.
TEST(Version, StrverscmpImprovedPairwise) {
        // A group's position is its rank, so a new group must go exactly where it sorts. The table
        // shows the rules: "~" sorts even before the end of the string, "1.0~rc1" before "1.0".
        // Characters without meaning such as "!" are ignored, and NULL equals "". Capitals come
        // before small letters and letters before digits. Numbers compare by value, so "1.2" is
        // below "1.10" and "010" equals "10".
        const std::vector<std::vector<const char *>> groups = {
                {"~"},
                {"~1"},
                {"", "!", nullptr},
                {"B1"},
                {"a", "a!"},
                {"b"},
                {"0", "00", "000!"},
                {"1~"},
                {"1", "01", "1!"},
                {"1-2"},
                {"1.0~rc1"},
                {"1.0", "1.00", "01.0"},
                {"1.0-1"},
                {"1.0^1"},
                {"1.0.0"},
                {"1.0.1"},
                {"1.0B"},
                {"1.0a"},
                {"1.0b"},
                {"1.1"},
                {"1.2"},
                {"1.10", "1.010"},
                {"1a"},
                {"1_2"},
                {"10", "010"},
                {"12"},
                {"13"},
                {"122"},
                {"1000", "0001000"},
        };
        for (size_t gi = 0; gi < groups.size(); gi++)
                for (size_t gj = 0; gj < groups.size(); gj++)
                        for (const char *a : groups[gi])
                                for (const char *b : groups[gj]) {
                                        int want = gi < gj ? -1 : gi > gj ? 1 : 0;
                                        // The result must be exactly -1, 0 or 1, not merely have
                                        // the right sign.
                                        EXPECT_EQ(strverscmp_improved(a, b), want)
                                                << (a ?: "(null)") << " vs " << (b ?: "(null)");
                                }
}

TEST(Version, StrverscmpImprovedSortsAList) {
        std::vector<const char *> sorted = {
                "0.9", "1.0~rc1", "1.0~rc2", "1.0", "1.0-1", "1.0^git1", "1.0.1",
                "1.1", "1.9",     "1.10",    "2",   "2.0.0", "10",
        };
        std::vector<const char *> v = sorted;
        // The fixed seed makes a failing shuffle come up again on the next run.
        std::mt19937 rng(12345);
        for (int round = 0; round < 10; round++) {
                std::shuffle(v.begin(), v.end(), rng);
                // The list has no two equal versions, so there is one correct order. std::sort
                // needs a consistent ordering and could misbehave with a comparison that
                // contradicts itself.
                std::sort(v.begin(), v.end(),
                          [](const char *a, const char *b) { return strverscmp_improved(a, b) < 0; });
                // The vectors hold pointers and compare them by address. That works because v is a
                // rearranged copy of the same pointers.
                EXPECT_EQ(v, sorted);
        }
}

TEST(Strlevenshtein, Table) {
        // Inserting, deleting, replacing and swapping two neighbours cost 1 each, and NULL counts
        // as empty. "kitten" to "sitting" takes two replacements and one insertion, "abcd" to
        // "badc" two swaps. "ca" to "abc" would take 2 if a letter could be inserted between a
        // swapped pair; as that is excluded, it takes 3.
        struct {
                const char *x, *y;
                ssize_t d;
        } cases[] = {
                {"", "", 0},
                {nullptr, nullptr, 0},
                {nullptr, "abc", 3},
                {"abc", "", 3},
                {"abc", "abc", 0},
                {"ab", "ba", 1},
                {"kitten", "sitting", 3},
                {"a", "b", 1},
                {"abc", "acb", 1},
                {"sunday", "saturday", 3},
                {"abcd", "badc", 2},
                {"ca", "abc", 3}, // the restricted form: no edit of a transposed pair
                {"status", "stat", 2},
                {"strat", "start", 1},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(strlevenshtein(c.x, c.y), c.d) << (c.x ?: "(null)") << " / " << (c.y ?: "(null)");
                EXPECT_EQ(strlevenshtein(c.y, c.x), c.d) << "symmetric";
        }

        std::string a(500, 'a'), b(500, 'b');
        // The strings have no character in common, so each of the 500 positions costs one
        // replacement.
        EXPECT_EQ(strlevenshtein(a.c_str(), b.c_str()), 500);
}

TEST(StringTableLookup, SkipsGapsAndRefusesNull) {
        static const char *const table[] = {"zero", nullptr, "two", "dup", "dup"};
        EXPECT_EQ(string_table_lookup(table, ELEMENTSOF(table), "zero"), 0);
        EXPECT_EQ(string_table_lookup(table, ELEMENTSOF(table), "two"), 2);
        // Of two equal entries the first one wins.
        EXPECT_EQ(string_table_lookup(table, ELEMENTSOF(table), "dup"), 3);
        // The gap at index 1 must not be taken for an empty string, and a NULL key, tested below,
        // must not match it either.
        EXPECT_EQ(string_table_lookup(table, ELEMENTSOF(table), ""), -EINVAL);
        EXPECT_EQ(string_table_lookup(table, ELEMENTSOF(table), "one"), -EINVAL);
        EXPECT_EQ(string_table_lookup(table, ELEMENTSOF(table), nullptr), -EINVAL);
        EXPECT_EQ(string_table_lookup(table, 2, "two"), -EINVAL) << "only n entries are looked at";
}

// Copying into fixed buffers

// A buffer with guard bytes around the usable part, to catch writes past `size`.
struct Buf {
        // Eight guard bytes come first, then the usable part, and the rest guards the end, so a
        // test may use a size of up to 24.
        char bytes[32];
        static constexpr size_t off = 8;
        // The filling also shows when nothing was written at all: the first usable byte is then
        // still '#'.
        Buf() { memset(bytes, '#', sizeof(bytes)); }
        char *get() { return bytes + off; }
        // size is the size the tested function was told, not the length of the text, so bytes
        // between the NUL and size are not checked.
        bool guards_intact(size_t size) const {
                return std::all_of(bytes, bytes + off, [](char c) { return c == '#'; }) &&
                       std::all_of(bytes + off + size, bytes + sizeof(bytes), [](char c) { return c == '#'; });
        }
};

TEST(Strxcpyx, Strnpcpy) {
        // ret is the room left, counting the byte the NUL sits in, and 0 means that the text was
        // cut. "ab" in 4 leaves 2. "abc" in 4 leaves 1, while "abcd" is cut to "abc", leaves 0 and
        // still moves the pointer by 3. With size 0 there is no room for a NUL, so nothing is
        // written, and an empty source does not count as cut.
        struct {
                size_t size;
                const char *src;
                size_t len;
                size_t ret, advance;
                bool truncated;
                const char *want; // NULL: nothing written
        } cases[] = {
                {4, "abcdef", 6, 0, 3, true, "abc"}, {4, "ab", 2, 2, 2, false, "ab"},
                {4, "abc", 3, 1, 3, false, "abc"},   {4, "abcd", 4, 0, 3, true, "abc"},
                {4, "abcdef", 2, 2, 2, false, "ab"}, {1, "a", 1, 0, 0, true, ""},
                {1, "", 0, 1, 0, false, ""},         {0, "a", 1, 0, 0, true, nullptr},
                {0, "", 0, 0, 0, false, nullptr},
        };
        for (const auto &c : cases) {
                Buf b;
                char *p = b.get();
                // Starts with the opposite of the expected value, so a function that forgets to
                // store the flag fails in either case.
                bool t = !c.truncated;
                EXPECT_EQ(strnpcpy_full(&p, c.size, c.src, c.len, &t), c.ret) << c.src << " " << c.size;
                EXPECT_EQ(p, b.get() + c.advance) << c.src << " " << c.size;
                EXPECT_EQ(t, c.truncated) << c.src << " " << c.size;
                EXPECT_TRUE(b.guards_intact(c.size)) << c.src << " " << c.size;
                if (c.want) {
                        EXPECT_STREQ(b.get(), c.want);
                } else {
                        EXPECT_EQ(b.get()[0], '#');
                }

                // The "s" form writes the same but leaves the caller's pointer alone.
                Buf b2;
                EXPECT_EQ(strnscpy_full(b2.get(), c.size, c.src, c.len, nullptr), c.ret);
                // Compares the whole arrays, guard bytes included, so both forms must have touched
                // exactly the same bytes.
                EXPECT_EQ(memcmp(b.bytes, b2.bytes, sizeof(b.bytes)), 0);
        }
}

TEST(Strxcpyx, ChainedPieces) {
        Buf b;
        char *p = b.get();
        size_t n = 10;
        // Each call returns the room left and moves p, so the next one continues on the NUL of the
        // last. From 10 the pieces leave 8, then 4, then 2.
        n = strpcpy(&p, n, "ab");
        n = strpcpyl(&p, n, "cd", "ef");
        EXPECT_EQ(n, 4U);
        EXPECT_EQ(p, b.get() + 6);
        n = strpcpyf(&p, n, "%d", 42);
        EXPECT_EQ(n, 2U);
        EXPECT_STREQ(b.get(), "abcdef42");

        bool t = false;
        // Two bytes are left: "x" takes one and the other is needed for the NUL, so "yz" is cut to
        // nothing and "w" finds no room. The flag must stay set after that.
        n = strpcpyl_full(&p, n, &t, "x", "yz", "w", nullptr);
        EXPECT_EQ(n, 0U);
        EXPECT_TRUE(t) << "truncated when any piece was";
        EXPECT_STREQ(b.get(), "abcdef42x");
        EXPECT_TRUE(b.guards_intact(10));

        Buf s;
        // Set to true beforehand, so the check below proves that a complete copy clears it.
        t = true;
        EXPECT_EQ(strscpyl_full(s.get(), 10, &t, "ab", "", "cd", nullptr), 6U);
        EXPECT_FALSE(t);
        EXPECT_STREQ(s.get(), "abcd");
        // "ab" leaves one byte of the three, which the NUL needs. "cd" is cut to nothing, and the
        // 0 reports it while the text stays terminated. These forms start at the beginning again
        // and overwrite the earlier text.
        EXPECT_EQ(strscpyl(s.get(), 3, "ab", "cd"), 0U);
        EXPECT_STREQ(s.get(), "ab");
        EXPECT_EQ(strscpy(s.get(), 4, "xyz"), 1U);
        EXPECT_STREQ(s.get(), "xyz");
        EXPECT_TRUE(s.guards_intact(10));
}

TEST(Strxcpyx, Strpcpyf) {
        // Same counting of the room left as above: "abc" in 8 leaves 5. An empty text in size 0
        // loses nothing and so is not reported as cut.
        struct {
                size_t size;
                const char *arg;
                size_t ret, advance;
                bool truncated;
        } cases[] = {
                {8, "abc", 5, 3, false}, {4, "abc", 1, 3, false}, {3, "abc", 0, 0, true}, {1, "abc", 0, 0, true},
                {0, "abc", 0, 0, true},  {0, "", 0, 0, false},    {1, "", 1, 0, false},
        };
        for (const auto &c : cases) {
                Buf b;
                char *p = b.get();
                bool t = !c.truncated;
                EXPECT_EQ(strpcpyf_full(&p, c.size, &t, "%s", c.arg), c.ret) << c.arg << " " << c.size;
                // This differs from strnpcpy_full, which moves the pointer behind the part that
                // did fit.
                EXPECT_EQ(p, b.get() + c.advance) << "a cut text does not move the pointer";
                EXPECT_EQ(t, c.truncated) << c.arg << " " << c.size;
                EXPECT_TRUE(b.guards_intact(c.size));
                if (c.size > 0) {
                        // The part that fits is still in the buffer and terminated: "abc" in size
                        // 3 leaves min(3, 2) = 2 characters, even though the pointer stays at the
                        // start. strnlen keeps the check inside the usable part should the NUL be
                        // missing.
                        EXPECT_EQ(strnlen(b.get(), c.size), std::min(strlen(c.arg), c.size - 1));
                }
        }

        // Text the C library cannot format (a non-ASCII wide character in the C locale): nothing is
        // written and the pointer stays put.
        Buf b;
        char *p = b.get();
        bool t = false;
        // A formatting error is reported in the same way as a text that does not fit: no room left
        // and the flag set.
        EXPECT_EQ(strpcpyf_full(&p, 10, &t, "%ls", L"\u00e9"), 0U);
        EXPECT_EQ(p, b.get());
        EXPECT_TRUE(t);
        // The buffer must still be a valid empty string, so a caller that ignores the result does
        // not read the filling bytes.
        EXPECT_STREQ(b.get(), "");
        EXPECT_TRUE(b.guards_intact(10));
}

} // namespace
