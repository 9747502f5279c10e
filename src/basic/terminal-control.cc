// Terminals: taking and giving up control, hang-ups, virtual consoles, resets and the console as
// standard I/O.
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/tiocl.h>
#include <linux/vt.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "inotify-util.h"
#include "io-util.h"
#include "log.h"
#include "parse-util.h"
#include "signal-util.h"
#include "terminal-util.h"
#include "time-util.h"

namespace {

// Runs one ioctl with SIGHUP ignored: taking or dropping a controlling terminal may send us one.
int ioctl_without_sighup(int fd, unsigned long request, unsigned long arg) {
        struct sigaction old;
        assert_se(sigaction(SIGHUP, &sigaction_ignore, &old) >= 0);
        int r = ioctl(fd, request, arg) < 0 ? -errno : 0;
        assert_se(sigaction(SIGHUP, &old, nullptr) >= 0);
        return r;
}

// Waits for a close of the watched terminal. Returns 0, -ETIMEDOUT, -EIO for any other event, or
// -errno.
int wait_for_terminal_close(int inotify_fd, int wd, usec_t timeout, usec_t start) {
        for (;;) {
                if (timeout != USEC_INFINITY) {
                        usec_t n = now(CLOCK_MONOTONIC);
                        usec_t elapsed = n > start ? n - start : 0;
                        if (elapsed >= timeout)
                                return -ETIMEDOUT;
                        int r = fd_wait_for_event(inotify_fd, POLLIN, timeout - elapsed);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return -ETIMEDOUT;
                }

                union inotify_event_buffer buffer;
                ssize_t l = read(inotify_fd, &buffer, sizeof(buffer));
                if (l < 0) {
                        if (IN_SET(errno, EAGAIN, EINTR))
                                continue;
                        return -errno;
                }

                for (struct inotify_event *e : InotifyEvents(&buffer, l, LOG_WARNING)) {
                        if (e->mask & IN_Q_OVERFLOW)
                                break;
                        if (e->wd != wd || !(e->mask & IN_CLOSE))
                                return -EIO;
                }
                return 0;
        }
}

} // namespace

int acquire_terminal(const char *name, AcquireTerminalFlags flags, usec_t timeout) {
        assert_se(name);
        AcquireTerminalFlags mode = flags & ~ACQUIRE_TERMINAL_PERMISSIVE;
        assert_se(IN_SET(flags & ~ACQUIRE_TERMINAL_PERMISSIVE, ACQUIRE_TERMINAL_TRY, ACQUIRE_TERMINAL_FORCE,
                         ACQUIRE_TERMINAL_WAIT));

        // Watched before the first attempt, so that no close between attempt and wait is missed.
        OwnedFd notify;
        int wd = -1;
        usec_t start = 0;
        if (mode == ACQUIRE_TERMINAL_WAIT) {
                notify.reset(inotify_init1(IN_CLOEXEC | (timeout != USEC_INFINITY ? IN_NONBLOCK : 0)));
                if (!notify)
                        return -errno;
                wd = inotify_add_watch(notify.get(), name, IN_CLOSE);
                if (wd < 0)
                        return -errno;
                if (timeout != USEC_INFINITY)
                        start = now(CLOCK_MONOTONIC);
        }

        for (;;) {
                if (notify)
                        if (ssize_t l = flush_fd(notify.get()); l < 0)
                                return static_cast<int>(l);

                int fd = open_terminal(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (fd < 0)
                        return fd;
                OwnedFd terminal(fd);

                int r = ioctl_without_sighup(terminal.get(), TIOCSCTTY, mode == ACQUIRE_TERMINAL_FORCE);
                if (r >= 0)
                        return TAKE_FD(terminal);
                if (r != -EPERM)
                        return r;
                if (flags & ACQUIRE_TERMINAL_PERMISSIVE)
                        return TAKE_FD(terminal);
                if (mode != ACQUIRE_TERMINAL_WAIT)
                        return -EPERM;

                if (r = wait_for_terminal_close(notify.get(), wd, timeout, start); r < 0)
                        return r;
        }
}

int release_terminal(void) {
        OwnedFd fd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!fd)
                return -errno;
        return ioctl_without_sighup(fd.get(), TIOCNOTTY, 0);
}

int terminal_vhangup_fd(int fd) {
        assert_se(fd >= 0);
        return ioctl(fd, TIOCVHANGUP) < 0 ? -errno : 0;
}

int terminal_vhangup(const char *tty) {
        assert_se(tty);

        int fd = open_terminal(tty, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
                return fd;
        OwnedFd owned(fd);
        return terminal_vhangup_fd(owned.get());
}

int chvt(int vt) {
        int fd = open_terminal("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
                return fd;
        OwnedFd tty0(fd);

        if (vt <= 0) {
                // The kernel answers in the first byte of the request.
                signed char request[2] = {TIOCL_GETKMSGREDIRECT, 0};
                if (ioctl(tty0.get(), TIOCLINUX, request) < 0)
                        return -errno;
                vt = request[0] <= 0 ? 1 : request[0];
        }

        return ioctl(tty0.get(), VT_ACTIVATE, vt) < 0 ? -errno : 0;
}

int vt_disallocate(const char *tty_path) {
        assert_se(tty_path);

        if (int vtnr = vtnr_from_tty(tty_path); vtnr > 0) {
                int fd = open_terminal("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0)
                        return fd;
                OwnedFd tty0(fd);
                // The kernel drops a closed console's last reference from a work queue, so a console closed
                // just now still reads as in use for a moment: a background one is asked again, briefly.
                for (int attempt = 0;; attempt++) {
                        if (ioctl(tty0.get(), VT_DISALLOCATE, vtnr) >= 0)
                                return 0;
                        if (errno != EBUSY)
                                return -errno;
                        struct vt_stat state = {};
                        if (attempt >= 20 || ioctl(tty0.get(), VT_GETSTATE, &state) < 0 || state.v_active == vtnr)
                                break;
                        struct timespec pause;
                        timespec_store(&pause, 5 * USEC_PER_MSEC);
                        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR)
                                ;
                }
                // Still in use, or in the foreground: clearing it is the best we can do.
        }

        OwnedFd fd(open(tty_path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!fd)
                return -errno;
        // The path comes from configuration: control sequences must never land in a file.
        if (!isatty_safe(fd.get()))
                return -ENOTTY;

        return loop_write_full(fd.get(), "\033[r\033[H\033[3J\033c", SIZE_MAX, 100 * USEC_PER_MSEC);
}

int vt_default_utf8(void) {
        OwnedStr b;
        if (int r = read_one_line_file("/sys/module/vt/parameters/default_utf8", b.put()); r < 0)
                return r;
        return parse_boolean(b.get());
}

namespace {

int vt_reset_keyboard(int fd) {
        int utf8 = vt_default_utf8();
        if (utf8 < 0)
                log_debug_errno(utf8, "Failed to determine kernel VT UTF-8 mode, assuming enabled: %m");

        return ioctl(fd, KDSKBMODE, utf8 != 0 ? K_UNICODE : K_XLATE) < 0 ? -errno : 0;
}

} // namespace

int vt_restore(int fd) {
        if (!isatty_safe(fd))
                return log_debug_errno(-ENOTTY,
                                       "Asked to restore the VT for an fd that does not refer to a terminal: %m");

        int ret = 0;
        auto keep_first = [&ret](int r) {
                if (ret >= 0)
                        ret = r;
        };

        if (ioctl(fd, KDSETMODE, KD_TEXT) < 0)
                keep_first(log_debug_errno(errno, "Failed to set VT to text mode, ignoring: %m"));

        if (int r = vt_reset_keyboard(fd); r < 0)
                keep_first(log_debug_errno(r, "Failed to reset keyboard mode, ignoring: %m"));

        struct vt_mode mode = {}; // VT_AUTO
        if (ioctl(fd, VT_SETMODE, &mode) < 0)
                keep_first(log_debug_errno(errno, "Failed to set VT_AUTO mode, ignoring: %m"));

        if (int r = fchmod_and_chown_with_fallback(fd, nullptr, 0620, 0, static_cast<gid_t>(-1)); r < 0)
                keep_first(log_debug_errno(r, "Failed to chmod()/chown() VT, ignoring: %m"));

        return ret;
}

int vt_release(int fd, bool restore) {
        if (!isatty_safe(fd))
                return log_debug_errno(-ENOTTY,
                                       "Asked to release the VT for an fd that does not refer to a terminal: %m");

        if (ioctl(fd, VT_RELDISP, 1) < 0)
                return -errno;

        return restore ? vt_restore(fd) : 0;
}

int terminal_reset_ioctl(int fd, bool switch_to_text) {
        assert_se(fd >= 0);

        if (ioctl(fd, TIOCNXCL) < 0)
                log_debug_errno(errno, "TIOCNXCL ioctl failed on TTY, ignoring: %m");

        if (switch_to_text && ioctl(fd, KDSETMODE, KD_TEXT) < 0)
                log_debug_errno(errno, "KDSETMODE ioctl for switching to text mode failed on TTY, ignoring: %m");

        if (int r = vt_reset_keyboard(fd); r < 0)
                log_debug_errno(r, "Failed to reset VT keyboard, ignoring: %m");

        int r = 0;
        struct termios t;
        if (tcgetattr(fd, &t) < 0)
                r = log_debug_errno(errno, "Failed to get terminal parameters: %m");
        else {
                t.c_iflag &= ~(IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | IUCLC);
                t.c_iflag |= ICRNL | IMAXBEL | IUTF8;
                t.c_oflag |= ONLCR | OPOST;
                t.c_cflag |= CREAD;
                t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;

                t.c_cc[VINTR] = 03;
                t.c_cc[VQUIT] = 034;
                t.c_cc[VERASE] = 0177;
                t.c_cc[VKILL] = 025;
                t.c_cc[VEOF] = 04;
                t.c_cc[VSTART] = 021;
                t.c_cc[VSTOP] = 023;
                t.c_cc[VSUSP] = 032;
                t.c_cc[VLNEXT] = 026;
                t.c_cc[VWERASE] = 027;
                t.c_cc[VREPRINT] = 022;
                t.c_cc[VEOL] = 0;
                t.c_cc[VEOL2] = 0;
                t.c_cc[VTIME] = 0;
                t.c_cc[VMIN] = 1;

                if (tcsetattr(fd, TCSANOW, &t) < 0)
                        r = log_debug_errno(errno, "Failed to set terminal parameters: %m");
        }

        // Whatever the previous user left unread or unsent is not ours to see.
        (void) tcflush(fd, TCIOFLUSH);
        return r;
}

int terminal_reset_ansi_seq(int fd) {
        assert_se(fd >= 0);

        if (getenv_terminal_is_dumb())
                return 0;

        int changed = fd_nonblock(fd, true);
        if (changed < 0)
                return log_debug_errno(changed, "Failed to set terminal to non-blocking mode: %m");

        // Soft reset, default palette, line wrapping on.
        int r = loop_write_full(fd, "\033[!p\033]104\007\033[?7h", SIZE_MAX, 100 * USEC_PER_MSEC);
        if (r < 0)
                log_debug_errno(r, "Failed to reset terminal through ANSI sequences: %m");

        if (changed > 0) {
                int q = fd_nonblock(fd, false);
                if (q < 0) {
                        log_debug_errno(q, "Failed to set terminal back to blocking mode: %m");
                        if (r >= 0)
                                r = q;
                }
        }
        return r;
}

int terminal_reset_defensive(int fd, bool switch_to_text) {
        if (!isatty_safe(fd))
                return -ENOTTY;

        int r = terminal_reset_ioctl(fd, switch_to_text);

        // A pseudo-terminal's other side may be a program that would take the sequences as input.
        if (terminal_is_pty_fd(fd) == 0)
                if (int q = terminal_reset_ansi_seq(fd); q < 0 && r >= 0)
                        r = q;

        return r < 0 ? r : 0;
}

int terminal_reset_defensive_locked(int fd, bool switch_to_text) {
        assert_se(fd >= 0);

        OwnedFd lock(lock_dev_console());
        if (!lock)
                log_debug_errno(lock.get(), "Failed to acquire lock for /dev/console, ignoring: %m");

        return terminal_reset_defensive(fd, switch_to_text);
}

int lock_dev_console(void) {
        OwnedFd fd(open("/dev/console", O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!fd)
                return -errno;
        if (flock(fd.get(), LOCK_EX) < 0)
                return -errno;
        return TAKE_FD(fd);
}

int make_console_stdio(void) {
        int fd = acquire_terminal("/dev/console", ACQUIRE_TERMINAL_FORCE | ACQUIRE_TERMINAL_PERMISSIVE, USEC_INFINITY);
        if (fd < 0) {
                log_warning_errno(fd, "Failed to acquire terminal, using /dev/null stdin/stdout/stderr instead: %m");
                if (int r = rearrange_stdio(-1, -1, -1); r < 0)
                        return log_error_errno(r, "Failed to make /dev/null stdin/stdout/stderr: %m");
                reset_terminal_feature_caches();
                return 0;
        }

        if (int r = terminal_reset_ioctl(fd, true); r < 0)
                log_warning_errno(r, "Failed to reset terminal, ignoring: %m");

        unsigned rows, cols;
        int r = proc_cmdline_tty_size("/dev/console", &rows, &cols);
        if (r < 0)
                log_warning_errno(r, "Failed to get terminal size, ignoring: %m");
        if (r > 0) {
                if (r = terminal_set_size_fd(fd, nullptr, rows, cols); r < 0)
                        log_warning_errno(r, "Failed to set configured terminal size, ignoring: %m");
        } else
                (void) terminal_fix_size(fd, fd); // asks the terminal itself

        if (r = terminal_reset_ansi_seq(fd); r < 0)
                log_warning_errno(r, "Failed to reset terminal using ANSI sequences, ignoring: %m");

        if (r = rearrange_stdio(fd, fd, fd); r < 0)
                return log_error_errno(r, "Failed to make terminal stdin/stdout/stderr: %m");

        reset_terminal_feature_caches();
        return 0;
}
