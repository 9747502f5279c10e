// Link-layer settings of a network interface through the ethtool ioctl: reading link information, the
// permanent address and the driver, and one setter per group of settings that writes only what differs.
#pragma once

#include <linux/ethtool.h>
#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

#include "ether-addr-util.h"
#include "ethtool-names.h"

// The largest number of words per link-mode mask: the kernel counts them in a signed byte.
#define ETHTOOL_LINK_MODE_MASK_MAX_WORDS 127

// The kernel's link-settings header: struct ethtool_link_settings without the masks that follow it.
typedef struct EthtoolLinkSettingsHeader {
        uint32_t cmd;
        uint32_t speed; // Mb/s
        uint8_t duplex;
        uint8_t port;
        uint8_t phy_address;
        uint8_t autoneg;
        uint8_t mdio_support;
        uint8_t eth_tp_mdix;
        uint8_t eth_tp_mdix_ctrl;
        int8_t link_mode_masks_nwords;
        uint8_t transceiver;
        uint8_t master_slave_cfg;
        uint8_t master_slave_state;
        uint8_t rate_matching;
        uint32_t reserved[7];
} EthtoolLinkSettingsHeader;

static_assert(sizeof(EthtoolLinkSettingsHeader) == sizeof(struct ethtool_link_settings) &&
              sizeof(EthtoolLinkSettingsHeader) == 48);
static_assert(offsetof(EthtoolLinkSettingsHeader, speed) == offsetof(struct ethtool_link_settings, speed) &&
              offsetof(EthtoolLinkSettingsHeader, eth_tp_mdix_ctrl) ==
                      offsetof(struct ethtool_link_settings, eth_tp_mdix_ctrl) &&
              offsetof(EthtoolLinkSettingsHeader, link_mode_masks_nwords) ==
                      offsetof(struct ethtool_link_settings, link_mode_masks_nwords) &&
              offsetof(EthtoolLinkSettingsHeader, rate_matching) ==
                      offsetof(struct ethtool_link_settings, rate_matching) &&
              offsetof(EthtoolLinkSettingsHeader, reserved) == offsetof(struct ethtool_link_settings, reserved));

// A device's link settings: the header, then its three link-mode masks in full, of which the first
// base.link_mode_masks_nwords words count. base.cmd tells where it came from: ETHTOOL_GLINKSETTINGS, or
// ETHTOOL_GSET with one word per mask.
typedef struct EthtoolLinkSettings {
        EthtoolLinkSettingsHeader base;
        struct {
                uint32_t supported[ETHTOOL_LINK_MODE_MASK_MAX_WORDS];
                uint32_t advertising[ETHTOOL_LINK_MODE_MASK_MAX_WORDS];
                uint32_t lp_advertising[ETHTOOL_LINK_MODE_MASK_MAX_WORDS];
        } link_modes;
} EthtoolLinkSettings;

static_assert(offsetof(EthtoolLinkSettings, link_modes) == 48 &&
              sizeof(EthtoolLinkSettings) == 48 + 3 * 4 * ETHTOOL_LINK_MODE_MASK_MAX_WORDS);

#ifdef __cplusplus
extern "C" {
#endif

// Every operation takes the caller's control socket (initially -1; opened on first use, closed by the
// caller) and the interface name (truncated to 15 characters), and returns 0 or a negative errno: the
// ioctl's, or the ones named. A setter with nothing requested returns 0 without a call; otherwise it
// reads the device's settings and writes them back only when a requested value differs.

// Opens the socket when *ethtool_fd is negative. Returns 0 or -errno.
int ethtool_connect(int *ethtool_fd);
// Each output may be NULL. The speed is in bits per second, UINT64_MAX when the device does not know it.
int ethtool_get_link_info(int *ethtool_fd, const char *ifname, int *ret_autonegotiation, uint64_t *ret_speed,
                          int *ret_duplex, int *ret_port);
// ethtool_fd may be NULL: a socket of its own is opened and closed. -ENODATA for an empty address,
// -EINVAL for one longer than 32 bytes.
int ethtool_get_permanent_hw_addr(int *ethtool_fd, const char *ifname, HwAddr *ret);
// A new copy of the driver's name; -ENODATA when it is empty, -ENOMEM.
int ethtool_get_driver(int *ethtool_fd, const char *ifname, char **ret);

// wolopts: WAKE_* bits, UINT32_MAX for the device's current ones; password: 6 bytes or NULL, used only with
// WAKE_MAGICSECURE. Options the device does not support are dropped.
int ethtool_set_wol(int *ethtool_fd, const char *ifname, uint32_t wolopts, const uint8_t *password);
// Set values of 0, or above the device's maximum, become the maximum.
int ethtool_set_nic_buffer_size(int *ethtool_fd, const char *ifname, const EthtoolRingSettings *ring);
int ethtool_set_channels(int *ethtool_fd, const char *ifname, const EthtoolChannelSettings *channels);
// Each of rx, tx and autoneg negative for unset, else 0 or 1.
int ethtool_set_flow_control(int *ethtool_fd, const char *ifname, int rx, int tx, int autoneg);
int ethtool_set_nic_coalesce_settings(int *ethtool_fd, const char *ifname, const EthtoolCoalesceSettings *coalesce);
// features: _NET_DEV_FEAT_MAX values indexed by NetDevFeature. A feature the device does not have or
// cannot change is skipped; -EOPNOTSUPP when the device lists no features.
int ethtool_set_features(int *ethtool_fd, const char *ifname, const int *features);
// autonegotiation negative, advertise all zero, speed 0 (bits per second), duplex and port negative and
// mdi 0 are unset. Speed, duplex and port are ignored when autonegotiation is on or modes are advertised;
// advertised modes switch autonegotiation on. Without the link-settings command the legacy one is used.
int ethtool_set_glinksettings(int *ethtool_fd, const char *ifname, int autonegotiation, const uint32_t *advertise,
                              uint64_t speed, int duplex, int port, uint8_t mdi);

// Reads the link settings of the interface named in ifr (ifr_data is used) into a new record (free()).
// -EOPNOTSUPP when the driver does not answer the word-count handshake, -ENOMEM, -errno.
int get_glinksettings(int fd, struct ifreq *ifr, EthtoolLinkSettings **ret);
// Writes a record of ETHTOOL_GLINKSETTINGS back; -EINVAL for another record or one without mask words.
int set_slinksettings(int fd, struct ifreq *ifr, const EthtoolLinkSettings *u);

#ifdef __cplusplus
}
#endif
