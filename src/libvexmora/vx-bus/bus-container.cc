// Connecting to a bus socket inside another process's namespaces, through a short-lived child
// that reports how its connect() went.
#include "bus-container.h"

#include <sys/socket.h>
#include <unistd.h>

#include "bus-socket.h"
#include "fd-util.h"
#include "log.h"
#include "namespace-util.h"
#include "process-util.h"
#include "string-util.h"

int bus_container_connect_socket(vx_bus *bus) {
        assert_se(bus->input_fd < 0 && bus->output_fd < 0);
        assert_se(bus->nspid > 0 || bus->machine);

        if (bus->nspid <= 0) {
                log_debug("vx-bus: connecting bus%s%s to machine %s...", bus->description ? " " : "",
                          strempty(bus->description), bus->machine);
                if (int r = container_get_leader(bus->machine, &bus->nspid); r < 0)
                        return r;
        } else
                log_debug("vx-bus: connecting bus%s%s to namespace of PID %i...", bus->description ? " " : "",
                          strempty(bus->description), bus->nspid);

        OwnedFd pidns, mntns, usernsfd, root;
        if (int r = namespace_open(bus->nspid, pidns.put(), mntns.put(), nullptr, usernsfd.put(), root.put()); r < 0)
                return log_debug_errno(r, "Failed to open namespace of PID %i: %m", bus->nspid);

        int fd = socket(bus->sockaddr.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
                return log_debug_errno(errno, "Failed to create a socket: %m");
        fd = fd_move_above_stdio(fd);
        if (fd < 0)
                return fd;
        bus->input_fd = bus->output_fd = fd;
        bus_socket_setup(bus);

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
                return log_debug_errno(errno, "Failed to create a socket pair: %m");
        OwnedFd ours{pair[0]}, theirs{pair[1]};

        int except[] = {bus->input_fd, theirs.get()};
        pid_t child;
        int r = namespace_fork("(vx-buscntrns)", "(vx-buscntr)", except, ELEMENTSOF(except),
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGKILL, pidns.get(), mntns.get(), -EBADF,
                               usernsfd.get(), root.get(), &child);
        if (r < 0)
                return log_debug_errno(r, "Failed to create namespace for (vx-buscntr): %m");
        if (r == 0) {
                ours.reset();
                if (connect(bus->input_fd, &bus->sockaddr.sa, bus->sockaddr_size) < 0) {
                        int e = errno;
                        (void) write(theirs.get(), &e, sizeof(e));
                        _exit(EXIT_FAILURE);
                }
                _exit(EXIT_SUCCESS);
        }

        theirs.reset();
        r = wait_for_terminate_and_check("(vx-buscntrns)", child, static_cast<WaitFlags>(0));
        if (r < 0)
                return r;
        bool failed = r != 0;

        int error = 0;
        ssize_t n = read(ours.get(), &error, sizeof(error));
        if (n < 0)
                return log_debug_errno(errno, "Failed to read error status from (vx-buscntr): %m");
        if (n != 0 && n != sizeof(error))
                return log_debug_errno(SYNTHETIC_ERRNO(EIO),
                                       "Read error status of unexpected length %zd from (vx-buscntr): %m", n);
        if (n == sizeof(error)) {
                if (error < 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Got unexpected error status from (vx-buscntr): %m");
                if (error == EINPROGRESS)
                        return 1;
                if (error > 0)
                        return log_debug_errno(error, "(vx-buscntr) failed to connect to D-Bus socket: %m");
        }
        if (failed)
                return -EPROTO;
        return bus_socket_start_auth(bus);
}
