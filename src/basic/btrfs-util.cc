// btrfs subvolumes.
#include "btrfs-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "errno-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "string-util.h"

// The request record: a descriptor field, then the NUL-terminated name.
static_assert(sizeof(btrfs_ioctl_vol_args) == 8 + 4088 && offsetof(btrfs_ioctl_vol_args, name) == 8);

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

        Owned<char, free> name, parent;
        if (int r = path_extract_filename(path, &out(name)); r < 0)
                return r;
        if (int r = btrfs_validate_subvolume_name(name.get()); r < 0)
                return r;

        int r = path_extract_directory(path, &out(parent));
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
