// The process settings a unit's process gets with its user, shown on real services started from unit
// files through the manager and the executor: the keyring of the user it runs as, scheduling that resets
// on fork with the policy it inherited, a NUMA policy the kernel cannot take named as ignored, a
// delegated cgroup its user may divide, and the memory pressure file its event loop is pointed at.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "hexdecoct.h"
#include "log-capture.h"
#include "probe-machine.h"
#include "seccomp-fault.h"

namespace {

struct Machine : vxtest::ProbeMachine {
        Machine() : ProbeMachine(VX_EXECUTOR_PATH, VX_SANDBOX_PROBE_PATH) {}
};

TEST(ExecutorProcess, KeyringOfTheUserTheCommandRunsAs) {
        if (syscall(__NR_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) < 0 && errno == ENOSYS)
                GTEST_SKIP() << "the kernel has no keyrings";
        // Without settings the command runs as root, with a session keyring of its own (a service's
        // default) that holds no user keyring.
        const std::vector<vxtest::ProbeRow> rows = {
                {"KeyringMode=shared with a user",
                 "User=65534\nKeyringMode=shared\n",
                 {{"keyring=user", "65534;_uid.65534", "0;_uid.0"},
                  {"keyring=session", "65534;_ses", "0;_ses"},
                  {"keyring-linked", "yes", "no"}}},
                {"KeyringMode=private with a user",
                 "User=65534\nKeyringMode=private\n",
                 {{"keyring=session", "65534;_ses", "0;_ses"}, {"keyring-linked", "no", "no"}}},
                {"KeyringMode=shared as root", "KeyringMode=shared\n", {{"keyring-linked", "yes", "no"}}},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                vxtest::run_probe_rows(mc, rows);
        });
}

TEST(ExecutorProcess, ResetOnForkKeepsTheInheritedPolicy) {
        vxtest::run_in_cgroup_sandbox([&] {
                // The manager's policy is what the executor inherits.
                sched_param sp = {.sched_priority = 0};
                ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &sp), 0);
                const std::string batch = std::to_string(SCHED_BATCH),
                                  batch_reset = std::to_string(SCHED_BATCH | SCHED_RESET_ON_FORK),
                                  idle_reset = std::to_string(SCHED_IDLE | SCHED_RESET_ON_FORK);
                const std::vector<vxtest::ProbeRow> rows = {
                        {"alone", "CPUSchedulingResetOnFork=yes\n", {{"sched-policy", batch_reset, batch}}},
                        {"with a policy",
                         "CPUSchedulingPolicy=idle\nCPUSchedulingResetOnFork=yes\n",
                         {{"sched-policy", idle_reset, batch}}},
                };
                Machine mc;
                vxtest::run_probe_rows(mc, rows);
        });
}

// The scratch cgroup that stands for the root of the tree is made private; a machine's root is not.
void open_tree_root() {
        ASSERT_EQ(chmod("/sys/fs/cgroup", 0755), 0) << strerror(errno);
}

// A kernel without NUMA (played by a filter) starts the unit without the policy, and says so by name.
TEST(ExecutorProcess, NUMAPolicyWithoutKernelSupportIsNamed) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_get_mempolicy, .error = ENOSYS},
                                                          {.nr = SYS_set_mempolicy, .error = ENOSYS}}),
                          0);
                auto r = mc.probe("NUMAPolicy=bind\nNUMAMask=0\n", {"pid"});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_LOGGED(r.err, "NUMA support not available, ignoring NUMAPolicy=.");
        });
}

TEST(ExecutorProcess, DelegatedCgroupBelongsToTheUser) {
        vxtest::run_in_cgroup_sandbox([&] {
                open_tree_root();
                Machine mc;
                struct Case {
                        const char *settings, *moved;
                } const cases[] = {
                        {"User=65534\nDelegate=yes\n", "0"},
                        {"User=65534\nDelegate=yes\nDelegateSubgroup=main\n", "0"},
                        {"DynamicUser=yes\nDelegate=yes\n", "0"},
                        // Not delegated: the cgroup stays the manager's.
                        {"User=65534\n", "mkdir:13"},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.settings);
                        auto run = mc.probe(c.settings, {"cgroup", "cgroup-move=child", "cgroup=after"});
                        ASSERT_EQ(run.status, 0) << run.err << mc.log;
                        EXPECT_EQ(run.out["cgroup-move=child"], c.moved) << run.err << mc.log;
                        if (std::string(c.moved) == "0") {
                                EXPECT_EQ(run.out["cgroup=after"], run.out["cgroup"] + "/child");
                        }
                        if (strstr(c.settings, "DelegateSubgroup")) {
                                EXPECT_TRUE(run.out["cgroup"].ends_with(".service/main")) << run.out["cgroup"];
                        }
                }
        });
}

// What the library's pressure source in the service finds, with the trigger it was given decoded.
struct PressureRun {
        std::string watch, trigger, add, enabled, file;
};

PressureRun pressure_run(vxtest::ProbeMachine &mc, const std::string &settings) {
        auto run = mc.probe(settings, {});
        EXPECT_EQ(run.status, 0) << run.err << mc.log;
        PressureRun p{run.out["watch"], "unset", run.out["add"], run.out["enabled"], run.out["file"]};
        if (run.out["write"] != "unset") {
                void *raw = nullptr;
                size_t size = 0;
                EXPECT_EQ(unbase64mem(run.out["write"].c_str(), &raw, &size), 0) << run.out["write"];
                p.trigger.assign(static_cast<const char *>(raw), size);
                free(raw);
        }
        return p;
}

TEST(ExecutorProcess, MemoryPressureWatch) {
        vxtest::run_in_cgroup_sandbox([&] {
                open_tree_root();
                vxtest::ProbeMachine mc(VX_EXECUTOR_PATH, VX_PRESSURE_PROBE_PATH);
                if (access("/sys/fs/cgroup/memory.pressure", F_OK) < 0)
                        GTEST_SKIP() << "the kernel keeps no pressure stall information";
                const std::string ehostdown = std::to_string(-EHOSTDOWN);
                const std::string trigger(std::string("some 200000 2000000") + '\0');

                // A user's loop arms its trigger on the file of its own cgroup.
                auto yes = pressure_run(mc, "MemoryPressureWatch=yes\nUser=65534\n");
                EXPECT_TRUE(yes.watch.starts_with("/sys/fs/cgroup/") && yes.watch.ends_with(".service/memory.pressure"))
                        << yes.watch;
                EXPECT_EQ(yes.trigger, trigger);
                EXPECT_EQ(yes.add, "0");
                EXPECT_EQ(yes.enabled, "1");
                EXPECT_EQ(yes.file, yes.watch);

                auto threshold = pressure_run(mc, "MemoryPressureWatch=yes\nMemoryPressureThresholdSec=150ms\n");
                EXPECT_EQ(threshold.trigger, std::string("some 150000 2000000") + '\0');
                EXPECT_EQ(threshold.enabled, "1");

                // In its own cgroup namespace the unit's cgroup is the root it sees.
                auto ns = pressure_run(mc, "MemoryPressureWatch=yes\nProtectControlGroups=private\n");
                EXPECT_EQ(ns.watch, "/sys/fs/cgroup/memory.pressure");
                EXPECT_EQ(ns.add, "0");

                // A read-only tree still lets the unit arm its trigger.
                for (const char *protect : {"yes", "strict"}) {
                        SCOPED_TRACE(protect);
                        auto ro = pressure_run(mc, std::string("MemoryPressureWatch=yes\nUser=65534\n") +
                                                           "ProtectControlGroups=" + protect + "\n");
                        EXPECT_EQ(ro.add, "0");
                        EXPECT_EQ(ro.enabled, "1");
                }

                // "auto" follows memory accounting.
                EXPECT_NE(pressure_run(mc, "MemoryAccounting=yes\n").watch, "unset");
                EXPECT_EQ(pressure_run(mc, "MemoryAccounting=no\n").watch, "unset");

                auto no = pressure_run(mc, "MemoryPressureWatch=no\n");
                EXPECT_EQ(no.watch, "/dev/null");
                EXPECT_EQ(no.add, ehostdown);
                EXPECT_EQ(pressure_run(mc, "MemoryPressureWatch=skip\nMemoryAccounting=yes\n").watch, "unset");

                // The manager's default is what a unit without the setting gets.
                mc.m->unit_defaults.memory_pressure_watch = CGROUP_PRESSURE_WATCH_NO;
                EXPECT_EQ(pressure_run(mc, "").watch, "/dev/null");
        });
}

} // namespace
