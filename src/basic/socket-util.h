// Sockets: address records, AF_UNIX paths, socket options and peer credentials, descriptor passing.
#pragma once

#include <errno.h>
#include <linux/netlink.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include "in-addr-util.h"
#include "macro.h"

// The C library's headers may predate the pidfd socket options. The values below are those of the
// kernel's generic socket numbering, which x86-64 and arm64 use: the option numbered right before
// them pins that numbering, so an architecture with a table of its own fails to build instead of
// using a wrong number.
#ifndef SO_PASSPIDFD
static_assert(SO_RCVMARK == 75, "this architecture numbers its socket options itself");
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
static_assert(SO_RCVMARK == 75, "this architecture numbers its socket options itself");
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

// The most descriptors the kernel accepts in one message.
#define SCM_MAX_FD 253

// Any address the kernel may hand back fits.
union sockaddr_union {
        struct sockaddr sa;
        struct sockaddr_un un;
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
        struct sockaddr_nl nl;
        struct sockaddr_vm vm;
        struct sockaddr_storage storage;
        uint8_t bytes[sizeof(struct sockaddr_storage)];
};
static_assert(sizeof(union sockaddr_union) == sizeof(struct sockaddr_storage),
              "sockaddr_union must be exactly as large as sockaddr_storage");

// An address with the type and protocol of the socket it is for. Plain value: copy it freely.
typedef struct SocketAddress {
        union sockaddr_union sockaddr;
        socklen_t size; // the meaningful bytes of sockaddr, as bind()/connect() take them
        int type;       // SOCK_STREAM, SOCK_DGRAM, …, or 0 when not specified
        int protocol;   // for AF_NETLINK the netlink family; 0 for the default
} SocketAddress;

typedef enum SocketAddressBindIPv6Only {
        SOCKET_ADDRESS_DEFAULT,
        SOCKET_ADDRESS_BOTH,
        SOCKET_ADDRESS_IPV6_ONLY,
        _SOCKET_ADDRESS_BIND_IPV6_ONLY_MAX,
        _SOCKET_ADDRESS_BIND_IPV6_ONLY_INVALID = -EINVAL,
} SocketAddressBindIPv6Only;

typedef enum IfnameValidFlags : unsigned {
        IFNAME_VALID_ALTNAME = 1 << 0,  // up to 127 characters, as alternative names may have
        IFNAME_VALID_IFINDEX = 1 << 1,  // a text that parses as an interface index
        IFNAME_VALID_RESERVED = 1 << 2, // "all" and "default"
        _IFNAME_VALID_ALL = IFNAME_VALID_ALTNAME | IFNAME_VALID_IFINDEX | IFNAME_VALID_RESERVED,
} IfnameValidFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(IfnameValidFlags)

extern "C" {
#endif

// ---- Name tables ----

// "Stream", "Datagram", "Raw", "ReliableDatagram", "SequentialPacket", "DatagramCongestionControl";
// NULL for 0 and anything outside 1..6. _from_string: the SOCK_* value, or -EINVAL.
const char *socket_address_type_to_string(int t) _const_;
int socket_address_type_from_string(const char *s) _pure_;
// "default", "both", "ipv6-only"; _from_string gives -EINVAL for anything else.
const char *socket_address_bind_ipv6_only_to_string(SocketAddressBindIPv6Only b) _const_;
SocketAddressBindIPv6Only socket_address_bind_ipv6_only_from_string(const char *s) _pure_;
// A boolean (true "ipv6-only", false "both") or one of the names; -EINVAL otherwise.
SocketAddressBindIPv6Only socket_address_bind_ipv6_only_or_bool_from_string(const char *s);
// The name of a netlink family, or its number when it has none. -ERANGE for a negative value, -ENOMEM.
int netlink_family_to_string_alloc(int protocol, char **ret);
// The family by name or by number (any base); -EINVAL otherwise.
int netlink_family_from_string(const char *s);
// The name of an IP type-of-service value, or its number. -ERANGE outside 0..255, -ENOMEM.
int ip_tos_to_string_alloc(int tos, char **ret);
// The value by name or number below 256; -EINVAL otherwise.
int ip_tos_from_string(const char *s);

// ---- Address records ----

// 0 when the address is well-formed for its family and type, -EINVAL when not, -EAFNOSUPPORT for
// families other than AF_INET, AF_INET6, AF_UNIX, AF_NETLINK and AF_VSOCK. strict checks that a
// file-system AF_UNIX path takes exactly its bytes and its NUL.
int socket_address_verify(const SocketAddress *a, bool strict) _pure_;
// Whether sockets of the record's type accept connections.
bool socket_address_can_accept(const SocketAddress *a) _pure_;
// The file-system path inside the record; NULL for abstract names and other families.
const char *socket_address_get_path(const SocketAddress *a);
// Whether both records name the same socket (AF_UNIX paths also when they are the same inode).
bool socket_address_equal(const SocketAddress *a, const SocketAddress *b);
// Whether fd is a socket bound to the address, of the record's type (and protocol, when set).
bool socket_address_matches_fd(const SocketAddress *a, int fd);
// The address as text. The errors of socket_address_verify(), or -ENOMEM.
int socket_address_print(const SocketAddress *a, char **ret);
// "/path" or "@abstract". -EPROTO for text of another form, the errors of sockaddr_un_set_path().
int socket_address_parse_unix(SocketAddress *ret_address, const char *s);
// "vsock[-dgram|-seqpacket|-stream]:CID:PORT" (an empty CID means any). -EPROTO without such a
// prefix, -EINVAL for a missing port, or the errors of the CID and port parsers.
int socket_address_parse_vsock(SocketAddress *ret_address, const char *s);
// A vsock port; VMADDR_PORT_ANY and malformed text give -EINVAL.
int vsock_parse_port(const char *s, unsigned *ret);
// A vsock CID: "hypervisor", "local", "host" or a number; -EINVAL or -ERANGE otherwise.
int vsock_parse_cid(const char *s, unsigned *ret);
// The CID of this machine from /dev/vsock (ret optional: then only whether it can be asked). -errno.
int vsock_get_local_cid(unsigned *ret);

// ---- Raw addresses ----

// The address as text ("1.2.3.4:80", "[fe80::1]:22%eth0", "@abstract", "vsock:2:1234", …).
// translate_ipv6 prints IPv4-mapped IPv6 addresses as IPv4. -EOPNOTSUPP for other families, -ENOMEM.
int sockaddr_pretty(const struct sockaddr *sa, socklen_t salen, bool translate_ipv6, bool include_port, char **ret);
// The peer's address as text; for AF_UNIX "PID %i/UID %u" of its credentials. -errno.
int getpeername_pretty(int fd, bool include_port, char **ret);
// The socket's own address as text. -errno.
int getsockname_pretty(int fd, char **ret);
// The host name of the address, else its text. -ENOMEM.
int socknameinfo_pretty(const struct sockaddr *sa, socklen_t salen, char **ret);
// The port (vsock: the vsock port) in host order; -EAFNOSUPPORT for other families.
int sockaddr_port(const struct sockaddr *sa, unsigned *ret_port);
// The IP address inside an AF_INET or AF_INET6 structure; NULL otherwise.
const void *sockaddr_in_addr(const struct sockaddr *sa);
// Fills u with an AF_INET or AF_INET6 address and port (host order). -EAFNOSUPPORT otherwise.
int sockaddr_set_in_addr(union sockaddr_union *u, int family, const InAddrUnion *a, uint16_t port);
// Same family and address (vsock: CID); ports are not compared.
bool sockaddr_equal(const union sockaddr_union *a, const union sockaddr_union *b);

// Fills ret from "/path" (file-system socket) or "@name" (abstract socket) and returns the
// address length for bind()/connect(). -EINVAL for a path shorter than 2 bytes, one that starts
// with neither "/" nor "@", or an abstract name that is too long; -ENAMETOOLONG for a
// file-system path that does not fit (connect_unix_path() can still reach it).
int sockaddr_un_set_path(struct sockaddr_un *ret, const char *path);
// Removes the file-system socket of the address: 1 removed, 0 for abstract or unnamed addresses,
// -EPROTOTYPE for another family, -errno.
int sockaddr_un_unlink(const struct sockaddr_un *sa);

// ---- Interface names ----

// Printable ASCII except "%", "/" and ":".
bool ifname_valid_char(char c) _const_;
// Whether p is usable as an interface name under the flags.
bool ifname_valid_full(const char *p, IfnameValidFlags flags) _pure_;
// Non-empty, at most 15 characters, printable ASCII and space.
bool address_label_valid(const char *p) _pure_;

// Whether the kernel offers IPv6 (/proc/net/if_inet6 exists); a definite answer is cached.
bool socket_ipv6_is_supported(void);

// ---- Socket options ----

// Set SO_SNDBUF / SO_RCVBUF to n, forcing it past the kernel's limit when privileged. With increase,
// an already larger buffer is kept. Returns 0 when nothing had to change, 1 when it was set,
// -ERANGE for n above INT_MAX, or -errno.
int fd_set_sndbuf(int fd, size_t n, bool increase);
int fd_set_rcvbuf(int fd, size_t n, bool increase);
// The size of the next datagram waiting on fd (0 when there is none). -errno.
int next_datagram_size_fd(int fd);

// The address family of the socket (SO_DOMAIN). -errno.
int socket_get_family(int fd);
// The per-family options; af AF_UNSPEC asks the socket. -EAFNOSUPPORT for families without the
// option, -errno.
int socket_set_option(int fd, int af, int opt_ipv4, int opt_ipv6, int val);
int socket_set_recvpktinfo(int fd, int af, bool b);
int socket_set_unicast_if(int fd, int af, int ifindex);
// The path MTU; -EINVAL for a value the kernel should not report, -EIO for a short reply.
int socket_get_mtu(int fd, int af, size_t *ret);

// Binds the socket to an interface; a NULL name (index ≤ 0) removes the binding. -errno.
int socket_bind_to_ifname(int fd, const char *ifname);
int socket_bind_to_ifindex(int fd, int ifindex);
// A new socket for network-device ioctls, owned by the caller. -errno.
int socket_ioctl_fd(void);

// ---- Peer identity (AF_UNIX) ----

// The peer's credentials. -ENODATA when the kernel withholds the PID, -EIO for a short reply.
int getpeercred(int fd, struct ucred *ucred);
// The peer's security label. -EOPNOTSUPP for an empty one, -ENOMEM, -errno.
int getpeersec(int fd, char **ret);
// The number of supplementary groups of the peer, with the array in *ret. -ENOMEM, -errno.
int getpeergroups(int fd, gid_t **ret);
// A pidfd of the peer, owned by the caller. -EIO for a short reply, -errno.
int getpeerpidfd(int fd);
// The netlink multicast memberships as a bit map (both outputs optional). -EIO when it changed
// between asking its size and reading it, -ENOMEM, -errno.
int netlink_socket_get_multicast_groups(int fd, size_t *ret_len, uint32_t **ret_groups);

// ---- Connecting and draining ----

// Connects an AF_UNIX socket to the socket inode at path, relative to dir_fd (or AT_FDCWD).
// A NULL path means dir_fd is an O_PATH descriptor of the inode. Returns 0, -EINVAL for an empty
// path, or -errno (-EPROTOTYPE when the socket types differ).
int connect_unix_path(int fd, int dir_fd, const char *path);
// Connects an AF_UNIX socket to the socket inode behind an O_PATH descriptor.
int connect_unix_inode(int fd, int inode_fd);

// Accepts and closes every pending connection. -ENOTTY when fd is not listening, -EBUSY when
// connections keep coming, -errno.
int flush_accept(int fd);
// Throws away every message of a POSIX message queue; returns the bytes dropped, or -errno.
ssize_t flush_mqueue(int fd);

// ---- Descriptor passing ----

// Send descriptors (SCM_RIGHTS) and data; never raise SIGPIPE. Return the bytes sent, -E2BIG for
// more than SCM_MAX_FD descriptors, -EINVAL when there is nothing to send, -ENOMEM, -errno.
ssize_t send_many_fds_iov_sa(int transport_fd, int *fds_array, size_t n_fds_array, const struct iovec *iov,
                             size_t iovlen, const struct sockaddr *sa, socklen_t len, int flags);
ssize_t send_one_fd_iov_sa(int transport_fd, int fd, const struct iovec *iov, size_t iovlen, const struct sockaddr *sa,
                           socklen_t len, int flags);
int send_one_fd_sa(int transport_fd, int fd, const struct sockaddr *sa, socklen_t len, int flags);

// recvmsg() that never leaves a truncated message's descriptors open: -ECHRNG when the control
// data did not fit, -EXFULL when the data did not (not with MSG_PEEK). Returns the bytes received.
ssize_t recvmsg_safe(int sockfd, struct msghdr *msg, int flags);
// Receives at most one descriptor (close-on-exec) and data: returns the bytes received with the
// descriptor, or -EBADF for a data-only message, in *ret_fd. -EIO for an empty message without
// descriptor, -ECHRNG for a message with several, the errors of recvmsg_safe().
ssize_t receive_one_fd_iov(int transport_fd, struct iovec *iov, size_t iovlen, int flags, int *ret_fd);
// The one descriptor of a message without data, or the errors above.
int receive_one_fd(int transport_fd, int flags);
// Receives any number of descriptors (close-on-exec) into a new array, and data; the array is NULL
// for a data-only message. -EIO for an empty message, -ENOMEM, the errors of recvmsg_safe().
ssize_t receive_many_fds_iov(int transport_fd, struct iovec *iov, size_t iovlen, int **ret_fds_array,
                             size_t *ret_n_fds_array, int flags);
int receive_many_fds(int transport_fd, int **ret_fds_array, size_t *ret_n_fds_array, int flags);

// The first control message of that level and type, of exactly length (any with (socklen_t) -1).
struct cmsghdr *cmsg_find(struct msghdr *mh, int level, int type, socklen_t length);
// Copies the payload of a message of exactly buf_len bytes into buf, whatever its alignment;
// returns buf, or NULL when there is none.
void *cmsg_find_and_copy_data(struct msghdr *mh, int level, int type, void *buf, size_t buf_len);

#ifdef __cplusplus
}

static inline bool ifname_valid(const char *p) {
        return ifname_valid_full(p, IfnameValidFlags(0));
}
static inline int send_one_fd(int transport_fd, int fd, int flags) {
        return send_one_fd_sa(transport_fd, fd, nullptr, 0, flags);
}
// A close-on-exec pair of connected local datagram sockets: 0 or -errno.
static inline int socketpair_dgram(int ret[2]) {
        return socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ret) < 0 ? -errno : 0;
}
#endif
