// BusName= on a real manager: the owner changes the manager's name watch reports, and what they do to
// a running service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "service-machine.h"
#include "service.h"
#include "string-util.h"

namespace {

using Strings = std::vector<std::string>;

// The owner changes come as the manager's watch reports them; the service's process is a real one.
TEST(ServiceBusName, DbusServiceIsUpWhileItsNameIsOwned) {
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ServiceMachine mc(VX_EXECUTOR_PATH);
                // Type= and BusName= set after loading, so that no bus socket unit is asked for.
                Service *s = mc.load("d.service", "ExecStart=/bin/sleep 1000\nExecStartPost=/bin/true\n");
                ASSERT_NE(s, nullptr);
                s->type = SERVICE_DBUS;
                ASSERT_EQ(free_and_strdup(&s->bus_name, "org.vxtest.Named"), 1);
                ASSERT_NE(s, nullptr);
                EXPECT_GE(mc.job(s, JOB_START), 0) << mc.log;
                mc.run_until_state(s, SERVICE_START);
                mc.call([&] { service_bus_name_owner_change(&s->meta, ":1.7"); });
                mc.run_until_state(s, SERVICE_RUNNING);
                EXPECT_TRUE(s->bus_name_good);
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "start-post", "running"})) << mc.log;
                EXPECT_NE(mc.log.find("D-Bus name org.vxtest.Named now owned by :1.7"), std::string::npos);
                // Regained while running: still up.
                mc.call([&] { service_bus_name_owner_change(&s->meta, ":1.8"); });
                EXPECT_EQ(s->state, SERVICE_RUNNING);

                mc.call([&] { service_bus_name_owner_change(&s->meta, nullptr); });
                mc.run_until_state(s, SERVICE_DEAD);
                EXPECT_FALSE(s->bus_name_good);
                EXPECT_NE(mc.log.find("D-Bus name org.vxtest.Named now not owned by anyone."), std::string::npos);
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "start-post", "running", "stop-sigterm", "dead"}))
                        << mc.log;
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
        });
}

// Another type asks the bus for the owner's PID only while it knows no main process.
TEST(ServiceBusName, OwnerIsLookedUpOnlyWhenNoMainProcessIsKnown) {
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ServiceMachine mc(VX_EXECUTOR_PATH);
                Service *s = mc.load("s.service", "ExecStart=/bin/sleep 1000\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(free_and_strdup(&s->bus_name, "org.vxtest.Simple"), 1);
                EXPECT_GE(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_RUNNING);

                mc.call([&] { service_bus_name_owner_change(&s->meta, ":1.4"); });
                EXPECT_TRUE(s->bus_name_good);
                EXPECT_EQ(mc.log.find("owner PID"), std::string::npos) << mc.log;

                // Without a main process the owner is asked for; here there is no bus to ask.
                mc.call([&] {
                        s->main_pid_known = false;
                        service_unwatch_main_pid(s);
                        service_bus_name_owner_change(&s->meta, ":1.4");
                });
                EXPECT_NE(mc.log.find("Failed to request owner PID of service name, ignoring"), std::string::npos)
                        << mc.log;
                EXPECT_EQ(s->bus_name_pid_lookup_slot, nullptr);
        });
}

} // namespace
