// The resource-control settings on real unit files: value sequences against the stored context and the
// configuration log that loading them wrote, in the types that may and may not carry each setting.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bpf-cgroup.h"
#include "bpf-firewall.h"
#include "bpf-program.h"
#include "bus-error.h"
#include "bus-message.h"
#include "bus-settings.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup-sandbox.h"
#include "exec-bus.h"
#include "cgroup-context.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "firewall-util.h"
#include "limits-util.h"
#include "load-fragment.h"
#include "memory-util.h"
#include "logged-units.h"
#include "manager.h"
#include "service.h"
#include "sandbox.h"
#include "set.h"
#include "slice.h"
#include "socket.h"
#include "strv.h"
#include "unit.h"

namespace {

using vxtest::JournalListener;

// One value sequence: the lines after the section's first setting, what the context must hold, and the
// warnings logged, each at its line counted from the first value (none when empty).
struct Case {
        // Goes to SCOPED_TRACE, so a failure inside the shared loop can be told apart by case.
        const char *name;
        // Written one per line below the head that head_of() gives for the type, in this order.
        // Order matters in many cases, because they show what a later assignment does to an
        // earlier one.
        std::vector<std::string> lines;
        // Gets the context after the whole file has been read, so intermediate values are not
        // visible here; a case that cares about a refused value in the middle relies on the final
        // value and on the warnings.
        std::function<void(const CGroupContext &)> check;
        // The line number is relative: 1 is the first entry of lines, not the first line of the
        // unit file. The list is also a complete count, so a warning that is not listed makes the
        // case fail.
        std::vector<std::pair<unsigned, std::string>> warnings = {};
        // Used twice: as the suffix of the unit name and to choose the head, so the two cannot
        // disagree. It comes last with a default, which is why a socket or slice case without
        // warnings has to spell out an empty list first.
        const char *type = "service";
};

// The first lines of a unit of each type, before the case's own.
std::string head_of(const std::string &type) {
        // Every head is exactly four lines long. run() adds that 4 to the relative line of an
        // expected warning, so a line added to or removed from one head shifts the expected
        // positions for that type.
        if (type == "service")
                return "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true\n";
        if (type == "socket")
                return "[Unit]\nDefaultDependencies=no\n[Socket]\nListenFIFO=/run/vx-test.fifo\n";
        return "[Unit]\nDefaultDependencies=no\n[Slice]\nCPUAccounting=no\n";
}

// The context sits at a different place in each unit type, so the type has to be tested before the
// cast. Whatever is neither a socket nor a slice is taken for a service, so a new type in the
// cases needs a branch here.
const CGroupContext &context_of(Unit *u) {
        if (u->type == UNIT_SOCKET)
                return SOCKET(u)->cgroup_context;
        // The plain cast holds as long as the Unit is the first thing in a Slice; with another
        // member in front of it the address would be off.
        if (u->type == UNIT_SLICE)
                return reinterpret_cast<Slice *>(u)->cgroup_context;
        return SERVICE(u)->cgroup_context;
}

// Runs the value sequences through real unit files. The unit is loaded with the journal being
// listened to, and both the resulting context and the logged records are compared with the case.
struct CGroupParsersTest : vxtest::LoggedUnitsTest {
        CGroupParsersTest() : LoggedUnitsTest("vx-cgroup-parsers") {}

        // Loads one unit per case under a single listener. An ASSERT that fails directly in the
        // loop returns from the lambda and so drops the remaining cases, while one that fails in a
        // case's check returns from that check alone and the warnings are still counted.
        void run(const std::vector<Case> &cases) {
                in_journal(
                        [&](JournalListener &journal) {
                                for (size_t i = 0; i < cases.size(); i++) {
                                        const Case &c = cases[i];
                                        SCOPED_TRACE(c.name);
                                        // The index makes the name unique within the call, for
                                        // example c0.service and then c1.service, so a case does
                                        // not meet the file or the unit of an earlier one.
                                        std::string name = "c" + std::to_string(i) + "." + c.type;
                                        std::string text = head_of(c.type);
                                        for (const std::string &l : c.lines)
                                                text += l + "\n";
                                        put(name, text);
                                        // The records looked at below are those for this load, so
                                        // the count has to be taken before the next case is
                                        // loaded.
                                        Unit *u = load_logged(journal, name.c_str());
                                        ASSERT_NE(u, nullptr);
                                        EXPECT_EQ(u->load_state, UNIT_LOADED);
                                        c.check(context_of(u));
                                        // A record counts when it names a configuration file and
                                        // its priority is 4 (warning) or more severe. The
                                        // priorities are single digits, so comparing them as
                                        // strings gives the numeric order. A record without a
                                        // priority would count too, as an empty optional compares
                                        // less than a value.
                                        unsigned warnings = 0;
                                        for (const vxtest::JournalRecord &r : records)
                                                if (r.get("CONFIG_FILE") && r.get("PRIORITY") <= std::string("4"))
                                                        warnings++;
                                        // The count catches warnings that nobody expected, and the
                                        // loop after it checks place and text. Neither would do
                                        // alone: a list of expected texts says nothing about extra
                                        // records.
                                        EXPECT_EQ(warnings, c.warnings.size());
                                        for (const auto &[line, warning] : c.warnings)
                                                EXPECT_TRUE(config_logged(name, 4 + line, warning));
                                }
                        },
                        LOG_INFO);
        }
};

// A set that was never assigned, or was emptied, may have no storage at all, so the pointer is
// tested first. CPU_ISSET_S wants the size in bytes and gives 0 for a number beyond it, so a small
// set can be asked about a high CPU. It serves for memory nodes as well, which use the same type.
bool has_cpu(const CPUSet &s, int cpu) {
        return s.set && CPU_ISSET_S(cpu, s.allocated, s.set);
}

// What a limit holds when there is none. It is the same number as the text 18446744073709551615,
// which the memory and tasks settings refuse when it is written out.
constexpr uint64_t kNone = UINT64_MAX;

// CPU quota, CPU and node sets, and the memory limits. The common rule is that a refused value
// leaves the field as the assignments before it made it, while an empty value is an assignment of
// its own.
TEST_F(CGroupParsersTest, CpuAndMemory) {
        // The quota is kept as CPU time per second of wall time: 150% is 1.5 s, hence 1500000 µs.
        // In the second case both 0% and x are refused, so the 150% from the first line must still
        // be there.
        run({
                {"a quota above one CPU",
                 {"CPUQuota=150%"},
                 [](auto &c) { EXPECT_EQ(c.cpu_quota_per_sec_usec, 1500000u); }},
                {"a zero quota is refused",
                 {"CPUQuota=150%", "CPUQuota=0%", "CPUQuota=x"},
                 [](auto &c) { EXPECT_EQ(c.cpu_quota_per_sec_usec, 1500000u); },
                 {{2, "Invalid CPU quota '0%', ignoring."}, {3, "Invalid CPU quota 'x', ignoring."}}},
                {"empty removes the quota",
                 {"CPUQuota=5‰", "CPUQuota="},
                 [](auto &c) { EXPECT_EQ(c.cpu_quota_per_sec_usec, USEC_INFINITY); }},
                {"CPU sets accumulate until emptied",
                 {"AllowedCPUs=0-1", "AllowedCPUs=3", "StartupAllowedMemoryNodes=0", "AllowedMemoryNodes=0",
                  "AllowedMemoryNodes="},
                 [](auto &c) {
                         // The range 0-1 and the later 3 are merged to {0, 1, 3}. CPU 2 is tested
                         // to show that the gap is not filled.
                         EXPECT_TRUE(has_cpu(c.cpuset_cpus, 0));
                         EXPECT_TRUE(has_cpu(c.cpuset_cpus, 1));
                         EXPECT_FALSE(has_cpu(c.cpuset_cpus, 2));
                         EXPECT_TRUE(has_cpu(c.cpuset_cpus, 3));
                         // The startup set and the normal set are separate fields: the empty
                         // AllowedMemoryNodes= at the end clears the normal nodes and leaves node
                         // 0 in the startup ones.
                         EXPECT_TRUE(has_cpu(c.startup_cpuset_mems, 0));
                         EXPECT_FALSE(has_cpu(c.cpuset_mems, 0));
                         // Never assigned in this case, so it shows that AllowedCPUs= does not
                         // spill over into the startup CPUs.
                         EXPECT_FALSE(has_cpu(c.startup_cpuset_cpus, 0));
                 }},
                {"a maximum of zero is out of range",
                 {"MemoryMax=0", "MemoryHigh=18446744073709551615"},
                 [](auto &c) {
                         // Both fields are still at their initial value. For memory_high the
                         // number alone proves little, as the refused text stands for that same
                         // number; the expected warning is what shows that it was refused and not
                         // stored.
                         EXPECT_EQ(c.memory_max, kNone);
                         EXPECT_EQ(c.memory_high, kNone);
                 },
                 {{1, "Memory limit '0' out of range, ignoring."},
                  {2, "Memory limit '18446744073709551615' out of range, ignoring."}}},
                {"the protections and swap take zero",
                 {"MemoryLow=0", "DefaultStartupMemoryLow=0", "MemorySwapMax=0", "MemoryZSwapMax=0"},
                 [](auto &c) {
                         // Zero is a real value here, unlike for MemoryMax=. The marker beside the
                         // field tells an explicit zero from a field that nobody assigned, so both
                         // are checked.
                         EXPECT_EQ(c.memory_low, 0u);
                         EXPECT_TRUE(c.memory_low_set);
                         EXPECT_EQ(c.default_startup_memory_low, 0u);
                         EXPECT_TRUE(c.default_startup_memory_low_set);
                         EXPECT_EQ(c.memory_swap_max, 0u);
                         EXPECT_EQ(c.memory_zswap_max, 0u);
                 }},
                {"empty: zero for a protection, no limit for the others, markers set where kept",
                 {"MemoryLow=1G", "MemoryLow=", "MemoryMax=1G", "MemoryMax=", "DefaultStartupMemoryLow=1M",
                  "DefaultStartupMemoryLow=", "StartupMemoryMax="},
                 [](auto &c) {
                         // The earlier 1G is gone, but the marker stays: an empty MemoryLow=
                         // counts as an explicit zero.
                         EXPECT_EQ(c.memory_low, 0u);
                         EXPECT_TRUE(c.memory_low_set);
                         EXPECT_EQ(c.memory_max, kNone);
                         // Although this is a default for a protection, the empty value gives no
                         // limit here and not zero as for MemoryLow=. The marker is set all the
                         // same.
                         EXPECT_EQ(c.default_startup_memory_low, kNone);
                         EXPECT_TRUE(c.default_startup_memory_low_set);
                         // Here the empty assignment is the first and last one for this setting.
                         // The value does not change by it, so the marker is the sole trace that
                         // it was seen.
                         EXPECT_EQ(c.startup_memory_max, kNone);
                         EXPECT_TRUE(c.startup_memory_max_set);
                         // The counterexample: MemoryMin= is not mentioned in the case, so its
                         // marker must be off.
                         EXPECT_FALSE(c.memory_min_set);
                 }},
                {"a share of the physical memory, at most all of it",
                 {"MemoryMax=50%", "MemoryHigh=150%", "MemoryMin=x"},
                 [](auto &c) {
                         // The share is worked out in ten-thousandths, so 50% is 5000 of 10000.
                         // The expected number comes from the helper because it depends on the
                         // machine's memory.
                         EXPECT_EQ(c.memory_max, physical_memory_scale(5000, 10000));
                         // A share rarely falls on a page boundary by itself, so the result has to
                         // be cut to a multiple of the page size.
                         EXPECT_EQ(c.memory_max % page_size(), 0u);
                         // 150% is more than the whole memory and is refused, not clamped to 100%,
                         // so the field keeps its initial value.
                         EXPECT_EQ(c.memory_high, kNone);
                         EXPECT_FALSE(c.memory_min_set);
                 },
                 {{2, "Invalid memory limit '150%', ignoring: "}, {3, "Invalid memory limit 'x', ignoring: "}}},
                {"sizes have base 1024; infinity is no limit",
                 {"StartupMemoryHigh=2M", "MemoryHigh=1K", "MemoryHigh=infinity", "DefaultMemoryMin=4K"},
                 [](auto &c) {
                         // 2M is 2 * 1024 * 1024 = 2097152 bytes. The I/O bandwidths in
                         // DeviceLists use base 1000 instead, so the same suffix means a different
                         // number there.
                         EXPECT_EQ(c.startup_memory_high, 2u << 20);
                         EXPECT_TRUE(c.startup_memory_high_set);
                         // The 1K before it was valid, so this shows infinity replacing a stored
                         // limit and not merely leaving an untouched field alone.
                         EXPECT_EQ(c.memory_high, kNone);
                         EXPECT_EQ(c.default_memory_min, 4096u);
                         EXPECT_TRUE(c.default_memory_min_set);
                 }},
                {"the legacy limit is stored with a warning",
                 {"MemoryLimit=1M"},
                 [](auto &c) {
                         // The old setting has a field of its own. It must not be copied into
                         // memory_max, which therefore still says no limit.
                         EXPECT_EQ(c.memory_limit, 1u << 20);
                         EXPECT_EQ(c.memory_max, kNone);
                 },
                 {{1, "Unit uses MemoryLimit=; please use MemoryMax= instead. Support for MemoryLimit= will be "
                      "removed soon."}}},
        });
}

// The tasks limit, delegation to the unit, and the controllers disabled below it. Delegation is
// kept in two fields, a flag and a controller mask, and the cases follow how they move together or
// apart.
TEST_F(CGroupParsersTest, TasksAndDelegation) {
        // Copied before any unit is loaded, and captured by value below, so the expected default
        // cannot change along with what it is compared to.
        const CGroupTasksMax manager_default = m->unit_defaults.tasks_max;
        const auto kAll = CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_CPUSET | CGROUP_MASK_IO | CGROUP_MASK_MEMORY |
                                     CGROUP_MASK_PIDS);
        // Five controllers give five set bits (128 + 32 + 8 + 4 + 1 = 173). Pinning the number
        // makes a renumbered or widened mask stop the test here instead of quietly shifting the
        // expectation of the cases.
        ASSERT_EQ(kAll, 0xadu);
        run({
                {"zero and all bits set are out of range",
                 {"TasksMax=40", "TasksMax=0", "TasksMax=18446744073709551615", "TasksMax=x"},
                 [](auto &c) {
                         // A plain number is stored with scale 0, which marks it as a count. The
                         // three lines after it are refused, so 40 stays.
                         EXPECT_EQ(c.tasks_max.value, 40u);
                         EXPECT_EQ(c.tasks_max.scale, 0u);
                 },
                 {{2, "Maximum tasks value '0' out of range, ignoring."},
                  {3, "Maximum tasks value '18446744073709551615' out of range, ignoring."},
                  {4, "Invalid maximum tasks value 'x', ignoring: "}}},
                {"a share, zero included",
                 {"TasksMax=0%"},
                 [](auto &c) {
                         // A share is stored as written, value over scale, here 0 of 10000. So 0%
                         // is accepted even though a plain 0 is out of range.
                         EXPECT_EQ(c.tasks_max.value, 0u);
                         EXPECT_EQ(c.tasks_max.scale, 10000u);
                 }},
                {"empty copies the manager's default",
                 {"TasksMax=infinity", "TasksMax=0x10", "TasksMax="},
                 [=](auto &c) {
                         // Empty does not mean unlimited: value and scale both come from the
                         // manager. The two assignments before it make sure that the field held
                         // something else first.
                         EXPECT_EQ(c.tasks_max.value, manager_default.value);
                         EXPECT_EQ(c.tasks_max.scale, manager_default.scale);
                 }},
                {"a boolean sets the mask",
                 {"Delegate=yes"},
                 [=](auto &c) {
                         // The flag and the full mask are set together by a true boolean.
                         EXPECT_TRUE(c.delegate);
                         EXPECT_EQ(c.delegate_controllers, kAll);
                 }},
                {"a list after no turns delegation on with its controllers",
                 {"Delegate=no", "Delegate=cpu io"},
                 [](auto &c) {
                         // A list of names needs no boolean first. It turns the flag on by itself,
                         // even right after an explicit no.
                         EXPECT_TRUE(c.delegate);
                         EXPECT_EQ(c.delegate_controllers, CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_IO));
                 }},
                {"an unknown name warns, and delegation is on with the mask unchanged",
                 {"Delegate=no", "Delegate=foo"},
                 [](auto &c) {
                         // The flag is turned on although the single name in the list is unknown.
                         // The mask stays at 0 because the no before it left it so.
                         EXPECT_TRUE(c.delegate);
                         EXPECT_EQ(c.delegate_controllers, 0u);
                 },
                 {{2, "Invalid controller name 'foo', ignoring"}}},
                {"a list adds, a boolean replaces; bad quoting changes nothing",
                 {"Delegate=memory", "Delegate=\"pids", "Delegate=pids", "Delegate=no"},
                 [](auto &c) {
                         // Step by step: memory gives {memory}; the unbalanced quote is refused
                         // and logged; pids makes it {memory, pids}; no clears the mask together
                         // with the flag.
                         EXPECT_FALSE(c.delegate);
                         EXPECT_EQ(c.delegate_controllers, 0u);
                 },
                 {{2, "Invalid syntax, ignoring: \"pids"}}},
                {"empty delegates no controller",
                 {"Delegate=yes", "Delegate="},
                 [](auto &c) {
                         // This differs from Delegate=no in the flag alone: the unit is still
                         // delegated, but the full mask from yes is taken away.
                         EXPECT_TRUE(c.delegate);
                         EXPECT_EQ(c.delegate_controllers, 0u);
                 }},
                {"subgroups that would need escaping are refused",
                 {"DelegateSubgroup=sub", "DelegateSubgroup=cgroup.procs", "DelegateSubgroup=_x",
                  "DelegateSubgroup=a/b"},
                 [](auto &c) { EXPECT_STREQ(c.delegate_subgroup, "sub"); },
                 {{2, "Invalid control group name, ignoring: cgroup.procs"},
                  {3, "Invalid control group name, ignoring: _x"},
                  {4, "Invalid control group name, ignoring: a/b"}}},
                {"empty drops the subgroup",
                 {"DelegateSubgroup=sub", "DelegateSubgroup="},
                 [](auto &c) { EXPECT_EQ(c.delegate_subgroup, nullptr); }},
                {"a socket cannot delegate",
                 {"Delegate=yes", "DelegateSubgroup=sub"},
                 [](auto &c) {
                         // Sockets accept the lines in their section but not their effect. Both
                         // fields must look as if the lines were not there, and each line gives
                         // one warning that names its setting.
                         EXPECT_FALSE(c.delegate);
                         EXPECT_EQ(c.delegate_subgroup, nullptr);
                 },
                 {{1, "Delegate= setting not supported for this unit type, ignoring."},
                  {2, "DelegateSubgroup= setting not supported for this unit type, ignoring."}},
                 "socket"},
                {"disabled controllers accumulate until emptied",
                 {"DisableControllers=cpu", "DisableControllers=io memory", "DisableControllers=foo"},
                 [](auto &c) {
                         // The names from both valid lines are joined. The unknown name is
                         // reported and takes nothing away from the mask.
                         EXPECT_EQ(c.disable_controllers,
                                   CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_IO | CGROUP_MASK_MEMORY));
                 },
                 {{3, "Invalid cgroup string: foo, ignoring"}}},
                {"empty enables them all again",
                 {"DisableControllers=cpu", "DisableControllers="},
                 [](auto &c) { EXPECT_EQ(c.disable_controllers, 0u); }},
        });
}

// The out-of-memory settings: modes, pressure limit and pressure duration. Services and slices
// carry them; a socket warns and keeps the initial values.
TEST_F(CGroupParsersTest, ManagedOom) {
        // The limit is kept as a 32-bit fraction. 100% is 4294967295, and half of that is
        // 2147483647.5, which is stored as 2147483648; cutting it off would give 2147483647 and
        // fail. Since 101% is refused, the 50% before it stays.
        run({
                {"the limit is a fraction of 2^32 - 1",
                 {"ManagedOOMMemoryPressureLimit=100%"},
                 [](auto &c) { EXPECT_EQ(c.moom_mem_pressure_limit, 4294967295u); }},
                {"rounded to the nearest",
                 {"ManagedOOMMemoryPressureLimit=50%", "ManagedOOMMemoryPressureLimit=101%"},
                 [](auto &c) { EXPECT_EQ(c.moom_mem_pressure_limit, 2147483648u); },
                 {{2, "Failed to parse memory pressure limit value, ignoring: 101%"}}},
                {"empty is no limit",
                 {"ManagedOOMMemoryPressureLimit=20%", "ManagedOOMMemoryPressureLimit="},
                 [](auto &c) { EXPECT_EQ(c.moom_mem_pressure_limit, 0u); }},
                {"the duration is at least a second and finite",
                 {"ManagedOOMMemoryPressureDurationSec=20s", "ManagedOOMMemoryPressureDurationSec=500ms",
                  "ManagedOOMMemoryPressureDurationSec=infinity", "ManagedOOMMemoryPressureDurationSec=x"},
                 [](auto &c) { EXPECT_EQ(c.moom_mem_pressure_duration_usec, 20 * USEC_PER_SEC); },
                 {{2, "ManagedOOMMemoryPressureDurationSec= must be at least 1s and less than infinity, ignoring: "
                      "500ms"},
                  {3, "ManagedOOMMemoryPressureDurationSec= must be at least 1s and less than infinity, ignoring: "
                      "infinity"},
                  {4, "Failed to parse ManagedOOMMemoryPressureDurationSec=x, ignoring: "}}},
                {"empty leaves the duration to the OOM killer",
                 {"ManagedOOMMemoryPressureDurationSec=2s", "ManagedOOMMemoryPressureDurationSec="},
                 [](auto &c) { EXPECT_EQ(c.moom_mem_pressure_duration_usec, USEC_INFINITY); }},
                {"modes",
                 {"ManagedOOMSwap=kill", "ManagedOOMMemoryPressure=kill",
                  "ManagedOOMMemoryPressure=", "ManagedOOMSwap=bogus"},
                 [](auto &c) {
                         // The unknown word at the end is refused and the kill from the first line
                         // stays.
                         EXPECT_EQ(c.moom_swap, MANAGED_OOM_KILL);
                         // An empty mode goes back to automatic, so the kill set just before it is
                         // undone.
                         EXPECT_EQ(c.moom_mem_pressure, MANAGED_OOM_AUTO);
                 },
                 {{4, "Invalid syntax, ignoring: bogus"}}},
                {"a slice carries them",
                 {"ManagedOOMSwap=kill", "ManagedOOMMemoryPressureLimit=100%"},
                 [](auto &c) {
                         // The same lines as in a service, read in the [Slice] section and found
                         // in the slice's own context. The empty warning list also says that
                         // nothing was logged.
                         EXPECT_EQ(c.moom_swap, MANAGED_OOM_KILL);
                         EXPECT_EQ(c.moom_mem_pressure_limit, 4294967295u);
                 },
                 {},
                 "slice"},
                {"a socket does not",
                 {"ManagedOOMSwap=kill", "ManagedOOMMemoryPressureLimit=100%",
                  "ManagedOOMMemoryPressureDurationSec=20s"},
                 [](auto &c) {
                         // These are the initial values: automatic mode, limit 0 and an infinite
                         // duration. All three lines are valid values, so the warnings are about
                         // the unit type and not about the text.
                         EXPECT_EQ(c.moom_swap, MANAGED_OOM_AUTO);
                         EXPECT_EQ(c.moom_mem_pressure_limit, 0u);
                         EXPECT_EQ(c.moom_mem_pressure_duration_usec, USEC_INFINITY);
                 },
                 {{1, "ManagedOOMSwap= is not supported for this unit type, ignoring."},
                  {2, "ManagedOOMMemoryPressureLimit= is not supported for this unit type, ignoring."},
                  {3, "ManagedOOMMemoryPressureDurationSec= is not supported for this unit type, ignoring."}},
                 "socket"},
        });
}

// Copies a null-terminated string array, so that it can be compared as a whole. A null array gives
// an empty vector, the same as an array without strings.
std::vector<std::string> strv(char **l) {
        std::vector<std::string> v;
        for (char **i = l; i && *i; i++)
                v.emplace_back(*i);
        return v;
}

// Collects a linked list from head to tail, so a case can check its length and order by index. The
// pointers are borrowed from the context and are good while the unit keeps its lists. It works for
// any type with a next member.
template <class T>
std::vector<const T *> entries(const T *head) {
        std::vector<const T *> v;
        for (const T *i = head; i; i = i->next)
                v.push_back(i);
        return v;
}

// The per-device settings. They do not all grow alike: limits are merged per device, weights and
// latencies are appended, and device access rules are put in front.
TEST_F(CGroupParsersTest, DeviceLists) {
        // Shared by the three assignments that expect it. The texts for the other block-I/O keys
        // are given up to "instead." and leave out the second sentence.
        const std::string blockio_read =
                "Unit uses BlockIOReadBandwidth=; please use IO*= settings instead. Support for "
                "BlockIOReadBandwidth= will be removed soon.";
        // A line that fails must not leave a half-made entry behind, so the case with five bad
        // lines expects the list to be null and not merely to lack a limit.
        run({
                {"one entry per device, each limit set in place",
                 {"IOReadBandwidthMax=/dev/sda 1M", "IOWriteBandwidthMax=/dev/sda 2M", "IOReadIOPSMax=/dev/sdb 5K",
                  "IOReadBandwidthMax=/dev//sda/ 3M"},
                 [](auto &c) {
                         auto l = entries(c.io_device_limits);
                         // The length is asserted, not just expected, because the lines below
                         // index into the vector.
                         ASSERT_EQ(l.size(), 2u);
                         // The last line writes the path as /dev//sda/, which is cleaned up before
                         // the lookup. It therefore finds the first entry again and does not add a
                         // third.
                         EXPECT_STREQ(l[0]->path, "/dev/sda");
                         // The 1M from the first line is replaced by 3M, with base 1000: 3000000,
                         // not 3145728.
                         EXPECT_EQ(l[0]->limits[CGROUP_IO_RBPS_MAX], 3000000u);
                         EXPECT_EQ(l[0]->limits[CGROUP_IO_WBPS_MAX], 2000000u);
                         // A limit that was not given for a device holds the default for its kind,
                         // even when the entry exists because of another limit.
                         EXPECT_EQ(l[0]->limits[CGROUP_IO_RIOPS_MAX], cgroup_io_limit_defaults[CGROUP_IO_RIOPS_MAX]);
                         EXPECT_STREQ(l[1]->path, "/dev/sdb");
                         EXPECT_EQ(l[1]->limits[CGROUP_IO_RIOPS_MAX], 5000u);
                 }},
                {"empty resets only its own limit of every entry",
                 {"IOReadBandwidthMax=/dev/sda 1M", "IOWriteBandwidthMax=/dev/sda 2M", "IOReadBandwidthMax=/dev/sdb 1K",
                  "IOReadBandwidthMax="},
                 [](auto &c) {
                         auto l = entries(c.io_device_limits);
                         // Both entries survive the reset, including the one for /dev/sdb, whose
                         // single limit was just taken away.
                         ASSERT_EQ(l.size(), 2u);
                         EXPECT_EQ(l[0]->limits[CGROUP_IO_RBPS_MAX], kNone);
                         // The write limit shares its entry with the read limit, so this is where
                         // a reset that is too broad would show.
                         EXPECT_EQ(l[0]->limits[CGROUP_IO_WBPS_MAX], 2000000u);
                         EXPECT_EQ(l[1]->limits[CGROUP_IO_RBPS_MAX], kNone);
                 }},
                {"bad limits, missing halves and bad quoting",
                 {"IOReadBandwidthMax=/dev/sda 0", "IOReadBandwidthMax=/dev/sda", "IOReadBandwidthMax=\"/dev/sda 1M",
                  "IOWriteIOPSMax=/dev/sda lots", "IOWriteIOPSMax=/dev/%z 1"},
                 [](auto &c) { EXPECT_EQ(c.io_device_limits, nullptr); },
                 {{1, "Invalid IO limit '0', ignoring."},
                  {2, "Invalid device node or bandwidth specified in '/dev/sda', ignoring."},
                  {3, "Failed to extract device node and bandwidth from '\"/dev/sda 1M', ignoring."},
                  {4, "Invalid IO limit 'lots', ignoring."},
                  {5, "Failed to resolve unit specifiers in '/dev/%z', ignoring: "}}},
                {"weights and latencies keep every assignment in order",
                 {"IODeviceWeight=/dev/sda 100", "IODeviceWeight=/dev/sda 200", "IODeviceWeight=/dev/sda 0",
                  "IODeviceLatencyTargetSec=/dev/sda 10ms", "IODeviceLatencyTargetSec=/dev/sda x"},
                 [](auto &c) {
                         // The same device twice gives two entries, oldest first, unlike the
                         // limits, where the second would change the first. The weight 0 is
                         // refused and adds no entry.
                         auto w = entries(c.io_device_weights);
                         ASSERT_EQ(w.size(), 2u);
                         EXPECT_EQ(w[0]->weight, 100u);
                         EXPECT_EQ(w[1]->weight, 200u);
                         auto l = entries(c.io_device_latencies);
                         ASSERT_EQ(l.size(), 1u);
                         // 10ms in microseconds. The unparsable time after it is refused and does
                         // not touch this entry.
                         EXPECT_EQ(l[0]->target_usec, 10000u);
                 },
                 {{3, "IO weight '0' invalid, ignoring: "}, {5, "Failed to parse timer value, ignoring: x"}}},
                {"empty frees the weights",
                 {"IODeviceWeight=/dev/sda 100", "IODeviceWeight=", "IODeviceLatencyTargetSec=/dev/sda 1s",
                  "IODeviceLatencyTargetSec="},
                 [](auto &c) {
                         // Here empty removes the entries themselves, where for the limits it
                         // resets a number and keeps them.
                         EXPECT_EQ(c.io_device_weights, nullptr);
                         EXPECT_EQ(c.io_device_latencies, nullptr);
                 }},
                // An empty assignment resets its own direction only, as the bus writes each direction's list.
                {"the block-I/O keys warn on every assignment",
                 {"BlockIOReadBandwidth=/dev/sda 1M", "BlockIOWriteBandwidth=/dev/sda 2M",
                  "BlockIOReadBandwidth=", "BlockIOReadBandwidth=/dev/sda 0"},
                 [](auto &c) {
                         // The read and write lines name the same device and share one entry. The
                         // empty read assignment sets rbps back to no limit and leaves wbps at 2M,
                         // base 1000. The last line is refused for its 0 and logs twice, once for
                         // the old key and once for the value, so four lines give five warnings.
                         auto b = entries(c.blockio_device_bandwidths);
                         ASSERT_EQ(b.size(), 1u);
                         EXPECT_EQ(b[0]->rbps, kNone);
                         EXPECT_EQ(b[0]->wbps, 2000000u);
                 },
                 {{1, blockio_read},
                  {2, "Unit uses BlockIOWriteBandwidth=; please use IO*= settings instead."},
                  {3, blockio_read},
                  {4, blockio_read},
                  {4, "Invalid Block IO Bandwidth '0', ignoring."}}},
                {"block-I/O weights",
                 {"BlockIODeviceWeight=/dev/sda 500", "BlockIODeviceWeight=/dev/sda 5"},
                 [](auto &c) {
                         // The key warns on both lines whether or not the value is good; the
                         // weight 5 adds a second warning on its line and no entry.
                         auto w = entries(c.blockio_device_weights);
                         ASSERT_EQ(w.size(), 1u);
                         EXPECT_EQ(w[0]->weight, 500u);
                 },
                 {{1, "Unit uses BlockIODeviceWeight=; please use IO*= settings instead."},
                  {2, "Unit uses BlockIODeviceWeight=; please use IO*= settings instead."},
                  {2, "Invalid block IO weight '5', ignoring: "}}},
                {"device access: rwm by default, groups taken as written, newest first",
                 {"DeviceAllow=/dev/null", "DeviceAllow=char-pts rw"},
                 [](auto &c) {
                         // New rules go to the front of the list, so the last line of the file is
                         // entry 0.
                         auto a = entries(c.device_allow);
                         ASSERT_EQ(a.size(), 2u);
                         // A device group is not a path and is kept as it was written, whereas
                         // /srv/x in the next case is refused as a path that is not a device node.
                         EXPECT_STREQ(a[0]->path, "char-pts");
                         EXPECT_EQ(a[0]->permissions, CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE);
                         EXPECT_STREQ(a[1]->path, "/dev/null");
                         // Without rights in the line the rule gets all of them: read, write and
                         // mknod.
                         EXPECT_EQ(a[1]->permissions, _CGROUP_DEVICE_PERMISSIONS_ALL);
                 }},
                {"device paths and rights that cannot be used",
                 {"DeviceAllow=/srv/x r", "DeviceAllow=/dev/null x", "DeviceAllow=\"/dev/null"},
                 [](auto &c) { EXPECT_EQ(c.device_allow, nullptr); },
                 {{1, "Invalid device node path '/srv/x', ignoring."},
                  {2, "Invalid device rights 'x', ignoring."},
                  {3, "Failed to extract device path and rights from '\"/dev/null', ignoring."}}},
                {"empty frees the access list",
                 {"DeviceAllow=/dev/zero m", "DeviceAllow="},
                 [](auto &c) { EXPECT_EQ(c.device_allow, nullptr); }},
        });
}

// Copies the strings into an ordered set, so a comparison does not depend on the order in which
// the hash set yields them.
std::set<std::string> names(Set *s) {
        std::set<std::string> v;
        for (void *p : set_items(s))
                v.insert(static_cast<const char *>(p));
        return v;
}

// BPF programs, socket-bind rules, firewall sets and interface lists. The lists differ in how they
// grow: programs and bind rules are put in front, firewall sets are appended, and an interface
// name can also take one out.
TEST_F(CGroupParsersTest, ProgramsRulesAndInterfaces) {
        run({
                {"foreign programs by attach type, newest first",
                 {"BPFProgram=egress:/sys/fs/bpf/a", "BPFProgram=ingress:/sys/fs/bpf//b", "BPFProgram=bogus:/x",
                  "BPFProgram=egress", "BPFProgram=egress:"},
                 [](auto &c) {
                         auto p = entries(c.bpf_foreign_programs);
                         // Two of the five lines are good. The others fail on an unknown type, on
                         // a missing colon and on an empty path, and none of them may leave an
                         // entry.
                         ASSERT_EQ(p.size(), 2u);
                         // The ingress line came second in the file and is therefore first in the
                         // list.
                         EXPECT_EQ(p[0]->attach_type, static_cast<uint32_t>(BPF_CGROUP_INET_INGRESS));
                         // The doubled slash is removed before the path is stored.
                         EXPECT_STREQ(p[0]->bpffs_path, "/sys/fs/bpf/b");
                         EXPECT_EQ(p[1]->attach_type, static_cast<uint32_t>(BPF_CGROUP_INET_EGRESS));
                 },
                 {{3, "Unknown BPF attach type=bogus, ignoring: bogus:/x"},
                  {4, "Invalid syntax in BPFProgram=, ignoring: egress"},
                  {5, "Invalid syntax in BPFProgram=, ignoring: egress:"}}},
                {"empty drops the foreign programs",
                 {"BPFProgram=egress:/sys/fs/bpf/a", "BPFProgram="},
                 [](auto &c) { EXPECT_EQ(c.bpf_foreign_programs, nullptr); }},
                {"one socket-bind rule per assignment, newest first",
                 {"SocketBindAllow=ipv6:tcp:8000-8080", "SocketBindAllow=udp:53", "SocketBindDeny=any",
                  "SocketBindDeny=ipv7:1"},
                 [](auto &c) {
                         // Entry 0 is udp:53, the later of the two lines. It names no address
                         // family, which is stored as AF_UNSPEC.
                         auto a = entries(c.socket_bind_allow);
                         ASSERT_EQ(a.size(), 2u);
                         EXPECT_EQ(a[0]->address_family, AF_UNSPEC);
                         EXPECT_EQ(a[0]->ip_protocol, IPPROTO_UDP);
                         EXPECT_EQ(a[0]->port_min, 53u);
                         // A single port is a range of length 1.
                         EXPECT_EQ(a[0]->nr_ports, 1u);
                         EXPECT_EQ(a[1]->address_family, AF_INET6);
                         EXPECT_EQ(a[1]->ip_protocol, IPPROTO_TCP);
                         EXPECT_EQ(a[1]->port_min, 8000u);
                         // Ranges include both ends: 8080 - 8000 + 1 = 81 ports.
                         EXPECT_EQ(a[1]->nr_ports, 81u);
                         auto d = entries(c.socket_bind_deny);
                         ASSERT_EQ(d.size(), 1u);
                         // The word any is stored as a port count of 0, so a reader of the list
                         // must not take 0 for a rule that matches nothing. The ipv7 line is
                         // refused and adds no second entry.
                         EXPECT_EQ(d[0]->nr_ports, 0u);
                 },
                 {{4, "Unable to parse SocketBindDeny= assignment, ignoring: ipv7:1"}}},
                {"empty clears only its own list",
                 {"SocketBindAllow=80", "SocketBindDeny=any", "SocketBindAllow="},
                 [](auto &c) {
                         // Allow and deny are two lists. Emptying one must leave the other, which
                         // is why a deny rule is placed between the two allow lines.
                         EXPECT_EQ(c.socket_bind_allow, nullptr);
                         EXPECT_NE(c.socket_bind_deny, nullptr);
                 }},
                {"firewall sets take the cgroup sources",
                 {"NFTSet=cgroup:inet:t:s user:inet:t:u", "NFTSet=group:ip:t:g"},
                 [](auto &c) {
                         // The first line holds two sets and the second adds one, so a later
                         // assignment appends and the order of the file is kept.
                         ASSERT_EQ(c.nft_set_context.n_sets, 3u);
                         EXPECT_EQ(c.nft_set_context.sets[0].source, NFT_SET_SOURCE_CGROUP);
                         EXPECT_EQ(c.nft_set_context.sets[1].source, NFT_SET_SOURCE_USER);
                         EXPECT_EQ(c.nft_set_context.sets[2].source, NFT_SET_SOURCE_GROUP);
                         EXPECT_STREQ(c.nft_set_context.sets[2].set, "g");
                 }},
                {"but not the network ones, and empty clears them",
                 {"NFTSet=cgroup:inet:t:s", "NFTSet=", "NFTSet=address:inet:t:s"},
                 [](auto &c) { EXPECT_EQ(c.nft_set_context.n_sets, 0u); },
                 {{3, "Unknown NFT source address, ignoring"}}},
                {"an allow-list, one name taken out again",
                 {"RestrictNetworkInterfaces=eth0 lo", "RestrictNetworkInterfaces=~lo",
                  "RestrictNetworkInterfaces=a/b"},
                 [](auto &c) {
                         // The first assignment fixes the kind of the list. The later ~lo takes lo
                         // out but does not turn the list into a deny-list, and a/b is refused as
                         // a name.
                         EXPECT_TRUE(c.restrict_network_interfaces_is_allow_list);
                         EXPECT_EQ(names(c.restrict_network_interfaces), std::set<std::string>{"eth0"});
                 },
                 {{3, "Invalid interface name, ignoring: a/b"}}},
                {"a deny-list: a plain name later takes a denied one out",
                 {"RestrictNetworkInterfaces=~eth0 eth1", "RestrictNetworkInterfaces=eth1 eth2",
                  "RestrictNetworkInterfaces=~\"x"},
                 [](auto &c) {
                         // The leading ~ on the first line covers both names, giving a deny-list
                         // {eth0, eth1}. In the second line eth1 is taken out again; eth2 is not
                         // in the list and is not added either, so {eth0} remains.
                         EXPECT_FALSE(c.restrict_network_interfaces_is_allow_list);
                         EXPECT_EQ(names(c.restrict_network_interfaces), std::set<std::string>{"eth0"});
                 },
                 {{3, "Trailing garbage in RestrictNetworkInterfaces, ignoring: \"x"}}},
                {"after a reset the next assignment decides again",
                 {"RestrictNetworkInterfaces=~eth0", "RestrictNetworkInterfaces=", "RestrictNetworkInterfaces=lo"},
                 [](auto &c) {
                         // Without the reset, lo would be read against a deny-list. The empty
                         // assignment drops the names and the kind together, so a plain name
                         // starts an allow-list.
                         EXPECT_TRUE(c.restrict_network_interfaces_is_allow_list);
                         EXPECT_EQ(names(c.restrict_network_interfaces), std::set<std::string>{"lo"});
                 }},
        });
}

// A path is listed once; on a host without multi-program firewalling the long warning comes at warning
// level once in the process, then at debug level.
TEST_F(CGroupParsersTest, IpFilterPrograms) {
        // Both directions get one good path and one line that must add nothing: a repeat that
        // differs by a doubled slash for ingress, and a relative path for egress.
        const std::string text = head_of("service") +
                                 "IPIngressFilterPath=/sys/fs/bpf/in\nIPIngressFilterPath=/sys/fs/bpf//in\n"
                                 "IPEgressFilterPath=/sys/fs/bpf/out\nIPEgressFilterPath=relative\n";
        // The same text is stored under two names, so the load that fails in the sandbox and the
        // one that succeeds later concern different units.
        put("f.service", text);
        put("g.service", text);
        // Where the cgroup hierarchy cannot be told, the probe fails, and that stops the file with the path
        // listed.
        vxtest::SandboxOptions o;
        // The namespaces that are not needed are switched off; what the test needs is to cover
        // /sys/fs/cgroup without disturbing the host.
        o.pid_ns = o.net_ns = o.uts_ns = o.private_run = o.private_tmp = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // An empty tmpfs hides the cgroup file systems. The assertion after it makes sure
                // that the probe really fails before the unit is loaded, as otherwise the load
                // error below would have no cause.
                vxtest::mount_tmpfs("/sys/fs/cgroup");
                ASSERT_LT(cg_unified_cached(true), 0);
                Unit *u = load("g.service");
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->load_state, UNIT_ERROR) << log;
                // The error of the probe comes out as the unit's load error, unlike a bad value,
                // which is logged and ignored.
                EXPECT_EQ(u->load_error, -ENOMEDIUM);
                // The path is stored before the probe is made, so the first line has left its
                // mark.
                EXPECT_EQ(strv(SERVICE(u)->cgroup_context.ip_filters_ingress),
                          std::vector<std::string>{"/sys/fs/bpf/in"});
                // The egress lines come after the failing one and were not reached, so the list
                // was not even created.
                EXPECT_EQ(SERVICE(u)->cgroup_context.ip_filters_egress, nullptr);
        });

        // Asked outside the sandbox, where the real hierarchy is visible. The answer decides which
        // log records are expected; a negative one is an error and ends the test.
        int support = bpf_firewall_supported();
        ASSERT_GE(support, 0);
        // Listens at debug level, unlike run(), because the repeated message is logged at priority
        // 7 and an info level would leave it out.
        in_journal(
                [&](JournalListener &journal) {
                        Unit *u = load_logged(journal, "f.service");
                        ASSERT_NE(u, nullptr);
                        EXPECT_EQ(u->load_state, UNIT_LOADED);
                        const CGroupContext &c = SERVICE(u)->cgroup_context;
                        // The second ingress line is the same path once cleaned up, so one entry
                        // is left.
                        EXPECT_EQ(strv(c.ip_filters_ingress), std::vector<std::string>{"/sys/fs/bpf/in"});
                        // The relative path is refused, and the good one before it stays.
                        EXPECT_EQ(strv(c.ip_filters_egress), std::vector<std::string>{"/sys/fs/bpf/out"});
                        std::vector<std::string> priorities;
                        // The long message begins with "File", the path of the unit file and a
                        // colon. Choosing by that prefix keeps out the other records of the load,
                        // such as the one for the relative path.
                        for (const vxtest::JournalRecord &r : records)
                                if (r.get("MESSAGE").value_or("").starts_with("File " + path("f.service") + ":"))
                                        priorities.push_back(r.get("PRIORITY").value_or(""));
                        // With support for several programs there is nothing to warn about.
                        // Without it there are three records: the first at warning (4), and the
                        // next two at debug (7).
                        if (support == BPF_FIREWALL_SUPPORTED_WITH_MULTI)
                                EXPECT_EQ(priorities, std::vector<std::string>{});
                        else
                                EXPECT_EQ(priorities, (std::vector<std::string>{"4", "7", "7"}));
                },
                LOG_DEBUG);
}

// Turns the settings of a unit into one string, so that two states can be compared at once and
// gtest shows both when they differ.
std::string state_of(Unit *u) {
        char *buf = nullptr;
        size_t size = 0;
        // The buffer and its size are final once the stream is closed, so fclose() has to come
        // before the string is made. The buffer belongs to the caller and is freed after the copy.
        FILE *f = open_memstream(&buf, &size);
        cgroup_context_dump(u, f, "");
        fclose(f);
        std::string s(buf, size);
        free(buf);
        const CGroupContext *c = unit_get_cgroup_context(u);
        // The markers are appended as ten digits in a fixed order. An explicit value and an
        // untouched field can hold the same number, and then the marker is what shows that a
        // reload lost the assignment.
        for (bool b : {c->default_memory_min_set, c->default_memory_low_set, c->default_startup_memory_low_set,
                       c->memory_min_set, c->memory_low_set, c->startup_memory_low_set, c->startup_memory_high_set,
                       c->startup_memory_max_set, c->startup_memory_swap_max_set, c->startup_memory_zswap_max_set})
                s += b ? '1' : '0';
        return s;
}

// The lines the bus writes for these settings read back into the same settings after a reload. (The
// OOM killer's "kill" would have the load ask for the machine's controllers, which a test run has not.)
TEST(CGroupParsersRoundTrip, BusLinesReadBack) {
        using vxtest::boolean, vxtest::str, vxtest::strv, vxtest::u32, vxtest::u64;
        // Runs against a manager of its own in a cgroup sandbox, since it writes unit files and
        // reloads the manager.
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::SettingsMachine t("cgroup-parsers-round-trip");
                Unit *u = t.creating("box.service");
                ASSERT_NE(u, nullptr);
                // The values include the edges where text and number are easily confused: explicit
                // zeros, UINT64_MAX for no limit, and a startup value beside its normal one. The
                // order matters for delegation: Delegate is set to false first and the controller
                // list then turns it on, so the file must read back as enabled.
                for (const vxtest::Prop &p : {u64("CPUQuotaPerSecUSec", 1500000),
                                              u64("MemoryMin", 4096),
                                              u64("MemoryLow", 0),
                                              u64("StartupMemoryLow", 8192),
                                              u64("DefaultMemoryMin", 0),
                                              u64("DefaultMemoryLow", 1 << 20),
                                              u64("DefaultStartupMemoryLow", UINT64_MAX),
                                              u64("MemoryHigh", 1 << 30),
                                              u64("StartupMemoryHigh", 1 << 21),
                                              u64("MemoryMax", 1 << 22),
                                              u64("StartupMemoryMax", UINT64_MAX),
                                              u64("MemorySwapMax", 0),
                                              u64("StartupMemorySwapMax", 1 << 23),
                                              u64("MemoryZSwapMax", 0),
                                              u64("StartupMemoryZSwapMax", 4096),
                                              u64("TasksMax", 77),
                                              boolean("Delegate", false),
                                              strv("DelegateControllers", {"cpu", "io"}),
                                              str("DelegateSubgroup", "sub"),
                                              strv("DisableControllers", {"memory", "pids"}),
                                              str("ManagedOOMSwap", "auto"),
                                              str("ManagedOOMMemoryPressure", "auto"),
                                              u32("ManagedOOMMemoryPressureLimit", 2147483648u),
                                              u64("ManagedOOMMemoryPressureDurationUSec", 20 * USEC_PER_SEC)}) {
                        // The message is owned by msg and lives for one round of the loop; m
                        // merely points into it for the call.
                        vx_bus_message *m = nullptr;
                        OwnedBusMessage msg = vxtest::value_of(p);
                        m = msg.get();
                        // A new error for each property, released by its guard at the end of the
                        // round, so a failure cannot carry over to the next one.
                        vx_bus_error e = {};
                        BusErrorGuard e_guard{&e};
                        // The result 1 means that the property was recognised and handled, so 0 is
                        // a failure here as well. The error's text may be null, which the ?:
                        // replaces before it is streamed.
                        EXPECT_EQ(bus_cgroup_set_property(u, unit_get_cgroup_context(u), p.name.c_str(), m,
                                                          UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE), &e),
                                  1)
                                << p.name << ": " << (e.message ?: "");
                }
                // The service gets a command through the bus too. In the signature a(sasb) this is
                // an array of one entry: the path, an argument list with the one string "true",
                // and a false boolean.
                vxtest::Prop start{
                        "ExecStart", [](vx_bus_message *m) {
                                ASSERT_GE(vx_bus_message_append(m, "v", "a(sasb)", 1, "/bin/true", 1, "true", 0), 0);
                        }};
                OwnedBusMessage msg = vxtest::value_of(start);
                // Goes through the exec setter and not the cgroup one, with the same write flags
                // as the settings above. Again 1 means handled.
                ASSERT_EQ(bus_set_transient_exec_command(u, "ExecStart", &SERVICE(u)->exec_command[SERVICE_EXEC_START],
                                                         msg.get(), UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE),
                                                         nullptr),
                          1);
                // Queues the unit and works off the queue at once, as no event loop runs here to
                // do it.
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << vxtest::SettingsMachine::transient_file(u);
                // Taken after the load and before the reload, so both snapshots describe a loaded
                // unit.
                std::string before = state_of(u);
                // The objective is set for the length of the call and put back to normal
                // afterwards.
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                // The unit is looked up again by name. Nothing after the reload goes through u,
                // whose object need not have survived it.
                Unit *v = manager_get_unit(t.m, "box.service");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                // Covers every dumped setting and the markers in one comparison. On failure the
                // transient file is printed, which shows the line that did not read back.
                EXPECT_EQ(state_of(v), before) << vxtest::SettingsMachine::transient_file(v);
                const CGroupContext *c = unit_get_cgroup_context(v);
                // Equal snapshots would also come from a setting that was lost before the first
                // one was taken. Comparing some fields with the numbers given above rules that out
                // for them.
                EXPECT_EQ(c->cpu_quota_per_sec_usec, 1500000u);
                EXPECT_EQ(c->memory_max, 1u << 22);
                EXPECT_EQ(c->default_startup_memory_low, UINT64_MAX);
                // No limit with the marker on: the written line must have said so explicitly, as a
                // missing line would leave the marker off.
                EXPECT_TRUE(c->default_startup_memory_low_set);
                EXPECT_EQ(c->tasks_max.value, 77u);
                EXPECT_EQ(c->delegate_controllers, CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_IO));
                EXPECT_STREQ(c->delegate_subgroup, "sub");
                EXPECT_EQ(c->disable_controllers, CGroupMask(CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS));
                // The same number that 50% gives in the ManagedOom test, so it has an exact match
                // among the percentages.
                EXPECT_EQ(c->moom_mem_pressure_limit, 2147483648u);
                EXPECT_EQ(c->moom_mem_pressure_duration_usec, 20 * USEC_PER_SEC);
        });
}

// What BPFProgram= and IPIngressFilterPath= stored is what gets attached to the unit's cgroup, as bpftool
// sees it.
TEST(CGroupParsersBpf, ParsedProgramsAreAttached) {
        // Checked first, before a manager or a cgroup is set up.
        vxtest::skip_without_bpf();
        // Lives until the end of the test and so outlasts both the unit and the manager.
        vxtest::ContextUnitType services{UNIT_SERVICE};
        // Declared outside the lambda because it is freed after the layout is gone. ASSERT and
        // GTEST_SKIP return from the lambda alone, so the call at the end is still made; m is null
        // if the unit was not added by then.
        Manager *m = nullptr;
        vxtest::with_layout(vxtest::Layout::Full, [&] {
                // A positive answer means that the unified hierarchy is in use, which the layout
                // is expected to provide; anything else is a failure and not a reason to skip.
                ASSERT_GT(cg_unified_cached(true), 0);
                if (bpf_firewall_supported() != BPF_FIREWALL_SUPPORTED_WITH_MULTI)
                        GTEST_SKIP() << "no BPF firewall with BPF_F_ALLOW_MULTI here";
                // Programs can be pinned on a BPF file system alone, and both settings name a
                // pinned path. A host that does not allow the mount skips the test.
                if (mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") < 0)
                        GTEST_SKIP() << "cannot mount the BPF file system: " << strerror(errno);
                OwnedBPFProgram pinned;
                ASSERT_EQ(bpf_program_new(BPF_PROG_TYPE_CGROUP_SKB, "vx_parsed", pinned.put()), 0);
                // The smallest program that lets traffic pass: put 1 into register 0 and exit. For
                // a cgroup packet filter the return value 1 means allow.
                constexpr struct bpf_insn allow[] = {
                        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 1},
                        {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
                };
                ASSERT_EQ(bpf_program_add_instructions(pinned.get(), allow, 2), 0);
                // Loading gives the program its kernel descriptor, which the pinning needs, so the
                // two cannot be swapped.
                ASSERT_EQ(bpf_program_load_kernel(pinned.get(), nullptr, 0), 0);
                ASSERT_EQ(bpf_program_pin(pinned->kernel_fd, "/sys/fs/bpf/parsed"), 0);

                vxtest::ContextUnit *cu = vxtest::add_unit_in_own_cgroup(&m, "parsed.service");
                ASSERT_NE(cu, nullptr);
                Unit *u = &cu->meta;
                CGroupContext *c = unit_get_cgroup_context(u);
                // Set by hand, because the test calls cgroup_context_apply() directly and does not
                // go through the manager's own realization of the unit.
                unit_get_cgroup_runtime(u)->cgroup_realized = true;
                // The parsers are called without a unit file, and each expects a different target:
                // this one takes the whole context, the next one the address of the string list.
                // The doubled slash shows that the cleaned path is what gets opened in the end.
                ASSERT_EQ(config_parse_bpf_foreign_program("parsed.service", "parsed.service", 1, "Service", 1,
                                                           "BPFProgram", 0, "egress:/sys/fs/bpf//parsed", c, u),
                          0);
                ASSERT_EQ(config_parse_ip_filter_bpf_progs("parsed.service", "parsed.service", 2, "Service", 1,
                                                           "IPIngressFilterPath", 0, "/sys/fs/bpf/parsed",
                                                           &c->ip_filters_ingress, u),
                          0);
                // Limited to the two BPF parts, so no other controller setting is touched in the
                // cgroup.
                cgroup_context_apply(u, CGroupMask(CGROUP_MASK_BPF_FIREWALL | CGROUP_MASK_BPF_FOREIGN),
                                     MANAGER_RUNNING);
                // Asks the kernel through bpftool and not the unit, so a program that was parsed
                // but not attached is noticed.
                std::string shown = vxtest::bpftool("cgroup show /sys/fs/cgroup/parsed.service");
                size_t egress = shown.find("cgroup_inet_egress"), ingress = shown.find("cgroup_inet_ingress");
                ASSERT_NE(egress, std::string::npos) << shown;
                ASSERT_NE(ingress, std::string::npos) << shown;
                // One line per attachment: the program's name on the egress and the ingress line.
                auto line_at = [&](size_t at) { return shown.substr(at, shown.find('\n', at) - at); };
                // Steps back to the start of the line holding the attach type. On the first line
                // rfind() finds nothing, and npos + 1 wraps to 0, the start of the output. The
                // program's name must be on that same line: finding it somewhere in the output
                // would not show which direction it was attached to.
                EXPECT_NE(line_at(shown.rfind('\n', egress) + 1).find("vx_parsed"), std::string::npos) << shown;
                EXPECT_NE(line_at(shown.rfind('\n', ingress) + 1).find("vx_parsed"), std::string::npos) << shown;
                // The unit is freed while its cgroup and the mounts of the layout still exist; the
                // manager follows outside.
                unit_free(u);
        });
        manager_free(m);
}

} // namespace
