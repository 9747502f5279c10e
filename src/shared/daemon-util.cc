// Messages of the system's daemons to their supervisor: descriptors kept in its store, and reloads.
#include "daemon-util.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "time-util.h"
#include "vexmora/vx-daemon.h"

int notify_push_fd(int fd, const char *name) {
        assert_se(fd >= 0);
        assert_se(name);

        // The name is the receiver's to check.
        char *p;
        if (asprintf(&p, "FDSTORE=1\nFDNAME=%s", name) < 0)
                return -ENOMEM;
        OwnedStr state{p};
        return vx_pid_notify_with_fds(0, false, state.get(), &fd, 1);
}

int notify_push_fdf(int fd, const char *format, ...) {
        assert_se(format);
        char *p;
        va_list ap;
        va_start(ap, format);
        int r = vasprintf(&p, format, ap);
        va_end(ap);
        if (r < 0)
                return -ENOMEM;
        OwnedStr name{p};
        return notify_push_fd(fd, name.get());
}

int notify_remove_fd_warn(const char *name) {
        assert_se(name);
        int r = vx_notifyf(false, "FDSTOREREMOVE=1\nFDNAME=%s", name);
        if (r < 0)
                return log_warning_errno(r, "Failed to remove file descriptor \"%s\" from the store, ignoring: %m",
                                         name);
        return 0;
}

int notify_remove_fd_warnf(const char *format, ...) {
        assert_se(format);
        char *p;
        va_list ap;
        va_start(ap, format);
        int r = vasprintf(&p, format, ap);
        va_end(ap);
        if (r < 0)
                return log_oom();
        OwnedStr name{p};
        return notify_remove_fd_warn(name.get());
}

int close_and_notify_warn(int fd, const char *name) {
        if (name)
                (void) notify_remove_fd_warn(name);
        return safe_close(fd);
}

int notify_reloading_full(const char *status) {
        int r = vx_notifyf(false, "RELOADING=1\nMONOTONIC_USEC=%" PRIu64 "%s%s", now(CLOCK_MONOTONIC),
                           status ? "\nSTATUS=" : "", status ?: "");
        if (r < 0)
                return log_debug_errno(r, "Failed to notify service manager for reloading status: %m");
        return 0;
}
