// Names of socket address families ("AF_INET") and the "ipv4"/"ipv6" words.
#pragma once

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The name of family id ("AF_INET6" for AF_INET6), or NULL outside 1 .. af_max() - 1. Aliases are
// never returned: 16 is "AF_NETLINK", not "AF_ROUTE".
const char *af_to_name(int id) _const_;
// The number of a family name, aliases ("AF_LOCAL", "AF_FILE", "AF_ROUTE") included, in any ASCII
// case; -EINVAL for an unknown name.
int af_from_name(const char *name);
// One above the highest family that has a name.
int af_max(void) _const_;

// "ipv4" for AF_INET, "ipv6" for AF_INET6, else NULL.
const char *af_to_ipv4_ipv6(int family) _const_;
// AF_INET for exactly "ipv4", AF_INET6 for exactly "ipv6", AF_UNSPEC for anything else and NULL.
int af_from_ipv4_ipv6(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
