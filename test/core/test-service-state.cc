// The service state machine on a real manager: start, stop and reload paths with real processes
// started through the executor, what each state keeps, and the states' active states.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "service-machine.h"
#include "service.h"

namespace {

using Strings = std::vector<std::string>;

TEST(ServiceState, ActiveStateOfEverySubState) {
        struct Row {
                ServiceState state;
                const char *name;
                UnitActiveState active, idle;
        };
        const Row rows[] = {
                {SERVICE_DEAD, "dead", UNIT_INACTIVE, UNIT_INACTIVE},
                {SERVICE_CONDITION, "condition", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_START_PRE, "start-pre", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_START, "start", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_START_POST, "start-post", UNIT_ACTIVATING, UNIT_ACTIVE},
                {SERVICE_RUNNING, "running", UNIT_ACTIVE, UNIT_ACTIVE},
                {SERVICE_EXITED, "exited", UNIT_ACTIVE, UNIT_ACTIVE},
                {SERVICE_RELOAD, "reload", UNIT_RELOADING, UNIT_RELOADING},
                {SERVICE_RELOAD_SIGNAL, "reload-signal", UNIT_RELOADING, UNIT_RELOADING},
                {SERVICE_RELOAD_NOTIFY, "reload-notify", UNIT_RELOADING, UNIT_RELOADING},
                {SERVICE_MOUNTING, "mounting", UNIT_REFRESHING, UNIT_REFRESHING},
                {SERVICE_STOP, "stop", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_WATCHDOG, "stop-watchdog", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_SIGTERM, "stop-sigterm", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_SIGKILL, "stop-sigkill", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_STOP_POST, "stop-post", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FINAL_WATCHDOG, "final-watchdog", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FINAL_SIGTERM, "final-sigterm", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FINAL_SIGKILL, "final-sigkill", UNIT_DEACTIVATING, UNIT_DEACTIVATING},
                {SERVICE_FAILED, "failed", UNIT_FAILED, UNIT_FAILED},
                {SERVICE_DEAD_BEFORE_AUTO_RESTART, "dead-before-auto-restart", UNIT_INACTIVE, UNIT_INACTIVE},
                {SERVICE_FAILED_BEFORE_AUTO_RESTART, "failed-before-auto-restart", UNIT_FAILED, UNIT_FAILED},
                {SERVICE_DEAD_RESOURCES_PINNED, "dead-resources-pinned", UNIT_INACTIVE, UNIT_INACTIVE},
                {SERVICE_AUTO_RESTART, "auto-restart", UNIT_ACTIVATING, UNIT_ACTIVATING},
                {SERVICE_AUTO_RESTART_QUEUED, "auto-restart-queued", UNIT_ACTIVATING, UNIT_ACTIVATING},
                {SERVICE_CLEANING, "cleaning", UNIT_MAINTENANCE, UNIT_MAINTENANCE},
        };
        static_assert(std::size(rows) == _SERVICE_STATE_MAX);
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EXPECT_STREQ(service_state_to_string(r.state), r.name);
                EXPECT_EQ(service_state_to_active_state(r.state, false), r.active);
                EXPECT_EQ(service_state_to_active_state(r.state, true), r.idle);
        }
}

// A machine whose units run through the real executor.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}
};

TEST(ServiceState, SimpleGoesFromDeadToRunningAtOnce) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });

                EXPECT_EQ(mc.changes(s), Strings{"dead -> running"}) << mc.log;
                EXPECT_EQ(service_active_state(&s->meta), UNIT_ACTIVE);
                EXPECT_STREQ(service_sub_state_to_string(&s->meta), "running");
                EXPECT_TRUE(pidref_is_set(&s->main_pid));
                EXPECT_TRUE(s->main_pid_known);
                EXPECT_FALSE(s->main_pid_alien);
                EXPECT_EQ(s->main_exec_status.pid, s->main_pid.pid);
                EXPECT_FALSE(pidref_is_set(&s->control_pid));
                usec_t t;
                // No RuntimeMaxSec=: running has no deadline.
                EXPECT_EQ(service_get_timeout(&s->meta, &t), 0);
                EXPECT_EQ(kill(s->main_pid.pid, 0), 0);
        });
}

} // namespace
