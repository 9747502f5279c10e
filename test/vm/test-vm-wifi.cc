// Wireless queries against the kernel's own nl80211: the guest loads mac80211_hwsim, whose simulated
// radios come with station interfaces in the first network namespace.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/nl80211.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vexmora/vx-netlink.h"
#include "wifi-util.h"

namespace {

// The first network interface with a wireless device behind it.
std::string wireless_interface() {
        for (const auto &e : std::filesystem::directory_iterator("/sys/class/net"))
                if (std::filesystem::exists(e.path() / "phy80211"))
                        return e.path().filename();
        return "";
}

TEST(VmWifi, SimulatedRadioIsAStationWithoutSsidOrPeer) {
        std::string name = wireless_interface();
        ASSERT_FALSE(name.empty()) << "mac80211_hwsim made no interface";
        int ifindex = static_cast<int>(if_nametoindex(name.c_str()));
        ASSERT_GT(ifindex, 0);

        OwnedNetlink genl;
        ASSERT_EQ(vx_genl_socket_open(genl.put()), 0);
        int iftype = -1;
        char *ssid = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(wifi_get_interface(genl.get(), ifindex, &iftype, &ssid), 1);
        EXPECT_EQ(iftype, NL80211_IFTYPE_STATION);
        EXPECT_EQ(ssid, nullptr) << "not associated";

        struct ether_addr bssid;
        memset(&bssid, 0xa5, sizeof(bssid));
        const struct ether_addr zero = {};
        EXPECT_EQ(wifi_get_station(genl.get(), ifindex, &bssid), 0);
        EXPECT_EQ(memcmp(&bssid, &zero, sizeof(bssid)), 0);

        // The loopback interface has no wireless device: nl80211 answers ENODEV, which is no failure.
        iftype = -1;
        ssid = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(wifi_get_interface(genl.get(), static_cast<int>(if_nametoindex("lo")), &iftype, &ssid), 0);
        EXPECT_EQ(iftype, 0);
        EXPECT_EQ(ssid, nullptr);
}

} // namespace
