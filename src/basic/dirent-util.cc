// Directory entries: reading with the entry type always known, and classifying entries as files.
#include "dirent-util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "log.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"

int dirent_ensure_type(int dir_fd, struct dirent *de) {
        assert_se(dir_fd >= 0);
        assert_se(de);

        if (de->d_type != DT_UNKNOWN)
                return 0;

        if (dot_or_dot_dot(de->d_name)) {
                de->d_type = DT_DIR;
                return 0;
        }

        struct statx sx;
        if (int r = statx_fallback(dir_fd, de->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx); r < 0)
                return r;

        assert_se(sx.stx_mask & STATX_TYPE);
        de->d_type = IFTODT(sx.stx_mode);
        // The inode number of an entry can be that of the inode below a mount point: the lookup's is
        // the one a stat of the path sees.
        if (sx.stx_mask & STATX_INO)
                de->d_ino = sx.stx_ino;
        return 0;
}

struct dirent *readdir_ensure_type(DIR *d) {
        assert_se(d);

        for (;;) {
                errno = 0;
                struct dirent *de = readdir(d);
                if (!de)
                        return nullptr;

                int r = dirent_ensure_type(dirfd(d), de);
                if (r >= 0)
                        return de;
                if (r != -ENOENT) {
                        errno = -r;
                        return nullptr;
                }
                // Removed since it was listed: as if it had not been there.
        }
}

struct dirent *readdir_no_dot(DIR *d) {
        assert_se(d);

        for (;;) {
                struct dirent *de = readdir_ensure_type(d);
                if (!de || !dot_or_dot_dot(de->d_name))
                        return de;
        }
}

static bool dirent_type_may_be_file(const struct dirent *de) {
        return IN_SET(de->d_type, DT_REG, DT_LNK, DT_UNKNOWN);
}

bool dirent_is_file(const struct dirent *de) {
        assert_se(de);

        return dirent_type_may_be_file(de) && !hidden_or_backup_file(de->d_name);
}

bool dirent_is_file_with_suffix(const struct dirent *de, const char *suffix) {
        assert_se(de);

        if (!dirent_type_may_be_file(de) || de->d_name[0] == '.')
                return false;
        return !suffix || endswith(de->d_name, suffix);
}

void closedir_wrapper(void *v) {
        (void) closedir(static_cast<DIR *>(v));
}
