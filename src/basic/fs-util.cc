// File-system operations: access through descriptors, modes and owners, links, removal.
#include "fs-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "btrfs-util.h"
#include "chattr-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "label.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "string-util.h"

int access_fd(int fd, int mode) {
        if (faccessat(fd, "", mode, AT_EMPTY_PATH) >= 0)
                return 0;
        // Kernels before faccessat2() refuse AT_EMPTY_PATH.
        if (errno != EINVAL)
                return -errno;

        if (access(format_proc_fd_path(fd), mode) >= 0)
                return 0;
        if (errno != ENOENT)
                return -errno;
        return proc_fd_enoent_errno();
}
