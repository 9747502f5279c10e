// The native logging protocol's client: records as datagrams (or sealed memory files when too big)
// to the log daemon, and stream sockets whose lines become records.
#include "journal-send.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <atomic>

#include "alloc-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "iovec-util.h"
#include "journal-field.h"
#include "log.h"
#include "macro.h"
#include "memfd-util.h"
#include "process-util.h"
#include "socket-util.h"
#include "stdio-util.h"
#include "string-util.h"
#include "syslog-util.h"
#include "tmpfile-util.h"
#include "vexmora/vx-journal.h"

namespace {

constexpr char JOURNAL_SOCKET[] = "/run/vexmora/journal/socket";
constexpr char JOURNAL_STDOUT[] = "/run/vexmora/journal/stdout";
constexpr size_t SNDBUF_SIZE = 8 * 1024 * 1024;
constexpr size_t MESSAGE_MAX = 1024 * 1024 - 8;
constexpr size_t MESSAGE_STACK = 2048;

// The descriptor plus one; 0 until the first record.
std::atomic<int> fd_plus_one{0};

struct JournalAddress {
        struct sockaddr_un sa;
        socklen_t len;
};

JournalAddress journal_address() {
        JournalAddress a = {.sa = {.sun_family = AF_UNIX, .sun_path = {}}, .len = 0};
        memcpy(a.sa.sun_path, JOURNAL_SOCKET, sizeof(JOURNAL_SOCKET));
        a.len = offsetof(struct sockaddr_un, sun_path) + sizeof(JOURNAL_SOCKET);
        return a;
}

// An array that lives on the stack while it is small, and on the heap beyond: records of thousands of
// fields must not overrun the stack.
template <class T, size_t N>
class SmallArray {
      public:
        SmallArray() = default;
        SmallArray(const SmallArray &) = delete;
        SmallArray &operator=(const SmallArray &) = delete;

        // Returns 0 or -ENOMEM.
        int reserve(size_t n) {
                if (n <= N) {
                        p_ = stack_;
                        return 0;
                }
                heap_.reset(malloc_array<T>(n));
                if (!heap_)
                        return -ENOMEM;
                p_ = heap_.get();
                return 0;
        }
        T *get() { return p_; }
        T &operator[](size_t i) { return p_[i]; }

      private:
        T stack_[N];
        Owned<T, free> heap_;
        T *p_ = stack_;
};

bool field_is_identifier(const struct iovec &iov) {
        constexpr size_t l = STRLEN("SYSLOG_IDENTIFIER");
        return iov.iov_len > l && memcmp(iov.iov_base, "SYSLOG_IDENTIFIER=", l + 1) == 0;
}

// writev() takes at most IOV_MAX entries and may write short: a record of thousands of fields goes
// in runs.
int writev_all(int fd, struct iovec *iov, size_t n) {
        while (n > 0) {
                ssize_t k = writev(fd, iov, std::min(n, static_cast<size_t>(IOV_MAX)));
                if (k < 0) {
                        if (errno == EINTR)
                                continue;
                        return -errno;
                }
                size_t left = k;
                while (n > 0 && left >= iov->iov_len) {
                        left -= iov->iov_len;
                        iov++, n--;
                }
                if (n > 0) {
                        iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
                        iov->iov_len -= left;
                }
        }
        return 0;
}

// The record that does not fit in a datagram: the same bytes in a file whose descriptor is sent.
int send_oversized(int socket_fd, const JournalAddress &a, struct iovec *iov, size_t n) {
        bool sealable = true;
        int r = memfd_new(nullptr);
        if (r == -ENOSYS) {
                // Without memfds: an unsealed temporary file, which the receiver has to copy.
                sealable = false;
                r = open_tmpfile_unlinkable("/dev/shm", O_RDWR | O_CLOEXEC);
        }
        if (r < 0)
                return r;
        OwnedFd fd{r};

        if (r = writev_all(fd.get(), iov, n); r < 0)
                return r;
        if (sealable)
                if (r = memfd_set_sealed(fd.get()); r < 0)
                        return r;

        r = send_one_fd_sa(socket_fd, fd.get(), reinterpret_cast<const struct sockaddr *>(&a.sa), a.len, 0);
        return r == -ENOENT ? 0 : r;
}

int sendv_internal(const struct iovec *fields, size_t n) {
        // Each field takes at most 5 entries, the identifier 3; each binary field one length word.
        SmallArray<struct iovec, 128> iov;
        SmallArray<uint64_t, 24> lengths;
        if (n > (SIZE_MAX - 3) / JOURNAL_FIELD_IOVEC_MAX)
                return -ENOMEM;
        if (iov.reserve(JOURNAL_FIELD_IOVEC_MAX * n + 3) < 0 || lengths.reserve(n) < 0)
                return -ENOMEM;

        size_t k = 0;
        bool have_identifier = false;
        for (size_t i = 0; i < n; i++) {
                int r = journal_field_split_to_iovec(iov.get() + k, fields[i].iov_base, fields[i].iov_len, &lengths[i]);
                if (r < 0)
                        return r;
                k += r;
                if (!have_identifier && field_is_identifier(fields[i]))
                        have_identifier = true;
        }
        if (!have_identifier && string_is_safe(program_invocation_short_name)) {
                iov[k++] = IOVEC_MAKE_STRING("SYSLOG_IDENTIFIER=");
                iov[k++] = IOVEC_MAKE_STRING(program_invocation_short_name);
                iov[k++] = IOVEC_MAKE_STRING("\n");
        }

        int fd = journal_fd();
        if (fd < 0)
                return fd;

        JournalAddress a = journal_address();
        struct msghdr mh = {};
        mh.msg_name = &a.sa;
        mh.msg_namelen = a.len;
        mh.msg_iov = iov.get();
        mh.msg_iovlen = k;
        if (sendmsg(fd, &mh, MSG_NOSIGNAL) >= 0)
                return 0;
        if (errno == ENOENT)
                return 0;
        // Too big, too many entries for one call, or no room: the descriptor path.
        if (!IN_SET(errno, EMSGSIZE, ENOBUFS, EAGAIN))
                return -errno;
        return send_oversized(fd, a, iov.get(), k);
}

// "CODE_FUNC=" and the function's name, as one field.
class FuncField {
      public:
        int make(const char *func) {
                if (!func)
                        return -EINVAL;
                size_t l = STRLEN("CODE_FUNC=") + strlen(func);
                if (buf_.reserve(l) < 0)
                        return -ENOMEM;
                memcpy(buf_.get(), "CODE_FUNC=", STRLEN("CODE_FUNC="));
                memcpy(buf_.get() + STRLEN("CODE_FUNC="), func, l - STRLEN("CODE_FUNC="));
                iov_ = IOVEC_MAKE(buf_.get(), l);
                return 0;
        }
        struct iovec iov() const {
                return iov_;
        }

      private:
        SmallArray<char, 256> buf_;
        struct iovec iov_ = {};
};

struct iovec string_iovec(const char *s) {
        return s ? IOVEC_MAKE_STRING(s) : iovec{};
}

size_t strip_blanks(const char *s, size_t len, size_t keep) {
        while (len > keep && strchr(WHITESPACE, s[len - 1]))
                len--;
        return len;
}

// MESSAGE= and PRIORITY=, then the location fields when `location` holds them.
int printv_internal(int priority, const struct iovec *location, const char *format, va_list ap) {
        assert_return(priority >= 0 && priority <= 7, -EINVAL);
        assert_return(format, -EINVAL);

        char p[STRLEN("PRIORITY=") + DECIMAL_STR_MAX(int)];
        xsprintf(p, "PRIORITY=%i", priority);

        char stack[STRLEN("MESSAGE=") + MESSAGE_STACK];
        memcpy(stack, "MESSAGE=", STRLEN("MESSAGE="));
        va_list aq;
        va_copy(aq, ap);
        int len = vsnprintf(stack + STRLEN("MESSAGE="), MESSAGE_STACK, format, aq);
        va_end(aq);
        if (len < 0)
                return -errno;
        if (static_cast<size_t>(len) >= MESSAGE_MAX)
                return -ENOBUFS;

        char *buffer = stack;
        OwnedStr heap;
        if (static_cast<size_t>(len) >= MESSAGE_STACK) {
                heap.reset(static_cast<char *>(malloc(len + STRLEN("MESSAGE=") + 1)));
                if (!heap)
                        return -ENOMEM;
                memcpy(heap.get(), "MESSAGE=", STRLEN("MESSAGE="));
                va_copy(aq, ap);
                (void) vsnprintf(heap.get() + STRLEN("MESSAGE="), len + 1, format, aq);
                va_end(aq);
                buffer = heap.get();
        }

        size_t l = strip_blanks(buffer, STRLEN("MESSAGE=") + len, STRLEN("MESSAGE="));
        if (l == STRLEN("MESSAGE="))
                return 0;

        struct iovec iov[5] = {IOVEC_MAKE(buffer, l), IOVEC_MAKE_STRING(p)};
        size_t n = 2;
        if (location)
                for (size_t i = 0; i < 3; i++)
                        iov[n++] = location[i];
        return vx_journal_sendv(iov, n);
}

// The formatted fields of a format list after `extra` reserved entries, each a malloc'd string.
class FormattedFields {
      public:
        FormattedFields() = default;
        FormattedFields(const FormattedFields &) = delete;
        FormattedFields &operator=(const FormattedFields &) = delete;
        ~FormattedFields() {
                for (size_t i = extra_; i < n_; i++)
                        free(iov_[i].iov_base);
                free(iov_);
        }

        int fill(size_t extra, const char *format, va_list *ap) {
                extra_ = extra;
                if (!GREEDY_REALLOC(&iov_, std::max(extra, static_cast<size_t>(1))))
                        return -ENOMEM;
                memset(iov_, 0, extra * sizeof(struct iovec));
                n_ = extra;
                while (format) {
                        char *buf = nullptr;
                        va_list aq;
                        va_copy(aq, *ap);
                        int r = vasprintf(&buf, format, aq);
                        va_end(aq);
                        if (r < 0)
                                return -ENOMEM;
                        OwnedStr s{buf};
                        if (!GREEDY_REALLOC(&iov_, n_ + 1))
                                return -ENOMEM;
                        if (va_format_advance(format, ap) < 0)
                                return -EINVAL;
                        size_t l = strip_blanks(s.get(), r, 0);
                        iov_[n_++] = IOVEC_MAKE(TAKE_PTR(s), l);
                        format = va_arg(*ap, const char *);
                }
                return 0;
        }

        struct iovec *iov() {
                return iov_;
        }
        size_t size() const { return n_; }
        void adopt(struct iovec *iov, size_t n, size_t extra) { iov_ = iov, n_ = n, extra_ = extra; }
        struct iovec *release(size_t *ret_n) {
                *ret_n = n_;
                n_ = 0;
                return TAKE_PTR(iov_);
        }

      private:
        struct iovec *iov_ = nullptr;
        size_t n_ = 0, extra_ = 0;
};

int perror_and_send(const char *message, size_t skip, struct iovec *iov) {
        PROTECT_ERRNO;
        int error = errno;

        size_t k = isempty(message) ? 0 : strlen(message) + 2;
        SmallArray<char, 512> text;
        size_t size = STRLEN("MESSAGE=") + k + 257;
        const char *j;
        for (;;) {
                if (text.reserve(size) < 0)
                        return -ENOMEM;
                errno = 0;
                j = strerror_r(error, text.get() + STRLEN("MESSAGE=") + k, size - STRLEN("MESSAGE=") - k);
                if (errno == ERANGE) {
                        size *= 2;
                        continue;
                }
                if (errno != 0)
                        return -errno;
                break;
        }

        // The GNU form may hand back a text of its own instead of filling the buffer.
        SmallArray<char, 512> field;
        size_t jl = strlen(j);
        if (field.reserve(STRLEN("MESSAGE=") + k + jl) < 0)
                return -ENOMEM;
        memcpy(field.get(), "MESSAGE=", STRLEN("MESSAGE="));
        if (k > 0) {
                memcpy(field.get() + STRLEN("MESSAGE="), message, k - 2);
                memcpy(field.get() + STRLEN("MESSAGE=") + k - 2, ": ", 2);
        }
        memcpy(field.get() + STRLEN("MESSAGE=") + k, j, jl);

        char e[STRLEN("ERRNO=") + DECIMAL_STR_MAX(int)];
        xsprintf(e, "ERRNO=%i", error);

        iov[skip] = IOVEC_MAKE_STRING("PRIORITY=3");
        iov[skip + 1] = IOVEC_MAKE(field.get(), STRLEN("MESSAGE=") + k + jl);
        iov[skip + 2] = IOVEC_MAKE_STRING(e);
        return vx_journal_sendv(iov, skip + 3);
}

} // namespace

extern "C" {

int journal_fd(void) {
        for (;;) {
                int v = fd_plus_one.load(std::memory_order_acquire);
                if (v > 0)
                        return v - 1;

                int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd < 0)
                        return -errno;
                (void) fd_set_sndbuf(fd, SNDBUF_SIZE, true);

                int expected = 0;
                if (fd_plus_one.compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel))
                        return fd;
                // Another thread was first: use its socket.
                safe_close(fd);
        }
}

int journal_fd_nonblock(bool nonblock) {
        int fd = journal_fd();
        if (fd < 0)
                return fd;
        return fd_nonblock(fd, nonblock);
}

void close_journal_fd(void) {
        // Only to keep leak checkers quiet: elsewhere other threads may be sending on it.
        if (!RUNNING_ON_VALGRIND)
                return;
        if (gettid() != getpid_cached())
                return;
        int v = fd_plus_one.load(std::memory_order_acquire);
        if (v > 0)
                safe_close(v - 1);
        fd_plus_one.store(0);
}

int vx_journal_sendv(const struct iovec *iov, int n) {
        PROTECT_ERRNO;
        assert_return(iov, -EINVAL);
        assert_return(n > 0, -EINVAL);
        return sendv_internal(iov, n);
}

int fill_iovec_sprintf(const char *format, va_list ap, size_t extra, struct iovec **ret_iov, size_t *ret_n) {
        assert_se(ret_iov);
        assert_se(ret_n);
        FormattedFields f;
        va_list aq;
        va_copy(aq, ap);
        int r = f.fill(extra, format, &aq);
        va_end(aq);
        if (r < 0)
                return r;
        *ret_iov = f.release(ret_n);
        return 0;
}

int fill_iovec_perror_and_send(const char *message, size_t skip, struct iovec *iov) {
        return perror_and_send(message, skip, iov);
}

int vx_journal_send(const char *format, ...) {
        struct iovec *iov;
        size_t n;
        va_list ap;
        va_start(ap, format);
        int r = fill_iovec_sprintf(format, ap, 0, &iov, &n);
        va_end(ap);
        if (r < 0)
                return r;
        FormattedFields f;
        f.adopt(iov, n, 0);
        return vx_journal_sendv(f.iov(), f.size());
}

int vx_journal_printv(int priority, const char *format, va_list ap) {
        return printv_internal(priority, nullptr, format, ap);
}

int vx_journal_print(int priority, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = vx_journal_printv(priority, format, ap);
        va_end(ap);
        return r;
}

int vx_journal_perror(const char *message) {
        struct iovec iov[3];
        return fill_iovec_perror_and_send(message, 0, iov);
}

int vx_journal_sendv_with_location(const char *file, const char *line, const char *func, const struct iovec *iov,
                                   int n) {
        PROTECT_ERRNO;
        assert_return(iov, -EINVAL);
        assert_return(n > 0, -EINVAL);
        // Beyond this the count of entries would overflow; the heap holds anything below.
        assert_return(static_cast<size_t>(n) <= (INT_MAX - 3), -EINVAL);

        FuncField f;
        if (int r = f.make(func); r < 0)
                return r;
        SmallArray<struct iovec, 32> all;
        if (all.reserve(n + 3) < 0)
                return -ENOMEM;
        memcpy(all.get(), iov, n * sizeof(struct iovec));
        all[n] = string_iovec(file);
        all[n + 1] = string_iovec(line);
        all[n + 2] = f.iov();
        return sendv_internal(all.get(), n + 3);
}

int vx_journal_send_with_location(const char *file, const char *line, const char *func, const char *format, ...) {
        FuncField f;
        if (int r = f.make(func); r < 0)
                return r;
        struct iovec *iov;
        size_t n;
        va_list ap;
        va_start(ap, format);
        int r = fill_iovec_sprintf(format, ap, 3, &iov, &n);
        va_end(ap);
        if (r < 0)
                return r;
        FormattedFields fields;
        fields.adopt(iov, n, 3);
        fields.iov()[0] = string_iovec(file);
        fields.iov()[1] = string_iovec(line);
        fields.iov()[2] = f.iov();
        return vx_journal_sendv(fields.iov(), fields.size());
}

int vx_journal_printv_with_location(int priority, const char *file, const char *line, const char *func,
                                    const char *format, va_list ap) {
        FuncField f;
        if (int r = f.make(func); r < 0)
                return r;
        const struct iovec location[3] = {string_iovec(file), string_iovec(line), f.iov()};
        return printv_internal(priority, location, format, ap);
}

int vx_journal_print_with_location(int priority, const char *file, const char *line, const char *func,
                                   const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = vx_journal_printv_with_location(priority, file, line, func, format, ap);
        va_end(ap);
        return r;
}

int vx_journal_perror_with_location(const char *file, const char *line, const char *func, const char *message) {
        PROTECT_ERRNO;
        int error = errno;
        FuncField f;
        if (int r = f.make(func); r < 0)
                return r;
        struct iovec iov[6] = {string_iovec(file), string_iovec(line), f.iov()};
        errno = error;
        return fill_iovec_perror_and_send(message, 3, iov);
}

int journal_stream_fd_full(const char *name_space, const JournalStreamHeader *h) {
        assert_return(h, -EINVAL);
        assert_return(h->priority >= 0 && h->priority <= 7, -EINVAL);
        if (name_space && !log_namespace_name_valid(name_space))
                return -EINVAL;
        // Each text is a line of the header: a line break in one would shift the rest.
        if ((h->identifier && strchr(h->identifier, '\n')) || (h->unit && strchr(h->unit, '\n')))
                return -EINVAL;

        OwnedStr path;
        if (name_space && asprintf(path.put(), "/run/vexmora/journal.%s/stdout", name_space) < 0)
                return -ENOMEM;

        OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (!fd)
                return -errno;
        if (int r = connect_unix_path(fd.get(), AT_FDCWD, path ? path.get() : JOURNAL_STDOUT); r < 0)
                return r;
        if (shutdown(fd.get(), SHUT_RD) < 0)
                return -errno;
        (void) fd_set_sndbuf(fd.get(), SNDBUF_SIZE, true);

        const char *identifier = strempty(h->identifier), *unit = strempty(h->unit);
        size_t il = strlen(identifier), ul = strlen(unit);
        SmallArray<char, 256> header;
        if (header.reserve(il + ul + 12) < 0)
                return -ENOMEM;
        char *p = header.get();
        memcpy(p, identifier, il);
        p[il] = '\n';
        memcpy(p + il + 1, unit, ul);
        p += il + 1 + ul;
        const char tail[11] = {'\n', static_cast<char>('0' + h->priority), '\n', h->level_prefix ? '1' : '0',
                               '\n', h->forward_to_syslog ? '1' : '0',     '\n', h->forward_to_kmsg ? '1' : '0',
                               '\n', h->forward_to_console ? '1' : '0',    '\n'};
        memcpy(p, tail, sizeof(tail));
        if (int r = loop_write_full(fd.get(), header.get(), il + ul + 12, 0); r < 0)
                return r;
        return TAKE_FD(fd);
}

int vx_journal_stream_fd_with_namespace(const char *name_space, const char *identifier, int priority,
                                        int level_prefix) {
        const JournalStreamHeader h = {
                .identifier = identifier, .priority = priority, .level_prefix = level_prefix != 0};
        return journal_stream_fd_full(name_space, &h);
}

int vx_journal_stream_fd(const char *identifier, int priority, int level_prefix) {
        return vx_journal_stream_fd_with_namespace(nullptr, identifier, priority, level_prefix);
}

} // extern "C"
