// SR-IOV virtual functions: the record of one [SR-IOV] section, the parsers of its keys, the check that
// drops unusable sections, the link request that configures a VF, and the number of VFs in sysfs.
#pragma once

#include <net/ethernet.h>
#include <stdint.h>

#include "conf-parser.h"
#include "hashmap.h"
#include "vexmora/vx-device.h"
#include "vexmora/vx-netlink.h"

// The largest number of VFs, and the first VF index that is refused.
#define SR_IOV_VF_MAX INT32_MAX

// One [SR-IOV] section. Negative tri-states and link_state are unset, as are vf UINT32_MAX, vlan 0 and an
// all-zero mac.
typedef struct SRIOV {
        ConfigSection *section;            // owned; the key of the record in sr_iov_by_section
        OrderedHashmap *sr_iov_by_section; // the map that holds the record, or NULL
        uint32_t vf;
        uint32_t vlan;
        uint32_t qos;
        uint16_t vlan_proto; // ETH_P_8021Q or ETH_P_8021AD
        int vf_spoof_check_setting;
        int query_rss;
        int trust;
        int link_state; // IFLA_VF_LINK_STATE_AUTO, _ENABLE or _DISABLE
        struct ether_addr mac;
} SRIOV;

#ifdef __cplusplus
extern "C" {
#endif

// The record of the section of filename at section_line (> 0) in *sr_iov_by_section, which is created on
// first use; a new record (with the defaults) is added in the order of first appearance. The map owns its
// records: freeing it frees them. Returns 0 or -ENOMEM.
int sr_iov_new_static(OrderedHashmap **sr_iov_by_section, const char *filename, unsigned section_line, SRIOV **ret);
// Takes the record out of its map and frees it with its section. NULL allowed; returns NULL.
SRIOV *sr_iov_free(SRIOV *sr_iov);
// Marks the record's section invalid, so that the section is dropped later; a record without a section is
// freed.
void sr_iov_free_or_set_invalid(SRIOV *sr_iov);

// By VF index: records for the same VF are equal.
void sr_iov_hash_func(const SRIOV *sr_iov, SipHash *state);
int sr_iov_compare_func(const SRIOV *s1, const SRIOV *s2);

// Appends the settings of the VF as IFLA_VFINFO_LIST to a link request. Returns 0 or the message's error.
int sr_iov_set_netlink_message(SRIOV *sr_iov, vx_netlink_message *req);

// The number of VFs the device has now ("device/sriov_numvfs"). Returns 0 or the read's error.
int sr_iov_get_num_vfs(vx_device *device, uint32_t *ret);
// Creates num_vfs VFs, or for UINT32_MAX as many as the records need unless there are that many already.
// Returns 0 (also for 0 VFs on a device without SR-IOV), -ERANGE above "device/sriov_totalvfs", or the
// errors of reading and writing the attributes.
int sr_iov_set_num_vfs(vx_device *device, uint32_t num_vfs, OrderedHashmap *sr_iov_by_section);
// Frees the records of invalid sections, without a VF, with a VF not below num_vfs (UINT32_MAX: unset),
// and of every VF the earlier of two sections: the later one is kept. Returns 0 or -ENOMEM.
int sr_iov_drop_invalid_sections(uint32_t num_vfs, OrderedHashmap *sr_iov_by_section);

// Key parsers of [SR-IOV] sections (data: OrderedHashmap ** of records by section). An empty value resets
// the key; a bad value is warned about and invalidates the whole section. -ENOMEM.
// "VirtualFunction" (below SR_IOV_VF_MAX), "VLANId" (1 … 4095), "QualityOfService".
DECLARE_CONFIG_PARSER(config_parse_sr_iov_uint32);
// "802.1Q" or "802.1ad".
DECLARE_CONFIG_PARSER(config_parse_sr_iov_vlan_proto);
// "auto", or a boolean for enable or disable.
DECLARE_CONFIG_PARSER(config_parse_sr_iov_link_state);
// "MACSpoofCheck", "QueryReceiveSideScaling", "Trust".
DECLARE_CONFIG_PARSER(config_parse_sr_iov_boolean);
DECLARE_CONFIG_PARSER(config_parse_sr_iov_mac);
// uint32_t: the number of VFs, at most SR_IOV_VF_MAX; UINT32_MAX when empty.
DECLARE_CONFIG_PARSER(config_parse_sr_iov_num_vfs);

#ifdef __cplusplus
}
#endif
