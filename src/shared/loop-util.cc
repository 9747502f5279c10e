// Loop block devices: attaching image files, memory copies and block-device regions, opening existing
// block devices, their BSD locks, and detaching what we attached.
#include "loop-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "blockdev-util.h"
#include "data-fd.h"
#include "devnum-util.h"
#include "device-private.h"
#include "dissect-image.h"
#include "env-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-atomic.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "random-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "time-format.h"
#include "time-util.h"

namespace {

// Set once LOOP_CONFIGURE turned out missing or not to honour its settings; never cleared outside tests.
bool loop_configure_broken = false;
// Bits that make the checks below fail on purpose: LOOP_TEST_NO_DIRECT_IO acts as if direct I/O
// had been refused, LOOP_TEST_NOT_HONOURED as if the block size had been ignored. 0 leaves the
// checks to what the kernel reports.
unsigned test_faults = 0;

// O_NONBLOCK and O_NOCTTY keep an open from waiting on a device or FIFO and from acquiring a
// controlling terminal, which matters because some of the paths opened here come from the caller.
constexpr int kBaseOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// The flags that loop_configure_fallback() leaves in for LOOP_SET_STATUS64. Direct I/O goes
// through its own ioctl there, and read-only follows from how the descriptors were opened.
constexpr uint32_t kSettableFlags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN;
// Bounds two separate loops: the LOOP_SET_STATUS64 retries on one device, and the number of
// devices tried by loop_device_make_internal().
constexpr unsigned kMaxAttempts = 64;

// Sleeps the full time even when signals arrive: clock_nanosleep() returns the error instead of
// setting errno, and writes the remaining time back into ts, so each round waits for just the
// rest.
void sleep_usec(usec_t u) {
        if (u == 0)
                return;
        struct timespec ts;
        timespec_store(&ts, u);
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
                ;
}

// Returns a new descriptor that holds the BSD lock. An flock() belongs to the open file
// description, so reopening the node (unlike dup()) gives a lock that is independent of primary_fd
// and is dropped by closing this descriptor alone.
int open_lock_fd(int primary_fd, int operation) {
        assert_se(IN_SET(operation & ~LOCK_NB, LOCK_SH, LOCK_EX));

        int r = fd_reopen(primary_fd, O_RDONLY | kBaseOpenFlags);
        if (r < 0)
                return r;
        OwnedFd lock_fd{r};
        if (flock(lock_fd.get(), operation) < 0)
                return -errno;
        return TAKE_FD(lock_fd);
}

// Reads the flags back, since a successful ioctl does not prove that direct I/O is on. Returns 0
// when it was not requested or is active. -ENOANO is the signal on which
// loop_device_make_internal() drops the flag and tries again in buffered mode.
int loop_configure_verify_direct_io(int fd, const struct loop_config *c) {
        if (!FLAGS_SET(c->info.lo_flags, LO_FLAGS_DIRECT_IO))
                return 0;

        struct loop_info64 info = {};
        if (ioctl(fd, LOOP_GET_STATUS64, &info) < 0)
                return log_debug_errno(errno, "Failed to issue LOOP_GET_STATUS64: %m");
        if (FLAGS_SET(info.lo_flags, LO_FLAGS_DIRECT_IO) && !(test_faults & LOOP_TEST_NO_DIRECT_IO))
                return 0;
        // Some file systems refuse direct I/O only once the device is set up, silently.
        log_debug("Could not enable direct IO mode, retrying in buffered IO mode.");
        return -ENOANO;
}

// 1 when the kernel did what was asked, 0 when not, or -errno.
int loop_configure_verify(int fd, const struct loop_config *c) {
        // A mismatch is recorded instead of returned at once, so that a later hard error, above
        // all -ENOANO from the direct I/O check, wins over the plain "not honoured" result.
        bool broken = false;
        int r;

        if (c->block_size != 0) {
                uint32_t ssz;
                if (r = blockdev_get_sector_size(fd, &ssz); r < 0)
                        return r;
                if (ssz != c->block_size || (test_faults & LOOP_TEST_NOT_HONOURED)) {
                        log_debug("LOOP_CONFIGURE didn't honour requested block size %u, got %u instead. Ignoring.",
                                  c->block_size, ssz);
                        broken = true;
                }
        }

        if (c->info.lo_sizelimit != 0) {
                uint64_t z;
                if (r = blockdev_get_device_size(fd, &z); r < 0)
                        return r;
                if (z != c->info.lo_sizelimit) {
                        log_debug("LOOP_CONFIGURE is broken, doesn't honour .info.lo_sizelimit. "
                                  "Falling back to LOOP_SET_STATUS64.");
                        broken = true;
                }
        }

        if (FLAGS_SET(c->info.lo_flags, LO_FLAGS_PARTSCAN)) {
                r = blockdev_partscan_enabled_fd(fd);
                if (r < 0)
                        return r;
                if (r == 0) {
                        log_debug("LOOP_CONFIGURE is broken, doesn't honour LO_FLAGS_PARTSCAN. "
                                  "Falling back to LOOP_SET_STATUS64.");
                        broken = true;
                }
        }

        if (r = loop_configure_verify_direct_io(fd, c); r < 0)
                return r;
        return !broken;
}

// Applies the settings one ioctl at a time to a device that LOOP_SET_FD has already bound.
// Failures to set the block size or direct I/O are not fatal by themselves; the values read back
// afterwards decide. On error the device stays bound, and the guard in loop_configure() detaches
// it.
int loop_configure_fallback(int fd, const struct loop_config *c) {
        struct loop_info64 info = c->info;
        info.lo_flags &= kSettableFlags;

        // EAGAIN is a passing condition, so it is retried up to kMaxAttempts times with a growing
        // random share in the wait: on top of the fixed 10 ms, the range is 3.75 ms after the
        // first failure and 236.25 ms after the 63rd. The randomness keeps competing processes
        // from retrying in step.
        for (unsigned n = 1;; n++) {
                if (ioctl(fd, LOOP_SET_STATUS64, &info) >= 0)
                        break;
                if (errno != EAGAIN || n >= kMaxAttempts)
                        return log_debug_errno(errno, "Failed to configure loopback block device: %m");
                sleep_usec(10 * USEC_PER_MSEC + random_u64_range(n * 3750));
        }

        // Between LOOP_SET_FD and LOOP_SET_STATUS64 the device showed the backing file from its
        // start and in full length. Blocks cached in that window would be wrong once an offset or
        // size limit applies, so the buffers are flushed.
        if (c->info.lo_offset != 0 || c->info.lo_sizelimit != 0)
                if (ioctl(fd, BLKFLSBUF, 0) < 0)
                        log_debug_errno(errno, "Failed to issue BLKFLSBUF ioctl, ignoring: %m");

        if (c->block_size != 0) {
                if (ioctl(fd, LOOP_SET_BLOCK_SIZE, static_cast<unsigned long>(c->block_size)) < 0)
                        log_debug_errno(errno, "Failed to set sector size, ignoring: %m");
                uint32_t ssz;
                if (int r = blockdev_get_sector_size(fd, &ssz); r < 0)
                        return log_debug_errno(r, "Failed to read sector size: %m");
                // Going on with another sector size would change how partition tables and file
                // systems on the device are read. -EIO is not among the retryable errors, so this
                // ends the whole attach and not just the attempt on this device.
                if (ssz != c->block_size)
                        return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Sector size of loopback device doesn't "
                                                                     "match what we requested, refusing.");
        }

        // The result of the ioctl is only logged because the check below reads the actual flag and
        // turns a refusal into -ENOANO.
        if (FLAGS_SET(c->info.lo_flags, LO_FLAGS_DIRECT_IO))
                if (ioctl(fd, LOOP_SET_DIRECT_IO, 1UL) < 0)
                        log_debug_errno(errno, "Failed to enable direct IO mode, ignoring: %m");

        return loop_configure_verify_direct_io(fd, c);
}

// Returns a zeroed object with one reference. Descriptors start as -EBADF and nr as -1 because 0
// is a valid value for both; without that, releasing a partly filled object could close descriptor
// 0 or act on loop0.
LoopDevice *loop_device_alloc(void) {
        LoopDevice *d = static_cast<LoopDevice *>(calloc(1, sizeof(LoopDevice)));
        if (!d)
                return nullptr;
        d->n_ref = 1;
        d->fd = -EBADF;
        d->lock_fd = -EBADF;
        d->nr = -1;
        return d;
}

// One attempt on loop device nr. Retryable failures: -ENODEV, -ENXIO, -ENOENT, -EBUSY, -EUCLEAN, -ENOANO.
int loop_configure(int nr, int open_flags, int lock_op, const struct loop_config *c, LoopDevice **ret) {
        int r;

        char node_buf[32];
        snprintf(node_buf, sizeof(node_buf), "/dev/loop%i", nr);
        OwnedStr node{strdup(node_buf)};
        if (!node)
                return -ENOMEM;

        OwnedDevice dev;
        if (r = vx_device_new_from_devname(dev.put(), node.get()); r < 0)
                return log_debug_errno(r, "Failed to create vx_device object for \"%s\": %m", node.get());
        dev_t devno;
        if (r = vx_device_get_devnum(dev.get(), &devno); r < 0)
                return log_device_debug_errno(dev.get(), r, "Failed to get devnum: %m");
        if (r = vx_device_open(dev.get(), open_flags | kBaseOpenFlags); r < 0)
                return log_device_debug_errno(dev.get(), r, "Failed to open device: %m");
        OwnedFd fd{r};

        // Held until the device is configured and verified, so that nobody uses it half set up.
        if (r = open_lock_fd(fd.get(), LOCK_EX); r < 0)
                return log_device_debug_errno(dev.get(), r, "Failed to acquire lock: %m");
        OwnedFd lock_fd{r};
        log_device_debug(dev.get(), "Acquired exclusive lock.");

        // ENXIO is the good case: LOOP_GET_STATUS64 fails that way on a device with no backing
        // file. Success means somebody bound it between the search for a free number and our lock,
        // hence the retryable -EBUSY.
        struct loop_info64 info;
        if (ioctl(fd.get(), LOOP_GET_STATUS64, &info) >= 0)
                return log_device_debug_errno(dev.get(), SYNTHETIC_ERRNO(EBUSY),
                                              "The loopback block device is already bound, ignoring.");
        if (errno != ENXIO)
                return log_device_debug_errno(dev.get(), errno,
                                              "Failed to check if the loopback block device is bound: %m");

        // An unbound device may still carry partition devices from its previous user, which would
        // seem to belong to the new image. If any had to be removed, this attempt ends with
        // -EUCLEAN, and the caller asks for a free device again, which may well be the same one.
        r = block_device_remove_all_partitions(dev.get(), fd.get());
        if (r < 0)
                return log_device_debug_errno(dev.get(), r,
                                              "Failed to remove partitions on the loopback block device: %m");
        if (r > 0)
                return log_device_debug_errno(dev.get(), SYNTHETIC_ERRNO(EUCLEAN),
                                              "Removed partitions on the loopback block device.");

        // From here each early return has to unbind the device if we bound it. The guard is
        // declared after fd and lock_fd and therefore runs before they are closed, so LOOP_CLR_FD
        // is issued on an open device that is still under our lock.
        bool attached = false;
        auto detach = ScopeGuard([&] {
                if (attached)
                        (void) ioctl(fd.get(), LOOP_CLR_FD);
        });

        if (!loop_configure_broken) {
                if (ioctl(fd.get(), LOOP_CONFIGURE, c) < 0) {
                        // "Not supported" and EINVAL are taken to mean that the kernel lacks
                        // LOOP_CONFIGURE or one of its settings. The device is still unbound then,
                        // so this same call goes on with LOOP_SET_FD below. Other errors are
                        // returned, and the caller decides whether to try another device.
                        if (!ERRNO_IS_NOT_SUPPORTED(errno) && errno != EINVAL)
                                return log_device_debug_errno(dev.get(), errno, "ioctl(LOOP_CONFIGURE) failed: %m");
                        loop_configure_broken = true;
                } else {
                        attached = true;
                        r = loop_configure_verify(fd.get(), c);
                        if (r < 0)
                                return log_device_debug_errno(dev.get(), r,
                                                              "Failed to verify if loopback block device is "
                                                              "correctly configured: %m");
                        if (r == 0) {
                                // Ignored settings cost this device; the next one goes the long way.
                                loop_configure_broken = true;
                                // The device is already bound here, so LOOP_SET_FD could not be
                                // used on it. Returning lets the guard detach it, and the next
                                // attempt starts with loop_configure_broken set.
                                return -EBUSY;
                        }
                }
        }

        if (loop_configure_broken) {
                // Binds the backing file without any settings, so the device is briefly visible
                // with the wrong offset, size and flags. The exclusive lock covers this window for
                // those who respect it.
                if (ioctl(fd.get(), LOOP_SET_FD, c->fd) < 0)
                        return log_device_debug_errno(dev.get(), errno, "ioctl(LOOP_SET_FD) failed: %m");
                attached = true;
                if (r = loop_configure_fallback(fd.get(), c); r < 0)
                        return r;
        }

        // A kernel without disk sequence numbers is accepted, and the value then stays 0.
        uint64_t diskseq = 0;
        r = fd_get_diskseq(fd.get(), &diskseq);
        if (r < 0 && r != -EOPNOTSUPP)
                return log_device_debug_errno(dev.get(), r, "Failed to get diskseq: %m");

        // Brings the exclusive lock held during setup to the level the caller wants. For LOCK_UN
        // the descriptor is closed, so the object ends up without a lock descriptor and
        // loop_device_flock() opens one when needed.
        switch (lock_op & ~LOCK_NB) {
        case LOCK_EX:
                break;
        case LOCK_UN:
                lock_fd.reset();
                break;
        case LOCK_SH:
                // Converting an flock() is not atomic: the kernel drops the old lock before it
                // takes the new one, so another process can get in between. With LOCK_NB that
                // shows up as EWOULDBLOCK.
                if (flock(lock_fd.get(), lock_op) < 0)
                        return log_device_debug_errno(dev.get(), errno, "Failed to downgrade lock level: %m");
                break;
        default:
                assert_se(!"invalid lock operation");
        }

        uint64_t device_size;
        if (r = blockdev_get_device_size(fd.get(), &device_size); r < 0)
                return log_device_debug_errno(dev.get(), r, "Failed to get loopback device size: %m");

        LoopDevice *d = loop_device_alloc();
        if (!d)
                return -ENOMEM;
        // Nothing below can fail, so ownership of the descriptors, node and device moves to the
        // object here, and the guard is disarmed last. From then on loop_device_unref() is
        // responsible for detaching.
        d->fd = TAKE_FD(fd);
        d->lock_fd = TAKE_FD(lock_fd);
        d->nr = nr;
        d->devno = devno;
        d->node = TAKE_PTR(node);
        d->dev = TAKE_PTR(dev);
        d->created = true;
        d->diskseq = diskseq;
        // Both setup paths compared the device's sector size with the requested one and gave up on
        // a difference, so the request can be stored without reading it again.
        d->sector_size = c->block_size;
        d->device_size = device_size;
        detach.disarm();
        *ret = d;
        return 0;
}

// Shared end of the loop_device_make variants. It settles the backing descriptor, direct I/O and
// sector size, then tries free devices until one is configured. The fd passed in is borrowed and
// is not closed here; the kernel takes its own reference to the backing file when it is bound.
// Both 0 and UINT64_MAX as size mean "no limit".
int loop_device_make_internal(const char *path, int fd, int open_flags, uint64_t offset, uint64_t size,
                              uint32_t sector_size, uint32_t loop_flags, int lock_op, LoopDevice **ret) {
        int r;

        assert_se(fd >= 0);
        assert_se(ret);
        assert_se(IN_SET(open_flags, O_RDWR, O_RDONLY));

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        // A block device is used directly only when all of it is wanted; sector_size and
        // loop_flags have no effect in that case. With an offset of 1048576, for example, it is
        // looped like a regular file. Anything that is neither a block device nor a regular file
        // is refused.
        if (S_ISBLK(st.st_mode)) {
                if (offset == 0 && IN_SET(size, UINT64_C(0), UINT64_MAX))
                        // The whole device: nothing to loop, use it as it is.
                        return loop_device_open_from_fd(fd, open_flags, lock_op, ret);
        } else if (r = stat_verify_regular(&st); r < 0)
                return r;

        OwnedStr backing_file;
        if (path) {
                if (r = path_make_absolute_cwd(path, inout(backing_file)); r < 0)
                        return r;
                path_simplify(backing_file.get());
        } else if (r = fd_get_path(fd, inout(backing_file)); r < 0)
                return r;

        // O_DIRECT on the backing descriptor and LO_FLAGS_DIRECT_IO have to agree, so the
        // descriptor is reopened when they differ. When they already match, the caller's
        // descriptor is used as it is.
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0)
                return -errno;
        OwnedFd reopened;
        if (FLAGS_SET(fl, O_DIRECT) != FLAGS_SET(loop_flags, LO_FLAGS_DIRECT_IO)) {
                bool direct = FLAGS_SET(loop_flags, LO_FLAGS_DIRECT_IO);
                r = fd_reopen(fd, open_flags | O_CLOEXEC | O_NONBLOCK | (direct ? O_DIRECT : 0));
                if (r < 0) {
                        if (!direct)
                                return log_debug_errno(r, "Failed to reopen file descriptor without O_DIRECT: %m");
                        log_debug_errno(r, "Failed to enable O_DIRECT for backing file descriptor for loopback "
                                           "device. Continuing without.");
                        // This branch is reached only when the caller's descriptor has no
                        // O_DIRECT, so clearing the flag makes the two agree again and fd can be
                        // kept.
                        loop_flags &= ~LO_FLAGS_DIRECT_IO;
                } else {
                        // The new descriptor must outlive the attach attempts below, which pass
                        // its number to the kernel, so it is owned at function level.
                        reopened.reset(r);
                        fd = r;
                }
        }

        OwnedFd control{open("/dev/loop-control", O_RDWR | kBaseOpenFlags)};
        if (!control)
                return -errno;

        if (sector_size == 0)
                sector_size = 512;
        else if (sector_size == UINT32_MAX) {
                // UINT32_MAX asks for detection: a block device reports its own sector size, while
                // for a regular file it is probed from the contents. A given value other than 0 is
                // passed on unchanged.
                if (S_ISBLK(st.st_mode)) {
                        if (r = blockdev_get_sector_size(fd, &sector_size); r < 0)
                                return r;
                } else {
                        OwnedFd probe_fd;
                        int probe_on = fd;
                        if (FLAGS_SET(loop_flags, LO_FLAGS_DIRECT_IO)) {
                                // The probe reads unaligned small blocks, which O_DIRECT refuses.
                                if (r = fd_reopen(fd, O_RDONLY | O_CLOEXEC | O_NONBLOCK); r < 0)
                                        return r;
                                probe_fd.reset(r);
                                probe_on = probe_fd.get();
                        }
                        if (r = probe_sector_size(probe_on, &sector_size); r < 0)
                                return r;
                }
        }

        struct loop_config config = {};
        config.fd = static_cast<uint32_t>(fd);
        config.block_size = sector_size;
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = size == UINT64_MAX ? 0 : size;
        // Read-only follows the access mode alone, whatever the caller put in loop_flags.
        // Autoclear is added in every case, so the kernel detaches the device on its last close
        // even if this process dies before loop_device_unref().
        config.info.lo_flags = (loop_flags & ~LO_FLAGS_READ_ONLY) | (open_flags == O_RDONLY ? LO_FLAGS_READ_ONLY : 0) |
                               LO_FLAGS_AUTOCLEAR;

        LoopDevice *d = nullptr;
        for (unsigned n = 1;; n++) {
                // LOOP_CTL_GET_FREE reserves nothing, so the number could be handed to someone
                // else before we bind it. The lock on the control node closes that gap among
                // processes that take it too. After success it is held until control is closed on
                // return.
                if (flock(control.get(), LOCK_EX) < 0)
                        return -errno;
                int nr = ioctl(control.get(), LOOP_CTL_GET_FREE);
                if (nr < 0)
                        return -errno;

                r = loop_configure(nr, open_flags, lock_op, &config, &d);
                if (r >= 0)
                        break;
                // Another attacher took the device, it had leftovers, or the kernel needs the slow path.
                if (!IN_SET(r, -ENODEV, -ENXIO, -ENOENT, -EBUSY, -EUCLEAN, -ENOANO))
                        return r;

                // Unlocked before the wait so that other attachers can make progress while this
                // one sleeps.
                if (flock(control.get(), LOCK_UN) < 0)
                        return -errno;
                if (n == kMaxAttempts)
                        return -EBUSY;

                // Direct I/O was refused after setup. The flag is removed from the configuration
                // for all later attempts, so this branch is entered at most once per call, and the
                // backing file is reopened without O_DIRECT to match.
                if (r == -ENOANO && FLAGS_SET(config.info.lo_flags, LO_FLAGS_DIRECT_IO)) {
                        config.info.lo_flags &= ~LO_FLAGS_DIRECT_IO;
                        open_flags &= ~O_DIRECT;
                        int nfd = fd_reopen(static_cast<int>(config.fd), open_flags | O_CLOEXEC | O_NONBLOCK);
                        if (nfd < 0)
                                return log_debug_errno(nfd, "Failed to reopen file descriptor without O_DIRECT: %m");
                        // The order matters: config.fd may be the very descriptor that reopened
                        // owns, so the old one can be closed only after it has been reopened.
                        reopened.reset(nfd);
                        config.fd = static_cast<uint32_t>(nfd);
                }

                // The upper bound of the random wait grows with the attempts: 10 + 240 * 1 / 64 =
                // 13.75 ms after the first, 246.25 ms after the 63rd. The last attempt returns
                // above without waiting.
                usec_t wait = random_u64_range(10 * USEC_PER_MSEC + (240 * USEC_PER_MSEC * n) / kMaxAttempts);
                char buf[FORMAT_TIMESPAN_MAX];
                log_debug("Trying again after %s.", format_timespan(buf, sizeof(buf), wait, USEC_PER_MSEC));
                sleep_usec(wait);
        }

        // loop_configure() knows only the descriptor, so the identity of the backing file is added
        // here. st was taken from the descriptor passed in; a reopened one refers to the same
        // inode, so it still holds.
        d->backing_file = TAKE_PTR(backing_file);
        d->backing_devno = st.st_dev;
        d->backing_inode = st.st_ino;
        log_debug("Successfully acquired %s, devno=%u:%u, nr=%i, diskseq=%" PRIu64, d->node, major(d->devno),
                  minor(d->devno), d->nr, d->diskseq);
        *ret = d;
        return 0;
}

// Goes by device number and not by name, so it works for partitions as well as whole disks. A
// missing attribute is returned as the error from reading the file, which resize_partition() uses
// to recognise whole disks.
int read_sysfs_u64(dev_t devno, const char *attr, uint64_t *ret) {
        char p[64];
        snprintf(p, sizeof(p), "/sys/dev/block/%u:%u/%s", major(devno), minor(devno), attr);
        OwnedStr s;
        if (int r = read_one_line_file(p, inout(s)); r < 0)
                return r;
        unsigned long long v;
        if (int r = safe_atollu(s.get(), &v); r < 0)
                return r;
        *ret = v;
        return 0;
}

// Changes the offset and size, in bytes, of the partition behind partition_fd. UINT64_MAX keeps
// the current value of either. The kernel takes this request on the whole disk, so the function
// finds the partition number, then the parent disk, and opens that.
int resize_partition(int partition_fd, uint64_t offset, uint64_t size) {
        int r;
        struct stat st;
        if (fstat(partition_fd, &st) < 0)
                return -errno;
        if (!S_ISBLK(st.st_mode))
                return -ENOTBLK;

        uint64_t partno, start;
        r = read_sysfs_u64(st.st_rdev, "partition", &partno);
        if (r == -ENOENT)
                return -ENOTTY; // a whole disk, not a partition
        if (r < 0)
                return r;
        // The number is narrowed to int for the resize call below.
        if (partno > INT32_MAX)
                return -EINVAL;
        if (r = read_sysfs_u64(st.st_rdev, "start", &start); r < 0)
                return r;
        // sysfs counts in units of 512 bytes whatever the sector size is. The largest start
        // accepted, 2^55 - 1, gives 2^64 - 512 bytes; one more would wrap to 0. An ordinary start
        // of 2048 becomes 1048576.
        if (start > (UINT64_C(1) << 55) - 1)
                return -EINVAL;
        uint64_t current_offset = start * 512, current_size;
        if (r = blockdev_get_device_size(partition_fd, &current_size); r < 0)
                return r;
        if ((offset == UINT64_MAX && size == UINT64_MAX) || (offset == current_offset && size == current_size))
                return 0;

        char p[64];
        // In sysfs the directory of a partition lies inside that of its disk, so "../dev" holds
        // the major:minor pair of the parent.
        snprintf(p, sizeof(p), "/sys/dev/block/%u:%u/../dev", major(st.st_rdev), minor(st.st_rdev));
        OwnedStr parent;
        if (r = read_one_line_file(p, inout(parent)); r < 0)
                return r;
        dev_t parent_devno;
        if (r = parse_devnum(parent.get(), &parent_devno); r < 0)
                return r;
        if (r = device_open_from_devnum(S_IFBLK, parent_devno, O_RDWR | O_CLOEXEC, nullptr); r < 0)
                return r;
        OwnedFd whole{r};
        return block_device_resize_partition(whole.get(), static_cast<int>(partno),
                                             offset == UINT64_MAX ? current_offset : offset,
                                             size == UINT64_MAX ? current_size : size);
}

} // namespace

// Decides on direct I/O for the callers. It is switched on even if they did not ask for it, and
// also when the variable is unset or cannot be parsed; only a value that reads as false switches
// it off.
uint32_t loop_flags_mangle(uint32_t loop_flags) {
        int r = getenv_bool("VEXMORA_LOOP_DIRECT_IO");
        if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_LOOP_DIRECT_IO, ignoring: %m");
        if (r == 0)
                return loop_flags & ~LO_FLAGS_DIRECT_IO;
        return loop_flags | LO_FLAGS_DIRECT_IO;
}

// Attaches a region of an already open file. The descriptor stays with the caller, and the path
// recorded as the backing file is looked up from it.
int loop_device_make(int fd, int open_flags, uint64_t offset, uint64_t size, uint32_t sector_size, uint32_t loop_flags,
                     int lock_op, LoopDevice **ret) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);
        assert_return(IN_SET(open_flags, O_RDWR, O_RDONLY), -EINVAL);
        return loop_device_make_internal(nullptr, fd, open_flags, offset, size, sector_size,
                                         loop_flags_mangle(loop_flags), lock_op, ret);
}

// Opens path relative to dir_fd and attaches all of it. A negative open_flags means "writable if
// possible": read/write is tried first, then read-only when the refusal was about permissions or a
// read-only file system. Each mode is tried with O_DIRECT first if that is wanted, then without.
int loop_device_make_by_path_at(int dir_fd, const char *path, int open_flags, uint32_t sector_size, uint32_t loop_flags,
                                int lock_op, LoopDevice **ret) {
        assert_return(dir_fd >= 0 || dir_fd == AT_FDCWD, -EBADF);
        assert_return(path, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(open_flags < 0 || IN_SET(open_flags, O_RDWR, O_RDONLY), -EINVAL);

        // Applied before the open because it decides whether O_DIRECT is requested. The call at
        // the end goes to the internal function directly, so the flags are not worked out a second
        // time.
        loop_flags = loop_flags_mangle(loop_flags);
        int direct = FLAGS_SET(loop_flags, LO_FLAGS_DIRECT_IO) ? O_DIRECT : 0;
        int requested = open_flags < 0 ? O_RDWR : open_flags;
        bool direct_obtained = direct != 0;

        int fd = xopenat_full(dir_fd, path, kBaseOpenFlags | direct | requested, static_cast<XOpenFlags>(0), 0);
        if (fd < 0 && direct) {
                fd = xopenat_full(dir_fd, path, kBaseOpenFlags | requested, static_cast<XOpenFlags>(0), 0);
                direct_obtained = false;
        }
        int mode = requested;
        if (fd < 0) {
                int first = fd;
                if (open_flags >= 0 || !IN_SET(first, -EACCES, -EPERM, -EROFS))
                        return first;
                // Example with open_flags -1 on a read-only file system: both O_RDWR opens give
                // -EROFS, then O_RDONLY with O_DIRECT is tried afresh. If that succeeds, the image
                // is attached read-only with direct I/O.
                direct_obtained = direct != 0;
                fd = xopenat_full(dir_fd, path, kBaseOpenFlags | direct | O_RDONLY, static_cast<XOpenFlags>(0), 0);
                if (fd < 0 && direct) {
                        fd = xopenat_full(dir_fd, path, kBaseOpenFlags | O_RDONLY, static_cast<XOpenFlags>(0), 0);
                        direct_obtained = false;
                }
                // Reports the error of the read/write attempt, not that of the read-only one.
                if (fd < 0)
                        return first;
                mode = O_RDONLY;
        }
        OwnedFd opened{fd};

        log_debug("Opened '%s' in %s access mode%s, with O_DIRECT %s%s.", path, mode == O_RDWR ? "O_RDWR" : "O_RDONLY",
                  mode != requested ? " (O_RDWR was requested but not allowed)" : "",
                  direct_obtained ? "enabled" : "disabled",
                  direct && !direct_obtained ? " (O_DIRECT was requested but not supported)" : "");

        // A path relative to another directory would be resolved wrongly against the working
        // directory, so it is passed only for AT_FDCWD; otherwise it is looked up from the
        // descriptor. If O_DIRECT was not obtained, the flag is still set in loop_flags, and the
        // internal function tries one reopen before it drops it.
        return loop_device_make_internal(dir_fd == AT_FDCWD ? path : nullptr, opened.get(), mode, 0, 0, sector_size,
                                         loop_flags, lock_op, ret);
}

// Attaches a copy of the file held in memory, so writes to the device do not reach the original.
// For that reason the source needs only read access even when open_flags is O_RDWR.
int loop_device_make_by_path_memory(const char *path, int open_flags, uint32_t sector_size, uint32_t loop_flags,
                                    int lock_op, LoopDevice **ret) {
        assert_return(path, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(IN_SET(open_flags, O_RDWR, O_RDONLY), -EINVAL);

        OwnedFd fd{open(path, O_RDONLY | kBaseOpenFlags)};
        if (!fd)
                return -errno;
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
                return -EBADF;

        OwnedStr name;
        if (int r = path_extract_filename(path, inout(name)); r < 0)
                return r;
        int r = memfd_clone_fd(fd.get(), name.get(), open_flags | O_CLOEXEC);
        if (r < 0)
                return r;
        OwnedFd copy{r};
        // The copy no longer needs the source, which is closed before the possibly long search for
        // a device.
        fd.reset();

        // Direct I/O is cleared without consulting loop_flags_mangle(), so the environment cannot
        // turn it on for the memory copy.
        return loop_device_make_internal(nullptr, copy.get(), open_flags, 0, 0, sector_size,
                                         loop_flags & ~LO_FLAGS_DIRECT_IO, lock_op, ret);
}

// Wraps an existing block device, be it a loop device, a partition or another disk. The object is
// marked relinquished, so releasing it closes the descriptors but leaves the device in place. The
// caller's reference to dev is untouched; the object takes its own.
int loop_device_open(vx_device *dev, int open_flags, int lock_op, LoopDevice **ret) {
        int r;
        assert_return(dev, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(IN_SET(open_flags, O_RDWR, O_RDONLY), -EINVAL);

        if (r = vx_device_open(dev, open_flags | kBaseOpenFlags); r < 0)
                return r;
        OwnedFd fd{r};

        OwnedFd lock_fd;
        if ((lock_op & ~LOCK_NB) != LOCK_UN) {
                if (r = open_lock_fd(fd.get(), lock_op); r < 0)
                        return r;
                lock_fd.reset(r);
        }

        OwnedStr backing_file;
        struct loop_info64 info;
        // Stays -1 for anything but a bound whole loop device. Later calls rely on this:
        // loop_device_refresh_size() treats such a device as a partition, and loop_device_unref()
        // does not detach it even after loop_device_unrelinquish().
        int nr = -1;
        dev_t backing_devno = 0;
        ino_t backing_inode = 0;
        // The loop driver answers for the partitions of its devices too: only a whole disk is a loop device.
        if (block_device_is_whole_disk(dev) > 0 && ioctl(fd.get(), LOOP_GET_STATUS64, &info) >= 0) {
                nr = static_cast<int>(info.lo_number);
                backing_devno = static_cast<dev_t>(info.lo_device);
                backing_inode = static_cast<ino_t>(info.lo_inode);
                const char *s;
                if (vx_device_get_sysattr_value(dev, "loop/backing_file", &s) >= 0) {
                        // The string belongs to the device object, so a copy is kept. A missing
                        // attribute is tolerated and leaves backing_file null.
                        backing_file.reset(strdup(s));
                        if (!backing_file)
                                return -ENOMEM;
                }
        }

        uint64_t diskseq = 0;
        r = fd_get_diskseq(fd.get(), &diskseq);
        if (r < 0 && r != -EOPNOTSUPP)
                return r;
        uint32_t sector_size;
        if (r = blockdev_get_sector_size(fd.get(), &sector_size); r < 0)
                return r;
        uint64_t device_size;
        if (r = blockdev_get_device_size(fd.get(), &device_size); r < 0)
                return r;
        dev_t devno;
        if (r = vx_device_get_devnum(dev, &devno); r < 0)
                return r;
        const char *devname;
        if (r = vx_device_get_devname(dev, &devname); r < 0)
                return r;
        OwnedStr node{strdup(devname)};
        if (!node)
                return -ENOMEM;

        LoopDevice *d = loop_device_alloc();
        if (!d)
                return -ENOMEM;
        d->fd = TAKE_FD(fd);
        d->lock_fd = TAKE_FD(lock_fd);
        d->nr = nr;
        d->devno = devno;
        d->node = TAKE_PTR(node);
        d->dev = vx_device_ref(dev);
        d->backing_file = TAKE_PTR(backing_file);
        d->relinquished = true; // not ours to destroy
        d->created = false;
        d->backing_devno = backing_devno;
        d->backing_inode = backing_inode;
        d->diskseq = diskseq;
        d->sector_size = sector_size;
        d->device_size = device_size;
        *ret = d;
        return 0;
}

// Uses fd only to find the device. The device is opened again with open_flags, so the caller keeps
// fd and its mode does not matter for the result.
int loop_device_open_from_fd(int fd, int open_flags, int lock_op, LoopDevice **ret) {
        assert_return(fd >= 0, -EBADF);
        OwnedDevice dev;
        if (int r = block_device_new_from_fd(fd, static_cast<BlockDeviceLookupFlags>(0), dev.put()); r < 0)
                return r;
        return loop_device_open(dev.get(), open_flags, lock_op, ret);
}

int loop_device_open_from_path(const char *path, int open_flags, int lock_op, LoopDevice **ret) {
        assert_return(path, -EINVAL);
        OwnedDevice dev;
        if (int r = block_device_new_from_path(path, static_cast<BlockDeviceLookupFlags>(0), dev.put()); r < 0)
                return r;
        return loop_device_open(dev.get(), open_flags, lock_op, ret);
}

// The counter is a plain increment, not an atomic one, so sharing an object between threads needs
// a lock of its own. Null is passed through.
LoopDevice *loop_device_ref(LoopDevice *d) {
        if (d)
                d->n_ref++;
        return d;
}

// Drops one reference; the last one syncs, detaches and removes the device unless it is
// relinquished. Errors are only logged, since the object is freed in any case. Always returns
// null, so the result can be assigned back to the caller's pointer.
LoopDevice *loop_device_unref(LoopDevice *d) {
        if (!d)
                return nullptr;
        assert_se(d->n_ref > 0);
        if (--d->n_ref > 0)
                return nullptr;

        const char *node = d->node ?: "n/a";
        // Has to come first: the lock on lock_fd belongs to another open file description than
        // d->fd, so with it still held the LOCK_EX on d->fd below would wait for ourselves.
        safe_close(d->lock_fd);

        OwnedFd control;
        if (d->nr >= 0 && !d->relinquished) {
                // The control lock before the device lock, as attachers take them.
                control.reset(open("/dev/loop-control", O_RDWR | kBaseOpenFlags));
                if (!control)
                        log_debug_errno(errno,
                                        "Failed to open loop control device, cannot remove loop device '%s', "
                                        "ignoring: %m",
                                        node);
                else if (flock(control.get(), LOCK_EX) < 0)
                        log_debug_errno(errno, "Failed to lock loop control device, ignoring: %m");
        }

        if (d->fd >= 0) {
                // Written data must reach the backing file before LOOP_CLR_FD takes it away. This
                // also runs for relinquished and foreign devices.
                if (fsync(d->fd) < 0)
                        log_debug_errno(errno, "Failed to sync loop block device, ignoring: %m");
                if (d->nr >= 0 && !d->relinquished) {
                        if (flock(d->fd, LOCK_EX) < 0)
                                log_debug_errno(errno, "Failed to lock loop block device, ignoring: %m");
                        // Partition devices are removed while the backing file is still bound and
                        // under the lock, so that none are left for the next user of this number.
                        int r = block_device_remove_all_partitions(d->dev, d->fd);
                        if (r < 0)
                                log_debug_errno(r, "Failed to remove partitions of loopback block device, "
                                                   "ignoring: %m");
                        if (ioctl(d->fd, LOOP_CLR_FD) < 0)
                                log_debug_errno(errno, "Failed to clear loop device, ignoring: %m");
                }
                // Closed before the removal below, because LOOP_CTL_REMOVE fails with EBUSY as
                // long as the device is open, by us or by anyone else.
                safe_close(d->fd);
        }

        if (control) {
                // Others, such as a device manager probing the node, may hold it open for a
                // moment, so EBUSY is retried. The delay doubles at every fifth attempt: four
                // waits of 5 ms, five of 10 ms and so on up to four of 640 ms, about 5.7 s in
                // total before the 39th failure ends it. The control lock is held throughout.
                usec_t delay = 5 * USEC_PER_MSEC;
                for (unsigned n = 1;; n++) {
                        if (ioctl(control.get(), LOOP_CTL_REMOVE, d->nr) >= 0)
                                break;
                        if (errno != EBUSY || n >= 39) {
                                log_debug_errno(errno, "Failed to remove device %s: %m", node);
                                break;
                        }
                        if (n % 5 == 0) {
                                log_debug("Device is still busy after %u attempts…", n);
                                delay *= 2;
                        }
                        sleep_usec(delay);
                }
        }

        // node above points into this string, so it is freed only after the last message that uses
        // it.
        free(d->node);
        vx_device_unref(d->dev);
        free(d->backing_file);
        free(d);
        return nullptr;
}

// Leaves the device in place when the object is released. A device made here has autoclear set by
// default, so the kernel still detaches it once its last user has closed it.
void loop_device_relinquish(LoopDevice *d) {
        assert_se(d);
        d->relinquished = true;
}

// Makes the last loop_device_unref() detach and remove the device again. On an object from
// loop_device_open() this takes over a loop device that somebody else attached.
void loop_device_unrelinquish(LoopDevice *d) {
        assert_se(d);
        d->relinquished = false;
}

// Takes, converts or drops the lock kept in lock_fd. Unlocking closes the descriptor, which
// releases the lock because nothing here duplicates it; the next lock request opens a new one.
// Without LOCK_NB the call may block.
int loop_device_flock(LoopDevice *d, int operation) {
        assert_return(d, -EINVAL);
        assert_return(IN_SET(operation & ~LOCK_NB, LOCK_UN, LOCK_SH, LOCK_EX), -EINVAL);

        if ((operation & ~LOCK_NB) == LOCK_UN) {
                d->lock_fd = safe_close(d->lock_fd);
                return 0;
        }
        if (d->lock_fd < 0) {
                int r = open_lock_fd(d->fd, operation);
                if (r < 0)
                        return r;
                d->lock_fd = r;
                return 0;
        }
        if (flock(d->lock_fd, operation) < 0)
                return -errno;
        return 0;
}

int loop_device_sync(LoopDevice *d) {
        assert_return(d && d->fd >= 0, -EBADF);
        return fsync(d->fd) < 0 ? -errno : 0;
}

// Returns 1 when the flag was changed and 0 when it already had the wanted value. The current
// status is read first and written back whole, because LOOP_SET_STATUS64 replaces offset, size
// limit and name along with the flags.
int loop_device_set_autoclear(LoopDevice *d, bool autoclear) {
        assert_return(d && d->fd >= 0, -EBADF);

        struct loop_info64 info;
        if (ioctl(d->fd, LOOP_GET_STATUS64, &info) < 0)
                return -errno;
        if (autoclear == FLAGS_SET(info.lo_flags, LO_FLAGS_AUTOCLEAR))
                return 0;
        info.lo_flags = autoclear ? info.lo_flags | LO_FLAGS_AUTOCLEAR : info.lo_flags & ~LO_FLAGS_AUTOCLEAR;
        if (ioctl(d->fd, LOOP_SET_STATUS64, &info) < 0)
                return -errno;
        return 1;
}

// Sets the name stored in the loop device's status, or clears it when name is null; backing_file
// in the object is not touched. Returns 1 when changed, 0 when it was already so.
int loop_device_set_filename(LoopDevice *d, const char *name) {
        assert_return(d && d->fd >= 0, -EBADF);

        // The field must keep its terminating zero byte: with its 64 bytes, a name of 63
        // characters fits and one of 64 gives -ENOBUFS.
        if (name && strlen(name) >= LO_NAME_SIZE)
                return -ENOBUFS;

        struct loop_info64 info;
        if (ioctl(d->fd, LOOP_GET_STATUS64, &info) < 0)
                return -errno;
        char *have = reinterpret_cast<char *>(info.lo_file_name);
        if (name) {
                if (strncmp(have, name, LO_NAME_SIZE) == 0)
                        return 0;
                // Zeroed first so that no tail of a longer earlier name remains and the copy, made
                // without its terminator, still ends in a zero byte.
                memset(info.lo_file_name, 0, sizeof(info.lo_file_name));
                memcpy(info.lo_file_name, name, strlen(name));
        } else {
                // A zero in the very first byte means that the name is already empty.
                if (memchr(info.lo_file_name, 0, sizeof(info.lo_file_name)) == info.lo_file_name)
                        return 0;
                memset(info.lo_file_name, 0, sizeof(info.lo_file_name));
        }
        if (ioctl(d->fd, LOOP_SET_STATUS64, &info) < 0)
                return -errno;
        return 1;
}

// Gives the device a new offset and size in bytes, where UINT64_MAX keeps the current value. With
// offset UINT64_MAX and size 1048576, only the limit changes. For a loop device a size of 0
// removes the limit. Objects without a loop number are handled as partitions and give -ENOTTY for
// a whole disk.
int loop_device_refresh_size(LoopDevice *d, uint64_t offset, uint64_t size) {
        assert_return(d && d->fd >= 0, -EBADF);

        if (d->nr < 0)
                return resize_partition(d->fd, offset, size);

        struct loop_info64 info;
        if (ioctl(d->fd, LOOP_GET_STATUS64, &info) < 0)
                return -errno;
        if ((offset == UINT64_MAX && size == UINT64_MAX) || (info.lo_sizelimit == size && info.lo_offset == offset))
                return 0;
        if (offset != UINT64_MAX)
                info.lo_offset = offset;
        if (size != UINT64_MAX)
                info.lo_sizelimit = size;
        if (ioctl(d->fd, LOOP_SET_STATUS64, &info) < 0)
                return -errno;
        return 0;
}

// Forgets what earlier attempts learned about LOOP_CONFIGURE, so that a test can go through the
// fast path again in the same process.
void loop_configure_reset_for_test(void) {
        loop_configure_broken = false;
}

bool loop_configure_unusable_for_test(void) {
        return loop_configure_broken;
}

// Replaces the whole set of fault bits, so passing 0 ends the simulation. It does not reset
// loop_configure_broken, which a simulated fault may have set.
void loop_test_faults_set(unsigned faults) {
        test_faults = faults;
}
