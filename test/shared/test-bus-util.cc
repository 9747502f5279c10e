// Connecting by transport and scope, the peer check of private sockets, daemons that give their name
// back and exit when idle, the allocator report and the small conversions, against a private
// dbus-daemon and in private namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bus-client.h"
#include "bus-peer.h"
#include "alloc-util.h"
#include "bus-util.h"
#include "environment.h"
#include "event-run.h"
#include "files.h"
#include "missing-peer.h"
#include "notify-receiver.h"
#include "sandbox.h"
#include "strv.h"

namespace {

// A listening socket at path, made while our effective uid is uid: its peers see that uid.
OwnedFd listen_as(const std::string &path, uid_t uid) {
        // For a connected AF_UNIX stream client, SO_PEERCRED reports the credentials the listener
        // had when it called listen(), so the switched effective uid has to last until after that
        // call. Only the effective uid changes, which is why a process started as root can go back
        // to 0 at the end. Any uid other than 0 also needs write access to the directory of path,
        // or bind() fails.
        EXPECT_EQ(seteuid(uid), 0);
        OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        // The initialiser zeroes the rest of sa, so copying at most one byte less than the array
        // leaves a terminating NUL. A longer path would be cut short without an error.
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
        EXPECT_EQ(listen(fd.get(), 8), 0);
        EXPECT_EQ(seteuid(0), 0);
        return fd;
}

// Serves the one connection waiting on listener with a server of our own until b is ready.
void serve_one(int listener, vx_bus *b) {
        // The client's connect() has already completed against the listen backlog, so accept4()
        // finds it waiting. With nothing queued this call would block, and the deadline below
        // would not help.
        OwnedFd fd{accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
        ASSERT_TRUE(fd);
        OwnedBus server;
        ASSERT_EQ(vx_bus_new(server.put()), 0);
        ASSERT_EQ(vx_bus_set_server(server.get(), 1, vxtest::DirectPair::server_id), 0);
        // Releasing the descriptor stops OwnedFd from closing it while the server still uses it.
        // The same number serves as input and output.
        int f = fd.release();
        ASSERT_EQ(vx_bus_set_fd(server.get(), f, f), 0);
        ASSERT_EQ(vx_bus_start(server.get()), 0);
        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
        // Both ends live in this one thread, so neither may wait for the other: each round lets
        // both take a step of the handshake until both are ready. A failed ASSERT here returns
        // from this helper alone, and the calling test goes on.
        while (!vx_bus_is_ready(b) || !vx_bus_is_ready(server.get())) {
                ASSERT_LT(now(CLOCK_MONOTONIC), deadline);
                ASSERT_GE(vx_bus_process(server.get(), nullptr), 0);
                ASSERT_GE(vx_bus_process(b, nullptr), 0);
        }
}

// Copies the address, so the result outlives the bus. A failed query is reported as a test failure
// and gives an empty string.
std::string address_of(vx_bus *b) {
        const char *a = nullptr;
        EXPECT_EQ(vx_bus_get_address(b, &a), 0);
        return a ?: "";
}

// Gives each test its own broker, with its socket in a fresh directory. The broker starts in
// SetUp() and not in the constructor, so a machine without dbus-daemon skips the test before
// anything is launched. Members are destroyed in reverse order, so the broker goes before the
// directory it uses; keep dir_ declared first.
class BusUtil : public ::testing::Test {
      protected:
        BusUtil() : dir_("vx-bus-util") {}
        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
        }
        vxtest::TempDir dir_;
        std::unique_ptr<vxtest::DbusBroker> broker_;
};

} // namespace

TEST(BusTransport, Names) {
        EXPECT_STREQ(bus_transport_to_string(BUS_TRANSPORT_LOCAL), "local");
        EXPECT_STREQ(bus_transport_to_string(BUS_TRANSPORT_CAPSULE), "capsule");
        // The values just past either end of the enum must yield null and not read outside the
        // name table.
        EXPECT_EQ(bus_transport_to_string(_BUS_TRANSPORT_MAX), nullptr);
        EXPECT_EQ(bus_transport_to_string(static_cast<BusTransport>(-1)), nullptr);
}

TEST(BusTransport, CapsuleNames) {
        EXPECT_EQ(capsule_name_is_valid("alpha"), 1);
        // A bad name is the answer 0, not a negative error. The list covers the empty name, the
        // two directory entries with a special meaning, a separator that would add a path level,
        // and a space.
        for (const char *n : {"", ".", "..", "a/b", "a b"})
                EXPECT_EQ(capsule_name_is_valid(n), 0) << n;
}

// Every transport in both scopes, on a machine whose /run is our own.
TEST_F(BusUtil, TransportScopeMatrix) {
        // The broker runs outside the sandbox. Its directory is bound at the same path inside, so
        // the address taken here stays valid there.
        std::string address = broker_->address();
        vxtest::SandboxOptions opts;
        opts.binds = {{dir_.path(), dir_.path()}}; // the broker's socket
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // An inherited runtime directory or session address would spoil the -ENOMEDIUM row
                // below, which needs both to be absent. Later blocks set each variable when they
                // need it, so the order of the blocks in this sandbox matters.
                vxtest::set_environment({"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"},
                                        {{"DBUS_SYSTEM_BUS_ADDRESS", address.c_str()}});
                // These rows must run before /run/vexmora/system is created, since its absence is
                // what makes the local system row give -EHOSTDOWN. The capsule rows separate two
                // failures: "a/b" is not a valid name and gives -EINVAL, while "none" is valid but
                // has nothing under /run and gives -ENOENT.
                const struct {
                        BusTransport transport;
                        const char *host;
                        RuntimeScope scope;
                        int bus, manager; // results of bus_connect_transport(), bus_connect_transport_vexmora()
                } refusals[] = {
                        {BUS_TRANSPORT_LOCAL, "h", RUNTIME_SCOPE_SYSTEM, -EINVAL, -EINVAL},
                        {BUS_TRANSPORT_LOCAL, nullptr, RUNTIME_SCOPE_SYSTEM, -EHOSTDOWN, -EHOSTDOWN},
                        {BUS_TRANSPORT_REMOTE, "h", RUNTIME_SCOPE_USER, -EOPNOTSUPP, -EOPNOTSUPP},
                        {BUS_TRANSPORT_CAPSULE, "c", RUNTIME_SCOPE_SYSTEM, -EINVAL, -EINVAL},
                        {BUS_TRANSPORT_CAPSULE, "a/b", RUNTIME_SCOPE_USER, -EINVAL, -EINVAL},
                        {BUS_TRANSPORT_CAPSULE, "none", RUNTIME_SCOPE_USER, -ENOENT, -ENOENT},
                        {BUS_TRANSPORT_LOCAL, nullptr, RUNTIME_SCOPE_USER, -ENOMEDIUM, -ENOMEDIUM},
                };
                for (const auto &c : refusals) {
                        SCOPED_TRACE(std::string(bus_transport_to_string(c.transport)) + " " + (c.host ?: "-") + " " +
                                     runtime_scope_to_string(c.scope));
                        // A failed connect must leave the caller's pointer alone. A null start
                        // value could not tell an untouched pointer from one that was overwritten
                        // with null, so a recognisable value is used; it is compared and not
                        // dereferenced.
                        vx_bus *b = reinterpret_cast<vx_bus *>(0x1);
                        EXPECT_EQ(bus_connect_transport(c.transport, c.host, c.scope, &b), c.bus);
                        EXPECT_EQ(bus_connect_transport_vexmora(c.transport, c.host, c.scope, &b), c.manager);
                        EXPECT_EQ(b, reinterpret_cast<vx_bus *>(0x1));
                }

                // Booted: the system bus is reached through the environment's address.
                vxtest::make_dirs("/run/vexmora/system");
                for (BusTransport t : {BUS_TRANSPORT_LOCAL, BUS_TRANSPORT_MACHINE}) {
                        OwnedBus b;
                        // The machine name ".host" means the local host, so this transport has to
                        // arrive at the same address as the local one, which takes no host at all.
                        ASSERT_EQ(bus_connect_transport(t, t == BUS_TRANSPORT_MACHINE ? ".host" : nullptr,
                                                        RUNTIME_SCOPE_SYSTEM, b.put()),
                                  0);
                        EXPECT_EQ(address_of(b.get()), address);
                        EXPECT_EQ(vx_bus_get_exit_on_disconnect(b.get()), t == BUS_TRANSPORT_LOCAL ? 1 : 1);
                        const char *unique;
                        EXPECT_EQ(vx_bus_get_unique_name(b.get(), &unique), 0);
                }
                // The user scope through the session address.
                setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
                {
                        OwnedBus b;
                        ASSERT_EQ(bus_connect_transport(BUS_TRANSPORT_LOCAL, nullptr, RUNTIME_SCOPE_USER, b.put()), 0);
                        EXPECT_EQ(address_of(b.get()), address);
                }
                // Without $XDG_RUNTIME_DIR the user manager falls back to the session bus.
                {
                        OwnedBus b;
                        // This relies on the session address set just above and on XDG_RUNTIME_DIR
                        // still being unset. Once that variable points to a directory with a
                        // private socket, the same call picks the socket instead, as the last
                        // block shows.
                        ASSERT_EQ(bus_connect_transport_vexmora(BUS_TRANSPORT_LOCAL, nullptr, RUNTIME_SCOPE_USER,
                                                                b.put()),
                                  0);
                        EXPECT_EQ(address_of(b.get()), address);
                }

                // Root talks to the system manager on its private socket, even with the bus up; its
                // peer must be root or us.
                vxtest::make_dirs("/run/vexmora");
                {
                        // The socket must be listening before the connect call, which would
                        // otherwise find nothing at that path.
                        OwnedFd listener = listen_as("/run/vexmora/private", 0);
                        OwnedBus b;
                        ASSERT_EQ(bus_connect_transport_vexmora(BUS_TRANSPORT_LOCAL, nullptr, RUNTIME_SCOPE_SYSTEM,
                                                                b.put()),
                                  0);
                        EXPECT_EQ(address_of(b.get()), "unix:path=/run/vexmora/private");
                        // The check already succeeds here although nobody has accepted the
                        // connection, because the peer's credentials date from listen(). The
                        // authentication itself is still to come and is completed by serve_one().
                        EXPECT_EQ(bus_check_peercred(b.get()), 1);
                        serve_one(listener.get(), b.get());
                        // Closing a listener leaves its file behind, and binding to an existing
                        // path fails with EADDRINUSE. The next block uses the same path, so the
                        // file has to go.
                        unlink("/run/vexmora/private");
                }
                {
                        // listen_as() binds as uid 65534 here, which needs write permission on the
                        // directory to create the socket file.
                        ASSERT_EQ(chmod("/run/vexmora", 0777), 0);
                        OwnedFd listener = listen_as("/run/vexmora/private", 65534);
                        vx_bus *b = nullptr;
                        // The peer's uid 65534 is neither root's nor our own, which is 0 at this
                        // point, so the connection is refused even though the socket accepts
                        // connections. The output stays null.
                        EXPECT_EQ(bus_connect_system_vexmora(&b), -EPERM);
                        EXPECT_EQ(b, nullptr);
                        unlink("/run/vexmora/private");
                }
                // The user manager's socket lies under $XDG_RUNTIME_DIR.
                vxtest::make_dirs("/run/user/7/vexmora");
                // From here on the user manager is looked up in this directory. Our uid is still
                // 0, and the listener below runs as 0 too, so the peer check passes although the
                // directory is named for user 7.
                setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
                {
                        OwnedFd listener = listen_as("/run/user/7/vexmora/private", 0);
                        OwnedBus b;
                        ASSERT_EQ(bus_connect_transport_vexmora(BUS_TRANSPORT_LOCAL, nullptr, RUNTIME_SCOPE_USER,
                                                                b.put()),
                                  0);
                        EXPECT_EQ(address_of(b.get()), "unix:path=/run/user/7/vexmora/private");
                        serve_one(listener.get(), b.get());
                }
        });
}

TEST(BusTransport, CapsuleSocketsOfSystemUsersAreRefused) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                vxtest::make_dirs("/run/capsules/c1");
                OwnedFd listener = listen_as("/run/capsules/c1/bus", 0);
                OwnedBus b;
                ASSERT_EQ(vx_bus_new(b.put()), 0);
                int pin = -1;
                // The socket file belongs to root at this point, and that ownership alone causes
                // the refusal: after the chown() below the same call succeeds. On failure pin
                // keeps its -1, so there is no descriptor to close.
                EXPECT_EQ(bus_set_address_capsule_bus(b.get(), "c1", &pin), -EPERM);
                EXPECT_EQ(pin, -1);
                ASSERT_EQ(chown("/run/capsules/c1/bus", 60000, 60000), 0);
                ASSERT_EQ(bus_set_address_capsule_bus(b.get(), "c1", &pin), 0);
                // The address names the socket through this descriptor: with pin 9 it reads
                // "unix:path=/proc/self/fd/9,uid=60000,gid=60000". It therefore stays usable only
                // while the descriptor is open, and the caller has to close it. The uid and gid
                // are those of the socket file.
                OwnedFd pinned{pin};
                EXPECT_EQ(address_of(b.get()),
                          "unix:path=/proc/self/fd/" + std::to_string(pin) + ",uid=60000,gid=60000");
                // A link on the way is not followed.
                ASSERT_EQ(symlink("c1", "/run/capsules/c2"), 0);
                // The link leads to the very socket that was accepted a moment ago, so the error
                // can come only from the link and not from the ownership.
                EXPECT_EQ(bus_set_address_capsule_bus(b.get(), "c2", &pin), -EREMCHG);
        });
}

TEST(BusTransport, ConnectErrorsGiveHints) {
        // The log target and the captured stderr belong to the whole process. A child keeps both
        // changes away from the other tests.
        vxtest::run_in_child([] {
                log_set_target(LOG_TARGET_CONSOLE);
                log_open();
                testing::internal::CaptureStderr();
                // Each helper hands back the error it was given, so a caller can log and return in
                // one statement.
                EXPECT_EQ(bus_log_connect_error(-ENOMEDIUM, BUS_TRANSPORT_LOCAL, RUNTIME_SCOPE_USER), -ENOMEDIUM);
                EXPECT_EQ(bus_log_connect_error(-EACCES, BUS_TRANSPORT_LOCAL, RUNTIME_SCOPE_SYSTEM), -EACCES);
                EXPECT_EQ(bus_log_connect_error(-ENOENT, BUS_TRANSPORT_MACHINE, RUNTIME_SCOPE_SYSTEM), -ENOENT);
                EXPECT_EQ(bus_log_address_error(-ENOMEDIUM, BUS_TRANSPORT_LOCAL), -ENOMEDIUM);
                std::string out = testing::internal::GetCapturedStderr();
                EXPECT_NE(out.find("Failed to connect to user scope bus via local transport: $DBUS_SESSION_BUS_ADDRESS "
                                   "and $XDG_RUNTIME_DIR not defined (consider using --machine=<user>@.host --user "
                                   "to connect to bus of other user)"),
                          std::string::npos)
                        << out;
                // For -EACCES on the local transport the text is a fixed "Operation not permitted"
                // with a hint, not the "Permission denied" that strerror() gives. The machine
                // transport below gets the plain errno text.
                EXPECT_NE(out.find("Failed to connect to system scope bus via local transport: Operation not permitted "
                                   "(consider using"),
                          std::string::npos);
                EXPECT_NE(out.find("Failed to connect to system scope bus via machine transport: No such file or "
                                   "directory"),
                          std::string::npos);
                EXPECT_NE(out.find("Failed to set bus address: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not "
                                   "defined"),
                          std::string::npos);
        });
}

namespace {

// The other end of the idle service: holds its one call until released.
struct Holder {
        OwnedBusMessage held;
        static int filter(vx_bus_message *m, void *userdata, vx_bus_error *) {
                // A negative result means the check itself failed and is treated like a message
                // that does not match: returning 0 leaves it to the other handlers.
                if (vx_bus_message_is_method_call(m, "org.example.Holder", "Hold") <= 0)
                        return 0;
                // Taking a reference keeps the call alive after the filter returns. Returning 1
                // marks it as handled, so the bus sends no error reply of its own and the caller
                // goes on waiting until release_hold() answers.
                static_cast<Holder *>(userdata)->held.reset(vx_bus_message_ref(m));
                return 1;
        }
};

// Stores true for a real return and false for an error reply, so a call that timed out or lost its
// peer does not pass for an answered one.
int on_hold_reply(vx_bus_message *m, void *userdata, vx_bus_error *) {
        *static_cast<bool *>(userdata) = !vx_bus_message_get_error(m);
        return 1;
}

// Timer callback that answers the held call. The first check proves that the call did arrive and
// was still unanswered when the timer fired; dropping the reference afterwards lets the message
// go.
int release_hold(vx_event_source *, uint64_t, void *userdata) {
        Holder *h = static_cast<Holder *>(userdata);
        EXPECT_TRUE(h->held);
        EXPECT_GE(vx_bus_reply_method_return(h->held.get(), nullptr), 0);
        h->held.reset();
        return 0;
}

// The code 7 differs from the 0 of an idle exit, so the loop's result tells which of the two ended
// it.
int exit_seven(vx_event_source *, uint64_t, void *userdata) {
        return vx_event_exit(static_cast<vx_event *>(userdata), 7);
}

} // namespace

TEST_F(BusUtil, IdleServiceWaitsForItsCallsThenGivesItsNameBack) {
        std::string address = broker_->address();
        vxtest::run_in_child([&] {
                vxtest::NotifyReceiver notify(vxtest::NotifyReceiver::abstract_name());
                vxtest::set_environment({"VEXMORA_EXIT_ON_IDLE"}, {{"NOTIFY_SOCKET", notify.address().c_str()}});
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                OwnedBus service = vxtest::connect_to(*broker_), other = vxtest::connect_to(*broker_);
                ASSERT_EQ(vx_bus_request_name(service.get(), "org.example.Idle", 0), 1);
                ASSERT_EQ(vx_bus_attach_event(service.get(), e.get(), 0), 0);
                ASSERT_EQ(vx_bus_attach_event(other.get(), e.get(), 0), 0);
                Holder holder;
                ASSERT_EQ(vx_bus_add_filter(other.get(), nullptr, Holder::filter, &holder), 0);

                // Our own call is outstanding for many idle periods.
                const char *other_name;
                ASSERT_EQ(vx_bus_get_unique_name(other.get(), &other_name), 0);
                bool answered = false;
                // The service itself makes this call, and the reply comes after 500 ms while the
                // idle limit is 50 ms, about ten idle periods. A loop that ignored outstanding
                // calls would end early and leave answered false.
                ASSERT_GE(vx_bus_call_method_async(service.get(), nullptr, other_name, "/", "org.example.Holder",
                                                   "Hold", on_hold_reply, &answered, nullptr),
                          0);
                ASSERT_EQ(vx_event_add_time_relative(e.get(), nullptr, CLOCK_MONOTONIC, 500 * USEC_PER_MSEC, 1,
                                                     release_hold, &holder),
                          0);

                // Someone else's copy of the driver's signal does not stop the service.
                const char *unique;
                ASSERT_EQ(vx_bus_get_unique_name(service.get(), &unique), 0);
                OwnedBusMessage forged;
                ASSERT_EQ(vx_bus_message_new_signal(other.get(), forged.put(), "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameOwnerChanged"),
                          0);
                // The contents match what the driver would announce if the service lost its name:
                // the name, its old owner and an empty new owner. Only the origin differs, as the
                // message was made on the other connection. It is sealed and passed straight to
                // the callback, without going through the broker.
                ASSERT_EQ(vx_bus_message_append(forged.get(), "sss", "org.example.Idle", unique, ""), 1);
                ASSERT_EQ(vx_bus_message_seal(forged.get(), 1, 0), 0);
                EXPECT_EQ(name_owner_change_callback(forged.get(), e.get(), nullptr), 0);
                EXPECT_EQ(vx_bus_is_open(service.get()), 1);

                EXPECT_EQ(bus_event_loop_with_idle(e.get(), service.get(), "org.example.Idle", 50 * USEC_PER_MSEC,
                                                   nullptr, nullptr),
                          0);
                EXPECT_TRUE(answered);
                EXPECT_EQ(vx_bus_is_open(service.get()), 0);
                std::optional<vxtest::Received> msg = notify.next();
                ASSERT_TRUE(msg);
                EXPECT_EQ(msg->payload, "STOPPING=1\nSTATUS=Shutting down...");
                // The loop's end closed both connections.
                OwnedBus checker = vxtest::connect_to(*broker_);
                // A third connection has to ask, because the service's own is closed by now. Both
                // the well-known name and the unique name must be without an owner.
                EXPECT_EQ(bus_name_has_owner(checker.get(), "org.example.Idle", nullptr), 0);
                EXPECT_EQ(bus_name_has_owner(checker.get(), unique, nullptr), 0);
        });
}

TEST_F(BusUtil, ExitOnIdleSwitch) {
        const struct {
                const char *value;
                // The idle limit is 20 ms and the timer fires at 300 ms, so with idle exit enabled
                // the loop returns 0 long before the timer. With it disabled the timer is the only
                // way out and gives 7. An unset variable and an unreadable value both leave idle
                // exit on.
                int code; // 7: the timer ended the loop, 0: idle exit did
        } cases[] = {{"0", 7}, {"no", 7}, {"yes", 0}, {"bogus", 0}, {nullptr, 0}};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.value ?: "(unset)");
                // The environment is shared by the whole process, so each case gets a child of its
                // own and starts without the previous value.
                vxtest::run_in_child([&] {
                        vxtest::set_environment({"VEXMORA_EXIT_ON_IDLE", "NOTIFY_SOCKET"},
                                                {{"VEXMORA_EXIT_ON_IDLE", c.value}});
                        OwnedEvent e;
                        ASSERT_EQ(vx_event_new(e.put()), 0);
                        OwnedBus service = vxtest::connect_to(*broker_);
                        ASSERT_EQ(vx_bus_request_name(service.get(), "org.example.Idle", 0), 1);
                        ASSERT_EQ(vx_bus_attach_event(service.get(), e.get(), 0), 0);
                        ASSERT_EQ(vx_event_add_time_relative(e.get(), nullptr, CLOCK_MONOTONIC, 300 * USEC_PER_MSEC, 1,
                                                             exit_seven, e.get()),
                                  0);
                        EXPECT_EQ(bus_event_loop_with_idle(e.get(), service.get(), "org.example.Idle",
                                                           20 * USEC_PER_MSEC, nullptr, nullptr),
                                  c.code);
                });
        }
}

TEST_F(BusUtil, MallocInfoForRootAndOurselvesOnly) {
        OwnedBus service = vxtest::connect_to(*broker_), client = vxtest::connect_to(*broker_);
        const char *unique;
        ASSERT_EQ(vx_bus_get_unique_name(service.get(), &unique), 0);
        ASSERT_EQ(bus_register_malloc_status(service.get(), unique), 0);
        // The rule runs once the broker took it: a call of our own waits for that answer first.
        vx_id128_t id;
        ASSERT_EQ(bus_get_instance_id(service.get(), &id), 0);
        std::string destination = unique;

        OwnedBusMessage call;
        ASSERT_EQ(vx_bus_message_new_method_call(client.get(), call.put(), unique, "/org/freedesktop/MemoryAllocation1",
                                                 "org.freedesktop.MemoryAllocation1", "GetMallocInfo"),
                  0);
        uint64_t cookie;
        ASSERT_EQ(vx_bus_send(client.get(), call.get(), &cookie), 1);
        OwnedBusMessage reply;
        // Service and client share this thread, so a blocking call from the client would wait for
        // a service that cannot run. The helper drives the service while the callback drives the
        // client, until the message whose reply cookie matches the call turns up.
        vxtest::process_until(service.get(), [&] {
                EXPECT_GE(vx_bus_process(client.get(), reply.put()), 0);
                return reply && reply.get()->reply_cookie == cookie;
        });
        int fd;
        ASSERT_EQ(vx_bus_message_read(reply.get(), "h", &fd), 1);
        EXPECT_TRUE(vxtest::read_fd(fd).starts_with("<malloc version=")) << "a report";

        // Another user gets nothing.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        std::string address = broker_->address();
        vxtest::BusPeer peer([&] {
                vx_bus *b = nullptr;
                vx_bus_error e = {};
                // The order matters: groups and gids go first, because after setresuid() the
                // process no longer has the privilege to change them. Setting the real, effective
                // and saved ids together leaves no way back to root. The exit code 2 marks a
                // failed setup, as opposed to a refused call.
                if (setgroups(0, nullptr) < 0 || setresgid(65534, 65534, 65534) < 0 ||
                    setresuid(65534, 65534, 65534) < 0 || vx_bus_new(&b) < 0 ||
                    vx_bus_set_address(b, address.c_str()) < 0 || vx_bus_set_bus_client(b, 1) < 0 ||
                    vx_bus_start(b) < 0)
                        return 2;
                int r = vx_bus_call_method(b, destination.c_str(), "/org/freedesktop/MemoryAllocation1",
                                           "org.freedesktop.MemoryAllocation1", "GetMallocInfo", &e, nullptr, nullptr);
                printf("%d %s\n", r, e.name ?: "");
                // Output to a pipe is buffered, so it is flushed explicitly and does not depend on
                // how the child ends.
                fflush(stdout);
                return 0;
        });
        // The service has to be processed while the peer waits in its blocking call. The -13 is
        // -EACCES, mapped back from the D-Bus error name printed after it.
        EXPECT_EQ(peer.serve(service.get()), "-13 org.freedesktop.DBus.Error.AccessDenied\n");
}

TEST_F(BusUtil, InstanceIdAndOwners) {
        OwnedBus b = vxtest::connect_to(*broker_);
        vx_id128_t id = {};
        ASSERT_EQ(bus_get_instance_id(b.get(), &id), 0);
        // The broker's own answer, through its own client.
        std::string cmd = "/usr/bin/dbus-send --bus=" + broker_->address() +
                          " --type=method_call --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
                          "org.freedesktop.DBus.GetId";
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_TRUE(f);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, f))
                out += buf;
        ASSERT_EQ(pclose(f), 0);
        char text[VX_ID128_STRING_MAX];
        // dbus-send prints a string reply in double quotes. Including them in the search makes the
        // whole id match and not just a part of a longer string.
        EXPECT_NE(out.find(std::string("\"") + vx_id128_to_string(id, text) + "\""), std::string::npos) << out;
        EXPECT_EQ(bus_name_has_owner(b.get(), "org.freedesktop.DBus", nullptr), 1);
        EXPECT_EQ(bus_name_has_owner(b.get(), "org.example.Nobody", nullptr), 0);
}

TEST(BusHelpers, UnknownServiceErrors) {
        for (const char *n : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                              "org.freedesktop.vexmora1.NoSuchUnit"}) {
                // The decision rests on the error name: the message "x" and the errno field 0 are
                // the same in the accepted and the rejected cases.
                vx_bus_error e = {n, "x", 0};
                EXPECT_TRUE(bus_error_is_unknown_service(&e)) << n;
        }
        vx_bus_error other = {"org.freedesktop.DBus.Error.Failed", "x", 0};
        EXPECT_FALSE(bus_error_is_unknown_service(&other));
}

TEST(BusHelpers, UniquePaths) {
        vxtest::DirectPair p;
        p.run();
        char *a = nullptr, *b = nullptr;
        ASSERT_EQ(bus_path_encode_unique(p.client.get(), "/org/example/job", ":1.5", nullptr, &a), 0);
        ASSERT_EQ(bus_path_encode_unique(p.client.get(), "/org/example/job", ":1.5", nullptr, &b), 0);
        OwnedStr aa{a}, bb{b};
        EXPECT_STRNE(a, b);
        // In a path label ':' becomes "_3a" and '.' becomes "_2e", so the sender ":1.5" turns into
        // "_3a1_2e5". The digit 1 stays as it is because it no longer comes first.
        EXPECT_TRUE(std::string(a).starts_with("/org/example/job/_3a1_2e5/"));
        char *sender = nullptr, *external = nullptr;
        ASSERT_EQ(bus_path_decode_unique(a, "/org/example/job", &sender, &external), 1);
        // Both strings get their owners here, before the calls below reuse the two raw pointers
        // and set them to null.
        OwnedStr s{sender}, x{external};
        // Decoding undoes the escapes. For a cookie of 12 the last label is "_312" and external is
        // "12"; the check below rebuilds the label as "_3", "1" and "2".
        EXPECT_STREQ(sender, ":1.5");
        // The id is the connection's next cookie, escaped as a label ("_3" for a leading digit).
        EXPECT_EQ("_3" + std::string(external, 1) + std::string(external + 1),
                  std::string(a).substr(strlen("/org/example/job/_3a1_2e5/")));
        EXPECT_EQ(bus_path_decode_unique("/org/other/x/y", "/org/example/job", &sender, &external), 0);
        EXPECT_EQ(sender, nullptr);
        // Two labels are needed after the prefix, one for the sender and one for the id. A single
        // one is no match, which gives 0 and not an error.
        EXPECT_EQ(bus_path_decode_unique("/org/example/job/x", "/org/example/job", &sender, &external), 0);
        vx_bus *none = nullptr;
        char *c = nullptr;
        // Without a bus both the sender and the id must be supplied, since there is no connection
        // to take the missing one from. In the next call both are given, and the path without a
        // leading slash is what fails.
        EXPECT_EQ(bus_path_encode_unique(none, "/o", nullptr, "1", &c), -EINVAL);
        EXPECT_EQ(bus_path_encode_unique(none, "o", "s", "1", &c), -EINVAL);
}

TEST_F(BusUtil, TrackedNamesAndPairReplies) {
        OwnedBus a = vxtest::connect_to(*broker_), b = vxtest::connect_to(*broker_);
        const char *unique;
        ASSERT_EQ(vx_bus_get_unique_name(b.get(), &unique), 0);
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(a.get(), &t, nullptr, nullptr), 0);
        Owned<vx_bus_track, vx_bus_track_unref> track{t};
        // Recursive mode counts repeated additions of a name, so the three additions below appear
        // as three entries in the list. A null list counts as empty and succeeds.
        ASSERT_EQ(vx_bus_track_set_recursive(t, 1), 0);
        EXPECT_EQ(bus_track_add_name_many(t, STRV_MAKE(unique, unique, unique)), 0);
        EXPECT_EQ(bus_track_add_name_many(t, nullptr), 0);
        char **l = nullptr;
        ASSERT_EQ(bus_track_to_strv(t, &l), 0);
        OwnedStrv ll{l};
        ASSERT_EQ(strv_length(l), 3u);
        EXPECT_STREQ(l[2], unique);

        // A pair without its value ends the list.
        OwnedBusMessage call;
        ASSERT_EQ(vx_bus_message_new_method_call(a.get(), call.put(), unique, "/", "org.example.P", "Pairs"), 0);
        uint64_t cookie;
        ASSERT_EQ(vx_bus_send(a.get(), call.get(), &cookie), 1);
        OwnedBusMessage got = vxtest::next_unhandled(b.get(), [](vx_bus_message *m) {
                return vx_bus_message_is_method_call(m, "org.example.P", "Pairs") > 0;
        });
        ASSERT_TRUE(got);
        ASSERT_EQ(bus_reply_pair_array(got.get(), STRV_MAKE("key1", "value1", "key2")), 1);
        OwnedBusMessage reply =
                vxtest::next_unhandled(a.get(), [&](vx_bus_message *m) { return m->reply_cookie == cookie; });
        ASSERT_TRUE(reply);
        const char *k, *v;
        ASSERT_EQ(vx_bus_message_enter_container(reply.get(), 'a', "{ss}"), 1);
        ASSERT_EQ(vx_bus_message_read(reply.get(), "{ss}", &k, &v), 1);
        EXPECT_STREQ(k, "key1");
        EXPECT_STREQ(v, "value1");
        // Zero means the end of the array: "key2" had no value and was left out, so "key1" is the
        // only pair.
        EXPECT_EQ(vx_bus_message_read(reply.get(), "{ss}", &k, &v), 0);

        // The sender as a process: its pid, by pidfd where the bus gives one.
        PidRef sender = PIDREF_NULL;
        ASSERT_EQ(bus_query_sender_pidref(got.get(), &sender), 0);
        // Both connections belong to this test process, so the sender's pid is our own.
        EXPECT_EQ(sender.pid, getpid());
        pidref_done(&sender);
}
