// Socket settings on the bus: the lines a transient socket's setter writes and the values it stores, its
// refusals, the order in which it hands names on, the values the loader reads back after a reload, and
// the Socket interface as a client reads it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bus-error.h"
#include "bus-settings.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "socket-bus.h"
#include "socket.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"

namespace {

// Builds property messages in memory, passes them to the socket setters and compares the result
// with the text of the transient unit file and the fields of the Socket. The helper set() calls
// bus_socket_set_property directly, so its flags decide whether a call checks or applies, while
// bus_unit_set_properties is used where the two passes over a list matter. Steps within a test
// build on the state the earlier ones left, so their order counts. The last test runs a client
// process against the private bus socket while this process serves the manager's event loop.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

using vxtest::Prop;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The writer runs later, when the message is built, so it captures the pairs by value. An empty
// list still opens and closes the array, and that empty array is the request to drop all ports.
// The ASSERT macros return from the lambda only, so a failed append marks the test as failed but
// doesn't end it.
Prop listen(Pairs pairs) {
        return vxtest::custom("Listen", "a(ss)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(ss)"), 0);
                for (const auto &[type, address] : pairs)
                        ASSERT_GE(vx_bus_message_append(m, "(ss)", type.c_str(), address.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// This writer appends the whole variant itself, signature "x" included. The writers given to
// vxtest::custom append only the contents, because the signature is passed to custom beside them.
Prop i64(const char *name, int64_t v) {
        return {name, [=](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "v", "x", v), 0); }};
}

// An array of one command: the path, an argument list holding just that path as argv[0], and false
// for the closing boolean. The digits among the arguments are the element counts of the outer and
// inner arrays.
Prop command(const char *name, const char *path) {
        return vxtest::custom(name, "a(sasb)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_append(m, "a(sasb)", 1, path, 1, path, 0), 0);
        });
}

// Gives one value to the socket setter and returns its raw result: 1 when the property was taken,
// 0 when the name was not handled, a negative errno when it was refused. With err given, it
// receives the error text, or an empty string if there was none.
int set(Unit *u, const Prop &p, UnitWriteFlags flags, std::string *err = nullptr) {
        OwnedBusMessage m = vxtest::value_of(p);
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        // No checking pass comes before this call. With UNIT_RUNTIME a value of several parts can
        // therefore be applied in part before it fails, which FailedListenEntry relies on.
        int r = bus_socket_set_property(u, p.name.c_str(), m.get(), flags, &e);
        // The text is copied here because e is local and its message can't be used after the
        // return.
        if (err)
                *err = e.message ? e.message : "";
        return r;
}

// The ports as (type, address) pairs, the way the Listen property gives them.
Pairs ports_of(Socket *s) {
        Pairs out;
        for (SocketPort *p = s->ports; p; p = p->next) {
                // Each address string is allocated by socket_port_to_address and belongs to this
                // loop, which frees it after the copy. Starting from null keeps the free()
                // harmless when the call fails.
                char *a = nullptr;
                EXPECT_EQ(socket_port_to_address(p, &a), 0);
                // A std::string can't be built from a null pointer, so a missing type name becomes
                // "?" and a missing address an empty string. Either then shows up as a mismatch
                // instead of a crash.
                out.emplace_back(socket_port_type_to_string(p) ?: "?", a ?: "");
                free(a);
        }
        return out;
}

// Copies the strings, so the result can be compared or kept after the list in the Socket has
// changed.
std::vector<std::string> strv_of(char **l) {
        std::vector<std::string> out;
        for (char *s : strv_range(l))
                out.emplace_back(s);
        return out;
}

struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("socket-bus") {}
};

// In order on one socket being created: each call appends exactly its lines and stores its value.
TEST(SocketSetProperties, LinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.socket");
        ASSERT_NE(u, nullptr);
        Socket *s = SOCKET(u);
        // The first setting also brings the [Socket] header into the file. Writing it ahead of the
        // table lets every row expect its own lines and nothing else. It also fixes Accept to
        // false, which the descriptor name fallback further down depends on.
        ASSERT_EQ(set(u, vxtest::boolean("Accept", false), UNIT_RUNTIME), 1);
        // Whatever stands before the first "[" is cut off, so the comparison covers the section
        // and not the text that leads up to it.
        ASSERT_EQ(Machine::transient_file(u).substr(Machine::transient_file(u).find('[')), "[Socket]\nAccept=no\n");

        // Rows can't be moved freely. The second Listen row expects 2 + 2 = 4 ports, the empty one
        // clears them, and the next therefore sees a single port. The second Symlinks row expects
        // 4 + 2 - 1 = 5 entries, since "/run/a b" is already in the list.
        const struct {
                Prop prop;
                std::string lines;
                std::function<void()> check;
        } rows[] = {
                {listen({{"Stream", "/run/box.sock"}, {"Datagram", "127.0.0.1:5353"}}),
                 "ListenStream=/run/box.sock\nListenDatagram=127.0.0.1:5353\n",
                 [&] {
                         EXPECT_EQ(ports_of(s), (Pairs{{"Stream", "/run/box.sock"}, {"Datagram", "127.0.0.1:5353"}}));
                 }},
                {listen({{"FIFO", "/run//box.fifo"}, {"Netlink", "route 5"}}),
                 "ListenFIFO=/run//box.fifo\nListenNetlink=route 5\n",
                 [&] {
                         // The two ports of the row before come first, so the new ones are at 2
                         // and 3. The file keeps the path as it was sent, "/run//box.fifo", while
                         // the port stores the simplified "/run/box.fifo".
                         Pairs p = ports_of(s);
                         ASSERT_EQ(p.size(), 4u) << "added to the ports there were";
                         EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"FIFO", "/run/box.fifo"}));
                         EXPECT_EQ(p[3].first, "Netlink");
                 }},
                {listen({}), "ListenStream=\n", [&] { EXPECT_EQ(s->ports, nullptr); }},
                {listen({{"SequentialPacket", "/run/box.seq"}}), "ListenSequentialPacket=/run/box.seq\n",
                 [&] {
                         EXPECT_EQ(ports_of(s), (Pairs{{"SequentialPacket", "/run/box.seq"}}));
                 }},
                {vxtest::i32("SocketProtocol", IPPROTO_SCTP), "SocketProtocol=sctp\n",
                 [&] { EXPECT_EQ(s->socket_protocol, IPPROTO_SCTP); }},
                {vxtest::i32("SocketProtocol", IPPROTO_UDPLITE), "SocketProtocol=udplite\n",
                 [&] { EXPECT_EQ(s->socket_protocol, IPPROTO_UDPLITE); }},
                {vxtest::i32("SocketProtocol", IPPROTO_MPTCP), "SocketProtocol=mptcp\n",
                 [&] { EXPECT_EQ(s->socket_protocol, IPPROTO_MPTCP); }},
                {vxtest::i32("SocketProtocol", 0), "SocketProtocol=\n", [&] { EXPECT_EQ(s->socket_protocol, 0); }},
                {vxtest::i32("IPTOS", 16), "IPTOS=low-delay\n", [&] { EXPECT_EQ(s->ip_tos, 16); }},
                {vxtest::i32("IPTOS", 3), "IPTOS=3\n", [&] { EXPECT_EQ(s->ip_tos, 3); }},
                {vxtest::u64("TimeoutUSec", 0), "TimeoutSec=0\n", [&] { EXPECT_EQ(s->timeout_usec, USEC_INFINITY); }},
                {vxtest::u64("KeepAliveTimeUSec", 0), "KeepAliveTimeSec=0\n",
                 [&] { EXPECT_EQ(s->keep_alive_time, 0u); }},
                {vxtest::u64("DeferAcceptUSec", 1500), "DeferAcceptSec=1.500ms\n",
                 [&] { EXPECT_EQ(s->defer_accept, 1500u); }},
                {vxtest::u64("TriggerLimitIntervalUSec", 2 * USEC_PER_SEC), "TriggerLimitIntervalSec=2s\n",
                 [&] { EXPECT_EQ(s->trigger_limit.interval, 2 * USEC_PER_SEC); }},
                {vxtest::u32("PollLimitBurst", 7), "PollLimitBurst=7\n", [&] { EXPECT_EQ(s->poll_limit.burst, 7u); }},
                {vxtest::str("FileDescriptorName", "web%1"), "FileDescriptorName=web%%1\n",
                 [&] { EXPECT_STREQ(socket_fdname(s), "web%1"); }},
                {vxtest::str("FileDescriptorName", ""), "FileDescriptorName=\n",
                 [&] {
                         // An empty name clears the field instead of storing an empty string.
                         // socket_fdname then falls back to the unit's name, because Accept is
                         // false; for an accepting socket it would be "connection".
                         EXPECT_EQ(s->fdname, nullptr);
                         EXPECT_STREQ(socket_fdname(s), "box.socket");
                 }},
                {vxtest::str("BindToDevice", "lo"), "BindToDevice=lo\n",
                 [&] { EXPECT_STREQ(s->bind_to_device, "lo"); }},
                {vxtest::str("BindToDevice", ""), "BindToDevice=\n", [&] { EXPECT_EQ(s->bind_to_device, nullptr); }},
                // Blanks and ":" stay inside the quotes the reader takes away; "%" is doubled.
                {vxtest::strv("Symlinks", {"/run/a b", "/run/c:d", "/run/100%", "/run/q\"\\"}),
                 "Symlinks=\"/run/a b\" \"/run/c:d\" \"/run/100%%\" \"/run/q\\\"\\\\\"\n",
                 [&] {
                         // Escaping exists in the file only. The entry ending in a quote and a
                         // backslash gains a backslash before each of them there, and "100%"
                         // becomes "100%%", but the list in memory holds the four strings exactly
                         // as they were sent.
                         EXPECT_EQ(strv_of(s->symlinks),
                                   (std::vector<std::string>{"/run/a b", "/run/c:d", "/run/100%", "/run/q\"\\"}));
                 }},
                {vxtest::strv("Symlinks", {"/run/a b", "/run/e"}), "Symlinks=\"/run/a b\" \"/run/e\"\n",
                 [&] { EXPECT_EQ(strv_length(s->symlinks), 5u) << "no duplicate"; }},
                {vxtest::strv("Symlinks", {}), "Symlinks=\n", [&] { EXPECT_EQ(s->symlinks, nullptr); }},
                {vxtest::i32("Priority", -1), "Priority=-1\n", [&] { EXPECT_EQ(s->priority, -1); }},
                {vxtest::i32("Mark", 7), "Mark=7\n", [&] { EXPECT_EQ(s->mark, 7); }},
                {i64("MessageQueueMaxMessages", -3), "MessageQueueMaxMessages=-3\n",
                 [&] { EXPECT_EQ(s->mq_maxmsg, -3); }},
                {vxtest::str("Timestamping", "usec"), "Timestamping=usec\n",
                 [&] { EXPECT_EQ(s->timestamping, SOCKET_TIMESTAMPING_US); }},
                {vxtest::str("BindIPv6Only", "true"), "BindIPv6Only=true\n",
                 [&] { EXPECT_EQ(s->bind_ipv6_only, SOCKET_ADDRESS_IPV6_ONLY); }},
                {vxtest::str("SmackLabelIPIn", "in"), "SmackLabelIPIn=in\n",
                 [&] { EXPECT_STREQ(s->smack_ip_in, "in"); }},
                {vxtest::str("SmackLabelIPOut", "out"), "SmackLabelIPOut=out\n",
                 [&] { EXPECT_STREQ(s->smack_ip_out, "out"); }},
                {vxtest::u64("ReceiveBuffer", 65536), "ReceiveBuffer=65536\n",
                 [&] { EXPECT_EQ(s->receive_buffer, 65536u); }},
                {vxtest::u32("SocketMode", 0600), "SocketMode=0600\n", [&] { EXPECT_EQ(s->socket_mode, 0600u); }},
                {vxtest::str("SocketUser", "nobody"), "SocketUser=nobody\n", [&] { EXPECT_STREQ(s->user, "nobody"); }},
                {vxtest::boolean("SELinuxContextFromNet", true), "SELinuxContextFromNet=yes\n",
                 [&] { EXPECT_TRUE(s->selinux_context_from_net); }},
                {command("ExecStopPost", "/bin/true"), "ExecStopPost=\nExecStopPost=\"/bin/true\"\n",
                 [&] { ASSERT_NE(s->exec_command[SOCKET_EXEC_STOP_POST], nullptr); }},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.prop.name);
                // The whole file is read before each call, so the comparison below proves that
                // earlier text stays untouched. A later assignment doesn't replace an older line:
                // after the SocketProtocol rows all four of their lines are still there, and the
                // last one counts.
                std::string before = Machine::transient_file(u);
                // ASSERT and not EXPECT, because the rows after a failed one would start from the
                // wrong state and report errors of their own.
                ASSERT_EQ(set(u, row.prop, UNIT_RUNTIME), 1);
                EXPECT_EQ(Machine::transient_file(u), before + row.lines);
                // The stored value can differ from the one sent, so the fields are checked apart
                // from the text. TimeoutUSec 0 is written as "TimeoutSec=0" but stored as
                // USEC_INFINITY, while KeepAliveTimeUSec 0 stays 0.
                row.check();
        }
}

// Refusals give the same error in a checking and an applying call and change nothing; a checking call
// that takes the value stores and writes nothing either.
TEST(SocketSetProperties, RefusalsAndCheckingCalls) {
        Machine t;
        Unit *u = t.creating("box.socket");
        ASSERT_NE(u, nullptr);
        Socket *s = SOCKET(u);
        // One port is really applied first. Without it, an empty Listen that wrongly cleared the
        // ports during a checking call would go unnoticed, as there would be nothing to lose.
        ASSERT_EQ(set(u, listen({{"Stream", "/run/box.sock"}}), UNIT_RUNTIME), 1);
        const std::string file = Machine::transient_file(u);
        const Pairs ports = ports_of(s);
        // Compares the file and the ports with the copies taken above, and the other fields with
        // the values of a new socket. That works only as long as nothing but the Listen above is
        // applied successfully in this test.
        auto unchanged = [&] {
                EXPECT_EQ(Machine::transient_file(u), file);
                EXPECT_EQ(ports_of(s), ports);
                EXPECT_EQ(s->socket_protocol, 0);
                EXPECT_EQ(s->ip_tos, -1);
                EXPECT_EQ(s->symlinks, nullptr);
                EXPECT_EQ(s->fdname, nullptr);
                EXPECT_EQ(s->bind_to_device, nullptr);
                EXPECT_EQ(s->timestamping, SOCKET_TIMESTAMPING_OFF);
        };
        ASSERT_EQ(s->ip_tos, -1) << "the default the check above relies on";

        // The Listen rows hold one entry each, because an applying call keeps the ports of good
        // entries that precede a bad one. Symlinks differs: "/run/ok" comes before the relative
        // path and still must not be stored. The rows with a line break matter because the file is
        // read line by line, so such a value could bring in a setting of its own, such as
        // "Accept=yes".
        const struct {
                Prop prop;
                const char *error;
        } refused[] = {
                {listen({{"SequentialPacket", "127.0.0.1:80"}}), "Address family not supported: 127.0.0.1:80"},
                {listen({{"FIFO", "run/fifo"}}), "Invalid socket path: run/fifo"},
                {listen({{"Pipe", "/run/x"}}), "Unknown Socket type: Pipe"},
                {listen({{"Stream", "no-such-address"}}), "Invalid address: no-such-address"},
                {listen({{"Netlink", "nonsense 1"}}), "Invalid netlink address: nonsense 1"},
                {listen({{"Stream", "/run/a\nListenStream=/run/b"}}),
                 "Invalid Listen setting: control character in value"},
                {vxtest::i32("SocketProtocol", IPPROTO_TCP), "Invalid SocketProtocol setting: 6"},
                {vxtest::i32("SocketProtocol", -1), "Invalid SocketProtocol setting: -1"},
                {vxtest::i32("IPTOS", 256), "Invalid IPTOS setting: 256"},
                {vxtest::i32("IPTOS", -1), "Invalid IPTOS setting: -1"},
                {vxtest::strv("Symlinks", {"/run/ok", "rel"}), "Symlink path is not absolute: rel"},
                {vxtest::strv("Symlinks", {"/run/a\nAccept=yes"}),
                 "Invalid Symlinks setting: control character in value"},
                {vxtest::str("FileDescriptorName", "a:b"), "Invalid FileDescriptorName setting: a:b"},
                {vxtest::str("BindToDevice", "a/b"), "Invalid BindToDevice setting: a/b"},
                {vxtest::str("Timestamping", "sometimes"), "Invalid Timestamping setting: sometimes"},
                {vxtest::str("BindIPv6Only", "maybe"), "Invalid BindIPv6Only setting: maybe"},
        };
        // Flags of 0 make the setter check without storing, and UNIT_RUNTIME makes it apply.
        // Running both in this order also shows that a refused check leaves nothing behind that
        // would change the answer to the applying call.
        for (const auto &row : refused)
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        SCOPED_TRACE(row.error);
                        std::string err;
                        EXPECT_EQ(set(u, row.prop, flags, &err), -EINVAL);
                        EXPECT_EQ(err, row.error);
                        unchanged();
                }

        // Each of these would change something that unchanged() looks at if it were applied: a
        // second port, the loss of the only port, or a field moved off its default. The result is
        // 1 as in an applying call, so the caller can't tell the two apart by it.
        for (const Prop &p :
             {listen({{"Datagram", "[::1]:53"}}), listen({}), vxtest::i32("SocketProtocol", 132),
              vxtest::i32("IPTOS", 8), vxtest::strv("Symlinks", {"/run/l"}), vxtest::str("FileDescriptorName", "x"),
              vxtest::str("BindToDevice", "lo"), vxtest::str("Timestamping", "ns")}) {
                SCOPED_TRACE(p.name);
                EXPECT_EQ(set(u, p, UnitWriteFlags(0)), 1);
                unchanged();
        }
}

// A Listen entry that fails leaves the ports of the entries before it when applied on its own; through
// the two passes the checking one refuses it before any port is added.
TEST(SocketSetProperties, FailedListenEntry) {
        Machine t;
        Unit *u = t.creating("box.socket");
        ASSERT_NE(u, nullptr);
        Socket *s = SOCKET(u);
        // The first entry is valid and the second is not, as an IPv4 address can't be used with a
        // sequential packet socket. The order matters: only a good entry ahead of the bad one can
        // be left behind.
        const Prop bad = listen({{"Stream", "/run/first.sock"}, {"SequentialPacket", "127.0.0.1:1"}});

        // Accept stands before the bad property in the list. Finding it still false afterwards
        // shows that the checking pass covers all the properties before the first one is applied.
        OwnedBusMessage m = vxtest::array_of({vxtest::boolean("Accept", true), bad});
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        EXPECT_EQ(bus_unit_set_properties(u, m.get(), UNIT_RUNTIME, true, &e), -EINVAL);
        EXPECT_STREQ(e.message, "Address family not supported: 127.0.0.1:1");
        EXPECT_EQ(s->ports, nullptr);
        EXPECT_FALSE(s->accept);

        std::string err;
        // This must come after the checks for no ports, since the same value given straight to the
        // setter does add the first port and write its line before the second entry fails.
        EXPECT_EQ(set(u, bad, UNIT_RUNTIME, &err), -EINVAL);
        EXPECT_EQ(ports_of(s), (Pairs{{"Stream", "/run/first.sock"}}));
        EXPECT_NE(Machine::transient_file(u).find("ListenStream=/run/first.sock\n"), std::string::npos);
}

// Resource control goes first and works on any socket; the socket, execution and kill settings only while
// the socket is being created; other names are left unread for the caller's next setter.
TEST(SocketSetProperties, WhatEachKindOfSocketTakes) {
        Machine t;
        // A unit that comes from a file is loaded and not being created, so it stands for the
        // sockets whose settings can no longer be changed this way.
        vxtest::write_file(t.dir / "control/made.socket", "[Socket]\nListenStream=/run/made.sock\n");
        Unit *loaded = nullptr;
        ASSERT_EQ(manager_load_unit(t.m, "made.socket", nullptr, nullptr, &loaded), 0);
        ASSERT_EQ(loaded->load_state, UNIT_LOADED);
        const unsigned backlog = SOCKET(loaded)->backlog;
        EXPECT_EQ(set(loaded, vxtest::u64("CPUWeight", 50), UnitWriteFlags(0)), 1);
        // One name from each group: socket, execution and kill settings. The answer is 0, "not
        // handled", and not an error, so the caller remains free to try elsewhere or to report the
        // name itself.
        for (const Prop &p : {vxtest::u32("Backlog", 5), vxtest::i32("Nice", 5), vxtest::str("KillMode", "mixed")}) {
                OwnedBusMessage m = vxtest::value_of(p);
                EXPECT_EQ(bus_socket_set_property(loaded, p.name.c_str(), m.get(), UNIT_RUNTIME, nullptr), 0) << p.name;
        }
        EXPECT_EQ(SOCKET(loaded)->backlog, backlog) << "untouched";

        Unit *u = t.creating("box.socket");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(set(u, vxtest::i32("Nice", 5), UNIT_RUNTIME), 1);
        EXPECT_EQ(set(u, vxtest::str("KillMode", "mixed"), UNIT_RUNTIME), 1);
        EXPECT_EQ(set(u, vxtest::u64("CPUWeight", 50), UNIT_RUNTIME), 1);
        // The three values land in three different contexts inside the Socket, which shows that
        // each name reached the setter of its own group.
        EXPECT_EQ(SOCKET(u)->exec_context.nice, 5);
        EXPECT_EQ(SOCKET(u)->kill_context.kill_mode, KILL_MIXED);
        EXPECT_EQ(SOCKET(u)->cgroup_context.cpu_weight, 50u);
        // The message is kept here instead of going through set(), because its read position after
        // the call is what counts. A setter that had consumed the value before answering 0 would
        // leave nothing for the next one, and the read of "u" below would not return 1.
        OwnedBusMessage m = vxtest::value_of(vxtest::u32("Service", 1));
        EXPECT_EQ(bus_socket_set_property(u, "Service", m.get(), UNIT_RUNTIME, nullptr), 0);
        uint32_t left = 0;
        EXPECT_EQ(vx_bus_message_read(m.get(), "u", &left), 1) << "left unread";
}

// Every line written reads back as the value stored, through the loader and again after a reload.
TEST(SocketSetProperties, RoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.socket");
                ASSERT_NE(u, nullptr);
                // Turns the fields into a flat list of strings, so that three states of the socket
                // can be compared with a single equality each. The strings are copies and stay
                // valid when the Socket is changed or replaced. Ports come first and symlinks
                // second, and the indexes used further down depend on that.
                auto snapshot = [](Socket *s) {
                        std::vector<std::string> v;
                        for (const auto &[type, address] : ports_of(s))
                                v.push_back(type + "=" + address);
                        for (const std::string &l : strv_of(s->symlinks))
                                v.push_back("symlink " + l);
                        for (auto x : {s->writable, s->keep_alive, s->pass_cred, s->remove_on_stop})
                                v.push_back(std::to_string(x));
                        // An initializer list needs one element type, so the narrower fields are
                        // widened to uint64_t. The braces make the compiler refuse any conversion
                        // that could lose bits.
                        for (auto x : {uint64_t{s->backlog}, uint64_t{s->max_connections},
                                       uint64_t{s->trigger_limit.burst}, uint64_t{s->socket_mode},
                                       uint64_t{s->directory_mode}, s->timeout_usec, s->keep_alive_interval,
                                       s->poll_limit.interval, uint64_t{s->send_buffer}, uint64_t{s->pipe_size}})
                                v.push_back(std::to_string(x));
                        for (auto x : {s->priority, s->ip_ttl, s->mark, s->ip_tos, s->socket_protocol,
                                       int(s->timestamping), int(s->bind_ipv6_only)})
                                v.push_back(std::to_string(x));
                        v.push_back(std::to_string(s->mq_msgsize));
                        for (const char *x : {s->bind_to_device, s->fdname, s->tcp_congestion, s->smack, s->group})
                                v.push_back(x ?: "(null)");
                        // Only the path of the first command is recorded. The placeholder keeps
                        // the list the same length when there is none, so a lost command shows as
                        // a differing entry.
                        const ExecCommand *c = s->exec_command[SOCKET_EXEC_START_PRE];
                        v.push_back(c && c->path ? c->path : "(no command)");
                        return v;
                };
                OwnedBusMessage m = vxtest::array_of({
                        // The FIFO is the one file system node the symlinks may point at.
                        listen({{"Stream", "[::1]:8080"},
                                {"Datagram", "127.0.0.1:5353"},
                                {"SequentialPacket", "@box-seq"},
                                {"FIFO", "/run/box.fifo"},
                                {"Special", "/dev/null"},
                                {"MessageQueue", "/box"},
                                {"Netlink", "kobject-uevent 1"}}),
                        vxtest::boolean("Writable", true),
                        vxtest::boolean("KeepAlive", true),
                        vxtest::boolean("PassCredentials", true),
                        vxtest::boolean("RemoveOnStop", true),
                        vxtest::u32("Backlog", 12),
                        vxtest::u32("MaxConnections", 30),
                        vxtest::u32("TriggerLimitBurst", 4),
                        vxtest::u32("SocketMode", 0640),
                        vxtest::u32("DirectoryMode", 0750),
                        vxtest::u64("TimeoutUSec", 1500),
                        vxtest::u64("KeepAliveIntervalUSec", 3 * USEC_PER_SEC),
                        vxtest::u64("PollLimitIntervalUSec", 250 * USEC_PER_MSEC),
                        vxtest::u64("SendBuffer", 1 << 20),
                        vxtest::u64("PipeSize", 8192),
                        vxtest::i32("Priority", 3),
                        vxtest::i32("IPTTL", 9),
                        vxtest::i32("Mark", 11),
                        vxtest::i32("IPTOS", 16),
                        vxtest::i32("SocketProtocol", IPPROTO_SCTP),
                        i64("MessageQueueMessageSize", 512),
                        vxtest::str("Timestamping", "nsec"),
                        vxtest::str("BindIPv6Only", "both"),
                        vxtest::str("BindToDevice", "lo"),
                        vxtest::str("FileDescriptorName", "web%x"),
                        vxtest::str("TCPCongestion", "cubic"),
                        vxtest::str("SmackLabel", "lbl"),
                        vxtest::str("SocketGroup", "nogroup"),
                        vxtest::strv("Symlinks", {"/run/a b", "/run/c:d", "/run/p%n", "/run/q\"\\"}),
                        command("ExecStartPre", "/bin/true"),
                });
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                ASSERT_GT(bus_unit_set_properties(u, m.get(), UNIT_RUNTIME, false, &e), 0) << e.message;
                // Taken before the loader runs, so these are the values the setters stored
                // themselves and the reference for both comparisons below.
                const std::vector<std::string> set_values = snapshot(SOCKET(u));
                // Queueing the unit and dispatching the queue makes the manager read the transient
                // file back. Until then only the setters have touched the fields.
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);

                // Fixed points that keep the comparisons from passing on empty or misread values.
                // Seven ports take the places 0 to 6, so the first symlink is at 7. The name
                // "web%x" must appear with its single percent sign, although the file holds it
                // doubled.
                EXPECT_EQ(set_values[0], "Stream=[::1]:8080");
                EXPECT_EQ(set_values[7], "symlink /run/a b");
                EXPECT_NE(std::find(set_values.begin(), set_values.end(), "web%x"), set_values.end());
                // Equality also rules out doubled lists: ports or symlinks that the loader added
                // to the ones already there would make the second snapshot longer.
                EXPECT_EQ(snapshot(SOCKET(u)), set_values) << "as the loader read the file";

                // The objective is set to reload for the duration of the call and put back
                // afterwards, so the manager isn't left with a reload pending.
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                // The unit is looked up again by name, because a pointer from before the reload
                // can't be relied on after it.
                Unit *v = manager_get_unit(t.m, "box.socket");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                EXPECT_EQ(snapshot(SOCKET(v)), set_values);
        });
}

// A client reads the Socket interface: the ports as (type, address) pairs in file order, the names of
// the enumerations, the descriptor name with its fallbacks, and the counters as they are now.
TEST(SocketBus, PropertiesAsClientsReadThem) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        // Ends the process if the client or the event loop hangs, since the test would otherwise
        // wait without limit. The alarm is cancelled at the end so it can't hit a later test.
        alarm(120);
        vxtest::TempDir dir{"socket-bus-get"};
        // Has to be set before manager_new: the user manager's private socket is then found at
        // vexmora/private below this directory, the address the client is given.
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        EXPECT_EQ(mkdir((dir / "units").c_str(), 0755), 0);
        // The five ports cover different kinds, and the FIFO is the only one with a node in the
        // file system. Symlinks= needs exactly one such node, or the unit would be refused at
        // load.
        vxtest::write_file(dir / "units/x.socket", "[Socket]\nListenStream=[::1]:99\nListenDatagram=127.0.0.1:53\n"
                                                   "ListenFIFO=/run/x.fifo\nListenNetlink=route 7\n"
                                                   "ListenMessageQueue=/xq\nReceiveBuffer=4096\n"
                                                   "Symlinks=/run/y\nExecStartPre=/bin/true\n");
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kTestRun, &m), 0);
        ASSERT_EQ(vxtest::set_unit_search_path(m, dir / "units", RUNTIME_SCOPE_USER), 0);
        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(m, "x.socket", nullptr, nullptr, &u), 0);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        Socket *s = SOCKET(u);
        ASSERT_EQ(bus_init_private(m), 0);
        // The client is a process of its own, and its call is answered only while this process
        // runs the manager's loop, so both must proceed together. In the object path the dot of
        // "x.socket" is escaped as "_2e", its hexadecimal code.
        auto get_all = [&] {
                return vxtest::run_while_serving(m->event_loop, vxtest::manager_bus_client() +
                                                                        " unix:path=" + dir / "vexmora/private" +
                                                                        " /org/freedesktop/vexmora1/unit/x_2esocket "
                                                                        "org.freedesktop.DBus.Properties GetAll "
                                                                        "s:org.freedesktop.vexmora1.Socket");
        };
        std::string all = get_all();
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with "reply " and stops on an error answer.
        ASSERT_EQ(all.rfind("reply ", 0), 0u) << all;
        // Pieces of the output are searched for, so properties not named here may come and go. The
        // UID 4294967295 is (uid_t) -1, meaning that no user is set.
        for (const char *want :
             {"\"Listen\": [[\"Stream\", \"[::1]:99\"], [\"Datagram\", \"127.0.0.1:53\"], [\"FIFO\", "
              "\"/run/x.fifo\"], "
              "[\"Netlink\", \"route 7\"], [\"MessageQueue\", \"/xq\"]]",
              "\"FileDescriptorName\": \"x.socket\"", "\"BindIPv6Only\": \"default\"", "\"Timestamping\": \"off\"",
              "\"Result\": \"success\"", "\"ControlPID\": 0", "\"ReceiveBuffer\": 4096", "\"Symlinks\": [\"/run/y\"]",
              "\"Accept\": false", "\"UID\": 4294967295", "\"ExecStartPre\": [[\"/bin/true\"", "\"ExecStopPost\": []",
              "\"SmackLabelIPOut\": \"\"", "\"NAccepted\": 0"})
                EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;

        // The fields are changed directly, with no setter and no signal. The second reply must
        // show the new values, which proves that the properties are read from the Socket at the
        // time of the call. Setting accept also turns the descriptor name from "x.socket" into
        // "connection".
        s->accept = true;
        s->timestamping = SOCKET_TIMESTAMPING_NS;
        s->bind_ipv6_only = SOCKET_ADDRESS_BOTH;
        s->result = SOCKET_FAILURE_TRIGGER_LIMIT_HIT;
        s->n_accepted = 3;
        s->n_refused = 2;
        s->keep_alive_cnt = 9;
        s->mq_maxmsg = -5;
        s->trigger_limit.burst = 6;
        s->ip_tos = 16;
        all = get_all();
        for (const char *want :
             {"\"FileDescriptorName\": \"connection\"", "\"Timestamping\": \"ns\"", "\"BindIPv6Only\": \"both\"",
              "\"Result\": \"trigger-limit-hit\"", "\"NAccepted\": 3", "\"NRefused\": 2", "\"KeepAliveProbes\": 9",
              "\"MessageQueueMaxMessages\": -5", "\"TriggerLimitBurst\": 6", "\"IPTOS\": 16", "\"Accept\": true"})
                EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
        manager_free(m);
        alarm(0);
}

} // namespace
