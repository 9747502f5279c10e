// Reading and writing kernel parameters under /proc/sys, with an optional record of what was written.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hashmap.h"
#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Turns a dotted name (net.ipv4.conf.eth0/1.forwarding, where "/" stands for a dot inside a
// component) into its path below /proc/sys (net/ipv4/conf/eth0.1/forwarding), in place and
// simplified; a name already written with "/" keeps its separators. Returns s.
char *sysctl_normalize(char *s);

// Writes value to the property unless it already holds it. With shadow, records the path and value
// in *shadow (created with path hash operations when needed) once the write succeeded. -EINVAL for a
// property that leaves /proc/sys, -ENOMEM, -errno.
int sysctl_write_full(const char *property, const char *value, Hashmap **shadow);
int sysctl_writef(const char *property, const char *format, ...) _printf_(2, 3);
// The per-interface ("net/ipv4/conf/<ifname>/…") or per-family ("net/ipv6/…") property. -EAFNOSUPPORT
// for other families, -EINVAL for an invalid interface name, or the errors of sysctl_write_full().
int sysctl_write_ip_property(int af, const char *ifname, const char *property, const char *value, Hashmap **shadow);
// "net/ipv4/neigh/<ifname>/…"; the same errors.
int sysctl_write_ip_neighbor_property(int af, const char *ifname, const char *property, const char *value,
                                      Hashmap **shadow);

// The property's value without trailing line ends (ret optional). Returns read_virtual_file()'s
// non-negative result, -EINVAL for a property that leaves /proc/sys, -errno.
int sysctl_read(const char *property, char **ret);
int sysctl_read_ip_property(int af, const char *ifname, const char *property, char **ret);
int sysctl_read_ip_property_int(int af, const char *ifname, const char *property, int *ret);
int sysctl_read_ip_property_uint32(int af, const char *ifname, const char *property, uint32_t *ret);

// Whether IPv6 is there and not disabled for all interfaces; true when that cannot be read.
bool socket_ipv6_is_enabled(void);

#ifdef __cplusplus
}
#endif
