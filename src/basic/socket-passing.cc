// Sockets: passing descriptors over AF_UNIX sockets, and receiving messages without leaking any.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "macro.h"
#include "socket-util.h"

namespace {

// Control space for one descriptor, aligned as the kernel's headers need.
union OneFdControl {
        struct cmsghdr align;
        // On 64-bit this is 16 bytes of header and 4 of descriptor, padded to 24. CMSG_LEN()
        // leaves the padding out and gives 20.
        uint8_t buf[CMSG_SPACE(sizeof(int))];
};

union ManyFdsControl {
        struct cmsghdr align;
        uint8_t buf[CMSG_SPACE(sizeof(int) * SCM_MAX_FD)];
};
// 253 descriptors take 1012 bytes, padded to 1016, plus the 16-byte header.
static_assert(sizeof(ManyFdsControl) == 1032);

// The cast is there because msghdr serves both directions. sendmsg() only reads the buffers, and
// the receive functions pass an iov that isn't const.
struct msghdr message(const struct iovec *iov, size_t iovlen, void *control, size_t controllen) {
        struct msghdr mh = {};
        mh.msg_iov = const_cast<struct iovec *>(iov);
        mh.msg_iovlen = iovlen;
        mh.msg_control = control;
        mh.msg_controllen = controllen;
        return mh;
}

// The control buffer must already be set in mh and have room for n descriptors, because
// CMSG_FIRSTHDR() finds the header through msg_control and msg_controllen.
void put_rights(struct msghdr *mh, const int *fds, size_t n) {
        struct cmsghdr *c = CMSG_FIRSTHDR(mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * n);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
}

ssize_t send_message(int transport_fd, struct msghdr *mh, const struct sockaddr *sa, socklen_t len, int flags) {
        mh->msg_name = const_cast<struct sockaddr *>(sa);
        mh->msg_namelen = len;
        // A closed peer is an error to return, not a signal to die of.
        ssize_t k = sendmsg(transport_fd, mh, flags | MSG_NOSIGNAL);
        if (k < 0)
                return -errno;
        return k;
}

// A pidfd the kernel attached to a message (SO_PASSPIDFD) is nothing the receive functions hand out.
void close_pidfds(struct msghdr *mh) {
        // Meant for a message whose SCM_RIGHTS descriptors go to the caller: cmsg_close_all()
        // would close those as well.
        for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_PIDFD && c->cmsg_len == CMSG_LEN(sizeof(int))) {
                        int fd;
                        memcpy(&fd, CMSG_DATA(c), sizeof(fd));
                        safe_close(fd);
                }
}

} // namespace

// Returns the number of data bytes sent or a negative errno. The receiver gets duplicates, so the
// caller's descriptors stay open and remain its own to close.
ssize_t send_many_fds_iov_sa(int transport_fd, int *fds_array, size_t n_fds_array, const struct iovec *iov,
                             size_t iovlen, const struct sockaddr *sa, socklen_t len, int flags) {
        assert_se(transport_fd >= 0);
        assert_se(fds_array || n_fds_array == 0);

        if (n_fds_array > SCM_MAX_FD)
                return -E2BIG;
        if (n_fds_array == 0 && !iov)
                return -EINVAL;

        OwnedStr control;
        size_t controllen = 0;
        if (n_fds_array > 0) {
                controllen = CMSG_SPACE(sizeof(int) * n_fds_array);
                // Zeroed, so that the padding behind an odd number of descriptors carries no old
                // heap contents to the kernel.
                control.reset(static_cast<char *>(calloc(1, controllen)));
                if (!control)
                        return -ENOMEM;
        }

        struct msghdr mh = message(iov, iovlen, control.get(), controllen);
        if (n_fds_array > 0)
                put_rights(&mh, fds_array, n_fds_array);
        return send_message(transport_fd, &mh, sa, len, flags);
}

ssize_t send_one_fd_iov_sa(int transport_fd, int fd, const struct iovec *iov, size_t iovlen, const struct sockaddr *sa,
                           socklen_t len, int flags) {
        assert_se(transport_fd >= 0);

        if (fd < 0 && !iov)
                return -EINVAL;

        OneFdControl control = {};
        // A negative fd means data only. Pointer and length are then both empty, since a zeroed
        // header, with cmsg_len 0, would not be a valid control message.
        struct msghdr mh = message(iov, iovlen, fd >= 0 ? control.buf : nullptr, fd >= 0 ? sizeof(control) : 0);
        if (fd >= 0)
                put_rights(&mh, &fd, 1);
        return send_message(transport_fd, &mh, sa, len, flags);
}

int send_one_fd_sa(int transport_fd, int fd, const struct sockaddr *sa, socklen_t len, int flags) {
        assert_se(fd >= 0);
        // No data is sent, so success is 0 and the cast to int loses nothing.
        return static_cast<int>(send_one_fd_iov_sa(transport_fd, fd, nullptr, 0, sa, len, flags));
}

// Returns the byte count, -ECHRNG when control data was cut, -EXFULL when the data itself was cut,
// or another negative errno. After a failure the caller has no descriptors to close.
ssize_t recvmsg_safe(int sockfd, struct msghdr *msg, int flags) {
        assert_se(sockfd >= 0);
        assert_se(msg);

        ssize_t n = recvmsg(sockfd, msg, flags);
        if (n < 0)
                return -errno;

        // What did arrive of a cut message is closed here: no caller could tell it is there.
        if (msg->msg_flags & MSG_CTRUNC) {
                cmsg_close_all(msg);
                return -ECHRNG;
        }
        // A peek may use a short buffer, because the message stays queued and can still be read
        // whole. Cut control data is refused even then, as a peek installs descriptors too.
        if (!(flags & MSG_PEEK) && (msg->msg_flags & MSG_TRUNC)) {
                cmsg_close_all(msg);
                return -EXFULL;
        }
        return n;
}

// On success *ret_fd is a descriptor the caller must close, or -EBADF if only data came. A result
// of 0 implies a descriptor, since an empty read without one is -EIO.
ssize_t receive_one_fd_iov(int transport_fd, struct iovec *iov, size_t iovlen, int flags, int *ret_fd) {
        assert_se(transport_fd >= 0);
        assert_se(ret_fd);

        OneFdControl control = {};
        struct msghdr mh = message(iov, iovlen, control.buf, sizeof(control));

        // The flag sets close-on-exec as the descriptor is installed. Setting it afterwards would
        // leave a gap in which another thread's fork and exec could inherit it.
        ssize_t k = recvmsg_safe(transport_fd, &mh, flags | MSG_CMSG_CLOEXEC);
        if (k < 0)
                return k;

        // Two descriptors still fit the space of one on 64-bit; more than one is as much a
        // truncation as descriptors that did not fit at all.
        struct cmsghdr *c = cmsg_find(&mh, SOL_SOCKET, SCM_RIGHTS, static_cast<socklen_t>(-1));
        if (c && c->cmsg_len != CMSG_LEN(sizeof(int))) {
                cmsg_close_all(&mh);
                return -ECHRNG;
        }
        if (c) {
                memcpy(ret_fd, CMSG_DATA(c), sizeof(int));
                return k;
        }

        cmsg_close_all(&mh);
        // Neither data nor a descriptor came: the peer has closed the connection or sent an empty
        // message.
        if (k == 0)
                return -EIO;
        *ret_fd = -EBADF;
        return k;
}

int receive_one_fd(int transport_fd, int flags) {
        int fd;
        ssize_t k = receive_one_fd_iov(transport_fd, nullptr, 0, flags, &fd);
        // 0 is returned only along with a descriptor, so fd has been set here.
        if (k == 0)
                return fd;

        // Without a buffer any data truncates the message, which is refused above.
        assert_se(k < 0);
        return static_cast<int>(k);
}

// On success the caller frees the array and closes the descriptors in it. If only data came, the
// array is NULL and the count 0. On failure neither output is written.
ssize_t receive_many_fds_iov(int transport_fd, struct iovec *iov, size_t iovlen, int **ret_fds_array,
                             size_t *ret_n_fds_array, int flags) {
        assert_se(transport_fd >= 0);
        assert_se(ret_fds_array);
        assert_se(ret_n_fds_array);

        ManyFdsControl control = {};
        struct msghdr mh = message(iov, iovlen, control.buf, sizeof(control));

        ssize_t k = recvmsg_safe(transport_fd, &mh, flags | MSG_CMSG_CLOEXEC);
        if (k < 0)
                return k;

        Owned<int, free> fds;
        size_t n_fds = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                        continue;

                // cmsg_len includes the header: three descriptors on 64-bit give 28, and (28 - 16)
                // / 4 = 3.
                size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                if (!GREEDY_REALLOC_APPEND(inout(fds), &n_fds, reinterpret_cast<const int *>(CMSG_DATA(c)), n)) {
                        // The control buffer still lists the descriptors already copied, so this
                        // closes those too. fds frees only the array of numbers.
                        cmsg_close_all(&mh);
                        return -ENOMEM;
                }
        }

        if (n_fds > 0) {
                close_pidfds(&mh);
                *ret_fds_array = TAKE_PTR(fds);
                *ret_n_fds_array = n_fds;
                return k;
        }

        // Nothing the caller asked for, but perhaps a pidfd: close whatever came.
        cmsg_close_all(&mh);
        if (k == 0)
                return -EIO;
        *ret_fds_array = nullptr;
        *ret_n_fds_array = 0;
        return k;
}

int receive_many_fds(int transport_fd, int **ret_fds_array, size_t *ret_n_fds_array, int flags) {
        ssize_t k = receive_many_fds_iov(transport_fd, nullptr, 0, ret_fds_array, ret_n_fds_array, flags);
        // As with a single descriptor, 0 can only mean that at least one arrived.
        if (k == 0)
                return 0;

        assert_se(k < 0);
        return static_cast<int>(k);
}

// Returns the first match, or NULL. length is compared with cmsg_len, header included, so pass
// CMSG_LEN() of the payload size, or -1 for any length. The result points into the control buffer
// of mh and lives only as long as that.
struct cmsghdr *cmsg_find(struct msghdr *mh, int level, int type, socklen_t length) {
        assert_se(mh);

        const uint8_t *end = static_cast<const uint8_t *>(mh->msg_control) + mh->msg_controllen;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
                // A header that is cut or claims more than the buffer holds ends the walk.
                if (c->cmsg_len < sizeof(struct cmsghdr) ||
                    c->cmsg_len > static_cast<size_t>(end - reinterpret_cast<uint8_t *>(c)))
                        return nullptr;

                if (c->cmsg_level == level && c->cmsg_type == type &&
                    (length == static_cast<socklen_t>(-1) || c->cmsg_len == length))
                        return c;
        }
        return nullptr;
}

void *cmsg_find_and_copy_data(struct msghdr *mh, int level, int type, void *buf, size_t buf_len) {
        assert_se(mh);
        assert_se(buf);
        assert_se(buf_len > 0);

        // The payload must be exactly buf_len bytes. A shorter or longer one counts as not found,
        // and buf is left untouched.
        struct cmsghdr *c = cmsg_find(mh, level, type, static_cast<socklen_t>(CMSG_LEN(buf_len)));
        if (!c)
                return nullptr;
        memcpy(buf, CMSG_DATA(c), buf_len);
        return buf;
}
