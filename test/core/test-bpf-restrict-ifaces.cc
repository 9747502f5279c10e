// The network-interface restriction: traffic of processes in a unit's cgroup over lo and a veth pair, in a
// network namespace of the test's own, and the links handed over across a reload and across a real exec.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "bpf-cgroup.h"
#include "bpf-restrict-ifaces.h"
#include "cgroup-child.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "fdset.h"
#include "live-child.h"
#include "log-capture.h"
#include "manager.h"
#include "serialize.h"
#include "set.h"

namespace {

using vxtest::Layout;

// The port is given in host byte order and converted here; addr must be a dotted IPv4 literal, as
// no names are looked up.
sockaddr_in ipv4(const char *addr, uint16_t port) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        return a;
}

// 0 or the errno of sending one datagram to addr.
int send_to(const char *addr, uint16_t port) {
        // Nobody needs to listen: UDP reports success once the datagram is sent, so 0 means that
        // it was let out, not that it arrived. A cgroup egress program that drops it makes sendto
        // fail with EPERM.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = ipv4(addr, port);
        // The errno is saved before close, which could overwrite it.
        int e = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ? errno : 0;
        close(fd);
        return e;
}

// This process's own network namespace: lo, and va (10.0.0.1) whose peer vb (10.0.0.2) lives in the
// namespace of another process.
struct VethPair {
        // As a member initialiser this runs before the constructor body, so the peer exists before
        // this process changes its own namespace.
        vxtest::LiveChild peer{[] {
                if (unshare(CLONE_NEWNET) < 0)
                        _exit(1);
        }};
        VethPair() {
                // Puts the calling process into a fresh network namespace, so the links and
                // addresses made below never touch the machine's own.
                if (unshare(CLONE_NEWNET) < 0)
                        throw std::system_error(errno, std::generic_category(), "unshare");
                std::string pid = std::to_string(peer.pid());
                // A new namespace starts with lo down, so it is brought up first. vb is moved
                // before it gets an address, because a move between namespaces drops the addresses
                // of an interface.
                vxtest::run_command("ip link set lo up && ip link add va type veth peer name vb && "
                                    "ip link set vb netns " +
                                    pid +
                                    " && ip addr add 10.0.0.1/24 dev va && "
                                    "ip link set va up 2>&1");
                // Enters only the peer's network namespace; the tools still come from this
                // process's file system.
                vxtest::run_command("nsenter -t " + pid +
                                    " -n sh -c 'ip link set lo up && "
                                    "ip addr add 10.0.0.2/24 dev vb && ip link set vb up' 2>&1");
        }

        // Whether a datagram that the peer sends to 10.0.0.1 reaches a socket made in the cgroup. The
        // peer sends once the socket is bound; no datagram within a second counts as dropped.
        bool received_in(const std::string &cgroup) {
                // The pipe holds the sender back until the receiver is bound. Without it, early
                // datagrams would reach a port nobody owns.
                int go[2];
                if (pipe2(go, O_CLOEXEC) < 0)
                        return false;
                pid_t sender = fork();
                if (sender == 0) {
                        char c;
                        // The forked sender starts in this process's namespace and has to join the
                        // peer's, so that its datagrams come in over va and not over lo.
                        std::string ns = "/proc/" + std::to_string(peer.pid()) + "/ns/net";
                        int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
                        if (read(go[0], &c, 1) != 1 || nsfd < 0 || setns(nsfd, CLONE_NEWNET) < 0)
                                _exit(1);
                        // Spread over the receiver's whole wait: the first datagrams of a new link may
                        // be lost while its neighbour is resolved, and a loaded machine may wake late.
                        for (int i = 0; i < 500; i++) {
                                (void) send_to("10.0.0.1", 5001);
                                // 500 rounds of 10 ms make at least 5 seconds of sending, well
                                // beyond the receiver's 1500 ms wait; the sender is normally
                                // killed before it finishes.
                                usleep(10000);
                        }
                        _exit(0);
                }
                // The socket is made inside the cgroup because the kernel ties a socket to the
                // cgroup of the process creating it, and the filters go by that.
                int r = vxtest::run_in_cgroup(cgroup, [&] {
                        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                        sockaddr_in a = ipv4("10.0.0.1", 5001);
                        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
                                return 2;
                        // Written only after bind has succeeded. If the receiver gives up earlier,
                        // the sender stays blocked in read until it is killed below.
                        if (write(go[1], "x", 1) != 1)
                                return 2;
                        pollfd p = {fd, POLLIN, 0};
                        // 1 means that a datagram arrived, 0 that the wait ran out. 2 is kept for
                        // a failed setup, so that a broken receiver is not taken for a drop.
                        return poll(&p, 1, 1500) == 1 ? 1 : 0;
                });
                close(go[0]);
                close(go[1]);
                (void) kill(sender, SIGKILL);
                (void) waitpid(sender, nullptr, 0);
                EXPECT_NE(r, 2) << "receiver failed";
                return r == 1;
        }
};

// 0, EPERM or -1 (another error) for a datagram sent from the cgroup over va to the peer, and over lo.
struct SendResults {
        // The order counts: send_from fills the fields by position.
        int veth, lo;
};
SendResults send_from(const std::string &cgroup) {
        // Both outcomes must fit into the single small number that comes back from the process in
        // the cgroup, so each gets two bits: 0 sent, 2 EPERM, 3 another error.
        int r = vxtest::run_in_cgroup(cgroup, [] {
                int veth = send_to("10.0.0.2", 5000), lo = send_to("127.0.0.1", 5000);
                // veth takes the low two bits and lo the next two, hence 8 and 12, which are 2 and
                // 3 shifted left by two. With veth refused and lo sent the value is 2; the other
                // way round it is 8.
                return (veth == EPERM ? 2 : veth ? 3 : 0) | (lo == EPERM ? 8 : lo ? 12 : 0);
        });
        auto decode = [](int v) { return v == 0 ? 0 : v == 2 ? EPERM : -1; };
        // For 8, the low bits give 0 for veth, and 8 >> 2 is 2, which decodes to EPERM for lo.
        return {decode(r & 3), decode((r >> 2) & 3)};
}

struct BpfRestrictIfacesTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        ~BpfRestrictIfacesTest() override { manager_free(m); }

        // Only fills in the unit's settings; no filter is in force until the test calls the
        // install function.
        Unit *make_unit(const char *name, bool allow, const std::vector<std::string> &names) {
                vxtest::ContextUnit *cu = vxtest::add_unit_in_own_cgroup(&m, name);
                if (!cu)
                        return nullptr;
                cu->cgroup.restrict_network_interfaces_is_allow_list = allow;
                for (const std::string &n : names)
                        EXPECT_GE(set_put_strdup(&cu->cgroup.restrict_network_interfaces, n.c_str()), 0);
                return &cu->meta;
        }
        // The two parts are joined without a separator, so cgroup_path has to begin with a slash.
        // Take the result before freeing the unit, as it is read from the runtime.
        static std::string dir(Unit *u) {
                return std::string("/sys/fs/cgroup") + unit_get_cgroup_runtime(u)->cgroup_path;
        }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Here that
// is the lambda, so the rest of the test body is left out.
#define REQUIRE_RESTRICT_IFACES()                                                                                      \
        do {                                                                                                           \
                if (!bpf_restrict_ifaces_supported())                                                                  \
                        GTEST_SKIP() << "interface restriction not supported here";                                    \
        } while (0)

TEST_F(BpfRestrictIfacesTest, TrafficOverTheListedInterfaces) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_RESTRICT_IFACES();
                VethPair net;
                // The send fields hold the expected errno, 0 for success, and veth_receives covers
                // the other direction, so each case tests both egress and ingress.
                struct Case {
                        const char *what;
                        bool allow;
                        std::vector<std::string> names;
                        int veth_send, lo_send;
                        bool veth_receives;
                };
                const Case cases[] = {
                        {"allow lo", true, {"lo"}, EPERM, 0, false},
                        {"allow lo by index", true, {"1"}, EPERM, 0, false},
                        {"deny va", false, {"va"}, EPERM, 0, false},
                        {"deny lo", false, {"lo"}, 0, EPERM, true},
                };
                for (const Case &c : cases) {
                        // The position in the array makes the name, case0.service and so on,
                        // giving each case a cgroup of its own where no earlier filter applies.
                        // The loop variable must stay a reference for the subtraction to work.
                        std::string name = "case" + std::to_string(&c - cases) + ".service";
                        Unit *u = make_unit(name.c_str(), c.allow, c.names);
                        ASSERT_NE(u, nullptr);
                        ASSERT_EQ(bpf_restrict_ifaces_install(u), 0) << c.what;
                        SendResults s = send_from(dir(u));
                        EXPECT_EQ(s.veth, c.veth_send) << c.what;
                        EXPECT_EQ(s.lo, c.lo_send) << c.what;
                        EXPECT_EQ(net.received_in(dir(u)), c.veth_receives) << c.what;
                }
        });
}

TEST_F(BpfRestrictIfacesTest, UnknownNamesAndEmptySets) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_RESTRICT_IFACES();
                VethPair net;
                // With its only name unknown, the deny list has nothing left to deny, so install
                // succeeds and traffic passes in both directions.
                Unit *u = make_unit("missing.service", false, {"nosuchif0"});
                ASSERT_NE(u, nullptr);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = bpf_restrict_ifaces_install(u); });
                EXPECT_EQ(r, 0);
                EXPECT_LOGGED(log,
                              "restrict-interfaces: Couldn't find index of network interface 'nosuchif0', ignoring");
                SendResults s = send_from(dir(u));
                EXPECT_EQ(s.veth, 0);
                EXPECT_EQ(s.lo, 0);
                EXPECT_TRUE(net.received_in(dir(u)));

                // An allow list without names counts as no restriction, not as one that allows
                // nothing: install creates no link and sending still works.
                Unit *e = make_unit("empty.service", true, {});
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(bpf_restrict_ifaces_install(e), 0);
                EXPECT_EQ(unit_get_cgroup_runtime(e)->restrict_ifaces_ingress_bpf_link, nullptr);
                EXPECT_EQ(send_from(dir(e)).veth, 0);
        });
}

TEST_F(BpfRestrictIfacesTest, LinksOutliveReloadUntilNextInstall) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_RESTRICT_IFACES();
                VethPair net;
                Unit *u = make_unit("keep.service", true, {"lo"});
                ASSERT_NE(u, nullptr);
                // A copy of the path, since the unit it comes from is freed and made again in each
                // round.
                std::string cgroup = dir(u);
                ASSERT_EQ(bpf_restrict_ifaces_install(u), 0);

                // Reloads in a row with no install between them: each manager hands the links on.
                for (int reload = 0; reload < 3; reload++) {
                        SCOPED_TRACE(reload);
                        OwnedFDSet fds{fdset_new()};
                        OwnedFile f = vxtest::serialized_cgroup_runtime(u, fds.get());
                        ASSERT_TRUE(f);
                        // Two descriptors, one for the ingress link and one for the egress link.
                        // From the second round on they come from the handed-over set, as no
                        // install has run in between.
                        EXPECT_EQ(fdset_size(fds.get()), 2u);
                        // Drops the unit's own hold on the links. The descriptors in fds now keep
                        // the filter attached, so serializing has to come before this.
                        unit_free(u);

                        u = make_unit("keep.service", true, {"lo"});
                        ASSERT_NE(u, nullptr);
                        for (auto &[k, v] : vxtest::state_lines(f.get()))
                                (void) cgroup_runtime_deserialize_one(u, k.c_str(), v.c_str(), fds.get());
                        // Received links are kept apart from those that install creates: they only
                        // hold the old filter in force until they are replaced.
                        EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_restrict_ifaces_link_fds), 2u);
                        // The new unit has installed nothing, so this refusal can come only from
                        // the links handed over.
                        EXPECT_EQ(send_from(cgroup).veth, EPERM);
                }

                // A failed install keeps the handed-over filter; a good one replaces it.
                ASSERT_EQ(rmdir(cgroup.c_str()), 0);
                // With the directory gone, install cannot open the cgroup. The old links must not
                // be given up before the new ones are attached, or a failure would lift the
                // restriction.
                EXPECT_EQ(bpf_restrict_ifaces_install(u), -ENOENT);
                EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_restrict_ifaces_link_fds), 2u);
                // The same path but a new cgroup, to which the old links are not attached; what is
                // measured below comes from the new install alone.
                ASSERT_EQ(mkdir(cgroup.c_str(), 0755), 0);
                // Swaps "lo" for "va" while the list stays an allow list, so the expected results
                // turn round: veth passes and lo is refused.
                set_clear_free(unit_get_cgroup_context(u)->restrict_network_interfaces);
                ASSERT_GE(set_put_strdup(&unit_get_cgroup_context(u)->restrict_network_interfaces, "va"), 0);
                ASSERT_EQ(bpf_restrict_ifaces_install(u), 0);
                // A successful install empties the set, closing the old links once the new filter
                // is in place.
                EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_restrict_ifaces_link_fds), 0u);
                SendResults s = send_from(cgroup);
                EXPECT_EQ(s.veth, 0);
                EXPECT_EQ(s.lo, EPERM);
        });
}

// Across a real exec of this program, into the probe below: the allow list of "lo" stays in force with nothing
// of the earlier instance left but the handed-over links, until the next install replaces it.
TEST_F(BpfRestrictIfacesTest, LinksCrossARealExec) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_RESTRICT_IFACES();
                VethPair net; // the peer stays with this process while the probe runs
                Unit *u = make_unit("reexec.service", true, {"lo"});
                ASSERT_NE(u, nullptr);
                ASSERT_EQ(bpf_restrict_ifaces_install(u), 0);
                OwnedFDSet fds{fdset_new()};
                OwnedFile f = vxtest::serialized_cgroup_runtime(u, fds.get());
                ASSERT_TRUE(f);
                // Freed before the exec, so that the filter can survive only through the
                // descriptors passed on.
                unit_free(u);
                // The string has to match the suite and test name of the probe below, or the
                // executed program would not find it.
                EXPECT_TRUE(vxtest::exec_probe_with_state(f, fds, "BpfRestrictIfacesProbe.AfterExec"));
        });
}

using BpfRestrictIfacesProbe = BpfRestrictIfacesTest;

// Only runs in the process executed by LinksCrossARealExec, in its sandbox and network namespace.
TEST_F(BpfRestrictIfacesProbe, AfterExec) {
        OwnedFile f;
        OwnedFDSet fds;
        // In an ordinary run no state is waiting, so the probe skips itself and does not fail.
        if (!vxtest::receive_state(&f, &fds))
                GTEST_SKIP() << "run by BpfRestrictIfacesTest.LinksCrossARealExec";
        ASSERT_TRUE(f);
        // Allows va, whereas the earlier instance allowed lo. The two filters give opposite
        // results, which shows which one is in force at each step.
        Unit *u = make_unit("reexec.service", true, {"va"});
        ASSERT_NE(u, nullptr);
        std::string cgroup = dir(u);
        for (auto &[k, v] : vxtest::state_lines(f.get()))
                EXPECT_EQ(cgroup_runtime_deserialize_one(u, k.c_str(), v.c_str(), fds.get()), 1) << k;
        EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_restrict_ifaces_link_fds), 2u);
        SendResults s = send_from(cgroup);
        // Still the earlier instance's list: va is refused although this unit's own setting allows
        // it, because nothing has been installed here yet.
        EXPECT_EQ(s.veth, EPERM);
        EXPECT_EQ(s.lo, 0);

        ASSERT_EQ(bpf_restrict_ifaces_install(u), 0);
        // The handed-over links are gone, so the results below, the reverse of those above, come
        // from this unit's own list.
        EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_restrict_ifaces_link_fds), 0u);
        s = send_from(cgroup);
        EXPECT_EQ(s.veth, 0);
        EXPECT_EQ(s.lo, EPERM);
}

} // namespace
