// Login accounting: the boot, shutdown and run-level records and the process entries of utmp and wtmp.
#include "utmp-wtmp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include "errno-util.h"
#include "log.h"
#include "owned.h"
#include "string-util.h"

namespace {

constexpr const char *utmp_path = "/var/run/utmp";
constexpr const char *wtmp_path = "/var/log/wtmp";

// Fixed-size text fields are NUL-padded and carry no terminator when full.
template <size_t N>
void copy_field(char (&field)[N], const char *s, size_t max = N) {
        size_t l = strlen(s);
        memset(field, 0, N);
        memcpy(field, s, l < max ? l : max);
}

// An identifier longer than the field contributes its last characters: those tell the entries of a
// template's instances apart.
void copy_suffix(char (&field)[sizeof(utmpx::ut_id)], const char *id) {
        size_t l = strlen(id), n = sizeof(field);
        if (l < n)
                copy_field(field, id);
        else
                memcpy(field, id + l - n, n);
}

void init_timestamp(struct utmpx *store, usec_t t) {
        if (t == 0)
                t = now(CLOCK_REALTIME);
        store->ut_tv.tv_sec = t / USEC_PER_SEC;
        store->ut_tv.tv_usec = t % USEC_PER_SEC;
}

void init_entry(struct utmpx *store, usec_t t) {
        init_timestamp(store, t);

        struct utsname uts;
        if (uname(&uts) >= 0)
                copy_field(store->ut_host, uts.release);

        copy_field(store->ut_line, "~");
        copy_field(store->ut_id, "~~");
}

// Opens the selected utmp file and closes it at scope exit: the C library keeps one position for the
// whole process.
struct UtmpSession {
        UtmpSession() { setutxent(); }
        ~UtmpSession() { endutxent(); }
        UtmpSession(const UtmpSession &) = delete;
        UtmpSession &operator=(const UtmpSession &) = delete;
};

int write_entry_utmp(const struct utmpx *store) {
        if (utmpxname(utmp_path) < 0)
                return -errno;

        UtmpSession session;
        if (!pututxline(store)) {
                if (errno == ENOENT) {
                        log_debug_errno(errno, "Not writing utmp: %m");
                        return 0;
                }
                return errno_or_else(EIO);
        }
        return 0;
}

int write_entry_wtmp(const struct utmpx *store) {
        // updwtmpx() reports nothing but errno.
        errno = 0;
        updwtmpx(wtmp_path, store);
        if (errno == ENOENT) {
                log_debug_errno(errno, "Not writing wtmp: %m");
                return 0;
        }
        if (errno == EROFS) {
                log_warning_errno(errno, "Failed to write wtmp record, ignoring: %m");
                return 0;
        }
        return -errno;
}

int write_entry_both(const struct utmpx *store) {
        return write_utmp_wtmp(store, store);
}

} // namespace

int write_utmp_wtmp(const struct utmpx *store_utmp, const struct utmpx *store_wtmp) {
        int r = write_entry_utmp(store_utmp);
        int s = write_entry_wtmp(store_wtmp);
        return r < 0 ? r : s;
}

int utmp_get_runlevel(int *runlevel, int *previous) {
        // Set by the manager for the programs it runs on a run-level change, which the file may not
        // show yet.
        const char *e = getenv("RUNLEVEL");
        if (!isempty(e)) {
                *runlevel = static_cast<unsigned char>(e[0]);
                if (previous)
                        *previous = 0;
                return 0;
        }

        if (utmpxname(utmp_path) < 0)
                return -errno;

        UtmpSession session;
        struct utmpx lookup = {};
        lookup.ut_type = RUN_LVL;
        const struct utmpx *found = getutxid(&lookup);
        if (!found)
                return errno_or_else(ESRCH);

        *runlevel = found->ut_pid & 0xff;
        if (previous)
                *previous = (found->ut_pid >> 8) & 0xff;
        return 0;
}

int utmp_put_shutdown(void) {
        struct utmpx store = {};
        init_entry(&store, 0);
        store.ut_type = RUN_LVL;
        copy_field(store.ut_user, "shutdown");
        return write_entry_both(&store);
}

int utmp_put_reboot(usec_t t) {
        struct utmpx store = {};
        init_entry(&store, t);
        store.ut_type = BOOT_TIME;
        copy_field(store.ut_user, "reboot");
        return write_entry_both(&store);
}

int utmp_put_runlevel(int runlevel, int previous) {
        assert_se(runlevel > 0);

        if (previous <= 0) {
                int r = utmp_get_runlevel(&previous, nullptr);
                if (r == -ESRCH)
                        previous = 0;
                else if (r < 0)
                        return r;
        }
        if (previous == runlevel)
                return 0;

        struct utmpx store = {};
        init_entry(&store, 0);
        store.ut_type = RUN_LVL;
        store.ut_pid = (runlevel & 0xff) | (previous & 0xff) << 8;
        copy_field(store.ut_user, "runlevel");
        return write_entry_both(&store);
}

int utmp_put_dead_process(const char *id, pid_t pid, int code, int status) {
        assert_se(id);

        struct utmpx lookup = {};
        lookup.ut_type = INIT_PROCESS; // also finds the login, user and dead entries of the id
        copy_suffix(lookup.ut_id, id);

        struct utmpx store;
        {
                UtmpSession session;
                const struct utmpx *found = getutxid(&lookup);
                // Another process took the identifier since: its entry is not ours to close.
                if (!found || found->ut_pid != pid)
                        return 0;
                store = *found;
        }

        store.ut_type = DEAD_PROCESS;
        store.ut_exit.e_termination = code;
        store.ut_exit.e_exit = status;
        memset(store.ut_user, 0, sizeof(store.ut_user));
        memset(store.ut_host, 0, sizeof(store.ut_host));
        memset(&store.ut_tv, 0, sizeof(store.ut_tv));

        struct utmpx store_wtmp = store;
        init_timestamp(&store_wtmp, 0);
        return write_utmp_wtmp(&store, &store_wtmp);
}

int utmp_put_init_process(const char *id, pid_t pid, pid_t sid, const char *line, int ut_type, const char *user) {
        assert_se(id);
        assert_se(ut_type != USER_PROCESS || user);

        struct utmpx store = {};
        init_entry(&store, 0);
        store.ut_type = INIT_PROCESS;
        store.ut_pid = pid;
        store.ut_session = sid;
        copy_suffix(store.ut_id, id);
        if (line)
                copy_field(store.ut_line, line);

        if (int r = write_entry_both(&store); r < 0)
                return r;

        if (ut_type == LOGIN_PROCESS || ut_type == USER_PROCESS) {
                store.ut_type = LOGIN_PROCESS;
                if (int r = write_entry_both(&store); r < 0)
                        return r;
        }
        if (ut_type == USER_PROCESS) {
                store.ut_type = USER_PROCESS;
                copy_field(store.ut_user, user, sizeof(store.ut_user) - 1);
                if (int r = write_entry_both(&store); r < 0)
                        return r;
        }
        return 0;
}
