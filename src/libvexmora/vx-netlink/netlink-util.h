// Ready-made route-netlink requests on network interfaces: names, alternative names and indexes,
// renaming, link properties and link information; attribute buffers outside a message.
#pragma once

#include <linux/rtnetlink.h>
#include <stddef.h>
#include <stdint.h>

#include "ether-addr-util.h"
#include "macro.h"
#include "vexmora/vx-netlink.h"

typedef enum ResolveIfnameFlag : unsigned {
        RESOLVE_IFNAME_MAIN = 1 << 0,
        RESOLVE_IFNAME_ALTERNATIVE = 1 << 1,
        RESOLVE_IFNAME_NUMERIC = 1 << 2,
        _RESOLVE_IFNAME_ALL = RESOLVE_IFNAME_MAIN | RESOLVE_IFNAME_ALTERNATIVE | RESOLVE_IFNAME_NUMERIC,
} ResolveIfnameFlag;
FLAGS_OPERATORS(ResolveIfnameFlag)

extern "C" {

// The connection argument: where it may be NULL a connection is opened for the call alone; where *rtnl
// is NULL one is opened and left there for the caller. Requests wait the default time-out; the kernel's
// errors are returned as they are.

// The main name and alternative names of the interface ifindex (> 0); returns ifindex. Outputs are
// written only on success.
int rtnl_get_ifname_full(vx_netlink **rtnl, int ifindex, char **ret_name, char ***ret_altnames);
// The interface a text names by main name, alternative name or index, as the flags (> 0) allow, in that
// order; returns its index. -ENODEV when none of them finds it.
int rtnl_resolve_ifname_full(vx_netlink **rtnl, ResolveIfnameFlag flags, const char *name, char **ret_name,
                             char ***ret_altnames);
// 0 for equal names, 1 after the rename; -EINVAL for an invalid new name.
int rtnl_rename_link(vx_netlink **rtnl, const char *orig_name, const char *new_name);
// Renames the interface (a name it holds as alternative name stops being one; a failed rename gives it
// back) and adds the valid alternative names it does not have. Only a failed rename, or a clashing alternative name
// that cannot be removed, fails it; -EINVAL for an invalid name.
int rtnl_set_link_name(vx_netlink **rtnl, int ifindex, const char *name, char *const *alternative_names);
int rtnl_set_link_alternative_names(vx_netlink **rtnl, int ifindex, char *const *alternative_names);
int rtnl_delete_link_alternative_names(vx_netlink **rtnl, int ifindex, char *const *alternative_names);
int rtnl_set_link_alternative_names_by_ifname(vx_netlink **rtnl, const char *ifname, char *const *alternative_names);
// One request with what is set: alias, a hardware address of length > 0, queue counts > 0, a queue
// length other than UINT32_MAX, MTU and segmentation limits > 0. Nothing set: 0 without a request.
int rtnl_set_link_properties(vx_netlink **rtnl, int ifindex, const char *alias, const HwAddr *hw_addr,
                             uint32_t txqueues, uint32_t rxqueues, uint32_t txqueuelen, uint32_t mtu,
                             uint32_t gso_max_size, uint32_t gso_max_segments);
// Link type, flags, kind (NULL when the link has none), hardware addresses (length 0 when absent); each
// output may be NULL and is written only on success. -ENODEV for an unknown index.
int rtnl_get_link_info(vx_netlink **rtnl, int ifindex, uint16_t *ret_iftype, uint32_t *ret_flags, char **ret_kind,
                       HwAddr *ret_hw_addr, HwAddr *ret_permanent_hw_addr);

// Log at error level and return r.
int rtnl_log_parse_error(int r);
int rtnl_log_create_error(int r);

// *rta is a buffer that starts with an attribute header covering the whole buffer; appends one
// attribute behind it and grows it. -ENOBUFS past the message size limit (nothing changed), -ENOMEM.
int rtattr_append_attribute(struct rtattr **rta, unsigned short type, const void *data, size_t data_length);
// Writes one attribute at rta: header, data (NULL: none) and zero padding to the alignment.
void rtattr_append_attribute_internal(struct rtattr *rta, unsigned short type, const void *data, size_t data_length);
}
