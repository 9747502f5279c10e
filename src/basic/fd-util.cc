// Descriptor helpers: closing, closing all but a few, moving and renumbering, flags, reopening and identity.
#include "fd-util.h"

#include <errno.h>
#include <fcntl.h>

// glibc defines O_LARGEFILE as 0 on 64-bit ABIs, yet the kernel sets its own large-file bit on every open
// there and F_GETFL reports it; the bit differs between architectures, so take it from the kernel's header.
// Its structures clash with glibc's and are renamed away; the macros glibc already defined are kept.
#pragma push_macro("O_LARGEFILE")
#undef O_LARGEFILE
#define flock kernel_flock
#define flock64 kernel_flock64
#define f_owner_ex kernel_f_owner_ex
#include <asm/fcntl.h>
#undef flock
#undef flock64
#undef f_owner_ex
// This must be read before the macro is popped below, because afterwards O_LARGEFILE means glibc's
// value again, which may be 0.
static constexpr int KERNEL_O_LARGEFILE = O_LARGEFILE;
#pragma pop_macro("O_LARGEFILE")
// With a value of 0, masking the bit out in fd_verify_safe_flags_full() and fd_get_status_flags()
// would do nothing.
static_assert(KERNEL_O_LARGEFILE != 0);

#include <algorithm>
#include <atomic>
#include <limits.h>
#include <linux/fs.h>
#include <linux/kcmp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "dirent-util.h"
#include "errno-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "mountpoint-util.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "process-util.h"
#include "socket-util.h"
#include "sort-util.h"
#include "stat-util.h"
#include "stdio-util.h"
#include "string-util.h"

// Older headers lack it; its value is the same on every architecture.
#ifndef F_DUPFD_QUERY
#define F_DUPFD_QUERY (F_LINUX_SPECIFIC_BASE + 3)
#endif

namespace {

// Cleared for good the first time close_range() is refused or unknown. Threads can only store the same
// value, so no ordering is needed.
std::atomic<bool> close_range_usable = true;

// The last resort loops over every possible number; beyond this many it would take too long.
constexpr int FRUGAL_MAX_FD = 1024 * 1024;

// Sorted copies of the kept set up to this size stay on the stack.
constexpr size_t CLOSE_ALL_STACK_MAX = 64;

// Longest descriptor name ($LISTEN_FDNAMES).
constexpr size_t FDNAME_MAX = 255;

// Tells "this call can't be used here" from a real failure. A privilege error counts as well,
// since a system call filter may answer with one; both mean that another method has to be tried.
bool close_range_refused(int error) {
        return ERRNO_IS_NOT_SUPPORTED(error) || ERRNO_IS_PRIVILEGE(error);
}

// Both ends are inclusive. The error comes back as a value, so callers don't depend on errno
// surviving until they look at it.
int close_range_errno(unsigned first, unsigned last) {
        if (close_range(first, last, 0) < 0)
                return -errno;
        return 0;
}

// Handles the common cases of no or one kept descriptor with close_range() alone. Returns 1 when done,
// 0 when the caller has to go on, or -errno.
int close_all_fds_special_case(const int except[], size_t n_except) {
        assert_se(n_except == 0 || except);

        // More than one kept descriptor needs sorting first, which is left to the next strategy,
        // even if the entries are duplicates or negative.
        if (!close_range_usable.load(std::memory_order_relaxed) || n_except > 1)
                return 0;

        int r;
        // A single negative entry names no descriptor, so it is handled like an empty set.
        if (n_except == 0 || except[0] < 0)
                r = close_range_errno(3, INT_MAX);
        else {
                // The kept number splits the range in two. For k = 7 this closes 3 to 6 and then 8
                // upwards; for k = 3 the first range would be empty and is skipped; for k = 1 only
                // the second remains, raised to start at 3 so that stdio survives.
                int k = except[0];
                r = 0;
                if (k > 3)
                        r = close_range_errno(3, k - 1);
                // k + 1 would overflow for INT_MAX, and no descriptor lies above it anyway.
                if (r >= 0 && k != INT_MAX)
                        r = close_range_errno(std::max(k + 1, 3), UINT_MAX);
        }
        if (r >= 0)
                return 1;
        if (!close_range_refused(r))
                return r;
        // Later calls in this process then go straight to the other strategies instead of asking
        // the kernel again.
        close_range_usable.store(false, std::memory_order_relaxed);
        return 0;
}

// close_range() over the gaps of the sorted kept set, with 2 as the floor. Returns 1 when done, 0 when
// close_range() was refused, or -errno.
int close_all_fds_by_ranges(int sorted[], size_t n) {
        // Each pair of neighbours encloses one gap. With 7, 4 and -1 kept, the sorted array is -1,
        // 2, 4, 7: the first pair collapses to 2 and 2, the next closes 3, the last closes 5 to 6,
        // and the code after the loop closes everything from 8.
        for (size_t i = 0; i + 1 < n; i++) {
                int start = std::max(sorted[i], 2), end = std::max(sorted[i + 1], 2);
                assert_se(end >= start);
                // Neighbouring numbers and duplicates leave nothing between them, and the range
                // passed on would have its start above its end.
                if (end - start <= 1)
                        continue;
                if (int r = close_range_errno(start + 1, end - 1); r < 0) {
                        if (!close_range_refused(r))
                                return r;
                        close_range_usable.store(false, std::memory_order_relaxed);
                        // Gaps closed before the refusal need no undoing: the strategies that
                        // follow start over and cope with numbers that are already closed.
                        return 0;
                }
        }

        // The caller adds 2 to the set, so the array is never empty and its last element is at
        // least 2. The final range therefore never reaches into stdio.
        int largest = sorted[n - 1];
        if (largest == INT_MAX)
                return 1;
        if (int r = close_range_errno(largest + 1, INT_MAX); r < 0) {
                if (!close_range_refused(r))
                        return r;
                close_range_usable.store(false, std::memory_order_relaxed);
                return 0;
        }
        return 1;
}

// Returns 1 when done, 0 when the caller has to go on, or -errno.
int close_all_fds_by_sorted_ranges(const int except[], size_t n_except) {
        if (!close_range_usable.load(std::memory_order_relaxed))
                return 0;

        int stack[CLOSE_ALL_STACK_MAX];
        Owned<int, free> heap;
        int *sorted = stack;
        // The extra element is the 2 added below, which marks the end of stdio. The caller has
        // made sure that n_except is below SIZE_MAX, so the sum can't wrap.
        size_t n = n_except + 1;
        if (n > CLOSE_ALL_STACK_MAX) {
                heap.reset(static_cast<int *>(malloc(n * sizeof(int))));
                // Running out of memory is not an error here, because the strategies after this
                // one don't need the array.
                if (!heap)
                        return 0;
                sorted = heap.get();
        }

        std::copy(except, except + n_except, sorted);
        // With 2 in the sorted set the gap that starts at 3 is found like any other, even if the
        // caller keeps nothing or only negative entries.
        sorted[n_except] = 2;
        typed_qsort(sorted, n, cmp_int);
        return close_all_fds_by_ranges(sorted, n);
}

// Returns 1 when done (the result of the closes in *ret), 0 when /proc/self/fd can't be opened.
int close_all_fds_by_proc(const int except[], size_t n_except, int *ret) {
        OwnedDir d{opendir("/proc/self/fd")};
        if (!d)
                return 0;

        // The directory stream has a descriptor of its own, which shows up in the listing. It has
        // to stay open until the loop is over, and the stream's owner closes it.
        int dfd = dirfd(d.get()), r = 0;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                // An unknown type is let through, since not every file system reports one; the
                // name then decides.
                if (hidden_or_backup_file(de->d_name) || !IN_SET(de->d_type, DT_UNKNOWN, DT_LNK))
                        continue;
                int fd = parse_fd(de->d_name);
                // The first test covers stdio and also a negative result from parse_fd() for a
                // name that is not a descriptor number.
                if (fd <= 2 || fd == dfd || fd_in_set(fd, except, n_except))
                        continue;
                int q = close_nointr(fd);
                // The first error is remembered but the loop goes on, so one failing close doesn't
                // leave the rest open. A number that is already closed is what the caller wants
                // and doesn't count.
                if (q < 0 && q != -EBADF && r >= 0)
                        r = q;
        }
        *ret = entries.error() < 0 ? entries.error() : r;
        return 1;
}

// Tries every number from 3 up to the limit and needs neither /proc nor memory. The cost grows
// with the limit times the size of the kept set, which makes it the last choice.
int close_all_fds_frugal(const int except[], size_t n_except) {
        assert_se(except || n_except == 0);

        int max_fd = get_max_fd();
        if (max_fd < 0)
                return max_fd;
        // Trying every number of a huge table would take ages: better fail.
        if (max_fd > FRUGAL_MAX_FD)
                return log_debug_errno(SYNTHETIC_ERRNO(EPERM), "Refusing to loop over %d potential fds.", max_fd);

        int r = 0;
        for (int fd = 3; fd <= max_fd; fd++) {
                if (fd_in_set(fd, except, n_except))
                        continue;
                // Most numbers in the range are usually not open, so -EBADF is the normal answer
                // here and not a failure.
                int q = close_nointr(fd);
                if (q < 0 && q != -EBADF && r >= 0)
                        r = q;
        }
        return r;
}

} // namespace

// Returns the error as a value and leaves errno as close() set it. Callers that must keep errno
// intact go through safe_close().
int close_nointr(int fd) {
        assert_se(fd >= 0);

        if (close(fd) >= 0)
                return 0;
        // On Linux the descriptor is gone even when close() is interrupted: retrying could close
        // a descriptor that another thread has just been given.
        if (errno == EINTR)
                return 0;
        return -errno;
}

// Returns -EBADF in every case, so that "fd = safe_close(fd)" closes and invalidates in one step.
// Negative values are ignored. Other close errors are dropped, but -EBADF trips the assertion: it
// means the number was closed elsewhere, and a second close might have hit a descriptor of someone
// else.
int safe_close(int fd) {
        if (fd >= 0) {
                PROTECT_ERRNO;
                assert_se(close_nointr(fd) != -EBADF);
        }
        return -EBADF;
}

int fclose_nointr(FILE *f) {
        assert_se(f);

        // fclose() may fail without setting errno. Clearing it first keeps a stale value from
        // being reported, and EIO stands in when nothing was set.
        errno = 0;
        if (fclose(f) == 0)
                return 0;
        // As with close(), the stream is gone even when interrupted.
        if (errno == EINTR)
                return 0;
        return errno_or_else(EIO);
}

// The stream counterpart of safe_close(): it accepts a null pointer, keeps errno, and returns null
// for the caller to assign back.
FILE *safe_fclose(FILE *f) {
        if (f) {
                PROTECT_ERRNO;
                assert_se(fclose_nointr(f) != -EBADF);
        }
        return nullptr;
}

DIR *safe_closedir(DIR *d) {
        if (d) {
                PROTECT_ERRNO;
                assert_se(closedir(d) >= 0 || errno != EBADF);
        }
        return nullptr;
}

void safe_close_pair(int p[2]) {
        assert_se(p);

        // Both slots may hold the same descriptor, as with one socket used for reading and
        // writing. Closing it twice would trip the assertion in safe_close().
        if (p[0] == p[1]) {
                p[0] = p[1] = safe_close(p[0]);
                return;
        }
        p[0] = safe_close(p[0]);
        p[1] = safe_close(p[1]);
}

// Leaves the array as it is, so the numbers in it are stale afterwards; close_many_unset()
// overwrites them. Negative entries are skipped by safe_close(), but a descriptor listed twice
// trips its assertion.
void close_many(const int fds[], size_t n_fds) {
        assert_se(fds || n_fds == 0);

        for (size_t i = 0; i < n_fds; i++)
                safe_close(fds[i]);
}

void close_many_unset(int fds[], size_t n_fds) {
        assert_se(fds || n_fds == 0);

        for (size_t i = 0; i < n_fds; i++)
                fds[i] = safe_close(fds[i]);
}

// Takes ownership of the array as well as of the descriptors in it, so the array must come from
// malloc().
void close_many_and_free(int *fds, size_t n_fds) {
        close_many(fds, n_fds);
        free(fds);
}

// Descriptors received in control messages are already installed in this process and leak unless
// someone closes them. This drops them all when a message is not going to be used.
void cmsg_close_all(struct msghdr *mh) {
        assert_se(mh);

        for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(mh); cmsg; cmsg = CMSG_NXTHDR(mh, cmsg)) {
                if (cmsg->cmsg_level != SOL_SOCKET)
                        continue;
                // One SCM_RIGHTS message carries an array of descriptors. Its length includes the
                // header, so the count is what remains after CMSG_LEN(0) divided by the size of an
                // int: 12 bytes of payload are 3 descriptors.
                if (cmsg->cmsg_type == SCM_RIGHTS)
                        close_many(reinterpret_cast<const int *>(CMSG_DATA(cmsg)),
                                   (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                else if (cmsg->cmsg_type == SCM_PIDFD) {
                        assert_se(cmsg->cmsg_len == CMSG_LEN(sizeof(int)));
                        safe_close(*reinterpret_cast<const int *>(CMSG_DATA(cmsg)));
                }
        }
}

bool fd_in_set(int fd, const int fds[], size_t n_fds) {
        assert_se(fds || n_fds == 0);

        // Negative entries in a set are placeholders; without this check an invalid fd would match
        // one of them.
        if (fd < 0)
                return false;
        for (size_t i = 0; i < n_fds; i++)
                if (fds[i] == fd)
                        return true;
        return false;
}

int get_max_fd(void) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
                return -errno;

        // The larger of the two limits is taken, because the soft limit can be lowered while
        // descriptors with higher numbers are still open.
        rlim_t m = std::max(rl.rlim_cur, rl.rlim_max);
        if (m < 1024)
                return 1023;
        // Covers RLIM_INFINITY too, which is the largest rlim_t value. The limit is one more than
        // the highest number, so 524288 gives 524287; small limits are rounded up to give at least
        // 1023.
        if (m >= static_cast<rlim_t>(INT_MAX) + 1)
                return INT_MAX;
        return static_cast<int>(m - 1);
}

int read_nr_open(void) {
        // One read: every spawned executor asks, and the value is one short line.
        char nr_open[32];
        ssize_t n = -1;
        int fd = open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
                // One byte is left free for the terminator written below.
                n = read(fd, nr_open, sizeof nr_open - 1);
                // safe_close() is expected to keep errno, and saving it here makes the message
                // below report the error of read().
                int e = errno;
                safe_close(fd);
                errno = e;
        }
        if (n < 0)
                log_debug_errno(errno, "Failed to read /proc/sys/fs/nr_open, ignoring: %m");
        else {
                nr_open[n] = 0;
                nr_open[strcspn(nr_open, "\n")] = 0;
                int v;
                int r = safe_atoi(nr_open, &v);
                if (r >= 0)
                        return v;
                log_debug_errno(r, "Failed to parse /proc/sys/fs/nr_open value '%s', ignoring: %m", nr_open);
        }

        // The kernel's default.
        return 1024 * 1024;
}

// Goes from the cheapest method to the most expensive. The first two return nonzero when they have
// settled the matter, done or failed, and 0 to pass on to the next. The order also matters for
// correctness: a method that gave up halfway has only closed descriptors that the next one would
// have closed as well.
int close_all_fds(const int except[], size_t n_except) {
        assert_se(n_except == 0 || except);
        assert_se(n_except < SIZE_MAX);

        int r = close_all_fds_special_case(except, n_except);
        if (r != 0)
                return r < 0 ? r : 0;

        r = close_all_fds_by_sorted_ranges(except, n_except);
        if (r != 0)
                return r < 0 ? r : 0;

        if (close_all_fds_by_proc(except, n_except, &r) > 0)
                return r;

        return close_all_fds_frugal(except, n_except);
}

// Leaves out the two strategies that allocate, the sorted copy and the directory stream. With more
// than one kept descriptor the loop over all numbers is therefore the only way, and it refuses to
// run if the descriptor limit is too high.
int close_all_fds_without_malloc(const int except[], size_t n_except) {
        assert_se(n_except == 0 || except);

        int r = close_all_fds_special_case(except, n_except);
        if (r != 0)
                return r < 0 ? r : 0;

        return close_all_fds_frugal(except, n_except);
}

// Returns 1 if the flag was changed and 0 if it was already as wanted, so a caller can tell
// whether there is something to restore. The flag belongs to the open file description: every
// duplicate, also in other processes, sees the change.
int fd_nonblock(int fd, bool nonblock) {
        assert_se(fd >= 0);

        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0)
                return -errno;

        int nflags = nonblock ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
        if (nflags == flags)
                return 0;
        if (fcntl(fd, F_SETFL, nflags) < 0)
                return -errno;
        return 1;
}

int stdio_disable_nonblock(void) {
        int r = 0;
        // All three are tried even if one fails, and the first error is returned.
        for (int fd = 0; fd <= 2; fd++) {
                int q = fd_nonblock(fd, false);
                if (q < 0 && r >= 0)
                        r = q;
        }
        return r < 0 ? r : 0;
}

// Unlike O_NONBLOCK, this flag belongs to the single descriptor, so duplicates are not affected.
int fd_cloexec(int fd, bool cloexec) {
        assert_se(fd >= 0);

        int flags = fcntl(fd, F_GETFD, 0);
        if (flags < 0)
                return -errno;

        int nflags = cloexec ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC;
        if (nflags == flags)
                return 0;
        if (fcntl(fd, F_SETFD, nflags) < 0)
                return -errno;
        return 0;
}

int fd_cloexec_many(const int fds[], size_t n_fds, bool cloexec) {
        assert_se(fds || n_fds == 0);

        int r = 0;
        for (size_t i = 0; i < n_fds; i++) {
                if (fds[i] < 0)
                        continue;
                int q = fd_cloexec(fds[i], cloexec);
                if (q < 0 && r >= 0)
                        r = q;
        }
        return r;
}

int fd_is_opath(int fd) {
        assert_se(fd >= 0);

        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0)
                return -errno;
        return (flags & O_PATH) != 0;
}

// Returns 0 for anything but a pipe or FIFO, 1 for a blocking one and 2 for a non-blocking one. A
// plain truth test therefore only answers whether it is a pipe.
int fd_is_nonblock_pipe(int fd) {
        assert_se(fd >= 0);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISFIFO(st.st_mode))
                return 0;

        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0)
                return -errno;
        return (flags & O_NONBLOCK) ? 2 : 1;
}

int fd_validate(int fd) {
        if (fd < 0)
                return -EBADF;
        if (fcntl(fd, F_GETFD, 0) < 0)
                return -errno;
        return 0;
}

// Meant for descriptors that come from elsewhere: fails if a status flag is set that the caller
// hasn't named in extra_flags. On success the access mode comes back together with those extra
// flags that are set, so O_RDWR | O_APPEND passes only if O_APPEND is listed.
int fd_verify_safe_flags_full(int fd, int extra_flags) {
        assert_se(fd >= 0);

        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0)
                return -errno;

        int unexpected = flags & ~(O_ACCMODE | O_NOFOLLOW | KERNEL_O_LARGEFILE | extra_flags);
        if (unexpected != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EREMOTEIO), "Unexpected flags set for extrinsic fd: 0%o",
                                       static_cast<unsigned>(unexpected));

        return flags & (O_ACCMODE | extra_flags);
}

int fd_get_status_flags(int fd) {
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0)
                return -errno;
        return flags & ~KERNEL_O_LARGEFILE;
}

const char *accmode_to_string(int flags) {
        switch (flags & O_ACCMODE) {
        case O_RDONLY:
                return "ro";
        case O_WRONLY:
                return "wo";
        case O_RDWR:
                return "rw";
        default:
                return nullptr;
        }
}

// A colon is refused because it separates the names in $LISTEN_FDNAMES; control characters and
// bytes outside ASCII are refused too. The empty string is valid.
bool fdname_is_valid(const char *s) {
        if (!s)
                return false;

        size_t n = 0;
        for (const char *p = s; *p; p++, n++) {
                unsigned char c = *p;
                if (c < 0x20 || c > 0x7e || c == ':')
                        return false;
        }
        return n <= FDNAME_MAX;
}

int fd_get_diskseq(int fd, uint64_t *ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        uint64_t diskseq;
        if (ioctl(fd, BLKGETDISKSEQ, &diskseq) < 0) {
                // Callers get one error for "no sequence number here", whether the kernel doesn't
                // know the ioctl or the device rejects it.
                if (ERRNO_IS_NOT_SUPPORTED(errno) || errno == EINVAL)
                        return -EOPNOTSUPP;
                return -errno;
        }

        *ret = diskseq;
        return 0;
}

// Keeps a new descriptor out of the stdio range, where it would be mistaken for stdin, stdout or
// stderr if one of those was closed. On any failure the original is returned, still open, so the
// caller always holds a usable descriptor.
int fd_move_above_stdio(int fd) {
        if (fd < 0 || fd > 2)
                return fd;

        PROTECT_ERRNO;

        int flags = fcntl(fd, F_GETFD, 0);
        if (flags < 0)
                return fd;

        // A duplicate doesn't inherit the close-on-exec flag, so the variant that matches the
        // original is chosen. The 3 is the lowest number the copy may get.
        int copy = fcntl(fd, (flags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
        if (copy < 0)
                return fd;

        assert_se(copy > 2);
        (void) close_nointr(fd);
        return copy;
}

// On success from is closed and to owns the file; on failure from stays open and still belongs to
// the caller. A negative cloexec keeps the flag that from has.
int move_fd(int from, int to, int cloexec) {
        if (from < 0 || to < 0)
                return -EBADF;

        if (from == to) {
                if (cloexec >= 0) {
                        if (int r = fd_cloexec(to, cloexec); r < 0)
                                return r;
                }
                return to;
        }

        if (cloexec < 0) {
                int flags = fcntl(from, F_GETFD, 0);
                if (flags < 0)
                        return -errno;
                cloexec = (flags & FD_CLOEXEC) != 0;
        }

        // Whatever was open at to is closed and replaced in one step, so no other thread can grab
        // the number in between.
        if (dup3(from, to, cloexec ? O_CLOEXEC : 0) < 0)
                return -errno;

        safe_close(from);
        return to;
}

// Renumbers the descriptors to 3, 4, 5 and so on in array order and updates the array in place.
// After a failure each element still names an open descriptor, since it is updated right after its
// copy is made.
int pack_fds(int fds[], size_t n_fds) {
        if (n_fds == 0)
                return 0;
        assert_se(fds);

        // F_DUPFD gives the lowest free number at or above the target, so a copy may land on a later
        // element's target; the pass that follows starts at the first element that fell short.
        for (size_t start = 0;;) {
                size_t restart = SIZE_MAX;
                for (size_t i = start; i < n_fds; i++) {
                        int target = static_cast<int>(i + 3);
                        if (fds[i] == target)
                                continue;

                        int copy = fcntl(fds[i], F_DUPFD, target);
                        if (copy < 0)
                                return -errno;
                        safe_close(fds[i]);
                        fds[i] = copy;

                        if (copy == target || restart != SIZE_MAX)
                                continue;
                        // A target held by a descriptor outside the array would never be freed and the
                        // passes would go on forever.
                        assert_se(fd_in_set(target, fds, n_fds));
                        restart = i;
                }
                if (restart == SIZE_MAX)
                        break;
                start = restart;
        }

        assert_se(fds[0] == 3);
        return 0;
}

// Makes the three arguments stdin, stdout and stderr, with /dev/null for negative ones. Arguments
// above 2 are consumed, also on failure. The same descriptor may be passed more than once.
int rearrange_stdio(int in, int out, int err) {
        const int passed[3] = {in, out, err};
        int fd[3] = {in, out, err};
        int copies[3] = {-EBADF, -EBADF, -EBADF};
        int null_fd = -EBADF;

        // Whatever happens, the passed descriptors above 2 (each once) and our own helpers go.
        ScopeGuard cleanup{[&] {
                for (int i = 0; i < 3; i++)
                        if (passed[i] > 2 && !fd_in_set(passed[i], passed, i))
                                safe_close(passed[i]);
                close_many(copies, 3);
                if (null_fd > 2)
                        safe_close(null_fd);
        }};

        if (in < 0 || out < 0 || err < 0) {
                // The null device is opened just as far as needed: for writing if only outputs are
                // missing, for reading if only the input is, and for both if the input and an
                // output are.
                int mode = in >= 0 ? O_WRONLY : out < 0 || err < 0 ? O_RDWR : O_RDONLY;
                null_fd = open("/dev/null", mode | O_CLOEXEC);
                if (null_fd < 0)
                        return -errno;
                // If a stdio slot was closed, open() may have returned its number, and the dup2()
                // calls below could overwrite it before it is used.
                if (null_fd <= 2) {
                        int copy = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
                        if (copy < 0)
                                return -errno;
                        safe_close(null_fd);
                        null_fd = copy;
                }
        }

        // An argument in the stdio range other than its own slot could be overwritten by an earlier dup2().
        for (int i = 0; i < 3; i++) {
                if (fd[i] < 0)
                        fd[i] = null_fd;
                else if (fd[i] <= 2 && fd[i] != i) {
                        // Swapping with in = 1 and out = 0 shows the need: without copies, the
                        // first dup2() would replace descriptor 0 before it is duplicated to 1.
                        copies[i] = fcntl(fd[i], F_DUPFD_CLOEXEC, 3);
                        if (copies[i] < 0)
                                return -errno;
                        fd[i] = copies[i];
                }
        }

        for (int i = 0; i < 3; i++) {
                if (fd[i] == i) {
                        // dup2() onto the same number would change nothing, so close-on-exec has
                        // to be cleared by hand. In the other case dup2() clears it on the new
                        // descriptor.
                        if (int r = fd_cloexec(i, false); r < 0)
                                return r;
                        continue;
                }
                assert_se(fd[i] > 2);
                if (dup2(fd[i], i) < 0)
                        return -errno;
        }
        return 0;
}

char *format_proc_pid_fd_path(char buf[PROC_PID_FD_PATH_MAX], pid_t pid, int fd) {
        assert_se(buf);
        assert_se(pid >= 0);
        assert_se(fd >= 0);

        if (pid == 0)
                pid = getpid_cached();
        assert_message_se(snprintf_ok(buf, PROC_PID_FD_PATH_MAX, "/proc/%i/fd/%i", static_cast<int>(pid), fd),
                          "xsprintf: buf[] must be big enough");
        return buf;
}

// Explains why a path below /proc/self/fd was missing: -ENOSYS if /proc isn't mounted, -EBADF if
// it is, as then the descriptor itself isn't open, and -ENOENT if that can't be found out.
int proc_fd_enoent_errno(void) {
        int r = proc_mounted();
        if (r == 0)
                return -ENOSYS;
        if (r > 0)
                return -EBADF;
        return -ENOENT;
}

int fd_get_path(int fd, char **ret) {
        assert_se(fd >= 0 || fd == AT_FDCWD);

        if (fd == AT_FDCWD)
                return safe_getcwd(ret);

        int r = readlinkat_malloc(AT_FDCWD, format_proc_fd_path(fd), ret);
        if (r == -ENOENT)
                return proc_fd_enoent_errno();
        return r;
}

// Yields a new open file description with its own flags and position, unlike dup(). The original
// stays open and remains the caller's. O_CREAT makes no sense for a file that already exists and
// is asserted against.
int fd_reopen(int fd, int flags) {
        assert_se(fd >= 0 || fd == AT_FDCWD);
        assert_se(!FLAGS_SET(flags, O_CREAT));

        // Following the link through /proc would open whatever the descriptor's path now names.
        if (flags & O_NOFOLLOW)
                return -ELOOP;

        // Directories can be reopened through "." without /proc.
        if ((flags & O_DIRECTORY) || fd == AT_FDCWD) {
                int new_fd = openat(fd, ".", flags | O_DIRECTORY);
                if (new_fd < 0)
                        return -errno;
                return fd_move_above_stdio(new_fd);
        }

        int new_fd = open(format_proc_fd_path(fd), flags);
        if (new_fd < 0) {
                if (errno != ENOENT)
                        return -errno;
                return proc_fd_enoent_errno();
        }
        return fd_move_above_stdio(new_fd);
}

// Reopening starts at offset 0 without O_APPEND, so a writer would overwrite the beginning of the
// file. Both are carried over; a position that can't be set is only logged.
int fd_reopen_propagate_append_and_position(int fd, int flags) {
        assert_message_se(!(flags & (O_APPEND | O_DIRECTORY)), "!(flags & (O_APPEND|O_DIRECTORY))");

        int existing = fcntl(fd, F_GETFL, 0);
        if (existing < 0)
                return -errno;

        int new_fd = fd_reopen(fd, flags | (existing & O_APPEND));
        if (new_fd < 0)
                return new_fd;

        // Descriptors without a position (pipes, sockets) fail here, which leaves nothing to propagate.
        off_t p = lseek(fd, 0, SEEK_CUR);
        if (p <= 0)
                return new_fd;

        off_t q = lseek(new_fd, p, SEEK_SET);
        if (q < 0)
                log_debug_errno(errno, "Failed to propagate file position for re-opened fd %d, ignoring: %m", fd);
        else if (q != p)
                log_debug("Failed to propagate file position for re-opened fd %d (%lld != %lld), ignoring.", fd,
                          static_cast<long long>(q), static_cast<long long>(p));
        return new_fd;
}

// Reopens only if the flags selected by mask differ from the wanted ones. The return value is the
// descriptor to use, while *ret is what the caller has to close: -EBADF if the original is good
// enough, otherwise the new descriptor.
int fd_reopen_condition(int fd, int flags, int mask, int *ret) {
        assert_se(fd >= 0);
        assert_se(!FLAGS_SET(flags, O_CREAT));
        assert_se(ret);

        int existing = fcntl(fd, F_GETFL, 0);
        if (existing < 0)
                return -errno;

        if ((existing & mask) == (flags & mask)) {
                *ret = -EBADF;
                return fd;
        }

        int new_fd = fd_reopen(fd, flags);
        if (new_fd < 0)
                return new_fd;
        *ret = new_fd;
        return new_fd;
}

int same_fd(int a, int b) {
        assert_se(a >= 0);
        assert_se(b >= 0);

        // Equal numbers are the same file only if the descriptor is open at all.
        if (a == b) {
                int r = fd_validate(a);
                return r < 0 ? r : 1;
        }

        int r = fcntl(a, F_DUPFD_QUERY, b);
        if (r > 0)
                return 1;
        if (r == 0) {
                // The kernel answers 0 also when b isn't open.
                int q = fd_validate(b);
                return q < 0 ? q : 0;
        }
        // If a turns out to be open, the error doesn't settle the question and kcmp() is asked
        // next.
        if (errno == EBADF) {
                if (int q = fd_validate(a); q < 0)
                        return q;
        } else if (!ERRNO_IS_NOT_SUPPORTED(errno) && !ERRNO_IS_PRIVILEGE(errno) && errno != EINVAL)
                return -errno;

        pid_t pid = getpid_cached();
        r = static_cast<int>(syscall(SYS_kcmp, pid, pid, KCMP_FILE, a, b));
        // kcmp() returns 0 for the same open file description and a positive number for different
        // ones, so the result is inverted.
        if (r >= 0)
                return r == 0;
        if (!ERRNO_IS_NOT_SUPPORTED(errno) && !ERRNO_IS_PRIVILEGE(errno))
                return -errno;

        // Without either call only the inode and the status flags can be compared.
        struct stat sta, stb;
        if (fstat(a, &sta) < 0 || fstat(b, &stb) < 0)
                return -errno;
        if (!stat_inode_same(&sta, &stb))
                return 0;
        // Device nodes can't be told apart any further.
        if (S_ISCHR(sta.st_mode) || S_ISBLK(sta.st_mode))
                return 0;

        int fa = fcntl(a, F_GETFL, 0);
        if (fa < 0)
                return -errno;
        int fb = fcntl(b, F_GETFL, 0);
        if (fb < 0)
                return -errno;
        return fa == fb;
}

int fds_are_same_mount(int fd1, int fd2) {
        assert_se(fd1 >= 0);
        assert_se(fd2 >= 0);

        struct statx sx[2];
        const int fds[2] = {fd1, fd2};
        for (int i = 0; i < 2; i++)
                if (int r = statx_fallback(fds[i], "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx[i]);
                    r < 0)
                        return r;

        // Different inodes settle the question without looking up mount ids.
        if (!statx_inode_same(&sx[0], &sx[1]))
                return 0;

        for (int i = 0; i < 2; i++) {
                // Older kernels leave the mount id out of the result and clear its bit in the
                // mask; it is then looked up another way and filled in as if statx() had returned
                // it.
                if (sx[i].stx_mask & STATX_MNT_ID)
                        continue;
                int mntid;
                int r = path_get_mnt_id_at_fallback(fds[i], "", &mntid);
                // Without mount ids the same inode has to do.
                if (ERRNO_IS_NOT_SUPPORTED(r))
                        return 1;
                if (r < 0)
                        return r;
                assert_se(mntid >= 0);
                sx[i].stx_mnt_id = mntid;
                sx[i].stx_mask |= STATX_MNT_ID;
        }

        return statx_mount_same(&sx[0], &sx[1]);
}

// An empty or null path means dir_fd itself. Something that is not a directory can't be the root,
// so it gives 0 and not an error.
int path_is_root_at(int dir_fd, const char *path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        OwnedFd fd{openat(dir_fd, isempty(path) ? "." : path, O_PATH | O_CLOEXEC | O_DIRECTORY)};
        if (!fd)
                return errno == ENOTDIR ? 0 : -errno;

        // Comparing the directory with its parent also works inside a chroot, where ".." of the
        // root leads back to the root.
        OwnedFd parent{openat(fd.get(), "..", O_PATH | O_CLOEXEC | O_DIRECTORY)};
        if (!parent)
                return errno == ENOTDIR ? 0 : -errno;

        // The root is its own parent, on the same mount.
        return fds_are_same_mount(fd.get(), parent.get());
}
