// A service's whole road under vexmora-init as PID 1 of the guest: started behind a oneshot for a target,
// killed and restarted, carried across a daemon reload with its process, identity, restart count and stored
// pipe, and stopped; beside it, a bus service that is running once it owns its name on the bus the manager
// started as a unit. This program lays the guest's units out and drives the road from the kernel log as its check
// unit; the manager runs the same program as the services' main processes, in the role their argument names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "files.h"
#include "guest-layout.h"
#include "pid1-handover.h"
#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-bus.h"

namespace {

using vxtest::KernelLog;

constexpr char kRun[] = "/run/road";
constexpr char kBusName[] = "org.example.Road";
using Bus = Owned<vx_bus, vx_bus_flush_close_unref>;

// --- The service's side.

// Sends one notification, with fd attached when it is not negative.
bool notify(const char *text, int fd) {
        const char *e = getenv("NOTIFY_SOCKET");
        if (!e)
                return false;
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        size_t n = strlen(e);
        if (n >= sizeof sa.sun_path)
                return false;
        memcpy(sa.sun_path, e, n);
        if (sa.sun_path[0] == '@')
                sa.sun_path[0] = 0;
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
                return false;
        struct iovec iov = {.iov_base = const_cast<char *>(text), .iov_len = strlen(text)};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr mh = {};
        mh.msg_name = &sa;
        mh.msg_namelen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (fd >= 0) {
                mh.msg_control = control;
                mh.msg_controllen = sizeof control;
                struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        bool ok = sendmsg(s, &mh, MSG_NOSIGNAL) >= 0;
        close(s);
        return ok;
}

void on_sigterm(int) {
        char path[64];
        snprintf(path, sizeof path, "%s/term.%d", kRun, getpid());
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
                close(fd);
        _exit(0);
}

// The web service: stores a pipe unless the store handed one in, tells what it got, and is ready.
[[noreturn]] void web_role() {
        signal(SIGTERM, on_sigterm);
        const char *names = getenv("LISTEN_FDNAMES");
        std::string record = std::string("INVOCATION_ID=") + (getenv("INVOCATION_ID") ?: "") +
                             "\nLISTEN_FDNAMES=" + (names ?: "") + "\nCGROUP=" + vxtest::read_file("/proc/self/cgroup");
        if (!names || strcmp(names, "pipe") != 0) {
                int p[2];
                if (pipe2(p, O_CLOEXEC) < 0 || !notify("FDSTORE=1\nFDNAME=pipe\nFDPOLL=0", p[0]))
                        _exit(EXIT_FAILURE);
                close(p[0]);
                close(p[1]);
        }
        std::string path = std::string(kRun) + "/web." + std::to_string(getpid());
        vxtest::write_file(path + ".tmp", record);
        if (rename((path + ".tmp").c_str(), path.c_str()) < 0 || !notify("READY=1", -1))
                _exit(EXIT_FAILURE);
        for (;;)
                pause();
}

// The bus service: takes its name on the system bus and keeps it, telling nothing else.
[[noreturn]] void bus_role() {
        Bus bus;
        if (vx_bus_open_system(bus.put()) < 0 || vx_bus_request_name(bus.get(), kBusName, 0) < 0)
                _exit(EXIT_FAILURE);
        for (;;)
                pause();
}

__attribute__((constructor)) void run_role() {
        vxtest::run_role({{"--road-web", web_role}, {"--road-bus", bus_role}});
}

// --- The driver's side.

// The PIDs of the web processes that have written their record so far.
std::set<pid_t> web_pids() {
        std::set<pid_t> out;
        DIR *d = opendir(kRun);
        if (!d)
                return out;
        while (struct dirent *de = readdir(d))
                if (strncmp(de->d_name, "web.", 4) == 0 && !strstr(de->d_name, ".tmp"))
                        out.insert(atoi(de->d_name + 4));
        closedir(d);
        return out;
}

// The one web process not in known, once it has written its record; 0 when none came within a minute.
pid_t new_web_pid(const std::set<pid_t> &known) {
        for (int i = 0; i < 1200; i++) {
                for (pid_t p : web_pids())
                        if (!known.contains(p))
                                return p;
                usleep(50 * 1000);
        }
        return 0;
}

std::string record_of(pid_t pid) {
        return vxtest::read_file(std::string(kRun) + "/web." + std::to_string(pid));
}

std::string field(const std::string &record, const std::string &key) {
        size_t p = record.find(key + "=");
        if (p == std::string::npos)
                return "";
        p += key.size() + 1;
        return record.substr(p, record.find('\n', p) - p);
}

std::string invocation_link() {
        char buf[256];
        ssize_t n = readlink("/run/vexmora/units/invocation:web.service", buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

constexpr char kWebCgroup[] = "/sys/fs/cgroup/system.slice/web.service";

// The PID of the bus name's owner as the bus tells it, 0 when it cannot.
pid_t bus_name_owner_pid() {
        Bus bus;
        vx_bus_creds *raw = nullptr;
        if (vx_bus_open_system(bus.put()) < 0 || vx_bus_get_name_creds(bus.get(), kBusName, VX_BUS_CREDS_PID, &raw) < 0)
                return 0;
        OwnedBusCreds creds{raw};
        pid_t pid = 0;
        return vx_bus_creds_get_pid(creds.get(), &pid) < 0 ? 0 : pid;
}

void drive(KernelLog &klog) {
        // The oneshot is done before the web service starts, and the target is reached once both are.
        EXPECT_NE(klog.wait_for("Finished job.service - Road Job."), "");
        EXPECT_NE(klog.wait_for("Started web.service - Road Web."), "");
        EXPECT_NE(klog.wait_for("Reached target demo.target - Road Demo."), "");

        pid_t first = new_web_pid({});
        ASSERT_GT(first, 0) << "web.service never wrote its record";
        std::string rec1 = record_of(first);
        EXPECT_EQ(field(rec1, "CGROUP"), "0::/system.slice/web.service") << rec1;
        EXPECT_NE(field(rec1, "INVOCATION_ID"), "");

        // Killed, it fails and is started again after its delay, with the stored pipe passed in.
        ASSERT_EQ(kill(first, SIGKILL), 0);
        EXPECT_NE(klog.wait_for("web.service: Failed with result 'signal'."), "");
        EXPECT_NE(klog.wait_for("web.service: Scheduled restart job, restart counter is at 1."), "");
        pid_t second = new_web_pid({first});
        ASSERT_GT(second, 0) << "web.service was not restarted";
        std::string rec2 = record_of(second);
        EXPECT_NE(field(rec2, "INVOCATION_ID"), field(rec1, "INVOCATION_ID"));
        EXPECT_EQ(field(rec2, "LISTEN_FDNAMES"), "pipe") << rec2;
        EXPECT_EQ(field(rec2, "CGROUP"), "0::/system.slice/web.service") << rec2;
        ASSERT_TRUE(vxtest::wait_until([&] { return invocation_link() == field(rec2, "INVOCATION_ID"); }))
                << invocation_link();

        // The bus service is running only once it owns its name, on the bus the manager started and
        // connected to; its main process, alone in its cgroup, is the name's owner.
        // It starts beside web, so its record is followed from the start of the log.
        KernelLog bus_log;
        EXPECT_NE(bus_log.wait_for("Started dbus.service - Road Message Bus."), "");
        EXPECT_NE(bus_log.wait_for("Started road-bus.service - Road Bus."), "");
        pid_t owner = bus_name_owner_pid();
        EXPECT_GT(owner, 0) << "nobody owns " << kBusName;
        EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/system.slice/road-bus.service/cgroup.procs"),
                  std::to_string(owner) + "\n");

        // A daemon reload keeps the process, its identity, the restart count and the store.
        ASSERT_EQ(kill(1, SIGHUP), 0);
        ASSERT_NE(klog.wait_for("Reloaded:"), "") << "no reload after SIGHUP";
        EXPECT_EQ(kill(second, 0), 0);
        EXPECT_NE(vxtest::read_file(std::string(kWebCgroup) + "/cgroup.procs").find(std::to_string(second)),
                  std::string::npos);
        EXPECT_EQ(invocation_link(), field(rec2, "INVOCATION_ID"));
        EXPECT_EQ(web_pids(), (std::set<pid_t>{first, second}));
        // The manager still knows its main process: killing it counts on from the restarts before the
        // reload, and the next process gets the stored pipe again.
        ASSERT_EQ(kill(second, SIGKILL), 0);
        EXPECT_NE(klog.wait_for("web.service: Scheduled restart job, restart counter is at 2."), "");
        pid_t third = new_web_pid({first, second});
        ASSERT_GT(third, 0);
        EXPECT_EQ(field(record_of(third), "LISTEN_FDNAMES"), "pipe");

        // A unit that conflicts with it, started by a path unit, stops it: SIGTERM, and its cgroup goes.
        vxtest::write_file(std::string(kRun) + "/stop", "");
        EXPECT_NE(klog.wait_for("Stopped web.service - Road Web."), "");
        EXPECT_EQ(access((std::string(kRun) + "/term." + std::to_string(third)).c_str(), F_OK), 0)
                << "the main process saw no SIGTERM";
        EXPECT_TRUE(vxtest::wait_until([] { return access(kWebCgroup, F_OK) < 0; })) << "the cgroup stayed";
}

// The guest's units below root: the road's target with what it wants, the bus, and the check.
void lay_out(const std::string &root) {
        const std::string self = vxtest::read_link("/proc/self/exe");
        const std::string dir = root + "/etc/vexmora/system/";
        vxtest::make_dirs(dir);
        vxtest::write_file(dir + "default.target", "[Unit]\nDescription=Road Default\nWants=demo.target\n");
        vxtest::write_file(dir + "demo.target",
                           "[Unit]\nDescription=Road Demo\nWants=job.service web.service stop.path road-bus.service\n"
                           "After=job.service web.service\n");
        vxtest::write_file(dir + "job.service", "[Unit]\nDescription=Road Job\nDefaultDependencies=no\n"
                                                "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                                                "ExecStart=/bin/mkdir -p /run/road\n");
        vxtest::write_file(dir + "web.service",
                           std::string("[Unit]\nDescription=Road Web\nDefaultDependencies=no\n"
                                       "Requires=job.service\nAfter=job.service\n"
                                       "[Service]\nType=notify\nRestart=on-failure\nRestartSec=100ms\n"
                                       "FileDescriptorStoreMax=1\nExecStart=") +
                                   self + " --road-web\n");
        // The system bus as a socket and a service of the manager's own, and a service on it.
        vxtest::write_message_bus_units(root);
        vxtest::write_file(dir + "road-bus.service",
                           std::string("[Unit]\nDescription=Road Bus\nDefaultDependencies=no\n"
                                       "Requires=dbus.service\nAfter=dbus.service\n"
                                       "[Service]\nType=dbus\nBusName=") +
                                   kBusName + "\nExecStart=" + self + " --road-bus\n");
        vxtest::write_file(dir + "stop.path", "[Unit]\nDefaultDependencies=no\n"
                                              "[Path]\nPathExists=/run/road/stop\nUnit=stopper.service\n");
        vxtest::write_file(dir + "stopper.service", "[Unit]\nDefaultDependencies=no\nConflicts=web.service\n"
                                                    "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

// The check unit, once the boot went on without it: the kernel log read from its start.
TEST(VmRoad, ServiceAcrossRestartReloadAndStop) {
        ASSERT_TRUE(vxtest::checking());
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        drive(klog);
        printf("The kernel log of vexmora-init as PID 1:\n%s", vxtest::init_records().c_str());
}

} // namespace
