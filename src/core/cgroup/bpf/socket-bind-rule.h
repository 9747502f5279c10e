// One rule of the socket-bind maps, as both the BPF program and the manager see it.
#pragma once

#include <linux/types.h>

#define SOCKET_BIND_MAX_RULES 128
// The address family of the placeholder that an empty list holds: it matches nothing.
#define SOCKET_BIND_RULE_FAMILY_NEVER 0xffffffffU

struct socket_bind_rule {
        __u32 address_family;
        __u32 protocol;
        __u16 nr_ports;
        __u16 port_min;
};
