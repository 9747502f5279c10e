// Polkit authorization against a stand-in authority on a private dbus-daemon: what is asked, with
// which arguments, how the answer comes back to a D-Bus or varlink handler that verifies again, and
// what happens when there is no authority or no pidfd of the peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus-client.h"
#include "bus-polkit.h"
#include "event-run.h"
#include "json-text.h"
#include "missing-peer.h"
#include "polkit-authority.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "strv.h"
#include "user-util.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-varlink.h"

namespace {

using Actions = std::vector<std::pair<std::string, std::vector<std::string>>>;

constexpr char object_path[] = "/org/example/Polkit";
constexpr char interface[] = "org.example.Polkit";

// What the client saw of one call. Until on_reply runs, done is false and the rest keeps its
// defaults; an error leaves reply empty and a return leaves error empty.
struct Answer {
        bool done = false;
        std::string error; // empty for a method return
        int error_errno = 0;
        std::string reply;
};

// Sorts the answer into error or return and copies the strings out, since the name and the text
// belong to the message. The errno it stores is positive, unlike the one the varlink side gets.
int on_reply(vx_bus_message *m, void *userdata, vx_bus_error *) {
        Answer *a = static_cast<Answer *>(userdata);
        a->done = true;
        if (const vx_bus_error *e = vx_bus_message_get_error(m)) {
                a->error = e->name;
                a->error_errno = vx_bus_error_get_errno(e);
                return 1;
        }
        const char *s = nullptr;
        EXPECT_GE(vx_bus_message_read(m, "s", &s), 0);
        a->reply = s ?: "";
        return 1;
}

// The arguments the authority printed for one call, as polkit-authority.py prints them.
std::string bus_call_text(const std::string &action, const std::string &details, unsigned flags,
                          const std::string &sender) {
        // The result is compared as exact text, so key order and spacing matter. The details must
        // come already in JSON form without the braces, as in "k1": "v1"; an empty string gives
        // {}.
        return "{\"action\": \"" + action + "\", \"cancellation_id\": \"\", \"details\": {" + details +
               "}, \"flags\": " + std::to_string(flags) + ", \"subject\": [\"system-bus-name\", {\"name\": \"" +
               sender + "\"}]}";
}

// Service and client are two connections in one process on one event loop, so a call between them
// is sent asynchronously and the loop is run until it is answered. The static D-Bus and varlink
// handlers share the fixture's flags_, registry_ and results_: a test sets the flags, makes a
// call, then reads in results_ what each verify returned.
class BusPolkit : public ::testing::Test {
      protected:
        BusPolkit() : dir_("vx-bus-polkit") {}

        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                if (!vxtest::PolkitAuthority::available())
                        VX_SKIP_MISSING_PEER() << "python3 with its D-Bus and GLib modules is not installed";
                // The broker has to run before either connection is made, and both connections
                // join the same loop so that one run serves the two ends.
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
                ASSERT_EQ(vx_event_new(event_.put()), 0);
                service_ = vxtest::connect_to(*broker_);
                client_ = vxtest::connect_to(*broker_);
                ASSERT_EQ(vx_bus_attach_event(service_.get(), event_.get(), 0), 0);
                ASSERT_EQ(vx_bus_attach_event(client_.get(), event_.get(), 0), 0);
                // The fixture goes in as the vtable's userdata, which is how the static method_act
                // reaches flags_, registry_ and results_.
                ASSERT_EQ(vx_bus_add_object_vtable(service_.get(), nullptr, object_path, interface, vtable, this), 0);
        }

        // Drops the registry while the connections, the loop and the authority still exist, ahead
        // of the members' own destruction.
        void TearDown() override { registry_.reset(); }

        // Left to each test, so that a test which does not call it runs on a broker where nobody
        // answers for polkit.
        void start_authority() { authority_ = std::make_unique<vxtest::PolkitAuthority>(broker_->address()); }

        // Gives an empty list when no authority was started, so a test can check for no questions
        // either way.
        std::vector<std::string> authority_calls() {
                return authority_ ? authority_->calls() : std::vector<std::string>{};
        }

        // The service is addressed by its unique name, so it needs no well-known one. The string
        // is borrowed from the connection and must not outlive it.
        const char *service_name() {
                const char *u = nullptr;
                EXPECT_EQ(vx_bus_get_unique_name(service_.get(), &u), 0);
                return u;
        }
        std::string client_name() {
                const char *u = nullptr;
                EXPECT_EQ(vx_bus_get_unique_name(client_.get(), &u), 0);
                return u ?: "";
        }

        // Calls Act with the actions from the client and runs the loop until the answer is back and
        // every query has gone.
        Answer act(const Actions &actions, bool interactive = false) {
                // Builds an array of (action, details) structs, where details is a flat list of
                // keys and values in turn: unit, a stands for the one pair unit=a.
                OwnedBusMessage m;
                EXPECT_EQ(vx_bus_message_new_method_call(client_.get(), m.put(), service_name(), object_path, interface,
                                                         "Act"),
                          0);
                EXPECT_GE(vx_bus_message_open_container(m.get(), 'a', "(sas)"), 0);
                for (const auto &[action, details] : actions) {
                        EXPECT_GE(vx_bus_message_open_container(m.get(), 'r', "sas"), 0);
                        EXPECT_GE(vx_bus_message_append_basic(m.get(), 's', action.c_str()), 0);
                        // With no details the list stays null and is appended as an empty array,
                        // which the authority then prints as {}.
                        OwnedStrv l;
                        for (const auto &d : details)
                                EXPECT_EQ(strv_extend(inout(l), d.c_str()), 0);
                        EXPECT_GE(vx_bus_message_append_strv(m.get(), l.get()), 0);
                        EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
                }
                EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
                // This permission travels with the message, not with flags_. It is what turns the
                // flags the authority sees from 2 into 3.
                EXPECT_GE(vx_bus_message_set_allow_interactive_authorization(m.get(), interactive), 0);
                Answer a;
                // A blocking call would wait for a service that runs on this same thread. The
                // callback writes to a on this stack frame, so the function must not return before
                // a.done is set.
                EXPECT_GE(vx_bus_call_async(client_.get(), nullptr, m.get(), on_reply, &a, 0), 0);
                // The reply alone is not enough: a query may still sit in the registry when it
                // arrives, and the next call of the test would then start with a leftover.
                vxtest::run_event_until(event_.get(), [&] { return a.done && hashmap_isempty(registry_.get()); });
                return a;
        }

        // Runs from the top on each dispatch of the message. When a verify returns 0 the question
        // is out and the handler returns 1, which marks the call handled without a reply; once
        // polkit has answered, the same message is dispatched again and the actions are gone
        // through anew, the earlier ones being answered from the registry. The reply is sent when
        // a pass gets through the whole array.
        static int method_act(vx_bus_message *m, void *userdata, vx_bus_error *error) {
                BusPolkit *t = static_cast<BusPolkit *>(userdata);
                int r = vx_bus_message_enter_container(m, 'a', "(sas)");
                if (r < 0)
                        return r;
                // Entering gives 0 at the end of the array and a negative value on a bad message.
                // The two leave the loop alike and are told apart right after it.
                while ((r = vx_bus_message_enter_container(m, 'r', "sas")) > 0) {
                        const char *action;
                        OwnedStrv details;
                        if ((r = vx_bus_message_read_basic(m, 's', &action)) < 0 ||
                            (r = vx_bus_message_read_strv(m, details.put())) < 0 ||
                            (r = vx_bus_message_exit_container(m)) < 0)
                                return r;
                        r = bus_verify_polkit_async_full(m, action, details.get(), t->good_user_, t->flags_,
                                                         inout(t->registry_), error);
                        // Recorded before the branches below, so refusals and pending questions
                        // show up in results_ as well as grants.
                        t->results_.push_back(r);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return 1; // asked: the call comes again
                }
                if (r < 0)
                        return r;
                return vx_bus_reply_method_return(m, "s", "done");
        }

        // The synchronous check, answered as (result, challenge) or as the error.
        static int method_test(vx_bus_message *m, void *, vx_bus_error *error) {
                // Uses neither registry_ nor results_: the answer is there when the check returns,
                // so the message is dispatched once and the tests see the outcome in the reply
                // alone.
                const char *action;
                if (int r = vx_bus_message_read_basic(m, 's', &action); r < 0)
                        return r;
                // Set when the authority would need the user to authenticate. The result is then 0
                // rather than an error, so test.challenge comes back as "0 challenge" and
                // test.allow as "1".
                bool challenge = false;
                int r = bus_test_polkit(m, action, nullptr, UID_INVALID, &challenge, error);
                if (r < 0)
                        return r;
                return vx_bus_reply_method_return(m, "s",
                                                  (std::to_string(r) + (challenge ? " challenge" : "")).c_str());
        }

        static constexpr vx_bus_vtable vtable[] = {
                vx_bus_vtable_start(0),
                vx_bus_vtable_method("Act", "a(sas)", "s", method_act, VX_BUS_VTABLE_UNPRIVILEGED),
                vx_bus_vtable_method("Test", "s", "s", method_test, VX_BUS_VTABLE_UNPRIVILEGED),
                vx_bus_vtable_end(),
        };

        // Reads a child's answer from a pipe while the loop serves the service.
        struct ChildAnswer {
                // Collected over as many reads as the pipe needs; complete once eof is set.
                std::string text;
                bool eof = false;
        };
        // Takes one chunk per wakeup and leaves the rest for the next, so the loop can serve the
        // service in between.
        static int on_child_output(vx_event_source *s, int fd, uint32_t, void *userdata) {
                auto *a = static_cast<ChildAnswer *>(userdata);
                char buf[512];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0)
                        a->text.append(buf, static_cast<size_t>(n));
                else {
                        // End of file and a read error both finish the answer. The source is
                        // switched off too, because a pipe whose writer has gone stays ready and
                        // would wake the loop again and again.
                        a->eof = true;
                        (void) vx_event_source_set_enabled(s, VX_EVENT_OFF);
                }
                return 0;
        }

        // Calls method of the service from a connection of uid 65534 in a child, the arguments
        // appended by append; "error <name>" or the reply.
        std::string call_as_nobody(const char *method, const std::function<int(vx_bus_message *)> &append) {
                // The child gives up root before it connects, so the directory the broker was set
                // up in has to be open to other users.
                EXPECT_EQ(chmod(dir_.path().c_str(), 0755), 0);
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                // Copied before the fork, so the child works from plain strings and opens a
                // connection of its own.
                std::string address = broker_->address(), destination = service_name();
                pid_t pid = fork();
                if (pid == 0) {
                        // Stays in place if any step of the chain below fails, so the test shows
                        // this text instead of waiting for an answer that never comes.
                        std::string out = "setup failed";
                        vx_bus *b = nullptr;
                        vx_bus_message *m = nullptr, *reply = nullptr;
                        vx_bus_error e = {};
                        // The order is forced: once the uid is no longer root the process may not
                        // change its groups, so those go first. The connection is opened after the
                        // drop, so that the bus sees uid 65534 as the caller.
                        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                            setresuid(65534, 65534, 65534) == 0 && vx_bus_new(&b) == 0 &&
                            vx_bus_set_address(b, address.c_str()) >= 0 && vx_bus_set_bus_client(b, 1) == 0 &&
                            vx_bus_start(b) >= 0 &&
                            vx_bus_message_new_method_call(b, &m, destination.c_str(), object_path, interface,
                                                           method) == 0 &&
                            append(m) >= 0) {
                                // Blocking is fine in the child, since the parent's loop serves
                                // the call meanwhile. A null error name is printed as a question
                                // mark.
                                if (vx_bus_call(b, m, 0, &e, &reply) < 0)
                                        out = std::string("error ") + (e.name ?: "?");
                                else {
                                        const char *s = "";
                                        (void) vx_bus_message_read(reply, "s", &s);
                                        out = s;
                                }
                        }
                        (void) !write(p[1], out.data(), out.size());
                        // Ends the child here. Falling through would run the rest of the test a
                        // second time in the forked copy.
                        vxtest::exit_child(0);
                }
                // The parent's own copy of the write end would keep the pipe open, and the end of
                // file awaited below would never come.
                close(p[1]);
                OwnedFd rd{p[0]};
                ChildAnswer a;
                OwnedEventSource io;
                EXPECT_EQ(vx_event_add_io(event_.get(), io.put(), rd.get(), EPOLLIN, on_child_output, &a), 0);
                // Runs the loop rather than reading directly, because the child's call is answered
                // by the service in this process.
                vxtest::run_event_until(event_.get(), [&] { return a.eof; });
                int status;
                // The child has closed its end by now, so this wait is short, and it leaves no
                // zombie behind.
                EXPECT_EQ(waitpid(pid, &status, 0), pid);
                // As in act, the reply can be back before the query has left the registry, so the
                // next call waits for it to empty.
                vxtest::run_event_until(event_.get(), [&] { return hashmap_isempty(registry_.get()); });
                return a.text;
        }
        // Test takes a single action string, so the message needs no containers.
        std::string test_as_nobody(const char *action) {
                return call_as_nobody("Test", [&](vx_bus_message *m) { return vx_bus_message_append(m, "s", action); });
        }

        // The varlink side: a server with io.example.Act whose handler verifies the "action" of its
        // parameters, and a client calling it over a socket pair.
        struct VarlinkAnswer {
                // Set by varlink_on_reply. An empty error means the call succeeded.
                bool done = false;
                std::string error;
                int error_errno = 0;
        };
        // Works in two passes like method_act: 0 leaves the call unanswered and the method runs
        // again when polkit has replied. A negative result is returned to the varlink server,
        // which answers with an error of its own if the verify has not sent one.
        static int varlink_method_act(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags,
                                      void *userdata) {
                BusPolkit *t = static_cast<BusPolkit *>(userdata);
                const char *action = vx_json_variant_string(vx_json_variant_by_key(parameters, "action"));
                // A varlink link has no bus of its own, so the connection for reaching polkit is
                // passed along with it.
                int r = varlink_verify_polkit_async_full(link, t->varlink_bus_, action, nullptr, UID_INVALID, t->flags_,
                                                         inout(t->registry_));
                t->results_.push_back(r);
                if (r <= 0)
                        return r;
                // Asked after the grant, first for the details just verified and then for unit=a,
                // which nobody asked about. The expected pair is therefore 1, 0.
                t->has_action_.push_back(varlink_has_polkit_action(link, action, nullptr, inout(t->registry_)));
                t->has_action_.push_back(
                        varlink_has_polkit_action(link, action, STRV_MAKE("unit", "a"), inout(t->registry_)));
                return vx_varlink_reply(link, nullptr);
        }
        static int varlink_on_reply(vx_varlink *, vx_json_variant *parameters, const char *error_id,
                                    vx_varlink_reply_flags, void *userdata) {
                auto *a = static_cast<VarlinkAnswer *>(userdata);
                a->done = true;
                a->error = error_id ?: "";
                // This gives a negative errno, where the D-Bus side gives a positive one. The case
                // tables follow suit: -EACCES for varlink, EACCES for D-Bus.
                a->error_errno = vx_varlink_error_to_errno(error_id, parameters);
                return 0;
        }
        // Takes the loop and the bus as arguments instead of using the members, so that a forked
        // child can pass its own. The parameters are JSON text and must hold an "action".
        VarlinkAnswer varlink_act(vx_event *e, vx_bus *bus, const char *parameters) {
                varlink_bus_ = bus;
                OwnedVarlinkServer server;
                // With this flag a connection takes over the server's userdata, so the handler
                // receives the fixture set on the next line.
                EXPECT_EQ(vx_varlink_server_new(server.put(), VX_VARLINK_SERVER_INHERIT_USERDATA), 0);
                vx_varlink_server_set_userdata(server.get(), this);
                EXPECT_EQ(vx_varlink_server_bind_method(server.get(), "io.example.Act", varlink_method_act), 0);
                EXPECT_EQ(vx_varlink_server_attach_event(server.get(), e, 0), 0);
                int s[2];
                // Both ends belong to this process, so the server sees our own pid and uid as its
                // peer. The expected subject in varlink_call_text and the check that skips the
                // question for our own user rest on this.
                EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
                EXPECT_EQ(vx_varlink_server_add_connection(server.get(), s[0], nullptr), 0);
                OwnedVarlink client;
                EXPECT_EQ(vx_varlink_connect_fd(client.put(), s[1]), 0);
                EXPECT_EQ(vx_varlink_attach_event(client.get(), e, 0), 0);
                // Lives on this stack frame while the client holds a pointer to it; the loop below
                // runs until the reply has been written here.
                VarlinkAnswer a;
                vx_varlink_set_userdata(client.get(), &a);
                EXPECT_EQ(vx_varlink_bind_reply(client.get(), varlink_on_reply), 0);
                EXPECT_GE(vx_varlink_invoke(client.get(), "io.example.Act", vxtest::json_parse(parameters).get()), 0);
                vxtest::run_event_until(e, [&] { return a.done && hashmap_isempty(registry_.get()); });
                // The server lets its end go once it sees ours closed.
                EXPECT_GE(vx_varlink_close(client.get()), 0);
                // The server object goes out of scope on return, so its connection is first given
                // time to close.
                vxtest::run_event_until(e, [&] { return vx_varlink_server_current_connections(server.get()) == 0; });
                return a;
        }

        // The order of these members matters, as they are destroyed from the bottom up: the
        // registry goes before the connections, those before the loop, then the authority, the
        // broker and last the directory.
        vxtest::TempDir dir_;
        std::unique_ptr<vxtest::DbusBroker> broker_;
        std::unique_ptr<vxtest::PolkitAuthority> authority_;
        OwnedEvent event_;
        OwnedBus service_, client_;
        // Holds the queries under way and the answers already given, shared by the D-Bus and
        // varlink handlers. An empty registry is the sign that a call is wholly finished.
        OwnedHashmap registry_;
        // Read by the handlers at each dispatch, so a test sets it before making the call.
        PolkitFlags flags_ = PolkitFlags{};
        uid_t good_user_ = UID_INVALID;
        // Both grow across calls. A test that makes several and compares them one by one clears
        // them in between.
        std::vector<int> results_, has_action_;
        vx_bus *varlink_bus_ = nullptr;
};

TEST_F(BusPolkit, PrivilegedOrGoodUserAllowedWithoutAsking) {
        // The authority runs although no question is expected, and the action is one it would
        // deny. A question asked by mistake would show both as a refusal and in its list of calls.
        start_authority();
        // We are root: privileged without a question.
        Answer a = act({{"test.deny", {}}});
        EXPECT_EQ(a.reply, "done");
        // A single entry means the handler ran once: a question would have put a 0 before the
        // final result.
        EXPECT_EQ(results_, std::vector<int>{1});

        // The good user is allowed before anything else, even when polkit would be asked always.
        results_.clear();
        flags_ = POLKIT_ALWAYS_QUERY;
        // The client runs under this uid, so it matches the good user.
        good_user_ = getuid();
        a = act({{"test.deny", {}}});
        EXPECT_EQ(a.reply, "done");
        EXPECT_EQ(results_, std::vector<int>{1});
        EXPECT_TRUE(authority_calls().empty());
}

TEST_F(BusPolkit, AnswerComesBackToTheCallDispatchedAgain) {
        start_authority();
        // The tests run as root, which would be allowed without a question; this flag makes polkit
        // decide all the same.
        flags_ = POLKIT_ALWAYS_QUERY;
        const struct {
                const char *action;
                int second; // what the verify of the dispatched-again call returns
                const char *error;
                int error_errno;
        } cases[] = {
                {"test.allow", 1, "", 0},
                {"test.deny", -EACCES, "org.freedesktop.DBus.Error.AccessDenied", EACCES},
                {"test.not-authorized", -EACCES, "org.freedesktop.DBus.Error.AccessDenied", EACCES},
                {"test.challenge", -EACCES, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", EACCES},
                {"test.strange", -EIO, "org.example.Strange", EIO},
        };
        // The last case shows an error name that maps to no errno of its own: the caller still
        // gets the name as it was, while the verify and the errno fall back to EIO.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.action);
                results_.clear();
                size_t before = authority_calls().size();
                Answer a = act({{c.action, {"k1", "v1", "k2"}}});
                // The 0 is the first dispatch, which sends the question; the second value comes
                // from the dispatch after the answer.
                EXPECT_EQ(results_, (std::vector<int>{0, c.second}));
                EXPECT_EQ(a.error, c.error);
                EXPECT_EQ(a.error_errno, c.error_errno);
                EXPECT_EQ(a.reply, c.second > 0 ? "done" : "");
                std::vector<std::string> calls = authority_calls();
                // One new question for two verifies: the second dispatch used the stored answer
                // and did not ask again.
                ASSERT_EQ(calls.size(), before + 1);
                // A dangling key is dropped; only the two low flag bits reach polkit.
                EXPECT_EQ(calls.back(), bus_call_text(c.action, "\"k1\": \"v1\"", 2, client_name()));
        }
}

TEST_F(BusPolkit, InteractiveCallerLetsPolkitAsk) {
        start_authority();
        // Two further flags are added that matter on this side alone, to show that they are not
        // passed on: the authority must see 3, which is 2 for the forced query and 1 for the
        // interactive caller.
        flags_ = POLKIT_ALWAYS_QUERY | POLKIT_DONT_REPLY | POLKIT_DEFAULT_ALLOW;
        Answer a = act({{"test.allow", {}}}, true);
        EXPECT_EQ(a.reply, "done");
        std::vector<std::string> calls = authority_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], bus_call_text("test.allow", "", 3, client_name()));
}

TEST_F(BusPolkit, OtherDetailsAskAgainOnTheSameCall) {
        start_authority();
        flags_ = POLKIT_ALWAYS_QUERY;
        // The same action twice with different details, so a grant for unit=a must not cover
        // unit=b.
        Answer a = act({{"test.allow", {"unit", "a"}}, {"test.allow", {"unit", "b"}}});
        EXPECT_EQ(a.reply, "done");
        // Asked, granted, asked for the other details, then both answered from what was granted.
        EXPECT_EQ(results_, (std::vector<int>{0, 1, 0, 1, 1}));
        std::vector<std::string> calls = authority_calls();
        // Five verifies but two questions: a grant already held is reused when the message is
        // dispatched again.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1], bus_call_text("test.allow", "\"unit\": \"b\"", 2, client_name()));
}

TEST_F(BusPolkit, AbsentAuthorityDeniesUnlessDefaultAllow) {
        // No authority is started here. The first round has no extra flag and is denied; the
        // second has POLKIT_DEFAULT_ALLOW and gets through.
        for (PolkitFlags extra : {PolkitFlags{}, POLKIT_DEFAULT_ALLOW}) {
                SCOPED_TRACE(extra);
                results_.clear();
                flags_ = POLKIT_ALWAYS_QUERY | extra;
                Answer a = act({{"test.allow", {}}});
                int second = extra ? 1 : -EACCES;
                // The first result is 0 even without an authority, because the question is sent
                // before its failure is known. The flag takes effect on the second dispatch.
                EXPECT_EQ(results_, (std::vector<int>{0, second}));
                EXPECT_EQ(a.error_errno, extra ? 0 : EACCES);
        }
}

TEST_F(BusPolkit, AnotherUserIsAskedFor) {
        start_authority();
        // Not privileged: polkit decides, without POLKIT_ALWAYS_QUERY.
        EXPECT_EQ(call_as_nobody(
                          "Act",
                          [](vx_bus_message *m) { return vx_bus_message_append(m, "a(sas)", 1, "test.allow", 0); }),
                  "done");
        // Act records what its verifies return, while the Test calls below leave results_ alone.
        // The 0 shows that uid 65534 was not let through as privileged.
        EXPECT_EQ(results_, (std::vector<int>{0, 1}));
        EXPECT_EQ(test_as_nobody("test.allow"), "1");
        EXPECT_EQ(test_as_nobody("test.challenge"), "0 challenge");
        EXPECT_EQ(test_as_nobody("test.deny"), "error org.freedesktop.DBus.Error.AccessDenied");
        // One question from Act and one from each of the three Test calls.
        EXPECT_EQ(authority_calls().size(), 4u);
}

TEST_F(BusPolkit, SynchronousCheckWithoutAuthorityDenies) {
        // The caller is not root, so the check has to ask, and with nobody to answer it ends in a
        // refusal instead of a grant.
        EXPECT_EQ(test_as_nobody("test.allow"), "error org.freedesktop.DBus.Error.AccessDenied");
}

// The arguments of a call for a varlink peer: the process by its pidfd, and its uid.
std::string varlink_call_text(const std::string &action, unsigned flags) {
        // The authority prints a pidfd as the pid it refers to, which can be compared where a
        // descriptor number could not. Pid and uid are our own, as the socket pair is made in this
        // process.
        return "{\"action\": \"" + action +
               "\", \"cancellation_id\": \"\", \"details\": {}, \"flags\": " + std::to_string(flags) +
               ", \"subject\": [\"unix-process\", {\"pidfd\": {\"pid\": " + std::to_string(getpid()) +
               "}, \"uid\": " + std::to_string(getuid()) + "}]}";
}

TEST_F(BusPolkit, VarlinkCallsAreAnsweredFromPolkit) {
        start_authority();
        const struct {
                const char *parameters;
                PolkitFlags flags;
                int second;
                const char *error;
                int error_errno;
                // Becomes 3 when the parameters carry allowInteractiveAuthentication as a JSON
                // true. The string "yes" in the last case is no boolean and does not count, so 2
                // is sent.
                unsigned sent_flags;
        } cases[] = {
                {R"({"action":"test.allow"})", POLKIT_ALWAYS_QUERY, 1, "", 0, 2},
                {R"({"action":"test.deny"})", POLKIT_ALWAYS_QUERY, -EACCES, "org.varlink.service.PermissionDenied",
                 -EACCES, 2},
                {R"({"action":"test.challenge"})", POLKIT_ALWAYS_QUERY, -EACCES,
                 "io.vexmora.InteractiveAuthenticationRequired", -EACCES, 2},
                // The handler's own error answers when the verify does not.
                {R"({"action":"test.challenge"})", POLKIT_ALWAYS_QUERY | POLKIT_DONT_REPLY, -EACCES,
                 "io.vexmora.System", -EACCES, 2},
                {R"({"action":"test.allow","allowInteractiveAuthentication":true})", POLKIT_ALWAYS_QUERY, 1, "", 0, 3},
                {R"({"action":"test.allow","allowInteractiveAuthentication":"yes"})", POLKIT_ALWAYS_QUERY, 1, "", 0, 2},
        };
        // Each round makes a new server and client, so a grant from an earlier case cannot carry
        // over and exactly one question is expected each time.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.parameters);
                results_.clear();
                has_action_.clear();
                flags_ = c.flags;
                size_t before = authority_calls().size();
                // The service's connection doubles as the bus for reaching polkit, since it is
                // already attached to this loop.
                VarlinkAnswer a = varlink_act(event_.get(), service_.get(), c.parameters);
                EXPECT_EQ(results_, (std::vector<int>{0, c.second}));
                EXPECT_EQ(a.error, c.error);
                EXPECT_EQ(a.error_errno, c.error_errno);
                // Granted on this connection for these details only.
                EXPECT_EQ(has_action_, c.second > 0 ? (std::vector<int>{1, 0}) : std::vector<int>{});
                std::vector<std::string> calls = authority_calls();
                ASSERT_EQ(calls.size(), before + 1);
                // The formatted value is a JSON string with its quotes, so the first and last
                // characters are cut off below: "test.allow" in quotes becomes the bare name. The
                // parsed object is a temporary that lives to the end of this statement, long
                // enough for the member looked up in it.
                std::string action =
                        vxtest::json_format(vx_json_variant_by_key(vxtest::json_parse(c.parameters).get(), "action"));
                EXPECT_EQ(calls.back(), varlink_call_text(action.substr(1, action.size() - 2), c.sent_flags));
        }
}

TEST_F(BusPolkit, VarlinkPeerOfOurOwnNeedsNoQuestion) {
        start_authority();
        // flags_ is left at zero, so the peer's uid alone decides. The action is one that would be
        // denied, which makes a stray question visible.
        VarlinkAnswer a = varlink_act(event_.get(), service_.get(), R"({"action":"test.deny"})");
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(results_, std::vector<int>{1});
        EXPECT_TRUE(authority_calls().empty());
}

TEST_F(BusPolkit, VarlinkPeerWithoutPidfdIsRefused) {
        start_authority();
        flags_ = POLKIT_ALWAYS_QUERY;
        std::string address = broker_->address();
        // A seccomp filter cannot be taken off again, so it is installed in a child. It matches on
        // the option name, argument 2 of getsockopt counting from 0, so that other socket options
        // keep working.
        vxtest::run_in_child([&] {
                // As on a kernel that cannot name the peer by a pidfd: a pid alone could be reused.
                ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_getsockopt,
                                                           .error = ENOPROTOOPT,
                                                           .arg = 2,
                                                           .mask = UINT64_MAX,
                                                           .value = SO_PEERPIDFD}}),
                          0);
                // The child makes its own loop and connection after the fork instead of sharing
                // those of the parent.
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                OwnedBus bus = vxtest::connect_to(*broker_);
                ASSERT_EQ(vx_bus_attach_event(bus.get(), e.get(), 0), 0);
                VarlinkAnswer a = varlink_act(e.get(), bus.get(), R"({"action":"test.allow"})");
                // Checked inside the child, as its results_ is a copy the parent never sees. A
                // lone -EPERM, with no 0 before it, means the refusal came before any question was
                // sent.
                EXPECT_EQ(results_, std::vector<int>{-EPERM});
                EXPECT_EQ(a.error_errno, -EPERM);
        });
        // Asked from the parent, whose authority would have recorded a question sent by the child.
        EXPECT_TRUE(authority_calls().empty());
}

} // namespace
