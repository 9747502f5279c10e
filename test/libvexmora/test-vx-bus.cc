// The connection object and its addresses: settings and queries, fork detection, the thread's
// defaults, the address grammar of every transport, the standard addresses, and connecting through
// a list, into another process's namespaces, and to a private dbus-daemon.
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"
#include "vx-bus-private.h"

namespace {

// Runs body in a forked child (it may change the environment); body returns the number of the step
// that failed, or 0.
void in_child(const std::function<int()> &body) {
        // The comparison happens inside the child, so a failing step's number is printed as the
        // actual value against the expected 0.
        vxtest::run_in_child([&] { EXPECT_EQ(body(), 0) << "step that failed"; });
}

// Uses EXPECT because gtest's fatal assertions leave with a bare return, which does not compile in
// a function that returns a value. A failed creation is therefore recorded and the test goes on
// with whatever the handle holds.
OwnedBus new_bus() {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        return b;
}

TEST(VxBus, NullAndReservedHandles) {
        // Teardown calls and state queries accept a null handle as a connection that is not there,
        // while a setter treats it as a bad argument.
        EXPECT_EQ(vx_bus_unref(nullptr), nullptr);
        vx_bus_close(nullptr);
        EXPECT_EQ(vx_bus_is_open(nullptr), 0);
        EXPECT_EQ(vx_bus_is_ready(nullptr), 0);
        EXPECT_EQ(vx_bus_set_description(nullptr, "x"), -EINVAL);
        // No default user bus exists on this thread.
        EXPECT_EQ(vx_bus_set_description(VX_BUS_DEFAULT_USER, "x"), -ENOPKG);
        // This call returns a pointer and has no room for an error code, so a missing default
        // connection comes back as nullptr where the setter above gives -ENOPKG.
        EXPECT_EQ(vx_bus_get_event(VX_BUS_DEFAULT_USER), nullptr);

        // A connection that was created but never started counts as not open: the query gives 0,
        // not an error, and asking for its descriptor gives -ENOTCONN.
        OwnedBus b = new_bus();
        EXPECT_EQ(vx_bus_try_close(b.get()), -EOPNOTSUPP);
        EXPECT_EQ(vx_bus_is_open(b.get()), 0);
        EXPECT_EQ(vx_bus_get_fd(b.get()), -ENOTCONN);
}

TEST(VxBus, ForkedChildIsRefused) {
        OwnedBus b = new_bus();
        // The connection is created before the fork, so the child works on its own copy of the
        // parent's object. The steps inside check that the copy is refused and left unchanged.
        in_child([&] {
                vx_bus *p = b.get();
                if (vx_bus_ref(p) != nullptr)
                        return 1;
                vx_bus_unref(p);
                vx_bus_close(p);
                // The fields are read directly because the public calls answer -ECHILD here. The
                // count is still the 1 from creation, so the unref dropped nothing, and the state
                // shows that the close did nothing either.
                if (p->n_ref != 1 || p->state != BUS_UNSET)
                        return 2;
                if (vx_bus_set_address(p, "unix:path=/x") != -ECHILD || vx_bus_start(p) != -ECHILD ||
                    vx_bus_is_open(p) != -ECHILD || vx_bus_try_close(p) != -ECHILD)
                        return 3;
                return 0;
        });
}

TEST(VxBus, SettingsNeedAnUnstartedConnection) {
        OwnedBus b = new_bus();
        // The state is forced by hand, which avoids needing a real peer to get the connection past
        // its unset state.
        b.get()->state = BUS_OPENING;
        char *argv[] = {const_cast<char *>("x"), nullptr};
        // The calls run while this array is being initialised, in the order written, all against
        // the same opening connection. The loop afterwards just compares the stored results, so a
        // failure is reported under the setting's name.
        const std::pair<const char *, int> results[] = {
                {"address", vx_bus_set_address(b.get(), "unix:path=/x")},
                {"fd", vx_bus_set_fd(b.get(), 0, 1)},
                {"exec", vx_bus_set_exec(b.get(), "/bin/true", argv)},
                {"bus client", vx_bus_set_bus_client(b.get(), 1)},
                {"monitor", vx_bus_set_monitor(b.get(), 1)},
                {"fds", vx_bus_negotiate_fds(b.get(), 0)},
                {"server", vx_bus_set_server(b.get(), 0, VX_ID128_NULL)},
                {"anonymous", vx_bus_set_anonymous(b.get(), 1)},
                {"trusted", vx_bus_set_trusted(b.get(), 1)},
                {"description", vx_bus_set_description(b.get(), "d")},
                {"watch bind", vx_bus_set_watch_bind(b.get(), 1)},
                {"connected signal", vx_bus_set_connected_signal(b.get(), 1)},
        };
        for (auto [name, r] : results)
                EXPECT_EQ(r, -EPERM) << name;
        // These work in any open state.
        EXPECT_EQ(vx_bus_negotiate_timestamp(b.get(), 1), 0);
        EXPECT_EQ(vx_bus_set_close_on_exit(b.get(), 0), 0);
        EXPECT_EQ(vx_bus_get_close_on_exit(b.get()), 0);
        // Closing is what ends the freedom to negotiate: the timestamp call accepted above while
        // opening is now refused, and so is the one for credentials.
        b.get()->state = BUS_CLOSED;
        EXPECT_EQ(vx_bus_negotiate_timestamp(b.get(), 1), -EPERM);
        EXPECT_EQ(vx_bus_negotiate_creds(b.get(), 1, 1), -EPERM);
}

TEST(VxBus, SettingArguments) {
        OwnedBus b = new_bus();
        EXPECT_EQ(vx_bus_set_fd(b.get(), -1, 1), -EBADF);
        EXPECT_EQ(vx_bus_set_fd(b.get(), 0, -1), -EBADF);
        EXPECT_EQ(vx_bus_set_address(b.get(), nullptr), -EINVAL);
        // An argument vector holding nothing but its terminator has no argv[0], and it is refused
        // even though the program path is valid.
        char *empty[] = {nullptr};
        EXPECT_EQ(vx_bus_set_exec(b.get(), "/bin/true", empty), -EINVAL);
        // One non-zero byte is enough to make this a non-null id. Combined with a server flag of 0
        // it is refused, while the previous test passes the null id with the same flag.
        vx_id128_t id = {{1}};
        EXPECT_EQ(vx_bus_set_server(b.get(), 0, id), -EINVAL);

        // 0x800000000 is bit 35, one above the highest bit of 0x7ffffffff, which covers bits 0 to
        // 34. A mask with a bit outside that range is refused even when the call would switch it
        // off.
        EXPECT_EQ(vx_bus_negotiate_creds(b.get(), 0, UINT64_C(0x800000000)), -EINVAL);
        EXPECT_EQ(vx_bus_negotiate_creds(b.get(), 1, UINT64_C(0x7ffffffff)), 0);
        // Switching off the whole accepted range does not empty the mask. 0x180000000 remains,
        // which is bits 31 and 32, so those two stay requested whatever the caller asks for.
        EXPECT_EQ(vx_bus_negotiate_creds(b.get(), 0, UINT64_C(0x7ffffffff)), 0);
        uint64_t mask;
        EXPECT_EQ(vx_bus_get_creds_mask(b.get(), &mask), 0);
        EXPECT_EQ(mask, UINT64_C(0x180000000));

        // Setters of strings return 1 when the stored value changed and 0 when it was already the
        // same, so a caller must not treat a positive result as an error.
        EXPECT_EQ(vx_bus_set_description(b.get(), "one"), 1);
        EXPECT_EQ(vx_bus_set_description(b.get(), "one"), 0);
        EXPECT_EQ(vx_bus_set_sender(b.get(), "not a name"), -EINVAL);
        EXPECT_EQ(vx_bus_set_sender(b.get(), "org.example.Sender"), 1);
        // A sender set by hand and the bus client role exclude each other, whichever comes first.
        // Here the sender is already set and the role is refused; below, the role is set first and
        // the sender is refused.
        EXPECT_EQ(vx_bus_set_bus_client(b.get(), 1), -EPERM);
        const char *s;
        EXPECT_EQ(vx_bus_get_sender(b.get(), &s), 0);
        EXPECT_STREQ(s, "org.example.Sender");

        OwnedBus client = new_bus();
        EXPECT_EQ(vx_bus_set_bus_client(client.get(), 1), 0);
        EXPECT_EQ(vx_bus_set_sender(client.get(), "org.example.Sender"), -EPERM);
        EXPECT_EQ(vx_bus_get_sender(client.get(), &s), -ENODATA);
        EXPECT_EQ(vx_bus_is_bus_client(client.get()), 1);
}

TEST(VxBus, DescriptionFallsBackToTheScope) {
        OwnedBus b = new_bus();
        const char *d;
        // With neither a description nor a scope to fall back on, the description query has an
        // error of its own, -ENXIO, while the missing scope and address give -ENODATA.
        EXPECT_EQ(vx_bus_get_description(b.get(), &d), -ENXIO);
        EXPECT_EQ(vx_bus_get_scope(b.get(), &d), -ENODATA);
        EXPECT_EQ(vx_bus_get_address(b.get(), &d), -ENODATA);
        // Setting the system address also records the scope, and that is what both queries report
        // until an explicit description takes precedence.
        ASSERT_EQ(bus_set_address_system(b.get()), 1);
        EXPECT_EQ(vx_bus_get_description(b.get(), &d), 0);
        EXPECT_STREQ(d, "system");
        EXPECT_EQ(vx_bus_get_scope(b.get(), &d), 0);
        EXPECT_STREQ(d, "system");
        EXPECT_EQ(vx_bus_set_description(b.get(), "mine"), 1);
        EXPECT_EQ(vx_bus_get_description(b.get(), &d), 0);
        EXPECT_STREQ(d, "mine");
}

TEST(VxBus, FdOfSplitOrClosedConnections) {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        // The far ends of both pipes stay with the test; the near ends, in[0] and out[1], go to
        // the connection.
        OwnedFd keep_in{in[1]}, keep_out{out[0]};
        OwnedBus b = new_bus();
        ASSERT_EQ(vx_bus_set_fd(b.get(), in[0], out[1]), 0);
        // There is no single descriptor to hand out when input and output differ, so the query
        // gives -EPERM. The second half of the test uses one socket for both directions and gets
        // its number back.
        EXPECT_EQ(vx_bus_get_fd(b.get()), -EPERM);

        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        OwnedFd peer{s[1]};
        OwnedBus c = new_bus();
        ASSERT_EQ(vx_bus_set_fd(c.get(), s[0], s[0]), 0);
        ASSERT_EQ(vx_bus_start(c.get()), 0);
        EXPECT_EQ(vx_bus_get_fd(c.get()), s[0]);
        EXPECT_EQ(vx_bus_is_open(c.get()), 1);
        // Starting is enough to be open, but the test never writes anything to the other end of
        // the socket, so authentication cannot finish and the connection is not ready.
        EXPECT_EQ(vx_bus_is_ready(c.get()), 0);
        vx_bus_close(c.get());
        EXPECT_EQ(vx_bus_get_fd(c.get()), -ENOTCONN);
        EXPECT_EQ(vx_bus_is_open(c.get()), 0);
        // The connection owns the descriptor it was given: after the close, fcntl fails on the old
        // number. A caller must not close it again, since the number may by then belong to another
        // file.
        EXPECT_EQ(fcntl(s[0], F_GETFD), -1);
}

TEST(VxBusDeathTest, ExitOnDisconnectAfterTheEnd) {
        OwnedBus b = new_bus();
        // With no exit pending, switching the setting on just stores it. The same call further
        // down ends the process, and the difference is the exit_pending flag set in between.
        EXPECT_EQ(vx_bus_set_exit_on_disconnect(b.get(), 1), 0);
        EXPECT_EQ(vx_bus_get_exit_on_disconnect(b.get()), 1);
        // A connection that already ended without its exit makes the process leave at once.
        b.get()->exit_pending = true;
        // EXPECT_EXIT runs the statement in a separate process, so the exit with status 1 is
        // observed without ending the test program.
        EXPECT_EXIT(vx_bus_set_exit_on_disconnect(b.get(), 1), ::testing::ExitedWithCode(1), "");
}

TEST(VxBus, MethodCallTimeoutFromTheEnvironment) {
        // Timeouts are in microseconds. A bare number counts as seconds, so "90" and "90s" both
        // give 90 * 1000000 = 90000000. Zero and text that is not a time span both give the
        // default of 25 seconds.
        const std::pair<const char *, uint64_t> cases[] = {
                {"0", 25000000}, {"soon", 25000000}, {"90", 90000000}, {"90s", 90000000}, {"2min", 120000000}};
        // Each case gets a child of its own, so the variable set for one is not seen by the next
        // or by the rest of the program.
        for (const auto &c : cases)
                in_child([&] {
                        setenv("VEXMORA_BUS_TIMEOUT", c.first, 1);
                        OwnedBus b = new_bus();
                        uint64_t t = 0;
                        // This first query fixes the value for the connection, so it has to come
                        // before the variable is changed. The second query must then return the
                        // same number and not the 1 second now in the environment.
                        vx_bus_get_method_call_timeout(b.get(), &t);
                        // Read once per connection: a later change does not matter.
                        setenv("VEXMORA_BUS_TIMEOUT", "1", 1);
                        uint64_t again = 0;
                        vx_bus_get_method_call_timeout(b.get(), &again);
                        return t == c.second && again == c.second ? 0 : 1;
                });
}

// The steps of DefaultConnections; returns the number of the one that failed, or 0.
int default_connection_steps(const vxtest::DbusBroker &broker) {
        // Both scopes lead to the same broker, so the address cannot tell which one was chosen.
        // The later steps use the scope and the per-scope default queries for that.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", broker.address().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", broker.address().c_str(), 1);
        unsetenv("DBUS_STARTER_BUS_TYPE");
        unsetenv("DBUS_STARTER_ADDRESS");
        // With a null output the call opens nothing and just tells whether a default exists on
        // this thread: 0 here, 1 once one has been opened.
        if (vx_bus_default(nullptr) != 0)
                return 1;
        vx_bus *a = nullptr, *b = nullptr;
        // The first call creates the connection and returns 1; the second returns 0 with the same
        // object. Each hands out a reference, so two unrefs are needed later.
        if (vx_bus_default(&a) != 1 || vx_bus_default(&b) != 0 || a != b)
                return 2;
        if (vx_bus_default(nullptr) != 1 || !vx_bus_is_bus_client(a))
                return 3;
        const char *scope;
        // The reserved handle stands for the thread's existing default connection, so it can be
        // queried here. With no starter setting so far, the choice is the system scope.
        if (vx_bus_get_scope(VX_BUS_DEFAULT, &scope) != 0 || strcmp(scope, "system") != 0)
                return 4;
        pid_t tid;
        if (vx_bus_get_tid(a, &tid) != 0 || tid != gettid())
                return 5;
        vx_bus_unref(a);
        vx_bus_unref(b);
        // Dropping both references ends the default connection, and the thread reports none again.
        // Without this, the next steps would get the old connection back and never look at the
        // changed environment.
        if (vx_bus_default(nullptr) != 0)
                return 6;

        setenv("DBUS_STARTER_BUS_TYPE", "session", 1);
        // A starter type of "session" makes the general default the same as the user default:
        // after one open, the user query finds it and the system query does not.
        if (vx_bus_default(&a) != 1 || vx_bus_default_user(nullptr) != 1 || vx_bus_default_system(nullptr) != 0)
                return 7;
        vx_bus_unref(a);

        setenv("DBUS_STARTER_BUS_TYPE", "other", 1);
        setenv("DBUS_STARTER_ADDRESS", broker.address().c_str(), 1);
        // An unknown starter type falls through to the starter address. The connection made from
        // it belongs to neither scope, so the user query finds nothing and the scope is -ENODATA.
        if (vx_bus_default(&a) != 1 || vx_bus_default_user(nullptr) != 0 || vx_bus_get_scope(a, &scope) != -ENODATA)
                return 8;
        vx_bus_unref(a);

        // Without a starter setting, a cgroup owned by a user picks the user connection.
        unsetenv("DBUS_STARTER_BUS_TYPE");
        unsetenv("DBUS_STARTER_ADDRESS");
        // The uid is carried by the user-4242.slice component of the path, so no such user has to
        // exist on the system.
        std::string scope_dir = "/sys/fs/cgroup/user.slice/user-4242.slice/session-1.scope";
        std::filesystem::create_directories(scope_dir);
        // Writing 0 to cgroup.procs moves the writing process itself into the group, so the next
        // call to open a default sees this path as its own cgroup.
        vxtest::write_file(scope_dir + "/cgroup.procs", "0");
        // The system's root is where PID 1 sits, which must be inside this cgroup tree.
        vxtest::FakeFile pid1("/proc/1/cgroup", "0::/init.scope\n");
        if (vx_bus_default(&a) != 1 || vx_bus_default_user(nullptr) != 1 || vx_bus_default_system(nullptr) != 0 ||
            vx_bus_get_scope(a, &scope) != 0 || strcmp(scope, "user") != 0)
                return 9;
        vx_bus_unref(a);
        return 0;
}

// The default connections, against a private broker named by the environment. The caller's cgroup
// takes part in the choice, so the steps run in a cgroup tree of their own.
TEST(VxBus, DefaultConnections) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                // Inside, since the sandbox has a /tmp of its own.
                vxtest::TempDir dir("vx-bus-default");
                vxtest::DbusBroker broker(dir.path());
                // The steps return a number and use no assertions of their own, so the order
                // matters: each relies on the previous one having released its default connection.
                EXPECT_EQ(default_connection_steps(broker), 0) << "step that failed";
        });
}

TEST(VxBus, UserBusNeedsARuntimeDirectory) {
        in_child([] {
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
                unsetenv("XDG_RUNTIME_DIR");
                vx_bus *b = nullptr;
                // With neither an address nor a runtime directory there is nowhere to look for the
                // user bus. The error is -ENOMEDIUM and the output pointer stays null.
                if (vx_bus_open_user(&b) != -ENOMEDIUM || b)
                        return 1;
                // A comma separates keys in an address, so one inside a directory name must be
                // escaped: /run/user/a,b becomes /run/user/a%2cb before /bus is added. Left plain,
                // the address would end at "a" and "b/bus" would be read as another key.
                setenv("XDG_RUNTIME_DIR", "/run/user/a,b", 1);
                OwnedBus c = new_bus();
                const char *a;
                if (bus_set_address_user(c.get()) != 1 || vx_bus_get_address(c.get(), &a) != 0 ||
                    strcmp(a, "unix:path=/run/user/a%2cb/bus") != 0)
                        return 2;
                return 0;
        });
}

TEST(VxBus, MachineNamingTheCallerOpensTheLocalBus) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        vxtest::TempDir dir("vx-bus-machine");
        vxtest::DbusBroker broker(dir.path());
        in_child([&] {
                setenv("DBUS_SYSTEM_BUS_ADDRESS", broker.address().c_str(), 1);
                vx_bus *b = nullptr;
                // An empty user on .host means the caller itself, so no bridge into a machine is
                // needed and the ordinary system address is used.
                if (vx_bus_open_system_machine(&b, "@.host") != 0)
                        return 1;
                const char *a;
                // The result is worked out before the connection is released, because the address
                // string was obtained from it.
                int r = vx_bus_get_address(b, &a) == 0 && a == broker.address() ? 0 : 2;
                vx_bus_close_unref(b);
                return r;
        });
}

// One way of opening a connection and what it makes of it.
struct OpenCase {
        const char *name;
        std::function<int(vx_bus **)> open;
        const char *address_start; // after the scratch directory's path
        const char *description;   // nullptr: none
        const char *scope;         // nullptr: none
        // client_creds says whether the uid, euid and effective capability bits are all requested;
        // when it is false, none of the three may be.
        bool trusted, client_creds;
        bool user_bus_known = true; // $DBUS_SESSION_BUS_ADDRESS is set
};

// Each opener on addresses whose program only swallows what it is sent, so that opening succeeds and
// the connection stays in its authentication.
TEST(VxBus, EachOpenerMakesItsKindOfConnection) {
        vxtest::TempDir dir("vx-bus-open");
        const std::string sink = "#!/bin/sh\nexec cat >/dev/null\n";
        dir.file("sink", sink, 0755);
        dir.file("starter", sink, 0755);
        // This stub takes the place of the real program of that name, which the machine openers
        // look up through PATH.
        dir.file("vexmora-run", sink, 0755);
        const uint64_t client = VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_EFFECTIVE_CAPS;
        const OpenCase cases[] = {
                {"system", vx_bus_open_system, "/sink", nullptr, "system", false, true},
                {"system, described", [](vx_bus **b) { return vx_bus_open_system_with_description(b, "d"); }, "/sink",
                 "d", "system", false, true},
                {"user", vx_bus_open_user, "/sink", nullptr, "user", true, false},
                {"user, described", [](vx_bus **b) { return vx_bus_open_user_with_description(b, "d"); }, "/sink", "d",
                 "user", true, false},
                // The starter's bus is known by its address alone.
                {"starter", [](vx_bus **b) { return vx_bus_open_with_description(b, "d"); }, "/starter", nullptr,
                 nullptr, false, true},
                {"remote", [](vx_bus **b) { return vx_bus_open_system_remote(b, "host"); }, "/sink,argv1=-xT", nullptr,
                 "system", false, false},
                {"system in a machine", [](vx_bus **b) { return vx_bus_open_system_machine(b, "root@box"); }, nullptr,
                 nullptr, "system", false, false},
                {"user in a machine", [](vx_bus **b) { return vx_bus_open_user_machine(b, "box"); }, nullptr, nullptr,
                 nullptr, true, false},
                {"user here", [](vx_bus **b) { return vx_bus_open_user_machine(b, ".host"); }, "/sink", nullptr, "user",
                 true, false},
                {"user here, no user bus", [](vx_bus **b) { return vx_bus_open_user_machine(b, ".host"); }, nullptr,
                 nullptr, nullptr, true, false, false},
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        std::string sink_address = "unixexec:path=" + dir.path() + "/sink";
                        setenv("DBUS_SYSTEM_BUS_ADDRESS", sink_address.c_str(), 1);
                        if (c.user_bus_known)
                                setenv("DBUS_SESSION_BUS_ADDRESS", sink_address.c_str(), 1);
                        else
                                unsetenv("DBUS_SESSION_BUS_ADDRESS");
                        // Without a runtime directory, the user address can come from the session
                        // variable alone. In the last case that is unset too, and opening the
                        // local user bus goes through vexmora-run instead.
                        unsetenv("XDG_RUNTIME_DIR");
                        unsetenv("DBUS_STARTER_BUS_TYPE");
                        setenv("DBUS_STARTER_ADDRESS", ("unixexec:path=" + dir.path() + "/starter").c_str(), 1);
                        // The remote opener runs the program named here instead of ssh, which is
                        // why its expected address starts with the sink followed by argv1=-xT.
                        setenv("VEXMORA_SSH", (dir.path() + "/sink").c_str(), 1);
                        // The scratch directory goes first so that the stub vexmora-run is found
                        // before an installed one. The old search path is kept because the scripts
                        // themselves need cat.
                        setenv("PATH", (dir.path() + ":" + (getenv("PATH") ?: "/usr/bin:/bin")).c_str(), 1);

                        vx_bus *b = nullptr;
                        ASSERT_EQ(c.open(&b), 0) << c.name;
                        OwnedBus owned{b};
                        const char *a = nullptr;
                        ASSERT_EQ(vx_bus_get_address(b, &a), 0) << c.name;
                        // A case without address_start expects vexmora-run by bare name. The
                        // comparison below covers just this prefix, as further arguments depend on
                        // the user and machine.
                        std::string expected = c.address_start ? "unixexec:path=" + dir.path() + c.address_start
                                                               : "unixexec:path=vexmora-run,";
                        EXPECT_EQ(std::string(a).substr(0, expected.size()), expected) << c.name;
                        EXPECT_EQ(vx_bus_is_bus_client(b), 1) << c.name;
                        EXPECT_EQ(vx_bus_is_trusted(b), c.trusted) << c.name;
                        uint64_t mask = 0;
                        ASSERT_EQ(vx_bus_get_creds_mask(b, &mask), 0);
                        EXPECT_EQ(mask & client, c.client_creds ? client : 0) << c.name;
                        // The field is read directly because the public query would fall back to
                        // the scope and hide a missing description.
                        EXPECT_EQ(b->description ? std::string(b->description) : "(none)", c.description ?: "(none)")
                                << c.name;
                        const char *scope = nullptr;
                        int r = vx_bus_get_scope(b, &scope);
                        EXPECT_EQ(r == 0 ? std::string(scope) : "(none)", c.scope ?: "(none)") << c.name;
                });
}

// One entry of the address grammar and what parsing it leaves in the connection.
struct AddressCase {
        std::string address;
        int result; // of parsing: 1 parsed, 0 nothing found, or the error
        // Called after a successful parse; a null check means that the result code alone is
        // tested.
        std::function<void(vx_bus *)> check;
};

// The expected size is the 2-byte family, the name and one more byte. For a path that byte is the
// terminator, for an abstract name it is the leading zero, which is skipped before comparing. So
// "/run/x" gives 2 + 6 + 1 = 9 and abstract "foo" gives 2 + 3 + 1 = 6.
void expect_unix_path(vx_bus *b, const std::string &path, bool abstract = false) {
        EXPECT_EQ(b->sockaddr.un.sun_family, AF_UNIX);
        const char *p = b->sockaddr.un.sun_path + (abstract ? 1 : 0);
        EXPECT_EQ(std::string(p, path.size()), path);
        EXPECT_EQ(b->sockaddr_size, 2 + path.size() + 1);
}

// A connection without an argument vector gives an empty result, the same as a vector with no
// entries. The grammar test checks for a null pointer separately where the difference counts.
std::vector<std::string> argv_of(vx_bus *b) {
        std::vector<std::string> v;
        for (char **a = b->exec_argv; a && *a; a++)
                v.push_back(*a);
        return v;
}

TEST(VxBusAddress, Grammar) {
        // These lengths sit on both sides of the limit. On Linux sun_path has 108 bytes, so a path
        // of 107 characters and its terminator just fit, and 108 characters give -E2BIG. For
        // paths, substr(1) makes room for the leading slash. Abstract names are accepted up to 106
        // characters.
        std::string p107(107, 'p'), p108(108, 'p'), a106(106, 'a'), a107(107, 'a');
        const AddressCase cases[] = {
                {"unix:path=/run/x", 1,
                 [](vx_bus *b) {
                         expect_unix_path(b, "/run/x");
                         EXPECT_TRUE(b->local_transport);
                 }},
                {"unix:abstract=foo", 1, [](vx_bus *b) { expect_unix_path(b, "foo", true); }},
                {"unix:path=/" + p107.substr(1), 1, [](vx_bus *b) { EXPECT_EQ(b->sockaddr_size, 2u + 107 + 1); }},
                {"unix:path=/" + p108.substr(1), -E2BIG, nullptr},
                {"unix:abstract=" + a106, 1, nullptr},
                {"unix:abstract=" + a107, -E2BIG, nullptr},
                {"unix:path=/a,abstract=b", -EINVAL, nullptr},
                {"unix:", -EINVAL, nullptr},
                {"unix:path=/a,path=/b", -EINVAL, nullptr},
                {"unix:path=/a%2cb", 1, [](vx_bus *b) { expect_unix_path(b, "/a,b"); }},
                {"unix:path=/a%2Cb%3b", 1, [](vx_bus *b) { expect_unix_path(b, "/a,b;"); }},
                {"unix:path=/a%zz", -EINVAL, nullptr},
                {"unix:path=,", 1, [](vx_bus *b) { EXPECT_EQ(b->sockaddr_size, 3u); }},
                {"unix:path=/a,uid=1000,gid=100", 1,
                 [](vx_bus *b) {
                         EXPECT_EQ(b->connect_uid, 1000u);
                         EXPECT_EQ(b->connect_gid, 100u);
                 }},
                {"unix:path=/a,uid=nobody", -EINVAL, nullptr},
                {"unix:path=/a,foo=bar,baz=1", 1, [](vx_bus *b) { expect_unix_path(b, "/a"); }},
                {"unix:guid=0123456789abcdef0123456789ABCDEF,path=/a", 1,
                 [](vx_bus *b) {
                         // The id is stored in binary, so the upper-case digits of the address
                         // come back in lower case.
                         char s[VX_ID128_STRING_MAX];
                         EXPECT_STREQ(vx_id128_to_string(b->server_id, s), "0123456789abcdef0123456789abcdef");
                 }},
                {"unix:path=/a,guid=xyz", -EINVAL, nullptr},
                {"tcp:host=127.0.0.1", -EINVAL, nullptr},
                {"tcp:port=1", -EINVAL, nullptr},
                {"tcp:host=127.0.0.1,port=4321,family=ipv4", 1,
                 [](vx_bus *b) {
                         EXPECT_EQ(b->sockaddr.sa.sa_family, AF_INET);
                         EXPECT_EQ(ntohs(b->sockaddr.in.sin_port), 4321);
                         EXPECT_FALSE(b->local_transport);
                 }},
                {"tcp:host=::1,port=80,family=ipv6", 1,
                 [](vx_bus *b) { EXPECT_EQ(b->sockaddr.sa.sa_family, AF_INET6); }},
                {"tcp:host=127.0.0.1,port=1,family=ipx", -EINVAL, nullptr},
                {"unixexec:path=/bin/true", 1,
                 [](vx_bus *b) {
                         EXPECT_STREQ(b->exec_path, "/bin/true");
                         // Without any argv key the vector stays null and just the program path is
                         // recorded.
                         EXPECT_EQ(b->exec_argv, nullptr);
                 }},
                {"unixexec:path=/bin/true,argv1=x", 1,
                 [](vx_bus *b) {
                         // When other arguments are given but argv0 is not, its slot is filled
                         // with the program path. Gaps further up are not filled: argv2 without
                         // argv1 is an error in a later case.
                         EXPECT_EQ(argv_of(b), (std::vector<std::string>{"/bin/true", "x"}));
                 }},
                {"unixexec:path=/bin/true,argv0=zero,argv2=b,argv1=a", 1,
                 [](vx_bus *b) {
                         // The index in the key decides the position, not the order in the
                         // address, so argv2 written before argv1 still ends up last.
                         EXPECT_EQ(argv_of(b), (std::vector<std::string>{"zero", "a", "b"}));
                 }},
                {"unixexec:path=/bin/true,argv=solo", 1,
                 [](vx_bus *b) { EXPECT_EQ(argv_of(b), (std::vector<std::string>{"solo"})); }},
                {"unixexec:path=/bin/true,argv2=x", -EINVAL, nullptr},
                {"unixexec:argv1=x", -EINVAL, nullptr},
                {"unixexec:path=p,argv256=x", -EINVAL, nullptr},
                {"unixexec:path=p,argv257=x", -EINVAL, nullptr},
                {"unixexec:path=p,argvx=1", -EINVAL, nullptr},
                {"unixexec:path=p,argv1=a,argv1=b", -EINVAL, nullptr},
                {"x-machine-unix:machine=foo", 1,
                 [](vx_bus *b) {
                         EXPECT_STREQ(b->machine, "foo");
                         EXPECT_EQ(b->nspid, 0);
                         // An x-machine-unix address names no socket; the parser fills in the
                         // standard system bus path, to be looked up inside the target.
                         expect_unix_path(b, "/var/run/dbus/system_bus_socket");
                 }},
                {"x-machine-unix:machine=.host", 1, nullptr},
                {"x-machine-unix:machine=a_b", -EINVAL, nullptr},
                {"x-machine-unix:pid=42", 1,
                 [](vx_bus *b) {
                         // Machine and pid are alternative ways to name the target, so one leaves
                         // the other unset, and giving both is an error.
                         EXPECT_EQ(b->nspid, 42);
                         EXPECT_EQ(b->machine, nullptr);
                 }},
                {"x-machine-unix:pid=0", -ERANGE, nullptr},
                {"x-machine-unix:machine=foo,pid=1", -EINVAL, nullptr},
                {"x-machine-unix:", -EINVAL, nullptr},
                {"foo:bar=1;unix:path=/x", 1, [](vx_bus *b) { expect_unix_path(b, "/x"); }},
                {";;", 0, nullptr},
                {"nothing:at=all", 0, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.address);
                OwnedBus b = new_bus();
                // Setting an address stores the text without judging it, so malformed entries pass
                // here and fail at the parse below. Entries of an unknown transport are skipped:
                // "foo:bar=1;unix:path=/x" gives the unix entry, and a list of nothing else gives
                // 0.
                ASSERT_GE(vx_bus_set_address(b.get(), c.address.c_str()), 0);
                EXPECT_EQ(bus_parse_next_address(b.get()), c.result);
                if (c.check && c.result > 0)
                        c.check(b.get());
        }
}

TEST(VxBusAddress, RemoteSystemBus) {
        // The program is taken from the same variable that the library consults, so the expected
        // vectors hold whether or not it is set.
        const char *ssh = getenv("VEXMORA_SSH") ?: "ssh";
        const struct {
                const char *host;
                // For "user@host:2222/m" the digits after the colon become -p 2222 and the part
                // after the slash becomes --machine=m. In "host:m" the text after the colon is not
                // a port and names the machine, so a further "/x" is refused. Brackets around an
                // IPv6 address are dropped.
                int result;
                std::vector<std::string> argv;
        } cases[] = {
                {"h", 0, {ssh, "-xT", "--", "h", "vexmora-stdio-bridge"}},
                {"user@host:2222/m",
                 0,
                 {ssh, "-xT", "-p", "2222", "--", "user@host", "vexmora-stdio-bridge", "--machine=m"}},
                {"host/123", 0, {ssh, "-xT", "--", "host", "vexmora-stdio-bridge"}},
                {"host:m", 0, {ssh, "-xT", "--", "host", "vexmora-stdio-bridge", "--machine=m"}},
                {"[::1]:22", 0, {ssh, "-xT", "-p", "22", "--", "::1", "vexmora-stdio-bridge"}},
                {"u@[fe80::1]/c", 0, {ssh, "-xT", "--", "u@fe80::1", "vexmora-stdio-bridge", "--machine=c"}},
                {"[::1", -EINVAL, {}},
                {"u@", -EINVAL, {}},
                {"a@b@c", -EINVAL, {}},
                {"host:m/x", -EINVAL, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.host);
                OwnedBus b = new_bus();
                ASSERT_EQ(bus_set_address_system_remote(b.get(), c.host), c.result);
                // A refused host leaves nothing to parse, so the remaining checks apply to
                // accepted ones.
                if (c.result < 0)
                        continue;
                // The host is first turned into address text and then parsed back, so this also
                // checks that whatever was escaped, such as the colons of "::1", survives the
                // round trip.
                ASSERT_EQ(bus_parse_next_address(b.get()), 1);
                EXPECT_STREQ(b.get()->exec_path, ssh);
                EXPECT_EQ(argv_of(b.get()), c.argv);
        }
}

TEST(VxBusAddress, ContainerBuses) {
        const struct {
                // 0 asks for the machine's system bus and 1 for its user bus. A system request
                // without a user can use the direct socket form; a user bus needs a login, so "m"
                // alone becomes root there and an empty machine after "u@" becomes .host.
                int scope;
                const char *text;
                std::vector<std::string> argv; // empty: the x-machine-unix form for machine "m"
        } cases[] = {
                {0, "m", {}},
                {0,
                 "u@m",
                 {"vexmora-run", "-Mm", "-PGq", "--wait", "-pUser=u", "-pPAMName=login", "vexmora-stdio-bridge"}},
                {0,
                 "u@",
                 {"vexmora-run", "-M.host", "-PGq", "--wait", "-pUser=u", "-pPAMName=login", "vexmora-stdio-bridge"}},
                {1,
                 "m",
                 {"vexmora-run", "-Mm", "-PGq", "--wait", "-pUser=root", "-pPAMName=login", "vexmora-stdio-bridge",
                  "-punix:path=${XDG_RUNTIME_DIR}/bus"}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                OwnedBus b = new_bus();
                ASSERT_EQ(bus_set_address_machine(b.get(), c.scope, c.text), 0);
                ASSERT_EQ(bus_parse_next_address(b.get()), 1);
                if (c.argv.empty()) {
                        EXPECT_STREQ(b.get()->address, "x-machine-unix:machine=m");
                        EXPECT_STREQ(b.get()->machine, "m");
                        continue;
                }
                EXPECT_STREQ(b.get()->exec_path, "vexmora-run");
                EXPECT_EQ(argv_of(b.get()), c.argv);
        }

        // Either side of the @ may be empty, but not both, so "u@" and "@m" pass and "@" fails. A
        // numeric user is accepted, while a colon in the user or an underscore in the machine is
        // not.
        const std::pair<const char *, int> valid[] = {
                {"m", 1}, {".host", 1}, {"u@m", 1},   {"u@", 1},     {"@m", 1},
                {"@", 0}, {"u:x@m", 0}, {"u@m_x", 0}, {"1000@m", 1},
        };
        for (auto [text, expected] : valid)
                EXPECT_EQ(user_and_machine_valid(text), expected) << text;

        // Equivalent means that the text names the caller on the local machine. An omitted user or
        // the caller's own uid qualifies, together with an empty machine or .host; the same uid on
        // another machine does not.
        std::string uid = std::to_string(geteuid());
        EXPECT_EQ(user_and_machine_equivalent("@.host"), 1);
        EXPECT_EQ(user_and_machine_equivalent((uid + "@").c_str()), 1);
        EXPECT_EQ(user_and_machine_equivalent((uid + "@.host").c_str()), 1);
        EXPECT_EQ(user_and_machine_equivalent((uid + "@other").c_str()), 0);
        EXPECT_EQ(user_and_machine_equivalent("other"), 0);
}

// The caller's descriptor keeps the socket alive. With do_listen false the socket file exists but
// nothing accepts on it, so connecting gives -ECONNREFUSED, which differs from the -ENOENT of a
// missing path.
std::string listen_at(const std::string &path, OwnedFd &listener, bool do_listen = true) {
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        if (do_listen) {
                EXPECT_EQ(listen(listener.get(), 4), 0);
        }
        return path;
}

TEST(VxBusAddress, WalksTheListUntilOneConnects) {
        vxtest::TempDir dir("vx-bus-list");
        OwnedFd bound, listening;
        listen_at(dir / "bound", bound, false);
        listen_at(dir / "listening", listening);

        OwnedBus b = new_bus();
        // The / of the directory helper binds tighter than +, so each path is complete before it
        // is joined to the address text.
        ASSERT_EQ(vx_bus_set_address(b.get(),
                                     ("unix:path=" + dir / "missing" + ";unix:path=" + dir / "listening").c_str()),
                  1);
        ASSERT_EQ(vx_bus_start(b.get()), 0);
        EXPECT_EQ(b.get()->state, BUS_AUTHENTICATING);
        // Accepting succeeds because the connection really reached the second entry; the missing
        // first one was passed over without an error to the caller.
        EXPECT_GE(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);

        OwnedBus c = new_bus();
        ASSERT_EQ(vx_bus_set_address(c.get(), ("unix:path=" + dir / "missing" + ";unix:path=" + dir / "bound").c_str()),
                  1);
        // When no entry connects, the error of the last one tried is returned: missing then bound
        // gives -ECONNREFUSED, and the reversed list below gives -ENOENT.
        EXPECT_EQ(vx_bus_start(c.get()), -ECONNREFUSED);
        EXPECT_EQ(c.get()->state, BUS_CLOSED);

        OwnedBus d = new_bus();
        ASSERT_EQ(vx_bus_set_address(d.get(), ("unix:path=" + dir / "bound" + ";unix:path=" + dir / "missing").c_str()),
                  1);
        EXPECT_EQ(vx_bus_start(d.get()), -ENOENT);
}

TEST(VxBusAddress, StartNeedsSomethingToConnectTo) {
        OwnedBus b = new_bus();
        EXPECT_EQ(vx_bus_start(b.get()), -EINVAL);
        OwnedBus c = new_bus();
        // The server and bus client settings are each accepted on their own, so any conflict is
        // left for the start to report.
        ASSERT_EQ(vx_bus_set_server(c.get(), 1, VX_ID128_NULL), 0);
        ASSERT_EQ(vx_bus_set_bus_client(c.get(), 1), 0);
        EXPECT_EQ(vx_bus_start(c.get()), -EINVAL);
        // The failed start has already moved the connection on, so a second attempt gives -EPERM.
        // A caller who wants to retry needs a new connection.
        EXPECT_EQ(vx_bus_start(c.get()), -EPERM);
}

// A process in its own mount namespace serves the container's system bus path; we connect there
// through its namespaces.
TEST(VxBusAddress, ConnectsIntoAProcessNamespaces) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd report{pair[0]}, child_end{pair[1]};
        vxtest::LiveChild child([&] {
                // Stays 0 if any step of the setup fails, for instance without the privilege to
                // unshare, and the parent then skips the test instead of failing it.
                char ok = 0;
                // The order matters: the mounts are made private before the tmpfs goes over /run,
                // since a shared mount would pass the tmpfs on to the host's namespace and hide
                // its real /run.
                if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && mkdir("/run/dbus", 0755) == 0) {
                        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                        struct sockaddr_un sa = {.sun_family = AF_UNIX};
                        strcpy(sa.sun_path, "/run/dbus/system_bus_socket");
                        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(fd, 4) == 0)
                                ok = 1;
                }
                (void) write(child_end.get(), &ok, 1);
        });
        char ok = 0;
        // Blocks until the child has reported, so the connection attempt starts after the socket
        // is listening.
        ASSERT_EQ(read(report.get(), &ok, 1), 1);
        if (!ok)
                GTEST_SKIP() << "no private mount namespace here";

        OwnedBus b = new_bus();
        ASSERT_EQ(vx_bus_set_address(b.get(), ("x-machine-unix:pid=" + std::to_string(child.pid())).c_str()), 1);
        ASSERT_EQ(vx_bus_start(b.get()), 0);
        EXPECT_EQ(b.get()->state, BUS_AUTHENTICATING);
        EXPECT_TRUE(b.get()->ucred_valid);
        // The peer's pid shows that the connection ended at the socket inside the child's
        // namespace and not at a system bus of the host under the same path.
        EXPECT_EQ(b.get()->peer_ucred.pid, child.pid());
}

} // namespace
