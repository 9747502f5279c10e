// Logging: targets, levels, sinks and dispatch, and the journal, kernel-log, syslog and
// console wire formats.
#include "log.h"

#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <printf.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "iovec-util.h"
#include "journal-field.h"
#include "log-context.h"
#include "owned.h"
#include "parse-util.h"
#include "process-util.h"
#include "ratelimit.h"
#include "socket-util.h"
#include "stdio-util.h"
#include "string-util.h"
#include "string-table.h"
#include "terminal-util.h"
#include "time-format.h"
#include "time-util.h"

#define JOURNAL_SOCKET_PATH "/run/vexmora/journal/socket"
#define SYSLOG_SOCKET_PATH "/dev/log"
#define KMSG_PATH "/dev/kmsg"
#define CONSOLE_PATH "/dev/console"

// Size of the buffers for one formatted message and for one journal header. Longer message text is
// cut off, while a header that would not fit aborts in JournalHeader::put().
#define LOG_BUFFER_MAX 2048
// Upper bound for the entries of one journal record. The arrays have this fixed size, and
// iovec_room() keeps the working limit within it.
#define IOVEC_MAX 256
// Largest MESSAGE value, 4 MiB, that log_struct_iovec_internal() accepts on its fallback path. A
// longer one fails an assertion.
#define ALLOCA_MAX (4U * 1024U * 1024U)

// Targets that own a per-target maximum level: console, kmsg, journal, syslog.
#define LOG_TARGET_SINGLE_MAX 4

// What was asked for, not what is open: the descriptors below tell which sinks are usable at the
// moment.
static LogTarget log_target = LOG_TARGET_CONSOLE;
// Checked before anything is formatted, so a per-target limit can only narrow it. With a global
// maximum of 6, a console limit of 7 lets no debug message through.
static int log_max_level = LOG_INFO;
// Indexed by LogTarget, so the four single targets must keep the values 0 to 3. INT_MAX lets every
// level through.
static int log_target_max_level[LOG_TARGET_SINGLE_MAX] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX};
static int log_facility = LOG_DAEMON;

// Starts as standard error, so messages logged before log_open() have somewhere to go. Values up
// to 2 are borrowed and never closed here; higher ones are owned.
static int console_fd = STDERR_FILENO;
// -1 means not checked yet. It describes console_fd, so code that points console_fd at something
// else must reset it.
static int console_fd_is_tty = -1;
static int kmsg_fd = -EBADF;
static int syslog_fd = -EBADF;
static int journal_fd = -EBADF;
// Set by log_open_syslog() and meaningful only while syslog_fd is open. It makes the writer end
// records with a NUL and continue after partial sends.
static bool syslog_is_stream = false;

// -1 means that nobody chose. log_setup() uses this to tell a missing setting from an explicit
// "no".
static int show_color = -1;
static bool show_location = false;
static bool show_time = false;
static bool show_tid = false;
// While set, syslog targets are replaced by their journal counterparts, both for the current
// target and for later calls to log_set_target().
static bool upgrade_syslog_to_journal = false;
// Chooses the console device opened by path over the inherited standard error.
static bool always_reopen_console = false;
// Opens the sinks for each message and closes them afterwards, so no log descriptor stays open
// between messages.
static bool open_when_needed = false;
// Keeps log_open() from connecting to the journal and syslog sockets. The kernel log and the
// console remain available.
static bool prohibit_ipc = false;
static bool ratelimit_kmsg = true;
static int terminal_dumb = -1;

// Put before the text as "prefix: ". Only the pointer is kept, so the string must stay valid until
// the prefix is replaced. Each thread has its own.
static thread_local const char *log_prefix = nullptr;
// Budget for kernel log lines: 200 in 5 seconds, counted separately for each thread and used only
// while ratelimit_kmsg is set.
static thread_local RateLimit log_ratelimit = {.interval = 5 * USEC_PER_SEC, .burst = 200};

static const char *const log_target_table[_LOG_TARGET_MAX] = {
        [LOG_TARGET_CONSOLE] = "console",
        [LOG_TARGET_KMSG] = "kmsg",
        [LOG_TARGET_JOURNAL] = "journal",
        [LOG_TARGET_SYSLOG] = "syslog",
        [LOG_TARGET_CONSOLE_PREFIXED] = "console-prefixed",
        [LOG_TARGET_JOURNAL_OR_KMSG] = "journal-or-kmsg",
        [LOG_TARGET_SYSLOG_OR_KMSG] = "syslog-or-kmsg",
        [LOG_TARGET_AUTO] = "auto",
        [LOG_TARGET_NULL] = "null",
};
DEFINE_STRING_TABLE_LOOKUP(log_target, LogTarget, log_target_table)

static const char *program_name(void) {
        return program_invocation_short_name ? program_invocation_short_name : "";
}

// ---- per-target levels, shared with the settings half ----

int log_target_max_level_get(LogTarget target) {
        // Targets that stand for a choice of sinks, such as "auto", have no slot and must not be
        // passed here.
        assert_se(target >= 0 && target < LOG_TARGET_SINGLE_MAX);
        return log_target_max_level[target];
}

void log_target_max_level_set(LogTarget target, int level) {
        assert_se(target >= 0 && target < LOG_TARGET_SINGLE_MAX);
        log_target_max_level[target] = level;
}

void log_set_ratelimit_kmsg(bool b) {
        ratelimit_kmsg = b;
}

// ---- opening and closing the sinks ----

static void log_close_console(void) {
        // Standard error belongs to the whole process, so only a descriptor opened or duplicated
        // by this code is closed.
        if (console_fd > STDERR_FILENO)
                safe_close(console_fd);
        console_fd = -EBADF;
        console_fd_is_tty = -1;
}

// Makes console_fd usable again after a close. Without always_reopen_console this can't fail,
// because it only points back at standard error.
static int log_open_console(void) {
        if (!always_reopen_console) {
                console_fd = STDERR_FILENO;
                console_fd_is_tty = -1;
                return 0;
        }

        // A number below 3 is either closed or a borrowed stdio descriptor, and both are replaced
        // here. One that is 3 or higher is already our own and is kept.
        if (console_fd < 3) {
                int fd = open_terminal(CONSOLE_PATH, O_WRONLY | O_NOCTTY | O_CLOEXEC);
                if (fd < 0)
                        return fd;
                console_fd = fd_move_above_stdio(fd);
                console_fd_is_tty = true;
        }
        return 0;
}

static void log_close_kmsg(void) {
        // safe_close() hands back the "closed" value, which makes a second close harmless and lets
        // the next open see that it has work to do.
        kmsg_fd = safe_close(kmsg_fd);
}

static int log_open_kmsg(void) {
        if (kmsg_fd >= 0)
                return 0;

        int fd = open(KMSG_PATH, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        // If stdio was closed, open() can return 0, 1 or 2. Moving the descriptor up keeps
        // ordinary output of the program out of the kernel log.
        kmsg_fd = fd_move_above_stdio(fd);
        return 0;
}

static void log_close_syslog(void) {
        syslog_fd = safe_close(syslog_fd);
}

static void log_close_journal(void) {
        journal_fd = safe_close(journal_fd);
}

// A close-on-exec AF_UNIX socket above stdio with the send buffer and time-out the sinks need.
static int create_log_socket(int type) {
        OwnedFd fd{socket(AF_UNIX, type | SOCK_CLOEXEC, 0)};
        if (!fd)
                return -errno;
        // Ownership is taken out first because fd_move_above_stdio() may replace the descriptor.
        // The guard then holds the number that is really in use.
        fd.reset(fd_move_above_stdio(TAKE_FD(fd)));

        (void) fd_set_sndbuf(fd.get(), 8 * 1024 * 1024, /* increase= */ true);

        // PID 1 must never stall on a hung log daemon for long.
        usec_t timeout = getpid_cached() == 1 ? 10 * USEC_PER_MSEC : 10 * USEC_PER_SEC;
        // For PID 1 the 10 ms become 0 s and 10000 us; for other processes the result is 10 s and
        // 0 us. A send that runs into this limit fails with EAGAIN, which dispatch treats as
        // temporary.
        struct timeval tv = {
                .tv_sec = static_cast<time_t>(timeout / USEC_PER_SEC),
                .tv_usec = static_cast<suseconds_t>(timeout % USEC_PER_SEC),
        };
        (void) setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

        return TAKE_FD(fd);
}

// A log socket of the given type connected to path; the descriptor, or a negative errno.
static int connect_log_socket(int type, const char *path) {
        int s = create_log_socket(type);
        if (s < 0)
                return s;
        // Owned from here on, so a failed connect closes the socket.
        OwnedFd fd{s};
        int r = connect_unix_path(fd.get(), AT_FDCWD, path);
        if (r < 0)
                return r;
        return TAKE_FD(fd);
}

static int log_open_syslog(void) {
        if (syslog_fd >= 0)
                return 0;

        // Datagrams first; some syslog daemons only listen on a stream.
        int fd = connect_log_socket(SOCK_DGRAM, SYSLOG_SOCKET_PATH);
        // Decided by the first attempt alone. If the stream attempt fails too, syslog_fd stays
        // closed and the flag isn't consulted.
        syslog_is_stream = fd < 0;
        if (fd < 0)
                fd = connect_log_socket(SOCK_STREAM, SYSLOG_SOCKET_PATH);
        if (fd < 0)
                return fd;
        syslog_fd = fd;
        return 0;
}

// Datagrams only, because one datagram is one complete journal record.
static int log_open_journal(void) {
        if (journal_fd >= 0)
                return 0;

        int fd = connect_log_socket(SOCK_DGRAM, JOURNAL_SOCKET_PATH);
        if (fd < 0)
                return fd;
        journal_fd = fd;
        return 0;
}

// JOURNAL_STREAM holds "device:inode" of the stream the process was started with. The variable is
// inherited even when a child's standard error is redirected, so its presence isn't enough and the
// numbers are compared with descriptor 2.
bool stderr_is_journal(void) {
        const char *e = getenv("JOURNAL_STREAM");
        if (!e)
                return false;

        const char *colon = strchr(e, ':');
        if (!colon)
                return false;

        // Splits "8:1234" into device 8 and inode 1234. A missing colon, a failed copy or a part
        // that isn't a number counts as "not the journal".
        OwnedStr dev_text{strndup(e, colon - e)};
        if (!dev_text)
                return false;

        unsigned long long dev, ino;
        if (safe_atollu_full(dev_text.get(), 0, &dev) < 0 || safe_atollu_full(colon + 1, 0, &ino) < 0)
                return false;

        struct stat st;
        if (fstat(STDERR_FILENO, &st) < 0)
                return false;

        return st.st_dev == dev && st.st_ino == ino;
}

// Tries the sinks that the target allows in order of preference. The first one that opens wins,
// the others are closed to save descriptors, and the console is the last resort. errno is
// preserved, so it may be called in the middle of error handling.
int log_open(void) {
        PROTECT_ERRNO;
        int r;

        if (log_target == LOG_TARGET_NULL) {
                log_close_journal();
                log_close_syslog();
                log_close_console();
                return 0;
        }

        // "auto" only reaches for the journal and the kernel log where they are the right
        // place: in PID 1, or when standard error is already connected to the journal.
        bool auto_full = log_target == LOG_TARGET_AUTO && (getpid_cached() == 1 || stderr_is_journal());

        // A failed attempt falls through. "journal-or-kmsg" then reaches the kernel log below,
        // while plain "journal" goes on to the console. With IPC prohibited both skip straight to
        // those steps.
        if (!prohibit_ipc && (auto_full || IN_SET(log_target, LOG_TARGET_JOURNAL_OR_KMSG, LOG_TARGET_JOURNAL))) {
                r = log_open_journal();
                if (r >= 0) {
                        // The kernel log descriptor is left alone here, because dispatch can use
                        // it when the journal later refuses a message.
                        log_close_syslog();
                        log_close_console();
                        return r;
                }
        }

        // Plain "syslog" is missing from the kernel log test below, so when its socket can't be
        // opened it ends up on the console.
        if (!prohibit_ipc && IN_SET(log_target, LOG_TARGET_SYSLOG_OR_KMSG, LOG_TARGET_SYSLOG)) {
                r = log_open_syslog();
                if (r >= 0) {
                        log_close_journal();
                        log_close_console();
                        return r;
                }
        }

        // Reached when a socket sink failed or was prohibited, or directly for "kmsg". "auto"
        // comes here only under the same condition that let it try the journal.
        if (auto_full || IN_SET(log_target, LOG_TARGET_JOURNAL_OR_KMSG, LOG_TARGET_SYSLOG_OR_KMSG, LOG_TARGET_KMSG)) {
                r = log_open_kmsg();
                if (r >= 0) {
                        log_close_journal();
                        log_close_syslog();
                        log_close_console();
                        return r;
                }
        }

        // No preferred sink is available. The sockets are closed so that log_on_console() doesn't
        // take an old descriptor for a working sink.
        log_close_journal();
        log_close_syslog();
        return log_open_console();
}

// Also usable with everything closed already, since each step turns its descriptor into an invalid
// number.
void log_close(void) {
        log_close_journal();
        log_close_syslog();
        log_close_kmsg();
        log_close_console();
}

// Drops the numbers without closing them. If the descriptors were closed behind this code's back,
// the same numbers may belong to something else by now.
void log_forget_fds(void) {
        console_fd = kmsg_fd = syslog_fd = journal_fd = -EBADF;
        console_fd_is_tty = -1;
}

void log_set_target_and_open(LogTarget target) {
        log_set_target(target);
        log_open();
}

// Moves console output to a private close-on-exec copy at 3 or above, so that descriptors 0 to 2
// can be replaced without losing it. With the console closed, or on a private descriptor already,
// it does nothing and returns 0.
int log_dup_console(void) {
        if (console_fd < 0 || console_fd > STDERR_FILENO)
                return 0;

        int copy = fcntl(console_fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
                return -errno;
        // The cached terminal check stays valid, because the copy refers to the same open file.
        console_fd = copy;
        return 0;
}

bool log_on_console(void) {
        if (IN_SET(log_target, LOG_TARGET_CONSOLE, LOG_TARGET_CONSOLE_PREFIXED))
                return true;
        // For other targets this is true while no other sink is open, which is when messages fall
        // back to the console.
        return syslog_fd < 0 && kmsg_fd < 0 && journal_fd < 0;
}

// ---- settings ----

void log_set_target(LogTarget target) {
        // Rejects the negative errno of a failed name lookup, so callers must check
        // log_target_from_string() first.
        assert_se(target >= 0);
        assert_se(target < _LOG_TARGET_MAX);

        if (upgrade_syslog_to_journal) {
                if (target == LOG_TARGET_SYSLOG)
                        target = LOG_TARGET_JOURNAL;
                else if (target == LOG_TARGET_SYSLOG_OR_KMSG)
                        target = LOG_TARGET_JOURNAL_OR_KMSG;
        }
        log_target = target;
}

LogTarget log_get_target(void) {
        return log_target;
}

// Returns the previous level, so a caller can raise the maximum for a while and then restore it.
int log_set_max_level(int level) {
        // The level must not carry facility bits. LOG_NULL is accepted as the one value outside
        // the normal range.
        assert_se(level == LOG_NULL || LOG_PRI(level) == level);

        int old = log_max_level;
        log_max_level = level;
        // The C library's own syslog() follows the same limit.
        setlogmask(LOG_UPTO(level));
        return old;
}

int log_get_max_level(void) {
        return log_max_level;
}

void log_set_facility(int facility) {
        log_facility = facility;
}

// Switching it on also rewrites a syslog target that is already set. Switching it off affects
// later calls only and doesn't bring the old target back. Neither reopens the sinks.
void log_set_upgrade_syslog_to_journal(bool b) {
        upgrade_syslog_to_journal = b;
        if (!b)
                return;
        if (log_target == LOG_TARGET_SYSLOG)
                log_target = LOG_TARGET_JOURNAL;
        else if (log_target == LOG_TARGET_SYSLOG_OR_KMSG)
                log_target = LOG_TARGET_JOURNAL_OR_KMSG;
}

void log_set_always_reopen_console(bool b) {
        always_reopen_console = b;
}

void log_set_open_when_needed(bool b) {
        open_when_needed = b;
}

void log_set_prohibit_ipc(bool b) {
        prohibit_ipc = b;
}

void log_show_color(bool b) {
        show_color = b;
}

bool log_show_color_unset(void) {
        return show_color < 0;
}

// An unset value counts as off here; log_show_color_unset() tells the two apart.
bool log_get_show_color(void) {
        return show_color > 0;
}

void log_show_location(bool b) {
        show_location = b;
}

bool log_get_show_location(void) {
        return show_location;
}

void log_show_time(bool b) {
        show_time = b;
}

bool log_get_show_time(void) {
        return show_time;
}

void log_show_tid(bool b) {
        show_tid = b;
}

bool log_get_show_tid(void) {
        return show_tid;
}

// Replaces "auto" with the target that log_open() would prefer under the same test, so the choice
// no longer depends on the state of standard error. Any other target is left alone.
void log_settle_target(void) {
        if (log_target != LOG_TARGET_AUTO)
                return;

        if (getpid_cached() == 1 || stderr_is_journal())
                log_target = prohibit_ipc ? LOG_TARGET_KMSG : LOG_TARGET_JOURNAL_OR_KMSG;
        else
                log_target = LOG_TARGET_CONSOLE;
}

// LOG_EMERG is kept for PID 1, whose failure concerns the whole system; in other processes the
// same problem is an ordinary error.
int log_emergency_level(void) {
        return getpid_cached() == 1 ? LOG_EMERG : LOG_ERR;
}

// Returns the previous prefix for the caller to put back. A null prefix alone changes nothing, so
// restoring a null one needs force.
const char *_log_set_prefix(const char *prefix, bool force) {
        const char *old = log_prefix;
        if (prefix || force)
                log_prefix = prefix;
        return old;
}

// ---- writers ----

static int write_to_console(int level, const char *file, int line, const char *buffer) {
        // Like the other writers it returns 1 when the line was written, 0 when the sink is closed
        // or its limit excludes the level, and a negative errno on failure.
        if (console_fd < 0)
                return 0;
        if (LOG_PRI(level) > log_target_max_level[LOG_TARGET_CONSOLE])
                return 0;

        // Looked up once per process, since it comes from the environment.
        if (terminal_dumb < 0)
                terminal_dumb = getenv_terminal_is_dumb();

        char prefix[1 + DECIMAL_STR_MAX(int) + 2], tid_string[3 + DECIMAL_STR_MAX(pid_t) + 1], location[256],
                time_buffer[FORMAT_TIMESTAMP_MAX];
        // Sized for the fullest line: priority 1, time 2, thread ID 1, location 1, colour on 1,
        // prefix 2, text 1, colour off 1 and line end 1 make 11. A new part needs a larger array.
        struct iovec iovec[11];
        size_t n = 0;
        bool colors = log_get_show_color();

        // The number includes the facility: LOG_DAEMON with LOG_INFO is 24 + 6 and prints as
        // "<30>".
        if (log_target == LOG_TARGET_CONSOLE_PREFIXED) {
                xsprintf(prefix, "<%i>", level);
                iovec[n++] = IOVEC_MAKE_STRING(prefix);
        }

        // If the time can't be formatted, the line goes out without it rather than being lost.
        if (show_time &&
            format_timestamp_style(time_buffer, sizeof(time_buffer), now(CLOCK_REALTIME), TIMESTAMP_PRETTY)) {
                iovec[n++] = IOVEC_MAKE_STRING(time_buffer);
                iovec[n++] = IOVEC_MAKE_STRING(" ");
        }

        if (show_tid) {
                xsprintf(tid_string, "(%i) ", static_cast<int>(gettid()));
                iovec[n++] = IOVEC_MAKE_STRING(tid_string);
        }

        if (show_location) {
                // Both strings stay empty without colour, so one format serves both cases.
                const char *on = "", *off = "";
                if (colors && get_color_mode() != COLOR_OFF) {
                        on = get_color_mode() == COLOR_16 ? "\x1B[0;1;33m" : "\x1B[0;1;38:5:100m";
                        off = "\x1B[0m";
                }
                (void) snprintf(location, sizeof(location), "%s%s:%i%s: ", on, file, line, off);
                iovec[n++] = IOVEC_MAKE_STRING(location);
        }

        const char *highlight_on = nullptr, *highlight_off = nullptr;
        if (colors)
                get_log_colors(LOG_PRI(level), &highlight_on, &highlight_off, nullptr);
        // Starts after the time, thread ID and location, so the colour covers only the prefix and
        // the text.
        if (highlight_on)
                iovec[n++] = IOVEC_MAKE_STRING(highlight_on);

        if (log_prefix) {
                iovec[n++] = IOVEC_MAKE_STRING(log_prefix);
                iovec[n++] = IOVEC_MAKE_STRING(": ");
        }

        iovec[n++] = IOVEC_MAKE_STRING(buffer);
        // The reset comes before the line end, which keeps the colour from running into the next
        // line.
        if (highlight_on && highlight_off)
                iovec[n++] = IOVEC_MAKE_STRING(highlight_off);

        // Checked at the first write after the console changed, then remembered to save a system
        // call per line.
        if (console_fd_is_tty < 0)
                console_fd_is_tty = isatty_safe(console_fd);
        // A raw-mode terminal needs the carriage return to start the next line at column 0.
        iovec[n++] = IOVEC_MAKE_STRING(console_fd_is_tty && !terminal_dumb ? "\r\n" : "\n");

        // The whole line goes out in one call, so parts of lines from other writers are less
        // likely to mix with it.
        if (writev(console_fd, iovec, n) < 0) {
                if (errno == EIO && getpid_cached() == 1) {
                        // The console was hung up: reopen it and try once more.
                        log_close_console();
                        (void) log_open_console();
                        if (console_fd < 0)
                                return 0;
                        (void) writev(console_fd, iovec, n);
                }
                return -errno;
        }
        return 1;
}

// Writes a line such as "<30>Jan  2 03:04:05 prog[123]: prefix: text". Return values are those of
// write_to_console(), and a negative one makes dispatch close the socket unless it is -EAGAIN.
static int write_to_syslog(int level, const char *buffer) {
        if (syslog_fd < 0)
                return 0;
        if (LOG_PRI(level) > log_target_max_level[LOG_TARGET_SYSLOG])
                return 0;

        char header_priority[2 + DECIMAL_STR_MAX(int) + 1], header_time[64], header_pid[4 + DECIMAL_STR_MAX(pid_t) + 1];
        struct tm tm;

        xsprintf(header_priority, "<%i>", level);

        // Uses local time. A failed conversion is returned as an error, so dispatch moves the line
        // to another sink.
        int r = localtime_or_gmtime_usec(now(CLOCK_REALTIME), /* utc= */ false, &tm);
        if (r < 0)
                return r;
        if (strftime(header_time, sizeof(header_time), "%h %e %T ", &tm) <= 0)
                return -EINVAL;

        xsprintf(header_pid, "[%i]: ", static_cast<int>(getpid_cached()));

        // Empty strings take the place of a missing prefix, which keeps the number of entries
        // fixed and the text in the last one, as the stream case below relies on.
        struct iovec iovec[] = {
                IOVEC_MAKE_STRING(header_priority),
                IOVEC_MAKE_STRING(header_time),
                IOVEC_MAKE_STRING(program_name()),
                IOVEC_MAKE_STRING(header_pid),
                IOVEC_MAKE_STRING(log_prefix ? log_prefix : ""),
                IOVEC_MAKE_STRING(log_prefix ? ": " : ""),
                IOVEC_MAKE_STRING(buffer),
        };
        // On a stream the NUL byte ends the record.
        if (syslog_is_stream)
                iovec[ELEMENTSOF(iovec) - 1].iov_len++;

        struct msghdr msghdr = {
                .msg_iov = iovec,
                .msg_iovlen = ELEMENTSOF(iovec),
        };

        for (;;) {
                // MSG_NOSIGNAL turns a closed connection into an EPIPE error. Without it, a daemon
                // that goes away could kill this process with SIGPIPE.
                ssize_t k = sendmsg(syslog_fd, &msghdr, MSG_NOSIGNAL);
                if (k < 0)
                        return -errno;
                // A datagram is sent whole or not at all, so one call is enough.
                if (!syslog_is_stream)
                        break;
                // A stream may take part of the record: go on from where it stopped.
                while (msghdr.msg_iovlen > 0 && static_cast<size_t>(k) >= msghdr.msg_iov->iov_len) {
                        // With entries of 4 and 16 bytes and k = 10, the first entry is used up
                        // and leaves k = 6. The second then starts 6 bytes further on with 10
                        // bytes to go. Entries of length 0 are passed over even when k is 0.
                        k -= msghdr.msg_iov->iov_len;
                        msghdr.msg_iov++;
                        msghdr.msg_iovlen--;
                }
                // The whole record is out. This must be tested before msg_iov is used below,
                // because it now points past the last entry.
                if (msghdr.msg_iovlen == 0)
                        break;
                msghdr.msg_iov->iov_base = static_cast<uint8_t *>(msghdr.msg_iov->iov_base) + k;
                msghdr.msg_iov->iov_len -= k;
        }
        return 1;
}

// Writes "<priority>prog[pid]: prefix: text" to the kernel log. On a 0 or a negative errno
// dispatch sends the line to the console instead.
static int write_to_kmsg(int level, const char *buffer) {
        if (kmsg_fd < 0)
                return 0;
        if (LOG_PRI(level) > log_target_max_level[LOG_TARGET_KMSG])
                return 0;

        if (ratelimit_kmsg && !ratelimit_below(&log_ratelimit)) {
                // One warning per full window; past it the line goes to the console.
                if (ratelimit_num_dropped(&log_ratelimit) > 1)
                        return 0;
                buffer = "Too many messages being logged to kmsg, ignoring";
        }

        char header_priority[2 + DECIMAL_STR_MAX(int) + 1], header_pid[4 + DECIMAL_STR_MAX(pid_t) + 1];
        xsprintf(header_priority, "<%i>", level);
        xsprintf(header_pid, "[%i]: ", static_cast<int>(getpid_cached()));

        // One writev() makes one kernel log record. Split over several calls, the parts would
        // become records of their own.
        const struct iovec iovec[] = {
                IOVEC_MAKE_STRING(header_priority),
                IOVEC_MAKE_STRING(program_name()),
                IOVEC_MAKE_STRING(header_pid),
                IOVEC_MAKE_STRING(log_prefix ? log_prefix : ""),
                IOVEC_MAKE_STRING(log_prefix ? ": " : ""),
                IOVEC_MAKE_STRING(buffer),
                IOVEC_MAKE_STRING("\n"),
        };
        if (writev(kmsg_fd, iovec, ELEMENTSOF(iovec)) < 0)
                return -errno;
        return 1;
}

// ---- the journal record ----

// Appends one field to a journal record being built in a fixed buffer. A value holding a
// line break goes in the binary form (name, "\n", 64-bit little-endian length, value,
// "\n"), so that it can never start a field of its own.
namespace {
// Borrows the buffer and only moves forward. The record is binary and not NUL-terminated, so its
// length comes from size().
class JournalHeader {
      public:
        JournalHeader(char *buf, size_t size) : buf_(buf), size_(size) {}

        void add(const char *field, const char *value, size_t max) {
                size_t nl = strlen(field);
                // Field names are passed with their "=", as in "TID=". The framing code is given
                // name and value separately and relies on this form.
                assert_se(nl > 0 && field[nl - 1] == '=');
                struct iovec iov[JOURNAL_FIELD_IOVEC_MAX];
                uint64_t le;
                // Looks at no more than max bytes, so an overlong value is cut and needs no
                // terminator within them. le holds the length bytes of the binary form and must
                // live until the entries are copied below.
                size_t n = journal_field_to_iovec(iov, field, nl, value, strnlen(value, max), &le);
                for (size_t i = 0; i < n; i++)
                        put(iov[i].iov_base, iov[i].iov_len);
        }

        void addf(const char *field, long long value) {
                char text[DECIMAL_STR_MAX(long long)];
                xsprintf(text, "%lli", value);
                add(field, text, sizeof(text));
        }

        size_t size() const { return used_; }

      private:
        void put(const void *p, size_t l) {
                // Overflow is a programming error and ends the process, because a cut header would
                // corrupt the record. The test uses >=, so one byte is always left over. The text
                // is written directly, since logging from inside the logger could recurse.
                if (l >= size_ - used_) {
                        (void) !write(STDERR_FILENO, "(size_t) r < size\n", 18);
                        abort();
                }
                memcpy(buf_ + used_, p, l);
                used_ += l;
        }

        char *buf_;
        size_t size_, used_ = 0;
};
} // namespace

static size_t log_format_header(char *buf, size_t size, int level, int error, const char *file, int line,
                                const char *func, const char *object_field, const char *object, const char *extra_field,
                                const char *extra) {
        // Builds the fields that come before MESSAGE. Five values are capped at 256 bytes, at most
        // 1280 together, which leaves 768 of the 2048 bytes for names, numbers and framing.
        JournalHeader h(buf, size);

        h.addf("PRIORITY=", LOG_PRI(level));
        // Level 30 (LOG_DAEMON | LOG_INFO) is split again: 30 >> 3 is facility 3, and the lower
        // three bits give priority 6.
        h.addf("SYSLOG_FACILITY=", (level >> 3) & 0x7f);
        h.addf("TID=", gettid());
        if (file && file[0])
                h.add("CODE_FILE=", file, 256);
        if (line != 0)
                h.addf("CODE_LINE=", line);
        if (func && func[0])
                h.add("CODE_FUNC=", func, 256);
        // A synthetic error only supplies the return value. It is left out of the record, so ERRNO
        // always stands for an error that was really reported.
        if (error != 0 && !IS_SYNTHETIC_ERRNO(error))
                h.addf("ERRNO=", ERRNO_VALUE(error));
        if (object_field && object && object[0])
                h.add(object_field, object, 256);
        if (extra_field && extra && extra[0])
                h.add(extra_field, extra, 256);
        h.add("SYSLOG_IDENTIFIER=", program_name(), 256);
        return h.size();
}

// A journal field given as "NAME=value" bytes, rewritten into the binary form when the value
// holds a line break. Returns a new block, or NULL when the text form is fine (or memory ran
// out, in which case the field is dropped rather than sent forgeable).
static void *journal_field_binary(const void *field, size_t len, size_t *ret_len, bool *ret_drop) {
        struct iovec iov[JOURNAL_FIELD_IOVEC_MAX];
        uint64_t le;
        *ret_drop = false;
        // Only the binary form uses the full number of entries, so the count alone tells which
        // form applies.
        int n = journal_field_split_to_iovec(iov, field, len, &le);
        // The text form goes as it is, with the caller's separator.
        if (n < JOURNAL_FIELD_IOVEC_MAX)
                return nullptr;

        // Everything but the final separator, which the caller adds.
        size_t total = iovec_total_size(iov, n - 1);
        // The pieces point into the caller's field and at the local le, so they are joined in a
        // block of their own that outlives this function. The caller frees it.
        uint8_t *b = static_cast<uint8_t *>(malloc(total));
        if (!b) {
                *ret_drop = true;
                return nullptr;
        }
        size_t k = 0;
        for (int i = 0; i < n - 1; i++) {
                memcpy(b + k, iov[i].iov_base, iov[i].iov_len);
                k += iov[i].iov_len;
        }
        *ret_len = total;
        return b;
}

// Limit for the entries of a record, including those kept for context fields. With base 7, 4
// context fields give 7 + 3 * 4 = 19, and 84 would give 259, which is cut to 256.
static size_t iovec_room(size_t base, size_t per_context_field) {
        size_t m = base + per_context_field * log_context_num_fields();
        return m < IOVEC_MAX ? m : IOVEC_MAX;
}

static int write_to_journal(int level, int error, const char *file, int line, const char *func,
                            const char *object_field, const char *object, const char *extra_field, const char *extra,
                            const char *buffer) {
        // Sends header, MESSAGE and context fields as one datagram. Return values are those of
        // write_to_console().
        if (journal_fd < 0)
                return 0;
        if (LOG_PRI(level) > log_target_max_level[LOG_TARGET_JOURNAL])
                return 0;

        // Must stay in scope until sendmsg(), because the first entry points into it. The same
        // holds for le below.
        char header[LOG_BUFFER_MAX];
        size_t header_len = log_format_header(header, sizeof(header), level, error, file, line, func, object_field,
                                              object, extra_field, extra);

        // One entry more than a prefixed line takes: a context field is added only while one spare
        // entry remains after it, and without the spare a prefixed record would lose its fields.
        size_t m = iovec_room(7, 3);
        struct iovec iovec[IOVEC_MAX];
        size_t n = 0;
        iovec[n++] = IOVEC_MAKE(header, header_len);

        // The line itself never holds a line break (dispatch split it), but the prefix might.
        uint64_t le;
        if (log_prefix && strchr(log_prefix, '\n')) {
                // The length covers the prefix, the two bytes of ": " and the text, so it must
                // match the three entries added below. Prefix "a\nb" with text "hi" gives 3 + 2 +
                // 2 = 7.
                le = htole64(strlen(log_prefix) + 2 + strlen(buffer));
                iovec[n++] = IOVEC_MAKE_STRING("MESSAGE\n");
                iovec[n++] = IOVEC_MAKE(&le, sizeof(le));
        } else
                iovec[n++] = IOVEC_MAKE_STRING("MESSAGE=");
        if (log_prefix) {
                iovec[n++] = IOVEC_MAKE_STRING(log_prefix);
                iovec[n++] = IOVEC_MAKE_STRING(": ");
        }
        iovec[n++] = IOVEC_MAKE_STRING(buffer);
        iovec[n++] = IOVEC_MAKE_STRING("\n");

        // Adds the context fields after MESSAGE and raises n by the entries it used.
        log_do_context(iovec, m > n ? m : n, &n);

        const struct msghdr msghdr = {
                .msg_iov = iovec,
                .msg_iovlen = n,
        };
        if (sendmsg(journal_fd, &msghdr, MSG_NOSIGNAL) < 0)
                return -errno;
        return 1;
}

// ---- dispatch ----

int log_dispatch_internal(int level, int error, const char *file, int line, const char *func, const char *object_field,
                          const char *object, const char *extra_field, const char *extra, char *buffer) {
        // Central path for finished text. Each non-empty line becomes its own message and is tried
        // on the sink of the target, then on the kernel log where the target allows it, then on
        // the console. The buffer is modified on the way.
        PROTECT_ERRNO;

        // Written without the logger, which could end up here again.
        if (!buffer) {
                (void) !write(STDERR_FILENO, "buffer\n", 7);
                abort();
        }

        if (log_target == LOG_TARGET_NULL)
                return -ERRNO_VALUE(error);

        // LOG_KERN is 0, so a message can't ask for it explicitly: no facility bits means the
        // default facility.
        if ((level & LOG_FACMASK) == 0)
                level |= log_facility;

        if (open_when_needed)
                (void) log_open();

        do {
                // Skips line breaks in front of the text, so blank lines produce no messages.
                // "a\n\nb\n" gives "a" and "b", and a text of line breaks alone gives nothing.
                buffer += strspn(buffer, "\n\r");
                if (buffer[0] == 0)
                        break;

                char *e = buffer + strcspn(buffer, "\n\r");
                // Has to be noted before the NUL overwrites the line break, because afterwards
                // both cases look the same.
                bool last = *e == 0;
                *e = 0;

                int k = 0;
                bool to_kmsg = false, to_console = false;

                // "auto" counts as journal here. If log_open() chose not to connect, the journal
                // writer returns 0 and the line moves on.
                bool journal = IN_SET(log_target, LOG_TARGET_AUTO, LOG_TARGET_JOURNAL_OR_KMSG, LOG_TARGET_JOURNAL);
                if (journal || IN_SET(log_target, LOG_TARGET_SYSLOG_OR_KMSG, LOG_TARGET_SYSLOG)) {
                        k = journal ? write_to_journal(level, error, file, line, func, object_field, object,
                                                       extra_field, extra, buffer)
                                    : write_to_syslog(level, buffer);
                        // A full buffer or a send time-out is no reason to give the socket up.
                        if (k < 0 && k != -EAGAIN) {
                                if (journal)
                                        log_close_journal();
                                else
                                        log_close_syslog();
                        }
                        // A 0 counts as not delivered, whether the socket is closed or the sink's
                        // own limit excluded the level. The next sink then applies its own limit.
                        if (k <= 0) {
                                // Plain "journal" and "syslog" never use the kernel log; the
                                // remaining targets in this branch try it first.
                                if (IN_SET(log_target, LOG_TARGET_JOURNAL, LOG_TARGET_SYSLOG))
                                        to_console = true;
                                else {
                                        // A sink that has just failed may have been the only one
                                        // open, so the kernel log is opened now. After a 0 its
                                        // current state is used.
                                        if (k < 0)
                                                (void) log_open_kmsg();
                                        to_kmsg = true;
                                }
                        }
                } else if (log_target == LOG_TARGET_KMSG)
                        to_kmsg = true;
                else
                        to_console = true;

                if (to_kmsg) {
                        k = write_to_kmsg(level, buffer);
                        // The kernel log failed as well, so the console is made usable before the
                        // line is handed to it.
                        if (k < 0) {
                                log_close_kmsg();
                                (void) log_open_console();
                        }
                        if (k <= 0)
                                to_console = true;
                }

                if (to_console)
                        (void) write_to_console(level, file, line, buffer);

                // After the last line e points at the closing NUL, which ends the loop. Otherwise
                // the next line starts just past the break that was overwritten.
                buffer = last ? e : e + 1;
        } while (buffer[0] != 0);

        if (open_when_needed)
                log_close();

        return -ERRNO_VALUE(error);
}

// For text that is already formatted. It adds the level check that dispatch leaves to its callers,
// and the buffer must be writable because dispatch cuts it into lines.
int log_dump_internal(int level, int error, const char *file, int line, const char *func, char *buffer) {
        PROTECT_ERRNO;

        if (LOG_PRI(level) > log_max_level)
                return -ERRNO_VALUE(error);

        return log_dispatch_internal(level, error, file, line, func, nullptr, nullptr, nullptr, nullptr, buffer);
}

// The plain form is the object form without an object, so formatting and level checks live in one
// place.
int log_internalv(int level, int error, const char *file, int line, const char *func, const char *format, va_list ap) {
        return log_object_internalv(level, error, file, line, func, nullptr, nullptr, nullptr, nullptr, format, ap);
}

int log_internal(int level, int error, const char *file, int line, const char *func, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = log_internalv(level, error, file, line, func, format, ap);
        va_end(ap);
        return r;
}

// Formats the text, makes the object's name the prefix during dispatch and returns the negative
// errno value. Suppressed messages return the same value, so callers can rely on it as their own
// result.
int log_object_internalv(int level, int error, const char *file, int line, const char *func, const char *object_field,
                         const char *object, const char *extra_field, const char *extra, const char *format,
                         va_list ap) {
        // Comes before any formatting, so a suppressed message costs little more than this
        // comparison.
        if (LOG_PRI(level) > log_max_level)
                return -ERRNO_VALUE(error);

        PROTECT_ERRNO;
        char buffer[LOG_BUFFER_MAX];

        // %m prints the error being logged, not whatever errno happens to hold.
        errno = ERRNO_VALUE(error);
        (void) vsnprintf(buffer, sizeof(buffer), format, ap);

        // The name is added by the writers rather than to the text, so each line of a message with
        // several lines carries it.
        const char *old = object ? _log_set_prefix(object, /* force= */ false) : nullptr;
        int r = log_dispatch_internal(level, error, file, line, func, object_field, object, extra_field, extra, buffer);
        // The prefix before may have been null, and only force lets a null value be put back.
        // Without this the object's name would stay on later messages of the thread.
        if (object)
                (void) _log_set_prefix(old, /* force= */ true);
        return r;
}

int log_object_internal(int level, int error, const char *file, int line, const char *func, const char *object_field,
                        const char *object, const char *extra_field, const char *extra, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = log_object_internalv(level, error, file, line, func, object_field, object, extra_field, extra, format,
                                     ap);
        va_end(ap);
        return r;
}

// ---- structured records ----

static int log_format_iovec_ptr(struct iovec *iovec, size_t iovec_len, size_t *n, bool newline_separator, int error,
                                const char *format, va_list *ap) {
        // The arguments are a row of formats, each followed by its own values, and a null format
        // ends it. Each becomes a heap string that the caller must free, also after an error,
        // since *n counts those already added.
        while (format) {
                // One slot for the field, one for its separator.
                if (*n + 1 >= iovec_len)
                        return 0;

                char *m;
                va_list aq;
                errno = ERRNO_VALUE(error);
                // vasprintf() leaves the list it is given in an undefined state. It works on a
                // copy, and the real list is moved on separately below.
                va_copy(aq, *ap);
                int r = vasprintf(&m, format, aq);
                va_end(aq);
                if (r < 0)
                        return -EINVAL;

                // Steps over exactly the values this format used, so that the next va_arg() finds
                // the next format. Going on after a failure would read a value as a format string.
                assert_message_se(va_format_advance(format, ap) >= 0, "_k < ELEMENTSOF(_argtypes)");

                iovec[(*n)++] = IOVEC_MAKE_STRING(m);
                if (newline_separator)
                        iovec[(*n)++] = IOVEC_MAKE_STRING("\n");

                format = va_arg(*ap, const char *);
        }
        return 0;
}

int log_format_iovec(struct iovec *iovec, size_t iovec_len, size_t *n, bool newline_separator, int error,
                     const char *format, va_list ap) {
        // As a parameter, a va_list may have turned from an array into a pointer, so its address
        // can't be passed as va_list *. The local copy has the right type.
        va_list aq;
        va_copy(aq, ap);
        int r = log_format_iovec_ptr(iovec, iovec_len, n, newline_separator, error, format, &aq);
        va_end(aq);
        return r;
}

// Turns formatted "NAME=value" entries whose value holds a line break into the binary form.
static void journal_encode_fields(struct iovec *iovec, size_t *n, size_t first) {
        // Fields and separators lie in pairs from first on. j is where the next kept entry goes,
        // so dropping a field closes the gap and keeps the pairs aligned for the caller, which
        // later frees every second entry.
        size_t j = first;
        for (size_t i = first; i < *n; i++) {
                size_t len;
                bool drop;
                void *b = journal_field_binary(iovec[i].iov_base, iovec[i].iov_len, &len, &drop);
                if (b) {
                        // The binary copy replaces the formatted string and is freed by the same
                        // loop of the caller, so ownership doesn't change.
                        free(iovec[i].iov_base);
                        iovec[i] = IOVEC_MAKE(b, len);
                } else if (drop) {
                        // Out of memory: drop the field and its separator rather than send it forgeable.
                        free(iovec[i].iov_base);
                        i++;
                        continue;
                }
                iovec[j++] = iovec[i];
        }
        *n = j;
}

int log_struct_internal(int level, int error, const char *file, int line, const char *func, const char *format, ...) {
        // With a journal connection all fields are sent as one record. Otherwise only the MESSAGE
        // field is picked out and dispatched as plain text to the sinks of the target.
        PROTECT_ERRNO;

        if (LOG_PRI(level) > log_max_level || log_target == LOG_TARGET_NULL)
                return -ERRNO_VALUE(error);

        if ((level & LOG_FACMASK) == 0)
                level |= log_facility;

        va_list ap;

        if (IN_SET(log_target, LOG_TARGET_AUTO, LOG_TARGET_JOURNAL_OR_KMSG, LOG_TARGET_JOURNAL)) {
                // Only the journal is tried here. If this fails, the text path below calls
                // dispatch, which opens what the target allows.
                if (open_when_needed)
                        (void) log_open_journal();

                if (journal_fd >= 0) {
                        char header[LOG_BUFFER_MAX];
                        size_t header_len = log_format_header(header, sizeof(header), level, error, file, line, func,
                                                              nullptr, nullptr, nullptr, nullptr);
                        // Room for the header and 8 fields with their separators, 1 + 2 * 8 = 17,
                        // plus three entries for each context field. Formatting stops quietly when
                        // the limit is reached.
                        size_t m = iovec_room(17, 3);
                        struct iovec iovec[IOVEC_MAX];
                        size_t n = 0;
                        // The header takes entry 0, which puts the heap strings at odd positions.
                        // The freeing loop below depends on that.
                        iovec[n++] = IOVEC_MAKE(header, header_len);

                        va_start(ap, format);
                        int r = log_format_iovec_ptr(iovec, m, &n, true, error, format, &ap);
                        va_end(ap);

                        if (r >= 0) {
                                journal_encode_fields(iovec, &n, 1);
                                // Context entries aren't owned here. The count before them is
                                // restored after sending, so the loop below frees only the
                                // formatted fields.
                                size_t n_fields = n;
                                log_do_context(iovec, m, &n);
                                const struct msghdr msghdr = {
                                        .msg_iov = iovec,
                                        .msg_iovlen = n,
                                };
                                (void) sendmsg(journal_fd, &msghdr, MSG_NOSIGNAL);
                                n = n_fields;
                        }

                        // Entries 1, 3, 5, … are the formatted fields, each followed by its separator.
                        for (size_t i = 1; i < n; i += 2)
                                free(iovec[i].iov_base);

                        // A formatting error doesn't return here. It goes on to the text path,
                        // which may still find a usable MESSAGE.
                        if (r >= 0) {
                                if (open_when_needed)
                                        log_close();
                                return -ERRNO_VALUE(error);
                        }
                }
        }

        char buf[LOG_BUFFER_MAX];
        bool found = false;

        // Starts the arguments again from the beginning, since the journal attempt may have used
        // them up.
        va_start(ap, format);
        while (format) {
                va_list aq;
                errno = ERRNO_VALUE(error);
                va_copy(aq, ap);
                (void) vsnprintf(buf, sizeof(buf), format, aq);
                va_end(aq);

                // Formats one field after another into the same buffer and stops at the first
                // MESSAGE, so the fields before it are overwritten and those after it are never
                // formatted.
                if (startswith(buf, "MESSAGE=")) {
                        found = true;
                        break;
                }

                assert_message_se(va_format_advance(format, &ap) >= 0, "_k < ELEMENTSOF(_argtypes)");
                format = va_arg(ap, const char *);
        }
        va_end(ap);

        // Without a MESSAGE there is nothing to show as text. The sinks are closed here because
        // dispatch, which would otherwise do it, isn't reached.
        if (!found) {
                if (open_when_needed)
                        log_close();
                return -ERRNO_VALUE(error);
        }

        // Skips the 8 bytes of "MESSAGE=" and passes the rest of buf, which dispatch may cut into
        // lines.
        return log_dispatch_internal(level, error, file, line, func, nullptr, nullptr, nullptr, nullptr,
                                     buf + STRLEN("MESSAGE="));
}

int log_struct_iovec_internal(int level, int error, const char *file, int line, const char *func,
                              const struct iovec *input_iovec, size_t n_input_iovec) {
        // Same rules as log_struct_internal(), but the fields arrive ready-made and remain the
        // caller's. A failed send falls back to the MESSAGE field.
        PROTECT_ERRNO;

        if (LOG_PRI(level) > log_max_level || log_target == LOG_TARGET_NULL)
                return -ERRNO_VALUE(error);

        if ((level & LOG_FACMASK) == 0)
                level |= log_facility;

        if (IN_SET(log_target, LOG_TARGET_AUTO, LOG_TARGET_JOURNAL_OR_KMSG, LOG_TARGET_JOURNAL) && journal_fd >= 0) {
                char header[LOG_BUFFER_MAX];
                size_t header_len = log_format_header(header, sizeof(header), level, error, file, line, func, nullptr,
                                                      nullptr, nullptr, nullptr);
                // One entry for the header and two for each field, so 5 fields need 11 before
                // context is added. Above the cap of 256 the remaining fields are left out.
                size_t m = iovec_room(1 + 2 * n_input_iovec, 3);
                struct iovec iovec[IOVEC_MAX];
                // Holds only the blocks allocated here for the binary form. The caller's own
                // fields must not be freed, so the two kinds are kept apart.
                void *encoded[IOVEC_MAX] = {};
                size_t n = 0, n_encoded = 0;

                // Runs when this block is left, by return or by falling through, and so only after
                // sendmsg() has read the memory.
                ScopeGuard free_encoded{[&] {
                        for (size_t i = 0; i < n_encoded; i++)
                                free(encoded[i]);
                }};

                iovec[n++] = IOVEC_MAKE(header, header_len);
                // Both entries of a pair must fit, so a field never goes out without its
                // separator.
                for (size_t i = 0; i < n_input_iovec && n + 2 <= m; i++) {
                        size_t len;
                        bool drop;
                        void *b = journal_field_binary(input_iovec[i].iov_base, input_iovec[i].iov_len, &len, &drop);
                        // Skips field and separator together, leaving the rest of the record
                        // well-formed.
                        if (drop)
                                continue;
                        if (b)
                                iovec[n++] = IOVEC_MAKE(encoded[n_encoded++] = b, len);
                        else
                                iovec[n++] = input_iovec[i];
                        iovec[n++] = IOVEC_MAKE_STRING("\n");
                }

                log_do_context(iovec, m, &n);

                const struct msghdr msghdr = {
                        .msg_iov = iovec,
                        .msg_iovlen = n,
                };
                // Only a successful send ends here. After a failure the search below hands the
                // text to dispatch, which has its own fallbacks.
                if (sendmsg(journal_fd, &msghdr, MSG_NOSIGNAL) >= 0)
                        return -ERRNO_VALUE(error);
        }

        for (size_t i = 0; i < n_input_iovec; i++) {
                // Entries have a length and no terminator, so anything shorter than 8 bytes must
                // be skipped before memcmp() reads that many.
                if (input_iovec[i].iov_len < STRLEN("MESSAGE="))
                        continue;
                if (memcmp(input_iovec[i].iov_base, "MESSAGE=", STRLEN("MESSAGE=")) != 0)
                        continue;

                const char *v = static_cast<const char *>(input_iovec[i].iov_base) + STRLEN("MESSAGE=");
                // The value ends at its first NUL or at the end of the entry, whichever comes
                // first. "MESSAGE=" alone gives length 0, and dispatch then writes nothing.
                size_t nn = strnlen(v, input_iovec[i].iov_len - STRLEN("MESSAGE="));
                assert_message_se(nn <= ALLOCA_MAX, "_nn_ <= ALLOCA_MAX");

                // Kept on the heap: a 4 MiB value would not fit a thread's stack.
                OwnedStr m{strndup(v, nn)};
                // The copy is needed because dispatch writes into its buffer while the input is
                // const. Without memory for it the message is skipped, and the caller still gets
                // its error value.
                if (!m)
                        return -ERRNO_VALUE(error);
                // Only the first MESSAGE field is used; the return leaves the loop.
                return log_dispatch_internal(level, error, file, line, func, nullptr, nullptr, nullptr, nullptr,
                                             m.get());
        }

        return -ERRNO_VALUE(error);
}
