// A transient timer's settings over the bus: the lines written and the values stored, the refusals
// (before anything changes), the units that take none, and the lines read back after a reload.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message.h"
#include "bus-settings.h"
#include "calendarspec.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "log-capture.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "timer-bus.h"
#include "timer.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"

namespace {

using vxtest::boolean;
using vxtest::custom;
using vxtest::Prop;
using vxtest::str;
using vxtest::u64;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Prop monotonic(std::vector<std::pair<std::string, uint64_t>> l) {
        return custom("TimersMonotonic", "a(st)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(st)"), 0);
                for (const auto &[base, usec] : l)
                        ASSERT_GE(vx_bus_message_append(m, "(st)", base.c_str(), usec), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

Prop calendar(Pairs l) {
        return custom("TimersCalendar", "a(ss)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(ss)"), 0);
                for (const auto &[base, spec] : l)
                        ASSERT_GE(vx_bus_message_append(m, "(ss)", base.c_str(), spec.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// The timer's values head first, the calendar ones normalized.
std::string values(const Timer *t) {
        std::string s;
        for (const TimerValue *v = t->values; v; v = v->next) {
                s += std::string(timer_base_to_string(v->base)) + "=";
                if (v->base == TIMER_CALENDAR) {
                        OwnedStr spec;
                        EXPECT_EQ(calendar_spec_to_string(v->calendar_spec, spec.put()), 0);
                        s += spec.get();
                } else
                        s += std::to_string(v->value);
                s += ";";
        }
        return s;
}

struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("timer-bus") {}
};

TEST(TimerSetProperties, LinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.timer");
        ASSERT_NE(u, nullptr);
        Timer *timer = TIMER(u);

        struct Row {
                std::vector<Prop> props;
                const char *lines; // what the call appends
                const char *values;
        } rows[] = {
                // Monotonic values are written to the microsecond, so 1500 µs reads back as stored.
                {{monotonic({{"OnBootSec", 1500}, {"OnUnitActiveSec", 3600000000}})},
                 "[Timer]\nOnBootSec=1.500ms\nOnUnitActiveSec=1h\n",
                 "OnUnitActiveSec=3600000000;OnBootSec=1500;"},
                {{calendar({{"OnCalendar", "daily"}})},
                 "OnCalendar=daily\n",
                 "OnCalendar=*-*-* 00:00:00;OnUnitActiveSec=3600000000;OnBootSec=1500;"},
                // An empty monotonic list empties the calendar values too.
                {{monotonic({})}, "OnActiveSec=\n", ""},
                {{calendar({{"OnCalendar", "Mon *-*-* 10:00"}}), calendar({})},
                 "OnCalendar=Mon *-*-* 10:00\nOnCalendar=\n",
                 ""},
                {{u64("OnStartupSec", 7)}, "OnStartupSec=7us\n", "OnStartupSec=7;"},
                {{str("OnCalendar", "weekly")}, "OnCalendar=weekly\n", "OnCalendar=Mon *-*-* 00:00:00;OnStartupSec=7;"},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.lines);
                std::string before = Machine::lines(u);
                ASSERT_EQ(Machine::set(u, r.props), static_cast<int>(r.props.size()));
                EXPECT_EQ(Machine::lines(u), before + r.lines);
                EXPECT_EQ(values(timer), r.values);
        }

        std::string before = Machine::lines(u);
        ASSERT_EQ(Machine::set(u, {u64("AccuracyUSec", 1500), u64("RandomizedDelayUSec", 0),
                                   boolean("Persistent", true), boolean("WakeSystem", true),
                                   boolean("OnClockChange", true), boolean("DeferReactivation", true)}),
                  6);
        EXPECT_EQ(Machine::lines(u), before + "AccuracySec=1.500ms\nRandomizedDelaySec=0\nPersistent=yes\n"
                                              "WakeSystem=yes\nOnClockChange=yes\nDeferReactivation=yes\n");
        EXPECT_EQ(timer->accuracy_usec, 1500u);
        EXPECT_TRUE(timer->persistent && timer->wake_system && timer->on_clock_change && timer->defer_reactivation);
        EXPECT_FALSE(timer->on_timezone_change || timer->fixed_random_delay);
}

TEST(TimerSetProperties, ObsoleteNamesAreNotedAndStillWork) {
        Machine t;
        Unit *u = t.creating("box.timer");
        ASSERT_NE(u, nullptr);
        std::string log = vxtest::capture_log([&] {
                ASSERT_EQ(Machine::set(u, {u64("OnBootSec", 2000000), u64("AccuracySec", 3000000)}), 2);
        });
        EXPECT_LOGGED(log, "Client is using obsolete OnBootSec= transient property, please use TimersMonotonic= "
                           "instead.");
        EXPECT_LOGGED(log, "Client is using obsolete AccuracySec= transient property, please use AccuracyUSec= "
                           "instead.");
        EXPECT_EQ(Machine::lines(u), "[Timer]\nOnBootSec=2s\nAccuracySec=3s\n");
        EXPECT_EQ(values(TIMER(u)), "OnBootSec=2000000;");
        EXPECT_EQ(TIMER(u)->accuracy_usec, 3000000u);
}

// The checking pass refuses the whole request before any value changes or any line is written.
TEST(TimerSetProperties, RefusalsComeBeforeAnyChange) {
        Machine t;
        Unit *u = t.creating("box.timer");
        ASSERT_NE(u, nullptr);
        const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs: ";
        struct Case {
                Prop prop;
                std::string text;
        } cases[] = {
                {monotonic({{"OnBootSec", 5}, {"OnCalendar", 10}}), invalid + "Invalid timer base: OnCalendar"},
                {monotonic({{"OnBootUSec", 5}}), invalid + "Invalid timer base: OnBootUSec"},
                {calendar({{"OnBootSec", "daily"}}), invalid + "Invalid timer base: OnBootSec"},
                {calendar({{"OnCalendar", "daily"}, {"OnCalendar", "not a time"}}), invalid + "Invalid calendar spec"},
                {str("OnCalendar", "25:00"), invalid + "Invalid calendar spec"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.prop.name);
                std::string err;
                EXPECT_LT(Machine::set(u, {u64("OnActiveSec", 5), c.prop}, &err), 0);
                EXPECT_EQ(err, c.text);
                EXPECT_EQ(Machine::lines(u), "");
                EXPECT_EQ(TIMER(u)->values, nullptr);
        }
}

// A timer that is loaded, from a file or as a transient unit already made, takes no timer setting.
TEST(TimerSetProperties, OnlyAUnitBeingCreatedTakesThem) {
        Machine t;
        t.dir.file("transient/file.timer", "[Timer]\nOnActiveSec=1\n");
        Unit *loaded = nullptr;
        ASSERT_EQ(manager_load_unit(t.m, "file.timer", nullptr, nullptr, &loaded), 0);
        ASSERT_EQ(loaded->load_state, UNIT_LOADED);
        Unit *made = t.creating("made.timer");
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(Machine::set(made, {u64("OnActiveSec", 5)}), 1);
        ASSERT_EQ(unit_load(made), 0);
        ASSERT_EQ(made->load_state, UNIT_LOADED);

        for (Unit *u : {loaded, made})
                for (const Prop &p :
                     {monotonic({{"OnBootSec", 5}}), calendar({}), u64("OnActiveSec", 1), str("OnCalendar", "daily"),
                      boolean("Persistent", true), u64("AccuracyUSec", 1), str("Bogus", "")}) {
                        SCOPED_TRACE(u->id + std::string(" ") + p.name);
                        OwnedBusMessage msg = vxtest::value_of(p);
                        EXPECT_EQ(bus_timer_set_property(u, p.name.c_str(), msg.get(), UNIT_RUNTIME, nullptr), 0);
                }
        EXPECT_EQ(values(TIMER(loaded)), "OnActiveSec=1000000;");
        EXPECT_EQ(values(TIMER(made)), "OnActiveSec=5;");
        EXPECT_FALSE(TIMER(loaded)->persistent || TIMER(made)->persistent);
}

// Every line written reads back as the value stored.
TEST(TimerSetProperties, RoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.timer");
                ASSERT_NE(u, nullptr);
                ASSERT_EQ(Machine::set(u, {monotonic({{"OnBootSec", 1500}, {"OnUnitInactiveSec", 61000001}}),
                                           calendar({{"OnCalendar", "Mon..Fri 08:30"}}), u64("OnActiveSec", 1),
                                           u64("AccuracyUSec", 2500), u64("RandomizedDelayUSec", 999999),
                                           boolean("FixedRandomDelay", true), boolean("RemainAfterElapse", false),
                                           boolean("OnTimezoneChange", true)}),
                          8);
                ASSERT_EQ(unit_load(u), 0);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                auto state = [](const Timer *x) {
                        return values(x) + std::to_string(x->accuracy_usec) + "/" + std::to_string(x->random_usec) +
                               "/" + std::to_string(x->fixed_random_delay) + std::to_string(x->remain_after_elapse) +
                               std::to_string(x->on_timezone_change);
                };
                std::string before = state(TIMER(u));
                EXPECT_EQ(before, "OnActiveSec=1;OnCalendar=Mon..Fri *-*-* 08:30:00;OnUnitInactiveSec=61000001;"
                                  "OnBootSec=1500;2500/999999/101");

                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                Unit *v = manager_get_unit(t.m, "box.timer");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                EXPECT_EQ(state(TIMER(v)), before) << Machine::transient_file(v);
        });
}

// A loaded timer as a client reads it over the manager's private socket.
TEST(TimerBus, ClientsReadTheTimer) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        alarm(120);
        std::string all = vxtest::client_get_all("t.timer",
                                                 "[Timer]\nOnBootSec=1500us\nOnCalendar=Sat 10:00\nOnUnitActiveSec=1h\n"
                                                 "AccuracySec=3s\nPersistent=yes\nUnit=other.service\n",
                                                 "org.freedesktop.vexmora1.Timer");
        for (const char *want : {
                     "\"Unit\": \"other.service\"",
                     "\"TimersMonotonic\": [[\"OnUnitActiveUSec\", 3600000000, 0], [\"OnBootUSec\", 1500, 0]]",
                     "\"TimersCalendar\": [[\"OnCalendar\", \"Sat *-*-* 10:00:00\", 0]]",
                     "\"AccuracyUSec\": 3000000",
                     "\"Persistent\": true",
                     "\"WakeSystem\": false",
                     "\"Result\": \"success\"",
                     "\"NextElapseUSecMonotonic\": 18446744073709551615",
                     "\"LastTriggerUSec\": 0",
             })
                EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
        alarm(0);
}

} // namespace
