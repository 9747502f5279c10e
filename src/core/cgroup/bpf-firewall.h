// The IP firewall and IP accounting of a unit's cgroup: cgroup-skb programs written instruction by
// instruction over LPM-trie prefix maps and two-entry counter arrays, and custom pinned filters.
#pragma once

#include <stdint.h>

typedef struct CGroupRuntime CGroupRuntime;
typedef struct Unit Unit;

typedef enum BpfFirewallSupport {
        BPF_FIREWALL_UNSUPPORTED = 0,
        BPF_FIREWALL_SUPPORTED = 1,
        BPF_FIREWALL_SUPPORTED_WITH_MULTI = 2, // BPF_F_ALLOW_MULTI: slices and members each have programs
} BpfFirewallSupport;

#ifdef __cplusplus
extern "C" {
#endif

// The support level, probed once; a negative errno when the hierarchy cannot be told (asked again).
int bpf_firewall_supported(void);
// Builds the unit's ingress and egress programs and maps from its settings and its slices'. 0, -EOPNOTSUPP
// without support, or a negative errno.
int bpf_firewall_compile(Unit *u);
// Opens the pinned programs of IPIngressFilterPath= and IPEgressFilterPath=: 0 or the first error, the
// programs opened before it kept.
int bpf_firewall_load_custom(Unit *u);
// Attaches what compile and load-custom made, the previous programs staying attached until the new ones are
// in place. 0 or a negative errno.
int bpf_firewall_install(Unit *u);
// The counters of a counter map (either output optional): 0, -EBADF without a map, or the lookup's error.
int bpf_firewall_read_accounting(int map_fd, uint64_t *ret_bytes, uint64_t *ret_packets);
// Zeroes a counter map: 0, -EBADF without a map, or the first error.
int bpf_firewall_reset_accounting(int map_fd);
// Logs once per process that the unit's IP firewall cannot be applied.
void emit_bpf_firewall_warning(Unit *u);
// Closes the runtime's firewall maps and frees its programs.
void bpf_firewall_close(CGroupRuntime *crt);

#ifdef __cplusplus
}
#endif
