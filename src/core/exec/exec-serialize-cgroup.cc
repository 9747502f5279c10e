// The cgroup-context section: as the execution-context section, one row per key with its writer
// and reader, so both sides follow one order and spelling.
#include "exec-serialize-cgroup.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <optional>

#include "alloc-util.h"
#include "cgroup-context.h"
#include "cgroup-dump.h"
#include "cgroup-util.h"
#include "cpu-set-util.h"
#include "extract-word.h"
#include "in-addr-prefix-util.h"
#include "in-addr-util.h"
#include "list.h"
#include "log.h"
#include "memstream-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "serialize.h"
#include "set.h"
#include "exec-serialize-section.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Writes a CGroupContext as text lines and fills one from such lines again. Both directions use
// the same constant table: the writer calls the write function of each row in table order and
// closes with an empty line, and the reader passes a line's value to the read function of the row
// its key belongs to. Fields at their unset value mostly get no line, so the context given to the
// reader has to hold the defaults already. The CPU list rows share a set of per-thread flags,
// cleared when a read starts, which turn a repeated line into an error.
int read_u64(const char *v, uint64_t *field) {
        // A local of the type safe_atollu_full fills, since uint64_t can be unsigned long, whose
        // pointer does not convert to one to unsigned long long. It also keeps the field unchanged
        // when the parse fails.
        unsigned long long u;
        if (int r = safe_atollu_full(v, 10, &u); r < 0)
                return r;
        *field = u;
        return 0;
}

// Parses into a local first, so text that is no number or does not fit leaves the field as it was
// and passes on the error of safe_atou.
int read_u32(const char *v, uint32_t *field) {
        unsigned u;
        if (int r = safe_atou(v, &u); r < 0)
                return r;
        *field = u;
        return 0;
}

// A value equal to unset writes nothing and counts as success, so the reader gets no such key and
// its field keeps what it held. With unset at UINT64_MAX a weight of 100 gives a line; with unset
// at 0 it is the zero that gives none.
int write_u64_unless(FILE *f, const char *key, uint64_t v, uint64_t unset) {
        return v == unset ? 0 : serialize_item_format(f, key, "%" PRIu64, v);
}

// Writes its line even for a set without CPUs, unlike the number rows that skip their unset value.
// A null string is taken as memory running out and ends the section before this key is written.
int write_cpu_list(FILE *f, const char *key, const CPUSet *s) {
        OwnedStr v{cpu_set_to_range_string(s)};
        if (!v)
                return log_debug_errno(-ENOMEM, "Out of memory.");
        return serialize_item(f, key, v.get());
}

// Each list key once; the value may be empty.
int read_cpu_list(const char *v, CPUSet *s, bool *seen) {
        // The flag goes up before the parse, so even a line whose list does not parse uses up the
        // one allowed. A second line for the same key gives -EINVAL and does not touch the set.
        if (*seen)
                return -EINVAL;
        *seen = true;
        return parse_cpu_set(v, s);
}

// A mask of 0 gives no line, so the reader's mask stays as it was. Any other mask is written as
// text by cg_mask_to_string, and the same table row reads it back with cg_mask_from_string.
int write_mask(FILE *f, const char *key, CGroupMask m) {
        if (m == 0)
                return 0;
        OwnedStr v;
        if (int r = cg_mask_to_string(m, v.put()); r < 0)
                return log_debug_errno(r, "Out of memory.");
        return serialize_item(f, key, v.get());
}

// "first second …": the first two words; fewer fail.
int two_words(const char *v, OwnedStr &a, OwnedStr &b) {
        // Each extraction moves p past its word, so the second goes on where the first stopped.
        // Text after the second word is not looked at: "/dev/sda 100 x" yields "/dev/sda" and
        // "100".
        const char *p = v;
        int r = extract_first_word(&p, a.put(), " ", ExtractFlags{});
        if (r < 0)
                return r;
        // The second extraction runs only if the first found a word. A 0 from either means the
        // text ended too early, as with "/dev/sda" alone, and gives -EINVAL. A negative result of
        // the second one passes this test and is returned below.
        if (r == 0 || (r = extract_first_word(&p, b.put(), " ", ExtractFlags{})) == 0)
                return -EINVAL;
        return r < 0 ? r : 0;
}

// The entry of path (when merge), else a new one put at the head after init set it up; NULL when
// memory runs out.
template <class T, class Init>
T *find_or_prepend(T **head, const char *path, bool merge, Init init) {
        // With merge off the list is not searched, so a repeated path gets an entry of its own.
        // With merge on, several lines about one device end up in one entry.
        if (T *e = merge ? cgroup_list_find_path(*head, path) : nullptr)
                return e;
        T *e = cgroup_entry_new<T>(path);
        if (!e)
                return nullptr;
        // Runs for a new entry only, and before it is linked. An entry found above keeps the
        // values that earlier lines stored in it.
        init(e);
        // New entries go to the front and the writers start at the front, so a list written as a,
        // b stands as b, a after it was read.
        list_prepend(head, e);
        return e;
}

// For entries that need no defaults, because the caller stores their one value right after the
// call.
template <class T>
T *find_or_prepend(T **head, const char *path, bool merge = true) {
        return find_or_prepend(head, path, merge, [](T *) {});
}

// Rows 62 and 65: a weight per device; merge says whether an entry of the same path is updated.
template <class T>
int read_weight(const char *v, T **head, bool merge) {
        // Both words are split and the number is parsed before the list is touched, so a bad line
        // adds no half-filled entry.
        OwnedStr path, num;
        if (int r = two_words(v, path, num); r < 0)
                return r;
        uint64_t w;
        if (int r = read_u64(num.get(), &w); r < 0)
                return r;
        T *e = find_or_prepend(head, path.get(), merge);
        if (!e)
                return -ENOMEM;
        // With merge on, "/dev/sda 100" followed by "/dev/sda 200" leaves one entry with 200. With
        // merge off it leaves two entries, one for each line.
        e->weight = w;
        return 0;
}

// Works as read_weight does with merging on, but the number is a time and goes through
// deserialize_usec. Its writer is write_path_values, which prints target_usec as a plain decimal.
int read_latency(CGroupContext *c, const char *v) {
        OwnedStr path, num;
        if (int r = two_words(v, path, num); r < 0)
                return r;
        usec_t t;
        if (int r = deserialize_usec(num.get(), &t); r < 0)
                return r;
        CGroupIODeviceLatency *e = find_or_prepend(&c->io_device_latencies, path.get());
        if (!e)
                return -ENOMEM;
        e->target_usec = t;
        return 0;
}

// "<path> <value>" for each entry of the list at head whose member is not unset.
template <class T, class V>
int write_path_values(FILE *f, const char *key, const T *head, V T::*member,
                      std::optional<uint64_t> unset = std::nullopt) {
        // The member is chosen by a pointer to member, so this one loop serves the weights, the
        // latency targets and both directions of the bandwidth list.
        for (const T *e = head; e; e = e->next) {
                // The two bandwidth rows walk the same list and pass UINT64_MAX as unset: a device
                // with rbps 1000 and wbps UINT64_MAX gets a read line and no write line. The
                // weight and latency rows pass nothing, so their entries are written whatever the
                // value.
                if (unset && e->*member == *unset)
                        continue;
                // The cast gives the argument the width PRIu64 expects, whatever integer type V
                // is.
                if (int r = serialize_item_format(f, key, "%s %" PRIu64, e->path, static_cast<uint64_t>(e->*member));
                    r < 0)
                        return r;
        }
        return 0;
}

// One device can take several lines, one for each limit type that differs from its default. The
// value names the device and the key names the type.
int write_io_limits(FILE *f, const char *key, const CGroupContext *c) {
        for (const CGroupIODeviceLimit *l = c->io_device_limits; l; l = l->next)
                for (int t = 0; t < _CGROUP_IO_LIMIT_TYPE_MAX; t++) {
                        // A limit left out here comes back right because read_io_limit fills a new
                        // entry with the same defaults. A device with one changed limit gives one
                        // line, and a device with none gives no line at all.
                        if (l->limits[t] == cgroup_io_limit_defaults[t])
                                continue;
                        // The table's key ends in "-", so the type's name completes it; the reader
                        // gets that name back as its suffix.
                        OwnedStr k{strjoin(key, cgroup_io_limit_type_to_string(static_cast<CGroupIOLimitType>(t)))};
                        if (!k)
                                return log_debug_errno(-ENOMEM, "Out of memory.");
                        if (int r = serialize_item_format(f, k.get(), "%s %" PRIu64, l->path, l->limits[t]); r < 0)
                                return r;
                }
        return 0;
}

// Undoes write_io_limits: the suffix picks the slot in the limits array and the first word of the
// value picks the device, so the lines of one device meet in one entry.
int read_io_limit(CGroupContext *c, const char *suffix, const char *v) {
        CGroupIOLimitType t = cgroup_io_limit_type_from_string(suffix);
        // An unknown name has to stop here, since t is the array index further down.
        if (t < 0)
                return -EINVAL;
        OwnedStr path, num;
        if (int r = two_words(v, path, num); r < 0)
                return r;
        uint64_t n;
        if (int r = read_u64(num.get(), &n); r < 0)
                return r;
        // The defaults go into a new entry alone. When a device has lines for two types, the
        // second line finds the entry and leaves the first value in place, and the types without a
        // line keep the defaults the writer skipped.
        CGroupIODeviceLimit *e = find_or_prepend(&c->io_device_limits, path.get(), true, [](CGroupIODeviceLimit *l) {
                for (int i = 0; i < _CGROUP_IO_LIMIT_TYPE_MAX; i++)
                        l->limits[i] = cgroup_io_limit_defaults[i];
        });
        if (!e)
                return -ENOMEM;
        e->limits[t] = n;
        return 0;
}

// Serves the read key and the write key, told apart by the read argument. Whichever line of a
// device comes first makes the entry, and the other one then fills in its own side.
int read_bandwidth(CGroupContext *c, const char *v, bool read) {
        OwnedStr path, num;
        if (int r = two_words(v, path, num); r < 0)
                return r;
        uint64_t n;
        if (int r = read_u64(num.get(), &n); r < 0)
                return r;
        // UINT64_MAX is the value both bandwidth rows treat as unset, so a device with a line for
        // one direction has the other one unset rather than limited to 0.
        CGroupBlockIODeviceBandwidth *e =
                find_or_prepend(&c->blockio_device_bandwidths, path.get(), true,
                                [](CGroupBlockIODeviceBandwidth *b) { b->rbps = b->wbps = UINT64_MAX; });
        if (!e)
                return -ENOMEM;
        (read ? e->rbps : e->wbps) = n;
        return 0;
}

// Does not use two_words, because the second word is optional here: a path alone is a valid value.
int read_device_allow(CGroupContext *c, const char *v) {
        OwnedStr path, perm;
        const char *p = v;
        int r = extract_first_word(&p, path.put(), " ", ExtractFlags{});
        if (r < 0)
                return r;
        if (r == 0)
                return -EINVAL;
        // A return of 0, no second word, is let through on purpose; isempty below takes a null and
        // an empty string alike.
        if ((r = extract_first_word(&p, perm.put(), " ", ExtractFlags{})) < 0)
                return r;
        // Stays 0, no permissions, when the second word is absent. A word that is present has to
        // be one that cgroup_device_permissions_from_string knows, else the line gives -EINVAL.
        CGroupDevicePermissions pm = static_cast<CGroupDevicePermissions>(0);
        if (!isempty(perm.get()) && (pm = cgroup_device_permissions_from_string(perm.get())) < 0)
                return -EINVAL;
        return cgroup_context_add_or_update_device_allow(c, path.get(), pm);
}

// The lines follow the set's iteration order. That order carries no meaning, as the reader puts
// the prefixes into a set again.
int write_prefixes(FILE *f, const char *key, const Set *s) {
        for (void *e : set_items(s)) {
                const auto *a = static_cast<const InAddrPrefix *>(e);
                // Reused for each prefix: the text is needed only until serialize_item has written
                // it.
                char buf[64];
                if (int r = in_addr_prefix_to_string(a->family, &a->address, a->prefixlen, buf, sizeof buf); r < 0)
                        return r;
                if (int r = serialize_item(f, key, buf); r < 0)
                        return r;
        }
        return 0;
}

// The family is found from the text itself, so IPv4 and IPv6 prefixes share one key and need no
// marker in the line.
int read_prefix(const char *v, Set **s) {
        InAddrPrefix a = {};
        int r = in_addr_prefix_from_string_auto_full(v, PREFIXLEN_USE_FULL, &a.family, &a.address, &a.prefixlen);
        if (r < 0)
                return r;
        r = in_addr_prefix_add(s, &a);
        // A positive result of the add is folded into 0, so the row reports either 0 or an error.
        return r < 0 ? r : 0;
}

// The first word is the attach type in decimal and the second the path, the form the table's
// writer prints. The type has to fit 32 bits; whether it is a known one is not checked here.
int read_bpf_program(CGroupContext *c, const char *v) {
        OwnedStr type, path;
        if (int r = two_words(v, type, path); r < 0)
                return r;
        uint32_t t;
        if (int r = read_u32(type.get(), &t); r < 0)
                return r;
        return cgroup_context_add_bpf_foreign_program(c, t, path.get());
}

// Rows 14 to 17 may come once each. An empty list leaves its set unallocated, so the set cannot tell
// whether its line was read: the reader of one section tracks that here.
thread_local bool seen_cpu_lists[4];

// Wraps an expression in a lambda without captures, which converts to the plain function pointer a
// row stores and may stand in a constexpr array. The body can use f, key and c, and maybe_unused
// keeps a body that leaves one out free of warnings.
#define CW(body)                                                                                                       \
        []([[maybe_unused]] FILE *f, [[maybe_unused]] const char *key,                                                 \
           [[maybe_unused]] const CGroupContext *c) -> int { return body; }
// The reading side, whose body can use c, suffix and v. A body of several statements is written as
// a GNU statement expression, ({ ... }), whose last expression is its value.
#define CR(body)                                                                                                       \
        [](CGroupContext *c, [[maybe_unused]] const char *suffix, [[maybe_unused]] const char *v) -> int {             \
                return body;                                                                                           \
        }
// A false is carried only by the missing line, so the reader's field has to start false. The word
// is parsed into b and stored on success alone, so a bad one leaves the field as it was.
#define CG_BOOL_ROW(k, field)                                                                                          \
        {                                                                                                              \
                k, EXEC_SERIALIZE_WHEN_TRUE, CW(c->field ? serialize_item(f, key, "yes") : 0), CR(({                   \
                        bool b;                                                                                        \
                        int r_ = exec_serialize_read_bool(v, &b);                                                      \
                        if (r_ >= 0)                                                                                   \
                                c->field = b;                                                                          \
                        r_;                                                                                            \
                }))                                                                                                    \
        }
// unset has to equal the field's value in the context the reader starts from, or a skipped line
// would come back as something else. The weights, shares and upper limits use UINT64_MAX; the
// memory min and low values and the tasks scale use 0.
#define U64_ROW(k, field, unset)                                                                                       \
        { k, EXEC_SERIALIZE_WHEN_SET, CW(write_u64_unless(f, key, c->field, unset)), CR(read_u64(v, &c->field)) }
// Makes no test for an unset time itself; the value goes to serialize_usec as it is, and the
// reader parses straight into the field.
#define USEC_ROW(k, field)                                                                                             \
        { k, EXEC_SERIALIZE_WHEN_SET, CW(serialize_usec(f, key, c->field)), CR(deserialize_usec(v, &c->field)) }
// i is the row's flag in seen_cpu_lists. It has to differ between the rows and stay below 4, the
// size of the array; two rows sharing a flag would make the second list fail as a repeat.
#define CPUS_ROW(k, field, i)                                                                                          \
        {                                                                                                              \
                k, EXEC_SERIALIZE_ALWAYS, CW(write_cpu_list(f, key, &c->field)),                                       \
                        CR(read_cpu_list(v, &c->field, &seen_cpu_lists[i]))                                            \
        }

// Rules are written in the dump's own form, head first.
int write_socket_bind_items(FILE *f, const char *key, const CGroupSocketBindItem *head) {
        for (const CGroupSocketBindItem *i = head; i; i = i->next) {
                // Each rule gets a stream of its own, made and finished within one turn of the
                // loop, so the text of one rule does not run into the next.
                MemStream m{};
                // Its destructor runs at the end of each turn, on the early returns as well.
                MemStreamGuard m_guard{&m};
                FILE *s = memstream_init(&m);
                if (!s)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                cgroup_context_dump_socket_bind_item(i, s);
                OwnedStr v;
                // The text is complete in v only after this call, so it has to come before the
                // line is written. The length is not needed, hence the null.
                if (int r = memstream_finalize(&m, v.put(), nullptr); r < 0)
                        return log_debug_errno(r, "Out of memory.");
                if (int r = serialize_item(f, key, v.get()); r < 0)
                        return r;
        }
        return 0;
}

// Each rule goes to the head of its list.
int read_socket_bind_item(CGroupContext *c, const char *v, int (*add)(CGroupContext *, const CGroupSocketBindItem *)) {
        // The initializer zeroes what the parse does not fill in. The item lives on this stack
        // frame, so a function passed as add has to make an entry of its own from it and must not
        // link this one.
        CGroupSocketBindItem item = {};
        if (int r = parse_socket_bind_item(v, &item.address_family, &item.ip_protocol, &item.nr_ports, &item.port_min);
            r < 0)
                return r;
        return add(c, &item);
}

// Row order is the order of the lines. The row whose key ends in "-" takes a whole family of keys,
// and read_io_limit stands there without CR because it already has the row's signature. The zswap
// writeback row writes yes as well as no, so a false arrives even where the reader's field starts
// true. A new field needs a row whose read form undoes its write form.
constexpr ExecCGroupContextKey cgroup_keys[] = {
        CG_BOOL_ROW("exec-cgroup-context-cpu-accounting", cpu_accounting),
        CG_BOOL_ROW("exec-cgroup-context-io-accounting", io_accounting),
        CG_BOOL_ROW("exec-cgroup-context-block-io-accounting", blockio_accounting),
        CG_BOOL_ROW("exec-cgroup-context-memory-accounting", memory_accounting),
        CG_BOOL_ROW("exec-cgroup-context-tasks-accounting", tasks_accounting),
        CG_BOOL_ROW("exec-cgroup-context-ip-accounting", ip_accounting),
        CG_BOOL_ROW("exec-cgroup-context-memory-oom-group", memory_oom_group),
        U64_ROW("exec-cgroup-context-cpu-weight", cpu_weight, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-cpu-weight", startup_cpu_weight, UINT64_MAX),
        U64_ROW("exec-cgroup-context-cpu-shares", cpu_shares, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-cpu-shares", startup_cpu_shares, UINT64_MAX),
        USEC_ROW("exec-cgroup-context-cpu-quota-per-sec-usec", cpu_quota_per_sec_usec),
        USEC_ROW("exec-cgroup-context-cpu-quota-period-usec", cpu_quota_period_usec),
        CPUS_ROW("exec-cgroup-context-allowed-cpus", cpuset_cpus, 0),
        CPUS_ROW("exec-cgroup-context-startup-allowed-cpus", startup_cpuset_cpus, 1),
        CPUS_ROW("exec-cgroup-context-allowed-memory-nodes", cpuset_mems, 2),
        CPUS_ROW("exec-cgroup-context-startup-allowed-memory-nodes", startup_cpuset_mems, 3),
        U64_ROW("exec-cgroup-context-io-weight", io_weight, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-io-weight", startup_io_weight, UINT64_MAX),
        U64_ROW("exec-cgroup-context-block-io-weight", blockio_weight, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-block-io-weight", startup_blockio_weight, UINT64_MAX),
        U64_ROW("exec-cgroup-context-default-memory-min", default_memory_min, 0),
        U64_ROW("exec-cgroup-context-default-memory-low", default_memory_low, 0),
        U64_ROW("exec-cgroup-context-memory-min", memory_min, 0),
        U64_ROW("exec-cgroup-context-memory-low", memory_low, 0),
        U64_ROW("exec-cgroup-context-startup-memory-low", startup_memory_low, 0),
        U64_ROW("exec-cgroup-context-memory-high", memory_high, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-memory-high", startup_memory_high, UINT64_MAX),
        U64_ROW("exec-cgroup-context-memory-max", memory_max, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-memory-max", startup_memory_max, UINT64_MAX),
        U64_ROW("exec-cgroup-context-memory-swap-max", memory_swap_max, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-memory-swap-max", startup_memory_swap_max, UINT64_MAX),
        U64_ROW("exec-cgroup-context-memory-zswap-max", memory_zswap_max, UINT64_MAX),
        U64_ROW("exec-cgroup-context-startup-memory-zswap-max", startup_memory_zswap_max, UINT64_MAX),
        {"exec-cgroup-context-memory-zswap-writeback", EXEC_SERIALIZE_ALWAYS,
         CW(serialize_item(f, key, c->memory_zswap_writeback ? "yes" : "no")),
         CR(exec_serialize_read_bool(v, &c->memory_zswap_writeback))},
        U64_ROW("exec-cgroup-context-memory-limit", memory_limit, UINT64_MAX),
        U64_ROW("exec-cgroup-context-tasks-max-value", tasks_max.value, UINT64_MAX),
        U64_ROW("exec-cgroup-context-tasks-max-scale", tasks_max.scale, 0),
        CG_BOOL_ROW("exec-cgroup-context-default-memory-min-set", default_memory_min_set),
        CG_BOOL_ROW("exec-cgroup-context-default-memory-low-set", default_memory_low_set),
        CG_BOOL_ROW("exec-cgroup-context-default-startup-memory-low-set", default_startup_memory_low_set),
        CG_BOOL_ROW("exec-cgroup-context-memory-min-set", memory_min_set),
        CG_BOOL_ROW("exec-cgroup-context-memory-low-set", memory_low_set),
        CG_BOOL_ROW("exec-cgroup-context-startup-memory-low-set", startup_memory_low_set),
        CG_BOOL_ROW("exec-cgroup-context-startup-memory-high-set", startup_memory_high_set),
        CG_BOOL_ROW("exec-cgroup-context-startup-memory-max-set", startup_memory_max_set),
        CG_BOOL_ROW("exec-cgroup-context-startup-memory-swap-max-set", startup_memory_swap_max_set),
        CG_BOOL_ROW("exec-cgroup-context-startup-memory-zswap-max-set", startup_memory_zswap_max_set),
        {"exec-cgroup-context-device-policy", EXEC_SERIALIZE_ALWAYS,
         CW(serialize_item(f, key, cgroup_device_policy_to_string(c->device_policy))),
         CR(exec_serialize_read_enum(v, &c->device_policy, cgroup_device_policy_from_string))},
        {"exec-cgroup-context-disable-controllers", EXEC_SERIALIZE_WHEN_SET,
         CW(write_mask(f, key, c->disable_controllers)), CR(cg_mask_from_string(v, &c->disable_controllers))},
        {"exec-cgroup-context-delegate-controllers", EXEC_SERIALIZE_WHEN_SET,
         CW(write_mask(f, key, c->delegate_controllers)), CR(cg_mask_from_string(v, &c->delegate_controllers))},
        CG_BOOL_ROW("exec-cgroup-context-delegate", delegate),
        {"exec-cgroup-context-managed-oom-swap", EXEC_SERIALIZE_ALWAYS,
         CW(serialize_item(f, key, managed_oom_mode_to_string(c->moom_swap))),
         CR(exec_serialize_read_enum(v, &c->moom_swap, managed_oom_mode_from_string))},
        {"exec-cgroup-context-managed-oom-memory-pressure", EXEC_SERIALIZE_ALWAYS,
         CW(serialize_item(f, key, managed_oom_mode_to_string(c->moom_mem_pressure))),
         CR(exec_serialize_read_enum(v, &c->moom_mem_pressure, managed_oom_mode_from_string))},
        {"exec-cgroup-context-managed-oom-memory-pressure-limit", EXEC_SERIALIZE_ALWAYS,
         CW(serialize_item_format(f, key, "%" PRIu32, c->moom_mem_pressure_limit)),
         CR(read_u32(v, &c->moom_mem_pressure_limit))},
        USEC_ROW("exec-cgroup-context-managed-oom-memory-pressure-duration-usec", moom_mem_pressure_duration_usec),
        {"exec-cgroup-context-managed-oom-preference", EXEC_SERIALIZE_ALWAYS,
         CW(serialize_item(f, key, managed_oom_preference_to_string(c->moom_preference))),
         CR(exec_serialize_read_enum(v, &c->moom_preference, managed_oom_preference_from_string))},
        {"exec-cgroup-context-memory-pressure-watch", EXEC_SERIALIZE_WHEN_SET,
         CW(serialize_item(f, key, cgroup_pressure_watch_to_string(c->memory_pressure_watch))),
         CR(exec_serialize_read_enum(v, &c->memory_pressure_watch, cgroup_pressure_watch_from_string))},
        {"exec-cgroup-context-delegate-subgroup", EXEC_SERIALIZE_WHEN_SET,
         CW(serialize_item(f, key, c->delegate_subgroup)), CR(({
                 char *s = strdup(v);
                 if (s) {
                         // Reached only once the copy exists, so running out of memory keeps the
                         // old name. Freeing the old one here lets a repeated line replace it
                         // without a leak.
                         free(c->delegate_subgroup);
                         c->delegate_subgroup = s;
                 }
                 s ? 0 : -ENOMEM;
         }))},
        USEC_ROW("exec-cgroup-context-memory-pressure-threshold-usec", memory_pressure_threshold_usec),
        {"exec-cgroup-context-device-allow", EXEC_SERIALIZE_PER_ENTRY, CW(({
                 int r_ = 0;
                 for (const CGroupDeviceAllow *a = c->device_allow; a && r_ >= 0; a = a->next)
                         r_ = serialize_item_format(f, key, "%s %s", a->path,
                                                    cgroup_device_permissions_to_string(a->permissions));
                 r_ < 0 ? r_ : 0;
         })),
         CR(read_device_allow(c, v))},
        {"exec-cgroup-context-io-device-weight", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_path_values(f, key, c->io_device_weights, &CGroupIODeviceWeight::weight)),
         CR(read_weight(v, &c->io_device_weights, true))},
        {"exec-cgroup-context-io-device-latency-target-usec", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_path_values(f, key, c->io_device_latencies, &CGroupIODeviceLatency::target_usec)),
         CR(read_latency(c, v))},
        {"exec-cgroup-context-io-device-limit-", EXEC_SERIALIZE_PER_ENTRY, CW(write_io_limits(f, key, c)),
         read_io_limit},
        {"exec-cgroup-context-block-io-device-weight", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_path_values(f, key, c->blockio_device_weights, &CGroupBlockIODeviceWeight::weight)),
         CR(read_weight(v, &c->blockio_device_weights, false))},
        {"exec-cgroup-context-block-io-read-bandwidth", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_path_values(f, key, c->blockio_device_bandwidths, &CGroupBlockIODeviceBandwidth::rbps, UINT64_MAX)),
         CR(read_bandwidth(c, v, true))},
        {"exec-cgroup-context-block-io-write-bandwidth", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_path_values(f, key, c->blockio_device_bandwidths, &CGroupBlockIODeviceBandwidth::wbps, UINT64_MAX)),
         CR(read_bandwidth(c, v, false))},
        {"exec-cgroup-context-ip-address-allow", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_prefixes(f, key, c->ip_address_allow)), CR(read_prefix(v, &c->ip_address_allow))},
        {"exec-cgroup-context-ip-address-deny", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_prefixes(f, key, c->ip_address_deny)), CR(read_prefix(v, &c->ip_address_deny))},
        CG_BOOL_ROW("exec-cgroup-context-ip-address-allow-reduced", ip_address_allow_reduced),
        CG_BOOL_ROW("exec-cgroup-context-ip-address-deny-reduced", ip_address_deny_reduced),
        {"exec-cgroup-context-ip-ingress-filter-path", EXEC_SERIALIZE_PER_ENTRY,
         CW(serialize_strv(f, key, c->ip_filters_ingress)), CR(deserialize_strv(v, &c->ip_filters_ingress))},
        {"exec-cgroup-context-ip-egress-filter-path", EXEC_SERIALIZE_PER_ENTRY,
         CW(serialize_strv(f, key, c->ip_filters_egress)), CR(deserialize_strv(v, &c->ip_filters_egress))},
        {"exec-cgroup-context-bpf-program", EXEC_SERIALIZE_PER_ENTRY, CW(({
                 int r_ = 0;
                 for (const CGroupBPFForeignProgram *p = c->bpf_foreign_programs; p && r_ >= 0; p = p->next)
                         r_ = serialize_item_format(f, key, "%" PRIu32 " %s", p->attach_type, p->bpffs_path);
                 r_ < 0 ? r_ : 0;
         })),
         CR(read_bpf_program(c, v))},
        {"exec-cgroup-context-socket-bind-allow", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_socket_bind_items(f, key, c->socket_bind_allow)),
         CR(read_socket_bind_item(c, v, cgroup_context_add_socket_bind_item_allow_dup))},
        {"exec-cgroup-context-socket-bind-deny", EXEC_SERIALIZE_PER_ENTRY,
         CW(write_socket_bind_items(f, key, c->socket_bind_deny)),
         CR(read_socket_bind_item(c, v, cgroup_context_add_socket_bind_item_deny_dup))},
        {"exec-cgroup-context-restrict-network-interfaces", EXEC_SERIALIZE_PER_ENTRY,
         CW(serialize_string_set(f, key, c->restrict_network_interfaces)), CR(({
                 int r_ = set_put_strdup(&c->restrict_network_interfaces, v);
                 r_ < 0 ? r_ : 0;
         }))},
        CG_BOOL_ROW("exec-cgroup-context-restrict-network-interfaces-is-allow-list",
                    restrict_network_interfaces_is_allow_list),
};

} // namespace

// Lends out the table itself, which is static and not for the caller to free, and stores its
// number of rows in *ret_n.
const ExecCGroupContextKey *exec_cgroup_context_keys(size_t *ret_n) {
        *ret_n = sizeof(cgroup_keys) / sizeof(cgroup_keys[0]);
        return cgroup_keys;
}

// Stops at the first row that fails: the lines before it have then been written and the closing
// empty line has not, so what is in f is no complete section.
int exec_cgroup_context_serialize(const CGroupContext *c, FILE *f) {
        assert(c);
        assert(f);
        for (const ExecCGroupContextKey &k : cgroup_keys)
                if (int r = k.write(f, k.key, c); r < 0)
                        return r;
        return fputc('\n', f) == EOF ? -EIO : 0;
}

int exec_cgroup_context_deserialize(CGroupContext *c, FILE *f) {
        assert(c);
        assert(f);
        // The flags outlive the call. Without this, a second context read on the same thread would
        // have its first CPU list refused as a repeat. Being thread_local, they do not disturb a
        // section read on another thread at the same time.
        for (bool &b : seen_cpu_lists)
                b = false;
        // The table is a template argument, so the shared section reader is built for these rows
        // at compile time.
        return exec_serialize_read_section<cgroup_keys>(c, f);
}
