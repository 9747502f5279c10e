// Link-layer settings through SIOCETHTOOL: the read operations, the setters that read the device first
// and write back only what differs, and the link-settings handshake with its legacy fallback.
#include "ethtool-util.h"

#include <errno.h>
#include <linux/sockios.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "memory-util.h"
#include "socket-util.h"
#include "string-util.h"

namespace {

// The length of the driver's feature and string names.
constexpr size_t GSTRING_LEN = ETH_GSTRING_LEN;
static_assert(GSTRING_LEN == 32);

// A request whose kernel header ends in a flexible array, with room for extra bytes after the header.
template <class T, size_t Extra>
struct WithTail {
        alignas(T) uint8_t bytes[sizeof(T) + Extra] = {};
        T *get() { return reinterpret_cast<T *>(bytes); }
        T *operator->() { return get(); }
        // The room after the header, as the kernel fills it.
        template <class U>
        U *tail() {
                return reinterpret_cast<U *>(bytes + sizeof(T));
        }
};

struct ifreq ifreq_for(const char *ifname, void *data) {
        struct ifreq ifr = {};
        strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
        ifr.ifr_data = static_cast<char *>(data);
        return ifr;
}

int ethtool_ioctl(int fd, struct ifreq *ifr) {
        if (ioctl(fd, SIOCETHTOOL, ifr) < 0)
                return -errno;
        return 0;
}

// Sends cmd (the first word of data) for ifname on the connected socket.
int ethtool_call(int *ethtool_fd, const char *ifname, void *data) {
        if (int r = ethtool_connect(ethtool_fd); r < 0)
                return r;
        struct ifreq ifr = ifreq_for(ifname, data);
        return ethtool_ioctl(*ethtool_fd, &ifr);
}

// Writes the wanted value into *field; 0 or a value above max means max. Returns whether it changed.
bool update_bounded(uint32_t *field, const EthtoolOptionalU32 &want, uint32_t max) {
        if (!want.set)
                return false;
        uint32_t v = want.value == 0 || want.value > max ? max : want.value;
        if (*field == v)
                return false;
        *field = v;
        return true;
}

bool update_u32(uint32_t *field, uint32_t v) {
        if (*field == v)
                return false;
        *field = v;
        return true;
}

bool update_optional(uint32_t *field, const EthtoolOptionalU32 &want) {
        return want.set && update_u32(field, want.value);
}

// Features ----------------------------------------------------------------------------------------------

// A zeroed block of n 32-bit words, in which the ioctl records below keep their alignment.
Owned<uint32_t, free> new_words(size_t n) {
        return Owned<uint32_t, free>{static_cast<uint32_t *>(calloc(std::max<size_t>(n, 1), sizeof(uint32_t)))};
}

struct FeatureStrings {
        uint32_t count = 0;
        // The ETHTOOL_GSTRINGS answer: count names of GSTRING_LEN bytes, not necessarily NUL-terminated,
        // behind its header.
        Owned<uint32_t, free> buffer;

        const char *at(uint32_t i) const {
                return reinterpret_cast<const char *>(buffer.get()) + offsetof(struct ethtool_gstrings, data) +
                       static_cast<size_t>(i) * GSTRING_LEN;
        }
};

int get_stringset(int fd, const char *ifname, FeatureStrings *ret) {
        // One set asked for: one count in the answer.
        WithTail<struct ethtool_sset_info, sizeof(uint32_t)> sset;
        sset->cmd = ETHTOOL_GSSET_INFO;
        sset->sset_mask = UINT64_C(1) << ETH_SS_FEATURES;
        struct ifreq ifr = ifreq_for(ifname, sset.get());
        if (int r = ethtool_ioctl(fd, &ifr); r < 0)
                return r;
        uint32_t count = *sset.tail<uint32_t>();
        if (sset->sset_mask == 0 || count == 0)
                return -EOPNOTSUPP;

        // The strings follow the header.
        size_t size = sizeof(struct ethtool_gstrings) + static_cast<size_t>(count) * GSTRING_LEN;
        Owned<uint32_t, free> buffer = new_words((size + sizeof(uint32_t) - 1) / sizeof(uint32_t));
        if (!buffer)
                return -ENOMEM;
        auto *strings = reinterpret_cast<struct ethtool_gstrings *>(buffer.get());
        strings->cmd = ETHTOOL_GSTRINGS;
        strings->string_set = ETH_SS_FEATURES;
        strings->len = count;
        ifr = ifreq_for(ifname, strings);
        if (int r = ethtool_ioctl(fd, &ifr); r < 0)
                return r;

        ret->count = count;
        ret->buffer = std::move(buffer);
        return 0;
}

struct FeatureBlocks {
        Owned<uint32_t, free> get; // ethtool_gfeatures: header words, then four words per block
        Owned<uint32_t, free> set; // ethtool_sfeatures: header words, then two words per block

        struct ethtool_get_features_block *gblock(size_t i) {
                return reinterpret_cast<struct ethtool_gfeatures *>(get.get())->features + i;
        }
        struct ethtool_set_features_block *sblock(size_t i) {
                return reinterpret_cast<struct ethtool_sfeatures *>(set.get())->features + i;
        }
};

static_assert(sizeof(struct ethtool_gfeatures) % sizeof(uint32_t) == 0 &&
              sizeof(struct ethtool_get_features_block) == 4 * sizeof(uint32_t) &&
              sizeof(struct ethtool_sfeatures) % sizeof(uint32_t) == 0 &&
              sizeof(struct ethtool_set_features_block) == 2 * sizeof(uint32_t));

int get_features(int fd, const char *ifname, uint32_t n_blocks, FeatureBlocks *blocks) {
        blocks->get =
                new_words(sizeof(struct ethtool_gfeatures) / sizeof(uint32_t) + 4 * static_cast<size_t>(n_blocks));
        if (!blocks->get)
                return -ENOMEM;
        auto *g = reinterpret_cast<struct ethtool_gfeatures *>(blocks->get.get());
        g->cmd = ETHTOOL_GFEATURES;
        g->size = n_blocks;
        struct ifreq ifr = ifreq_for(ifname, g);
        return ethtool_ioctl(fd, &ifr);
}

// Marks string i to be switched to on. -EOPNOTSUPP when the device lacks it or cannot change it.
int set_feature_index(FeatureBlocks &blocks, uint32_t i, bool on) {
        size_t block = i / 32;
        uint32_t bit = UINT32_C(1) << (i % 32);
        struct ethtool_get_features_block *g = blocks.gblock(block);
        if (!(g->available & bit) || (g->never_changed & bit))
                return -EOPNOTSUPP;
        struct ethtool_set_features_block *s = blocks.sblock(block);
        s->valid |= bit;
        if (on)
                s->requested |= bit;
        else
                s->requested &= ~bit;
        return 0;
}

int set_features_bit(const FeatureStrings &strings, FeatureBlocks &blocks, const char *name, bool on) {
        for (uint32_t i = 0; i < strings.count; i++)
                if (strncmp(strings.at(i), name, GSTRING_LEN) == 0)
                        return set_feature_index(blocks, i, on);
        return -ENODATA;
}

// Every checksum feature that no single feature value has set already.
int set_features_multiple_bit(const FeatureStrings &strings, FeatureBlocks &blocks, const char *prefix, bool on) {
        int r = -ENODATA;
        bool found = false;
        size_t n = strlen(prefix);
        for (uint32_t i = 0; i < strings.count; i++) {
                if (strncmp(strings.at(i), prefix, std::min(n, GSTRING_LEN)) != 0)
                        continue;
                uint32_t bit = UINT32_C(1) << (i % 32);
                if (blocks.sblock(i / 32)->valid & bit)
                        continue;
                if (int k = set_feature_index(blocks, i, on); k < 0) {
                        r = k;
                        continue;
                }
                found = true;
        }
        return found ? 0 : r;
}

// Link settings -----------------------------------------------------------------------------------------

uint32_t legacy_speed(const struct ethtool_cmd &ecmd) {
        return (static_cast<uint32_t>(ecmd.speed_hi) << 16) | ecmd.speed;
}

int get_gset(int fd, struct ifreq *ifr, EthtoolLinkSettings **ret) {
        struct ethtool_cmd ecmd = {};
        ecmd.cmd = ETHTOOL_GSET;
        ifr->ifr_data = reinterpret_cast<char *>(&ecmd);
        if (int r = ethtool_ioctl(fd, ifr); r < 0)
                return r;

        auto *u = static_cast<EthtoolLinkSettings *>(calloc(1, sizeof(EthtoolLinkSettings)));
        if (!u)
                return -ENOMEM;
        u->base.cmd = ETHTOOL_GSET;
        u->base.link_mode_masks_nwords = 1;
        u->base.speed = legacy_speed(ecmd);
        u->base.duplex = ecmd.duplex;
        u->base.port = ecmd.port;
        u->base.phy_address = ecmd.phy_address;
        u->base.autoneg = ecmd.autoneg;
        u->base.mdio_support = ecmd.mdio_support;
        u->base.eth_tp_mdix = ecmd.eth_tp_mdix;
        u->base.eth_tp_mdix_ctrl = ecmd.eth_tp_mdix_ctrl;
        u->link_modes.supported[0] = ecmd.supported;
        u->link_modes.advertising[0] = ecmd.advertising;
        u->link_modes.lp_advertising[0] = ecmd.lp_advertising;
        *ret = u;
        return 0;
}

int set_sset(int fd, struct ifreq *ifr, const EthtoolLinkSettings *u) {
        if (u->base.cmd != ETHTOOL_GSET || u->base.link_mode_masks_nwords <= 0)
                return -EINVAL;

        struct ethtool_cmd ecmd = {};
        ecmd.cmd = ETHTOOL_SSET;
        ecmd.supported = u->link_modes.supported[0];
        ecmd.advertising = u->link_modes.advertising[0];
        ecmd.lp_advertising = u->link_modes.lp_advertising[0];
        ecmd.speed = static_cast<uint16_t>(u->base.speed & 0xffff);
        ecmd.speed_hi = static_cast<uint16_t>(u->base.speed >> 16);
        ecmd.duplex = u->base.duplex;
        ecmd.port = u->base.port;
        ecmd.phy_address = u->base.phy_address;
        ecmd.autoneg = u->base.autoneg;
        ecmd.mdio_support = u->base.mdio_support;
        ecmd.eth_tp_mdix = u->base.eth_tp_mdix;
        ecmd.eth_tp_mdix_ctrl = u->base.eth_tp_mdix_ctrl;
        ifr->ifr_data = reinterpret_cast<char *>(&ecmd);
        return ethtool_ioctl(fd, ifr);
}

// The request of the link-settings commands: the header and room for three full masks after it.
struct LinkSettingsRequest {
        EthtoolLinkSettingsHeader req;
        uint32_t link_mode_data[3 * ETHTOOL_LINK_MODE_MASK_MAX_WORDS];
};

static_assert(offsetof(LinkSettingsRequest, link_mode_data) == offsetof(struct ethtool_link_settings, link_mode_masks));

} // namespace

int ethtool_connect(int *ethtool_fd) {
        assert_se(ethtool_fd);

        if (*ethtool_fd >= 0)
                return 0;
        int fd = socket_ioctl_fd();
        if (fd < 0)
                return log_debug_errno(fd, "ethtool: could not create control socket: %m");
        *ethtool_fd = fd;
        return 0;
}

int ethtool_get_driver(int *ethtool_fd, const char *ifname, char **ret) {
        assert_se(ethtool_fd);
        assert_se(ifname);
        assert_se(ret);

        struct ethtool_drvinfo ecmd = {};
        ecmd.cmd = ETHTOOL_GDRVINFO;
        if (int r = ethtool_call(ethtool_fd, ifname, &ecmd); r < 0)
                return r;
        if (ecmd.driver[0] == '\0')
                return -ENODATA;
        char *d = strndup(ecmd.driver, sizeof(ecmd.driver));
        if (!d)
                return -ENOMEM;
        *ret = d;
        return 0;
}

int ethtool_get_link_info(int *ethtool_fd, const char *ifname, int *ret_autonegotiation, uint64_t *ret_speed,
                          int *ret_duplex, int *ret_port) {
        assert_se(ethtool_fd);
        assert_se(ifname);

        struct ethtool_cmd ecmd = {};
        ecmd.cmd = ETHTOOL_GSET;
        if (int r = ethtool_call(ethtool_fd, ifname, &ecmd); r < 0)
                return r;

        if (ret_autonegotiation)
                *ret_autonegotiation = ecmd.autoneg;
        if (ret_speed) {
                uint32_t speed = legacy_speed(ecmd);
                *ret_speed = speed == UINT32_MAX ? UINT64_MAX : uint64_t{speed} * 1000 * 1000;
        }
        if (ret_duplex)
                *ret_duplex = ecmd.duplex;
        if (ret_port)
                *ret_port = ecmd.port;
        return 0;
}

int ethtool_get_permanent_hw_addr(int *ethtool_fd, const char *ifname, HwAddr *ret) {
        assert_se(ifname);
        assert_se(ret);

        // Without the caller's socket, one of our own for this call.
        int private_fd = -EBADF;
        ScopeGuard close_private{[&] { safe_close(private_fd); }};
        if (!ethtool_fd)
                ethtool_fd = &private_fd;

        WithTail<struct ethtool_perm_addr, HW_ADDR_MAX_SIZE> epaddr;
        epaddr->cmd = ETHTOOL_GPERMADDR;
        epaddr->size = HW_ADDR_MAX_SIZE;
        if (int r = ethtool_call(ethtool_fd, ifname, epaddr.get()); r < 0)
                return r;
        if (epaddr->size == 0)
                return -ENODATA;
        if (epaddr->size > HW_ADDR_MAX_SIZE)
                return -EINVAL;
        hw_addr_set(ret, epaddr.tail<uint8_t>(), epaddr->size);
        return 0;
}

int ethtool_set_wol(int *ethtool_fd, const char *ifname, uint32_t wolopts, const uint8_t *password) {
        assert_se(ethtool_fd);
        assert_se(ifname);

        if (wolopts == UINT32_MAX && !password)
                return 0;

        struct ethtool_wolinfo ecmd = {};
        // The buffer holds the device's password and maybe ours.
        ScopeGuard erase{[&] { explicit_bzero_safe(&ecmd, sizeof(ecmd)); }};
        ecmd.cmd = ETHTOOL_GWOL;
        if (int r = ethtool_call(ethtool_fd, ifname, &ecmd); r < 0)
                return r;

        if (wolopts == UINT32_MAX)
                wolopts = ecmd.wolopts;
        if (password && (ecmd.supported & WAKE_MAGICSECURE))
                wolopts |= WAKE_MAGICSECURE;

        if (uint32_t unsupported = wolopts & ~ecmd.supported; unsupported != 0) {
                OwnedStr str;
                (void) wol_options_to_string_alloc(unsupported, str.put());
                log_debug("Network interface %s does not support requested Wake on LAN options \"%s\", ignoring.",
                          ifname, str ? str.get() : "n/a");
                wolopts &= ecmd.supported;
        }
        if (!(wolopts & WAKE_MAGICSECURE))
                password = nullptr;

        bool need_update = false;
        if (ecmd.wolopts != wolopts) {
                ecmd.wolopts = wolopts;
                need_update = true;
        }
        if (password && memcmp(ecmd.sopass, password, sizeof(ecmd.sopass)) != 0) {
                memcpy(ecmd.sopass, password, sizeof(ecmd.sopass));
                need_update = true;
        }
        if (!need_update)
                return 0;

        ecmd.cmd = ETHTOOL_SWOL;
        return ethtool_call(ethtool_fd, ifname, &ecmd);
}

int ethtool_set_nic_buffer_size(int *ethtool_fd, const char *ifname, const EthtoolRingSettings *ring) {
        assert_se(ethtool_fd);
        assert_se(ifname);
        assert_se(ring);

        if (!ring->rx.set && !ring->rx_mini.set && !ring->rx_jumbo.set && !ring->tx.set)
                return 0;

        struct ethtool_ringparam ecmd = {};
        ecmd.cmd = ETHTOOL_GRINGPARAM;
        if (int r = ethtool_call(ethtool_fd, ifname, &ecmd); r < 0)
                return r;

        bool need_update = false;
        need_update |= update_bounded(&ecmd.rx_pending, ring->rx, ecmd.rx_max_pending);
        need_update |= update_bounded(&ecmd.rx_mini_pending, ring->rx_mini, ecmd.rx_mini_max_pending);
        need_update |= update_bounded(&ecmd.rx_jumbo_pending, ring->rx_jumbo, ecmd.rx_jumbo_max_pending);
        need_update |= update_bounded(&ecmd.tx_pending, ring->tx, ecmd.tx_max_pending);
        if (!need_update)
                return 0;

        ecmd.cmd = ETHTOOL_SRINGPARAM;
        return ethtool_call(ethtool_fd, ifname, &ecmd);
}

int ethtool_set_channels(int *ethtool_fd, const char *ifname, const EthtoolChannelSettings *channels) {
        assert_se(ethtool_fd);
        assert_se(ifname);
        assert_se(channels);

        if (!channels->rx.set && !channels->tx.set && !channels->other.set && !channels->combined.set)
                return 0;

        struct ethtool_channels ecmd = {};
        ecmd.cmd = ETHTOOL_GCHANNELS;
        if (int r = ethtool_call(ethtool_fd, ifname, &ecmd); r < 0)
                return r;

        bool need_update = false;
        need_update |= update_bounded(&ecmd.rx_count, channels->rx, ecmd.max_rx);
        need_update |= update_bounded(&ecmd.tx_count, channels->tx, ecmd.max_tx);
        need_update |= update_bounded(&ecmd.other_count, channels->other, ecmd.max_other);
        need_update |= update_bounded(&ecmd.combined_count, channels->combined, ecmd.max_combined);
        if (!need_update)
                return 0;

        ecmd.cmd = ETHTOOL_SCHANNELS;
        return ethtool_call(ethtool_fd, ifname, &ecmd);
}

int ethtool_set_flow_control(int *ethtool_fd, const char *ifname, int rx, int tx, int autoneg) {
        assert_se(ethtool_fd);
        assert_se(ifname);

        if (rx < 0 && tx < 0 && autoneg < 0)
                return 0;

        struct ethtool_pauseparam ecmd = {};
        ecmd.cmd = ETHTOOL_GPAUSEPARAM;
        if (int r = ethtool_call(ethtool_fd, ifname, &ecmd); r < 0)
                return r;

        bool need_update = false;
        if (rx >= 0)
                need_update |= update_u32(&ecmd.rx_pause, static_cast<uint32_t>(rx));
        if (tx >= 0)
                need_update |= update_u32(&ecmd.tx_pause, static_cast<uint32_t>(tx));
        if (autoneg >= 0)
                need_update |= update_u32(&ecmd.autoneg, static_cast<uint32_t>(autoneg));
        if (!need_update)
                return 0;

        ecmd.cmd = ETHTOOL_SPAUSEPARAM;
        return ethtool_call(ethtool_fd, ifname, &ecmd);
}

int ethtool_set_nic_coalesce_settings(int *ethtool_fd, const char *ifname, const EthtoolCoalesceSettings *coalesce) {
        assert_se(ethtool_fd);
        assert_se(ifname);
        assert_se(coalesce);

        const EthtoolCoalesceSettings &c = *coalesce;
        const EthtoolOptionalU32 *values[] = {
                &c.rx_coalesce_usecs,
                &c.rx_max_coalesced_frames,
                &c.rx_coalesce_usecs_irq,
                &c.rx_max_coalesced_frames_irq,
                &c.tx_coalesce_usecs,
                &c.tx_max_coalesced_frames,
                &c.tx_coalesce_usecs_irq,
                &c.tx_max_coalesced_frames_irq,
                &c.stats_block_coalesce_usecs,
                &c.pkt_rate_low,
                &c.rx_coalesce_usecs_low,
                &c.rx_max_coalesced_frames_low,
                &c.tx_coalesce_usecs_low,
                &c.tx_max_coalesced_frames_low,
                &c.pkt_rate_high,
                &c.rx_coalesce_usecs_high,
                &c.rx_max_coalesced_frames_high,
                &c.tx_coalesce_usecs_high,
                &c.tx_max_coalesced_frames_high,
                &c.rate_sample_interval,
        };
        if (c.use_adaptive_rx_coalesce < 0 && c.use_adaptive_tx_coalesce < 0 &&
            std::none_of(std::begin(values), std::end(values), [](const EthtoolOptionalU32 *v) { return v->set; }))
                return 0;

        struct ethtool_coalesce ecmd = {};
        ecmd.cmd = ETHTOOL_GCOALESCE;
        if (int r = ethtool_call(ethtool_fd, ifname, &ecmd); r < 0)
                return r;

        bool need_update = false;
        if (c.use_adaptive_rx_coalesce >= 0)
                need_update |=
                        update_u32(&ecmd.use_adaptive_rx_coalesce, static_cast<uint32_t>(c.use_adaptive_rx_coalesce));
        if (c.use_adaptive_tx_coalesce >= 0)
                need_update |=
                        update_u32(&ecmd.use_adaptive_tx_coalesce, static_cast<uint32_t>(c.use_adaptive_tx_coalesce));
        need_update |= update_optional(&ecmd.rx_coalesce_usecs, c.rx_coalesce_usecs);
        need_update |= update_optional(&ecmd.rx_max_coalesced_frames, c.rx_max_coalesced_frames);
        need_update |= update_optional(&ecmd.rx_coalesce_usecs_irq, c.rx_coalesce_usecs_irq);
        need_update |= update_optional(&ecmd.rx_max_coalesced_frames_irq, c.rx_max_coalesced_frames_irq);
        need_update |= update_optional(&ecmd.tx_coalesce_usecs, c.tx_coalesce_usecs);
        need_update |= update_optional(&ecmd.tx_max_coalesced_frames, c.tx_max_coalesced_frames);
        need_update |= update_optional(&ecmd.tx_coalesce_usecs_irq, c.tx_coalesce_usecs_irq);
        need_update |= update_optional(&ecmd.tx_max_coalesced_frames_irq, c.tx_max_coalesced_frames_irq);
        need_update |= update_optional(&ecmd.stats_block_coalesce_usecs, c.stats_block_coalesce_usecs);
        need_update |= update_optional(&ecmd.pkt_rate_low, c.pkt_rate_low);
        need_update |= update_optional(&ecmd.rx_coalesce_usecs_low, c.rx_coalesce_usecs_low);
        need_update |= update_optional(&ecmd.rx_max_coalesced_frames_low, c.rx_max_coalesced_frames_low);
        need_update |= update_optional(&ecmd.tx_coalesce_usecs_low, c.tx_coalesce_usecs_low);
        need_update |= update_optional(&ecmd.tx_max_coalesced_frames_low, c.tx_max_coalesced_frames_low);
        need_update |= update_optional(&ecmd.pkt_rate_high, c.pkt_rate_high);
        need_update |= update_optional(&ecmd.rx_coalesce_usecs_high, c.rx_coalesce_usecs_high);
        need_update |= update_optional(&ecmd.rx_max_coalesced_frames_high, c.rx_max_coalesced_frames_high);
        need_update |= update_optional(&ecmd.tx_coalesce_usecs_high, c.tx_coalesce_usecs_high);
        need_update |= update_optional(&ecmd.tx_max_coalesced_frames_high, c.tx_max_coalesced_frames_high);
        if (c.rate_sample_interval.set) {
                // The kernel counts whole seconds.
                uint32_t usec = c.rate_sample_interval.value;
                uint32_t sec = usec / 1000000 + (usec % 1000000 != 0);
                need_update |= update_u32(&ecmd.rate_sample_interval, sec);
        }
        if (!need_update)
                return 0;

        ecmd.cmd = ETHTOOL_SCOALESCE;
        return ethtool_call(ethtool_fd, ifname, &ecmd);
}

int ethtool_set_features(int *ethtool_fd, const char *ifname, const int *features) {
        assert_se(ethtool_fd);
        assert_se(ifname);
        assert_se(features);

        if (std::none_of(features, features + _NET_DEV_FEAT_MAX, [](int v) { return v >= 0; }))
                return 0;

        if (int r = ethtool_connect(ethtool_fd); r < 0)
                return r;

        FeatureStrings strings;
        if (int r = get_stringset(*ethtool_fd, ifname, &strings); r < 0)
                return log_debug_errno(r, "ethtool: could not get ethtool feature strings: %m");

        uint32_t n_blocks = (strings.count + 31) / 32;
        FeatureBlocks blocks;
        if (int r = get_features(*ethtool_fd, ifname, n_blocks, &blocks); r < 0)
                return log_debug_errno(r, "ethtool: could not get ethtool features for %s: %m", ifname);

        blocks.set = new_words(sizeof(struct ethtool_sfeatures) / sizeof(uint32_t) + 2 * static_cast<size_t>(n_blocks));
        if (!blocks.set)
                return log_oom_debug();
        auto *sfeatures = reinterpret_cast<struct ethtool_sfeatures *>(blocks.set.get());
        sfeatures->cmd = ETHTOOL_SFEATURES;
        sfeatures->size = n_blocks;

        for (int i = 0; i < _NET_DEV_FEAT_SIMPLE_MAX; i++) {
                if (features[i] < 0)
                        continue;
                const char *name = net_dev_feature_to_string(static_cast<NetDevFeature>(i));
                if (int r = set_features_bit(strings, blocks, name, features[i] > 0); r < 0)
                        log_debug_errno(r, "ethtool: could not set feature %s for %s, ignoring: %m", name, ifname);
        }
        if (features[NET_DEV_FEAT_TX_CHECKSUM] >= 0) {
                const char *prefix = net_dev_feature_to_string(NET_DEV_FEAT_TX_CHECKSUM);
                if (int r = set_features_multiple_bit(strings, blocks, prefix, features[NET_DEV_FEAT_TX_CHECKSUM] > 0);
                    r < 0)
                        log_debug_errno(r, "ethtool: could not set feature %s for %s, ignoring: %m", prefix, ifname);
        }

        struct ifreq ifr = ifreq_for(ifname, sfeatures);
        if (int r = ethtool_ioctl(*ethtool_fd, &ifr); r < 0)
                return log_debug_errno(r, "ethtool: could not set ethtool features for %s", ifname);
        return 0;
}

int get_glinksettings(int fd, struct ifreq *ifr, EthtoolLinkSettings **ret) {
        assert_se(fd >= 0);
        assert_se(ifr);
        assert_se(ret);

        // The kernel answers a request without mask words with the number it needs, negated.
        LinkSettingsRequest ecmd = {};
        ecmd.req.cmd = ETHTOOL_GLINKSETTINGS;
        ifr->ifr_data = reinterpret_cast<char *>(&ecmd);
        if (int r = ethtool_ioctl(fd, ifr); r < 0)
                return r;
        if (ecmd.req.cmd != ETHTOOL_GLINKSETTINGS || ecmd.req.link_mode_masks_nwords >= 0)
                return -EOPNOTSUPP;

        ecmd.req.link_mode_masks_nwords = static_cast<int8_t>(-ecmd.req.link_mode_masks_nwords);
        if (int r = ethtool_ioctl(fd, ifr); r < 0)
                return r;
        if (ecmd.req.cmd != ETHTOOL_GLINKSETTINGS || ecmd.req.link_mode_masks_nwords <= 0)
                return -EOPNOTSUPP;

        auto *u = static_cast<EthtoolLinkSettings *>(calloc(1, sizeof(EthtoolLinkSettings)));
        if (!u)
                return -ENOMEM;
        size_t n = static_cast<size_t>(ecmd.req.link_mode_masks_nwords);
        memcpy(&u->base, &ecmd.req, sizeof(u->base));
        memcpy(u->link_modes.supported, ecmd.link_mode_data, n * sizeof(uint32_t));
        memcpy(u->link_modes.advertising, ecmd.link_mode_data + n, n * sizeof(uint32_t));
        memcpy(u->link_modes.lp_advertising, ecmd.link_mode_data + 2 * n, n * sizeof(uint32_t));
        *ret = u;
        return 0;
}

int set_slinksettings(int fd, struct ifreq *ifr, const EthtoolLinkSettings *u) {
        assert_se(fd >= 0);
        assert_se(ifr);
        assert_se(u);

        if (u->base.cmd != ETHTOOL_GLINKSETTINGS || u->base.link_mode_masks_nwords <= 0)
                return -EINVAL;

        LinkSettingsRequest ecmd = {};
        size_t n = static_cast<size_t>(u->base.link_mode_masks_nwords);
        ecmd.req = u->base;
        ecmd.req.cmd = ETHTOOL_SLINKSETTINGS;
        memcpy(ecmd.link_mode_data, u->link_modes.supported, n * sizeof(uint32_t));
        memcpy(ecmd.link_mode_data + n, u->link_modes.advertising, n * sizeof(uint32_t));
        memcpy(ecmd.link_mode_data + 2 * n, u->link_modes.lp_advertising, n * sizeof(uint32_t));
        ifr->ifr_data = reinterpret_cast<char *>(&ecmd);
        return ethtool_ioctl(fd, ifr);
}

int ethtool_set_glinksettings(int *ethtool_fd, const char *ifname, int autonegotiation, const uint32_t *advertise,
                              uint64_t speed, int duplex, int port, uint8_t mdi) {
        assert_se(ethtool_fd);
        assert_se(ifname);
        assert_se(advertise);

        bool advertising = std::any_of(advertise, advertise + ETHTOOL_ADVERTISE_WORDS, [](uint32_t w) { return w; });
        if (autonegotiation < 0 && !advertising && speed == 0 && duplex < 0 && port < 0 && mdi == ETH_TP_MDI_INVALID)
                return 0;

        if (speed > 0 || duplex >= 0 || port >= 0) {
                if (autonegotiation == AUTONEG_ENABLE || advertising) {
                        log_debug("ethtool: autonegotiation is enabled, ignoring speed, duplex, or port settings.");
                        speed = 0;
                        duplex = -1;
                        port = -1;
                } else {
                        log_debug("ethtool: setting speed, duplex, or port, disabling autonegotiation.");
                        autonegotiation = AUTONEG_DISABLE;
                }
        }

        if (int r = ethtool_connect(ethtool_fd); r < 0)
                return r;

        struct ifreq ifr = ifreq_for(ifname, nullptr);
        Owned<EthtoolLinkSettings, free> u;
        if (get_glinksettings(*ethtool_fd, &ifr, u.put()) < 0) {
                // Drivers without the link-settings command know the legacy one.
                if (int r = get_gset(*ethtool_fd, &ifr, u.put()); r < 0)
                        return log_debug_errno(r, "ethtool: Cannot get device settings for %s: %m", ifname);
        }

        bool changed = false;
        if (speed > 0)
                changed |= update_u32(&u->base.speed, static_cast<uint32_t>((speed + 999999) / 1000000));
        if (duplex >= 0 && u->base.duplex != duplex) {
                u->base.duplex = static_cast<uint8_t>(duplex);
                changed = true;
        }
        if (port >= 0 && u->base.port != port) {
                u->base.port = static_cast<uint8_t>(port);
                changed = true;
        }
        if (autonegotiation >= 0 && u->base.autoneg != autonegotiation) {
                u->base.autoneg = static_cast<uint8_t>(autonegotiation);
                changed = true;
        }

        if (advertising) {
                uint32_t *adv = u->link_modes.advertising;
                if (u->base.autoneg == AUTONEG_ENABLE)
                        changed |= memcmp(adv, advertise, sizeof(uint32_t) * ETHTOOL_ADVERTISE_WORDS) != 0 ||
                                   !memeqbyte(0, adv + ETHTOOL_ADVERTISE_WORDS,
                                              sizeof(uint32_t) *
                                                      (ETHTOOL_LINK_MODE_MASK_MAX_WORDS - ETHTOOL_ADVERTISE_WORDS));
                else {
                        u->base.autoneg = AUTONEG_ENABLE;
                        changed = true;
                }
                memcpy(adv, advertise, sizeof(uint32_t) * ETHTOOL_ADVERTISE_WORDS);
                memset(adv + ETHTOOL_ADVERTISE_WORDS, 0,
                       sizeof(uint32_t) * (ETHTOOL_LINK_MODE_MASK_MAX_WORDS - ETHTOOL_ADVERTISE_WORDS));
        }

        if (mdi != ETH_TP_MDI_INVALID) {
                if (u->base.eth_tp_mdix_ctrl == ETH_TP_MDI_INVALID)
                        log_debug("ethtool: setting MDI not supported for %s, ignoring.", ifname);
                else if (u->base.eth_tp_mdix_ctrl != mdi) {
                        u->base.eth_tp_mdix_ctrl = mdi;
                        changed = true;
                }
        }

        if (!changed)
                return 0;

        int r;
        if (u->base.cmd == ETHTOOL_GLINKSETTINGS)
                r = set_slinksettings(*ethtool_fd, &ifr, u.get());
        else if (u->base.cmd == ETHTOOL_GSET)
                r = set_sset(*ethtool_fd, &ifr, u.get());
        else
                r = -EINVAL;
        if (r < 0)
                return log_debug_errno(r, "ethtool: Cannot set device settings for %s: %m", ifname);
        return 0;
}
