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

// The request record: a descriptor field, then the NUL-terminated name.
static_assert(sizeof(btrfs_ioctl_vol_args) == 8 + 4088 && offsetof(btrfs_ioctl_vol_args, name) == 8);
// The tree search request: a 104-byte key range, then the 3992-byte result buffer of 32-byte headers
// each followed by its item.
static_assert(sizeof(btrfs_ioctl_search_key) == 104 && sizeof(btrfs_ioctl_search_args) == 4096);
static_assert(sizeof(btrfs_ioctl_search_header) == 32);
static_assert(sizeof(btrfs_ioctl_ino_lookup_args) == 16 + 4080);

namespace {

constexpr uint64_t kRootTreeObjectid = 1;
constexpr uint32_t kRootBackrefKey = 144;
constexpr uint64_t kFirstFreeObjectid = 256;
constexpr uint64_t kLastFreeObjectid = UINT64_MAX - 255; // 2^64 - 256
constexpr uint64_t kSubvolReadOnly = 2;                  // BTRFS_SUBVOL_RDONLY

bool fd_is_btrfs(int fd) {
        struct statfs s;
        return fstatfs(fd, &s) >= 0 && is_fs_type(&s, BTRFS_SUPER_MAGIC);
}

// One step through the records of one tree search call: 1 with the header and item, 0 after the
// returned count, -EBADMSG for a record that runs past the buffer.
struct BtrfsIterator {
        const btrfs_ioctl_search_args *args;
        size_t offset = 0;
        uint32_t index = 0;
};

int btrfs_iterate(BtrfsIterator &it, const btrfs_ioctl_search_header **ret_header, const uint8_t **ret_body) {
        constexpr size_t buf_size = sizeof(it.args->buf);
        if (it.index >= it.args->key.nr_items)
                return 0;
        if (it.offset > buf_size - sizeof(btrfs_ioctl_search_header))
                return -EBADMSG;

        btrfs_ioctl_search_header h;
        memcpy(&h, reinterpret_cast<const uint8_t *>(it.args->buf) + it.offset, sizeof(h));
        if (h.len > buf_size - it.offset - sizeof(h))
                return -EBADMSG;

        *ret_header = reinterpret_cast<const btrfs_ioctl_search_header *>(
                reinterpret_cast<const uint8_t *>(it.args->buf) + it.offset);
        *ret_body = reinterpret_cast<const uint8_t *>(it.args->buf) + it.offset + sizeof(h);
        it.offset += sizeof(h) + h.len;
        it.index++;
        return 1;
}

bool search_key_done(const btrfs_ioctl_search_key &k) {
        if (k.min_objectid != k.max_objectid)
                return k.min_objectid > k.max_objectid;
        if (k.min_type != k.max_type)
                return k.min_type > k.max_type;
        return k.min_offset > k.max_offset;
}

// Moves the minimum key past the last record seen. false when there is nothing beyond it.
bool search_key_advance(btrfs_ioctl_search_key &k) {
        if (k.min_offset < UINT64_MAX) {
                k.min_offset++;
                return true;
        }
        if (k.min_type < 255) {
                k.min_type++;
                k.min_offset = 0;
                return true;
        }
        if (k.min_objectid < UINT64_MAX) {
                k.min_objectid++;
                k.min_type = 0;
                k.min_offset = 0;
                return true;
        }
        return false;
}

// The tree search loop over args->key's range; fn(header, item) returns <0 to stop with that error.
template <class F>
int btrfs_tree_search(int fd, btrfs_ioctl_search_args &args, F &&fn) {
        args.key.min_transid = 0;
        args.key.max_transid = UINT64_MAX;

        while (!search_key_done(args.key)) {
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
                        btrfs_ioctl_search_header hdr;
                        memcpy(&hdr, h, sizeof(hdr));
                        args.key.min_objectid = hdr.objectid;
                        args.key.min_type = hdr.type;
                        args.key.min_offset = hdr.offset;
                        if (int q = fn(hdr, body); q < 0)
                                return q;
                }
                if (r < 0)
                        return r;
                if (!search_key_advance(args.key))
                        break;
        }
        return 0;
}

// The directory holding objectid inside subvolume tree_id, relative to its top ("" for the top).
int btrfs_ino_lookup(int fd, uint64_t tree_id, uint64_t objectid, char **ret) {
        btrfs_ioctl_ino_lookup_args args = {};
        args.treeid = tree_id;
        args.objectid = objectid;
        if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) < 0)
                return -errno;
        args.name[sizeof(args.name) - 1] = 0;
        char *s = strdup(args.name);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int btrfs_snap_destroy(int parent_fd, const char *name) {
        struct btrfs_ioctl_vol_args args = {};
        strncpy(args.name, name, sizeof(args.name) - 1);
        if (ioctl(parent_fd, BTRFS_IOC_SNAP_DESTROY, &args) < 0)
                return -errno;
        return 0;
}

constexpr uint64_t kQuotaTreeObjectid = 8;
constexpr uint32_t kQgroupRelationKey = 246;
constexpr int kBusyTries = 11;

// The kernel refuses quota changes while a rescan runs: wait for it and try again, a bounded number of times.
template <class Args>
int ioctl_busy_retry(int fd, unsigned long request, Args *args) {
        for (int i = 0; i < kBusyTries; i++) {
                int r = ioctl(fd, request, args);
                if (r >= 0)
                        return r;
                if (errno != EBUSY)
                        return -errno;
                (void) btrfs_quota_scan_wait(fd);
        }
        return -EBUSY;
}

int qgroup_create_or_destroy(int fd, bool create, uint64_t qgroupid) {
        btrfs_ioctl_qgroup_create_args args = {};
        args.create = create;
        args.qgroupid = qgroupid;
        int r = ioctl_busy_retry(fd, BTRFS_IOC_QGROUP_CREATE, &args);
        if (IN_SET(r, -EINVAL, -ENOTCONN)) // quotas are off
                return -ENOTCONN;
        return r < 0 ? r : 0;
}

int qgroup_assign_or_unassign(int fd, bool assign, uint64_t child, uint64_t parent) {
        btrfs_ioctl_qgroup_assign_args args = {};
        args.assign = assign;
        args.src = child;
        args.dst = parent;
        int r = ioctl_busy_retry(fd, BTRFS_IOC_QGROUP_ASSIGN, &args);
        if (r < 0)
                return r;
        if (r > 0) { // the accounting is inconsistent now
                (void) btrfs_quota_scan_start(fd);
                return 1;
        }
        return 0;
}

// Removes subvolume `name` in the directory fd (subvol_id 0: not yet known), nested ones first when
// asked.
int subvol_remove_children(int fd, const char *name, uint64_t subvol_id, SubvolRemoveFlags flags) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISDIR(st.st_mode))
                return -EINVAL;

        OwnedFd subvol_fd{openat(fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_DIRECTORY)};
        if (!subvol_fd)
                return -errno;
        int r = btrfs_is_subvol_at(subvol_fd.get(), nullptr);
        if (r < 0)
                return r;
        if (r == 0)
                return -ENOTTY;
        if (subvol_id == 0)
                if (r = btrfs_subvol_get_id_fd(subvol_fd.get(), &subvol_id); r < 0)
                        return r;

        r = btrfs_snap_destroy(fd, name);
        if (r < 0 && (r != -ENOTEMPTY || !(flags & BTRFS_REMOVE_RECURSIVE)))
                return r;
        if (r >= 0) {
                (void) btrfs_qgroup_destroy_recursive(fd, subvol_id);
                return 0;
        }

        // Nested subvolumes keep it busy: each child's back-reference names it and its directory.
        btrfs_ioctl_search_args args = {};
        args.key.tree_id = kRootTreeObjectid;
        args.key.min_objectid = kFirstFreeObjectid;
        args.key.max_objectid = kLastFreeObjectid;
        args.key.min_type = args.key.max_type = kRootBackrefKey;
        args.key.min_offset = args.key.max_offset = subvol_id;

        bool made_writable = false;
        r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *body) -> int {
                if (h.type != kRootBackrefKey || h.offset != subvol_id)
                        return 0;
                if (h.len < 18)
                        return -EBADMSG;
                uint16_t name_len = unaligned_read_le16(body + 16);
                if (name_len > h.len - 18)
                        return -EBADMSG;
                OwnedStr child{strndup(reinterpret_cast<const char *>(body + 18), name_len)};
                if (!child)
                        return -ENOMEM;

                OwnedStr dir;
                if (int q = btrfs_ino_lookup(fd, subvol_id, unaligned_read_le64(body), dir.put()); q < 0)
                        return q;

                if (!made_writable) {
                        if (int q = btrfs_subvol_set_read_only_at(subvol_fd.get(), nullptr, false); q < 0)
                                return q;
                        made_writable = true;
                }

                OwnedFd child_parent{openat(subvol_fd.get(), isempty(dir.get()) ? "." : dir.get(),
                                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_DIRECTORY)};
                if (!child_parent)
                        return -errno;
                return subvol_remove_children(child_parent.get(), child.get(), h.objectid, flags);
        });
        if (r < 0)
                return r;

        if (r = btrfs_snap_destroy(fd, name); r < 0)
                return r;
        (void) btrfs_qgroup_destroy_recursive(fd, subvol_id);
        return 0;
}

} // namespace

int btrfs_validate_subvolume_name(const char *name) {
        if (!filename_is_valid(name))
                return -EINVAL;
        if (strlen(name) > BTRFS_SUBVOL_NAME_MAX)
                return -E2BIG;
        return 0;
}

int btrfs_subvol_make(int dir_fd, const char *path) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(!isempty(path));

        OwnedStr name, parent;
        if (int r = path_extract_filename(path, name.put()); r < 0)
                return r;
        if (int r = btrfs_validate_subvolume_name(name.get()); r < 0)
                return r;

        int r = path_extract_directory(path, parent.put());
        if (r < 0 && r != -EDESTADDRREQ)
                return r;

        // The ioctl goes to the parent, through a descriptor that can carry it (not O_PATH).
        OwnedFd opened;
        int fd;
        if (parent || dir_fd == AT_FDCWD) {
                opened.reset(openat(dir_fd, parent ? parent.get() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!opened)
                        return -errno;
                fd = opened.get();
        } else {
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

int btrfs_subvol_make_fallback(int dir_fd, const char *path, mode_t mode) {
        // The ioctl takes no mode. The umask is shared by all threads, so it is never changed to
        // carry the mode: the new subvolume gets the mode a mkdir() would give it right after.
        int r = btrfs_subvol_make(dir_fd, path);
        if (r >= 0) {
                OwnedFd fd{openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
                if (!fd)
                        return -errno;
                if (r = fchmod_umask(fd.get(), mode); r < 0)
                        return r;
                return 1;
        }
        if (!ERRNO_IS_NOT_SUPPORTED(r))
                return r;
        if (mkdirat(dir_fd, path, mode) < 0)
                return -errno;
        return 0;
}

int btrfs_get_block_device_at(int dir_fd, const char *path, dev_t *ret) {
        assert_return(ret, -EINVAL);

        int r = xopenat_full(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, static_cast<XOpenFlags>(0), 0);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        if (!fd_is_btrfs(fd.get()))
                return -ENOTTY;

        struct btrfs_ioctl_fs_info_args fsi = {};
        if (ioctl(fd.get(), BTRFS_IOC_FS_INFO, &fsi) < 0)
                return -errno;
        if (fsi.num_devices != 1) {
                *ret = 0;
                return 0;
        }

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

int btrfs_is_subvol_at(int dir_fd, const char *path) {
        struct stat st;
        if (fstatat(dir_fd, (path ? path : ""), &st, isempty(path) ? AT_EMPTY_PATH : 0) < 0)
                return -errno;
        if (!S_ISDIR(st.st_mode) || st.st_ino != 256)
                return 0;
        return is_fs_type_at(dir_fd, (path ? path : ""), BTRFS_SUPER_MAGIC);
}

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
        if (!S_ISDIR(st.st_mode) || st.st_ino != 256)
                return -EINVAL;

        uint64_t flags;
        if (ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) < 0)
                return -errno;
        uint64_t nflags = read_only ? flags | kSubvolReadOnly : flags & ~kSubvolReadOnly;
        if (nflags == flags)
                return 0;
        if (ioctl(fd, BTRFS_IOC_SUBVOL_SETFLAGS, &nflags) < 0)
                return -errno;
        return 0;
}

int btrfs_subvol_get_id_fd(int fd, uint64_t *ret) {
        if (!fd_is_btrfs(fd))
                return -ENOTTY;

        btrfs_ioctl_ino_lookup_args args = {};
        args.objectid = kFirstFreeObjectid;
        if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) < 0)
                return -errno;
        *ret = args.treeid;
        return 0;
}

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

int btrfs_qgroupid_split(uint64_t qgroupid, uint16_t *ret_level, uint64_t *ret_id) {
        assert_se(ret_level || ret_id);
        if (ret_level)
                *ret_level = qgroupid >> 48;
        if (ret_id)
                *ret_id = qgroupid & ((UINT64_C(1) << 48) - 1);
        return 0;
}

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

int btrfs_qgroup_find_parents(int fd, uint64_t qgroupid, uint64_t **ret) {
        if (qgroupid == 0) {
                if (int r = btrfs_subvol_get_id_fd(fd, &qgroupid); r < 0)
                        return r;
        } else if (!fd_is_btrfs(fd))
                return -ENOTTY;

        btrfs_ioctl_search_args args = {};
        args.key.tree_id = kQuotaTreeObjectid;
        args.key.min_objectid = args.key.max_objectid = qgroupid;
        args.key.min_type = args.key.max_type = kQgroupRelationKey;
        args.key.max_offset = UINT64_MAX;

        Owned<uint64_t, free> parents;
        size_t n = 0;
        int r = btrfs_tree_search(fd, args, [&](const btrfs_ioctl_search_header &h, const uint8_t *) -> int {
                if (h.type != kQgroupRelationKey || h.offset < h.objectid) // the relation's other direction
                        return 0;
                if (!GREEDY_REALLOC(inout(parents), n + 1))
                        return -ENOMEM;
                parents.get()[n++] = h.offset;
                return 0;
        });
        if (r < 0 && r != -ENOENT) // no quota tree: quotas were never enabled
                return r;

        *ret = n > 0 ? TAKE_PTR(parents) : nullptr;
        return static_cast<int>(n);
}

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
                if (parent_id == id)
                        (void) btrfs_qgroup_destroy_recursive(fd, parent);
        }

        return btrfs_qgroup_destroy(fd, qgroupid);
}
