// Accounting of a unit's cgroup on a whole machine, where the memory, pids and io controllers exist: the
// values a running process leaves, the ones kept after pruning, and the host root's figures from /proc.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cgroup-setup.h"
#include "cgroup.h"
#include "cgroup-guest.h"
#include "context-unit.h"
#include "files.h"
#include "limits-util.h"
#include "live-child.h"
#include "loop-util.h"
#include "sandbox.h"
#include "manager.h"
#include "unit-dependency.h"

namespace {

using vxtest::cgroup_fs_root;
using vxtest::write_attribute;

// Spends about ms of CPU time.
void burn_cpu(long ms) {
        struct timespec start, now;
        // Process CPU time and not wall-clock time, so time spent preempted by other processes
        // does not count and the cgroup is really charged for it.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s it is
        // 1000 - 800 = 200 ms.
        do
                clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
}

// 32 MiB (33554432 bytes), the lower bound for the memory readings below.
constexpr size_t kTouched = 32u << 20;

// The manager's root is a scratch cgroup with the controllers enabled for its children; the test process
// sits in its "init.scope".
class AccountingInGuest : public vxtest::ScratchCgroupManagerTest {
      protected:
        // Members are constructed before SetUp() runs, so both objects exist when the manager
        // starts and units are added.
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};

        AccountingInGuest() : ScratchCgroupManagerTest("/vx-accounting-") {}

        void SetUp() override {
                ASSERT_NO_FATAL_FAILURE(start_manager("+cpu +io +memory +pids"));
                // Added first because the tests name it as the parent slice of their units.
                add("-.slice");
        }

        // Gives back the unit's cgroup context for the test to set before it realizes the cgroup,
        // or null if the unit could not be made.
        CGroupContext *add(const char *name, const char *slice = nullptr) {
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name, slice);
                if (!u)
                        return nullptr;
                vxtest::answers_of(&u->meta).active_state = UNIT_ACTIVE;
                return &u->cgroup;
        }
        Unit *unit(const char *name) { return manager_get_unit(m, name); }
};

// The readings taken while the child lives become the lower bounds for those after pruning.
TEST_F(AccountingInGuest, RunningProcessAndPruning) {
        add("s.slice", "-.slice");
        CGroupContext *c = add("a.service", "s.slice");
        c->cpu_accounting = c->memory_accounting = c->tasks_accounting = c->io_accounting = true;
        Unit *u = unit("a.service");
        ASSERT_EQ(unit_realize_cgroup(u), 0);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        ASSERT_NE(crt, nullptr);
        ASSERT_STREQ(crt->cgroup_path, (scratch + "/s.slice/a.service").c_str());
        // The runtime's path is relative to the cgroup mount, hence the prefix. The string is
        // built now because pruning clears cgroup_path.
        std::string procs = cgroup_fs_root + crt->cgroup_path + "/cgroup.procs";

        nsec_t cpu = 0;
        uint64_t v = 0, peak = 0;
        {
                // Writing "0" moves the writing process itself. The move comes before the work
                // because the kernel charges CPU time and memory to the cgroup a process is in at
                // that moment, and does not carry earlier charges along.
                vxtest::LiveChild child([&] {
                        if (write_attribute(procs, "0") < 0)
                                _exit(EXIT_FAILURE);
                        burn_cpu(200);
                        void *p = mmap(nullptr, kTouched, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                        if (p == MAP_FAILED)
                                _exit(EXIT_FAILURE);
                        // The mapping alone takes no memory. Writing to its pages makes the kernel
                        // allocate and charge them.
                        memset(p, 1, kTouched);
                });
                // Read while the child is still there: its exit would bring the task count to 0
                // and give its anonymous memory back.
                EXPECT_EQ(unit_get_tasks_current(u, &v), 0);
                EXPECT_EQ(v, 1u);
                EXPECT_EQ(unit_get_cpu_usage(u, &cpu), 0);
                // 150 ms of the 200 burnt, in nanoseconds, which leaves a margin for accounting
                // differences.
                EXPECT_GE(cpu, 150 * USEC_PER_MSEC * NSEC_PER_USEC);
                EXPECT_EQ(unit_get_memory_current(u, &v), 0);
                EXPECT_GE(v, kTouched);
                EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &peak), 0);
                EXPECT_GE(peak, kTouched);
                // No block device is written: io.stat has no line, every sum is 0.
                EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_WRITE_BYTES, &v), 0);
                EXPECT_EQ(v, 0u);
                // The child has to be gone before pruning, as the kernel does not remove a cgroup
                // that holds a live process.
                child.reap();
        }
        EXPECT_EQ(unit_get_cpu_usage(u, &cpu), 0);

        // Pruned: CPU time and the peak are the ones read at pruning; what is in use is no more known.
        unit_prune_cgroup(u);
        // The runtime object outlives the pruning and only loses its path, so crt stays usable
        // below.
        ASSERT_EQ(crt->cgroup_path, nullptr);
        nsec_t after = 0;
        EXPECT_EQ(unit_get_cpu_usage(u, &after), 0);
        EXPECT_GE(after, cpu);
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), 0);
        EXPECT_GE(v, peak);
        EXPECT_EQ(unit_get_memory_current(u, &v), -ENODATA);
        EXPECT_EQ(unit_get_tasks_current(u, &v), -ENODATA);

        // A new cgroup starts its counter at 0: below the old base the usage is 0.
        crt->cpu_usage_base = after + NSEC_PER_SEC;
        ASSERT_EQ(unit_realize_cgroup(u), 0);
        EXPECT_EQ(unit_get_cpu_usage(u, &cpu), 0);
        // The counters are unsigned: subtracting the larger base without a check would wrap round
        // to a huge usage.
        EXPECT_EQ(cpu, 0u);
}

// Direct I/O on a loop disk from the unit's cgroup shows in io.stat, as totals over the devices.
TEST_F(AccountingInGuest, BlockIoOnALoopDisk) {
        CGroupContext *c = add("io.service", "-.slice");
        c->io_accounting = true;
        Unit *u = unit("io.service");
        ASSERT_EQ(unit_realize_cgroup(u), 0);
        std::string procs = cgroup_fs_root + unit_get_cgroup_runtime(u)->cgroup_path + "/cgroup.procs";

        constexpr size_t kChunk = 1u << 20;
        char backing[] = "/tmp/vx-io-disk-XXXXXX";
        int bfd = mkstemp(backing);
        ASSERT_GE(bfd, 0) << strerror(errno);
        ASSERT_EQ(ftruncate(bfd, 16 * kChunk), 0);
        OwnedLoopDevice d;
        ASSERT_EQ(loop_device_make(bfd, O_RDWR, 0, UINT64_MAX, 0, 0, LOCK_UN, d.put()), 0);
        // The loop device keeps its own reference to the file, so descriptor and name can go while
        // the disk stays usable.
        close(bfd);
        unlink(backing);

        // An empty string means that the child got to its end.
        EXPECT_EQ(vxtest::in_fork([&]() -> std::string {
                          FORK_CHECK(write_attribute(procs, "0") == 0);
                          // O_DIRECT bypasses the page cache: the transfers are issued by this
                          // process, within its cgroup, and the read back reaches the device
                          // instead of cached pages.
                          int fd = open(d->node, O_RDWR | O_DIRECT | O_CLOEXEC);
                          FORK_CHECK(fd >= 0);
                          void *p = nullptr;
                          // Direct I/O needs an aligned buffer, which plain malloc() does not
                          // promise.
                          FORK_CHECK(posix_memalign(&p, 4096, kChunk) == 0);
                          std::unique_ptr<void, decltype(&free)> owned(p, free);
                          char *buf = static_cast<char *>(p);
                          memset(buf, 0x5a, kChunk);
                          for (int i = 0; i < 4; i++)
                                  FORK_CHECK(pwrite(fd, buf, kChunk, off_t(i) * kChunk) == ssize_t(kChunk));
                          FORK_CHECK(pread(fd, buf, kChunk, 0) == ssize_t(kChunk));
                          FORK_CHECK(fsync(fd) == 0);
                          return "";
                  }),
                  "");

        uint64_t v = 0;
        EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_WRITE_BYTES, &v), 0);
        EXPECT_GE(v, 4 * kChunk);
        EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_BYTES, &v), 0);
        EXPECT_GE(v, kChunk);
        EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_WRITE_OPERATIONS, &v), 0);
        // The kernel may split or merge requests, so the number of operations is not fixed by the
        // four writes.
        EXPECT_GT(v, 0u);
}

TEST_F(AccountingInGuest, MemoryAvailableAndLimits) {
        // The slice's 512 MiB is tighter than the service's own 1 GiB, so the parent has to decide
        // the results below.
        add("s.slice", "-.slice")->memory_high = 512ull << 20;
        CGroupContext *sc = unit_get_cgroup_context(unit("s.slice"));
        sc->memory_accounting = true;
        CGroupContext *c = add("a.service", "s.slice");
        c->memory_accounting = true;
        c->memory_max = 1ull << 30;
        Unit *u = unit("a.service");
        ASSERT_EQ(unit_realize_cgroup(u), 0);
        uint64_t v = 0, used = 0;
        EXPECT_EQ(unit_get_effective_limit(u, CGROUP_LIMIT_MEMORY_HIGH, &v), 0);
        // On a guest with less than 512 MiB of memory, the physical size is the limit instead.
        EXPECT_EQ(v, std::min<uint64_t>(512ull << 20, physical_memory()));
        EXPECT_EQ(unit_get_memory_current(unit("s.slice"), &used), 0);
        EXPECT_EQ(unit_get_memory_available(u, &v), 0);
        // With 4 MiB used in the slice, at most 508 MiB may be reported as available to the
        // service.
        EXPECT_LE(v, (512ull << 20) - used);
        EXPECT_GT(v, 0u);
}

// A manager whose root is the machine's own: the root slice answers from /proc.
TEST(AccountingHostRoot, RootSliceReadsProc) {
        vxtest::ContextUnitType slices{UNIT_SLICE};
        // The cgroup may exist already, which is as good as creating it.
        ASSERT_EQ(mkdir((cgroup_fs_root + "/init.scope").c_str(), 0755) == 0 || errno == EEXIST, true);
        // The test process moves there before the manager is created and goes back to the root
        // after it is freed.
        ASSERT_EQ(write_attribute(cgroup_fs_root + "/init.scope/cgroup.procs", "0"), 0);
        ASSERT_GE(cg_unified_cached(true), 0);
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
        vxtest::ContextUnit *r = vxtest::make_context_unit(m, "-.slice");
        ASSERT_NE(r, nullptr);
        r->meta.load_state = UNIT_LOADED;
        r->cgroup.cpu_accounting = r->cgroup.memory_accounting = r->cgroup.tasks_accounting = true;
        Unit *u = &r->meta;
        ASSERT_TRUE(manager_owns_host_root_cgroup(m));
        // The path is only picked, not realized: the machine's root cgroup exists already.
        ASSERT_GE(unit_pick_cgroup_path(u), 0);
        ASSERT_TRUE(unit_has_host_root_cgroup(u));
        uint64_t v = 0;
        EXPECT_EQ(unit_get_tasks_current(u, &v), 0);
        // The test process itself is at least one task.
        EXPECT_GE(v, 1u);
        EXPECT_EQ(unit_get_memory_current(u, &v), 0);
        EXPECT_GT(v, 0u);
        EXPECT_EQ(unit_get_cpu_usage(u, &v), 0);
        EXPECT_GT(v, 0u);
        // The root slice has no peak to report, and no io figures either: both calls answer
        // -ENODATA instead of 0.
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), -ENODATA);
        uint64_t io[_CGROUP_IO_ACCOUNTING_METRIC_MAX];
        EXPECT_EQ(unit_get_io_accounting_raw(u, unit_get_cgroup_runtime(u), io), -ENODATA);
        manager_free(m);
        (void) write_attribute(cgroup_fs_root + "/cgroup.procs", "0");
}

} // namespace
