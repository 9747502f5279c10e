// Bringing the loopback interface up with its two addresses, at boot and in a unit's own network namespace.
#include "loopback-setup.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include "log.h"
#include "errno-util.h"
#include "owned.h"
#include "time-util.h"

namespace {

constexpr int kLoopbackIfindex = 1;
constexpr usec_t kLoopbackTimeoutUsec = 5 * USEC_PER_SEC;

// Sends m with generic_handler for req; its count of outstanding replies goes up once it is queued.
int start_request(vx_netlink *rtnl, vx_netlink_message *m, LoopbackRequest *req, uint64_t timeout,
                  const char *description) {
        int r = vx_netlink_call_async(rtnl, nullptr, m, generic_handler, nullptr, req, timeout, description);
        if (r < 0)
                return r;
        req->n_messages++;
        return 0;
}

int add_ipv4_address(vx_netlink *rtnl, LoopbackRequest *req) {
        OwnedNetlinkMessage m;
        if (int r = vx_rtnl_message_new_addr(rtnl, m.put(), RTM_NEWADDR, kLoopbackIfindex, AF_INET); r < 0)
                return r;
        struct in_addr local = {.s_addr = htobe32(INADDR_LOOPBACK)};
        int r;
        if ((r = vx_rtnl_message_addr_set_prefixlen(m.get(), 8)) < 0 ||
            (r = vx_rtnl_message_addr_set_flags(m.get(), IFA_F_PERMANENT)) < 0 ||
            (r = vx_rtnl_message_addr_set_scope(m.get(), RT_SCOPE_HOST)) < 0 ||
            (r = vx_netlink_message_append_in_addr(m.get(), IFA_LOCAL, &local)) < 0)
                return r;
        return start_request(rtnl, m.get(), req, UINT64_MAX, "vexmora-loopback-ipv4");
}

int add_ipv6_address(vx_netlink *rtnl, LoopbackRequest *req) {
        OwnedNetlinkMessage m;
        if (int r = vx_rtnl_message_new_addr(rtnl, m.put(), RTM_NEWADDR, kLoopbackIfindex, AF_INET6); r < 0)
                return r;
        int r;
        if ((r = vx_rtnl_message_addr_set_prefixlen(m.get(), 128)) < 0 ||
            (r = vx_rtnl_message_addr_set_flags(m.get(), IFA_F_PERMANENT)) < 0 ||
            (r = vx_netlink_message_append_u32(m.get(), IFA_FLAGS, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)) < 0 ||
            (r = vx_rtnl_message_addr_set_scope(m.get(), RT_SCOPE_HOST)) < 0 ||
            (r = vx_netlink_message_append_in6_addr(m.get(), IFA_LOCAL, &in6addr_loopback)) < 0)
                return r;
        return start_request(rtnl, m.get(), req, UINT64_MAX, "vexmora-loopback-ipv6");
}

int start_loopback(vx_netlink *rtnl, LoopbackRequest *req) {
        OwnedNetlinkMessage m;
        if (int r = vx_rtnl_message_new_link(rtnl, m.put(), RTM_SETLINK, kLoopbackIfindex); r < 0)
                return r;
        if (int r = vx_rtnl_message_link_set_flags(m.get(), IFF_UP, IFF_UP); r < 0)
                return r;
        return start_request(rtnl, m.get(), req, kLoopbackTimeoutUsec, "vexmora-start-loopback");
}

// 1 when the interface is up, 0 when it is not, or the error of asking.
int check_loopback(vx_netlink *rtnl) {
        OwnedNetlinkMessage req, reply;
        if (int r = vx_rtnl_message_new_link(rtnl, req.put(), RTM_GETLINK, kLoopbackIfindex); r < 0)
                return r;
        if (int r = vx_netlink_call(rtnl, req.get(), 0, reply.put()); r < 0)
                return r;
        if (!reply)
                return -ENODEV;
        uint32_t flags;
        if (int r = vx_rtnl_message_link_get_flags(reply.get(), &flags); r < 0)
                return r;
        return (flags & IFF_UP) != 0;
}

} // namespace

int generic_handler(vx_netlink *, vx_netlink_message *m, void *userdata) {
        auto *req = static_cast<LoopbackRequest *>(userdata);
        assert_se(req);
        assert_se(req->n_messages > 0);
        req->n_messages--;

        errno = 0;
        int r = vx_netlink_message_get_errno(m);
        if (r == -EEXIST && req->eexist_message)
                log_debug("%s", req->eexist_message);
        else if (r < 0)
                log_debug_errno(r, "%s: %m", req->error_message);
        else
                log_debug("%s", req->success_message);
        req->rcode = r;
        return 0;
}

int loopback_setup(void) {
        LoopbackRequest state_4 = {
                .error_message = "Failed to add address 127.0.0.1 to loopback interface",
                .success_message = "Successfully added address 127.0.0.1 to loopback interface",
                .eexist_message = "127.0.0.1 has already been added to loopback interface",
        };
        LoopbackRequest state_6 = {
                .error_message = "Failed to add address ::1 to loopback interface",
                .success_message = "Successfully added address ::1 to loopback interface",
                .eexist_message = "::1 has already been added to loopback interface",
        };
        LoopbackRequest state_up = {
                .error_message = "Failed to bring loopback interface up",
                .success_message = "Successfully brought loopback interface up",
        };

        OwnedNetlink rtnl;
        if (int r = vx_netlink_open(rtnl.put()); r < 0)
                return log_warning_errno(r, "Failed to open netlink, ignoring: %m");
        if (int r = add_ipv4_address(rtnl.get(), &state_4); r < 0)
                return log_warning_errno(r, "Failed to enqueue IPv4 loopback address add request, ignoring: %m");
        if (int r = add_ipv6_address(rtnl.get(), &state_6); r < 0)
                return log_warning_errno(r, "Failed to enqueue IPv6 loopback address add request, ignoring: %m");
        if (int r = start_loopback(rtnl.get(), &state_up); r < 0)
                return log_warning_errno(r, "Failed to enqueue loopback interface start request, ignoring: %m");

        while (state_4.n_messages + state_6.n_messages + state_up.n_messages > 0) {
                if (int r = vx_netlink_wait(rtnl.get(), kLoopbackTimeoutUsec); r < 0)
                        return log_warning_errno(r, "Failed to wait for netlink event, ignoring: %m");
                if (int r = vx_netlink_process(rtnl.get(), nullptr); r < 0)
                        return log_warning_errno(r, "Failed to process netlink event, ignoring: %m");
        }

        // The addresses' outcomes are not examined: an IPv6-less namespace still has a working loopback.
        if (state_up.rcode != 0) {
                if (ERRNO_IS_PRIVILEGE(state_up.rcode)) {
                        int k = check_loopback(rtnl.get());
                        if (k < 0)
                                log_debug_errno(k,
                                                "Failed to check if loopback device might already be up, ignoring: %m");
                        else if (k > 0) {
                                log_debug(
                                        "Configuring loopback failed, but device is already up, suppressing failure.");
                                return 0;
                        }
                }
                return log_warning_errno(state_up.rcode, "Failed to configure loopback network device, ignoring: %m");
        }
        return 0;
}
