// The cgroup-context section of the executor stream: the default text, every key read back after a
// write, the merged and head-inserted device lists, and the lines that fail the section.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "cgroup-context.h"
#include "cgroup-dump.h"
#include "files.h"
#include "exec-serialize-cgroup.h"
#include "in-addr-prefix-util.h"
#include "set.h"

namespace {

// Ties cgroup_context_init and cgroup_context_done to scope, so cleanup still runs when a failed
// ASSERT returns early from a test. Pass it around by address: a copy would hold the same list
// pointers and run cgroup_context_done on them a second time.
struct Context {
        CGroupContext c;
        Context() { cgroup_context_init(&c); }
        ~Context() { cgroup_context_done(&c); }
};

// Returns the text that reached the stream and hands the serializer's result back through ret. The
// two are separate so that a test can look at the text even after a failed write.
std::string write_section(const CGroupContext *c, int *ret) {
        return vxtest::written_to_stream([c](FILE *f) { return exec_cgroup_context_serialize(c, f); }, ret);
}

// The text is taken by value, so this call has its own buffer for as long as the stream reads from
// it. The temporary that memory_stream returns lives until the end of the full expression, which
// keeps the pointer from get() valid throughout the deserialize call.
int read_section(std::string text, CGroupContext *c) {
        return exec_cgroup_context_deserialize(c, vxtest::memory_stream(text).get());
}

// Pins down which keys appear without being set: the four CPU and memory-node masks are written
// even when empty, while accounting flags, weights and lists are left out at their defaults. The
// last, empty line closes the section.
TEST(ExecSerializeCgroupTest, FreshContextText) {
        Context ctx;
        int r;
        // The comparison is on the whole text, so a change in key order or an extra default key
        // fails here. This call also gives r its value, so it has to come before the check of r.
        EXPECT_EQ(write_section(&ctx.c, &r), "exec-cgroup-context-allowed-cpus=\n"
                                             "exec-cgroup-context-startup-allowed-cpus=\n"
                                             "exec-cgroup-context-allowed-memory-nodes=\n"
                                             "exec-cgroup-context-startup-allowed-memory-nodes=\n"
                                             "exec-cgroup-context-memory-zswap-writeback=yes\n"
                                             "exec-cgroup-context-device-policy=auto\n"
                                             "exec-cgroup-context-managed-oom-swap=auto\n"
                                             "exec-cgroup-context-managed-oom-memory-pressure=auto\n"
                                             "exec-cgroup-context-managed-oom-memory-pressure-limit=0\n"
                                             "exec-cgroup-context-managed-oom-preference=none\n"
                                             "\n");
        EXPECT_EQ(r, 0);
}

// One non-default value per key, in writer order.
const char *const kEveryKey[] = {
        "exec-cgroup-context-cpu-accounting=yes",
        "exec-cgroup-context-io-accounting=yes",
        "exec-cgroup-context-block-io-accounting=yes",
        "exec-cgroup-context-memory-accounting=yes",
        "exec-cgroup-context-tasks-accounting=yes",
        "exec-cgroup-context-ip-accounting=yes",
        "exec-cgroup-context-memory-oom-group=yes",
        "exec-cgroup-context-cpu-weight=50",
        "exec-cgroup-context-startup-cpu-weight=60",
        "exec-cgroup-context-cpu-shares=70",
        "exec-cgroup-context-startup-cpu-shares=80",
        "exec-cgroup-context-cpu-quota-per-sec-usec=500000",
        "exec-cgroup-context-cpu-quota-period-usec=10000",
        "exec-cgroup-context-allowed-cpus=0-1",
        "exec-cgroup-context-startup-allowed-cpus=2",
        "exec-cgroup-context-allowed-memory-nodes=0",
        "exec-cgroup-context-startup-allowed-memory-nodes=1",
        "exec-cgroup-context-io-weight=10",
        "exec-cgroup-context-startup-io-weight=20",
        "exec-cgroup-context-block-io-weight=30",
        "exec-cgroup-context-startup-block-io-weight=40",
        "exec-cgroup-context-default-memory-min=1",
        "exec-cgroup-context-default-memory-low=2",
        "exec-cgroup-context-memory-min=3",
        "exec-cgroup-context-memory-low=4",
        "exec-cgroup-context-startup-memory-low=5",
        "exec-cgroup-context-memory-high=6",
        "exec-cgroup-context-startup-memory-high=7",
        "exec-cgroup-context-memory-max=8",
        "exec-cgroup-context-startup-memory-max=9",
        "exec-cgroup-context-memory-swap-max=10",
        "exec-cgroup-context-startup-memory-swap-max=11",
        "exec-cgroup-context-memory-zswap-max=12",
        "exec-cgroup-context-startup-memory-zswap-max=13",
        "exec-cgroup-context-memory-zswap-writeback=no",
        "exec-cgroup-context-memory-limit=14",
        "exec-cgroup-context-tasks-max-value=15",
        "exec-cgroup-context-tasks-max-scale=100",
        "exec-cgroup-context-default-memory-min-set=yes",
        "exec-cgroup-context-default-memory-low-set=yes",
        "exec-cgroup-context-default-startup-memory-low-set=yes",
        "exec-cgroup-context-memory-min-set=yes",
        "exec-cgroup-context-memory-low-set=yes",
        "exec-cgroup-context-startup-memory-low-set=yes",
        "exec-cgroup-context-startup-memory-high-set=yes",
        "exec-cgroup-context-startup-memory-max-set=yes",
        "exec-cgroup-context-startup-memory-swap-max-set=yes",
        "exec-cgroup-context-startup-memory-zswap-max-set=yes",
        "exec-cgroup-context-device-policy=strict",
        "exec-cgroup-context-disable-controllers=cpu io",
        "exec-cgroup-context-delegate-controllers=memory pids",
        "exec-cgroup-context-delegate=yes",
        "exec-cgroup-context-managed-oom-swap=kill",
        "exec-cgroup-context-managed-oom-memory-pressure=kill",
        "exec-cgroup-context-managed-oom-memory-pressure-limit=12345",
        "exec-cgroup-context-managed-oom-memory-pressure-duration-usec=2000000",
        "exec-cgroup-context-managed-oom-preference=avoid",
        "exec-cgroup-context-memory-pressure-watch=skip",
        "exec-cgroup-context-delegate-subgroup=sub",
        "exec-cgroup-context-memory-pressure-threshold-usec=3000",
        "exec-cgroup-context-device-allow=/dev/null rw",
        "exec-cgroup-context-io-device-weight=/dev/sda 100",
        "exec-cgroup-context-io-device-latency-target-usec=/dev/sda 25000",
        "exec-cgroup-context-io-device-limit-IOReadBandwidthMax=/dev/sda 1000",
        "exec-cgroup-context-block-io-device-weight=/dev/sdb 200",
        "exec-cgroup-context-block-io-read-bandwidth=/dev/sdb 300",
        "exec-cgroup-context-block-io-write-bandwidth=/dev/sdb 400",
        "exec-cgroup-context-ip-address-allow=10.0.0.0/8",
        "exec-cgroup-context-ip-address-deny=::/0",
        "exec-cgroup-context-ip-address-allow-reduced=yes",
        "exec-cgroup-context-ip-address-deny-reduced=yes",
        "exec-cgroup-context-ip-ingress-filter-path=/sys/fs/bpf/in",
        "exec-cgroup-context-ip-egress-filter-path=/sys/fs/bpf/out",
        "exec-cgroup-context-bpf-program=2 /sys/fs/bpf/prog",
        "exec-cgroup-context-socket-bind-allow=ipv6:tcp:8080",
        "exec-cgroup-context-socket-bind-deny=any",
        "exec-cgroup-context-restrict-network-interfaces=eth0",
        "exec-cgroup-context-restrict-network-interfaces-is-allow-list=yes",
};

// Reads one line per key, writes the context out again and expects identical text. That works only
// while kEveryKey follows the writer's order and holds one entry per device, address or rule list,
// because repeated list lines can come back in another order.
TEST(ExecSerializeCgroupTest, EveryKeyReadsBackUnchanged) {
        std::string want;
        for (const char *l : kEveryKey)
                want += std::string{l} + "\n";
        // The blank line ends the section. The writer emits it too, so want needs it for the final
        // comparison.
        want += "\n";
        size_t n;
        const ExecCGroupContextKey *keys = exec_cgroup_context_keys(&n);
        // Walks the key table of the serializer itself, so a key added there without a sample line
        // in kEveryKey is reported by name. EXPECT rather than ASSERT lets one run list all the
        // uncovered keys.
        for (size_t i = 0; i < n; i++) {
                bool covered = false;
                // Matching is by prefix because a sample line goes on past the key with its value.
                for (const char *l : kEveryKey)
                        covered = covered || std::string{l}.starts_with(keys[i].key);
                EXPECT_TRUE(covered) << keys[i].key;
        }
        Context ctx;
        // Stops here on failure, since comparing the output of a half-read context would only add
        // noise.
        ASSERT_EQ(read_section(want, &ctx.c), 0);
        int r;
        EXPECT_EQ(write_section(&ctx.c, &r), want);
        EXPECT_EQ(r, 0);
}

// Repeated lines for one device behave in two ways. Limits of different types for /dev/sda are
// gathered into a single item, while each block-io weight line adds an item of its own, even when
// the device is the same.
TEST(ExecSerializeCgroupTest, DeviceListsMergeOrStack) {
        Context ctx;
        // There is no closing blank line here, so this also relies on end of input ending the
        // section with result 0.
        ASSERT_EQ(read_section("exec-cgroup-context-io-device-limit-IOReadBandwidthMax=/dev/sda 1000\n"
                               "exec-cgroup-context-io-device-limit-IOWriteIOPSMax=/dev/sda 50\n"
                               "exec-cgroup-context-block-io-device-weight=/dev/sdb 10\n"
                               "exec-cgroup-context-block-io-device-weight=/dev/sdb 20\n",
                               &ctx.c),
                  0);
        ASSERT_NE(ctx.c.io_device_limits, nullptr);
        // A null next shows that the second /dev/sda line found the existing item instead of
        // adding another.
        EXPECT_EQ(ctx.c.io_device_limits->next, nullptr);
        EXPECT_EQ(ctx.c.io_device_limits->limits[CGROUP_IO_RBPS_MAX], 1000u);
        EXPECT_EQ(ctx.c.io_device_limits->limits[CGROUP_IO_WIOPS_MAX], 50u);
        // No line named this limit type, so its slot must still hold UINT64_MAX and not 0.
        EXPECT_EQ(ctx.c.io_device_limits->limits[CGROUP_IO_WBPS_MAX], UINT64_MAX);
        // Put at the head: the later line comes first.
        ASSERT_NE(ctx.c.blockio_device_weights, nullptr);
        ASSERT_NE(ctx.c.blockio_device_weights->next, nullptr);
        EXPECT_EQ(ctx.c.blockio_device_weights->weight, 20u);
        EXPECT_EQ(ctx.c.blockio_device_weights->next->weight, 10u);
}

// With no "/length" in the text, an IPv4 address gets the full 32 bits and so matches only that
// one host.
TEST(ExecSerializeCgroupTest, AddressWithoutLengthIsAHostPrefix) {
        Context ctx;
        ASSERT_EQ(read_section("exec-cgroup-context-ip-address-allow=192.168.1.7\n", &ctx.c), 0);
        // Checking the size first matters: with an empty set the loop below would run zero times
        // and the test would pass without checking anything.
        ASSERT_EQ(set_size(ctx.c.ip_address_allow), 1u);
        for (void *e : set_items(ctx.c.ip_address_allow))
                EXPECT_EQ(static_cast<InAddrPrefix *>(e)->prefixlen, 32);
}

// Most rows must fail with -EINVAL, but two pin down what is tolerated: a device without
// permissions and an unknown key both give 0. Among the refusals, a second allowed-cpus line fails
// although repeated device lines are accepted, 300 does not fit an address byte, and port 70000 is
// above 65535.
TEST(ExecSerializeCgroupTest, ReaderRefuses) {
        struct {
                const char *text;
                int error;
        } rows[] = {
                {"exec-cgroup-context-device-allow=/dev/null rwx\n", -EINVAL},
                {"exec-cgroup-context-device-allow=/dev/null\n", 0},
                {"exec-cgroup-context-allowed-cpus=1\nexec-cgroup-context-allowed-cpus=2\n", -EINVAL},
                {"exec-cgroup-context-io-device-limit-Bogus=/dev/sda 1\n", -EINVAL},
                {"exec-cgroup-context-io-device-weight=/dev/sda\n", -EINVAL},
                {"exec-cgroup-context-device-policy=open\n", -EINVAL},
                {"exec-cgroup-context-ip-address-allow=300.1.1.1\n", -EINVAL},
                {"exec-cgroup-context-bpf-program=2 relative\n", -EINVAL},
                {"exec-cgroup-context-socket-bind-allow=ipv5:tcp:1\n", -EINVAL},
                {"exec-cgroup-context-socket-bind-deny=tcp:70000\n", -EINVAL},
                {"exec-cgroup-context-unknown=1\n", 0},
        };
        for (const auto &row : rows) {
                // Each row gets a fresh context. A mask or list entry left by an earlier row could
                // otherwise change the result of a later one, as the repeated allowed-cpus row
                // shows.
                Context ctx;
                EXPECT_EQ(read_section(row.text, &ctx.c), row.error) << row.text;
        }
}

// The format is one key per line, so a value containing a line break would be read back as two
// lines, here turning delegation on. The writer has to fail instead of emitting it.
TEST(ExecSerializeCgroupTest, SubgroupWithLineBreakIsRefused) {
        Context ctx;
        ctx.c.delegate_subgroup = strdup("a\nexec-cgroup-context-delegate=yes");
        int r;
        std::string text = write_section(&ctx.c, &r);
        EXPECT_EQ(r, -EINVAL);
        // Checked as well as the error, because text written before a failure is still returned.
        EXPECT_EQ(text.find("delegate=yes"), std::string::npos);
}

// Socket-bind rules in the dump's form, each read back to the head of its list.
TEST(ExecSerializeCgroupTest, SocketBindRulesUseTheDumpForm) {
        // The last port is port_min + nr_ports - 1, so 1000 ports from 1000 give 1000-1999. In the
        // final row 65535 + 2 - 1 is 65536, which becomes 0 in 16 bits. A count of 0 prints no
        // port, and with no family or protocol either the whole rule is "any".
        struct {
                CGroupSocketBindItem item;
                const char *text;
        } rows[] = {
                {{.address_family = AF_UNSPEC, .ip_protocol = 0, .nr_ports = 0, .port_min = 0}, "any"},
                {{.address_family = AF_INET, .ip_protocol = IPPROTO_UDP, .nr_ports = 1, .port_min = 53}, "ipv4:udp:53"},
                {{.address_family = AF_INET6, .ip_protocol = IPPROTO_TCP, .nr_ports = 1000, .port_min = 1000},
                 "ipv6:tcp:1000-1999"},
                {{.address_family = AF_UNSPEC, .ip_protocol = IPPROTO_UDP, .nr_ports = 2, .port_min = 65535},
                 "udp:65535-0"},
        };
        Context in;
        for (const auto &row : rows) {
                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                cgroup_context_dump_socket_bind_item(&row.item, f);
                // Closing the stream flushes it and brings buf and size up to date, so it must
                // come before they are read. The buffer stays with the caller, which frees it
                // after the comparison.
                fclose(f);
                EXPECT_EQ(std::string(buf, size), row.text);
                free(buf);
        }
        std::string text = "exec-cgroup-context-socket-bind-allow=ipv4:udp:53\n"
                           "exec-cgroup-context-socket-bind-allow=ipv6:tcp:1000-1999\n"
                           "exec-cgroup-context-socket-bind-deny=any\n";
        ASSERT_EQ(read_section(text, &in.c), 0);
        const CGroupSocketBindItem *a = in.c.socket_bind_allow;
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->next, nullptr);
        // The ipv6 line was read second and is now first, because each rule goes in at the head of
        // its list.
        EXPECT_EQ(a->address_family, AF_INET6);
        // The range is stored as a start and a count: 1999 - 1000 + 1 = 1000.
        EXPECT_EQ(a->nr_ports, 1000);
        EXPECT_EQ(a->next->port_min, 53);
        ASSERT_NE(in.c.socket_bind_deny, nullptr);
        EXPECT_EQ(in.c.socket_bind_deny->nr_ports, 0);
        int r;
        std::string out = write_section(&in.c, &r);
        ASSERT_EQ(r, 0);
        // The writer follows list order, so the two allow rules come out reversed from the input.
        // One read and write therefore flips a list with several rules.
        EXPECT_NE(out.find("exec-cgroup-context-socket-bind-allow=ipv6:tcp:1000-1999\n"
                           "exec-cgroup-context-socket-bind-allow=ipv4:udp:53\n"),
                  std::string::npos)
                << out;
}

} // namespace
