// PAMName= on a real manager with its executor in the guest: a session of Debian's pam_unix and pam_env
// modules and the project's recorder (pam-session-recorder.cc) opened for the unit's user before the
// command runs as that user, its variables in the command's environment, and closed by the keeper once
// the command has ended, at its own exit and at a stop. A refused session fails the start.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgroup-guest.h"
#include "cgroup-setup.h"
#include "exit-status.h"
#include "files.h"
#include "service-machine.h"

namespace {

using vxtest::cgroup_fs_root;
using vxtest::write_attribute;

constexpr const char *kRecord = "/etc/vxpam/record";
constexpr const char *kUid = "4711";

std::string stack(bool fail) {
        std::string modules = VX_VM_PAM_MODULES, recorder = std::string(VX_VM_PAM_RECORDER) + " record=" + kRecord;
        return "auth required " + modules + "/pam_unix.so\n" + "auth required " + recorder + "\n" +
               "account required " + modules + "/pam_unix.so\n" + "account required " + recorder + "\n" +
               "session required " + modules + "/pam_env.so\n" + "session required " + modules + "/pam_unix.so\n" +
               "session required " + recorder + (fail ? " fail" : "") + "\n";
}

// The user database and the PAM configuration on a tmpfs over /etc of the test's own mount namespace,
// which the manager and the processes it starts share; the manager's root is a scratch cgroup. Made
// before the manager, which takes its root from the test's cgroup.
struct PamGuest {
        const std::string cgroup = "/vx-pam-" + std::to_string(getpid());

        PamGuest() {
                EXPECT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
                EXPECT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
                (void) mkdir("/etc", 0755);
                EXPECT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                for (const char *d : {"/etc/pam.d", "/etc/security", "/etc/vxpam"})
                        EXPECT_EQ(mkdir(d, 0755), 0) << d;
                // The unit's user writes the record too.
                vxtest::write_file(kRecord, "");
                EXPECT_EQ(chmod(kRecord, 0666), 0);
                vxtest::write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
                vxtest::write_file("/etc/passwd", std::string("root:x:0:0:root:/:/bin/sh\nvxpam:x:") + kUid + ":" +
                                                          kUid + ":PAM test:/:/bin/sh\n");
                vxtest::write_file("/etc/group", std::string("root:x:0:\nvxpam:x:") + kUid + ":\n");
                vxtest::write_file("/etc/shadow", "root:*:19000:0:99999:7:::\nvxpam:!:19000:0:99999:7:::\n", 0600);
                vxtest::write_file("/etc/environment", "VXPAM_FROM_ENVFILE=from-environment\n");
                vxtest::write_file("/etc/security/pam_env.conf", "VXPAM_CONF DEFAULT=from-conf\n");
                vxtest::write_file("/etc/pam.d/vx-session", stack(false));
                vxtest::write_file("/etc/pam.d/vx-session-fail", stack(true));

                std::string dir = cgroup_fs_root + cgroup;
                EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
                // The keeper is adopted by the nearest reaper, as by PID 1.
                vxtest::enter_init_scope(dir);
        }
        ~PamGuest() { vxtest::leave_scratch_cgroup(cgroup.c_str()); }
};

struct PamMachine : PamGuest, vxtest::ServiceMachine {
        PamMachine() : ServiceMachine(VX_VM_EXECUTOR_PROGRAM) {}

        // A script for the shell of the guest, so that the unit file holds no "$" of its own.
        static std::string script(const std::string &name, const std::string &text) {
                std::string path = "/etc/vxpam/" + name;
                vxtest::write_file(path, text, 0755);
                return "/bin/busybox sh " + path;
        }
        static std::vector<std::string> record() {
                std::vector<std::string> lines;
                std::istringstream in(vxtest::read_file(kRecord));
                for (std::string line; std::getline(in, line);)
                        lines.push_back(line);
                return lines;
        }
};

std::string pid_of(const std::string &line) {
        size_t at = line.find(" pid=");
        return at == std::string::npos ? "" : line.substr(at + 5, line.find(' ', at + 5) - at - 5);
}

// A command that ends by itself: the session opens as root for the unit's user in the process that then
// runs the command as that user with the session's variables (a variable of the session wins over the
// unit's own, UnsetEnvironment= holds for the session's too); the keeper closes it after the command.
TEST(PamInGuest, SessionAroundTheCommand) {
        PamMachine mc;
        ASSERT_NE(mc.m, nullptr);
        std::string command = PamMachine::script(
                "command",
                std::string("echo \"command pid=$$ uid=$(/bin/busybox id -u) session=$VXPAM_SESSION "
                            "envfile=$VXPAM_FROM_ENVFILE conf=$VXPAM_CONF dropped=${VXPAM_DROPPED-unset}\" >>") +
                        kRecord + "\n");
        Service *s = mc.load("pam.service", "Type=oneshot\nUser=vxpam\nPAMName=vx-session\n"
                                            "Environment=VXPAM_FROM_ENVFILE=unit\nUnsetEnvironment=VXPAM_DROPPED\n"
                                            "ExecStart=" +
                                                    command + "\n");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(mc.job(s, JOB_START), 0);
        mc.run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
        ASSERT_EQ(s->state, SERVICE_DEAD) << mc.log;

        std::vector<std::string> lines = PamMachine::record();
        ASSERT_EQ(lines.size(), 6u) << vxtest::read_file(kRecord) << mc.log;
        std::string p = pid_of(lines[0]), k = pid_of(lines[4]);
        EXPECT_EQ(lines[0], "account user=vxpam pid=" + p + " uid=0");
        EXPECT_EQ(lines[1], "setcred-establish user=vxpam pid=" + p + " uid=0");
        EXPECT_EQ(lines[2], "open user=vxpam pid=" + p + " uid=0");
        EXPECT_EQ(lines[3], "command pid=" + p + " uid=" + kUid + " session=" + p +
                                    " envfile=from-environment conf=from-conf dropped=unset");
        EXPECT_EQ(lines[4], "close user=vxpam pid=" + k + " uid=0");
        EXPECT_EQ(lines[5], "setcred-delete user=vxpam pid=" + k + " uid=0");
        EXPECT_NE(k, p);
        EXPECT_EQ(std::to_string(s->main_exec_status.pid), p);
}

// A daemon stopped by the manager: it is the unit's main process under the executor's PID, with the
// keeper beside it in the unit's cgroup and not its child; the stop's SIGTERM ends the command, and the
// session is closed after it, well before the stop would time out.
TEST(PamInGuest, StopClosesTheSession) {
        PamMachine mc;
        ASSERT_NE(mc.m, nullptr);
        Service *s = mc.load("pam-daemon.service", "Type=exec\nUser=vxpam\nPAMName=vx-session\nTimeoutStopSec=300\n"
                                                   "ExecStart=/bin/busybox sleep 1000\n");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(mc.job(s, JOB_START), 0);
        // The start ends once the command has replaced the executor.
        mc.run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
        ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
        std::vector<std::string> lines = PamMachine::record();
        ASSERT_EQ(lines.size(), 3u) << vxtest::read_file(kRecord);
        std::string p = std::to_string(s->main_pid.pid);
        EXPECT_EQ(lines[2], "open user=vxpam pid=" + p + " uid=0");
        EXPECT_EQ(vxtest::read_file("/proc/" + p + "/cmdline"), std::string("/bin/busybox\0sleep\0"
                                                                            "1000\0",
                                                                            24));

        CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
        ASSERT_TRUE(crt && crt->cgroup_path);
        std::istringstream procs(vxtest::read_file(cgroup_fs_root + crt->cgroup_path + "/cgroup.procs"));
        std::vector<std::string> pids;
        for (std::string pid; procs >> pid;)
                pids.push_back(pid);
        ASSERT_EQ(pids.size(), 2u);
        std::string keeper = pids[0] == p ? pids[1] : pids[0];
        std::string stat = vxtest::read_file("/proc/" + keeper + "/stat");
        // The fourth field, after the name in parentheses, is the parent's PID.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state, ppid;
        fields >> state >> ppid;
        EXPECT_EQ(ppid, std::to_string(getpid()));

        ASSERT_EQ(mc.job(s, JOB_STOP), 0);
        mc.run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
        EXPECT_EQ(s->state, SERVICE_DEAD) << mc.log;
        lines = PamMachine::record();
        ASSERT_EQ(lines.size(), 5u) << vxtest::read_file(kRecord);
        EXPECT_EQ(lines[3], "close user=vxpam pid=" + keeper + " uid=0");
        EXPECT_EQ(lines[4], "setcred-delete user=vxpam pid=" + keeper + " uid=0");
}

// A module that refuses the session fails the start with the PAM exit status before the command runs,
// and the credentials already established are released again.
TEST(PamInGuest, RefusedSessionFailsTheStart) {
        PamMachine mc;
        ASSERT_NE(mc.m, nullptr);
        std::string command = PamMachine::script("command", std::string("echo command >>") + kRecord + "\n");
        Service *s = mc.load("pam-refused.service",
                             "Type=oneshot\nUser=vxpam\nPAMName=vx-session-fail\nExecStart=" + command + "\n");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(mc.job(s, JOB_START), 0);
        mc.run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
        ASSERT_EQ(s->state, SERVICE_FAILED) << mc.log;
        EXPECT_EQ(s->result, SERVICE_FAILURE_EXIT_CODE);
        EXPECT_EQ(s->main_exec_status.status, 224);
        EXPECT_STREQ(exit_status_to_string(s->main_exec_status.status, EXIT_STATUS_VEXMORA), "PAM");
        std::vector<std::string> lines = PamMachine::record();
        ASSERT_EQ(lines.size(), 4u) << vxtest::read_file(kRecord);
        std::string p = pid_of(lines[0]);
        EXPECT_EQ(lines[2], "open-refused user=vxpam pid=" + p + " uid=0");
        EXPECT_EQ(lines[3], "setcred-delete user=vxpam pid=" + p + " uid=0");
}

} // namespace
