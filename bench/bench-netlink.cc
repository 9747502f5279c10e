// Building and parsing route-netlink messages next to libmnl and libnl-3, and a dump of 10,000 routes
// from the kernel next to libmnl and libnl-route-3, with a summary of the ratios after the run;
// --instructions, the instructions per message of building and parsing under callgrind instead.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libmnl/libmnl.h>
#include <map>
#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/msg.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sched.h>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "log.h"
#include "netlink-internal.h"

namespace {

// One IPv4 route as a routing daemon adds it: destination, gateway, device, metric, table, and an MTU
// in the nested metrics.
const struct in_addr route_dst = {htonl(0xcb007100)}, route_gateway = {htonl(0xc00002fe)};
// These are in host byte order, unlike the two addresses above. 254 is also the value of
// RT_TABLE_MAIN, so the table in the route header and the RTA_TABLE attribute agree.
constexpr uint32_t route_oif = 3, route_priority = 1024, route_table = 254, route_mtu = 1400;

// What each parser must get out of the message. The addresses stay in network byte order as on the
// wire and the integers are in host order, so results of different libraries compare directly.
struct RouteValues {
        struct in_addr dst, gateway;
        uint32_t oif, priority, table, mtu;
        bool operator==(const RouteValues &o) const {
                return dst.s_addr == o.dst.s_addr && gateway.s_addr == o.gateway.s_addr && oif == o.oif &&
                       priority == o.priority && table == o.table && mtu == o.mtu;
        }
};

const RouteValues expected = {route_dst, route_gateway, route_oif, route_priority, route_table, route_mtu};

// Opened on first use and kept for the life of the process. main() reaches it through
// check_peers_agree() before dump_setup() changes the network namespace, so the dumps need a
// socket of their own.
vx_netlink *rtnl(void) {
        static vx_netlink *nl = nullptr;
        if (!nl && vx_netlink_open(&nl) < 0)
                abort();
        return nl;
}

// vexmora: the route constructor and typed, table-checked appends.
vx_netlink_message *build_vexmora(void) {
        vx_netlink_message *m;
        // The chain stops at the first failure. The MTU append has to stand between opening and
        // closing the container, since that is what places it inside RTA_METRICS and not beside
        // it.
        if (vx_rtnl_message_new_route(rtnl(), &m, RTM_NEWROUTE, AF_INET, RTPROT_STATIC) < 0 ||
            vx_rtnl_message_route_set_dst_prefixlen(m, 24) < 0 ||
            vx_rtnl_message_route_set_table(m, RT_TABLE_MAIN) < 0 ||
            vx_rtnl_message_route_set_scope(m, RT_SCOPE_UNIVERSE) < 0 ||
            vx_rtnl_message_route_set_type(m, RTN_UNICAST) < 0 ||
            vx_netlink_message_append_in_addr(m, RTA_DST, &route_dst) < 0 ||
            vx_netlink_message_append_in_addr(m, RTA_GATEWAY, &route_gateway) < 0 ||
            vx_netlink_message_append_u32(m, RTA_OIF, route_oif) < 0 ||
            vx_netlink_message_append_u32(m, RTA_PRIORITY, route_priority) < 0 ||
            vx_netlink_message_append_u32(m, RTA_TABLE, route_table) < 0 ||
            vx_netlink_message_open_container(m, RTA_METRICS) < 0 ||
            vx_netlink_message_append_u32(m, RTAX_MTU, route_mtu) < 0 || vx_netlink_message_close_container(m) < 0)
                abort();
        // The caller owns the returned reference and drops it with vx_netlink_message_unref().
        return m;
}

// libmnl: appends into a caller's buffer, without checks of attribute types.
size_t build_libmnl(char *buf) {
        // libmnl zeroes the header and sets its length to the header alone. Each later put writes
        // at the current end and moves nlmsg_len on, so the order of the calls is the layout of
        // the message.
        struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_NEWROUTE;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_APPEND;
        // The route header must go in before any attribute, because parsers look for attributes
        // right behind it. It comes back zeroed, so the fields not set below are 0.
        auto *rtm = static_cast<struct rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct rtmsg)));
        rtm->rtm_family = AF_INET;
        rtm->rtm_dst_len = 24;
        rtm->rtm_table = RT_TABLE_MAIN;
        rtm->rtm_protocol = RTPROT_STATIC;
        rtm->rtm_scope = RT_SCOPE_UNIVERSE;
        rtm->rtm_type = RTN_UNICAST;
        mnl_attr_put(nlh, RTA_DST, sizeof(route_dst), &route_dst);
        mnl_attr_put(nlh, RTA_GATEWAY, sizeof(route_gateway), &route_gateway);
        mnl_attr_put_u32(nlh, RTA_OIF, route_oif);
        mnl_attr_put_u32(nlh, RTA_PRIORITY, route_priority);
        mnl_attr_put_u32(nlh, RTA_TABLE, route_table);
        // The nest starts as an empty attribute; mnl_attr_nest_end() later writes its real length
        // from the distance to the message's end.
        struct nlattr *metrics = mnl_attr_nest_start(nlh, RTA_METRICS);
        mnl_attr_put_u32(nlh, RTAX_MTU, route_mtu);
        mnl_attr_nest_end(nlh, metrics);
        // The length is 80 bytes: 16 for the netlink header, 12 for rtmsg, 8 for each of the five
        // plain attributes, and 12 for the nest, which is its own 4-byte header and the 8-byte
        // MTU.
        return nlh->nlmsg_len;
}

// libnl-3: a heap message with its own attribute appends.
struct nl_msg *build_libnl(void) {
        struct nl_msg *msg = nlmsg_alloc_simple(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_APPEND);
        // Fields left out of the initializer are zero, which matches the zeroed header in
        // build_libmnl().
        struct rtmsg rtm = {.rtm_family = AF_INET,
                            .rtm_dst_len = 24,
                            .rtm_table = RT_TABLE_MAIN,
                            .rtm_protocol = RTPROT_STATIC,
                            .rtm_scope = RT_SCOPE_UNIVERSE,
                            .rtm_type = RTN_UNICAST};
        // The null test comes first, so a failed allocation never reaches nlmsg_append(). The
        // appends fail when the message has no room left.
        if (!msg || nlmsg_append(msg, &rtm, sizeof(rtm), NLMSG_ALIGNTO) < 0 ||
            nla_put(msg, RTA_DST, sizeof(route_dst), &route_dst) < 0 ||
            nla_put(msg, RTA_GATEWAY, sizeof(route_gateway), &route_gateway) < 0 ||
            nla_put_u32(msg, RTA_OIF, route_oif) < 0 || nla_put_u32(msg, RTA_PRIORITY, route_priority) < 0 ||
            nla_put_u32(msg, RTA_TABLE, route_table) < 0)
                abort();
        struct nlattr *metrics = nla_nest_start(msg, RTA_METRICS);
        if (!metrics || nla_put_u32(msg, RTAX_MTU, route_mtu) < 0 || nla_nest_end(msg, metrics) < 0)
                abort();
        // Ownership passes to the caller, who releases the message with nlmsg_free().
        return msg;
}

// The kernel's answer: the request's bytes, as they come back in a route dump.
const std::vector<uint8_t> &route_bytes(void) {
        static std::vector<uint8_t> bytes;
        // Empty means not built yet, since a netlink message has at least its 16-byte header. The
        // bytes are copied out before the message is released, and later calls return the same
        // vector.
        if (bytes.empty()) {
                vx_netlink_message *m = build_vexmora();
                const uint8_t *p = reinterpret_cast<const uint8_t *>(m->hdr);
                bytes.assign(p, p + m->hdr->nlmsg_len);
                vx_netlink_message_unref(m);
        }
        return bytes;
}

// vexmora: the received bytes become a message of their own (as the socket layer queues them), which
// is indexed and read through the tables.
RouteValues parse_vexmora(const std::vector<uint8_t> &bytes) {
        vx_netlink_message *m;
        if (message_new_received(rtnl(), reinterpret_cast<const struct nlmsghdr *>(bytes.data()), bytes.size(), &m) < 0)
                abort();

        RouteValues v = {};
        // The MTU can only be read after entering the container, because nested attributes have a
        // numbering of their own: RTAX_MTU is 2, which at the top level is RTA_SRC.
        if (vx_netlink_message_rewind(m, rtnl()) < 0 || vx_netlink_message_read_in_addr(m, RTA_DST, &v.dst) < 0 ||
            vx_netlink_message_read_in_addr(m, RTA_GATEWAY, &v.gateway) < 0 ||
            vx_netlink_message_read_u32(m, RTA_OIF, &v.oif) < 0 ||
            vx_netlink_message_read_u32(m, RTA_PRIORITY, &v.priority) < 0 ||
            vx_netlink_message_read_u32(m, RTA_TABLE, &v.table) < 0 ||
            vx_netlink_message_enter_container(m, RTA_METRICS) < 0 ||
            vx_netlink_message_read_u32(m, RTAX_MTU, &v.mtu) < 0 || vx_netlink_message_exit_container(m) < 0)
                abort();
        vx_netlink_message_unref(m);
        return v;
}

// libmnl: a callback files the attributes into a table, in place in the received buffer.
int mnl_table_cb(const struct nlattr *attr, void *data) {
        auto **tb = static_cast<const struct nlattr **>(data);
        uint16_t type = mnl_attr_get_type(attr);
        // The table has RTA_MAX + 1 slots, so a larger type would index past its end. Returning
        // MNL_CB_OK skips such an attribute and lets the parse go on.
        if (type > RTA_MAX)
                return MNL_CB_OK;
        // These three are later read with mnl_attr_get_u32(), so their payload must be four bytes.
        // An error here ends the parse, and the callers turn that into an abort.
        if (IN_SET(type, RTA_OIF, RTA_PRIORITY, RTA_TABLE) && mnl_attr_validate(attr, MNL_TYPE_U32) < 0)
                return MNL_CB_ERROR;
        // Only a pointer into the message is stored, so the table is valid no longer than the
        // buffer. If a type occurs twice, the last one wins.
        tb[type] = attr;
        return MNL_CB_OK;
}

// The same filing for the attributes inside RTA_METRICS, indexed by RTAX_ numbers. Every metric
// that fits the table has to be a 32-bit value here.
int mnl_metrics_cb(const struct nlattr *attr, void *data) {
        auto **tb = static_cast<const struct nlattr **>(data);
        uint16_t type = mnl_attr_get_type(attr);
        if (type > RTAX_MAX)
                return MNL_CB_OK;
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0)
                return MNL_CB_ERROR;
        tb[type] = attr;
        return MNL_CB_OK;
}

RouteValues parse_libmnl(const std::vector<uint8_t> &bytes) {
        const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(bytes.data());
        // Both tables start out null because the callbacks only write the slots of attributes that
        // are present; a null slot afterwards means the attribute was missing.
        const struct nlattr *tb[RTA_MAX + 1] = {}, *metrics[RTAX_MAX + 1] = {};
        // The order of the tests matters: tb[RTA_METRICS] is known to be set before the nested
        // parse follows it, and metrics[RTAX_MTU] is looked at only after that parse.
        if (mnl_attr_parse(nlh, sizeof(struct rtmsg), mnl_table_cb, tb) != MNL_CB_OK || !tb[RTA_DST] ||
            !tb[RTA_GATEWAY] || !tb[RTA_OIF] || !tb[RTA_PRIORITY] || !tb[RTA_TABLE] || !tb[RTA_METRICS] ||
            mnl_attr_parse_nested(tb[RTA_METRICS], mnl_metrics_cb, metrics) != MNL_CB_OK || !metrics[RTAX_MTU])
                abort();
        RouteValues v;
        memcpy(&v.dst, mnl_attr_get_payload(tb[RTA_DST]), sizeof(v.dst));
        memcpy(&v.gateway, mnl_attr_get_payload(tb[RTA_GATEWAY]), sizeof(v.gateway));
        v.oif = mnl_attr_get_u32(tb[RTA_OIF]);
        v.priority = mnl_attr_get_u32(tb[RTA_PRIORITY]);
        v.table = mnl_attr_get_u32(tb[RTA_TABLE]);
        v.mtu = mnl_attr_get_u32(metrics[RTAX_MTU]);
        return v;
}

// libnl-3: a policy checks lengths while the attributes are filed into a table, in place.
RouteValues parse_libnl(const std::vector<uint8_t> &bytes) {
        static struct nla_policy route_policy[RTA_MAX + 1], metrics_policy[RTAX_MAX + 1];
        // The static policies start zeroed and are filled on the first call. RTA_OIF serves as the
        // mark because its type becomes NLA_U32; RTA_DST could not, as NLA_UNSPEC is itself 0.
        if (route_policy[RTA_OIF].type == 0) {
                route_policy[RTA_DST] = {.type = NLA_UNSPEC, .minlen = 4};
                route_policy[RTA_GATEWAY] = {.type = NLA_UNSPEC, .minlen = 4};
                route_policy[RTA_OIF].type = route_policy[RTA_PRIORITY].type = route_policy[RTA_TABLE].type = NLA_U32;
                route_policy[RTA_METRICS].type = NLA_NESTED;
                metrics_policy[RTAX_MTU].type = NLA_U32;
        }
        // nlmsg_parse() takes a non-const header, hence the cast.
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(const_cast<uint8_t *>(bytes.data()));
        // No initializer is needed: libnl clears a table before filing into it, and when a parse
        // fails the || chain aborts before any slot is read.
        struct nlattr *tb[RTA_MAX + 1], *metrics[RTAX_MAX + 1];
        if (nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, route_policy) < 0 || !tb[RTA_DST] || !tb[RTA_GATEWAY] ||
            !tb[RTA_OIF] || !tb[RTA_PRIORITY] || !tb[RTA_TABLE] || !tb[RTA_METRICS] ||
            nla_parse_nested(metrics, RTAX_MAX, tb[RTA_METRICS], metrics_policy) < 0 || !metrics[RTAX_MTU])
                abort();
        RouteValues v;
        memcpy(&v.dst, nla_data(tb[RTA_DST]), sizeof(v.dst));
        memcpy(&v.gateway, nla_data(tb[RTA_GATEWAY]), sizeof(v.gateway));
        v.oif = nla_get_u32(tb[RTA_OIF]);
        v.priority = nla_get_u32(tb[RTA_PRIORITY]);
        v.table = nla_get_u32(tb[RTA_TABLE]);
        v.mtu = nla_get_u32(metrics[RTAX_MTU]);
        return v;
}

// Releasing the message is inside the timed loop, so a figure covers allocating, building and
// freeing. The other two build benchmarks are laid out the same way.
void BM_build_vexmora(benchmark::State &state) {
        for (auto _ : state) {
                vx_netlink_message *m = build_vexmora();
                benchmark::DoNotOptimize(m->hdr);
                vx_netlink_message_unref(m);
        }
}

void BM_build_libmnl(benchmark::State &state) {
        // The buffer libmnl writes into is the caller's, allocated once per message as the others do.
        for (auto _ : state) {
                char *buf = static_cast<char *>(malloc(MNL_SOCKET_BUFFER_SIZE));
                benchmark::DoNotOptimize(build_libmnl(buf));
                free(buf);
        }
}

void BM_build_libnl(benchmark::State &state) {
        for (auto _ : state) {
                struct nl_msg *msg = build_libnl();
                benchmark::DoNotOptimize(nlmsg_hdr(msg));
                nlmsg_free(msg);
        }
}

// The parser is a template argument, so each instance names its function at compile time. The
// bytes are fetched before the loop, which keeps building them out of the parse times.
template <RouteValues (*Parse)(const std::vector<uint8_t> &)>
void BM_parse(benchmark::State &state) {
        const std::vector<uint8_t> &bytes = route_bytes();
        for (auto _ : state)
                benchmark::DoNotOptimize(Parse(bytes));
}

// SummaryReporter::keep() splits these names at the slash into work and library, and
// print_summary() looks the libraries up by exactly these words.
BENCHMARK(BM_build_vexmora)->Name("build/vexmora");
BENCHMARK(BM_build_libmnl)->Name("build/libmnl");
BENCHMARK(BM_build_libnl)->Name("build/libnl");
BENCHMARK(BM_parse<parse_vexmora>)->Name("parse/vexmora");
BENCHMARK(BM_parse<parse_libmnl>)->Name("parse/libmnl");
BENCHMARK(BM_parse<parse_libnl>)->Name("parse/libnl");

// The dump: 10,000 IPv4 routes through one link of a network namespace of the benchmark's own, asked
// for in one request and read to the end. Each library reads the destination, the link and the table
// of every route, as a routing daemon reading the table does.
constexpr unsigned dump_routes = 10000;

// What a dump is reduced to so that the libraries can be compared. Neither field depends on the
// order of the routes: 10,000 routes through link 3 give a sum of 30,000 however they arrive.
struct DumpSummary {
        unsigned routes = 0; // in the main table
        uint64_t oif_sum = 0;
        bool operator==(const DumpSummary &o) const { return routes == o.routes && oif_sum == o.oif_sum; }
};

// All three dumps count through here, so the same rule decides for each of them which routes
// belong in the summary.
void dump_count(DumpSummary &s, uint32_t table, uint32_t oif) {
        if (table != RT_TABLE_MAIN)
                return;
        s.routes++;
        s.oif_sum += oif;
}

// A namespace of its own with the routes in it; false (the dump is left out) where that is refused.
bool dump_setup(void) {
        // This moves the calling thread for good. Sockets opened from here on, and the ip commands
        // started below, belong to the new namespace.
        if (unshare(CLONE_NEWNET) < 0) {
                fprintf(stderr, "no network namespace of our own (%m): the dump benchmark is left out\n");
                return false;
        }
        char path[] = "/tmp/bench-netlink-routes-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
                return false;
        FILE *f = fdopen(fd, "w");
        if (!f)
                abort();
        // Each i gives a different /24, with both octets in range: the last, 9999, becomes 39 and
        // 249. The remainder never exceeds 249.
        for (unsigned i = 0; i < dump_routes; i++)
                fprintf(f, "route add 10.%u.%u.0/24 dev vxb0\n", i / 250, i % 250);
        // Closing flushes the buffered lines and closes fd as well; it has to happen before ip
        // reads the file.
        fclose(f);
        // The && chain stops at the first failing command. The links are brought up before the
        // batch runs because the kernel refuses a route through a device that is down.
        std::string cmd = std::string("ip link add vxb0 type veth peer name vxb1 && ip link set vxb0 up && "
                                      "ip link set vxb1 up && ip -batch ") +
                          path;
        int status = system(cmd.c_str());
        // The file goes away before the status is examined, so it is removed on failure too.
        unlink(path);
        if (status != 0) {
                fprintf(stderr, "could not add the routes: the dump benchmark is left out\n");
                return false;
        }
        return true;
}

// The dumps' sockets are opened inside the benchmark's namespace, on first use after dump_setup().
vx_netlink *dump_rtnl(void) {
        // Separate from the socket in rtnl(), which already exists by then: a netlink socket stays
        // in the network namespace it was created in, and that one would list other routes.
        static vx_netlink *nl = nullptr;
        if (!nl && vx_netlink_open(&nl) < 0)
                abort();
        return nl;
}

// vexmora: one call; the reply comes as one chain, read through the tables.
DumpSummary dump_vexmora(void) {
        vx_netlink_message *req, *reply = nullptr;
        if (vx_rtnl_message_new_route(dump_rtnl(), &req, RTM_GETROUTE, AF_INET, 0) < 0 ||
            vx_netlink_message_set_request_dump(req, true) < 0 || vx_netlink_call(dump_rtnl(), req, 0, &reply) < 0)
                abort();
        DumpSummary s;
        // The messages are only walked here, without a reference to each; the whole chain hangs on
        // reply and is released through it after the loop.
        for (vx_netlink_message *m = reply; m; m = vx_netlink_message_next(m)) {
                struct in_addr dst;
                uint32_t table = 0, oif = 0;
                // A message without a table or an outgoing link is skipped. mnl_route_cb() applies
                // the same rule, which the comparison of the counts relies on.
                if (vx_netlink_message_read_u32(m, RTA_TABLE, &table) < 0 ||
                    vx_netlink_message_read_u32(m, RTA_OIF, &oif) < 0)
                        continue;
                (void) vx_netlink_message_read_in_addr(m, RTA_DST, &dst);
                benchmark::DoNotOptimize(dst);
                dump_count(s, table, oif);
        }
        vx_netlink_message_unref(reply);
        vx_netlink_message_unref(req);
        return s;
}

// libmnl: the caller's receive loop over a socket of its own, the attributes filed by a callback.
int mnl_route_cb(const struct nlmsghdr *nlh, void *data) {
        const struct nlattr *tb[RTA_MAX + 1] = {};
        // Called once for each route message. An error returned here makes mnl_cb_run() report
        // failure, and dump_libmnl() aborts on it.
        if (mnl_attr_parse(nlh, sizeof(struct rtmsg), mnl_table_cb, tb) != MNL_CB_OK)
                return MNL_CB_ERROR;
        if (!tb[RTA_TABLE] || !tb[RTA_OIF])
                return MNL_CB_OK;
        // A default route carries no RTA_DST, so the address starts as zero and is overwritten
        // only if the attribute is there.
        struct in_addr dst = {};
        if (tb[RTA_DST])
                memcpy(&dst, mnl_attr_get_payload(tb[RTA_DST]), sizeof(dst));
        benchmark::DoNotOptimize(dst);
        dump_count(*static_cast<DumpSummary *>(data), mnl_attr_get_u32(tb[RTA_TABLE]), mnl_attr_get_u32(tb[RTA_OIF]));
        return MNL_CB_OK;
}

struct mnl_socket *mnl_rtnl(void) {
        static struct mnl_socket *nl = nullptr;
        if (!nl) {
                nl = mnl_socket_open(NETLINK_ROUTE);
                // With MNL_SOCKET_AUTOPID the kernel picks the port ID, which dump_libmnl() asks
                // for later to check the replies.
                if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
                        abort();
        }
        return nl;
}

DumpSummary dump_libmnl(void) {
        static uint32_t seq = 0;
        // Room for the largest datagram of a dump (32 KiB).
        std::vector<char> buf(32768);
        struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
        nlh->nlmsg_type = RTM_GETROUTE;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // A fresh number for each dump on the shared socket. mnl_cb_run() compares it with every
        // reply, so messages belonging to another request are refused.
        nlh->nlmsg_seq = ++seq;
        auto *rtm = static_cast<struct rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct rtmsg)));
        rtm->rtm_family = AF_INET;

        struct mnl_socket *nl = mnl_rtnl();
        if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
                abort();
        DumpSummary s;
        unsigned portid = mnl_socket_get_portid(nl);
        for (;;) {
                // The request was built in this same buffer and is overwritten now, so nlh must
                // not be used after the send.
                ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
                if (n < 0)
                        abort();
                // One datagram holds many routes, and the callback runs for each. The result stays
                // MNL_CB_OK while more datagrams are due and becomes MNL_CB_STOP at the message
                // that ends the dump.
                int r = mnl_cb_run(buf.data(), n, seq, portid, mnl_route_cb, &s);
                if (r == MNL_CB_STOP)
                        return s;
                if (r < 0)
                        abort();
        }
}

// libnl-route-3: its route cache, every route an object with its next hops.
struct nl_sock *libnl_rtnl(void) {
        static struct nl_sock *sock = nullptr;
        if (!sock) {
                sock = nl_socket_alloc();
                if (!sock || nl_connect(sock, NETLINK_ROUTE) < 0)
                        abort();
        }
        return sock;
}

void libnl_route_cb(struct nl_object *obj, void *data) {
        auto *route = reinterpret_cast<struct rtnl_route *>(obj);
        // Only the first next hop is read, which is enough for the routes made by dump_setup(),
        // each with a single device. A route with none counts with link 0.
        struct rtnl_nexthop *nh = rtnl_route_nexthop_n(route, 0);
        benchmark::DoNotOptimize(rtnl_route_get_dst(route));
        dump_count(*static_cast<DumpSummary *>(data), rtnl_route_get_table(route),
                   nh ? rtnl_route_nh_get_ifindex(nh) : 0);
}

DumpSummary dump_libnl(void) {
        struct nl_cache *cache;
        // This sends the dump request and reads the reply to its end, building an object for each
        // route. That work, the walk below and freeing the cache are all part of the measured
        // time.
        if (rtnl_route_alloc_cache(libnl_rtnl(), AF_INET, 0, &cache) < 0)
                abort();
        DumpSummary s;
        nl_cache_foreach(cache, libnl_route_cb, &s);
        nl_cache_free(cache);
        return s;
}

template <DumpSummary (*Dump)(void)>
void BM_dump(benchmark::State &state) {
        for (auto _ : state)
                benchmark::DoNotOptimize(Dump());
        // One more dump after the timed loop supplies the counter, so it does not enter the time.
        state.counters["routes"] = Dump().routes;
}

// The three read the same routes, once each.
void check_dumps_agree(void) {
        DumpSummary v = dump_vexmora();
        // The first result is held against the known number of routes and the others against the
        // first. Three dumps that were equally short would otherwise pass.
        if (v.routes != dump_routes || !(dump_libmnl() == v) || !(dump_libnl() == v)) {
                fprintf(stderr, "the dumps disagree\n");
                abort();
        }
}

// All three build the same message and read the same values, so that the times compare like work.
void check_peers_agree(void) {
        vx_netlink_message *m = build_vexmora();
        std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
        struct nl_msg *msg = build_libnl();
        // The built messages are compared by their total length. The parsers below are compared by
        // value, all reading the same bytes from build_vexmora().
        if (build_libmnl(buf.data()) != m->hdr->nlmsg_len || nlmsg_hdr(msg)->nlmsg_len != m->hdr->nlmsg_len)
                abort();
        nlmsg_free(msg);
        vx_netlink_message_unref(m);
        const std::vector<uint8_t> &bytes = route_bytes();
        if (!(parse_vexmora(bytes) == expected) || !(parse_libmnl(bytes) == expected) ||
            !(parse_libnl(bytes) == expected))
                abort();
}

// Shows the runs as usual and keeps the time per message of each for the summary.
class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name();
                size_t slash = name.find('/');
                // The adjusted time is per iteration in the run's own unit. A dump of 2.5 ms has a
                // multiplier of 1,000, so 2.5 * 1e9 / 1e3 stores 2,500,000 ns. A repeated run
                // replaces the earlier figure.
                ns_[name.substr(0, slash)][name.substr(slash + 1)] =
                        r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }

      public:
        // A ratio above 1 means the peer takes longer than vexmora.
        void print_summary() const override {
                printf("\n%-18s %12s %12s %12s %14s %13s\n", "ns per message", "vexmora", "libmnl", "libnl",
                       "libmnl/vexmora", "libnl/vexmora");
                for (const auto &[work, by_library] : ns_) {
                        auto ns = [&](const char *library) {
                                // A library without a run, for instance one left out by a filter,
                                // shows as 0.0. Using find() also leaves the map unchanged, as
                                // this const method requires.
                                auto it = by_library.find(library);
                                return it == by_library.end() ? 0.0 : it->second;
                        };
                        double v = ns("vexmora");
                        // A dump's figure is for the whole table, not for one route, and the label
                        // says so.
                        std::string label = work == "dump" ? "dump/10000 routes" : work + "/route";
                        // With 200 ns for vexmora and 300 ns for libmnl the ratio column shows
                        // 1.50. Without a vexmora time the ratios are 0, which avoids dividing by
                        // zero.
                        printf("%-18s %12.1f %12.1f %12.1f %14.2f %13.2f\n", label.c_str(), v, ns("libmnl"),
                               ns("libnl"), v > 0 ? ns("libmnl") / v : 0.0, v > 0 ? ns("libnl") / v : 0.0);
                }
        }

      private:
        // Time in nanoseconds by work and then by library, such as "build" and "libmnl". The map
        // is ordered, so the rows come out sorted by work.
        std::map<std::string, std::map<std::string, double>> ns_;
};

// Building and parsing the route message a thousand times per library, counted under callgrind.
void count_instructions() {
        // Being constexpr, n can be used in the lambdas below that capture nothing. It is also
        // handed to region() and has to match the number of loop passes.
        constexpr unsigned n = 1000;
        // Besides checking the results, this opens the socket and fills the static message bytes
        // and libnl policies, so that those one-time costs fall outside the counted regions.
        check_peers_agree();
        callgrind_count::region("build/route", "vexmora", n, [] {
                for (unsigned i = 0; i < n; i++)
                        vx_netlink_message_unref(build_vexmora());
        });
        callgrind_count::region("build/route", "libmnl", n, [] {
                for (unsigned i = 0; i < n; i++) {
                        char *b = static_cast<char *>(malloc(MNL_SOCKET_BUFFER_SIZE));
                        benchmark::DoNotOptimize(build_libmnl(b));
                        free(b);
                }
        });
        callgrind_count::region("build/route", "libnl", n, [] {
                for (unsigned i = 0; i < n; i++)
                        nlmsg_free(build_libnl());
        });
        const std::vector<uint8_t> &bytes = route_bytes();
        callgrind_count::region("parse/route", "vexmora", n, [&] {
                for (unsigned i = 0; i < n; i++)
                        benchmark::DoNotOptimize(parse_vexmora(bytes));
        });
        callgrind_count::region("parse/route", "libmnl", n, [&] {
                for (unsigned i = 0; i < n; i++)
                        benchmark::DoNotOptimize(parse_libmnl(bytes));
        });
        callgrind_count::region("parse/route", "libnl", n, [&] {
                for (unsigned i = 0; i < n; i++)
                        benchmark::DoNotOptimize(parse_libnl(bytes));
        });
}

} // namespace

int main(int argc, char **argv) {
        log_set_max_level(LOG_ERR);
        // A value here means the instruction mode took over and its status is the exit code; no
        // timing benchmark runs then.
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions per message", count_instructions))
                return *status;
        check_peers_agree();
        // The dump benchmarks are registered at run time, only once their routes exist and all
        // three libraries agree on them. Without a namespace the build and parse benchmarks still
        // run.
        if (dump_setup()) {
                check_dumps_agree();
                benchmark::RegisterBenchmark("dump/vexmora", BM_dump<dump_vexmora>)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("dump/libmnl", BM_dump<dump_libmnl>)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("dump/libnl", BM_dump<dump_libnl>)->Unit(benchmark::kMillisecond);
        }
        SummaryReporter reporter;
        return bench::run_with_summary(argc, argv, reporter);
}
