// Terminals: taking control of them, hang-ups, resets, virtual-console calls on other terminals and the
// console as standard I/O.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "terminal-util.h"
#include "time-util.h"

namespace {

using vxtest::Pty;

// What the program wrote to the terminal before a marker that the test writes after it.
std::string written_before_marker(const Pty &pty) {
        // The marker travels through the same slave side, so it arrives after earlier output and
        // gives read_until() an end even when nothing was written; an empty result then means
        // silence. It must not occur in the output under test.
        EXPECT_EQ(write(pty.slave.get(), "|", 1), 1);
        std::string out = vxtest::read_until(pty.master.get(), "|");
        return out.substr(0, out.size() - 1);
}

// Both ends of the pair count. Other descriptors are answered with 0 rather than an error, here a
// character device and a pipe.
TEST(TerminalIsPtyFd, PseudoTerminalsOnly) {
        Pty pty;
        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r(p[0]), w(p[1]);

        EXPECT_EQ(terminal_is_pty_fd(pty.slave.get()), 1);
        EXPECT_EQ(terminal_is_pty_fd(pty.master.get()), 1);
        EXPECT_EQ(terminal_is_pty_fd(null.get()), 0);
        EXPECT_EQ(terminal_is_pty_fd(r.get()), 0);
}

TEST(TerminalSetCursorPosition, WritesTheSequence) {
        Pty pty;
        EXPECT_EQ(terminal_set_cursor_position(pty.slave.get(), 5, 10), 0);
        EXPECT_EQ(written_before_marker(pty), "\033[5;10H");
}

TEST(TermiosDisableEcho, OneByteAtATimeWithoutEcho) {
        // A plain struct is enough, since the helper changes settings without applying them. ISIG
        // must survive so that Ctrl-C still sends a signal; VMIN 1 with VTIME 0 makes a read
        // return after one byte, without a timer.
        struct termios t = {};
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cc[VMIN] = 5;
        t.c_cc[VTIME] = 3;
        termios_disable_echo(&t);
        EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ISIG));
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
}

// The settings are first spoiled in the opposite direction of what the reset establishes, then the
// result is compared with an expectation built from the spoiled state. That way the test sees both
// what must change and what must be left alone.
TEST(TerminalResetIoctl, SaneSettingsExactly) {
        Pty pty;
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slave.get(), &t), 0);
        cfmakeraw(&t);
        t.c_iflag |= IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | IXON;
        t.c_iflag &= ~(ICRNL | IMAXBEL | IUTF8);
        t.c_oflag &= ~(ONLCR | OPOST);
        t.c_oflag |= OCRNL;
        t.c_lflag = TOSTOP | NOFLSH;
        // One odd value in every slot makes untouched control characters recognisable later.
        for (cc_t &c : t.c_cc)
                c = 042;
        ASSERT_EQ(cfsetspeed(&t, B9600), 0);
        ASSERT_EQ(tcsetattr(pty.slave.get(), TCSANOW, &t), 0);
        // Read back instead of reusing t: tcsetattr() reports success even if it could carry out
        // just part of the request, so this is what the terminal really holds.
        struct termios before;
        ASSERT_EQ(tcgetattr(pty.slave.get(), &before), 0);

        // Left unread by a previous user.
        vxtest::write_all(pty.master.get(), "stale");

        EXPECT_EQ(terminal_reset_ioctl(pty.slave.get(), true), 0);

        // Starting from the earlier state means that bits not named below must be preserved, such
        // as those in c_cflag besides CREAD. c_lflag is assigned as a whole instead, so TOSTOP and
        // NOFLSH set above must disappear.
        struct termios want = before;
        want.c_iflag &= ~(IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | IUCLC);
        want.c_iflag |= ICRNL | IMAXBEL | IUTF8;
        want.c_oflag |= ONLCR | OPOST;
        want.c_cflag |= CREAD;
        want.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
        // The values are octal control codes: 025 is 21, the 21st letter, so Ctrl-U; 0177 is DEL.
        // A 0 for VEOL and VEOL2 switches them off.
        const struct {
                int index;
                cc_t value;
        } cc[] = {{VINTR, 03},     {VQUIT, 034}, {VERASE, 0177}, {VKILL, 025},  {VEOF, 04},
                  {VSTART, 021},   {VSTOP, 023}, {VSUSP, 032},   {VLNEXT, 026}, {VWERASE, 027},
                  {VREPRINT, 022}, {VEOL, 0},    {VEOL2, 0},     {VTIME, 0},    {VMIN, 1}};
        for (auto [index, value] : cc)
                want.c_cc[index] = value;

        struct termios after;
        ASSERT_EQ(tcgetattr(pty.slave.get(), &after), 0);
        EXPECT_EQ(after.c_iflag, want.c_iflag);
        EXPECT_EQ(after.c_oflag, want.c_oflag);
        EXPECT_EQ(after.c_cflag, want.c_cflag);
        EXPECT_EQ(after.c_lflag, want.c_lflag);
        for (size_t i = 0; i < NCCS; i++)
                EXPECT_EQ(after.c_cc[i], want.c_cc[i]) << "c_cc[" << i << "]";
        // These two are not in the table, so they still carry the filler.
        EXPECT_EQ(after.c_cc[VSWTC], 042);
        EXPECT_EQ(after.c_cc[VDISCARD], 042);
        EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));

        // The reset also drops input that was waiting: the five bytes of "stale" must not be
        // readable by the next user.
        int pending = -1;
        ASSERT_EQ(ioctl(pty.slave.get(), FIONREAD, &pending), 0);
        EXPECT_EQ(pending, 0);

        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        EXPECT_EQ(terminal_reset_ioctl(null.get(), false), -ENOTTY);
}

TEST(TerminalResetAnsiSeq, WritesUnlessDumbAndKeepsBlocking) {
        Pty pty;
        vxtest::run_in_child([&] {
                setenv("TERM", "xterm", 1);
                EXPECT_GE(terminal_reset_ansi_seq(pty.slave.get()), 0);
                EXPECT_EQ(written_before_marker(pty), "\033[!p\033]104\007\033[?7h");
                EXPECT_FALSE(fcntl(pty.slave.get(), F_GETFL) & O_NONBLOCK);

                // A descriptor that was non-blocking stays so.
                ASSERT_EQ(fcntl(pty.slave.get(), F_SETFL, O_RDWR | O_NONBLOCK), 0);
                EXPECT_GE(terminal_reset_ansi_seq(pty.slave.get()), 0);
                EXPECT_TRUE(fcntl(pty.slave.get(), F_GETFL) & O_NONBLOCK);
                ASSERT_EQ(fcntl(pty.slave.get(), F_SETFL, O_RDWR), 0);
                EXPECT_EQ(written_before_marker(pty), "\033[!p\033]104\007\033[?7h");

                // The cast gives both list elements the type const char *, which the braced list
                // needs; the null entry stands for TERM being unset.
                for (const char *term : {"dumb", static_cast<const char *>(nullptr)}) {
                        if (term)
                                setenv("TERM", term, 1);
                        else
                                unsetenv("TERM");
                        EXPECT_EQ(terminal_reset_ansi_seq(pty.slave.get()), 0);
                        EXPECT_EQ(written_before_marker(pty), "");
                }
        });
}

TEST(TerminalResetDefensive, PseudoTerminalsGetOnlyTheIoctls) {
        Pty pty;
        vxtest::run_in_child([&] {
                setenv("TERM", "xterm", 1);
                struct termios t;
                ASSERT_EQ(tcgetattr(pty.slave.get(), &t), 0);
                // With the local flags cleared, finding ICANON later proves that the ioctl part
                // ran, while the empty output proves that no sequences were sent.
                t.c_lflag = 0;
                ASSERT_EQ(tcsetattr(pty.slave.get(), TCSANOW, &t), 0);

                EXPECT_EQ(terminal_reset_defensive(pty.slave.get(), false), 0);
                EXPECT_EQ(written_before_marker(pty), "");
                ASSERT_EQ(tcgetattr(pty.slave.get(), &t), 0);
                EXPECT_TRUE(t.c_lflag & ICANON);

                OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
                EXPECT_EQ(terminal_reset_defensive(null.get(), false), -ENOTTY);
        });
}

TEST(AcquireTerminal, AgainstAnotherSession) {
        Pty pty;
        // Another session holds the terminal.
        vxtest::LiveChild owner([&] {
                // Only a session leader without a controlling terminal can take one, so setsid()
                // comes first; the argument 0 asks for it without stealing.
                if (setsid() < 0 || ioctl(pty.slave.get(), TIOCSCTTY, 0) < 0)
                        abort();
        });

        vxtest::run_in_new_session([&] {
                EXPECT_EQ(acquire_terminal(pty.path.c_str(), ACQUIRE_TERMINAL_TRY, USEC_INFINITY), -EPERM);

                // PERMISSIVE turns the refusal into success: the terminal is opened, but it does
                // not become the controlling one, which the -ENXIO below confirms.
                int fd = acquire_terminal(pty.path.c_str(), ACQUIRE_TERMINAL_TRY | ACQUIRE_TERMINAL_PERMISSIVE,
                                          USEC_INFINITY);
                ASSERT_GE(fd, 0);
                OwnedFd owned(fd);
                EXPECT_TRUE(isatty(fd));
                EXPECT_EQ(get_ctty_devnr(0, nullptr), -ENXIO); // not taken

                // The lower bound shows that the call really waited its 100 ms; the upper one
                // leaves a loaded machine room up to 5 s. The monotonic clock does not jump when
                // the wall clock is set.
                usec_t start = now(CLOCK_MONOTONIC);
                EXPECT_EQ(acquire_terminal(pty.path.c_str(), ACQUIRE_TERMINAL_WAIT, 100 * USEC_PER_MSEC), -ETIMEDOUT);
                usec_t took = now(CLOCK_MONOTONIC) - start;
                EXPECT_GE(took, 100 * USEC_PER_MSEC);
                EXPECT_LT(took, 5 * USEC_PER_SEC);
        });

        // FORCE takes it away, and the taker can give it up again.
        vxtest::run_in_new_session([&] {
                int fd = acquire_terminal(pty.path.c_str(), ACQUIRE_TERMINAL_FORCE, USEC_INFINITY);
                ASSERT_GE(fd, 0);
                OwnedFd owned(fd);
                struct stat st;
                ASSERT_EQ(fstat(fd, &st), 0);
                dev_t devnr = 0;
                EXPECT_EQ(get_ctty_devnr(0, &devnr), 0);
                // st_rdev is the device that the node stands for; st_dev would name the filesystem
                // holding it.
                EXPECT_EQ(devnr, st.st_rdev);

                EXPECT_EQ(release_terminal(), 0);
                EXPECT_EQ(get_ctty_devnr(0, nullptr), -ENXIO);
                EXPECT_LT(release_terminal(), 0);
        });
}

TEST(AcquireTerminal, WaitsForTheOwnerToLetGo) {
        Pty pty;
        // One pipe reports that the owner holds the terminal, the other tells it to let go.
        // Without the first, the attempt below could run before the terminal was taken and would
        // prove nothing.
        int ready[2], go[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        OwnedFd ready_read(ready[0]), ready_write(ready[1]), go_read(go[0]), go_write(go[1]);

        // Another session holds the terminal until told to go; then it gives the terminal up and closes it.
        pid_t owner = fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) {
                signal(SIGHUP, SIG_IGN); // giving the terminal up hangs our own process group up
                // O_NOCTTY keeps open() from attaching the terminal by itself; TIOCSCTTY does it
                // below, after setsid().
                int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                char c;
                // The conditions run from left to right and stop at the first failure: become a
                // session leader, take the terminal, report, block until "g" arrives, then give it
                // up.
                if (fd < 0 || setsid() < 0 || ioctl(fd, TIOCSCTTY, 0) < 0 || write(ready_write.get(), "r", 1) != 1 ||
                    read(go_read.get(), &c, 1) != 1 || ioctl(fd, TIOCNOTTY) < 0)
                        vxtest::exit_child(EXIT_FAILURE);
                // Closing after TIOCNOTTY matters: a waiter woken by the close finds the terminal
                // free already.
                close(fd);
                vxtest::exit_child(EXIT_SUCCESS);
        }
        char c;
        ASSERT_EQ(read(ready_read.get(), &c, 1), 1);

        vxtest::run_in_new_session([&] {
                // The close may come before the first attempt or while waiting: either way it is not missed.
                ASSERT_EQ(write(go_write.get(), "g", 1), 1);
                int fd = acquire_terminal(pty.path.c_str(), ACQUIRE_TERMINAL_WAIT, 30 * USEC_PER_SEC);
                ASSERT_GE(fd, 0) << strerror(-fd);
                OwnedFd owned(fd);
                EXPECT_EQ(get_ctty_devnr(0, nullptr), 0);
        });

        int status;
        ASSERT_EQ(waitpid(owner, &status, 0), owner);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AcquireTerminal, FreeTerminalAndErrors) {
        Pty pty;
        vxtest::run_in_new_session([&] {
                int fd = acquire_terminal(pty.path.c_str(), ACQUIRE_TERMINAL_WAIT, USEC_INFINITY);
                ASSERT_GE(fd, 0);
                OwnedFd owned(fd);
                EXPECT_EQ(get_ctty_devnr(0, nullptr), 0);
                // Already ours: taking it again succeeds at once.
                OwnedFd again(acquire_terminal(pty.path.c_str(), ACQUIRE_TERMINAL_TRY, USEC_INFINITY));
                EXPECT_TRUE(again);

                EXPECT_EQ(acquire_terminal("/dev/null", ACQUIRE_TERMINAL_TRY, USEC_INFINITY), -ENOTTY);
                // WAIT applies to a terminal held by someone else, not to a missing path: with an
                // unlimited timeout, waiting here would never end.
                EXPECT_EQ(acquire_terminal("/nonexistent", ACQUIRE_TERMINAL_WAIT, USEC_INFINITY), -ENOENT);
        });
}

TEST(AcquireTerminalDeathTest, UnknownMode) {
        // After masking out PERMISSIVE, exactly one of the three modes must remain; 3 is none of
        // them. C++ does not convert an int to an enum by itself, hence the cast.
        EXPECT_DEATH(acquire_terminal("/dev/null", static_cast<AcquireTerminalFlags>(3), USEC_INFINITY),
                     vxtest::assertion_failed("IN_SET(flags & ~ACQUIRE_TERMINAL_PERMISSIVE, ACQUIRE_TERMINAL_TRY, "
                                              "ACQUIRE_TERMINAL_FORCE, ACQUIRE_TERMINAL_WAIT)"));
}

TEST(TerminalVhangup, HangsUpEveryDescriptor) {
        Pty pty;
        // Opened before the hang-up, because descriptors opened afterwards work normally.
        OwnedFd other(open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(other);
        EXPECT_EQ(terminal_vhangup(pty.path.c_str()), 0);
        EXPECT_EQ(write(other.get(), "x", 1), -1);
        EXPECT_EQ(errno, EIO);

        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        EXPECT_EQ(terminal_vhangup_fd(null.get()), -ENOTTY);
        EXPECT_EQ(terminal_vhangup("/dev/null"), -ENOTTY);
}

TEST(VtDisallocate, ClearsOtherTerminalsAndRefusesFiles) {
        Pty pty;
        EXPECT_EQ(vt_disallocate(pty.path.c_str()), 0);
        // The output is read up to "\033c", its last part: scroll region reset, cursor home,
        // scrollback cleared, then a full terminal reset.
        EXPECT_EQ(vxtest::read_until(pty.master.get(), "\033c"), "\033[r\033[H\033[3J\033c");

        // Control sequences never land in a file that a configuration named by mistake.
        vxtest::TempDir dir{"test-terminal"};
        std::string file = dir.path() + "/not-a-terminal";
        vxtest::write_file(file, "precious");
        EXPECT_EQ(vt_disallocate(file.c_str()), -ENOTTY);
        EXPECT_EQ(vxtest::read_file(file), "precious");
        EXPECT_EQ(vt_disallocate((dir.path() + "/missing").c_str()), -ENOENT);
}

TEST(VtRestore, EveryStepAttempted) {
        Pty pty;
        // 0600 differs from the 0620 expected later, so the mode must have been set by the call.
        ASSERT_EQ(fchmod(pty.slave.get(), 0600), 0);
        // Not a virtual console: the mode switches fail, the permissions are still reset.
        EXPECT_LT(vt_restore(pty.slave.get()), 0);
        struct stat st;
        ASSERT_EQ(fstat(pty.slave.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0620u);
        EXPECT_EQ(st.st_uid, 0u);

        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r(p[0]), w(p[1]);
        EXPECT_EQ(vt_restore(r.get()), -ENOTTY);
        EXPECT_EQ(vt_release(r.get(), true), -ENOTTY);
        EXPECT_LT(vt_release(pty.slave.get(), false), 0);
}

// A sandbox whose /dev/console is a pseudo-terminal of its own devpts; the body gets the pair.
void with_console(const std::function<void(int master, int console)> &body) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                Pty pty;
                // A bind mount needs an existing target, so a plain file is made first and then
                // covered by the pseudo-terminal.
                vxtest::make_file("/dev/console", 0600);
                ASSERT_EQ(mount(pty.path.c_str(), "/dev/console", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
                body(pty.master.get(), pty.slave.get());
        });
}

TEST(LockDevConsole, SerializesResets) {
        with_console([](int, int console) {
                int fd = lock_dev_console();
                ASSERT_GE(fd, 0);
                OwnedFd lock(fd);

                // flock() locks belong to the open file description. A second open() therefore
                // competes with the lock, whereas a duplicate of fd would share it.
                OwnedFd other(open("/dev/console", O_RDONLY | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(other);
                EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), -1);
                EXPECT_EQ(errno, EWOULDBLOCK);

                // Released first because the next call takes the lock itself.
                lock.reset();
                EXPECT_EQ(terminal_reset_defensive_locked(console, false), 0);
                // The lock was given back.
                EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
        });
}

TEST(MakeConsoleStdio, TheConsoleWithTheConfiguredSize) {
        with_console([](int master, int console) {
                // A new session starts without a controlling terminal, so the one found below must
                // have come from make_console_stdio().
                setsid();
                setenv("VEXMORA_PROC_CMDLINE", "vexmora.tty.rows.console=40 vexmora.tty.columns.console=100", 1);
                setenv("VEXMORA_EFI_OPTIONS", "", 1);
                setenv("TERM", "xterm", 1);
                // From here on standard input, output and error are the console, so messages
                // written there by failed checks go to it as well.
                ASSERT_EQ(make_console_stdio(), 0);

                struct stat want;
                ASSERT_EQ(fstat(console, &want), 0);
                for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                        struct stat st;
                        ASSERT_EQ(fstat(fd, &st), 0);
                        EXPECT_EQ(st.st_rdev, want.st_rdev) << fd;
                }
                dev_t ctty = 0;
                EXPECT_EQ(get_ctty_devnr(0, &ctty), 0);
                EXPECT_EQ(ctty, want.st_rdev);

                struct winsize ws;
                ASSERT_EQ(ioctl(console, TIOCGWINSZ, &ws), 0);
                EXPECT_EQ(ws.ws_row, 40);
                EXPECT_EQ(ws.ws_col, 100);
                // The sequences went out through the console, so they arrive on the master side.
                EXPECT_EQ(vxtest::read_until(master, "\033[?7h"), "\033[!p\033]104\007\033[?7h");
        });
}

} // namespace
