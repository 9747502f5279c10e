// SR-IOV sections: the key parsers and what they log, the drop of unusable sections, the bytes of the VF
// attributes of a link request, and the number of VFs on a made-up sysfs device, with a write the
// kernel refuses as busy.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fake-sysfs.h"
#include "fd-util.h"
#include "files.h"
#include "log-listeners.h"
#include "netlink-internal.h"
#include "poisoned.h"
#include "seccomp-fault.h"
#include "sr-iov.h"

namespace {

using vxtest::JournalListener;

struct Assignment {
        unsigned section_line, line;
        ConfigParserCallback parse;
        const char *lvalue, *rvalue;
};

void assign(OrderedHashmap **map, const std::vector<Assignment> &assignments) {
        for (const auto &a : assignments)
                EXPECT_GE(a.parse(nullptr, "vf.network", a.line, "SR-IOV", a.section_line, a.lvalue, 0, a.rvalue, map,
                                  nullptr),
                          0)
                        << a.lvalue << "=" << a.rvalue;
}

SRIOV *record_at(OrderedHashmap *map, unsigned line) {
        for (SRIOV *s : hashmap_values<SRIOV *>(map))
                if (s->section->line == line)
                        return s;
        return nullptr;
}

std::vector<unsigned> lines_of(OrderedHashmap *map) {
        std::vector<unsigned> v;
        for (SRIOV *s : hashmap_values<SRIOV *>(map))
                v.push_back(s->section->line);
        return v;
}

TEST(SrIov, NewStaticFindsTheSection) {
        OwnedOrderedHashmap map;
        SRIOV *a = nullptr, *b = nullptr, *c = nullptr;
        ASSERT_EQ(sr_iov_new_static(inout(map), "vf.network", 4, &a), 0);
        ASSERT_EQ(sr_iov_new_static(inout(map), "vf.network", 4, &b), 0);
        ASSERT_EQ(sr_iov_new_static(inout(map), "other.network", 4, &c), 0);
        EXPECT_EQ(a, b);
        EXPECT_NE(a, c);
        EXPECT_EQ(ordered_hashmap_size(map.get()), 2U);
        EXPECT_EQ(a->vf, UINT32_MAX);
        EXPECT_EQ(a->vlan, 0U);
        EXPECT_EQ(a->qos, 0U);
        EXPECT_EQ(a->vlan_proto, ETH_P_8021Q);
        EXPECT_EQ(a->vf_spoof_check_setting, -1);
        EXPECT_EQ(a->query_rss, -1);
        EXPECT_EQ(a->trust, -1);
        EXPECT_EQ(a->link_state, -EINVAL);
        EXPECT_EQ(a->sr_iov_by_section, map.get());

        // A record takes itself out of its map.
        sr_iov_free(c);
        EXPECT_EQ(ordered_hashmap_size(map.get()), 1U);
        sr_iov_free(nullptr);
}

TEST(SrIov, KeysAndWhatTheyLog) {
        vxtest::with_journal([](JournalListener &journal) {
                OwnedOrderedHashmap map;
                assign(inout(map), {
                                           {1, 2, config_parse_sr_iov_uint32, "VirtualFunction", "2147483646"},
                                           {1, 3, config_parse_sr_iov_uint32, "VLANId", "4095"},
                                           {1, 4, config_parse_sr_iov_uint32, "QualityOfService", "4294967295"},
                                           {1, 5, config_parse_sr_iov_vlan_proto, "VLANProtocol", "802.1ad"},
                                           {1, 6, config_parse_sr_iov_link_state, "LinkState", "auto"},
                                           {1, 7, config_parse_sr_iov_boolean, "MACSpoofCheck", "yes"},
                                           {1, 8, config_parse_sr_iov_boolean, "QueryReceiveSideScaling", "no"},
                                           {1, 9, config_parse_sr_iov_boolean, "Trust", "1"},
                                           {1, 10, config_parse_sr_iov_mac, "MACAddress", "02:00:00:00:00:07"},
                                   });
                EXPECT_TRUE(vxtest::logged(journal, nullptr));
                SRIOV *s = record_at(map.get(), 1);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->vf, 2147483646U);
                EXPECT_EQ(s->vlan, 4095U);
                EXPECT_EQ(s->qos, UINT32_MAX);
                EXPECT_EQ(s->vlan_proto, ETH_P_8021AD);
                EXPECT_EQ(s->link_state, IFLA_VF_LINK_STATE_AUTO);
                EXPECT_EQ(s->vf_spoof_check_setting, 1);
                EXPECT_EQ(s->query_rss, 0);
                EXPECT_EQ(s->trust, 1);
                EXPECT_EQ(s->mac.ether_addr_octet[5], 7);
                EXPECT_FALSE(s->section->invalid);

                // Empty values reset, and are always accepted.
                assign(inout(map), {
                                           {1, 11, config_parse_sr_iov_uint32, "VLANId", ""},
                                           {1, 12, config_parse_sr_iov_vlan_proto, "VLANProtocol", ""},
                                           {1, 13, config_parse_sr_iov_link_state, "LinkState", ""},
                                           {1, 14, config_parse_sr_iov_boolean, "Trust", ""},
                                           {1, 15, config_parse_sr_iov_mac, "MACAddress", ""},
                                           {1, 16, config_parse_sr_iov_link_state, "LinkState", "off"},
                                   });
                EXPECT_EQ(s->vlan, 0U);
                EXPECT_EQ(s->vlan_proto, ETH_P_8021Q);
                EXPECT_EQ(s->trust, -1);
                EXPECT_EQ(s->mac.ether_addr_octet[5], 0);
                EXPECT_EQ(s->link_state, IFLA_VF_LINK_STATE_DISABLE);
                EXPECT_FALSE(s->section->invalid);
                EXPECT_TRUE(vxtest::logged(journal, nullptr));

                // Each bad value is warned about and invalidates its own section only.
                const struct {
                        Assignment a;
                        const char *message;
                } bad[] = {
                        {{20, 21, config_parse_sr_iov_uint32, "VirtualFunction", "2147483647"},
                         "vf.network:21: Invalid SR-IOV virtual function: 2147483647"},
                        {{30, 31, config_parse_sr_iov_uint32, "VLANId", "0"},
                         "vf.network:31: Invalid SR-IOV VLANId: 0"},
                        {{40, 41, config_parse_sr_iov_uint32, "QualityOfService", "high"},
                         "vf.network:41: Failed to parse SR-IOV 'QualityOfService=', ignoring assignment: high"},
                        {{50, 51, config_parse_sr_iov_vlan_proto, "VLANProtocol", "802.1x"},
                         "vf.network:51: Invalid SR-IOV 'VLANProtocol=', ignoring assignment: 802.1x"},
                        {{60, 61, config_parse_sr_iov_link_state, "LinkState", "maybe"},
                         "vf.network:61: Failed to parse SR-IOV 'LinkState=', ignoring assignment: maybe"},
                        {{70, 71, config_parse_sr_iov_boolean, "Trust", "perhaps"},
                         "vf.network:71: Failed to parse 'Trust=', ignoring: perhaps"},
                        {{80, 81, config_parse_sr_iov_mac, "MACAddress", "02:00"},
                         "vf.network:81: Failed to parse SR-IOV 'MACAddress=', ignoring assignment: 02:00"},
                };
                for (const auto &b : bad) {
                        SCOPED_TRACE(b.message);
                        assign(inout(map), {b.a});
                        EXPECT_TRUE(
                                vxtest::logged(journal, b.message, {{"PRIORITY", "4"}, {"CONFIG_FILE", "vf.network"}}));
                        SRIOV *r = record_at(map.get(), b.a.section_line);
                        ASSERT_NE(r, nullptr);
                        EXPECT_TRUE(r->section->invalid);
                }
                EXPECT_FALSE(s->section->invalid);
        });
}

TEST(SrIov, NumberOfVfsSetting) {
        vxtest::with_journal([](JournalListener &journal) {
                const struct {
                        const char *rvalue;
                        uint32_t after;
                        const char *message;
                } cases[] = {
                        {"8", 8, nullptr},
                        {"2147483647", 2147483647, nullptr},
                        {"", UINT32_MAX, nullptr},
                        {"2147483648", 5,
                         "vf.network:3: The number of SR-IOV virtual functions is too large. It must be equal to or "
                         "smaller than 2147483647. Ignoring assignment: 2147483648"},
                        {"some", 5, "vf.network:3: Failed to parse SR-IOVVirtualFunctions=, ignoring assignment: some"},
                };
                for (const auto &c : cases) {
                        uint32_t n = 5;
                        config_parse_sr_iov_num_vfs(nullptr, "vf.network", 3, "Network", 1, "SR-IOVVirtualFunctions", 0,
                                                    c.rvalue, &n, nullptr);
                        EXPECT_EQ(n, c.after) << c.rvalue;
                        EXPECT_TRUE(vxtest::logged(journal, c.message));
                }
        });
}

TEST(SrIov, DropInvalidSections) {
        vxtest::with_journal([](JournalListener &journal) {
                OwnedOrderedHashmap map;
                assign(inout(map), {
                                           // A bad VLANId takes its section along, without a second message.
                                           {1, 2, config_parse_sr_iov_uint32, "VirtualFunction", "1"},
                                           {1, 3, config_parse_sr_iov_uint32, "VLANId", "5000"},
                                           // Two sections for VF 3: the later one wins.
                                           {10, 11, config_parse_sr_iov_uint32, "VirtualFunction", "3"},
                                           {10, 12, config_parse_sr_iov_boolean, "Trust", "yes"},
                                           {20, 21, config_parse_sr_iov_uint32, "VirtualFunction", "3"},
                                           {20, 22, config_parse_sr_iov_boolean, "Trust", "no"},
                                           {30, 31, config_parse_sr_iov_boolean, "Trust", "no"},
                                           {40, 41, config_parse_sr_iov_uint32, "VirtualFunction", "7"},
                                           {50, 51, config_parse_sr_iov_uint32, "VirtualFunction", "0"},
                                   });
                EXPECT_TRUE(vxtest::logged(journal, "vf.network:3: Invalid SR-IOV VLANId: 5000"));

                ASSERT_EQ(sr_iov_drop_invalid_sections(UINT32_MAX, map.get()), 0);
                EXPECT_EQ(lines_of(map.get()), (std::vector<unsigned>{20, 40, 50}));
                EXPECT_EQ(record_at(map.get(), 20)->trust, 0);
                EXPECT_EQ(vxtest::drain_messages(journal),
                          (std::vector<std::pair<std::string, std::string>>{
                                  {"4", "vf.network: Conflicting [SR-IOV] section is specified at line 20 and 10, "
                                        "dropping the [SR-IOV] section specified at line 10."},
                                  {"4", "vf.network: [SR-IOV] section without VirtualFunction= field configured. "
                                        "Ignoring [SR-IOV] section from line 30."},
                          }));

                ASSERT_EQ(sr_iov_drop_invalid_sections(4, map.get()), 0);
                EXPECT_EQ(lines_of(map.get()), (std::vector<unsigned>{20, 50}));
                EXPECT_TRUE(vxtest::logged(journal,
                                           "vf.network: VirtualFunction= must be smaller than the value specified in "
                                           "SR-IOVVirtualFunctions=. Ignoring [SR-IOV] section from line 40."));
        });
}

// The attributes of a link request after its fixed header.
std::vector<uint8_t> attributes_of(SRIOV *s) {
        OwnedNetlink rtnl;
        EXPECT_EQ(vx_netlink_open(rtnl.put()), 0);
        OwnedNetlinkMessage m;
        EXPECT_EQ(vx_rtnl_message_new_link(rtnl.get(), m.put(), RTM_SETLINK, 7), 0);
        EXPECT_EQ(sr_iov_set_netlink_message(s, m.get()), 0);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(m->hdr);
        size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct ifinfomsg));
        return std::vector<uint8_t>(p + start, p + m->hdr->nlmsg_len);
}

// Little-endian host, as the attribute headers and the host-order fields are.
std::vector<uint8_t> le16(uint16_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
std::vector<uint8_t> le32(uint32_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto &p : parts)
                v.insert(v.end(), p.begin(), p.end());
        return v;
}
std::vector<uint8_t> attr(uint16_t type, const std::vector<uint8_t> &payload, bool nested = false) {
        return cat({le16(static_cast<uint16_t>(4 + payload.size())),
                    le16(static_cast<uint16_t>(type | (nested ? NLA_F_NESTED : 0))), payload});
}

TEST(SrIov, NetlinkAttributes) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        GTEST_SKIP() << "the expected bytes are written for a little-endian host";
#endif
        OwnedOrderedHashmap map;
        SRIOV *s;
        ASSERT_EQ(sr_iov_new_static(inout(map), "vf.network", 1, &s), 0);
        s->vf = 3;
        s->mac = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};

        // Only a MAC: one VF record with one attribute.
        std::vector<uint8_t> mac =
                attr(IFLA_VF_MAC, cat({le32(3), {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, std::vector<uint8_t>(26, 0)}));
        EXPECT_EQ(attributes_of(s), attr(IFLA_VFINFO_LIST, attr(IFLA_VF_INFO, mac, true), true));

        s->vf_spoof_check_setting = 1;
        s->query_rss = 0;
        s->trust = 1;
        s->link_state = IFLA_VF_LINK_STATE_DISABLE;
        s->vlan = 100;
        s->qos = 5;
        s->vlan_proto = ETH_P_8021AD;
        std::vector<uint8_t> vlan_info = cat({le32(3), le32(100), le32(5), {0x88, 0xa8, 0, 0}});
        std::vector<uint8_t> vf = cat({
                mac,
                attr(IFLA_VF_SPOOFCHK, cat({le32(3), le32(1)})),
                attr(IFLA_VF_RSS_QUERY_EN, cat({le32(3), le32(0)})),
                attr(IFLA_VF_TRUST, cat({le32(3), le32(1)})),
                attr(IFLA_VF_LINK_STATE, cat({le32(3), le32(IFLA_VF_LINK_STATE_DISABLE)})),
                attr(IFLA_VF_VLAN_LIST, attr(IFLA_VF_VLAN_INFO, vlan_info), true),
        });
        EXPECT_EQ(attributes_of(s), attr(IFLA_VFINFO_LIST, attr(IFLA_VF_INFO, vf, true), true));
}

constexpr char kPci[] = "/sys/devices/pci0000:00/0000:00:01.0";
constexpr char kNet[] = "/sys/devices/pci0000:00/0000:00:01.0/net/eth0";

// A network interface whose PCI device has the given SR-IOV attributes ("" for none).
OwnedDevice sr_iov_device(const std::string &numvfs, const std::string &totalvfs) {
        vxtest::make_device_dir(kPci, "PCI_SLOT_NAME=0000:00:01.0\n");
        vxtest::make_device_dir(kNet, "INTERFACE=eth0\nIFINDEX=2\n");
        std::filesystem::create_symlink("../../../0000:00:01.0", std::string(kNet) + "/device");
        if (!numvfs.empty())
                vxtest::write_file(std::string(kPci) + "/sriov_numvfs", numvfs);
        if (!totalvfs.empty())
                vxtest::write_file(std::string(kPci) + "/sriov_totalvfs", totalvfs);
        return vxtest::device_at(kNet);
}

std::string numvfs() {
        return vxtest::read_file(std::string(kPci) + "/sriov_numvfs");
}

TEST(SrIov, NumberOfVfsInSysfs) {
        const struct {
                const char *name;
                std::string numvfs, totalvfs;
                uint32_t request;
                std::vector<uint32_t> vfs; // of the records
                int r;
                std::string after;
        } cases[] = {
                {"as many as the records need", "2\n", "8\n", UINT32_MAX, {0, 5}, 0, "6\n"},
                {"never fewer than there are", "7\n", "8\n", UINT32_MAX, {0, 5}, 0, "7\n"},
                {"no records", "2\n", "8\n", UINT32_MAX, {}, 0, "2\n"},
                {"a configured number", "2\n", "8\n", 8, {0, 5}, 0, "8\n"},
                {"above the total", "2\n", "4\n", 8, {}, -ERANGE, "2\n"},
                {"no total to check", "2\n", "", 100, {}, 0, "100\n"},
                {"none", "2\n", "4\n", 0, {}, 0, "0\n"},
                {"none on a device without SR-IOV", "", "", 0, {}, 0, ""},
                {"some on a device without SR-IOV", "", "", 3, {}, -ENOENT, ""},
                {"a total that is no number", "2\n", "many\n", 3, {}, -EINVAL, "2\n"},
        };
        for (const auto &c : cases)
                vxtest::with_fake_sysfs([&] {
                        SCOPED_TRACE(c.name);
                        OwnedDevice d = sr_iov_device(c.numvfs, c.totalvfs);
                        ASSERT_TRUE(d);
                        OwnedOrderedHashmap map;
                        for (uint32_t vf : c.vfs) {
                                SRIOV *s;
                                ASSERT_EQ(sr_iov_new_static(inout(map), "vf.network", vf + 1, &s), 0);
                                s->vf = vf;
                        }
                        EXPECT_EQ(sr_iov_set_num_vfs(d.get(), c.request, map.get()), c.r);
                        EXPECT_EQ(numvfs(), c.after);
                });

        vxtest::with_fake_sysfs([] {
                OwnedDevice d = sr_iov_device("3\n", "");
                uint32_t n = 0;
                EXPECT_EQ(sr_iov_get_num_vfs(d.get(), &n), 0);
                EXPECT_EQ(n, 3U);
        });
}

// The kernel answers a change of an existing number of VFs with EBUSY: the number goes through 0.
TEST(SrIov, BusyVfsAreResetFirst) {
        vxtest::with_fake_sysfs([] {
                OwnedDevice d = sr_iov_device("3\n", "");
                const std::string value = "1000000000\n";

                // Every write of the value's length is held for the thread, which refuses the first; a write to
                // the stop pipe ends it.
                int stop_pipe[2];
                ASSERT_EQ(pipe2(stop_pipe, O_CLOEXEC), 0);
                OwnedFd stop_rd(stop_pipe[0]), stop_wr(stop_pipe[1]);
                int start_pipe[2];
                ASSERT_EQ(pipe2(start_pipe, O_CLOEXEC), 0);
                OwnedFd start_rd(start_pipe[0]), start_wr(start_pipe[1]);
                std::vector<std::string> seen; // the attribute when each write came
                std::thread server([&] {
                        int listener;
                        if (read(start_rd.get(), &listener, sizeof(listener)) != sizeof(listener))
                                return;
                        for (bool stop = false; !stop;)
                                if (vxtest::serve_seccomp_call(listener, [&](const vxtest::SeccompCall &call) {
                                            if (static_cast<int>(call.args[0]) == stop_wr.get()) {
                                                    stop = true;
                                                    return vxtest::kSeccompCallContinue;
                                            }
                                            seen.push_back(numvfs());
                                            return seen.size() == 1 ? int64_t{-EBUSY} : vxtest::kSeccompCallContinue;
                                    }) < 0)
                                        return;
                });
                int listener = vxtest::install_seccomp_listener(SYS_write, 2, value.size());
                if (listener < 0) {
                        start_wr.reset();
                        server.join();
                        GTEST_SKIP() << "no seccomp listener: " << strerror(-listener);
                }
                OwnedFd l(listener);
                ASSERT_EQ(write(start_wr.get(), &listener, sizeof(listener)), static_cast<ssize_t>(sizeof(listener)));

                int r = sr_iov_set_num_vfs(d.get(), 1000000000, nullptr);
                ASSERT_EQ(write(stop_wr.get(), value.data(), value.size()), static_cast<ssize_t>(value.size()));
                server.join();

                EXPECT_EQ(r, 0);
                EXPECT_EQ(seen, (std::vector<std::string>{"3\n", "0\n"}));
                EXPECT_EQ(numvfs(), value);
        });
}

} // namespace
