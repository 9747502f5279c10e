// Ready-made route-netlink requests on network interfaces: resolving names, renaming, alternative
// names, link properties and link information; attribute buffers outside a message.
#include <errno.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "netlink-internal.h"
#include "netlink-util.h"
#include "parse-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// The caller's connection, or one opened and left with the caller.
int rtnl_ensure(vx_netlink **rtnl) {
        assert_se(rtnl);
        if (*rtnl)
                return 0;
        return vx_netlink_open(rtnl);
}

// As rtnl_ensure(), or a connection for this call alone when the caller has no place for one.
int rtnl_ensure_or_temporary(vx_netlink **rtnl, OwnedNetlink *temporary, vx_netlink ***ret) {
        // temporary belongs to the calling function and has to outlive the use of *ret: in the
        // second case *ret points into it, and the connection is released when that function
        // returns.
        if (rtnl) {
                *ret = rtnl;
                return rtnl_ensure(rtnl);
        }
        if (int r = vx_netlink_open(temporary->put()); r < 0)
                return r;
        *ret = inout(*temporary);
        return 0;
}

// Takes the answer to RTM_GETLINK apart and returns the interface index, so a positive result
// means success. Names are gathered in owners and handed over after the last read has succeeded:
// an error leaves the caller's pointers untouched and frees what was read. Either output may be
// NULL, and its attribute is then not looked up.
int parse_newlink_message(vx_netlink_message *m, char **ret_name, char ***ret_altnames) {
        uint16_t type;
        if (int r = vx_netlink_message_get_type(m, &type); r < 0)
                return r;
        if (type != RTM_NEWLINK)
                return -EPROTO;

        int ifindex;
        if (int r = vx_rtnl_message_link_get_ifindex(m, &ifindex); r < 0)
                return r;
        if (ifindex <= 0)
                return -EPROTO;

        // An interface without alternative names has no property list: -ENODATA leaves the list
        // empty. The main name below gets no such leniency, a reply without IFLA_IFNAME fails.
        OwnedStrv altnames;
        if (ret_altnames)
                if (int r = vx_netlink_message_read_strv(m, IFLA_PROP_LIST, IFLA_ALT_IFNAME, altnames.put());
                    r < 0 && r != -ENODATA)
                        return r;
        OwnedStr name;
        if (ret_name)
                if (int r = vx_netlink_message_read_string_strdup(m, IFLA_IFNAME, name.put()); r < 0)
                        return r;

        if (ret_name)
                *ret_name = TAKE_PTR(name);
        if (ret_altnames)
                *ret_altnames = TAKE_PTR(altnames);
        return ifindex;
}

// RTM_GETLINK for the interface that attr_type (IFLA_IFNAME or IFLA_ALT_IFNAME) names.
int rtnl_get_link_by_name(vx_netlink *nl, uint16_t attr_type, const char *name, char **ret_name, char ***ret_altnames) {
        OwnedNetlinkMessage m, reply;
        if (int r = vx_rtnl_message_new_link(nl, m.put(), RTM_GETLINK, 0); r < 0)
                return r;
        if (int r = vx_netlink_message_append_string(m.get(), attr_type, name); r < 0)
                return r;
        if (int r = vx_netlink_call(nl, m.get(), 0, reply.put()); r < 0)
                return r;
        return parse_newlink_message(reply.get(), ret_name, ret_altnames);
}

// With an index in the header the kernel picks the interface by it and takes IFLA_IFNAME as the
// new name. The name is not checked here; both callers run ifname_valid() first.
int set_link_name(vx_netlink *nl, int ifindex, const char *name) {
        OwnedNetlinkMessage m;
        if (int r = vx_rtnl_message_new_link(nl, m.put(), RTM_SETLINK, ifindex); r < 0)
                return r;
        if (int r = vx_netlink_message_append_string(m.get(), IFLA_IFNAME, name); r < 0)
                return r;
        return vx_netlink_call(nl, m.get(), 0, nullptr);
}

int append_alternative_names(vx_netlink_message *m, char *const *names) {
        if (int r = vx_netlink_message_open_container(m, IFLA_PROP_LIST); r < 0)
                return r;
        for (char *name : strv_range(names))
                if (int r = vx_netlink_message_append_string(m, IFLA_ALT_IFNAME, name); r < 0)
                        return r;
        return vx_netlink_message_close_container(m);
}

// Adding and deleting differ in the message type alone. The whole list travels in one request and
// gets one answer, so a single refused name shows up as the error of the whole call;
// rtnl_set_link_name() falls back to requests of one name for that reason.
int rtnl_update_link_alternative_names(vx_netlink **rtnl, uint16_t nlmsg_type, int ifindex, char *const *names) {
        assert_se(IN_SET(nlmsg_type, RTM_NEWLINKPROP, RTM_DELLINKPROP));
        assert_se(ifindex > 0);

        if (strv_isempty(names))
                return 0;
        if (int r = rtnl_ensure(rtnl); r < 0)
                return r;

        OwnedNetlinkMessage m;
        if (int r = vx_rtnl_message_new_link(*rtnl, m.put(), nlmsg_type, ifindex); r < 0)
                return r;
        if (int r = append_alternative_names(m.get(), names); r < 0)
                return r;
        int r = vx_netlink_call(*rtnl, m.get(), 0, nullptr);
        return r < 0 ? r : 0;
}

} // namespace

int rtnl_get_ifname_full(vx_netlink **rtnl, int ifindex, char **ret_name, char ***ret_altnames) {
        assert_return(ifindex > 0, -EINVAL);

        OwnedNetlink temporary;
        vx_netlink **nl;
        if (int r = rtnl_ensure_or_temporary(rtnl, &temporary, &nl); r < 0)
                return r;

        OwnedNetlinkMessage m, reply;
        if (int r = vx_rtnl_message_new_link(*nl, m.put(), RTM_GETLINK, ifindex); r < 0)
                return r;
        if (int r = vx_netlink_call(*nl, m.get(), 0, reply.put()); r < 0)
                return r;
        return parse_newlink_message(reply.get(), ret_name, ret_altnames);
}

// Tries up to three readings of the text; a later one gets its turn when the earlier found no
// interface. For "12" with the numeric flag the last step parses index 12 and asks the kernel for
// that interface.
int rtnl_resolve_ifname_full(vx_netlink **rtnl, ResolveIfnameFlag flags, const char *name, char **ret_name,
                             char ***ret_altnames) {
        assert_return(flags != 0, -EINVAL);
        assert_return(name, -EINVAL);

        OwnedNetlink temporary;
        vx_netlink **nl;
        if (int r = rtnl_ensure_or_temporary(rtnl, &temporary, &nl); r < 0)
                return r;

        // A text that cannot be a main name skips the request instead of failing the call: one too
        // long for a main name may still be a valid alternative name.
        if ((flags & RESOLVE_IFNAME_MAIN) && ifname_valid(name)) {
                int r = rtnl_get_link_by_name(*nl, IFLA_IFNAME, name, ret_name, ret_altnames);
                if (r != -ENODEV)
                        return r;
        }
        if ((flags & RESOLVE_IFNAME_ALTERNATIVE) && ifname_valid_full(name, IFNAME_VALID_ALTNAME)) {
                // -EINVAL: a kernel that knows no alternative names.
                int r = rtnl_get_link_by_name(*nl, IFLA_ALT_IFNAME, name, ret_name, ret_altnames);
                if (!IN_SET(r, -ENODEV, -EINVAL))
                        return r;
        }
        // The number alone proves nothing; the index is confirmed by a request, which also fills
        // the outputs. Passing nl instead of rtnl keeps the temporary connection in use where rtnl
        // is NULL. A text that is no index ends in -ENODEV.
        if (flags & RESOLVE_IFNAME_NUMERIC) {
                int ifindex = parse_ifindex(name);
                if (ifindex > 0)
                        return rtnl_get_ifname_full(nl, ifindex, ret_name, ret_altnames);
        }
        return -ENODEV;
}

int rtnl_rename_link(vx_netlink **rtnl, const char *orig_name, const char *new_name) {
        assert_return(orig_name, -EINVAL);
        assert_return(new_name, -EINVAL);

        if (streq(orig_name, new_name))
                return 0;
        if (!ifname_valid(new_name))
                return -EINVAL;

        OwnedNetlink temporary;
        vx_netlink **nl;
        if (int r = rtnl_ensure_or_temporary(rtnl, &temporary, &nl); r < 0)
                return r;

        // orig_name may be an alternative name. The numeric reading is left out: "3" is not taken
        // for the interface with index 3.
        int ifindex = rtnl_resolve_ifname_full(nl, RESOLVE_IFNAME_MAIN | RESOLVE_IFNAME_ALTERNATIVE, orig_name, nullptr,
                                               nullptr);
        if (ifindex < 0)
                return ifindex;
        if (int r = set_link_name(*nl, ifindex, new_name); r < 0)
                return r;
        return 1;
}

// Works in a fixed order: read the alternative names held, free the new main name if it is among
// them, rename, then add what is missing. Adding comes after the rename so that the old main name,
// free by then, can be among the alternative names.
int rtnl_set_link_name(vx_netlink **rtnl, int ifindex, const char *name, char *const *alternative_names) {
        assert_se(rtnl);
        assert_return(ifindex > 0, -EINVAL);

        if (isempty(name) && strv_isempty(alternative_names))
                return 0;
        if (name && !ifname_valid(name))
                return -EINVAL;
        if (int r = rtnl_ensure(rtnl); r < 0)
                return r;

        // Failing to read the list is not fatal: previous stays empty, the rename is tried without
        // freeing a name first, and names already held are not filtered out below.
        OwnedStrv previous;
        if (int r = rtnl_get_ifname_full(rtnl, ifindex, nullptr, previous.put()); r < 0)
                log_debug_errno(r, "Failed to get alternative names on network interface %i, ignoring: %m", ifindex);

        if (name) {
                // The kernel refuses a main name that is in use as an alternative name, the interface's own too.
                bool altname_deleted = false;
                // Example: interface 3 is eth0 with the alternative name lan0 and is to become
                // lan0. lan0 is deleted from the alternative names, then set as main name; if that
                // is refused, adding lan0 back is tried and the error of the rename is returned.
                if (strv_contains(previous.get(), name)) {
                        if (int r = rtnl_delete_link_alternative_names(rtnl, ifindex, STRV_MAKE(name)); r < 0)
                                return log_debug_errno(r,
                                                       "Failed to remove '%s' from alternative names on network "
                                                       "interface %i: %m",
                                                       name, ifindex);
                        altname_deleted = true;
                }

                if (int r = set_link_name(*rtnl, ifindex, name); r < 0) {
                        if (altname_deleted)
                                if (int k = rtnl_set_link_alternative_names(rtnl, ifindex, STRV_MAKE(name)); k < 0)
                                        log_debug_errno(k,
                                                        "Failed to restore '%s' as an alternative name on network "
                                                        "interface %i, ignoring: %m",
                                                        name, ifindex);
                        return r;
                }
        }

        OwnedStrv wanted;
        // Keeps the names worth a request: not the new main name, not held already, not repeated,
        // and valid. With name lan0, previous {office} and the list {lan0, office, uplink,
        // uplink}, wanted becomes {uplink}. previous may still list a name deleted above, but the
        // comparison with name drops that one. Invalid names are passed over silently.
        for (char *a : strv_range(alternative_names)) {
                if ((name && streq(a, name)) || strv_contains(previous.get(), a) || strv_contains(wanted.get(), a) ||
                    !ifname_valid_full(a, IFNAME_VALID_ALTNAME))
                        continue;
                if (int r = strv_extend(inout(wanted), a); r < 0)
                        return r;
        }
        strv_sort(wanted.get());

        int r = rtnl_set_link_alternative_names(rtnl, ifindex, wanted.get());
        if (r == -EEXIST) {
                // One of them belongs to another interface: take those that are free.
                for (char *a : strv_range(wanted.get()))
                        if (int k = rtnl_set_link_alternative_names(rtnl, ifindex, STRV_MAKE(a)); k < 0)
                                log_debug_errno(k,
                                                "Failed to assign '%s' as an alternative name on network interface "
                                                "%i, ignoring: %m",
                                                a, ifindex);
        } else if (r < 0)
                log_debug_errno(r, "Failed to assign alternative names on network interface %i, ignoring: %m", ifindex);
        return 0;
}

int rtnl_set_link_alternative_names(vx_netlink **rtnl, int ifindex, char *const *alternative_names) {
        assert_se(rtnl);
        assert_return(ifindex > 0, -EINVAL);
        return rtnl_update_link_alternative_names(rtnl, RTM_NEWLINKPROP, ifindex, alternative_names);
}

int rtnl_delete_link_alternative_names(vx_netlink **rtnl, int ifindex, char *const *alternative_names) {
        assert_se(rtnl);
        assert_return(ifindex > 0, -EINVAL);
        return rtnl_update_link_alternative_names(rtnl, RTM_DELLINKPROP, ifindex, alternative_names);
}

// Saves the lookup of the index: the header carries index 0 and the kernel finds the interface by
// IFLA_IFNAME. The same attribute means a new name in set_link_name(), where the header has an
// index.
int rtnl_set_link_alternative_names_by_ifname(vx_netlink **rtnl, const char *ifname, char *const *alternative_names) {
        assert_se(rtnl);
        assert_return(ifname, -EINVAL);

        if (strv_isempty(alternative_names))
                return 0;
        if (int r = rtnl_ensure(rtnl); r < 0)
                return r;

        OwnedNetlinkMessage m;
        if (int r = vx_rtnl_message_new_link(*rtnl, m.put(), RTM_NEWLINKPROP, 0); r < 0)
                return r;
        if (int r = vx_netlink_message_append_string(m.get(), IFLA_IFNAME, ifname); r < 0)
                return r;
        if (int r = append_alternative_names(m.get(), alternative_names); r < 0)
                return r;
        int r = vx_netlink_call(*rtnl, m.get(), 0, nullptr);
        return r < 0 ? r : 0;
}

int rtnl_set_link_properties(vx_netlink **rtnl, int ifindex, const char *alias, const HwAddr *hw_addr,
                             uint32_t txqueues, uint32_t rxqueues, uint32_t txqueuelen, uint32_t mtu,
                             uint32_t gso_max_size, uint32_t gso_max_segments) {
        assert_se(rtnl);
        assert_return(ifindex > 0, -EINVAL);

        bool set_hw_addr = hw_addr && hw_addr->length > 0;
        // Mirrors the conditions of the appends below; a property added in one place has to be
        // added in the other, or a call that sets it alone returns 0 without a request. txqueuelen
        // uses UINT32_MAX for not set because 0 is a length that can be asked for. An empty alias
        // is not NULL and counts as set.
        if (!alias && !set_hw_addr && txqueues == 0 && rxqueues == 0 && txqueuelen == UINT32_MAX && mtu == 0 &&
            gso_max_size == 0 && gso_max_segments == 0)
                return 0;
        if (int r = rtnl_ensure(rtnl); r < 0)
                return r;

        OwnedNetlinkMessage m;
        if (int r = vx_rtnl_message_new_link(*rtnl, m.put(), RTM_SETLINK, ifindex); r < 0)
                return r;

        // r runs through the chain: after the first failed append the others are skipped, and the
        // test at the end returns that error before anything is sent.
        int r = 0;
        if (alias)
                r = vx_netlink_message_append_string(m.get(), IFLA_IFALIAS, alias);
        if (r >= 0 && set_hw_addr)
                r = netlink_message_append_hw_addr(m.get(), IFLA_ADDRESS, hw_addr);
        if (r >= 0 && txqueues > 0)
                r = vx_netlink_message_append_u32(m.get(), IFLA_NUM_TX_QUEUES, txqueues);
        if (r >= 0 && rxqueues > 0)
                r = vx_netlink_message_append_u32(m.get(), IFLA_NUM_RX_QUEUES, rxqueues);
        if (r >= 0 && txqueuelen < UINT32_MAX)
                r = vx_netlink_message_append_u32(m.get(), IFLA_TXQLEN, txqueuelen);
        if (r >= 0 && mtu > 0)
                r = vx_netlink_message_append_u32(m.get(), IFLA_MTU, mtu);
        if (r >= 0 && gso_max_size > 0)
                r = vx_netlink_message_append_u32(m.get(), IFLA_GSO_MAX_SIZE, gso_max_size);
        if (r >= 0 && gso_max_segments > 0)
                r = vx_netlink_message_append_u32(m.get(), IFLA_GSO_MAX_SEGS, gso_max_segments);
        if (r < 0)
                return r;

        r = vx_netlink_call(*rtnl, m.get(), 0, nullptr);
        return r < 0 ? r : 0;
}

int rtnl_get_link_info(vx_netlink **rtnl, int ifindex, uint16_t *ret_iftype, uint32_t *ret_flags, char **ret_kind,
                       HwAddr *ret_hw_addr, HwAddr *ret_permanent_hw_addr) {
        assert_se(rtnl);
        assert_return(ifindex > 0, -EINVAL);

        if (!ret_iftype && !ret_flags && !ret_kind && !ret_hw_addr && !ret_permanent_hw_addr)
                return 0;
        if (int r = rtnl_ensure(rtnl); r < 0)
                return r;

        OwnedNetlinkMessage m, reply;
        if (int r = vx_rtnl_message_new_link(*rtnl, m.put(), RTM_GETLINK, ifindex); r < 0)
                return r;
        int r = vx_netlink_call(*rtnl, m.get(), 0, reply.put());
        // An index the kernel does not know can come back as -EINVAL; callers get -ENODEV for it.
        if (r == -EINVAL)
                return -ENODEV;
        if (r < 0)
                return r;

        uint16_t iftype = 0;
        uint32_t flags = 0;
        if (ret_iftype && (r = vx_rtnl_message_link_get_type(reply.get(), &iftype)) < 0)
                return r;
        if (ret_flags && (r = vx_rtnl_message_link_get_flags(reply.get(), &flags)) < 0)
                return r;

        OwnedStr kind;
        // A link without IFLA_LINKINFO, or one whose container cannot be entered, has no kind and
        // is no error.
        if (ret_kind && vx_netlink_message_enter_container(reply.get(), IFLA_LINKINFO) >= 0) {
                r = vx_netlink_message_read_string_strdup(reply.get(), IFLA_INFO_KIND, kind.put());
                if (r < 0 && r != -ENODATA)
                        return r;
                // Required before the address reads: they look in the container being read, and
                // IFLA_ADDRESS is an attribute of the top level.
                if (r = vx_netlink_message_exit_container(reply.get()); r < 0)
                        return r;
        }

        // Zeroed so that an address missing from the reply, -ENODATA below, is reported with
        // length 0.
        HwAddr hw_addr = {}, permanent_hw_addr = {};
        if (ret_hw_addr && (r = netlink_message_read_hw_addr(reply.get(), IFLA_ADDRESS, &hw_addr)) < 0 && r != -ENODATA)
                return r;
        if (ret_permanent_hw_addr &&
            (r = netlink_message_read_hw_addr(reply.get(), IFLA_PERM_ADDRESS, &permanent_hw_addr)) < 0 && r != -ENODATA)
                return r;

        // Nothing can fail from here on, so the outputs are written together or not at all.
        if (ret_iftype)
                *ret_iftype = iftype;
        if (ret_flags)
                *ret_flags = flags;
        if (ret_kind)
                *ret_kind = TAKE_PTR(kind);
        if (ret_hw_addr)
                *ret_hw_addr = hw_addr;
        if (ret_permanent_hw_addr)
                *ret_permanent_hw_addr = permanent_hw_addr;
        return 0;
}

int rtnl_log_parse_error(int r) {
        return log_error_errno(r, "Failed to parse netlink message: %m");
}

int rtnl_log_create_error(int r) {
        return log_error_errno(r, "Failed to create netlink message: %m");
}

// Needs RTA_ALIGN(RTA_LENGTH(data_length)) writable bytes at rta. For 5 bytes of data: rta_len is
// 4 + 5 = 9, the space taken is 12, and 3 bytes of padding are zeroed.
void rtattr_append_attribute_internal(struct rtattr *rta, unsigned short type, const void *data, size_t data_length) {
        assert_se(rta);

        size_t length = RTA_LENGTH(data_length);
        rta->rta_type = type;
        rta->rta_len = static_cast<unsigned short>(length);
        uint8_t *payload = static_cast<uint8_t *>(RTA_DATA(rta));
        size_t copied = data ? data_length : 0;
        if (data)
                memcpy(payload, data, data_length);
        // One call covers both cases. With 5 bytes copied it clears 12 - 9 = 3 bytes behind them;
        // with data NULL copied is 0 and it clears 12 - 4 = 8 bytes, the payload included.
        memset(payload + copied, 0, RTA_ALIGN(length) - RTA_LENGTH(copied));
}

// Example: a buffer with rta_len 10 gets 5 bytes of data. offset is 12, padded is 12, the buffer
// grows to 24 bytes, bytes 10 and 11 are zeroed, the new attribute starts at 12 and rta_len
// becomes 24.
int rtattr_append_attribute(struct rtattr **rta, unsigned short type, const void *data, size_t data_length) {
        assert_se(rta);
        assert_se(*rta);

        size_t limit = std::min<size_t>(page_size(), 8192);
        size_t offset = RTA_ALIGN(static_cast<size_t>((*rta)->rta_len));
        // Checked before RTA_LENGTH() adds to it, so that the sum cannot overflow. The next test
        // compares offset first so that limit - offset cannot wrap around.
        if (data_length > limit)
                return -ENOBUFS;
        size_t padded = RTA_ALIGN(RTA_LENGTH(data_length));
        if (offset > limit || padded > limit - offset)
                return -ENOBUFS;

        // The old pointer is kept until realloc() has succeeded; on -ENOMEM *rta is still the
        // caller's intact buffer. On success the buffer may have moved, and older pointers into it
        // are stale.
        auto *grown = static_cast<struct rtattr *>(realloc(*rta, offset + padded));
        if (!grown)
                return -ENOMEM;
        *rta = grown;

        // The bytes between the old length and its alignment were never written.
        memset(reinterpret_cast<uint8_t *>(grown) + grown->rta_len, 0, offset - grown->rta_len);
        rtattr_append_attribute_internal(reinterpret_cast<struct rtattr *>(reinterpret_cast<uint8_t *>(grown) + offset),
                                         type, data, data_length);
        // Set last because the zeroing above needs the old length. The padding of the new
        // attribute counts here, and the limit keeps the sum within 16 bits.
        grown->rta_len = static_cast<unsigned short>(offset + padded);
        return 0;
}
