// Byte copies between descriptors: clones first, then in-kernel copies, then a buffer loop.
#include "copy.h"

#include <alloca.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "signal-util.h"
#include "stat-util.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 64 * 1024;
constexpr size_t PROGRESS_CHUNK_MAX = 1024 * 1024;

// Whether the kernel has copy_file_range() at all: -1 unknown, 1 yes, 0 no (ENOSYS). Every thread computes the
// same value.
std::atomic<int> have_copy_file_range{-1};

// How a round, or the whole loop, ended.
enum class Step { Chunk, EndOfFile, LimitReached, Next, Fallback };

// The errors of fallocate() that only say punching holes is not supported here.
bool error_is_not_supported(int e) {
        return IN_SET(e, EOPNOTSUPP, ENOTTY, ENOSYS, EAFNOSUPPORT, EPFNOSUPPORT, EPROTONOSUPPORT, ESOCKTNOSUPPORT,
                      ENOPROTOOPT);
}

// Makes a hole of h bytes at the target's current offset and leaves the offset after it.
int target_make_hole(int fdt, uint64_t h) {
        off_t p = lseek(fdt, 0, SEEK_CUR);
        if (p < 0)
                return -errno;
        struct stat st;
        if (fstat(fdt, &st) < 0)
                return -errno;
        off_t z = st.st_size;

        if (p < z &&
            fallocate(fdt, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, p,
                      static_cast<off_t>(std::min<uint64_t>(h, static_cast<uint64_t>(z - p)))) < 0 &&
            !error_is_not_supported(errno))
                return -errno;

        if (static_cast<uint64_t>(p) + h > static_cast<uint64_t>(z)) {
                if (ftruncate(fdt, static_cast<off_t>(p + h)) < 0)
                        return -errno;
                if (lseek(fdt, 0, SEEK_END) < 0)
                        return -errno;
        } else if (lseek(fdt, static_cast<off_t>(p + h), SEEK_SET) < 0)
                return -errno;
        return 0;
}

// Skips the source over a hole (reproduced in the target) to its next data segment and caps *m at that segment.
// Returns a Step as int, or -errno.
int skip_hole(int fdf, int fdt, uint64_t *max_bytes, size_t *m, Step *ret) {
        off_t c = lseek(fdf, 0, SEEK_CUR);
        if (c < 0)
                return -errno;
        off_t e = lseek(fdf, c, SEEK_DATA);
        if (e < 0) {
                if (errno != ENXIO)
                        return -errno;
                e = lseek(fdf, 0, SEEK_END);
                if (e < 0)
                        return -errno;
        }

        if (e > c) {
                uint64_t h = std::min<uint64_t>(static_cast<uint64_t>(e - c), *max_bytes);
                if (int r = target_make_hole(fdt, h); r < 0)
                        return r;
                if (*max_bytes != UINT64_MAX) {
                        *max_bytes -= h;
                        if (*max_bytes == 0) {
                                // The source advances by what was copied, not to the data beyond the limit.
                                if (lseek(fdf, static_cast<off_t>(c + h), SEEK_SET) < 0)
                                        return -errno;
                                *ret = Step::LimitReached;
                                return 0;
                        }
                        *m = static_cast<size_t>(std::min<uint64_t>(*m, *max_bytes));
                }
        }

        off_t end = lseek(fdf, e, SEEK_HOLE);
        if (end < 0) {
                if (errno != ENXIO)
                        return -errno;
                *ret = Step::EndOfFile;
                return 0;
        }
        if (lseek(fdf, e, SEEK_SET) < 0) // SEEK_HOLE moved it
                return -errno;
        if (end == e) {
                *ret = Step::Next;
                return 0;
        }
        *m = static_cast<size_t>(std::min<uint64_t>(*m, static_cast<uint64_t>(end - e)));
        *ret = Step::Chunk;
        return 0;
}

// The last resort, through a stack buffer sized to the chunk. Kept out of line so that the buffer is released
// with each round. Returns the bytes copied, 0 at the end of the source, or -errno.
__attribute__((noinline)) ssize_t copy_through_buffer(int fdf, int fdt, size_t m, void **ret_remains,
                                                      size_t *ret_remains_size) {
        size_t size = std::min(m, COPY_BUFFER_SIZE);
        char *buf = static_cast<char *>(alloca(size));

        ssize_t n = read(fdf, buf, size);
        if (n < 0)
                return -errno;

        for (size_t done = 0; done < static_cast<size_t>(n);) {
                size_t z = static_cast<size_t>(n) - done;
                ssize_t k = write(fdt, buf + done, z);
                if (k < 0) {
                        int r = -errno;
                        // Already consumed from the source: the caller may want them back.
                        if (ret_remains) {
                                void *copy = memdup(buf + done, z);
                                if (!copy)
                                        return -ENOMEM;
                                *ret_remains = copy;
                        }
                        if (ret_remains_size)
                                *ret_remains_size = z;
                        return r;
                }
                assert_se(static_cast<size_t>(k) <= z);
                done += static_cast<size_t>(k);
        }
        return n;
}

// 0 when splice cannot be used, else the splice flags plus one.
int splice_mode_of(int fdf, int fdt) {
        int a = fd_is_nonblock_pipe(fdf);
        if (a < 0)
                return a;
        int b = fd_is_nonblock_pipe(fdt);
        if (b < 0)
                return b;
        if ((a == 0 && b == 0) || (a == 1 && b == 2) || (a == 2 && b == 1))
                return 0;
        return 1 + ((a == 2 || b == 2) ? SPLICE_F_NONBLOCK : 0);
}

struct CopyState {
        int fdf, fdt;
        uint64_t max_bytes;
        CopyFlags flags;
        void **ret_remains;
        size_t *ret_remains_size;
        copy_progress_bytes_t progress;
        void *userdata;

        bool try_cfr = true, try_sendfile = true, try_splice = true;
        int splice_mode = -1; // undecided
        uint64_t copied_total = 0;
};

enum class Method { CopyFileRange, Sendfile, Splice, Buffer };

// An in-kernel method that moved nothing: the source's end once something was copied; before that the kernel may
// just not know the size (files under /proc), so the buffer gets this round.
ssize_t classify_zero(const CopyState &s, Step *step) {
        *step = s.copied_total > 0 ? Step::EndOfFile : Step::Fallback;
        return 0;
}

// The in-kernel methods return a chunk (> 0, Step Chunk), 0 with the Step saying end of file, buffer, or next
// method (an error that only says the method doesn't apply here), or -errno.
ssize_t copy_with_copy_file_range(CopyState &s, size_t m, Step *step) {
        ssize_t n = copy_file_range(s.fdf, nullptr, s.fdt, nullptr, m, 0);
        if (n < 0) {
                if (errno == ENOSYS)
                        have_copy_file_range.store(0, std::memory_order_relaxed);
                else
                        have_copy_file_range.store(1, std::memory_order_relaxed);
                if (!IN_SET(errno, EINVAL, ENOSYS, EXDEV, EBADF, EOPNOTSUPP))
                        return -errno;
                *step = Step::Next;
                return 0;
        }
        have_copy_file_range.store(1, std::memory_order_relaxed);
        if (n == 0)
                return classify_zero(s, step);
        *step = Step::Chunk;
        return n;
}

ssize_t copy_with_sendfile(CopyState &s, size_t m, Step *step) {
        ssize_t n = sendfile(s.fdt, s.fdf, nullptr, m);
        if (n < 0) {
                if (!IN_SET(errno, EINVAL, ENOSYS))
                        return -errno;
                *step = Step::Next;
                return 0;
        }
        if (n == 0)
                return classify_zero(s, step);
        *step = Step::Chunk;
        return n;
}

ssize_t copy_with_splice(CopyState &s, size_t m, Step *step) {
        if (s.splice_mode < 0) {
                int r = splice_mode_of(s.fdf, s.fdt);
                if (r < 0)
                        return r;
                s.splice_mode = r;
        }
        *step = Step::Next;
        if (s.splice_mode == 0)
                return 0;

        ssize_t n = splice(s.fdf, nullptr, s.fdt, nullptr, m, static_cast<unsigned>(s.splice_mode - 1));
        if (n < 0)
                return IN_SET(errno, EINVAL, ENOSYS) ? 0 : -errno;
        if (n == 0)
                return classify_zero(s, step);
        *step = Step::Chunk;
        return n;
}

// One round of the loop. Returns 0 with *ret telling how it ended, or a negative error.
int copy_round(CopyState &s, Step *ret) {
        if (s.flags & (COPY_SIGINT | COPY_SIGTERM)) {
                int sig = pop_pending_signal(FLAGS_SET(s.flags, COPY_SIGINT) ? SIGINT : 0,
                                             FLAGS_SET(s.flags, COPY_SIGTERM) ? SIGTERM : 0);
                if (sig < 0)
                        return sig;
                if (sig > 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINTR), "Got %s, cancelling copy operation.",
                                               signal_to_string(sig));
        }

        size_t m = SSIZE_MAX;
        if (s.try_sendfile) {
                // sendfile() reports its count as ssize_t.
                assert_se(s.copied_total < SSIZE_MAX);
                m = static_cast<size_t>(SSIZE_MAX - s.copied_total);
        }
        if (s.max_bytes != UINT64_MAX)
                m = static_cast<size_t>(std::min<uint64_t>(m, s.max_bytes));
        if (s.progress)
                m = std::min(m, PROGRESS_CHUNK_MAX);

        // skip_hole() sets it on success; the initializer only quiets -O2's flow analysis.
        Step step = Step::Chunk;
        if (FLAGS_SET(s.flags, COPY_HOLES)) {
                if (int r = skip_hole(s.fdf, s.fdt, &s.max_bytes, &m, &step); r < 0)
                        return r;
                if (step != Step::Chunk) {
                        *ret = step;
                        return 0;
                }
        }

        ssize_t n = 0;
        Method method = Method::Buffer;
        step = Step::Next;
        if (s.try_cfr && have_copy_file_range.load(std::memory_order_relaxed) != 0) {
                n = copy_with_copy_file_range(s, m, &step);
                method = Method::CopyFileRange;
        }
        if (n >= 0 && step == Step::Next && s.try_sendfile) {
                n = copy_with_sendfile(s, m, &step);
                method = Method::Sendfile;
        }
        if (n >= 0 && step == Step::Next && s.try_splice) {
                n = copy_with_splice(s, m, &step);
                method = Method::Splice;
        }
        if (n < 0)
                return static_cast<int>(n);
        if (step == Step::EndOfFile) {
                *ret = step;
                return 0;
        }
        if (step != Step::Chunk) {
                n = copy_through_buffer(s.fdf, s.fdt, m, s.ret_remains, s.ret_remains_size);
                if (n < 0)
                        return static_cast<int>(n);
                if (n == 0) {
                        *ret = Step::EndOfFile;
                        return 0;
                }
                method = Method::Buffer;
        }

        // Once a method moved data, the ones before it are not tried again.
        switch (method) {
        case Method::Buffer:
                s.try_cfr = s.try_sendfile = s.try_splice = false;
                break;
        case Method::Splice:
                s.try_cfr = s.try_sendfile = false;
                break;
        case Method::Sendfile:
                s.try_cfr = false;
                break;
        case Method::CopyFileRange:
                break;
        }
        s.copied_total += static_cast<uint64_t>(n);
        if (IN_SET(method, Method::Sendfile, Method::CopyFileRange) && s.copied_total >= SSIZE_MAX - COPY_BUFFER_SIZE)
                s.try_sendfile = false;

        if (s.progress) {
                if (int r = s.progress(static_cast<uint64_t>(n), s.userdata); r < 0)
                        return r;
        }

        *ret = Step::Chunk;
        if (s.max_bytes != UINT64_MAX) {
                assert_se(s.max_bytes >= static_cast<uint64_t>(n));
                s.max_bytes -= static_cast<uint64_t>(n);
                if (s.max_bytes == 0)
                        *ret = Step::LimitReached;
        }
        return 0;
}

// After a successful clone: moves both offsets past what was cloned. Returns 0 when the source ended, 1 when
// the limit was cloned, or -errno.
int seek_past_clone(int fdf, off_t foffset, int fdt, off_t toffset, uint64_t max_bytes) {
        off_t end = lseek(fdf, 0, SEEK_END);
        if (end < 0)
                return -errno;
        if (end < foffset)
                return -ESPIPE;

        // The kernel clones only up to the source's end: a limit beyond it means the source ended first.
        if (max_bytes != UINT64_MAX && static_cast<uint64_t>(end - foffset) >= max_bytes) {
                if (lseek(fdf, foffset + static_cast<off_t>(max_bytes), SEEK_SET) < 0 ||
                    lseek(fdt, toffset + static_cast<off_t>(max_bytes), SEEK_SET) < 0)
                        return -errno;
                return 1;
        }

        if (lseek(fdt, toffset + (end - foffset), SEEK_SET) < 0)
                return -errno;
        return 0;
}

// Returns 0/1 as seek_past_clone() after a successful clone, -EAGAIN when no clone was made, or -errno.
int try_clone(int fdf, int fdt, uint64_t max_bytes) {
        off_t foffset = lseek(fdf, 0, SEEK_CUR);
        if (foffset < 0)
                return -EAGAIN;
        off_t toffset = lseek(fdt, 0, SEEK_CUR);
        if (toffset < 0)
                return -EAGAIN;

        int r;
        if (foffset == 0 && toffset == 0 && max_bytes == UINT64_MAX)
                r = reflink(fdf, fdt);
        else
                r = reflink_range(fdf, static_cast<uint64_t>(foffset), fdt, static_cast<uint64_t>(toffset),
                                  max_bytes == UINT64_MAX ? 0 : max_bytes);
        if (r < 0)
                return -EAGAIN;

        return seek_past_clone(fdf, foffset, fdt, toffset, max_bytes);
}

} // namespace

int copy_bytes_full(int fdf, int fdt, uint64_t max_bytes, CopyFlags copy_flags, void **ret_remains,
                    size_t *ret_remains_size, copy_progress_bytes_t progress, void *userdata) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);
        assert_se(!FLAGS_SET(copy_flags, COPY_LOCK_BSD));

        if (ret_remains)
                *ret_remains = nullptr;
        if (ret_remains_size)
                *ret_remains_size = 0;

        // Path-only handles can't be read or written: reopen those, and only those.
        OwnedFd fdf_opened, fdt_opened;
        fdf = fd_reopen_condition(fdf, O_RDONLY | O_CLOEXEC | O_NOCTTY, O_PATH, fdf_opened.put());
        if (fdf < 0)
                return fdf;
        fdt = fd_reopen_condition(fdt, O_RDWR | O_CLOEXEC | O_NOCTTY, O_PATH, fdt_opened.put());
        if (fdt < 0)
                return fdt;

        int result;
        if (FLAGS_SET(copy_flags, COPY_REFLINK) && max_bytes != 0 &&
            (result = try_clone(fdf, fdt, max_bytes)) != -EAGAIN) {
                if (result < 0)
                        return result;
                if (FLAGS_SET(copy_flags, COPY_VERIFY_LINKED)) {
                        if (int r = fd_verify_linked(fdf); r < 0)
                                return r;
                }
                return result;
        }

        if (max_bytes == 0)
                result = 1;
        else {
                CopyState s = {
                        .fdf = fdf,
                        .fdt = fdt,
                        .max_bytes = max_bytes,
                        .flags = copy_flags,
                        .ret_remains = ret_remains,
                        .ret_remains_size = ret_remains_size,
                        .progress = progress,
                        .userdata = userdata,
                };
                Step step = Step::Chunk;
                while (step != Step::EndOfFile && step != Step::LimitReached)
                        if (int r = copy_round(s, &step); r < 0)
                                return r;
                result = step == Step::LimitReached ? 1 : 0;
        }

        if (FLAGS_SET(copy_flags, COPY_VERIFY_LINKED)) {
                if (int r = fd_verify_linked(fdf); r < 0)
                        return r;
        }
        if (FLAGS_SET(copy_flags, COPY_TRUNCATE)) {
                off_t p = lseek(fdt, 0, SEEK_CUR);
                if (p < 0)
                        return -errno;
                if (ftruncate(fdt, p) < 0)
                        return -errno;
        }
        return result;
}

int reflink(int infd, int outfd) {
        assert_se(infd >= 0);
        assert_se(outfd >= 0);

        if (int r = fd_verify_regular(outfd); r < 0)
                return r;
        if (ioctl(outfd, FICLONE, infd) < 0)
                return -errno;
        return 0;
}

int reflink_range(int infd, uint64_t in_offset, int outfd, uint64_t out_offset, uint64_t sz) {
        assert_se(infd >= 0);
        assert_se(outfd >= 0);

        if (in_offset == 0 && out_offset == 0 && IN_SET(sz, UINT64_C(0), UINT64_MAX))
                return reflink(infd, outfd);

        if (int r = fd_verify_regular(outfd); r < 0)
                return r;
        struct file_clone_range args = {
                .src_fd = infd,
                .src_offset = in_offset,
                .src_length = sz,
                .dest_offset = out_offset,
        };
        if (ioctl(outfd, FICLONERANGE, &args) < 0)
                return -errno;
        return 0;
}
