// Console status output: the show-status setting and its override, the console writer, the manager's
// gate for status lines and the jobs-in-progress display.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "ellipsize.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "manager-process-state.h"
#include "manager.h"
#include "mkdir.h"
#include "parse-util.h"
#include "pretty-print.h"
#include "string-table.h"
#include "string-util.h"
#include "terminal-util.h"
#include "time-format.h"
#include "user-util.h"
#include "vexmora/vx-daemon.h"

namespace {

constexpr const char *show_status_table[_SHOW_STATUS_MAX] = {
        "no", "error", "auto", "temporary", "yes",
};

constexpr const char *status_unit_format_table[_STATUS_UNIT_FORMAT_MAX] = {
        "name",
        "description",
        "combined",
};

constexpr const char *show_status_marker = "/run/vexmora/show-status";
constexpr const char *ask_password_dir = "/run/vexmora/ask-password";

constexpr char erase_line[] = "\033[K";
constexpr char replace_previous[] = "\033M\r\033[K";
constexpr char blank_status[] = "         ";

bool show_status_on(ShowStatus s) {
        return IN_SET(s, SHOW_STATUS_TEMPORARY, SHOW_STATUS_YES);
}

void update_marker(Manager *m, ShowStatus effective) {
        // A test run keeps its hands off the machine's /run.
        if (MANAGER_IS_TEST_RUN(m))
                return;
        if (show_status_on(effective))
                (void) touch_file(show_status_marker, false, USEC_INFINITY, UID_INVALID, GID_INVALID, 0644);
        else
                (void) unlink(show_status_marker);
}

unsigned console_columns(int fd) {
        int c = fd_columns(fd);
        if (c > 0)
                return static_cast<unsigned>(c);
        unsigned v;
        if (const char *e = getenv("COLUMNS"); e && safe_atou(e, &v) >= 0 && v > 0)
                return v;
        return 80;
}

// The watch on the password-query directory, made the first time a line asks: false when it can't be
// had, and then the check is skipped.
bool ask_password_watched(Manager *m) {
        if (m->ask_password_source)
                return true;
        (void) mkdir_p_label(ask_password_dir, 0755);
        OwnedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        if (fd.get() < 0) {
                log_error_errno(errno, "Failed to create inotify object: %m");
                return false;
        }
        if (inotify_add_watch(fd.get(), ask_password_dir, IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR) < 0) {
                log_error_errno(errno, "Failed to create inotify object: %m");
                return false;
        }
        int r = vx_event_add_io(m->event_loop, &m->ask_password_source, fd.get(), EPOLLIN,
                                manager_dispatch_ask_password_fd, m);
        if (r < 0) {
                log_error_errno(r, "Failed to add event source for /run/vexmora/ask-password/: %m");
                return false;
        }
        r = vx_event_source_set_io_fd_own(m->ask_password_source, true);
        if (r < 0) {
                m->ask_password_source = vx_event_source_disable_unref(m->ask_password_source);
                log_error_errno(
                        r, "Failed to pass ownership of /run/vexmora/ask-password/ inotify fd to event source: %m");
                return false;
        }
        (void) fd.release();
        (void) vx_event_source_set_description(m->ask_password_source, "manager-ask-password");
        (void) manager_dispatch_ask_password_fd(m->ask_password_source,
                                                vx_event_source_get_io_fd(m->ask_password_source), EPOLLIN, m);
        return true;
}

bool status_type_passes(Manager *m, StatusType type) {
        if (!MANAGER_IS_SYSTEM(m) || m->console_output_suppressed)
                return false;
        bool wanted;
        switch (type) {
        case STATUS_TYPE_NOTICE:
                wanted = m->show_status != SHOW_STATUS_NO || manager_get_show_status_on(m);
                break;
        case STATUS_TYPE_EPHEMERAL:
                wanted = manager_get_show_status_on(m) && m->n_on_console == 0;
                break;
        default:
                wanted = manager_get_show_status_on(m);
        }
        // The setting first: a line nobody would see sets up no watch, nor looks up the special units that
        // make up the manager's state.
        if (!wanted)
                return false;
        if (!IN_SET(manager_state(m), MANAGER_INITIALIZING, MANAGER_STARTING, MANAGER_STOPPING))
                return false;
        return type == STATUS_TYPE_EMERGENCY || !ask_password_watched(m) || m->ask_password_state <= 0;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(show_status, ShowStatus, show_status_table, SHOW_STATUS_YES)

int parse_show_status(const char *s, ShowStatus *ret) {
        assert(ret);
        ShowStatus v = show_status_from_string(s);
        if (v < 0 || v == SHOW_STATUS_TEMPORARY)
                return -EINVAL;
        *ret = v;
        return 0;
}

const char *status_unit_format_to_string(StatusUnitFormat f) {
        return string_table_name(status_unit_format_table, f);
}

StatusUnitFormat status_unit_format_from_string(const char *s) {
        return static_cast<StatusUnitFormat>(string_table_lookup(status_unit_format_table, _STATUS_UNIT_FORMAT_MAX, s));
}

bool manager_get_show_status_on(Manager *m) {
        assert(m);
        if (!MANAGER_IS_SYSTEM(m))
                return false;
        return show_status_on(m->show_status_overridden >= 0 ? m->show_status_overridden : m->show_status);
}

void manager_set_show_status(Manager *m, ShowStatus mode, const char *reason) {
        assert(m);
        assert(mode >= 0 && mode < _SHOW_STATUS_MAX);
        if (!MANAGER_IS_SYSTEM(m) || m->show_status == mode)
                return;
        if (m->show_status_overridden < 0) {
                log_debug("%s (%s) showing of status (%s).", show_status_on(mode) ? "Enabling" : "Disabling",
                          show_status_to_string(mode) ?: "n/a", reason);
                update_marker(m, mode);
        }
        m->show_status = mode;
}

void manager_override_show_status(Manager *m, ShowStatus mode, const char *reason) {
        assert(m);
        if (!MANAGER_IS_SYSTEM(m) || m->show_status_overridden == mode)
                return;
        m->show_status_overridden = mode;
        ShowStatus effective = mode >= 0 ? mode : m->show_status;
        log_debug("%s (%s) showing of status (%s).", mode >= 0 ? "Overriding" : "Restoring",
                  show_status_to_string(effective) ?: "n/a", reason);
        update_marker(m, effective);
}

int status_vprintf(const char *status, ShowStatusFlags flags, const char *format, va_list ap) {
        assert(format);
        ManagerProcessState *ps = manager_process_state();
        if (ps->status_terminal_dumb < 0)
                ps->status_terminal_dumb = getenv_terminal_is_dumb();
        bool dumb = ps->status_terminal_dumb > 0;

        char *raw;
        if (vasprintf(&raw, format, ap) < 0)
                return log_oom();
        OwnedStr text{raw};

        int r = open_terminal("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        if ((flags & SHOW_STATUS_ELLIPSIZE) && !dumb) {
                size_t room = console_columns(fd.get());
                room = room > 1 ? room - 1 : 0;
                if (status)
                        room = room > 9 ? room - 9 : 0;
                room = std::max<size_t>(room, 3);
                if (char *e = ellipsize_mem(text.get(), strlen(text.get()), room, 50))
                        text = OwnedStr{e};
        }

        bool ephemeral = flags & SHOW_STATUS_EPHEMERAL;
        struct iovec iov[7];
        size_t n = 0;
        auto add = [&](const char *s, size_t len) { iov[n++] = iovec{const_cast<char *>(s), len}; };
        if (ps->status_prev_ephemeral && !dumb)
                add(replace_previous, strlen(replace_previous));
        if (status && !isempty(status)) {
                add("[", 1);
                add(status, strlen(status));
                add("] ", 2);
        } else if (status)
                add(blank_status, strlen(blank_status));
        add(text.get(), strlen(text.get()));
        if (dumb)
                add("\n", 1);
        else {
                add("\r\n", 2);
                if (ps->status_prev_ephemeral && !ephemeral)
                        add(erase_line, strlen(erase_line));
        }

        ps->status_prev_ephemeral = ephemeral;
        if (writev(fd.get(), iov, static_cast<int>(n)) < 0)
                return -errno;
        return 0;
}

int status_printf(const char *status, ShowStatusFlags flags, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = status_vprintf(status, flags, format, ap);
        va_end(ap);
        return r;
}

void manager_status_printf(Manager *m, StatusType type, const char *status, const char *format, ...) {
        assert(format);
        if (m && !status_type_passes(m, type))
                return;
        ShowStatusFlags flags = type == STATUS_TYPE_EPHEMERAL
                                        ? ShowStatusFlags(SHOW_STATUS_ELLIPSIZE | SHOW_STATUS_EPHEMERAL)
                                        : SHOW_STATUS_ELLIPSIZE;
        va_list ap;
        va_start(ap, format);
        (void) status_vprintf(status, flags, format, ap);
        va_end(ap);
}

int manager_dispatch_jobs_in_progress(vx_event_source *s, uint64_t, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(s == m->jobs_in_progress_source);
        unsigned n = std::max(m->n_running_jobs, 1u);
        unsigned i = m->jobs_in_progress_step;

        if (m->show_status == SHOW_STATUS_AUTO)
                manager_set_show_status(m, SHOW_STATUS_TEMPORARY, "delay");

        // Each running job stays on screen for three ticks.
        unsigned want = (i / 3) % n, k = 0;
        Job *job = nullptr;
        for (Job *j : hashmap_values<Job *>(m->jobs)) {
                if (j->state != JOB_RUNNING)
                        continue;
                if (k++ == want) {
                        job = j;
                        break;
                }
        }

        char cylon[6 + CYLON_BUFFER_EXTRA + 1];
        unsigned p = i % 14;
        draw_cylon(cylon, sizeof cylon, 6, p > 7 ? 14 - p : p);
        m->jobs_in_progress_step = i + 1;

        if (job) {
                char prefix[sizeof "(4294967295 of 4294967295) "] = "";
                if (n >= 2)
                        (void) snprintf(prefix, sizeof prefix, "(%u of %u) ", k, n);
                usec_t timeout = 0;
                bool limited = job_get_timeout(job, &timeout) > 0;
                const char *name = unit_status_string(job->unit, nullptr);
                const char *type = job_type_to_string(job->type);
                char running[FORMAT_TIMESPAN_MAX], limit[FORMAT_TIMESPAN_MAX];
                format_timespan(running, sizeof running, usec_sub_unsigned(now(CLOCK_MONOTONIC), job->begin_usec),
                                USEC_PER_SEC);
                if (limited)
                        format_timespan(limit, sizeof limit, usec_sub_unsigned(timeout, job->begin_usec), USEC_PER_SEC);
                else
                        strcpy(limit, "no limit");

                if (m->status_unit_format == STATUS_UNIT_FORMAT_DESCRIPTION)
                        manager_status_printf(m, STATUS_TYPE_EPHEMERAL, cylon, "%sA %s job is running for %s (%s / %s)",
                                              prefix, type, name, running, limit);
                else {
                        const UnitVTable *vt = UNIT_VTABLE(job->unit);
                        const char *text = vt && vt->status_text ? vt->status_text(job->unit) : nullptr;
                        manager_status_printf(m, STATUS_TYPE_EPHEMERAL, cylon, "%sJob %s/%s running (%s / %s)%s%s",
                                              prefix, name, type, running, limit, text ? ": " : "", strempty(text));
                }
                (void) vx_notifyf(/* unset_environment= */ false, "STATUS=%sUser job %s/%s running (%s / %s)...",
                                  prefix, name, type, running, limit);
                m->ready_status_sent = false;
        }

        if (int r = vx_event_source_set_time(s, usec_add(now(CLOCK_MONOTONIC), 333333)); r < 0)
                return r;
        return vx_event_source_set_enabled(s, VX_EVENT_ONESHOT);
}
