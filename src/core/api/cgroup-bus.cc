// The resource-control members of unit objects, read from the unit's cgroup context.
#include "cgroup-bus.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "bpf-program.h"
#include "bus-get-properties.h"
#include "bus-message-util.h"
#include "cgroup-context.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "cpu-set-util.h"
#include "firewall-util.h"
#include "in-addr-prefix-util.h"
#include "set.h"
#include "string-util.h"

namespace {

// Valid only for getters registered with CG_WHOLE, whose userdata is the context itself. Under
// CG_PROP the pointer is already moved to a field, and this cast would read the wrong memory.
const CGroupContext *ctx(void *userdata) {
        return static_cast<const CGroupContext *>(userdata);
}

// Writes a mask as an array of controller names. The order is that of the controller enum, not the
// order in which the names were once given, and a mask of 0 gives an empty array.
int append_mask(vx_bus_message *reply, CGroupMask mask) {
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        // Each index is tested through its own bit: a mask with the bits of two controllers
        // appends exactly two strings, whatever gaps lie between them.
        for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++)
                if (mask & CGROUP_CONTROLLER_TO_MASK(c))
                        if (int r = vx_bus_message_append(
                                    reply, "s", cgroup_controller_to_string(static_cast<CGroupController>(c)));
                            r < 0)
                                return r;
        return vx_bus_message_close_container(reply);
}

// Needs the whole context because the answer depends on two fields: with delegation off the list
// is empty, whatever the mask still holds.
int property_get_delegate_controllers(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                      void *userdata, vx_bus_error *) {
        const CGroupContext *c = ctx(userdata);
        return append_mask(reply, c->delegate ? c->delegate_controllers : static_cast<CGroupMask>(0));
}

// Here userdata points straight at a mask field, so any CGroupMask member can be published through
// this getter by its offset alone.
int property_get_cgroup_mask(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        return append_mask(reply, *static_cast<const CGroupMask *>(userdata));
}

// Sends a CPU or memory node set as a byte array. The same getter serves both kinds, since they
// share the CPUSet type.
int property_get_cpuset(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                        vx_bus_error *) {
        uint8_t *array = nullptr;
        size_t size = 0;
        if (int r = cpu_set_to_dbus(static_cast<const CPUSet *>(userdata), &array, &size); r < 0)
                return r;
        // The result is kept in a variable so that the buffer, which belongs to this function, is
        // freed whether the append succeeds or fails.
        int r = vx_bus_message_append_array(reply, 'y', array, size);
        free(array);
        return r;
}

// "a(st)" of a device list: Value gives the number of an entry, or false to leave the entry out.
template <class Entry, class Value>
int append_device_list(vx_bus_message *reply, const Entry *head, Value value) {
        // An empty list still opens and closes the array, because the reply must contain a value
        // of the declared type.
        if (int r = vx_bus_message_open_container(reply, 'a', "(st)"); r < 0)
                return r;
        for (const Entry *e = head; e; e = e->next) {
                // Left uninitialized on purpose of the contract with Value: the callback has to
                // set it before it returns true, and it is not read after false.
                uint64_t v;
                if (!value(e, &v))
                        continue;
                if (int r = vx_bus_message_append(reply, "(st)", e->path, v); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// Every entry is reported, as the callback has no value that would count as unset.
int property_get_io_device_weight(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                  void *userdata, vx_bus_error *) {
        return append_device_list(reply, ctx(userdata)->io_device_weights,
                                  [](const CGroupIODeviceWeight *e, uint64_t *v) {
                                          *v = e->weight;
                                          return true;
                                  });
}

// One getter answers for four properties. An entry holds an array of limits indexed by type, and
// the property name picks the index, so the vtable names must be ones that
// cgroup_io_limit_type_from_string knows.
int property_get_io_device_limits(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                                  void *userdata, vx_bus_error *) {
        CGroupIOLimitType type = cgroup_io_limit_type_from_string(property);
        // A negative type would index before the start of the limits array. It can only come from
        // a vtable name the lookup does not know, not from what a client sends as a value.
        assert(type >= 0);
        return append_device_list(reply, ctx(userdata)->io_device_limits,
                                  [type](const CGroupIODeviceLimit *e, uint64_t *v) {
                                          *v = e->limits[type];
                                          // A device with only a read bandwidth set appears under
                                          // IOReadBandwidthMax and is left out of the other three,
                                          // whose limits still equal their defaults.
                                          return *v != cgroup_io_limit_defaults[type];
                                  });
}

// Same shape as the weights, with the latency target in microseconds as the number; no entry is
// filtered out.
int property_get_io_device_latency(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                   void *userdata, vx_bus_error *) {
        return append_device_list(reply, ctx(userdata)->io_device_latencies,
                                  [](const CGroupIODeviceLatency *e, uint64_t *v) {
                                          *v = e->target_usec;
                                          return true;
                                  });
}

// The BlockIO settings keep a device list separate from the IO one, so weights set there do not
// show up here.
int property_get_blockio_device_weight(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                       void *userdata, vx_bus_error *) {
        return append_device_list(reply, ctx(userdata)->blockio_device_weights,
                                  [](const CGroupBlockIODeviceWeight *e, uint64_t *v) {
                                          *v = e->weight;
                                          return true;
                                  });
}

int property_get_blockio_device_bandwidths(vx_bus *, const char *, const char *, const char *property,
                                           vx_bus_message *reply, void *userdata, vx_bus_error *) {
        // The two bandwidth properties share one list whose entries hold both directions. Any name
        // other than BlockIOReadBandwidth is taken as the write side, so registering this getter
        // under a third name would report write values.
        bool read = streq(property, "BlockIOReadBandwidth");
        return append_device_list(reply, ctx(userdata)->blockio_device_bandwidths,
                                  [read](const CGroupBlockIODeviceBandwidth *e, uint64_t *v) {
                                          *v = read ? e->rbps : e->wbps;
                                          // UINT64_MAX stands for no limit. An entry with rbps
                                          // 1000000 and wbps UINT64_MAX is listed for reading with
                                          // 1000000 and skipped for writing.
                                          return *v != UINT64_MAX;
                                  });
}

// Pairs each device path or pattern with its permissions as text. The list is walked in its stored
// order.
int property_get_device_allow(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                              vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        // strempty turns a null permission text into an empty string, so the second member of the
        // pair is a string in every case.
        for (const CGroupDeviceAllow *a = ctx(userdata)->device_allow; a; a = a->next)
                if (int r = vx_bus_message_append(reply, "(ss)", a->path,
                                                  strempty(cgroup_device_permissions_to_string(a->permissions)));
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Serves both the allow and the deny list. Each element carries the address family, the raw
// address bytes and the prefix length.
int property_get_ip_address_access(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                   void *userdata, vx_bus_error *) {
        // The field is itself a pointer to a set, so userdata points at that pointer and has to be
        // dereferenced once.
        Set *s = *static_cast<Set *const *>(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "(iayu)"); r < 0)
                return r;
        Iterator i = ITERATOR_FIRST;
        void *p;
        // Elements come in the set's iteration order, so clients should not read a priority into
        // their position.
        while (set_iterate(s, &i, &p)) {
                const InAddrPrefix *a = static_cast<const InAddrPrefix *>(p);
                // The structure is opened by hand instead of being appended in one call, because
                // the address is a byte array whose length varies from element to element.
                if (int r = vx_bus_message_open_container(reply, 'r', "iayu"); r < 0)
                        return r;
                if (int r = vx_bus_message_append(reply, "i", a->family); r < 0)
                        return r;
                // The length follows the family: an IPv4 address sends 4 bytes and an IPv6 address
                // 16. The address is a union, so a fixed size would add bytes that mean nothing
                // for the shorter family.
                if (int r = vx_bus_message_append_array(reply, 'y', &a->address, FAMILY_ADDRESS_SIZE(a->family)); r < 0)
                        return r;
                // The cast makes the argument exactly 32 bits wide, as "u" reads it from a
                // variable argument list that does no conversion of its own.
                if (int r = vx_bus_message_append(reply, "u", static_cast<uint32_t>(a->prefixlen)); r < 0)
                        return r;
                if (int r = vx_bus_message_close_container(reply); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// Lists the attach type by name next to the path of the pinned program. An attach type without a
// name gives an empty string instead of a null one.
int property_get_bpf_foreign_program(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                     void *userdata, vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (const CGroupBPFForeignProgram *p = ctx(userdata)->bpf_foreign_programs; p; p = p->next)
                if (int r = vx_bus_message_append(
                            reply, "(ss)", strempty(bpf_cgroup_attach_type_to_string(static_cast<int>(p->attach_type))),
                            p->bpffs_path);
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Used for both the allow and the deny list: userdata is the address of the list head, not of the
// first item, so an empty list is a null head and gives an empty array.
int property_get_socket_bind(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(iiqq)"); r < 0)
                return r;
        // The field order of the append has to follow "(iiqq)": family, protocol, number of ports,
        // first port. For example, 10 ports from 8000 are sent as 10 and then 8000, not as a first
        // and last port.
        for (const CGroupSocketBindItem *i = *static_cast<CGroupSocketBindItem *const *>(userdata); i; i = i->next)
                if (int r = vx_bus_message_append(reply, "(iiqq)", i->address_family, i->ip_protocol, i->nr_ports,
                                                  i->port_min);
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Returns the flag and the names together, because the names alone do not say whether they are
// allowed or denied. That is also why it takes the whole context.
int property_get_restrict_network_interfaces(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                             void *userdata, vx_bus_error *) {
        const CGroupContext *c = ctx(userdata);
        if (int r = vx_bus_message_open_container(reply, 'r', "bas"); r < 0)
                return r;
        // A boolean travels through the variable arguments as an int, so the flag is cast to the
        // type that "b" reads.
        if (int r = vx_bus_message_append(reply, "b", static_cast<int>(c->restrict_network_interfaces_is_allow_list));
            r < 0)
                return r;
        // This appends the complete "as" member, container included, so only the outer structure
        // is opened and closed here.
        if (int r = bus_message_append_string_set(reply, c->restrict_network_interfaces); r < 0)
                return r;
        return vx_bus_message_close_container(reply);
}

// The sets live in a counted array rather than a linked list, so the loop runs on n_sets and a
// count of 0 yields an empty array.
int property_get_cgroup_nft_set(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                void *userdata, vx_bus_error *) {
        const NFTSetContext *n = static_cast<const NFTSetContext *>(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "(iiss)"); r < 0)
                return r;
        // Source and nfproto go out as numbers, table and set as strings, in the order that
        // "(iiss)" demands.
        for (size_t i = 0; i < n->n_sets; i++)
                if (int r = vx_bus_message_append(reply, "(iiss)", static_cast<int>(n->sets[i].source),
                                                  n->sets[i].nfproto, n->sets[i].table, n->sets[i].set);
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// For string fields that may be null, such as the delegate subgroup once it is cleared. Null is
// reported as an empty string, so a client cannot tell the two apart.
int property_get_string(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                        vx_bus_error *) {
        return vx_bus_message_append(reply, "s", strempty(*static_cast<char *const *>(userdata)));
}

} // namespace

// The table below stores offsets, not pointers, so one constant table serves the context of every
// unit.
#define CG_OFF(field) offsetof(CGroupContext, field)
// The getter receives the address of the named field. Signature, getter and field type must agree,
// as the compiler sees only an offset and cannot check them against each other.
#define CG_PROP(name, sig, get, field) vx_bus_vtable_property(name, sig, get, CG_OFF(field), 0)
// Offset 0 hands the getter the context itself, for properties that combine several fields or pick
// their data by property name.
#define CG_WHOLE(name, sig, get) vx_bus_vtable_property(name, sig, get, 0, 0)

// Entries with a null getter leave the reading to the bus library, which goes by the signature: a
// "t" field must be a 64-bit integer, a "u" field a 32-bit one and an "as" field a string list.
// Changing the type of such a field in CGroupContext means changing its row here. A getter that
// uses ctx() belongs in a CG_WHOLE row, one that casts userdata to a field type in a CG_PROP row.
// Template getters stand in parentheses because the comma between their arguments would otherwise
// split the macro call.
const vx_bus_vtable bus_cgroup_vtable[] = {
        vx_bus_vtable_start(0),
        CG_PROP("Delegate", "b", bus_property_get_bool, delegate),
        CG_WHOLE("DelegateControllers", "as", property_get_delegate_controllers),
        CG_PROP("DelegateSubgroup", "s", property_get_string, delegate_subgroup),
        CG_PROP("CPUAccounting", "b", bus_property_get_bool, cpu_accounting),
        CG_PROP("CPUWeight", "t", nullptr, cpu_weight),
        CG_PROP("StartupCPUWeight", "t", nullptr, startup_cpu_weight),
        CG_PROP("CPUShares", "t", nullptr, cpu_shares),
        CG_PROP("StartupCPUShares", "t", nullptr, startup_cpu_shares),
        CG_PROP("CPUQuotaPerSecUSec", "t", nullptr, cpu_quota_per_sec_usec),
        CG_PROP("CPUQuotaPeriodUSec", "t", nullptr, cpu_quota_period_usec),
        CG_PROP("AllowedCPUs", "ay", property_get_cpuset, cpuset_cpus),
        CG_PROP("StartupAllowedCPUs", "ay", property_get_cpuset, startup_cpuset_cpus),
        CG_PROP("AllowedMemoryNodes", "ay", property_get_cpuset, cpuset_mems),
        CG_PROP("StartupAllowedMemoryNodes", "ay", property_get_cpuset, startup_cpuset_mems),
        CG_PROP("IOAccounting", "b", bus_property_get_bool, io_accounting),
        CG_PROP("IOWeight", "t", nullptr, io_weight),
        CG_PROP("StartupIOWeight", "t", nullptr, startup_io_weight),
        CG_WHOLE("IODeviceWeight", "a(st)", property_get_io_device_weight),
        CG_WHOLE("IOReadBandwidthMax", "a(st)", property_get_io_device_limits),
        CG_WHOLE("IOWriteBandwidthMax", "a(st)", property_get_io_device_limits),
        CG_WHOLE("IOReadIOPSMax", "a(st)", property_get_io_device_limits),
        CG_WHOLE("IOWriteIOPSMax", "a(st)", property_get_io_device_limits),
        CG_WHOLE("IODeviceLatencyTargetUSec", "a(st)", property_get_io_device_latency),
        CG_PROP("BlockIOAccounting", "b", bus_property_get_bool, blockio_accounting),
        CG_PROP("BlockIOWeight", "t", nullptr, blockio_weight),
        CG_PROP("StartupBlockIOWeight", "t", nullptr, startup_blockio_weight),
        CG_WHOLE("BlockIODeviceWeight", "a(st)", property_get_blockio_device_weight),
        CG_WHOLE("BlockIOReadBandwidth", "a(st)", property_get_blockio_device_bandwidths),
        CG_WHOLE("BlockIOWriteBandwidth", "a(st)", property_get_blockio_device_bandwidths),
        CG_PROP("MemoryAccounting", "b", bus_property_get_bool, memory_accounting),
        CG_PROP("DefaultMemoryLow", "t", nullptr, default_memory_low),
        CG_PROP("DefaultStartupMemoryLow", "t", nullptr, default_startup_memory_low),
        CG_PROP("DefaultMemoryMin", "t", nullptr, default_memory_min),
        CG_PROP("MemoryMin", "t", nullptr, memory_min),
        CG_PROP("MemoryLow", "t", nullptr, memory_low),
        CG_PROP("StartupMemoryLow", "t", nullptr, startup_memory_low),
        CG_PROP("MemoryHigh", "t", nullptr, memory_high),
        CG_PROP("StartupMemoryHigh", "t", nullptr, startup_memory_high),
        CG_PROP("MemoryMax", "t", nullptr, memory_max),
        CG_PROP("StartupMemoryMax", "t", nullptr, startup_memory_max),
        CG_PROP("MemorySwapMax", "t", nullptr, memory_swap_max),
        CG_PROP("StartupMemorySwapMax", "t", nullptr, startup_memory_swap_max),
        CG_PROP("MemoryZSwapMax", "t", nullptr, memory_zswap_max),
        CG_PROP("StartupMemoryZSwapMax", "t", nullptr, startup_memory_zswap_max),
        CG_PROP("MemoryZSwapWriteback", "b", bus_property_get_bool, memory_zswap_writeback),
        CG_PROP("MemoryLimit", "t", nullptr, memory_limit),
        CG_PROP("DevicePolicy", "s", (bus_property_get_enum_name<CGroupDevicePolicy, cgroup_device_policy_to_string>),
                device_policy),
        CG_WHOLE("DeviceAllow", "a(ss)", property_get_device_allow),
        CG_PROP("TasksAccounting", "b", bus_property_get_bool, tasks_accounting),
        CG_PROP("TasksMax", "t", bus_property_get_tasks_max, tasks_max),
        CG_PROP("IPAccounting", "b", bus_property_get_bool, ip_accounting),
        CG_PROP("IPAddressAllow", "a(iayu)", property_get_ip_address_access, ip_address_allow),
        CG_PROP("IPAddressDeny", "a(iayu)", property_get_ip_address_access, ip_address_deny),
        CG_PROP("IPIngressFilterPath", "as", nullptr, ip_filters_ingress),
        CG_PROP("IPEgressFilterPath", "as", nullptr, ip_filters_egress),
        CG_PROP("DisableControllers", "as", property_get_cgroup_mask, disable_controllers),
        CG_PROP("ManagedOOMSwap", "s", (bus_property_get_enum_name<ManagedOOMMode, managed_oom_mode_to_string>),
                moom_swap),
        CG_PROP("ManagedOOMMemoryPressure", "s",
                (bus_property_get_enum_name<ManagedOOMMode, managed_oom_mode_to_string>), moom_mem_pressure),
        CG_PROP("ManagedOOMMemoryPressureLimit", "u", nullptr, moom_mem_pressure_limit),
        CG_PROP("ManagedOOMMemoryPressureDurationUSec", "t", nullptr, moom_mem_pressure_duration_usec),
        CG_PROP("ManagedOOMPreference", "s",
                (bus_property_get_enum_name<ManagedOOMPreference, managed_oom_preference_to_string>), moom_preference),
        CG_WHOLE("BPFProgram", "a(ss)", property_get_bpf_foreign_program),
        CG_PROP("SocketBindAllow", "a(iiqq)", property_get_socket_bind, socket_bind_allow),
        CG_PROP("SocketBindDeny", "a(iiqq)", property_get_socket_bind, socket_bind_deny),
        CG_WHOLE("RestrictNetworkInterfaces", "(bas)", property_get_restrict_network_interfaces),
        CG_PROP("MemoryPressureWatch", "s", bus_property_get_cgroup_pressure_watch, memory_pressure_watch),
        CG_PROP("MemoryPressureThresholdUSec", "t", nullptr, memory_pressure_threshold_usec),
        CG_PROP("NFTSet", "a(iiss)", property_get_cgroup_nft_set, nft_set_context),
        CG_PROP("CoredumpReceive", "b", bus_property_get_bool, coredump_receive),
        vx_bus_vtable_end(),
};

// The stored limit is a CGroupTasksMax, not a plain number, so it is resolved at each read and the
// client receives the resulting count.
int bus_property_get_tasks_max(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                               void *userdata, vx_bus_error *) {
        uint64_t n = cgroup_tasks_max_resolve(static_cast<const CGroupTasksMax *>(userdata));
        // append_basic takes the address of the value, hence the local variable.
        return vx_bus_message_append_basic(reply, 't', &n);
}

// Gives the shared enum getter a plain function name for this one enum, so that other tables can
// use it without naming the template arguments.
int bus_property_get_cgroup_pressure_watch(vx_bus *bus, const char *path, const char *interface, const char *property,
                                           vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<CGroupPressureWatch, cgroup_pressure_watch_to_string>(
                bus, path, interface, property, reply, userdata, error);
}

// Called after properties were stored, to bring the cgroup in line with the context. The result of
// the realization is dropped on purpose by the cast, so the caller gets 0 even if it failed and
// must not take 0 as proof that the settings are in force.
int bus_cgroup_commit_properties(Unit *u) {
        assert(u);
        (void) unit_realize_cgroup(u);
        return 0;
}
