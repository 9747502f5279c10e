// Fuzz target for the readers of the manager's auxiliary sockets: the first byte picks the channel
// (cgroups agent, user lookup, hand-off stamp, process reference), the rest is one datagram sent to it.
#include <stdint.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "fd-util.h"
#include "log.h"
#include "manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        // The first byte is needed for the choice of channel; an input of just that byte sends an
        // empty datagram.
        if (size < 1 || size > 8192)
                return 0;
        log_set_max_level(LOG_CRIT);

        Manager *m = nullptr;
        assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                              &m) == 0);
        Owned<Manager, manager_free> owned{m};
        assert_se(manager_setup_user_lookup_fd(m) == 0);
        assert_se(manager_setup_handoff_timestamp_fd(m) == 0);
        assert_se(manager_setup_pidref_transport_fd(m) == 0);
        int agent[2];
        assert_se(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, agent) == 0);
        // Only the sending end gets an owner here, as the receiving end is handed to the manager
        // on the next line.
        OwnedFd agent_sender{agent[1]};
        m->cgroups_agent_fd = agent[0];

        // A channel borrows its descriptors and closes neither. In each pair, end 1 sends and end
        // 0 is read by the handler.
        struct Channel {
                int send_fd, recv_fd;
                int (*dispatch)(vx_event_source *, int, uint32_t, void *);
        };
        // The descriptors are copied by value, so the table can be built only after the setup
        // calls above have created them.
        const Channel channels[] = {
                {agent[1], agent[0], manager_dispatch_cgroups_agent_fd},
                {m->user_lookup_fds[1], m->user_lookup_fds[0], manager_dispatch_user_lookup_fd},
                {m->handoff_timestamp_fds[1], m->handoff_timestamp_fds[0], manager_dispatch_handoff_timestamp_fd},
                {m->pidref_transport_fds[1], m->pidref_transport_fds[0], manager_dispatch_pidref_transport_fd},
        };
        // A first byte of 6 picks index 2, the hand-off stamp. Its handler is then called
        // directly, without running the event loop.
        const Channel &c = channels[data[0] % 4];
        // A datagram the socket won't take at once ends the run instead of blocking it.
        if (send(c.send_fd, data + 1, size - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                return 0;
        (void) c.dispatch(m->user_lookup_event_source, c.recv_fd, EPOLLIN, m);
        return 0;
}
