// Socket addresses from their text forms and listening sockets opened from them; server addresses
// with port, interface and name; the identifier of a network namespace.
#include "socket-address.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/net_namespace.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "mkdir.h"
#include "namespace-util.h"
#include "netlink-util.h"
#include "parse-util.h"
#include "selinux-util.h"
#include "string-util.h"
#include "time-util.h"
#include "vexmora/vx-netlink.h"

namespace {

// Records are compared and copied whole: every byte is cleared, which {} does only for a union's first
// member.
void clear(SocketAddress *a) {
        memset(a, 0, sizeof(*a));
}

void fill_ip(SocketAddress *a, int family, const InAddrUnion *address, uint16_t port, int ifindex) {
        clear(a);
        assert_se(sockaddr_set_in_addr(&a->sockaddr, family, address, port) >= 0);
        if (family == AF_INET) {
                a->size = sizeof(struct sockaddr_in);
                return;
        }
        a->sockaddr.in6.sin6_scope_id = ifindex;
        a->size = sizeof(struct sockaddr_in6);
}

// The file-system path of an AF_UNIX record, NUL-terminated: a record may fill sun_path without a NUL.
// Empty for other records.
struct UnixPath {
        char buf[sizeof(sockaddr_un::sun_path) + 1] = {};
        explicit UnixPath(const SocketAddress *a) {
                if (const char *p = socket_address_get_path(a))
                        memcpy(buf, p, strnlen(p, sizeof(a->sockaddr.un.sun_path)));
        }
        const char *get() const { return buf; }
        bool empty() const { return buf[0] == 0; }
};

// Binds to a file-system path with the socket's mode given by the umask; a socket inode left behind
// by an earlier listener is replaced, anything else at the path is kept.
int bind_unix_path(int fd, const SocketAddress *a, const char *path, mode_t directory_mode, mode_t socket_mode) {
        (void) mkdirat_parents_label(AT_FDCWD, path, directory_mode);

        mode_t old_umask = umask(~socket_mode & 0777);
        int r = mac_selinux_bind(fd, &a->sockaddr.sa, a->size);
        if (r == -EADDRINUSE && unlink_if_socket(path) >= 0)
                r = mac_selinux_bind(fd, &a->sockaddr.sa, a->size);
        umask(old_umask);
        return r;
}

int set_ip_options(int fd, int family, const char *bind_to_device, bool reuse_port, bool free_bind, bool transparent) {
        if (bind_to_device) {
                if (int r = socket_bind_to_ifname(fd, bind_to_device); r < 0)
                        return r;
        }
        if (reuse_port) {
                int one = 1;
                if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0)
                        log_warning_errno(errno, "SO_REUSEPORT failed: %m");
        }
        if (free_bind) {
                if (int r = socket_set_option(fd, family, IP_FREEBIND, IPV6_FREEBIND, true); r < 0)
                        log_warning_errno(r, "IP_FREEBIND/IPV6_FREEBIND failed: %m");
        }
        if (transparent) {
                if (int r = socket_set_option(fd, family, IP_TRANSPARENT, IPV6_TRANSPARENT, true); r < 0)
                        log_warning_errno(r, "IP_TRANSPARENT/IPV6_TRANSPARENT failed: %m");
        }
        return 0;
}

} // namespace

int socket_address_parse(SocketAddress *ret, const char *s) {
        assert_se(ret);
        assert_se(s);

        SocketAddress a;
        int r = socket_address_parse_unix(&a, s);
        if (r == -EPROTO)
                r = socket_address_parse_vsock(&a, s);
        if (r != -EPROTO) {
                if (r < 0)
                        return r;
                *ret = a;
                return 0;
        }

        uint16_t port;
        r = parse_ip_port(s, &port);
        if (r == -ERANGE)
                return r;
        if (r >= 0) {
                // A bare port: every address, IPv4 too when IPv6 is there (unless the socket says otherwise).
                InAddrUnion any = {.bytes = {}};
                fill_ip(&a, socket_ipv6_is_supported() ? AF_INET6 : AF_INET, &any, port, 0);
                *ret = a;
                return 0;
        }

        int family, ifindex;
        InAddrUnion address;
        r = in_addr_port_ifindex_name_from_string_auto(s, &family, &address, &port, &ifindex, nullptr);
        if (r < 0)
                return r;
        if (port == 0)
                return -EINVAL;
        fill_ip(&a, family, &address, port, ifindex);
        *ret = a;
        return 0;
}

int socket_address_parse_and_warn(SocketAddress *ret, const char *s) {
        assert_se(ret);
        assert_se(s);

        SocketAddress a;
        if (int r = socket_address_parse(&a, s); r < 0)
                return r;
        if (a.sockaddr.sa.sa_family == AF_INET6 && !socket_ipv6_is_supported()) {
                log_warning("Binding to IPv6 address not available since kernel does not support IPv6.");
                return -EAFNOSUPPORT;
        }
        *ret = a;
        return 0;
}

int socket_address_parse_netlink(SocketAddress *ret, const char *s) {
        assert_se(ret);
        assert_se(s);

        OwnedStr word;
        const char *p = s;
        int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
        if (r < 0)
                return r;
        if (r == 0)
                return -EINVAL;

        int family = netlink_family_from_string(word.get());
        if (family < 0)
                return -EINVAL;

        unsigned group = 0;
        if (!isempty(p)) {
                if (r = safe_atou_full(p, 0, &group); r < 0)
                        return r;
        }

        SocketAddress a;
        clear(&a);
        a.sockaddr.nl.nl_family = AF_NETLINK;
        a.sockaddr.nl.nl_groups = group;
        a.size = sizeof(struct sockaddr_nl);
        a.type = SOCK_RAW;
        a.protocol = family;
        *ret = a;
        return 0;
}

bool socket_address_is(const SocketAddress *a, const char *s, int type) {
        assert_se(a);
        assert_se(s);

        SocketAddress b;
        if (socket_address_parse(&b, s) < 0)
                return false;
        b.type = type;
        return socket_address_equal(a, &b);
}

bool socket_address_is_netlink(const SocketAddress *a, const char *s) {
        assert_se(a);
        assert_se(s);

        SocketAddress b;
        if (socket_address_parse_netlink(&b, s) < 0)
                return false;
        return socket_address_equal(a, &b);
}

int socket_address_listen(const SocketAddress *a, int flags, int backlog, SocketAddressBindIPv6Only only,
                          const char *bind_to_device, bool reuse_port, bool free_bind, bool transparent,
                          mode_t directory_mode, mode_t socket_mode, const char *label) {
        assert_se(a);

        if (int r = socket_address_verify(a, true); r < 0)
                return r;
        int family = a->sockaddr.sa.sa_family;
        if (family == AF_INET6 && !socket_ipv6_is_supported())
                return -EAFNOSUPPORT;

        OwnedFd fd;
        if (label) {
                if (int r = mac_selinux_create_socket_prepare(label); r < 0)
                        return r;
                fd.reset(socket(family, a->type | flags, a->protocol));
                mac_selinux_create_socket_clear();
        } else
                fd.reset(socket(family, a->type | flags, a->protocol));
        if (!fd)
                return -errno;

        if (family == AF_INET6 && only != SOCKET_ADDRESS_DEFAULT) {
                int v = only == SOCKET_ADDRESS_IPV6_ONLY;
                if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof(v)) < 0)
                        return -errno;
        }
        if (IN_SET(family, AF_INET, AF_INET6)) {
                if (int r = set_ip_options(fd.get(), family, bind_to_device, reuse_port, free_bind, transparent); r < 0)
                        return r;
        }
        int one = 1;
        if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
                return -errno;

        UnixPath path{a};
        if (!path.empty()) {
                if (int r = bind_unix_path(fd.get(), a, path.get(), directory_mode, socket_mode); r < 0)
                        return r;
        } else if (bind(fd.get(), &a->sockaddr.sa, a->size) < 0)
                return -errno;

        if (socket_address_can_accept(a) && listen(fd.get(), backlog) < 0)
                return -errno;
        if (!path.empty())
                (void) touch_file(path.get(), false, USEC_INFINITY, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                  MODE_INVALID);

        return TAKE_FD(fd);
}

int make_socket_fd(int log_level, const char *address, int type, int flags) {
        assert_se(address);

        SocketAddress a;
        if (int r = socket_address_parse(&a, address); r < 0)
                return log_error_errno(r, "Failed to parse socket address \"%s\": %m", address);
        a.type = type;

        int r = socket_address_listen(&a, type | flags, INT_MAX, SOCKET_ADDRESS_DEFAULT, nullptr, false, false, false,
                                      0755, 0644, nullptr);
        OwnedFd fd{r};
        if (fd && log_get_max_level() < LOG_PRI(log_level))
                return TAKE_FD(fd);

        OwnedStr p;
        if (int k = socket_address_print(&a, p.put()); k < 0)
                return log_error_errno(k, "socket_address_print(): %m");
        if (r < 0)
                return log_error_errno(r, "Failed to listen on %s: %m", p.get());
        log_full(log_level, "Listening on %s", p.get());
        return TAKE_FD(fd);
}

int in_addr_port_ifindex_name_from_string_auto(const char *s, int *ret_family, InAddrUnion *ret_address,
                                               uint16_t *ret_port, int *ret_ifindex, char **ret_server_name) {
        assert_se(s);
        assert_se(ret_family);
        assert_se(ret_address);

        // Split from the right: "#name", then "%interface", then the port.
        // A copy of our own, cut in place as each part is taken off.
        OwnedStr rest{strdup(s)};
        if (!rest)
                return -ENOMEM;
        OwnedStr name;
        if (char *m = strchr(rest.get(), '#')) {
                if (!ret_server_name || m[1] == 0)
                        return -EINVAL;
                name.reset(strdup(m + 1));
                if (!name)
                        return -ENOMEM;
                *m = 0;
        }

        int ifindex = 0;
        if (char *m = strchr(rest.get(), '%')) {
                const char *ifname = m + 1;
                if (!ret_ifindex || !ifname_valid_full(ifname, IFNAME_VALID_ALTNAME | IFNAME_VALID_IFINDEX))
                        return -EINVAL;
                ifindex = rtnl_resolve_ifname_full(nullptr, _RESOLVE_IFNAME_ALL, ifname, nullptr, nullptr);
                if (ifindex < 0)
                        return ifindex;
                *m = 0;
        }

        int family;
        InAddrUnion address;
        uint16_t port = 0;
        char *text = rest.get();
        char *colon = strrchr(text, ':');
        if (!colon) {
                family = AF_INET;
                if (int r = in_addr_from_string(family, text, &address); r < 0)
                        return r;
        } else if (text[0] == '[') {
                if (colon - text < 2 || colon[-1] != ']' || !ret_port)
                        return -EINVAL;
                if (int r = parse_ip_port(colon + 1, &port); r < 0)
                        return r;
                family = AF_INET6;
                colon[-1] = 0;
                if (int r = in_addr_from_string(family, text + 1, &address); r < 0)
                        return r;
        } else if (in_addr_from_string(AF_INET6, text, &address) >= 0)
                family = AF_INET6;
        else {
                if (!ret_port)
                        return -EINVAL;
                family = AF_INET;
                *colon = 0;
                if (int r = in_addr_from_string(family, text, &address); r < 0)
                        return r;
                if (int r = parse_ip_port(colon + 1, &port); r < 0)
                        return r;
        }

        *ret_family = family;
        *ret_address = address;
        if (ret_port)
                *ret_port = port;
        if (ret_ifindex)
                *ret_ifindex = ifindex;
        if (ret_server_name)
                *ret_server_name = TAKE_PTR(name);
        return 0;
}

int in_addr_full_new(int family, const InAddrUnion *a, uint16_t port, int ifindex, const char *server_name,
                     InAddrFull **ret) {
        assert_se(a);
        assert_se(ret);

        OwnedStr name;
        if (!isempty(server_name)) {
                name.reset(strdup(server_name));
                if (!name)
                        return -ENOMEM;
        }
        auto *x = static_cast<InAddrFull *>(malloc(sizeof(InAddrFull)));
        if (!x)
                return -ENOMEM;
        *x = InAddrFull{
                .family = family,
                .address = *a,
                .port = port,
                .ifindex = ifindex,
                .server_name = TAKE_PTR(name),
                .cached_address_string = nullptr,
        };
        *ret = x;
        return 0;
}

int in_addr_full_new_from_string(const char *s, InAddrFull **ret) {
        assert_se(s);
        assert_se(ret);

        int family, ifindex;
        InAddrUnion a;
        uint16_t port;
        OwnedStr name;
        if (int r = in_addr_port_ifindex_name_from_string_auto(s, &family, &a, &port, &ifindex, name.put()); r < 0)
                return r;
        return in_addr_full_new(family, &a, port, ifindex, name.get(), ret);
}

InAddrFull *in_addr_full_free(InAddrFull *a) {
        if (!a)
                return nullptr;
        free(a->server_name);
        free(a->cached_address_string);
        free(a);
        return nullptr;
}

void in_addr_full_array_free(InAddrFull *array[], size_t n) {
        assert_se(array || n == 0);

        for (size_t i = 0; i < n; i++)
                in_addr_full_free(array[i]);
        free(array);
}

const char *in_addr_full_to_string(InAddrFull *a) {
        assert_se(a);

        if (!a->cached_address_string)
                (void) in_addr_port_ifindex_name_to_string(a->family, &a->address, a->port, a->ifindex, a->server_name,
                                                           &a->cached_address_string);
        return a->cached_address_string;
}

int netns_get_nsid(int netnsfd, uint32_t *ret) {
        OwnedFd own;
        if (netnsfd < 0) {
                if (int r = namespace_open(0, nullptr, nullptr, own.put(), nullptr, nullptr); r < 0)
                        return r;
                netnsfd = own.get();
        }

        OwnedNetlink rtnl;
        if (int r = vx_netlink_open(rtnl.put()); r < 0)
                return r;
        OwnedNetlinkMessage req;
        if (int r = vx_rtnl_message_new_nsid(rtnl.get(), req.put(), RTM_GETNSID); r < 0)
                return r;
        if (int r = vx_netlink_message_append_s32(req.get(), NETNSA_FD, netnsfd); r < 0)
                return r;
        OwnedNetlinkMessage reply;
        if (int r = vx_netlink_call(rtnl.get(), req.get(), 0, reply.put()); r < 0)
                return r;

        for (vx_netlink_message *m = reply.get(); m; m = vx_netlink_message_next(m)) {
                if (int r = vx_netlink_message_get_errno(m); r < 0)
                        return r;
                uint16_t type;
                if (int r = vx_netlink_message_get_type(m, &type); r < 0)
                        return r;
                if (type != RTM_NEWNSID)
                        continue;

                uint32_t u;
                if (int r = vx_netlink_message_read_u32(m, NETNSA_NSID, &u); r < 0)
                        return r;
                if (u == UINT32_MAX) // not assigned
                        return -ENODATA;
                if (ret)
                        *ret = u;
                return 0;
        }
        return -ENXIO;
}
