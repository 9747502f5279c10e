// Timers on a real manager in a cgroup sandbox: an elapse starts a real oneshot service through the
// executor, which sees what triggered it, and a persistent timer stamps its trigger time on the sandbox's
// own /var/lib.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bus-error.h"
#include "cgroup-sandbox.h"
#include "service-machine.h"
#include "timer.h"
#include "virt.h"

namespace {

TEST(TimerRun, ElapseStartsTheServiceWithWhatTriggeredIt) {
        vxtest::run_in_cgroup_sandbox([] {
                // The stamp goes to /var/lib: a private one.
                ASSERT_EQ(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
                vxtest::ServiceMachine mc{VX_EXECUTOR_PATH};
                std::string env = mc.scratch / "env";
                Service *s = mc.load("t.service", "Type=oneshot\nExecStart=/bin/sh -c 'env > " + env + ".new && mv " +
                                                          env + ".new " + env + "'\n");
                ASSERT_NE(s, nullptr);
                vxtest::write_file(mc.dir + "/t.timer",
                                   "[Unit]\nDefaultDependencies=no\n"
                                   "[Timer]\nOnActiveSec=100ms\nAccuracySec=1ms\nPersistent=yes\n");
                Unit *u = nullptr;
                mc.call([&] {
                        ASSERT_GE(manager_load_unit_prepare(mc.m, "t.timer", nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(mc.m);
                });
                ASSERT_NE(u, nullptr);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                Timer *t = reinterpret_cast<Timer *>(u);

                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                mc.call([&] {
                        ASSERT_EQ(manager_add_job_full(mc.m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                                       &error, nullptr),
                                  0);
                });
                std::string stamp = "/var/lib/vexmora/timers/stamp-t.timer";
                mc.run_until([&] { return t->state == TIMER_WAITING; });
                ASSERT_EQ(t->state, TIMER_WAITING) << mc.log;
                EXPECT_TRUE(std::filesystem::exists(stamp));

                // The elapse queued the service's start, whose process wrote down its environment.
                mc.run_until([&] { return std::filesystem::exists(env); });
                ASSERT_TRUE(std::filesystem::exists(env)) << mc.log;
                EXPECT_EQ(t->state, TIMER_RUNNING) << mc.log;
                std::string seen = vxtest::read_file(env);
                EXPECT_NE(seen.find("TRIGGER_UNIT=t.timer\n"), std::string::npos) << seen;
                EXPECT_NE(seen.find("TRIGGER_TIMER_REALTIME_USEC=" + std::to_string(t->last_trigger.realtime) + "\n"),
                          std::string::npos)
                        << seen;
                EXPECT_NE(seen.find("TRIGGER_TIMER_MONOTONIC_USEC=" + std::to_string(t->last_trigger.monotonic) + "\n"),
                          std::string::npos)
                        << seen;
                struct stat st;
                ASSERT_EQ(stat(stamp.c_str(), &st), 0);
                EXPECT_EQ(timespec_load(&st.st_mtim), t->last_trigger.realtime);
                ASSERT_EQ(umount2("/var/lib", MNT_DETACH), 0);
        });
}

// In a container the boot is the container's: OnBootSec= counts from the manager's start there.
TEST(TimerRun, BootSpanInAContainerCountsFromTheManagersStart) {
        vxtest::run_in_cgroup_sandbox([] {
                // The sandbox's PID 1 says what a container manager would.
                ASSERT_EQ(setenv("container", "vxtest", 1), 0);
                ASSERT_GT(detect_container(), VIRTUALIZATION_NONE);
                vxtest::ServiceMachine mc{VX_EXECUTOR_PATH};
                ASSERT_NE(mc.load("b.service", "ExecStart=/bin/true\n"), nullptr);
                vxtest::write_file(mc.dir + "/b.timer", "[Unit]\nDefaultDependencies=no\n[Timer]\nOnBootSec=1h\n");
                Unit *u = nullptr;
                mc.call([&] {
                        ASSERT_GE(manager_load_unit_prepare(mc.m, "b.timer", nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(mc.m);
                });
                ASSERT_NE(u, nullptr);
                Timer *t = reinterpret_cast<Timer *>(u);
                // The main program stamps its start; in a container the boot's stamps are not its own.
                dual_timestamp_now(&mc.m->timestamps[MANAGER_TIMESTAMP_USERSPACE]);
                usec_t started = mc.m->timestamps[MANAGER_TIMESTAMP_USERSPACE].monotonic;
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                mc.call([&] {
                        ASSERT_EQ(manager_add_job_full(mc.m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                                       &error, nullptr),
                                  0);
                });
                mc.run_until([&] { return t->state == TIMER_WAITING; });
                EXPECT_EQ(t->next_elapse_monotonic_or_boottime, started + 3600 * USEC_PER_SEC) << mc.log;
        });
}

} // namespace
