// The memory remarks of the resource-control dump against a real memory controller: the kernel keeps limits
// in whole pages, and lacks memory.swap.max without swap accounting.
#include <gtest/gtest.h>

#include <string>

#include "cgroup-dump.h"
#include "cgroup-guest.h"
#include "cgroup.h"
#include "context-unit.h"
#include "files.h"
#include "manager.h"
#include "string-util.h"
#include "unit-dependency.h"

namespace {

using vxtest::cgroup_fs_root;
using vxtest::write_attribute;

class DumpInGuest : public vxtest::ScratchCgroupManagerTest {
      protected:
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};

        DumpInGuest() : ScratchCgroupManagerTest("/vx-dump-") {}

        void SetUp() override {
                ASSERT_NO_FATAL_FAILURE(start_manager("+memory"));
                ASSERT_NE(add("-.slice"), nullptr);
                // Start-up is over.
                m->timestamps[MANAGER_TIMESTAMP_FINISH] = {.realtime = 0, .monotonic = 5};
        }
        CGroupContext *add(const char *name, const char *slice = nullptr) {
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name, slice);
                if (!u)
                        return nullptr;
                vxtest::answers_of(&u->meta).active_state = UNIT_ACTIVE;
                return &u->cgroup;
        }
        std::string remark(const char *unit, const char *setting) {
                char buf[128];
                return format_cgroup_memory_limit_comparison(manager_get_unit(m, unit), setting, buf, sizeof buf);
        }
};

TEST_F(DumpInGuest, MemoryRemarks) {
        CGroupContext *c = add("a.service", "-.slice");
        ASSERT_NE(c, nullptr);
        c->memory_max = 1000000000;
        c->startup_memory_high = 4096 * 1024;
        c->startup_memory_high_set = true;
        Unit *u = manager_get_unit(m, "a.service");
        ASSERT_EQ(unit_realize_cgroup(u), 0);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        ASSERT_NE(crt, nullptr);
        ASSERT_NE(crt->cgroup_path, nullptr);
        std::string dir = cgroup_fs_root + crt->cgroup_path;

        // Realization wrote the limit; the kernel rounded it down to a page.
        std::string kernel = vxtest::read_file(dir + "/memory.max");
        EXPECT_NE(kernel, "1000000000\n");
        EXPECT_EQ(remark("a.service", "MemoryMax"), "");

        ASSERT_EQ(write_attribute(dir + "/memory.max", "500000000"), 0);
        kernel = vxtest::read_file(dir + "/memory.max");
        EXPECT_EQ(remark("a.service", "MemoryMax"),
                  " (different value in kernel: " + std::string(strstrip(kernel.data())) + ")");

        // Without swap accounting there is no file; with it the kernel holds max, as configured.
        EXPECT_EQ(remark("a.service", "MemorySwapMax"), "");
        // A start-up setting is not known while running, and says so.
        EXPECT_EQ(remark("a.service", "StartupMemoryHigh"), " (error getting kernel value: Invalid argument)");
        // The root slice is never compared.
        EXPECT_EQ(remark("-.slice", "MemoryMax"), "");
}

} // namespace
