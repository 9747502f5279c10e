// Sockets: options, interface binding, peer identity, connecting to AF_UNIX sockets and draining.
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <mqueue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "format-ifname.h"
#include "io-util.h"
#include "log.h"
#include "macro.h"
#include "socket-util.h"
#include "string-util.h"

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace {

// How many connections flush_accept() takes before it gives up on a queue that keeps filling.
constexpr unsigned FLUSH_ACCEPT_ITERATIONS_MAX = 1024;

// Returns errno negated, so a caller can pass the result on or test it for one code, as
// socket_bind_to_ifindex() does with -ENOPROTOOPT.
int setsockopt_int(int fd, int level, int opt, int value) {
        if (setsockopt(fd, level, opt, &value, sizeof(value)) < 0)
                return -errno;
        return 0;
}

// A failed lookup comes back as a negative errno in place of a family. The callers' switches then
// land in default, where af < 0 tells it from a family they don't support.
int family_or_socket_family(int fd, int af) {
        return af == AF_UNSPEC ? socket_get_family(fd) : af;
}

// The path must be non-empty and fit sun_path with its NUL, which on Linux means at most 107
// characters. Both are asserted, so a caller must make sure of them first.
int connect_unix_path_simple(int fd, const char *path) {
        union sockaddr_union sa = {};
        sa.un.sun_family = AF_UNIX;

        size_t l = strlen(path);
        assert_se(l > 0);
        assert_se(l < sizeof(sa.un.sun_path));
        memcpy(sa.un.sun_path, path, l + 1);

        // The address length ends after the path's NUL, not at the end of sun_path: "/run/x" adds
        // 7 to the offset.
        if (connect(fd, &sa.sa, static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + l + 1)) < 0)
                return -errno;
        return 0;
}

// The kernel reports the buffer size doubled, so every comparison is against 2·n.
bool buffer_size_satisfied(int fd, int opt, size_t n, bool increase) {
        // With increase a larger buffer will do, otherwise the size must match. For n = 65536, a
        // reported 262144 satisfies only the first case and 131072 both. A size that can't be read
        // counts as not satisfied, so the caller goes on to set it.
        int v;
        socklen_t l = sizeof(v);
        if (getsockopt(fd, SOL_SOCKET, opt, &v, &l) < 0 || l != sizeof(v) || v < 0)
                return false;
        return increase ? static_cast<size_t>(v) >= 2 * n : static_cast<size_t>(v) == 2 * n;
}

// Returns 0 if the buffer already fits, 1 after setting it, or a negative errno. The size is read
// back after the plain option because setsockopt() succeeds even when the value was capped.
int fd_set_buffer_size(int fd, int opt, int opt_force, size_t n, bool increase) {
        // The options take an int, and the casts below would change a larger n.
        if (n > INT_MAX)
                return -ERANGE;

        if (buffer_size_satisfied(fd, opt, n, increase))
                return 0;

        if (int r = setsockopt_int(fd, SOL_SOCKET, opt, static_cast<int>(n)); r < 0)
                return r;

        // The kernel caps the plain option at its limit; the forcing one ignores it when privileged.
        if (buffer_size_satisfied(fd, opt, n, increase))
                return 1;

        // Without the privilege this fails with -EPERM, and the plain option may by then have
        // changed the buffer already. The size is not read back a second time.
        if (int r = setsockopt_int(fd, SOL_SOCKET, opt_force, static_cast<int>(n)); r < 0)
                return r;
        return 1;
}

// Errors of accept() that concern only the one connection that went away.
bool accept_error_is_transient(int e) {
        // EAGAIN is left out because flush_accept() tests for it first, as the sign of an empty
        // queue. Errors such as EMFILE are not listed either and end the flush.
        return IN_SET(e, EINTR, EOPNOTSUPP, ENOPROTOOPT, EPROTO, ENONET, EPIPE, ENETDOWN, ENETUNREACH, ENETRESET,
                      ECONNABORTED, ECONNRESET, ENOTCONN, ESHUTDOWN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH);
}

} // namespace

int fd_set_sndbuf(int fd, size_t n, bool increase) {
        return fd_set_buffer_size(fd, SO_SNDBUF, SO_SNDBUFFORCE, n, increase);
}

int fd_set_rcvbuf(int fd, size_t n, bool increase) {
        return fd_set_buffer_size(fd, SO_RCVBUF, SO_RCVBUFFORCE, n, increase);
}

int next_datagram_size_fd(int fd) {
        assert_se(fd >= 0);

        // MSG_TRUNC makes the kernel report the datagram's true size, not the 0 bytes copied.
        ssize_t l = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        // These two errors are taken as a socket that can't answer a peek without a buffer, and
        // lead on to FIONREAD. Other errors are final.
        if (l < 0 && !IN_SET(errno, EOPNOTSUPP, EFAULT))
                return -errno;
        if (l > 0)
                return static_cast<int>(l);

        // A peek result of 0 also ends up here: it may be an empty datagram or a protocol that
        // does not honour MSG_TRUNC, so FIONREAD decides.
        int k;
        if (ioctl(fd, FIONREAD, &k) < 0)
                return -errno;
        return k;
}

int socket_get_family(int fd) {
        int af;
        socklen_t l = sizeof(af);
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &af, &l) < 0)
                return -errno;
        if (l != sizeof(af))
                return -EINVAL;
        return af;
}

// Option numbers are only meaningful within their level, so the family picks the level and the
// number together. AF_UNSPEC makes the function ask the socket for its family.
int socket_set_option(int fd, int af, int opt_ipv4, int opt_ipv6, int val) {
        af = family_or_socket_family(fd, af);
        switch (af) {
        case AF_INET:
                return setsockopt_int(fd, IPPROTO_IP, opt_ipv4, val);
        case AF_INET6:
                return setsockopt_int(fd, IPPROTO_IPV6, opt_ipv6, val);
        default:
                return af < 0 ? af : -EAFNOSUPPORT;
        }
}

// The options differ by more than their prefix. IPv6 needs the RECV form, since IPV6_PKTINFO
// itself is about sending, and packet sockets deliver auxiliary data instead.
int socket_set_recvpktinfo(int fd, int af, bool b) {
        af = family_or_socket_family(fd, af);
        switch (af) {
        case AF_INET:
                return setsockopt_int(fd, IPPROTO_IP, IP_PKTINFO, b);
        case AF_INET6:
                return setsockopt_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, b);
        case AF_NETLINK:
                return setsockopt_int(fd, SOL_NETLINK, NETLINK_PKTINFO, b);
        case AF_PACKET:
                return setsockopt_int(fd, SOL_PACKET, PACKET_AUXDATA, b);
        default:
                return af < 0 ? af : -EAFNOSUPPORT;
        }
}

// On a little-endian machine index 3 is passed as 0x03000000. Index 0 stays 0, which clears the
// setting.
int socket_set_unicast_if(int fd, int af, int ifindex) {
        // Both families take the index in network byte order.
        int v = static_cast<int>(htobe32(static_cast<uint32_t>(ifindex)));
        af = family_or_socket_family(fd, af);
        switch (af) {
        case AF_INET:
                return setsockopt_int(fd, IPPROTO_IP, IP_UNICAST_IF, v);
        case AF_INET6:
                return setsockopt_int(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, v);
        default:
                return af < 0 ? af : -EAFNOSUPPORT;
        }
}

// The kernel knows a path MTU only for a connected socket, so the read fails on others. *ret is
// written only on success.
int socket_get_mtu(int fd, int af, size_t *ret) {
        assert_se(ret);

        af = family_or_socket_family(fd, af);
        int level, opt;
        switch (af) {
        case AF_INET:
                level = IPPROTO_IP;
                opt = IP_MTU;
                break;
        case AF_INET6:
                level = IPPROTO_IPV6;
                opt = IPV6_MTU;
                break;
        default:
                return af < 0 ? af : -EAFNOSUPPORT;
        }

        int mtu;
        socklen_t l = sizeof(mtu);
        if (getsockopt(fd, level, opt, &mtu, &l) < 0)
                return -errno;
        if (l != sizeof(mtu))
                return -EIO;
        // A negative value would become a huge size in the cast below.
        if (mtu <= 0)
                return -EINVAL;
        *ret = static_cast<size_t>(mtu);
        return 0;
}

// A NULL ifname is passed with length 0, which removes the binding.
int socket_bind_to_ifname(int fd, const char *ifname) {
        assert_se(fd >= 0);

        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, ifname ? static_cast<socklen_t>(strlen(ifname)) : 0) <
            0)
                return -errno;
        return 0;
}

int socket_bind_to_ifindex(int fd, int ifindex) {
        assert_se(fd >= 0);

        // Zero and negative indexes remove an existing binding rather than fail.
        if (ifindex <= 0)
                return socket_bind_to_ifname(fd, nullptr);

        int r = setsockopt_int(fd, SOL_SOCKET, SO_BINDTOIFINDEX, ifindex);
        // Only an option unknown to the kernel leads to the fallback. Success and all other errors
        // return here.
        if (r != -ENOPROTOOPT)
                return r;

        // Kernels without the index option still bind by name.
        char ifname[IF_NAMESIZE];
        if (r = format_ifname_full(ifindex, FormatIfnameFlag(0), ifname); r < 0)
                return r;
        return socket_bind_to_ifname(fd, ifname);
}

// The caller owns the returned descriptor. Generic netlink stands in where an AF_INET socket can't
// be created; if both fail, the error is that of the second attempt.
int socket_ioctl_fd(void) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
                fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        if (fd < 0)
                return -errno;
        return fd;
}

// The credentials were recorded when the connection was set up, so the peer may have changed or
// exited since. *ucred is written only after all checks have passed.
int getpeercred(int fd, struct ucred *ucred) {
        assert_se(fd >= 0);
        assert_se(ucred);

        struct ucred u;
        socklen_t n = sizeof(u);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &u, &n) < 0)
                return -errno;
        if (n != sizeof(u))
                return -EIO;
        // The kernel withholds the PID when the peer lives in a PID namespace we cannot see into.
        if (u.pid <= 0)
                return -ENODATA;

        *ucred = u;
        return 0;
}

// On success *ret is a NUL-terminated string the caller must free. The first try allows 64 bytes;
// ERANGE brings the needed length back in n and the next pass allocates that, which also covers a
// label that grew in between.
int getpeersec(int fd, char **ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        socklen_t n = 64;
        for (;;) {
                OwnedStr s{static_cast<char *>(malloc(static_cast<size_t>(n) + 1))};
                if (!s)
                        return -ENOMEM;

                if (getsockopt(fd, SOL_SOCKET, SO_PEERSEC, s.get(), &n) < 0) {
                        if (errno != ERANGE)
                                return -errno;
                        continue; // n now holds the length the label needs
                }

                // The label may come without a NUL. The extra byte allocated above makes index n
                // valid even when the label fills all n bytes.
                s.get()[n] = 0;
                if (isempty(s.get()))
                        return -EOPNOTSUPP;
                *ret = TAKE_PTR(s);
                return 0;
        }
}

int getpeergroups(int fd, gid_t **ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        long ngroups_max = sysconf(_SC_NGROUPS_MAX);
        // sysconf() may return -1, which max() turns into 64 entries, or 256 bytes. If the guess
        // is too small, ERANGE leaves the needed size in n for the next pass.
        socklen_t n = static_cast<socklen_t>(sizeof(gid_t) * static_cast<size_t>(std::max(ngroups_max, 64L)));
        for (;;) {
                Owned<gid_t, free> d{static_cast<gid_t *>(malloc(n))};
                if (!d)
                        return -ENOMEM;

                if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, d.get(), &n) < 0) {
                        if (errno != ERANGE)
                                return -errno;
                        continue;
                }

                assert_se(n % sizeof(gid_t) == 0);
                *ret = TAKE_PTR(d);
                // n now counts the bytes written: 12 bytes are three groups. With no groups the
                // result is 0, and *ret is still a buffer to free.
                return static_cast<int>(n / sizeof(gid_t));
        }
}

// The kernel installs a new descriptor for this call, and the caller must close it.
int getpeerpidfd(int fd) {
        assert_se(fd >= 0);

        int pidfd = -EBADF;
        socklen_t l = sizeof(pidfd);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &l) < 0)
                return -errno;
        if (l != sizeof(pidfd))
                return -EIO;
        return pidfd;
}

int netlink_socket_get_multicast_groups(int fd, size_t *ret_len, uint32_t **ret_groups) {
        assert_se(fd >= 0);

        // Without a buffer the kernel only reports the size of the membership bitmap, in bytes.
        socklen_t len = 0;
        if (getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, nullptr, &len) < 0)
                return -errno;

        Owned<uint32_t, free> groups;
        if (len > 0) {
                // Rounds the byte count up to whole 32-bit words: len = 6 gives (6 + 3) / 4 = 2.
                groups.reset(static_cast<uint32_t *>(
                        calloc((len + sizeof(uint32_t) - 1) / sizeof(uint32_t), sizeof(uint32_t))));
                if (!groups)
                        return -ENOMEM;

                socklen_t len2 = len;
                if (getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, groups.get(), &len2) < 0)
                        return -errno;
                // Memberships changed in between: the map read does not match its size.
                if (len2 != len)
                        return -EIO;
        }

        // The length handed out is in bytes, not in words. Either output may be NULL; a bitmap
        // nobody takes is freed on return.
        if (ret_len)
                *ret_len = len;
        if (ret_groups)
                *ret_groups = TAKE_PTR(groups);
        return 0;
}

// The path under /proc leads to the inode behind the descriptor, and is short however long the
// socket's own path may be.
int connect_unix_inode(int fd, int inode_fd) {
        assert_se(fd >= 0);
        assert_se(inode_fd >= 0);

        auto p = format_proc_fd_path(inode_fd);
        return connect_unix_path_simple(fd, p);
}

int connect_unix_path(int fd, int dir_fd, const char *path) {
        assert_se(fd >= 0);
        assert_se(dir_fd == AT_FDCWD || dir_fd >= 0);

        // Without a path dir_fd is the socket inode itself. It must then be a real descriptor:
        // AT_FDCWD is negative and fails the assertion in connect_unix_inode().
        if (!path)
                return connect_unix_inode(fd, dir_fd);

        // A leading NUL in sun_path would select the abstract namespace instead of a file.
        if (path[0] == 0)
                return -EINVAL;

        union sockaddr_union sa;
        // connect() takes no directory descriptor, so only paths based on the working directory
        // can go straight to it. 107 characters still fit with the NUL; 108 take the route below.
        if (dir_fd == AT_FDCWD && strlen(path) < sizeof(sa.un.sun_path))
                return connect_unix_path_simple(fd, path);

        // O_PATH is needed because a socket inode can't be opened for reading or writing. inode_fd
        // stays open until connect() has returned.
        OwnedFd inode_fd(openat(dir_fd, path, O_PATH | O_CLOEXEC));
        if (!inode_fd)
                return -errno;

        return connect_unix_inode(fd, inode_fd.get());
}

// Returns 0 once the queue is empty, -ENOTTY for a socket that isn't listening, and -EBUSY when
// the iterations run out. Interrupted polls and failed accepts use up iterations too.
int flush_accept(int fd) {
        int b = 0;
        socklen_t l = sizeof(b);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &b, &l) < 0)
                return -errno;
        assert_se(l == sizeof(b));
        if (!b)
                return -ENOTTY;

        for (unsigned i = 0; i < FLUSH_ACCEPT_ITERATIONS_MAX; i++) {
                // Polling with a zero timeout keeps accept4() from waiting on an empty queue when
                // the listening socket is in blocking mode.
                int r = fd_wait_for_event(fd, POLLIN, 0);
                if (r == -EINTR)
                        continue;
                if (r <= 0)
                        return r;

                int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (cfd < 0) {
                        if (errno == EAGAIN)
                                return 0;
                        if (accept_error_is_transient(errno))
                                continue;
                        return -errno;
                }
                safe_close(cfd);
        }

        log_debug("Failed to flush connections within %u iterations.", FLUSH_ACCEPT_ITERATIONS_MAX);
        return -EBUSY;
}

// Returns the total bytes of the discarded messages, not their number.
ssize_t flush_mqueue(int fd) {
        struct mq_attr attr;
        if (mq_getattr(fd, &attr) < 0)
                return -errno;

        // mq_receive() refuses a buffer smaller than the queue's mq_msgsize, even if the waiting
        // message is short.
        OwnedStr buf{static_cast<char *>(malloc(static_cast<size_t>(attr.mq_msgsize)))};
        if (!buf)
                return -ENOMEM;

        ssize_t count = 0;
        for (;;) {
                int r = fd_wait_for_event(fd, POLLIN, 0);
                if (r == -EINTR)
                        continue;
                if (r < 0)
                        return r;
                if (r == 0)
                        return count;

                ssize_t l = mq_receive(fd, buf.get(), static_cast<size_t>(attr.mq_msgsize), nullptr);
                if (l < 0) {
                        if (errno == EINTR)
                                continue;
                        // Another reader may have taken the message after the poll; on a
                        // non-blocking queue that means it is drained.
                        if (errno == EAGAIN)
                                return count;
                        return -errno;
                }
                count += l;
        }
}
