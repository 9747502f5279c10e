// The journal file object: its stat data, the online state, change notification, the checks of an
// existing header, and the size policy of writable files.
#include "journal-file.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "format-util.h"
#include "log.h"
#include "lookup3.h"
#include "memory-util.h"
#include "siphash24.h"
#include "path-util.h"
#include "random-util.h"
#include "ratelimit.h"
#include "stat-util.h"
#include "string-util.h"
#include "sync-util.h"
#include "time-format.h"
#include "user-util.h"

namespace {

// Checks an existing journal header, moves a file back to its online state, tells watchers about
// changes, completes size limits, and renames or judges files due for replacement.
// journal_file_verify_header() goes from signature and flags to the offset arithmetic and ends
// with the conditions for writers. journal_file_set_online() shares offline_state with a worker
// thread and settles that thread's work before it reads the header state. last_stat, filled by
// journal_file_fstat(), supplies the file size to the header checks and the change notification,
// so it must be current before either runs. Multi-byte header fields are little-endian and need
// conversion before arithmetic.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Offset 0 means that there is no such object and passes. Otherwise, with a header of 272 bytes
// and the tail object at 4096, 280 passes, 276 fails the alignment and 4104 lies behind the tail.
bool offset_is_plausible(uint64_t offset, uint64_t header_size, uint64_t tail_object_offset) {
        return offset == 0 || (offset % 8 == 0 && offset >= header_size && offset <= tail_object_offset);
}

bool valid_realtime(uint64_t u) {
        return u > 0 && u <= VALID_REALTIME_MAX;
}

// Unlike a realtime stamp, 0 is accepted here, because a monotonic clock may start from zero.
bool valid_monotonic(uint64_t u) {
        return u <= VALID_REALTIME_MAX;
}

// The size and offset checks; all failures are -ENODATA.
bool header_sizes_are_sane(const JournalFile *f) {
        const Header *h = f->header;
        uint64_t header_size = le64toh(h->header_size), arena_size = le64toh(h->arena_size);
        uint64_t tail = le64toh(h->tail_object_offset);

        // Tested before the addition: a wrapped sum would give a small end that passes the file
        // size check below.
        if (arena_size > UINT64_MAX - header_size)
                return false;
        uint64_t end = header_size + arena_size;
        // The header may describe less than the whole file but never more, since access to a
        // mapping beyond the end of the file raises SIGBUS.
        if (end > static_cast<uint64_t>(f->last_stat.st_size))
                return false;
        // Passing tail as its own upper limit leaves just the alignment and the lower bound to
        // that call. The upper bound follows, with tail > end tested first so that end - tail
        // cannot wrap.
        if (!offset_is_plausible(tail, header_size, tail) || tail > end || end - tail < 16)
                return false;

        // A table that is absent, with offset and size both 0, passes here;
        // verify_header_for_writing() refuses it later.
        if (!hash_table_is_valid(le64toh(h->data_hash_table_offset), le64toh(h->data_hash_table_size), header_size,
                                 arena_size, tail) ||
            !hash_table_is_valid(le64toh(h->field_hash_table_offset), le64toh(h->field_hash_table_size), header_size,
                                 arena_size, tail))
                return false;

        uint64_t entry_array_offset = le64toh(h->entry_array_offset);
        if (!offset_is_plausible(entry_array_offset, header_size, tail))
                return false;

        // Readers accept headers shorter than the struct, so the later fields count only when the
        // header is long enough to hold them.
        if (JOURNAL_HEADER_CONTAINS(h, tail_entry_array_offset)) {
                uint64_t o = le32toh(h->tail_entry_array_offset), n = le32toh(h->tail_entry_array_n_entries);
                // The first and the tail array must be both set or both 0. A missing tail with an
                // existing first array fails through o < entry_array_offset, the opposite case
                // through the last condition. The tail cannot precede the first array because
                // chain links only lead to higher offsets.
                if (!offset_is_plausible(o, header_size, tail) || o < entry_array_offset ||
                    (o != 0 && entry_array_offset == 0))
                        return false;
                if ((o == 0) != (n == 0))
                        return false;
                uint64_t item = journal_file_compact(f) ? 4 : 8;
                // Dividing the room avoids an overflow of n * item. With 100 bytes left and 8-byte
                // items, 100 / 8 = 12, so n = 13 is refused. The room includes the array object's
                // own header, so this is an upper bound and not the exact capacity.
                if (o != 0 && (end - o) / item < n)
                        return false;
        }

        if (JOURNAL_HEADER_CONTAINS(h, tail_entry_offset)) {
                uint64_t o = le64toh(h->tail_entry_offset);
                uint64_t head_rt = le64toh(h->head_entry_realtime), tail_rt = le64toh(h->tail_entry_realtime),
                         tail_mono = le64toh(h->tail_entry_monotonic);
                if (!offset_is_plausible(o, header_size, tail))
                        return false;
                // Once a last entry is recorded, its boot ID and both realtime stamps must be set;
                // a monotonic time of 0 is still fine.
                if (o != 0 && (vx_id128_is_null(h->tail_entry_boot_id) || !valid_realtime(head_rt) ||
                               !valid_realtime(tail_rt) || !valid_monotonic(tail_mono)))
                        return false;
                // Without this flag, a boot ID left in the header of a file that has no entries is
                // tolerated.
                bool tail_boot_id = le32toh(h->compatible_flags) & HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID;
                if (o == 0 && ((tail_boot_id && !vx_id128_is_null(h->tail_entry_boot_id)) || head_rt != 0 ||
                               tail_rt != 0 || tail_mono != 0))
                        return false;
        }

        uint64_t n_objects = le64toh(h->n_objects), n_entries = le64toh(h->n_entries);
        // An object takes at least 16 bytes and each entry is an object, so an arena of 4096 bytes
        // holds at most 256 of them.
        if (n_objects > arena_size / 16 || n_entries > n_objects)
                return false;
        // The pairs carry the raw little-endian counters; a counter is converted and compared only
        // if the header contains it.
        for (auto [contained, n] : {std::pair{JOURNAL_HEADER_CONTAINS(h, n_data), h->n_data},
                                    std::pair{JOURNAL_HEADER_CONTAINS(h, n_fields), h->n_fields},
                                    std::pair{JOURNAL_HEADER_CONTAINS(h, n_tags), h->n_tags},
                                    std::pair{JOURNAL_HEADER_CONTAINS(h, n_entry_arrays), h->n_entry_arrays}})
                if (contained && le64toh(n) > n_objects)
                        return false;
        if (JOURNAL_HEADER_CONTAINS(h, tail_entry_array_n_entries) &&
            le32toh(h->tail_entry_array_n_entries) > n_entries)
                return false;
        return true;
}

int verify_header_for_writing(const JournalFile *f) {
        const Header *h = f->header;
        vx_id128_t machine_id;
        int r = vx_id128_get_machine(&machine_id);
        // A system without a usable machine ID goes on with the null ID, which then matches only
        // files whose header also holds a null ID.
        if (IN_SET(r, -ENOMEDIUM, -ENOPKG, -ENOENT))
                machine_id = VX_ID128_NULL;
        else if (r < 0)
                return r;
        // Comes before the state check, so a file of another host gives -EHOSTDOWN even when it is
        // also marked online.
        if (!vx_id128_equal(machine_id, h->machine_id))
                return log_debug_errno(SYNTHETIC_ERRNO(EHOSTDOWN),
                                       "Trying to open journal file from different host for writing, refusing.");

        // Only a file that was properly set offline may be written again. STATE_ONLINE is set in
        // the header before writing starts, so finding it on opening means that no writer finished
        // with the file.
        switch (h->state) {
        case STATE_OFFLINE:
                break;
        case STATE_ARCHIVED:
                return -ESHUTDOWN;
        case STATE_ONLINE:
                return log_debug_errno(SYNTHETIC_ERRNO(EBUSY),
                                       "Journal file %s is already online. Assuming unclean closing.", f->path);
        default:
                return log_debug_errno(SYNTHETIC_ERRNO(EBUSY), "Journal file %s has unknown state %i.", f->path,
                                       h->state);
        }

        // Zero is the same in either byte order, so no conversion is needed. A reader can do
        // without the tables, but a writer has to link new objects into them.
        if (h->field_hash_table_size == 0 || h->data_hash_table_size == 0)
                return -EBADMSG;
        return 0;
}

// Rounded up to the page size; all bits set when that overflows.
uint64_t page_align(uint64_t l) {
        uint64_t ps = page_size();
        if (l > UINT64_MAX - (ps - 1))
                return UINT64_MAX;
        // The mask works because a page size is a power of two. With 4096-byte pages, 4097 becomes
        // 8192, while 4096 and 0 stay as they are.
        return (l + ps - 1) & ~(ps - 1);
}

// The timer holds a bare pointer to the file, so the file must outlive the timer.
int on_post_change_timer(vx_event_source *, uint64_t, void *userdata) {
        journal_file_post_change(static_cast<JournalFile *>(userdata));
        return 1;
}

} // namespace

extern "C" {

int journal_file_fstat(JournalFile *f) {
        assert_se(f);
        assert_se(f->fd >= 0);
        if (fstat(f->fd, &f->last_stat) < 0)
                return -errno;
        // Stored before the two checks below, so even a refused file leaves last_stat and its time
        // updated. After a failed fstat() the old time stays.
        f->last_stat_usec = now(CLOCK_MONOTONIC);
        if (int r = stat_verify_regular(&f->last_stat); r < 0)
                return r;
        return stat_verify_linked(&f->last_stat);
}

int journal_file_set_offline_thread_join(JournalFile *f) {
        assert_se(f);
        // Nothing is left to join. A thread must not be joined twice, and this state is what
        // prevents it.
        if (f->offline_state.load() == OFFLINE_JOINED)
                return 0;
        // pthread_join() returns a positive error number instead of setting errno. On failure the
        // state is left alone, so the thread still counts as not joined.
        if (int r = pthread_join(f->offline_thread, nullptr); r != 0)
                return -r;
        f->offline_state.store(OFFLINE_JOINED);
        // Checked after the state is stored: the thread is gone even when the mapping failed, and
        // a later call must not join it again.
        if (mmap_cache_fd_got_sigbus(f->cache_fd))
                return -EIO;
        return 0;
}

int journal_file_set_online(JournalFile *f) {
        assert_se(f);
        if (!journal_file_writable(f))
                return -EPERM;
        if (f->fd < 0 || !f->header)
                return -EINVAL;

        // Settle a transition the offline worker is making, without losing a change of its state.
        for (bool settled = false; !settled;) {
                // Read afresh in each round, because the worker may have moved on since the last
                // one.
                int32_t s = f->offline_state.load();
                switch (s) {
                case OFFLINE_JOINED:
                        settled = true;
                        break;
                case OFFLINE_SYNCING:
                // If the worker advances between the load and the exchange, the exchange fails,
                // settled stays false and the next round handles the new state. On success the
                // thread is left unjoined with the state at OFFLINE_CANCEL, and the header still
                // says ONLINE.
                case OFFLINE_AGAIN_FROM_SYNCING:
                        // The worker stops before it writes the header.
                        settled = f->offline_state.compare_exchange_strong(s, OFFLINE_CANCEL);
                        break;
                case OFFLINE_AGAIN_FROM_OFFLINING:
                        // Cancelling drops the requested repeat, but the pass under way still has
                        // to be waited for. The break on failure leaves only the switch, so the
                        // loop tries again.
                        if (!f->offline_state.compare_exchange_strong(s, OFFLINE_CANCEL))
                                break;
                        [[fallthrough]];
                // Also reached for OFFLINE_CANCEL and OFFLINE_DONE, where the thread has yet to be
                // joined.
                default:
                        // The worker is writing the header: wait for it.
                        if (int r = journal_file_set_offline_thread_join(f); r < 0)
                                return r;
                        settled = true;
                        break;
                }
        }

        // The join reports SIGBUS itself, but the paths that found no worker or cancelled one have
        // not looked for it yet.
        if (mmap_cache_fd_got_sigbus(f->cache_fd))
                return -EIO;

        // Must come after the loop: read earlier, the state could still be ONLINE just before the
        // worker writes OFFLINE.
        switch (f->header->state) {
        case STATE_ONLINE:
                return 0;
        case STATE_OFFLINE:
                // Synced before the caller writes anything, so that after a crash the file is
                // found ONLINE and verify_header_for_writing() refuses it. A failure of the sync
                // is ignored.
                f->header->state = STATE_ONLINE;
                (void) fsync(f->fd);
                return 0;
        // An archived file never goes back online.
        default:
                return -EINVAL;
        }
}

void journal_file_post_change(JournalFile *f) {
        assert_se(f);
        if (f->fd < 0)
                return;
        // Writes through a shared mapping make no inotify event; truncating to the same size does.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // The size comes from last_stat and not from the file, so it must be current: a smaller,
        // stale value would cut off objects at the end.
        if (ftruncate(f->fd, f->last_stat.st_size) < 0)
                log_debug_errno(errno, "Failed to truncate file to its own size: %m");
}

int journal_file_enable_post_change_timer(JournalFile *f, vx_event *e, usec_t usec) {
        assert_se(f);
        assert_se(e);
        assert_se(usec > 0);
        assert_return(!f->post_change_timer, -EINVAL);

        if (IN_SET(vx_event_get_state(e), VX_EVENT_EXITING, VX_EVENT_FINISHED))
                return 0;

        // Owns the event source until release(), so that an error in the next step does not leave
        // a half-prepared timer in f.
        OwnedEventSource timer;
        if (int r = vx_event_add_time(e, timer.put(), CLOCK_MONOTONIC, 0, 0, on_post_change_timer, f); r < 0)
                return r;
        // The timer is created for time 0, which has already passed; left enabled, it would be due
        // at once instead of waiting to be armed.
        if (int r = vx_event_source_set_enabled(timer.get(), VX_EVENT_OFF); r < 0)
                return r;
        f->post_change_timer = timer.release();
        f->post_change_timer_period = usec;
        return 1;
}

bool warn_wrong_flags(const JournalFile *f, bool compatible) {
        assert_se(f);
        assert_se(f->header);
        uint32_t flags = compatible ? le32toh(f->header->compatible_flags) : le32toh(f->header->incompatible_flags);
        uint32_t any = compatible ? uint32_t{HEADER_COMPATIBLE_ANY} : uint32_t{HEADER_INCOMPATIBLE_ANY};
        // All known incompatible flags are supported, so for them only unknown bits can fail and
        // disabled below stays 0.
        uint32_t supported = compatible ? uint32_t{HEADER_COMPATIBLE_SUPPORTED} : uint32_t{HEADER_INCOMPATIBLE_ANY};
        const char *type = compatible ? "compatible" : "incompatible";

        if (!(flags & ~supported))
                return false;
        if (flags & ~any)
                log_debug("Journal file %s has unknown %s flags 0x%x", f->path, type, flags & ~any);
        // Separates known but unsupported bits from unknown ones. If any were 0111 and supported
        // 0100, flags 1011 would give unknown 1000 and disabled 0011.
        uint32_t disabled = flags & any & ~supported;
        if (disabled) {
                bool sealed = disabled & HEADER_COMPATIBLE_SEALED,
                     continuous = disabled & HEADER_COMPATIBLE_SEALED_CONTINUOUS;
                log_debug("Journal file %s uses %s %s %s disabled at compilation time.", f->path, type,
                          sealed && continuous ? "flags" : "flag",
                          sealed && continuous ? "sealed, sealed-continuous"
                          : sealed             ? "sealed"
                                               : "sealed-continuous");
        }
        return true;
}

// Here offset points at the items of the table, which begin 16 bytes after the start of the
// object. The caller must already know that header_size + arena_size does not wrap and that the
// tail object lies within that range, as header_sizes_are_sane() does.
bool hash_table_is_valid(uint64_t offset, uint64_t size, uint64_t header_size, uint64_t arena_size,
                         uint64_t tail_object_offset) {
        if ((offset == 0) != (size == 0))
                return false;
        if (offset == 0)
                return true;
        // Also keeps the subtraction below from wrapping.
        if (offset <= 16)
                return false;
        uint64_t start = offset - 16;
        if (!offset_is_plausible(start, header_size, tail_object_offset))
                return false;
        // Cannot go below zero, since start is at most tail_object_offset, which the caller has
        // bounded by the end of the arena.
        return header_size + arena_size - start >= size;
}

int journal_file_verify_header(JournalFile *f) {
        assert_se(f);
        assert_se(f->header);
        const Header *h = f->header;

        // First of all checks, as no other field has a meaning without the right signature.
        if (memcmp(h->signature, HEADER_SIGNATURE, 8) != 0)
                return -EBADMSG;
        if (warn_wrong_flags(f, false))
                return -EPROTONOSUPPORT;
        // Unsupported compatible flags do not hinder reading, so only a writable file is refused
        // for them; incompatible ones stop readers too.
        if (journal_file_writable(f) && warn_wrong_flags(f, true))
                return -EPROTONOSUPPORT;
        if (h->state >= _STATE_MAX)
                return -EBADMSG;

        uint64_t header_size = le64toh(h->header_size);
        if (header_size < HEADER_SIZE_MIN)
                return -EBADMSG;
        uint32_t compatible = le32toh(h->compatible_flags);
        // A writer needs the header to match the struct exactly: a shorter one lacks fields to
        // update, and a longer one has fields that would go stale.
        if (journal_file_writable(f) &&
            (header_size != sizeof(Header) || !(compatible & HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID)))
                return -EPROTONOSUPPORT;
        if ((compatible & HEADER_COMPATIBLE_SEALED) && header_size < HEADER_SIZE_SEALED_MIN)
                return -EBADMSG;

        if (!header_sizes_are_sane(f))
                return -ENODATA;

        if (journal_file_writable(f))
                return verify_header_for_writing(f);
        return 0;
}

void journal_reset_metrics(JournalMetrics *m) {
        assert_se(m);
        *m = JournalMetrics{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
}

// The order of the steps matters: min_use and max_size are derived from max_use, max_size may then
// raise max_use, and min_size is bounded by max_size. For a 100 GiB file system with everything
// automatic, max_use is 4 GiB, min_use 16 MiB, max_size 128 MiB, min_size 512 KiB and keep_free 4
// GiB.
void journal_default_metrics(JournalMetrics *m, int fd, bool compact) {
        assert_se(m);
        assert_se(fd >= 0);

        uint64_t fs_size = 0;
        struct statvfs ss;
        if (fstatvfs(fd, &ss) >= 0) {
                // Guards the product against overflow, and the zero test guards the division. In
                // the overflow case fs_size stays 0, which counts as unknown and selects the 1 MiB
                // defaults.
                if (ss.f_blocks == 0 || ss.f_frsize <= UINT64_MAX / ss.f_blocks)
                        fs_size = static_cast<uint64_t>(ss.f_frsize) * ss.f_blocks;
        } else
                log_debug_errno(errno, "Failed to determine disk size: %m");

        if (m->max_use == UINT64_MAX)
                m->max_use = fs_size > 0 ? std::clamp(page_align(fs_size / 10), MiB, 4 * GiB) : MiB;
        else {
                m->max_use = page_align(m->max_use);
                // 0 stays 0 because it means no limit; other values are raised to at least 1 MiB.
                if (m->max_use > 0 && m->max_use < MiB)
                        m->max_use = MiB;
        }

        if (m->min_use == UINT64_MAX)
                m->min_use = fs_size > 0 ? std::clamp(page_align(fs_size / 50), MiB, 16 * MiB) : MiB;
        // An unlimited max_use of 0 therefore also sets min_use to 0.
        m->min_use = std::min(m->min_use, m->max_use);

        // With max_use 0 the automatic value becomes 0 / 8 = 0, so the file size is unlimited as
        // well.
        if (m->max_size == UINT64_MAX)
                m->max_size = std::min(page_align(m->max_use / 8), 128 * MiB);
        else
                m->max_size = page_align(m->max_size);
        // Compact files store entry offsets in 4 bytes, so they need a limit of their own. A
        // max_size of 0 passes unchanged.
        if (compact && m->max_size > JOURNAL_COMPACT_SIZE_MAX)
                m->max_size = JOURNAL_COMPACT_SIZE_MAX;
        if (m->max_size != 0) {
                if (m->max_size < JOURNAL_FILE_SIZE_MIN)
                        m->max_size = JOURNAL_FILE_SIZE_MIN;
                // Total use must leave room for two files of full size, even against an explicit
                // setting: max_use 10 MiB with max_size 8 MiB becomes 16 MiB. Halving max_use,
                // instead of doubling max_size, keeps the test free of overflow.
                if (m->max_use != 0 && m->max_use / 2 < m->max_size)
                        m->max_use = m->max_size > UINT64_MAX / 2 ? UINT64_MAX : 2 * m->max_size;
        }

        if (m->min_size == UINT64_MAX)
                m->min_size = JOURNAL_FILE_SIZE_MIN;
        else
                m->min_size = std::clamp(page_align(m->min_size), JOURNAL_FILE_SIZE_MIN,
                                         m->max_size != 0 ? m->max_size : UINT64_MAX);

        // An explicit value, including 0, is kept as given, without page rounding.
        if (m->keep_free == UINT64_MAX)
                m->keep_free = fs_size > 0 ? std::min(page_align(fs_size / 20), 4 * GiB) : MiB;

        if (m->n_max_files == UINT64_MAX)
                m->n_max_files = 100;

        char a[FORMAT_BYTES_MAX], b[FORMAT_BYTES_MAX], c[FORMAT_BYTES_MAX], d[FORMAT_BYTES_MAX], e[FORMAT_BYTES_MAX];
        log_debug("Fixed min_use=%s max_use=%s max_size=%s min_size=%s keep_free=%s n_max_files=%lu",
                  format_bytes_full(a, sizeof(a), m->min_use, FormatBytesFlags{}),
                  format_bytes_full(b, sizeof(b), m->max_use, FormatBytesFlags{}),
                  format_bytes_full(c, sizeof(c), m->max_size, FormatBytesFlags{}),
                  format_bytes_full(d, sizeof(d), m->min_size, FormatBytesFlags{}),
                  format_bytes_full(e, sizeof(e), m->keep_free, FormatBytesFlags{}),
                  static_cast<unsigned long>(m->n_max_files));
}

// The header flag fixes the hash for the whole file, because stored hashes decide where objects
// are found. In keyed files the file ID is the key, so a hash taken from one such file is of no
// use in another with a different ID.
uint64_t journal_file_hash_data(JournalFile *f, const void *data, size_t sz) {
        assert_se(f);
        assert_se(f->header);
        assert_se(data || sz == 0);
        if (journal_file_keyed_hash(f))
                return siphash24(data, sz, f->header->file_id.bytes);
        return lookup3_hash64(data, sz);
}

} // extern "C"

namespace {

// Each reason for rotation is told at most 3 times a minute, all of them at debug level; a new level
// starts the count afresh.
struct RotationMessage : KeyedMessageLimit {
        // No log level is -1, so the first message always counts as a change of level.
        RotationMessage() { key = -1; }
};

__attribute__((format(printf, 3, 4))) void log_rotation(RotationMessage &m, int level, const char *format, ...) {
        m.rekey(level);
        unsigned dropped = 0;
        // At debug level the limit is not consulted, so dropped stays 0 and every message appears.
        if (log_get_max_level() < LOG_DEBUG && !m.admit(&dropped))
                return;
        // Longer messages are cut to this size by vsnprintf().
        char text[LINE_MAX];
        va_list ap;
        va_start(ap, format);
        (void) vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        if (dropped > 0)
                log_full(level, "%s (Dropped %u similar message(s))", text, dropped);
        else
                log_full(level, "%s", text);
}

} // namespace

int journal_file_archive(JournalFile *f, char **ret_previous_path) {
        assert_se(f);
        // A path below /proc/self/fd stands for a descriptor and gives no directory entry to
        // rename.
        if (!journal_file_writable(f) || !f->path ||
            path_startswith_full(f->path, "/proc/self/fd", PathPrefixFlags(0)) || !endswith(f->path, ".journal"))
                return -EINVAL;

        const Header *h = f->header;
        const uint8_t *id = h->seqnum_id.bytes;
        char *p = nullptr;
        // Turns "system.journal" into "system@", the sequence-number ID in 32 hex digits, then the
        // first entry's sequence number and realtime in 16 digits each, and ".journal". The fixed
        // width makes archives with the same ID sort by sequence number; 255 is written as
        // 00000000000000ff.
        if (asprintf(&p,
                     "%.*s@%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x-%016" PRIx64 "-%016" PRIx64
                     ".journal",
                     static_cast<int>(strlen(f->path) - strlen(".journal")), f->path, id[0], id[1], id[2], id[3], id[4],
                     id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15],
                     le64toh(h->head_entry_seqnum), le64toh(h->head_entry_realtime)) < 0)
                return -ENOMEM;
        OwnedStr archived{p};

        // A file that is gone already needs no new name.
        if (rename(f->path, archived.get()) < 0 && errno != ENOENT)
                return -errno;
        (void) fsync_directory_of_file(f->fd);

        // The old path now belongs to the caller, who has to free it; without a caller asking, it
        // is freed here.
        if (ret_previous_path)
                *ret_previous_path = f->path;
        else
                free(f->path);
        f->path = archived.release();
        // Marks only the object in memory; the state in the header is not changed here.
        f->archive = true;
        return 0;
}

int journal_file_dispose(int dir_fd, const char *fname) {
        assert_se(fname);
        if (!endswith(fname, ".journal"))
                return -EINVAL;
        // rename replaces an existing target, so the random part keeps two files disposed of in
        // the same microsecond from overwriting each other.
        uint64_t r = 0;
        random_bytes(&r, sizeof(r));
        char *p = nullptr;
        // The trailing "~" means that the new name no longer ends in ".journal", so a second call
        // refuses it.
        if (asprintf(&p, "%.*s@%016" PRIx64 "-%016" PRIx64 ".journal~",
                     static_cast<int>(strlen(fname) - strlen(".journal")), fname, now(CLOCK_REALTIME), r) < 0)
                return -ENOMEM;
        OwnedStr disposed{p};
        if (renameat(dir_fd, fname, dir_fd, disposed.get()) < 0)
                return -errno;
        return 0;
}

bool journal_file_rotate_suggested(JournalFile *f, usec_t max_file_usec, int log_level) {
        // There is one limit per reason, shared by all files: many files with the same problem use
        // up the same allowance.
        static RotationMessage outdated, data_fill, field_fill, data_depth, field_depth, unindexed, too_old;
        assert_se(f);
        assert_se(f->header);
        const Header *h = f->header;

        // Has to come first: the tests below read later header fields without asking whether the
        // header contains them.
        if (le64toh(h->header_size) < sizeof(Header)) {
                log_rotation(outdated, log_level, "%s uses an outdated header, suggesting rotation.", f->path);
                return true;
        }

        // A table without items (a damaged read-only file) has no fill level to judge.
        uint64_t data_items = le64toh(h->data_hash_table_size) / sizeof(HashItem);
        uint64_t n_data = le64toh(h->n_data);
        // True above 75 percent, in integers: of 1000 items, 750 gives 3000 > 3000 and passes as
        // not full, while 751 suggests rotation. It also implies n_data > 0, which the division in
        // the message needs.
        if (data_items > 0 && n_data * 4 > data_items * 3) {
                log_rotation(data_fill, log_level,
                             "Data hash table of %s has a fill level at %.1f (%" PRIu64 " of %" PRIu64
                             " items, %" PRIu64 " file size, %" PRIu64
                             " bytes per hash table item), suggesting rotation.",
                             f->path, 100.0 * static_cast<double>(n_data) / static_cast<double>(data_items), n_data,
                             data_items, static_cast<uint64_t>(f->last_stat.st_size),
                             static_cast<uint64_t>(f->last_stat.st_size) / n_data);
                return true;
        }

        uint64_t field_items = le64toh(h->field_hash_table_size) / sizeof(HashItem);
        uint64_t n_fields = le64toh(h->n_fields);
        if (field_items > 0 && n_fields * 4 > field_items * 3) {
                log_rotation(field_fill, log_level,
                             "Field hash table of %s has a fill level at %.1f (%" PRIu64 " of %" PRIu64
                             " items), suggesting rotation.",
                             f->path, 100.0 * static_cast<double>(n_fields) / static_cast<double>(field_items),
                             n_fields, field_items);
                return true;
        }

        // A lookup walks the chain item by item, so long chains cost time even when the table is
        // far from full. A depth of exactly 100 is still accepted.
        if (le64toh(h->data_hash_chain_depth) > HASH_CHAIN_DEPTH_MAX) {
                log_rotation(data_depth, log_level,
                             "Data hash table of %s has deepest hash chain of length %" PRIu64 ", suggesting rotation.",
                             f->path, le64toh(h->data_hash_chain_depth));
                return true;
        }
        if (le64toh(h->field_hash_chain_depth) > HASH_CHAIN_DEPTH_MAX) {
                log_rotation(field_depth, log_level,
                             "Field hash table of %s has deepest hash chain of length at %" PRIu64
                             ", suggesting rotation.",
                             f->path, le64toh(h->field_hash_chain_depth));
                return true;
        }

        // Each payload carries a field name before its "=", so data objects without a single field
        // object mean that the index by field is missing.
        if (n_data > 0 && n_fields == 0) {
                log_rotation(unindexed, log_level,
                             "Data objects of %s are not indexed by field objects, suggesting rotation.", f->path);
                return true;
        }

        uint64_t head = le64toh(h->head_entry_realtime);
        // A head time of 0 means that there is no entry whose age could be judged. Entries are
        // stamped with wall-clock time, so the comparison uses CLOCK_REALTIME.
        if (max_file_usec > 0 && head > 0 && now(CLOCK_REALTIME) > usec_add(head, max_file_usec)) {
                char buf[FORMAT_TIMESPAN_MAX];
                log_rotation(too_old, log_level,
                             "Oldest entry in %s is older than the configured file retention duration (%s), "
                             "suggesting rotation.",
                             f->path, format_timespan(buf, sizeof(buf), max_file_usec, USEC_PER_SEC));
                return true;
        }
        return false;
}

int journal_file_parse_uid_from_filename(const char *path, uid_t *ret_uid) {
        assert_se(path);
        assert_se(ret_uid);
        OwnedStr name;
        int r = path_extract_filename(path, name.put());
        if (r < 0)
                return r;
        // path_extract_filename() succeeds with this value for a path ending in a slash, so it
        // needs a check apart from the negative errors.
        if (r == O_DIRECTORY)
                return -EISDIR;
        const char *a = startswith(name.get(), "user-");
        if (!a)
                return -EREMOTE;
        const char *b = endswith(a, ".journal");
        // endswith() points at the suffix, so b - a is the length of the UID text.
        // "user-1000.journal" leaves "1000", while the "@" in the name of an archived or disposed
        // file leads to -EREMOTE.
        if (!b || memchr(a, '@', static_cast<size_t>(b - a)))
                return -EREMOTE;
        // The UID text is followed by the suffix, so it is copied to get a string that ends after
        // the digits.
        OwnedStr id{strndup(a, static_cast<size_t>(b - a))};
        if (!id)
                return -ENOMEM;
        return parse_uid(id.get(), ret_uid);
}
