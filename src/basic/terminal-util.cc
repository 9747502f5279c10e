// Terminals: opening and controlling them, their identity, and colors and capabilities.
#include "terminal-util.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "devnum-util.h"
#include "errno-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "hexdecoct.h"
#include "io-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "proc-cmdline.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-reply.h"
#include "time-util.h"

namespace {

// Process-wide answers; -1 (or -EINVAL for the color mode, 0 for sizes) until first asked.
int cached_on_tty = -1;
int cached_on_dev_null = -1;
ColorMode cached_color_mode = _COLOR_MODE_INVALID;
int cached_underline_enabled = -1;
unsigned cached_columns = 0;
unsigned cached_lines = 0;

// How long a terminal gets to answer a query.
constexpr usec_t terminal_reply_timeout = 333 * USEC_PER_MSEC;

// Indexed by ColorMode.
const char *const color_mode_table[] = {"off", "16", "256", "24bit"};
static_assert(ELEMENTSOF(color_mode_table) == _COLOR_MODE_MAX);

DEFINE_PRIVATE_STRING_TABLE_LOOKUP(color_mode_name, ColorMode, color_mode_table)

// The mode $VEXMORA_COLORS asks for; -EINVAL when it is unset or invalid (then *ret_bad
// holds the value, to be reported by the caller).
ColorMode parse_vexmora_colors(const char **ret_bad) {
        const char *e = getenv("VEXMORA_COLORS");
        if (!e)
                return _COLOR_MODE_INVALID;

        ColorMode m = color_mode_from_string(e);
        if (m < 0)
                *ret_bad = e;
        return m;
}

ColorMode decide_color_mode(const char **ret_bad) {
        ColorMode m = parse_vexmora_colors(ret_bad);
        if (m >= 0)
                return m;

        if (getenv("NO_COLOR"))
                return COLOR_OFF;

        // PID 1's standard streams are not its console yet: only $TERM counts there.
        if (getpid_cached() == 1 ? getenv_terminal_is_dumb() : terminal_is_dumb())
                return COLOR_OFF;

        const char *ct = getenv("COLORTERM");
        if (ct && (streq(ct, "truecolor") || streq(ct, "24bit")))
                return COLOR_24BIT;

        return COLOR_256;
}

} // namespace

bool isatty_safe(int fd) {
        assert_se(fd >= 0);

        if (isatty(fd))
                return true;

        // A hung-up terminal fails with EIO, but it is still a terminal.
        if (errno == EIO)
                return true;

        // Only the standard descriptors may legitimately be closed when asked about.
        assert_se(errno != EBADF || IN_SET(fd, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO));
        return false;
}

int open_terminal(const char *name, int mode) {
        // clang-format off
        assert_se((mode & (O_CREAT|O_PATH|O_DIRECTORY|O_TMPFILE)) == 0);
        // clang-format on

        // The kernel answers EIO while a previous user's close is still in progress: retry for
        // about a second.
        constexpr unsigned max_attempts = 21;
        int fd;
        for (unsigned attempt = 1;; attempt++) {
                fd = open(name, mode, 0);
                if (fd >= 0)
                        break;
                if (errno != EIO)
                        return -errno;
                if (attempt >= max_attempts)
                        return -EIO;

                struct timespec ts;
                timespec_store(&ts, 50 * USEC_PER_MSEC);
                while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
                        ;
        }

        OwnedFd owned(fd);
        if (!isatty_safe(owned.get()))
                return -ENOTTY;

        return fd_move_above_stdio(TAKE_FD(owned));
}

int terminal_is_pty_fd(int fd) {
        assert_se(fd >= 0);

        if (!isatty_safe(fd))
                return 0;

        if (int r = is_fs_type_at(fd, nullptr, DEVPTS_SUPER_MAGIC); r != 0)
                return r;

        // A master opened through /dev/ptmx lives outside devpts, but only pseudo-terminals know
        // packet mode.
        int v;
        if (ioctl(fd, TIOCGPKT, &v) >= 0)
                return 1;
        if (ERRNO_IS_NOT_SUPPORTED(errno))
                return 0;
        return -errno;
}

void termios_disable_echo(struct termios *termios) {
        assert_se(termios);

        termios->c_lflag &= ~(ICANON | ECHO);
        termios->c_cc[VMIN] = 1;
        termios->c_cc[VTIME] = 0;
}

int terminal_set_cursor_position(int fd, unsigned row, unsigned column) {
        assert_se(fd >= 0);

        char cursor[sizeof("\033[;H") + DECIMAL_STR_MAX(unsigned) * 2];
        snprintf(cursor, sizeof(cursor), "\033[%u;%uH", row, column);
        return loop_write_full(fd, cursor, SIZE_MAX, 0);
}

bool on_tty(void) {
        if (cached_on_tty < 0)
                cached_on_tty = isatty_safe(STDOUT_FILENO) && isatty_safe(STDERR_FILENO);
        return cached_on_tty > 0;
}

bool on_dev_null(void) {
        if (cached_on_dev_null >= 0)
                return cached_on_dev_null;

        struct stat null_st, out_st, err_st;
        if (stat("/dev/null", &null_st) < 0 || fstat(STDOUT_FILENO, &out_st) < 0 || fstat(STDERR_FILENO, &err_st) < 0)
                cached_on_dev_null = false;
        else
                cached_on_dev_null = stat_inode_same(&null_st, &out_st) && stat_inode_same(&null_st, &err_st);
        return cached_on_dev_null;
}

void reset_terminal_feature_caches(void) {
        columns_lines_cache_reset();
        cached_on_tty = -1;
        cached_on_dev_null = -1;
        cached_color_mode = _COLOR_MODE_INVALID;
        cached_underline_enabled = -1;
}

const char *color_mode_to_string(ColorMode m) {
        return color_mode_name_to_string(m);
}

ColorMode color_mode_from_string(const char *s) {
        if (!s)
                return _COLOR_MODE_INVALID;

        int b = parse_boolean(s);
        if (b >= 0)
                return b ? COLOR_24BIT : COLOR_OFF;

        return color_mode_name_from_string(s);
}

ColorMode get_color_mode(void) {
        if (cached_color_mode >= 0)
                return cached_color_mode;

        const char *bad = nullptr;
        cached_color_mode = decide_color_mode(&bad);
        // Logged only once the answer is cached: writing the message asks for the color mode.
        if (bad)
                log_debug_errno(-EINVAL, "Failed to parse $VEXMORA_COLORS value '%s', ignoring: %m", bad);
        return cached_color_mode;
}

bool getenv_terminal_is_dumb(void) {
        const char *e = getenv("TERM");
        return !e || streq(e, "dumb");
}

bool terminal_is_dumb(void) {
        // Output to /dev/null is judged by $TERM like a terminal; output to files or pipes is dumb.
        if (!on_tty() && !on_dev_null())
                return true;
        return getenv_terminal_is_dumb();
}

void get_log_colors(int priority, const char **on, const char **off, const char **highlight) {
        if (priority == LOG_INFO)
                return;

        ColorMode m = get_color_mode();
        auto pick = [m](const char *seq) { return m == COLOR_OFF ? "" : seq; };

        const char *c_on, *c_highlight;
        if (priority <= LOG_ERR) {
                c_on = ANSI_HIGHLIGHT_RED;
                c_highlight = ANSI_HIGHLIGHT;
        } else if (priority == LOG_WARNING) {
                c_on = m == COLOR_16 ? ANSI_HIGHLIGHT_YELLOW_16 : ANSI_HIGHLIGHT_YELLOW_256;
                c_highlight = ANSI_HIGHLIGHT;
        } else if (priority == LOG_NOTICE) {
                c_on = ANSI_HIGHLIGHT;
                c_highlight = ANSI_HIGHLIGHT_RED;
        } else {
                c_on = m == COLOR_16 ? ANSI_GREY_16 : ANSI_GREY_256;
                c_highlight = ANSI_HIGHLIGHT_RED;
        }

        if (on)
                *on = pick(c_on);
        if (off)
                *off = pick(ANSI_NORMAL);
        if (highlight)
                *highlight = pick(c_highlight);
}

int get_ctty_devnr(pid_t pid, dev_t *d) {
        assert_se(pid >= 0);

        char path[sizeof("/proc/") + DECIMAL_STR_MAX(pid_t) + sizeof("/stat")];
        if (pid == 0)
                strcpy(path, "/proc/self/stat");
        else
                snprintf(path, sizeof(path), "/proc/%i/stat", pid);

        // The whole file: the command name may hold anything, ")" and newlines included.
        OwnedStr text;
        if (int r = read_virtual_file(path, SIZE_MAX, text.put(), nullptr); r < 0)
                return r;
        char field[DECIMAL_STR_MAX(unsigned long long)];
        unsigned long long ttynr;
        if (proc_stat_field(text.get(), 7, field, sizeof field) < 0 || safe_atollu(field, &ttynr) < 0)
                return -EIO;
        if (ttynr == 0)
                return -ENXIO;
        if (d)
                *d = static_cast<dev_t>(ttynr);
        return 0;
}

int get_ctty(pid_t pid, dev_t *ret_devnr, char **ret) {
        dev_t devnr;
        if (int r = get_ctty_devnr(pid, &devnr); r < 0)
                return r;

        OwnedStr path;
        int r = device_path_make_canonical(S_IFCHR, devnr, path.put());
        if (r == -ENOENT) {
                // Pseudo-terminals have no /dev/char link: try the pts node of that number.
                char pts[sizeof("/dev/pts/") + DECIMAL_STR_MAX(unsigned)];
                snprintf(pts, sizeof(pts), "/dev/pts/%u", minor(devnr));
                struct stat st;
                if (stat(pts, &st) < 0) {
                        if (errno != ENOENT)
                                return -errno;
                        r = device_path_make_major_minor(S_IFCHR, devnr, path.put());
                } else if (S_ISCHR(st.st_mode) && st.st_rdev == devnr) {
                        path.reset(strdup(pts));
                        r = path ? 0 : -ENOMEM;
                } else
                        r = device_path_make_major_minor(S_IFCHR, devnr, path.put());
        }
        if (r < 0)
                return r;

        const char *name = startswith(path.get(), "/dev/");
        if (!name)
                return -EINVAL;
        if (ret) {
                char *n = strdup(name);
                if (!n)
                        return -ENOMEM;
                *ret = n;
        }
        if (ret_devnr)
                *ret_devnr = devnr;
        return 0;
}

int getttyname_malloc(int fd, char **ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        char path[4096];
        int r = ttyname_r(fd, path, sizeof(path));
        if (r == ERANGE)
                return -ENAMETOOLONG;
        if (r > 0)
                return -r;

        const char *name = startswith(path, "/dev/");
        char *c = strdup(name ? name : path);
        if (!c)
                return -ENOMEM;
        *ret = c;
        return 0;
}

int getttyname_harder(int fd, char **ret) {
        OwnedStr name;
        if (int r = getttyname_malloc(fd, name.put()); r < 0)
                return r;

        // /dev/tty stands for whatever our controlling terminal is.
        if (streq(name.get(), "tty"))
                return get_ctty(0, nullptr, ret);

        *ret = TAKE_PTR(name);
        return 0;
}

namespace {

const char *skip_dev_prefix(const char *p) {
        const char *e = startswith(p, "/dev/");
        return e ? e : p;
}

} // namespace

int vtnr_from_tty(const char *tty) {
        assert_se(tty);

        const char *n = startswith(skip_dev_prefix(tty), "tty");
        if (!n || *n < '0' || *n > '9')
                return -EINVAL;

        int i;
        if (int r = safe_atoi(n, &i); r < 0)
                return r;
        if (i < 0 || i >= 64)
                return -EINVAL;
        return i;
}

bool tty_is_vc(const char *tty) {
        return vtnr_from_tty(tty) >= 0;
}

bool tty_is_console(const char *tty) {
        assert_se(tty);
        return streq(skip_dev_prefix(tty), "console");
}

int resolve_dev_console(char **ret) {
        assert_se(ret);

        OwnedStr chased;
        if (int r = chase("/dev/console", nullptr, static_cast<ChaseFlags>(0), chased.put(), nullptr); r < 0)
                return r;
        if (!streq(chased.get(), "/dev/console")) {
                *ret = TAKE_PTR(chased);
                return 0;
        }

        int r = path_is_read_only_fs("/sys");
        if (r < 0)
                return r;
        if (r > 0)
                return -ENOMEDIUM;

        OwnedStr active;
        if (r = read_one_line_file("/sys/class/tty/console/active", active.put()); r < 0)
                return r;

        const char *last = strrchr(active.get(), ' ');
        const char *tty = last ? last + 1 : active.get();
        // tty0 is whichever virtual console is in the foreground.
        if (streq(tty, "tty0")) {
                r = read_one_line_file("/sys/class/tty/tty0/active", ret);
                return r < 0 ? r : 0;
        }

        char *c = strdup(tty);
        if (!c)
                return -ENOMEM;
        *ret = c;
        return 0;
}

bool tty_is_vc_resolve(const char *tty) {
        assert_se(tty);

        const char *name = skip_dev_prefix(tty);
        OwnedStr resolved;
        if (streq(name, "console")) {
                if (resolve_dev_console(resolved.put()) < 0)
                        return false;
                name = resolved.get();
        }
        return tty_is_vc(name);
}

const char *default_term_for_tty(const char *tty) {
        return tty && tty_is_vc_resolve(tty) ? "linux" : "vt220";
}

int get_kernel_consoles(char ***ret) {
        assert_se(ret);

        OwnedStrv consoles;
        int r = path_is_read_only_fs("/sys");
        if (r < 0)
                return r;
        if (r == 0) {
                OwnedStr line;
                if (r = read_one_line_file("/sys/class/tty/console/active", line.put()); r < 0)
                        return r;

                for (const char *p = line.get();;) {
                        OwnedStr word;
                        r = extract_first_word(&p, word.put(), nullptr, static_cast<ExtractFlags>(0));
                        if (r < 0)
                                return r;
                        if (r == 0)
                                break;

                        if (streq(word.get(), "tty0")) {
                                word.reset();
                                if (r = read_one_line_file("/sys/class/tty/tty0/active", word.put()); r < 0)
                                        return r;
                        }

                        OwnedStr path{strjoin("/dev/", word.get())};
                        if (!path)
                                return -ENOMEM;
                        if (access(path.get(), F_OK) < 0) {
                                log_debug_errno(errno, "Console device %s is not accessible, skipping: %m", path.get());
                                continue;
                        }
                        if (r = strv_consume(inout(consoles), TAKE_PTR(path)); r < 0)
                                return r;
                }
        }

        if (strv_isempty(consoles.get())) {
                log_debug("No devices found for system console");
                consoles.reset(strv_new("/dev/console"));
                if (!consoles)
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(consoles);
        return 0;
}

int terminal_verify_same(int input_fd, int output_fd) {
        assert_se(input_fd >= 0);
        assert_se(output_fd >= 0);

        if (input_fd != output_fd) {
                struct stat in_st, out_st;
                if (fstat(input_fd, &in_st) < 0 || fstat(output_fd, &out_st) < 0)
                        return -errno;
                if (!S_ISCHR(in_st.st_mode) || !S_ISCHR(out_st.st_mode))
                        return -ENOTTY;
                if (in_st.st_rdev != out_st.st_rdev)
                        return -ENOLINK;
        }

        if (!isatty_safe(input_fd))
                return -ENOTTY;
        return 0;
}

namespace {

int fd_winsize(int fd, struct winsize *ret) {
        if (fd < 0)
                return -EBADF;
        *ret = {};
        if (ioctl(fd, TIOCGWINSZ, ret) < 0)
                return -errno;
        return 0;
}

} // namespace

int fd_columns(int fd) {
        struct winsize ws;
        if (int r = fd_winsize(fd, &ws); r < 0)
                return r;
        if (ws.ws_col == 0)
                return -ENODATA;
        return ws.ws_col;
}

int fd_lines(int fd) {
        struct winsize ws;
        if (int r = fd_winsize(fd, &ws); r < 0)
                return r;
        if (ws.ws_row == 0)
                return -ENODATA;
        return ws.ws_row;
}

int getenv_columns(void) {
        const char *e = getenv("COLUMNS");
        if (!e)
                return -ENXIO;

        unsigned c;
        if (int r = safe_atou_bounded(e, 1, USHRT_MAX, &c); r < 0)
                return r;
        return static_cast<int>(c);
}

unsigned columns(void) {
        if (cached_columns > 0)
                return cached_columns;

        int c = getenv_columns();
        if (c < 0)
                c = fd_columns(STDOUT_FILENO);
        if (c <= 0)
                c = 80;

        assert_se(c > 0);
        cached_columns = c;
        return cached_columns;
}

unsigned lines(void) {
        if (cached_lines > 0)
                return cached_lines;

        int l = -1;
        if (const char *e = getenv("LINES"); !e || safe_atoi(e, &l) < 0 || l <= 0 || l > USHRT_MAX)
                l = fd_lines(STDOUT_FILENO);
        if (l <= 0)
                l = 24;

        cached_lines = l;
        return cached_lines;
}

void columns_lines_cache_reset(void) {
        cached_columns = 0;
        cached_lines = 0;
}

int terminal_set_size_fd(int fd, const char *ident, unsigned rows, unsigned cols) {
        assert_se(fd >= 0);

        if (rows == UINT_MAX && cols == UINT_MAX)
                return 0;

        struct winsize ws = {};
        if (ioctl(fd, TIOCGWINSZ, &ws) < 0)
                return log_debug_errno(errno,
                                       "TIOCGWINSZ ioctl for getting %s size failed, not setting terminal size: %m",
                                       ident ? ident : "TTY");

        // The tty driver keeps 16-bit sizes.
        auto pick = [](unsigned wanted, unsigned short current) -> unsigned short {
                return wanted == UINT_MAX ? current
                                          : static_cast<unsigned short>(wanted > USHRT_MAX ? USHRT_MAX : wanted);
        };
        struct winsize n = ws;
        n.ws_row = pick(rows, ws.ws_row);
        n.ws_col = pick(cols, ws.ws_col);
        if (n.ws_row == ws.ws_row && n.ws_col == ws.ws_col)
                return 0;

        if (ioctl(fd, TIOCSWINSZ, &n) < 0)
                return log_debug_errno(errno, "TIOCSWINSZ ioctl for setting %s size failed: %m", ident ? ident : "TTY");
        return 0;
}

int proc_cmdline_tty_size(const char *tty, unsigned *ret_rows, unsigned *ret_cols) {
        assert_se(tty);

        if (!ret_rows && !ret_cols)
                return 0;

        tty = skip_dev_prefix(tty);
        if (startswith(tty, "pts/"))
                return -EMEDIUMTYPE;

        for (const char *p = tty; *p; p++)
                if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
                        return log_debug_errno(-EINVAL,
                                               "TTY name '%s' contains non-alphanumeric characters, not searching "
                                               "kernel cmdline for size.",
                                               tty);

        OwnedStr rows_key{strjoin("vexmora.tty.rows.", tty)}, cols_key{strjoin("vexmora.tty.columns.", tty)};
        if (!rows_key || !cols_key)
                return -ENOMEM;

        OwnedStr rows_value, cols_value;
        if (int r = proc_cmdline_get_key_many_internal(0, rows_key.get(), rows_value.put(), cols_key.get(),
                                                       cols_value.put(), nullptr);
            r < 0)
                return log_debug_errno(r, "Failed to read TTY size of %s from kernel cmdline: %m", tty);

        unsigned rows = UINT_MAX, cols = UINT_MAX;
        if (rows_value)
                if (int r = safe_atou_full(rows_value.get(), 0, &rows); r < 0)
                        return log_debug_errno(r, "Failed to parse %s=%s: %m", rows_key.get(), rows_value.get());
        if (cols_value)
                if (int r = safe_atou_full(cols_value.get(), 0, &cols); r < 0)
                        return log_debug_errno(r, "Failed to parse %s=%s: %m", cols_key.get(), cols_value.get());

        if (ret_rows)
                *ret_rows = rows;
        if (ret_cols)
                *ret_cols = cols;
        return rows_value || cols_value;
}

namespace {

// Waits until deadline for input on fd and reads at most n bytes of it. Returns the bytes read,
// -EOPNOTSUPP when time runs out, or -errno.
ssize_t read_terminal_reply(int fd, void *buf, size_t n, usec_t deadline) {
        for (;;) {
                usec_t t = now(CLOCK_MONOTONIC);
                if (t >= deadline)
                        return -EOPNOTSUPP;

                int r = fd_wait_for_event(fd, POLLIN, deadline - t);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -EOPNOTSUPP;

                ssize_t l = read(fd, buf, n);
                if (l < 0)
                        return -errno;
                if (l > 0)
                        return l;
        }
}

// Asks for the cursor position, moves far beyond the bottom-right corner and asks again. The first
// report is stored in saved_row/saved_column as soon as it arrived.
int query_size_by_dsr(int input_fd, int output_fd, unsigned *saved_row, unsigned *saved_column, unsigned *ret_rows,
                      unsigned *ret_columns) {
        // 32766: some terminals take 32767 as "no position".
        if (int r = loop_write_full(output_fd, "\033[6n\033[32766;32766H\033[6n", SIZE_MAX, 0); r < 0)
                return r;

        usec_t deadline = usec_add(now(CLOCK_MONOTONIC), terminal_reply_timeout);
        // A report is at least 6 bytes; reading more could swallow what the user types next.
        char buf[6];
        size_t size = 0, pos = 0;
        bool first = true;
        CursorReportParser parser;
        for (;;) {
                if (pos >= size) {
                        ssize_t l = read_terminal_reply(input_fd, buf, first ? sizeof(buf) : 1, deadline);
                        if (l < 0)
                                return static_cast<int>(l);
                        first = false;
                        size = l;
                        pos = 0;
                }

                if (!parser.feed(buf[pos++]))
                        continue;

                if (*saved_column == 0) {
                        if (parser.row < 1 || parser.row > 32765 || parser.column < 1 || parser.column > 32765)
                                return -ENODATA;
                        *saved_row = parser.row;
                        *saved_column = parser.column;
                        parser.reset();
                        continue;
                }

                if (parser.row < 4 || parser.row > 32765 || parser.column < 4 || parser.column > 32765)
                        return -ENODATA;
                *ret_rows = parser.row;
                *ret_columns = parser.column;
                return 0;
        }
}

} // namespace

int terminal_get_size_by_dsr(int input_fd, int output_fd, unsigned *ret_rows, unsigned *ret_columns) {
        assert_se(input_fd >= 0);
        assert_se(output_fd >= 0);

        if (terminal_is_dumb())
                return -EOPNOTSUPP;

        if (int r = terminal_verify_same(input_fd, output_fd); r < 0)
                return log_debug_errno(r, "Called with distinct input/output fds: %m");

        struct termios old;
        if (tcgetattr(input_fd, &old) < 0)
                return log_debug_errno(errno, "Failed to to get terminal settings: %m");
        struct termios raw = old;
        termios_disable_echo(&raw);
        if (tcsetattr(input_fd, TCSADRAIN, &raw) < 0)
                return log_debug_errno(errno, "Failed to to set new terminal settings: %m");

        unsigned saved_row = 0, saved_column = 0, rows = 0, cols = 0;
        int r = query_size_by_dsr(input_fd, output_fd, &saved_row, &saved_column, &rows, &cols);

        if (saved_column > 0)
                if (int q = terminal_set_cursor_position(output_fd, saved_row, saved_column); q < 0 && r >= 0)
                        r = q;
        if (tcsetattr(input_fd, TCSADRAIN, &old) < 0 && r >= 0)
                r = -errno;
        if (r < 0)
                return r;

        if (ret_rows)
                *ret_rows = rows;
        if (ret_columns)
                *ret_columns = cols;
        return 0;
}

int terminal_fix_size(int input_fd, int output_fd) {
        if (int r = terminal_verify_same(input_fd, output_fd); r < 0)
                return r;

        struct winsize ws = {};
        if (ioctl(output_fd, TIOCGWINSZ, &ws) < 0)
                return log_debug_errno(errno, "Failed to query terminal dimensions, ignoring: %m");

        unsigned rows, cols;
        if (int r = terminal_get_size_by_dsr(input_fd, output_fd, &rows, &cols); r < 0)
                return log_debug_errno(r, "Failed to acquire terminal dimensions via ANSI sequences, not adjusting "
                                          "terminal dimensions: %m");

        if (ws.ws_row == rows && ws.ws_col == cols) {
                log_debug("Terminal dimensions reported via ANSI sequences match currently set terminal dimensions, "
                          "not changing.");
                return 0;
        }

        ws.ws_row = rows;
        ws.ws_col = cols;
        if (ioctl(output_fd, TIOCSWINSZ, &ws) < 0)
                return log_debug_errno(errno, "Failed to update terminal dimensions, ignoring: %m");

        log_debug("Fixed terminal dimensions to %ux%u based on ANSI sequence information.", cols, rows);
        return 1;
}

bool underline_enabled(void) {
        if (cached_underline_enabled < 0) {
                // The Linux console shows underlining as a color of its own.
                const char *term = getenv("TERM");
                cached_underline_enabled = get_color_mode() != COLOR_OFF && !(term && streq(term, "linux"));
        }
        return cached_underline_enabled;
}

bool dev_console_colors_enabled(void) {
        const char *bad = nullptr;
        ColorMode m = parse_vexmora_colors(&bad);
        if (bad)
                log_debug_errno(-EINVAL, "Failed to parse $VEXMORA_COLORS value '%s', ignoring: %m", bad);
        if (m >= 0)
                return m != COLOR_OFF;

        if (getenv("NO_COLOR"))
                return false;

        // The console's TERM is PID 1's, which the kernel took from its command line.
        OwnedStr term;
        if (getenv_for_pid(1, "TERM", term.put()) <= 0) {
                term.reset();
                if (proc_cmdline_get_key("TERM", static_cast<ProcCmdlineFlags>(0), term.put()) <= 0)
                        term.reset();
        }
        return !term || !streq(term.get(), "dumb");
}

namespace {

int query_background_color(double *ret_red, double *ret_green, double *ret_blue) {
        if (int r = loop_write_full(STDOUT_FILENO, "\033]11;?\033\\", SIZE_MAX, 0); r < 0)
                return r;

        usec_t deadline = usec_add(now(CLOCK_MONOTONIC), terminal_reply_timeout);
        // The shortest reply is 16 bytes; reading more could swallow what the user types next.
        char buf[16];
        bool first = true;
        BackgroundColorParser parser;
        for (;;) {
                ssize_t l = read_terminal_reply(STDIN_FILENO, buf, first ? sizeof(buf) : 1, deadline);
                if (l < 0)
                        return static_cast<int>(l);
                first = false;

                for (ssize_t i = 0; i < l; i++)
                        if (parser.feed(buf[i])) {
                                *ret_red = parser.value(0);
                                *ret_green = parser.value(1);
                                *ret_blue = parser.value(2);
                                return 0;
                        }
        }
}

} // namespace

int get_default_background_color(double *ret_red, double *ret_green, double *ret_blue) {
        assert_se(ret_red);
        assert_se(ret_green);
        assert_se(ret_blue);

        if (get_color_mode() == COLOR_OFF)
                return -EOPNOTSUPP;

        if (int r = terminal_verify_same(STDIN_FILENO, STDOUT_FILENO); r < 0)
                return r;

        // The Linux console cannot be asked, and its background is black.
        if (const char *term = getenv("TERM"); term && streq(term, "linux")) {
                *ret_red = *ret_green = *ret_blue = 0.0;
                return 0;
        }

        struct termios old;
        if (tcgetattr(STDIN_FILENO, &old) < 0)
                return -errno;
        struct termios raw = old;
        termios_disable_echo(&raw);
        if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) < 0)
                return -errno;

        double red = 0, green = 0, blue = 0;
        int r = query_background_color(&red, &green, &blue);
        if (tcsetattr(STDIN_FILENO, TCSADRAIN, &old) < 0 && r >= 0)
                r = -errno;
        if (r < 0)
                return r;

        *ret_red = red;
        *ret_green = green;
        *ret_blue = blue;
        return 0;
}
