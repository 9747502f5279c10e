// One open journal file: the in-memory object, its size policy, the checks of its header, the online
// state and the change notification for watchers.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>

#include "hashmap.h"
#include "journal-def.h"
#include "mmap-cache.h"
#include "time-util.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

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

// The hash of a payload or field name: keyed with the file id in a keyed-hash file, lookup3 otherwise.
uint64_t journal_file_hash_data(JournalFile *f, const void *data, size_t sz);

} // extern "C"
