// Descriptor helpers: closing, closing all but a few, moving, flags, reopening and identity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"

// Kernel headers older than the query lack it; its value is the same on every architecture.
#ifndef F_DUPFD_QUERY
#define F_DUPFD_QUERY 1027 // F_LINUX_SPECIFIC_BASE + 3
#endif

namespace {

using vxtest::assertion_failed;
using vxtest::fd_is_open;
using vxtest::install_seccomp_faults;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using vxtest::SyscallFault;

// Above 2 even when the runner left standard input, output or error closed.
int open_null(int flags = O_CLOEXEC) {
        // The caller's flags replace the default, so passing 0 gives a descriptor without
        // close-on-exec.
        int fd = open("/dev/null", O_RDONLY | flags);
        if (fd < 0)
                throw std::runtime_error("can't open /dev/null");
        if (fd > 2)
                return fd;
        // Duplicating with a minimum of 3 picks the lowest free number from there. The two
        // commands differ in the new descriptor's close-on-exec flag, which a duplicate doesn't
        // inherit, so the choice follows `flags`.
        int moved = fcntl(fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
        // Closed before the result is looked at, so the low number is released on failure as well.
        close(fd);
        if (moved < 0)
                throw std::runtime_error("can't move /dev/null above 2");
        return moved;
}

// Reads errno when called, so it has to come directly after the call that failed.
std::string errno_text(const std::string &what) {
        return what + ": " + strerror(errno);
}

// Takes /proc away for good in the current (private) mount namespace: the sandbox's own procfs and the host's
// below it.
void unmount_proc() {
        // Several file systems can be mounted on top of each other at /proc, and each call takes
        // off the topmost. EINVAL then says that /proc is no longer a mount point, which is the
        // only accepted way for the loop to end.
        while (umount2("/proc", MNT_DETACH) >= 0)
                ;
        ASSERT_EQ(errno, EINVAL) << strerror(errno);
        // An assertion in a helper only leaves the helper, so callers wrap this function in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(access("/proc/self/fd", F_OK), 0);
}

// Inode numbers are unique only within one file system, so the device belongs to the comparison.
// Two descriptors that aren't open compare equal, since both give zeros.
struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const Identity &) const = default;
};

// The inode behind fd; zero when it isn't open.
Identity identity(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return {};
        return {st.st_dev, st.st_ino};
}

// A descriptor on a new inode of its own, at exactly `at`.
std::string place_new_file(int at) {
        // Each call creates a separate anonymous file, so descriptors placed this way can be told
        // apart by inode after being renumbered. An empty string means success, as the forked test
        // bodies expect it.
        int fd = memfd_create("fd-util-test", 0);
        if (fd < 0)
                return errno_text("memfd_create");
        // The kernel hands out the lowest free number, which may already be the wanted one. dup2()
        // onto itself would then do nothing, and the close() below would take the file away again.
        if (fd == at)
                return "";
        // Replaces whatever was open at that number. The duplicate has no close-on-exec flag.
        if (dup2(fd, at) < 0)
                return errno_text("dup2");
        close(fd);
        return "";
}

// A scratch file holding "0123456789", removed again when the test ends.
struct ScratchFile {
        // The path is needed besides the descriptor, both for opening the file a second time and
        // for removing it.
        std::string path;
        OwnedFd fd;
        ScratchFile() {
                // mkostemp() writes the generated name into this array, so it can't be a string
                // literal.
                char tmpl[] = "/tmp/test-fd-util.XXXXXX";
                fd.reset(mkostemp(tmpl, O_CLOEXEC));
                if (!fd)
                        throw std::system_error(errno, std::generic_category(), "mkostemp");
                path = tmpl;
                // Leaves the file offset at 10, which tells a reopened descriptor, starting at 0,
                // from a duplicate.
                if (write(fd.get(), "0123456789", 10) != 10)
                        throw std::system_error(errno, std::generic_category(), "write");
        }
        ~ScratchFile() { unlink(path.c_str()); }
};

// Standard input, output and error open, so that what a test closes or installs there shows.
std::string ensure_stdio() {
        // Goes upwards, so open() normally returns exactly the missing number, and dup2() is
        // needed only if it doesn't.
        for (int fd = 0; fd <= 2; fd++) {
                if (fd_is_open(fd))
                        continue;
                int null = open("/dev/null", O_RDWR);
                if (null < 0)
                        return errno_text("open /dev/null");
                if (null != fd && (dup2(null, fd) < 0 || close(null) < 0))
                        return errno_text("dup2");
        }
        return "";
}

// Errors come back as negative errno values, so a second close of the same number reads -EBADF.
TEST(Close, CloseNointr) {
        int fd = open_null();
        EXPECT_EQ(close_nointr(fd), 0);
        EXPECT_FALSE(fd_is_open(fd));
        EXPECT_EQ(close_nointr(fd), -EBADF);
}

TEST(Close, SafeCloseKeepsErrnoAndReturnsEbadf) {
        int fd = open_null();
        // EHOSTDOWN is an errno that none of the calls here would produce, so finding it
        // afterwards means that errno was preserved or restored.
        errno = EHOSTDOWN;
        // The result is the "no descriptor" value on success too, which lets a caller write it
        // straight back into the variable that held the descriptor.
        EXPECT_EQ(safe_close(fd), -EBADF);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_FALSE(fd_is_open(fd));

        errno = EHOSTDOWN;
        // Negative values stand for "nothing to close" and are accepted quietly.
        EXPECT_EQ(safe_close(-EBADF), -EBADF);
        EXPECT_EQ(safe_close(-1), -EBADF);
        EXPECT_EQ(errno, EHOSTDOWN);
}

TEST(Close, SafeClosePairAndMany) {
        // Equal descriptors are closed once: a second close would be a fatal assertion.
        int same = open_null();
        int pair[2] = {same, same};
        // Both entries hold the same number, yet each must end up as -EBADF.
        safe_close_pair(pair);
        EXPECT_EQ(pair[0], -EBADF);
        EXPECT_EQ(pair[1], -EBADF);
        EXPECT_FALSE(fd_is_open(same));

        int two[2] = {open_null(), -EBADF};
        // The pair is overwritten by the call, so the number is remembered for the check.
        int first = two[0];
        safe_close_pair(two);
        EXPECT_EQ(two[0], -EBADF);
        EXPECT_EQ(two[1], -EBADF);
        EXPECT_FALSE(fd_is_open(first));

        // close_many() leaves the array as it is, which is why the old numbers can still be read
        // from it below. The unset entry in the middle is skipped.
        int many[3] = {open_null(), -EBADF, open_null()};
        close_many(many, 3);
        EXPECT_FALSE(fd_is_open(many[0]));
        EXPECT_FALSE(fd_is_open(many[2]));
        // A null array is fine as long as the count is 0.
        close_many(nullptr, 0);
}

TEST(CloseDeathTest, ClosingAClosedDescriptorAborts) {
        // Closed inside the dying process: the death test's own pipe may take the number otherwise.
        EXPECT_DEATH(
                {
                        int fd = open_null();
                        close(fd);
                        safe_close(fd);
                },
                "Assertion 'close_nointr\\(fd\\) != -EBADF' failed");
        // Unlike safe_close(), the plain variant requires a real descriptor.
        EXPECT_DEATH(close_nointr(-1), "Assertion 'fd >= 0' failed");
        EXPECT_DEATH(close_many(nullptr, 1), "Assertion 'fds \\|\\| n_fds == 0' failed");
}

// A stream over /dev/full whose buffered bytes make closing it fail with ENOSPC.
FILE *failing_stream() {
        // Every write to /dev/full fails with ENOSPC. The short text stays in the stream's buffer
        // at first, so the failure appears only when closing flushes it. The "e" in the mode asks
        // for close-on-exec.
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
        // Closes the descriptor directly and leaves the stream unaware of it, so closing the
        // stream fails at its own close() with EBADF.
        ASSERT_EQ(close(fileno(f)), 0);
        EXPECT_EQ(fclose_nointr(f), -EBADF);
}

TEST(Fclose, SafeFcloseKeepsErrno) {
        // The number is kept apart because the stream can't be asked for it after it was closed.
        int fd = open_null();
        FILE *f = fdopen(fd, "r");
        ASSERT_TRUE(f);
        errno = EHOSTDOWN;
        EXPECT_EQ(safe_fclose(f), nullptr);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_FALSE(fd_is_open(fd));

        // A failure other than EBADF is swallowed: the stream is gone either way.
        f = failing_stream();
        // Set again here because opening and filling the stream may have changed errno.
        errno = EHOSTDOWN;
        EXPECT_EQ(safe_fclose(f), nullptr);
        EXPECT_EQ(errno, EHOSTDOWN);
        // A null stream is accepted and leaves errno alone, so cleanup code can call this without
        // a check.
        EXPECT_EQ(safe_fclose(nullptr), nullptr);
        EXPECT_EQ(errno, EHOSTDOWN);

        int raw;
        {
                OwnedFile owned{fdopen(open_null(), "r")};
                ASSERT_TRUE(owned);
                // Read inside the scope, checked after it: at the closing brace the owner must
                // have closed both stream and descriptor.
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
        // Here null is refused, in contrast to safe_fclose().
        EXPECT_DEATH(fclose_nointr(nullptr), "Assertion 'f' failed");
}

TEST(OwnedFd, ClosesOnScopeExit) {
        // Declared outside the block so that the number outlives its owner.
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
        // A number above 2 comes back unchanged and still open, not as a duplicate.
        EXPECT_EQ(fd_move_above_stdio(fd), fd);
        EXPECT_EQ(fd_move_above_stdio(-EBADF), -EBADF);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_TRUE(fd_is_open(fd));
        safe_close(fd);
}

// Runs in a child so that the test runner's own standard descriptors are left alone.
TEST(FdMoveAboveStdioDeathTest, MovesStdioDescriptorsKeepingCloexec) {
        // Each exit status from 10 to 13 names the check that failed, since the parent sees
        // nothing but the status.
        EXPECT_EXIT(
                {
                        for (int cloexec : {0, FD_CLOEXEC}) {
                                // Frees number 0, so that the open() below, which takes the lowest
                                // free number, lands exactly there.
                                close(STDIN_FILENO);
                                int fd = open("/dev/null", O_RDONLY | (cloexec ? O_CLOEXEC : 0));
                                if (fd != STDIN_FILENO)
                                        _exit(10);
                                errno = EHOSTDOWN;
                                int moved = fd_move_above_stdio(fd);
                                // The descriptor must have left the range from 0 to 2, and errno
                                // must be as before although system calls were made on the way.
                                if (moved <= 2 || errno != EHOSTDOWN)
                                        _exit(11);
                                if (fd_is_open(STDIN_FILENO))
                                        _exit(12);
                                // A duplicate gets its close-on-exec flag from the command that
                                // makes it, so it has to be carried over on purpose. Both values
                                // of the flag are tried.
                                if ((fcntl(moved, F_GETFD) & FD_CLOEXEC) != cloexec)
                                        _exit(13);
                                // Releases the moved descriptor before the second round starts.
                                close(moved);
                        }
                        _exit(0);
                },
                testing::ExitedWithCode(0), "");
}

// A descriptor in the stdio range that isn't open is handed back as it is.
TEST(FdMoveAboveStdioDeathTest, ClosedStdioDescriptorPassesThrough) {
        // Folds both conditions into the status: 0 requires the same number back and an unchanged
        // errno, although the descriptor is not open.
        EXPECT_EXIT(
                {
                        close(STDIN_FILENO);
                        errno = EHOSTDOWN;
                        _exit(fd_move_above_stdio(STDIN_FILENO) == STDIN_FILENO && errno == EHOSTDOWN ? 0 : 1);
                },
                testing::ExitedWithCode(0), "");
}

TEST(Close, CloseManyUnsetAndFree) {
        int fds[3] = {open_null(), -EBADF, open_null()};
        // Copied beforehand, because in contrast to close_many() this call also overwrites the
        // entries.
        int first = fds[0], last = fds[2];
        close_many_unset(fds, 3);
        for (int fd : fds)
                EXPECT_EQ(fd, -EBADF);
        EXPECT_FALSE(fd_is_open(first));
        EXPECT_FALSE(fd_is_open(last));

        // Allocated with malloc(), as the function called below releases the array itself.
        int *heap = static_cast<int *>(malloc(2 * sizeof(int)));
        ASSERT_TRUE(heap);
        heap[0] = open_null();
        heap[1] = open_null();
        first = heap[0];
        last = heap[1];
        close_many_and_free(heap, 2); // the sanitizer sees a leak if it isn't freed
        EXPECT_FALSE(fd_is_open(first));
        EXPECT_FALSE(fd_is_open(last));
        // Null with a count of 0 has nothing to close and nothing to free.
        close_many_and_free(nullptr, 0);
}

TEST(Close, SafeClosedirKeepsErrno) {
        DIR *d = opendir("/");
        ASSERT_TRUE(d);
        // Remembered for the check, since the directory stream must not be used after it was
        // closed.
        int fd = dirfd(d);
        errno = EHOSTDOWN;
        EXPECT_EQ(safe_closedir(d), nullptr);
        EXPECT_EQ(safe_closedir(nullptr), nullptr);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_FALSE(fd_is_open(fd));

        {
                OwnedDir owned{opendir("/")};
                ASSERT_TRUE(owned);
                fd = dirfd(owned.get());
        }
        EXPECT_FALSE(fd_is_open(fd));
}

TEST(CloseDeathTest, SafeClosedirOfAClosedDescriptor) {
        // Everything happens inside the dying process: the descriptor is closed behind the stream,
        // so closedir() fails with EBADF, the one error that counts as a programming mistake here.
        EXPECT_DEATH(
                {
                        DIR *bad = opendir("/");
                        close(dirfd(bad));
                        safe_closedir(bad);
                },
                assertion_failed("closedir(d) >= 0 || errno != EBADF"));
}

// The descriptors of a received message are closed; other control messages are left alone.
TEST(Close, CmsgCloseAllClosesReceivedDescriptors) {
        int sv[2];
        // Datagrams keep message boundaries, so one recvmsg() gets exactly the message sent, with
        // its control data.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        OwnedFd a{sv[0]}, b{sv[1]};
        int one = 1;
        // Asks the kernel to attach the sender's credentials to what this socket receives. That
        // provides the second kind of control message, which holds no descriptors.
        ASSERT_EQ(setsockopt(b.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);

        OwnedFd x{open_null()}, y{open_null()};
        int sent[2] = {x.get(), y.get()};
        // The buffer is accessed as cmsghdr structures, so it needs their alignment. CMSG_SPACE
        // counts the header and the padding behind the data.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(sent))] = {};
        // One byte of ordinary data goes along to carry the control message.
        char byte = 'x';
        struct iovec iov = {&byte, 1};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        // CMSG_FIRSTHDR() looks at this length to decide whether a header fits, so it is set
        // before the macro is used.
        mh.msg_controllen = sizeof(control);
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes: the length field
        // covers the header and the data only.
        c->cmsg_len = CMSG_LEN(sizeof(sent));
        memcpy(CMSG_DATA(c), sent, sizeof(sent));
        ASSERT_EQ(sendmsg(a.get(), &mh, 0), 1) << strerror(errno);

        // Room for the descriptors and the sender's credentials, which come first or last.
        alignas(struct cmsghdr) char rcontrol[CMSG_SPACE(sizeof(sent)) + CMSG_SPACE(sizeof(struct ucred))] = {};
        struct msghdr rh = {};
        rh.msg_iov = &iov;
        rh.msg_iovlen = 1;
        rh.msg_control = rcontrol;
        rh.msg_controllen = sizeof(rcontrol);
        // The received descriptors are new numbers in this process, here with close-on-exec set.
        ASSERT_EQ(recvmsg(b.get(), &rh, MSG_CMSG_CLOEXEC), 1) << strerror(errno);
        // A truncated control message could have lost descriptors, and the checks below would then
        // prove little.
        ASSERT_FALSE(rh.msg_flags & MSG_CTRUNC);

        std::vector<int> received;
        bool saw_credentials = false;
        for (c = CMSG_FIRSTHDR(&rh); c; c = CMSG_NXTHDR(&rh, c)) {
                if (c->cmsg_type == SCM_CREDENTIALS)
                        saw_credentials = true;
                if (c->cmsg_type != SCM_RIGHTS)
                        continue;
                int got[2];
                // Copied out byte by byte, so nothing is assumed about the alignment of the data
                // for int.
                memcpy(got, CMSG_DATA(c), sizeof(got));
                received.assign(got, got + 2);
        }
        // Makes sure that a message without descriptors really was among those handed to
        // cmsg_close_all().
        ASSERT_TRUE(saw_credentials);
        ASSERT_EQ(received.size(), 2u);
        for (int fd : received)
                ASSERT_TRUE(fd_is_open(fd));

        // Takes the message header and finds the descriptors in its control data. The numbers
        // collected above serve only to check the outcome.
        cmsg_close_all(&rh);
        for (int fd : received)
                EXPECT_FALSE(fd_is_open(fd));
        // The sender's own descriptor refers to the same open file but is a separate number, so it
        // must survive.
        EXPECT_TRUE(fd_is_open(x.get()));
}

TEST(CloseDeathTest, CmsgCloseAllWithoutMessage) {
        EXPECT_DEATH(cmsg_close_all(nullptr), assertion_failed("mh"));
}

// The kernel attaches the sender's pidfd to what a socket with SO_PASSPIDFD receives.
TEST(Close, CmsgCloseAllClosesAReceivedPidfd) {
        constexpr int so_passpidfd = 76; // the generic socket option number; older headers lack the name
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        OwnedFd a{sv[0]}, b{sv[1]};
        int one = 1;
        // A kernel without this option makes the test skip, not fail.
        if (setsockopt(b.get(), SOL_SOCKET, so_passpidfd, &one, sizeof(one)) < 0)
                GTEST_SKIP() << "SO_PASSPIDFD: " << strerror(errno);
        ASSERT_EQ(send(a.get(), "x", 1, 0), 1);

        char byte;
        struct iovec iov = {&byte, 1};
        // Holds exactly one int, which is all that is expected, since neither credentials nor
        // ordinary descriptors are sent.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        ASSERT_EQ(recvmsg(b.get(), &mh, MSG_CMSG_CLOEXEC), 1);
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        ASSERT_TRUE(c);
        // Checks that the data is a single int before it is copied out as the descriptor.
        ASSERT_EQ(c->cmsg_len, CMSG_LEN(sizeof(int)));
        int pidfd;
        memcpy(&pidfd, CMSG_DATA(c), sizeof(pidfd));
        ASSERT_TRUE(fd_is_open(pidfd));

        // The pidfd arrives under another message type than passed descriptors do, so closing only
        // SCM_RIGHTS would leave it open.
        cmsg_close_all(&mh);
        EXPECT_FALSE(fd_is_open(pidfd));
}

// Which descriptors are open between 0 and the descriptor limit.
std::set<int> open_descriptors() {
        // Probes each number below the soft limit, so callers keep that limit low. A descriptor
        // above a limit that was lowered later isn't seen. If the limit can't be read, the set is
        // empty.
        std::set<int> open;
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
                return open;
        for (int fd = 0; fd < (int) rl.rlim_cur; fd++)
                if (fd_is_open(fd))
                        open.insert(fd);
        return open;
}

std::string describe(const std::set<int> &fds) {
        std::string s = "{";
        for (int fd : fds)
                s += " " + std::to_string(fd);
        return s + " }";
}

// `keep` is passed on exactly as written, unsorted, repeated or negative.
struct CloseAllCase {
        const char *name;
        std::vector<int> keep;
};

std::vector<CloseAllCase> close_all_cases() {
        // Entries that are negative, repeated or within 0 to 2 must change nothing, and INT_MAX
        // probes the arithmetic at the end of the range, where adding 1 would overflow. "4 and 9"
        // leaves gaps before, between and after the kept ones, while 64 and 65 leave none between
        // them.
        std::vector<CloseAllCase> cases = {
                {"nothing kept", {}},
                {"5 kept", {5}},
                {"stdio entry", {1}},
                {"negative entry", {-EBADF}},
                {"3 kept", {3}},
                {"INT_MAX kept", {INT_MAX}},
                {"4 and 9", {4, 9}},
                {"unsorted, repeated and negative", {9, -1, 4, 4, 1}},
                {"neighbours and a far one", {1000, 3, 64, 65}},
        };
        // More kept descriptors than the sorted copy keeps on the stack.
        CloseAllCase many{"80 kept", {}};
        // Adds the odd numbers from 141 down to 3, seventy in all, in descending order so that
        // sorting is needed too. Of those that check_close_all() opens, 3, 5, 7, 9, 11, 63, 65 and
        // 141 are kept, while neighbours such as 4, 64 and 142 must go.
        for (int fd = 141; fd >= 3; fd -= 2)
                many.keep.push_back(fd);
        many.keep.push_back(-1);
        cases.push_back(many);
        return cases;
}

// Opens descriptors 3…11, a few around 64, 141, 142, 300, 1000 and the highest possible one, closes every descriptor in
// a forked process with `close` (after installing the faults), and checks that exactly 0, 1, 2 and the kept ones that
// were open stay open.
std::string check_close_all(std::initializer_list<SyscallFault> faults, int (*close)(const int[], size_t),
                            const CloseAllCase &c) {
        // Works in a forked process, because the call under test closes nearly everything and the
        // limit is lowered for good. An empty string means success.
        return vxtest::in_fork([&]() -> std::string {
                // The last resort walks every possible number: keep that bounded whatever the runner allows.
                struct rlimit rl = {4096, 4096};
                if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
                        return errno_text("setrlimit");
                if (std::string e = ensure_stdio(); !e.empty())
                        return e;
                // 4095 is the highest number that the limit of 4096 allows, so a loop ending one
                // too early would leave it open.
                for (int fd : {3, 4, 5, 6, 7, 8, 9, 10, 11, 63, 64, 65, 66, 141, 142, 300, 1000, 4095})
                        if (std::string e = place_new_file(fd); !e.empty())
                                return e;

                // Installed only after the descriptors are in place, so that the faults hit the
                // call under test and not the preparation.
                if (faults.size() > 0)
                        if (int r = install_seccomp_faults(faults); r < 0)
                                return "install_seccomp_faults: " + std::to_string(r);

                // Taken before the call, so kept numbers that aren't open, such as INT_MAX or
                // negative ones, are not expected afterwards.
                std::set<int> before = open_descriptors(), expected = {0, 1, 2};
                for (int fd : c.keep)
                        if (before.count(fd))
                                expected.insert(fd);

                int r = close(c.keep.data(), c.keep.size());
                // Recorded before anything else runs, so descriptors that the function opened for
                // its own use and left behind would show as well.
                std::set<int> after = open_descriptors();
                if (r != 0)
                        return std::string(c.name) + ": returned " + std::to_string(r);
                // Comparing whole sets catches both a descriptor closed by mistake and one left
                // open.
                if (after != expected)
                        return std::string(c.name) + ": open " + describe(after) + ", expected " + describe(expected);
                return "";
        });
}

const SyscallFault close_range_refused = {SYS_close_range, EPERM};

// No fault is installed, so close_range() works as the kernel provides it. Both variants must
// agree on every kept set.
TEST(CloseAllFds, KeptSetsWithCloseRange) {
        for (const CloseAllCase &c : close_all_cases()) {
                EXPECT_EQ(check_close_all({}, close_all_fds, c), "");
                EXPECT_EQ(check_close_all({}, close_all_fds_without_malloc, c), "");
        }
}

TEST(CloseAllFds, KeptSetsThroughProcWhenCloseRangeIsRefused) {
        // A system call filter may answer EPERM where an older kernel answers ENOSYS. Both have to
        // lead to the fallback.
        for (int error : {EPERM, ENOSYS})
                for (const CloseAllCase &c : close_all_cases())
                        EXPECT_EQ(check_close_all({{SYS_close_range, error}}, close_all_fds, c), "") << strerror(error);
}

// Without close_range and /proc only trying every possible number is left.
TEST(CloseAllFds, KeptSetsByTryingEveryNumberWithoutProc) {
        // The sandbox has a mount namespace of its own, so removing /proc there doesn't affect the
        // host.
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(unmount_proc());
                for (const CloseAllCase &c : close_all_cases()) {
                        EXPECT_EQ(check_close_all({close_range_refused}, close_all_fds, c), "");
                        EXPECT_EQ(check_close_all({close_range_refused}, close_all_fds_without_malloc, c), "");
                }
        }));
}

// Without allocating, close_range() serves at most one kept descriptor; more go the long way even with /proc.
TEST(CloseAllFds, WithoutMallocFallsBackToTryingEveryNumber) {
        // /proc stays mounted here, unlike in the test before, yet the result must be the same.
        for (const CloseAllCase &c : close_all_cases())
                EXPECT_EQ(check_close_all({close_range_refused}, close_all_fds_without_malloc, c), "");
}

// Once refused, close_range() is never tried again: here a second try would fail with EIO.
TEST(CloseAllFds, RefusedCloseRangeIsNotRetried) {
        // The last three values restrict the fault to calls whose argument 0, compared under the
        // full mask, equals 3. A close_range() starting at 3 is thus refused with EPERM, and one
        // starting elsewhere fails with EIO.
        const SyscallFault first_refused = {SYS_close_range, EPERM, 0, ~UINT64_C(0), 3},
                           others_fail = {SYS_close_range, EIO};
        // With 3 and 6 kept, the first range to close is 4 to 5. It doesn't start at 3, so it
        // meets EIO.
        CloseAllCase gap{"3 and 6", {3, 6}};
        // Shows first that the faults work as intended: in a new process this call does try
        // close_range() and returns -EIO, which is -5.
        EXPECT_EQ(check_close_all({first_refused, others_fail}, close_all_fds, gap), "3 and 6: returned -5");

        EXPECT_EQ(vxtest::in_fork([&]() -> std::string {
                          // Both calls must happen in one process, since the memory of the refusal
                          // lasts only as long as the process does.
                          if (install_seccomp_faults({first_refused, others_fail}) < 0)
                                  return "install_seccomp_faults";
                          int keep_none[1] = {-1};
                          // With nothing kept the range starts at 3 and is refused with EPERM. The
                          // fallback completes the call, and the refusal is remembered.
                          if (int r = close_all_fds(keep_none, 0); r != 0)
                                  return "first call: " + std::to_string(r);
                          // The first call closed everything above 2, so the gap needs new
                          // descriptors to make the second call meaningful.
                          if (place_new_file(4) != "" || place_new_file(5) != "")
                                  return "can't open 4 and 5";
                          // Another attempt at close_range() would return -EIO here, as it did in
                          // the fresh process above, so 0 means that none was made.
                          if (int r = close_all_fds(gap.keep.data(), gap.keep.size()); r != 0)
                                  return "second call: " + std::to_string(r);
                          if (fd_is_open(4) || fd_is_open(5))
                                  return "4 or 5 left open";
                          return "";
                  }),
                  "");
}

TEST(CloseAllFds, OtherCloseRangeErrorsAreReturned) {
        // EIO doesn't say that the call is unavailable, so it must reach the caller and not be
        // hidden by a fallback.
        for (const CloseAllCase &c : close_all_cases())
                EXPECT_EQ(check_close_all({{SYS_close_range, EIO}}, close_all_fds, c),
                          std::string(c.name) + ": returned -5");
}

TEST(GetMaxFd, FromTheLargerLimit) {
        // The result is the highest possible number: the larger of the two limits, but at least
        // 1024, minus 1. Limits of 512 and 800 give 1023 through that minimum, 1025 and 4096 give
        // 4095.
        struct {
                rlim_t soft, hard;
                int max_fd;
        } cases[] = {
                {512, 800, 1023}, {800, 800, 1023}, {1024, 1024, 1023}, {1025, 4096, 4095}, {2000, 5000, 4999},
        };
        // Each case gets its own child, because an unprivileged process can't raise a hard limit
        // again once it is lowered.
        for (auto c : cases)
                run_in_child([&] {
                        struct rlimit rl = {c.soft, c.hard};
                        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0) << strerror(errno);
                        EXPECT_EQ(get_max_fd(), c.max_fd) << c.soft << "/" << c.hard;
                });
}

TEST(ReadNrOpen, TheKernelsCeiling) {
        // Reads the same file by other means, so the expected value follows whatever the running
        // kernel has configured.
        std::ifstream f("/proc/sys/fs/nr_open");
        int expected = 0;
        ASSERT_TRUE(f >> expected);
        EXPECT_EQ(read_nr_open(), expected);
}

// In a mount namespace of its own the calling child sees content as /proc/sys/fs/nr_open, or no
// /proc at all for NULL.
void fake_nr_open(const char *content) {
        // A new mount namespace can still pass mounts on to the host while they are shared, so the
        // whole tree is made private before anything is changed. Exit statuses 2 to 4 mean that
        // the preparation failed, as opposed to 1 from the probe.
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                _exit(2);
        if (!content) {
                // Removes one mount after another until none is left at /proc.
                while (umount2("/proc", MNT_DETACH) == 0)
                        ;
                return;
        }
        // Covers /tmp inside this namespace, so the file written next never reaches the host's
        // directory and disappears with the child.
        if (mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) < 0)
                _exit(3);
        vxtest::write_file("/tmp/nr_open", content);
        // A bind mount of one file over another replaces the content that readers see without
        // writing to the kernel's setting.
        if (mount("/tmp/nr_open", "/proc/sys/fs/nr_open", nullptr, MS_BIND, nullptr) < 0)
                _exit(4);
}

TEST(ReadNrOpenDeathTest, FallsBackWithADebugMessage) {
        // Runs in the child of EXPECT_EXIT, which compares standard error with the pattern. The
        // log is therefore sent to the console at debug level before the file is replaced.
        auto probe = [](const char *content) {
                log_set_target(LOG_TARGET_CONSOLE);
                log_set_max_level(LOG_DEBUG);
                log_open();
                fake_nr_open(content);
                // In both cases the fallback must be 1048576, reported as status 0.
                _exit(read_nr_open() == 1024 * 1024 ? 0 : 1);
        };
        // The line end is gone from the value quoted in the message.
        EXPECT_EXIT(probe("many\n"), ::testing::ExitedWithCode(0),
                    "Failed to parse /proc/sys/fs/nr_open value 'many', ignoring: Invalid argument");
        EXPECT_EXIT(probe(nullptr), ::testing::ExitedWithCode(0),
                    "Failed to read /proc/sys/fs/nr_open, ignoring: No such file or directory");
}

TEST(PackFds, Permutations) {
        // The arrays hold descriptors in no particular order, and element i must end up as i + 3.
        // {4, 3} is the smallest exchange: each one's target is occupied by the other, so neither
        // can move directly. {5, 4, 3} adds an element that is already in place, and {0, 5} one
        // that has to leave the stdio range.
        std::vector<std::vector<int>> cases = {
                {},     {3},       {10},           {3, 4, 5},          {7, 3, 4}, {5, 4, 3}, {4, 3}, {6, 5, 10, 3},
                {0, 5}, {2, 1, 0}, {20, 30, 3, 4}, {4, 5, 6, 7, 8, 3}, {100, 99}, {1, 3},
        };
        for (const auto &c : cases)
                EXPECT_EQ(vxtest::in_fork([&]() -> std::string {
                                  if (std::string e = ensure_stdio(); !e.empty())
                                          return e;
                                  // Only the array's descriptors may be open from 3 up.
                                  if (close_range(3, UINT_MAX, 0) < 0)
                                          return errno_text("close_range");
                                  // 0, 1 and 2 are open already, so only higher numbers get a new
                                  // file.
                                  for (int fd : c)
                                          if (fd > 2)
                                                  if (std::string e = place_new_file(fd); !e.empty())
                                                          return e;
                                  // pack_fds() rewrites its array, so it works on a copy and the
                                  // case stays available for the checks.
                                  std::vector<int> fds = c;
                                  std::vector<Identity> ids;
                                  // Taken before the move, in array order, so that entry i can be
                                  // compared with number i + 3 afterwards.
                                  for (int fd : fds)
                                          ids.push_back(identity(fd));

                                  if (int r = pack_fds(fds.data(), fds.size()); r < 0)
                                          return "pack_fds: " + std::to_string(r);

                                  // Starts with the standard descriptors that were not in the
                                  // array. One that was passed in has been moved away, so its old
                                  // number must be closed.
                                  std::set<int> expected;
                                  for (int fd : {0, 1, 2})
                                          if (std::find(c.begin(), c.end(), fd) == c.end())
                                                  expected.insert(fd);
                                  for (size_t i = 0; i < fds.size(); i++) {
                                          int want = (int) i + 3;
                                          if (fds[i] != want)
                                                  return "element " + std::to_string(i) + " is " +
                                                         std::to_string(fds[i]);
                                          // The right number alone isn't enough: it must still
                                          // refer to the file that this element had before.
                                          if (identity(want) != ids[i])
                                                  return std::to_string(want) + " refers to another file";
                                          expected.insert(want);
                                  }
                                  // Finds temporary duplicates left behind, which the checks on
                                  // each element would miss.
                                  std::set<int> open = open_descriptors();
                                  if (open != expected)
                                          return "open " + describe(open) + ", expected " + describe(expected);
                                  return "";
                          }),
                          "")
                        << describe(std::set<int>(c.begin(), c.end()));
}

// A descriptor that is not in the array holds a target: renumbering could never finish.
TEST(PackFdsDeathTest, ForeignDescriptorInTheWayAborts) {
        // The array holds only 4, whose target is 3, but 3 is occupied by a file that the array
        // doesn't know. The function must abort and not overwrite it.
        EXPECT_DEATH(
                {
                        close_range(3, UINT_MAX, 0);
                        place_new_file(3);
                        place_new_file(4);
                        int fds[1] = {4};
                        pack_fds(fds, 1);
                },
                assertion_failed("fd_in_set(target, fds, n_fds)"));
}

struct RearrangeCase {
        // Negative means /dev/null. The same descriptor may be given more than once.
        int in, out, err;
};

// 0, 1, 2, 5 and 6 each on a file of their own, all close-on-exec; afterwards 0, 1 and 2 must be the files that
// stood at the arguments (or /dev/null, opened as narrowly as the negative arguments allow), without
// close-on-exec, with the passed descriptors above 2 closed and 5 or 6 untouched when not passed.
std::string check_rearrange(RearrangeCase c) {
        std::string label =
                "(" + std::to_string(c.in) + ", " + std::to_string(c.out) + ", " + std::to_string(c.err) + "): ";
        // Learned before the descriptors are replaced. The block closes the helper descriptor
        // again, so it doesn't show up in the final set.
        Identity null_id;
        {
                OwnedFd null{open_null()};
                null_id = identity(null.get());
        }
        if (close_range(3, UINT_MAX, 0) < 0)
                return errno_text("close_range");
        // Indexed by descriptor number up to 6. Entries 3 and 4 stay zero, since those numbers are
        // left free.
        Identity before[7];
        // Distinct files make any mix-up of source and target visible.
        for (int fd : {0, 1, 2, 5, 6}) {
                if (std::string e = place_new_file(fd); !e.empty())
                        return e;
                // Set on purpose, because place_new_file() doesn't do it. The check below for a
                // cleared flag would otherwise pass without anything being cleared.
                if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
                        return errno_text("F_SETFD");
                before[fd] = identity(fd);
        }

        if (int r = rearrange_stdio(c.in, c.out, c.err); r < 0)
                return label + "returned " + std::to_string(r);

        const int args[3] = {c.in, c.out, c.err};
        // Output and error are treated as one group, as both are written to. (-1, 5, 6) needs
        // /dev/null read-only, (5, -1, 6) write-only, and (-1, 2, -1) read-write, because one mode
        // serves all the places it is used in.
        bool in_null = c.in < 0, out_null = c.out < 0 || c.err < 0;
        int null_mode = in_null && out_null ? O_RDWR : in_null ? O_RDONLY : O_WRONLY;
        for (int i = 0; i < 3; i++) {
                // Looks up the file that stood at the argument's number before the call, since by
                // now that number may refer to something else.
                Identity want = args[i] < 0 ? null_id : before[args[i]];
                if (identity(i) != want)
                        return label + std::to_string(i) + " is not the expected file";
                // Close-on-exec is the only descriptor flag looked for, so the whole value must be
                // 0. The three have to survive an exec.
                if (fcntl(i, F_GETFD) != 0)
                        return label + std::to_string(i) + " is close-on-exec";
                if (args[i] < 0 && (fcntl(i, F_GETFL) & O_ACCMODE) != null_mode)
                        return label + "/dev/null opened with the wrong access mode";
        }

        std::set<int> expected = {0, 1, 2};
        // A passed 5 or 6 is consumed by the call. One that wasn't passed has nothing to do with
        // it and must stay open.
        for (int fd : {5, 6})
                if (std::find(args, args + 3, fd) == args + 3)
                        expected.insert(fd);
        std::set<int> open = open_descriptors();
        if (open != expected)
                return label + "open " + describe(open) + ", expected " + describe(expected);
        return "";
}

TEST(RearrangeStdio, Permutations) {
        // (1, 0, 2) swaps two targets and (2, 0, 1) rotates all three, so copying in simple order
        // would overwrite a source before it is used. (5, 5, 5) and (1, 1, 1) use one source for
        // everything, so it may be closed only after the last copy.
        RearrangeCase cases[] = {
                {0, 1, 2}, {-EBADF, 5, 5}, {1, 0, 2}, {-1, -1, -1}, {5, -1, 6}, {5, 6, -1}, {-1, 5, 6},  {2, 2, 0},
                {5, 6, 1}, {-1, 1, 0},     {2, 0, 1}, {5, 5, 5},    {0, 0, 0},  {6, 5, 2},  {-1, 2, -1}, {1, 1, 1},
        };
        for (RearrangeCase c : cases)
                EXPECT_EQ(vxtest::in_fork([&] { return check_rearrange(c); }), "");
}

// The passed descriptors are gone after a failure too, and nothing was installed.
TEST(RearrangeStdio, FailureStillClosesThePassedDescriptors) {
        EXPECT_EQ(vxtest::in_fork([]() -> std::string {
                          if (std::string e = ensure_stdio(); !e.empty())
                                  return e;
                          if (close_range(3, UINT_MAX, 0) < 0)
                                  return errno_text("close_range");
                          // Recorded while the three are intact, to show later that none of them
                          // was replaced.
                          Identity before[3] = {identity(0), identity(1), identity(2)};
                          if (place_new_file(5) != "" || place_new_file(6) != "")
                                  return "can't open 5 and 6";
                          // The missing input needs /dev/null, and refusing openat() makes that
                          // step fail. The fault comes last so that the preparation can still open
                          // files.
                          if (install_seccomp_faults({{SYS_openat, EACCES}}) < 0)
                                  return "install_seccomp_faults";

                          if (int r = rearrange_stdio(-EBADF, 5, 6); r != -EACCES)
                                  return "returned " + std::to_string(r);
                          for (int i = 0; i < 3; i++)
                                  if (identity(i) != before[i])
                                          return std::to_string(i) + " was changed";
                          // 5 and 6 are consumed on failure too, so a caller must not close them
                          // again.
                          if (std::set<int> open = open_descriptors(); open != std::set<int>{0, 1, 2})
                                  return "open " + describe(open);
                          return "";
                  }),
                  "");
}

TEST(MoveFd, Table) {
        run_in_child([] {
                OwnedFd a{open_null(O_CLOEXEC)};
                // Finds a free number from 100 upwards by duplicating and closing at once. The
                // child keeps other activity from taking it meanwhile.
                int target = fcntl(a.get(), F_DUPFD_CLOEXEC, 100);
                ASSERT_GE(target, 100);
                close(target);

                // A negative cloexec takes the source's flag.
                int from = a.release();
                // Remembered to prove that the target refers to the same file and wasn't merely
                // opened.
                Identity id = identity(from);
                EXPECT_EQ(move_fd(from, target, -1), target);
                EXPECT_FALSE(fd_is_open(from));
                EXPECT_EQ(identity(target), id);
                EXPECT_EQ(fcntl(target, F_GETFD), FD_CLOEXEC);

                // Moving onto itself only changes the flag when asked.
                EXPECT_EQ(move_fd(target, target, -1), target);
                EXPECT_EQ(fcntl(target, F_GETFD), FD_CLOEXEC);
                // The third argument works in three ways: negative keeps the flag, false clears it
                // and true sets it.
                EXPECT_EQ(move_fd(target, target, false), target);
                EXPECT_EQ(fcntl(target, F_GETFD), 0);

                int other = open_null(O_CLOEXEC);
                // The target is open this time. Its old file is replaced and the source is closed.
                EXPECT_EQ(move_fd(target, other, false), other);
                EXPECT_EQ(fcntl(other, F_GETFD), 0);
                EXPECT_FALSE(fd_is_open(target));

                EXPECT_EQ(move_fd(-EBADF, other, -1), -EBADF);
                // A negative target is refused as well, and the source must stay open, as the
                // later check on `other` requires.
                EXPECT_EQ(move_fd(other, -1, -1), -EBADF);
                // A closed source fails and leaves everything as it was.
                EXPECT_EQ(move_fd(target, other, true), -EBADF);
                EXPECT_EQ(move_fd(target, other, -1), -EBADF);
                EXPECT_EQ(move_fd(target, target, true), -EBADF);
                // An open target survives a failed move, since the source turns out to be closed
                // before anything is replaced.
                EXPECT_TRUE(fd_is_open(other));
                safe_close(other);
        });
}

TEST(Flags, NonblockAndCloexec) {
        int p[2];
        ASSERT_EQ(pipe2(p, 0), 0);
        OwnedFd r{p[0]}, w{p[1]};

        // The result says whether something changed: 0 when the flag already had the wanted value,
        // 1 when it was switched.
        EXPECT_EQ(fd_nonblock(r.get(), false), 0);
        EXPECT_EQ(fd_nonblock(r.get(), true), 1);
        EXPECT_TRUE(fcntl(r.get(), F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(fd_nonblock(r.get(), true), 0);
        EXPECT_EQ(fd_nonblock(r.get(), false), 1);
        EXPECT_FALSE(fcntl(r.get(), F_GETFL) & O_NONBLOCK);

        // In contrast to fd_nonblock(), the result is 0 whether or not the flag had to be changed.
        EXPECT_EQ(fd_cloexec(r.get(), true), 0);
        EXPECT_EQ(fcntl(r.get(), F_GETFD), FD_CLOEXEC);
        EXPECT_EQ(fd_cloexec(r.get(), true), 0);
        EXPECT_EQ(fd_cloexec(r.get(), false), 0);
        EXPECT_EQ(fcntl(r.get(), F_GETFD), 0);

        // A number that was valid a moment ago, for the error path of both functions.
        int closed = open_null();
        close(closed);
        EXPECT_EQ(fd_nonblock(closed, true), -EBADF);
        EXPECT_EQ(fd_cloexec(closed, true), -EBADF);

        // Every entry is tried; the first failure is returned.
        int many[4] = {r.get(), -EBADF, closed, w.get()};
        // The closed descriptor stands before the pipe's writing end, so the flag found on the
        // latter shows that the loop went on after the failure.
        EXPECT_EQ(fd_cloexec_many(many, 4, true), -EBADF);
        EXPECT_EQ(fcntl(r.get(), F_GETFD), FD_CLOEXEC);
        EXPECT_EQ(fcntl(w.get(), F_GETFD), FD_CLOEXEC);
        // Only the first two entries are passed. The result 0 shows that a negative entry is
        // skipped, so the error above came from the closed one.
        EXPECT_EQ(fd_cloexec_many(many, 2, false), 0);
        EXPECT_EQ(fcntl(r.get(), F_GETFD), 0);
        EXPECT_EQ(fd_cloexec_many(nullptr, 0, false), 0);
}

TEST(FlagsDeathTest, NegativeDescriptor) {
        EXPECT_DEATH(fd_nonblock(-1, true), assertion_failed("fd >= 0"));
}

TEST(Flags, StdioDisableNonblockTriesAllThree) {
        EXPECT_EQ(vxtest::in_fork([]() -> std::string {
                          if (std::string e = ensure_stdio(); !e.empty())
                                  return e;
                          int p[2];
                          // Both pipe ends start out non-blocking and take the places of standard
                          // input and error.
                          if (pipe2(p, O_NONBLOCK) < 0 || dup2(p[0], 0) < 0 || dup2(p[1], 2) < 0)
                                  return errno_text("pipe");
                          // Puts the failure in the middle, so that 2 is reached only if the
                          // function goes on after an error.
                          close(1);
                          if (int r = stdio_disable_nonblock(); r != -EBADF)
                                  return "returned " + std::to_string(r);
                          if ((fcntl(0, F_GETFL) & O_NONBLOCK) || (fcntl(2, F_GETFL) & O_NONBLOCK))
                                  return "O_NONBLOCK left set";
                          // With all three open again, the same call must succeed.
                          if (dup2(p[1], 1) < 0)
                                  return errno_text("dup2");
                          if (int r = stdio_disable_nonblock(); r != 0)
                                  return "returned " + std::to_string(r);
                          return "";
                  }),
                  "");
}

TEST(Flags, OpathAndValidate) {
        // An O_PATH descriptor only names a file and can't be read from, but it is still a valid
        // descriptor, as the checks of fd_validate() require.
        OwnedFd path{open("/", O_PATH | O_CLOEXEC)}, real{open_null()};
        ASSERT_TRUE(path);
        EXPECT_EQ(fd_is_opath(path.get()), 1);
        EXPECT_EQ(fd_is_opath(real.get()), 0);

        EXPECT_EQ(fd_validate(real.get()), 0);
        EXPECT_EQ(fd_validate(path.get()), 0);
        EXPECT_EQ(fd_validate(-EBADF), -EBADF);
        EXPECT_EQ(fd_validate(-1), -EBADF);
        int closed = open_null();
        close(closed);
        EXPECT_EQ(fd_validate(closed), -EBADF);
        // A closed descriptor gives an error, not 0, so callers must not treat the result as a
        // plain boolean.
        EXPECT_EQ(fd_is_opath(closed), -EBADF);
}

// The kernel reports its large-file bit for every descriptor of a 64-bit process, a bit that differs between
// architectures; a plain descriptor from another process must pass.
TEST(Flags, VerifySafeFlags) {
        ScratchFile file;

        // `extra` lists flags that are accepted in addition to the access mode. The result is the
        // flags found, or -EREMOTEIO if one is not accepted. O_NOFOLLOW is tolerated but left out
        // of the result, so O_RDWR | O_NOFOLLOW reads O_RDWR, and O_APPEND is refused while only
        // O_NONBLOCK is allowed.
        struct {
                int flags, extra, result;
        } cases[] = {
                {O_RDONLY, 0, O_RDONLY},
                {O_WRONLY, 0, O_WRONLY},
                {O_RDWR | O_NOFOLLOW, 0, O_RDWR},
                {O_RDONLY | O_NONBLOCK, 0, -EREMOTEIO},
                {O_RDONLY | O_NONBLOCK, O_NONBLOCK, O_RDONLY | O_NONBLOCK},
                {O_WRONLY | O_APPEND, O_NONBLOCK, -EREMOTEIO},
                {O_WRONLY | O_APPEND, O_APPEND | O_NONBLOCK, O_WRONLY | O_APPEND},
                {O_PATH, 0, -EREMOTEIO},
        };
        for (auto c : cases) {
                OwnedFd fd{open(file.path.c_str(), c.flags | O_CLOEXEC)};
                ASSERT_TRUE(fd) << strerror(errno);
                // Checks the premise on 64-bit systems: the kernel must report a bit besides the
                // requested ones, or the comparison below wouldn't show that it is tolerated.
                if (sizeof(long) == 8 && !(c.flags & O_PATH)) {
                        ASSERT_NE(fcntl(fd.get(), F_GETFL) & ~(O_ACCMODE | c.flags), 0)
                                << "the kernel reports no large-file bit";
                }
                EXPECT_EQ(fd_verify_safe_flags_full(fd.get(), c.extra), c.result) << std::oct << c.flags;
        }
        // The short form allows nothing extra. The scratch file was opened for reading and writing
        // by mkostemp().
        EXPECT_EQ(fd_verify_safe_flags(file.fd.get()), O_RDWR);

        int closed = open_null();
        close(closed);
        EXPECT_EQ(fd_verify_safe_flags(closed), -EBADF);
}

TEST(Flags, AccmodeToString) {
        // Only the access mode bits count, so other flags may be set. O_ACCMODE is the mask itself
        // and no mode of its own, hence NULL.
        EXPECT_STREQ(accmode_to_string(O_RDONLY), "ro");
        EXPECT_STREQ(accmode_to_string(O_WRONLY | O_APPEND), "wo");
        EXPECT_STREQ(accmode_to_string(O_RDWR | O_CLOEXEC), "rw");
        EXPECT_EQ(accmode_to_string(O_ACCMODE), nullptr);
}

TEST(Flags, FdnameIsValid) {
        // Printable ASCII except the colon is allowed, up to 255 characters. An empty name is
        // valid, a null one isn't. The last bad example is text outside ASCII, and 0x1f and 0x7f
        // are control characters right next to the printable range.
        EXPECT_FALSE(fdname_is_valid(nullptr));
        EXPECT_TRUE(fdname_is_valid(""));
        EXPECT_TRUE(fdname_is_valid("stored socket ~!@#$%^&*()_+{}|\"<>?"));
        EXPECT_TRUE(fdname_is_valid(std::string(255, 'x').c_str()));
        EXPECT_FALSE(fdname_is_valid(std::string(256, 'x').c_str()));
        for (const char *bad : {"a:b", ":", "tab\there", "new\nline", "\x7f", "\x1f", "caf\xc3\xa9"})
                EXPECT_FALSE(fdname_is_valid(bad)) << bad;
}

TEST(Flags, GetDiskseq) {
        vxtest::Poisoned<uint64_t> seq;
        OwnedFd null{open_null()};
        // /dev/null is a character device and has no disk sequence number, which differs from a
        // closed descriptor in its error. Neither may write the output, so one check at the end
        // covers both.
        EXPECT_EQ(fd_get_diskseq(null.get(), seq.put()), -EOPNOTSUPP);
        int closed = open_null();
        close(closed);
        EXPECT_EQ(fd_get_diskseq(closed, seq.put()), -EBADF);
        EXPECT_TRUE(seq.untouched());
}

TEST(FlagsDeathTest, DiskseqWithoutOutput) {
        OwnedFd null{open_null()};
        EXPECT_DEATH(fd_get_diskseq(null.get(), nullptr), assertion_failed("ret"));
}

TEST(ProcPath, Formatting) {
        char buf[PROC_PID_FD_PATH_MAX];
        // The longest path below has 6 + 10 + 4 + 10 = 30 characters and a terminator, which fits
        // into 34. With "self" in place of the pid it has 24 and a terminator, which fits into 26.
        static_assert(PROC_PID_FD_PATH_MAX == 34 && PROC_FD_PATH_MAX == 26);
        EXPECT_STREQ(format_proc_pid_fd_path(buf, 1, 7), "/proc/1/fd/7");
        EXPECT_EQ(format_proc_pid_fd_path(buf, INT_MAX, INT_MAX), buf);
        EXPECT_STREQ(buf, "/proc/2147483647/fd/2147483647");
        // Pid 0 stands for the calling process and is written out as its real number.
        EXPECT_STREQ(format_proc_pid_fd_path(buf, 0, 0), ("/proc/" + std::to_string(getpid()) + "/fd/0").c_str());
        EXPECT_STREQ(format_proc_fd_path(INT_MAX), "/proc/self/fd/2147483647");
}

TEST(ProcPathDeathTest, NegativePid) {
        char buf[PROC_PID_FD_PATH_MAX];
        EXPECT_DEATH(format_proc_pid_fd_path(buf, -1, 0), assertion_failed("pid >= 0"));
}

TEST(FdReopen, NewOpenFileDescription) {
        ScratchFile f;
        // Status flags belong to the open file description. Setting one here shows below that the
        // reopened descriptor got a new description and not a share in this one.
        ASSERT_EQ(fcntl(f.fd.get(), F_SETFL, O_NONBLOCK), 0);

        OwnedFd r{fd_reopen(f.fd.get(), O_RDONLY | O_CLOEXEC)};
        // On failure the owner holds a negative errno value, from which the message is made.
        ASSERT_TRUE(r) << strerror(-r.get());
        EXPECT_EQ(identity(r.get()), identity(f.fd.get()));
        // The original stands at offset 10 after writing, so 0 again means a separate description.
        EXPECT_EQ(lseek(r.get(), 0, SEEK_CUR), 0);
        EXPECT_EQ(fcntl(r.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
        EXPECT_EQ(fcntl(r.get(), F_GETFD), FD_CLOEXEC);

        // An O_PATH descriptor becomes a real one; one of a symlink only as O_PATH.
        OwnedFd path{open(f.path.c_str(), O_PATH | O_CLOEXEC)};
        OwnedFd real{fd_reopen(path.get(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(real);
        char c;
        // Reading would fail on the O_PATH descriptor itself, so this proves that a real one came
        // back.
        EXPECT_EQ(read(real.get(), &c, 1), 1);
        EXPECT_EQ(c, '0');

        std::string link = f.path + ".link";
        ASSERT_EQ(symlink(f.path.c_str(), link.c_str()), 0);
        // Removes the link at the end of the scope, also when an assertion leaves the test early.
        ScopeGuard unlink_link{[&] { unlink(link.c_str()); }};
        // The two flags together open the link itself and not the file it points to.
        OwnedFd link_fd{open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        ASSERT_TRUE(link_fd);
        EXPECT_EQ(fd_reopen(link_fd.get(), O_RDONLY | O_CLOEXEC), -ELOOP);
        OwnedFd link_again{fd_reopen(link_fd.get(), O_PATH | O_CLOEXEC)};
        EXPECT_TRUE(link_again);
        // The link must still be the link after reopening, not the file behind it.
        EXPECT_EQ(identity(link_again.get()), identity(link_fd.get()));
}

TEST(FdReopen, DirectoriesAndTheWorkingDirectory) {
        OwnedFd tmp{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        OwnedFd dir{fd_reopen(tmp.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(dir) << strerror(-dir.get());
        EXPECT_EQ(identity(dir.get()), identity(tmp.get()));
        // The source was O_PATH; the new descriptor must be a full one.
        EXPECT_EQ(fd_is_opath(dir.get()), 0);

        // The special value for the working directory is accepted in place of a descriptor, and
        // compared here with what stat() says about ".".
        OwnedFd cwd{fd_reopen(AT_FDCWD, O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(cwd);
        struct stat st;
        ASSERT_EQ(stat(".", &st), 0);
        EXPECT_EQ(identity(cwd.get()), (Identity{st.st_dev, st.st_ino}));

        OwnedFd null{open_null()};
        // Asking for a directory must fail on a device and not drop the flag.
        EXPECT_EQ(fd_reopen(null.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), -ENOTDIR);
}

TEST(FdReopen, Errors) {
        OwnedFd null{open_null()};
        // O_NOFOLLOW would be meaningless through /proc: refused before looking.
        run_in_child([&] {
                // With this fault any attempt to open something would give -EIO, so -ELOOP shows
                // that the flag was refused first. The child keeps the filter out of the other
                // tests.
                ASSERT_EQ(install_seccomp_faults({{SYS_openat, EIO}}), 0);
                EXPECT_EQ(fd_reopen(null.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), -ELOOP);
        });

        int closed = open_null();
        close(closed);
        EXPECT_EQ(fd_reopen(closed, O_RDONLY | O_CLOEXEC), -EBADF);
        // Chooses the error for a missing entry below /proc/self/fd: as /proc is mounted here, the
        // descriptor must be the one at fault.
        EXPECT_EQ(proc_fd_enoent_errno(), -EBADF);
}

TEST(FdReopenDeathTest, CreateAndNegativeDescriptor) {
        OwnedFd null{open_null()};
        // Creating a file makes no sense for one that is already open, so O_CREAT aborts.
        EXPECT_DEATH(fd_reopen(null.get(), O_RDWR | O_CREAT), assertion_failed("!FLAGS_SET(flags, O_CREAT)"));
        EXPECT_DEATH(fd_reopen(-1, O_RDONLY), assertion_failed("fd >= 0 || fd == AT_FDCWD"));
}

TEST(FdReopen, WithoutProc) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                // Opened before /proc goes away, so the failures below come from the reopening
                // alone.
                OwnedFd null{open_null()}, tmp{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                int closed = open_null();
                close(closed);
                ASSERT_NO_FATAL_FAILURE(unmount_proc());

                // The same helper now blames the missing /proc, since nothing can be said about
                // the descriptor.
                EXPECT_EQ(proc_fd_enoent_errno(), -ENOSYS);
                // Even a closed descriptor gives -ENOSYS, as the two situations can't be told
                // apart this way.
                EXPECT_EQ(fd_reopen(closed, O_RDONLY | O_CLOEXEC), -ENOSYS);
                EXPECT_EQ(fd_reopen(null.get(), O_RDONLY | O_CLOEXEC), -ENOSYS);
                // Directories need no /proc.
                OwnedFd dir{fd_reopen(tmp.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                EXPECT_TRUE(dir) << strerror(-dir.get());
        }));
}

TEST(FdReopen, PropagateAppendAndPosition) {
        ScratchFile f;
        // Moves from 10 to 4, a position that neither a fresh open at 0 nor the end of the file
        // would give by chance.
        ASSERT_EQ(lseek(f.fd.get(), 4, SEEK_SET), 4);
        OwnedFd r{fd_reopen_propagate_append_and_position(f.fd.get(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(r) << strerror(-r.get());
        EXPECT_EQ(lseek(r.get(), 0, SEEK_CUR), 4);
        EXPECT_FALSE(fcntl(r.get(), F_GETFL) & O_APPEND);

        OwnedFd appending{open(f.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
        OwnedFd w{fd_reopen_propagate_append_and_position(appending.get(), O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(w);
        // The caller asked only for O_WRONLY, so the append flag was taken over from the source.
        EXPECT_TRUE(fcntl(w.get(), F_GETFL) & O_APPEND);
        EXPECT_EQ(lseek(w.get(), 0, SEEK_CUR), 0);

        // A pipe has no position to carry over.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd pr{p[0]}, pw{p[1]};
        // O_NONBLOCK keeps the open and the later read from waiting.
        OwnedFd again{fd_reopen_propagate_append_and_position(pr.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        ASSERT_TRUE(again) << strerror(-again.get());
        // The byte travels from the original writing end to the reopened reading end, so both
        // belong to the same pipe.
        EXPECT_EQ(write(pw.get(), "x", 1), 1);
        char c;
        EXPECT_EQ(read(again.get(), &c, 1), 1);
}

TEST(FdReopenDeathTest, PropagateAppendAndPositionFlags) {
        ScratchFile f;
        // Whether to append is read from the source descriptor, so the caller may not ask for it
        // as well.
        EXPECT_DEATH(fd_reopen_propagate_append_and_position(f.fd.get(), O_WRONLY | O_APPEND),
                     assertion_failed("!(flags & (O_APPEND|O_DIRECTORY))"));
}

TEST(FdReopen, Condition) {
        ScratchFile f;
        vxtest::Poisoned<int> same;
        // The third argument is a mask that selects the flags to compare. The file is already open
        // with O_RDWR and without O_PATH, so nothing is reopened, the same descriptor comes back,
        // and -EBADF in the output says that there is nothing new to close.
        EXPECT_EQ(fd_reopen_condition(f.fd.get(), O_RDWR | O_CLOEXEC, O_ACCMODE | O_PATH, same.put()), f.fd.get());
        EXPECT_EQ(same.get(), -EBADF);
        int ret;

        OwnedFd path{open(f.path.c_str(), O_PATH | O_CLOEXEC)};
        // O_PATH is set on the source but not requested, so the masked flags differ and a new
        // descriptor is opened.
        int r = fd_reopen_condition(path.get(), O_RDONLY | O_CLOEXEC, O_PATH, &ret);
        ASSERT_GE(r, 0) << strerror(-r);
        // Ownership comes through the output, not through the return value, which may be the
        // caller's own descriptor as in the first case.
        OwnedFd reopened{ret};
        EXPECT_EQ(r, ret);
        EXPECT_NE(r, path.get());
        EXPECT_EQ(fd_is_opath(r), 0);

        int closed = open_null();
        close(closed);
        vxtest::Poisoned<int> failed;
        // The flags of a closed descriptor can't be read, so the call fails before the output is
        // written.
        EXPECT_EQ(fd_reopen_condition(closed, O_RDONLY, O_ACCMODE, failed.put()), -EBADF);
        EXPECT_TRUE(failed.untouched());
}

TEST(FdReopenDeathTest, ConditionFlags) {
        ScratchFile f;
        int ret;
        EXPECT_DEATH(fd_reopen_condition(f.fd.get(), O_CREAT, O_ACCMODE, &ret),
                     assertion_failed("!FLAGS_SET(flags, O_CREAT)"));
}

// Describes what can be distinguished once certain system calls are refused, so that the same
// checks can run for each fallback.
struct SameFdStrategy {
        const char *name;
        std::vector<SyscallFault> faults;
        bool tells_open_files_apart; // separate opens with equal flags are told apart
        bool tells_devices;          // a duplicated device node is recognized
};

TEST(SameFd, DuplicatesAndSeparateOpensThroughEveryStrategy) {
        // Hits only fcntl() calls whose argument 1, the command, is the query. Other commands keep
        // working, which the duplicates made below rely on.
        const SyscallFault query_refused = {SYS_fcntl, EINVAL, 1, ~UINT64_C(0), F_DUPFD_QUERY};
        // Each row removes one more means than the first: without the query comes kcmp(), and
        // without that just the attributes of the two files are left. Those can't tell separate
        // opens with equal flags apart, and don't vouch for device nodes.
        SameFdStrategy strategies[] = {
                {"F_DUPFD_QUERY", {}, true, true},
                {"kcmp", {query_refused}, true, true},
                {"kcmp refused", {query_refused, {SYS_kcmp, EPERM}}, false, false},
                {"kcmp missing", {query_refused, {SYS_kcmp, ENOSYS}}, false, false},
        };
        ScratchFile f;
        for (const SameFdStrategy &s : strategies)
                run_in_child([&] {
                        // Installed one at a time; each filter adds to those already in force in
                        // the child.
                        for (const SyscallFault &fault : s.faults)
                                ASSERT_EQ(install_seccomp_faults({fault}), 0);

                        // These cover one shared open file, a separate open with equal flags, one
                        // with other flags, and the same three situations as far as they apply to
                        // a device.
                        OwnedFd a{open(f.path.c_str(), O_RDONLY | O_CLOEXEC)};
                        OwnedFd dup_a{fcntl(a.get(), F_DUPFD_CLOEXEC, 3)};
                        OwnedFd separate{open(f.path.c_str(), O_RDONLY | O_CLOEXEC)};
                        OwnedFd other_flags{open(f.path.c_str(), O_RDWR | O_CLOEXEC)};
                        OwnedFd null{open_null()}, dup_null{fcntl(null.get(), F_DUPFD_CLOEXEC, 3)};
                        OwnedFd null2{open_null()};

                        EXPECT_EQ(same_fd(a.get(), a.get()), 1) << s.name;
                        EXPECT_EQ(same_fd(a.get(), dup_a.get()), 1) << s.name;
                        // The order of the arguments must not matter.
                        EXPECT_EQ(same_fd(dup_a.get(), a.get()), 1) << s.name;
                        // Without query and kcmp() both descriptors show the same inode and the
                        // same flags, so the answer is 1 although they were opened separately.
                        EXPECT_EQ(same_fd(a.get(), separate.get()), s.tells_open_files_apart ? 0 : 1) << s.name;
                        EXPECT_EQ(same_fd(a.get(), other_flags.get()), 0) << s.name;
                        EXPECT_EQ(same_fd(a.get(), null.get()), 0) << s.name;
                        // In the weakest strategy even a true duplicate of a device gets 0.
                        EXPECT_EQ(same_fd(null.get(), dup_null.get()), s.tells_devices ? 1 : 0) << s.name;
                        EXPECT_EQ(same_fd(null.get(), null2.get()), 0) << s.name;

                        int closed = open_null();
                        close(closed);
                        // Equal numbers aren't enough: a closed descriptor is an error even when
                        // compared with itself.
                        EXPECT_EQ(same_fd(closed, closed), -EBADF) << s.name;
                        EXPECT_EQ(same_fd(a.get(), closed), -EBADF) << s.name;
                        EXPECT_EQ(same_fd(closed, a.get()), -EBADF) << s.name;
                });
}

TEST(SameFdDeathTest, NegativeDescriptors) {
        EXPECT_DEATH(same_fd(-1, 0), assertion_failed("a >= 0"));
        EXPECT_DEATH(same_fd(0, -1), assertion_failed("b >= 0"));
}

TEST(SameMount, InodesAndMounts) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/a", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/b", 0755), 0);
                // Makes one directory reachable through two mounts, with the same device and inode
                // in both.
                ASSERT_EQ(mount("/tmp/a", "/tmp/b", nullptr, MS_BIND, nullptr), 0) << strerror(errno);

                // The second descriptor of /tmp/a is a real one, the others are O_PATH, so both
                // kinds are compared.
                OwnedFd a{open("/tmp/a", O_PATH | O_CLOEXEC)}, a2{open("/tmp/a/.", O_RDONLY | O_CLOEXEC)};
                OwnedFd b{open("/tmp/b", O_PATH | O_CLOEXEC)}, tmp{open("/tmp", O_PATH | O_CLOEXEC)};
                // The expectation for the bind mount is a parameter, as it is the only answer that
                // depends on which source of mount ids is available.
                auto check_mounts = [&](const char *how, int bind_mount_same) {
                        EXPECT_EQ(fds_are_same_mount(a.get(), a2.get()), 1) << how;
                        // The same inode, seen through another mount.
                        EXPECT_EQ(fds_are_same_mount(a.get(), b.get()), bind_mount_same) << how;
                        EXPECT_EQ(fds_are_same_mount(a.get(), tmp.get()), 0) << how;
                };
                check_mounts("statx", 0);
                // Without statx the mount ids come from file handles; without those the inode has to do.
                run_in_child([&] {
                        // Filters can't be removed again, so each reduced set of system calls gets
                        // its own child.
                        ASSERT_EQ(install_seccomp_faults({{SYS_statx, ENOSYS}}), 0);
                        check_mounts("without statx", 0);
                });
                // Then from /proc/self/fdinfo; without /proc the inode has to do.
                run_in_child([&] {
                        // ENOSYS and EOPNOTSUPP say that a call is unavailable, which sends the
                        // function on to its next source.
                        ASSERT_EQ(install_seccomp_faults({{SYS_statx, ENOSYS}, {SYS_name_to_handle_at, EOPNOTSUPP}}),
                                  0);
                        check_mounts("without statx and file handles", 0);
                        // Separates the mounts from those of the sandbox, so that /proc is still
                        // there for the checks after this child.
                        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
                        // The sandbox's /proc lies over the host's.
                        while (umount2("/proc", MNT_DETACH) == 0)
                                ;
                        // With the inode as the only evidence left, the bind mount looks the same,
                        // so 1 is expected for it.
                        check_mounts("without statx, file handles and /proc", 1);
                });

                EXPECT_EQ(path_is_root_at(AT_FDCWD, "/"), 1);
                // Above the root, ".." leads back to the root, so two steps up from /tmp still end
                // there.
                EXPECT_EQ(path_is_root_at(tmp.get(), "../.."), 1);
                EXPECT_EQ(path_is_root_at(AT_FDCWD, "/tmp"), 0);
                // A null or empty path asks about the directory descriptor itself.
                EXPECT_EQ(path_is_root_at(tmp.get(), nullptr), 0);
                EXPECT_EQ(path_is_root_at(tmp.get(), ""), 0);
                // Something that isn't a directory can't be the root, which is a plain no, while a
                // missing path is an error.
                EXPECT_EQ(path_is_root_at(AT_FDCWD, "/dev/null"), 0);
                EXPECT_EQ(path_is_root_at(AT_FDCWD, "/tmp/missing"), -ENOENT);
                OwnedFd null{open_null()};
                EXPECT_EQ(path_is_root_at(null.get(), nullptr), 0);

                // After chroot the old directory is the root of what the process sees.
                ASSERT_EQ(chroot("/tmp/a"), 0);
                // chroot() leaves the working directory where it was, and the next check asks
                // about exactly that directory.
                ASSERT_EQ(chdir("/"), 0);
                EXPECT_EQ(path_is_root_at(AT_FDCWD, nullptr), 1);
                // This descriptor was opened before the change, but names the directory that has
                // become the root.
                EXPECT_EQ(path_is_root_at(a.get(), nullptr), 1);
                // Still refers to the directory that contains the new root, so it isn't the root
                // itself.
                EXPECT_EQ(path_is_root_at(tmp.get(), nullptr), 0);
        }));
}

TEST(SameMountDeathTest, NegativeDescriptors) {
        // The root check also takes AT_FDCWD, which is negative, so its assertion names that value
        // as an exception; the comparison of two descriptors has none.
        EXPECT_DEATH(fds_are_same_mount(-1, 0), assertion_failed("fd1 >= 0"));
        EXPECT_DEATH(path_is_root_at(-1, "/"), assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}
} // namespace
