// An audit record as the kernel would have received it, held before it gets there: tests that make
// the code under test write to the real audit socket see the record and the machine's audit log never
// does.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fd-util.h"
#include "seccomp-fault.h"

namespace vxtest {

// The one record send makes, as the kernel would have received it: the netlink message type and text. The
// send is held by a seccomp listener and answered with EPERM, so it never reaches the kernel.
struct SentRecord {
        int type = -1;
        std::string text;
};

inline SentRecord hold_one_send(int fd, const std::function<void()> &send) {
        SentRecord rec;
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) {
                ADD_FAILURE() << "pipe2: " << strerror(errno);
                return rec;
        }
        OwnedFd rd(p[0]), wr(p[1]);
        std::thread server([&] {
                int listener;
                if (read(rd.get(), &listener, sizeof listener) != sizeof listener)
                        return;
                int r = vxtest::serve_seccomp_call(listener, [&](const vxtest::SeccompCall &c) -> int64_t {
                        const auto *h = reinterpret_cast<const struct nlmsghdr *>(c.args[1]);
                        rec.type = h->nlmsg_type;
                        rec.text.assign(static_cast<const char *>(NLMSG_DATA(h)),
                                        strnlen(static_cast<const char *>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN));
                        return -EPERM;
                });
                if (r < 0)
                        ADD_FAILURE() << "serving: " << strerror(-r);
        });
        int listener = vxtest::install_seccomp_listener(SYS_sendto, 0, uint64_t(fd));
        if (listener < 0) {
                wr.reset();
                server.join();
                ADD_FAILURE() << "no seccomp listener: " << strerror(-listener);
                return rec;
        }
        OwnedFd l(listener);
        EXPECT_EQ(write(wr.get(), &listener, sizeof listener), static_cast<ssize_t>(sizeof listener));
        send();
        server.join();
        return rec;
}

} // namespace vxtest
