// Byte copies between descriptors: the method switch, limits, holes, clones, remains and cancellation.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "copy.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::install_seccomp_faults;
using vxtest::read_fd_at;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::SyscallFault;
using vxtest::TempDir;

// Bytes that differ at every offset, so a misplaced byte shows.
std::string pattern(size_t n, unsigned seed = 7) {
        std::string s(n, '\0');
        // The factor 131 is odd, so the low byte repeats only after 256 offsets, and i / 251
        // shifts it again. Offset 0 gives 7 and offset 256 gives 8, so data displaced by a whole
        // 256-byte block still shows.
        for (size_t i = 0; i < n; i++)
                s[i] = (char) ((i * 131 + seed + i / 251) & 0xff);
        return s;
}

// Creates or empties the file, and works as a setup step without a fatal check, since gtest's
// ASSERT macros need a void function. A failed open is recorded as a test failure and the empty
// descriptor is returned, so a caller goes on with a descriptor of -1.
OwnedFd make_file(const std::string &path, const std::string &content, int flags = O_RDWR) {
        OwnedFd fd{open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        EXPECT_TRUE(fd) << path << ": " << strerror(errno);
        if (fd) {
                // pwrite() leaves the file offset at 0, so a copy that uses the returned
                // descriptor starts at the beginning without a rewind.
                EXPECT_EQ(pwrite(fd.get(), content.data(), content.size(), 0), (ssize_t) content.size());
        }
        return fd;
}

// A seek by 0 from the current position reports the offset without moving it. It needs a seekable
// descriptor; on a pipe it gives -1.
off_t offset_of(int fd) {
        return lseek(fd, 0, SEEK_CUR);
}

// A pipe with data already in it and its write end closed; the read end's blocking mode as asked.
OwnedFd filled_pipe(const std::string &data, bool nonblock) {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC | (nonblock ? O_NONBLOCK : 0)), 0);
        // Nobody reads yet, so the data must fit the pipe's capacity, 65536 bytes by default on
        // Linux. More would block here, or come up short with O_NONBLOCK. The largest caller
        // passes 50000.
        EXPECT_EQ(write(p[1], data.data(), data.size()), (ssize_t) data.size());
        // With the last write end gone, a reader gets end of file after the data. Left open, a
        // copy without a limit would wait for more or fail with EAGAIN.
        close(p[1]);
        return OwnedFd{p[0]};
}

// Content comparison that names the first difference instead of printing both.
testing::AssertionResult same(const std::string &a, const std::string &b) {
        if (a == b)
                return testing::AssertionSuccess();
        size_t i = 0;
        // When one string is a prefix of the other the loop stops at the shorter length, so
        // "short" against "shorter" reports a difference at 5.
        while (i < a.size() && i < b.size() && a[i] == b[i])
                i++;
        return testing::AssertionFailure()
               << "sizes " << a.size() << " and " << b.size() << ", first difference at " << i;
}

// Reads from the current offset to end of file. For a pipe, close the write end first, or a
// blocking read() waits forever. A read error ends the loop too and shows up as missing data in
// the caller's comparison.
std::string drain(int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
                s.append(buf, (size_t) n);
        return s;
}

TEST(CopyBytes, LimitsResultsAndOffsets) {
        // One copy per row. The result is 1 when the limit is used up and 0 when the source ends
        // first. A limit equal to the size counts as used up: 10 bytes with limit 10 give 1, with
        // limit 20 give 0. Limit 0 copies nothing and gives 1.
        struct Case {
                size_t size;
                off_t src_start;
                uint64_t limit;
                int result;
                size_t copied;
        } cases[] = {
                {10, 0, UINT64_MAX, 0, 10},
                {10, 0, 4, 1, 4},
                {10, 0, 20, 0, 10},
                {10, 0, 10, 1, 10},
                {10, 0, 0, 1, 0},
                {0, 0, UINT64_MAX, 0, 0},
                {0, 0, 5, 0, 0},
                {10, 3, UINT64_MAX, 0, 7},
                {300000, 5, 200000, 1, 200000},
                {300000, 0, UINT64_MAX, 0, 300000},
        };
        TempDir t("vx-copy");
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.limit));
                std::string data = pattern(c.size);
                // The same two paths serve each row, as make_file() truncates them. The target
                // starts with "xy" so that a copy that ignores its offset would overwrite these
                // bytes.
                OwnedFd src = make_file(t / "src", data), dst = make_file(t / "dst", "xy");
                ASSERT_EQ(lseek(src.get(), c.src_start, SEEK_SET), c.src_start);
                ASSERT_EQ(lseek(dst.get(), 2, SEEK_SET), 2);

                EXPECT_EQ(copy_bytes(src.get(), dst.get(), c.limit, {}), c.result);
                // Both offsets must move by exactly the bytes copied, whichever method ran. For
                // the row with start 5 and limit 200000, the source ends at 200005 and the target
                // at 200002.
                EXPECT_EQ(offset_of(src.get()), c.src_start + (off_t) c.copied);
                EXPECT_EQ(offset_of(dst.get()), 2 + (off_t) c.copied);
                EXPECT_TRUE(same(read_fd_at(dst.get()), "xy" + data.substr((size_t) c.src_start, c.copied)));
        }
}

TEST(CopyBytes, ProcSourceGoesThroughTheBuffer) {
        // A second descriptor has its own offset, so it can still be read from the start after the
        // copy has used up src.
        OwnedFd ref{open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
        OwnedFd src{open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
        TempDir t("vx-copy");
        OwnedFd dst = make_file(t / "dst", "");
        ASSERT_TRUE(src && ref);
        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, {}), 0);
        std::string got = read_fd_at(dst.get());
        // Files in /proc report a size of 0, so a copy that trusted the size would stop at once.
        // This check also keeps two empty strings from passing as equal below.
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, drain(ref.get()));
}

TEST(CopyBytes, PathOnlyHandlesAreReopened) {
        TempDir t("vx-copy");
        std::string data = pattern(5000);
        // The returned descriptors are dropped at once; just the files on disk are needed here.
        make_file(t / "src", data);
        make_file(t / "dst", "");
        // read() and write() on an O_PATH descriptor fail with EBADF, so a copy that used these
        // two directly could not return 0.
        OwnedFd src{open((t / "src").c_str(), O_PATH | O_CLOEXEC)}, dst{open((t / "dst").c_str(), O_PATH | O_CLOEXEC)};
        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, {}), 0);
        // Read back by path, because dst itself cannot be read from.
        EXPECT_TRUE(same(vxtest::read_file(t / "dst"), data));
}

TEST(CopyBytes, TruncateShortensALongerTarget) {
        TempDir t("vx-copy");
        // Overwriting the first 5 of 10000 bytes would leave 9995 old ones behind; the comparison
        // with "short" fails unless the target is cut as well.
        OwnedFd src = make_file(t / "src", "short"), dst = make_file(t / "dst", pattern(10000));
        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, COPY_TRUNCATE), 0);
        EXPECT_TRUE(same(read_fd_at(dst.get()), "short"));
}

TEST(CopyBytes, VerifyLinkedRefusesAnUnlinkedSource) {
        TempDir t("vx-copy");
        OwnedFd src = make_file(t / "src", "data"), dst = make_file(t / "dst", "");
        // The open descriptor keeps the data readable after the name is gone, so a copy could
        // still succeed. The error must come from the check that the flag asks for.
        ASSERT_EQ(unlink((t / "src").c_str()), 0);
        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, COPY_VERIFY_LINKED), -EIDRM);
}

// Refused in-kernel methods: errors that fall through reach the next method, others end the copy.
TEST(CopyBytes, MethodSwitchUnderRefusals) {
        // The faults are refused system calls with their errno; the result is what copy_bytes()
        // returns with all of them in place. A row that expects 0 also has its content and offset
        // checked.
        struct Case {
                const char *name;
                std::vector<SyscallFault> faults;
                int result;
        };
        // To test sendfile, a row must first refuse copy_file_range with an error that falls
        // through; EBADF does this in the sendfile-eperm row. EIO and EPERM do not fall through
        // and come back as the result.
        const Case cases[] = {
                {"cfr-enosys", {{SYS_copy_file_range, ENOSYS}}, 0},
                {"cfr-exdev+sendfile-einval", {{SYS_copy_file_range, EXDEV}, {SYS_sendfile, EINVAL}}, 0},
                {"cfr-eopnotsupp+sendfile-enosys", {{SYS_copy_file_range, EOPNOTSUPP}, {SYS_sendfile, ENOSYS}}, 0},
                {"cfr-eio", {{SYS_copy_file_range, EIO}}, -EIO},
                {"sendfile-eperm", {{SYS_copy_file_range, EBADF}, {SYS_sendfile, EPERM}}, -EPERM},
                // Only the buffer is left, and it is refused too.
                {"all-refused", {{SYS_copy_file_range, EINVAL}, {SYS_sendfile, EINVAL}, {SYS_read, EACCES}}, -EACCES},
        };
        TempDir t("vx-copy");
        std::string data = pattern(200000);
        make_file(t / "src", data);
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // A seccomp filter cannot be removed from a process once installed, so each row
                // gets its own child. Opening the source inside it also gives each copy a fresh
                // offset of 0.
                run_in_child([&] {
                        OwnedFd src{open((t / "src").c_str(), O_RDONLY | O_CLOEXEC)};
                        OwnedFd dst = make_file(t / (std::string("dst-") + c.name), "");
                        for (const SyscallFault &f : c.faults)
                                ASSERT_EQ(install_seccomp_faults({f}), 0);
                        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, {}), c.result);
                        // A failed copy makes no promise here about the target, so content and
                        // offset are compared for successes alone.
                        if (c.result == 0) {
                                EXPECT_TRUE(same(read_fd_at(dst.get()), data));
                                EXPECT_EQ(offset_of(dst.get()), (off_t) data.size());
                        }
                });
        }
}

TEST(CopyBytes, CopyFileRangeIsNotTriedAgainAfterEnosys) {
        TempDir t("vx-copy");
        make_file(t / "src", pattern(1000));
        // The child keeps both the filters and whatever the process remembers about
        // copy_file_range away from the other tests.
        run_in_child([&] {
                ASSERT_EQ(install_seccomp_faults({{SYS_copy_file_range, ENOSYS}}), 0);
                OwnedFd src{open((t / "src").c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedFd dst1 = make_file(t / "dst1", ""), dst2 = make_file(t / "dst2", "");
                ASSERT_EQ(copy_bytes(src.get(), dst1.get(), UINT64_MAX, {}), 0);
                // The later filter wins: a second attempt would now fail the copy.
                ASSERT_EQ(install_seccomp_faults({{SYS_copy_file_range, EIO}}), 0);
                // The first copy left src at 1000, its end. Without the rewind the second would
                // find nothing to copy and still return 0.
                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                // EIO does not fall through, as the cfr-eio row of MethodSwitchUnderRefusals
                // shows. A result of 0 therefore means that the call was not made again.
                EXPECT_EQ(copy_bytes(src.get(), dst2.get(), UINT64_MAX, {}), 0);
                EXPECT_TRUE(same(read_fd_at(dst2.get()), pattern(1000)));
        });
}

TEST(CopyBytes, PipeSourceIsSpliced) {
        TempDir t("vx-copy");
        std::string data = pattern(50000);
        // A non-blocking source must give the same results: the data is already there and the
        // write end is closed, so the copy should see end of file and not EAGAIN.
        for (bool nonblock : {false, true}) {
                SCOPED_TRACE(nonblock);
                run_in_child([&] {
                        // Copying empties a pipe, so each child fills its own.
                        OwnedFd src = filled_pipe(data, nonblock);
                        OwnedFd dst = make_file(t / "dst", "");
                        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, {}), 0);
                        EXPECT_TRUE(same(read_fd_at(dst.get()), data));
                });
                // A refusal that does not fall through shows that splice was the method.
                run_in_child([&] {
                        OwnedFd src = filled_pipe(data, nonblock);
                        OwnedFd dst = make_file(t / "dst", "");
                        ASSERT_EQ(install_seccomp_faults({{SYS_splice, EPERM}}), 0);
                        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, {}), -EPERM);
                });
        }
}

TEST(CopyBytes, PipePairs) {
        struct Case {
                // The blocking mode of the source's read end and of the target's write end. The
                // four rows cover all combinations.
                bool src_nonblock, dst_nonblock;
                int result_with_splice_refused; // splice refused with EPERM, which does not fall through
        } cases[] = {
                {false, false, -EPERM}, // spliced, without SPLICE_F_NONBLOCK (checked below)
                {true, true, -EPERM},
                {false, true, 0}, // mixed: splice is skipped, the buffer copies
                {true, false, 0},
        };
        std::string data = pattern(30000);
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(c.src_nonblock) + std::to_string(c.dst_nonblock));
                run_in_child([&] {
                        OwnedFd src = filled_pipe(data, c.src_nonblock);
                        int p[2];
                        ASSERT_EQ(pipe2(p, O_CLOEXEC | (c.dst_nonblock ? O_NONBLOCK : 0)), 0);
                        // Data goes into the pipe through in and comes back from out. The 30000
                        // bytes fit the default capacity, so the copy can finish before anything
                        // is read.
                        OwnedFd out{p[0]}, in{p[1]};
                        // With splice refused outright, the result tells whether it was tried:
                        // -EPERM if so, 0 if the copy went another way.
                        ASSERT_EQ(install_seccomp_faults({{SYS_splice, EPERM}}), 0);
                        EXPECT_EQ(copy_bytes(src.get(), in.get(), UINT64_MAX, {}), c.result_with_splice_refused);
                        if (c.result_with_splice_refused == 0) {
                                // Closing the write end lets drain() reach end of file; with a
                                // blocking read end it would otherwise hang.
                                in.reset();
                                EXPECT_TRUE(same(drain(out.get()), data));
                        }
                });
                // Unrefused, every pair copies; the flag is set exactly when a side is non-blocking.
                run_in_child([&] {
                        OwnedFd src = filled_pipe(data, c.src_nonblock);
                        int p[2];
                        ASSERT_EQ(pipe2(p, O_CLOEXEC | (c.dst_nonblock ? O_NONBLOCK : 0)), 0);
                        OwnedFd out{p[0]}, in{p[1]};
                        bool any_nonblock = c.src_nonblock || c.dst_nonblock;
                        // This fault looks at argument 5 of splice, its flags, under the mask
                        // SPLICE_F_NONBLOCK, and refuses the call when the masked value equals the
                        // last field. If a side is non-blocking that field is 0 and a call without
                        // the flag fails; if both block, a call with the flag fails. The wrong
                        // choice thus ends the copy with EPERM.
                        ASSERT_EQ(install_seccomp_faults({{SYS_splice, EPERM, 5, SPLICE_F_NONBLOCK,
                                                           any_nonblock ? 0u : SPLICE_F_NONBLOCK}}),
                                  0);
                        EXPECT_EQ(copy_bytes(src.get(), in.get(), UINT64_MAX, {}), 0);
                        in.reset();
                        EXPECT_TRUE(same(drain(out.get()), data));
                });
        }
}

TEST(CopyBytes, HolesAreKept) {
        constexpr off_t MiB = 1024 * 1024;
        TempDir t("vx-copy");
        std::string data = pattern(4096);
        OwnedFd src{open((t / "src").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
        // Writing at 1 MiB into an empty file leaves a hole before it: size 1052672, of which just
        // the last 4096 bytes are data. The file system may instead report the whole range as
        // data, which the next check finds out.
        ASSERT_EQ(pwrite(src.get(), data.data(), data.size(), MiB), 4096);
        if (lseek(src.get(), 0, SEEK_DATA) != MiB)
                GTEST_SKIP() << "the file system of /tmp does not report holes";

        // Into a fresh target, and into one full of data whose first MiB must become a hole.
        for (bool prefilled : {false, true}) {
                SCOPED_TRACE(prefilled);
                // The prefilled target is 2 MiB, longer than the source, so it must be cut to
                // 1052672 bytes and also lose the data that lies where the source has its hole.
                OwnedFd dst = make_file(t / "dst", prefilled ? pattern(2 * MiB) : "");
                // The SEEK_DATA probe above moved src to 1 MiB, and each copy leaves it at the
                // end, so it is rewound for each pass.
                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, COPY_HOLES | COPY_TRUNCATE), 0);
                struct stat st;
                ASSERT_EQ(fstat(dst.get(), &st), 0);
                EXPECT_EQ(st.st_size, MiB + 4096);
                EXPECT_EQ(lseek(dst.get(), 0, SEEK_DATA), MiB);
                // st_blocks counts units of 512 bytes. 64 KiB leaves room for how a file system
                // allocates 4096 bytes of data, yet is far below the 1 MiB that a filled hole
                // would take.
                EXPECT_LE(st.st_blocks * 512, 64 * 1024) << "the hole was filled";
                // Content alone cannot tell a hole from written zeros, as both read back the same;
                // the size, SEEK_DATA and block checks above do that.
                EXPECT_TRUE(same(read_fd_at(dst.get()), std::string(MiB, '\0') + data));
                EXPECT_EQ(offset_of(src.get()), MiB + 4096);
        }

        // A limit inside the hole: only the hole, and both offsets advance by the limit alone.
        OwnedFd dst = make_file(t / "dst", "");
        ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
        // The limit of 512 KiB ends halfway through the hole, so the result is 1 although there is
        // no data to write.
        EXPECT_EQ(copy_bytes(src.get(), dst.get(), 512 * 1024, COPY_HOLES), 1);
        struct stat st;
        ASSERT_EQ(fstat(dst.get(), &st), 0);
        // Moving the offset past the end does not make a file longer. The size has to be set
        // explicitly, or a copy that ends in a hole would leave the target too short.
        EXPECT_EQ(st.st_size, 512 * 1024);
        EXPECT_EQ(st.st_blocks, 0);
        EXPECT_EQ(offset_of(src.get()), 512 * 1024);
        EXPECT_EQ(offset_of(dst.get()), 512 * 1024);
        // The rest follows on from there.
        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, COPY_HOLES), 0);
        EXPECT_TRUE(same(read_fd_at(dst.get()), std::string(MiB, '\0') + data));
}

TEST(CopyBytes, ProgressIsReportedAndCanAbort) {
        TempDir t("vx-copy");
        std::string data = pattern(3 * 1024 * 1024 + 5);
        make_file(t / "src", data);
        // Passed to the callback as userdata. fail_at counts calls from 1; the default of -1
        // matches no call, so the copy runs to its end.
        struct Progress {
                std::vector<uint64_t> calls;
                int fail_at = -1;
        };
        // The lambda captures nothing, so it converts to a plain function pointer, and its state
        // has to come in through userdata.
        auto cb = [](uint64_t n, void *userdata) -> int {
                auto *p = static_cast<Progress *>(userdata);
                p->calls.push_back(n);
                // The call is recorded before the comparison, so the failing call is counted too.
                // A negative return ends the copy and becomes its result.
                return (int) p->calls.size() == p->fail_at ? -ECANCELED : 0;
        };

        Progress all;
        OwnedFd src{open((t / "src").c_str(), O_RDONLY | O_CLOEXEC)};
        OwnedFd dst = make_file(t / "dst", "");
        EXPECT_EQ(copy_bytes_full(src.get(), dst.get(), UINT64_MAX, {}, nullptr, nullptr, cb, &all), 0);
        // The source has 3 MiB + 5 bytes and no call may report more than 1 MiB, so three calls
        // cannot cover it.
        EXPECT_GE(all.calls.size(), 4u);
        uint64_t sum = 0;
        for (uint64_t n : all.calls) {
                EXPECT_LE(n, 1024u * 1024u);
                sum += n;
        }
        // The callback gets the bytes of each step, not a running total: the steps must add up to
        // 3145733.
        EXPECT_EQ(sum, data.size());

        Progress abort_second{.fail_at = 2};
        ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
        OwnedFd dst2 = make_file(t / "dst2", "");
        EXPECT_EQ(copy_bytes_full(src.get(), dst2.get(), UINT64_MAX, {}, nullptr, nullptr, cb, &abort_second),
                  -ECANCELED);
        // The copy must stop right at the failing call, without reporting any further step.
        EXPECT_EQ(abort_second.calls.size(), 2u);
}

TEST(CopyBytes, PendingWatchedSignalCancels) {
        TempDir t("vx-copy");
        make_file(t / "src", pattern(1000));
        run_in_child([&] {
                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGTERM);
                sigaddset(&ss, SIGINT);
                // The signals must be blocked before kill(), or SIGTERM would end the child
                // instead of staying pending. The child also keeps the changed mask out of the
                // other tests.
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &ss, nullptr), 0);
                ASSERT_EQ(kill(getpid(), SIGTERM), 0);

                OwnedFd src{open((t / "src").c_str(), O_RDONLY | O_CLOEXEC)};
                // Watching only SIGINT, a pending SIGTERM is left alone.
                OwnedFd dst = make_file(t / "dst", "");
                EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, COPY_SIGINT), 0);
                sigset_t pending;
                // sigpending() looks at the set without taking a signal from it, so SIGTERM is
                // still there for the second copy.
                ASSERT_EQ(sigpending(&pending), 0);
                EXPECT_TRUE(sigismember(&pending, SIGTERM));

                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                OwnedFd dst2 = make_file(t / "dst2", "");
                EXPECT_EQ(copy_bytes(src.get(), dst2.get(), UINT64_MAX, COPY_SIGINT | COPY_SIGTERM), -EINTR);
                // The signal was pending before the call, so the copy must stop before it moves
                // any data: the target is empty and the source still at 0.
                EXPECT_TRUE(same(read_fd_at(dst2.get()), ""));
                EXPECT_EQ(offset_of(src.get()), 0);
                ASSERT_EQ(sigpending(&pending), 0);
                // The cancelled copy takes the signal off the pending set, so a later copy that
                // watches SIGTERM is not cancelled by the same one.
                EXPECT_FALSE(sigismember(&pending, SIGTERM));
        });
}

TEST(CopyBytes, UnwrittenBytesAreHandedBack) {
        std::string data = pattern(128 * 1024);
        run_in_sandbox({.pid_ns = false, .net_ns = false, .uts_ns = false}, [&](vxtest::Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/small", 0755), 0);
                // The target's file system holds 40 KiB and the source has 128 KiB, so writing
                // must fail with ENOSPC partway. The source lies outside this mount and does not
                // use up its space.
                ASSERT_EQ(mount("tmpfs", "/tmp/small", "tmpfs", 0, "size=40k"), 0) << strerror(errno);
                OwnedFd src = make_file("/tmp/src", data);
                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                // Only the buffer hands bytes back.
                ASSERT_EQ(install_seccomp_faults({{SYS_copy_file_range, EXDEV}, {SYS_sendfile, EINVAL}}), 0);

                // The second pass asks for the count but not for the bytes themselves.
                for (bool ask : {true, false}) {
                        SCOPED_TRACE(ask);
                        ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                        OwnedFd dst = make_file("/tmp/small/dst", "");
                        vxtest::Poisoned<void *, free> remains;
                        vxtest::Poisoned<size_t> remains_n;
                        EXPECT_EQ(copy_bytes_full(src.get(), dst.get(), UINT64_MAX, {}, ask ? remains.put() : nullptr,
                                                  remains_n.put(), nullptr, nullptr),
                                  -ENOSPC);
                        // The count must be set in both passes. The next check ties the buffer to
                        // ask: written when a pointer was given, left alone when it was not.
                        ASSERT_FALSE(remains_n.untouched());
                        ASSERT_NE(ask, remains.untouched());
                        size_t remains_size = remains_n.get();

                        std::string written = read_fd_at(dst.get());
                        off_t consumed = offset_of(src.get());
                        ASSERT_GT(remains_size, 0u);
                        EXPECT_EQ(written, data.substr(0, written.size()));
                        // The source offset counts bytes read, including those that could not be
                        // written. If 131072 were consumed and 40960 written, 90112 would have to
                        // be left over; any other sum means lost or repeated data.
                        EXPECT_EQ(written.size() + remains_size, (size_t) consumed);
                        if (ask) {
                                // The leftover bytes must follow directly on the last one written,
                                // so that a caller can carry on from them without a gap.
                                EXPECT_EQ(std::string((char *) remains.get(), remains_size),
                                          data.substr(written.size(), remains_size));
                        }
                        // An unlinked file keeps its space while a descriptor is open. Closing it
                        // first gives the full 40 KiB back to the next pass.
                        dst.reset();
                        ASSERT_EQ(unlink("/tmp/small/dst"), 0);
                }
        });
}

TEST(CopyBytes, ClonesOnBtrfs) {
        TempDir t("vx-copy");
        vxtest::FsImage img;
        // The image is prepared before the sandbox is entered; a non-empty string is the reason
        // why there is none, and the test is then skipped.
        if (std::string why = vxtest::make_fs_image(t / "btrfs.img", "btrfs", 256 * 1024 * 1024, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        std::string data = pattern(256 * 1024);
        run_in_sandbox({.pid_ns = false, .net_ns = false, .uts_ns = false}, [&](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/mnt"));
                OwnedFd src = make_file("/tmp/mnt/src", data);
                ASSERT_EQ(fsync(src.get()), 0);
                // With every other way refused, only a clone can copy.
                ASSERT_EQ(
                        install_seccomp_faults(
                                {{SYS_copy_file_range, EIO}, {SYS_sendfile, EIO}, {SYS_splice, EIO}, {SYS_read, EIO}}),
                        0);

                // The starts and limits are multiples of 4096, as a clone works on whole blocks.
                // In the third row 262144 - 4096 = 258048 bytes are copied, so the target's offset
                // goes from 8192 to 266240.
                struct Case {
                        off_t src_start, dst_start;
                        uint64_t limit;
                        int result;
                        size_t copied;
                } cases[] = {
                        {0, 0, UINT64_MAX, 0, data.size()},
                        {0, 0, 64 * 1024, 1, 64 * 1024},
                        {4096, 8192, UINT64_MAX, 0, data.size() - 4096},
                        {4096, 0, 128 * 1024, 1, 128 * 1024},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(std::to_string(c.src_start) + "/" + std::to_string(c.limit));
                        OwnedFd dst = make_file("/tmp/mnt/dst", "");
                        ASSERT_EQ(lseek(src.get(), c.src_start, SEEK_SET), c.src_start);
                        ASSERT_EQ(lseek(dst.get(), c.dst_start, SEEK_SET), c.dst_start);
                        EXPECT_EQ(copy_bytes(src.get(), dst.get(), c.limit, COPY_REFLINK), c.result);
                        EXPECT_EQ(offset_of(src.get()), c.src_start + (off_t) c.copied);
                        EXPECT_EQ(offset_of(dst.get()), c.dst_start + (off_t) c.copied);
                        // The target is empty when the offset is set, so a start of 8192 leaves a
                        // gap that reads as 8192 zero bytes before the clone.
                        EXPECT_TRUE(same(read_fd_at(dst.get()), std::string((size_t) c.dst_start, '\0') +
                                                                        data.substr((size_t) c.src_start, c.copied)));
                }
        });
}

TEST(CopyBytes, ReflinkFallsBackWhereClonesAreRefusedOrUnaligned) {
        TempDir t("vx-copy");
        std::string data = pattern(10000);
        OwnedFd src = make_file(t / "src", data);
        // /tmp clones nothing, or not from offset 100: the copy goes on the ordinary way.
        ASSERT_EQ(lseek(src.get(), 100, SEEK_SET), 100);
        OwnedFd dst = make_file(t / "dst", "");
        EXPECT_EQ(copy_bytes(src.get(), dst.get(), UINT64_MAX, COPY_REFLINK), 0);
        // The source starts at 100 and the target at 0, so 9900 bytes arrive and the target's
        // offset ends there, not at the source's 10000.
        EXPECT_EQ(offset_of(dst.get()), (off_t) data.size() - 100);
        EXPECT_TRUE(same(read_fd_at(dst.get()), data.substr(100)));
}

TEST(Reflink, DirectoryTargetIsRefused) {
        TempDir t("vx-copy");
        OwnedFd src = make_file(t / "src", "x");
        // A directory cannot be opened for writing, so a read-only descriptor is the kind a caller
        // could pass by mistake.
        OwnedFd dir{open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        EXPECT_EQ(reflink(src.get(), dir.get()), -EISDIR);
        // UINT64_MAX asks for everything to the end, while the next call names a bounded range at
        // a non-zero target offset. Both must report the directory the same way as reflink().
        EXPECT_EQ(reflink_range(src.get(), 0, dir.get(), 0, UINT64_MAX), -EISDIR);
        EXPECT_EQ(reflink_range(src.get(), 0, dir.get(), 4096, 4096), -EISDIR);
}

// EXPECT_DEATH runs each statement in a child process, so the abort does not end the test program.
// The matched text is the asserted expression itself: renaming a parameter such as fdf in the
// implementation means changing it here too.
TEST(CopyBytesDeathTest, Assertions) {
        TempDir t("vx-copy");
        OwnedFd f = make_file(t / "f", "x");
        using vxtest::assertion_failed;
        EXPECT_DEATH(copy_bytes(-1, f.get(), 1, {}), assertion_failed("fdf >= 0"));
        EXPECT_DEATH(copy_bytes(f.get(), -1, 1, {}), assertion_failed("fdt >= 0"));
        // Both descriptors are valid here, so the flag is what must trigger the assertion.
        EXPECT_DEATH(copy_bytes(f.get(), f.get(), 1, COPY_LOCK_BSD),
                     assertion_failed("!FLAGS_SET(copy_flags, COPY_LOCK_BSD)"));
        EXPECT_DEATH(reflink(-1, f.get()), assertion_failed("infd >= 0"));
        EXPECT_DEATH(reflink(f.get(), -1), assertion_failed("outfd >= 0"));
}

} // namespace
