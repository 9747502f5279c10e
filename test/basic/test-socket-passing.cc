// Passing descriptors over AF_UNIX sockets, and receiving without leaking any.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "socket-util.h"

namespace {

// A datagram socket pair and files to pass over it, each recognisable by its inode.
class Passing : public ::testing::Test {
      protected:
        // Datagrams keep message boundaries, so one send matches one receive, and a refused
        // message cannot spill into the next one. The five memfds share a name but are separate
        // files, which is why inode_of() can tell them apart. A failed ASSERT here keeps the test
        // body from running.
        void SetUp() override {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
                tx.reset(pair[0]);
                rx.reset(pair[1]);
                for (int i = 0; i < 5; i++) {
                        files.emplace_back(memfd_create("passed", MFD_CLOEXEC));
                        ASSERT_TRUE(files.back());
                        raw.push_back(files.back().get());
                }
        }

        // The inode number is enough without the device, since the files compared here come from
        // memfd_create() and share one file system.
        static ino_t inode_of(int fd) {
                struct stat st;
                EXPECT_EQ(fstat(fd, &st), 0);
                return st.st_ino;
        }

        // The received descriptor refers to the sent file and is close-on-exec.
        void expect_same_file(int received, int sent) {
                EXPECT_EQ(inode_of(received), inode_of(sent));
                // FD_CLOEXEC belongs to a descriptor, not to the open file behind it, so the
                // sender's MFD_CLOEXEC does not travel. The receiving side has to set the flag
                // itself.
                EXPECT_TRUE(fcntl(received, F_GETFD) & FD_CLOEXEC);
        }

        // Sends the descriptors in one SCM_RIGHTS header per group.
        void send_groups(const std::vector<std::vector<int>> &groups, const char *data = "x") {
                // Each header is padded to its alignment. On 64-bit, groups of three and two
                // descriptors take CMSG_SPACE(12) = 32 and CMSG_SPACE(8) = 24, together 56 bytes.
                size_t space = 0;
                for (const auto &g : groups)
                        space += CMSG_SPACE(sizeof(int) * g.size());
                // The uint64_t elements give the buffer the alignment a cmsghdr needs; 56 bytes
                // round to 7 of them. The zero fill matters too, as CMSG_NXTHDR() may read the
                // length field of a header not yet written.
                std::vector<uint64_t> control((space + 7) / 8);
                struct iovec iov = {const_cast<char *>(data), strlen(data)};
                struct msghdr mh = {};
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = control.data();
                mh.msg_controllen = space;
                struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                for (const auto &g : groups) {
                        c->cmsg_level = SOL_SOCKET;
                        c->cmsg_type = SCM_RIGHTS;
                        c->cmsg_len = CMSG_LEN(sizeof(int) * g.size());
                        memcpy(CMSG_DATA(c), g.data(), sizeof(int) * g.size());
                        // This has to follow the assignment of cmsg_len, from which the next
                        // position is computed. After the last group the result may be null, but
                        // the loop ends before using it.
                        c = CMSG_NXTHDR(&mh, c);
                }
                // The result counts the data bytes, not the control part, so it is 1 for the
                // default text. A failure leaves this helper but not the calling test.
                ASSERT_EQ(sendmsg(tx.get(), &mh, 0), (ssize_t) strlen(data)) << strerror(errno);
        }

        OwnedFd tx, rx;
        std::vector<OwnedFd> files;
        // raw[i] is the number of files[i], kept as a plain int for the calls that take int
        // arrays. These are borrowed: the tests close what they receive, not these.
        std::vector<int> raw;
};

TEST_F(Passing, OneDescriptorRoundTrip) {
        ASSERT_EQ(send_one_fd(tx.get(), raw[0], 0), 0);
        // Without a data buffer the descriptor itself is the result, so anything from 0 up is
        // success and a negative value is an errno.
        int fd = receive_one_fd(rx.get(), 0);
        ASSERT_GE(fd, 0);
        OwnedFd owned(fd);
        expect_same_file(fd, raw[0]);

        char data[] = "hello";
        struct iovec iov = {data, 5};
        ASSERT_EQ(send_one_fd_iov_sa(tx.get(), raw[1], &iov, 1, nullptr, 0, 0), 5);
        // The 5 bytes received leave buf[5] to buf[7] zero, which supplies the terminator that
        // EXPECT_STREQ needs.
        char buf[8] = {};
        struct iovec riov = {buf, sizeof buf};
        int fd2 = -1;
        // With a data buffer the result is the byte count, and the descriptor comes back through
        // the pointer.
        ASSERT_EQ(receive_one_fd_iov(rx.get(), &riov, 1, 0, &fd2), 5);
        OwnedFd owned2(fd2);
        EXPECT_STREQ(buf, "hello");
        expect_same_file(fd2, raw[1]);
}

TEST_F(Passing, SeveralDescriptorsToOneFdReceiverLeakNothing) {
        // Two descriptors still fit the one-descriptor control space on 64-bit; three do not.
        size_t before = vxtest::count_open_fds();
        // On 64-bit, CMSG_SPACE(4) is 24 bytes and a header takes 16, leaving room for two ints.
        // So n = 2 arrives complete and n = 3 arrives cut to two, and both must be refused.
        for (size_t n : {2, 3}) {
                ASSERT_EQ(send_many_fds_iov_sa(tx.get(), raw.data(), n, nullptr, 0, nullptr, 0, 0), 0);
                EXPECT_EQ(receive_one_fd(rx.get(), 0), -ECHRNG) << n;
                // By the time the message is refused the kernel has already installed descriptors
                // in this process. An unchanged count shows that the receiver closed them.
                EXPECT_EQ(vxtest::count_open_fds(), before) << n;
        }

        char data[] = "abc";
        struct iovec iov = {data, 3};
        ASSERT_EQ(send_many_fds_iov_sa(tx.get(), raw.data(), 2, &iov, 1, nullptr, 0, 0), 3);
        char buf[4];
        struct iovec riov = {buf, sizeof buf};
        vxtest::Poisoned<int> fd;
        // The 3 data bytes fit into buf, so the refusal comes from the number of descriptors
        // alone. The output must stay unwritten then.
        EXPECT_EQ(receive_one_fd_iov(rx.get(), &riov, 1, 0, fd.put()), -ECHRNG);
        EXPECT_TRUE(fd.untouched());
        EXPECT_EQ(vxtest::count_open_fds(), before);
}

TEST_F(Passing, DataOnlyAndEmptyDatagrams) {
        size_t before = vxtest::count_open_fds();

        ASSERT_EQ(send(tx.get(), "0123456789", 10, 0), 10);
        char buf[16];
        struct iovec iov = {buf, sizeof buf};
        vxtest::Poisoned<int> fd;
        EXPECT_EQ(receive_one_fd_iov(rx.get(), &iov, 1, 0, fd.put()), 10);
        // The call succeeds, so the output is written: -EBADF stands for "no descriptor came
        // along", unlike the failures above, which leave it alone.
        EXPECT_EQ(fd.get(), -EBADF);

        // Without a buffer the data is cut, and the message refused.
        ASSERT_EQ(send(tx.get(), "0123456789", 10, 0), 10);
        EXPECT_EQ(receive_one_fd(rx.get(), 0), -EXFULL);

        ASSERT_EQ(send(tx.get(), "", 0, 0), 0);
        // The message refused just before was still taken off the queue, otherwise this call would
        // see it instead of the empty one. A datagram with neither data nor descriptors gives
        // -EIO.
        EXPECT_EQ(receive_one_fd(rx.get(), 0), -EIO);
        ASSERT_EQ(send(tx.get(), "", 0, 0), 0);
        vxtest::Poisoned<int *, free> fds;
        vxtest::Poisoned<size_t> n;
        EXPECT_EQ(receive_many_fds(rx.get(), fds.put(), n.put(), 0), -EIO);
        // These checks have to come before the successful call below, which reuses both outputs
        // and overwrites them with null and 0.
        EXPECT_TRUE(fds.untouched());
        EXPECT_TRUE(n.untouched());

        // A data-only message to the many-descriptors receiver: no array.
        ASSERT_EQ(send(tx.get(), "abc", 3, 0), 3);
        EXPECT_EQ(receive_many_fds_iov(rx.get(), &iov, 1, fds.put(), n.put(), 0), 3);
        EXPECT_EQ(fds.get(), nullptr);
        EXPECT_EQ(n.get(), 0u);

        EXPECT_EQ(vxtest::count_open_fds(), before);
}

TEST_F(Passing, TruncatedDescriptorsAreClosed) {
        // A descriptor with data that does not fit: the descriptor that came along is closed.
        size_t before = vxtest::count_open_fds();
        char data[] = "0123456789";
        struct iovec iov = {data, 10};
        ASSERT_EQ(send_one_fd_iov_sa(tx.get(), raw[0], &iov, 1, nullptr, 0, 0), 10);
        char small[4];
        struct iovec riov = {small, sizeof small};
        vxtest::Poisoned<int> fd;
        // The control part arrives whole and just the data is cut, 10 bytes into 4. The descriptor
        // is therefore already open here when the message is refused.
        EXPECT_EQ(receive_one_fd_iov(rx.get(), &riov, 1, 0, fd.put()), -EXFULL);
        EXPECT_TRUE(fd.untouched());
        EXPECT_EQ(vxtest::count_open_fds(), before);
}

TEST_F(Passing, PeekReturnsTheCutByteCount) {
        ASSERT_EQ(send(tx.get(), "0123456789", 10, 0), 10);
        char buf[4];
        struct iovec iov = {buf, sizeof buf};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        // A peek leaves the message queued, so cutting it loses nothing and the 4 bytes copied are
        // reported. The second call would lose the other 6 bytes and fails instead.
        EXPECT_EQ(recvmsg_safe(rx.get(), &mh, MSG_PEEK), 4);
        EXPECT_EQ(recvmsg_safe(rx.get(), &mh, 0), -EXFULL);
}

TEST_F(Passing, SeveralHeadersMakeOneArrayInOrder) {
        // One message with two SCM_RIGHTS headers, of three and two descriptors. The result must
        // run from raw[0] to raw[4] so that index i can be compared directly.
        send_groups({{raw[0], raw[1], raw[2]}, {raw[3], raw[4]}});
        // Taken after the send: descriptors in flight occupy no slot in this process, so the later
        // count grows by the five received.
        size_t before = vxtest::count_open_fds();

        Owned<int, free> fds;
        size_t n = 0;
        char buf[4];
        struct iovec iov = {buf, sizeof buf};
        ASSERT_EQ(receive_many_fds_iov(rx.get(), &iov, 1, fds.put(), &n, 0), 1);
        ASSERT_EQ(n, 5u);
        for (size_t i = 0; i < n; i++)
                expect_same_file(fds.get()[i], raw[i]);
        EXPECT_EQ(vxtest::count_open_fds(), before + 5);
        // The Owned array releases its memory with free() and knows nothing of the descriptors in
        // it, so they are closed first, while the array still exists.
        close_many(fds.get(), n);
}

TEST_F(Passing, AttachedPidfdIsNotLeaked) {
        int one = 1;
        if (setsockopt(rx.get(), SOL_SOCKET, SO_PASSPIDFD, &one, sizeof(one)) < 0)
                GTEST_SKIP() << "SO_PASSPIDFD: " << strerror(errno);

        // Every message now carries the sender's pidfd besides what was sent.
        size_t before = vxtest::count_open_fds();
        ASSERT_EQ(send_many_fds_iov_sa(tx.get(), raw.data(), 2, nullptr, 0, nullptr, 0, 0), 0);
        Owned<int, free> fds;
        size_t n = 0;
        ASSERT_EQ(receive_many_fds(rx.get(), fds.put(), &n, 0), 0);
        ASSERT_EQ(n, 2u);
        // The kernel installed three descriptors, the two sent and the pidfd. n is 2 and the count
        // grew by 2, so the receiver closed the pidfd itself.
        EXPECT_EQ(vxtest::count_open_fds(), before + 2);
        // Closing them brings the count back to its starting value, on which the last check of
        // this test relies.
        close_many(fds.get(), n);

        // The one-descriptor receiver has no room for both: the message is refused whole.
        ASSERT_EQ(send_one_fd(tx.get(), raw[0], 0), 0);
        EXPECT_EQ(receive_one_fd(rx.get(), 0), -ECHRNG);
        EXPECT_EQ(vxtest::count_open_fds(), before);
}

TEST_F(Passing, SendRefusals) {
        // One more than the limit. Repeating a single descriptor is allowed, so the test needs no
        // further files. The parentheses matter: braces would make a vector of two elements.
        std::vector<int> many(SCM_MAX_FD + 1, raw[0]);
        char c = 'x';
        struct iovec iov = {&c, 1};
        EXPECT_EQ(send_many_fds_iov_sa(tx.get(), many.data(), many.size(), &iov, 1, nullptr, 0, 0), -E2BIG);
        // Neither data nor a descriptor leaves nothing to send. The next call reaches the same
        // refusal with a negative descriptor in place of an empty array.
        EXPECT_EQ(send_many_fds_iov_sa(tx.get(), nullptr, 0, nullptr, 0, nullptr, 0, 0), -EINVAL);
        EXPECT_EQ(send_one_fd_iov_sa(tx.get(), -EBADF, nullptr, 0, nullptr, 0, 0), -EINVAL);
        char peek;
        // MSG_DONTWAIT keeps the call from blocking on the empty queue; EAGAIN then shows that
        // none of the three refused sends queued a message.
        EXPECT_EQ(recv(rx.get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT), -1); // nothing went out
        EXPECT_EQ(errno, EAGAIN);

        // The most the kernel takes in one message passes.
        std::vector<int> most(SCM_MAX_FD, raw[0]);
        EXPECT_EQ(send_many_fds_iov_sa(tx.get(), most.data(), most.size(), &iov, 1, nullptr, 0, 0), 1);
        Owned<int, free> fds;
        size_t n = 0;
        // Each copy of the same descriptor arrives under a number of its own, so the process's
        // descriptor limit must leave room for SCM_MAX_FD more until close_many() runs.
        EXPECT_EQ(receive_many_fds_iov(rx.get(), &iov, 1, fds.put(), &n, 0), 1);
        EXPECT_EQ(n, (size_t) SCM_MAX_FD);
        close_many(fds.get(), n);
}

TEST(PassingDeathTest, ClosedPeerIsAnErrorNotASignal) {
        // A closed peer gives -EPIPE; without MSG_NOSIGNAL SIGPIPE would end the process.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]);
        close(pair[1]);
        OwnedFd f(open("/dev/null", O_RDONLY | O_CLOEXEC));
        // The send runs in a child process. It exits with 0 for -EPIPE and 1 for another result,
        // while death by SIGPIPE is no exit at all and fails the match too.
        EXPECT_EXIT(
                {
                        int r = send_one_fd(a.get(), f.get(), 0);
                        _exit(r == -EPIPE ? 0 : 1);
                },
                testing::ExitedWithCode(0), "");
}

TEST(CmsgFind, LookupsAndCopies) {
        // SCM_CREDENTIALS, then a one-descriptor SCM_RIGHTS, then a two-descriptor one.
        alignas(struct cmsghdr)
                uint8_t buf[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(2 * sizeof(int))] =
                        {};
        // On 64-bit the three headers take 32, 24 and 24 bytes, 80 in all. The alignas lets the
        // buffer be accessed through cmsghdr pointers.
        struct msghdr mh = {};
        mh.msg_control = buf;
        mh.msg_controllen = sizeof(buf);

        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
        struct ucred uc = {42, 7, 8};
        memcpy(CMSG_DATA(c), &uc, sizeof(uc));
        // CMSG_NXTHDR() steps by the length of the header it is given, so each header is filled in
        // before the next one is looked up.
        struct cmsghdr *one = CMSG_NXTHDR(&mh, c);
        one->cmsg_level = SOL_SOCKET;
        one->cmsg_type = SCM_RIGHTS;
        one->cmsg_len = CMSG_LEN(sizeof(int));
        struct cmsghdr *two = CMSG_NXTHDR(&mh, one);
        two->cmsg_level = SOL_SOCKET;
        two->cmsg_type = SCM_RIGHTS;
        two->cmsg_len = CMSG_LEN(2 * sizeof(int));

        // A length of -1 matches any length, and the first match wins. An exact length skips the
        // first SCM_RIGHTS header, 20 bytes long on 64-bit, and finds the 24-byte one.
        EXPECT_EQ(cmsg_find(&mh, SOL_SOCKET, SCM_RIGHTS, (socklen_t) -1), one);
        EXPECT_EQ(cmsg_find(&mh, SOL_SOCKET, SCM_RIGHTS, CMSG_LEN(2 * sizeof(int))), two);
        // This length equals that of the SCM_CREDENTIALS header, as a ucred is also three ints
        // long. The type must match as well, so nothing is found.
        EXPECT_EQ(cmsg_find(&mh, SOL_SOCKET, SCM_RIGHTS, CMSG_LEN(3 * sizeof(int))), nullptr);
        EXPECT_EQ(cmsg_find(&mh, SOL_IP, SCM_RIGHTS, (socklen_t) -1), nullptr);

        struct ucred got = {};
        // The destination pointer is returned on a match and null without one, so the result
        // doubles as a success flag.
        EXPECT_EQ(cmsg_find_and_copy_data(&mh, SOL_SOCKET, SCM_CREDENTIALS, &got, sizeof(got)), &got);
        EXPECT_EQ(got.pid, 42);
        EXPECT_EQ(got.uid, 7u);
        EXPECT_EQ(cmsg_find_and_copy_data(&mh, SOL_SOCKET, SCM_PIDFD, &got, sizeof(int)), nullptr);

        // A header claiming more than the buffer holds ends the walk.
        one->cmsg_len = sizeof(buf);
        EXPECT_EQ(cmsg_find(&mh, SOL_SOCKET, SCM_RIGHTS, (socklen_t) -1), nullptr);
        // So does one shorter than a bare header.
        c->cmsg_len = sizeof(struct cmsghdr) - 1;
        EXPECT_EQ(cmsg_find(&mh, SOL_SOCKET, SCM_CREDENTIALS, (socklen_t) -1), nullptr);
}

} // namespace
