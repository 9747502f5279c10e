// Broadcast messages: composing the text and writing it to every login's terminal.
#include "wall.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <utmpx.h>

#include "fd-util.h"
#include "hostname-util.h"
#include "io-util.h"
#include "log.h"
#include "alloc-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "time-format.h"
#include "user-util.h"
#include "vexmora/vx-login.h"

// Composes one broadcast text and writes it to the terminal of each login that the filter accepts.
// wall() gathers sender, host, terminal and date, escapes the parts that come from outside, and
// then picks the source of logins: utmp when its file exists, the login manager's sessions when it
// does not. Both walks turn an entry into a "/dev/" path and a local or remote flag and hand these
// to write_one(), which carries the first write error in the caller's ret, so that one bad
// terminal does not stop the rest.
static constexpr const char UTMP_PATH[] = "/var/run/utmp";
static constexpr usec_t WRITE_TIMEOUT_USEC = 50 * USEC_PER_MSEC;

int write_to_terminal(const char *tty, const char *message) {
        // O_NONBLOCK keeps a stalled terminal from hanging the caller, and O_NOCTTY keeps the
        // opened terminal from becoming this process's controlling terminal.
        OwnedFd fd{open(tty, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
        if (!fd)
                return -errno;
        // The check is made on the open descriptor, so it applies to the very file that is written
        // to next.
        if (!isatty_safe(fd.get()))
                return -ENOTTY;
        return loop_write_full(fd.get(), message, SIZE_MAX, WRITE_TIMEOUT_USEC);
}

// Text that reaches other users' terminals: a control character could drive them, so every one but
// the tab becomes \xNN; a newline becomes "\r\n", as the terminal may be in raw mode. NULL when out
// of memory.
static char *terminal_safe(const char *s) {
        static constexpr char hex[] = "0123456789abcdef";
        // The longest replacement is the four characters of \xNN, so four bytes per input byte
        // plus the terminator suffice.
        char *buf = malloc_array<char>(strlen(s) * 4 + 1);
        if (!buf)
                return nullptr;
        char *q = buf;
        for (const char *p = s; *p; p++) {
                // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20
                // test below; unsigned, they pass unchanged and UTF-8 text survives. ESC (0x1b)
                // becomes the four characters \x1b.
                unsigned char c = static_cast<unsigned char>(*p);
                if (c == '\n') {
                        *q++ = '\r';
                        *q++ = '\n';
                } else if (c == '\t' || (c >= 0x20 && c != 0x7f))
                        *q++ = static_cast<char>(c);
                else {
                        *q++ = '\\';
                        *q++ = 'x';
                        *q++ = hex[c >> 4];
                        *q++ = hex[c & 15];
                }
        }
        *q = '\0';
        return buf;
}

// The utmp stream is one per process; it is closed on every way out.
namespace {
struct UtmpxReader {
        UtmpxReader() { setutxent(); }
        ~UtmpxReader() { endutxent(); }
        UtmpxReader(const UtmpxReader &) = delete;
        UtmpxReader &operator=(const UtmpxReader &) = delete;
};
} // namespace

// Without a filter the terminal is accepted. A failure is logged and stored in *ret if no earlier
// one is there, so the caller's loop goes on and still reports the first error.
static void write_one(const char *tty, bool is_local, const char *text, WallFilter filter, void *userdata, int *ret) {
        if (filter && !filter(tty, is_local, userdata))
                return;
        int r = write_to_terminal(tty, text);
        if (r < 0) {
                log_debug_errno(r, "Failed to write broadcast message to %s: %m", tty);
                if (*ret == 0)
                        *ret = r;
        }
}

static int wall_utmp(const char *text, WallFilter filter, void *userdata) {
        UtmpxReader reader;
        int ret = 0;
        while (struct utmpx *u = getutxent()) {
                if (u->ut_type != USER_PROCESS || u->ut_user[0] == '\0')
                        continue;

                // ut_line is a fixed-size field that need not be terminated, hence the bounded
                // length here and the precision in the format below. "pts/3" becomes "/dev/pts/3",
                // while a line that already starts with "/dev/" is copied as it is.
                size_t n = strnlen(u->ut_line, sizeof(u->ut_line));
                OwnedStr path;
                if (n >= 5 && memcmp(u->ut_line, "/dev/", 5) == 0)
                        path.reset(strndup(u->ut_line, n));
                else if (asprintf(path.put(), "/dev/%.*s", static_cast<int>(n), u->ut_line) < 0)
                        return -ENOMEM;
                if (!path)
                        return -ENOMEM;

                // An address with all words zero means a local login; one nonzero word makes it
                // remote.
                bool is_local = true;
                for (auto a : u->ut_addr_v6)
                        if (a != 0)
                                is_local = false;
                write_one(path.get(), is_local, text, filter, userdata, &ret);
        }
        return ret;
}

static int wall_sessions(const char *text, WallFilter filter, void *userdata) {
        OwnedStrv sessions;
        int r = vx_get_sessions(sessions.put());
        // An error and an empty session list both end here, so the loop below has at least one
        // session to walk.
        if (r <= 0)
                return r;

        int ret = 0;
        for (char **s = sessions.get(); *s; s++) {
                OwnedStr tty;
                r = vx_session_get_tty(*s, tty.put());
                // These two errors are taken to mean a session without a terminal, which is
                // skipped. Another error ends the walk, but an earlier write error takes
                // precedence in the result.
                if (r == -ENXIO || r == -ENODATA)
                        continue;
                if (r < 0)
                        return ret < 0 ? ret : r;

                OwnedStr path{strjoin("/dev/", tty.get())};
                if (!path)
                        return -ENOMEM;
                OwnedStr host;
                // A session whose remote host cannot be read counts as local, just like one with
                // an empty host.
                bool is_local = vx_session_get_remote_host(*s, host.put()) < 0 || isempty(host.get());
                write_one(path.get(), is_local, text, filter, userdata, &ret);
        }
        return ret;
}

int wall(const char *message, const char *sender, const char *origin_terminal, WallFilter filter, void *userdata) {
        assert(message);

        OwnedStr hostname;
        if (gethostname_full(GETHOSTNAME_ALLOW_LOCALHOST | GETHOSTNAME_FALLBACK_DEFAULT, hostname.put()) < 0)
                return -ENOMEM;

        OwnedStr login;
        // login and stdin_tty own the strings that sender and origin_terminal may point to from
        // here on, so both must live until the text is composed.
        if (!sender) {
                login.reset(getlogname_malloc());
                if (!login)
                        return -ENOMEM;
                sender = login.get();
        }

        OwnedStr stdin_tty;
        if (!origin_terminal && getttyname_harder(STDIN_FILENO, stdin_tty.put()) >= 0)
                origin_terminal = stdin_tty.get();

        char date[FORMAT_TIMESTAMP_MAX];
        if (!format_timestamp_style(date, sizeof(date), now(CLOCK_REALTIME), TIMESTAMP_PRETTY))
                date[0] = '\0';

        // The header parts are escaped like the message, since they too end up on other users'
        // terminals. A missing terminal becomes an allocated empty string, so that a null pointer
        // in the check below can mean nothing but lack of memory.
        OwnedStr safe_message{terminal_safe(message)}, safe_sender{terminal_safe(sender)},
                safe_host{terminal_safe(hostname.get())},
                safe_tty{origin_terminal ? terminal_safe(origin_terminal) : strdup("")};
        if (!safe_message || !safe_sender || !safe_host || !safe_tty)
                return -ENOMEM;

        OwnedStr text;
        if (asprintf(text.put(), "\r\nBroadcast message from %s@%s%s%s (%s):\r\n\r\n%s\r\n\r\n", safe_sender.get(),
                     safe_host.get(), origin_terminal ? " on " : "", safe_tty.get(), date, safe_message.get()) < 0)
                return -ENOMEM;

        // Only a missing utmp file selects the session list; another access error is returned to
        // the caller.
        if (access(UTMP_PATH, F_OK) < 0) {
                if (errno != ENOENT)
                        return -errno;
                return wall_sessions(text.get(), filter, userdata);
        }
        return wall_utmp(text.get(), filter, userdata);
}
