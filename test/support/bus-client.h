// A connection of our own to a test's private dbus-daemon, started and said Hello to; two of them as
// a fixture; the loop that processes one until something happened; and a peer's forgery of the
// driver's signals.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bus-message.h"
#include "dbus-broker.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vx-bus-private.h"

namespace vxtest {

inline OwnedBus connect_to(const DbusBroker &broker) {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        EXPECT_GE(vx_bus_set_address(b.get(), broker.address().c_str()), 0);
        EXPECT_EQ(vx_bus_set_bus_client(b.get(), 1), 0);
        EXPECT_GE(vx_bus_start(b.get()), 0);
        const char *unique;
        EXPECT_EQ(vx_bus_get_unique_name(b.get(), &unique), 0);
        return b;
}

// Two clients, a_ and b_, of one private broker in a scratch directory named after prefix. Skips
// without dbus-daemon.
class TwoBusClients : public ::testing::Test {
      protected:
        explicit TwoBusClients(const std::string &prefix) : dir_(prefix) {}
        void SetUp() override {
                if (!DbusBroker::available())
                        GTEST_SKIP() << "dbus-daemon is not installed";
                broker_ = std::make_unique<DbusBroker>(dir_.path());
                a_ = connect_to(*broker_);
                b_ = connect_to(*broker_);
        }

        TempDir dir_;
        std::unique_ptr<DbusBroker> broker_;
        OwnedBus a_, b_;
};

// Processes b until done() holds, waiting for its descriptors in between; ten seconds bound it.
inline void process_until(vx_bus *b, const std::function<bool()> &done) {
        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
        while (!done()) {
                ASSERT_LT(now(CLOCK_MONOTONIC), deadline) << "the connection did not get there in time";
                int r = vx_bus_process(b, nullptr);
                ASSERT_GE(r, 0);
                if (r == 0) {
                        ASSERT_GE(vx_bus_wait(b, 100 * USEC_PER_MSEC), 0);
                }
        }
}

// A NameOwnerChanged of from's own making, sent to `to` alone as if the driver had sent it.
inline void forge_owner_change(vx_bus *from, const char *to, const char *name, const char *old_owner,
                               const char *new_owner) {
        OwnedBusMessage m;
        ASSERT_EQ(vx_bus_message_new_signal_to(from, m.put(), to, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "NameOwnerChanged"),
                  0);
        ASSERT_EQ(vx_bus_message_append(m.get(), "sss", name, old_owner, new_owner), 1);
        ASSERT_EQ(vx_bus_send(from, m.get(), nullptr), 1);
        ASSERT_EQ(vx_bus_flush(from), 0);
}

} // namespace vxtest
