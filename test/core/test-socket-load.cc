// Loading socket units from a scratch unit directory on a test-run manager: the [Socket] keys, the
// triggered service and rate limits the load completes, the implicit and default dependencies, the
// verification that refuses a unit, the dump, and the ports' and peers' helpers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fd-util.h"
#include "files.h"
#include "hashmap.h"
#include "log-capture.h"
#include "manager.h"
#include "set.h"
#include "socket.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "scratch-units.h"
#include "unit.h"

namespace {

using vxtest::capture_log;

// Writes small unit files into a scratch directory, loads them through a manager and checks the
// resulting Socket, its dependencies and the captured log. The fixture's load() is the way in for
// nearly all tests, and it returns the socket even when the unit was refused, so callers look at
// load_state before relying on anything else. Tests of the runtime helpers load a unit first and
// then set counters, states or peers by hand, since no socket unit is started here. The manager m
// and the text in log are shared by all the steps of a test.
struct SocketLoadTest : vxtest::ScratchUnitsTest {
        SocketLoadTest() : ScratchUnitsTest("vx-socket-load") {}

        // Writes name with the [Socket] lines (and DefaultDependencies=no unless unit says otherwise) and
        // loads it, keeping what was logged.
        Socket *load(const char *name, const std::string &section,
                     const std::string &unit = "DefaultDependencies=no\n") {
                write(name, "[Unit]\n" + unit + "[Socket]\n" + section);
                // The cast works because the Unit is the first member of Socket, the same one that
                // is reached as s->meta elsewhere.
                return reinterpret_cast<Socket *>(ScratchUnitsTest::load(name));
        }
        bool dep(Socket *s, UnitDependency d, const char *other) { return ScratchUnitsTest::dep(&s->meta, d, other); }
        static std::string dump(Socket *s) {
                // open_memstream sets buf and size reliably only after a flush or close, so
                // fclose() has to come before the text is built. The buffer then belongs to the
                // caller and is freed once it has been copied. The explicit size keeps the copy
                // independent of a terminating zero.
                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                EXPECT_NE(f, nullptr);
                socket_dump(&s->meta, f, "\t");
                fclose(f);
                std::string text(buf, size);
                free(buf);
                return text;
        }
};

TEST(SocketNames, TablesRoundTripAndRefuseUnknown) {
        EXPECT_STREQ(socket_exec_command_to_string(SOCKET_EXEC_START_CHOWN), "ExecStartChown");
        EXPECT_EQ(socket_exec_command_from_string("ExecStopPost"), SOCKET_EXEC_STOP_POST);
        // "ExecStart" is a key of services. A socket has only the commands around its start and
        // stop, so the table must not accept it.
        EXPECT_EQ(socket_exec_command_from_string("ExecStart"), -EINVAL);
        EXPECT_STREQ(socket_result_to_string(SOCKET_FAILURE_SERVICE_START_LIMIT_HIT), "service-start-limit-hit");
        EXPECT_EQ(socket_result_from_string("trigger-limit-hit"), SOCKET_FAILURE_TRIGGER_LIMIT_HIT);
        // The value one past the last result gives null and doesn't read beyond the table.
        EXPECT_EQ(socket_result_to_string(_SOCKET_RESULT_MAX), nullptr);
        // Several names share one port type: "Netlink" is an ordinary socket here, as a stream or
        // datagram address is, while a message queue has a type of its own.
        EXPECT_EQ(socket_port_type_from_string("Netlink"), SOCKET_SOCKET);
        EXPECT_EQ(socket_port_type_from_string("MessageQueue"), SOCKET_MQUEUE);
        EXPECT_EQ(socket_port_type_from_string("Listen"), -EINVAL);
        EXPECT_EQ(socket_port_type_from_string(nullptr), -EINVAL);

        // The more tolerant parser takes the exact names, the longer unit names and booleans,
        // where "yes" means nanoseconds and "0" means off. The two rows that look the same use
        // different characters, the micro sign and the Greek letter mu. "ms" is a time unit but
        // not one of the choices, so it fails like the empty string.
        const std::pair<const char *, int> harder[] = {
                {"off", SOCKET_TIMESTAMPING_OFF},
                {"ns", SOCKET_TIMESTAMPING_NS},
                {"nsec", SOCKET_TIMESTAMPING_NS},
                {"usec", SOCKET_TIMESTAMPING_US},
                {"µs", SOCKET_TIMESTAMPING_US},
                {"μs", SOCKET_TIMESTAMPING_US},
                {"yes", SOCKET_TIMESTAMPING_NS},
                {"0", SOCKET_TIMESTAMPING_OFF},
                {"ms", -EINVAL},
                {"", -EINVAL},
        };
        for (auto [text, want] : harder)
                EXPECT_EQ(socket_timestamping_from_string_harder(text), want) << text;
        EXPECT_EQ(socket_timestamping_from_string_harder(nullptr), -EINVAL);
        // The plain table lookup knows only the exact names. The alias "nsec" is accepted by the
        // tolerant parser alone.
        EXPECT_EQ(socket_timestamping_from_string("nsec"), -EINVAL);
}

// Each row is one unit: whether it loads (else the message it is refused with), and for a loaded one
// whether it triggers the same-named service and the bursts its limits end with.
TEST_F(SocketLoadTest, LoadCompletesOrRefusesTheUnit) {
        // Rows for refused units leave out the last three members, which are then false and zero.
        // The loop never reads them, because it moves on after checking the refusal.
        struct Row {
                const char *name;
                const char *section;
                const char *refused; // NULL: loads
                bool triggers;
                unsigned trigger_burst, poll_burst;
        };
        // Limits that aren't configured depend on Accept: bursts of 200 and 150 when accepting, 20
        // and 15 otherwise. The burst row sets one of them to 5 and only the interval of the
        // other, whose burst still becomes 15. For Symlinks the nodes in the file system are
        // counted: two FIFOs give 2, a TCP port 0, and one-node.socket has four ports of which
        // only /run/node.sock counts.
        const Row rows[] = {
                {"acc.socket", "Accept=yes\nListenStream=/run/acc.sock\nListenStream=127.0.0.1:7001\n", nullptr, false,
                 200, 150},
                {"noacc.socket", "ListenStream=/run/noacc.sock\nListenStream=127.0.0.1:7001\n", nullptr, true, 20, 15},
                {"seq.socket", "Accept=yes\nListenSequentialPacket=@seq\n", nullptr, false, 200, 150},
                {"burst.socket", "ListenStream=7002\nTriggerLimitBurst=5\nPollLimitIntervalSec=9s\n", nullptr, true, 5,
                 15},
                {"dgram.socket", "Accept=yes\nListenStream=7003\nListenDatagram=7004\n",
                 "Unit configured for accepting sockets, but sockets are non-accepting. Refusing."},
                {"fifo.socket", "Accept=yes\nListenFIFO=/run/acc.fifo\n",
                 "Unit configured for accepting sockets, but sockets are non-accepting. Refusing."},
                {"max.socket", "ListenStream=7005\nMaxConnections=0\n", "MaxConnection= setting too small. Refusing."},
                {"none.socket", "Backlog=5\n",
                 "Unit has no Listen setting (ListenStream=, ListenDatagram=, ListenFIFO=, ...). Refusing."},
                {"explicit.socket", "Accept=yes\nListenStream=7006\nService=other.service\n",
                 "Explicit service configuration for accepting socket units not supported. Refusing."},
                {"two-fifos.socket", "ListenFIFO=/run/a.fifo\nListenFIFO=/run/b.fifo\nSymlinks=/run/l\n",
                 "Unit has symlinks set but none or more than one node in the file system. Refusing."},
                {"tcp-link.socket", "ListenStream=7007\nSymlinks=/run/l\n",
                 "Unit has symlinks set but none or more than one node in the file system. Refusing."},
                {"one-node.socket",
                 "ListenStream=/run/node.sock\nListenStream=7008\nListenDatagram=[::1]:7009\nListenStream=@abstract\n"
                 "Symlinks=/run/l1 /run/l2\n",
                 nullptr, true, 20, 15},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Socket *s = load(row.name, row.section);
                // A refused unit ends in the bad-setting state with -ENOEXEC whatever the reason,
                // so the logged message is what tells the causes apart.
                if (row.refused) {
                        EXPECT_EQ(s->meta.load_state, UNIT_BAD_SETTING) << log;
                        EXPECT_EQ(s->meta.load_error, -ENOEXEC);
                        EXPECT_LOGGED(log, row.refused);
                        continue;
                }
                ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
                // Swaps the suffix: "noacc.socket" has 12 characters, less the 7 of ".socket"
                // leaves "noacc", which gives "noacc.service".
                std::string service = std::string(row.name, strlen(row.name) - strlen(".socket")) + ".service";
                // An accepting socket has no fixed service, as it gets an instance for each
                // connection. Its target must stay null, and neither dependency may exist.
                EXPECT_EQ(s->service.target != nullptr, row.triggers);
                if (row.triggers) {
                        EXPECT_STREQ(s->service.target->id, service.c_str());
                }
                EXPECT_EQ(dep(s, UNIT_TRIGGERS, service.c_str()), row.triggers);
                EXPECT_EQ(dep(s, UNIT_BEFORE, service.c_str()), row.triggers);
                // No row sets the trigger interval, so the default of 2 s holds for every loaded
                // unit, even where a burst or the poll interval was configured.
                EXPECT_EQ(s->trigger_limit.interval, 2 * USEC_PER_SEC);
                EXPECT_EQ(s->trigger_limit.burst, row.trigger_burst);
                EXPECT_EQ(s->poll_limit.burst, row.poll_burst);
        }
        // The poll interval isn't a column of the table, so the one unit that sets it is fetched
        // again by name.
        EXPECT_EQ(reinterpret_cast<Socket *>(manager_get_unit(m, "burst.socket"))->poll_limit.interval,
                  9 * USEC_PER_SEC);
        // The dependency on the triggered service is implicit, not the file's.
        Socket *s = reinterpret_cast<Socket *>(manager_get_unit(m, "noacc.socket"));
        EXPECT_EQ(unit_dependency_info(&s->meta, UNIT_TRIGGERS, s->service.target).origin_mask,
                  UNIT_DEPENDENCY_IMPLICIT);
}

TEST_F(SocketLoadTest, ServiceNamesTheTriggeredService) {
        // "%p" stands for the unit name without its suffix, so named.socket asks for
        // named-worker.service. The check for named.service at the end of this block shows that
        // the default service isn't even loaded once another one is named.
        Socket *s = load("named.socket", "ListenStream=7010\nService=%p-worker.service\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        ASSERT_NE(s->service.target, nullptr);
        EXPECT_STREQ(s->service.target->id, "named-worker.service");
        EXPECT_TRUE(dep(s, UNIT_TRIGGERS, "named-worker.service"));
        EXPECT_EQ(manager_get_unit(m, "named.service"), nullptr);

        s = load("wrong.socket", "ListenStream=7011\nService=wrong.target\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        // A unit of another type is ignored with a message, and the load goes on as if Service=
        // had not been given, which leads back to the service with the socket's own name.
        EXPECT_LOGGED(log, "Unit must be of type service, ignoring: wrong.target");
        EXPECT_STREQ(s->service.target->id, "wrong.service");
}

TEST_F(SocketLoadTest, PortsNeedTheMountsOfTheirFiles) {
        Socket *s = load("files.socket", "ListenStream=/run/a/s.sock\nListenFIFO=/srv/f.fifo\nListenSpecial=/dev/kmsg\n"
                                         "ListenMessageQueue=/queue\nListenStream=@abstract\nListenStream=7012\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        // Mount requirements are keyed by path. Three of the six ports are files and must be
        // there. "/queue" only looks like a path, as it is the name of a message queue, and the
        // abstract and TCP addresses have no file at all. The size check excludes all three of
        // them at once.
        Hashmap *h = s->meta.mounts_for[UNIT_MOUNT_REQUIRES];
        EXPECT_TRUE(hashmap_contains(h, "/run/a/s.sock"));
        EXPECT_TRUE(hashmap_contains(h, "/srv/f.fifo"));
        EXPECT_TRUE(hashmap_contains(h, "/dev/kmsg"));
        EXPECT_FALSE(hashmap_contains(h, "/queue"));
        EXPECT_EQ(hashmap_size(h), 3u);
}

TEST_F(SocketLoadTest, BindToDeviceBindsTheSocketToTheInterface) {
        Socket *s = load("lo.socket", "ListenStream=7013\nBindToDevice=lo\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(s->bind_to_device, "lo");
        // The loopback interface is stored as the device to bind to but gets no dependency, so no
        // device unit may appear for it.
        EXPECT_EQ(manager_get_unit(m, "sys-subsystem-net-devices-lo.device"), nullptr);

        // The skip stands after the loopback part on purpose: that part doesn't need device units
        // and is checked everywhere.
        if (!unit_type_supported(UNIT_DEVICE))
                GTEST_SKIP() << "device units are off: /sys is read-only";
        s = load("eth.socket", "ListenStream=7014\nBindToDevice=eth0\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        // Both are needed: the binding stops the socket when the interface goes away, and the
        // ordering makes it wait until the interface is there.
        EXPECT_TRUE(dep(s, UNIT_BINDS_TO, "sys-subsystem-net-devices-eth0.device"));
        EXPECT_TRUE(dep(s, UNIT_AFTER, "sys-subsystem-net-devices-eth0.device"));
}

TEST_F(SocketLoadTest, DefaultDependenciesOrderTheSocketInTheBoot) {
        // The empty third argument replaces the helper's DefaultDependencies=no, so the default
        // dependencies stay on for this unit.
        Socket *s = load("boot.socket", "ListenStream=7015\n", "");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(dep(s, UNIT_BEFORE, "sockets.target"));
        EXPECT_TRUE(dep(s, UNIT_AFTER, "sysinit.target"));
        EXPECT_TRUE(dep(s, UNIT_REQUIRES, "sysinit.target"));
        EXPECT_TRUE(dep(s, UNIT_BEFORE, "shutdown.target"));
        EXPECT_TRUE(dep(s, UNIT_CONFLICTS, "shutdown.target"));
        // The mask tells default dependencies from the implicit one on the triggered service,
        // which exists even with DefaultDependencies=no.
        EXPECT_EQ(unit_dependency_info(&s->meta, UNIT_BEFORE, manager_get_unit(m, "sockets.target")).origin_mask,
                  UNIT_DEPENDENCY_DEFAULT);

        // The same kind of unit with the helper's usual argument serves as the counterpart and
        // must have none of these dependencies.
        s = load("plain.socket", "ListenStream=7016\n");
        EXPECT_FALSE(dep(s, UNIT_BEFORE, "sockets.target"));
        EXPECT_FALSE(dep(s, UNIT_REQUIRES, "sysinit.target"));
}

TEST_F(SocketLoadTest, ListenKeysMakePortsInFileOrder) {
        // Twelve Listen lines make eight ports. The sequential packet socket on IPv4, the FIFO
        // below /proc, the relative FIFO and the unreadable stream address are dropped one by one,
        // and the unit still loads with the rest.
        Socket *s = load("ports.socket", "ListenStream=/var/run/old.sock\nListenDatagram=127.0.0.1:7017\n"
                                         "ListenSequentialPacket=/run//seq\nListenNetlink=route 1\n"
                                         "ListenFIFO=/var/run/old.fifo\nListenSpecial=/var/run/special\n"
                                         "ListenMessageQueue=/%p-q\nListenUSBFunction=/srv/ffs\n"
                                         "ListenSequentialPacket=127.0.0.1:7018\nListenFIFO=/proc/x\n"
                                         "ListenFIFO=relative\nListenStream=nonsense:x\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_LOGGED(log, "ListenStream= references a path below legacy directory /var/run/, updating "
                           "/var/run/old.sock → /run/old.sock; please update the unit file accordingly.");
        EXPECT_LOGGED(log, "Address family not supported, ignoring: 127.0.0.1:7018");
        EXPECT_LOGGED(log, "Failed to parse address value in 'nonsense:x', ignoring");

        struct Want {
                const char *kind;
                const char *address;
        };
        // The addresses as stored, not as written. Below /var/run the stream and FIFO paths are
        // moved to /run, but the special file keeps its path. "/run//seq" loses the double slash,
        // and "/%p-q" in ports.socket becomes "/ports-q".
        const Want want[] = {
                {"Stream", "/run/old.sock"},  {"Datagram", "127.0.0.1:7017"}, {"SequentialPacket", "/run/seq"},
                {"Netlink", "route 1"},       {"FIFO", "/run/old.fifo"},      {"Special", "/var/run/special"},
                {"MessageQueue", "/ports-q"}, {"USBFunction", "/srv/ffs"},
        };
        size_t i = 0;
        SocketPort *prev = nullptr;
        for (SocketPort *p = s->ports; p; prev = p, p = p->next, i++) {
                // Checked before want[i] is used, so a surplus port ends the test and doesn't read
                // past the array. The count after the loop catches the opposite case of too few
                // ports.
                ASSERT_LT(i, std::size(want));
                SCOPED_TRACE(want[i].address);
                // The list is linked both ways, so following next alone would miss a broken prev
                // pointer.
                EXPECT_EQ(p->prev, prev);
                EXPECT_EQ(p->socket, s);
                // Loading opens nothing. A port without a descriptor holds -EBADF, which can't be
                // taken for a real descriptor as 0 could.
                EXPECT_EQ(p->fd, -EBADF);
                EXPECT_STREQ(socket_port_type_to_string(p), want[i].kind);
                char *a = nullptr;
                ASSERT_EQ(socket_port_to_address(p, &a), 0);
                EXPECT_STREQ(a, want[i].address);
                free(a);
        }
        EXPECT_EQ(i, std::size(want));

        // An empty value drops every port, whatever its kind.
        s = load("reset.socket", "ListenFIFO=/run/x.fifo\nListenStream=7019\nListenStream=\nListenDatagram=7020\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        // The empty ListenStream= drops the FIFO as well as port 7019, although the FIFO came from
        // another key. Only the datagram port 7020 that follows is left, with no link to the old
        // entries in either direction.
        ASSERT_NE(s->ports, nullptr);
        EXPECT_EQ(s->ports->type, SOCKET_SOCKET);
        EXPECT_EQ(s->ports->address.type, SOCK_DGRAM);
        EXPECT_EQ(s->ports->prev, nullptr);
        EXPECT_EQ(s->ports->next, nullptr);
}

TEST_F(SocketLoadTest, SocketKeysStoreTheirValues) {
        // Several keys appear twice, first with a good value and later with a bad one. The bad
        // line is logged and ignored, and what was stored before stays: the protocol remains sctp
        // after "tcp", the timestamping stays at microseconds after "ms" and the descriptor name
        // is still "web" after "a:b".
        Socket *s =
                load("keys.socket",
                     "ListenStream=/run/keys.sock\nSocketProtocol=sctp\nBindIPv6Only=yes\nBacklog=12\nBindToDevice=*\n"
                     "TimeoutSec=0\nSocketMode=0600\nDirectoryMode=0700\nIPTOS=low-delay\nIPTTL=9\nMark=3\n"
                     "Priority=4\nReceiveBuffer=4K\nTimestamping=µs\nFileDescriptorName=web\n"
                     "KeepAliveTimeSec=1min\nMessageQueueMaxMessages=10\nTriggerLimitIntervalSec=5s\n"
                     "SocketUser=nobody\nSocketGroup=%p\nSymlinks=/run/a /run//b\nSymlinks=relative /run/c\n"
                     "SocketProtocol=tcp\nTimestamping=ms\nFileDescriptorName=a:b\nBindToDevice=a/b\n"
                     "PassCredentials=yes\nMaxConnectionsPerSource=3\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_EQ(s->socket_protocol, IPPROTO_SCTP);
        EXPECT_EQ(s->bind_ipv6_only, SOCKET_ADDRESS_IPV6_ONLY);
        EXPECT_EQ(s->backlog, 12u);
        // "*" means no particular interface and is stored as null. The invalid "a/b" further down
        // leaves it that way.
        EXPECT_EQ(s->bind_to_device, nullptr);
        // Zero switches the timeout off, so it is stored as infinity and not as a timeout that
        // would expire at once.
        EXPECT_EQ(s->timeout_usec, USEC_INFINITY);
        EXPECT_EQ(s->socket_mode, 0600u);
        EXPECT_EQ(s->directory_mode, 0700u);
        EXPECT_EQ(s->ip_tos, 16);
        EXPECT_EQ(s->ip_ttl, 9);
        EXPECT_EQ(s->mark, 3);
        EXPECT_EQ(s->priority, 4);
        EXPECT_EQ(s->receive_buffer, 4096u);
        EXPECT_EQ(s->timestamping, SOCKET_TIMESTAMPING_US);
        EXPECT_STREQ(s->fdname, "web");
        EXPECT_STREQ(socket_fdname(s), "web");
        EXPECT_EQ(s->keep_alive_time, 60 * USEC_PER_SEC);
        EXPECT_EQ(s->mq_maxmsg, 10);
        EXPECT_EQ(s->trigger_limit.interval, 5 * USEC_PER_SEC);
        EXPECT_STREQ(s->user, "nobody");
        EXPECT_STREQ(s->group, "keys");
        EXPECT_TRUE(s->pass_cred);
        EXPECT_EQ(s->max_connections_per_source, 3u);
        ASSERT_NE(s->symlinks, nullptr);
        // The first Symlinks line gives both entries, with "/run//b" simplified. The relative path
        // that starts the second line is not taken, and neither is the "/run/c" after it, so the
        // list ends at two.
        EXPECT_STREQ(s->symlinks[0], "/run/a");
        EXPECT_STREQ(s->symlinks[1], "/run/b");
        EXPECT_EQ(s->symlinks[2], nullptr);
        // This is a warning only: the user is stored all the same, as the check of s->user shows.
        EXPECT_LOGGED(log, "Special user nobody configured, this is not safe!");
        EXPECT_LOGGED(log, "Failed to parse SocketProtocol=tcp, ignoring: Protocol not supported");
        EXPECT_LOGGED(log, "Failed to parse Timestamping=ms");
        EXPECT_LOGGED(log, "Invalid file descriptor name, ignoring: a:b");
        EXPECT_LOGGED(log, "Invalid interface name, ignoring: a/b");

        // Without a name the descriptors are named for the unit, or for the connection.
        s = load("anon.socket", "ListenStream=7022\n");
        // The fallback follows Accept: without it the listening descriptors carry the unit's name,
        // and with it the name is "connection", as the service is given a connection and not the
        // listener.
        EXPECT_STREQ(socket_fdname(s), "anon.socket");
        s = load("conn.socket", "ListenStream=7023\nAccept=yes\n");
        EXPECT_STREQ(socket_fdname(s), "connection");
}

TEST_F(SocketLoadTest, AnOwnerThatCannotBeUsedSpoilsTheUnit) {
        Socket *s = load("owner.socket", "ListenStream=7024\nSocketUser=-bad:name\n");
        // Most bad values are dropped and the unit loads without them. A bad owner refuses the
        // whole unit, because ignoring it would leave the socket with a different owner from the
        // one asked for.
        EXPECT_EQ(s->meta.load_state, UNIT_BAD_SETTING) << log;
        EXPECT_LOGGED(log, "Invalid user/group name or numeric ID: -bad:name");
}

TEST_F(SocketLoadTest, DumpGivesSettingsPortsAndLimits) {
        Socket *s = load("dump.socket", "ListenFIFO=/run/dump.fifo\nListenStream=127.0.0.1:7030\nAccept=no\n"
                                        "KeepAlive=yes\nBindToDevice=eth1\nReceiveBuffer=8K\nIPTTL=3\n"
                                        "SocketGroup=wheel\nKeepAliveIntervalSec=30s\nKeepAliveProbes=4\n"
                                        "SocketProtocol=udplite\nSymlinks=/run/dump-link\nTimeoutSec=45s\n"
                                        "Timestamping=ns\nExecStartPre=/bin/prepare -x\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        std::string text = dump(s);
        // Everything up to the first line of the execution settings is compared exactly, so the
        // order of the lines counts as well as their text. Values are printed in their parsed
        // form, "8K" as 8192, and the ports appear in file order. Priority and Mark aren't set and
        // have no line here, while an unset text such as TCPCongestion shows "n/a".
        EXPECT_EQ(text.substr(0, text.find("\tUMask")), "\tSocket State: dead\n"
                                                        "\tResult: success\n"
                                                        "\tClean Result: success\n"
                                                        "\tBindIPv6Only: default\n"
                                                        "\tBacklog: 2147483647\n"
                                                        "\tSocketMode: 0666\n"
                                                        "\tDirectoryMode: 0755\n"
                                                        "\tKeepAlive: yes\n"
                                                        "\tNoDelay: no\n"
                                                        "\tFreeBind: no\n"
                                                        "\tTransparent: no\n"
                                                        "\tBroadcast: no\n"
                                                        "\tPassCredentials: no\n"
                                                        "\tPassFileDescriptorsToExec: no\n"
                                                        "\tPassSecurity: no\n"
                                                        "\tPassPacketInfo: no\n"
                                                        "\tTCPCongestion: n/a\n"
                                                        "\tRemoveOnStop: no\n"
                                                        "\tWritable: no\n"
                                                        "\tFileDescriptorName: dump.socket\n"
                                                        "\tSELinuxContextFromNet: no\n"
                                                        "\tTimestamping: ns\n"
                                                        "\tBindToDevice: eth1\n"
                                                        "\tFlushPending: no\n"
                                                        "\tReceiveBuffer: 8192\n"
                                                        "\tIPTTL: 3\n"
                                                        "\tSocketUser: n/a\n"
                                                        "\tSocketGroup: wheel\n"
                                                        "\tKeepAliveIntervalSec: 30s\n"
                                                        "\tKeepAliveProbes: 4\n"
                                                        "\tListenFIFO: /run/dump.fifo\n"
                                                        "\tListenStream: 127.0.0.1:7030\n"
                                                        "\tTriggerLimitIntervalSec: 2s\n"
                                                        "\tTriggerLimitBurst: 20\n"
                                                        "\tPollLimitIntervalSec: 2s\n"
                                                        "\tPollLimitBurst: 15\n"
                                                        "\tSocketProtocol: udplite\n"
                                                        "\tSymlinks: /run/dump-link\n"
                                                        "\tTimeoutSec: 45s\n");
        EXPECT_NE(text.find("ExecStartPre:\n\t\t"), std::string::npos) << text;
        EXPECT_NE(text.find("/bin/prepare -x"), std::string::npos) << text;
        // A missing KillMode line fails this check too, because find() then returns the largest
        // possible position.
        EXPECT_LT(text.find("\tKillMode"), text.find("ExecStartPre:")) << text;

        s = load("dump-acc.socket", "ListenStream=7025\nAccept=yes\nMaxConnectionsPerSource=2\n");
        text = dump(s);
        // One continuous string, so it also proves that the connection counters stand together
        // between the SELinux line and the first port. The limit of 64 connections is the default.
        EXPECT_NE(text.find("\tFileDescriptorName: connection\n"
                            "\tSELinuxContextFromNet: no\n"
                            "\tAccepted: 0\n"
                            "\tNConnections: 0\n"
                            "\tMaxConnections: 64\n"
                            "\tMaxConnectionsPerSource: 2\n"
                            "\tListenStream: "),
                  std::string::npos)
                << text;
        // The line for pending connections belongs to sockets that don't accept; dump.socket above
        // shows it.
        EXPECT_EQ(text.find("FlushPending"), std::string::npos) << text;
}

// A peer a connection's service still holds outlives its socket, detached from it.
TEST_F(SocketLoadTest, PeersAreCountedBySourceAndOutliveTheirSocket) {
        Socket *s = load("peers.socket", "ListenStream=7026\nAccept=yes\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        // Builds a peer holding one reference. It comes from calloc because the last
        // socket_peer_unref releases it. The key is an IPv4 address for AF_INET and otherwise the
        // user ID of the peer, so local connections are told apart by user.
        auto peer = [&](int family, uint32_t key, uint16_t port) {
                auto p = static_cast<SocketPeer *>(calloc(1, sizeof(SocketPeer)));
                p->n_ref = 1;
                p->peer.sa.sa_family = family;
                if (family == AF_INET) {
                        p->peer.in.sin_addr.s_addr = htobe32(key);
                        p->peer.in.sin_port = htobe16(port);
                } else
                        p->peer_cred.uid = key;
                return p;
        };
        SocketPeer *a = peer(AF_INET, 0x7f000001, 1000), *same = peer(AF_INET, 0x7f000001, 2000);
        SocketPeer *local = peer(AF_UNIX, 1000, 0), *other = peer(AF_UNIX, 1001, 0);
        // The ports 1000 and 2000 differ and the peers still compare equal. This is what lets a
        // limit per source count all the connections from one address together.
        EXPECT_EQ(peer_address_compare_func(a, same), 0);
        EXPECT_NE(peer_address_compare_func(local, other), 0);
        EXPECT_LT(peer_address_compare_func(local, a), 0); // by family first
        // Entering the set and pointing back at the socket go together: through the pointer, the
        // last unref finds the set it has to take the peer out of.
        for (SocketPeer *p : {a, local, other}) {
                ASSERT_EQ(set_ensure_put(&s->peers_by_address, &peer_address_hash_ops, p), 1);
                p->socket = s;
        }
        // The lookup uses a different object with an equal key and must return the one stored.
        // That second object never entered the set and has no socket, so a plain free() is enough
        // for it.
        EXPECT_EQ(set_get(s->peers_by_address, same), a);
        free(same);

        // The count of a goes from 1 to 2 and back to 1, and unref returns the peer while a
        // reference is left. For other it falls to 0, so the result is null and the set shrinks
        // from 3 entries to 2.
        EXPECT_EQ(socket_peer_ref(a), a);
        EXPECT_EQ(socket_peer_unref(a), a);
        EXPECT_EQ(socket_peer_unref(other), nullptr);
        EXPECT_EQ(set_size(s->peers_by_address), 2u);
        EXPECT_EQ(socket_peer_unref(nullptr), nullptr);

        // Frees the socket along with the manager, so s must not be used from here on. The two
        // peers still hold a reference each and survive with their back pointer cleared, without
        // which the unref calls below would reach into freed memory.
        manager_free(m);
        m = nullptr;
        EXPECT_EQ(a->socket, nullptr);
        EXPECT_EQ(local->socket, nullptr);
        EXPECT_EQ(socket_peer_unref(a), nullptr);
        EXPECT_EQ(socket_peer_unref(local), nullptr);
        // The fixture's m is filled again, so whatever runs after the test body finds a manager as
        // it does in the other tests.
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, vxtest::kScratchTestRun, &m), 0);
}

TEST_F(SocketLoadTest, AcceptingSocketsLoadAServiceInstancePerConnection) {
        Socket *s = load("echo.socket", "ListenStream=7027\nAccept=yes\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        Unit *x = nullptr;
        // With no connection at hand, shown by -1, the instance is called "internal". This gives a
        // unit to look at before anybody has connected.
        ASSERT_EQ(socket_load_service_unit(s, -1, &x), 0);
        EXPECT_STREQ(x->id, "echo@internal.service");

        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // The number of accepted connections becomes the first part of the instance name and keeps
        // the names distinct. For a local socket the process and user IDs of the peer follow. Both
        // ends of a socketpair belong to this process, so the expected name is "echo@3-", its own
        // pid and its own uid.
        s->n_accepted = 3;
        ASSERT_EQ(socket_load_service_unit(s, pair[0], &x), 0);
        EXPECT_EQ(x->id, "echo@3-" + std::to_string(getpid()) + "-" + std::to_string(getuid()) + ".service");
        close_many(pair, 2);

        // A connection over the loopback names both ends.
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(l, 0);
        // Port 0 lets the kernel choose a free port, so the test can't collide with a service on
        // the host. The getsockname() call after listen() writes the chosen port back into a,
        // where connect() and the expected name take it from.
        struct sockaddr_in a = {
                .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htobe32(INADDR_LOOPBACK)}, .sin_zero = {}};
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(l, 1), 0);
        socklen_t len = sizeof(a);
        ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the connection from the listen backlog, so connect() returns before
        // accept4() is called and a single thread is enough.
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct sockaddr_in peer {};
        len = sizeof(peer);
        // The client's own address, with the port the kernel gave it, is what the accepted side
        // sees as its peer.
        ASSERT_EQ(getsockname(c, reinterpret_cast<sockaddr *>(&peer), &len), 0);
        char *instance = nullptr;
        ASSERT_EQ(instance_from_socket(fd, 0, &instance), 0);
        EXPECT_EQ(std::string(instance), "0-127.0.0.1:" + std::to_string(be16toh(a.sin_port)) +
                                                 "-127.0.0.1:" + std::to_string(be16toh(peer.sin_port)));
        free(instance);
        for (int f : {fd, c, l})
                close(f);

        // Without Accept= only a configured service is there to start.
        s = load("plain.socket", "ListenStream=7028\n");
        ASSERT_EQ(socket_load_service_unit(s, -1, &x), 0);
        EXPECT_STREQ(x->id, "plain.service");
        // Once the reference is gone the function answers -ENODATA. It doesn't derive a service
        // from the socket's name again, as that happens only while the unit is loaded.
        unit_ref_unset(&s->service);
        EXPECT_EQ(socket_load_service_unit(s, -1, &x), -ENODATA);
}

TEST_F(SocketLoadTest, StatesMapToActiveStates) {
        Socket *s = load("state.socket", "ListenStream=7029\n");
        // One socket state for each of six active states. The detailed states are reported under
        // their own names by the sub-state function, which is checked in the same loop.
        const std::pair<SocketState, UnitActiveState> rows[] = {
                {SOCKET_DEAD, UNIT_INACTIVE},  {SOCKET_START_CHOWN, UNIT_ACTIVATING},
                {SOCKET_RUNNING, UNIT_ACTIVE}, {SOCKET_FINAL_SIGKILL, UNIT_DEACTIVATING},
                {SOCKET_FAILED, UNIT_FAILED},  {SOCKET_CLEANING, UNIT_MAINTENANCE},
        };
        for (auto [state, active] : rows) {
                // The state is written directly, so nothing is started or stopped and only the
                // mapping is tested.
                s->state = state;
                EXPECT_EQ(socket_active_state(&s->meta), active) << socket_state_to_string(state);
                EXPECT_STREQ(socket_sub_state_to_string(&s->meta), socket_state_to_string(state));
        }
        // The loop ends in the cleaning state, so the socket is put back to dead before garbage
        // collection is asked about.
        s->state = SOCKET_DEAD;
        EXPECT_TRUE(socket_may_gc(&s->meta));
        // A dead socket with a connection still counted must stay, since the service on that
        // connection depends on it. The counter goes back to 0 afterwards, as no real connection
        // stands behind it.
        s->n_connections = 1;
        EXPECT_FALSE(socket_may_gc(&s->meta));
        s->n_connections = 0;
}

} // namespace
