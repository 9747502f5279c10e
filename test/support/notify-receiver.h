// A datagram socket standing in for the service manager's notification socket: the messages it receives, with
// their descriptors and credentials.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fd-util.h"

namespace vxtest {

// What arrived in one message.
struct Received {
        std::string payload;
        std::vector<OwnedFd> fds;
        std::optional<struct ucred> creds;
};

class NotifyReceiver {
      public:
        // A socket at path ("/…") or under an abstract name ("@…"), the form $NOTIFY_SOCKET takes.
        explicit NotifyReceiver(std::string address) : address_(std::move(address)) {
                fd_ = OwnedFd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
                EXPECT_GE(fd_.get(), 0);
                int one = 1;
                // The kernel then reports credentials on every message: those sent, else the sender's own.
                EXPECT_EQ(setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
                struct sockaddr_un sa = {.sun_family = AF_UNIX};
                memcpy(sa.sun_path, address_.data(), address_.size());
                if (sa.sun_path[0] == '@')
                        sa.sun_path[0] = '\0';
                socklen_t len = offsetof(struct sockaddr_un, sun_path) + address_.size() + (address_[0] == '/');
                EXPECT_EQ(bind(fd_.get(), reinterpret_cast<struct sockaddr *>(&sa), len), 0) << strerror(errno);
        }
        const std::string &address() const { return address_; }
        int fd() const { return fd_.get(); }

        // A fresh abstract name. Not from the PID and random(): tests in PID namespaces of their own share
        // both, and abstract names are shared by every process of the network namespace.
        static std::string abstract_name() {
                std::random_device entropy;
                return "@vx-notify-test-" + std::to_string(entropy()) + "-" + std::to_string(entropy());
        }

        // The next message, waiting up to timeout_ms; nullopt when none came.
        std::optional<Received> next(int timeout_ms = 10000) {
                struct pollfd p = {.fd = fd_.get(), .events = POLLIN};
                if (poll(&p, 1, timeout_ms) != 1)
                        return std::nullopt;
                char buf[4096];
                alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 300) + CMSG_SPACE(sizeof(struct ucred))];
                struct iovec iov = {.iov_base = buf, .iov_len = sizeof buf};
                struct msghdr mh = {
                        .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
                ssize_t n = recvmsg(fd_.get(), &mh, MSG_CMSG_CLOEXEC);
                if (n < 0)
                        return std::nullopt;
                EXPECT_FALSE(mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
                Received r;
                r.payload.assign(buf, static_cast<size_t>(n));
                for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                                size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                                for (size_t i = 0; i < k; i++) {
                                        int fd;
                                        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                                        r.fds.emplace_back(fd);
                                }
                        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                                struct ucred u;
                                memcpy(&u, CMSG_DATA(c), sizeof u);
                                r.creds = u;
                        }
                }
                return r;
        }

      private:
        std::string address_;
        OwnedFd fd_;
};

} // namespace vxtest
