// The confinement a unit's settings give its process, shown on real services started from unit files
// through the manager and the executor: what each system-call filter forbids fails with the errno the
// filter gives and works without the setting, the filters come after the executor's own privileged
// calls, a "+" command runs unconfined, and what cannot be enforced here is refused by name.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "log-capture.h"
#include "lsm-util.h"
#include "probe-machine.h"
#include "selinux-util.h"
#include "smack-util.h"

namespace {

struct Machine : vxtest::ProbeMachine {
        Machine() : ProbeMachine(VX_EXECUTOR_PATH, VX_SANDBOX_PROBE_PATH) {}
};

std::string own_namespace(const char *type) {
        struct stat st;
        return stat((std::string("/proc/self/ns/") + type).c_str(), &st) == 0 ? std::to_string(st.st_ino) : "";
}

const std::string EPERM_ = std::to_string(EPERM);

TEST(ExecutorFilters, WhatEachRestrictionForbids) {
        vxtest::run_in_cgroup_sandbox([&] {
                const std::vector<vxtest::ProbeRow> rows = {
                        {"RestrictSUIDSGID=",
                         "RestrictSUIDSGID=yes\n",
                         {{"chmod-suid={dir}/a", EPERM_, "0"}, {"create-sgid={dir}/b", EPERM_, "0"}}},
                        {"MemoryDenyWriteExecute=", "MemoryDenyWriteExecute=yes\n", {{"wx-mapping", EPERM_, "0"}}},
                        {"RestrictRealtime=",
                         "RestrictRealtime=yes\n",
                         {{"sched-fifo", EPERM_, "0"}, {"sched-batch", "0", "0"}}},
                        {"LockPersonality=", "LockPersonality=yes\n", {{"personality", EPERM_, "0"}}},
                        // The invalid time is refused before the capability is asked for: only the filter says EPERM.
                        {"ProtectClock=",
                         "ProtectClock=yes\n",
                         {{"adjtimex", EPERM_, "0"}, {"clock-settime", EPERM_, std::to_string(EINVAL)}}},
                        // The capability is gone as well; the status shows the filter that refuses first.
                        // Without the setting the kernel answers itself (ENOSYS where it has no modules).
                        {"ProtectKernelModules=",
                         "ProtectKernelModules=yes\n",
                         {{"finit-module", EPERM_, "!" + EPERM_},
                          {"init-module", EPERM_, "!" + EPERM_},
                          {"status=Seccomp", "2", "0"}}},
                        // Root keeps CAP_SYS_ADMIN, which the kernel takes for the log too. Without the
                        // setting /dev/kmsg stays the sandbox's own node, not the inaccessible one.
                        {"ProtectKernelLogs=",
                         "ProtectKernelLogs=yes\n",
                         {{"syslog", EPERM_, "0"}, {"kmsg-node", "0:0", "!0:0"}}},
                        {"ProtectKernelTunables=",
                         "ProtectKernelTunables=yes\n",
                         {
#ifdef __x86_64__
                                 {"sysctl", EPERM_, std::to_string(ENOSYS)},
#endif
                                 {"read-only=/sys", "yes", "no"},
                                 {"read-only=/proc/sys", "yes", "no"}}},
                        {"ProtectHostname=",
                         "ProtectHostname=yes\n",
                         {{"sethostname=vx-probe", EPERM_, "0"},
                          {"ns=uts", "!" + own_namespace("uts"), own_namespace("uts")}}},
                        {"RestrictNamespaces=yes",
                         "RestrictNamespaces=yes\n",
                         {{"unshare=cgroup", EPERM_, "0"},
                          {"unshare=ipc", EPERM_, "0"},
                          {"unshare=net", EPERM_, "0"},
                          {"unshare=mnt", EPERM_, "0"},
                          {"unshare=pid", EPERM_, "0"},
                          {"unshare=user", EPERM_, "0"},
                          {"unshare=uts", EPERM_, "0"},
                          {"unshare=time", EPERM_, "0"}}},
                        {"RestrictNamespaces=net",
                         "RestrictNamespaces=net\n",
                         {{"unshare=net", "0", "0"}, {"unshare=mnt", EPERM_, "0"}, {"unshare=user", EPERM_, "0"}}},
                        {"RestrictAddressFamilies=",
                         "RestrictAddressFamilies=AF_UNIX\n",
                         {{"socket=inet", std::to_string(EAFNOSUPPORT), "0"}, {"socket=unix", "0", "0"}}},
                        {"SystemCallFilter=",
                         "SystemCallFilter=~@clock\nSystemCallErrorNumber=EACCES\n",
                         {{"adjtimex", std::to_string(EACCES), "0"}}},
#ifdef __x86_64__
                        {"SystemCallArchitectures=",
                         "SystemCallArchitectures=native\n",
                         {{"foreign-abi", "signal:" + std::to_string(SIGSYS), "0"}}},
#endif
                        {"NoNewPrivileges=", "NoNewPrivileges=yes\n", {{"status=NoNewPrivs", "1", "0"}}},
                };
                Machine mc;
                vxtest::run_probe_rows(mc, rows);
        });
}

// DynamicUser= forbids set-user-ID files too: its UID goes to another unit later.
TEST(ExecutorFilters, DynamicUserRestrictsSetUserIDFiles) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                auto r =
                        mc.probe("DynamicUser=yes\n", {"chmod-suid=/tmp/a", "create-sgid=/tmp/b", "status=NoNewPrivs"});
                ASSERT_EQ(r.status, 0) << r.err << mc.log;
                EXPECT_EQ(r.out["chmod-suid=/tmp/a"], EPERM_);
                EXPECT_EQ(r.out["create-sgid=/tmp/b"], EPERM_);
                EXPECT_EQ(r.out["status=NoNewPrivs"], "1");
        });
}

// The executor changes identity, capabilities and mounts before the filters forbid those calls; without
// CAP_SYS_ADMIN after the change a filter needs no_new_privs, which root's command is not given.
TEST(ExecutorFilters, InstalledAfterTheExecutorsOwnCalls) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                const std::string forbid = "SystemCallFilter=~@setuid @mount capset\nProtectSystem=strict\n"
                                           "RestrictRealtime=yes\n";
                auto user =
                        mc.probe("User=65534\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n" + forbid,
                                 {"status=Uid", "status=CapAmb", "status=NoNewPrivs", "read-only=/usr", "sched-fifo"});
                ASSERT_EQ(user.status, 0) << user.err << mc.log;
                EXPECT_EQ(user.out["status=Uid"], "65534\t65534\t65534\t65534");
                EXPECT_EQ(user.out["status=CapAmb"], "0000000000000400");
                EXPECT_EQ(user.out["status=NoNewPrivs"], "1");
                EXPECT_EQ(user.out["read-only=/usr"], "yes");
                EXPECT_EQ(user.out["sched-fifo"], EPERM_);

                auto root = mc.probe(forbid, {"status=NoNewPrivs", "status=Seccomp"});
                ASSERT_EQ(root.status, 0) << root.err;
                EXPECT_EQ(root.out["status=NoNewPrivs"], "0");
                EXPECT_EQ(root.out["status=Seccomp"], "2");
        });
}

// "+" gives the command full privileges and none of the sandbox; "!" only keeps the user.
TEST(ExecutorFilters, PrivilegedCommandRunsUnconfined) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                const std::string settings = "ProtectHostname=yes\nRestrictRealtime=yes\nNoNewPrivileges=yes\n";
                const std::vector<std::string> actions = {"sched-fifo", "ns=uts", "status=NoNewPrivs",
                                                          "status=Seccomp"};
                auto full = mc.probe(settings, actions, "+");
                ASSERT_EQ(full.status, 0) << full.err << mc.log;
                EXPECT_EQ(full.out["sched-fifo"], "0");
                EXPECT_EQ(full.out["ns=uts"], own_namespace("uts"));
                EXPECT_EQ(full.out["status=NoNewPrivs"], "0");
                EXPECT_EQ(full.out["status=Seccomp"], "0");

                auto kept = mc.probe(settings, actions, "!");
                ASSERT_EQ(kept.status, 0) << kept.err;
                EXPECT_EQ(kept.out["sched-fifo"], EPERM_);
                EXPECT_NE(kept.out["ns=uts"], own_namespace("uts"));
                EXPECT_EQ(kept.out["status=NoNewPrivs"], "1");
                EXPECT_EQ(kept.out["status=Seccomp"], "2");
        });
}

// Where seccomp cannot be used every setting that needs it ends the start with a message naming it;
// a unit without such a setting starts.
TEST(ExecutorFilters, RefusedWithoutSeccomp) {
        vxtest::run_in_cgroup_sandbox([&] {
                ASSERT_EQ(setenv("VEXMORA_SECCOMP", "0", 1), 0);
                Machine mc;
                for (const char *setting : {"MemoryDenyWriteExecute", "RestrictRealtime", "ProtectClock",
                                            "RestrictSUIDSGID", "LockPersonality"}) {
                        auto r = mc.probe(std::string(setting) + "=yes\n", {"pid"});
                        EXPECT_EQ(r.status, 228) << setting;
                        EXPECT_LOGGED(r.err, std::string(setting) +
                                                     "= cannot be enforced: seccomp filters are not available here.");
                        EXPECT_TRUE(r.out.empty()) << setting;
                }
                auto plain = mc.probe("ProtectSystem=strict\n", {"pid"});
                EXPECT_EQ(plain.status, 0) << plain.err;
        });
}

// No security module runs here: a label ends the start with the module's exit status and a message
// naming the setting, and with "-" the command runs unlabelled.
TEST(ExecutorLabels, RefusedWhereTheModuleIsNotActive) {
        struct Label {
                const char *setting;
                bool active;
                int status;
        } const labels[] = {
                {"SELinuxContext", mac_selinux_use(), 229},
                {"AppArmorProfile", mac_apparmor_use(), 231},
                {"SmackProcessLabel", mac_smack_use(), 236},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                const char *module[] = {"SELinux is not enabled", "AppArmor is not enabled", "SMACK is not active"};
                for (size_t i = 0; i < std::size(labels); i++) {
                        const Label &l = labels[i];
                        if (l.active)
                                continue; // the guest tests show it where the module runs
                        SCOPED_TRACE(l.setting);
                        auto refused = mc.probe(std::string(l.setting) + "=vx_probe_t\n", {"pid"});
                        EXPECT_EQ(refused.status, l.status) << refused.err;
                        EXPECT_LOGGED(refused.err,
                                      std::string(l.setting) + "=vx_probe_t cannot be applied: " + module[i]);
                        auto ignored = mc.probe(std::string(l.setting) + "=-vx_probe_t\n", {"pid"});
                        EXPECT_EQ(ignored.status, 0) << ignored.err;
                        EXPECT_LOGGED(ignored.err, std::string(l.setting) + "=vx_probe_t cannot be applied: " +
                                                           module[i] + ", ignoring.");
                }
        });
}

} // namespace
