// Block devices behind file systems.
#include "blockdev-util.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <stdio.h>

#include "alloc-util.h"
#include "btrfs-util.h"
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
