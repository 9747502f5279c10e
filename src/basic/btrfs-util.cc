// btrfs subvolumes.
#include "btrfs-util.h"

#include <endian.h>
#include <errno.h>
#include <linux/magic.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "unaligned.h"
#include "chattr-util.h"
#include "copy-file.h"
#include "rm-rf.h"
#include "time-util.h"

#include <linux/fs.h>

#include <algorithm>
#include <span>

// The request record: a descriptor field, then the NUL-terminated name.
static_assert(sizeof(btrfs_ioctl_vol_args) == 8 + 4088 && offsetof(btrfs_ioctl_vol_args, name) == 8);
// The tree search request: a 104-byte key range, then the 3992-byte result buffer of 32-byte headers
// each followed by its item.
static_assert(sizeof(btrfs_ioctl_search_key) == 104 && sizeof(btrfs_ioctl_search_args) == 4096);
// btrfs_iterate steps by this size from one record to the next, so a different header size would
// shift every later item.
static_assert(sizeof(btrfs_ioctl_search_header) == 32);
// Two 64-bit ids come before the path buffer that btrfs_ino_lookup reads its answer from.
static_assert(sizeof(btrfs_ioctl_ino_lookup_args) == 16 + 4080);

// Steps through the result buffer that one search ioctl filled. Returns 1 with a record, 0 once
// nr_items records were handed out, and -EBADMSG when a record does not fit the buffer. Both
// returned pointers point into it.args->buf, so they are good only until the next ioctl overwrites
// it.
int btrfs_iterate(BtrfsIterator &it, const btrfs_ioctl_search_header **ret_header, const uint8_t **ret_body) {
        constexpr size_t buf_size = sizeof(it.args->buf);
        if (it.index >= it.args->key.nr_items)
                return 0;
        // Keeps the subtraction further down from wrapping. The buffer has 3992 bytes and a header
        // 32, so the last offset at which a header fits is 3960.
        if (it.offset > buf_size - sizeof(btrfs_ioctl_search_header))
                return -EBADMSG;

        // Records are packed back to back and item lengths vary, so a header can start at an
        // unaligned address. It is copied out before its fields are read.
        btrfs_ioctl_search_header h;
        memcpy(&h, reinterpret_cast<const uint8_t *>(it.args->buf) + it.offset, sizeof(h));
        // The item must end inside the buffer. At offset 3900 there are 3992 - 3900 - 32 = 60
        // bytes left, so a length of 61 is refused.
        if (h.len > buf_size - it.offset - sizeof(h))
                return -EBADMSG;

        *ret_header = reinterpret_cast<const btrfs_ioctl_search_header *>(
                reinterpret_cast<const uint8_t *>(it.args->buf) + it.offset);
        *ret_body = reinterpret_cast<const uint8_t *>(it.args->buf) + it.offset + sizeof(h);
        it.offset += sizeof(h) + h.len;
        it.index++;
        return 1;
}

namespace {

// The object ids and key types below belong to the btrfs on-disk format and must match it exactly.
constexpr uint64_t kRootTreeObjectid = 1;
constexpr uint32_t kRootBackrefKey = 144;
// The lowest id a created subvolume can have. It is also the inode number of a subvolume's top
// directory, which is what the comparisons of st_ino with 256 rely on.
constexpr uint64_t kFirstFreeObjectid = 256;
constexpr uint64_t kLastFreeObjectid = UINT64_MAX - 255; // 2^64 - 256
constexpr uint64_t kSubvolReadOnly = 2;                  // BTRFS_SUBVOL_RDONLY

// A failing fstatfs() counts as "not btrfs", so callers report -ENOTTY in that case and not the
// errno of the call.
bool fd_is_btrfs(int fd) {
        struct statfs s;
        return fstatfs(fd, &s) >= 0 && is_fs_type(&s, BTRFS_SUPER_MAGIC);
}

} // namespace

// Compares the keys as the tree orders them: object id first, then type, then offset, where the
// first field that differs decides. Equal keys are not done yet, because one key is still to be
// searched.
bool btrfs_search_key_done(const btrfs_ioctl_search_key &k) {
        if (k.min_objectid != k.max_objectid)
                return k.min_objectid > k.max_objectid;
        if (k.min_type != k.max_type)
                return k.min_type > k.max_type;
        return k.min_offset > k.max_offset;
}

// Moves the minimum key past the last record seen. false when there is nothing beyond it.
bool btrfs_search_key_advance(btrfs_ioctl_search_key &k) {
        // The key counts up like a number of three digits with the offset as the lowest: (256,
        // 144, 7) becomes (256, 144, 8).
        if (k.min_offset < UINT64_MAX) {
                k.min_offset++;
                return true;
        }
        // The offset is used up, so it carries into the type, which is one byte on disk: (256,
        // 144, 2^64 - 1) becomes (256, 145, 0).
        if (k.min_type < 255) {
                k.min_type++;
                k.min_offset = 0;
                return true;
        }
        // Type and offset are both used up, so the next key is the first one of the next object.
        if (k.min_objectid < UINT64_MAX) {
                k.min_objectid++;
                k.min_type = 0;
                k.min_offset = 0;
                return true;
        }
        return false;
}

namespace {

// A search for every item of one type that one object has in a tree, at any offset.
btrfs_ioctl_search_args search_object_items(uint64_t tree, uint64_t objectid, uint32_t type) {
        // The zeroed minimum offset and the full maximum make the range (objectid, type, 0) to
        // (objectid, type, 2^64 - 1). With object and type fixed at both ends, no other object's
        // key lies in between.
        btrfs_ioctl_search_args args = {};
        args.key.tree_id = tree;
        args.key.min_objectid = args.key.max_objectid = objectid;
        args.key.min_type = args.key.max_type = type;
        args.key.max_offset = UINT64_MAX;
        return args;
}

// The tree search loop over args->key's range; fn(header, item) returns 0 to go on, >0 to stop, <0 to stop
// with that error.
template <class F>
int btrfs_tree_search(int fd, btrfs_ioctl_search_args &args, F &&fn) {
        // No filtering by transaction. The upper bound has to be set, since a zeroed one would
        // exclude the items wanted.
        args.key.min_transid = 0;
        args.key.max_transid = UINT64_MAX;

        // Each round asks the kernel for the next batch, hands its records to fn and moves the
        // minimum key behind the last of them, until the range is used up or fn stops the loop.
        while (!btrfs_search_key_done(args.key)) {
                // The kernel overwrites this field with the number of records it found, so the
                // wanted count must be set anew before each call.
                args.key.nr_items = 256;
                if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) < 0)
                        return -errno;
                if (args.key.nr_items == 0)
                        break;

                BtrfsIterator it{&args};
                const btrfs_ioctl_search_header *h;
                const uint8_t *body;
                int r;
                while ((r = btrfs_iterate(it, &h, &body)) > 0) {
                        // fn gets an aligned copy of the header, but the item pointer still leads
                        // into args.buf. A callback that needs the item later must copy it.
                        btrfs_ioctl_search_header hdr;
                        memcpy(&hdr, h, sizeof(hdr));
                        // The minimum follows every record, so after the batch it holds the key of
                        // the last one, ready for btrfs_search_key_advance().
                        args.key.min_objectid = hdr.objectid;
                        args.key.min_type = hdr.type;
                        args.key.min_offset = hdr.offset;
                        // A positive result only means "stop" and reaches the caller as 0. Callers
                        // that must know whether something was found keep that in a captured
                        // variable.
                        if (int q = fn(hdr, body); q != 0)
                                return q < 0 ? q : 0;
                }
                if (r < 0)
                        return r;
                // Without this step the next ioctl would return the last record again and the loop
                // would not end.
                if (!btrfs_search_key_advance(args.key))
                        break;
        }
        return 0;
}

// The directory holding objectid inside subvolume tree_id, relative to its top ("" for the top).
int btrfs_ino_lookup(int fd, uint64_t tree_id, uint64_t objectid, char **ret) {
        // The callers pass the directory inode stored in a root back-reference and open the
        // resulting path below the subvolume.
        btrfs_ioctl_ino_lookup_args args = {};
        args.treeid = tree_id;
        args.objectid = objectid;
        if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) < 0)
                return -errno;
        // Forces a terminator, so that strdup() can't read past the buffer whatever was filled in.
        args.name[sizeof(args.name) - 1] = 0;
        // *ret is set only on success, and the caller then owns the string.
        char *s = strdup(args.name);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// parent_fd is the directory that holds the subvolume, not the subvolume itself, because the ioctl
// names its victim by directory and entry.
int btrfs_snap_destroy(int parent_fd, const char *name) {
        struct btrfs_ioctl_vol_args args = {};
        // The record was zeroed and the last byte is left alone, so the name stays terminated.
        strncpy(args.name, name, sizeof(args.name) - 1);
        if (ioctl(parent_fd, BTRFS_IOC_SNAP_DESTROY, &args) < 0)
                return -errno;
        return 0;
}

constexpr uint64_t kQuotaTreeObjectid = 8;
constexpr uint32_t kQgroupRelationKey = 246;

} // namespace

// The kernel refuses quota changes while a rescan runs: wait for it and try again, a bounded number of times.
int btrfs_ioctl_busy_retry(int fd, unsigned long request, void *args, BtrfsIoctlCall call) {
        // At most 11 calls are made. If each one fails with EBUSY, the result is -EBUSY.
        constexpr int tries = 11;
        for (int i = 0; i < tries; i++) {
                // `call` has to behave like ioctl(): negative with errno set on failure. A value
                // of 0 or more is passed through unchanged, as qgroup_assign_or_unassign() gives a
                // positive one a meaning.
                int r = call(fd, request, args);
                if (r >= 0)
                        return r;
                // errno is looked at before the wait below, which issues an ioctl of its own and
                // could change it.
                if (errno != EBUSY)
                        return -errno;
                (void) btrfs_quota_scan_wait(fd);
        }
        return -EBUSY;
}

// The name a root back-reference gives its subvolume. It comes from disk and is opened below the parent,
// so anything but a plain file name (a crafted "../x") is refused with -EBADMSG.
int btrfs_root_backref_read(const btrfs_ioctl_search_header *hp, const uint8_t *body, char **ret) {
        // The header may be unaligned when it comes straight from the search buffer, so it is
        // copied first.
        btrfs_ioctl_search_header h;
        memcpy(&h, hp, sizeof(h));
        // The fixed part is 18 bytes: the directory's inode number at 0, and the name length in
        // the two bytes at 16. Checking this first also keeps h.len - 18 from wrapping.
        if (h.len < 18)
                return -EBADMSG;
        uint16_t name_len = unaligned_read_le16(body + 16);
        // The name has to end inside the item: with a length of 23 there is room for at most 5
        // bytes of name.
        if (name_len > h.len - 18)
                return -EBADMSG;
        OwnedStr name{strndup(reinterpret_cast<const char *>(body + 18), name_len)};
        if (!name)
                return -ENOMEM;
        // strndup() stops at a NUL byte, so a stored length of 5 over "ab", NUL, "cd" gives a
        // string of length 2. The comparison refuses such a name before it can be taken for a
        // shorter one.
        if (strlen(name.get()) != name_len || !filename_is_valid(name.get()))
                return -EBADMSG;
        *ret = TAKE_PTR(name);
        return 0;
}

namespace {

// Creating and destroying a group are one ioctl that differs only in `create`.
int qgroup_create_or_destroy(int fd, bool create, uint64_t qgroupid) {
        btrfs_ioctl_qgroup_create_args args = {};
        args.create = create;
        args.qgroupid = qgroupid;
        int r = btrfs_ioctl_busy_retry(fd, BTRFS_IOC_QGROUP_CREATE, &args);
        // Both errors are folded into one, so callers have a single code to test for this state.
        if (IN_SET(r, -EINVAL, -ENOTCONN)) // quotas are off
                return -ENOTCONN;
        return r < 0 ? r : 0;
}

// Links child below parent, or removes that link. Returns 1 when the kernel reported that the
// numbers need a rescan, which is then started but not waited for, and 0 otherwise.
int qgroup_assign_or_unassign(int fd, bool assign, uint64_t child, uint64_t parent) {
        btrfs_ioctl_qgroup_assign_args args = {};
        args.assign = assign;
        args.src = child;
        args.dst = parent;
        int r = btrfs_ioctl_busy_retry(fd, BTRFS_IOC_QGROUP_ASSIGN, &args);
        if (r < 0)
                return r;
        if (r > 0) { // the accounting is inconsistent now
                (void) btrfs_quota_scan_start(fd);
                return 1;
        }
        return 0;
}

// A search for the direct children of subvolume id: their back-references in the root tree.
btrfs_ioctl_search_args search_subvol_children(uint64_t id) {
        // A back-reference has the child's id as object id and the parent's id as offset. The
        // kernel compares whole keys, so fixing type and offset at both ends does not filter: with
        // id 5, the key (300, 132, 9) still lies between (256, 144, 5) and the maximum. Callbacks
        // therefore have to test type and offset of each record themselves.
        btrfs_ioctl_search_args args = {};
        args.key.tree_id = kRootTreeObjectid;
        args.key.min_objectid = kFirstFreeObjectid;
        args.key.max_objectid = kLastFreeObjectid;
        args.key.min_type = args.key.max_type = kRootBackrefKey;
        args.key.min_offset = args.key.max_offset = id;
        return args;
}

// Removes subvolume `name` in the directory fd (subvol_id 0: not yet known), nested ones first when
// asked.
int subvol_remove_children(int fd, const char *name, uint64_t subvol_id, SubvolRemoveFlags flags) {
        // Tries a plain removal first. If nested subvolumes prevent it and recursion was asked
        // for, it finds them through the root tree, removes each by calling itself, and then tries
        // again.
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISDIR(st.st_mode))
                return -EINVAL;

        // O_NOFOLLOW refuses a symlink as last component, so the subvolume that gets inspected is
        // the entry in this very directory.
        OwnedFd subvol_fd{openat(fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_DIRECTORY)};
        if (!subvol_fd)
                return -errno;
        int r = btrfs_is_subvol_at(subvol_fd.get(), nullptr);
        if (r < 0)
                return r;
        // An ordinary directory is refused with -ENOTTY, the same code that stands for "not btrfs"
        // elsewhere here.
        if (r == 0)
                return -ENOTTY;
        // The id has to be read before the removal, since the quota group cleanup needs it when
        // the subvolume can no longer be asked.
        if (subvol_id == 0)
                if (r = btrfs_subvol_get_id_fd(subvol_fd.get(), &subvol_id); r < 0)
                        return r;

        // Only -ENOTEMPTY together with BTRFS_REMOVE_RECURSIVE leads on to the search for
        // children. Any other failure is final.
        r = btrfs_snap_destroy(fd, name);
        if (r < 0 && (r != -ENOTEMPTY || !(flags & BTRFS_REMOVE_RECURSIVE)))
                return r;
        if (r >= 0) {
                (void) btrfs_qgroup_destroy_recursive(fd, subvol_id);
                return 0;
        }

        // Nested subvolumes keep it busy: each child's back-reference names it and its directory.
        btrfs_ioctl_search_args args = search_subvol_children(subvol_id);

        // Shared by the callback's runs, so that the read-only flag is cleared once, and only if a
        // child was really found.
        bool made_writable = false;
        r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                // The key range also covers other item types and the children of other subvolumes,
                // which are passed over.
                if (h.type != kRootBackrefKey || h.offset != subvol_id)
                        return 0;
                OwnedStr child;
                if (int q = btrfs_root_backref_read(&h, body, child.put()); q < 0)
                        return q;

                OwnedStr dir;
                // The first 8 bytes of the back-reference are the inode of the directory that
                // holds the child. The lookup turns it into a path below this subvolume.
                if (int q = btrfs_ino_lookup(fd, subvol_id, unaligned_read_le64(body), dir.put()); q < 0)
                        return q;

                // Entries can't be removed from a read-only subvolume, so it must be writable
                // before the first child goes.
                if (!made_writable) {
                        if (int q = btrfs_subvol_set_read_only_at(subvol_fd.get(), nullptr, false); q < 0)
                                return q;
                        made_writable = true;
                }

                // An empty path means that the child sits directly in the top directory, and
                // openat() needs "." for that.
                OwnedFd child_parent{openat(subvol_fd.get(), isempty(dir.get()) ? "." : dir.get(),
                                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_DIRECTORY)};
                if (!child_parent)
                        return -errno;
                // The back-reference's object id is the child's own id, which saves the next level
                // the lookup. A result of 0 lets the search go on to the next child.
                return subvol_remove_children(child_parent.get(), child.get(), h.objectid, flags);
        });
        if (r < 0)
                return r;

        // The children are gone now, so the removal that failed above is repeated. Its quota group
        // is dropped only after it has worked.
        if (r = btrfs_snap_destroy(fd, name); r < 0)
                return r;
        (void) btrfs_qgroup_destroy_recursive(fd, subvol_id);
        return 0;
}

} // namespace

// Tells a name that is no valid file name (-EINVAL) from one that is merely too long for btrfs
// (-E2BIG).
int btrfs_validate_subvolume_name(const char *name) {
        if (!filename_is_valid(name))
                return -EINVAL;
        if (strlen(name) > BTRFS_SUBVOL_NAME_MAX)
                return -E2BIG;
        return 0;
}

// Splits path into parent and last component, checks the latter, and creates the subvolume through
// a descriptor of the parent.
int btrfs_subvol_make(int dir_fd, const char *path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(!isempty(path));

        OwnedStr name, parent;
        if (int r = path_extract_filename(path, name.put()); r < 0)
                return r;
        if (int r = btrfs_validate_subvolume_name(name.get()); r < 0)
                return r;

        // -EDESTADDRREQ means that path has no directory part, as with "foo". Then `parent` stays
        // null and dir_fd itself is the parent.
        int r = path_extract_directory(path, parent.put());
        if (r < 0 && r != -EDESTADDRREQ)
                return r;

        // The ioctl goes to the parent, through a descriptor that can carry it (not O_PATH).
        OwnedFd opened;
        int fd;
        // AT_FDCWD is no real descriptor and can't take an ioctl, so the current directory is
        // opened as "." when no parent was named.
        if (parent || dir_fd == AT_FDCWD) {
                opened.reset(openat(dir_fd, parent ? parent.get() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!opened)
                        return -errno;
                fd = opened.get();
        } else {
                // Reopens dir_fd only if it is an O_PATH descriptor. `opened` owns a descriptor
                // made here, while `fd` is just borrowed from it or from the caller.
                fd = fd_reopen_condition(dir_fd, O_RDONLY | O_DIRECTORY | O_CLOEXEC, O_PATH, opened.put());
                if (fd < 0)
                        return fd;
        }

        struct btrfs_ioctl_vol_args args = {};
        strncpy(args.name, name.get(), sizeof(args.name) - 1);
        if (ioctl(fd, BTRFS_IOC_SUBVOL_CREATE, &args) < 0)
                return -errno;
        return 0;
}

// Returns 1 when a subvolume was made and 0 when it became a plain directory.
int btrfs_subvol_make_fallback(int dir_fd, const char *path, mode_t mode) {
        // The ioctl takes no mode. The umask is shared by all threads, so it is never changed to
        // carry the mode: the new subvolume gets the mode a mkdir() would give it right after.
        int r = btrfs_subvol_make(dir_fd, path);
        if (r >= 0) {
                // The path is opened again to set the mode, and O_NOFOLLOW keeps the chmod from
                // landing on the target of a symlink.
                OwnedFd fd{openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
                if (!fd)
                        return -errno;
                if (r = fchmod_umask(fd.get(), mode); r < 0)
                        return r;
                return 1;
        }
        // Only errors that say "not supported" lead to mkdirat(). Others, such as -EEXIST, are
        // returned as they are.
        if (!ERRNO_IS_NOT_SUPPORTED(r))
                return r;
        if (mkdirat(dir_fd, path, mode) < 0)
                return -errno;
        return 0;
}

// Returns 1 with the device number, 0 with *ret set to 0 when the file system does not have
// exactly one device, and -ENOTTY when it is not btrfs. get_block_device_fd() treats the last two
// alike.
int btrfs_get_block_device_at(int dir_fd, const char *path, dev_t *ret) {
        assert_return(ret, -EINVAL);

        // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
        // becoming the controlling one.
        int r = xopenat_full(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, static_cast<XOpenFlags>(0), 0);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        if (!fd_is_btrfs(fd.get()))
                return -ENOTTY;

        struct btrfs_ioctl_fs_info_args fsi = {};
        if (ioctl(fd.get(), BTRFS_IOC_FS_INFO, &fsi) < 0)
                return -errno;
        // With several devices no single number would be a true answer.
        if (fsi.num_devices != 1) {
                *ret = 0;
                return 0;
        }

        // Device ids can have gaps after a device was removed. If the only device has id 3, ids 1
        // and 2 give ENODEV and the loop moves on.
        for (uint64_t id = 1; id <= fsi.max_id; id++) {
                struct btrfs_ioctl_dev_info_args di = {};
                di.devid = id;
                if (ioctl(fd.get(), BTRFS_IOC_DEV_INFO, &di) < 0) {
                        if (errno == ENODEV)
                                continue;
                        return -errno;
                }

                const char *p = reinterpret_cast<const char *>(di.path);
                // The kernel names the root device by a pseudo-device that has no node.
                if (path_equal(p, "/dev/root"))
                        return -EUCLEAN;
                // The kernel supplies only a path, so the number comes from the node found there,
                // which must be a block device with a nonzero major.
                struct stat st;
                if (stat(p, &st) < 0)
                        return -errno;
                if (!S_ISBLK(st.st_mode))
                        return -ENOTBLK;
                if (major(st.st_rdev) == 0)
                        break;
                *ret = st.st_rdev;
                return 1;
        }
        return -ENODEV;
}

// Returns a positive value for the top directory of a subvolume, 0 for anything else that exists,
// and a negative error. A null or empty path means dir_fd itself.
int btrfs_is_subvol_at(int dir_fd, const char *path) {
        struct stat st;
        if (fstatat(dir_fd, (path ? path : ""), &st, isempty(path) ? AT_EMPTY_PATH : 0) < 0)
                return -errno;
        // Inode 256 alone proves nothing, since other file systems can use that number too. The
        // type check that follows settles it.
        if (!S_ISDIR(st.st_mode) || st.st_ino != 256)
                return 0;
        return is_fs_type_at(dir_fd, (path ? path : ""), BTRFS_SUPER_MAGIC);
}

// With an empty path the ioctls go to dir_fd as it is. AT_FDCWD has to be opened first, because
// fstat() and ioctl() need a real descriptor.
int btrfs_subvol_set_read_only_at(int dir_fd, const char *path, bool read_only) {
        OwnedFd opened;
        int fd = dir_fd;
        if (!isempty(path) || dir_fd == AT_FDCWD) {
                opened.reset(openat(dir_fd, isempty(path) ? "." : path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_DIRECTORY));
                if (!opened)
                        return -errno;
                fd = opened.get();
        }

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        // The flag belongs to a whole subvolume, so only its top directory is accepted.
        if (!S_ISDIR(st.st_mode) || st.st_ino != 256)
                return -EINVAL;

        uint64_t flags;
        if (ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) < 0)
                return -errno;
        // Changes one bit and keeps the others as they were read. If nothing changes, the write is
        // skipped.
        uint64_t nflags = read_only ? flags | kSubvolReadOnly : flags & ~kSubvolReadOnly;
        if (nflags == flags)
                return 0;
        if (ioctl(fd, BTRFS_IOC_SUBVOL_SETFLAGS, &nflags) < 0)
                return -errno;
        return 0;
}

// Works for any file or directory in the subvolume, not only its top directory.
int btrfs_subvol_get_id_fd(int fd, uint64_t *ret) {
        if (!fd_is_btrfs(fd))
                return -ENOTTY;

        btrfs_ioctl_ino_lookup_args args = {};
        // With the tree id left at 0, the kernel uses the subvolume that the descriptor lies in
        // and writes its id back.
        args.objectid = kFirstFreeObjectid;
        if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) < 0)
                return -errno;
        *ret = args.treeid;
        return 0;
}

// Resolves path to its parent directory and final name, as the removal ioctl needs them. The 0
// makes subvol_remove_children() look up the id itself.
int btrfs_subvol_remove_at(int dir_fd, const char *path, SubvolRemoveFlags flags) {
        OwnedStr name;
        int r = chase_and_openat(dir_fd, path, CHASE_PARENT | CHASE_EXTRACT_FILENAME, O_CLOEXEC, name.put());
        if (r < 0)
                return r;
        OwnedFd fd{r};
        if (r = btrfs_validate_subvolume_name(name.get()); r < 0)
                return r;
        return subvol_remove_children(fd.get(), name.get(), 0, flags);
}

// The top 16 bits are the level and the low 48 the id: 281474976710913 is 2^48 + 257, so level 1
// and id 257. A subvolume's own group has level 0, so its group id equals the subvolume id.
int btrfs_qgroupid_split(uint64_t qgroupid, uint16_t *ret_level, uint64_t *ret_id) {
        assert_se(ret_level || ret_id);
        if (ret_level)
                *ret_level = qgroupid >> 48;
        if (ret_id)
                *ret_id = qgroupid & ((UINT64_C(1) << 48) - 1);
        return 0;
}

// Only starts the rescan. btrfs_quota_scan_wait() blocks until it has ended.
int btrfs_quota_scan_start(int fd) {
        btrfs_ioctl_quota_rescan_args args = {};
        if (ioctl(fd, BTRFS_IOC_QUOTA_RESCAN, &args) < 0)
                return -errno;
        return 0;
}

int btrfs_quota_scan_wait(int fd) {
        if (ioctl(fd, BTRFS_IOC_QUOTA_RESCAN_WAIT) < 0)
                return -errno;
        return 0;
}

int btrfs_qgroup_destroy(int fd, uint64_t qgroupid) {
        return qgroup_create_or_destroy(fd, false, qgroupid);
}

int btrfs_qgroup_unassign(int fd, uint64_t child, uint64_t parent) {
        return qgroup_assign_or_unassign(fd, false, child, parent);
}

// Returns the number of groups that qgroupid is a direct member of and puts them into *ret, which
// the caller frees. With no parents *ret is null and the result 0. A qgroupid of 0 stands for the
// subvolume that fd is in.
int btrfs_qgroup_find_parents(int fd, uint64_t qgroupid, uint64_t **ret) {
        if (qgroupid == 0) {
                if (int r = btrfs_subvol_get_id_fd(fd, &qgroupid); r < 0)
                        return r;
        } else if (!fd_is_btrfs(fd))
                return -ENOTTY;

        btrfs_ioctl_search_args args = search_object_items(kQuotaTreeObjectid, qgroupid, kQgroupRelationKey);

        Owned<uint64_t, free> parents;
        size_t n = 0;
        int r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *) -> int {
                // Each relation is stored under both of its groups. A parent has the higher level
                // and thus the larger number, so for group 257 an offset of 2^48 + 257 is a
                // parent, while the mirrored item, seen from the parent, has the smaller offset
                // and is skipped.
                if (h.type != kQgroupRelationKey || h.offset < h.objectid) // the relation's other direction
                        return 0;
                if (!GREEDY_REALLOC(inout(parents), n + 1))
                        return -ENOMEM;
                // n counts only the slots already filled, so the array is grown by one before each
                // write.
                parents.get()[n++] = h.offset;
                return 0;
        });
        if (r < 0 && r != -ENOENT) // no quota tree: quotas were never enabled
                return r;

        *ret = n > 0 ? TAKE_PTR(parents) : nullptr;
        return static_cast<int>(n);
}

// Takes the group out of each parent before destroying it, since a group that still has relations
// can't simply be dropped.
int btrfs_qgroup_destroy_recursive(int fd, uint64_t qgroupid) {
        Owned<uint64_t, free> parents;
        int n = btrfs_qgroup_find_parents(fd, qgroupid, parents.put());
        if (n < 0)
                return n;

        uint64_t id;
        (void) btrfs_qgroupid_split(qgroupid, nullptr, &id);
        for (int i = 0; i < n; i++) {
                uint64_t parent = parents.get()[i], parent_id;
                if (int r = btrfs_qgroup_unassign(fd, qgroupid, parent); r < 0)
                        return r;
                (void) btrfs_qgroupid_split(parent, nullptr, &parent_id);
                // A parent with the same id was made for the same subvolume, so it goes as well:
                // destroying 257 also destroys group 1/257, but leaves 1/300, which may serve
                // others. A failure there does not stop the rest.
                if (parent_id == id)
                        (void) btrfs_qgroup_destroy_recursive(fd, parent);
        }

        return btrfs_qgroup_destroy(fd, qgroupid);
}

namespace {

constexpr uint64_t kChunkTreeObjectid = 3;
constexpr uint32_t kExtentDataKey = 108;
constexpr uint32_t kRootItemKey = 132;
constexpr uint32_t kChunkItemKey = 228;
constexpr uint32_t kQgroupInfoKey = 242;
constexpr uint32_t kQgroupLimitKey = 244;
// The two flag bits say which of the stored limits are in force, as btrfs_qgroup_item_read()
// shows.
constexpr uint64_t kQgroupLimitReferenced = 1;
constexpr uint64_t kQgroupLimitExclusive = 2;
constexpr uint64_t kQgroupLevelShift = 48;

// Root item fields; an item without the creation time is of an older format and is skipped.
constexpr size_t kRootItemFlags = 208, kRootItemUuid = 247, kRootItemParentUuid = 263, kRootItemOtime = 339,
                 kRootItemMinLen = 351;

// Subvolume id 0 stands for the one that fd lies in. For any other id fd only has to be on btrfs,
// and whether the id exists is not checked.
int subvol_id_or_own(int fd, uint64_t subvol_id, uint64_t *ret) {
        if (subvol_id == 0)
                return btrfs_subvol_get_id_fd(fd, ret);
        if (!fd_is_btrfs(fd))
                return -ENOTTY;
        *ret = subvol_id;
        return 0;
}

// Collects the chunk items in key order. The key's offset is the logical start address, so the
// array ends up sorted by it, which chunk_find() depends on.
int chunk_tree_read(int fd, BtrfsChunkTree *t) {
        btrfs_ioctl_search_args args = search_object_items(kChunkTreeObjectid, kFirstFreeObjectid, kChunkItemKey);
        return btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                if (h.type != kChunkItemKey)
                        return 0;
                if (!GREEDY_REALLOC(&t->chunks, t->n + 1))
                        return -ENOMEM;
                if (int r = btrfs_chunk_item_read(&h, body, &t->chunks[t->n]); r < 0)
                        return r;
                // Counted only after the item was read in full, so btrfs_chunk_tree_done() never
                // frees the stripes of a half-filled entry.
                t->n++;
                return 0;
        });
}

// Returns the chunk whose range holds the logical address, or null when the address falls between
// chunks or outside them. The pointer belongs to t.
const BtrfsChunk *chunk_find(const BtrfsChunkTree &t, uint64_t logical) {
        size_t lo = 0, hi = t.n;
        // Binary search over the half-open range from lo to hi. The length is compared with
        // logical - c.offset, which can't wrap once the first test has failed, whereas c.offset +
        // c.length could overflow.
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                const BtrfsChunk &c = t.chunks[mid];
                if (logical < c.offset)
                        hi = mid;
                else if (logical - c.offset >= c.length)
                        lo = mid + 1;
                else
                        return &c;
        }
        return nullptr;
}

} // namespace

// The stripe arrays are owned by the chunks, so they are freed before the array that points to
// them. Resetting both fields makes a second call harmless.
void btrfs_chunk_tree_done(BtrfsChunkTree *t) {
        for (size_t i = 0; i < t->n; i++)
                free(t->chunks[i].stripes);
        free(t->chunks);
        t->chunks = nullptr;
        t->n = 0;
}

// A chunk item: length, stripe length, type, stripe count, then its stripes. A chunk without stripes or
// with a stripe length of 0 can't be mapped and is refused rather than divided by.
int btrfs_chunk_item_read(const btrfs_ioctl_search_header *hp, const uint8_t *body, BtrfsChunk *ret) {
        const btrfs_ioctl_search_header &h = *hp;
        constexpr size_t stripes_at = 48, stripe_size = 32;
        // The stripes start at byte 48, so this check comes before the fixed fields are read and
        // keeps h.len - 48 from wrapping.
        if (h.len < stripes_at)
                return -EBADMSG;
        uint16_t n = unaligned_read_le16(body + 44);
        uint64_t stripe_len = unaligned_read_le64(body + 16);
        // The count stored in the item has to match its size: an item of 112 bytes has room for
        // (112 - 48) / 32 = 2 stripes, so a count of 3 is refused.
        if (n == 0 || stripe_len == 0 || (h.len - stripes_at) / stripe_size < n)
                return -EBADMSG;

        // On success the array passes to *ret, to be freed by btrfs_chunk_tree_done().
        BtrfsStripe *stripes = malloc_array<BtrfsStripe>(n);
        if (!stripes)
                return -ENOMEM;
        for (uint16_t i = 0; i < n; i++) {
                const uint8_t *s = body + stripes_at + i * stripe_size;
                stripes[i] = {unaligned_read_le64(s), unaligned_read_le64(s + 8)};
        }
        *ret = BtrfsChunk{h.offset, unaligned_read_le64(body), unaligned_read_le64(body + 24), stripe_len, n, stripes};
        return 0;
}

// Returns 1 when *ret was filled, and 0, with *ret untouched, when the item has another type or is
// too short.
int btrfs_root_item_read(const btrfs_ioctl_search_header *h, const uint8_t *body, BtrfsSubvolInfo *ret) {
        if (h->type != kRootItemKey || h->len < kRootItemMinLen)
                return 0;
        BtrfsSubvolInfo info = {};
        info.subvol_id = h->objectid;
        // Seconds and nanoseconds are joined into microseconds: 1000 s and 5000000 ns give 1000 *
        // 1000000 + 5000 = 1000005000.
        info.otime = unaligned_read_le64(body + kRootItemOtime) * USEC_PER_SEC +
                     unaligned_read_le32(body + kRootItemOtime + 8) / NSEC_PER_USEC;
        memcpy(info.uuid, body + kRootItemUuid, sizeof(info.uuid));
        memcpy(info.parent_uuid, body + kRootItemParentUuid, sizeof(info.parent_uuid));
        // The read-only bit of the stored root item is bit 0, unlike kSubvolReadOnly, which is the
        // value the flag ioctls use.
        info.read_only = unaligned_read_le64(body + kRootItemFlags) & 1;
        *ret = info;
        return 1;
}

// Returns the key type it has read, or 0 for an item it does not use. Only the two fields of that
// type are written, so the caller has to preset *q and can merge two items into it.
int btrfs_qgroup_item_read(const btrfs_ioctl_search_header *h, const uint8_t *body, BtrfsQuotaInfo *q) {
        if (h->type == kQgroupInfoKey) {
                if (h->len < 32)
                        return -EBADMSG;
                q->referenced = unaligned_read_le64(body + 8);
                q->exclusive = unaligned_read_le64(body + 24);
                return kQgroupInfoKey;
        }
        if (h->type == kQgroupLimitKey) {
                if (h->len < 24)
                        return -EBADMSG;
                uint64_t flags = unaligned_read_le64(body);
                // UINT64_MAX means "no limit". The stored number counts only while its flag is
                // set.
                q->referenced_max = flags & kQgroupLimitReferenced ? unaligned_read_le64(body + 8) : UINT64_MAX;
                q->exclusive_max = flags & kQgroupLimitExclusive ? unaligned_read_le64(body + 16) : UINT64_MAX;
                return kQgroupLimitKey;
        }
        return 0;
}

// The reverse of btrfs_qgroupid_split(): level 1 and id 257 give 2^48 + 257. An id of 2^48 or more
// would spill into the level bits and is refused.
int btrfs_qgroupid_make(uint64_t level, uint64_t id, uint64_t *ret) {
        assert_return(ret, -EINVAL);
        if (level > UINT16_MAX || id >= (UINT64_C(1) << kQgroupLevelShift))
                return -EINVAL;
        *ret = level << kQgroupLevelShift | id;
        return 0;
}

// O_NOFOLLOW makes the open fail when the last component is a symlink, so the id is never that of
// a link's target.
int btrfs_subvol_get_id(int fd, const char *subvol, uint64_t *ret) {
        assert_return(subvol, -EINVAL);
        OwnedFd sub{openat(fd, subvol, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
        if (!sub)
                return -errno;
        return btrfs_subvol_get_id_fd(sub.get(), ret);
}

// Returns 1 for read-only, 0 for writable, or a negative error. Only the top directory of a
// subvolume is accepted.
int btrfs_subvol_get_read_only_fd(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISDIR(st.st_mode) || st.st_ino != 256)
                return -EINVAL;
        uint64_t flags;
        if (ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) < 0)
                return -errno;
        return !!(flags & kSubvolReadOnly);
}

// Any directory inside the subvolume will do as path, because the id looked up is that of the
// subvolume holding it.
int btrfs_subvol_make_default(const char *path) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_DIRECTORY)};
        if (!fd)
                return -errno;
        uint64_t id;
        if (int r = btrfs_subvol_get_id_fd(fd.get(), &id); r < 0)
                return r;
        if (ioctl(fd.get(), BTRFS_IOC_DEFAULT_SUBVOL, &id) < 0)
                return -errno;
        return 0;
}

// Returns 0 when the root item was found and -ENODATA when there is none or only ones of the
// older, shorter format.
int btrfs_subvol_get_info_fd(int fd, uint64_t subvol_id, BtrfsSubvolInfo *ret) {
        assert_return(ret, -EINVAL);
        if (int r = subvol_id_or_own(fd, subvol_id, &subvol_id); r < 0)
                return r;

        btrfs_ioctl_search_args args = search_object_items(kRootTreeObjectid, subvol_id, kRootItemKey);

        bool found = false;
        int r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                if (h.objectid != subvol_id)
                        return 0;
                // A skipped item gives 0, so the search goes on to the next one. A filled *ret
                // gives 1, which ends it.
                int q = btrfs_root_item_read(&h, body, ret);
                found = q > 0;
                return q;
        });
        if (r < 0)
                return r;
        return found ? 0 : -ENODATA;
}

// The offset of a back-reference's key is the parent's id, so the item itself is not read. -ENXIO
// means that there is no parent, which btrfs_subvol_auto_qgroup_fd() and copy_quota_hierarchy() do
// not treat as an error.
int btrfs_subvol_get_parent(int fd, uint64_t subvol_id, uint64_t *ret) {
        assert_return(ret, -EINVAL);
        if (int r = subvol_id_or_own(fd, subvol_id, &subvol_id); r < 0)
                return r;

        btrfs_ioctl_search_args args = search_object_items(kRootTreeObjectid, subvol_id, kRootBackrefKey);

        bool found = false;
        int r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *) -> int {
                if (h.objectid != subvol_id || h.type != kRootBackrefKey)
                        return 0;
                *ret = h.offset;
                found = true;
                return 1;
        });
        if (r < 0)
                return r;
        return found ? 0 : -ENXIO;
}

int btrfs_forget_device(const char *path) {
        assert_return(path, -EINVAL);
        struct btrfs_ioctl_vol_args args = {};
        // A path that was cut short could name another device, so an overlong one is refused
        // before the copy.
        if (strlen(path) >= sizeof(args.name))
                return -E2BIG;
        strncpy(args.name, path, sizeof(args.name) - 1);

        // The request goes to the btrfs control node and not to a file system, so nothing has to
        // be mounted for it.
        OwnedFd control{open("/dev/btrfs-control", O_RDWR | O_CLOEXEC)};
        if (!control)
                return -errno;
        if (ioctl(control.get(), BTRFS_IOC_FORGET_DEV, &args) < 0)
                return -errno;
        return 0;
}

int btrfs_defrag_fd(int fd) {
        if (int r = fd_verify_regular(fd); r < 0)
                return r;
        if (ioctl(fd, BTRFS_IOC_DEFRAG, nullptr) < 0)
                return -errno;
        return 0;
}

int btrfs_defrag(const char *path) {
        assert_return(path, -EINVAL);
        // Opened for writing, because defragmenting rewrites the file's extents.
        OwnedFd fd{open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return btrfs_defrag_fd(fd.get());
}

// Maps the start of the file's first extent to a byte offset on the device: the extent item gives
// a logical address, the chunk tree tells which chunk holds it, and the stripe gives the physical
// place. *ret is written only when 0 is returned.
int btrfs_get_file_physical_offset_fd(int fd, uint64_t *ret) {
        assert_return(ret, -EINVAL);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISREG(st.st_mode) || !fd_is_btrfs(fd))
                return -ENOTTY;

        constexpr unsigned nocow = 0x800000, compressed = 0x4;
        unsigned attrs;
        if (int r = read_attr_fd(fd, &attrs); r < 0)
                return r;
        // With copy-on-write the data moves to a new place at the next write, so an offset would
        // not stay true. Compressed data does not lie on disk as the file's bytes.
        if (!(attrs & nocow) || (attrs & compressed)) {
                log_debug("Cannot get physical address for btrfs extent: CoW enabled");
                return -EINVAL;
        }

        uint64_t subvol_id;
        if (int r = btrfs_subvol_get_id_fd(fd, &subvol_id); r < 0)
                return r;

        // The guard frees the chunk array on every return below, also when chunk_tree_read() fails
        // halfway.
        BtrfsChunkTree chunks;
        BtrfsChunkTreeGuard chunks_done{&chunks};
        if (int r = chunk_tree_read(fd, &chunks); r < 0)
                return r;

        // Extent items are ordered by file offset and the callback stops at the first that
        // matches, so the one with the lowest offset is used.
        btrfs_ioctl_search_args args = search_object_items(subvol_id, st.st_ino, kExtentDataKey);

        // Stays in place when the file has no extent item. The callback stores its own verdict
        // here, because the search turns a positive stop into 0.
        int result = -ENODATA;
        int r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                if (h.objectid != st.st_ino || h.type != kExtentDataKey)
                        return 0;
                // Up to the disk byte number; the fields after it are not needed.
                if (h.len < 29)
                        return -EBADMSG;
                // Types 1 and 2 have a disk address at byte 21. Any other type, such as data
                // stored inside the item, has none.
                uint8_t type = body[20];
                if (type != 1 && type != 2) {
                        log_debug("Cannot get physical address for btrfs extent: invalid type %u", type);
                        result = -EINVAL;
                        return 1;
                }
                // These bytes say whether the data is stored encoded. Anything but 0 means that
                // the disk bytes differ from the file's.
                if (body[16] != 0 || body[17] != 0 || unaligned_read_le16(body + 18) != 0) {
                        log_debug("Cannot get physical address for btrfs extent: has incompatible property");
                        result = -EINVAL;
                        return 1;
                }
                uint64_t logical = unaligned_read_le64(body + 21);
                // A logical address of 0 marks a hole, which has no place on disk.
                if (logical == 0) {
                        log_debug("Cannot get physical address for btrfs extent: failed to get logical offset");
                        result = -EINVAL;
                        return 1;
                }
                const BtrfsChunk *c = chunk_find(chunks, logical);
                if (!c) {
                        log_debug("Cannot get physical address for btrfs extent: no matching chunk found");
                        result = -EINVAL;
                        return 1;
                }
                if (c->type & 0x7f8) {
                        log_debug("Cannot get physical address for btrfs extent: unsupported profile");
                        result = -EINVAL;
                        return 1;
                }
                // d is the distance into the chunk and nr the stripe unit it falls in. With d =
                // 200000, units of 65536 and one stripe, nr is 3 and the remainder 3392, so the
                // result is 3392 + 3 * 65536 = 200000 plus the stripe's offset. With more stripes
                // the units take turns between them.
                uint64_t d = logical - c->offset, nr = d / c->stripe_len;
                *ret = d % c->stripe_len + nr / c->n_stripes * c->stripe_len + c->stripes[nr % c->n_stripes].offset;
                result = 0;
                return 1;
        });
        if (r < 0)
                return r;
        return result;
}

int btrfs_quota_enable_fd(int fd, bool enable) {
        btrfs_ioctl_quota_ctl_args args = {};
        args.cmd = enable ? BTRFS_QUOTA_CTL_ENABLE : BTRFS_QUOTA_CTL_DISABLE;
        if (ioctl(fd, BTRFS_IOC_QUOTA_CTL, &args) < 0)
                return -errno;
        return 0;
}

int btrfs_quota_enable(const char *path, bool enable) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return btrfs_quota_enable_fd(fd.get(), enable);
}

// Returns 1 while a rescan runs, 0 when none does, or a negative error. It does not wait.
int btrfs_quota_scan_ongoing(int fd) {
        btrfs_ioctl_quota_rescan_args args = {};
        if (ioctl(fd, BTRFS_IOC_QUOTA_RESCAN_STATUS, &args) < 0)
                return -errno;
        return args.flags != 0;
}

int btrfs_qgroup_create(int fd, uint64_t qgroupid) {
        return qgroup_create_or_destroy(fd, true, qgroupid);
}

int btrfs_qgroup_assign(int fd, uint64_t child, uint64_t parent) {
        return qgroup_assign_or_unassign(fd, true, child, parent);
}

// A qgroupid of 0 stands for the group of the subvolume that fd lies in.
int btrfs_qgroup_set_limit_fd(int fd, uint64_t qgroupid, uint64_t referenced_max) {
        if (int r = subvol_id_or_own(fd, qgroupid, &qgroupid); r < 0)
                return r;
        btrfs_ioctl_qgroup_limit_args args = {};
        args.qgroupid = qgroupid;
        // Only the referenced limit is flagged as given; the exclusive one is not part of the
        // request.
        args.lim.flags = kQgroupLimitReferenced;
        args.lim.max_rfer = referenced_max;
        int r = btrfs_ioctl_busy_retry(fd, BTRFS_IOC_QGROUP_LIMIT, &args);
        return r < 0 ? r : 0;
}

int btrfs_qgroup_set_limit(const char *path, uint64_t qgroupid, uint64_t referenced_max) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return btrfs_qgroup_set_limit_fd(fd.get(), qgroupid, referenced_max);
}

// Fills *ret from the group's usage item and its limit item. One of the two is enough: the fields
// of the other stay at UINT64_MAX. With neither, the result is -ENODATA.
int btrfs_qgroup_get_quota_fd(int fd, uint64_t qgroupid, BtrfsQuotaInfo *ret) {
        assert_return(ret, -EINVAL);
        if (int r = subvol_id_or_own(fd, qgroupid, &qgroupid); r < 0)
                return r;

        btrfs_ioctl_search_args args = {};
        args.key.tree_id = kQuotaTreeObjectid;
        args.key.min_type = 240; // the status item
        args.key.max_type = kQgroupLimitKey;
        // The items of a group have object id 0 and the group's id as offset. As whole keys are
        // compared, the range from type 240 to the limit type also returns other groups' items,
        // which the callback drops.
        args.key.min_offset = args.key.max_offset = qgroupid;

        BtrfsQuotaInfo q = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
        bool found_info = false, found_limit = false;
        int r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                if (h.objectid != 0 || h.offset != qgroupid)
                        return 0;
                int k = btrfs_qgroup_item_read(&h, body, &q);
                if (k < 0)
                        return k;
                found_info = found_info || k == kQgroupInfoKey;
                found_limit = found_limit || k == kQgroupLimitKey;
                // Ends the search as soon as both items were seen. Until then the result is 0 and
                // the search goes on.
                return found_info && found_limit;
        });
        if (r < 0 && r != -ENOENT) // no quota tree: quotas were never enabled
                return r;
        if (!found_info && !found_limit)
                return -ENODATA;
        *ret = q;
        return 0;
}

int btrfs_qgroup_get_quota(const char *path, uint64_t qgroupid, BtrfsQuotaInfo *ret) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return btrfs_qgroup_get_quota_fd(fd.get(), qgroupid, ret);
}

// Returns 1 when limits were copied and 0 when the old group has none or there is no quota tree.
int btrfs_qgroup_copy_limits(int fd, uint64_t old_qgroupid, uint64_t new_qgroupid) {
        if (!fd_is_btrfs(fd))
                return -ENOTTY;

        btrfs_ioctl_search_args args = {};
        args.key.tree_id = kQuotaTreeObjectid;
        args.key.min_type = args.key.max_type = kQgroupLimitKey;
        args.key.min_offset = args.key.max_offset = old_qgroupid;

        int result = 0;
        int r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                if (h.objectid != 0 || h.type != kQgroupLimitKey || h.offset != old_qgroupid)
                        return 0;
                // The item is five 64-bit numbers, all of which are read below.
                if (h.len < 40)
                        return -EBADMSG;
                btrfs_ioctl_qgroup_limit_args limit = {};
                limit.qgroupid = new_qgroupid;
                // Only the low four flag bits are carried over to the new group.
                limit.lim.flags = unaligned_read_le64(body) & 0xf;
                limit.lim.max_rfer = unaligned_read_le64(body + 8);
                limit.lim.max_excl = unaligned_read_le64(body + 16);
                limit.lim.rsv_rfer = unaligned_read_le64(body + 24);
                limit.lim.rsv_excl = unaligned_read_le64(body + 32);
                // The request has a record of its own, so the search buffer that `body` points
                // into stays intact.
                int q = btrfs_ioctl_busy_retry(fd, BTRFS_IOC_QGROUP_LIMIT, &limit);
                if (q < 0)
                        return q;
                result = 1;
                return 1;
        });
        if (r < 0 && r != -ENOENT)
                return r;
        return result;
}

// Finds the group that accounts for a subvolume and what is nested in it: a parent group with the
// same id. Returns 1 with that group, or 0 with the subvolume's own level 0 group when there is
// none.
int btrfs_subvol_find_subtree_qgroup(int fd, uint64_t subvol_id, uint64_t *ret) {
        assert_return(ret, -EINVAL);
        if (subvol_id == 0) {
                if (int r = btrfs_subvol_get_id_fd(fd, &subvol_id); r < 0)
                        return r;
        }
        uint16_t level;
        (void) btrfs_qgroupid_split(subvol_id, &level, nullptr);
        // An id with level bits set is a group and not a subvolume, so it is refused.
        if (level != 0)
                return -EINVAL;

        Owned<uint64_t, free> parents;
        int n = btrfs_qgroup_find_parents(fd, subvol_id, parents.put());
        if (n < 0)
                return n;

        uint64_t best = 0;
        uint16_t best_level = 0;
        for (int i = 0; i < n; i++) {
                uint16_t l;
                uint64_t id;
                (void) btrfs_qgroupid_split(parents.get()[i], &l, &id);
                // The lowest level wins: of 1/257 and 3/257 the first is taken. Groups with
                // another id belong to other subvolumes and are ignored.
                if (id != subvol_id || (best != 0 && l >= best_level))
                        continue;
                best = parents.get()[i];
                best_level = l;
        }
        if (best == 0) {
                *ret = subvol_id;
                return 0;
        }
        *ret = best;
        return 1;
}

// Reads the subtree group if there is one and falls back to the subvolume's own group, since the
// lookup yields a usable id in both cases.
int btrfs_subvol_get_subtree_quota_fd(int fd, uint64_t subvol_id, BtrfsQuotaInfo *ret) {
        uint64_t qgroupid;
        if (int r = btrfs_subvol_find_subtree_qgroup(fd, subvol_id, &qgroupid); r < 0)
                return r;
        return btrfs_qgroup_get_quota_fd(fd, qgroupid, ret);
}

int btrfs_subvol_get_subtree_quota(const char *path, uint64_t subvol_id, BtrfsQuotaInfo *ret) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return btrfs_subvol_get_subtree_quota_fd(fd.get(), subvol_id, ret);
}

int btrfs_subvol_set_subtree_quota_limit_fd(int fd, uint64_t subvol_id, uint64_t referenced_max) {
        uint64_t qgroupid;
        if (int r = btrfs_subvol_find_subtree_qgroup(fd, subvol_id, &qgroupid); r < 0)
                return r;
        return btrfs_qgroup_set_limit_fd(fd, qgroupid, referenced_max);
}

int btrfs_subvol_set_subtree_quota_limit(const char *path, uint64_t subvol_id, uint64_t referenced_max) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return btrfs_subvol_set_subtree_quota_limit_fd(fd.get(), subvol_id, referenced_max);
}

// Places a subvolume in the quota hierarchy of its parent. Without insert_intermediary it joins
// the groups its parent is in. With it, a new group is put between those and the subvolume.
// Returns 1 when something was changed and 0 when not.
int btrfs_subvol_auto_qgroup_fd(int fd, uint64_t subvol_id, bool insert_intermediary) {
        OwnedFd reopened;
        fd = fd_reopen_condition(fd, O_RDONLY | O_CLOEXEC, O_PATH, reopened.put());
        if (fd < 0)
                return fd;

        if (subvol_id == 0) {
                int r = btrfs_is_subvol_at(fd, nullptr);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENOTTY;
                if (r = btrfs_subvol_get_id_fd(fd, &subvol_id); r < 0)
                        return r;
        }

        Owned<uint64_t, free> own, parent_groups;
        int n = btrfs_qgroup_find_parents(fd, subvol_id, own.put());
        if (n < 0)
                return n;
        // Being in a group already means that there is nothing to do, so repeated calls change
        // nothing.
        if (n > 0) // set up already
                return 0;

        uint64_t parent_subvol;
        int n_parents = 0;
        // A subvolume without a parent has no groups to inherit, which is no error.
        if (int r = btrfs_subvol_get_parent(fd, subvol_id, &parent_subvol); r == -ENXIO)
                n_parents = 0;
        else if (r < 0)
                return r;
        else if (n_parents = btrfs_qgroup_find_parents(fd, parent_subvol, parent_groups.put()); n_parents < 0)
                return n_parents;
        const uint64_t *p = parent_groups.get();

        bool changed = false;
        if (!insert_intermediary) {
                for (int i = 0; i < n_parents; i++) {
                        int r = btrfs_qgroup_assign(fd, subvol_id, p[i]);
                        // -EEXIST means that the link was there already, so it counts neither as
                        // failure nor as change.
                        if (r < 0 && r != -EEXIST)
                                return r;
                        if (r >= 0)
                                changed = true;
                }
                return changed;
        }

        // One above the highest level used here, so without parent groups the new group gets level
        // 255. With parent groups at levels 3 and 5 it gets level 2, below both of them.
        unsigned lowest = 256;
        for (int i = 0; i < n_parents; i++) {
                uint16_t l;
                (void) btrfs_qgroupid_split(p[i], &l, nullptr);
                lowest = std::min(lowest, static_cast<unsigned>(l));
        }
        // The new group needs a level between 0, which is the subvolume's own, and its lowest
        // parent. With a parent at level 1 there is none left.
        if (lowest <= 1)
                return -EBUSY;

        uint64_t group;
        if (int r = btrfs_qgroupid_make(lowest - 1, subvol_id, &group); r < 0)
                return r;
        int r = btrfs_qgroup_create(fd, group);
        if (r < 0 && r != -EEXIST)
                return r;
        // Remembers whether the group is new, so that a failure below destroys only a group made
        // by this call and not one that existed before.
        bool created = r >= 0;
        changed = created;

        auto assign = [&](uint64_t child, uint64_t parent) -> int {
                int q = btrfs_qgroup_assign(fd, child, parent);
                if (q < 0 && q != -EEXIST) {
                        if (created)
                                (void) btrfs_qgroup_destroy_recursive(fd, group);
                        return q;
                }
                if (q >= 0)
                        changed = true;
                return 0;
        };
        // The group is linked to its parents first and takes in the subvolume last, so the
        // subvolume joins only once the upper links are in place.
        for (int i = 0; i < n_parents; i++)
                if (r = assign(group, p[i]); r < 0)
                        return r;
        if (r = assign(subvol_id, group); r < 0)
                return r;
        return changed;
}

int btrfs_subvol_auto_qgroup(const char *path, uint64_t subvol_id, bool insert_intermediary) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_DIRECTORY)};
        if (!fd)
                return -errno;
        return btrfs_subvol_auto_qgroup_fd(fd.get(), subvol_id, insert_intermediary);
}

// Copies the limits of the level 0 groups first, then those of the subtree groups if both
// subvolumes have one. Returns 0 when either has no subtree group.
int copy_subtree_quota_limits(int fd, uint64_t old_subvol_id, uint64_t new_subvol_id) {
        int r = btrfs_qgroup_copy_limits(fd, old_subvol_id, new_subvol_id);
        if (r < 0)
                return r;
        uint64_t old_group, new_group;
        int a = btrfs_subvol_find_subtree_qgroup(fd, old_subvol_id, &old_group);
        // 0 means that the lookup fell back to the subvolume's own group, whose limits were copied
        // just above.
        if (a <= 0)
                return a;
        int b = btrfs_subvol_find_subtree_qgroup(fd, new_subvol_id, &new_group);
        if (b <= 0)
                return b;
        return btrfs_qgroup_copy_limits(fd, old_group, new_group);
}

namespace {

// The quota layout of a snapshot follows its source's: a group of its own when the source has one, else the
// groups the source shares with its parent subvolume.
int copy_quota_hierarchy(int fd, uint64_t old_subvol_id, uint64_t new_subvol_id) {
        Owned<uint64_t, free> groups, parent_groups;
        int n = btrfs_qgroup_find_parents(fd, old_subvol_id, groups.put());
        // A source that is in no group leaves nothing to reproduce.
        if (n <= 0)
                return n;

        uint64_t parent_subvol;
        int n_parent = 0;
        if (int r = btrfs_subvol_get_parent(fd, old_subvol_id, &parent_subvol); r >= 0) {
                n_parent = btrfs_qgroup_find_parents(fd, parent_subvol, parent_groups.put());
                if (n_parent < 0)
                        return n_parent;
        } else if (r != -ENXIO)
                return r;

        std::span<const uint64_t> own{groups.get(), static_cast<size_t>(n)},
                inherited{parent_groups.get(), static_cast<size_t>(n_parent)};
        // A group with the source's own id marks a source that has a subtree group, so the
        // snapshot gets one under its own id as well.
        bool has_own = std::ranges::any_of(own, [&](uint64_t g) {
                uint64_t id;
                (void) btrfs_qgroupid_split(g, nullptr, &id);
                return id == old_subvol_id;
        });
        if (has_own)
                return btrfs_subvol_auto_qgroup_fd(fd, new_subvol_id, true);
        // One group in common with the parent subvolume is enough to let the snapshot join the
        // groups of its own parent.
        bool shares = std::ranges::any_of(own, [&](uint64_t g) { return std::ranges::count(inherited, g) > 0; });
        if (shares)
                return btrfs_subvol_auto_qgroup_fd(fd, new_subvol_id, false);
        return 0;
}

constexpr int kSnapshotOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_DIRECTORY;

// Opens dir_fd/name and locks it exclusively; it must be the subvolume just made (when subvolume is set).
int open_locked_snapshot(int dir_fd, const char *name, bool subvolume) {
        int r = xopenat_lock_full(dir_fd, name, kSnapshotOpenFlags, static_cast<XOpenFlags>(0), 0, LOCK_TYPE_BSD,
                                  LOCK_EX);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        // An entry that is not a subvolume can't be the snapshot just made, so something else took
        // its name, which is reported as -EEXIST.
        if (subvolume) {
                if (r = btrfs_is_subvol_at(fd.get(), nullptr); r < 0)
                        return r;
                if (r == 0)
                        return -EEXIST;
        }
        return fd.release();
}

// Snapshots the subvolume old_fd (old_subvol_id 0: not yet known) as new_fd/name, nested subvolumes too
// when asked. Returns 0, or with BTRFS_SNAPSHOT_LOCK_BSD the locked snapshot; what was made so far stays
// on failure.
int subvol_snapshot_children(int old_fd, int new_fd, const char *name, uint64_t old_subvol_id,
                             SubvolSnapshotFlags flags) {
        // The kernel takes the source as a descriptor and the target as a name in new_fd. The
        // snapshot is made read-only by the same call, so it is never writable for a moment.
        struct btrfs_ioctl_vol_args_v2 args = {};
        if (strlen(name) >= sizeof(args.name))
                return -E2BIG;
        args.fd = old_fd;
        if (flags & BTRFS_SNAPSHOT_READ_ONLY)
                args.flags = BTRFS_SUBVOL_RDONLY;
        strncpy(args.name, name, sizeof(args.name) - 1);
        if (ioctl(new_fd, BTRFS_IOC_SNAP_CREATE_V2, &args) < 0)
                return -errno;

        // Holds the lock when one was asked for. Otherwise it stays empty and is opened later only
        // if the read-only flag has to be switched.
        OwnedFd subvol_fd;
        if (flags & BTRFS_SNAPSHOT_LOCK_BSD) {
                int r = open_locked_snapshot(new_fd, name, true);
                if (r < 0)
                        return r;
                subvol_fd.reset(r);
        }
        // release() hands the descriptor, and with it the lock, to the caller. On error returns
        // the descriptor is closed instead, which drops the lock.
        auto result = [&] { return (flags & BTRFS_SNAPSHOT_LOCK_BSD) ? subvol_fd.release() : 0; };
        if (!(flags & (BTRFS_SNAPSHOT_RECURSIVE | BTRFS_SNAPSHOT_QUOTA)))
                return result();

        // Both ids are needed below, for the quota groups and for the search for children, so a
        // plain snapshot leaves before these lookups.
        uint64_t new_subvol_id;
        if (old_subvol_id == 0)
                if (int r = btrfs_subvol_get_id_fd(old_fd, &old_subvol_id); r < 0)
                        return r;
        if (int r = btrfs_subvol_get_id(new_fd, name, &new_subvol_id); r < 0)
                return r;

        if (flags & BTRFS_SNAPSHOT_QUOTA) {
                (void) copy_quota_hierarchy(new_fd, old_subvol_id, new_subvol_id);
                // With recursion the limits are copied only at the end, after the children are in
                // place.
                if (!(flags & BTRFS_SNAPSHOT_RECURSIVE)) {
                        (void) copy_subtree_quota_limits(new_fd, old_subvol_id, new_subvol_id);
                        return result();
                }
        }

        btrfs_ioctl_search_args search = search_subvol_children(old_subvol_id);
        int r = btrfs_tree_search(old_fd, search, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                if (h.type != kRootBackrefKey || h.offset != old_subvol_id)
                        return 0;
                // Such a snapshot shows up as a child of its source, and following it would copy
                // the copy.
                if (h.objectid == new_subvol_id) // a snapshot made into its own source
                        return 0;

                OwnedStr child, dir;
                if (int q = btrfs_root_backref_read(&h, body, child.put()); q < 0)
                        return q;
                if (int q = btrfs_ino_lookup(old_fd, old_subvol_id, unaligned_read_le64(body), dir.put()); q < 0)
                        return q;

                // The child is opened below the source by its full path, while in the snapshot
                // only its directory is opened, because the entry itself is replaced.
                OwnedStr child_path{path_join(dir.get(), child.get())}, new_dir_path{path_join(name, dir.get())};
                if (!child_path || !new_dir_path)
                        return -ENOMEM;
                OwnedFd child_fd{openat(old_fd, child_path.get(), kSnapshotOpenFlags)};
                if (!child_fd)
                        return -errno;
                OwnedFd new_dir_fd{openat(new_fd, new_dir_path.get(), kSnapshotOpenFlags)};
                if (!new_dir_fd)
                        return -errno;

                if (flags & BTRFS_SNAPSHOT_READ_ONLY) {
                        // Opened only when the first child needs it, and kept for the children
                        // after it.
                        if (!subvol_fd) {
                                subvol_fd.reset(openat(new_fd, name, kSnapshotOpenFlags));
                                if (!subvol_fd)
                                        return -errno;
                        }
                        // Nothing can be placed into a read-only snapshot, so it is made writable
                        // for the time the child is put in.
                        if (int q = btrfs_subvol_set_read_only_at(subvol_fd.get(), nullptr, false); q < 0)
                                return q;
                }

                // The snapshot holds an empty directory where the nested subvolume was.
                int q = unlinkat(new_dir_fd.get(), child.get(), AT_REMOVEDIR) < 0 ? -errno : 0;
                // The child's id is passed on, which saves a lookup. The fallback and lock flags
                // are dropped: the child is known to be a subvolume, and only the outermost
                // snapshot is returned locked.
                if (q >= 0)
                        q = subvol_snapshot_children(child_fd.get(), new_dir_fd.get(), child.get(), h.objectid,
                                                     flags & ~(BTRFS_SNAPSHOT_FALLBACK_COPY | BTRFS_SNAPSHOT_LOCK_BSD));
                // The flag is set again after a failure too, so that the snapshot does not stay
                // writable. An earlier error takes precedence over one from here.
                if (flags & BTRFS_SNAPSHOT_READ_ONLY) {
                        int k = btrfs_subvol_set_read_only_at(subvol_fd.get(), nullptr, true);
                        if (q >= 0)
                                q = k;
                }
                return q < 0 ? q : 0;
        });
        if (r < 0)
                return r;

        if (flags & BTRFS_SNAPSHOT_QUOTA)
                (void) copy_subtree_quota_limits(new_fd, old_subvol_id, new_subvol_id);
        return result();
}

} // namespace

// Snapshots a subvolume in the kernel. For an ordinary directory, and only with
// BTRFS_SNAPSHOT_FALLBACK_COPY, it makes a new subvolume and copies the tree into it. Returns 0,
// or the locked descriptor with BTRFS_SNAPSHOT_LOCK_BSD.
int btrfs_subvol_snapshot_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, SubvolSnapshotFlags flags,
                                  copy_progress_path_t progress_path, copy_progress_bytes_t progress_bytes,
                                  void *userdata) {
        int r = xopenat(dir_fdf, from, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_DIRECTORY);
        if (r < 0)
                return r;
        OwnedFd old_fd{r};

        OwnedStr name;
        r = chase_and_openat(dir_fdt, to, CHASE_PARENT | CHASE_EXTRACT_FILENAME, O_CLOEXEC, name.put());
        if (r < 0)
                return r;
        OwnedFd new_fd{r};
        if (r = btrfs_validate_subvolume_name(name.get()); r < 0)
                return r;

        if (r = btrfs_is_subvol_at(old_fd.get(), nullptr); r < 0)
                return r;
        if (r > 0)
                return subvol_snapshot_children(old_fd.get(), new_fd.get(), name.get(), 0, flags);

        if (!(flags & BTRFS_SNAPSHOT_FALLBACK_COPY))
                return -EISDIR;

        // Records that the target became a plain directory, which has no subvolume flags. The lock
        // check and the read-only step below depend on it.
        bool plain = false;
        r = btrfs_subvol_make(new_fd.get(), name.get());
        if (r < 0) {
                if (!ERRNO_IS_NOT_SUPPORTED(r) || !(flags & BTRFS_SNAPSHOT_FALLBACK_DIRECTORY))
                        return r;
                // Reached only when the target's file system can't make subvolumes and the caller
                // accepts a directory.
                if (mkdirat(new_fd.get(), name.get(), 0755) < 0)
                        return -errno;
                plain = true;
        }

        // From here on a failure takes what was made away again, so that no half copy is left.
        ScopeGuard undo{
                [&] { (void) rm_rf_at(new_fd.get(), name.get(), RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME); }};

        // Taken before copying begins, so that others who honour the lock stay away from the
        // unfinished tree. Declared after `undo`, it is closed before the removal runs.
        OwnedFd locked;
        if (flags & BTRFS_SNAPSHOT_LOCK_BSD) {
                if (r = open_locked_snapshot(new_fd.get(), name.get(), !plain); r < 0)
                        return r;
                locked.reset(r);
        }

        // COPY_MERGE_EMPTY is needed because the target directory exists by now. COPY_REFLINK lets
        // the copy share data blocks where the file system can.
        CopyFlags copy_flags = COPY_REFLINK | COPY_SAME_MOUNT | COPY_MERGE_EMPTY | COPY_HARDLINKS | COPY_ALL_XATTRS;
        if (flags & BTRFS_SNAPSHOT_SIGINT)
                copy_flags |= COPY_SIGINT;
        if (flags & BTRFS_SNAPSHOT_SIGTERM)
                copy_flags |= COPY_SIGTERM;
        r = copy_directory_at_full(old_fd.get(), nullptr, new_fd.get(), name.get(), copy_flags, progress_path,
                                   progress_bytes, userdata);
        if (r < 0)
                return r;

        // Comes after the copy, since nothing could be written into a read-only target. A plain
        // directory can only get the immutable attribute, and a failure to set that is ignored.
        if (flags & BTRFS_SNAPSHOT_READ_ONLY) {
                if (!plain) {
                        if (r = btrfs_subvol_set_read_only_at(new_fd.get(), name.get(), true); r < 0)
                                return r;
                } else if (flags & BTRFS_SNAPSHOT_FALLBACK_IMMUTABLE)
                        (void) chattr_full(new_fd.get(), name.get(), FS_IMMUTABLE_FL, FS_IMMUTABLE_FL, nullptr, nullptr,
                                           static_cast<ChattrFlags>(0));
        }

        // Last step that matters for cleanup: before it each error return removes the target,
        // after it the target stays.
        undo.disarm();
        return (flags & BTRFS_SNAPSHOT_LOCK_BSD) ? locked.release() : 0;
}
