// Creating, opening, linking and renaming so that other processes never see a half-made state.
#include "fs-atomic.h"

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
#include "fs-util.h"

int openat_report_new(int dir_fd, const char *path, int flags, mode_t mode, bool *ret_newly_created) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        if (!(flags & O_CREAT) || (flags & O_EXCL)) {
                int fd = openat(dir_fd, path, flags, mode);
                if (fd < 0)
                        return -errno;
                if (ret_newly_created)
                        *ret_newly_created = flags & O_CREAT;
                return fd;
        }

        // A plain O_CREAT can't say whether it created: open first, create exclusively only when
        // missing, and start over when someone else created it in between.
        for (int attempt = 0; attempt < 7; attempt++) {
                int fd = openat(dir_fd, path, flags & ~O_CREAT, mode);
                if (fd >= 0) {
                        if (ret_newly_created)
                                *ret_newly_created = false;
                        return fd;
                }
                if (errno != ENOENT)
                        return -errno;

                fd = openat(dir_fd, path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
                if (fd >= 0) {
                        if (ret_newly_created)
                                *ret_newly_created = true;
                        return fd;
                }
                if (errno != EEXIST)
                        return -errno;
        }
        return -EEXIST;
}

int xopenat_full(int dir_fd, const char *path, int open_flags, XOpenFlags xopen_flags, mode_t mode) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        if (isempty(path)) {
                assert_message_se(!FLAGS_SET(open_flags, O_CREAT | O_EXCL), "!FLAGS_SET(open_flags, O_CREAT|O_EXCL)");
                // dir_fd exists, so a plain O_CREAT is satisfied; fd_reopen() refuses it.
                return fd_reopen(dir_fd, open_flags & ~(O_NOFOLLOW | O_CREAT));
        }

        bool label = (open_flags & O_CREAT) && (xopen_flags & XOPEN_LABEL);
        if (label) {
                int r = label_ops_pre(dir_fd, path, FLAGS_SET(open_flags, O_DIRECTORY) ? S_IFDIR : S_IFREG);
                if (r < 0)
                        return r;
        }

        // openat() can't create directories.
        bool made_dir = false;
        if (FLAGS_SET(open_flags, O_CREAT | O_DIRECTORY)) {
                int r;
                if (xopen_flags & XOPEN_SUBVOLUME)
                        r = btrfs_subvol_make_fallback(dir_fd, path, mode);
                else
                        r = mkdirat(dir_fd, path, mode) < 0 ? -errno : 0;
                if (r == -EEXIST) {
                        if (open_flags & O_EXCL)
                                return -EEXIST;
                } else if (r < 0)
                        return r;
                else
                        made_dir = true;
                open_flags &= ~(O_CREAT | O_EXCL);
        }

        bool made_file = false;
        int r = openat_report_new(dir_fd, path, open_flags, mode, &made_file);
        bool created = made_dir || made_file;
        // Only what this call made is taken back; existing objects are never removed.
        ScopeGuard remove_made{[&] {
                if (made_dir)
                        (void) unlinkat(dir_fd, path, AT_REMOVEDIR);
                else if (made_file)
                        (void) unlinkat(dir_fd, path, 0);
        }};

        if (r < 0) {
                if (label)
                        (void) label_ops_post(dir_fd, path, created);
                return r;
        }
        OwnedFd fd{r};

        if (label) {
                r = label_ops_post(fd.get(), nullptr, created);
                if (r < 0)
                        return r;
        }

        if (xopen_flags & XOPEN_NOCOW) {
                r = chattr_full(fd.get(), nullptr, FS_NOCOW_FL, FS_NOCOW_FL, nullptr, nullptr, (ChattrFlags) 0);
                if (r < 0 && !ERRNO_IS_NOT_SUPPORTED(r))
                        return r;
        }

        remove_made.disarm();
        return fd.release();
}

int open_parent_at(int dir_fd, const char *path, int open_flags, mode_t mode) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        Owned<char, free> parent;
        const char *p;
        int r = path_extract_directory(path, &out(parent));
        if (r == -EDESTADDRREQ)
                p = ".";
        else if (r == -EADDRNOTAVAIL)
                p = path; // "/" is its own parent
        else if (r < 0)
                return r;
        else
                p = parent.get();

        // A parent is a directory; an O_TMPFILE open makes an unnamed file in it and names the directory itself.
        if (!FLAGS_SET(open_flags, O_TMPFILE) || (open_flags & O_PATH))
                open_flags |= O_DIRECTORY;

        return xopenat_full(dir_fd, p, open_flags, (XOpenFlags) 0, mode);
}
