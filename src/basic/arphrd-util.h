// Names of the kernel's link-layer hardware types ("ETHER") and their address lengths.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The name of a hardware type without its prefix ("ETHER" for 1), or NULL for an unknown type.
// 513 is "CISCO"; "HDLC" is only read.
const char *arphrd_to_name(int type) _const_;
// The number of a hardware type name in any ASCII case, or -EINVAL for an unknown name.
int arphrd_from_name(const char *name);

// The length of a hardware address of this type: 6 for Ethernet, 20 for InfiniBand, 4 for IPv4
// tunnels, 16 for IPv6 tunnels, 0 for every other type.
size_t arphrd_to_hw_addr_len(uint16_t type) _const_;

#ifdef __cplusplus
}
#endif
