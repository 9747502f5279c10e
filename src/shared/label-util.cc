// Labelled creation and relabelling over both security modules, and their initialization.
#include "label-util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "btrfs-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "log.h"
#include "path-util.h"
#include "selinux-util.h"
#include "smack-util.h"

namespace {

// The SELinux creation context is set around create(), which returns 0 or a negative errno; the SMACK label
// of what was made is fixed afterwards.
template <class F>
int create_labelled(int dir_fd, const char *path, mode_t mode, const char *smack_label_path, F create) {
        if (int r = mac_selinux_create_file_prepare_at(dir_fd, path, mode); r < 0)
                return r;
        int r = create();
        mac_selinux_create_file_clear();
        if (r < 0)
                return r;
        return mac_smack_fix_full(dir_fd, path, smack_label_path, static_cast<LabelFixFlags>(0));
}

// The kernel never enables both: they are exclusive modules.
void assert_one_module() {
        assert_se(!(mac_selinux_use() && mac_smack_use()));
}

} // namespace

int label_fix_full(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags) {
        if (atfd < 0 && atfd != AT_FDCWD)
                return -EBADF;
        if (atfd == AT_FDCWD && !inode_path)
                return -EINVAL;

        int r = mac_selinux_fix_full(atfd, inode_path, label_path, flags);
        int q = mac_smack_fix_full(atfd, inode_path, label_path, flags);
        if (r < 0)
                return r;
        return q < 0 ? q : 0;
}

int label_fix_target(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags,
                     LabelFixTarget *ret) {
        ret->fd = atfd;
        if (inode_path) {
                ret->opened.reset(openat(atfd, inode_path, O_PATH | O_CLOEXEC | O_NOFOLLOW));
                if (!ret->opened) {
                        if (errno == ENOENT && (flags & LABEL_IGNORE_ENOENT))
                                return 0;
                        return -errno;
                }
                ret->fd = ret->opened.get();
        }

        if (!label_path) {
                if (path_is_absolute(inode_path))
                        label_path = inode_path;
                else {
                        if (int r = fd_get_path(ret->fd, ret->path.put()); r < 0)
                                return r;
                        label_path = ret->path.get();
                }
        }
        assert_se(path_is_absolute(label_path));
        ret->label_path = label_path;
        return 1;
}

int mknodat_label(int dirfd, const char *pathname, mode_t mode, dev_t dev) {
        assert_se(pathname);

        return create_labelled(dirfd, pathname, mode, nullptr,
                               [&] { return mknodat(dirfd, pathname, mode, dev) < 0 ? -errno : 0; });
}

int symlink_label(const char *old_path, const char *new_path) {
        assert_se(old_path);
        assert_se(new_path);

        return create_labelled(AT_FDCWD, new_path, S_IFLNK, new_path,
                               [&] { return symlink(old_path, new_path) < 0 ? -errno : 0; });
}

int symlink_atomic_full_label(const char *from, const char *to, bool make_relative) {
        assert_se(from);
        assert_se(to);

        return create_labelled(AT_FDCWD, to, S_IFLNK, to,
                               [&] { return symlinkat_atomic_full(from, AT_FDCWD, to, make_relative); });
}

int btrfs_subvol_make_label(const char *path) {
        assert_se(path);

        return create_labelled(AT_FDCWD, path, S_IFDIR, path, [&] { return btrfs_subvol_make(AT_FDCWD, path); });
}

int mac_init(void) {
        assert_one_module();

        if (int r = mac_selinux_init(); r < 0)
                return r;
        return mac_smack_init();
}

int mac_init_lazy(void) {
        assert_one_module();

        (void) mac_selinux_init_lazy();
        return mac_smack_init();
}
