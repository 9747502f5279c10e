// Trackers of bus names on a private dbus-daemon: counting, iteration, the handler that runs while
// the set is empty, peers that leave the bus or are said to by another, and closing the connection.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus-slot.h"
#include "bus-track.h"
#include "bus-client.h"
#include "dbus-broker.h"
#include "temp-dir.h"
#include "vx-bus-private.h"

namespace {

using vxtest::connect_to;
using vxtest::process_until;

struct Calls {
        int handler = 0, destroyed = 0;
        int result = 0; // of the handler
};

int on_empty(vx_bus_track *, void *userdata) {
        auto c = static_cast<Calls *>(userdata);
        c->handler++;
        return c->result;
}

void on_destroy(void *userdata) {
        static_cast<Calls *>(userdata)->destroyed++;
}

// The tracker lives on a, b is the tracked peer.
class BusTrack : public vxtest::TwoBusClients {
      protected:
        BusTrack() : TwoBusClients("vx-bus-track") {}
        void SetUp() override {
                TwoBusClients::SetUp();
                if (IsSkipped())
                        return;
                ASSERT_EQ(vx_bus_get_unique_name(b_.get(), &peer_), 0);
                ASSERT_EQ(vx_bus_request_name(b_.get(), "org.example.Peer", 0), 1);
        }

        // One processing step of the tracker's connection.
        void step() { ASSERT_GE(vx_bus_process(a_.get(), nullptr), 0); }

        const char *peer_ = nullptr;
};

TEST_F(BusTrack, CountsNamesOnceOrRecursively) {
        for (bool recursive : {false, true}) {
                vx_bus_track *t = nullptr;
                ASSERT_EQ(vx_bus_track_new(a_.get(), &t, nullptr, nullptr), 0);
                ASSERT_EQ(vx_bus_track_set_recursive(t, recursive), 0);
                EXPECT_EQ(vx_bus_track_add_name(t, peer_), 1);
                EXPECT_EQ(vx_bus_track_add_name(t, peer_), 0);
                EXPECT_EQ(vx_bus_track_count_name(t, peer_), recursive ? 2 : 1) << recursive;
                EXPECT_EQ(vx_bus_track_set_recursive(t, !recursive), -EBUSY);
                EXPECT_EQ(vx_bus_track_remove_name(t, peer_), 1);
                EXPECT_EQ(vx_bus_track_contains(t, peer_) != nullptr, recursive) << recursive;
                if (recursive) {
                        EXPECT_EQ(vx_bus_track_remove_name(t, peer_), 1);
                }
                EXPECT_EQ(vx_bus_track_remove_name(t, peer_), 0);
                EXPECT_EQ(vx_bus_track_count(t), 0U);
                vx_bus_track_unref(t);
        }
}

TEST_F(BusTrack, NameWithoutOwnerIsRefused) {
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, nullptr, nullptr), 0);
        EXPECT_LT(vx_bus_track_add_name(t, "org.example.Nobody"), 0);
        EXPECT_EQ(vx_bus_track_count(t), 0U);
        EXPECT_EQ(vx_bus_track_add_name(t, "not a name"), -EINVAL);
        EXPECT_EQ(vx_bus_track_add_name(t, "org.example.Peer"), 1);
        EXPECT_EQ(vx_bus_track_count(t), 1U);
        vx_bus_track_unref(t);

        OwnedBus direct;
        ASSERT_EQ(vx_bus_new(direct.put()), 0);
        EXPECT_EQ(vx_bus_track_new(direct.get(), &t, nullptr, nullptr), -EINVAL);
}

TEST_F(BusTrack, IterationStopsAfterAChange) {
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, nullptr, nullptr), 0);
        ASSERT_EQ(vx_bus_track_add_name(t, peer_), 1);
        ASSERT_EQ(vx_bus_track_add_name(t, "org.example.Peer"), 1);

        int seen = 0;
        for (const char *n = vx_bus_track_first(t); n; n = vx_bus_track_next(t))
                seen++;
        EXPECT_EQ(seen, 2);

        const char *first = vx_bus_track_first(t);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(vx_bus_track_remove_name(t, first), 1);
        EXPECT_EQ(vx_bus_track_next(t), nullptr);
        vx_bus_track_unref(t);
}

// The handler runs from processing while the set is empty: again after 0, not after 1, and never
// while names are tracked.
TEST_F(BusTrack, HandlerRunsWhileEmpty) {
        Calls calls;
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, on_empty, &calls), 0);
        ASSERT_EQ(vx_bus_track_set_destroy_callback(t, on_destroy), 0);
        ASSERT_EQ(vx_bus_track_add_name(t, peer_), 1);
        step();
        EXPECT_EQ(calls.handler, 0);

        ASSERT_EQ(vx_bus_track_remove_name(t, peer_), 1);
        EXPECT_EQ(calls.handler, 0); // never from inside the removal
        step();
        step();
        EXPECT_EQ(calls.handler, 2);

        calls.result = 1;
        step();
        step();
        EXPECT_EQ(calls.handler, 3);

        vx_bus_track_unref(t);
        EXPECT_EQ(calls.destroyed, 1);
}

// A tracked peer that leaves the bus drops out through the driver's signal, with every name it
// owned; once the last one is gone the handler runs from processing.
TEST_F(BusTrack, PeerThatLeavesIsNoticed) {
        Calls calls;
        calls.result = 1;
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, on_empty, &calls), 0);
        OwnedBus c = connect_to(*broker_);
        const char *stays;
        ASSERT_EQ(vx_bus_get_unique_name(c.get(), &stays), 0);
        ASSERT_EQ(vx_bus_track_add_name(t, peer_), 1);
        ASSERT_EQ(vx_bus_track_add_name(t, "org.example.Peer"), 1);
        ASSERT_EQ(vx_bus_track_add_name(t, stays), 1);

        b_.reset();
        process_until(a_.get(), [&] { return vx_bus_track_count(t) == 1; });
        EXPECT_NE(vx_bus_track_contains(t, stays), nullptr);
        EXPECT_EQ(calls.handler, 0);

        c.reset();
        process_until(a_.get(), [&] { return calls.handler > 0; });
        EXPECT_EQ(vx_bus_track_count(t), 0U);
        EXPECT_EQ(calls.handler, 1);
        vx_bus_track_unref(t);
}

namespace {

int count_signal(vx_bus_message *, void *userdata, vx_bus_error *) {
        (*static_cast<int *>(userdata))++;
        return 0;
}

} // namespace

// Another peer telling us in the driver's words that a tracked peer has gone changes nothing.
TEST_F(BusTrack, ForgedOwnerChangeChangesNothing) {
        Calls calls;
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, on_empty, &calls), 0);
        ASSERT_EQ(vx_bus_track_add_name(t, peer_), 1);
        ASSERT_EQ(vx_bus_track_add_name(t, "org.example.Peer"), 1);

        int markers = 0;
        OwnedBusSlot marker;
        ASSERT_EQ(vx_bus_match_signal(a_.get(), marker.put(), nullptr, nullptr, "org.example.Test", "Marker",
                                      count_signal, &markers),
                  0);
        OwnedBus c = connect_to(*broker_);
        const char *a_name;
        ASSERT_EQ(vx_bus_get_unique_name(a_.get(), &a_name), 0);
        vxtest::forge_owner_change(c.get(), a_name, peer_, peer_, "");
        vxtest::forge_owner_change(c.get(), a_name, "org.example.Peer", peer_, "");
        ASSERT_GE(vx_bus_emit_signal_to(c.get(), a_name, "/", "org.example.Test", "Marker", nullptr), 0);
        ASSERT_EQ(vx_bus_flush(c.get()), 0);
        process_until(a_.get(), [&] { return markers > 0; });

        EXPECT_EQ(vx_bus_track_count(t), 2U);
        EXPECT_NE(vx_bus_track_contains(t, peer_), nullptr);
        step();
        EXPECT_EQ(calls.handler, 0);
        vx_bus_track_unref(t);
}

// The connection's matches, which stand for its rules at the broker.
size_t count_slots(vx_bus *bus) {
        size_t n = 0;
        for (vx_bus_slot *s = bus->slots; s; s = s->slots_next)
                n += s->type == BUS_MATCH_CALLBACK;
        return n;
}

// Whether the broker has answered every AddMatch: a peer that leaves before its rule is in place
// is never reported.
bool matches_installed(vx_bus *bus) {
        for (vx_bus_slot *s = bus->slots; s; s = s->slots_next)
                if (s->type == BUS_MATCH_CALLBACK && s->match_callback.install_slot)
                        return false;
        return true;
}

// A unique name no tracker holds keeps its match at the broker: the next tracker of the name takes
// it over and hears the peer leave through it, and a kept match goes once its name does.
TEST_F(BusTrack, LetGoMatchIsTakenOverUntilTheNameGoes) {
        Calls calls;
        calls.result = 1;
        size_t before = count_slots(a_.get());
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, nullptr, nullptr), 0);
        ASSERT_EQ(vx_bus_track_add_name(t, peer_), 1);
        ASSERT_EQ(vx_bus_track_add_name(t, "org.example.Peer"), 1);
        EXPECT_EQ(count_slots(a_.get()), before + 2);
        vx_bus_track_unref(t); // the unique name's match is kept, the well-known one's removed
        EXPECT_EQ(count_slots(a_.get()), before + 1);

        vx_bus_track *u = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &u, on_empty, &calls), 0);
        ASSERT_EQ(vx_bus_track_add_name(u, peer_), 1);
        EXPECT_EQ(count_slots(a_.get()), before + 1);
        process_until(a_.get(), [&] { return matches_installed(a_.get()); });
        b_.reset();
        process_until(a_.get(), [&] { return calls.handler > 0; });
        EXPECT_EQ(vx_bus_track_count(u), 0U);
        EXPECT_EQ(count_slots(a_.get()), before);
        vx_bus_track_unref(u);

        // Kept for a peer whose tracker is gone, the match drops out when the peer leaves.
        OwnedBus c = connect_to(*broker_);
        const char *other;
        ASSERT_EQ(vx_bus_get_unique_name(c.get(), &other), 0);
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, nullptr, nullptr), 0);
        ASSERT_EQ(vx_bus_track_add_name(t, other), 1);
        vx_bus_track_unref(t);
        EXPECT_EQ(count_slots(a_.get()), before + 1);
        process_until(a_.get(), [&] { return matches_installed(a_.get()); });
        c.reset();
        process_until(a_.get(), [&] { return count_slots(a_.get()) == before; });
}

// Only a few let-go matches are kept, the oldest dropped first.
TEST_F(BusTrack, FewLetGoMatchesAreKept) {
        size_t before = count_slots(a_.get());
        constexpr size_t kept = std::size(decltype(vx_bus::idle_track_matches){});
        std::vector<OwnedBus> peers;
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, nullptr, nullptr), 0);
        for (size_t i = 0; i <= kept; i++) {
                peers.push_back(connect_to(*broker_));
                const char *name;
                ASSERT_EQ(vx_bus_get_unique_name(peers.back().get(), &name), 0);
                ASSERT_EQ(vx_bus_track_add_name(t, name), 1);
                ASSERT_EQ(vx_bus_track_remove_name(t, name), 1);
        }
        EXPECT_EQ(count_slots(a_.get()), before + kept);
        vx_bus_track_unref(t);
        process_until(a_.get(), [&] { return matches_installed(a_.get()); });
        peers.clear();
        process_until(a_.get(), [&] { return count_slots(a_.get()) == before; });
}

// Closing the connection empties every tracker and runs the handler of those that held names once.
TEST_F(BusTrack, ClosingRunsTheHandlerOnce) {
        Calls full, empty;
        full.result = empty.result = 1;
        vx_bus_track *t = nullptr, *u = nullptr;
        ASSERT_EQ(vx_bus_track_new(a_.get(), &t, on_empty, &full), 0);
        ASSERT_EQ(vx_bus_track_add_name(t, peer_), 1);
        ASSERT_EQ(vx_bus_track_new(a_.get(), &u, on_empty, &empty), 0);
        step(); // u is dispatched once as a new, empty tracker
        ASSERT_EQ(empty.handler, 1);

        bus_enter_closing(a_.get());
        for (int i = 0; i < 4 && a_.get()->tracks; i++)
                step();
        EXPECT_EQ(full.handler, 1);
        EXPECT_EQ(empty.handler, 1);
        EXPECT_EQ(vx_bus_track_count(t), 0U);
        vx_bus_track_unref(t);
        vx_bus_track_unref(u);
}

} // namespace
