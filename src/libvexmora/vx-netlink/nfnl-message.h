// Netfilter netlink beyond the public interface: the family check, batch framing messages and the
// expression builders that rules are assembled from.
#pragma once

#include <endian.h>
#include <stddef.h>
#include <stdint.h>

#include "vexmora/vx-netlink.h"

// The 32-bit register the expression builders load and compare (NFT_REG32_01) where they take none.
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
// "fib": looks the packet up by flags (NFTA_FIB_F_*) and loads result (enum nft_fib_result) into the register.
int nfnl_add_expr_fib(vx_netlink_message *m, uint32_t flags, uint32_t result);
// "payload": loads len bytes at offset of header base (enum nft_payload_bases) into dreg.
int nfnl_add_expr_payload(vx_netlink_message *m, uint32_t base, uint32_t offset, uint32_t len, uint32_t dreg);
// "bitwise": the register becomes (register & mask) ^ xor, over len bytes.
int nfnl_add_expr_bitwise(vx_netlink_message *m, const void *mask, const void *xor_, size_t len);
// "masq": masquerades the packet's source.
int nfnl_add_expr_masq(vx_netlink_message *m);
}

// Netfilter reads the numbers of its attributes big-endian.
static inline int nfnl_append_be32(vx_netlink_message *m, uint16_t attr, uint32_t value) {
        return vx_netlink_message_append_u32(m, attr, htobe32(value));
}
