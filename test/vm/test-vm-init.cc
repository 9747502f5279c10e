// vexmora-init as PID 1 of the guest: this program hands PID 1 over to it and leaves a driver behind, which
// watches the kernel log, sends the signals, checks what came of them and reports before the power-off it
// asks for last.
#include <gtest/gtest.h>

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

#include <string>

#include "files.h"
#include "pid1-handover.h"

namespace {

using vxtest::KernelLog;

// The supervisor's end of vexmora-init's notification: an abstract datagram socket the driver keeps.
constexpr char kNotifyName[] = "vx-test-vm-init-notify";

int bind_notify_socket() {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
                return -1;
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path + 1, kNotifyName, strlen(kNotifyName));
        socklen_t len = offsetof(struct sockaddr_un, sun_path) + 1 + strlen(kNotifyName);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), len) < 0) {
                close(fd);
                return -1;
        }
        return fd;
}

// The next notification that starts with prefix, the others passed over; "" when none came within a minute.
std::string notified(int fd, const std::string &prefix) {
        for (;;) {
                struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
                if (poll(&p, 1, 60 * 1000) <= 0)
                        return "";
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n < 0)
                        return "";
                std::string msg(buf, static_cast<size_t>(n));
                if (msg.starts_with(prefix))
                        return msg;
        }
}

ino_t inode_of(const char *path) {
        struct stat st;
        return stat(path, &st) == 0 ? st.st_ino : 0;
}

// "…last transaction N…" of a record, or "" when it has none.
std::string transaction_of(const std::string &rec) {
        size_t p = rec.find("last transaction ");
        if (p == std::string::npos)
                return "";
        p += strlen("last transaction ");
        return rec.substr(p, rec.find_first_not_of("0123456789", p) - p);
}

void drive(KernelLog &klog, int supervisor) {
        std::string started = klog.wait_for("Manager started:");
        ASSERT_NE(started, "") << "vexmora-init never came up";
        std::string tx = transaction_of(started);
        EXPECT_NE(tx, "") << started;
        EXPECT_EQ(notified(supervisor, "READY=1"), "READY=1\nSTATUS=Ready.");

        // The credentials qemu gave the guest, sealed where the system reads them.
        EXPECT_EQ(vxtest::read_file("/run/credentials/@system/fwcred"), "from-fw-cfg");
        EXPECT_EQ(vxtest::read_file("/run/credentials/@system/smbcred"), "from-smbios");
        std::string mi = vxtest::mountinfo_line("/run/credentials/@system");
        EXPECT_NE(mi.find(" ro,"), std::string::npos) << mi;
        KernelLog from_start;
        EXPECT_NE(from_start.wait_for("Received regular credentials: fwcred, smbcred"), "");
        // Start-up started the default target, and it was reached; the service it wants started too (in
        // no set order: without default dependencies the target is not ordered after it).
        EXPECT_NE(from_start.wait_for("Reached target default.target - Guest Default."), "");
        EXPECT_NE(KernelLog().wait_for("Started hello.service - Guest Hello."), "");
        // The service's process ran, in the service's own cgroup.
        for (int i = 0; i < 100 && access("/run/hello", F_OK) < 0; i++)
                usleep(50 * 1000);
        EXPECT_EQ(vxtest::read_file("/run/hello"), "0::/system.slice/hello.service\n");

        ino_t notify = inode_of("/run/vexmora/notify");
        EXPECT_NE(notify, 0u);

        ASSERT_EQ(kill(1, SIGHUP), 0);
        std::string reloaded = klog.wait_for("Reloaded:");
        ASSERT_NE(reloaded, "") << "no reload after SIGHUP";
        EXPECT_EQ(transaction_of(reloaded), tx) << reloaded;
        // The supervisor heard of the reload, and of readiness once the loop ran again.
        std::string reloading = notified(supervisor, "RELOADING=1");
        EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
        EXPECT_EQ(notified(supervisor, "READY=1"), "READY=1\nSTATUS=Ready.");

        ASSERT_EQ(kill(1, SIGTERM), 0);
        ASSERT_NE(klog.wait_for("Re-executing."), "");
        std::string again = klog.wait_for("Manager started:");
        ASSERT_NE(again, "") << "no new instance after SIGTERM";
        EXPECT_EQ(transaction_of(again), tx) << again;
        EXPECT_EQ(inode_of("/run/vexmora/notify"), notify);
        // The new instance got the published directory with its environment.
        std::string env = vxtest::read_file("/proc/1/environ");
        EXPECT_NE(env.find(std::string("CREDENTIALS_DIRECTORY=/run/credentials/@system\0", 47)), std::string::npos);
}

TEST(VmInit, Pid1ReloadReexecutePoweroff) {
        ASSERT_EQ(getpid(), 1);
        // The guest's initramfs has no /etc; the manager watches it for the time zone.
        (void) mkdir("/etc", 0755);
        // The default target start-up starts, and a service it wants: the guest's only unit files.
        (void) mkdir("/etc/vexmora", 0755);
        (void) mkdir("/etc/vexmora/system", 0755);
        vxtest::write_file("/etc/vexmora/system/default.target",
                           "[Unit]\nDescription=Guest Default\nWants=hello.service\n");
        vxtest::write_file("/etc/vexmora/system/hello.service",
                           "[Unit]\nDescription=Guest Hello\nDefaultDependencies=no\n"
                           "[Service]\nExecStart=/bin/cp /proc/self/cgroup /run/hello\n");
        // The executor is where the build put it.
        setenv("VEXMORA_EXECUTOR_PATH", VX_VM_EXECUTOR_PROGRAM, 1);
        vxtest::unlimit_devkmsg();
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        // vexmora-init's own supervisor is the driver: close-on-exec, the socket stays with the driver alone.
        int notify = bind_notify_socket();
        ASSERT_GE(notify, 0) << strerror(errno);
        ASSERT_EQ(setenv("NOTIFY_SOCKET", (std::string("@") + kNotifyName).c_str(), 1), 0);
        pid_t driver = fork();
        ASSERT_GE(driver, 0);
        if (driver > 0) {
                execl(VX_VM_INIT_PROGRAM, VX_VM_INIT_PROGRAM, static_cast<char *>(nullptr));
                FAIL() << "cannot execute " VX_VM_INIT_PROGRAM ": " << strerror(errno);
        }

        // The driver: PID 1 is vexmora-init from here on.
        drive(klog, notify);
        // What vexmora-init logged meanwhile, for the reader of the output.
        std::string own = vxtest::init_records("Received regular");
        vxtest::finish_handover(own);
}

} // namespace
