// A unit's resource-control settings: the record with its list entries and name tables, and the
// queries on it that realization, the executor stream and the dump share.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "cgroup-util.h"
#include "cpu-set-util.h"
#include "firewall-util.h"
#include "manager-state.h"
#include "set.h"
#include "time-util.h"

typedef struct Unit Unit;

// With scale 0 the value is absolute; otherwise the limit is value/scale of the kernel's maximum.
typedef struct CGroupTasksMax {
        uint64_t value;
        uint64_t scale;
} CGroupTasksMax;

#define CGROUP_TASKS_MAX_UNSET ((CGroupTasksMax){UINT64_MAX, 0})

static inline bool cgroup_tasks_max_isset(const CGroupTasksMax *t) {
        return t->value != UINT64_MAX || t->scale != 0;
}

typedef enum CGroupPressureWatch {
        CGROUP_PRESSURE_WATCH_NO,
        CGROUP_PRESSURE_WATCH_YES,
        CGROUP_PRESSURE_WATCH_AUTO,
        CGROUP_PRESSURE_WATCH_SKIP,
        _CGROUP_PRESSURE_WATCH_MAX,
        _CGROUP_PRESSURE_WATCH_INVALID = -22,
} CGroupPressureWatch;

typedef enum CGroupDevicePolicy {
        CGROUP_DEVICE_POLICY_AUTO,   // closed once an allow entry exists, else open
        CGROUP_DEVICE_POLICY_CLOSED, // only the allow list and the standard pseudo devices
        CGROUP_DEVICE_POLICY_STRICT, // only the allow list
        _CGROUP_DEVICE_POLICY_MAX,
        _CGROUP_DEVICE_POLICY_INVALID = -22,
} CGroupDevicePolicy;

typedef enum CGroupDevicePermissions {
        CGROUP_DEVICE_MKNOD = 1 << 0,
        CGROUP_DEVICE_READ = 1 << 1,
        CGROUP_DEVICE_WRITE = 1 << 2,
        _CGROUP_DEVICE_PERMISSIONS_MAX = 1 << 3,
        _CGROUP_DEVICE_PERMISSIONS_ALL = _CGROUP_DEVICE_PERMISSIONS_MAX - 1,
        _CGROUP_DEVICE_PERMISSIONS_INVALID = -22,
} CGroupDevicePermissions;

typedef enum CGroupIPAccountingMetric {
        CGROUP_IP_INGRESS_BYTES,
        CGROUP_IP_INGRESS_PACKETS,
        CGROUP_IP_EGRESS_BYTES,
        CGROUP_IP_EGRESS_PACKETS,
        _CGROUP_IP_ACCOUNTING_METRIC_MAX,
        _CGROUP_IP_ACCOUNTING_METRIC_INVALID = -22,
} CGroupIPAccountingMetric;

typedef enum CGroupIOAccountingMetric {
        CGROUP_IO_READ_BYTES,
        CGROUP_IO_WRITE_BYTES,
        CGROUP_IO_READ_OPERATIONS,
        CGROUP_IO_WRITE_OPERATIONS,
        _CGROUP_IO_ACCOUNTING_METRIC_MAX,
        _CGROUP_IO_ACCOUNTING_METRIC_INVALID = -22,
} CGroupIOAccountingMetric;

typedef enum CGroupMemoryAccountingMetric {
        CGROUP_MEMORY_PEAK,
        CGROUP_MEMORY_SWAP_PEAK,
        CGROUP_MEMORY_SWAP_CURRENT,
        CGROUP_MEMORY_ZSWAP_CURRENT,
        _CGROUP_MEMORY_ACCOUNTING_METRIC_MAX,
        _CGROUP_MEMORY_ACCOUNTING_METRIC_INVALID = -22,
} CGroupMemoryAccountingMetric;

typedef enum CGroupLimitType {
        CGROUP_LIMIT_MEMORY_MAX,
        CGROUP_LIMIT_MEMORY_HIGH,
        CGROUP_LIMIT_TASKS_MAX,
        _CGROUP_LIMIT_TYPE_MAX,
        _CGROUP_LIMIT_INVALID = -22,
} CGroupLimitType;

// The list entries: each starts with its links; the head lives in the context, and an entry owns
// its strings.
typedef struct CGroupIODeviceWeight CGroupIODeviceWeight;
struct CGroupIODeviceWeight {
        CGroupIODeviceWeight *next, *prev;
        char *path;
        uint64_t weight;
};

typedef struct CGroupIODeviceLimit CGroupIODeviceLimit;
struct CGroupIODeviceLimit {
        CGroupIODeviceLimit *next, *prev;
        char *path;
        uint64_t limits[_CGROUP_IO_LIMIT_TYPE_MAX]; // cgroup_io_limit_defaults[] means not set
};

typedef struct CGroupIODeviceLatency CGroupIODeviceLatency;
struct CGroupIODeviceLatency {
        CGroupIODeviceLatency *next, *prev;
        char *path;
        usec_t target_usec;
};

typedef struct CGroupBlockIODeviceWeight CGroupBlockIODeviceWeight;
struct CGroupBlockIODeviceWeight {
        CGroupBlockIODeviceWeight *next, *prev;
        char *path;
        uint64_t weight;
};

typedef struct CGroupBlockIODeviceBandwidth CGroupBlockIODeviceBandwidth;
struct CGroupBlockIODeviceBandwidth {
        CGroupBlockIODeviceBandwidth *next, *prev;
        char *path;
        uint64_t rbps; // UINT64_MAX: not set
        uint64_t wbps;
};

typedef struct CGroupDeviceAllow CGroupDeviceAllow;
struct CGroupDeviceAllow {
        CGroupDeviceAllow *next, *prev;
        char *path; // a device node or a pattern such as "char-tty"
        CGroupDevicePermissions permissions;
};

typedef struct CGroupSocketBindItem CGroupSocketBindItem;
struct CGroupSocketBindItem {
        CGroupSocketBindItem *next, *prev;
        int address_family; // AF_INET, AF_INET6, or AF_UNSPEC for both
        int ip_protocol;    // 0 for any, IPPROTO_TCP or IPPROTO_UDP
        uint16_t nr_ports;  // 0: any port
        uint16_t port_min;
};

typedef struct CGroupBPFForeignProgram CGroupBPFForeignProgram;
struct CGroupBPFForeignProgram {
        CGroupBPFForeignProgram *next, *prev;
        uint32_t attach_type;
        char *bpffs_path;
};

// Plain data, filled by the unit-file parsers and the bus; the executor program builds its own from
// the state stream, so the record has no constructor.
typedef struct CGroupContext {
        bool cpu_accounting;
        bool io_accounting;
        bool blockio_accounting;
        bool memory_accounting;
        bool tasks_accounting;
        bool ip_accounting;

        // Set by the service and scope types from their OOM policy: "memory.oom.group".
        bool memory_oom_group;

        bool delegate;
        CGroupMask delegate_controllers;
        CGroupMask disable_controllers;
        char *delegate_subgroup;

        // UINT64_MAX: not set; CPUWeight 0 stands for "idle".
        uint64_t cpu_weight;
        uint64_t startup_cpu_weight;
        usec_t cpu_quota_per_sec_usec;
        usec_t cpu_quota_period_usec;

        CPUSet cpuset_cpus;
        CPUSet startup_cpuset_cpus;
        CPUSet cpuset_mems;
        CPUSet startup_cpuset_mems;

        uint64_t io_weight;
        uint64_t startup_io_weight;
        CGroupIODeviceWeight *io_device_weights;
        CGroupIODeviceLimit *io_device_limits;
        CGroupIODeviceLatency *io_device_latencies;

        uint64_t default_memory_min;
        uint64_t default_memory_low;
        uint64_t default_startup_memory_low;
        uint64_t memory_min;
        uint64_t memory_low;
        uint64_t startup_memory_low;
        uint64_t memory_high;
        uint64_t startup_memory_high;
        uint64_t memory_max;
        uint64_t startup_memory_max;
        uint64_t memory_swap_max;
        uint64_t startup_memory_swap_max;
        uint64_t memory_zswap_max;
        uint64_t startup_memory_zswap_max;

        // An explicit 0 or max differs from an absent setting.
        bool default_memory_min_set : 1;
        bool default_memory_low_set : 1;
        bool default_startup_memory_low_set : 1;
        bool memory_min_set : 1;
        bool memory_low_set : 1;
        bool startup_memory_low_set : 1;
        bool startup_memory_high_set : 1;
        bool startup_memory_max_set : 1;
        bool startup_memory_swap_max_set : 1;
        bool startup_memory_zswap_max_set : 1;

        bool memory_zswap_writeback;

        Set *ip_address_allow; // InAddrPrefix, owned
        Set *ip_address_deny;
        bool ip_address_allow_reduced;
        bool ip_address_deny_reduced;

        char **ip_filters_ingress;
        char **ip_filters_egress;
        CGroupBPFForeignProgram *bpf_foreign_programs;

        Set *restrict_network_interfaces; // strings, owned
        bool restrict_network_interfaces_is_allow_list;

        // The legacy hierarchy's settings.
        uint64_t cpu_shares;
        uint64_t startup_cpu_shares;
        uint64_t blockio_weight;
        uint64_t startup_blockio_weight;
        CGroupBlockIODeviceWeight *blockio_device_weights;
        CGroupBlockIODeviceBandwidth *blockio_device_bandwidths;
        uint64_t memory_limit;

        CGroupDevicePolicy device_policy;
        CGroupDeviceAllow *device_allow;

        CGroupSocketBindItem *socket_bind_allow;
        CGroupSocketBindItem *socket_bind_deny;

        CGroupTasksMax tasks_max;

        ManagedOOMMode moom_swap;
        ManagedOOMMode moom_mem_pressure;
        uint32_t moom_mem_pressure_limit; // a fraction of UINT32_MAX
        usec_t moom_mem_pressure_duration_usec;
        ManagedOOMPreference moom_preference;

        CGroupPressureWatch memory_pressure_watch;
        usec_t memory_pressure_threshold_usec;

        NFTSetContext nft_set_context;

        bool coredump_receive;
} CGroupContext;

#ifdef __cplusplus
extern "C" {
#endif

void cgroup_context_init(CGroupContext *c);
void cgroup_context_done(CGroupContext *c);
// Copies the settings that describe resources into dst; Delegate=, the OOM-killer and pressure
// settings, NFTSet= and CoredumpReceive= stay dst's own. Returns 0, or -ENOMEM with what was copied
// before the failing step left in dst.
int cgroup_context_copy(CGroupContext *dst, const CGroupContext *src);

// Each puts a copy at the head of its list. 0, or -ENOMEM with the list unchanged.
int cgroup_context_add_io_device_weight_dup(CGroupContext *c, const CGroupIODeviceWeight *w);
int cgroup_context_add_io_device_limit_dup(CGroupContext *c, const CGroupIODeviceLimit *l);
int cgroup_context_add_io_device_latency_dup(CGroupContext *c, const CGroupIODeviceLatency *l);
int cgroup_context_add_block_io_device_weight_dup(CGroupContext *c, const CGroupBlockIODeviceWeight *w);
int cgroup_context_add_block_io_device_bandwidth_dup(CGroupContext *c, const CGroupBlockIODeviceBandwidth *b);
int cgroup_context_add_device_allow_dup(CGroupContext *c, const CGroupDeviceAllow *a);
// A copy of i put at the head of the list; -ENOMEM.
int cgroup_context_add_socket_bind_item_dup(CGroupSocketBindItem **head, const CGroupSocketBindItem *i);
int cgroup_context_add_socket_bind_item_allow_dup(CGroupContext *c, const CGroupSocketBindItem *i);
int cgroup_context_add_socket_bind_item_deny_dup(CGroupContext *c, const CGroupSocketBindItem *i);
// Permissions 0 are stored as rwm.
int cgroup_context_add_device_allow(CGroupContext *c, const char *dev, CGroupDevicePermissions p);
// Updates the first entry of an equal path (as path_compare() sees it), else adds one.
int cgroup_context_add_or_update_device_allow(CGroupContext *c, const char *dev, CGroupDevicePermissions p);
// Returns 0, -EINVAL for a path that is not absolute and normalized, or -ENOMEM; both logged.
int cgroup_context_add_bpf_foreign_program(CGroupContext *c, uint32_t attach_type, const char *bpffs_path);

// Each unlinks the entry from its list and frees it.
void cgroup_context_free_io_device_weight(CGroupContext *c, CGroupIODeviceWeight *w);
void cgroup_context_free_io_device_limit(CGroupContext *c, CGroupIODeviceLimit *l);
void cgroup_context_free_io_device_latency(CGroupContext *c, CGroupIODeviceLatency *l);
void cgroup_context_free_blockio_device_weight(CGroupContext *c, CGroupBlockIODeviceWeight *w);
void cgroup_context_free_blockio_device_bandwidth(CGroupContext *c, CGroupBlockIODeviceBandwidth *b);
void cgroup_context_free_device_allow(CGroupContext *c, CGroupDeviceAllow *a);
void cgroup_context_remove_bpf_foreign_program(CGroupContext *c, CGroupBPFForeignProgram *p);
// Frees a whole socket-bind list; returns NULL for the head.
CGroupSocketBindItem *cgroup_context_remove_socket_bind(CGroupSocketBindItem **head);

const char *cgroup_device_policy_to_string(CGroupDevicePolicy i) _const_;
CGroupDevicePolicy cgroup_device_policy_from_string(const char *s) _pure_;
const char *cgroup_device_permissions_to_string(CGroupDevicePermissions p) _const_;
// Any mix of the letters r, w and m; -EINVAL for another character or NULL.
CGroupDevicePermissions cgroup_device_permissions_from_string(const char *s) _pure_;
const char *cgroup_pressure_watch_to_string(CGroupPressureWatch i) _const_;
// A boolean word, or "auto" or "skip"; else -EINVAL.
CGroupPressureWatch cgroup_pressure_watch_from_string(const char *s) _pure_;
const char *cgroup_ip_accounting_metric_to_string(CGroupIPAccountingMetric i) _const_;
CGroupIPAccountingMetric cgroup_ip_accounting_metric_from_string(const char *s) _pure_;
const char *cgroup_io_accounting_metric_to_string(CGroupIOAccountingMetric i) _const_;
CGroupIOAccountingMetric cgroup_io_accounting_metric_from_string(const char *s) _pure_;
const char *cgroup_memory_accounting_metric_to_string(CGroupMemoryAccountingMetric i) _const_;
CGroupMemoryAccountingMetric cgroup_memory_accounting_metric_from_string(const char *s) _pure_;
const char *cgroup_effective_limit_type_to_string(CGroupLimitType i) _const_;
CGroupLimitType cgroup_effective_limit_type_from_string(const char *s) _pure_;

// StartupCPUWeight= while the manager starts or stops, else CPUWeight=, else 100.
uint64_t cgroup_context_cpu_weight(const CGroupContext *c, ManagerState state);
// The largest of period, resolution and the period that gives the quota one resolution's worth of
// time, capped at max_period. quota must be above 0.
usec_t cgroup_cpu_adjust_period(usec_t period, usec_t quota, usec_t resolution, usec_t max_period);
// The limit in tasks; UINT64_MAX for the unset value.
uint64_t cgroup_tasks_max_resolve(const CGroupTasksMax *tasks_max);

// Whether a start-up setting is given, so that the unit is realized again when start-up ends.
bool unit_has_startup_cgroup_constraints(Unit *u);
// The unit's own explicit value, else the default of the nearest slice above it that sets one, else 0.
uint64_t unit_get_ancestor_memory_min(Unit *u);
uint64_t unit_get_ancestor_memory_low(Unit *u);
uint64_t unit_get_ancestor_startup_memory_low(Unit *u);

#ifdef __cplusplus
}

#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "owned.h"
#include "path-util.h"

static_assert(std::is_standard_layout_v<CGroupContext>);

// The per-device lists keep their path in a "path" field: the first entry of path, or NULL.
template <class T>
T *cgroup_list_find_path(T *head, const char *path) {
        for (T *i = head; i; i = i->next)
                if (path_compare(i->path, path) == 0)
                        return i;
        return nullptr;
}

// A zeroed entry with a copy of path, or NULL when memory runs out.
template <class T>
T *cgroup_entry_new(const char *path) {
        Owned<T, free> e{static_cast<T *>(calloc(1, sizeof(T)))};
        if (!e)
                return nullptr;
        e->path = strdup(path);
        if (!e->path)
                return nullptr;
        return e.release();
}
#endif
