// The service side of the manager's protocols: notification messages against a real receiver, socket
// activation environments, and the descriptor checks.
#include <gtest/gtest.h>

#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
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
#include "files.h"
#include "strv.h"
#include "owned.h"
#include "notify-receiver.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vexmora/vx-daemon.h"

namespace {

using vxtest::fd_is_cloexec;

// /dev/null at exactly `at`, without close-on-exec, as inherited from the service manager.
bool place_null(int at) {
        // open takes the lowest free number, so it may or may not land on `at`; both outcomes are
        // handled below, and each path to a true result ends with close-on-exec off.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                return false;
        // dup2 onto the same number would change nothing and leave close-on-exec set, and the
        // close below would then take the placed descriptor away. So the flag is cleared in place.
        // With 0 to 2 in use and 3 free, place_null(3) gets 3 from open and goes this way.
        if (fd == at)
                return fcntl(fd, F_SETFD, 0) >= 0;
        // dup2 closes whatever held `at` and gives the copy no close-on-exec flag. The outcome is
        // stored first so that the helper descriptor is closed on failure as well.
        bool ok = dup2(fd, at) == at;
        close(fd);
        return ok;
}

// How a row's LISTEN_PID is filled in. Own and Parent stand for numbers known only once the child
// runs, so the static table names the choice and the child turns it into text; Literal hands
// pid_text over as it is.
enum class Pid { Unset, Own, Parent, Literal };

// One environment for vx_listen_fds() and what it is to return: the number of descriptors, 0 when
// nothing is passed to this process, or a negative errno. An empty fds leaves LISTEN_FDS unset,
// which is no error, unlike a text that cannot be used.
struct Case {
        const char *name;
        Pid pid;
        const char *pid_text; // for Pid::Literal
        std::optional<std::string> fds;
        int expected;
        bool cloexec_set; // descriptors 3 and 4 have close-on-exec afterwards
        bool fd4_open = true;
};

// Descriptors start at 3, so with 2147483645 of them the number after the last would be 3 +
// 2147483645 = 2147483648, one past the largest int, and the count gives -EINVAL. 99999999999 does
// not fit the integer at all and gives -ERANGE. A leading space and a base prefix are accepted, so
// " 0x2" is 2, but the trailing letter in "2x" is not.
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

// Runs each row with and without the request to remove the variables, since the result must be the
// same both ways. The work happens in a forked child because it closes descriptors and rewrites
// the environment, neither of which may reach the test runner. The child reports by string: empty
// for success, otherwise the text that EXPECT_EQ shows.
TEST(VxListenFds, Environments) {
        for (const Case &t : kCases) {
                for (int unset : {0, 1}) {
                        SCOPED_TRACE(testing::Message() << t.name << ", unset=" << unset);
                        EXPECT_EQ(vxtest::in_fork([&t, unset]() -> std::string {
                                          // Descriptors inherited from the test runner must go
                                          // first. One left over at 4 would stand in for the
                                          // descriptor that the last row needs missing, and -EBADF
                                          // would not come back.
                                          FORK_CHECK(close_all_fds(nullptr, 0) == 0);
                                          FORK_CHECK(place_null(3));
                                          if (t.fd4_open)
                                                  FORK_CHECK(place_null(4));

                                          // Asked for inside the child, because getpid() here is
                                          // the process that calls vx_listen_fds(). Taken before
                                          // the fork, the same call would give the parent's number
                                          // and turn the Own rows into foreign ones.
                                          std::string pid = t.pid == Pid::Own      ? std::to_string(getpid())
                                                            : t.pid == Pid::Parent ? std::to_string(getppid())
                                                            : t.pid_text           ? t.pid_text
                                                                                   : "";
                                          // The runner may itself have been started with these
                                          // variables, so both are removed before a row sets its
                                          // own; the rows that test an absent variable depend on
                                          // it.
                                          FORK_CHECK(unsetenv("LISTEN_PID") == 0 && unsetenv("LISTEN_FDS") == 0);
                                          if (t.pid != Pid::Unset)
                                                  FORK_CHECK(setenv("LISTEN_PID", pid.c_str(), 1) == 0);
                                          if (t.fds)
                                                  FORK_CHECK(setenv("LISTEN_FDS", t.fds->c_str(), 1) == 0);
                                          // Set in every row so that the check after the call can
                                          // tell removal from a variable that was not there to
                                          // begin with.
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
                                                  // Without unset the environment must be just as the
                                                  // row made it: present where it was set, absent
                                                  // where it was not.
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

// Tells whether two descriptors refer to one file, whatever their numbers. An inode number is
// unique only within its file system, so the device is compared too. The two ends of one pipe
// share an inode and compare equal. A failing fstat() gives false.
bool same_inode(int a, int b) {
        struct stat x, y;
        return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

struct NamesCase {
        const char *name;
        bool own_pid;
        const char *fds;
        const char *names; // nullptr: unset
        int expected;
        std::vector<std::string> expected_names;
};

// LISTEN_FDNAMES is split at colons and must fit the count. "a::b" gives three names, the middle
// one empty, for three descriptors; "a:b:c" for two is refused. With the variable unset each
// descriptor is called "unknown", so a successful list is as long as the count either way.
const NamesCase kNamesCases[] = {
        {"foreign PID", false, "2", "a:b", 0, {}},
        {"count 0", true, "0", "", -EINVAL, {}},
        {"count -1", true, "-1", "", -EINVAL, {}},
        {"more names than descriptors", true, "2", "a:b:c", -EINVAL, {}},
        {"an empty name between two", true, "3", "a::b", 3, {"a", "", "b"}},
        {"no names", true, "3", nullptr, 3, {"unknown", "unknown", "unknown"}},
};

TEST(VxListenFds, Names) {
        for (const NamesCase &t : kNamesCases) {
                for (int unset : {0, 1}) {
                        SCOPED_TRACE(testing::Message() << t.name << ", unset=" << unset);
                        EXPECT_EQ(vxtest::in_fork([&t, unset]() -> std::string {
                                          // The largest count in the table is 3, so descriptors 3,
                                          // 4 and 5 are enough for every row.
                                          for (int fd = 3; fd < 6; fd++)
                                                  FORK_CHECK(place_null(fd));
                                          std::string pid = std::to_string(t.own_pid ? getpid() : getppid());
                                          FORK_CHECK(setenv("LISTEN_PID", pid.c_str(), 1) == 0);
                                          FORK_CHECK(setenv("LISTEN_FDS", t.fds, 1) == 0);
                                          if (t.names)
                                                  FORK_CHECK(setenv("LISTEN_FDNAMES", t.names, 1) == 0);
                                          else
                                                  FORK_CHECK(unsetenv("LISTEN_FDNAMES") == 0);

                                          // An address that no list can have. Null would not do as
                                          // the starting value, since a call that wrote null on
                                          // failure would look like one that wrote nothing.
                                          char **names = reinterpret_cast<char **>(0x1);
                                          int r = vx_listen_fds_with_names(unset, &names);
                                          if (r != t.expected)
                                                  return "returned " + std::to_string(r);
                                          if (r <= 0)
                                                  FORK_CHECK(names == reinterpret_cast<char **>(0x1));
                                          else {
                                                  std::vector<std::string> got;
                                                  // The list ends with a null pointer and belongs to
                                                  // the caller. The names are copied before
                                                  // strv_free() releases it, and only the copies are
                                                  // compared.
                                                  for (char **n = names; *n; n++)
                                                          got.emplace_back(*n);
                                                  strv_free(names);
                                                  FORK_CHECK(got == t.expected_names);
                                          }
                                          FORK_CHECK((getenv("LISTEN_PID") == nullptr) == (unset != 0));
                                          return "";
                                  }),
                                  "");
                }
        }
}

// The interval comes from WATCHDOG_USEC, and WATCHDOG_PID, if present, limits it to one process. A
// missing interval or a foreign process gives 0, a usable one 1, an unusable one -EINVAL. Both
// ends of the range are unusable: 0, and 18446744073709551615, the largest uint64_t.
TEST(VxWatchdogEnabled, Environments) {
        struct Case {
                const char *usec;
                const char *pid; // "self", "parent" or nullptr
                int expected;
                uint64_t interval;
        };
        for (const Case &t : {
                     Case{nullptr, nullptr, 0, 0},
                     Case{"20000000", nullptr, 1, 20000000},
                     Case{"20000000", "self", 1, 20000000},
                     Case{"20000000", "parent", 0, 0},
                     Case{"0", nullptr, -EINVAL, 0},
                     Case{"18446744073709551615", nullptr, -EINVAL, 0},
                     Case{"soon", nullptr, -EINVAL, 0},
             }) {
                SCOPED_TRACE(testing::Message() << (t.usec ?: "unset") << " " << (t.pid ?: ""));
                EXPECT_EQ(vxtest::in_fork([&t]() -> std::string {
                                  FORK_CHECK(unsetenv("WATCHDOG_USEC") == 0 && unsetenv("WATCHDOG_PID") == 0);
                                  if (t.usec)
                                          FORK_CHECK(setenv("WATCHDOG_USEC", t.usec, 1) == 0);
                                  if (t.pid) {
                                          std::string p =
                                                  std::to_string(strcmp(t.pid, "self") == 0 ? getpid() : getppid());
                                          FORK_CHECK(setenv("WATCHDOG_PID", p.c_str(), 1) == 0);
                                  }
                                  // No row expects 7, so it marks an output that was not written.
                                  // For "20000000" with the parent's number the call returns 0 and
                                  // interval must still be 7.
                                  uint64_t interval = 7;
                                  int r = vx_watchdog_enabled(0, &interval);
                                  if (r != t.expected)
                                          return "returned " + std::to_string(r);
                                  FORK_CHECK(interval == (r > 0 ? t.interval : 7));
                                  FORK_CHECK((getenv("WATCHDOG_USEC") != nullptr) == (t.usec != nullptr));
                                  // The first call passed 0 and left the variables in place, so
                                  // this one meets the same environment. It has to give the same
                                  // answer without a place to store the interval, and to remove
                                  // both variables whatever that answer is.
                                  FORK_CHECK(vx_watchdog_enabled(1, nullptr) == t.expected);
                                  FORK_CHECK(!getenv("WATCHDOG_USEC") && !getenv("WATCHDOG_PID"));
                                  return "";
                          }),
                          "");
        }
}

// Reports a failure with EXPECT because ASSERT macros return without a value and so fit only void
// functions. The caller goes on with an invalid descriptor, and its own checks fail as well.
OwnedFd make_socket(int family, int type) {
        OwnedFd fd{socket(family, type | SOCK_CLOEXEC, 0)};
        EXPECT_GE(fd.get(), 0) << strerror(errno);
        return fd;
}

// Binds to loopback with port 0, which lets the kernel choose a free port, then reads the chosen
// one back, so no fixed port can collide with another program. The port is returned in host byte
// order; a caller that puts it into an address needs htons() again.
OwnedFd bound_inet(int family, int type, bool listening, uint16_t *ret_port) {
        OwnedFd fd = make_socket(family, type);
        union {
                struct sockaddr sa;
                struct sockaddr_in in;
                struct sockaddr_in6 in6;
        } sa = {};
        // Goes into bind() as the exact size for the family, and into getsockname() as the space
        // available, which that call overwrites with the size it used.
        socklen_t l;
        if (family == AF_INET) {
                sa.in = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
                l = sizeof sa.in;
        } else {
                sa.in6 = {.sin6_family = AF_INET6};
                sa.in6.sin6_addr = in6addr_loopback;
                l = sizeof sa.in6;
        }
        EXPECT_EQ(bind(fd.get(), &sa.sa, l), 0) << strerror(errno);
        if (listening) {
                EXPECT_EQ(listen(fd.get(), 1), 0);
        }
        EXPECT_EQ(getsockname(fd.get(), &sa.sa, &l), 0);
        *ret_port = ntohs(family == AF_INET ? sa.in.sin_port : sa.in6.sin6_port);
        return fd;
}

// Tries the checks on a listening IPv4 stream socket, an IPv6 datagram socket and a pipe. A result
// of 1 means the descriptor matches, 0 that it is something else, and a negative errno that the
// question or the descriptor is invalid.
TEST(VxIsSocket, Kinds) {
        uint16_t port4, port6;
        OwnedFd tcp4 = bound_inet(AF_INET, SOCK_STREAM, true, &port4);
        OwnedFd udp6 = bound_inet(AF_INET6, SOCK_DGRAM, false, &port6);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r{p[0]}, w{p[1]};

        // family and type 0 and listening -1 leave that property open, as the "any socket" row
        // shows. listening 0 is a real question and demands a socket that does not listen.
        struct Case {
                const char *name;
                int fd;
                int family, type, listening;
                int expected;
        };
        for (const Case &t : {
                     Case{"any socket", tcp4.get(), 0, 0, -1, 1},
                     Case{"listening TCP", tcp4.get(), AF_INET, SOCK_STREAM, 1, 1},
                     Case{"not listening asked", tcp4.get(), 0, SOCK_STREAM, 0, 0},
                     Case{"other type", tcp4.get(), 0, SOCK_DGRAM, -1, 0},
                     Case{"other family", tcp4.get(), AF_INET6, 0, -1, 0},
                     Case{"datagram not listening", udp6.get(), AF_INET6, SOCK_DGRAM, 0, 1},
                     Case{"a pipe", r.get(), 0, 0, -1, 0},
                     Case{"negative type", tcp4.get(), 0, -1, -1, -EINVAL},
                     Case{"negative descriptor", -1, 0, 0, -1, -EBADF},
             }) {
                SCOPED_TRACE(t.name);
                EXPECT_EQ(vx_is_socket(t.fd, t.family, t.type, t.listening), t.expected);
        }

        EXPECT_EQ(vx_is_socket_inet(tcp4.get(), 0, SOCK_STREAM, 1, port4), 1);
        EXPECT_EQ(vx_is_socket_inet(tcp4.get(), AF_INET, 0, -1, 0), 1);
        EXPECT_EQ(vx_is_socket_inet(tcp4.get(), 0, 0, -1, static_cast<uint16_t>(port4 + 1)), 0);
        EXPECT_EQ(vx_is_socket_inet(udp6.get(), AF_INET, 0, -1, 0), 0);
        EXPECT_EQ(vx_is_socket_inet(udp6.get(), AF_INET6, SOCK_DGRAM, 0, port6), 1);
        // A family that is neither IPv4 nor IPv6 makes an invalid question, in contrast to AF_INET
        // asked of the IPv6 socket above, which is a plain mismatch and gives 0.
        EXPECT_EQ(vx_is_socket_inet(tcp4.get(), AF_UNIX, 0, -1, 0), -EINVAL);

        struct sockaddr_in a4 = {.sin_family = AF_INET, .sin_port = htons(port4), .sin_addr = {htonl(INADDR_LOOPBACK)}};
        auto *sa4 = reinterpret_cast<const struct sockaddr *>(&a4);
        EXPECT_EQ(vx_is_socket_sockaddr(tcp4.get(), SOCK_STREAM, sa4, sizeof a4, 1), 1);
        a4.sin_port = 0; // any port
        EXPECT_EQ(vx_is_socket_sockaddr(tcp4.get(), 0, sa4, sizeof a4, -1), 1);
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        EXPECT_EQ(vx_is_socket_sockaddr(tcp4.get(), 0, sa4, sizeof a4, -1), 0);
        EXPECT_EQ(vx_is_socket_sockaddr(udp6.get(), 0, sa4, sizeof a4, -1), 0);
        struct sockaddr_in6 a6 = {.sin6_family = AF_INET6, .sin6_port = htons(port6)};
        a6.sin6_addr = in6addr_loopback;
        auto *sa6 = reinterpret_cast<const struct sockaddr *>(&a6);
        EXPECT_EQ(vx_is_socket_sockaddr(udp6.get(), SOCK_DGRAM, sa6, sizeof a6, 0), 1);
        // The socket was bound with scope 0. Address and port still match, so the 0 comes from the
        // scope alone.
        a6.sin6_scope_id = 3;
        EXPECT_EQ(vx_is_socket_sockaddr(udp6.get(), SOCK_DGRAM, sa6, sizeof a6, 0), 0);
        EXPECT_EQ(vx_is_socket_sockaddr(udp6.get(), 0, sa6, sizeof(struct sockaddr_in), -1), -EINVAL);
        EXPECT_EQ(vx_is_socket_sockaddr(udp6.get(), 0, nullptr, 0, -1), -EINVAL);
        // One byte cannot even hold the family field, so the error differs from the -EINVAL above
        // for a known family whose structure is cut short.
        EXPECT_EQ(vx_is_socket_sockaddr(udp6.get(), 0, sa6, 1, -1), -ENOBUFS);
        struct sockaddr_un un = {.sun_family = AF_UNIX};
        EXPECT_EQ(vx_is_socket_sockaddr(udp6.get(), 0, reinterpret_cast<const struct sockaddr *>(&un), sizeof un, -1),
                  -EAFNOSUPPORT);
}

// Covers the three states of a Unix socket's address: a file path, an abstract name and none. They
// are told apart by the address length as well as the bytes, so each bind() passes a length
// counted for its form.
TEST(VxIsSocket, UnixAddresses) {
        vxtest::TempDir dir("vx-is-socket");
        std::string path = dir / "sock";
        OwnedFd named = make_socket(AF_UNIX, SOCK_STREAM), abstract = make_socket(AF_UNIX, SOCK_DGRAM),
                unnamed = make_socket(AF_UNIX, SOCK_DGRAM);
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(named.get(), reinterpret_cast<struct sockaddr *>(&sa),
                       offsetof(struct sockaddr_un, sun_path) + path.size() + 1),
                  0);
        ASSERT_EQ(listen(named.get(), 1), 0);
        // An abstract name starts with a null byte, so string functions see it as empty and its
        // size must come from sizeof. The array holds 1 + 12 + 1 = 14 bytes; leaving out the
        // literal's own terminator gives the 13 that are bound. Counting the terminator too would
        // bind a different name.
        const char abstract_name[] = "\0vx-is-socket";
        struct sockaddr_un sb = {.sun_family = AF_UNIX};
        memcpy(sb.sun_path, abstract_name, sizeof abstract_name - 1);
        ASSERT_EQ(bind(abstract.get(), reinterpret_cast<struct sockaddr *>(&sb),
                       offsetof(struct sockaddr_un, sun_path) + sizeof abstract_name - 1),
                  0);
        uint16_t port;
        OwnedFd tcp = bound_inet(AF_INET, SOCK_STREAM, false, &port);

        // With a path, length 0 means that the path ends at its null byte, while an abstract name
        // needs its real length. A null path accepts any Unix socket, whereas "" asks for one
        // without an address.
        struct Case {
                const char *name;
                int fd;
                int type, listening;
                const char *path;
                size_t length;
                int expected;
        };
        for (const Case &t : {
                     Case{"any unix socket", named.get(), 0, -1, nullptr, 0, 1},
                     Case{"its path", named.get(), SOCK_STREAM, 1, path.c_str(), 0, 1},
                     Case{"its path with the length", named.get(), 0, -1, path.c_str(), path.size(), 1},
                     Case{"another path", named.get(), 0, -1, "/tmp/elsewhere", 0, 0},
                     Case{"a prefix of its path", named.get(), 0, -1, dir.path().c_str(), 0, 0},
                     Case{"the abstract name", abstract.get(), SOCK_DGRAM, 0, abstract_name, sizeof abstract_name - 1,
                          1},
                     Case{"a shorter abstract name", abstract.get(), 0, -1, abstract_name, 5, 0},
                     Case{"unnamed asked, unnamed", unnamed.get(), 0, -1, "", 0, 1},
                     Case{"unnamed asked, bound", named.get(), 0, -1, "", 0, 0},
                     Case{"not unix", tcp.get(), 0, -1, nullptr, 0, 0},
             }) {
                SCOPED_TRACE(t.name);
                EXPECT_EQ(vx_is_socket_unix(t.fd, t.type, t.listening, t.path, t.length), t.expected);
        }
}

TEST(VxIsFile, FifosSpecialsAndQueues) {
        vxtest::TempDir dir("vx-is-file");
        std::string fifo = dir / "fifo", file = dir.file("file", "x"), other = dir.file("other", "y");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening the FIFO read-write keeps the test from hanging: on Linux such an open returns
        // at once, while a read-only one would wait for a writer.
        OwnedFd fifo_fd{open(fifo.c_str(), O_RDWR | O_CLOEXEC)}, file_fd{open(file.c_str(), O_RDONLY | O_CLOEXEC)},
                null_fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};

        EXPECT_EQ(vx_is_fifo(fifo_fd.get(), nullptr), 1);
        EXPECT_EQ(vx_is_fifo(fifo_fd.get(), fifo.c_str()), 1);
        // A path that leads nowhere cannot name the open FIFO, so the answer is 0 and not an
        // error. The next check does the same for a path through a regular file, where the lookup
        // fails with ENOTDIR instead of ENOENT.
        EXPECT_EQ(vx_is_fifo(fifo_fd.get(), (dir / "missing").c_str()), 0);
        EXPECT_EQ(vx_is_fifo(fifo_fd.get(), (file + "/below").c_str()), 0);
        EXPECT_EQ(vx_is_fifo(file_fd.get(), nullptr), 0);
        EXPECT_EQ(vx_is_fifo(-1, nullptr), -EBADF);

        EXPECT_EQ(vx_is_special(file_fd.get(), file.c_str()), 1);
        EXPECT_EQ(vx_is_special(file_fd.get(), other.c_str()), 0);
        EXPECT_EQ(vx_is_special(null_fd.get(), "/dev/null"), 1);
        EXPECT_EQ(vx_is_special(null_fd.get(), "/dev/zero"), 0);
        EXPECT_EQ(vx_is_special(file_fd.get(), "/dev/null"), 0);
        EXPECT_EQ(vx_is_special(fifo_fd.get(), nullptr), 0);

        EXPECT_EQ(vx_is_mq(fifo_fd.get(), nullptr), 0);
        EXPECT_EQ(vx_is_mq(-1, nullptr), -EBADF);
}

// The queues of an IPC namespace of the test's own, its message-queue file system on /dev/mqueue, where a
// queue's name is looked up.
TEST(VxIsFile, MessageQueuesByName) {
        vxtest::SandboxOptions o;
        o.private_dev = true;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                // The new namespace has to come before the mount, since a message-queue file
                // system shows the queues of the namespace it was mounted in. Refusal is a skip
                // because it depends on the privileges the test runs with.
                if (unshare(CLONE_NEWIPC) < 0)
                        GTEST_SKIP() << "no IPC namespace: " << strerror(errno);
                vxtest::make_dir("/dev/mqueue");
                if (mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
                        GTEST_SKIP() << "no message-queue file system: " << strerror(errno);
                struct mq_attr attr = {.mq_flags = 0, .mq_maxmsg = 1, .mq_msgsize = 16, .mq_curmsgs = 0};
                OwnedFd q{mq_open("/vx-is-mq", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr)},
                        other{mq_open("/vx-other", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr)};
                ASSERT_TRUE(q && other) << strerror(errno);
                EXPECT_EQ(vx_is_mq(q.get(), nullptr), 1);
                EXPECT_EQ(vx_is_mq(q.get(), "/vx-is-mq"), 1);
                EXPECT_EQ(vx_is_mq(q.get(), "/vx-other"), 0);
                // Unlike a missing FIFO path, a queue name that does not exist is reported as an
                // error. So is a name without the leading slash, with -EINVAL in the next check.
                EXPECT_EQ(vx_is_mq(q.get(), "/vx-missing"), -ENOENT);
                EXPECT_EQ(vx_is_mq(q.get(), "relative"), -EINVAL);
        });
}

TEST(VxBooted, MarkerDirectory) {
        vxtest::run_in_sandbox({.pid_ns = false, .net_ns = false}, [](vxtest::Sandbox &) {
                EXPECT_EQ(vx_booted(), 0);
                // With a file in the directory's place a lookup below it fails with ENOTDIR. That
                // error is passed on, where plain absence is answered with 0. The file must be
                // removed again before the directory can take its name.
                vxtest::write_file("/run/vexmora", "");
                EXPECT_EQ(vx_booted(), -ENOTDIR);
                ASSERT_EQ(unlink("/run/vexmora"), 0);
                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                ASSERT_EQ(mkdir("/run/vexmora/system", 0755), 0);
                EXPECT_EQ(vx_booted(), 1);
        });
}

// Sends from a child, so that the changes to NOTIFY_SOCKET stay out of the runner's environment,
// and receives in the parent. Each successful call makes one message, so the two payloads must
// come out separately and in the order sent.
TEST(VxNotify, PayloadArrivesExactlyAtBothAddressForms) {
        vxtest::TempDir dir("vx-notify");
        for (const std::string &address : {dir / "notify", vxtest::NotifyReceiver::abstract_name()}) {
                SCOPED_TRACE(address);
                vxtest::NotifyReceiver rx(address);
                vxtest::run_in_child([&] {
                        ASSERT_EQ(setenv("NOTIFY_SOCKET", address.c_str(), 1), 0);
                        EXPECT_EQ(vx_notify(0, "READY=1\nSTATUS=up and running"), 1);
                        // The doubled percent sign is printf's escape: with 42 the payload becomes
                        // STATUS=42%. The first argument 1 removes NOTIFY_SOCKET, which the
                        // following two checks rely on.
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
        OwnedFd r{p[0]}, w{p[1]}, null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        // With r, w and null opened as, say, 5, 6 and 7, the array holds 6, 7, 5: neither
        // ascending nor the order of opening. The received descriptors have numbers of their own,
        // so same_inode() compares what they refer to.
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

// A privileged process may name another one as the sender of a message. The first round passes 0
// and is seen as the child itself; the second passes the parent's number, and the receiver must
// see exactly that.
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

// Lets the kernel refuse a claimed process number and checks that the message still arrives, once,
// with the real sender's number. The child's number is not known in the parent, so it comes back
// through a pipe.
TEST(VxNotify, RefusedCredentialsAreLeftOutOnce) {
        if (geteuid() != 0)
                GTEST_SKIP() << "dropping to another user needs root";
        // An abstract address has no file permissions, so the child can still reach it after
        // giving up root.
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        pid_t parent = getpid();
        pid_t sender = 0;
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r{p[0]}, w{p[1]};
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                // Unprivileged, the kernel refuses to let us speak for the parent.
                ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
                // The user goes last: once it is changed, the process may no longer change its
                // groups.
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
                // The kernel takes at most 253 descriptors with one message, so 254 is the first
                // count to refuse. One descriptor may be passed repeatedly, so the array is simply
                // filled with 0.
                int fds[254];
                std::fill(std::begin(fds), std::end(fds), 0);
                struct Case {
                        const char *socket; // nullptr: unset
                        unsigned n_fds;
                        int expected;
                };
                // The count is judged even when there is no address: unset with 254 gives -E2BIG,
                // unset with 253 gives 0. A relative path is neither a file address nor an
                // abstract one, and the vsock address has nothing between its two colons.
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
                // Without an address there is nobody to wait for, so even an unlimited timeout
                // does not block.
                EXPECT_EQ(vx_notify_barrier(0, USEC_INFINITY), 0);
        });
}

TEST(VxNotify, BarrierWaitsForTheReceiver) {
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        // The receiver processes the message and closes its copy of the descriptor.
        std::thread receiver([&] {
                // m owns the received descriptor and goes out of scope when this function ends,
                // which closes it and lets the barrier return. The reader needs its own thread
                // because the child below is still waiting at that moment.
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
                // In the first half the limit is generous because the wait is expected to end
                // early; here the limit is the expected end, so it is short. NOTIFY_SOCKET is
                // removed after a timeout too.
                EXPECT_EQ(vx_notify_barrier(1, 50 * USEC_PER_MSEC), -ETIMEDOUT);
                EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
        });
}

} // namespace
