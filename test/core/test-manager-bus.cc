// The manager's connections: the private socket and who may use it, the object tree as outside clients
// see it on the private socket and on a private broker, the fan-out of signals and the subscribers that
// survive a reconnect to the same broker only.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "alloc-util.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "log-capture.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"

extern char **environ;

namespace {

class ManagerBus : public ::testing::Test {
      protected:
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::TempDir dir{"manager-bus"};
        Manager *m = nullptr;

        void SetUp() override {
                if (!vxtest::DbusBroker::available() || access("/usr/bin/gdbus", X_OK) < 0)
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or gdbus is not installed";
                alarm(120);
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                ASSERT_GE(free_and_strdup(&m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], dir.path().c_str()), 0);
                ASSERT_NE(vxtest::make_context_unit(m, "x.service"), nullptr);
        }
        void TearDown() override {
                manager_free(m);
                alarm(0);
        }

        // Runs command in a shell while the manager's loop serves it; its standard output.
        std::string serve(const std::string &command) {
                std::string out = dir / "out";
                std::string line = command + " >" + out + " 2>&1";
                const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
                pid_t pid;
                EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
                int status;
                while (waitpid(pid, &status, WNOHANG) == 0)
                        EXPECT_GE(vx_event_run(m->event_loop, 20 * USEC_PER_MSEC), 0);
                std::ifstream f(out);
                std::stringstream s;
                s << f.rdbuf();
                return s.str();
        }
        std::string private_path() const { return dir / "vexmora/private"; }
        // "sender <name>" and the introspection XML of path, asked over a direct connection to the private
        // socket as user (or ourselves).
        std::string introspect_direct(const std::string &path, const std::string &user = "") {
                std::string as =
                        user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
                return serve(as +
                             "/usr/bin/python3 -c \"import dbus, sys\n"
                             "c = dbus.connection.Connection(sys.argv[1])\n"
                             "call = dbus.lowlevel.MethodCallMessage(None, sys.argv[2], "
                             "'org.freedesktop.DBus.Introspectable', 'Introspect')\n"
                             "reply = c.send_message_with_reply_and_block(call, 10)\n"
                             "print('sender', reply.get_sender())\n"
                             "print(reply.get_args_list()[0])\" unix:path=" +
                             private_path() + " " + path);
        }
};

TEST_F(ManagerBus, PrivateSocketIsTheOwnersAlone) {
        ASSERT_EQ(bus_init_private(m), 0);
        struct stat st;
        ASSERT_EQ(stat(private_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        std::string xml = introspect_direct("/org/freedesktop/vexmora1");
        EXPECT_NE(xml.find("sender org.freedesktop.vexmora1"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<interface name=\"org.freedesktop.vexmora1.Manager\">"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<node name=\"job\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("<node name=\"unit\""), std::string::npos) << xml;

        // A service path carries its own type's interface, not another type's.
        xml = introspect_direct("/org/freedesktop/vexmora1/unit/x_2eservice");
        EXPECT_NE(xml.find("\"org.freedesktop.vexmora1.Service\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("\"org.freedesktop.vexmora1.Unit\""), std::string::npos) << xml;
        EXPECT_EQ(xml.find("org.freedesktop.vexmora1.Socket"), std::string::npos) << xml;

        // Past the file's mode, the peer check still turns another user away.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "vexmora").c_str(), 0755), 0);
        ASSERT_EQ(chmod(private_path().c_str(), 0777), 0);
        std::string log = vxtest::capture_log([&] { xml = introspect_direct("/org/freedesktop/vexmora1", "65534"); });
        EXPECT_LOGGED(log, "Incoming private connection from unprivileged client, refusing");
        EXPECT_EQ(xml.find("org.freedesktop.vexmora1.Manager"), std::string::npos) << xml;

        bus_done_private(m);
        EXPECT_EQ(m->private_listen_fd, -EBADF);
        EXPECT_EQ(bus_init_private(m), 0) << "a stale socket file is replaced";
}

class ManagerApiBus : public ManagerBus {
      protected:
        std::unique_ptr<vxtest::DbusBroker> broker;
        void SetUp() override {
                ManagerBus::SetUp();
                if (IsSkipped())
                        return;
                ASSERT_EQ(mkdir((dir / "broker").c_str(), 0700), 0);
                broker = std::make_unique<vxtest::DbusBroker>(dir / "broker");
                setenv("DBUS_SESSION_BUS_ADDRESS", broker->address().c_str(), 1);
        }
        void TearDown() override {
                ManagerBus::TearDown();
                m = nullptr;
                broker.reset();
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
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
        xml = introspect("/org/freedesktop/vexmora1/unit/y_2eservice");
        EXPECT_NE(xml.find("interface org.freedesktop.vexmora1.Unit"), std::string::npos) << xml;
        EXPECT_NE(manager_get_unit(m, "y.service"), nullptr);
        // From outside every unit "self" names nothing.
        xml = introspect("/org/freedesktop/vexmora1/unit/self");
        EXPECT_EQ(xml.find("org.freedesktop.vexmora1.Unit"), std::string::npos) << xml;
}

int count_send(vx_bus *, void *userdata) {
        ++*static_cast<int *>(userdata);
        return 0;
}

TEST_F(ManagerApiBus, SignalsReachTheApiBusOnlyWithSomeoneListening) {
        ASSERT_EQ(bus_init_api(m), 0);
        int sent = 0;
        EXPECT_EQ(bus_foreach_bus(m, nullptr, count_send, &sent), 0);
        EXPECT_EQ(sent, 0);

        vx_bus *client = nullptr;
        const char *unique = nullptr;
        ASSERT_EQ(broker->connect_client(&client, m->event_loop, &unique), 0);
        vx_bus_track *t = nullptr;
        ASSERT_EQ(vx_bus_track_new(m->api_bus, &t, nullptr, nullptr), 0);
        ASSERT_GE(vx_bus_track_add_name(t, unique), 0);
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
        ASSERT_EQ(vx_bus_track_set_recursive(m->subscribed, true), 0);
        ASSERT_GE(vx_bus_track_add_name(m->subscribed, unique), 0);
        ASSERT_GE(vx_bus_track_add_name(m->subscribed, unique), 0);

        // Serialized once per reference.
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_EQ(bus_track_serialize(m->subscribed, f, "subscribed"), 0);
        fclose(f);
        std::string line = "subscribed=" + std::string(unique) + "\n";
        EXPECT_EQ(std::string(buf), line + line);
        free(buf);

        // A reconnect to the same broker keeps them, one per reference.
        bus_done_api(m);
        EXPECT_EQ(m->subscribed, nullptr);
        EXPECT_EQ(strv_length(m->subscribed_from_serialization), 2u);
        ASSERT_EQ(bus_init_api(m), 0);
        ASSERT_NE(m->subscribed, nullptr);
        EXPECT_EQ(vx_bus_track_count_name(m->subscribed, unique), 2);

        // Names of another broker instance mean nothing here.
        bus_done_api(m);
        m->previous_api_bus_id.qwords[0] ^= 1;
        ASSERT_EQ(bus_init_api(m), 0);
        EXPECT_EQ(m->subscribed, nullptr);
        EXPECT_EQ(m->subscribed_from_serialization, nullptr);
        vx_bus_close_unref(client);
}

TEST(DumpBusProperties, ListsTheJobProperties) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        dump_bus_properties(f);
        fclose(f);
        EXPECT_EQ(std::string(buf), "Id\nUnit\nJobType\nState\nActivationDetails\n");
        free(buf);
}

} // namespace
