// Connections of our own for the bus tests: one to a test's private dbus-daemon, started and said
// Hello to, two of them as a fixture, or two on a socket pair; processing one until something
// happened; and a peer's forgery of the driver's signals.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bus-message.h"
#include "dbus-broker.h"
#include "missing-peer.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vx-bus-private.h"

namespace vxtest {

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

// The next message the connection hands out unhandled for which wanted() holds; the others are dropped.
// Only this loop processes b: a second vx_bus_process() without a place for the message would hand the
// awaited one out to nobody. Ten seconds bound it (nullptr and a failure then).
inline OwnedBusMessage next_unhandled(vx_bus *b, const std::function<bool(vx_bus_message *)> &wanted = nullptr) {
        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
        for (;;) {
                OwnedBusMessage m;
                int r = vx_bus_process(b, m.put());
                if (r < 0) {
                        ADD_FAILURE() << "processing failed: " << r;
                        return nullptr;
                }
                if (m && (!wanted || wanted(m.get())))
                        return m;
                if (r > 0)
                        continue;
                if (now(CLOCK_MONOTONIC) >= deadline) {
                        ADD_FAILURE() << "the connection did not get there in time";
                        return nullptr;
                }
                if (int k = vx_bus_wait(b, 100 * USEC_PER_MSEC); k < 0) {
                        ADD_FAILURE() << "waiting failed: " << k;
                        return nullptr;
                }
        }
}

// Two connections of this library on a socket pair, a server and a client, both started.
struct DirectPair {
        static constexpr vx_id128_t server_id = {
                {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
        OwnedBus server, client;

        DirectPair() {
                int s[2];
                EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
                EXPECT_EQ(vx_bus_new(server.put()), 0);
                EXPECT_EQ(vx_bus_set_server(server.get(), 1, server_id), 0);
                EXPECT_EQ(vx_bus_set_fd(server.get(), s[0], s[0]), 0);
                EXPECT_EQ(vx_bus_new(client.put()), 0);
                EXPECT_EQ(vx_bus_set_fd(client.get(), s[1], s[1]), 0);
                EXPECT_EQ(vx_bus_start(server.get()), 0);
                EXPECT_EQ(vx_bus_start(client.get()), 0);
        }

        // Runs both ends until the client got the answer to cookie.
        OwnedBusMessage answer_to(uint64_t cookie) {
                usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                while (now(CLOCK_MONOTONIC) < deadline) {
                        int a = vx_bus_process(server.get(), nullptr);
                        OwnedBusMessage got;
                        int b = vx_bus_process(client.get(), got.put());
                        EXPECT_GE(a, 0);
                        EXPECT_GE(b, 0);
                        if (a < 0 || b < 0)
                                break;
                        if (got && got.get()->reply_cookie == cookie)
                                return got;
                        if (a == 0 && b == 0) {
                                struct pollfd fds[2] = {{vx_bus_get_fd(server.get()),
                                                         static_cast<short>(vx_bus_get_events(server.get())), 0},
                                                        {vx_bus_get_fd(client.get()),
                                                         static_cast<short>(vx_bus_get_events(client.get())), 0}};
                                (void) poll(fds, 2, 1000);
                        }
                }
                ADD_FAILURE() << "no answer to " << cookie;
                return {};
        }

        // A method call from the client.
        OwnedBusMessage new_call(const char *path, const char *interface, const char *member) {
                OwnedBusMessage m;
                EXPECT_EQ(vx_bus_message_new_method_call(client.get(), m.put(), nullptr, path, interface, member), 0);
                return m;
        }

        // Sends m from the client and runs both ends until its answer is back.
        OwnedBusMessage call(vx_bus_message *m) {
                uint64_t cookie;
                EXPECT_EQ(vx_bus_send(client.get(), m, &cookie), 1);
                return answer_to(cookie);
        }

        // Runs both ends until both are ready.
        void run() {
                usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                while (!vx_bus_is_ready(server.get()) || !vx_bus_is_ready(client.get())) {
                        ASSERT_LT(now(CLOCK_MONOTONIC), deadline);
                        ASSERT_GE(vx_bus_process(server.get(), nullptr), 0);
                        ASSERT_GE(vx_bus_process(client.get(), nullptr), 0);
                }
        }
};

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
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                broker_ = std::make_unique<DbusBroker>(dir_.path());
                a_ = connect_to(*broker_);
                b_ = connect_to(*broker_);
        }

        TempDir dir_;
        std::unique_ptr<DbusBroker> broker_;
        OwnedBus a_, b_;
};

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
