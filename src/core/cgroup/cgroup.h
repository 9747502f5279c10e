// Realization of units' cgroups: the controller masks, the realize queue, the unit's cgroup path and
// runtime, process attachment and pruning, the manager's cgroup set-up and the lookups from a cgroup
// or a process to its unit.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "cgroup-context.h"
#include "cgroup-util.h"
#include "cpu-set-util.h"
#include "manager-state.h"
#include "pidref.h"
#include "set.h"
#include "time-util.h"
#include "unit.h" // FreezerAction

typedef struct BPFProgram BPFProgram;
typedef struct FDSet FDSet;
struct bpf_link;
typedef struct Manager Manager;
typedef struct Unit Unit;
typedef struct vx_event_source vx_event_source;

// What realization knows of a unit's cgroup. Made when the cgroup is first needed; owned by the unit.
typedef struct CGroupRuntime {
        // Accounting references; UINT64_MAX is unset. The "last" values outlive the cgroup.
        nsec_t cpu_usage_base;
        nsec_t cpu_usage_last;
        uint64_t memory_accounting_last[CGROUP_MEMORY_SWAP_PEAK + 1]; // the cached metrics only
        uint64_t managed_oom_kill_last;
        uint64_t oom_kill_last;
        uint64_t io_accounting_base[_CGROUP_IO_ACCOUNTING_METRIC_MAX];
        uint64_t io_accounting_last[_CGROUP_IO_ACCOUNTING_METRIC_MAX];

        char *cgroup_path; // the key of the unit in the manager's units_by_cgroup
        uint64_t cgroup_id;
        CGroupMask cgroup_realized_mask;
        CGroupMask cgroup_enabled_mask;
        CGroupMask cgroup_invalidated_mask;
        CGroupMask cgroup_members_mask;
        int cgroup_control_inotify_wd; // -1: not watched
        int cgroup_memory_inotify_wd;
        BPFProgram *bpf_device_control_installed; // attached to the cgroup, owned

        // The IP firewall: prefix maps and counter maps (-EBADF: none), the compiled programs until they are
        // installed, the attached ones, and the custom filters loaded and attached (sets of BPFProgram).
        int ipv4_allow_map_fd, ipv6_allow_map_fd, ipv4_deny_map_fd, ipv6_deny_map_fd;
        int ip_accounting_ingress_map_fd, ip_accounting_egress_map_fd;
        BPFProgram *ip_bpf_ingress, *ip_bpf_ingress_installed;
        BPFProgram *ip_bpf_egress, *ip_bpf_egress_installed;
        Set *ip_bpf_custom_ingress, *ip_bpf_custom_ingress_installed;
        Set *ip_bpf_custom_egress, *ip_bpf_custom_egress_installed;
        uint64_t ip_accounting_extra[_CGROUP_IP_ACCOUNTING_METRIC_MAX]; // carried over from earlier counter maps
        Hashmap *bpf_foreign_by_key;         // {program id, attach type} → attached foreign BPFProgram
        FDSet *initial_socket_bind_link_fds; // links of the previous manager, until the next install
        struct bpf_link *ipv4_socket_bind_link;
        struct bpf_link *ipv6_socket_bind_link;
        FDSet *initial_restrict_ifaces_link_fds; // links of the previous manager, until the next install
        struct bpf_link *restrict_ifaces_ingress_bpf_link;
        struct bpf_link *restrict_ifaces_egress_bpf_link;
        // For a slice: when the family rule last went over every member (the manager's cgroup masks
        // generation, 0 for never, and the controllers supported then), and the members to look at again
        // until the next such walk: those realized since, and those out of date or inactive then.
        uint64_t family_generation;
        CGroupMask family_supported;
        Set *family_recheck;
        bool cgroup_realized;
        bool cgroup_members_mask_valid;
        bool reset_accounting; // before the next process starts
        bool warned_clamping_cpu_quota_period;
} CGroupRuntime;

#ifdef __cplusplus
extern "C" {
#endif

// The runtime record: NULL when memory runs out; free takes NULL and returns NULL.
CGroupRuntime *cgroup_runtime_new(void);
CGroupRuntime *cgroup_runtime_free(CGroupRuntime *crt);
// Zeroes the IP counters and what earlier maps carried over: 0 or the first error.
int cgroup_runtime_reset_ip_accounting(CGroupRuntime *crt);
// The unit's runtime as key=value lines; failures of single lines are logged and the line left out.
int cgroup_runtime_serialize(Unit *u, FILE *f, FDSet *fds);
// 1 when key belongs to the runtime (a bad value is logged and skipped), 0 when the unit type should
// have it.
int cgroup_runtime_deserialize_one(Unit *u, const char *key, const char *value, FDSet *fds);
// The controller names of a mask under key; nothing for an empty mask.
void serialize_cgroup_mask(FILE *f, const char *key, CGroupMask mask);
// The unit's runtime, made on first use: NULL for a type without resource control or without memory.
CGroupRuntime *unit_setup_cgroup_runtime(Unit *u);
CGroupRuntime *unit_get_cgroup_runtime(const Unit *u) _pure_;

// Masks.
bool unit_cgroup_delegate(Unit *u);
CGroupMask unit_get_delegate_mask(Unit *u);
CGroupMask unit_get_own_mask(Unit *u);
CGroupMask unit_get_members_mask(Unit *u);
CGroupMask unit_get_siblings_mask(Unit *u);
CGroupMask unit_get_ancestor_disable_mask(Unit *u);
CGroupMask unit_get_enable_mask(Unit *u);
CGroupMask unit_get_target_mask(Unit *u);

// Invalidation and the realize queue.
void unit_invalidate_cgroup(Unit *u, CGroupMask m);
void unit_invalidate_cgroup_bpf(Unit *u);
void unit_invalidate_cgroup_members_masks(Unit *u);
void manager_invalidate_startup_units(Manager *m);
void unit_add_to_cgroup_realize_queue(Unit *u);
void unit_remove_from_cgroup_realize_queue(Unit *u);
void unit_add_family_to_cgroup_realize_queue(Unit *u);
// Realizes every queued active unit; the number of units taken (realized, failed or unlinked).
unsigned manager_dispatch_cgroup_realize_queue(Manager *m);
// Brings the unit's cgroup in line with its settings: 0 or a negative errno.
int unit_realize_cgroup(Unit *u);
bool unit_has_mask_realized(Unit *u, CGroupMask target_mask, CGroupMask enable_mask);
// A cpuset attribute of the realized cgroup, such as "cpuset.cpus.effective": 0; -ENODATA without a
// realized cpuset controller on full cgroup2.
int unit_get_cpuset(Unit *u, CPUSet *ret, const char *name);

// Watches of cgroup.events and memory.events.
int unit_watch_cgroup(Unit *u);
int unit_watch_cgroup_memory(Unit *u);

// Accounting: -ENODATA whenever there is no value (accounting off, no cgroup, controller not realized,
// file or key missing). The "last" values keep CPU, peak memory and I/O readable after pruning.
int unit_get_memory_current(Unit *u, uint64_t *ret);
int unit_get_memory_available(Unit *u, uint64_t *ret);
int unit_get_memory_accounting(Unit *u, CGroupMemoryAccountingMetric metric, uint64_t *ret);
int unit_get_tasks_current(Unit *u, uint64_t *ret);
int unit_get_cpu_usage_raw(Unit *u, const CGroupRuntime *crt, nsec_t *ret);
int unit_get_cpu_usage(Unit *u, nsec_t *ret);
// The four io.stat sums over all devices, indexed by CGroupIOAccountingMetric.
int unit_get_io_accounting_raw(Unit *u, const CGroupRuntime *crt, uint64_t ret[_CGROUP_IO_ACCOUNTING_METRIC_MAX]);
// metric may be _CGROUP_IO_ACCOUNTING_METRIC_INVALID without ret, to refresh the last values only.
int unit_get_io_accounting(Unit *u, CGroupIOAccountingMetric metric, uint64_t *ret);
int unit_get_ip_accounting(Unit *u, CGroupIPAccountingMetric metric, uint64_t *ret);
// The limit of the unit alone; the root slice stands for the machine.
uint64_t unit_get_effective_limit_one(Unit *u, CGroupLimitType type);
// The smallest limit of the unit and its slices: 0, or -EINVAL for a type without resource control.
int unit_get_effective_limit(Unit *u, CGroupLimitType type, uint64_t *ret);
// New references for CPU and I/O, no cached values, IP counters zeroed: 0 or the first error.
int unit_reset_accounting(Unit *u);
// Starts freezing or thawing the unit's cgroup: 1 started, 0 nothing to do (the state is settled), or
// a negative errno.
int unit_cgroup_freezer_action(Unit *u, FreezerAction action);

// Paths, attachment and pruning.
int unit_default_cgroup_path(const Unit *u, char **ret);
// 1 changed, 0 unchanged, -EEXIST when another unit holds the path, -ENOMEM.
int unit_set_cgroup_path(Unit *u, const char *path);
int unit_pick_cgroup_path(Unit *u);
const char *unit_get_realized_cgroup_path(Unit *u, CGroupMask mask);
const char *migrate_callback(CGroupMask mask, void *userdata);
// Moves the processes into the unit's cgroup, or below it by suffix (absolute and normalized): the
// number moved, or the first error.
int unit_attach_pids_to_cgroup(Unit *u, Set *pids, const char *suffix_path);
int unit_attach_pid_to_cgroup_via_bus(Unit *u, const char *path, pid_t pid);
void unit_release_cgroup(Unit *u, bool drop_cgroup_runtime);
void unit_prune_cgroup(Unit *u);
void unit_modify_nft_set(Unit *u, bool add);

// The extended attributes of the unit's cgroup directory; failures are logged at debug level.
void unit_set_xattr_graceful(Unit *u, const char *name, const void *data, size_t size);
void unit_remove_xattr_graceful(Unit *u, const char *name);

// The manager's cgroup tree.
int manager_setup_cgroup(Manager *m);
void manager_shutdown_cgroup(Manager *m, bool delete_root);
bool manager_owns_host_root_cgroup(Manager *m);
bool unit_has_host_root_cgroup(const Unit *u);
Unit *manager_get_unit_by_cgroup(Manager *m, const char *cgroup);
Unit *manager_get_unit_by_pidref_cgroup(Manager *m, const PidRef *pid);
Unit *manager_get_unit_by_pidref_watching(Manager *m, const PidRef *pid);
Unit *manager_get_unit_by_pidref(Manager *m, const PidRef *pid);
Unit *manager_get_unit_by_pid(Manager *m, pid_t pid);

// Events of the unit's cgroup: emptiness, freezer completion and OOM kills, through the manager's
// inotify descriptor (cgroup2) or the release agent and watched processes (legacy).
// Watch cgroup.events, and memory.events for units with MemoryAccounting=: 0 or a logged negative errno.
int unit_watch_cgroup(Unit *u);
int unit_watch_cgroup_memory(Unit *u);
int on_cgroup_inotify_event(vx_event_source *s, int fd, uint32_t revents, void *userdata);
void unit_check_cgroup_events(Unit *u);
// 1 empty, 0 populated; -ENXIO without runtime, -EOWNERDEAD without path, or the read error.
int unit_cgroup_is_empty(Unit *u);
void unit_add_to_cgroup_empty_queue(Unit *u);
int on_cgroup_empty_event(vx_event_source *s, void *userdata);
// The release agent's report: 1 when a unit holds the cgroup (or an ancestor), else 0.
int manager_notify_cgroup_empty(Manager *m, const char *cgroup);
void unit_add_to_cgroup_oom_queue(Unit *u);
int on_cgroup_oom_event(vx_event_source *s, void *userdata);
// 1 for a new kill by the kernel's (oom) or the userspace (memwardd) OOM killer, 0, or a negative errno.
int unit_check_oom(Unit *u);
int unit_check_memwardd_kill(Unit *u);
void unit_cgroup_catchup(Unit *u);
// Legacy hierarchies: queue a unit that watches no process as possibly empty (0, -ENOENT without a
// cgroup), watch every process of the cgroup and all below it (0 or the first error).
int unit_synthesize_cgroup_empty_event(Unit *u);
int unit_watch_all_pids(Unit *u);
int unit_watch_pids_in_path(Unit *u, const char *path);
// The one child of the manager in the unit's cgroup: 0; -ENODATA for none or more than one, -ENXIO
// without a cgroup, or the read error.
int unit_search_main_pid(Unit *u, PidRef *ret);

// Writes value to the attribute of the unit's cgroup; a failure is logged, at debug level where the file
// is missing or may not be written.
void set_attribute_and_warn(Unit *u, const char *controller, const char *attribute, const char *value);
// The BFQ weight of an IO weight into "<controller>.bfq.weight", for one device or (dev 0) all: the
// write's result, -EOPNOTSUPP for a kernel without per-device lines, -EOWNERDEAD without a cgroup.
int set_bfq_weight(Unit *u, const char *controller, dev_t dev, uint64_t io_weight);
// The cpu.max period for the quota: 100 ms by default, widened so that the quota gets at least 1 ms,
// at most 1 s; a change is logged, as a warning the first time for the unit.
usec_t cgroup_cpu_adjust_period_and_log(Unit *u, usec_t period, usec_t quota);
// The block device behind path (a node, or the disk under a file system): 0, or a logged negative errno.
int lookup_block_device(const char *path, dev_t *ret);
// Writes the unit's settings for the controllers of mask to its cgroup (best effort).
void cgroup_context_apply(Unit *u, CGroupMask apply_mask, ManagerState state);

#ifdef __cplusplus
}
#endif
