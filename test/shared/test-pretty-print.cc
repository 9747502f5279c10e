// Terminal output of the tools: hyperlinks and file URLs, the cylon, progress bars, separators,
// configuration files with their drop-ins, colour conversions and the background tint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "files.h"
#include "log.h"
#include "malloc-string.h"
#include "pretty-print.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "terminal-util.h"

namespace {

using vxtest::take_string;

using Env = std::vector<std::pair<const char *, const char *>>;

// Clears what the caller's environment could contribute, then applies the case's own values in
// order, so a later entry for the same variable wins. It changes the process environment, which is
// why the tests call it in a child.
void set_env(const Env &env) {
        for (const char *v : {"VEXMORA_URLIFY", "VEXMORA_COLORS", "NO_COLOR", "COLORTERM", "COLUMNS", "TERM"})
                unsetenv(v);
        setenv("VEXMORA_UTF8", "1", 1);
        for (const auto &[k, v] : env)
                setenv(k, v, 1);
        // Has to come last: terminal features are cached, and an answer cached under the old
        // environment would otherwise outlive the new one.
        reset_terminal_feature_caches();
}

// Runs fn in a child with env set and standard output and error in a file; returns what they got.
std::string output_of(const Env &env, const std::function<void()> &fn) {
        vxtest::TempDir dir("vx-pretty-print");
        std::string out = dir / "out";
        vxtest::run_in_child([&] {
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                // dup2() does not pass on the close-on-exec flag, and both streams share one file
                // offset, so their output ends up in the order it was written.
                ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
                ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
                set_env(env);
                fn();
                // Standard output is fully buffered on a file, so the rest is flushed here while
                // the child still runs.
                fflush(stdout);
        });
        return vxtest::read_file(out);
}

// The same with standard output and error on a terminal of the given width.
std::string terminal_output_of(const Env &env, const std::function<void()> &fn) {
        vxtest::Pty pty;
        vxtest::run_in_child([&] {
                ASSERT_EQ(dup2(pty.slave.get(), STDOUT_FILENO), STDOUT_FILENO);
                ASSERT_EQ(dup2(pty.slave.get(), STDERR_FILENO), STDERR_FILENO);
                set_env(env);
                fn();
                fflush(stdout);
                // The marker goes out after standard output is flushed, which makes it the last
                // thing on the terminal. The reader needs it because a terminal whose slave is
                // still open in this process gives no end of file; its five characters are cut off
                // again below.
                fputs("|END|", stderr);
        });
        std::string s = vxtest::read_until(pty.master.get(), "|END|");
        return s.substr(0, s.size() - 5);
}

// File URLs carry the host name, so the expected ones are built from the name of the machine the
// test runs on.
std::string node_name() {
        struct utsname u;
        EXPECT_EQ(uname(&u), 0);
        return u.nodename;
}

// An OSC 8 hyperlink: one sequence opens it with the URL, the text follows, and a sequence with an
// empty URL closes it. Leaving out the second would make everything printed afterwards part of the
// link.
std::string link(const std::string &url, const std::string &text) {
        return "\033]8;;" + url + "\033\\" + text + "\033]8;;\033\\";
}

// One call and the exact bytes it must print. A null or empty text makes the URL itself the text.
struct UrlifyCase {
        const char *name;
        Env env;
        const char *url, *text;
        std::string expected;
};

class TerminalUrlify : public ::testing::TestWithParam<UrlifyCase> {};

// Output goes to a file here, so the environment alone decides: VEXMORA_URLIFY wins where it is
// set, otherwise links follow colours. A URL with control characters is not linked even when links
// are on, since an escape in it could end the sequence early.
TEST_P(TerminalUrlify, LinksOnlyWhereAllowedAndSafe) {
        const UrlifyCase &c = GetParam();
        std::string got = output_of(c.env, [&] {
                char *s = nullptr;
                ASSERT_EQ(terminal_urlify(c.url, c.text, &s), 0);
                fputs(s, stdout);
                free(s);
        });
        EXPECT_EQ(got, c.expected);
}

// The name of each case becomes part of the test name, so it has to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
        Cases, TerminalUrlify,
        ::testing::Values(
                UrlifyCase{"off_with_colors",
                           {{"VEXMORA_URLIFY", "0"}, {"VEXMORA_COLORS", "256"}},
                           "https://a/",
                           "A",
                           "A"},
                UrlifyCase{"on_without_colors",
                           {{"VEXMORA_URLIFY", "1"}, {"VEXMORA_COLORS", "off"}},
                           "https://a/",
                           "A",
                           link("https://a/", "A")},
                UrlifyCase{"colors_decide", {{"VEXMORA_COLORS", "16"}}, "https://a/", "A", link("https://a/", "A")},
                UrlifyCase{"no_colors_decide", {{"VEXMORA_COLORS", "off"}}, "https://a/", "A", "A"},
                UrlifyCase{"empty_text_shows_url",
                           {{"VEXMORA_URLIFY", "yes"}},
                           "https://a/",
                           "",
                           link("https://a/", "https://a/")},
                UrlifyCase{
                        "escape_in_url_not_linked", {{"VEXMORA_URLIFY", "1"}}, "https://a/\033]0;owned\007", "A", "A"},
                UrlifyCase{"escape_in_url_shown_escaped",
                           {{"VEXMORA_URLIFY", "1"}},
                           "x\033y\007",
                           nullptr,
                           "x\\x1by\\x07"}),
        [](const ::testing::TestParamInfo<UrlifyCase> &p) { return std::string(p.param.name); });

TEST(TerminalUrlifyPath, FileUrlsAbsoluteAndPercentEncoded) {
        vxtest::TempDir dir("vx-urlify");
        std::string host = node_name();
        vxtest::run_in_child([&] {
                // A relative path is completed with the working directory. Changing that in the
                // child leaves the other tests where they were.
                ASSERT_EQ(chdir(dir.path().c_str()), 0);
                set_env({{"VEXMORA_URLIFY", "1"}});
                char *s = nullptr;

                ASSERT_EQ(terminal_urlify_path("sub/file", nullptr, &s), 0);
                EXPECT_EQ(take_string(s), link("file://" + host + dir.path() + "/sub/file", "sub/file"));

                ASSERT_EQ(terminal_urlify_path("/a b/%c\033]8;;x\007/ü#?", "shown", &s), 0);
                // The "%" becomes %25 so that decoding gives back the original, "ü" becomes its
                // two UTF-8 bytes %C3%BC, and "#" and "?" are encoded because they would start a
                // fragment or a query. The ";" stays.
                EXPECT_EQ(take_string(s), link("file://" + host + "/a%20b/%25c%1B%5D8;;x%07/%C3%BC%23%3F", "shown"));

                // Without a text, the path is shown with its control characters escaped.
                ASSERT_EQ(terminal_urlify_path("/x\033]8;;y\007", nullptr, &s), 0);
                EXPECT_EQ(take_string(s), link("file://" + host + "/x%1B%5D8;;y%07", "/x\\x1b]8;;y\\x07"));

                // The counterpart to the cases above: none of these characters is encoded, so the
                // path must come back byte for byte.
                ASSERT_EQ(file_url_from_path("/k:e@y=v+w,(x)~.-_!$&'*", &s), 0);
                EXPECT_EQ(take_string(s), "file://" + host + "/k:e@y=v+w,(x)~.-_!$&'*");

                // Start from null so that the check below shows the failing call stored nothing.
                s = nullptr;
                EXPECT_EQ(terminal_urlify_path("", "text", &s), -EINVAL);
                EXPECT_EQ(s, nullptr);
        });
        // With links off the result is just the path, but control characters in it are still
        // escaped: the bytes of a clear-screen sequence must come out as visible text.
        std::string plain = output_of({{"VEXMORA_URLIFY", "0"}}, [] {
                char *s = nullptr;
                ASSERT_EQ(terminal_urlify_path("/etc/x", nullptr, &s), 0);
                fputs(s, stdout);
                free(s);
                ASSERT_EQ(terminal_urlify_path("/etc/\033[2J", nullptr, &s), 0);
                fputs(s, stdout);
                free(s);
        });
        EXPECT_EQ(plain, "/etc/x/etc/\\x1b[2J");
}

TEST(TerminalUrlifyMan, LinksThePage) {
        std::string got = output_of({{"VEXMORA_URLIFY", "1"}}, [] {
                char *s = nullptr;
                ASSERT_EQ(terminal_urlify_man("ls", "1", &s), 0);
                fputs(s, stdout);
                free(s);
        });
        EXPECT_EQ(got, link("man:ls(1)", "ls(1) man page"));
}

// For a width of 3 the position runs from 0 to 4, and the bright star sits in column pos - 1. At 0
// and 4 it is just outside, which leaves one dim star at the edge; at 2 it is in the middle with a
// dim one on either side.
TEST(DrawCylon, StarsAroundTheBrightOne) {
        const std::string r = ANSI_RED, h = ANSI_HIGHLIGHT_RED, n = ANSI_NORMAL;
        struct {
                unsigned pos;
                std::string plain, colored;
        } const cases[] = {
                {0, "*  ", n + r + "*  " + n},
                {1, "** ", h + "*" + n + r + "* " + n},
                {2, "***", r + "*" + h + "*" + n + r + "*" + n},
                {3, " **", " " + r + "*" + h + "*" + n},
                {4, "  *", "  " + r + "*" + n},
        };
        vxtest::run_in_child([&] {
                for (bool colors : {false, true}) {
                        // The colour switch holds for the whole process, so the loop stays in a
                        // child and sets it explicitly for both rounds.
                        log_show_color(colors);
                        for (const auto &c : cases) {
                                // Exactly the room the function asks for: the sanitizers see any byte beyond it.
                                std::vector<char> buffer(CYLON_BUFFER_EXTRA + 3 + 1);
                                draw_cylon(buffer.data(), buffer.size(), 3, c.pos);
                                EXPECT_EQ(std::string(buffer.data()), colors ? c.colored : c.plain) << c.pos;
                        }
                }
        });
}

struct ProgressCase {
        const char *name;
        Env env;
        double percentage;
        std::string expected;
};

// The string constructor with a count repeats a single char, but the bar's glyphs take three bytes
// each in UTF-8, so they are appended as strings.
std::string repeat(const std::string &s, size_t n) {
        std::string r;
        while (n-- > 0)
                r += s;
        return r;
}

// Instantiated tests are registered as Cases/ProgressBar, so the plain tests further down can use
// the suite name ProgressBar without this fixture.
class ProgressBar : public ::testing::TestWithParam<ProgressCase> {};

// On a terminal 40 columns wide with the prefix "Copying", the bar is 40 - 7 - 7 = 26 columns long.
TEST_P(ProgressBar, DrawsOnATerminal) {
        const ProgressCase &c = GetParam();
        Env env = c.env;
        // Added after the case's own entries, so the width the expected strings are computed for
        // wins over a COLUMNS in the case.
        env.emplace_back("TERM", "xterm");
        env.emplace_back("COLUMNS", "40");
        std::string got = terminal_output_of(env, [&] { draw_progress_bar("Copying", c.percentage); });
        EXPECT_EQ(got, c.expected);
}

const std::string heavy = "\u2501", dashed = "\u2504";

// The filled part has one column more than the rounded-down share of 26, at most 26: 50% gives 13
// + 1 = 14, a blank and 11 dashed, 0% gives 1, a blank and 24. Outside 0 to 100, and for NaN, no
// bar is drawn; the number sent to the terminal in the OSC 9;4 sequence is clamped, while the
// printed text shows the value as given.
INSTANTIATE_TEST_SUITE_P(
        Cases, ProgressBar,
        ::testing::Values(ProgressCase{"full",
                                       {{"VEXMORA_COLORS", "off"}},
                                       100,
                                       "\rCopying \033]9;4;1;100\033\\" + repeat(heavy, 26) + " 100%\033[K\r"},
                          ProgressCase{"half",
                                       {{"VEXMORA_COLORS", "off"}},
                                       50,
                                       "\rCopying \033]9;4;1;50\033\\" + repeat(heavy, 14) + " " + repeat(dashed, 11) +
                                               "  50%\033[K\r"},
                          ProgressCase{"last_column_left",
                                       {{"VEXMORA_COLORS", "off"}},
                                       93, // 25 of 26 columns: no room for the blank
                                       "\rCopying \033]9;4;1;93\033\\" + repeat(heavy, 25) + dashed + "  93%\033[K\r"},
                          ProgressCase{"colored",
                                       {{"VEXMORA_COLORS", "16"}},
                                       50,
                                       "\rCopying \033]9;4;1;50\033\\" ANSI_HIGHLIGHT_GREEN + repeat(heavy, 14) +
                                               ANSI_NORMAL " " + ANSI_GREY_16 + repeat(dashed, 11) +
                                               ANSI_NORMAL " " ANSI_HIGHLIGHT " 50%" ANSI_NORMAL "\033[K\r"},
                          ProgressCase{"gradient_starts_grey",
                                       {{"VEXMORA_COLORS", "24bit"}},
                                       0,
                                       "\rCopying \033]9;4;1;0\033\\" ANSI_HIGHLIGHT_GREEN "\033[38;2;84;84;84m" +
                                               heavy + ANSI_NORMAL " " ANSI_GREY_256 + repeat(dashed, 24) +
                                               ANSI_NORMAL " " ANSI_HIGHLIGHT "  0%" ANSI_NORMAL "\033[K\r"},
                          ProgressCase{"negative_reported_as_zero",
                                       {{"VEXMORA_COLORS", "off"}},
                                       -5,
                                       "\rCopying \033]9;4;1;0\033\\ -5%\033[K\r"},
                          ProgressCase{"nan_reported_as_zero",
                                       {{"VEXMORA_COLORS", "off"}},
                                       NAN,
                                       "\rCopying \033]9;4;1;0\033\\nan%\033[K\r"},
                          ProgressCase{"above_full_reported_as_full",
                                       {{"VEXMORA_COLORS", "off"}},
                                       250,
                                       "\rCopying \033]9;4;1;100\033\\250%\033[K\r"}),
        [](const ::testing::TestParamInfo<ProgressCase> &p) { return std::string(p.param.name); });

TEST(ProgressBar, NarrowAndDumbTerminalsShowThePercentageOnly) {
        // 19 columns leave 19 - 7 - 7 = 5 for the bar, too few to draw one. The terminal still
        // gets the progress sequence and the clearing to the end of the line.
        EXPECT_EQ(terminal_output_of({{"TERM", "xterm"}, {"COLUMNS", "19"}, {"VEXMORA_COLORS", "off"}},
                                     [] { draw_progress_bar_unbuffered("Copying", 10); }),
                  "\rCopying \033]9;4;1;10\033\\ 10%\033[K\r");
        // Standard output and error are a file, which counts as a dumb terminal in spite of TERM:
        // no escape sequences, just the text between carriage returns, with the percentage padded
        // to three digits.
        EXPECT_EQ(output_of({{"TERM", "xterm"}, {"COLUMNS", "80"}},
                            [] {
                                    draw_progress_bar("Copying", 100);
                                    ASSERT_EQ(draw_progress_barf(42, "%s %d", "file", 3), 0);
                            }),
                  "\rCopying 100%\r\rfile 3  42%\r");
}

// A terminal is told to drop its progress state and clear the line. Elsewhere blanks overwrite the
// old text: 4 for "Copy" and 5 for the blank and the percentage behind it.
TEST(ProgressBar, Clearing) {
        EXPECT_EQ(terminal_output_of({{"TERM", "xterm"}}, [] { clear_progress_bar("Copying"); }),
                  "\r\033]9;4;0;;\033\\\033[K\r");
        EXPECT_EQ(output_of({{"COLUMNS", "6"}},
                            [] {
                                    clear_progress_bar("Copy");
                                    clear_progress_bar_unbuffered(nullptr);
                            }),
                  "\r" + std::string(4 + 5, ' ') + "\r\r" + std::string(5, ' ') + "\r");
}

// Without colours just the newlines remain. With them, the line is a run of underlined blanks, one
// for each of the 5 columns, and the reset comes before the newline so that the underline does not
// carry over.
TEST(PrintSeparator, UnderlinedAcrossTheTerminal) {
        EXPECT_EQ(output_of({{"VEXMORA_COLORS", "off"}}, print_separator), "\n\n");
        EXPECT_EQ(output_of({{"VEXMORA_COLORS", "256"}, {"TERM", "xterm"}, {"COLUMNS", "5"}}, print_separator),
                  "\033[0;4;38:5:245m     \033[0m\n\n");
}

// A scratch root with configuration files below its /etc, /run and /usr/lib.
class ConfFilesCat : public ::testing::Test {
      protected:
        // Every test gets its own fixture object and with it an empty root, so files from one test
        // cannot show up in another.
        vxtest::TempDir root{"vx-conf-cat"};

        // The path needs a slash: everything before the last one is created as directories.
        // Returns the full path, which is what the printed headers contain.
        std::string put(const std::string &path, const std::string &content) {
                vxtest::make_dirs(root / path.substr(0, path.rfind('/')));
                return root.file(path, content);
        }

        // Links are switched off last, so the headers hold bare paths whatever the given
        // environment says. Success is expected even when there is no main file.
        std::string cat(const char *name, CatFlags flags, const Env &env = {{"VEXMORA_COLORS", "off"}}) {
                Env e = env;
                e.emplace_back("VEXMORA_URLIFY", "0");
                return output_of(e, [&] { EXPECT_EQ(conf_files_cat(root.path().c_str(), name, flags), 0); });
        }
};

// A file in /etc hides the one of the same name in /usr/lib, for the main file and for drop-ins
// alike. Drop-ins are sorted by file name and not by directory, so 10-a from /etc comes before
// 20-b from /run, and a name not ending in .conf is ignored.
TEST_F(ConfFilesCat, MainFileAndDropInsInOrder) {
        put("usr/lib/vexmora/x.conf", "[A]\nk=v\n");
        std::string etc = put("etc/vexmora/x.conf", "[A]\nk=etc\n");
        put("usr/lib/vexmora/x.conf.d/10-a.conf", "hidden\n");
        std::string a = put("etc/vexmora/x.conf.d/10-a.conf", "a\n");
        std::string b = put("run/vexmora/x.conf.d/20-b.conf", "b\n");
        put("etc/vexmora/x.conf.d/30-c.txt", "not a drop-in\n");

        EXPECT_EQ(cat("vexmora/x.conf", CatFlags(0)),
                  "# " + etc + "\n[A]\nk=etc\n\n# " + a + "\na\n\n# " + b + "\nb\n");
        EXPECT_EQ(cat("vexmora/missing.conf/", CatFlags(0)),
                  "# Main configuration file vexmora/missing.conf/ not found\n");
}

TEST_F(ConfFilesCat, CollectionsHaveNoMainFile) {
        std::string r = put("usr/lib/hevo/rules.d/50-x.rules", "ACTION==\"add\"\n");
        put("usr/lib/hevo/rules.d/60-y.conf", "skipped\n");
        // A regular file in place of one of the searched directories must be passed over without
        // failing the call.
        put("etc/hevo/rules.d", "a file where a directory could be\n");
        EXPECT_EQ(cat("hevo/rules.d", CatFlags(0)), "# " + r + "\nACTION==\"add\"\n");

        // Collections are read as ini files: the key of "ACTION==..." stands out.
        EXPECT_EQ(cat("hevo/rules.d/", CatFlags(0), {{"VEXMORA_COLORS", "16"}}),
                  ANSI_HIGHLIGHT_BLUE "# " + r +
                          ANSI_NORMAL "\n" ANSI_HIGHLIGHT_GREEN "ACTION=" ANSI_NORMAL "=\"add\"\n");

        // This collection is read from /run alone: the file in /etc has the right suffix and is
        // left out all the same.
        std::string p = put("run/vexmora/relabel-extra.d/a.relabel", "/x\n");
        put("etc/vexmora/relabel-extra.d/b.relabel", "/y\n");
        EXPECT_EQ(cat("vexmora/relabel-extra.d", CatFlags(0)), "# " + p + "\n/x\n");
}

// The directory name alone selects /etc/environment as the main file, and the drop-ins follow it
// as usual.
TEST_F(ConfFilesCat, EnvironmentHasItsMainFileOutsideTheDirectory) {
        std::string e = put("etc/environment", "A=1\n");
        std::string d = put("usr/lib/environment.d/10-b.conf", "B=2\n");
        EXPECT_EQ(cat("environment.d", CatFlags(0)), "# " + e + "\nA=1\n\n# " + d + "\nB=2\n");
}

// The sample has a section with only a comment, one given twice in a row, one at the end with
// nothing in it, an indented key and a line without "=", so the flags lead to clearly different
// output.
TEST_F(ConfFilesCat, ColoursAndBriefOutput) {
        std::string f = put("etc/vexmora/y.conf",
                            "# comment\n[Empty]\n; only a comment\n\n[Kept]\nx=1\n[Kept]\n  y = 2\nplain\n[Gone]\n");
        const std::string hdr = ANSI_HIGHLIGHT_BLUE "# " + f + ANSI_NORMAL "\n";
        const std::string cyan = ANSI_HIGHLIGHT_CYAN, green = ANSI_HIGHLIGHT_GREEN, n = ANSI_NORMAL,
                          grey = ANSI_HIGHLIGHT_GREY_16;
        Env colors = {{"VEXMORA_COLORS", "16"}};

        // Brief output drops comments and blank lines. A section header is held back until a line
        // follows it, so [Empty] and [Gone] vanish, and the repeated [Kept] is printed once. The
        // key's colour covers the indentation and the "=".
        EXPECT_EQ(cat("vexmora/y.conf", CAT_SECTION_AWARE | CAT_BRIEF, colors),
                  hdr + cyan + "[Kept]" + n + "\n" + green + "x=" + n + "1\n" + green + "  y =" + n + " 2\nplain\n");
        // In full output the blank line is coloured like a comment, which leaves a grey code
        // followed directly by a reset.
        EXPECT_EQ(cat("vexmora/y.conf", CAT_SECTION_AWARE, colors),
                  hdr + grey + "# comment" + n + "\n" + cyan + "[Empty]" + n + "\n" + grey + "; only a comment" + n +
                          "\n" + grey + n + "\n" + cyan + "[Kept]" + n + "\n" + green + "x=" + n + "1\n" + cyan +
                          "[Kept]" + n + "\n" + green + "  y =" + n + " 2\nplain\n" + cyan + "[Gone]" + n + "\n");
        // Without section awareness only comments stand out.
        EXPECT_EQ(cat("vexmora/y.conf", CAT_BRIEF, colors),
                  hdr + "[Empty]\n[Kept]\nx=1\n[Kept]\n  y = 2\nplain\n[Gone]\n");
}

TEST_F(ConfFilesCat, CatFilesStopsAtTheFirstFailure) {
        std::string a = put("x/a.conf", "a\n");
        vxtest::make_dirs(root / "dir.conf");
        std::string missing = root / "missing.conf";
        std::string dir = root / "dir.conf";

        std::string got = output_of({{"VEXMORA_COLORS", "off"}, {"VEXMORA_URLIFY", "0"}}, [&] {
                // Error messages would go to standard error, which is captured along with the
                // output, and spoil the comparison.
                log_set_max_level(LOG_NULL);
                // The list ends with a null pointer. The second a.conf behind the missing file
                // must not appear, which shows that the loop stops there.
                char *dropins[] = {a.data(), missing.data(), a.data(), nullptr};
                EXPECT_EQ(cat_files(nullptr, dropins, CatFlags(0)), -ENOENT);
                EXPECT_EQ(cat_files(dir.c_str(), nullptr, CatFlags(0)), -EISDIR);
                EXPECT_EQ(cat_files(nullptr, nullptr, CatFlags(0)), 0);
        });
        // The missing file leaves no header because it cannot be opened. The directory does, since
        // reading it fails only after its header is out.
        EXPECT_EQ(got, "# " + a + "\na\n# " + dir + "\n");
}

struct HsvCase {
        double h, s, v;
        uint8_t r, g, b;
};

// Channels are cut, not rounded: 50% of 255 is 127.5 and gives 127. The hue is taken modulo 360,
// so 960 and -480 both land on 240, blue. NaN and infinity count as hue 0.
TEST(HsvToRgb, TruncatesAndWrapsTheHue) {
        const HsvCase cases[] = {
                {0, 100, 100, 255, 0, 0},        {120, 100, 50, 0, 127, 0},   {240, 100, 100, 0, 0, 255},
                {300, 100, 100, 255, 0, 255},    {360, 100, 100, 255, 0, 0},  {960, 100, 100, 0, 0, 255},
                {-60, 100, 100, 255, 0, 255},    {-480, 100, 100, 0, 0, 255}, {NAN, 100, 100, 255, 0, 0},
                {INFINITY, 100, 100, 255, 0, 0}, {145, 0, 33, 84, 84, 84},    {30, 50, 100, 255, 191, 127},
        };
        for (const auto &c : cases) {
                // No expected channel is 1, so one that is left unwritten shows up.
                uint8_t r = 1, g = 1, b = 1;
                hsv_to_rgb(c.h, c.s, c.v, &r, &g, &b);
                // Compared as int vectors, so that a failure prints numbers instead of characters.
                EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{c.r, c.g, c.b}))
                        << c.h << " " << c.s << " " << c.v;
        }
}

// Inputs run from 0 to 1, results are degrees and percent. For 0.5, 0.25, 0 the hue is 60 * 0.25 /
// 0.5 = 30. Magenta is reported as -60 and not 300, and greys have no hue, which is NaN.
TEST(RgbToHsv, HueSaturationValue) {
        struct {
                double r, g, b, h, s, v;
        } const cases[] = {
                {1, 0, 0, 0, 100, 100},   {0, 1, 0, 120, 100, 100},    {0, 0, 1, 240, 100, 100},
                {1, 0, 1, -60, 100, 100}, {0.5, 0.25, 0, 30, 100, 50}, {0.5, 0.5, 0.5, NAN, 0, 50},
                {0, 0, 0, NAN, 0, 0},
        };
        for (const auto &c : cases) {
                double h = 7, s = 7, v = 7;
                rgb_to_hsv(c.r, c.g, c.b, &h, &s, &v);
                // NaN is unequal even to itself, so it needs its own check.
                if (isnan(c.h))
                        EXPECT_TRUE(isnan(h)) << h;
                else
                        EXPECT_DOUBLE_EQ(h, c.h);
                EXPECT_DOUBLE_EQ(s, c.s);
                EXPECT_DOUBLE_EQ(v, c.v);
        }
        // Each output may be null when the caller does not want it.
        rgb_to_hsv(1, 1, 1, nullptr, nullptr, nullptr);
}

// The result holds only the parameters of a 24-bit background colour, without the escape around
// them. White keeps full value with a quarter of saturation: 255 * 0.75 gives 191. Black gets
// value 20 and saturation 75: 51 and 51 * 0.25, cut to 12.
TEST(TerminalTintColor, FitsTheBackground) {
        struct {
                const char *background;
                double hue;
                const char *expected;
        } const cases[] = {
                {"rgb:ffff/ffff/ffff", 0, "48;2;255;191;191"}, // light: pale
                {"rgb:0000/0000/0000", 0, "48;2;51;12;12"},    // dark: saturated, value at least 20
                {"rgb:0000/0000/0000", -120, "48;2;12;12;51"},
        };
        for (const auto &c : cases) {
                vxtest::Pty pty;
                vxtest::run_in_child([&] {
                        // Standard input is needed too, because the terminal's answer to the
                        // colour query arrives there.
                        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                                ASSERT_EQ(dup2(pty.slave.get(), fd), fd);
                        set_env({{"TERM", "xterm"}});
                        // Has to exist before the call: it plays the terminal on the master side
                        // and answers the OSC 11 query for the background colour.
                        vxtest::ScriptedTerminal terminal(
                                pty.master.get(),
                                {{"\033]11;?\033\\", std::string("\033]11;") + c.background + "\007"}});
                        char *s = nullptr;
                        ASSERT_EQ(terminal_tint_color(c.hue, &s), 0);
                        EXPECT_EQ(take_string(s), c.expected);
                });
        }
        // Without colours the call must fail before it sends the query, so the captured output
        // stays empty and the pointer null.
        std::string got = output_of({{"VEXMORA_COLORS", "off"}}, [] {
                char *s = nullptr;
                EXPECT_EQ(terminal_tint_color(0, &s), -EOPNOTSUPP);
                EXPECT_EQ(s, nullptr);
        });
        EXPECT_EQ(got, "");
}

// The child keeps the cached answers away from other tests. Once "0" has been parsed it is
// remembered, so the later "1" changes nothing.
TEST(ShallTint, EnvironmentDecidesOnce) {
        vxtest::run_in_child([] {
                log_set_max_level(LOG_NULL);
                unsetenv("VEXMORA_TINT_BACKGROUND");
                unsetenv("VEXMORA_ADJUST_TERMINAL_TITLE");

                // Unparsable values count as on and are read again next time.
                setenv("VEXMORA_TINT_BACKGROUND", "perhaps", 1);
                EXPECT_TRUE(shall_tint_background());
                setenv("VEXMORA_TINT_BACKGROUND", "0", 1);
                EXPECT_FALSE(shall_tint_background());
                setenv("VEXMORA_TINT_BACKGROUND", "1", 1);
                EXPECT_FALSE(shall_tint_background());

                // An unset variable counts as on, and that answer is remembered too, so "no" comes
                // too late.
                EXPECT_TRUE(shall_set_terminal_title());
                setenv("VEXMORA_ADJUST_TERMINAL_TITLE", "no", 1);
                EXPECT_TRUE(shall_set_terminal_title());
        });
}

} // namespace
