// The machine's usable IP addresses, default gateways and outbound addresses, from route netlink dumps.
#include "local-addresses.h"

#include <errno.h>
#include <limits.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <tuple>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "macro.h"
#include "socket-util.h"
#include "sort-util.h"

namespace {

// The array being built, freed unless handed out.
struct Collected {
        LocalAddress *array = nullptr;
        size_t n = 0;

        Collected() = default;
        Collected(const Collected &) = delete;
        Collected &operator=(const Collected &) = delete;
        ~Collected() { free(array); }

        int add(int ifindex, uint8_t scope, uint32_t priority, uint32_t weight, int family, const InAddrUnion *address,
                const InAddrUnion *preferred_source) {
                return add_local_address_full(&array, &n, ifindex, scope, priority, weight, family, address,
                                              preferred_source);
        }
        int finish(LocalAddress **ret);
};

int address_compare(const LocalAddress *a, const LocalAddress *b) {
        auto key = [](const LocalAddress *x) {
                return std::tuple(x->family != AF_INET, x->scope, x->priority, x->weight, x->ifindex);
        };
        if (auto c = key(a) <=> key(b); c != 0)
                return c < 0 ? -1 : 1;
        return memcmp(a->address.bytes, b->address.bytes, FAMILY_ADDRESS_SIZE(a->family));
}

// Sorted, the first of each run of equal elements kept.
int Collected::finish(LocalAddress **ret) {
        if (n > 1) {
                typed_qsort(array, n, address_compare);
                size_t kept = 1;
                for (size_t i = 1; i < n; i++)
                        if (address_compare(&array[kept - 1], &array[i]) != 0)
                                array[kept++] = array[i];
                n = kept;
        }
        int count = static_cast<int>(n);
        if (ret)
                *ret = n > 0 ? array : nullptr;
        if (ret && n > 0)
                array = nullptr;
        return count;
}

// The caller's connection with a reference of ours, or a new one.
int connection(vx_netlink *given, OwnedNetlink *ret) {
        if (given) {
                ret->reset(vx_netlink_ref(given));
                return 0;
        }
        return vx_netlink_open(ret->put());
}

// Sends the dump request and hands back the chain of answers (NULL for an empty dump).
int dump(vx_netlink *rtnl, vx_netlink_message *req, OwnedNetlinkMessage *ret) {
        if (int r = vx_netlink_message_set_request_dump(req, true); r < 0)
                return r;
        if (int r = vx_netlink_call(rtnl, req, 0, ret->put()); r < 0)
                return r;
        return 0;
}

// Hands every answer of type to add(), skipping the others; an error answer ends the walk with its
// error. Then the common end: sorted, without duplicates.
template <class F>
int collect(vx_netlink_message *reply, uint16_t type, F add, LocalAddress **ret) {
        Collected c;
        for (vx_netlink_message *m = reply; m; m = vx_netlink_message_next(m)) {
                if (int r = vx_netlink_message_get_errno(m); r < 0)
                        return r;
                uint16_t t;
                if (int r = vx_netlink_message_get_type(m, &t); r < 0)
                        return r;
                if (t != type)
                        continue;
                if (int r = add(c, m); r < 0)
                        return r;
        }
        return c.finish(ret);
}

bool family_wanted(int family, int af) {
        return IN_SET(family, AF_INET, AF_INET6) && (af == AF_UNSPEC || family == af);
}

int read_address(vx_netlink_message *m, uint16_t attr, int family, InAddrUnion *ret) {
        InAddrUnion u = {.bytes = {}};
        int r = family == AF_INET ? vx_netlink_message_read_in_addr(m, attr, &u.in)
                                  : vx_netlink_message_read_in6_addr(m, attr, &u.in6);
        if (r < 0)
                return r;
        *ret = u;
        return 0;
}

// An IPv6 next hop of an IPv4 route, as RTA_VIA carries it.
struct Via {
        uint16_t family;
        uint8_t address[16];
} __attribute__((packed));
static_assert(sizeof(Via) == 18);

int address_from_via(const Via &via, size_t length, InAddrUnion *ret) {
        if (via.family != AF_INET6 || length != sizeof(Via))
                return -EBADMSG;
        memcpy(ret->bytes, via.address, sizeof(via.address));
        return 0;
}

struct Route {
        int family;
        uint32_t priority;
        InAddrUnion prefsrc;
};

// The next hops of a multipath route: records of a struct rtnexthop and attributes.
int add_multipath(Collected &c, const Route &route, const uint8_t *data, size_t len, int ifindex, int af) {
        if (len < sizeof(struct rtnexthop))
                return -EBADMSG;

        for (size_t at = 0; at < len;) {
                struct rtnexthop nh;
                if (len - at < sizeof(nh))
                        return -EBADMSG;
                memcpy(&nh, data + at, sizeof(nh));
                if (nh.rtnh_len < sizeof(nh) || static_cast<size_t>(RTNH_ALIGN(nh.rtnh_len)) > len - at)
                        return -EBADMSG;
                const uint8_t *record = data + at;
                at += RTNH_ALIGN(nh.rtnh_len);

                if (ifindex > 0 && nh.rtnh_ifindex != ifindex)
                        continue;
                if (nh.rtnh_ifindex <= 0)
                        return -EINVAL;

                bool found = false;
                for (size_t a = sizeof(nh); nh.rtnh_len - a >= sizeof(struct rtattr);) {
                        struct rtattr rta;
                        memcpy(&rta, record + a, sizeof(rta));
                        if (rta.rta_len < sizeof(rta) || rta.rta_len > nh.rtnh_len - a)
                                break;
                        const uint8_t *payload = record + a + RTA_LENGTH(0);
                        a += RTA_ALIGN(rta.rta_len);
                        if (a > nh.rtnh_len)
                                a = nh.rtnh_len;

                        InAddrUnion gw = {.bytes = {}};
                        int family;
                        const InAddrUnion *prefsrc;
                        if (rta.rta_type == RTA_GATEWAY) {
                                if (found)
                                        return -EBADMSG;
                                family = route.family;
                                if (rta.rta_len != RTA_LENGTH(FAMILY_ADDRESS_SIZE(family)))
                                        return -EBADMSG;
                                memcpy(gw.bytes, payload, FAMILY_ADDRESS_SIZE(family));
                                prefsrc = &route.prefsrc;
                        } else if (rta.rta_type == RTA_VIA) {
                                if (af != AF_UNSPEC)
                                        continue;
                                if (found || route.family != AF_INET)
                                        return -EBADMSG;
                                Via via = {};
                                size_t n = rta.rta_len - RTA_LENGTH(0);
                                memcpy(&via, payload, std::min(n, sizeof(via)));
                                if (int r = address_from_via(via, n, &gw); r < 0)
                                        return r;
                                family = AF_INET6;
                                prefsrc = nullptr;
                        } else
                                continue;

                        found = true;
                        if (int r = c.add(nh.rtnh_ifindex, 0, route.priority, nh.rtnh_hops, family, &gw, prefsrc);
                            r < 0)
                                return r;
                }
        }
        return 0;
}

// One default route of the main table: its gateway, IPv6 next hop or next hops.
int add_route(Collected &c, vx_netlink_message *m, int ifindex, int af) {
        uint8_t dst_len, src_len, table;
        if (int r = vx_rtnl_message_route_get_dst_prefixlen(m, &dst_len); r < 0)
                return r;
        if (int r = vx_rtnl_message_route_get_src_prefixlen(m, &src_len); r < 0)
                return r;
        if (int r = vx_rtnl_message_route_get_table(m, &table); r < 0)
                return r;
        if (dst_len != 0 || src_len != 0 || table != RT_TABLE_MAIN)
                return 0;

        // Every byte of a union must be set by hand: {} need only clear its first member.
        Route route = {.family = AF_UNSPEC, .priority = 0, .prefsrc = {.bytes = {}}};
        int r = vx_netlink_message_read_u32(m, RTA_PRIORITY, &route.priority);
        if (r < 0 && r != -ENODATA)
                return r;
        if (r = vx_rtnl_message_route_get_family(m, &route.family); r < 0)
                return r;
        if (!family_wanted(route.family, af))
                return 0;
        if (r = read_address(m, RTA_PREFSRC, route.family, &route.prefsrc); r < 0 && r != -ENODATA)
                return r;

        uint32_t oif;
        r = vx_netlink_message_read_u32(m, RTA_OIF, &oif);
        if (r == -ENODATA) {
                void *data = nullptr;
                int len = vx_netlink_message_read_data(m, RTA_MULTIPATH, &data);
                if (len == -ENODATA)
                        return 0;
                if (len < 0)
                        return len;
                Owned<uint8_t, free> bytes{static_cast<uint8_t *>(data)};
                return add_multipath(c, route, bytes.get(), len, ifindex, af);
        }
        if (r < 0)
                return r;
        if (oif == 0 || oif > INT_MAX)
                return -EINVAL;
        if (ifindex > 0 && static_cast<int>(oif) != ifindex)
                return 0;

        InAddrUnion gw;
        r = read_address(m, RTA_GATEWAY, route.family, &gw);
        if (r >= 0)
                return c.add(oif, 0, route.priority, 0, route.family, &gw, &route.prefsrc);
        if (r != -ENODATA)
                return r;
        if (af != AF_UNSPEC || route.family != AF_INET)
                return 0;

        Via via = {};
        r = vx_netlink_message_read(m, RTA_VIA, sizeof(via), &via);
        if (r == -ENODATA)
                return 0;
        if (r == -ENOBUFS)
                return -EBADMSG;
        if (r < 0)
                return r;
        if (r = address_from_via(via, r, &gw); r < 0)
                return r;
        return c.add(oif, 0, route.priority, 0, AF_INET6, &gw, nullptr);
}

int add_address(Collected &c, vx_netlink_message *m, int ifindex, int af) {
        int index, family;
        if (int r = vx_rtnl_message_addr_get_ifindex(m, &index); r < 0)
                return r;
        if (ifindex > 0 && index != ifindex)
                return 0;
        if (int r = vx_rtnl_message_addr_get_family(m, &family); r < 0)
                return r;
        if (!family_wanted(family, af))
                return 0;

        uint8_t flags, scope;
        if (int r = vx_rtnl_message_addr_get_flags(m, &flags); r < 0)
                return r;
        if (flags & (IFA_F_DEPRECATED | IFA_F_TENTATIVE))
                return 0;
        if (int r = vx_rtnl_message_addr_get_scope(m, &scope); r < 0)
                return r;
        if (ifindex == 0 && IN_SET(scope, RT_SCOPE_HOST, RT_SCOPE_NOWHERE))
                return 0;

        // On point-to-point links IFA_ADDRESS is the peer's: IFA_LOCAL is ours.
        InAddrUnion a;
        int r = read_address(m, IFA_LOCAL, family, &a);
        if (r == -ENODATA)
                r = read_address(m, IFA_ADDRESS, family, &a);
        if (r == -ENODATA)
                return 0;
        if (r < 0)
                return r;
        if (index <= 0)
                return -EINVAL;
        return c.add(index, scope, 0, 0, family, &a, nullptr);
}

} // namespace

int local_addresses(vx_netlink *context, int ifindex, int af, LocalAddress **ret) {
        OwnedNetlink rtnl;
        if (int r = connection(context, &rtnl); r < 0)
                return r;

        OwnedNetlinkMessage req, reply;
        if (int r = vx_rtnl_message_new_addr(rtnl.get(), req.put(), RTM_GETADDR, ifindex, af); r < 0)
                return r;
        if (int r = dump(rtnl.get(), req.get(), &reply); r < 0)
                return r;

        return collect(
                reply.get(), RTM_NEWADDR,
                [&](Collected &c, vx_netlink_message *m) { return add_address(c, m, ifindex, af); }, ret);
}

int local_gateways(vx_netlink *context, int ifindex, int af, LocalAddress **ret) {
        OwnedNetlink rtnl;
        if (int r = connection(context, &rtnl); r < 0)
                return r;

        OwnedNetlinkMessage req, reply;
        if (int r = vx_rtnl_message_new_route(rtnl.get(), req.put(), RTM_GETROUTE, af, RTPROT_UNSPEC); r < 0)
                return r;
        if (int r = vx_rtnl_message_route_set_type(req.get(), RTN_UNICAST); r < 0)
                return r;
        if (int r = vx_rtnl_message_route_set_table(req.get(), RT_TABLE_MAIN); r < 0)
                return r;
        if (int r = dump(rtnl.get(), req.get(), &reply); r < 0)
                return r;

        return collect(
                reply.get(), RTM_NEWROUTE,
                [&](Collected &c, vx_netlink_message *m) { return add_route(c, m, ifindex, af); }, ret);
}

int local_outbounds(vx_netlink *context, int ifindex, int af, LocalAddress **ret) {
        OwnedNetlink rtnl;
        if (int r = connection(context, &rtnl); r < 0)
                return r;

        LocalAddress *gateways_array = nullptr;
        int n_gateways = local_gateways(rtnl.get(), ifindex, af, &gateways_array);
        if (n_gateways < 0)
                return n_gateways;
        Owned<LocalAddress, free> gateways{gateways_array};
        if (n_gateways == 0) {
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        LocalAddress *addresses_array = nullptr;
        int n_addresses = local_addresses(rtnl.get(), ifindex, af, &addresses_array);
        if (n_addresses < 0)
                return n_addresses;
        Owned<LocalAddress, free> addresses{addresses_array};

        Collected c;
        for (int i = 0; i < n_gateways; i++) {
                const LocalAddress &gw = gateways.get()[i];

                if (!in_addr_is_null(gw.family, &gw.preferred_source)) {
                        // The route names the source: use it when it is one of ours.
                        for (int j = 0; j < n_addresses; j++) {
                                const LocalAddress &a = addresses.get()[j];
                                if (a.ifindex != gw.ifindex || a.family != gw.family ||
                                    !in_addr_equal(a.family, &a.address, &gw.preferred_source))
                                        continue;
                                if (int r = c.add(gw.ifindex, 0, 0, 0, gw.family, &a.address, nullptr); r < 0)
                                        return r;
                                break;
                        }
                        continue;
                }

                // Let the kernel pick the source address, as for traffic to the gateway. Connecting a
                // datagram socket sends nothing.
                OwnedFd fd{socket(gw.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
                if (!fd)
                        return -errno;
                if (int r = socket_set_unicast_if(fd.get(), gw.family, gw.ifindex); r < 0)
                        log_debug_errno(r, "Failed to set unicast interface index %i, ignoring: %m", gw.ifindex);
                if (int r = socket_bind_to_ifindex(fd.get(), gw.ifindex); r < 0)
                        log_debug_errno(r, "Failed to bind socket to interface %i, ignoring: %m", gw.ifindex);

                union sockaddr_union sa = {};
                assert_se(sockaddr_set_in_addr(&sa, gw.family, &gw.address, 53) >= 0);
                if (gw.family == AF_INET6)
                        sa.in6.sin6_scope_id = gw.ifindex;
                socklen_t len = gw.family == AF_INET ? sizeof(sa.in) : sizeof(sa.in6);
                if (connect(fd.get(), &sa.sa, len) < 0)
                        log_debug_errno(errno, "Failed to connect SOCK_DGRAM socket to gateway, ignoring: %m");

                union sockaddr_union local = {};
                len = sizeof(local);
                if (getsockname(fd.get(), &local.sa, &len) < 0)
                        return -errno;
                const void *p = sockaddr_in_addr(&local.sa);
                if (!p || local.sa.sa_family != gw.family)
                        continue;
                InAddrUnion chosen = {.bytes = {}};
                memcpy(chosen.bytes, p, FAMILY_ADDRESS_SIZE(gw.family));
                if (in_addr_is_null(gw.family, &chosen))
                        continue;
                if (int r = c.add(gw.ifindex, 0, 0, 0, gw.family, &chosen, nullptr); r < 0)
                        return r;
        }
        return c.finish(ret);
}

bool has_local_address(const LocalAddress *addresses, size_t n_addresses, const LocalAddress *needle) {
        assert_se(addresses || n_addresses == 0);
        assert_se(needle);

        for (size_t i = 0; i < n_addresses; i++)
                if (address_compare(&addresses[i], needle) == 0)
                        return true;
        return false;
}

int add_local_address_full(LocalAddress **array, size_t *n_array, int ifindex, uint8_t scope, uint32_t priority,
                           uint32_t weight, int family, const InAddrUnion *address,
                           const InAddrUnion *preferred_source) {
        assert_se(array);
        assert_se(n_array);
        assert_se(ifindex > 0);
        assert_se(IN_SET(family, AF_INET, AF_INET6));
        assert_se(address);

        if (!GREEDY_REALLOC(array, *n_array + 1))
                return -ENOMEM;
        (*array)[(*n_array)++] = LocalAddress{
                .ifindex = ifindex,
                .scope = scope,
                .priority = priority,
                .weight = weight,
                .family = family,
                .address = *address,
                .preferred_source = preferred_source ? *preferred_source : InAddrUnion{.bytes = {}},
        };
        return 1;
}

int add_local_address(LocalAddress **array, size_t *n_array, int ifindex, uint8_t scope, int family,
                      const InAddrUnion *address) {
        return add_local_address_full(array, n_array, ifindex, scope, 0, 0, family, address, nullptr);
}
