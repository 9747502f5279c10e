// Descriptor-store and reload messages as the supervisor's socket receives them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon-util.h"
#include "fd-util.h"
#include "notify-receiver.h"
#include "sandbox.h"

namespace {

TEST(DaemonUtil, MessagesAsReceived) {
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                EXPECT_EQ(notify_push_fdf(null.get(), "conn-%d", 7), 1);
                EXPECT_EQ(notify_remove_fd_warnf("conn-%d", 7), 0);
                EXPECT_EQ(notify_reloading_full(nullptr), 0);
                EXPECT_EQ(notify_reloading_full("Reloading configuration"), 0);
                int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                EXPECT_EQ(close_and_notify_warn(fd, "gone"), -EBADF);
                EXPECT_EQ(fcntl(fd, F_GETFD), -1);
                // Without a supervisor nothing is sent, and that is no failure.
                ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
                EXPECT_EQ(notify_remove_fd_warn("x"), 0);
                EXPECT_EQ(notify_push_fd(null.get(), "x"), 0);
        });

        auto m = rx.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, "FDSTORE=1\nFDNAME=conn-7");
        ASSERT_EQ(m->fds.size(), 1u);
        struct stat a, b;
        ASSERT_EQ(fstat(m->fds[0].get(), &a), 0);
        ASSERT_EQ(fstat(null.get(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);

        m = rx.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, "FDSTOREREMOVE=1\nFDNAME=conn-7");

        for (const char *status : {static_cast<const char *>(nullptr), "Reloading configuration"}) {
                m = rx.next();
                ASSERT_TRUE(m);
                std::string p = m->payload;
                ASSERT_TRUE(p.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << p;
                size_t digits = p.find_first_not_of("0123456789", 27);
                EXPECT_GT(digits, 27u) << p;
                std::string rest = digits == std::string::npos ? "" : p.substr(digits);
                EXPECT_EQ(rest, status ? std::string("\nSTATUS=") + status : "");
        }

        m = rx.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, "FDSTOREREMOVE=1\nFDNAME=gone");
        EXPECT_FALSE(rx.next(0));
}

} // namespace
