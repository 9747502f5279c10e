// Forwarding a pseudo-terminal to the user's terminal inside an event loop.
#include "ptyfwd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <initializer_list>

#include "alloc-util.h"
#include "ellipsize.h"
#include "errno-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "ptyfwd-internal.h"
#include "stat-util.h"
#include "string-util.h"
#include "terminal-util.h"

namespace {

void drop_source(vx_event_source **s) {
        *s = vx_event_source_disable_unref(*s);
}

void pty_forward_disconnect(PtyForward *f) {
        drop_source(&f->stdin_event_source);
        drop_source(&f->stdout_event_source);
        drop_source(&f->master_event_source);
        drop_source(&f->sigwinch_event_source);
        f->event = vx_event_unref(f->event);

        if (f->output_fd >= 0) {
                if (f->saved_stdout)
                        (void) tcsetattr(f->output_fd, TCSANOW, &f->saved_stdout_attr);
                (void) fd_nonblock(f->output_fd, false);
                if (get_color_mode() != COLOR_OFF) {
                        // Our colours end here, and the window gets its title back.
                        (void) loop_write_full(f->output_fd, ANSI_NORMAL "\033[J", SIZE_MAX, 0);
                        if (f->title)
                                (void) loop_write_full(f->output_fd, "\033[23;2t", SIZE_MAX, 0);
                }
                if (f->close_output_fd)
                        safe_close(f->output_fd);
                f->output_fd = -EBADF;
        }

        if (f->input_fd >= 0) {
                if (f->saved_stdin)
                        (void) tcsetattr(f->input_fd, TCSANOW, &f->saved_stdin_attr);
                (void) fd_nonblock(f->input_fd, false);
                if (f->close_input_fd)
                        safe_close(f->input_fd);
                f->input_fd = -EBADF;
        }

        free(f->out_buffer);
        f->out_buffer = nullptr;
        f->out_buffer_size = f->out_buffer_full = 0;
        free(f->csi_sequence);
        free(f->osc_sequence);
        f->csi_sequence = f->osc_sequence = nullptr;
        f->ansi_state = _ANSI_STATE_INVALID;
        f->saved_stdin = f->saved_stdout = false;
}

int pty_forward_done(PtyForward *f, int rcode) {
        if (f->done)
                return 0;

        // The handler may free f.
        OwnedEvent e{vx_event_ref(f->event)};
        f->done = true;
        pty_forward_disconnect(f);

        if (f->handler)
                return f->handler(f, rcode, f->userdata);
        return vx_event_exit(e.get(), rcode == 0 ? 0 : 1);
}

bool drained(PtyForward *f) {
        if (f->out_buffer_full > 0 || f->master_readable)
                return false;

        int q;
        if (ioctl(f->master, TIOCINQ, &q) < 0)
                log_debug_errno(errno, "TIOCINQ failed on master: %m");
        else if (q > 0)
                return false;

        if (ioctl(f->master, TIOCOUTQ, &q) < 0) {
                log_debug_errno(errno, "TIOCOUTQ failed on master: %m");
                return true;
        }
        return q <= 0;
}

void stdin_hangup(PtyForward *f) {
        f->stdin_hangup = true;
        f->stdin_readable = false;
        drop_source(&f->stdin_event_source);
}

void stdout_hangup(PtyForward *f) {
        f->stdout_hangup = true;
        f->stdout_writable = false;
        drop_source(&f->stdout_event_source);
}

void master_hangup(PtyForward *f) {
        f->master_hangup = true;
        f->master_readable = f->master_writable = false;
        drop_source(&f->master_event_source);
}

// The first pass sets the terminal up before anything of the program shows.
int start_out_buffer(PtyForward *f) {
        OwnedStr decoration{strdup("")};
        if (!decoration)
                return log_oom();
        if (!(f->flags & PTY_FORWARD_DUMB_TERMINAL)) {
                if (f->background_color && !strextend(inout(decoration), "\033[", f->background_color, "m\033[K"))
                        return log_oom();
                if (f->title && !strextend(inout(decoration), "\033[22;2t\033]2;", f->title, "\033\\"))
                        return log_oom();
        }

        size_t l = strlen(decoration.get());
        char *p = static_cast<char *>(realloc(decoration.get(), std::max<size_t>(l, PTY_FORWARD_BUFFER_SIZE)));
        if (!p)
                return log_oom();
        (void) decoration.release();
        f->out_buffer = p;
        f->out_buffer_full = l;
        f->out_buffer_size = malloc_usable_size(p);
        return 0;
}

// Step a: the user's keys into the in buffer. Returns 0, -ECANCELED for the escape keys, or -errno.
int read_input(PtyForward *f) {
        ssize_t k = read(f->input_fd, f->in_buffer + f->in_buffer_full, PTY_FORWARD_BUFFER_SIZE - f->in_buffer_full);
        if (k < 0) {
                if (errno == EAGAIN)
                        f->stdin_readable = false;
                else if (errno == EIO || ERRNO_IS_DISCONNECT(errno))
                        stdin_hangup(f);
                else
                        return log_error_errno(errno, "Failed to read from pty input fd: %m");
                return 0;
        }
        if (k == 0) {
                stdin_hangup(f);
                return 0;
        }
        if (pty_forward_escape_scan(f, f->in_buffer + f->in_buffer_full, k, now(CLOCK_MONOTONIC)))
                return -ECANCELED;
        f->in_buffer_full += k;
        return 0;
}

// Step b: the in buffer to the master.
int write_master(PtyForward *f) {
        ssize_t k = write(f->master, f->in_buffer, f->in_buffer_full);
        if (k < 0) {
                if (IN_SET(errno, EAGAIN, EIO))
                        f->master_writable = false;
                else if (IN_SET(errno, EPIPE, ECONNRESET))
                        master_hangup(f);
                else
                        return log_error_errno(errno, "write(): %m");
                return 0;
        }
        assert_message_se(f->in_buffer_full >= static_cast<size_t>(k), "f->in_buffer_full >= (size_t) k");
        memmove(f->in_buffer, f->in_buffer + k, f->in_buffer_full - k);
        f->in_buffer_full -= k;
        return 0;
}

// Step c: the program's output into the out buffer, scanned.
int read_master(PtyForward *f) {
        ssize_t k = read(f->master, f->out_buffer + f->out_buffer_full, f->out_buffer_size - f->out_buffer_full);
        // End of file would never come again: a master only says so with EIO, any other descriptor is
        // treated alike.
        if (k == 0)
                errno = EIO;
        if (k <= 0) {
                if (errno == EAGAIN)
                        f->master_readable = false;
                else if (errno == EIO) {
                        if ((f->flags & PTY_FORWARD_IGNORE_VHANGUP) ||
                            ((f->flags & PTY_FORWARD_IGNORE_INITIAL_VHANGUP) && !f->read_from_master))
                                f->master_readable = false;
                        else
                                master_hangup(f);
                } else if (IN_SET(errno, EPIPE, ECONNRESET))
                        master_hangup(f);
                else
                        return log_error_errno(errno, "Failed to read from pty master fd: %m");
                return 0;
        }

        size_t scan_from = f->out_buffer_full;
        f->out_buffer_full += k;
        f->read_from_master = true;
        if ((f->background_color || f->title_prefix) && !(f->flags & PTY_FORWARD_DUMB_TERMINAL))
                return pty_forward_ansi_scan(f, scan_from);
        return 0;
}

// Step d: the out buffer to the user.
int write_output(PtyForward *f) {
        ssize_t k = write(f->output_fd, f->out_buffer, f->out_buffer_full);
        if (k < 0) {
                if (errno == EAGAIN)
                        f->stdout_writable = false;
                else if (errno == EIO || ERRNO_IS_DISCONNECT(errno))
                        stdout_hangup(f);
                else
                        return log_error_errno(errno, "Failed to write to pty output fd: %m");
                return 0;
        }
        assert_message_se(f->out_buffer_full >= static_cast<size_t>(k), "f->out_buffer_full >= (size_t) k");
        if (k > 0) {
                f->last_char = f->out_buffer[k - 1];
                f->last_char_set = true;
                memmove(f->out_buffer, f->out_buffer + k, f->out_buffer_full - k);
                f->out_buffer_full -= k;
        }
        return 0;
}

// One forwarding pass: moves bytes until every ready side would block. Returns 1 when forwarding is
// to end, 0 to wait for the next event, or the error that ends it.
int shovel(PtyForward *f) {
        if (f->out_buffer_size == 0)
                if (int r = start_out_buffer(f); r < 0)
                        return r;

        while ((f->stdin_readable && f->in_buffer_full == 0) || (f->master_writable && f->in_buffer_full > 0) ||
               (f->master_readable && f->out_buffer_full == 0) || (f->stdout_writable && f->out_buffer_full > 0)) {
                if (f->stdin_readable && f->in_buffer_full < PTY_FORWARD_BUFFER_SIZE)
                        if (int r = read_input(f); r < 0)
                                return r;
                if (f->master_writable && f->in_buffer_full > 0)
                        if (int r = write_master(f); r < 0)
                                return r;
                if (f->master_readable &&
                    f->out_buffer_full < std::min<size_t>(f->out_buffer_size, PTY_FORWARD_BUFFER_SIZE))
                        if (int r = read_master(f); r < 0)
                                return r;
                if (f->stdout_writable && f->out_buffer_full > 0)
                        if (int r = write_output(f); r < 0)
                                return r;
        }

        if ((f->stdin_hangup || f->stdout_hangup || f->master_hangup) &&
            (f->out_buffer_full == 0 || f->stdout_hangup) && (f->in_buffer_full == 0 || f->master_hangup))
                return 1;
        if (f->drain && drained(f))
                return 1;
        return 0;
}

int do_shovel(PtyForward *f) {
        if (f->done)
                return 0;
        int r = shovel(f);
        if (r < 0)
                return pty_forward_done(f, r);
        if (r > 0)
                return pty_forward_done(f, 0);
        return 0;
}

int on_stdin_event(vx_event_source *, int, uint32_t revents, void *userdata) {
        auto f = static_cast<PtyForward *>(userdata);
        if (revents & (EPOLLIN | EPOLLHUP))
                f->stdin_readable = true;
        return do_shovel(f);
}

int on_stdout_event(vx_event_source *, int, uint32_t revents, void *userdata) {
        auto f = static_cast<PtyForward *>(userdata);
        if (revents & (EPOLLOUT | EPOLLHUP))
                f->stdout_writable = true;
        return do_shovel(f);
}

int on_master_event(vx_event_source *, int, uint32_t revents, void *userdata) {
        auto f = static_cast<PtyForward *>(userdata);
        if (revents & (EPOLLIN | EPOLLHUP))
                f->master_readable = true;
        if (revents & (EPOLLOUT | EPOLLHUP))
                f->master_writable = true;
        return do_shovel(f);
}

int on_sigwinch_event(vx_event_source *, const struct signalfd_siginfo *, void *userdata) {
        auto f = static_cast<PtyForward *>(userdata);
        struct winsize ws;
        if (ioctl(f->output_fd, TIOCGWINSZ, &ws) >= 0)
                (void) ioctl(f->master, TIOCSWINSZ, &ws);
        return 0;
}

// Standard input or output as a description of our own, non-blocking without touching the one we
// share with others; else the descriptor itself, made non-blocking.
int reopen_stdio(int fd, int flags, const char *what, bool *ret_close) {
        int r = fd_reopen_propagate_append_and_position(fd, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (r >= 0) {
                *ret_close = true;
                return r;
        }
        log_debug_errno(r, "Failed to reopen %s, using original fd: %m", what);
        if (int k = fd_nonblock(fd, true); k < 0)
                return k;
        *ret_close = false;
        return fd;
}

// Raw input, and raw output keeping what the other side's flags of the same terminal need.
int make_raw(PtyForward *f) {
        int same = inode_same_at(f->input_fd, nullptr, f->output_fd, nullptr, AT_EMPTY_PATH);
        if (same < 0)
                return same;

        if (tcgetattr(f->input_fd, &f->saved_stdin_attr) >= 0) {
                f->saved_stdin = true;
                struct termios raw = f->saved_stdin_attr;
                cfmakeraw(&raw);
                if (!same)
                        raw.c_oflag = f->saved_stdin_attr.c_oflag;
                (void) tcsetattr(f->input_fd, TCSANOW, &raw);
        }
        if (!same && tcgetattr(f->output_fd, &f->saved_stdout_attr) >= 0) {
                f->saved_stdout = true;
                struct termios raw = f->saved_stdout_attr;
                cfmakeraw(&raw);
                raw.c_iflag = f->saved_stdout_attr.c_iflag;
                raw.c_lflag = f->saved_stdout_attr.c_lflag;
                (void) tcsetattr(f->output_fd, TCSANOW, &raw);
        }
        return 0;
}

int add_sources(PtyForward *f) {
        int r;
        if (!(f->flags & PTY_FORWARD_READ_ONLY)) {
                r = vx_event_add_io(f->event, &f->stdin_event_source, f->input_fd, EPOLLIN | EPOLLET, on_stdin_event,
                                    f);
                // Files cannot be polled (and are not read then).
                if (r < 0 && r != -EPERM)
                        return r;
                if (r >= 0)
                        (void) vx_event_source_set_description(f->stdin_event_source, "ptyfwd-stdin");
        }

        r = vx_event_add_io(f->event, &f->stdout_event_source, f->output_fd, EPOLLOUT | EPOLLET, on_stdout_event, f);
        if (r == -EPERM)
                f->stdout_writable = true; // a file is always writable
        else if (r < 0)
                return r;
        else
                (void) vx_event_source_set_description(f->stdout_event_source, "ptyfwd-stdout");

        r = vx_event_add_io(f->event, &f->master_event_source, f->master, EPOLLIN | EPOLLOUT | EPOLLET, on_master_event,
                            f);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(f->master_event_source, "ptyfwd-master");

        r = vx_event_add_signal(f->event, &f->sigwinch_event_source, SIGWINCH | VX_EVENT_SIGNAL_BLOCK,
                                on_sigwinch_event, f);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(f->sigwinch_event_source, "ptyfwd-sigwinch");
        return 0;
}

// The title and its prefix go into OSC sequences, which a control character would end early.
int set_stripped(char **field, const char *text, size_t n) {
        OwnedStr s;
        if (text && !(s = OwnedStr{pty_forward_strip_controls(text, n)}))
                return -ENOMEM;
        if (streq_ptr(*field, s.get()))
                return 0;
        free(*field);
        *field = TAKE_PTR(s);
        return 1;
}

} // namespace

int pty_forward_new(vx_event *event, int master, PtyForwardFlags flags, PtyForward **ret) {
        assert_return(master >= 0, -EINVAL);
        assert_return(ret, -EINVAL);

        OwnedPtyForward f{static_cast<PtyForward *>(calloc(1, sizeof(PtyForward)))};
        if (!f)
                return -ENOMEM;
        f->input_fd = f->output_fd = -EBADF;
        f->master = master;
        f->flags = flags;
        f->ansi_state = ANSI_STATE_TEXT;

        int r = event ? (f->event = vx_event_ref(event), 0) : vx_event_default(&f->event);
        if (r < 0)
                return r;

        if (!(flags & PTY_FORWARD_READ_ONLY)) {
                bool close_fd;
                if ((r = reopen_stdio(STDIN_FILENO, O_RDONLY, "stdin", &close_fd)) < 0)
                        return r;
                f->input_fd = r;
                f->close_input_fd = close_fd;
                if ((r = reopen_stdio(STDOUT_FILENO, O_WRONLY, "stdout", &close_fd)) < 0)
                        return r;
                f->output_fd = r;
                f->close_output_fd = close_fd;
        } else
                f->output_fd = STDOUT_FILENO;

        if ((r = fd_nonblock(master, true)) < 0)
                return r;

        if (!isatty_safe(f->output_fd) || get_color_mode() == COLOR_OFF)
                f->flags |= PTY_FORWARD_DUMB_TERMINAL;

        struct winsize ws;
        if (ioctl(f->output_fd, TIOCGWINSZ, &ws) < 0)
                ws = {.ws_row = static_cast<unsigned short>(lines()),
                      .ws_col = static_cast<unsigned short>(columns()),
                      .ws_xpixel = 0,
                      .ws_ypixel = 0};
        (void) ioctl(master, TIOCSWINSZ, &ws);

        if (!(flags & PTY_FORWARD_READ_ONLY) && (r = make_raw(f.get())) < 0)
                return r;
        if ((r = add_sources(f.get())) < 0)
                return r;

        *ret = TAKE_PTR(f);
        return 0;
}

PtyForward *pty_forward_free(PtyForward *f) {
        if (!f)
                return nullptr;
        pty_forward_disconnect(f);
        free(f->background_color);
        free(f->title);
        free(f->title_prefix);
        free(f);
        return nullptr;
}

void pty_forward_set_handler(PtyForward *f, PtyForwardHandler handler, void *userdata) {
        assert_se(f);
        f->handler = handler;
        f->userdata = userdata;
}

int pty_forward_get_last_char(PtyForward *f, char *ch) {
        assert_return(f, -EINVAL);
        assert_return(ch, -EINVAL);

        if (!f->last_char_set)
                return -ENXIO;
        *ch = f->last_char;
        return 0;
}

int pty_forward_set_ignore_vhangup(PtyForward *f, bool b) {
        assert_return(f, -EINVAL);

        if (!!(f->flags & PTY_FORWARD_IGNORE_VHANGUP) == b)
                return 0;
        if (b) {
                f->flags |= PTY_FORWARD_IGNORE_VHANGUP;
                return 0;
        }
        f->flags &= ~PTY_FORWARD_IGNORE_VHANGUP;

        // A hang-up that was ignored meanwhile counts now: read again to see it.
        if (!((f->flags & PTY_FORWARD_IGNORE_INITIAL_VHANGUP) && !f->read_from_master)) {
                f->master_readable = true;
                int r = do_shovel(f);
                if (r < 0)
                        return r;
        }
        return 0;
}

bool pty_forward_get_ignore_vhangup(PtyForward *f) {
        assert_se(f);
        return f->flags & PTY_FORWARD_IGNORE_VHANGUP;
}

bool pty_forward_is_done(PtyForward *f) {
        assert_se(f);
        return f->done;
}

bool pty_forward_drain(PtyForward *f) {
        assert_se(f);
        f->drain = true;
        return drained(f);
}

int pty_forward_set_priority(PtyForward *f, int64_t priority) {
        assert_return(f, -EINVAL);

        for (vx_event_source *s :
             {f->stdin_event_source, f->stdout_event_source, f->master_event_source, f->sigwinch_event_source})
                if (s)
                        if (int r = vx_event_source_set_priority(s, priority); r < 0)
                                return r;
        return 0;
}

int pty_forward_set_width_height(PtyForward *f, unsigned width, unsigned height) {
        assert_return(f, -EINVAL);

        if (width == UINT_MAX && height == UINT_MAX)
                return 0;
        for (unsigned v : {width, height})
                if (v != UINT_MAX && (v == 0 || v > 65535))
                        return -ERANGE;

        struct winsize ws = {};
        if ((width == UINT_MAX || height == UINT_MAX) && ioctl(f->master, TIOCGWINSZ, &ws) < 0)
                return -errno;
        if (width != UINT_MAX)
                ws.ws_col = width;
        if (height != UINT_MAX)
                ws.ws_row = height;
        if (ioctl(f->master, TIOCSWINSZ, &ws) < 0)
                return -errno;

        // The size is ours now: the user's terminal no longer decides it.
        drop_source(&f->sigwinch_event_source);
        return 0;
}

int pty_forward_set_background_color(PtyForward *f, const char *color) {
        assert_return(f, -EINVAL);

        if (streq_ptr(f->background_color, color))
                return 0;
        OwnedStr c;
        if (color && !(c = OwnedStr{strdup(color)}))
                return -ENOMEM;
        free(f->background_color);
        f->background_color = TAKE_PTR(c);
        return 1;
}

int pty_forward_set_title(PtyForward *f, const char *title) {
        assert_return(f, -EINVAL);

        // Only the first pass writes it.
        if (f->out_buffer_size > 0)
                return -EBUSY;
        if (!title) {
                free(f->title);
                f->title = nullptr;
                return 0;
        }

        OwnedStr stripped{pty_forward_strip_controls(title, strlen(title))};
        if (!stripped)
                return -ENOMEM;
        OwnedStr t{ellipsize_mem(stripped.get(), strlen(stripped.get()), 128, 66)};
        if (!t)
                return -ENOMEM;
        free(f->title);
        f->title = TAKE_PTR(t);
        return 0;
}

int pty_forward_set_titlef(PtyForward *f, const char *format, ...) {
        assert_return(f, -EINVAL);
        assert_return(format, -EINVAL);

        if (f->out_buffer_size > 0)
                return -EBUSY;

        va_list ap;
        va_start(ap, format);
        char *title;
        int r = vasprintf(&title, format, ap);
        va_end(ap);
        if (r < 0)
                return -ENOMEM;
        OwnedStr t{title};
        return pty_forward_set_title(f, t.get());
}

int pty_forward_set_title_prefix(PtyForward *f, const char *prefix) {
        assert_return(f, -EINVAL);
        return set_stripped(&f->title_prefix, prefix, prefix ? strlen(prefix) : 0);
}
