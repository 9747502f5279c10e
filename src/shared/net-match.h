// The match criteria of network configuration files: the record, the test of one interface against it,
// the value parsers that fill it, and the name of an interface's type.
#pragma once

#include <net/ethernet.h>
#include <stdbool.h>

#include "conf-parser.h"
#include "ether-addr-util.h"
#include "set.h"
#include "vexmora/vx-device.h"

// Each criterion is unset when its set is NULL or empty or its vector empty. Patterns are shell wildcard
// patterns; one that begins with "!" is negated. Properties are "KEY=PATTERN".
typedef struct NetMatch {
        Set *hw_addr;           // HwAddr
        Set *permanent_hw_addr; // HwAddr
        char **path;
        char **driver;
        char **iftype;
        char **kind;
        char **ifname;
        char **property;
        char **wlan_iftype;
        char **ssid;
        Set *bssid; // struct ether_addr
} NetMatch;

#ifdef __cplusplus
extern "C" {
#endif

// Whether the interface meets every configured criterion: 1 or 0, or -ENOMEM. Every argument but match
// may be NULL; iftype is an ARPHRD_* number, wlan_iftype an NL80211_IFTYPE_* number. The interface name
// list passes when a plain pattern matches the name or an alternative name, and fails when a negated one
// matches any of them.
int net_match_config(const NetMatch *match, vx_device *device, const HwAddr *hw_addr, const HwAddr *permanent_hw_addr,
                     const char *driver, unsigned short iftype, const char *kind, const char *ifname,
                     char *const *alternative_names, int wlan_iftype, const char *ssid, const struct ether_addr *bssid);
// Frees every criterion and leaves the record empty. NULL allowed.
void net_match_clear(NetMatch *match);
bool net_match_is_empty(const NetMatch *match) _pure_;

// The type of the interface: the device's DEVTYPE, else the lower-case ARPHRD name of iftype. Returns 0,
// -ENOENT when there is neither, -ENOMEM.
int net_get_type_string(vx_device *device, unsigned short iftype, char **ret);

// An empty list passes. A negated pattern that matches fails the list; else it passes when one plain
// pattern matches, or when it has none. NULL matches no pattern.
bool net_condition_test_strv(char *const *patterns, const char *string);

// Value parsers (ConfigParserCallback). Bad words are warned about and skipped; only -ENOMEM is an error.
// Condition * list, ltype the ConditionType: the assignment replaces the conditions of that type; an empty
// value removes them.
DECLARE_CONFIG_PARSER(config_parse_net_condition);
// char ** of patterns: the words are appended ("!" in front of the value applies to each word); an empty
// value empties the vector. Interface names are checked with the IfnameValidFlags in ltype, properties
// must be NAME=VALUE.
DECLARE_CONFIG_PARSER(config_parse_match_strv);
DECLARE_CONFIG_PARSER(config_parse_match_ifnames);
DECLARE_CONFIG_PARSER(config_parse_match_property);

#ifdef __cplusplus
}
#endif
