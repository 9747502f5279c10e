// The firewall: names of the netfilter protocol families and of the sources that fill NFT sets.
#pragma once

#include <errno.h>

// Where the elements of an NFT set come from.
typedef enum NFTSetSource {
        NFT_SET_SOURCE_ADDRESS,
        NFT_SET_SOURCE_PREFIX,
        NFT_SET_SOURCE_IFINDEX,
        NFT_SET_SOURCE_CGROUP,
        NFT_SET_SOURCE_USER,
        NFT_SET_SOURCE_GROUP,
        _NFT_SET_SOURCE_MAX,
        _NFT_SET_SOURCE_INVALID = -EINVAL,
} NFTSetSource;

#ifdef __cplusplus
extern "C" {
#endif

// The nftables name of an NFPROTO_* family ("inet", "ip", "arp", "netdev", "bridge", "ip6"); NULL for
// any other number.
const char *nfproto_to_string(int i);
// The family of a name, or -EINVAL.
int nfproto_from_string(const char *s);

// "address", "prefix", "ifindex", "cgroup", "user" or "group"; NULL for any other value.
const char *nft_set_source_to_string(NFTSetSource i);
// The source of a name, or -EINVAL.
NFTSetSource nft_set_source_from_string(const char *s);

#ifdef __cplusplus
}
#endif
