// Audit identity of processes from /proc, and the one probe of the kernel's audit socket.
#include "audit-util.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "parse-util.h"
#include "socket-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "user-util.h"
#include "virt.h"

namespace {

// Not thread-safe: at worst two threads ask the kernel and store the same answer.
int cached_use_audit = -1;

// The reply to one feature request: >= 0 or the error it carries, -EAGAIN while there is none.
int audit_request_feature(int fd) {
        struct nlmsghdr req = {
                .nlmsg_len = sizeof req,
                .nlmsg_type = AUDIT_GET_FEATURE,
                .nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK,
                .nlmsg_seq = 0,
                .nlmsg_pid = 0,
        };
        if (send(fd, &req, sizeof req, MSG_NOSIGNAL) < 0)
                return -errno;

        struct {
                struct nlmsghdr hdr;
                struct nlmsgerr err;
        } reply = {};
        static_assert(sizeof reply == 36);
        struct iovec iov = {&reply, sizeof reply};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = recvmsg_safe(fd, &mh, 0);
        if (n < 0)
                return static_cast<int>(n);
        if (static_cast<size_t>(n) < sizeof reply)
                return -EIO;
        if (reply.hdr.nlmsg_type != NLMSG_ERROR)
                return -EINVAL;
        return reply.err.error;
}

bool audit_probe(void) {
        OwnedFd fd{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_AUDIT)};
        if (!fd) {
                bool absent = ERRNO_IS_PRIVILEGE(errno) || ERRNO_IS_NOT_SUPPORTED(errno);
                if (absent)
                        log_debug_errno(errno, "Won't talk to audit, because feature or privilege absent: %m");
                else
                        log_debug_errno(errno,
                                        "Unexpected error while creating audit socket, proceeding with its use: %m");
                return !absent;
        }

        int r = audit_request_feature(fd.get());
        if (r >= 0)
                return true;
        if (r == -ECONNREFUSED) {
                // The kernel serves audit only to the initial user namespace.
                log_debug_errno(r, "Won't talk to audit: %m");
                return false;
        }
        log_debug_errno(r, "Failed to make request on audit fd, ignoring: %m");
        return true;
}

} // namespace

int audit_read_field(const PidRef *pid, const char *field, char **ret) {
        assert_return(field, -EINVAL);
        assert_return(ret, -EINVAL);

        if (!pidref_is_set(pid))
                return -ESRCH;

        // What a container sees there belongs to the host.
        if (detect_container() > 0)
                return -ENODATA;

        char *p;
        if (asprintf(&p, "/proc/%i/%s", pid->pid, field) < 0) // leaves p undefined
                return -ENOMEM;
        OwnedStr path{p};

        OwnedStr s;
        int r = read_virtual_file(path.get(), SIZE_MAX, s.put(), nullptr);
        if (r == -ENOENT) {
                if (proc_mounted() == 0)
                        return -ENOSYS;
                if ((r = pidref_verify(pid)) < 0)
                        return r;
                return -ENODATA; // a kernel without audit support
        }
        if (r < 0)
                return r;

        // What was read may belong to a process that took over a recycled PID.
        if ((r = pidref_verify(pid)) < 0)
                return r;

        delete_trailing_chars(s.get(), "\n");
        *ret = TAKE_PTR(s);
        return 0;
}

int audit_session_from_pid(const PidRef *pid, uint32_t *ret) {
        OwnedStr s;
        if (int r = audit_read_field(pid, "sessionid", s.put()); r < 0)
                return r;

        unsigned u;
        if (int r = safe_atou_full(s.get(), 0, &u); r < 0)
                return r;
        if (u == 0 || u == UINT32_MAX)
                return -ENODATA;
        if (ret)
                *ret = u;
        return 0;
}

int audit_loginuid_from_pid(const PidRef *pid, uid_t *ret) {
        OwnedStr s;
        if (int r = audit_read_field(pid, "loginuid", s.put()); r < 0)
                return r;
        if (streq(s.get(), "4294967295"))
                return -ENODATA;
        return parse_uid(s.get(), ret);
}

bool use_audit(void) {
        if (cached_use_audit < 0)
                cached_use_audit = audit_probe();
        return cached_use_audit;
}
