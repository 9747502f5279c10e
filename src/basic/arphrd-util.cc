// Names of the kernel's link-layer hardware types: sorted number table and the name dictionary.
#include "arphrd-util.h"

#include <algorithm>
#include <errno.h>
#include <linux/if_arp.h>

#include "log.h"
#include "perfect-hash.h"

namespace {

struct HardwareName {
        const char *name;
        int value;
};

// The numbers come from the kernel's headers. Sorted by number; of two names for one number the
// first is the one arphrd_to_name() gives.
// clang-format off
#define H(t) HardwareName{#t, ARPHRD_##t}
// clang-format on
constexpr HardwareName hardware_names[] = {
        H(NETROM),
        H(ETHER),
        H(EETHER),
        H(AX25),
        H(PRONET),
        H(CHAOS),
        H(IEEE802),
        H(ARCNET),
        H(APPLETLK),
        H(DLCI),
        H(ATM),
        H(METRICOM),
        H(IEEE1394),
        H(EUI64),
        H(INFINIBAND),
        H(SLIP),
        H(CSLIP),
        H(SLIP6),
        H(CSLIP6),
        H(RSRVD),
        H(ADAPT),
        H(ROSE),
        H(X25),
        H(HWX25),
        H(CAN),
        H(MCTP),
        H(PPP),
        H(CISCO),
        H(HDLC),
        H(LAPB),
        H(DDCMP),
        H(RAWHDLC),
        H(RAWIP),
        H(TUNNEL),
        H(TUNNEL6),
        H(FRAD),
        H(SKIP),
        H(LOOPBACK),
        H(LOCALTLK),
        H(FDDI),
        H(BIF),
        H(SIT),
        H(IPDDP),
        H(IPGRE),
        H(PIMREG),
        H(HIPPI),
        H(ASH),
        H(ECONET),
        H(IRDA),
        H(FCPP),
        H(FCAL),
        H(FCPL),
        H(FCFABRIC),
        H(IEEE802_TR),
        H(IEEE80211),
        H(IEEE80211_PRISM),
        H(IEEE80211_RADIOTAP),
        H(IEEE802154),
        H(IEEE802154_MONITOR),
        H(PHONET),
        H(PHONET_PIPE),
        H(CAIF),
        H(IP6GRE),
        H(NETLINK),
        H(6LOWPAN),
        H(VSOCKMON),
        H(NONE),
        H(VOID),
};
#undef H

static_assert(std::size(hardware_names) == 68);
static_assert(std::is_sorted(std::begin(hardware_names), std::end(hardware_names),
                             [](const HardwareName &a, const HardwareName &b) { return a.value < b.value; }),
              "the hardware type table must be sorted by number");

constexpr PerfectHash<std::size(hardware_names), PerfectHashCase::Ascii> hardware_dictionary{
        perfect_hash_keys(hardware_names, &HardwareName::name)};
static_assert(hardware_dictionary.found(), "no perfect hash for the hardware type names");

} // namespace

const char *arphrd_to_name(int type) {
        // The first entry of a number: lower_bound lands on it when a name follows with the same one.
        const HardwareName *h = std::lower_bound(std::begin(hardware_names), std::end(hardware_names), type,
                                                 [](const HardwareName &e, int v) { return e.value < v; });
        if (h == std::end(hardware_names) || h->value != type)
                return nullptr;
        return h->name;
}

int arphrd_from_name(const char *name) {
        assert_se(name);

        ssize_t i = hardware_dictionary.find(name);
        if (i < 0)
                return -EINVAL;
        return hardware_names[i].value;
}

size_t arphrd_to_hw_addr_len(uint16_t type) {
        switch (type) {
        case ARPHRD_ETHER:
                return 6;
        case ARPHRD_INFINIBAND:
                return 20;
        case ARPHRD_TUNNEL:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
                return 4;
        case ARPHRD_TUNNEL6:
        case ARPHRD_IP6GRE:
                return 16;
        default:
                return 0;
        }
}
