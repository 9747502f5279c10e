// Processes: the cached PID, the main-thread test and inspection of processes through /proc.
#include "process-util.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/oom.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "stat-util.h"
#include "string-util.h"

namespace {

// 0: not known, -1: being filled by some thread, else the PID.
std::atomic<pid_t> cached_pid{0};
// Touched only by the thread that holds the busy marker above.
bool fork_handler_installed = false;

pid_t raw_getpid() {
        return (pid_t) syscall(SYS_getpid);
}

// Room for a command name escaped for display, with NUL.
constexpr size_t COMM_ESCAPED_MAX = 128;

// The escaped name, cut after whole escaped characters with an ellipsis when it does not fit.
char *escape_comm(const char *name) {
        char buf[COMM_ESCAPED_MAX];
        return strdup(cellescape(buf, sizeof buf, name));
}

} // namespace

void reset_cached_pid(void) {
        cached_pid.store(0, std::memory_order_release);
}

pid_t getpid_cached(void) {
        pid_t old = 0;
        if (!cached_pid.compare_exchange_strong(old, -1, std::memory_order_acq_rel)) {
                if (old == -1) // another thread is filling it in
                        return raw_getpid();
                return old;
        }

        pid_t pid = raw_getpid();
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

bool is_main_thread(void) {
        static thread_local int cached = 0;

        if (cached == 0)
                cached = gettid() == getpid_cached() ? 1 : -1;
        return cached > 0;
}

int pid_get_comm(pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        // The calling thread's name has at most 16 bytes; the "comm" files of some kernel threads
        // show longer names.
        char own[16] = {};
        Owned<char, free> line;
        const char *comm = own;
        if (pid == 0 || pid == getpid_cached()) {
                if (prctl(PR_GET_NAME, own) < 0)
                        return -errno;
        } else {
                char path[STRLEN("/proc//comm") + DECIMAL_STR_MAX(pid_t)];
                snprintf(path, sizeof path, "/proc/%i/comm", (int) pid);
                int r = read_one_line_file(path, &out(line));
                if (r == -ENOENT)
                        return -ESRCH;
                if (r < 0)
                        return r;
                comm = line.get();
        }

        char *escaped = escape_comm(comm);
        if (!escaped)
                return -ENOMEM;
        *ret = escaped;
        return 0;
}

int get_process_threads(pid_t pid) {
        if (pid < 0)
                return -EINVAL;

        char path[STRLEN("/proc//status") + DECIMAL_STR_MAX(pid_t)];
        if (pid == 0)
                strcpy(path, "/proc/self/status");
        else
                snprintf(path, sizeof path, "/proc/%i/status", (int) pid);

        Owned<char, free> t;
        int r = get_proc_field(path, "Threads", "\n", &out(t));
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
        if (n < 0)
                return -EINVAL;
        return n;
}

bool oom_score_adjust_is_valid(int value) {
        return value >= OOM_SCORE_ADJ_MIN && value <= OOM_SCORE_ADJ_MAX;
}

int safe_getcwd(char **ret) {
        // The C library reports a directory outside our root as missing; the kernel's own answer,
        // prefixed "(unreachable)", tells the two apart. It never exceeds PATH_MAX.
        char buf[PATH_MAX];
        if (syscall(SYS_getcwd, buf, sizeof buf) < 0)
                return -errno;
        if (buf[0] != '/')
                return -ENOMEDIUM;
        return strdup_to(ret, buf);
}
