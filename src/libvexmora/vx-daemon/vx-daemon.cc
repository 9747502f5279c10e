// The receiving side of socket activation.
#include "vexmora/vx-daemon.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "fd-util.h"
#include "log.h"
#include "parse-util.h"
#include "process-util.h"

namespace {

int listen_fds(void) {
        const char *e = getenv("LISTEN_PID");
        if (!e)
                return 0;
        pid_t pid;
        if (int r = parse_pid(e, &pid); r < 0)
                return r;
        // The variables are inherited by children that were never meant to get the descriptors.
        if (pid != getpid_cached())
                return 0;

        e = getenv("LISTEN_FDS");
        if (!e)
                return 0;
        int n;
        if (int r = safe_atoi(e, &n); r < 0)
                return r;
        if (n <= 0 || n > INT_MAX - VX_LISTEN_FDS_START)
                return -EINVAL;

        for (int fd = VX_LISTEN_FDS_START; fd < VX_LISTEN_FDS_START + n; fd++)
                if (int r = fd_cloexec(fd, true); r < 0)
                        return r;
        return n;
}

} // namespace

int vx_listen_fds(int unset_environment) {
        int r = listen_fds();

        if (unset_environment) {
                assert_se(unsetenv("LISTEN_PID") == 0);
                assert_se(unsetenv("LISTEN_FDS") == 0);
                assert_se(unsetenv("LISTEN_FDNAMES") == 0);
        }
        return r;
}
