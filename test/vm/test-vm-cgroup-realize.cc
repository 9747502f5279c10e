// Realizing units' cgroups on a whole machine, where every controller is at hand: the attribute files
// written for each setting, and controllers given up below a slice so that the slice can disable them.
#include <gtest/gtest.h>

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cgroup-setup.h"
#include "cgroup.h"
#include "cgroup-guest.h"
#include "context-unit.h"
#include "files.h"
#include "limits-util.h"
#include "load-fragment.h"
#include "log-capture.h"
#include "manager.h"
#include "unit-dependency.h"

namespace {

using vxtest::cgroup_fs_root;
using vxtest::read_or_none;
using vxtest::write_attribute;

// A manager whose root is a scratch cgroup with every controller enabled for its children, as the
// machine's root would be at boot; the test process sits in its "init.scope".
class RealizeInGuest : public vxtest::ScratchCgroupManagerTest {
      protected:
        // The two unit types are members, so they exist before SetUp() changes the service table
        // and starts the manager that looks units up by type.
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};

        // The string becomes part of the scratch cgroup's path. The helpers below reach it through
        // scratch, so no test depends on the full name.
        RealizeInGuest() : ScratchCgroupManagerTest("/vx-realize-") {}

        // A failed assertion inside start_manager() only returns from that function. The wrapper
        // around it ends SetUp() as well, and the test body is then not run on a half-started
        // manager.
        void SetUp() override {
                // Needed by the last test, whose service has delegate switched on; the unit type
                // has to allow that.
                services.table().can_delegate = true;
                ASSERT_NO_FATAL_FAILURE(start_manager("+cpu +cpuset +io +memory +pids"));
                // The rows name every controller they expect: no accounting switched on by default.
                vxtest::use_bare_cgroup_defaults(m);
                // The root slice has to exist before the units that name it as their slice, so it
                // is added here for all tests.
                add("-.slice");
        }

        // Returns the settings inside the new unit, not a copy: a test changes them through this
        // pointer and the next realization or apply reads them. The unit keeps ownership. The
        // result is null when the unit could not be added.
        CGroupContext *add(const char *name, const char *slice = nullptr) {
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name, slice);
                if (!u)
                        return nullptr;
                // The stub unit reports itself as active, as a started service or slice would.
                vxtest::answers_of(&u->meta).active_state = UNIT_ACTIVE;
                return &u->cgroup;
        }
        Unit *unit(const char *name) { return manager_get_unit(m, name); }
        // Names the entries of a unit's cgroup directory in whatever order readdir() gives, "."
        // and ".." included. A directory that cannot be opened yields an empty string. It serves
        // only the failure messages, to show which attribute files were there.
        std::string listing(const char *unit_path) {
                std::string all;
                if (DIR *d = opendir((cgroup_fs_root + scratch + "/" + unit_path).c_str())) {
                        while (struct dirent *de = readdir(d))
                                all += std::string(de->d_name) + " ";
                        closedir(d);
                }
                return all;
        }
        std::string file(const char *unit_path, const char *attribute) {
                return read_or_none(cgroup_fs_root + scratch + "/" + unit_path + "/" + attribute);
        }
};

// Each row gets a service of its own directly below the root slice, so no setting of one row leaks
// into the next. The units stay realized after the loop, since the checks at the end read several
// of them again.
TEST_F(RealizeInGuest, AttributeWrites) {
        struct Case {
                const char *name;
                // Has to return void because one row asserts inside its lambda. Such a failure
                // leaves only the lambda; the loop still goes on to realize the unit.
                std::function<void(CGroupContext *)> set;
                // Wanted contents are compared whole, with the newline the kernel ends each
                // attribute with.
                std::vector<std::pair<const char *, std::string>> want;
        };
        // Older settings are converted to the cgroup2 scale. CPU shares map 1024 to weight 100, so
        // 2048 gives 200, while 262144 would give 25600 and is capped at 10000. Block I/O weight
        // maps 500 to 100, so 1000 gives 200. A CPU weight of 0 stands for idle: cpu.idle becomes
        // 1 and cpu.weight then reads 0. A quota is scaled to the period: 200000 us per second
        // over 100000 us is 20000.
        const Case cases[] = {
                {"idle.service",
                 [](CGroupContext *c) { c->cpu_weight = 0; },
                 {{"cpu.idle", "1\n"}, {"cpu.weight", "0\n"}}},
                {"weight.service",
                 [](CGroupContext *c) { c->cpu_weight = 300; },
                 {{"cpu.idle", "0\n"}, {"cpu.weight", "300\n"}}},
                {"shares.service", [](CGroupContext *c) { c->cpu_shares = 2048; }, {{"cpu.weight", "200\n"}}},
                {"maxshares.service", [](CGroupContext *c) { c->cpu_shares = 262144; }, {{"cpu.weight", "10000\n"}}},
                {"quota20.service",
                 [](CGroupContext *c) { c->cpu_quota_per_sec_usec = 200000; },
                 {{"cpu.max", "20000 100000\n"}}},
                {"quota1.service",
                 [](CGroupContext *c) { c->cpu_quota_per_sec_usec = 10000; },
                 {{"cpu.max", "1000 100000\n"}}},
                {"quotashort.service",
                 [](CGroupContext *c) {
                         // A period of 100 us would leave a quota of 20 us, below the kernel's
                         // minimum of 1000. The period is raised until the quota fits: 1000 us at
                         // 20% needs 5000 us.
                         c->cpu_quota_per_sec_usec = 200000;
                         c->cpu_quota_period_usec = 100;
                 },
                 {{"cpu.max", "1000 5000\n"}}},
                {"noquota.service",
                 [](CGroupContext *c) {
                         // A period without a quota has nothing to limit, so the 5000 set here
                         // does not show up and cpu.max reads unlimited with the usual period of
                         // 100000.
                         c->cpu_accounting = true;
                         c->cpu_weight = 100;
                         c->cpu_quota_period_usec = 5000;
                 },
                 {{"cpu.max", "max 100000\n"}}},
                {"blockio.service",
                 [](CGroupContext *c) { c->blockio_weight = 1000; },
                 {{"io.weight", "default 200\n"}}},
                {"ioweight.service", [](CGroupContext *c) { c->io_weight = 50; }, {{"io.weight", "default 50\n"}}},
                {"limit.service",
                 [](CGroupContext *c) { c->memory_limit = 1ULL << 30; },
                 {{"memory.max", "1073741824\n"}, {"memory.high", "max\n"}, {"memory.swap.max", "max\n"}}},
                {"both.service",
                 [](CGroupContext *c) {
                         // With both limits set the newer one wins: memory.max gets 1 << 29, which
                         // is 536870912, and not the 1 << 30 of the old setting.
                         c->memory_limit = 1ULL << 30;
                         c->memory_max = 1ULL << 29;
                 },
                 {{"memory.max", "536870912\n"}}},
                {"tasks.service", [](CGroupContext *c) { c->tasks_accounting = true; }, {{"pids.max", "max\n"}}},
                {"tasks10.service",
                 [](CGroupContext *c) {
                         // With 0 as the second member, the first is taken as a plain count and
                         // written unchanged.
                         c->tasks_max = CGroupTasksMax{10, 0};
                 },
                 {{"pids.max", "10\n"}}},
                {"allowed.service",
                 [](CGroupContext *c) { ASSERT_EQ(cpu_set_add(&c->cpuset_cpus, 1), 0); },
                 {{"cpuset.cpus", "1\n"}}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                CGroupContext *ctx = add(c.name, "-.slice");
                ASSERT_NE(ctx, nullptr);
                c.set(ctx);
                ASSERT_EQ(unit_realize_cgroup(unit(c.name)), 0);
                for (const auto &[attr, value] : c.want)
                        EXPECT_EQ(file(c.name, attr), value) << attr << " among " << listing(c.name) << " below "
                                                             << file("", "cgroup.subtree_control");
        }
        // The effective set the kernel made of it.
        CPUSet effective = {};
        // This needs a guest that has CPU 1. Were it absent, the kernel would fall back to the
        // parent's effective CPUs and the check that CPU 0 is not in the set would fail.
        ASSERT_EQ(unit_get_cpuset(unit("allowed.service"), &effective, "cpuset.cpus.effective"), 0);
        EXPECT_TRUE(CPU_ISSET_S(1, effective.allocated, effective.set));
        EXPECT_FALSE(CPU_ISSET_S(0, effective.allocated, effective.set));
        // Releases the set filled above before the variable is passed on again.
        cpu_set_reset(&effective);
        // Two ways to have no data: an attribute file that does not exist, and a unit whose
        // settings ask for no cpuset controller.
        EXPECT_EQ(unit_get_cpuset(unit("allowed.service"), &effective, "cpuset.missing"), -ENODATA);
        EXPECT_EQ(unit_get_cpuset(unit("limit.service"), &effective, "cpuset.cpus.effective"), -ENODATA);

        // The boot loads the BFQ scheduler, whose weight scale differs.
        EXPECT_EQ(file("blockio.service", "io.bfq.weight"), "default 109\n");
        // Weights up to 100 are the same on both scales. Above that, BFQ squeezes 100 to 10000
        // into 100 to 1000, so the 200 of blockio.service becomes 100 + 100 * 900 / 9900, rounded
        // down to 109.
        EXPECT_EQ(file("ioweight.service", "io.bfq.weight"), "default 50\n");
}

// What the unit-file parsers store is what the kernel gets.
TEST_F(RealizeInGuest, ParsedSettingsReachTheKernel) {
        CGroupContext *c = add("parsed.service", "-.slice");
        ASSERT_NE(c, nullptr);
        Unit *u = unit("parsed.service");
        // The data pointer differs by parser: the quota and memory parsers get the whole context
        // and choose the field by key, while the others get the address of the one field they
        // fill.
        struct Line {
                const char *key, *value;
                ConfigParserCallback parser;
                void *data;
        };
        const Line lines[] = {
                {"CPUQuota", "150%", config_parse_cpu_quota, c},
                {"MemoryMax", "64M", config_parse_memory_limit, c},
                {"MemoryHigh", "50%", config_parse_memory_limit, c},
                {"MemorySwapMax", "0", config_parse_memory_limit, c},
                {"TasksMax", "40", config_parse_tasks_max, &c->tasks_max},
                {"AllowedCPUs", "1", config_parse_allowed_cpuset, &c->cpuset_cpus},
        };
        for (const Line &l : lines)
                ASSERT_EQ(l.parser("parsed.service", "parsed.service", 1, "Service", 1, l.key, 0, l.value, l.data, u),
                          0)
                        << l.key;
        // All lines are parsed first, so a single realization has to carry every setting to the
        // kernel.
        ASSERT_EQ(unit_realize_cgroup(u), 0);
        // 150% is 1.5 s of CPU time per second, so 150000 us in each period of 100000 us.
        EXPECT_EQ(file("parsed.service", "cpu.max"), "150000 100000\n");
        EXPECT_EQ(file("parsed.service", "memory.max"), "67108864\n");
        // The percentage depends on the machine's memory, so the wanted value is computed here:
        // 5000 of 10000 parts is 50%.
        EXPECT_EQ(file("parsed.service", "memory.high"), std::to_string(physical_memory_scale(5000, 10000)) + "\n");
        EXPECT_EQ(file("parsed.service", "memory.swap.max"), "0\n");
        EXPECT_EQ(file("parsed.service", "pids.max"), "40\n");
        EXPECT_EQ(file("parsed.service", "cpuset.cpus"), "1\n");
}

// At 5000 us per second the usual period of 100000 us would leave 500 us, below the minimum of
// 1000. The period is doubled to 200000 us, which keeps the ratio and gives exactly 1000.
TEST_F(RealizeInGuest, QuotaClampingWarnsOncePerUnit) {
        CGroupContext *c = add("half.service", "-.slice");
        c->cpu_quota_per_sec_usec = 5000;
        std::string first = vxtest::capture_log([&] { ASSERT_EQ(unit_realize_cgroup(unit("half.service")), 0); });
        EXPECT_EQ(file("half.service", "cpu.max"), "1000 200000\n");
        EXPECT_LOGGED(first, "half.service: Clamping CPU interval for cpu.max: period is now 200ms");
        // Marks the controller as needing a new write. Otherwise the second realization could find
        // nothing to do, and its silence would prove nothing.
        unit_invalidate_cgroup(unit("half.service"), CGROUP_MASK_CPU);
        // Hides debug messages, so the check below is about a repeat at info level or above.
        log_set_max_level(LOG_INFO);
        testing::internal::CaptureStderr();
        ASSERT_EQ(unit_realize_cgroup(unit("half.service")), 0);
        std::string second = testing::internal::GetCapturedStderr();
        EXPECT_EQ(second.find("Clamping"), std::string::npos) << second;
}

TEST_F(RealizeInGuest, CharacterDeviceIsSkipped) {
        CGroupContext *c = add("dev.service", "-.slice");
        c->io_weight = 70;
        // The first two pointers stay null. The cast is there because the path member is not const
        // while a string literal is.
        CGroupIODeviceWeight w = {nullptr, nullptr, const_cast<char *>("/dev/null"), 30};
        ASSERT_EQ(cgroup_context_add_io_device_weight_dup(c, &w), 0);
        std::string log = vxtest::capture_log([&] { ASSERT_EQ(unit_realize_cgroup(unit("dev.service")), 0); });
        EXPECT_LOGGED(log, "Device node '/dev/null' is a character device, but block device needed.");
        // The bad device is logged and left out without failing the realization: only the default
        // line is there, with no line for the weight of 30.
        EXPECT_EQ(file("dev.service", "io.weight"), "default 70\n");
}

// While the manager starts, memory.low follows StartupMemoryLow=, inherited as MemoryLow= is.
TEST_F(RealizeInGuest, StartupMemoryLow) {
        // The service has no value of its own at first, so what it gets comes from the defaults of
        // its slice. All values here are multiples of 4096, so that the kernel's rounding to whole
        // pages leaves them unchanged where pages have that size.
        CGroupContext *s = add("m.slice", "-.slice"), *a = add("a.service", "m.slice");
        s->default_memory_low = 4096;
        // A value counts only together with its flag, so that an explicit 0 can be told from a
        // setting not given.
        s->default_memory_low_set = true;
        ASSERT_EQ(unit_realize_cgroup(unit("a.service")), 0);
        EXPECT_EQ(file("m.slice/a.service", "memory.low"), "4096\n");

        // Applies the settings directly for a chosen manager state, so the test can go through
        // start-up and shutdown without moving the manager itself there, and needs no invalidation
        // between steps.
        cgroup_context_apply(unit("a.service"), CGROUP_MASK_MEMORY, MANAGER_STARTING);
        EXPECT_EQ(file("m.slice/a.service", "memory.low"), "4096\n"); // no start-up value: the normal one
        s->default_startup_memory_low = 8192;
        s->default_startup_memory_low_set = true;
        cgroup_context_apply(unit("a.service"), CGROUP_MASK_MEMORY, MANAGER_STARTING);
        EXPECT_EQ(file("m.slice/a.service", "memory.low"), "8192\n");
        // The unit's own start-up value goes before the slice's default of 8192. It is applied in
        // the stopping state, which uses start-up values too.
        a->startup_memory_low = 12288;
        a->startup_memory_low_set = true;
        cgroup_context_apply(unit("a.service"), CGROUP_MASK_MEMORY, MANAGER_STOPPING);
        EXPECT_EQ(file("m.slice/a.service", "memory.low"), "12288\n");
        // Back in the running state all start-up values are ignored, and the slice's normal
        // default of 4096 returns.
        cgroup_context_apply(unit("a.service"), CGROUP_MASK_MEMORY, MANAGER_RUNNING);
        EXPECT_EQ(file("m.slice/a.service", "memory.low"), "4096\n");
}

// While the manager starts or stops, cpu.weight follows StartupCPUWeight=; once it runs, CPUWeight= again.
TEST_F(RealizeInGuest, StartupCPUWeight) {
        CGroupContext *c = add("w.service", "-.slice");
        c->cpu_weight = 300;
        ASSERT_EQ(unit_realize_cgroup(unit("w.service")), 0);
        EXPECT_EQ(file("w.service", "cpu.weight"), "300\n");
        cgroup_context_apply(unit("w.service"), CGROUP_MASK_CPU, MANAGER_STARTING);
        EXPECT_EQ(file("w.service", "cpu.weight"), "300\n"); // no start-up value: the normal one
        c->startup_cpu_weight = 50;
        const struct {
                ManagerState state;
                const char *weight;
        } rows[] = {
                {MANAGER_STARTING, "50\n"},
                {MANAGER_RUNNING, "300\n"},
                {MANAGER_STOPPING, "50\n"},
                {MANAGER_DEGRADED, "300\n"},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(manager_state_to_string(row.state));
                cgroup_context_apply(unit("w.service"), CGROUP_MASK_CPU, row.state);
                EXPECT_EQ(file("w.service", "cpu.weight"), row.weight);
        }
}

// A slice's children enable what their members need; when a member needs less, realizing the slice
// takes the controller away bottom-up, which the kernel allows only in that order.
TEST_F(RealizeInGuest, ControllersNoLongerWantedAreDisabled) {
        add("s.slice", "-.slice");
        add("s-t.slice", "s.slice");
        CGroupContext *a = add("a.service", "s-t.slice");
        a->memory_accounting = true;
        a->tasks_accounting = true;
        // Realizing the service also creates the slices above it and enables its controllers in
        // each of them. The kernel lists them in its own order, so the text does not depend on the
        // order of the settings.
        ASSERT_EQ(unit_realize_cgroup(unit("a.service")), 0);
        EXPECT_EQ(file("s.slice", "cgroup.subtree_control"), "memory pids\n");
        EXPECT_EQ(file("s.slice/s-t.slice", "cgroup.subtree_control"), "memory pids\n");

        a->memory_accounting = false;
        // The slices above remember what their members need. That has to be dropped after the
        // change, or realizing s.slice would still count memory as wanted.
        unit_invalidate_cgroup_members_masks(unit("a.service"));
        ASSERT_EQ(unit_realize_cgroup(unit("s.slice")), 0);
        EXPECT_EQ(file("s.slice/s-t.slice", "cgroup.subtree_control"), "pids\n");
        EXPECT_EQ(file("s.slice", "cgroup.subtree_control"), "pids\n");
        // Once the parent stops enabling memory, the kernel removes the memory files from the
        // child, while those of pids stay.
        EXPECT_EQ(file("s.slice/s-t.slice/a.service", "memory.max"), "<none>");
        EXPECT_EQ(file("s.slice/s-t.slice/a.service", "pids.max"), "max\n");
}

// A delegated cgroup that exists and was realized keeps what its owner enabled below it.
TEST_F(RealizeInGuest, DelegatedSubtreeKeepsItsControllers) {
        CGroupContext *c = add("d.service", "-.slice");
        c->delegate = true;
        // Only pids is handed over, so it is the one controller the owner enables below.
        c->delegate_controllers = CGROUP_MASK_PIDS;
        ASSERT_EQ(unit_realize_cgroup(unit("d.service")), 0);
        std::string dir = cgroup_fs_root + scratch + "/d.service";
        // Plays the owner of the delegated cgroup, who enables a controller for children of its
        // own behind the manager's back.
        ASSERT_EQ(write_attribute(dir + "/cgroup.subtree_control", "+pids"), 0) << listing("") << listing("d.service");
        // Forces the second realization to handle the cgroup again. That pass is the one that
        // could take the owner's pids away.
        unit_invalidate_cgroup(unit("d.service"), CGROUP_MASK_PIDS);
        ASSERT_EQ(unit_realize_cgroup(unit("d.service")), 0);
        EXPECT_EQ(file("d.service", "cgroup.subtree_control"), "pids\n");
}

} // namespace
