// The pager: which program takes the output and with what environment, secure mode, Ctrl-C while less
// runs, a real less refusing shell escapes in secure mode, and the manual viewer's command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "missing-peer.h"
#include "pager.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "terminal-util.h"

namespace {

// A stand-in pager: records its name, arguments and the variables a pager gets, then takes the input.
std::string fake_pager_script(const std::string &dir) {
        // One script serves every name, as it takes its own from $0. "started" is appended to, so
        // a second start would show as a second line. ${LESS-unset} tells an unset variable from
        // an empty one. cat has an absolute path because the tests point $PATH at the temporary
        // directory alone.
        return "#!/bin/sh\n"
               "n=${0##*/}\n"
               "{\n"
               "  printf 'argv:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
               "  echo \"LESS=${LESS-unset}\"\n"
               "  echo \"LESSCHARSET=${LESSCHARSET-unset}\"\n"
               "  echo \"LESSSECURE=${LESSSECURE-unset}\"\n"
               "} > " +
               dir + "/$n.run\n" + "echo $n >> " + dir + "/started\n" + "exec /bin/cat > " + dir + "/$n.in\n";
}

// Drops whatever the caller's environment says about pagers, so it has to run before a test sets
// its own variables. UTF-8 is forced on to make the expected charset independent of the locale; a
// case can still override it.
void clear_pager_environment() {
        for (const char *v : {"VEXMORA_PAGER", "PAGER", "VEXMORA_LESS", "VEXMORA_LESSCHARSET", "VEXMORA_PAGERSECURE",
                              "SUDO_UID", "LESS", "LESSCHARSET", "LESSSECURE", "VEXMORA_COLORS", "NO_COLOR", "COLUMNS"})
                unsetenv(v);
        setenv("VEXMORA_UTF8", "1", 1);
}

// A failed ASSERT returns from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
// The caches are reset last, since anything remembered about the earlier stdout or $TERM would no
// longer hold.
void on_terminal(const vxtest::Pty &pty) {
        ASSERT_EQ(dup2(pty.slave.get(), STDOUT_FILENO), STDOUT_FILENO);
        ASSERT_EQ(dup2(pty.slave.get(), STDERR_FILENO), STDERR_FILENO);
        setenv("TERM", "xterm", 1);
        reset_terminal_feature_caches();
}

// Does nothing when called; its address is the mark by which a test recognizes that its own
// handler is back in place.
void record_sigint(int) {}

// Passing no new action makes sigaction() a pure query, so the check itself leaves the disposition
// as it was.
bool sigint_is(void (*handler)(int)) {
        struct sigaction sa;
        return sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler == handler;
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct PagerCase {
        const char *name;
        std::vector<std::pair<const char *, const char *>> env;
        std::vector<const char *> fakes; // programs on $PATH
        PagerFlags flags;
        const char *started; // nullptr: no pager
        std::string run;     // what the started program recorded
        // Whether the process that opened the pager has SIGINT ignored while the pager runs.
        bool ignores_sigint;
};

class PagerOpen : public ::testing::TestWithParam<PagerCase> {};

TEST_P(PagerOpen, StartsTheChosenPagerWithItsEnvironment) {
        const PagerCase &c = GetParam();
        vxtest::TempDir dir("vx-pager");
        for (const char *f : c.fakes)
                dir.file(f, fake_pager_script(dir.path()), 0755);
        vxtest::Pty pty;

        // Environment, descriptors and signal handlers are changed in the child, so they don't
        // leak into other tests. The parent then reads the files the fake pager left behind.
        vxtest::run_in_child([&] {
                clear_pager_environment();
                setenv("PATH", dir.path().c_str(), 1);
                // A leftover value the pager must not inherit: the cases expect "1" in secure mode
                // and "unset" outside it.
                setenv("LESSSECURE", "stale", 1);
                for (const auto &[k, v] : c.env)
                        setenv(k, v, 1);
                ASSERT_NO_FATAL_FAILURE(on_terminal(pty));

                // Installed before the pager opens, so that the check after closing can tell a
                // restored handler from the default one.
                struct sigaction mine = {};
                mine.sa_handler = record_sigint;
                ASSERT_EQ(sigaction(SIGINT, &mine, nullptr), 0);

                pager_open(c.flags);
                pager_open(c.flags); // the running pager is kept
                EXPECT_EQ(pager_have(), c.started != nullptr);
                EXPECT_EQ(sigint_is(SIG_IGN), c.ignores_sigint);
                // With a pager running, stdout leads to it and no longer to the terminal; without
                // one it stays where it was.
                EXPECT_EQ(isatty(STDOUT_FILENO) == 1, c.started == nullptr);

                // write() bypasses the stdio buffer, so these two lines reach the pager before
                // "tail". The second shows that stderr is redirected as well.
                ASSERT_EQ(write(STDOUT_FILENO, "out\n", 4), 4);
                ASSERT_EQ(write(STDERR_FILENO, "err\n", 4), 4);
                fputs("tail", stdout); // still buffered: closing the pager flushes it in

                // Closing also succeeds when no pager was started. Afterwards both descriptors
                // must be the terminal again and SIGINT must have the handler from above, even in
                // the case where it was ignored meanwhile.
                EXPECT_EQ(pager_close(), 0);
                EXPECT_FALSE(pager_have());
                EXPECT_TRUE(isatty(STDOUT_FILENO));
                EXPECT_TRUE(isatty(STDERR_FILENO));
                EXPECT_TRUE(sigint_is(record_sigint));
        });

        if (!c.started) {
                EXPECT_FALSE(vxtest::exists(dir / "started"));
                return;
        }
        // Compared as a whole, so a second start, or another fake being tried first, would fail
        // here.
        EXPECT_EQ(vxtest::read_file(dir / "started"), std::string(c.started) + "\n");
        EXPECT_EQ(vxtest::read_file(dir / (std::string(c.started) + ".run")), c.run);
        EXPECT_EQ(vxtest::read_file(dir / (std::string(c.started) + ".in")), "out\nerr\ntail");
}

// With every candidate installed, a case shows which one is preferred, not merely which one
// exists.
const std::vector<const char *> all_fakes = {"mypager", "pager", "less", "more"};

// Mirrors the four lines the fake pager writes. Each argument there comes with a leading space and
// brackets, so argv is " [-x]" for one argument and empty for none.
std::string run_record(const std::string &argv, const std::string &less, const std::string &charset,
                       const std::string &secure) {
        return "argv:" + argv + "\nLESS=" + less + "\nLESSCHARSET=" + charset + "\nLESSSECURE=" + secure + "\n";
}

// The expected records spell out the rules. $PAGER is split at blanks with quotes and backslashes
// kept as they are, so 'a b' arrives as two arguments. Without a clear answer on secure mode, as
// under sudo or with "maybe", $PAGER is passed over and less runs; an explicit "yes" keeps the
// chosen pager but sets LESSSECURE=1. Outside secure mode "pager" comes before less. Ctrl-C is
// ignored in just one case: less running with options that lack K.
INSTANTIATE_TEST_SUITE_P(
        Cases, PagerOpen,
        ::testing::Values(
                PagerCase{"pager_cat",
                          {{"PAGER", "cat"}, {"VEXMORA_PAGERSECURE", "0"}},
                          all_fakes,
                          PagerFlags(0),
                          nullptr,
                          "",
                          false},
                PagerCase{"empty_vexmora_pager_wins",
                          {{"VEXMORA_PAGER", ""}, {"PAGER", "mypager"}, {"VEXMORA_PAGERSECURE", "0"}},
                          all_fakes,
                          PagerFlags(0),
                          nullptr,
                          "",
                          false},
                PagerCase{"disabled", {{"VEXMORA_PAGERSECURE", "0"}}, all_fakes, PAGER_DISABLE, nullptr, "", false},
                PagerCase{"trusted_pager_words_split_plainly",
                          {{"PAGER", "mypager -x 'a b' c\\d"}, {"VEXMORA_PAGERSECURE", "0"}},
                          all_fakes,
                          PagerFlags(0),
                          "mypager",
                          run_record(" [-x] ['a] [b'] [c\\d]", "FRSXMK", "utf-8", "unset"),
                          false},
                PagerCase{"trusted_pager_in_secure_mode",
                          {{"VEXMORA_PAGER", "mypager"}, {"PAGER", "more"}, {"VEXMORA_PAGERSECURE", "yes"}},
                          all_fakes,
                          PagerFlags(0),
                          "mypager",
                          run_record("", "FRSXMK", "utf-8", "1"),
                          false},
                PagerCase{"sudo_skips_environment_and_pager",
                          {{"PAGER", "mypager"}, {"SUDO_UID", "1000"}},
                          all_fakes,
                          PagerFlags(0),
                          "less",
                          run_record("", "FRSXMK", "utf-8", "1"),
                          false},
                PagerCase{"unparsable_secure_is_secure",
                          {{"PAGER", "mypager"}, {"VEXMORA_PAGERSECURE", "maybe"}},
                          all_fakes,
                          PagerFlags(0),
                          "less",
                          run_record("", "FRSXMK", "utf-8", "1"),
                          false},
                PagerCase{"fallback_order_without_secure_mode",
                          {{"VEXMORA_PAGERSECURE", "0"}, {"VEXMORA_LESSCHARSET", "latin1"}},
                          all_fakes,
                          PAGER_JUMP_TO_END,
                          "pager",
                          run_record("", "FRSXMK +G", "latin1", "unset"),
                          false},
                PagerCase{"missing_programs_skipped",
                          {{"PAGER", "mypager"}, {"VEXMORA_PAGERSECURE", "0"}, {"VEXMORA_UTF8", "0"}},
                          {"more"},
                          PagerFlags(0),
                          "more",
                          run_record("", "FRSXMK", "unset", "unset"),
                          false},
                PagerCase{"less_without_k_leaves_ctrl_c_to_less",
                          {{"VEXMORA_PAGERSECURE", "1"}, {"VEXMORA_LESS", "FRSXM"}},
                          all_fakes,
                          PagerFlags(0),
                          "less",
                          run_record("", "FRSXM", "utf-8", "1"),
                          true},
                PagerCase{"other_pager_without_k_keeps_ctrl_c",
                          {{"VEXMORA_PAGERSECURE", "0"}, {"VEXMORA_LESS", "FRSXM"}},
                          all_fakes,
                          PagerFlags(0),
                          "pager",
                          run_record("", "FRSXM", "utf-8", "unset"),
                          false}),
        [](const ::testing::TestParamInfo<PagerCase> &p) { return std::string(p.param.name); });

// Under sudo neither of the two installed programs may be used, so the output has to be passed on
// without starting one.
TEST(PagerOpen, BuiltInCopyWhenNoAllowedProgramExists) {
        vxtest::TempDir dir("vx-pager");
        for (const char *f : {"pager", "more"})
                dir.file(f, fake_pager_script(dir.path()), 0755);
        vxtest::Pty pty;

        vxtest::run_in_child([&] {
                clear_pager_environment();
                setenv("PATH", dir.path().c_str(), 1);
                setenv("SUDO_UID", "1000", 1);
                ASSERT_NO_FATAL_FAILURE(on_terminal(pty));

                pager_open(PagerFlags(0));
                EXPECT_TRUE(pager_have());
                EXPECT_FALSE(sigint_is(SIG_IGN));
                // The bar marks the end for read_until() below. A newline would be a poor mark, as
                // the terminal turns it into a carriage return and a newline.
                ASSERT_EQ(write(STDOUT_FILENO, "through the copy|", 17), 17);
                EXPECT_EQ(pager_close(), 0);
        });
        // The parent has kept the terminal open, so what the child wrote can still be read after
        // it is gone.
        EXPECT_EQ(vxtest::read_until(pty.master.get(), "|"), "through the copy|");
        EXPECT_FALSE(vxtest::exists(dir / "started"));
}

// Everything else would let "pager" start: it is on $PATH, secure mode is off and TERM is set.
// What prevents it is that stdout is a pipe.
TEST(PagerOpen, NothingWithoutATerminal) {
        vxtest::TempDir dir("vx-pager");
        dir.file("pager", fake_pager_script(dir.path()), 0755);
        vxtest::run_in_child([&] {
                clear_pager_environment();
                setenv("PATH", dir.path().c_str(), 1);
                setenv("VEXMORA_PAGERSECURE", "0", 1);
                setenv("TERM", "xterm", 1);
                int p[2];
                ASSERT_EQ(pipe(p), 0);
                ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
                // Needed after the dup2(), or an answer cached for the previous stdout could
                // decide the outcome.
                reset_terminal_feature_caches();
                pager_open(PagerFlags(0));
                EXPECT_FALSE(pager_have());
                EXPECT_EQ(pager_close(), 0);
        });
        EXPECT_FALSE(vxtest::exists(dir / "started"));
}

TEST(PagerOpen, RefusedOffTheMainThread) {
        vxtest::TempDir dir("vx-pager");
        dir.file("pager", fake_pager_script(dir.path()), 0755);
        vxtest::Pty pty;
        vxtest::run_in_child([&] {
                clear_pager_environment();
                setenv("PATH", dir.path().c_str(), 1);
                setenv("VEXMORA_PAGERSECURE", "0", 1);
                ASSERT_NO_FATAL_FAILURE(on_terminal(pty));
                // The same setup starts "pager" when opened from the main thread, so the thread is
                // what makes the difference. Joining at once means the checks below see the
                // finished attempt.
                std::thread([] { pager_open(PagerFlags(0)); }).join();
                EXPECT_FALSE(pager_have());
                EXPECT_TRUE(isatty(STDOUT_FILENO));
        });
        EXPECT_FALSE(vxtest::exists(dir / "started"));
}

// The real less, started as it is under sudo: its shell escape must be refused.
TEST(PagerOpen, RealLessRefusesShellEscapeUnderSudo) {
        if (access("/usr/bin/less", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "less is not installed";
        vxtest::TempDir dir("vx-pager");
        // The link makes less the one program on $PATH, so no other pager can be picked up in its
        // place.
        ASSERT_EQ(symlink("/usr/bin/less", (dir / "less").c_str()), 0);
        vxtest::Pty pty;
        struct winsize ws = {.ws_row = 10, .ws_col = 60, .ws_xpixel = 0, .ws_ypixel = 0};
        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);

        std::string screen;
        vxtest::run_in_new_session([&] {
                // less reads its keys from the controlling terminal, not from stdin, which carries
                // the text. Only a session leader without a terminal can acquire one, hence the
                // new session.
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                        ASSERT_EQ(dup2(pty.slave.get(), fd), fd);
                clear_pager_environment();
                setenv("PATH", dir.path().c_str(), 1);
                setenv("SUDO_UID", "1000", 1);
                setenv("TERM", "xterm", 1);
                reset_terminal_feature_caches();

                // Once less shows the first screen, ask it for a shell command, then quit.
                vxtest::ScriptedTerminal terminal(pty.master.get(), {{"line 8", "!"}, {"available", "q"}});
                pager_open(PagerFlags(0));
                ASSERT_TRUE(pager_have());
                for (int i = 1; i <= 100; i++)
                        printf("line %d\n", i);
                EXPECT_EQ(pager_close(), 0);
                // This is the answer less gives to "!" when LESSSECURE is in effect; the whole
                // screen output is printed if it is absent.
                EXPECT_NE(terminal.output().find("Command not available"), std::string::npos) << terminal.output();
        });
}

// argv is what the fake man records for the page: each argument in brackets, in order.
struct ManCase {
        const char *page;
        const char *argv;
};

// Only a parenthesized part at the very end counts as a section, and it goes in front of the name:
// "a(b)(8)" becomes "8" and "a(b)", whereas "odd(x)y" is passed on whole.
TEST(ShowManPage, SplitsTheSectionOff) {
        vxtest::TempDir dir("vx-man");
        // Appends one line per call, so the file shows the order of the calls as well as their
        // arguments. The page name "fail" makes it exit with 3.
        dir.file("man",
                 "#!/bin/sh\nprintf '[%s]' \"$@\" >> " + dir.path() + "/argv\necho >> " + dir.path() +
                         "/argv\n[ \"$1\" = fail ] && exit 3\nexit 0\n",
                 0755);
        const ManCase cases[] = {{"vexmora.unit(5)", "[5][vexmora.unit]"},
                                 {"ls", "[ls]"},
                                 {"odd(x)y", "[odd(x)y]"},
                                 {"a(b)(8)", "[8][a(b)]"}};
        vxtest::run_in_child([&] {
                setenv("PATH", dir.path().c_str(), 1);
                for (const auto &c : cases)
                        EXPECT_EQ(show_man_page(c.page, true), 0) << c.page;
                // The exit status of man is handed back unchanged.
                EXPECT_EQ(show_man_page("fail", true), 3);
                setenv("PATH", "/nonexistent", 1);
                // With no man to be found the result is 1, and nothing is added to the record.
                EXPECT_EQ(show_man_page("ls(1)", true), 1);
        });
        std::string expected;
        for (const auto &c : cases)
                expected += std::string(c.argv) + "\n";
        // Four pages and then "[fail]": the call without a man program must leave no line of its
        // own.
        EXPECT_EQ(vxtest::read_file(dir / "argv"), expected + "[fail]\n");
}

} // namespace
