// Socket activation: which environments pass descriptors to us, and what is left of the environment afterwards.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "fd-util.h"
#include "owned.h"
#include "sandbox.h"
#include "vexmora/vx-daemon.h"

namespace {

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

} // namespace
