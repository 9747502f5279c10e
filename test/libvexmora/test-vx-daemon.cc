// The service side of the manager's protocols: notification messages against a real receiver, socket
// activation environments, and the descriptor checks.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "fd-util.h"
#include "owned.h"
#include "notify-receiver.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vexmora/vx-daemon.h"

namespace {

using vxtest::Fd;

bool fd_is_cloexec(int fd) {
        int fl = fcntl(fd, F_GETFD);
        return fl >= 0 && (fl & FD_CLOEXEC);
}

// /dev/null at exactly `at`, without close-on-exec, as inherited from the service manager.
bool place_null(int at) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                return false;
        if (fd == at)
                return fcntl(fd, F_SETFD, 0) >= 0;
        bool ok = dup2(fd, at) == at;
        close(fd);
        return ok;
}

enum class Pid { Unset, Own, Parent, Literal };

struct Case {
        const char *name;
        Pid pid;
        const char *pid_text; // for Pid::Literal
        std::optional<std::string> fds;
        int expected;
        bool cloexec_set; // descriptors 3 and 4 have close-on-exec afterwards
        bool fd4_open = true;
};

const Case kCases[] = {
        {"no LISTEN_PID", Pid::Unset, nullptr, "2", 0, false},
        {"foreign LISTEN_PID", Pid::Parent, nullptr, "2", 0, false},
        {"malformed LISTEN_PID", Pid::Literal, "abc", "2", -EINVAL, false},
        {"LISTEN_PID 0", Pid::Literal, "0", "2", -ERANGE, false},
        {"no LISTEN_FDS", Pid::Own, nullptr, std::nullopt, 0, false},
        {"LISTEN_FDS 0", Pid::Own, nullptr, "0", -EINVAL, false},
        {"LISTEN_FDS -1", Pid::Own, nullptr, "-1", -EINVAL, false},
        {"LISTEN_FDS beyond the last descriptor", Pid::Own, nullptr, "2147483645", -EINVAL, false},
        {"LISTEN_FDS malformed", Pid::Own, nullptr, "2x", -EINVAL, false},
        {"LISTEN_FDS out of range", Pid::Own, nullptr, "99999999999", -ERANGE, false},
        {"two descriptors", Pid::Own, nullptr, "2", 2, true},
        {"count with whitespace and base prefix", Pid::Own, nullptr, " 0x2", 2, true},
        {"a passed descriptor is missing", Pid::Own, nullptr, "2", -EBADF, false, false},
};

TEST(VxListenFds, Environments) {
        for (const Case &t : kCases) {
                for (int unset : {0, 1}) {
                        SCOPED_TRACE(testing::Message() << t.name << ", unset=" << unset);
                        EXPECT_EQ(vxtest::in_fork([&t, unset]() -> std::string {
                                          FORK_CHECK(close_all_fds(nullptr, 0) == 0);
                                          FORK_CHECK(place_null(3));
                                          if (t.fd4_open)
                                                  FORK_CHECK(place_null(4));

                                          std::string pid = t.pid == Pid::Own      ? std::to_string(getpid())
                                                            : t.pid == Pid::Parent ? std::to_string(getppid())
                                                            : t.pid_text           ? t.pid_text
                                                                                   : "";
                                          FORK_CHECK(unsetenv("LISTEN_PID") == 0 && unsetenv("LISTEN_FDS") == 0);
                                          if (t.pid != Pid::Unset)
                                                  FORK_CHECK(setenv("LISTEN_PID", pid.c_str(), 1) == 0);
                                          if (t.fds)
                                                  FORK_CHECK(setenv("LISTEN_FDS", t.fds->c_str(), 1) == 0);
                                          FORK_CHECK(setenv("LISTEN_FDNAMES", "a:b", 1) == 0);

                                          int r = vx_listen_fds(unset);
                                          if (r != t.expected)
                                                  return "returned " + std::to_string(r);

                                          // In ascending order: 3 is done before 4 turns out missing.
                                          FORK_CHECK(fd_is_cloexec(3) == (t.cloexec_set || !t.fd4_open));
                                          if (t.fd4_open)
                                                  FORK_CHECK(fd_is_cloexec(4) == t.cloexec_set);
                                          // The variables go when asked, whatever the result.
                                          FORK_CHECK((getenv("LISTEN_FDNAMES") == nullptr) == (unset != 0));
                                          if (unset) {
                                                  FORK_CHECK(!getenv("LISTEN_PID") && !getenv("LISTEN_FDS"));
                                          } else {
                                                  FORK_CHECK((getenv("LISTEN_PID") != nullptr) ==
                                                             (t.pid != Pid::Unset));
                                                  FORK_CHECK((getenv("LISTEN_FDS") != nullptr) == t.fds.has_value());
                                          }
                                          return "";
                                  }),
                                  "");
                }
        }
}

bool same_inode(int a, int b) {
        struct stat x, y;
        return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

TEST(VxNotify, PayloadArrivesExactlyAtBothAddressForms) {
        vxtest::TempDir dir("vx-notify");
        for (const std::string &address : {dir / "notify", vxtest::NotifyReceiver::abstract_name()}) {
                SCOPED_TRACE(address);
                vxtest::NotifyReceiver rx(address);
                vxtest::run_in_child([&] {
                        ASSERT_EQ(setenv("NOTIFY_SOCKET", address.c_str(), 1), 0);
                        EXPECT_EQ(vx_notify(0, "READY=1\nSTATUS=up and running"), 1);
                        EXPECT_EQ(vx_notifyf(1, "STATUS=%d%%", 42), 1);
                        // Unset by the previous call: nothing to send to any more.
                        EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
                        EXPECT_EQ(vx_notify(0, "READY=1"), 0);
                });
                auto m = rx.next();
                ASSERT_TRUE(m);
                EXPECT_EQ(m->payload, "READY=1\nSTATUS=up and running");
                EXPECT_TRUE(m->fds.empty());
                m = rx.next();
                ASSERT_TRUE(m);
                EXPECT_EQ(m->payload, "STATUS=42%");
                EXPECT_FALSE(rx.next(0));
        }
}

TEST(VxNotify, DescriptorsArriveInOrder) {
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        Fd r{p[0]}, w{p[1]}, null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        const int fds[] = {w.get(), null.get(), r.get()};
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                EXPECT_EQ(vx_pid_notify_with_fds(0, 0, "FDSTORE=1\nFDNAME=three", fds, 3), 1);
        });
        auto m = rx.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, "FDSTORE=1\nFDNAME=three");
        ASSERT_EQ(m->fds.size(), 3u);
        for (size_t i = 0; i < 3; i++)
                EXPECT_TRUE(same_inode(m->fds[i].get(), fds[i])) << i;
}

TEST(VxNotify, CredentialsNameAnotherProcess) {
        if (geteuid() != 0)
                GTEST_SKIP() << "claiming another PID needs root";
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        pid_t parent = getpid();
        for (bool foreign : {false, true}) {
                SCOPED_TRACE(foreign ? "another PID" : "own PID");
                vxtest::run_in_child([&] {
                        ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                        EXPECT_EQ(vx_pid_notify(foreign ? parent : 0, 0, "READY=1"), 1);
                });
                auto m = rx.next();
                ASSERT_TRUE(m);
                // Without credentials of the sender's making the kernel names the sender itself.
                ASSERT_TRUE(m->creds);
                EXPECT_EQ(m->creds->pid == parent, foreign);
                EXPECT_EQ(m->creds->uid, getuid());
        }
}

TEST(VxNotify, RefusedCredentialsAreLeftOutOnce) {
        if (geteuid() != 0)
                GTEST_SKIP() << "dropping to another user needs root";
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        pid_t parent = getpid();
        pid_t sender = 0;
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        Fd r{p[0]}, w{p[1]};
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                // Unprivileged, the kernel refuses to let us speak for the parent.
                ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
                ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                pid_t self = getpid();
                ASSERT_EQ(write(w.get(), &self, sizeof self), static_cast<ssize_t>(sizeof self));
                EXPECT_EQ(vx_pid_notify(parent, 0, "MAINPID=1"), 1);
        });
        ASSERT_EQ(read(r.get(), &sender, sizeof sender), static_cast<ssize_t>(sizeof sender));
        auto m = rx.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, "MAINPID=1");
        ASSERT_TRUE(m->creds);
        EXPECT_EQ(m->creds->pid, sender);
        EXPECT_FALSE(rx.next(0));
}

TEST(VxNotify, Refusals) {
        vxtest::run_in_child([] {
                int fds[254];
                std::fill(std::begin(fds), std::end(fds), 0);
                struct Case {
                        const char *socket; // nullptr: unset
                        unsigned n_fds;
                        int expected;
                };
                for (const Case &t : {
                             Case{nullptr, 254, -E2BIG},
                             Case{"@x", 254, -E2BIG},
                             Case{nullptr, 253, 0},
                             Case{"relative/path", 0, -EPROTO},
                             Case{"vsock::1234", 0, -EINVAL},
                     }) {
                        SCOPED_TRACE(t.socket ? t.socket : "unset");
                        if (t.socket)
                                ASSERT_EQ(setenv("NOTIFY_SOCKET", t.socket, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
                        EXPECT_EQ(vx_pid_notify_with_fds(0, 1, "READY=1", fds, t.n_fds), t.expected);
                        // Gone after every attempt, failed or not.
                        EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
                }
                EXPECT_EQ(vx_notify_barrier(0, USEC_INFINITY), 0);
        });
}

TEST(VxNotify, BarrierWaitsForTheReceiver) {
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        // The receiver processes the message and closes its copy of the descriptor.
        std::thread receiver([&] {
                auto m = rx.next();
                EXPECT_TRUE(m && m->payload == "BARRIER=1" && m->fds.size() == 1);
        });
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                EXPECT_EQ(vx_notify_barrier(0, 10 * USEC_PER_SEC), 1);
        });
        receiver.join();

        // Nobody reads: the descriptor stays open in the queue.
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                EXPECT_EQ(vx_notify_barrier(1, 50 * USEC_PER_MSEC), -ETIMEDOUT);
                EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
        });
}

} // namespace
