// Reading what a socket peer sent together with the descriptors that came along (SCM_RIGHTS).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vxtest {

// Whether fd is closed within about five seconds: a descriptor handed to asynchronous_close() goes
// a moment later, in a child process.
inline bool wait_until_closed(int fd) {
        for (int tries = 0; tries < 5000 && fcntl(fd, F_GETFD) >= 0; tries++)
                usleep(1000);
        return fcntl(fd, F_GETFD) < 0;
}

// What one recvmsg() without waiting brings ("" when nothing is there), its descriptors appended
// to fds, which the caller then owns.
inline std::string receive_with_fds(int fd, std::vector<int> &fds) {
        char buf[65536];
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n <= 0)
                return "";
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++)
                                fds.push_back(reinterpret_cast<int *>(CMSG_DATA(c))[i]);
        return std::string(buf, n);
}

} // namespace vxtest
