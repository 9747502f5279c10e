// Network interface helpers of the naming family: the persistent name of a device, stable identifiers and
// MAC addresses derived from the machine ID, the check of an address to set, the shortening of over-long
// names and the carrier test.
#pragma once

#include <net/ethernet.h>
#include <stdbool.h>
#include <stdint.h>

#include "ether-addr-util.h"
#include "vexmora/vx-device.h"

#ifdef __cplusplus
extern "C" {
#endif

// The first of ID_NET_NAME_ONBOARD, _SLOT, _PATH and _MAC the device has (borrowed), or NULL.
const char *net_get_persistent_name(vx_device *device);
// SipHash-2-4 under key of the machine ID and name. Returns 0 or the error of reading the machine ID.
int net_get_unique_predictable_data_from_name(const char *name, const uint8_t key[16], uint64_t *ret);
// The same for the device's persistent name, or with use_sysname its system name when it has none, under
// the built-in identifier key. -ENODATA when there is no name to use.
int net_get_unique_predictable_data(vx_device *device, bool use_sysname, uint64_t *ret);
// A unicast, locally administered address from the machine ID, name and (unless 0) idx under key. Returns 0
// or the error of reading the machine ID.
int net_generate_mac(const char *machine_name, struct ether_addr *mac, const uint8_t hash_key[16], uint64_t idx);

// Checks, and adjusts in place, an address to be set on an interface of ARPHRD type iftype; only the last 8
// bytes of an InfiniBand address (ib_hw_addr: the current one) can change. is_static: the address was
// configured, so problems are logged (with INTERFACE=ifname when given). Returns 0 or -EINVAL.
int net_verify_hardware_address(const char *ifname, bool is_static, uint16_t iftype, const HwAddr *ib_hw_addr,
                                HwAddr *new_hw_addr);
// Shortens a name of 16 characters or more in place to 15: cut, when check_naming_scheme and the scheme does
// not hash over-long names, else 11 characters and four of a hash of the whole name. Returns 1 when it
// shortened the name, 0 when it left it alone.
int net_shorten_ifname(char *ifname, bool check_naming_scheme);

// Whether an interface of operational state IF_OPER_* and IFF_* flags has carrier.
bool netif_has_carrier(uint8_t operstate, unsigned flags) _const_;

#ifdef __cplusplus
}
#endif
