// Fuzz target for notification datagrams as the manager receives them: the NUL rule, the split into
// lines and the barrier check, with a few descriptors sent along.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "socket-util.h"
#include "strv.h"

namespace {

// A barrier never reaches a unit, and a unit hears one message once.
unsigned calls;
// Stands in for a service's notification handler; the count lets the target check after the
// dispatch how often the unit was told.
void check_notify(Unit *, PidRef *, const struct ucred *, char *const *tags, FDSet *) {
        assert_se(tags);
        assert_se(!strv_contains(tags, "BARRIER=1"));
        calls++;
}

const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Unit),
        .notify_message = check_notify,
};

// Built on the first input and kept for later ones; null means setup() has yet to run.
Manager *manager;
int sender = -EBADF;

void setup(void) {
        log_set_max_level(LOG_CRIT);
        unit_vtable[UNIT_SERVICE] = &fuzz_vtable;
        assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                              &manager) == 0);
        int pair[2];
        // Datagram sockets keep one sendmsg() as one message, and SOCK_NONBLOCK makes a read from
        // the empty socket fail instead of hanging the run.
        assert_se(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
        int one = 1;
        // The kernel now attaches the sender's credentials on receipt, so the sending side adds
        // none itself.
        assert_se(setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof one) == 0);
        (void) setsockopt(pair[0], SOL_SOCKET, SO_PASSPIDFD, &one, sizeof one);
        manager->notify_fd = pair[0];
        sender = pair[1];

        Unit *u = unit_new(manager, sizeof(Unit));
        assert_se(u && unit_add_name(u, "fuzz.service") == 0);
        PidRef self = PIDREF_NULL;
        assert_se(pidref_set_pid(&self, getpid()) == 0);
        // The datagrams come from this very process, so its own PID is tied to the unit for a
        // lookup by sender to find.
        assert_se(unit_watch_pidref(u, &self, false) >= 0);
        pidref_done(&self);
}

} // namespace

// The first byte says how many descriptors (0 to 3) go along; the rest is the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (!manager)
                setup();
        if (size == 0)
                return 0;
        size_t n_fds = data[0] & 3;
        data++;
        size--;
        // Long payloads are cut, not refused: an input of 5000 bytes leaves 4999 after the count
        // byte, and 4097 are sent.
        if (size > 4097)
                size = 4097;

        int fds[3];
        for (size_t i = 0; i < n_fds; i++)
                assert_se((fds[i] = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0);
        struct iovec iov = {.iov_base = const_cast<uint8_t *>(data), .iov_len = size};
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof fds)] = {};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (n_fds > 0) {
                mh.msg_control = control;
                // With one descriptor on a 64-bit system this is 24 and cmsg_len 20, as only the
                // former counts trailing padding. It must be set before CMSG_FIRSTHDR(), which
                // gives null when the length cannot hold a header.
                mh.msg_controllen = CMSG_SPACE(sizeof(int) * n_fds);
                struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * n_fds);
                memcpy(CMSG_DATA(c), fds, sizeof(int) * n_fds);
        }
        ssize_t sent = sendmsg(sender, &mh, MSG_DONTWAIT);
        // A queued datagram holds its own references to the files, so the local descriptors are
        // closed whether or not the send worked.
        for (size_t i = 0; i < n_fds; i++)
                safe_close(fds[i]);
        if (sent < 0)
                return 0;
        calls = 0;
        assert_se(manager_dispatch_notify_fd(nullptr, manager->notify_fd, EPOLLIN, manager) == 0);
        // Zero is a valid outcome too, as for a barrier.
        assert_se(calls <= 1);
        return 0;
}
