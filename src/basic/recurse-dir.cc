// Reading whole directories in one block, and depth-first walks of directory trees with events.
#include "recurse-dir.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "log.h"
#include "mountpoint-util.h"
#include "owned.h"
#include "path-util.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-util.h"

// getdents64 fills the same record the C library calls struct dirent on 64-bit systems.
static_assert(sizeof(struct dirent) == sizeof(struct dirent64));
// Records are written as dirent64 but read through struct dirent pointers, so the names must sit
// at the same offset in both.
static_assert(offsetof(struct dirent, d_name) == offsetof(struct dirent64, d_name));
static_assert(offsetof(DirEntryArray, n_entries) == 0);
static_assert(offsetof(DirEntryArray, entries) == sizeof(size_t));
static_assert(offsetof(DirEntryArray, buffer_size) == 2 * sizeof(size_t));
static_assert(offsetof(DirEntryArray, buffer) == 3 * sizeof(size_t));
// Records are used in place, so the first one must start suitably aligned.
static_assert(offsetof(DirEntryArray, buffer) % alignof(struct dirent) == 0);

namespace {

// The largest record getdents64 can return: the fixed part and the longest name with its NUL, aligned.
constexpr size_t DIRENT_SIZE_MAX = (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + alignof(struct dirent64) - 1) &
                                   ~(alignof(struct dirent64) - 1);
// Bytes in front of the records. It is subtracted from the allocation size to get the room for
// records and added back when reallocating.
constexpr size_t HEADER_SIZE = offsetof(DirEntryArray, buffer);
// Room for eight records of the largest size to begin with.
constexpr size_t INITIAL_SIZE = HEADER_SIZE + 8 * DIRENT_SIZE_MAX;

// The NO_HIDDEN test needs no extra check for "." and "..", since both begin with a dot.
bool ignore_dirent(const struct dirent *de, RecurseDirFlags flags) {
        if (flags & RECURSE_DIR_FLAG_NO_HIDDEN)
                return de->d_name[0] == '.';
        return dot_or_dot_dot(de->d_name);
}

// Calls fn on every record of the raw buffer, in kernel order.
template <class F>
void for_each_record(DirEntryArray *de, F fn) {
        // i and buffer_size count bytes, not records. Records differ in length, so each step goes
        // by the d_reclen the kernel stored.
        for (size_t i = 0; i < de->buffer_size;) {
                auto *entry = reinterpret_cast<struct dirent *>(de->buffer + i);
                fn(entry);
                i += entry->d_reclen;
        }
}

} // namespace

// Works in three passes: read all raw records, count the ones to keep, then store pointers to
// them. The pointers come last because each realloc() may move the block and would leave earlier
// ones dangling.
int readdir_all(int dir_fd, RecurseDirFlags flags, DirEntryArray **ret) {
        Owned<DirEntryArray, free> de{static_cast<DirEntryArray *>(malloc(INITIAL_SIZE))};
        if (!de)
                return -ENOMEM;
        de->n_entries = 0;
        de->entries = nullptr;
        de->buffer_size = 0;

        for (;;) {
                // The allocator may have given more than was asked for; the surplus is used as
                // record space as well.
                size_t bs = malloc_usable_size(de.get()) - HEADER_SIZE;
                assert_se(bs >= de->buffer_size);

                ssize_t n = syscall(SYS_getdents64, dir_fd, de->buffer + de->buffer_size, bs - de->buffer_size);
                if (n < 0)
                        return -errno;
                // getdents64 returns 0 only at the end of the directory.
                if (n == 0)
                        break;
                de->buffer_size += n;

                // Reads on without growing as long as even the longest possible name fits. With
                // less room getdents64 could fail with EINVAL although entries are left.
                if (bs - de->buffer_size >= DIRENT_SIZE_MAX)
                        continue;

                // The first test keeps bs * 2 in the second from overflowing.
                if (bs > SSIZE_MAX / 2 || HEADER_SIZE + bs * 2 > SSIZE_MAX)
                        return -EFBIG;
                // Doubling keeps the number of copies low for big directories. If realloc() fails,
                // the old block is still valid and de frees it on return.
                auto *grown = static_cast<DirEntryArray *>(realloc(de.get(), HEADER_SIZE + bs * 2));
                if (!grown)
                        return -ENOMEM;
                (void) TAKE_PTR(de);
                // realloc() has already disposed of the old block, so de had to give up that
                // pointer first; otherwise reset() would free it a second time.
                de.reset(grown);
        }

        size_t n_entries = 0;
        // The lambda can't stop the iteration, so after the first error it does nothing for the
        // remaining records and the error is returned afterwards.
        int error = 0;
        for_each_record(de.get(), [&](struct dirent *entry) {
                if (error < 0 || ignore_dirent(entry, flags))
                        return;
                if (flags & RECURSE_DIR_FLAG_ENSURE_TYPE) {
                        int r = dirent_ensure_type(dir_fd, entry);
                        if (r == -ENOENT)
                                return; // vanished since it was listed: stays unknown, dropped below
                        if (r < 0) {
                                error = r;
                                return;
                        }
                }
                n_entries++;
        });
        if (error < 0)
                return error;

        // The pointer array begins here, so the length of the records is rounded up to pointer
        // alignment.
        size_t records_size = ALIGN_TO(de->buffer_size, 8);
        // This may shrink or enlarge the block. On a 64-bit system 72 bytes of records with 3 kept
        // entries need 24 + 72 + 3 · 8 = 120 bytes.
        auto *resized = static_cast<DirEntryArray *>(
                realloc(de.get(), HEADER_SIZE + records_size + n_entries * sizeof(struct dirent *)));
        if (!resized)
                return -ENOMEM;
        (void) TAKE_PTR(de);
        de.reset(resized);

        de->entries = reinterpret_cast<struct dirent **>(de->buffer + records_size);
        size_t j = 0;
        // Must keep exactly the entries counted above, since the array was sized for that number.
        // An entry that vanished during the type lookup is recognized by its type, which is still
        // DT_UNKNOWN.
        for_each_record(de.get(), [&](struct dirent *entry) {
                if (ignore_dirent(entry, flags))
                        return;
                if ((flags & RECURSE_DIR_FLAG_ENSURE_TYPE) && entry->d_type == DT_UNKNOWN)
                        return;
                de->entries[j++] = entry;
        });
        de->n_entries = n_entries;
        assert_se(j == de->n_entries);

        // Only the pointers are reordered; the records stay where the kernel put them.
        if (flags & RECURSE_DIR_FLAG_SORT)
                typed_qsort(de->entries, de->n_entries, sort_func);

        // Without ret the block is freed on return and only the success or error remains.
        if (ret)
                *ret = TAKE_PTR(de);
        return 0;
}

int readdir_all_at(int dir_fd, const char *path, RecurseDirFlags flags, DirEntryArray **ret) {
        int r = xopenat_full(dir_fd, path, O_DIRECTORY | O_CLOEXEC, static_cast<XOpenFlags>(0), 0);
        if (r < 0)
                return r;
        // Closed on return. The result holds copies of the records and doesn't need the
        // descriptor.
        OwnedFd fd{r};
        return readdir_all(fd.get(), flags, ret);
}

namespace {

// What stays the same for all entries of one recurse_dir() call, passed down to the helpers by
// reference.
struct Walk {
        unsigned statx_mask;
        RecurseDirFlags flags;
        RecurseDirCallback func;
        void *userdata;

        // Takes the event as int because error events are computed as a base plus an errno.
        int call(int event, const char *path, int dir_fd, int inode_fd, const struct dirent *de,
                 const struct statx *sx) const {
                return func(static_cast<RecurseDirEvent>(event), path, dir_fd, inode_fd, de, sx, userdata);
        }
        // Outside of enter events a skip is the same as continuing.
        int call_entry(int event, const char *path, int dir_fd, int inode_fd, const struct dirent *de,
                       const struct statx *sx) const {
                int r = call(event, path, dir_fd, inode_fd, de, sx);
                return r == RECURSE_DIR_RESULT_SKIP ? RECURSE_DIR_RESULT_CONTINUE : r;
        }
        // statx may also run just to find a type or a mount point. Its result is then kept from
        // the callback, which gets statx data only when a mask was asked for.
        const struct statx *wanted(const struct statx *sx) const { return statx_mask != 0 ? sx : nullptr; }
};

// A subdirectory with its descriptor open. sx is valid when has_sx. Returns 0 to go on with the next
// entry, RECURSE_DIR_RESULT_LEAVE to stop the current directory, anything else to end the walk.
int walk_directory(const Walk &w, int dir_fd, const char *path, struct dirent *entry, int subdir_fd,
                   const struct statx &sx, bool has_sx, unsigned n_depth_max) {
        if (has_sx) {
                if (sx.stx_mask & STATX_TYPE)
                        assert_se(S_ISDIR(sx.stx_mode));
                // The listed type and inode number may be outdated or unknown. For a mount point
                // the listing can also carry the inode number of the directory underneath, while
                // statx on the open descriptor sees the mounted one.
                entry->d_type = DT_DIR;
                if (sx.stx_mask & STATX_INO)
                        entry->d_ino = sx.stx_ino;
        }
        const struct statx *psx = w.wanted(has_sx ? &sx : nullptr);

        // Tested before the depth limit, so a mount point at the limit is reported as a submount
        // and not as too deep.
        if (w.flags & RECURSE_DIR_FLAG_SAME_MOUNT) {
                bool is_mount;
                // The attribute means something only if the kernel sets its bit in the mask.
                // Otherwise the slower lookup by name decides, and a failure there counts as no
                // mount.
                if (has_sx && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
                        is_mount = sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
                else {
                        int r = fd_is_mount_point(dir_fd, entry->d_name, 0);
                        if (r < 0)
                                log_debug_errno(r, "Failed to determine whether %s is a submount, assuming not: %m",
                                                path);
                        is_mount = r > 0;
                }
                if (is_mount)
                        return w.call_entry(RECURSE_DIR_SKIP_SUBMOUNT, path, dir_fd, subdir_fd, entry, psx);
        }

        // At 1 the entries of the current directory are still reported but nothing below them.
        // Descending would call recurse_dir() with 0, which is an error that ends the walk.
        if (n_depth_max <= 1)
                return w.call_entry(RECURSE_DIR_SKIP_TOO_DEEP, path, dir_fd, subdir_fd, entry, psx);

        // SKIP passes over this subdirectory alone. LEAVE goes back to the caller's loop and ends
        // the directory that holds it, and neither is followed by a leave event.
        int r = w.call(RECURSE_DIR_EVENT_ENTER, path, dir_fd, subdir_fd, entry, psx);
        if (r == RECURSE_DIR_RESULT_SKIP)
                return 0;
        if (r != 0)
                return r;

        // TOPLEVEL is removed because the enter and leave events for this directory are sent here,
        // with its entry. A LEAVE from inside the subdirectory comes back as 0, so its leave event
        // still follows.
        r = recurse_dir(subdir_fd, path, w.statx_mask, n_depth_max - 1, w.flags & ~RECURSE_DIR_FLAG_TOPLEVEL, w.func,
                        w.userdata);
        if (r != 0)
                return r;

        return w.call_entry(RECURSE_DIR_EVENT_LEAVE, path, dir_fd, subdir_fd, entry, psx);
}

// One entry of the directory dir_fd; results as for walk_directory().
int walk_entry(const Walk &w, int dir_fd, const char *dir_path, struct dirent *entry, unsigned n_depth_max) {
        OwnedStr path{path_join(dir_path, entry->d_name)};
        if (!path)
                return -ENOMEM;
        const char *p = path.get();
        struct statx sx;

        // An unknown type is settled by trying to open the entry as a directory, which saves a
        // separate stat. O_NOFOLLOW keeps the walk from going through symlinks.
        if (IN_SET(entry->d_type, DT_DIR, DT_UNKNOWN)) {
                int fd = openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                        OwnedFd subdir{fd_move_above_stdio(fd)};
                        entry->d_type = DT_DIR;
                        bool has_sx = false;
                        // The mount check needs the statx attributes even if the callback wants no
                        // data.
                        if (w.statx_mask != 0 || (w.flags & RECURSE_DIR_FLAG_SAME_MOUNT)) {
                                if (int r = statx_fallback(subdir.get(), "", AT_EMPTY_PATH, w.statx_mask, &sx); r < 0)
                                        return r;
                                has_sx = true;
                        }
                        // subdir stays open until the whole subtree is walked, so the walk holds a
                        // descriptor for each level of depth.
                        return walk_directory(w, dir_fd, p, entry, subdir.get(), sx, has_sx, n_depth_max);
                }
                if (errno == ENOENT)
                        return 0; // vanished meanwhile
                // ENOTDIR and ELOOP mean some other kind of inode or a symlink, which is handled
                // below as an ordinary entry. Other errors are reported to the callback, which
                // decides whether the walk goes on.
                if (!IN_SET(errno, ENOTDIR, ELOOP)) {
                        log_debug_errno(errno, "Failed to open directory '%s': %m", p);
                        // Keeps the sum inside its own range of event codes. EACCES, 13 on Linux,
                        // becomes event 5 + 13 = 18.
                        assert_se(errno <= RECURSE_DIR_SKIP_OPEN_DIR_ERROR_MAX - RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE);
                        return w.call_entry(RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE + errno, p, dir_fd, -1, entry,
                                            nullptr);
                }
                // Listed as a directory but no longer one: what it is now is not known.
                if (entry->d_type == DT_DIR)
                        entry->d_type = DT_UNKNOWN;
        }

        OwnedFd inode_fd;
        bool has_sx = false;
        if (w.flags & RECURSE_DIR_FLAG_INODE_FD) {
                // O_PATH needs no read permission on the inode and, with O_NOFOLLOW, gives a
                // descriptor for a symlink itself.
                int fd = openat(dir_fd, entry->d_name, O_PATH | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0) {
                        if (errno == ENOENT)
                                return 0;
                        log_debug_errno(errno, "Failed to open directory entry '%s': %m", p);
                        assert_se(errno <=
                                  RECURSE_DIR_SKIP_OPEN_INODE_ERROR_MAX - RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE);
                        return w.call_entry(RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE + errno, p, dir_fd, -1, entry,
                                            nullptr);
                }
                inode_fd.reset(fd_move_above_stdio(fd));

                // Goes through the descriptor and not the name, so the data describes the very
                // inode passed to the callback even if the name is replaced meanwhile. STATX_TYPE
                // is added because the directory test below depends on it.
                if (int r = statx_fallback(inode_fd.get(), "", AT_EMPTY_PATH, w.statx_mask | STATX_TYPE, &sx); r < 0)
                        return r;
                assert_se(sx.stx_mask & STATX_TYPE);
                has_sx = true;

                if (S_ISDIR(sx.stx_mode)) {
                        // Replaced by a directory since it was listed: walk it as one.
                        int r = fd_reopen(inode_fd.get(), O_DIRECTORY | O_CLOEXEC);
                        if (r < 0)
                                return r;
                        // The O_PATH descriptor has served its purpose once the inode is reopened;
                        // keeping it would hold two descriptors for this level during the descent.
                        inode_fd.reset();
                        OwnedFd subdir{r};
                        return walk_directory(w, dir_fd, p, entry, subdir.get(), sx, true, n_depth_max);
                }
        } else if (w.statx_mask != 0 || (entry->d_type == DT_UNKNOWN && (w.flags & RECURSE_DIR_FLAG_ENSURE_TYPE))) {
                int r = statx_fallback(dir_fd, entry->d_name, AT_SYMLINK_NOFOLLOW, w.statx_mask | STATX_TYPE, &sx);
                if (r == -ENOENT)
                        return 0;
                if (r < 0) {
                        // statx_fallback() returns the error as a negative value, while the event
                        // code below is built from errno.
                        errno = -r;
                        log_debug_errno(errno, "Failed to stat directory entry '%s': %m", p);
                        assert_se(errno <=
                                  RECURSE_DIR_SKIP_STAT_INODE_ERROR_MAX - RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE);
                        return w.call_entry(RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + errno, p, dir_fd, -1, entry,
                                            nullptr);
                }
                assert_se(sx.stx_mask & STATX_TYPE);
                // Only the name was examined, so there is no open directory to walk. The callback
                // gets an error event instead: the base 8197 plus EISDIR, 21 on Linux, makes 8218.
                if (S_ISDIR(sx.stx_mode)) {
                        log_debug_errno(EISDIR, "Non-directory entry '%s' suddenly became a directory: %m", p);
                        return w.call_entry(RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + EISDIR, p, dir_fd, -1, entry,
                                            nullptr);
                }
                has_sx = true;
        }

        if (has_sx) {
                // The callback sees the type found just now, even if the listing said something
                // else or nothing.
                entry->d_type = IFTODT(sx.stx_mode);
                if (sx.stx_mask & STATX_INO)
                        entry->d_ino = sx.stx_ino;
        }
        return w.call_entry(RECURSE_DIR_EVENT_ENTRY, p, dir_fd, inode_fd ? inode_fd.get() : -1, entry,
                            w.wanted(has_sx ? &sx : nullptr));
}

} // namespace

int recurse_dir(int dir_fd, const char *path, unsigned statx_mask, unsigned n_depth_max, RecurseDirFlags flags,
                RecurseDirCallback func, void *userdata) {
        assert_se(func);

        if (n_depth_max == 0)
                return -EOVERFLOW;
        // Replaced before the first descent. Deeper calls get smaller numbers, so the limit isn't
        // set back to 100 further down.
        if (n_depth_max == UINT_MAX)
                n_depth_max = 100;

        const Walk w{statx_mask, flags, func, userdata};
        // Filled only when a mask is given; with mask 0 wanted() passes NULL to the callback
        // instead.
        struct statx root_sx;

        if (flags & RECURSE_DIR_FLAG_TOPLEVEL) {
                if (statx_mask != 0) {
                        if (int r = statx_fallback(dir_fd, "", AT_EMPTY_PATH, statx_mask, &root_sx); r < 0)
                                return r;
                }
                int r = w.call(RECURSE_DIR_EVENT_ENTER, path, -1, dir_fd, nullptr, w.wanted(&root_sx));
                // Nothing has been listed yet, so both results end the walk as a success, without
                // a leave event.
                if (IN_SET(r, RECURSE_DIR_RESULT_LEAVE, RECURSE_DIR_RESULT_SKIP))
                        return 0;
                if (r != 0)
                        return r;
        }

        Owned<DirEntryArray, free> de;
        // ENSURE_TYPE is left out because walk_entry() finds out unknown types itself, by opening
        // the entry or by statx. The directory is read completely before the first callback, so
        // entries a callback adds or removes don't disturb the iteration.
        if (int r = readdir_all(dir_fd, flags & ~RECURSE_DIR_FLAG_ENSURE_TYPE, de.put()); r < 0)
                return r;

        for (size_t i = 0; i < de->n_entries; i++) {
                int r = walk_entry(w, dir_fd, path, de->entries[i], n_depth_max);
                // LEAVE ends only this loop. The function then returns 0, so the parent directory
                // goes on with its next entry.
                if (r == RECURSE_DIR_RESULT_LEAVE)
                        break;
                if (r != 0)
                        return r;
        }

        if (flags & RECURSE_DIR_FLAG_TOPLEVEL) {
                // Sent after a LEAVE from an entry too, but not when another result or an error
                // has ended the walk.
                int r = w.call(RECURSE_DIR_EVENT_LEAVE, path, -1, dir_fd, nullptr, w.wanted(&root_sx));
                if (!IN_SET(r, RECURSE_DIR_RESULT_LEAVE, RECURSE_DIR_RESULT_SKIP))
                        return r;
        }
        return 0;
}

int recurse_dir_at(int dir_fd, const char *path, unsigned statx_mask, unsigned n_depth_max, RecurseDirFlags flags,
                   RecurseDirCallback func, void *userdata) {
        // Without O_NOFOLLOW a symlink is accepted as the starting point, unlike for the entries
        // below it.
        int fd = openat(dir_fd, path ?: ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        // Owned here and closed after the walk, whatever its result; recurse_dir() only borrows
        // it.
        OwnedFd dir{fd_move_above_stdio(fd)};
        return recurse_dir(dir.get(), path, statx_mask, n_depth_max, flags, func, userdata);
}
