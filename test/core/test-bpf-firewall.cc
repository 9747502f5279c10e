// The IP firewall and IP accounting of units on the real kernel: the support probe, the programs and maps
// built from the settings of a unit and its slices, verdicts on crafted packets (BPF_PROG_TEST_RUN), real
// traffic over loopback from a process in the unit's cgroup, the counters, installation without a gap,
// custom pinned filters and the hand-over across a reload.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bpf-cgroup.h"
#include "bpf-firewall.h"
#include "bpf-program.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "fdset.h"
#include "files.h"
#include "in-addr-prefix-util.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "serialize.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"

namespace {

using vxtest::bpftool;
using vxtest::errnos_in_cgroup;
using vxtest::Layout;
using vxtest::skip_without_bpf;
using vxtest::with_layout;

// OR-ing two enum values gives a plain integer, so the result is cast back to the flag type.
// WarningOnce clears these flags for a moment, because they keep the warning it looks for quiet.
constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// Calls the kernel directly and returns the result, or the negated errno on failure. The errno
// variable stays set as well, which the strerror(errno) in verdict() relies on.
int bpf(int cmd, union bpf_attr *attr) {
        long r = syscall(__NR_bpf, cmd, attr, sizeof(*attr));
        return r < 0 ? -errno : static_cast<int>(r);
}

// The fields of the kernel's bpf_map_info that the tests compare, with the name as a std::string
// so that EXPECT_EQ compares text and not pointers.
struct MapInfo {
        std::string name;
        uint32_t type = 0, key_size = 0, value_size = 0, max_entries = 0, id = 0;
};

// Asks the kernel what it holds for the map, not what the code under test meant to create. If the
// call fails, for instance on a negative fd, the test is marked failed and the returned fields are
// zero with an empty name.
MapInfo map_info(int fd) {
        struct bpf_map_info info = {};
        union bpf_attr attr = {};
        attr.info.bpf_fd = static_cast<uint32_t>(fd);
        attr.info.info_len = sizeof(info);
        attr.info.info = reinterpret_cast<uintptr_t>(&info);
        EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, &attr), 0) << fd;
        return {info.name, info.type, info.key_size, info.value_size, info.max_entries, info.id};
}

void add_prefix(Set **set, const char *s) {
        InAddrPrefix p = {};
        ASSERT_GE(in_addr_prefix_from_string_auto_full(s, PREFIXLEN_USE_FULL, &p.family, &p.address, &p.prefixlen), 0)
                << s;
        ASSERT_GE(in_addr_prefix_add(set, &p), 0);
}

// An Ethernet frame with an IPv4 or IPv6 UDP packet from src to dst, as BPF_PROG_TEST_RUN takes it.
std::vector<uint8_t> packet(const char *src, const char *dst) {
        // The family is taken from src alone, so dst has to be of the same family; a mix makes the
        // second inet_pton expectation fail.
        bool v6 = strchr(src, ':');
        // The 14 bytes are the Ethernet header. Both hardware addresses stay zero, and bytes 12
        // and 13 get the EtherType: 0x0800 for IPv4, 0x86dd for IPv6.
        std::vector<uint8_t> f(14, 0);
        f[12] = v6 ? 0x86 : 0x08;
        f[13] = v6 ? 0xdd : 0x00;
        if (!v6) {
                // Version 4 with a header of 5 words (0x45), total length 28 = 20 + 8 for the UDP
                // header, TTL 64, protocol 17 (UDP). The checksum stays zero. The source goes to
                // offset 12 and the destination to 16, the positions the programs read.
                uint8_t ip[20] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17};
                EXPECT_EQ(inet_pton(AF_INET, src, ip + 12), 1);
                EXPECT_EQ(inet_pton(AF_INET, dst, ip + 16), 1);
                f.insert(f.end(), ip, ip + 20);
        } else {
                // Version 6, payload length 8 for the UDP header alone, next header 17 (UDP), hop
                // limit 64. The source sits at offset 8 and the destination at 24.
                uint8_t ip[40] = {0x60, 0, 0, 0, 0, 8, 17, 64};
                EXPECT_EQ(inet_pton(AF_INET6, src, ip + 8), 1);
                EXPECT_EQ(inet_pton(AF_INET6, dst, ip + 24), 1);
                f.insert(f.end(), ip, ip + 40);
        }
        f.insert(f.end(), 8, 0); // the UDP header
        return f;
}

// The program's verdict on the frame: 1 pass, 0 drop.
uint32_t verdict(BPFProgram *p, const std::vector<uint8_t> &frame) {
        // Tests ask for several verdicts from one program, so this call has to succeed for a
        // program that is already loaded too.
        EXPECT_EQ(bpf_program_load_kernel(p, nullptr, 0), 0);
        union bpf_attr attr = {};
        attr.test.prog_fd = static_cast<uint32_t>(p->kernel_fd);
        attr.test.data_in = reinterpret_cast<uintptr_t>(frame.data());
        attr.test.data_size_in = static_cast<uint32_t>(frame.size());
        attr.test.repeat = 1;
        // Checked before retval is used: after a failed call retval would still be 0 and look just
        // like a drop.
        EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, &attr), 0) << strerror(errno);
        return attr.test.retval;
}

// Fixture that holds the unit types and one manager. The destructor body runs before the members
// are destroyed, so the manager and its units go while both unit types still exist.
struct BpfFirewallTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        Manager *m = nullptr;

        ~BpfFirewallTest() override { manager_free(m); }

        // A unit whose cgroup exists and counts as realized.
        CGroupContext *add(const char *name, const char *slice = nullptr) {
                // The manager is created with the first unit and not in the constructor, so that
                // it starts inside the sandbox body, after the cgroup layout has been set up.
                if (!m) {
                        EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kMinimal, &m), 0);
                }
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name, slice);
                if (!u)
                        return nullptr;
                // The path is flat even for a unit with a slice: a.service in s.slice gets
                // /a.service, not /s.slice/a.service. The slice relation exists between the units
                // only, so a slice's program is not inherited through the directory tree here.
                std::string path = std::string("/") + name;
                EXPECT_EQ(unit_set_cgroup_path(&u->meta, path.c_str()), 1);
                // A real directory is needed because programs get attached to it and processes
                // moved into it. A second unit of the same name in one sandbox would fail here
                // with EEXIST.
                EXPECT_EQ(mkdir(("/sys/fs/cgroup" + path).c_str(), 0755), 0) << strerror(errno);
                // Set by hand, as the directory was made here and not by the manager's own
                // realization.
                unit_get_cgroup_runtime(&u->meta)->cgroup_realized = true;
                return &u->cgroup;
        }
        Unit *unit(const char *name) { return manager_get_unit(m, name); }
        CGroupRuntime *runtime(const char *name) { return unit_get_cgroup_runtime(unit(name)); }
};

// Runs body in a cgroup2 sandbox of its own network namespace, once the probe found BPF_F_ALLOW_MULTI.
void with_firewall(const std::function<void()> &body) {
        // Called ahead of the sandbox, so that no layout is built on a system where the test
        // cannot run.
        skip_without_bpf();
        with_layout(Layout::Full, [&] {
                ASSERT_GT(cg_unified_cached(true), 0);
                // GTEST_SKIP returns from this lambda, so body is not run. This call also settles
                // the support level that the later compile and install calls in the process see,
                // since the level is cached.
                if (bpf_firewall_supported() != BPF_FIREWALL_SUPPORTED_WITH_MULTI)
                        GTEST_SKIP() << "no BPF firewall with BPF_F_ALLOW_MULTI here";
                body();
        });
}

// A comparable copy of struct bpf_insn, which packs its two registers into bit-fields and has no
// operator==.
struct Insn {
        uint8_t code, dst, src;
        int16_t off;
        int32_t imm;
        bool operator==(const Insn &o) const = default;
};

// A null program gives an empty list, so a program that was never built shows up as a failed
// comparison and not as a crash.
std::vector<Insn> instructions(const BPFProgram *p) {
        std::vector<Insn> v;
        for (size_t i = 0; p && i < p->n_instructions; i++) {
                const struct bpf_insn &x = p->instructions[i];
                v.push_back({x.code, x.dst_reg, x.src_reg, x.off, x.imm});
        }
        return v;
}

// The IPv4 lookup block, raw, for a map, the header offset of the address and the verdict bit.
std::vector<Insn> lookup4(int map_fd, int16_t offset, int verdict) {
        // Register 7 holds the protocol; 0x0008 is EtherType 0x0800 in network order as a
        // little-endian CPU reads it. For other protocols the first instruction jumps over the
        // remaining 14. Helper 26 (bpf_skb_load_bytes) copies 4 address bytes to the stack at -4,
        // and the store of 32 at -8 puts the prefix length in front, giving the 8-byte trie key.
        // Helper 1 (bpf_map_lookup_elem) searches the map; on a miss the last jump skips the OR
        // that sets the verdict bit in register 8. Adding an instruction means adjusting the jump
        // of 14.
        return {{0x55, 7, 0, 14, 0x0008}, {0xbf, 1, 6, 0, 0},  {0xb4, 2, 0, 0, offset}, {0xbf, 3, 10, 0, 0},
                {0x07, 3, 0, 0, -4},      {0xb4, 4, 0, 0, 4},  {0x85, 0, 0, 0, 26},     {0x18, 1, 1, 0, map_fd},
                {0x00, 0, 0, 0, 0},       {0xbf, 2, 10, 0, 0}, {0x07, 2, 0, 0, -8},     {0x62, 2, 0, 0, 32},
                {0x85, 0, 0, 0, 1},       {0x15, 0, 0, 1, 0},  {0x44, 8, 0, 0, verdict}};
}

// Deny everything, allow 10.0.0.0/8: no deny maps, the deny bit for every packet, the allow bit from the map.
TEST_F(BpfFirewallTest, AllowListOverDenyAny) {
        with_firewall([&] {
                CGroupContext *c = add("a.service");
                add_prefix(&c->ip_address_deny, "0.0.0.0/0");
                add_prefix(&c->ip_address_deny, "::/0");
                add_prefix(&c->ip_address_deny, "192.168.0.0/16"); // covered: reduced away
                add_prefix(&c->ip_address_allow, "10.0.0.0/8");
                ASSERT_EQ(bpf_firewall_compile(unit("a.service")), 0);
                CGroupRuntime *crt = runtime("a.service");
                // A prefix of length 0 matches every address of its family, so the deny bit can be
                // set without a lookup and neither deny map is created. The IPv6 allow map is
                // absent because no IPv6 prefix is allowed.
                EXPECT_LT(crt->ipv4_deny_map_fd, 0);
                EXPECT_LT(crt->ipv6_deny_map_fd, 0);
                EXPECT_LT(crt->ipv6_allow_map_fd, 0);
                ASSERT_GE(crt->ipv4_allow_map_fd, 0);
                EXPECT_LT(crt->ip_accounting_ingress_map_fd, 0);
                // Compiling reduces the set in place: of the three prefixes added, only the two
                // that match everything remain.
                EXPECT_EQ(set_size(c->ip_address_deny), 2u);

                MapInfo info = map_info(crt->ipv4_allow_map_fd);
                EXPECT_EQ(info.type, uint32_t(BPF_MAP_TYPE_LPM_TRIE));
                // An LPM trie key is a 4-byte prefix length followed by the address: 4 + 4 = 8
                // here, and 4 + 16 = 20 for IPv6.
                EXPECT_EQ(info.key_size, 8u);
                EXPECT_EQ(info.value_size, 8u);
                EXPECT_EQ(info.max_entries, 1u);
                EXPECT_EQ(info.name, "4_a.service");

                // The start of the program: keep the context in register 6, load the packet's
                // protocol from offset 16 of the context into register 7, and clear the verdict
                // bits in register 8.
                std::vector<Insn> expected = {{0xbf, 6, 1, 0, 0}, {0x61, 7, 6, 16, 0}, {0xb4, 8, 0, 0, 0}};
                // Offset 12 is the IPv4 source address, as this is the ingress program; bit 1
                // means allowed.
                for (const Insn &i : lookup4(crt->ipv4_allow_map_fd, 12, 1))
                        expected.push_back(i);
                expected.insert(expected.end(), {{0x44, 8, 0, 0, 2},
                                                 {0xb7, 0, 0, 0, 1},
                                                 {0x55, 8, 0, 1, 2},
                                                 {0xb7, 0, 0, 0, 0},
                                                 {0x95, 0, 0, 0, 0}});
                EXPECT_EQ(instructions(crt->ip_bpf_ingress), expected);
                ASSERT_NE(crt->ip_bpf_egress, nullptr);
                EXPECT_STREQ(crt->ip_bpf_ingress->prog_name, "vx_fw_ingress");
                EXPECT_STREQ(crt->ip_bpf_egress->prog_name, "vx_fw_egress");

                // Ingress looks at the source, egress at the destination.
                struct {
                        const char *src, *dst;
                        uint32_t ingress, egress;
                } rows[] = {
                        {"10.1.2.3", "192.168.1.1", 1, 0},
                        {"192.168.1.1", "10.200.0.1", 0, 1},
                        {"11.0.0.1", "9.255.255.255", 0, 0},
                        {"fd00::1", "10::1", 0, 0},
                };
                for (auto &r : rows) {
                        SCOPED_TRACE(std::string(r.src) + " → " + r.dst);
                        EXPECT_EQ(verdict(crt->ip_bpf_ingress, packet(r.src, r.dst)), r.ingress);
                        EXPECT_EQ(verdict(crt->ip_bpf_egress, packet(r.src, r.dst)), r.egress);
                }
        });
}

// A slice's rules reach the units below it and count in their map sizes; the slice itself only counts; no
// rules and no accounting build nothing; map names are cut to 15 characters.
TEST_F(BpfFirewallTest, SliceRulesAndCountingOnly) {
        with_firewall([&] {
                CGroupContext *sc = add("s.slice");
                add_prefix(&sc->ip_address_deny, "10.0.0.0/8");
                add_prefix(&sc->ip_address_deny, "fd00::/8");
                // Accounting gives the slice programs of its own; with address rules alone it
                // would have nothing to build.
                sc->ip_accounting = true;
                CGroupContext *c = add("a-very-long-name.service", "s.slice");
                add_prefix(&c->ip_address_deny, "192.168.0.0/16");
                add_prefix(&c->ip_address_deny, "172.16.0.0/12");
                add("plain.service");

                ASSERT_EQ(bpf_firewall_compile(unit("a-very-long-name.service")), 0);
                CGroupRuntime *crt = runtime("a-very-long-name.service");
                MapInfo v4 = map_info(crt->ipv4_deny_map_fd), v6 = map_info(crt->ipv6_deny_map_fd);
                // Two IPv4 prefixes of the unit plus one of its slice. The single IPv6 entry comes
                // from the slice alone.
                EXPECT_EQ(v4.max_entries, 3u);
                EXPECT_EQ(v6.max_entries, 1u);
                EXPECT_EQ(v6.key_size, 20u);
                EXPECT_EQ(v4.name, "4_a_very_a01eda"); // cut, and a hash of the whole name
                EXPECT_EQ(verdict(crt->ip_bpf_egress, packet("1.1.1.1", "10.9.9.9")), 0u);
                EXPECT_EQ(verdict(crt->ip_bpf_egress, packet("1.1.1.1", "172.20.0.1")), 0u);
                EXPECT_EQ(verdict(crt->ip_bpf_egress, packet("1.1.1.1", "8.8.8.8")), 1u);
                EXPECT_EQ(verdict(crt->ip_bpf_egress, packet("::1", "fd12::1")), 0u);

                ASSERT_EQ(bpf_firewall_compile(unit("s.slice")), 0);
                CGroupRuntime *scrt = runtime("s.slice");
                EXPECT_LT(scrt->ipv4_deny_map_fd, 0);
                EXPECT_LT(scrt->ipv6_deny_map_fd, 0);
                ASSERT_GE(scrt->ip_accounting_ingress_map_fd, 0);
                EXPECT_EQ(map_info(scrt->ip_accounting_ingress_map_fd).name, "I_s.slice");
                // 3 instructions of setup, 3 that pick the verdict, 22 that count and 1 exit. A
                // lookup block would add to the sum, so the exact number also shows that the
                // slice's rules left no code here.
                EXPECT_EQ(scrt->ip_bpf_ingress->n_instructions, 3u + 3u + 22u + 1u);
                EXPECT_EQ(verdict(scrt->ip_bpf_ingress, packet("10.0.0.1", "10.0.0.2")), 1u);

                ASSERT_EQ(bpf_firewall_compile(unit("plain.service")), 0);
                // Having nothing to build counts as success, and so does the install that follows,
                // which must leave the cgroup without any program.
                EXPECT_EQ(runtime("plain.service")->ip_bpf_ingress, nullptr);
                EXPECT_EQ(runtime("plain.service")->ip_bpf_egress, nullptr);
                ASSERT_EQ(bpf_firewall_install(unit("plain.service")), 0);
                EXPECT_EQ(bpftool("cgroup show /sys/fs/cgroup/plain.service"), "");
        });
}

// UDP from a process in the unit's cgroup over loopback: allowed datagrams are counted, denied ones fail and
// are not; recompiling keeps the counter maps, so the counts keep rising.
TEST_F(BpfFirewallTest, TrafficAndCounters) {
        with_firewall([&] {
                CGroupContext *c = add("a.service");
                c->ip_accounting = true;
                add_prefix(&c->ip_address_deny, "127.0.0.2/32");
                Unit *u = unit("a.service");
                // Goes the way the manager goes, compile and install in one call, limited by the
                // mask to the firewall.
                cgroup_context_apply(u, CGROUP_MASK_BPF_FIREWALL, MANAGER_RUNNING);
                CGroupRuntime *crt = runtime("a.service");
                ASSERT_NE(crt->ip_bpf_egress_installed, nullptr);
                std::string shown = bpftool("cgroup show /sys/fs/cgroup/a.service");
                EXPECT_NE(shown.find("vx_fw_egress"), std::string::npos) << shown;
                EXPECT_NE(shown.find("vx_fw_ingress"), std::string::npos) << shown;

                // This socket belongs to the test process, which is outside the unit's cgroup.
                // What arrives here is therefore not ingress of the unit, and the ingress counter
                // is expected to stay 0.
                OwnedFd receiver{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
                struct sockaddr_in sa = {};
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = htonl(INADDR_ANY);
                ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
                socklen_t len = sizeof sa;
                // The socket was bound to port 0, so the kernel chose a port and it has to be read
                // back. It stays in network byte order and goes into sin_port below without
                // conversion.
                ASSERT_EQ(getsockname(receiver.get(), reinterpret_cast<sockaddr *>(&sa), &len), 0);
                uint16_t port = sa.sin_port;

                // The errno of each send (0 for success) from a child in the cgroup.
                auto send_from_cgroup = [&](const std::vector<const char *> &to) {
                        // One socket for all the sends, made in the child once it is in the cgroup.
                        int s = -1;
                        return errnos_in_cgroup("/sys/fs/cgroup/a.service/cgroup.procs", to, [&](const char *a) {
                                // A socket belongs to the cgroup its creator was in when it was
                                // made. One created before the child moved would bypass the unit's
                                // programs.
                                if (s < 0)
                                        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                                char payload[100] = {};
                                struct sockaddr_in d = {};
                                d.sin_family = AF_INET;
                                d.sin_port = port;
                                inet_pton(AF_INET, a, &d.sin_addr);
                                // When an egress program drops the packet, sendto itself fails
                                // with EPERM, so the sender sees the verdict directly.
                                return sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&d),
                                              sizeof d) < 0
                                               ? errno
                                               : 0;
                        });
                };
                auto counted = [&](CGroupIPAccountingMetric metric) {
                        // Starts at a value no counter reaches here, so that a failed read cannot
                        // pass for a count of 0.
                        uint64_t v = UINT64_MAX;
                        EXPECT_EQ(unit_get_ip_accounting(u, metric, &v), 0);
                        return v;
                };

                EXPECT_EQ(send_from_cgroup({"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.1"}),
                          (std::vector<int>{0, EPERM, 0, 0}));
                EXPECT_EQ(counted(CGROUP_IP_EGRESS_PACKETS), 3u);
                // Bytes are counted from the IP header on: 100 of payload, 8 of UDP and 20 of IPv4
                // header make 128 per datagram, 384 for three. There is no link-layer header in
                // the sum.
                EXPECT_EQ(counted(CGROUP_IP_EGRESS_BYTES), 3u * (100 + 8 + 20));
                EXPECT_EQ(counted(CGROUP_IP_INGRESS_PACKETS), 0u);
                std::string dump =
                        bpftool("map dump id " + std::to_string(map_info(crt->ip_accounting_egress_map_fd).id));
                // Reads the map from outside the code under test. bpftool prints the raw bytes, so
                // the 64-bit packet count 3 appears with its low byte first on a little-endian
                // machine.
                EXPECT_NE(dump.find("value: 03 00 00 00 00 00 00 00"), std::string::npos) << dump;

                // A new rule: new programs and prefix maps, the same counters.
                int counters = crt->ip_accounting_egress_map_fd;
                add_prefix(&c->ip_address_deny, "127.0.0.3/32");
                // The prefix was put into the set directly, so the mark that the set is already
                // reduced has to be cleared by hand for the next compile to process it again.
                c->ip_address_deny_reduced = false;
                cgroup_context_apply(u, CGROUP_MASK_BPF_FIREWALL, MANAGER_RUNNING);
                EXPECT_EQ(crt->ip_accounting_egress_map_fd, counters);
                EXPECT_EQ(send_from_cgroup({"127.0.0.3", "127.0.0.1", "127.0.0.2"}),
                          (std::vector<int>{EPERM, 0, EPERM}));
                // The 3 from before plus the one datagram that was allowed. The two refused with
                // EPERM are not counted, and a fresh map would have shown 1.
                EXPECT_EQ(counted(CGROUP_IP_EGRESS_PACKETS), 4u);
                shown = bpftool("-j cgroup show /sys/fs/cgroup/a.service");
                // The first and the last occurrence are the same only if the name is not listed
                // twice, which a program left over from the first apply would cause.
                EXPECT_EQ(shown.find("vx_fw_egress"), shown.rfind("vx_fw_egress"))
                        << "old program left attached: " << shown;

                // The counts travel in the serialized state and carry on in the next manager's maps.
                crt->ip_accounting_extra[CGROUP_IP_EGRESS_PACKETS] = 10;
                // The reported value is the carried-over total plus the live map: 10 + 4 = 14. The
                // reset has to clear both parts, or the next read would still show 10 or 4.
                EXPECT_EQ(counted(CGROUP_IP_EGRESS_PACKETS), 14u);
                EXPECT_EQ(cgroup_runtime_reset_ip_accounting(crt), 0);
                EXPECT_EQ(counted(CGROUP_IP_EGRESS_PACKETS), 0u);

                // Accounting off closes the counters.
                c->ip_accounting = false;
                cgroup_context_apply(u, CGROUP_MASK_BPF_FIREWALL, MANAGER_RUNNING);
                EXPECT_LT(crt->ip_accounting_egress_map_fd, 0);
                uint64_t v;
                // Without a counter map the read fails with ENODATA and does not report a 0 that
                // could be taken for a real count.
                EXPECT_EQ(unit_get_ip_accounting(u, CGROUP_IP_EGRESS_PACKETS, &v), -ENODATA);
        });
}

// Traffic over a veth pair into a second network namespace: the allowed peer address reaches a socket in the
// unit's cgroup and is counted on ingress; the denied one is dropped and not counted.
TEST_F(BpfFirewallTest, TrafficOverVeth) {
        if (system("command -v ip >/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "ip missing (Debian package iproute2)";
        with_firewall([&] {
                int status = 0;
                // The peer end gets two addresses, so that one can be allowed and the other denied
                // over the same link. Both lie in a separate namespace, which makes the traffic
                // cross the veth pair and not loopback.
                vxtest::run_command(
                        "ip netns add peer && ip link add v0 type veth peer name v1 netns peer && "
                        "ip addr add 10.99.0.1/24 dev v0 && ip link set v0 up && "
                        "ip -n peer addr add 10.99.0.2/24 dev v1 && ip -n peer addr add 10.99.0.3/24 dev v1 && "
                        "ip -n peer link set v1 up && ip -n peer link set lo up 2>&1",
                        &status);
                if (status != 0)
                        GTEST_SKIP() << "cannot make a veth pair here";
                CGroupContext *c = add("a.service");
                c->ip_accounting = true;
                // The denied network covers both peer addresses; the allowed /32 then takes one of
                // them out again.
                add_prefix(&c->ip_address_deny, "10.99.0.0/24");
                add_prefix(&c->ip_address_allow, "10.99.0.2/32");
                Unit *u = unit("a.service");
                cgroup_context_apply(u, CGROUP_MASK_BPF_FIREWALL, MANAGER_RUNNING);

                // The child writes to both pipes: ready says that its socket is bound, result
                // carries its findings once it has stopped receiving.
                int ready[2], result[2];
                ASSERT_EQ(pipe(ready), 0);
                ASSERT_EQ(pipe(result), 0);
                pid_t receiver = fork();
                if (receiver == 0) {
                        OwnedFd procs{open("/sys/fs/cgroup/a.service/cgroup.procs", O_WRONLY | O_CLOEXEC)};
                        // Writing 0 to cgroup.procs moves the writing process itself. It has to
                        // come before the socket is created, or the socket would not belong to the
                        // unit's cgroup. The child leaves through _exit with a different code per
                        // failure, so it never runs the test's cleanup and the parent's check
                        // prints which step failed.
                        if (!procs || write(procs.get(), "0", 1) != 1)
                                _exit(2);
                        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                        struct sockaddr_in sa = {};
                        sa.sin_family = AF_INET;
                        sa.sin_port = htons(5599);
                        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
                                _exit(3);
                        // Ends the receive loop below: once a second passes without a datagram,
                        // recv fails and the count is final.
                        struct timeval tv = {1, 0};
                        (void) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                        // Egress from the cgroup: to the allowed peer, and to a denied address.
                        int errs[2];
                        for (int i = 0; i < 2; i++) {
                                struct sockaddr_in d = {};
                                d.sin_family = AF_INET;
                                d.sin_port = htons(5599);
                                inet_pton(AF_INET, i == 0 ? "10.99.0.2" : "10.99.0.3", &d.sin_addr);
                                errs[i] = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&d), sizeof d) < 0 ? errno
                                                                                                               : 0;
                        }
                        // Sent only after bind, because datagrams that arrive before the port is
                        // open would be lost and the count would come out too low.
                        if (write(ready[1], "r", 1) != 1)
                                _exit(4);
                        int got = 0;
                        char buf[64];
                        while (recv(s, buf, sizeof buf, 0) > 0)
                                got++;
                        int out[3] = {got, errs[0], errs[1]};
                        _exit(write(result[1], out, sizeof out) == sizeof out ? 0 : 5);
                }
                // The parent gives up its write ends so that a child that dies early leads to end
                // of file in the reads below and not to a wait without end.
                close(ready[1]);
                close(result[1]);
                char r;
                ASSERT_EQ(read(ready[0], &r, 1), 1);
                // Two datagrams from each peer address, sent from the other namespace.
                vxtest::write_file("/tmp/send.py", "import socket\n"
                                                   "for a in ['10.99.0.2', '10.99.0.3'] * 2:\n"
                                                   "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                                   "    s.bind((a, 0))\n"
                                                   "    s.sendto(b'hello', ('10.99.0.1', 5599))\n");
                vxtest::run_command("ip netns exec peer python3 /tmp/send.py");
                // Values the child never sends, so that a short or failed read cannot look like a
                // good result.
                int out[3] = {-1, -1, -1};
                // Blocks until the child's receive timeout has run out and it has written its
                // three numbers.
                EXPECT_EQ(read(result[0], out, sizeof out), ssize_t(sizeof out));
                int st = -1;
                EXPECT_EQ(waitpid(receiver, &st, 0), receiver);
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
                EXPECT_EQ(out[0], 2);     // only the allowed peer got through
                EXPECT_EQ(out[1], 0);     // egress to the allowed peer
                EXPECT_EQ(out[2], EPERM); // egress to the denied one
                uint64_t v = 0;
                EXPECT_EQ(unit_get_ip_accounting(u, CGROUP_IP_INGRESS_PACKETS, &v), 0);
                // Four datagrams were sent to the unit and the two from the denied address were
                // dropped without being counted. Egress likewise shows one of the two sends.
                EXPECT_EQ(v, 2u);
                EXPECT_EQ(unit_get_ip_accounting(u, CGROUP_IP_EGRESS_PACKETS, &v), 0);
                EXPECT_EQ(v, 1u);
                (void) system("ip netns delete peer");
        });
}

// A failed reinstall leaves the programs installed before it attached and in place.
TEST_F(BpfFirewallTest, FailedReinstallKeepsTheFirewall) {
        with_firewall([&] {
                CGroupContext *c = add("a.service");
                add_prefix(&c->ip_address_deny, "10.0.0.0/8");
                Unit *u = unit("a.service");
                ASSERT_EQ(bpf_firewall_compile(u), 0);
                ASSERT_EQ(bpf_firewall_install(u), 0);
                CGroupRuntime *crt = runtime("a.service");
                // The pointers are kept to show later that the very same program objects are still
                // in place, not replacements with the same name.
                BPFProgram *ingress = crt->ip_bpf_ingress_installed, *egress = crt->ip_bpf_egress_installed;
                ASSERT_NE(ingress, nullptr);
                ASSERT_NE(egress, nullptr);

                // Attaching fails from now on, in this process only.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_bpf, EPERM, 0, UINT32_MAX, BPF_PROG_ATTACH}}), 0);
                ASSERT_EQ(bpf_firewall_compile(u), 0);
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(bpf_firewall_install(u), -EPERM); });
                // The message names egress, which shows that the first attach attempt already ends
                // the install, before ingress is tried.
                EXPECT_LOGGED(log,
                              "bpf-firewall: Attaching egress BPF program to cgroup /sys/fs/cgroup/a.service failed");
                EXPECT_EQ(crt->ip_bpf_ingress_installed, ingress);
                EXPECT_EQ(crt->ip_bpf_egress_installed, egress);
                // The recorded path shows that the program object still regards itself as
                // attached; the bpftool output below confirms the same from the kernel's side.
                EXPECT_NE(ingress->attached_path, nullptr);
                std::string shown = bpftool("cgroup show /sys/fs/cgroup/a.service");
                EXPECT_NE(shown.find("vx_fw_ingress"), std::string::npos) << shown;
                EXPECT_NE(shown.find("vx_fw_egress"), std::string::npos) << shown;
        });
}

// Custom filters: a path that cannot be opened fails with its error, the paths before it stay loaded; what is
// loaded is attached next to the compiled programs.
TEST_F(BpfFirewallTest, CustomFilters) {
        with_firewall([&] {
                // Pinning needs a BPF file system. The sandbox may not be allowed to mount one, in
                // which case the test is skipped.
                if (mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") < 0)
                        GTEST_SKIP() << "cannot mount the BPF file system: " << strerror(errno);
                OwnedBPFProgram pinned;
                ASSERT_EQ(bpf_program_new(BPF_PROG_TYPE_CGROUP_SKB, "custom", pinned.put()), 0);
                // The smallest useful filter: set register 0 to 1 and exit, which lets every
                // packet pass.
                constexpr struct bpf_insn allow[] = {
                        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 1},
                        {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
                };
                ASSERT_EQ(bpf_program_add_instructions(pinned.get(), allow, 2), 0);
                ASSERT_EQ(bpf_program_load_kernel(pinned.get(), nullptr, 0), 0);
                // Pinning gives the loaded program a path, and a path is what the filter settings
                // of a unit contain.
                ASSERT_EQ(bpf_program_pin(pinned->kernel_fd, "/sys/fs/bpf/custom"), 0);

                CGroupContext *c = add("a.service");
                Unit *u = unit("a.service");
                ASSERT_GE(strv_extend(&c->ip_filters_ingress, "/sys/fs/bpf/custom"), 0);
                // The missing path comes second on purpose: the one before it has been loaded by
                // the time the error occurs, and the set size of 1 below checks that it is kept.
                ASSERT_GE(strv_extend(&c->ip_filters_ingress, "/sys/fs/bpf/missing"), 0);
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(bpf_firewall_load_custom(u), -ENOENT); });
                EXPECT_LOGGED(log, "/sys/fs/bpf/missing");
                EXPECT_EQ(set_size(runtime("a.service")->ip_bpf_custom_ingress), 1u);

                // strv_free returns null, so the assignment leaves a valid empty list behind and
                // the missing path cannot disturb the apply below.
                c->ip_filters_ingress = strv_free(c->ip_filters_ingress);
                ASSERT_GE(strv_extend(&c->ip_filters_egress, "/sys/fs/bpf/custom"), 0);
                cgroup_context_apply(u, CGROUP_MASK_BPF_FIREWALL, MANAGER_RUNNING);
                CGroupRuntime *crt = runtime("a.service");
                EXPECT_EQ(set_size(crt->ip_bpf_custom_egress_installed), 1u);
                std::string shown = bpftool("cgroup show /sys/fs/cgroup/a.service");
                EXPECT_NE(shown.find("custom"), std::string::npos) << shown;
        });
}

// Across a reload the attachments are handed over and adopted, and the IP counts come back as carried-over
// totals.
TEST_F(BpfFirewallTest, HandOverAcrossReload) {
        with_firewall([&] {
                CGroupContext *c = add("a.service");
                c->ip_accounting = true;
                add_prefix(&c->ip_address_deny, "10.0.0.0/8");
                Unit *u = unit("a.service");
                cgroup_context_apply(u, CGroupMask(CGROUP_MASK_BPF_FIREWALL), MANAGER_RUNNING);
                CGroupRuntime *crt = runtime("a.service");
                // Key 0 is the packet counter. Writing 7 straight into the map gives a known count
                // without sending any traffic.
                uint32_t key = 0;
                uint64_t seven = 7;
                ASSERT_EQ(bpf_map_update_element(crt->ip_accounting_ingress_map_fd, &key, &seven), 0);

                // The state is text, which cannot carry open descriptors. These go into the set,
                // and the same set has to be passed again when the lines are read back.
                OwnedFDSet fds{fdset_new()};
                OwnedFile f = vxtest::serialized_cgroup_runtime(u, fds.get());
                ASSERT_TRUE(f);
                // Stands for the old manager going away. Freeing the unit must not detach the
                // programs, as they have been handed over by the serialization. Neither u nor crt
                // may be used from here on.
                unit_free(u);
                std::string shown = bpftool("cgroup show /sys/fs/cgroup/a.service");
                EXPECT_NE(shown.find("vx_fw_ingress"), std::string::npos) << "detached by the old manager: " << shown;

                // A second unit plays the part of the reloaded one. Accounting is switched on so
                // that its later apply creates counters.
                add("b.service")->ip_accounting = true;
                Unit *v = unit("b.service");
                std::vector<std::string> keys;
                for (auto &[k, value] : vxtest::state_lines(f.get())) {
                        if (k == "cgroup")
                                continue; // b.service keeps its own path
                        keys.push_back(k);
                        EXPECT_EQ(cgroup_runtime_deserialize_one(v, k.c_str(), value.c_str(), fds.get()), 1) << k;
                }
                // Makes sure that the loop really met the handed-over programs; with those lines
                // absent, it would have passed without testing them.
                EXPECT_NE(std::find(keys.begin(), keys.end(), "ip-bpf-ingress-installed"), keys.end());
                EXPECT_NE(std::find(keys.begin(), keys.end(), "ip-bpf-egress-installed"), keys.end());
                CGroupRuntime *vrt = runtime("b.service");
                ASSERT_NE(vrt->ip_bpf_ingress_installed, nullptr);
                // The adopted program remembers the cgroup it is attached to, a.service, although
                // b.service owns it now. A later detach needs that path to reach the right cgroup.
                EXPECT_STREQ(vrt->ip_bpf_ingress_installed->attached_path, "/sys/fs/cgroup/a.service");
                EXPECT_EQ(vrt->ip_accounting_extra[CGROUP_IP_INGRESS_PACKETS], 7u);
                // The next realization makes fresh counters that continue from the carried totals.
                cgroup_context_apply(v, CGroupMask(CGROUP_MASK_BPF_FIREWALL), MANAGER_RUNNING);
                uint64_t n = 0;
                EXPECT_EQ(unit_get_ip_accounting(v, CGROUP_IP_INGRESS_PACKETS, &n), 0);
                // 7 carried over plus 0 in the fresh map.
                EXPECT_EQ(n, 7u);
                unit_free(v);
                // The old cgroup must be free of firewall programs at the end, which holds only if
                // the adopted programs were really detached through the path they brought along.
                EXPECT_EQ(bpftool("cgroup show /sys/fs/cgroup/a.service").find("vx_fw"), std::string::npos);
        });
}

// Without BPF_F_ALLOW_MULTI slices get nothing and other units get programs without names.
TEST_F(BpfFirewallTest, WithoutAllowMulti) {
        // Does not use with_firewall(), which skips the test at exactly the support level wanted
        // here.
        skip_without_bpf();
        with_layout(Layout::Full, [&] {
                ASSERT_GT(cg_unified_cached(true), 0);
                // Must come before the first call of bpf_firewall_supported(), since the level is
                // cached. EINVAL is the answer that the probe reads as an unknown flag, and
                // BPF_PROG_DETACH is left alone, so basic support is still found.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_bpf, EINVAL, 0, UINT32_MAX, BPF_PROG_ATTACH}}), 0);
                ASSERT_EQ(bpf_firewall_supported(), BPF_FIREWALL_SUPPORTED);
                add("s.slice")->ip_accounting = true;
                CGroupContext *c = add("a.service", "s.slice");
                c->ip_accounting = true;
                // The file need not exist: the expected error is EOPNOTSUPP and not ENOENT, so the
                // call has to give up before it opens the path.
                ASSERT_GE(strv_extend(&c->ip_filters_ingress, "/sys/fs/bpf/whatever"), 0);
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(bpf_firewall_compile(unit("s.slice")), -EOPNOTSUPP);
                        EXPECT_EQ(bpf_firewall_install(unit("s.slice")), -EOPNOTSUPP);
                        EXPECT_EQ(bpf_firewall_load_custom(unit("a.service")), -EOPNOTSUPP);
                });
                EXPECT_LOGGED(log, "BPF_F_ALLOW_MULTI is not supported, not doing BPF firewall on slice units.");
                EXPECT_LOGGED(log, "BPF_F_ALLOW_MULTI not supported, cannot attach custom BPF programs.");
                EXPECT_EQ(runtime("s.slice")->ip_bpf_ingress, nullptr);
                // The slice was refused, but the unit inside it still gets its programs.
                ASSERT_EQ(bpf_firewall_compile(unit("a.service")), 0);
                ASSERT_NE(runtime("a.service")->ip_bpf_ingress, nullptr);
                EXPECT_EQ(runtime("a.service")->ip_bpf_ingress->prog_name, nullptr);
        });
}

// The warning about a firewall that cannot be had comes once per process, never in a test run.
TEST_F(BpfFirewallTest, WarningOnce) {
        with_layout(Layout::Legacy, [&] {
                ASSERT_EQ(cg_unified_cached(true), 0);
                ASSERT_EQ(bpf_firewall_supported(), BPF_FIREWALL_UNSUPPORTED);
                // The manager is made here and not by add(), which would also create a cgroup
                // directory and set a path that this test has no use for.
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kMinimal, &m), 0);
                vxtest::ContextUnit *cu = vxtest::make_context_unit(m, "a.service");
                ASSERT_NE(cu, nullptr);
                Unit *u = &cu->meta;
                // Goes first, while the test-run flags are still set. It also shows that a
                // suppressed warning does not use up the single one allowed, since the next call
                // must still print it.
                EXPECT_EQ(vxtest::capture_log([&] { emit_bpf_firewall_warning(u); }).find("IP firewall"),
                          std::string::npos);
                // The flags are put back afterwards so that the fixture frees the manager in the
                // same mode in which it was created.
                ManagerTestRunFlags saved = m->test_run;
                m->test_run = ManagerTestRunFlags(0);
                std::string first = vxtest::capture_log([&] { emit_bpf_firewall_warning(u); });
                std::string second = vxtest::capture_log([&] { emit_bpf_firewall_warning(u); });
                m->test_run = saved;
                EXPECT_LOGGED(
                        first,
                        "a.service: unit configures an IP firewall, but the local system does not support "
                        "BPF/cgroup firewalling.\na.service: (This warning is only shown for the first unit using IP "
                        "firewalling.)");
                EXPECT_EQ(second, "");
        });
}

// The probe's answers to the two invalid calls, each in a process of its own (the level is cached).
TEST(BpfFirewallSupport, Probe) {
        skip_without_bpf();
        // One case: the faults to put in place, the support level expected (0 none, 1 without
        // BPF_F_ALLOW_MULTI, 2 with it) and the message that explains it.
        struct Row {
                const char *name;
                std::vector<vxtest::SyscallFault> faults;
                int level;
                const char *logged;
        };
        constexpr uint64_t kCmd = UINT32_MAX;
        // The probe makes an attach and a detach call that are both invalid, and EBADF is the good
        // answer. A refused attach costs only the multi flag and gives level 1. A detach that
        // fails in another way gives level 0, and so does success in either call, as a kernel that
        // accepts nonsense cannot be relied on. The rows with error 0 imitate such success.
        const Row rows[] = {
                {"sane", {}, 2, "Got EBADF when using BPF_F_ALLOW_MULTI, which indicates it is supported. Yay!"},
                {"no-multi",
                 {{SYS_bpf, EINVAL, 0, kCmd, BPF_PROG_ATTACH}},
                 1,
                 "Got EINVAL error when using BPF_F_ALLOW_MULTI, which indicates it's not supported."},
                {"odd-multi",
                 {{SYS_bpf, EPERM, 0, kCmd, BPF_PROG_ATTACH}},
                 1,
                 "Got unexpected error when using BPF_F_ALLOW_MULTI, assuming it's not supported"},
                {"attach-accepted",
                 {{SYS_bpf, 0, 0, kCmd, BPF_PROG_ATTACH, true}},
                 0,
                 "Wut? Kernel accepted our invalid BPF_PROG_ATTACH+BPF_F_ALLOW_MULTI call?"},
                {"detach-accepted",
                 {{SYS_bpf, 0, 0, kCmd, BPF_PROG_DETACH, true}},
                 0,
                 "Wut? Kernel accepted our invalid BPF_PROG_DETACH call?"},
                {"detach-refused",
                 {{SYS_bpf, EPERM, 0, kCmd, BPF_PROG_DETACH}},
                 0,
                 "Didn't get EBADF from BPF_PROG_DETACH, BPF firewalling is not supported"},
        };
        with_layout(Layout::Full, [&] {
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.name);
                        // The faults and the cached level last as long as the process, so without
                        // a child per row the first row would decide the results of all the
                        // others.
                        vxtest::run_in_child([&] {
                                ASSERT_GT(cg_unified_cached(true), 0);
                                for (const vxtest::SyscallFault &f : row.faults)
                                        ASSERT_EQ(vxtest::install_seccomp_faults({f}), 0);
                                std::string log =
                                        vxtest::capture_log([&] { EXPECT_EQ(bpf_firewall_supported(), row.level); });
                                EXPECT_LOGGED(log, row.logged);
                                // The second call has to return the same level without logging,
                                // which shows that the answer came from the cache and not from
                                // another probe.
                                log = vxtest::capture_log([&] { EXPECT_EQ(bpf_firewall_supported(), row.level); });
                                EXPECT_EQ(log.find("bpf-firewall:"), std::string::npos) << "not cached: " << log;
                        });
                }
        });
        // The rows were probed in children, so none of their cached levels can answer here. On the
        // legacy hierarchy the level is 0 whatever the kernel's BPF support is.
        with_layout(Layout::Legacy, [&] {
                ASSERT_EQ(cg_unified_cached(true), 0);
                std::string log = vxtest::capture_log([] { EXPECT_EQ(bpf_firewall_supported(), 0); });
                EXPECT_LOGGED(log, "Not running with unified cgroup hierarchy, BPF firewalling is not supported.");
        });
}

} // namespace
