// Fuzz target for [SR-IOV] sections: lines "N Key=value" assign a key in the section at line N.
#include <linux/rtnetlink.h>
#include <stdint.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "log.h"
#include "sr-iov.h"
#include "vexmora/vx-netlink.h"

namespace {

// Turns input lines into calls of the SR-IOV config parsers, drops the invalid sections and
// asserts what is left. The table pairs a key name with its parser, and the line loop looks keys
// up in it. All parser calls of a run share one map, so several lines can fill the same section.
// The drop has to come before the final checks, which hold only for sections that pass it. The
// netlink connection outlives the run; the map does not.
struct Key {
        const char *name;
        ConfigParserCallback parse;
};

constexpr Key kKeys[] = {
        {"VirtualFunction", config_parse_sr_iov_uint32},
        {"VLANId", config_parse_sr_iov_uint32},
        {"QualityOfService", config_parse_sr_iov_uint32},
        {"VLANProtocol", config_parse_sr_iov_vlan_proto},
        {"LinkState", config_parse_sr_iov_link_state},
        {"MACSpoofCheck", config_parse_sr_iov_boolean},
        {"QueryReceiveSideScaling", config_parse_sr_iov_boolean},
        {"Trust", config_parse_sr_iov_boolean},
        {"MACAddress", config_parse_sr_iov_mac},
};

} // namespace

// What survives the drop has one section per VF, VF numbers below the limit and a VLAN id in range, and
// makes a link request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);
        if (text.find('\0') != std::string::npos)
                return 0;

        OrderedHashmap *map = nullptr;
        std::istringstream lines(text);
        unsigned line = 0;
        for (std::string l; std::getline(lines, l);) {
                line++;
                size_t sp = l.find(' '), eq = l.find('=');
                // Both separators must be there, space first, or the key length below would wrap
                // around. In "3 Trust=yes" they sit at 1 and 7, so the key is the 5 characters
                // from 2.
                if (sp == std::string::npos || eq == std::string::npos || eq < sp)
                        continue;
                // The first byte picks one of sections 1 to 8: '0' is 48 and gives 1, '7' gives 8,
                // '8' gives 1 again.
                unsigned section = static_cast<unsigned char>(l[0]) % 8 + 1;
                std::string key = l.substr(sp + 1, eq - sp - 1), value = l.substr(eq + 1);
                // Unknown keys match nothing and are ignored; a known key must not fail, however
                // bad its value.
                for (const Key &k : kKeys)
                        if (key == k.name)
                                assert_se(k.parse(nullptr, "fuzz", line, "SR-IOV", section, k.name, 0, value.c_str(),
                                                  &map, nullptr) >= 0);
        }

        assert_se(sr_iov_drop_invalid_sections(UINT32_MAX, map) == 0);
        std::set<uint32_t> vfs;
        // One connection for every input: it only builds messages.
        static vx_netlink *rtnl = nullptr;
        // Runs once per process, so a failed open turns the message checks off for later inputs
        // too.
        static bool have_rtnl = vx_netlink_open(&rtnl) >= 0;
        for (SRIOV *s : hashmap_values<SRIOV *>(map)) {
                assert_se(!s->section->invalid);
                assert_se(s->vf < SR_IOV_VF_MAX);
                assert_se(vfs.insert(s->vf).second);
                assert_se(s->vlan <= 4095);
                if (have_rtnl) {
                        vx_netlink_message *m = nullptr;
                        assert_se(vx_rtnl_message_new_link(rtnl, &m, RTM_SETLINK, 1) >= 0);
                        assert_se(sr_iov_set_netlink_message(s, m) == 0);
                        vx_netlink_message_unref(m);
                }
        }
        hashmap_free(map);
        return 0;
}
