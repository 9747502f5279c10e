// Change signals built from the registered vtables: PropertiesChanged on an object's path, and
// InterfacesAdded and InterfacesRemoved on the path of its nearest object manager.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>

#include "bus-error.h"
#include "bus-internal.h"
#include "bus-message.h"
#include "bus-objects.h"
#include "log.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "vx-bus-private.h"

namespace {

constexpr char PROPERTIES[] = "org.freedesktop.DBus.Properties";
constexpr char OBJECT_MANAGER[] = "org.freedesktop.DBus.ObjectManager";

// A connection whose signals can go out, after the checks of the arguments.
#define BUS_EMIT_OPEN_CHECK(bus)                                                                                       \
        assert_return(!bus_origin_changed(bus), -ECHILD);                                                              \
        if (!bus_state_is_open(bus->state))                                                                            \
        return -ENOTCONN

// Which of a registration's properties a PropertiesChanged signal names.
enum class Emits { Nothing, Value, Invalidation };

Emits property_emits(const vx_bus_vtable *v) {
        // The tests are ordered by precedence. A hidden property is never announced whatever other
        // flags it has, and one with both emit flags counts as Invalidation, so its name is sent
        // without its value.
        uint64_t f = bus_vtable_flags(v);
        if (f & VX_BUS_VTABLE_HIDDEN)
                return Emits::Nothing;
        if (f & VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION)
                return Emits::Invalidation;
        if (f & VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE)
                return Emits::Value;
        return Emits::Nothing;
}

// The registration's entries in array order, or those of names that belong to it; f gets each with
// what it emits and returns 0 to go on. -ENOENT, -EDOM and -EINVAL for names that cannot be sent.
template <class F>
int for_each_changed_property(vx_bus *bus, const char *prefix, BusNodeVtable *c, char **names, F f) {
        // NULL means every property of the registration. Those that emit nothing are still handed
        // to f, which has to skip them; the -EDOM check further down applies just to names that
        // were asked for explicitly.
        if (!names) {
                // The walk begins with the entry after the first one and stops at the end marker,
                // so the first entry itself is never tested as a property.
                for (const vx_bus_vtable *v = bus_vtable_next(c->vtable, c->vtable);
                     bus_vtable_kind(v) != _VX_BUS_VTABLE_END; v = bus_vtable_next(c->vtable, v))
                        if (bus_vtable_is_property(v))
                                if (int r = f(v, property_emits(v)); r != 0)
                                        return r;
                return 0;
        }
        for (char *name : strv_range(names)) {
                assert_return(member_name_is_valid(name), -EINVAL);
                // The lookup key contains prefix, the level being searched, not the object's own
                // path. A name registered only at another level is therefore not found here and
                // gives -ENOENT.
                BusVtableMember *v =
                        bus_vtable_member_lookup(bus_objects_of(bus)->vtable_properties, prefix, c->interface, name);
                if (!v)
                        return -ENOENT;
                // With X in one registration of the interface and Y in another at the same level,
                // names {X, Y} yields X on the visit to the first and Y on the visit to the
                // second, and both end up in the same signal.
                if (v->parent != c) // another registration of the interface sends it
                        continue;
                Emits e = property_emits(v->vtable);
                // Asking by name for a property that announces nothing is treated as a caller
                // error, so the whole signal is given up rather than sent without it.
                assert_return(e != Emits::Nothing, -EDOM);
                if (int r = f(v->vtable, e); r != 0)
                        return r;
        }
        return 0;
}

// Handles a single level of the tree: prefix selects the node, while path stays the object the
// signal is sent for. Returns 1 once the signal is sent, a negative error, or 0 when this level
// has nothing to send or the tree changed midway. The caller tells the two zero cases apart by
// nodes_changed. *found_interface is only ever set, never cleared, so it gathers the answer over
// several levels.
int emit_properties_changed_on_interface(vx_bus *bus, const char *prefix, const char *path, const char *interface,
                                         bool require_fallback, bool *found_interface, char **names) {
        auto n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, prefix));
        if (!n)
                return 0;

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_signal(bus, m.put(), path, PROPERTIES, "PropertiesChanged"); r < 0)
                return r;
        if (int r = vx_bus_message_append_basic(m.get(), 's', interface); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(m.get(), 'a', "{sv}"); r < 0)
                return r;

        // Details of a failing callback stay in this local and are released by the guard; callers
        // see just the negative return value.
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        bool has_invalidating = false, has_changing = false;
        // First of two walks, because the message holds the array of values before the array of
        // invalidated names. This one appends the values and merely notes whether the second is
        // needed. With A emitting its value, B its invalidation and C nothing, it appends A and
        // sets has_invalidating for B; the second walk then appends the name B, and C appears in
        // neither array.
        int r = bus_node_for_each_object(
                bus, n, path, interface, require_fallback, &error, [&](BusNodeVtable *c, void *u) {
                        *found_interface = true;
                        return for_each_changed_property(bus, prefix, c, names, [&](const vx_bus_vtable *v, Emits e) {
                                if (e == Emits::Invalidation)
                                        has_invalidating = true;
                                if (e != Emits::Value)
                                        return 0;
                                has_changing = true;
                                int q = vtable_append_one_property(bus, m.get(), path, c, v, u, &error);
                                // Fetching a value can alter the object tree, which would leave c
                                // and v unreliable, so a change ends the walk with 1. The test
                                // after the walk turns that into 0, keeping 1 reserved for a
                                // signal that was sent.
                                return q < 0 ? q : bus_objects_of(bus)->nodes_changed ? 1 : 0;
                        });
                });
        if (r < 0 || bus_objects_of(bus)->nodes_changed)
                return r < 0 ? r : 0;
        // The interface exists here but has nothing to announce. The unfinished message is dropped
        // and 0 lets the caller try the next prefix.
        if (!has_invalidating && !has_changing)
                return 0;

        if (r = vx_bus_message_close_container(m.get()); r < 0)
                return r;
        // Opened and closed even when no property is invalidated, since the signal always carries
        // this third argument, if need be as an empty array.
        if (r = vx_bus_message_open_container(m.get(), 'a', "s"); r < 0)
                return r;
        if (has_invalidating) {
                r = bus_node_for_each_object(
                        bus, n, path, interface, require_fallback, &error, [&](BusNodeVtable *c, void *) {
                                return for_each_changed_property(
                                        bus, prefix, c, names, [&](const vx_bus_vtable *v, Emits e) {
                                                if (e != Emits::Invalidation)
                                                        return 0;
                                                int q = vx_bus_message_append_basic(m.get(), 's', v->x.property.member);
                                                return q < 0 ? q : 0;
                                        });
                        });
                // Looking up the objects again may also have changed the tree, so the message is
                // abandoned here as after the first walk.
                if (r < 0 || bus_objects_of(bus)->nodes_changed)
                        return r < 0 ? r : 0;
        }
        if (r = vx_bus_message_close_container(m.get()); r < 0)
                return r;
        if (r = vx_bus_send(bus, m.get(), nullptr); r < 0)
                return r;
        return 1;
}

// Appends the entry of interface from the first level that has it: 1, 0 when none has, or the
// error; 0 also when the tree changed.
int interfaces_added_append_one_prefix(vx_bus *bus, vx_bus_message *m, const char *prefix, const char *path,
                                       const char *interface, bool require_fallback) {
        auto n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, prefix));
        if (!n)
                return 0;
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        bool found = false;
        int r = bus_node_for_each_object(
                bus, n, path, interface, require_fallback, &error, [&](BusNodeVtable *c, void *u) {
                        // Several registrations can share the interface. The name and the opening
                        // of the array are written for the first one only, and the properties of
                        // all of them go into that one array.
                        if (!found) {
                                if (int q = vx_bus_message_append_basic(m, 's', interface); q < 0)
                                        return q;
                                if (int q = vx_bus_message_open_container(m, 'a', "{sv}"); q < 0)
                                        return q;
                                found = true;
                        }
                        int q = vtable_append_all_properties(bus, m, path, c, u, &error);
                        return q < 0 ? q : 0;
                });
        // On a change the array may still be open in m. That is harmless only because the caller
        // discards the whole message and starts over.
        if (r < 0 || bus_objects_of(bus)->nodes_changed)
                return r < 0 ? r : 0;
        if (found)
                if (r = vx_bus_message_close_container(m); r < 0)
                        return r;
        return found;
}

// Tries the object's own path first, then its prefixes, where only fallback registrations count.
// Returns 1 when an entry was appended and 0 when no level has the interface; after a change of
// the tree the result says neither, so nodes_changed must be looked at before a result of 0 or 1
// is used.
int interfaces_added_append_one(vx_bus *bus, vx_bus_message *m, const char *path, const char *interface) {
        int r = interfaces_added_append_one_prefix(bus, m, path, path, interface, false);
        if (r != 0 || bus_objects_of(bus)->nodes_changed)
                return r;
        return bus_path_foreach_prefix(path, [&](const char *prefix) {
                int q = interfaces_added_append_one_prefix(bus, m, prefix, path, interface, true);
                // A changed tree has to stop the prefix walk although nothing was appended, hence
                // 1 in place of 0.
                return q != 0 || !bus_objects_of(bus)->nodes_changed ? q : 1;
        });
}

// Starts a signal that is sent from the manager's path and carries the object's path as its first
// argument; the caller appends the interfaces. Gives -ESRCH when no object manager covers path.
// *ret is set only on success and then belongs to the caller.
int new_object_manager_signal(vx_bus *bus, const char *path, const char *member, bool *ret_path_has,
                              vx_bus_message **ret) {
        BusNode *manager;
        int r = bus_find_parent_object_manager(bus, &manager, path, ret_path_has);
        if (r < 0)
                return r;
        if (r == 0)
                return -ESRCH;
        OwnedBusMessage m;
        if (r = vx_bus_message_new_signal(bus, m.put(), manager->path, OBJECT_MANAGER, member); r < 0)
                return r;
        if (r = vx_bus_message_append_basic(m.get(), 'o', path); r < 0)
                return r;
        *ret = TAKE_PTR(m);
        return 0;
}

// Builds the message from scratch until one attempt completes without the tree changing, so that
// entries from before and after a change are never mixed. Every attempt clears nodes_changed first
// and looks up the manager again, as that may have changed too.
int emit_interfaces_added(vx_bus *bus, const char *path, char **interfaces) {
        for (;;) {
                bus_objects_of(bus)->nodes_changed = false;
                OwnedBusMessage m;
                if (int r = new_object_manager_signal(bus, path, "InterfacesAdded", nullptr, m.put()); r < 0)
                        return r;
                if (int r = vx_bus_message_open_container(m.get(), 'a', "{sa{sv}}"); r < 0)
                        return r;
                for (char *i : strv_range(interfaces)) {
                        assert_return(interface_name_is_valid(i), -EINVAL);
                        if (int r = vx_bus_message_open_container(m.get(), 'e', "sa{sv}"); r < 0)
                                return r;
                        int r = interfaces_added_append_one(bus, m.get(), path, i);
                        if (r < 0)
                                return r;
                        // Must come before the test for 0: a lookup cut short by a change also
                        // returns 0 and would be mistaken for a missing interface. The break
                        // leaves only the inner loop; the same test below it starts the next
                        // attempt.
                        if (bus_objects_of(bus)->nodes_changed)
                                break;
                        // One interface the object does not have fails the whole call, and the
                        // entries already appended for others are not sent.
                        if (r == 0)
                                return -ENOENT;
                        if (r = vx_bus_message_close_container(m.get()); r < 0)
                                return r;
                }
                if (bus_objects_of(bus)->nodes_changed)
                        continue;
                if (int r = vx_bus_message_close_container(m.get()); r < 0)
                        return r;
                if (int r = vx_bus_send(bus, m.get(), nullptr); r < 0)
                        return r;
                return 1;
        }
}

// Announces all interfaces of an object, with their properties when added and as plain names when
// removed. It restarts on a changed tree in the same way as emit_interfaces_added.
int emit_object(vx_bus *bus, const char *path, bool added) {
        for (;;) {
                bus_objects_of(bus)->nodes_changed = false;
                // Declared inside the loop so that each attempt starts from false and takes the
                // answer from the current tree.
                bool path_has_manager = false;
                OwnedBusMessage m;
                if (int r = new_object_manager_signal(bus, path, added ? "InterfacesAdded" : "InterfacesRemoved",
                                                      &path_has_manager, m.put());
                    r < 0)
                        return r;
                if (int r = vx_bus_message_open_container(m.get(), 'a', added ? "{sa{sv}}" : "s"); r < 0)
                        return r;
                if (int r = bus_append_standard_interfaces(m.get(), path_has_manager, added); r < 0)
                        return r;

                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = bus_append_object_interfaces(bus, m.get(), path, added, {}, &error);
                if (r < 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed)
                        continue;

                if (r = vx_bus_message_close_container(m.get()); r < 0)
                        return r;
                if (r = vx_bus_send(bus, m.get(), nullptr); r < 0)
                        return r;
                return 1;
        }
}

// Calls f with first and the names after it up to NULL; nothing (0) when first is NULL.
template <class F>
int with_names(const char *first, va_list ap, F f) {
        // Returns before f runs, so for an empty argument list the checks in the _strv functions
        // are not made either.
        if (!first)
                return 0;
        // The array lives until f has returned, so f may use the names freely but must not keep
        // the pointer.
        OwnedStrv names{strv_new_ap(first, ap)};
        if (!names)
                return -ENOMEM;
        return f(names.get());
}

} // namespace

// Returns 1 when a signal was sent, 0 when there was nothing to announce, and -ENOENT when no
// level has the interface. The first level that sends a signal ends the search.
int vx_bus_emit_properties_changed_strv(vx_bus *bus, const char *path, const char *interface, char **names) {
        BUS_OBJECT_CHECK(bus, path);
        assert_return(interface_name_is_valid(interface), -EINVAL);
        // This macro can return from the function. As it follows the argument checks, an invalid
        // interface name gives -EINVAL even on a connection that is not open.
        BUS_EMIT_OPEN_CHECK(bus);
        OwnedBus hold{vx_bus_ref(bus)}; // getters and find callbacks run

        // An empty list asks for nothing, whereas NULL asks for every property that announces its
        // changes.
        if (names && !*names)
                return 0;

        bool found_interface = false;
        do {
                bus_objects_of(bus)->nodes_changed = false;
                int r = emit_properties_changed_on_interface(bus, path, path, interface, false, &found_interface,
                                                             names);
                if (r != 0)
                        return r;
                // In a do-while loop, continue jumps to the condition, which is true here, so the
                // search begins again at the object's own path with the flag cleared.
                if (bus_objects_of(bus)->nodes_changed)
                        continue;
                r = bus_path_foreach_prefix(path, [&](const char *prefix) {
                        int q = emit_properties_changed_on_interface(bus, prefix, path, interface, true,
                                                                     &found_interface, names);
                        // 2 marks a walk stopped by a changed tree, distinct from 1 for a signal
                        // sent. It passes the test below and reaches the loop condition, which
                        // starts another round.
                        return q != 0 || !bus_objects_of(bus)->nodes_changed ? q : 2;
                });
                if (r < 0 || r == 1)
                        return r;
        } while (bus_objects_of(bus)->nodes_changed);

        return found_interface ? 0 : -ENOENT;
}

// A NULL name sends nothing and returns 0, unlike a NULL list given to the _strv function, which
// stands for all properties.
int vx_bus_emit_properties_changed(vx_bus *bus, const char *path, const char *interface, const char *name, ...) {
        va_list ap;
        va_start(ap, name);
        int r = with_names(name, ap, [&](char **names) {
                return vx_bus_emit_properties_changed_strv(bus, path, interface, names);
        });
        // Reached on every path, because the early returns happen inside with_names and the
        // lambda.
        va_end(ap);
        return r;
}

int vx_bus_emit_interfaces_added_strv(vx_bus *bus, const char *path, char **interfaces) {
        BUS_OBJECT_CHECK(bus, path);
        BUS_EMIT_OPEN_CHECK(bus);
        if (strv_isempty(interfaces))
                return 0;
        // Property getters run while the message is built, and this reference keeps the bus alive
        // should they drop others.
        OwnedBus hold{vx_bus_ref(bus)};
        return emit_interfaces_added(bus, path, interfaces);
}

int vx_bus_emit_interfaces_added(vx_bus *bus, const char *path, const char *interface, ...) {
        va_list ap;
        va_start(ap, interface);
        int r = with_names(interface, ap,
                           [&](char **names) { return vx_bus_emit_interfaces_added_strv(bus, path, names); });
        va_end(ap);
        return r;
}

// The names are sent just as given, without a lookup in the tree, so the interfaces need not be
// registered any more. No property values are read, and the message is built in a single pass.
int vx_bus_emit_interfaces_removed_strv(vx_bus *bus, const char *path, char **interfaces) {
        BUS_OBJECT_CHECK(bus, path);
        BUS_EMIT_OPEN_CHECK(bus);
        if (strv_isempty(interfaces))
                return 0;

        OwnedBusMessage m;
        if (int r = new_object_manager_signal(bus, path, "InterfacesRemoved", nullptr, m.put()); r < 0)
                return r;
        if (int r = vx_bus_message_append_strv(m.get(), interfaces); r < 0)
                return r;
        if (int r = vx_bus_send(bus, m.get(), nullptr); r < 0)
                return r;
        return 1;
}

int vx_bus_emit_interfaces_removed(vx_bus *bus, const char *path, const char *interface, ...) {
        va_list ap;
        va_start(ap, interface);
        int r = with_names(interface, ap,
                           [&](char **names) { return vx_bus_emit_interfaces_removed_strv(bus, path, names); });
        va_end(ap);
        return r;
}

int vx_bus_emit_object_added(vx_bus *bus, const char *path) {
        BUS_OBJECT_CHECK(bus, path);
        BUS_EMIT_OPEN_CHECK(bus);
        OwnedBus hold{vx_bus_ref(bus)};
        return emit_object(bus, path, true);
}

// The names are collected from the registrations that exist at the time of the call, so this has
// to be called while the object is still registered.
int vx_bus_emit_object_removed(vx_bus *bus, const char *path) {
        BUS_OBJECT_CHECK(bus, path);
        BUS_EMIT_OPEN_CHECK(bus);
        return emit_object(bus, path, false);
}
