// The resource-control record of a unit: its defaults, lists, copy and release, name tables and
// the queries that realization shares.
#include "cgroup-context.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "alloc-util.h"
#include "hash-funcs.h"
#include "in-addr-prefix-util.h"
#include "limits-util.h"
#include "list.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-table.h"
#include "strv.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// The position of a name is its enum value, so the order here must follow the enum. The same holds
// for the other name tables.
constexpr const char *cgroup_device_policy_table[_CGROUP_DEVICE_POLICY_MAX] = {"auto", "closed", "strict"};

// Indexed by the bit set: mknod 1, read 2, write 4.
constexpr const char *cgroup_device_permissions_table[_CGROUP_DEVICE_PERMISSIONS_MAX] = {
        "", "m", "r", "rm", "w", "wm", "rw", "rwm",
};

// "no" and "yes" are matched by parse_boolean() before this table is searched, so for parsing it
// mainly contributes "auto" and "skip".
constexpr const char *cgroup_pressure_watch_table[_CGROUP_PRESSURE_WATCH_MAX] = {"no", "yes", "auto", "skip"};

constexpr const char *cgroup_ip_accounting_metric_table[_CGROUP_IP_ACCOUNTING_METRIC_MAX] = {
        "IPIngressBytes", "IPIngressPackets", "IPEgressBytes", "IPEgressPackets"};

constexpr const char *cgroup_io_accounting_metric_table[_CGROUP_IO_ACCOUNTING_METRIC_MAX] = {
        "IOReadBytes", "IOWriteBytes", "IOReadOperations", "IOWriteOperations"};

constexpr const char *cgroup_memory_accounting_metric_table[_CGROUP_MEMORY_ACCOUNTING_METRIC_MAX] = {
        "MemoryPeak", "MemorySwapPeak", "MemorySwapCurrent", "MemoryZSwapCurrent"};

constexpr const char *cgroup_effective_limit_type_table[_CGROUP_LIMIT_TYPE_MAX] = {
        "EffectiveMemoryMax", "EffectiveMemoryHigh", "EffectiveTasksMax"};

// Copies src's entries tail first through add, so that the entries land in src's order.
template <class T, class Add>
int list_copy_reversed(CGroupContext *dst, const T *src, Add add) {
        // The add functions prepend. For a source of a, b, c they are called with c, b, a, which
        // leaves a, b, c. Entries added before a failure stay in dst.
        for (const T *i = list_tail(src); i; i = i->prev)
                if (int r = add(dst, i); r < 0)
                        return r;
        return 0;
}

// Frees an entry together with the path it owns. The entry must be on the list behind head, and it
// is unlinked first because list_remove() needs its links intact.
template <class T>
void entry_free_path(T **head, T *e) {
        list_remove(head, e);
        free(e->path);
        free(e);
}

template <class T>
void list_free_path(T **head) {
        // Taking out the first entry moves *head on, so the loop ends with a null head.
        while (*head)
                entry_free_path(head, *head);
}

// Copies the mask byte for byte. An empty source leaves dst as it is and does not clear it.
int cpu_set_copy(CPUSet *dst, const CPUSet *src) {
        if (src->allocated == 0)
                return 0;
        // The new memory is obtained before the old mask is dropped, so dst keeps its former set
        // when allocation fails.
        auto *copy = static_cast<cpu_set_t *>(malloc(src->allocated));
        if (!copy)
                return -ENOMEM;
        memcpy(copy, src->set, src->allocated);
        cpu_set_reset(dst);
        dst->set = copy;
        dst->allocated = src->allocated;
        return 0;
}

// Adds to the set that dst already holds and does not replace it. Prefixes added before a failure
// remain.
int prefixes_copy(Set **dst, Set *src) {
        for (auto *p : set_items<InAddrPrefix *>(src))
                if (int r = in_addr_prefix_add(dst, p); r < 0)
                        return r;
        return 0;
}

// Has to agree with in_startup() in cgroup-apply.cc. If they differed, a unit could use a start-up
// CPU weight in a state where its other start-up values are ignored.
bool manager_state_is_startup(ManagerState state) {
        return state == MANAGER_INITIALIZING || state == MANAGER_STARTING || state == MANAGER_STOPPING;
}

// The unit's own value when its flag says it was given, else the nearest slice's default.
template <class Own, class Default>
uint64_t ancestor_memory_value(Unit *u, Own own, Default fallback) {
        // The unit's own value wins even if it is 0, since own() reports the flag and not the
        // number.
        if (const CGroupContext *c = unit_get_cgroup_context(u)) {
                uint64_t v;
                if (own(c, &v))
                        return v;
        }
        // The walk goes from the innermost slice outwards and stops at the first default that was
        // given. If the parent slice has none and the grandparent has 64M, the result is 64M. A
        // slice's own value is not looked at.
        for (Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr); slice;
             slice = unit_has_dependency(slice, UNIT_ATOM_IN_SLICE, nullptr)) {
                const CGroupContext *c = unit_get_cgroup_context(slice);
                uint64_t v;
                if (c && fallback(c, &v))
                        return v;
        }
        // Nothing was given at any level, which for memory.min and memory.low means no protection.
        return 0;
}

} // namespace

// Copies the fields one by one, so that the list links of i are not carried into the new entry.
// The copy goes to the front, which is why copying a whole list starts at the tail.
int cgroup_context_add_socket_bind_item_dup(CGroupSocketBindItem **head, const CGroupSocketBindItem *i) {
        auto *n = static_cast<CGroupSocketBindItem *>(calloc(1, sizeof(CGroupSocketBindItem)));
        if (!n)
                return -ENOMEM;
        n->address_family = i->address_family;
        n->ip_protocol = i->ip_protocol;
        n->nr_ports = i->nr_ports;
        n->port_min = i->port_min;
        list_prepend(head, n);
        return 0;
}

// Permissions and pressure watch are left out here because their parsers accept more than the
// table's spellings: letters in free order and boolean words.
DEFINE_STRING_TABLE_LOOKUP(cgroup_device_policy, CGroupDevicePolicy, cgroup_device_policy_table)
DEFINE_STRING_TABLE_LOOKUP(cgroup_ip_accounting_metric, CGroupIPAccountingMetric, cgroup_ip_accounting_metric_table)
DEFINE_STRING_TABLE_LOOKUP(cgroup_io_accounting_metric, CGroupIOAccountingMetric, cgroup_io_accounting_metric_table)
DEFINE_STRING_TABLE_LOOKUP(cgroup_memory_accounting_metric, CGroupMemoryAccountingMetric,
                           cgroup_memory_accounting_metric_table)
DEFINE_STRING_TABLE_LOOKUP(cgroup_effective_limit_type, CGroupLimitType, cgroup_effective_limit_type_table)

const char *cgroup_device_permissions_to_string(CGroupDevicePermissions p) {
        return string_table_name(cgroup_device_permissions_table, p);
}

// Collects bits, so order and repetition do not matter: "wr" and "rwr" both give 6, which prints
// as "rw". An empty string gives 0, which the device_allow functions take as all permissions. A
// foreign letter or a null string makes the result invalid.
CGroupDevicePermissions cgroup_device_permissions_from_string(const char *s) {
        if (!s)
                return _CGROUP_DEVICE_PERMISSIONS_INVALID;
        unsigned p = 0;
        for (; *s; s++) {
                if (*s == 'r')
                        p |= CGROUP_DEVICE_READ;
                else if (*s == 'w')
                        p |= CGROUP_DEVICE_WRITE;
                else if (*s == 'm')
                        p |= CGROUP_DEVICE_MKNOD;
                else
                        return _CGROUP_DEVICE_PERMISSIONS_INVALID;
        }
        return static_cast<CGroupDevicePermissions>(p);
}

const char *cgroup_pressure_watch_to_string(CGroupPressureWatch i) {
        return string_table_name(cgroup_pressure_watch_table, i);
}

// Boolean words are tried first, so the other spellings that parse_boolean() knows are accepted
// for yes and no. What it rejects is looked up in the table.
CGroupPressureWatch cgroup_pressure_watch_from_string(const char *s) {
        if (!s)
                return _CGROUP_PRESSURE_WATCH_INVALID;
        int b = parse_boolean(s);
        if (b >= 0)
                return b ? CGROUP_PRESSURE_WATCH_YES : CGROUP_PRESSURE_WATCH_NO;
        return static_cast<CGroupPressureWatch>(
                string_table_lookup(cgroup_pressure_watch_table, ELEMENTSOF(cgroup_pressure_watch_table), s));
}

// Overwrites the record without releasing anything, so one that still owns lists or sets has to go
// through cgroup_context_done() first. The zeroed fields are right for lists, flags and the
// memory.min and memory.low values; those assigned below need another mark for unset.
void cgroup_context_init(CGroupContext *c) {
        assert(c);
        *c = CGroupContext{};
        // UINT64_MAX means not given for the weights. Zero could not serve here, because a CPU
        // weight of 0 selects idle.
        c->cpu_weight = UINT64_MAX;
        c->startup_cpu_weight = UINT64_MAX;
        // Infinity means no quota, and for the period that the default is to be used.
        c->cpu_quota_per_sec_usec = USEC_INFINITY;
        c->cpu_quota_period_usec = USEC_INFINITY;
        c->io_weight = UINT64_MAX;
        c->startup_io_weight = UINT64_MAX;
        // For the memory limits UINT64_MAX means unlimited. Whether a start-up limit was given is
        // kept in a separate flag, which starts out false.
        c->memory_high = UINT64_MAX;
        c->startup_memory_high = UINT64_MAX;
        c->memory_max = UINT64_MAX;
        c->startup_memory_max = UINT64_MAX;
        c->memory_swap_max = UINT64_MAX;
        c->startup_memory_swap_max = UINT64_MAX;
        c->memory_zswap_max = UINT64_MAX;
        c->startup_memory_zswap_max = UINT64_MAX;
        c->memory_zswap_writeback = true;
        c->cpu_shares = UINT64_MAX;
        c->startup_cpu_shares = UINT64_MAX;
        c->blockio_weight = UINT64_MAX;
        c->startup_blockio_weight = UINT64_MAX;
        c->memory_limit = UINT64_MAX;
        c->tasks_max = CGROUP_TASKS_MAX_UNSET;
        c->moom_mem_pressure_duration_usec = USEC_INFINITY;
        // The invalid value tells a unit that made no choice from one that chose one of the named
        // modes.
        c->memory_pressure_watch = _CGROUP_PRESSURE_WATCH_INVALID;
        c->memory_pressure_threshold_usec = USEC_INFINITY;
}

// Releases what the record owns: lists, sets, string arrays, CPU masks and the subgroup name.
// Plain numbers and flags keep their values, so cgroup_context_init() is needed before the record
// can serve as a fresh one.
void cgroup_context_done(CGroupContext *c) {
        assert(c);
        list_free_path(&c->io_device_weights);
        list_free_path(&c->io_device_latencies);
        list_free_path(&c->io_device_limits);
        list_free_path(&c->blockio_device_weights);
        list_free_path(&c->blockio_device_bandwidths);
        list_free_path(&c->device_allow);
        // Takes the address of the head and empties the list through it, so the returned null is
        // not needed.
        cgroup_context_remove_socket_bind(&c->socket_bind_allow);
        cgroup_context_remove_socket_bind(&c->socket_bind_deny);
        c->ip_address_allow = set_free(c->ip_address_allow);
        c->ip_address_deny = set_free(c->ip_address_deny);
        c->ip_filters_ingress = strv_free(c->ip_filters_ingress);
        c->ip_filters_egress = strv_free(c->ip_filters_egress);
        // These entries own bpffs_path instead of path, so list_free_path() does not fit. The
        // removal function advances the head, which ends the loop.
        while (c->bpf_foreign_programs)
                cgroup_context_remove_bpf_foreign_program(c, c->bpf_foreign_programs);
        c->restrict_network_interfaces = set_free(c->restrict_network_interfaces);
        cpu_set_reset(&c->cpuset_cpus);
        cpu_set_reset(&c->startup_cpuset_cpus);
        cpu_set_reset(&c->cpuset_mems);
        cpu_set_reset(&c->startup_cpuset_mems);
        free(c->delegate_subgroup);
        // Cleared so that the record does not keep a pointer to freed memory.
        c->delegate_subgroup = nullptr;
        nft_set_context_clear(&c->nft_set_context);
}

// Like the other _dup functions, makes a new entry for the same path, copies the payload and
// prepends it. The source is not changed, and after -ENOMEM the list is as before. The same path
// is not looked for, so duplicates can arise.
int cgroup_context_add_io_device_weight_dup(CGroupContext *c, const CGroupIODeviceWeight *w) {
        assert(c && w);
        auto *n = cgroup_entry_new<CGroupIODeviceWeight>(w->path);
        if (!n)
                return -ENOMEM;
        n->weight = w->weight;
        list_prepend(&c->io_device_weights, n);
        return 0;
}

int cgroup_context_add_io_device_limit_dup(CGroupContext *c, const CGroupIODeviceLimit *l) {
        assert(c && l);
        auto *n = cgroup_entry_new<CGroupIODeviceLimit>(l->path);
        if (!n)
                return -ENOMEM;
        // sizeof is taken of the array member, so the limits of all types are copied at once.
        memcpy(n->limits, l->limits, sizeof(n->limits));
        list_prepend(&c->io_device_limits, n);
        return 0;
}

int cgroup_context_add_io_device_latency_dup(CGroupContext *c, const CGroupIODeviceLatency *l) {
        assert(c && l);
        auto *n = cgroup_entry_new<CGroupIODeviceLatency>(l->path);
        if (!n)
                return -ENOMEM;
        n->target_usec = l->target_usec;
        list_prepend(&c->io_device_latencies, n);
        return 0;
}

int cgroup_context_add_block_io_device_weight_dup(CGroupContext *c, const CGroupBlockIODeviceWeight *w) {
        assert(c && w);
        auto *n = cgroup_entry_new<CGroupBlockIODeviceWeight>(w->path);
        if (!n)
                return -ENOMEM;
        n->weight = w->weight;
        list_prepend(&c->blockio_device_weights, n);
        return 0;
}

int cgroup_context_add_block_io_device_bandwidth_dup(CGroupContext *c, const CGroupBlockIODeviceBandwidth *b) {
        assert(c && b);
        auto *n = cgroup_entry_new<CGroupBlockIODeviceBandwidth>(b->path);
        if (!n)
                return -ENOMEM;
        n->rbps = b->rbps;
        n->wbps = b->wbps;
        list_prepend(&c->blockio_device_bandwidths, n);
        return 0;
}

// Copies the permissions literally. The replacement of 0 by all permissions happens in
// cgroup_context_add_device_allow(), through which new rules enter.
int cgroup_context_add_device_allow_dup(CGroupContext *c, const CGroupDeviceAllow *a) {
        assert(c && a);
        auto *n = cgroup_entry_new<CGroupDeviceAllow>(a->path);
        if (!n)
                return -ENOMEM;
        n->permissions = a->permissions;
        list_prepend(&c->device_allow, n);
        return 0;
}

int cgroup_context_add_socket_bind_item_allow_dup(CGroupContext *c, const CGroupSocketBindItem *i) {
        assert(c && i);
        return cgroup_context_add_socket_bind_item_dup(&c->socket_bind_allow, i);
}

int cgroup_context_add_socket_bind_item_deny_dup(CGroupContext *c, const CGroupSocketBindItem *i) {
        assert(c && i);
        return cgroup_context_add_socket_bind_item_dup(&c->socket_bind_deny, i);
}

// Permission 0, which an empty string parses to, is stored as all permissions, so the list entry
// states what is really granted. Values outside the enum stop the program through assert_se().
// Existing rules for the device are not looked for.
int cgroup_context_add_device_allow(CGroupContext *c, const char *dev, CGroupDevicePermissions p) {
        assert(c && dev);
        assert_se(p >= 0 && p < _CGROUP_DEVICE_PERMISSIONS_MAX);
        auto *n = cgroup_entry_new<CGroupDeviceAllow>(dev);
        if (!n)
                return -ENOMEM;
        n->permissions = p == 0 ? _CGROUP_DEVICE_PERMISSIONS_ALL : p;
        list_prepend(&c->device_allow, n);
        return 0;
}

// Keeps a device from being listed twice: an existing rule gets the new permissions in place of
// its old ones, not added to them. A rule with "rw" updated with "m" ends up with "m". The search
// ends at the first match, and without one a new rule is prepended.
int cgroup_context_add_or_update_device_allow(CGroupContext *c, const char *dev, CGroupDevicePermissions p) {
        assert(c && dev);
        assert_se(p >= 0 && p < _CGROUP_DEVICE_PERMISSIONS_MAX);
        for (CGroupDeviceAllow *a = c->device_allow; a; a = a->next)
                if (path_compare(a->path, dev) == 0) {
                        a->permissions = p == 0 ? _CGROUP_DEVICE_PERMISSIONS_ALL : p;
                        return 0;
                }
        return cgroup_context_add_device_allow(c, dev, p);
}

// Unlike the _dup functions, this one logs its failures itself. cgroup_context_copy() also uses
// it, so copied paths are checked again.
int cgroup_context_add_bpf_foreign_program(CGroupContext *c, uint32_t attach_type, const char *bpffs_path) {
        assert(c && bpffs_path);
        if (!path_is_absolute(bpffs_path) || !path_is_normalized(bpffs_path))
                return log_error_errno(-EINVAL, "Path is not normalized.");
        // The holder frees the struct on an early return. The string needs no handling there,
        // since the last early return is the one where strdup() gave nothing.
        Owned<CGroupBPFForeignProgram, free> p{
                static_cast<CGroupBPFForeignProgram *>(calloc(1, sizeof(CGroupBPFForeignProgram)))};
        if (!p)
                return log_oom();
        p->bpffs_path = strdup(bpffs_path);
        if (!p->bpffs_path)
                return log_oom();
        p->attach_type = attach_type;
        // The list takes over the entry here; without release() it would be freed on return while
        // still linked.
        list_prepend(&c->bpf_foreign_programs, p.release());
        return 0;
}

// Like its siblings below, needs the context as well as the entry, because removing the first
// entry changes the list head. The entry must belong to this context and is invalid afterwards, so
// a caller walking the list has to fetch next beforehand.
void cgroup_context_free_io_device_weight(CGroupContext *c, CGroupIODeviceWeight *w) {
        assert(c && w);
        entry_free_path(&c->io_device_weights, w);
}

void cgroup_context_free_io_device_limit(CGroupContext *c, CGroupIODeviceLimit *l) {
        assert(c && l);
        entry_free_path(&c->io_device_limits, l);
}

void cgroup_context_free_io_device_latency(CGroupContext *c, CGroupIODeviceLatency *l) {
        assert(c && l);
        entry_free_path(&c->io_device_latencies, l);
}

void cgroup_context_free_blockio_device_weight(CGroupContext *c, CGroupBlockIODeviceWeight *w) {
        assert(c && w);
        entry_free_path(&c->blockio_device_weights, w);
}

void cgroup_context_free_blockio_device_bandwidth(CGroupContext *c, CGroupBlockIODeviceBandwidth *b) {
        assert(c && b);
        entry_free_path(&c->blockio_device_bandwidths, b);
}

void cgroup_context_free_device_allow(CGroupContext *c, CGroupDeviceAllow *a) {
        assert(c && a);
        entry_free_path(&c->device_allow, a);
}

void cgroup_context_remove_bpf_foreign_program(CGroupContext *c, CGroupBPFForeignProgram *p) {
        assert(c && p);
        list_remove(&c->bpf_foreign_programs, p);
        free(p->bpffs_path);
        free(p);
}

// Empties the list behind head and returns null in all cases, so a caller may assign the result to
// its list pointer. The entries hold no separately allocated members, so a plain free() is enough.
CGroupSocketBindItem *cgroup_context_remove_socket_bind(CGroupSocketBindItem **head) {
        assert(head);
        while (CGroupSocketBindItem *i = *head) {
                list_remove(head, i);
                free(i);
        }
        return nullptr;
}

// Expects an initialised dst. Numbers and flags are overwritten, while list and set entries are
// added to what dst holds, list entries in front. On failure the function stops at once and leaves
// the part already copied. Fields not named here, such as delegate_subgroup, nft_set_context and
// the memory pressure settings, keep dst's values, so a new field is copied only if it is added
// here.
int cgroup_context_copy(CGroupContext *dst, const CGroupContext *src) {
        assert_se(src);
        assert_se(dst);
        int r;

        dst->cpu_accounting = src->cpu_accounting;
        dst->io_accounting = src->io_accounting;
        dst->blockio_accounting = src->blockio_accounting;
        dst->memory_accounting = src->memory_accounting;
        dst->tasks_accounting = src->tasks_accounting;
        dst->ip_accounting = src->ip_accounting;
        dst->memory_oom_group = src->memory_oom_group;

        dst->cpu_weight = src->cpu_weight;
        dst->startup_cpu_weight = src->startup_cpu_weight;
        dst->cpu_quota_per_sec_usec = src->cpu_quota_per_sec_usec;
        dst->cpu_quota_period_usec = src->cpu_quota_period_usec;

        // The four masks are deep copies, so both records can be released independently.
        for (auto [to, from] : {std::pair{&dst->cpuset_cpus, &src->cpuset_cpus},
                                std::pair{&dst->startup_cpuset_cpus, &src->startup_cpuset_cpus},
                                std::pair{&dst->cpuset_mems, &src->cpuset_mems},
                                std::pair{&dst->startup_cpuset_mems, &src->startup_cpuset_mems}})
                if ((r = cpu_set_copy(to, from)) < 0)
                        return r;

        dst->io_weight = src->io_weight;
        dst->startup_io_weight = src->startup_io_weight;

        // The || chain stops at the first failing list, and r then holds that list's error.
        if ((r = list_copy_reversed(dst, src->io_device_weights, cgroup_context_add_io_device_weight_dup)) < 0 ||
            (r = list_copy_reversed(dst, src->io_device_limits, cgroup_context_add_io_device_limit_dup)) < 0 ||
            (r = list_copy_reversed(dst, src->io_device_latencies, cgroup_context_add_io_device_latency_dup)) < 0)
                return r;

        dst->default_memory_min = src->default_memory_min;
        dst->default_memory_low = src->default_memory_low;
        dst->default_startup_memory_low = src->default_startup_memory_low;
        dst->memory_min = src->memory_min;
        dst->memory_low = src->memory_low;
        dst->startup_memory_low = src->startup_memory_low;
        dst->memory_high = src->memory_high;
        dst->startup_memory_high = src->startup_memory_high;
        dst->memory_max = src->memory_max;
        dst->startup_memory_max = src->startup_memory_max;
        dst->memory_swap_max = src->memory_swap_max;
        dst->startup_memory_swap_max = src->startup_memory_swap_max;
        dst->memory_zswap_max = src->memory_zswap_max;
        dst->startup_memory_zswap_max = src->startup_memory_zswap_max;
        // The flags have to travel with their values. Without memory_low_set, for example, the
        // copied memory_low would be passed over and a slice's default used.
        dst->default_memory_min_set = src->default_memory_min_set;
        dst->default_memory_low_set = src->default_memory_low_set;
        dst->default_startup_memory_low_set = src->default_startup_memory_low_set;
        dst->memory_min_set = src->memory_min_set;
        dst->memory_low_set = src->memory_low_set;
        dst->startup_memory_low_set = src->startup_memory_low_set;
        dst->startup_memory_high_set = src->startup_memory_high_set;
        dst->startup_memory_max_set = src->startup_memory_max_set;
        dst->startup_memory_swap_max_set = src->startup_memory_swap_max_set;
        dst->startup_memory_zswap_max_set = src->startup_memory_zswap_max_set;
        dst->memory_zswap_writeback = src->memory_zswap_writeback;

        if ((r = prefixes_copy(&dst->ip_address_allow, src->ip_address_allow)) < 0 ||
            (r = prefixes_copy(&dst->ip_address_deny, src->ip_address_deny)) < 0)
                return r;
        // These describe the address sets copied just above, so they are taken over together with
        // them.
        dst->ip_address_allow_reduced = src->ip_address_allow_reduced;
        dst->ip_address_deny_reduced = src->ip_address_deny_reduced;

        for (auto [to, from] : {std::pair{&dst->ip_filters_ingress, src->ip_filters_ingress},
                                std::pair{&dst->ip_filters_egress, src->ip_filters_egress}}) {
                // An empty source leaves dst's filters in place. A non-empty one replaces them,
                // unlike the address sets, which are merged.
                if (strv_isempty(from))
                        continue;
                // Copied first and swapped in afterwards, so that dst still has its old filters if
                // memory runs out.
                char **copy = strv_copy(from);
                if (!copy)
                        return -ENOMEM;
                strv_free(*to);
                *to = copy;
        }

        // Walks from the tail for the same reason as list_copy_reversed(), but by hand, because
        // the add function takes the type and path and not an entry.
        for (const CGroupBPFForeignProgram *p = list_tail(src->bpf_foreign_programs); p; p = p->prev)
                if ((r = cgroup_context_add_bpf_foreign_program(dst, p->attach_type, p->bpffs_path)) < 0)
                        return r;

        // The names are duplicated, so dst does not depend on the lifetime of src's strings.
        for (const char *name : set_items<const char *>(src->restrict_network_interfaces))
                if ((r = set_put_strdup(&dst->restrict_network_interfaces, name)) < 0)
                        return r;
        // Decides whether the names are the permitted or the excluded interfaces, so the copied
        // set would be ambiguous without it.
        dst->restrict_network_interfaces_is_allow_list = src->restrict_network_interfaces_is_allow_list;

        dst->cpu_shares = src->cpu_shares;
        dst->startup_cpu_shares = src->startup_cpu_shares;
        dst->blockio_weight = src->blockio_weight;
        dst->startup_blockio_weight = src->startup_blockio_weight;

        if ((r = list_copy_reversed(dst, src->blockio_device_weights, cgroup_context_add_block_io_device_weight_dup)) <
                    0 ||
            (r = list_copy_reversed(dst, src->blockio_device_bandwidths,
                                    cgroup_context_add_block_io_device_bandwidth_dup)) < 0)
                return r;

        dst->memory_limit = src->memory_limit;
        dst->device_policy = src->device_policy;

        // Copying device_allow through the _dup function may leave two rules for one device if dst
        // already had one, as no update takes place.
        if ((r = list_copy_reversed(dst, src->device_allow, cgroup_context_add_device_allow_dup)) < 0 ||
            (r = list_copy_reversed(dst, src->socket_bind_allow, cgroup_context_add_socket_bind_item_allow_dup)) < 0 ||
            (r = list_copy_reversed(dst, src->socket_bind_deny, cgroup_context_add_socket_bind_item_deny_dup)) < 0)
                return r;

        dst->tasks_max = src->tasks_max;
        return 0;
}

// Weight from the new-style settings alone; CPU shares are not considered, which is why
// apply_cpu() checks first whether a weight was given. The result can be 0, which apply_cpu()
// treats as idle.
uint64_t cgroup_context_cpu_weight(const CGroupContext *c, ManagerState state) {
        assert(c);
        // With a start-up weight of 500 and an ordinary one of 50, the result is 500 while the
        // manager starts or stops and 50 in between.
        if (manager_state_is_startup(state) && c->startup_cpu_weight != UINT64_MAX)
                return c->startup_cpu_weight;
        if (c->cpu_weight != UINT64_MAX)
                return c->cpu_weight;
        // The same default as CPU_WEIGHT_DEFAULT in cgroup-apply.cc; the two have to be changed
        // together.
        return 100;
}

// All arguments are in microseconds, and quota is the run time granted per second. The result is
// the requested period, lengthened where it is too short for the resolution or the quota and then
// capped.
usec_t cgroup_cpu_adjust_period(usec_t period, usec_t quota, usec_t resolution, usec_t max_period) {
        // A quota of 0 would divide by zero below, so it stops the program here.
        assert_se(quota > 0);
        // The period in which the quota grants at least one resolution's worth of run time.
        usec_t needed = resolution * USEC_PER_SEC / quota;
        // For a quota of 5000, a resolution of 1000 and a period of 100000, needed is 200000 and
        // wins. For a quota of 500000, needed is 2000 and the requested period stays.
        usec_t r = std::max({period, resolution, needed});
        // The cap is applied last and so beats the quota's need: a quota of 500 would need 2 s but
        // gets 1 s when that is the maximum. apply_cpu() then raises the resulting quota to its
        // own minimum.
        return std::min(r, max_period);
}

uint64_t cgroup_tasks_max_resolve(const CGroupTasksMax *tasks_max) {
        assert(tasks_max);
        // Scale 0 marks the value as an absolute count. Otherwise value and scale form a fraction
        // that is resolved against the system's limit on each call, so the outcome can change
        // between calls.
        if (tasks_max->scale == 0)
                return tasks_max->value;
        return system_tasks_max_scale(tasks_max->value, tasks_max->scale);
}

// Tells whether the unit itself has settings that change when start-up ends, and so whether its
// attributes need writing again then. Defaults that a slice hands down for start-up are not
// examined.
bool unit_has_startup_cgroup_constraints(Unit *u) {
        assert(u);
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c)
                return false;
        // StartupCPUWeight= counts too: without it such a unit would keep its boot-time weight.
        return c->startup_cpu_weight != UINT64_MAX || c->startup_cpu_shares != UINT64_MAX ||
               c->startup_io_weight != UINT64_MAX || c->startup_blockio_weight != UINT64_MAX ||
               c->startup_cpuset_cpus.set || c->startup_cpuset_mems.set || c->startup_memory_low_set ||
               c->startup_memory_high_set || c->startup_memory_max_set || c->startup_memory_swap_max_set ||
               c->startup_memory_zswap_max_set;
}

// Pairs the unit's own memory_min with the slices' default_memory_min in ancestor_memory_value().
// The lambdas store a value even when they return false, but the search uses it only after true.
uint64_t unit_get_ancestor_memory_min(Unit *u) {
        return ancestor_memory_value(
                u,
                [](const CGroupContext *c, uint64_t *v) {
                        *v = c->memory_min;
                        return c->memory_min_set;
                },
                [](const CGroupContext *c, uint64_t *v) {
                        *v = c->default_memory_min;
                        return c->default_memory_min_set;
                });
}

// The same search for the ordinary memory.low. apply_memory() uses it outside start-up, and during
// start-up if has_startup_memory_low() finds no start-up value.
uint64_t unit_get_ancestor_memory_low(Unit *u) {
        return ancestor_memory_value(
                u,
                [](const CGroupContext *c, uint64_t *v) {
                        *v = c->memory_low;
                        return c->memory_low_set;
                },
                [](const CGroupContext *c, uint64_t *v) {
                        *v = c->default_memory_low;
                        return c->default_memory_low_set;
                });
}

// Looks at start-up values only and does not fall back to the ordinary memory.low, so it returns 0
// if none is given. Callers have to find out first whether one exists, as apply_memory() does.
uint64_t unit_get_ancestor_startup_memory_low(Unit *u) {
        return ancestor_memory_value(
                u,
                [](const CGroupContext *c, uint64_t *v) {
                        *v = c->startup_memory_low;
                        return c->startup_memory_low_set;
                },
                [](const CGroupContext *c, uint64_t *v) {
                        *v = c->default_startup_memory_low;
                        return c->default_startup_memory_low_set;
                });
}
