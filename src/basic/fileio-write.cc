// Writing files, opening streams and directories, searching files along directory lists.
#include "fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "hexdecoct.h"
#include "label.h"
#include "log.h"
#include "mkdir.h"
#include "nulstr-util.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "socket-util.h"
#include "stdio-util.h"
#include "string-util.h"
#include "strv.h"
#include "sync-util.h"
#include "tmpfile-util.h"

namespace {

// Connects to the AF_UNIX stream socket at dir_fd/path and hands out a stream that reads what the
// peer sends.
int open_unix_socket_stream(int dir_fd, const char *path, const char *bind_name, FILE **ret) {
        // The socket is moved above 2, so a process running with a closed standard descriptor does
        // not end up with the connection as its stdin, stdout or stderr.
        OwnedFd sk(fd_move_above_stdio(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        if (!sk)
                return -errno;

        // Binding comes before connecting, so the peer can already see our address when it
        // accepts. A name that does not fit a socket address ends the call here with the error
        // from sockaddr_un_set_path().
        if (bind_name) {
                union sockaddr_union sa = {};
                int salen = sockaddr_un_set_path(&sa.un, bind_name);
                if (salen < 0)
                        return salen;
                if (bind(sk.get(), &sa.sa, static_cast<socklen_t>(salen)) < 0)
                        return -errno;
        }

        if (int r = connect_unix_path(sk.get(), dir_fd, path); r < 0)
                return r;
        // We only listen: the peer sees end of file if it reads.
        if (shutdown(sk.get(), SHUT_WR) < 0)
                return -errno;

        // On success the stream owns the socket and sk is left at -EBADF. On failure sk still owns
        // it and closes it on return.
        FILE *f = take_fdopen(sk, "r");
        if (!f)
                return -errno;
        *ret = f;
        return 0;
}

// The C library opens streams on the lowest free number. A stream that got 0, 1 or 2 goes on
// with a copy numbered 3 or above; on any failure it stays as it was. Nothing has been read or
// written yet, so giving up the first stream loses nothing.
FILE *stream_move_above_stdio(FILE *f, const char *mode) {
        // Streams without a descriptor, such as memory streams, give -1 here and are returned
        // unchanged, as are those already above 2.
        int fd = fileno(f);
        if (fd < 0 || fd > 2)
                return f;

        PROTECT_ERRNO;
        // F_DUPFD gives a copy without close-on-exec, so the flag is read first and the matching
        // command chosen. A stream opened with "re" keeps the flag and one opened with "r" stays
        // inheritable.
        int flags = fcntl(fd, F_GETFD, 0);
        if (flags < 0)
                return f;
        OwnedFd copy{fcntl(fd, (flags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 3)};
        if (!copy)
                return f;
        // The first stream is closed only once the second exists, so each early return hands back
        // a working stream. With stdin closed, for example, fopen() yields 0, the copy becomes 3
        // or higher, and 0 is free again.
        FILE *moved = take_fdopen(copy, mode);
        if (!moved)
                return f;
        (void) fclose(f);
        return moved;
}

// Does for directory streams what stream_move_above_stdio() does for files: d is returned
// unchanged if it needs no move or the move fails. The copy shares d's position, which is harmless
// only while no entry has been read, so call it right after opening.
DIR *dir_move_above_stdio(DIR *d) {
        int fd = dirfd(d);
        if (fd < 0 || fd > 2)
                return d;

        PROTECT_ERRNO;
        OwnedFd copy{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
        if (!copy)
                return d;
        DIR *moved = take_fdopendir(copy);
        if (!moved)
                return d;
        (void) closedir(d);
        return moved;
}

// Whether the descriptor's file already holds line, newlines and carriage returns at the ends
// aside. Anything that keeps us from telling counts as a difference.
bool file_holds_line(int fd, const char *line) {
        // The length sets the read limit. For "foo" it is 4 bytes, enough for "foo\n" but not for
        // "foo\nbar". A line of READ_VIRTUAL_BYTES_MAX bytes or more is capped at that constant,
        // which also keeps l + 1 from exceeding it.
        size_t l = strlen(line);
        // One byte more than the line shows whether the file is longer.
        size_t max = l < READ_VIRTUAL_BYTES_MAX ? l + 1 : READ_VIRTUAL_BYTES_MAX;
        OwnedStr current;
        // Zero is treated like an error here: without the complete content there is nothing to
        // compare, and writing once too often is the harmless outcome.
        if (read_virtual_file_fd(fd, max, current.put(), nullptr) <= 0)
                return false;
        return streq_skip_trailing_chars(line, current.get(), "\n\r");
}

// If both mode flags are given, 0600 wins because it is tested first.
mode_t write_string_file_mode(WriteStringFileFlags flags) {
        if (flags & WRITE_STRING_FILE_MODE_0600)
                return 0600;
        if (flags & WRITE_STRING_FILE_MODE_0444)
                return 0444;
        return 0644;
}

// Readers of fn see the old content or the new one, never a part.
int write_string_file_atomic_at(int dir_fd, const char *fn, const char *line, WriteStringFileFlags flags,
                                const struct timespec *ts) {
        const mode_t mode = write_string_file_mode(flags);
        const bool label = flags & WRITE_STRING_FILE_LABEL;

        // label_ops_pre() has to come before the file is created and is matched by
        // label_ops_post() whether or not the creation works, so no labelling state outlives this
        // function.
        if (label) {
                if (int r = label_ops_pre(dir_fd, fn, S_IFREG | mode); r < 0)
                        return r;
        }

        OwnedFile f;
        OwnedStr tmp;
        if (int r = fopen_temporary_at(dir_fd, fn, f.put(), tmp.put()); r < 0) {
                if (label)
                        (void) label_ops_post(dir_fd, fn, false);
                return r;
        }
        // Declared after f and tmp, the guard runs before either is destroyed, so the name is
        // still valid when a later failure unlinks the temporary file.
        ScopeGuard remove_tmp{[&] { (void) unlinkat(dir_fd, tmp.get(), 0); }};

        if (label) {
                if (int r = label_ops_post(fileno(f.get()), nullptr, true); r < 0)
                        return r;
        }
        // Content, timestamps and, with WRITE_STRING_FILE_SYNC, the flush to disk are all done
        // under the temporary name. Renaming earlier would expose a file that is still being
        // filled.
        if (int r = write_string_stream_full(f.get(), line, flags, ts); r < 0)
                return r;
        // The mode is set before the rename too, so fn does not appear with the temporary file's
        // permissions.
        if (int r = fchmod_umask(fileno(f.get()), mode); r < 0)
                return r;
        if (renameat(dir_fd, tmp.get(), dir_fd, fn) < 0)
                return -errno;
        // From here on the temporary name is gone and fn is the new file. A failing directory sync
        // below is reported, but the new content stays in place.
        remove_tmp.disarm();

        // The data was synced by write_string_stream_full(). The rename is a change to the
        // directory, which needs a sync of its own to survive a crash.
        if (flags & WRITE_STRING_FILE_SYNC)
                return fsync_directory_of_file(fileno(f.get()));
        return 0;
}

// Writes into the file itself, so readers can see a part of the new content. Without
// WRITE_STRING_FILE_TRUNCATE the old bytes past the end of a shorter line remain: "ab\n" over
// "wxyz\n" leaves "ab\nz\n". label_fn replaces fn for the label lookup only.
int write_string_file_direct_at(int dir_fd, const char *fn, const char *line, WriteStringFileFlags flags,
                                const struct timespec *ts, const char *label_fn) {
        const mode_t mode = write_string_file_mode(flags);
        // Labels matter just when this call may create the file, so without
        // WRITE_STRING_FILE_CREATE the label flag has no effect here.
        const bool label = (flags & WRITE_STRING_FILE_LABEL) && (flags & WRITE_STRING_FILE_CREATE);
        if (!label_fn)
                label_fn = fn;

        if (label) {
                if (int r = label_ops_pre(dir_fd, label_fn, S_IFREG | mode); r < 0)
                        return r;
        }

        // Comparing with the current value reads it first.
        int open_flags = O_CLOEXEC | O_NOCTTY;
        open_flags |= (flags & WRITE_STRING_FILE_SKIP_UNCHANGED) ? O_RDWR : O_WRONLY;
        if (flags & WRITE_STRING_FILE_CREATE)
                open_flags |= O_CREAT;
        if (flags & WRITE_STRING_FILE_TRUNCATE)
                open_flags |= O_TRUNC;
        if (flags & WRITE_STRING_FILE_NOFOLLOW)
                open_flags |= O_NOFOLLOW;

        // Stays false for a file that was there before, which keeps the guard below from removing
        // somebody else's file.
        bool made = false;
        // The result is kept rather than returned at once, because label_ops_post() must run after
        // a failed open as well. The open error then takes precedence over a label error.
        int fd_or_error = openat_report_new(dir_fd, fn, open_flags, mode, &made);
        int label_result = 0;
        if (label)
                label_result = fd_or_error >= 0 ? label_ops_post(fd_or_error, nullptr, made)
                                                : label_ops_post(dir_fd, label_fn, false);
        if (fd_or_error < 0)
                return fd_or_error;
        OwnedFd fd(fd_or_error);
        // Nobody is to find a file of ours that never got its content.
        ScopeGuard remove_new{[&] {
                if (made)
                        (void) unlinkat(dir_fd, fn, 0);
        }};
        // Checked only after the guard is in place, so a new file that could not be labelled is
        // removed again.
        if (label_result < 0)
                return label_result;

        OwnedFile f;
        // The stream takes the descriptor over from fd. Since f is declared after the guard, on
        // failure it is closed first and the name is unlinked afterwards.
        if (int r = take_fdopen_unlocked(fd, "w", f.put()); r < 0)
                return r;
        // Must happen before the first output on the stream, as setvbuf() may not be used later.
        if (flags & WRITE_STRING_FILE_UNBUFFERED)
                (void) setvbuf(f.get(), nullptr, _IONBF, 0);
        if (int r = write_string_stream_full(f.get(), line, flags, ts); r < 0)
                return r;
        remove_new.disarm();
        return 0;
}

} // namespace

// Shared by the atomic and the direct path, and usable on a caller's stream. It writes from the
// current position, flushes, and leaves f open. Success means the bytes reached the kernel, or the
// disk with WRITE_STRING_FILE_SYNC, not just the stdio buffer.
int write_string_stream_full(FILE *f, const char *line, WriteStringFileFlags flags, const struct timespec *ts) {
        assert_se(f);
        assert_se(line);

        // The error mark of a stream is sticky. An old one would make fflush_and_check() fail
        // later even if this write went well, so such a stream is refused up front.
        if (ferror(f))
                return -EIO;
        // Memory streams have no descriptor. They are accepted unless timestamps or a comparison
        // are asked for, as both work on the descriptor.
        const int fd = fileno(f);
        if (ts && fd < 0)
                return -EBADF;

        if (flags & WRITE_STRING_FILE_SKIP_UNCHANGED) {
                if (fd < 0)
                        return -EBADF;
                // The comparison bypasses the stream and reads through the descriptor, which must
                // therefore be readable; the direct path opens with O_RDWR for this. A match
                // returns before anything is written, so ts is not applied either.
                if (file_holds_line(fd, line)) {
                        log_debug("No change in value '%s', suppressing write", line);
                        return 0;
                }
                // The comparison may have moved the offset, and the new value has to start at the
                // beginning of the file.
                if (lseek(fd, 0, SEEK_SET) < 0)
                        return -errno;
        }

        // "1" gets a newline, "1\n" is left alone, and an empty line becomes a lone "\n".
        const bool needs_nl = !(flags & WRITE_STRING_FILE_NO_NEWLINE) && !endswith(line, "\n");
        if (needs_nl && (flags & WRITE_STRING_FILE_UNBUFFERED)) {
                // Kernel attribute files take every write(2) as a value of its own: the newline
                // goes out with the line. On the heap, as a line may be of any length.
                size_t l = strlen(line);
                // Two bytes beyond the text: for "foo" that is 5, holding 'f', 'o', 'o', '\n' and
                // the NUL that fputs() stops at.
                OwnedStr buf(static_cast<char *>(malloc(l + 2)));
                if (!buf)
                        return -ENOMEM;
                memcpy(buf.get(), line, l);
                buf.get()[l] = '\n';
                buf.get()[l + 1] = 0;
                // errno is cleared first so that a failure that sets none is reported as -EIO and
                // not with a stale value from an earlier call.
                errno = 0;
                if (fputs(buf.get(), f) == EOF)
                        return errno_or_else(EIO);
        } else {
                errno = 0;
                if (fputs(line, f) == EOF)
                        return errno_or_else(EIO);
                if (needs_nl && fputc('\n', f) == EOF)
                        return errno_or_else(EIO);
        }

        // fputs() succeeds once the text is buffered, so errors such as a full disk or a refused
        // attribute value may first show up in this flush.
        if (int r = (flags & WRITE_STRING_FILE_SYNC) ? fflush_sync_and_check(f) : fflush_and_check(f); r < 0)
                return r;

        // This has to follow the flush: writing updates the modification time and would overwrite
        // what was set here. The one value serves as both access and modification time.
        if (ts) {
                const struct timespec twice[2] = {*ts, *ts};
                if (futimens(fd, twice) < 0)
                        return -errno;
        }
        return 0;
}

// Picks the atomic or the direct way, after making parent directories if asked. Returns 0 or more
// on success, or the first error, which WRITE_STRING_FILE_VERIFY_ON_FAILURE turns into 0 if the
// file turns out to hold the wanted content.
int write_string_file_full(int dir_fd, const char *fn, const char *line, WriteStringFileFlags flags,
                           const struct timespec *ts, const char *label_fn) {
        assert_se(fn);
        assert_se(line);
        // Reading the file back after a failure says nothing about what reached the disk.
        assert_se(!((flags & WRITE_STRING_FILE_VERIFY_ON_FAILURE) && (flags & WRITE_STRING_FILE_SYNC)));
        // The atomic way puts a file at fn whether or not one existed, so the caller must have
        // allowed creation.
        if (flags & WRITE_STRING_FILE_ATOMIC)
                assert_se(flags & WRITE_STRING_FILE_CREATE);

        int r = 0;
        if (flags & WRITE_STRING_FILE_MKDIR_0755)
                r = mkdirat_parents(dir_fd, fn, 0755);
        if (r >= 0)
                r = (flags & WRITE_STRING_FILE_ATOMIC)
                            ? write_string_file_atomic_at(dir_fd, fn, line, flags, ts)
                            : write_string_file_direct_at(dir_fd, fn, line, flags, ts, label_fn);
        if (r >= 0 || !(flags & WRITE_STRING_FILE_VERIFY_ON_FAILURE))
                return r;

        // Kernel attribute files refuse to be set to the value they hold. The stream is closed by
        // now, so the check reads the file afresh.
        const bool accept_extra_nl =
                !(flags & WRITE_STRING_FILE_NO_NEWLINE) || (flags & WRITE_STRING_FILE_VERIFY_IGNORE_NEWLINE);
        // Only a definite match, 1, counts. A difference (0) or a failure to read the file back
        // leaves the original write error as the result.
        if (verify_file_at(dir_fd, fn, line, accept_extra_nl) > 0)
                return 0;
        return r;
}

// Formats the whole text on the heap first, so a formatting failure leaves the file untouched.
int write_string_filef(const char *fn, WriteStringFileFlags flags, const char *format, ...) {
        assert_se(format);

        char *p;
        va_list ap;
        va_start(ap, format);
        // After a failure the contents of p are undefined, so ownership is taken only once k has
        // been checked.
        int k = vasprintf(&p, format, ap);
        va_end(ap);
        if (k < 0)
                return -ENOMEM;
        OwnedStr line(p);
        return write_string_file(fn, line.get(), flags);
}

// A null data is encoded like an empty buffer. The text is built completely before the file is
// opened, so an encoding error changes nothing on disk.
int write_base64_file_at(int dir_fd, const char *fn, const struct iovec *data, WriteStringFileFlags flags) {
        OwnedStr text;
        ssize_t n = base64mem_full(data ? data->iov_base : nullptr, data ? data->iov_len : 0, 79, text.put());
        if (n < 0)
                return static_cast<int>(n);
        return write_string_file_full(dir_fd, fn, text.get(), flags, nullptr, nullptr);
}

// Writes the number in decimal with a newline, the form read_timestamp_file() takes back. Being
// atomic, it spares a concurrent reader a half-written number that would parse as a different
// time.
int write_timestamp_file_atomic(const char *fn, usec_t n) {
        assert_se(fn);

        // Neither is a point in time.
        if (n == 0 || n == USEC_INFINITY)
                return -ERANGE;

        // DECIMAL_STR_MAX already covers the digits and the NUL; the extra byte is for the
        // newline.
        char ln[DECIMAL_STR_MAX(usec_t) + 1];
        xsprintf(ln, "%" PRIu64 "\n", n);
        return write_string_file(fn, ln, WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC);
}

int read_timestamp_file(const char *fn, usec_t *ret) {
        assert_se(fn);
        assert_se(ret);

        OwnedStr ln;
        if (int r = read_one_line_file(fn, ln.put()); r < 0)
                return r;
        unsigned long long t;
        if (int r = safe_atollu_full(ln.get(), 0, &t); r < 0)
                return r;
        // The same two values that the writer refuses are refused here, as the file may come from
        // elsewhere. *ret is set on success only.
        if (t == 0 || t == USEC_INFINITY)
                return -ERANGE;
        *ret = static_cast<usec_t>(t);
        return 0;
}

// Returns 1 if the file holds exactly blob, 0 if it differs, or a negative error. With
// accept_extra_nl, one more newline at the end of the file is also a match, unless blob already
// ends in one.
int verify_file_at(int dir_fd, const char *fn, const char *blob, bool accept_extra_nl) {
        assert_se(blob);

        const size_t l = strlen(blob);
        size_t k = l;
        if (accept_extra_nl && !endswith(blob, "\n"))
                k++;

        // One byte more than could match shows a longer file.
        OwnedStr buf(static_cast<char *>(malloc(k + 1)));
        if (!buf)
                return -ENOMEM;
        OwnedFile f;
        if (int r = xfopenat_full(dir_fd, fn, "re", 0, XFOPEN_UNLOCKED, nullptr, f.put()); r < 0)
                return r;

        errno = 0;
        // With blob "1" and accept_extra_nl, l is 1, k is 2, and up to 3 bytes are read. "1" gives
        // n = 1 and "1\n" gives n = 2, both matches; "1\nx" gives n = 3 and matches neither test.
        size_t n = fread(buf.get(), 1, k + 1, f.get());
        if (ferror(f.get()))
                return errno_or_else(EIO);

        if (n == l)
                return memcmp(buf.get(), blob, l) == 0;
        // k == n holds only if the extra newline was allowed for above; otherwise k equals l and a
        // file one byte longer is a difference.
        return n == l + 1 && k == n && memcmp(buf.get(), blob, l) == 0 && buf.get()[l] == '\n';
}

// Judges by ferror() and not by the result of fflush(), so a write that failed earlier on this
// stream is reported too, as -EIO if errno no longer tells why.
int fflush_and_check(FILE *f) {
        assert_se(f);

        errno = 0;
        fflush(f);
        if (ferror(f))
                return errno_or_else(EIO);
        return 0;
}

// The flush has to come first: data still in the stdio buffer is unknown to the kernel, and
// syncing the descriptor would miss it.
int fflush_sync_and_check(FILE *f) {
        assert_se(f);

        if (int r = fflush_and_check(f); r < 0)
                return r;
        // Memory streams have nothing on disk.
        int fd = fileno(f);
        if (fd < 0)
                return 0;
        return fsync_full(fd);
}

// Returns 1 if it added the newline, 0 if s was empty or already ended in one, or -EIO. A null f
// means stdout.
int fputs_with_newline(FILE *f, const char *s) {
        if (isempty(s))
                return 0;
        if (!f)
                f = stdout;

        if (fputs(s, f) < 0)
                return -EIO;
        if (endswith(s, "\n"))
                return 0;
        if (fputc('\n', f) < 0)
                return -EIO;
        return 1;
}

// Joins items over several calls, with *space as the memory between them. Starting from false, "a"
// and then "b" print "a b", with no separator before the first item.
int fputs_with_separator(FILE *f, const char *s, const char *separator, bool *space) {
        assert_se(s);
        assert_se(space);

        if (!f)
                f = stdout;
        // Only a null separator becomes a blank; an empty string joins the items directly.
        if (*space && fputs(separator ?: " ", f) < 0)
                return -EIO;
        *space = true;
        if (fputs(s, f) < 0)
                return -EIO;
        return 0;
}

// Translates a stdio mode for openat(). For example, "w+xe" gives O_RDWR, O_CREAT, O_TRUNC, O_EXCL
// and O_CLOEXEC. The '+' has to follow the first letter directly: in "re+" it is reached as a
// modifier and gives -EINVAL.
int fopen_mode_to_flags(const char *mode) {
        assert_se(mode);

        // Longer prefixes first.
        static const struct {
                const char *prefix;
                int flags;
        } modes[] = {
                {"r+", O_RDWR},
                {"r", O_RDONLY},
                {"w+", O_RDWR | O_CREAT | O_TRUNC},
                {"w", O_WRONLY | O_CREAT | O_TRUNC},
                {"a+", O_RDWR | O_CREAT | O_APPEND},
                {"a", O_WRONLY | O_CREAT | O_APPEND},
        };

        for (const auto &m : modes) {
                const char *p = startswith(mode, m.prefix);
                if (!p)
                        continue;

                int flags = m.flags;
                for (; *p; p++)
                        switch (*p) {
                        // glibc reads this letter as a wish to use mmap(), which concerns the
                        // stream and has no open flag.
                        case 'm':
                                break;
                        case 'x':
                                flags |= O_EXCL;
                                break;
                        case 'e':
                                flags |= O_CLOEXEC;
                                break;
                        default:
                                return -EINVAL;
                        }
                return flags;
        }
        return -EINVAL;
}

// Opens path relative to dir_fd as a stream and, with XFOPEN_SOCKET, falls back to connecting if
// path is a socket. *ret is set on success only, and the caller then owns the stream.
int xfopenat_full(int dir_fd, const char *path, const char *mode, int open_flags, XFopenFlags flags,
                  const char *bind_name, FILE **ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);
        assert_se(mode);
        assert_se(ret);

        FILE *f;
        // fopen() can take neither a directory nor extra flags, so it serves just the plain case.
        // This path also accepts mode letters that fopen_mode_to_flags() refuses.
        if (dir_fd == AT_FDCWD && open_flags == 0) {
                f = fopen(path, mode);
                if (f)
                        f = stream_move_above_stdio(f, mode);
        } else {
                int mode_flags = fopen_mode_to_flags(mode);
                if (mode_flags < 0)
                        return mode_flags;
                // Files made here get what fopen() gives them.
                OwnedFd fd(fd_move_above_stdio(openat(dir_fd, path, mode_flags | open_flags, 0666)));
                f = fd ? take_fdopen(fd, mode) : nullptr;
        }

        if (!f) {
                // Both branches leave errno from the failed call: the move helpers and the closing
                // of fd preserve it.
                int r = -errno;
                // A socket can't be opened, only connected to.
                if (r != -ENXIO || !(flags & XFOPEN_SOCKET))
                        return r;
                r = open_unix_socket_stream(dir_fd, path, bind_name, &f);
                // Not a stream socket: as if never tried.
                if (IN_SET(r, -EPROTOTYPE, -EINVAL))
                        return -ENXIO;
                if (r < 0)
                        return r;
        }

        // Set last, so it applies equally to files and sockets. The caller must then keep threads
        // from using the stream at the same time.
        if (flags & XFOPEN_UNLOCKED)
                (void) __fsetlocking(f, FSETLOCKING_BYCALLER);
        *ret = f;
        return 0;
}

// Returns NULL with errno set on failure. O_CREAT is ruled out because openat() would then need a
// mode argument, and none is passed below.
DIR *xopendirat(int dir_fd, const char *name, int flags) {
        assert_se(!(flags & O_CREAT));

        if (dir_fd == AT_FDCWD && flags == 0) {
                DIR *d = opendir(name);
                return d ? dir_move_above_stdio(d) : nullptr;
        }

        OwnedFd fd(fd_move_above_stdio(openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC | flags)));
        if (!fd)
                return nullptr;
        return take_fdopendir(fd);
}

// The stream gets an open file description of its own, so reading through it does not move the
// offset of fd, as it would with a duplicate. fd stays with the caller.
int fdopen_independent(int fd, const char *mode, FILE **ret) {
        assert_se(fd >= 0);
        assert_se(mode);
        assert_se(ret);

        int mode_flags = fopen_mode_to_flags(mode);
        if (mode_flags < 0)
                return mode_flags;

        // The file exists already, so O_CREAT is dropped. O_TRUNC remains, so a "w" mode empties
        // the file that fd refers to as well.
        int copy_fd = fd_reopen(fd, mode_flags & ~O_CREAT);
        if (copy_fd < 0)
                return copy_fd;
        OwnedFd copy(copy_fd);
        FILE *f = take_fdopen(copy, mode);
        if (!f)
                return -errno;
        *ret = f;
        return 0;
}

// On success the stream owns fd, and fclose() closes it. On failure fd is still the caller's to
// close.
int fdopen_unlocked(int fd, const char *mode, FILE **ret) {
        assert_se(ret);

        FILE *f = fdopen(fd, mode);
        if (!f)
                return -errno;
        (void) __fsetlocking(f, FSETLOCKING_BYCALLER);
        *ret = f;
        return 0;
}

// Storing -EBADF in *fd marks the handover, so an owner such as OwnedFd does not close the number
// a second time. After an error *fd is untouched and still owned by the caller.
int take_fdopen_unlocked(int *fd, const char *mode, FILE **ret) {
        assert_se(fd);
        assert_se(ret);

        if (int r = fdopen_unlocked(*fd, mode, ret); r < 0)
                return r;
        *fd = -EBADF;
        return 0;
}

// Same handover as take_fdopen_unlocked(), but with stdio locking left on and failure told by NULL
// and errno.
FILE *take_fdopen(int *fd, const char *mode) {
        assert_se(fd);

        FILE *f = fdopen(*fd, mode);
        if (!f)
                return nullptr;
        *fd = -EBADF;
        return f;
}

// After success the descriptor belongs to the directory stream and must not be closed separately.
DIR *take_fdopendir(int *dfd) {
        assert_se(dfd);

        DIR *d = fdopendir(*dfd);
        if (!d)
                return nullptr;
        *dfd = -EBADF;
        return d;
}

// The stream allocates the buffer behind *ptr. Both outputs are current only after a flush or
// close, and the caller frees the buffer once the stream is closed.
FILE *open_memstream_unlocked(char **ptr, size_t *sizeloc) {
        FILE *f = open_memstream(ptr, sizeloc);
        if (!f)
                return nullptr;
        __fsetlocking(f, FSETLOCKING_BYCALLER);
        return f;
}

FILE *fmemopen_unlocked(void *buf, size_t size, const char *mode) {
        FILE *f = fmemopen(buf, size, mode);
        if (!f)
                return nullptr;
        __fsetlocking(f, FSETLOCKING_BYCALLER);
        return f;
}

// Finds path in the first directory of search that has it and hands out an open descriptor, the
// path found, or both. Both outputs are optional and are written only on success, when the caller
// becomes their owner.
int search_and_open(const char *path, int mode, const char *root, const char *const *search, int *ret_fd,
                    char **ret_path) {
        assert_se(path);
        assert_se(!ret_fd || !FLAGS_SET(mode, O_CREAT));

        OwnedStrv dirs(strv_copy(const_cast<char *const *>(search)));
        if (!dirs)
                return -ENOMEM;

        // An absolute path is used as it stands: neither root nor the search list applies.
        if (path_is_absolute(path)) {
                OwnedFd fd;
                if (ret_fd)
                        fd.reset(fd_move_above_stdio(open(path, mode)));
                // The error comes from either open() or access(), depending on whether a
                // descriptor was asked for.
                if (ret_fd ? !fd : access(path, mode) < 0)
                        return -errno;

                OwnedStr found;
                if (ret_path) {
                        found.reset(strdup(path));
                        if (!found)
                                return -ENOMEM;
                        path_simplify(found.get());
                        *ret_path = TAKE_PTR(found);
                }
                if (ret_fd)
                        *ret_fd = TAKE_FD(fd);
                return 0;
        }

        // Works on the copy made above, so the caller's list stays as it was.
        if (!path_strv_resolve_uniq(dirs.get(), root))
                return -ENOMEM;

        for (char *i : strv_range(dirs.get())) {
                OwnedStr p(path_join(root, i, path));
                if (!p)
                        return -ENOMEM;

                OwnedFd fd;
                if (ret_fd)
                        fd.reset(fd_move_above_stdio(open(p.get(), mode)));
                if (ret_fd ? !fd : access(p.get(), F_OK) < 0) {
                        // Only a missing file moves the search on. With directories a and b, a
                        // file in a that can't be opened for lack of permission ends the search
                        // with -EACCES instead of being silently replaced by the one in b.
                        if (errno == ENOENT)
                                continue;
                        return -errno;
                }

                // Nothing can fail from here on, so both outputs are handed over together.
                if (ret_path)
                        *ret_path = path_simplify(TAKE_PTR(p));
                if (ret_fd)
                        *ret_fd = TAKE_FD(fd);
                return 0;
        }
        return -ENOENT;
}

int search_and_fopen(const char *path, const char *mode, const char *root, const char *const *search, FILE **ret_file,
                     char **ret_path) {
        assert_se(path);
        assert_se(mode || !ret_file);

        int flags = 0;
        // mode may be null if no stream is wanted. With ret_file set, a mode that creates files,
        // such as "w", trips the O_CREAT assertion in search_and_open().
        if (mode) {
                flags = fopen_mode_to_flags(mode);
                if (flags < 0)
                        return flags;
        }

        // Without a stream to open, the open flags are no access(2) mode: existence is what counts.
        OwnedFd fd;
        // The path is held locally until the stream exists, so a failing fdopen() frees it and
        // leaves *ret_path alone.
        OwnedStr found;
        if (int r = search_and_open(path, ret_file ? flags : F_OK, root, search, ret_file ? fd.put() : nullptr,
                                    ret_path ? found.put() : nullptr);
            r < 0)
                return r;

        // Streams made here leave locking to the caller.
        if (ret_file) {
                // On failure fd keeps the descriptor and closes it on return.
                if (int r = take_fdopen_unlocked(fd, mode, ret_file); r < 0)
                        return r;
        }
        if (ret_path)
                *ret_path = TAKE_PTR(found);
        return 0;
}

// Takes the directories as one block of strings, each ended by a NUL and the last followed by an
// empty one, and splits them for search_and_fopen().
int search_and_fopen_nulstr(const char *path, const char *mode, const char *root, const char *search, FILE **ret_file,
                            char **ret_path) {
        OwnedStrv dirs(strv_split_nulstr(search));
        if (!dirs)
                return -ENOMEM;
        return search_and_fopen(path, mode, root, dirs.get(), ret_file, ret_path);
}
