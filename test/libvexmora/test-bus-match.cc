// Match rules: their text, the tree that holds them and the walk over it, in memory and on a
// private dbus-daemon where another peer tries to pass itself off as the bus driver.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus-match.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "dbus-broker.h"
#include "string-util.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vx-bus-private.h"

namespace {

struct Parsed {
        BusMatchComponent *c = nullptr;
        size_t n = 0;
        int r;
        explicit Parsed(const char *rule) { r = bus_match_parse(rule, &c, &n); }
        ~Parsed() { bus_match_parse_free(c, n); }
        std::string text() const {
                char *s = bus_match_to_string(c, n);
                std::string t = s;
                free(s);
                return t;
        }
};

} // namespace

TEST(BusMatch, NodeTypeNames) {
        struct {
                const char *name;
                int type;
        } cases[] = {
                {"sender", BUS_MATCH_SENDER},
                {"type", BUS_MATCH_MESSAGE_TYPE},
                {"path_namespace", 9},
                {"arg0", 10},
                {"arg9", 19},
                {"arg10", 20},
                {"arg63", 73},
                {"arg0path", 74},
                {"arg63path", 137},
                {"arg5namespace", 143},
                {"arg63has", 265},
                {"arg64", -EINVAL},
                {"arg05", -EINVAL},
                {"arg", -EINVAL},
                {"arg1x", -EINVAL},
                {"argpath", -EINVAL},
                {"root", -EINVAL},
                {"Sender", -EINVAL},
                {"arg100", -EINVAL},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(bus_match_node_type_from_string(c.name, strlen(c.name)), c.type) << c.name;
                if (c.type < 0)
                        continue;
                char buf[32];
                EXPECT_STREQ(bus_match_node_type_to_string((BusMatchNodeType) c.type, buf, sizeof(buf)), c.name);
        }
        char buf[32];
        EXPECT_EQ(bus_match_node_type_to_string(_BUS_MATCH_NODE_TYPE_MAX, buf, sizeof(buf)), nullptr);
        EXPECT_STREQ(bus_match_node_type_to_string(BUS_MATCH_LEAF, buf, sizeof(buf)), "leaf");

        uint8_t t;
        EXPECT_EQ(bus_message_type_from_string("method_return", &t), 0);
        EXPECT_EQ(t, VX_BUS_MESSAGE_METHOD_RETURN);
        EXPECT_EQ(bus_message_type_from_string("Signal", &t), -EINVAL);
        EXPECT_EQ(bus_message_type_to_string(0), nullptr);
        EXPECT_EQ(bus_message_type_to_string(5), nullptr);
}

TEST(BusMatch, ParseAndPrint) {
        struct {
                const char *rule;
                const char *printed; // NULL: -EINVAL
        } cases[] = {
                {"", ""},
                {"type='signal',member='Foo'", "type='signal',member='Foo'"},
                {"member='Foo',type='signal'", "type='signal',member='Foo'"},
                {"  member='Foo',  type='signal'", "type='signal',member='Foo'"},
                {"sender=org.example.Foo,type=method_call", "sender='org.example.Foo',type='method_call'"},
                {"member=x,", "member='x'"},
                {"member=,path=''", "member='',path=''"},
                {"interface='a\\'b'", "interface='a'b'"},
                {"member=a\\,b", "member='a,b'"},
                {"member=ab\\", "member='ab'"},
                {"arg63path='/'", "arg63path='/'"},
                {"arg2has='x',arg0='y'", "arg0='y',arg2has='x'"},
                {"member='a',member='b'", nullptr},
                {"arg64='x'", nullptr},
                {"arg05='x'", nullptr},
                {"path='/x", nullptr},
                {"member='x' ,type='signal'", nullptr},
                {"member='x'y", nullptr},
                {"member ='x'", nullptr},
                {"type='bogus'", nullptr},
                {"member", nullptr},
                {"frob='x'", nullptr},
                {"member='x\\'", nullptr},
        };
        for (const auto &c : cases) {
                Parsed p(c.rule);
                if (!c.printed) {
                        EXPECT_EQ(p.r, -EINVAL) << c.rule;
                        EXPECT_EQ(p.c, nullptr) << c.rule;
                        continue;
                }
                ASSERT_EQ(p.r, 0) << c.rule;
                EXPECT_EQ(p.text(), c.printed) << c.rule;
        }
}

TEST(BusMatch, Scope) {
        struct {
                const char *rule;
                BusMatchScope scope;
        } cases[] = {
                {"", BUS_MATCH_GENERIC},
                {"member='Foo'", BUS_MATCH_GENERIC},
                {"sender='org.freedesktop.DBus'", BUS_MATCH_DRIVER},
                {"sender='org.freedesktop.DBus',path='/org/freedesktop/DBus/Local'", BUS_MATCH_LOCAL},
                {"interface='org.freedesktop.DBus.Local'", BUS_MATCH_LOCAL},
                {"sender='org.freedesktop.DBus.Local'", BUS_MATCH_LOCAL},
                {"sender='org.freedesktop.DBus.Foo'", BUS_MATCH_GENERIC},
        };
        for (const auto &c : cases) {
                Parsed p(c.rule);
                ASSERT_EQ(p.r, 0);
                EXPECT_EQ(bus_match_get_scope(p.c, p.n), c.scope) << c.rule;
        }
}

namespace {

int count_run(vx_bus_message *, void *userdata, vx_bus_error *) {
        (*static_cast<int *>(userdata))++;
        return 0;
}

// A connection that is not connected to anything, for building messages and holding rules.
class MatchTree : public testing::Test {
      protected:
        OwnedBus bus;
        std::vector<OwnedBusSlot> slots;

        void SetUp() override {
                ASSERT_EQ(vx_bus_new(bus.put()), 0);
                bus.get()->state = BUS_RUNNING;
        }
        void TearDown() override { slots.clear(); }

        BusMatchNode *root() { return &bus.get()->match_callbacks; }

      public:
        std::vector<OwnedBusSlot> &slots_ref() { return slots; }

      protected:
        // Registers rule with handler directly in the tree, as the library does after AddMatch.
        vx_bus_slot *add(const char *rule, vx_bus_message_handler_t handler, void *userdata) {
                vx_bus_slot *s =
                        bus_slot_allocate(bus.get(), false, BUS_MATCH_CALLBACK, sizeof(BusMatchCallback), userdata);
                EXPECT_NE(s, nullptr);
                slots.emplace_back(s);
                Parsed p(rule);
                EXPECT_EQ(p.r, 0) << rule;
                s->match_callback.callback = handler;
                s->match_callback.match_string = strdup(rule);
                bus.get()->matches_changed = true;
                EXPECT_EQ(bus_match_add(root(), p.c, p.n, &s->match_callback), 1);
                return s;
        }

        OwnedBusMessage signal(const char *sender, const char *path, const char *member,
                               const std::function<void(vx_bus_message *)> &append = nullptr) {
                OwnedBusMessage m;
                EXPECT_EQ(vx_bus_message_new_signal(bus.get(), m.put(), path, "org.example.Iface", member), 0);
                if (sender) {
                        EXPECT_EQ(vx_bus_message_set_sender(m.get(), sender), 0);
                }
                if (append)
                        append(m.get());
                EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
                return m;
        }

        std::string dump() {
                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                bus_match_dump(f, root(), 0);
                fclose(f);
                std::string s = buf;
                free(buf);
                return s;
        }
};

} // namespace

TEST_F(MatchTree, Semantics) {
        struct {
                const char *rule;
                const char *sender;
                const char *path;
                const char *arg0;  // appended as a string when set
                const char *arg1s; // appended as a one-element string array after arg0 when set
                bool matches;
        } cases[] = {
                {"", ":1.1", "/a", nullptr, nullptr, true},
                {"type='signal',member='Changed'", ":1.1", "/a", nullptr, nullptr, true},
                {"type='method_call'", ":1.1", "/a", nullptr, nullptr, false},
                {"member='Other'", ":1.1", "/a", nullptr, nullptr, false},
                {"interface='org.example.Iface',path='/a'", ":1.1", "/a", nullptr, nullptr, true},
                {"sender=':1.42'", ":1.42", "/a", nullptr, nullptr, true},
                {"sender=':1.42'", ":1.43", "/a", nullptr, nullptr, false},
                {"sender='org.example.Service'", ":1.42", "/a", nullptr, nullptr, true},
                {"sender='org.example.Service'", "org.example.Service", "/a", nullptr, nullptr, true},
                {"sender='org.example.Service'", "org.example.Other", "/a", nullptr, nullptr, false},
                {"sender='org.freedesktop.DBus'", ":1.42", "/a", nullptr, nullptr, false},
                {"sender='org.freedesktop.DBus'", "org.freedesktop.DBus", "/a", nullptr, nullptr, true},
                {"path_namespace='/a'", ":1.1", "/a", nullptr, nullptr, true},
                {"path_namespace='/a'", ":1.1", "/a/b", nullptr, nullptr, true},
                {"path_namespace='/a'", ":1.1", "/ab", nullptr, nullptr, false},
                {"arg0='x'", ":1.1", "/a", "x", nullptr, true},
                {"arg0='x'", ":1.1", "/a", "y", nullptr, false},
                {"arg0='x'", ":1.1", "/a", nullptr, nullptr, false},
                {"arg0namespace='org.a'", ":1.1", "/a", "org.a.b", nullptr, true},
                {"arg0namespace='org.a'", ":1.1", "/a", "org.ab", nullptr, false},
                {"arg0path='/a/'", ":1.1", "/a", "/a/b", nullptr, true},
                {"arg0path='/a/'", ":1.1", "/a", "/a/", nullptr, true},
                {"arg0path='/a/'", ":1.1", "/a", "/b", nullptr, false},
                {"arg0path='/a/'", ":1.1", "/a", nullptr, nullptr, false},
                {"arg1has='x'", ":1.1", "/a", "s", "x", true},
                {"arg1has='x'", ":1.1", "/a", "s", "y", false},
                {"arg1='x'", ":1.1", "/a", "s", "x", false},
                {"arg0='s',arg1has='x',member='Changed'", ":1.1", "/a", "s", "x", true},
        };
        for (const auto &c : cases) {
                int runs = 0;
                add(c.rule, count_run, &runs);
                OwnedBusMessage m = signal(c.sender, c.path, "Changed", [&](vx_bus_message *mm) {
                        if (c.arg0) {
                                EXPECT_EQ(vx_bus_message_append(mm, "s", c.arg0), 1);
                        }
                        if (c.arg1s) {
                                EXPECT_EQ(vx_bus_message_append(mm, "as", 1, c.arg1s), 1);
                        }
                });
                EXPECT_EQ(bus_match_run(nullptr, root(), m.get()), 0);
                EXPECT_EQ(runs, c.matches ? 1 : 0) << c.rule << " / " << c.sender << " " << c.path;
                slots.clear();
                EXPECT_EQ(root()->child, nullptr) << c.rule;
        }
}

TEST_F(MatchTree, SharedPrefixesAndRemoval) {
        int a = 0, b = 0, c = 0;
        vx_bus_slot *sa = add("type='signal',member='Changed'", count_run, &a);
        vx_bus_slot *sb = add("member='Gone',type='signal'", count_run, &b);
        vx_bus_slot *sc = add("type='signal',path_namespace='/a',member='Changed'", count_run, &c);

        // One type node with one value, one member node under it: the rules share their prefix.
        BusMatchNode *type = root()->child;
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->type, BUS_MATCH_MESSAGE_TYPE);
        EXPECT_EQ(type->next, nullptr);
        BusMatchNode *value = static_cast<BusMatchNode *>(hashmap_get(type->compare.children, UINT_TO_PTR(4)));
        ASSERT_NE(value, nullptr);
        ASSERT_NE(value->child, nullptr);
        EXPECT_EQ(value->child->type, BUS_MATCH_MEMBER);
        EXPECT_EQ(value->child->next, nullptr);
        EXPECT_EQ(sc->match_callback.match_node->parent->parent->type, BUS_MATCH_PATH_NAMESPACE);

        OwnedBusMessage m = signal(":1.1", "/a/b", "Changed");
        EXPECT_EQ(bus_match_run(nullptr, root(), m.get()), 0);
        EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({1, 0, 1}));

        // Dropping the shorter rule keeps the branch the longer one still needs.
        EXPECT_EQ(bus_match_remove(root(), &sa->match_callback), 1);
        EXPECT_EQ(bus_match_remove(root(), &sa->match_callback), 0);
        EXPECT_EQ(bus_match_run(nullptr, root(), m.get()), 0);
        EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({1, 0, 2}));

        // A released slot takes its leaf and every node left empty with it.
        EXPECT_NE(std::find_if(slots.begin(), slots.end(), [&](auto &o) { return o.get() == sc; }), slots.end());
        std::erase_if(slots, [&](auto &o) { return o.get() == sc; });
        EXPECT_EQ(value->child->type, BUS_MATCH_MEMBER);
        EXPECT_EQ(hashmap_size(value->child->compare.children), 1u);
        EXPECT_NE(sb->match_callback.match_node, nullptr);
        slots.clear();
        EXPECT_EQ(root()->child, nullptr);
}

TEST_F(MatchTree, Dump) {
        int a = 0;
        vx_bus_slot *s = add("type='signal',sender='org.example.A'", count_run, &a);
        char leaf[64];
        snprintf(leaf, sizeof(leaf), "%p/%p", (void *) count_run, (void *) &a);
        EXPECT_EQ(dump(), std::string("[root] root\n"
                                      "  [sender]\n"
                                      "    [value] <org.example.A>\n"
                                      "      [type]\n"
                                      "        [value] <4>\n"
                                      "          [leaf] ") +
                                  leaf + "\n");
        const char *d;
        EXPECT_EQ(vx_bus_slot_get_description(s, &d), 0);
        EXPECT_STREQ(d, "type='signal',sender='org.example.A'");
}

namespace {

struct Walk {
        MatchTree *t;
        std::vector<std::string> events;
        vx_bus_slot *victim = nullptr;
        int result = 0;
};

Walk *walk;

int first(vx_bus_message *, void *, vx_bus_error *) {
        walk->events.push_back("first");
        // Rules added and removed here must not make the walk see a freed node or run anything twice.
        if (walk->victim) {
                std::erase_if(walk->t->slots_ref(), [](auto &o) { return o.get() == walk->victim; });
                walk->victim = nullptr;
        }
        return 0;
}

int second(vx_bus_message *, void *, vx_bus_error *) {
        walk->events.push_back("second");
        return walk->result;
}

int third(vx_bus_message *, void *, vx_bus_error *) {
        walk->events.push_back("third");
        return 0;
}

} // namespace

TEST_F(MatchTree, WalkOnAConnection) {
        Walk w{this};
        walk = &w;
        vx_bus *b = bus.get();
        int late = 0, pending = 0;
        vx_bus_slot *l = add("type='signal'", count_run, &late);
        vx_bus_slot *p = add("type='signal'", count_run, &pending);
        // Nodes and leaves run newest first.
        vx_bus_slot *t = add("member='Changed'", third, nullptr);
        vx_bus_slot *s = add("member='Changed'", second, nullptr);
        add("member='Changed'", first, nullptr);
        l->match_callback.after = 5;
        p->match_callback.install_slot = s; // stands for an AddMatch call that is not answered yet

        OwnedBusMessage m = signal(":1.1", "/a", "Changed");
        m.get()->read_seq = 5;

        // As processing does: the walk restarts from the root while the tree keeps changing.
        auto process = [&] {
                b->dispatch_serial++;
                int r;
                do {
                        b->matches_changed = false;
                        r = bus_match_run(b, root(), m.get());
                } while (r == 0 && b->matches_changed);
                return r;
        };

        w.victim = t;
        EXPECT_EQ(process(), 0);
        EXPECT_EQ(w.events, std::vector<std::string>({"first", "second"}));
        EXPECT_EQ(late, 0);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(b->current_slot, nullptr);

        // Answered and read later: both rules see the next message; a handler returning 1 ends
        // the walk before the rest of the tree.
        p->match_callback.install_slot = nullptr;
        m.get()->read_seq = 6;
        w.events.clear();
        w.result = 1;
        EXPECT_EQ(process(), 1);
        EXPECT_EQ(w.events, std::vector<std::string>({"first", "second"}));
        EXPECT_EQ(late + pending, 0) << "the type rules come after the member rules at the root";
        w.result = 0;
        w.events.clear();
        EXPECT_EQ(process(), 0);
        EXPECT_EQ(late, 1);
        EXPECT_EQ(pending, 1);
        walk = nullptr;
}

namespace {

void process_until(vx_bus *b, const std::function<bool()> &done) {
        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
        while (!done()) {
                ASSERT_LT(now(CLOCK_MONOTONIC), deadline);
                int r = vx_bus_process(b, nullptr);
                ASSERT_GE(r, 0);
                if (r == 0) {
                        ASSERT_GE(vx_bus_wait(b, 100 * USEC_PER_MSEC), 0);
                }
        }
}

OwnedBus connect(const std::string &address) {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        EXPECT_EQ(vx_bus_set_address(b.get(), address.c_str()), 1);
        EXPECT_EQ(vx_bus_set_bus_client(b.get(), 1), 0);
        EXPECT_EQ(vx_bus_start(b.get()), 1);
        process_until(b.get(), [&] { return vx_bus_is_ready(b.get()) > 0; });
        return b;
}

int record_member(vx_bus_message *m, void *userdata, vx_bus_error *) {
        static_cast<std::vector<std::string> *>(userdata)->push_back(vx_bus_message_get_member(m));
        return 0;
}

} // namespace

// A peer that sends us a driver signal of its own making is not taken for the driver, while the
// driver's own signals still arrive.
TEST(BusMatchBroker, ForgedDriverSignalIsIgnored) {
        if (!vxtest::DbusBroker::available())
                GTEST_SKIP() << "dbus-daemon is not installed";
        vxtest::TempDir dir("vx-bus-match");
        vxtest::DbusBroker broker(dir.path());
        OwnedBus victim = connect(broker.address()), forger = connect(broker.address());
        const char *victim_name = victim.get()->unique_name;
        ASSERT_NE(victim_name, nullptr);

        std::vector<std::string> seen;
        const char *rule = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus'";
        OwnedBusSlot slot{bus_slot_allocate(victim.get(), false, BUS_MATCH_CALLBACK, sizeof(BusMatchCallback), &seen)};
        ASSERT_TRUE(slot);
        Parsed p(rule);
        ASSERT_EQ(p.r, 0);
        slot.get()->match_callback.callback = record_member;
        victim.get()->matches_changed = true;
        ASSERT_EQ(bus_match_add(&victim.get()->match_callbacks, p.c, p.n, &slot.get()->match_callback), 1);

        OwnedBusMessage forged;
        ASSERT_EQ(vx_bus_message_new_signal_to(forger.get(), forged.put(), victim_name, "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameOwnerChanged"),
                  0);
        ASSERT_EQ(vx_bus_message_append(forged.get(), "sss", "org.example.Client", ":1.99", ""), 1);
        ASSERT_EQ(vx_bus_send(forger.get(), forged.get(), nullptr), 1);

        // A marker from the same peer arrives after the forged signal.
        OwnedBusSlot marker{
                bus_slot_allocate(victim.get(), false, BUS_MATCH_CALLBACK, sizeof(BusMatchCallback), &seen)};
        Parsed mp("member='Marker'");
        marker.get()->match_callback.callback = record_member;
        ASSERT_EQ(bus_match_add(&victim.get()->match_callbacks, mp.c, mp.n, &marker.get()->match_callback), 1);
        OwnedBusMessage m;
        ASSERT_EQ(vx_bus_message_new_signal_to(forger.get(), m.put(), victim_name, "/", "org.example.Test", "Marker"),
                  0);
        ASSERT_EQ(vx_bus_send(forger.get(), m.get(), nullptr), 1);
        ASSERT_EQ(vx_bus_flush(forger.get()), 0);
        process_until(victim.get(), [&] { return std::ranges::find(seen, "Marker") != seen.end(); });
        // The driver's NameAcquired of our unique name may come first; the forgery never does.
        EXPECT_EQ(std::ranges::find(seen, "NameOwnerChanged"), seen.end());
        seen.clear();

        // Taking a name makes the driver itself send NameAcquired to us, after the forged signal.
        OwnedBusMessage reply;
        ASSERT_GE(vx_bus_call_method(victim.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "RequestName", nullptr, reply.put(), "su",
                                     "org.example.Victim", 0u),
                  0);
        process_until(victim.get(), [&] { return !seen.empty(); });
        EXPECT_EQ(seen, std::vector<std::string>({"NameAcquired"}));
}
