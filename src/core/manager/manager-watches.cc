// What the manager watches besides signals and sockets: the system clock being set and the time zone
// changing (so that units computing wall-clock times recompute them), the idle pipes through which an idle
// unit says it took the console, the pending password queries that hold console status lines back, and
// memory pressure on the manager's own cgroup.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dirent-util.h"
#include "errno-util.h"
#include "event-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"

namespace {

// Every unit once, under its primary name: an alias entry of units would tell the same unit again.
template <typename F>
void for_each_primary_unit(Manager *m, F &&f) {
        // units maps names to units, so a unit called a.service with the alias b.service sits in
        // it twice; the entry b.service fails the test against u->id and f runs once.
        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units))
                if (streq(name, u->id))
                        f(u);
}

} // namespace

int manager_setup_time_change(Manager *m) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m))
                return 0;

        // The slot is emptied first because the new source is written into it; the old reference
        // would otherwise be lost along with its timerfd.
        m->time_change_source = vx_event_source_disable_unref(m->time_change_source);
        if (int r = event_add_time_change(m->event_loop, &m->time_change_source, manager_dispatch_time_change_fd, m);
            r < 0)
                return log_error_errno(r, "Failed to create time change event source: %m");
        if (int r = vx_event_source_set_priority(m->time_change_source, -1); r < 0)
                return log_error_errno(r, "Failed to set priority of time change event sources: %m");
        // TFD_TIMER_CANCEL_ON_SET makes a wall-clock timerfd readable with ECANCELED when the
        // clock is set discontinuously, so a jump wakes the loop without polling.
        log_debug("Set up TFD_TIMER_CANCEL_ON_SET timerfd.");
        return 0;
}

// Rearms before it tells the units, so a second clock change during their hooks is caught by the
// new timerfd. A failed rearm does not keep the units from hearing of this change.
int manager_dispatch_time_change_fd(vx_event_source *, int, uint32_t, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        log_struct(LOG_DEBUG, LOG_MESSAGE_ID("c7a787079b354eaaa9e77b371893cd27"), LOG_MESSAGE("Time has been changed"));
        // The old timerfd stays readable; a fresh one waits for the next change.
        (void) manager_setup_time_change(m);
        for_each_primary_unit(m, [](Unit *u) {
                const UnitVTable *vt = unit_vtable[u->type];
                if (vt && vt->time_change)
                        vt->time_change(u);
        });
        return 0;
}

// Answers whether /etc/localtime differs from what the last call saw, and stores the new view.
// Example: with mtime 100 stored, reading 200 gives true and reading 200 again gives false; a file
// that goes missing gives true once, then false.
bool manager_read_timezone_stat(Manager *m) {
        assert(m);
        struct stat st;
        if (lstat("/etc/localtime", &st) < 0) {
                log_debug_errno(errno, "Failed to stat /etc/localtime, ignoring: %m");
                bool was = m->etc_localtime_accessible;
                m->etc_localtime_accessible = false;
                return was; // the file disappearing is a change
        }
        usec_t t = timespec_load(&st.st_mtim);
        bool changed = !m->etc_localtime_accessible || t != m->etc_localtime_mtime;
        m->etc_localtime_mtime = t;
        m->etc_localtime_accessible = true;
        return changed;
}

// Builds a new inotify source and swaps it in when complete. It runs at startup and after each
// noticed change, because an inotify watch stays with the old inode when the path is replaced.
int manager_setup_timezone_change(Manager *m) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m))
                return 0;

        vx_event_source *s = nullptr;
        int r = vx_event_add_inotify(m->event_loop, &s, "/etc/localtime",
                                     IN_ATTRIB | IN_MOVE_SELF | IN_CLOSE_WRITE | IN_DONT_FOLLOW,
                                     manager_dispatch_timezone_change, m);
        if (r == -ENOENT) {
                log_debug("/etc/localtime doesn't exist yet, watching /etc instead.");
                // Events for other names in /etc arrive too; the dispatcher drops them, as
                // manager_read_timezone_stat finds nothing new. Once the file exists, the next
                // setup watches it directly.
                r = vx_event_add_inotify(m->event_loop, &s, "/etc", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR,
                                         manager_dispatch_timezone_change, m);
        }
        // Failures keep the old watch: a missed zone change is no reason to stop the manager.
        if (r < 0) {
                log_error_errno(r, "Failed to create timezone change event source: %m");
                return 0;
        }
        if (r = vx_event_source_set_priority(s, -1); r < 0) {
                vx_event_source_disable_unref(s);
                log_error_errno(r, "Failed to set priority of timezone change event sources: %m");
                return 0;
        }
        (void) vx_event_source_set_description(s, "timezone-change");

        vx_event_source_disable_unref(m->timezone_change_source);
        m->timezone_change_source = s;
        return 0;
}

int manager_dispatch_timezone_change(vx_event_source *, const struct inotify_event *, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        log_debug("inotify event for /etc/localtime");
        if (!manager_read_timezone_stat(m))
                return 0;

        // The file may have been replaced by a new one, or may exist now.
        (void) manager_setup_timezone_change(m);
        // Makes libc read the zone again before the unit hooks compute wall-clock times with it.
        tzset();
        log_debug("Timezone has been changed (now: %s).", tzname[daylight]);

        for_each_primary_unit(m, [](Unit *u) {
                const UnitVTable *vt = unit_vtable[u->type];
                if (vt && vt->timezone_change)
                        vt->timezone_change(u);
        });
        return 0;
}

// Turns the directory's contents into ask_password_state: 1 when a query file is present, 0 when
// there is none or no directory, a negative errno when listing fails. What the events said is
// discarded, since the directory is scanned afresh.
int manager_dispatch_ask_password_fd(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        (void) flush_fd(fd);
        OwnedDir d{opendir("/run/vexmora/ask-password")};
        if (!d) {
                if (errno == ENOENT)
                        m->ask_password_state = 0;
                else {
                        m->ask_password_state = -errno;
                        log_warning_errno(errno, "Failed to list /run/vexmora/ask-password/, ignoring: %m");
                }
                return 0;
        }
        m->ask_password_state = 0;
        errno = 0;
        while (struct dirent *de = readdir_ensure_type(d.get())) {
                if (de->d_type == DT_REG && startswith(de->d_name, "ask.")) {
                        m->ask_password_state = 1;
                        break;
                }
                errno = 0;
        }
        if (m->ask_password_state == 0 && errno != 0) {
                m->ask_password_state = -errno;
                log_warning_errno(errno, "Failed to list /run/vexmora/ask-password/, ignoring: %m");
        }
        return 0;
}

// Opens two pipes, at indexes 0-1 and 2-3, and returns 1 when it made them, 0 when they were
// there, or a negative errno. The four descriptors are open together or closed together, and the
// asserts hold callers to that.
int manager_allocate_idle_pipe(Manager *m) {
        assert(m);
        if (m->idle_pipe[0] >= 0) {
                assert(m->idle_pipe[1] >= 0 && m->idle_pipe[2] >= 0 && m->idle_pipe[3] >= 0);
                return 0;
        }
        assert(m->idle_pipe[1] < 0 && m->idle_pipe[2] < 0 && m->idle_pipe[3] < 0);
        if (pipe2(m->idle_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
                return -errno;
        if (pipe2(m->idle_pipe + 2, O_CLOEXEC | O_NONBLOCK) < 0) {
                // errno is saved before the close calls can overwrite it. The first pair is closed
                // and unset, or the next call would take it for a finished set and hit the assert.
                int r = -errno;
                close_many_unset(m->idle_pipe, 2);
                return r;
        }
        return 1;
}

int manager_dispatch_idle_pipe_fd(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert_se(fd == m->idle_pipe[2]);
        // Status output is held back while a unit has the console; manager_unref_console lifts
        // this when the count returns to zero.
        m->console_output_suppressed = m->n_on_console > 0;
        // The source goes before its descriptor is closed, so the loop does not poll a closed or
        // reused number. Unsetting the four lets manager_allocate_idle_pipe open new ones.
        m->idle_pipe_source = vx_event_source_disable_unref(m->idle_pipe_source);
        close_many_unset(m->idle_pipe, ELEMENTSOF(m->idle_pipe));
        return 0;
}

int manager_setup_memory_pressure_event_source(Manager *m) {
        assert(m);
        m->memory_pressure_source = vx_event_source_disable_unref(m->memory_pressure_source);
        // Without a handler of its own the loop trims its caches and the allocator on pressure.
        if (int r = vx_event_add_memory_pressure(m->event_loop, &m->memory_pressure_source, nullptr, nullptr); r < 0) {
                // A kernel without support or a missing privilege is an ordinary setup, so such
                // errors are logged at debug level.
                bool quiet = ERRNO_IS_NOT_SUPPORTED(r) || ERRNO_IS_PRIVILEGE(r) || r == -EHOSTDOWN;
                log_full_errno(quiet ? LOG_DEBUG : LOG_NOTICE, r,
                               "Failed to establish memory pressure event source, ignoring: %m");
                return 0;
        }
        // USEC_INFINITY keeps the loop's own threshold. With the built-in default the source is
        // set to 200 ms against a period of 2 s.
        if (m->unit_defaults.memory_pressure_threshold_usec != USEC_INFINITY)
                if (int r = vx_event_source_set_memory_pressure_period(m->memory_pressure_source,
                                                                       m->unit_defaults.memory_pressure_threshold_usec,
                                                                       2 * USEC_PER_SEC);
                    r < 0)
                        log_warning_errno(r, "Failed to adjust memory pressure threshold, ignoring: %m");
        return 0;
}
