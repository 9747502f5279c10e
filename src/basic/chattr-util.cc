// Inode attribute flags ("chattr" flags) of regular files and directories.
#include "chattr-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "errno-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "log.h"
#include "string-util.h"

namespace {

// The ioctls are declared with a long argument, but the kernel reads and writes an int.
int get_flags(int fd, unsigned *ret) {
        return ioctl(fd, FS_IOC_GETFLAGS, ret) < 0 ? -errno : 0;
}

int set_flags(int fd, unsigned flags) {
        return ioctl(fd, FS_IOC_SETFLAGS, &flags) < 0 ? -errno : 0;
}

// Tells errors that mean the attribute bits were turned down, for which trying fewer bits makes
// sense, from failures that end chattr_full() at once.
bool is_refusal(int r) {
        return r == -EINVAL || ERRNO_IS_NOT_SUPPORTED(r);
}

} // namespace

// Reads the flag word, merges in the masked bits and writes it back in one ioctl. When that is
// refused and CHATTR_FALLBACK_PER_BIT is given, the bits are tried one by one, each on top of what
// the inode really has by then.
int chattr_full(int dir_fd, const char *path, unsigned value, unsigned mask, unsigned *ret_previous,
                unsigned *ret_final, ChattrFlags flags) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        // O_NONBLOCK: opening a FIFO for reading would wait for a writer before it can be refused.
        int r = xopenat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        // Other inodes would take the ioctl to a driver, where its number may mean something else.
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
                return -ENOTTY;

        // Comes after the type check, so a device or FIFO still gets -ENOTTY even when there is
        // nothing to set or report.
        if (mask == 0 && !ret_previous && !ret_final)
                return 0;

        unsigned old;
        if (r = get_flags(fd.get(), &old); r < 0)
                return r;

        // Bits of value outside mask are ignored. With old 0x30, mask 0x11 and value 0x01 this is
        // 0x20 | 0x01 = 0x21.
        unsigned wanted = (old & ~mask) | (value & mask);
        if (wanted == old) {
                if (ret_previous)
                        *ret_previous = old;
                if (ret_final)
                        *ret_final = old;
                return 0;
        }

        unsigned current = old;
        r = set_flags(fd.get(), wanted);
        if (r >= 0) {
                // A successful ioctl doesn't prove that the bits stuck, so the word is read back
                // and compared.
                if (r = get_flags(fd.get(), &current); r < 0)
                        return r;
                if (current == wanted) {
                        if (ret_previous)
                                *ret_previous = old;
                        if (ret_final)
                                *ret_final = current;
                        return 1;
                }
                // Some bits were dropped silently: as good as refused.
                r = -EINVAL;
        }
        // Here current is still old if the ioctl failed, or the word read back if bits were
        // dropped. The loop below continues from either.
        if (!is_refusal(r) || !(flags & CHATTR_FALLBACK_PER_BIT))
                return r;

        int refused = 0;
        // Shifting the top bit out gives 0, which would stay below mask forever, hence the test
        // for 0.
        for (unsigned bit = 1; bit != 0 && bit <= mask; bit <<= 1) {
                if (!(mask & bit))
                        continue;
                // Changes a single bit of the present word, so a refusal can be blamed on that bit
                // and earlier successes are kept.
                unsigned one = (current & ~bit) | (value & bit);
                if (one == current)
                        continue;

                r = set_flags(fd.get(), one);
                if (r >= 0) {
                        if (r = get_flags(fd.get(), &current); r < 0)
                                return r;
                        continue;
                }
                if (!is_refusal(r))
                        return r;

                log_full_errno((flags & CHATTR_WARN_UNSUPPORTED) ? LOG_WARNING : LOG_DEBUG, r,
                               "Unable to set file attribute 0x%x on %s, ignoring: %m", bit,
                               isempty(path) ? "n/a" : path);
                // Keeps the first refusal unless a later one is not of the "not supported" kind. A
                // "not supported" result therefore means that no bit was refused for another
                // reason.
                if (refused == 0 || !ERRNO_IS_NOT_SUPPORTED(r))
                        refused = r;
        }

        if (ret_previous)
                *ret_previous = old;
        if (ret_final)
                *ret_final = current;
        if (current == wanted)
                return 1;
        // Also reached with refused still 0, when a bit was accepted but dropped silently; that
        // gives -ENOANO.
        return ERRNO_IS_NOT_SUPPORTED(refused) ? refused : -ENOANO;
}

int read_attr_fd(int fd, unsigned *ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
                return -ENOTTY;

        return get_flags(fd, ret);
}

int read_attr_at(int dir_fd, const char *path, unsigned *ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(ret);

        // O_NONBLOCK: opening a FIFO for reading would wait for a writer before it can be refused.
        constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        OwnedFd opened;
        int fd;
        // AT_FDCWD is no real descriptor that could be reopened, so an empty path becomes "."
        // there.
        if (!isempty(path) || dir_fd == AT_FDCWD) {
                fd = xopenat(dir_fd, isempty(path) ? "." : path, open_flags | O_NOFOLLOW);
                if (fd < 0)
                        return fd;
                opened.reset(fd);
        } else {
                // Stays negative when dir_fd itself can be used; opened then owns nothing and the
                // caller's descriptor is left open.
                int reopened = -EBADF;
                fd = fd_reopen_condition(dir_fd, open_flags, O_PATH, &reopened);
                if (fd < 0)
                        return fd;
                opened.reset(reopened);
        }

        return read_attr_fd(fd, ret);
}
