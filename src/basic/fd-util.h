// Descriptor helpers: closing, closing all but a few, moving and renumbering, flags, reopening and identity.
#pragma once

#include <dirent.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"

#ifdef __cplusplus
#include "owned.h"
#endif

struct msghdr;

// Room for "/proc/self/fd/<int>" and "/proc/<pid>/fd/<int>" with their NUL.
#define PROC_FD_PATH_MAX (STRLEN("/proc/self/fd/") + DECIMAL_STR_MAX(int))
#define PROC_PID_FD_PATH_MAX (STRLEN("/proc//fd/") + DECIMAL_STR_MAX(pid_t) + DECIMAL_STR_MAX(int))

#ifdef __cplusplus
extern "C" {
#endif

// close() that counts EINTR as success. Returns 0 or -errno.
int close_nointr(int fd);
// Closes fd when it is not negative, keeping errno; closing a descriptor that is not open is a
// fatal assertion. Always returns -EBADF, to be stored back into the variable.
int safe_close(int fd);
// Closes both (once when equal) and stores -EBADF into both.
void safe_close_pair(int p[2]);
void close_many(const int fds[], size_t n_fds);
// As close_many(), and stores -EBADF into every element.
void close_many_unset(int fds[], size_t n_fds);
// As close_many(), then frees the heap array.
void close_many_and_free(int *fds, size_t n_fds);
// fclose() with errno cleared first: 0 on success or EINTR, -errno, or -EIO when fclose() failed
// without saying why.
int fclose_nointr(FILE *f);
// Closes f when not NULL, keeping errno; closing a bad stream is a fatal assertion. Returns NULL.
FILE *safe_fclose(FILE *f);
// Closes d when not NULL, keeping errno; closing a bad stream is a fatal assertion. Returns NULL.
DIR *safe_closedir(DIR *d);
// Closes the descriptors carried by SCM_RIGHTS and SCM_PIDFD messages of a received header.
void cmsg_close_all(struct msghdr *mh);

// Closes every descriptor above 2 that is not listed in except (negative entries ignored), by
// close_range() over the gaps where the kernel allows it, else through /proc/self/fd, else by
// trying every possible number. Returns 0, the first close failure other than -EBADF, or -errno;
// -EPERM when the last resort would have to try more than 1048576 numbers.
int close_all_fds(const int except[], size_t n_except);
// The same without allocating: close_range() only for at most one kept descriptor, else the
// bounded loop. Safe in a forked child of a threaded process.
int close_all_fds_without_malloc(const int except[], size_t n_except);
// The highest possible descriptor number by RLIMIT_NOFILE (never below 1023, at most INT_MAX), or -errno.
int get_max_fd(void);
// The kernel's ceiling for a process's descriptors (/proc/sys/fs/nr_open); 1048576 when that can't
// be read or parsed.
int read_nr_open(void);

// Returns 1 when O_NONBLOCK was changed, 0 when it already was as asked, or -errno.
int fd_nonblock(int fd, bool nonblock);
// Clears O_NONBLOCK on 0, 1 and 2; returns the first failure after trying all three.
int stdio_disable_nonblock(void);
// Returns 0 or -errno.
int fd_cloexec(int fd, bool cloexec);
// fd_cloexec() on every non-negative entry; returns the first failure after trying all.
int fd_cloexec_many(const int fds[], size_t n_fds, bool cloexec);
// Returns 1 for an O_PATH descriptor, 0 otherwise, or -errno.
int fd_is_opath(int fd);
// Returns 0 for an open descriptor, -EBADF for a negative or closed one, or -errno.
int fd_validate(int fd);
// For a descriptor received from another process: refuses (-EREMOTEIO) status flags other than the
// access mode, O_NOFOLLOW, the kernel's large-file flag and extra_flags. Returns the flags masked
// to the access mode and extra_flags, or -errno.
int fd_verify_safe_flags_full(int fd, int extra_flags);
// The status flags of fd (F_GETFL) without the kernel's large-file flag, which O_LARGEFILE does not name
// on 64-bit ABIs. The flags, or -errno.
int fd_get_status_flags(int fd);
// "ro", "wo" or "rw" for the access mode of flags; NULL for the fourth value.
const char *accmode_to_string(int flags) _const_;
// A name for $LISTEN_FDNAMES: printable ASCII without ':', at most 255 bytes; may be empty.
bool fdname_is_valid(const char *s) _pure_;
// The block device's disk sequence number. Returns 0, -EOPNOTSUPP when the kernel or the
// descriptor doesn't have one, or -errno.
int fd_get_diskseq(int fd, uint64_t *ret);

// Moves fd 0, 1 or 2 to the lowest free number above 2, keeping its close-on-exec flag, and
// returns the new number; any other fd, and any failure, returns fd. Keeps errno.
int fd_move_above_stdio(int fd);
// Makes from become to (cloexec: negative keeps from's flag) and closes from. Returns to, -EBADF
// for a negative argument, or -errno with from still open.
int move_fd(int from, int to, int cloexec);
// Renumbers the descriptors to 3, 4, … in array order, closing the old numbers. Every number
// from 3 up that isn't in the array must be free. Returns 0 or -errno (the array then holds
// the open descriptors as far as they got).
int pack_fds(int fds[], size_t n_fds);
// Installs in, out and err as 0, 1 and 2 (negative: /dev/null) without close-on-exec, and closes
// the passed descriptors above 2, on failure too. Returns 0 or the first -errno; after a failure
// the standard descriptors may be half set up.
int rearrange_stdio(int in, int out, int err);

// Writes "/proc/<pid>/fd/<fd>" (pid 0: the caller) into buf and returns buf.
char *format_proc_pid_fd_path(char buf[PROC_PID_FD_PATH_MAX], pid_t pid, int fd);
// The error for a missing /proc/self/fd/<fd>: -ENOSYS without /proc, -EBADF when /proc is
// there (the descriptor isn't open), -ENOENT when that can't be told.
int proc_fd_enoent_errno(void);
// The path fd was opened by, as the kernel now sees it (the working directory for AT_FDCWD).
// Returns 0; -ENOSYS without /proc, -EBADF for a descriptor that isn't open; -ENOMEM; -errno.
int fd_get_path(int fd, char **ret);
// Opens the file of fd (or the working directory for AT_FDCWD) again, with its own offset and
// status flags. Returns the new descriptor; -ELOOP for O_NOFOLLOW (and from the kernel for an
// O_PATH symlink); -ENOSYS without /proc, -EBADF for a descriptor that isn't open; -errno.
int fd_reopen(int fd, int flags);
// fd_reopen() that keeps fd's O_APPEND and file position. Returns the new descriptor or -errno.
int fd_reopen_propagate_append_and_position(int fd, int flags);
// Reopens fd only when the bits of mask differ between flags and its status flags. Returns the
// descriptor to use: the new one (also stored in *ret, for the caller to close) or fd itself
// (*ret set to -EBADF); -errno on failure.
int fd_reopen_condition(int fd, int flags, int mask, int *ret);
// Returns 1 when both refer to the same open file description, 0 if not, -EBADF when one isn't
// open, or -errno. Kernels without F_DUPFD_QUERY and kcmp see separate opens of one file with
// equal status flags as the same.
int same_fd(int a, int b);
// Returns 1 when both are the same inode on the same mount (the same inode alone when the kernel
// can't tell mounts), 0 if not, or -errno.
int fds_are_same_mount(int fd1, int fd2);
// Returns 1 when dir_fd/path (dir_fd itself for NULL or "") is the root directory of the process,
// 0 if not or when it isn't a directory, or -errno.
int path_is_root_at(int dir_fd, const char *path);

#ifdef __cplusplus
}

using OwnedFd = UniqueFd<safe_close>;

// A stream closed on every exit path.
using OwnedFile = Owned<FILE, safe_fclose>;
using OwnedDir = Owned<DIR, safe_closedir>;

static inline int fd_verify_safe_flags(int fd) {
        return fd_verify_safe_flags_full(fd, 0);
}

// "/proc/self/fd/<fd>" in a buffer that lives until the end of the full expression:
//   open(format_proc_fd_path(fd), O_RDONLY|O_CLOEXEC)
struct ProcFdPath {
        char buf[PROC_FD_PATH_MAX];
        operator const char *() const noexcept { return buf; }
};
static inline ProcFdPath format_proc_fd_path(int fd) {
        ProcFdPath p;
        snprintf(p.buf, sizeof(p.buf), "/proc/self/fd/%i", fd);
        return p;
}

// Internal to the library.
// True when fd equals a non-negative entry of fds.
bool fd_in_set(int fd, const int fds[], size_t n_fds);
// 0 when fd is not a FIFO, 1 for a blocking one, 2 for a non-blocking one, or -errno.
int fd_is_nonblock_pipe(int fd);
#endif
