// Swap units on the guest's kernel: a swap file on a loop-mounted ext2 (tmpfs cannot hold one), started
// and stopped through jobs with the real swapon and swapoff as control processes, a swapon that fails on
// a file with no swap signature, one that ended while the state was handed over, and a swapoff made behind
// the manager's back.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bus-error.h"
#include "bus-settings.h"
#include "cgroup.h"
#include "cgroup-guest.h"
#include "event-run.h"
#include "fdset.h"
#include "files.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "swap.h"
#include "unit.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::read_file;
using vxtest::write_file;

// A file of size bytes of zeros, written out so that it has no holes (swapon refuses those).
void write_zeros(const std::string &path, size_t size) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        std::vector<char> block(1 << 20);
        for (size_t done = 0; done < size; done += block.size())
                ASSERT_EQ(write(fd, block.data(), block.size()), (ssize_t) block.size());
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
}

// Whether the kernel's table lists path.
bool listed(const std::string &path) {
        return read_file("/proc/swaps").find(path + " ") != std::string::npos;
}

class VmSwap : public vxtest::ScratchCgroupManagerTest {
      protected:
        VmSwap() : ScratchCgroupManagerTest("/vx-swap-") {}

        std::string units = "/tmp/swap-units";
        std::string log;

        static void SetUpTestSuite() {
                ASSERT_EQ(system("mkdir -p /tmp/sw && truncate -s 48M /tmp/sw.img && dev=$(losetup -f)"
                                 " && losetup $dev /tmp/sw.img && mke2fs -q $dev >/dev/null && mount -t ext4 $dev "
                                 "/tmp/sw"),
                          0);
                write_zeros("/tmp/sw/swapfile", 16 << 20);
                ASSERT_EQ(system("/sbin/mkswap /tmp/sw/swapfile >/dev/null"), 0);
                write_zeros("/tmp/sw/notswap", 1 << 20);
        }

        void SetUp() override {
                std::filesystem::create_directories(units);
                ASSERT_EQ(setenv("VEXMORA_EXECUTOR_PATH", VX_VM_EXECUTOR_PROGRAM, 1), 0);
                std::string dir = vxtest::cgroup_fs_root + scratch;
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
                ASSERT_EQ(mkdir((dir + "/init.scope").c_str(), 0755), 0);
                ASSERT_EQ(vxtest::write_attribute(dir + "/init.scope/cgroup.procs", "0"), 0);
                ASSERT_GE(cg_unified_cached(true), 0);
                // Signals, cgroups and the SIGCHLD source, without generators or the bus.
                constexpr auto flags = MANAGER_TEST_RUN_GENERATORS;
                int r = -1;
                call([&] { r = manager_new(RUNTIME_SCOPE_SYSTEM, flags, &m); });
                ASSERT_EQ(r, 0) << log;
                m->test_run = ManagerTestRunFlags(0);
                ASSERT_EQ(manager_setup_notify(m), 0);
                m->test_run = flags;
                ASSERT_EQ(vxtest::set_unit_search_path(m, units), 0);
                ASSERT_TRUE(swap_supported());
                call([&] { swap_enumerate(m); });
                ASSERT_NE(m->proc_swaps, nullptr);
        }

        void call(const std::function<void()> &fn) { log += vxtest::capture_log(fn); }

        Swap *load(const std::string &what, const std::string &lines = "") {
                std::string name = std::string("tmp-sw-") + what.substr(what.rfind('/') + 1) + ".swap";
                write_file(units + "/" + name, "[Unit]\nDefaultDependencies=no\n[Swap]\nWhat=" + what + "\n" + lines);
                Unit *u = nullptr;
                call([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, name.c_str(), nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                EXPECT_TRUE(u && u->load_state == UNIT_LOADED) << log;
                return u && u->load_state == UNIT_LOADED ? reinterpret_cast<Swap *>(u) : nullptr;
        }

        int job(Swap *s, JobType type) {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = 0;
                call([&] {
                        r = manager_add_job_full(m, type, &s->meta, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                                 &error, nullptr);
                });
                return r;
        }

        // Runs the loop until s is in state with no job left.
        void run_until(Swap *s, SwapState state) {
                call([&] {
                        vxtest::run_event_until(
                                m->event_loop, [&] { return s->state == state && !s->meta.job; }, 60 * USEC_PER_SEC);
                });
                EXPECT_EQ(s->state, state) << log;
        }

        // The "a -> b" of each state change of s, in order.
        std::vector<std::string> changes(const Swap *s) const {
                std::vector<std::string> out;
                std::string prefix = std::string(s->meta.id) + ": Changed ";
                for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos;) {
                        at += prefix.size();
                        out.push_back(log.substr(at, log.find('\n', at) - at));
                }
                return out;
        }
};

TEST_F(VmSwap, StartStopAndSwapoffFromOutside) {
        Swap *s = load("/tmp/sw/swapfile");
        ASSERT_NE(s, nullptr);

        ASSERT_EQ(job(s, JOB_START), 0) << log;
        run_until(s, SWAP_ACTIVE);
        EXPECT_EQ(s->result, SWAP_SUCCESS);
        EXPECT_TRUE(listed("/tmp/sw/swapfile"));
        // swapon lists the area before it exits: the table's change comes first.
        EXPECT_EQ(changes(s), (std::vector<std::string>{"dead -> activating", "activating -> activating-done",
                                                        "activating-done -> active"}));

        ASSERT_EQ(job(s, JOB_STOP), 0) << log;
        run_until(s, SWAP_DEAD);
        EXPECT_EQ(s->result, SWAP_SUCCESS);
        EXPECT_FALSE(listed("/tmp/sw/swapfile"));
        EXPECT_EQ(changes(s).at(3), "active -> deactivating");

        // Someone else turns it off: the table's change alone takes the unit to dead, with no failure.
        ASSERT_EQ(job(s, JOB_START), 0) << log;
        run_until(s, SWAP_ACTIVE);
        ASSERT_EQ(swapoff("/tmp/sw/swapfile"), 0) << strerror(errno);
        run_until(s, SWAP_DEAD);
        EXPECT_EQ(s->result, SWAP_SUCCESS);
        EXPECT_EQ(changes(s).back(), "active -> dead");
}

TEST_F(VmSwap, SwaponOnAFileWithoutSignatureFails) {
        Swap *s = load("/tmp/sw/notswap");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(job(s, JOB_START), 0) << log;
        run_until(s, SWAP_FAILED);
        EXPECT_EQ(s->result, SWAP_FAILURE_EXIT_CODE);
        EXPECT_EQ(unit_active_state(&s->meta), UNIT_FAILED);
        EXPECT_FALSE(listed("/tmp/sw/notswap"));
}

// A swapon that ran when the state was handed over and ended before the next manager looked: the unit
// comes back activating with its deadline all the same, and the time-out takes it out of there.
TEST_F(VmSwap, ReexecutionAfterSwaponEndedKeepsTheDeadline) {
        Swap *s = load("/tmp/sw/notswap", "TimeoutSec=2s\n");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(job(s, JOB_START), 0) << log;
        call([&] {
                vxtest::run_event_until(
                        m->event_loop, [&] { return pidref_is_set(&s->control_pid); }, 60 * USEC_PER_SEC);
        });
        ASSERT_EQ(s->state, SWAP_ACTIVATING) << log;

        OwnedFDSet fds{fdset_new()};
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(swap_serialize(&s->meta, f, fds.get()), 0);
        fclose(f);
        std::string text(buf, size);
        free(buf);
        pid_t pid = s->control_pid.pid;
        ASSERT_NE(text.find("control-pid=" + std::to_string(pid) + "\n"), std::string::npos) << text;

        // swapon fails on the file and is reaped here: the next manager never hears of its exit.
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        // What the next manager starts from: the unit dead, nothing watched.
        unit_unwatch_pidref_done(&s->meta, &s->control_pid);
        s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
        s->control_command = nullptr;
        s->control_command_id = _SWAP_EXEC_COMMAND_INVALID;
        s->state = SWAP_DEAD;
        s->deserialized_state = SWAP_DEAD;
        call([&] {
                for (size_t at = 0; at < text.size();) {
                        size_t eq = text.find('=', at), nl = text.find('\n', at);
                        std::string key = text.substr(at, eq - at), value = text.substr(eq + 1, nl - eq - 1);
                        EXPECT_EQ(swap_deserialize_item(&s->meta, key.c_str(), value.c_str(), fds.get()), 0);
                        at = nl + 1;
                }
                ASSERT_EQ(swap_coldplug(&s->meta), 0);
        });
        EXPECT_EQ(s->state, SWAP_ACTIVATING);
        usec_t t = 0;
        EXPECT_EQ(swap_get_timeout(&s->meta, &t), 1);
        run_until(s, SWAP_FAILED);
        EXPECT_EQ(s->result, SWAP_FAILURE_TIMEOUT);
        EXPECT_NE(log.find("Activation timed out. Stopping."), std::string::npos) << log;
}

// Over the bus an active swap takes resource control, realized in its cgroup at once, and none of its own
// settings.
TEST_F(VmSwap, TakesOnlyResourceControlOverTheBus) {
        ASSERT_EQ(vxtest::write_attribute(vxtest::cgroup_fs_root + scratch + "/cgroup.subtree_control", "+memory"), 0);
        Swap *s = load("/tmp/sw/swapfile");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(job(s, JOB_START), 0) << log;
        run_until(s, SWAP_ACTIVE);

        for (const char *name : {"What", "Options"}) {
                OwnedBusMessage refused = vxtest::array_of({vxtest::str(name, "/tmp/sw/notswap")});
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                call([&] { EXPECT_LT(bus_unit_set_properties(&s->meta, refused.get(), UNIT_RUNTIME, true, &e), 0); });
                EXPECT_STREQ(e.name, BUS_ERROR_PROPERTY_READ_ONLY) << name;
        }
        EXPECT_STREQ(s->what, "/tmp/sw/swapfile");

        OwnedBusMessage taken = vxtest::array_of({vxtest::u64("MemoryMax", 8 << 20)});
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        int r = -1;
        call([&] { r = bus_unit_set_properties(&s->meta, taken.get(), UNIT_RUNTIME, true, &e); });
        ASSERT_EQ(r, 1) << e.message << log;
        const CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
        ASSERT_TRUE(crt && crt->cgroup_path) << log;
        EXPECT_EQ(vxtest::read_or_none(vxtest::cgroup_fs_root + crt->cgroup_path + "/memory.max"), "8388608\n") << log;

        ASSERT_EQ(job(s, JOB_STOP), 0) << log;
        run_until(s, SWAP_DEAD);
}

} // namespace
