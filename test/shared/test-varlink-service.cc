// Tests of the "io.vexmora.service" methods the library implements, called by a client written in
// Python (varlink-client.py), as root, as the service's own uid and as another uid.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "log.h"
#include "sandbox.h"
#include "varlink-client.h"
#include "varlink-io.vexmora.service.h"
#include "vexmora/vx-varlink.h"

using Lines = std::vector<std::string>;

namespace {

// Runs a varlink server on its own event loop and lets a client put calls to it, so each test
// compares whole reply lines as text. The constructor builds the loop, registers the methods,
// listens and attaches, in that order; run() then hands the server and the calls to the client
// helper and returns one line per reply. Tests that change the log level or the uid do so in a
// child process, because both belong to the whole process.
struct Service {
        vx_event *e = nullptr;
        OwnedVarlinkServer s;

        explicit Service(bool with_interface = true) {
                EXPECT_EQ(vx_event_new(&e), 0);
                EXPECT_EQ(vx_varlink_server_new(s.put(), 0), 0);
                // Without the interface description nothing checks the parameters before the
                // methods see them, which is the second half of the Ping test.
                if (with_interface) {
                        EXPECT_EQ(vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora_service), 0);
                }
                EXPECT_EQ(vx_varlink_server_bind_method_many_internal(
                                  s.get(), "io.vexmora.service.Ping", varlink_method_ping,
                                  "io.vexmora.service.SetLogLevel", varlink_method_set_log_level, nullptr),
                          0);
                // The pid keeps test processes that run at the same time from claiming the same
                // name. Two Service objects in one process would share it, so the Ping loop relies
                // on each being destroyed at the end of its iteration.
                std::string address = "@vx-test-varlink-service-" + std::to_string(getpid());
                EXPECT_EQ(vx_varlink_server_listen_address(s.get(), address.c_str(), 0666), 0);
                EXPECT_EQ(vx_varlink_server_attach_event(s.get(), e, 0), 0);
        }

        ~Service() {
                // Members are destroyed after the destructor body, so without this reset the
                // server would still be attached to the loop when our reference to the loop is
                // dropped.
                s.reset();
                vx_event_unref(e);
        }

        Lines run(const Lines &calls, const vxtest::VarlinkClientOptions &options = {}) {
                return vxtest::run_varlink_client(s.get(), calls, options);
        }
};

// The text must match the reply byte for byte, member order included: invalid("x") ends in
// "parameters":{"parameter":"x"}}.
std::string invalid(const char *name) {
        return std::string(R"({"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":")") + name +
               "\"}}";
}

const std::string denied = R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})";

} // namespace

TEST(VarlinkService, Ping) {
        // With the interface's checks and without them: then the methods refuse members themselves.
        for (bool with_interface : {true, false}) {
                Service t(with_interface);
                // In the third call level 7 is valid and y is the extra member. With the interface
                // the reply names y; without it the reply names level.
                EXPECT_EQ(t.run({R"({"method":"io.vexmora.service.Ping"})",
                                 R"({"method":"io.vexmora.service.Ping","parameters":{"x":1}})",
                                 R"({"method":"io.vexmora.service.SetLogLevel","parameters":{"level":7,"y":1}})"}),
                          (Lines{R"({"parameters":{}})", invalid("x"), invalid(with_interface ? "y" : "level")}))
                        << with_interface;
        }
}

TEST(VarlinkService, SetLogLevelAsRoot) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        vxtest::run_in_child([] {
                Service t;
                log_set_max_level(LOG_INFO);
                EXPECT_EQ(t.run({
                                  R"({"method":"io.vexmora.service.SetLogLevel","parameters":{"level":8}})",
                                  R"({"method":"io.vexmora.service.SetLogLevel","parameters":{"level":null}})",
                                  R"({"method":"io.vexmora.service.SetLogLevel","parameters":{"level":7,"x":1}})",
                                  R"({"method":"io.vexmora.service.SetLogLevel","parameters":{}})",
                          }),
                          (Lines{invalid("level"), invalid("level"), invalid("x"), invalid("level")}));
                // The third call carried the valid level 7 beside the unknown x, so this also
                // shows that a refused call leaves the level untouched.
                EXPECT_EQ(log_get_max_level(), LOG_INFO);

                EXPECT_EQ(t.run({R"({"method":"io.vexmora.service.SetLogLevel","parameters":{"level":7}})"}),
                          Lines{R"({"parameters":{}})"});
                EXPECT_EQ(log_get_max_level(), LOG_DEBUG);
                log_set_max_level(LOG_INFO);
        });
}

// The service runs with real uid 1000; root and uid 1000 may set the level, uid 65534 may not.
TEST(VarlinkService, SetLogLevelFromOtherUids) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to connect as other uids";
        struct {
                uid_t client;
                int level;
                bool allowed;
        } cases[] = {
                {65534, LOG_ERR, false},
                {1000, LOG_WARNING, true},
                {0, LOG_NOTICE, true},
        };
        vxtest::run_in_child([&] {
                // Changes the real uid alone. Effective and saved uid stay 0, so the process keeps
                // root's rights to start clients under other uids.
                ASSERT_EQ(setresuid(1000, 0, 0), 0);
                Service t;
                for (auto &c : cases) {
                        // Each row starts from info, a level that no row asks for, so neither a
                        // refused call nor a leftover from the row before can pass for a change.
                        log_set_max_level(LOG_INFO);
                        std::string call = R"({"method":"io.vexmora.service.SetLogLevel","parameters":{"level":)" +
                                           std::to_string(c.level) + "}}";
                        EXPECT_EQ(t.run({call}, {.uid = c.client}), Lines{c.allowed ? R"({"parameters":{}})" : denied})
                                << c.client;
                        EXPECT_EQ(log_get_max_level(), c.allowed ? c.level : LOG_INFO) << c.client;
                }
        });
}
