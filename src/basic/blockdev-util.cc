// Block devices behind file systems.
#include "blockdev-util.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "btrfs-util.h"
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
