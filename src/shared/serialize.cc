// State serialization: key=value lines for handing state to the next manager or the executor, with the
// descriptors that travel in an FDSet and the nameless file that carries the stream.
#include "serialize.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "env-util.h"
#include "escape.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fdset.h"
#include "fileio.h"
#include "hexdecoct.h"
#include "image-policy.h"
#include "log.h"
#include "memfd-util.h"
#include "owned.h"
#include "parse-util.h"
#include "pidref.h"
#include "process-util.h"
#include "ratelimit.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"

// Writes key=value after the checks that keep every line readable back as exactly one item.
static int serialize_line(FILE *f, const char *key, const char *value) {
        size_t key_len = strlen(key), value_len = strlen(value);
        // The 2 stands for '=' and the newline: key "pid" with value "42" takes 3 + 2 + 2 = 7
        // bytes. deserialize_read_line() reads with the same limit, so a longer line could not be
        // read back.
        if (key_len + value_len + 2 > LONG_LINE_MAX) {
                log_warning("Attempted to serialize overly long item '%s', refusing.", key);
                return -EINVAL;
        }
        // The reader ends a line at either byte: what follows would be read as a key of its own.
        if (value[strcspn(value, "\n\r")] != 0) {
                log_warning("Attempted to serialize item '%s' holding a line break, refusing.", key);
                return -EINVAL;
        }

        // A short line goes out in one write, a long one in four under one lock.
        char line[256];
        // The NUL is not written, so a line may fill the buffer: a 3-byte key takes a value of up
        // to 251 bytes here, and 252 goes the other way.
        if (key_len + value_len + 2 <= sizeof(line)) {
                memcpy(line, key, key_len);
                line[key_len] = '=';
                memcpy(line + key_len + 1, value, value_len);
                line[key_len + 1 + value_len] = '\n';
                fwrite(line, 1, key_len + value_len + 2, f);
                return 1;
        }
        // The lock keeps other threads' output on this stream from landing inside the line, and
        // holding it is what permits the _unlocked calls.
        flockfile(f);
        fwrite_unlocked(key, 1, key_len, f);
        fputc_unlocked('=', f);
        fwrite_unlocked(value, 1, value_len, f);
        fputc_unlocked('\n', f);
        funlockfile(f);
        return 1;
}

// The one-number formats most items are written with, which need none of printf's machinery.
enum class PlainNumber { None, Int, Unsigned, Long, UnsignedLong, LongLong, UnsignedLongLong, Octal4 };

// Recognizes a format only if it is one conversion and nothing else: "%i" is Int, while "%i:%i" is
// None because a character follows the 'i'. Each test stops at the first mismatch, so nothing is
// read past the NUL. PRIu64 comes as "lu" or "llu" depending on the platform, and both are
// covered.
static PlainNumber plain_number_format(const char *format) {
        auto decimal = [](char c) { return c == 'i' || c == 'd' || c == 'u'; };
        if (format[0] != '%')
                return PlainNumber::None;
        const char *p = format + 1;
        if (decimal(p[0]) && !p[1])
                return p[0] == 'u' ? PlainNumber::Unsigned : PlainNumber::Int;
        if (p[0] == 'l' && decimal(p[1]) && !p[2])
                return p[1] == 'u' ? PlainNumber::UnsignedLong : PlainNumber::Long;
        if (p[0] == 'l' && p[1] == 'l' && decimal(p[2]) && !p[3])
                return p[2] == 'u' ? PlainNumber::UnsignedLongLong : PlainNumber::LongLong;
        if (p[0] == '0' && p[1] == '4' && p[2] == 'o' && !p[3])
                return PlainNumber::Octal4;
        return PlainNumber::None;
}

// Writes the digits of u in base (8 or 10) behind an optional minus sign, at least width digits; the
// buffer holds any 64-bit value. Returns buf.
static char *format_digits(char *buf, bool negative, unsigned long long u, unsigned base, unsigned width) {
        // The longest case is a 64-bit value in octal, 22 digits, and the widest padding asked for
        // is 4.
        char digits[24];
        unsigned n = 0;
        // The body runs before the test, so 0 yields one digit. The digits come out lowest first.
        do {
                digits[n++] = static_cast<char>('0' + u % base);
                u /= base;
        } while (u > 0);
        // Zeros added at the end of the reversed digits become leading ones. Mode 0755 collects 5,
        // 5, 7, then gets a 0 for width 4, and is copied out backwards as "0755".
        while (n < width)
                digits[n++] = '0';
        char *p = buf;
        if (negative)
                *p++ = '-';
        while (n > 0)
                *p++ = digits[--n];
        *p = 0;
        return buf;
}

// The sign is passed on separately from the magnitude: -5 becomes 5 with negative set, and
// format_digits() puts the '-' in front.
static char *format_signed(char *buf, long long v) {
        // The magnitude of the smallest value does not fit the signed type.
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        return format_digits(buf, v < 0, u, 10, 1);
}

int serialize_item(FILE *f, const char *key, const char *value) {
        assert_se(f);
        assert_se(key);

        // A null value means that there is nothing to record and returns 0, against 1 for a line
        // handed to the stream. An empty string is a value and is written as "key=".
        if (!value)
                return 0;
        return serialize_line(f, key, value);
}

int serialize_item_format(FILE *f, const char *key, const char *format, ...) {
        assert_se(f);
        assert_se(key);
        assert_se(format);

        char buf[256];
        va_list ap;
        // A lone number is formatted by hand. Everything else goes through vsnprintf() into the
        // stack buffer, and through the heap if it does not fit. All three ways end in
        // serialize_line(), so the same checks apply.
        if (PlainNumber kind = plain_number_format(format); kind != PlainNumber::None) {
                va_start(ap, format);
                // The type fetched in each case must be the one the conversion stands for, since a
                // mismatch with the passed argument is undefined behaviour. A new PlainNumber
                // value needs its case here as well.
                switch (kind) {
                case PlainNumber::Int:
                        format_signed(buf, va_arg(ap, int));
                        break;
                case PlainNumber::Unsigned:
                        format_digits(buf, false, va_arg(ap, unsigned), 10, 1);
                        break;
                case PlainNumber::Long:
                        format_signed(buf, va_arg(ap, long));
                        break;
                case PlainNumber::UnsignedLong:
                        format_digits(buf, false, va_arg(ap, unsigned long), 10, 1);
                        break;
                case PlainNumber::LongLong:
                        format_signed(buf, va_arg(ap, long long));
                        break;
                case PlainNumber::UnsignedLongLong:
                        format_digits(buf, false, va_arg(ap, unsigned long long), 10, 1);
                        break;
                case PlainNumber::Octal4:
                        format_digits(buf, false, va_arg(ap, unsigned), 8, 4);
                        break;
                case PlainNumber::None:
                        break;
                }
                va_end(ap);
                return serialize_line(f, key, buf);
        }

        va_start(ap, format);
        int k = vsnprintf(buf, sizeof(buf), format, ap);
        va_end(ap);
        if (k < 0)
                return log_warning_errno(errno > 0 ? errno : EINVAL, "Failed to serialize item '%s', ignoring: %m",
                                         key);
        // vsnprintf() returns the full length without the NUL: 255 fits the 256 bytes, while 256
        // means that the text was cut.
        if (static_cast<size_t>(k) < sizeof(buf))
                return serialize_line(f, key, buf);

        char *p = nullptr;
        // vsnprintf() has used the argument list up, so it is started afresh for the second pass.
        va_start(ap, format);
        k = vasprintf(&p, format, ap);
        va_end(ap);
        // On failure the content of p is undefined, so the function returns before OwnedStr takes
        // the pointer over.
        if (k < 0)
                return log_warning_errno(errno > 0 ? errno : ENOMEM, "Failed to serialize item '%s', ignoring: %m",
                                         key);
        OwnedStr allocated{p};
        return serialize_line(f, key, allocated.get());
}

int serialize_item_escaped(FILE *f, const char *key, const char *value) {
        assert_se(f);
        assert_se(key);

        if (!value)
                return 0;

        // The space is named as an extra character to escape. deserialize_strv() and
        // deserialize_environment() undo the escaping on the reading side.
        OwnedStr c{xescape(value, " ")};
        if (!c)
                return log_oom();
        return serialize_item(f, key, c.get());
}

int serialize_strv(FILE *f, const char *key, char *const *l) {
        assert_se(f);
        assert_se(key);

        int first_error = 0;
        bool written = false;
        for (char *i : strv_range(l)) {
                // Each string gets a line of its own under the same key. A failure does not stop
                // the loop: with results 1, -EINVAL, 1 two lines are written and -EINVAL is
                // returned.
                int r = serialize_item_escaped(f, key, i);
                if (r < 0 && first_error == 0)
                        first_error = r;
                if (r > 0)
                        written = true;
        }
        if (first_error < 0)
                return first_error;
        return written;
}

int serialize_string_set(FILE *f, const char *key, const Set *s) {
        assert_se(f);
        assert_se(key);

        int written = 0;
        for (const char *e : set_items<const char *>(s)) {
                // Unlike serialize_strv(), the elements go out unescaped and the first failure
                // ends the loop. An element holding a line break is therefore refused, with the
                // earlier ones already written.
                int r = serialize_item(f, key, e);
                if (r < 0)
                        return r;
                written = 1;
        }
        return written;
}

int serialize_usec(FILE *f, const char *key, usec_t usec) {
        assert_se(f);
        assert_se(key);

        // Infinity is expressed by leaving the line out, so a reader has to start from that value
        // for the absence to carry over.
        if (usec == USEC_INFINITY)
                return 0;
        return serialize_item_format(f, key, "%" PRIu64, usec);
}

int serialize_dual_timestamp(FILE *f, const char *key, const DualTimestamp *t) {
        assert_se(f);
        assert_se(key);
        assert_se(t);

        if (!dual_timestamp_is_set(t))
                return 0;
        // Realtime goes first and monotonic second; deserialize_dual_timestamp() tells them apart
        // by position alone.
        return serialize_item_format(f, key, "%" PRIu64 " %" PRIu64, t->realtime, t->monotonic);
}

int serialize_ratelimit(FILE *f, const char *key, const RateLimit *rl) {
        assert_se(f);
        assert_se(key);
        assert_se(rl);

        // deserialize_ratelimit() expects this order. Interval and burst are written so that it
        // can tell whether the count was taken under the settings in force there.
        return serialize_item_format(f, key, "%" PRIu64 " %" PRIu64 " %u %u", rl->begin, rl->interval, rl->num,
                                     rl->burst);
}

int serialize_id128(FILE *f, const char *key, vx_id128_t id) {
        assert_se(f);
        assert_se(key);

        if (vx_id128_is_null(id))
                return 0;

        char buf[33];
        return serialize_item(f, key, vx_id128_to_string(id, buf));
}

int serialize_item_hexmem(FILE *f, const char *key, const void *p, size_t l) {
        assert_se(f);
        assert_se(key);

        // A null pointer is accepted with length 0, which then writes no line at all, so an empty
        // blob and an absent one look alike to the reader.
        if (!p && l > 0)
                return -EINVAL;
        if (l == 0)
                return 0;

        // Hex takes two characters per byte, so a blob of half LONG_LINE_MAX is already refused by
        // serialize_line(). Base64 takes four characters per three bytes: 3000 bytes make 4000
        // characters instead of 6000.
        OwnedStr encoded{hexmem(p, l)};
        if (!encoded)
                return log_oom_debug();
        return serialize_item(f, key, encoded.get());
}

int serialize_item_base64mem(FILE *f, const char *key, const void *p, size_t l) {
        assert_se(f);
        assert_se(key);

        if (!p && l > 0)
                return -EINVAL;
        if (l == 0)
                return 0;

        OwnedStr encoded;
        if (base64mem(p, l, encoded.put()) < 0)
                return log_oom_debug();
        return serialize_item(f, key, encoded.get());
}

int serialize_image_policy(FILE *f, const char *key, const ImagePolicy *p) {
        assert_se(f);
        assert_se(key);

        if (!p)
                return 0;

        OwnedStr text;
        // The text is asked for unsimplified, and an error from the conversion is returned without
        // a message here.
        if (int r = image_policy_to_string(p, /* simplify= */ false, text.put()); r < 0)
                return r;
        return serialize_item(f, key, text.get());
}

// Returns the number of the copy, which belongs to the set. The caller keeps its own descriptor
// and still has to close it.
static int put_dup_and_log(FDSet *fds, int fd) {
        int copy = fdset_put_dup(fds, fd);
        if (copy < 0)
                return log_error_errno(copy, "Failed to add file descriptor to serialization set: %m");
        return copy;
}

int serialize_fd(FILE *f, FDSet *fds, const char *key, int fd) {
        assert_se(f);
        assert_se(fds);
        assert_se(key);

        if (fd < 0)
                return 0;

        // The copy's number is the one to write, since the copy is what travels: if fd 7 is
        // duplicated as 12, the line reads "key=12". The copy stays in the set even if writing the
        // line fails.
        int copy = put_dup_and_log(fds, fd);
        if (copy < 0)
                return copy;
        return serialize_item_format(f, key, "%i", copy);
}

int serialize_fd_many(FILE *f, FDSet *fds, const char *key, const int fd_array[], size_t n_fd_array) {
        assert_se(f);
        assert_se(fds);
        assert_se(key);

        if (n_fd_array == 0)
                return 0;
        assert_se(fd_array);

        // Each number with the space before it; the first one's room holds the NUL.
        size_t per = DECIMAL_STR_MAX(int);
        // Keeps the multiplication below from wrapping to an allocation that is too small.
        if (n_fd_array > SIZE_MAX / per)
                return -ENOMEM;
        OwnedStr text{static_cast<char *>(malloc(n_fd_array * per))};
        if (!text)
                return -ENOMEM;

        size_t len = 0;
        for (size_t i = 0; i < n_fd_array; i++) {
                // One negative entry fails the whole call and no line is written, but copies made
                // for earlier entries remain in the set.
                if (fd_array[i] < 0)
                        return -EBADF;

                int copy = put_dup_and_log(fds, fd_array[i]);
                if (copy < 0)
                        return copy;

                // Copies 12 and 13 give "12" with len 2, then " 13" with len 5. Each piece
                // overwrites the NUL of the one before.
                len += static_cast<size_t>(
                        snprintf(text.get() + len, n_fd_array * per - len, "%s%i", i > 0 ? " " : "", copy));
        }

        return serialize_item(f, key, text.get());
}

int serialize_pidref(FILE *f, FDSet *fds, const char *key, const PidRef *pidref) {
        assert_se(f);
        assert_se(fds);
        assert_se(key);

        if (!pidref_is_set(pidref))
                return 0;

        // Readers that know pidfds take the first line; the bare pid serves the others.
        if (pidref->fd >= 0) {
                int copy = put_dup_and_log(fds, pidref->fd);
                if (copy < 0)
                        return copy;

                // With copy 12 of the pidfd and pid 345 the two lines are "key=@12:345" and
                // "key=345". If this first one fails, the bare pid is not written either.
                int r = serialize_item_format(f, key, "@%i:%i", copy, pidref->pid);
                if (r < 0)
                        return r;
        }

        return serialize_item_format(f, key, "%i", pidref->pid);
}

int deserialize_read_line(FILE *f, char **ret) {
        assert_se(f);
        assert_se(ret);

        OwnedStr l;
        // The limit matches the one serialize_line() enforces when writing.
        int r = read_stripped_line(f, LONG_LINE_MAX, l.put());
        if (r < 0)
                return log_error_errno(r, "Failed to read serialization line: %m");
        // End of file and an empty line both return 0 with *ret null, so an empty line can close a
        // section of the stream. A read error leaves *ret untouched.
        if (r == 0 || isempty(l.get())) {
                *ret = nullptr;
                return 0;
        }

        *ret = TAKE_PTR(l);
        return 1;
}

int deserialize_fd(FDSet *fds, const char *value) {
        assert_se(fds);
        assert_se(value);

        int fd = parse_fd(value);
        if (fd < 0)
                return log_debug_errno(fd, "Failed to parse file descriptor serialization: %s", value);

        // Taking the descriptor out of the set makes the caller its owner. A number that is not in
        // the set, or was taken before, gives -ENOENT, so a value cannot name some unrelated open
        // descriptor.
        int r = fdset_remove(fds, fd);
        if (r < 0) {
                log_debug_errno(r, "Failed to acquire fd from serialization fds: %m");
                return -ENOENT;
        }
        return fd;
}

// All or nothing: value must hold exactly n descriptors, and ret is written only once they have
// all been taken. On failure those already taken are closed, not put back into the set.
int deserialize_fd_many(FDSet *fds, const char *value, size_t n, int *ret) {
        assert_se(fds);
        assert_se(value);
        assert_se(ret);

        if (n > SIZE_MAX / sizeof(int))
                return -ENOMEM;
        // malloc(0) may return NULL, which would be mistaken for running out of memory; hence at
        // least one byte.
        Owned<int, free> taken{static_cast<int *>(malloc(n > 0 ? n * sizeof(int) : 1))};
        if (!taken)
                return -ENOMEM;

        size_t n_taken = 0;
        // The capture is by reference, so the count at the time of leaving is used. Being declared
        // after taken, the guard runs before the array is freed.
        ScopeGuard close_taken{[&] { close_many(taken.get(), n_taken); }};

        for (const char *p = value;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, static_cast<ExtractFlags>(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                // Checked before the next descriptor is taken, so a surplus one stays in the set
                // and the array is not overrun.
                if (n_taken >= n)
                        return -EINVAL;

                int fd = deserialize_fd(fds, word.get());
                if (fd < 0)
                        return fd;
                taken.get()[n_taken++] = fd;
        }

        if (n_taken != n)
                return -EINVAL;

        // From here on the descriptors are the caller's; an armed guard would close them on
        // return.
        close_taken.disarm();
        if (n > 0)
                memcpy(ret, taken.get(), n * sizeof(int));
        return 0;
}

// "@<fd>:<pid>" or "@<fd>": the pidfd taken out of fds, checked against the pid when one is given.
static int deserialize_pidref_fd(FDSet *fds, const char *e, PidRef *ret) {
        char *a = nullptr, *b = nullptr;
        int r = extract_many_words(&e, ":", static_cast<ExtractFlags>(0), &a, &b);
        // Owned before r is looked at, so words already extracted are freed on the error paths.
        // For "@5:1234" they are "5" and "1234"; for "@5" the second stays null.
        OwnedStr fdstr{a}, pidstr{b};
        if (r < 0)
                return log_debug_errno(r, "Failed to deserialize pidref '%s': %m", e);
        if (r == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Cannot deserialize pidref from empty string.");
        assert_se(r <= 2);

        int k = deserialize_fd(fds, fdstr.get());
        if (k < 0)
                return k;
        // The descriptor has left the set by now. Owning it closes it on each later failure, such
        // as an unreadable pid.
        OwnedFd fd{k};

        if (!pidstr) {
                // The descriptor is given up before the call, so nothing here closes it
                // afterwards, whatever the result.
                r = pidref_set_pidfd_consume(ret, TAKE_FD(fd));
                if (r < 0)
                        return log_debug_errno(r, "Failed to initialize pidref: %m");
                return 0;
        }

        pid_t pid;
        r = parse_pid(pidstr.get(), &pid);
        if (r < 0)
                return log_debug_errno(r, "Failed to parse PID: %s", pidstr.get());

        // The pidfd is what makes the reference safe against PID reuse, so it must name that very
        // process. On a mismatch no reference is made: opening the pid afresh could catch a new
        // process that took the number over.
        pid_t actual;
        r = pidfd_get_pid(fd.get(), &actual);
        // A failed query keeps its own error, and only a successful one with a different pid
        // becomes -ESRCH. For "@5:1234" with descriptor 5 naming process 999, the descriptor is
        // closed and *ret of the caller stays as it was.
        if (r >= 0 && actual != pid)
                r = -ESRCH;
        if (r < 0)
                return log_debug_errno(r, "Failed to initialize pidref: %m");

        *ret = PidRef{.pid = pid, .fd = TAKE_FD(fd), .pidfd_id = 0};
        return 0;
}

int deserialize_pidref(FDSet *fds, const char *value, PidRef *ret) {
        assert_se(fds);
        assert_se(value);
        assert_se(ret);

        // Filled in first and copied to *ret at the very end, so a failure leaves the caller's
        // reference untouched.
        PidRef p = PIDREF_NULL;
        if (const char *e = startswith(value, "@")) {
                int r = deserialize_pidref_fd(fds, e, &p);
                if (r < 0)
                        return r;
        } else {
                pid_t pid;
                int r = parse_pid(value, &pid);
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse PID: %s", value);
                // This form carries nothing but the number, so the reference is to whichever
                // process has it now.
                r = pidref_set_pid(&p, pid);
                if (r < 0)
                        return log_debug_errno(r, "Failed to initialize pidref: %m");
        }

        *ret = p;
        return 0;
}

int deserialize_usec(const char *value, usec_t *ret) {
        assert_se(value);
        assert_se(ret);

        unsigned long long u;
        int r = safe_atollu_full(value, 0, &u);
        if (r < 0)
                return log_debug_errno(r, "Failed to parse usec value \"%s\": %m", value);

        *ret = u;
        return 0;
}

int deserialize_dual_timestamp(const char *value, DualTimestamp *ret) {
        assert_se(value);
        assert_se(ret);

        // The scanner below would take a minus sign and wrap the number around.
        size_t pos = strspn(value, WHITESPACE);
        // The scan checks the start of both numbers. For "12 -5" it passes the digits and the
        // space and stops at the '-' at index 3.
        if (value[pos] == '-')
                return -EINVAL;
        pos += strspn(value + pos, "0123456789");
        pos += strspn(value + pos, WHITESPACE);
        if (value[pos] == '-')
                return -EINVAL;

        uint64_t a, b;
        // %n stores how far the scan got but is not counted in the result, so 2 means both numbers
        // were read. For "1 2x" end is 3, value[3] is 'x', and the value is refused.
        int end = 0;
        if (sscanf(value, "%" SCNu64 " %" SCNu64 "%n", &a, &b, &end) < 2)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse dual timestamp value \"%s\".", value);
        if (value[end] != 0)
                return -EINVAL;

        *ret = DualTimestamp{.realtime = a, .monotonic = b};
        return 0;
}

void deserialize_ratelimit(RateLimit *rl, const char *name, const char *value) {
        assert_se(rl);
        assert_se(name);
        assert_se(value);

        uint64_t begin, interval;
        unsigned num, burst;
        // A malformed value is only logged and rl keeps its state, which is why there is nothing
        // to return.
        if (sscanf(value, "%" SCNu64 " %" SCNu64 " %u %u", &begin, &interval, &num, &burst) != 4) {
                log_notice("Failed to parse %s, ignoring: %s", name, value);
                return;
        }

        // A count taken under other settings means nothing for the current ones.
        rl->begin = begin;
        // The interval and burst of rl are its current settings and are not overwritten. A saved
        // "100 10 3 5" restores num 3 if they are 10 and 5, but gives 0 if burst is now 8. The
        // begin time is taken over either way.
        rl->num = interval == rl->interval && burst == rl->burst ? num : 0;
}

// Handles one line as serialize_strv() writes it, adding one string to the list; the caller
// repeats it for each line with the key.
int deserialize_strv(const char *value, char ***l) {
        assert_se(value);
        assert_se(l);

        char *unescaped = nullptr;
        ssize_t k =
                cunescape_length_with_prefix(value, strlen(value), nullptr, static_cast<CUnescapeFlags>(0), &unescaped);
        // A result of 0 or more is the unescaped length, which is not needed here; an empty string
        // is a valid element.
        if (k < 0)
                return static_cast<int>(k);

        int r = strv_consume_with_size(l, nullptr, unescaped);
        return r < 0 ? r : 0;
}

int deserialize_environment(const char *value, char ***list) {
        assert_se(value);
        assert_se(list);

        char *unescaped = nullptr;
        ssize_t k =
                cunescape_length_with_prefix(value, strlen(value), nullptr, static_cast<CUnescapeFlags>(0), &unescaped);
        // The same decoding as in deserialize_strv(), but failures are logged as errors here, so a
        // caller need not log them again.
        if (k < 0)
                return log_error_errno(static_cast<int>(k), "Failed to unescape: %m");

        int r = strv_env_replace_consume(list, unescaped);
        if (r < 0)
                return log_error_errno(r, "Failed to append environment variable: %m");
        return 0;
}

int open_serialization_fd(const char *ident) {
        assert_se(ident);

        // MFD_CLOEXEC closes the descriptor on exec, so whoever hands it to another program has to
        // pass it on explicitly. MFD_NOEXEC_SEAL keeps the file from being made executable.
        int fd = memfd_create_wrapper(ident, MFD_CLOEXEC | MFD_NOEXEC_SEAL);
        if (fd >= 0) {
                log_debug("Serializing %s to memfd.", ident);
                return fd;
        }

        // Any failure to get a memfd, an unsupported flag included, leads to a temporary file. The
        // directory depends on whether we are PID 1.
        const char *dir = getpid_cached() == 1 ? "/run/vexmora" : "/tmp";
        fd = open_tmpfile_unlinkable(dir, O_RDWR | O_CLOEXEC);
        if (fd < 0)
                return fd;

        log_debug("Serializing %s to %s.", ident, dir);
        return fd;
}

int open_serialization_file(const char *ident, FILE **ret) {
        assert_se(ret);

        int k = open_serialization_fd(ident);
        if (k < 0)
                return k;
        // Closes the descriptor if no stream takes it over. The "w+" mode lets the same stream be
        // written first and then rewound and read.
        OwnedFd fd{k};

        return take_fdopen_unlocked(fd, "w+", ret);
}
