// Interface names and link requests on links made by `ip` in a private network namespace, read back
// with `ip -j`; attribute buffers outside a message.
#include <gtest/gtest.h>

#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include <functional>
#include <string>

#include "alloc-util.h"
#include "files.h"
#include "netlink-internal.h"
#include "netlink-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "strv.h"

namespace {

void sh(const std::string &cmd) {
        // Standard error is joined to the output so that a failing command's complaint appears in
        // the test log. A fatal failure leaves only this helper, not the function that called it.
        int status;
        std::string out = vxtest::run_command(cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << cmd << ": " << out;
}

// A veth pair vxp0/vxp1 with the alternative name vxp0-alternative, in a sandbox's network namespace.
void with_link(const std::function<void(int ifindex)> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                // The pair is created afresh in each sandbox, so tests may rename or reconfigure
                // it without affecting one another.
                sh("ip link add vxp0 type veth peer name vxp1");
                sh("ip link property add dev vxp0 altname vxp0-alternative");
                // Zero means that no such link exists, hence the check before the body runs. The
                // index is passed on because, unlike the names, it stays the same when a test
                // renames the link.
                int ifindex = if_nametoindex("vxp0");
                ASSERT_GT(ifindex, 0);
                body(ifindex);
        }));
}

// One line of what `ip -j -d link show` says of the link, as a python expression over its record l.
std::string ip_link(const std::string &name, const std::string &expression) {
        // The expression is pasted between the parentheses of print, so one with commas prints
        // several values separated by spaces. The script is overwritten on each call.
        vxtest::write_file("/tmp/link.py",
                           "import json, sys\nl = json.load(sys.stdin)[0]\nprint(" + expression + ")\n");
        std::string out = vxtest::run_command("ip -j -d link show " + name + " | python3 /tmp/link.py");
        // Drops the newline that print adds. Output without a newline is returned whole, because
        // find then gives npos.
        return out.substr(0, out.find('\n'));
}

std::string joined(char **l) {
        // The joined string is allocated by strv_join; the owner frees it once the return value
        // has been copied from it.
        OwnedStr s{strv_join(l, ",")};
        return s.get();
}

// Each flag admits one way to read the text: as a main name, as an alternative name or as a
// number. A number counts as an index only if the flags allow it; otherwise it is looked up as a
// name and not found.
TEST(NetlinkUtil, ResolvesNamesAlternativeNamesAndNumbers) {
        with_link([](int ifindex) {
                std::string number = std::to_string(ifindex);
                struct {
                        const char *name;
                        ResolveIfnameFlag flags;
                        int result; // 1: the link's index
                } cases[] = {
                        {"vxp0", RESOLVE_IFNAME_MAIN, 1},
                        {"vxp0-alternative", RESOLVE_IFNAME_MAIN | RESOLVE_IFNAME_ALTERNATIVE, 1},
                        {"vxp0-alternative", RESOLVE_IFNAME_MAIN, -ENODEV},
                        {number.c_str(), _RESOLVE_IFNAME_ALL, 1},
                        {number.c_str(), RESOLVE_IFNAME_MAIN | RESOLVE_IFNAME_ALTERNATIVE, -ENODEV},
                        {"vxnone", _RESOLVE_IFNAME_ALL, -ENODEV},
                        {"4242", _RESOLVE_IFNAME_ALL, -ENODEV},
                };
                // Starts out null and is filled by the first call that needs a connection; later
                // cases reuse it.
                OwnedNetlink rtnl;
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
                        OwnedStr name;
                        OwnedStrv altnames;
                        int r = rtnl_resolve_ifname_full(inout(rtnl), c.flags, c.name, name.put(), altnames.put());
                        if (c.result < 0) {
                                EXPECT_EQ(r, c.result);
                                // On failure the name stays unset, so a caller has nothing to
                                // free.
                                EXPECT_EQ(name, nullptr);
                                continue;
                        }
                        EXPECT_EQ(r, ifindex);
                        // However the link was found, the output is its main name and the full
                        // list of alternative names.
                        EXPECT_STREQ(name.get(), "vxp0");
                        EXPECT_EQ(joined(altnames.get()), "vxp0-alternative");
                }
                EXPECT_NE(rtnl, nullptr) << "the connection is left for the caller";

                // Without a place to keep one, a connection lives for the call alone.
                EXPECT_EQ(rtnl_resolve_ifname_full(nullptr, RESOLVE_IFNAME_ALTERNATIVE, "vxp0-alternative", nullptr,
                                                   nullptr),
                          ifindex);
                OwnedStr name;
                // The reverse lookup also returns the index on success, not 0, so both functions
                // can be used alike.
                EXPECT_EQ(rtnl_get_ifname_full(nullptr, ifindex, name.put(), nullptr), ifindex);
                EXPECT_STREQ(name.get(), "vxp0");
                EXPECT_EQ(rtnl_get_ifname_full(nullptr, 4242, name.put(), nullptr), -ENODEV);
        });
}

// Main and alternative names share one namespace in the kernel, so a link cannot take a name it
// already holds as an alternative. That name has to be removed first, and the old main name can
// become an alternative only after the rename.
TEST(NetlinkUtil, RenamingToAnOwnAlternativeNameSwapsTheNames) {
        with_link([](int ifindex) {
                sh("ip link property add dev vxp0 altname vxalt0");
                OwnedNetlink rtnl;
                // The list holds the old main name twice and an invalid name. The duplicate and
                // "a/b" are dropped without an error, as the names read back below show.
                ASSERT_EQ(rtnl_set_link_name(inout(rtnl), ifindex, "vxalt0",
                                             STRV_MAKE("vxp0", "vxextra0", "vxp0", "a/b")),
                          0);
                EXPECT_EQ(ip_link("vxalt0", "l['ifname'], sorted(l['altnames'])"),
                          "vxalt0 ['vxextra0', 'vxp0', 'vxp0-alternative']");

                // The link is found by its alternative name. The result is 1 when the name changed
                // and 0 when the link already had it, as the next call shows.
                EXPECT_EQ(rtnl_rename_link(nullptr, "vxp0-alternative", "vxren0"), 1);
                EXPECT_EQ(rtnl_rename_link(nullptr, "vxren0", "vxren0"), 0);
                EXPECT_EQ(rtnl_rename_link(nullptr, "vxren0", "a/b"), -EINVAL);
                EXPECT_EQ(ip_link("vxren0", "l['ifindex']"), std::to_string(ifindex));

                // An empty name is an error, while a null name together with a null list means
                // that nothing is to be changed.
                EXPECT_EQ(rtnl_set_link_name(inout(rtnl), ifindex, "", STRV_MAKE("vxmore0")), -EINVAL);
                EXPECT_EQ(rtnl_set_link_name(inout(rtnl), ifindex, nullptr, nullptr), 0);
        });
}

// The alternative name is deleted before the rename is tried. If the rename then fails, the name
// has to be put back, or the link would have lost it for nothing.
TEST(NetlinkUtil, FailedRenameGivesBackTheAlternativeName) {
        with_link([](int ifindex) {
                sh("ip link property add dev vxp0 altname vxalt0");
                // The kernel takes any valid name: the rename request is the one 44-byte write of the sequence
                // (header, link header and the name), and it is refused.
                std::string failure = vxtest::in_fork([&] {
                        // Matches sendto by its length argument. For "vxalt0" that is 16 + 16 + 12
                        // = 44: the attribute is a 4-byte header and 7 bytes with the NUL, padded
                        // from 11 to 12. A name of another length could change the size and the
                        // fault would no longer hit. The filter cannot be removed from a process,
                        // so it is installed in a child.
                        FORK_CHECK(vxtest::install_seccomp_faults({{SYS_sendto, EBUSY, 2, UINT64_MAX, 44}}) == 0);
                        OwnedNetlink rtnl;
                        // The caller sees the error of the rename, although a further request was
                        // sent after it to restore the name.
                        FORK_CHECK(rtnl_set_link_name(inout(rtnl), ifindex, "vxalt0", nullptr) == -EBUSY);
                        return std::string();
                });
                // The child returns an empty string when its checks held, and otherwise a
                // description of the one that failed.
                EXPECT_EQ(failure, "");
                // The child shares the network namespace, so what it did to the link is visible
                // here.
                EXPECT_EQ(ip_link("vxp0", "l['ifname'], sorted(l['altnames'])"), "vxp0 ['vxalt0', 'vxp0-alternative']");
        });
}

TEST(NetlinkUtil, AlternativeNamesAreAddedAndDeleted) {
        with_link([](int ifindex) {
                OwnedNetlink rtnl;
                // Setting adds to the names already there and does not replace them:
                // vxp0-alternative is still listed at the end.
                ASSERT_EQ(rtnl_set_link_alternative_names_by_ifname(inout(rtnl), "vxp0", STRV_MAKE("vxa0", "vxa1")), 0);
                ASSERT_EQ(rtnl_delete_link_alternative_names(inout(rtnl), ifindex, STRV_MAKE("vxa0")), 0);
                ASSERT_EQ(rtnl_set_link_alternative_names(inout(rtnl), ifindex, STRV_MAKE("vxa2")), 0);
                // A name the link already has is reported as -EEXIST, not ignored.
                EXPECT_EQ(rtnl_set_link_alternative_names(inout(rtnl), ifindex, STRV_MAKE("vxa2")), -EEXIST);
                // A null list is an empty request and succeeds.
                EXPECT_EQ(rtnl_delete_link_alternative_names(inout(rtnl), ifindex, nullptr), 0);
                EXPECT_EQ(ip_link("vxp0", "sorted(l['altnames'])"), "['vxa1', 'vxa2', 'vxp0-alternative']");
        });
}

TEST(NetlinkUtil, LinkPropertiesReadBackByIp) {
        with_link([](int ifindex) {
                OwnedNetlink rtnl;
                ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
                uint32_t serial = rtnl->serial;
                // Each argument has a value that means "leave as it is": null for the alias and
                // the address, 0 for most numbers. The transmit queue length uses UINT32_MAX,
                // since 0 is a length one may ask for.
                EXPECT_EQ(rtnl_set_link_properties(inout(rtnl), ifindex, nullptr, nullptr, 0, 0, UINT32_MAX, 0, 0, 0),
                          0);
                EXPECT_EQ(rtnl->serial, serial) << "nothing to change, nothing sent";

                HwAddr hw = {};
                ASSERT_EQ(parse_hw_addr_full("02:00:5e:10:00:42", 0, &hw), 0);
                // The two zeros after the address leave those properties alone, while the rest are
                // set in one call. The values differ from one another, so a mix-up of two
                // properties would show in the output.
                ASSERT_EQ(rtnl_set_link_properties(inout(rtnl), ifindex, "uplink", &hw, 0, 0, 500, 1280, 32768, 128),
                          0);
                EXPECT_EQ(ip_link("vxp0", "l['ifalias'], l['address'], l['txqlen'], l['mtu'], l['gso_max_size'], "
                                          "l['gso_max_segs']"),
                          "uplink 02:00:5e:10:00:42 500 1280 32768 128");

                uint16_t iftype = 0;
                uint32_t flags = 0;
                OwnedStr kind;
                HwAddr address = {}, permanent = {};
                ASSERT_EQ(rtnl_get_link_info(inout(rtnl), ifindex, &iftype, &flags, kind.put(), &address, &permanent),
                          0);
                EXPECT_EQ(iftype, ARPHRD_ETHER);
                // Nothing has brought the link up, so the flag must be clear.
                EXPECT_FALSE(flags & IFF_UP);
                EXPECT_STREQ(kind.get(), "veth");
                EXPECT_EQ(hw_addr_compare(&address, &hw), 0);
                // A veth has no hardware of its own and reports no permanent address. The length
                // of 0 says so, and the call still succeeds.
                EXPECT_EQ(permanent.length, 0U);

                // Outputs that are not wanted may be null. A missing link is an error whichever of
                // them are asked for.
                EXPECT_EQ(rtnl_get_link_info(inout(rtnl), 4242, &iftype, nullptr, nullptr, nullptr, nullptr), -ENODEV);
        });
}

TEST(NetlinkUtil, LinkInfoOfEachKind) {
        with_link([](int) {
                sh("ip link add vxbr0 type bridge");
                // The macvlan and the VXLAN link sit on top of vxp0, so they can be added only
                // once the pair exists.
                sh("ip link add vxmv0 link vxp0 type macvlan mode bridge");
                sh("ip link add vxvx0 type vxlan id 42 dstport 4789 dev vxp0");
                // A tun device carries packets without a link-layer header. That gives it
                // ARPHRD_NONE, unlike the other links made here.
                sh("ip tuntap add dev vxtun0 mode tun");
                struct {
                        const char *name;
                        const char *kind; // NULL: the link has none
                        uint16_t iftype;
                } cases[] = {
                        {"lo", nullptr, ARPHRD_LOOPBACK},  {"vxp0", "veth", ARPHRD_ETHER},
                        {"vxbr0", "bridge", ARPHRD_ETHER}, {"vxmv0", "macvlan", ARPHRD_ETHER},
                        {"vxvx0", "vxlan", ARPHRD_ETHER},  {"vxtun0", "tun", ARPHRD_NONE},
                };
                OwnedNetlink rtnl;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        int ifindex = if_nametoindex(c.name);
                        ASSERT_GT(ifindex, 0);
                        uint16_t iftype = 0;
                        uint32_t flags = 0;
                        // Remains null for the loopback link, which has no kind; that is a success
                        // and not an error.
                        OwnedStr kind;
                        ASSERT_EQ(
                                rtnl_get_link_info(inout(rtnl), ifindex, &iftype, &flags, kind.put(), nullptr, nullptr),
                                0);
                        // EXPECT_STREQ accepts null pointers and treats two of them as equal, so
                        // the loopback row needs no special case.
                        EXPECT_STREQ(kind.get(), c.kind);
                        EXPECT_EQ(iftype, c.iftype);
                        // Compares the type with the word that ip prints for it, so the expected
                        // constants are checked against a second source.
                        EXPECT_EQ(ip_link(c.name, "l['link_type']"), c.iftype == ARPHRD_NONE       ? "none"
                                                                     : c.iftype == ARPHRD_LOOPBACK ? "loopback"
                                                                                                   : "ether");
                }
        });
}

TEST(NetlinkUtil, AttributeBuffersGrowByPaddedAttributes) {
        // Starts as a bare 4-byte header. It has to come from the malloc family because appending
        // may reallocate it.
        Owned<struct rtattr, free> rta{static_cast<struct rtattr *>(calloc(1, RTA_LENGTH(0)))};
        ASSERT_TRUE(rta);
        *rta = {.rta_len = RTA_LENGTH(0), .rta_type = 7};
        // Appending may move the buffer and then updates this pointer. The owner still holds the
        // old address until both appends are done.
        struct rtattr *p = rta.get();
        // The total goes from 4 to 12: a 4-byte header and 3 bytes of data make 7, padded to 8.
        ASSERT_EQ(rtattr_append_attribute(&p, 1, "abc", 3), 0);
        // A null source with a length gives zeroed data of that length. The total becomes 12 + 8 =
        // 20.
        ASSERT_EQ(rtattr_append_attribute(&p, 2, nullptr, 2), 0);
        // The old address may already have been freed by a reallocation, so the owner lets go of
        // it without freeing and then takes the current one.
        TAKE_PTR(rta);
        rta.reset(p);

        const uint8_t want[] = {
                20, 0, 7, 0,                   // the buffer's own header
                7,  0, 1, 0, 'a', 'b', 'c', 0, // 3 bytes of data, one of padding
                6,  0, 2, 0, 0,   0,   0,   0, // 2 zero bytes, two of padding
        };
        // The outer length counts the padding, while each inner length (7 and 6) does not. A
        // reader has to round the inner lengths up to find the next attribute.
        ASSERT_EQ(rta->rta_len, sizeof(want));
        EXPECT_EQ(memcmp(rta.get(), want, sizeof(want)), 0);

        std::string big(8192, 'x');
        // Refused although 20 + 4 + 8192 = 8216 would fit the 16-bit length field, so the limit on
        // such buffers is lower than what the field can express.
        EXPECT_EQ(rtattr_append_attribute(&p, 3, big.data(), big.size()), -ENOBUFS);
        // After a refusal the pointer still refers to the old buffer, which the owner frees at the
        // end.
        EXPECT_EQ(p->rta_len, sizeof(want)) << "unchanged";
}

} // namespace
