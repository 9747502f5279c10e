// A unit's security label where the kernel runs its module, on a real manager with its executor. One
// source, two boots: Debian's kernel as it boots runs AppArmor, and with security=selinux SELinux, each
// without a policy of a distribution. AppArmor puts the process into a policy namespace made for the
// test and refuses a profile it does not have; SELinux without a policy takes every context for its
// initial "kernel", which the executor refuses as running unlabelled.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "cgroup-guest.h"
#include "cgroup-setup.h"
#include "files.h"
#include "log-capture.h"
#include "lsm-util.h"
#include "service-machine.h"
#include "socket.h"

namespace {

using vxtest::cgroup_fs_root;
using vxtest::write_attribute;

// The manager's root is a scratch cgroup, so that the test process leaves the guest's root first.
struct Scratch {
        const std::string dir = cgroup_fs_root + "/vx-labels-" + std::to_string(getpid());
        Scratch() {
                EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
                vxtest::enter_init_scope(dir);
        }
        ~Scratch() { vxtest::leave_scratch_cgroup(dir.c_str() + cgroup_fs_root.size()); }
};

struct LabelMachine : Scratch, vxtest::ServiceMachine {
        LabelMachine() : ServiceMachine(VX_VM_EXECUTOR_PROGRAM) {}

        // Runs a oneshot service to its end; its standard output and error are in out and err.
        Service *run(const char *name, const std::string &settings, std::string *out, std::string *err) {
                std::string o = scratch / (std::string(name) + ".out"), e = scratch / (std::string(name) + ".err");
                Service *s = load(name, "Type=oneshot\nStandardOutput=truncate:" + o + "\nStandardError=truncate:" + e +
                                                "\n" + settings);
                if (!s)
                        return nullptr;
                EXPECT_EQ(job(s, JOB_START), 0);
                run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
                *out = vxtest::read_file(o);
                *err = vxtest::read_file(e);
                return s;
        }
};

// A label as the kernel writes it, without the trailing newline or NUL.
std::string trimmed(std::string l) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\0'))
                l.pop_back();
        return l;
}

// The guest's init leaves securityfs unmounted.
void mount_securityfs() {
        if (access("/sys/kernel/security/lsm", F_OK) < 0) {
                ASSERT_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr), 0) << strerror(errno);
        }
}

#if defined(VX_VM_LSM_apparmor)

// A policy namespace needs no profile compiler: the kernel makes it on a mkdir, with an "unconfined"
// profile of its own, and shows a process in it by that label from outside.
TEST(VmExecLabels, AppArmorProfileTakenAndRefused) {
        ASSERT_TRUE(mac_apparmor_use());
        mount_securityfs();
        const std::string ns = "/sys/kernel/security/apparmor/policy/namespaces/vx-units";
        ASSERT_TRUE(mkdir(ns.c_str(), 0755) == 0 || errno == EEXIST) << strerror(errno);
        LabelMachine mc;
        ASSERT_NE(mc.m, nullptr);

        for (auto [name, profile, label] :
             {std::tuple{"confined.service", "AppArmorProfile=:vx-units:unconfined\n", ":vx-units:unconfined"},
              std::tuple{"plain.service", "", "unconfined"}}) {
                SCOPED_TRACE(name);
                Service *s = mc.load(name, std::string(profile) + "ExecStart=/bin/busybox sleep 60\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
                ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                // The command has replaced the executor once its name is the command's.
                std::string proc = "/proc/" + std::to_string(s->main_pid.pid);
                mc.run_until([&] { return trimmed(vxtest::read_file(proc + "/comm")) == "busybox"; });
                EXPECT_EQ(trimmed(vxtest::read_file(proc + "/attr/apparmor/current")), label);
                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                mc.run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
        }

        std::string out, err;
        Service *missing =
                mc.run("missing.service", "AppArmorProfile=vx-missing\nExecStart=/bin/busybox true\n", &out, &err);
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->main_exec_status.status, 231) << err;
        EXPECT_LOGGED(err, "AppArmorProfile=vx-missing cannot be applied: no such profile is loaded.");
        Service *ignored =
                mc.run("ignored.service",
                       "AppArmorProfile=-vx-missing\nExecStart=/bin/busybox cat /proc/self/attr/apparmor/current\n",
                       &out, &err);
        ASSERT_NE(ignored, nullptr);
        EXPECT_EQ(ignored->result, SERVICE_SUCCESS) << err;
        EXPECT_LOGGED(err, "AppArmorProfile=vx-missing cannot be applied: no such profile is loaded, ignoring.");
        EXPECT_EQ(out, "unconfined\n");
}

#elif defined(VX_VM_LSM_selinux)

// libselinux counts SELinux as enabled where its file system is mounted and a configuration names a
// policy, as it finds them when a process loads it: the executor does, this program already has. The
// kernel has no policy loaded.
void selinux_without_policy() {
        mount_securityfs();
        ASSERT_NE(vxtest::read_file("/sys/kernel/security/lsm").find("selinux"), std::string::npos);
        if (access("/sys/fs/selinux/enforce", F_OK) < 0) {
                ASSERT_EQ(mount("selinuxfs", "/sys/fs/selinux", "selinuxfs", 0, nullptr), 0) << strerror(errno);
        }
        vxtest::make_dirs("/etc/selinux");
        vxtest::write_file("/etc/selinux/config", "SELINUX=permissive\nSELINUXTYPE=vxtest\n");
}

TEST(VmExecLabels, SELinuxContextRefusedWithoutPolicy) {
        ASSERT_NO_FATAL_FAILURE(selinux_without_policy());
        LabelMachine mc;
        ASSERT_NE(mc.m, nullptr);

        const std::string context = "system_u:system_r:vx_t:s0";
        std::string out, err;
        Service *refused =
                mc.run("refused.service", "SELinuxContext=" + context + "\nExecStart=/bin/busybox true\n", &out, &err);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->main_exec_status.status, 229) << err;
        EXPECT_LOGGED(err, "SELinuxContext=" + context +
                                   " cannot be applied: no SELinux policy is loaded, the kernel takes every context "
                                   "for \"kernel\".");

        Service *ignored = mc.run(
                "ignored.service",
                "SELinuxContext=-" + context + "\nExecStart=/bin/busybox cat /proc/self/attr/current\n", &out, &err);
        ASSERT_NE(ignored, nullptr);
        EXPECT_EQ(ignored->result, SERVICE_SUCCESS) << err;
        EXPECT_LOGGED(err, "cannot be applied: no SELinux policy is loaded");
        EXPECT_EQ(trimmed(out), "kernel");
}

// Without a policy the peer of a connection has no level to give: the per-connection service runs as
// it would without the setting, and the executor says so.
TEST(VmExecLabels, SELinuxContextFromNetWithoutPolicyRunsWithAWarning) {
        ASSERT_NO_FATAL_FAILURE(selinux_without_policy());
        LabelMachine mc;
        ASSERT_NE(mc.m, nullptr);
        std::string out = mc.scratch / "x.out", err = mc.scratch / "x.err", path = mc.scratch / "x.sock";
        vxtest::write_file(mc.ServiceMachine::dir + "/x@.service",
                           "[Unit]\nDefaultDependencies=no\n[Service]\nStandardOutput=file:" + out +
                                   "\nStandardError=file:" + err +
                                   "\nExecStart=/bin/busybox cat /proc/self/attr/current\n");
        Socket *s = mc.start_socket("x.socket",
                                    "[Unit]\nDefaultDependencies=no\n[Socket]\nAccept=yes\n"
                                    "SELinuxContextFromNet=yes\nListenStream=" +
                                            path + "\n",
                                    60 * USEC_PER_SEC);
        ASSERT_NE(s, nullptr);
        mc.serve_one_connection(s, path, 60 * USEC_PER_SEC);
        EXPECT_EQ(trimmed(vxtest::read_file(out)), "kernel");
        EXPECT_LOGGED(vxtest::read_file(err), "SELinuxContextFromNet= cannot be applied: no SELinux policy is loaded, "
                                              "running the command without the connection's context.");
}

#endif

} // namespace
