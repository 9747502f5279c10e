// A transient path unit's settings over the bus: the lines written and the paths stored, the refusals
// (before anything changes), the units that take none, and the lines read back after a reload.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "bus-error.h"
#include "bus-message.h"
#include "bus-settings.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "temp-dir.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "path-bus.h"
#include "path.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"

namespace {

using vxtest::boolean;
using vxtest::custom;
using vxtest::Prop;
using vxtest::u32;
using vxtest::u64;

// The lambda copies the list because it runs when the message is built, after the argument is
// gone. An empty list still opens and closes the array, so it is sent as a valid value of type
// a(ss) and not left out.
Prop paths(std::vector<std::pair<std::string, std::string>> l) {
        return custom("Paths", "a(ss)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(ss)"), 0);
                for (const auto &[type, path] : l)
                        ASSERT_GE(vx_bus_message_append(m, "(ss)", type.c_str(), path.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// The watched paths head first.
std::string specs(Unit *u) {
        std::string s;
        for (const PathSpec *p = PATH(u)->specs; p; p = p->next) {
                // While it builds the text the walk also checks the list itself: each record
                // points back to its unit and each next record points back to this one.
                EXPECT_EQ(p->unit, u);
                // -EBADF marks a record without an inotify descriptor. The units here are never
                // started, so no record may have one open.
                EXPECT_EQ(p->inotify_fd, -EBADF);
                EXPECT_TRUE(!p->next || p->next->prev == p);
                s += std::string(path_type_to_string(p->type)) + " " + p->path + ";";
        }
        return s;
}

// Adds nothing to the common settings machine but the name it runs under.
struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("path-bus") {}
};

TEST(PathSetProperties, LinesAndStoredValues) {
        Machine t;
        // creating() gives a transient unit that is still being made and not loaded yet, the state
        // in which path settings are accepted.
        Unit *u = t.creating("box.path");
        ASSERT_NE(u, nullptr);

        // Written as received, stored simplified: the reader simplifies it the same way.
        ASSERT_EQ(Machine::set(u, {paths({{"PathExists", "/run/a"}, {"PathChanged", "/srv//box/"}})}), 1);
        // The result of 1 above counts properties and not paths: both entries came in one Paths
        // value. The double and the trailing slash are kept in the written line.
        EXPECT_EQ(Machine::lines(u), "[Path]\nPathExists=/run/a\nPathChanged=/srv//box/\n");
        // A new path goes to the head of the list, so the order stored is the reverse of the order
        // sent.
        EXPECT_EQ(specs(u), "PathChanged /srv/box;PathExists /run/a;");

        // An empty list drops every path.
        ASSERT_EQ(Machine::set(u, {paths({})}), 1);
        EXPECT_EQ(specs(u), "");
        // Five properties in one request, so the result is 5.
        ASSERT_EQ(Machine::set(u, {paths({{"DirectoryNotEmpty", "/var/spool/100%"}}), boolean("MakeDirectory", true),
                                   u32("DirectoryMode", 0750), u32("TriggerLimitBurst", 3),
                                   u64("TriggerLimitIntervalUSec", 1500)}),
                  5);
        // Lines add up over the requests. The empty list became "PathExists=", which drops the
        // earlier two when the text is read back. A percent sign is doubled in the file, where a
        // single one would start a specifier, and 1500 microseconds are written as 1.500ms under a
        // key ending in Sec.
        EXPECT_EQ(Machine::lines(u), "[Path]\nPathExists=/run/a\nPathChanged=/srv//box/\nPathExists=\n"
                                     "DirectoryNotEmpty=/var/spool/100%%\nMakeDirectory=yes\nDirectoryMode=0750\n"
                                     "TriggerLimitBurst=3\nTriggerLimitIntervalSec=1.500ms\n");
        Path *p = PATH(u);
        EXPECT_EQ(specs(u), "DirectoryNotEmpty /var/spool/100%;");
        EXPECT_TRUE(p->make_directory);
        EXPECT_EQ(p->directory_mode, 0750u);
        EXPECT_EQ(p->trigger_limit.burst, 3u);
        EXPECT_EQ(p->trigger_limit.interval, 1500u);
}

// The checking pass refuses the whole request before any path is added or any line is written.
TEST(PathSetProperties, RefusalsComeBeforeAnyChange) {
        Machine t;
        Unit *u = t.creating("box.path");
        ASSERT_NE(u, nullptr);
        const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs: ";
        // The last case has newlines in the path, which would begin new lines of their own in the
        // written file, so control characters are refused.
        struct Case {
                std::vector<std::pair<std::string, std::string>> list;
                std::string text;
        } cases[] = {
                {{{"PathExists", "/a"}, {"PathExists", "run/b"}},
                 invalid + "Path in PathExists is not absolute: run/b"},
                {{{"PathModified", ""}}, invalid + "Path in PathModified is empty"},
                {{{"PathGone", "/a"}}, invalid + "Unknown path type: PathGone"},
                {{{"PathChanged", "/a\n[Service]\nExecStart=/bin/sh"}},
                 invalid + "Invalid Paths setting: control character in value"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.text);
                std::string err;
                // MakeDirectory comes first and is valid, as is the first path of the first case.
                // If settings were applied one by one, these would have left a trace that the
                // checks below find.
                EXPECT_LT(Machine::set(u, {boolean("MakeDirectory", true), paths(c.list)}, &err), 0);
                EXPECT_EQ(err, c.text);
                EXPECT_EQ(Machine::lines(u), "");
                EXPECT_EQ(specs(u), "");
                EXPECT_FALSE(PATH(u)->make_directory);
        }
}

// A path unit that is loaded, from a file or as a transient unit already made, takes no path setting.
TEST(PathSetProperties, OnlyAUnitBeingCreatedTakesThem) {
        Machine t;
        // This unit comes from a file on disk, the other one from a bus request followed by a
        // load. Both end up loaded, and that state alone decides the refusal.
        t.dir.file("transient/file.path", "[Path]\nPathExists=/run/x\n");
        Unit *loaded = nullptr;
        ASSERT_EQ(manager_load_unit(t.m, "file.path", nullptr, nullptr, &loaded), 0);
        ASSERT_EQ(loaded->load_state, UNIT_LOADED);
        Unit *made = t.creating("made.path");
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(Machine::set(made, {paths({{"PathExists", "/run/y"}})}), 1);
        // Loading ends the creation: the path set just before is kept, and from here on the unit
        // takes no more.
        ASSERT_EQ(unit_load(made), 0);
        ASSERT_EQ(made->load_state, UNIT_LOADED);

        for (Unit *u : {loaded, made})
                for (const Prop &p : {paths({{"PathExists", "/run/z"}}), paths({}), boolean("MakeDirectory", true),
                                      u32("DirectoryMode", 0700), u32("TriggerLimitBurst", 1),
                                      u64("TriggerLimitIntervalUSec", 1), boolean("Bogus", true)}) {
                        SCOPED_TRACE(u->id + std::string(" ") + p.name);
                        OwnedBusMessage msg = vxtest::value_of(p);
                        // 0 means "not a setting for this unit now", apart from the count of an
                        // applied setting and the negative value of a refused one. The unknown
                        // name "Bogus" gets the same answer as the real ones, and the empty list
                        // must not clear the stored paths either.
                        EXPECT_EQ(bus_path_set_property(u, p.name.c_str(), msg.get(), UNIT_RUNTIME, nullptr), 0);
                }
        EXPECT_EQ(specs(loaded), "PathExists /run/x;");
        EXPECT_EQ(specs(made), "PathExists /run/y;");
        EXPECT_FALSE(PATH(loaded)->make_directory || PATH(made)->make_directory);
}

// Every line written reads back as the value stored.
TEST(PathSetProperties, RoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.path");
                ASSERT_NE(u, nullptr);
                // The three paths cover what could be lost between writing and reading: a glob
                // pattern, a path that needs simplifying ("//srv/./box//" becomes "/srv/box") and
                // a percent sign that has to be doubled.
                ASSERT_EQ(Machine::set(u, {paths({{"PathExistsGlob", "/run/box/*.job"},
                                                  {"PathChanged", "//srv/./box//"},
                                                  {"PathModified", "/srv/50%"}}),
                                           boolean("MakeDirectory", true), u32("DirectoryMode", 0700),
                                           u32("TriggerLimitBurst", 7), u64("TriggerLimitIntervalUSec", 2500)}),
                          5);
                ASSERT_EQ(unit_load(u), 0);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                // Puts the paths and the other four values into one string, so a single comparison
                // covers them all. The mode is printed in decimal: 0700 is 7 * 64 = 448.
                auto state = [](Unit *x) {
                        Path *p = PATH(x);
                        return specs(x) + std::to_string(p->make_directory) + "/" + std::to_string(p->directory_mode) +
                               "/" + std::to_string(p->trigger_limit.burst) + "/" +
                               std::to_string(p->trigger_limit.interval);
                };
                std::string before = state(u);
                EXPECT_EQ(before,
                          "PathModified /srv/50%;PathChanged /srv/box;PathExistsGlob /run/box/*.job;1/448/7/2500");

                // The reload is called directly and not from the manager's main loop, so the test
                // sets the objective itself and puts it back afterwards.
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                // A reload drops the unit objects and loads them afresh, so the unit is looked up
                // by name and u must not be used any more.
                Unit *v = manager_get_unit(t.m, "box.path");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                EXPECT_EQ(state(v), before) << Machine::transient_file(v);
        });
}

// A loaded path unit as a client reads it over the manager's private socket.
TEST(PathBus, ClientsReadThePathUnit) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        // Ends the process with SIGALRM if the broker or the client hangs. The alarm(0) at the end
        // cancels it, so it cannot hit a later test.
        alarm(120);
        std::string all = vxtest::client_get_all("p.path",
                                                 "[Path]\nPathExists=/run/a\nPathChanged=/srv//b/\nDirectoryMode=0700\n"
                                                 "TriggerLimitBurst=4\nUnit=other.service\n",
                                                 "org.freedesktop.vexmora1.Path");
        // The text stops in front of the interval's value, so the default is not pinned here. The
        // paths come simplified and with the last one first, as they are stored, and the mode 0700
        // is sent as the number 448.
        EXPECT_NE(all.find("{\"Unit\": \"other.service\", \"Paths\": [[\"PathChanged\", \"/srv/b\"], "
                           "[\"PathExists\", \"/run/a\"]], \"MakeDirectory\": false, \"DirectoryMode\": 448, "
                           "\"Result\": \"success\", \"TriggerLimitIntervalUSec\": "),
                  std::string::npos)
                << all;
        // The closing brace belongs to the match: the burst has to be 4, not a longer number
        // starting with 4, and the last property sent.
        EXPECT_NE(all.find("\"TriggerLimitBurst\": 4}"), std::string::npos) << all;
        alarm(0);
}

} // namespace
