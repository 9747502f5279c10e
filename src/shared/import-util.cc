// Naming helpers for image downloads and imports, the machine image pool, portable service profiles.
#include "import-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "chattr-util.h"
#include "errno-util.h"
#include "label-util.h"
#include "log.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

const char *const import_type_table[_IMPORT_TYPE_MAX] = {
        [IMPORT_RAW] = "raw",
        [IMPORT_TAR] = "tar",
};

const char *const import_verify_table[_IMPORT_VERIFY_MAX] = {
        [IMPORT_VERIFY_NO] = "no",
        [IMPORT_VERIFY_CHECKSUM] = "checksum",
        [IMPORT_VERIFY_SIGNATURE] = "signature",
};

const char *const portable_profile_dirs[] = {
        "/etc/vexmora/portable/profile",
        "/run/vexmora/portable/profile",
        "/usr/local/lib/vexmora/portable/profile",
        "/usr/lib/vexmora/portable/profile",
};

// The end of the path part of url: the first "?" or "#" behind the host, then back over trailing "/".
const char *path_end(const char *behind_host) {
        const char *e = behind_host + strcspn(behind_host, "?#");
        while (e > behind_host && e[-1] == '/')
                e--;
        return e;
}

bool ends_with(const char *s, size_t n, const char *suffix) {
        size_t m = strlen(suffix);
        return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

char *strndup_or_null(const char *s, size_t n) {
        char *p = static_cast<char *>(malloc(n + 1));
        if (!p)
                return nullptr;
        memcpy(p, s, n);
        p[n] = 0;
        return p;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(import_type, ImportType, import_type_table)
DEFINE_STRING_TABLE_LOOKUP(import_verify, ImportVerify, import_verify_table)

const char *skip_protocol_and_hostname(const char *url) {
        if (!url)
                return nullptr;
        const char *colon = strchr(url, ':');
        if (!colon || colon == url)
                return nullptr;
        const char *host = colon + 1;
        host += strspn(host, "/");
        size_t n = strcspn(host, "/?#");
        if (n == 0)
                return nullptr;
        return host + n;
}

int import_url_last_component(const char *url, char **ret) {
        const char *p = skip_protocol_and_hostname(url);
        if (!p)
                return -EINVAL;
        const char *e = path_end(p);
        if (e == p)
                return -EADDRNOTAVAIL;
        const char *start = e;
        while (start > p && start[-1] != '/')
                start--;
        if (ret) {
                char *s = strndup_or_null(start, static_cast<size_t>(e - start));
                if (!s)
                        return -ENOMEM;
                *ret = s;
        }
        return 0;
}

int import_url_change_suffix(const char *url, size_t n_drop_components, const char *suffix, char **ret) {
        assert_return(ret, -EINVAL);

        const char *p = skip_protocol_and_hostname(url);
        if (!p)
                return -EINVAL;
        const char *e = path_end(p);
        for (; n_drop_components > 0 && e > p; n_drop_components--) {
                while (e > p && e[-1] != '/')
                        e--;
                while (e > p && e[-1] == '/')
                        e--;
        }

        size_t head = static_cast<size_t>(e - url), tail = suffix ? strlen(suffix) : 0;
        char *s = static_cast<char *>(malloc(head + 1 + tail + 1));
        if (!s)
                return -ENOMEM;
        memcpy(s, url, head);
        s[head] = '/';
        if (tail > 0)
                memcpy(s + head + 1, suffix, tail);
        s[head + 1 + tail] = 0;
        *ret = s;
        return 0;
}

int tar_strip_suffixes(const char *name, char **ret) {
        assert_return(name, -EINVAL);
        assert_return(ret, -EINVAL);

        static const char *const suffixes[] = {".tar", ".tar.xz", ".tar.gz", ".tar.bz2", ".tgz"};
        size_t n = strlen(name);
        for (const char *s : suffixes)
                if (ends_with(name, n, s)) {
                        n -= strlen(s);
                        break;
                }
        if (n == 0)
                return -EINVAL;
        char *r = strndup_or_null(name, n);
        if (!r)
                return -ENOMEM;
        *ret = r;
        return 0;
}

int raw_strip_suffixes(const char *name, char **ret) {
        assert_return(name, -EINVAL);
        assert_return(ret, -EINVAL);

        static const char *const suffixes[] = {".xz",    ".gz",  ".bz2", ".layerpack.raw", ".etcpack.raw", ".raw",
                                               ".qcow2", ".img", ".bin"};
        size_t n = strlen(name);
        for (bool cut = true; cut;) {
                cut = false;
                for (const char *s : suffixes)
                        if (ends_with(name, n, s)) {
                                n -= strlen(s);
                                cut = true;
                        }
        }
        char *r = strndup_or_null(name, n);
        if (!r)
                return -ENOMEM;
        *ret = r;
        return 0;
}

int import_assign_pool_quota_and_warn(const char *path) {
        assert_return(path, -EINVAL);

        int r = btrfs_subvol_auto_qgroup(path, 0, true);
        if (r == -ENOTTY) {
                log_debug_errno(r,
                                "Failed to set up quota hierarchy for %s, as directory is not on btrfs or not a "
                                "subvolume. Ignoring.",
                                path);
                return 0;
        }
        if (r < 0)
                return log_error_errno(r, "Failed to set up default quota hierarchy for %s: %m", path);
        if (r > 0)
                log_debug("Set up default quota hierarchy for %s.", path);
        return 0;
}

int import_set_nocow_and_log(int fd, const char *path) {
        assert_return(fd >= 0, -EBADF);

        int r = chattr_full(fd, nullptr, FS_NOCOW_FL, FS_NOCOW_FL, nullptr, nullptr, static_cast<ChattrFlags>(0));
        if (r < 0)
                return log_full_errno(ERRNO_IS_NOT_SUPPORTED(r) ? LOG_DEBUG : LOG_WARNING, r,
                                      "Failed to set file attributes on %s: %m", path);
        return 0;
}

int setup_machine_directory(vx_bus_error *error, bool use_btrfs_subvol, bool use_btrfs_quota) {
        struct statfs sfs;
        if (statfs("/var/lib/machines", &sfs) < 0) {
                if (errno != ENOENT || statfs("/var/lib", &sfs) < 0)
                        return vx_bus_error_set_errnof(error, errno,
                                                       "Failed to determine whether /var/lib/machines is located "
                                                       "on btrfs: %m");
        }
        if (!is_fs_type(&sfs, BTRFS_SUPER_MAGIC) || !use_btrfs_subvol)
                return 0;

        (void) btrfs_subvol_make_label("/var/lib/machines");
        if (!use_btrfs_quota)
                return 0;

        int r = btrfs_quota_enable("/var/lib/machines", true);
        if (r < 0)
                log_warning_errno(r, "Failed to enable quota for /var/lib/machines, ignoring: %m");
        r = btrfs_subvol_auto_qgroup("/var/lib/machines", 0, true);
        if (r < 0)
                log_warning_errno(r, "Failed to set up default quota hierarchy for /var/lib/machines, ignoring: %m");
        return 0;
}

int find_portable_profile(const char *name, const char *unit, char **ret_path) {
        assert_return(name, -EINVAL);
        assert_return(unit, -EINVAL);
        assert_return(ret_path, -EINVAL);

        const char *dot = strrchr(unit, '.');
        assert_se(dot);

        // The name is joined into a path: "../x" and the like would leave the profile directories.
        if (!filename_is_valid(name))
                return -EINVAL;

        for (const char *dir : portable_profile_dirs) {
                OwnedStr p{strjoin(dir, "/", name, "/", dot + 1, ".conf")};
                if (!p)
                        return -ENOMEM;
                if (faccessat(AT_FDCWD, p.get(), F_OK, AT_SYMLINK_NOFOLLOW) >= 0) {
                        *ret_path = TAKE_PTR(p);
                        return 0;
                }
                if (errno != ENOENT)
                        return -errno;
        }
        return -ENOENT;
}
