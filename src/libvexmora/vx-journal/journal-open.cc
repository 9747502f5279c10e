// The life of a journal file object: opening or creating the file, the header and hash tables of a
// new file, the features new files get from the environment, and closing.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "chattr-util.h"
#include "compress.h"
#include "env-util.h"
#include "fd-util.h"
#include "format-util.h"
#include "fs-atomic.h"
#include "hash-funcs.h"
#include "journal-file.h"
#include "log.h"
#include "memory-util.h"
#include "parse-util.h"
#include "ratelimit.h"
#include "stat-util.h"
#include "string-util.h"
#include "sync-util.h"
#include "xattr-util.h"

namespace {

// Opens journal files, initialises new ones and tears the objects down again. An open checks its
// arguments, fills the in-memory object, gets a descriptor, registers it with the mmap cache,
// writes a header if the file is new and maps it, then sets metrics, online state and hash tables.
// The order matters: a new header must be on disk before it can be mapped, and the hash tables
// need both the header and the metrics. Feature choices come from environment variables read once
// per process and go into a new file's header; after that the header decides.
constexpr uint64_t COMPRESS_THRESHOLD_DEFAULT = 512, COMPRESS_THRESHOLD_MIN = 8;
constexpr unsigned NOCOW_FLAG = 0x00800000;

// Booleans are tried before algorithm names: "1" gives zstd, "0" gives none, and an algorithm name
// fails the boolean parse and reaches the name lookup. The static keeps the first result, so
// changing the variable later has no effect in this process.
Compression requested_compression() {
        static const Compression c = [] {
                const char *e = getenv("VEXMORA_JOURNAL_COMPRESS");
                if (!e)
                        return COMPRESSION_ZSTD;
                if (int b = parse_boolean(e); b >= 0)
                        return b ? COMPRESSION_ZSTD : COMPRESSION_NONE;
                Compression k = compression_from_string(e);
                if (k >= 0)
                        return k;
                log_debug("Failed to parse VEXMORA_JOURNAL_COMPRESS value, ignoring: %s", e);
                return COMPRESSION_ZSTD;
        }();
        return c;
}

// Features are on unless switched off: -ENXIO means the variable is unset and passes silently, an
// unparsable value is logged but also counts as on, and only a value that parses as false disables
// the feature.
bool env_feature(const char *name) {
        int r = getenv_bool(name);
        if (r == -ENXIO)
                return true;
        if (r < 0) {
                log_debug_errno(r, "Failed to parse $%s environment variable, ignoring: %m", name);
                return true;
        }
        return r > 0;
}

bool requested_keyed_hash() {
        static const bool b = env_feature("VEXMORA_JOURNAL_KEYED_HASH");
        return b;
}

bool requested_compact() {
        static const bool b = env_feature("VEXMORA_JOURNAL_COMPACT");
        return b;
}

// At most 3 of each message per minute, telling how many were dropped.
struct LimitedMessage {
        RateLimit rl{60 * USEC_PER_SEC, 3, 0, 0};
};

// The limit is tested before formatting, so a suppressed message costs no vsnprintf(). A %m in the
// format is expanded from errno, which callers must therefore set first; error itself only goes to
// the log call. Text beyond LINE_MAX is cut off.
__attribute__((format(printf, 4, 5))) void log_limited(LimitedMessage &m, int level, int error, const char *format,
                                                       ...) {
        // Both values must be read before ratelimit_below(), which may start a new window and
        // reset them. Of five messages in one window three are logged and two dropped; the first
        // message of the next window then reports 2.
        unsigned dropped_before = ratelimit_num_dropped(&m.rl);
        usec_t end_before = ratelimit_end(&m.rl);
        if (!ratelimit_below(&m.rl))
                return;
        // A new window: the drops of the previous one are told with the first message of this one.
        unsigned dropped = end_before != ratelimit_end(&m.rl) ? dropped_before : 0;
        char text[LINE_MAX];
        va_list ap;
        va_start(ap, format);
        (void) vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        if (dropped > 0)
                log_full_errno(level, error, "%s (Dropped %u similar message(s))", text, dropped);
        else
                log_full_errno(level, error, "%s", text);
}

// Purely advisory: no result is returned, so neither a failed check nor a warning stops the file
// from being created.
void check_copy_on_write(JournalFile *f) {
        // Static, so the limits span all files this process creates, and one limiter per message,
        // so a flood of one kind does not silence the others.
        static LimitedMessage fs_failed, attr_failed, cow_enabled;
        int r = is_fs_type_at(f->fd, nullptr, BTRFS_SUPER_MAGIC);
        if (r < 0) {
                errno = -r;
                return log_limited(fs_failed, LOG_WARNING, r, "Failed to determine if journal is on btrfs: %m");
        }
        if (r == 0)
                return;
        unsigned attrs = 0;
        if (r = read_attr_fd(f->fd, &attrs); r < 0) {
                errno = -r;
                return log_limited(attr_failed, LOG_WARNING, r, "Failed to read file attributes: %m");
        }
        if (attrs & NOCOW_FLAG)
                return (void) log_debug("Detected btrfs file system with copy-on-write disabled, all is good.");
        log_limited(cow_enabled, LOG_NOTICE, 0,
                    "Creating journal file %s on a btrfs file system, and copy-on-write is enabled. This is likely "
                    "to slow down journal access substantially, please consider turning off the copy-on-write "
                    "file attribute on the journal directory, using chattr +C.",
                    f->path);
}

// Fields not set here stay zero. The header goes out with pwrite() because the file is still empty
// and nothing of it can be mapped yet.
int write_new_header(JournalFile *f, JournalFileFlags flags, const JournalFile *templ) {
        Header h = {};
        memcpy(h.signature, HEADER_SIGNATURE, sizeof(h.signature));
        h.header_size = htole64(sizeof(Header));
        h.compatible_flags = htole32(HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID);

        uint32_t incompatible = 0;
        // At most one algorithm bit gets set. COMPRESSION_NONE ends in the default branch, so the
        // environment can turn compression off even when the caller passed JOURNAL_COMPRESS.
        if (flags & JOURNAL_COMPRESS)
                switch (requested_compression()) {
                case COMPRESSION_XZ:
                        incompatible |= HEADER_INCOMPATIBLE_COMPRESSED_XZ;
                        break;
                case COMPRESSION_LZ4:
                        incompatible |= HEADER_INCOMPATIBLE_COMPRESSED_LZ4;
                        break;
                case COMPRESSION_ZSTD:
                        incompatible |= HEADER_INCOMPATIBLE_COMPRESSED_ZSTD;
                        break;
                default:
                        break;
                }
        if (requested_keyed_hash())
                incompatible |= HEADER_INCOMPATIBLE_KEYED_HASH;
        if (requested_compact())
                incompatible |= HEADER_INCOMPATIBLE_COMPACT;
        h.incompatible_flags = htole32(incompatible);

        if (int r = vx_id128_randomize(&h.file_id); r < 0)
                return r;
        // These three errors are tolerated, so a system without a usable machine ID can still
        // create journals.
        if (int r = vx_id128_get_machine(&h.machine_id); r < 0 && !IN_SET(r, -ENOMEDIUM, -ENOPKG, -ENOENT))
                return r;
        // With a template the new file carries on its numbering: same seqnum_id, counting on from
        // the template's last sequence number. Without one, the file starts a sequence of its own,
        // named by its file ID. The values are copied unconverted, as both headers are
        // little-endian.
        if (templ) {
                h.seqnum_id = templ->header->seqnum_id;
                h.tail_entry_seqnum = templ->header->tail_entry_seqnum;
        } else
                h.seqnum_id = h.file_id;

        ssize_t k = pwrite(f->fd, &h, sizeof(h), 0);
        if (k < 0)
                return -errno;
        // A short write sets no errno, so it needs an error code of its own.
        if (k != sizeof(h))
                return -EIO;
        return 0;
}

// The recorded offset is that of the first bucket, past the object's own header, and the recorded
// size is in bytes, not buckets. Both outputs are written only after the append succeeded.
int append_hash_table(JournalFile *f, ObjectType type, uint64_t buckets, uint64_t *table_offset, uint64_t *table_size) {
        log_debug("Reserving %lu entries in %s hash table.", buckets,
                  type == OBJECT_DATA_HASH_TABLE ? "data" : "field");
        Object *o = nullptr;
        uint64_t p = 0;
        uint64_t size = offsetof(HashTableObject, items) + buckets * sizeof(HashItem);
        if (int r = journal_file_append_object(f, type, size, &o, &p); r < 0)
                return r;
        // The items are pre-allocated space, which reads as zeros: every bucket starts empty.
        *table_offset = htole64(p + offsetof(HashTableObject, items));
        *table_size = htole64(buckets * sizeof(HashItem));
        return 0;
}

int setup_hash_tables(JournalFile *f) {
        // Pointers into the header are held across the appends and written through afterwards, so
        // the header mapping must stay in place meanwhile.
        Header *h = f->header;
        if (int r = append_hash_table(f, OBJECT_FIELD_HASH_TABLE, FIELD_HASH_TABLE_BUCKETS, &h->field_hash_table_offset,
                                      &h->field_hash_table_size);
            r < 0)
                return r;
        // Four buckets per 2304 bytes of maximum size, but at least the default. Dividing first
        // keeps max_size * 4 from overflowing, and the remainder is scaled separately: 128 MiB is
        // 58254 * 2304 + 512, giving 233016 + 512 * 4 / 2304 = 233016.
        uint64_t n = std::max<uint64_t>(f->metrics.max_size / 2304 * 4 + f->metrics.max_size % 2304 * 4 / 2304,
                                        DEFAULT_DATA_HASH_TABLE_BUCKETS);
        return append_hash_table(f, OBJECT_DATA_HASH_TABLE, n, &h->data_hash_table_offset, &h->data_hash_table_size);
}

void log_effective_settings(const JournalFile *f) {
        struct Settings {
                bool seal, keyed;
                Compression compression;
                uint64_t threshold;
                bool operator==(const Settings &) const = default;
        };
        // The invalid compression equals no value computed below, so the first call at debug level
        // always logs.
        static Settings last = {false, false, _COMPRESSION_INVALID, 0};
        if (log_get_max_level() < LOG_DEBUG)
                return;
        // Taken from the header, not the environment: an existing file keeps the features it was
        // created with.
        uint32_t inc = le32toh(f->header->incompatible_flags);
        Compression c = inc & HEADER_INCOMPATIBLE_COMPRESSED_XZ     ? COMPRESSION_XZ
                        : inc & HEADER_INCOMPATIBLE_COMPRESSED_LZ4  ? COMPRESSION_LZ4
                        : inc & HEADER_INCOMPATIBLE_COMPRESSED_ZSTD ? COMPRESSION_ZSTD
                                                                    : COMPRESSION_NONE;
        Settings now_settings = {static_cast<bool>(le32toh(f->header->compatible_flags) & HEADER_COMPATIBLE_SEALED),
                                 journal_file_keyed_hash(f), c, f->compress_threshold_bytes};
        if (now_settings == last)
                return;
        char bytes[FORMAT_BYTES_MAX];
        log_debug("Journal effective settings seal=%s keyed_hash=%s compress=%s compress_threshold_bytes=%s",
                  now_settings.seal ? "yes" : "no", now_settings.keyed ? "yes" : "no", compression_to_string(c),
                  format_bytes(bytes, sizeof(bytes), f->compress_threshold_bytes));
        last = now_settings;
}

} // namespace

extern "C" {

// Accepts null and half-built objects from a failed open. Going offline comes first, while
// descriptor and mapping still exist; the mapping is dropped before the descriptor is closed. The
// null result lets callers clear their pointer in the same statement.
JournalFile *journal_file_close(JournalFile *f) {
        if (!f)
                return nullptr;
        // The file must have left the newest-entry-per-boot index already, or that queue would
        // keep a pointer to freed memory.
        assert_se(f->newest_boot_id_prioq_idx == UINT_MAX);
        (void) journal_file_set_offline_thread_join(f);
        f->post_change_timer = vx_event_source_disable_unref(f->post_change_timer);
        if (f->cache_fd)
                f->cache_fd = mmap_cache_fd_free(f->cache_fd);
        if (f->close_fd)
                safe_close(f->fd);
        free(f->path);
        ordered_hashmap_free_free(f->chain_cache);
        free(f->compress_buffer);
        free(f->payload_cache);
        free(f->writer_checked_objects);
        delete f;
        return nullptr;
}

// Returns 0 with the file in *ret, or a negative errno with *ret untouched. A passed fd belongs to
// the file object only on success.
int journal_file_open(int fd, const char *fname, int open_flags, JournalFileFlags file_flags, mode_t mode,
                      uint64_t compress_threshold_bytes, JournalMetrics *metrics, MMapCache *mmap_cache,
                      JournalFile *templ, JournalFile **ret) {
        assert_se(fd >= 0 || fname);
        assert_se(file_flags <= _JOURNAL_FILE_FLAGS_MAX);
        assert_se(mmap_cache);
        assert_se(ret);

        // Write-only access is refused because the mapping below always asks for PROT_READ.
        int access = open_flags & O_ACCMODE;
        if (!IN_SET(access, O_RDONLY, O_RDWR))
                return -EINVAL;
        if (access == O_RDONLY && (open_flags & O_CREAT))
                return -EINVAL;
        // The suffix is demanded only when a file may be created; existing files open under any
        // name.
        if (fname && (open_flags & O_CREAT) && !endswith(fname, ".journal"))
                return -EINVAL;

        JournalFile *raw = new (std::nothrow) JournalFile;
        if (!raw)
                return -ENOMEM;
        Owned<JournalFile, journal_file_close> f{raw};
        f->fd = fd;
        f->mode = mode;
        f->open_flags = open_flags;
        // UINT64_MAX selects the default of 512; other values are raised to at least 8, so 3
        // becomes 8 and 4096 stays.
        f->compress_threshold_bytes = compress_threshold_bytes == UINT64_MAX              ? COMPRESS_THRESHOLD_DEFAULT
                                      : compress_threshold_bytes < COMPRESS_THRESHOLD_MIN ? COMPRESS_THRESHOLD_MIN
                                                                                          : compress_threshold_bytes;
        f->strict_order = file_flags & JOURNAL_STRICT_ORDER;
        // Must be set before the first return below, since journal_file_close() asserts it.
        f->newest_boot_id_prioq_idx = UINT_MAX;
        f->last_direction = -EINVAL;

        if (fname) {
                f->path = strdup(fname);
                if (!f->path)
                        return -ENOMEM;
        } else if (asprintf(&f->path, "/proc/self/fd/%i", fd) < 0) {
                // asprintf() leaves the pointer undefined on failure, and closing would free it.
                f->path = nullptr;
                return -ENOMEM;
        }
        f->chain_cache = ordered_hashmap_new(&uint64_hash_ops);
        if (!f->chain_cache)
                return -ENOMEM;

        bool newly_created = false;
        // Undoes the creation when anything below fails.
        auto fail = [&](int r) {
                // An access fault on the mapping is the real cause of whatever error followed, so
                // it takes precedence.
                if (f->cache_fd && mmap_cache_fd_got_sigbus(f->cache_fd))
                        r = -EIO;
                if (newly_created && fd < 0)
                        (void) unlink(f->path);
                if (fd >= 0)
                        f->close_fd = false; // the caller's descriptor stays the caller's
                return r;
        };

        if (fd < 0) {
                // O_NONBLOCK keeps the open from hanging on a FIFO or device node; it is cleared
                // again right after.
                int k = openat_report_new(AT_FDCWD, fname, open_flags | O_CLOEXEC | O_NONBLOCK, mode, &newly_created);
                if (k < 0)
                        return k;
                f->fd = k;
                f->close_fd = true;
                if (int r = fd_nonblock(f->fd, false); r < 0)
                        return fail(r);
                if (!newly_created)
                        if (int r = journal_file_fstat(f.get()); r < 0)
                                return fail(r);
        } else {
                if (int r = journal_file_fstat(f.get()); r < 0)
                        return fail(r);
                // Nobody reports whether a passed descriptor is new, so an empty writable file
                // counts as new. An empty read-only one fails the size check below with -ENODATA.
                newly_created = f->last_stat.st_size == 0 && journal_file_writable(f.get());
        }

        int prot = PROT_READ | (journal_file_writable(f.get()) ? PROT_WRITE : 0);
        if (int r = mmap_cache_add_fd(mmap_cache, f->fd, prot, &f->cache_fd); r < 0)
                return fail(r);
        f->mmap_views = mmap_cache_views(mmap_cache);

        if (newly_created) {
                check_copy_on_write(f.get());
                (void) fd_setcrtime(f->fd, now(CLOCK_REALTIME));
                if (int r = write_new_header(f.get(), file_flags, templ); r < 0)
                        return fail(r);
                // The size changed with the header write, and both the size check and the mapping
                // use last_stat.
                if (int r = journal_file_fstat(f.get()); r < 0)
                        return fail(r);
        }

        if (f->last_stat.st_size < static_cast<off_t>(HEADER_SIZE_MIN))
                return fail(-ENODATA);

        void *h = nullptr;
        uint64_t ps = page_size();
        // The length is rounded up to whole pages: with 4096-byte pages, a header of 300 bytes
        // would map 4096.
        int r = mmap_cache_fd_get(f->cache_fd, MMAP_CACHE_CATEGORY_HEADER, true, 0,
                                  (sizeof(Header) + ps - 1) & ~(ps - 1), &f->last_stat, &h);
        // The argument checks above also return -EINVAL; a distinct code tells callers that the
        // file system cannot map the file.
        if (r == -EINVAL)
                r = -EAFNOSUPPORT;
        if (r < 0)
                return fail(r);
        f->header = static_cast<Header *>(h);

        if (!newly_created)
                if (r = journal_file_verify_header(f.get()); r < 0)
                        return fail(r);

        if (journal_file_writable(f.get())) {
                if (metrics) {
                        // Fills in the caller's structure as well, and depends on the compact
                        // flag, hence after the header is mapped. Read-only files ignore metrics.
                        journal_default_metrics(metrics, f->fd, journal_file_compact(f.get()));
                        f->metrics = *metrics;
                } else if (templ)
                        f->metrics = templ->metrics;
                // The sync is attempted even if going online failed, and its own result is
                // ignored; only r decides.
                r = journal_file_set_online(f.get());
                (void) fsync_full(f->fd);
                if (r < 0)
                        return fail(r);
        }

        // Comes after the metrics, because max_size determines the data hash table's size.
        if (newly_created)
                if (r = setup_hash_tables(f.get()); r < 0)
                        return fail(r);

        // Faults on mapped pages do not show up as return values, so they are asked for once more
        // before success is reported.
        if (mmap_cache_fd_got_sigbus(f->cache_fd))
                return fail(-EIO);

        if (templ && templ->post_change_timer) {
                r = journal_file_enable_post_change_timer(f.get(), vx_event_source_get_event(templ->post_change_timer),
                                                          templ->post_change_timer_period);
                if (r < 0)
                        return fail(r);
        }

        // From here on closing the file also closes a descriptor the caller passed in.
        f->close_fd = true;
        log_effective_settings(f.get());
        *ret = f.release();
        return 0;
}

} // extern "C"
