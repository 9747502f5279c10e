// The firewall: names of the netfilter protocol families and of the sources that fill NFT sets.
#include "firewall-util.h"

#include <linux/netfilter.h>

#include "string-table.h"

namespace {

// Indexed by the NFPROTO_* number; the numbers between have no nftables name.
constexpr const char *nfproto_table[] = {
        nullptr, "inet", "ip", "arp", nullptr, "netdev", nullptr, "bridge", nullptr, nullptr, "ip6",
};
static_assert(NFPROTO_INET == 1 && NFPROTO_IPV4 == 2 && NFPROTO_ARP == 3 && NFPROTO_NETDEV == 5 &&
              NFPROTO_BRIDGE == 7 && NFPROTO_IPV6 == 10);

constexpr const char *nft_set_source_table[_NFT_SET_SOURCE_MAX] = {
        "address", "prefix", "ifindex", "cgroup", "user", "group",
};

} // namespace

DEFINE_STRING_TABLE_LOOKUP(nfproto, int, nfproto_table)
DEFINE_STRING_TABLE_LOOKUP(nft_set_source, NFTSetSource, nft_set_source_table)
