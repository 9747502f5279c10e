// The resource-control record of units: defaults, lists, copy, name tables and the queries on it.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "cgroup-context.h"
#include "context-unit.h"
#include "death-text.h"
#include "in-addr-prefix-util.h"
#include "limits-util.h"
#include "log-capture.h"
#include "strv.h"
#include "manager.h"
#include "unit-dependency.h"

namespace {

// Tests CGroupContext and the functions around it, directly and through units. The simpler tests
// hold a context in this wrapper, which initializes it on construction and releases its lists and
// sets on destruction, also when an ASSERT leaves the test early. They cover name conversion,
// defaults, list handling, derived values and copying. The unit tests use a manager fixture:
// context() creates a unit first, and only then can unit() find it or in_slice() place it below a
// slice, whose defaults the ancestor queries follow upwards.
struct Context {
        CGroupContext c;
        Context() { cgroup_context_init(&c); }
        ~Context() { cgroup_context_done(&c); }
};

// Flattens the list from head to tail into "path:permissions", so one comparison checks order and
// content. The permissions must lie within 0 to 7: outside that range the name is null and cannot
// be appended to a string.
std::vector<std::string> device_paths(const CGroupContext &c) {
        std::vector<std::string> v;
        for (const CGroupDeviceAllow *a = c.device_allow; a; a = a->next)
                v.push_back(std::string(a->path) + ":" + cgroup_device_permissions_to_string(a->permissions));
        return v;
}

// Feeds each word to two unrelated parsers, so a word that one accepts also serves as bad input
// for the other.
TEST(CGroupContextTest, NameTables) {
        struct Case {
                const char *word;
                int permissions, pressure;
        };
        // Permission letters are combined as bits: order and repetition do not matter, one unknown
        // letter rejects the whole word, and the empty word is a valid 0. The pressure setting
        // takes boolean spellings besides its own names and has no meaning for an empty word.
        const Case cases[] = {
                {"", 0, -EINVAL},
                {"rrw", CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE, -EINVAL},
                {"mwr", 7, -EINVAL},
                {"rx", -EINVAL, -EINVAL},
                {"yes", -EINVAL, CGROUP_PRESSURE_WATCH_YES},
                {"on", -EINVAL, CGROUP_PRESSURE_WATCH_YES},
                {"1", -EINVAL, CGROUP_PRESSURE_WATCH_YES},
                {"off", -EINVAL, CGROUP_PRESSURE_WATCH_NO},
                {"false", -EINVAL, CGROUP_PRESSURE_WATCH_NO},
                {"auto", -EINVAL, CGROUP_PRESSURE_WATCH_AUTO},
                {"skip", -EINVAL, CGROUP_PRESSURE_WATCH_SKIP},
                {"sometimes", -EINVAL, -EINVAL},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.word);
                EXPECT_EQ(cgroup_device_permissions_from_string(c.word), c.permissions);
                EXPECT_EQ(cgroup_pressure_watch_from_string(c.word), c.pressure);
        }
        // Null is reported like an unknown word and does not trip an assertion.
        EXPECT_EQ(cgroup_device_permissions_from_string(nullptr), -EINVAL);
        EXPECT_EQ(cgroup_pressure_watch_from_string(nullptr), -EINVAL);

        // The index is the bit mask with m = 1, r = 2 and w = 4, while the text is always in the
        // order r, w, m. Index 5 is 4 + 1 and gives "wm".
        const char *const permission_names[] = {"", "m", "r", "rm", "w", "wm", "rw", "rwm"};
        for (int p = 0; p < 8; p++) {
                EXPECT_STREQ(cgroup_device_permissions_to_string(static_cast<CGroupDevicePermissions>(p)),
                             permission_names[p]);
                EXPECT_EQ(cgroup_device_permissions_from_string(permission_names[p]), p);
        }
        // The first value past the table yields null, not a name.
        EXPECT_EQ(cgroup_device_permissions_to_string(_CGROUP_DEVICE_PERMISSIONS_MAX), nullptr);

        // Single probes into the remaining tables; a name placed at the wrong enumerator would
        // show up here.
        EXPECT_STREQ(cgroup_device_policy_to_string(CGROUP_DEVICE_POLICY_STRICT), "strict");
        EXPECT_EQ(cgroup_device_policy_from_string("closed"), CGROUP_DEVICE_POLICY_CLOSED);
        EXPECT_STREQ(cgroup_pressure_watch_to_string(CGROUP_PRESSURE_WATCH_SKIP), "skip");
        EXPECT_EQ(cgroup_pressure_watch_to_string(_CGROUP_PRESSURE_WATCH_INVALID), nullptr);
        EXPECT_STREQ(cgroup_ip_accounting_metric_to_string(CGROUP_IP_EGRESS_PACKETS), "IPEgressPackets");
        EXPECT_EQ(cgroup_io_accounting_metric_from_string("IOWriteOperations"), CGROUP_IO_WRITE_OPERATIONS);
        EXPECT_STREQ(cgroup_memory_accounting_metric_to_string(CGROUP_MEMORY_ZSWAP_CURRENT), "MemoryZSwapCurrent");
        EXPECT_EQ(cgroup_effective_limit_type_from_string("EffectiveTasksMax"), CGROUP_LIMIT_TASKS_MAX);
        // Lookup is case-sensitive.
        EXPECT_EQ(cgroup_effective_limit_type_from_string("effectivetasksmax"), -EINVAL);
}

// Pins the values that mean "not configured". Other code tells an unset setting from a chosen one
// by them, so a changed default changes how units behave.
TEST(CGroupContextTest, InitDefaults) {
        Context ctx;
        const CGroupContext &c = ctx.c;
        // Weights and upper limits use UINT64_MAX for unset, since 0 can be a real setting. The
        // elements need one common type for the braced list to be deduced.
        for (uint64_t v : {c.cpu_weight, c.startup_cpu_weight, c.io_weight, c.startup_io_weight, c.cpu_shares,
                           c.startup_cpu_shares, c.blockio_weight, c.startup_blockio_weight, c.memory_high,
                           c.startup_memory_high, c.memory_max, c.startup_memory_max, c.memory_swap_max,
                           c.startup_memory_swap_max, c.memory_zswap_max, c.startup_memory_zswap_max, c.memory_limit})
                EXPECT_EQ(v, UINT64_MAX);
        for (usec_t v : {c.cpu_quota_per_sec_usec, c.cpu_quota_period_usec, c.moom_mem_pressure_duration_usec,
                         c.memory_pressure_threshold_usec})
                EXPECT_EQ(v, USEC_INFINITY);
        // Memory protections start at 0, which is also a value a unit can ask for. Separate flags
        // such as memory_low_set record whether it was given.
        for (uint64_t v : {c.memory_min, c.memory_low, c.startup_memory_low, c.default_memory_min, c.default_memory_low,
                           c.default_startup_memory_low})
                EXPECT_EQ(v, 0u);
        EXPECT_FALSE(cgroup_tasks_max_isset(&c.tasks_max));
        EXPECT_EQ(c.memory_pressure_watch, _CGROUP_PRESSURE_WATCH_INVALID);
        EXPECT_TRUE(c.memory_zswap_writeback);
        // One expectation for three flags: the OR is false only if none of them is set.
        EXPECT_FALSE(c.memory_low_set || c.delegate || c.cpu_accounting);
        EXPECT_EQ(c.device_policy, CGROUP_DEVICE_POLICY_AUTO);
        EXPECT_EQ(c.moom_swap, MANAGED_OOM_AUTO);
        EXPECT_EQ(c.moom_preference, MANAGED_OOM_PREFERENCE_NONE);
        EXPECT_EQ(c.device_allow, nullptr);
        EXPECT_EQ(c.cpuset_cpus.set, nullptr);
}

TEST(CGroupContextTest, DeviceAllow) {
        Context ctx;
        // Permissions of 0 stand for all of them, so this entry is stored as rwm.
        ASSERT_EQ(cgroup_context_add_device_allow(&ctx.c, "/dev/null", static_cast<CGroupDevicePermissions>(0)), 0);
        ASSERT_EQ(cgroup_context_add_device_allow(&ctx.c, "char-tty", CGROUP_DEVICE_READ), 0);
        // New entries go to the head, which puts the one added last in front.
        EXPECT_EQ(device_paths(ctx.c), (std::vector<std::string>{"char-tty:r", "/dev/null:rwm"}));

        // An equal path under path_compare() is updated in place; another one goes to the head.
        ASSERT_EQ(cgroup_context_add_or_update_device_allow(&ctx.c, "/dev//null", CGROUP_DEVICE_WRITE), 0);
        ASSERT_EQ(
                cgroup_context_add_or_update_device_allow(&ctx.c, "/dev/zero", static_cast<CGroupDevicePermissions>(0)),
                0);
        // "/dev//null" matched the existing entry, whose rwm was replaced by w rather than merged
        // with it, and which kept its place at the tail. "/dev/zero" matched nothing and became
        // the head.
        EXPECT_EQ(device_paths(ctx.c), (std::vector<std::string>{"/dev/zero:rwm", "char-tty:r", "/dev/null:w"}));

        // Removes the middle entry, after which its neighbours must be linked to each other in
        // both directions.
        cgroup_context_free_device_allow(&ctx.c, ctx.c.device_allow->next);
        EXPECT_EQ(device_paths(ctx.c), (std::vector<std::string>{"/dev/zero:rwm", "/dev/null:w"}));
        EXPECT_EQ(ctx.c.device_allow->next->prev, ctx.c.device_allow);
        // Removing the head has to move the context's own pointer on; the entry that takes its
        // place has nothing before it.
        cgroup_context_free_device_allow(&ctx.c, ctx.c.device_allow);
        EXPECT_EQ(ctx.c.device_allow->prev, nullptr);
}

// Program paths must be absolute and without ".", ".." or doubled slashes. They are refused rather
// than cleaned up, unlike device paths, where "/dev//null" is accepted as equal to "/dev/null".
TEST(CGroupContextTest, BpfForeignProgramPath) {
        Context ctx;
        for (const char *bad : {"/sys/fs/bpf/../prog", "/sys/fs/bpf/./prog", "sys/fs/bpf/prog", "/sys//fs/bpf"}) {
                SCOPED_TRACE(bad);
                int r = 0;
                // The lambda captures by reference so that the result gets out while capture_log()
                // returns the logged text.
                std::string log =
                        vxtest::capture_log([&] { r = cgroup_context_add_bpf_foreign_program(&ctx.c, 1, bad); });
                EXPECT_EQ(r, -EINVAL);
                EXPECT_LOGGED(log, "Path is not normalized.");
        }
        // None of the refused paths left an entry behind.
        EXPECT_EQ(ctx.c.bpf_foreign_programs, nullptr);
        ASSERT_EQ(cgroup_context_add_bpf_foreign_program(&ctx.c, 2, "/sys/fs/bpf/egress"), 0);
        EXPECT_STREQ(ctx.c.bpf_foreign_programs->bpffs_path, "/sys/fs/bpf/egress");
        EXPECT_EQ(ctx.c.bpf_foreign_programs->attach_type, 2u);
}

// The startup weight applies while the manager is initializing, starting or stopping, and only if
// it is set. Otherwise the ordinary weight counts, and 100 if that is unset too.
TEST(CGroupContextTest, CpuWeightByState) {
        struct Case {
                uint64_t weight, startup_weight;
                ManagerState state;
                uint64_t want;
        };
        // An ordinary weight of 0 is returned as 0 and does not fall back to 100. With {0,
        // UINT64_MAX} during startup, the unset startup weight is passed over and the 0 is used.
        const Case cases[] = {
                {UINT64_MAX, 50, MANAGER_INITIALIZING, 50},
                {UINT64_MAX, 50, MANAGER_STARTING, 50},
                {UINT64_MAX, 50, MANAGER_STOPPING, 50},
                {UINT64_MAX, 50, MANAGER_RUNNING, 100},
                {UINT64_MAX, 50, MANAGER_DEGRADED, 100},
                {UINT64_MAX, 50, MANAGER_MAINTENANCE, 100},
                {0, 50, MANAGER_RUNNING, 0},
                {0, UINT64_MAX, MANAGER_STARTING, 0},
                {300, UINT64_MAX, MANAGER_STARTING, 300},
                {UINT64_MAX, UINT64_MAX, MANAGER_RUNNING, 100},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(c.weight) + "/" + std::to_string(c.startup_weight) + " " +
                             manager_state_to_string(c.state));
                Context ctx;
                ctx.c.cpu_weight = c.weight;
                ctx.c.startup_cpu_weight = c.startup_weight;
                EXPECT_EQ(cgroup_context_cpu_weight(&ctx.c, c.state), c.want);
        }
}

// The quota is CPU time per second. The period grows until the share of the quota that falls into
// one period is at least the resolution, and then stays between the resolution and the maximum.
TEST(CGroupContextTest, CpuAdjustPeriod) {
        struct Case {
                usec_t period, quota, resolution, max, want;
        };
        // Row one: 50 ms per second leaves 0.5 ms in a 10 ms period, below the 1 ms resolution, so
        // the period becomes 1 ms * 1 s / 50 ms = 20 ms. Row three would need 1000 s and is cut to
        // 1 s. Row four would need only 0.5 ms and is raised to 1 ms.
        const Case cases[] = {
                {10 * USEC_PER_MSEC, 50 * USEC_PER_MSEC, USEC_PER_MSEC, USEC_PER_SEC, 20 * USEC_PER_MSEC},
                {10 * USEC_PER_MSEC, USEC_PER_SEC, USEC_PER_MSEC, USEC_PER_SEC, 10 * USEC_PER_MSEC},
                {10 * USEC_PER_MSEC, 1, USEC_PER_MSEC, USEC_PER_SEC, USEC_PER_SEC},          // clamped
                {100, 2 * USEC_PER_SEC, USEC_PER_MSEC, USEC_PER_SEC, USEC_PER_MSEC},         // the resolution
                {2 * USEC_PER_SEC, USEC_PER_SEC, USEC_PER_MSEC, USEC_PER_SEC, USEC_PER_SEC}, // the period, clamped
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(c.period) + " " + std::to_string(c.quota));
                EXPECT_EQ(cgroup_cpu_adjust_period(c.period, c.quota, c.resolution, c.max), c.want);
        }
}

// EXPECT_DEATH runs its statement in a child process, so the shared context stays unchanged here.
// The expected texts are the asserted expressions themselves and must be updated whenever an
// assertion is reworded.
TEST(CGroupContextDeathTest, ProgrammingErrors) {
        Context ctx;
        // 8 is the first value above the full mask of 7, and the -1 below tests the lower end of
        // the range.
        EXPECT_DEATH(cgroup_context_add_device_allow(&ctx.c, "/dev/null", static_cast<CGroupDevicePermissions>(8)),
                     vxtest::assertion_failed("p >= 0 && p < _CGROUP_DEVICE_PERMISSIONS_MAX"));
        EXPECT_DEATH(cgroup_context_add_or_update_device_allow(&ctx.c, "/dev/null",
                                                               static_cast<CGroupDevicePermissions>(-1)),
                     vxtest::assertion_failed("p >= 0 && p < _CGROUP_DEVICE_PERMISSIONS_MAX"));
        // The period needed is found by dividing by the quota, so 0 has no answer.
        EXPECT_DEATH(cgroup_cpu_adjust_period(USEC_PER_MSEC, 0, USEC_PER_MSEC, USEC_PER_SEC),
                     vxtest::assertion_failed("quota > 0"));
        EXPECT_DEATH(cgroup_context_copy(&ctx.c, nullptr), vxtest::assertion_failed("src"));
        EXPECT_DEATH(cgroup_context_copy(nullptr, &ctx.c), vxtest::assertion_failed("dst"));
}

TEST(CGroupContextTest, TasksMaxResolve) {
        // The pair is value and scale: scale 0 makes the value absolute, and any other scale makes
        // it a fraction of the system's limit, here 30/100.
        CGroupTasksMax absolute = {4711, 0}, scaled = {30, 100}, unset = CGROUP_TASKS_MAX_UNSET;
        EXPECT_EQ(cgroup_tasks_max_resolve(&absolute), 4711u);
        // The limit depends on the machine, so the expectation is computed. It multiplies before
        // dividing, because 30 / 100 in integers would be 0.
        EXPECT_EQ(cgroup_tasks_max_resolve(&scaled), system_tasks_max() * 30 / 100);
        EXPECT_EQ(cgroup_tasks_max_resolve(&unset), UINT64_MAX);
        EXPECT_TRUE(cgroup_tasks_max_isset(&absolute));
}

// Two contexts with lists and sets of every kind; the destination starts with settings of its own.
TEST(CGroupContextTest, Copy) {
        // Both contexts release what they hold at the end of the test, so a pointer shared after
        // the copy would be freed twice.
        Context src, dst;
        // Added in reverse because each goes to the head; the list then reads a, b, c, and the
        // copy must keep that order.
        for (const char *dev : {"/dev/c", "/dev/b", "/dev/a"})
                ASSERT_EQ(cgroup_context_add_device_allow(&src.c, dev, CGROUP_DEVICE_READ), 0);
        // The entry is on the stack and its path is a string literal, so it can only serve as a
        // template. The list has to hold a duplicate of both.
        CGroupBlockIODeviceBandwidth bw = {nullptr, nullptr, const_cast<char *>("/dev/sda"), 1000, UINT64_MAX};
        ASSERT_EQ(cgroup_context_add_block_io_device_bandwidth_dup(&src.c, &bw), 0);
        // Four different numbers, so that limits copied to the wrong index are noticed.
        CGroupIODeviceLimit limit = {nullptr, nullptr, const_cast<char *>("/dev/vda"), {1, 2, 3, 4}};
        ASSERT_EQ(cgroup_context_add_io_device_limit_dup(&src.c, &limit), 0);
        // After the two links come family, protocol, number of ports and first port: ten TCP ports
        // from 8080 to 8089.
        CGroupSocketBindItem tcp = {nullptr, nullptr, AF_INET6, IPPROTO_TCP, 10, 8080};
        CGroupSocketBindItem any = {nullptr, nullptr, AF_UNSPEC, 0, 0, 0};
        ASSERT_EQ(cgroup_context_add_socket_bind_item_allow_dup(&src.c, &any), 0);
        ASSERT_EQ(cgroup_context_add_socket_bind_item_allow_dup(&src.c, &tcp), 0);
        ASSERT_EQ(cgroup_context_add_socket_bind_item_deny_dup(&src.c, &any), 0);
        ASSERT_EQ(cgroup_context_add_bpf_foreign_program(&src.c, 1, "/sys/fs/bpf/second"), 0);
        ASSERT_EQ(cgroup_context_add_bpf_foreign_program(&src.c, 2, "/sys/fs/bpf/first"), 0);
        // Only one set of each pair is filled, cpuset_cpus and startup_cpuset_mems, so the checks
        // can tell a copied set from one that landed in its neighbour.
        ASSERT_EQ(cpu_set_add(&src.c.cpuset_cpus, 3), 0);
        ASSERT_EQ(cpu_set_add(&src.c.startup_cpuset_mems, 1), 0);
        // The address must be in network byte order. Only its first 8 bits belong to the prefix;
        // the others are filled in as well.
        InAddrPrefix p = {AF_INET, 8, {}};
        p.address.in.s_addr = htonl(0x0a010203);
        ASSERT_GE(in_addr_prefix_add(&src.c.ip_address_allow, &p), 0);
        ASSERT_GE(set_put_strdup(&src.c.restrict_network_interfaces, "eth0"), 0);
        src.c.restrict_network_interfaces_is_allow_list = true;
        src.c.ip_filters_ingress = strv_new("/sys/fs/bpf/in");
        // An explicit 0 looks the same as the default, so only the flag carries the information
        // and must be copied along.
        src.c.memory_low = 0;
        src.c.memory_low_set = true;
        src.c.startup_memory_zswap_max_set = true;
        src.c.cpu_weight = 42;
        src.c.tasks_max = {30, 100};
        src.c.delegate = true;
        src.c.memory_pressure_watch = CGROUP_PRESSURE_WATCH_YES;
        src.c.coredump_receive = true;

        // The destination gets a value different from both the default and the source, so that
        // keeping it can be told apart from copying and from resetting.
        dst.c.memory_pressure_watch = CGROUP_PRESSURE_WATCH_SKIP;
        // Only the destination has egress filters; the source's list is null, which the copy must
        // not carry over.
        dst.c.ip_filters_egress = strv_new("/sys/fs/bpf/kept");
        ASSERT_EQ(cgroup_context_copy(&dst.c, &src.c), 0);

        EXPECT_EQ(device_paths(dst.c), (std::vector<std::string>{"/dev/a:r", "/dev/b:r", "/dev/c:r"}));
        ASSERT_NE(dst.c.blockio_device_bandwidths, nullptr);
        // A different pointer with the same text proves a deep copy.
        EXPECT_NE(dst.c.blockio_device_bandwidths->path, bw.path);
        EXPECT_STREQ(dst.c.blockio_device_bandwidths->path, "/dev/sda");
        EXPECT_EQ(dst.c.blockio_device_bandwidths->rbps, 1000u);
        EXPECT_EQ(dst.c.blockio_device_bandwidths->wbps, UINT64_MAX);
        ASSERT_NE(dst.c.io_device_limits, nullptr);
        EXPECT_EQ(dst.c.io_device_limits->limits[CGROUP_IO_WIOPS_MAX], 4u);
        const CGroupSocketBindItem *s = dst.c.socket_bind_allow;
        // Exactly two entries, checked before they are dereferenced. The TCP item was added last
        // and is therefore the head.
        ASSERT_TRUE(s && s->next && !s->next->next);
        EXPECT_EQ(s->address_family, AF_INET6);
        EXPECT_EQ(s->ip_protocol, IPPROTO_TCP);
        EXPECT_EQ(s->nr_ports, 10);
        EXPECT_EQ(s->port_min, 8080);
        EXPECT_EQ(s->next->address_family, AF_UNSPEC);
        ASSERT_NE(dst.c.socket_bind_deny, nullptr);
        ASSERT_NE(dst.c.bpf_foreign_programs, nullptr);
        EXPECT_STREQ(dst.c.bpf_foreign_programs->bpffs_path, "/sys/fs/bpf/first");
        EXPECT_STREQ(dst.c.bpf_foreign_programs->next->bpffs_path, "/sys/fs/bpf/second");
        EXPECT_NE(dst.c.cpuset_cpus.set, src.c.cpuset_cpus.set);
        // The macro takes the size of the set in bytes, which is what allocated holds.
        EXPECT_TRUE(CPU_ISSET_S(3, dst.c.cpuset_cpus.allocated, dst.c.cpuset_cpus.set));
        EXPECT_NE(dst.c.startup_cpuset_mems.set, nullptr);
        EXPECT_EQ(dst.c.cpuset_mems.set, nullptr);
        EXPECT_EQ(set_size(dst.c.ip_address_allow), 1u);
        EXPECT_TRUE(set_contains(dst.c.restrict_network_interfaces, "eth0"));
        EXPECT_TRUE(dst.c.restrict_network_interfaces_is_allow_list);
        EXPECT_EQ(strv_length(dst.c.ip_filters_ingress), 1u);
        EXPECT_NE(dst.c.ip_filters_ingress, src.c.ip_filters_ingress);
        EXPECT_STREQ(dst.c.ip_filters_egress[0], "/sys/fs/bpf/kept"); // an empty source leaves it
        EXPECT_TRUE(dst.c.memory_low_set);
        EXPECT_TRUE(dst.c.startup_memory_zswap_max_set);
        // The counterpart to the two flags above: a flag unset in the source must not come out
        // set.
        EXPECT_FALSE(dst.c.memory_min_set);
        EXPECT_EQ(dst.c.cpu_weight, 42u);
        EXPECT_EQ(dst.c.tasks_max.value, 30u);
        EXPECT_EQ(dst.c.tasks_max.scale, 100u);
        // What the copy leaves alone.
        EXPECT_FALSE(dst.c.delegate);
        EXPECT_EQ(dst.c.memory_pressure_watch, CGROUP_PRESSURE_WATCH_SKIP);
        EXPECT_FALSE(dst.c.coredump_receive);
}

// Services and slices carry a resource-control context, while targets do not. The types are
// members so that they outlive the manager, which is freed in TearDown().
struct CGroupUnitTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override { manager_free(m); }

        // Creates the unit and returns the context inside it. The pointer belongs to the unit, and
        // is null if the unit could not be made.
        CGroupContext *context(const char *name) {
                vxtest::ContextUnit *u = vxtest::make_context_unit(m, name);
                return u ? &u->cgroup : nullptr;
        }
        // Looks up a unit that already exists, so context() or make_unit() has to have run for
        // that name.
        Unit *unit(const char *name) { return manager_get_unit(m, name); }
        // Both units must exist already. A failed ASSERT returns from this helper only, and the
        // calling test goes on.
        void in_slice(const char *name, const char *slice) {
                ASSERT_GE(unit_add_dependency(unit(name), UNIT_IN_SLICE, unit(slice), true, UNIT_DEPENDENCY_FILE), 0);
        }
};

// A unit counts as having startup constraints as soon as one startup setting is given, whatever
// its ordinary settings are.
TEST_F(CGroupUnitTest, StartupConstraints) {
        struct Case {
                const char *what;
                void (*set)(CGroupContext *c);
                bool want;
        };
        // Each row gives a single setting, in the form that marks it as given: a weight other than
        // UINT64_MAX, a non-empty set, or for memory the flag alone, with the value left at its
        // default.
        const Case cases[] = {
                {"nothing", [](CGroupContext *) {}, false},
                {"CPUWeight", [](CGroupContext *c) { c->cpu_weight = 10; }, false},
                {"MemoryLow", [](CGroupContext *c) { c->memory_low_set = true; }, false},
                {"StartupCPUWeight", [](CGroupContext *c) { c->startup_cpu_weight = 50; }, true},
                {"StartupCPUShares", [](CGroupContext *c) { c->startup_cpu_shares = 50; }, true},
                {"StartupIOWeight", [](CGroupContext *c) { c->startup_io_weight = 50; }, true},
                {"StartupBlockIOWeight", [](CGroupContext *c) { c->startup_blockio_weight = 50; }, true},
                {"StartupAllowedCPUs", [](CGroupContext *c) { ASSERT_EQ(cpu_set_add(&c->startup_cpuset_cpus, 0), 0); },
                 true},
                {"StartupAllowedMemoryNodes",
                 [](CGroupContext *c) { ASSERT_EQ(cpu_set_add(&c->startup_cpuset_mems, 0), 0); }, true},
                {"StartupMemoryLow", [](CGroupContext *c) { c->startup_memory_low_set = true; }, true},
                {"StartupMemoryHigh", [](CGroupContext *c) { c->startup_memory_high_set = true; }, true},
                {"StartupMemoryMax", [](CGroupContext *c) { c->startup_memory_max_set = true; }, true},
                {"StartupMemorySwapMax", [](CGroupContext *c) { c->startup_memory_swap_max_set = true; }, true},
                {"StartupMemoryZSwapMax", [](CGroupContext *c) { c->startup_memory_zswap_max_set = true; }, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // Each row gets a unit of its own, so settings from earlier rows cannot make a
                // later one true.
                std::string name = std::string(c.what) + ".service";
                CGroupContext *ctx = context(name.c_str());
                ASSERT_NE(ctx, nullptr);
                c.set(ctx);
                EXPECT_EQ(unit_has_startup_cgroup_constraints(unit(name.c_str())), c.want);
        }

        // A unit of a type without a resource-control context has none.
        Unit *t = vxtest::make_unit(m, "plain.target");
        ASSERT_NE(t, nullptr);
        // The query has to cope with this null context and answer false.
        EXPECT_EQ(unit_get_cgroup_context(t), nullptr);
        EXPECT_FALSE(unit_has_startup_cgroup_constraints(t));
}

// The unit's own explicit value comes first, then the default of the nearest slice above that
// gives one explicitly, and finally 0. Each of the three settings is resolved by itself.
TEST_F(CGroupUnitTest, AncestorMemoryProtection) {
        // a.service in inner.slice in outer.slice in -.slice; only outer.slice and -.slice set defaults.
        CGroupContext *root = context("-.slice"), *outer = context("outer.slice"), *inner = context("inner.slice"),
                      *a = context("a.service"), *b = context("b.service");
        ASSERT_TRUE(root && outer && inner && a && b);
        in_slice("outer.slice", "-.slice");
        in_slice("inner.slice", "outer.slice");
        in_slice("a.service", "inner.slice");
        in_slice("b.service", "-.slice");
        root->default_memory_low = 1;
        root->default_memory_low_set = true;
        root->default_memory_min = 11;
        root->default_memory_min_set = true;
        outer->default_memory_low = 2;
        outer->default_memory_low_set = true;
        outer->default_startup_memory_low = 3;
        outer->default_startup_memory_low_set = true;
        inner->default_memory_low = 99; // not given explicitly: skipped

        // For a.service, inner.slice is passed over because its flag is unset, so outer.slice
        // supplies 2 and 3. It gives no default for the minimum, and the search goes on to -.slice
        // and its 11.
        EXPECT_EQ(unit_get_ancestor_memory_low(unit("a.service")), 2u);
        EXPECT_EQ(unit_get_ancestor_startup_memory_low(unit("a.service")), 3u);
        EXPECT_EQ(unit_get_ancestor_memory_min(unit("a.service")), 11u);
        EXPECT_EQ(unit_get_ancestor_memory_low(unit("b.service")), 1u);
        // The only slice above b.service has no startup default, and its ordinary default of 1 is
        // not used in its place.
        EXPECT_EQ(unit_get_ancestor_startup_memory_low(unit("b.service")), 0u);

        a->memory_low = 0; // an explicit 0 wins over every default
        a->memory_low_set = true;
        a->memory_min = 5;
        a->memory_min_set = true;
        EXPECT_EQ(unit_get_ancestor_memory_low(unit("a.service")), 0u);
        EXPECT_EQ(unit_get_ancestor_memory_min(unit("a.service")), 5u);
        // The unit's explicit memory_low has no effect on the startup value, which still comes
        // from outer.slice.
        EXPECT_EQ(unit_get_ancestor_startup_memory_low(unit("a.service")), 3u);
}

// Copying between two units' contexts: freeing both units afterwards frees each list and set once.
TEST_F(CGroupUnitTest, CopyBetweenUnits) {
        CGroupContext *a = context("a.service"), *b = context("b.service");
        ASSERT_TRUE(a && b);
        ASSERT_EQ(cpu_set_add(&a->cpuset_cpus, 1), 0);
        ASSERT_EQ(cpu_set_add(&a->startup_cpuset_cpus, 2), 0);
        ASSERT_EQ(cgroup_context_add_device_allow(a, "/dev/null", CGROUP_DEVICE_READ), 0);
        // Set in the destination only: the copy must not reset it to the source's false.
        b->delegate = true;
        ASSERT_EQ(cgroup_context_copy(b, a), 0);
        EXPECT_TRUE(b->delegate);
        // Separate allocations are what allows TearDown() to free both units without releasing the
        // same memory twice.
        EXPECT_NE(b->cpuset_cpus.set, a->cpuset_cpus.set);
        EXPECT_NE(b->device_allow, a->device_allow);
}

} // namespace
