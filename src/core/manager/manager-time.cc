// The watch on the time zone: /etc/localtime (or /etc while the file is missing), so that units that
// compute wall-clock times can recompute them when the zone changes; and the count of pending password
// queries, which holds console status lines back.
#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>

#include "dirent-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"

// Keeps the manager in step with the system time zone by comparing the lstat mtime of
// /etc/localtime with the one stored in the manager. An inotify event enters
// manager_dispatch_timezone_change, which rereads the stamp here, renews the watch through
// manager_setup_timezone_change, refreshes libc's zone data and then calls the units' hooks.
// Reading the stamp also stores it, so a second read without a change returns false. A separate
// handler scans the password query directory and leaves its result in ask_password_state.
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
        // A file that has come back counts as changed even with its old mtime: while accessible is
        // false the times are not compared.
        bool changed = !m->etc_localtime_accessible || t != m->etc_localtime_mtime;
        m->etc_localtime_mtime = t;
        m->etc_localtime_accessible = true;
        return changed;
}

int manager_setup_timezone_change(Manager *m) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m))
                return 0;

        vx_event_source *s = nullptr;
        // IN_DONT_FOLLOW watches the symlink itself, as lstat reads it; replacing or deleting it
        // shows up as IN_ATTRIB, because the old inode's link count drops.
        int r = vx_event_add_inotify(m->event_loop, &s, "/etc/localtime",
                                     IN_ATTRIB | IN_MOVE_SELF | IN_CLOSE_WRITE | IN_DONT_FOLLOW,
                                     manager_dispatch_timezone_change, m);
        if (r == -ENOENT) {
                log_debug("/etc/localtime doesn't exist yet, watching /etc instead.");
                r = vx_event_add_inotify(m->event_loop, &s, "/etc", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR,
                                         manager_dispatch_timezone_change, m);
        }
        if (r < 0)
                return log_error_errno(r, "Failed to create timezone change event source: %m");
        if (r = vx_event_source_set_priority(s, -1); r < 0) {
                vx_event_source_disable_unref(s);
                return log_error_errno(r, "Failed to set priority of timezone change event sources: %m");
        }
        (void) vx_event_source_set_description(s, "timezone-change");

        // The old watch goes after the new one is complete, so the error returns above leave it in
        // place.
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
        // Has to precede the hooks: without it libc may go on converting with the zone data it
        // loaded earlier.
        tzset();
        log_debug("Timezone has been changed (now: %s).", tzname[daylight]);

        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                (void) name;
                const UnitVTable *vt = unit_vtable[u->type];
                if (vt && vt->timezone_change)
                        vt->timezone_change(u);
        }
        return 0;
}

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
        // readdir reports both the end and an error as NULL; errno tells them apart, so it is
        // cleared before each read.
        errno = 0;
        while (struct dirent *de = readdir_ensure_type(d.get())) {
                if (de->d_type == DT_REG && startswith(de->d_name, "ask.")) {
                        // A flag, so one pending query is enough: 0 means none, a negative errno
                        // that the answer is unknown.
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
