// One open journal file: the in-memory object, its size policy, the checks of its header, the online
// state and the change notification for watchers.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>

#include "hashmap.h"
#include "journal-def.h"
#include "mmap-cache.h"
#include "time-util.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

// Hash chains deeper than this ask for rotation.
#define HASH_CHAIN_DEPTH_MAX UINT64_C(100)

#define JOURNAL_FILE_SIZE_MIN (512 * UINT64_C(1024))

typedef enum JournalFileFlags : unsigned {
        JOURNAL_COMPRESS = 1 << 0,
        JOURNAL_SEAL = 1 << 1, // accepted, without effect
        JOURNAL_STRICT_ORDER = 1 << 2,
        _JOURNAL_FILE_FLAGS_MAX = JOURNAL_COMPRESS | JOURNAL_SEAL | JOURNAL_STRICT_ORDER,
} JournalFileFlags;

typedef enum OfflineState : int32_t {
        OFFLINE_JOINED = 0,
        OFFLINE_SYNCING = 1,
        OFFLINE_OFFLINING = 2,
        OFFLINE_CANCEL = 3,
        OFFLINE_AGAIN_FROM_SYNCING = 4,
        OFFLINE_AGAIN_FROM_OFFLINING = 5,
        OFFLINE_DONE = 6,
} OfflineState;

// Size policy of a writable file. All bits set asks for an automatic value, 0 for no limit.
typedef struct JournalMetrics {
        uint64_t max_size;
        uint64_t min_size;
        uint64_t max_use;
        uint64_t min_use;
        uint64_t keep_free;
        uint64_t n_max_files;
} JournalMetrics;

// An object found valid where it is mapped now. A later access that finds it at the same address
// with the same type and size checks only the links that writers update.
typedef struct JournalCheckedObject {
        uint64_t offset;
        const void *object;
        uint64_t size;
        uint8_t type;
} JournalCheckedObject;
#define JOURNAL_CHECKED_OBJECTS 256
// A writer meets every object of the chains it extends with each entry: it remembers more of them.
#define JOURNAL_WRITER_CHECKED_OBJECTS 4096

// The writer's memory of payloads it stored or found: their data object and both hashes, so that a
// payload met again is neither hashed nor looked up; and the same for the field objects of new
// payloads. Objects never move or change their payload once written, so an offset found once stays
// right for the file's lifetime.
#define JOURNAL_PAYLOAD_CACHE_SLOTS 512
#define JOURNAL_FIELD_CACHE_SLOTS 64
#define JOURNAL_PAYLOAD_CACHE_MAX 96
// Where a chain took its last entry: its tail array with its capacity, and the data object owning
// the chain (NULL for the file's own chain), as mapped while the cache had unmapped unmaps windows.
// The next entry reads the tail hints from the objects themselves; the memo only spares the lookups
// while those pointers still map what they did. array 0: nothing remembered.
typedef struct JournalChainMemo {
        Object *data;
        uint64_t data_offset;
        uint64_t data_size; // le64, as in the object
        uint64_t array;
        Object *array_object;
        uint64_t array_size; // le64, as in the object
        uint64_t array_items;
        uint64_t unmaps;
} JournalChainMemo;
typedef struct JournalPayloadSlot {
        uint64_t offset; // 0: empty
        uint64_t hash;
        uint64_t xor_hash;
        uint64_t size;
        JournalChainMemo chain; // unused for field names
        uint8_t payload[JOURNAL_PAYLOAD_CACHE_MAX];
} JournalPayloadSlot;
typedef struct JournalPayloadCache {
        JournalPayloadSlot slots[JOURNAL_PAYLOAD_CACHE_SLOTS];
        JournalPayloadSlot fields[JOURNAL_FIELD_CACHE_SLOTS]; // hash and xor_hash unused
        JournalChainMemo entries;                             // the file's chain of all entries
        // The object this writer put last, where the next one goes after it, while the cache's unmap
        // count is tail_unmaps; tail_object NULL: not known.
        uint64_t tail_offset;
        Object *tail_object;
        uint64_t tail_unmaps;
        uint8_t tail_type;
        // While journal_file_append_entry() runs: the monotonic time it read once for all its objects
        // (their room checks then neither read the clock nor look for SIGBUS, which it does at its end);
        // 0 otherwise.
        usec_t entry_clock;
        // Set once an object of that entry set the file online: its other objects skip the step.
        bool entry_online;
} JournalPayloadCache;

typedef struct JournalFile {
        int fd = -EBADF;
        MMapFileDescriptor *cache_fd = nullptr;
        mode_t mode = 0;
        int open_flags = O_RDONLY;
        bool close_fd : 1 = false;
        bool archive : 1 = false;
        bool strict_order : 1 = false;
        int last_direction = -1;
        unsigned location_type = 0;
        uint64_t last_n_entries = 0;
        char *path = nullptr;
        struct stat last_stat = {};
        usec_t last_stat_usec = 0;
        Header *header = nullptr;
        HashItem *data_hash_table = nullptr;
        HashItem *field_hash_table = nullptr;

        uint64_t current_offset = 0;
        uint64_t current_seqnum = 0;
        uint64_t current_realtime = 0;
        uint64_t current_monotonic = 0;
        vx_id128_t current_boot_id = {};
        uint64_t current_xor_hash = 0;

        JournalMetrics metrics = {};

        vx_event_source *post_change_timer = nullptr;
        usec_t post_change_timer_period = 0;

        OrderedHashmap *chain_cache = nullptr;

        pthread_t offline_thread = {};
        std::atomic<int32_t> offline_state{OFFLINE_JOINED};

        unsigned last_seen_generation = 0;

        uint64_t compress_threshold_bytes = 0;
        void *compress_buffer = nullptr;

        JournalCheckedObject checked_objects[JOURNAL_CHECKED_OBJECTS] = {};
        // Made in place of the table above by the first entry appended; NULL: the table above.
        JournalCheckedObject *writer_checked_objects = nullptr;
        // The cache's windows as object lookups look into them first; NULL: always ask the cache.
        const MMapCacheViews *mmap_views = nullptr;
        // Made by the first entry appended; NULL also when memory ran out then.
        JournalPayloadCache *payload_cache = nullptr;
        bool payload_cache_tried = false;

        vx_id128_t newest_boot_id = {};
        vx_id128_t newest_machine_id = {};
        uint64_t newest_monotonic_usec = 0;
        uint64_t newest_realtime_usec = 0;
        unsigned newest_boot_id_prioq_idx = UINT_MAX;
        uint64_t newest_entry_offset = 0;
        uint8_t newest_state = 0;
} JournalFile;

static inline bool journal_file_writable(const JournalFile *f) {
        return (f->open_flags & O_ACCMODE) != O_RDONLY;
}
static inline bool journal_file_keyed_hash(const JournalFile *f) {
        return le32toh(f->header->incompatible_flags) & HEADER_INCOMPATIBLE_KEYED_HASH;
}
static inline bool journal_file_compact(const JournalFile *f) {
        return le32toh(f->header->incompatible_flags) & HEADER_INCOMPATIBLE_COMPACT;
}

extern "C" {

// fstat() into last_stat; -errno, or the refusal of a file that is not regular or was deleted.
int journal_file_fstat(JournalFile *f);
// Makes a writable file ONLINE before it is written, settling a running offline transition first.
// Returns 0, -EPERM when read-only, -EINVAL without descriptor or header or for an archived file, -EIO
// after SIGBUS, or the worker's join error.
int journal_file_set_online(JournalFile *f);
// Joins a finished or running offline worker. Returns 0, -EIO after SIGBUS, or the join error.
int journal_file_set_offline_thread_join(JournalFile *f);
// Tells inotify watchers that the mapped file changed (writes through the mapping do not).
void journal_file_post_change(JournalFile *f);
// A disabled timer on e that posts changes after usec when armed. Returns 1, 0 when e is exiting or
// finished (nothing installed), -EINVAL when the file has one already, or the event loop's error.
int journal_file_enable_post_change_timer(JournalFile *f, vx_event *e, usec_t usec);

// The checks of an existing file's header before it is read or written. Returns 0, or the error of
// the first failing check: -EBADMSG, -EPROTONOSUPPORT, -ENODATA, and for writing -EHOSTDOWN (another
// host's file), -ESHUTDOWN (archived), -EBUSY (online or unknown state).
int journal_file_verify_header(JournalFile *f);
// Whether the header carries flags this system cannot handle (with compatible, for writing).
bool warn_wrong_flags(const JournalFile *f, bool compatible);
bool hash_table_is_valid(uint64_t offset, uint64_t size, uint64_t header_size, uint64_t arena_size,
                         uint64_t tail_object_offset);

// Completes metrics in place from the size of fd's file system. Cannot fail.
void journal_default_metrics(JournalMetrics *m, int fd, bool compact);
void journal_reset_metrics(JournalMetrics *m);

// Archiving, disposing and the rotation test.

// Renames f to its archive name and marks it archived; the old path is handed over when asked for.
// Returns 0, -EINVAL when f is read-only, was opened through a descriptor or is not named ".journal",
// -ENOMEM, or the rename's -errno.
int journal_file_archive(JournalFile *f, char **ret_previous_path);
// Renames dir_fd/fname of a damaged file to "…@<now>-<random>.journal~". Returns 0, -EINVAL for a name
// without ".journal", -ENOMEM, or -errno.
int journal_file_dispose(int dir_fd, const char *fname);
// Whether f should be rotated (max_file_usec 0: no age limit); the reason is logged at log_level.
bool journal_file_rotate_suggested(JournalFile *f, usec_t max_file_usec, int log_level);
// The user of a "user-UID.journal" name. Returns 0, -EREMOTE for any other name, -EISDIR for a path
// ending in a slash, or the parse error.
int journal_file_parse_uid_from_filename(const char *path, uid_t *ret_uid);

// Reports and copying.

// The header as text on standard output.
void journal_file_print_header(JournalFile *f);
// The header report, then one log line per object.
void journal_file_dump(JournalFile *f);
// Appends a copy of the entry o at p of from, with its data, to to; bad data objects are skipped.
// Returns 0 (also when nothing was left to copy), -EPERM when to is read-only, -EBADMSG for an empty
// payload, -EIO after SIGBUS, or the error of reading or appending.
int journal_file_copy_entry(JournalFile *from, JournalFile *to, Object *o, uint64_t p, uint64_t *seqnum,
                            vx_id128_t *seqnum_id);

// The hash of a payload or field name: keyed with the file id in a keyed-hash file, lookup3 otherwise.
uint64_t journal_file_hash_data(JournalFile *f, const void *data, size_t sz);

} // extern "C"

// Largest payload a data object may decode to: a crafted object must not exhaust memory.
#define DATA_SIZE_MAX (UINT64_C(768) * 1024 * 1024)

extern "C" {

// Object access. Pointers stay valid until the next access of the same type on the same cache, unless
// pinned. -EBADMSG and -EADDRNOTAVAIL mean a damaged or truncated object.

// Maps [offset, offset + size). Returns 0, -EINVAL for size 0, -EBADMSG when the range overflows,
// -EADDRNOTAVAIL past the end of the file, or the cache's error.
int journal_file_move_to(JournalFile *f, ObjectType type, bool keep_always, uint64_t offset, uint64_t size, void **ret);
// Moves to a validated object of type (OBJECT_UNUSED: any). Returns 0, -EBADMSG for an invalid object.
int journal_file_move_to_object(JournalFile *f, ObjectType type, uint64_t offset, Object **ret);
// Remembers o, just written in full at offset, as checked, when it passes every check a first access
// would make; a later access then finds it as one checked before.
void journal_file_remember_new_object(JournalFile *f, Object *o, uint64_t offset);
// As journal_file_move_to_object(), with pread() instead of a mapping; copies up to 72 bytes of the object.
int journal_file_read_object_header(JournalFile *f, ObjectType type, uint64_t offset, Object *ret);
// Returns 1 pinned, 0 for a keep-always window, -EIO, -EADDRNOTAVAIL.
int journal_file_pin_object(JournalFile *f, Object *o);
// Where the next object would start. Returns 0 or -EBADMSG.
int journal_file_tail_end_by_mmap(JournalFile *f, uint64_t *ret_offset);
int journal_file_tail_end_by_pread(JournalFile *f, uint64_t *ret_offset);
int journal_file_map_data_hash_table(JournalFile *f);
int journal_file_map_field_hash_table(JournalFile *f);

uint64_t journal_file_entry_n_items(JournalFile *f, Object *o);
uint64_t journal_file_entry_array_n_items(JournalFile *f, Object *o);
uint64_t journal_file_hash_table_n_items(Object *o);

// The payload of a data object (fetched from offset when o is NULL), decoded when compressed. With a
// field, returns 0 (and NULL, 0) when the payload is not "field=…". Returns 1, -EBADMSG,
// -EPROTONOSUPPORT, -ENOBUFS when it decodes to more than DATA_SIZE_MAX, or the decoder's error.
int journal_file_data_payload(JournalFile *f, Object *o, uint64_t offset, const char *field, size_t field_length,
                              size_t data_threshold, void **ret_data, size_t *ret_size);

// Hash-table lookups: 1 and the object when found, 0 when not, or a negative errno (-EBADMSG for a loop).
int journal_file_find_data_object_with_hash(JournalFile *f, const void *data, uint64_t size, uint64_t hash,
                                            Object **ret_object, uint64_t *ret_offset);
int journal_file_find_data_object(JournalFile *f, const void *data, uint64_t size, Object **ret_object,
                                  uint64_t *ret_offset);
int journal_file_find_field_object_with_hash(JournalFile *f, const void *field, uint64_t size, uint64_t hash,
                                             Object **ret_object, uint64_t *ret_offset);
int journal_file_find_field_object(JournalFile *f, const void *field, uint64_t size, Object **ret_object,
                                   uint64_t *ret_offset);

} // extern "C"

// The checks of an object's links, the fields that appending changes; the rest of an object found
// valid once is not checked again at the same address.
static _always_inline_ bool journal_object_links_valid(const Object *o, uint64_t offset) {
        switch (o->object.type) {
        case OBJECT_DATA: {
                const DataObject &d = o->data;
                return (d.entry_offset == 0) == (d.n_entries == 0) &&
                       ((d.next_hash_offset | d.next_field_offset | d.entry_offset | d.entry_array_offset) &
                        htole64(7)) == 0;
        }
        case OBJECT_FIELD:
                return ((o->field.next_hash_offset | o->field.head_data_offset) & htole64(7)) == 0;
        case OBJECT_ENTRY_ARRAY: {
                uint64_t next = le64toh(o->entry_array.next_entry_array_offset);
                return next % 8 == 0 && (next == 0 || next > offset);
        }
        default:
                return true;
        }
}

static _always_inline_ JournalCheckedObject &journal_file_checked_slot(JournalFile *f, uint64_t offset) {
        static_assert(JOURNAL_CHECKED_OBJECTS == 256 && JOURNAL_WRITER_CHECKED_OBJECTS == 4096);
        uint64_t k = (offset >> 3) * UINT64_C(0x9E3779B97F4A7C15);
        return f->writer_checked_objects ? f->writer_checked_objects[k >> 52] : f->checked_objects[k >> 56];
}

// The object of type at offset when it was checked before and one of its category's two windows holds
// it at the same address, with the same type and size and sound links: what journal_file_move_to_object() would
// return without another check. NULL otherwise.
static _always_inline_ Object *journal_file_checked_object_at(JournalFile *f, ObjectType type, uint64_t offset) {
        const MMapCacheViews *views = f->mmap_views;
        uint64_t file_size = f->last_stat.st_size;
        if (!views || type <= OBJECT_UNUSED || type >= _OBJECT_TYPE_MAX || offset % 8 != 0 ||
            offset < le64toh(f->header->header_size) || file_size < sizeof(ObjectHeader) ||
            offset > file_size - sizeof(ObjectHeader) || views->sigbus.load(std::memory_order_relaxed))
                return nullptr;
        const MMapCacheView *w = &views->category[type];
        if (w->fd != f->cache_fd || offset < w->offset || w->size < sizeof(ObjectHeader) ||
            offset - w->offset > w->size - sizeof(ObjectHeader)) {
                w = &views->second[type];
                if (w->fd != f->cache_fd || offset < w->offset || w->size < sizeof(ObjectHeader) ||
                    offset - w->offset > w->size - sizeof(ObjectHeader))
                        return nullptr;
        }
        const MMapCacheView &v = *w;
        Object *o = reinterpret_cast<Object *>(v.ptr + (offset - v.offset));
        uint64_t extent = v.size - (offset - v.offset);
        const JournalCheckedObject &c = journal_file_checked_slot(f, offset);
        if (c.offset != offset || c.object != o || c.type != type || o->object.type != type ||
            c.size != le64toh(o->object.size) || c.size > extent || c.size > file_size - offset ||
            !journal_object_links_valid(o, offset))
                return nullptr;
        return o;
}

// journal_file_move_to_object() inlined for the common case, an object of a known type checked before
// and found in its category's window; anything else takes the call.
static _always_inline_ int journal_file_move_to_object_quick(JournalFile *f, ObjectType type, uint64_t offset,
                                                             Object **ret) {
        if (Object *o = journal_file_checked_object_at(f, type, offset)) {
                if (ret)
                        *ret = o;
                return 0;
        }
        return journal_file_move_to_object(f, type, offset, ret);
}

extern "C" {

// Appending. -E2BIG means the file is full (its maximum size, 4 GiB, or the free-space reserve) and
// must be rotated; nothing of the refused entry is linked then.

// Appends an object of type and size at the end of the used space; the caller fills it.
int journal_file_append_object(JournalFile *f, ObjectType type, uint64_t size, Object **ret_object,
                               uint64_t *ret_offset);
// The data object holding the payload, appended and linked when new. -EINVAL without "=", -EBADMSG for
// an invalid field name (the data object stays, without field).
int journal_file_append_data(JournalFile *f, const void *data, uint64_t size, Object **ret_object,
                             uint64_t *ret_offset);
int journal_file_append_field(JournalFile *f, const void *field, uint64_t size, Object **ret_object,
                              uint64_t *ret_offset);
int journal_file_link_data(JournalFile *f, Object *o, uint64_t offset, uint64_t hash);
int journal_file_link_field(JournalFile *f, Object *o, uint64_t offset, uint64_t hash);
// Appends one entry of FIELD=value payloads. ts and boot_id NULL: now and this boot. seqnum, when given,
// is a counter shared with other files; seqnum_id is read and, when null, filled in. Returns 0,
// -EBADMSG for bad timestamps or boot ID, -EREMCHG/-ENOTNAM for time going backwards in a strictly
// ordered file, -EILSEQ for another sequence-number space, -E2BIG, -EIO after SIGBUS.
int journal_file_append_entry(JournalFile *f, const DualTimestamp *ts, const vx_id128_t *boot_id,
                              const struct iovec iovec[], size_t n_iovec, uint64_t *seqnum, vx_id128_t *seqnum_id,
                              Object **ret_object, uint64_t *ret_offset);
// Appends and links an entry whose data objects exist; items sorted and without duplicates.
int journal_file_append_entry_internal(JournalFile *f, const DualTimestamp *ts, const vx_id128_t *boot_id,
                                       const vx_id128_t *machine_id, uint64_t xor_hash, const EntryItem items[],
                                       size_t n_items, uint64_t *seqnum, vx_id128_t *seqnum_id, Object **ret_object,
                                       uint64_t *ret_offset);
// Appends entry offset p to the chain whose first array and item count are *first and *idx (le64); the
// le32 tail hints are optional.
int link_entry_into_array(JournalFile *f, uint64_t *first, uint64_t *idx, uint32_t *tail, uint32_t *tidx, uint64_t p);
int entry_item_cmp(const EntryItem *a, const EntryItem *b);

} // extern "C"

extern "C" {

// Opens fname or fd (taken over on success only), creating a new file for O_CREAT. Returns 0, -EINVAL
// for bad open flags or a created name without ".journal", -ENODATA for a short or inconsistent file,
// -EAFNOSUPPORT where the file cannot be mapped, the header checks' errors (-EBUSY for an online file),
// or the error of the step that failed. A file this call created from fname is unlinked on failure.
int journal_file_open(int fd, const char *fname, int open_flags, JournalFileFlags file_flags, mode_t mode,
                      uint64_t compress_threshold_bytes, JournalMetrics *metrics, MMapCache *mmap_cache,
                      JournalFile *templ, JournalFile **ret);
// Releases f without changing its header state. Returns NULL.
JournalFile *journal_file_close(JournalFile *f);

} // extern "C"

using OwnedJournalFile = Owned<JournalFile, journal_file_close>;

// Seeking in one file through its entry-array chains.

// DIRECTION_UP goes towards older entries and smaller keys, DIRECTION_DOWN towards newer and larger.
enum Direction : int {
        DIRECTION_UP = 0,
        DIRECTION_DOWN = 1,
        _DIRECTION_INVALID = -EINVAL,
};

// Where a file stands; the reader adds its own kinds of location.
enum : unsigned {
        LOCATION_HEAD = 0,
        LOCATION_TAIL = 1,
        LOCATION_DISCRETE = 2,
        LOCATION_SEEK = 3,
};

// How one chain item compares with the needle: LEFT, the item's key is below it; RIGHT, above it;
// GOTO_NEXT, nothing in this array or before it passes; GOTO_PREVIOUS, the answer is the last item of
// the previous array.
enum TestResult : int {
        TEST_FOUND = 0,
        TEST_LEFT = 1,
        TEST_RIGHT = 2,
        TEST_GOTO_NEXT = 3,
        TEST_GOTO_PREVIOUS = 4,
};

// Where the last search of a chain ended, keyed in the file's chain_cache by the chain's first array.
typedef struct ChainCacheRecord {
        uint64_t first;
        uint64_t array;
        uint64_t begin;
        uint64_t total;
        uint64_t last_index;
} ChainCacheRecord;

#define CHAIN_CACHE_MAX 20U

typedef int (*JournalEntryTest)(JournalFile *f, uint64_t p, uint64_t needle);

extern "C" {

// Searches return 1 and the entry (both outputs optional), 0 when there is none, or a negative errno.
// Going down they find the first entry whose key is at least the needle, going up the last whose key is
// at most the needle. Damaged items are skipped or cut off; a broken chain is -EBADMSG.

int test_object_offset(JournalFile *f, uint64_t p, uint64_t needle);
int test_object_seqnum(JournalFile *f, uint64_t p, uint64_t needle);
int test_object_realtime(JournalFile *f, uint64_t p, uint64_t needle);
int test_object_monotonic(JournalFile *f, uint64_t p, uint64_t needle);

// Item i of the chain starting at first, skipping damaged items in the direction.
int generic_array_get(JournalFile *f, uint64_t first, uint64_t i, Direction direction, Object **ret_object,
                      uint64_t *ret_offset);
int generic_array_bisect_step(JournalFile *f, Object *array, uint64_t i, uint64_t needle, JournalEntryTest test,
                              Direction direction, uint64_t *m, uint64_t *left, uint64_t *right);
// Bisects the n used items of a chain; ret_idx is the found item's index in the chain.
int generic_array_bisect(JournalFile *f, uint64_t first, uint64_t n, uint64_t needle, JournalEntryTest test,
                         Direction direction, Object **ret_object, uint64_t *ret_offset, uint64_t *ret_idx);
// Bisects the entries of data object d: its first entry, then its chain.
int generic_array_bisect_for_data(JournalFile *f, Object *d, uint64_t needle, JournalEntryTest test,
                                  Direction direction, Object **ret_object, uint64_t *ret_offset);
void chain_cache_put(OrderedHashmap *h, ChainCacheRecord *ci, uint64_t first, uint64_t array, uint64_t begin,
                     uint64_t total, uint64_t last_index);

int journal_file_move_to_entry_by_offset(JournalFile *f, uint64_t offset, Direction direction, Object **ret_object,
                                         uint64_t *ret_offset);
int journal_file_move_to_entry_by_seqnum(JournalFile *f, uint64_t seqnum, Direction direction, Object **ret_object,
                                         uint64_t *ret_offset);
int journal_file_move_to_entry_by_realtime(JournalFile *f, uint64_t realtime, Direction direction, Object **ret_object,
                                           uint64_t *ret_offset);
// Within one boot; 0 when the boot has no entries here.
int journal_file_move_to_entry_by_monotonic(JournalFile *f, vx_id128_t boot_id, uint64_t monotonic, Direction direction,
                                            Object **ret_object, uint64_t *ret_offset);

// The same searches among the entries of data object d (-EINVAL when d is not a data object).
int journal_file_move_to_entry_by_offset_for_data(JournalFile *f, Object *d, uint64_t offset, Direction direction,
                                                  Object **ret_object, uint64_t *ret_offset);
int journal_file_move_to_entry_by_seqnum_for_data(JournalFile *f, Object *d, uint64_t seqnum, Direction direction,
                                                  Object **ret_object, uint64_t *ret_offset);
int journal_file_move_to_entry_by_realtime_for_data(JournalFile *f, Object *d, uint64_t realtime, Direction direction,
                                                    Object **ret_object, uint64_t *ret_offset);
// The entry nearest to the monotonic time of the boot that also carries d.
int journal_file_move_to_entry_by_monotonic_for_data(JournalFile *f, Object *d, vx_id128_t boot_id, uint64_t monotonic,
                                                     Direction direction, Object **ret_object, uint64_t *ret_offset);
// The first (down) or last (up) readable entry of d.
int journal_file_move_to_entry_for_data(JournalFile *f, Object *d, Direction direction, Object **ret_object,
                                        uint64_t *ret_offset);

// The entry after (down) or before (up) the one at p; with p = 0 the first or last entry.
int journal_file_next_entry(JournalFile *f, uint64_t p, Direction direction, Object **ret_object, uint64_t *ret_offset);

// Returns 1, -ENOENT when an asked-for bound is unknown, -EINVAL when nothing is asked for.
int journal_file_get_cutoff_realtime_usec(JournalFile *f, usec_t *ret_from, usec_t *ret_to);
// Returns 1, 0 when the boot has no entries here, or a negative errno.
int journal_file_get_cutoff_monotonic_usec(JournalFile *f, vx_id128_t boot_id, usec_t *ret_from, usec_t *ret_to);

void journal_file_save_location(JournalFile *f, Object *o, uint64_t offset);
void journal_file_reset_location(JournalFile *f);

} // extern "C"
