// The machine's usable IP addresses, its default gateways and the local addresses through which those
// are reached, asked of the kernel over route netlink, each as a sorted array without duplicates.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "in-addr-util.h"
#include "vexmora/vx-netlink.h"

// One element of the arrays; the caller frees an array with free().
typedef struct LocalAddress {
        int ifindex;       // always positive
        uint8_t scope;     // RT_SCOPE_*; 0 for gateways and outbound addresses
        uint32_t priority; // route metric; 0 for addresses
        uint32_t weight;   // the multipath next hop's "hops" byte; 0 for addresses and single-path routes
        int family;        // AF_INET or AF_INET6
        InAddrUnion address;
        InAddrUnion preferred_source; // the route's preferred source, all zero when none (gateways only)
} LocalAddress;

#ifdef __cplusplus
extern "C" {
#endif

// Without a connection (rtnl NULL) one is opened for the call. ifindex 0 means every interface,
// AF_UNSPEC both families. ret (may be NULL) gets the array, NULL when empty. Each returns the number of
// elements (IPv4 first, then by scope, metric, weight, interface and address), or -ENOMEM, the kernel's
// error, or -EINVAL/-EBADMSG for a reply the kernel should not send; nothing is handed out on failure.

// Addresses that are neither tentative nor deprecated; host scope and RT_SCOPE_NOWHERE only when an
// interface is asked for.
int local_addresses(vx_netlink *rtnl, int ifindex, int af, LocalAddress **ret);
// The gateways of the main table's default routes, every next hop of a multipath route included.
int local_gateways(vx_netlink *rtnl, int ifindex, int af, LocalAddress **ret);
// The local addresses that traffic to each gateway leaves from: its route's preferred source when that
// is one of our addresses, else what the kernel picks for a datagram socket connected to it. No packet
// is sent.
int local_outbounds(vx_netlink *rtnl, int ifindex, int af, LocalAddress **ret);

// Whether some element equals needle in everything but the preferred source. addresses may be NULL
// only with n_addresses 0.
bool has_local_address(const LocalAddress *addresses, size_t n_addresses, const LocalAddress *needle);

// Appends one element (ifindex positive, family AF_INET or AF_INET6). Returns 1 or -ENOMEM.
int add_local_address(LocalAddress **array, size_t *n_array, int ifindex, uint8_t scope, int family,
                      const InAddrUnion *address);
// The same with metric, weight and preferred source (NULL: none).
int add_local_address_full(LocalAddress **array, size_t *n_array, int ifindex, uint8_t scope, uint32_t priority,
                           uint32_t weight, int family, const InAddrUnion *address,
                           const InAddrUnion *preferred_source);

#ifdef __cplusplus
}
#endif
