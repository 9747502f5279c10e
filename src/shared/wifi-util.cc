// Wireless interfaces over nl80211: an interface's type and SSID, the BSSID of its station, and the
// names of the nl80211 commands and interface types.
#include "wifi-util.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/ethernet.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "alloc-util.h"
#include "log.h"
#include "macro.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Slots past the last named command stay empty, so that newer kernels' numbers map to nothing.
constexpr size_t NL80211_CMD_SLOTS = 156;

constexpr std::array<const char *, NL80211_CMD_SLOTS> nl80211_cmd_table = [] {
        std::array<const char *, NL80211_CMD_SLOTS> t{};
#define CMD(name, text) t[NL80211_CMD_##name] = text
        CMD(GET_WIPHY, "get_wiphy");
        CMD(SET_WIPHY, "set_wiphy");
        CMD(NEW_WIPHY, "new_wiphy");
        CMD(DEL_WIPHY, "del_wiphy");
        CMD(GET_INTERFACE, "get_interface");
        CMD(SET_INTERFACE, "set_interface");
        CMD(NEW_INTERFACE, "new_interface");
        CMD(DEL_INTERFACE, "del_interface");
        CMD(GET_KEY, "get_key");
        CMD(SET_KEY, "set_key");
        CMD(NEW_KEY, "new_key");
        CMD(DEL_KEY, "del_key");
        CMD(GET_BEACON, "get_beacon");
        CMD(SET_BEACON, "set_beacon");
        CMD(START_AP, "start_ap");
        CMD(STOP_AP, "stop_ap");
        CMD(GET_STATION, "get_station");
        CMD(SET_STATION, "set_station");
        CMD(NEW_STATION, "new_station");
        CMD(DEL_STATION, "del_station");
        CMD(GET_MPATH, "get_mpath");
        CMD(SET_MPATH, "set_mpath");
        CMD(NEW_MPATH, "new_mpath");
        CMD(DEL_MPATH, "del_mpath");
        CMD(SET_BSS, "set_bss");
        CMD(SET_REG, "set_reg");
        CMD(REQ_SET_REG, "req_set_reg");
        CMD(GET_MESH_CONFIG, "get_mesh_config");
        CMD(SET_MESH_CONFIG, "set_mesh_config");
        CMD(SET_MGMT_EXTRA_IE, "set_mgmt_extra_ie");
        CMD(GET_REG, "get_reg");
        CMD(GET_SCAN, "get_scan");
        CMD(TRIGGER_SCAN, "trigger_scan");
        CMD(NEW_SCAN_RESULTS, "new_scan_results");
        CMD(SCAN_ABORTED, "scan_aborted");
        CMD(REG_CHANGE, "reg_change");
        CMD(AUTHENTICATE, "authenticate");
        CMD(ASSOCIATE, "associate");
        CMD(DEAUTHENTICATE, "deauthenticate");
        CMD(DISASSOCIATE, "disassociate");
        CMD(MICHAEL_MIC_FAILURE, "michael_mic_failure");
        CMD(REG_BEACON_HINT, "reg_beacon_hint");
        CMD(JOIN_IBSS, "join_ibss");
        CMD(LEAVE_IBSS, "leave_ibss");
        CMD(TESTMODE, "testmode");
        CMD(CONNECT, "connect");
        CMD(ROAM, "roam");
        CMD(DISCONNECT, "disconnect");
        CMD(SET_WIPHY_NETNS, "set_wiphy_netns");
        CMD(GET_SURVEY, "get_survey");
        CMD(NEW_SURVEY_RESULTS, "new_survey_results");
        CMD(SET_PMKSA, "set_pmksa");
        CMD(DEL_PMKSA, "del_pmksa");
        CMD(FLUSH_PMKSA, "flush_pmksa");
        CMD(REMAIN_ON_CHANNEL, "remain_on_channel");
        CMD(CANCEL_REMAIN_ON_CHANNEL, "cancel_remain_on_channel");
        CMD(SET_TX_BITRATE_MASK, "set_tx_bitrate_mask");
        CMD(REGISTER_FRAME, "register_frame");
        CMD(FRAME, "frame");
        CMD(FRAME_TX_STATUS, "frame_tx_status");
        CMD(SET_POWER_SAVE, "set_power_save");
        CMD(GET_POWER_SAVE, "get_power_save");
        CMD(SET_CQM, "set_cqm");
        CMD(NOTIFY_CQM, "notify_cqm");
        CMD(SET_CHANNEL, "set_channel");
        CMD(SET_WDS_PEER, "set_wds_peer");
        CMD(FRAME_WAIT_CANCEL, "frame_wait_cancel");
        CMD(JOIN_MESH, "join_mesh");
        CMD(LEAVE_MESH, "leave_mesh");
        CMD(UNPROT_DEAUTHENTICATE, "unprot_deauthenticate");
        CMD(UNPROT_DISASSOCIATE, "unprot_disassociate");
        CMD(NEW_PEER_CANDIDATE, "new_peer_candidate");
        CMD(GET_WOWLAN, "get_wowlan");
        CMD(SET_WOWLAN, "set_wowlan");
        CMD(START_SCHED_SCAN, "start_sched_scan");
        CMD(STOP_SCHED_SCAN, "stop_sched_scan");
        CMD(SCHED_SCAN_RESULTS, "sched_scan_results");
        CMD(SCHED_SCAN_STOPPED, "sched_scan_stopped");
        CMD(SET_REKEY_OFFLOAD, "set_rekey_offload");
        CMD(PMKSA_CANDIDATE, "pmksa_candidate");
        CMD(TDLS_OPER, "tdls_oper");
        CMD(TDLS_MGMT, "tdls_mgmt");
        CMD(UNEXPECTED_FRAME, "unexpected_frame");
        CMD(PROBE_CLIENT, "probe_client");
        CMD(REGISTER_BEACONS, "register_beacons");
        CMD(UNEXPECTED_4ADDR_FRAME, "unexpected_4addr_frame");
        CMD(SET_NOACK_MAP, "set_noack_map");
        CMD(CH_SWITCH_NOTIFY, "ch_switch_notify");
        CMD(START_P2P_DEVICE, "start_p2p_device");
        CMD(STOP_P2P_DEVICE, "stop_p2p_device");
        CMD(CONN_FAILED, "conn_failed");
        CMD(SET_MCAST_RATE, "set_mcast_rate");
        CMD(SET_MAC_ACL, "set_mac_acl");
        CMD(RADAR_DETECT, "radar_detect");
        CMD(GET_PROTOCOL_FEATURES, "get_protocol_features");
        CMD(UPDATE_FT_IES, "update_ft_ies");
        CMD(FT_EVENT, "ft_event");
        CMD(CRIT_PROTOCOL_START, "crit_protocol_start");
        CMD(CRIT_PROTOCOL_STOP, "crit_protocol_stop");
        CMD(GET_COALESCE, "get_coalesce");
        CMD(SET_COALESCE, "set_coalesce");
        CMD(CHANNEL_SWITCH, "channel_switch");
        CMD(VENDOR, "vendor");
        CMD(SET_QOS_MAP, "set_qos_map");
        CMD(ADD_TX_TS, "add_tx_ts");
        CMD(DEL_TX_TS, "del_tx_ts");
        CMD(GET_MPP, "get_mpp");
        CMD(JOIN_OCB, "join_ocb");
        CMD(LEAVE_OCB, "leave_ocb");
        CMD(CH_SWITCH_STARTED_NOTIFY, "ch_switch_started_notify");
        CMD(TDLS_CHANNEL_SWITCH, "tdls_channel_switch");
        CMD(TDLS_CANCEL_CHANNEL_SWITCH, "tdls_cancel_channel_switch");
        CMD(WIPHY_REG_CHANGE, "wiphy_reg_change");
        CMD(ABORT_SCAN, "abort_scan");
        CMD(START_NAN, "start_nan");
        CMD(STOP_NAN, "stop_nan");
        CMD(ADD_NAN_FUNCTION, "add_nan_function");
        CMD(DEL_NAN_FUNCTION, "del_nan_function");
        CMD(CHANGE_NAN_CONFIG, "change_nan_config");
        CMD(NAN_MATCH, "nan_match");
        CMD(SET_MULTICAST_TO_UNICAST, "set_multicast_to_unicast");
        CMD(UPDATE_CONNECT_PARAMS, "update_connect_params");
        CMD(SET_PMK, "set_pmk");
        CMD(DEL_PMK, "del_pmk");
        CMD(PORT_AUTHORIZED, "port_authorized");
        CMD(RELOAD_REGDB, "reload_regdb");
        CMD(EXTERNAL_AUTH, "external_auth");
        CMD(STA_OPMODE_CHANGED, "sta_opmode_changed");
        CMD(CONTROL_PORT_FRAME, "control_port_frame");
        CMD(GET_FTM_RESPONDER_STATS, "get_ftm_responder_stats");
        CMD(PEER_MEASUREMENT_START, "peer_measurement_start");
        CMD(PEER_MEASUREMENT_RESULT, "peer_measurement_result");
        CMD(PEER_MEASUREMENT_COMPLETE, "peer_measurement_complete");
        CMD(NOTIFY_RADAR, "notify_radar");
        CMD(UPDATE_OWE_INFO, "update_owe_info");
        CMD(PROBE_MESH_LINK, "probe_mesh_link");
        CMD(SET_TID_CONFIG, "set_tid_config");
        CMD(UNPROT_BEACON, "unprot_beacon");
        CMD(CONTROL_PORT_FRAME_TX_STATUS, "control_port_frame_tx_status");
        CMD(SET_SAR_SPECS, "set_sar_specs");
        CMD(OBSS_COLOR_COLLISION, "obss_color_collision");
        CMD(COLOR_CHANGE_REQUEST, "color_change_request");
        CMD(COLOR_CHANGE_STARTED, "color_change_started");
        CMD(COLOR_CHANGE_ABORTED, "color_change_aborted");
        CMD(COLOR_CHANGE_COMPLETED, "color_change_completed");
#undef CMD
        return t;
}();
static_assert(NL80211_CMD_COLOR_CHANGE_COMPLETED == 145);

// Whether a reply came from nl80211; 0 when it did not (debug message logged), else 1 or the error.
int reply_is_nl80211(vx_netlink *genl, vx_netlink_message *reply) {
        const char *family;
        if (int r = vx_genl_message_get_family_name(genl, reply, &family); r < 0)
                return log_debug_errno(r, "Failed to determine genl family: %m");
        if (!streq(family, "nl80211")) {
                log_debug("Received message of unexpected genl family '%s', ignoring.", family);
                return 0;
        }
        return 1;
}

// The SSID attribute as text: NULL when absent, empty or holding a NUL byte.
int reply_read_ssid(vx_netlink_message *reply, char **ret) {
        OwnedStr ssid;
        int r = vx_netlink_message_read_data(reply, NL80211_ATTR_SSID, reinterpret_cast<void **>(ssid.put()));
        if (r == -ENODATA) {
                *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return log_debug_errno(r, "Failed to get NL80211_ATTR_SSID attribute: %m");

        size_t len = static_cast<size_t>(r);
        if (len == 0) {
                log_debug("SSID has zero length, ignoring it.");
                ssid.reset();
        } else if (strlen(ssid.get()) != len) {
                log_debug("SSID contains NUL characters, ignoring it.");
                ssid.reset();
        }
        *ret = TAKE_PTR(ssid);
        return 0;
}

int interface_not_applicable(int *ret_iftype, char **ret_ssid) {
        if (ret_iftype)
                *ret_iftype = 0;
        if (ret_ssid)
                *ret_ssid = nullptr;
        return 0;
}

int station_not_applicable(struct ether_addr *ret_bssid) {
        *ret_bssid = {};
        return 0;
}

} // namespace

int wifi_get_interface(vx_netlink *genl, int ifindex, int *ret_iftype, char **ret_ssid) {
        assert_se(genl);
        assert_se(ifindex > 0);

        OwnedNetlinkMessage m, reply;
        if (int r = vx_genl_message_new(genl, "nl80211", NL80211_CMD_GET_INTERFACE, m.put()); r < 0)
                return log_debug_errno(r, "Failed to create generic netlink message: %m");
        if (int r = vx_netlink_message_append_u32(m.get(), NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex)); r < 0)
                return log_debug_errno(r, "Could not append NL80211_ATTR_IFINDEX attribute: %m");

        int r = vx_netlink_call(genl, m.get(), 0, reply.put());
        if (r == -ENODEV) {
                log_debug_errno(r,
                                "Failed to request information about wifi interface %d. The device doesn't seem to "
                                "have nl80211 interface. Ignoring.",
                                ifindex);
                return interface_not_applicable(ret_iftype, ret_ssid);
        }
        if (r < 0)
                return log_debug_errno(r, "Failed to request information about wifi interface %d: %m", ifindex);
        if (!reply) {
                log_debug("No reply received to request for information about wifi interface %d, ignoring.", ifindex);
                return interface_not_applicable(ret_iftype, ret_ssid);
        }

        if (r = vx_netlink_message_get_errno(reply.get()); r < 0)
                return log_debug_errno(r, "Failed to get information about wifi interface %d: %m", ifindex);
        if (r = reply_is_nl80211(genl, reply.get()); r <= 0)
                return r < 0 ? r : interface_not_applicable(ret_iftype, ret_ssid);

        uint32_t iftype;
        if (r = vx_netlink_message_read_u32(reply.get(), NL80211_ATTR_IFTYPE, &iftype); r < 0)
                return log_debug_errno(r, "Failed to get NL80211_ATTR_IFTYPE attribute: %m");
        OwnedStr ssid;
        if (r = reply_read_ssid(reply.get(), ssid.put()); r < 0)
                return r;

        if (ret_iftype)
                *ret_iftype = static_cast<int>(iftype);
        if (ret_ssid)
                *ret_ssid = TAKE_PTR(ssid);
        return 1;
}

int wifi_get_station(vx_netlink *genl, int ifindex, struct ether_addr *ret_bssid) {
        assert_se(genl);
        assert_se(ifindex > 0);
        assert_se(ret_bssid);

        OwnedNetlinkMessage m, reply;
        if (int r = vx_genl_message_new(genl, "nl80211", NL80211_CMD_GET_STATION, m.put()); r < 0)
                return log_debug_errno(r, "Failed to create generic netlink message: %m");
        if (int r = vx_netlink_message_set_flags(m.get(), NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP); r < 0)
                return log_debug_errno(r, "Failed to set dump flag: %m");
        if (int r = vx_netlink_message_append_u32(m.get(), NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex)); r < 0)
                return log_debug_errno(r, "Could not append NL80211_ATTR_IFINDEX attribute: %m");

        // A dump: only its first part is looked at.
        int r = vx_netlink_call(genl, m.get(), 0, reply.put());
        if (r < 0)
                return log_debug_errno(r, "Failed to request information about wifi station: %m");
        if (!reply) {
                log_debug("No reply received to request for information about wifi station, ignoring.");
                return station_not_applicable(ret_bssid);
        }

        if (r = vx_netlink_message_get_errno(reply.get()); r < 0)
                return log_debug_errno(r, "Failed to get information about wifi station: %m");
        if (r = reply_is_nl80211(genl, reply.get()); r <= 0)
                return r < 0 ? r : station_not_applicable(ret_bssid);

        struct ether_addr bssid;
        r = vx_netlink_message_read_ether_addr(reply.get(), NL80211_ATTR_MAC, &bssid);
        if (r == -ENODATA)
                return station_not_applicable(ret_bssid);
        if (r < 0)
                return log_debug_errno(r, "Failed to get NL80211_ATTR_MAC attribute: %m");
        *ret_bssid = bssid;
        return 1;
}

const char *nl80211_cmd_to_string(int cmd) {
        if (cmd < 0 || static_cast<size_t>(cmd) >= nl80211_cmd_table.size())
                return nullptr;
        return nl80211_cmd_table[cmd];
}

namespace {

// Index = NL80211_IFTYPE_*; 0 is unspecified.
constexpr const char *const nl80211_iftype_table[] = {
        nullptr,      "ad-hoc",     "station", "ap",         "ap-vlan", "wds", "monitor",
        "mesh-point", "p2p-client", "p2p-go",  "p2p-device", "ocb",     "nan",
};
static_assert(ELEMENTSOF(nl80211_iftype_table) == NL80211_IFTYPE_NAN + 1 && NL80211_IFTYPE_STATION == 2 &&
              NL80211_IFTYPE_MESH_POINT == 7 && NL80211_IFTYPE_P2P_DEVICE == 10);

} // namespace

DEFINE_STRING_TABLE_LOOKUP(nl80211_iftype, int, nl80211_iftype_table)
