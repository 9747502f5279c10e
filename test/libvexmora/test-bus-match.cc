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
#include "bus-client.h"
#include "bus-slot.h"
#include "dbus-broker.h"
#include "poisoned.h"
#include "string-util.h"
#include "strv.h"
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
                // Nobody follows who owns the name here, so no unique name passes for it.
                {"sender='org.example.Service'", ":1.42", "/a", nullptr, nullptr, false},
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

using vxtest::connect_to;
using vxtest::forge_owner_change;
using vxtest::process_until;

// What the callbacks of one connection saw, "<member> <sender>" per run (and the name of a name
// change), and how many of its slots were freed.
struct Seen {
        std::vector<std::string> runs;
        int destroyed = 0;
        int count(const std::string &member) const {
                return static_cast<int>(std::ranges::count_if(
                        runs, [&](const std::string &r) { return r.substr(0, r.find(' ')) == member; }));
        }
};

int record(vx_bus_message *m, void *userdata, vx_bus_error *) {
        std::string run = std::string(vx_bus_message_get_member(m)) + " " + strempty(vx_bus_message_get_sender(m));
        const char *arg0;
        if (vx_bus_message_has_signature(m, "sss") > 0 && vx_bus_message_read(m, "s", &arg0) > 0)
                run = run + " " + arg0;
        static_cast<Seen *>(userdata)->runs.push_back(run);
        return 0;
}

void destroyed(void *userdata) {
        static_cast<Seen *>(userdata)->destroyed++;
}

constexpr const char *probe_interface = "org.example.Probe";

// Every signal of the probe interface that reaches the connection at all, whatever rule let it in.
int record_probe(vx_bus_message *m, void *userdata, vx_bus_error *error) {
        if (vx_bus_message_is_signal(m, probe_interface, nullptr) > 0)
                return record(m, userdata, error);
        return 0;
}

void emit(vx_bus *b, const char *member, const char *destination = nullptr) {
        ASSERT_GE(vx_bus_emit_signal_to(b, destination, "/org/example", probe_interface, member, nullptr), 0);
        ASSERT_EQ(vx_bus_flush(b), 0);
}

const char *unique_name(vx_bus *b) {
        const char *u = nullptr;
        EXPECT_EQ(vx_bus_get_unique_name(b, &u), 0);
        return u;
}

// Two clients of one private broker, and the way to ask the broker which rules it holds.
class BusMatchBroker : public vxtest::TwoBusClients {
      protected:
        BusMatchBroker() : TwoBusClients("vx-bus-match") {}

        // The rules the broker holds for a_ that name the probe interface, as it lists them itself.
        // a_ asks, so that the broker has taken in whatever a_ sent before.
        int probe_rules_at_broker() {
                OwnedBusMessage reply;
                vx_bus_error error = {};
                int r = vx_bus_call_method(a_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", &error, reply.put(),
                                           nullptr);
                EXPECT_GE(r, 0) << strempty(error.name) << ": " << strempty(error.message);
                vx_bus_error_free(&error);
                if (r < 0)
                        return -1;
                int n = 0;
                EXPECT_EQ(vx_bus_message_enter_container(reply.get(), 'a', "{sas}"), 1);
                while (vx_bus_message_enter_container(reply.get(), 'e', "sas") > 0) {
                        const char *owner;
                        char **rules = nullptr;
                        EXPECT_EQ(vx_bus_message_read(reply.get(), "s", &owner), 1);
                        EXPECT_GE(vx_bus_message_read_strv(reply.get(), &rules), 0);
                        if (streq(owner, unique_name(a_.get())))
                                for (char **rule = rules; rule && *rule; rule++)
                                        n += strstr(*rule, probe_interface) != nullptr;
                        strv_free(rules);
                        EXPECT_EQ(vx_bus_message_exit_container(reply.get()), 1);
                }
                return n;
        }

        // Lets a_ take in what arrived until one more marker came in.
        void until_marker(Seen &seen) {
                int before = seen.count("Marker");
                process_until(a_.get(), [&] { return seen.count("Marker") > before; });
        }
};

} // namespace

TEST_F(BusMatchBroker, RulesReachTheBrokerAndLeaveItWhenReleased) {
        for (bool async : {false, true}) {
                SCOPED_TRACE(async ? "asynchronous" : "synchronous");
                Seen seen, arrived;
                OwnedBusSlot filter, ping, marker;
                ASSERT_EQ(vx_bus_add_filter(a_.get(), filter.put(), record_probe, &arrived), 0);
                if (async) {
                        ASSERT_EQ(vx_bus_match_signal_async(a_.get(), ping.put(), nullptr, nullptr, probe_interface,
                                                            "Ping", record, nullptr, &seen),
                                  0);
                } else {
                        ASSERT_EQ(vx_bus_match_signal(a_.get(), ping.put(), nullptr, nullptr, probe_interface, "Ping",
                                                      record, &seen),
                                  0);
                }
                ASSERT_EQ(vx_bus_slot_set_destroy_callback(ping.get(), destroyed), 0);
                ASSERT_EQ(vx_bus_match_signal(a_.get(), marker.put(), nullptr, nullptr, probe_interface, "Marker",
                                              record, &seen),
                          0);
                EXPECT_EQ(probe_rules_at_broker(), 2);

                emit(b_.get(), "Ping");
                emit(b_.get(), "Marker");
                until_marker(seen);
                EXPECT_EQ(seen.count("Ping"), 1);

                // Released, the rule leaves the broker: what only it let in no longer arrives at all.
                ping.reset();
                EXPECT_EQ(seen.destroyed, 1);
                EXPECT_EQ(probe_rules_at_broker(), 1);
                emit(b_.get(), "Ping");
                emit(b_.get(), "Marker");
                until_marker(seen);
                EXPECT_EQ(arrived.count("Ping"), 1);
                EXPECT_EQ(arrived.count("Marker"), 2);
                EXPECT_EQ(seen.count("Ping"), 1);
                EXPECT_EQ(seen.destroyed, 1);

                marker.reset();
                filter.reset();
                EXPECT_EQ(probe_rules_at_broker(), 0);
        }
}

namespace {

int on_install(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto seen = static_cast<Seen *>(userdata);
        const vx_bus_error *e = vx_bus_message_get_error(m);
        seen->runs.push_back(std::string("installed ") + (e ? e->name : "ok"));
        return 0;
}

vx_bus_slot *current_install_slot;

int on_install_as_slot(vx_bus_message *m, void *userdata, vx_bus_error *error) {
        // The install callback runs as one of the match slot's own callbacks.
        EXPECT_EQ(vx_bus_slot_get_current_message(current_install_slot), m);
        EXPECT_EQ(vx_bus_slot_get_current_handler(current_install_slot), on_install_as_slot);
        EXPECT_EQ(vx_bus_slot_get_current_userdata(current_install_slot), userdata);
        return on_install(m, userdata, error);
}

} // namespace

// The broker's answer to an asynchronous AddMatch reaches the install callback; a refusal without
// one ends the connection, and a refused synchronous rule is never registered.
TEST_F(BusMatchBroker, InstallAnswers) {
        Seen seen;
        OwnedBusSlot good;
        ASSERT_EQ(vx_bus_add_match_async(a_.get(), good.put(), "type='signal',interface='org.example.Probe'", record,
                                         on_install_as_slot, &seen),
                  0);
        current_install_slot = good.get();
        const char *d;
        EXPECT_EQ(vx_bus_slot_get_description(good.get(), &d), 0);
        EXPECT_STREQ(d, "type='signal',interface='org.example.Probe'");
        process_until(a_.get(), [&] { return !seen.runs.empty(); });
        current_install_slot = nullptr;
        EXPECT_EQ(seen.runs, std::vector<std::string>({"installed ok"}));

        // The broker refuses a member name that is not one; the floating slot goes with the answer.
        seen.runs.clear();
        {
                OwnedBusSlot held;
                ASSERT_EQ(vx_bus_add_match_async(a_.get(), held.put(), "member='1x'", record, on_install, &seen), 0);
                ASSERT_EQ(vx_bus_slot_set_destroy_callback(held.get(), destroyed), 0);
                ASSERT_EQ(vx_bus_slot_set_floating(held.get(), 1), 1);
        }
        process_until(a_.get(), [&] { return seen.destroyed > 0; });
        EXPECT_EQ(seen.runs, std::vector<std::string>({"installed org.freedesktop.DBus.Error.MatchRuleInvalid"}));
        EXPECT_EQ(vx_bus_is_open(a_.get()), 1);

        vxtest::Poisoned<vx_bus_slot *> never;
        EXPECT_EQ(vx_bus_add_match(a_.get(), never.put(), "member='1x'", record, &seen), -EINVAL);
        EXPECT_TRUE(never.untouched());
        EXPECT_EQ(vx_bus_add_match(a_.get(), never.put(), "member='x", record, &seen), -EINVAL);
        EXPECT_TRUE(never.untouched());
        EXPECT_EQ(vx_bus_is_open(a_.get()), 1);

        ASSERT_EQ(vx_bus_add_match_async(a_.get(), nullptr, "member='1x'", record, nullptr, &seen), 0);
        process_until(a_.get(), [&] { return vx_bus_is_open(a_.get()) == 0; });
}

// A peer that sends us a driver signal of its own making is not taken for the driver, while the
// driver's own signals still arrive.
TEST_F(BusMatchBroker, ForgedDriverSignalIsIgnored) {
        Seen driver, marker;
        OwnedBusSlot rule, marker_rule;
        ASSERT_EQ(vx_bus_add_match(a_.get(), rule.put(),
                                   "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus'",
                                   record, &driver),
                  0);
        ASSERT_EQ(vx_bus_match_signal(a_.get(), marker_rule.put(), nullptr, nullptr, probe_interface, "Marker", record,
                                      &marker),
                  0);

        forge_owner_change(b_.get(), unique_name(a_.get()), "org.example.Client", ":1.99", "");
        emit(b_.get(), "Marker", unique_name(a_.get()));
        until_marker(marker);
        EXPECT_EQ(driver.count("NameOwnerChanged"), 0);

        // Taking a name makes the driver itself send NameAcquired to us.
        ASSERT_EQ(vx_bus_request_name(a_.get(), "org.example.Victim", 0), 1);
        process_until(a_.get(), [&] { return driver.count("NameAcquired") > 0; });
        EXPECT_EQ(driver.runs, std::vector<std::string>({"NameOwnerChanged org.freedesktop.DBus org.example.Victim",
                                                         "NameAcquired org.freedesktop.DBus"}));
}

// A rule naming a well-known sender runs for what the name's current owner sends and for nobody
// else's, even when another rule lets that in or it was sent to us alone.
TEST_F(BusMatchBroker, WellKnownSenderPassesOnlyForItsOwner) {
        for (bool async : {false, true}) {
                SCOPED_TRACE(async ? "asynchronous" : "synchronous");
                OwnedBus owner = connect_to(*broker_), other = connect_to(*broker_);
                std::string owner_name = unique_name(owner.get()), other_name = unique_name(other.get());
                const char *a_name = unique_name(a_.get());
                ASSERT_EQ(vx_bus_request_name(owner.get(), "org.example.Service", 0), 1);

                Seen by_name, any, marker;
                OwnedBusSlot by_name_rule, twin_rule, any_rule, marker_rule;
                if (async) {
                        ASSERT_EQ(vx_bus_match_signal_async(a_.get(), by_name_rule.put(), "org.example.Service",
                                                            nullptr, probe_interface, "Ping", record, nullptr,
                                                            &by_name),
                                  0);
                } else {
                        ASSERT_EQ(vx_bus_match_signal(a_.get(), by_name_rule.put(), "org.example.Service", nullptr,
                                                      probe_interface, "Ping", record, &by_name),
                                  0);
                }
                // Rules naming one sender share what the connection knows about its owner.
                ASSERT_EQ(vx_bus_match_signal(a_.get(), twin_rule.put(), "org.example.Service", nullptr, nullptr,
                                              "Twin", record, &by_name),
                          0);
                EXPECT_EQ(hashmap_size(a_.get()->name_owners), 1u);
                ASSERT_EQ(vx_bus_match_signal(a_.get(), any_rule.put(), nullptr, nullptr, probe_interface, "Ping",
                                              record, &any),
                          0);
                ASSERT_EQ(vx_bus_match_signal(a_.get(), marker_rule.put(), nullptr, nullptr, probe_interface, "Marker",
                                              record, &marker),
                          0);

                struct Step {
                        vx_bus *from;
                        const char *to;
                        bool forge; // first pretend that the name went to the sender
                };
                auto run = [&](const Step &s) {
                        if (s.forge)
                                forge_owner_change(s.from, a_name, "org.example.Service", owner_name.c_str(),
                                                   other_name.c_str());
                        emit(s.from, "Ping", s.to);
                        emit(s.from, "Marker", s.to);
                        until_marker(marker);
                };
                run({owner.get(), nullptr, false});
                run({other.get(), nullptr, false});
                run({other.get(), a_name, true});
                EXPECT_EQ(by_name.runs, std::vector<std::string>({"Ping " + owner_name}));

                // The name changes hands: now the other peer passes for it, and the first no longer.
                ASSERT_EQ(vx_bus_release_name(owner.get(), "org.example.Service"), 0);
                ASSERT_EQ(vx_bus_request_name(other.get(), "org.example.Service", 0), 1);
                run({other.get(), nullptr, false});
                run({owner.get(), nullptr, false});
                run({owner.get(), a_name, false});
                EXPECT_EQ(by_name.runs, std::vector<std::string>({"Ping " + owner_name, "Ping " + other_name}));
                EXPECT_EQ(any.count("Ping"), 6);

                by_name_rule.reset();
                EXPECT_EQ(hashmap_size(a_.get()->name_owners), 1u);
                twin_rule.reset();
                EXPECT_TRUE(hashmap_isempty(a_.get()->name_owners));
                any_rule.reset();
                marker_rule.reset();
                EXPECT_EQ(probe_rules_at_broker(), 0);
        }
}

// Floating rules, answered or still waiting for the broker, go with their connection, each destroy
// callback run once.
TEST_F(BusMatchBroker, FloatingRulesGoWithTheirConnection) {
        for (bool answered : {false, true}) {
                SCOPED_TRACE(answered ? "answered" : "unanswered");
                Seen seen;
                OwnedBus c = connect_to(*broker_);
                for (const char *sender : {"org.example.Service", "org.freedesktop.DBus"}) {
                        OwnedBusSlot slot;
                        ASSERT_EQ(vx_bus_match_signal_async(c.get(), slot.put(), sender, nullptr, nullptr, "Ping",
                                                            record, nullptr, &seen),
                                  0);
                        ASSERT_EQ(vx_bus_slot_set_destroy_callback(slot.get(), destroyed), 0);
                        ASSERT_EQ(vx_bus_slot_set_floating(slot.get(), 1), 1);
                }
                if (answered)
                        process_until(c.get(), [&] { return vx_bus_pending_method_calls(c.get()) == 0; });
                EXPECT_EQ(seen.destroyed, 0);
                c.reset();
                EXPECT_EQ(seen.destroyed, 2);
        }
}

// The filters given make up the rule, in a fixed order; invalid ones are refused before anything
// is sent.
TEST_F(BusMatchBroker, SignalRules) {
        struct {
                const char *sender, *path, *interface, *member;
                const char *rule; // NULL: -EINVAL
        } cases[] = {
                {nullptr, nullptr, nullptr, nullptr, "type='signal'"},
                {nullptr, "/a", nullptr, nullptr, "type='signal',path='/a'"},
                {"org.freedesktop.DBus", nullptr, nullptr, "NameOwnerChanged",
                 "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'"},
                {":1.1", "/a", "org.example.I", "M",
                 "type='signal',sender=':1.1',path='/a',interface='org.example.I',member='M'"},
                {"no name", nullptr, nullptr, nullptr, nullptr},
                {nullptr, "a", nullptr, nullptr, nullptr},
                {nullptr, nullptr, "noiface", nullptr, nullptr},
                {nullptr, nullptr, nullptr, "a-b", nullptr},
        };
        for (const auto &c : cases) {
                for (bool async : {false, true}) {
                        SCOPED_TRACE(std::string(c.rule ? c.rule : "invalid") + (async ? ", asynchronous" : ""));
                        vxtest::Poisoned<vx_bus_slot *> slot;
                        int r = async ? vx_bus_match_signal_async(a_.get(), slot.put(), c.sender, c.path, c.interface,
                                                                  c.member, record, nullptr, nullptr)
                                      : vx_bus_match_signal(a_.get(), slot.put(), c.sender, c.path, c.interface,
                                                            c.member, record, nullptr);
                        if (!c.rule) {
                                EXPECT_EQ(r, -EINVAL);
                                EXPECT_TRUE(slot.untouched());
                                continue;
                        }
                        ASSERT_EQ(r, 0) << c.rule;
                        OwnedBusSlot held{slot.take()};
                        const char *d;
                        ASSERT_EQ(vx_bus_slot_get_description(held.get(), &d), 0);
                        EXPECT_STREQ(d, c.rule);
                }
        }
}
