// Trackers of bus names on a private dbus-daemon: counting, iteration, the handler that runs while
// the set is empty, and closing the connection.
#include <gtest/gtest.h>

#include "bus-track.h"
#include "bus-client.h"
#include "dbus-broker.h"
#include "temp-dir.h"
#include "vx-bus-private.h"

namespace {

using vxtest::connect_to;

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

// Two clients of one private broker: the tracker lives on a, b is the tracked peer.
class BusTrack : public ::testing::Test {
      protected:
        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        GTEST_SKIP() << "dbus-daemon is not installed";
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
                a_ = connect_to(*broker_);
                b_ = connect_to(*broker_);
                ASSERT_EQ(vx_bus_get_unique_name(b_.get(), &peer_), 0);
                ASSERT_EQ(vx_bus_request_name(b_.get(), "org.example.Peer", 0), 1);
        }

        // One processing step of the tracker's connection.
        void step() { ASSERT_GE(vx_bus_process(a_.get(), nullptr), 0); }

        vxtest::TempDir dir_{"vx-bus-track"};
        std::unique_ptr<vxtest::DbusBroker> broker_;
        OwnedBus a_, b_;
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
