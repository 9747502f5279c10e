// The unit's cgroup runtime record and its keys in the manager's serialized state.
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bpf-firewall.h"
#include "bpf-program.h"
#include "bpf-link.h"
#include "bpf-restrict-ifaces.h"
#include "bpf-socket-bind.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "parse-util.h"
#include "serialize.h"
#include "string-util.h"
#include "unit.h"

namespace {

// Indexed by CGroupIPAccountingMetric, like the memory and IO tables below. The serializer picks a
// name by index and key_slot() turns the name back into the same index, so a string in the wrong
// place would restore a count into another metric's slot. The array is sized by the enum: a metric
// added without a string leaves a null entry, which streq() would then read.
constexpr const char *kIPAccountingKeys[_CGROUP_IP_ACCOUNTING_METRIC_MAX] = {
        "ip-accounting-ingress-bytes",
        "ip-accounting-ingress-packets",
        "ip-accounting-egress-bytes",
        "ip-accounting-egress-packets",
};

// The two keys of one IO metric. The base is written unconditionally, the last reading just when
// there is one, so a reader can meet a base with no matching last.
struct IOAccountingKeys {
        const char *base;
        const char *last;
};

constexpr IOAccountingKeys kIOAccountingKeys[_CGROUP_IO_ACCOUNTING_METRIC_MAX] = {
        {"io-accounting-read-bytes-base", "io-accounting-read-bytes-last"},
        {"io-accounting-write-bytes-base", "io-accounting-write-bytes-last"},
        {"io-accounting-read-operations-base", "io-accounting-read-operations-last"},
        {"io-accounting-write-operations-base", "io-accounting-write-operations-last"},
};

// Sized to end at the swap peak, the same bound the serializer's loop uses. Memory metrics after
// it in the enum are not carried over, and raising one bound without the other would index past
// the table.
constexpr const char *kMemoryAccountingKeys[CGROUP_MEMORY_SWAP_PEAK + 1] = {
        "memory-accounting-peak",
        "memory-accounting-swap-peak",
};

// Writes decimal text, which parse_u64() reads back. A failed write is dropped, so one lost
// counter does not stop the rest of the unit's state.
void serialize_u64(FILE *f, const char *key, uint64_t v) {
        (void) serialize_item_format(f, key, "%" PRIu64, v);
}

// How a key of the runtime is read, and which message a bad value gets.
enum class KeyKind {
        // Not a key of this runtime; the deserializer answers 0 for it and leaves the line to its
        // caller.
        None,
        Plain,    // a number; "Failed to parse \"%s=%s\", ignoring"
        Mask,     // controller names, the same message
        Realized, // a boolean, the message ending in a period
        Path,     // "cgroup"
        // MemoryLast, IPExtra, IOBase and IOLast are parsed just like Plain. They are kinds of
        // their own because each has its own log message.
        MemoryLast,
        IPExtra,
        IOBase,
        IOLast,
        Attachment, // an attached BPF program handed over
};

// Where the value of one key goes. The kind decides which pointer is set: field for numbers, mask
// for controller names, prog or set for attachments, none for the rest. The pointers lead into the
// runtime given to key_slot() and die with it.
struct KeySlot {
        KeyKind kind;
        uint64_t *field;
        CGroupMask *mask;
        // An Attachment slot has exactly one of prog and set: prog for a single program, set for
        // the custom filters, of which there may be several. The deserializer tests set to choose
        // the call.
        BPFProgram **prog = nullptr;
        Set **set = nullptr;
};

// The one list of keys the reader accepts. It takes addresses inside the runtime but reads no
// value from it, so it also works on a zeroed dummy. A key the serializer starts to write needs an
// entry here, or the deserializer reports it as unknown.
KeySlot key_slot(CGroupRuntime *crt, const char *key) {
        struct Plain {
                const char *key;
                // A pointer to member rather than an address, so that the table can be constant
                // and serve whichever runtime is passed in.
                uint64_t CGroupRuntime::*field;
        };
        // Two names lead to cpu_usage_base. The serializer writes "cpu-usage-base", while
        // "cpuacct-usage-base" is accepted on reading alone; if both occur, the later line wins.
        static constexpr Plain plain[] = {
                {"cpu-usage-base", &CGroupRuntime::cpu_usage_base},
                {"cpuacct-usage-base", &CGroupRuntime::cpu_usage_base},
                {"cpu-usage-last", &CGroupRuntime::cpu_usage_last},
                {"managed-oom-kill-last", &CGroupRuntime::managed_oom_kill_last},
                {"oom-kill-last", &CGroupRuntime::oom_kill_last},
                {"cgroup-id", &CGroupRuntime::cgroup_id},
        };
        for (const Plain &p : plain)
                if (streq(key, p.key))
                        return {KeyKind::Plain, &(crt->*p.field), nullptr};
        if (streq(key, "cgroup-realized-mask"))
                return {KeyKind::Mask, nullptr, &crt->cgroup_realized_mask};
        if (streq(key, "cgroup-enabled-mask"))
                return {KeyKind::Mask, nullptr, &crt->cgroup_enabled_mask};
        if (streq(key, "cgroup-invalidated-mask"))
                return {KeyKind::Mask, nullptr, &crt->cgroup_invalidated_mask};
        if (streq(key, "cgroup-realized"))
                return {KeyKind::Realized, nullptr, nullptr};
        if (streq(key, "cgroup"))
                return {KeyKind::Path, nullptr, nullptr};
        if (streq(key, "ip-bpf-ingress-installed"))
                return {KeyKind::Attachment, nullptr, nullptr, &crt->ip_bpf_ingress_installed};
        if (streq(key, "ip-bpf-egress-installed"))
                return {KeyKind::Attachment, nullptr, nullptr, &crt->ip_bpf_egress_installed};
        if (streq(key, "bpf-device-control-installed"))
                return {KeyKind::Attachment, nullptr, nullptr, &crt->bpf_device_control_installed};
        if (streq(key, "ip-bpf-custom-ingress-installed"))
                return {KeyKind::Attachment, nullptr, nullptr, nullptr, &crt->ip_bpf_custom_ingress_installed};
        if (streq(key, "ip-bpf-custom-egress-installed"))
                return {KeyKind::Attachment, nullptr, nullptr, nullptr, &crt->ip_bpf_custom_egress_installed};
        for (size_t i = 0; i < ELEMENTSOF(kMemoryAccountingKeys); i++)
                if (streq(key, kMemoryAccountingKeys[i]))
                        return {KeyKind::MemoryLast, &crt->memory_accounting_last[i], nullptr};
        // A restored count lands in ip_accounting_extra, apart from the BPF maps.
        // cgroup_runtime_reset_ip_accounting() must therefore clear this array as well as the
        // maps.
        for (size_t i = 0; i < ELEMENTSOF(kIPAccountingKeys); i++)
                if (streq(key, kIPAccountingKeys[i]))
                        return {KeyKind::IPExtra, &crt->ip_accounting_extra[i], nullptr};
        for (size_t i = 0; i < ELEMENTSOF(kIOAccountingKeys); i++) {
                if (streq(key, kIOAccountingKeys[i].base))
                        return {KeyKind::IOBase, &crt->io_accounting_base[i], nullptr};
                if (streq(key, kIOAccountingKeys[i].last))
                        return {KeyKind::IOLast, &crt->io_accounting_last[i], nullptr};
        }
        return {KeyKind::None, nullptr, nullptr};
}

} // namespace

// Zeroed memory is the right start for most fields; the lines below set those whose "nothing yet"
// is not zero. Returns null when out of memory. The result is released with cgroup_runtime_free().
CGroupRuntime *cgroup_runtime_new(void) {
        auto *crt = static_cast<CGroupRuntime *>(calloc(1, sizeof(CGroupRuntime)));
        if (!crt)
                return nullptr;
        // Means no reading yet. Zero would pass for a real reading, and the serializer would write
        // it out; the UINT64_MAX values below do the same job for memory and IO.
        crt->cpu_usage_last = NSEC_INFINITY;
        for (uint64_t &v : crt->memory_accounting_last)
                v = UINT64_MAX;
        for (uint64_t &v : crt->io_accounting_last)
                v = UINT64_MAX;
        // A new runtime has applied nothing, so everything starts invalidated.
        // unit_has_mask_realized() stays false until unit_realize_cgroup_now() has gone through
        // once and cleared the mask.
        crt->cgroup_invalidated_mask = _CGROUP_MASK_ALL;
        crt->cgroup_control_inotify_wd = crt->cgroup_memory_inotify_wd = -1;
        // The zero left by calloc() is a valid descriptor number. These must be negative before
        // the reset below, which treats anything from 0 up as an open map.
        crt->ipv4_allow_map_fd = crt->ipv6_allow_map_fd = crt->ipv4_deny_map_fd = crt->ipv6_deny_map_fd = -EBADF;
        crt->ip_accounting_ingress_map_fd = crt->ip_accounting_egress_map_fd = -EBADF;
        // With both map descriptors negative this just zeroes the extra counters and returns 0, so
        // the assertion holds.
        assert_se(cgroup_runtime_reset_ip_accounting(crt) >= 0);
        return crt;
}

// Accepts null and returns null in either case, so an owner can write p = cgroup_runtime_free(p)
// and keep no dangling pointer.
CGroupRuntime *cgroup_runtime_free(CGroupRuntime *crt) {
        if (!crt)
                return nullptr;
        // Detaches the program unless its attachment was handed over by serialization.
        bpf_program_free(crt->bpf_device_control_installed);
        bpf_firewall_close(crt);
        free(crt->cgroup_path);
        // The set goes, the units in it stay: it holds pointers to members of the slice, which the
        // runtime does not own.
        set_free(crt->family_recheck);
        hashmap_free(crt->bpf_foreign_by_key);
        fdset_free(crt->initial_socket_bind_link_fds);
        bpf_link_free(crt->ipv4_socket_bind_link);
        bpf_link_free(crt->ipv6_socket_bind_link);
        fdset_free(crt->initial_restrict_ifaces_link_fds);
        bpf_link_free(crt->restrict_ifaces_ingress_bpf_link);
        bpf_link_free(crt->restrict_ifaces_egress_bpf_link);
        // Goes last, since the calls above still read their pointers from it; free() matches the
        // calloc() in cgroup_runtime_new().
        free(crt);
        return nullptr;
}

// Tries both maps even if the first one fails, and returns the first error: ingress -5 and egress
// -9 give -5, ingress 0 and egress -9 give -9. A map that is not open is skipped and counts as
// success.
int cgroup_runtime_reset_ip_accounting(CGroupRuntime *crt) {
        assert(crt);
        int r = 0;
        if (crt->ip_accounting_ingress_map_fd >= 0)
                r = bpf_firewall_reset_accounting(crt->ip_accounting_ingress_map_fd);
        if (crt->ip_accounting_egress_map_fd >= 0)
                if (int k = bpf_firewall_reset_accounting(crt->ip_accounting_egress_map_fd); k < 0 && r >= 0)
                        r = k;
        // Done even when a map could not be reset, so counts restored from an earlier manager are
        // gone whatever the return value says.
        for (uint64_t &v : crt->ip_accounting_extra)
                v = 0;
        return r;
}

// An empty mask writes no line, and the reader then keeps its default. For the realized and
// enabled masks that default is empty too. For the invalidated mask it is _CGROUP_MASK_ALL, so a
// unit that was fully up to date comes back with everything invalidated and has its settings
// applied again at its next realization.
void serialize_cgroup_mask(FILE *f, const char *key, CGroupMask mask) {
        assert(f);
        assert(key);
        if (mask == 0)
                return;
        OwnedStr names;
        if (int r = cg_mask_to_string(mask, names.put()); r < 0) {
                log_error_errno(r, "Failed to format cgroup mask: %m");
                return;
        }
        (void) serialize_item(f, key, names.get());
}

// Writes one line per known value. What still has its default from cgroup_runtime_new() is mostly
// left out, and a failed item is skipped, so the result is 0 throughout. Without fds the
// attachments of the firewall and device programs are not handed over.
int cgroup_runtime_serialize(Unit *u, FILE *f, FDSet *fds) {
        assert(u);
        assert(f);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return 0;

        serialize_u64(f, "cpu-usage-base", crt->cpu_usage_base);
        if (crt->cpu_usage_last != NSEC_INFINITY)
                serialize_u64(f, "cpu-usage-last", crt->cpu_usage_last);
        if (crt->managed_oom_kill_last > 0)
                serialize_u64(f, "managed-oom-kill-last", crt->managed_oom_kill_last);
        if (crt->oom_kill_last > 0)
                serialize_u64(f, "oom-kill-last", crt->oom_kill_last);

        // Asks the accessor instead of copying the stored field, and leaves the key out when it
        // fails. The reader puts the number into memory_accounting_last at the same index.
        for (int i = 0; i <= CGROUP_MEMORY_SWAP_PEAK; i++) {
                uint64_t v;
                if (unit_get_memory_accounting(u, CGroupMemoryAccountingMetric(i), &v) >= 0)
                        serialize_u64(f, kMemoryAccountingKeys[i], v);
        }
        // The value written is what the accessor reports at this moment. On reading it becomes the
        // extra count of the new runtime.
        for (int i = 0; i < _CGROUP_IP_ACCOUNTING_METRIC_MAX; i++) {
                uint64_t v;
                if (unit_get_ip_accounting(u, CGroupIPAccountingMetric(i), &v) >= 0)
                        serialize_u64(f, kIPAccountingKeys[i], v);
        }
        // Unlike memory and IP, these are copied straight from the record with no fresh reading. A
        // last value of UINT64_MAX means none was taken and is not written.
        for (int i = 0; i < _CGROUP_IO_ACCOUNTING_METRIC_MAX; i++) {
                serialize_u64(f, kIOAccountingKeys[i].base, crt->io_accounting_base[i]);
                if (crt->io_accounting_last[i] != UINT64_MAX)
                        serialize_u64(f, kIOAccountingKeys[i].last, crt->io_accounting_last[i]);
        }

        // Comes after the accounting keys. The reader handles lines one at a time, and on this one
        // it sets the path and starts the watches.
        if (crt->cgroup_path)
                (void) serialize_item(f, "cgroup", crt->cgroup_path);
        // 0 stands for an unknown ID: unit_update_cgroup() stores it when the lookup fails.
        if (crt->cgroup_id != 0)
                serialize_u64(f, "cgroup-id", crt->cgroup_id);
        (void) serialize_item(f, "cgroup-realized", crt->cgroup_realized ? "yes" : "no");
        serialize_cgroup_mask(f, "cgroup-realized-mask", crt->cgroup_realized_mask);
        serialize_cgroup_mask(f, "cgroup-enabled-mask", crt->cgroup_enabled_mask);
        serialize_cgroup_mask(f, "cgroup-invalidated-mask", crt->cgroup_invalidated_mask);

        // Handing the attachments over keeps the programs attached across the reload, without a gap.
        if (fds) {
                (void) bpf_program_serialize_attachment(f, fds, "ip-bpf-ingress-installed",
                                                        crt->ip_bpf_ingress_installed);
                (void) bpf_program_serialize_attachment(f, fds, "ip-bpf-egress-installed",
                                                        crt->ip_bpf_egress_installed);
                (void) bpf_program_serialize_attachment(f, fds, "bpf-device-control-installed",
                                                        crt->bpf_device_control_installed);
                (void) bpf_program_serialize_attachment_set(f, fds, "ip-bpf-custom-ingress-installed",
                                                            crt->ip_bpf_custom_ingress_installed);
                (void) bpf_program_serialize_attachment_set(f, fds, "ip-bpf-custom-egress-installed",
                                                            crt->ip_bpf_custom_egress_installed);
        }
        (void) bpf_socket_bind_serialize(u, f, fds);
        (void) bpf_restrict_ifaces_serialize(u, f, fds);
        return 0;
}

// Handles one line of the state. Returns 1 when the key belongs here, even if its value was bad or
// could not be stored, and 0 when the caller should try elsewhere. It has no negative result: a
// damaged value costs that one setting and is logged at debug level.
int cgroup_runtime_deserialize_one(Unit *u, const char *key, const char *value, FDSet *fds) {
        assert(u);
        assert(key);
        assert(value);
        if (!unit_get_cgroup_context(u))
                return 0;

        // BPF links of the previous manager, which stay in force until the next install replaces them.
        if (streq(key, "ipv4-socket-bind-bpf-link") || streq(key, "ipv6-socket-bind-bpf-link")) {
                // From here the descriptor is this function's to look after: it either goes to the
                // runtime's initial links or is closed below. Without an fd set the text cannot be
                // resolved, hence -EBADF.
                int fd = fds ? deserialize_fd(fds, value) : -EBADF;
                if (fd < 0)
                        log_unit_debug_errno(u, fd, "Failed to parse %s value: %s, ignoring.", key, value);
                else if (!unit_setup_cgroup_runtime(u) || bpf_socket_bind_add_initial_link_fd(u, fd) < 0)
                        safe_close(fd);
                return 1;
        }
        // Same handling as the socket-bind links above. The runtime has to exist first, because
        // the initial links are kept in it.
        if (streq(key, "restrict-ifaces-bpf-fd")) {
                int fd = fds ? deserialize_fd(fds, value) : -EBADF;
                if (fd < 0)
                        log_unit_debug_errno(u, fd, "Failed to parse %s value: %s, ignoring.", key, value);
                else if (!unit_setup_cgroup_runtime(u) || bpf_restrict_ifaces_add_initial_link_fd(u, fd) < 0)
                        safe_close(fd);
                return 1;
        }

        // Known keys count as consumed even when the runtime cannot be had: the type has no use for them.
        CGroupRuntime scratch = {};
        // Looking the key up in a dummy first means that an unknown key does not make the unit
        // allocate a runtime. The slot's pointers lead into the dummy, so just the kind is used.
        if (key_slot(&scratch, key).kind == KeyKind::None)
                return 0;
        // The first known key creates the runtime; later keys for the same unit get the same one
        // and fill it up step by step.
        CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
        if (!crt) {
                log_oom_debug();
                return 1;
        }

        // The second lookup gives pointers into the real runtime.
        KeySlot slot = key_slot(crt, key);
        switch (slot.kind) {
        case KeyKind::Plain:
                if (parse_u64(value, slot.field) < 0)
                        log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring", key, value);
                return 1;
        case KeyKind::Mask:
                if (cg_mask_from_string(value, slot.mask) < 0)
                        log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring", key, value);
                return 1;
        case KeyKind::Realized: {
                // Kept as an int because there are three outcomes: negative for unreadable text, 0
                // and 1 for the answer. Assigning it straight to the bool would turn an error into
                // true.
                int b = parse_boolean(value);
                if (b < 0)
                        log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring.", key, value);
                else
                        crt->cgroup_realized = b;
                return 1;
        }
        case KeyKind::MemoryLast:
                if (parse_u64(value, slot.field) < 0)
                        log_unit_debug(u, "Failed to parse memory accounting last value %s, ignoring.", value);
                return 1;
        case KeyKind::IPExtra:
                if (parse_u64(value, slot.field) < 0)
                        log_unit_debug(u, "Failed to parse IP accounting value %s, ignoring.", value);
                return 1;
        case KeyKind::IOBase:
                if (parse_u64(value, slot.field) < 0)
                        log_unit_debug(u, "Failed to parse IO accounting base value %s, ignoring.", value);
                return 1;
        case KeyKind::IOLast:
                if (parse_u64(value, slot.field) < 0)
                        log_unit_debug(u, "Failed to parse IO accounting last value %s, ignoring.", value);
                return 1;
        // The value refers to descriptors, so it means nothing without the fd set. The key still
        // counts as consumed then.
        case KeyKind::Attachment:
                if (!fds)
                        log_unit_debug(u, "No descriptors for \"%s\", ignoring.", key);
                else if (int r = slot.set ? bpf_program_deserialize_attachment_set(value, fds, slot.set)
                                          : bpf_program_deserialize_attachment(value, fds, slot.prog);
                         r < 0)
                        log_unit_debug_errno(u, r, "Failed to deserialize \"%s=%s\", ignoring: %m", key, value);
                return 1;
        // Path is handled after the switch. None was ruled out by the dummy lookup and is listed
        // so that the switch names each kind.
        case KeyKind::Path:
        case KeyKind::None:
                break;
        }

        // "cgroup": setting the path keeps the rest of the runtime, so the accounting keys written before
        // it stay as read.
        int r = unit_set_cgroup_path(u, value);
        if (r < 0)
                log_unit_debug_errno(u, r, "Failed to set cgroup path %s, ignoring: %m", value);
        (void) unit_watch_cgroup(u);
        (void) unit_watch_cgroup_memory(u);
        return 1;
}
