// The skeleton of an empty root file system: the merged-/usr links and the top-level directories.
#include "base-filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "path-util.h"
#include "user-util.h"

namespace {

// Fills in what a root directory lacks, walking a fixed table whose rows are either a directory
// with a mode or a symlink with candidate targets. Entries that exist are left alone, including
// their owner, so a run that stopped at an error can be repeated and continues with what is
// missing. A link is made only if one of its targets is already there; otherwise the row is
// skipped without an error. Everything is resolved relative to one directory descriptor, and the
// root path serves only for messages.
struct BaseFilesystem {
        const char *dir;
        mode_t mode;
        const char *target; // NUL-separated link target candidates, or NULL for a directory
        const char *exists; // a file the candidate must hold
        bool ignore_failure;
};

const BaseFilesystem table[] = {
        {"bin", 0, "usr/bin\0", nullptr, false},
        {"lib", 0, "usr/lib\0", nullptr, false},
        {"root", 0750, nullptr, nullptr, true},
        {"sbin", 0, "usr/sbin\0", nullptr, false},
        {"usr", 0755, nullptr, nullptr, false},
        {"var", 0755, nullptr, nullptr, false},
        {"etc", 0755, nullptr, nullptr, false},
        {"proc", 0555, nullptr, nullptr, true},
        {"sys", 0555, nullptr, nullptr, true},
        {"dev", 0555, nullptr, nullptr, true},
        {"run", 0555, nullptr, nullptr, true},
        // Only where the loader lies: a lib64 link elsewhere would mislead the programs that look for it.
        {"lib64", 0, "usr/lib64\0usr/lib\0", BASE_FILESYSTEM_LIB64_LOADER, false},
};

// The first candidate of row that exists below root_fd, NULL when none does, or -ENOMEM.
int pick_link_target(int root_fd, const BaseFilesystem &row, const char **ret) {
        // The string literal's own terminator follows the written one, so an empty string ends the
        // list. For lib64, a usr/lib64 without the loader is passed over and usr/lib is tried
        // next.
        for (const char *c = row.target; *c; c += strlen(c) + 1) {
                if (faccessat(root_fd, c, F_OK, AT_SYMLINK_NOFOLLOW) < 0)
                        continue;
                if (row.exists) {
                        OwnedStr p{path_join(c, row.exists)};
                        if (!p)
                                return log_oom();
                        if (faccessat(root_fd, p.get(), F_OK, AT_SYMLINK_NOFOLLOW) < 0)
                                continue;
                }
                *ret = c;
                return 0;
        }
        *ret = nullptr;
        return 0;
}

} // namespace

int base_filesystem_create_fd(int root_fd, const char *root, uid_t uid, gid_t gid) {
        assert_se(root_fd >= 0);
        assert_se(root);

        for (const BaseFilesystem &row : table) {
                // Without following links, a dangling symlink also counts as present and is kept.
                if (faccessat(root_fd, row.dir, F_OK, AT_SYMLINK_NOFOLLOW) >= 0)
                        continue;

                int r;
                if (row.target) {
                        const char *target = nullptr;
                        if (r = pick_link_target(root_fd, row, &target); r < 0)
                                return r;
                        if (!target)
                                continue;
                        r = symlinkat(target, root_fd, row.dir) < 0 ? -errno : 0;
                } else {
                        // The umask would strip bits from the table's mode: under 077, 0755 would
                        // become 0700. It is restored right after the call.
                        mode_t old_umask = umask(0);
                        r = mkdirat(root_fd, row.dir, row.mode) < 0 ? -errno : 0;
                        umask(old_umask);
                }
                if (r < 0) {
                        // -EEXIST means that the entry appeared after the check above; on a
                        // read-only file system the remaining rows are still tried. Both skip the
                        // change of owner below.
                        if (IN_SET(r, -EEXIST, -EROFS) || row.ignore_failure) {
                                log_debug_errno(r, "Failed to create %s/%s: %m", root, row.dir);
                                continue;
                        }
                        return log_error_errno(r, "Failed to create %s/%s: %m", root, row.dir);
                }

                // One valid ID is enough: fchownat() leaves an ID passed as -1 unchanged. Not
                // following links makes it change a new symlink itself rather than its target.
                if ((uid_is_valid(uid) || gid_is_valid(gid)) &&
                    fchownat(root_fd, row.dir, uid, gid, AT_SYMLINK_NOFOLLOW) < 0)
                        return log_error_errno(errno, "Failed to chown %s/%s: %m", root, row.dir);
        }
        return 0;
}

int base_filesystem_create(const char *root, uid_t uid, gid_t gid) {
        OwnedFd fd{open(root, O_DIRECTORY | O_CLOEXEC)};
        if (!fd)
                return log_error_errno(errno, "Failed to open root file system: %m");
        return base_filesystem_create_fd(fd.get(), root, uid, gid);
}
