// Process references: construction from a PID or a pidfd, release, and the PID behind a pidfd.
#include "pidref.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-util.h"

namespace {

int raw_pidfd_open(pid_t pid, unsigned flags) {
        return (int) syscall(SYS_pidfd_open, pid, flags);
}

// Errors after which a reference still works, only without a pidfd.
bool pidfd_error_is_tolerable(int e) {
        return ERRNO_IS_NOT_SUPPORTED(e) || ERRNO_IS_PRIVILEGE(e) || IN_SET(e, ENOMEM, ENFILE, EMFILE);
}

} // namespace

int pidref_set_pid(PidRef *pidref, pid_t pid) {
        assert_se(pidref);

        if (pid < 0)
                return -ESRCH;
        if (pid == 0)
                pid = getpid_cached();

        int fd = raw_pidfd_open(pid, 0);
        if (fd < 0) {
                if (!pidfd_error_is_tolerable(errno))
                        return log_debug_errno(errno, "Failed to open pidfd for pid %i: %m", pid);
                fd = -EBADF;
        }

        *pidref = PidRef{.pid = pid, .fd = fd, .pidfd_id = 0};
        return 0;
}

int pidref_set_pidfd_take(PidRef *pidref, int fd) {
        assert_se(pidref);

        if (fd < 0)
                return -EBADF;

        pid_t pid;
        if (int r = pidfd_get_pid(fd, &pid); r < 0)
                return r;

        *pidref = PidRef{.pid = pid, .fd = fd, .pidfd_id = 0};
        return 0;
}

int pidref_set_pidfd_consume(PidRef *pidref, int fd) {
        int r = pidref_set_pidfd_take(pidref, fd);
        if (r < 0)
                safe_close(fd);
        return r;
}

void pidref_done(PidRef *pidref) {
        assert_se(pidref);

        safe_close(pidref->fd);
        *pidref = PIDREF_NULL;
}

bool pidref_is_set(const PidRef *p) {
        return p && p->pid > 0;
}

int pidfd_get_pid(int fd, pid_t *ret) {
        assert_se(fd >= 0);

        char path[STRLEN("/proc/self/fdinfo/") + DECIMAL_STR_MAX(int)];
        snprintf(path, sizeof path, "/proc/self/fdinfo/%i", fd);

        OwnedStr fdinfo;
        int r = read_virtual_file_at(AT_FDCWD, path, SIZE_MAX, fdinfo.put(), nullptr);
        if (r == -ENOENT)
                return proc_fd_enoent_errno();
        if (r < 0)
                return r;

        char *p = find_line_startswith(fdinfo.get(), "Pid:");
        if (!p)
                return -ENOTTY; // not a pidfd

        p += strspn(p, WHITESPACE);
        p[strcspn(p, WHITESPACE)] = '\0';

        if (streq(p, "0"))
                return -EREMOTE; // in a PID namespace we can't see
        if (streq(p, "-1"))
                return -ESRCH; // exited

        pid_t pid;
        if (r = parse_pid(p, &pid); r < 0)
                return r;
        if (ret)
                *ret = pid;
        return 0;
}
