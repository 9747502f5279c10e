// Tests for ellipsizing to display columns, tab and colour-sequence stripping and line cutting.
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "alloc-util.h"
#include "death-text.h"
#include "ellipsize.h"
#include "missing-peer.h"
#include "owned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "utf8.h"

namespace {

using Str = OwnedStr;

std::string ell(const std::string &s, size_t width, unsigned percent) {
        Str r{ellipsize_mem(s.data(), s.size(), width, percent)};
        if (!r)
                throw std::runtime_error("ellipsize_mem failed");
        return r.get();
}

// Columns of text on screen: colour sequences stripped first, then counted per character.
size_t columns(const std::string &s) {
        char *b = strdup(s.c_str());
        size_t n = s.size();
        if (!strip_tab_ansi(&b, &n, nullptr))
                throw std::runtime_error("strip_tab_ansi failed");
        Str owned{b};
        return utf8_console_width(b);
}

// The locale's answer is decided once per process, so every locale runs in its own child.
void in_locale(const char *locale, const std::string &locpath, const std::function<void()> &fn) {
        vxtest::run_in_child([&] {
                ASSERT_EQ(unsetenv("VEXMORA_UTF8"), 0);
                if (!locpath.empty()) {
                        ASSERT_EQ(setenv("LOCPATH", locpath.c_str(), 1), 0);
                }
                ASSERT_EQ(setenv("LC_ALL", locale, 1), 0);
                ASSERT_NE(setlocale(LC_ALL, ""), nullptr) << locale;
                fn();
        });
}

struct Case {
        const char *s;
        size_t width;
        unsigned percent;
        const char *expected;
};

// Cases whose result does not depend on the locale: non-ASCII or sequence-bearing text always uses "…".
const Case column_cases[] = {
        {"中文中文", 5, 0, "…中文"},
        {"中文中文", 5, 100, "中文…"},
        {"中文中文", 4, 50, "…文"},
        {"中文中文", 8, 50, "中文中文"},
        {"aé中bcdefgh", 6, 50, "aé…fgh"},
        // Fits on screen although longer in bytes.
        {"\e[1mabc\e[0m", 3, 50, "\e[1mabc\e[0m"},
        // Colour before the cut and reset after it are both kept, around the tail.
        {"\e[1mabcdefghij\e[0m", 5, 50, "\e[1mab…ij\e[0m"},
        {"0123\e[31m456789\e[0mabcd", 7, 50, "012…\e[31m\e[0mbcd"},
        // ESC followed by "x" starts no sequence: one column of its own.
        {"\ex\xc3\xa9"
         "0123456789",
         5, 100,
         "\ex\xc3\xa9"
         "0…"},
        {"\xc3\xa9"
         "0123456789\ex",
         5, 0, "…89\ex"},
        // A sequence alone reaches the end: unchanged.
        {"\xc3\xa9\e[0m", 1, 100, "\xc3\xa9\e[0m"},
};

TEST(EllipsizeMem, ColumnsInUtf8Locale) {
        in_locale("C.UTF-8", "", [] {
                for (const auto &c : column_cases) {
                        SCOPED_TRACE(testing::Message() << c.s << " " << c.width << " " << c.percent);
                        std::string r = ell(c.s, c.width, c.percent);
                        EXPECT_EQ(r, c.expected);
                        EXPECT_LE(columns(r), c.width);
                }
        });
}

TEST(EllipsizeMem, AsciiInUtf8Locale) {
        in_locale("C.UTF-8", "", [] {
                const Case cases[] = {
                        {"0123456789", 5, 50, "01…89"},
                        {"0123456789", 5, 0, "…6789"},
                        {"0123456789", 5, 100, "0123…"},
                        {"0123456789", 10, 50, "0123456789"},
                        {"0123456789", 1, 50, "…"},
                        {"0123456789", 2, 50, "0…"},
                        {"0123456789", 0, 50, ""},
                        // ESC "x" starts nothing: still ASCII, rounded as ASCII.
                        {"\ex0123456789", 4, 50, "\ex…9"},
                        {"", 3, 50, ""},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << c.width << " " << c.percent);
                        EXPECT_EQ(ell(c.s, c.width, c.percent), c.expected);
                }
                // Only old_length bytes count, and SIZE_MAX copies them.
                EXPECT_EQ(ell(std::string("abcdef", 3), SIZE_MAX, 50), "abc");
                OwnedStr e{ellipsize("0123456789", 5, 50)};
                EXPECT_STREQ(e.get(), "01…89");
        });
}

// A real single-byte locale, built privately and found through LOCPATH.
class EllipsizeLatin1 : public testing::Test {
      protected:
        static void SetUpTestSuite() {
                if (access("/usr/bin/localedef", X_OK) != 0 && access("/usr/sbin/localedef", X_OK) != 0)
                        return;
                dir_ = new vxtest::TempDir("ellipsize-locale");
                std::string cmd =
                        "localedef -i en_US -f ISO-8859-1 " + dir_->path() + "/en_US.ISO-8859-1 >/dev/null 2>&1";
                int r = system(cmd.c_str());
                struct stat st;
                built_ = r != -1 && stat((dir_->path() + "/en_US.ISO-8859-1").c_str(), &st) == 0;
        }
        static void TearDownTestSuite() {
                delete dir_;
                dir_ = nullptr;
        }
        void SetUp() override {
                if (!built_)
                        VX_SKIP_MISSING_PEER() << "localedef is missing or could not build en_US.ISO-8859-1";
        }
        static inline vxtest::TempDir *dir_ = nullptr;
        static inline bool built_ = false;
};

TEST_F(EllipsizeLatin1, AsciiUsesThreeDots) {
        in_locale("en_US.ISO-8859-1", dir_->path(), [] {
                ASSERT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");
                const Case cases[] = {
                        {"0123456789", 7, 50, "01...89"},     {"0123456789", 7, 0, "...6789"},
                        {"0123456789", 7, 100, "0123..."},    {"0123456789", 1, 50, "."},
                        {"0123456789", 2, 50, ".."},          {"0123456789", 3, 50, "..."},
                        {"0123456789", 10, 50, "0123456789"}, {"\ex0123456789", 7, 50, "\ex...89"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << c.width << " " << c.percent);
                        std::string r = ell(c.s, c.width, c.percent);
                        EXPECT_EQ(r, c.expected);
                        EXPECT_LE(r.size(), c.width);
                }
                // Text that is not ASCII is measured in columns and gets the UTF-8 ellipsis all the same.
                for (const auto &c : column_cases) {
                        SCOPED_TRACE(c.s);
                        EXPECT_EQ(ell(c.s, c.width, c.percent), c.expected);
                }
        });
}

TEST(EllipsizeMem, Failures) {
        // A lead byte promising more bytes than the text holds, and a broken sequence, do not decode.
        for (const std::string &s : {std::string("abcdefgh\xe4\xb8", 10),
                                     std::string("\xe4"
                                                 "abcdefgh"),
                                     std::string("\xc3\xa9"
                                                 "abcdefgh\xe4")}) {
                SCOPED_TRACE(s);
                EXPECT_EQ(ellipsize_mem(s.data(), s.size(), 3, 100), nullptr);
        }
        // The bytes behind old_length are never looked at: a cut-off character does not decode.
        const char full[] = "ab\xe4\xb8\xad";
        EXPECT_EQ(ellipsize_mem(full, 4, 1, 100), nullptr);
}

TEST(EllipsizeMemDeathTest, BadPercentAndNullText) {
        EXPECT_DEATH(ellipsize_mem("abc", 3, 2, 101), vxtest::assertion_failed("percent <= 100"));
        EXPECT_DEATH(ellipsize_mem(nullptr, 0, 2, 50), vxtest::assertion_failed("s"));
}

struct StripCase {
        std::string in;
        std::string out;
        size_t hl[2]; // highlight offsets in
        size_t hl_out[2];
};

TEST(StripTabAnsi, Table) {
        const StripCase cases[] = {
                {"plain", "plain", {0, 5}, {0, 5}},
                // A tab becomes 8 spaces and moves what follows it by 7.
                {"a\tb\tc", "a        b        c", {1, 3}, {1, 10}},
                {"\t", "        ", {0, 1}, {0, 8}},
                // Colour sequences go, offsets stay as they were.
                {"\e[1;31mred\e[0m x", "red x", {7, 14}, {7, 14}},
                {"\e[m", "", {0, 0}, {0, 0}},
                // Hyperlinks, ended by BEL or by ESC backslash.
                {"\e]8;;http://x\aLink\e]8;;\e\\!", "Link!", {0, 30}, {0, 30}},
                // Carriage returns go before a line feed and at the end, stay elsewhere.
                {"a\r\r\nb\r\rc\r", "a\nb\r\rc", {0, 0}, {0, 0}},
                // An ESC at the end, or followed by a character that starts nothing, is written back.
                {"ab\e", "ab\e", {0, 3}, {0, 4}},
                {"\ex", "\ex", {0, 2}, {0, 3}},
                // Unfinished sequences: the introducer is written back, the rest read again as text.
                {"\e[12", "\e[12", {0, 4}, {0, 6}},
                {"\e[1x\tz", "\e[1x        z", {0, 5}, {0, 14}},
                {"\e]8;\tq", "\e]8;        q", {0, 5}, {0, 14}},
                {"\e]8;\e[1m!", "\e]8;!", {0, 9}, {0, 11}},
                {"\e]abc", "\e]abc", {1, 5}, {3, 7}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.in));
                char *b = strdup(c.in.c_str());
                size_t n = c.in.size(), hl[2] = {c.hl[0], c.hl[1]};
                char *r = strip_tab_ansi(&b, &n, hl);
                Str owned{b};
                ASSERT_EQ(r, b);
                EXPECT_EQ(std::string(b, n), c.out);
                EXPECT_EQ(strlen(b), n);
                EXPECT_EQ(hl[0], c.hl_out[0]);
                EXPECT_EQ(hl[1], c.hl_out[1]);
        }
}

TEST(StripTabAnsi, LengthAndHighlightOptional) {
        // Without a size the text ends at its NUL; with one, embedded NULs are text.
        char *b = strdup("x\ty");
        ASSERT_NE(strip_tab_ansi(&b, nullptr, nullptr), nullptr);
        Str o1{b};
        EXPECT_STREQ(b, "x        y");

        const std::string in("a\0\e[1mb", 7);
        char *c = (char *) malloc(in.size() + 1);
        memcpy(c, in.c_str(), in.size() + 1);
        size_t n = in.size();
        ASSERT_NE(strip_tab_ansi(&c, &n, nullptr), nullptr);
        Str o2{c};
        EXPECT_EQ(std::string(c, n), std::string("a\0b", 3));
}

TEST(StripTabAnsiDeathTest, NullBuffer) {
        char **null_buf = nullptr;
        EXPECT_DEATH(strip_tab_ansi(null_buf, nullptr, nullptr), vxtest::assertion_failed("ibuf"));
        char *null_text = nullptr;
        EXPECT_DEATH(strip_tab_ansi(&null_text, nullptr, nullptr), vxtest::assertion_failed("*ibuf"));
}

TEST(StringTruncateLines, Table) {
        struct {
                const char *s;
                size_t n;
                const char *out;
                int r;
        } cases[] = {
                {"", 0, "", 0},
                {"", 3, "", 0},
                {"abc", 0, "", 1},
                {"abc", 1, "abc", 0},
                {"a\nb\nc", 2, "a\nb", 1},
                {"a\nb\nc", 3, "a\nb\nc", 0},
                {"a\nb\n", 2, "a\nb", 0},
                {"a\nb\n\n\n", 2, "a\nb", 0},
                {"a\n\n\nb", 3, "a", 1},
                {"a\n\n\n", 2, "a", 0},
                {"\n\nx", 2, "", 1},
                {"a\n\nb", 5, "a\n\nb", 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(c.s) << " " << c.n);
                char *out = nullptr;
                EXPECT_EQ(string_truncate_lines(c.s, c.n, &out), c.r);
                Str o{out};
                EXPECT_STREQ(out, c.out);
        }
}

} // namespace
