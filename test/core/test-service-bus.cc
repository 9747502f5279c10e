// The Service interface as a client reads it on the manager's private socket: the values computed from the
// service's state, the exit-status sets, the hidden members, and a user manager's refusal of live mounts.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bitmap.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "service.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit.h"

namespace {

// Runs a user-scope manager inside the test process, loads one unit file from a temporary
// directory and reads the unit's properties back through a client command on the manager's private
// socket. The client runs while the manager's event loop is being served, since the manager has to
// answer the request that the client is waiting for. The properties are read once as loaded, then
// fields of the Service are written directly and the properties are read again, so the second
// reading shows values worked out at the time of the request. The environment variable and the
// unit file have to be in place before the manager and the unit are created from them.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

TEST(ServiceBus, PropertiesAsClientsReadThem) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        // SIGALRM ends the process after 120 seconds, so a client or loop that never finishes
        // cannot hang the run; alarm(0) at the end cancels it.
        alarm(120);
        vxtest::TempDir dir{"service-bus-get"};
        // Has to precede manager_new() and bus_init_private(): the client looks for the socket at
        // vexmora/private below this directory.
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        EXPECT_EQ(mkdir((dir / "units").c_str(), 0755), 0);
        vxtest::write_file(dir / "units/x.service",
                           "[Service]\nExecStart=/bin/true\nTimeoutStopSec=7\nSuccessExitStatus=9 3 USR1 HUP\n"
                           "NotifyAccess=main\nPermissionsStartOnly=yes\nRestart=on-failure\n");
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kTestRun, &m), 0);
        ASSERT_EQ(vxtest::set_unit_search_path(m, dir / "units", RUNTIME_SCOPE_USER), 0);
        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(m, "x.service", nullptr, nullptr, &u), 0);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        Service *s = SERVICE(u);
        ASSERT_EQ(bus_init_private(m), 0);
        // The dot of x.service is written _2e, its ASCII code in hexadecimal, because an element
        // of a D-Bus object path may hold only letters, digits and underscores.
        auto client = [&](const std::string &args) {
                return vxtest::run_while_serving(m->event_loop, vxtest::manager_bus_client() +
                                                                        " unix:path=" + dir / "vexmora/private" +
                                                                        " /org/freedesktop/vexmora1/unit/x_2eservice "
                                                                        "org.freedesktop.DBus.Properties " +
                                                                        args);
        };
        auto get_all = [&] { return client("GetAll s:org.freedesktop.vexmora1.Service"); };
        // Searches the printed reply for fragments, so the order in which the properties arrive
        // does not matter.
        auto expect_in = [](const std::string &all, std::initializer_list<const char *> wants) {
                for (const char *want : wants)
                        EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
        };

        std::string all = get_all();
        // Fatal, because the checks for absent names further down would also pass on an error
        // reply.
        ASSERT_EQ(all.rfind("reply ", 0), 0u) << all;
        // Statuses then signals, each ascending; the abort time-out is the stop time-out while unset.
        expect_in(all, {"\"SuccessExitStatus\": [[3, 9], [1, 10]]", "\"TimeoutAbortUSec\": 7000000",
                        "\"TimeoutStopUSec\": 7000000", "\"NotifyAccess\": \"main\"", "\"Restart\": \"on-failure\"",
                        "\"NFileDescriptorStore\": 0", "\"MainPID\": 0", "\"ExtraFileDescriptorNames\": []",
                        "\"Result\": \"success\"", "\"ExecStart\": [[\"/bin/true\", [\"/bin/true\"], false, "});
        // Hidden members answer Get only.
        EXPECT_EQ(all.find("PermissionsStartOnly"), std::string::npos);
        EXPECT_EQ(all.find("StartLimitBurst"), std::string::npos);
        EXPECT_EQ(client("Get s:org.freedesktop.vexmora1.Service s:PermissionsStartOnly").substr(0, 6), "reply ");
        EXPECT_NE(client("Get s:org.freedesktop.vexmora1.Service s:PermissionsStartOnly").find(" true\n"),
                  std::string::npos);

        // The run-time overrides win; a count past 32 bits is clamped.
        s->timeout_abort_usec = 5;
        // The flag is what makes the 5 count: while it was unset, the reply gave the stop
        // time-out's 7000000.
        s->timeout_abort_set = true;
        s->notify_access_override = NOTIFY_ALL;
        s->watchdog_override_enable = true;
        s->watchdog_override_usec = 42;
        // One more than 32 bits can hold: the reply shows 4294967295, where plain truncation would
        // show 0.
        s->n_fd_store = size_t{1} << 32;
        s->reload_result = SERVICE_FAILURE_TIMEOUT;
        all = get_all();
        expect_in(all, {"\"TimeoutAbortUSec\": 5", "\"NotifyAccess\": \"all\"", "\"WatchdogUSec\": 42",
                        "\"NFileDescriptorStore\": 4294967295", "\"ReloadResult\": \"timeout\""});
        // The count was made up and no stored descriptors stand behind it, so it returns to zero
        // before the manager is freed.
        s->n_fd_store = 0;

        // Only the system manager mounts into a service's namespace.
        std::string out = vxtest::run_while_serving(
                m->event_loop, vxtest::manager_bus_client() + " unix:path=" + dir / "vexmora/private" +
                                       " /org/freedesktop/vexmora1/unit/x_2eservice org.freedesktop.vexmora1.Service "
                                       "BindMount s:/srv s: b:0 b:0");
        // The service was never started either, yet the answer names the kind of manager.
        EXPECT_EQ(out, "error org.freedesktop.DBus.Error.NotSupported Adding bind mounts at runtime is only supported "
                       "by system manager\n");
        manager_free(m);
        alarm(0);
}

} // namespace
