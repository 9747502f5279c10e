// Socket addresses, AF_UNIX connections and buffer sizes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fd-util.h"
#include "sandbox.h"
#include "socket-util.h"
#include "temp-dir.h"

namespace {

constexpr size_t SUN_PATH_SIZE = sizeof(((struct sockaddr_un *) nullptr)->sun_path);

TEST(SockaddrUnSetPath, FileSystemAndAbstractForms) {
        struct sockaddr_un sa;

        EXPECT_EQ(sockaddr_un_set_path(&sa, "/run/x"), (int) (offsetof(struct sockaddr_un, sun_path) + 7));
        EXPECT_EQ(sa.sun_family, AF_UNIX);
        EXPECT_STREQ(sa.sun_path, "/run/x");

        EXPECT_EQ(sockaddr_un_set_path(&sa, "@foo"), (int) (offsetof(struct sockaddr_un, sun_path) + 4));
        EXPECT_EQ(sa.sun_path[0], 0);
        EXPECT_EQ(std::string(sa.sun_path + 1, 3), "foo");
        EXPECT_EQ(sa.sun_path[4], 0); // the rest is zeroed, no stale bytes of the previous path
}

TEST(SockaddrUnSetPath, LengthLimitsAndRefusals) {
        const std::string fs_fit = "/" + std::string(SUN_PATH_SIZE - 2, 'a');  // 107 characters
        const std::string fs_long = "/" + std::string(SUN_PATH_SIZE - 1, 'a'); // 108
        const std::string abs_fit = "@" + std::string(SUN_PATH_SIZE - 2, 'a');
        const std::string abs_long = "@" + std::string(SUN_PATH_SIZE - 1, 'a');

        struct {
                const char *path;
                int expected;
        } const cases[] = {
                {fs_fit.c_str(), (int) sizeof(struct sockaddr_un)},
                {fs_long.c_str(), -ENAMETOOLONG},
                {abs_fit.c_str(), (int) sizeof(struct sockaddr_un) - 1},
                {abs_long.c_str(), -EINVAL},
                {"/", -EINVAL},
                {"@", -EINVAL},
                {"", -EINVAL},
                {"run/x", -EINVAL},
        };
        for (const auto &c : cases) {
                struct sockaddr_un sa;
                memset(&sa, 0x55, sizeof sa);
                EXPECT_EQ(sockaddr_un_set_path(&sa, c.path), c.expected) << c.path;
                if (c.expected < 0) {
                        EXPECT_EQ(sa.sun_family, 0x5555) << "output touched on failure: " << c.path;
                }
        }
}

// A listening socket in a private temporary directory.
class UnixListener : public ::testing::Test {
      protected:
        // Binds a listener at dir_/rel (creating the directories in between) through a short
        // relative path, so that the full path may exceed what fits into an address.
        OwnedFd listen_at(const std::string &rel, int type = SOCK_STREAM) {
                std::string cur = dir_;
                std::string rest = rel;
                for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
                        cur += "/" + rest.substr(0, slash);
                        rest.erase(0, slash + 1);
                        EXPECT_EQ(mkdir(cur.c_str(), 0700), 0);
                }
                OwnedFd s(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
                EXPECT_TRUE(s);

                // Bind relative to the socket's directory from a child, so the test's own working
                // directory stays put.
                EXPECT_EQ(vxtest::in_fork([&] {
                                  struct sockaddr_un sa = {};
                                  sa.sun_family = AF_UNIX;
                                  strcpy(sa.sun_path, rest.c_str());
                                  FORK_CHECK(chdir(cur.c_str()) == 0);
                                  FORK_CHECK(bind(s.get(), (struct sockaddr *) &sa, sizeof sa) == 0);
                                  FORK_CHECK(listen(s.get(), 8) == 0);
                                  return std::string();
                          }),
                          "");
                return s;
        }

        vxtest::TempDir tmp{"test-socket-util"};
        const std::string &dir_ = tmp.path();
};

TEST_F(UnixListener, ConnectsThroughShortAndLongPaths) {
        OwnedFd l1 = listen_at("s");
        OwnedFd c1(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c1.get(), AT_FDCWD, (dir_ + "/s").c_str()), 0);

        const std::string deep = std::string(100, 'd') + "/" + std::string(100, 'e') + "/sock";
        OwnedFd l2 = listen_at(deep);
        const std::string full = dir_ + "/" + deep;
        ASSERT_GT(full.size(), 200u);
        struct sockaddr_un sa;
        ASSERT_EQ(sockaddr_un_set_path(&sa, full.c_str()), -ENAMETOOLONG);

        OwnedFd c2(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c2.get(), AT_FDCWD, full.c_str()), 0);
        OwnedFd accepted(accept4(l2.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted);
}

TEST_F(UnixListener, ConnectsRelativeToDirectoryAndThroughInode) {
        OwnedFd l = listen_at("sub/sock");
        OwnedFd dir(open((dir_ + "/sub").c_str(), O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);

        OwnedFd c1(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c1.get(), dir.get(), "sock"), 0);

        OwnedFd inode(openat(dir.get(), "sock", O_PATH | O_CLOEXEC));
        ASSERT_TRUE(inode);
        OwnedFd c2(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c2.get(), inode.get(), nullptr), 0);
}

TEST_F(UnixListener, Errors) {
        OwnedFd l = listen_at("stream");
        OwnedFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c.get(), AT_FDCWD, ""), -EINVAL);
        EXPECT_EQ(connect_unix_path(c.get(), AT_FDCWD, (dir_ + "/missing").c_str()), -ENOENT);

        OwnedFd dir(open(dir_.c_str(), O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(connect_unix_path(c.get(), dir.get(), "missing"), -ENOENT);

        OwnedFd dgram(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(dgram.get(), AT_FDCWD, (dir_ + "/stream").c_str()), -EPROTOTYPE);
        EXPECT_EQ(connect_unix_path(dgram.get(), dir.get(), "stream"), -EPROTOTYPE);
}

TEST(ConnectUnixPathDeathTest, AtFdcwdWithoutPath) {
        OwnedFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_DEATH(connect_unix_path(c.get(), AT_FDCWD, nullptr), "Assertion 'inode_fd >= 0' failed");
        EXPECT_DEATH(connect_unix_path(c.get(), -5, "x"), "Assertion 'dir_fd == AT_FDCWD \\|\\| dir_fd >= 0' failed");
}

int sndbuf(int fd) {
        int v;
        socklen_t l = sizeof v;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &l), 0);
        return v;
}

TEST(FdSetSndbuf, SetsKeepsAndRefuses) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]), b(pair[1]);

        EXPECT_EQ(fd_set_sndbuf(a.get(), (size_t) INT_MAX + 1, false), -ERANGE);

        EXPECT_EQ(fd_set_sndbuf(a.get(), 65536, false), 1);
        EXPECT_EQ(sndbuf(a.get()), 2 * 65536);
        EXPECT_EQ(fd_set_sndbuf(a.get(), 65536, false), 0);

        // increase only: a larger buffer is kept, a smaller one replaced.
        EXPECT_EQ(fd_set_sndbuf(a.get(), 16384, true), 0);
        EXPECT_EQ(sndbuf(a.get()), 2 * 65536);
        EXPECT_EQ(fd_set_sndbuf(a.get(), 16384, false), 1);
        EXPECT_EQ(sndbuf(a.get()), 2 * 16384);
        EXPECT_EQ(fd_set_sndbuf(a.get(), 65536, true), 1);
        EXPECT_EQ(sndbuf(a.get()), 2 * 65536);
}

TEST(FdSetSndbuf, ForcesPastTheKernelLimit) {
        // As root, the forcing option goes beyond net.core.wmem_max.
        if (geteuid() != 0)
                GTEST_SKIP() << "needs CAP_NET_ADMIN";
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]), b(pair[1]);

        const size_t big = 64U * 1024U * 1024U;
        EXPECT_EQ(fd_set_sndbuf(a.get(), big, false), 1);
        EXPECT_EQ((size_t) sndbuf(a.get()), 2 * big);
}

TEST(FdSetSndbuf, NotASocket) {
        OwnedFd f(open("/dev/null", O_RDWR | O_CLOEXEC));
        EXPECT_EQ(fd_set_sndbuf(f.get(), 4096, false), -ENOTSOCK);
}

} // namespace
