// Data descriptors: bytes, or the content of another descriptor, behind a read-only descriptor that
// can be handed to another process.
#include "data-fd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "copy.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "io-util.h"
#include "log.h"
#include "memfd-util.h"
#include "tmpfile-util.h"

// Where copy_data_fd() keeps a copy: in memory below the first size, in the temporary directory
// below the second, else in the directory for large temporary files.
static constexpr uint64_t DATA_FD_MEMORY_MAX = UINT64_C(64) * 1024;
static constexpr uint64_t DATA_FD_TMP_MAX = UINT64_C(1024) * 1024;

// One write of all of data; a short one is an error, not a reason to go on.
static int write_all_once(int fd, const void *data, size_t size) {
        ssize_t n = write(fd, data, size);
        if (n < 0)
                return -errno;
        if (static_cast<size_t>(n) != size)
                return -EIO;
        return 0;
}

// A non-blocking pipe, both ends above the standard descriptors, that takes size bytes at once: 1, or
// 0 when none can.
static int pipe_of_capacity(size_t size, OwnedFd *ret_read, OwnedFd *ret_write) {
        int pipefds[2];
        if (pipe2(pipefds, O_CLOEXEC | O_NONBLOCK) < 0)
                return -errno;
        OwnedFd rfd{fd_move_above_stdio(pipefds[0])}, wfd{fd_move_above_stdio(pipefds[1])};

        int capacity = fcntl(wfd.get(), F_GETPIPE_SZ);
        if (capacity < 0)
                return -errno;
        if (static_cast<size_t>(capacity) < size) {
                if (size > INT_MAX)
                        return -E2BIG;
                capacity = fcntl(wfd.get(), F_SETPIPE_SZ, static_cast<int>(size));
                if (capacity < 0 || static_cast<size_t>(capacity) < size)
                        return 0;
        }
        *ret_read = std::move(rfd);
        *ret_write = std::move(wfd);
        return 1;
}

// A pipe holding the data in *ret: returns 1, or 0 when no pipe can take that much at once.
static int data_fd_pipe(const void *data, size_t size, int *ret) {
        OwnedFd rfd, wfd;
        if (int r = pipe_of_capacity(size, &rfd, &wfd); r <= 0)
                return r;

        if (int r = write_all_once(wfd.get(), data, size); r < 0)
                return r;
        if (int r = fd_nonblock(rfd.get(), false); r < 0)
                return r;
        // The reader sees end of file right after the data.
        wfd.reset();
        *ret = TAKE_FD(rfd);
        return 1;
}

int acquire_data_fd_full(const void *data, size_t size, AcquireDataFdFlags flags) {
        assert_se(data || size == 0);

        if (size == SIZE_MAX)
                size = strlen(static_cast<const char *>(data));

        if (size == 0 && !(flags & DATA_FD_NO_DEV_NULL)) {
                int fd = open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY);
                if (fd < 0)
                        return -errno;
                return fd_move_above_stdio(fd);
        }

        if (!(flags & DATA_FD_NO_MEMFD)) {
                int r = memfd_new_and_seal("data-fd", data, size);
                if (r >= 0 || !ERRNO_IS_NOT_SUPPORTED(r))
                        return r;
        }

        if (!(flags & DATA_FD_NO_PIPE)) {
                int fd = -EBADF;
                int r = data_fd_pipe(data, size, &fd);
                if (r < 0)
                        return r;
                if (r > 0)
                        return fd;
        }

        if (!(flags & DATA_FD_NO_TMPFILE)) {
                int fd = open("/dev/shm", O_RDWR | O_TMPFILE | O_CLOEXEC, 0500);
                if (fd >= 0) {
                        OwnedFd tmp{fd_move_above_stdio(fd)};
                        if (int r = write_all_once(tmp.get(), data, size); r < 0)
                                return r;
                        return fd_reopen(tmp.get(), O_RDONLY | O_CLOEXEC);
                }
        }

        if (!(flags & DATA_FD_NO_REGULAR_FILE)) {
                char pattern[] = "/dev/shm/data-fd-XXXXXX";
                int fd = mkostemp_safe(pattern);
                if (fd < 0)
                        return fd;
                // The name only lives while the data goes in.
                UnlinkTempfile unlink_name{pattern};
                OwnedFd tmp{fd};
                if (int r = write_all_once(tmp.get(), data, size); r < 0)
                        return r;
                return fd_reopen(tmp.get(), O_RDONLY | O_CLOEXEC);
        }

        return -EOPNOTSUPP;
}

namespace {

// The part of a copy made so far: a descriptor readable from its start, and bytes that were read
// from the source but found no room in it.
struct PartialCopy {
        OwnedFd fd;
        Owned<void, free> remains;
        size_t remains_size = 0;
};

} // namespace

// Copies the first bytes of fd into a pipe. Returns 1 with the blocking read end in *ret when the
// source ended there, 0 when the rest must go elsewhere (*part holds what was taken), or an error.
static int copy_data_fd_pipe(int fd, PartialCopy *part, int *ret) {
        OwnedFd rfd, wfd;
        if (int r = pipe_of_capacity(DATA_FD_MEMORY_MAX, &rfd, &wfd); r <= 0)
                return r;

        Owned<void, free> remains;
        size_t remains_size = 0;
        int r = copy_bytes_full(fd, wfd.get(), DATA_FD_MEMORY_MAX, static_cast<CopyFlags>(0), remains.put(),
                                &remains_size, nullptr, nullptr);
        if (r == 0) {
                if (r = fd_nonblock(rfd.get(), false); r < 0)
                        return r;
                *ret = TAKE_FD(rfd);
                return 1;
        }
        // A full pipe is no failure: what didn't fit goes on to a file.
        if (r < 0 && r != -EAGAIN)
                return r;

        part->fd = std::move(rfd);
        part->remains = std::move(remains);
        part->remains_size = remains_size;
        return 0;
}

// Fills a new unnamed file in directory with the part copied so far and then up to max_bytes more of
// fd. Returns 0 when fd ended there, 1 when not, or an error; the file is handed out in *ret either way.
static int copy_data_fd_file(int fd, PartialCopy *part, const char *directory, uint64_t max_bytes, CopyFlags part_flags,
                             OwnedFd *ret) {
        int r = open_tmpfile_unlinkable(directory, O_RDWR | O_CLOEXEC);
        if (r < 0)
                return r;
        OwnedFd tmp{r};

        if (part->fd) {
                r = copy_bytes(part->fd.get(), tmp.get(), UINT64_MAX, part_flags);
                if (r < 0)
                        return r;
                assert_se(r == 0);
        }
        if (part->remains_size > 0) {
                r = loop_write_full(tmp.get(), part->remains.get(), part->remains_size, USEC_INFINITY);
                if (r < 0)
                        return r;
        }

        r = copy_bytes(fd, tmp.get(), max_bytes, COPY_REFLINK);
        if (r < 0)
                return r;
        *ret = std::move(tmp);
        return r;
}

int copy_data_fd(int fd) {
        assert_se(fd >= 0);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (S_ISDIR(st.st_mode))
                return -EISDIR;
        if (S_ISLNK(st.st_mode))
                return -ELOOP;
        if (!S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
                return -EBADFD;
        bool small_file = !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < DATA_FD_MEMORY_MAX;
        bool medium_file = !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < DATA_FD_TMP_MAX;

        PartialCopy part;
        int r;

        if (small_file) {
                r = memfd_new("data-fd");
                if (r >= 0) {
                        OwnedFd memfd{r};
                        r = copy_bytes(fd, memfd.get(), DATA_FD_MEMORY_MAX, static_cast<CopyFlags>(0));
                        if (r < 0)
                                return r;
                        if (lseek(memfd.get(), 0, SEEK_SET) < 0)
                                return -errno;
                        if (r == 0) {
                                if (r = memfd_set_sealed(memfd.get()); r < 0)
                                        return r;
                                return TAKE_FD(memfd);
                        }
                        part.fd = std::move(memfd);
                } else {
                        int pipe_fd = -EBADF;
                        r = copy_data_fd_pipe(fd, &part, &pipe_fd);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                return pipe_fd;
                }
        }

        if (medium_file && DATA_FD_MEMORY_MAX + part.remains_size < DATA_FD_TMP_MAX) {
                OwnedFd tmp;
                r = copy_data_fd_file(fd, &part, nullptr, DATA_FD_TMP_MAX - DATA_FD_MEMORY_MAX - part.remains_size,
                                      static_cast<CopyFlags>(0), &tmp);
                if (r < 0)
                        return r;
                if (r == 0)
                        return fd_reopen(tmp.get(), O_RDONLY | O_CLOEXEC);
                if (lseek(tmp.get(), 0, SEEK_SET) < 0)
                        return -errno;
                part.fd = std::move(tmp);
                part.remains.reset();
                part.remains_size = 0;
        }

        const char *var_tmp;
        if (r = var_tmp_dir(&var_tmp); r < 0)
                return r;
        OwnedFd tmp;
        r = copy_data_fd_file(fd, &part, var_tmp, UINT64_MAX, COPY_REFLINK, &tmp);
        if (r < 0)
                return r;
        assert_se(r == 0);
        return fd_reopen(tmp.get(), O_RDONLY | O_CLOEXEC);
}

int memfd_clone_fd(int fd, const char *name, int mode) {
        assert_se(fd >= 0);
        // clang-format off
        assert_se(IN_SET(mode & O_ACCMODE, O_RDONLY, O_RDWR));
        assert_se((mode & ~(O_RDONLY|O_RDWR|O_CLOEXEC)) == 0);
        // clang-format on

        bool read_only = (mode & O_ACCMODE) == O_RDONLY;

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;

        unsigned flags = (st.st_mode & 0111) ? MFD_EXEC : MFD_NOEXEC_SEAL;
        if (read_only)
                flags |= MFD_ALLOW_SEALING | MFD_CLOEXEC;
        else if (mode & O_CLOEXEC)
                flags |= MFD_CLOEXEC;

        int r = memfd_create_wrapper(name, flags);
        if (r < 0)
                return r;
        OwnedFd memfd{r};

        r = copy_bytes(fd, memfd.get(), UINT64_MAX, COPY_REFLINK);
        if (r < 0)
                return r;

        if (read_only) {
                if (r = memfd_set_sealed(memfd.get()); r < 0)
                        return r;
                return fd_reopen(memfd.get(), mode);
        }

        if (lseek(memfd.get(), 0, SEEK_SET) < 0)
                return -errno;
        return TAKE_FD(memfd);
}
