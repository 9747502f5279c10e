// Socket addresses from their text forms (AF_UNIX, vsock, IP with interface, netlink) and listening
// sockets opened from them; server addresses with port, interface and name (InAddrFull); the identifier
// of a network namespace.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "in-addr-util.h"
#include "socket-util.h"

// One address of a remote server, owned by whoever holds the pointer.
typedef struct InAddrFull {
        int family; // AF_INET or AF_INET6
        InAddrUnion address;
        uint16_t port;               // host order, 0 for none
        int ifindex;                 // 0 for none
        char *server_name;           // NULL for none, never empty
        char *cached_address_string; // made by in_addr_full_to_string() on first use
} InAddrFull;

#ifdef __cplusplus
extern "C" {
#endif

// "/path" or "@abstract", "vsock:…", a bare port (the IPv6 any-address when the kernel has IPv6, else
// 0.0.0.0), "IPv4:port[%ifname]" or "[IPv6]:port[%ifname]". Type and protocol are 0. ret is written
// only on success. -EINVAL for bad text or a missing port, -ERANGE for a port above 65535, the
// errors of the AF_UNIX and vsock parsers (-ENAMETOOLONG for a path that does not fit) and of the
// interface lookup (-ENODEV).
int socket_address_parse(SocketAddress *ret, const char *s);
// The same, and -EAFNOSUPPORT (warned about) for an IPv6 address when the kernel has no IPv6.
int socket_address_parse_and_warn(SocketAddress *ret, const char *s);
// "FAMILY [GROUP]": a netlink family by name or number, and a multicast group mask (0 when missing).
// The record is AF_NETLINK, SOCK_RAW, protocol the family. -EINVAL, or the group parser's error.
int socket_address_parse_netlink(SocketAddress *ret, const char *s);
// Whether the text names the address for a socket of that type (a text that does not parse does not).
bool socket_address_is(const SocketAddress *a, const char *s, int type);
bool socket_address_is_netlink(const SocketAddress *a, const char *s);

// A new socket (flags or'ed into the type: SOCK_CLOEXEC, SOCK_NONBLOCK) bound to the address and, for
// types that accept connections, listening with backlog. A file-system AF_UNIX path gets its missing
// parents with directory_mode and the socket socket_mode; a stale socket inode left there is replaced,
// anything else at the path stays and gives -EADDRINUSE. label (NULL: none) is the SELinux context of
// the socket. Options that merely fail to apply (SO_REUSEPORT, free bind, transparent) are warned
// about. Returns the descriptor, the errors of socket_address_verify(), -EAFNOSUPPORT for IPv6 without
// kernel support, or -errno.
int socket_address_listen(const SocketAddress *a, int flags, int backlog, SocketAddressBindIPv6Only only,
                          const char *bind_to_device, bool reuse_port, bool free_bind, bool transparent,
                          mode_t directory_mode, mode_t socket_mode, const char *label);
// Parses address and listens on it with a socket of type, logging failures at error level and success
// at log_level. Returns the descriptor, or the error of parsing, listening or printing.
int make_socket_fd(int log_level, const char *address, int type, int flags);

// "ADDRESS[:PORT][%IFNAME][#NAME]" (IPv6 in brackets when a port follows). A port, interface and name
// are accepted only where their output is given; outputs are written only on success (0 and NULL for
// parts not present). Returns 0, -EINVAL, or the errors of the port parser and the interface lookup.
int in_addr_port_ifindex_name_from_string_auto(const char *s, int *ret_family, InAddrUnion *ret_address,
                                               uint16_t *ret_port, int *ret_ifindex, char **ret_server_name);

// A new record (an empty server name is none). Returns 0 or -ENOMEM.
int in_addr_full_new(int family, const InAddrUnion *a, uint16_t port, int ifindex, const char *server_name,
                     InAddrFull **ret);
// A record from text with port, interface and name all allowed. Returns 0 or the parser's errors.
int in_addr_full_new_from_string(const char *s, InAddrFull **ret);
// Returns NULL; NULL is accepted.
InAddrFull *in_addr_full_free(InAddrFull *a);
// Frees the n records and the array (NULL only with n 0).
void in_addr_full_array_free(InAddrFull *array[], size_t n);
// The record as text, kept in the record; NULL when it cannot be made.
const char *in_addr_full_to_string(InAddrFull *a);

// The identifier the caller's network namespace gives the namespace of netnsfd (negative: our own).
// Returns 0, -ENODATA when it has none, -ENXIO when the kernel answered without one, or the errors of
// opening the namespace and of the netlink request.
int netns_get_nsid(int netnsfd, uint32_t *ret);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedInAddrFull = Owned<InAddrFull, in_addr_full_free>;
#endif
