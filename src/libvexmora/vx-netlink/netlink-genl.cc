// Generic netlink: families addressed by name, resolved through the kernel's controller.
#include <errno.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "log.h"
#include "netlink-genl.h"
#include "netlink-internal.h"

int genl_get_policy_set_and_header_size(vx_netlink *nl, uint16_t id, const NetlinkPolicySet **ret_policy_set,
                                        size_t *ret_header_size) {
        assert_se(nl);
        assert_se(nl->protocol == NETLINK_GENERIC);

        // Other families are known once resolved through the controller, whose id is fixed.
        if (id != GENL_ID_CTRL)
                return -ENOENT;

        if (ret_policy_set) {
                const NetlinkPolicySet *set = genl_get_policy_set_by_name("nlctrl");
                if (!set)
                        return -EOPNOTSUPP;
                *ret_policy_set = set;
        }
        if (ret_header_size)
                *ret_header_size = sizeof(struct genlmsghdr);
        return 0;
}
