// Terminals: pseudo-terminal pairs, here and inside another process's namespaces.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "live-child.h"
#include "poisoned.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "terminal-util.h"

namespace {

// Writes through the peer and expects it at the master.
void expect_pair(int master, int peer) {
        ASSERT_EQ(write(peer, "ping", 4), 4);
        EXPECT_EQ(vxtest::read_until(master, "ping"), "ping");
}

TEST(OpenptAllocate, MasterAndPeer) {
        char *path = nullptr;
        int fd = openpt_allocate(O_RDWR, &path);
        ASSERT_GE(fd, 0);
        OwnedFd master(fd);
        OwnedStr peer_path(path);
        ASSERT_TRUE(peer_path.get());
        EXPECT_EQ(std::string(peer_path.get()).rfind("/dev/pts/", 0), 0u) << peer_path.get();
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

        OwnedStr name;
        ASSERT_EQ(ptsname_malloc(fd, name.put()), 0);
        EXPECT_STREQ(name.get(), peer_path.get());

        OwnedFd peer(pty_open_peer(fd, O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(peer);
        expect_pair(master.get(), peer.get());

        // Without the path only the unlocking happens.
        OwnedFd other(openpt_allocate(O_RDWR, nullptr));
        ASSERT_TRUE(other);
        OwnedFd other_peer(pty_open_peer_racefree(other.get(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(other_peer);
        expect_pair(other.get(), other_peer.get());

        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        vxtest::Poisoned<char *> untouched;
        EXPECT_EQ(ptsname_malloc(null.get(), untouched.put()), -ENOTTY);
        EXPECT_TRUE(untouched.untouched());
        EXPECT_EQ(pty_open_peer_racefree(null.get(), O_RDWR), -EOPNOTSUPP);
}

TEST(PtyOpenPeer, DescriptorNumbersThatLookLikeErrors) {
        vxtest::run_in_child([] {
                OwnedFd master(openpt_allocate(O_RDWR, nullptr));
                ASSERT_TRUE(master);
                // ENOTTY and EOPNOTSUPP as descriptor numbers are still descriptors.
                for (int want : {ENOTTY, EOPNOTSUPP}) {
                        std::vector<OwnedFd> fillers;
                        for (;;) {
                                int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
                                ASSERT_GE(fd, 0);
                                if (fd == want) {
                                        close(fd);
                                        break;
                                }
                                fillers.emplace_back(fd);
                        }
                        OwnedFd peer(pty_open_peer(master.get(), O_RDWR | O_NOCTTY | O_CLOEXEC));
                        EXPECT_EQ(peer.get(), want);
                        expect_pair(master.get(), peer.get());
                }
        });
}

TEST(PtyOpenPeer, FallsBackToThePathWithoutTheIoctl) {
        vxtest::run_in_child([] {
                ASSERT_EQ(vxtest::install_seccomp_faults(
                                  {{SYS_ioctl, ENOTTY, 1, 0xffffffff, static_cast<uint32_t>(TIOCGPTPEER)}}),
                          0);
                OwnedFd master(openpt_allocate(O_RDWR, nullptr));
                ASSERT_TRUE(master);
                EXPECT_EQ(pty_open_peer_racefree(master.get(), O_RDWR | O_NOCTTY | O_CLOEXEC), -EOPNOTSUPP);
                OwnedFd peer(pty_open_peer(master.get(), O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(peer);
                expect_pair(master.get(), peer.get());
        });
}

// A process in a mount namespace of its own with a devpts instance of its own.
class OwnDevpts : public ::testing::Test {
      protected:
        void SetUp() override {
                child_ = std::make_unique<vxtest::LiveChild>([] {
                        if (unshare(CLONE_NEWNS) < 0 ||
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                            mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") < 0 ||
                            mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) < 0)
                                abort();
                });
        }

        std::unique_ptr<vxtest::LiveChild> child_;
};

TEST_F(OwnDevpts, AllocatesInTheTargetsDevpts) {
        char *path = nullptr;
        int fd = openpt_allocate_in_namespace(child_->pid(), O_RDWR, &path);
        ASSERT_GE(fd, 0);
        OwnedFd master(fd);
        OwnedStr peer_path(path);
        EXPECT_STREQ(peer_path.get(), "/dev/pts/0"); // the first of a new instance

        // The peer is the target's /dev/pts/0, which is not ours.
        OwnedFd peer(pty_open_peer(master.get(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(peer);
        struct stat peer_st, theirs, ours;
        ASSERT_EQ(fstat(peer.get(), &peer_st), 0);
        std::string in_target = "/proc/" + std::to_string(child_->pid()) + "/root/dev/pts/0";
        ASSERT_EQ(stat(in_target.c_str(), &theirs), 0);
        EXPECT_EQ(peer_st.st_rdev, theirs.st_rdev);
        EXPECT_EQ(peer_st.st_dev, theirs.st_dev);
        ASSERT_EQ(stat("/dev/pts", &ours), 0);
        EXPECT_NE(peer_st.st_dev, ours.st_dev);
        expect_pair(master.get(), peer.get());

        OwnedFd without_path(openpt_allocate_in_namespace(child_->pid(), O_RDWR, nullptr));
        EXPECT_TRUE(without_path);
}

TEST_F(OwnDevpts, OpensTerminalsByTheTargetsNames) {
        OwnedFd master(openpt_allocate_in_namespace(child_->pid(), O_RDWR, nullptr));
        ASSERT_TRUE(master);
        int n;
        ASSERT_EQ(ioctl(master.get(), TIOCGPTN, &n), 0);

        std::string name = "/dev/pts/" + std::to_string(n);
        int fd = open_terminal_in_namespace(child_->pid(), name.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        OwnedFd peer(fd);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        expect_pair(master.get(), peer.get());

        // No terminal there: the helper fails, and so does the call.
        EXPECT_LT(open_terminal_in_namespace(child_->pid(), "/dev/null", O_RDWR), 0);
        EXPECT_LT(open_terminal_in_namespace(child_->pid(), "/dev/pts/4711", O_RDWR), 0);
}

} // namespace
