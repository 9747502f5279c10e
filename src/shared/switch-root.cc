// Making a directory the new root file system, carrying the API file systems along.
#include "switch-root.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "base-filesystem.h"
#include "chase.h"
#include "fd-util.h"
#include "log.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "rm-rf.h"
#include "stat-util.h"
#include "strv.h"
#include "user-util.h"

namespace {

// Moves the calling process onto a new root. switch_root opens both roots, makes the new one a
// mount point and has transfer_api_mounts bind the paths of this table into it. It then makes the
// new root the working directory, because pivot and its fallback move_instead both name it as ".".
// The place for the old root is resolved before that, while new_root is still a valid path. A
// descriptor on the old root outlives the switch, so that its contents can be deleted at the end.
const struct {
        // Serves twice: as the source in the present root and, looked up below new_root, as the
        // target.
        const char *path;
        unsigned long flags;           // normally
        unsigned long flags_recursive; // with SWITCH_ROOT_RECURSIVE_RUN; 0: comes along with /run
} transfer[] = {
        {"/dev", MS_BIND | MS_REC, MS_BIND | MS_REC},  {"/sys", MS_BIND | MS_REC, MS_BIND | MS_REC},
        {"/proc", MS_BIND | MS_REC, MS_BIND | MS_REC}, {"/run", MS_BIND, MS_BIND | MS_REC},
        {"/run/credentials", MS_BIND | MS_REC, 0},     {"/run/host", MS_BIND | MS_REC, 0},
};

// The table order matters. A plain MS_BIND of /run leaves out what is mounted below it, so
// /run/credentials and /run/host follow as binds onto directories inside the new /run; done
// earlier, they would be covered by it. With recursive_run the MS_REC bind of /run brings them
// along and their flags of 0 skip them.
int transfer_api_mounts(const char *new_root, bool recursive_run) {
        for (const auto &t : transfer) {
                unsigned long flags = recursive_run ? t.flags_recursive : t.flags;
                if (flags == 0)
                        continue;

                // A source that cannot be accessed, for whatever reason, is skipped and does not
                // fail the switch.
                if (access(t.path, F_OK) < 0) {
                        log_debug_errno(errno, "Path '%s' to move to target root directory, not found, ignoring: %m",
                                        t.path);
                        continue;
                }

                OwnedStr chased;
                // Symlinks are followed relative to new_root, so an absolute link there does not
                // lead back into the old tree. A target that does not exist is an error here, as
                // CHASE_NONEXISTENT is not given.
                int r = chase(t.path, new_root, CHASE_PREFIX_ROOT, chased.put(), nullptr);
                if (r < 0)
                        return log_error_errno(r, "Failed to resolve %s/%s: %m", new_root, t.path);

                // Something already mounted on the target stays in place; another bind would cover
                // it.
                r = path_is_mount_point_full(chased.get(), nullptr, 0);
                if (r < 0)
                        return log_error_errno(r, "Failed to determine whether %s is a mount point: %m", chased.get());
                if (r > 0)
                        continue;

                if (r = mount_verbose_full(LOG_ERR, t.path, chased.get(), nullptr, flags, nullptr, false); r < 0)
                        return r;
        }
        return 0;
}

// pivot_root(2) into ".": 0, 1 when the kernel refused it (then the mounts are to be moved), or -errno.
int pivot(const char *resolved_old_root_after) {
        // With "." for both arguments the kernel stacks the old root on the same spot as the new
        // one, so no directory for it is needed. Any failure gives 1, not an error, and sends
        // switch_root to move_instead.
        if (syscall(SYS_pivot_root, ".", resolved_old_root_after ?: ".") < 0) {
                log_debug_errno(errno, "Pivoting root file system failed, moving mounts instead: %m");
                return 1;
        }
        // The caller asked for the old root to stay reachable, so it must not be detached.
        if (resolved_old_root_after)
                return 0;
        // The old root now lies stacked under the new one.
        if (umount2(".", MNT_DETACH) < 0)
                return log_error_errno(errno, "Failed to unmount the old root: %m");
        return 0;
}

// Expects the working directory to be the new root, as the calls below name it ".".
int move_instead(const char *new_root, const char *resolved_old_root_after) {
        if (resolved_old_root_after) {
                // This has to precede the unmounting below, which would otherwise strip the old
                // root of its mounts first. The bind lies inside new_root, which the keep list
                // names.
                if (int r = mount_verbose_full(LOG_ERR, "/", resolved_old_root_after, nullptr, MS_BIND | MS_REC,
                                               nullptr, false);
                    r < 0)
                        return r;
        }

        // Moving a mount onto "/" unmounts nothing, and after the chroot the old mounts would be
        // out of reach. They are detached now, and failures are ignored because the move can work
        // without it.
        char *keep[] = {const_cast<char *>(new_root), nullptr};
        (void) umount_recursive_full(nullptr, MNT_DETACH, keep);

        // The move covers "/" but the process's root is still the directory underneath, so chroot
        // must follow.
        if (mount(".", "/", nullptr, MS_MOVE, nullptr) < 0)
                return log_error_errno(errno, "Failed to move %s to /: %m", new_root);
        if (chroot(".") < 0)
                return log_error_errno(errno, "Failed to change root: %m");
        if (chdir(".") < 0)
                return log_error_errno(errno, "Failed to change directory: %m");
        return 0;
}

} // namespace

int switch_root(const char *new_root, const char *old_root_after, unsigned flags) {
        assert_se(new_root);

        // Opened first because after the switch no path may lead to the old root; the clean-up at
        // the end works through this descriptor.
        OwnedFd old_root_fd{open("/", O_DIRECTORY | O_CLOEXEC)};
        if (!old_root_fd)
                return log_error_errno(errno, "Failed to open root directory: %m");
        OwnedFd new_root_fd{open(new_root, O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!new_root_fd)
                return log_error_errno(errno, "Failed to open target directory '%s': %m", new_root);

        // Must run before fd_make_mount_point, which could turn new_root into a mount of its own
        // and hide that both are the same.
        int r = fds_are_same_mount(old_root_fd.get(), new_root_fd.get());
        if (r < 0)
                return log_error_errno(r, "Failed to check if old and new root directory/mount are the same: %m");
        if (r > 0) {
                log_debug("Skipping switch root, as old and new root directories/mounts are the same.");
                return 0;
        }

        // pivot_root and MS_MOVE both need a mount point. A positive result means that a bind
        // mount has just been made.
        r = fd_make_mount_point(new_root_fd.get());
        if (r < 0)
                return log_error_errno(r, "Failed to make new root directory a mount point: %m");
        if (r > 0) {
                // The descriptor still names the directory under the fresh bind mount.
                new_root_fd.reset(open(new_root, O_DIRECTORY | O_CLOEXEC));
                if (!new_root_fd)
                        return log_error_errno(errno, "Failed to reopen target directory '%s': %m", new_root);
        }

        bool destroy_old = false;
        // Checked while the old root is still in place; an old root on any other file system is
        // left untouched.
        if (flags & SWITCH_ROOT_DESTROY_OLD_ROOT) {
                r = fd_is_temporary_fs(old_root_fd.get());
                if (r < 0)
                        return log_error_errno(r, "Failed to stat root directory: %m");
                if (r > 0) {
                        log_debug("Root directory is on tmpfs, will do cleanup later.");
                        destroy_old = true;
                }
        }

        OwnedStr resolved_old_root_after;
        if (old_root_after) {
                // A result of 0 means the path does not exist yet. Creating it is best effort: if
                // it fails, the pivot and then the bind in move_instead fail on the missing
                // directory.
                r = chase(old_root_after, new_root, CHASE_PREFIX_ROOT | CHASE_NONEXISTENT,
                          resolved_old_root_after.put(), nullptr);
                if (r < 0)
                        return log_error_errno(r, "Failed to resolve %s/%s: %m", new_root, old_root_after);
                if (r == 0)
                        (void) mkdir_p_label(resolved_old_root_after.get(), 0755);
        }

        // The old mounts are detached lazily, which does not wait for their data to be written,
        // and later they can no longer be reached by path.
        if (!(flags & SWITCH_ROOT_DONT_SYNC))
                sync();

        // Nothing done below may propagate back into other namespaces.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                return log_error_errno(errno, "Failed to set \"/\" mount propagation to private: %m");

        (void) base_filesystem_create_fd(new_root_fd.get(), new_root, UID_INVALID, GID_INVALID);

        // The flag bit becomes a bool on the way, so 4 arrives as true.
        if (r = transfer_api_mounts(new_root, flags & SWITCH_ROOT_RECURSIVE_RUN); r < 0)
                return r;

        if (fchdir(new_root_fd.get()) < 0)
                return log_error_errno(errno, "Failed to change directory to %s: %m", new_root);

        r = pivot(resolved_old_root_after.get());
        if (r > 0)
                r = move_instead(new_root, resolved_old_root_after.get());
        if (r < 0)
                return r;

        // Reached only after a successful switch. It also applies when the old root was kept at
        // old_root_after, which is then left empty.
        if (destroy_old) {
                struct stat st;
                if (fstat(old_root_fd.get(), &st) < 0)
                        return log_error_errno(errno, "Failed to stat old root directory: %m");
                (void) rm_rf_children(old_root_fd.release(), static_cast<RmRfFlags>(0), &st.st_dev);
        }
        return 0;
}
