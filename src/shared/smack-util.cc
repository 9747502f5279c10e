// SMACK labels as extended attributes of files and as the label of processes.
#include "smack-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "label.h"
#include "log.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"
#include "xattr-util.h"

namespace {

// Process-wide and unsynchronized: -1 until asked.
int cached_use = -1;

constexpr const char *const smack_attr_table[] = {
        "security.SMACK64",          "security.SMACK64EXEC", "security.SMACK64MMAP",
        "security.SMACK64TRANSMUTE", "security.SMACK64IPIN", "security.SMACK64IPOUT",
};
static_assert(ELEMENTSOF(smack_attr_table) == _SMACK_ATTR_MAX);

const char *attr_name(SmackAttr attr) {
        assert_se(attr >= 0 && attr < _SMACK_ATTR_MAX);
        return smack_attr_table[attr];
}

const LabelOps smack_label_ops = {
        .pre = mac_smack_label_pre,
        .post = mac_smack_label_post,
};

int smack_fix_fd(int fd, const char *label_path, LabelFixFlags flags) {
        // Only what the device manager and early set-up create under /dev gets a label of ours.
        if (!path_startswith(label_path, "/dev"))
                return 0;

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;

        const char *label;
        if (S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode))
                label = "*";
        else if (S_ISLNK(st.st_mode))
                label = "_";
        else
                return 0;

        if (setxattr(format_proc_fd_path(fd), "security.SMACK64", label, strlen(label), 0) < 0) {
                int error = errno;
                if (ERRNO_IS_NOT_SUPPORTED(error))
                        return 0;
                if (error == EROFS && (flags & LABEL_IGNORE_EROFS))
                        return 0;

                OwnedStr old;
                if (getxattr_at_malloc(fd, nullptr, "security.SMACK64", 0, old.put()) >= 0 && streq(old.get(), label))
                        return 0;
                return log_debug_errno(error, "Unable to fix SMACK label of %s: %m", label_path);
        }
        return 0;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(smack_attr, SmackAttr, smack_attr_table)

bool mac_smack_use(void) {
        if (cached_use < 0)
                cached_use = access("/sys/fs/smackfs/", F_OK) >= 0;
        return cached_use;
}

int mac_smack_read(const char *path, SmackAttr attr, char **ret) {
        assert_se(path);
        assert_se(ret);
        const char *name = attr_name(attr);

        if (!mac_smack_use()) {
                *ret = nullptr;
                return 0;
        }
        return getxattr_at_malloc(AT_FDCWD, path, name, AT_SYMLINK_FOLLOW, ret);
}

int mac_smack_read_fd(int fd, SmackAttr attr, char **ret) {
        assert_se(fd >= 0);
        assert_se(ret);
        const char *name = attr_name(attr);

        if (!mac_smack_use()) {
                *ret = nullptr;
                return 0;
        }
        return getxattr_at_malloc(fd, nullptr, name, 0, ret);
}

int mac_smack_apply_fd(int fd, SmackAttr attr, const char *label) {
        assert_se(fd >= 0);
        const char *name = attr_name(attr);

        if (!mac_smack_use())
                return 0;

        int r = label ? setxattr(format_proc_fd_path(fd), name, label, strlen(label), 0)
                      : removexattr(format_proc_fd_path(fd), name);
        return r < 0 ? -errno : 0;
}

int mac_smack_apply_at(int dir_fd, const char *path, SmackAttr attr, const char *label) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);
        (void) attr_name(attr);

        if (!mac_smack_use())
                return 0;

        OwnedFd fd{openat(dir_fd, path, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        return mac_smack_apply_fd(fd.get(), attr, label);
}

int mac_smack_apply_pid(pid_t pid, const char *label) {
        assert_se(label);

        if (!mac_smack_use())
                return 0;

        char p[STRLEN("/proc//attr/current") + DECIMAL_STR_MAX(pid_t)];
        if (pid == 0)
                strcpy(p, "/proc/self/attr/current");
        else
                snprintf(p, sizeof(p), "/proc/%i/%s", pid, "attr/current");
        return write_string_file(p, label, WRITE_STRING_FILE_UNBUFFERED);
}

int mac_smack_copy(const char *dest, const char *src) {
        assert_se(dest);
        assert_se(src);

        OwnedStr label;
        if (int r = mac_smack_read(src, SMACK_ATTR_ACCESS, label.put()); r < 0)
                return r;
        return mac_smack_apply_at(AT_FDCWD, dest, SMACK_ATTR_ACCESS, label.get());
}

int mac_smack_fix_full(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags) {
        assert_se(atfd >= 0 || atfd == AT_FDCWD);
        assert_se(atfd >= 0 || inode_path);

        if (!mac_smack_use())
                return 0;

        LabelFixTarget t;
        if (int r = label_fix_target(atfd, inode_path, label_path, flags, &t); r <= 0)
                return r;
        return smack_fix_fd(t.fd, t.label_path, flags);
}

int renameat_and_apply_smack_floor_label(int fdf, const char *from, int fdt, const char *to) {
        assert_se(from);
        assert_se(to);

        if (renameat(fdf, from, fdt, to) < 0)
                return -errno;
        return mac_smack_apply_at(fdt, to, SMACK_ATTR_ACCESS, "_");
}

int mac_smack_init(void) {
        if (!mac_smack_use())
                return 0;
        return label_ops_set(&smack_label_ops);
}

int mac_smack_label_pre(int, const char *, mode_t) {
        return 0;
}

int mac_smack_label_post(int fd, const char *path, bool created) {
        if (!created)
                return 0;
        return mac_smack_fix_full(fd, path, nullptr, static_cast<LabelFixFlags>(0));
}
