// Processes: the cached PID, the main-thread test and inspection through /proc.
#include "process-util.h"

#include <algorithm>
#include <alloca.h>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/oom.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "alloc-util.h"
#include "architecture.h"
#include "argv-util.h"
#include "dirent-util.h"
#include "env-file.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "hostname-util.h"
#include "locale-util.h"
#include "log.h"
#include "nulstr-util.h"
#include "memory-util.h"
#include "owned.h"
#include "parse-util.h"
#include "pidref.h"
#include "signal-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "user-util.h"

namespace {

// 0: not known, -1: being filled by some thread, else the PID.
std::atomic<pid_t> cached_pid{0};
// Touched only by the thread that holds the busy marker above.
bool fork_handler_installed = false;

// Goes through the system call itself, so the answer depends on no cached value and holds in a
// fresh child too.
pid_t raw_getpid() {
        return static_cast<pid_t>(syscall(SYS_getpid));
}

// Room for a command name escaped for display, with NUL.
constexpr size_t COMM_ESCAPED_MAX = 128;

// The escaped name, cut after whole escaped characters with an ellipsis when it does not fit.
char *escape_comm(const char *name) {
        // The escaped text is built on the stack and dies with this frame, hence the heap copy.
        // Null means that copy could not be allocated.
        char buf[COMM_ESCAPED_MAX];
        return strdup(cellescape(buf, sizeof buf, name));
}

} // namespace

// Serves as the child handler of pthread_atfork(): the child starts with the parent's memory, so
// the inherited PID, or a busy marker left by a thread that does not exist in the child, has to
// go.
void reset_cached_pid(void) {
        cached_pid.store(0, std::memory_order_release);
}

// The cache moves from 0 to -1 to the PID. Only the thread that wins the step to -1 may fill it;
// the others don't wait for it.
pid_t getpid_cached(void) {
        // The common case, on every call of the event loop and its sources: a plain load.
        if (pid_t p = cached_pid.load(std::memory_order_acquire); p > 0)
                return p;

        // A failed exchange loads the value it found into old. If two threads both saw 0 and one
        // has swapped in -1, the other gets -1 here and asks the kernel; if the winner has
        // finished, it gets the PID itself.
        pid_t old = 0;
        if (!cached_pid.compare_exchange_strong(old, -1, std::memory_order_acq_rel)) {
                if (old == -1) // another thread is filling it in
                        return raw_getpid();
                return old;
        }

        // From here on this thread holds the busy marker, and each branch below must replace it.
        // Otherwise later callers would all end up in the system call.
        pid_t pid = raw_getpid();
        // A plain bool is enough: the release store to cached_pid publishes it to whichever thread
        // next takes the marker. A forked child inherits both the flag and the registered handler,
        // so it needs no second registration.
        if (fork_handler_installed)
                cached_pid.store(pid, std::memory_order_release);
        else if (pthread_atfork(nullptr, nullptr, reset_cached_pid) == 0) {
                fork_handler_installed = true;
                cached_pid.store(pid, std::memory_order_release);
        } else
                // Without the handler a child would inherit our PID: ask again next time.
                cached_pid.store(0, std::memory_order_release);
        return pid;
}

// The main thread is the one whose thread ID equals the PID. The per-thread cache has three
// states: 0 not asked yet, 1 main thread, -1 any other.
bool is_main_thread(void) {
        static thread_local int cached = 0;

        if (cached == 0)
                cached = gettid() == getpid_cached() ? 1 : -1;
        return cached > 0;
}

// Takes 0 for the caller. The name comes back escaped in a new string that the caller frees; on
// failure *ret is left alone.
int pid_get_comm(pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        // The calling thread's name has at most 16 bytes; the "comm" files of some kernel threads
        // show longer names.
        char own[16] = {};
        OwnedStr line;
        const char *comm = own;
        // For ourselves this is the name of the calling thread, which may differ from that of the
        // main thread; for another process, the file gives the name of its main thread.
        if (pid == 0 || pid == getpid_cached()) {
                if (prctl(PR_GET_NAME, own) < 0)
                        return -errno;
        } else {
                // The literal holds all the fixed characters of the path, with the number going
                // between its two slashes.
                char path[STRLEN("/proc//comm") + DECIMAL_STR_MAX(pid_t)];
                snprintf(path, sizeof path, "/proc/%i/comm", static_cast<int>(pid));
                int r = read_one_line_file(path, line.put());
                // The directory of a process disappears with it, so a missing file is reported as
                // a missing process.
                if (r == -ENOENT)
                        return -ESRCH;
                if (r < 0)
                        return r;
                comm = line.get();
        }

        // A process can give itself a name with control characters or other odd bytes, so neither
        // source is passed on raw.
        char *escaped = escape_comm(comm);
        if (!escaped)
                return -ENOMEM;
        *ret = escaped;
        return 0;
}

// Returns the count itself, or a negative errno.
int get_process_threads(pid_t pid) {
        if (pid < 0)
                return -EINVAL;

        char path[STRLEN("/proc//status") + DECIMAL_STR_MAX(pid_t)];
        if (pid == 0)
                strcpy(path, "/proc/self/status");
        else
                snprintf(path, sizeof path, "/proc/%i/status", static_cast<int>(pid));

        OwnedStr t;
        int r = get_proc_field(path, "Threads", "\n", t.put());
        // A missing file has two readings. With /proc mounted the process is gone (-ESRCH),
        // without it the question can't be answered (-ENOSYS), and if the mount check fails too,
        // the first error stands.
        if (r == -ENOENT) {
                // Without /proc there is nothing to tell about any process.
                int m = proc_mounted();
                return m == 0 ? -ENOSYS : m > 0 ? -ESRCH : r;
        }
        if (r < 0)
                return r;

        int n;
        if (r = safe_atoi(t.get(), &n); r < 0)
                return r;
        // A negative number would look like an errno to the caller.
        if (n < 0)
                return -EINVAL;
        return n;
}

// Reads one of the symbolic links in the process's /proc directory into a new string. -ENOENT
// becomes -ESRCH only if /proc is known to be mounted; a failing mount check leaves it as it is.
int get_process_link_contents(pid_t pid, const char *name, char **ret) {
        assert_se(pid >= 0);
        assert_se(name);
        assert_se(ret);

        int r = readlinkat_malloc(AT_FDCWD, ProcPath(pid, name).get(), ret);
        if (r == -ENOENT)
                return proc_mounted() > 0 ? -ESRCH : -ENOENT;
        return r;
}

int get_process_exe(pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        // Held here until the suffix is cut in place, then handed over: "/usr/bin/foo (deleted)"
        // reaches the caller as "/usr/bin/foo".
        OwnedStr exe;
        if (int r = get_process_link_contents(pid, "exe", exe.put()); r < 0)
                return r;

        // The kernel marks an unlinked executable by appending this to the path it had.
        if (char *d = endswith(exe.get(), " (deleted)"))
                *d = 0;

        *ret = TAKE_PTR(exe);
        return 0;
}

namespace {

// Reads /proc/<pid>/cmdline up to max_size bytes: the bytes and whether they were cut. An empty
// one becomes "[comm]" with PROCESS_CMDLINE_COMM_FALLBACK.
int read_cmdline(pid_t pid, size_t max_size, ProcessCmdlineFlags flags, char **ret, size_t *ret_size,
                 bool *ret_truncated) {
        // SIZE_MAX stands for no limit and must stay as it is; other limits are lowered to what a
        // single virtual read may ask for.
        if (max_size != SIZE_MAX)
                max_size = std::min(max_size, READ_VIRTUAL_BYTES_MAX);

        OwnedStr t;
        size_t k;
        int r = read_virtual_file(ProcPath(pid, "cmdline").get(), max_size, t.put(), &k);
        if (r == -ENOENT)
                return -ESRCH;
        if (r < 0)
                return r;
        // A result of 0 from the read means that the file went on beyond max_size.
        bool truncated = r == 0;

        // Kernel threads and zombies have an empty command line. Without the fallback flag that is
        // -ENOENT, which callers can tell from the -ESRCH of a missing process.
        if (k == 0) {
                if (!FLAGS_SET(flags, PROCESS_CMDLINE_COMM_FALLBACK))
                        return -ENOENT;

                // The name arrives already escaped, so only the brackets are added.
                OwnedStr comm;
                if (r = pid_get_comm(pid, comm.put()); r < 0)
                        return r;
                t.reset(strjoin("[", comm.get(), "]"));
                if (!t)
                        return -ENOMEM;
                k = strlen(t.get());
                // The fallback keeps to the same limit as the file: with max_size 5, "[kthreadd]"
                // has k = 10 and becomes "[kthr" with k = 5. The NUL lands inside the buffer
                // because the text was longer than max_size.
                truncated = k > max_size;
                if (truncated) {
                        k = max_size;
                        t.get()[k] = 0;
                }
        }

        *ret = TAKE_PTR(t);
        *ret_size = k;
        *ret_truncated = truncated;
        return 0;
}

// The whole of /proc/<pid>/stat: the command name in it may hold any byte, a newline too, so the fields
// are found after the last ")" of the file, not of its first line.
int read_stat(pid_t pid, OwnedStr &text) {
        // Success is folded to 0, so callers need to test for negative results only.
        int r = read_virtual_file(ProcPath(pid, "stat").get(), SIZE_MAX, text.put(), nullptr);
        if (r == -ENOENT)
                return -ESRCH;
        return r < 0 ? r : 0;
}

} // namespace

// Fields are numbered as in proc(5), where 1 is the PID and 2 the name. In "42 (a) b) S 1 42" the
// last ")" ends the name "a) b", so counting starts with "S" as field 3, and n = 4 gives "1".
int proc_stat_field(const char *text, unsigned n, char *buf, size_t size) {
        assert_se(text);
        assert_se(buf);

        const char *p = strrchr(text, ')');
        // Fields 1 and 2 lie before the ")" and can't be reached from here; a buffer of size 0 has
        // no room even for the NUL.
        if (!p || n < 3 || size == 0)
                return -EIO;
        p++;
        for (unsigned i = 3;; i++) {
                p += strspn(p, WHITESPACE);
                size_t l = strcspn(p, WHITESPACE);
                // The text ended before field n.
                if (l == 0)
                        return -EIO;
                if (i == n) {
                        // A field that would lose its end is refused rather than cut, since a
                        // shortened number would still parse. One byte of size is for the NUL.
                        if (l >= size)
                                return -EIO;
                        memcpy(buf, p, l);
                        buf[l] = 0;
                        return 0;
                }
                p += l;
        }
}

// max_columns limits the bytes read as well as the width of the escaped text. A column takes at
// least one byte of input, so reading more would not fill the output any further.
int pid_get_cmdline(pid_t pid, size_t max_columns, ProcessCmdlineFlags flags, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);
        // The locale flag matters only to the escaping at the end, which the quoted forms don't
        // reach.
        if (flags & (PROCESS_CMDLINE_QUOTE | PROCESS_CMDLINE_QUOTE_POSIX))
                assert_se(!(flags & PROCESS_CMDLINE_USE_LOCALE));

        OwnedStr t;
        size_t k;
        bool truncated;
        if (int r = read_cmdline(pid, max_columns, flags, t.put(), &k, &truncated); r < 0)
                return r;

        // Quoting needs the argument boundaries, so it works on the NULs before they are turned
        // into spaces. Here the limit applies to the bytes read, and quotes can make the result
        // longer.
        if (flags & (PROCESS_CMDLINE_QUOTE | PROCESS_CMDLINE_QUOTE_POSIX)) {
                OwnedStrv args{strv_parse_nulstr_full(t.get(), k, true)};
                if (!args)
                        return -ENOMEM;
                // A command line of empty arguments only leaves nothing to quote.
                ShellQuoteFlags qf = SHELL_QUOTE_EMPTY;
                if (FLAGS_SET(flags, PROCESS_CMDLINE_QUOTE_POSIX))
                        qf |= SHELL_QUOTE_POSIX;
                char *q = strv_isempty(args.get()) ? strdup("") : quote_command_line(args.get(), qf);
                if (!q)
                        return -ENOMEM;
                *ret = q;
                return 0;
        }

        // Arguments are separated by NULs, and the last one ends with one.
        for (size_t i = 0; i + 1 < k; i++)
                if (t.get()[i] == 0)
                        t.get()[i] = ' ';
        // "ls", NUL, "-l", NUL has k = 6: the NUL at index 2 is now a space and the one at index 5
        // still ends the string, giving "ls -l". Empty arguments at the end have become trailing
        // spaces, which are dropped here.
        delete_trailing_chars(t.get(), WHITESPACE);

        // Text cut while reading may fit the columns exactly, and the escaper could not know that
        // something is missing. The flag makes it show the ellipsis anyway.
        XescapeFlags xf = truncated ? XESCAPE_ALWAYS_ELLIPSIS : XescapeFlags(0);
        // In a locale that is not UTF-8, bytes with the high bit set can be printable characters
        // and are passed through.
        if (FLAGS_SET(flags, PROCESS_CMDLINE_USE_LOCALE) && !is_locale_utf8())
                xf |= XESCAPE_PASS_8BIT;
        char *e = escape_non_printable_full(t.get(), max_columns, xf);
        if (!e)
                return -ENOMEM;
        *ret = e;
        return 0;
}

// Hands out the arguments unescaped and unlimited, as a new vector for the caller to free. With
// the fallback flag, an empty command line gives the single element "[comm]".
int pid_get_cmdline_strv(pid_t pid, ProcessCmdlineFlags flags, char ***ret) {
        assert_se(pid >= 0);
        assert_se(ret);
        // The quoting and locale flags shape displayed text and have no meaning for a vector.
        assert_se((flags & ~PROCESS_CMDLINE_COMM_FALLBACK) == 0);

        OwnedStr t;
        size_t k;
        bool truncated;
        if (int r = read_cmdline(pid, SIZE_MAX, flags, t.put(), &k, &truncated); r < 0)
                return r;

        char **args = strv_parse_nulstr_full(t.get(), k, true);
        if (!args)
                return -ENOMEM;
        *ret = args;
        return 0;
}

// Returns the state letter as a non-negative number, or a negative errno.
int get_process_state(pid_t pid) {
        if (pid < 0)
                return -ESRCH;
        // We are running this code, so our state is known without /proc.
        if (pid == 0 || pid == getpid_cached())
                return 'R';

        OwnedStr text;
        if (int r = read_stat(pid, text); r < 0)
                return r;
        // One letter and the NUL; a longer field makes proc_stat_field() fail.
        char state[2];
        if (int r = proc_stat_field(text.get(), 3, state, sizeof state); r < 0)
                return r;
        // Through unsigned char the result can't turn negative and pass for an errno.
        return static_cast<unsigned char>(state[0]);
}

// ret may be null when the caller just wants to know whether there is a visible parent.
int get_process_ppid(pid_t pid, pid_t *ret) {
        assert_se(pid >= 0);

        pid_t ppid;
        if (pid == 0 || pid == getpid_cached())
                ppid = getppid();
        else {
                // PID 1 has no parent to report. If we are PID 1 ourselves, getppid() gives 0 and
                // the check further down returns the same error.
                if (pid == 1)
                        return -EADDRNOTAVAIL;

                OwnedStr text;
                if (int r = read_stat(pid, text); r < 0)
                        return r;
                char field[DECIMAL_STR_MAX(unsigned long long)];
                unsigned long long v;
                if (proc_stat_field(text.get(), 4, field, sizeof field) < 0 || safe_atollu_full(field, 10, &v) < 0)
                        return -EIO;
                // A larger value would not survive the conversion to pid_t.
                if (v > INT_MAX)
                        return -ERANGE;
                ppid = static_cast<pid_t>(v);
        }

        // 0: the parent lives in a PID namespace we can't see into.
        if (ppid == 0)
                return -EADDRNOTAVAIL;
        if (ret)
                *ret = ppid;
        return 0;
}

// Field 22 counts clock ticks since boot, so the result is a time since boot and not a wall-clock
// time. Together with the PID it helps to tell a process from a later one that got the same
// number.
int pid_get_start_time(pid_t pid, usec_t *ret) {
        assert_se(pid >= 0);

        OwnedStr text;
        if (int r = read_stat(pid, text); r < 0)
                return r;
        char field[DECIMAL_STR_MAX(unsigned long long)];
        unsigned long long ticks;
        if (proc_stat_field(text.get(), 22, field, sizeof field) < 0 || safe_atollu_full(field, 10, &ticks) < 0)
                return -EIO;
        if (ret)
                *ret = jiffies_to_usec(ticks);
        return 0;
}

// Returns 1 for a kernel thread, 0 for another process, or a negative errno.
int pid_is_kernel_thread(pid_t pid) {
        if (pid < 0)
                return -EINVAL;
        // Ourselves and PID 1 are user-space processes, so there is no need to read anything.
        if (IN_SET(pid, 0, 1) || pid == getpid_cached())
                return 0;

        OwnedStr text;
        if (int r = read_stat(pid, text); r < 0)
                return r;
        char field[DECIMAL_STR_MAX(unsigned long long)];
        unsigned long long flags;
        // Field 9 holds the kernel's flag word for the process, printed in decimal.
        if (proc_stat_field(text.get(), 9, field, sizeof field) < 0 || safe_atollu_full(field, 10, &flags) < 0)
                return -EINVAL;
        return (flags & 0x00200000ULL) != 0; // PF_KTHREAD
}

// field includes the colon, as in "Uid:", and has to match at the start of a line. Of the values
// on that line only the first, the real ID, is parsed.
int get_process_id(pid_t pid, const char *field, uid_t *ret) {
        assert_se(field);
        assert_se(ret);

        if (pid < 0)
                return -EINVAL;

        OwnedFile f{fopen(ProcPath(pid, "status").get(), "re")};
        if (!f)
                return errno == ENOENT ? -ESRCH : -errno;

        for (;;) {
                OwnedStr line;
                int r = read_stripped_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                // The file ended without the field.
                if (r == 0)
                        return -EIO;

                char *v = startswith(line.get(), field);
                if (!v)
                        continue;
                // From "Uid:", tab, "1000", tab, "1000" this steps over the first tab and ends the
                // string at the second, so parse_uid() sees just "1000".
                v += strspn(v, WHITESPACE);
                v[strcspn(v, WHITESPACE)] = 0;
                return parse_uid(v, ret);
        }
}

// Our own ID without a look at /proc, another process's from its status line.
static int process_id(pid_t pid, const char *field, uid_t own, uid_t *ret) {
        if (pid < 0)
                return -EINVAL;

        uid_t id = own;
        // The file is read even when ret is null, so that a missing process is still reported.
        if (pid != 0 && pid != getpid_cached())
                if (int r = get_process_id(pid, field, &id); r < 0)
                        return r;
        if (ret)
                *ret = id;
        return 0;
}

// getuid() gives the real UID, matching the first value that is read for other processes.
int pid_get_uid(pid_t pid, uid_t *ret) {
        return process_id(pid, "Uid:", getuid(), ret);
}

int get_process_gid(pid_t pid, gid_t *ret) {
        // parse_uid() serves for groups as well, since both ID types are the same unsigned integer
        // on Linux.
        return process_id(pid, "Gid:", getgid(), ret);
}

// The value of field of the status file of pid, cut at whitespace. A missing field is as good as a
// missing process: the kernel prints all of them.
static int process_status_field(pid_t pid, const char *field, char **ret) {
        // Here the field name goes without its colon, unlike the one for get_process_id().
        int r = get_proc_field(ProcPath(pid, "status").get(), field, WHITESPACE, ret);
        return r == -ENOENT ? -ESRCH : r;
}

// The mask stays the hexadecimal text the kernel prints; the caller parses it if needed and frees
// it.
int get_process_capeff(pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        return process_status_field(pid, "CapEff", ret);
}

// The kernel prints the mask in octal, and parse_mode() reads it that way: "0022" gives 022.
int get_process_umask(pid_t pid, mode_t *ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        OwnedStr m;
        if (int r = process_status_field(pid, "Umask", m.put()); r < 0)
                return r;
        return parse_mode(m.get(), ret);
}

int get_process_cwd(pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        // For ourselves, a directory outside our root is an error from safe_getcwd(); for others
        // the link's text is returned as it stands.
        if (pid == 0 || pid == getpid_cached())
                return safe_getcwd(ret);
        return get_process_link_contents(pid, "cwd", ret);
}

int get_process_root(pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        // Our own root is looked up through /proc too, as there is no system call that names it.
        return get_process_link_contents(pid, "root", ret);
}

namespace {

// Output limit of get_process_environ(), and what getenv_for_pid() reads at most.
constexpr size_t ENVIRON_TEXT_MAX = 0x4fffff;
// 5 MiB is 5242880 bytes. The text limit is one less, so the longest output plus its NUL comes to
// the same size.
constexpr size_t ENVIRON_READ_MAX = 5U * 1024U * 1024U;

// The stream is opened close-on-exec and belongs to the caller. It stays with one thread and is
// read in small steps, so the lock on each stdio call is turned off.
int open_environ(pid_t pid, FILE **ret) {
        FILE *f = fopen(ProcPath(pid, "environ").get(), "re");
        if (!f)
                return errno == ENOENT ? -ESRCH : -errno;
        (void) __fsetlocking(f, FSETLOCKING_BYCALLER);
        *ret = f;
        return 0;
}

} // namespace

// Writes one variable per line. A newline inside a value is escaped to a backslash and "n", so a
// real newline in the output marks the end of an entry.
int get_process_environ(pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        OwnedFile f;
        if (int r = open_environ(pid, f.put()); r < 0)
                return r;

        OwnedStr out;
        size_t n = 0;
        for (;;) {
                char c;
                int r = safe_fgetc(f.get(), &c);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                // Room for the longest escape and the final NUL.
                if (!GREEDY_REALLOC(inout(out), n + 5))
                        return -ENOMEM;
                if (c == 0)
                        out.get()[n++] = '\n';
                else
                        n += cescape_char(c, out.get() + n);
                // Checked after each character, so the text passes the limit by no more than one
                // escape before it is given up and freed.
                if (n > ENVIRON_TEXT_MAX)
                        return -ENOBUFS;
        }

        // No byte was read and nothing allocated, as for a kernel thread. The caller still gets a
        // string, not null.
        if (!out)
                return strdup_to(ret, "");
        out.get()[n] = 0;
        *ret = TAKE_PTR(out);
        return 0;
}

// A variable that isn't in another process's environment is no error: the result is 0 and *ret is
// null.
int getenv_for_pid(pid_t pid, const char *field, char **ret) {
        assert_se(pid >= 0);
        assert_se(field);
        assert_se(ret);

        if (pid == 0 || pid == getpid_cached())
                return strdup_to_full(ret, getenv(field));

        OwnedFile f;
        if (int r = open_environ(pid, f.put()); r < 0)
                return r;

        // l is the length of the bare name; total adds up what was consumed, to bound the whole
        // scan where LONG_LINE_MAX bounds a single entry.
        size_t l = strlen(field), total = 0;
        for (;;) {
                if (total > ENVIRON_READ_MAX)
                        return -ENOBUFS;

                OwnedStr line;
                int r = read_line_full(f.get(), LONG_LINE_MAX, READ_LINE_ONLY_NUL, line.put());
                if (r < 0)
                        return r;
                if (r == 0) {
                        *ret = nullptr;
                        return 0;
                }
                total += r;

                // The "=" right after the name is needed for a full match: for "PATH", the entry
                // "PATHEXT=x" has "E" at index 4 and is passed over. Equal first l bytes also mean
                // that index l is still inside the string.
                if (strncmp(line.get(), field, l) == 0 && line.get()[l] == '=')
                        return strdup_to_full(ret, line.get() + l + 1);
        }
}

// The caller owns the directory stream and steps through it with proc_dir_read() or
// proc_dir_read_pidref().
int proc_dir_open(DIR **ret) {
        assert_se(ret);

        DIR *d = opendir("/proc");
        if (!d)
                return -errno;
        *ret = d;
        return 0;
}

// Returns 1 with a PID, 0 with *ret set to 0 at the end, or a negative errno; call it until it
// returns something other than 1.
int proc_dir_read(DIR *d, pid_t *ret) {
        assert_se(d);
        assert_se(ret);

        for (;;) {
                // A null entry means either the end or an error, and errno alone tells which. It
                // is cleared in each round because the parsing in between may have set it.
                errno = 0;
                struct dirent *de = readdir_no_dot(d);
                if (!de) {
                        if (errno > 0)
                                return -errno;
                        *ret = 0;
                        return 0;
                }
                if (de->d_type != DT_DIR)
                        continue;

                pid_t pid;
                // /proc also has directories such as "sys" and "bus", whose names are not numbers.
                if (parse_pid(de->d_name, &pid) < 0)
                        continue;
                *ret = pid;
                return 1;
        }
}

// Follows the return values of proc_dir_read(). Nothing here releases the reference after success,
// so that is up to the caller.
int proc_dir_read_pidref(DIR *d, PidRef *ret) {
        assert_se(d);
        assert_se(ret);

        for (;;) {
                pid_t pid;
                int r = proc_dir_read(d, &pid);
                if (r < 0)
                        return r;
                if (r == 0) {
                        *ret = PIDREF_NULL;
                        return 0;
                }

                PidRef p = PIDREF_NULL;
                r = pidref_set_pid(&p, pid);
                if (r == -ESRCH) // gone since it was listed
                        continue;
                if (r < 0)
                        return r;
                *ret = p;
                return 1;
        }
}

// Finds the PID of a container's leading process in its state file; ".host" means the host itself,
// led by PID 1.
int container_get_leader(const char *machine, pid_t *ret) {
        assert_se(machine);
        assert_se(ret);

        if (streq(machine, ".host")) {
                *ret = 1;
                return 0;
        }
        // Also what keeps the name from leaving the directory.
        if (!hostname_is_valid(machine, static_cast<ValidHostnameFlags>(0)))
                return -EINVAL;

        OwnedStr path{strjoin("/run/vexmora/machines/", machine)};
        if (!path)
                return -ENOMEM;

        OwnedStr leader, cls;
        int r = parse_env_file(nullptr, path.get(), "LEADER", leader.put(), "CLASS", cls.put());
        // No state file means that no such machine is running.
        if (r == -ENOENT)
                return -EHOSTDOWN;
        if (r < 0)
                return r;
        // Both keys must be there, and other classes of machine are refused, so the PID handed out
        // belongs to a container.
        if (!leader || !cls || !streq(cls.get(), "container"))
                return -EIO;

        pid_t pid;
        if (r = parse_pid(leader.get(), &pid); r < 0)
                return r;
        // PID 1 is the host's own init and can't lead a container.
        if (pid <= 1)
                return -EIO;
        *ret = pid;
        return 0;
}

// Returns true or false, or a negative errno; a negative PID is simply false.
int pid_from_same_root_fs(pid_t pid) {
        if (pid < 0)
                return false;
        if (pid == 0 || pid == getpid_cached())
                return true;

        // Compares the directories behind the two links, not their text, which can read "/" for
        // both even when the roots differ.
        int r = inode_same_at(AT_FDCWD, ProcPath(pid, "root").get(), AT_FDCWD, "/proc/1/root", 0);
        return r == -ENOENT ? -ESRCH : r;
}

bool oom_score_adjust_is_valid(int value) {
        return value >= OOM_SCORE_ADJ_MIN && value <= OOM_SCORE_ADJ_MAX;
}

int get_oom_score_adjust(int *ret) {
        OwnedStr t;
        if (int r = read_virtual_file("/proc/self/oom_score_adj", SIZE_MAX, t.put(), nullptr); r < 0)
                return r;
        // The kernel ends the number with a newline, which would get in the way of parsing.
        delete_trailing_chars(t.get(), WHITESPACE);

        int a;
        if (int r = safe_atoi(t.get(), &a); r < 0)
                return r;
        if (!oom_score_adjust_is_valid(a))
                return -ENODATA;
        if (ret)
                *ret = a;
        return 0;
}

int set_oom_score_adjust(int value) {
        // Refused before the file is touched, so an invalid value has no effect.
        if (!oom_score_adjust_is_valid(value))
                return -EINVAL;

        char t[DECIMAL_STR_MAX(int)];
        snprintf(t, sizeof t, "%i", value);
        return write_string_file("/proc/self/oom_score_adj", t,
                                 WRITE_STRING_FILE_VERIFY_ON_FAILURE | WRITE_STRING_FILE_UNBUFFERED);
}

int must_be_root(void) {
        // The effective UID decides, so a set-user-ID root program passes.
        if (geteuid() == 0)
                return 0;
        return log_error_errno(SYNTHETIC_ERRNO(EPERM), "Need to be root.");
}

// Returns 1 if the requested level is in force, 0 if a different one had to do, or a negative
// errno.
int setpriority_closest(int priority) {
        if (setpriority(PRIO_PROCESS, 0, priority) >= 0)
                return 1;
        if (!IN_SET(errno, EACCES, EPERM))
                return -errno;
        // Saved now because the calls below overwrite errno.
        int refused = -errno;

        // -1 is a valid nice level, so only errno can show that getpriority() failed.
        errno = 0;
        int current = getpriority(PRIO_PROCESS, 0);
        if (errno != 0)
                return -errno;
        if (current == priority)
                return 1;
        // Only a more favourable level than the current one can be limited by RLIMIT_NICE.
        if (priority > current)
                return refused;

        struct rlimit highest;
        if (getrlimit(RLIMIT_NICE, &highest) < 0)
                return -errno;
        // The limit counts from 1 (nice 19) to 40 (nice -20).
        int limit = highest.rlim_cur <= 1 ? 19 : highest.rlim_cur >= 40 ? -20 : 20 - static_cast<int>(highest.rlim_cur);

        // From level 0 with -15 requested, a limit of 25 allows 20 - 25 = -5, which is set. A
        // limit of 15 allows only 5, worse than what we have, so level 0 is kept; the smaller of
        // the two numbers is the one in force.
        if (limit < current && setpriority(PRIO_PROCESS, 0, limit) < 0)
                return -errno;

        log_debug("Cannot set requested nice level (%i), using next best (%i).", priority, std::min(current, limit));
        return 0;
}

namespace {

// The 32-bit architecture that the native one runs in its compat personality, if any.
constexpr Architecture native_secondary_architecture(void) {
        switch (NATIVE_ARCHITECTURE) {
        case ARCHITECTURE_ARM64:
                return ARCHITECTURE_ARM;
        case ARCHITECTURE_ARM64_BE:
                return ARCHITECTURE_ARM_BE;
        case ARCHITECTURE_X86_64:
                return ARCHITECTURE_X86;
        case ARCHITECTURE_PPC64:
                return ARCHITECTURE_PPC;
        case ARCHITECTURE_PPC64_LE:
                return ARCHITECTURE_PPC_LE;
        case ARCHITECTURE_S390X:
                return ARCHITECTURE_S390;
        // No 32-bit partner. Callers that compare with this value must have ruled out an invalid
        // architecture of their own first.
        default:
                return _ARCHITECTURE_INVALID;
        }
}

} // namespace

// Sets the personality and returns the previous one, or a negative errno whichever way the system
// call reports failure.
int safe_personality(unsigned long p) {
        // Cleared so that a leftover value isn't taken for the error of this call.
        errno = 0;
        int ret = personality(p);
        if (ret < 0) {
                if (errno != 0)
                        return -errno;
                // Some architectures return the error itself without setting errno.
                errno = -ret;
        }
        return ret;
}

// Reduces the current personality to the two values the string functions below know: anything
// other than PER_LINUX32 counts as PER_LINUX.
int opinionated_personality(unsigned long *ret) {
        assert_return(ret, -EINVAL);

        // The low byte names the execution domain; the rest are flags (ADDR_NO_RANDOMIZE, …).
        int current = safe_personality(PERSONALITY_INVALID);
        if (current < 0)
                return current;
        *ret = (current & PER_MASK) == PER_LINUX32 ? PER_LINUX32 : PER_LINUX;
        return 0;
}

unsigned long personality_from_string(const char *s) {
        if (!s)
                return PERSONALITY_INVALID;
        Architecture a = architecture_from_string(s);
        // Has to come before the comparisons: where the native architecture has no 32-bit partner,
        // an unknown name would otherwise equal the invalid value and give PER_LINUX32.
        if (a < 0)
                return PERSONALITY_INVALID;
        if (a == NATIVE_ARCHITECTURE)
                return PER_LINUX;
        if (a == native_secondary_architecture())
                return PER_LINUX32;
        return PERSONALITY_INVALID;
}

// Compares the whole value, so a personality with extra flag bits gives null;
// opinionated_personality() strips them.
const char *personality_to_string(unsigned long p) {
        if (p == PER_LINUX)
                return architecture_to_string(NATIVE_ARCHITECTURE);
        if (p == PER_LINUX32)
                return architecture_to_string(native_secondary_architecture());
        return nullptr;
}

// Never returns: the process gives up its descriptors, reaps its children and then sleeps.
void freeze(void) {
        // The log goes first, since its descriptors would otherwise be closed behind its back by
        // the next step.
        log_close();
        // Nothing may be allocated here: the caller may be a forked child of a threaded process.
        (void) close_all_fds_without_malloc(nullptr, 0);

        // Reap whatever ends, so that no zombies pile up under us.
        for (;;) {
                siginfo_t si = {};
                // Blocks until a child ends. An interruption by a signal goes round again; the
                // usual way out is the error for having no children left.
                if (waitid(P_ALL, 0, &si, WEXITED) < 0 && errno != EINTR)
                        break;
        }
        // pause() returns after each handled signal, hence the loop.
        for (;;)
                pause();
}

int safe_getcwd(char **ret) {
        // The C library reports a directory outside our root as missing; the kernel's own answer,
        // prefixed "(unreachable)", tells the two apart. It never exceeds PATH_MAX.
        char buf[PATH_MAX];
        if (syscall(SYS_getcwd, buf, sizeof buf) < 0)
                return -errno;
        // Such a result starts with "(", while a path inside our root starts with "/".
        if (buf[0] != '/')
                return -ENOMEDIUM;
        return strdup_to(ret, buf);
}
