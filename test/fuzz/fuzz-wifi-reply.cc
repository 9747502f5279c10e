// Fuzz target for nl80211 answers: the first byte picks the interface query (even) or the station dump
// (odd), the rest is the datagram a stand-in kernel answers it with. The connection's socket is one end
// of a socket pair; the controller's answers for "nlctrl" and "nl80211" are queued before the input, and
// the input's messages get the serial and port of the query.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/ethernet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "log.h"
#include "netlink-internal.h"
#include "netlink-stand-in.h"
#include "wifi-util.h"

namespace {

using vxfuzz::Bytes;

constexpr uint16_t kNl80211Id = 0x1c;

void put(Bytes &b, const void *p, size_t n) {
        const uint8_t *q = static_cast<const uint8_t *>(p);
        b.insert(b.end(), q, q + n);
        b.resize(NLMSG_ALIGN(b.size()));
}

void put_attribute(Bytes &b, uint16_t type, const void *p, size_t n) {
        struct nlattr a = {.nla_len = static_cast<uint16_t>(NLA_HDRLEN + n), .nla_type = type};
        put(b, &a, sizeof(a));
        put(b, p, n);
}

// The controller's answer that names family `name` with `id`.
Bytes family_answer(const char *name, uint16_t id, uint32_t seq, uint32_t port) {
        Bytes b(NLMSG_HDRLEN);
        struct genlmsghdr g = {.cmd = CTRL_CMD_NEWFAMILY, .version = 2, .reserved = 0};
        put(b, &g, sizeof(g));
        uint32_t version = 1, hdrsize = 0;
        put_attribute(b, CTRL_ATTR_FAMILY_ID, &id, sizeof(id));
        put_attribute(b, CTRL_ATTR_FAMILY_NAME, name, strlen(name) + 1);
        put_attribute(b, CTRL_ATTR_VERSION, &version, sizeof(version));
        put_attribute(b, CTRL_ATTR_HDRSIZE, &hdrsize, sizeof(hdrsize));
        struct nlmsghdr h = {.nlmsg_len = static_cast<uint32_t>(b.size()),
                             .nlmsg_type = GENL_ID_CTRL,
                             .nlmsg_flags = 0,
                             .nlmsg_seq = seq,
                             .nlmsg_pid = port};
        memcpy(b.data(), &h, sizeof(h));
        return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        vxfuzz::quick_timeouts_quiet_log();
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > 65536)
                return 0;

        OwnedNetlink genl;
        assert_se(vx_genl_socket_open(genl.put()) == 0);
        int kernel = vxfuzz::stand_in(genl.get());

        uint32_t seq = genl->serial, port = genl->sockaddr.nl.nl_pid;
        Bytes nlctrl = family_answer("nlctrl", GENL_ID_CTRL, seq, port),
              nl80211 = family_answer("nl80211", kNl80211Id, seq + 1, port), input(data + 1, data + size);
        vxfuzz::address(input, seq + 2, port);
        for (const Bytes *d : {&nlctrl, &nl80211, &input})
                if (!d->empty())
                        assert_se(send(kernel, d->data(), d->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d->size()));

        if (data[0] % 2 == 0) {
                int iftype;
                char *ssid = nullptr;
                if (wifi_get_interface(genl.get(), 1, &iftype, &ssid) > 0 && ssid)
                        assert_se(strlen(ssid) > 0);
                free(ssid);
        } else {
                struct ether_addr bssid;
                (void) wifi_get_station(genl.get(), 1, &bssid);
        }
        close(kernel);
        return 0;
}
