// The manager's connections: the private socket and who may use it, the object tree as outside clients
// see it on the private socket and on a private broker, the fan-out of signals and the subscribers that
// survive a reconnect to the same broker only.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string>

#include "alloc-util.h"
#include "context-unit.h"
#include "job.h"
#include "job-bus.h"
#include "unit-dependency.h"
#include "bus-util.h"
#include "dbus-broker.h"
#include "fd-util.h"
#include "set.h"
#include "log-capture.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "polkit-authority.h"
#include "scripted-unit.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-search-path.h"

namespace {

// Builds a user manager whose runtime directory is a temporary one. Its event loop turns only when
// a test turns it, so outside clients run as child processes while serve() drives the loop in this
// process.
class ManagerBus : public ::testing::Test {
      protected:
        vxtest::ContextUnitType services{UNIT_SERVICE}, sockets{UNIT_SOCKET};
        vxtest::TempDir dir{"manager-bus"};
        // Starts as null because TearDown also runs when SetUp skipped the test before creating a
        // manager.
        Manager *m = nullptr;

        void SetUp() override {
                if (!vxtest::DbusBroker::available() || access("/usr/bin/gdbus", X_OK) < 0)
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or gdbus is not installed";
                // A client or loop that hangs ends the whole process by SIGALRM after two minutes.
                // TearDown takes the alarm back.
                alarm(120);
                // Set before the manager is created, so that it does not see the runtime directory
                // of the user who runs the tests.
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // Points the runtime prefix at the temporary directory too, the place where
                // private_path() expects the socket.
                ASSERT_GE(free_and_strdup(&m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], dir.path().c_str()), 0);
                // Reading a unit's properties looks for its drop-ins along the search path.
                ASSERT_EQ(vxtest::set_unit_search_path(m, dir / "units", RUNTIME_SCOPE_USER), 0);
                // The tests look this unit up by name, and some count on it having no job yet.
                ASSERT_NE(vxtest::add_context_unit(m, "x.service"), nullptr);
        }
        // What a stand-in bus driver, connected as the API bus, reports of the answers to its activation
        // requests for refuse.service (RefuseManualStart=) and x.service.
        std::string activation_requests() {
                std::string socket = dir / "driver";
                // The driver has to be listening before bus_init_api() connects, hence the wait
                // for its "ready" line, which is also the first line of the output returned.
                vxtest::ServedCommand driver(vxtest::bus_driver_stand_in() + " unix:path=" + socket +
                                             " refuse.service x.service");
                bool ready = driver.wait_for_output("ready");
                EXPECT_TRUE(ready) << driver.output();
                vxtest::ContextUnit *refuse = vxtest::add_context_unit(m, "refuse.service");
                EXPECT_NE(refuse, nullptr);
                // The callers compare the result with text that begins with "ready", so the empty
                // string fails them as well.
                if (!ready || !refuse)
                        return "";
                // Set before the connection is made, as the requests may be handled as soon as the
                // loop turns.
                refuse->meta.refuse_manual_start = true;
                setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
                EXPECT_EQ(bus_init_api(m), 0);
                // The manager reads the requests and sends its refusals from its event loop, so
                // nothing is answered until the loop is driven here.
                std::string out = driver.serve(m->event_loop);
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
                return out;
        }
        void TearDown() override {
                manager_free(m);
                // Without this the alarm could strike in the middle of a later test that has none
                // of its own.
                alarm(0);
        }

        // A blocking call made from this process would wait for ever, as the manager answers only
        // while its loop turns. This runs the command and the loop side by side.
        std::string serve(const std::string &command) { return vxtest::run_while_serving(m->event_loop, command); }
        std::string private_path() const { return dir / "vexmora/private"; }
        // The client script's lines for one call over the private socket, as user (or ourselves).
        std::string call_direct(const std::string &args, const std::string &user = "") {
                // The arguments are the object path, the interface and the member, followed by any
                // parameters, all separated by blanks in one command line.
                return serve(vxtest::manager_bus_client(user) + " unix:path=" + private_path() + " " + args);
        }
        std::string introspect_direct(const std::string &path, const std::string &user = "") {
                return call_direct(path + " org.freedesktop.DBus.Introspectable Introspect", user);
        }
};

TEST_F(ManagerBus, PrivateSocketIsTheOwnersAlone) {
        ASSERT_EQ(bus_init_private(m), 0);
        struct stat st;
        ASSERT_EQ(stat(private_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask takes in the set-ID and sticky bits as well, so nothing beyond the owner's
        // three permissions may be set.
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        std::string xml = introspect_direct("/org/freedesktop/vexmora1");
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without searching the whole text.
        EXPECT_EQ(xml.rfind("reply org.freedesktop.vexmora1 ", 0), 0u) << xml;
        // The client script prints the XML as a quoted string, so each quote within it comes with
        // a backslash, and the searched text needs both.
        EXPECT_NE(xml.find("<interface name=\\\"org.freedesktop.vexmora1.Manager\\\">"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<node name=\\\"job\\\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("<node name=\\\"unit\\\""), std::string::npos) << xml;

        // A service path carries its own type's interface, not another type's.
        xml = introspect_direct("/org/freedesktop/vexmora1/unit/x_2eservice");
        // The closing quote pins the full interface name. The search for Socket below leaves it
        // out, so that a longer name with that beginning would be caught too.
        EXPECT_NE(xml.find("org.freedesktop.vexmora1.Service\\\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("org.freedesktop.vexmora1.Unit\\\""), std::string::npos) << xml;
        EXPECT_EQ(xml.find("org.freedesktop.vexmora1.Socket"), std::string::npos) << xml;

        // Binding to a path that already exists fails with EADDRINUSE, so starting again on the
        // same path shows that a file left there does not stand in the way.
        bus_done_private(m);
        EXPECT_EQ(m->private_listen_fd, -EBADF);
        EXPECT_EQ(bus_init_private(m), 0) << "a stale socket file is replaced";
}

// The broker's activation requests, from a stand-in driver: refused while the bus itself stops and for a
// unit that may only be pulled in, silently queued otherwise.
TEST_F(ManagerBus, ActivationRequestsAreAnsweredOnlyWhenRefused) {
        // No unit for the bus is added before this, so x.service, which would otherwise be
        // startable, is refused for the same reason as refuse.service.
        std::string out = activation_requests();
        // Neither dbus.socket nor dbus.service runs here: the bus is as good as gone.
        EXPECT_EQ(out, "ready\n"
                       "failure refuse.service org.freedesktop.vexmora1.ShuttingDown Refusing activation, D-Bus is "
                       "shutting down.\n"
                       "failure x.service org.freedesktop.vexmora1.ShuttingDown Refusing activation, D-Bus is "
                       "shutting down.\n");
}

TEST_F(ManagerBus, ActivationRequestsWhileTheBusRuns) {
        // Both units have to exist and report themselves active for the manager to take the bus as
        // running. The answers are keyed by unit name.
        for (const char *name : {"dbus.socket", "dbus.service"}) {
                ASSERT_NE(vxtest::add_context_unit(m, name), nullptr);
                vxtest::scripted_answers()[name].active_state = UNIT_ACTIVE;
        }
        std::string out = activation_requests();
        EXPECT_EQ(out, "ready\n"
                       "failure refuse.service org.freedesktop.vexmora1.OnlyByDependency Operation refused, "
                       "refuse.service may be requested by dependency only (it is configured to refuse manual "
                       "start/stop).\n"
                       "none x.service\n");
        // The driver's "none" line shows only that no refusal came. The job on the unit shows that
        // the request was acted on.
        Job *j = manager_get_unit(m, "x.service")->job;
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->type, JOB_START);
        // The scripted answers live outside the fixture, so they would still be there for the next
        // test if they were not removed.
        for (const char *name : {"dbus.socket", "dbus.service"})
                vxtest::scripted_answers().erase(name);
}

// At the cap a new connection takes the place of the oldest idle one (nothing said, queued or half read), so
// that the administrator gets in; when none is idle it is turned away. 4095 connections that never started
// stand in for a crowd of busy ones.
TEST_F(ManagerBus, PrivateConnectionsAtTheCap) {
        ASSERT_EQ(bus_init_private(m), 0);
        // One below the cap of 4096, so the next real connection is still accepted and fills it.
        // The objects go straight into the manager's set, which saves opening thousands of
        // sockets.
        for (int i = 0; i < 4095; i++) {
                vx_bus *b = nullptr;
                ASSERT_EQ(vx_bus_new(&b), 0);
                ASSERT_GE(ordered_set_ensure_put(&m->private_bus_connections, nullptr, b), 0);
        }
        // The connect succeeds as soon as the kernel queues it on the listening socket, before the
        // manager has accepted it, so it needs no turn of the loop.
        auto connect_one = [&] {
                OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                struct sockaddr_un sa = {.sun_family = AF_UNIX};
                // The structure is zeroed and the copy stops one byte short, so the path stays
                // terminated even when it is cut.
                strncpy(sa.sun_path, private_path().c_str(), sizeof(sa.sun_path) - 1);
                EXPECT_EQ(connect(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
                return fd;
        };
        // Runs the loop until fd is closed by the manager (false after ten seconds).
        auto run_until_closed = [&](int fd) {
                // poll only looks, with a timeout of 0, and the loop turns between looks for up to
                // 20 ms each. Readable may mean data or a close, which the recv below tells apart:
                // 0 is the end of the stream, while -1 after the deadline gives false.
                struct pollfd p = {fd, POLLIN, 0};
                usec_t until = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                while (poll(&p, 1, 0) == 0 && now(CLOCK_MONOTONIC) < until)
                        EXPECT_GE(vx_event_run(m->event_loop, 20 * USEC_PER_MSEC), 0);
                char c;
                return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        };
        // Turns the loop until the set holds count connections. The final comparison is for
        // equality, so one connection too many fails like one too few.
        auto run_until_accepted = [&](size_t count) {
                usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                while (ordered_set_size(m->private_bus_connections) < count && now(CLOCK_MONOTONIC) < deadline)
                        EXPECT_GE(vx_event_run(m->event_loop, 20 * USEC_PER_MSEC), 0);
                return ordered_set_size(m->private_bus_connections) == count;
        };
        // 4095 and this one make 4096. It has sent nothing, which makes it the one idle connection
        // to be closed next.
        OwnedFd idle = connect_one();
        ASSERT_TRUE(run_until_accepted(4096));

        OwnedFd admin = connect_one();
        std::string log = vxtest::capture_log([&] { EXPECT_TRUE(run_until_closed(idle.get())); });
        // The socket was opened by this very process, so the PID named for the peer is our own.
        EXPECT_LOGGED(log, "Too many concurrent connections (4096), closing the oldest idle one (PID " +
                                   std::to_string(getpid()) + ").");
        // One went and one came, so the count is back at the cap, now with admin as the idle
        // connection.
        ASSERT_TRUE(run_until_accepted(4096));

        // Half a line of its handshake makes the newcomer busy: nobody is idle now.
        ASSERT_EQ(send(admin.get(), "\0AUTH", 5, MSG_NOSIGNAL), 5);
        // Gives the manager time to read those bytes. Were the next connection handled first,
        // admin would still count as idle and be closed in its place.
        for (int i = 0; i < 10; i++)
                ASSERT_GE(vx_event_run(m->event_loop, 20 * USEC_PER_MSEC), 0);
        OwnedFd refused = connect_one();
        log = vxtest::capture_log([&] { EXPECT_TRUE(run_until_closed(refused.get())); });
        EXPECT_LOGGED(log, "Too many concurrent connections, refusing");
        EXPECT_EQ(ordered_set_size(m->private_bus_connections), 4096u);
        char c;
        // -1 with EAGAIN means open with nothing to read. A closed connection would give 0.
        EXPECT_EQ(recv(admin.get(), &c, 1, MSG_DONTWAIT), -1) << "the busy one stays";
        EXPECT_EQ(errno, EAGAIN);
}

// Adds a broker of the test's own and points the session bus address at it, so that bus_init_api()
// connects there. The tests call bus_init_api() themselves, since some need a client on the broker
// first.
class ManagerApiBus : public ManagerBus {
      protected:
        std::unique_ptr<vxtest::DbusBroker> broker;
        void SetUp() override {
                ManagerBus::SetUp();
                // A skip inside the base SetUp returns from that function alone, so it has to be
                // asked for here before going on without a manager.
                if (IsSkipped())
                        return;
                ASSERT_EQ(mkdir((dir / "broker").c_str(), 0700), 0);
                broker = std::make_unique<vxtest::DbusBroker>(dir / "broker");
                setenv("DBUS_SESSION_BUS_ADDRESS", broker->address().c_str(), 1);
        }
        void TearDown() override {
                // The manager is freed while the broker still runs, so it closes its connections
                // to a live peer. Only then is the broker stopped.
                ManagerBus::TearDown();
                m = nullptr;
                broker.reset();
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        // gdbus prints a listing of its own rather than the XML, so the tests look for lines such
        // as "interface NAME" and "node NAME".
        std::string introspect(const std::string &path) {
                return serve("gdbus introspect --address " + broker->address() +
                             " --dest org.freedesktop.vexmora1 --object-path " + path);
        }
};

TEST_F(ManagerApiBus, OwnsTheNameAndExportsTheTree) {
        ASSERT_EQ(bus_init_api(m), 0);
        ASSERT_NE(m->api_bus, nullptr);
        std::string xml = introspect("/org/freedesktop/vexmora1");
        EXPECT_NE(xml.find("interface org.freedesktop.vexmora1.Manager"), std::string::npos) << xml;
        xml = introspect("/");
        EXPECT_NE(xml.find("node org"), std::string::npos) << xml;
        xml = introspect("/org/freedesktop/LogControl1");
        EXPECT_NE(xml.find("interface org.freedesktop.LogControl1"), std::string::npos) << xml;
        // A never-loaded unit's path loads the unit.
        EXPECT_EQ(manager_get_unit(m, "y.service"), nullptr);
        // Looking at the path is enough to load the unit. The null check just before shows that
        // nothing had loaded it earlier.
        xml = introspect("/org/freedesktop/vexmora1/unit/y_2eservice");
        EXPECT_NE(xml.find("interface org.freedesktop.vexmora1.Unit"), std::string::npos) << xml;
        EXPECT_NE(manager_get_unit(m, "y.service"), nullptr);
        // From outside every unit "self" names nothing.
        xml = introspect("/org/freedesktop/vexmora1/unit/self");
        EXPECT_EQ(xml.find("org.freedesktop.vexmora1.Unit"), std::string::npos) << xml;
}

// Another user's Cancel goes to polkit: refused when it says no, done once when it says yes late.
TEST_F(ManagerApiBus, CancelByAnotherUserAsksPolkit) {
        if (!vxtest::PolkitAuthority::available())
                VX_SKIP_MISSING_PEER() << "python3 with its D-Bus and GLib modules is not installed";
        // The client runs as uid 65534 and has to pass through both directories to reach the
        // broker's socket. They are opened only in the tests that need it.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "broker").c_str(), 0755), 0);
        ASSERT_EQ(bus_init_api(m), 0);
        // With an empty delayed_allow the authority refuses. The second case names the action it
        // will allow after a delay, so the reply has to wait for that.
        const struct {
                const char *delayed_allow;
                const char *answer; // the start of the client's line
                bool canceled;
        } cases[] = {
                {"", "error org.freedesktop.DBus.Error.AccessDenied", false},
                {"org.freedesktop.vexmora1.manage-units:0.5", "reply ", true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.answer);
                // A new authority for each case starts with no recorded calls, so the count of 1
                // below belongs to this case alone.
                vxtest::PolkitAuthority authority(broker->address(), false, c.delayed_allow);
                Unit *u = manager_get_unit(m, "x.service");
                Job *j = nullptr;
                vx_bus_error error = {};
                ASSERT_EQ(manager_add_job_full(m, JOB_START, u, JOB_FAIL, TransactionAddFlags{}, nullptr, &error, &j),
                          0);
                std::string path = "/org/freedesktop/vexmora1/job/" + std::to_string(j->id);
                // The path is built from the job's number before the call, and j is not touched
                // afterwards, as a Cancel that succeeds does away with the job.
                std::string out = serve(vxtest::manager_bus_client("65534") + " --bus " + broker->address() + " " +
                                        path + " org.freedesktop.vexmora1.Job Cancel");
                EXPECT_EQ(out.rfind(c.answer, 0), 0u) << out;
                // Exactly one question: the method is taken up again when the late answer arrives,
                // and it must not ask a second time.
                EXPECT_EQ(authority.calls().size(), 1u);
                EXPECT_EQ(u->job == nullptr, c.canceled);
                // The refused case leaves its job in place. It is removed here so that the next
                // round cancels a job of its own.
                if (u->job)
                        job_finish_and_invalidate(u->job, JOB_CANCELED, true, false);
        }
}

// A user manager hears the cgroup agent on the system bus, root's alone.
TEST_F(ManagerApiBus, ReleasedCountsOnlyFromRoot) {
        // The private broker plays the system bus. The variable is needed only while the
        // connection is made and is taken back right after it.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", broker->address().c_str(), 1);
        ASSERT_EQ(bus_init_system(m), 0);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        ASSERT_NE(m->system_bus, nullptr);
        EXPECT_EQ(bus_forward_agent_released(m, "/x"), 0) << "a user manager forwards nothing";
        // Its match reaches the broker ahead of a call of its own.
        vx_id128_t id;
        // The broker handles one connection's messages in order, so an answer here means that the
        // match before it is in place. A signal sent earlier could pass by unnoticed.
        ASSERT_GE(bus_get_instance_id(m->system_bus, &id), 0);
        // The other user reaches the broker's socket.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "broker").c_str(), 0755), 0);
        // Each sender stays connected, as the manager asks the broker who it is, and says "sent" once the
        // broker has passed its signal on (it answered a call made after it).
        auto emit = [&](const std::string &as, const std::string &cgroup) {
                std::string run = as.empty() ? "" : "setpriv --reuid=" + as + " --regid=" + as + " --clear-groups ";
                auto c = std::make_unique<vxtest::ServedCommand>(
                        run +
                        "/usr/bin/python3 -c \"import dbus, sys\n"
                        "from gi.repository import GLib\n"
                        "c = dbus.bus.BusConnection(sys.argv[1])\n"
                        "m = dbus.lowlevel.SignalMessage('/org/freedesktop/vexmora1/agent', "
                        "'org.freedesktop.vexmora1.Agent', 'Released')\n"
                        "m.append(sys.argv[2], signature='s')\n"
                        "c.send_message(m)\n"
                        "c.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', "
                        "'org.freedesktop.DBus', 'GetId', '', ())\n"
                        "print('sent', flush=True)\n"
                        "GLib.MainLoop().run()\" " +
                        broker->address() + " " + cgroup);
                EXPECT_TRUE(c->wait_for_output("sent")) << c->output();
                return c;
        };
        std::string log = vxtest::capture_log([&] {
                // The unwelcome signal goes first. Once root's has been logged, the one from
                // nobody has had its turn, so its absence from the log means something.
                auto nobody = emit("65534", "/from-nobody");
                auto root = emit("", "/from-root");
                // Both signals are on the manager's socket before the answer to a call of its own.
                ASSERT_GE(bus_get_instance_id(m->system_bus, &id), 0);
                // Starts at 1 so that the loop turns at least once. It ends when no message is
                // left in the read queue, or after 500 turns of up to 20 ms, about ten seconds.
                uint64_t n = 1;
                for (int i = 0; i < 500 && n > 0; i++) {
                        ASSERT_GE(vx_event_run(m->event_loop, 20 * USEC_PER_MSEC), 0);
                        ASSERT_GE(vx_bus_get_n_queued_read(m->system_bus, &n), 0);
                }
                EXPECT_EQ(n, 0u);
        });
        EXPECT_LOGGED(log, "Got cgroup empty notification for: /from-root");
        EXPECT_EQ(log.find("/from-nobody"), std::string::npos) << log;
        bus_done_system(m);
        EXPECT_EQ(m->system_bus, nullptr);
}

TEST(ManagerBusSystem, NoPrivateSocketUnlessPid1AndForwardingOnTheSystemBus) {
        vxtest::TempDir dir{"manager-bus-system"};
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m),
                  0);
        // The private socket of a system manager depends on being process 1, which a test process
        // is not. The call below still returns 0: having nothing to open is no error.
        ASSERT_NE(getpid(), 1);
        EXPECT_EQ(bus_init_private(m), 0);
        EXPECT_EQ(m->private_listen_fd, -EBADF);
        EXPECT_EQ(bus_forward_agent_released(m, "/x"), 0) << "no system bus yet";

        ASSERT_EQ(mkdir((dir / "broker").c_str(), 0700), 0);
        vxtest::DbusBroker broker(dir / "broker");
        // Only the system bus address is set. For a system manager the API bus is the system bus,
        // so this one address serves both calls below.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", broker.address().c_str(), 1);
        ASSERT_EQ(bus_init_api(m), 0);
        ASSERT_EQ(bus_init_system(m), 0);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        EXPECT_EQ(m->system_bus, m->api_bus) << "one connection serves as both";
        // The result tells the cases apart: 0 when nothing was sent, as before the connection
        // existed, and 1 now that the signal went out.
        EXPECT_EQ(bus_forward_agent_released(m, "/x"), 1);
        bus_done_api(m);
        // Both are ended, as the two pointers share one connection. The manager is then freed
        // before the broker goes out of scope.
        bus_done_system(m);
        EXPECT_EQ(m->system_bus, nullptr);
        manager_free(m);
}

// Counts how many connections bus_foreach_bus() visits. It sends nothing, and its 0 reports
// success.
int count_send(vx_bus *, void *userdata) {
        ++*static_cast<int *>(userdata);
        return 0;
}

TEST_F(ManagerApiBus, SignalsReachTheApiBusOnlyWithSomeoneListening) {
        ASSERT_EQ(bus_init_api(m), 0);
        int sent = 0;
        // No subscriber, no tracked client and no private connection, so the API bus is passed
        // over and the count stays 0.
        EXPECT_EQ(bus_foreach_bus(m, nullptr, count_send, &sent), 0);
        EXPECT_EQ(sent, 0);

        vx_bus *client = nullptr;
        const char *unique = nullptr;
        // The client's unique name is filled in here. It is what a tracker needs to know whom to
        // watch.
        ASSERT_EQ(broker->connect_client(&client, m->event_loop, &unique), 0);
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(m->api_bus, &t, nullptr, nullptr), 0);
        ASSERT_GE(vx_bus_track_add_name(t, unique), 0);
        // The manager itself still has no subscribers, so the tracker passed in is the only reason
        // for the API bus to be visited.
        EXPECT_EQ(bus_foreach_bus(m, t, count_send, &sent), 0);
        EXPECT_EQ(sent, 1) << "the object's own client hears of it";
        vx_bus_track_unref(t);
        vx_bus_close_unref(client);
}

TEST_F(ManagerApiBus, SubscribersComeBackOnlyFromTheSameBroker) {
        vx_bus *client = nullptr;
        const char *unique = nullptr;
        ASSERT_EQ(broker->connect_client(&client, m->event_loop, &unique), 0);
        ASSERT_EQ(bus_init_api(m), 0);
        ASSERT_EQ(vx_bus_track_new(m->api_bus, &m->subscribed, nullptr, nullptr), 0);
        // A recursive tracker counts how often a name is added, so adding the same name twice
        // below gives it a count of 2 rather than being folded into one.
        ASSERT_EQ(vx_bus_track_set_recursive(m->subscribed, true), 0);
        ASSERT_GE(vx_bus_track_add_name(m->subscribed, unique), 0);
        ASSERT_GE(vx_bus_track_add_name(m->subscribed, unique), 0);

        // Serialized once per reference.
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_EQ(bus_track_serialize(m->subscribed, f, "subscribed"), 0);
        // The stream has to be closed before buf is read, as only a flush or close brings the
        // pointer and size up to date. The buffer is then ours to free.
        fclose(f);
        std::string line = "subscribed=" + std::string(unique) + "\n";
        EXPECT_EQ(std::string(buf), line + line);
        free(buf);

        // A reconnect to the same broker keeps them, one per reference.
        bus_done_api(m);
        // Ending the connection turns the tracker into a plain list of names, one entry per
        // reference, so a count of 2 becomes 2 entries and can be rebuilt from them.
        EXPECT_EQ(m->subscribed, nullptr);
        EXPECT_EQ(strv_length(m->subscribed_from_serialization), 2u);
        ASSERT_EQ(bus_init_api(m), 0);
        ASSERT_NE(m->subscribed, nullptr);
        EXPECT_EQ(vx_bus_track_count_name(m->subscribed, unique), 2);

        // Names of another broker instance mean nothing here.
        bus_done_api(m);
        // Changing one bit of the remembered bus ID makes the same broker look like another
        // instance, without a restart. It has to happen between the two calls, after the ID is
        // stored and before it is compared.
        m->previous_api_bus_id.qwords[0] ^= 1;
        ASSERT_EQ(bus_init_api(m), 0);
        EXPECT_EQ(m->subscribed, nullptr);
        // The saved names are dropped and not kept for later, so they cannot come back on a
        // further reconnect either.
        EXPECT_EQ(m->subscribed_from_serialization, nullptr);
        vx_bus_close_unref(client);
}

// Subscribers carried over from a connection to a broker that stopped and came back belong to another
// instance: they go. (A broker that stops first tells the manager of every client it drops.)
TEST_F(ManagerApiBus, SubscribersOfAStoppedBrokerAreDropped) {
        vx_bus *client = nullptr;
        const char *unique = nullptr;
        ASSERT_EQ(broker->connect_client(&client, m->event_loop, &unique), 0);
        ASSERT_EQ(bus_init_api(m), 0);
        ASSERT_EQ(vx_bus_track_new(m->api_bus, &m->subscribed, nullptr, nullptr), 0);
        // This tracker is not recursive and the name is added once, hence the single saved entry
        // below.
        ASSERT_GE(vx_bus_track_add_name(m->subscribed, unique), 0);
        // Kept aside for the comparison after the restart, when m->api_bus_id holds the new
        // broker's ID.
        vx_id128_t first = m->api_bus_id;
        bus_done_api(m);
        ASSERT_EQ(strv_length(m->subscribed_from_serialization), 1u);

        // The old broker has to be gone before the new one starts, as both use the same directory.
        // Assigning straight away would start the second while the first still runs.
        broker.reset();
        broker = std::make_unique<vxtest::DbusBroker>(dir / "broker");
        ASSERT_EQ(bus_init_api(m), 0);
        EXPECT_FALSE(vx_id128_equal(m->api_bus_id, first)) << "a new instance";
        EXPECT_EQ(m->subscribed, nullptr);
        EXPECT_EQ(m->subscribed_from_serialization, nullptr);
        vx_bus_close_unref(client);
}

// Works over the private socket alone, so these tests need no broker connection for their calls.
// Jobs are queued directly in the manager and then looked at from outside through their object
// paths.
class ManagerBusJobs : public ManagerBus {
      protected:
        // Adds a start job for the unit and creates the unit first if it is not loaded. A failure
        // is recorded but does not end the test, so the result may be null and each caller checks
        // it before use.
        Job *start(const char *name) {
                Unit *u = manager_get_unit(m, name);
                if (!u)
                        u = &vxtest::add_context_unit(m, name)->meta;
                Job *j = nullptr;
                vx_bus_error error = {};
                EXPECT_EQ(manager_add_job_full(m, JOB_START, u, JOB_FAIL, TransactionAddFlags{}, nullptr, &error, &j),
                          0)
                        << (error.message ?: "");
                vx_bus_error_free(&error);
                return j;
        }
        // The path carries the job's number in decimal, so job 7 is found at
        // /org/freedesktop/vexmora1/job/7.
        std::string job_path(Job *j) { return "/org/freedesktop/vexmora1/job/" + std::to_string(j->id); }
};

TEST_F(ManagerBusJobs, OrderingListsTheWaitingJobs) {
        ASSERT_EQ(bus_init_private(m), 0);
        ASSERT_NE(vxtest::add_context_unit(m, "after.service"), nullptr);
        // after.service is ordered after x.service, and only by order: starting one does not pull
        // in the other, so each gets its job from its own start() call.
        ASSERT_GE(unit_add_dependency_by_name(manager_get_unit(m, "after.service"), UNIT_AFTER, "x.service", true,
                                              UNIT_DEPENDENCY_FILE),
                  0);
        Job *first = start("x.service"), *second = start("after.service"), *alone = start("alone.service");
        ASSERT_TRUE(first && second && alone);
        // One entry as the client prints it: the job's number, unit name, type, state, job path
        // and unit path. It is built from the live job, as the number is not known beforehand.
        std::string second_entry = "[" + std::to_string(second->id) +
                                   ", \"after.service\", \"start\", \"waiting\", \"" + job_path(second) +
                                   "\", \"/org/freedesktop/vexmora1/unit/after_2eservice\"]";
        // GetAfter lists the jobs that come after the one asked, so the job of x.service names
        // that of after.service. Nothing comes before it, and the job of alone.service has no
        // ordering at all.
        struct Case {
                Job *job;
                const char *method;
                std::string jobs;
        } cases[] = {
                {first, "GetAfter", "[" + second_entry + "]"},
                {first, "GetBefore", "[]"},
                {alone, "GetAfter", "[]"},
                {alone, "GetBefore", "[]"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.method);
                std::string out = call_direct(job_path(c.job) + " org.freedesktop.vexmora1.Job " + c.method);
                EXPECT_EQ(out, "reply org.freedesktop.vexmora1 " + c.jobs + "\n");
        }
}

TEST_F(ManagerBusJobs, CancelFinishesTheJobAndItsJobNewComesFirst) {
        ASSERT_EQ(bus_init_private(m), 0);
        Job *j = start("x.service");
        ASSERT_NE(j, nullptr);
        // No client has heard of this job yet. Cancelling it must therefore announce it first, or
        // clients would be told of the removal of a job they never saw.
        ASSERT_FALSE(j->sent_dbus_new_signal);
        // Both strings are made while the job exists. After the Cancel j no longer points to a
        // live job, and the second call still needs the path.
        std::string id = std::to_string(j->id), path = job_path(j);
        std::string out = call_direct("--until JobRemoved " + path + " org.freedesktop.vexmora1.Job Cancel");
        // The exact text fixes the order as well: JobNew, then JobRemoved with its result, and the
        // reply to Cancel last.
        EXPECT_EQ(out, "signal JobNew " + id + " \"" + path + "\" \"x.service\"\n" + "signal JobRemoved " + id + " \"" +
                               path + "\" \"x.service\" \"canceled\"\n" + "reply org.freedesktop.vexmora1 \n");
        EXPECT_EQ(manager_get_unit(m, "x.service")->job, nullptr);

        // A job that is gone has no object.
        out = call_direct(path + " org.freedesktop.vexmora1.Job Cancel");
        EXPECT_EQ(out.rfind("error org.freedesktop.DBus.Error.UnknownObject", 0), 0u) << out;
}

TEST_F(ManagerBusJobs, PropertiesOfAJob) {
        ASSERT_EQ(bus_init_private(m), 0);
        Job *j = start("x.service");
        ASSERT_NE(j, nullptr);
        // The part before the colon is the type of the argument, here a string, and the rest is
        // its value.
        std::string out =
                call_direct(job_path(j) + " org.freedesktop.DBus.Properties GetAll s:org.freedesktop.vexmora1.Job");
        // The state is read from the job after the call, not written out as a word, so the test
        // does not depend on whether the turning loop has already moved the job on.
        EXPECT_EQ(out, "reply org.freedesktop.vexmora1 {\"Id\": " + std::to_string(j->id) +
                               ", \"Unit\": [\"x.service\", \"/org/freedesktop/vexmora1/unit/x_2eservice\"], "
                               "\"JobType\": \"start\", \"State\": \"" +
                               job_state_to_string(j->state) + "\", \"ActivationDetails\": []}\n");
}

TEST(DumpBusProperties, ListsTheVisibleProperties) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        dump_bus_properties(f);
        fclose(f);
        // The copy is made after fclose, when the stream has completed the buffer and ended it
        // with a null byte.
        std::string out(buf);
        free(buf);
        // Each vtable's visible properties in its order, the vtables one after another; hidden ones are left out.
        EXPECT_NE(out.find("Id\nUnit\nJobType\nState\nActivationDetails\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Environment\nEnvironmentFiles\nPassEnvironment\n"), std::string::npos) << out;
        // A line break on both sides makes each a match of a whole line, so a longer name that
        // contains one of these does not count.
        for (const char *visible : {"\nNFailedUnits\n", "\nOnSuccessJobMode\n", "\nMemoryCurrent\n"})
                EXPECT_NE(out.find(visible), std::string::npos) << visible;
        // Names without line breaks must not occur even as part of another. OnSuccesJobMode has
        // one s less than the visible OnSuccessJobMode and is not contained in it, so the two
        // checks do not collide.
        for (const char *hidden : {"ShutdownWatchdogUSec", "DefaultStartLimitInterval\n", "OnSuccesJobMode",
                                   "Overridable", "\nCapabilities\n", "\nIOScheduling\n", "\nReadOnlyDirectories\n"})
                EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
}

} // namespace
