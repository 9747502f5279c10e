// Wireless interfaces over nl80211: an interface's type and SSID, the BSSID of its station, and the
// names of the nl80211 commands and interface types.
#pragma once

#include "vexmora/vx-netlink.h"

struct ether_addr;

#ifdef __cplusplus
extern "C" {
#endif

// Asks nl80211 about the interface ifindex (> 0) on a generic-netlink connection. Returns 1 with the
// NL80211_IFTYPE_* type and the SSID (NULL when there is none, it is empty or holds a NUL byte), or 0
// with 0 and NULL when the interface has no nl80211 interface or the answer is missing or of another
// family; the kernel's other errors, -ENOMEM. Either output may be NULL.
int wifi_get_interface(vx_netlink *genl, int ifindex, int *ret_iftype, char **ret_ssid);
// The BSSID of the first station nl80211 lists for ifindex: 1, or 0 and an all-zero address when there is
// none; the kernel's errors, -ENOMEM.
int wifi_get_station(vx_netlink *genl, int ifindex, struct ether_addr *ret_bssid);

// "get_interface" for NL80211_CMD_GET_INTERFACE: the UAPI name, lower case, without prefix. NULL for
// numbers without a name.
const char *nl80211_cmd_to_string(int cmd);
// "station" for NL80211_IFTYPE_STATION, "ad-hoc" … "nan" for 1 … 12; NULL for 0 and unknown numbers.
// _from_string: the number of a name, or -EINVAL.
const char *nl80211_iftype_to_string(int iftype);
int nl80211_iftype_from_string(const char *s);

#ifdef __cplusplus
}
#endif
