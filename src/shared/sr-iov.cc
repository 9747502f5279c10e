// SR-IOV virtual functions: per-section records and their key parsers, the drop of unusable sections,
// the IFLA_VFINFO_LIST attributes of one VF, and the number of VFs through sysfs.
#include "sr-iov.h"

#include <endian.h>
#include <errno.h>
#include <inttypes.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <span>

#include "alloc-util.h"
#include "device-private.h"
#include "ether-addr-util.h"
#include "log.h"
#include "memory-util.h"
#include "parse-util.h"
#include "set.h"
#include "string-util.h"

namespace {

// The map owns its records; a record owns its key.
const HashOps sr_iov_hash_ops_by_section = {
        typed_hash<config_section_hash_func>,
        typed_compare<config_section_compare_func>,
        nullptr,
        typed_free<sr_iov_free>,
};

const HashOps sr_iov_hash_ops = {typed_hash<sr_iov_hash_func>, typed_compare<sr_iov_compare_func>, nullptr, nullptr};

void sr_iov_set_defaults(SRIOV *sr_iov) {
        *sr_iov = SRIOV{
                .section = nullptr,
                .sr_iov_by_section = nullptr,
                .vf = UINT32_MAX,
                .vlan = 0,
                .qos = 0,
                .vlan_proto = ETH_P_8021Q,
                .vf_spoof_check_setting = -1,
                .query_rss = -1,
                .trust = -1,
                .link_state = -EINVAL,
                .mac = {},
        };
}

// The record of the current section, for the key parsers. -ENOMEM is logged.
int sr_iov_for_section(const char *filename, unsigned section_line, const char *lvalue, const char *rvalue, void *data,
                       SRIOV **ret) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);
        if (int r = sr_iov_new_static(static_cast<OrderedHashmap **>(data), filename, section_line, ret); r < 0)
                return r == -ENOMEM ? log_oom() : r;
        return 0;
}

// A value that cannot be used: the section goes when the file has been read.
int invalidate(SRIOV *sr_iov) {
        sr_iov_free_or_set_invalid(sr_iov);
        return 0;
}

// A VF attribute of the vf and one 32-bit setting.
int append_vf_setting(vx_netlink_message *req, uint16_t type, uint32_t vf, int setting) {
        const uint32_t ivs[2] = {vf, static_cast<uint32_t>(setting)};
        return vx_netlink_message_append_data(req, type, ivs, sizeof(ivs));
}

} // namespace

int sr_iov_new_static(OrderedHashmap **sr_iov_by_section, const char *filename, unsigned section_line, SRIOV **ret) {
        assert_se(sr_iov_by_section);
        assert_se(filename);
        assert_se(section_line > 0);
        assert_se(ret);

        Owned<ConfigSection, free> n;
        if (int r = config_section_new(filename, section_line, n.put()); r < 0)
                return r;

        if (SRIOV *existing = static_cast<SRIOV *>(ordered_hashmap_get(*sr_iov_by_section, n.get()))) {
                *ret = existing;
                return 0;
        }

        Owned<SRIOV, sr_iov_free> sr_iov{static_cast<SRIOV *>(malloc(sizeof(SRIOV)))};
        if (!sr_iov)
                return -ENOMEM;
        sr_iov_set_defaults(sr_iov.get());

        if (int r = ordered_hashmap_ensure_put(sr_iov_by_section, &sr_iov_hash_ops_by_section, n.get(), sr_iov.get());
            r < 0)
                return r;
        sr_iov->section = TAKE_PTR(n);
        sr_iov->sr_iov_by_section = *sr_iov_by_section;
        *ret = TAKE_PTR(sr_iov);
        return 0;
}

SRIOV *sr_iov_free(SRIOV *sr_iov) {
        if (!sr_iov)
                return nullptr;
        if (sr_iov->sr_iov_by_section && sr_iov->section)
                ordered_hashmap_remove(sr_iov->sr_iov_by_section, sr_iov->section);
        free(sr_iov->section);
        free(sr_iov);
        return nullptr;
}

void sr_iov_free_or_set_invalid(SRIOV *sr_iov) {
        if (!sr_iov)
                return;
        if (sr_iov->section)
                sr_iov->section->invalid = true;
        else
                sr_iov_free(sr_iov);
}

void sr_iov_hash_func(const SRIOV *sr_iov, SipHash *state) {
        assert_se(sr_iov);
        assert_se(state);
        siphash24_compress(&sr_iov->vf, sizeof(sr_iov->vf), state);
}

int sr_iov_compare_func(const SRIOV *s1, const SRIOV *s2) {
        assert_se(s1);
        assert_se(s2);
        return s1->vf < s2->vf ? -1 : s1->vf > s2->vf;
}

int sr_iov_set_netlink_message(SRIOV *sr_iov, vx_netlink_message *req) {
        assert_se(sr_iov);
        assert_se(req);

        if (int r = vx_netlink_message_open_container(req, IFLA_VFINFO_LIST); r < 0)
                return r;
        if (int r = vx_netlink_message_open_container(req, IFLA_VF_INFO); r < 0)
                return r;

        if (!memeqbyte(0, &sr_iov->mac, sizeof(sr_iov->mac))) {
                struct ifla_vf_mac ivm = {};
                ivm.vf = sr_iov->vf;
                memcpy(ivm.mac, &sr_iov->mac, sizeof(sr_iov->mac));
                static_assert(sizeof(ivm) == 36);
                if (int r = vx_netlink_message_append_data(req, IFLA_VF_MAC, &ivm, sizeof(ivm)); r < 0)
                        return r;
        }

        const struct {
                uint16_t type;
                int setting;
        } settings[] = {
                {IFLA_VF_SPOOFCHK, sr_iov->vf_spoof_check_setting},
                {IFLA_VF_RSS_QUERY_EN, sr_iov->query_rss},
                {IFLA_VF_TRUST, sr_iov->trust},
                {IFLA_VF_LINK_STATE, sr_iov->link_state},
        };
        for (const auto &s : settings)
                if (s.setting >= 0)
                        if (int r = append_vf_setting(req, s.type, sr_iov->vf, s.setting); r < 0)
                                return r;

        if (sr_iov->vlan > 0) {
                // The protocol travels in network byte order, the other fields in host order.
                struct ifla_vf_vlan_info ivvi = {};
                ivvi.vf = sr_iov->vf;
                ivvi.vlan = sr_iov->vlan;
                ivvi.qos = sr_iov->qos;
                ivvi.vlan_proto = htobe16(sr_iov->vlan_proto);
                static_assert(sizeof(ivvi) == 16);
                if (int r = vx_netlink_message_open_container(req, IFLA_VF_VLAN_LIST); r < 0)
                        return r;
                if (int r = vx_netlink_message_append_data(req, IFLA_VF_VLAN_INFO, &ivvi, sizeof(ivvi)); r < 0)
                        return r;
                if (int r = vx_netlink_message_close_container(req); r < 0)
                        return r;
        }

        if (int r = vx_netlink_message_close_container(req); r < 0)
                return r;
        return vx_netlink_message_close_container(req);
}

int sr_iov_get_num_vfs(vx_device *device, uint32_t *ret) {
        assert_se(device);
        assert_se(ret);
        uint32_t n;
        if (int r = device_get_sysattr_u32(device, "device/sriov_numvfs", &n); r < 0)
                return r;
        *ret = n;
        return 0;
}

int sr_iov_set_num_vfs(vx_device *device, uint32_t num_vfs, OrderedHashmap *sr_iov_by_section) {
        assert_se(device);

        if (num_vfs == UINT32_MAX) {
                uint32_t needed = 0;
                for (SRIOV *sr_iov : hashmap_values<SRIOV *>(sr_iov_by_section))
                        if (sr_iov->vf != UINT32_MAX)
                                needed = std::max(needed, sr_iov->vf + 1);
                if (needed == 0)
                        return 0;

                uint32_t current;
                if (int r = sr_iov_get_num_vfs(device, &current); r < 0)
                        return log_device_debug_errno(
                                device, r, "Failed to get the current number of SR-IOV virtual functions: %m");
                // Never fewer VFs than there are: others may be in use.
                if (current >= needed)
                        return 0;
                num_vfs = needed;
        } else if (num_vfs == 0) {
                int r = vx_device_set_sysattr_value(device, "device/sriov_numvfs", "0");
                if (r < 0)
                        log_device_debug_errno(device, r,
                                               "Failed to write device/sriov_numvfs sysfs attribute, ignoring: %m");
                return r == -ENOENT ? 0 : r;
        }

        const char *str;
        int r = vx_device_get_sysattr_value(device, "device/sriov_totalvfs", &str);
        if (r < 0 && r != -ENOENT)
                return log_device_debug_errno(device, r, "Failed to read device/sriov_totalvfs sysfs attribute: %m");
        if (r >= 0) {
                uint32_t max;
                if (r = safe_atou(str, &max); r < 0)
                        return log_device_debug_errno(
                                device, r, "Failed to parse device/sriov_totalvfs sysfs attribute '%s': %m", str);
                if (num_vfs > max)
                        return log_device_debug_errno(device, SYNTHETIC_ERRNO(ERANGE),
                                                      "Specified number of virtual functions is out of range. The "
                                                      "maximum allowed value is %u.",
                                                      max);
        }

        char value[DECIMAL_STR_MAX(uint32_t)];
        snprintf(value, sizeof(value), "%" PRIu32, num_vfs);
        r = vx_device_set_sysattr_value(device, "device/sriov_numvfs", value);
        if (r == -EBUSY) {
                // VFs exist already: the kernel changes their number only through 0.
                r = vx_device_set_sysattr_value(device, "device/sriov_numvfs", "0");
                if (r >= 0)
                        r = vx_device_set_sysattr_value(device, "device/sriov_numvfs", value);
        }
        if (r < 0)
                return log_device_debug_errno(device, r, "Failed to write device/sriov_numvfs sysfs attribute: %m");

        log_device_debug(device, "device/sriov_numvfs sysfs attribute set to '%s'.", value);
        return 0;
}

int sr_iov_drop_invalid_sections(uint32_t num_vfs, OrderedHashmap *sr_iov_by_section) {
        // The records in map order, so that freeing one never disturbs a walk of the map.
        size_t n = hashmap_size(sr_iov_by_section), k = 0;
        Owned<SRIOV *, free> records{malloc_array<SRIOV *>(n)};
        if (!records)
                return log_oom();
        for (SRIOV *sr_iov : hashmap_values<SRIOV *>(sr_iov_by_section))
                records.get()[k++] = sr_iov;

        OwnedSet kept;
        for (SRIOV *sr_iov : std::span(records.get(), k)) {
                if (sr_iov->section->invalid) {
                        sr_iov_free(sr_iov);
                        continue;
                }
                if (sr_iov->vf == UINT32_MAX) {
                        log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                          "%s: [SR-IOV] section without VirtualFunction= field configured. "
                                          "Ignoring [SR-IOV] section from line %u.",
                                          sr_iov->section->filename, sr_iov->section->line);
                        sr_iov_free(sr_iov);
                        continue;
                }
                if (sr_iov->vf >= num_vfs) {
                        log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                          "%s: VirtualFunction= must be smaller than the value specified in "
                                          "SR-IOVVirtualFunctions=. Ignoring [SR-IOV] section from line %u.",
                                          sr_iov->section->filename, sr_iov->section->line);
                        sr_iov_free(sr_iov);
                        continue;
                }

                if (SRIOV *dup = static_cast<SRIOV *>(set_remove(kept.get(), sr_iov))) {
                        log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                          "%s: Conflicting [SR-IOV] section is specified at line %u and %u, "
                                          "dropping the [SR-IOV] section specified at line %u.",
                                          dup->section->filename, sr_iov->section->line, dup->section->line,
                                          dup->section->line);
                        sr_iov_free(dup);
                }
                if (set_ensure_put(inout(kept), &sr_iov_hash_ops, sr_iov) < 0)
                        return log_oom();
        }
        return 0;
}

int config_parse_sr_iov_uint32(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                               unsigned section_line, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                               void * /*userdata*/) {
        SRIOV *sr_iov;
        if (int r = sr_iov_for_section(filename, section_line, lvalue, rvalue, data, &sr_iov); r < 0)
                return r;

        uint32_t *field;
        if (streq(lvalue, "VirtualFunction"))
                field = &sr_iov->vf;
        else if (streq(lvalue, "VLANId"))
                field = &sr_iov->vlan;
        else if (streq(lvalue, "QualityOfService"))
                field = &sr_iov->qos;
        else
                assert_not_reached();

        if (isempty(rvalue)) {
                *field = field == &sr_iov->vf ? UINT32_MAX : 0;
                return 1;
        }

        unsigned k;
        if (int r = safe_atou(rvalue, &k); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse SR-IOV '%s=', ignoring assignment: %s", lvalue, rvalue);
                return invalidate(sr_iov);
        }
        if (field == &sr_iov->vlan && (k == 0 || k > 4095)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid SR-IOV VLANId: %u", k);
                return invalidate(sr_iov);
        }
        if (field == &sr_iov->vf && k >= SR_IOV_VF_MAX) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid SR-IOV virtual function: %u", k);
                return invalidate(sr_iov);
        }
        *field = k;
        return 1;
}

int config_parse_sr_iov_vlan_proto(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                   unsigned section_line, const char *lvalue, int /*ltype*/, const char *rvalue,
                                   void *data, void * /*userdata*/) {
        SRIOV *sr_iov;
        if (int r = sr_iov_for_section(filename, section_line, lvalue, rvalue, data, &sr_iov); r < 0)
                return r;

        if (isempty(rvalue) || streq(rvalue, "802.1Q"))
                sr_iov->vlan_proto = ETH_P_8021Q;
        else if (streq(rvalue, "802.1ad"))
                sr_iov->vlan_proto = ETH_P_8021AD;
        else {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid SR-IOV '%s=', ignoring assignment: %s",
                           lvalue, rvalue);
                return invalidate(sr_iov);
        }
        return 1;
}

int config_parse_sr_iov_link_state(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                   unsigned section_line, const char *lvalue, int /*ltype*/, const char *rvalue,
                                   void *data, void * /*userdata*/) {
        SRIOV *sr_iov;
        if (int r = sr_iov_for_section(filename, section_line, lvalue, rvalue, data, &sr_iov); r < 0)
                return r;

        if (isempty(rvalue)) {
                sr_iov->link_state = -EINVAL;
                return 1;
        }
        if (streq(rvalue, "auto")) {
                sr_iov->link_state = IFLA_VF_LINK_STATE_AUTO;
                return 1;
        }
        int r = parse_boolean(rvalue);
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse SR-IOV '%s=', ignoring assignment: %s", lvalue, rvalue);
                return invalidate(sr_iov);
        }
        sr_iov->link_state = r ? IFLA_VF_LINK_STATE_ENABLE : IFLA_VF_LINK_STATE_DISABLE;
        return 1;
}

int config_parse_sr_iov_boolean(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                unsigned section_line, const char *lvalue, int /*ltype*/, const char *rvalue,
                                void *data, void * /*userdata*/) {
        SRIOV *sr_iov;
        if (int r = sr_iov_for_section(filename, section_line, lvalue, rvalue, data, &sr_iov); r < 0)
                return r;

        int *field;
        if (streq(lvalue, "MACSpoofCheck"))
                field = &sr_iov->vf_spoof_check_setting;
        else if (streq(lvalue, "QueryReceiveSideScaling"))
                field = &sr_iov->query_rss;
        else if (streq(lvalue, "Trust"))
                field = &sr_iov->trust;
        else
                assert_not_reached();

        if (isempty(rvalue)) {
                *field = -1;
                return 1;
        }
        int r = parse_boolean(rvalue);
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse '%s=', ignoring: %s", lvalue, rvalue);
                return invalidate(sr_iov);
        }
        *field = r;
        return 1;
}

int config_parse_sr_iov_mac(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                            unsigned section_line, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                            void * /*userdata*/) {
        SRIOV *sr_iov;
        if (int r = sr_iov_for_section(filename, section_line, lvalue, rvalue, data, &sr_iov); r < 0)
                return r;

        if (isempty(rvalue)) {
                sr_iov->mac = {};
                return 1;
        }
        if (int r = parse_ether_addr(rvalue, &sr_iov->mac); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse SR-IOV '%s=', ignoring assignment: %s", lvalue, rvalue);
                return invalidate(sr_iov);
        }
        return 1;
}

int config_parse_sr_iov_num_vfs(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue,
                                void *data, void * /*userdata*/) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);

        uint32_t *num_vfs = static_cast<uint32_t *>(data);
        if (isempty(rvalue)) {
                *num_vfs = UINT32_MAX;
                return 1;
        }
        unsigned k;
        if (int r = safe_atou(rvalue, &k); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s=, ignoring assignment: %s", lvalue,
                           rvalue);
                return 0;
        }
        if (k > SR_IOV_VF_MAX) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "The number of SR-IOV virtual functions is too large. It must be equal to or smaller than "
                           "2147483647. Ignoring assignment: %u",
                           k);
                return 0;
        }
        *num_vfs = k;
        return 1;
}
