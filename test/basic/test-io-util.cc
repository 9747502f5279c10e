// Tests for the descriptor I/O loops, waiting, draining and sparse writes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "io-util.h"
#include "sandbox.h"

using namespace std::string_literals;

namespace {

using vxtest::assertion_failed;
using vxtest::run_in_child;

struct Pipe {
        OwnedFd r, w;
};

Pipe make_pipe(int flags = O_CLOEXEC) {
        int p[2];
        if (pipe2(p, flags) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        return {OwnedFd{p[0]}, OwnedFd{p[1]}};
}

// Shrinks the pipe to one page and fills it; the write end must be non-blocking.
size_t fill_pipe(int w) {
        EXPECT_GE(fcntl(w, F_SETPIPE_SZ, 4096), 0);
        std::vector<char> chunk(4096, 'f');
        size_t total = 0;
        for (;;) {
                ssize_t l = write(w, chunk.data(), chunk.size());
                if (l < 0) {
                        EXPECT_EQ(errno, EAGAIN);
                        return total;
                }
                total += l;
        }
}

std::vector<uint8_t> random_bytes_of(size_t n) {
        std::mt19937 gen(42);
        std::vector<uint8_t> v(n);
        for (auto &b : v)
                b = (uint8_t) gen();
        return v;
}

// Reads everything until end of file from a blocking descriptor.
std::vector<uint8_t> read_all(int fd) {
        std::vector<uint8_t> got;
        uint8_t buf[8192];
        for (;;) {
                ssize_t l = read(fd, buf, sizeof(buf));
                if (l < 0 && errno == EINTR)
                        continue;
                if (l <= 0)
                        return got;
                got.insert(got.end(), buf, buf + l);
        }
}

usec_t elapsed_since(usec_t start) {
        return now(CLOCK_MONOTONIC) - start;
}

// SIGALRM every millisecond, with a handler installed without SA_RESTART, so that blocking calls of
// the thread receiving it fail with EINTR. Each delivery writes a byte into a pipe, so that another thread
// can wait for the n-th one. Process-wide: use it in a forked child only.
int alarm_notify_fd = -1;

void on_alarm(int) {
        int saved = errno;
        char c = 'a';
        (void) !write(alarm_notify_fd, &c, 1);
        errno = saved;
}

class Interrupter {
      public:
        Interrupter() : notify_(make_pipe(O_CLOEXEC)) {
                EXPECT_EQ(fcntl(notify_.w.get(), F_SETFL, O_NONBLOCK), 0);
                alarm_notify_fd = notify_.w.get();
                struct sigaction sa = {};
                sa.sa_handler = on_alarm;
                EXPECT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
                struct itimerval it = {{0, 1000}, {0, 1000}};
                EXPECT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
        }
        ~Interrupter() {
                struct itimerval it = {};
                setitimer(ITIMER_REAL, &it, nullptr);
        }
        // Waits until n more signals have been delivered.
        void wait(unsigned n) {
                char buf[64];
                while (n > 0) {
                        ASSERT_EQ(fd_wait_for_event(notify_.r.get(), POLLIN, USEC_INFINITY), POLLIN);
                        ssize_t l = read(notify_.r.get(), buf, std::min<size_t>(n, sizeof(buf)));
                        ASSERT_GT(l, 0);
                        n -= l;
                }
        }

      private:
        Pipe notify_;
};

// A thread that never receives the alarm, so that it goes on while the calling thread is interrupted.
template <class F>
std::thread thread_without_alarm(F f) {
        sigset_t alarm, old;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &old);
        std::thread t(std::move(f));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
}

} // namespace

TEST(LoopRead, CollectsShortReadsUntilTheCount) {
        // Every read of a packet socket returns one packet: 30 bytes take three reads.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        OwnedFd a{sv[0]}, b{sv[1]};
        std::string sent;
        for (const char *packet : {"0123456789", "abcdefghij", "ABCDEFGHIJ"}) {
                ASSERT_EQ(write(b.get(), packet, 10), 10);
                sent += packet;
        }
        char buf[30];
        ASSERT_EQ(loop_read(a.get(), buf, sizeof(buf), false), 30);
        EXPECT_EQ(std::string(buf, sizeof(buf)), sent);
}

TEST(LoopRead, EndOfFileAndErrors) {
        // 30 bytes from a writer that has gone: the short count, and -EIO for the exact read.
        for (bool exact : {false, true}) {
                Pipe p = make_pipe();
                ASSERT_EQ(write(p.w.get(), "0123456789abcdefghijABCDEFGHIJ", 30), 30);
                p.w.reset();
                char buf[100];
                if (exact)
                        EXPECT_EQ(loop_read_exact(p.r.get(), buf, sizeof(buf), false), -EIO);
                else {
                        EXPECT_EQ(loop_read(p.r.get(), buf, sizeof(buf), false), 30);
                        EXPECT_EQ(std::string(buf, 30), "0123456789abcdefghijABCDEFGHIJ");
                }
        }

        // Without waiting, EAGAIN ends the loop: after some bytes it gives their count, else the error.
        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
        char buf[10];
        EXPECT_EQ(loop_read(p.r.get(), buf, sizeof(buf), false), -EAGAIN);
        ASSERT_EQ(write(p.w.get(), "abcde", 5), 5);
        EXPECT_EQ(loop_read(p.r.get(), buf, sizeof(buf), false), 5);
        ASSERT_EQ(write(p.w.get(), "abcde", 5), 5);
        EXPECT_EQ(loop_read_exact(p.r.get(), buf, sizeof(buf), false), -EIO);
        ASSERT_EQ(write(p.w.get(), "0123456789", 10), 10);
        EXPECT_EQ(loop_read_exact(p.r.get(), buf, sizeof(buf), false), 0);
        EXPECT_EQ(std::string(buf, 10), "0123456789");

        EXPECT_EQ(loop_read(p.w.get(), buf, sizeof(buf), false), -EBADF);
        EXPECT_EQ(loop_read_exact(p.w.get(), buf, sizeof(buf), false), -EBADF);
        EXPECT_EQ(loop_read(p.r.get(), buf, (size_t) SSIZE_MAX + 1, false), -EINVAL);
        EXPECT_EQ(loop_read(p.r.get(), nullptr, 0, false), 0);
}

TEST(LoopRead, PollWaitsForTheRest) {
        // A non-blocking pipe that is fed faster than it drains: waiting bridges the gaps.
        run_in_child([] {
                signal(SIGPIPE, SIG_IGN);
                Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
                ASSERT_EQ(fcntl(p.w.get(), F_SETFL, 0), 0);
                std::vector<uint8_t> data = random_bytes_of(200000);
                std::thread writer(
                        [&] { EXPECT_EQ(loop_write_full(p.w.get(), data.data(), data.size(), USEC_INFINITY), 0); });
                std::vector<uint8_t> got(data.size());
                EXPECT_EQ(loop_read_exact(p.r.get(), got.data(), got.size(), true), 0);
                p.r.reset(); // a writer left behind fails instead of blocking
                writer.join();
                EXPECT_EQ(got, data);
        });
}

TEST(LoopRead, RetriesInterruptedReads) {
        run_in_child([] {
                Pipe p = make_pipe();
                Interrupter alarm;
                // The data comes only after the reader has been interrupted a few times.
                std::thread writer = thread_without_alarm([&] {
                        alarm.wait(3);
                        EXPECT_EQ(write(p.w.get(), "0123456789", 10), 10);
                        alarm.wait(3);
                        p.w.reset();
                });
                char buf[100];
                EXPECT_EQ(loop_read(p.r.get(), buf, sizeof(buf), false), 10);
                writer.join();
        });
}

TEST(LoopWrite, FullPipe) {
        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
        ASSERT_GT(fill_pipe(p.w.get()), 0u);

        // Without a timeout a full pipe fails at once; with one, when it runs out.
        EXPECT_EQ(loop_write_full(p.w.get(), "x", 1, 0), -EAGAIN);
        EXPECT_EQ(loop_write(p.w.get(), "x", 1), -EAGAIN);
        usec_t start = now(CLOCK_MONOTONIC);
        EXPECT_EQ(loop_write_full(p.w.get(), "x", 1, 10 * USEC_PER_MSEC), -ETIME);
        usec_t took = elapsed_since(start);
        EXPECT_GE(took, 10 * USEC_PER_MSEC);
        EXPECT_LT(took, 10 * USEC_PER_SEC);
}

TEST(LoopWrite, WaitsForTheReader) {
        for (usec_t timeout : {USEC_INFINITY, 60 * USEC_PER_SEC}) {
                Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
                ASSERT_EQ(fcntl(p.r.get(), F_SETFL, 0), 0);
                ASSERT_GE(fcntl(p.w.get(), F_SETPIPE_SZ, 4096), 0);
                std::vector<uint8_t> data = random_bytes_of(1 << 20), got;
                std::thread reader([&] { got = read_all(p.r.get()); });
                EXPECT_EQ(loop_write_full(p.w.get(), data.data(), data.size(), timeout), 0);
                p.w.reset();
                reader.join();
                EXPECT_EQ(got, data);
        }
}

TEST(LoopWrite, SizesAndErrors) {
        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
        char buf[16] = {};

        // SIZE_MAX: the string's own length.
        EXPECT_EQ(loop_write_full(p.w.get(), "hello", SIZE_MAX, 0), 0);
        EXPECT_EQ(read(p.r.get(), buf, sizeof(buf)), 5);
        EXPECT_EQ(loop_write_full(p.w.get(), "hello", (size_t) SSIZE_MAX + 1, 0), -EINVAL);
        EXPECT_EQ(loop_write_full(p.r.get(), "hello", 5, 0), -EBADF);
        EXPECT_EQ(loop_write_full(p.w.get(), nullptr, 0, 0), 0);

        // Nothing to write still makes one write: an empty datagram arrives.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        OwnedFd a{sv[0]}, b{sv[1]};
        EXPECT_EQ(fd_wait_for_event(b.get(), POLLIN, 0), 0);
        EXPECT_EQ(loop_write_full(a.get(), "", 0, 0), 0);
        EXPECT_EQ(fd_wait_for_event(b.get(), POLLIN, 0), POLLIN);
        EXPECT_EQ(recv(b.get(), buf, sizeof(buf), MSG_DONTWAIT), 0);

        run_in_child([] {
                signal(SIGPIPE, SIG_IGN);
                Pipe q = make_pipe();
                q.r.reset();
                EXPECT_EQ(loop_write_full(q.w.get(), "x", 1, USEC_INFINITY), -EPIPE);
        });
}

TEST(LoopWrite, RetriesInterruptedWrites) {
        run_in_child([] {
                // A blocking pipe: the writer sleeps in write() and is interrupted there.
                Pipe p = make_pipe();
                ASSERT_GE(fcntl(p.w.get(), F_SETPIPE_SZ, 4096), 0);
                std::vector<uint8_t> data = random_bytes_of(256 * 1024), got;
                Interrupter alarm;
                std::thread reader = thread_without_alarm([&] {
                        alarm.wait(3);
                        got = read_all(p.r.get());
                });
                EXPECT_EQ(loop_write_full(p.w.get(), data.data(), data.size(), 0), 0);
                p.w.reset();
                reader.join();
                EXPECT_EQ(got, data);
        });
}

TEST(LoopWrite, DeadlineHoldsAcrossInterruptions) {
        // Interrupted waits are retried, but against the deadline set when the call began: were it
        // set anew each time, this would never end.
        run_in_child(
                [] {
                        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
                        ASSERT_GT(fill_pipe(p.w.get()), 0u);
                        Interrupter alarm;
                        usec_t start = now(CLOCK_MONOTONIC);
                        EXPECT_EQ(loop_write_full(p.w.get(), "x", 1, 50 * USEC_PER_MSEC), -ETIME);
                        EXPECT_GE(elapsed_since(start), 50 * USEC_PER_MSEC);
                },
                std::chrono::seconds(20));
}

TEST(SparseWrite, SkipsZeroRuns) {
        struct Case {
                const char *name;
                std::string data;
                size_t run_length;
                std::string written; // 'S' where the file's old byte must remain (skipped), else the data
        };
        const std::string z10(10, '\0'), z64(64, '\0'), z65(65, '\0');
        const Case cases[] = {
                {"all zero", std::string(4096, '\0'), 64, std::string(4096, 'S')},
                {"short inner run", "abc" + z10 + "def", 64, "abc" + z10 + "def"},
                {"run at the start", "\0\0\0ab"s, 64, "SSSab"},
                {"run at the end", "ab\0\0"s, 64, "abSS"},
                {"inner run longer than the limit", "a" + z65 + "b", 64, "a" + std::string(65, 'S') + "b"},
                {"inner run at the limit", "a" + z64 + "b", 64, "a" + z64 + "b"},
                {"run length 0", "a\0b"s, 0, "aSb"},
                {"several runs", "\0a\0\0b"s + z65 + "c\0"s, 1, "SaSSb" + std::string(65, 'S') + "cS"},
                {"empty", "", 64, ""},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // A file of 'S' bytes: what is seeked over keeps them, what is written doesn't.
                OwnedFd fd{memfd_create("sparse", MFD_CLOEXEC)};
                ASSERT_TRUE(fd);
                std::string old(c.data.size() + 3, 'S');
                ASSERT_EQ(write(fd.get(), old.data(), old.size()), (ssize_t) old.size());
                ASSERT_EQ(lseek(fd.get(), 2, SEEK_SET), 2);

                EXPECT_EQ(sparse_write(fd.get(), c.data.data(), c.data.size(), c.run_length), (ssize_t) c.data.size());
                EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), (off_t) c.data.size() + 2);
                std::string got(old.size(), '?');
                ASSERT_EQ(pread(fd.get(), got.data(), got.size(), 0), (ssize_t) got.size());
                EXPECT_EQ(got, "SS" + c.written + "S");
        }
}

TEST(SparseWrite, HolesAndErrors) {
        // A trailing hole does not extend the file; a long inner run stays a hole.
        OwnedFd fd{memfd_create("sparse", MFD_CLOEXEC)};
        ASSERT_TRUE(fd);
        std::string zeros(4096, '\0');
        EXPECT_EQ(sparse_write(fd.get(), zeros.data(), zeros.size(), 64), 4096);
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 4096);

        std::string data = std::string(4096, 'a') + std::string(3 * 4096, '\0') + std::string(4096, 'b');
        ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(sparse_write(fd.get(), data.data(), data.size(), 64), (ssize_t) data.size());
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_HOLE), 4096);
        EXPECT_EQ(lseek(fd.get(), 4096, SEEK_DATA), 4 * 4096);

        Pipe p = make_pipe();
        EXPECT_EQ(sparse_write(p.r.get(), "abc", 3, 64), -EBADF);
        EXPECT_EQ(sparse_write(p.w.get(), zeros.data(), zeros.size(), 64), -ESPIPE);
}

TEST(FdWaitForEvent, PipesAndTimeouts) {
        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);

        // Nothing readable: timeout 0 answers at once, a finite one after its time.
        EXPECT_EQ(fd_wait_for_event(p.r.get(), POLLIN, 0), 0);
        usec_t start = now(CLOCK_MONOTONIC);
        EXPECT_EQ(fd_wait_for_event(p.r.get(), POLLIN, 10 * USEC_PER_MSEC), 0);
        EXPECT_GE(elapsed_since(start), 10 * USEC_PER_MSEC);
        EXPECT_EQ(fd_wait_for_event(p.w.get(), POLLOUT, USEC_INFINITY), POLLOUT);

        // Without a limit, until the writer sends something.
        std::thread writer([&] { EXPECT_EQ(write(p.w.get(), "x", 1), 1); });
        EXPECT_EQ(fd_wait_for_event(p.r.get(), POLLIN, USEC_INFINITY), POLLIN);
        writer.join();

        // The writer gone: POLLHUP, alongside POLLIN while data is left.
        p.w.reset();
        EXPECT_EQ(fd_wait_for_event(p.r.get(), POLLIN, USEC_INFINITY), POLLIN | POLLHUP);
        char c;
        ASSERT_EQ(read(p.r.get(), &c, 1), 1);
        EXPECT_EQ(fd_wait_for_event(p.r.get(), POLLIN, 0), POLLHUP);

        // A descriptor that is not open.
        int closed = p.r.release();
        ASSERT_EQ(close(closed), 0);
        EXPECT_EQ(fd_wait_for_event(closed, POLLIN, USEC_INFINITY), -EBADF);
}

TEST(FdWaitForEvent, Sockets) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        OwnedFd a{sv[0]}, b{sv[1]};
        EXPECT_EQ(fd_wait_for_event(a.get(), POLLIN | POLLOUT, 0), POLLOUT);
        ASSERT_EQ(write(b.get(), "x", 1), 1);
        EXPECT_EQ(fd_wait_for_event(a.get(), POLLIN | POLLOUT, 0), POLLIN | POLLOUT);
        EXPECT_EQ(fd_wait_for_event(a.get(), POLLIN, 0), POLLIN);

        ASSERT_EQ(shutdown(b.get(), SHUT_WR), 0);
        EXPECT_EQ(fd_wait_for_event(a.get(), POLLIN | POLLRDHUP, 0), POLLIN | POLLRDHUP);
        b.reset();
        int r = fd_wait_for_event(a.get(), POLLIN, 0);
        EXPECT_TRUE(r & POLLHUP) << r;
}

TEST(FdWaitForEvent, PassesInterruptionOn) {
        run_in_child([] {
                Pipe p = make_pipe();
                Interrupter alarm;
                EXPECT_EQ(fd_wait_for_event(p.r.get(), POLLIN, USEC_INFINITY), -EINTR);
        });
}

TEST(PpollUsec, Sets) {
        EXPECT_EQ(ppoll_usec(nullptr, 0, USEC_INFINITY), 0);

        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK), q = make_pipe(O_CLOEXEC | O_NONBLOCK);
        ASSERT_EQ(write(q.w.get(), "x", 1), 1);
        struct pollfd fds[] = {
                {p.r.get(), POLLIN, 0},
                {q.r.get(), POLLIN, 0},
                {p.w.get(), POLLOUT, 0},
        };
        EXPECT_EQ(ppoll_usec(fds, 3, 0), 2);
        EXPECT_EQ(fds[0].revents, 0);
        EXPECT_EQ(fds[1].revents, POLLIN);
        EXPECT_EQ(fds[2].revents, POLLOUT);
        EXPECT_EQ(ppoll_usec(fds, 1, 0), 0);

        // One closed descriptor in the set spoils it.
        int closed = q.w.release();
        ASSERT_EQ(close(closed), 0);
        fds[0].fd = closed;
        EXPECT_EQ(ppoll_usec(fds, 3, USEC_INFINITY), -EBADF);
}

TEST(FlushFd, Drains) {
        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
        EXPECT_EQ(flush_fd(p.r.get()), 0);

        // More than one read's worth.
        std::vector<uint8_t> data = random_bytes_of(10000);
        ASSERT_EQ(write(p.w.get(), data.data(), data.size()), 10000);
        EXPECT_EQ(flush_fd(p.r.get()), 10000);
        EXPECT_EQ(fd_wait_for_event(p.r.get(), POLLIN, 0), 0);

        // Up to the end of file.
        ASSERT_EQ(write(p.w.get(), "abc", 3), 3);
        p.w.reset();
        EXPECT_EQ(flush_fd(p.r.get()), 3);
        EXPECT_EQ(flush_fd(p.r.get()), 0);

        // Datagrams, one read each.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        OwnedFd a{sv[0]}, b{sv[1]};
        for (int i = 0; i < 5; i++)
                ASSERT_EQ(write(b.get(), "hello", 5), 5);
        EXPECT_EQ(flush_fd(a.get()), 25);
        EXPECT_EQ(fd_wait_for_event(a.get(), POLLIN, 0), 0);

        int closed = p.r.release();
        ASSERT_EQ(close(closed), 0);
        EXPECT_EQ(flush_fd(closed), -EBADF);
}

TEST(PipeEof, WriterGone) {
        Pipe p = make_pipe(O_CLOEXEC | O_NONBLOCK);
        EXPECT_EQ(pipe_eof(p.r.get()), 0);
        ASSERT_EQ(write(p.w.get(), "x", 1), 1);
        EXPECT_EQ(pipe_eof(p.r.get()), 0);
        p.w.reset();
        EXPECT_EQ(pipe_eof(p.r.get()), 1);
        char c;
        ASSERT_EQ(read(p.r.get(), &c, 1), 1);
        EXPECT_EQ(pipe_eof(p.r.get()), 1);

        int closed = p.r.release();
        ASSERT_EQ(close(closed), 0);
        EXPECT_EQ(pipe_eof(closed), -EBADF);
}

TEST(IoUtilDeathTest, Assertions) {
        char buf[1];
        EXPECT_DEATH(loop_read(-1, buf, 1, false), assertion_failed("fd >= 0"));
        EXPECT_DEATH(loop_read(0, nullptr, 1, false), assertion_failed("buf || nbytes == 0"));
        EXPECT_DEATH(loop_write_full(-1, buf, 1, 0), assertion_failed("fd >= 0"));
        EXPECT_DEATH(loop_write_full(1, nullptr, 1, 0), assertion_failed("buf || nbytes == 0"));
        EXPECT_DEATH(loop_write_full(1, nullptr, SIZE_MAX, 0), assertion_failed("buf || nbytes == 0"));
        EXPECT_DEATH(ppoll_usec(nullptr, 1, 0), assertion_failed("fds || nfds == 0"));
        EXPECT_DEATH(fd_wait_for_event(-1, POLLIN, 0), assertion_failed("fd >= 0"));
}
