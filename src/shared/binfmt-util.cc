// The kernel's binfmt_misc handlers.
#include "binfmt-util.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "stat-util.h"

namespace {

constexpr statfs_f_type_t kBinfmtMagic = 0x42494e4d;

} // namespace

int binfmt_mounted(void) {
        // O_PATH suffices, as only the file system type and the access rights are examined.
        OwnedFd fd{open("/proc/sys/fs/binfmt_misc", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!fd)
                return errno == ENOENT ? 0 : -errno;

        // Another file system at this path ends here with 0, an error with its code; only a match
        // reaches the write test.
        int r = is_fs_type_at(fd.get(), nullptr, kBinfmtMagic);
        if (r <= 0)
                return r;
        // Any failed access check counts as not writable and gives 0, not an error.
        return access_fd(fd.get(), W_OK) >= 0;
}

int disable_binfmt(void) {
        int r = binfmt_mounted();
        if (r < 0)
                return log_warning_errno(r, "Failed to determine whether binfmt_misc is mounted: %m");
        if (r == 0) {
                log_debug("binfmt_misc is not mounted in read-write mode, not detaching entries.");
                return 0;
        }

        // Writing "-1" to the status file removes all entries, where "0" would merely disable
        // them. Unbuffered output hands the kernel the string directly.
        r = write_string_file_full(AT_FDCWD, "/proc/sys/fs/binfmt_misc/status", "-1", WRITE_STRING_FILE_UNBUFFERED,
                                   nullptr, nullptr);
        if (r < 0)
                return log_warning_errno(r, "Failed to unregister binfmt_misc entries: %m");
        log_debug("Unregistered all remaining binfmt_misc entries.");
        return 0;
}
