// Kill settings on the bus: the lines a transient unit's setter writes and the values it stores, its
// refusals and checking calls, the values the loader reads back after a reload, and the properties as a
// client reads them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bus-error.h"
#include "bus-message.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "exec-bus.h"
#include "files.h"
#include "kill-bus.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "service.h"
#include "signal-util.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit.h"
#include "bus-settings.h"
#include "vx-bus-private.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

using vxtest::unconnected_bus;

// A call holding one basic value of type t, positioned inside its variant as a setter gets it.
template <class T>
OwnedBusMessage value_of(char t, T v) {
        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(unconnected_bus(), m.put(), nullptr, "/", "io.vexmora.Test", "Set"),
                  0);
        const char sig[] = {t, 0};
        EXPECT_GE(vx_bus_message_append(m.get(), "v", sig, v), 0);
        EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        EXPECT_GE(vx_bus_message_enter_container(m.get(), 'v', nullptr), 0);
        return m;
}

struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("kill-bus") {}

        // A service being created, with the command it needs to load (which also opens its section).
        Unit *creating(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                if (u) {
                        EXPECT_EQ(unit_make_transient(u), 0);
                        // "a(sasb)" with /bin/true.
                        OwnedBusMessage cmd;
                        EXPECT_EQ(vx_bus_message_new_method_call(unconnected_bus(), cmd.put(), nullptr, "/",
                                                                 "io.vexmora.Test", "Set"),
                                  0);
                        EXPECT_GE(vx_bus_message_append(cmd.get(), "v", "a(sasb)", 1, "/bin/true", 1, "true", 0), 0);
                        EXPECT_EQ(vx_bus_message_seal(cmd.get(), 1, 0), 0);
                        EXPECT_GE(vx_bus_message_enter_container(cmd.get(), 'v', nullptr), 0);
                        EXPECT_EQ(bus_set_transient_exec_command(
                                          u, "ExecStart", &SERVICE(u)->exec_command[SERVICE_EXEC_START], cmd.get(),
                                          UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE), nullptr),
                                  1);
                }
                return u;
        }
};

struct Call {
        const char *name;
        char type;
        const char *s; // the value for 's'
        int i;         // the value for 'i' and 'b'
};

int set(Unit *u, const Call &c, UnitWriteFlags flags, std::string *err = nullptr) {
        OwnedBusMessage msg = c.type == 's' ? value_of(c.type, c.s) : value_of(c.type, c.i);
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        int r = bus_kill_context_set_transient_property(u, unit_get_kill_context(u), c.name, msg.get(), flags, &e);
        if (err)
                *err = e.message ? e.message : "";
        return r;
}

// In order on one unit being created: each call appends exactly its line and stores its value.
TEST(KillSetProperties, LinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        KillContext *k = unit_get_kill_context(u);
        const std::string rt64 = std::string("KillSignal=") + signal_to_string(64) + "\n";
        const struct {
                Call call;
                std::string line;
                int KillContext::*field; // nullptr: checked apart
                int stored;
        } rows[] = {
                {{"KillMode", 's', "mixed", 0}, "KillMode=mixed\n", nullptr, 0},
                {{"KillSignal", 'i', nullptr, SIGINT}, "KillSignal=INT\n", &KillContext::kill_signal, SIGINT},
                {{"KillSignal", 'i', nullptr, 64}, rt64, &KillContext::kill_signal, 64},
                {{"RestartKillSignal", 'i', nullptr, 1},
                 "RestartKillSignal=HUP\n",
                 &KillContext::restart_kill_signal,
                 1},
                {{"FinalKillSignal", 'i', nullptr, SIGQUIT},
                 "FinalKillSignal=QUIT\n",
                 &KillContext::final_kill_signal,
                 SIGQUIT},
                {{"WatchdogSignal", 'i', nullptr, SIGABRT},
                 "WatchdogSignal=ABRT\n",
                 &KillContext::watchdog_signal,
                 SIGABRT},
                {{"SendSIGHUP", 'b', nullptr, 1}, "SendSIGHUP=yes\n", nullptr, 0},
                {{"SendSIGKILL", 'b', nullptr, 0}, "SendSIGKILL=no\n", nullptr, 0},
        };
        for (const auto &row : rows) {
                std::string before = Machine::transient_file(u);
                ASSERT_EQ(set(u, row.call, UNIT_RUNTIME), 1) << row.call.name;
                EXPECT_EQ(Machine::transient_file(u), before + row.line) << row.call.name;
                if (row.field) {
                        EXPECT_EQ(k->*row.field, row.stored) << row.call.name;
                }
        }
        EXPECT_EQ(k->kill_mode, KILL_MIXED);
        EXPECT_TRUE(k->send_sighup);
        EXPECT_FALSE(k->send_sigkill);
}

// Refusals leave the context and the file alone, checking calls take the value and change nothing, and
// a name that is not a kill setting is left to the caller's next setter with the message unread.
TEST(KillSetProperties, RefusalsCheckingCallsAndOtherNames) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        KillContext *k = unit_get_kill_context(u);
        const KillContext initial = *k;
        const std::string file = Machine::transient_file(u);
        auto unchanged = [&](const char *what) {
                EXPECT_EQ(memcmp(k, &initial, sizeof(initial)), 0) << what;
                EXPECT_EQ(Machine::transient_file(u), file) << what;
        };

        const struct {
                Call call;
                const char *error;
        } refused[] = {
                {{"KillSignal", 'i', nullptr, 0}, "Invalid KillSignal setting: 0"},
                {{"KillSignal", 'i', nullptr, 65}, "Invalid KillSignal setting: 65"},
                {{"RestartKillSignal", 'i', nullptr, 0}, "Invalid RestartKillSignal setting: 0"},
                {{"WatchdogSignal", 'i', nullptr, -1}, "Invalid WatchdogSignal setting: -1"},
                {{"KillMode", 's', "kill", 0}, "Invalid KillMode setting: kill"},
        };
        for (const auto &row : refused)
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        std::string err;
                        EXPECT_EQ(set(u, row.call, flags, &err), -EINVAL) << row.call.name;
                        EXPECT_EQ(err, row.error);
                        unchanged(row.call.name);
                }

        for (const Call &c : {Call{"KillMode", 's', "none", 0}, Call{"KillSignal", 'i', nullptr, SIGUSR1},
                              Call{"FinalKillSignal", 'i', nullptr, SIGUSR2}, Call{"SendSIGKILL", 'b', nullptr, 0}}) {
                EXPECT_EQ(set(u, c, UnitWriteFlags(0)), 1) << c.name;
                unchanged(c.name);
        }

        OwnedBusMessage msg = value_of('t', uint64_t{5});
        EXPECT_EQ(bus_kill_context_set_transient_property(u, k, "TimeoutStopUSec", msg.get(), UNIT_RUNTIME, nullptr),
                  0);
        uint64_t left = 0;
        EXPECT_EQ(vx_bus_message_read(msg.get(), "t", &left), 1);
        EXPECT_EQ(left, 5u);
        unchanged("TimeoutStopUSec");
}

// Every line written reads back as the value stored.
TEST(KillSetProperties, RoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.service");
                ASSERT_NE(u, nullptr);
                for (const Call &c :
                     {Call{"KillSignal", 'i', nullptr, SIGINT}, Call{"RestartKillSignal", 'i', nullptr, SIGHUP},
                      Call{"FinalKillSignal", 'i', nullptr, SIGQUIT}, Call{"WatchdogSignal", 'i', nullptr, 40},
                      Call{"SendSIGHUP", 'b', nullptr, 1}, Call{"SendSIGKILL", 'b', nullptr, 0}})
                        ASSERT_EQ(set(u, c, UNIT_RUNTIME), 1) << c.name;
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                const KillContext before = *unit_get_kill_context(u);
                EXPECT_EQ(before.watchdog_signal, 40);

                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                Unit *v = manager_get_unit(t.m, "box.service");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                const KillContext *after = unit_get_kill_context(v);
                EXPECT_EQ(after->kill_signal, before.kill_signal);
                EXPECT_EQ(after->restart_kill_signal, before.restart_kill_signal);
                EXPECT_EQ(after->final_kill_signal, before.final_kill_signal);
                EXPECT_EQ(after->watchdog_signal, before.watchdog_signal);
                EXPECT_EQ(after->send_sighup, before.send_sighup);
                EXPECT_EQ(after->send_sigkill, before.send_sigkill);
        });
}

// A client reads the kill settings on the service's own interface; the restart signal falls back to the
// kill signal while it is unset.
TEST(KillBus, PropertiesAsClientsReadThem) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        alarm(120);
        vxtest::TempDir dir{"kill-bus-get"};
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        EXPECT_EQ(mkdir((dir / "units").c_str(), 0755), 0);
        vxtest::write_file(dir / "units/x.service", "[Service]\nExecStart=/bin/true\nKillSignal=INT\n");
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kTestRun, &m), 0);
        ASSERT_EQ(vxtest::set_unit_search_path(m, dir / "units", RUNTIME_SCOPE_USER), 0);
        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(m, "x.service", nullptr, nullptr, &u), 0);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        KillContext *k = unit_get_kill_context(u);
        ASSERT_EQ(bus_init_private(m), 0);
        auto get_all = [&] {
                return vxtest::run_while_serving(m->event_loop, vxtest::manager_bus_client() +
                                                                        " unix:path=" + dir / "vexmora/private" +
                                                                        " /org/freedesktop/vexmora1/unit/x_2eservice "
                                                                        "org.freedesktop.DBus.Properties GetAll "
                                                                        "s:org.freedesktop.vexmora1.Service");
        };
        std::string all = get_all();
        ASSERT_EQ(all.rfind("reply ", 0), 0u) << all;
        for (const char *want : {"\"KillSignal\": 2", "\"RestartKillSignal\": 2", "\"KillMode\": \"control-group\""})
                EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;

        k->restart_kill_signal = SIGHUP;
        k->kill_mode = KILL_PROCESS;
        k->final_kill_signal = SIGQUIT;
        k->watchdog_signal = SIGUSR1;
        k->send_sighup = true;
        k->send_sigkill = false;
        all = get_all();
        for (const char *want :
             {"\"KillSignal\": 2", "\"RestartKillSignal\": 1", "\"KillMode\": \"process\"", "\"FinalKillSignal\": 3",
              "\"WatchdogSignal\": 10", "\"SendSIGHUP\": true", "\"SendSIGKILL\": false"})
                EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
        manager_free(m);
        alarm(0);
}

} // namespace
