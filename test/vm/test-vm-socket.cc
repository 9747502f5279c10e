// Socket activation under vexmora-init as PID 1 of the guest: a socket whose first connection starts its
// service with every listening descriptor, a socket that starts an instance for each connection, a daemon
// reload that keeps the listening descriptors, and a stop that closes the ports. This program lays the guest's
// units out and drives them from the kernel log and as a client, as its check unit; the manager runs the same
// program as the services, in the role their command line names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include "guest-layout.h"
#include "pid1-handover.h"

namespace {

using vxtest::KernelLog;

constexpr char kRun[] = "/run/sock";
constexpr char kUnixPath[] = "/run/sock/one.sock";
constexpr uint16_t kOnePort = 7100, kManyPort = 7101;

// --- The services' side.

// Reads one line from fd and answers it with what the service was handed and where it runs.
void answer(int fd) {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
                line += c;
        std::string cgroup = vxtest::read_file("/proc/self/cgroup");
        if (!cgroup.empty() && cgroup.back() == '\n')
                cgroup.pop_back();
        std::string out = std::string("LISTEN_FDS=") + (getenv("LISTEN_FDS") ?: "") +
                          " LISTEN_FDNAMES=" + (getenv("LISTEN_FDNAMES") ?: "") + " got=" + line + " cgroup=" + cgroup +
                          "\n";
        (void) !write(fd, out.data(), out.size());
}

// Handed listening sockets from fd 3 on: serves their connections one by one until stopped.
[[noreturn]] void one_role() {
        int n = atoi(getenv("LISTEN_FDS") ?: "0");
        if (n <= 0 || n > 8)
                _exit(EXIT_FAILURE);
        struct pollfd p[8];
        for (int i = 0; i < n; i++)
                p[i] = {.fd = 3 + i, .events = POLLIN, .revents = 0};
        for (;;) {
                if (poll(p, static_cast<nfds_t>(n), -1) < 0)
                        continue;
                for (int i = 0; i < n; i++)
                        if (p[i].revents & POLLIN) {
                                int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                                if (c >= 0) {
                                        answer(c);
                                        close(c);
                                }
                        }
        }
}

// Handed one connection on fd 3: answers it and ends.
[[noreturn]] void many_role() {
        answer(3);
        _exit(0);
}

__attribute__((constructor)) void run_role() {
        vxtest::run_role({{"--sock-one", one_role}, {"--sock-many", many_role}});
}

// --- The driver's side.

// A connected client of 127.0.0.1:port, or of the unix path when port is 0; -errno when refused.
int connect_to(uint16_t port) {
        int fd = socket(port ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
                return -errno;
        int r;
        if (port) {
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                r = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        } else {
                struct sockaddr_un a = {};
                a.sun_family = AF_UNIX;
                strncpy(a.sun_path, kUnixPath, sizeof a.sun_path - 1);
                r = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        }
        if (r < 0) {
                r = -errno;
                close(fd);
                return r;
        }
        return fd;
}

// The answer to line on fd, waiting a minute at most; the fd is closed.
std::string ask(int fd, const std::string &line) {
        std::string l = line + "\n", got;
        if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
                close(fd);
                return "";
        }
        for (;;) {
                struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
                char buf[512];
                ssize_t n;
                if (poll(&p, 1, 60 * 1000) <= 0 || (n = read(fd, buf, sizeof buf)) <= 0)
                        break;
                got.append(buf, static_cast<size_t>(n));
                if (got.ends_with("\n"))
                        break;
        }
        close(fd);
        return got;
}

unsigned local_port(int fd) {
        struct sockaddr_in a = {};
        socklen_t len = sizeof a;
        return getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) < 0 ? 0 : ntohs(a.sin_port);
}

void drive(KernelLog &klog) {
        // The target is reached once both sockets listen.
        ASSERT_NE(klog.wait_for("Reached target demo.target - Socket Demo."), "");

        // The first connection starts the service, which gets both listening descriptors by name and answers
        // on either of them.
        int c = connect_to(kOnePort);
        ASSERT_GE(c, 0) << strerror(-c);
        std::string got = ask(c, "tcp");
        EXPECT_EQ(got, "LISTEN_FDS=2 LISTEN_FDNAMES=one:one got=tcp cgroup=0::/system.slice/one.service\n");
        EXPECT_NE(klog.wait_for("Started one.service - Service One."), "");
        c = connect_to(0);
        ASSERT_GE(c, 0) << strerror(-c);
        EXPECT_EQ(ask(c, "unix"), "LISTEN_FDS=2 LISTEN_FDNAMES=one:one got=unix cgroup=0::/system.slice/one.service\n");

        // Each connection gets an instance of its own, numbered on, named after both ends.
        for (unsigned n = 0; n < 2; n++) {
                c = connect_to(kManyPort);
                ASSERT_GE(c, 0) << strerror(-c);
                std::string name = "many@" + std::to_string(n) + "-127.0.0.1:" + std::to_string(kManyPort) +
                                   "-127.0.0.1:" + std::to_string(local_port(c)) + ".service";
                got = ask(c, "each");
                EXPECT_TRUE(got.starts_with("LISTEN_FDS=1 LISTEN_FDNAMES=connection got=each cgroup=0::/")) << got;
                EXPECT_TRUE(got.ends_with("/" + name + "\n")) << got;
        }

        // A client that connects while the manager reloads is served: the listening descriptor was kept.
        ASSERT_EQ(kill(1, SIGHUP), 0);
        c = connect_to(kManyPort);
        ASSERT_GE(c, 0) << strerror(-c);
        ASSERT_NE(klog.wait_for("Reloaded:"), "") << "no reload after SIGHUP";
        got = ask(c, "reload");
        EXPECT_TRUE(got.starts_with("LISTEN_FDS=1 LISTEN_FDNAMES=connection got=reload")) << got;
        EXPECT_NE(got.find("/many@2-127.0.0.1:"), std::string::npos) << got;
        c = connect_to(kOnePort);
        ASSERT_GE(c, 0) << strerror(-c);
        EXPECT_NE(ask(c, "after").find("got=after"), std::string::npos);

        // Stopped, the sockets (and the service holding copies) close their ports.
        vxtest::write_file(std::string(kRun) + "/stop", "");
        for (uint16_t port : {kOnePort, kManyPort, uint16_t(0)}) {
                int r = 0;
                EXPECT_TRUE(vxtest::wait_until(
                        [&] {
                                r = connect_to(port);
                                if (r >= 0)
                                        close(r);
                                return r == -ECONNREFUSED;
                        },
                        20))
                        << "port " << port << " still open: " << r;
        }
}

// The units the guest boots with: the sockets and their services, and the unit that stops them.
void lay_out(const std::string &root) {
        const std::string self = vxtest::read_link("/proc/self/exe");
        const std::string dir = root + "/etc/vexmora/system/";
        vxtest::make_dirs(dir);
        vxtest::write_file(dir + "default.target", "[Unit]\nDescription=Socket Default\nWants=demo.target\n");
        vxtest::write_file(dir + "demo.target", "[Unit]\nDescription=Socket Demo\n"
                                                "Wants=one.socket many.socket stop.path\n"
                                                "After=one.socket many.socket\n");
        vxtest::write_file(dir + "one.socket", std::string("[Unit]\nDescription=Socket One\nDefaultDependencies=no\n"
                                                           "[Socket]\nListenStream=") +
                                                       kUnixPath + "\nListenStream=127.0.0.1:" +
                                                       std::to_string(kOnePort) + "\nFileDescriptorName=one\n");
        vxtest::write_file(dir + "one.service", std::string("[Unit]\nDescription=Service One\nDefaultDependencies=no\n"
                                                            "[Service]\nExecStart=") +
                                                        self + " --sock-one\n");
        vxtest::write_file(dir + "many.socket", "[Unit]\nDescription=Socket Many\nDefaultDependencies=no\n"
                                                "[Socket]\nAccept=yes\nListenStream=127.0.0.1:" +
                                                        std::to_string(kManyPort) + "\n");
        vxtest::write_file(dir + "many@.service", std::string("[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=") +
                                                          self + " --sock-many\n");
        vxtest::write_file(dir + "stop.path", "[Unit]\nDefaultDependencies=no\n"
                                              "[Path]\nPathExists=/run/sock/stop\nUnit=stopper.service\n");
        vxtest::write_file(dir + "stopper.service", "[Unit]\nDefaultDependencies=no\n"
                                                    "Conflicts=one.socket one.service many.socket\n"
                                                    "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

// The sockets listen on the loopback interface that vexmora-init brought up before the manager bound them.
TEST(VmSocket, ActivationAcrossReloadAndStop) {
        ASSERT_TRUE(vxtest::checking());
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        drive(klog);
        std::string own = vxtest::init_records();
        // Those records come in no fixed order among the others.
        for (const char *text : {"Listening on one.socket - Socket One.", "Listening on many.socket - Socket Many.",
                                 "Closed one.socket - Socket One.", "Closed many.socket - Socket Many."})
                EXPECT_NE(own.find(text), std::string::npos) << text;
        printf("The kernel log of vexmora-init as PID 1:\n%s", own.c_str());
}

} // namespace
