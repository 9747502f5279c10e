// The netfilter tables: batches and the nftables messages used to manage firewall sets.
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <linux/netfilter/nfnetlink.h>

#include "netlink-types-internal.h"
#include "netlink-types.h"

using namespace netlink_tables;

namespace {

// Slot 0 is unspecified and NFNL_BATCH_GENID is 1, hence 2 entries.
POLICY_SET(nfnl_batch, 2, {NFNL_BATCH_GENID, u32});

POLICY_SET(nfta_table, 3, {NFTA_TABLE_NAME, string(255)}, {NFTA_TABLE_FLAGS, u32});

// A device name of 15 bytes is the longest that fits an interface name with its NUL.
POLICY_SET(nfta_hook, 4, {NFTA_HOOK_HOOKNUM, NFTA_HOOK_PRIORITY, u32}, {NFTA_HOOK_DEV, string(15)});

// NFTA_CHAIN_FLAGS is 10, hence 11 entries; numbers in between that are not listed, such as
// NFTA_CHAIN_HANDLE, have no policy.
POLICY_SET(nfta_chain, 11, {NFTA_CHAIN_TABLE, string(255)}, {NFTA_CHAIN_NAME, string(255)},
           {NFTA_CHAIN_HOOK, nested(&nfta_hook_set)}, {NFTA_CHAIN_TYPE, string(16)}, {NFTA_CHAIN_FLAGS, u32});

// Shared by the bitwise, compare and set element tables below, so a change here affects them all.
POLICY_SET(nfta_data, 2, {NFTA_DATA_VALUE, binary()});

POLICY_SET(nfta_bitwise, 6, {NFTA_BITWISE_SREG, NFTA_BITWISE_LEN, u32}, {NFTA_BITWISE_MASK, nested(&nfta_data_set)},
           {NFTA_BITWISE_XOR, nested(&nfta_data_set)});

POLICY_SET(nfta_cmp, 4, {NFTA_CMP_SREG, NFTA_CMP_OP, u32}, {NFTA_CMP_DATA, nested(&nfta_data_set)});

POLICY_SET(nfta_fib, 4, {NFTA_FIB_DREG, NFTA_FIB_FLAGS, u32});

// NFTA_LOOKUP_SET_ID, between the range and the flags, is not covered.
POLICY_SET(nfta_lookup, 6, {NFTA_LOOKUP_SET, string()}, {NFTA_LOOKUP_SREG, NFTA_LOOKUP_DREG, u32},
           {NFTA_LOOKUP_FLAGS, u32});

POLICY_SET(nfta_masq, 4, {NFTA_MASQ_FLAGS, NFTA_MASQ_REG_PROTO_MAX, u32});

POLICY_SET(nfta_meta, 4, {NFTA_META_DREG, NFTA_META_SREG, u32});

POLICY_SET(nfta_nat, 8, {NFTA_NAT_TYPE, NFTA_NAT_FLAGS, u32});

POLICY_SET(nfta_payload, 5, {NFTA_PAYLOAD_DREG, NFTA_PAYLOAD_LEN, u32});

// The member is chosen by the string in NFTA_EXPR_NAME, which stands beside NFTA_EXPR_DATA in the
// same list element: the name "cmp" makes the data follow nfta_cmp.
POLICY_SET_UNION(nfta_expr_data, 8, NFTA_EXPR_NAME, by_string("bitwise", nfta_bitwise_set),
                 by_string("cmp", nfta_cmp_set), by_string("fib", nfta_fib_set), by_string("lookup", nfta_lookup_set),
                 by_string("masq", nfta_masq_set), by_string("meta", nfta_meta_set), by_string("nat", nfta_nat_set),
                 by_string("payload", nfta_payload_set));

// NFTA_EXPR_* (list element)
POLICY_SET(nfta_expr, 3, {NFTA_EXPR_NAME, string(16)}, {NFTA_EXPR_DATA, union_by_string(&nfta_expr_data_union)});

POLICY_SET(nfta_rule, 5, {NFTA_RULE_TABLE, NFTA_RULE_CHAIN, string(255)},
           {NFTA_RULE_EXPRESSIONS, nested(&nfta_expr_set)});

// The range runs from number 3 to 8 and so includes the key and data types and lengths.
// NFTA_SET_DESC, number 9, has no policy.
POLICY_SET(nfta_set, 11, {NFTA_SET_TABLE, NFTA_SET_NAME, string(255)}, {NFTA_SET_FLAGS, NFTA_SET_POLICY, u32},
           {NFTA_SET_ID, u32});

// NFTA_SET_ELEM_* (list element)
POLICY_SET(nfta_set_elem, 4, {NFTA_SET_ELEM_KEY, nested(&nfta_data_set)}, {NFTA_SET_ELEM_DATA, nested(&nfta_data_set)},
           {NFTA_SET_ELEM_FLAGS, u32});

// The outer level of an element message: the table and set are named once, followed by the list of
// elements.
POLICY_SET(nfta_set_elem_list, 4, {NFTA_SET_ELEM_LIST_TABLE, NFTA_SET_ELEM_LIST_SET, string(255)},
           {NFTA_SET_ELEM_LIST_ELEMENTS, nested(&nfta_set_elem_set)});

// Every message of a subsystem carries the 4-byte struct nfgenmsg.
POLICY_SET(nfnl_subsys_none, 18,
           {NFNL_MSG_BATCH_BEGIN, NFNL_MSG_BATCH_END, nested(&nfnl_batch_set, sizeof(struct nfgenmsg))});

// Indexed by message number, where 0 is a real message, NFT_MSG_NEWTABLE. NFT_MSG_DELSETELEM is
// 14, hence 15 entries.
POLICY_SET(nfnl_subsys_nftables, 15, {NFT_MSG_NEWTABLE, nested(&nfta_table_set, sizeof(struct nfgenmsg))},
           {NFT_MSG_DELTABLE, nested(&nfta_table_set, sizeof(struct nfgenmsg))},
           {NFT_MSG_NEWCHAIN, nested(&nfta_chain_set, sizeof(struct nfgenmsg))},
           {NFT_MSG_NEWRULE, nested(&nfta_rule_set, sizeof(struct nfgenmsg))},
           {NFT_MSG_NEWSET, nested(&nfta_set_set, sizeof(struct nfgenmsg))},
           {NFT_MSG_NEWSETELEM, nested(&nfta_set_elem_list_set, sizeof(struct nfgenmsg))},
           {NFT_MSG_DELSETELEM, nested(&nfta_set_elem_list_set, sizeof(struct nfgenmsg))});

// Indexed by subsystem, the high byte of the message type.
POLICY_SET(nfnl_root, 11, {NFNL_SUBSYS_NONE, nested(&nfnl_subsys_none_set)},
           {NFNL_SUBSYS_NFTABLES, nested(&nfnl_subsys_nftables_set)});

} // namespace

// Resolves a type in two steps, first the subsystem from the high byte, then the message from the
// low byte. For 0x0a06 these are 10, nftables, and 6, NFT_MSG_NEWRULE, so the policy found refers
// to nfta_rule and a 4-byte header.
const NetlinkPolicy *nfnl_get_policy(uint16_t nlmsg_type) {
        // Null for a subsystem without a set, which the check below passes on to the caller as a
        // null policy.
        const NetlinkPolicySet *subsystem = policy_set_get_policy_set(&nfnl_root_set, NFNL_SUBSYS_ID(nlmsg_type));
        if (!subsystem)
                return nullptr;
        return policy_set_get_policy(subsystem, NFNL_MSG_TYPE(nlmsg_type));
}
