// The human-readable form of resource-control settings, for the manager's state dump.
#include "cgroup-dump.h"

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "af-list.h"
#include "alloc-util.h"
#include "bpf-program.h"
#include "cgroup-context.h"
#include "cgroup-internal.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "cpu-set-util.h"
#include "firewall-util.h"
#include "format-util.h"
#include "in-addr-prefix-util.h"
#include "ip-protocol-list.h"
#include "macro.h"
#include "manager.h"
#include "memory-util.h"
#include "set.h"
#include "special.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-name.h"
#include "unit.h"

namespace {

constexpr FormatBytesFlags kDeviceBytes = FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B;

bool in_startup(const Unit *u) {
        ManagerState s = manager_state(u->manager);
        return s == MANAGER_INITIALIZING || s == MANAGER_STARTING || s == MANAGER_STOPPING;
}

struct MemorySetting {
        const char *name;
        const char *file;
        bool startup;
        uint64_t (*configured)(Unit *u, const CGroupContext *c);
};

const MemorySetting memory_settings[] = {
        {"MemoryLow", "memory.low", false,
         [](Unit *u, const CGroupContext *) { return unit_get_ancestor_memory_low(u); }},
        {"StartupMemoryLow", "memory.low", true,
         [](Unit *u, const CGroupContext *) { return unit_get_ancestor_startup_memory_low(u); }},
        {"MemoryMin", "memory.min", false,
         [](Unit *u, const CGroupContext *) { return unit_get_ancestor_memory_min(u); }},
        {"MemoryHigh", "memory.high", false, [](Unit *, const CGroupContext *c) { return c->memory_high; }},
        {"StartupMemoryHigh", "memory.high", true,
         [](Unit *, const CGroupContext *c) { return c->startup_memory_high; }},
        {"MemoryMax", "memory.max", false, [](Unit *, const CGroupContext *c) { return c->memory_max; }},
        {"StartupMemoryMax", "memory.max", true, [](Unit *, const CGroupContext *c) { return c->startup_memory_max; }},
        {"MemorySwapMax", "memory.swap.max", false, [](Unit *, const CGroupContext *c) { return c->memory_swap_max; }},
        {"StartupMemorySwapMax", "memory.swap.max", true,
         [](Unit *, const CGroupContext *c) { return c->startup_memory_swap_max; }},
        {"MemoryZSwapMax", "memory.zswap.max", false,
         [](Unit *, const CGroupContext *c) { return c->memory_zswap_max; }},
        {"StartupMemoryZSwapMax", "memory.zswap.max", true,
         [](Unit *, const CGroupContext *c) { return c->startup_memory_zswap_max; }},
};

// 0 with the remark written (possibly empty), or the error to describe.
int compare_memory_limit(Unit *u, const char *name, char *buf, size_t size) {
        int r = cg_all_unified();
        if (r < 0)
                return log_debug_errno(r, "Failed to determine cgroup hierarchy version: %m");
        if (r == 0)
                return 0;
        if (unit_has_name(u, SPECIAL_ROOT_SLICE) || !FLAGS_SET(unit_get_target_mask(u), CGROUP_MASK_MEMORY))
                return 0;

        const MemorySetting *setting = nullptr;
        for (const MemorySetting &s : memory_settings)
                if (streq(s.name, name) && (!s.startup || in_startup(u))) {
                        setting = &s;
                        break;
                }
        if (!setting)
                return -EINVAL;

        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return -EOWNERDEAD;

        uint64_t kernel;
        r = cg_get_attribute_as_uint64("memory", crt->cgroup_path, setting->file, &kernel);
        if (r < 0)
                return log_unit_debug_errno(u, r, "Failed to parse %s: %m", setting->file);

        uint64_t configured = setting->configured(u, unit_get_cgroup_context(u));
        if (kernel == configured)
                return 0;
        // The kernel keeps limits in whole pages.
        if (configured != UINT64_MAX && kernel == (configured & ~(static_cast<uint64_t>(page_size()) - 1)))
                return 0;
        (void) snprintf(buf, size, " (different value in kernel: %" PRIu64 ")", kernel);
        return 0;
}

bool missing_accounting_is_fine(const char *name) {
        for (const char *n : {"MemorySwapMax", "StartupMemorySwapMax", "MemoryZSwapMax", "StartupMemoryZSwapMax"})
                if (streq(n, name))
                        return true;
        return false;
}

void dump_timespan(FILE *f, const char *prefix, const char *name, usec_t t) {
        char buf[FORMAT_TIMESPAN_MAX];
        fprintf(f, "%s%s: %s\n", prefix, name, format_timespan(buf, sizeof buf, t, 1));
}

void dump_cpu_set(FILE *f, const char *prefix, const char *name, const CPUSet *set) {
        OwnedStr s{cpu_set_to_range_string(set)};
        fprintf(f, "%s%s: %s\n", prefix, name, strempty(s.get()));
}

void dump_mask(FILE *f, const char *prefix, const char *name, CGroupMask mask) {
        OwnedStr s;
        (void) cg_mask_to_string(mask, s.put());
        fprintf(f, "%s%s: %s\n", prefix, name, strempty(s.get()));
}

void dump_memory(FILE *f, Unit *u, const char *prefix, const char *name, uint64_t value) {
        char remark[128];
        fprintf(f, "%s%s: %" PRIu64 "%s\n", prefix, name, value,
                format_cgroup_memory_limit_comparison(u, name, remark, sizeof remark));
}

const char *device_bytes(char *buf, size_t size, uint64_t v) {
        return strempty(format_bytes_full(buf, size, v, kDeviceBytes));
}

void dump_prefixes(FILE *f, const char *prefix, const char *name, Set *prefixes) {
        for (auto *p : set_items<InAddrPrefix *>(prefixes)) {
                char buf[64]; // the longest IPv6 address, a slash and three digits
                int r = in_addr_prefix_to_string(p->family, &p->address, p->prefixlen, buf, sizeof buf);
                assert(r >= 0);
                (void) r;
                fprintf(f, "%s%s: %s\n", prefix, name, buf);
        }
}

void dump_socket_bind(FILE *f, const char *prefix, const char *name, const CGroupSocketBindItem *items) {
        if (!items)
                return;
        fprintf(f, "%s%s: ", prefix, name);
        cgroup_context_dump_socket_bind_items(items, f);
        fputc('\n', f);
}

} // namespace

void cgroup_context_dump_socket_bind_item(const CGroupSocketBindItem *item, FILE *f) {
        assert(item);
        assert(f);
        if (const char *family = af_to_ipv4_ipv6(item->address_family))
                fprintf(f, "%s:", family);
        if (const char *protocol = ip_protocol_to_tcp_udp(item->ip_protocol))
                fprintf(f, "%s:", protocol);
        if (item->nr_ports == 0)
                fputs("any", f);
        else if (item->nr_ports == 1)
                fprintf(f, "%" PRIu16, item->port_min);
        else
                fprintf(f, "%" PRIu16 "-%" PRIu16, item->port_min,
                        static_cast<uint16_t>(item->port_min + item->nr_ports - 1));
}

void cgroup_context_dump_socket_bind_items(const CGroupSocketBindItem *items, FILE *f) {
        assert(f);
        for (const CGroupSocketBindItem *i = items; i; i = i->next) {
                if (i != items)
                        fputc(' ', f);
                cgroup_context_dump_socket_bind_item(i, f);
        }
}

const char *format_cgroup_memory_limit_comparison(Unit *u, const char *name, char *buf, size_t size) {
        assert(u);
        assert(name);
        assert(buf);
        assert(size > 0);

        buf[0] = '\0';
        int r = compare_memory_limit(u, name, buf, size);
        if (r >= 0 || r == -EOWNERDEAD || r == -ENODATA || (r == -ENOENT && missing_accounting_is_fine(name)))
                return buf;
        errno = -r;
        (void) snprintf(buf, size, " (error getting kernel value: %m)");
        return buf;
}

void cgroup_context_dump(Unit *u, FILE *f, const char *prefix) {
        assert(u);
        assert(f);
        CGroupContext *c = unit_get_cgroup_context(u);
        assert(c);
        prefix = strempty(prefix);

        fprintf(f,
                "%sCPUAccounting: %s\n"
                "%sIOAccounting: %s\n"
                "%sBlockIOAccounting: %s\n"
                "%sMemoryAccounting: %s\n"
                "%sTasksAccounting: %s\n"
                "%sIPAccounting: %s\n"
                "%sCPUWeight: %" PRIu64 "\n"
                "%sStartupCPUWeight: %" PRIu64 "\n"
                "%sCPUShares: %" PRIu64 "\n"
                "%sStartupCPUShares: %" PRIu64 "\n",
                prefix, yes_no(c->cpu_accounting), prefix, yes_no(c->io_accounting), prefix,
                yes_no(c->blockio_accounting), prefix, yes_no(c->memory_accounting), prefix,
                yes_no(c->tasks_accounting), prefix, yes_no(c->ip_accounting), prefix, c->cpu_weight, prefix,
                c->startup_cpu_weight, prefix, c->cpu_shares, prefix, c->startup_cpu_shares);
        dump_timespan(f, prefix, "CPUQuotaPerSecSec", c->cpu_quota_per_sec_usec);
        dump_timespan(f, prefix, "CPUQuotaPeriodSec", c->cpu_quota_period_usec);
        dump_cpu_set(f, prefix, "AllowedCPUs", &c->cpuset_cpus);
        dump_cpu_set(f, prefix, "StartupAllowedCPUs", &c->startup_cpuset_cpus);
        dump_cpu_set(f, prefix, "AllowedMemoryNodes", &c->cpuset_mems);
        dump_cpu_set(f, prefix, "StartupAllowedMemoryNodes", &c->startup_cpuset_mems);
        fprintf(f,
                "%sIOWeight: %" PRIu64 "\n"
                "%sStartupIOWeight: %" PRIu64 "\n"
                "%sBlockIOWeight: %" PRIu64 "\n"
                "%sStartupBlockIOWeight: %" PRIu64 "\n"
                "%sDefaultMemoryMin: %" PRIu64 "\n"
                "%sDefaultMemoryLow: %" PRIu64 "\n",
                prefix, c->io_weight, prefix, c->startup_io_weight, prefix, c->blockio_weight, prefix,
                c->startup_blockio_weight, prefix, c->default_memory_min, prefix, c->default_memory_low);
        dump_memory(f, u, prefix, "MemoryMin", c->memory_min);
        dump_memory(f, u, prefix, "MemoryLow", c->memory_low);
        dump_memory(f, u, prefix, "StartupMemoryLow", c->startup_memory_low);
        dump_memory(f, u, prefix, "MemoryHigh", c->memory_high);
        dump_memory(f, u, prefix, "StartupMemoryHigh", c->startup_memory_high);
        dump_memory(f, u, prefix, "MemoryMax", c->memory_max);
        dump_memory(f, u, prefix, "StartupMemoryMax", c->startup_memory_max);
        dump_memory(f, u, prefix, "MemorySwapMax", c->memory_swap_max);
        dump_memory(f, u, prefix, "StartupMemorySwapMax", c->startup_memory_swap_max);
        dump_memory(f, u, prefix, "MemoryZSwapMax", c->memory_zswap_max);
        dump_memory(f, u, prefix, "StartupMemoryZSwapMax", c->startup_memory_zswap_max);
        fprintf(f,
                "%sMemoryZSwapWriteback: %s\n"
                "%sMemoryLimit: %" PRIu64 "\n"
                "%sTasksMax: %" PRIu64 "\n"
                "%sDevicePolicy: %s\n",
                prefix, yes_no(c->memory_zswap_writeback), prefix, c->memory_limit, prefix,
                cgroup_tasks_max_resolve(&c->tasks_max), prefix,
                strempty(cgroup_device_policy_to_string(c->device_policy)));
        dump_mask(f, prefix, "DisableControllers", c->disable_controllers);
        if (c->delegate_controllers != 0)
                dump_mask(f, prefix, "Delegate", c->delegate_controllers);
        else
                fprintf(f, "%sDelegate: %s\n", prefix, c->delegate ? "(none)" : "no");

        uint64_t limit = (static_cast<uint64_t>(c->moom_mem_pressure_limit) * 10000 + 2147483647) / 4294967295;
        fprintf(f,
                "%sManagedOOMSwap: %s\n"
                "%sManagedOOMMemoryPressure: %s\n"
                "%sManagedOOMMemoryPressureLimit: %i.%02i%%\n"
                "%sManagedOOMPreference: %s\n"
                "%sMemoryPressureWatch: %s\n"
                "%sCoredumpReceive: %s\n",
                prefix, strempty(managed_oom_mode_to_string(c->moom_swap)), prefix,
                strempty(managed_oom_mode_to_string(c->moom_mem_pressure)), prefix, static_cast<int>(limit / 100),
                static_cast<int>(limit % 100), prefix, strempty(managed_oom_preference_to_string(c->moom_preference)),
                prefix, strempty(cgroup_pressure_watch_to_string(c->memory_pressure_watch)), prefix,
                yes_no(c->coredump_receive));

        if (c->delegate_subgroup)
                fprintf(f, "%sDelegateSubgroup: %s\n", prefix, c->delegate_subgroup);
        if (c->memory_pressure_threshold_usec != USEC_INFINITY)
                dump_timespan(f, prefix, "MemoryPressureThresholdSec", c->memory_pressure_threshold_usec);
        if (c->moom_mem_pressure_duration_usec != USEC_INFINITY)
                dump_timespan(f, prefix, "ManagedOOMMemoryPressureDurationSec", c->moom_mem_pressure_duration_usec);

        for (const CGroupDeviceAllow *a = c->device_allow; a; a = a->next) {
                const char *p = cgroup_device_permissions_to_string(a->permissions);
                fprintf(f, "%sDeviceAllow: %s %s\n", prefix, a->path, p ? p : "n/a");
        }
        for (const CGroupIODeviceWeight *w = c->io_device_weights; w; w = w->next)
                fprintf(f, "%sIODeviceWeight: %s %" PRIu64 "\n", prefix, w->path, w->weight);
        for (const CGroupIODeviceLatency *l = c->io_device_latencies; l; l = l->next) {
                char buf[FORMAT_TIMESPAN_MAX];
                fprintf(f, "%sIODeviceLatencyTargetSec: %s %s\n", prefix, l->path,
                        format_timespan(buf, sizeof buf, l->target_usec, 1));
        }
        for (const CGroupIODeviceLimit *l = c->io_device_limits; l; l = l->next)
                for (int t = 0; t < _CGROUP_IO_LIMIT_TYPE_MAX; t++) {
                        if (l->limits[t] == cgroup_io_limit_defaults[t])
                                continue;
                        char buf[FORMAT_BYTES_MAX];
                        fprintf(f, "%s%s: %s %s\n", prefix,
                                cgroup_io_limit_type_to_string(static_cast<CGroupIOLimitType>(t)), l->path,
                                device_bytes(buf, sizeof buf, l->limits[t]));
                }
        for (const CGroupBlockIODeviceWeight *w = c->blockio_device_weights; w; w = w->next)
                fprintf(f, "%sBlockIODeviceWeight: %s %" PRIu64 "\n", prefix, w->path, w->weight);
        for (const CGroupBlockIODeviceBandwidth *b = c->blockio_device_bandwidths; b; b = b->next) {
                char buf[FORMAT_BYTES_MAX];
                if (b->rbps != UINT64_MAX)
                        fprintf(f, "%sBlockIOReadBandwidth: %s %s\n", prefix, b->path,
                                device_bytes(buf, sizeof buf, b->rbps));
                if (b->wbps != UINT64_MAX)
                        fprintf(f, "%sBlockIOWriteBandwidth: %s %s\n", prefix, b->path,
                                device_bytes(buf, sizeof buf, b->wbps));
        }

        dump_prefixes(f, prefix, "IPAddressAllow", c->ip_address_allow);
        dump_prefixes(f, prefix, "IPAddressDeny", c->ip_address_deny);
        for (char **p = c->ip_filters_ingress; p && *p; p++)
                fprintf(f, "%sIPIngressFilterPath: %s\n", prefix, *p);
        for (char **p = c->ip_filters_egress; p && *p; p++)
                fprintf(f, "%sIPEgressFilterPath: %s\n", prefix, *p);
        for (const CGroupBPFForeignProgram *p = c->bpf_foreign_programs; p; p = p->next)
                fprintf(f, "%sBPFProgram: %s:%s\n", prefix,
                        strempty(bpf_cgroup_attach_type_to_string(static_cast<int>(p->attach_type))), p->bpffs_path);

        dump_socket_bind(f, prefix, "SocketBindAllow", c->socket_bind_allow);
        dump_socket_bind(f, prefix, "SocketBindDeny", c->socket_bind_deny);

        if (c->restrict_network_interfaces)
                for (const char *name : set_items<const char *>(c->restrict_network_interfaces))
                        fprintf(f, "%sRestrictNetworkInterfaces: %s\n", prefix, name);

        for (size_t i = 0; i < c->nft_set_context.n_sets; i++) {
                const NFTSet *s = &c->nft_set_context.sets[i];
                fprintf(f, "%sNFTSet: %s:%s:%s:%s\n", prefix, strempty(nft_set_source_to_string(s->source)),
                        strempty(nfproto_to_string(s->nfproto)), s->table, s->set);
        }
}
