// Quota commands on the file system of an open file.
#include "quota-util.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "blockdev-util.h"
#include "device-util.h"
#include "errno-util.h"
#include "owned.h"
// The device layer's node lookup; it lives with the device object.

int quotactl_fd_with_fallback(int fd, int cmd, int id, void *addr) {
        long r = syscall(SYS_quotactl_fd, fd, cmd, id, addr);
        if (r >= 0)
                return static_cast<int>(r);
        if (!ERRNO_IS_NOT_SUPPORTED(errno))
                return -errno;

        dev_t devnum;
        int q = get_block_device_fd(fd, &devnum);
        if (q < 0)
                return q;
        if (devnum == 0)
                return -ENODEV;

        OwnedStr devname;
        if (q = devname_from_devnum(S_IFBLK, devnum, devname.put()); q < 0)
                return q;
        if (quotactl(cmd, devname.get(), id, static_cast<caddr_t>(addr)) < 0)
                return -errno;
        return 0;
}
