// Block devices behind file systems, and the device objects of block devices.
#include "blockdev-util.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "device-private.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "path-util.h"
#include "string-util.h"
#include "devnum-util.h"
#include "fs-util.h"
#include "log.h"
#include "parse-util.h"
#include "strv.h"
#include "terminal-util.h"

// Finds the block devices behind files, paths and device numbers, and reads or changes disks and
// their partitions. Paths are opened into descriptors, descriptors become device numbers through
// fstat() or btrfs, and from there one route works on sysfs paths while the other works on device
// objects and enumerators. Both routes can step from a partition to its whole disk or from a
// mapping down to the device below it. No state is kept between calls. Errors come back as
// negative errno, but 0 and 1 mean different things from one function to the next.
int get_block_device_fd(int fd, dev_t *ret) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        // A nonzero major is a real device number, so the file system sits directly on that device
        // and no further lookup is needed.
        if (major(st.st_dev) != 0) {
                *ret = st.st_dev;
                return 1;
        }

        // Anonymous device numbers: btrfs knows its device, other file systems have none.
        dev_t devnum;
        // The answer goes to a local first, so an error leaves *ret alone. -ENOTTY means not btrfs
        // and 0 a btrfs without a single device; both become "no device", not an error.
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
        // With O_NOFOLLOW a symlink as the last component fails the open instead of answering for
        // the link's target.
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (fd.get() < 0)
                return -errno;
        return get_block_device_fd(fd.get(), ret);
}

// Encrypted when the device is a crypt mapping, or when it is built only from encrypted devices.
int blockdev_is_encrypted(const char *sysfs_path, unsigned depth_left) {
        // Bounds the recursion. devnum_is_encrypted() starts with 10, so the tenth device of a
        // chain is still examined with 1 left and an eleventh gives -EINVAL.
        if (depth_left == 0)
                return -EINVAL;

        OwnedStr uuid_path{path_join(sysfs_path, "dm/uuid")};
        if (!uuid_path)
                return -ENOMEM;
        OwnedStr uuid;
        // Only device-mapper devices have this file. For others -ENOENT is expected and the search
        // goes on to the devices below.
        int r = read_one_line_file(uuid_path.get(), uuid.put());
        if (r < 0 && r != -ENOENT)
                return r;
        // cryptsetup starts the UUID of its mappings with this prefix. Other mappings, such as LVM
        // volumes, are judged by what they are built on.
        if (r >= 0 && startswith(uuid.get(), "CRYPT-"))
                return 1;

        OwnedStr slaves_path{path_join(sysfs_path, "slaves")};
        if (!slaves_path)
                return -ENOMEM;
        OwnedDir d{opendir(slaves_path.get())};
        // Without a slaves directory this is the bottom of the stack, and nothing encrypted was
        // found on the way to it.
        if (!d)
                return errno == ENOENT ? 0 : -errno;

        bool found = false;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                OwnedStr q{path_join(slaves_path.get(), de->d_name)};
                if (!q)
                        return -ENOMEM;
                // One plain device, or one error, settles the answer for the whole stack: a RAID
                // of one encrypted and one plain disk gives 0.
                r = blockdev_is_encrypted(q.get(), depth_left - 1);
                if (r <= 0)
                        return r;
                found = true;
        }
        if (entries.error() < 0)
                return entries.error();
        // An empty slaves directory must not count as "all encrypted", hence the flag in place of
        // a constant 1.
        return found;
}

// Takes the result of the preceding lookup, so that 0 (no single device) and errors pass straight
// through to the caller.
static int devnum_is_encrypted(int r, dev_t devnum) {
        if (r <= 0)
                return r;
        // The literal's size includes the terminator and each number gets room for the longest
        // unsigned, so the path cannot be truncated.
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

// A device node answers with the device it stands for (st_rdev), a file or directory with the
// device it is stored on (st_dev). In contrast to get_block_device_fd(), having no single device
// is an error here.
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
        // Without the backing flag only block device nodes are accepted. With it, pipes, sockets
        // and character devices are still refused.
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

// Positive for a whole disk, 0 for another block device such as a partition, -ENOTBLK for a device
// outside the block subsystem.
int block_device_is_whole_disk(vx_device *dev) {
        assert_return(dev, -EINVAL);
        if (!device_in_subsystem(dev, "block"))
                return -ENOTBLK;
        return device_is_devtype(dev, "disk");
}

// Hands out dev itself or its parent without taking a reference. A caller that keeps the result
// beyond dev takes its own, as block_device_new_from_fd() does.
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
        // Only one step up is tried. A parent that is a block device but not a disk gives -ENXIO,
        // one that is no block device -ENOTBLK.
        r = block_device_is_whole_disk(parent);
        if (r <= 0)
                return r == 0 ? -ENXIO : r;
        *ret = parent;
        return 0;
}

// Goes down one layer only, to the devices listed under "slaves". The caller owns the reference
// returned.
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
                // Origins are compared by whole disk, not by partition. A mapping over sda2 and
                // sda3 passes, as both lie on sda, and yields the one listed first; one over sda2
                // and sdb1 gives -ENOTUNIQ.
                if (int r = block_device_get_whole_disk(child, &disk); r < 0)
                        return r;
                dev_t devnum;
                if (int r = vx_device_get_devnum(disk, &devnum); r < 0)
                        return r;

                if (!first) {
                        // The iteration only lends its children, so the one to be returned needs a
                        // reference of its own.
                        first.reset(vx_device_ref(child));
                        first_disk = devnum;
                } else if (devnum != first_disk)
                        return -ENOTUNIQ;
        }
        // A device that is not stacked on another gives -ENOENT, which block_device_new_from_fd()
        // takes as "stay with this device".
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

        // The search starts from the whole disk because a partition has no slaves of its own. If
        // nothing lies below, dev stays what it was, even a partition.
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

        // Runs after the step above so that the two flags combine: for a mapping over sda2, dev
        // first becomes sda2 and then sda.
        if (flags & BLOCK_DEVICE_LOOKUP_WHOLE_DISK) {
                // The disk is borrowed from dev, which is released on return, so the result is
                // handed out with a new reference.
                vx_device *disk;
                if (int r = block_device_get_whole_disk(dev.get(), &disk); r < 0)
                        return r;
                *ret = vx_device_ref(disk);
                return 0;
        }

        *ret = TAKE_PTR(dev);
        return 0;
}

int block_device_new_from_path(const char *path, BlockDeviceLookupFlags flags, vx_device **ret) {
        assert_return(path, -EINVAL);
        // O_PATH only names the node and does not open the device, so no read permission on it is
        // needed.
        OwnedFd fd{open(path, O_PATH | O_CLOEXEC)};
        if (!fd)
                return -errno;
        return block_device_new_from_fd(fd.get(), flags, ret);
}

// The size is in bytes, not sectors.
int blockdev_get_device_size(int fd, uint64_t *ret) {
        assert_return(ret, -EINVAL);
        uint64_t size;
        if (ioctl(fd, BLKGETSIZE64, &size) < 0)
                return -errno;
        *ret = size;
        return 0;
}

int blockdev_get_sector_size(int fd, uint32_t *ret) {
        assert_return(ret, -EINVAL);
        int ssz = 0;
        if (ioctl(fd, BLKSSZGET, &ssz) < 0)
                return -errno;
        // Zero or a negative size would be useless to callers that divide by it, and the cast
        // below would turn a negative one into a huge number.
        if (ssz <= 0) {
                log_debug("Block device reported invalid sector size %i.", ssz);
                return -EIO;
        }
        *ret = static_cast<uint32_t>(ssz);
        return 0;
}

static int blkpg_do(int fd, int op, const char *name, int nr, uint64_t start, uint64_t size) {
        struct blkpg_partition part = {};
        if (name) {
                // A name that does not fit with its terminator is refused, not shortened, as a
                // shortened one could name something else. The zeroed structure supplies the
                // terminator after the copy.
                if (strlen(name) >= sizeof(part.devname))
                        return -EINVAL;
                strncpy(part.devname, name, sizeof(part.devname) - 1);
        }
        // The kernel takes start and length in bytes here, whatever the sector size of the disk.
        part.start = static_cast<long long>(start);
        part.length = static_cast<long long>(size);
        part.pno = nr;

        struct blkpg_ioctl_arg arg = {};
        arg.op = op;
        arg.datalen = sizeof(part);
        arg.data = &part;
        if (ioctl(fd, BLKPG, &arg) < 0)
                return -errno;
        return 0;
}

int block_device_add_partition(int fd, const char *name, int nr, uint64_t start, uint64_t size) {
        assert_return(fd >= 0, -EBADF);
        assert_return(name, -EINVAL);
        // Partition numbers start at 1; 0 would stand for the whole disk.
        assert_return(nr > 0, -EINVAL);
        return blkpg_do(fd, BLKPG_ADD_PARTITION, name, nr, start, size);
}

int block_device_remove_partition(int fd, const char *name, int nr) {
        assert_return(fd >= 0, -EBADF);
        assert_return(name, -EINVAL);
        assert_return(nr > 0, -EINVAL);
        // The kernel finds the partition by its number, so start and size have no meaning for a
        // removal.
        return blkpg_do(fd, BLKPG_DEL_PARTITION, name, nr, 0, 0);
}

int block_device_resize_partition(int fd, int nr, uint64_t start, uint64_t size) {
        assert_return(fd >= 0, -EBADF);
        assert_return(nr > 0, -EINVAL);
        // No name is passed, which leaves that field empty; the number alone selects the
        // partition.
        return blkpg_do(fd, BLKPG_RESIZE_PARTITION, nullptr, nr, start, size);
}

int blockdev_reread_partition_table(vx_device *dev) {
        assert_return(dev, -EINVAL);
        int r = vx_device_open(dev, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        // Does not wait: if someone else holds a lock on the device, the call fails with
        // EWOULDBLOCK and the table is not read again. The lock ends when the descriptor closes on
        // return.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0)
                return -errno;
        // The kernel refuses with EBUSY while a partition of the disk is in use.
        if (ioctl(fd.get(), BLKRRPART, 0) < 0)
                return -errno;
        return 0;
}

// The device number form of block_device_get_originating(), with the same errors: -ENOENT when
// nothing lies below, -ENOTUNIQ when several disks do. The result may be a partition.
int block_get_originating(dev_t devnum, dev_t *ret) {
        assert_return(ret, -EINVAL);
        OwnedDevice dev, origin;
        if (int r = vx_device_new_from_devnum(dev.put(), 'b', devnum); r < 0)
                return r;
        if (int r = block_device_get_originating(dev.get(), origin.put()); r < 0)
                return r;
        return vx_device_get_devnum(origin.get(), ret);
}

static int sysfs_block_path(char *buf, size_t n, dev_t devnum, const char *suffix) {
        int k = snprintf(buf, n, "/sys/dev/block/%u:%u%s", major(devnum), minor(devnum), suffix);
        // A path that was cut short could exist and mean something else, so truncation is reported
        // as an error.
        return k < 0 || static_cast<size_t>(k) >= n ? -ENAMETOOLONG : 0;
}

// Returns 0 when devnum already is a whole disk and 1 when *ret had to be set to its parent. Major
// 0 is never a real block device and is refused first.
int block_get_whole_disk(dev_t devnum, dev_t *ret) {
        assert_return(ret, -EINVAL);
        if (major(devnum) == 0)
                return -ENODEV;

        char p[sizeof("/sys/dev/block/:/partition/../dev") + 2 * DECIMAL_STR_MAX(unsigned)];
        if (int r = sysfs_block_path(p, sizeof(p), devnum, "/queue"); r < 0)
                return r;
        // Whole disks have a queue directory and partitions do not, so finding it ends the search.
        if (access(p, F_OK) >= 0) {
                *ret = devnum;
                return 0;
        }
        if (errno != ENOENT)
                return -errno;

        // Without this check the step to the parent below could be taken for a device that is not
        // a partition at all.
        if (int r = sysfs_block_path(p, sizeof(p), devnum, "/partition"); r < 0)
                return r;
        if (access(p, F_OK) < 0)
                return -errno;

        // The entry is a symlink into the device tree, so ".." leads from the partition's own
        // directory to that of its disk. For 8:1, /sys/dev/block/8:1/../dev reads "8:0".
        if (int r = sysfs_block_path(p, sizeof(p), devnum, "/../dev"); r < 0)
                return r;
        OwnedStr s;
        if (int r = read_one_line_file(p, s.put()); r < 0)
                return r;
        dev_t parent;
        if (int r = parse_devnum(s.get(), &parent); r < 0)
                return r;

        // The parent must pass the same queue test before it is returned as a disk.
        if (int r = sysfs_block_path(p, sizeof(p), parent, "/queue"); r < 0)
                return r;
        if (access(p, F_OK) < 0)
                return -errno;
        *ret = parent;
        return 1;
}

int fd_get_whole_disk(int fd, bool backing, dev_t *ret) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);
        dev_t devnum;
        if (int r = fd_get_devnum(fd, backing ? BLOCK_DEVICE_LOOKUP_BACKING : static_cast<BlockDeviceLookupFlags>(0),
                                  &devnum);
            r < 0)
                return r;
        return block_get_whole_disk(devnum, ret);
}

int path_get_whole_disk(const char *path, bool backing, dev_t *ret) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_PATH | O_CLOEXEC)};
        if (!fd)
                return -errno;
        return fd_get_whole_disk(fd.get(), backing, ret);
}

// Success returns a descriptor that holds the lock; the caller owns it, and closing it gives the
// lock up. Without LOCK_NB in operation the call can block.
int lock_whole_block_device(dev_t devnum, int operation) {
        dev_t whole;
        // Locking the whole disk makes callers that start from different partitions of it meet at
        // the same lock.
        if (int r = block_get_whole_disk(devnum, &whole); r < 0)
                return r;
        int r = device_open_from_devnum(S_IFBLK, whole, O_RDONLY | O_CLOEXEC | O_NONBLOCK, nullptr);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        if (flock(fd.get(), operation) < 0)
                return -errno;
        return TAKE_FD(fd);
}

int get_block_device_harder_fd(int fd, dev_t *ret) {
        assert_return(ret, -EINVAL);
        int r = get_block_device_fd(fd, ret);
        if (r <= 0)
                return r;
        dev_t origin;
        // One layer further down, from an encrypted mapping to its partition, for example. If that
        // fails, also because nothing or more than one disk lies below, the device already in *ret
        // stands.
        r = block_get_originating(*ret, &origin);
        if (r < 0)
                log_debug_errno(r, "Failed to chase block device, ignoring: %m");
        else
                *ret = origin;
        return 1;
}

int get_block_device_harder(const char *path, dev_t *ret) {
        assert_return(path, -EINVAL);
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return get_block_device_harder_fd(fd.get(), ret);
}

// Returns 1 with the device, or 0 when there is no single one. ret may be null for a caller that
// only wants to know whether there is one. Errors are logged at the given level.
int blockdev_get_root(int level, dev_t *ret) {
        OwnedStr target;
        // This link, when present, takes precedence over looking at the mounts.
        int r = readlinkat_malloc(AT_FDCWD, "/run/vexmora/volatile-root", target.put());
        if (r >= 0) {
                mode_t mode;
                dev_t devnum;
                r = device_path_parse_major_minor(target.get(), &mode, &devnum);
                if (r < 0)
                        return log_full_errno(level, r, "Failed to parse major/minor device node: %m");
                if (!S_ISBLK(mode))
                        return log_full_errno(level, -ENOTBLK, "Volatile root device is of wrong type.");
                if (ret)
                        *ret = devnum;
                return 1;
        }
        // Only a missing link leads on to the mounts; one that exists but cannot be read is an
        // error.
        if (r != -ENOENT)
                return log_full_errno(level, r, "Failed to read symlink /run/vexmora/volatile-root: %m");

        static const struct {
                const char *path, *name, *what;
        } mounts[] = {
                {"/", "root file system", "root"},
                {"/usr", "/usr", "/usr/"},
        };
        // /usr is tried only when the root file system has no single device, as on tmpfs. An error
        // on the first ends the search.
        for (const auto &m : mounts) {
                dev_t devnum;
                r = get_block_device_harder(m.path, &devnum);
                if (r == -EUCLEAN)
                        return log_full_errno(level, r,
                                              "File system behind %s is reported by btrfs to be backed by "
                                              "pseudo-device /dev/root, which is not a valid userspace accessible "
                                              "device node. Cannot determine correct backing block device.",
                                              m.name);
                if (r < 0)
                        return log_full_errno(level, r, "Failed to determine block device of %s file system: %m",
                                              m.what);
                if (r > 0) {
                        if (ret)
                                *ret = devnum;
                        return 1;
                }
        }

        log_debug("Neither root nor /usr/ file system are on a (single) block device.");
        if (ret)
                *ret = 0;
        return 0;
}

int blockdev_partscan_enabled(vx_device *dev) {
        assert_return(dev, -EINVAL);

        // Where the kernel offers this attribute its answer is final, and so is an error in
        // reading it. Only its absence leads to the indirect signs below, each of which can rule
        // scanning out.
        int r = device_get_sysattr_bool(dev, "partscan");
        if (r != -ENOENT)
                return r;
        if (device_is_devtype(dev, "partition"))
                return 0;
        // Only an explicit 0 decides. A device that is not a loop device lacks the attribute, and
        // the negative result lets it go on to the next checks.
        if (device_get_sysattr_bool(dev, "loop/partscan") == 0)
                return 0;

        int ext_range;
        r = device_get_sysattr_int(dev, "ext_range", &ext_range);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        // A range of 1 has room for the disk itself but for no partitions.
        if (ext_range <= 1)
                return 0;

        unsigned capability;
        // The attribute is hexadecimal without a prefix, hence base 16. "50" is 0x50, has neither
        // of the bits tested below and gives 1; "250" has 0x200 set and gives 0.
        r = device_get_sysattr_unsigned_full(dev, "capability", 16, &capability);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        // GENHD_FL_NO_PART and GENHD_FL_HIDDEN
        return !(capability & 0x200) && !(capability & 0x4);
}

int blockdev_partscan_enabled_fd(int fd) {
        OwnedDevice dev;
        if (int r = block_device_new_from_fd(fd, static_cast<BlockDeviceLookupFlags>(0), dev.put()); r < 0)
                return r;
        return blockdev_partscan_enabled(dev.get());
}

int partition_enumerator_new(vx_device *dev, vx_device_enumerator **ret) {
        assert_return(dev, -EINVAL);
        assert_return(ret, -EINVAL);

        int r = block_device_is_whole_disk(dev);
        if (r < 0)
                return r;
        // A partition has no partitions of its own; the distinct error sets this apart from a disk
        // that merely has none.
        if (r == 0)
                return -ENXIO;

        const char *sysname;
        if (r = vx_device_get_sysname(dev, &sysname); r < 0)
                return r;
        // For sda the pattern is "sda*", which fits sda1 but also sda itself; the DEVTYPE match
        // below drops the disk.
        OwnedStr pattern{strjoin(sysname, "*")};
        if (!pattern)
                return -ENOMEM;

        OwnedDeviceEnumerator e;
        if (r = vx_device_enumerator_new(e.put()); r < 0)
                return r;
        // Partitions that have only just appeared are to be listed too, before the device manager
        // has handled them.
        if (r = vx_device_enumerator_allow_uninitialized(e.get()); r < 0)
                return r;
        if (r = vx_device_enumerator_add_match_parent(e.get(), dev); r < 0)
                return r;
        if (r = vx_device_enumerator_add_match_sysname(e.get(), pattern.get()); r < 0)
                return r;
        if (r = vx_device_enumerator_add_match_subsystem(e.get(), "block", true); r < 0)
                return r;
        if (r = vx_device_enumerator_add_match_property(e.get(), "DEVTYPE", "partition"); r < 0)
                return r;
        *ret = TAKE_PTR(e);
        return 0;
}

int block_device_has_partitions(vx_device *dev) {
        OwnedDeviceEnumerator e;
        if (int r = partition_enumerator_new(dev, e.put()); r < 0)
                return r;
        // The first hit is enough, so the rest of the list is not looked at.
        return !!vx_device_enumerator_get_device_first(e.get());
}

// Either dev or fd may be left out, but not both; the missing one is derived from the other.
// Returns 1 when partitions were found, 0 when there were none, or the first error.
int block_device_remove_all_partitions(vx_device *dev, int fd) {
        assert_return(dev || fd >= 0, -EINVAL);

        OwnedDevice made;
        if (!dev) {
                if (int r = block_device_new_from_fd(fd, static_cast<BlockDeviceLookupFlags>(0), made.put()); r < 0)
                        return r;
                dev = made.get();
        }

        OwnedDeviceEnumerator e;
        if (int r = partition_enumerator_new(dev, e.put()); r < 0)
                return r;

        OwnedFd opened;
        // Only a descriptor opened here is closed on return; the caller's stays open.
        if (fd < 0) {
                int r = vx_device_open(dev, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
                if (r < 0)
                        return r;
                opened.reset(r);
                fd = r;
        }

        int first_error = 0;
        bool seen = false;
        for (vx_device *part = vx_device_enumerator_get_device_first(e.get()); part;
             part = vx_device_enumerator_get_device_next(e.get())) {
                const char *node, *partn;
                int nr;
                // Failing to read a partition's name or number ends the whole call at once, with
                // the partitions already handled staying removed. A failed removal, in contrast,
                // lets the loop go on.
                if (int r = vx_device_get_devname(part, &node); r < 0)
                        return r;
                if (int r = vx_device_get_property_value(part, "PARTN", &partn); r < 0)
                        return r;
                if (int r = safe_atoi(partn, &nr); r < 0)
                        return r;
                seen = true;

                // btrfs remembers devices it has scanned. Forgetting goes by the node's path, so
                // it comes before the partition is removed; -ENOENT means btrfs did not know it.
                int r = btrfs_forget_device(node);
                if (r < 0 && r != -ENOENT)
                        log_debug_errno(r, "Failed to forget btrfs device %s, ignoring: %m", node);

                r = block_device_remove_partition(fd, node, nr);
                // The partition vanished between listing and removal, which is the result wanted.
                // It still counts as seen.
                if (r == -ENODEV)
                        log_debug("Kernel removed partition %s before us, ignoring", node);
                else if (r < 0) {
                        log_debug_errno(r, "Failed to remove partition %s: %m", node);
                        // Later failures are logged but do not replace the first, and the
                        // remaining partitions are still tried.
                        if (first_error == 0)
                                first_error = r;
                } else
                        log_debug("Removed partition %s", node);
        }
        if (first_error < 0)
                return first_error;
        return seen;
}

int blockdev_list(BlockDevListFlags flags) {
        OwnedDeviceEnumerator e;
        int r = vx_device_enumerator_new(e.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0)
                return log_error_errno(r, "Failed to create device enumerator: %m");
        if (r = vx_device_enumerator_add_match_subsystem(e.get(), "block", true); r < 0)
                return log_error_errno(r, "Failed to add subsystem match: %m");
        // The enumerator does this filtering, from the ID_FS_TYPE property, so other devices never
        // reach the loop.
        if (flags & BLOCKDEV_LIST_REQUIRE_LUKS)
                if (r = vx_device_enumerator_add_match_property(e.get(), "ID_FS_TYPE", "crypto_LUKS"); r < 0)
                        return log_error_errno(r, "Failed to add match for LUKS block devices: %m");

        for (vx_device *dev = vx_device_enumerator_get_device_first(e.get()); dev;
             dev = vx_device_enumerator_get_device_next(e.get())) {
                const char *node;
                // A device that fails a lookup is skipped with a warning, so one bad device does
                // not cost the caller the rest of the list.
                if (r = vx_device_get_devname(dev, &node); r < 0) {
                        log_warning_errno(r, "Failed to get device node of discovered block device, ignoring: %m");
                        continue;
                }
                if (flags & BLOCKDEV_LIST_IGNORE_ZRAM) {
                        const char *sysname;
                        if (r = vx_device_get_sysname(dev, &sysname); r < 0) {
                                log_warning_errno(
                                        r, "Failed to get device name of discovered block device '%s', ignoring: %m",
                                        node);
                                continue;
                        }
                        if (startswith(sysname, "zram"))
                                continue;
                }
                if (flags & BLOCKDEV_LIST_REQUIRE_PARTITION_SCANNING) {
                        r = blockdev_partscan_enabled(dev);
                        // An undecided device is skipped like one without scanning, but with a
                        // warning, as it may be missing from the list wrongly.
                        if (r < 0) {
                                log_warning_errno(r,
                                                  "Unable to determine whether '%s' supports partition scanning, "
                                                  "skipping device: %m",
                                                  node);
                                continue;
                        }
                        if (r == 0) {
                                log_debug("Device '%s' does not support partition scanning, skipping.", node);
                                continue;
                        }
                }

                // Printed only after all filters have passed, so the links below always follow the
                // node they belong to.
                printf("%s\n", node);

                if (flags & BLOCKDEV_LIST_SHOW_SYMLINKS) {
                        OwnedStrv links;
                        for (const char *l = vx_device_get_devlink_first(dev); l; l = vx_device_get_devlink_next(dev))
                                if (strv_extend(inout(links), l) < 0)
                                        return log_oom();
                        // Sorting gives the same output whatever order the links were stored in.
                        strv_sort(links.get());
                        // Indentation is for human readers; when the output is not a terminal,
                        // paths start at the beginning of the line.
                        const char *indent = on_tty() ? "    " : "";
                        for (char **l = links.get(); l && *l; l++)
                                printf("%s%s%s%s\n", indent, ansi_grey(), *l, ansi_normal());
                }
        }
        return 0;
}
