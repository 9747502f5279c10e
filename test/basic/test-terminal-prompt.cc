// Terminals: single keys, questions and menus on standard input and output.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"
#include "terminal-util.h"

namespace {

using vxtest::Pty;

// A stream over a pipe that delivers text and then ends.
OwnedFile pipe_stream(const std::string &text) {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        // The text is written before anyone reads, so it must fit into the pipe's buffer. Closing
        // the write end afterwards is what lets the reader see the end of the stream.
        vxtest::write_all(p[1], text);
        close(p[1]);
        return OwnedFile(fdopen(p[0], "r"));
}

TEST(ReadOneChar, LinesFromPipes) {
        // One character, followed by a line end or by the end of input, is a valid reply. Longer
        // and empty lines give -EBADMSG; input that has already ended gives -EIO.
        struct {
                const char *input;
                int result;
                char c;
        } const cases[] = {
                {"y\n", 0, 'y'}, {"y", 0, 'y'}, {"yes\n", -EBADMSG, 0}, {"\n", -EBADMSG, 0}, {"", -EIO, 0},
        };
        for (const auto &c : cases) {
                OwnedFile f = pipe_stream(c.input);
                // 'z' occurs in no input and need_newline starts as true, so a changed value must
                // come from the call, and a failed call must leave got alone.
                char got = 'z';
                bool need_newline = true;
                EXPECT_EQ(read_one_char(f.get(), &got, USEC_INFINITY, &need_newline), c.result) << c.input;
                if (c.result == 0) {
                        EXPECT_EQ(got, c.c);
                        EXPECT_FALSE(need_newline);
                } else
                        EXPECT_EQ(got, 'z');
        }

        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // The write end stays open with nothing written: the reader then runs into its 10 ms
        // timeout, not into the end of input.
        OwnedFd w(p[1]);
        OwnedFile f(fdopen(p[0], "r"));
        char got;
        EXPECT_EQ(read_one_char(f.get(), &got, 10 * USEC_PER_MSEC, nullptr), -ETIMEDOUT);
}

TEST(ReadOneChar, KeysFromTerminals) {
        Pty pty;
        // A duplicate, since closing the stream would otherwise close the descriptor that pty
        // still uses. With 3 as the minimum, the standard descriptors are not taken.
        OwnedFile f(fdopen(fcntl(pty.slave.get(), F_DUPFD_CLOEXEC, 3), "r"));
        ASSERT_TRUE(f);
        struct termios before;
        ASSERT_EQ(tcgetattr(pty.slave.get(), &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON);

        // No Enter needed; the settings are back afterwards.
        vxtest::write_all(pty.master.get(), "y");
        char c = 0;
        bool need_newline = false;
        EXPECT_EQ(read_one_char(f.get(), &c, USEC_INFINITY, &need_newline), 0);
        EXPECT_EQ(c, 'y');
        // A single key brings no line break with it, so the caller is told that one is needed;
        // when the key is Enter, as below, it is not.
        EXPECT_TRUE(need_newline);
        struct termios after;
        ASSERT_EQ(tcgetattr(pty.slave.get(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);

        vxtest::write_all(pty.master.get(), "\n");
        EXPECT_EQ(read_one_char(f.get(), &c, USEC_INFINITY, &need_newline), 0);
        EXPECT_EQ(c, '\n');
        EXPECT_FALSE(need_newline);

        // The terminal settings must be put back on the timeout path as well, or line editing
        // would stay off.
        EXPECT_EQ(read_one_char(f.get(), &c, 10 * USEC_PER_MSEC, &need_newline), -ETIMEDOUT);
        ASSERT_EQ(tcgetattr(pty.slave.get(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(AnyKeyToProceed, FalseOnlyForQ) {
        vxtest::run_in_child([] {
                OwnedFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
                ASSERT_EQ(dup2(null.get(), STDOUT_FILENO), STDOUT_FILENO);
                for (auto [input, expected] :
                     {std::pair{"q\n", false}, std::pair{"x\n", true}, std::pair{"\n", true}, std::pair{"", true}}) {
                        OwnedFile f = pipe_stream(input);
                        ASSERT_EQ(dup2(fileno(f.get()), STDIN_FILENO), STDIN_FILENO);
                        // stdin is one FILE object reused over different pipes. An end-of-file
                        // mark left from the previous one could make the next read fail without
                        // looking at the new pipe.
                        clearerr(stdin);
                        EXPECT_EQ(any_key_to_proceed(), expected) << input;
                }
        });
}

TEST(AskChar, RepeatsUntilAValidReply) {
        Pty pty;
        vxtest::run_in_child([&] {
                for (int fd : {STDIN_FILENO, STDOUT_FILENO})
                        ASSERT_EQ(dup2(pty.slave.get(), fd), fd);
                setenv("VEXMORA_COLORS", "off", 1);
                // Answers cached before setenv() could otherwise still decide about colours, and
                // the scripted prompts are matched as plain text.
                reset_terminal_feature_caches();

                // A NUL byte is no reply either, even though it ends every string.
                vxtest::ScriptedTerminal terminal(pty.master.get(),
                                                  {{"Continue? ", "x"},
                                                   {"Read unexpected character", std::string(1, '\0')},
                                                   {"Read unexpected character", "y"}});
                char c = 0;
                // The reply "x" is not in "yn" and is refused, as is the NUL byte, which a plain
                // strchr() on the list would find at its end. Then "y" ends the loop.
                EXPECT_EQ(ask_char(&c, "yn", "%s? ", "Continue"), 0);
                EXPECT_EQ(c, 'y');
                terminal.output();
        });
}

TEST(AskChar, ShowsThePromptAgainWhileNobodyTypes) {
        Pty pty;
        vxtest::run_in_child([&] {
                for (int fd : {STDIN_FILENO, STDOUT_FILENO})
                        ASSERT_EQ(dup2(pty.slave.get(), fd), fd);
                setenv("VEXMORA_COLORS", "off", 1);
                reset_terminal_feature_caches();

                // Two seconds pass without a key: the prompt comes again over itself.
                vxtest::ScriptedTerminal terminal(pty.master.get(), {{"\rReady? ", ""}, {"\rReady? ", "n"}});
                char c = 0;
                // The empty reply in the script types nothing at the first prompt, so the second
                // one has to come from the repeat; "n" answers that.
                EXPECT_EQ(ask_char(&c, "yn", "Ready? "), 0);
                EXPECT_EQ(c, 'n');
                EXPECT_EQ(terminal.output(), "\rReady? \rReady? ");
        });
}

TEST(AskChar, BadLinesAndEndOfInput) {
        vxtest::run_in_child([] {
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd out_r(p[0]);
                ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
                // With this copy closed, STDOUT_FILENO is the last write end, and closing it below
                // gives read_fd() its end of input.
                close(p[1]);
                OwnedFile in = pipe_stream("yes\nn\n");
                ASSERT_EQ(dup2(fileno(in.get()), STDIN_FILENO), STDIN_FILENO);
                setenv("VEXMORA_COLORS", "256", 1);
                reset_terminal_feature_caches();

                char c = 0;
                EXPECT_EQ(ask_char(&c, "yn", "Go?"), 0);
                EXPECT_EQ(c, 'n');
                EXPECT_EQ(ask_char(&c, "yn", "Go?"), -EIO);
                // stdout is buffered when it is a pipe; text not flushed by now would be lost once
                // the descriptor is closed.
                fflush(stdout);
                close(STDOUT_FILENO);
                // Three prompts are expected: "yes" is refused with a message, "n" is accepted,
                // and the second question meets the end of input and finishes its line with a
                // newline.
                EXPECT_EQ(vxtest::read_fd(out_r.get()), "\033[0;1;39m\rGo?\033[0mBad input, please try again.\n"
                                                        "\033[0;1;39m\rGo?\033[0m"
                                                        "\033[0;1;39m\rGo?\033[0m\n");
        });
}

TEST(AskString, OneLine) {
        vxtest::run_in_child([] {
                OwnedFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
                ASSERT_EQ(dup2(null.get(), STDOUT_FILENO), STDOUT_FILENO);
                OwnedFile in = pipe_stream("hello world\nnext\n");
                ASSERT_EQ(dup2(fileno(in.get()), STDIN_FILENO), STDIN_FILENO);

                OwnedStr s;
                EXPECT_EQ(ask_string(s.put(), "Name %d: ", 1), 0);
                EXPECT_STREQ(s.get(), "hello world");
                // The second question must find the line after the first, so reading one answer
                // may not discard input already buffered in stdin.
                EXPECT_EQ(ask_string(s.put(), "Name: "), 0);
                EXPECT_STREQ(s.get(), "next");
                char *untouched = nullptr;
                EXPECT_EQ(ask_string(&untouched, "Name: "), -EIO);
                EXPECT_EQ(untouched, nullptr);
        });
}

// Runs show_menu() with LINES=24, the keys as standard input, and returns what it printed, line by line.
std::vector<std::string> menu_output(size_t n, unsigned n_columns, const std::string &keys) {
        std::vector<std::string> lines_out;
        vxtest::TempDir dir{"test-terminal"};
        // A file carries the output back, because memory changed in the child is not seen by the
        // parent.
        std::string out_path = dir / "out";
        vxtest::run_in_child([&] {
                OwnedFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                ASSERT_EQ(dup2(out.get(), STDOUT_FILENO), STDOUT_FILENO);
                OwnedFile in = pipe_stream(keys);
                ASSERT_EQ(dup2(fileno(in.get()), STDIN_FILENO), STDIN_FILENO);
                setenv("LINES", "24", 1);
                // The size may be cached from before LINES was set.
                columns_lines_cache_reset();

                OwnedStrv entries;
                for (size_t i = 1; i <= n; i++)
                        ASSERT_GE(strv_extend(inout(entries), ("entry" + std::to_string(i)).c_str()), 0);
                EXPECT_EQ(show_menu(entries.get(), n_columns, 10, 50), 0);
                fflush(stdout);
        });
        std::istringstream s(vxtest::read_file(out_path));
        for (std::string l; std::getline(s, l);)
                lines_out.push_back(l);
        return lines_out;
}

TEST(ShowMenu, ColumnsFilledTopToBottom) {
        std::vector<std::string> out = menu_output(10, 3, "");
        // 10 entries in 3 columns need 4 rows, rounded up from 3.33. The columns hold 1-4, 5-8 and
        // 9-10, so the first row shows 1, 5 and 9 and the last one has no third cell. A cell is a
        // right-aligned number, ") " and the text padded to 10 characters.
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], "   1) entry1       5) entry5       9) entry9    ");
        EXPECT_EQ(out[3], "   4) entry4       8) entry8    ");
}

TEST(ShowMenu, PausesAfterEachScreen) {
        const std::string pause = "-- Press any key to proceed --";
        // The first pause follows row index 20, the next ones every 23 rows; "q" ends the menu.
        std::vector<std::string> out = menu_output(100, 1, "x\nq\n");
        // 21 entries, a pause, 23 more entries and the pause that "q" answers make 46 lines; entry
        // 44 is at index 44 because the one pause before it takes up a line.
        ASSERT_EQ(out.size(), 46u);
        EXPECT_EQ(out[20], "  21) entry21   ");
        EXPECT_EQ(out[21], pause);
        EXPECT_EQ(out[44], "  44) entry44   ");
        EXPECT_EQ(out[45], pause);

        // Without keys the menu runs to its end.
        out = menu_output(30, 1, "");
        // 30 entries plus one pause. The end of input counts as consent to go on, and the second
        // pause, due after entry 44, is not reached.
        ASSERT_EQ(out.size(), 31u);
        EXPECT_EQ(out[21], pause);
        EXPECT_EQ(out[30], "  30) entry30   ");
}

TEST(BackspaceChars, ErasesCells) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        OwnedFd rd(p[0]), wr(p[1]);
        // A cell is erased by stepping back, overwriting with a blank and stepping back again.
        // Zero cells and a negative descriptor are successes that write nothing, so the final
        // output holds exactly three such groups.
        EXPECT_EQ(backspace_chars(wr.get(), 3), 0);
        EXPECT_EQ(backspace_chars(wr.get(), 0), 0);
        EXPECT_EQ(backspace_chars(-EBADF, 3), 0);
        wr.reset();
        EXPECT_EQ(vxtest::read_fd(rd.get()), "\b \b\b \b\b \b");
}

} // namespace
