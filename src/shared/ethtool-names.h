// The vocabulary of link-layer settings: duplex, port, MDI, Wake-on-LAN, link modes and offload features by
// their kernel numbers, the records of optional settings, and the value parsers that fill them.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

#include "conf-parser.h"
#include "macro.h"

// The link modes that have names: bit numbers 0 … 102 of the kernel's link-mode masks.
#define ETHTOOL_LINK_MODE_NAMES 103
// Words of an advertise mask (128 bits).
#define ETHTOOL_ADVERTISE_WORDS 4

// A value of the device, or the request to keep the device's own.
typedef struct EthtoolOptionalU32 {
        uint32_t value;
        bool set;
} EthtoolOptionalU32;

// Ring buffer sizes; a value of 0 asks for the device's maximum.
typedef struct EthtoolRingSettings {
        EthtoolOptionalU32 rx;
        EthtoolOptionalU32 rx_mini;
        EthtoolOptionalU32 rx_jumbo;
        EthtoolOptionalU32 tx;
} EthtoolRingSettings;

// Channel counts; a value of 0 asks for the device's maximum.
typedef struct EthtoolChannelSettings {
        EthtoolOptionalU32 rx;
        EthtoolOptionalU32 tx;
        EthtoolOptionalU32 other;
        EthtoolOptionalU32 combined;
} EthtoolChannelSettings;

// Interrupt coalescing, field by field as the kernel's request names them; the adaptive switches are
// negative when unset. rate_sample_interval is in microseconds.
typedef struct EthtoolCoalesceSettings {
        EthtoolOptionalU32 rx_coalesce_usecs;
        EthtoolOptionalU32 rx_max_coalesced_frames;
        EthtoolOptionalU32 rx_coalesce_usecs_irq;
        EthtoolOptionalU32 rx_max_coalesced_frames_irq;
        EthtoolOptionalU32 tx_coalesce_usecs;
        EthtoolOptionalU32 tx_max_coalesced_frames;
        EthtoolOptionalU32 tx_coalesce_usecs_irq;
        EthtoolOptionalU32 tx_max_coalesced_frames_irq;
        EthtoolOptionalU32 stats_block_coalesce_usecs;
        int use_adaptive_rx_coalesce;
        int use_adaptive_tx_coalesce;
        EthtoolOptionalU32 pkt_rate_low;
        EthtoolOptionalU32 rx_coalesce_usecs_low;
        EthtoolOptionalU32 rx_max_coalesced_frames_low;
        EthtoolOptionalU32 tx_coalesce_usecs_low;
        EthtoolOptionalU32 tx_max_coalesced_frames_low;
        EthtoolOptionalU32 pkt_rate_high;
        EthtoolOptionalU32 rx_coalesce_usecs_high;
        EthtoolOptionalU32 rx_max_coalesced_frames_high;
        EthtoolOptionalU32 tx_coalesce_usecs_high;
        EthtoolOptionalU32 tx_max_coalesced_frames_high;
        EthtoolOptionalU32 rate_sample_interval;
} EthtoolCoalesceSettings;

// Offload features, the index of a feature value array (negative unset, 0 off, 1 on). Every entry but the
// last names one of the kernel's feature strings; NET_DEV_FEAT_TX_CHECKSUM stands for all the strings that
// begin with "tx-checksum-".
typedef enum NetDevFeature {
        NET_DEV_FEAT_SG,
        NET_DEV_FEAT_IP_CSUM,
        NET_DEV_FEAT_HW_CSUM,
        NET_DEV_FEAT_IPV6_CSUM,
        NET_DEV_FEAT_HIGHDMA,
        NET_DEV_FEAT_FRAGLIST,
        NET_DEV_FEAT_HW_VLAN_CTAG_TX,
        NET_DEV_FEAT_HW_VLAN_CTAG_RX,
        NET_DEV_FEAT_HW_VLAN_CTAG_FILTER,
        NET_DEV_FEAT_HW_VLAN_STAG_TX,
        NET_DEV_FEAT_HW_VLAN_STAG_RX,
        NET_DEV_FEAT_HW_VLAN_STAG_FILTER,
        NET_DEV_FEAT_VLAN_CHALLENGED,
        NET_DEV_FEAT_GSO,
        NET_DEV_FEAT_LLTX,
        NET_DEV_FEAT_NETNS_LOCAL,
        NET_DEV_FEAT_GRO,
        NET_DEV_FEAT_GRO_HW,
        NET_DEV_FEAT_LRO,
        NET_DEV_FEAT_TSO,
        NET_DEV_FEAT_GSO_ROBUST,
        NET_DEV_FEAT_TSO_ECN,
        NET_DEV_FEAT_TSO_MANGLEID,
        NET_DEV_FEAT_TSO6,
        NET_DEV_FEAT_FSO,
        NET_DEV_FEAT_GSO_GRE,
        NET_DEV_FEAT_GSO_GRE_CSUM,
        NET_DEV_FEAT_GSO_IPXIP4,
        NET_DEV_FEAT_GSO_IPXIP6,
        NET_DEV_FEAT_GSO_UDP_TUNNEL,
        NET_DEV_FEAT_GSO_UDP_TUNNEL_CSUM,
        NET_DEV_FEAT_GSO_PARTIAL,
        NET_DEV_FEAT_GSO_TUNNEL_REMCSUM,
        NET_DEV_FEAT_GSO_SCTP,
        NET_DEV_FEAT_GSO_ESP,
        NET_DEV_FEAT_GSO_UDP_L4,
        NET_DEV_FEAT_GSO_FRAGLIST,
        NET_DEV_FEAT_FCOE_CRC,
        NET_DEV_FEAT_SCTP_CRC,
        NET_DEV_FEAT_FCOE_MTU,
        NET_DEV_FEAT_NTUPLE,
        NET_DEV_FEAT_RXHASH,
        NET_DEV_FEAT_RXCSUM,
        NET_DEV_FEAT_NOCACHE_COPY,
        NET_DEV_FEAT_LOOPBACK,
        NET_DEV_FEAT_RXFCS,
        NET_DEV_FEAT_RXALL,
        NET_DEV_FEAT_HW_L2FW_DOFFLOAD,
        NET_DEV_FEAT_HW_TC,
        NET_DEV_FEAT_HW_ESP,
        NET_DEV_FEAT_HW_ESP_TX_CSUM,
        NET_DEV_FEAT_RX_UDP_TUNNEL_PORT,
        NET_DEV_FEAT_HW_TLS_RECORD,
        NET_DEV_FEAT_HW_TLS_TX,
        NET_DEV_FEAT_HW_TLS_RX,
        NET_DEV_FEAT_GRO_FRAGLIST,
        NET_DEV_FEAT_HW_MACSEC,
        NET_DEV_FEAT_GRO_UDP_FWD,
        NET_DEV_FEAT_HW_HSR_TAG_INS,
        NET_DEV_FEAT_HW_HSR_TAG_RM,
        NET_DEV_FEAT_HW_HSR_FWD,
        NET_DEV_FEAT_HW_HSR_DUP,
        _NET_DEV_FEAT_SIMPLE_MAX,

        NET_DEV_FEAT_TX_CHECKSUM = _NET_DEV_FEAT_SIMPLE_MAX,
        _NET_DEV_FEAT_MAX,
        _NET_DEV_FEAT_INVALID = -EINVAL,
} NetDevFeature;

static_assert(_NET_DEV_FEAT_SIMPLE_MAX == 62 && _NET_DEV_FEAT_MAX == 63);

#ifdef __cplusplus
extern "C" {
#endif

// The name tables: the name of a kernel value (NULL outside the table), and the value of a name
// (-EINVAL for an unknown one). duplex: "half", "full"; port: "tp", "aui", "mii", "fibre", "bnc"; MDI:
// "unknown", "mdi", "mdi-x", "auto" (names only).
const char *duplex_to_string(int d) _const_;
int duplex_from_string(const char *s) _pure_;
const char *port_to_string(int p) _const_;
int port_from_string(const char *s) _pure_;
const char *mdi_to_string(int m) _const_;
const char *ethtool_link_mode_bit_to_string(int bit) _const_;
int ethtool_link_mode_bit_from_string(const char *s) _pure_;
const char *net_dev_feature_to_string(NetDevFeature f) _const_;
NetDevFeature net_dev_feature_from_string(const char *s) _pure_;

// The names of the WAKE_* bits set in options, in table order and joined with ",", or "off" when no
// known bit is set. Returns 1; 0 with NULL for options all ones (unset); -ENOMEM.
int wol_options_to_string_alloc(uint32_t options, char **ret);

// Value parsers (ConfigParserCallback). An empty value resets the setting; a value that cannot be used is
// warned about with file and line and leaves the setting as it was. Only -ENOMEM is an error.
// int: a duplex or port name; 1 when stored.
DECLARE_CONFIG_PARSER(config_parse_duplex);
DECLARE_CONFIG_PARSER(config_parse_port);
// uint32_t[ETHTOOL_ADVERTISE_WORDS]: the bits of the link modes named, added to those already there.
DECLARE_CONFIG_PARSER(config_parse_advertise);
// uint32_t WAKE_* mask: all ones when empty, 0 for "off", else the bits named, added to those there.
DECLARE_CONFIG_PARSER(config_parse_wol);
// uint8_t: 1 "mdi"/"straight", 2 "mdi-x"/"mdix"/"crossover", 3 "auto", 0 when empty.
DECLARE_CONFIG_PARSER(config_parse_mdi);
// EthtoolOptionalU32: a positive number, or "max" (0, set); 0 itself is refused.
DECLARE_CONFIG_PARSER(config_parse_ring_buffer_or_channel);
// EthtoolOptionalU32: any number.
DECLARE_CONFIG_PARSER(config_parse_coalesce_u32);
// EthtoolOptionalU32: a time span (bare numbers are seconds) stored in microseconds, at most 2^32-1; 0 is
// refused for "StatisticsBlockCoalesceSec" and "CoalescePacketRateSampleIntervalSec".
DECLARE_CONFIG_PARSER(config_parse_coalesce_sec);

#ifdef __cplusplus
}
#endif
