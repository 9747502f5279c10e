// One-call operations: replies and the no-reply rule, calls that fill their error, and remote
// properties served by a peer on a direct connection.
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "alloc-util.h"
#include "bus-client.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "vx-bus-private.h"

namespace {

// A client and a serving peer on a socket pair; the peer answers Properties.Get and Set of one
// string property "Name" and one string-array property "Tags" from a filter.
struct PropertyPeer : vxtest::DirectPair {
        // The constructor registers this object's address with the filter, so a PropertyPeer must
        // stay where it was built and not be copied or moved.
        OwnedBusSlot filter;
        // Read and written by serve on the thread that processes the server. Tests look at it only
        // after call has returned.
        std::string name = "first";

        static int serve(vx_bus_message *m, void *userdata, vx_bus_error *) {
                auto p = static_cast<PropertyPeer *>(userdata);
                const char *iface, *property;
                if (vx_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
                        // The interface is read only to get past it and is not checked, so a
                        // client may leave it out.
                        if (vx_bus_message_read(m, "ss", &iface, &property) < 0)
                                return -EINVAL;
                        if (streq(property, "Name"))
                                return vx_bus_reply_method_return(m, "v", "s", p->name.c_str());
                        if (streq(property, "Tags"))
                                return vx_bus_reply_method_return(m, "v", "as", 2, "a", "b");
                        return vx_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "No %s.",
                                                          property);
                }
                if (vx_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Set")) {
                        const char *value;
                        // The second "s" is the type inside the variant. A variant holding
                        // anything else fails to read.
                        if (vx_bus_message_read(m, "ssv", &iface, &property, "s", &value) < 0)
                                return -EINVAL;
                        // value points into the message, so the text is copied before the message
                        // goes away.
                        p->name = value;
                        return vx_bus_reply_method_return(m, nullptr);
                }
                return 0;
        }

        // ASSERT cannot be used in a constructor because it returns a value-less return, so a
        // failed registration is only recorded.
        PropertyPeer() { EXPECT_EQ(vx_bus_add_filter(server.get(), filter.put(), serve, this), 0); }

        // Runs a synchronous client call on a thread of its own while this thread serves it: each
        // connection stays with one thread.
        template <class F>
        int call(F f) {
                int result = 0;
                bool done = false; // written by the caller's thread
                std::thread t([&] {
                        result = f();
                        // Stored after result. The release store pairs with the acquire load in
                        // the loop, as done is a plain bool shared by two threads.
                        __atomic_store_n(&done, true, __ATOMIC_RELEASE);
                });
                while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
                        int r = vx_bus_process(server.get(), nullptr);
                        EXPECT_GE(r, 0);
                        // The wait is short because done is set without anything arriving on the
                        // server's socket. The loop has to wake up by itself to notice it.
                        if (r == 0)
                                (void) vx_bus_wait(server.get(), 10 * USEC_PER_MSEC);
                }
                // The thread uses result and done by reference, so it has to end before this frame
                // does.
                t.join();
                return result;
        }
};

} // namespace

TEST(BusConvenience, RemoteProperties) {
        PropertyPeer p;
        vx_bus *c = p.client.get();

        vx_bus_error error = {};
        OwnedStr s;
        ASSERT_EQ(
                p.call([&] { return vx_bus_get_property_string(c, nullptr, "/o", nullptr, "Name", &error, s.put()); }),
                0);
        EXPECT_STREQ(s.get(), "first");

        // A successful set returns 1, whereas the property getters return 0.
        ASSERT_EQ(p.call([&] {
                return vx_bus_set_property(c, nullptr, "/o", "org.example.Test", "Name", &error, "s", "second");
        }),
                  1);
        EXPECT_EQ(p.name, "second");

        char **tags = nullptr;
        ASSERT_EQ(p.call([&] { return vx_bus_get_property_strv(c, nullptr, "/o", nullptr, "Tags", &error, &tags); }),
                  0);
        OwnedStrv owned_tags{tags};
        EXPECT_EQ(strv_compare(tags, STRV_MAKE("a", "b")), 0);

        // The variant holds "s", not "as": the enter failure is returned and stored.
        OwnedBusMessage reply;
        EXPECT_EQ(p.call([&] {
                return vx_bus_get_property(c, nullptr, "/o", nullptr, "Name", &error, reply.put(), "as");
        }),
                  -ENXIO);
        EXPECT_TRUE(vx_bus_error_is_set(&error));
        EXPECT_EQ(reply.get(), nullptr);
        // The same error is used again by the next call, so it has to be emptied first.
        vx_bus_error_free(&error);

        // The peer's UnknownProperty reply comes back as -EBADR, with its name and its formatted
        // text in error.
        EXPECT_EQ(
                p.call([&] { return vx_bus_get_property_string(c, nullptr, "/o", nullptr, "Nope", &error, s.put()); }),
                -EBADR);
        EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.UnknownProperty");
        EXPECT_STREQ(error.message, "No Nope.");
        vx_bus_error_free(&error);

        // Checks fill the error too.
        EXPECT_EQ(vx_bus_get_property_string(c, nullptr, "/o", "not an interface", "Name", &error, s.put()), -EINVAL);
        EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.InvalidArgs");
        vx_bus_error_free(&error);

        // The client is shut down locally, so the next call can fail without a serving thread. The
        // error's name is built from the errno: ENOTCONN gives System.Error.ENOTCONN.
        bus_enter_closing(c);
        EXPECT_EQ(vx_bus_call_method(c, nullptr, "/o", "a.b", "C", &error, nullptr, nullptr), -ENOTCONN);
        EXPECT_STREQ(error.name, "System.Error.ENOTCONN");
        vx_bus_error_free(&error);
}

namespace {

int take_call(vx_bus_message *m, void *userdata, vx_bus_error *) {
        *static_cast<OwnedBusMessage *>(userdata) = OwnedBusMessage{vx_bus_message_ref(m)};
        // Counts the message as handled, so processing stops here and the test is left to answer
        // it. The reference taken above keeps the message alive after the callback.
        return 1;
}

} // namespace

TEST(BusConvenience, RepliesAndTheNoReplyRule) {
        PropertyPeer p;
        p.run();
        vx_bus *c = p.client.get(), *s = p.server.get();
        OwnedBusMessage got;
        OwnedBusSlot catcher;
        ASSERT_EQ(vx_bus_add_filter(s, catcher.put(), take_call, &got), 0);

        auto deliver = [&](bool expect_reply) {
                // Dropping the previous message first makes the loop below wait for the new one.
                got.reset();
                OwnedBusMessage m;
                EXPECT_EQ(vx_bus_message_new_method_call(c, m.put(), nullptr, "/o", "a.b", "Call"), 0);
                // Without asking for the cookie a call is sent as one that expects no reply.
                uint64_t cookie;
                EXPECT_EQ(vx_bus_send(c, m.get(), expect_reply ? &cookie : nullptr), 1);
                while (!got) {
                        int r = vx_bus_process(s, nullptr);
                        EXPECT_GE(r, 0);
                        if (r == 0)
                                (void) vx_bus_wait(s, 10 * USEC_PER_MSEC);
                }
        };

        deliver(false);
        vx_bus_error e = {"org.example.Error", "text", 0};
        uint64_t written;
        ASSERT_EQ(vx_bus_get_n_queued_write(s, &written), 0);
        // 0 means that no reply was sent, because the caller asked for none. The other ways of
        // answering have to keep to the same rule.
        EXPECT_EQ(vx_bus_reply_method_return(got.get(), "s", "x"), 0);
        EXPECT_EQ(vx_bus_reply_method_error(got.get(), &e), 0);
        EXPECT_EQ(vx_bus_reply_method_errno(got.get(), EIO, nullptr), 0);
        EXPECT_EQ(vx_bus_reply_method_errorf(got.get(), "org.example.Error", "%s", "text"), 0);
        EXPECT_EQ(vx_bus_reply_method_errnof(got.get(), EIO, "%m"), 0);

        deliver(true);
        vx_bus_error set = {"org.example.Error", "text", 0};
        // Errno 0 with no error set describes no failure, so it is refused. The call remains
        // unanswered and the next line can still reply to it.
        EXPECT_EQ(vx_bus_reply_method_errno(got.get(), 0, nullptr), -EINVAL);
        // An error that is already set wins over the errno. The client gets org.example.Error and
        // not a name made from EIO.
        EXPECT_EQ(vx_bus_reply_method_errno(got.get(), EIO, &set), 1);

        OwnedBusMessage answer;
        while (!answer) {
                // Passing answer makes vx_bus_process hand over the message it read. Rounds that
                // bring no message leave it empty.
                int r = vx_bus_process(c, answer.put());
                ASSERT_GE(r, 0);
                if (r == 0)
                        (void) vx_bus_wait(c, 10 * USEC_PER_MSEC);
        }
        EXPECT_TRUE(vx_bus_message_is_method_error(answer.get(), "org.example.Error"));

        // Only sealed method calls can be answered.
        OwnedBusMessage signal, unsealed;
        ASSERT_EQ(vx_bus_message_new_signal(s, signal.put(), "/o", "a.b", "S"), 0);
        // Sealed here with cookie 9, so that the refusal below is due to the message being a
        // signal and not to a missing seal.
        ASSERT_EQ(vx_bus_message_seal(signal.get(), 9, 0), 0);
        EXPECT_EQ(vx_bus_reply_method_return(signal.get(), nullptr), -EINVAL);
        // The opposite case: the right type, but not sealed, which gives -EPERM.
        ASSERT_EQ(vx_bus_message_new_method_call(s, unsealed.put(), nullptr, "/o", "a.b", "C"), 0);
        EXPECT_EQ(vx_bus_reply_method_return(unsealed.get(), nullptr), -EPERM);
}
