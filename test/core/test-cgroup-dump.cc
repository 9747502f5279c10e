// The resource-control dump: lines of a fresh record and of single settings, and the memory remarks read
// from a cgroup tree of the test's own.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cgroup-dump.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "files.h"
#include "firewall-util.h"
#include "in-addr-prefix-util.h"
#include "in-addr-util.h"
#include "set.h"
#include "manager.h"
#include "sandbox.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Collects the dump in memory through open_memstream. The stream sets buf and size for good at
// fclose, so the string is built after the close and the malloc'ed buffer is freed last. A null
// prefix gives lines that start at column zero, the form kFresh is written in.
std::string dump_of(Unit *u, const char *prefix = nullptr) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        EXPECT_NE(f, nullptr);
        cgroup_context_dump(u, f, prefix);
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
}

// The dump's lines that the fresh record doesn't have.
std::vector<std::string> added_lines(const std::string &fresh, const std::string &now) {
        // Whole lines are compared, so a changed value counts as an added line: "Delegate: no"
        // turned into "Delegate: cpu memory" yields the second text. Lines that vanished from the
        // dump are not reported. The result keeps the dump's order, which the rows of Settings
        // rely on.
        std::vector<std::string> base = vxtest::lines_of(fresh), out;
        for (const std::string &l : vxtest::lines_of(now))
                if (std::find(base.begin(), base.end(), l) == base.end())
                        out.push_back(l);
        return out;
}

// The two unit types are members, so they exist before SetUp makes the manager and are destroyed
// after TearDown has freed it.
struct CGroupDumpTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        // Starts null because gtest runs TearDown even when an ASSERT in SetUp has failed.
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // Nothing is realized: no memory line may ask the kernel.
                m->cgroup_supported = CGroupMask(0);
                vxtest::use_bare_cgroup_defaults(m);
        }
        void TearDown() override {
                manager_free(m);
                // The scripted answers live outside the fixture, so they are emptied here to keep
                // one test's answers from reaching the next.
                vxtest::scripted_answers().clear();
        }
        vxtest::ContextUnit *unit(const char *name) { return vxtest::add_context_unit(m, name); }
};

// The full dump of a record nobody has set, in the order it is printed. FreshContext compares it
// exactly, and Settings subtracts it from its dumps, so a line newly printed for every record must
// be added here or it turns up as an extra in each row. 18446744073709551615 is 2^64-1, the
// largest uint64_t. Lists such as DeviceAllow have no line here, since an empty one prints
// nothing.
constexpr const char *kFresh = "CPUAccounting: no\n"
                               "IOAccounting: no\n"
                               "BlockIOAccounting: no\n"
                               "MemoryAccounting: no\n"
                               "TasksAccounting: no\n"
                               "IPAccounting: no\n"
                               "CPUWeight: 18446744073709551615\n"
                               "StartupCPUWeight: 18446744073709551615\n"
                               "CPUShares: 18446744073709551615\n"
                               "StartupCPUShares: 18446744073709551615\n"
                               "CPUQuotaPerSecSec: infinity\n"
                               "CPUQuotaPeriodSec: infinity\n"
                               "AllowedCPUs: \n"
                               "StartupAllowedCPUs: \n"
                               "AllowedMemoryNodes: \n"
                               "StartupAllowedMemoryNodes: \n"
                               "IOWeight: 18446744073709551615\n"
                               "StartupIOWeight: 18446744073709551615\n"
                               "BlockIOWeight: 18446744073709551615\n"
                               "StartupBlockIOWeight: 18446744073709551615\n"
                               "DefaultMemoryMin: 0\n"
                               "DefaultMemoryLow: 0\n"
                               "MemoryMin: 0\n"
                               "MemoryLow: 0\n"
                               "StartupMemoryLow: 0\n"
                               "MemoryHigh: 18446744073709551615\n"
                               "StartupMemoryHigh: 18446744073709551615\n"
                               "MemoryMax: 18446744073709551615\n"
                               "StartupMemoryMax: 18446744073709551615\n"
                               "MemorySwapMax: 18446744073709551615\n"
                               "StartupMemorySwapMax: 18446744073709551615\n"
                               "MemoryZSwapMax: 18446744073709551615\n"
                               "StartupMemoryZSwapMax: 18446744073709551615\n"
                               "MemoryZSwapWriteback: yes\n"
                               "MemoryLimit: 18446744073709551615\n"
                               "TasksMax: 18446744073709551615\n"
                               "DevicePolicy: auto\n"
                               "DisableControllers: \n"
                               "Delegate: no\n"
                               "ManagedOOMSwap: auto\n"
                               "ManagedOOMMemoryPressure: auto\n"
                               "ManagedOOMMemoryPressureLimit: 0.00%\n"
                               "ManagedOOMPreference: none\n"
                               "MemoryPressureWatch: \n" // unset
                               "CoredumpReceive: no\n";

TEST_F(CGroupDumpTest, FreshContext) {
        vxtest::ContextUnit *u = unit("a.service");
        ASSERT_NE(u, nullptr);
        // One string comparison, so a moved, missing or extra line fails as well as a wrong value.
        EXPECT_EQ(dump_of(&u->meta), kFresh);

        // Every line carries the prefix.
        for (const std::string &l : vxtest::lines_of(dump_of(&u->meta, "\t>")))
                EXPECT_EQ(l.rfind("\t>", 0), 0u) << l;
}

// Every row resets the record, changes it and names the lines that must then differ from kFresh.
// The pressure limit is kept as a share of the 32-bit maximum and printed with two decimals:
// 2147483648 of 4294967295 gives 50.00%, and 4294967295 gives 100.00%.
TEST_F(CGroupDumpTest, Settings) {
        struct Row {
                const char *what;
                // Returns void, so that the ASSERT macros can be used inside; a failed one leaves
                // just this function, which is why the loop below wraps the call.
                std::function<void(CGroupContext *)> set;
                std::vector<std::string> lines; // what the fresh dump doesn't have, in order
        } rows[] = {
                {"Delegate= alone", [](CGroupContext *c) { c->delegate = true; }, {"Delegate: (none)"}},
                {"Delegate= of two controllers",
                 [](CGroupContext *c) {
                         c->delegate = true;
                         // Naming controllers replaces the "(none)" of the row above with their
                         // names. The cast is needed because or-ing two enumerators gives an
                         // integer, which C++ doesn't turn back into the enum by itself.
                         c->delegate_controllers = CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_MEMORY);
                 },
                 {"Delegate: cpu memory"}},
                {"pressure limit 2^31",
                 [](CGroupContext *c) { c->moom_mem_pressure_limit = 2147483648u; },
                 {"ManagedOOMMemoryPressureLimit: 50.00%"}},
                {"pressure limit 2^32-1",
                 [](CGroupContext *c) { c->moom_mem_pressure_limit = UINT32_MAX; },
                 {"ManagedOOMMemoryPressureLimit: 100.00%"}},
                {"CPU quota and sets",
                 [](CGroupContext *c) {
                         // 1500 ms of CPU time per second. This line prints seconds with six
                         // decimals, "1.500000s", unlike the other time settings, which come out
                         // as "200ms" or "30s".
                         c->cpu_quota_per_sec_usec = 1500 * USEC_PER_MSEC;
                         // Neighbouring CPUs are joined into a range in the output: 0, 1, 2 and 3
                         // become "0-3", while 5 stands apart because 4 is missing.
                         for (unsigned cpu = 0; cpu <= 3; cpu++)
                                 ASSERT_EQ(cpu_set_add(&c->cpuset_cpus, cpu), 0);
                         ASSERT_EQ(cpu_set_add(&c->cpuset_cpus, 5), 0);
                 },
                 {"CPUQuotaPerSecSec: 1.500000s", "AllowedCPUs: 0-3 5"}},
                {"pressure watch",
                 [](CGroupContext *c) { c->memory_pressure_watch = CGROUP_PRESSURE_WATCH_SKIP; },
                 {"MemoryPressureWatch: skip"}},
                {"optional lines",
                 [](CGroupContext *c) {
                         // The record takes this very pointer, so it gets a heap copy and not the
                         // literal. The three settings of this row have no line at all in kFresh;
                         // they appear once they are set.
                         c->delegate_subgroup = strdup("sub");
                         c->memory_pressure_threshold_usec = 200 * USEC_PER_MSEC;
                         c->moom_mem_pressure_duration_usec = 30 * USEC_PER_SEC;
                 },
                 {"DelegateSubgroup: sub", "MemoryPressureThresholdSec: 200ms",
                  "ManagedOOMMemoryPressureDurationSec: 30s"}},
                {"devices, head first",
                 [](CGroupContext *c) {
                         // Added first but expected second, since a new device goes to the head of
                         // the list.
                         ASSERT_EQ(cgroup_context_add_device_allow(c, "/dev/null", CGROUP_DEVICE_READ), 0);
                         // Read and write print as "rw"; the permission that isn't given leaves no
                         // letter.
                         ASSERT_EQ(cgroup_context_add_device_allow(
                                           c, "char-tty",
                                           CGroupDevicePermissions(CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE)),
                                   0);
                 },
                 {"DeviceAllow: char-tty rw", "DeviceAllow: /dev/null r"}},
                {"a write bandwidth alone",
                 [](CGroupContext *c) {
                         // A local that is gone by the time the dump runs, so the record must hold
                         // a copy of its own. The const_cast is there because the path field is a
                         // plain char pointer.
                         CGroupIODeviceLimit l = {};
                         l.path = const_cast<char *>("/dev/sda");
                         // Starts all limits at their defaults, so that the one set next is the
                         // sole difference. A limit left at the zero of the initializer would be a
                         // value of its own and not the default.
                         for (int t = 0; t < _CGROUP_IO_LIMIT_TYPE_MAX; t++)
                                 l.limits[t] = cgroup_io_limit_defaults[t];
                         // 1048576 is 1024 * 1024, printed as "1M": the suffixes count in steps of
                         // 1024.
                         l.limits[CGROUP_IO_WBPS_MAX] = 1048576;
                         ASSERT_EQ(cgroup_context_add_io_device_limit_dup(c, &l), 0);
                 },
                 {"IOWriteBandwidthMax: /dev/sda 1M"}},
                {"legacy bandwidths",
                 [](CGroupContext *c) {
                         CGroupBlockIODeviceBandwidth b = {};
                         b.path = const_cast<char *>("/dev/vda");
                         // One record yields two lines, one for reading and one for writing. 512
                         // is below 1024 and prints as "512B"; 1536 is 1.5 * 1024 and prints as
                         // "1.5K".
                         b.rbps = 512;
                         b.wbps = 1536;
                         ASSERT_EQ(cgroup_context_add_block_io_device_bandwidth_dup(c, &b), 0);
                 },
                 {"BlockIOReadBandwidth: /dev/vda 512B", "BlockIOWriteBandwidth: /dev/vda 1.5K"}},
                {"socket-bind items",
                 [](CGroupContext *c) {
                         // With no family, no protocol and no ports there is nothing to narrow the
                         // rule, and it prints as "any".
                         CGroupSocketBindItem any = {
                                 .address_family = AF_UNSPEC, .ip_protocol = 0, .nr_ports = 0, .port_min = 0};
                         // A single port is printed alone, as "53", and not as a range.
                         CGroupSocketBindItem dns = {
                                 .address_family = AF_INET, .ip_protocol = IPPROTO_UDP, .nr_ports = 1, .port_min = 53};
                         // The end of the range is derived: port_min + nr_ports - 1, here 1000 +
                         // 1000 - 1 = 1999.
                         CGroupSocketBindItem range = {.address_family = AF_INET6,
                                                       .ip_protocol = IPPROTO_TCP,
                                                       .nr_ports = 1000,
                                                       .port_min = 1000};
                         // New items go to the head.
                         ASSERT_EQ(cgroup_context_add_socket_bind_item_allow_dup(c, &range), 0);
                         ASSERT_EQ(cgroup_context_add_socket_bind_item_allow_dup(c, &dns), 0);
                         // Added last, hence first in the output. The items of a list share one
                         // line, separated by spaces, where devices get a line each.
                         ASSERT_EQ(cgroup_context_add_socket_bind_item_allow_dup(c, &any), 0);
                         // The same local goes on the deny list too, which must not share an
                         // element with the allow list.
                         ASSERT_EQ(cgroup_context_add_socket_bind_item_deny_dup(c, &any), 0);
                 },
                 {"SocketBindAllow: any ipv4:udp:53 ipv6:tcp:1000-1999", "SocketBindDeny: any"}},
                {"NFT sets",
                 [](CGroupContext *c) {
                         // NFT sets come out in the order they were added, unlike the device and
                         // socket-bind lists. The parts of the line are source, family, table and
                         // set, joined by colons.
                         ASSERT_EQ(nft_set_add(&c->nft_set_context, NFT_SET_SOURCE_CGROUP, nfproto_from_string("inet"),
                                               "vx", "units"),
                                   0);
                         ASSERT_EQ(nft_set_add(&c->nft_set_context, NFT_SET_SOURCE_USER, nfproto_from_string("ip6"),
                                               "t", "users"),
                                   0);
                 },
                 {"NFTSet: cgroup:inet:vx:units", "NFTSet: user:ip6:t:users"}},
                {"per-device lists, programs, addresses and interfaces",
                 [](CGroupContext *c) {
                         CGroupIODeviceWeight w = {};
                         w.path = const_cast<char *>("/dev/sda");
                         w.weight = 200;
                         ASSERT_EQ(cgroup_context_add_io_device_weight_dup(c, &w), 0);
                         CGroupIODeviceLatency l = {};
                         l.path = const_cast<char *>("/dev/sda");
                         // The target is held in microseconds: 25 * 1000 is printed as "25ms".
                         l.target_usec = 25 * USEC_PER_MSEC;
                         ASSERT_EQ(cgroup_context_add_io_device_latency_dup(c, &l), 0);
                         CGroupBlockIODeviceWeight b = {};
                         b.path = const_cast<char *>("/dev/vda");
                         b.weight = 300;
                         ASSERT_EQ(cgroup_context_add_block_io_device_weight_dup(c, &b), 0);
                         InAddrPrefix allow = {.family = AF_INET, .prefixlen = 8, .address = {}};
                         ASSERT_EQ(in_addr_from_string(AF_INET, "10.0.0.0", &allow.address), 0);
                         // Any result from zero up counts as success here, so the check is for
                         // "not negative" and not for zero.
                         ASSERT_GE(in_addr_prefix_add(&c->ip_address_allow, &allow), 0);
                         InAddrPrefix deny = {.family = AF_INET6, .prefixlen = 128, .address = {}};
                         ASSERT_EQ(in_addr_from_string(AF_INET6, "::1", &deny.address), 0);
                         ASSERT_GE(in_addr_prefix_add(&c->ip_address_deny, &deny), 0);
                         // The attach type is printed by a short name, "egress", followed by a
                         // colon and the program's path.
                         ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, BPF_CGROUP_INET_EGRESS, "/sys/fs/bpf/p"),
                                   0);
                         ASSERT_GE(set_put_strdup(&c->restrict_network_interfaces, "eth0"), 0);
                 },
                 {"IODeviceWeight: /dev/sda 200", "IODeviceLatencyTargetSec: /dev/sda 25ms",
                  "BlockIODeviceWeight: /dev/vda 300", "IPAddressAllow: 10.0.0.0/8", "IPAddressDeny: ::1/128",
                  "BPFProgram: egress:/sys/fs/bpf/p", "RestrictNetworkInterfaces: eth0"}},
                {"filters and programs",
                 [](CGroupContext *c) {
                         ASSERT_EQ(strv_extend(&c->ip_filters_ingress, "/sys/fs/bpf/in"), 0);
                         ASSERT_EQ(strv_extend(&c->ip_filters_egress, "/sys/fs/bpf/out"), 0);
                 },
                 {"IPIngressFilterPath: /sys/fs/bpf/in", "IPEgressFilterPath: /sys/fs/bpf/out"}},
        };
        vxtest::ContextUnit *u = unit("a.service");
        ASSERT_NE(u, nullptr);
        for (Row &row : rows) {
                SCOPED_TRACE(row.what);
                // The order matters: done releases what the previous row put into the record, and
                // init then brings the defaults back. With init alone the old lists would be lost
                // without being freed, and without init the record would not match kFresh.
                cgroup_context_done(&u->cgroup);
                cgroup_context_init(&u->cgroup);
                // An ASSERT that fails inside the setter returns from the setter alone; this
                // wrapper ends the test too, so no half-made record is compared.
                ASSERT_NO_FATAL_FAILURE(row.set(&u->cgroup));
                // Vectors are compared, so the count and order of the lines matter as well as
                // their text.
                EXPECT_EQ(added_lines(kFresh, dump_of(&u->meta)), row.lines);
        }
}

// The memory lines' remarks against a cgroup directory whose attribute files the test writes: a tmpfs over
// the unit's cgroup of a cgroup2 tree of the test's own (the host's tree may lack the memory controller).
struct Remark {
        // Shown in failures, but it also steers the check: the exact text "root slice" makes
        // check_remarks use the root slice in place of the service. Renaming that row changes what
        // it tests.
        const char *what;
        // An empty list leaves the directory without attribute files, which is how the rows about
        // absent attributes are made.
        std::vector<std::pair<const char *, const char *>> files; // in the unit's cgroup
        // May be empty, in which case the record keeps its defaults.
        std::function<void(Manager *, CGroupContext *)> set;
        const char *setting;
        // The whole text with its leading space; an empty string means that no remark is expected.
        const char *remark;
};

// Runs all rows with one manager and two units inside the given layout. For each row it builds the
// cgroup directory anew, resets the state that rows may change, then checks the remark twice:
// straight from the formatting function and at the end of the matching line of the dump.
void check_remarks(vxtest::Layout layout, const std::vector<Remark> &rows) {
        vxtest::with_layout(layout, [&] {
                (void) cg_unified_cached(/* flush= */ true);
                // Declared ahead of the manager and alive until the lambda ends, so the types
                // outlast the manager_free at the bottom.
                vxtest::ContextUnitType services{UNIT_SERVICE};
                vxtest::ContextUnitType slices{UNIT_SLICE};
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // Unlike in the fixture above, the memory controller counts as supported, so the
                // memory lines do read the attribute files.
                m->cgroup_supported = CGROUP_MASK_MEMORY;
                // Start-up is over.
                m->timestamps[MANAGER_TIMESTAMP_FINISH] = {.realtime = 0, .monotonic = 5};
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, "t.service");
                vxtest::ContextUnit *root = vxtest::add_context_unit(m, "-.slice");
                ASSERT_TRUE(u && root);
                for (Unit *x : {&u->meta, &root->meta}) {
                        // The cgroup path is stored in the runtime record, so this must come
                        // before the paths are set.
                        ASSERT_NE(unit_setup_cgroup_runtime(x), nullptr);
                        unit_get_cgroup_context(x)->memory_accounting = true;
                }
                ASSERT_GE(unit_set_cgroup_path(&u->meta, "/t.service"), 0);
                // The root slice is given an ordinary directory so that a memory.max can be put
                // there. An empty remark in its row then comes from the unit being the root, not
                // from a file that is absent.
                ASSERT_GE(unit_set_cgroup_path(&root->meta, "/r"), 0);
                for (const Remark &row : rows) {
                        SCOPED_TRACE(row.what);
                        bool of_root = streq(row.what, "root slice");
                        // On the hybrid layout the cgroup2 tree is mounted one level down, at
                        // "unified".
                        std::string dir = std::string(layout == vxtest::Layout::Full ? "/sys/fs/cgroup"
                                                                                     : "/sys/fs/cgroup/unified") +
                                          (of_root ? "/r" : "/t.service");
                        vxtest::make_dirs(dir);
                        // Files can't be created freely in a cgroup file system, hence the tmpfs
                        // on top. A new one for every row also means that no file of an earlier
                        // row is left.
                        vxtest::mount_tmpfs(dir);
                        for (auto [file, text] : row.files)
                                vxtest::write_file(dir + "/" + file, text);
                        CGroupContext *c = of_root ? &root->cgroup : &u->cgroup;
                        cgroup_context_done(c);
                        cgroup_context_init(c);
                        // Must follow init, which turns accounting off again.
                        c->memory_accounting = true;
                        // The mask and the finish time belong to the manager, not to the record,
                        // and some rows change them. Without these two lines such a change would
                        // carry over into the next row.
                        m->cgroup_supported = CGROUP_MASK_MEMORY;
                        m->timestamps[MANAGER_TIMESTAMP_FINISH] = {.realtime = 0, .monotonic = 5};
                        if (row.set)
                                row.set(m, c);
                        Unit *x = of_root ? &root->meta : &u->meta;
                        char buf[128];
                        // EXPECT_STREQ tells a null pointer from an empty string, so "no remark"
                        // has to come back as "".
                        EXPECT_STREQ(format_cgroup_memory_limit_comparison(x, row.setting, buf, sizeof buf),
                                     row.remark);
                        // The dump's own line carries the same remark.
                        std::string line = std::string(row.setting) + ": ";
                        // The name is matched at the start of a line, colon included, so
                        // "MemoryHigh" doesn't pick up "StartupMemoryHigh". "MemoryWhatever" has
                        // no line in the dump, and its row rests on the direct call above.
                        for (const std::string &l : vxtest::lines_of(dump_of(x)))
                                if (l.rfind(line, 0) == 0) {
                                        // The length goes first: for a line shorter than the
                                        // remark the unsigned subtraction would wrap, and compare
                                        // throws when its start lies past the end.
                                        EXPECT_TRUE(l.size() >= strlen(row.remark) &&
                                                    l.compare(l.size() - strlen(row.remark), std::string::npos,
                                                              row.remark) == 0)
                                                << l;
                                }
                        // Takes the tmpfs away so that the next row mounts on the bare directory
                        // and not on a stack of mounts.
                        ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
                }
                manager_free(m);
                vxtest::scripted_answers().clear();
        });
}

// The kernel keeps memory limits in whole pages, so a rounded value counts as equal: with pages of
// 4096 bytes, 1000000000 / 4096 is 244140.6, and 244140 * 4096 = 999997440. The word "max" is read
// as 2^64-1, which equals an unset limit but differs from 1000000000.
TEST(CGroupDumpRemark, AgainstTheKernel) {
        // Builds a setter for rows that change nothing but the limit. The value is captured by
        // copy, because the parameter is gone when the setter runs.
        auto max = [](uint64_t v) { return [v](Manager *, CGroupContext *c) { c->memory_max = v; }; };
        check_remarks(vxtest::Layout::Full,
                      {
                              {"page-rounded value", {{"memory.max", "999997440\n"}}, max(1000000000), "MemoryMax", ""},
                              {"exact value", {{"memory.max", "1000000000\n"}}, max(1000000000), "MemoryMax", ""},
                              {"other value",
                               {{"memory.max", "500000000\n"}},
                               max(1000000000),
                               "MemoryMax",
                               " (different value in kernel: 500000000)"},
                              {"max against a limit",
                               {{"memory.max", "max\n"}},
                               max(1000000000),
                               "MemoryMax",
                               " (different value in kernel: 18446744073709551615)"},
                              {"unlimited", {{"memory.max", "max\n"}}, nullptr, "MemoryMax", ""},
                              {"no swap accounting", {}, nullptr, "MemorySwapMax", ""},
                              {"no zswap accounting", {}, nullptr, "MemoryZSwapMax", ""},
                              // A cgroup without the attribute has no value to compare.
                              {"missing memory.high", {}, nullptr, "MemoryHigh", ""},
                              {"garbage",
                               {{"memory.min", "lots\n"}},
                               nullptr,
                               "MemoryMin",
                               " (error getting kernel value: Invalid argument)"},
                              // Start-up settings are known only while starting: a correct setting gets the error.
                              {"start-up setting while running",
                               {{"memory.high", "4096\n"}},
                               [](Manager *, CGroupContext *c) {
                                       c->startup_memory_high = 4096;
                                       c->startup_memory_high_set = true;
                               },
                               "StartupMemoryHigh",
                               " (error getting kernel value: Invalid argument)"},
                              {"start-up setting while starting",
                               {{"memory.high", "8192\n"}},
                               [](Manager *m, CGroupContext *c) {
                                       // No finish time means that the manager is still starting,
                                       // so the start-up value is compared: 4096 in the record
                                       // against 8192 in the file.
                                       m->timestamps[MANAGER_TIMESTAMP_FINISH] = {};
                                       c->startup_memory_high = 4096;
                                       c->startup_memory_high_set = true;
                               },
                               "StartupMemoryHigh",
                               " (different value in kernel: 8192)"},
                              {"unknown name",
                               {},
                               nullptr,
                               "MemoryWhatever",
                               " (error getting kernel value: Invalid argument)"},
                              {"root slice", {{"memory.max", "1\n"}}, max(4096), "MemoryMax", ""},
                              {"no memory controller",
                               {{"memory.max", "1\n"}},
                               [](Manager *m, CGroupContext *c) {
                                       // The file still disagrees, 1 against 4096, so the empty
                                       // remark can come from nothing but the missing controller.
                                       m->cgroup_supported = CGroupMask(0);
                                       c->memory_max = 4096;
                               },
                               "MemoryMax",
                               ""},
                      });
}

// Memory is marked as supported and the file differs from the setting here too, which leaves the
// layout as the reason why no remark is made.
TEST(CGroupDumpRemark, NoneOffTheUnifiedHierarchy) {
        check_remarks(vxtest::Layout::Hybrid, {{"hybrid",
                                                {{"memory.max", "1\n"}},
                                                [](Manager *, CGroupContext *c) { c->memory_max = 4096; },
                                                "MemoryMax",
                                                ""}});
}

} // namespace
