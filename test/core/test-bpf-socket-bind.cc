// The socket-bind restriction: binds of processes in a unit's cgroup against its allow and deny rules, the rule
// limit, and the links handed over across a reload and across a real exec.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "bpf-cgroup.h"
#include "bpf-socket-bind.h"
#include "cgroup-child.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "fdset.h"
#include "log-capture.h"
#include "manager.h"
#include "serialize.h"

namespace {

using vxtest::Layout;

struct Bind {
        int family;
        int type;
        uint16_t port;
        int error; // 0 or the errno the bind fails with
};

// 0 or the errno of binding a new socket to the wildcard address and port.
int try_bind(const Bind &b) {
        int fd = socket(b.family, b.type | SOCK_CLOEXEC, 0);
        if (fd < 0)
                return errno;
        int r = 0;
        if (b.family == AF_INET) {
                sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(b.port);
                r = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
                int one = 1;
                (void) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
                sockaddr_in6 a = {};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(b.port);
                r = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        int e = r < 0 ? errno : 0;
        close(fd);
        return e;
}

// Index of the first bind whose result differs, plus one; 0 when all matched. Binds run in a network
// namespace of the child's own.
int check_binds(const std::string &cgroup, const std::vector<Bind> &binds) {
        return vxtest::run_in_cgroup(cgroup, [&] {
                if (unshare(CLONE_NEWNET) < 0)
                        return 254;
                for (size_t i = 0; i < binds.size(); i++)
                        if (try_bind(binds[i]) != binds[i].error)
                                return static_cast<int>(i) + 1;
                return 0;
        });
}

struct Rule {
        int family;
        int protocol;
        uint16_t nr_ports;
        uint16_t port_min;
};

struct BpfSocketBindTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        ~BpfSocketBindTest() override { manager_free(m); }

        // A unit whose cgroup exists in the sandbox's tree; inside with_layout().
        Unit *make_unit(const char *name) {
                vxtest::ContextUnit *cu = vxtest::add_unit_in_own_cgroup(&m, name);
                if (!cu)
                        return nullptr;
                return &cu->meta;
        }
        static void set_rules(Unit *u, const std::vector<Rule> &allow, const std::vector<Rule> &deny) {
                CGroupContext *c = unit_get_cgroup_context(u);
                while (c->socket_bind_allow)
                        free(cgroup_context_remove_socket_bind(&c->socket_bind_allow));
                while (c->socket_bind_deny)
                        free(cgroup_context_remove_socket_bind(&c->socket_bind_deny));
                // Items go in at the head: add in reverse so that the list keeps the given order.
                for (auto it = allow.rbegin(); it != allow.rend(); ++it) {
                        CGroupSocketBindItem i = {nullptr,      nullptr,      it->family,
                                                  it->protocol, it->nr_ports, it->port_min};
                        ASSERT_EQ(cgroup_context_add_socket_bind_item_allow_dup(c, &i), 0);
                }
                for (auto it = deny.rbegin(); it != deny.rend(); ++it) {
                        CGroupSocketBindItem i = {nullptr,      nullptr,      it->family,
                                                  it->protocol, it->nr_ports, it->port_min};
                        ASSERT_EQ(cgroup_context_add_socket_bind_item_deny_dup(c, &i), 0);
                }
        }
        static std::string dir(Unit *u) {
                return std::string("/sys/fs/cgroup") + unit_get_cgroup_runtime(u)->cgroup_path;
        }
};

// Skips unless the kernel runs the programs here.
#define REQUIRE_SOCKET_BIND()                                                                                          \
        do {                                                                                                           \
                bool supported_ = false;                                                                               \
                std::string log_ = vxtest::capture_log([&] { supported_ = bpf_socket_bind_supported(); });             \
                if (!supported_)                                                                                       \
                        GTEST_SKIP() << "socket-bind programs not supported here: " << log_;                           \
        } while (0)

const Rule kAny = {AF_UNSPEC, 0, 0, 0};

TEST_F(BpfSocketBindTest, RulesDecideBinds) {
        struct Case {
                const char *what;
                std::vector<Rule> allow, deny;
                std::vector<Bind> binds;
        };
        const std::vector<Case> cases = {
                {"deny any, allow tcp:8080",
                 {{AF_UNSPEC, IPPROTO_TCP, 1, 8080}},
                 {kAny},
                 {{AF_INET, SOCK_STREAM, 8080, 0},
                  {AF_INET6, SOCK_STREAM, 8080, 0},
                  {AF_INET, SOCK_DGRAM, 8080, EPERM},
                  {AF_INET, SOCK_STREAM, 8081, EPERM},
                  {AF_INET6, SOCK_DGRAM, 8081, EPERM}}},
                {"allow list alone",
                 {{AF_UNSPEC, IPPROTO_TCP, 1, 8080}},
                 {},
                 {{AF_INET, SOCK_DGRAM, 8080, 0}, {AF_INET, SOCK_STREAM, 9000, 0}, {AF_INET6, SOCK_STREAM, 9000, 0}}},
                {"ipv6 rule spares ipv4",
                 {},
                 {{AF_INET6, 0, 0, 0}},
                 {{AF_INET, SOCK_STREAM, 9000, 0}, {AF_INET6, SOCK_STREAM, 9000, EPERM}}},
                {"rule without family hits both",
                 {},
                 {{AF_UNSPEC, IPPROTO_TCP, 0, 0}},
                 {{AF_INET, SOCK_STREAM, 9000, EPERM},
                  {AF_INET6, SOCK_STREAM, 9000, EPERM},
                  {AF_INET, SOCK_DGRAM, 9000, 0}}},
                {"range 1000-1009",
                 {},
                 {{AF_INET, IPPROTO_UDP, 10, 1000}},
                 {{AF_INET, SOCK_DGRAM, 999, 0},
                  {AF_INET, SOCK_DGRAM, 1000, EPERM},
                  {AF_INET, SOCK_DGRAM, 1009, EPERM},
                  {AF_INET, SOCK_DGRAM, 1010, 0}}},
                {"range up to the last port does not wrap",
                 {},
                 {{AF_INET, IPPROTO_UDP, 2, 65534}},
                 {{AF_INET, SOCK_DGRAM, 65535, EPERM}, {AF_INET, SOCK_DGRAM, 1, 0}}},
                // The empty allow list holds a placeholder, which must not match and so spare the deny list.
                {"empty allow list",
                 {},
                 {kAny},
                 {{AF_INET, SOCK_STREAM, 9000, EPERM}, {AF_INET6, SOCK_DGRAM, 9000, EPERM}}},
        };
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_SOCKET_BIND();
                for (const Case &c : cases) {
                        std::string name = "case" + std::to_string(&c - cases.data()) + ".service";
                        Unit *u = make_unit(name.c_str());
                        ASSERT_NE(u, nullptr);
                        set_rules(u, c.allow, c.deny);
                        ASSERT_EQ(bpf_socket_bind_install(u), 0) << c.what;
                        EXPECT_EQ(check_binds(dir(u), c.binds), 0) << c.what << " (failing bind, counted from 1)";
                }
        });
}

TEST_F(BpfSocketBindTest, RuleLimit) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_SOCKET_BIND();
                Unit *u = make_unit("limit.service");
                ASSERT_NE(u, nullptr);
                std::vector<Rule> rules(128, Rule{AF_INET, IPPROTO_UDP, 1, 0});
                for (size_t i = 0; i < rules.size(); i++)
                        rules[i].port_min = static_cast<uint16_t>(2000 + i);
                set_rules(u, rules, {});
                EXPECT_EQ(bpf_socket_bind_install(u), 0);

                rules.push_back({AF_INET, IPPROTO_UDP, 1, 3000});
                set_rules(u, {}, rules);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = bpf_socket_bind_install(u); });
                EXPECT_EQ(r, -EINVAL);
                EXPECT_LOGGED(log, "bpf-socket-bind: Maximum number of socket bind rules=128 is exceeded");
                // The earlier install stays in force: nothing was denied by it, and the refused one denies nothing.
                EXPECT_EQ(check_binds(dir(u), {{AF_INET, SOCK_DGRAM, 3000, 0}}), 0);
        });
}

// The lines of the unit's runtime as a reload writes them, with the descriptors in fds.
std::vector<std::pair<std::string, std::string>> serialize_runtime(Unit *u, FDSet *fds) {
        OwnedFile f = vxtest::serialized_cgroup_runtime(u, fds);
        return f ? vxtest::state_lines(f.get()) : std::vector<std::pair<std::string, std::string>>{};
}

TEST_F(BpfSocketBindTest, LinksOutliveReloadUntilNextInstall) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_SOCKET_BIND();
                Unit *u = make_unit("keep.service");
                ASSERT_NE(u, nullptr);
                std::string cgroup = dir(u);
                set_rules(u, {}, {{AF_INET, IPPROTO_TCP, 1, 9000}});
                ASSERT_EQ(bpf_socket_bind_install(u), 0);

                // A second install replaces the first one's links instead of stacking on them.
                set_rules(u, {}, {{AF_INET, IPPROTO_TCP, 1, 9001}});
                ASSERT_EQ(bpf_socket_bind_install(u), 0);
                EXPECT_EQ(check_binds(cgroup, {{AF_INET, SOCK_STREAM, 9000, 0}, {AF_INET, SOCK_STREAM, 9001, EPERM}}),
                          0);

                // The old manager's unit goes; the new one reads the lines back. Reloads in a row with no
                // install between them: each manager hands the links on.
                for (int reload = 0; reload < 3; reload++) {
                        SCOPED_TRACE(reload);
                        OwnedFDSet fds{fdset_new()};
                        auto lines = serialize_runtime(u, fds.get());
                        int links = 0;
                        for (auto &[k, v] : lines)
                                links += k == "ipv4-socket-bind-bpf-link" || k == "ipv6-socket-bind-bpf-link";
                        EXPECT_EQ(links, 2);
                        EXPECT_EQ(fdset_size(fds.get()), 2u);

                        unit_free(u);
                        u = make_unit("keep.service");
                        ASSERT_NE(u, nullptr);
                        for (auto &[k, v] : lines)
                                EXPECT_EQ(cgroup_runtime_deserialize_one(u, k.c_str(), v.c_str(), fds.get()), 1) << k;
                        EXPECT_EQ(fdset_size(fds.get()), 0u);
                        EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_socket_bind_link_fds), 2u);
                        EXPECT_EQ(check_binds(cgroup, {{AF_INET, SOCK_STREAM, 9001, EPERM}}), 0);
                }

                // An install that fails keeps the handed-over restriction.
                set_rules(u, {}, {{AF_INET, IPPROTO_TCP, 1, 9002}});
                ASSERT_EQ(rmdir(cgroup.c_str()), 0);
                ASSERT_EQ(mkdir((cgroup + ".moved").c_str(), 0755), 0);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = bpf_socket_bind_install(u); });
                EXPECT_EQ(r, -ENOENT);
                EXPECT_LOGGED(log, "bpf-socket-bind: Failed to open cgroup");
                EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_socket_bind_link_fds), 2u);
                ASSERT_EQ(rmdir((cgroup + ".moved").c_str()), 0);
        });
}

TEST_F(BpfSocketBindTest, HandedOverLinksGoWithNextInstall) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_SOCKET_BIND();
                Unit *u = make_unit("next.service");
                ASSERT_NE(u, nullptr);
                std::string cgroup = dir(u);
                set_rules(u, {}, {{AF_INET, IPPROTO_TCP, 1, 9000}});
                ASSERT_EQ(bpf_socket_bind_install(u), 0);
                OwnedFDSet fds{fdset_new()};
                auto lines = serialize_runtime(u, fds.get());
                unit_free(u);
                u = make_unit("next.service");
                ASSERT_NE(u, nullptr);
                for (auto &[k, v] : lines)
                        (void) cgroup_runtime_deserialize_one(u, k.c_str(), v.c_str(), fds.get());

                set_rules(u, {}, {{AF_INET, IPPROTO_TCP, 1, 9001}});
                ASSERT_EQ(bpf_socket_bind_install(u), 0);
                EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_socket_bind_link_fds), 0u);
                EXPECT_EQ(check_binds(cgroup, {{AF_INET, SOCK_STREAM, 9000, 0}, {AF_INET, SOCK_STREAM, 9001, EPERM}}),
                          0);

                // Emptied settings release what is attached.
                set_rules(u, {}, {});
                ASSERT_EQ(bpf_socket_bind_install(u), 0);
                EXPECT_EQ(unit_get_cgroup_runtime(u)->ipv4_socket_bind_link, nullptr);
                EXPECT_EQ(check_binds(cgroup, {{AF_INET, SOCK_STREAM, 9001, 0}}), 0);

                // A unit without runtime has nothing to hand over, and no runtime to keep links in.
                vxtest::ContextUnit *bare = vxtest::make_context_unit(m, "bare.service");
                ASSERT_NE(bare, nullptr);
                EXPECT_EQ(bpf_socket_bind_serialize(&bare->meta, stdout, fds.get()), 0);
                EXPECT_EQ(bpf_socket_bind_install(&bare->meta), 0);
                EXPECT_EQ(bpf_socket_bind_add_initial_link_fd(&bare->meta, 0), -EINVAL);
        });
}

// What the next instance finds of a unit's runtime: the lines of stream, read into u.
void deserialize_runtime(Unit *u, FILE *stream, FDSet *fds) {
        for (auto &[k, v] : vxtest::state_lines(stream))
                EXPECT_EQ(cgroup_runtime_deserialize_one(u, k.c_str(), v.c_str(), fds), 1) << k;
}

// The runtime's stream and its descriptors alone cross a real exec of this program, whose probe (below) takes the
// restriction over once this instance has let go of everything it held.
TEST_F(BpfSocketBindTest, LinksCrossARealExec) {
        vxtest::with_layout(Layout::Full, [&] {
                REQUIRE_SOCKET_BIND();
                Unit *u = make_unit("reexec.service");
                ASSERT_NE(u, nullptr);
                set_rules(u, {}, {{AF_INET, IPPROTO_TCP, 1, 9000}});
                ASSERT_EQ(bpf_socket_bind_install(u), 0);
                OwnedFDSet fds{fdset_new()};
                OwnedFile f = vxtest::serialized_cgroup_runtime(u, fds.get());
                ASSERT_TRUE(f);
                unit_free(u); // from here only the set holds the links
                EXPECT_TRUE(vxtest::exec_probe_with_state(f, fds, "BpfSocketBindProbe.AfterExec"));
        });
}

using BpfSocketBindProbe = BpfSocketBindTest;

// Only runs in the process executed by LinksCrossARealExec, in its sandbox.
TEST_F(BpfSocketBindProbe, AfterExec) {
        OwnedFile f;
        OwnedFDSet fds;
        if (!vxtest::receive_state(&f, &fds))
                GTEST_SKIP() << "run by BpfSocketBindTest.LinksCrossARealExec";
        ASSERT_TRUE(f);
        Unit *u = make_unit("reexec.service");
        ASSERT_NE(u, nullptr);
        std::string cgroup = dir(u);
        deserialize_runtime(u, f.get(), fds.get());
        EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_socket_bind_link_fds), 2u);
        // Nothing of the earlier instance is left but these links, and they still deny.
        EXPECT_EQ(check_binds(cgroup, {{AF_INET, SOCK_STREAM, 9000, EPERM}}), 0);

        // The next install releases them.
        set_rules(u, {}, {{AF_INET, IPPROTO_TCP, 1, 9001}});
        ASSERT_EQ(bpf_socket_bind_install(u), 0);
        EXPECT_EQ(fdset_size(unit_get_cgroup_runtime(u)->initial_socket_bind_link_fds), 0u);
        EXPECT_EQ(check_binds(cgroup, {{AF_INET, SOCK_STREAM, 9000, 0}, {AF_INET, SOCK_STREAM, 9001, EPERM}}), 0);
}

} // namespace
