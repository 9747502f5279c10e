// Tests of the varlink helpers: logged calls of our client against our own server (running on a thread
// of its own), answers for sets of connections, the peer as a process reference, and the GetInfo
// strings of the system's servers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "json-text.h"
#include "poisoned.h"
#include "set.h"
#include "varlink-internal.h"
#include "varlink-util.h"

using vxtest::json_format;

namespace {

int echo(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        return vx_varlink_reply(link, parameters);
}

int fail(vx_varlink *, vx_json_variant *, vx_varlink_method_flags, void *) {
        return -ENOENT;
}

int quit(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *) {
        return vx_event_exit(vx_varlink_server_get_event(vx_varlink_get_server(link)), 0);
}

// A server made by varlink_server_new(), serving on a thread until a client calls test.Quit.
struct ThreadServer {
        vx_event *e = nullptr;
        OwnedVarlinkServer s;
        std::string address = "@vx-test-varlink-util-" + std::to_string(getpid());
        std::thread loop;

        ThreadServer() {
                EXPECT_EQ(vx_event_new(&e), 0);
                EXPECT_EQ(varlink_server_new(s.put(), 0, this), 0);
                EXPECT_EQ(vx_varlink_server_get_userdata(s.get()), this);
                EXPECT_EQ(vx_varlink_server_bind_method_many_internal(s.get(), "test.Echo", echo, "test.Fail", fail,
                                                                      "test.Quit", quit, nullptr),
                          0);
                EXPECT_EQ(vx_varlink_server_listen_address(s.get(), address.c_str(), 0600), 0);
                EXPECT_EQ(vx_varlink_server_attach_event(s.get(), e, 0), 0);
                // From here on the thread alone uses the loop and the server.
                loop = std::thread([e = e] { EXPECT_EQ(vx_event_loop(e), 0); });
        }

        ~ThreadServer() {
                OwnedVarlink v = connect();
                EXPECT_EQ(vx_varlink_send(v.get(), "test.Quit", nullptr), 0);
                EXPECT_GE(vx_varlink_flush(v.get()), 0);
                loop.join();
                s.reset();
                vx_event_unref(e);
        }

        OwnedVarlink connect() {
                OwnedVarlink v;
                EXPECT_EQ(vx_varlink_connect_address(v.put(), address.c_str()), 0);
                return v;
        }
};

} // namespace

TEST(VarlinkUtil, LoggedCallsAgainstOurOwnServer) {
        ThreadServer t;
        OwnedVarlink v = t.connect();
        ASSERT_TRUE(v);

        vx_json_variant *reply = nullptr;
        ASSERT_EQ(varlink_callb_and_log(v.get(), "test.Echo", &reply, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR,
                                        "n", VX_JSON_BUILD_INTEGER, INT64_C(4), VX_JSON_BUILD_OBJECT_END),
                  0);
        EXPECT_EQ(json_format(reply), R"({"n":4})");

        // Error replies become their errno; the reply pointer is left alone.
        vx_json_variant *untouched = vxtest::sentinel<vx_json_variant>;
        EXPECT_EQ(varlink_call_and_log(v.get(), "test.Fail", nullptr, &untouched), -ENOENT);
        EXPECT_EQ(varlink_call_and_log(v.get(), "test.Missing", nullptr, &untouched), -ENXIO);
        EXPECT_EQ(untouched, vxtest::sentinel<vx_json_variant>);
        EXPECT_EQ(varlink_call_and_log(v.get(), "test.Echo", nullptr, nullptr), 0);

        // A build that fails sends nothing.
        EXPECT_EQ(varlink_callb_and_log(v.get(), "test.Echo", &reply, VX_JSON_BUILD_OBJECT_END), -EINVAL);
        EXPECT_EQ(varlink_call_and_log(nullptr, "test.Echo", nullptr, nullptr), -EINVAL);

        // The standard information of the system's servers.
        ASSERT_EQ(varlink_call_and_log(v.get(), "org.varlink.service.GetInfo", nullptr, &reply), 0);
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(reply, "vendor")), "The vexmora Project");
        EXPECT_EQ(vx_json_variant_string(vx_json_variant_by_key(reply, "product")),
                  std::string("vexmora (") + program_invocation_short_name + ")");
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(reply, "version")), PROJECT_VERSION_FULL);
        EXPECT_TRUE(std::string(vx_json_variant_string(vx_json_variant_by_key(reply, "url"))).starts_with("https://"));

        // A connection that goes away mid-call.
        v.reset();
}

namespace {

// Server connections over socket pairs, each holding a call that waits for its answer.
struct HeldCalls {
        OwnedVarlinkServer s;
        std::vector<OwnedFd> peers;
        std::vector<OwnedVarlink> links;
        Set *set = nullptr;

        static int hold(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *userdata) {
                auto t = static_cast<HeldCalls *>(userdata);
                t->links.emplace_back(vx_varlink_ref(link));
                EXPECT_GE(set_ensure_put(&t->set, nullptr, link), 0);
                return 0;
        }

        explicit HeldCalls(size_t n) {
                EXPECT_EQ(vx_varlink_server_new(s.put(), VX_VARLINK_SERVER_INHERIT_USERDATA), 0);
                vx_varlink_server_set_userdata(s.get(), this);
                EXPECT_EQ(vx_varlink_server_bind_method(s.get(), "test.Hold", hold), 0);
                for (size_t i = 0; i < n; i++) {
                        int p[2];
                        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
                        peers.emplace_back(p[1]);
                        vx_varlink *v;
                        EXPECT_EQ(vx_varlink_server_add_connection(s.get(), p[0], &v), 0);
                        std::string call = std::string(R"({"method":"test.Hold"})") + '\0';
                        EXPECT_EQ(write(p[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
                        while (v->state != VARLINK_PENDING_METHOD)
                                EXPECT_GE(vx_varlink_process(v), 0);
                }
        }

        ~HeldCalls() {
                for (auto &v : links)
                        vx_varlink_close(v.get());
                set_free(set);
        }

        // What the peer of connection i has been sent.
        std::string sent(size_t i) {
                while (vx_varlink_process(links[i].get()) > 0)
                        ;
                (void) fd_nonblock(peers[i].get(), true);
                char buf[1024];
                ssize_t n = read(peers[i].get(), buf, sizeof(buf));
                return n > 0 ? std::string(buf, n) : "";
        }
};

} // namespace

TEST(VarlinkUtil, ManyConnectionsAreAllAnswered) {
        EXPECT_EQ(varlink_many_reply(nullptr, nullptr), 0);
        EXPECT_EQ(varlink_many_notifyb(nullptr, VX_JSON_BUILD_OBJECT_END), 0);

        {
                HeldCalls t(3);
                // The second connection is gone; the third is still answered.
                vx_varlink_close(t.links[1].get());
                OwnedJsonVariant p = vxtest::json_parse(R"({"done":true})");
                EXPECT_EQ(varlink_many_reply(t.set, p.get()), -ENOTCONN);
                EXPECT_EQ(t.sent(0), std::string(R"({"parameters":{"done":true}})") + '\0');
                EXPECT_EQ(t.sent(2), std::string(R"({"parameters":{"done":true}})") + '\0');
        }
        {
                // Calls without "more" cannot take further replies: each gets ExpectedMore.
                HeldCalls t(2);
                EXPECT_EQ(varlink_many_notifyb(t.set, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_OBJECT_END), -EBADE);
                for (size_t i = 0; i < 2; i++)
                        EXPECT_EQ(t.sent(i),
                                  std::string(R"({"error":"org.varlink.service.ExpectedMore","parameters":{}})") +
                                          '\0');
        }
        {
                // An error answers every call; its result is the error's errno.
                HeldCalls t(2);
                EXPECT_EQ(varlink_many_error(t.set, "org.varlink.service.PermissionDenied", nullptr), -EACCES);
                for (size_t i = 0; i < 2; i++)
                        EXPECT_EQ(t.sent(i),
                                  std::string(R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})") +
                                          '\0');
        }
}

TEST(VarlinkUtil, PeerAsProcessReference) {
        HeldCalls t(1);
        PidRef p = PIDREF_NULL;
        EXPECT_EQ(varlink_get_peer_pidref(t.links[0].get(), &p), 1);
        EXPECT_EQ(p.pid, getpid());
        EXPECT_GE(p.fd, 0);
        pidref_done(&p);

        // Over two descriptors there is no peer to ask.
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        OwnedFd a{in[1]}, b{out[0]};
        vx_varlink *v;
        ASSERT_EQ(vx_varlink_server_add_connection_pair(t.s.get(), in[0], out[1], nullptr, &v), 0);
        EXPECT_EQ(varlink_get_peer_pidref(v, &p), -EBADF);
        EXPECT_EQ(varlink_get_peer_pidref(nullptr, &p), -EINVAL);
        vx_varlink_close(v);
}
