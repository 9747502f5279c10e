// Wireless queries against a stand-in for the kernel's nl80211 family (this machine has none): interface
// types and SSIDs, the station dump, answers of another family and errors; the command names.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/ethernet.h>
#include <string.h>

#include <functional>
#include <optional>
#include <string>

#include "netlink-internal.h"
#include "netlink-socket.h"
#include "ordered-set.h"
#include "poisoned.h"
#include "sandbox.h"
#include "wifi-util.h"

namespace {

using vxtest::NetlinkBuilder;
using vxtest::NetlinkBytes;

constexpr uint16_t kNl80211Id = 0x1c;

// A generic-netlink connection whose kernel is a stand-in that knows nl80211 as family kNl80211Id.
struct Wifi {
        vx_netlink *genl;
        vxtest::NetlinkStandIn &kernel;

        uint32_t port() const { return genl->sockaddr.nl.nl_pid; }
        // The serial of the connection's next request: nothing is pending, so none is skipped.
        uint32_t next(uint32_t ahead = 0) const { return genl->serial + ahead; }

        // Returns the builder rather than bytes, so that callers can chain attributes behind the
        // generic-netlink header. The serial is read at this moment: build the message after the
        // previous request has gone out and before the one it answers.
        NetlinkBuilder message(uint16_t type, uint8_t cmd, uint16_t flags = 0, uint32_t ahead = 0) const {
                struct genlmsghdr g = {.cmd = cmd, .version = 1, .reserved = 0};
                NetlinkBuilder b(type, flags, next(ahead), port());
                b.fixed(&g, sizeof(g));
                return b;
        }
        // Takes a negative errno such as -ENODEV, the sign the netlink protocol uses. The embedded
        // copy of the request header stays zeroed.
        NetlinkBytes error(int error) const {
                struct nlmsgerr e = {.error = error, .msg = {}};
                return NetlinkBuilder(NLMSG_ERROR, 0, next(), port()).fixed(&e, sizeof(e)).bytes();
        }
        // The end marker of a multipart answer; its payload is an int status, where zero means
        // that the dump succeeded.
        NetlinkBytes done() const {
                int zero = 0;
                return NetlinkBuilder(NLMSG_DONE, NLM_F_MULTI, next(), port()).fixed(&zero, sizeof(zero)).bytes();
        }
};

// The ahead argument allows several answers to be queued before the first request is sent: 0
// matches the next request and 1 the one after it.
NetlinkBytes family_answer(const Wifi &w, const char *name, uint16_t id, uint32_t ahead) {
        return w.message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 0, ahead)
                .u16(CTRL_ATTR_FAMILY_ID, id)
                .string(CTRL_ATTR_FAMILY_NAME, name)
                .u32(CTRL_ATTR_VERSION, 1)
                .u32(CTRL_ATTR_HDRSIZE, 0)
                .bytes();
}

// The ASSERT macros return from the lambda they stand in, so a failed setup step ends the
// sandboxed function before the body is reached.
void with_wifi(const std::function<void(Wifi &)> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                OwnedNetlink genl;
                ASSERT_EQ(vx_genl_socket_open(genl.put()), 0);
                vxtest::NetlinkStandIn kernel(genl.get());
                Wifi w{genl.get(), kernel};

                // The controller itself, then nl80211, resolved through the stand-in.
                kernel.answer(family_answer(w, "nlctrl", GENL_ID_CTRL, 0));
                // Queued with serial + 1 because the lookup of the controller takes the current
                // serial first.
                kernel.answer(family_answer(w, "nl80211", kNl80211Id, 1));
                OwnedNetlinkMessage m;
                // Creating the message is what triggers the two lookups; the message itself is
                // never sent. Doing this up front leaves one request per query for the tests to
                // find, and the size check below also takes the two lookups out of the written
                // list.
                ASSERT_EQ(vx_genl_message_new(genl.get(), "nl80211", NL80211_CMD_GET_INTERFACE, m.put()), 0);
                ASSERT_EQ(kernel.written().size(), 2U);
                body(w);
        }));
}

// The one request the connection wrote: its header, command and NL80211_ATTR_IFINDEX.
struct Request {
        struct nlmsghdr hdr;
        uint8_t cmd;
        // Empty when the request has no such attribute or has one whose payload is not four bytes,
        // so comparing it with a number then fails.
        std::optional<uint32_t> ifindex;
};

Request written_request(vxtest::NetlinkStandIn &kernel) {
        std::vector<NetlinkBytes> written = kernel.written();
        EXPECT_EQ(written.size(), 1U);
        Request r = {};
        // Header and command need 16 + 4 = 20 bytes; anything shorter yields the zeroed Request,
        // which fails the callers' comparisons instead of reading past the buffer.
        if (written.empty() || written[0].size() < NLMSG_LENGTH(GENL_HDRLEN))
                return r;
        const NetlinkBytes &d = written[0];
        memcpy(&r.hdr, d.data(), sizeof(r.hdr));
        // The command is the first byte of the generic-netlink header, directly behind the 16-byte
        // netlink header.
        r.cmd = d[NLMSG_HDRLEN];
        for (size_t at = NLMSG_LENGTH(GENL_HDRLEN); at + NLA_HDRLEN <= d.size();) {
                struct nlattr a;
                memcpy(&a, d.data() + at, sizeof(a));
                // A length below the attribute header's own four bytes is malformed, and a length
                // of 0 would keep the loop at the same offset forever.
                if (a.nla_len < NLA_HDRLEN)
                        break;
                if (a.nla_type == NL80211_ATTR_IFINDEX && a.nla_len == NLA_HDRLEN + sizeof(uint32_t)) {
                        uint32_t v;
                        memcpy(&v, d.data() + at + NLA_HDRLEN, sizeof(v));
                        r.ifindex = v;
                }
                // Attributes start on four-byte boundaries while nla_len excludes the padding: a
                // length of 10 moves the offset by 12.
                at += NLA_ALIGN(a.nla_len);
        }
        return r;
}

TEST(WifiGetInterface, AnswersOfTheStandIn) {
        with_wifi([](Wifi &w) {
                // The initializer fills the rest of the array with zeros, so sizeof gives 32, the
                // longest SSID allowed, with the first NUL at index 3.
                const char ssid_with_nul[32] = "vex\0net";
                // The answers are functions and not ready-made bytes because each query uses up a
                // serial; a message built with the table would match the first round only.
                const struct {
                        const char *what;
                        std::function<NetlinkBytes()> answer;
                        int result;
                        int iftype;
                        const char *ssid;
                } cases[] = {
                        {"station with an SSID",
                         [&] {
                                 // The SSID travels as six bytes without a terminator, yet the
                                 // result has to be a proper C string.
                                 return w.message(kNl80211Id, NL80211_CMD_NEW_INTERFACE)
                                         .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)
                                         .attribute(NL80211_ATTR_SSID, "vexnet", 6)
                                         .bytes();
                         },
                         1, NL80211_IFTYPE_STATION, "vexnet"},
                        {"no SSID",
                         [&] {
                                 return w.message(kNl80211Id, NL80211_CMD_NEW_INTERFACE)
                                         .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP)
                                         .bytes();
                         },
                         1, NL80211_IFTYPE_AP, nullptr},
                        {"32 bytes with a NUL inside",
                         [&] {
                                 // An SSID that a C string cannot hold is reported as NULL, but
                                 // the query still succeeds and delivers the type.
                                 return w.message(kNl80211Id, NL80211_CMD_NEW_INTERFACE)
                                         .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)
                                         .attribute(NL80211_ATTR_SSID, ssid_with_nul, sizeof(ssid_with_nul))
                                         .bytes();
                         },
                         1, NL80211_IFTYPE_STATION, nullptr},
                        {"empty SSID",
                         [&] {
                                 // A zero-length SSID comes back as NULL, not as an empty string.
                                 return w.message(kNl80211Id, NL80211_CMD_NEW_INTERFACE)
                                         .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR)
                                         .attribute(NL80211_ATTR_SSID, "", 0)
                                         .bytes();
                         },
                         1, NL80211_IFTYPE_MONITOR, nullptr},
                        {"answer of another family",
                         [&] {
                                 // The payload would pass for a station interface, so the message
                                 // type alone must make the query ignore it.
                                 return w.message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY)
                                         .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)
                                         .bytes();
                         },
                         0, 0, nullptr},
                        {"interface without nl80211", [&] { return w.error(-ENODEV); }, 0, 0, nullptr},
                        {"no answer but the end of a dump", [&] { return w.done(); }, 0, 0, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        w.kernel.answer(c.answer());
                        // Neither start value is an expected result, so the checks also prove that
                        // both outputs were written, even where the query finds nothing and
                        // returns 0.
                        int iftype = -1;
                        char *ssid = reinterpret_cast<char *>(0x1);
                        EXPECT_EQ(wifi_get_interface(w.genl, 3, &iftype, &ssid), c.result);
                        EXPECT_EQ(iftype, c.iftype);
                        if (c.ssid) {
                                EXPECT_STREQ(ssid, c.ssid);
                        } else {
                                EXPECT_EQ(ssid, nullptr);
                        }
                        // The marker was never allocated and must not reach free(); it is still
                        // here if the query left the output alone.
                        if (ssid != reinterpret_cast<char *>(0x1))
                                free(ssid);

                        Request r = written_request(w.kernel);
                        EXPECT_EQ(r.hdr.nlmsg_type, kNl80211Id);
                        // One interface is asked for by index, so the dump flag must be absent.
                        EXPECT_EQ(r.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
                        EXPECT_EQ(r.cmd, NL80211_CMD_GET_INTERFACE);
                        EXPECT_EQ(r.ifindex, 3U);
                }
        });
}

TEST(WifiGetInterface, FailuresLeaveTheOutputs) {
        with_wifi([](Wifi &w) {
                const struct {
                        const char *what;
                        std::function<NetlinkBytes()> answer;
                        int result;
                } cases[] = {
                        {"refused", [&] { return w.error(-EPERM); }, -EPERM},
                        {"no type",
                         [&] {
                                 return w.message(kNl80211Id, NL80211_CMD_NEW_INTERFACE)
                                         .attribute(NL80211_ATTR_SSID, "vexnet", 6)
                                         .bytes();
                         },
                         -ENODATA},
                        {"type cut short",
                         [&] {
                                 // Two bytes where the type needs four: the attribute is present
                                 // but unreadable, which gives -EIO, whereas a missing one gives
                                 // -ENODATA.
                                 uint16_t two = 2;
                                 return w.message(kNl80211Id, NL80211_CMD_NEW_INTERFACE)
                                         .attribute(NL80211_ATTR_IFTYPE, &two, sizeof(two))
                                         .bytes();
                         },
                         -EIO},
                };
                // Each round ends by emptying the list of written requests, though this test does
                // not look at them.
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        w.kernel.answer(c.answer());
                        vxtest::Poisoned<int> iftype;
                        vxtest::Poisoned<char *, free> ssid;
                        EXPECT_EQ(wifi_get_interface(w.genl, 3, iftype.put(), ssid.put()), c.result);
                        EXPECT_TRUE(iftype.untouched());
                        EXPECT_TRUE(ssid.untouched());
                        (void) w.kernel.written();
                }

                // Either output may be left out.
                w.kernel.answer(w.message(kNl80211Id, NL80211_CMD_NEW_INTERFACE)
                                        .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)
                                        .attribute(NL80211_ATTR_SSID, "vexnet", 6)
                                        .bytes());
                EXPECT_EQ(wifi_get_interface(w.genl, 3, nullptr, nullptr), 1);
        });
}

// One part of a multipart dump, which done() has to close. A null mac leaves the address attribute
// out.
NetlinkBuilder station(const Wifi &w, const struct ether_addr *mac) {
        NetlinkBuilder b = w.message(kNl80211Id, NL80211_CMD_NEW_STATION, NLM_F_MULTI);
        b.u32(NL80211_ATTR_IFINDEX, 3);
        if (mac)
                b.attribute(NL80211_ATTR_MAC, mac, sizeof(*mac));
        return b;
}

TEST(WifiGetStation, FirstStationOfTheDump) {
        with_wifi([](Wifi &w) {
                const struct ether_addr first = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
                                        second = {{0x02, 0x66, 0x77, 0x88, 0x99, 0xaa}}, zero = {};
                const struct {
                        const char *what;
                        std::function<NetlinkBytes()> answer;
                        int result;
                        struct ether_addr bssid;
                } cases[] = {
                        {"two stations",
                         [&] {
                                 // Parts and end marker can share one buffer and one serial, since
                                 // building them sends nothing and the serial stays put.
                                 NetlinkBytes d;
                                 station(w, &first).append_to(d);
                                 station(w, &second).append_to(d);
                                 NetlinkBytes end = w.done();
                                 d.insert(d.end(), end.begin(), end.end());
                                 return d;
                         },
                         1, first},
                        {"empty dump", [&] { return w.done(); }, 0, zero},
                        {"station without address",
                         [&] {
                                 // A station that lacks an address counts as no station: the
                                 // result is 0 and the address is zeroed.
                                 NetlinkBytes d;
                                 station(w, nullptr).append_to(d);
                                 NetlinkBytes end = w.done();
                                 d.insert(d.end(), end.begin(), end.end());
                                 return d;
                         },
                         0, zero},
                        {"answer of another family",
                         [&] {
                                 return NetlinkBytes(
                                         w.message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY).u32(CTRL_ATTR_VERSION, 1).bytes());
                         },
                         0, zero},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        w.kernel.answer(c.answer());
                        struct ether_addr bssid;
                        // The fill differs from every expected address, so the zero address in the
                        // cases without a station must have been written by the query.
                        memset(&bssid, 0xa5, sizeof(bssid));
                        EXPECT_EQ(wifi_get_station(w.genl, 3, &bssid), c.result);
                        EXPECT_EQ(memcmp(&bssid, &c.bssid, sizeof(bssid)), 0);

                        Request r = written_request(w.kernel);
                        EXPECT_EQ(r.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
                        EXPECT_EQ(r.cmd, NL80211_CMD_GET_STATION);
                        EXPECT_EQ(r.ifindex, 3U);
                        // Though only the first station is returned, the remaining parts must not
                        // stay queued on the connection.
                        EXPECT_TRUE(ordered_set_isempty(w.genl->rqueue)) << "the dump was taken whole";
                }

                // Here -ENODEV is passed on as an error, unlike in the interface query, which
                // turns it into 0.
                w.kernel.answer(w.error(-ENODEV));
                vxtest::Poisoned<struct ether_addr> bssid;
                EXPECT_EQ(wifi_get_station(w.genl, 3, bssid.put()), -ENODEV);
                EXPECT_TRUE(bssid.untouched());
        });
}

TEST(Nl80211CmdToString, Names) {
        const struct {
                int cmd;
                const char *name;
        } cases[] = {
                {-1, nullptr},
                {0, nullptr},
                {NL80211_CMD_GET_WIPHY, "get_wiphy"},
                {NL80211_CMD_GET_INTERFACE, "get_interface"},
                {NL80211_CMD_START_AP, "start_ap"},
                {NL80211_CMD_FRAME, "frame"},
                {NL80211_CMD_COLOR_CHANGE_COMPLETED, "color_change_completed"},
                {146, nullptr},
                {155, nullptr},
                {156, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.cmd);
                // EXPECT_STREQ treats two null pointers as equal, so the rows without a name need
                // no branch of their own.
                EXPECT_STREQ(nl80211_cmd_to_string(c.cmd), c.name);
        }
        // Rules out gaps between the first and last named command; together with the row for 146
        // it pins where the table ends, so a newly named command means changing both.
        for (int cmd = 1; cmd <= 145; cmd++)
                EXPECT_NE(nl80211_cmd_to_string(cmd), nullptr) << cmd;
}

TEST(Nl80211Names, InterfaceTypes) {
        const struct {
                int type;
                const char *name;
        } cases[] = {
                {-1, nullptr},
                {0, nullptr},
                {NL80211_IFTYPE_ADHOC, "ad-hoc"},
                {NL80211_IFTYPE_STATION, "station"},
                {NL80211_IFTYPE_AP_VLAN, "ap-vlan"},
                {NL80211_IFTYPE_MESH_POINT, "mesh-point"},
                {NL80211_IFTYPE_P2P_DEVICE, "p2p-device"},
                {NL80211_IFTYPE_NAN, "nan"},
                {13, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.type);
                EXPECT_STREQ(nl80211_iftype_to_string(c.type), c.name);
                // Only named types can make the way back from string to number; a null name is
                // checked separately below.
                if (c.name) {
                        EXPECT_EQ(nl80211_iftype_from_string(c.name), c.type);
                }
        }
        // Pins the number itself, and 13 in the table is the first value past it.
        EXPECT_EQ(nl80211_iftype_from_string("nan"), 12);
        // Type 0 has no name in either direction, and the next line shows that matching is
        // case-sensitive.
        EXPECT_EQ(nl80211_iftype_from_string("unspecified"), -EINVAL);
        EXPECT_EQ(nl80211_iftype_from_string("Station"), -EINVAL);
        EXPECT_EQ(nl80211_iftype_from_string(nullptr), -EINVAL);
}

} // namespace
