// The small client operations against the scripted manager: unit list rows and their order, load states,
// reloads, unit-file change lists and the freezer on the manager's private socket.
#include "manager-client.h"

#include <dlfcn.h>
#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc-util.h"
#include "bus-message.h"
#include "bus-util.h"
#include "files.h"
#include "log-capture.h"
#include "manager-peer.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::ManagerPeer;

// Names the interface in the property tuples handed to set_unit, where it comes ahead of the
// property name, the D-Bus type and the value.
constexpr char unit_interface[] = "org.freedesktop.vexmora1.Unit";

// Works on its own copy of the rows, so the caller's vector keeps the order it was read in. A null
// machine is printed as nothing, which gives ":b.service" for a local unit and "m:a.mount" for one
// on machine m.
std::vector<std::string> sorted_ids(std::vector<UnitInfo> rows) {
        // std::sort is not stable, so rows that compare equal could land either way round. The
        // lists passed in hold no two rows that tie, and a new case must keep to that.
        std::sort(rows.begin(), rows.end(),
                  [](const UnitInfo &a, const UnitInfo &b) { return unit_info_compare(&a, &b) < 0; });
        std::vector<std::string> ids;
        for (const UnitInfo &u : rows)
                ids.push_back(std::string(u.machine ? u.machine : "") + ":" + u.id);
        return ids;
}

TEST(UnitInfoCompare, MachineThenTypeThenName) {
        struct Case {
                std::vector<std::pair<const char *, const char *>> rows; // machine, id
                std::vector<std::string> sorted;
        };
        // Each case sets one key against the next. A null machine sorts ahead of a named one, so
        // z.target precedes m's a.mount although ".mount" is less than ".target". A name without a
        // dot comes before those with a type. In the last case, cutting at the first dot would
        // compare ".b.socket" with ".service" and put a.b.socket first.
        const Case cases[] = {
                {{{nullptr, "b.service"}, {nullptr, "a.socket"}, {nullptr, "A.service"}},
                 {":A.service", ":b.service", ":a.socket"}},
                {{{"m", "a.mount"}, {nullptr, "z.target"}}, {":z.target", "m:a.mount"}},
                {{{"Beta", "a.service"}, {"alpha", "b.service"}, {"ALPHA", "a.service"}},
                 {"ALPHA:a.service", "alpha:b.service", "Beta:a.service"}},
                {{{nullptr, "x.service"}, {nullptr, "plain"}, {nullptr, "a.mount"}},
                 {":plain", ":a.mount", ":x.service"}},
                // The suffix is what follows the last dot.
                {{{nullptr, "a.b.socket"}, {nullptr, "z.service"}}, {":z.service", ":a.b.socket"}},
        };
        for (const Case &c : cases) {
                std::vector<UnitInfo> rows;
                for (auto [machine, id] : c.rows)
                        rows.push_back(UnitInfo{.machine = machine, .id = id});
                EXPECT_EQ(sorted_ids(rows), c.sorted);
        }
        // Sorting cannot show a tie, so equality is checked directly: ids that differ only in
        // letter case must give exactly 0.
        UnitInfo a{.id = "A.service"}, b{.id = "a.service"};
        EXPECT_EQ(unit_info_compare(&a, &b), 0);
}

class ManagerClient : public vxtest::ManagerPeerTest {
      protected:
        // The arguments follow the type string: "asb" with 1, "x.service", 0 is an array of one
        // string and then a false boolean. Without types the call has no body. A failed call is
        // recorded by EXPECT, because ASSERT cannot be used in a function that returns a value,
        // and the reply is still returned, so callers check it before reading.
        template <class... Args>
        OwnedBusMessage call(const char *member, const char *types = nullptr, Args... args) {
                vx_bus_error error = {};
                OwnedBusMessage reply;
                EXPECT_GE(vx_bus_call_method(bus_.get(), "org.freedesktop.vexmora1", "/org/freedesktop/vexmora1",
                                             "org.freedesktop.vexmora1.Manager", member, &error, reply.put(), types,
                                             args...),
                          0)
                        << (error.message ?: "");
                // Freed only after the check, whose failure text reads error.message.
                vx_bus_error_free(&error);
                return reply;
        }
};

TEST_P(ManagerClient, ReadsUnitListRows) {
        // Registered ahead of a.socket, and the rows are expected back in this order. By name
        // alone a.socket would sort first, so the sorted check further down depends on the unit
        // type.
        ManagerPeer::set_unit(bus_.get(), "b.service", "", "",
                              {{unit_interface, "Description", "s", "Bee"},
                               {unit_interface, "LoadState", "s", "loaded"},
                               {unit_interface, "ActiveState", "s", "active"},
                               {unit_interface, "SubState", "s", "running"}});
        ManagerPeer::set_unit(bus_.get(), "a.socket", "", "", {{unit_interface, "LoadState", "s", "not-found"}});

        OwnedBusMessage reply = call("ListUnits");
        ASSERT_TRUE(reply);
        // The array has to be entered before rows can be parsed. The ten fields of a row are six
        // strings from id to following, the unit's object path, the job number, the job type and
        // the job's object path.
        ASSERT_EQ(vx_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)"), 1);
        std::vector<UnitInfo> rows;
        for (;;) {
                // Starts with a machine set, so the null check below proves that parsing clears
                // the field and does not merely leave it alone.
                UnitInfo u{.machine = "left over"};
                int r = bus_parse_unit_info(reply.get(), &u);
                // A positive result is a row, 0 the end of the array and a negative value an
                // error. The assertion must leave the test here, since an error never equals 0 and
                // the loop would otherwise go on.
                ASSERT_GE(r, 0);
                if (r == 0)
                        break;
                EXPECT_EQ(u.machine, nullptr);
                rows.push_back(u);
        }
        ASSERT_EQ(rows.size(), 2u);
        const UnitInfo &b = rows[0];
        EXPECT_STREQ(b.id, "b.service");
        EXPECT_STREQ(b.description, "Bee");
        EXPECT_STREQ(b.load_state, "loaded");
        EXPECT_STREQ(b.active_state, "active");
        EXPECT_STREQ(b.sub_state, "running");
        EXPECT_STREQ(b.following, "");
        // D-Bus object paths allow only letters, digits and underscores between slashes, so the
        // dot, byte 0x2e, is written as _2e.
        EXPECT_STREQ(b.unit_path, "/org/freedesktop/vexmora1/unit/b_2eservice");
        // A unit without a job has number 0, an empty type and the path "/", because an object
        // path on the bus may not be empty.
        EXPECT_EQ(b.job_id, 0u);
        EXPECT_STREQ(b.job_type, "");
        EXPECT_STREQ(b.job_path, "/");
        EXPECT_STREQ(rows[1].load_state, "not-found");
        EXPECT_EQ(sorted_ids(rows), (std::vector<std::string>{":b.service", ":a.socket"}));
        EXPECT_EQ(vx_bus_message_exit_container(reply.get()), 1);

        // A reply of another shape is no row.
        OwnedBusMessage other = call("Reload");
        UnitInfo u;
        // The result must be negative and not 0, which a reading loop would take for the end of a
        // list.
        EXPECT_LT(bus_parse_unit_info(other.get(), &u), 0);
}

TEST_P(ManagerClient, LoadStateAndReload) {
        ManagerPeer::set_unit(bus_.get(), "a.service", "", "", {{unit_interface, "LoadState", "s", "masked"}});

        OwnedStr state;
        EXPECT_EQ(unit_load_state(bus_.get(), "a.service", state.put()), 0);
        EXPECT_STREQ(state.get(), "masked");

        // A poisoned output shows whether the failing call wrote to it. On error the caller's
        // pointer must stay as it was.
        vxtest::Poisoned<char *> none;
        int r = 0;
        std::string log = vxtest::capture_log([&] { r = unit_load_state(bus_.get(), "nope.service", none.put()); });
        EXPECT_EQ(r, -ENOENT);
        EXPECT_TRUE(none.untouched());
        EXPECT_LOGGED(log, "Failed to get load state of nope.service: Unit nope.service not loaded.");

        EXPECT_EQ(bus_service_manager_reload(bus_.get()), 0);
        // The scripted manager keeps a list of the calls it received, so the reload is confirmed
        // from its side and not just by the return value.
        std::vector<std::string> calls = ManagerPeer::calls(bus_.get());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "Reload"), calls.end());
}

TEST_P(ManagerClient, UnitFileChangesAreDumped) {
        struct Case {
                std::vector<ManagerPeer::FileChange> changes;
                bool quiet;
                std::vector<std::string> logged, not_logged;
        };
        // In the first case the unlink follows an unknown type, so its line shows that the loop
        // carries on after the warning. The second case shows that quiet drops the "Removed" line
        // but keeps the warning. The text between the two symlink paths is left unchecked, which
        // is why that message is matched in two pieces.
        const Case cases[] = {
                {{{"symlink", "/etc/a.wants/x.service", "/usr/lib/x.service"},
                  {"frobnicate", "/etc/y", ""},
                  {"unlink", "/etc/z.service", ""}},
                 false,
                 {"Created symlink '/etc/a.wants/x.service' ", " '/usr/lib/x.service'.",
                  "Manager reported unknown change type \"frobnicate\" for path \"/etc/y\", ignoring.",
                  "Removed '/etc/z.service'."},
                 {}},
                {{{"unlink", "/etc/z.service", ""}, {"frobnicate", "/etc/y", ""}},
                 true,
                 {"Manager reported unknown change type"},
                 {"Removed"}},
                {{}, false, {}, {"Removed", "Created", "Manager reported"}},
        };
        for (const Case &c : cases) {
                ManagerPeer::set_changes(bus_.get(), c.changes);
                // The unit named here does not matter to the result: the reply carries the changes
                // scripted by set_changes just before, so that call must come first.
                OwnedBusMessage reply = call("DisableUnitFiles", "asb", 1, "x.service", 0);
                ASSERT_TRUE(reply);
                // Starts at 1 so that the expected 0 can only come from the call.
                int r = 1;
                std::string log = vxtest::capture_log(
                        [&] { r = bus_deserialize_and_dump_unit_file_changes(reply.get(), c.quiet); });
                EXPECT_EQ(r, 0);
                for (const std::string &s : c.logged)
                        EXPECT_LOGGED(log, s);
                for (const std::string &s : c.not_logged)
                        EXPECT_EQ(log.find(s), std::string::npos) << log;
        }

        // A reply without a change list must fail with a logged parse error, and not pass as an
        // empty list, which would return 0 as in the last case above.
        OwnedBusMessage other = call("Reload");
        int r = 0;
        std::string log =
                vxtest::capture_log([&] { r = bus_deserialize_and_dump_unit_file_changes(other.get(), false); });
        EXPECT_LT(r, 0);
        EXPECT_LOGGED(log, "Failed to parse bus message: ");
}

// TEST_P bodies run only when their suite is instantiated, so this line is what makes the
// ManagerClient tests run.
INSTANTIATE_MANAGER_PEER_TEST(ManagerClient);

// The freezer talks to the manager's private socket, here the scripted manager's in a private /run.
TEST(UnitFreezer, FreezesThawsAndSkips) {
        if (!vxtest::DbusBroker::available() || !vxtest::manager_peer_available())
                VX_SKIP_MISSING_PEER() << "python3-dbus is not installed";
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::make_dirs("/run/vexmora");

                // Tried while the directory exists but nothing has created the socket in it, so
                // connecting fails with ENOENT. This has to stay ahead of the peer below, which
                // serves that path.
                OwnedUnitFreezer early;
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = unit_freezer_new("a.service", early.put()); });
                EXPECT_EQ(r, -ENOENT);
                EXPECT_FALSE(early);
                EXPECT_LOGGED(log, "Failed to open connection to vexmora: No such file or directory");

                const std::string address = "unix:path=/run/vexmora/private";
                ManagerPeer peer(ManagerPeer::Mode::Direct, address);
                // A second connection to the same peer, used to script units and to read the call
                // list. The freezer objects open their own.
                OwnedBus script = vxtest::connect_direct(address);
                ManagerPeer::set_unit(script.get(), "a.service", "", "", {});
                // The last string is the D-Bus error name that the unit's calls are answered with;
                // a.service leaves it empty and succeeds. nope.service is not registered at all.
                ManagerPeer::set_unit(script.get(), "inactive.service", "", "org.freedesktop.vexmora1.UnitInactive",
                                      {});
                ManagerPeer::set_unit(script.get(), "fixed.service", "", "org.freedesktop.DBus.Error.NotSupported", {});
                ManagerPeer::set_unit(script.get(), "denied.service", "", "org.freedesktop.DBus.Error.AccessDenied",
                                      {});

                // Results are 1 for done, 0 for skipped and a negative errno for failure.
                struct Case {
                        const char *unit;
                        int freeze, thaw;
                        const char *logged; // at info level or above; nullptr: nothing
                };
                // An unknown unit, an inactive one and one that does not support freezing are
                // skipped with 0. Access denied is a real failure and comes back as -EACCES, for
                // thawing too.
                const Case cases[] = {
                        {"a.service", 1, 1, "Successfully froze unit 'a.service'."},
                        {"nope.service", 0, 0, nullptr},
                        {"inactive.service", 0, 0, nullptr},
                        {"fixed.service", 0, 0, nullptr},
                        {"denied.service", -EACCES, -EACCES, "Failed to freeze unit 'denied.service': Access denied"},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.unit);
                        OwnedUnitFreezer f;
                        // Creating the freezer succeeds even for nope.service; a missing unit only
                        // shows when it is frozen or thawed.
                        ASSERT_EQ(unit_freezer_new(c.unit, f.put()), 0);
                        std::string info = vxtest::capture_log([&] {
                                // Limits this capture to info, where a skipped freeze must log
                                // nothing at all. The thaw capture below sets no such limit and
                                // expects the skip message.
                                log_set_max_level(LOG_INFO);
                                EXPECT_EQ(unit_freezer_freeze(f.get()), c.freeze);
                        });
                        if (c.logged)
                                EXPECT_LOGGED(info, c.logged);
                        else
                                EXPECT_EQ(info, "");
                        std::string debug = vxtest::capture_log([&] { EXPECT_EQ(unit_freezer_thaw(f.get()), c.thaw); });
                        if (c.freeze == 0) {
                                EXPECT_LOGGED(debug, std::string("Skipping freezer for '") + c.unit + "': ");
                        }
                        if (c.thaw == 1) {
                                EXPECT_LOGGED(debug, std::string("Successfully thawed unit '") + c.unit + "'.");
                        }
                }
                // Repeats the skipped freeze without the info limit, to see the reason given for
                // it.
                EXPECT_LOGGED(vxtest::capture_log([&] {
                                      OwnedUnitFreezer f;
                                      ASSERT_EQ(unit_freezer_new("nope.service", f.put()), 0);
                                      (void) unit_freezer_freeze(f.get());
                              }),
                              "Skipping freezer for 'nope.service': Unit nope.service not loaded.");

                std::vector<std::string> calls = ManagerPeer::calls(script.get());
                // Entries for these methods include the unit name, so this also proves that the
                // right unit was passed.
                EXPECT_NE(std::find(calls.begin(), calls.end(), "FreezeUnit a.service"), calls.end());
                EXPECT_NE(std::find(calls.begin(), calls.end(), "ThawUnit a.service"), calls.end());
        });
}

TEST(ManagerClientInterface, Exported) {
        // RTLD_DEFAULT searches the symbols visible to the whole process by their exact names. A
        // function that is hidden, or that has a mangled C++ name, would come back null.
        for (const char *name :
             {"bus_parse_unit_info", "unit_info_compare", "unit_load_state", "bus_service_manager_reload",
              "bus_deserialize_and_dump_unit_file_changes", "unit_freezer_new", "unit_freezer_free",
              "unit_freezer_freeze", "unit_freezer_thaw", "bus_transport_to_string"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
        // Values just past either end of the enumeration must give null.
        EXPECT_EQ(bus_transport_to_string(_BUS_TRANSPORT_MAX), nullptr);
        EXPECT_EQ(bus_transport_to_string(BusTransport(-1)), nullptr);
}

} // namespace
