// Tests of varlink servers: method dispatch against a client written in Python (varlink-client.py),
// access checks with clients of other uids, the connection limits, and taking over what the process
// was started with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "event-run.h"
#include "fd-passing.h"
#include "fd-util.h"
#include "files.h"
#include "json-text.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "varlink-client.h"
#include "varlink-idl-internal.h"
#include "varlink-internal.h"
#include "vexmora/vx-daemon.h"
#include "vexmora/vx-varlink.h"

using vxtest::json_format;
using vxtest::json_parse;
using vxtest::run_varlink_client;
using Lines = std::vector<std::string>;

namespace {

// An abstract address of its own for each server: reachable by every uid, leaving no file behind.
std::string abstract_address() {
        // The process id keeps servers of parallel test processes apart, and the static counter
        // keeps those of one process apart, so a second Server never meets the address of an
        // earlier one. In process 4711 the first two are "@vx-test-varlink-server-4711-0" and
        // "@vx-test-varlink-server-4711-1".
        static unsigned counter = 0;
        return "@vx-test-varlink-server-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

struct Server;

// Works because the constructor of Server stores its own pointer as the server's userdata. The
// link must still belong to its server: in the disconnect handler vx_varlink_get_server() gives
// null already, so that handler takes its own userdata argument instead.
Server *server_of(vx_varlink *link) {
        return static_cast<Server *>(vx_varlink_server_get_userdata(vx_varlink_get_server(link)));
}

// A server attached to its own loop, listening on an abstract address, with the methods of the tests
// bound and the interface "test.typed" registered.
struct Server {
        vx_event *e = nullptr;
        // Declared before s, so that as a member it is destroyed after the server it is registered
        // with.
        OwnedVarlinkInterface typed;
        OwnedVarlinkServer s;
        std::string address = abstract_address();

        // test.Again parks its call here as well, so one Server can have a waiting call of just
        // one of the two methods at a time.
        OwnedVarlink held; // the call test.Later keeps
        // Set by answer_later(): whether the link was in VARLINK_PENDING_METHOD once later() had
        // returned without a reply.
        bool later_saw_pending = false;
        int notify_result = 0; // of vx_varlink_notify for a call without "more"
        unsigned disconnects = 0;
        // Runs of the callback, not calls of the client: one call of test.Again counts twice.
        unsigned again_calls = 0;
        std::vector<unsigned> uid_counts; // the connecting uid's count, seen by the connect handler

        // Failures are recorded but don't stop the set-up, as a constructor can't use the ASSERT
        // macros. Binding and registering come before listening and attaching, so no client can
        // reach a server that lacks its methods.
        explicit Server(vx_varlink_server_flags flags = 0) {
                EXPECT_EQ(vx_event_new(&e), 0);
                EXPECT_EQ(varlink_idl_parse("interface test.typed\n"
                                            "method Add(a: int, b: int) -> (sum: int)\n"
                                            "method Watch() -> (n: int)\n",
                                            nullptr, nullptr, typed.put()),
                          0);
                // The text cannot say that Watch needs "more".
                const_cast<vx_varlink_symbol *>(varlink_idl_find_symbol(typed.get(), VX_VARLINK_METHOD, "Watch"))
                        ->symbol_flags = VX_VARLINK_REQUIRES_MORE;

                EXPECT_EQ(vx_varlink_server_new(s.put(), flags), 0);
                // The callbacks find their way back through this pointer, so a Server must stay
                // where it was constructed.
                vx_varlink_server_set_userdata(s.get(), this);
                EXPECT_EQ(vx_varlink_server_set_info(s.get(), "Vendor", "Product", "1.0", "https://example.org"), 0);
                EXPECT_EQ(vx_varlink_server_add_interface(s.get(), typed.get()), 0);
                // Pairs of method name and callback, ended by the null pointer. Names and
                // callbacks must alternate strictly, since the compiler can't check a variable
                // argument list. Of these methods, Add and Watch are the ones the registered
                // interface describes.
                EXPECT_EQ(vx_varlink_server_bind_method_many_internal(
                                  s.get(), "test.Echo", echo, "test.Fail", fail, "test.Later", later, "test.Notify",
                                  notify, "test.Close", close_call, "test.Dispatch", dispatch, "test.typed.Add", add,
                                  "test.typed.Watch", watch, "test.Again", again, nullptr),
                          0);
                EXPECT_EQ(vx_varlink_server_bind_connect(s.get(), on_connect), 0);
                EXPECT_EQ(vx_varlink_server_bind_disconnect(s.get(), on_disconnect), 0);
                EXPECT_EQ(vx_varlink_server_listen_address(s.get(), address.c_str(), 0666), 0);
                EXPECT_EQ(vx_varlink_server_attach_event(s.get(), e, 0), 0);
        }

        // The order matters. The kept call is dropped first, then the loop runs its exit while
        // this object is still whole, because on_disconnect() writes to it.
        ~Server() {
                held.reset();
                // The loop's end closes every connection, which lets go of the server.
                EXPECT_EQ(vx_event_exit(e, 0), 0);
                EXPECT_EQ(vx_event_loop(e), 0);
                // Released by hand because the members are destroyed after this body, which would
                // be after the event loop has been given up.
                s.reset();
                vx_event_unref(e);
        }

        // Sends the calls from the client process while the server's loop runs, and returns what
        // the client received, one string for each reply. The string "EOF" means that the server
        // closed the connection. A "+" among the calls starts a further connection.
        Lines run(const Lines &calls, const vxtest::VarlinkClientOptions &options = {}) {
                return run_varlink_client(s.get(), calls, options);
        }

        // A call without parameters is answered with an empty object, {"parameters":{}}.
        static int echo(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
                return vx_varlink_reply(link, parameters);
        }

        // Sends no reply itself. The negative result is turned into the error io.vexmora.System,
        // with the positive number as "errno": -ENOENT arrives at the client as 2.
        static int fail(vx_varlink *, vx_json_variant *, vx_varlink_method_flags, void *) { return -ENOENT; }

        // Keeps the call and answers it from a later iteration of the loop.
        static int later(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *) {
                Server *t = server_of(link);
                // The callback's link is borrowed, so a reference of our own is needed to use it
                // after returning.
                t->held.reset(vx_varlink_ref(link));
                defer(t, answer_later);
                // Returning 0 without having replied leaves the call pending; it doesn't count as
                // an answer.
                return 0;
        }

        static int answer_later(vx_event_source *, void *userdata) {
                auto t = static_cast<Server *>(userdata);
                // Must be read before the reply, which moves the link on to VARLINK_IDLE_SERVER.
                t->later_saw_pending = t->held->state == VARLINK_PENDING_METHOD;
                EXPECT_EQ(vx_varlink_replyb(t->held.get(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "late",
                                            VX_JSON_BUILD_BOOLEAN, 1, VX_JSON_BUILD_OBJECT_END),
                          1);
                EXPECT_EQ(t->held->state, VARLINK_IDLE_SERVER);
                // Dropped only after the state check above, which still reads through the link.
                t->held.reset();
                return 0;
        }

        // Runs callback once, with t as its userdata, from a later iteration of the loop. The
        // caller keeps no handle to the source, so t must stay alive until the callback has run.
        static void defer(Server *t, vx_event_handler_t callback) {
                vx_event_source *source = nullptr;
                EXPECT_EQ(vx_event_add_defer(t->e, &source, callback, t), 0);
                // One run is all the callbacks can take: they empty t->held, and a second run
                // would read through the empty reference.
                EXPECT_EQ(vx_event_source_set_enabled(source, VX_EVENT_ONESHOT), 0);
                // A floating source is kept by the loop itself. This has to come before the unref
                // below, which would otherwise drop the last reference and the callback would
                // never run.
                EXPECT_GE(vx_event_source_set_floating(source, 1), 0);
                vx_event_source_unref(source);
        }

        // Defers the call the first time, and has it dispatched again from a later iteration.
        static int again(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *) {
                Server *t = server_of(link);
                // The first run parks the call and returns without an answer. The dispatch
                // requested from the loop enters this function again with the counter at 2, skips
                // this branch and replies {"calls":2}.
                if (++t->again_calls == 1) {
                        t->held.reset(vx_varlink_ref(link));
                        defer(t, [](vx_event_source *, void *userdata) {
                                auto self = static_cast<Server *>(userdata);
                                EXPECT_EQ(vx_varlink_dispatch_again(self->held.get()), 0);
                                // The first request has taken the call out of its pending state,
                                // so a second one for the same call is refused.
                                EXPECT_EQ(vx_varlink_dispatch_again(self->held.get()), -EBUSY);
                                self->held.reset();
                                return 0;
                        });
                        return 0;
                }
                return vx_varlink_replyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "calls",
                                         VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(t->again_calls),
                                         VX_JSON_BUILD_OBJECT_END);
        }

        // With "more" it sends two replies that continue and a final one. Without it, it tries a
        // continuing reply anyway and records the result. The 0 returned then leaves no call
        // unanswered, because the refused notify has already sent the client the error
        // ExpectedMore.
        static int notify(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags flags, void *) {
                if (!(flags & VX_VARLINK_METHOD_MORE)) {
                        server_of(link)->notify_result =
                                vx_varlink_notifyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_OBJECT_END);
                        return 0;
                }
                // Sends i = 0 and i = 1, both marked "continues"; the reply after the loop sends i
                // = 2 without that mark and so ends the call.
                for (int64_t i = 0; i < 2; i++)
                        EXPECT_EQ(vx_varlink_notifyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "i",
                                                     VX_JSON_BUILD_INTEGER, i, VX_JSON_BUILD_OBJECT_END),
                                  1);
                // A notify doesn't finish the call: the link stays in the processing state, which
                // is what permits the final reply below.
                EXPECT_EQ(link->state, VARLINK_PROCESSING_METHOD_MORE);
                return vx_varlink_replyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "i",
                                         VX_JSON_BUILD_INTEGER, INT64_C(2), VX_JSON_BUILD_OBJECT_END);
        }

        static int close_call(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *) {
                // Closing from inside the callback is allowed and reports 1 for a link that was
                // open.
                EXPECT_EQ(vx_varlink_close(link), 1);
                return -EIO; // the call is gone: nothing answers it
        }

        static int dispatch(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
                // The offset 0 counts from the pointer handed to vx_varlink_dispatch(), which is
                // &n, so the parsed number lands directly in the local variable. The empty entry
                // ends the table.
                static const vx_json_dispatch_field table[] = {
                        {"n", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint32, 0, VX_JSON_MANDATORY},
                        {},
                };
                uint32_t n = 0;
                // Any result other than 0 ends the callback here, so bad parameters don't go on to
                // the normal reply. For {"n":-1} the client gets InvalidParameter naming "n"; for
                // {"n":7} the code goes on and sends 7 back.
                if (int r = vx_varlink_dispatch(link, parameters, table, &n); r != 0)
                        return r;
                return vx_varlink_replyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "n",
                                         VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(n), VX_JSON_BUILD_OBJECT_END);
        }

        // Reads "a" and "b" without checking that they exist or are integers. That relies on
        // test.typed being registered: calls that don't match the signature are answered with
        // InvalidParameter before this runs.
        static int add(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
                int64_t sum = vx_json_variant_integer(vx_json_variant_by_key(parameters, "a")) +
                              vx_json_variant_integer(vx_json_variant_by_key(parameters, "b"));
                return vx_varlink_replyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "sum",
                                         VX_JSON_BUILD_INTEGER, sum, VX_JSON_BUILD_OBJECT_END);
        }

        // Doesn't look at the flags, because the symbol is marked VX_VARLINK_REQUIRES_MORE and a
        // call without "more" is refused before it gets here. Its single reply is a final one,
        // with no "continues".
        static int watch(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *) {
                return vx_varlink_replyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "n",
                                         VX_JSON_BUILD_INTEGER, INT64_C(1), VX_JSON_BUILD_OBJECT_END);
        }

        static int on_connect(vx_varlink_server *s, vx_varlink *link, void *userdata) {
                auto t = static_cast<Server *>(userdata);
                uid_t uid;
                // The map's key is uid + 1, so that uid 0 doesn't become a null pointer, and the
                // count itself is stored in the pointer value. Uid 65534 is found under 65535.
                // Where the peer's uid is unknown, nothing is recorded.
                if (vx_varlink_get_peer_uid(link, &uid) >= 0)
                        t->uid_counts.push_back(PTR_TO_UINT(hashmap_get(s->by_uid, UINT_TO_PTR(uid + 1))));
                // A result of 0 lets the connection go on.
                return 0;
        }

        static void on_disconnect(vx_varlink_server *s, vx_varlink *link, void *userdata) {
                // server_of(link) can't be used here, as the link has no server any more.
                auto t = static_cast<Server *>(userdata);
                // The connection has left the counts already, and is still usable.
                EXPECT_EQ(vx_varlink_get_server(link), nullptr);
                EXPECT_NE(s, nullptr);
                t->disconnects++;
        }
};

} // namespace

// ---- Dispatch ----

TEST(VarlinkServerDispatch, UnknownMethodsAndCallbackErrors) {
        Server t;
        // Four calls give three replies: the second is "oneway", and such a call gets no answer
        // even when its method doesn't exist. The connection outlives the errors, as the last call
        // shows.
        Lines lines = t.run({
                R"({"method":"test.Nope","parameters":{}})",
                R"({"method":"test.Nope","oneway":true})",
                R"({"method":"test.Fail"})",
                R"({"method":"test.Echo","parameters":{"x":[1,"y"]}})",
        });
        EXPECT_EQ(lines,
                  (Lines{
                          R"({"error":"org.varlink.service.MethodNotFound","parameters":{"method":"test.Nope"}})",
                          R"({"error":"io.vexmora.System","parameters":{"errno":2}})",
                          R"({"parameters":{"x":[1,"y"]}})",
                  }));
        // run() comes back after the server has seen the client leave, so the disconnect handler
        // has run by now.
        EXPECT_EQ(t.disconnects, 1u);
}

TEST(VarlinkServerDispatch, APendingCallIsAnsweredLaterAndThePipelineGoesOn) {
        Server t;
        // With "pipeline" the second call is sent without waiting for the first reply. It has to
        // stay queued while the first is pending, so the replies come in the order of the calls.
        Lines lines = t.run({R"({"method":"test.Later"})", R"({"method":"test.Echo","parameters":{"n":2}})"},
                            {.pipeline = true});
        EXPECT_EQ(lines, (Lines{R"({"parameters":{"late":true}})", R"({"parameters":{"n":2}})"}));
        EXPECT_TRUE(t.later_saw_pending);
}

TEST(VarlinkServerDispatch, ADeferredCallIsDispatchedAgain) {
        Server t;
        // The 2 shows that the answer came from the second run of the callback, with one call sent
        // by the client.
        EXPECT_EQ(t.run({R"({"method":"test.Again"})"}), Lines{R"({"parameters":{"calls":2}})"});
}

TEST(VarlinkServerDispatch, MoreAndExpectedMore) {
        Server t;
        // The first call yields three lines, the others one each, six in total. The two refusals
        // come about differently: test.Notify reaches its callback and fails in
        // vx_varlink_notifyb(), whereas test.typed.Watch is refused because of its symbol's flag.
        Lines lines = t.run({
                R"({"method":"test.Notify","more":true})",
                R"({"method":"test.Notify"})",
                R"({"method":"test.typed.Watch"})",
                R"({"method":"test.typed.Watch","oneway":false,"more":true})",
        });
        EXPECT_EQ(lines, (Lines{
                                 R"({"parameters":{"i":0},"continues":true})",
                                 R"({"parameters":{"i":1},"continues":true})",
                                 R"({"parameters":{"i":2}})",
                                 R"({"error":"org.varlink.service.ExpectedMore","parameters":{}})",
                                 R"({"error":"org.varlink.service.ExpectedMore","parameters":{}})",
                                 R"({"parameters":{"n":1}})",
                         }));
        // Besides answering the client, the refused notify tells the callback about it with this
        // error.
        EXPECT_EQ(t.notify_result, -EBADE);
}

TEST(VarlinkServerDispatch, InvalidParametersAreNamed) {
        Server t;
        // In turn: "a" has the wrong type, "b" is missing, "c" is not in the signature, and then a
        // correct call with 1 + 2 = 3. The last two calls go to test.Dispatch, which no registered
        // interface describes, so there the callback's own table does the checking.
        Lines lines = t.run({
                R"({"method":"test.typed.Add","parameters":{"a":true,"b":2}})",
                R"({"method":"test.typed.Add","parameters":{"a":1}})",
                R"({"method":"test.typed.Add","parameters":{"a":1,"b":2,"c":3}})",
                R"({"method":"test.typed.Add","parameters":{"a":1,"b":2}})",
                R"({"method":"test.Dispatch","parameters":{"n":-1}})",
                R"({"method":"test.Dispatch","parameters":{"n":7}})",
        });
        auto invalid = [](const char *name) {
                return std::string(R"({"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":")") +
                       name + "\"}}";
        };
        EXPECT_EQ(lines, (Lines{invalid("a"), invalid("b"), invalid("c"), R"({"parameters":{"sum":3}})", invalid("n"),
                                R"({"parameters":{"n":7}})"}));
}

TEST(VarlinkServerDispatch, GetInfoAndGetInterfaceDescription) {
        Server t;
        OwnedStr description;
        // The server replies with the formatted interface, not with the text that was parsed, so
        // the expected value is formatted too. Building it as JSON gives the line breaks in it the
        // same escaping as in the client's output.
        ASSERT_EQ(vx_varlink_idl_format(t.typed.get(), description.put()), 0);
        OwnedJsonVariant expected_description;
        ASSERT_EQ(vx_json_build(expected_description.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR,
                                "parameters", VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "description",
                                VX_JSON_BUILD_STRING, description.get(), VX_JSON_BUILD_OBJECT_END,
                                VX_JSON_BUILD_OBJECT_END),
                  0);

        Lines lines = t.run({
                R"({"method":"org.varlink.service.GetInfo"})",
                R"({"method":"org.varlink.service.GetInfo","parameters":{"x":1}})",
                R"({"method":"org.varlink.service.GetInterfaceDescription","parameters":{"interface":"test.typed"}})",
                R"({"method":"org.varlink.service.GetInterfaceDescription","parameters":{"interface":"test.none"}})",
        });
        ASSERT_EQ(lines.size(), 4u);
        // The first two interfaces are there without having been added. The list is sorted, and it
        // leaves out "test", whose methods are bound but not described by an interface.
        EXPECT_EQ(lines[0], R"({"parameters":{"vendor":"Vendor","product":"Product","version":"1.0",)"
                            R"("url":"https://example.org","interfaces":["io.vexmora","org.varlink.service",)"
                            R"("test.typed"]}})");
        // The built-in methods check their parameters as well: GetInfo takes none.
        EXPECT_EQ(lines[1], R"({"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":"x"}})");
        EXPECT_EQ(lines[2], json_format(expected_description.get()));
        EXPECT_EQ(lines[3],
                  R"({"error":"org.varlink.service.InterfaceNotFound","parameters":{"interface":"test.none"}})");
}

TEST(VarlinkServerDispatch, InvalidCallsAndClosingCallbacksEndTheConnection) {
        // In turn: two flags that exclude each other, no method, an unknown field, a method that
        // is not a string, a message that is not an object, and a valid call whose callback closes
        // the link. None of them gets an error reply, the connection just ends.
        struct {
                const char *call;
        } cases[] = {
                {R"({"method":"test.Echo","oneway":true,"more":true})"},
                {R"({"parameters":{}})"},
                {R"({"method":"test.Echo","extra":1})"},
                {R"({"method":1})"},
                {R"([1])"},
                {R"({"method":"test.Close"})"},
        };
        for (auto &c : cases) {
                // A fresh server for each case, so that the count of disconnects starts at 0.
                Server t;
                EXPECT_EQ(t.run({c.call}), Lines{"EOF"}) << c.call;
                EXPECT_EQ(t.disconnects, 1u);
        }
}

TEST(VarlinkServer, SetUp) {
        OwnedVarlinkServer s;
        EXPECT_EQ(vx_varlink_server_new(s.put(), 32), -EINVAL);
        // The failed call must leave the pointer unset.
        EXPECT_FALSE(s);
        ASSERT_EQ(vx_varlink_server_new(s.put(), 0), 0);

        // Two separate functions, because binding a method twice depends on whether the callback
        // is the same one.
        auto cb = [](vx_varlink *, vx_json_variant *, vx_varlink_method_flags, void *) { return 0; };
        auto other = [](vx_varlink *, vx_json_variant *, vx_varlink_method_flags, void *) { return 1; };
        // The cases run in order on one server and build on each other. The interface is what
        // stands before the last dot: "io.vexmora.Anything" falls into the reserved "io.vexmora",
        // while "io.vexmora.service.Ping" belongs to "io.vexmora.service" and may be bound.
        // Binding Ping again succeeds with the same callback and gives -EEXIST with another.
        struct {
                const char *method;
                vx_varlink_method_callback callback;
                int result;
        } cases[] = {
                {"org.varlink.service.GetInfo", cb, -EEXIST},
                {"org.varlink.service.Other", cb, -EEXIST},
                {"io.vexmora.Anything", cb, -EEXIST},
                {"io.vexmora.service.Ping", cb, 0},
                {"org.varlink.service.sub.Method", cb, 0},
                {"io.vexmora.service.Ping", cb, 0},
                {"io.vexmora.service.Ping", other, -EEXIST},
                {nullptr, cb, -EINVAL},
                {"a.B", nullptr, -EINVAL},
        };
        for (auto &c : cases)
                EXPECT_EQ(vx_varlink_server_bind_method(s.get(), c.method, c.callback), c.result)
                        << (c.method ?: "NULL");

        // This interface is registered in a new server already; the one in the next line isn't.
        EXPECT_EQ(vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora), -EEXIST);
        EXPECT_EQ(vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora_service), 0);
        // Symbols are looked up by their full name, interface and symbol joined by a dot. The
        // first one came with the interface just added, the second was there from the start.
        EXPECT_NE(hashmap_get(s->symbols, "io.vexmora.service.SetLogLevel"), nullptr);
        EXPECT_NE(hashmap_get(s->symbols, "org.varlink.service.InvalidParameter"), nullptr);

        auto handler = [](vx_varlink_server *, vx_varlink *, void *) { return 0; };
        auto other_handler = [](vx_varlink_server *, vx_varlink *, void *) { return 1; };
        EXPECT_EQ(vx_varlink_server_bind_connect(s.get(), handler), 0);
        // Setting the same handler again is fine, and replacing it by another is refused. To
        // change it, it has to be cleared with null first, as the lines below do.
        EXPECT_EQ(vx_varlink_server_bind_connect(s.get(), handler), 0);
        EXPECT_EQ(vx_varlink_server_bind_connect(s.get(), other_handler), -EBUSY);
        EXPECT_EQ(vx_varlink_server_bind_connect(s.get(), nullptr), 0);
        EXPECT_EQ(vx_varlink_server_bind_connect(s.get(), other_handler), 0);

        // 1 means that the description changed, 0 that it was the same already.
        EXPECT_EQ(vx_varlink_server_set_description(s.get(), "srv"), 1);
        EXPECT_EQ(vx_varlink_server_set_description(s.get(), "srv"), 0);
        EXPECT_EQ(vx_varlink_server_set_connections_max(s.get(), 0), -EINVAL);
        // Fields passed as null stay unset; they don't become empty strings.
        EXPECT_EQ(vx_varlink_server_set_info(s.get(), "v", nullptr, nullptr, nullptr), 0);
        EXPECT_STREQ(s->vendor, "v");
        EXPECT_EQ(s->product, nullptr);
        // The mode may hold permission bits up to 0777 and nothing more, so the sticky bit in
        // 01777 is refused.
        EXPECT_EQ(vx_varlink_server_listen_address(s.get(), "@x", 01777), -EINVAL);
        // A path must be absolute, unless it is an abstract address with a leading "@".
        EXPECT_EQ(vx_varlink_server_listen_address(s.get(), "relative", 0600), -EINVAL);
        EXPECT_EQ(vx_varlink_server_current_connections(nullptr), 0u);

        vx_event *e = nullptr;
        ASSERT_EQ(vx_event_new(&e), 0);
        ASSERT_EQ(vx_varlink_server_attach_event(s.get(), e, 0), 0);
        // A server belongs to one loop at a time. loop_auto() brings a loop of its own and is
        // refused for the same reason, until the server is detached.
        EXPECT_EQ(vx_varlink_server_attach_event(s.get(), e, 0), -EBUSY);
        EXPECT_EQ(vx_varlink_server_loop_auto(s.get()), -EBUSY);
        EXPECT_EQ(vx_varlink_server_get_event(s.get()), e);
        EXPECT_EQ(vx_varlink_server_detach_event(s.get()), 0);
        EXPECT_EQ(vx_varlink_server_get_event(s.get()), nullptr);
        vx_event_unref(e);
}

// ---- Who may connect ----

// The server's own uid is real uid 1000 (effective 0, so that the clients can still pick theirs).
TEST(VarlinkServerAccess, PeersOfOtherUids) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to connect as other uids";

        // Each flag admits one uid, and both together admit either: 0 or 1000, but not 65534.
        // MYSELF_ONLY alone keeps even root out, and it goes by the server's real uid, since the
        // effective one is 0 here. ACCOUNT_UID just counts and turns nobody away by identity.
        struct {
                vx_varlink_server_flags flags;
                uid_t client;
                bool accepted;
        } cases[] = {
                {VX_VARLINK_SERVER_ROOT_ONLY, 0, true},
                {VX_VARLINK_SERVER_ROOT_ONLY, 1000, false},
                {VX_VARLINK_SERVER_ROOT_ONLY, 65534, false},
                {VX_VARLINK_SERVER_MYSELF_ONLY, 1000, true},
                {VX_VARLINK_SERVER_MYSELF_ONLY, 0, false},
                {VX_VARLINK_SERVER_ROOT_ONLY | VX_VARLINK_SERVER_MYSELF_ONLY, 0, true},
                {VX_VARLINK_SERVER_ROOT_ONLY | VX_VARLINK_SERVER_MYSELF_ONLY, 1000, true},
                {VX_VARLINK_SERVER_ROOT_ONLY | VX_VARLINK_SERVER_MYSELF_ONLY, 65534, false},
                {VX_VARLINK_SERVER_ACCOUNT_UID, 65534, true},
                {0, 65534, true},
        };
        // The uid change applies to the whole process, so it is kept to a child.
        vxtest::run_in_child([&] {
                // Real, effective and saved uid, in this order.
                ASSERT_EQ(setresuid(1000, 0, 0), 0);
                for (auto &c : cases) {
                        Server t(c.flags);
                        Lines lines = t.run({R"({"method":"test.Echo","parameters":{"a":1}})"}, {.uid = c.client});
                        EXPECT_EQ(lines, Lines{c.accepted ? R"({"parameters":{"a":1}})" : "EOF"})
                                << "flags " << c.flags << " uid " << c.client;
                }
        });
}

TEST(VarlinkServerAccess, ConnectionsArePerUidCounted) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to connect as other uids";

        Server t(VX_VARLINK_SERVER_ACCOUNT_UID);
        ASSERT_EQ(vx_varlink_server_set_connections_per_uid_max(t.s.get(), 1), 0);
        const char *echo = R"({"method":"test.Echo"})";
        // The second connection of uid 65534 is refused while its first is open.
        EXPECT_EQ(t.run({echo, "+", echo}, {.uid = 65534}), (Lines{R"({"parameters":{}})", "EOF"}));
        // One entry, so the handler did not run for the refused connection. Its value 1 shows that
        // a connection is counted before its handler is called.
        EXPECT_EQ(t.uid_counts, (std::vector<unsigned>{1}));
        // Closing took it out of the counts again.
        EXPECT_EQ(hashmap_size(t.s->by_uid), 0u);
        // If a count had been left behind, the first connection of this round would be refused too
        // and the first line would be "EOF".
        EXPECT_EQ(t.run({echo, "+", echo}, {.uid = 65534}), (Lines{R"({"parameters":{}})", "EOF"}));
}

// Descriptor table of 1024: 768 connections, 576 of one uid, for servers with and without flags.
TEST(VarlinkServerLimits, DefaultLimitsFollowTheDescriptorTable) {
        // Lowering the descriptor limit would affect the tests that follow, so it happens in a
        // child.
        vxtest::run_in_child([] {
                struct rlimit rl;
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                ASSERT_GE(rl.rlim_max, 1024u);
                rl.rlim_cur = 1024;
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
                // Without a server, the functions return the defaults: 1024 / 4 * 3 = 768 in total
                // and 768 / 4 * 3 = 576 for one uid.
                EXPECT_EQ(vx_varlink_server_connections_max(nullptr), 768u);
                EXPECT_EQ(vx_varlink_server_connections_per_uid_max(nullptr), 576u);

                // The connections all come from this process and thus from one uid. The limit per
                // uid therefore stops the server that counts uids at 576, and the others run on to
                // the total of 768.
                struct {
                        vx_varlink_server_flags flags;
                        unsigned accepted;
                } cases[] = {
                        {VX_VARLINK_SERVER_ROOT_ONLY, 768},
                        {VX_VARLINK_SERVER_ACCOUNT_UID, 576},
                        {0, 768},
                };
                for (auto &c : cases) {
                        OwnedVarlinkServer s;
                        ASSERT_EQ(vx_varlink_server_new(s.put(), c.flags), 0);
                        std::vector<vx_varlink *> connections;
                        // Has no bound of its own: it ends with the first refusal, when i equals
                        // the number of connections accepted before it.
                        for (unsigned i = 0;; i++) {
                                int p[2];
                                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0) << i;
                                // Leaves one descriptor for each connection. With both ends open,
                                // 768 pairs would need 1536 descriptors and the table of 1024
                                // would be full first. The server is attached to no loop, so it
                                // doesn't notice the hangup and the connections stay.
                                close(p[1]);
                                vx_varlink *v;
                                int r = vx_varlink_server_add_connection(s.get(), p[0], &v);
                                if (r < 0) {
                                        EXPECT_EQ(r, -EPERM);
                                        EXPECT_EQ(i, c.accepted) << "flags " << c.flags;
                                        // A refused connection doesn't take the descriptor over,
                                        // so it is still ours to close. After success it belongs
                                        // to the connection.
                                        close(p[0]);
                                        break;
                                }
                                // Borrowed pointers: the server keeps the connections alive until
                                // they are closed below.
                                connections.push_back(v);
                        }
                        EXPECT_EQ(vx_varlink_server_current_connections(s.get()), c.accepted);
                        for (vx_varlink *v : connections)
                                vx_varlink_close(v);
                        EXPECT_EQ(vx_varlink_server_current_connections(s.get()), 0u);
                }

                // A smaller table: three quarters, and three quarters of that per uid.
                rl.rlim_cur = 100;
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
                // The default follows the limit at the time of the call, it isn't remembered from
                // the first one: 100 / 4 * 3 = 75.
                EXPECT_EQ(vx_varlink_server_connections_max(nullptr), 75u);
                // The quarter is rounded down before it is multiplied: 75 / 4 = 18 and 18 * 3 =
                // 54. Multiplying first would give 225 / 4 = 56.
                EXPECT_EQ(vx_varlink_server_connections_per_uid_max(nullptr), 54u);
        });
}

TEST(VarlinkServerLimits, SeparateDescriptorsHaveNoIdentity) {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        // The server reads from a and writes to d; b and c are the peer's ends and just stay open.
        OwnedFd a{in[0]}, b{in[1]}, c{out[0]}, d{out[1]};
        OwnedVarlinkServer s;
        ASSERT_EQ(vx_varlink_server_new(s.put(), VX_VARLINK_SERVER_ROOT_ONLY), 0);
        // A root-only server has to know the peer, and a pipe carries no peer credentials, so
        // without a ucred the pair can't be judged.
        EXPECT_EQ(vx_varlink_server_add_connection_pair(s.get(), a.get(), d.get(), nullptr, nullptr), -EOPNOTSUPP);
        struct ucred other = {.pid = 0, .uid = 65534, .gid = 65534};
        // Credentials given by the caller are checked like those of a socket, and uid 65534 isn't
        // root.
        EXPECT_EQ(vx_varlink_server_add_connection_pair(s.get(), a.get(), d.get(), &other, nullptr), -EPERM);
        EXPECT_EQ(vx_varlink_server_add_connection_pair(s.get(), -1, d.get(), nullptr, nullptr), -EBADF);

        // A server without flags takes them as they are; the peer's identity stays unknown.
        OwnedVarlinkServer open;
        ASSERT_EQ(vx_varlink_server_new(open.put(), 0), 0);
        vx_varlink *v = nullptr;
        // The refused calls above left a and d with us, which is why they used get(). This one
        // succeeds and the connection then owns both, hence release().
        ASSERT_EQ(vx_varlink_server_add_connection_pair(open.get(), a.release(), d.release(), &other, &v), 0);
        uid_t uid;
        EXPECT_EQ(vx_varlink_get_peer_uid(v, &uid), -EBADF);
        // With separate descriptors, the description names the input first and then the output.
        EXPECT_EQ(v->description,
                  std::string("varlink-") + std::to_string(v->input_fd) + "-" + std::to_string(v->output_fd));
        vx_varlink_close(v);
}

// ---- Sockets ----

TEST(VarlinkServerListen, SocketFilesGetTheirModeAndOnlySocketsAreReplaced) {
        vxtest::TempDir dir("vx-varlink-listen");
        std::string path = dir / "sock";
        OwnedVarlinkServer s;
        ASSERT_EQ(vx_varlink_server_new(s.put(), 0), 0);

        // This mask would cut 0666 down to 0644 and 0660 to 0640, so the exact modes expected
        // below show that the mask has no say in the socket's mode.
        mode_t old = umask(0022);
        for (mode_t mode : {0600, 0666, 0660}) {
                // The socket the last round left is replaced.
                ASSERT_EQ(vx_varlink_server_listen_address(s.get(), path.c_str(), mode), 0);
                EXPECT_EQ(vxtest::lstat_of(path).st_mode, S_IFSOCK | mode);
                EXPECT_STREQ(s->sockets->address, path.c_str());
        }
        // Listening may change the mask on its way, but must put it back.
        EXPECT_EQ(vxtest::current_umask(), 0022u);
        umask(old);

        // Anything else at the path stays.
        std::string file = dir.file("file", "keep");
        EXPECT_EQ(vx_varlink_server_listen_address(s.get(), file.c_str(), 0600), -EADDRINUSE);
        EXPECT_EQ(vxtest::read_file(file), "keep");

        // Files stay when the sockets are shut down.
        EXPECT_EQ(vx_varlink_server_shutdown(s.get()), 0);
        EXPECT_EQ(s->sockets, nullptr);
        EXPECT_TRUE(vxtest::exists(path));
}

namespace {

// For the body of in_fork(): moves fds (closing them) to 3, 4, … and announces them as passed to this
// process under names. False when that fails.
bool pass_fds(const std::vector<int> &fds, const char *names) {
        // The descriptors are first copied to 100 and above, because a direct move could overwrite
        // one still to come. With {4, 3}, moving 4 to 3 would close the second descriptor before
        // its turn.
        std::vector<int> copies;
        for (int fd : fds) {
                // A failed copy is stored as -1 and makes the loop below return false.
                copies.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
                close(fd);
        }
        for (size_t i = 0; i < copies.size(); i++) {
                int target = VX_LISTEN_FDS_START + static_cast<int>(i);
                // dup2() also clears the close-on-exec flag, which the copy has.
                if (copies[i] < 0 || dup2(copies[i], target) != target)
                        return false;
                close(copies[i]);
        }
        // LISTEN_PID must name this very process, as variables meant for another pid don't count.
        // The names are separated by colons, in the order of the descriptors.
        return setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1) == 0 &&
               setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1) == 0 &&
               setenv("LISTEN_FDNAMES", names, 1) == 0;
}

// The caller owns the result. A failure gives -1, which pass_fds() in turn reports as false.
int listening_socket() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        // Bound to an address the kernel picks.
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa_family_t)) < 0 || listen(fd, 8) < 0)
                return -1;
        return fd;
}

} // namespace

TEST(VarlinkServerListen, AutoTakesOverPassedDescriptors) {
        // Runs in a child, as it overwrites low descriptors and sets environment variables. An
        // empty string means that the checks held.
        EXPECT_EQ(vxtest::in_fork([]() -> std::string {
                          int p[2];
                          FORK_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0);
                          // Our end out of the way of the passed descriptors.
                          OwnedFd listener{listening_socket()}, connected{p[0]},
                                  peer{fcntl(p[1], F_DUPFD_CLOEXEC, 200)};
                          close(p[1]);
                          OwnedFd other{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                          // They become 3 (listening), 4 (connected) and 5 (the one with another
                          // name). The first two share the name "varlink".
                          FORK_CHECK(pass_fds({listener.release(), connected.release(), other.release()},
                                              "varlink:varlink:other"));
                          // This function deals with a single descriptor named "varlink" and
                          // refuses two, while vx_varlink_server_loop_auto() below takes both.
                          FORK_CHECK(vx_varlink_invocation(VX_VARLINK_INVOCATION_ALLOW_LISTENING) == -ETOOMANYREFS);

                          // A call waits on the passed connection, whose peer then stops writing.
                          std::string call = std::string(R"({"method":"test.Echo","parameters":{"k":"v"}})") + '\0';
                          FORK_CHECK(write(peer.get(), call.data(), call.size()) == static_cast<ssize_t>(call.size()));
                          // After the call, the server reads the end of the stream and drops the
                          // connection. That is what lets the loop below return, since the
                          // listening socket alone doesn't keep it running.
                          FORK_CHECK(shutdown(peer.get(), SHUT_WR) == 0);

                          OwnedVarlinkServer s;
                          FORK_CHECK(vx_varlink_server_new(s.put(), 0) == 0);
                          FORK_CHECK(vx_varlink_server_bind_method(s.get(), "test.Echo", Server::echo) == 0);
                          // Serves until the connection is gone.
                          FORK_CHECK(vx_varlink_server_loop_auto(s.get()) == 0);
                          FORK_CHECK(vxtest::read_fd(peer.get()) == std::string(R"({"parameters":{"k":"v"}})") + '\0');

                          // The one listening entry is descriptor 3. It has no address because it
                          // was taken over, not bound by the server.
                          FORK_CHECK(s->sockets && s->sockets->fd == 3 && !s->sockets->address && !s->sockets->next);
                          FORK_CHECK(vx_varlink_server_current_connections(s.get()) == 0);
                          // The descriptor of another name is left alone.
                          FORK_CHECK(fcntl(5, F_GETFD) >= 0);
                          FORK_CHECK(vx_varlink_server_loop_auto(s.get()) == -EBUSY);
                          return "";
                  }),
                  "");
}

TEST(VarlinkServerListen, InvocationKinds) {
        // A passed descriptor gives 1 if the flags allow its kind and -EISCONN if not. With no
        // flag set, neither kind is allowed.
        struct {
                bool listening;
                vx_varlink_invocation_flags flags;
                int result;
        } cases[] = {
                {true, VX_VARLINK_INVOCATION_ALLOW_LISTENING, 1},
                {true, VX_VARLINK_INVOCATION_ALLOW_CONNECTED, -EISCONN},
                {false, VX_VARLINK_INVOCATION_ALLOW_CONNECTED, 1},
                {false, VX_VARLINK_INVOCATION_ALLOW_LISTENING, -EISCONN},
                {false, VX_VARLINK_INVOCATION_ALLOW_LISTENING | VX_VARLINK_INVOCATION_ALLOW_CONNECTED, 1},
                {true, 0, -EISCONN},
        };
        for (auto &c : cases)
                EXPECT_EQ(vxtest::in_fork([&]() -> std::string {
                                  int p[2];
                                  FORK_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0);
                                  // The single descriptor becomes 3.
                                  FORK_CHECK(pass_fds({c.listening ? listening_socket() : p[0]}, "varlink"));
                                  FORK_CHECK(vx_varlink_invocation(c.flags) == c.result);
                                  // No descriptor bears the name "varlink" now, so the answer is 0
                                  // whatever the flags say.
                                  FORK_CHECK(setenv("LISTEN_FDNAMES", "other", 1) == 0);
                                  FORK_CHECK(vx_varlink_invocation(c.flags) == 0);
                                  // The variable wins without a look at the descriptors.
                                  FORK_CHECK(setenv("VEXMORA_VARLINK_LISTEN", "/nowhere", 1) == 0);
                                  // The result is 1 even with no flags, which gave -EISCONN for a
                                  // passed descriptor.
                                  FORK_CHECK(vx_varlink_invocation(0) == 1);
                                  FORK_CHECK(unsetenv("LISTEN_FDS") == 0 && unsetenv("VEXMORA_VARLINK_LISTEN") == 0);
                                  FORK_CHECK(vx_varlink_invocation(VX_VARLINK_INVOCATION_ALLOW_LISTENING) == 0);
                                  return "";
                          }),
                          "")
                        << c.flags;
}

TEST(VarlinkServerListen, AutoListensOnThePathOfTheVariable) {
        vxtest::TempDir dir("vx-varlink-auto");
        // The flags choose the mode of the socket file: 0600 if just root or the own uid may
        // connect, otherwise 0666. ACCOUNT_UID counts but excludes nobody, so its file is open to
        // all.
        struct {
                vx_varlink_server_flags flags;
                mode_t mode;
        } cases[] = {
                {0, 0666},
                {VX_VARLINK_SERVER_ROOT_ONLY, 0600},
                {VX_VARLINK_SERVER_MYSELF_ONLY, 0600},
                {VX_VARLINK_SERVER_ACCOUNT_UID, 0666},
        };
        for (auto &c : cases)
                vxtest::run_in_child([&] {
                        // The flag value in the name gives each case a path of its own, as socket
                        // files stay behind.
                        std::string path = dir / ("sock" + std::to_string(c.flags));
                        setenv("VEXMORA_VARLINK_LISTEN", path.c_str(), 1);
                        OwnedVarlinkServer s;
                        ASSERT_EQ(vx_varlink_server_new(s.put(), c.flags), 0);
                        EXPECT_EQ(vx_varlink_server_listen_auto(s.get()), 1);
                        EXPECT_EQ(vxtest::lstat_of(path).st_mode, S_IFSOCK | c.mode);
                        ASSERT_NE(s->sockets, nullptr);
                        EXPECT_EQ(s->sockets->address, path);
                });
}

TEST(VarlinkServerListen, AutoServesStandardInputAndOutput) {
        vxtest::run_in_child([] {
                int in[2], out[2];
                ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
                // The test framework reports to standard output, so the real one is saved before
                // the pipe takes its place. The copy is put at 3 or above to keep the standard
                // descriptors free.
                OwnedFd saved_out{fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)};
                ASSERT_EQ(dup2(in[0], STDIN_FILENO), STDIN_FILENO);
                ASSERT_EQ(dup2(out[1], STDOUT_FILENO), STDOUT_FILENO);
                close(in[0]);
                // If this copy of the write end stayed open, reading the replies up to the end of
                // the stream would never finish.
                close(out[1]);
                OwnedFd writer{in[1]}, reader{out[0]};
                std::string call = std::string(R"({"method":"test.Echo","parameters":{"p":true}})") + '\0';
                ASSERT_EQ(write(writer.get(), call.data(), call.size()), static_cast<ssize_t>(call.size()));
                // The end of input after the one call makes the connection close and the loop
                // return.
                writer.reset();

                setenv("VEXMORA_VARLINK_LISTEN", "-", 1);
                // Pipes of our own uid, and we are root: a root-only server takes them.
                OwnedVarlinkServer s;
                ASSERT_EQ(vx_varlink_server_new(s.put(), VX_VARLINK_SERVER_ROOT_ONLY), 0);
                ASSERT_EQ(vx_varlink_server_bind_method(s.get(), "test.Echo", Server::echo), 0);
                int r = vx_varlink_server_loop_auto(s.get());
                struct stat st_in, st_out;
                // Both must be looked at before standard output is restored, or the second fstat()
                // would describe the restored one.
                ASSERT_EQ(fstat(STDIN_FILENO, &st_in), 0);
                ASSERT_EQ(fstat(STDOUT_FILENO, &st_out), 0);
                // Comes before the expectations, so that their failures are reported on the real
                // standard output.
                ASSERT_EQ(dup2(saved_out.get(), STDOUT_FILENO), STDOUT_FILENO);

                EXPECT_EQ(r, 0);
                // Standard input and output now lead nowhere.
                EXPECT_TRUE(S_ISCHR(st_in.st_mode));
                EXPECT_TRUE(S_ISCHR(st_out.st_mode));
                // Reads up to the end of the stream, which comes because no write end of the pipe
                // is left open.
                EXPECT_EQ(vxtest::read_fd(reader.get()), std::string(R"({"parameters":{"p":true}})") + '\0');
        });
}

// ---- Answers ----

// An error reply after a further reply whose descriptors still wait to be written: they go out with
// that reply, not closed.
TEST(VarlinkServerAnswers, AnErrorKeepsTheDescriptorsOfAnEarlierReply) {
        OwnedVarlinkServer s;
        ASSERT_EQ(vx_varlink_server_new(s.put(), 0), 0);
        // Returns without an answer, so the call stays pending and the test itself replies from
        // outside the callback.
        auto hold = [](vx_varlink *, vx_json_variant *, vx_varlink_method_flags, void *) { return 0; };
        ASSERT_EQ(vx_varlink_server_bind_method(s.get(), "test.Hold", hold), 0);
        int p[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        OwnedFd peer{p[1]};
        vx_varlink *v;
        ASSERT_EQ(vx_varlink_server_add_connection(s.get(), p[0], &v), 0);
        // Keeps the link valid for the checks, whatever the server does with its own reference.
        OwnedVarlink hold_ref{vx_varlink_ref(v)};
        std::string call = std::string(R"({"method":"test.Hold","more":true})") + '\0';
        ASSERT_EQ(write(peer.get(), call.data(), call.size()), static_cast<ssize_t>(call.size()));
        // No event loop is attached, so the test takes the steps by hand: reading, parsing and
        // dispatching each need a turn until the call is pending.
        while (v->state != VARLINK_PENDING_METHOD_MORE)
                ASSERT_GE(vx_varlink_process(v), 0);
        ASSERT_EQ(vx_varlink_set_allow_fd_passing_output(v, true), 0);

        // The socket is full: the further reply is formatted, its descriptor waits with it.
        std::string junk(4096, 'j');
        size_t n_junk = 0;
        for (;;) {
                // Written past the connection, directly to its socket. MSG_DONTWAIT makes a full
                // socket fail with EAGAIN where it would otherwise block for good, as nobody is
                // reading yet.
                ssize_t n = send(v->output_fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                        ASSERT_EQ(errno, EAGAIN);
                        break;
                }
                // A send may be cut short, so the bytes are counted as accepted; the count later
                // separates the junk from the replies.
                n_junk += n;
        }
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        // The byte marks the pipe: whoever reads "x" from the received descriptor holds this very
        // pipe.
        ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
        close(pipe_fds[1]);
        // From here on the connection owns the descriptor, so the test doesn't close its read end.
        ASSERT_EQ(vx_varlink_push_fd(v, pipe_fds[0]), 0);
        ASSERT_EQ(vx_varlink_notifyb(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_OBJECT_END), 1);
        // 0 means that no progress was possible, so the reply is still waiting because of the full
        // socket.
        ASSERT_EQ(vx_varlink_process(v), 0);
        ASSERT_EQ(v->n_output_fds, 1u);

        // The negative value is the sent error expressed as an errno, not a failure to send: the
        // link is idle afterwards and the reply does arrive.
        EXPECT_EQ(vx_varlink_error(v, "test.Failed", nullptr), -EBADR);
        EXPECT_EQ(v->n_output_fds, 1u);
        EXPECT_EQ(v->state, VARLINK_IDLE_SERVER);

        // The peer gets both replies, and the descriptor with the first.
        std::string received;
        std::vector<int> fds;
        std::string expected = std::string(R"({"parameters":{},"continues":true})") + '\0' +
                               R"({"error":"test.Failed","parameters":{}})" + '\0';
        // Reading makes room in the socket and processing fills it again, so the two have to
        // alternate until the junk and both replies are through.
        while (received.size() < n_junk + expected.size()) {
                while (vx_varlink_process(v) > 0)
                        ;
                received += vxtest::receive_with_fds(peer.get(), fds);
        }
        EXPECT_EQ(received.substr(n_junk), expected);
        // Exactly one descriptor: neither lost nor sent a second time with the error.
        ASSERT_EQ(fds.size(), 1u);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        EXPECT_EQ(c, 'x');
        close(fds[0]);
        vx_varlink_close(v);
}
