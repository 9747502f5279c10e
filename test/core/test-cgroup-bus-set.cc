// Resource-control settings set over the bus: the lines written and the values stored, the refusals
// (the same in checking and applying calls), checking calls that change nothing, the settings only a unit
// being created takes, and the lines read back by the loader after a reload.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "exec-bus.h"
#include "files.h"
#include "limits-util.h"
#include "manager.h"
#include "service.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"
#include "bus-settings.h"
#include "vx-bus-private.h"

namespace {

using vxtest::boolean;
using vxtest::Prop;
using vxtest::str;
using vxtest::strv;
using vxtest::u32;
using vxtest::u64;
using vxtest::value_of;

std::string dump(Unit *u) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        cgroup_context_dump(u, f, "");
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
}

// The explicitly-set markers of the memory settings, which the dump does not show.
std::string markers(const CGroupContext *c) {
        std::string s;
        for (bool b : {c->default_memory_min_set, c->default_memory_low_set, c->default_startup_memory_low_set,
                       c->memory_min_set, c->memory_low_set, c->startup_memory_low_set, c->startup_memory_high_set,
                       c->startup_memory_max_set, c->startup_memory_swap_max_set, c->startup_memory_zswap_max_set})
                s += b ? '1' : '0';
        return s;
}

struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("cgroup-bus-set") {}

        // One property through the dispatcher: its result, and on failure the error's text.
        static int set(Unit *u, const Prop &p, UnitWriteFlags flags = UNIT_RUNTIME, std::string *err = nullptr) {
                OwnedBusMessage msg = value_of(p);
                ScopedBusError e;
                int r = bus_cgroup_set_property(u, unit_get_cgroup_context(u), p.name.c_str(), msg.get(), flags, &e);
                if (r < 0 && err)
                        *err = e.message ? e.message : "";
                else if (r < 0)
                        ADD_FAILURE() << p.name << " refused: " << (e.message ?: "") << " (" << r << ")";
                return r;
        }
};

struct Written {
        Prop prop;
        std::string lines; // what the call appends to the file
        std::function<void(const CGroupContext *)> check = nullptr;
};

// In order on one unit being created: each call appends exactly its lines, and stores what it should.
TEST(CGroupSetProperties, LinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        const CGroupContext *c = unit_get_cgroup_context(u);
        const uint64_t all = physical_memory();
        const std::vector<Written> rows = {
                {boolean("CPUAccounting", true), "CPUAccounting=yes\n"},
                {u64("CPUWeight", 0), "CPUWeight=idle\n", [](auto *x) { EXPECT_EQ(x->cpu_weight, 0u); }},
                {u64("CPUWeight", 10000), "CPUWeight=10000\n"},
                {u64("StartupCPUWeight", UINT64_MAX), "StartupCPUWeight=\n"},
                {u64("CPUShares", 262144), "CPUShares=262144\n"},
                {u64("IOWeight", 1), "IOWeight=1\n"},
                {u64("BlockIOWeight", 1000), "BlockIOWeight=1000\n"},
                {u64("MemoryMin", 0), "MemoryMin=0\n", [](auto *x) { EXPECT_EQ(markers(x), "0001000000"); }},
                {u64("MemoryMax", UINT64_MAX), "MemoryMax=infinity\n"},
                {u64("StartupMemoryMax", 4096), "StartupMemoryMax=4096\n",
                 [](auto *x) { EXPECT_EQ(markers(x), "0001000100"); }},
                {u32("MemoryMaxScale", UINT32_MAX), "MemoryMax=100.00%\n",
                 [=](auto *x) { EXPECT_EQ(x->memory_max, all); }},
                {u32("MemoryMaxScale", 1073741824), "MemoryMax=25.00%\n"},
                {u32("DefaultMemoryLowScale", 0), "DefaultMemoryLow=0.00%\n",
                 [](auto *x) { EXPECT_EQ(markers(x), "0101000100"); }},
                {u64("TasksMax", 100), "TasksMax=100\n"},
                {u32("TasksMaxScale", 2147483647), "TasksMax=50.0%\n",
                 [](auto *x) {
                         EXPECT_EQ(x->tasks_max.value, 2147483647u);
                         EXPECT_EQ(x->tasks_max.scale, UINT32_MAX);
                 }},
                {u64("CPUQuotaPerSecUSec", 250000), "CPUQuota=25.00%\n"},
                {u64("CPUQuotaPerSecUSec", UINT64_MAX), "CPUQuota=\n"},
                {u64("CPUQuotaPeriodUSec", 10000), "CPUQuotaPeriodSec=10ms\n"},
                {str("DevicePolicy", "closed"), "DevicePolicy=closed\n"},
                {boolean("IPAccounting", false), "IPAccounting=no\n"},
                {str("ManagedOOMSwap", "kill"), "ManagedOOMSwap=kill\n"},
                {u32("ManagedOOMMemoryPressureLimit", 1073741824), "ManagedOOMMemoryPressureLimit=25.00%\n"},
                {u64("ManagedOOMMemoryPressureDurationUSec", 30 * USEC_PER_SEC),
                 "ManagedOOMMemoryPressureDurationSec=30s\n",
                 [](auto *x) { EXPECT_EQ(x->memory_pressure_threshold_usec, 200 * USEC_PER_MSEC); }},
                {str("ManagedOOMPreference", "avoid"), "ManagedOOMPreference=avoid\n"},
                {boolean("Delegate", true), "Delegate=yes\n"},
                {strv("DelegateControllers", {}), "Delegate=\n",
                 [](auto *x) {
                         EXPECT_TRUE(x->delegate);
                         EXPECT_EQ(x->delegate_controllers, 0u);
                 }},
                {str("DelegateSubgroup", "sub"), "DelegateSubgroup=sub\n"},
                {strv("DisableControllers", {"io"}), "DisableControllers=io\n"},
                {strv("DisableControllers", {"cpu"}), "DisableControllers=cpu io\n"},
                {str("MemoryPressureWatch", "true"), "MemoryPressureWatch=yes\n"},
                {str("MemoryPressureWatch", ""), "MemoryPressureWatch=\n"},
                {u64("MemoryPressureThresholdUSec", 5 * USEC_PER_SEC), "MemoryPressureThresholdSec=5s\n",
                 [](auto *x) { EXPECT_EQ(x->moom_mem_pressure_duration_usec, 30 * USEC_PER_SEC); }},
                {boolean("CoredumpReceive", true), "CoredumpReceive=yes\n"},
        };
        for (const Written &w : rows) {
                SCOPED_TRACE(w.prop.name + " → " + w.lines);
                std::string before = Machine::transient_file(u);
                ASSERT_EQ(Machine::set(u, w.prop), 1);
                std::string after = Machine::transient_file(u);
                ASSERT_EQ(after.compare(0, before.size(), before), 0);
                // The lines go into the type's own section, whose header comes with the first.
                std::string header = before.find("[Service]\n") == std::string::npos ? "[Service]\n" : "";
                EXPECT_EQ(after.substr(before.size()), header + w.lines);
                if (w.check)
                        w.check(c);
        }
}

struct Refused {
        Prop prop;
        std::string text; // "" for -EINVAL without a text
};

// A refused value changes nothing, raises no marker and gives the same error in both kinds of call.
TEST(CGroupSetProperties, RefusalsAreTheSameWhenCheckingAndApplying) {
        Machine t;
        Unit *u = t.creating("box.service");
        Unit *sock = t.creating("box.socket");
        ASSERT_NE(u, nullptr);
        ASSERT_NE(sock, nullptr);
        auto range = [](const char *n) { return std::string("Value specified in ") + n + " is out of range"; };
        const std::vector<Refused> rows = {
                {u64("CPUWeight", 10001), range("CPUWeight")},
                {u64("CPUShares", 1), range("CPUShares")},
                {u64("StartupCPUShares", 262145), range("StartupCPUShares")},
                {u64("IOWeight", 0), range("IOWeight")},
                {u64("BlockIOWeight", 9), range("BlockIOWeight")},
                {u64("BlockIOWeight", 1001), range("BlockIOWeight")},
                {u64("MemoryMax", 0), range("MemoryMax")},
                {u64("StartupMemoryHigh", 0), range("StartupMemoryHigh")},
                {u32("MemoryMaxScale", 0), range("MemoryMaxScale")},
                {u64("TasksMax", 0), range("TasksMax")},
                {u32("TasksMaxScale", 0), range("TasksMaxScale")},
                {u32("TasksMaxScale", UINT32_MAX), range("TasksMaxScale")},
                {u64("CPUQuotaPerSecUSec", 0), "CPUQuotaPerSecUSec= value out of range"},
                {u64("ManagedOOMMemoryPressureDurationUSec", 999999),
                 "ManagedOOMMemoryPressureDurationUSec= must be at least 1s, got 999ms"},
                {str("DevicePolicy", "open"), ""},
                {str("ManagedOOMSwap", "stop"), ""},
                {str("ManagedOOMPreference", "prefer"), ""},
                {str("MemoryPressureWatch", "often"), ""},
                {str("DelegateSubgroup", "a/b"), "Invalid control group name: a/b"},
                {strv("DelegateControllers", {"cpu", "gpu"}), "Unknown cgroup controller 'gpu'"},
                {strv("DisableControllers", {"gpu"}), "Unknown cgroup controller 'gpu'"},
        };
        const CGroupContext *c = unit_get_cgroup_context(u);
        std::string file = Machine::transient_file(u), state = dump(u);
        for (const Refused &row : rows) {
                SCOPED_TRACE(row.prop.name);
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        std::string err;
                        EXPECT_EQ(Machine::set(u, row.prop, flags, &err), -EINVAL);
                        EXPECT_EQ(err, row.text);
                }
        }
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(dump(u), state);
        EXPECT_EQ(markers(c), "0000000000");

        // A socket has neither managed OOM nor delegation.
        for (const auto &[p, text] : std::vector<std::pair<Prop, std::string>>{
                     {str("ManagedOOMSwap", "kill"), "Cannot set ManagedOOMSwap for this unit type"},
                     {u32("ManagedOOMMemoryPressureLimit", 1),
                      "Cannot set ManagedOOMMemoryPressureLimit for this unit type"},
                     {boolean("Delegate", true), "Delegation not available for unit type"},
                     {boolean("CoredumpReceive", true), "Delegation not available for unit type"}}) {
                std::string err;
                EXPECT_EQ(Machine::set(sock, p, UNIT_RUNTIME, &err), -EINVAL) << p.name;
                EXPECT_EQ(err, text);
        }
}

// A checking call takes every value and changes nothing: settings, markers, invalidation, lines.
TEST(CGroupSetProperties, CheckingCallsChangeNothing) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
        ASSERT_NE(crt, nullptr);
        crt->cgroup_invalidated_mask = static_cast<CGroupMask>(0);
        crt->warned_clamping_cpu_quota_period = true;
        const CGroupContext *c = unit_get_cgroup_context(u);
        std::string file = Machine::transient_file(u), state = dump(u);
        for (const Prop &p : {boolean("MemoryAccounting", true),
                              u64("CPUWeight", 0),
                              u64("MemoryMin", 4096),
                              u64("MemoryLow", 1),
                              u64("StartupMemoryLow", 1),
                              u64("DefaultMemoryMin", 1),
                              u64("DefaultMemoryLow", 1),
                              u64("DefaultStartupMemoryLow", 1),
                              u64("StartupMemoryHigh", 1),
                              u64("StartupMemoryMax", 1),
                              u64("StartupMemorySwapMax", 1),
                              u64("StartupMemoryZSwapMax", 1),
                              u32("MemoryMinScale", 5),
                              u64("MemoryMax", 1 << 20),
                              u64("TasksMax", 5),
                              u32("TasksMaxScale", 5),
                              u64("CPUQuotaPerSecUSec", 1),
                              u64("CPUQuotaPeriodUSec", 1),
                              str("DevicePolicy", "strict"),
                              str("ManagedOOMSwap", "kill"),
                              str("ManagedOOMPreference", "omit"),
                              boolean("Delegate", true),
                              strv("DisableControllers", {"cpu"}),
                              str("MemoryPressureWatch", "skip"),
                              boolean("CoredumpReceive", true)})
                EXPECT_EQ(Machine::set(u, p, UnitWriteFlags(0)), 1) << p.name;
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(dump(u), state);
        EXPECT_EQ(markers(c), "0000000000");
        EXPECT_EQ(crt->cgroup_invalidated_mask, 0u);
        EXPECT_TRUE(crt->warned_clamping_cpu_quota_period);

        // A real call marks the controllers and lets the clamping warning be given again.
        ASSERT_EQ(Machine::set(u, u64("CPUQuotaPerSecUSec", 1)), 1);
        EXPECT_TRUE(crt->cgroup_invalidated_mask & CGROUP_MASK_CPU);
        EXPECT_FALSE(crt->warned_clamping_cpu_quota_period);
}

// Settings of creation time are not this setter's on a unit that exists; DisableControllers always is.
TEST(CGroupSetProperties, CreationTimeNamesOnALoadedUnit) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        unit_add_to_load_queue(u);
        manager_dispatch_load_queue(t.m);
        ASSERT_FALSE(unit_is_being_created(u));
        for (const Prop &p : {boolean("Delegate", true), str("DelegateSubgroup", "x"), strv("DelegateControllers", {}),
                              str("MemoryPressureWatch", "yes"), u64("MemoryPressureThresholdUSec", 1),
                              boolean("CoredumpReceive", true), u64("NoSuchSetting", 1)})
                EXPECT_EQ(Machine::set(u, p), 0) << p.name;
        EXPECT_EQ(Machine::set(u, strv("DisableControllers", {"pids"})), 1);
        EXPECT_EQ(Machine::set(u, u64("CPUWeight", 5)), 1);
}

// What is written reads back into the same settings.
TEST(CGroupSetProperties, RoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.service");
                ASSERT_NE(u, nullptr);
                // The settings whose directives the loader reads so far.
                for (const Prop &p :
                     {boolean("CPUAccounting", true), u64("CPUWeight", 0), u64("StartupCPUWeight", 300),
                      u64("CPUShares", 2), u64("IOWeight", 50), u64("StartupBlockIOWeight", 10),
                      boolean("MemoryZSwapWriteback", false), u64("CPUQuotaPeriodUSec", 20000),
                      str("DevicePolicy", "strict"), boolean("IPAccounting", true), boolean("TasksAccounting", true),
                      str("ManagedOOMPreference", "omit"), str("MemoryPressureWatch", "auto"),
                      u64("MemoryPressureThresholdUSec", 3 * USEC_PER_SEC)})
                        ASSERT_EQ(Machine::set(u, p), 1) << p.name;
                // A service needs a command to load.
                Prop start{"ExecStart", [](vx_bus_message *m) {
                                   ASSERT_GE(vx_bus_message_append(m, "v", "a(sasb)", 1, "/bin/true", 1, "true", 0), 0);
                           }};
                OwnedBusMessage msg = value_of(start);
                ASSERT_EQ(bus_set_transient_exec_command(u, "ExecStart", &SERVICE(u)->exec_command[SERVICE_EXEC_START],
                                                         msg.get(), UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE),
                                                         nullptr),
                          1);
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                auto state = [](Unit *x) {
                        const CGroupContext *c = unit_get_cgroup_context(x);
                        return dump(x) + std::to_string(c->coredump_receive);
                };
                std::string before = state(u);
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                Unit *v = manager_get_unit(t.m, "box.service");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                EXPECT_EQ(state(v), before) << Machine::transient_file(v);
        });
}

} // namespace
