// Reading files and streams: whole files, virtual files, lines and single characters.
#include "fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"

namespace {

// A first buffer sized from the file's size is never larger; growing stops one byte below.
constexpr size_t READ_FULL_FIRST_MAX = 64U * 1024U * 1024U;
constexpr size_t READ_FULL_BYTES_MAX = READ_FULL_FIRST_MAX - 1U;

// A growing read buffer. For secrets every buffer it gives up is erased, which rules out realloc():
// that would free the old block as it was.
class ReadBuffer {
      public:
        explicit ReadBuffer(bool erase) noexcept : erase_(erase) {}
        ReadBuffer(const ReadBuffer &) = delete;
        ReadBuffer &operator=(const ReadBuffer &) = delete;
        ~ReadBuffer() { reset(nullptr); }

        char *get() const noexcept { return p_; }
        char *release() noexcept { return std::exchange(p_, nullptr); }
        void reset(char *p) noexcept {
                char *old = std::exchange(p_, p);
                if (erase_)
                        erase_and_free(old);
                else
                        free(old);
        }
        // Room for n bytes, keeping the first l. False when memory runs out (the old block stays).
        bool resize(size_t n, size_t l) noexcept {
                if (!erase_) {
                        auto *q = static_cast<char *>(realloc(p_, n));
                        if (!q)
                                return false;
                        p_ = q;
                        return true;
                }
                auto *q = static_cast<char *>(malloc(n));
                if (!q)
                        return false;
                memcpy_safe(q, p_, l);
                reset(q);
                return true;
        }

      private:
        char *p_ = nullptr;
        bool erase_;
};

// What fgetc() returned, as safe_fgetc() reports it.
int fgetc_result(FILE *f, int k, char *ret) {
        if (k == EOF) {
                if (ferror(f))
                        return errno_or_else(EIO);
                if (ret)
                        *ret = 0;
                return 0;
        }
        if (ret)
                *ret = static_cast<char>(k);
        return 1;
}

// safe_fgetc() for a stream whose lock the caller holds.
int safe_fgetc_locked(FILE *f, char *ret) {
        errno = 0;
        return fgetc_result(f, getc_unlocked(f), ret);
}

bool stream_is_tty(FILE *f, ReadLineFlags flags) {
        if (flags & READ_LINE_IS_A_TTY)
                return true;
        if (flags & READ_LINE_NOT_A_TTY)
                return false;
        int fd = fileno(f);
        return fd >= 0 && isatty_safe(fd);
}

} // namespace

int read_full_stream_full(FILE *f, const char *filename, uint64_t offset, size_t size, ReadFullFileFlags flags,
                          char **ret_contents, size_t *ret_size) {
        assert_se(f);
        assert_se(ret_contents);
        assert_se(!FLAGS_SET(flags, READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_UNHEX));
        assert_se(size != SIZE_MAX || !FLAGS_SET(flags, READ_FULL_FILE_FAIL_WHEN_LARGER));

        if (offset != UINT64_MAX && offset > static_cast<uint64_t>(INT64_MAX))
                return -ERANGE;

        const bool decode = flags & (READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_UNHEX);
        const bool fail_when_larger = flags & READ_FULL_FILE_FAIL_WHEN_LARGER;
        const size_t decoded_limit = size;
        // Encoded text is longer than what it encodes; the decoded size is checked at the end.
        if (decode)
                size = size_multiply_overflow(size, 3) ? SIZE_MAX : size * 3;

        size_t n_next = 0;
        if (int fd = fileno(f); fd >= 0) {
                struct stat st;
                if (fstat(fd, &st) < 0)
                        return -errno;

                if (S_ISREG(st.st_mode)) {
                        // One byte more than the file holds lets the first read see the end. Files
                        // that report no size (/proc) get no estimate.
                        if (st.st_size > 0 && (size == SIZE_MAX || fail_when_larger)) {
                                uint64_t start = offset == UINT64_MAX ? 0 : offset;
                                uint64_t left = static_cast<uint64_t>(st.st_size) > start
                                                        ? static_cast<uint64_t>(st.st_size) - start
                                                        : 0;
                                n_next = static_cast<size_t>(std::min<uint64_t>(left + 1, READ_FULL_FIRST_MAX));
                        }
                        if (flags & READ_FULL_FILE_WARN_WORLD_ACCESSIBLE)
                                (void) warn_file_is_world_accessible(filename, &st, nullptr, 0);
                }
        }
        if (n_next == 0)
                n_next = size != SIZE_MAX && !fail_when_larger ? size : LINE_MAX;
        n_next = std::min(n_next, READ_FULL_FIRST_MAX);

        if (offset != UINT64_MAX && fseeko(f, static_cast<off_t>(offset), SEEK_SET) < 0)
                return -errno;

        ReadBuffer buf(flags & READ_FULL_FILE_ERASE);
        size_t l = 0;
        for (;;) {
                // One byte beyond the limit tells whether there is more.
                if (fail_when_larger && n_next > size)
                        n_next = size + 1;

                if (!buf.resize(n_next + 1, l))
                        return -ENOMEM;
                char *data = buf.get();
                size_t n = n_next;
                if (size == SIZE_MAX) {
                        size_t usable = malloc_usable_size(data);
                        data = expand_to_usable(data, usable);
                        n = usable - 1;
                }

                errno = 0;
                size_t k = fread(data + l, 1, n - l, f);
                l += k;

                if (ferror(f))
                        return errno_or_else(EIO);
                if (feof(f))
                        break;
                // Exactly the requested size. A request above the growth limit can't be met: it ends
                // below with -E2BIG.
                if (size != SIZE_MAX && !fail_when_larger && l == size)
                        break;

                assert_se(k > 0);
                if (fail_when_larger && l > size)
                        return -E2BIG;
                if (n >= READ_FULL_BYTES_MAX)
                        return -E2BIG;
                n_next = std::min(2 * n, READ_FULL_BYTES_MAX);
        }

        if (decode) {
                buf.get()[l] = 0;
                void *decoded = nullptr;
                size_t decoded_size = 0;
                bool erase = flags & READ_FULL_FILE_ERASE;
                int r = flags & READ_FULL_FILE_UNBASE64 ? unbase64mem_full(buf.get(), l, erase, &decoded, &decoded_size)
                                                        : unhexmem_full(buf.get(), l, erase, &decoded, &decoded_size);
                if (r < 0)
                        return r;
                buf.reset(static_cast<char *>(decoded));
                l = decoded_size;

                if (fail_when_larger && l > decoded_limit)
                        return -E2BIG;
        }

        // The caller would see a shortened string.
        if (!ret_size && memchr(buf.get(), 0, l))
                return -EBADMSG;

        buf.get()[l] = 0;
        *ret_contents = buf.release();
        if (ret_size)
                *ret_size = l;
        return 0;
}

int read_full_file_full(int dir_fd, const char *filename, uint64_t offset, size_t size, ReadFullFileFlags flags,
                        const char *bind_name, char **ret_contents, size_t *ret_size) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(filename);
        assert_se(ret_contents);

        // A socket has no position to start from.
        XFopenFlags xflags = XFOPEN_UNLOCKED;
        if ((flags & READ_FULL_FILE_CONNECT_SOCKET) && offset == UINT64_MAX)
                xflags |= XFOPEN_SOCKET;

        OwnedFile f;
        if (int r = xfopenat_full(dir_fd, filename, "re", 0, xflags, bind_name, f.put()); r < 0)
                return r;
        return read_full_stream_full(f.get(), filename, offset, size, flags, ret_contents, ret_size);
}

int read_virtual_file_fd(int fd, size_t max_size, char **ret_contents, size_t *ret_size) {
        assert_se(fd >= 0);
        assert_se(max_size <= READ_VIRTUAL_BYTES_MAX || max_size == SIZE_MAX);

        // The kernel generates these files on each read, and many report a size of 0 or a wrong
        // one: the first attempt trusts the size (or a page), the last takes the largest buffer.
        OwnedStr buf;
        size_t n, size;
        bool truncated = false;
        for (unsigned attempts = 3;;) {
                struct stat st;
                if (fstat(fd, &st) < 0)
                        return -errno;
                if (!S_ISREG(st.st_mode))
                        return -EBADF;

                if (attempts >= 2 && st.st_size > 0) {
                        size = static_cast<uint64_t>(st.st_size) < max_size ? static_cast<size_t>(st.st_size)
                                                                            : max_size;
                        if (size > READ_VIRTUAL_BYTES_MAX)
                                return -EFBIG;
                        attempts--;
                } else if (attempts >= 2) {
                        size = std::min({page_size() - 1, READ_VIRTUAL_BYTES_MAX, max_size});
                        attempts = 1;
                } else {
                        size = std::min(READ_VIRTUAL_BYTES_MAX, max_size);
                        attempts = 0;
                }

                buf.reset(static_cast<char *>(malloc(size + 1)));
                if (!buf)
                        return -ENOMEM;
                size_t usable = malloc_usable_size(buf.get());
                char *p = expand_to_usable(buf.get(), usable);
                size = std::min({usable - 1, max_size, READ_VIRTUAL_BYTES_MAX});

                // A file that reports no size is generated as it is read, and one made of many
                // records (mountinfo, maps) hands out only about a page of them per read(): read on
                // until its end or until the buffer is full.
                n = 0;
                for (;;) {
                        ssize_t k = read(fd, p + n, size + 1 - n);
                        if (k < 0 && errno == EINTR)
                                continue;
                        if (k < 0)
                                return -errno;
                        n += static_cast<size_t>(k);
                        if (k == 0 || n > size || st.st_size > 0)
                                break;
                }

                if (n <= size)
                        break;
                if (max_size != SIZE_MAX && n > max_size) {
                        n = size;
                        truncated = true;
                        break;
                }
                // The file grew, or its size was misreported.
                if (attempts == 0)
                        return -EFBIG;
                if (lseek(fd, 0, SEEK_SET) < 0)
                        return -errno;
        }

        if (ret_contents) {
                if (!ret_size && memchr(buf.get(), 0, n))
                        return -EBADMSG;
                if (n < size) {
                        auto *q = static_cast<char *>(realloc(buf.get(), n + 1));
                        if (!q)
                                return -ENOMEM;
                        (void) TAKE_PTR(buf);
                        buf.reset(q);
                }
                buf.get()[n] = 0;
                *ret_contents = TAKE_PTR(buf);
        }
        if (ret_size)
                *ret_size = n;
        return !truncated;
}

int read_virtual_file_at(int dir_fd, const char *filename, size_t max_size, char **ret_contents, size_t *ret_size) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        if (!filename) {
                if (dir_fd == AT_FDCWD)
                        return -EBADF;
                return read_virtual_file_fd(dir_fd, max_size, ret_contents, ret_size);
        }

        OwnedFd fd(openat(dir_fd, filename, O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!fd)
                return -errno;
        return read_virtual_file_fd(fd.get(), max_size, ret_contents, ret_size);
}

int read_line_full(FILE *f, size_t limit, ReadLineFlags flags, char **ret) {
        assert_se(f);

        // Concurrent readers of the stream see whole lines.
        flockfile(f);
        ScopeGuard unlock{[f] { funlockfile(f); }};

        OwnedStr line;
        if (ret) {
                line.reset(static_cast<char *>(malloc(1)));
                if (!line)
                        return -ENOMEM;
        }

        size_t n = 0, count = 0, allocated = 0; // allocated: the line's usable size, asked only on growth
        unsigned eol_seen = EOL_NONE;
        int tty = -1;
        for (;;) {
                if (n >= limit || count >= INT_MAX)
                        return -ENOBUFS;

#ifdef __GLIBC__
                // What the stream holds already is taken a run at a time up to the next line end, as
                // getc_unlocked() would take it byte by byte.
                if (eol_seen == EOL_NONE && f->_IO_read_ptr < f->_IO_read_end) {
                        const char *p = f->_IO_read_ptr;
                        size_t most = std::min({static_cast<size_t>(f->_IO_read_end - p), limit - n,
                                                static_cast<size_t>(INT_MAX) - count});
                        size_t k = 0;
                        // No byte above '\r' ends a line.
                        while (k < most &&
                               (static_cast<unsigned char>(p[k]) > '\r' || categorize_eol(p[k], flags) == EOL_NONE))
                                k++;
                        if (k > 0) {
                                if (ret) {
                                        if (n + k + 1 > allocated) {
                                                if (!GREEDY_REALLOC(inout(line), n + k + 1))
                                                        return -ENOMEM;
                                                allocated = malloc_usable_size(line.get());
                                        }
                                        memcpy(line.get() + n, p, k);
                                }
                                f->_IO_read_ptr += k;
                                n += k;
                                count += k;
                                continue;
                        }
                }
#endif

                char c;
                int r = safe_fgetc_locked(f, &c);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                EndOfLine eol = categorize_eol(c, flags);
                if (eol_starts_next_line(eol_seen, eol)) {
                        assert_se(ungetc(static_cast<unsigned char>(c), f) != EOF);
                        break;
                }

                count++;
                if (eol != EOL_NONE) {
                        // On a terminal the next byte may be a long time coming.
                        if (tty < 0)
                                tty = stream_is_tty(f, flags);
                        if (tty > 0)
                                break;
                        eol_seen |= eol;
#ifdef __GLIBC__
                        // A buffered next byte that starts the next line is left where it is rather
                        // than read and pushed back.
                        if (f->_IO_read_ptr < f->_IO_read_end &&
                            eol_starts_next_line(eol_seen, categorize_eol(*f->_IO_read_ptr, flags)))
                                break;
#endif
                        continue;
                }

                if (ret) {
                        if (n + 2 > allocated) {
                                if (!GREEDY_REALLOC(inout(line), n + 2))
                                        return -ENOMEM;
                                allocated = malloc_usable_size(line.get());
                        }
                        line.get()[n] = c;
                }
                n++;
        }

        if (ret) {
                line.get()[n] = 0;
                *ret = TAKE_PTR(line);
        }
        return static_cast<int>(count);
}

int read_stripped_line(FILE *f, size_t limit, char **ret) {
        assert_se(f);

        OwnedStr line;
        int r = read_line(f, limit, ret ? line.put() : nullptr);
        if (r < 0)
                return r;

        if (ret) {
                char *p = strstrip(line.get());
                if (p != line.get())
                        memmove(line.get(), p, strlen(p) + 1);
                *ret = TAKE_PTR(line);
        }
        return r > 0;
}

int read_one_line_file_at(int dir_fd, const char *filename, char **ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(filename);

        OwnedFile f;
        if (int r = xfopenat_full(dir_fd, filename, "re", 0, XFOPEN_UNLOCKED, nullptr, f.put()); r < 0)
                return r;
        return read_line(f.get(), LONG_LINE_MAX, ret);
}

int safe_fgetc(FILE *f, char *ret) {
        assert_se(f);

        errno = 0;
        return fgetc_result(f, fgetc(f), ret);
}

int get_proc_field(const char *filename, const char *pattern, const char *terminator, char **field) {
        assert_se(terminator);
        assert_se(filename);
        assert_se(pattern);
        assert_se(field);

        OwnedStr status;
        if (int r = read_virtual_file_at(AT_FDCWD, filename, SIZE_MAX, status.put(), nullptr); r < 0)
                return r;

        const size_t pattern_len = strlen(pattern);
        const char *t = status.get();
        for (;;) {
                t = strstr(t, pattern);
                if (!t)
                        return -ENOENT;

                // Only a whole field name at the start of a line counts.
                bool line_start = t == status.get() || t[-1] == '\n';
                t += pattern_len;
                if (!line_start)
                        continue;

                t += strspn(t, " \t");
                if (!*t)
                        return -ENOENT;
                if (*t == ':')
                        break;
        }

        t++;
        if (*t) {
                t += strspn(t, " \t");
                // Leading zeros go, but an all-zero value stays "0". Without any zero there is
                // nothing to step back to: the value is empty.
                size_t zeros = strspn(t, "0");
                t += zeros;
                if (zeros > 0 && (!*t || strchr(WHITESPACE, *t)))
                        t--;
        }

        char *s = strdupcspn(t, terminator);
        if (!s)
                return -ENOMEM;
        *field = s;
        return 0;
}

int executable_is_script(const char *path, char **interpreter) {
        assert_se(path);
        assert_se(interpreter);

        OwnedStr line;
        int r = read_one_line_file(path, line.put());
        // No interpreter line is that long.
        if (r == -ENOBUFS)
                return 0;
        if (r < 0)
                return r;

        char *p = startswith(line.get(), "#!");
        if (!p)
                return 0;
        p = strstrip(p);
        size_t k = strcspn(p, " \t");
        if (k == 0)
                return 0;

        char *ans = strndup(p, k);
        if (!ans)
                return -ENOMEM;
        *interpreter = ans;
        return 1;
}

int warn_file_is_world_accessible(const char *filename, const struct stat *st, const char *unit, unsigned line) {
        if (!filename)
                return 0;

        struct stat _st;
        if (!st) {
                if (stat(filename, &_st) < 0)
                        return -errno;
                st = &_st;
        }

        if ((st->st_mode & S_IRWXO) == 0)
                return 0;

        if (unit)
                (void) log_syntax(
                        unit, LOG_WARNING, filename, line, 0,
                        "%s has %04o mode that is too permissive, please adjust the ownership and access mode.",
                        filename, static_cast<unsigned>(st->st_mode & 07777));
        else
                log_warning("%s has %04o mode that is too permissive, please adjust the ownership and access mode.",
                            filename, static_cast<unsigned>(st->st_mode & 07777));
        return 0;
}
