// Block devices behind file systems, and the device objects of block devices.
#include "blockdev-util.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <stdio.h>

#include <utility>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "device-private.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "path-util.h"
#include "string-util.h"
#include "log.h"

int get_block_device_fd(int fd, dev_t *ret) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (major(st.st_dev) != 0) {
                *ret = st.st_dev;
                return 1;
        }

        // Anonymous device numbers: btrfs knows its device, other file systems have none.
        dev_t devnum;
        int r = btrfs_get_block_device_at(fd, "", &devnum);
        if (r == -ENOTTY || r == 0) {
                *ret = 0;
                return 0;
        }
        if (r < 0)
                return r;
        *ret = devnum;
        return 1;
}

int get_block_device(const char *path, dev_t *ret) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (fd.get() < 0)
                return -errno;
        return get_block_device_fd(fd.get(), ret);
}

// Encrypted when the device is a crypt mapping, or when it is built only from encrypted devices.
static int blockdev_is_encrypted(const char *sysfs_path, unsigned depth_left) {
        if (depth_left == 0)
                return -EINVAL;

        OwnedStr uuid_path{path_join(sysfs_path, "dm/uuid")};
        if (!uuid_path)
                return -ENOMEM;
        OwnedStr uuid;
        int r = read_one_line_file(uuid_path.get(), uuid.put());
        if (r < 0 && r != -ENOENT)
                return r;
        if (r >= 0 && startswith(uuid.get(), "CRYPT-"))
                return 1;

        OwnedStr slaves_path{path_join(sysfs_path, "slaves")};
        if (!slaves_path)
                return -ENOMEM;
        OwnedDir d{opendir(slaves_path.get())};
        if (!d)
                return errno == ENOENT ? 0 : -errno;

        bool found = false;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                OwnedStr q{path_join(slaves_path.get(), de->d_name)};
                if (!q)
                        return -ENOMEM;
                r = blockdev_is_encrypted(q.get(), depth_left - 1);
                if (r <= 0)
                        return r;
                found = true;
        }
        if (entries.error() < 0)
                return entries.error();
        return found;
}

static int devnum_is_encrypted(int r, dev_t devnum) {
        if (r <= 0)
                return r;
        char p[sizeof("/sys/dev/block/:") + 2 * DECIMAL_STR_MAX(unsigned)];
        snprintf(p, sizeof(p), "/sys/dev/block/%u:%u", major(devnum), minor(devnum));
        return blockdev_is_encrypted(p, 10);
}

int fd_is_encrypted(int fd) {
        dev_t devnum;
        int r = get_block_device_fd(fd, &devnum);
        return devnum_is_encrypted(r, devnum);
}

int path_is_encrypted(const char *path) {
        dev_t devnum;
        int r = get_block_device(path, &devnum);
        return devnum_is_encrypted(r, devnum);
}

int fd_get_devnum(int fd, BlockDeviceLookupFlags flags, dev_t *ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (S_ISBLK(st.st_mode)) {
                *ret = st.st_rdev;
                return 0;
        }
        if (!(flags & BLOCK_DEVICE_LOOKUP_BACKING) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
                return -ENOTBLK;
        if (major(st.st_dev) != 0) {
                *ret = st.st_dev;
                return 0;
        }

        dev_t devnum;
        int r = btrfs_get_block_device_at(fd, "", &devnum);
        // Not btrfs, or a btrfs of several devices: no one device holds the file system.
        if (r == -ENOTTY || r == 0)
                return -ENOTBLK;
        if (r < 0)
                return r;
        *ret = devnum;
        return 0;
}

int block_device_is_whole_disk(vx_device *dev) {
        assert_return(dev, -EINVAL);
        if (!device_in_subsystem(dev, "block"))
                return -ENOTBLK;
        return device_is_devtype(dev, "disk");
}

int block_device_get_whole_disk(vx_device *dev, vx_device **ret) {
        assert_return(dev, -EINVAL);
        assert_return(ret, -EINVAL);

        int r = block_device_is_whole_disk(dev);
        if (r < 0)
                return r;
        if (r > 0) {
                *ret = dev;
                return 0;
        }

        vx_device *parent;
        r = vx_device_get_parent(dev, &parent);
        if (r == -ENOENT)
                return -ENODEV;
        if (r < 0)
                return r;
        r = block_device_is_whole_disk(parent);
        if (r <= 0)
                return r == 0 ? -ENXIO : r;
        *ret = parent;
        return 0;
}

int block_device_get_originating(vx_device *dev, vx_device **ret) {
        assert_return(dev, -EINVAL);
        assert_return(ret, -EINVAL);

        OwnedDevice first;
        dev_t first_disk = 0;
        const char *suffix;
        for (vx_device *child = vx_device_get_child_first(dev, &suffix); child;
             child = vx_device_get_child_next(dev, &suffix)) {
                if (!path_startswith(suffix, "slaves"))
                        continue;

                vx_device *disk;
                if (int r = block_device_get_whole_disk(child, &disk); r < 0)
                        return r;
                dev_t devnum;
                if (int r = vx_device_get_devnum(disk, &devnum); r < 0)
                        return r;

                if (!first) {
                        first.reset(vx_device_ref(child));
                        first_disk = devnum;
                } else if (devnum != first_disk)
                        return -ENOTUNIQ;
        }
        if (!first)
                return -ENOENT;

        *ret = TAKE_PTR(first);
        return 1;
}

int block_device_new_from_fd(int fd, BlockDeviceLookupFlags flags, vx_device **ret) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);

        dev_t devnum;
        if (int r = fd_get_devnum(fd, flags, &devnum); r < 0)
                return r;
        OwnedDevice dev;
        if (int r = vx_device_new_from_devnum(dev.put(), 'b', devnum); r < 0)
                return r;

        if (flags & BLOCK_DEVICE_LOOKUP_ORIGINATE) {
                vx_device *disk;
                if (int r = block_device_get_whole_disk(dev.get(), &disk); r < 0)
                        return r;
                OwnedDevice origin;
                int r = block_device_get_originating(disk, origin.put());
                if (r >= 0)
                        dev = std::move(origin);
                else if (r != -ENOENT)
                        return r;
        }

        if (flags & BLOCK_DEVICE_LOOKUP_WHOLE_DISK) {
                vx_device *disk;
                if (int r = block_device_get_whole_disk(dev.get(), &disk); r < 0)
                        return r;
                *ret = vx_device_ref(disk);
                return 0;
        }

        *ret = TAKE_PTR(dev);
        return 0;
}
