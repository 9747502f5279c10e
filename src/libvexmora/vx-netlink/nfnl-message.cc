// Netfilter netlink: nf_tables requests and the expressions of rules, and transaction batches with the
// replies of their messages.
#include <endian.h>
#include <errno.h>
#include <netinet/in.h>
// After the C library's definitions, which the kernel headers then leave alone.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "io-util.h"
#include "log.h"
#include "netlink-internal.h"
#include "nfnl-message.h"
#include "ordered-set.h"
#include "owned.h"

namespace {

// Changes res_id in a message already built, before it is sealed, and leaves the family and
// version as they are. The field is big-endian: 10 is stored as the bytes 00 0a.
void nfgenmsg_set_res_id(vx_netlink_message *m, uint16_t res_id) {
        struct nfgenmsg g;
        memcpy(&g, netlink_payload(m->hdr), sizeof(g));
        g.res_id = htobe16(res_id);
        memcpy(netlink_payload(m->hdr), &g, sizeof(g));
}

// The subsystem is the upper byte of the message type: nf_tables is 10 and NFT_MSG_NEWRULE 6, so
// the type 0x0a06 gives 10.
uint16_t message_subsystem(const vx_netlink_message *m) {
        return NFNL_SUBSYS_ID(m->hdr->nlmsg_type);
}

// The attributes inside container attr of nf_tables message msg: where set elements and rule
// expressions are added.
const NetlinkPolicySet *nft_container_policy_set(uint16_t msg, uint16_t attr) {
        const NetlinkPolicy *p = nfnl_get_policy(NFNL_SUBSYS_NFTABLES << 8 | msg);
        assert_se(p);
        return policy_set_get_policy_set(policy_get_policy_set(p), attr);
}

// True when the innermost open container is the one described by policy_set. Sets are compared by
// address, which identifies the place in the message format without keeping the attribute path.
// containers[n_containers] is the innermost, so with none open, n_containers 0, there is nothing
// to match.
bool message_is_building_in(const vx_netlink_message *m, const NetlinkPolicySet *policy_set) {
        return m->protocol == NETLINK_NETFILTER && !m->sealed && m->n_containers > 0 &&
               m->containers[m->n_containers].policy_set == policy_set;
}

// Holds between expressions and not inside one: while an expression is open the innermost set is
// that of its own container. The static pointer is looked up at the first call and then reused.
bool message_is_building_expressions(const vx_netlink_message *m) {
        static const NetlinkPolicySet *const expressions =
                nft_container_policy_set(NFT_MSG_NEWRULE, NFTA_RULE_EXPRESSIONS);
        return message_is_building_in(m, expressions);
}

bool message_is_building_setelems(const vx_netlink_message *m) {
        static const NetlinkPolicySet *const elements =
                nft_container_policy_set(NFT_MSG_NEWSETELEM, NFTA_SET_ELEM_LIST_ELEMENTS);
        return message_is_building_in(m, elements);
}

// Opens the list element of one expression and its data container of kind; the caller appends the
// attributes and calls expression_close().
int expression_open(vx_netlink_message *m, const char *kind) {
        // Two levels are opened here and expression_close() closes two, so the calls must be
        // paired. kind picks the attribute set for the data container, and the attributes appended
        // next have to belong to it. An error in between returns with containers open; the message
        // is then of no use for further expressions.
        if (int r = vx_netlink_message_open_array(m, NFTA_LIST_ELEM); r < 0)
                return r;
        return vx_netlink_message_open_container_union(m, NFTA_EXPR_DATA, kind);
}

int expression_close(vx_netlink_message *m) {
        if (int r = vx_netlink_message_close_container(m); r < 0)
                return r;
        return vx_netlink_message_close_container(m);
}

// A message of an nf_tables request, with the table (or set list) attributes appended by fill.
template <class Fill>
int nft_message_new(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, uint16_t msg, uint16_t flags, Fill fill) {
        OwnedNetlinkMessage m;
        if (int r = vx_nfnl_message_new(nfnl, m.put(), nfproto, NFNL_SUBSYS_NFTABLES, msg, flags); r < 0)
                return r;
        if (int r = fill(m.get()); r < 0)
                return r;
        *ret = TAKE_PTR(m);
        return 0;
}

// Reads what the kernel already answered: it handles a batch inside the write, so the answers to
// the framing messages are queued by now. They are taken out of the queue, where nobody would ever
// collect them. Returns the begin message's error: the kernel refused the whole batch.
int batch_collect_framing_replies(vx_netlink *nfnl, uint32_t begin_serial, uint32_t end_serial) {
        for (;;) {
                int r = fd_wait_for_event(nfnl->fd, POLLIN, 0);
                if (r <= 0)
                        break;
                r = socket_read_message(nfnl);
                if (r < 0) {
                        log_debug_errno(r, "vx-netlink: Failed to read the replies of a batch, ignoring: %m");
                        break;
                }
        }

        int error = 0;
        const uint32_t serials[] = {begin_serial, end_serial};
        for (uint32_t serial : serials) {
                // A queued reply is held twice, by the serial index and by the queue. m takes over
                // the reference of the index and the unref below drops that of the queue; removing
                // it from one alone would leave a stale entry in the other.
                OwnedNetlinkMessage m{
                        static_cast<vx_netlink_message *>(hashmap_remove(nfnl->rqueue_by_serial, UINT_TO_PTR(serial)))};
                if (!m)
                        continue;
                vx_netlink_message_unref(static_cast<vx_netlink_message *>(ordered_set_remove(nfnl->rqueue, m.get())));
                if (serial == begin_serial)
                        error = vx_netlink_message_get_errno(m.get());
        }
        return error;
}

void message_array_free(vx_netlink_message **messages, size_t n) {
        for (size_t i = 0; i < n; i++)
                vx_netlink_message_unref(messages[i]);
        free(messages);
}

} // namespace

bool nfproto_is_valid(int nfproto) {
        return IN_SET(nfproto, NFPROTO_UNSPEC, NFPROTO_INET, NFPROTO_IPV4, NFPROTO_ARP, NFPROTO_NETDEV, NFPROTO_BRIDGE,
                      NFPROTO_IPV6);
}

int vx_nfnl_socket_open(vx_netlink **ret) {
        assert_return(ret, -EINVAL);
        return netlink_open_family(ret, NETLINK_NETFILTER);
}

int vx_nfnl_message_new(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, uint16_t subsys, uint16_t msg_type,
                        uint16_t flags) {
        assert_return(nfnl, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(nfproto_is_valid(nfproto), -EINVAL);
        // Subsystem and message number share the 16-bit type, 8 bits each. A msg_type of 256 would
        // spill over: 10 << 8 | 256 is 0x0b00, message 0 of subsystem 11.
        assert_return(msg_type < 256, -EINVAL);
        assert_return(subsys < 256, -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = message_new(nfnl, m.put(), static_cast<uint16_t>(subsys << 8 | msg_type)); r < 0)
                return r;
        m->hdr->nlmsg_flags |= flags;
        struct nfgenmsg g = {.nfgen_family = static_cast<uint8_t>(nfproto), .version = NFNETLINK_V0, .res_id = 0};
        memcpy(netlink_payload(m->hdr), &g, sizeof(g));

        *ret = TAKE_PTR(m);
        return 0;
}

// Makes the begin or end message of a batch. Both belong to no subsystem themselves and name the
// one they frame in res_id, which is how the kernel knows whom to hand the messages in between.
int nfnl_message_new_batch(vx_netlink *nfnl, vx_netlink_message **ret, uint16_t subsystem, uint16_t msg_type) {
        OwnedNetlinkMessage m;
        if (int r = vx_nfnl_message_new(nfnl, m.put(), NFPROTO_UNSPEC, NFNL_SUBSYS_NONE, msg_type, 0); r < 0)
                return r;
        nfgenmsg_set_res_id(m.get(), subsystem);
        *ret = TAKE_PTR(m);
        return 0;
}

// Frames the messages with a begin and an end message and writes them in one go. The work is
// ordered so that checks, allocations and both framing messages are done before the first seal: a
// failure up to there leaves the caller's messages unsealed and usable again.
int vx_nfnl_send_batch(vx_netlink *nfnl, vx_netlink_message **messages, size_t count, uint32_t **ret_serials) {
        assert_return(nfnl, -EINVAL);
        assert_return(!netlink_pid_changed(nfnl), -ECHILD);
        assert_return(messages, -EINVAL);
        assert_return(count > 0, -EINVAL);

        // Everything is checked before the first message is sealed: a sealed message can never be sent again.
        for (size_t i = 0; i < count; i++) {
                assert_return(messages[i] && messages[i]->hdr, -EINVAL);
                if (messages[i]->sealed)
                        return -EPERM;
        }
        uint16_t subsystem = message_subsystem(messages[0]);
        for (size_t i = 1; i < count; i++)
                if (message_subsystem(messages[i]) != subsystem)
                        return -EINVAL;

        // Two slots more than messages: for count 3, slot 0 is the begin message, 1 to 3 are the
        // caller's and 4 is the end. Releasing this owner frees the array alone; the messages keep
        // their owners.
        Owned<vx_netlink_message *, free> all{
                static_cast<vx_netlink_message **>(calloc(count + 2, sizeof(vx_netlink_message *)))};
        if (!all)
                return -ENOMEM;
        Owned<uint32_t, free> serials;
        if (ret_serials) {
                serials.reset(static_cast<uint32_t *>(calloc(count, sizeof(uint32_t))));
                if (!serials)
                        return -ENOMEM;
        }

        OwnedNetlinkMessage begin, end;
        if (int r = nfnl_message_new_batch(nfnl, begin.put(), subsystem, NFNL_MSG_BATCH_BEGIN); r < 0)
                return r;
        if (int r = nfnl_message_new_batch(nfnl, end.put(), subsystem, NFNL_MSG_BATCH_END); r < 0)
                return r;

        // Sealing gives a message its serial. The begin message goes first because its serial is
        // needed for the messages behind it.
        netlink_seal_message(nfnl, begin.get());
        uint32_t begin_serial = begin->hdr->nlmsg_seq;
        all.get()[0] = begin.get();
        for (size_t i = 0; i < count; i++) {
                // Must precede the seal. The field has 16 bits, so the low half of the serial is
                // used: 0x00012345 gives 0x2345.
                nfgenmsg_set_res_id(messages[i], static_cast<uint16_t>(begin_serial & 0xffff));
                netlink_seal_message(nfnl, messages[i]);
                if (serials)
                        serials.get()[i] = messages[i]->hdr->nlmsg_seq;
                all.get()[i + 1] = messages[i];
        }
        netlink_seal_message(nfnl, end.get());
        all.get()[count + 1] = end.get();

        // One call for the whole batch, since the kernel expects begin, messages and end in one
        // write. When it fails the messages are sealed already.
        if (int r = socket_writev_message(nfnl, all.get(), count + 2); r < 0)
                return r;

        // If the begin message is refused, there are no replies to the single messages worth
        // waiting for, so the serials are not handed out.
        if (int r = batch_collect_framing_replies(nfnl, begin_serial, end->hdr->nlmsg_seq); r < 0)
                return log_debug_errno(r, "vx-netlink: The kernel refused the whole batch: %m");

        if (ret_serials)
                *ret_serials = TAKE_PTR(serials);
        return 0;
}

// Sends the batch and collects one reply per message, in the order of the messages. Once the batch
// is sent, the result is the error of the first message that failed, or 0.
int vx_nfnl_call_batch(vx_netlink *nfnl, vx_netlink_message **messages, size_t count, uint64_t usec,
                       vx_netlink_message ***ret_messages) {
        assert_return(nfnl, -EINVAL);
        assert_return(!netlink_pid_changed(nfnl), -ECHILD);
        assert_return(messages, -EINVAL);
        assert_return(count > 0, -EINVAL);

        // Every reply read is released here unless the whole array is handed out.
        vx_netlink_message **replies = nullptr;
        if (ret_messages) {
                replies = static_cast<vx_netlink_message **>(calloc(count, sizeof(vx_netlink_message *)));
                if (!replies)
                        return -ENOMEM;
        }
        ScopeGuard release{[&] {
                if (replies)
                        message_array_free(replies, count);
        }};

        Owned<uint32_t, free> serials;
        if (int r = vx_nfnl_send_batch(nfnl, messages, count, serials.put()); r < 0)
                return r;

        // Every reply is read, also after a failure, so that none of this batch stays queued.
        int result = 0;
        for (size_t i = 0; i < count; i++) {
                OwnedNetlinkMessage reply;
                // usec applies to one read, not to the batch: three replies that do not come can
                // take three times as long.
                int r = vx_netlink_read(nfnl, serials.get()[i], usec, reply.put());
                if (r < 0) {
                        if (result == 0)
                                result = r;
                        continue;
                }
                if (replies)
                        replies[i] = TAKE_PTR(reply);
        }
        if (result < 0)
                return result;

        if (ret_messages) {
                release.disarm();
                *ret_messages = replies;
        }
        return 0;
}

// NLM_F_EXCL makes an existing table an error, -EEXIST. The chain, rule and set requests below go
// without it.
int vx_nfnl_nft_message_new_table(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table) {
        assert_return(table, -EINVAL);
        return nft_message_new(
                nfnl, ret, nfproto, NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL,
                [&](vx_netlink_message *m) { return vx_netlink_message_append_string(m, NFTA_TABLE_NAME, table); });
}

// The hook container is what makes this a base chain: a chain without one is reached by jump or
// goto alone.
int vx_nfnl_nft_message_new_basechain(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table,
                                      const char *chain, const char *type, uint8_t hook, int prio) {
        assert_return(table, -EINVAL);
        assert_return(chain, -EINVAL);
        assert_return(type, -EINVAL);
        return nft_message_new(nfnl, ret, nfproto, NFT_MSG_NEWCHAIN, NLM_F_CREATE, [&](vx_netlink_message *m) {
                if (int r = vx_netlink_message_append_string(m, NFTA_CHAIN_TABLE, table); r < 0)
                        return r;
                if (int r = vx_netlink_message_append_string(m, NFTA_CHAIN_NAME, chain); r < 0)
                        return r;
                if (int r = vx_netlink_message_append_string(m, NFTA_CHAIN_TYPE, type); r < 0)
                        return r;
                if (int r = vx_netlink_message_open_container(m, NFTA_CHAIN_HOOK); r < 0)
                        return r;
                if (int r = nfnl_append_be32(m, NFTA_HOOK_HOOKNUM, hook); r < 0)
                        return r;
                // Priorities may be negative and travel as their 32-bit two's complement: -100 is
                // sent as 0xffffff9c.
                if (int r = nfnl_append_be32(m, NFTA_HOOK_PRIORITY, static_cast<uint32_t>(prio)); r < 0)
                        return r;
                return vx_netlink_message_close_container(m);
        });
}

// Names the place of the rule and nothing more. The caller opens NFTA_RULE_EXPRESSIONS and fills
// it with the nfnl_add_expr functions, in the order in which they are to run. Without NLM_F_APPEND
// the kernel puts the rule at the head of the chain.
int vx_nfnl_nft_message_new_rule(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table,
                                 const char *chain) {
        assert_return(table, -EINVAL);
        assert_return(chain, -EINVAL);
        return nft_message_new(nfnl, ret, nfproto, NFT_MSG_NEWRULE, NLM_F_CREATE, [&](vx_netlink_message *m) {
                if (int r = vx_netlink_message_append_string(m, NFTA_RULE_TABLE, table); r < 0)
                        return r;
                return vx_netlink_message_append_string(m, NFTA_RULE_CHAIN, chain);
        });
}

int vx_nfnl_nft_message_new_set(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table,
                                const char *set_name, uint32_t setid, uint32_t klen) {
        assert_return(table, -EINVAL);
        assert_return(set_name, -EINVAL);
        return nft_message_new(nfnl, ret, nfproto, NFT_MSG_NEWSET, NLM_F_CREATE, [&](vx_netlink_message *m) {
                if (int r = vx_netlink_message_append_string(m, NFTA_SET_TABLE, table); r < 0)
                        return r;
                if (int r = vx_netlink_message_append_string(m, NFTA_SET_NAME, set_name); r < 0)
                        return r;
                // Host order: only this batch matches the id, never the kernel. 0 would mean no id at all.
                if (int r = vx_netlink_message_append_u32(m, NFTA_SET_ID, setid + 1); r < 0)
                        return r;
                return nfnl_append_be32(m, NFTA_SET_KEY_LEN, klen);
        });
}

int vx_nfnl_nft_message_new_setelems(vx_netlink *nfnl, vx_netlink_message **ret, int add, int nfproto,
                                     const char *table, const char *set_name) {
        assert_return(table, -EINVAL);
        assert_return(set_name, -EINVAL);
        uint16_t msg = add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM;
        uint16_t flags = add ? NLM_F_CREATE : 0;
        return nft_message_new(nfnl, ret, nfproto, msg, flags, [&](vx_netlink_message *m) {
                if (int r = vx_netlink_message_append_string(m, NFTA_SET_ELEM_LIST_TABLE, table); r < 0)
                        return r;
                return vx_netlink_message_append_string(m, NFTA_SET_ELEM_LIST_SET, set_name);
        });
}

int vx_nfnl_nft_message_append_setelem(vx_netlink_message *m, uint32_t index, const void *key, size_t key_len,
                                       const void *data, size_t data_len, uint32_t elem_flags) {
        assert_return(m, -EINVAL);
        assert_return(key, -EINVAL);
        assert_return(message_is_building_setelems(m), -EINVAL);
        // The index becomes the attribute number, and the bits above the mask are not part of a
        // number.
        assert_return(index <= NETLINK_ATTRIBUTE_NUMBER_MASK, -EINVAL);

        if (int r = vx_netlink_message_open_array(m, static_cast<uint16_t>(index)); r < 0)
                return r;
        // Depth with the element open. With the element list at 1 the element is at 2 and its key
        // container at 3: a failure in the key closes 3, stops at 2 and cancels the element. The
        // half-built element is gone then, and the caller can go on with other elements.
        unsigned element = m->n_containers;
        // A failure inside the key or data container leaves it open: close down to the element, then drop it.
        ScopeGuard cancel{[m, element] {
                while (m->n_containers > element)
                        (void) vx_netlink_message_close_container(m);
                (void) vx_netlink_message_cancel_array(m);
        }};

        if (int r = vx_netlink_message_append_container_data(m, NFTA_SET_ELEM_KEY, NFTA_DATA_VALUE, key, key_len);
            r < 0)
                return r;
        // data is the value a map assigns to the key; a plain set passes NULL.
        if (data)
                if (int r = vx_netlink_message_append_container_data(m, NFTA_SET_ELEM_DATA, NFTA_DATA_VALUE, data,
                                                                     data_len);
                    r < 0)
                        return r;
        if (elem_flags != 0)
                if (int r = nfnl_append_be32(m, NFTA_SET_ELEM_FLAGS, elem_flags); r < 0)
                        return r;
        if (int r = vx_netlink_message_close_container(m); r < 0)
                return r;

        cancel.disarm();
        return 0;
}

// Loads a property of the packet, chosen by key, into NFNL_EXPR_REGISTER. Expressions of a rule
// pass values on through registers, and the functions here share this one: meta loads, then cmp,
// lookup or bitwise read from it. A later load overwrites the value, so an expression must follow
// the load it depends on.
int nfnl_add_expr_meta(vx_netlink_message *m, uint32_t key) {
        assert_se(m);
        assert_return(message_is_building_expressions(m), -EINVAL);

        if (int r = expression_open(m, "meta"); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_META_KEY, key); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_META_DREG, NFNL_EXPR_REGISTER); r < 0)
                return r;
        return expression_close(m);
}

// Compares the register with len bytes of data and ends the rule for the packet when op does not
// hold. The comparison is bytewise, so data must have the byte order of the value in the register,
// network order for packet fields.
int nfnl_add_expr_cmp(vx_netlink_message *m, uint32_t op, const void *data, size_t len) {
        assert_se(m);
        assert_se(data);
        assert_return(message_is_building_expressions(m), -EINVAL);

        if (int r = expression_open(m, "cmp"); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_CMP_OP, op); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_CMP_SREG, NFNL_EXPR_REGISTER); r < 0)
                return r;
        if (int r = vx_netlink_message_append_container_data(m, NFTA_CMP_DATA, NFTA_DATA_VALUE, data, len); r < 0)
                return r;
        return expression_close(m);
}

// Looks the register up in the named set; a packet whose key is not there leaves the rule.
int nfnl_add_expr_lookup(vx_netlink_message *m, const char *set_name, int dreg) {
        assert_se(m);
        assert_se(set_name);
        assert_return(message_is_building_expressions(m), -EINVAL);

        if (int r = expression_open(m, "lookup"); r < 0)
                return r;
        if (int r = vx_netlink_message_append_string(m, NFTA_LOOKUP_SET, set_name); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_LOOKUP_SREG, NFNL_EXPR_REGISTER); r < 0)
                return r;
        // dreg is a switch, not a register number: 1 and 5 have the same effect. The value a map
        // holds for the key then replaces the key in NFNL_EXPR_REGISTER.
        if (dreg)
                if (int r = nfnl_append_be32(m, NFTA_LOOKUP_DREG, NFNL_EXPR_REGISTER); r < 0)
                        return r;
        return expression_close(m);
}

// Rewrites the destination to the address in NFNL_EXPR_REGISTER and the port in proto_reg, so
// earlier expressions must have loaded both.
int nfnl_add_expr_dnat(vx_netlink_message *m, int family, uint32_t proto_reg) {
        assert_se(m);
        assert_return(message_is_building_expressions(m), -EINVAL);

        if (int r = expression_open(m, "nat"); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_NAT_TYPE, NFT_NAT_DNAT); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_NAT_FAMILY, static_cast<uint32_t>(family)); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_NAT_REG_ADDR_MIN, NFNL_EXPR_REGISTER); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_NAT_REG_PROTO_MIN, proto_reg); r < 0)
                return r;
        return expression_close(m);
}

// Asks the routing table about the packet: flags say which fields form the query, result which
// fact is stored. The answer goes to the register for a following cmp or lookup.
int nfnl_add_expr_fib(vx_netlink_message *m, uint32_t flags, uint32_t result) {
        assert_se(m);
        assert_return(message_is_building_expressions(m), -EINVAL);

        if (int r = expression_open(m, "fib"); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_FIB_FLAGS, flags); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_FIB_RESULT, result); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_FIB_DREG, NFNL_EXPR_REGISTER); r < 0)
                return r;
        return expression_close(m);
}

// Copies len bytes at offset from the header base into dreg. Base network header, offset 16 and
// len 4 load the IPv4 destination address. dreg is the caller's choice, which lets address and
// port be kept apart for nfnl_add_expr_dnat().
int nfnl_add_expr_payload(vx_netlink_message *m, uint32_t base, uint32_t offset, uint32_t len, uint32_t dreg) {
        assert_se(m);
        assert_return(message_is_building_expressions(m), -EINVAL);

        if (int r = expression_open(m, "payload"); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_PAYLOAD_DREG, dreg); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_PAYLOAD_BASE, base); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_PAYLOAD_OFFSET, offset); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_PAYLOAD_LEN, len); r < 0)
                return r;
        return expression_close(m);
}

// The register becomes (register & mask) ^ xor_, which serves prefix matches: 0xc0a80709 with mask
// 0xffffff00 and xor_ 0 gives 0xc0a80700, ready for cmp. mask and xor_ must both have len bytes.
int nfnl_add_expr_bitwise(vx_netlink_message *m, const void *mask, const void *xor_, size_t len) {
        assert_se(m);
        assert_se(mask);
        assert_se(xor_);
        assert_return(message_is_building_expressions(m), -EINVAL);
        // The length is sent in 32 bits; a larger one would be cut off by the cast below.
        assert_return(len <= UINT32_MAX, -EINVAL);

        if (int r = expression_open(m, "bitwise"); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_BITWISE_SREG, NFNL_EXPR_REGISTER); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_BITWISE_DREG, NFNL_EXPR_REGISTER); r < 0)
                return r;
        if (int r = nfnl_append_be32(m, NFTA_BITWISE_LEN, static_cast<uint32_t>(len)); r < 0)
                return r;
        if (int r = vx_netlink_message_append_container_data(m, NFTA_BITWISE_MASK, NFTA_DATA_VALUE, mask, len); r < 0)
                return r;
        if (int r = vx_netlink_message_append_container_data(m, NFTA_BITWISE_XOR, NFTA_DATA_VALUE, xor_, len); r < 0)
                return r;
        return expression_close(m);
}

// Takes no operands, so the data container stays empty; the kernel chooses the source address from
// the outgoing interface.
int nfnl_add_expr_masq(vx_netlink_message *m) {
        assert_se(m);
        assert_return(message_is_building_expressions(m), -EINVAL);

        if (int r = expression_open(m, "masq"); r < 0)
                return r;
        return expression_close(m);
}
