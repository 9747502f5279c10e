// Descriptor sets: membership, ownership (what is closed when), filling from the process and from socket
// activation, closing everything else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "fdset.h"
#include "files.h"
#include "hashmap.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::assertion_failed;
using vxtest::fd_is_cloexec;
using vxtest::fd_is_open;

// A new descriptor above 2 on /dev/null.
int open_null(bool cloexec = true) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                throw std::runtime_error("open /dev/null");
        int moved = fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
        close(fd);
        if (moved < 0)
                throw std::runtime_error("fcntl F_DUPFD");
        return moved;
}

// /dev/null at exactly `at`.
bool place_null(int at, bool cloexec) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                return false;
        if (fd == at)
                return fcntl(fd, F_SETFD, cloexec ? FD_CLOEXEC : 0) >= 0;
        bool ok = dup3(fd, at, cloexec ? O_CLOEXEC : 0) == at;
        close(fd);
        return ok;
}

std::set<int> members(FDSet *s) {
        std::set<int> r;
        Iterator i = ITERATOR_FIRST;
        for (int fd; (fd = fdset_iterate(s, &i)) >= 0;)
                r.insert(fd);
        return r;
}

// Empties a set that holds descriptors it must not close.
void release_all(FDSet *s) {
        while (fdset_steal_first(s) >= 0)
                ;
}

TEST(FDSet, PutContainsRemove) {
        OwnedFDSet s{fdset_new()};
        ASSERT_TRUE(s);
        EXPECT_TRUE(fdset_isempty(s.get()));

        int fd = open_null();
        EXPECT_EQ(fdset_put(s.get(), fd), 1);
        EXPECT_EQ(fdset_put(s.get(), fd), 0);
        EXPECT_EQ(fdset_size(s.get()), 1u);
        EXPECT_TRUE(fdset_contains(s.get(), fd));

        // Descriptor 0 is a member like any other.
        EXPECT_FALSE(fdset_contains(s.get(), 0));
        EXPECT_EQ(fdset_put(s.get(), 0), 1);
        EXPECT_TRUE(fdset_contains(s.get(), 0));
        EXPECT_EQ(fdset_remove(s.get(), 0), 0);
        EXPECT_FALSE(fdset_contains(s.get(), 0));

        // Taking a member out hands it over open; a non-member closes nothing.
        int other = open_null();
        EXPECT_EQ(fdset_remove(s.get(), other), -ENOENT);
        EXPECT_TRUE(fd_is_open(other));
        EXPECT_EQ(fdset_remove(s.get(), fd), fd);
        EXPECT_TRUE(fd_is_open(fd));
        EXPECT_TRUE(fdset_isempty(s.get()));
        EXPECT_EQ(fdset_steal_first(s.get()), -ENOENT);

        // INT_MAX + 1 would overflow the stored key.
        EXPECT_EQ(fdset_put(s.get(), INT_MAX), -EINVAL);
        EXPECT_FALSE(fdset_contains(s.get(), INT_MAX));
        EXPECT_EQ(fdset_remove(s.get(), INT_MAX), -ENOENT);
        EXPECT_TRUE(fdset_isempty(s.get()));

        close(fd);
        close(other);
}

TEST(FDSet, PutDupMakesAClosingCopyAboveStdio) {
        OwnedFDSet s{fdset_new()};
        ASSERT_TRUE(s);

        int copy = fdset_put_dup(s.get(), 0);
        ASSERT_GE(copy, 3);
        EXPECT_TRUE(fd_is_cloexec(copy));
        EXPECT_TRUE(fdset_contains(s.get(), copy));
        EXPECT_FALSE(fdset_contains(s.get(), 0));
        EXPECT_TRUE(fd_is_open(0));

        int closed = open_null();
        close(closed);
        EXPECT_EQ(fdset_put_dup(s.get(), closed), -EBADF);
        EXPECT_EQ(fdset_size(s.get()), 1u);

        s.reset();
        EXPECT_FALSE(fd_is_open(copy));
        EXPECT_TRUE(fd_is_open(0));
}

TEST(FDSet, FreeAndCloseCloseEveryMember) {
        for (bool async : {false, true}) {
                SCOPED_TRACE(async);
                FDSet *s = fdset_new();
                ASSERT_TRUE(s);
                int fds[3] = {open_null(), open_null(), open_null()};
                for (int fd : fds)
                        ASSERT_EQ(fdset_put(s, fd), 1);

                // A pipe's read end sees end-of-file once the last write end is gone, also when a
                // child closed it for us.
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                ASSERT_EQ(fdset_put(s, p[1]), 1);

                fdset_close(s, async);
                char c;
                EXPECT_EQ(read(p[0], &c, 1), 0);
                close(p[0]);
                if (!async) { // with async the numbers may already be taken again
                        for (int fd : fds)
                                EXPECT_FALSE(fd_is_open(fd)) << fd;
                }

                // Still usable, empty.
                EXPECT_TRUE(fdset_isempty(s));
                int fd = open_null();
                EXPECT_EQ(fdset_put(s, fd), 1);
                s = async ? fdset_free_async(s) : fdset_free(s);
                EXPECT_EQ(s, nullptr);
                if (!async) {
                        EXPECT_FALSE(fd_is_open(fd));
                }
        }
        EXPECT_EQ(fdset_free(nullptr), nullptr);
        EXPECT_EQ(fdset_free_async(nullptr), nullptr);
}

TEST(FDSet, NewArray) {
        int fds[2] = {open_null(), open_null()};
        FDSet *s = nullptr;
        ASSERT_EQ(fdset_new_array(&s, fds, 2), 0);
        EXPECT_EQ(members(s), (std::set<int>{fds[0], fds[1]}));
        fdset_free(s);
        EXPECT_FALSE(fd_is_open(fds[0]));
        EXPECT_FALSE(fd_is_open(fds[1]));

        ASSERT_EQ(fdset_new_array(&s, nullptr, 0), 0);
        EXPECT_TRUE(fdset_isempty(s));
        fdset_free(s);

        // A refused member: nothing is closed and the caller keeps everything.
        int bad[2] = {open_null(), INT_MAX};
        vxtest::Poisoned<FDSet *> refused;
        EXPECT_EQ(fdset_new_array(refused.put(), bad, 2), -EINVAL);
        EXPECT_TRUE(refused.untouched());
        EXPECT_TRUE(fd_is_open(bad[0]));
        close(bad[0]);
}

TEST(FDSet, ToArrayIterateCloexec) {
        OwnedFDSet s{fdset_new()};
        ASSERT_TRUE(s);

        vxtest::Poisoned<int *> none;
        EXPECT_EQ(fdset_to_array(s.get(), none.put()), 0);
        EXPECT_EQ(none.get(), nullptr);

        std::set<int> want = {open_null(), open_null(false), open_null()};
        for (int fd : want)
                ASSERT_EQ(fdset_put(s.get(), fd), 1);

        int *a = nullptr;
        ASSERT_EQ(fdset_to_array(s.get(), &a), 3);
        EXPECT_EQ(std::set<int>(a, a + 3), want);
        free(a);
        EXPECT_EQ(members(s.get()), want);

        EXPECT_EQ(fdset_cloexec(s.get(), false), 0);
        for (int fd : want)
                EXPECT_FALSE(fd_is_cloexec(fd));
        EXPECT_EQ(fdset_cloexec(s.get(), true), 0);
        for (int fd : want)
                EXPECT_TRUE(fd_is_cloexec(fd));

        // A member closed behind the set's back stops the walk with its error.
        int gone = *want.begin();
        close(gone);
        EXPECT_EQ(fdset_cloexec(s.get(), false), -EBADF);
        EXPECT_EQ(fdset_remove(s.get(), gone), gone);
}

TEST(FDSetDeathTest, Assertions) {
        OwnedFDSet s{fdset_new()};
        ASSERT_TRUE(s);
        EXPECT_DEATH(fdset_put(s.get(), -1), assertion_failed("fd >= 0"));
        EXPECT_DEATH(fdset_remove(s.get(), -1), assertion_failed("fd >= 0"));
        EXPECT_DEATH(fdset_put(nullptr, 3), assertion_failed("s"));
        EXPECT_DEATH(fdset_new_fill(-1, nullptr), assertion_failed("ret"));
}

TEST(FDSet, NewFillFilters) {
        // 100 without close-on-exec, as if inherited; 101 with it.
        struct Case {
                int filter;
                bool has_100, has_101;
        };
        for (Case t : {Case{1, false, true}, Case{0, true, false}, Case{-1, true, true}}) {
                SCOPED_TRACE(t.filter);
                EXPECT_EQ(vxtest::in_fork([t]() -> std::string {
                                  FORK_CHECK(place_null(100, false));
                                  FORK_CHECK(place_null(101, true));

                                  FDSet *s = nullptr;
                                  FORK_CHECK(fdset_new_fill(t.filter, &s) == 0);
                                  std::set<int> m = members(s);
                                  release_all(s); // the others are not ours to close
                                  fdset_free(s);

                                  FORK_CHECK(m.count(100) == (size_t) t.has_100);
                                  FORK_CHECK(m.count(101) == (size_t) t.has_101);
                                  FORK_CHECK(m.empty() || *m.begin() >= 3);
                                  for (int fd : m)
                                          FORK_CHECK(fd_is_open(fd)); // the directory's own descriptor is not a member
                                  // Collected descriptors without close-on-exec get it.
                                  FORK_CHECK(fd_is_cloexec(100) == (t.filter <= 0));
                                  FORK_CHECK(fd_is_cloexec(101));
                                  return "";
                          }),
                          "");
        }
}

TEST(FDSet, NewFillWithoutProc) {
        vxtest::SandboxOptions opts;
        opts.net_ns = false;
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                while (umount2("/proc", MNT_DETACH) >= 0)
                        ;
                ASSERT_NE(access("/proc/self/fd", F_OK), 0);
                vxtest::Poisoned<FDSet *> s;
                EXPECT_EQ(fdset_new_fill(-1, s.put()), -ENOSYS);
                EXPECT_TRUE(s.untouched());
        });
}

TEST(FDSet, CloseOthers) {
        EXPECT_EQ(vxtest::in_fork([]() -> std::string {
                          int keep1 = open_null(), drop = open_null(false), keep2 = open_null();
                          int keep[2] = {keep1, keep2};
                          FDSet *s = nullptr;
                          FORK_CHECK(fdset_new_array(&s, keep, 2) == 0);
                          FORK_CHECK(fdset_close_others(s) == 0);
                          FORK_CHECK(fd_is_open(keep1));
                          FORK_CHECK(fd_is_open(keep2));
                          FORK_CHECK(!fd_is_open(drop));
                          // Every descriptor above 2 is a member now.
                          for (int fd = 3; fd < 1024; fd++)
                                  FORK_CHECK(!fd_is_open(fd) || fdset_contains(s, fd));
                          fdset_free(s);
                          FORK_CHECK(!fd_is_open(keep1));
                          return "";
                  }),
                  "");
}

TEST(FDSet, NewListenFds) {
        struct Case {
                bool own_pid;
                bool unset;
        };
        for (Case t : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
                SCOPED_TRACE(testing::Message() << "own_pid=" << t.own_pid << " unset=" << t.unset);
                EXPECT_EQ(vxtest::in_fork([t]() -> std::string {
                                  // The activated process finds its descriptors at 3 and 4, inherited
                                  // without close-on-exec.
                                  FORK_CHECK(close_all_fds(nullptr, 0) == 0);
                                  FORK_CHECK(place_null(3, false));
                                  FORK_CHECK(place_null(4, false));
                                  std::string pid = std::to_string(t.own_pid ? getpid() : getppid());
                                  FORK_CHECK(setenv("LISTEN_PID", pid.c_str(), 1) == 0);
                                  FORK_CHECK(setenv("LISTEN_FDS", "2", 1) == 0);
                                  FORK_CHECK(setenv("LISTEN_FDNAMES", "a:b", 1) == 0);

                                  FDSet *s = nullptr;
                                  FORK_CHECK(fdset_new_listen_fds(&s, t.unset) == 0);
                                  std::set<int> m = members(s);
                                  release_all(s);
                                  fdset_free(s);

                                  if (t.own_pid) {
                                          FORK_CHECK(m == (std::set<int>{3, 4}));
                                          FORK_CHECK(fd_is_cloexec(3) && fd_is_cloexec(4));
                                  } else {
                                          FORK_CHECK(m.empty());
                                          FORK_CHECK(!fd_is_cloexec(3) && !fd_is_cloexec(4));
                                  }
                                  for (const char *v : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
                                          FORK_CHECK((getenv(v) == nullptr) == t.unset);
                                  return "";
                          }),
                          "");
        }

        // A malformed count is no descriptors.
        EXPECT_EQ(vxtest::in_fork([]() -> std::string {
                          FORK_CHECK(setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1) == 0);
                          FORK_CHECK(setenv("LISTEN_FDS", "-1", 1) == 0);
                          FDSet *s = nullptr;
                          FORK_CHECK(fdset_new_listen_fds(&s, true) == 0);
                          FORK_CHECK(fdset_isempty(s));
                          fdset_free(s);
                          return "";
                  }),
                  "");
}

} // namespace
