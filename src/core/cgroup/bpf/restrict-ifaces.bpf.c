// The network-interface restriction: packets of a cgroup's sockets pass or drop by the interface they cross.
#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

// Written before loading: 1 when the map lists the only interfaces allowed, 0 when it lists those refused.
const volatile __u8 is_allow_list = 0;

struct {
        __uint(type, BPF_MAP_TYPE_HASH);
        __type(key, __u32);
        __type(value, __u8);
        __uint(max_entries, 1);
} vx_restrictif SEC(".maps");

static __always_inline int decide(const struct __sk_buff *skb) {
        __u32 ifindex = skb->ifindex;
        int listed = bpf_map_lookup_elem(&vx_restrictif, &ifindex) != 0;
        return is_allow_list ? listed : !listed;
}

SEC("cgroup_skb/egress")
int vx_restrictif_e(struct __sk_buff *skb) {
        return decide(skb);
}

SEC("cgroup_skb/ingress")
int vx_restrictif_i(struct __sk_buff *skb) {
        return decide(skb);
}

char _license[] SEC("license") = "LGPL-2.1-or-later";
