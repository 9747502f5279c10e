// The service side of the service manager's protocols: socket activation, the keep-alive interval,
// readiness notification, and checks of passed descriptors.
#include "vexmora/vx-daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/vm_sockets.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "process-util.h"
#include "socket-util.h"
#include "stat-util.h"
#include "strv.h"
#include "time-util.h"

namespace {

// The receiver takes at most this many descriptors in one message, less the room its own control
// data needs.
constexpr unsigned NOTIFY_FDS_MAX = 253;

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

void unsetenv_listen(void) {
        assert_se(unsetenv("LISTEN_PID") == 0);
        assert_se(unsetenv("LISTEN_FDS") == 0);
        assert_se(unsetenv("LISTEN_FDNAMES") == 0);
}

// Every ":" ends a name, so adjacent colons give an empty one.
int split_names(const char *s, char ***ret) {
        OwnedStrv l;
        size_t n = 0;
        for (const char *p = s;;) {
                size_t k = strcspn(p, ":");
                char *name = strndup(p, k);
                if (!name)
                        return -ENOMEM;
                if (int r = strv_consume_with_size(inout(l), &n, name); r < 0)
                        return r;
                if (!p[k])
                        break;
                p += k + 1;
        }
        *ret = TAKE_PTR(l);
        return static_cast<int>(n);
}

int watchdog_enabled(uint64_t *usec) {
        const char *e = getenv("WATCHDOG_USEC");
        if (!e)
                return 0;
        unsigned long long u;
        if (int r = safe_atollu(e, &u); r < 0)
                return r;
        if (u == 0 || u == USEC_INFINITY)
                return -EINVAL;

        if (const char *p = getenv("WATCHDOG_PID")) {
                pid_t pid;
                if (int r = parse_pid(p, &pid); r < 0)
                        return r;
                if (pid != getpid_cached())
                        return 0;
        }

        if (usec)
                *usec = u;
        return 1;
}

const char *socket_type_name(int type) {
        switch (type) {
        case SOCK_STREAM:
                return "Stream";
        case SOCK_SEQPACKET:
                return "Sequenced-packet";
        default:
                return "Datagram";
        }
}

// A privileged source port tells the receiver on the host that the sender is trusted inside its VM.
int vsock_bind_privileged_port(int fd) {
        for (unsigned port = 1023; port >= 1; port--) {
                union sockaddr_union sa = {};
                sa.vm.svm_family = AF_VSOCK;
                sa.vm.svm_cid = VMADDR_CID_ANY;
                sa.vm.svm_port = port;
                if (bind(fd, &sa.sa, sizeof sa.vm) >= 0)
                        return 0;
                if (errno != EADDRINUSE)
                        return -errno;
        }
        return -EADDRINUSE;
}

// The socket of the address, connected when it is not a datagram socket.
int notify_open_socket(const SocketAddress *address, const char *value, int *ret_type) {
        int family = address->sockaddr.sa.sa_family;
        int type = address->type != 0 ? address->type : SOCK_DGRAM;

        OwnedFd fd{socket(family, type | SOCK_CLOEXEC, 0)};
        if (fd.get() < 0) {
                int r = -errno;
                // The plain "vsock:" form lets us pick any type the transport has.
                if (!(ERRNO_IS_NOT_SUPPORTED(r) || r == -ENODEV) || family != AF_VSOCK || address->type != 0)
                        return log_debug_errno(r, "Failed to open %s notify socket to '%s': %m", socket_type_name(type),
                                               value);
                type = SOCK_SEQPACKET;
                fd.reset(socket(family, type | SOCK_CLOEXEC, 0));
                if (fd.get() < 0 && ERRNO_IS_NOT_SUPPORTED(errno)) {
                        type = SOCK_STREAM;
                        fd.reset(socket(family, type | SOCK_CLOEXEC, 0));
                }
                if (fd.get() < 0)
                        return log_debug_errno(errno, "Failed to open %s socket to '%s': %m", socket_type_name(type),
                                               value);
        }

        if (family == AF_VSOCK) {
                int r = vsock_bind_privileged_port(fd.get());
                if (r < 0 && !ERRNO_IS_PRIVILEGE(r))
                        return log_debug_errno(r, "Failed to bind socket to privileged port: %m");
        }

        if (type != SOCK_DGRAM && connect(fd.get(), &address->sockaddr.sa, address->size) < 0)
                return log_debug_errno(errno, "Failed to connect socket to '%s': %m", value);

        *ret_type = type;
        return TAKE_FD(fd);
}

// For stream-like vsock connections the receiver's close is its acknowledgement.
int notify_wait_for_eof(int fd) {
        if (shutdown(fd, SHUT_WR) < 0)
                return log_debug_errno(errno, "Failed to shutdown notify socket: %m");
        char c;
        ssize_t n = recv(fd, &c, sizeof c, 0);
        if (n < 0)
                return log_debug_errno(errno, "Failed to wait for EOF on notify socket: %m");
        if (n > 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EPROTO), "Unexpectedly received data on notify socket.");
        return 0;
}

int pid_notify_with_fds(pid_t pid, const char *state, const int *fds, unsigned n_fds) {
        assert_return(state, -EINVAL);
        assert_return(fds || n_fds == 0, -EINVAL);
        if (n_fds > NOTIFY_FDS_MAX)
                return -E2BIG;

        const char *value = getenv("NOTIFY_SOCKET");
        if (!value)
                return 0;

        SocketAddress address = {};
        int r = socket_address_parse_unix(&address, value);
        if (r == -EPROTO)
                r = socket_address_parse_vsock(&address, value);
        if (r < 0)
                return r;
        if (address.sockaddr.sa.sa_family == AF_VSOCK && address.sockaddr.vm.svm_cid == VMADDR_CID_ANY)
                return -EINVAL;

        int type = SOCK_DGRAM;
        OwnedFd fd{notify_open_socket(&address, value, &type)};
        if (fd.get() < 0)
                return fd.get();

        (void) fd_set_sndbuf(fd.get(), 8 * 1024 * 1024, true);

        // Another process's PID, or differing real and effective IDs, are only believed with credentials.
        bool send_ucred = (pid != 0 && pid != getpid_cached()) || getuid() != geteuid() || getgid() != getegid();

        alignas(struct cmsghdr)
                uint8_t control[CMSG_SPACE(sizeof(int) * NOTIFY_FDS_MAX) + CMSG_SPACE(sizeof(struct ucred))] = {};
        struct iovec iov = {.iov_base = const_cast<char *>(state), .iov_len = strlen(state)};
        struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
        if (type == SOCK_DGRAM) {
                mh.msg_name = const_cast<union sockaddr_union *>(&address.sockaddr);
                mh.msg_namelen = address.size;
        }

        size_t rights_space = n_fds > 0 ? CMSG_SPACE(sizeof(int) * n_fds) : 0;
        if (n_fds > 0 || send_ucred) {
                mh.msg_control = control;
                mh.msg_controllen = rights_space + (send_ucred ? CMSG_SPACE(sizeof(struct ucred)) : 0);
                struct cmsghdr *cmsg = CMSG_FIRSTHDR(&mh);
                if (n_fds > 0) {
                        cmsg->cmsg_level = SOL_SOCKET;
                        cmsg->cmsg_type = SCM_RIGHTS;
                        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * n_fds);
                        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * n_fds);
                        if (send_ucred)
                                cmsg = CMSG_NXTHDR(&mh, cmsg);
                }
                if (send_ucred) {
                        cmsg->cmsg_level = SOL_SOCKET;
                        cmsg->cmsg_type = SCM_CREDENTIALS;
                        cmsg->cmsg_len = CMSG_LEN(sizeof(struct ucred));
                        struct ucred ucred = {
                                .pid = pid != 0 ? pid : getpid_cached(), .uid = getuid(), .gid = getgid()};
                        memcpy(CMSG_DATA(cmsg), &ucred, sizeof ucred);
                }
        }

        for (bool first = true; iov.iov_len > 0 || first; first = false) {
                ssize_t n = sendmsg(fd.get(), &mh, MSG_NOSIGNAL);
                if (n < 0 && send_ucred) {
                        // We may not claim that PID: send what we can without the credentials, once.
                        send_ucred = false;
                        mh.msg_controllen = rights_space;
                        if (rights_space == 0)
                                mh.msg_control = nullptr;
                        n = sendmsg(fd.get(), &mh, MSG_NOSIGNAL);
                }
                if (n < 0)
                        return log_debug_errno(errno, "Failed to send notify message to '%s': %m", value);
                if (type != SOCK_STREAM) {
                        if (static_cast<size_t>(n) != iov.iov_len)
                                return -EIO;
                        break;
                }
                iov.iov_base = static_cast<char *>(iov.iov_base) + n;
                iov.iov_len -= static_cast<size_t>(n);
                // The ancillary data went with the first part.
                mh.msg_control = nullptr;
                mh.msg_controllen = 0;
                send_ucred = false;
        }

        if (address.sockaddr.sa.sa_family == AF_VSOCK && IN_SET(type, SOCK_STREAM, SOCK_SEQPACKET))
                if (int k = notify_wait_for_eof(fd.get()); k < 0)
                        return k;
        return 1;
}

int pid_notify_barrier(pid_t pid, uint64_t timeout) {
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) < 0)
                return -errno;
        OwnedFd reader{pipefd[0]}, writer{pipefd[1]};

        int w = writer.get();
        int r = pid_notify_with_fds(pid, "BARRIER=1", &w, 1);
        if (r != 1)
                return r;

        // The receiver closes its copy once it processed everything sent before: the pipe hangs up.
        writer.reset();
        r = fd_wait_for_event(reader.get(), 0, timeout);
        if (r < 0)
                return r;
        if (r == 0)
                return -ETIMEDOUT;
        return 1;
}

int pid_notify_vformat(pid_t pid, const int *fds, unsigned n_fds, const char *format, va_list ap) {
        assert_return(format, -EINVAL);
        char *text;
        if (vasprintf(&text, format, ap) < 0)
                return -ENOMEM;
        OwnedStr p{text};
        return pid_notify_with_fds(pid, p.get(), fds, n_fds);
}

void unsetenv_notify(int unset_environment) {
        if (unset_environment)
                assert_se(unsetenv("NOTIFY_SOCKET") == 0);
}

// The common part of the socket checks: fd is a socket of the type and listening state asked for.
int is_socket_internal(int fd, int type, int listening) {
        assert_return(fd >= 0, -EBADF);
        assert_return(type >= 0, -EINVAL);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISSOCK(st.st_mode))
                return 0;

        if (type != 0) {
                int other = -1;
                socklen_t l = sizeof other;
                if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &other, &l) < 0)
                        return -errno;
                if (l != sizeof other)
                        return -EINVAL;
                if (other != type)
                        return 0;
        }

        if (listening >= 0) {
                int accepting = 0;
                socklen_t l = sizeof accepting;
                if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &l) < 0)
                        return -errno;
                if (l != sizeof accepting)
                        return -EINVAL;
                if (!accepting != !listening)
                        return 0;
        }
        return 1;
}

// As is_socket_internal(), and the socket's own address where it is one; -EINVAL when that is shorter
// than its family field.
int socket_with_address(int fd, int type, int listening, union sockaddr_union *ret, socklen_t *ret_len) {
        int r = is_socket_internal(fd, type, listening);
        if (r <= 0)
                return r;
        *ret = {};
        socklen_t l = sizeof *ret;
        if (getsockname(fd, &ret->sa, &l) < 0)
                return -errno;
        if (l < sizeof(sa_family_t))
                return -EINVAL;
        *ret_len = l;
        return 1;
}

// fd is of the kind accepted and, with a path, the same inode (or device, when devices match by
// number). A path that does not lead anywhere names something else.
int is_file_kind(int fd, const char *path, bool (*kind)(mode_t), bool device_by_number) {
        assert_return(fd >= 0, -EBADF);

        struct stat st_fd;
        if (fstat(fd, &st_fd) < 0)
                return -errno;
        if (!kind(st_fd.st_mode))
                return 0;
        if (!path)
                return 1;

        struct stat st_path;
        if (stat(path, &st_path) < 0)
                return IN_SET(errno, ENOENT, ENOTDIR) ? 0 : -errno;
        if (device_by_number && S_ISCHR(st_fd.st_mode))
                return S_ISCHR(st_path.st_mode) && st_fd.st_rdev == st_path.st_rdev;
        if (device_by_number && !S_ISREG(st_path.st_mode))
                return 0;
        return stat_inode_same(&st_fd, &st_path);
}

bool mode_is_fifo(mode_t m) {
        return S_ISFIFO(m);
}

bool mode_is_special(mode_t m) {
        return S_ISREG(m) || S_ISCHR(m);
}

} // namespace

int vx_listen_fds(int unset_environment) {
        int r = listen_fds();
        if (unset_environment)
                unsetenv_listen();
        return r;
}

int vx_listen_fds_with_names(int unset_environment, char ***names) {
        if (!names)
                return vx_listen_fds(unset_environment);

        OwnedStrv l;
        int n_names = -1;
        if (const char *e = getenv("LISTEN_FDNAMES")) {
                n_names = split_names(e, l.put());
                if (n_names < 0) {
                        if (unset_environment)
                                unsetenv_listen();
                        return n_names;
                }
        }

        int n = vx_listen_fds(unset_environment);
        if (n <= 0)
                return n;

        if (n_names < 0) {
                if (int r = strv_extend_n(inout(l), "unknown", static_cast<size_t>(n)); r < 0)
                        return r;
        } else if (n_names != n)
                return -EINVAL;

        *names = TAKE_PTR(l);
        return n;
}

int vx_watchdog_enabled(int unset_environment, uint64_t *usec) {
        int r = watchdog_enabled(usec);
        if (unset_environment) {
                assert_se(unsetenv("WATCHDOG_USEC") == 0);
                assert_se(unsetenv("WATCHDOG_PID") == 0);
        }
        return r;
}

int vx_booted(void) {
        struct stat st;
        if (lstat("/run/vexmora/system/", &st) >= 0)
                return 1;
        return errno == ENOENT ? 0 : -errno;
}

int vx_is_fifo(int fd, const char *path) {
        return is_file_kind(fd, path, mode_is_fifo, false);
}

int vx_is_special(int fd, const char *path) {
        return is_file_kind(fd, path, mode_is_special, true);
}

int vx_is_socket(int fd, int family, int type, int listening) {
        assert_return(family >= 0, -EINVAL);
        if (family == 0)
                return is_socket_internal(fd, type, listening);

        union sockaddr_union sa;
        socklen_t l = 0;
        int r = socket_with_address(fd, type, listening, &sa, &l);
        if (r <= 0)
                return r;
        return sa.sa.sa_family == family;
}

int vx_is_socket_inet(int fd, int family, int type, int listening, uint16_t port) {
        assert_return(IN_SET(family, 0, AF_INET, AF_INET6), -EINVAL);
        union sockaddr_union sa;
        socklen_t l = 0;
        int r = socket_with_address(fd, type, listening, &sa, &l);
        if (r <= 0)
                return r;
        if (!IN_SET(sa.sa.sa_family, AF_INET, AF_INET6))
                return 0;
        if (family != 0 && sa.sa.sa_family != family)
                return 0;
        if (port == 0)
                return 1;

        unsigned p;
        if (int k = sockaddr_port(&sa.sa, &p); k < 0)
                return k;
        return p == port;
}

int vx_is_socket_sockaddr(int fd, int type, const struct sockaddr *addr, unsigned addr_len, int listening) {
        assert_return(addr, -EINVAL);
        assert_return(addr_len >= sizeof(sa_family_t), -ENOBUFS);
        assert_return(IN_SET(addr->sa_family, AF_INET, AF_INET6), -EAFNOSUPPORT);

        union sockaddr_union sa;
        socklen_t l = 0;
        int r = socket_with_address(fd, type, listening, &sa, &l);
        if (r <= 0)
                return r;
        if (sa.sa.sa_family != addr->sa_family)
                return 0;

        if (sa.sa.sa_family == AF_INET) {
                if (l < sizeof(struct sockaddr_in) || addr_len < sizeof(struct sockaddr_in))
                        return -EINVAL;
                struct sockaddr_in in;
                memcpy(&in, addr, sizeof in);
                if (in.sin_port != 0 && in.sin_port != sa.in.sin_port)
                        return 0;
                return sa.in.sin_addr.s_addr == in.sin_addr.s_addr;
        }

        if (l < sizeof(struct sockaddr_in6) || addr_len < sizeof(struct sockaddr_in6))
                return -EINVAL;
        struct sockaddr_in6 in6;
        memcpy(&in6, addr, sizeof in6);
        if (in6.sin6_port != 0 && in6.sin6_port != sa.in6.sin6_port)
                return 0;
        if (in6.sin6_flowinfo != 0 && in6.sin6_flowinfo != sa.in6.sin6_flowinfo)
                return 0;
        if (in6.sin6_scope_id != 0 && in6.sin6_scope_id != sa.in6.sin6_scope_id)
                return 0;
        return memcmp(&sa.in6.sin6_addr, &in6.sin6_addr, sizeof in6.sin6_addr) == 0;
}

int vx_is_socket_unix(int fd, int type, int listening, const char *path, size_t length) {
        union sockaddr_union sa;
        socklen_t l = 0;
        int r = socket_with_address(fd, type, listening, &sa, &l);
        if (r <= 0)
                return r;
        if (sa.sa.sa_family != AF_UNIX)
                return 0;
        if (!path)
                return 1;

        constexpr size_t family_size = offsetof(struct sockaddr_un, sun_path);
        if (length == 0)
                length = strlen(path);
        if (length == 0)
                return l == family_size;
        if (path[0] != '\0')
                // A file-system path: its bytes and the NUL.
                return l >= family_size + length + 1 && memcmp(path, sa.un.sun_path, length + 1) == 0;
        return l == family_size + length && memcmp(path, sa.un.sun_path, length) == 0;
}

int vx_is_mq(int fd, const char *path) {
        assert_return(fd >= 0, -EBADF);

        struct mq_attr attr;
        if (mq_getattr(fd, &attr) < 0)
                return errno == EBADF ? 0 : -errno;
        if (!path)
                return 1;
        assert_return(path_is_absolute(path), -EINVAL);

        OwnedStr p{path_join("/dev/mqueue", path)};
        if (!p)
                return -ENOMEM;
        struct stat a, b;
        if (fstat(fd, &a) < 0)
                return -errno;
        if (stat(p.get(), &b) < 0)
                return -errno;
        return stat_inode_same(&a, &b);
}

int vx_pid_notify_with_fds(pid_t pid, int unset_environment, const char *state, const int *fds, unsigned n_fds) {
        int r = pid_notify_with_fds(pid, state, fds, n_fds);
        unsetenv_notify(unset_environment);
        return r;
}

int vx_pid_notify(pid_t pid, int unset_environment, const char *state) {
        return vx_pid_notify_with_fds(pid, unset_environment, state, nullptr, 0);
}

int vx_notify(int unset_environment, const char *state) {
        return vx_pid_notify_with_fds(0, unset_environment, state, nullptr, 0);
}

int vx_pid_notifyf_with_fds(pid_t pid, int unset_environment, const int *fds, unsigned n_fds, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = pid_notify_vformat(pid, fds, n_fds, format, ap);
        va_end(ap);
        unsetenv_notify(unset_environment);
        return r;
}

int vx_pid_notifyf(pid_t pid, int unset_environment, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = pid_notify_vformat(pid, nullptr, 0, format, ap);
        va_end(ap);
        unsetenv_notify(unset_environment);
        return r;
}

int vx_notifyf(int unset_environment, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = pid_notify_vformat(0, nullptr, 0, format, ap);
        va_end(ap);
        unsetenv_notify(unset_environment);
        return r;
}

int vx_pid_notify_barrier(pid_t pid, int unset_environment, uint64_t timeout) {
        int r = pid_notify_barrier(pid, timeout);
        unsetenv_notify(unset_environment);
        return r;
}

int vx_notify_barrier(int unset_environment, uint64_t timeout) {
        return vx_pid_notify_barrier(0, unset_environment, timeout);
}
