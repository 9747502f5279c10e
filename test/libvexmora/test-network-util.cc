// The link state vocabulary, operational-state ranges, and the online rule over state files in a
// private /run.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "files.h"
#include "network-util.h"
#include "sandbox.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;

TEST(NetworkUtil, NameTables) {
        EXPECT_STREQ(link_operstate_to_string(LINK_OPERSTATE_DEGRADED_CARRIER), "degraded-carrier");
        EXPECT_EQ(link_operstate_from_string("routable"), LINK_OPERSTATE_ROUTABLE);
        EXPECT_EQ(link_operstate_to_string(_LINK_OPERSTATE_MAX), nullptr);

        // The carrier names share the operational numbers and have gaps where there is no carrier name.
        EXPECT_EQ(link_carrier_state_from_string("enslaved"), LINK_CARRIER_STATE_ENSLAVED);
        EXPECT_EQ(static_cast<int>(LINK_CARRIER_STATE_ENSLAVED), static_cast<int>(LINK_OPERSTATE_ENSLAVED));
        for (const char *s : {"degraded", "missing", "", "Carrier"})
                EXPECT_EQ(link_carrier_state_from_string(s), -EINVAL) << s;
        EXPECT_EQ(link_carrier_state_from_string(nullptr), -EINVAL);
        EXPECT_EQ(link_carrier_state_to_string(LinkCarrierState(0)), nullptr);
        EXPECT_EQ(link_carrier_state_to_string(LinkCarrierState(6)), nullptr);
        EXPECT_STREQ(link_carrier_state_to_string(LINK_CARRIER_STATE_CARRIER), "carrier");

        EXPECT_EQ(link_required_address_family_from_string("both"), LINK_REQUIRED_ADDRESS_FAMILY_BOTH);
        EXPECT_STREQ(link_address_state_to_string(LINK_ADDRESS_STATE_DEGRADED), "degraded");
        EXPECT_EQ(link_online_state_from_string("partial"), LINK_ONLINE_STATE_PARTIAL);
        EXPECT_EQ(link_online_state_from_string("routable"), -EINVAL);
}

TEST(NetworkUtil, OperationalStateRange) {
        struct {
                const char *text;
                int result;
                LinkOperstate min, max;
        } cases[] = {
                {"degraded", 0, LINK_OPERSTATE_DEGRADED, LINK_OPERSTATE_ROUTABLE},
                {":carrier", 0, LINK_OPERSTATE_MISSING, LINK_OPERSTATE_CARRIER},
                {"routable:", 0, LINK_OPERSTATE_ROUTABLE, LINK_OPERSTATE_ROUTABLE},
                {"no-carrier:degraded", 0, LINK_OPERSTATE_NO_CARRIER, LINK_OPERSTATE_DEGRADED},
                {"dormant:dormant", 0, LINK_OPERSTATE_DORMANT, LINK_OPERSTATE_DORMANT},
                {"carrier:dormant", -EINVAL, {}, {}},
                {":", -EINVAL, {}, {}},
                {"", -EINVAL, {}, {}},
                {"up", -EINVAL, {}, {}},
                {"carrier:up", -EINVAL, {}, {}},
                {"carrier:routable:", -EINVAL, {}, {}},
        };
        for (auto &c : cases) {
                LinkOperstateRange r = {LINK_OPERSTATE_OFF, LINK_OPERSTATE_OFF};
                EXPECT_EQ(parse_operational_state_range(c.text, &r), c.result) << c.text;
                if (c.result == 0) {
                        EXPECT_EQ(r.min, c.min) << c.text;
                        EXPECT_EQ(r.max, c.max) << c.text;
                } else {
                        EXPECT_EQ(r.min, LINK_OPERSTATE_OFF) << c.text;
                        EXPECT_EQ(r.max, LINK_OPERSTATE_OFF) << c.text;
                }
        }
}

TEST(NetworkUtil, OnlineRule) {
        struct {
                const char *state; // NULL: no system state file
                bool online;
        } cases[] = {
                {nullptr, true},
                {"ONLINE_STATE=partial\n", true},
                {"ONLINE_STATE=offline\nCARRIER_STATE=carrier\nADDRESS_STATE=routable\n", false},
                {"ONLINE_STATE=online\n", true},
                // Without a usable online state, carrier and addresses decide.
                {"CARRIER_STATE=carrier\nADDRESS_STATE=off\n", false},
                {"ONLINE_STATE=bogus\nCARRIER_STATE=degraded-carrier\nADDRESS_STATE=degraded\n", true},
                {"CARRIER_STATE=no-carrier\nADDRESS_STATE=routable\n", false},
                {"CARRIER_STATE=carrier\n", true}, // nothing known about addresses
                {"ONLINE_STATE=\nCARRIER_STATE=enslaved\nADDRESS_STATE=routable\n", false},
        };
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                vxtest::make_dirs("/run/vexmora/netif");
                for (auto &c : cases) {
                        if (c.state)
                                vxtest::write_file("/run/vexmora/netif/state", c.state);
                        else
                                (void) unlink("/run/vexmora/netif/state");
                        EXPECT_EQ(network_is_online(), c.online) << (c.state ? c.state : "(no file)");
                }
        }));
}

TEST(NetworkUtil, LinkOperationalState) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                vxtest::make_dirs("/run/vexmora/netif/links");
                vxtest::write_file("/run/vexmora/netif/links/2", "OPER_STATE=enslaved\n");
                vxtest::write_file("/run/vexmora/netif/links/3", "OPER_STATE=sideways\n");
                vxtest::write_file("/run/vexmora/netif/links/4", "ADMIN_STATE=configured\n");

                LinkOperstate s = LINK_OPERSTATE_OFF;
                EXPECT_EQ(network_link_get_operational_state(2, &s), 0);
                EXPECT_EQ(s, LINK_OPERSTATE_ENSLAVED);
                s = LINK_OPERSTATE_OFF;
                EXPECT_EQ(network_link_get_operational_state(3, &s), -EINVAL);
                EXPECT_EQ(network_link_get_operational_state(4, &s), -ENODATA);
                EXPECT_EQ(network_link_get_operational_state(5, &s), -ENOENT);
                EXPECT_EQ(s, LINK_OPERSTATE_OFF);
        }));
}

} // namespace
