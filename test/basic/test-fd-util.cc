// Descriptor helpers: closing and moving out of the stdio range.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fd-util.h"

namespace {

bool fd_is_open(int fd) {
        return fcntl(fd, F_GETFD) >= 0;
}

int open_null(int flags = O_CLOEXEC) {
        int fd = open("/dev/null", O_RDONLY | flags);
        if (fd < 0)
                throw std::runtime_error("can't open /dev/null");
        return fd;
}

TEST(Close, CloseNointr) {
        int fd = open_null();
        EXPECT_EQ(close_nointr(fd), 0);
        EXPECT_FALSE(fd_is_open(fd));
        EXPECT_EQ(close_nointr(fd), -EBADF);
}

TEST(Close, SafeCloseKeepsErrnoAndReturnsEbadf) {
        int fd = open_null();
        errno = EHOSTDOWN;
        EXPECT_EQ(safe_close(fd), -EBADF);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_FALSE(fd_is_open(fd));

        errno = EHOSTDOWN;
        EXPECT_EQ(safe_close(-EBADF), -EBADF);
        EXPECT_EQ(safe_close(-1), -EBADF);
        EXPECT_EQ(errno, EHOSTDOWN);
}

TEST(Close, SafeClosePairAndMany) {
        // Equal descriptors are closed once: a second close would be a fatal assertion.
        int same = open_null();
        int pair[2] = {same, same};
        safe_close_pair(pair);
        EXPECT_EQ(pair[0], -EBADF);
        EXPECT_EQ(pair[1], -EBADF);
        EXPECT_FALSE(fd_is_open(same));

        int two[2] = {open_null(), -EBADF};
        int first = two[0];
        safe_close_pair(two);
        EXPECT_EQ(two[0], -EBADF);
        EXPECT_EQ(two[1], -EBADF);
        EXPECT_FALSE(fd_is_open(first));

        int many[3] = {open_null(), -EBADF, open_null()};
        close_many(many, 3);
        EXPECT_FALSE(fd_is_open(many[0]));
        EXPECT_FALSE(fd_is_open(many[2]));
        close_many(nullptr, 0);
}

TEST(CloseDeathTest, ClosingAClosedDescriptorAborts) {
        int fd = open_null();
        ASSERT_EQ(close(fd), 0);
        EXPECT_DEATH(safe_close(fd), "Assertion 'close_nointr\\(fd\\) != -EBADF' failed");
        EXPECT_DEATH(close_nointr(-1), "Assertion 'fd >= 0' failed");
        EXPECT_DEATH(close_many(nullptr, 1), "Assertion 'fds \\|\\| n_fds == 0' failed");
}

// A stream over /dev/full whose buffered bytes make closing it fail with ENOSPC.
FILE *failing_stream() {
        FILE *f = fopen("/dev/full", "we");
        if (!f)
                throw std::runtime_error("can't open /dev/full");
        fputs("pending", f);
        return f;
}

TEST(Fclose, FcloseNointrReportsTheError) {
        FILE *f = fdopen(open_null(), "r");
        ASSERT_TRUE(f);
        errno = EHOSTDOWN;
        EXPECT_EQ(fclose_nointr(f), 0);

        EXPECT_EQ(fclose_nointr(failing_stream()), -ENOSPC);

        // The descriptor was closed behind the stream's back.
        f = fdopen(open_null(), "r");
        ASSERT_TRUE(f);
        ASSERT_EQ(close(fileno(f)), 0);
        EXPECT_EQ(fclose_nointr(f), -EBADF);
}

TEST(Fclose, SafeFcloseKeepsErrno) {
        int fd = open_null();
        FILE *f = fdopen(fd, "r");
        ASSERT_TRUE(f);
        errno = EHOSTDOWN;
        EXPECT_EQ(safe_fclose(f), nullptr);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_FALSE(fd_is_open(fd));

        // A failure other than EBADF is swallowed: the stream is gone either way.
        f = failing_stream();
        errno = EHOSTDOWN;
        EXPECT_EQ(safe_fclose(f), nullptr);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_EQ(safe_fclose(nullptr), nullptr);
        EXPECT_EQ(errno, EHOSTDOWN);

        int raw;
        {
                OwnedFile owned{fdopen(open_null(), "r")};
                ASSERT_TRUE(owned);
                raw = fileno(owned.get());
        }
        EXPECT_FALSE(fd_is_open(raw));
}

TEST(FcloseDeathTest, ClosingAStreamWithAClosedDescriptorAborts) {
        EXPECT_DEATH(
                {
                        FILE *f = fdopen(open_null(), "r");
                        close(fileno(f));
                        safe_fclose(f);
                },
                "Assertion 'fclose_nointr\\(f\\) != -EBADF' failed");
        EXPECT_DEATH(fclose_nointr(nullptr), "Assertion 'f' failed");
}

TEST(OwnedFd, ClosesOnScopeExit) {
        int raw;
        {
                OwnedFd fd{open_null()};
                raw = fd.get();
                EXPECT_TRUE(fd_is_open(raw));
        }
        EXPECT_FALSE(fd_is_open(raw));
}

TEST(FdMoveAboveStdio, OtherValuesPassThrough) {
        int fd = open_null();
        errno = EHOSTDOWN;
        EXPECT_EQ(fd_move_above_stdio(fd), fd);
        EXPECT_EQ(fd_move_above_stdio(-EBADF), -EBADF);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_TRUE(fd_is_open(fd));
        safe_close(fd);
}

// Runs in a child so that the test runner's own standard descriptors are left alone.
TEST(FdMoveAboveStdioDeathTest, MovesStdioDescriptorsKeepingCloexec) {
        EXPECT_EXIT(
                {
                        for (int cloexec : {0, FD_CLOEXEC}) {
                                close(STDIN_FILENO);
                                int fd = open("/dev/null", O_RDONLY | (cloexec ? O_CLOEXEC : 0));
                                if (fd != STDIN_FILENO)
                                        _exit(10);
                                errno = EHOSTDOWN;
                                int moved = fd_move_above_stdio(fd);
                                if (moved <= 2 || errno != EHOSTDOWN)
                                        _exit(11);
                                if (fd_is_open(STDIN_FILENO))
                                        _exit(12);
                                if ((fcntl(moved, F_GETFD) & FD_CLOEXEC) != cloexec)
                                        _exit(13);
                                close(moved);
                        }
                        _exit(0);
                },
                testing::ExitedWithCode(0), "");
}

// A descriptor in the stdio range that isn't open is handed back as it is.
TEST(FdMoveAboveStdioDeathTest, ClosedStdioDescriptorPassesThrough) {
        EXPECT_EXIT(
                {
                        close(STDIN_FILENO);
                        errno = EHOSTDOWN;
                        _exit(fd_move_above_stdio(STDIN_FILENO) == STDIN_FILENO && errno == EHOSTDOWN ? 0 : 1);
                },
                testing::ExitedWithCode(0), "");
}

} // namespace
