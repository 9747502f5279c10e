// Method calls dispatched to the object tree: vtable methods and properties, node callbacks and
// fallbacks, the standard interfaces with their error replies, and the access checks, on a direct
// connection and through a private dbus-daemon to gdbus, dbus-send, dbus-python and a non-root peer.
#include <grp.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus-client.h"
#include "bus-message.h"
#include "bus-objects.h"
#include "bus-peer.h"
#include "bus-slot.h"
#include "capability-util.h"
#include "missing-peer.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "vexmora/vx-bus-vtable.h"
#include "vx-bus-private.h"

namespace {

using vxtest::DirectPair;

// Registered at both /thing and /thing/grown, with different tables: Frob takes a string at the
// first path and nothing at the second. The expected error texts below spell the name out, so a
// change here has to be carried into them.
constexpr char IFACE[] = "com.example.Thing1";

// Passed as userdata with thing_vtable, whose property offsets are counted from the start of this
// struct. The initial values are part of the tests: a Frob reply carries count 7, and level 3
// shows that no refused Set got through.
struct Thing {
        uint32_t count = 7;
        char *name = nullptr;
        char **tags = nullptr;
        int32_t level = 3;
        std::vector<std::string> calls;
        vx_bus *bus = nullptr;        // for Grow
        vx_bus_slot *grown = nullptr; // what Grow registered
        ~Thing() {
                // The struct owns name and tags, so whatever is stored there must be heap memory
                // that free() and strv_free() can take, as the strv_new() result in the tests is.
                // A string literal assigned to name would break here.
                free(name);
                strv_free(tags);
                vx_bus_slot_unref(grown);
        }
};

// Handler for both Frob and Whisper. The two are told apart in the record by the message's
// sensitive flag, which gives "Frob it" for one and "Frob psst sensitive" for the other. The
// string read from the message goes into a std::string at once, so the record outlives the
// message.
int method_frob(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto t = static_cast<Thing *>(userdata);
        const char *what;
        if (int r = vx_bus_message_read(m, "s", &what); r < 0)
                return r;
        t->calls.push_back(std::string("Frob ") + what + (m->sensitive ? " sensitive" : ""));
        return vx_bus_reply_method_return(m, "u", t->count);
}

// Needs no userdata and leaves nothing in Thing::calls, so a test sees it by its reply alone: 2
// and 40 give 42. The sum is unsigned and wraps modulo 2^32.
int method_add(vx_bus_message *m, void *, vx_bus_error *) {
        uint32_t a, b;
        if (int r = vx_bus_message_read(m, "uu", &a, &b); r < 0)
                return r;
        return vx_bus_reply_method_return(m, "u", a + b);
}

// Answers with another signature than it declares.
int method_wrong(vx_bus_message *m, void *, vx_bus_error *) {
        return vx_bus_reply_method_return(m, "s", "not a number");
}

// The return value of vx_bus_error_setf() is the handler's result, so name and formatted text
// reach the caller together as "com.example.Error.Failed: It failed badly."
int method_fail(vx_bus_message *, void *, vx_bus_error *error) {
        return vx_bus_error_setf(error, "com.example.Error.Failed", "It failed %s.", "badly");
}

// With no handler given, a call that passes the checks is answered by an empty reply. The tests
// use this to see that the path is served without needing code or userdata behind it.
const vx_bus_vtable grown_vtable[] = {vx_bus_vtable_start(0), vx_bus_vtable_method("Frob", "", "", nullptr, 0),
                                      vx_bus_vtable_end()};

// Registers another object while the call runs: the walk starts over, the handler runs once.
int method_grow(vx_bus_message *m, void *userdata, vx_bus_error *) {
        // The registration goes through Thing::bus and not through the connection the call came in
        // on. With a shared tree these differ: Thing::bus is the owner, while the calling
        // connection would refuse the registration with -EBUSY.
        auto t = static_cast<Thing *>(userdata);
        t->calls.push_back("Grow");
        // The slot is kept in the Thing so that the new object outlives this call; the Thing's
        // destructor releases it. There is room for one slot, so a test calls Grow once per Thing.
        if (int r = vx_bus_add_object_vtable(t->bus, &t->grown, "/thing/grown", IFACE, grown_vtable, nullptr); r < 0)
                return r;
        return vx_bus_reply_method_return(m, nullptr);
}

// Getter for Secret and Detail. It answers with the path and property name it was handed, for
// example "/thing Secret", so the reply itself shows which arguments the dispatcher passed in.
int get_detail(vx_bus *, const char *path, const char *, const char *property, vx_bus_message *reply, void *,
               vx_bus_error *) {
        return vx_bus_message_append(reply, "s", (std::string(path) + " " + property).c_str());
}

// Here userdata is not the Thing but the address of its level field, because the Level entry
// carries offsetof(Thing, level). The method handlers, in contrast, get the Thing itself. Changing
// that offset without this cast would write into the wrong place.
int set_level(vx_bus *, const char *, const char *, const char *, vx_bus_message *value, void *userdata,
              vx_bus_error *error) {
        int32_t v;
        if (int r = vx_bus_message_read(value, "i", &v); r < 0)
                return r;
        // Checked before the store, so a refused value leaves the old level in place: setting -1
        // gives the InvalidArgs error and level stays 3.
        if (v < 0)
                return vx_bus_error_setf(error, "org.freedesktop.DBus.Error.InvalidArgs", "Level %i is negative", v);
        *static_cast<int32_t *>(userdata) = v;
        return 0;
}

// Marks the members that a caller without capabilities may use. In thing_vtable its absence
// matters as much: Frob and Level lack it, and AccessChecks relies on both being refused.
constexpr uint64_t U = VX_BUS_VTABLE_UNPRIVILEGED;

// The order of the property entries is visible from outside: GetAll is expected to list Count,
// Name, Tags, Level just as they stand here. In the entries with names, the argument names come
// first and the result names after them, each ended by a NUL, so "a", "b" and "sum" fit the
// signatures "uu" and "u". Ping has neither signatures nor handler, takes no arguments and gets an
// empty reply.
const vx_bus_vtable thing_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_method_with_names("Frob", "s", "u", "what\0count\0", method_frob, 0),
        vx_bus_vtable_method_with_names("Add", "uu", "u", "a\0b\0sum\0", method_add, U),
        vx_bus_vtable_method("Ping", nullptr, nullptr, nullptr, U),
        vx_bus_vtable_method("Wrong", "", "u", method_wrong, U),
        vx_bus_vtable_method("Fail", "", "", method_fail, U),
        vx_bus_vtable_method("Grow", "", "", method_grow, U),
        vx_bus_vtable_method("Whisper", "s", "u", method_frob, U | VX_BUS_VTABLE_SENSITIVE),
        vx_bus_vtable_property("Count", "u", nullptr, offsetof(Thing, count), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_writable_property("Name", "s", nullptr, nullptr, offsetof(Thing, name), U),
        vx_bus_vtable_property("Tags", "as", nullptr, offsetof(Thing, tags), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_writable_property("Level", "i", nullptr, set_level, offsetof(Thing, level), 0),
        vx_bus_vtable_property("Secret", "s", get_detail, 0, VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_property("Detail", "s", get_detail, 0, VX_BUS_VTABLE_PROPERTY_EXPLICIT),
        vx_bus_vtable_end(),
};

// "return SIGNATURE" or "ERROR-NAME: TEXT".
std::string outcome(vx_bus_message *reply) {
        // An error reply is recognised first, as its name and text are what the tests compare.
        // Otherwise the signature stands for the reply. The body is not read here, so a caller can
        // still take values out of the same message afterwards.
        if (const vx_bus_error *e = vx_bus_message_get_error(reply))
                return std::string(e->name) + ": " + e->message;
        return std::string("return ") + vx_bus_message_get_signature(reply, true);
}

// A direct connection whose server serves a Thing at /thing.
struct Served : DirectPair {
        // Members are destroyed in reverse order, and the DirectPair base after them. So the slot
        // that registers the object goes before the Thing it points to, and the Thing drops its
        // own grown slot while the server connection still exists.
        Thing thing;
        OwnedBusSlot slot;
        // One entry for each use of call_as(). The credentials in a message hold a bare pointer
        // into it, so entries are kept until the fixture goes and are not reused.
        std::list<std::vector<uint32_t>> capability_sets;

        // thing.bus is filled in before any call can arrive, since Grow registers through it. The
        // object is added before run(), so it is there from the first call on.
        Served() {
                thing.bus = server.get();
                EXPECT_EQ(vx_bus_add_object_vtable(server.get(), slot.put(), "/thing", IFACE, thing_vtable, &thing), 0);
                run();
        }

        // A call as if received from a sender with the given uid and effective capabilities.
        OwnedBusMessage call_as(uid_t uid, std::vector<int> caps, const char *path, const char *interface,
                                const char *member, const std::function<void(vx_bus_message *)> &append = {}) {
                // Static, so the number keeps rising across fixtures in one process and no two of
                // these calls share a cookie. The first call carries 1001. The cookie is what ties
                // the reply picked up at the end to this call.
                static uint64_t cookie = 1000;
                OwnedBusMessage m;
                // The message is built on the server connection itself and put in its read queue,
                // so it does not cross the socket. That is what lets a test pick the sender's
                // credentials instead of having those of its own process.
                EXPECT_EQ(vx_bus_message_new_method_call(server.get(), m.put(), nullptr, path, interface, member), 0);
                if (append)
                        append(m.get());
                // Sealing comes after the arguments are appended and before the message is queued:
                // it closes the body and gives the message its cookie.
                EXPECT_EQ(vx_bus_message_seal(m.get(), ++cookie, 0), 0);
                vx_bus_creds *c = &m.get()->creds;
                // A message's record does not own the sets: they stay with the test.
                unsigned words = (static_cast<unsigned>(cap_last_cap()) + 1 + 31) / 32;
                // Room for four capability sets of equal length, one after the other, all zero to
                // begin with. With 40 as the last capability, words is (40 + 1 + 31) / 32 = 2 and
                // the array has 8 elements.
                std::vector<uint32_t> &sets = capability_sets.emplace_back(4 * words);
                // The effective set is the third one and so starts at 2 * words. CAP_NET_ADMIN is
                // 12: with two words per set it becomes bit 12 of element 4. An empty list leaves
                // the sender with no capability.
                for (int cap : caps)
                        sets[2 * words + cap / 32] |= UINT32_C(1) << (cap % 32);
                c->capability = sets.data();
                c->uid = c->euid = uid;
                // The mask states which fields of the record are filled in, so the three values
                // just written have to be announced here. The bits are added to those already set
                // and do not replace them.
                c->mask |= VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_EFFECTIVE_CAPS;
                EXPECT_EQ(vx_bus_enqueue_for_read(server.get(), m.get()), 0);
                // The reply is matched by the cookie given at the seal, so it is the answer to
                // this call and not to an earlier one.
                return answer_to(cookie);
        }
};

} // namespace

// One Served is used for the whole table, so the cases run in order against the same state. Every
// Set in it is meant to fail, and one Frob is meant to succeed, which the two checks after the
// loop confirm.
TEST(BusObjectsDispatch, ErrorRepliesAndTheirTexts) {
        Served s;
        using Append = std::function<void(vx_bus_message *)>;
        // Packs the arguments for later, as the message does not exist yet when the table is
        // built. Values are captured by copy because args() has returned by the time the loop runs
        // them. The inner lambda returns void, which ASSERT_GE requires.
        auto args = [](const char *types, auto... values) -> Append {
                return [=](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, types, values...), 0); };
        };
        const char *P = "org.freedesktop.DBus.Properties";
        // An entry with {} for append sends a call without arguments: an empty std::function tests
        // as false and the loop skips it.
        struct {
                const char *path, *interface, *member;
                Append append;
                std::string expected;
        } cases[] = {
                {"/nothing", IFACE, "Frob", args("s", "x"),
                 "org.freedesktop.DBus.Error.UnknownObject: Unknown object '/nothing'."},
                {"/thing",
                 IFACE,
                 "Nope",
                 {},
                 "org.freedesktop.DBus.Error.UnknownMethod: Unknown method Nope or interface com.example.Thing1."},
                {"/thing", nullptr, "Frob", args("s", "x"),
                 "org.freedesktop.DBus.Error.UnknownMethod: Unknown method Frob or interface (null)."},
                // Above the object, nothing serves the path.
                {"/", IFACE, "Frob", args("s", "x"), "org.freedesktop.DBus.Error.UnknownObject: Unknown object '/'."},
                {"/thing", IFACE, "Frob", args("u", 5u),
                 "org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments 'u' to call com.example.Thing1.Frob(), "
                 "expecting 's'."},
                {"/thing", IFACE, "Ping", args("s", "x"),
                 "org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments 's' to call com.example.Thing1.Ping(), "
                 "expecting ''."},
                {"/thing", IFACE, "Frob", args("s", "x"), "return u"},
                {"/thing", IFACE, "Ping", {}, "return "},
                {"/thing", IFACE, "Fail", {}, "com.example.Error.Failed: It failed badly."},
                // The declared reply signature holds: the handler's other reply cannot be sealed.
                {"/thing", IFACE, "Wrong", {}, "System.Error.ENOMSG: No message of desired type"},
                {"/thing", P, "Get", args("ss", IFACE, "Nope"),
                 "org.freedesktop.DBus.Error.UnknownProperty: Unknown interface com.example.Thing1 or property Nope."},
                {"/thing", P, "Set", args("ssv", "com.example.Other", "Count", "u", 1u),
                 "org.freedesktop.DBus.Error.UnknownProperty: Unknown interface com.example.Other or property Count."},
                {"/thing", P, "Get", args("s", IFACE),
                 "org.freedesktop.DBus.Error.InvalidArgs: Expected interface and member parameters"},
                {"/thing", P, "GetAll", {}, "org.freedesktop.DBus.Error.InvalidArgs: Expected interface parameter"},
                {"/thing", P, "GetAll", args("s", "com.example.Nope"),
                 "org.freedesktop.DBus.Error.UnknownInterface: Unknown interface 'com.example.Nope'."},
                {"/thing", P, "Set", args("ssv", IFACE, "Count", "u", 1u),
                 "org.freedesktop.DBus.Error.PropertyReadOnly: Property 'Count' is not writable."},
                {"/thing", P, "Set", args("ssi", IFACE, "Level", 1),
                 "org.freedesktop.DBus.Error.InvalidSignature: Incorrect signature when setting property 'Level', "
                 "expected 'v', got 'i'."},
                {"/thing", P, "Set", args("ss", IFACE, "Level"),
                 "org.freedesktop.DBus.Error.InvalidSignature: Incorrect signature when setting property 'Level', "
                 "expected 'v', got ''."},
                {"/thing", P, "Set", args("ssv", IFACE, "Level", "s", "high"),
                 "org.freedesktop.DBus.Error.InvalidArgs: Incorrect parameters for property 'Level', expected 'i', got "
                 "'s'."},
                {"/thing", P, "Set", args("ssv", IFACE, "Level", "i", -1),
                 "org.freedesktop.DBus.Error.InvalidArgs: Level -1 is negative"},
                {"/thing", "org.freedesktop.DBus.Introspectable", "Introspect", args("s", "x"),
                 "org.freedesktop.DBus.Error.InvalidArgs: Expected no parameters"},
                // Only an object manager of the path's own answers.
                {"/thing",
                 "org.freedesktop.DBus.ObjectManager",
                 "GetManagedObjects",
                 {},
                 "org.freedesktop.DBus.Error.UnknownMethod: Unknown method GetManagedObjects or interface "
                 "org.freedesktop.DBus.ObjectManager."},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(std::string(c.path) + " " + c.member);
                // c.interface may be null, which makes a call that names no interface. The table
                // expects such a Frob to be refused at /thing, although the object has a method of
                // that name, with "(null)" in the text.
                OwnedBusMessage m = s.new_call(c.path, c.interface, c.member);
                if (c.append)
                        c.append(m.get());
                OwnedBusMessage reply = s.call(m.get());
                ASSERT_TRUE(reply);
                EXPECT_EQ(outcome(reply.get()), c.expected);
        }
        // Still the initial value. The Set calls with a wrong signature or type fail, and -1,
        // which is of the right type, is turned down by set_level before it stores anything.
        EXPECT_EQ(s.thing.level, 3);
        // Several cases name Frob, but one entry is recorded: unknown paths, a missing interface
        // and an argument of type 'u' do not get as far as the record in method_frob.
        EXPECT_EQ(s.thing.calls, std::vector<std::string>{"Frob x"});
}

TEST(BusObjectsDispatch, MethodsAndProperties) {
        Served s;
        const char *P = "org.freedesktop.DBus.Properties";
        // Gets one property, opens the variant and reads its value. The first character of type is
        // used as the basic type to read, so this works for "s" or "i" but not for an array such
        // as Tags. Since a string read this way points into the reply, the reply is returned and
        // the caller must hold on to it while using the string.
        auto get = [&](const char *property, const char *type, void *value) {
                OwnedBusMessage m = s.new_call("/thing", P, "Get");
                EXPECT_GE(vx_bus_message_append(m.get(), "ss", IFACE, property), 0);
                OwnedBusMessage reply = s.call(m.get());
                EXPECT_EQ(outcome(reply.get()), "return v");
                EXPECT_GE(vx_bus_message_enter_container(reply.get(), 'v', type), 0);
                EXPECT_EQ(vx_bus_message_read_basic(reply.get(), type[0], value), 1);
                return reply; // strings live in it
        };

        OwnedBusMessage m = s.new_call("/thing", IFACE, "Frob");
        ASSERT_GE(vx_bus_message_append(m.get(), "s", "it"), 0);
        OwnedBusMessage reply = s.call(m.get());
        // Starts at 0 so that the 7 compared below can only have come from the reply.
        uint32_t u = 0;
        ASSERT_EQ(vx_bus_message_read(reply.get(), "u", &u), 1);
        EXPECT_EQ(u, 7u);
        // A sensitive member marks the call so.
        m = s.new_call("/thing", IFACE, "Whisper");
        ASSERT_GE(vx_bus_message_append(m.get(), "s", "psst"), 0);
        EXPECT_EQ(outcome(s.call(m.get()).get()), "return u");
        EXPECT_EQ(s.thing.calls, (std::vector<std::string>{"Frob it", "Frob psst sensitive"}));

        // Values read and written at their offsets when there is no getter or setter.
        const char *str = nullptr;
        // Kept in a variable of its own, like r2 to r5, since str points into it. With the result
        // dropped, the string would be gone before the comparison.
        OwnedBusMessage r1 = get("Name", "s", &str);
        EXPECT_STREQ(str, ""); // NULL reads as empty
        m = s.new_call("/thing", P, "Set");
        ASSERT_GE(vx_bus_message_append(m.get(), "ssv", IFACE, "Name", "s", "named"), 0);
        EXPECT_EQ(outcome(s.call(m.get()).get()), "return ");
        // Looks into the struct itself, to show that the value landed in the field at the entry's
        // offset. The Get after it then proves the way back.
        EXPECT_STREQ(s.thing.name, "named");
        OwnedBusMessage r2 = get("Name", "s", &str);
        EXPECT_STREQ(str, "named");
        // Name has no setter, while Level goes through set_level, which accepts 9 because it is
        // not negative. Level has no getter, so the Get below reads the field directly.
        m = s.new_call("/thing", P, "Set");
        ASSERT_GE(vx_bus_message_append(m.get(), "ssv", IFACE, "Level", "i", 9), 0);
        EXPECT_EQ(outcome(s.call(m.get()).get()), "return ");
        int32_t level = 0;
        OwnedBusMessage r3 = get("Level", "i", &level);
        EXPECT_EQ(level, 9);
        // Hidden and explicit properties answer a Get that names them.
        OwnedBusMessage r4 = get("Secret", "s", &str);
        // The text made by get_detail: object path, a space, and the property name.
        EXPECT_STREQ(str, "/thing Secret");
        OwnedBusMessage r5 = get("Detail", "s", &str);
        EXPECT_STREQ(str, "/thing Detail");

        // GetAll leaves out hidden and explicit properties; the standard interfaces have none.
        s.thing.tags = strv_new("a", "b");
        for (const char *interface : {IFACE, ""}) {
                SCOPED_TRACE(interface);
                m = s.new_call("/thing", P, "GetAll");
                ASSERT_GE(vx_bus_message_append(m.get(), "s", interface), 0);
                reply = s.call(m.get());
                ASSERT_EQ(outcome(reply.get()), "return a{sv}");
                std::vector<std::string> names;
                ASSERT_GE(vx_bus_message_enter_container(reply.get(), 'a', "{sv}"), 0);
                // Walks the dictionary. Entering an entry gives a positive result while there is
                // one left and 0 at the end, which stops the loop. After its name and value are
                // consumed, the entry has to be exited before the next can be entered.
                while (vx_bus_message_enter_container(reply.get(), 'e', "sv") > 0) {
                        const char *name;
                        ASSERT_EQ(vx_bus_message_read(reply.get(), "s", &name), 1);
                        names.push_back(name);
                        // The values have different types, among them "u" and "as", so the variant
                        // is skipped as a whole and not read.
                        ASSERT_GE(vx_bus_message_skip(reply.get(), "v"), 0);
                        ASSERT_GE(vx_bus_message_exit_container(reply.get()), 0);
                }
                // Compared in table order. Secret and Detail, which stand after Level in
                // thing_vtable, are absent.
                EXPECT_EQ(names, (std::vector<std::string>{"Count", "Name", "Tags", "Level"}));
        }
        m = s.new_call("/thing", P, "GetAll");
        ASSERT_GE(vx_bus_message_append(m.get(), "s", "org.freedesktop.DBus.Peer"), 0);
        reply = s.call(m.get());
        ASSERT_EQ(outcome(reply.get()), "return a{sv}");
        // An array without elements can still be entered, hence 1 here; it is the attempt to enter
        // an entry that returns 0.
        ASSERT_EQ(vx_bus_message_enter_container(reply.get(), 'a', "{sv}"), 1);
        EXPECT_EQ(vx_bus_message_enter_container(reply.get(), 'e', "sv"), 0); // empty

        // A handler that registers another object runs once for its call.
        m = s.new_call("/thing", IFACE, "Grow");
        EXPECT_EQ(outcome(s.call(m.get()).get()), "return ");
        EXPECT_EQ(std::count(s.thing.calls.begin(), s.thing.calls.end(), "Grow"), 1);
        // No argument this time: the Frob at this path comes from grown_vtable, which declares
        // none and has no handler, so an empty reply is right where /thing would answer with "u".
        m = s.new_call("/thing/grown", IFACE, "Frob");
        EXPECT_EQ(outcome(s.call(m.get()).get()), "return ");
}

namespace {

// One for each registered callback. The test sets result to choose what the callback does: 0
// passes the call on, a positive value sends a reply, a negative errno makes the call fail.
struct Seen {
        std::vector<std::string> calls;
        int result = 0;
        // Must be filled in after registration and before the first call, because node_callback
        // compares it with the slot the bus reports as running.
        vx_bus_slot *slot = nullptr;
};

int node_callback(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto seen = static_cast<Seen *>(userdata);
        vx_bus *bus = vx_bus_message_get_bus(m);
        // What runs is on record for the slot accessors.
        bool current = vx_bus_get_current_message(bus) == m && vx_bus_get_current_slot(bus) == seen->slot &&
                       vx_bus_slot_get_current_message(seen->slot) == m &&
                       vx_bus_slot_get_current_userdata(seen->slot) == userdata;
        // Recorded before the result is looked at, so calls that are passed on or refused show up
        // too. If the accessors disagree with the arguments, the entry gets " (not current)" added
        // and no longer equals the path the test expects.
        seen->calls.push_back(std::string(vx_bus_message_get_path(m)) + (current ? "" : " (not current)"));
        if (seen->result > 0)
                return vx_bus_reply_method_return(m, "s", "node");
        return seen->result;
}

// Objects exist below /f for names beginning with "yes"; the object pointer is the name.
int find_yes(vx_bus *, const char *path, const char *, void *, void **found, vx_bus_error *) {
        // A plain prefix test, not one by path element: "/f/yes" and "/f/yes/and/deeper" match,
        // and so would "/f/yesterday". "/f" and "/f/no" do not. The rest of the string is not used
        // beyond the null check.
        const char *rest = startswith(path, "/f/yes");
        if (!rest)
                return 0;
        *found = const_cast<char *>(path);
        // Returning 1 says that the object exists, and *found becomes the userdata of the method
        // handler. It points at the caller's path and is not a copy, so it is good for this
        // dispatch only; method_where just reads it, which makes the const_cast above harmless.
        return 1;
}

// userdata is the pointer that find_yes handed out, so the reply repeats the path the object was
// found under.
int method_where(vx_bus_message *m, void *userdata, vx_bus_error *) {
        return vx_bus_reply_method_return(m, "s", static_cast<const char *>(userdata));
}

const vx_bus_vtable where_vtable[] = {vx_bus_vtable_start(0),
                                      vx_bus_vtable_method("Where", "", "s", method_where, VX_BUS_VTABLE_UNPRIVILEGED),
                                      vx_bus_vtable_end()};

} // namespace

// Connections that share one tree of registered objects each answer their own calls from it: a handler sees the
// connection it was called on, an object registered during a call on one is there for the others at once, a
// change signal goes out on the connection it is emitted on, and a sharer refuses registrations of its own.
TEST(BusObjectsDispatch, ConnectionsShareOneObjectTree) {
        // The owner just holds the tree: this test does not connect it to anything. It is declared
        // first and so destroyed last, which lets the Thing release its grown slot while the owner
        // still exists.
        OwnedBus owner;
        ASSERT_EQ(vx_bus_new(owner.put()), 0);
        Thing thing;
        thing.bus = owner.get();
        // With no slot asked for, the test holds no handle to release this registration.
        ASSERT_EQ(vx_bus_add_object_vtable(owner.get(), nullptr, "/thing", IFACE, thing_vtable, &thing), 0);

        DirectPair a, b;
        for (DirectPair *p : {&a, &b}) {
                ASSERT_EQ(bus_share_objects(p->server.get(), owner.get()), 0);
                p->run();
        }
        // A connection that already shares gets -EBUSY even when the owner is the same. In the
        // other direction, the owner asking to share the tree of one of its sharers, the answer is
        // -EINVAL.
        EXPECT_EQ(bus_share_objects(a.server.get(), owner.get()), -EBUSY);
        EXPECT_EQ(bus_share_objects(owner.get(), a.server.get()), -EINVAL);
        // Registrations belong on the owner. Objects and object managers alike are refused on a
        // sharer, whatever path they name, whether it is taken or not.
        EXPECT_EQ(vx_bus_add_object_vtable(a.server.get(), nullptr, "/other", IFACE, thing_vtable, &thing), -EBUSY);
        EXPECT_EQ(vx_bus_add_object_manager(a.server.get(), nullptr, "/"), -EBUSY);

        for (DirectPair *p : {&a, &b}) {
                OwnedBusMessage frob = p->new_call("/thing", IFACE, "Frob");
                ASSERT_GE(vx_bus_message_append(frob.get(), "s", "x"), 0);
                OwnedBusMessage reply = p->call(frob.get());
                ASSERT_TRUE(reply);
                EXPECT_EQ(outcome(reply.get()), "return u");
        }
        // Two entries in one Thing: both connections dispatched to the same registered object.
        EXPECT_EQ(thing.calls, (std::vector<std::string>{"Frob x", "Frob x"}));

        // Called through a, but method_grow registers on the owner by way of thing.bus. The next
        // call goes to b to show that the new path is there without sharing again.
        OwnedBusMessage grow = a.new_call("/thing", IFACE, "Grow");
        OwnedBusMessage grown = a.call(grow.get());
        ASSERT_TRUE(grown);
        EXPECT_EQ(outcome(grown.get()), "return ");
        OwnedBusMessage frob = b.new_call("/thing/grown", IFACE, "Frob");
        OwnedBusMessage reply = b.call(frob.get());
        ASSERT_TRUE(reply);
        EXPECT_EQ(outcome(reply.get()), "return ");

        // Sent from b's server, so b's client is the one to listen on. The final nullptr ends the
        // list of property names. The flush after it pushes the signal out before the client
        // starts waiting.
        ASSERT_GE(vx_bus_emit_properties_changed(b.server.get(), "/thing", IFACE, "Count", nullptr), 0);
        ASSERT_EQ(vx_bus_flush(b.server.get()), 0);
        OwnedBusMessage changed = vxtest::next_unhandled(b.client.get(), [](vx_bus_message *m) {
                // Compared with 0 because the function returns an int that can be negative on
                // error, and a negative value would count as true in a bool.
                return vx_bus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged") > 0;
        });
        ASSERT_TRUE(changed);
        EXPECT_STREQ(vx_bus_message_get_path(changed.get()), "/thing");
}

TEST(BusObjectsDispatch, NodeCallbacksAndFallbacks) {
        Served s;
        vx_bus *bus = s.server.get();
        // Declared after the fixture, so these slots are released before the connection they are
        // registered on is closed.
        OwnedBusSlot fallback_vtable, exact, fallback;
        ASSERT_EQ(vx_bus_add_fallback_vtable(bus, fallback_vtable.put(), "/f", "com.example.Where1", where_vtable,
                                             find_yes, nullptr),
                  0);
        Seen at_exact, below;
        // The same callback is registered twice at /n, once for that path alone and once as a
        // fallback for what lies below it too. The separate Seen records tell which of the two was
        // run.
        ASSERT_EQ(vx_bus_add_object(bus, exact.put(), "/n", node_callback, &at_exact), 0);
        ASSERT_EQ(vx_bus_add_fallback(bus, fallback.put(), "/n", node_callback, &below), 0);
        at_exact.slot = exact.get();
        below.slot = fallback.get();

        // The fallback vtable serves the paths its find callback knows, at any depth.
        for (auto [path, expected] : {std::pair{"/f/yes", "/f/yes"}, {"/f/yes/and/deeper", "/f/yes/and/deeper"}}) {
                // The call is a temporary, which lives until the end of the full expression and
                // thus until s.call() has returned. The reply is kept by name because where points
                // into it.
                OwnedBusMessage reply = s.call(s.new_call(path, "com.example.Where1", "Where").get());
                const char *where = nullptr;
                ASSERT_EQ(vx_bus_message_read(reply.get(), "s", &where), 1) << outcome(reply.get());
                EXPECT_STREQ(where, expected);
        }
        for (const char *path : {"/f/no", "/f"})
                EXPECT_EQ(outcome(s.call(s.new_call(path, "com.example.Where1", "Where").get()).get()),
                          std::string("org.freedesktop.DBus.Error.UnknownObject: Unknown object '") + path + "'.");

        // Node callbacks: newest first at the path itself, only fallbacks below it; 0 passes the call on.
        EXPECT_EQ(outcome(s.call(s.new_call("/n", IFACE, "Any").get()).get()),
                  "org.freedesktop.DBus.Error.UnknownMethod: Unknown method Any or interface com.example.Thing1.");
        // Both return 0, so each is asked once and the call stays unanswered. The error is
        // UnknownMethod and not UnknownObject, because something is registered at the path.
        EXPECT_EQ(below.calls, std::vector<std::string>{"/n"});
        EXPECT_EQ(at_exact.calls, std::vector<std::string>{"/n"});
        below.result = 1;
        // A positive result means the callback has replied itself, here with a string. The record
        // of the exact registration stays as it was, since it does not cover paths below /n.
        EXPECT_EQ(outcome(s.call(s.new_call("/n/deep/er", IFACE, "Any").get()).get()), "return s");
        EXPECT_EQ(below.calls, (std::vector<std::string>{"/n", "/n/deep/er"}));
        EXPECT_EQ(at_exact.calls, std::vector<std::string>{"/n"});
        // A negative errno from a callback ends the walk and is turned into an error reply:
        // -EOPNOTSUPP becomes NotSupported with the system's text for it.
        below.result = -EOPNOTSUPP;
        EXPECT_EQ(outcome(s.call(s.new_call("/n/x", IFACE, "Any").get()).get()),
                  "org.freedesktop.DBus.Error.NotSupported: Operation not supported");

        // A callback that releases its own registration: the walk starts over without it.
        vx_bus_slot *once = nullptr;
        auto release_self = [](vx_bus_message *, void *userdata, vx_bus_error *) {
                vx_bus_slot_unref(*static_cast<vx_bus_slot **>(userdata));
                *static_cast<vx_bus_slot **>(userdata) = nullptr;
                return 0;
        };
        // The same variable receives the slot and serves as userdata, so the callback finds there
        // the slot it is to release. A raw pointer is used because the callback, not the scope,
        // gives up the reference.
        ASSERT_EQ(vx_bus_add_fallback(bus, &once, "/n", release_self, &once), 0);
        // The self-releasing callback returns 0, so the call goes on to the older fallback. That
        // one still has result -EOPNOTSUPP, and its error is the answer seen here.
        EXPECT_EQ(outcome(s.call(s.new_call("/n/y", IFACE, "Any").get()).get()),
                  "org.freedesktop.DBus.Error.NotSupported: Operation not supported");
        EXPECT_EQ(once, nullptr);

        // Released, the path is unknown again.
        fallback.reset();
        // The exact registration at /n is still in place, but it does not reach down to /n/x.
        EXPECT_EQ(outcome(s.call(s.new_call("/n/x", IFACE, "Any").get()).get()),
                  "org.freedesktop.DBus.Error.UnknownObject: Unknown object '/n/x'.");
}

TEST(BusObjectsDispatch, AccessChecks) {
        Served s;
        vx_bus *bus = s.server.get();
        // The capability on the start entry is the default for the table. Reboot takes it over,
        // while Configure names one of its own, which replaces the default and does not add to it.
        // Neither has a handler, so a permitted call shows as an empty reply.
        static const vx_bus_vtable boot_vtable[] = {
                vx_bus_vtable_start(VX_BUS_VTABLE_CAPABILITY(CAP_SYS_BOOT)),
                vx_bus_vtable_method("Reboot", "", "", nullptr, 0),
                vx_bus_vtable_method("Configure", "", "", nullptr, VX_BUS_VTABLE_CAPABILITY(CAP_NET_ADMIN)),
                vx_bus_vtable_end(),
        };
        OwnedBusSlot boot;
        ASSERT_EQ(vx_bus_add_object_vtable(bus, boot.put(), "/boot", "com.example.Boot1", boot_vtable, nullptr), 0);

        constexpr uid_t nobody = 65534;
        // Builds the expected refusal. For a property, the member is the property's own name, so a
        // refused Set reads "com.example.Thing1.Level()" and does not mention Set.
        auto denied = [](const char *interface, const char *member) {
                return std::string("org.freedesktop.DBus.Error.AccessDenied: Access to ") + interface + "." + member +
                       "() not permitted.";
        };
        // Without a field of its own a member needs the start entry's capability, else CAP_SYS_ADMIN.
        EXPECT_EQ(outcome(s.call_as(nobody, {CAP_SYS_BOOT}, "/boot", "com.example.Boot1", "Reboot").get()), "return ");
        // CAP_SYS_ADMIN is no master key: once the table names CAP_SYS_BOOT, that one is needed.
        // In thing_vtable, which names none, CAP_SYS_ADMIN is what Frob asks for.
        EXPECT_EQ(outcome(s.call_as(nobody, {CAP_SYS_ADMIN}, "/boot", "com.example.Boot1", "Reboot").get()),
                  denied("com.example.Boot1", "Reboot"));
        EXPECT_EQ(outcome(s.call_as(nobody, {CAP_SYS_BOOT}, "/boot", "com.example.Boot1", "Configure").get()),
                  denied("com.example.Boot1", "Configure"));
        EXPECT_EQ(outcome(s.call_as(nobody, {CAP_NET_ADMIN}, "/boot", "com.example.Boot1", "Configure").get()),
                  "return ");
        auto frob = [](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "s", "x"), 0); };
        EXPECT_EQ(outcome(s.call_as(nobody, {CAP_SYS_BOOT}, "/thing", IFACE, "Frob", frob).get()),
                  denied(IFACE, "Frob"));
        EXPECT_EQ(outcome(s.call_as(nobody, {CAP_SYS_ADMIN}, "/thing", IFACE, "Frob", frob).get()), "return u");
        EXPECT_EQ(outcome(s.call_as(nobody, {}, "/thing", IFACE, "Ping").get()), "return ");

        // Writable properties are checked unless unprivileged; reading never is.
        auto set = [](const char *property, const char *type, auto value) {
                // Captured by copy, as the lambda is run inside call_as() after this helper has
                // returned.
                return [=](vx_bus_message *m) {
                        ASSERT_GE(vx_bus_message_append(m, "ssv", IFACE, property, type, value), 0);
                };
        };
        const char *P = "org.freedesktop.DBus.Properties";
        EXPECT_EQ(outcome(s.call_as(nobody, {}, "/thing", P, "Set", set("Level", "i", 5)).get()),
                  denied(IFACE, "Level"));
        EXPECT_EQ(outcome(s.call_as(nobody, {}, "/thing", P, "Set", set("Name", "s", "free")).get()), "return ");
        // Level is refused for writing just above, yet the same caller without capabilities may
        // read it.
        EXPECT_EQ(outcome(s.call_as(nobody, {}, "/thing", P, "Get",
                                    [](vx_bus_message *m) {
                                            ASSERT_GE(vx_bus_message_append(m, "ss", IFACE, "Level"), 0);
                                    })
                                  .get()),
                  "return v");
        // 5 would have passed set_level, so the unchanged 3 shows that the access check stopped
        // the call before the setter was reached.
        EXPECT_EQ(s.thing.level, 3);
        EXPECT_STREQ(s.thing.name, "free");

        // A trusted connection checks nothing.
        bus->trusted = true;
        // Same sender and arguments as the Set refused before; the difference is the flag on the
        // connection.
        EXPECT_EQ(outcome(s.call_as(nobody, {}, "/thing", P, "Set", set("Level", "i", 5)).get()), "return ");
        EXPECT_EQ(outcome(s.call_as(nobody, {}, "/boot", "com.example.Boot1", "Reboot").get()), "return ");
        EXPECT_EQ(s.thing.level, 5);
}

// The same objects on a private dbus-daemon, called by other implementations.
class BusObjectsPeers : public ::testing::Test {
      protected:
        // The name is acquired and the object registered before a test body runs, because the
        // peers find the service by that name. A result of 1 from the request means the connection
        // now owns it.
        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                // A peer with another uid must reach the socket.
                ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
                service_ = vxtest::connect_to(*broker_);
                thing_.bus = service_.get();
                ASSERT_EQ(vx_bus_request_name(service_.get(), "com.example.Thing", 0), 1);
                ASSERT_EQ(vx_bus_add_object_vtable(service_.get(), nullptr, "/thing", IFACE, thing_vtable, &thing_), 0);
        }

        // Runs argv as a peer while the service serves it; its output.
        std::string run(const std::vector<std::string> &argv, int *status = nullptr) {
                // The peer's calls are answered by this very process, so it has to keep serving
                // the connection while the peer runs. Waiting for the peer alone would leave both
                // stuck. The status is asked for after serve() has returned.
                vxtest::BusPeer peer(argv);
                std::string out = peer.serve(service_.get());
                if (status)
                        *status = peer.status();
                return out;
        }

        static bool have(const char *path) { return access(path, X_OK) == 0; }
        // Tries the import in a fresh interpreter and takes exit status 0 as a yes. The name is
        // pasted into a quoted shell command, so it must be a plain module name.
        static bool have_python(const char *module) {
                return system((std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null").c_str()) == 0;
        }

        // The order of these members matters on the way out: the Thing goes first, releasing its
        // grown slot while the connection exists, then the connection, then the daemon, and the
        // directory given to the daemon last.
        vxtest::TempDir dir_{"vx-bus-objects"};
        std::unique_ptr<vxtest::DbusBroker> broker_;
        OwnedBus service_;
        Thing thing_;
};

TEST_F(BusObjectsPeers, Gdbus) {
        if (!have("/usr/bin/gdbus"))
                VX_SKIP_MISSING_PEER() << "gdbus is not installed";
        auto gdbus = [&](const char *path, const char *method, std::vector<std::string> args = {}) {
                std::vector<std::string> argv = {
                        "/usr/bin/gdbus",    "call",          "--address", broker_->address(), "--dest",
                        "com.example.Thing", "--object-path", path,        "--method",         method};
                argv.insert(argv.end(), args.begin(), args.end());
                return run(argv);
        };
        // gdbus learns the argument types from the introspection data first.
        EXPECT_EQ(gdbus("/thing", "com.example.Thing1.Add", {"2", "40"}), "(uint32 42,)\n");
        EXPECT_EQ(gdbus("/thing", "com.example.Thing1.Nope"),
                  "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Unknown method Nope or interface "
                  "com.example.Thing1.\n");
        EXPECT_EQ(gdbus("/other", "com.example.Thing1.Frob", {"x"}),
                  "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownObject: Unknown object '/other'.\n");
        // gdbus warns, sends the argument anyway, and shows the answer among its own lines.
        std::string out = gdbus("/thing", "com.example.Thing1.Ping", {"extra"});
        EXPECT_NE(out.find("\nError: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments 's' to call "
                           "com.example.Thing1.Ping(), expecting ''.\n"),
                  std::string::npos)
                << out;
        // The angle brackets are how gdbus prints a variant; 7 is the initial count, read through
        // its offset.
        EXPECT_EQ(gdbus("/thing", "org.freedesktop.DBus.Properties.Get", {IFACE, "Count"}), "(<uint32 7>,)\n");
}

TEST_F(BusObjectsPeers, DbusSend) {
        if (!have("/usr/bin/dbus-send"))
                VX_SKIP_MISSING_PEER() << "dbus-send is not installed";
        // The arguments carry their types in the text, as in "uint32:5", so the tool sends what it
        // is told. That makes it possible to send a wrong type and see the service's own refusal.
        auto send = [&](const char *path, const char *method, std::vector<std::string> args = {}) {
                std::vector<std::string> argv = {"/usr/bin/dbus-send",
                                                 "--bus=" + broker_->address(),
                                                 "--print-reply",
                                                 "--dest=com.example.Thing",
                                                 path,
                                                 method};
                argv.insert(argv.end(), args.begin(), args.end());
                return run(argv);
        };
        EXPECT_EQ(send("/thing", "com.example.Thing1.Frob", {"uint32:5"}),
                  "Error org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments 'u' to call "
                  "com.example.Thing1.Frob(), expecting 's'.\n");
        EXPECT_EQ(send("/thing", "com.example.Thing1.Nope"),
                  "Error org.freedesktop.DBus.Error.UnknownMethod: Unknown method Nope or interface "
                  "com.example.Thing1.\n");
        EXPECT_EQ(send("/thing/none", "com.example.Thing1.Ping"),
                  "Error org.freedesktop.DBus.Error.UnknownObject: Unknown object '/thing/none'.\n");
        std::string out = send("/thing", "com.example.Thing1.Frob", {"string:hello"});
        // Searched for and not compared as a whole, because the output also has a header for the
        // reply that is not the same from run to run.
        EXPECT_NE(out.find("uint32 7\n"), std::string::npos) << out;
        // The earlier call with "uint32:5" left no entry; the string call alone was recorded.
        EXPECT_EQ(thing_.calls, std::vector<std::string>{"Frob hello"});
}

TEST_F(BusObjectsPeers, DbusPython) {
        if (!have_python("dbus"))
                VX_SKIP_MISSING_PEER() << "dbus-python is not installed";
        // The proxy reads the introspection data: it sends 2 and 3 as "u", as Add declares, and refuses a
        // number for Frob's string unless told another signature.
        std::string out = run({"/usr/bin/python3", "-c",
                               "import sys, dbus\n"
                               "c = dbus.bus.BusConnection(sys.argv[1])\n"
                               "o = c.get_object('com.example.Thing', '/thing')\n"
                               "print(int(o.Add(2, 3, dbus_interface='com.example.Thing1')))\n"
                               "p = dbus.Interface(o, 'org.freedesktop.DBus.Properties')\n"
                               "print(sorted(str(k) for k in p.GetAll('com.example.Thing1')))\n"
                               "try:\n"
                               "    o.Frob(1, dbus_interface='com.example.Thing1')\n"
                               "except TypeError:\n"
                               "    print('refused by the proxy')\n"
                               "try:\n"
                               "    o.Frob(1, dbus_interface='com.example.Thing1', signature='i')\n"
                               "except dbus.DBusException as e:\n"
                               "    print(e.get_dbus_name(), e.get_dbus_message())\n",
                               broker_->address()});
        // 5 is 2 + 3 from Add. The script sorts the names, so this list is alphabetical and says
        // nothing about the order in which GetAll sent them.
        EXPECT_NE(out.find("5\n['Count', 'Level', 'Name', 'Tags']\n"), std::string::npos) << out;
        // Two separate refusals: the first Frob(1) ends in a TypeError inside the proxy, while the
        // second, with signature 'i' forced, does reach the service and comes back as its
        // InvalidArgs error.
        EXPECT_NE(out.find("refused by the proxy\n"
                           "org.freedesktop.DBus.Error.InvalidArgs Invalid arguments 'i' to call "
                           "com.example.Thing1.Frob(), expecting 's'.\n"),
                  std::string::npos)
                << out;
}

TEST_F(BusObjectsPeers, PrivilegedMethodsRefuseANonRootPeer) {
        std::string address = broker_->address();
        // The peer drops to nobody before it connects.
        vxtest::BusPeer peer([&] {
                gid_t nogroup = 65534;
                // Groups first, then the group id, then the user id: once the uid is given up, the
                // process may no longer change the others. Real, effective and saved ids are all
                // set, so root cannot be taken back. Dropping them takes privilege; a peer started
                // without it ends with status 100, which sets this case apart from a failed
                // connection with 101.
                if (setgroups(0, nullptr) < 0 || setresgid(nogroup, nogroup, nogroup) < 0 ||
                    setresuid(65534, 65534, 65534) < 0)
                        return 100;
                vx_bus *b = nullptr;
                if (vx_bus_new(&b) < 0 || vx_bus_set_address(b, address.c_str()) < 0 ||
                    vx_bus_set_bus_client(b, 1) < 0 || vx_bus_start(b) < 0)
                        return 101;
                for (const char *member : {"Frob", "Add"}) {
                        // A fresh error for each round, freed after it is printed, so that the
                        // text of the refused Frob cannot turn up in the line for Add.
                        vx_bus_error error = {};
                        OwnedBusMessage reply;
                        // Two calls are written out because the arguments are variadic and have to
                        // match their signature: one string for "s", two unsigned values for "uu".
                        int r = streq(member, "Frob") ? vx_bus_call_method(b, "com.example.Thing", "/thing", IFACE,
                                                                           member, &error, reply.put(), "s", "x")
                                                      : vx_bus_call_method(b, "com.example.Thing", "/thing", IFACE,
                                                                           member, &error, reply.put(), "uu", 1u, 2u);
                        // r is negative on failure and positive on success. -13 is -EACCES, so a
                        // refusal prints "Frob -13" and the text; without an error the message is
                        // null and is printed as nothing, which leaves "Add 1 " with its trailing
                        // space.
                        printf("%s %d %s\n", member, r, error.message ?: "");
                        vx_bus_error_free(&error);
                }
                // Flushed by hand, so that the lines get out however the peer process ends.
                fflush(stdout);
                vx_bus_flush_close_unref(b);
                return 0;
        });
        std::string out = peer.serve(service_.get());
        EXPECT_EQ(peer.status(), 0) << out;
        EXPECT_EQ(out, "Frob -13 Access to com.example.Thing1.Frob() not permitted.\nAdd 1 \n");
        // Frob was turned down before method_frob could record it. Add went through, but it keeps
        // no record.
        EXPECT_TRUE(thing_.calls.empty());
}
