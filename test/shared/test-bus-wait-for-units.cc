// Waiting for units of the scripted manager, over its bus and over a direct connection.
#include "bus-wait-for-units.h"

#include <dlfcn.h>
#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager-peer.h"

namespace {

using vxtest::ManagerPeer;

// Checks when the unit waiter considers a unit ready, what it tells the callback and which calls
// it sends to the scripted manager. The tests script a unit's properties, add the unit with the
// condition to wait for, and run the waiter until the set is done. Two results are kept apart
// throughout: the bool passed to each callback, collected in Outcomes, and the state of the whole
// set, returned by the run. The manager's own list of received calls shows whether references are
// taken and dropped in pairs.
constexpr char unit_interface[] = "org.freedesktop.vexmora1.Unit";
constexpr char service_interface[] = "org.freedesktop.vexmora1.Service";
// Object paths allow no dot, so it is escaped as an underscore and its hexadecimal code:
// "a.service" becomes "a_2eservice".
constexpr char a_path[] = "/org/freedesktop/vexmora1/unit/a_2eservice";

// What the callbacks were told, in order.
struct Outcomes {
        // One entry for each callback, so an entry too many shows a unit that was reported twice.
        std::vector<std::pair<std::string, bool>> seen;

        // Static, so that it fits a plain callback pointer; the object arrives through userdata.
        // It must stay alive as long as a unit is pending, because freeing the waiter calls back
        // as well.
        static void record(BusWaitForUnits *, const char *path, bool good, void *userdata) {
                static_cast<Outcomes *>(userdata)->seen.emplace_back(path, good);
        }
};

using Calls = std::vector<std::string>;
using Seen = std::vector<std::pair<std::string, bool>>;

class WaitForUnits : public vxtest::ManagerPeerTest {
      protected:
        // Compares whole entries, so "Ref a.service" does not also count "Unref a.service".
        size_t count(const std::string &call) {
                // The list is kept in a local because begin and end must come from the same
                // vector.
                Calls c = ManagerPeer::calls(bus_.get());
                return static_cast<size_t>(std::count(c.begin(), c.end(), call));
        }

        void unit(const char *name, const char *active_state) {
                ManagerPeer::set_unit(bus_.get(), name, "", "", {{unit_interface, "ActiveState", "s", active_state}});
        }

        // A waiter for the units until they stop, each added anew.
        OwnedBusWaitForUnits waiter(const std::vector<const char *> &units, Outcomes &o) {
                OwnedBusWaitForUnits d;
                EXPECT_EQ(bus_wait_for_units_new(bus_.get(), d.put()), 0);
                // Each add must return 1, so a list that names a unit twice would fail here.
                for (const char *u : units)
                        EXPECT_EQ(bus_wait_for_units_add_unit(d.get(), u, BUS_WAIT_FOR_STOPPED, Outcomes::record, &o),
                                  1);
                // Ownership passes to the caller, while the pending callbacks keep a pointer to
                // the caller's o. That is why o is taken by reference.
                return d;
        }
};

TEST_P(WaitForUnits, OneReferenceWhileWaited) {
        unit("a.service", "inactive");

        OwnedBusWaitForUnits d;
        ASSERT_EQ(bus_wait_for_units_new(bus_.get(), d.put()), 0);
        // A set without units counts as successful even before it is run.
        EXPECT_EQ(bus_wait_for_units_state(d.get()), BUS_WAIT_UNITS_SUCCESS);
        Outcomes o;
        EXPECT_EQ(bus_wait_for_units_add_unit(d.get(), "a.service", BUS_WAIT_FOR_STOPPED, Outcomes::record, &o), 1);
        // The second add finds the unit already waited for with the same flags and returns 0, so
        // nothing is queued for it.
        EXPECT_EQ(bus_wait_for_units_add_unit(d.get(), "a.service", BUS_WAIT_FOR_STOPPED, Outcomes::record, &o), 0);
        EXPECT_EQ(bus_wait_for_units_state(d.get()), BUS_WAIT_UNITS_RUNNING);

        EXPECT_EQ(bus_wait_for_units_run(d.get()), BUS_WAIT_UNITS_SUCCESS);
        // One entry, although the unit was added twice.
        EXPECT_EQ(o.seen, (Seen{{a_path, true}}));
        // The full list is compared, so order and number both matter: one reference before the
        // properties are read, and its release at the end.
        EXPECT_EQ(ManagerPeer::calls(bus_.get()),
                  (Calls{"Ref a.service", "GetAll a.service org.freedesktop.vexmora1.Unit", "Unref a.service"}));
}

// The unit's properties from GetAll, then each change the manager signals; between the steps the unit
// must still be waited for.
struct StepsCase {
        const char *name;
        BusWaitForUnitsFlags flags;
        std::vector<ManagerPeer::Property> initial;
        std::vector<std::pair<std::string, std::vector<ManagerPeer::Change>>> changes; // interface, values
        // The state of the set after the run, which can be a failure although the unit itself was
        // reported as ready.
        BusWaitForUnitsState outcome;
};

// A row without changes must be decided by GetAll alone. Flags that are combined must all be
// satisfied: in the row with a job left, "inactive" ends the maintenance, but Job still reads "7
// /job/7", so the unit is ready only after the second change sets it to "0 /".
const std::vector<StepsCase> steps_cases = {
        {"inactive from GetAll",
         BUS_WAIT_FOR_STOPPED,
         {{unit_interface, "ActiveState", "s", "inactive"}},
         {},
         BUS_WAIT_UNITS_SUCCESS},
        {"failed counts as failure",
         BUS_WAIT_FOR_STOPPED,
         {{unit_interface, "ActiveState", "s", "failed"}},
         {},
         BUS_WAIT_UNITS_FAILURE},
        {"stopped by PropertiesChanged",
         BUS_WAIT_FOR_STOPPED,
         {{unit_interface, "ActiveState", "s", "deactivating"}},
         {{service_interface, {{"ActiveState", "s", "inactive"}}}, // another interface: ignored
          {unit_interface, {{"SubState", "s", "stop-sigterm"}}},
          {unit_interface, {{"ActiveState", "s", "inactive"}}}},
         BUS_WAIT_UNITS_SUCCESS},
        {"out of maintenance but a job is left",
         BUS_WAIT_FOR_MAINTENANCE_EXIT | BUS_WAIT_FOR_NO_JOB,
         {{unit_interface, "ActiveState", "s", "maintenance"}, {unit_interface, "Job", "(uo)", "7 /job/7"}},
         {{unit_interface, {{"ActiveState", "s", "inactive"}}}, {unit_interface, {{"Job", "(uo)", "0 /"}}}},
         BUS_WAIT_UNITS_SUCCESS},
        {"no job from the start",
         BUS_WAIT_FOR_NO_JOB,
         {{unit_interface, "Job", "(uo)", "0 /"}},
         {},
         BUS_WAIT_UNITS_SUCCESS},
        {"a failed clean marks failure",
         BUS_WAIT_FOR_MAINTENANCE_EXIT,
         {{unit_interface, "ActiveState", "s", "inactive"}, {service_interface, "CleanResult", "s", "resources"}},
         {},
         BUS_WAIT_UNITS_FAILURE},
        {"a failed live mount marks failure",
         BUS_WAIT_FOR_MAINTENANCE_EXIT,
         {{unit_interface, "ActiveState", "s", "maintenance"}, {service_interface, "LiveMountResult", "s", "protocol"}},
         {{unit_interface, {{"ActiveState", "s", "active"}}}},
         BUS_WAIT_UNITS_FAILURE},
        {"a clean that went well",
         BUS_WAIT_FOR_MAINTENANCE_EXIT,
         {{unit_interface, "ActiveState", "s", "maintenance"}, {service_interface, "CleanResult", "s", "success"}},
         {{unit_interface, {{"ActiveState", "s", "inactive"}}}},
         BUS_WAIT_UNITS_SUCCESS},
};

TEST_P(WaitForUnits, ReadyFromPropertiesOrTheirChanges) {
        for (const StepsCase &c : steps_cases) {
                SCOPED_TRACE(c.name);
                ManagerPeer::set_unit(bus_.get(), "a.service", "", "", c.initial);

                OwnedBusWaitForUnits d;
                ASSERT_EQ(bus_wait_for_units_new(bus_.get(), d.put()), 0);
                Outcomes o;
                ASSERT_EQ(bus_wait_for_units_add_unit(d.get(), "a.service", c.flags, Outcomes::record, &o), 1);
                // The checks stand before each change, so the first round proves that GetAll was
                // not enough. With three changes, the unit is looked at after GetAll, after the
                // foreign interface and after SubState; the effect of the last change is left to
                // the run below.
                for (auto &[interface, values] : c.changes) {
                        // An empty list proves something only once the earlier messages have been
                        // handled, so the sync comes before the checks.
                        sync();
                        EXPECT_TRUE(o.seen.empty()) << "ready before " << interface;
                        EXPECT_EQ(bus_wait_for_units_state(d.get()), BUS_WAIT_UNITS_RUNNING);
                        ManagerPeer::change(bus_.get(), "a.service", interface, values);
                }

                EXPECT_EQ(bus_wait_for_units_run(d.get()), c.outcome);
                // Holds for the rows that end in failure too: the callback's true says that the
                // awaited condition was reached, not that the unit did well.
                EXPECT_EQ(o.seen, (Seen{{a_path, true}}));
        }
        // The maintenance cases ask for every interface.
        EXPECT_EQ(count("GetAll a.service "), 4u);
}

TEST_P(WaitForUnits, FailedGetAllFailsTheSet) {
        unit("a.service", "inactive");
        Outcomes o;
        // Only a.service has been scripted at this point, so reading the properties of
        // gone.service fails.
        OwnedBusWaitForUnits d = waiter({"a.service", "gone.service"}, o);

        EXPECT_EQ(bus_wait_for_units_run(d.get()), BUS_WAIT_UNITS_FAILURE);
        // Sorted because the order in which the two units finish is not part of the expectation.
        std::sort(o.seen.begin(), o.seen.end());
        EXPECT_EQ(o.seen, (Seen{{a_path, true}, {"/org/freedesktop/vexmora1/unit/gone_2eservice", false}}));
        // A unit that was found later is waited for anew.
        unit("gone.service", "inactive");
        // Returns 1 and not 0, because a unit that has been reported is no longer in the set.
        ASSERT_EQ(bus_wait_for_units_add_unit(d.get(), "gone.service", BUS_WAIT_FOR_STOPPED, Outcomes::record, &o), 1);
        EXPECT_EQ(bus_wait_for_units_run(d.get()), BUS_WAIT_UNITS_FAILURE); // the earlier failure stays
        // One release for each of the two waits, the one with the failed GetAll included.
        EXPECT_EQ(count("Unref gone.service"), 2u);
}

TEST_P(WaitForUnits, NothingToWaitFor) {
        OwnedBusWaitForUnits d;
        ASSERT_EQ(bus_wait_for_units_new(bus_.get(), d.put()), 0);
        EXPECT_EQ(bus_wait_for_units_run(d.get()), BUS_WAIT_UNITS_SUCCESS);
}

// Freed with units still pending: each callback hears false, and no Unref goes out.
TEST_P(WaitForUnits, FreeTellsPendingCallbacks) {
        // Both units stay active, so waiting for them to stop cannot end on its own.
        unit("a.service", "active");
        unit("b.service", "active");

        Outcomes o;
        {
                // The inner block frees the waiter at its end while o lives on to receive the
                // callbacks.
                OwnedBusWaitForUnits d = waiter({"a.service", "b.service"}, o);
                sync();
                // Nothing has been reported so far, so the entries checked below come from the
                // freeing.
                EXPECT_TRUE(o.seen.empty());
        }
        std::sort(o.seen.begin(), o.seen.end());
        EXPECT_EQ(o.seen, (Seen{{a_path, false}, {"/org/freedesktop/vexmora1/unit/b_2eservice", false}}));
        // Shows that the reference was really requested, without which the zero on the next line
        // would say little.
        EXPECT_EQ(count("Ref a.service"), 1u);
        EXPECT_EQ(count("Unref a.service"), 0u);
}

// The connection goes while a unit is waited for: its callback hears false and the run says the
// connection is gone.
TEST_P(WaitForUnits, LostConnection) {
        unit("a.service", "active");
        Outcomes o;
        OwnedBusWaitForUnits d = waiter({"a.service"}, o);
        sync();
        lose_connection();

        // The run returns a negative errno here instead of one of the states.
        EXPECT_EQ(bus_wait_for_units_run(d.get()), -ENOTCONN);
        EXPECT_EQ(o.seen, (Seen{{a_path, false}}));
        // The waiter stays unusable after the loss: a new unit is refused at once and brings no
        // callback.
        EXPECT_EQ(bus_wait_for_units_add_unit(d.get(), "a.service", BUS_WAIT_FOR_STOPPED, Outcomes::record, &o),
                  -ENOTCONN);
}

INSTANTIATE_MANAGER_PEER_TEST(WaitForUnits);

// Needs no manager, so it is a plain TEST outside the fixture.
TEST(WaitForUnitsInterface, Exported) {
        for (const char *name : {"bus_wait_for_units_new", "bus_wait_for_units_free", "bus_wait_for_units_state",
                                 "bus_wait_for_units_add_unit", "bus_wait_for_units_run"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
