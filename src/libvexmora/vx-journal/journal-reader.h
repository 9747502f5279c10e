// The multi-file journal reader behind the public vx_journal calls: its file set, the directories it
// knows, the errors met on the way and the per-boot index of each file's newest entry.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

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

        JournalFile *current_file = nullptr;
        uint64_t current_field = 0;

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

} // extern "C"
