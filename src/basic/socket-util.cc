// Sockets: address records, their text forms, AF_UNIX paths and interface names.
#include "socket-util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "alloc-util.h"
#include "escape.h"
#include "fd-util.h"
#include "format-ifname.h"
#include "log.h"
#include "macro.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Number of bytes ahead of the name in an AF_UNIX record. A record's size minus this is the length
// of its name, so a size equal to it means the socket has no name at all.
constexpr socklen_t SUN_PATH_OFFSET = offsetof(struct sockaddr_un, sun_path);
constexpr size_t SUN_PATH_SIZE = sizeof((static_cast<struct sockaddr_un *>(nullptr))->sun_path);

// Indexed by the SOCK_* value itself, so the order must follow those constants. Slot 0 is empty
// because 0 stands for "type not given" in an address record.
constexpr const char *socket_address_type_table[] = {
        nullptr, "Stream", "Datagram", "Raw", "ReliableDatagram", "SequentialPacket", "DatagramCongestionControl",
};

constexpr const char *socket_address_bind_ipv6_only_table[] = {"default", "both", "ipv6-only"};

// The index is the netlink protocol number. Empty slots keep the later names in place: "generic"
// must sit at 16, whatever is missing before it.
constexpr const char *netlink_family_table[] = {
        "route",   nullptr,          nullptr,   "firewall",   "inet-diag",     "nflog",     "xfrm",
        "selinux", "iscsi",          "audit",   "fib-lookup", "connector",     "netfilter", "ip6-fw",
        "dnrtmsg", "kobject-uevent", "generic", nullptr,      "scsitransport", "ecryptfs",  "rdma",
};
// A dropped or doubled slot would silently shift the names after it to wrong numbers; the length
// check turns such a slip into a build error.
static_assert(ELEMENTSOF(netlink_family_table) == 21);

// Indexed by the TOS byte value. The named values are single bits (2, 4, 8, 16), hence the gaps
// between them.
constexpr const char *ip_tos_table[] = {
        nullptr, nullptr, "low-cost", nullptr, "reliability", nullptr, nullptr, nullptr,     "throughput",
        nullptr, nullptr, nullptr,    nullptr, nullptr,       nullptr, nullptr, "low-delay",
};
static_assert(ELEMENTSOF(ip_tos_table) == 17);

// Unknown until the first definite answer.
std::atomic<int> ipv6_supported_cache = -1;

// The name of slot i, or its number.
int table_name_or_number(const char *const *table, size_t n, int i, char **ret) {
        // The cast turns a negative i into a huge index, so one comparison rejects both ends of
        // the range. An empty slot gives a null name as well and takes the number branch.
        const char *name = static_cast<size_t>(i) < n ? table[i] : nullptr;
        char *s = nullptr;
        if (name)
                s = strdup(name);
        else if (asprintf(&s, "%i", i) < 0)
                s = nullptr;
        // Both the strdup() and the asprintf() failure arrive here as null; asprintf() leaves its
        // pointer undefined on error, which is why it is reset above.
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// The file-system path of an AF_UNIX record as a NUL-terminated string, even when it fills sun_path.
struct UnixPath {
        // One byte larger than sun_path, so a path that uses the whole field still has room for
        // its terminator.
        char buf[SUN_PATH_SIZE + 1];
        explicit UnixPath(const struct sockaddr_un &un) {
                // strnlen() stops at the end of the field, since a full sun_path holds no NUL to
                // stop at.
                size_t n = strnlen(un.sun_path, SUN_PATH_SIZE);
                memcpy(buf, un.sun_path, n);
                buf[n] = 0;
        }
};

// Looks at the first name byte alone and ignores the size. A zeroed record without a name
// therefore also counts as abstract, and callers that care must check the size first.
bool unix_record_is_abstract(const SocketAddress *a) {
        return a->sockaddr.un.sun_path[0] == 0;
}

// Needs salen to be at least SUN_PATH_OFFSET, as the subtraction is unsigned. The three outcomes
// are "<unnamed>", "@name" for the abstract namespace and the plain path; unprintable bytes are
// escaped in the last two.
int sockaddr_pretty_unix(const struct sockaddr_un *un, socklen_t salen, char **ret) {
        // A length the kernel reported past the structure adds only its appended NUL.
        size_t n = std::min<size_t>(salen - SUN_PATH_OFFSET, SUN_PATH_SIZE);
        const char *path = un->sun_path;
        char *p;

        // The length is tested before path[0] is read, because with n == 0 the name bytes are not
        // part of the address.
        if (n == 0 || (path[0] == 0 && n == 1))
                p = strdup("<unnamed>");
        else if (path[0] == 0) {
                // An abstract name is bounded by its length and may contain NULs, so the whole of
                // n - 1 bytes is escaped instead of stopping at the first zero. The leading NUL is
                // shown as "@".
                OwnedStr e{cescape_length(path + 1, n - 1)};
                p = e ? strjoin("@", e.get()) : nullptr;
        } else {
                // The size of a path record normally counts the terminator. One is dropped here so
                // that it does not show up as an escaped byte at the end of the text.
                if (path[n - 1] == 0)
                        n--;
                p = cescape_length(path, n);
        }
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

int format_in4(const uint8_t *a, bool include_port, uint16_t port, char **ret) {
        int r = include_port ? asprintf(ret, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port)
                             : asprintf(ret, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return r < 0 ? -ENOMEM : 0;
}

int sockaddr_pretty_in6(const struct sockaddr_in6 *in6, bool translate_ipv6, bool include_port, char **ret) {
        const uint8_t *b = in6->sin6_addr.s6_addr;
        uint16_t port = be16toh(in6->sin6_port);

        if (translate_ipv6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
                return format_in4(b + 12, include_port, port, ret);

        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)))
                return -errno;

        // Starts out empty so that the format strings below can print it unconditionally. A scope
        // of 0 means no interface, and then both the "%" and the name vanish from the output.
        char ifname[IF_NAMESIZE] = "";
        if (in6->sin6_scope_id != 0)
                (void) format_ifname_full(static_cast<int>(in6->sin6_scope_id), FORMAT_IFNAME_NUMERIC_FALLBACK, ifname);
        const char *pct = in6->sin6_scope_id != 0 ? "%" : "";

        // The brackets keep the colons of the address apart from the one before the port. The
        // scope goes last: "[fe80::1]:80%eth0" with a port, "fe80::1%eth0" without.
        int r = include_port ? asprintf(ret, "[%s]:%u%s%s", text, port, pct, ifname)
                             : asprintf(ret, "%s%s%s", text, pct, ifname);
        return r < 0 ? -ENOMEM : 0;
}

// With a port, the wildcard CID is left empty, so any CID with port 1234 prints as "vsock::1234".
// socket_address_parse_vsock() reads an empty CID back as the wildcard.
int sockaddr_pretty_vsock(const struct sockaddr_vm *vm, bool include_port, char **ret) {
        int r;
        if (!include_port)
                r = asprintf(ret, "vsock:%u", vm->svm_cid);
        else if (vm->svm_cid == VMADDR_CID_ANY)
                r = asprintf(ret, "vsock::%u", vm->svm_port);
        else
                r = asprintf(ret, "vsock:%u:%u", vm->svm_cid, vm->svm_port);
        return r < 0 ? -ENOMEM : 0;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(socket_address_type, int, socket_address_type_table)
DEFINE_STRING_TABLE_LOOKUP(socket_address_bind_ipv6_only, SocketAddressBindIPv6Only,
                           socket_address_bind_ipv6_only_table)

SocketAddressBindIPv6Only socket_address_bind_ipv6_only_or_bool_from_string(const char *s) {
        // The boolean reading is tried first: a true value means IPv6 only, a false one means both
        // protocols. A negative result just means "not a boolean" and passes the text on to the
        // table names.
        int r = parse_boolean(s);
        if (r > 0)
                return SOCKET_ADDRESS_IPV6_ONLY;
        if (r == 0)
                return SOCKET_ADDRESS_BOTH;
        return socket_address_bind_ipv6_only_from_string(s);
}

int netlink_family_to_string_alloc(int protocol, char **ret) {
        assert_se(ret);
        // Negative numbers are refused here because table_name_or_number() would print them as if
        // they were valid. Unnamed protocols still succeed: 16 gives "generic", 17 gives "17". The
        // caller frees the string.
        if (protocol < 0)
                return -ERANGE;
        return table_name_or_number(netlink_family_table, ELEMENTSOF(netlink_family_table), protocol, ret);
}

int netlink_family_from_string(const char *s) {
        if (!s)
                return -EINVAL;
        // Names are matched before numbers. Passing the array size along matters, since the table
        // has null slots in the middle and no end marker.
        ssize_t i = string_table_lookup(netlink_family_table, ELEMENTSOF(netlink_family_table), s);
        if (i >= 0)
                return static_cast<int>(i);

        unsigned u;
        // Base 0 lets the prefix choose the radix, so "0x10" and "16" both mean 16. The INT_MAX
        // bound keeps the cast below from yielding a negative value, which callers would take for
        // an error.
        if (safe_atou_full(s, 0, &u) < 0 || u > INT_MAX)
                return -EINVAL;
        return static_cast<int>(u);
}

int ip_tos_to_string_alloc(int tos, char **ret) {
        assert_se(ret);
        // TOS is one byte in the IP header. Values in that range without a name come out as
        // digits: 16 gives "low-delay", 17 gives "17".
        if (tos < 0 || tos > 255)
                return -ERANGE;
        return table_name_or_number(ip_tos_table, ELEMENTSOF(ip_tos_table), tos, ret);
}

int ip_tos_from_string(const char *s) {
        if (!s)
                return -EINVAL;
        ssize_t i = string_table_lookup(ip_tos_table, ELEMENTSOF(ip_tos_table), s);
        if (i >= 0)
                return static_cast<int>(i);

        unsigned u;
        // Accepts the same 0 to 255 range that ip_tos_to_string_alloc() does, so its numeric
        // output can be parsed back.
        if (safe_atou_full(s, 0, &u) < 0 || u >= 256)
                return -EINVAL;
        return static_cast<int>(u);
}

// Checks that size, port and type fit the family; returns 0 or a negative errno. A type of 0
// passes in each family because parsing may leave it unset. The strict flag matters for AF_UNIX
// alone: it demands the exact size a well-formed path record has, while the lax form also takes
// what the kernel reports.
int socket_address_verify(const SocketAddress *a, bool strict) {
        assert_se(a);

        switch (a->sockaddr.sa.sa_family) {
        case AF_INET:
                if (a->size != sizeof(struct sockaddr_in) || a->sockaddr.in.sin_port == 0)
                        return -EINVAL;
                return IN_SET(a->type, 0, SOCK_STREAM, SOCK_DGRAM) ? 0 : -EINVAL;

        case AF_INET6:
                if (a->size != sizeof(struct sockaddr_in6) || a->sockaddr.in6.sin6_port == 0)
                        return -EINVAL;
                return IN_SET(a->type, 0, SOCK_STREAM, SOCK_DGRAM) ? 0 : -EINVAL;

        case AF_UNIX:
                // A size equal to the offset is allowed and denotes an unnamed socket; a smaller
                // one would not even cover the family field.
                if (a->size < SUN_PATH_OFFSET)
                        return -EINVAL;
                // The kernel may append a NUL to a path that fills sun_path.
                if (a->size > sizeof(struct sockaddr_un) + !strict)
                        return -EINVAL;

                // Unnamed and abstract records are exempt, as neither ends in a counted NUL. For a
                // path the size must be offset, text and terminator: "/run/x" is 6 characters, so
                // it needs SUN_PATH_OFFSET + 7. Without any NUL the path fills the field and the
                // size must be that of the whole structure.
                if (strict && a->size > SUN_PATH_OFFSET && !unix_record_is_abstract(a)) {
                        const char *e = static_cast<const char *>(memchr(a->sockaddr.un.sun_path, 0, SUN_PATH_SIZE));
                        socklen_t want = e ? SUN_PATH_OFFSET + static_cast<socklen_t>(e - a->sockaddr.un.sun_path) + 1
                                           : static_cast<socklen_t>(sizeof(struct sockaddr_un));
                        if (a->size != want)
                                return -EINVAL;
                }
                return IN_SET(a->type, 0, SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET) ? 0 : -EINVAL;

        case AF_NETLINK:
                if (a->size != sizeof(struct sockaddr_nl))
                        return -EINVAL;
                return IN_SET(a->type, 0, SOCK_DGRAM, SOCK_RAW) ? 0 : -EINVAL;

        case AF_VSOCK:
                if (a->size != sizeof(struct sockaddr_vm))
                        return -EINVAL;
                return IN_SET(a->type, 0, SOCK_STREAM, SOCK_DGRAM) ? 0 : -EINVAL;

        default:
                // A distinct code tells an unknown family apart from a known one with bad
                // contents, which gives -EINVAL.
                return -EAFNOSUPPORT;
        }
}

// Connection-oriented types are the ones accept() works on. A record whose type is still 0 yields
// false.
bool socket_address_can_accept(const SocketAddress *a) {
        assert_se(a);
        return IN_SET(a->type, SOCK_STREAM, SOCK_SEQPACKET);
}

// The result points into the record itself, so it must not outlive it or be freed. Null covers
// other families as well as abstract and unnamed sockets, which have no file behind them.
const char *socket_address_get_path(const SocketAddress *a) {
        assert_se(a);
        if (a->sockaddr.sa.sa_family != AF_UNIX || unix_record_is_abstract(a))
                return nullptr;
        return a->sockaddr.un.sun_path;
}

// Two records are equal when they name the same endpoint, not when their bytes agree. Invalid
// records equal nothing, not even themselves.
bool socket_address_equal(const SocketAddress *a, const SocketAddress *b) {
        assert_se(a);
        assert_se(b);

        if (socket_address_verify(a, false) < 0 || socket_address_verify(b, false) < 0)
                return false;
        if (a->type != b->type || a->sockaddr.sa.sa_family != b->sockaddr.sa.sa_family)
                return false;

        switch (a->sockaddr.sa.sa_family) {
        case AF_UNIX: {
                // Unnamed sockets have nothing to identify them by, so two of them never count as
                // equal.
                if (a->size <= SUN_PATH_OFFSET || b->size <= SUN_PATH_OFFSET)
                        return false;
                if (unix_record_is_abstract(a) != unix_record_is_abstract(b))
                        return false;
                // Length is part of an abstract name, so the sizes must agree before the bytes are
                // compared; the first test also keeps memcmp() within what both records claim to
                // hold.
                if (unix_record_is_abstract(a))
                        return a->size == b->size &&
                               memcmp(a->sockaddr.un.sun_path, b->sockaddr.un.sun_path, a->size - SUN_PATH_OFFSET) == 0;
                UnixPath pa(a->sockaddr.un), pb(b->sockaddr.un);
                // Different spellings can lead to the same socket file, so the inodes may decide
                // where the text differs. An error from the lookup is negative and counts as
                // unequal because of the "> 0".
                return path_equal_or_inode_same_full(pa.buf, pb.buf, 0) > 0;
        }
        case AF_INET:
                return a->sockaddr.in.sin_addr.s_addr == b->sockaddr.in.sin_addr.s_addr &&
                       a->sockaddr.in.sin_port == b->sockaddr.in.sin_port;
        case AF_INET6:
                return memcmp(&a->sockaddr.in6.sin6_addr, &b->sockaddr.in6.sin6_addr, sizeof(struct in6_addr)) == 0 &&
                       a->sockaddr.in6.sin6_port == b->sockaddr.in6.sin6_port;
        case AF_NETLINK:
                // The port id nl_pid is left out: records with the same protocol and groups match
                // whichever ids they carry.
                return a->protocol == b->protocol && a->sockaddr.nl.nl_groups == b->sockaddr.nl.nl_groups;
        case AF_VSOCK:
                return a->sockaddr.vm.svm_cid == b->sockaddr.vm.svm_cid &&
                       a->sockaddr.vm.svm_port == b->sockaddr.vm.svm_port;
        default:
                return false;
        }
}

// Rebuilds an address record from the live socket and hands it to socket_address_equal(). Family
// and type are compared first, and any failing system call means "no match" rather than an error.
bool socket_address_matches_fd(const SocketAddress *a, int fd) {
        assert_se(a);
        assert_se(fd >= 0);

        SocketAddress b = {};
        // getsockname() reads this as the buffer capacity and overwrites it with the real address
        // length, which the comparison later relies on.
        b.size = sizeof(b.sockaddr);
        if (getsockname(fd, &b.sockaddr.sa, &b.size) < 0)
                return false;
        if (b.sockaddr.sa.sa_family != a->sockaddr.sa.sa_family)
                return false;

        socklen_t l = sizeof(b.type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &b.type, &l) < 0 || l != sizeof(b.type) || b.type != a->type)
                return false;

        // A protocol of 0 in the record means no particular one is asked for, so the socket's own
        // is neither queried nor compared.
        if (a->protocol != 0) {
                l = sizeof(b.protocol);
                if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &b.protocol, &l) < 0 || l != sizeof(b.protocol) ||
                    b.protocol != a->protocol)
                        return false;
        }

        return socket_address_equal(a, &b);
}

// The lax check is used so that addresses filled in by the kernel can be printed too. On success
// the caller owns the string in *ret.
int socket_address_print(const SocketAddress *a, char **ret) {
        assert_se(a);
        assert_se(ret);

        if (int r = socket_address_verify(a, false); r < 0)
                return r;

        // sockaddr_pretty() has no netlink form, because the protocol lives in the address record
        // and not in the sockaddr. Netlink is therefore put together below, for example "route 5"
        // for protocol 0 and group mask 5.
        if (a->sockaddr.sa.sa_family != AF_NETLINK)
                return sockaddr_pretty(&a->sockaddr.sa, a->size, false, true, ret);

        OwnedStr family;
        if (int r = netlink_family_to_string_alloc(a->protocol, family.put()); r < 0)
                return r;
        if (asprintf(ret, "%s %u", family.get(), a->sockaddr.nl.nl_groups) < 0)
                return -ENOMEM;
        return 0;
}

int socket_address_parse_unix(SocketAddress *ret_address, const char *s) {
        assert_se(ret_address);
        assert_se(s);

        // -EPROTO says that the text is not of this kind at all, while errors from
        // sockaddr_un_set_path() say that it is but cannot be used.
        if (!IN_SET(s[0], '/', '@'))
                return -EPROTO;

        SocketAddress a = {};
        // A positive result is the address length, which becomes the size. Working on a local copy
        // leaves *ret_address untouched on failure, and the type stays 0 for the caller to fill
        // in.
        int r = sockaddr_un_set_path(&a.sockaddr.un, s);
        if (r < 0)
                return r;
        a.size = static_cast<socklen_t>(r);
        *ret_address = a;
        return 0;
}

// Accepts PREFIX[CID]:PORT. "vsock-stream:2:1234" gives a stream address with CID 2 and port 1234,
// while "vsock::1234" leaves the type at 0 and the CID at the wildcard. The result is written once
// everything has parsed.
int socket_address_parse_vsock(SocketAddress *ret_address, const char *s) {
        assert_se(ret_address);
        assert_se(s);

        static const struct {
                const char *prefix;
                int type;
        } prefixes[] = {
                {"vsock:", 0},
                {"vsock-dgram:", SOCK_DGRAM},
                {"vsock-seqpacket:", SOCK_SEQPACKET},
                {"vsock-stream:", SOCK_STREAM},
        };

        // Doubles as the "found" flag: it is null after a loop without a match. No prefix is the
        // start of another, as each has its colon at the end, so their order does not matter.
        const char *rest = nullptr;
        int type = 0;
        for (const auto &p : prefixes)
                if ((rest = startswith(s, p.prefix))) {
                        type = p.type;
                        break;
                }
        if (!rest)
                return -EPROTO;

        // The colon is mandatory even when the CID is left out, so "vsock:1234" is refused instead
        // of being guessed to be a port.
        const char *colon = strchr(rest, ':');
        if (!colon)
                return -EINVAL;

        unsigned port;
        if (int r = vsock_parse_port(colon + 1, &port); r < 0)
                return r;

        unsigned cid = VMADDR_CID_ANY;
        if (colon > rest) {
                OwnedStr cid_text{strndup(rest, colon - rest)};
                if (!cid_text)
                        return -ENOMEM;
                if (int r = vsock_parse_cid(cid_text.get(), &cid); r < 0)
                        return r;
        }

        SocketAddress a = {};
        a.sockaddr.vm.svm_family = AF_VSOCK;
        a.sockaddr.vm.svm_cid = cid;
        // Unlike the IP families, AF_VSOCK keeps port and CID in host byte order, so no swap is
        // done here or when reading them.
        a.sockaddr.vm.svm_port = port;
        a.size = sizeof(struct sockaddr_vm);
        a.type = type;
        *ret_address = a;
        return 0;
}

int vsock_parse_port(const char *s, unsigned *ret) {
        assert_se(ret);
        if (!s)
                return -EINVAL;

        unsigned u;
        if (int r = safe_atou_full(s, 0, &u); r < 0)
                return r;
        // The wildcard is not a port one can name.
        if (u == VMADDR_PORT_ANY)
                return -EINVAL;
        *ret = u;
        return 0;
}

int vsock_parse_cid(const char *s, unsigned *ret) {
        assert_se(ret);
        if (!s)
                return -EINVAL;

        static const struct {
                const char *name;
                unsigned cid;
        } names[] = {
                {"hypervisor", VMADDR_CID_HYPERVISOR},
                {"local", VMADDR_CID_LOCAL},
                {"host", VMADDR_CID_HOST},
        };
        // Names are matched exactly; whatever is left is parsed as a number. Unlike for ports, the
        // wildcard value is not refused here.
        for (const auto &n : names)
                if (streq(s, n.name)) {
                        *ret = n.cid;
                        return 0;
                }

        return safe_atou_full(s, 0, ret);
}

int vsock_get_local_cid(unsigned *ret) {
        OwnedFd fd{open("/dev/vsock", O_RDONLY | O_CLOEXEC)};
        if (!fd)
                return log_debug_errno(errno, "Failed to open /dev/vsock: %m");

        unsigned cid;
        if (ioctl(fd.get(), IOCTL_VM_SOCKETS_GET_LOCAL_CID, &cid) < 0)
                return log_debug_errno(errno, "Failed to query local AF_VSOCK CID: %m");

        // ret may be null, which lets a caller just probe whether a local CID can be obtained.
        if (ret)
                *ret = cid;
        return 0;
}

// Dispatches on the family. salen matters for AF_UNIX, where it bounds the name; the other
// families assume that the full structure is behind sa. translate_ipv6 affects mapped IPv6
// addresses and include_port is ignored for AF_UNIX.
int sockaddr_pretty(const struct sockaddr *sa, socklen_t salen, bool translate_ipv6, bool include_port, char **ret) {
        assert_se(sa);
        assert_se(ret);
        assert_se(salen >= sizeof(sa->sa_family));

        const auto *u = reinterpret_cast<const union sockaddr_union *>(sa);
        switch (sa->sa_family) {
        case AF_UNIX:
                return sockaddr_pretty_unix(&u->un, salen, ret);
        case AF_INET:
                return format_in4(reinterpret_cast<const uint8_t *>(&u->in.sin_addr), include_port,
                                  be16toh(u->in.sin_port), ret);
        case AF_INET6:
                return sockaddr_pretty_in6(&u->in6, translate_ipv6, include_port, ret);
        case AF_VSOCK:
                return sockaddr_pretty_vsock(&u->vm, include_port, ret);
        default:
                return -EOPNOTSUPP;
        }
}

int getpeername_pretty(int fd, bool include_port, char **ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        union sockaddr_union sa = {};
        socklen_t salen = sizeof(sa);
        if (getpeername(fd, &sa.sa, &salen) < 0)
                return -errno;

        // A socket path says nothing about who is connected; the peer's credentials do.
        if (sa.sa.sa_family == AF_UNIX) {
                struct ucred ucred;
                if (int r = getpeercred(fd, &ucred); r < 0)
                        return r;
                // A client seldom binds its end, so its path would mostly read "<unnamed>". The
                // text looks like "PID 812/UID 1000".
                if (asprintf(ret, "PID %i/UID %u", static_cast<int>(ucred.pid), static_cast<unsigned>(ucred.uid)) < 0)
                        return -ENOMEM;
                return 0;
        }

        return sockaddr_pretty(&sa.sa, salen, true, include_port, ret);
}

int getsockname_pretty(int fd, char **ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        union sockaddr_union sa = {};
        socklen_t salen = sizeof(sa);
        if (getsockname(fd, &sa.sa, &salen) < 0)
                return -errno;

        // Mapped IPv6 addresses stay in IPv6 form here, in contrast to getpeername_pretty(), and
        // the port is always included.
        return sockaddr_pretty(&sa.sa, salen, false, true, ret);
}

int socknameinfo_pretty(const struct sockaddr *sa, socklen_t salen, char **ret) {
        assert_se(sa);
        assert_se(ret);

        char host[NI_MAXHOST];
        // Without NI_NAMEREQD a host that has no name is returned in numeric form and still counts
        // as success. No service buffer is passed, so this path yields no port.
        int r = getnameinfo(sa, salen, host, sizeof(host), nullptr, 0, NI_IDN);
        if (r == 0) {
                char *s = strdup(host);
                if (!s)
                        return -ENOMEM;
                *ret = s;
                return 0;
        }

        // Running out of memory is reported to the caller, while other resolver failures are
        // logged and fall back to the numeric text with port. For EAI_SYSTEM the cause is in
        // errno, for the rest in the code itself.
        if (r == EAI_MEMORY)
                return log_oom_debug();
        if (r == EAI_SYSTEM)
                log_debug_errno(errno, "getnameinfo() failed, ignoring: %m");
        else
                log_debug("getnameinfo() failed, ignoring: %s", gai_strerror(r));

        return sockaddr_pretty(sa, salen, true, true, ret);
}

// Yields the port in host byte order for all three families; *ret_port is left alone when the
// family has none.
int sockaddr_port(const struct sockaddr *sa, unsigned *ret_port) {
        assert_se(sa);
        assert_se(ret_port);

        const auto *u = reinterpret_cast<const union sockaddr_union *>(sa);
        switch (sa->sa_family) {
        case AF_INET:
                *ret_port = be16toh(u->in.sin_port);
                return 0;
        case AF_INET6:
                *ret_port = be16toh(u->in6.sin6_port);
                return 0;
        case AF_VSOCK:
                *ret_port = u->vm.svm_port;
                return 0;
        default:
                return -EAFNOSUPPORT;
        }
}

// The pointer refers to the address bytes inside sa, in network order, and is valid as long as sa
// is. Its type depends on the family, so the caller must check sa_family before reading through
// it.
const void *sockaddr_in_addr(const struct sockaddr *sa) {
        if (!sa)
                return nullptr;
        const auto *u = reinterpret_cast<const union sockaddr_union *>(sa);
        switch (sa->sa_family) {
        case AF_INET:
                return &u->in.sin_addr;
        case AF_INET6:
                return &u->in6.sin6_addr;
        default:
                return nullptr;
        }
}

int sockaddr_set_in_addr(union sockaddr_union *u, int family, const InAddrUnion *a, uint16_t port) {
        assert_se(u);
        assert_se(a);

        switch (family) {
        case AF_INET:
                // Clearing the structure first resets the padding and, for IPv6 below, the scope
                // and flow label. Nothing is written if the family is not supported.
                u->in = {};
                u->in.sin_family = AF_INET;
                u->in.sin_addr = a->in;
                u->in.sin_port = htobe16(port);
                return 0;
        case AF_INET6:
                u->in6 = {};
                u->in6.sin6_family = AF_INET6;
                u->in6.sin6_addr = a->in6;
                u->in6.sin6_port = htobe16(port);
                return 0;
        default:
                return -EAFNOSUPPORT;
        }
}

bool sockaddr_equal(const union sockaddr_union *a, const union sockaddr_union *b) {
        assert_se(a);
        assert_se(b);

        if (a->sa.sa_family != b->sa.sa_family)
                return false;
        switch (a->sa.sa_family) {
        case AF_INET:
                return a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
        case AF_INET6:
                return memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof(struct in6_addr)) == 0;
        case AF_VSOCK:
                return a->vm.svm_cid == b->vm.svm_cid;
        default:
                return false;
        }
}

// Returns the address length to pass to bind() or connect(), or a negative errno. "/a" gives the
// offset plus 3, "@ab" the offset plus 3 too: the first counts its final NUL, the second the
// leading one.
int sockaddr_un_set_path(struct sockaddr_un *ret, const char *path) {
        assert_se(ret);
        assert_se(path);

        size_t l = strlen(path);
        // A lone "/" or "@" names no socket, and this also covers the empty string.
        if (l < 2)
                return -EINVAL;
        if (!IN_SET(path[0], '/', '@'))
                return -EINVAL;

        // A too long file-system path can still be reached through an O_PATH descriptor; an
        // abstract name cannot.
        if (l + 1 > sizeof(ret->sun_path))
                return path[0] == '@' ? -EINVAL : -ENAMETOOLONG;

        *ret = {};
        ret->sun_family = AF_UNIX;

        if (path[0] == '@') {
                // The leading NUL marks the abstract namespace; no trailing NUL is counted.
                memcpy(ret->sun_path + 1, path + 1, l - 1);
                return static_cast<int>(offsetof(struct sockaddr_un, sun_path) + l);
        }

        // l + 1 bytes include the terminator, which the length check above has made room for.
        memcpy(ret->sun_path, path, l + 1);
        return static_cast<int>(offsetof(struct sockaddr_un, sun_path) + l + 1);
}

// Returns 1 if a file was removed and 0 if there was none to remove, as for abstract and unnamed
// sockets. A path that is already gone is an error, -ENOENT.
int sockaddr_un_unlink(const struct sockaddr_un *sa) {
        assert_se(sa);

        if (sa->sun_family != AF_UNIX)
                return -EPROTOTYPE;
        if (sa->sun_path[0] == 0)
                return 0;

        // unlink() needs a terminated string, which sun_path does not guarantee when the path
        // fills it.
        UnixPath p(*sa);
        if (unlink(p.buf) < 0)
                return -errno;
        return 1;
}

bool ifname_valid_char(char c) {
        // The cast makes bytes from 128 up compare as large values; with a signed char they would
        // be negative. Control characters, space, DEL and everything non-ASCII are refused.
        if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127)
                return false;
        return !IN_SET(c, '%', '/', ':');
}

bool ifname_valid_full(const char *p, IfnameValidFlags flags) {
        // Unknown flag bits are a programming error, so they abort instead of being ignored.
        assert_se(!(flags & ~_IFNAME_VALID_ALL));

        if (isempty(p))
                return false;

        // Text that parses as an interface index is settled here: the flag alone decides, and the
        // name rules below do not apply to it.
        if (parse_ifindex(p) >= 0)
                return !!(flags & IFNAME_VALID_IFINDEX);

        // IFNAMSIZ counts the terminating NUL, so an ordinary name has at most 15 characters;
        // alternative names may have up to 127.
        size_t max = (flags & IFNAME_VALID_ALTNAME) ? 127 : IFNAMSIZ - 1;
        if (strlen(p) > max)
                return false;

        if (dot_or_dot_dot(p))
                return false;
        // "all" and "default" are directories beside the per-interface ones under /proc/sys/net,
        // so an interface with such a name would clash with them.
        if (!(flags & IFNAME_VALID_RESERVED) && (streq(p, "all") || streq(p, "default")))
                return false;

        bool numeric = true;
        for (const char *t = p; *t; t++) {
                if (!ifname_valid_char(*t))
                        return false;
                numeric = numeric && *t >= '0' && *t <= '9';
        }
        // A number that is no index would still be read as one.
        return !numeric;
}

// Looser than an interface name: spaces and characters such as ":" and "%" are fine, as long as
// the text is printable ASCII of 1 to IFNAMSIZ - 1 characters.
bool address_label_valid(const char *p) {
        if (isempty(p) || strlen(p) >= IFNAMSIZ)
                return false;
        for (; *p; p++)
                if (static_cast<unsigned char>(*p) < 32 || static_cast<unsigned char>(*p) > 126)
                        return false;
        return true;
}

// The answer is kept for the life of the process, so later changes go unnoticed. Relaxed ordering
// is enough because the cached number guards no other data; threads racing here merely repeat the
// check.
bool socket_ipv6_is_supported(void) {
        int cached = ipv6_supported_cache.load(std::memory_order_relaxed);
        if (cached >= 0)
                return cached;

        if (access("/proc/net/if_inet6", F_OK) < 0) {
                // ENOENT is a definite "no" and gets cached. Any other error answers false for
                // this call but leaves the cache unset, so the next call tries again.
                if (errno != ENOENT) {
                        log_debug_errno(errno, "Unexpected error when checking whether /proc/net/if_inet6 exists: %m");
                        return false;
                }
                ipv6_supported_cache.store(0, std::memory_order_relaxed);
                return false;
        }

        ipv6_supported_cache.store(1, std::memory_order_relaxed);
        return true;
}
