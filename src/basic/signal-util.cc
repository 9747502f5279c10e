// Signal names and numbers, and safe wrappers around the signal interfaces.
#include "signal-util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "log.h"
#include "parse-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Translates between signal numbers and names, and wraps the calls that set handlers, change masks
// and fetch or resend signals. Names come from a table built at compile time and used in both
// directions; real-time signals are handled apart, as offsets from SIGRTMIN or SIGRTMAX. The
// variadic functions read a list of ints that ends at the first negative number and skip zeros,
// most of them through one shared helper that fills a signal set. Failures are returned as
// negative errno values.
struct SignalNames {
        const char *names[32];
};

// Indexed by the numbers of the architecture being built, so the table follows its headers.
constexpr SignalNames make_signal_names() {
        // Slots that are not filled in stay null, index 0 among them, and so have no name.
        SignalNames t{};
        t.names[SIGHUP] = "HUP";
        t.names[SIGINT] = "INT";
        t.names[SIGQUIT] = "QUIT";
        t.names[SIGILL] = "ILL";
        t.names[SIGTRAP] = "TRAP";
        t.names[SIGABRT] = "ABRT";
        t.names[SIGBUS] = "BUS";
        t.names[SIGFPE] = "FPE";
        t.names[SIGKILL] = "KILL";
        t.names[SIGUSR1] = "USR1";
        t.names[SIGSEGV] = "SEGV";
        t.names[SIGUSR2] = "USR2";
        t.names[SIGPIPE] = "PIPE";
        t.names[SIGALRM] = "ALRM";
        t.names[SIGTERM] = "TERM";
        t.names[SIGSTKFLT] = "STKFLT";
        t.names[SIGCHLD] = "CHLD";
        t.names[SIGCONT] = "CONT";
        t.names[SIGSTOP] = "STOP";
        t.names[SIGTSTP] = "TSTP";
        t.names[SIGTTIN] = "TTIN";
        t.names[SIGTTOU] = "TTOU";
        t.names[SIGURG] = "URG";
        t.names[SIGXCPU] = "XCPU";
        t.names[SIGXFSZ] = "XFSZ";
        t.names[SIGVTALRM] = "VTALRM";
        t.names[SIGPROF] = "PROF";
        t.names[SIGWINCH] = "WINCH";
        t.names[SIGIO] = "IO";
        t.names[SIGPWR] = "PWR";
        t.names[SIGSYS] = "SYS";
        return t;
}

// Because this is evaluated at compile time, a signal number beyond the 32 slots would stop the
// build instead of writing past the array.
constexpr SignalNames signal_names = make_signal_names();

DEFINE_PRIVATE_STRING_TABLE_LOOKUP(signal_name, int, signal_names.names)

// Highest number accepted as text, independent of the run-time SIGRTMAX.
constexpr int SIGNAL_NUMBER_MAX = 64;

} // namespace

// Never returns NULL. Table names are constant strings, but the other results share one buffer per
// thread, which the next such call on that thread overwrites.
const char *signal_to_string(int sig) {
        // "RTMIN+" and any int, with NUL.
        static thread_local char buf[STRLEN("RTMIN+") + DECIMAL_STR_MAX(int)];

        if (sig > 0) {
                if (const char *name = signal_name_to_string(sig))
                        return name;
        }
        // The real-time bounds are known only at run time in the C library, so these signals
        // cannot be in the table. SIGRTMIN + 2 becomes "RTMIN+2"; 0 or an unknown number is
        // printed in decimal.
        if (sig >= SIGRTMIN && sig <= SIGRTMAX)
                snprintf(buf, sizeof buf, "RTMIN+%d", sig - SIGRTMIN);
        else
                snprintf(buf, sizeof buf, "%d", sig);
        return buf;
}

// Tries a plain number, then a table name, then the RTMIN and RTMAX forms. A successful result is
// always positive, so callers can tell it from an error by its sign.
int signal_from_string(const char *s) {
        int r, n;

        if (!s)
                return -EINVAL;

        // Text that is a number is settled here: "9" gives 9, while "0" and "65" give -ERANGE and
        // are not tried as names.
        if (safe_atoi(s, &n) >= 0) {
                if (n < 1 || n > SIGNAL_NUMBER_MAX)
                        return -ERANGE;
                return n;
        }

        // The prefix is optional, so "SIGTERM" and "TERM" give the same result, as do "SIGRTMIN+1"
        // and "RTMIN+1".
        const char *p = startswith(s, "SIG");
        if (!p)
                p = s;

        r = signal_name_from_string(p);
        if (r > 0)
                return r;

        if (const char *e = startswith(p, "RTMIN")) {
                if (*e == 0)
                        return SIGRTMIN;
                if (*e != '+')
                        return -EINVAL;
                // e still points at the plus, which is parsed as the number's sign. If the
                // real-time range is 34 to 64, "RTMIN+30" gives 64 and "RTMIN+31" is out of range.
                r = safe_atoi(e, &n);
                if (r < 0)
                        return r;
                if (n < 0 || n > SIGRTMAX - SIGRTMIN)
                        return -ERANGE;
                return SIGRTMIN + n;
        }

        if (const char *e = startswith(p, "RTMAX")) {
                if (*e == 0)
                        return SIGRTMAX;
                if (*e != '-')
                        return -EINVAL;
                // The minus is parsed along with the digits, so n is zero or negative and is added
                // below: "RTMAX-2" gives SIGRTMAX - 2.
                r = safe_atoi(e, &n);
                if (r < 0)
                        return r;
                if (n > 0 || n < SIGRTMIN - SIGRTMAX)
                        return -ERANGE;
                return SIGRTMAX + n;
        }

        return -EINVAL;
}

namespace {

struct sigaction restarting(__sighandler_t handler) {
        struct sigaction sa = {};
        sa.sa_handler = handler; // a member of a union behind a macro: no designated initializer
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        return sa;
}

} // namespace

const struct sigaction sigaction_default = restarting(SIG_DFL);
const struct sigaction sigaction_ignore = restarting(SIG_IGN);

namespace {

// The signals the process catches or ignores, from /proc/self/status: the others are at their
// default already. False when /proc does not tell.
bool signals_not_at_default(uint64_t *ret) {
        int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
                return false;
        // One byte is held back for the terminator that strstr() needs. If a wanted line lies
        // beyond what one read returns, it is not found and the function reports false.
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        (void) close(fd);
        if (n <= 0)
                return false;
        buf[n] = 0;
        uint64_t mask = 0;
        int found = 0;
        // The leading newline ties each key to the start of a line.
        for (const char *key : {"\nSigIgn:\t", "\nSigCgt:\t"}) {
                const char *p = strstr(buf, key);
                unsigned long long v;
                if (p && sscanf(p + strlen(key), "%llx", &v) == 1) {
                        mask |= v;
                        found++;
                }
        }
        // Both masks are needed: with one missing, a signal that is caught or ignored could pass
        // for one at its default.
        if (found != 2)
                return false;
        *ret = mask;
        return true;
}

} // namespace

// Carries on after a failure, so one refused signal does not keep the rest from being reset, and
// returns the first error or 0.
int reset_all_signal_handlers(void) {
        // One read of /proc spares a call for each signal that is at its default already.
        uint64_t touched = UINT64_MAX;
        // Without the information every bit is set, so that no signal is skipped.
        if (!signals_not_at_default(&touched))
                touched = UINT64_MAX;
        int r = 0;
        for (int sig = 1; sig < _NSIG; sig++) {
                // The kernel does not let the action of these two be changed.
                if (sig == SIGKILL || sig == SIGSTOP)
                        continue;
                // Signal n is bit n - 1, so SIGINT (2) is mask 0x2. The test for 64 keeps the
                // shift in range; higher numbers are always reset.
                if (sig <= 64 && !(touched & (UINT64_C(1) << (sig - 1))))
                        continue;
                // The C library keeps a few signals for itself and refuses them with EINVAL.
                if (sigaction(sig, &sigaction_default, nullptr) < 0 && errno != EINVAL && r >= 0)
                        r = -errno;
        }
        return r;
}

int reset_signal_mask(void) {
        sigset_t ss;
        if (sigemptyset(&ss) < 0)
                return -errno;
        return sigprocmask(SIG_SETMASK, &ss, nullptr) < 0 ? -errno : 0;
}

namespace {

// Adds every signal of the list to *ss; the first failure as -errno, after the whole list.
int sigset_add_many_ap(sigset_t *ss, va_list ap) {
        int r = 0;
        for (;;) {
                int sig = va_arg(ap, int);
                if (sig < 0)
                        break;
                // Lets a caller pass 0 in place of a signal it does not want, without ending the
                // list.
                if (sig == 0)
                        continue;
                if (sigaddset(ss, sig) < 0 && r >= 0)
                        r = -errno;
        }
        return r;
}

} // namespace

// Adds to what *ss already holds, so the caller must have initialized the set.
int sigset_add_many_internal(sigset_t *ss, ...) {
        assert_se(ss);

        va_list ap;
        va_start(ap, ss);
        int r = sigset_add_many_ap(ss, ap);
        va_end(ap);
        return r;
}

int sigprocmask_many_internal(int how, sigset_t *old, ...) {
        sigset_t ss;
        if (sigemptyset(&ss) < 0)
                return -errno;

        va_list ap;
        va_start(ap, old);
        int r = sigset_add_many_ap(&ss, ap);
        va_end(ap);
        // The mask is changed only once the whole list has proved valid; a bad number leaves it as
        // it was.
        if (r < 0)
                return r;

        return sigprocmask(how, &ss, old) < 0 ? -errno : 0;
}

int sigaction_many_internal(const struct sigaction *sa, ...) {
        int r = 0;
        va_list ap;
        va_start(ap, sa);
        for (;;) {
                int sig = va_arg(ap, int);
                if (sig < 0)
                        break;
                if (sig == 0)
                        continue;
                // Not all or nothing: after a failure the remaining signals are still set, and the
                // first error is returned.
                if (sigaction(sig, sa, nullptr) < 0 && r >= 0)
                        r = -errno;
        }
        va_end(ap);
        return r;
}

int signal_is_blocked(int sig) {
        sigset_t ss;
        // With no new set this only reads the calling thread's mask. The error is the return
        // value, not errno.
        if (int r = pthread_sigmask(SIG_SETMASK, nullptr, &ss); r != 0)
                return -r;

        int r = sigismember(&ss, sig);
        if (r < 0)
                return -errno;
        return r > 0;
}

// Unlike SIG_IGN, an empty handler still lets a signal interrupt a blocking call.
void nop_signal_handler(int, siginfo_t *, void *) {}

int pop_pending_signal_internal(int sig, ...) {
        // A negative first argument would be the end of the list, so there is nothing to wait for.
        if (sig < 0)
                return -EINVAL;

        sigset_t ss;
        if (sigemptyset(&ss) < 0)
                return -errno;
        if (sig > 0 && sigaddset(&ss, sig) < 0)
                return -errno;

        // Every listed signal is added before any is taken: a bad number takes nothing.
        va_list ap;
        va_start(ap, sig);
        int r = sigset_add_many_ap(&ss, ap);
        va_end(ap);
        if (r < 0)
                return r;

        // A zero timeout makes this a poll. The signals should be blocked by the caller, or they
        // are delivered in the usual way instead of staying pending.
        const struct timespec zero = {};
        int taken = sigtimedwait(&ss, nullptr, &zero);
        // EAGAIN means that none of the signals was pending, which is reported as 0.
        if (taken < 0)
                return errno == EAGAIN ? 0 : -errno;
        return taken;
}

int propagate_signal(int sig, siginfo_t *siginfo) {
        // Raw values: a cached PID could be stale in a child forked behind the library's back.
        pid_t p = static_cast<pid_t>(syscall(SYS_getpid));
        pid_t t = static_cast<pid_t>(syscall(SYS_gettid));

        // Queues the signal to the calling thread with its original siginfo. If that is refused,
        // kill() sends it to the process without those details, and a failure there is fatal.
        if (syscall(SYS_rt_tgsigqueueinfo, p, t, sig, siginfo) < 0)
                assert_se(kill(p, sig) >= 0);
        return 0;
}
