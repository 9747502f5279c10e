// Generic netlink: families addressed by name, resolved through the kernel's controller and cached on
// the connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hashmap.h"
#include "netlink-types.h"
#include "vexmora/vx-netlink.h"

// One family as the controller described it. id 0 marks a name the kernel does not know.
struct GenericNetlinkFamily {
        vx_netlink *genl;                   // whose caches hold the record; not referenced
        const NetlinkPolicySet *policy_set; // NULL: the family table's set of the name
        uint16_t id;
        char *name; // also the key of the by-name cache
        uint32_t version;
        uint32_t additional_header_size;  // behind the generic header
        Hashmap *multicast_group_by_name; // name → group id
};

extern "C" {

// A request of the family: header of family->id, the generic header with cmd and the low byte of the
// family's version. -EOPNOTSUPP for a family without a table.
int genl_message_new(vx_netlink *nl, const GenericNetlinkFamily *family, uint8_t cmd, vx_netlink_message **ret);
// From the cache, else asked of the controller. Borrowed. -EOPNOTSUPP for a family without a table or
// one the kernel does not know (which is remembered); the other errors of the query, which are not.
int genl_family_get_by_name(vx_netlink *nl, const char *name, const GenericNetlinkFamily **ret);
// Asks the controller `controller` about name and caches the answer.
int genl_family_get_by_name_internal(vx_netlink *nl, const GenericNetlinkFamily *controller, const char *name,
                                     const GenericNetlinkFamily **ret);
// The top-level set and header length (the generic header and the family's own) of messages whose type
// is the family id `id`. -ENOENT for a family not resolved on nl, -EOPNOTSUPP for one without a table.
int genl_get_policy_set_and_header_size(vx_netlink *nl, uint16_t id, const NetlinkPolicySet **ret_policy_set,
                                        size_t *ret_header_size);
// Frees every cached family and both caches.
void genl_clear_family(vx_netlink *nl);
// Takes the record out of the caches it is in, then frees it. Returns NULL.
GenericNetlinkFamily *genl_family_free(GenericNetlinkFamily *f);
}
