// Tests of varlink connections and client calls, against a peer written in Python (varlink-peer.py) and
// against raw bytes written to the other end of a socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fd-passing.h"
#include "fd-util.h"
#include "files.h"
#include "json-text.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "varlink-internal.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-varlink.h"

using vxtest::count_open_fds;
using vxtest::json_format;
using vxtest::json_parse;

namespace {

// A connection to a freshly started Python peer, through "exec:".
OwnedVarlink start_peer() {
        // The checks here are EXPECT_*, because ASSERT_* returns from the function without a value
        // and so does not compile in one that returns an OwnedVarlink. A failed start therefore
        // comes back to the test, which is why callers follow up with ASSERT_TRUE(v).
        OwnedVarlink v;
        char *argv[] = {const_cast<char *>("python3"), const_cast<char *>(VX_TEST_VARLINK_PEER), nullptr};
        EXPECT_EQ(vx_varlink_connect_exec(v.put(), "python3", argv), 0);
        return v;
}

// One run of the callback, copied into strings so that it can be examined after the callback has
// returned. "" stands for NULL in both strings; an empty parameter object is "{}" and stays
// distinguishable from it.
struct Reply {
        std::string parameters; // compact JSON, "" for NULL
        std::string error;
        vx_varlink_reply_flags flags;
};

// The vector has to be set as userdata before any reply is dispatched, since the pointer is used
// unchecked. It is fetched through the getter and compared with the argument, so both ways to the
// userdata are covered.
int record_reply(vx_varlink *v, vx_json_variant *parameters, const char *error, vx_varlink_reply_flags flags,
                 void *userdata) {
        auto replies = static_cast<std::vector<Reply> *>(vx_varlink_get_userdata(v));
        EXPECT_EQ(userdata, replies);
        replies->push_back({parameters ? json_format(parameters) : "", error ?: "", flags});
        return 0;
}

// Runs the connection by hand until done() holds.
void run_until(vx_varlink *v, const std::function<bool()> &done) {
        // vx_varlink_process() returns a positive number when it did something, 0 when there is
        // nothing to do, and a negative errno. One step may be a write, a read or a dispatch, so
        // the loop counts no passes and asks done() before each one.
        while (!done()) {
                int r = vx_varlink_process(v);
                ASSERT_GE(r, 0);
                // done() is asked again before waiting: the wait has no timeout, so sleeping once
                // the condition holds could block the test for good.
                if (r == 0 && !done()) {
                        // A failed ASSERT_* leaves run_until() alone, not the test that called it.
                        // The caller has to check for itself that its condition came true.
                        ASSERT_GE(vx_varlink_wait(v, USEC_INFINITY), 0);
                }
        }
}

// A client connection whose other end the test writes and reads itself.
struct RawPeer {
        OwnedVarlink v;
        OwnedFd peer;
        std::vector<Reply> replies;

        RawPeer() {
                // fds[0] goes to the connection and fds[1] stays with the test. EXPECT_* is used
                // since ASSERT_* cannot be used in a constructor.
                int fds[2];
                EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
                peer.reset(fds[1]);
                EXPECT_EQ(vx_varlink_connect_fd(v.put(), fds[0]), 0);
                // Userdata and callback are set before the test can send anything, so no reply can
                // be dispatched without a place to record it.
                vx_varlink_set_userdata(v.get(), &replies);
                EXPECT_EQ(vx_varlink_bind_reply(v.get(), record_reply), 0);
        }

        // Sends the bytes as they are. Messages end in a NUL byte, which the caller appends, and
        // leaving it out sends a fragment. The kernel takes its own reference to fd, so the caller
        // keeps its descriptor and may close it straight after.
        void send(std::string_view bytes, int fd = -EBADF) {
                struct iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
                // CMSG_FIRSTHDR() hands out a pointer into this buffer as a struct cmsghdr, hence
                // the alignment.
                alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
                struct msghdr mh = {};
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                // With the default -EBADF the control fields stay zero and the message carries no
                // ancillary data.
                if (fd >= 0) {
                        mh.msg_control = control;
                        mh.msg_controllen = sizeof(control);
                        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                        c->cmsg_level = SOL_SOCKET;
                        c->cmsg_type = SCM_RIGHTS;
                        // CMSG_LEN() leaves out the trailing padding that CMSG_SPACE() counts. On
                        // 64-bit Linux that is 20 bytes here against a buffer of 24.
                        c->cmsg_len = CMSG_LEN(sizeof(int));
                        memcpy(CMSG_DATA(c), &fd, sizeof(int));
                }
                // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which fails the
                // assertion, where SIGPIPE would end the whole test program.
                ASSERT_EQ(sendmsg(peer.get(), &mh, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }

        // What one recvmsg() brings, and how many descriptors came with it (closed here).
        std::string receive(size_t *n_fds = nullptr) {
                // A single read is enough to compare with a whole message only where the
                // connection wrote that message in one go. Tests that use this queue short
                // messages.
                std::vector<int> fds;
                std::string bytes = vxtest::receive_with_fds(peer.get(), fds);
                // An empty result would mean end of file, or that nothing was read.
                EXPECT_FALSE(bytes.empty());
                close_many(fds.data(), fds.size());
                if (n_fds)
                        *n_fds = fds.size();
                return bytes;
        }

        void run_until_replies(size_t n) {
                // n is the total since replies was last empty, not the number of new ones:
                // run_until_replies(2) after run_until_replies(1) waits for one more. A
                // disconnected state ends the loop too, because another pass would then return
                // -ENOTCONN; callers that need n replies must check the size.
                run_until(v.get(), [&] { return replies.size() >= n || v->state == VARLINK_DISCONNECTED; });
        }
};

} // namespace

// ---- Calls against the Python peer ----

TEST(VarlinkCall, SynchronousCallsAndErrors) {
        OwnedVarlink v = start_peer();
        ASSERT_TRUE(v);

        vx_json_variant *reply = nullptr;
        // Starts out non-null so that the check for nullptr below proves the call wrote to it on
        // success.
        const char *error = "unset";
        OwnedJsonVariant p = json_parse(R"({"a":[1,"x"],"b":null})");
        // The returned 1 means that a reply came in. The test does not release reply, and formats
        // it before making the next call on the same connection.
        ASSERT_EQ(vx_varlink_call(v.get(), "test.Echo", p.get(), &reply, &error), 1);
        EXPECT_EQ(json_format(reply), R"({"a":[1,"x"],"b":null})");
        EXPECT_EQ(error, nullptr);
        // Back in the idle state, the connection accepts the next call. With replies outstanding,
        // a synchronous call is refused with -EBUSY.
        EXPECT_EQ(v->state, VARLINK_IDLE_CLIENT);

        // No parameters at all travel as an empty object.
        ASSERT_EQ(vx_varlink_callb(v.get(), "test.Echo", &reply, nullptr, VX_JSON_BUILD_NULL), 1);
        EXPECT_EQ(json_format(reply), "{}");

        // An error without ret_error_id is its errno; with it, the name and its parameters.
        EXPECT_EQ(vx_varlink_call(v.get(), "test.Missing", nullptr, &reply, nullptr), -ENXIO);
        vx_varlink_reply_flags flags = 0;
        // With somewhere to put the error name, an error reply counts as a reply and gives 1 as
        // well, so the caller has to look at error to tell failure from success.
        ASSERT_EQ(vx_varlink_call_full(v.get(), "test.Missing", nullptr, &reply, &error, &flags), 1);
        EXPECT_STREQ(error, "org.varlink.service.MethodNotFound");
        EXPECT_EQ(json_format(reply), R"({"method":"test.Missing"})");
        // VX_VARLINK_REPLY_LOCAL is absent, as the peer sent this error. Errors made up on this
        // side carry both flags.
        EXPECT_EQ(flags, VX_VARLINK_REPLY_ERROR);
        // The system error carries its number in the parameters, so {"errno":2} comes back as
        // -ENOENT (2).
        EXPECT_EQ(vx_varlink_callb(v.get(), "test.Error", &reply, nullptr, VX_JSON_BUILD_OBJECT_BEGIN,
                                   VX_JSON_BUILD_PAIR, "name", VX_JSON_BUILD_STRING, "io.vexmora.System",
                                   VX_JSON_BUILD_PAIR, "parameters", VX_JSON_BUILD_LITERAL, R"({"errno":2})",
                                   VX_JSON_BUILD_OBJECT_END),
                  -ENOENT);

        // A parameter that is no object is refused before anything is sent.
        OwnedJsonVariant number = json_parse("5");
        EXPECT_EQ(vx_varlink_call(v.get(), "test.Echo", number.get(), &reply, nullptr), -EINVAL);
        // The refusal left the connection idle, so it can still be used.
        EXPECT_EQ(v->state, VARLINK_IDLE_CLIENT);
}

// Replies carry nothing that names their call, so the position in the stream is what ties them
// together. The calls send i = 0, 1, 2 and the echoes must be recorded in that order.
TEST(VarlinkCall, PipelinedInvokesAreMatchedByOrderInALoop) {
        OwnedVarlink v = start_peer();
        ASSERT_TRUE(v);
        std::vector<Reply> replies;
        vx_varlink_set_userdata(v.get(), &replies);
        ASSERT_EQ(vx_varlink_bind_reply(v.get(), record_reply), 0);

        vx_event *e = nullptr;
        ASSERT_EQ(vx_event_new(&e), 0);
        ASSERT_EQ(vx_varlink_attach_event(v.get(), e, 0), 0);
        // A connection belongs to at most one loop at a time; a second attach is refused even for
        // the same loop.
        EXPECT_EQ(vx_varlink_attach_event(v.get(), e, 0), -EBUSY);

        for (int i = 0; i < 3; i++)
                ASSERT_EQ(vx_varlink_invokeb(v.get(), "test.Echo", VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "i",
                                             VX_JSON_BUILD_INTEGER, static_cast<int64_t>(i), VX_JSON_BUILD_OBJECT_END),
                          0);
        // A one-way call while replies are awaited changes nothing.
        ASSERT_EQ(vx_varlink_send(v.get(), "test.Echo", nullptr), 0);
        // The count stays at 3: a one-way call gets no reply and must not take a place in the
        // queue, or later replies would be matched to the wrong call.
        EXPECT_EQ(v->n_pending, 3u);
        EXPECT_EQ(vx_varlink_call(v.get(), "test.Echo", nullptr, nullptr, nullptr), -EBUSY);
        EXPECT_EQ(vx_varlink_observe(v.get(), "test.More", nullptr), -EBUSY);

        // One run of the loop may dispatch something other than a reply, such as the write of a
        // request, so the condition is the number of replies and not the number of runs.
        while (replies.size() < 3)
                ASSERT_GE(vx_event_run(e, USEC_INFINITY), 0);
        for (int i = 0; i < 3; i++) {
                EXPECT_EQ(replies[i].parameters, "{\"i\":" + std::to_string(i) + "}");
                EXPECT_EQ(replies[i].flags, 0u);
        }
        EXPECT_EQ(v->state, VARLINK_IDLE_CLIENT);

        // More replies to one call, in the loop as well.
        replies.clear();
        // A count of 3 yields indexes 0, 1 and 2. The first two are marked as continued, and the
        // last has no flags, which completes the call and makes the connection idle again.
        ASSERT_EQ(vx_varlink_observeb(v.get(), "test.More", VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "count",
                                      VX_JSON_BUILD_INTEGER, INT64_C(3), VX_JSON_BUILD_OBJECT_END),
                  0);
        while (replies.size() < 3)
                ASSERT_GE(vx_event_run(e, USEC_INFINITY), 0);
        EXPECT_EQ(replies[0].flags, VX_VARLINK_REPLY_CONTINUES);
        EXPECT_EQ(replies[1].flags, VX_VARLINK_REPLY_CONTINUES);
        EXPECT_EQ(replies[2].flags, 0u);
        EXPECT_EQ(replies[2].parameters, R"({"index":2})");
        EXPECT_EQ(v->state, VARLINK_IDLE_CLIENT);

        // Detaching returns nullptr, so its result can be assigned to the handle. Afterwards the
        // connection may be attached again, to the same loop too.
        EXPECT_EQ(vx_varlink_detach_event(v.get()), nullptr);
        EXPECT_EQ(vx_varlink_attach_event(v.get(), e, 0), 0);
        // The connection lets go of the loop before the test drops its own reference.
        vx_varlink_detach_event(v.get());
        vx_event_unref(e);
}

TEST(VarlinkCall, CollectStopsAfter1024Replies) {
        OwnedVarlink v = start_peer();
        ASSERT_TRUE(v);
        // Asks the peer for n replies to one call, which vx_varlink_collectb() gathers into a
        // single JSON array in order of arrival.
        auto collect = [&](int64_t n, vx_json_variant **ret) {
                return vx_varlink_collectb(v.get(), "test.More", ret, nullptr, VX_JSON_BUILD_OBJECT_BEGIN,
                                           VX_JSON_BUILD_PAIR, "count", VX_JSON_BUILD_INTEGER, n,
                                           VX_JSON_BUILD_OBJECT_END);
        };

        vx_json_variant *all = nullptr;
        // A single reply still comes wrapped in an array, so callers need no special case for it.
        ASSERT_EQ(collect(1, &all), 1);
        EXPECT_EQ(json_format(all), R"([{"index":0}])");

        // The limit is inclusive: 1024 replies are accepted, and the last one has index 1023.
        ASSERT_EQ(collect(1024, &all), 1);
        ASSERT_EQ(vx_json_variant_elements(all), 1024u);
        EXPECT_EQ(json_format(vx_json_variant_by_index(all, 1023)), R"({"index":1023})");
        EXPECT_EQ(v->state, VARLINK_IDLE_CLIENT);

        // One reply more fails the whole call instead of returning a shortened array. The
        // connection ends up idle all the same.
        EXPECT_EQ(collect(1025, &all), -E2BIG);
        EXPECT_EQ(v->state, VARLINK_IDLE_CLIENT);
}

TEST(VarlinkCall, ErrnoTable) {
        // For the system error, the number has to be an integer from 1 to 4094: 2 and 4094 are
        // passed on negated, while 0, 4095, the string "2" and missing parameters fall back to
        // -EBADR, as does an unknown name. No name at all means no error and gives 0.
        struct {
                const char *name, *parameters;
                int error;
        } cases[] = {
                {"io.vexmora.Disconnected", nullptr, -ECONNRESET},
                {"io.vexmora.TimedOut", nullptr, -ETIMEDOUT},
                {"io.vexmora.Protocol", nullptr, -EPROTO},
                {"org.varlink.service.InterfaceNotFound", nullptr, -EADDRNOTAVAIL},
                {"org.varlink.service.MethodNotFound", nullptr, -ENXIO},
                {"org.varlink.service.MethodNotImplemented", nullptr, -ENOTTY},
                {"org.varlink.service.InvalidParameter", nullptr, -EINVAL},
                {"org.varlink.service.PermissionDenied", nullptr, -EACCES},
                {"org.varlink.service.ExpectedMore", nullptr, -EBADE},
                {"io.vexmora.System", R"({"errno":2})", -ENOENT},
                {"io.vexmora.System", R"({"errno":4094})", -4094},
                {"io.vexmora.System", R"({"errno":0})", -EBADR},
                {"io.vexmora.System", R"({"errno":4095})", -EBADR},
                {"io.vexmora.System", R"({"errno":"2"})", -EBADR},
                {"io.vexmora.System", nullptr, -EBADR},
                {"com.example.Unknown", nullptr, -EBADR},
                {nullptr, nullptr, 0},
        };
        for (auto &c : cases) {
                // Without text p stays empty, and p.get() passes a null pointer for the
                // parameters.
                OwnedJsonVariant p = c.parameters ? json_parse(c.parameters) : OwnedJsonVariant{};
                EXPECT_EQ(vx_varlink_error_to_errno(c.name, p.get()), c.error) << (c.name ?: "NULL");
        }

        // The field name must be a JSON string: the number 1 does not match "1". A null name asks
        // about the error alone and therefore matches even without parameters, whereas a null
        // error never matches.
        OwnedJsonVariant named = json_parse(R"({"parameter":"x"})"), numbered = json_parse(R"({"parameter":1})");
        const char *invalid = "org.varlink.service.InvalidParameter";
        EXPECT_EQ(vx_varlink_error_is_invalid_parameter(invalid, named.get(), "x"), 1);
        EXPECT_EQ(vx_varlink_error_is_invalid_parameter(invalid, named.get(), "y"), 0);
        EXPECT_EQ(vx_varlink_error_is_invalid_parameter(invalid, numbered.get(), "1"), 0);
        EXPECT_EQ(vx_varlink_error_is_invalid_parameter(invalid, nullptr, nullptr), 1);
        EXPECT_EQ(vx_varlink_error_is_invalid_parameter(nullptr, named.get(), "x"), 0);
}

TEST(VarlinkCall, PeerGoneOrSilent) {
        // Closed during a synchronous call; the next pass reports the disconnect to the callback.
        OwnedVarlink v = start_peer();
        ASSERT_TRUE(v);
        std::vector<Reply> replies;
        vx_varlink_set_userdata(v.get(), &replies);
        ASSERT_EQ(vx_varlink_bind_reply(v.get(), record_reply), 0);
        // The synchronous call returns the failure itself and leaves the callback for later. The
        // following pass delivers it and returns 1, and passes after that give -ENOTCONN.
        EXPECT_EQ(vx_varlink_call(v.get(), "test.Close", nullptr, nullptr, nullptr), -ECONNRESET);
        EXPECT_EQ(vx_varlink_process(v.get()), 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].error, "io.vexmora.Disconnected");
        // VX_VARLINK_REPLY_LOCAL marks an error made on this side. No peer sent it, so there are
        // no parameters either.
        EXPECT_EQ(replies[0].flags, VX_VARLINK_REPLY_ERROR | VX_VARLINK_REPLY_LOCAL);
        EXPECT_EQ(replies[0].parameters, "");
        EXPECT_EQ(vx_varlink_process(v.get()), -ENOTCONN);
        // Closing a connection that has already gone down is no error and gives 0. A close that
        // has something to tear down gives 1, as in the InputLimit test.
        EXPECT_EQ(vx_varlink_close(v.get()), 0);

        // The peer shuts its write side while a reply is awaited.
        v = start_peer();
        // Userdata and callback belong to a connection and not to the variable v, so they are set
        // again for the new one. Clearing replies keeps the earlier disconnect from satisfying the
        // condition below.
        replies.clear();
        vx_varlink_set_userdata(v.get(), &replies);
        ASSERT_EQ(vx_varlink_bind_reply(v.get(), record_reply), 0);
        ASSERT_EQ(vx_varlink_invoke(v.get(), "test.ShutdownWrite", nullptr), 0);
        run_until(v.get(), [&] { return !replies.empty(); });
        EXPECT_EQ(replies[0].error, "io.vexmora.Disconnected");
        EXPECT_EQ(v->state, VARLINK_DISCONNECTED);

        // No reply within the timeout.
        v = start_peer();
        // A timeout of zero is refused outright and does not mean "at once" or "forever".
        EXPECT_EQ(vx_varlink_set_relative_timeout(v.get(), 0), -EINVAL);
        ASSERT_EQ(vx_varlink_set_relative_timeout(v.get(), 200 * USEC_PER_MSEC), 0);
        // Read before the call, so the measured span includes the whole wait. Only the lower bound
        // is checked, which keeps a slow machine from failing the test.
        usec_t start = now(CLOCK_MONOTONIC);
        EXPECT_EQ(vx_varlink_call(v.get(), "test.Never", nullptr, nullptr, nullptr), -ETIME);
        EXPECT_GE(now(CLOCK_MONOTONIC) - start, 200 * USEC_PER_MSEC);
        // As with a disconnect, the synchronous call returns first and leaves the connection in a
        // pending state.
        EXPECT_EQ(v->state, VARLINK_PENDING_TIMEOUT);
}

// ---- The wire, byte by byte ----

TEST(VarlinkWire, ProtocolViolationsCloseTheConnection) {
        // Each reply is well-formed JSON that breaks one rule of the protocol: continuing a call
        // that did not ask for more, continuing after an error, an unknown field, a value of the
        // wrong type, a field given twice, or a message that is no object. The flag more selects a
        // call that does allow several replies, so that the second case fails for its error field
        // and not for "continues" alone.
        struct {
                const char *reply;
                bool more;
        } cases[] = {
                {R"({"parameters":{},"continues":true})", false},
                {R"({"error":"a.B","continues":true})", true},
                {R"({"parameters":{},"extra":1})", false},
                {R"({"parameters":5})", false},
                {R"({"error":1})", false},
                {R"({"parameters":{},"parameters":{}})", false},
                {R"([1])", false},
        };
        for (auto &c : cases) {
                // A violation ends the connection, so each case gets its own.
                RawPeer t;
                if (c.more)
                        ASSERT_EQ(vx_varlink_observe(t.v.get(), "test.X", nullptr), 0);
                else
                        ASSERT_EQ(vx_varlink_invoke(t.v.get(), "test.X", nullptr), 0);
                // The NUL has to be added to a std::string: a string_view made from the literal
                // would stop short of its terminator, and the message would never end.
                t.send(std::string(c.reply) + '\0');
                t.run_until_replies(1);
                ASSERT_EQ(t.replies.size(), 1u) << c.reply;
                // The callback learns of the violation through a local error, in place of the
                // reply it was waiting for.
                EXPECT_EQ(t.replies[0].error, "io.vexmora.Protocol") << c.reply;
                EXPECT_EQ(t.replies[0].flags, VX_VARLINK_REPLY_ERROR | VX_VARLINK_REPLY_LOCAL);
                EXPECT_EQ(t.v->state, VARLINK_DISCONNECTED);
        }

        // Text that is no JSON fails the pass and tears the connection down.
        RawPeer t;
        ASSERT_EQ(vx_varlink_invoke(t.v.get(), "test.X", nullptr), 0);
        t.send(std::string("{nope") + '\0');
        int r;
        // Runs until a pass fails, whatever the errno. The failing pass only marks the connection
        // as pending disconnect; the next one tells the callback, which sees a disconnect here and
        // not the protocol error of the cases above.
        while ((r = vx_varlink_process(t.v.get())) >= 0)
                if (r == 0) {
                        ASSERT_GE(vx_varlink_wait(t.v.get(), USEC_INFINITY), 0);
                }
        EXPECT_EQ(t.v->state, VARLINK_PENDING_DISCONNECT);
        EXPECT_EQ(vx_varlink_process(t.v.get()), 1);
        // at() throws if no reply was recorded, where operator[] would read past the end of the
        // vector.
        EXPECT_EQ(t.replies.at(0).error, "io.vexmora.Disconnected");
}

TEST(VarlinkWire, TwoMessagesInOneReadAreHandledOneAfterTheOther) {
        RawPeer t;
        // Two calls are outstanding, so both replies are expected and the second is not a message
        // out of turn.
        ASSERT_EQ(vx_varlink_invoke(t.v.get(), "test.A", nullptr), 0);
        ASSERT_EQ(vx_varlink_invoke(t.v.get(), "test.B", nullptr), 0);
        t.send(std::string(R"({"parameters":{"n":1}})") + '\0' + R"({"parameters":null})" + '\0');

        t.run_until_replies(1);
        EXPECT_EQ(t.replies[0].parameters, R"({"n":1})");
        // The second message is still buffered, unparsed, and the connection waits for no input.
        EXPECT_GT(t.v->input_buffer_size, 0u);
        EXPECT_EQ(vx_varlink_get_events(t.v.get()) & EPOLLIN, 0);
        t.run_until_replies(2);
        // A parameters field of null reaches the callback as an empty object.
        EXPECT_EQ(t.replies[1].parameters, "{}");
        EXPECT_EQ(t.v->state, VARLINK_IDLE_CLIENT);
}

TEST(VarlinkWire, ReplyWithoutParameters) {
        RawPeer t;
        // Written before the call: the connection reads only while it awaits a reply.
        t.send(std::string("{}") + '\0');
        // Starts as a non-null marker, so the check for nullptr shows that the call stored it. A
        // reply without a parameters field gives NULL here and not an empty object.
        vx_json_variant *reply = vxtest::sentinel<vx_json_variant>;
        ASSERT_EQ(vx_varlink_call(t.v.get(), "test.X", nullptr, &reply, nullptr), 1);
        EXPECT_EQ(reply, nullptr);
}

TEST(VarlinkWire, OutputLimit) {
        // The fixed part of the message is 52 bytes. A string of VARLINK_BUFFER_MAX - 1 - 52 bytes
        // makes a text of VARLINK_BUFFER_MAX - 1, which the closing NUL brings to exactly the
        // limit; with extra = 1 it is one byte over.
        const size_t overhead = strlen(R"({"method":"t.B","parameters":{"s":""},"oneway":true})");
        for (size_t extra : {0, 1}) {
                RawPeer t;
                std::string s(VARLINK_BUFFER_MAX - 1 - overhead + extra, 'x');
                int r = vx_varlink_sendb(t.v.get(), "t.B", VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "s",
                                         VX_JSON_BUILD_STRING, s.c_str(), VX_JSON_BUILD_OBJECT_END);
                if (extra) {
                        EXPECT_EQ(r, -ENOBUFS);
                        // A message that does not fit is refused as a whole. Nothing of it may
                        // stay queued, or the next message would follow a fragment.
                        EXPECT_EQ(t.v->output_buffer_size, 0u);
                        // The connection stays usable.
                        EXPECT_EQ(vx_varlink_send(t.v.get(), "t.B", nullptr), 0);
                } else {
                        EXPECT_EQ(r, 0);
                        EXPECT_EQ(t.v->output_buffer_size, VARLINK_BUFFER_MAX);
                        // Nothing has been written to the socket yet, so the buffer is still full
                        // and even a short message is refused.
                        EXPECT_EQ(vx_varlink_send(t.v.get(), "t.B", nullptr), -ENOBUFS);
                }
        }
}

TEST(VarlinkWire, InputLimit) {
        RawPeer t;
        // The peer never ends its message; a writer thread keeps the socket full.
        std::thread writer([fd = t.peer.get()] {
                std::string chunk(1 << 20, ' ');
                // Spaces contain no NUL, so no message ever ends. The 17 MiB in total must stay
                // above the connection's input limit; with a higher limit the call would go on
                // waiting for an end that never comes.
                for (int i = 0; i < 17; i++)
                        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                                return;
        });
        // The call blocks while it reads, which is why the writer needs a thread of its own.
        EXPECT_EQ(vx_varlink_call(t.v.get(), "test.X", nullptr, nullptr, nullptr), -ENOBUFS);
        EXPECT_EQ(t.v->state, VARLINK_PENDING_DISCONNECT);
        // Closing comes before the join: the writer may be blocked on a full socket, and only the
        // closed end makes its send() fail so that the thread can finish.
        EXPECT_EQ(vx_varlink_close(t.v.get()), 1);
        writer.join();
}

TEST(VarlinkWire, DescriptorsTravelWithTheirOwnMessage) {
        RawPeer t;
        ASSERT_EQ(vx_varlink_set_allow_fd_passing_output(t.v.get(), true), 0);
        // Queued before any descriptor is pushed, so message A must go out with none.
        ASSERT_EQ(vx_varlink_send(t.v.get(), "test.A", nullptr), 0);
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Pushing gives back the index of the descriptor within the next message, 0 and then 1.
        // They are held until the send that follows and belong to that message.
        ASSERT_EQ(vx_varlink_push_fd(t.v.get(), fd), 0);
        ASSERT_EQ(vx_varlink_push_dup_fd(t.v.get(), fd), 1);
        ASSERT_EQ(vx_varlink_send(t.v.get(), "test.B", nullptr), 0);

        // Both messages were queued before any write: the first goes out alone, without descriptors.
        ASSERT_EQ(vx_varlink_process(t.v.get()), 1);
        // Starts at a value that matches neither expectation, so receive() must have set it.
        size_t n_fds = 99;
        EXPECT_EQ(t.receive(&n_fds), std::string(R"({"method":"test.A","parameters":{},"oneway":true})") + '\0');
        EXPECT_EQ(n_fds, 0u);
        ASSERT_EQ(vx_varlink_process(t.v.get()), 1);
        EXPECT_EQ(t.receive(&n_fds), std::string(R"({"method":"test.B","parameters":{},"oneway":true})") + '\0');
        EXPECT_EQ(n_fds, 2u);
}

TEST(VarlinkWire, DescriptorsInTheMiddleOfAMessageAreRefused) {
        RawPeer t;
        ASSERT_EQ(vx_varlink_set_allow_fd_passing_input(t.v.get(), true), 0);
        ASSERT_EQ(vx_varlink_invoke(t.v.get(), "test.X", nullptr), 0);
        // Sent without a NUL, this is the first half of a message and cannot be parsed yet.
        t.send(R"({"param)");
        // Waits until the fragment has been read and searched to its end. Otherwise both halves
        // could arrive in one read, and the descriptor would not come in the middle of a message.
        run_until(t.v.get(), [&] { return t.v->input_buffer_size > 0 && t.v->input_buffer_unscanned == 0; });

        // Counted before /dev/null is opened. The test closes its own copy below, so an equal
        // count at the end shows that the received copy was closed as well.
        size_t before = count_open_fds();
        OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        t.send(std::string(R"(eters":{}})") + '\0', null.get());
        // The descriptor in flight keeps the file open, so closing this one does not affect what
        // the connection receives.
        null.reset();
        int r;
        while ((r = vx_varlink_process(t.v.get())) == 0)
                ASSERT_GE(vx_varlink_wait(t.v.get(), USEC_INFINITY), 0);
        EXPECT_EQ(r, -EPROTO);
        EXPECT_EQ(count_open_fds(), before);
        EXPECT_EQ(t.v->n_input_fds, 0u);
}

// ---- Descriptors and credentials against the Python peer ----

TEST(VarlinkFds, PassedBothWays) {
        OwnedVarlink v = start_peer();
        ASSERT_TRUE(v);
        // Passing descriptors is off in both directions until it is switched on, and each
        // direction has its own switch.
        EXPECT_EQ(vx_varlink_push_fd(v.get(), STDIN_FILENO), -EPERM);
        EXPECT_EQ(vx_varlink_peek_fd(v.get(), 0), -EPERM);
        ASSERT_EQ(vx_varlink_set_allow_fd_passing_input(v.get(), true), 0);
        ASSERT_EQ(vx_varlink_set_allow_fd_passing_output(v.get(), true), 0);
        EXPECT_EQ(vx_varlink_set_allow_fd_passing_output(v.get(), true), 0);

        // Received: indexes 0 and 1 in the order sent.
        vx_json_variant *reply = nullptr;
        ASSERT_EQ(vx_varlink_callb(v.get(), "test.SendFds", &reply, nullptr, VX_JSON_BUILD_OBJECT_BEGIN,
                                   VX_JSON_BUILD_PAIR, "texts", VX_JSON_BUILD_LITERAL, R"(["zero","one"])",
                                   VX_JSON_BUILD_OBJECT_END),
                  1);
        // A failed read() returns -1, which is raised to 0 and gives an empty string, not a huge
        // length.
        auto read_fd = [](int fd) {
                char buf[16] = {};
                return std::string(buf, std::max<ssize_t>(read(fd, buf, sizeof(buf)), 0));
        };
        // The duplicate belongs to the test, while the connection keeps its own descriptor at
        // index 1.
        OwnedFd copy{vx_varlink_peek_dup_fd(v.get(), 1)};
        EXPECT_EQ(read_fd(copy.get()), "one");
        // Taking moves ownership to the test and leaves index 0 in place but empty. Asking for it
        // again therefore gives -EBADF, while index 2, which was never filled, gives -ENXIO.
        OwnedFd zero{vx_varlink_take_fd(v.get(), 0)};
        EXPECT_EQ(read_fd(zero.get()), "zero");
        EXPECT_EQ(vx_varlink_peek_fd(v.get(), 0), -EBADF);
        EXPECT_EQ(vx_varlink_peek_fd(v.get(), 2), -ENXIO);

        // Sent: two pushed descriptors go with the next call, at indexes 0 and 1.
        int pipes[2][2];
        for (auto &p : pipes)
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(write(pipes[0][1], "a", 1), 1);
        ASSERT_EQ(write(pipes[1][1], "b", 1), 1);
        // With the write ends closed, a reader gets its one byte and then end of file, and does
        // not wait for more.
        close(pipes[0][1]);
        close(pipes[1][1]);
        // The read ends are handed to the connection, so the test does not close them.
        ASSERT_EQ(vx_varlink_push_fd(v.get(), pipes[0][0]), 0);
        ASSERT_EQ(vx_varlink_push_fd(v.get(), pipes[1][0]), 1);
        ASSERT_EQ(vx_varlink_call(v.get(), "test.ReadFds", nullptr, &reply, nullptr), 1);
        EXPECT_EQ(json_format(reply), R"({"texts":["a","b"]})");

        // Switching off a direction that was on gives 1, unlike the switching on above, which
        // gives 0.
        EXPECT_EQ(vx_varlink_set_allow_fd_passing_output(v.get(), false), 1);
}

TEST(VarlinkFds, PassingNeedsAnAfUnixSocket) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedVarlink pipes;
        // Input and output are different descriptors here, so there is no single one for
        // vx_varlink_get_fd() to return and no socket to ask for the peer's identity. Nor were
        // credentials supplied, hence -EBADF throughout.
        ASSERT_EQ(vx_varlink_connect_fd_pair(pipes.put(), p[0], p[1], nullptr), 0);
        EXPECT_EQ(vx_varlink_set_allow_fd_passing_input(pipes.get(), true), -ENOTSOCK);
        EXPECT_EQ(vx_varlink_get_fd(pipes.get()), -EBADF);
        uid_t uid;
        EXPECT_EQ(vx_varlink_get_peer_uid(pipes.get(), &uid), -EBADF);
        EXPECT_EQ(vx_varlink_get_peer_pidfd(pipes.get()), -EBADF);

        OwnedVarlink inet;
        ASSERT_EQ(vx_varlink_connect_fd(inet.put(), socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0);
        // An inet socket is a socket, but not one that can carry descriptors, so the error differs
        // from the -ENOTSOCK for pipes.
        EXPECT_EQ(vx_varlink_set_allow_fd_passing_output(inet.get(), true), -ENOMEDIUM);

        EXPECT_EQ(vx_varlink_connect_fd(inet.put(), -1), -EBADF);
}

TEST(VarlinkFds, PeerCredentials) {
        OwnedVarlink v = start_peer();
        ASSERT_TRUE(v);
        pid_t pid;
        uid_t uid;
        gid_t gid;
        ASSERT_EQ(vx_varlink_get_peer_pid(v.get(), &pid), 0);
        EXPECT_EQ(pid, getpid()); // a socket pair carries the identity of the process that made it
        ASSERT_EQ(vx_varlink_get_peer_uid(v.get(), &uid), 0);
        EXPECT_EQ(uid, getuid());
        ASSERT_EQ(vx_varlink_get_peer_gid(v.get(), &gid), 0);
        EXPECT_EQ(gid, getgid());
        int pidfd = vx_varlink_get_peer_pidfd(v.get());
        // Skipping leaves the test at this point, so the check of supplied credentials below does
        // not run on such a kernel either.
        if (pidfd == -ENOPROTOOPT)
                GTEST_SKIP() << "the kernel has no SO_PEERPIDFD";
        ASSERT_GE(pidfd, 0);
        // Asking twice gives the same number, so the descriptor is kept by the connection and the
        // test must not close it.
        EXPECT_EQ(vx_varlink_get_peer_pidfd(v.get()), pidfd);

        struct ucred given = {.pid = 1, .uid = 7, .gid = 8};
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        OwnedFd other{s[1]};
        OwnedVarlink w;
        // The same socket serves both directions. Credentials supplied by the caller take
        // precedence over what the kernel would report, so the answer is 7 and not the uid of the
        // test.
        ASSERT_EQ(vx_varlink_connect_fd_pair(w.put(), s[0], s[0], &given), 0);
        ASSERT_EQ(vx_varlink_get_peer_uid(w.get(), &uid), 0);
        EXPECT_EQ(uid, 7u);
}

// ---- Event loop ----

TEST(VarlinkEvent, ExitFlushesAndCloses) {
        RawPeer t;
        vx_event *e = nullptr;
        ASSERT_EQ(vx_event_new(&e), 0);
        ASSERT_EQ(vx_varlink_attach_event(t.v.get(), e, 0), 0);
        EXPECT_EQ(vx_varlink_get_event(t.v.get()), e);
        ASSERT_EQ(vx_varlink_send(t.v.get(), "test.Bye", nullptr), 0);
        // Exit is requested before the loop has run at all, so the queued message can reach the
        // socket only through the handling of the exit.
        ASSERT_EQ(vx_event_exit(e, 0), 0);
        ASSERT_EQ(vx_event_loop(e), 0);
        EXPECT_EQ(t.v->state, VARLINK_DISCONNECTED);
        // The connection has detached itself from the loop on its way out.
        EXPECT_EQ(t.v->event, nullptr);
        // Data already written stays readable on the other end after the connection has closed.
        EXPECT_EQ(t.receive(), std::string(R"({"method":"test.Bye","parameters":{},"oneway":true})") + '\0');
        vx_event_unref(e);
}

TEST(VarlinkEvent, SeparateDescriptorsAreWatchedOneWayEach) {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        // The connection reads from in[0] and writes to out[1]. The test holds the opposite ends
        // open, so neither pipe reports a hangup.
        OwnedFd peer_write{in[1]}, peer_read{out[0]};
        OwnedVarlink v;
        ASSERT_EQ(vx_varlink_connect_fd_pair(v.put(), in[0], out[1], nullptr), 0);
        vx_event *e = nullptr;
        ASSERT_EQ(vx_event_new(&e), 0);
        ASSERT_EQ(vx_varlink_attach_event(v.get(), e, 0), 0);
        ASSERT_NE(v->input_event_source, v->output_event_source);
        // One call gives both directions something to do: a request to write and a reply to wait
        // for.
        ASSERT_EQ(vx_varlink_invoke(v.get(), "test.X", nullptr), 0);

        // The event masks are brought up to date while the loop prepares, so they are read only
        // after this. Each source must ask for its own direction and nothing else.
        ASSERT_GE(vx_event_prepare(e), 0);
        uint32_t events;
        ASSERT_EQ(vx_event_source_get_io_events(v->input_event_source, &events), 0);
        EXPECT_EQ(events, static_cast<uint32_t>(EPOLLIN));
        ASSERT_EQ(vx_event_source_get_io_events(v->output_event_source, &events), 0);
        EXPECT_EQ(events, static_cast<uint32_t>(EPOLLOUT));
        vx_varlink_close(v.get());
        vx_event_unref(e);
}

// ---- Connecting ----

TEST(VarlinkConnect, Urls) {
        vxtest::TempDir dir("vx-varlink");
        std::string path = dir / "sock";
        OwnedFd listener{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        // The fields not named are zeroed, and strncpy() stops one byte short, so sun_path stays
        // NUL-terminated.
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
        // Nothing ever accepts. Connecting succeeds as soon as there is room in the backlog, and
        // the three successful connects of this test fit into 8.
        ASSERT_EQ(listen(listener.get(), 8), 0);

        std::string messy = "unix:" + dir.path() + "//./sock";
        // Doubled slashes and "." are tidied away, but ".." and relative paths are refused.
        // "exec:python3" fails although vx_varlink_connect_exec() takes that name, as the URL
        // needs an absolute path. A host starting with "-" is refused because ssh would read it as
        // an option.
        struct {
                std::string url;
                int result;
        } cases[] = {
                {"unix:" + path, 0},
                {messy, 0},
                {"unix:" + dir.path() + "/../sock", -EINVAL},
                {"unix:sock", -EINVAL},
                {"unix:" + path + "?x", -EPROTONOSUPPORT},
                {"unix:" + path + ";x", -EPROTONOSUPPORT},
                {"ssh-exec:host:cmd#x", -EPROTONOSUPPORT},
                {"tcp:localhost:1", -EPROTONOSUPPORT},
                {"exec:python3", -EINVAL},
                {"exec:/bin/../bin/true", -EINVAL},
                {"ssh-unix:host", -EINVAL},
                {"ssh-unix:host:relative", -EINVAL},
                {"ssh-exec:host:   ", -EINVAL},
                {"ssh-unix:-oProxyCommand=touch /tmp/x:/run/x", -EINVAL},
                {"ssh-exec:-oProxyCommand=touch /tmp/x:cmd", -EINVAL},
                {"ssh:-x:/run/x", -EINVAL},
        };
        for (auto &c : cases) {
                OwnedVarlink v;
                EXPECT_EQ(vx_varlink_connect_url(v.put(), c.url.c_str()), c.result) << c.url;
                // A failed connect must leave the handle empty.
                if (c.result == 0)
                        EXPECT_EQ(v->state, VARLINK_IDLE_CLIENT);
                else
                        EXPECT_FALSE(v);
        }

        // A path too long for a socket address goes through an O_PATH descriptor.
        std::string deep = dir.path();
        // Every round adds 17 characters until the directory alone is longer than sun_path, which
        // has 108 bytes on Linux. From a start of 20 characters the lengths run 37, 54, 71, 88,
        // 105 and end at 122.
        while (deep.size() <= sizeof(sa.sun_path))
                deep += "/0123456789abcdef";
        std::filesystem::create_directories(deep);
        // The socket itself was bound under its short path; the long path is a symlink to it, so
        // the connect ends at the same listener.
        ASSERT_EQ(symlink(path.c_str(), (deep + "/link").c_str()), 0);
        OwnedVarlink v;
        EXPECT_EQ(vx_varlink_connect_url(v.put(), ("unix:" + deep + "/link").c_str()), 0);
}

TEST(VarlinkConnect, ExecChildEnvironment) {
        OwnedVarlink v = start_peer();
        ASSERT_TRUE(v);
        vx_json_variant *reply = nullptr;
        ASSERT_EQ(vx_varlink_call(v.get(), "test.Env", nullptr, &reply, nullptr), 1);
        OwnedJsonVariant expected;
        // LISTEN_PID and the pid the peer reports must both equal exec_pid, so the process that
        // was started is the one that runs the peer, with no other in between. The temporary from
        // std::to_string() lives until the whole call is done.
        ASSERT_EQ(vx_json_build(expected.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "LISTEN_FDS",
                                VX_JSON_BUILD_STRING, "1", VX_JSON_BUILD_PAIR, "LISTEN_PID", VX_JSON_BUILD_STRING,
                                std::to_string(v->exec_pid).c_str(), VX_JSON_BUILD_PAIR, "LISTEN_FDNAMES",
                                VX_JSON_BUILD_STRING, "varlink", VX_JSON_BUILD_PAIR, "pid", VX_JSON_BUILD_INTEGER,
                                static_cast<int64_t>(v->exec_pid), VX_JSON_BUILD_PAIR, "blocking",
                                VX_JSON_BUILD_BOOLEAN, 1, VX_JSON_BUILD_OBJECT_END),
                  0);
        EXPECT_TRUE(vx_json_variant_equal(reply, expected.get())) << json_format(reply);

        // Closing ends the child.
        pid_t pid = v->exec_pid;
        v.reset();
        // Signal 0 only checks that the process exists. It would still succeed for a zombie, so a
        // failure shows that the child was reaped as well as ended.
        EXPECT_EQ(kill(pid, 0), -1);
}

TEST(VarlinkConnect, SshThroughTheStandIn) {
        vxtest::TempDir dir("vx-varlink-ssh");
        std::string log = dir / "args";
        struct {
                const char *url, *expected;
        } cases[] = {
                {"ssh-unix:box:/run//x.sock", R"(["-W","/run/x.sock","--","box"])"},
                {"ssh:box:/run/x.sock", R"(["-W","/run/x.sock","--","box"])"},
                {"ssh-exec:box:python3 \"" VX_TEST_VARLINK_PEER "\"",
                 R"(["-e","none","-T","--","box","env","VEXMORA_VARLINK_LISTEN=-","python3",")" VX_TEST_VARLINK_PEER
                 R"("])"},
        };
        for (auto &c : cases) {
                // The environment is changed in a child only.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                // The child reports through its exit status, as a failed assertion in it would not
                // reach the parent's results: 10 for the connect, 11 for the echo, 12 for the last
                // connect.
                if (pid == 0) {
                        setenv("VEXMORA_SSH", VX_TEST_VARLINK_PEER, 1);
                        setenv("VX_TEST_SSH_LOG", log.c_str(), 1);
                        OwnedVarlink v;
                        if (vx_varlink_connect_url(v.put(), c.url) < 0)
                                vxtest::exit_child(10);
                        vx_json_variant *reply = nullptr;
                        if (vx_varlink_callb(v.get(), "test.Echo", &reply, nullptr, VX_JSON_BUILD_OBJECT_BEGIN,
                                             VX_JSON_BUILD_PAIR, "x", VX_JSON_BUILD_INTEGER, INT64_C(1),
                                             VX_JSON_BUILD_OBJECT_END) != 1 ||
                            json_format(reply) != R"({"x":1})")
                                vxtest::exit_child(11);
                        setenv("VEXMORA_SSH", "", 1);
                        vxtest::exit_child(vx_varlink_connect_url(v.put(), c.url) == -EINVAL ? 0 : 12);
                }
                int status;
                // The log is complete only once the child has ended, so it is read after this.
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.url << " " << status;
                OwnedJsonVariant args, expected = json_parse(c.expected);
                ASSERT_EQ(vx_json_parse_file(nullptr, log.c_str(), 0, args.put(), nullptr, nullptr), 0);
                EXPECT_TRUE(vx_json_variant_equal(args.get(), expected.get())) << json_format(args.get());
                // Removed so that the next case cannot pass on arguments left over from this one.
                unlink(log.c_str());
        }
}

// ---- Secrets in the debug log ----

TEST(VarlinkLogDeathTest, SecretsAreCensored) {
        // Runs in the child process that EXPECT_EXIT starts, so redirecting stderr and raising the
        // log level leave the other tests alone. Each failure has its own exit code from 20 to 23.
        auto exchange = [] {
                int memfd = memfd_create("log", MFD_CLOEXEC);
                if (memfd < 0 || dup2(memfd, STDERR_FILENO) < 0)
                        _exit(20);
                log_set_target(LOG_TARGET_CONSOLE);
                log_set_max_level(LOG_DEBUG);
                log_open();

                RawPeer t;
                // In this call the request holds the secret, while the name next to it and the
                // blob in the reply may be logged. For Decrypt it is the other way round: the blob
                // sent may be shown, the data returned may not.
                vx_varlink_invokeb(t.v.get(), "io.vexmora.Credentials.Encrypt", VX_JSON_BUILD_OBJECT_BEGIN,
                                   VX_JSON_BUILD_PAIR, "data", VX_JSON_BUILD_STRING, "c2VjcmV0MQ==", VX_JSON_BUILD_PAIR,
                                   "name", VX_JSON_BUILD_STRING, "shown1", VX_JSON_BUILD_OBJECT_END);
                vx_varlink_invokeb(t.v.get(), "io.vexmora.Credentials.Decrypt", VX_JSON_BUILD_OBJECT_BEGIN,
                                   VX_JSON_BUILD_PAIR, "blob", VX_JSON_BUILD_STRING, "shown2",
                                   VX_JSON_BUILD_OBJECT_END);
                vx_varlink_invokeb(t.v.get(), "io.vexmora.UserDatabase.GetUserRecord", VX_JSON_BUILD_NULL);
                // Replies are matched by order: the first answers Encrypt, the second Decrypt and
                // the third GetUserRecord. In the last one only the privileged section is to be
                // hidden, and the user name beside it stays visible.
                t.send(std::string(R"({"parameters":{"blob":"shown3"}})") + '\0' +
                       R"({"parameters":{"data":"c2VjcmV0Mg=="}})" + '\0' +
                       R"({"parameters":{"record":{"userName":"shown4","privileged":{"hashedPassword":["secret3"]}}}})" +
                       '\0');
                t.run_until_replies(3);

                std::string text(1 << 16, '\0');
                // pread() starts at offset 0 whatever was written before. The descriptor shares
                // its file position with stderr, so a plain read() would begin at the end of the
                // log.
                ssize_t n = pread(memfd, text.data(), text.size(), 0);
                text.resize(std::max<ssize_t>(n, 0));
                // These texts must be present. Without this check an empty log would pass the
                // search for secrets below.
                for (const char *shown : {"shown1", "shown2", "shown3", "shown4", "<sensitive data>"})
                        if (text.find(shown) == std::string::npos)
                                _exit(21);
                for (const char *secret : {"c2VjcmV0MQ==", "c2VjcmV0Mg==", "secret3"})
                        if (text.find(secret) != std::string::npos)
                                _exit(22);
                // The callbacks still see what was sent.
                if (t.replies[1].parameters != R"({"data":"c2VjcmV0Mg=="})")
                        _exit(23);
                _exit(0);
        };
        // The exit code alone decides, since what the child logs goes to its memfd and not to the
        // stderr that the death test captures.
        EXPECT_EXIT(exchange(), ::testing::ExitedWithCode(0), "");
}
