// The terminal of a unit's processes, on pseudo-terminals: a pty bound over /dev/console in a private
// /dev, the console's resolution from files bound over /sys, terminal sizes from a bound /proc/cmdline.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec-context.h"
#include "execute.h"
#include "files.h"
#include "log-capture.h"
#include "pseudo-terminal.h"
#include "sandbox.h"

namespace {

// Ties an ExecContext to a scope: it is initialised before a test sets fields and torn down when
// the scope ends. The tests give it strings made with strdup and leave their release to
// exec_context_done, so a string literal must not be stored in it.
struct Context {
        ExecContext c;
        Context() { exec_context_init(&c); }
        ~Context() { exec_context_done(&c); }
};

struct Size {
        unsigned short rows, cols;
        // EXPECT_EQ and EXPECT_NE on whole sizes need this comparison; rows and columns must both
        // match.
        bool operator==(const Size &) const = default;
};

// gtest finds this operator when a comparison fails and prints a size as 25x80 instead of raw
// bytes.
std::ostream &operator<<(std::ostream &o, const Size &s) {
        return o << s.rows << "x" << s.cols;
}

// Works on either end of a pseudo-terminal, because the kernel reports the same window size for
// both. If the ioctl fails, the test is marked failed and the zeroed struct gives 0x0.
Size size_of(int fd) {
        struct winsize w = {};
        EXPECT_EQ(ioctl(fd, TIOCGWINSZ, &w), 0);
        return {w.ws_row, w.ws_col};
}

void set_size(int fd, Size s) {
        struct winsize w = {.ws_row = s.rows, .ws_col = s.cols, .ws_xpixel = 0, .ws_ypixel = 0};
        EXPECT_EQ(ioctl(fd, TIOCSWINSZ, &w), 0);
}

// Everything the terminal's side has been sent so far, without waiting for more.
std::string pending_output(int master) {
        std::string got;
        // The slave is usually still open, so a blocking read would hang once the buffer is
        // drained. Non-blocking mode makes that last read fail instead, which ends the loop; the
        // saved flags are put back afterwards.
        int flags = fcntl(master, F_GETFL);
        EXPECT_EQ(fcntl(master, F_SETFL, flags | O_NONBLOCK), 0);
        char buf[256];
        // Stops at end of file as well as at any error, so a master with nothing queued gives an
        // empty string.
        for (ssize_t l; (l = read(master, buf, sizeof(buf))) > 0;)
                got.append(buf, l);
        EXPECT_EQ(fcntl(master, F_SETFL, flags), 0);
        return got;
}

// A sandbox with a private /dev; extra files (e.g. /proc/cmdline) bound over the host's.
void in_tty_sandbox(std::vector<std::pair<std::string, std::string>> files, const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.private_dev = true;
        o.files = std::move(files);
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                setenv("TERM", "linux", 1);
                unsetenv("VEXMORA_PROC_CMDLINE");
                setenv("container", "", 1); // as PID 1: no container, so the kernel's command line counts
                body();
        });
}

// A raw pseudo-terminal standing in for the console at /dev/console.
struct Console {
        vxtest::Pty pty;
        Console() {
                struct termios t;
                EXPECT_EQ(tcgetattr(pty.slave.get(), &t), 0);
                // Raw mode switches off echo and output processing, so the master receives exactly
                // the bytes written to the slave and pending_output can be compared literally.
                cfmakeraw(&t);
                EXPECT_EQ(tcsetattr(pty.slave.get(), TCSANOW, &t), 0);
                // Set through the master, yet the slave reports it too.
                set_size(pty.master.get(), {25, 80});
                vxtest::bind_mount(pty.path, "/dev/console");
        }
};

// Each row configures a context and checks two answers: whether it may touch a terminal, and
// whether that may be the console. In the table the second is never true without the first. For
// example, /dev/ttyS1 with the console on ttyS0 gives true and false, but the same kind of path
// with an unresolvable console gives true and true, the cautious answer.
TEST(ExecTty, MayTouchConsole) {
        struct Row {
                const char *what;
                bool stdio_as_fds;
                ExecOutput out;
                const char *tty_path;
                bool reset;
                const char *console; // what the kernel names as the console; NULL: no /dev/console
                bool may_touch_tty, may_touch_console;
        };
        const Row rows[] = {
                {"nothing of a terminal", false, EXEC_OUTPUT_INHERIT, nullptr, false, "tty0", false, false},
                {"passed descriptors, no terminal setting", true, EXEC_OUTPUT_INHERIT, nullptr, false, "ttyS0", false,
                 false},
                {"passed descriptors with a reset", true, EXEC_OUTPUT_INHERIT, nullptr, true, "ttyS0", true, true},
                {"journal+console alone", false, EXEC_OUTPUT_JOURNAL_AND_CONSOLE, nullptr, false, "ttyS0", true, true},
                {"kmsg+console alone", false, EXEC_OUTPUT_KMSG_AND_CONSOLE, nullptr, false, "ttyS0", true, true},
                {"journal alone", false, EXEC_OUTPUT_JOURNAL, nullptr, false, "ttyS0", false, false},
                {"a virtual console while the console is tty0", false, EXEC_OUTPUT_TTY, "/dev/tty3", false, "tty0",
                 true, true},
                {"a virtual console while the console is serial", false, EXEC_OUTPUT_TTY, "/dev/tty3", false, "ttyS0",
                 true, false},
                {"the serial line the console is on", false, EXEC_OUTPUT_INHERIT, "/dev/ttyS0", true, "ttyS0", true,
                 true},
                {"another serial line", false, EXEC_OUTPUT_INHERIT, "/dev/ttyS1", true, "ttyS0", true, false},
                {"/dev/console named", false, EXEC_OUTPUT_INHERIT, "/dev/console", true, "ttyS0", true, true},
                {"a console that can't be resolved", false, EXEC_OUTPUT_TTY, "/dev/ttyS1", false, nullptr, true, true},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // Stays empty for a row without a console name, so nothing is bound over /sys for
                // it.
                std::vector<std::pair<std::string, std::string>> files;
                if (r.console)
                        files = {{"/sys/class/tty/console/active", std::string(r.console) + "\n"},
                                 {"/sys/class/tty/tty0/active", std::string(r.console) + "\n"}};
                in_tty_sandbox(files, [&] {
                        // Optional because a row with a null name must run with no /dev/console at
                        // all. It is declared outside the if so that the pseudo-terminal stays
                        // open until both checks are done.
                        std::optional<Console> console;
                        if (r.console)
                                console.emplace();
                        Context ctx;
                        ctx.c.stdio_as_fds = r.stdio_as_fds;
                        ctx.c.std_output = r.out;
                        ctx.c.tty_reset = r.reset;
                        if (r.tty_path)
                                ctx.c.tty_path = strdup(r.tty_path);
                        EXPECT_EQ(exec_context_may_touch_tty(&ctx.c), r.may_touch_tty);
                        EXPECT_EQ(exec_context_may_touch_console(&ctx.c), r.may_touch_console);
                });
        }
}

// With no path set the answer is /dev/console, a configured path replaces it, and passed
// descriptors override even a configured path with null. The rest checks that a single terminal
// setting is enough for exec_context_may_touch_tty.
TEST(ExecTty, TtyPath) {
        Context ctx;
        EXPECT_STREQ(exec_context_tty_path(&ctx.c), "/dev/console");
        ctx.c.tty_path = strdup("/dev/tty7");
        EXPECT_STREQ(exec_context_tty_path(&ctx.c), "/dev/tty7");
        // tty_path is still /dev/tty7 here, so the null shows that this flag takes precedence.
        ctx.c.stdio_as_fds = true;
        EXPECT_EQ(exec_context_tty_path(&ctx.c), nullptr);
        for (ExecInput i : {EXEC_INPUT_TTY, EXEC_INPUT_TTY_FORCE, EXEC_INPUT_TTY_FAIL}) {
                // A fresh context for each value, so that only std_input can make the answer true.
                Context in;
                in.c.std_input = i;
                EXPECT_TRUE(exec_context_may_touch_tty(&in.c)) << exec_input_to_string(i);
        }
        Context err;
        err.c.std_error = EXEC_OUTPUT_TTY;
        EXPECT_TRUE(exec_context_may_touch_tty(&err.c));
        Context hangup;
        hangup.c.tty_vhangup = true;
        EXPECT_TRUE(exec_context_may_touch_tty(&hangup.c));
}

// Rows and columns are settled independently: a configured value wins, then the kernel command
// line, and otherwise the current size stays. In the first row, 50 configured rows beat the 20 on
// the command line, while the unset columns take its 100, giving 50x100.
TEST(ExecTty, ApplyTtySize) {
        struct Row {
                const char *what;
                const char *cmdline;
                // UINT_MAX means the dimension is not configured.
                unsigned rows, cols;
                bool reset;
                // A 25 or 80 in this column is the size Console started with, so that dimension
                // was left alone. The tty1 row expects 25x70: its rows option names another
                // terminal, while the columns come from the context.
                Size expected;
        };
        const Row table[] = {
                {"configured rows, columns from the command line",
                 "quiet vexmora.tty.rows.console=20 vexmora.tty.columns.console=100",
                 50,
                 UINT_MAX,
                 false,
                 {50, 100}},
                {"both configured: the command line is not asked",
                 "vexmora.tty.rows.console=20 vexmora.tty.columns.console=100",
                 40,
                 120,
                 false,
                 {40, 120}},
                {"both from the command line",
                 "vexmora.tty.rows.console=33 vexmora.tty.columns.console=99",
                 UINT_MAX,
                 UINT_MAX,
                 false,
                 {33, 99}},
                {"other terminals' options are not taken", "vexmora.tty.rows.tty1=20", UINT_MAX, 70, false, {25, 70}},
                {"nothing set anywhere", "quiet", UINT_MAX, UINT_MAX, false, {25, 80}},
                {"nothing set, with a reset on a pty", "quiet", UINT_MAX, UINT_MAX, true, {25, 80}},
        };
        for (const Row &r : table) {
                SCOPED_TRACE(r.what);
                in_tty_sandbox({{"/proc/cmdline", std::string(r.cmdline) + "\n"}}, [&] {
                        Console console;
                        Context ctx;
                        ctx.c.tty_rows = r.rows;
                        ctx.c.tty_cols = r.cols;
                        ctx.c.tty_reset = r.reset;
                        // The same slave serves as input and output. The context has no path and
                        // none is passed, so the options ending in .console are the ones that
                        // apply.
                        int fd = console.pty.slave.get();
                        EXPECT_EQ(exec_context_apply_tty_size(&ctx.c, fd, fd, nullptr), 0);
                        EXPECT_EQ(size_of(fd), r.expected);
                        // A pseudo-terminal is never asked for its size.
                        EXPECT_EQ(pending_output(console.pty.master.get()), "");
                });
        }

        // Output that is no terminal: nothing to size.
        Context ctx;
        // Rows are configured, so there is something to apply, yet the call on /dev/null still
        // returns 0: a non-terminal is skipped rather than reported as an error.
        ctx.c.tty_rows = 10;
        OwnedFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(exec_context_apply_tty_size(&ctx.c, null.get(), null.get(), "/dev/console"), 0);
}

// The context asks for a reset, a hang-up and a size but names no path, and there are no
// parameters. exec_context_tty_reset must not fall back to /dev/console here, although
// exec_context_tty_path would return it.
TEST(ExecTty, ResetWithoutATerminalDoesNothing) {
        in_tty_sandbox({}, [] {
                Console console;
                Context ctx;
                ctx.c.tty_reset = true;
                ctx.c.tty_vhangup = true;
                ctx.c.tty_rows = 30;
                exec_context_tty_reset(&ctx.c, nullptr);
                EXPECT_EQ(size_of(console.pty.slave.get()), (Size{25, 80}));
                EXPECT_EQ(write(console.pty.slave.get(), "x", 1), 1); // not hung up
        });
}

TEST(ExecTty, ResetSizesHangsUpAndClears) {
        in_tty_sandbox({}, [] {
                Console console;
                vxtest::Pty unit;
                // The unit's terminal starts raw, with ECHO and ICANON off. Finding both on at the
                // end therefore proves that the reset restored them.
                struct termios t;
                ASSERT_EQ(tcgetattr(unit.slave.get(), &t), 0);
                cfmakeraw(&t);
                ASSERT_EQ(tcsetattr(unit.slave.get(), TCSANOW, &t), 0);

                Context ctx;
                ctx.c.tty_path = strdup(unit.path.c_str());
                ctx.c.tty_reset = true;
                ctx.c.tty_vhangup = true;
                ctx.c.tty_vt_disallocate = true;
                ctx.c.tty_rows = 30;
                ctx.c.tty_cols = 90;
                exec_context_tty_reset(&ctx.c, nullptr);

                // The clearing sequences arrive after the hang-up, through a fresh open of the path.
                EXPECT_EQ(pending_output(unit.master.get()), "\033[r\033[H\033[3J\033c");
                // Read through the master, because the hang-up has made the unit's old slave
                // descriptor unusable.
                EXPECT_EQ(size_of(unit.master.get()), (Size{30, 90}));
                // The unit's old descriptor was hung up.
                EXPECT_EQ(write(unit.slave.get(), "x", 1), -1);
                EXPECT_EQ(errno, EIO);
                // The reset gave the terminal sane settings back.
                OwnedFd again(open(unit.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(again);
                // Needs the newly opened descriptor for the same reason; settings belong to the
                // terminal, not to the descriptor that changed them.
                ASSERT_EQ(tcgetattr(again.get(), &t), 0);
                EXPECT_TRUE(t.c_lflag & ECHO);
                EXPECT_TRUE(t.c_lflag & ICANON);
                // The console stayed untouched.
                EXPECT_EQ(size_of(console.pty.slave.get()), (Size{25, 80}));
        });
}

// Here the terminal comes from the descriptors in the parameters instead of a configured path. The
// size is checked on the master, and the slave must survive because the caller still owns it.
TEST(ExecTty, ResetUsesTheParametersTerminal) {
        in_tty_sandbox({}, [] {
                vxtest::Pty unit;
                Context ctx;
                ctx.c.tty_rows = 12;
                ctx.c.tty_cols = 34;
                ExecParameters p = {};
                // Zero is a valid descriptor number, so the two unused ones are explicitly made
                // negative.
                p.stdin_fd = p.stderr_fd = -EBADF;
                p.stdout_fd = unit.slave.get();
                // No /dev/console at all: the work is done without the lock.
                std::string log = vxtest::capture_log([&] { exec_context_tty_reset(&ctx.c, &p); });
                EXPECT_LOGGED(log, "Device /dev/console does not exist, proceeding without lock");
                EXPECT_EQ(size_of(unit.master.get()), (Size{12, 34}));
                EXPECT_GE(fcntl(unit.slave.get(), F_GETFD), 0); // still ours, not closed
        });
}

// The parent holds an exclusive lock on the console while a child resets a different terminal. The
// child must make no progress until the lock is dropped, then set 7 rows and report through the
// pipe.
TEST(ExecTty, ResetWaitsForTheConsoleLock) {
        in_tty_sandbox({}, [] {
                Console console;
                vxtest::Pty unit;
                OwnedFd held(open("/dev/console", O_RDONLY | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(held);
                ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

                int done[2];
                ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
                OwnedFd done_r(done[0]), done_w(done[1]);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // A flock lock belongs to the open file description, which fork shares. If
                        // this copy stayed open, the parent's close would not release the lock and
                        // the child would wait for itself.
                        held.reset(); // the lock stays with the parent's descriptor alone
                        Context ctx;
                        ctx.c.tty_path = strdup(unit.path.c_str());
                        ctx.c.tty_rows = 7;
                        exec_context_tty_reset(&ctx.c, nullptr);
                        (void) !write(done_w.get(), "x", 1);
                        // Ends the child here; continuing would run the parent's half of the test
                        // a second time.
                        vxtest::exit_child(0);
                }
                // With the parent's write end closed, a child that dies early shows up as a
                // hang-up on the pipe instead of a silent timeout.
                done_w.reset();
                struct pollfd pf = {.fd = done_r.get(), .events = POLLIN, .revents = 0};
                EXPECT_EQ(poll(&pf, 1, 300), 0); // blocked behind our lock
                EXPECT_NE(size_of(unit.master.get()).rows, 7);
                held.reset();
                // Returns as soon as the byte arrives; ten seconds is only the upper limit. A
                // hang-up would also count as 1, so the row check that follows is what proves the
                // reset ran.
                EXPECT_EQ(poll(&pf, 1, 10000), 1);
                EXPECT_EQ(size_of(unit.master.get()).rows, 7);
                int status;
                EXPECT_EQ(waitpid(pid, &status, 0), pid);
        });
}

TEST(ExecTty, RevertGivesTheTerminalBack) {
        in_tty_sandbox({}, [] {
                vxtest::Pty unit;
                // Owner, group and mode all start out different from the expected values, so none
                // of the final checks can pass unless the revert changed something.
                ASSERT_EQ(chown(unit.path.c_str(), 1000, 1000), 0);
                ASSERT_EQ(chmod(unit.path.c_str(), 0600), 0);
                Context ctx;
                ctx.c.tty_path = strdup(unit.path.c_str());
                // Makes the context count as using a terminal. A path alone is not enough for the
                // revert to act, as the last case of the next test shows.
                ctx.c.std_input = EXEC_INPUT_TTY;
                exec_context_revert_tty(&ctx.c);
                struct stat st;
                ASSERT_EQ(stat(unit.path.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_gid, 5u);
                EXPECT_EQ(st.st_mode & 07777, 0620u);
        });
}

// Three cases that must leave things alone: a regular file, a missing path, and a context that
// uses no terminal. The call returns nothing the test looks at, so the captured log and the file's
// state are the evidence.
TEST(ExecTty, RevertOnWhatIsNoTerminal) {
        vxtest::run_in_private_tmp([] {
                vxtest::write_file("/tmp/not-a-tty", "data");
                ASSERT_EQ(chmod("/tmp/not-a-tty", 0600), 0);
                Context ctx;
                ctx.c.tty_path = strdup("/tmp/not-a-tty");
                ctx.c.std_input = EXEC_INPUT_TTY;
                std::string log = vxtest::capture_log([&] { exec_context_revert_tty(&ctx.c); });
                EXPECT_LOGGED(log, "Configured TTY '/tmp/not-a-tty' is not actually a character device, ignoring.");
                struct stat st;
                ASSERT_EQ(stat("/tmp/not-a-tty", &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_EQ(vxtest::read_file("/tmp/not-a-tty"), "data"); // no control sequences written

                // The context owns the previous string, so it is freed before the pointer is
                // overwritten.
                free(ctx.c.tty_path);
                ctx.c.tty_path = strdup("/tmp/missing-tty");
                log = vxtest::capture_log([&] { exec_context_revert_tty(&ctx.c); });
                EXPECT_LOGGED(log, "Failed to open TTY inode of '/tmp/missing-tty' to adjust ownership/access mode");

                // Nothing of a terminal configured: ownership and mode are left alone.
                Context none;
                // The same regular file that produced the warning above. Only std_input differs,
                // so the missing message shows that the path isn't examined when no terminal is in
                // use.
                none.c.tty_path = strdup("/tmp/not-a-tty");
                log = vxtest::capture_log([&] { exec_context_revert_tty(&none.c); });
                EXPECT_EQ(log.find("character device"), std::string::npos) << log;
        });
}

} // namespace
