// Change signals and the object manager: PropertiesChanged, InterfacesAdded and InterfacesRemoved
// built from the registered vtables, GetManagedObjects, and GLib's object-manager client following
// them through a private dbus-daemon.
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus-client.h"
#include "bus-message.h"
#include "bus-peer.h"
#include "bus-slot.h"
#include "missing-peer.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "vexmora/vx-bus-vtable.h"
#include "vx-bus-private.h"

namespace {

using vxtest::DirectPair;

// The values of m from its read position to the end of the current container, as text:
// basic values as they are, containers in brackets, dictionary entries as key=value.
std::string show(vx_bus_message *m) {
        // Reading moves m forward, so the text can be taken once per message. Recursion handles
        // nesting: a body of string, a{sv} and as comes out as "com.example.Item1 [Count=u:7] []".
        std::string out;
        for (;;) {
                char type;
                const char *contents;
                // Zero at the end of the container and a negative error both end the loop, so a
                // message that can't be read further gives shortened text, which then fails the
                // caller's comparison.
                if (vx_bus_message_peek_type(m, &type, &contents) <= 0)
                        return out;
                if (!out.empty())
                        out += " ";
                if (type == 'a' || type == 'v' || type == 'r' || type == 'e') {
                        // Entering narrows peeking to this container, which is what makes the
                        // inner show() stop at its end. The exit must follow before the next peek,
                        // or the rest of the outer level would not be reached.
                        EXPECT_GT(vx_bus_message_enter_container(m, type, contents), 0);
                        std::string inside = show(m);
                        EXPECT_GE(vx_bus_message_exit_container(m), 0);
                        // An entry reads as key, space, value, so the first space is the split:
                        // "Count u:7" becomes "Count=u:7". Later spaces belong to the value and
                        // stay. This relies on keys without spaces, which holds for property
                        // names, interface names and object paths.
                        if (type == 'e') {
                                size_t space = inside.find(' ');
                                out += inside.substr(0, space) + "=" + inside.substr(space + 1);
                        } else if (type == 'a')
                                out += "[" + inside + "]";
                        else if (type == 'v')
                                out += std::string(contents) + ":" + inside;
                        else
                                out += "(" + inside + ")";
                        continue;
                }
                // The widest D-Bus basic types take eight bytes, so a read of a type not listed
                // below still fits. Such a value shows only as "?" and its type code, for example
                // "?b" for a boolean.
                union {
                        uint64_t u64;
                        uint32_t u32;
                        int32_t i32;
                        const char *s;
                } v = {};
                EXPECT_EQ(vx_bus_message_read_basic(m, type, &v), 1);
                if (IN_SET(type, 's', 'o', 'g'))
                        out += v.s;
                else if (type == 'u')
                        out += std::to_string(v.u32);
                else if (type == 'i')
                        out += std::to_string(v.i32);
                else if (type == 't')
                        out += std::to_string(v.u64);
                else
                        out += std::string("?") + type;
        }
}

// "MEMBER PATH values…" of a signal.
std::string show_signal(vx_bus_message *m) {
        // Member and path come from the header and only show() consumes the body. The caller must
        // have checked that m is a signal, because D-Bus guarantees both header fields for signals
        // but not for replies. The signal's own interface is not part of the text.
        return std::string(vx_bus_message_get_member(m)) + " " + vx_bus_message_get_path(m) + " " + show(m);
}

// Backing storage for the vtables below, which reach the fields by offset from the userdata
// pointer. An Item must therefore outlive any use of the registrations that point to it, and must
// not be copied, since each one frees its name.
struct Item {
        uint32_t count = 7;
        // Owned, so it has to come from malloc or strdup. Null is allowed and reads as an empty
        // string over the bus, as the last test's object /m/b shows.
        char *name = nullptr;
        uint64_t size = 42;
        ~Item() { free(name); }
};

constexpr uint64_t EMITS = VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE, INVALIDATES = VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION;

// One property for each way of announcing changes. Without a getter the value is read straight
// from the field, and several properties share one: count stands behind Count, Quiet, Secret and
// Later, name behind Name and Kind. Setting count to 8 thus changes four properties. Dumps list
// properties in this order, so reordering the table breaks the expected texts.
const vx_bus_vtable item_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("Count", "u", nullptr, offsetof(Item, count), EMITS),
        vx_bus_vtable_property("Name", "s", nullptr, offsetof(Item, name), INVALIDATES),
        vx_bus_vtable_property("Kind", "s", nullptr, offsetof(Item, name), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Quiet", "u", nullptr, offsetof(Item, count), 0),
        vx_bus_vtable_property("Secret", "u", nullptr, offsetof(Item, count), EMITS | VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_property("Later", "u", nullptr, offsetof(Item, count),
                               INVALIDATES | VX_BUS_VTABLE_PROPERTY_EXPLICIT),
        vx_bus_vtable_end(),
};
// A second array of the same interface.
const vx_bus_vtable item_more_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("Size", "t", nullptr, offsetof(Item, size), EMITS),
        vx_bus_vtable_end(),
};
// Has nothing that emits, so asking for every changed property of this interface yields 0 and no
// signal.
const vx_bus_vtable constant_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("Fixed", "u", nullptr, offsetof(Item, count), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_end(),
};

// Objects below /f/ exist for the names beginning with "x".
int find_x(vx_bus *, const char *path, const char *, void *userdata, void **found, vx_bus_error *) {
        // A plain prefix test: "/f/x1/deep" passes, "/f/y" does not. Returning 0 makes the path
        // count as having no such object, which emitters report as -ENOENT.
        if (!startswith(path, "/f/x"))
                return 0;
        *found = userdata;
        // A positive result says the object exists. The registration's userdata is handed on
        // unchanged, so the offsets in the vtable apply to the same Item for each accepted path.
        return 1;
}

// A server whose signals the client reads.
struct Emitter : DirectPair {
        // Declared before slots because members are destroyed in reverse order: the registrations
        // go first, then the Item they point to.
        Item item;
        std::vector<OwnedBusSlot> slots;

        Emitter() { run(); }

        // Each registration gets the same item as userdata, and its slot is kept until the Emitter
        // goes. Adding a second vtable for a path and interface already present extends that
        // interface.
        void add(const char *path, const char *interface, const vx_bus_vtable *v) {
                OwnedBusSlot s;
                EXPECT_EQ(vx_bus_add_object_vtable(server.get(), s.put(), path, interface, v, &item), 0);
                slots.push_back(std::move(s));
        }

        // The next signal the client receives, as text.
        std::string next_signal() {
                // Pushes out what the server has queued, so that the client can find it in the
                // loop below.
                EXPECT_EQ(vx_bus_flush(server.get()), 0);
                for (;;) {
                        // No message gives an empty string, which matches no expected text.
                        // Signals are taken strictly in order, so each successful emit needs its
                        // own next_signal(), or the leftover would turn up in a later comparison.
                        OwnedBusMessage m = vxtest::next_unhandled(client.get());
                        if (!m)
                                return "";
                        // Passes over messages that are not signals, and over those of the Local
                        // interface, which bus libraries generate for themselves and no peer
                        // sends.
                        if (vx_bus_message_is_signal(m.get(), nullptr, nullptr) &&
                            !streq_ptr(vx_bus_message_get_interface(m.get()), "org.freedesktop.DBus.Local"))
                                return show_signal(m.get());
                }
        }

        // What the client's call of GetManagedObjects on path got.
        std::string managed_objects(const char *path) {
                OwnedBusMessage reply =
                        call(new_call(path, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects").get());
                if (!reply)
                        return "";
                // An error reply yields its message, so a test can compare failures the same way
                // as results. The text is copied into the returned string before reply is
                // released.
                if (const vx_bus_error *e = vx_bus_message_get_error(reply.get()))
                        return e->message;
                return show(reply.get());
        }
};

} // namespace

// Emitters return 1 when a signal went out, 0 when there was nothing to say and a negative errno
// on failure. The calls that return 0 or fail are not followed by a read: the next successful emit
// is compared instead, which also shows that they sent nothing.
TEST(BusObjectsSignals, PropertiesChanged) {
        Emitter e;
        vx_bus *s = e.server.get();
        e.add("/o", "com.example.Item1", item_vtable);
        e.add("/o", "com.example.Const1", constant_vtable);
        e.item.name = strdup("first");

        // A value for a property that emits changes, the name only for one that invalidates.
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "Count", nullptr), 1);
        EXPECT_EQ(e.next_signal(), "PropertiesChanged /o com.example.Item1 [Count=u:7] []");
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "Name", nullptr), 1);
        EXPECT_EQ(e.next_signal(), "PropertiesChanged /o com.example.Item1 [] [Name]");
        // Every property that emits: hidden, const and quiet ones are not among them.
        EXPECT_EQ(vx_bus_emit_properties_changed_strv(s, "/o", "com.example.Item1", nullptr), 1);
        // Later appears although it is explicit: that flag keeps it out of dumps, not out of
        // change signals.
        EXPECT_EQ(e.next_signal(), "PropertiesChanged /o com.example.Item1 [Count=u:7] [Name Later]");

        // -EDOM means the property exists but may not be announced: Kind is constant, Quiet has no
        // emit flag, Secret is hidden. -ENOENT below covers an unknown property, interface or path
        // alike, and -EINVAL a name that D-Bus does not allow for a member, here because of the
        // dot.
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "Kind", nullptr), -EDOM);
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "Quiet", nullptr), -EDOM);
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "Secret", nullptr), -EDOM);
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "Nope", nullptr), -ENOENT);
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "no.member", nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.None1", "Count", nullptr), -ENOENT);
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/x", "com.example.Item1", "Count", nullptr), -ENOENT);
        // Nothing to send.
        EXPECT_EQ(vx_bus_emit_properties_changed_strv(s, "/o", "com.example.Const1", nullptr), 0);
        // The terminator right after the interface makes an empty list of names, as does the empty
        // strv below. Only a null strv asks for every property.
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", nullptr), 0);
        EXPECT_EQ(vx_bus_emit_properties_changed_strv(s, "/o", "com.example.Item1", STRV_MAKE()), 0);

        // The names of two arrays of one interface go into one signal.
        e.add("/o", "com.example.Item1", item_more_vtable);
        // Name comes from the first array and Size from the second. Each goes to the list its own
        // flag asks for, whatever the order of the arguments.
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/o", "com.example.Item1", "Name", "Size", nullptr), 1);
        EXPECT_EQ(e.next_signal(), "PropertiesChanged /o com.example.Item1 [Size=t:42] [Name]");

        // A fallback serves the objects its find callback knows; the signal names the object.
        OwnedBusSlot f;
        ASSERT_EQ(vx_bus_add_fallback_vtable(s, f.put(), "/f", "com.example.Item1", item_vtable, find_x, &e.item), 0);
        // Fields are read when the signal is built, so the new value needs no registration or
        // notice beyond the emit itself.
        e.item.count = 8;
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/f/x1/deep", "com.example.Item1", "Count", nullptr), 1);
        EXPECT_EQ(e.next_signal(), "PropertiesChanged /f/x1/deep com.example.Item1 [Count=u:8] []");
        EXPECT_EQ(vx_bus_emit_properties_changed(s, "/f/y", "com.example.Item1", "Count", nullptr), -ENOENT);

        // Nothing is registered on this bus, yet the result is -ENOTCONN and not -ENOENT: the
        // connection state is checked before the lookup.
        OwnedBus unstarted;
        ASSERT_EQ(vx_bus_new(unstarted.put()), 0);
        EXPECT_EQ(vx_bus_emit_properties_changed(unstarted.get(), "/o", "com.example.Item1", "Count", nullptr),
                  -ENOTCONN);
        EXPECT_EQ(vx_bus_emit_object_added(unstarted.get(), "/o"), -ENOTCONN);
}

TEST(BusObjectsSignals, InterfacesAddedAndRemoved) {
        Emitter e;
        vx_bus *s = e.server.get();
        e.add("/m/x", "com.example.Item1", item_vtable);
        e.item.name = strdup("first");

        // The object is registered, but no object manager sits at its path or above it, so there
        // is no place to send from and all three emitters give -ESRCH.
        EXPECT_EQ(vx_bus_emit_interfaces_added(s, "/m/x", "com.example.Item1", nullptr), -ESRCH);
        EXPECT_EQ(vx_bus_emit_object_added(s, "/m/x"), -ESRCH);
        EXPECT_EQ(vx_bus_emit_interfaces_removed(s, "/m/x", "com.example.Item1", nullptr), -ESRCH);

        OwnedBusSlot manager;
        ASSERT_EQ(vx_bus_add_object_manager(s, manager.put(), "/m"), 0);
        // Dumps leave out what only invalidates and what is hidden or explicit.
        EXPECT_EQ(vx_bus_emit_interfaces_added(s, "/m/x", "com.example.Item1", nullptr), 1);
        // The first path is the manager that sends, the second the object in the body. Kind and
        // Quiet are included although they never appear in a change signal.
        EXPECT_EQ(e.next_signal(), "InterfacesAdded /m /m/x [com.example.Item1=[Count=u:7 Kind=s:first Quiet=u:7]]");
        // One unknown interface fails the whole call; the known one before it is not announced
        // alone.
        EXPECT_EQ(vx_bus_emit_interfaces_added(s, "/m/x", "com.example.Item1", "com.example.None1", nullptr), -ENOENT);
        EXPECT_EQ(vx_bus_emit_interfaces_added(s, "/m/x", "not an interface", nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_emit_interfaces_added(s, "/m/x", nullptr), 0);
        // Removal names what it is told.
        EXPECT_EQ(vx_bus_emit_interfaces_removed(s, "/m/x", "com.example.Item1", "com.example.Gone1", nullptr), 1);
        // Gone1 was never registered: removal does not check names against the registrations, so
        // it can also be sent after they are gone.
        EXPECT_EQ(e.next_signal(), "InterfacesRemoved /m /m/x [com.example.Item1 com.example.Gone1]");

        // A whole object: the standard interfaces, then each interface once, the deepest level's.
        Item other;
        // Differs from e.item's 7, so a dump that took Item1 from the fallback would show
        // Count=u:1 and fail the comparison.
        other.count = 1;
        OwnedBusSlot f1, f2;
        ASSERT_EQ(vx_bus_add_fallback_vtable(s, f1.put(), "/m", "com.example.Item1", item_vtable, nullptr, &other), 0);
        ASSERT_EQ(vx_bus_add_fallback_vtable(s, f2.put(), "/m", "com.example.More1", item_more_vtable, nullptr, &other),
                  0);
        const char *standard = "org.freedesktop.DBus.Peer=[] org.freedesktop.DBus.Introspectable=[] "
                               "org.freedesktop.DBus.Properties=[]";
        EXPECT_EQ(vx_bus_emit_object_added(s, "/m/x"), 1);
        EXPECT_EQ(e.next_signal(), std::string("InterfacesAdded /m /m/x [") + standard +
                                           " com.example.Item1=[Count=u:7 Kind=s:first Quiet=u:7]"
                                           " com.example.More1=[Size=t:42]]");
        // Given no names, the call collects the interfaces from the current registrations, in the
        // same order as for the added signal.
        EXPECT_EQ(vx_bus_emit_object_removed(s, "/m/x"), 1);
        EXPECT_EQ(e.next_signal(), "InterfacesRemoved /m /m/x [org.freedesktop.DBus.Peer "
                                   "org.freedesktop.DBus.Introspectable org.freedesktop.DBus.Properties "
                                   "com.example.Item1 com.example.More1]");

        // GetManagedObjects lists the object once, with each interface once, though its own node and the
        // fallbacks above it both serve it.
        EXPECT_EQ(e.managed_objects("/m"), std::string("[/m/x=[") + standard +
                                                   " com.example.Item1=[Count=u:7 Name=s:first Kind=s:first Quiet=u:7]"
                                                   " com.example.More1=[Size=t:42]]]");
        // The manager at /m answers only at its own path and does not make /m/x a manager.
        EXPECT_EQ(e.managed_objects("/m/x"),
                  "Unknown method GetManagedObjects or interface org.freedesktop.DBus.ObjectManager.");

        // An object manager at the object's own path is one of its interfaces.
        OwnedBusSlot own;
        // The nearest manager sends, so from now on the signal comes from /m/x itself and not from
        // /m.
        ASSERT_EQ(vx_bus_add_object_manager(s, own.put(), "/m/x"), 0);
        EXPECT_EQ(vx_bus_emit_object_removed(s, "/m/x"), 1);
        EXPECT_EQ(e.next_signal(), "InterfacesRemoved /m/x /m/x [org.freedesktop.DBus.Peer "
                                   "org.freedesktop.DBus.Introspectable org.freedesktop.DBus.Properties "
                                   "org.freedesktop.DBus.ObjectManager com.example.Item1 com.example.More1]");
}

// GLib's object-manager client of a service on a private dbus-daemon.
TEST(BusObjectsSignals, GlibObjectManagerClient) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        if (system("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "python3-gi is not installed";
        vxtest::TempDir dir("vx-bus-objects-signals");
        vxtest::DbusBroker broker(dir.path());
        OwnedBus service = vxtest::connect_to(broker);
        vx_bus *s = service.get();
        // The name has to be owned before the client starts, as the client finds the service by
        // it.
        ASSERT_EQ(vx_bus_request_name(s, "com.example.Items", 0), 1);

        Item a, b, shared;
        a.name = strdup("a");
        b.name = strdup("b");
        ASSERT_EQ(vx_bus_add_object_manager(s, nullptr, "/m"), 0);
        ASSERT_EQ(vx_bus_add_object_vtable(s, nullptr, "/m/a", "com.example.Item1", item_vtable, &a), 0);
        // A fallback serves /m/a as well, with an interface of its own and one /m/a has already.
        ASSERT_EQ(vx_bus_add_fallback_vtable(s, nullptr, "/m", "com.example.More1", item_more_vtable, nullptr, &shared),
                  0);
        // The object's own node wins over this fallback: /m/a shows a's values, not those of
        // shared.
        ASSERT_EQ(vx_bus_add_fallback_vtable(s, nullptr, "/m", "com.example.Item1", item_vtable, nullptr, &shared), 0);

        // Kept in a slot because this registration must end midway through the test, unlike the
        // others, which are given no slot. Declared after b, so it is released first.
        OwnedBusSlot object_b;
        vxtest::BusPeer peer({"/usr/bin/python3", VX_TEST_OBJECT_MANAGER_CLIENT, broker.address(), "com.example.Items",
                              "/m", "/m/b"});
        std::string out = peer.serve(s, [&](const std::string &line) {
                // Changes wait for the client's "ready" line. Made earlier, they could end up in
                // its initial listing, which is expected to hold the old values 7 and 'a'.
                if (line != "ready")
                        return;
                a.count = 8;
                free(a.name);
                a.name = strdup("renamed");
                EXPECT_EQ(vx_bus_emit_properties_changed(s, "/m/a", "com.example.Item1", "Count", "Name", nullptr), 1);
                // Only signals: the fallback stays registered, which is why the interface can be
                // announced again right after with its value of 42.
                EXPECT_EQ(vx_bus_emit_interfaces_removed(s, "/m/a", "com.example.More1", nullptr), 1);
                EXPECT_EQ(vx_bus_emit_interfaces_added(s, "/m/a", "com.example.More1", nullptr), 1);
                EXPECT_EQ(vx_bus_add_object_vtable(s, object_b.put(), "/m/b/c", "com.example.Item1", item_vtable, &b),
                          0);
                EXPECT_EQ(vx_bus_emit_object_added(s, "/m/b/c"), 1);
                // The registrations still tell what goes when the signal is built.
                EXPECT_EQ(vx_bus_emit_object_removed(s, "/m/b/c"), 1);
                // From here /m/b is served by the fallbacks alone, so it shows shared's values: a
                // count of 7 and an empty Kind, since shared.name is null.
                object_b.reset();
                EXPECT_EQ(vx_bus_emit_object_added(s, "/m/b"), 1);
                EXPECT_EQ(vx_bus_emit_object_removed(s, "/m/b"), 1);
        });
        EXPECT_EQ(peer.status(), 0) << out;
        const char *standard = "  org.freedesktop.DBus.Introspectable {}\n"
                               "  org.freedesktop.DBus.Peer {}\n"
                               "  org.freedesktop.DBus.Properties {}\n";
        // Name appears for /m/a, which the client learned from GetManagedObjects, but not for
        // /m/b/c and /m/b, which it learned from InterfacesAdded. The change signal likewise gives
        // Count's new value but only the name of Name, so "renamed" is not in the output.
        EXPECT_EQ(out, std::string("object /m/a\n"
                                   "  com.example.Item1 {'Count': 7, 'Kind': 'a', 'Name': 'a', 'Quiet': 7}\n"
                                   "  com.example.More1 {'Size': 42}\n") +
                               standard +
                               "ready\n"
                               "properties-changed /m/a com.example.Item1 {'Count': 8} ['Name']\n"
                               "interface-removed /m/a com.example.More1\n"
                               "interface-added /m/a com.example.More1 {'Size': 42}\n"
                               "object-added /m/b/c\n"
                               "  com.example.Item1 {'Count': 7, 'Kind': 'b', 'Quiet': 7}\n"
                               "  com.example.More1 {'Size': 42}\n" +
                               standard +
                               "object-removed /m/b/c\n"
                               "object-added /m/b\n"
                               "  com.example.Item1 {'Count': 7, 'Kind': '', 'Quiet': 7}\n"
                               "  com.example.More1 {'Size': 42}\n" +
                               standard + "object-removed /m/b\n");
}
