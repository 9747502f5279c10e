// btrfs subvolumes.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "copy.h"
#include "macro.h"
#include "owned.h"
#include "time-util.h"

typedef enum SubvolRemoveFlags : unsigned {
        BTRFS_REMOVE_RECURSIVE = 1 << 0, // remove nested subvolumes first
        BTRFS_REMOVE_QUOTA = 1 << 1,     // accepted; quota groups go with every removal anyway
} SubvolRemoveFlags;

typedef enum SubvolSnapshotFlags : unsigned {
        BTRFS_SNAPSHOT_FALLBACK_COPY = 1 << 0, // a source that is no subvolume is copied into a new one
        BTRFS_SNAPSHOT_READ_ONLY = 1 << 1,
        BTRFS_SNAPSHOT_RECURSIVE = 1 << 2,          // nested subvolumes are snapshotted too
        BTRFS_SNAPSHOT_QUOTA = 1 << 3,              // the source's quota group layout is reproduced
        BTRFS_SNAPSHOT_FALLBACK_DIRECTORY = 1 << 4, // a plain directory where subvolumes can't be made
        BTRFS_SNAPSHOT_FALLBACK_IMMUTABLE = 1 << 5, // read-only for such a directory is the immutable flag
        BTRFS_SNAPSHOT_SIGINT = 1 << 6,             // the copy stops with -EINTR on SIGINT
        BTRFS_SNAPSHOT_SIGTERM = 1 << 7,            // the same for SIGTERM
        BTRFS_SNAPSHOT_LOCK_BSD = 1 << 8,           // hand back the new snapshot, locked exclusively
} SubvolSnapshotFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(SubvolRemoveFlags)
FLAGS_OPERATORS(SubvolSnapshotFlags)
#endif

// What the root tree records of a subvolume. The uuids are in the byte order of the vx_id128_t
// type, which this layer cannot name.
typedef struct BtrfsSubvolInfo {
        uint64_t subvol_id;
        usec_t otime;
        uint8_t uuid[16];
        uint8_t parent_uuid[16];
        bool read_only;
} BtrfsSubvolInfo;

// Usage and limits of a quota group; UINT64_MAX where unknown or unlimited.
typedef struct BtrfsQuotaInfo {
        uint64_t referenced;
        uint64_t exclusive;
        uint64_t referenced_max;
        uint64_t exclusive_max;
} BtrfsQuotaInfo;

#ifdef __cplusplus
extern "C" {
#endif

// 0 for a valid file name shorter than 4040 bytes; -EINVAL for an invalid name, -E2BIG for a longer one.
int btrfs_validate_subvolume_name(const char *name);
// Creates the subvolume dir_fd/path (path non-empty). Returns 0; -EINVAL or -E2BIG for an unusable
// last component; -ENOTTY on other file systems; -errno.
int btrfs_subvol_make(int dir_fd, const char *path);
// Creates dir_fd/path as a subvolume with mode (less the umask), or as a plain directory where the
// file system can't make one. Returns 1 for a subvolume, 0 for a directory, or -errno (-EEXIST).
int btrfs_subvol_make_fallback(int dir_fd, const char *path, mode_t mode);

// 1 when dir_fd/path (NULL or "": dir_fd itself) is the top directory of a btrfs subvolume, 0 when
// not, or -errno.
int btrfs_is_subvol_at(int dir_fd, const char *path);
// Makes the subvolume dir_fd/path (NULL or "": dir_fd itself) read-only or writable. Returns 0;
// -EINVAL when it is no subvolume top; -ENOTTY on other file systems; -errno.
int btrfs_subvol_set_read_only_at(int dir_fd, const char *path, bool read_only);
// The id of the subvolume holding fd. Returns 0; -ENOTTY on other file systems; -errno.
int btrfs_subvol_get_id_fd(int fd, uint64_t *ret);
// The same for fd/subvol (opened without following a final symlink).
int btrfs_subvol_get_id(int fd, const char *subvol, uint64_t *ret);
// 1 when the subvolume top fd is read-only, 0 when not; -EINVAL when fd is no subvolume top; -errno.
int btrfs_subvol_get_read_only_fd(int fd);
// Makes the subvolume holding path the file system's default one. Returns 0 or -errno.
int btrfs_subvol_make_default(const char *path);
// The root tree record of subvol_id (0: the subvolume of fd). Returns 0; -ENODATA when there is none;
// -EBADMSG for a malformed search result; -ENOTTY on other file systems; -errno.
int btrfs_subvol_get_info_fd(int fd, uint64_t subvol_id, BtrfsSubvolInfo *ret);
// The subvolume that holds subvol_id (0: that of fd). Returns 0; -ENXIO when it has none; -errno.
int btrfs_subvol_get_parent(int fd, uint64_t subvol_id, uint64_t *ret);
// Makes the kernel forget the scanned btrfs device path. Returns 0; -E2BIG for a path of 4088 bytes or
// more; -errno.
int btrfs_forget_device(const char *path);
// Defragments the regular file fd / path. Returns 0 or -errno.
int btrfs_defrag_fd(int fd);
int btrfs_defrag(const char *path);
// The offset on its device of the first extent of the regular file fd, for resuming from a swap file.
// Returns 0; -EINVAL for a file that is copy-on-write or compressed or whose extent can't be mapped
// directly; -ENODATA for a file without extents; -EBADMSG for malformed metadata; -ENOTTY; -errno.
int btrfs_get_file_physical_offset_fd(int fd, uint64_t *ret);

// The single block device of the btrfs file system holding dir_fd/path (NULL or "": dir_fd itself).
// Returns 1 with it; 0 with device 0 for a file system of several devices; -ENOTTY when not btrfs;
// -ENODEV when it has none; -EUCLEAN when btrfs names it "/dev/root"; -ENOTBLK; -errno.
int btrfs_get_block_device_at(int dir_fd, const char *path, dev_t *ret);

// Quota group ids: the level in the top 16 bits, the id in the low 48. At least one output. Returns 0.
int btrfs_qgroupid_split(uint64_t qgroupid, uint16_t *ret_level, uint64_t *ret_id);
// The group id of level and id. Returns 0; -EINVAL when level > 65535 or id >= 2^48.
int btrfs_qgroupid_make(uint64_t level, uint64_t id, uint64_t *ret);
// Turns quota accounting on or off. Return 0 or -errno.
int btrfs_quota_enable_fd(int fd, bool enable);
int btrfs_quota_enable(const char *path, bool enable);
// 1 while a rescan runs, 0 when not, or -errno.
int btrfs_quota_scan_ongoing(int fd);
// Creates a quota group. Returns 0; -ENOTCONN without quotas; -EBUSY after ten rescans; -errno.
int btrfs_qgroup_create(int fd, uint64_t qgroupid);
// Puts child into parent. Returns 1 when that started a rescan, 0, or -errno (-EEXIST when it is in already).
int btrfs_qgroup_assign(int fd, uint64_t child, uint64_t parent);
// Limits the bytes that qgroupid (0: fd's subvolume) references. Return 0 or -errno.
int btrfs_qgroup_set_limit_fd(int fd, uint64_t qgroupid, uint64_t referenced_max);
int btrfs_qgroup_set_limit(const char *path, uint64_t qgroupid, uint64_t referenced_max);
// Usage and limits of qgroupid (0: fd's subvolume). Returns 0; -ENODATA when the group is unknown (or quotas
// are off); -EBADMSG; -errno.
int btrfs_qgroup_get_quota_fd(int fd, uint64_t qgroupid, BtrfsQuotaInfo *ret);
int btrfs_qgroup_get_quota(const char *path, uint64_t qgroupid, BtrfsQuotaInfo *ret);
// Gives new_qgroupid the limits of old_qgroupid. Returns 1 when copied, 0 when the old group has none, -errno.
int btrfs_qgroup_copy_limits(int fd, uint64_t old_qgroupid, uint64_t new_qgroupid);
// Starts a rescan of the quota groups, or waits for the running one. Return 0 or -errno.
int btrfs_quota_scan_start(int fd);
int btrfs_quota_scan_wait(int fd);
// Destroys a quota group. Returns 0; -ENOTCONN without quotas (or no such group); -EBUSY while it is
// still in use after ten rescans; -errno.
int btrfs_qgroup_destroy(int fd, uint64_t qgroupid);
// Takes child out of parent. Returns 1 when that started a rescan, 0, or -errno.
int btrfs_qgroup_unassign(int fd, uint64_t child, uint64_t parent);
// The groups qgroupid (0: the leaf group of fd's subvolume) belongs to, as a new array (NULL for none;
// freed by the caller). Returns their number; -ENOTTY on other file systems; -ENOMEM; -errno.
int btrfs_qgroup_find_parents(int fd, uint64_t qgroupid, uint64_t **ret);
// Destroys qgroupid after taking it out of its groups, and with it the groups made for the same
// subvolume at higher levels. Returns the result of destroying qgroupid itself.
int btrfs_qgroup_destroy_recursive(int fd, uint64_t qgroupid);

// The group that accounts subvol_id (0: fd's subvolume) with its children: its lowest-level group of the
// same id (1), or its leaf group when there is none (0). -EINVAL for a group id of a non-zero level; -errno.
int btrfs_subvol_find_subtree_qgroup(int fd, uint64_t subvol_id, uint64_t *ret);
// Usage and limit of that group, and setting its limit.
int btrfs_subvol_get_subtree_quota_fd(int fd, uint64_t subvol_id, BtrfsQuotaInfo *ret);
int btrfs_subvol_get_subtree_quota(const char *path, uint64_t subvol_id, BtrfsQuotaInfo *ret);
int btrfs_subvol_set_subtree_quota_limit_fd(int fd, uint64_t subvol_id, uint64_t referenced_max);
int btrfs_subvol_set_subtree_quota_limit(const char *path, uint64_t subvol_id, uint64_t referenced_max);
// Accounts a new subvolume (0: the subvolume top fd) in its parent subvolume's groups, with
// insert_intermediary through a group of its own one level below them (level 255 when they are none).
// Returns 1 when something changed, 0 when its groups were set up already; -EBUSY when there is no level
// left below the parent's; -ENOTTY; -errno.
int btrfs_subvol_auto_qgroup_fd(int fd, uint64_t subvol_id, bool insert_intermediary);
int btrfs_subvol_auto_qgroup(const char *path, uint64_t subvol_id, bool insert_intermediary);

// Removes the subvolume dir_fd/path. Returns 0; -ENOTTY when it is no subvolume (or the file system
// not btrfs); -EINVAL or -E2BIG for an unusable name; -ENOENT when missing; -ENOTEMPTY when it holds
// other subvolumes and BTRFS_REMOVE_RECURSIVE is not given; -EBADMSG when a nested subvolume's
// recorded name is no plain file name; -errno.
int btrfs_subvol_remove_at(int dir_fd, const char *path, SubvolRemoveFlags flags);
// Snapshots the subvolume dir_fdf/from as dir_fdt/to, or (BTRFS_SNAPSHOT_FALLBACK_COPY) copies a tree
// that is no subvolume into a new subvolume or directory there; the progress callbacks go to the copy.
// Returns 0, or with BTRFS_SNAPSHOT_LOCK_BSD the new snapshot's descriptor under an exclusive BSD lock;
// -EISDIR for a source that is no subvolume without the copy fallback; -EBADMSG for a nested subvolume
// whose recorded name is no plain file name; -EINTR for a watched signal; -errno. A failed copy leaves
// nothing behind; a failed recursive snapshot keeps what it made.
int btrfs_subvol_snapshot_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, SubvolSnapshotFlags flags,
                                  copy_progress_path_t progress_path, copy_progress_bytes_t progress_bytes,
                                  void *userdata);

#ifdef __cplusplus
}

#include <sys/ioctl.h>

struct btrfs_ioctl_search_args;
struct btrfs_ioctl_search_header;
struct btrfs_ioctl_search_key;

// Internals with C linkage so that tests and fuzzers reach them; not meant for other callers.
extern "C" {

// One step through the records of one tree search result: 1 with the header and item, 0 after the
// returned count, -EBADMSG for a record that runs past the buffer.
struct BtrfsIterator {
        const btrfs_ioctl_search_args *args;
        size_t offset = 0;
        uint32_t index = 0;
};
int btrfs_iterate(BtrfsIterator &it, const btrfs_ioctl_search_header **ret_header, const uint8_t **ret_body);
// Whether the minimum key of a search is beyond its maximum, and moving it past the last record seen (false
// when nothing lies beyond).
bool btrfs_search_key_done(const btrfs_ioctl_search_key &k);
bool btrfs_search_key_advance(btrfs_ioctl_search_key &k);

// A quota ioctl, retried while the kernel answers EBUSY (waiting for the rescan in between), 11 calls at most.
using BtrfsIoctlCall = int (*)(int fd, unsigned long request, void *args);
inline int btrfs_ioctl_call(int fd, unsigned long request, void *args) {
        return ioctl(fd, request, args);
}
int btrfs_ioctl_busy_retry(int fd, unsigned long request, void *args, BtrfsIoctlCall call = btrfs_ioctl_call);

// The chunk table of a file system: where each chunk's logical range lies on its devices.
struct BtrfsStripe {
        uint64_t devid;
        uint64_t offset;
};
struct BtrfsChunk {
        uint64_t offset; // logical start
        uint64_t length;
        uint64_t type;
        uint64_t stripe_len;
        uint16_t n_stripes;
        BtrfsStripe *stripes;
};
struct BtrfsChunkTree {
        BtrfsChunk *chunks = nullptr;
        size_t n = 0;
};
void btrfs_chunk_tree_done(BtrfsChunkTree *t);

// The readers of the items of a search result, each checking the item's length. A chunk item: 0 with a new
// stripe array, -EBADMSG when it is short or has no stripes or a stripe length of 0, -ENOMEM.
int btrfs_chunk_item_read(const btrfs_ioctl_search_header *h, const uint8_t *body, BtrfsChunk *ret);
// A root item: 1 with its subvolume's record, 0 for one too short to carry the creation time (skipped).
int btrfs_root_item_read(const btrfs_ioctl_search_header *h, const uint8_t *body, BtrfsSubvolInfo *ret);
// A root back-reference (144): 0 with the child subvolume's name; -EBADMSG when short or when the name is no
// plain file name (it is opened below the parent); -ENOMEM.
int btrfs_root_backref_read(const btrfs_ioctl_search_header *h, const uint8_t *body, char **ret_name);
// A quota info (242) or limit (244) item into q: its type, 0 for any other item, -EBADMSG when short.
int btrfs_qgroup_item_read(const btrfs_ioctl_search_header *h, const uint8_t *body, BtrfsQuotaInfo *q);

// Gives the subvolume new_subvol_id the limits of old_subvol_id, of its leaf group and of its subtree group.
int copy_subtree_quota_limits(int fd, uint64_t old_subvol_id, uint64_t new_subvol_id);
}

// Releases a chunk tree in the caller's frame at scope exit: BtrfsChunkTreeGuard g{&x};
using BtrfsChunkTreeGuard = Owned<BtrfsChunkTree, btrfs_chunk_tree_done>;
#endif
