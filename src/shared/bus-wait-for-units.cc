// Following units through their properties (GetAll, then PropertiesChanged) until each is where its
// caller wants it, holding a reference on each in the manager meanwhile.
#include "bus-wait-for-units.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-map-properties.h"
#include "bus-util.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "log.h"
#include "string-util.h"
#include "unit-def.h"

namespace {

// One unit being waited for. The item is the userdata of both its slots and the value in its
// parent's map, where its own bus_path is the key. Property values stay here between messages,
// because a PropertiesChanged signal may carry just the ones that changed. It leaves through
// call_unit_callback_and_free once it is ready, its GetAll failed, or the set is cleared.
struct WaitForItem {
        BusWaitForUnits *parent; // NULL until entered in its items
        BusWaitForUnitsFlags flags;
        char *bus_path;
        vx_bus_slot *slot_get_all;
        vx_bus_slot *slot_properties_changed;
        bus_wait_for_units_unit_callback unit_callback;
        void *userdata;
        char *active_state;
        // 0 means that no job is queued, so "not known yet" needs a value of its own.
        uint32_t job_id; // UINT32_MAX until known
        char *clean_result;
        char *live_mount_result;
};

} // namespace

struct BusWaitForUnits {
        vx_bus *bus; // NULL once the connection was lost
        vx_bus_slot *slot_disconnected;
        Hashmap *items; // unit object path → WaitForItem
        BusWaitForUnitsState state;
        // Set in several places and not cleared again, so one failure also decides the outcome of
        // later rounds on the same set.
        bool has_failed;
};

namespace {

constexpr char manager_service[] = "org.freedesktop.vexmora1";
constexpr char unit_interface[] = "org.freedesktop.vexmora1.Unit";

WaitForItem *wait_for_item_free(WaitForItem *item) {
        if (!item)
                return nullptr;

        if (item->parent) {
                // A dropped connection leaves nobody to send Unref to. No reply handler is passed,
                // and a failure to send is just logged.
                if ((item->flags & BUS_WAIT_REFERENCED) && item->parent->bus)
                        if (int r = vx_bus_call_method_async(item->parent->bus, nullptr, manager_service,
                                                             item->bus_path, unit_interface, "Unref", nullptr, nullptr,
                                                             nullptr);
                            r < 0)
                                log_debug_errno(r, "Failed to drop reference to unit %s, ignoring: %m", item->bus_path);

                // The map's key is the item's own string, so the entry has to go before bus_path
                // is freed below.
                assert_se(hashmap_remove_value(item->parent->items, item->bus_path, item));
        }

        // Both handlers were given the item as userdata, so their slots go before its memory does.
        vx_bus_slot_unref(item->slot_properties_changed);
        vx_bus_slot_unref(item->slot_get_all);
        free(item->bus_path);
        free(item->active_state);
        free(item->clean_result);
        free(item->live_mount_result);
        free(item);
        return nullptr;
}
using OwnedWaitForItem = Owned<WaitForItem, wait_for_item_free>;

// Reports first and frees afterwards, so the path passed to the callback is valid during the call
// and gone after it. The item is still in the map at that point: adding the same unit from the
// callback returns 0, and the callback must not free the set. Callers that still need the set have
// to read item->parent beforehand.
void call_unit_callback_and_free(WaitForItem *item, bool good) {
        if (item->unit_callback)
                item->unit_callback(item->parent, item->bus_path, good, item->userdata);
        wait_for_item_free(item);
}

// Once the last unit is gone, or nothing more can come, the set has its outcome.
void maybe_finish(BusWaitForUnits *d) {
        if (!d->bus || hashmap_isempty(d->items))
                d->state = d->has_failed ? BUS_WAIT_UNITS_FAILURE : BUS_WAIT_UNITS_SUCCESS;
}

// Every remaining item, each told it will not get there; the connection dropped first, so that no
// Unref goes out.
void bus_wait_for_units_clear(BusWaitForUnits *d) {
        d->slot_disconnected = vx_bus_slot_unref(d->slot_disconnected);
        d->bus = vx_bus_unref(d->bus);

        // Each round frees the item and thereby removes it from the map, which is what moves the
        // loop on. A callback cannot refill the map, because bus_wait_for_units_add_unit returns
        // -ENOTCONN once bus is NULL.
        while (auto *item = static_cast<WaitForItem *>(hashmap_first(d->items)))
                call_unit_callback_and_free(item, false);
        d->items = hashmap_free(d->items);
}

// Leaves the state as it was: a set that was running is still marked running, and
// bus_wait_for_units_run then sees the missing bus and returns -ENOTCONN.
int match_disconnected(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto *d = static_cast<BusWaitForUnits *>(userdata);
        log_warning("D-Bus connection terminated while waiting for unit.");
        bus_wait_for_units_clear(d);
        // The connection is taken from the message because clearing has already set d->bus to
        // NULL.
        vx_bus_close(vx_bus_message_get_bus(m));
        return 0;
}

// Every target asked for must hold at the same time, and a value not received yet counts as not
// reached. With BUS_WAIT_FOR_NO_JOB and BUS_WAIT_FOR_STOPPED, an inactive unit with job 42 is not
// ready; once the job id reads 0, it is. May mark the whole set as failed along the way.
bool wait_for_item_is_ready(WaitForItem *item) {
        BusWaitForUnits *d = item->parent;

        if (item->flags & BUS_WAIT_FOR_MAINTENANCE_EXIT) {
                // Checked before the state, so a bad result is recorded even while the unit is
                // still in maintenance.
                if (item->clean_result && !streq(item->clean_result, "success"))
                        d->has_failed = true;
                if (item->live_mount_result && !streq(item->live_mount_result, "success"))
                        d->has_failed = true;
                if (!item->active_state || streq(item->active_state, "maintenance"))
                        return false;
        }

        if ((item->flags & BUS_WAIT_FOR_NO_JOB) && item->job_id != 0)
                return false;

        if (item->flags & BUS_WAIT_FOR_STOPPED) {
                if (!item->active_state)
                        return false;
                // A failed unit has stopped, so the wait ends and its callback is told good; the
                // failure shows in the outcome of the set.
                if (streq(item->active_state, "failed")) {
                        d->has_failed = true;
                        return true;
                }
                return streq(item->active_state, "inactive");
        }
        return true;
}

int wait_for_item_parse_properties(WaitForItem *item, vx_bus_message *m) {
        static const BusPropertiesMap map[] = {
                {"ActiveState", "s", nullptr, offsetof(WaitForItem, active_state)},
                {"Job", "(uo)", bus_map_job_id, offsetof(WaitForItem, job_id)},
                {"CleanResult", "s", nullptr, offsetof(WaitForItem, clean_result)},
                {"LiveMountResult", "s", nullptr, offsetof(WaitForItem, live_mount_result)},
                {},
        };

        // The strings are duplicated into the item, which frees them, so they outlive the message.
        if (int r = bus_message_map_all_properties(m, map, BUS_MAP_STRDUP, nullptr, item); r < 0)
                return r;

        if (!wait_for_item_is_ready(item))
                return 0;

        // Read now, because the next call frees the item. From there on neither this function nor
        // its callers may touch it.
        BusWaitForUnits *d = item->parent;
        call_unit_callback_and_free(item, true);
        maybe_finish(d);
        return 0;
}

// Problems with a single signal are logged and swallowed; the unit stays in the set and later
// signals can still complete it.
int on_properties_changed(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto *item = static_cast<WaitForItem *>(userdata);

        const char *interface;
        // The interface name is the first field of the signal. Reading it leaves the message at
        // the property dictionary, which is what wait_for_item_parse_properties expects.
        if (int r = vx_bus_message_read(m, "s", &interface); r < 0) {
                log_debug_errno(r, "Failed to parse PropertiesChanged signal: %m");
                return 0;
        }
        if (!streq(interface, unit_interface))
                return 0;

        if (int r = wait_for_item_parse_properties(item, m); r < 0)
                log_debug_errno(r, "Failed to process PropertiesChanged signal: %m");
        return 0;
}

// Handles the snapshot requested when the unit was added. A unit that is already where it should
// be completes here, without any signal.
int on_get_all_properties(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto *item = static_cast<WaitForItem *>(userdata);

        if (const vx_bus_error *e = vx_bus_message_get_error(m)) {
                BusWaitForUnits *d = item->parent;
                d->has_failed = true;
                int r = vx_bus_error_get_errno(e);
                // Logged before the item is freed, since the text uses its bus_path.
                log_debug_errno(r, "GetAll() failed for %s: %s", item->bus_path, bus_error_message(e, r));
                call_unit_callback_and_free(item, false);
                maybe_finish(d);
                return 0;
        }

        // An error comes back only from reading the properties, before the item can have been
        // freed, so the unit goes on waiting for signals.
        if (int r = wait_for_item_parse_properties(item, m); r < 0)
                log_debug_errno(r, "Failed to process GetAll method reply: %m");
        return 0;
}

} // namespace

int bus_wait_for_units_new(vx_bus *bus, BusWaitForUnits **ret) {
        assert_se(bus);
        assert_se(ret);

        OwnedBusWaitForUnits d{static_cast<BusWaitForUnits *>(calloc(1, sizeof(BusWaitForUnits)))};
        if (!d)
                return -ENOMEM;
        // An empty set counts as succeeded, so running it returns at once.
        d->state = BUS_WAIT_UNITS_SUCCESS;
        d->bus = vx_bus_ref(bus);

        if (int r = bus_match_disconnected_async(bus, &d->slot_disconnected, match_disconnected, d.get()); r < 0)
                return r;

        *ret = TAKE_PTR(d);
        return 0;
}

BusWaitForUnits *bus_wait_for_units_free(BusWaitForUnits *d) {
        if (!d)
                return nullptr;
        // Pending callbacks run in here while d is still allocated, so they may still query it.
        bus_wait_for_units_clear(d);
        free(d);
        return nullptr;
}

BusWaitForUnitsState bus_wait_for_units_state(BusWaitForUnits *d) {
        assert_se(d);
        return d->state;
}

int bus_wait_for_units_add_unit(BusWaitForUnits *d, const char *unit, BusWaitForUnitsFlags flags,
                                bus_wait_for_units_unit_callback callback, void *userdata) {
        assert_se(d);
        assert_se(unit);
        assert_se((flags & _BUS_WAIT_FOR_TARGET) != 0);

        // The connection went away: nothing can be waited for any more.
        if (!d->bus)
                return -ENOTCONN;

        OwnedStr bus_path{unit_dbus_path_from_name(unit)};
        if (!bus_path)
                return -ENOMEM;
        if (hashmap_contains(d->items, bus_path.get()))
                return 0;

        OwnedWaitForItem item{static_cast<WaitForItem *>(calloc(1, sizeof(WaitForItem)))};
        if (!item)
                return -ENOMEM;
        item->flags = flags;
        item->bus_path = TAKE_PTR(bus_path);
        item->unit_callback = callback;
        item->userdata = userdata;
        // The zero from calloc would read as "no job" and end a BUS_WAIT_FOR_NO_JOB wait before
        // the manager has answered.
        item->job_id = UINT32_MAX;

        // A caller that passes BUS_WAIT_REFERENCED hands over a reference it holds: no Ref is
        // sent, but the Unref at the end still is.
        if (!(flags & BUS_WAIT_REFERENCED)) {
                if (int r = vx_bus_call_method_async(d->bus, nullptr, manager_service, item->bus_path, unit_interface,
                                                     "Ref", nullptr, nullptr, nullptr);
                    r < 0)
                        return log_debug_errno(r, "Failed to add reference to unit %s: %m", unit);
                item->flags |= BUS_WAIT_REFERENCED;
        }

        // Requested before GetAll, so that a change happening after the snapshot is taken arrives
        // as a signal instead of being missed.
        if (int r = vx_bus_match_signal_async(d->bus, &item->slot_properties_changed, bus_manager_signal_sender(d->bus),
                                              item->bus_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                              on_properties_changed, nullptr, item.get());
            r < 0)
                return log_debug_errno(r, "Failed to request match for PropertiesChanged signal: %m");

        // Clean and live-mount results live on the interfaces of the unit types.
        const char *interface = (flags & BUS_WAIT_FOR_MAINTENANCE_EXIT) ? "" : unit_interface;
        if (int r = vx_bus_call_method_async(d->bus, &item->slot_get_all, manager_service, item->bus_path,
                                             "org.freedesktop.DBus.Properties", "GetAll", on_get_all_properties,
                                             item.get(), "s", interface);
            r < 0)
                return log_debug_errno(r, "Failed to request properties of unit %s: %m", unit);

        // The set takes ownership with this entry. Until parent is set, wait_for_item_free does
        // not look for the item in the map, which suits a failed insertion.
        if (int r = hashmap_ensure_put(&d->items, &string_hash_ops, item->bus_path, item.get()); r < 0)
                return r;
        // Both handlers follow parent without checking it, so it has to be set before the
        // connection is processed again.
        item->parent = d;
        d->state = BUS_WAIT_UNITS_RUNNING;
        (void) TAKE_PTR(item);
        return 1;
}

int bus_wait_for_units_run(BusWaitForUnits *d) {
        assert_se(d);

        // A positive result means that something was processed and more may be queued, so sleeping
        // is right only after a 0. The state is tested again after each step because handlers
        // change it.
        while (d->state == BUS_WAIT_UNITS_RUNNING) {
                if (!d->bus)
                        return -ENOTCONN;
                int r = vx_bus_process(d->bus, nullptr);
                if (r < 0)
                        return r;
                if (r > 0)
                        continue;
                if (r = vx_bus_wait(d->bus, UINT64_MAX); r < 0)
                        return r;
        }
        // SUCCESS is 0 and FAILURE is 1, so neither can be mistaken for a negative errno.
        return d->state;
}
