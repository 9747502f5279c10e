// Password prompting: the line editor on a pseudo-terminal, the kernel keyring cache in a fresh session keyring,
// the sources in their order, the agent protocol with agents on the sandbox's /run, the boot splash's exchange
// with a stand-in on its socket name in the sandbox's network namespace, and the terminal agent child.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ask-password.h"
#include "ask-password-sandbox.h"
#include "environment.h"
#include "fd-util.h"
#include "files.h"
#include "glyph-util.h"
#include "keyring-util.h"
#include "log-capture.h"
#include "poisoned.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "socket-util.h"
#include "strv.h"
#include "terminal-util.h"

namespace {

using vxtest::Pty;
using Answers = std::vector<std::string>;

// Questions and their sockets appear here unless ASK_PASSWORD_USER is set. The agent tests list it
// after a call to see that nothing stays behind, whether the call was answered, cancelled or timed
// out.
constexpr char kDir[] = "/run/vexmora/ask-password";
constexpr char kPressTab[] = "(press TAB for no echo) ";
// One step back, a blank over the character, one step back again: each occurrence on the screen
// erases one column, so counting it counts erased characters.
constexpr char kBackspace[] = "\b \b";

// The prompting calls take an absolute CLOCK_MONOTONIC time, not a duration. A plain 0 in its
// place does not count as long past: the QuestionFile case that passes 0 still waits for its
// reply.
usec_t deadline(usec_t in = 30 * USEC_PER_SEC) {
        return now(CLOCK_MONOTONIC) + in;
}

// The answers of a call, erased and freed.
Answers take(char **l) {
        // A NULL list gives no answers, so callers can use this after a failed call as well. The
        // list is consumed: its strings are wiped before they are freed, and l must not be used
        // afterwards.
        Answers v;
        for (char **i = l; i && *i; i++)
                v.emplace_back(*i);
        strv_free_erase(l);
        return v;
}

// Starting from an empty vector rather than NULL means that no answers at all still make a valid
// list, which PushesMerge passes on purpose.
OwnedStrv strv_of(const Answers &v) {
        OwnedStrv l{strv_new(nullptr)};
        for (const auto &s : v)
                EXPECT_GE(strv_extend(inout(l), s.c_str()), 0);
        return l;
}

size_t count(const std::string &s, std::string_view what) {
        size_t n = 0;
        // The search resumes behind the match, so matches do not overlap: "\b \b\b \b" counts as
        // two erasures, not three.
        for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + what.size()))
                n++;
        return n;
}

using vxtest::add_user_key;
using vxtest::cached;
using vxtest::in_askpw_sandbox;

// ---- The kernel keyring ----

void push(const std::string &key, const Answers &answers, AskPasswordFlags flags = ASK_PASSWORD_PUSH_CACHE) {
        // The result is 0 even when nothing is stored: calls without the push flag, without
        // answers or with a zero cache timeout all pass through this check. Whether a key exists
        // has to be asked with cached().
        OwnedStrv l = strv_of(answers);
        EXPECT_EQ(add_to_keyring_and_log(key.c_str(), flags, l.get()), 0);
}

// A process of its own that pushes answers to the cache when told to: the push of another program.
class Pusher {
      public:
        // The child is forked at once and then blocks on the pipe, so go() costs a single write
        // and the push can be timed to the moment when a prompt is already waiting.
        Pusher(const std::string &key, const Answers &answers) {
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd rd(p[0]);
                wr_.reset(p[1]);
                pid_ = fork();
                EXPECT_GE(pid_, 0);
                if (pid_ == 0) {
                        // The child must drop its own copy of the write end. Otherwise the pipe
                        // would never reach its end, and if go() were not called the child would
                        // block forever and the destructor with it.
                        wr_.reset();
                        char c;
                        if (read(rd.get(), &c, 1) == 1)
                                push(key, answers);
                        // Ending the process here keeps the child from returning into the test
                        // body, where it would run the remaining checks a second time.
                        vxtest::exit_child(0);
                }
        }
        ~Pusher() {
                // Closing first releases a child that was never told to push: its read returns 0
                // and it exits without pushing. Only then can the wait finish.
                wr_.reset();
                int status;
                EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        }
        void go() { EXPECT_EQ(write(wr_.get(), "p", 1), 1); }

      private:
        OwnedFd wr_;
        pid_t pid_;
};

// ---- The terminal ----

std::string read_to_end(int fd) {
        std::string got;
        for (;;) {
                // A hangup also ends the poll, without POLLIN set, so revents is not looked at and
                // read() decides what happened. The 30 seconds apply to each wait for output, not
                // to the whole screen.
                struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
                int r = poll(&p, 1, 30000);
                if (r < 0 && errno == EINTR)
                        continue;
                // Running into the limit means that somebody still holds the program's side open.
                // It is reported as a failure, but what was read is returned so that the caller's
                // comparisons can show it.
                if (r <= 0) {
                        ADD_FAILURE() << "the terminal was not closed";
                        return got;
                }
                char buf[4096];
                ssize_t l = read(fd, buf, sizeof(buf));
                if (l < 0 && errno == EINTR)
                        continue;
                if (l <= 0) // EIO once the program's side is closed
                        return got;
                got.append(buf, l);
        }
}

struct Typed {
        int r = 0;
        Answers answers;
        std::string screen; // everything the prompt wrote
};

// ask_password_tty() on a pseudo-terminal. Once `after` is on the screen, terminal() acts on the master side (it
// types, or removes the flag file, …). The terminal's settings must be back as they were afterwards, whatever
// the outcome.
Typed run_prompt(const std::function<void(int master)> &terminal, AskPasswordFlags flags,
                 const AskPasswordRequest *req = nullptr, const char *flag_file = nullptr, usec_t until = deadline(),
                 const std::string &after = "Password: ") {
        // The prompt blocks its caller, so a second thread plays the person at the terminal. That
        // thread alone writes t.screen and this one the other fields, which is why the screen may
        // be read only after the join.
        Pty pty;
        struct termios before, restored;
        EXPECT_EQ(tcgetattr(pty.slave.get(), &before), 0);

        Typed t;
        std::thread side([&] {
                // Acting only once the prompt is visible matters: input sent earlier could meet
                // the terminal while it still has its own echo and line editing, and would then
                // show up on the screen in a different form.
                t.screen = vxtest::read_until(pty.master.get(), after);
                terminal(pty.master.get());
                t.screen += read_to_end(pty.master.get());
        });
        char **l = nullptr;
        t.r = ask_password_tty(pty.slave.get(), req, until, flags, flag_file, &l);
        t.answers = take(l);
        EXPECT_EQ(tcgetattr(pty.slave.get(), &restored), 0);
        // The reader ends when the last descriptor of the program's side is closed, so this has to
        // come before the join; the other way round the join would sit out the 30 second limit. It
        // also has to come after tcgetattr(), which needs the descriptor.
        pty.slave.reset();
        side.join();

        // Local flags, input flags and control characters are compared one by one. These are what
        // a prompt has to change to read key by key, and settings left changed would leave the
        // user's shell without echo.
        EXPECT_EQ(restored.c_lflag, before.c_lflag);
        EXPECT_EQ(restored.c_iflag, before.c_iflag);
        EXPECT_EQ(memcmp(restored.c_cc, before.c_cc, sizeof(before.c_cc)), 0);
        EXPECT_TRUE(t.screen.ends_with("\r\n")) << "a newline ends the prompt";
        return t;
}

std::function<void(int)> type(std::string input) {
        // The text is captured by value, since the action runs later on another thread, when the
        // caller's temporary may be gone.
        return [input](int master) { vxtest::write_all(master, input); };
}

TEST(AskPasswordTty, LineEditing) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // Which character stands for a hidden one depends on the environment, so it is
                // asked for instead of written down.
                const std::string bullet = special_glyph(SPECIAL_GLYPH_BULLET);
                // Without the terminating NUL the hint has 24 characters, so removing it takes 24
                // erasures. That is the base to which the cases add the characters they erase
                // themselves.
                constexpr size_t hint = sizeof(kPressTab) - 1; // erased with the first key
                const std::string del = "\x7f", ctrl_u = "\x15", ae = "\xc3\xa4", euro = "\xe2\x82\xac",
                                  smile = "\xf0\x9f\x98\x80";
                // The counts cover the whole screen, including what was erased later. In
                // "backspace", abc and d draw 4 bullets, and 24 columns of hint plus the c make 25
                // erasures. For "ctrl-u", four characters of 7 bytes are drawn and taken back, and
                // the x afterwards makes the fifth bullet. A backspace as the very first key
                // switches the display off, just as TAB does; the next one finds nothing to erase
                // and rings. In silent mode TAB is an ordinary character of the answer.
                struct {
                        const char *what;
                        std::string input;
                        AskPasswordFlags flags;
                        int r;
                        Answers answers;
                        size_t bullets, erased, bells;
                        bool no_echo;
                } const cases[] = {
                        {"backspace", "abc" + del + "d\n", {}, 0, {"abd"}, 4, hint + 1, 0, false},
                        {"ctrl-h", "ab\bc\n", {}, 0, {"ac"}, 3, hint + 1, 0, false},
                        {"first silences, then rings", del + del + "x\n", {}, 0, {"x"}, 0, hint, 1, true},
                        {"rings once empty", "a" + del + del + "\n", {}, 0, {""}, 1, hint + 1, 1, false},
                        {"tab", "ab\tc\n", {}, 0, {"abc"}, 2, hint + 2, 0, true},
                        {"silent tab", "a\tb\n", ASK_PASSWORD_SILENT, 0, {"a\tb"}, 0, 0, 0, false},
                        {"ctrl-u", ae + "b" + euro + "d" + ctrl_u + "x\n", {}, 0, {"x"}, 5, hint + 4, 0, false},
                        {"ctrl-u per invalid byte", "a\xff" + ctrl_u + "x\n", {}, 0, {"x"}, 2, hint + 2, 0, false},
                        {"a whole code point", "a" + ae + del + "\n", {}, 0, {"a"}, 2, hint + 1, 0, false},
                        {"one invalid byte", "ab\xc3" + del + "\n", {}, 0, {"ab"}, 2, hint + 1, 0, false},
                        {"bullets", ae + euro + smile + "\n", {}, 0, {ae + euro + smile}, 3, hint, 0, false},
                        {"empty", "\n", {}, 0, {""}, 0, hint, 0, false},
                        {"carriage return", "pw\r", {}, 0, {"pw"}, 2, hint, 0, false},
                        {"NUL", std::string("pw\0more\n", 8), {}, 0, {"pw"}, 2, hint, 0, false},
                        {"ctrl-d", "ab\x04", {}, -ECANCELED, {}, 2, hint, 0, false},
                        {"echo", "ab\n", ASK_PASSWORD_ECHO, 0, {"ab"}, 0, 0, 0, false},
                        {"silent", "ab" + del + "\n", ASK_PASSWORD_SILENT, 0, {"a"}, 0, 0, 0, false},
                        // The 2049th byte rings and is not kept.
                        {"full", std::string(2048, 'x') + "y\n", {}, 0, {std::string(2048, 'x')}, 2048, hint, 1, false},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        Typed t = run_prompt(type(c.input), c.flags);
                        EXPECT_EQ(t.r, c.r);
                        EXPECT_EQ(t.answers, c.answers);
                        EXPECT_EQ(count(t.screen, bullet), c.bullets) << t.screen;
                        EXPECT_EQ(count(t.screen, kBackspace), c.erased) << t.screen;
                        EXPECT_EQ(count(t.screen, "\a"), c.bells) << t.screen;
                        // The opening parenthesis is part of the pattern on purpose: the hint
                        // itself contains "no echo) ", but not "(no echo) ".
                        EXPECT_EQ(t.screen.find("(no echo) ") != std::string::npos, c.no_echo) << t.screen;
                        // The hint is expected exactly when neither echo nor silent was asked for,
                        // as TAB would have nothing to switch off in those modes.
                        EXPECT_EQ(t.screen.find(kPressTab) != std::string::npos,
                                  !(c.flags & (ASK_PASSWORD_ECHO | ASK_PASSWORD_SILENT)));
                }

                // Comparing the whole screen shows each typed byte once. If the terminal's own
                // echo were still on, ab would appear twice.
                Typed echo = run_prompt(type("ab\xc3\xa4\n"), ASK_PASSWORD_ECHO);
                EXPECT_EQ(echo.screen, "Password: ab\xc3\xa4\r\n");
                Typed skipped = run_prompt(type("\x04"), ASK_PASSWORD_SILENT);
                EXPECT_EQ(skipped.screen, "Password: (skipped)\r\n");
        });
}

TEST(AskPasswordTty, PromptColorsAndMessage) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // Color codes stand around the visible text, never inside "Password: ", so
                // run_prompt() can wait for the same text in all cases. The 256 and 24bit settings
                // share one grey for the hint. In silent and echo mode there is no hint, and the
                // reset follows the prompt directly.
                struct {
                        const char *colors; // $VEXMORA_COLORS, NULL: $NO_COLOR
                        AskPasswordFlags flags;
                        std::string start;
                } const cases[] = {
                        {nullptr, {}, "Password: (press TAB for no echo) "},
                        {"16", {}, "\033[0;1;39mPassword: \033[0;90m(press TAB for no echo) \033[0m"},
                        {"256", {}, "\033[0;1;39mPassword: \033[0;38;5;245m(press TAB for no echo) \033[0m"},
                        {"24bit", {}, "\033[0;1;39mPassword: \033[0;38;5;245m(press TAB for no echo) \033[0m"},
                        {"16", ASK_PASSWORD_SILENT, "\033[0;1;39mPassword: \033[0m"},
                        {"256", ASK_PASSWORD_ECHO, "\033[0;1;39mPassword: \033[0m"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.colors ? c.colors : "no colors");
                        // Both variables are cleared and just one is set again, so a row cannot
                        // inherit the other's choice. Without a colors value NO_COLOR becomes "1".
                        vxtest::set_environment({"NO_COLOR", "VEXMORA_COLORS"},
                                                {{c.colors ? "VEXMORA_COLORS" : "NO_COLOR", c.colors ?: "1"}});
                        // What the terminal can do is remembered after the first look, so without
                        // this reset all rows would be drawn like the first one.
                        reset_terminal_feature_caches();
                        Typed t = run_prompt(type("\n"), c.flags);
                        // Only the beginning is compared, because the erasure of the hint and the
                        // final newline follow on the same screen.
                        EXPECT_TRUE(t.screen.starts_with(c.start)) << t.screen;
                }

                vxtest::set_environment({"VEXMORA_COLORS"}, {{"NO_COLOR", "1"}});
                reset_terminal_feature_caches();
                // A message replaces the word Password entirely and gets one space after it. The
                // default text to wait for would never appear, hence "disk: " as the last
                // argument.
                AskPasswordRequest req = {.message = "Passphrase for disk:"};
                Typed t = run_prompt(type("\n"), ASK_PASSWORD_ECHO, &req, nullptr, deadline(), "disk: ");
                EXPECT_EQ(t.screen, "Passphrase for disk: \r\n");
        });
}

TEST(AskPasswordTty, LockGlyph) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // Whether emoji are shown is decided once per process.
                for (AskPasswordFlags flags : {AskPasswordFlags{}, ASK_PASSWORD_HIDE_EMOJI})
                        vxtest::run_in_child([flags] {
                                // Forcing emoji on leaves the flag as the only difference between
                                // the two children.
                                setenv("VEXMORA_EMOJI", "1", 1);
                                Typed t = run_prompt(type("\n"), flags | ASK_PASSWORD_ECHO);
                                // Hiding the emoji also removes the space behind it, so the line
                                // starts with the P of Password.
                                EXPECT_EQ(t.screen, flags ? "Password: \r\n" : "\xf0\x9f\x94\x90 Password: \r\n");
                        });
        });
}

TEST(AskPasswordTty, EndsWithoutAnAnswer) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // The terminal's side does nothing, so only the limit of 100 ms can end the
                // prompt. run_prompt() still checks that a newline was written and that the
                // settings were put back.
                Typed late = run_prompt([](int) {}, {}, nullptr, nullptr, deadline(100 * USEC_PER_MSEC));
                EXPECT_EQ(late.r, -ETIME);

                vxtest::write_file("/run/flag", "");
                // The flag file is removed once the prompt is on the screen, so this covers the
                // watch on it and not the check at the start, which the call with /run/none covers
                // below.
                Typed gone = run_prompt([](int) { ASSERT_EQ(unlink("/run/flag"), 0); }, {}, nullptr, "/run/flag");
                EXPECT_EQ(gone.r, -ENOENT);

                char **l = nullptr;
                // A flag file that never existed ends the call before any terminal is needed. The
                // two calls after it show the errors that tell the reasons apart: -ENOEXEC for a
                // headless caller, -EUNATCH when the terminal was ruled out. The list stays NULL
                // in all three.
                EXPECT_EQ(ask_password_tty(-EBADF, nullptr, deadline(), {}, "/run/none", &l), -ENOENT);
                EXPECT_EQ(ask_password_tty(-EBADF, nullptr, deadline(), ASK_PASSWORD_HEADLESS, nullptr, &l), -ENOEXEC);
                EXPECT_EQ(ask_password_tty(-EBADF, nullptr, deadline(), ASK_PASSWORD_NO_TTY, nullptr, &l), -EUNATCH);
                EXPECT_EQ(l, nullptr);
        });
}

TEST(AskPasswordTty, WithoutTerminalReadsStandardInput) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                for (std::string input : {"secret\n", "no newline"})
                        vxtest::run_in_new_session([&] {
                                // A new session has no controlling terminal: /dev/tty cannot be opened.
                                int p[2];
                                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                                vxtest::write_all(p[1], input);
                                // Closing the write end puts the end of the input behind the text.
                                // The case without a newline depends on it, since the reader would
                                // otherwise keep waiting for more.
                                close(p[1]);
                                // The copy made by dup2() does not inherit close-on-exec and takes
                                // the place of standard input. The original read end is redundant
                                // after that.
                                ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
                                close(p[0]);
                                char **l = nullptr;
                                EXPECT_EQ(ask_password_tty(-EBADF, nullptr, deadline(), {}, nullptr, &l), 0);
                                // One final newline ends the answer and is not part of it; input
                                // that ends without one is taken whole.
                                std::string want = input.ends_with('\n') ? input.substr(0, input.size() - 1) : input;
                                EXPECT_EQ(take(l), Answers{want});
                        });
        });
}

TEST(AskPasswordTty, CacheAndPush) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // A cached answer is returned without a prompt.
                add_user_key("vxtest-cached", std::string("a\0b", 3));
                AskPasswordRequest req = {.keyring = "vxtest-cached"};
                Pty pty;
                char **l = nullptr;
                EXPECT_EQ(ask_password_tty(pty.slave.get(), &req, deadline(), ASK_PASSWORD_ACCEPT_CACHED, nullptr, &l),
                          0);
                EXPECT_EQ(take(l), (Answers{"a", "b"}));
                // With a zero timeout the poll only looks. Had the prompt been drawn, its text
                // would be waiting on the master side.
                struct pollfd p = {.fd = pty.master.get(), .events = POLLIN, .revents = 0};
                EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing was shown";

                // Another program's push answers a prompt that waits for the cache.
                AskPasswordRequest wake = {.keyring = "vxtest-wake"};
                // The process exists before run_prompt() starts its thread and pushes when the
                // prompt is visible. Nothing is typed, so the two answers can only have come
                // through the cache, which the prompt must look up again when it is woken.
                Pusher pusher("vxtest-wake", {"p1", "p2"});
                Typed t = run_prompt([&](int) { pusher.go(); }, ASK_PASSWORD_ACCEPT_CACHED, &wake);
                EXPECT_EQ(t.r, 0);
                EXPECT_EQ(t.answers, (Answers{"p1", "p2"}));

                // A typed answer is pushed with the push flag only.
                AskPasswordRequest typed = {.keyring = "vxtest-typed"};
                // The same request is used twice. Without the push flag the typed answer must not
                // reach the cache, and the lookup that follows would show it if it did.
                EXPECT_EQ(run_prompt(type("one\n"), {}, &typed).answers, Answers{"one"});
                EXPECT_EQ(cached("vxtest-typed"), std::nullopt);
                EXPECT_EQ(run_prompt(type("two\n"), ASK_PASSWORD_PUSH_CACHE, &typed).answers, Answers{"two"});
                EXPECT_EQ(cached("vxtest-typed"), "two");

                // Touching a flag file does not ask a cache the request may not use.
                vxtest::write_file("/run/flag", "");
                // By now the cache holds "two" under this key. Changing the flag file's mode wakes
                // the prompt without removing the file, and as the flags do not accept cached
                // answers, it must keep waiting for the typed "pw". Getting "two" would mean that
                // the wakeup had read the cache.
                Typed touched = run_prompt(
                        [](int master) {
                                ASSERT_EQ(chmod("/run/flag", 0600), 0);
                                vxtest::write_all(master, "pw\n");
                        },
                        {}, &typed, "/run/flag");
                EXPECT_EQ(touched.r, 0);
                EXPECT_EQ(touched.answers, Answers{"pw"});
        });
}

TEST(AskPasswordTty, AutoPromptsOnTheControllingTerminal) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                vxtest::run_in_new_session([] {
                        // The terminal hangs up when its master closes at the end.
                        signal(SIGHUP, SIG_IGN);
                        Pty pty;
                        // Taking a controlling terminal needs a session leader that has none,
                        // which is what the new session provides.
                        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                        // Standard input and /dev/tty now lead to the same terminal, so the prompt
                        // meets this one by either way.
                        ASSERT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
                        std::thread side([&] {
                                // The hint is the last part of the prompt, so its arrival shows
                                // that the prompt has been written completely.
                                vxtest::read_until(pty.master.get(), kPressTab);
                                vxtest::write_all(pty.master.get(), "typed\n");
                        });
                        char **l = nullptr;
                        // The agent is ruled out, so an answer has to come from the terminal. The
                        // -EUNATCH expected for the same flags without a terminal is checked in
                        // NothingUsableTouchesNothing.
                        EXPECT_EQ(ask_password_auto(nullptr, deadline(), ASK_PASSWORD_NO_AGENT, &l), 0);
                        side.join();
                        EXPECT_EQ(take(l), Answers{"typed"});
                });
        });
}

// ---- The keyring cache ----

TEST(AskPasswordKeyring, Lookup) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                add_user_key("vxtest-two", std::string("a\0b", 3));
                add_user_key("vxtest-trailing", std::string("a\0", 2));
                // Answers are stored with NUL bytes between them, and one NUL at the end does not
                // make another, empty answer: "a\0" is just {"a"}. The third case has a key but no
                // permission to use it and gives -EUNATCH, whereas a key that is missing gives
                // -ENOKEY; callers can tell "not asked" from "not there".
                struct {
                        const char *key;
                        AskPasswordFlags flags;
                        int r;
                        Answers answers;
                } const cases[] = {
                        {"vxtest-two", ASK_PASSWORD_ACCEPT_CACHED, 0, {"a", "b"}},
                        {"vxtest-trailing", ASK_PASSWORD_ACCEPT_CACHED, 0, {"a"}},
                        {"vxtest-two", {}, -EUNATCH, {}},
                        {"vxtest-missing", ASK_PASSWORD_ACCEPT_CACHED, -ENOKEY, {}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.key);
                        AskPasswordRequest req = {.keyring = c.key};
                        // The list starts with a value that is not NULL, so a failing call that
                        // writes even NULL to it is noticed.
                        vxtest::Poisoned<char **> l;
                        EXPECT_EQ(ask_password_keyring(&req, c.flags, l.put()), c.r);
                        if (c.r == 0)
                                EXPECT_EQ(take(l.take()), c.answers);
                        else
                                EXPECT_TRUE(l.untouched());
                }

                // The cache answers on its own only when neither terminal nor agent will be used.
                AskPasswordRequest req = {.keyring = "vxtest-two"};
                char **l = nullptr;
                EXPECT_EQ(ask_password_auto(&req, deadline(), ASK_PASSWORD_ACCEPT_CACHED | ASK_PASSWORD_NO_AGENT, &l),
                          0);
                EXPECT_EQ(take(l), (Answers{"a", "b"}));
                // An agent query with cached answers allowed looks in the cache before it
                // publishes anything, as the empty directory checked below confirms. No agent runs
                // in this test, so a question would otherwise wait for the time limit.
                EXPECT_EQ(ask_password_agent(&req, deadline(), ASK_PASSWORD_ACCEPT_CACHED, &l), 0);
                EXPECT_EQ(take(l), (Answers{"a", "b"}));
                EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{}) << "no question was published";
        });
}

TEST(AskPasswordKeyring, PushesMerge) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                push("vxtest-merge", {"a", "b"});
                // Merging keeps the order of what is cached and appends only what is new: {a, b}
                // with {b, c, a, d} gives a, b, c, d. The stored form is 7 bytes, with separators
                // but no NUL at the end.
                push("vxtest-merge", {"b", "c", "a", "d"});
                EXPECT_EQ(cached("vxtest-merge"), std::string("a\0b\0c\0d", 7));

                // Two reasons for storing nothing share one key: first answers without the push
                // flag, then the flag without answers. The second must not create an empty key
                // either.
                push("vxtest-unpushed", {"a"}, ASK_PASSWORD_ACCEPT_CACHED);
                push("vxtest-unpushed", {});
                EXPECT_EQ(cached("vxtest-unpushed"), std::nullopt);

                // A push wakes whoever watches the directory.
                struct stat before = vxtest::lstat_of(kDir);
                // Nonblocking is needed for the check further down that expects no event; a
                // blocking read would wait there without end.
                OwnedFd in(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
                ASSERT_GE(inotify_add_watch(in.get(), kDir, IN_ATTRIB), 0);
                push("vxtest-merge", {"e"});
                EXPECT_GT(read(in.get(), std::string(4096, 0).data(), 4096), 0) << "the directory was touched";
                // The touch serves only to raise the attribute event, so the directory's mode has
                // to be the same as before.
                EXPECT_EQ(vxtest::lstat_of(kDir).st_mode, before.st_mode);

                // Answers cached already add nothing, and the watchers are left alone.
                push("vxtest-merge", {"e", "a"});
                // Since e and a are both cached, the merged list equals the old one. The empty
                // queue shows that prompts waiting on the directory are not woken for nothing.
                EXPECT_EQ(read(in.get(), std::string(4096, 0).data(), 4096), -1) << "touched for no new answer";
                EXPECT_EQ(cached("vxtest-merge"), std::string("a\0b\0c\0d\0e", 9));

                setenv("XDG_RUNTIME_DIR", "/run/user-rt", 1);
                // The user flag moves the touch to the directory below XDG_RUNTIME_DIR and creates
                // it if necessary. The key itself is stored either way.
                push("vxtest-user", {"u"}, ASK_PASSWORD_PUSH_CACHE | ASK_PASSWORD_USER);
                EXPECT_EQ(cached("vxtest-user"), "u");
                EXPECT_TRUE(vxtest::exists("/run/user-rt/vexmora/ask-password"));
                unsetenv("XDG_RUNTIME_DIR");
                push("vxtest-nouser", {"u"}, ASK_PASSWORD_PUSH_CACHE | ASK_PASSWORD_USER);
                EXPECT_EQ(cached("vxtest-nouser"), "u") << "without a user directory only the touch is left out";
        });
}

// Runs fn while the calls of system call nr whose argument arg equals value are held for a seccomp listener and
// answered by answer() on a thread that was running before. stop() makes one more such call once fn is done, for
// which answer() sets *last.
void with_held_calls(long nr, int arg, uint64_t value,
                     const std::function<int64_t(const vxtest::SeccompCall &, bool *last)> &answer,
                     const std::function<void()> &fn, const std::function<void()> &stop) {
        // The pipe hands the listener's number to the server thread. Threads of one process share
        // their descriptors, so the plain int is enough and no descriptor passing is needed.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd rd(p[0]), wr(p[1]);
        // The thread has to exist before the filter does. A seccomp filter applies to the thread
        // that installs it and to threads started later, so this one's own system calls are not
        // held and it can answer while the installing thread is stopped.
        std::thread server([&] {
                int listener;
                // A short read means that no listener came: the pipe was closed after a failed
                // installation, and there is nothing to serve.
                if (read(rd.get(), &listener, sizeof(listener)) != sizeof(listener))
                        return;
                // One call is served per round. The loop ends only when answer() recognizes the
                // extra call made by stop(), because the thread cannot know by itself when fn has
                // finished.
                for (bool last = false; !last;) {
                        int r = vxtest::serve_seccomp_call(
                                listener, [&](const vxtest::SeccompCall &call) { return answer(call, &last); });
                        if (r < 0) {
                                ADD_FAILURE() << "serving: " << strerror(-r);
                                return;
                        }
                }
        });
        int listener = vxtest::install_seccomp_listener(nr, arg, value);
        if (listener < 0) {
                // Closing the write end ends the thread's read. Without it the join would wait
                // forever, and leaving without the join would terminate the program when the
                // thread object is destroyed.
                wr.reset();
                server.join();
                FAIL() << "no seccomp listener: " << strerror(-listener);
        }
        // The descriptor is owned from here to the end of the function, so it is closed only after
        // the server has been joined and no longer uses it.
        OwnedFd l(listener);
        EXPECT_EQ(write(wr.get(), &listener, sizeof(listener)), static_cast<ssize_t>(sizeof(listener)));
        fn();
        // stop() must make a call that the filter matches, otherwise the thread waits for another
        // one and the join does not return.
        stop();
        server.join();
}

TEST(AskPasswordKeyring, TimeoutVariable) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // The kernel takes whole seconds, so 1500ms is rounded up to 2, while
                // keyring_cache_timeout() still reports the exact 1500 ms. Infinity sets no
                // timeout and keeps the key; 0 means that no key is stored at all. A value that
                // cannot be parsed is logged and the default of 150 seconds applies.
                struct {
                        const char *value; // NULL: unset
                        usec_t timeout;
                        std::vector<uint64_t> timeouts;
                        bool key;
                        const char *logged;
                } const cases[] = {
                        {nullptr, 150 * USEC_PER_SEC, {150}, true, nullptr},
                        {"90", 90 * USEC_PER_SEC, {90}, true, nullptr},
                        {"2min", 120 * USEC_PER_SEC, {120}, true, nullptr},
                        {"1500ms", 1500 * USEC_PER_MSEC, {2}, true, nullptr}, // whole seconds, rounded up
                        {"infinity", USEC_INFINITY, {}, true, nullptr},
                        {"0", 0, {}, false, nullptr},
                        {"soon",
                         150 * USEC_PER_SEC,
                         {150},
                         true,
                         "Invalid value in $VEXMORA_ASK_PASSWORD_KEYRING_TIMEOUT_SEC, ignoring: soon"},
                };
                for (const auto &c : cases)
                        vxtest::run_in_child([&] {
                                SCOPED_TRACE(c.value ? c.value : "unset");
                                // A session keyring of its own, without the keys of the cases before.
                                ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0), 0);
                                if (c.value)
                                        setenv("VEXMORA_ASK_PASSWORD_KEYRING_TIMEOUT_SEC", c.value, 1);
                                // The timeouts the push sets, then one of our own that ends the watch.
                                constexpr uint64_t kStop = 4242;
                                std::string log;
                                std::vector<uint64_t> seen;
                                // Only keyctl calls whose first argument is KEYCTL_SET_TIMEOUT are
                                // held; for those, argument 2 is the number of seconds. The 4242
                                // of our own call is in none of the cases, which makes it usable
                                // as the end mark.
                                with_held_calls(
                                        SYS_keyctl, 0, KEYCTL_SET_TIMEOUT,
                                        [&](const vxtest::SeccompCall &call, bool *last) {
                                                *last = call.args[2] == kStop;
                                                if (!*last)
                                                        seen.push_back(call.args[2]);
                                                // Continuing lets the kernel run the call after it
                                                // was noted, so the key really gets its timeout and
                                                // the test only listens.
                                                return vxtest::kSeccompCallContinue;
                                        },
                                        [&] { log = vxtest::capture_log([] { push("vxtest-timeout", {"t"}); }); },
                                        [] {
                                                // A separate key takes the end mark, so the key
                                                // under test does not get a timeout of 4242 seconds.
                                                key_serial_t k = add_user_key("vxtest-stop", "x");
                                                syscall(SYS_keyctl, KEYCTL_SET_TIMEOUT, k, kStop, 0, 0);
                                        });
                                // The comparison is exact, so a second call to set the timeout for
                                // a single push would fail here just like a missing one.
                                EXPECT_EQ(seen, c.timeouts);
                                EXPECT_EQ(cached("vxtest-timeout").has_value(), c.key);
                                if (c.logged) {
                                        EXPECT_LOGGED(log, c.logged);
                                }
                                if (c.key) {
                                        EXPECT_LOGGED(log, "Added key to kernel keyring as ");
                                }
                                EXPECT_EQ(keyring_cache_timeout(), c.timeout);
                        });
        });
}

// Where a push puts its key. Keyrings beyond the fresh session keyring are never touched: the pushes to the
// user's keyrings are held for a seccomp listener and answered without running, and a user namespace of its own
// gives the sandbox user keyrings of its own besides.
TEST(AskPasswordKeyring, PushDestination) {
        vxtest::SandboxOptions opts;
        opts.user_ns = true;
        in_askpw_sandbox(
                [](vxtest::Sandbox &) {
                        // These three keyrings belong to the child or its fresh session, so the
                        // pushes are carried out for real and looked up afterwards in the very
                        // keyring that was named.
                        struct {
                                const char *value;
                                key_serial_t keyring;
                        } const found[] = {
                                {"session", KEY_SPEC_SESSION_KEYRING},
                                {"process", KEY_SPEC_PROCESS_KEYRING},
                                {"thread", KEY_SPEC_THREAD_KEYRING},
                        };
                        for (const auto &c : found)
                                vxtest::run_in_child([&] {
                                        SCOPED_TRACE(c.value);
                                        setenv("VEXMORA_ASK_PASSWORD_KEYRING_TYPE", c.value, 1);
                                        // A new answer each time: one already cached would add nothing.
                                        push("vxtest-where", {c.value});
                                        // The search starts at the expected keyring and not at the
                                        // default ones, so a key put elsewhere is not found. A
                                        // serial number means success, -1 means no key.
                                        EXPECT_GE(syscall(SYS_keyctl, KEYCTL_SEARCH, c.keyring, "user", "vxtest-where",
                                                          0),
                                                  0)
                                                << strerror(errno);
                                });

                        vxtest::run_in_child([] {
                                // A keyring of our own, linked into the session keyring, gives a
                                // serial number to configure. It shows that the variable takes the
                                // number of an existing keyring besides the fixed words.
                                long ring = syscall(SYS_add_key, "keyring", "vxtest-ring", nullptr, 0,
                                                    static_cast<long>(KEY_SPEC_SESSION_KEYRING));
                                ASSERT_GE(ring, 0) << strerror(errno);
                                setenv("VEXMORA_ASK_PASSWORD_KEYRING_TYPE", std::to_string(ring).c_str(), 1);
                                push("vxtest-where", {"ring"});
                                EXPECT_GE(syscall(SYS_keyctl, KEYCTL_SEARCH, ring, "user", "vxtest-where", 0), 0);
                        });

                        // A value of -3 would be the kernel's own id for the session keyring, but
                        // only positive serial numbers are taken. It is logged and the user
                        // keyring is used, as for a word that is not known and for an unset
                        // variable.
                        struct {
                                const char *value; // NULL: unset
                                key_serial_t keyring;
                                const char *logged;
                        } const held[] = {
                                {nullptr, KEY_SPEC_USER_KEYRING, nullptr},
                                {"user", KEY_SPEC_USER_KEYRING, nullptr},
                                {"user-session", KEY_SPEC_USER_SESSION_KEYRING, nullptr},
                                {"group", KEY_SPEC_GROUP_KEYRING, nullptr},
                                {"-3", KEY_SPEC_USER_KEYRING,
                                 "Invalid value in $VEXMORA_ASK_PASSWORD_KEYRING_TYPE, ignoring: -3"},
                                {"somewhere", KEY_SPEC_USER_KEYRING,
                                 "Invalid value in $VEXMORA_ASK_PASSWORD_KEYRING_TYPE, ignoring: somewhere"},
                        };
                        for (const auto &c : held)
                                vxtest::run_in_child([&] {
                                        SCOPED_TRACE(c.value ? c.value : "unset");
                                        // A NULL value leaves the variable unset, so the first row
                                        // tests the default without inheriting a setting from the
                                        // environment.
                                        vxtest::set_environment({"VEXMORA_ASK_PASSWORD_KEYRING_TYPE"},
                                                                {{"VEXMORA_ASK_PASSWORD_KEYRING_TYPE", c.value}});
                                        // The pushes are answered with a serial of our choosing, the last of our own.
                                        std::vector<std::string> held_keys;
                                        std::string log;
                                        // Argument 4 of add_key is the destination keyring. The
                                        // special ids are negative 32-bit numbers and arrive
                                        // sign-extended, so -4 has to be compared as
                                        // 0xfffffffffffffffc; the step through int64_t produces
                                        // that.
                                        with_held_calls(
                                                SYS_add_key, 4, static_cast<uint64_t>(static_cast<int64_t>(c.keyring)),
                                                [&](const vxtest::SeccompCall &call, bool *last) {
                                                        // The pointer can be read directly because the
                                                        // serving thread shares the caller's memory, and the
                                                        // caller is stopped until its answer arrives, so the
                                                        // description cannot go away meanwhile.
                                                        held_keys.emplace_back(
                                                                reinterpret_cast<const char *>(call.args[1]));
                                                        *last = held_keys.back() == "vxtest-stop";
                                                        // Returning a number instead of continuing means
                                                        // that the kernel never runs the call and no key is
                                                        // created. The value is 2147418112 in decimal, the
                                                        // serial that the log line below has to contain.
                                                        return int64_t{0x7fff0000};
                                                },
                                                [&] {
                                                        log = vxtest::capture_log(
                                                                [] { push("vxtest-where", {"held"}); });
                                                },
                                                [&] {
                                                        syscall(SYS_add_key, "user", "vxtest-stop", "x", 1,
                                                                static_cast<long>(c.keyring));
                                                });
                                        // Exactly one push and the end mark, in that order. A push
                                        // to a different keyring would not match the filter and
                                        // would be missing here.
                                        EXPECT_EQ(held_keys, (std::vector<std::string>{"vxtest-where", "vxtest-stop"}));
                                        if (c.logged) {
                                                EXPECT_LOGGED(log, c.logged);
                                        }
                                        EXPECT_LOGGED(log, "Added key to kernel keyring as 2147418112.");
                                });
                },
                opts);
}

TEST(AskPasswordKeyring, RefusedKeyCallsMeanNoKey) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                add_user_key("vxtest-refused", "cached");
                // Errors that mean keys are blocked or not supported count as "nothing cached", so
                // a restricted environment can still prompt. EACCES is not among them and is
                // passed on. The key is stored beforehand, so -ENOKEY cannot stem from its
                // absence.
                struct {
                        int error;
                        int r;
                } const cases[] = {
                        {EPERM, -ENOKEY},        {ENOSYS, -ENOKEY},      {EOPNOTSUPP, -ENOKEY},
                        {EAFNOSUPPORT, -ENOKEY}, {ENOPROTOOPT, -ENOKEY}, {ESOCKTNOSUPPORT, -ENOKEY},
                        {ENOTTY, -ENOKEY},       {EACCES, -EACCES},
                };
                for (const auto &c : cases)
                        vxtest::run_in_child([&] {
                                SCOPED_TRACE(strerror(c.error));
                                // A seccomp filter cannot be removed again, so each error gets a
                                // process of its own.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_request_key, .error = c.error}}),
                                          0);
                                AskPasswordRequest req = {.keyring = "vxtest-refused"};
                                char **l = nullptr;
                                EXPECT_EQ(ask_password_keyring(&req, ASK_PASSWORD_ACCEPT_CACHED, &l), c.r);
                                // After -ENOKEY the search goes on to the next source; with
                                // terminal and agent both ruled out that ends in -EUNATCH. Any
                                // other error of the cache ends the search and is returned
                                // unchanged.
                                EXPECT_EQ(ask_password_auto(&req, deadline(),
                                                            ASK_PASSWORD_ACCEPT_CACHED | ASK_PASSWORD_NO_TTY |
                                                                    ASK_PASSWORD_NO_AGENT,
                                                            &l),
                                          c.r == -ENOKEY ? -EUNATCH : c.r);
                                EXPECT_EQ(l, nullptr);
                        });

                // A refused push is logged and leaves the typed answer alone.
                vxtest::run_in_child([] {
                        // Lookup and storing are refused together. The failed lookup must lead to
                        // the prompt and the failed push only to a log line, so the typed answer
                        // still arrives with result 0.
                        ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_request_key, .error = EPERM},
                                                                  {.nr = SYS_add_key, .error = EPERM}}),
                                  0);
                        AskPasswordRequest req = {.keyring = "vxtest-refused"};
                        std::string log = vxtest::capture_log([&] {
                                Typed t = run_prompt(type("typed\n"),
                                                     ASK_PASSWORD_ACCEPT_CACHED | ASK_PASSWORD_PUSH_CACHE, &req);
                                EXPECT_EQ(t.r, 0);
                                EXPECT_EQ(t.answers, Answers{"typed"});
                        });
                        EXPECT_LOGGED(log, "Failed to add password to kernel keyring: Operation not permitted");
                });
        });
}

// ---- Choosing the source ----

TEST(AskPasswordAuto, Sources) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                vxtest::make_dirs("/run/creds");
                vxtest::write_file("/run/creds/two", std::string("a\0b", 3));
                vxtest::write_file("/run/creds/trailing", std::string("x\0", 2));
                vxtest::write_file("/run/creds/empty", "");
                // Ruling out terminal and agent leaves the credential as the only source, so
                // -EUNATCH means that it gave no answer.
                constexpr AskPasswordFlags none = ASK_PASSWORD_NO_TTY | ASK_PASSWORD_NO_AGENT;
                // A credential has the same form as a cached key: NUL bytes separate the answers,
                // and one at the end adds none. An empty file is logged and passed over instead of
                // counting as an empty password. The headless flag changes the final error to
                // -ENOEXEC, also after an empty credential.
                struct {
                        const char *credential;
                        AskPasswordFlags flags;
                        int r;
                        Answers answers;
                        bool empty_logged;
                } const cases[] = {
                        {"two", none, 0, {"a", "b"}, false},
                        {"trailing", none, 0, {"x"}, false},
                        {"empty", none, -EUNATCH, {}, true},
                        {"missing", none, -EUNATCH, {}, false},
                        {"bad/name", none, -EUNATCH, {}, true},
                        {"two", none | ASK_PASSWORD_NO_CREDENTIAL, -EUNATCH, {}, false},
                        {"empty", ASK_PASSWORD_NO_TTY | ASK_PASSWORD_HEADLESS, -ENOEXEC, {}, true},
                };
                setenv("CREDENTIALS_DIRECTORY", "/run/creds", 1);
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.credential);
                        AskPasswordRequest req = {.credential = c.credential};
                        char **l = nullptr;
                        std::string log =
                                vxtest::capture_log([&] { EXPECT_EQ(ask_password_auto(&req, 0, c.flags, &l), c.r); });
                        EXPECT_EQ(take(l), c.answers);
                        EXPECT_EQ(log.find("Found an empty password in credential.") != std::string::npos,
                                  c.empty_logged)
                                << log;
                }

                unsetenv("CREDENTIALS_DIRECTORY");
                AskPasswordRequest req = {.credential = "two"};
                char **l = nullptr;
                // Without the directory variable the credential named "two" cannot be located.
                // That is treated like a missing source, not as an error of its own.
                EXPECT_EQ(ask_password_auto(&req, 0, none, &l), -EUNATCH);
                EXPECT_EQ(l, nullptr);
        });
}

TEST(AskPasswordAuto, NothingUsableTouchesNothing) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // Every key call would fail loudly.
                vxtest::run_in_child([] {
                        // EBADE is an error that none of the expected results uses. If any of the
                        // three key calls were made, it would surface in place of -EUNATCH.
                        ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_request_key, .error = EBADE},
                                                                  {.nr = SYS_add_key, .error = EBADE},
                                                                  {.nr = SYS_keyctl, .error = EBADE}}),
                                  0);
                        vxtest::Poisoned<char **> l;
                        EXPECT_EQ(ask_password_auto(nullptr, deadline(), ASK_PASSWORD_NO_AGENT, l.put()), -EUNATCH);
                        AskPasswordRequest req = {.keyring = "vxtest-none"};
                        // The push flag alone is no reason to look into the cache, since there is
                        // no answer to store. The lookup needs ASK_PASSWORD_ACCEPT_CACHED, which
                        // is not set here.
                        EXPECT_EQ(ask_password_auto(&req, deadline(), ASK_PASSWORD_NO_AGENT | ASK_PASSWORD_PUSH_CACHE,
                                                    l.put()),
                                  -EUNATCH);
                        EXPECT_TRUE(l.untouched());
                        EXPECT_FALSE(vxtest::exists("/run/vexmora"));
                });

                struct {
                        const char *what;
                        // The four calls differ in their parameters, so each is wrapped to take
                        // just the output. The result has to be the same for all: -ENOEXEC with
                        // the list not written.
                        std::function<int(char ***)> call;
                } const headless[] = {
                        {"auto", [](char ***l) { return ask_password_auto(nullptr, 0, ASK_PASSWORD_HEADLESS, l); }},
                        {"agent", [](char ***l) { return ask_password_agent(nullptr, 0, ASK_PASSWORD_HEADLESS, l); }},
                        {"splash",
                         [](char ***l) {
                                 return ask_password_plymouth(nullptr, 0, ASK_PASSWORD_HEADLESS, nullptr, l);
                         }},
                        {"tty",
                         [](char ***l) {
                                 return ask_password_tty(-EBADF, nullptr, 0, ASK_PASSWORD_HEADLESS, nullptr, l);
                         }},
                };
                for (const auto &c : headless) {
                        SCOPED_TRACE(c.what);
                        vxtest::Poisoned<char **> l;
                        EXPECT_EQ(c.call(l.put()), -ENOEXEC);
                        EXPECT_TRUE(l.untouched());
                }
                // The headless check has to come before any directory is prepared, so a refused
                // call leaves no trace under /run.
                EXPECT_FALSE(vxtest::exists("/run/vexmora"));
        });
}

TEST(AskPasswordAuto, UserDirectory) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                struct {
                        const char *value; // NULL: unset
                        int r;
                        const char *path;
                } const cases[] = {
                        {nullptr, 0, nullptr},
                        {"relative/dir", 0, nullptr},
                        {"/run/user/7", 1, "/run/user/7/vexmora/ask-password"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.value ? c.value : "unset");
                        vxtest::set_environment({"XDG_RUNTIME_DIR"}, {{"XDG_RUNTIME_DIR", c.value}});
                        // The sentinel makes sure that the output is written also when the result
                        // is 0: it has to become NULL, which free() accepts. A relative path is
                        // treated like an unset variable because it would depend on the working
                        // directory.
                        char *p = vxtest::sentinel<char>;
                        EXPECT_EQ(acquire_user_ask_password_directory(&p), c.r);
                        EXPECT_STREQ(p, c.path);
                        free(p);
                }

                unsetenv("XDG_RUNTIME_DIR");
                char **l = nullptr;
                // Asked directly, the agent query reports that there is no user directory with
                // -ENXIO. It does not fall back to the system's directory, where other users'
                // questions would be mixed in.
                EXPECT_EQ(ask_password_agent(nullptr, deadline(), ASK_PASSWORD_USER, &l), -ENXIO);
                EXPECT_EQ(l, nullptr);
        });
}

// ---- The agent protocol ----

struct Question {
        // The full path of the question file and its unparsed text. QuestionFile compares the text
        // as a whole, while the other tests use the parsed keys.
        std::string name, text;
        std::map<std::string, std::string> keys;
        mode_t mode = 0;
};

// A password agent in a process of its own: it watches dir and hands the first question to answer() once it
// appears under its final name, which must be only once it is complete.
class Agent {
      public:
        Agent(const std::string &dir, const std::function<void(const Question &)> &answer) {
                vxtest::make_dirs(dir);
                // The pipe carries one byte from the agent once its watch is in place. Waiting for
                // it before the constructor returns guarantees that a question asked afterwards
                // cannot appear unseen.
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd rd(p[0]), wr(p[1]);
                pid_ = fork();
                EXPECT_GE(pid_, 0);
                if (pid_ == 0) {
                        rd.reset();
                        serve(dir, wr.get(), answer);
                        vxtest::exit_child(0);
                }
                char c;
                EXPECT_EQ(read(rd.get(), &c, 1), 1) << "the agent watches";
        }
        // The agent is not killed but waited for: it ends by itself after one question, or after
        // 30 seconds without one. Tests that look at the directory or the cache after this scope
        // therefore see what the agent has finished doing.
        ~Agent() {
                int status;
                EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

      private:
        static void serve(const std::string &dir, int ready, const std::function<void(const Question &)> &answer) {
                OwnedFd in(inotify_init1(IN_CLOEXEC));
                // More events are watched than a real agent needs. A question created or written
                // under its final name would raise one of the others first, which the check on the
                // mask below turns into a failure.
                ASSERT_GE(inotify_add_watch(in.get(), dir.c_str(),
                                            IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB),
                          0);
                ASSERT_EQ(write(ready, "r", 1), 1);
                for (;;) {
                        struct pollfd p = {.fd = in.get(), .events = POLLIN, .revents = 0};
                        ASSERT_EQ(poll(&p, 1, 30000), 1) << "no question";
                        alignas(struct inotify_event) char buf[4096];
                        ssize_t n = read(in.get(), buf, sizeof(buf));
                        ASSERT_GT(n, 0);
                        // Events have different lengths, as the name behind the header is padded.
                        // The step to the next one is taken before any continue, otherwise a
                        // skipped event would be looked at forever.
                        for (char *i = buf; i < buf + n;) {
                                auto *e = reinterpret_cast<struct inotify_event *>(i);
                                i += sizeof(*e) + e->len;
                                // Events of the directory itself, such as the touch made by a
                                // push, carry no name and have length 0; e->name must not be read
                                // then.
                                std::string name = e->len ? e->name : "";
                                if (!name.starts_with("ask."))
                                        continue;
                                // The mask must be exactly a move into the directory. A rename
                                // puts the finished file in place in one step, so an agent never
                                // reads half a question.
                                ASSERT_EQ(e->mask, static_cast<uint32_t>(IN_MOVED_TO))
                                        << name << " seen before it was complete";
                                Question q;
                                q.name = dir + "/" + name;
                                q.text = vxtest::read_file(q.name);
                                q.mode = vxtest::lstat_of(q.name).st_mode & 07777;
                                size_t start = 0;
                                // Each complete line is split at its first equals sign, so a value
                                // may contain further ones. The [Ask] line has none and gets no
                                // key.
                                for (size_t nl; (nl = q.text.find('\n', start)) != std::string::npos; start = nl + 1) {
                                        std::string line = q.text.substr(start, nl - start);
                                        if (size_t eq = line.find('='); eq != std::string::npos)
                                                q.keys[line.substr(0, eq)] = line.substr(eq + 1);
                                }
                                // Events left in the buffer are dropped with the return, since an
                                // agent serves a single question.
                                answer(q);
                                return;
                        }
                }
        }

        pid_t pid_;
};

// Sends a reply datagram to the question's socket as uid (the socket is connected as root, which may), with fd
// attached when it is not negative.
void reply(const std::string &socket_path, std::string_view data, uid_t uid = 0, int fd = -1) {
        OwnedFd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        union sockaddr_union sa = {};
        // The returned length covers the path just set and goes to connect() unchanged; a result
        // of 0 or less means that the path was not usable.
        int len = sockaddr_un_set_path(&sa.un, socket_path.c_str());
        ASSERT_GT(len, 0);
        ASSERT_EQ(connect(s.get(), &sa.sa, len), 0) << strerror(errno);

        // Used both here and in the child, so the datagram is the same whoever sends it. The
        // socket keeps message boundaries, which is why a send counts as good only if the whole
        // length went out, and why an empty reply is a message too.
        auto send_it = [&] {
                if (fd < 0)
                        return send(s.get(), data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
                struct iovec iov = {.iov_base = const_cast<char *>(data.data()), .iov_len = data.size()};
                return send_one_fd_iov_sa(s.get(), fd, &iov, 1, nullptr, 0, 0) == static_cast<ssize_t>(data.size());
        };
        if (uid == 0) {
                ASSERT_TRUE(send_it()) << strerror(errno);
                return;
        }
        // Changing the user id concerns the whole process, so the sending is done in a child. It
        // inherits the socket connected as root, because the socket file has mode 0600 and the
        // other user could not connect to it.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The group has to be changed first, as the right to do so is gone once the user id is
        // dropped. The exit status combines all three steps.
        if (pid == 0)
                vxtest::exit_child(setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 && send_it() ? 0 : 1);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sent as " << uid;
}

TEST(AskPasswordAgent, QuestionFile) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                const AskPasswordRequest full = {.message = "Passphrase for data:",
                                                 .keyring = "vxtest-question",
                                                 .icon = "drive-harddisk",
                                                 .id = "vxtest:data"};
                const AskPasswordRequest some = {.message = "Unlock:", .id = "vxtest:id"};
                struct {
                        const AskPasswordRequest *req;
                        AskPasswordFlags flags;
                        usec_t until;
                        // The % is replaced by the case's time limit, since deadline() gives a
                        // different number on each run.
                        std::string rest; // what follows NotAfter=
                } const cases[] = {
                        {&full, ASK_PASSWORD_ECHO | ASK_PASSWORD_ACCEPT_CACHED, deadline(),
                         "AcceptCached=1\nEcho=1\nNotAfter=%\nSilent=0\nMessage=Passphrase for data:\n"
                         "Icon=drive-harddisk\nId=vxtest:data\n"},
                        {&some, ASK_PASSWORD_SILENT, deadline(),
                         "AcceptCached=0\nEcho=0\nNotAfter=%\nSilent=1\n"
                         "Message=Unlock:\nId=vxtest:id\n"},
                        {nullptr, {}, 0, "AcceptCached=0\nEcho=0\nNotAfter=0\nSilent=0\n"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.rest);
                        std::string rest = c.rest;
                        if (size_t i = rest.find('%'); i != std::string::npos)
                                rest.replace(i, 1, std::to_string(c.until));
                        // The process id is taken before the agent forks. Inside the answer
                        // function getpid() would give the agent's own id and not that of the
                        // asker.
                        pid_t me = getpid();
                        Agent agent(kDir, [&](const Question &q) {
                                const std::string &sock = q.keys.at("Socket");
                                // The comparison covers the whole text and so fixes the order of
                                // the lines as well. Message, icon and id are left out when not
                                // given, not written with an empty value, and the name of the
                                // keyring entry does not appear at all.
                                EXPECT_EQ(q.text,
                                          "[Ask]\nPID=" + std::to_string(me) + "\nSocket=" + sock + "\n" + rest);
                                // Everybody may read the question, but the socket checked below is
                                // 0600, so only its owner and root can connect to answer.
                                EXPECT_EQ(q.mode, 0644u);
                                std::string name = q.name.substr(strlen(kDir) + 1);
                                // Position 4 is the first character after "ask."; from there on
                                // only digits are allowed. For the socket the offset is
                                // strlen(kDir) + 5, past "/sck.", and hexadecimal digits may
                                // follow.
                                EXPECT_EQ(name.find_first_not_of("0123456789", 4), std::string::npos) << name;
                                EXPECT_TRUE(sock.starts_with(std::string(kDir) + "/sck.")) << sock;
                                EXPECT_EQ(sock.find_first_not_of("0123456789abcdef", strlen(kDir) + 5),
                                          std::string::npos)
                                        << sock;
                                EXPECT_EQ(vxtest::lstat_of(sock).st_mode & 07777, 0600u);
                                reply(sock, std::string("+x\0y", 4));
                        });
                        char **l = nullptr;
                        EXPECT_EQ(ask_password_agent(c.req, c.until, c.flags, &l), 0);
                        EXPECT_EQ(take(l), (Answers{"x", "y"}));
                        EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{}) << "question and socket are gone";
                }
        });
}

TEST(AskPasswordAgent, Replies) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // The first byte decides: + brings answers, - declines. What follows is split at
                // NUL bytes, and a final NUL adds nothing. So "+" alone is one empty answer, not
                // none, and "+\0" means the same.
                struct {
                        std::string reply;
                        int r;
                        Answers answers;
                } const cases[] = {
                        {"+", 0, {""}},
                        {std::string("+x\0y", 4), 0, {"x", "y"}},
                        {std::string("+x\0y\0", 5), 0, {"x", "y"}},
                        {std::string("+\0", 2), 0, {""}},
                        {"-", -ECANCELED, {}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.reply);
                        Agent agent(kDir, [&](const Question &q) { reply(q.keys.at("Socket"), c.reply); });
                        char **l = nullptr;
                        EXPECT_EQ(ask_password_agent(nullptr, deadline(), {}, &l), c.r);
                        EXPECT_EQ(take(l), c.answers);
                        // The files have to be gone after a refusal too, otherwise agents would go
                        // on offering a question that nobody waits for.
                        EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{});
                }

                // A reply is pushed to the cache with the push flag.
                AskPasswordRequest req = {.keyring = "vxtest-agent"};
                {
                        // The agent lives in a block of its own, so it has ended before the cache
                        // is examined.
                        Agent agent(kDir, [&](const Question &q) { reply(q.keys.at("Socket"), "+pushed"); });
                        char **l = nullptr;
                        EXPECT_EQ(ask_password_agent(&req, deadline(), ASK_PASSWORD_PUSH_CACHE, &l), 0);
                        EXPECT_EQ(take(l), Answers{"pushed"});
                }
                EXPECT_EQ(cached("vxtest-agent"), "pushed");
        });
}

TEST(AskPasswordAgent, IgnoredReplies) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // All are queued before the good one, so each was seen and passed over when the good one answers.
                OwnedFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
                std::string log = vxtest::capture_log([&] {
                        Agent agent(kDir, [&](const Question &q) {
                                const std::string &sock = q.keys.at("Socket");
                                // 65534 is neither root nor the asker. The message is well-formed,
                                // so only the sender's id can be the reason for passing it over.
                                reply(sock, "+from nobody", 65534);
                                reply(sock, "*what");
                                reply(sock, "");
                                // One byte more than the largest answer. The receiver gets it cut
                                // off and must reject it, since a shortened password would simply
                                // be a wrong one.
                                reply(sock, "+" + std::string(ASK_PASSWORD_LINE_MAX + 1, 'l'));
                                // The text would be acceptable, but the attached descriptor is not
                                // expected. The receiver notices it by the truncated control data
                                // and drops the whole message.
                                reply(sock, "+with a descriptor", 0, null.get());
                                reply(sock, "+good");
                        });
                        char **l = nullptr;
                        EXPECT_EQ(ask_password_agent(nullptr, deadline(), {}, &l), 0);
                        EXPECT_EQ(take(l), Answers{"good"});
                });
                // There is one log line for each bad reply, so a reply rejected for a different
                // reason than intended is noticed as well.
                for (const char *m : {"Got response from bad user. Ignoring.", "Invalid packet", "Message too short",
                                      "Got message with truncated payload data, ignoring.",
                                      "Got message with truncated control data (unexpected fds sent?), ignoring."})
                        EXPECT_LOGGED(log, m);
                EXPECT_EQ(log.find("good"), std::string::npos) << "answers are never logged";
                EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{});
        });
}

TEST(AskPasswordAgent, EndsWithoutAnAnswer) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // SIGTERM, kept pending as it was blocked before.
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                // Blocking SIGTERM beforehand keeps it from ending the test process and lets the
                // signal stay pending, so that the checks below can still find it.
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, nullptr), 0);
                {
                        Agent agent(kDir, [](const Question &q) {
                                // The agent knows the asker only by the PID line of the question,
                                // so this also shows that the number written there is usable.
                                EXPECT_EQ(kill(std::stoi(q.keys.at("PID")), SIGTERM), 0);
                        });
                        char **l = nullptr;
                        // The call gives up with -EINTR but does not consume the signal; the
                        // caller has to see it again and act on it, hence the check that it is
                        // still pending.
                        EXPECT_EQ(ask_password_agent(nullptr, deadline(), {}, &l), -EINTR);
                        EXPECT_EQ(l, nullptr);
                }
                sigset_t pending;
                ASSERT_EQ(sigpending(&pending), 0);
                EXPECT_TRUE(sigismember(&pending, SIGTERM));
                struct timespec zero = {};
                // Fetching the signal with a zero timeout removes it from the queue. Left there,
                // it would end the process as soon as SIGTERM was unblocked.
                EXPECT_EQ(sigtimedwait(&term, nullptr, &zero), SIGTERM);
                sigset_t mask;
                ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
                // SIGINT was not blocked before, so finding it blocked now would mean that the
                // mask in use during the wait had been left in place.
                EXPECT_FALSE(sigismember(&mask, SIGINT)) << "the mask is restored";
                EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{});

                char **l = nullptr;
                EXPECT_EQ(ask_password_agent(nullptr, deadline(50 * USEC_PER_MSEC), {}, &l), -ETIME);
                EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{});

                // A value with a line break would add lines of its own, Socket= among them.
                for (AskPasswordRequest req : {AskPasswordRequest{.message = "a\nSocket=/run/other"},
                                               AskPasswordRequest{.icon = "i\n"}, AskPasswordRequest{.id = "\nx"}})
                        EXPECT_EQ(ask_password_agent(&req, deadline(), {}, &l), -EINVAL);
                EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{});
        });
}

TEST(AskPasswordAgent, PushWakesWaitingAgentQuery) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                AskPasswordRequest req = {.keyring = "vxtest-agent-wake"};
                // The question appears after the directory is watched: the push comes from the agent's process.
                Agent agent(kDir, [](const Question &q) {
                        EXPECT_EQ(q.keys.at("AcceptCached"), "1");
                        // The agent sends nothing to the socket. Its push touches the directory,
                        // the waiting query wakes up, looks in the cache again and returns both
                        // answers from there.
                        push("vxtest-agent-wake", {"w1", "w2"});
                });
                char **l = nullptr;
                EXPECT_EQ(ask_password_agent(&req, deadline(), ASK_PASSWORD_ACCEPT_CACHED, &l), 0);
                EXPECT_EQ(take(l), (Answers{"w1", "w2"}));
                EXPECT_EQ(vxtest::entries(kDir), std::vector<std::string>{});
        });
}

TEST(AskPasswordAgent, UserDirectoryAndAuto) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                setenv("XDG_RUNTIME_DIR", "/run/user-rt", 1);
                {
                        Agent agent("/run/user-rt/vexmora/ask-password", [](const Question &q) {
                                EXPECT_TRUE(q.keys.at("Socket").starts_with("/run/user-rt/vexmora/ask-password/sck."));
                                reply(q.keys.at("Socket"), "+user");
                        });
                        char **l = nullptr;
                        // The automatic choice reaches the agent here without a terminal or a
                        // request, which also covers the order of the sources. With the user flag,
                        // question and socket must be below XDG_RUNTIME_DIR.
                        EXPECT_EQ(ask_password_auto(nullptr, deadline(), ASK_PASSWORD_USER, &l), 0);
                        EXPECT_EQ(take(l), Answers{"user"});
                }
                // The system's directory must not even be created when the user's one is in use.
                EXPECT_FALSE(vxtest::exists(kDir));
        });
}

TEST(AskPasswordAgent, ReplyParser) {
        // Three kinds of result: 1 for answers, -ECANCELED for a refusal and 0 for something to be
        // ignored. An empty answer in the middle is kept, so "+a\0\0b" gives a, an empty string
        // and b. Text behind the minus does not change the refusal.
        struct {
                std::string reply;
                int r;
                Answers answers;
        } const cases[] = {
                {"+", 1, {""}},        {"+pw", 1, {"pw"}},        {std::string("+a\0\0b", 5), 1, {"a", "", "b"}},
                {"-", -ECANCELED, {}}, {"-more", -ECANCELED, {}}, {"", 0, {}},
                {"pw", 0, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.reply);
                vxtest::Poisoned<char **> l;
                EXPECT_EQ(ask_password_parse_agent_reply(c.reply.data(), c.reply.size(), l.put()), c.r);
                if (c.r == 1)
                        EXPECT_EQ(take(l.take()), c.answers);
                else
                        EXPECT_TRUE(l.untouched());
        }
}

// ---- The boot splash ----

std::string header(char type, uint32_t length) {
        // A reply starts with a type byte and a 32-bit length in the machine's byte order, 5 bytes
        // together. The length is copied from memory as it is, so it needs no alignment in the
        // string.
        std::string s(1, type);
        s.append(reinterpret_cast<const char *>(&length), sizeof(length));
        return s;
}

TEST(AskPasswordSplash, ReplyParser) {
        // A result of 0 asks for more bytes, 1 delivers answers, and an error is final. The
        // largest reply has 2048 bytes, 5 of header and 2043 of payload; one more gives -EIO at
        // once. For the wrapping case, 5 + 0xfffffffc is 1 in 32 bits, so a sum of that width
        // would take the few bytes present for a complete reply. A payload of length 0 means
        // cancelled, and bytes past the payload are ignored.
        struct {
                const char *what;
                std::string reply;
                int r;
                Answers answers;
        } const cases[] = {
                {"nothing yet", "", 0, {}},
                {"a header in part", "\x02\x01", 0, {}},
                {"a payload in part", header(2, 3) + "ab", 0, {}},
                {"one answer", header(2, 2) + "pw", 1, {"pw"}},
                {"one answer with its NUL", header(2, 3) + std::string("pw\0", 3), 1, {"pw"}},
                {"several", header(9, 6) + std::string("a\0b\0c\0", 6), 1, {"a", "b", "c"}},
                {"bytes past the payload", header(2, 1) + "xyz", 1, {"x"}},
                {"the longest", header(2, 2043) + std::string(2043, 'l'), 1, {std::string(2043, 'l')}},
                {"one byte too long", header(2, 2044), -EIO, {}},
                {"a length that wraps in 32 bits", header(2, 0xfffffffc) + "abc", -EIO, {}},
                {"empty", header(9, 0), -ECANCELED, {}},
                {"no answer", "\x05", -ENOENT, {}},
                {"unknown", "?", -EIO, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                vxtest::Poisoned<char **> l;
                EXPECT_EQ(ask_password_parse_splash_reply(c.reply.data(), c.reply.size(), l.put()), c.r);
                if (c.r == 1)
                        EXPECT_EQ(take(l.take()), c.answers);
                else
                        EXPECT_TRUE(l.untouched());
        }
}

constexpr char kSplashName[] = "@/org/freedesktop/plymouthd";

OwnedFd splash_listener() {
        OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        union sockaddr_union sa = {};
        int len = sockaddr_un_set_path(&sa.un, kSplashName);
        // The @ stands for the NUL byte that begins an abstract name. The length is 2 bytes of
        // address family plus 27 of name, without a final NUL: in abstract names each byte counts,
        // so one more would be a different address.
        EXPECT_EQ(len, 29);
        EXPECT_EQ(bind(fd.get(), &sa.sa, len), 0) << strerror(errno);
        EXPECT_EQ(listen(fd.get(), 4), 0);
        // An abstract name exists only as long as its socket, so closing the returned descriptor
        // frees it for the next case without a file to remove.
        return fd;
}

// Reads exactly n bytes, or what came before the end or the time limit.
std::string read_exactly(int fd, size_t n) {
        std::string got;
        while (got.size() < n) {
                struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
                if (poll(&p, 1, 30000) <= 0)
                        break;
                char buf[4096];
                // No more than the missing bytes are requested. Reading ahead would swallow the
                // beginning of the next question and make the following step fail.
                ssize_t l = read(fd, buf, std::min(sizeof(buf), n - got.size()));
                if (l <= 0)
                        break;
                got.append(buf, l);
        }
        return got;
}

// A stand-in for the boot splash on its socket name in the sandbox's network namespace, serving one connection
// from a thread: each step reads what it expects and writes its reply; then the connection is closed.
class FakeSplash {
      public:
        struct Step {
                std::string expect, reply;
        };
        // Binding and listening happen in the constructor, before the thread starts, so a
        // connection attempted right after it cannot be refused. The steps are moved into the
        // thread, which does not depend on the caller's vector then.
        explicit FakeSplash(std::vector<Step> steps) : listener_(splash_listener()) {
                thread_ = std::thread([this, steps = std::move(steps)] {
                        struct pollfd p = {.fd = listener_.get(), .events = POLLIN, .revents = 0};
                        ASSERT_EQ(poll(&p, 1, 30000), 1) << "nobody connected";
                        OwnedFd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                        ASSERT_TRUE(c);
                        for (const auto &s : steps) {
                                EXPECT_EQ(read_exactly(c.get(), s.expect.size()), s.expect);
                                // An empty reply writes nothing. As the last step it leads
                                // straight to the closed connection, the "gone without a reply"
                                // case.
                                if (!s.reply.empty())
                                        vxtest::write_all(c.get(), s.reply);
                        }
                });
        }
        // The join comes before the members are destroyed, so the listener stays open while the
        // thread uses it. It also means that the checks made in the thread are done when the scope
        // ends.
        ~FakeSplash() { thread_.join(); }

      private:
        OwnedFd listener_;
        std::thread thread_;
};

std::string question(std::string_view message) {
        // A question is an asterisk, the byte 2, one length byte and the message with its NUL,
        // which the length includes. "Password:" has 9 characters and is sent with length 10.
        return std::string("*\x02", 2) + static_cast<char>(message.size() + 1) + std::string(message) + '\0';
}

TEST(AskPasswordSplash, Exchange) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                // With its NUL this makes 255, the largest number that fits into the length byte,
                // so the message must pass uncut.
                const std::string m254(254, 'm');
                // The two-byte characters start at offsets 1, 3, 5 and so on. A cut after 254
                // bytes would split the character at offsets 253 and 254, so the message has to
                // end at 253 bytes.
                std::string a_e_acute = "a";
                for (int i = 0; i < 150; i++)
                        a_e_acute += "\xc3\xa9"; // 301 bytes, characters starting at odd offsets
                // With cached answers allowed, a "c" request goes out first, and only a "no
                // answer" reply to it leads to the question. Without the flag the question is the
                // first thing sent. The same "no answer" reply to the question itself ends the
                // call with -ENOENT, and a connection that closes before a reply is complete gives
                // -EIO.
                struct {
                        const char *what;
                        const char *message;
                        AskPasswordFlags flags;
                        std::vector<FakeSplash::Step> steps;
                        int r;
                        Answers answers;
                } const cases[] = {
                        {"cached, then asked",
                         nullptr,
                         ASK_PASSWORD_ACCEPT_CACHED,
                         {{std::string("c\0", 2), "\x05"}, {question("Password:"), header(2, 2) + "pw"}},
                         0,
                         {"pw"}},
                        {"cached",
                         nullptr,
                         ASK_PASSWORD_ACCEPT_CACHED,
                         {{std::string("c\0", 2), header(9, 4) + std::string("a\0b\0", 4)}},
                         0,
                         {"a", "b"}},
                        {"several",
                         "Unlock:",
                         {},
                         {{question("Unlock:"), header(9, 3) + std::string("a\0b", 3)}},
                         0,
                         {"a", "b"}},
                        {"no cached answer wanted", nullptr, {}, {{question("Password:"), "\x05"}}, -ENOENT, {}},
                        {"empty", nullptr, {}, {{question("Password:"), header(2, 0)}}, -ECANCELED, {}},
                        {"overlong", nullptr, {}, {{question("Password:"), header(2, 0xfffffffc) + "abc"}}, -EIO, {}},
                        {"gone without a reply", nullptr, {}, {{question("Password:"), ""}}, -EIO, {}},
                        {"gone in the middle of a reply",
                         nullptr,
                         {},
                         {{question("Password:"), header(2, 9) + "abc"}},
                         -EIO,
                         {}},
                        {"254 bytes stay whole", m254.c_str(), {}, {{question(m254), header(2, 1) + "k"}}, 0, {"k"}},
                        {"longer ones are cut at a character boundary",
                         a_e_acute.c_str(),
                         {},
                         {{question(a_e_acute.substr(0, 253)), header(2, 1) + "k"}},
                         0,
                         {"k"}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        AskPasswordRequest req = {.message = c.message};
                        char **l = nullptr;
                        {
                                FakeSplash splash(c.steps);
                                EXPECT_EQ(ask_password_plymouth(&req, deadline(), c.flags, nullptr, &l), c.r);
                        }
                        EXPECT_EQ(take(l), c.answers);
                }

                {
                        // The length is given explicitly because the message contains its NUL as
                        // the twelfth byte; it has to arrive exactly as passed in.
                        const std::string raw("\x01raw status\0", 12);
                        FakeSplash splash({{raw, ""}});
                        EXPECT_EQ(plymouth_send_raw(raw.data(), raw.size(), SOCK_NONBLOCK), 0);
                }
                {
                        // A splash that reads nothing: the sender gives up at the full socket buffer, whatever
                        // flags it was given, instead of waiting (the alarm ends a sender that waits).
                        OwnedFd listener = splash_listener();
                        std::string failure = vxtest::in_fork([] {
                                alarm(20);
                                // 8 MiB are more than the socket buffers take while nobody reads.
                                // Connecting still works, as the listener's queue accepts a
                                // connection before accept() is called.
                                const std::string big(8 << 20, 'x');
                                int r = plymouth_send_raw(big.data(), big.size(), 0);
                                // An empty text stands for success across the fork; otherwise the
                                // unexpected result is shown by the comparison in the parent.
                                return r == -EAGAIN ? std::string() : "sent: " + std::to_string(r);
                        });
                        EXPECT_EQ(failure, "");
                }

                vxtest::write_file("/run/flag", "");
                {
                        OwnedFd listener = splash_listener();
                        char **l = nullptr;
                        // The flag file is removed only after the question was read, so the caller
                        // is certain to be waiting for a reply by then.
                        std::thread remover([&] {
                                struct pollfd p = {.fd = listener.get(), .events = POLLIN, .revents = 0};
                                ASSERT_EQ(poll(&p, 1, 30000), 1);
                                OwnedFd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                                EXPECT_EQ(read_exactly(c.get(), question("Password:").size()), question("Password:"));
                                EXPECT_EQ(unlink("/run/flag"), 0);
                                // Holding the connection open is necessary. If it closed right
                                // after the removal, the caller could see the end of the stream
                                // first and return -EIO instead of -ENOENT.
                                read_exactly(c.get(), 1); // until the asker is gone
                        });
                        EXPECT_EQ(ask_password_plymouth(nullptr, deadline(), {}, "/run/flag", &l), -ENOENT);
                        remover.join();
                }

                char **l = nullptr;
                // No listener is left at this point, so both the prompt and the plain connect
                // report the refused connection unchanged.
                EXPECT_EQ(ask_password_plymouth(nullptr, deadline(), {}, nullptr, &l), -ECONNREFUSED);
                EXPECT_EQ(plymouth_connect(0), -ECONNREFUSED);
        });
}

TEST(AskPasswordSplash, PeerThatIsNotRootIsRefused) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd rd(p[0]), wr(p[1]);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // Whoever listens on the name first owns it.
                        rd.reset();
                        // Each failing step has an exit status of its own, 2 to 5, which the
                        // message of the final check prints. The ids are dropped before listening,
                        // because the kernel records the credentials of a listening peer at that
                        // moment.
                        if (setresgid(65534, 65534, 65534) < 0 || setresuid(65534, 65534, 65534) < 0)
                                vxtest::exit_child(2);
                        // Abstract names have no file permissions, so any user in the network
                        // namespace can bind this one. That is why the asker has to check who is
                        // on the other side.
                        OwnedFd l = splash_listener();
                        if (write(wr.get(), "r", 1) != 1)
                                vxtest::exit_child(3);
                        struct pollfd q = {.fd = l.get(), .events = POLLIN, .revents = 0};
                        if (poll(&q, 1, 30000) != 1)
                                vxtest::exit_child(4);
                        OwnedFd c(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
                        // The asker hangs up without a word.
                        vxtest::exit_child(read_exactly(c.get(), 1).empty() ? 0 : 5);
                }
                // Once the parent's copy is closed, a child that fails before it listens ends the
                // read below with 0 instead of leaving it blocked.
                wr.reset();
                char c;
                ASSERT_EQ(read(rd.get(), &c, 1), 1);

                char **l = nullptr;
                // The refusal has to come before anything is sent. The child confirms that by
                // reading nothing but the end of the connection.
                EXPECT_EQ(ask_password_plymouth(nullptr, deadline(), {}, nullptr, &l), -EPERM);
                EXPECT_EQ(l, nullptr);
                int status;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        });
}

// ---- The terminal agent child ----

constexpr char kAgentPath[] = "/usr/bin/vexmora-tty-ask-password-agent";

// The stub agent, in this mount namespace only: it tells its PID and arguments through a FIFO and waits to be
// stopped. Returns false when the kernel refuses the overlay it needs.
bool install_stub_agent() {
        // The exec replaces the shell without a new process, so the PID printed before it is the
        // one that has to be stopped later. The arguments follow the PID on the same line.
        if (!vxtest::install_stub_program(kAgentPath, "#!/bin/sh\necho $$ \"$@\" >/run/agent.fifo\nexec sleep 600\n"))
                return false;
        EXPECT_EQ(mkfifo("/run/agent.fifo", 0600), 0);
        return true;
}

TEST(AskPasswordAgentChild, StartedAndStopped) {
        in_askpw_sandbox([](vxtest::Sandbox &) {
                if (!install_stub_agent())
                        GTEST_SKIP() << "no overlay on /usr/bin: " << strerror(errno);
                vxtest::run_in_new_session([] {
                        EXPECT_EQ(ask_password_agent_open(), 0) << "no controlling terminal, nobody to answer";

                        // The terminal hangs up when its master closes at the end.
                        signal(SIGHUP, SIG_IGN);
                        Pty pty;
                        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                        // The call is refused outside the main thread. It is made while a
                        // controlling terminal is present, so the -EPERM cannot be confused with
                        // the 0 for a missing one.
                        std::thread([] { EXPECT_EQ(ask_password_agent_open(), -EPERM); }).join();
                        // A remote transport and a caller that does not want to be asked are both
                        // reasons for not starting an agent. They give 0, not an error.
                        EXPECT_EQ(ask_password_agent_open_if_enabled(BUS_TRANSPORT_REMOTE, true), 0);
                        EXPECT_EQ(ask_password_agent_open_if_enabled(BUS_TRANSPORT_LOCAL, false), 0);

                        // The reading side is opened before the agent starts, and nonblocking so
                        // that the open does not wait for a writer. With the reader in place the
                        // stub's own open does not block either.
                        OwnedFd fifo(open("/run/agent.fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                        ASSERT_TRUE(fifo);
                        EXPECT_EQ(ask_password_agent_open_if_enabled(BUS_TRANSPORT_LOCAL, true), 1);
                        std::string said = vxtest::read_until(fifo.get(), "\n");
                        size_t space = said.find(' ');
                        ASSERT_NE(space, std::string::npos) << said;
                        // The space found above is included, so this checks that --watch is the
                        // only argument.
                        EXPECT_EQ(said.substr(space), " --watch\n");
                        pid_t pid = std::stoi(said.substr(0, space));
                        EXPECT_EQ(kill(pid, 0), 0);

                        // A second start finds the child alive and returns 0, so only the call
                        // that really started it returned 1.
                        EXPECT_EQ(ask_password_agent_open(), 0) << "running already";
                        EXPECT_EQ(ask_password_agent_close(), 0);
                        // Signal 0 only tests for existence. A child that had ended but was not
                        // waited for would still be found, so ESRCH proves that closing also
                        // reaped it.
                        EXPECT_EQ(kill(pid, 0), -1) << "stopped and reaped";
                        EXPECT_EQ(errno, ESRCH);
                        // Closing with no agent running is allowed and gives 0 as well.
                        EXPECT_EQ(ask_password_agent_close(), 0);
                });
        });
}

// The lookup goes through the dynamic symbol tables of everything loaded, so it fails for a
// function that is compiled in but hidden, which calls linked in directly might not reveal. A
// renamed function has to be renamed here too.
TEST(AskPassword, InterfaceExported) {
        for (const char *name :
             {"ask_password_auto", "ask_password_tty", "ask_password_plymouth", "ask_password_agent",
              "acquire_user_ask_password_directory", "ask_password_agent_open", "ask_password_agent_open_if_enabled",
              "ask_password_agent_close", "plymouth_connect", "plymouth_send_raw", "ask_password_keyring",
              "retrieve_key", "keyring_cache_timeout", "add_to_keyring_and_log", "backspace_chars"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
