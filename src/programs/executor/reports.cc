// What the executor reports back to the manager: the resolved identity and the hand-off moment.
#include "reports.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "log.h"
#include "time-util.h"

namespace executor {

void send_user_lookup(const ExecParameters &p, const Identity &id) {
        // Without User=, Group= or a dynamic user nothing was resolved, and the manager would only
        // warn about the empty pair.
        if (p.user_lookup_fd < 0 || !p.unit_id || (!uid_is_valid(id.uid) && !gid_is_valid(id.gid)))
                return;
        size_t l = strnlen(p.unit_id, 256);
        std::vector<char> msg(8 + l);
        uint32_t ids[2] = {id.uid, id.gid};
        memcpy(msg.data(), ids, sizeof(ids));
        memcpy(msg.data() + 8, p.unit_id, l);
        if (send(p.user_lookup_fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0)
                log_debug_errno(-errno, "Failed to send user lookup message, ignoring: %m");
}

void send_handoff_timestamp(const ExecParameters &p) {
        if (p.handoff_timestamp_fd < 0)
                return;
        DualTimestamp now;
        dual_timestamp_now(&now);
        usec_t stamp[2] = {now.realtime, now.monotonic};
        iovec iov = {.iov_base = stamp, .iov_len = sizeof(stamp)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
        cmsghdr *cmsg = CMSG_FIRSTHDR(&mh);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_CREDENTIALS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred cred = {.pid = getpid(), .uid = getuid(), .gid = getgid()};
        memcpy(CMSG_DATA(cmsg), &cred, sizeof(cred));
        if (sendmsg(p.handoff_timestamp_fd, &mh, MSG_NOSIGNAL) < 0)
                log_debug_errno(-errno, "Failed to send hand-off timestamp, ignoring: %m");
}

} // namespace executor
