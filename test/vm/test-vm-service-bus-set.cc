// Resource settings a client sets on a loaded service over the bus, on a whole machine where every controller
// is at hand: the service's hook takes them, and its commit writes them into the service's cgroup while a
// process runs there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bus-error.h"
#include "bus-settings.h"
#include "cgroup-guest.h"
#include "cgroup.h"
#include "files.h"
#include "manager.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"

namespace {

using vxtest::cgroup_fs_root;
using vxtest::read_or_none;

// Checks that settings sent as a bus message reach the kernel's cgroup files of a service that has
// a live process. The fixture brings up a manager in a scratch cgroup; the test loads a unit,
// realizes its cgroup without starting it, and moves a forked child in before applying the
// settings.
class ServiceSettingsInGuest : public vxtest::ScratchCgroupManagerTest {
      protected:
        vxtest::TempDir units{"vm-service-bus-set"};
        ServiceSettingsInGuest() : ScratchCgroupManagerTest("/vx-service-set-") {}
        // cgroup v2 shows cpu.weight, memory.max and pids.max only where their controllers are
        // enabled, so each one read back below needs its entry here.
        void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_manager("+cpu +memory +pids")); }
};

TEST_F(ServiceSettingsInGuest, MemoryCpuAndTasksOfAServiceWithAProcess) {
        units.file("x.service", "[Service]\nExecStart=/bin/sleep 1000\n");
        ASSERT_EQ(vxtest::set_unit_search_path(m, units.path()), 0);
        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(m, "x.service", nullptr, nullptr, &u), 0);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        ASSERT_GE(unit_realize_cgroup(u), 0);
        const std::string cgroup = cgroup_fs_root + scratch + "/system.slice/x.service";
        ASSERT_NE(read_or_none(cgroup + "/cgroup.procs"), "<none>");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                // ExecStart= is never run; this child stands in for the service's process.
                pause();
                _exit(0);
        }
        ASSERT_EQ(vxtest::write_attribute(cgroup + "/cgroup.procs", std::to_string(child)), 0);

        // 104857600 is 100 MiB, a multiple of the page size, so memory.max reads back unrounded.
        OwnedBusMessage msg = vxtest::array_of(
                {vxtest::u64("MemoryMax", 104857600), vxtest::u64("CPUWeight", 50), vxtest::u64("TasksMax", 33)});
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        // The result counts the properties applied: three in the message, so 3.
        EXPECT_EQ(bus_unit_set_properties(u, msg.get(), UNIT_RUNTIME, /* commit= */ true, &e), 3) << (e.message ?: "");
        EXPECT_EQ(read_or_none(cgroup + "/memory.max"), "104857600\n");
        EXPECT_EQ(read_or_none(cgroup + "/cpu.weight"), "50\n");
        EXPECT_EQ(read_or_none(cgroup + "/pids.max"), "33\n");

        kill(child, SIGKILL);
        // Once reaped, the child no longer occupies the cgroup.
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

} // namespace
