// Who a unit's process runs as, read from the process itself: the user, the primary group and the
// supplementary groups each combination of User=, Group=, SupplementaryGroups= and DynamicUser= gives,
// the start failing for a name the databases do not know, and the login variables.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dynamic-user.h"
#include "executor-machine.h"
#include "log-capture.h"
#include "string-util.h"
#include "user-util.h"

namespace {

using vxtest::ExecutorMachine;

struct Machine : ExecutorMachine {
        Machine() : ExecutorMachine(VX_EXECUTOR_PATH) {}
};

constexpr const char *kShowIdentity = "ExecStart=/bin/sh -c 'grep -E \"^(Uid|Gid|Groups):\" /proc/self/status'\n";

// The first (real) ID of a "Uid:" or "Gid:" line, and the sorted numbers of the "Groups:" line.
struct Seen {
        long uid = -1, gid = -1;
        std::vector<long> groups;
};

Seen parse(const std::string &status) {
        Seen seen;
        std::istringstream lines(status);
        for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string key;
                words >> key;
                if (key == "Uid:")
                        words >> seen.uid;
                else if (key == "Gid:")
                        words >> seen.gid;
                else if (key == "Groups:")
                        for (long g; words >> g;)
                                seen.groups.push_back(g);
        }
        std::sort(seen.groups.begin(), seen.groups.end());
        return seen;
}

// initgroups semantics for User=: the primary group and every group listing the user, whatever Group=
// makes the primary one; SupplementaryGroups= adds to what there is, also for root and dynamic users.
TEST(ExecutorIdentity, UserGroupsAndSupplementaryGroups) {
        using vxtest::kVxaUid, vxtest::kVxaGid, vxtest::kVxSharedGid, vxtest::kVxOtherGid, vxtest::kVxExtraGid;
        struct Row {
                const char *settings;
                long uid, gid; // -1 for a dynamic ID, checked to be the same for both
                std::vector<long> groups;
        } rows[] = {
                {"User=vxa\n", kVxaUid, kVxaGid, {kVxaGid, kVxSharedGid}},
                {"User=61001\n", kVxaUid, kVxaGid, {kVxaGid, kVxSharedGid}},
                {"User=vxa\nGroup=vxother\n", kVxaUid, kVxOtherGid, {kVxSharedGid, kVxOtherGid}},
                {"User=vxa\nSupplementaryGroups=vxextra vxshared\n",
                 kVxaUid,
                 kVxaGid,
                 {kVxaGid, kVxSharedGid, kVxExtraGid}},
                {"SupplementaryGroups=vxextra\n", 0, 0, {kVxExtraGid}},
                {"Group=vxother\n", 0, kVxOtherGid, {}},
                {"DynamicUser=yes\n", -1, -1, {}},
                {"DynamicUser=yes\nSupplementaryGroups=vxextra\n", -1, -1, {kVxExtraGid}},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.settings);
                        std::string name = "id" + std::to_string(i++) + ".service";
                        auto run = mc.start(name.c_str(), std::string(row.settings) + kShowIdentity);
                        ASSERT_NE(run.s, nullptr);
                        EXPECT_EQ(run.s->result, SERVICE_SUCCESS) << run.err << mc.log;
                        Seen seen = parse(run.out);
                        if (row.uid < 0) {
                                EXPECT_TRUE(uid_is_dynamic(static_cast<uid_t>(seen.uid))) << run.out;
                                EXPECT_EQ(seen.gid, seen.uid) << run.out;
                        } else {
                                EXPECT_EQ(seen.uid, row.uid) << run.out;
                                EXPECT_EQ(seen.gid, row.gid) << run.out;
                        }
                        EXPECT_EQ(seen.groups, row.groups) << run.out;
                }
        });
}

// Without any of the settings the manager's own groups stay.
TEST(ExecutorIdentity, NoSettingKeepsTheManagersGroups) {
        vxtest::run_in_cgroup_sandbox([&] {
                const gid_t own[] = {vxtest::kVxOtherGid, vxtest::kVxExtraGid};
                ASSERT_EQ(setgroups(2, own), 0);
                Machine mc;
                auto run = mc.start("plain.service", kShowIdentity);
                ASSERT_NE(run.s, nullptr);
                Seen seen = parse(run.out);
                EXPECT_EQ(seen.uid, 0);
                EXPECT_EQ(seen.groups, (std::vector<long>{vxtest::kVxOtherGid, vxtest::kVxExtraGid})) << run.out;
        });
}

// A manager without the right to set groups still runs a unit as the user it is, with the groups it has.
TEST(ExecutorIdentity, OwnIdentityNeedsNoRightToSetGroups) {
        vxtest::run_in_cgroup_sandbox([&] {
                const gid_t own[] = {0};
                ASSERT_EQ(setgroups(1, own), 0);
                ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0), 0);
                Machine mc;
                auto run = mc.start("self.service", std::string("User=root\n") + kShowIdentity);
                ASSERT_NE(run.s, nullptr);
                EXPECT_EQ(run.s->result, SERVICE_SUCCESS) << run.err;
                Seen seen = parse(run.out);
                EXPECT_EQ(seen.uid, 0);
                EXPECT_EQ(seen.groups, std::vector<long>{0}) << run.out;
        });
}

// A name the databases do not know ends the start with the exit status of its kind and a line naming it.
TEST(ExecutorIdentity, UnknownNamesFailTheStart) {
        struct Row {
                const char *settings;
                int status;
                const char *logged;
        } rows[] = {
                {"User=vxa\nSupplementaryGroups=vxextra vxnosuchgroup\n", 216,
                 "Failed to resolve supplementary group 'vxnosuchgroup'"},
                {"Group=vxnosuchgroup\n", 216, "Failed to determine group credentials for 'vxnosuchgroup'"},
                {"User=vxnosuchuser\n", 217, "Failed to determine user credentials for 'vxnosuchuser'"},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.settings);
                        std::string name = "bad" + std::to_string(i++) + ".service";
                        auto run = mc.start(name.c_str(), std::string(row.settings) + kShowIdentity);
                        ASSERT_NE(run.s, nullptr);
                        EXPECT_EQ(run.s->result, SERVICE_FAILURE_EXIT_CODE) << mc.log;
                        EXPECT_EQ(run.status, row.status) << run.err;
                        EXPECT_LOGGED(run.err, row.logged);
                        EXPECT_EQ(run.out, "");
                }
        });
}

// HOME, USER, LOGNAME and SHELL follow SetLoginEnvironment= and its default: on for User= and dynamic
// users, off otherwise; on for root, they name root.
TEST(ExecutorIdentity, LoginEnvironment) {
        struct Row {
                const char *settings;
                // NULL: the variable is not set; "*": the dynamic user's name, or root's default shell.
                const char *home, *user, *shell;
        } rows[] = {
                {"User=vxa\n", vxtest::kVxaHome, "vxa", vxtest::kVxaShell},
                {"User=vxa\nSetLoginEnvironment=no\n", nullptr, nullptr, nullptr},
                {"", nullptr, nullptr, nullptr},
                {"SetLoginEnvironment=yes\n", "/root", "root", "*"},
                {"DynamicUser=yes\n", "/", "*", "/usr/sbin/nologin"},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.settings);
                        std::string name = "login" + std::to_string(i++) + ".service";
                        auto run = mc.start(name.c_str(), std::string(row.settings) +
                                                                  "ExecStart=/bin/sh -c 'echo \"HOME=$${HOME-unset}\"; "
                                                                  "echo \"USER=$${USER-unset}\"; "
                                                                  "echo \"LOGNAME=$${LOGNAME-unset}\"; "
                                                                  "echo \"SHELL=$${SHELL-unset}\"'\n");
                        ASSERT_NE(run.s, nullptr);
                        ASSERT_EQ(run.s->result, SERVICE_SUCCESS) << run.err;
                        auto or_unset = [](const char *v, const char *star) {
                                return !v ? "unset" : streq(v, "*") ? star : v;
                        };
                        std::string user = or_unset(row.user, run.s->exec_context.user);
                        EXPECT_EQ(run.out, std::string("HOME=") + or_unset(row.home, "") + "\nUSER=" + user +
                                                   "\nLOGNAME=" + user + "\nSHELL=" +
                                                   or_unset(row.shell, default_root_shell(nullptr)) + "\n");
                }
        });
}

} // namespace
