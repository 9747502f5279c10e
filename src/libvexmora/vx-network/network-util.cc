// The link state vocabulary, operational-state ranges and the online rule.
#include "network-util.h"

#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "string-table.h"
#include "string-util.h"
#include "vexmora/vx-network.h"

// Turns the state words of the network daemon into enum values and back, and uses them to read one
// link's operational state, to decide whether the system is online and to parse a range of states.
// Each table is indexed by enum value, so its words must stand in the order of the enum. The link
// query and the online rule take owned strings from the vx_network_ getters and pass them through
// the from-string lookups, where a negative result means an unknown word.
static constexpr const char *const link_operstate_table[] = {
        "missing", "off", "no-carrier", "dormant", "degraded-carrier", "carrier", "degraded", "enslaved", "routable",
};
// Stops the build when the enum grows and the table does not; it compares the count alone, not the
// order.
static_assert(ELEMENTSOF(link_operstate_table) == _LINK_OPERSTATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(link_operstate, LinkOperstate, link_operstate_table)

static constexpr const char *const link_carrier_state_table[] = {
        nullptr, "off", "no-carrier", "dormant", "degraded-carrier", "carrier", nullptr, "enslaved",
};
// The carrier enum borrows its numbers from LinkOperstate, so slots 0 and 6 are null, "enslaved"
// sits at 7 and the maximum is 8.
static_assert(ELEMENTSOF(link_carrier_state_table) == _LINK_CARRIER_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(link_carrier_state, LinkCarrierState, link_carrier_state_table)

static constexpr const char *const link_required_address_family_table[] = {"any", "ipv4", "ipv6", "both"};
static_assert(ELEMENTSOF(link_required_address_family_table) == _LINK_REQUIRED_ADDRESS_FAMILY_MAX);
DEFINE_STRING_TABLE_LOOKUP(link_required_address_family, LinkRequiredAddressFamily, link_required_address_family_table)

static constexpr const char *const link_address_state_table[] = {"off", "degraded", "routable"};
static_assert(ELEMENTSOF(link_address_state_table) == _LINK_ADDRESS_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(link_address_state, LinkAddressState, link_address_state_table)

static constexpr const char *const link_online_state_table[] = {"offline", "partial", "online"};
static_assert(ELEMENTSOF(link_online_state_table) == _LINK_ONLINE_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(link_online_state, LinkOnlineState, link_online_state_table)

int network_link_get_operational_state(int ifindex, LinkOperstate *ret) {
        assert_se(ifindex > 0);
        assert_se(ret);

        OwnedStr s;
        if (int r = vx_network_link_get_operational_state(ifindex, s.put()); r < 0)
                return r;
        // The enum has a negative member, so -EINVAL survives the test below, and *ret stays
        // untouched on that path.
        LinkOperstate st = link_operstate_from_string(s.get());
        if (st < 0)
                return st;
        *ret = st;
        return 0;
}

bool network_is_online(void) {
        OwnedStr online_state;
        if (vx_network_get_online_state(online_state.put()) >= 0) {
                // An unknown word is negative and falls through to the carrier and address rule;
                // "partial" counts as online.
                LinkOnlineState s = link_online_state_from_string(online_state.get());
                if (s >= 0)
                        return s != LINK_ONLINE_STATE_OFFLINE;
        }

        // An older daemon, or none at all: judge by carrier and addresses, and assume online when
        // nothing is known.
        OwnedStr carrier_state, address_state;
        if (vx_network_get_carrier_state(carrier_state.put()) < 0 ||
            vx_network_get_address_state(address_state.put()) < 0)
                return true;

        LinkCarrierState c = link_carrier_state_from_string(carrier_state.get());
        LinkAddressState a = link_address_state_from_string(address_state.get());
        // "carrier" with "degraded" is online. An unknown word is in neither set and gives false,
        // unlike a failed read above.
        return IN_SET(c, LINK_CARRIER_STATE_DEGRADED_CARRIER, LINK_CARRIER_STATE_CARRIER) &&
               IN_SET(a, LINK_ADDRESS_STATE_ROUTABLE, LINK_ADDRESS_STATE_DEGRADED);
}

int parse_operational_state_range(const char *str, LinkOperstateRange *ret) {
        assert_se(str);
        assert_se(ret);

        if (isempty(str) || streq(str, ":"))
                return -EINVAL;

        LinkOperstateRange range = {LINK_OPERSTATE_MISSING, LINK_OPERSTATE_ROUTABLE};
        const char *colon = strchr(str, ':');
        // Without a colon the whole text is the minimum: "degraded" becomes 6 to 8, while
        // ":carrier" becomes 0 to 5.
        OwnedStr min_text{colon ? strndup(str, colon - str) : strdup(str)};
        if (!min_text)
                return -ENOMEM;
        const char *max_text = colon ? colon + 1 : "";

        if (!isempty(min_text.get())) {
                range.min = link_operstate_from_string(min_text.get());
                if (range.min < 0)
                        return -EINVAL;
        }
        if (!isempty(max_text)) {
                // Only the first colon splits the text; a second one stays in here and matches no
                // state name.
                range.max = link_operstate_from_string(max_text);
                if (range.max < 0)
                        return -EINVAL;
        }
        // Compares enum positions: "routable:degraded" is 8 against 6 and is refused.
        if (range.min > range.max)
                return -EINVAL;

        *ret = range;
        return 0;
}
