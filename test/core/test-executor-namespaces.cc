// The namespaces and process settings a unit's process gets, shown on real services started from unit
// files through the manager and the executor: a user, PID and cgroup namespace of its own, an ephemeral
// root whose writes vanish, a root directory entered without a mount namespace, page merging and the
// CPUs of its NUMA nodes; and the clear refusal where the kernel makes no such namespace.
#include <gtest/gtest.h>

#include <errno.h>
#include <inttypes.h>
#include <linux/capability.h>
#include <stdio.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "files.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "probe-machine.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

struct Machine : vxtest::ProbeMachine {
        Machine() : ProbeMachine(VX_EXECUTOR_PATH, VX_SANDBOX_PROBE_PATH) {}
};

const std::string all_ids = "0 0 4294967295";

TEST(ExecutorNamespaces, WhatEachNamespaceShows) {
        const std::vector<vxtest::ProbeRow> rows = {
                {"PrivateUsers=self",
                 "PrivateUsers=self\n",
                 {{"lines=/proc/self/uid_map", "0 0 1", all_ids}, {"lines=/proc/self/gid_map", "0 0 1", all_ids}}},
                {"PrivateUsers=self with a user",
                 "PrivateUsers=self\nUser=65534\nGroup=65534\n",
                 {{"lines=/proc/self/uid_map", "0 0 1;65534 65534 1", all_ids},
                  {"lines=/proc/self/gid_map", "0 0 1;65534 65534 1", all_ids}}},
                {"PrivateUsers=identity",
                 "PrivateUsers=identity\n",
                 {{"lines=/proc/self/uid_map", "0 0 65536", all_ids}}},
                {"PrivatePIDs=",
                 "PrivatePIDs=yes\n",
                 {{"pid", "1", "!1"}, {"lines=/proc/1/comm", "sandbox-probe", "!sandbox-probe"}}},
                {"ProtectControlGroups=private",
                 "ProtectControlGroups=private\n",
                 {{"cgroup", "/", "!/"}, {"read-only=/sys/fs/cgroup", "no", "no"}}},
                {"ProtectControlGroups=strict",
                 "ProtectControlGroups=strict\n",
                 {{"cgroup", "/", "!/"}, {"read-only=/sys/fs/cgroup", "yes", "no"}}},
                {"MemoryKSM=", "MemoryKSM=yes\n", {{"ksm", "1", "0"}}},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                vxtest::run_probe_rows(mc, rows);
        });
}

// The capability limits hold inside the unit's user namespace as they do without it: the bounding set,
// the drops the Protect…= settings imply, the ambient set and the secure bits, read from the process.
TEST(ExecutorNamespaces, PrivateUsersKeepsTheCapabilityLimits) {
        auto hex = [](uint64_t v) {
                char buf[17];
                snprintf(buf, sizeof buf, "%016" PRIx64, v);
                return std::string(buf);
        };
        const uint64_t own =
                std::stoull(vxtest::read_file("/proc/self/status")
                                    .substr(vxtest::read_file("/proc/self/status").find("CapBnd:\t") + 8, 16),
                            nullptr, 16);
        const uint64_t bind = UINT64_C(1) << CAP_NET_BIND_SERVICE, kill_cap = UINT64_C(1) << CAP_KILL;
        const uint64_t protect = (UINT64_C(1) << CAP_SYS_MODULE) | (UINT64_C(1) << CAP_SYS_TIME) |
                                 (UINT64_C(1) << CAP_WAKE_ALARM) | (UINT64_C(1) << CAP_SYSLOG);
        struct Row {
                const char *settings;
                std::string bnd, eff, amb, securebits;
        } const rows[] = {
                {"CapabilityBoundingSet=\n", hex(0), hex(0), hex(0), "0"},
                {"CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_KILL\n", hex(bind | kill_cap), hex(bind | kill_cap),
                 hex(0), "0"},
                {"ProtectKernelModules=yes\nProtectClock=yes\nProtectKernelLogs=yes\n", hex(own & ~protect),
                 hex(own & ~protect), hex(0), "0"},
                {"User=65534\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n", hex(own), hex(bind), hex(bind), "0"},
                {"SecureBits=noroot noroot-locked\n", hex(own), hex(0), hex(0), "3"},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                for (const Row &row : rows)
                        for (const char *users : {"", "PrivateUsers=self\n"}) {
                                SCOPED_TRACE(std::string(row.settings) + users);
                                auto r = mc.probe(std::string(row.settings) + users,
                                                  {"status=CapBnd", "status=CapEff", "status=CapPrm", "status=CapAmb",
                                                   "securebits", "lines=/proc/self/uid_map"});
                                ASSERT_EQ(r.status, 0) << r.err << mc.log;
                                EXPECT_EQ(r.out["status=CapBnd"], row.bnd);
                                EXPECT_EQ(r.out["status=CapEff"], row.eff);
                                EXPECT_EQ(r.out["status=CapPrm"], row.eff);
                                EXPECT_EQ(r.out["status=CapAmb"], row.amb);
                                EXPECT_EQ(r.out["securebits"], row.securebits);
                                // The rows with the setting ran in a namespace of their own.
                                EXPECT_EQ(r.out["lines=/proc/self/uid_map"] != all_ids, *users != '\0');
                        }
        });
}

std::string own_namespace(const char *type) {
        struct stat st;
        return stat((std::string("/proc/self/ns/") + type).c_str(), &st) == 0 ? std::to_string(st.st_ino) : "";
}

// The mount namespace's settings and the shared namespaces, which the executor applied before, on the
// same footing.
TEST(ExecutorNamespaces, WhatEachFileSystemSettingShows) {
        vxtest::run_in_cgroup_sandbox([&] {
                const std::string erofs = std::to_string(EROFS), enoent = std::to_string(ENOENT);
                const std::vector<vxtest::ProbeRow> rows = {
                        {"ProtectSystem=strict",
                         "ProtectSystem=strict\n",
                         {{"read-only=/usr", "yes", "no"}, {"read-only=/etc", "yes", "no"}}},
                        {"ProtectHome=read-only", "ProtectHome=read-only\n", {{"read-only=/root", "yes", "no"}}},
                        {"PrivateTmp=", "PrivateTmp=yes\n", {{"exists={dir}/marker", enoent, "0"}}},
                        {"PrivateDevices=", "PrivateDevices=yes\n", {{"exists=/dev/kmsg", enoent, "0"}}},
                        {"ReadOnlyPaths=", "ReadOnlyPaths={dir}\n", {{"create={dir}/new", erofs, "0"}}},
                        {"InaccessiblePaths=", "InaccessiblePaths={dir}\n", {{"exists={dir}/marker", enoent, "0"}}},
                        {"TemporaryFileSystem=", "TemporaryFileSystem={dir}\n", {{"exists={dir}/marker", enoent, "0"}}},
                        {"PrivateNetwork=",
                         "PrivateNetwork=yes\n",
                         {{"ns=net", "!" + own_namespace("net"), own_namespace("net")}}},
                        {"PrivateIPC=",
                         "PrivateIPC=yes\n",
                         {{"ns=ipc", "!" + own_namespace("ipc"), own_namespace("ipc")}}},
                };
                Machine mc;
                vxtest::run_probe_rows(mc, rows);
        });
}

// The manager takes the executor's child, PID 1 of the new namespace, for the service's process: its
// end is the service's.
TEST(ExecutorNamespaces, PrivatePIDsHandsTheProcessToTheManager) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                Service *s =
                        mc.run_start("exit.service", "Type=oneshot\nPrivatePIDs=yes\nExecStart=/bin/sh -c 'exit 3'\n");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->result, SERVICE_FAILURE_EXIT_CODE) << mc.log;
                EXPECT_EQ(s->main_exec_status.code, CLD_EXITED);
                EXPECT_EQ(s->main_exec_status.status, 3);
                EXPECT_LOGGED(mc.log, "Got pidref event with parent PID ");

                auto pam = mc.probe("PrivatePIDs=yes\nPAMName=login\n", {"pid"});
                EXPECT_EQ(pam.status, 226) << pam.err;
                EXPECT_LOGGED(pam.err, "PrivatePIDs= cannot be combined with PAMName=");
        });
}

std::string busybox_root(const std::string &root) {
        vxtest::make_dirs(root);
        std::filesystem::copy_file("/bin/busybox", root + "/busybox");
        vxtest::write_file(root + "/marker", "");
        return root;
}

// The command of a service in such a root: it writes where its root was given.
constexpr const char *kWriteInRoot = "\nExecStart=/busybox sh -c 'test -e /marker && echo x > /written'\n";

// Runs check with and without RootEphemeral= in one machine, whose ephemeral copies go to a /var/lib of
// the sandbox's own; a fatal failure or a skip ends it.
void with_and_without_ephemeral(const std::function<void(Machine &, bool ephemeral)> &check) {
        if (access("/bin/busybox", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "busybox-static";
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::mount_tmpfs("/var/lib");
                Machine mc;
                for (bool ephemeral : {true, false}) {
                        SCOPED_TRACE(ephemeral);
                        check(mc, ephemeral);
                        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())
                                return;
                }
        });
}

// The service writes into a copy of its root that goes with its runtime; the tree it was given stays as
// it was. Without RootEphemeral= the same write lands in the tree.
TEST(ExecutorNamespaces, RootEphemeralWritesVanish) {
        with_and_without_ephemeral([](Machine &mc, bool ephemeral) {
                std::string root = busybox_root(mc.scratch / (ephemeral ? "ephemeral" : "plain"));
                Service *s = mc.run_start(ephemeral ? "ephemeral.service" : "plain.service",
                                          "Type=oneshot\nRootDirectory=" + root +
                                                  (ephemeral ? "\nRootEphemeral=yes" : "") + kWriteInRoot);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                EXPECT_EQ(access((root + "/written").c_str(), F_OK) == 0, !ephemeral);
        });
}

// The same with a root image: the service's write goes into a copy of the image, the image stays as it
// was (debugfs reads it without mounting it).
TEST(ExecutorNamespaces, RootEphemeralImageStaysAsItWas) {
        with_and_without_ephemeral([](Machine &mc, bool ephemeral) {
                std::string tree = busybox_root(mc.scratch / (ephemeral ? "tree-ephemeral" : "tree-plain"));
                std::string image = mc.scratch / (ephemeral ? "ephemeral.raw" : "plain.raw");
                int status = -1;
                std::string out = vxtest::run_command(
                        "truncate -s 32M " + image + " && mkfs.ext4 -q -d " + tree + " " + image + " 2>&1", &status);
                if (status != 0)
                        VX_SKIP_MISSING_PEER() << "mkfs.ext4: " << out;
                Service *s = mc.run_start(ephemeral ? "ephemeral-image.service" : "plain-image.service",
                                          "Type=oneshot\nRootImage=" + image +
                                                  (ephemeral ? "\nRootEphemeral=yes" : "") + kWriteInRoot);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                out = vxtest::run_command("debugfs -R 'stat /written' " + image + " 2>&1", &status);
                EXPECT_EQ(out.find("File not found") != std::string::npos, ephemeral) << out;
        });
}

// RootDirectory= with nothing to mount is entered as it is, without a mount namespace: the command sees
// the directory's files and no /proc.
TEST(ExecutorNamespaces, RootDirectoryWithoutApiFileSystems) {
        if (access("/bin/busybox", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "busybox-static";
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                std::string root = busybox_root(mc.scratch / "root");
                // The filter's library is the host's, opened before the change of root.
                Service *s = mc.run_start("root.service", "Type=oneshot\nRootDirectory=" + root +
                                                                  "\nMountAPIVFS=no\nLockPersonality=yes\n"
                                                                  "ExecStart=/busybox sh -c 'test -e "
                                                                  "/marker && test ! -e /proc/self && stat -L -c %%i "
                                                                  "/busybox > /inode'\n");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                struct stat st;
                ASSERT_EQ(stat((root + "/busybox").c_str(), &st), 0);
                EXPECT_EQ(vxtest::read_file(root + "/inode"), std::to_string(st.st_ino) + "\n");
        });
}

// In a root of its own the service finds the log sockets bound where the API file systems are mounted
// there, whether MountAPIVFS= says so or RootDirectory= implies it, unless BindLogSockets=no.
TEST(ExecutorNamespaces, LogSocketsFollowTheEffectiveBindLogSockets) {
        if (access("/bin/busybox", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "busybox-static";
        struct Row {
                const char *settings;
                const char *seen;
        } const rows[] = {
                {"", "bound"},
                {"MountAPIVFS=yes\n", "bound"},
                {"BindLogSockets=no\n", "absent"},
                {"MountAPIVFS=yes\nBindLogSockets=no\n", "absent"},
                {"MountAPIVFS=no\nBindLogSockets=yes\n", "bound"},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                vxtest::make_dirs("/run/vexmora/journal");
                for (const char *name : {"socket", "stdout", "dev-log"})
                        vxtest::write_file(std::string("/run/vexmora/journal/") + name, "");
                std::string root = busybox_root(mc.scratch / "root");
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.settings);
                        std::string name = "log" + std::to_string(i++) + ".service";
                        Service *s = mc.run_start(
                                name.c_str(), "Type=oneshot\nRootDirectory=" + root + "\n" + row.settings +
                                                      "ExecStart=/busybox sh -c 'for f in socket stdout dev-log; do "
                                                      "test -e /run/vexmora/journal/$f || exit 1; done'\n");
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(s->result == SERVICE_SUCCESS ? "bound" : "absent", std::string(row.seen)) << mc.log;
                }
        });
}

// CPUAffinity=numa: the CPUs of the NUMAMask= nodes, here more than the manager itself may use.
TEST(ExecutorNamespaces, CPUAffinityFollowsTheNumaNodes) {
        vxtest::run_in_cgroup_sandbox([&] {
                std::string node0 = vxtest::read_file("/sys/devices/system/node/node0/cpulist");
                node0.erase(node0.find_last_not_of('\n') + 1);
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(0, &one);
                ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
                Machine mc;
                auto numa = mc.probe("CPUAffinity=numa\nNUMAPolicy=bind\nNUMAMask=0\n", {"status=Cpus_allowed_list"});
                ASSERT_EQ(numa.status, 0) << numa.err << mc.log;
                EXPECT_EQ(numa.out["status=Cpus_allowed_list"], node0);
                auto inherited = mc.probe("", {"status=Cpus_allowed_list"});
                EXPECT_EQ(inherited.out["status=Cpus_allowed_list"], "0");
        });
}

// A kernel that makes no user or PID namespace (played by a filter on clone and unshare) fails the start
// with a message naming the setting.
TEST(ExecutorNamespaces, RefusedWhereTheKernelMakesNone) {
        struct Row {
                const char *settings;
                int status;
                const char *message;
        } const rows[] = {
                {"PrivateUsers=self\n", 217, "Failed to set up user namespacing for PrivateUsers=self: "},
                {"PrivateUsers=identity\n", 217, "Failed to set up user namespacing for PrivateUsers=identity: "},
                {"PrivatePIDs=yes\n", 226, "Failed to fork into a new PID namespace for PrivatePIDs=: "},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                const uint64_t flags = CLONE_NEWUSER | CLONE_NEWPID;
                ASSERT_EQ(vxtest::install_seccomp_faults({
                                  {SYS_clone, EINVAL, 0, CLONE_NEWUSER, CLONE_NEWUSER},
                                  {SYS_clone, EINVAL, 0, CLONE_NEWPID, CLONE_NEWPID},
                                  {SYS_unshare, EINVAL, 0, flags & CLONE_NEWUSER, CLONE_NEWUSER},
                          }),
                          0);
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.settings);
                        auto r = mc.probe(row.settings, {"pid"});
                        EXPECT_EQ(r.status, row.status) << r.err;
                        EXPECT_LOGGED(r.err, row.message);
                        EXPECT_TRUE(r.out.empty());
                }
                auto plain = mc.probe("PrivateNetwork=yes\n", {"pid"});
                EXPECT_EQ(plain.status, 0) << plain.err;
        });
}

// A unit that joins another's namespaces gets what that unit's runtime holds; what it asks for beyond
// that fails its start by name instead of leaving it unconfined.
TEST(ExecutorNamespaces, JoinedRuntimeLackingWhatTheUnitNeeds) {
        struct Row {
                const char *lender, *settings, *refused;
        } const rows[] = {
                {"net.service", "PrivateTmp=yes\n", "PrivateTmp="},
                {"net.service", "PrivateIPC=yes\n", "PrivateIPC="},
                {"tmp.service", "NetworkNamespacePath=/proc/self/ns/net\n", "NetworkNamespacePath="},
                {"tmp.service", "PrivateNetwork=yes\n", "PrivateNetwork="},
                // What the lender has is shared.
                {"net.service", "PrivateNetwork=yes\n", nullptr},
                {"tmp.service", "PrivateTmp=yes\n", nullptr},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                for (auto [name, setting] :
                     {std::pair{"net.service", "PrivateNetwork=yes\n"}, std::pair{"tmp.service", "PrivateTmp=yes\n"}}) {
                        Service *lender = mc.load(name, std::string(setting) + "ExecStart=/bin/sleep 1000\n");
                        ASSERT_NE(lender, nullptr);
                        ASSERT_EQ(mc.job(lender, JOB_START), 0) << mc.log;
                        mc.run_until_state(lender, SERVICE_RUNNING);
                }
                for (const Row &row : rows) {
                        SCOPED_TRACE(std::string(row.lender) + " " + row.settings);
                        auto r = mc.probe(std::string("[Unit]\nJoinsNamespaceOf=") + row.lender + "\n[Service]\n" +
                                                  row.settings,
                                          {"pid"});
                        ASSERT_NE(r.service, nullptr);
                        if (!row.refused) {
                                EXPECT_EQ(r.status, 0) << r.err << mc.log;
                                continue;
                        }
                        EXPECT_EQ(r.service->result, SERVICE_FAILURE_RESOURCES);
                        EXPECT_TRUE(r.out.empty());
                        EXPECT_LOGGED(mc.log,
                                      std::string(row.refused) + " cannot be carried out: " + row.lender +
                                              ", whose namespaces this unit joins (JoinsNamespaceOf=), has no ");
                }
        });
}

// A user manager's root image is dissected by the image-mounting service, whose call carries no mount
// options or verity data: each such setting ends the start by name, before any image is looked at.
TEST(ExecutorNamespaces, RootImageSettingsRefusedUnderAUserManager) {
        struct Row {
                const char *settings, *name;
        } const rows[] = {
                {"RootImageOptions=root:ro\n", "RootImageOptions="},
                {"RootHash=0123456789abcdef0123456789abcdef\n", "RootHash="},
                {"RootHashSignature=base64:AAAA\n", "RootHashSignature="},
                {"RootVerity=/nowhere.verity\n", "RootVerity="},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                mc.m->scope = RUNTIME_SCOPE_USER;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.settings);
                        auto r = mc.probe(std::string("RootImage=/nowhere.raw\n") + row.settings, {"pid"});
                        EXPECT_EQ(r.status, 226) << r.err;
                        EXPECT_LOGGED(r.err, std::string(row.name) +
                                                     " cannot be carried out for the root image of a user "
                                                     "manager's unit, refusing.");
                }
        });
}

} // namespace

namespace {

// Where the kernel cannot merge a process's pages (played by a filter on the request), MemoryKSM=yes
// ends the start by name; turning merging off asks for nothing.
TEST(ExecutorNamespaces, MemoryKSMRefusedWhereTheKernelCannotMerge) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_prctl, EINVAL, 0, ~UINT64_C(0), 67}}), 0);
                auto on = mc.probe("MemoryKSM=yes\n", {"pid"});
                EXPECT_EQ(on.status, 245) << on.err;
                EXPECT_LOGGED(on.err,
                              "MemoryKSM=yes cannot be enforced: the kernel does not merge the pages of a process.");
                auto off = mc.probe("MemoryKSM=no\n", {"ksm"});
                EXPECT_EQ(off.status, 0) << off.err;
        });
}

} // namespace
