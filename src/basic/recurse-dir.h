// Reading whole directories in one block, and depth-first walks of directory trees with events.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

struct statx;

// Flags of readdir_all() and recurse_dir().
typedef enum RecurseDirFlags : unsigned {
        RECURSE_DIR_FLAG_SORT = 1 << 0,        // entries by name, strcmp() order
        RECURSE_DIR_FLAG_NO_HIDDEN = 1 << 1,   // leave out every name beginning with "."
        RECURSE_DIR_FLAG_ENSURE_TYPE = 1 << 2, // every entry reported with a known type
        RECURSE_DIR_FLAG_SAME_MOUNT = 1 << 3,  // don't descend into mount points (recurse_dir only)
        RECURSE_DIR_FLAG_INODE_FD = 1 << 4,    // an O_PATH descriptor for every non-directory (recurse_dir only)
        RECURSE_DIR_FLAG_TOPLEVEL = 1 << 5,    // also enter and leave the starting directory (recurse_dir only)
} RecurseDirFlags;

// A whole directory in one heap block, released with a single free(): this header, the raw getdents64
// records in kernel order, and after them (8-byte aligned) the array of pointers to the selected records.
typedef struct DirEntryArray {
        size_t n_entries;
        struct dirent **entries;
        size_t buffer_size;
        uint8_t buffer[]; // the records, starting aligned for struct dirent right after the three fields above
} DirEntryArray;

// What the walk reports. Error events carry the errno of the failed step added to their base.
typedef enum RecurseDirEvent {
        RECURSE_DIR_EVENT_ENTER = 0, // before descending into a directory
        RECURSE_DIR_EVENT_LEAVE = 1, // after its contents were walked
        RECURSE_DIR_EVENT_ENTRY = 2, // a non-directory entry
        RECURSE_DIR_SKIP_SUBMOUNT = 3,
        RECURSE_DIR_SKIP_TOO_DEEP = 4,
        RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE = 5,
        RECURSE_DIR_SKIP_OPEN_DIR_ERROR_MAX = RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE + 4095,
        RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE = RECURSE_DIR_SKIP_OPEN_DIR_ERROR_MAX + 1,
        RECURSE_DIR_SKIP_OPEN_INODE_ERROR_MAX = RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE + 4095,
        RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE = RECURSE_DIR_SKIP_OPEN_INODE_ERROR_MAX + 1,
        RECURSE_DIR_SKIP_STAT_INODE_ERROR_MAX = RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + 4095,
} RecurseDirEvent;

// Callback results; any other value ends the whole walk and is returned by it.
enum {
        RECURSE_DIR_RESULT_CONTINUE = 0,
        RECURSE_DIR_RESULT_LEAVE = INT_MIN,   // done with the current directory, go on in its parent
        RECURSE_DIR_RESULT_SKIP = INT_MIN + 1 // at an enter event: don't descend (and no leave event)
};

// Called with the entry's path (the walk's path joined with the name, or the bare name), the directory
// holding it (-1 for the starting directory's own events), the inode descriptor of the event (-1 when
// there is none), the entry (NULL for the starting directory's own events) and the statx result (NULL when
// no mask was asked for, and for error events). Descriptors belong to the walk and are closed after the
// callback returns.
typedef int (*RecurseDirCallback)(RecurseDirEvent event, const char *path, int dir_fd, int inode_fd,
                                  const struct dirent *de, const struct statx *sx, void *userdata);

#ifdef __cplusplus
FLAGS_OPERATORS(RecurseDirFlags)

extern "C" {
#endif

// Reads all entries of dir_fd with getdents64, "." and ".." left out. flags: SORT, NO_HIDDEN, ENSURE_TYPE
// (entries that vanish before their type is known are dropped). ret (free() it) may be NULL. Returns 0;
// -EFBIG when the buffer would grow past the largest signed size; -ENOMEM; the errors of getdents64 and,
// with ENSURE_TYPE, of the type lookup.
int readdir_all(int dir_fd, RecurseDirFlags flags, DirEntryArray **ret);
// readdir_all() of dir_fd/path. Returns its errors or those of the open.
int readdir_all_at(int dir_fd, const char *path, RecurseDirFlags flags, DirEntryArray **ret);

// Walks the tree below dir_fd depth-first, reporting to func; statx_mask (0: none) asks for statx data of
// every entry, n_depth_max limits the depth (UINT_MAX: 100). Entries that vanish meanwhile are skipped;
// failures concerning one entry are error events. Returns 0; -EOVERFLOW for a depth limit of 0; a
// callback's result that ends the walk; -ENOMEM; or the errors of reading directories, of statx on what
// was opened and of reopening.
int recurse_dir(int dir_fd, const char *path, unsigned statx_mask, unsigned n_depth_max, RecurseDirFlags flags,
                RecurseDirCallback func, void *userdata);
// recurse_dir() of dir_fd/path ("." when NULL); the paths given to func are based on path as passed.
int recurse_dir_at(int dir_fd, const char *path, unsigned statx_mask, unsigned n_depth_max, RecurseDirFlags flags,
                   RecurseDirCallback func, void *userdata);

#ifdef __cplusplus
}
#endif
