// The multi-file journal reader behind the public vx_journal calls: its file set, the directories it
// knows, the errors met on the way and the per-boot index of each file's newest entry.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/inotify.h>

#include "hashmap.h"
#include "journal-file.h"
#include "mmap-cache.h"
#include "prioq.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-journal.h"

// A reader keeps at most this many files open.
#define JOURNAL_FILES_MAX 7168U

#define JOURNAL_DATA_THRESHOLD_DEFAULT                                                                                 \
        size_t {                                                                                                       \
                65536                                                                                                  \
        }

// The flags each open call accepts.
#define OPEN_ALLOWED_FLAGS                                                                                             \
        (VX_JOURNAL_LOCAL_ONLY | VX_JOURNAL_RUNTIME_ONLY | VX_JOURNAL_SYSTEM | VX_JOURNAL_CURRENT_USER |               \
         VX_JOURNAL_ALL_NAMESPACES | VX_JOURNAL_INCLUDE_DEFAULT_NAMESPACE | VX_JOURNAL_ASSUME_IMMUTABLE)
#define OPEN_CONTAINER_ALLOWED_FLAGS (VX_JOURNAL_LOCAL_ONLY | VX_JOURNAL_SYSTEM | VX_JOURNAL_ASSUME_IMMUTABLE)
#define OPEN_DIRECTORY_ALLOWED_FLAGS                                                                                   \
        (VX_JOURNAL_SYSTEM | VX_JOURNAL_CURRENT_USER | VX_JOURNAL_OS_ROOT | VX_JOURNAL_ASSUME_IMMUTABLE)
#define OPEN_DIRECTORY_FD_ALLOWED_FLAGS (OPEN_DIRECTORY_ALLOWED_FLAGS | VX_JOURNAL_TAKE_DIRECTORY_FD)
#define OPEN_FILES_ALLOWED_FLAGS VX_JOURNAL_ASSUME_IMMUTABLE
#define OPEN_FILES_FD_ALLOWED_FLAGS VX_JOURNAL_ASSUME_IMMUTABLE

// One directory the reader knows: a root given to it, or a journal subdirectory found in one.
typedef struct JournalWatchDir {
        vx_journal *journal;
        char *path;
        int wd;
        bool is_root;
        unsigned last_seen_generation;
} JournalWatchDir;

// The files whose newest entry belongs to one boot, the latest by monotonic time on top.
typedef struct NewestByBootId {
        vx_id128_t boot_id;
        Prioq *prioq;
} NewestByBootId;

// Where the reader stands: before the first entry, after the last, at a seek target or on an entry.
typedef struct JournalLocation {
        unsigned type;
        bool seqnum_set : 1;
        bool realtime_set : 1;
        bool monotonic_set : 1;
        bool xor_hash_set : 1;
        uint64_t seqnum;
        vx_id128_t seqnum_id;
        uint64_t realtime;
        uint64_t monotonic;
        vx_id128_t boot_id;
        uint64_t xor_hash;
} JournalLocation;

typedef enum MatchType {
        MATCH_DISCRETE = 0,
        MATCH_OR_TERM = 1,
        MATCH_AND_TERM = 2,
} MatchType;

// One node of the match tree: an AND root, its OR terms, their AND terms, one OR term per field in
// those, and the field=value matches. Children are kept newest first.
typedef struct JournalFilterTerm {
        MatchType type;
        struct JournalFilterTerm *parent;
        struct JournalFilterTerm *next, *prev;
        void *data;
        size_t size;
        uint64_t hash;
        struct JournalFilterTerm *children;
} JournalFilterTerm;

struct vx_journal {
        int toplevel_fd = -EBADF;
        char *path = nullptr;
        char *prefix = nullptr;
        char *name_space = nullptr;

        OrderedHashmap *files = nullptr;
        IteratedCache *files_cache = nullptr;
        MMapCache *mmap = nullptr;

        NewestByBootId *newest_by_boot_id = nullptr;
        size_t n_newest_by_boot_id = 0;

        JournalLocation current_location = {};
        JournalFile *current_file = nullptr;
        uint64_t current_field = 0;

        // Unique values of one field, and the field names, across the files in order.
        char *unique_field = nullptr;
        JournalFile *unique_file = nullptr;
        uint64_t unique_offset = 0;
        JournalFile *fields_file = nullptr;
        uint64_t fields_offset = 0;
        uint64_t fields_hash_table_index = 0;
        char *fields_buffer = nullptr;
        bool unique_file_lost : 1 = false;
        bool fields_file_lost : 1 = false;

        JournalFilterTerm *level0 = nullptr, *level1 = nullptr, *level2 = nullptr;

        Set *exclude_syslog_identifiers = nullptr;

        uint64_t origin_id = 0;

        int inotify_fd = -EBADF;
        unsigned current_invalidate_counter = 0;
        unsigned last_invalidate_counter = 0;
        usec_t last_process_usec = 0;
        unsigned generation = 0;

        int flags = 0;

        bool on_network : 1 = false;
        bool no_new_files : 1 = false;
        bool no_inotify : 1 = false;
        bool has_runtime_files : 1 = false;
        bool has_persistent_files : 1 = false;

        size_t data_threshold = JOURNAL_DATA_THRESHOLD_DEFAULT;

        Hashmap *directories_by_path = nullptr;
        Hashmap *directories_by_wd = nullptr;

        // Error code (as a pointer-sized key) to the first path it was met at, or NULL.
        Hashmap *errors = nullptr;
};

extern "C" {

// True in a process other than the one that created j.
bool journal_origin_changed(vx_journal *j);
// Records the first path at which error r was met. Returns r when r >= 0, 0 when recorded (or the
// code is known already), or -ENOMEM.
int journal_put_error(vx_journal *j, int r, const char *path);
// The distinct directories of the open files that do not lie below /proc/, in file order; NULL
// when there is none. Returns 0 or -ENOMEM.
int journal_get_directories(vx_journal *j, char ***ret);
// Looks for directories and files again, as the reader was opened. Returns 0 or the first error.
int reiterate_all_paths(vx_journal *j);

// Adds the journal file at path or behind fd (path may be given too). Returns 0, -ETOOMANYREFS past
// JOURNAL_FILES_MAX files, or the error of opening it; errors are recorded.
int add_any_file(vx_journal *j, int fd, const char *path);
// Adds prefix/filename when the reader wants files of its type. Returns 0 or add_any_file()'s error.
int add_file_by_name(vx_journal *j, const char *prefix, const char *filename);
// Adds the journal subdirectory prefix/dirname (dirname NULL: prefix itself) when the reader's
// machine and namespace flags admit it, and enumerates it. Returns 0 or the error of opening it.
int add_directory(vx_journal *j, const char *prefix, const char *dirname);
void remove_file_real(vx_journal *j, JournalFile *f);
void directory_free(JournalWatchDir *m);

// The newest entry per boot.

// Refreshes f's newest-entry fields and its place in the index. Returns 1 when updated, 0 when
// unchanged, -ENODATA for a file without a usable entry, -EBADMSG when the same tail reads
// differently, -ENOMEM.
int journal_file_read_tail_timestamp(vx_journal *j, JournalFile *f);
void journal_file_unlink_newest_by_boot_id(vx_journal *j, JournalFile *f);
// The file holding the newest entry of the boot. Returns 0, -ENODATA when no file has the boot as
// its newest, or the refresh's error.
int journal_file_find_newest_for_boot_id(vx_journal *j, vx_id128_t id, JournalFile **ret);
// Whether boot a was last seen before (-1), with (0) or after (1) boot b on the wall clock; 0 also
// when they cannot be compared.
int compare_boot_ids(vx_journal *j, vx_id128_t a, vx_id128_t b);

// Writes the header report of every open file to standard output, an empty line between two.
void journal_print_header(vx_journal *j);

// Change notification.

// The inotify masks of root directories and of the subdirectories found in them.
#define JOURNAL_ROOT_WATCH_MASK (IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_ONLYDIR)
#define JOURNAL_SUBDIR_WATCH_MASK (JOURNAL_ROOT_WATCH_MASK | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_MOVED_FROM)

// Watches the directory behind fd, unless it is watched already or no descriptor exists yet.
// Failures are logged and retried on the directory's next registration.
void directory_watch(vx_journal *j, JournalWatchDir *m, int fd, uint32_t mask);
// After the kernel's event queue overflowed: looks for everything again and drops the files and
// subdirectories that are gone (for a reader of explicit files, those whose path no longer holds
// the file's inode).
void process_q_overflow(vx_journal *j);

// Matches.

// Adds field=value (formatted, or as a pair). Returns vx_journal_add_match()'s result, or -ENOMEM.
int journal_add_matchf(vx_journal *j, const char *format, ...) _printf_(2, 3);
int journal_add_match_pair(vx_journal *j, const char *field, const char *value);
// The match tree as text, "none" without matches; NULL when memory runs out.
char *journal_make_match_string(vx_journal *j);
// The first entry of f that matches m, at or beyond after_offset, or as seen from the reader's
// location. Return 1 with the entry, 0 when none matches, or a negative errno (-EBADMSG for a file
// whose entry lists are out of order).
int next_for_match(vx_journal *j, JournalFilterTerm *m, JournalFile *f, uint64_t after_offset, Direction direction,
                   Object **ret, uint64_t *ret_offset);
int find_location_for_match(vx_journal *j, JournalFilterTerm *m, JournalFile *f, Direction direction, Object **ret,
                            uint64_t *ret_offset);

// Iteration.

// One step over all files in the direction. Returns 1, 0 at the end, or a negative errno.
int real_journal_next(vx_journal *j, Direction direction);
int real_journal_next_skip(vx_journal *j, Direction direction, uint64_t skip);
// Puts f's next candidate in the direction into its current-entry fields. Returns 1, 0, or -errno.
int next_beyond_location(vx_journal *j, JournalFile *f, Direction direction);
int compare_locations(vx_journal *j, JournalFile *af, JournalFile *bf);
int compare_with_location(vx_journal *j, const JournalFile *f, const JournalLocation *l,
                          const JournalFile *current_file);
void set_location(vx_journal *j, JournalFile *f, Object *o);
// Forgets every file's candidate; the reader's location stays.
void detach_location(vx_journal *j);

} // extern "C"
