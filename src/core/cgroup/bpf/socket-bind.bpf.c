// The socket-bind restriction: IPv4 and IPv6 binds of a cgroup's sockets checked against allow and deny rules.
#include <linux/bpf.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "socket-bind-rule.h"

// The kernel's address families; the same numbers on every architecture.
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 10

struct socket_bind_map_t {
        __uint(type, BPF_MAP_TYPE_ARRAY);
        __type(key, __u32);
        __type(value, struct socket_bind_rule);
        __uint(max_entries, 1);
};

struct socket_bind_map_t vx_bind_allow SEC(".maps");
struct socket_bind_map_t vx_bind_deny SEC(".maps");

static __always_inline int rule_matches(const struct socket_bind_rule *r, __u32 family, __u32 protocol, __u16 port) {
        if (r->address_family == SOCKET_BIND_RULE_FAMILY_NEVER)
                return 0;
        if (r->address_family != AF_UNSPEC && r->address_family != (family & 0xff))
                return 0;
        if (r->protocol != 0 && r->protocol != protocol)
                return 0;
        // In 32 bits, so that a range reaching port 65535 does not wrap.
        return r->nr_ports == 0 || (port >= r->port_min && (__u32) port < (__u32) r->port_min + r->nr_ports);
}

static __always_inline int any_rule_matches(void *map, __u32 family, __u32 protocol, __u16 port) {
        // The counter stays in a register, apart from the key on the stack, so that the verifier sees the bound.
        for (__u32 i = 0; i < SOCKET_BIND_MAX_RULES; i++) {
                __u32 key = i;
                const struct socket_bind_rule *r = bpf_map_lookup_elem(map, &key);
                if (!r)
                        return 0;
                if (rule_matches(r, family, protocol, port))
                        return 1;
        }
        return 0;
}

static __always_inline int check_bind(struct bpf_sock_addr *ctx, __u32 family) {
        if (ctx->user_family != family || ctx->family != family)
                return 1;
        // The port sits in the field's first two bytes, in network byte order.
        __u16 port = bpf_ntohs((__u16) ctx->user_port);
        __u32 protocol = ctx->protocol;
        if (any_rule_matches(&vx_bind_allow, family, protocol, port))
                return 1;
        if (any_rule_matches(&vx_bind_deny, family, protocol, port))
                return 0;
        return 1;
}

SEC("cgroup/bind4")
int vx_bind4(struct bpf_sock_addr *ctx) {
        return check_bind(ctx, AF_INET);
}

SEC("cgroup/bind6")
int vx_bind6(struct bpf_sock_addr *ctx) {
        return check_bind(ctx, AF_INET6);
}

char _license[] SEC("license") = "GPL";
