// The export stream reader: text records "NAME=value\n", binary records "NAME\n" + 64-bit little-endian
// length + value + "\n", an empty line after each entry.
#include "journal-importer.h"

#include <errno.h>
#include <inttypes.h>
#include <malloc.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "errno-util.h"
#include "escape.h"
#include "fd-util.h"
#include "journal-def.h"
#include "log.h"
#include "parse-util.h"
#include "string-util.h"
#include "unaligned.h"

namespace {

// Valid timestamps lie below this.
constexpr uint64_t TIMESTAMP_LIMIT = UINT64_C(1) << 55;

size_t usable_size(const JournalImporter *imp) {
        return imp->buf ? malloc_usable_size(imp->buf) : 0;
}

// Makes the buffer hold at least need bytes, doubling but never beyond ENTRY_SIZE_MAX; the field
// addresses follow the buffer when it moves.
int grow_buffer(JournalImporter *imp, size_t need) {
        if (need > ENTRY_SIZE_MAX)
                return -ENOBUFS;

        size_t usable = usable_size(imp);
        if (usable >= need)
                return 0;

        size_t target = usable > ENTRY_SIZE_MAX / 2 ? ENTRY_SIZE_MAX : usable * 2;
        if (target < need)
                target = need;

        // A new block rather than realloc(): the fields are moved while the old one is still there.
        char *p = static_cast<char *>(malloc(target));
        if (!p)
                return -ENOMEM;
        if (imp->buf) {
                memcpy(p, imp->buf, imp->filled);
                iovw_rebase(&imp->iovw, imp->buf, p);
                free(imp->buf);
        }
        imp->buf = p;
        return 0;
}

const char *importer_name(const JournalImporter *imp) {
        return imp->name ?: "n/a";
}

// 0 at the end (also a disconnect), > 0 bytes read, or -errno.
ssize_t read_into(JournalImporter *imp, size_t room) {
        ssize_t n = read(imp->fd, imp->buf + imp->filled, room);
        if (n >= 0)
                return n;
        if (ERRNO_IS_DISCONNECT(errno)) {
                log_debug("Got disconnect for importer %s.", importer_name(imp));
                return 0;
        }
        if (errno == EINTR || errno == EAGAIN)
                return -errno;
        return log_error_errno(errno, "read(%d, ..., %zu): %m", imp->fd, room);
}

// 1 with *ret at a complete line (newline included) and its size, 0 at the end, or -errno.
int get_line(JournalImporter *imp, char **ret, size_t *ret_size) {
        for (;;) {
                size_t start = imp->offset > imp->scanned ? imp->offset : imp->scanned;
                if (imp->filled > start) {
                        char *nl = static_cast<char *>(memchr(imp->buf + start, '\n', imp->filled - start));
                        if (nl) {
                                *ret = imp->buf + imp->offset;
                                *ret_size = static_cast<size_t>(nl + 1 - *ret);
                                imp->offset += *ret_size;
                                imp->scanned = imp->offset;
                                return 1;
                        }
                }
                imp->scanned = imp->filled;

                if (imp->filled >= DATA_SIZE_MAX) {
                        log_warning("Entry is bigger than %u bytes.", static_cast<unsigned>(DATA_SIZE_MAX));
                        return -ENOBUFS;
                }
                if (imp->passive_fd)
                        return -EAGAIN;

                if (usable_size(imp) - imp->filled < LINE_CHUNK) {
                        size_t need = imp->filled + LINE_CHUNK;
                        if (need > ENTRY_SIZE_MAX)
                                need = ENTRY_SIZE_MAX;
                        int r = grow_buffer(imp, need);
                        if (r < 0)
                                return r == -ENOMEM ? log_oom() : r;
                }

                ssize_t n = read_into(imp, usable_size(imp) - imp->filled);
                if (n <= 0)
                        return static_cast<int>(n);
                imp->filled += static_cast<size_t>(n);
        }
}

// 1 with *ret at size bytes, 0 at the end, or -errno.
int fill_fixed_size(JournalImporter *imp, size_t size, char **ret) {
        while (imp->filled - imp->offset < size) {
                // An entry of many large binary values must not grow the buffer without bound.
                if (size > ENTRY_SIZE_MAX - imp->offset)
                        return -ENOBUFS;
                if (imp->passive_fd)
                        return -EAGAIN;
                int r = grow_buffer(imp, imp->offset + size);
                if (r < 0)
                        return r == -ENOMEM ? log_oom() : r;
                ssize_t n = read_into(imp, usable_size(imp) - imp->filled);
                if (n <= 0)
                        return static_cast<int>(n);
                imp->filled += static_cast<size_t>(n);
        }

        *ret = imp->buf + imp->offset;
        imp->offset += size;
        return 1;
}

void log_invalid_field(const char *p, size_t len) {
        char name[LINE_CHUNK];
        size_t n = len < sizeof(name) - 1 ? len : sizeof(name) - 1;
        memcpy(name, p, n);
        name[n] = 0;
        char buf[65];
        log_debug("Ignoring invalid field: \"%s\"", cellescape(buf, sizeof(buf), name));
}

int parse_timestamp(const char *what, const char *value, uint64_t min, usec_t *ret) {
        unsigned long long x;
        int r = safe_atollu_full(value, 0, &x);
        if (r < 0) {
                char buf[65];
                return log_warning_errno(r, "Failed to parse %s '%s': %m", what, cellescape(buf, sizeof(buf), value));
        }
        if (x < min || x >= TIMESTAMP_LIMIT) {
                log_warning("%s out of range, ignoring: %llu", what, x);
                return -ERANGE;
        }
        *ret = x;
        return 0;
}

// Address fields: 1 when the line is handled (dropped or taken), 0 when it is stored as a field.
int process_special_field(JournalImporter *imp, char *line) {
        const char *v;
        if (startswith(line, "__CURSOR=") || startswith(line, "__SEQNUM=") || startswith(line, "__SEQNUM_ID="))
                return 1;
        if ((v = startswith(line, "__REALTIME_TIMESTAMP="))) {
                int r = parse_timestamp("__REALTIME_TIMESTAMP", v, 1, &imp->ts.realtime);
                return r < 0 ? r : 1;
        }
        if ((v = startswith(line, "__MONOTONIC_TIMESTAMP="))) {
                int r = parse_timestamp("__MONOTONIC_TIMESTAMP", v, 0, &imp->ts.monotonic);
                return r < 0 ? r : 1;
        }
        if ((v = startswith(line, "_BOOT_ID="))) {
                int r = vx_id128_from_string(v, &imp->boot_id);
                if (r < 0) {
                        char buf[65];
                        return log_warning_errno(r, "Failed to parse _BOOT_ID '%s': %m",
                                                 cellescape(buf, sizeof(buf), v));
                }
                return 0;
        }
        if ((v = startswith(line, "__"))) {
                size_t n = strcspn(v, "=");
                log_notice("Unknown dunder line __%.*s, ignoring.", static_cast<int>(n), v);
                return 1;
        }
        return 0;
}

int process_line(JournalImporter *imp) {
        char *line = nullptr;
        size_t n = 0;
        int r = get_line(imp, &line, &n);
        if (r < 0)
                return r;
        if (r == 0) {
                imp->state = IMPORTER_STATE_EOF;
                return 0;
        }

        if (n == 1)
                return 1;

        char *sep = static_cast<char *>(memchr(line, '=', n - 1));
        if (sep) {
                if (!journal_field_valid(line, static_cast<size_t>(sep - line), true)) {
                        log_invalid_field(line, static_cast<size_t>(sep - line));
                        return 0;
                }
                line[n - 1] = 0;
                r = process_special_field(imp, line);
                if (r != 0)
                        return r < 0 ? r : 0;
                return iovw_put(&imp->iovw, line, n - 1);
        }

        if (!journal_field_valid(line, n - 1, true)) {
                log_invalid_field(line, n - 1);
                return 0;
        }
        line[n - 1] = '=';
        imp->field_len = n;
        imp->state = IMPORTER_STATE_DATA_START;
        return 0;
}

int get_data_size(JournalImporter *imp) {
        char *p = nullptr;
        int r = fill_fixed_size(imp, sizeof(uint64_t), &p);
        if (r <= 0) {
                if (r == 0)
                        imp->state = IMPORTER_STATE_EOF;
                return r;
        }
        uint64_t size = unaligned_read_le64(p);
        if (size > DATA_SIZE_MAX) {
                log_warning("Stream declares field with size %" PRIu64 " > DATA_SIZE_MAX = %u", size,
                            static_cast<unsigned>(DATA_SIZE_MAX));
                return -EINVAL;
        }
        if (size == 0) {
                log_warning("Binary field with zero length");
                imp->state = IMPORTER_STATE_DATA_FINISH;
                return 0;
        }
        imp->data_size = static_cast<size_t>(size);
        imp->state = IMPORTER_STATE_DATA;
        return 0;
}

int get_data_data(JournalImporter *imp) {
        char *p = nullptr;
        int r = fill_fixed_size(imp, imp->data_size, &p);
        if (r <= 0) {
                if (r == 0)
                        imp->state = IMPORTER_STATE_EOF;
                return r;
        }
        // Name and "=" sit before the 8-byte length: move them next to the value.
        char *name = p - sizeof(uint64_t) - imp->field_len;
        memmove(name + sizeof(uint64_t), name, imp->field_len);
        r = iovw_put(&imp->iovw, name + sizeof(uint64_t), imp->field_len + imp->data_size);
        if (r < 0)
                return r;
        imp->state = IMPORTER_STATE_DATA_FINISH;
        return 0;
}

int get_data_newline(JournalImporter *imp) {
        char *p = nullptr;
        int r = fill_fixed_size(imp, 1, &p);
        if (r <= 0) {
                if (r == 0)
                        imp->state = IMPORTER_STATE_EOF;
                return r;
        }
        if (*p != '\n') {
                char buf[4];
                int l = cescape_char(*p, buf);
                log_warning("Expected newline, got '%.*s'", l, buf);
                return -EINVAL;
        }
        imp->data_size = 0;
        imp->state = IMPORTER_STATE_LINE;
        return 0;
}

} // namespace

void journal_importer_cleanup(JournalImporter *imp) {
        if (!imp)
                return;
        if (imp->fd >= 0 && !imp->passive_fd) {
                log_debug("Closing %s (fd=%d)", imp->name ?: "importer", imp->fd);
                imp->fd = safe_close(imp->fd);
        }
        free(imp->name);
        imp->name = nullptr;
        free(imp->buf);
        imp->buf = nullptr;
        iovw_done(&imp->iovw);
}

int journal_importer_process_data(JournalImporter *imp) {
        switch (imp->state) {
        case IMPORTER_STATE_LINE:
                return process_line(imp);
        case IMPORTER_STATE_DATA_START:
                return get_data_size(imp);
        case IMPORTER_STATE_DATA:
                return get_data_data(imp);
        case IMPORTER_STATE_DATA_FINISH:
                return get_data_newline(imp);
        case IMPORTER_STATE_EOF:
                return 0;
        }
        return -EINVAL;
}

int journal_importer_push_data(JournalImporter *imp, const char *data, size_t size) {
        assert_se(imp->state != IMPORTER_STATE_EOF);

        if (size == 0)
                return 0;

        if (size > ENTRY_SIZE_MAX - imp->filled)
                return -ENOBUFS;
        int r = grow_buffer(imp, imp->filled + size);
        if (r < 0)
                return log_error_errno(r,
                                       "Failed to store received data of size %zu (in addition to existing %zu bytes "
                                       "with %zu filled): %m",
                                       size, usable_size(imp), imp->filled);
        memcpy(imp->buf + imp->filled, data, size);
        imp->filled += size;
        return 0;
}

void journal_importer_drop_iovw(JournalImporter *imp) {
        imp->iovw.count = 0;

        size_t usable = usable_size(imp);
        size_t remain = imp->filled - imp->offset;
        if (remain == 0)
                imp->offset = imp->scanned = imp->filled = 0;
        else if (imp->offset > usable - imp->filled && imp->offset > remain) {
                memmove(imp->buf, imp->buf + imp->offset, remain);
                imp->offset = imp->scanned = 0;
                imp->filled = remain;
        }

        size_t target = usable;
        while (target > 16 * LINE_CHUNK && imp->filled < target / 2)
                target /= 2;
        if (target < usable) {
                char *p = static_cast<char *>(realloc(imp->buf, target));
                if (!p)
                        log_warning("Failed to reallocate buffer to (smaller) size %zu", target);
                else {
                        log_debug("Reallocated buffer from %zu to %zu bytes", usable, target);
                        imp->buf = p;
                }
        }
}

bool journal_importer_eof(const JournalImporter *imp) {
        return imp->state == IMPORTER_STATE_EOF;
}
