// Terminals: opening and controlling them, their identity, and colors and capabilities.
#include "terminal-util.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "devnum-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "parse-util.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "time-util.h"

namespace {

// Process-wide answers; -1 (or -EINVAL for the color mode) until first asked.
int cached_on_tty = -1;
int cached_on_dev_null = -1;
ColorMode cached_color_mode = _COLOR_MODE_INVALID;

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
        cached_on_tty = -1;
        cached_on_dev_null = -1;
        cached_color_mode = _COLOR_MODE_INVALID;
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

        OwnedStr line;
        if (int r = read_one_line_file(path, line.put()); r < 0)
                return r;

        // The command name may hold anything, ")" included: the fields start after the last one.
        const char *p = strrchr(line.get(), ')');
        if (!p)
                return -EIO;
        unsigned long ttynr;
        if (sscanf(p + 1, " %*c %*d %*d %*d %lu ", &ttynr) != 1)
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
