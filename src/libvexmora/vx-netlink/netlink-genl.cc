// Generic netlink: families addressed by name, resolved through the kernel's controller and cached on
// the connection; requests, commands and broadcast matches of a family.
#include <errno.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "netlink-genl.h"
#include "netlink-internal.h"
#include "owned.h"
#include "string-util.h"

namespace {

// The controller's id is fixed: the first question on a connection is asked through this record.
const GenericNetlinkFamily nlctrl_static = {
        .genl = nullptr,
        .policy_set = nullptr,
        .id = GENL_ID_CTRL,
        .name = const_cast<char *>("nlctrl"),
        .version = 1,
        .additional_header_size = 0,
        .multicast_group_by_name = nullptr,
};

using OwnedGenericNetlinkFamily = Owned<GenericNetlinkFamily, genl_family_free>;

const NetlinkPolicySet *family_policy_set(const GenericNetlinkFamily *f) {
        return f->policy_set ? f->policy_set : genl_get_policy_set_by_name(f->name);
}

bool is_genl(vx_netlink *nl) {
        return nl && nl->protocol == NETLINK_GENERIC;
}

// A name the kernel does not know is remembered, so that it is not asked again. Failing to remember
// it costs only a later query.
void family_cache_unsupported(vx_netlink *nl, const char *name, const NetlinkPolicySet *policy_set) {
        OwnedGenericNetlinkFamily f{static_cast<GenericNetlinkFamily *>(calloc(1, sizeof(GenericNetlinkFamily)))};
        if (!f)
                return;
        f->policy_set = policy_set;
        f->name = strdup(name);
        if (!f->name)
                return;
        if (hashmap_ensure_put(&nl->genl_family_by_name, &string_hash_ops, f->name, f.get()) < 0)
                return;
        f->genl = nl;
        TAKE_PTR(f);
}

int family_read_multicast_groups(GenericNetlinkFamily *f, vx_netlink_message *m) {
        // Without the container the family simply has no groups.
        if (vx_netlink_message_enter_container(m, CTRL_ATTR_MCAST_GROUPS) < 0)
                return 0;

        for (uint16_t i = 1; i < UINT16_MAX; i++) {
                int r = vx_netlink_message_enter_array(m, i);
                if (r == -ENODATA)
                        break;
                if (r < 0)
                        return r;

                uint32_t id;
                OwnedStr name;
                if (r = vx_netlink_message_read_u32(m, CTRL_ATTR_MCAST_GRP_ID, &id); r < 0)
                        return r;
                if (r = vx_netlink_message_read_string_strdup(m, CTRL_ATTR_MCAST_GRP_NAME, name.put()); r < 0)
                        return r;
                if (r = vx_netlink_message_exit_container(m); r < 0)
                        return r;

                if (id == 0) {
                        log_debug("vx-netlink: received multicast group '%s' for generic netlink family '%s' with id "
                                  "== 0, ignoring",
                                  name.get(), f->name);
                        continue;
                }
                if (r = hashmap_ensure_put(&f->multicast_group_by_name, &string_hash_ops_free, name.get(),
                                           UINT_TO_PTR(id));
                    r < 0)
                        return r;
                TAKE_PTR(name);
        }

        return vx_netlink_message_exit_container(m);
}

int family_new(vx_netlink *nl, const char *expected_name, const NetlinkPolicySet *policy_set, vx_netlink_message *reply,
               const GenericNetlinkFamily **ret) {
        const char *family_name;
        uint8_t cmd;
        if (vx_genl_message_get_family_name(nl, reply, &family_name) < 0 || !streq(family_name, "nlctrl") ||
            vx_genl_message_get_command(nl, reply, &cmd) < 0 || cmd != CTRL_CMD_NEWFAMILY)
                return -EINVAL;

        OwnedGenericNetlinkFamily f{static_cast<GenericNetlinkFamily *>(calloc(1, sizeof(GenericNetlinkFamily)))};
        if (!f)
                return -ENOMEM;
        f->policy_set = policy_set;

        if (int r = vx_netlink_message_read_u16(reply, CTRL_ATTR_FAMILY_ID, &f->id); r < 0)
                return r;
        if (int r = vx_netlink_message_read_string_strdup(reply, CTRL_ATTR_FAMILY_NAME, &f->name); r < 0)
                return r;
        if (!streq(f->name, expected_name))
                return -EINVAL;
        if (int r = vx_netlink_message_read_u32(reply, CTRL_ATTR_VERSION, &f->version); r < 0)
                return r;
        if (int r = vx_netlink_message_read_u32(reply, CTRL_ATTR_HDRSIZE, &f->additional_header_size); r < 0)
                return r;
        if (int r = family_read_multicast_groups(f.get(), reply); r < 0)
                return r;

        if (int r = hashmap_ensure_put(&nl->genl_family_by_id, &trivial_hash_ops, UINT_TO_PTR(f->id), f.get()); r < 0)
                return r;
        if (int r = hashmap_ensure_put(&nl->genl_family_by_name, &string_hash_ops, f->name, f.get()); r < 0) {
                hashmap_remove(nl->genl_family_by_id, UINT_TO_PTR(f->id));
                return r;
        }
        f->genl = nl;
        *ret = TAKE_PTR(f);
        return 0;
}

} // namespace

GenericNetlinkFamily *genl_family_free(GenericNetlinkFamily *f) {
        if (!f)
                return nullptr;
        if (f->genl) {
                if (f->id > 0)
                        (void) hashmap_remove_value(f->genl->genl_family_by_id, UINT_TO_PTR(f->id), f);
                if (f->name)
                        (void) hashmap_remove_value(f->genl->genl_family_by_name, f->name, f);
        }
        hashmap_free(f->multicast_group_by_name);
        free(f->name);
        free(f);
        return nullptr;
}

void genl_clear_family(vx_netlink *nl) {
        assert_se(nl);
        while (auto *f = static_cast<GenericNetlinkFamily *>(hashmap_first(nl->genl_family_by_name)))
                genl_family_free(f);
        nl->genl_family_by_name = hashmap_free(nl->genl_family_by_name);
        while (auto *f = static_cast<GenericNetlinkFamily *>(hashmap_first(nl->genl_family_by_id)))
                genl_family_free(f);
        nl->genl_family_by_id = hashmap_free(nl->genl_family_by_id);
}

int genl_message_new(vx_netlink *nl, const GenericNetlinkFamily *family, uint8_t cmd, vx_netlink_message **ret) {
        assert_se(is_genl(nl));
        assert_se(family);
        assert_se(ret);

        const NetlinkPolicySet *policy_set = family_policy_set(family);
        if (!policy_set)
                return -EOPNOTSUPP;

        OwnedNetlinkMessage m;
        if (int r = message_new_full(nl, family->id, policy_set,
                                     sizeof(struct genlmsghdr) + family->additional_header_size, m.put());
            r < 0)
                return r;

        auto *header = static_cast<struct genlmsghdr *>(netlink_payload(m->hdr));
        *header = {.cmd = cmd, .version = static_cast<uint8_t>(family->version), .reserved = 0};

        *ret = TAKE_PTR(m);
        return 0;
}

int genl_family_get_by_name_internal(vx_netlink *nl, const GenericNetlinkFamily *controller, const char *name,
                                     const GenericNetlinkFamily **ret) {
        assert_se(is_genl(nl));
        assert_se(controller);
        assert_se(name);
        assert_se(ret);

        const NetlinkPolicySet *policy_set = genl_get_policy_set_by_name(name);
        if (!policy_set)
                return -EOPNOTSUPP;

        OwnedNetlinkMessage req, reply;
        if (int r = genl_message_new(nl, controller, CTRL_CMD_GETFAMILY, req.put()); r < 0)
                return r;
        if (int r = vx_netlink_message_append_string(req.get(), CTRL_ATTR_FAMILY_NAME, name); r < 0)
                return r;

        int r = vx_netlink_call(nl, req.get(), 0, reply.put());
        if (r == -ENOENT) {
                // The kernel has no such family. Only that answer is remembered: a time-out or a full
                // receive buffer says nothing about the family.
                family_cache_unsupported(nl, name, policy_set);
                return -EOPNOTSUPP;
        }
        if (r < 0)
                return r;
        if (!reply)
                return -EINVAL;

        return family_new(nl, name, policy_set, reply.get(), ret);
}

int genl_family_get_by_name(vx_netlink *nl, const char *name, const GenericNetlinkFamily **ret) {
        assert_se(is_genl(nl));
        assert_se(name);
        assert_se(ret);

        if (auto *f = static_cast<GenericNetlinkFamily *>(hashmap_get(nl->genl_family_by_name, name))) {
                if (f->id == 0)
                        return -EOPNOTSUPP;
                *ret = f;
                return 0;
        }

        const GenericNetlinkFamily *controller = &nlctrl_static;
        if (!streq(name, "nlctrl"))
                if (int r = genl_family_get_by_name(nl, "nlctrl", &controller); r < 0)
                        return r;
        return genl_family_get_by_name_internal(nl, controller, name, ret);
}

int genl_get_policy_set_and_header_size(vx_netlink *nl, uint16_t id, const NetlinkPolicySet **ret_policy_set,
                                        size_t *ret_header_size) {
        assert_se(is_genl(nl));

        auto *f = static_cast<const GenericNetlinkFamily *>(hashmap_get(nl->genl_family_by_id, UINT_TO_PTR(id)));
        if (!f) {
                if (id != GENL_ID_CTRL)
                        return -ENOENT;
                f = &nlctrl_static;
        }

        if (ret_policy_set) {
                const NetlinkPolicySet *policy_set = family_policy_set(f);
                if (!policy_set)
                        return -EOPNOTSUPP;
                *ret_policy_set = policy_set;
        }
        if (ret_header_size)
                *ret_header_size = sizeof(struct genlmsghdr) + f->additional_header_size;
        return 0;
}

int vx_genl_socket_open(vx_netlink **ret) {
        assert_return(ret, -EINVAL);
        return netlink_open_family(ret, NETLINK_GENERIC);
}

int vx_genl_message_new(vx_netlink *nl, const char *family_name, uint8_t cmd, vx_netlink_message **ret) {
        assert_return(is_genl(nl), -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        assert_return(family_name, -EINVAL);
        assert_return(ret, -EINVAL);

        const GenericNetlinkFamily *f;
        if (int r = genl_family_get_by_name(nl, family_name, &f); r < 0)
                return r;
        return genl_message_new(nl, f, cmd, ret);
}

int vx_genl_message_get_family_name(vx_netlink *nl, vx_netlink_message *m, const char **ret) {
        assert_return(is_genl(nl), -EINVAL);
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        assert_return(ret, -EINVAL);

        uint16_t type = m->hdr->nlmsg_type;
        if (auto *f = static_cast<const GenericNetlinkFamily *>(hashmap_get(nl->genl_family_by_id, UINT_TO_PTR(type))))
                *ret = f->name;
        else if (type == GENL_ID_CTRL)
                *ret = nlctrl_static.name;
        else
                return -ENOENT;
        return 0;
}

int vx_genl_message_get_command(vx_netlink *nl, vx_netlink_message *m, uint8_t *ret) {
        assert_return(is_genl(nl), -EINVAL);
        assert_return(m, -EINVAL);
        assert_return(m->protocol == NETLINK_GENERIC, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        assert_return(ret, -EINVAL);

        size_t size;
        if (int r = genl_get_policy_set_and_header_size(nl, m->hdr->nlmsg_type, nullptr, &size); r < 0)
                return r;
        if (m->hdr->nlmsg_len < NLMSG_HDRLEN + size)
                return -EBADMSG;

        struct genlmsghdr header;
        memcpy(&header, netlink_payload(m->hdr), sizeof(header));
        *ret = header.cmd;
        return 0;
}

int vx_genl_add_match(vx_netlink *nl, vx_netlink_slot **ret_slot, const char *family_name,
                      const char *multicast_group_name, uint8_t cmd, vx_netlink_message_handler_t callback,
                      vx_netlink_destroy_t destroy_callback, void *userdata, const char *description) {
        assert_return(is_genl(nl), -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        assert_return(callback, -EINVAL);
        assert_return(family_name, -EINVAL);
        assert_return(multicast_group_name, -EINVAL);

        const GenericNetlinkFamily *f;
        if (int r = genl_family_get_by_name(nl, family_name, &f); r < 0)
                return r;
        uint32_t group = PTR_TO_UINT(hashmap_get(f->multicast_group_by_name, multicast_group_name));
        if (group == 0)
                return -ENOENT;

        return netlink_add_match_internal(nl, ret_slot, &group, 1, f->id, cmd, callback, destroy_callback, userdata,
                                          description);
}
