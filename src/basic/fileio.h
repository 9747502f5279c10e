// Reading and writing files and streams.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "macro.h"
#include "time-util.h"

struct iovec;
struct stat;

#ifdef __cplusplus
#include "fd-util.h"
#endif

// The longest line the one-line readers accept.
#define LONG_LINE_MAX (1U * 1024U * 1024U)
// The largest buffer a virtual file read uses.
#define READ_VIRTUAL_BYTES_MAX (static_cast<size_t>(4U * 1024U * 1024U - 2U))

typedef enum ReadFullFileFlags : unsigned {
        READ_FULL_FILE_ERASE = 1 << 0,                 // buffers that held the data are erased: for secrets
        READ_FULL_FILE_UNBASE64 = 1 << 1,              // the content is base64 text; hand out the bytes
        READ_FULL_FILE_UNHEX = 1 << 2,                 // the content is hexadecimal text; hand out the bytes
        READ_FULL_FILE_WARN_WORLD_ACCESSIBLE = 1 << 3, // warn when a regular file is accessible by others
        READ_FULL_FILE_CONNECT_SOCKET = 1 << 4,        // connect to an AF_UNIX socket and read what it sends
        READ_FULL_FILE_FAIL_WHEN_LARGER = 1 << 5,      // the size is a limit: more data is -E2BIG
} ReadFullFileFlags;

typedef enum ReadLineFlags : unsigned {
        READ_LINE_ONLY_NUL = 1 << 0,  // only NUL ends a line
        READ_LINE_IS_A_TTY = 1 << 1,  // the stream is a terminal: never read past the line end
        READ_LINE_NOT_A_TTY = 1 << 2, // the stream is known not to be one
} ReadLineFlags;

typedef enum WriteStringFileFlags : unsigned {
        WRITE_STRING_FILE_CREATE = 1 << 0,
        WRITE_STRING_FILE_TRUNCATE = 1 << 1,
        WRITE_STRING_FILE_ATOMIC = 1 << 2, // a temporary file renamed over the target; needs CREATE
        WRITE_STRING_FILE_NO_NEWLINE = 1 << 3,
        // A failed write counts as success when the file already holds the string.
        WRITE_STRING_FILE_VERIFY_ON_FAILURE = 1 << 4,
        WRITE_STRING_FILE_VERIFY_IGNORE_NEWLINE = 1 << 5, // ... accepting a trailing newline even with NO_NEWLINE
        WRITE_STRING_FILE_SYNC = 1 << 6,
        WRITE_STRING_FILE_UNBUFFERED = 1 << 7, // the line and its newline go out in one write(2)
        WRITE_STRING_FILE_NOFOLLOW = 1 << 8,   // refuse a final symlink (direct writes only)
        WRITE_STRING_FILE_MKDIR_0755 = 1 << 9,
        WRITE_STRING_FILE_MODE_0600 = 1 << 10, // a created file gets 0600 (wins over 0444), else 0644
        WRITE_STRING_FILE_MODE_0444 = 1 << 11,
        WRITE_STRING_FILE_SKIP_UNCHANGED = 1 << 12, // no write when the content already equals the string
        WRITE_STRING_FILE_LABEL = 1 << 13,          // label a created file through the security-label hooks
} WriteStringFileFlags;

typedef enum XFopenFlags : unsigned {
        XFOPEN_UNLOCKED = 1 << 0, // no stdio locking: the caller owns the stream alone
        XFOPEN_SOCKET = 1 << 1,   // connect to an AF_UNIX socket found at the path
} XFopenFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(WriteStringFileFlags)
FLAGS_OPERATORS(ReadFullFileFlags)
FLAGS_OPERATORS(ReadLineFlags)
FLAGS_OPERATORS(XFopenFlags)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Reads f from offset (UINT64_MAX: from the current position) into a NUL-terminated heap buffer.
// size is the most to read (SIZE_MAX: everything), a limit with READ_FULL_FILE_FAIL_WHEN_LARGER.
// Without ret_size, data holding a NUL byte is refused. Returns 0; -ERANGE for an offset beyond
// the signed range; -E2BIG past the limit or 64 MiB; -EBADMSG for an embedded NUL; the decoders'
// errors; -ENOMEM; -errno, or -EIO for a read error that doesn't say why.
int read_full_stream_full(FILE *f, const char *filename, uint64_t offset, size_t size, ReadFullFileFlags flags,
                          char **ret_contents, size_t *ret_size);
// The same for dir_fd/filename, which may also be an AF_UNIX socket (READ_FULL_FILE_CONNECT_SOCKET,
// without an offset; bound to bind_name first when given). Returns the same, or the open's -errno.
int read_full_file_full(int dir_fd, const char *filename, uint64_t offset, size_t size, ReadFullFileFlags flags,
                        const char *bind_name, char **ret_contents, size_t *ret_size);

// Reads a kernel virtual file (procfs, sysfs) with one read() per attempt (files that report no
// size: read() until their end), up to max_size bytes (at most READ_VIRTUAL_BYTES_MAX, or
// SIZE_MAX). Returns 1 when complete, 0 when cut at max_size, -EBADF for a file that isn't
// regular, -EFBIG when it keeps growing or is too large, -EBADMSG for an embedded NUL without
// ret_size, -ENOMEM, or -errno.
int read_virtual_file_fd(int fd, size_t max_size, char **ret_contents, size_t *ret_size);
// The same for dir_fd/filename; a NULL filename reads dir_fd itself (-EBADF for AT_FDCWD).
int read_virtual_file_at(int dir_fd, const char *filename, size_t max_size, char **ret_contents, size_t *ret_size);

// Reads one line ended by "\n", "\r", NUL, a run of distinct ones of these, or end of file; the
// line must have fewer than limit characters. ret may be NULL to skip the line. Returns the bytes
// consumed with the line end (0 at end of file, with an empty string), -ENOBUFS for a longer line,
// -ENOMEM, or the read error.
int read_line_full(FILE *f, size_t limit, ReadLineFlags flags, char **ret);
// A line with surrounding white space removed. Returns 1 for a line (maybe empty), 0 at end of
// file, or the errors of read_line_full().
int read_stripped_line(FILE *f, size_t limit, char **ret);
// The first line of dir_fd/filename (at most LONG_LINE_MAX). Returns as read_line_full(), or the
// open's -errno.
int read_one_line_file_at(int dir_fd, const char *filename, char **ret);
// fgetc() that reports errors. Returns 1 with the character, 0 at end of file (*ret = 0), or
// -errno (-EIO when the C library doesn't say why).
int safe_fgetc(FILE *f, char *ret);

// The value of "pattern:" at the start of a line of a /proc file, without leading zeros (all zeros
// give "0"), up to the first of the terminator characters. Returns 0, -ENOENT when there is no such
// field, -ENOMEM, or the read error.
int get_proc_field(const char *filename, const char *pattern, const char *terminator, char **field);
// Whether path starts with "#!"; hands out the interpreter. Returns 1, 0 when it is no script, or
// -errno.
int executable_is_script(const char *path, char **interpreter);
// Warns when filename is accessible by others: as a syntax message of unit and line when unit is
// given. st NULL: stat() the name. Returns 0, or the stat's -errno.
int warn_file_is_world_accessible(const char *filename, const struct stat *st, const char *unit, unsigned line);

// Writes line to f (a newline added unless NO_NEWLINE is set or line ends in one), flushes it and,
// with ts, sets the file's access and modification times to *ts. Returns 0 (also when
// SKIP_UNCHANGED finds the value in place); -EIO when the stream had failed before; -EBADF when ts
// or SKIP_UNCHANGED need a descriptor the stream lacks; -ENOMEM; or the write's -errno.
int write_string_stream_full(FILE *f, const char *line, WriteStringFileFlags flags, const struct timespec *ts);
// Writes line to dir_fd/fn, directly or (ATOMIC) through a temporary file renamed over it; a created
// file gets the flags' mode less the umask. label_fn names what the label hooks see for a direct
// create (NULL: fn). Without ATOMIC a final symlink is followed unless NOFOLLOW is given (pass
// it, or ATOMIC, in directories that others can write to). On failure a file this call created is
// removed again. Returns 0, or the first failure's -errno (with VERIFY_ON_FAILURE: 0 when the file
// already holds line).
int write_string_file_full(int dir_fd, const char *fn, const char *line, WriteStringFileFlags flags,
                           const struct timespec *ts, const char *label_fn);
// write_string_file_full() of the formatted text to fn. Returns the same, or -ENOMEM.
int write_string_filef(const char *fn, WriteStringFileFlags flags, const char *format, ...) _printf_(3, 4);
// The base64 text of data (NULL: nothing), a line break every 79 characters, written with
// write_string_file_full(). Returns the same, or -ENOMEM.
int write_base64_file_at(int dir_fd, const char *fn, const struct iovec *data, WriteStringFileFlags flags);
// Replaces fn atomically with a line holding n. Returns 0, -ERANGE for 0 or USEC_INFINITY, or
// the write's error.
int write_timestamp_file_atomic(const char *fn, usec_t n);
// The value written by write_timestamp_file_atomic(). Returns 0; -ERANGE for 0, USEC_INFINITY or
// a number too large; -EINVAL for malformed text; or the read's error.
int read_timestamp_file(const char *fn, usec_t *ret);
// Whether dir_fd/fn holds exactly blob (with accept_extra_nl, also blob plus a newline). Returns 1
// or 0; -ENOMEM; or the open's or read's -errno (-EIO when the read doesn't say why).
int verify_file_at(int dir_fd, const char *fn, const char *blob, bool accept_extra_nl);

// Flushes the stream: 0, or -errno (-EIO when errno says nothing) when its error flag is set.
int fflush_and_check(FILE *f);
// fflush_and_check(), then fsync_full() when the stream has a descriptor. Returns 0 or the first
// error.
int fflush_sync_and_check(FILE *f);
// Writes s to f (NULL: stdout) and a newline unless s ends in one; nothing for a NULL or empty s.
// Returns 1 when the newline was added, 0 when not, -EIO when a write failed.
int fputs_with_newline(FILE *f, const char *s);
// Writes s to f (NULL: stdout), preceded by separator (NULL: " ") when *space is already true;
// then sets *space. Returns 0, or -EIO when a write failed.
int fputs_with_separator(FILE *f, const char *s, const char *separator, bool *space);

// Open flags for an fopen() mode: "r", "w", "a", each optionally with "+", then any of "m"
// (ignored), "x" (O_EXCL), "e" (O_CLOEXEC). Returns the flags, or -EINVAL.
int fopen_mode_to_flags(const char *mode);
// Opens dir_fd/path as a stream (open_flags are added to the mode's). With XFOPEN_SOCKET a path
// that is an AF_UNIX stream socket is connected to (from bind_name when given) and read. Returns
// 0; -ENXIO for a socket that isn't to be or can't be read; -errno.
int xfopenat_full(int dir_fd, const char *path, const char *mode, int open_flags, XFopenFlags flags,
                  const char *bind_name, FILE **ret);
// Opens a directory stream (open flags must not hold O_CREAT). NULL with errno set on failure.
DIR *xopendirat(int dir_fd, const char *name, int flags);
// A stream on a new open of fd's file, with its own position and flags; fd stays as it is.
// Returns 0, -EINVAL for a bad mode, or -errno.
int fdopen_independent(int fd, const char *mode, FILE **ret);
// fdopen() without stdio locking. Returns 0 or -errno.
int fdopen_unlocked(int fd, const char *mode, FILE **ret);
// These hand the descriptor in *fd to the new stream: *fd becomes -EBADF, on success only.
int take_fdopen_unlocked(int *fd, const char *mode, FILE **ret);
// NULL with errno set on failure.
FILE *take_fdopen(int *fd, const char *mode);
DIR *take_fdopendir(int *dfd);
// The C library's memory streams with stream locking left to the caller; NULL on failure.
FILE *open_memstream_unlocked(char **ptr, size_t *sizeloc);
FILE *fmemopen_unlocked(void *buf, size_t size, const char *mode);

// Finds path in the first of the search directories (resolved under root, NULL: none) that has it;
// an absolute path is taken as it is. mode is open flags when ret_fd is wanted (then O_CREAT is
// not allowed), else an access(2) mode for an absolute path (a relative one is only looked for).
// Hands out the descriptor and the simplified path found (both optional). Returns 0; -ENOENT
// when found nowhere; -ENOMEM; or the first other -errno, which ends the search.
int search_and_open(const char *path, int mode, const char *root, const char *const *search, int *ret_fd,
                    char **ret_path);
// search_and_open() giving a stream opened with the fopen() mode (required with ret_file).
// Returns the same, or -EINVAL for a bad mode before anything is searched.
int search_and_fopen(const char *path, const char *mode, const char *root, const char *const *search, FILE **ret_file,
                     char **ret_path);
// The same with the directories as a NUL-separated list.
int search_and_fopen_nulstr(const char *path, const char *mode, const char *root, const char *search, FILE **ret_file,
                            char **ret_path);

#ifdef __cplusplus
}
#endif

static inline int read_full_stream(FILE *f, char **ret_contents, size_t *ret_size) {
        return read_full_stream_full(f, NULL, UINT64_MAX, SIZE_MAX, static_cast<ReadFullFileFlags>(0), ret_contents,
                                     ret_size);
}
static inline int read_full_file(const char *filename, char **ret_contents, size_t *ret_size) {
        return read_full_file_full(AT_FDCWD, filename, UINT64_MAX, SIZE_MAX, static_cast<ReadFullFileFlags>(0), NULL,
                                   ret_contents, ret_size);
}
static inline int read_virtual_file(const char *filename, size_t max_size, char **ret_contents, size_t *ret_size) {
        return read_virtual_file_at(AT_FDCWD, filename, max_size, ret_contents, ret_size);
}
static inline int read_line(FILE *f, size_t limit, char **ret) {
        return read_line_full(f, limit, static_cast<ReadLineFlags>(0), ret);
}
static inline int read_one_line_file(const char *filename, char **ret) {
        return read_one_line_file_at(AT_FDCWD, filename, ret);
}
static inline int write_string_stream(FILE *f, const char *line, WriteStringFileFlags flags) {
        return write_string_stream_full(f, line, flags, NULL);
}
static inline int write_string_file_at(int dir_fd, const char *fn, const char *line, WriteStringFileFlags flags) {
        return write_string_file_full(dir_fd, fn, line, flags, NULL, NULL);
}
static inline int write_string_file(const char *fn, const char *line, WriteStringFileFlags flags) {
        return write_string_file_at(AT_FDCWD, fn, line, flags);
}
static inline int verify_file(const char *fn, const char *blob, bool accept_extra_nl) {
        return verify_file_at(AT_FDCWD, fn, blob, accept_extra_nl);
}
static inline int xfopenat(int dir_fd, const char *path, const char *mode, int open_flags, FILE **ret) {
        return xfopenat_full(dir_fd, path, mode, open_flags, static_cast<XFopenFlags>(0), NULL, ret);
}

#ifdef __cplusplus
// Stream wrappers that take the descriptor from its owner, on success only.
static inline FILE *take_fdopen(OwnedFd &fd, const char *mode) {
        FILE *f = fdopen(fd.get(), mode);
        if (f)
                (void) TAKE_FD(fd);
        return f;
}
static inline int take_fdopen_unlocked(OwnedFd &fd, const char *mode, FILE **ret) {
        int r = fdopen_unlocked(fd.get(), mode, ret);
        if (r >= 0)
                (void) TAKE_FD(fd);
        return r;
}
static inline DIR *take_fdopendir(OwnedFd &dfd) {
        DIR *d = fdopendir(dfd.get());
        if (d)
                (void) TAKE_FD(dfd);
        return d;
}

// How read_line_full() ends lines, for readers of their own: a run of line-end bytes holds each kind
// once ("\r\n", "\n\r\0"; "\n\n" is two lines), and a NUL ends any run.
enum EndOfLine : unsigned {
        EOL_NONE = 0,
        EOL_ZERO = 1U << 0,
        EOL_NEWLINE = 1U << 1,
        EOL_RETURN = 1U << 2,
};

static inline EndOfLine categorize_eol(char c, ReadLineFlags flags) {
        if (c == 0)
                return EOL_ZERO;
        if (flags & READ_LINE_ONLY_NUL)
                return EOL_NONE;
        if (c == '\n')
                return EOL_NEWLINE;
        if (c == '\r')
                return EOL_RETURN;
        return EOL_NONE;
}

// Whether a byte of kind eol belongs to the next line, after the line-end bytes eol_seen of this one.
static inline bool eol_starts_next_line(unsigned eol_seen, EndOfLine eol) {
        return (eol_seen & EOL_ZERO) || (eol == EOL_NONE && eol_seen != EOL_NONE) || (eol & eol_seen);
}
#endif
