// The system manager's varlink services as a client sees them: user and group records of the dynamic
// users, the refusals of the user database, and who may subscribe to the managed-OOM cgroups.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dynamic-user.h"
#include "manager-bus.h"
#include "manager-varlink.h"
#include "manager.h"
#include "sandbox.h"
#include "user-util.h"
#include "varlink-client.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

vxtest::SandboxOptions sandbox_options() {
        vxtest::SandboxOptions o;
        o.files = {
                {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
                {"/etc/group", "root:x:0:\n"},
                {"/etc/.pwd.lock", ""},
        };
        return o;
}

std::string call(const std::string &method, const std::string &parameters, bool more = false) {
        return std::string("{\"method\": \"") + method + "\", \"parameters\": " + parameters +
               (more ? ", \"more\": true}" : "}");
}

std::string user_record(const std::string &name, uid_t uid) {
        std::string id = std::to_string(uid);
        return "{\"record\":{\"userName\":\"" + name + "\",\"uid\":" + id + ",\"gid\":" + id +
               ",\"realName\":\"Dynamic User\",\"homeDirectory\":\"/\",\"shell\":\"/usr/sbin/nologin\",\"locked\":"
               "true,\"service\":\"io.vexmora.DynamicUser\",\"disposition\":\"dynamic\"}}";
}

TEST(ManagerVarlink, UserDatabaseOfTheDynamicUsers) {
        vxtest::run_in_sandbox(sandbox_options(), [](vxtest::Sandbox &) {
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                // A test run sets the server up without binding its sockets.
                ASSERT_EQ(manager_varlink_init(m), 1);
                ASSERT_NE(m->varlink_server, nullptr);
                EXPECT_EQ(manager_setup_varlink_server(m), 0);
                ASSERT_GE(vx_varlink_server_listen_address(m->varlink_server, "/run/test-userdb", 0666), 0);

                DynamicCreds *foo = nullptr, *bar = nullptr, *idle = nullptr;
                ASSERT_EQ(dynamic_creds_make(m, "foo", "foo", &foo), 0);
                ASSERT_EQ(dynamic_creds_make(m, "bar", "bar", &bar), 0);
                ASSERT_EQ(dynamic_creds_make(m, "idle", "idle", &idle), 0); // never given a UID
                uid_t foo_uid, bar_uid;
                gid_t gid;
                ASSERT_EQ(dynamic_creds_realize(foo, nullptr, &foo_uid, &gid), 0);
                ASSERT_EQ(dynamic_creds_realize(bar, nullptr, &bar_uid, &gid), 0);
                const std::string foo_id = std::to_string(foo_uid);

                const std::string svc = "\"service\": \"io.vexmora.DynamicUser\"";
                const std::vector<std::string> got = vxtest::run_varlink_client(
                        m->varlink_server,
                        {
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"uid\": " + foo_id + ", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"userName\": \"bar\", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord",
                                     "{\"uid\": " + foo_id + ", \"userName\": \"bar\", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"uid\": 61999, " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"userName\": \"idle\", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord",
                                     "{\"uid\": " + foo_id + ", \"service\": \"io.vexmora.Multiplexer\"}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{" + svc + "}", true),
                                call("io.vexmora.UserDatabase.GetGroupRecord",
                                     "{\"gid\": " + foo_id + ", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetMemberships", "{" + svc + "}"),
                                call("io.vexmora.UserDatabase.GetMemberships", "{\"service\": \"x\"}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"uid\": \"x\", " + svc + "}"),
                                call("io.vexmora.ManagedOOM.SubscribeManagedOOMCGroups", "{}", true),
                        });
                std::string all;
                for (const std::string &l : got)
                        all += l + "\n";
                ASSERT_GE(got.size(), 13u) << all;
                EXPECT_NE(got[0].find(user_record("foo", foo_uid)), std::string::npos) << all;
                EXPECT_NE(got[1].find(user_record("bar", bar_uid)), std::string::npos) << all;
                EXPECT_NE(got[2].find("io.vexmora.UserDatabase.ConflictingRecordFound"), std::string::npos) << all;
                EXPECT_NE(got[3].find("io.vexmora.UserDatabase.NoRecordFound"), std::string::npos) << all;
                EXPECT_NE(got[4].find("io.vexmora.UserDatabase.NoRecordFound"), std::string::npos) << all;
                EXPECT_NE(got[5].find("io.vexmora.UserDatabase.BadService"), std::string::npos) << all;
                // Two users with a UID: one "continues" reply and a final one; the user without one is left out.
                EXPECT_NE(got[6].find("\"continues\":true"), std::string::npos) << all;
                EXPECT_EQ(got[7].find("\"continues\""), std::string::npos) << all;
                EXPECT_NE((got[6] + got[7]).find(user_record("foo", foo_uid)), std::string::npos) << all;
                EXPECT_NE((got[6] + got[7]).find(user_record("bar", bar_uid)), std::string::npos) << all;
                EXPECT_EQ((got[6] + got[7]).find("idle"), std::string::npos) << all;
                EXPECT_NE(got[8].find("{\"record\":{\"groupName\":\"foo\",\"description\":\"Dynamic Group\",\"gid\":" +
                                      foo_id + ",\"service\":\"io.vexmora.DynamicUser\",\"disposition\":\"dynamic\"}}"),
                          std::string::npos)
                        << all;
                EXPECT_NE(got[9].find("io.vexmora.UserDatabase.NoRecordFound"), std::string::npos) << all;
                EXPECT_NE(got[10].find("io.vexmora.UserDatabase.BadService"), std::string::npos) << all;
                EXPECT_NE(got[11].find("org.varlink.service.InvalidParameter"), std::string::npos) << all;
                // This process belongs to no unit, let alone the OOM killer's.
                EXPECT_NE(got[12].find("org.varlink.service.PermissionDenied"), std::string::npos) << all;
                EXPECT_EQ(m->managed_oom_varlink, nullptr);

                EXPECT_EQ(dynamic_creds_destroy(foo), nullptr);
                EXPECT_EQ(dynamic_creds_destroy(bar), nullptr);
                EXPECT_EQ(dynamic_creds_destroy(idle), nullptr);
                manager_free(m);
        });
}

} // namespace
