// The log-control object read and changed through GLib's gdbus on a private dbus-daemon, and the
// property getters and message field helpers it shares its vtables' idioms with.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "bus-client.h"
#include "bus-get-properties.h"
#include "bus-log-control-api.h"
#include "bus-message-util.h"
#include "bus-peer.h"
#include "log.h"
#include "missing-peer.h"
#include "sandbox.h"

namespace {

// Each test gets its own directory and daemon. dir_ is declared before broker_, so the broker is
// destroyed first, while the directory it was started with still exists.
class BusLogControl : public ::testing::Test {
      protected:
        BusLogControl() : dir_("vx-bus-log-control") {}
        void SetUp() override {
                // The check comes before the broker is constructed, so on a machine without the
                // tools broker_ stays null and the test body does not run.
                if (!vxtest::DbusBroker::available() || access("/usr/bin/gdbus", X_OK) < 0)
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or gdbus is not installed";
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
        }
        vxtest::TempDir dir_;
        std::unique_ptr<vxtest::DbusBroker> broker_;
};

// What gdbus prints for argv, served by service.
std::string gdbus(vx_bus *service, const std::string &address, std::vector<std::string> args) {
        const char *unique;
        // The call is addressed to the connection's unique name, so the service does not have to
        // own a well-known name first.
        EXPECT_EQ(vx_bus_get_unique_name(service, &unique), 0);
        // The fixed part ends with --method, so args must start with the full method name,
        // followed by that method's arguments in gdbus's text form.
        std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--address",     address,
                                         "--dest",         unique, "--object-path", "/org/freedesktop/LogControl1",
                                         "--method"};
        argv.insert(argv.end(), args.begin(), args.end());
        vxtest::BusPeer peer(argv);
        // The object being called lives on this very connection, so it has to be served while
        // gdbus waits for its answer. The returned text also carries the error when a call is
        // refused, which the test below searches.
        return peer.serve(service);
}

} // namespace

TEST_F(BusLogControl, GetAndSetThroughGdbus) {
        // The log level and target belong to the whole process. Changing them in a child keeps the
        // settings from leaking into other tests.
        vxtest::run_in_child([&] {
                OwnedBus service = vxtest::connect_to(*broker_);
                ASSERT_EQ(bus_add_implementation(service.get(), &log_control_object, nullptr), 0);
                std::string a = broker_->address();
                // Start from known settings, so that the first Get has one right answer whatever
                // the environment had configured.
                log_set_max_level(LOG_INFO);
                log_set_target(LOG_TARGET_CONSOLE);

                // The output is GVariant text: the parentheses are the reply body, the angle
                // brackets the variant that Get returns, and the trailing comma marks a tuple of
                // one element.
                EXPECT_EQ(gdbus(service.get(), a,
                                {"org.freedesktop.DBus.Properties.Get", "org.freedesktop.LogControl1", "LogLevel"}),
                          "(<'info'>,)\n");
                // A level may be given by name or as a number in a string: "7" is sent as <'7'>,
                // still of type string. The last entry, "err", differs from the starting level, so
                // the check after the loop shows that the Sets took effect.
                for (const char *level : {"debug", "7", "err"}) {
                        EXPECT_EQ(gdbus(service.get(), a,
                                        {"org.freedesktop.DBus.Properties.Set", "org.freedesktop.LogControl1",
                                         "LogLevel", std::string("<'") + level + "'>"}),
                                  "()\n");
                }
                EXPECT_EQ(log_get_max_level(), LOG_ERR);
                std::string refused = gdbus(service.get(), a,
                                            {"org.freedesktop.DBus.Properties.Set", "org.freedesktop.LogControl1",
                                             "LogLevel", "<'verbose'>"});
                EXPECT_NE(refused.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << refused;
                EXPECT_NE(refused.find("Invalid log level 'verbose'"), std::string::npos) << refused;
                // A refused value must leave the level set by the loop in place.
                EXPECT_EQ(log_get_max_level(), LOG_ERR);

                EXPECT_EQ(gdbus(service.get(), a,
                                {"org.freedesktop.DBus.Properties.Set", "org.freedesktop.LogControl1", "LogTarget",
                                 "<'null'>"}),
                          "()\n");
                EXPECT_EQ(log_get_target(), LOG_TARGET_NULL);
                EXPECT_EQ(gdbus(service.get(), a,
                                {"org.freedesktop.DBus.Properties.Get", "org.freedesktop.LogControl1", "LogTarget"}),
                          "(<'null'>,)\n");
                refused = gdbus(service.get(), a,
                                {"org.freedesktop.DBus.Properties.Set", "org.freedesktop.LogControl1", "LogTarget",
                                 "<'nowhere'>"});
                EXPECT_NE(refused.find("Invalid log target 'nowhere'"), std::string::npos) << refused;
                // gdbus is talking to this process, so the identifier it reads back must be this
                // program's own short name.
                EXPECT_EQ(gdbus(service.get(), a,
                                {"org.freedesktop.DBus.Properties.Get", "org.freedesktop.LogControl1",
                                 "SyslogIdentifier"}),
                          std::string("(<'") + program_invocation_short_name + "'>,)\n");
        });
}

namespace {

// A message whose body is what append wrote, sealed and read from the start.
OwnedBusMessage sealed(const std::function<void(vx_bus_message *)> &append) {
        vxtest::DirectPair p;
        OwnedBusMessage m = p.new_call("/", "org.example.T", "M");
        append(m.get());
        // Reading needs a sealed message, so append must have closed every container it opened by
        // the time it returns.
        EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        EXPECT_GE(vx_bus_message_rewind(m.get(), true), 0);
        return m;
}

} // namespace

TEST(BusGetProperties, Values) {
        // A negative tristate means unset, and the getter is expected to report it as false: -1 is
        // read back as 0 below.
        int tristate = -1;
        bool yes = true;
        // A null limit stands for one that was not configured. The getter then falls back to the
        // limit of the running process, which is why own is fetched here for comparison.
        struct rlimit *none = nullptr;
        struct rlimit own;
        ASSERT_EQ(getrlimit(RLIMIT_CORE, &own), 0);
        // The getters append to one message in turn, so the signature "bbt" used for reading must
        // follow the order of these calls. They are called directly, without a bus or an error to
        // fill in.
        OwnedBusMessage m = sealed([&](vx_bus_message *r) {
                EXPECT_GE(bus_property_get_tristate(nullptr, "/", "i", "T", r, &tristate, nullptr), 0);
                EXPECT_GE(bus_property_get_bool(nullptr, "/", "i", "B", r, &yes, nullptr), 0);
                EXPECT_GE(bus_property_get_rlimit(nullptr, "/", "i", "LimitCORESoft", r, &none, nullptr), 0);
        });
        // D-Bus booleans are read through int pointers; a one-byte bool would be overrun by the
        // write.
        int t, b;
        uint64_t core;
        ASSERT_EQ(vx_bus_message_read(m.get(), "bbt", &t, &b, &core), 1);
        EXPECT_EQ(t, 0);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(core, own.rlim_cur);
}

TEST(BusMessageUtil, Fields) {
        const uint8_t zero[16] = {}, short_id[8] = {1};
        // The body is read strictly in order: an empty id, an id of the wrong length, then an
        // address family with its bytes. The last pair is wrong on purpose, as an AF_INET address
        // has 4 bytes, not 16.
        OwnedBusMessage m = sealed([&](vx_bus_message *r) {
                EXPECT_GE(vx_bus_message_append_array(r, 'y', zero, sizeof zero), 0);
                EXPECT_GE(vx_bus_message_append_array(r, 'y', short_id, sizeof short_id), 0);
                EXPECT_GE(vx_bus_message_append(r, "i", AF_INET), 0);
                EXPECT_GE(vx_bus_message_append_array(r, 'y', zero, 16), 0);
        });
        // Starts out non-zero, so the null check proves that the 16 zero bytes were really stored.
        vx_id128_t id = {{1}};
        EXPECT_EQ(bus_message_read_id128(m.get(), &id), 0);
        EXPECT_TRUE(vx_id128_is_null(id));
        // Eight bytes are not an id. The read fails but must still move past the array, or the
        // address read below would not start at the family.
        EXPECT_EQ(bus_message_read_id128(m.get(), &id), -EINVAL);
        vx_bus_error e = {};
        EXPECT_EQ(bus_message_read_in_addr_auto(m.get(), &e, nullptr, nullptr), -EINVAL);
        EXPECT_STREQ(e.message, "Invalid address size");
        vx_bus_error_free(&e);
}

TEST(BusMessageUtil, DnsServers) {
        const uint8_t stub[4] = {127, 0, 0, 53}, good[4] = {192, 0, 2, 1};
        // The body holds two arrays, one for each form the reader accepts: entries with port and
        // server name first, then plain family and address entries. Each struct must be closed
        // before the array around it.
        OwnedBusMessage m = sealed([&](vx_bus_message *r) {
                EXPECT_GE(vx_bus_message_open_container(r, 'a', "(iayqs)"), 0);
                EXPECT_GE(vx_bus_message_open_container(r, 'r', "iayqs"), 0);
                EXPECT_GE(vx_bus_message_append(r, "i", AF_INET), 0);
                EXPECT_GE(vx_bus_message_append_array(r, 'y', good, 4), 0);
                EXPECT_GE(vx_bus_message_append(r, "qs", 853, "dns.example"), 0);
                EXPECT_GE(vx_bus_message_close_container(r), 0);
                EXPECT_GE(vx_bus_message_close_container(r), 0);
                EXPECT_GE(vx_bus_message_open_container(r, 'a', "(iay)"), 0);
                EXPECT_GE(vx_bus_message_open_container(r, 'r', "iay"), 0);
                EXPECT_GE(vx_bus_message_append(r, "i", AF_INET), 0);
                EXPECT_GE(vx_bus_message_append_array(r, 'y', stub, 4), 0);
                EXPECT_GE(vx_bus_message_close_container(r), 0);
                EXPECT_GE(vx_bus_message_close_container(r), 0);
        });
        InAddrFull **servers = nullptr;
        size_t n = 0;
        vx_bus_error e = {};
        // The flag true selects the longer "(iayqs)" entries and false the plain "(iay)" ones, so
        // it has to match the array that comes next.
        ASSERT_EQ(bus_message_read_dns_servers(m.get(), &e, true, &servers, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(servers[0]->port, 0) << "the default DNS-over-TLS port is stored as none";
        EXPECT_STREQ(servers[0]->server_name, "dns.example");
        in_addr_full_array_free(servers, n);
        // The reader leaves the message inside the array it has just read, so step out before
        // reading the second one.
        ASSERT_GE(vx_bus_message_exit_container(m.get()), 0);
        // The old pointer was freed above. Clearing it also lets the last check show that a failed
        // read hands out no array.
        servers = nullptr;
        EXPECT_EQ(bus_message_read_dns_servers(m.get(), &e, false, &servers, &n), -EINVAL);
        EXPECT_STREQ(e.message, "Invalid DNS server address");
        EXPECT_EQ(servers, nullptr);
        vx_bus_error_free(&e);
}
