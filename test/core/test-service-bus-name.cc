// BusName= on a real manager against a real bus: a private dbus-daemon on the sandbox's system bus
// socket, and services whose processes take and give up their names there.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>
#include <memory>
#include <filesystem>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "hashmap.h"
#include "missing-peer.h"
#include "service-machine.h"
#include "service.h"
#include "string-util.h"

namespace {

using Strings = std::vector<std::string>;

// Takes the name argv[1] on the system bus once the file argv[3].take exists, then writes its PID to
// argv[2]; SIGUSR1 gives the name up and the process stays. With argv[4], a child does all that while
// the process itself exits once argv[3].leave exists, as a daemon that forks does.
constexpr const char *kOwner = R"(import os
import signal
import sys
import time


def wait_for(path):
    while not os.path.exists(path):
        time.sleep(0.01)


gate = sys.argv[3]
if len(sys.argv) > 4 and os.fork() > 0:
    wait_for(gate + ".leave")
    sys.exit(0)

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
name = sys.argv[1]
wait_for(gate + ".take")
assert bus.request_name(name) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])


def give_up():
    bus.release_name(name)
    return True


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, give_up)
GLib.MainLoop().run()
)";

// A manager of a test run counts the bus broker as never running, so every unit state change drops its
// API bus (manager_recheck_dbus). The name watch is therefore installed on a connection of the test's
// own, as the bus set-up does for every watched name once it connects; lend_api_bus() gives the manager
// a second connection for its lookups, which lasts until the next state change.
struct BusMachine {
        vxtest::ServiceMachine mc{VX_EXECUTOR_PATH};
        std::unique_ptr<vxtest::DbusBroker> broker;
        Owned<vx_bus, vx_bus_flush_close_unref> watch;
        std::string owner = mc.scratch / "owner.py";

        BusMachine() {
                // Where the system bus is expected, in the sandbox's own /run.
                std::filesystem::create_directories("/run/dbus");
                broker = std::make_unique<vxtest::DbusBroker>(mc.scratch.path(), "/run/dbus/system_bus_socket");
                const char *unique = nullptr;
                EXPECT_EQ(broker->connect_client(watch.put(), mc.m->event_loop, &unique), 0);
                vxtest::write_file(owner, kOwner);
        }
        // Installs the NameOwnerChanged match and the GetNameOwner query of the unit's name and waits for
        // the query's answer.
        void watch_name(Service *s) {
                mc.call([&] { EXPECT_EQ(unit_install_bus_match(&s->meta, watch.get(), s->bus_name), 0); });
                mc.run_until([&] { return s->meta.get_name_owner_slot == nullptr; });
        }
        void lend_api_bus() {
                const char *unique = nullptr;
                EXPECT_EQ(mc.m->api_bus, nullptr);
                EXPECT_EQ(broker->connect_client(&mc.m->api_bus, mc.m->event_loop, &unique), 0);
        }
        // The ExecStart= line of an owner of name whose files are base.pid, base.take and base.leave.
        std::string exec_owner(const char *name, const std::string &base, bool forks = false) const {
                return "ExecStart=/usr/bin/python3 " + owner + " " + name + " " + base + ".pid " + base +
                       (forks ? " fork" : "") + "\n";
        }
        // Lets the owner take its name and returns its PID once it has.
        pid_t take(const std::string &base) {
                vxtest::write_file(base + ".take", "");
                std::string pid_file = base + ".pid";
                mc.run_until([&] { return std::filesystem::exists(pid_file); }, 30 * USEC_PER_SEC);
                return std::stoi(vxtest::read_file(pid_file));
        }
};

bool have_bus() {
        return vxtest::DbusBroker::available() && access("/usr/bin/python3", X_OK) == 0;
}

TEST(ServiceBusName, DbusServiceIsUpWhileItsNameIsOwned) {
        if (!have_bus())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or python3 is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                BusMachine b;
                vxtest::ServiceMachine &mc = b.mc;
                std::string base = mc.scratch / "d";
                // Type=dbus set after loading, so that no bus socket unit is asked for; BusName= is watched
                // at load.
                Service *s = mc.load("d.service", "Type=simple\nBusName=org.vxtest.Named\n" +
                                                          b.exec_owner("org.vxtest.Named", base) +
                                                          "ExecStartPost=/bin/true\n");
                ASSERT_NE(s, nullptr);
                s->type = SERVICE_DBUS;
                EXPECT_EQ(hashmap_get(mc.m->watch_bus, "org.vxtest.Named"), &s->meta);
                // The first answer is the name's current owner: none yet.
                b.watch_name(s);
                EXPECT_NE(mc.log.find("Watching D-Bus name 'org.vxtest.Named'."), std::string::npos) << mc.log;
                EXPECT_NE(mc.log.find("D-Bus name org.vxtest.Named now not owned by anyone."), std::string::npos)
                        << mc.log;

                EXPECT_GE(mc.job(s, JOB_START), 0) << mc.log;
                mc.run_until_state(s, SERVICE_START);
                pid_t owner = b.take(base);
                mc.run_until_state(s, SERVICE_RUNNING, 30 * USEC_PER_SEC);
                EXPECT_TRUE(s->bus_name_good);
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "start-post", "running"})) << mc.log;
                EXPECT_NE(mc.log.find("D-Bus name org.vxtest.Named now owned by :1."), std::string::npos) << mc.log;
                EXPECT_EQ(s->main_pid.pid, owner);
                // Type=dbus knows its main process from the fork and asks the bus nothing.
                EXPECT_EQ(mc.log.find("is now owned by process"), std::string::npos) << mc.log;

                // The name goes while the process stays: running decides, and the service stops.
                size_t at = mc.log.size();
                ASSERT_EQ(kill(owner, SIGUSR1), 0);
                mc.run_until_state(s, SERVICE_DEAD, 30 * USEC_PER_SEC);
                EXPECT_FALSE(s->bus_name_good);
                EXPECT_NE(mc.log.find("D-Bus name org.vxtest.Named now not owned by anyone.", at), std::string::npos)
                        << mc.log;
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "start-post", "running", "stop-sigterm", "dead"}))
                        << mc.log;
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
        });
}

// Other types ask the bus for the owner's PID only while they know no main process: a forking daemon
// whose child takes the name while the parent still runs learns its main process from the bus, a simple
// service that owns its name asks nothing.
TEST(ServiceBusName, OwnerIsLookedUpOnlyWhenNoMainProcessIsKnown) {
        if (!have_bus())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or python3 is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                BusMachine b;
                vxtest::ServiceMachine &mc = b.mc;
                const char *asked = "member=GetConnectionUnixProcessID";

                // Both loaded while the manager has no API bus, so that the watches go on the test's own.
                std::string simple_base = mc.scratch / "s", base = mc.scratch / "f";
                Service *simple = mc.load("s.service", "Type=simple\nBusName=org.vxtest.Simple\n" +
                                                               b.exec_owner("org.vxtest.Simple", simple_base));
                Service *forking = mc.load("f.service", "Type=forking\nGuessMainPID=no\nBusName=org.vxtest.Forked\n" +
                                                                b.exec_owner("org.vxtest.Forked", base, true));
                ASSERT_TRUE(simple && forking);
                b.watch_name(simple);
                b.watch_name(forking);

                EXPECT_GE(mc.job(simple, JOB_START), 0);
                mc.run_until_state(simple, SERVICE_RUNNING);
                b.lend_api_bus();
                pid_t owner = b.take(simple_base);
                mc.run_until([&] { return simple->bus_name_good; });
                EXPECT_TRUE(simple->bus_name_good) << mc.log;
                EXPECT_EQ(simple->main_pid.pid, owner);
                EXPECT_EQ(mc.log.find(asked), std::string::npos) << mc.log;
                EXPECT_EQ(mc.log.find("owner PID"), std::string::npos) << mc.log;

                // The service's change to start drops the lent bus; the name comes after a new one is lent.
                EXPECT_GE(mc.job(forking, JOB_START), 0);
                mc.run_until_state(forking, SERVICE_START);
                EXPECT_EQ(mc.m->api_bus, nullptr);
                b.lend_api_bus();
                pid_t child = b.take(base);
                mc.run_until([&] { return pidref_is_set(&forking->main_pid); }, 30 * USEC_PER_SEC);
                EXPECT_EQ(forking->state, SERVICE_START);
                EXPECT_EQ(forking->main_pid.pid, child) << mc.log;
                EXPECT_NE(mc.log.find(asked), std::string::npos) << mc.log;
                EXPECT_NE(mc.log.find("D-Bus name org.vxtest.Forked is now owned by process " + std::to_string(child)),
                          std::string::npos)
                        << mc.log;
                // The parent leaves, and the process the bus named keeps the service up.
                vxtest::write_file(base + ".leave", "");
                mc.run_until_state(forking, SERVICE_RUNNING);
                EXPECT_EQ(forking->main_pid.pid, child);
        });
}

} // namespace
