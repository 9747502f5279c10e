// Generic netlink: families addressed by name, resolved through the kernel's controller.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netlink-types.h"
#include "vexmora/vx-netlink.h"

extern "C" {

// The top-level set and header length (the generic header and the family's own) of messages whose type
// is the family id `id`. -ENOENT for a family not resolved on nl, -EOPNOTSUPP for one without a table.
int genl_get_policy_set_and_header_size(vx_netlink *nl, uint16_t id, const NetlinkPolicySet **ret_policy_set,
                                        size_t *ret_header_size);
}
