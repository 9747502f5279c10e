// The netlink connection: the socket of one netlink protocol, whose protocol types its messages.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "fd-util.h"
#include "log.h"
#include "netlink-internal.h"
#include "owned.h"

namespace {

void netlink_enable_option(int fd, int option, const char *name) {
        int one = 1;
        if (setsockopt(fd, SOL_NETLINK, option, &one, sizeof(one)) < 0)
                log_debug_errno(errno, "vx-netlink: Failed to enable %s option, ignoring: %m", name);
}

} // namespace

int vx_netlink_open_fd(vx_netlink **ret, int fd) {
        assert_return(ret, -EINVAL);
        assert_return(fd >= 0, -EBADF);

        OwnedNetlink nl{static_cast<vx_netlink *>(calloc(1, sizeof(vx_netlink)))};
        if (!nl)
                return -ENOMEM;
        nl->n_ref = 1;
        nl->fd = -EBADF;
        nl->protocol = -1;

        int protocol;
        socklen_t l = sizeof(protocol);
        if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &l) < 0)
                return -errno;
        if (l != sizeof(protocol))
                return -EIO;

        // Only now does the connection own fd: on every failure above the caller still does.
        nl->fd = fd;
        nl->protocol = protocol;
        netlink_enable_option(fd, NETLINK_EXT_ACK, "NETLINK_EXT_ACK");
        netlink_enable_option(fd, NETLINK_GET_STRICT_CHK, "NETLINK_GET_STRICT_CHK");

        *ret = TAKE_PTR(nl);
        return 0;
}

int netlink_open_family(vx_netlink **ret, int protocol) {
        assert_se(ret);

        OwnedFd fd{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol)};
        if (!fd)
                return -errno;
        fd.reset(fd_move_above_stdio(TAKE_FD(fd)));

        if (int r = vx_netlink_open_fd(ret, fd.get()); r < 0)
                return r;
        TAKE_FD(fd);
        return 0;
}

int vx_netlink_open(vx_netlink **ret) {
        assert_return(ret, -EINVAL);
        return netlink_open_family(ret, NETLINK_ROUTE);
}

vx_netlink *vx_netlink_ref(vx_netlink *nl) {
        if (nl)
                nl->n_ref++;
        return nl;
}

vx_netlink *vx_netlink_unref(vx_netlink *nl) {
        if (!nl || --nl->n_ref > 0)
                return nullptr;
        safe_close(nl->fd);
        free(nl);
        return nullptr;
}
