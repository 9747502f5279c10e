// Netfilter netlink beyond the public interface: the family check, batch framing messages and the
// expression builders that rules are assembled from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexmora/vx-netlink.h"

// The one 32-bit register the expression builders load and compare (NFT_REG32_01).
#define NFNL_EXPR_REGISTER 9U

extern "C" {

// NFPROTO_UNSPEC, INET, IPV4, ARP, NETDEV, BRIDGE and IPV6.
bool nfproto_is_valid(int nfproto);

// A batch-begin or batch-end message (NFNL_MSG_BATCH_BEGIN/END) framing changes of subsystem.
int nfnl_message_new_batch(vx_netlink *nfnl, vx_netlink_message **ret, uint16_t subsystem, uint16_t msg_type);

// Each appends one expression to the open NFTA_RULE_EXPRESSIONS container of a rule: -EINVAL when another
// container is open; the errors of appending. On failure the containers opened so far stay open and
// the message is to be discarded. Numbers go out big-endian.
// "meta": loads key into the register.
int nfnl_add_expr_meta(vx_netlink_message *m, uint32_t key);
// "cmp": compares the register with data (len bytes) by op (enum nft_cmp_ops).
int nfnl_add_expr_cmp(vx_netlink_message *m, uint32_t op, const void *data, size_t len);
// "lookup": looks the register up in set_name; with dreg, the element's data goes back into the register.
int nfnl_add_expr_lookup(vx_netlink_message *m, const char *set_name, int dreg);
// "nat": destination NAT of family to the address in the register and the port in proto_reg.
int nfnl_add_expr_dnat(vx_netlink_message *m, int family, uint32_t proto_reg);
}
