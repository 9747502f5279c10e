// The connection's engine: cookies, queues, calls, dispatch and closing, on direct connections and
// through a private dbus-daemon, with and without an event loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus-client.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "dbus-broker.h"
#include "event-run.h"
#include "fd-util.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "string-util.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vx-bus-private.h"

namespace {

using vxtest::DirectPair;
using vxtest::next_unhandled;
using vxtest::process_until;
// Servers that a test builds by hand announce the same id as those of DirectPair.
constexpr vx_id128_t server_id = DirectPair::server_id;

// Returns the call unsealed, so it has no cookie until it is sent. The check is an EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns one.
OwnedBusMessage new_call(vx_bus *b, const char *member, const char *destination = nullptr) {
        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(b, m.put(), destination, "/org/example", "org.example.Test", member),
                  0);
        return m;
}

// Userdata shared by the two recorders below. Replies and signals land in one list, so a test can
// compare the order in which they were dispatched across both kinds. It has to outlive each call
// or filter that points at it.
struct Outcome {
        std::vector<std::string> events;
};

// An error is stored as "name: message" and a successful reply as "return". Timeouts and lost
// connections come through here too, as error messages.
int record_reply(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto o = static_cast<Outcome *>(userdata);
        const vx_bus_error *e = vx_bus_message_get_error(m);
        o->events.push_back(e ? std::string(e->name) + ": " + e->message : "return");
        return 1;
}

// Returns 0 so that the message goes on to other handlers. Userdata is touched only for a signal,
// which is why ReplySlots may register this with null: its connection carries just a call and the
// reply.
int record_signal(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto o = static_cast<Outcome *>(userdata);
        if (vx_bus_message_is_signal(m, nullptr, nullptr))
                o->events.push_back(std::string("signal ") + vx_bus_message_get_member(m));
        return 0;
}

} // namespace

TEST(VxBusProcess, CookiesWrapIntoTheUpperHalfAndSkipWaitingCalls) {
        DirectPair p;
        p.run();
        vx_bus *c = p.client.get();

        // The next serial is 0x80000000, which still fits in 32 bits and is taken as it is.
        c->last_cookie = 0x7FFFFFFF;
        Outcome o;
        OwnedBusMessage waiting = new_call(c, "Wait");
        // The server is not processed in this test, so the call stays unanswered and keeps its
        // cookie occupied.
        ASSERT_EQ(vx_bus_call_async(c, nullptr, waiting.get(), record_reply, &o, 0), 1);
        EXPECT_EQ(BUS_MESSAGE_COOKIE(waiting.get()), 0x80000000u);

        // One more would overflow 32 bits. The counter wraps to 0x80000000 and not to 0 or 1; the
        // waiting call holds that value, so the message gets 0x80000001. Reusing the held one
        // would make a reply match two calls.
        c->last_cookie = 0xFFFFFFFF;
        OwnedBusMessage next = new_call(c, "Next");
        uint64_t cookie;
        ASSERT_EQ(vx_bus_send(c, next.get(), &cookie), 1);
        EXPECT_EQ(cookie, 0x80000001u);

        // A sealed message sent again on another connection moves that one's serials past it.
        OwnedBus other;
        ASSERT_EQ(vx_bus_new(other.put()), 0);
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        OwnedFd peer{s[1]};
        ASSERT_EQ(vx_bus_set_fd(other.get(), s[0], s[0]), 0);
        ASSERT_EQ(vx_bus_start(other.get()), 0);
        // The message was sealed with 0x80000001 and keeps that cookie here. The new connection's
        // counter has to follow it, or a later message could be given the same serial.
        ASSERT_EQ(vx_bus_send(other.get(), next.get(), nullptr), 1);
        EXPECT_EQ(other.get()->last_cookie, 0x80000001u);
}

// What a peer leaves unread waits up to the write queue's byte limit; the next message closes the connection,
// gives its queue back at once and says so, naming the limit.
TEST(VxBusProcess, WriteQueueByteLimit) {
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        // The test holds this end open but neither reads nor answers, so the handshake cannot
        // finish and the state stays at authenticating.
        OwnedFd peer{s[1]};
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        ASSERT_GE(vx_bus_set_description(b.get(), "unread"), 0);
        ASSERT_EQ(vx_bus_set_fd(b.get(), s[0], s[0]), 0);
        ASSERT_EQ(vx_bus_start(b.get()), 0);
        ASSERT_EQ(b.get()->state, BUS_AUTHENTICATING);

        // Before authentication everything waits in the queue.
        OwnedBusMessage m;
        ASSERT_EQ(vx_bus_message_new_signal(b.get(), m.put(), "/a", "a.b", "C"), 0);
        // A body of 1 MiB makes the count easy to predict. The same message is queued again and
        // again, so the body is built once.
        std::vector<uint8_t> body(1024 * 1024);
        ASSERT_EQ(vx_bus_message_append_array(m.get(), 'y', body.data(), body.size()), 0);
        unsigned sent = 0;
        int r = 0;
        // The warning comes from the send that fails, so the whole loop runs under the capture.
        // The loop stops at the first result other than 1, which is kept in r.
        std::string log = vxtest::capture_log([&] {
                while ((r = vx_bus_send(b.get(), m.get(), nullptr)) == 1)
                        sent++;
        });
        EXPECT_EQ(r, -ENOBUFS);
        // With the limit of 67108864 this is 64. After 63 messages the queue is still below the
        // limit, so the 64th is accepted although it goes past it, and the 65th is refused.
        EXPECT_EQ(sent, BUS_WQUEUE_BYTES_MAX / body.size()); // each message a little more than its body
        uint64_t n;
        ASSERT_EQ(vx_bus_get_n_queued_write(b.get(), &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(b.get()->wqueue_bytes, 0u);
        // Closing and not yet closed: the queue is already given up, but the end of the connection
        // has still to be processed. Sending is refused from here on, as the last check shows.
        EXPECT_EQ(b.get()->state, BUS_CLOSING);
        EXPECT_LOGGED(log, "Bus connection unread of PID " + std::to_string(getpid()) + ": the peer left ");
        EXPECT_LOGGED(log, "more than the write queue's limit of 67108864 bytes, closing the connection.");
        EXPECT_EQ(vx_bus_send(b.get(), m.get(), nullptr), -ENOTCONN);
}

namespace {

// Calls the engine from inside its own dispatch and keeps the result for the test. Returning 0
// lets the message travel on to the builtin replies.
int reenter(vx_bus_message *m, void *userdata, vx_bus_error *) {
        *static_cast<int *>(userdata) = vx_bus_process(vx_bus_message_get_bus(m), nullptr);
        return 0;
}

} // namespace

TEST(VxBusProcess, FiltersAndBuiltinReplies) {
        DirectPair p;
        p.run();
        vx_bus *c = p.client.get(), *s = p.server.get();

        int nested = 0;
        OwnedBusSlot filter;
        // The filter sits on the server, so it runs for both calls before they are answered. Each
        // run overwrites nested, and the last result is what the test sees.
        ASSERT_EQ(vx_bus_add_filter(s, filter.put(), reenter, &nested), 0);

        // Ping is answered without any object; an unknown call gets UnknownObject.
        OwnedBusMessage ping;
        ASSERT_EQ(vx_bus_message_new_method_call(c, ping.put(), nullptr, "/", "org.freedesktop.DBus.Peer", "Ping"), 0);
        Outcome o;
        ASSERT_EQ(vx_bus_call_async(c, nullptr, ping.get(), record_reply, &o, 0), 1);
        OwnedBusMessage unknown = new_call(c, "Nothing");
        ASSERT_EQ(vx_bus_call_async(c, nullptr, unknown.get(), record_reply, &o, 0), 1);
        // Both calls count as pending although no slot was asked for; passing a null slot with a
        // callback still tracks the reply.
        EXPECT_EQ(vx_bus_pending_method_calls(c), 2);
        // One thread drives both ends in turn. It sleeps only when the client had nothing to do,
        // and the wait watches the client alone, so the 100 ms limit makes sure the server gets
        // its next turn even if no input reaches the client.
        for (;;) {
                int r = vx_bus_process(s, nullptr);
                ASSERT_GE(r, 0);
                r = vx_bus_process(c, nullptr);
                ASSERT_GE(r, 0);
                if (o.events.size() == 2)
                        break;
                if (r == 0) {
                        ASSERT_GE(vx_bus_wait(c, 100 * USEC_PER_MSEC), 0);
                }
        }
        // Processing is not reentrant: the nested call is refused at once, and the outer one
        // carries on and answers both calls.
        EXPECT_EQ(nested, -EBUSY);
        EXPECT_EQ(o.events,
                  (std::vector<std::string>{
                          "return", "org.freedesktop.DBus.Error.UnknownObject: Unknown object '/org/example'."}));
        EXPECT_EQ(vx_bus_pending_method_calls(c), 0);
}

TEST(VxBusProcess, AsyncCallWithSlotButNoCallbackIgnoresTheReply) {
        DirectPair p;
        p.run();
        vx_bus *c = p.client.get(), *s = p.server.get();

        OwnedBusMessage call = new_call(c, "Echo");
        // A sentinel, so that the null checked below is known to have been written by the call.
        vx_bus_slot *slot = vxtest::sentinel<vx_bus_slot>;
        ASSERT_EQ(vx_bus_call_async(c, &slot, call.get(), nullptr, nullptr, 0), 1);
        EXPECT_EQ(slot, nullptr);
        // Without a callback there is nothing to wait for, so no reply is tracked and the caller
        // gets no slot.
        EXPECT_EQ(vx_bus_pending_method_calls(c), 0);

        // The peer answers anyway; the reply reaches nobody and nothing breaks.
        OwnedBusMessage got = next_unhandled(s);
        // The message itself tells the peer that no answer is wanted.
        EXPECT_FALSE(vx_bus_message_get_expect_reply(got.get()));
        // The flag is cleared in the received header, which makes the server treat the call as one
        // that wants an answer and really send a reply.
        got.get()->header->flags &= ~BUS_MESSAGE_NO_REPLY_EXPECTED;
        ASSERT_EQ(vx_bus_reply_method_return(got.get(), nullptr), 1);
        // No callback claims the reply, so it comes out like any unhandled message, still carrying
        // the cookie of the call it answers.
        OwnedBusMessage reply = next_unhandled(c);
        uint64_t cookie;
        ASSERT_EQ(vx_bus_message_get_reply_cookie(reply.get(), &cookie), 0);
        EXPECT_EQ(cookie, BUS_MESSAGE_COOKIE(call.get()));
}

namespace {

// Filled in by the callbacks while the slot is in use. The sentinel in other_slot_message tells
// "asked and got null" from "the callback never ran".
struct SlotWatch {
        vx_bus_slot *slot = nullptr;
        bool saw_own_message = false;
        vx_bus_message *other_slot_message = vxtest::sentinel<vx_bus_message>;
        vx_bus_slot *other = nullptr;
        unsigned destroyed = 0;
};

// The current message is queried from within the callback, while the reply is being handled. The
// slot pointer is already set by then, since vx_bus_call_async stores it before any processing
// takes place.
int watch_reply(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto w = static_cast<SlotWatch *>(userdata);
        w->saw_own_message = vx_bus_slot_get_current_message(w->slot) == m;
        w->other_slot_message = vx_bus_slot_get_current_message(w->other);
        return 1;
}

// The pointer is the userdata given with the call; vx_bus_slot_set_destroy_callback takes only the
// function.
void count_destroy(void *userdata) {
        static_cast<SlotWatch *>(userdata)->destroyed++;
}

} // namespace

TEST(VxBusProcess, ReplySlots) {
        DirectPair p;
        p.run();
        vx_bus *c = p.client.get();

        SlotWatch w;
        OwnedBusSlot other;
        // A second slot on the same connection that is not handling the reply, so its current
        // message has to be null during watch_reply.
        ASSERT_EQ(vx_bus_add_filter(c, other.put(), record_signal, nullptr), 0);
        w.other = other.get();
        OwnedBusMessage ping;
        ASSERT_EQ(vx_bus_message_new_method_call(c, ping.put(), nullptr, "/", "org.freedesktop.DBus.Peer", "Ping"), 0);
        ASSERT_EQ(vx_bus_call_async(c, &w.slot, ping.get(), watch_reply, &w, 0), 1);
        // The reference moves to held, while w.slot stays as a plain pointer for the callback and
        // the checks. That pointer is valid until held is reset.
        OwnedBusSlot held{w.slot};
        ASSERT_EQ(vx_bus_slot_set_destroy_callback(w.slot, count_destroy), 0);
        EXPECT_EQ(vx_bus_slot_get_bus(w.slot), c);
        // The result is 1 when the setting changes and 0 when it was already so. The slot must end
        // up not floating, so that the reference in held keeps it alive after the reply.
        EXPECT_EQ(vx_bus_slot_set_floating(w.slot, 1), 1);
        EXPECT_EQ(vx_bus_slot_set_floating(w.slot, 1), 0);
        EXPECT_EQ(vx_bus_slot_set_floating(w.slot, 0), 1);
        const char *d;
        EXPECT_EQ(vx_bus_slot_get_description(w.slot, &d), -ENXIO);

        // The condition also drives the server, which has no loop of its own here. It becomes true
        // once the reply is dispatched, because the slot is then cut off from the connection.
        process_until(c, [&] {
                EXPECT_GE(vx_bus_process(p.server.get(), nullptr), 0);
                return vx_bus_slot_get_bus(w.slot) == nullptr;
        });
        EXPECT_TRUE(w.saw_own_message);
        EXPECT_EQ(w.other_slot_message, nullptr);
        // A slot that lost its connection can no longer be made floating.
        EXPECT_EQ(vx_bus_slot_set_floating(w.slot, 1), -ESTALE);
        // Losing the connection does not run the destroy callback; dropping the last reference
        // does.
        EXPECT_EQ(w.destroyed, 0u);
        held.reset();
        EXPECT_EQ(w.destroyed, 1u);
}

TEST(VxBusProcess, ReplyTimeoutAndDeadline) {
        DirectPair p;
        p.run();
        vx_bus *c = p.client.get();

        uint64_t t;
        // With no call waiting there is no deadline, reported as 0 with the largest value.
        EXPECT_EQ(vx_bus_get_timeout(c, &t), 0);
        EXPECT_EQ(t, UINT64_MAX);

        Outcome o;
        OwnedBusMessage call = new_call(c, "Silence");
        // Read before the call, so it bounds the deadline from below; the clock read after the
        // call bounds it from above. The deadline is an absolute monotonic time: if before is 1000
        // ms, it cannot lie earlier than 1050 ms.
        usec_t before = now(CLOCK_MONOTONIC);
        ASSERT_EQ(vx_bus_call_async(c, nullptr, call.get(), record_reply, &o, 50 * USEC_PER_MSEC), 1);
        ASSERT_EQ(vx_bus_get_timeout(c, &t), 1);
        EXPECT_GE(t, before + 50 * USEC_PER_MSEC);
        EXPECT_LE(t, now(CLOCK_MONOTONIC) + 50 * USEC_PER_MSEC);

        // The server is never processed, so no answer comes. The client makes up an error reply
        // when the time is over and hands it to the same callback as a real one.
        process_until(c, [&] { return !o.events.empty(); });
        EXPECT_EQ(o.events, (std::vector<std::string>{"org.freedesktop.DBus.Error.NoReply: Method call timed out"}));
        EXPECT_GE(now(CLOCK_MONOTONIC), before + 50 * USEC_PER_MSEC);
}

TEST(VxBusProcess, EventsAndTimeoutsByState) {
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        uint64_t t;
        // A connection that was created but never started has neither events nor a deadline.
        EXPECT_EQ(vx_bus_get_events(b.get()), -ENOTCONN);
        EXPECT_EQ(vx_bus_get_timeout(b.get(), &t), -ENOTCONN);
        EXPECT_EQ(vx_bus_process(b.get(), nullptr), -ENOTCONN);

        DirectPair p;
        p.run();
        vx_bus *c = p.client.get();
        // Nothing is queued for writing, so only input is of interest.
        EXPECT_EQ(vx_bus_get_events(c), POLLIN);

        OwnedBusMessage m;
        ASSERT_EQ(vx_bus_message_new_signal(c, m.put(), "/a", "a.b", "C"), 0);
        ASSERT_EQ(vx_bus_enqueue_for_read(c, m.get()), -EINVAL); // not sealed
        // Sealing fixes the serial, here 5, and the flags; the same enqueue then succeeds.
        ASSERT_EQ(vx_bus_message_seal(m.get(), 5, 0), 0);
        ASSERT_EQ(vx_bus_enqueue_for_read(c, m.get()), 0);
        // A message that is already read needs no descriptor event. The deadline of 0 lies in the
        // past and tells a poll loop to process at once instead of sleeping on work it already
        // has.
        EXPECT_EQ(vx_bus_get_events(c), 0);
        ASSERT_EQ(vx_bus_get_timeout(c, &t), 1);
        EXPECT_EQ(t, 0u);

        // Closing is reported the same way, since the remaining steps do not depend on the socket
        // either.
        bus_enter_closing(c);
        EXPECT_EQ(vx_bus_get_events(c), 0);
        ASSERT_EQ(vx_bus_get_timeout(c, &t), 1);
        EXPECT_EQ(t, 0u);
}

// A call that cannot be read (here its signature nests 33 arrays or structures, one more than the limit) is
// answered with InvalidArgs if it wants an answer, instead of being dropped with its caller left waiting; the
// connection goes on. 32 levels are read, and the call goes where it is addressed.
TEST(VxBusProcess, UnreadableCallIsRefused) {
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        OwnedFd peer{s[1]};
        OwnedBus server;
        ASSERT_EQ(vx_bus_new(server.put()), 0);
        ASSERT_EQ(vx_bus_set_server(server.get(), 1, server_id), 0);
        ASSERT_EQ(vx_bus_set_fd(server.get(), s[0], s[0]), 0);
        ASSERT_EQ(vx_bus_start(server.get()), 0);
        // The length is explicit because the handshake begins with a NUL byte, where a plain C
        // string would end: 1 byte, "AUTH", a space, "EXTERNAL" and a space make 15.
        std::string hello = std::string("\0AUTH EXTERNAL ", 15);
        // EXTERNAL takes the user id as decimal text in hex. Digits are 0x30 to 0x39 in ASCII, so
        // each becomes '3' and itself: 1000 is sent as 31303030.
        for (char c : std::to_string(getuid()))
                hello += "3" + std::string(1, c);
        hello += "\r\nBEGIN\r\n";
        // The peer sends its whole side of the handshake in one go, without waiting for the
        // server's answers.
        ASSERT_EQ(write(peer.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));

        // A call of path "/", member "X" and signature sig, serial 7, flags as given, with an empty body.
        auto call = [](const std::string &sig, uint8_t flags) {
                // The mark 'l' for little-endian and type 1, a method call. The length is given
                // because later parts of the header hold NUL bytes and all of them are appended by
                // count.
                std::string m("l\1", 2);
                m += static_cast<char>(flags);
                // The protocol version comes first. The last four zero bytes, at offset 12, hold
                // the place of the field array's length, which is known only after the fields are
                // written; the fixed part ends at 16 bytes.
                m += std::string("\1\0\0\0\0\7\0\0\0", 9) + std::string(4, '\0'); // body, serial, fields
                // Rounds the size up to the next multiple of n and fills with zeros: 17 bytes with
                // n = 8 become 24.
                auto align = [&](size_t n) { m.resize((m.size() + n - 1) / n * n, '\0'); };
                auto field = [&](char code, char type, const std::string &v) {
                        // Each header field is a structure and starts on 8 bytes. The four bytes
                        // written next leave the offset at a multiple of 4, so a string's length
                        // needs no padding of its own.
                        align(8);
                        m += std::string{code, 1, type, 0};
                        // A signature has a one-byte length, strings and object paths a four-byte
                        // one. Neither counts the closing NUL.
                        if (type == 'g')
                                m += static_cast<char>(v.size());
                        else {
                                uint32_t n = static_cast<uint32_t>(v.size());
                                m.append(reinterpret_cast<const char *>(&n), 4);
                        }
                        m += v + std::string(1, '\0');
                };
                field(1, 'o', "/");
                field(3, 's', "X");
                field(8, 'g', sig);
                // The length leaves out the padding behind the last field, so it is taken before
                // the final alignment. With a signature of 33 characters the header is 87 bytes,
                // the length 71, and the message is then padded to 88.
                uint32_t fields = static_cast<uint32_t>(m.size() - 16);
                memcpy(m.data() + 12, &fields, 4);
                align(8);
                return m;
        };
        // What the server sent back once it processed everything: the errors' names, in order.
        auto answers = [&](const std::string &bytes) {
                EXPECT_EQ(write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                // Processing stops when nothing is left to do and the handshake is over; a 0
                // during the handshake alone does not end it. The bound of 100 keeps a failing
                // server from hanging the test.
                for (int i = 0; i < 100; i++)
                        if (vx_bus_process(server.get(), nullptr) == 0 && vx_bus_is_ready(server.get()) > 0)
                                break;
                std::string got;
                char buf[65536];
                // Reads without blocking, as the server has finished writing. In the first round
                // the bytes also hold the handshake's answers, which do not contain the prefix
                // searched for below.
                for (ssize_t n; (n = recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                        got.append(buf, static_cast<size_t>(n));
                std::string names;
                // The prefix is 27 characters long and the name runs up to the string's closing
                // NUL, so each error adds its short name and a space.
                for (size_t at = 0; (at = got.find("org.freedesktop.DBus.Error.", at)) != std::string::npos; at++)
                        names += got.substr(at + 27, got.find('\0', at) - at - 27) + " ";
                return names;
        };
        // Arrays and structures are tried apart, 33 levels each. The loop wraps from the inside
        // out: "(y)", then "((y)y)" and so on.
        std::string arrays(33, 'a'), structs;
        for (int i = 0; i < 33; i++)
                structs = "(" + structs + "y)";
        EXPECT_EQ(answers(call(arrays + "y", 0)), "InvalidArgs ");
        EXPECT_EQ(answers(call(structs, 0)), "InvalidArgs ");
        // The same unreadable call, but the caller asked for no answer and gets none.
        EXPECT_EQ(answers(call(arrays + "y", BUS_MESSAGE_NO_REPLY_EXPECTED)), "");
        // Dropping one 'a' leaves 32 levels. The call can now be read and fails only because
        // nothing lives at its path.
        EXPECT_EQ(answers(call(arrays.substr(1) + "y", 0)), "UnknownObject ");
        EXPECT_TRUE(vx_bus_is_open(server.get()));
}

// A peer that announces a message beyond the size limit, or sends what is no message, or never finishes its
// handshake is given up with a warning that names the limit (it used to be dropped with a debug line only).
TEST(VxBusProcess, GivingUpAPeerIsLogged) {
        // Each case is the 16 bytes of a message's fixed header, enough for the server to give up.
        // In the first, the body length bytes 0 0 0 0x10 read as 268435456, past the limit of
        // 134217728; in the second, 'x' is no byte order mark.
        struct {
                const char *after_auth; // nullptr: the handshake never ends
                const char *logged;
        } cases[] = {
                {"l\1\0\1\0\0\0\x10\7\0\0\0\0\0\0\0",
                 "the peer announced a message of 134217728 bytes or more, the limit, closing the connection."},
                {"x\1\0\1\0\0\0\0\7\0\0\0\0\0\0\0",
                 "the peer sent what is no message (no byte order mark), closing the connection."},
                {nullptr, "no authentication within 90 s, closing the connection."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.logged);
                int s[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
                OwnedFd peer{s[1]};
                OwnedBus server;
                ASSERT_EQ(vx_bus_new(server.put()), 0);
                ASSERT_GE(vx_bus_set_description(server.get(), "peer"), 0);
                ASSERT_EQ(vx_bus_set_server(server.get(), 1, server_id), 0);
                ASSERT_EQ(vx_bus_set_fd(server.get(), s[0], s[0]), 0);
                ASSERT_EQ(vx_bus_start(server.get()), 0);
                std::string hello = std::string("\0AUTH EXTERNAL ", 15);
                for (char d : std::to_string(getuid()))
                        hello += "3" + std::string(1, d);
                hello += "\r\n";
                // The header holds NUL bytes, hence the explicit 16. In the last case BEGIN is
                // never sent and the deadline is moved to the present, so the timeout fires
                // without a wait of 90 s.
                if (c.after_auth)
                        hello += "BEGIN\r\n" + std::string(c.after_auth, 16);
                else
                        server.get()->auth_deadline = now(CLOCK_MONOTONIC);
                ASSERT_EQ(write(peer.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
                // Processing fails, which a connection driven by a loop takes for its end.
                int r = 0;
                // Steps until the first error, which may take several rounds because the handshake
                // comes before the bad header. The bound ends the loop if no error comes, and the
                // check on r then fails.
                std::string log = vxtest::capture_log([&] {
                        for (int i = 0; i < 100 && r >= 0; i++)
                                r = vx_bus_process(server.get(), nullptr);
                });
                EXPECT_LT(r, 0);
                // Both ends of the socket pair belong to this process, so the peer's PID is our
                // own.
                EXPECT_LOGGED(log, "Bus connection peer of PID " + std::to_string(getpid()) + ": " + c.logged);
        }
}

// Through a private broker.

namespace {

// Gives each test its own daemon. Members are destroyed in reverse order, so the daemon goes
// before the directory it was given. A test may also reset broker early to play a lost bus.
struct Broker : ::testing::Test {
        std::unique_ptr<vxtest::TempDir> dir;
        std::unique_ptr<vxtest::DbusBroker> broker;

        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                dir = std::make_unique<vxtest::TempDir>("vx-bus-process");
                broker = std::make_unique<vxtest::DbusBroker>(dir->path());
        }

        // With run set, the connection is processed until it is ready, and its unique name can
        // then be used. With false it is returned while still being set up, for tests of what is
        // queued in that state.
        OwnedBus connect(bool run = true) {
                OwnedBus b;
                EXPECT_EQ(vx_bus_new(b.put()), 0);
                EXPECT_EQ(vx_bus_set_address(b.get(), broker->address().c_str()), 1);
                EXPECT_EQ(vx_bus_set_bus_client(b.get(), 1), 0);
                EXPECT_EQ(vx_bus_start(b.get()), 1);
                if (run)
                        process_until(b.get(), [&] { return vx_bus_is_ready(b.get()) > 0; });
                return b;
        }
};

// A dbus-python peer that takes calls and never answers them; its unique name.
struct SilentPeer {
        pid_t pid = 0;
        OwnedFd output;
        std::string name;

        // Returns once the child has printed its name, that is, after it has joined the bus, so
        // calls can be addressed to it at once. If Python fails to start or to connect, the pipe
        // ends early and name stays empty.
        explicit SilentPeer(const std::string &address) {
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                pid = fork();
                if (pid == 0) {
                        // The copy made by dup2 does not have the close-on-exec flag, so stdout
                        // survives the exec while both original pipe ends are closed by it.
                        dup2(p[1], STDOUT_FILENO);
                        execl("/usr/bin/python3", "python3", "-c",
                              "import sys, dbus, time\n"
                              "c = dbus.bus.BusConnection(sys.argv[1])\n"
                              "print(c.get_unique_name(), flush=True)\n"
                              "time.sleep(3600)\n",
                              address.c_str(), static_cast<char *>(nullptr));
                        // Reached only if the exec fails. _exit leaves without running the exit
                        // handlers or flushing the buffers copied from the test process.
                        _exit(127);
                }
                // With its own copy of the write end open, the parent would never see the end of
                // the pipe if the child died, and the loop below would hang.
                close(p[1]);
                output.reset(p[0]);
                char c;
                while (read(p[0], &c, 1) == 1 && c != '\n')
                        name += c;
        }
        ~SilentPeer() {
                // The child sleeps for an hour, so it has to be killed before waiting; the wait
                // then reaps it.
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
        }
};

bool have_dbus_python() {
        return system("/usr/bin/python3 -c 'import dbus' 2>/dev/null") == 0;
}

} // namespace

TEST_F(Broker, HelloFirstThenWhatWasQueuedWhileOpening) {
        OwnedBus b = connect(false);
        ASSERT_TRUE(IN_SET(b.get()->state, BUS_OPENING, BUS_AUTHENTICATING));
        // Starting a bus client already queued Hello, which took cookie 1. That is why the call
        // below gets 2.
        EXPECT_EQ(b.get()->last_cookie, 1u);

        // Queued while the connection is not up: goes out behind Hello.
        OwnedBusMessage m;
        ASSERT_EQ(vx_bus_message_new_method_call(b.get(), m.put(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId"),
                  0);
        Outcome o;
        ASSERT_EQ(vx_bus_call_async(b.get(), nullptr, m.get(), record_reply, &o, 0), 1);
        EXPECT_EQ(BUS_MESSAGE_COOKIE(m.get()), 2u);
        // Running the connection finishes the handshake, sends Hello and then GetId. Hello's own
        // reply does not show up in o, so one "return" is all there is.
        process_until(b.get(), [&] { return !o.events.empty(); });
        EXPECT_EQ(o.events, std::vector<std::string>{"return"});
        ASSERT_NE(b.get()->unique_name, nullptr);
        // Names assigned by the bus begin with a colon; this one came with the reply to Hello.
        EXPECT_EQ(b.get()->unique_name[0], ':');
}

TEST_F(Broker, CallsLeaveOtherMessagesQueuedAndRefuseCallingOneself) {
        OwnedBus a = connect(), b = connect();
        const char *name = a.get()->unique_name;

        ASSERT_EQ(vx_bus_emit_signal_to(b.get(), name, "/x", "org.example.Test", "First", nullptr), 1);
        ASSERT_EQ(vx_bus_emit_signal_to(b.get(), name, "/x", "org.example.Test", "Second", nullptr), 1);
        // Writes both signals out before the other connection makes its call, so that they can
        // arrive ahead of its reply.
        ASSERT_EQ(vx_bus_flush(b.get()), 0);

        vx_bus_error error = {};
        OwnedBusMessage reply;
        // The blocking call has to read past whatever comes before its reply. Those messages must
        // stay queued for later processing, neither dropped nor dispatched here.
        ASSERT_EQ(vx_bus_call_method(a.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", &error, reply.put(), "s", "org.freedesktop.DBus"),
                  1);
        const char *owner;
        ASSERT_EQ(vx_bus_message_read(reply.get(), "s", &owner), 1);
        EXPECT_STREQ(owner, "org.freedesktop.DBus");

        // A blocking call to the caller's own name could never be answered, as the caller would be
        // waiting instead of processing it. It is refused with the error filled in, which the test
        // then has to free.
        EXPECT_EQ(vx_bus_call_method(a.get(), name, "/x", "org.example.Test", "Me", &error, nullptr, nullptr), -ELOOP);
        EXPECT_TRUE(vx_bus_error_is_set(&error));
        vx_bus_error_free(&error);

        // The signals that arrived meanwhile come out in order, after the broker's greeting.
        std::vector<std::string> seen;
        // Other messages, such as the bus telling the client its name, are skipped by the
        // interface check.
        while (seen.size() < 2) {
                OwnedBusMessage m = next_unhandled(a.get());
                if (vx_bus_message_is_signal(m.get(), "org.example.Test", nullptr))
                        seen.push_back(vx_bus_message_get_member(m.get()));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"First", "Second"}));
}

TEST_F(Broker, SilentPeerTimesOutAndLostBrokerEndsTheLoop) {
        if (!have_dbus_python())
                VX_SKIP_MISSING_PEER() << "dbus-python is not installed";
        SilentPeer peer(broker->address());
        // Also catches a peer that did not start: its name would be empty and the first character
        // NUL.
        ASSERT_EQ(peer.name[0], ':') << peer.name;

        OwnedBus b = connect();
        Outcome o;
        // This call has no timeout of its own and uses the connection's default, so it is still
        // waiting when the next one expires.
        ASSERT_EQ(vx_bus_call_method_async(b.get(), nullptr, peer.name.c_str(), "/x", "org.example.Test", "Soon",
                                           record_reply, &o, nullptr),
                  1);
        OwnedBusMessage m;
        ASSERT_EQ(
                vx_bus_message_new_method_call(b.get(), m.put(), peer.name.c_str(), "/x", "org.example.Test", "Quick"),
                0);
        // Sent second but due first, after 100 ms. The single event below shows that timeouts go
        // by deadline and not by the order of sending.
        ASSERT_EQ(vx_bus_call_async(b.get(), nullptr, m.get(), record_reply, &o, 100 * USEC_PER_MSEC), 1);
        process_until(b.get(), [&] { return !o.events.empty(); });
        EXPECT_EQ(o.events, (std::vector<std::string>{"org.freedesktop.DBus.Error.NoReply: Method call timed out"}));

        // Another call waits as well; then the broker goes away.
        ASSERT_EQ(vx_bus_call_method_async(b.get(), nullptr, peer.name.c_str(), "/x", "org.example.Test", "Later",
                                           record_reply, &o, nullptr),
                  1);
        OwnedBusSlot filter;
        // Records into the same Outcome as the replies, so the final list shows where Disconnected
        // falls among them.
        ASSERT_EQ(vx_bus_add_filter(b.get(), filter.put(), record_signal, &o), 0);
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        ASSERT_EQ(vx_bus_attach_event(b.get(), e.get(), 0), 0);
        // A connection belongs to one loop at a time, and even the same loop is refused while it
        // is attached.
        ASSERT_EQ(vx_bus_attach_event(b.get(), e.get(), 0), -EBUSY);
        ASSERT_EQ(vx_bus_set_exit_on_disconnect(b.get(), 1), 0);
        // Writes the pending call out while the daemon is still there, so that what follows tests
        // a lost reply and not an unsent call.
        ASSERT_EQ(vx_bus_flush(b.get()), 0);
        // Stops the daemon, which closes the socket under the attached connection.
        broker.reset();

        // The loop ends because of exit on disconnect, with code 1. A requested exit with code 0,
        // as in SplitSourcesAndFlushOnExit, returns 0.
        EXPECT_EQ(vx_event_loop(e.get()), 1);
        // The first entry is from before the loss. Then "Soon" and "Later" each get an error, so
        // no caller is left waiting, and the Disconnected signal comes last.
        EXPECT_EQ(o.events, (std::vector<std::string>{"org.freedesktop.DBus.Error.NoReply: Method call timed out",
                                                      "org.freedesktop.DBus.Error.NoReply: Connection terminated",
                                                      "org.freedesktop.DBus.Error.NoReply: Connection terminated",
                                                      "signal Disconnected"}));
        EXPECT_EQ(b.get()->state, BUS_CLOSED);
}

TEST_F(Broker, FlushBeforeClosing) {
        OwnedBus receiver = connect();
        std::string name = receiver.get()->unique_name;

        // Queued before the connection is even up: flushing runs it through Hello and writes them.
        OwnedBus sender = connect(false);
        ASSERT_EQ(vx_bus_emit_signal_to(sender.get(), name.c_str(), "/x", "org.example.Test", "One", nullptr), 1);
        // TAKE_PTR moves the reference out of the owner, since this call drops it itself.
        vx_bus_flush_close_unref(TAKE_PTR(sender));

        // The thread's default connection, chosen by the starter's address, in a child of its own.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                // The environment is changed after the fork, so the test process keeps its own.
                setenv("DBUS_STARTER_ADDRESS", broker->address().c_str(), 1);
                unsetenv("DBUS_STARTER_BUS_TYPE");
                vx_bus *b = nullptr;
                if (vx_bus_default(&b) != 1 ||
                    vx_bus_emit_signal_to(b, name.c_str(), "/x", "org.example.Test", "Two", nullptr) != 1)
                        vxtest::exit_child(EXIT_FAILURE);
                vx_bus_default_flush_close();
                // The pointer still holds the reference from vx_bus_default, so the connection can
                // be queried after the default was given up. The child succeeds only if it is
                // closed.
                vxtest::exit_child(vx_bus_is_open(b) ? EXIT_FAILURE : EXIT_SUCCESS);
        }
        int status;
        // Waiting for the child means that its signal is flushed by the time the receiver looks.
        // "One" was flushed before the fork, which fixes the order checked at the end.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        std::vector<std::string> seen;
        while (seen.size() < 2) {
                OwnedBusMessage m = next_unhandled(receiver.get());
                if (vx_bus_message_is_signal(m.get(), "org.example.Test", nullptr))
                        seen.push_back(vx_bus_message_get_member(m.get()));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"One", "Two"}));
}

// The event loop.

TEST(VxBusEvent, SplitSourcesAndFlushOnExit) {
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        OwnedBus server;
        ASSERT_EQ(vx_bus_new(server.put()), 0);
        ASSERT_EQ(vx_bus_set_server(server.get(), 1, server_id), 0);
        ASSERT_EQ(vx_bus_set_fd(server.get(), s[0], s[0]), 0);
        ASSERT_EQ(vx_bus_start(server.get()), 0);

        // The client reads from the socket and writes through a second descriptor of it.
        OwnedBus client;
        ASSERT_EQ(vx_bus_new(client.put()), 0);
        // A second number for the same socket, at least 3 to stay clear of the standard streams.
        // As input and output differ, the connection needs an event source for each.
        int out = fcntl(s[1], F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(out, 0);
        ASSERT_EQ(vx_bus_set_fd(client.get(), s[1], out), 0);
        ASSERT_EQ(vx_bus_start(client.get()), 0);

        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        ASSERT_EQ(vx_bus_attach_event(server.get(), e.get(), 0), 0);
        ASSERT_EQ(vx_bus_attach_event(client.get(), e.get(), 0), 0);
        vx_bus *c = client.get();
        ASSERT_NE(c->output_io_event_source, nullptr);
        // Both ends share the loop, so running it carries the handshake through on either side.
        vxtest::run_event_until(e.get(), [&] { return vx_bus_is_ready(c) && vx_bus_is_ready(server.get()); });

        // Before the next wait the input source asks for input only and the output source for output.
        auto queue = [c](const char *member) {
                // The message is put into the write queue by hand, so that it is sure to be
                // waiting when the loop next prepares. Everything that sending would keep up to
                // date has to be done here: cookie, reference, size and byte count.
                OwnedBusMessage m;
                ASSERT_EQ(vx_bus_message_new_signal(c, m.put(), "/a", "a.b", member), 0);
                ASSERT_EQ(vx_bus_message_seal(m.get(), ++c->last_cookie, 0), 0);
                // Only one entry is stored and the size is set to 1, so anything already queued
                // would be lost.
                ASSERT_EQ(c->wqueue_size, 0u);
                c->wqueue[c->wqueue_first] = bus_message_ref_queued(m.get(), c);
                c->wqueue_size = 1;
                // The byte count has to match the entry, as it is what the queue's limit is
                // measured by.
                c->wqueue_bytes = BUS_MESSAGE_SIZE(m.get()) + BUS_MESSAGE_RECORD_SIZE;
                // Tells the connection that its wanted events changed; nothing else would reveal a
                // queue filled from outside.
                bus_events_changed(c);
        };
        queue("First");
        // Preparing brings the sources' event masks up to date, so they can be read before the
        // loop sleeps. The wait and dispatch below complete this same round.
        ASSERT_EQ(vx_event_prepare(e.get()), 0);
        uint32_t in_events, out_events;
        ASSERT_EQ(vx_event_source_get_io_events(c->input_io_event_source, &in_events), 0);
        ASSERT_EQ(vx_event_source_get_io_events(c->output_io_event_source, &out_events), 0);
        EXPECT_EQ(in_events, static_cast<uint32_t>(POLLIN));
        EXPECT_EQ(out_events, static_cast<uint32_t>(POLLOUT));
        ASSERT_GT(vx_event_wait(e.get(), 10 * USEC_PER_SEC), 0);
        ASSERT_GE(vx_event_dispatch(e.get()), 0);
        vxtest::run_event_until(e.get(), [&] { return c->wqueue_size == 0; });

        // Leaving the loop writes what is queued, then closes.
        queue("Second");
        // The server must outlive the loop to read what the client writes on its way out.
        ASSERT_EQ(vx_bus_set_close_on_exit(server.get(), 0), 0);
        // Only asks for the exit. The loop call that follows does the work of leaving, which
        // includes flushing and closing the client.
        ASSERT_EQ(vx_event_exit(e.get(), 0), 0);
        ASSERT_EQ(vx_event_loop(e.get()), 0);
        EXPECT_EQ(c->state, BUS_CLOSED);
        EXPECT_TRUE(vx_bus_is_open(server.get()));
        // Off the loop, the server is processed by hand below. Both signals are still readable in
        // order although the client is closed, because they were written to the socket first.
        ASSERT_EQ(vx_bus_detach_event(server.get()), 1);
        for (const char *member : {"First", "Second"}) {
                OwnedBusMessage got = next_unhandled(server.get());
                EXPECT_TRUE(vx_bus_message_is_signal(got.get(), "a.b", member));
        }
}
