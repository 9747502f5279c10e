// Disk images: their sector size and the file systems on their partitions.
#include "dissect-image.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "blkid-util.h"
#include "blockdev-util.h"
#include "fd-util.h"
#include "gpt.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"

int probe_sector_size(int fd, uint32_t *ret) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);

        // The primary header lies at LBA 1 of whatever size the image was made for.
        static const uint32_t sizes[] = {512, 1024, 2048, 4096};
        constexpr size_t want = 8192;
        uint8_t buf[want];
        size_t n = 0;
        while (n < want) {
                ssize_t k = pread(fd, buf + n, want - n, static_cast<off_t>(n));
                if (k < 0) {
                        if (errno == EINTR)
                                continue;
                        return -errno;
                }
                if (k == 0)
                        break;
                n += static_cast<size_t>(k);
        }

        uint32_t found = 0;
        if (n == want)
                for (uint32_t sz : sizes) {
                        if (!gpt_header_has_signature(buf + sz))
                                continue;
                        if (found != 0) {
                                log_debug("Detected valid partition table at offsets matching multiple sector sizes, "
                                          "refusing.");
                                return -ENOTUNIQ;
                        }
                        found = sz;
                }
        if (found != 0) {
                log_debug("Determined sector size %u based on discovered partition table.", found);
                *ret = found;
                return 1;
        }

        log_debug("Couldn't find any partition table to derive sector size of.");
        *ret = 512;
        return 0;
}

int probe_sector_size_prefer_ioctl(int fd, uint32_t *ret) {
        assert_return(fd >= 0, -EBADF);
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (S_ISBLK(st.st_mode))
                return blockdev_get_sector_size(fd, ret);
        return probe_sector_size(fd, ret);
}

int probe_filesystem_full(int fd, const char *path, uint64_t offset, uint64_t size, char **ret_fstype) {
        assert_return(fd >= 0 || path, -EINVAL);
        assert_return(ret_fstype, -EINVAL);

        OwnedFd opened;
        if (fd < 0) {
                opened.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
                if (!opened)
                        return -errno;
                fd = opened.get();
        }
        OwnedStr fd_path;
        if (!path) {
                (void) fd_get_path(fd, fd_path.put());
                path = fd_path ? fd_path.get() : "(unknown)";
        }

        if (size == 0) {
                log_debug("No type detected on partition %s", path);
                *ret_fstype = nullptr;
                return 0;
        }

        OwnedBlkidProbe probe{blkid_new_probe()};
        if (!probe)
                return -ENOMEM;

        // Partitions that were just written through the whole disk may still be stale in its cache.
        if (offset != 0 && ioctl(fd, BLKFLSBUF, 0) < 0)
                log_debug_errno(-errno, "Failed to flush block device cache, ignoring: %m");

        errno = 0;
        if (blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                   size == UINT64_MAX ? 0 : static_cast<blkid_loff_t>(size)) != 0)
                return errno > 0 ? -errno : -ENOMEM;

        blkid_probe_enable_superblocks(probe.get(), 1);
        blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE);

        errno = 0;
        int r = blkid_do_safeprobe(probe.get());
        if (r == -2) {
                log_debug("Results ambiguous for partition %s", path);
                return -EUCLEAN;
        }
        if (r < 0) {
                int e = errno > 0 ? -errno : -EIO;
                return log_debug_errno(e, "Failed to probe partition %s: %m", path);
        }

        const char *type = nullptr;
        if (r == 1 || blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) < 0 || !type) {
                log_debug("No type detected on partition %s", path);
                *ret_fstype = nullptr;
                return 0;
        }

        char *copy = strdup(type);
        if (!copy)
                return -ENOMEM;
        log_debug("Probed fstype '%s' on partition %s.", copy, path);
        *ret_fstype = copy;
        return 1;
}

int dissect_fstype_ok(const char *fstype) {
        assert_return(fstype, -EINVAL);

        bool ok;
        if (const char *e = secure_getenv("VEXMORA_DISSECT_FILE_SYSTEMS")) {
                OwnedStrv l;
                if (int r = strv_split_full(l.put(), e, ":", EXTRACT_PLAIN_BACKSLASH); r < 0)
                        return r;
                ok = strv_contains(l.get(), fstype);
        } else {
                static const char *const allowed[] = {"btrfs", "erofs", "ext4", "f2fs", "squashfs", "vfat", "xfs"};
                ok = false;
                for (const char *a : allowed)
                        ok = ok || strcmp(a, fstype) == 0;
        }
        if (!ok)
                log_debug("File system type '%s' is not allowed to be mounted as result of automatic dissection.",
                          fstype);
        return ok;
}

const char *mount_options_from_designator(const MountOptions *options, PartitionDesignator designator) {
        for (const MountOptions *m = options; m; m = m->next)
                if (m->designator == designator && !isempty(m->options))
                        return m->options;
        return nullptr;
}

MountOptions *mount_options_free_all(MountOptions *options) {
        while (options) {
                MountOptions *next = options->next;
                free(options->options);
                free(options);
                options = next;
        }
        return nullptr;
}

int mount_options_append(MountOptions **list, PartitionDesignator designator, const char *options) {
        assert_return(list, -EINVAL);

        OwnedStr copy;
        if (options && !(copy = OwnedStr{strdup(options)}))
                return -ENOMEM;
        auto *m = static_cast<MountOptions *>(calloc(1, sizeof(MountOptions)));
        if (!m)
                return -ENOMEM;
        m->designator = designator;
        m->options = copy.release();

        if (!*list) {
                *list = m;
                return 0;
        }
        MountOptions *tail = *list;
        while (tail->next)
                tail = tail->next;
        tail->next = m;
        m->prev = tail;
        return 0;
}

int mount_options_dup(const MountOptions *source, MountOptions **ret) {
        assert_return(ret, -EINVAL);

        OwnedMountOptions copy;
        MountOptions *tail = nullptr;
        for (const MountOptions *m = source; m; m = m->next) {
                // Appending at the remembered tail keeps the copy linear in the list's length.
                MountOptions *head = tail;
                if (int r = mount_options_append(tail ? &head : copy.put(), m->designator, m->options); r < 0)
                        return r;
                tail = tail ? tail->next : copy.get();
        }
        *ret = copy.release();
        return 0;
}
