// Early set-up of device-related file system entries.
#include "dev-setup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "label-util.h"
#include "log.h"
#include "mkdir.h"
#include "path-util.h"
#include "stat-util.h"
#include "user-util.h"

namespace {

void make_inaccessible_node(int dir_fd, const char *parent_dir, mode_t type, uid_t uid, gid_t gid) {
        const char *name = inode_type_to_string(type);
        OwnedStr path{path_join(parent_dir, "inaccessible", name)};
        if (!path) {
                log_oom_debug();
                return;
        }

        int r = S_ISDIR(type) ? mkdirat_label(dir_fd, name, 0000) : mknodat_label(dir_fd, name, type, makedev(0, 0));
        if (r == -EEXIST) {
                if (fchmodat(dir_fd, name, 0000, AT_SYMLINK_NOFOLLOW) < 0)
                        log_debug_errno(errno, "Failed to adjust access mode of existing inode '%s', ignoring: %m",
                                        path.get());
        } else if (r < 0) {
                log_debug_errno(r, "Failed to create '%s', ignoring: %m", path.get());
                return;
        }

        if ((uid_is_valid(uid) || gid_is_valid(gid)) && fchownat(dir_fd, name, uid, gid, AT_SYMLINK_NOFOLLOW) < 0)
                log_debug_errno(errno, "Failed to chown '%s', ignoring: %m", path.get());
}

} // namespace

int dev_setup(const char *prefix, uid_t uid, gid_t gid) {
        // A leading "-" marks a target that may be missing: then there is no link.
        static const struct {
                const char *target, *link;
        } links[] = {
                {"-/proc/kcore", "/dev/core"},      {"/proc/self/fd", "/dev/fd"},
                {"/proc/self/fd/0", "/dev/stdin"},  {"/proc/self/fd/1", "/dev/stdout"},
                {"/proc/self/fd/2", "/dev/stderr"},
        };

        for (const auto &l : links) {
                const char *target = l.target;
                if (target[0] == '-') {
                        target++;
                        if (access(target, F_OK) < 0)
                                continue;
                }

                OwnedStr prefixed;
                const char *link = l.link;
                if (prefix) {
                        prefixed.reset(path_join(prefix, l.link));
                        if (!prefixed)
                                return -ENOMEM;
                        link = prefixed.get();
                }

                if (int r = symlink_label(target, link); r < 0)
                        log_debug_errno(r, "Failed to symlink %s to %s: %m", target, link);
                if ((uid_is_valid(uid) || gid_is_valid(gid)) && lchown(link, uid, gid) < 0)
                        log_debug_errno(errno, "Failed to chown %s: %m", link);
        }
        return 0;
}

int make_inaccessible_nodes(const char *parent_dir, uid_t uid, gid_t gid) {
        if (!parent_dir)
                parent_dir = "/run/vexmora";

        // The nodes' mode 0000 and the directory's 0755 are meant as given.
        mode_t old_umask = umask(0);
        ScopeGuard restore_umask{[old_umask] { umask(old_umask); }};

        OwnedFd parent{open(parent_dir, O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!parent)
                return -errno;
        int fd = open_mkdir_at_full(parent.get(), "inaccessible", O_CLOEXEC, XOPEN_LABEL, 0755);
        if (fd < 0)
                return fd;
        OwnedFd dir{fd};

        for (mode_t type : {S_IFREG, S_IFDIR, S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK})
                make_inaccessible_node(dir.get(), parent_dir, type, uid, gid);

        if (fchmod(dir.get(), 0555) < 0)
                log_debug_errno(errno, "Failed to mark inaccessible directory read-only, ignoring: %m");
        return 0;
}
