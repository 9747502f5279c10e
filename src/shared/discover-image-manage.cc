// Image management: removing, renaming, cloning, switching and limiting images with the side files that
// travel with them, under the image locks.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "chattr-util.h"
#include "copy-file.h"
#include "discover-image.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "log.h"
#include "path-util.h"
#include "rm-rf.h"
#include "string-util.h"
#include "strv.h"

namespace {

// The side files of an image: its settings file candidates and its root-hash file.
struct SideFiles {
        // Both are worked out from the image's current name and path, so they have to be taken
        // before a rename replaces these.
        OwnedStrv settings;
        OwnedStr roothash;
};

int side_files(Image *i, SideFiles &ret) {
        ret.settings.reset(image_settings_path(i));
        if (!ret.settings)
                return -ENOMEM;
        return image_roothash_path(i, ret.roothash.put());
}

// Where a side file goes for an image named new_name: next to path, named new_name with suffix.
int auxiliary_file_path(const char *path, const char *new_name, const char *suffix, OwnedStr &ret) {
        // With path /etc/vexmora/podrun/old.podrun, new_name new and suffix .podrun this gives
        // /etc/vexmora/podrun/new.podrun: a side file stays in its own directory.
        OwnedStr fn{strjoin(new_name, suffix)};
        if (!fn)
                return -ENOMEM;
        return file_in_same_dir(path, fn.get(), ret.put());
}

// Nothing existing is overwritten. -ENOENT for a missing path is expected, as the settings paths
// are candidates that may not exist.
int rename_auxiliary_file(const char *path, const char *new_name, const char *suffix) {
        OwnedStr rs;
        if (int r = auxiliary_file_path(path, new_name, suffix, rs); r < 0)
                return r;
        return rename_noreplace(AT_FDCWD, path, AT_FDCWD, rs.get());
}

int clone_auxiliary_file(const char *path, const char *new_name, const char *suffix) {
        OwnedStr rs;
        if (int r = auxiliary_file_path(path, new_name, suffix, rs); r < 0)
                return r;
        return copy_file_atomic_at_full(AT_FDCWD, path, AT_FDCWD, rs.get(), 0664, 0, 0, COPY_REFLINK, nullptr, nullptr);
}

// Both locks of an image's path, held from acquire() to the end of the scope.
struct ImagePathLock {
        LockFile global = LOCK_FILE_INIT, local = LOCK_FILE_INIT;
        // The guards point at the two members above, which is why copying is deleted. Declared
        // after them, they are destroyed first, while the locks still exist.
        LockFileGuard global_guard, local_guard;

        ImagePathLock() = default;
        ImagePathLock(const ImagePathLock &) = delete;
        ImagePathLock &operator=(const ImagePathLock &) = delete;

        // Takes both locks exclusively without waiting, so an image in use makes the operation
        // fail at once. The guards are armed only after success.
        int acquire(const char *path) {
                if (int r = image_path_lock(path, LOCK_EX | LOCK_NB, &global, &local); r < 0)
                        return r;
                global_guard.reset(&global);
                local_guard.reset(&local);
                return 0;
        }
};

// The class whose images a new name must not collide with.
ImageClass name_class(const Image *i) {
        // Images made by image_from_path() have the class _IMAGE_CLASS_INVALID, which must not
        // reach image_find(), where it is rejected with -EINVAL. They count as machine images.
        return i->image_class >= 0 && i->image_class < _IMAGE_CLASS_MAX ? i->image_class : IMAGE_MACHINE;
}

// Turns the answer of image_find() round: 1 (found) becomes -EEXIST, -ENOENT becomes 0, other
// errors pass through. The answer holds only while the name lock is held, so both callers take
// that first.
int name_is_free(ImageClass c, const char *name) {
        int r = image_find(c, name, nullptr, nullptr);
        if (r > 0)
                return -EEXIST;
        return r == -ENOENT ? 0 : r;
}

bool under_dev(const char *path) {
        return path_startswith(path, "/dev");
}

int set_immutable(const char *path, bool b) {
        return chattr_full(AT_FDCWD, path, b ? FS_IMMUTABLE_FL : 0, FS_IMMUTABLE_FL, nullptr, nullptr,
                           static_cast<ChattrFlags>(0));
}

} // namespace

// Deletes the image itself first and its side files afterwards. If the image can't be deleted, the
// side files stay with it; once it is gone, trouble with a side file is just logged and the result
// is 0.
int image_remove(Image *i) {
        assert_return(i, -EINVAL);
        if (image_is_host(i))
                return -EROFS;

        SideFiles side;
        if (int r = side_files(i, side); r < 0)
                return r;
        ImagePathLock lock;
        if (int r = lock.acquire(i->path); r < 0)
                return r;

        switch (i->type) {
        // Nothing can be deleted from an immutable directory, so the flag goes first. A failure to
        // clear it is ignored here, since the removal then reports its own error.
        case IMAGE_DIRECTORY:
                (void) set_immutable(i->path, false);
                if (int r = rm_rf_at(AT_FDCWD, i->path, RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME); r < 0)
                        return r;
                break;
        // unlink() fails on a real subvolume, as it does on a directory, and only then is the
        // subvolume removed.
        case IMAGE_SUBVOLUME:
                // A symbolic link to the subvolume goes by itself.
                if (unlink(i->path) < 0)
                        if (int r = btrfs_subvol_remove_at(AT_FDCWD, i->path,
                                                           BTRFS_REMOVE_RECURSIVE | BTRFS_REMOVE_QUOTA);
                            r < 0)
                                return r;
                break;
        case IMAGE_BLOCK:
                // Leaving the switch still runs the side file removal below, so for a node under
                // /dev these are deleted and 0 is returned. A block image elsewhere is unlinked
                // like a raw file.
                if (under_dev(i->path)) // a device node, not ours to remove
                        break;
                [[fallthrough]];
        case IMAGE_RAW:
                if (unlink(i->path) < 0)
                        return -errno;
                break;
        default:
                return -EOPNOTSUPP;
        }

        for (char **f = side.settings.get(); *f; f++)
                if (unlink(*f) < 0 && errno != ENOENT)
                        log_debug_errno(errno, "Failed to unlink %s, ignoring: %m", *f);
        if (unlink(side.roothash.get()) < 0 && errno != ENOENT)
                log_debug_errno(errno, "Failed to unlink %s, ignoring: %m", side.roothash.get());
        return 0;
}

// The order is: lock the old path, lock the new name, check that it is free, rename, update i,
// then move the side files. The rename is the point of no return; errors before it leave i
// unchanged, and side file errors after it are only logged.
int image_rename(Image *i, const char *new_name) {
        assert_return(i && new_name, -EINVAL);
        if (!image_name_is_valid(new_name))
                return -EINVAL;
        if (image_is_host(i))
                return -EROFS;

        SideFiles side;
        if (int r = side_files(i, side); r < 0)
                return r;
        ImagePathLock lock;
        if (int r = lock.acquire(i->path); r < 0)
                return r;
        LockFile name_lock = LOCK_FILE_INIT;
        if (int r = image_name_lock(new_name, LOCK_EX | LOCK_NB, &name_lock); r < 0)
                return r;
        LockFileGuard name_guard{&name_lock};

        // Images of other classes may share a name; one of its own class would be hidden or hide it.
        if (int r = name_is_free(name_class(i), new_name); r < 0)
                return r;

        OwnedStr new_path, raw_name;
        // The file name to give the image: just the new name, except that a raw image called new
        // becomes new.raw, because image_make() takes no regular file without that ending.
        const char *fn = new_name;
        bool was_immutable = false;
        switch (i->type) {
        case IMAGE_DIRECTORY: {
                unsigned attr = 0;
                // The kernel refuses to rename an immutable directory, so the flag is lifted for
                // the rename and put back afterwards, on the new path or, after a failure, on the
                // old one. Attributes that can't be read count as not immutable.
                if (read_attr_at(AT_FDCWD, i->path, &attr) >= 0 && (attr & FS_IMMUTABLE_FL)) {
                        if (int r = set_immutable(i->path, false); r < 0)
                                return r;
                        was_immutable = true;
                }
                break;
        }
        case IMAGE_SUBVOLUME:
                break;
        case IMAGE_BLOCK:
                if (under_dev(i->path))
                        return -EROFS;
                break;
        case IMAGE_RAW:
                raw_name.reset(strjoin(new_name, ".raw"));
                if (!raw_name)
                        return -ENOMEM;
                fn = raw_name.get();
                break;
        default:
                return -EOPNOTSUPP;
        }

        // The copy of the name is made before the rename, so that no allocation can fail between
        // the change on disk and the update of i.
        OwnedStr nn{strdup(new_name)};
        int r = nn ? file_in_same_dir(i->path, fn, new_path.put()) : -ENOMEM;
        if (r >= 0)
                r = rename_noreplace(AT_FDCWD, i->path, AT_FDCWD, new_path.get());
        if (r < 0) {
                if (was_immutable) // as it was
                        (void) set_immutable(i->path, true);
                return r;
        }
        if (was_immutable)
                (void) set_immutable(new_path.get(), true);

        free(i->path);
        i->path = new_path.release();
        free(i->name);
        i->name = nn.release();

        // side still holds the old paths, collected at the start. -ENOENT just means that there is
        // no such side file, so it isn't logged.
        for (char **f = side.settings.get(); *f; f++)
                if (r = rename_auxiliary_file(*f, new_name, ".podrun"); r < 0 && r != -ENOENT)
                        log_debug_errno(r, "Failed to rename settings file %s, ignoring: %m", *f);
        if (r = rename_auxiliary_file(side.roothash.get(), new_name, ".roothash"); r < 0 && r != -ENOENT)
                log_debug_errno(r, "Failed to rename roothash file %s, ignoring: %m", side.roothash.get());
        return 0;
}

// Copies the image into /var/lib/machines, whatever directory it came from, holding the lock on
// the new name throughout. i isn't changed, and side file errors after the copy are only logged.
int image_clone(Image *i, const char *new_name, bool read_only) {
        assert_return(i && new_name, -EINVAL);
        if (!image_name_is_valid(new_name))
                return -EINVAL;

        SideFiles side;
        if (int r = side_files(i, side); r < 0)
                return r;
        LockFile name_lock = LOCK_FILE_INIT;
        if (int r = image_name_lock(new_name, LOCK_EX | LOCK_NB, &name_lock); r < 0)
                return r;
        LockFileGuard name_guard{&name_lock};

        // The clone is a machine image, wherever the original came from.
        if (int r = name_is_free(IMAGE_MACHINE, new_name); r < 0)
                return r;

        OwnedStr new_path;
        int r;
        switch (i->type) {
        case IMAGE_DIRECTORY:
        case IMAGE_SUBVOLUME: {
                new_path.reset(strjoin("/var/lib/machines/", new_name));
                if (!new_path)
                        return -ENOMEM;
                SubvolSnapshotFlags flags = BTRFS_SNAPSHOT_FALLBACK_COPY | BTRFS_SNAPSHOT_RECURSIVE |
                                            BTRFS_SNAPSHOT_QUOTA | BTRFS_SNAPSHOT_FALLBACK_DIRECTORY |
                                            BTRFS_SNAPSHOT_FALLBACK_IMMUTABLE;
                if (read_only)
                        flags |= BTRFS_SNAPSHOT_READ_ONLY;
                r = btrfs_subvol_snapshot_at_full(AT_FDCWD, i->path, AT_FDCWD, new_path.get(), flags, nullptr, nullptr,
                                                  nullptr);
                if (r >= 0)
                        (void) btrfs_subvol_auto_qgroup(new_path.get(), 0, true);
                break;
        }
        case IMAGE_RAW:
                new_path.reset(strjoin("/var/lib/machines/", new_name, ".raw"));
                if (!new_path)
                        return -ENOMEM;
                // The mode carries the read-only state: make_raw_image() treats a file without
                // write bits as read-only, so 0444 is read back as read-only and 0644 as writable.
                r = copy_file_atomic_at_full(AT_FDCWD, i->path, AT_FDCWD, new_path.get(), read_only ? 0444 : 0644, 0, 0,
                                             COPY_REFLINK | COPY_CRTIME | COPY_NOCOW_AFTER, nullptr, nullptr);
                break;
        default:
                return -EOPNOTSUPP;
        }
        if (r < 0)
                return r;

        for (char **f = side.settings.get(); *f; f++)
                if (r = clone_auxiliary_file(*f, new_name, ".podrun"); r < 0 && r != -ENOENT)
                        log_debug_errno(r, "Failed to clone settings %s, ignoring: %m", *f);
        if (r = clone_auxiliary_file(side.roothash.get(), new_name, ".roothash"); r < 0 && r != -ENOENT)
                log_debug_errno(r, "Failed to clone root hash file %s, ignoring: %m", side.roothash.get());
        return 0;
}

// Each type keeps the state in its own place, the same one the make functions read it from: the
// immutable attribute, the subvolume flag, the write bits or the device's state in the kernel.
// i->read_only follows only after the change succeeded.
int image_read_only(Image *i, bool b) {
        assert_return(i, -EINVAL);
        if (image_is_host(i))
                return -EROFS;

        ImagePathLock lock;
        if (int r = lock.acquire(i->path); r < 0)
                return r;

        switch (i->type) {
        case IMAGE_DIRECTORY:
                if (int r = set_immutable(i->path, b); r < 0)
                        return r;
                break;
        case IMAGE_SUBVOLUME:
                if (int r = btrfs_subvol_set_read_only_at(AT_FDCWD, i->path, b); r < 0)
                        return r;
                break;
        case IMAGE_RAW: {
                struct stat st;
                if (stat(i->path, &st) < 0)
                        return -errno;
                // Read bits are kept, everything else is dropped, and the owner's write bit is
                // added for a writable image: 0664 becomes 0444 with b set, and 0644 from there
                // with b clear.
                if (chmod(i->path, (st.st_mode & 0444) | (b ? 0 : 0200)) < 0)
                        return -errno;
                // A file that is no longer written to is worth laying out anew.
                if (b)
                        (void) btrfs_defrag(i->path);
                break;
        }
        case IMAGE_BLOCK: {
                OwnedFd fd{open(i->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
                if (!fd)
                        return -errno;
                struct stat st;
                if (fstat(fd.get(), &st) < 0)
                        return -errno;
                if (!S_ISBLK(st.st_mode))
                        return -ENOTTY;
                // BLKROSET reads an int through the pointer, so b can't be passed directly.
                int state = b;
                if (ioctl(fd.get(), BLKROSET, &state) < 0)
                        return -errno;
                break;
        }
        default:
                return -EOPNOTSUPP;
        }

        i->read_only = b;
        return 0;
}

int image_set_limit(Image *i, uint64_t referenced_max) {
        assert_return(i, -EINVAL);
        if (image_is_host(i))
                return -EROFS;
        if (i->type != IMAGE_SUBVOLUME)
                return -EOPNOTSUPP;

        (void) btrfs_qgroup_set_limit(i->path, 0, referenced_max);
        (void) btrfs_subvol_auto_qgroup(i->path, 0, true);
        // Only this call decides the result; failures of the two before it are ignored. The
        // figures in i are then read afresh, with -EBADF making image_update_quota() open the path
        // itself.
        if (int r = btrfs_subvol_set_subtree_quota_limit(i->path, 0, referenced_max); r < 0)
                return r;
        image_update_quota(i, -EBADF);
        return 0;
}
