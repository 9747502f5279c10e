// Resource-control settings of units: accounting, CPU, memory, IO and task limits, devices, IP access, BPF
// programs, socket binding, NFT sets and OOM handling.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-type.h"
#include "cgroup-util.h"
#include "cpu-set-util.h"
#include "firewall-util.h"
#include "hostname-util.h"
#include "in-addr-prefix-util.h"
#include "parse-util.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-assignment-internal.h"

namespace {

// A share of the whole 32-bit range, rounded: 50% is 2147483648.
uint32_t permyriad_to_fraction(int permyriad) {
        return static_cast<uint32_t>((static_cast<uint64_t>(permyriad) * UINT32_MAX + 5000) / 10000);
}

int append_pressure_limit(vx_bus_message *m, const char *field, const char *eq) {
        int v = parse_permyriad(eq);
        if (v < 0)
                return log_error_errno(v, "Failed to parse %s value: %s", field, eq);
        return bus_append_sv(m, field, "u", permyriad_to_fraction(v));
}

int append_cpu_set(vx_bus_message *m, const char *field, const char *eq) {
        CPUSet set{};
        CPUSetGuard guard{&set};
        if (int r = parse_cpu_set_full(eq, &set, /* warn= */ false, nullptr, nullptr, 0, nullptr); r < 0)
                return log_error_errno(r, "Failed to parse %s value: %s", field, eq);
        return bus_append_cpu_set(m, field, &set, "CPUSet");
}

int append_delegate(vx_bus_message *m, const char *field, const char *eq) {
        if (int b = parse_boolean(eq); b >= 0)
                return bus_append_sv(m, field, "b", b);
        return bus_append_strv(m, "DelegateControllers", eq, EXTRACT_UNQUOTE);
}

// The limits whose empty value means none rather than no limit.
constexpr char memory_protections[] = "DefaultMemoryLow\0"
                                      "DefaultMemoryMin\0"
                                      "MemoryLow\0"
                                      "MemoryMin\0"
                                      "StartupMemoryLow\0"
                                      "DefaultStartupMemoryLow\0";

int append_limit(vx_bus_message *m, const char *field, const char *eq) {
        if (streq(eq, "infinity"))
                return bus_append_sv(m, field, "t", UINT64_MAX);
        if (isempty(eq))
                return bus_append_sv(m, field, "t", nulstr_get(memory_protections, field) ? UINT64_C(0) : UINT64_MAX);

        if (int v = parse_permyriad(eq); v >= 0) {
                OwnedStr name{strjoin(field, "Scale")};
                if (!name)
                        return log_oom();
                return bus_append_sv(m, name.get(), "u", permyriad_to_fraction(v));
        }
        if (streq(field, "TasksMax"))
                return bus_append_safe_atou64(m, field, eq);
        return bus_append_parse_size(m, field, eq);
}

int append_cpu_quota(vx_bus_message *m, const char *, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, "CPUQuotaPerSecUSec", "t", UINT64_MAX);
        int v = parse_permyriad_unbounded(eq);
        if (v == 0)
                return log_error_errno(SYNTHETIC_ERRNO(ERANGE), "CPU quota too small.");
        if (v < 0)
                return log_error_errno(v, "CPU quota '%s' invalid.", eq);
        // Per ten thousand of one CPU is a hundred microseconds of it per second.
        return bus_append_sv(m, "CPUQuotaPerSecUSec", "t", static_cast<uint64_t>(v) * 100);
}

int append_cpu_quota_period(vx_bus_message *m, const char *, const char *eq) {
        usec_t t;
        if (int r = parse_sec_def_infinity(eq, &t); r < 0)
                return log_error_errno(r, "CPU quota period '%s' invalid.", eq);
        return bus_append_sv(m, "CPUQuotaPeriodUSec", "t", static_cast<uint64_t>(t));
}

int append_device_allow(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(ss)", 0u);
        const char *space = strchr(eq, ' ');
        OwnedStr path{space ? strndup(eq, space - eq) : strdup(eq)};
        if (!path)
                return log_oom();
        return bus_append_sv(m, field, "a(ss)", 1u, path.get(), space ? space + 1 : "");
}

// "<device> <value>": the device, and the value parsed by parse into (field, a(st)).
template <class Parse>
int append_device_value(vx_bus_message *m, const char *field, const char *name, const char *eq, Parse parse) {
        if (isempty(eq))
                return bus_append_sv(m, name, "a(st)", 0u);
        const char *space = strchr(eq, ' ');
        if (!space)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse %s value %s.", field, eq);
        OwnedStr path{strndup(eq, space - eq)};
        if (!path)
                return log_oom();
        uint64_t v = 0;
        if (int r = parse(space + 1, &v); r < 0)
                return r;
        return bus_append_sv(m, name, "a(st)", 1u, path.get(), v);
}

int append_io_limit(vx_bus_message *m, const char *field, const char *eq) {
        return append_device_value(m, field, field, eq, [](const char *s, uint64_t *v) {
                if (streq(s, "infinity")) {
                        *v = UINT64_MAX;
                        return 0;
                }
                if (int r = parse_size(s, 1000, v); r < 0)
                        return log_error_errno(r, "Failed to parse byte value %s: %m", s);
                return 0;
        });
}

int append_io_device_weight(vx_bus_message *m, const char *field, const char *eq) {
        return append_device_value(m, field, field, eq, [field](const char *s, uint64_t *v) {
                unsigned long long u;
                if (int r = safe_atollu_full(s, 0, &u); r < 0)
                        return log_error_errno(r, "Failed to parse %s value %s: %m", field, s);
                *v = u;
                return 0;
        });
}

int append_io_device_latency(vx_bus_message *m, const char *field, const char *eq) {
        return append_device_value(m, field, "IODeviceLatencyTargetUSec", eq, [field](const char *s, uint64_t *v) {
                usec_t t;
                if (int r = parse_sec(s, &t); r < 0)
                        return log_error_errno(r, "Failed to parse %s value %s: %m", field, s);
                *v = t;
                return 0;
        });
}

bool is_io_limit(const char *field) {
        return cgroup_io_limit_type_from_string(field) >= 0 || streq(field, "BlockIOReadBandwidth") ||
               streq(field, "BlockIOWriteBandwidth");
}

// The prefixes each keyword stands for, IPv4 then IPv6.
struct IPKeyword {
        const char *name;
        uint8_t v4[4];
        unsigned char v4_length;
        uint8_t v6[16];
        unsigned char v6_length;
};

constexpr IPKeyword ip_keywords[] = {
        {"any", {0, 0, 0, 0}, 0, {}, 0},
        {"localhost", {127, 0, 0, 0}, 8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
        {"link-local", {169, 254, 0, 0}, 16, {0xfe, 0x80}, 64},
        {"multicast", {224, 0, 0, 0}, 4, {0xff, 0x00}, 8},
};

int append_ip_prefixes(vx_bus_message *m, const char *field, const char *eq) {
        const IPKeyword *keyword = nullptr;
        for (const IPKeyword &k : ip_keywords)
                // Every spelling of the local host stands for the loopback prefixes.
                if (streq(k.name, "localhost") ? is_localhost(eq) : streq(eq, k.name)) {
                        keyword = &k;
                        break;
                }
        if (keyword) {
                InAddrUnion v4{}, v6{};
                memcpy(v4.bytes, keyword->v4, sizeof(keyword->v4));
                memcpy(v6.bytes, keyword->v6, sizeof(keyword->v6));
                if (int r = bus_append_ip_address_access(m, AF_INET, &v4, keyword->v4_length); r < 0)
                        return r;
                return bus_append_ip_address_access(m, AF_INET6, &v6, keyword->v6_length);
        }

        for (const char *p = eq;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        return log_error_errno(r, "Failed to parse %s: %s", field, eq);
                if (r == 0)
                        return 1;

                int family;
                InAddrUnion prefix;
                uint8_t length;
                if (r = in_addr_prefix_from_string_auto_full(word.get(), PREFIXLEN_USE_FULL, &family, &prefix, &length);
                    r < 0)
                        return log_error_errno(r, "Failed to parse IP address prefix: %s", word.get());
                if (r = bus_append_ip_address_access(m, family, &prefix, length); r < 0)
                        return r;
        }
}

int append_ip_access(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(iayu)", 0u);
        if (int r = bus_append_open_sv(m, field, "a(iayu)"); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(m, 'a', "(iayu)"); r < 0)
                return bus_append_message_error(r);
        if (int r = append_ip_prefixes(m, field, eq); r < 0)
                return r;
        if (int r = vx_bus_message_close_container(m); r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}

int append_bpf_program(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(ss)", 0u);
        const char *p = eq;
        OwnedStr type;
        if (int r = extract_first_word(&p, type.put(), ":", ExtractFlags(0)); r < 0)
                return log_error_errno(r, "Failed to parse %s: %m", field);
        return bus_append_sv(m, field, "a(ss)", 1u, strempty(type.get()), strempty(p));
}

int append_socket_bind(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(iiqq)", 0u);
        int family, protocol;
        uint16_t n_ports, port_min;
        if (int r = parse_socket_bind_item(eq, &family, &protocol, &n_ports, &port_min); r == -ENOMEM)
                return log_oom();
        else if (r < 0)
                return log_error_errno(r, "Failed to parse %s", field);
        return bus_append_sv(m, field, "a(iiqq)", 1u, family, protocol, static_cast<unsigned>(n_ports),
                             static_cast<unsigned>(port_min));
}

int append_pressure_duration(vx_bus_message *m, const char *field, const char *eq) {
        usec_t t;
        if (int r = parse_sec_def_infinity(eq, &t); r < 0)
                return log_error_errno(r, "Failed to parse %s=%s: %m", field, eq);
        OwnedStr name{bus_append_usec_name(field)};
        if (!name)
                return -ENOMEM;
        return bus_append_sv(m, name.get(), "t", static_cast<uint64_t>(t));
}

constexpr AssignmentRow cgroup_rows[] = {
        {"DevicePolicy\0"
         "Slice\0"
         "ManagedOOMSwap\0"
         "ManagedOOMMemoryPressure\0"
         "ManagedOOMPreference\0"
         "MemoryPressureWatch\0"
         "DelegateSubgroup\0",
         nullptr, bus_append_string},
        {"ManagedOOMMemoryPressureLimit\0", nullptr, append_pressure_limit},
        {"CPUAccounting\0"
         "MemoryAccounting\0"
         "MemoryZSwapWriteback\0"
         "IOAccounting\0"
         "BlockIOAccounting\0"
         "TasksAccounting\0"
         "IPAccounting\0"
         "CoredumpReceive\0",
         nullptr, bus_append_parse_boolean},
        {"CPUWeight\0"
         "StartupCPUWeight\0",
         nullptr, bus_append_cg_cpu_weight_parse},
        {"IOWeight\0"
         "StartupIOWeight\0",
         nullptr, bus_append_cg_weight_parse},
        {"CPUShares\0"
         "StartupCPUShares\0",
         nullptr, bus_append_cg_cpu_shares_parse},
        {"AllowedCPUs\0"
         "StartupAllowedCPUs\0"
         "AllowedMemoryNodes\0"
         "StartupAllowedMemoryNodes\0",
         nullptr, append_cpu_set},
        {"BlockIOWeight\0"
         "StartupBlockIOWeight\0",
         nullptr, bus_append_cg_blkio_weight_parse},
        {"DisableControllers\0", nullptr, bus_append_words},
        {"Delegate\0", nullptr, append_delegate},
        // The manager takes the start-up limits too, encoded as the others.
        {"MemoryMin\0"
         "DefaultMemoryLow\0"
         "DefaultMemoryMin\0"
         "MemoryLow\0"
         "MemoryHigh\0"
         "MemoryMax\0"
         "MemorySwapMax\0"
         "MemoryZSwapMax\0"
         "MemoryLimit\0"
         "TasksMax\0"
         "StartupMemoryLow\0"
         "StartupMemoryHigh\0"
         "StartupMemoryMax\0"
         "StartupMemorySwapMax\0"
         "StartupMemoryZSwapMax\0"
         "DefaultStartupMemoryLow\0",
         nullptr, append_limit},
        {"CPUQuota\0", nullptr, append_cpu_quota},
        {"CPUQuotaPeriodSec\0", nullptr, append_cpu_quota_period},
        {"DeviceAllow\0", nullptr, append_device_allow},
        {nullptr, is_io_limit, append_io_limit},
        {"IODeviceWeight\0"
         "BlockIODeviceWeight\0",
         nullptr, append_io_device_weight},
        {"IODeviceLatencyTargetSec\0", nullptr, append_io_device_latency},
        {"IPAddressAllow\0"
         "IPAddressDeny\0",
         nullptr, append_ip_access},
        {"IPIngressFilterPath\0"
         "IPEgressFilterPath\0",
         nullptr, bus_append_whole_value_list},
        {"BPFProgram\0", nullptr, append_bpf_program},
        {"SocketBindAllow\0"
         "SocketBindDeny\0",
         nullptr, append_socket_bind},
        {"MemoryPressureThresholdSec\0", nullptr, bus_append_parse_sec_rename},
        {"NFTSet\0", nullptr, bus_append_nft_set},
        {"ManagedOOMMemoryPressureDurationSec\0", nullptr, append_pressure_duration},
        // Slices and scopes restrict interfaces as services do.
        {"RestrictNetworkInterfaces\0", nullptr, bus_append_filter_list},
};

// One "source:family:table:set" word as (source, family, table, set); only what a unit's cgroup can fill.
int append_nft_set_word(vx_bus_message *m, const char *field, const char *word) {
        const char *q = word;
        OwnedStr source, family, table, set;
        int r = extract_many_words(&q, ":", EXTRACT_C_ESCAPES, source.put(), family.put(), table.put(), set.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0)
                return log_error_errno(r, "Failed to parse %s: %m", field);
        if (r != 4 || !isempty(q))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse %s.", field);

        NFTSetSource s = nft_set_source_from_string(source.get());
        int nfproto = nfproto_from_string(family.get());
        if (!IN_SET(s, NFT_SET_SOURCE_CGROUP, NFT_SET_SOURCE_USER, NFT_SET_SOURCE_GROUP) || nfproto < 0 ||
            !nft_identifier_valid(table.get()) || !nft_identifier_valid(set.get()))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse %s.", field);

        if (r = vx_bus_message_append(m, "(iiss)", static_cast<int>(s), nfproto, table.get(), set.get()); r < 0)
                return bus_append_message_error(r);
        return 1;
}

} // namespace

int bus_append_cgroup_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(cgroup_rows, m, field, eq);
}

int bus_append_ip_address_access(vx_bus_message *m, int family, const InAddrUnion *prefix, unsigned char prefixlen) {
        assert_se(m);
        assert_se(prefix);
        assert_se(IN_SET(family, AF_INET, AF_INET6));

        int r = vx_bus_message_open_container(m, BUS_TYPE_STRUCT, "iayu");
        if (r >= 0)
                r = vx_bus_message_append_basic(m, 'i', &family);
        if (r >= 0)
                r = vx_bus_message_append_array(m, 'y', prefix->bytes, FAMILY_ADDRESS_SIZE(family));
        if (r >= 0) {
                uint32_t length = prefixlen;
                r = vx_bus_message_append_basic(m, 'u', &length);
        }
        if (r >= 0)
                r = vx_bus_message_close_container(m);
        return r < 0 ? bus_append_message_error(r) : 1;
}

int bus_append_nft_set(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(iiss)", 0u);

        if (int r = bus_append_open_sv(m, field, "a(iiss)"); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(m, 'a', "(iiss)"); r < 0)
                return bus_append_message_error(r);
        for (const char *p = eq;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        return log_error_errno(r, "Failed to parse %s: %m", field);
                if (r == 0)
                        break;
                if (isempty(word.get()))
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse %s.", field);
                if (r = append_nft_set_word(m, field, word.get()); r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(m); r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}
