// The API file systems: their mount tables, mounting them at boot, and telling their mount points apart.
#include "mount-setup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "cgroup-setup.h"
#include "conf-files.h"
#include "dev-setup.h"
#include "efivars.h"
#include "fs-atomic.h"
#include "fd-util.h"
#include "fileio.h"
#include "label-util.h"
#include "log.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "path-util.h"
#include "recurse-dir.h"
#include "set.h"
#include "smack-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "time-util.h"
#include "user-util.h"
#include "virt.h"

namespace {

// Mounts the kernel's API file systems from static tables and prepares /dev, /run and the cgroup
// tree for use. Rows pass through mount_one(), which skips a path that is already a mount point,
// so several rows for one path are alternatives and the first that mounts wins.
// mount_setup_early() handles the top rows without labelling; mount_setup() runs the whole table,
// then relabels and creates the runtime directories. mount_cgroup_legacy_controllers() builds the
// v1 hierarchies when they are wanted. The closing two functions classify paths for callers, one
// of them from the same table.
constexpr unsigned long kNoSuidDevExec = MS_NOSUID | MS_NODEV | MS_NOEXEC;
// Counts rows from the top of mount_table: /proc, /sys, /dev, securityfs and smackfs. Inserting or
// moving a row among these changes what mount_setup_early() mounts.
constexpr unsigned kEarlyRows = 5;

// Order matters twice. A parent comes before what is mounted below it, as /dev before /dev/shm,
// and for one path the most demanding options come first. For /sys/fs/cgroup, if the row with
// memory_recursiveprot is ruled out or fails, "nsdelegate" alone is tried, then no options at all.
// The rows for that path lack MNT_FATAL, so a failure lets the next one run without being reported
// as an error.
const MountPoint mount_table[] = {
        {"proc", "/proc", "proc", nullptr, kNoSuidDevExec, nullptr, MNT_FATAL | MNT_IN_CONTAINER | MNT_FOLLOW_SYMLINK},
        {"sysfs", "/sys", "sysfs", nullptr, kNoSuidDevExec, nullptr, MNT_FATAL | MNT_IN_CONTAINER},
        {"devtmpfs", "/dev", "devtmpfs", "mode=0755,size=4m", MS_NOSUID | MS_STRICTATIME, nullptr,
         MNT_FATAL | MNT_IN_CONTAINER},
        {"securityfs", "/sys/kernel/security", "securityfs", nullptr, kNoSuidDevExec, nullptr, 0},
        {"smackfs", "/sys/fs/smackfs", "smackfs", "smackfsdef=*", kNoSuidDevExec, mac_smack_use, MNT_FATAL},
        {"tmpfs", "/dev/shm", "tmpfs", "mode=01777,smackfsroot=*", MS_NOSUID | MS_NODEV | MS_STRICTATIME, mac_smack_use,
         MNT_FATAL},
        {"tmpfs", "/dev/shm", "tmpfs", "mode=01777", MS_NOSUID | MS_NODEV | MS_STRICTATIME, nullptr,
         MNT_FATAL | MNT_IN_CONTAINER},
        {"devpts", "/dev/pts", "devpts", "mode=0620,gid=5", MS_NOSUID | MS_NOEXEC, nullptr, MNT_IN_CONTAINER},
        {"tmpfs", "/run", "tmpfs", "mode=0755,smackfsroot=*,size=20%,nr_inodes=800k",
         MS_NOSUID | MS_NODEV | MS_STRICTATIME, mac_smack_use, MNT_FATAL},
        {"tmpfs", "/run", "tmpfs", "mode=0755,size=20%,nr_inodes=800k", MS_NOSUID | MS_NODEV | MS_STRICTATIME, nullptr,
         MNT_FATAL | MNT_IN_CONTAINER},
        {"cgroup2", "/sys/fs/cgroup", "cgroup2", "nsdelegate,memory_recursiveprot", kNoSuidDevExec,
         check_recursiveprot_supported, MNT_IN_CONTAINER | MNT_CHECK_WRITABLE},
        {"cgroup2", "/sys/fs/cgroup", "cgroup2", "nsdelegate", kNoSuidDevExec, cg_is_unified_wanted,
         MNT_IN_CONTAINER | MNT_CHECK_WRITABLE},
        {"cgroup2", "/sys/fs/cgroup", "cgroup2", nullptr, kNoSuidDevExec, cg_is_unified_wanted,
         MNT_IN_CONTAINER | MNT_CHECK_WRITABLE},
        {"pstore", "/sys/fs/pstore", "pstore", nullptr, kNoSuidDevExec, nullptr, 0},
        {"efivarfs", "/sys/firmware/efi/efivars", "efivarfs", nullptr, kNoSuidDevExec, is_efi_boot, 0},
        {"bpf", "/sys/fs/bpf", "bpf", "mode=0700", kNoSuidDevExec, nullptr, 0},
};
// Adding or dropping a row stops the build until this number is changed too. It does not check
// kEarlyRows, which needs its own look when the top rows change.
static_assert(ELEMENTSOF(mount_table) == 16);

// The tmpfs row has to come first, as the other mount points are directories created inside it.
// The named hierarchy is tried with xattr and then without; only the second try is fatal, so a
// kernel that refuses the option still gets the hierarchy.
const MountPoint cgroup_legacy_table[] = {
        {"tmpfs", "/sys/fs/cgroup", "tmpfs", "mode=0755,size=4m,nr_inodes=1k", kNoSuidDevExec | MS_STRICTATIME,
         cg_is_legacy_wanted, MNT_FATAL | MNT_IN_CONTAINER},
        {"cgroup2", "/sys/fs/cgroup/unified", "cgroup2", "nsdelegate", kNoSuidDevExec, cg_is_hybrid_wanted,
         MNT_IN_CONTAINER | MNT_CHECK_WRITABLE},
        {"cgroup2", "/sys/fs/cgroup/unified", "cgroup2", nullptr, kNoSuidDevExec, cg_is_hybrid_wanted,
         MNT_IN_CONTAINER | MNT_CHECK_WRITABLE},
        {"cgroup", "/sys/fs/cgroup/vexmora", "cgroup", "none,name=vexmora,xattr", kNoSuidDevExec, cg_is_legacy_wanted,
         MNT_IN_CONTAINER},
        {"cgroup", "/sys/fs/cgroup/vexmora", "cgroup", "none,name=vexmora", kNoSuidDevExec, cg_is_legacy_wanted,
         MNT_FATAL | MNT_IN_CONTAINER},
};

// v1 controllers that share one hierarchy when both are there.
constexpr const char *kJoinControllers[][2] = {{"cpu", "cpuacct"}, {"net_cls", "net_prio"}};

// Works in both directions, "cpu" giving "cpuacct" and the reverse, because the caller draws
// controllers from a set in no fixed order. Null means the controller has no partner.
const char *join_partner(const char *controller) {
        for (const auto &pair : kJoinControllers) {
                if (streq(controller, pair[0]))
                        return pair[1];
                if (streq(controller, pair[1]))
                        return pair[0];
        }
        return nullptr;
}

// Labels cannot be written on a read-only file system, so a read-only tmpfs is made writable for
// the duration and then switched back. If its state cannot be read, nothing is relabelled.
void relabel_cgroup_legacy_hierarchy(void) {
        struct statfs st;
        if (statfs("/sys/fs/cgroup", &st) < 0) {
                log_error_errno(errno, "Failed to determine mount flags for /sys/fs/cgroup/: %m");
                return;
        }
        bool read_only = st.f_flags & ST_RDONLY;
        if (read_only)
                (void) mount_nofollow(nullptr, "/sys/fs/cgroup", nullptr, MS_REMOUNT, nullptr);
        (void) label_fix_full(AT_FDCWD, "/sys/fs/cgroup", nullptr, static_cast<LabelFixFlags>(0));
        relabel_tree("/sys/fs/cgroup");
        if (read_only)
                (void) mount_nofollow(nullptr, "/sys/fs/cgroup", nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
}

// Labels one entry and never fails the walk, as the result of the label call is dropped.
int relabel_cb(RecurseDirEvent event, const char *path, int, int, const struct dirent *, const struct statx *, void *) {
        switch (event) {
        // A directory was already labelled when it was entered, and a submount belongs to another
        // file system, so neither is touched here.
        case RECURSE_DIR_EVENT_LEAVE:
        case RECURSE_DIR_SKIP_SUBMOUNT:
                return RECURSE_DIR_RESULT_CONTINUE;
        case RECURSE_DIR_EVENT_ENTER:
                // What the initrd hands over to the next root is relabelled there, if at all.
                if (path_startswith(path, "/run/initramfs") || path_startswith(path, "/run/nextroot"))
                        return RECURSE_DIR_RESULT_SKIP;
                break;
        // Any remaining event, not just a plain entry, still leads to an attempt at labelling the
        // path.
        default:
                break;
        }
        (void) label_fix_full(AT_FDCWD, path, nullptr, static_cast<LabelFixFlags>(0));
        return RECURSE_DIR_RESULT_CONTINUE;
}

// The paths of one .relabel file; returns how many were relabelled.
int relabel_extra_file(const char *file) {
        OwnedFile f{fopen(file, "re")};
        // The early return leaves the file in place, so the rmdir() in relabel_extra() will
        // normally fail as well and log its own warning.
        if (!f) {
                log_warning_errno(errno, "Failed to open %s, ignoring: %m", file);
                return 0;
        }

        int n = 0;
        for (;;) {
                OwnedStr line;
                int r = read_line_full(f.get(), LONG_LINE_MAX, static_cast<ReadLineFlags>(0), line.put());
                if (r < 0) {
                        log_warning_errno(r, "Failed to read %s, ignoring: %m", file);
                        break;
                }
                if (r == 0)
                        break;

                // Simplified in place before both checks, so they judge the same string that is
                // relabelled later.
                path_simplify_full(line.get(), static_cast<PathSimplifyFlags>(0));
                if (!path_is_normalized(line.get())) {
                        log_warning("Path to relabel is not normalized, ignoring: %s", line.get());
                        continue;
                }
                if (!path_is_absolute(line.get())) {
                        log_warning("Path to relabel is not absolute, ignoring: %s", line.get());
                        continue;
                }

                log_debug("Relabelling additional file/directory '%s'.", line.get());
                (void) label_fix_full(AT_FDCWD, line.get(), nullptr, static_cast<LabelFixFlags>(0));
                relabel_tree(line.get());
                n++;
        }

        // Removed even after a read error or rejected lines, so a request is handled once and the
        // directory can become empty for relabel_extra().
        if (unlink(file) < 0)
                log_warning_errno(errno, "Failed to remove %s, ignoring: %m", file);
        return n;
}

} // namespace

// Condition of the first cgroup2 row. False, also when the probe itself fails, leaves the path to
// the following row, which does without the option.
bool check_recursiveprot_supported(void) {
        if (!cg_is_unified_wanted())
                return false;

        int r = mount_option_supported("cgroup2", "memory_recursiveprot", nullptr);
        if (r < 0) {
                log_debug_errno(r, "Failed to determine whether the 'memory_recursiveprot' mount option is supported, "
                                   "assuming not: %m");
                return false;
        }
        if (r == 0) {
                log_debug("This kernel version does not support 'memory_recursiveprot', not using mount option.");
                return false;
        }
        return true;
}

// Returns 1 when it mounted something, 0 when the row was skipped or a failure is tolerable, and a
// negative error only for rows with MNT_FATAL. That flag also decides whether failures are logged
// as errors or at debug level.
int mount_one(const MountPoint *p, bool relabel) {
        assert_se(p);

        bool fatal = p->mode & MNT_FATAL;
        int priority = fatal ? LOG_ERR : LOG_DEBUG;

        if (p->condition && !p->condition())
                return 0;

        // Done ahead of the mount point check, so that a path mounted earlier, for example by
        // mount_setup_early(), gets its label too even though the function then returns. The path
        // may not exist yet or may be read-only, which is accepted.
        if (relabel)
                (void) label_fix_full(AT_FDCWD, p->where, nullptr, LABEL_IGNORE_ENOENT | LABEL_IGNORE_EROFS);

        // Symlinks are followed, so a linked path is judged by its target. ENOENT is no obstacle,
        // as the directory is created further down.
        int r = path_is_mount_point_full(p->where, nullptr, AT_SYMLINK_FOLLOW);
        if (r < 0 && r != -ENOENT) {
                log_full_errno(priority, r, "Failed to determine whether %s is a mount point: %m", p->where);
                return fatal ? r : 0;
        }
        if (r > 0)
                return 0;

        // A failed detection gives a negative value and counts as not being in a container, so the
        // row is still mounted.
        if (!(p->mode & MNT_IN_CONTAINER) && detect_container() > 0)
                return 0;

        (void) (relabel ? mkdir_p_label(p->where, 0755) : mkdir_p(p->where, 0755));

        log_debug("Mounting %s to %s of type %s with options %s.", p->what, p->where, p->type, p->options ?: "n/a");

        r = mount_verbose_full(priority, p->what, p->where, p->type, p->flags, p->options,
                               p->mode & MNT_FOLLOW_SYMLINK);
        if (r < 0)
                return fatal ? r : 0;

        // The new file system hides the directory labelled above and brings its own root inode,
        // which needs a label as well.
        if (relabel)
                (void) label_fix_full(AT_FDCWD, p->where, nullptr, static_cast<LabelFixFlags>(0));

        // A mount can succeed and still be unusable, for instance when the cgroup tree is
        // read-only to us. It is taken down again so that the next row for the same path finds no
        // mount point and gets its turn.
        if ((p->mode & MNT_CHECK_WRITABLE) && access(p->where, W_OK) < 0) {
                // Saved at once, since umount2() and rmdir() may overwrite errno.
                r = -errno;
                (void) umount2(p->where, UMOUNT_NOFOLLOW);
                (void) rmdir(p->where);
                log_full_errno(priority, r, "Mount point '%s' not writable after mounting, undoing: %m", p->where);
                return fatal ? r : 0;
        }
        return 1;
}

namespace {

// Goes on after a failure so that as many file systems as possible are there, and returns the
// first error. If the rows for /sys and /run both fail, the caller sees the error of /sys. The 1
// from a successful mount is not passed on.
int mount_points_setup(size_t n, bool relabel) {
        int ret = 0;
        for (size_t i = 0; i < n; i++) {
                int r = mount_one(&mount_table[i], relabel);
                if (r < 0 && ret >= 0)
                        ret = r;
        }
        return ret;
}

} // namespace

// mount_setup() later walks these rows again; those already mounted are then only relabelled, if
// that is asked for.
int mount_setup_early(void) {
        return mount_points_setup(kEarlyRows, false);
}

// Stays on the mount that path is on, so whatever is mounted below needs a call of its own.
// Failure is only logged at debug level.
void relabel_tree(const char *path) {
        int r = recurse_dir_at(AT_FDCWD, path, 0, UINT_MAX, RECURSE_DIR_FLAG_SAME_MOUNT, relabel_cb, nullptr);
        if (r < 0)
                log_debug_errno(r, "Failed to recursively relabel '%s': %m", path);
}

// Returns how many paths were relabelled over all files, or a negative error when the directory
// cannot be listed. Both the files and the directory are consumed by this, so a second call finds
// nothing to do.
int relabel_extra(void) {
        OwnedStrv files;
        int r = conf_files_list(files.put(), ".relabel", nullptr, CONF_FILES_ACCEPT_REGULAR | CONF_FILES_SKIP_MASKED,
                                "/run/vexmora/relabel-extra.d/");
        if (r < 0)
                return log_error_errno(r, "Failed to enumerate /run/vexmora/relabel-extra.d/, ignoring: %m");

        int n = 0;
        for (const char *file : strv_range(files.get()))
                n += relabel_extra_file(file);

        // Works only on an empty directory; entries that were not listed or could not be removed
        // make it fail with a warning. A missing directory is the normal case and stays silent.
        if (rmdir("/run/vexmora/relabel-extra.d") < 0 && errno != ENOENT)
                log_warning_errno(errno, "Failed to remove /run/vexmora/relabel-extra.d/ directory: %m");
        return n;
}

// Only a failed fatal row makes this return an error, and then none of the later steps run.
// Everything after the table is best effort.
int mount_setup(bool relabel, bool leave_propagation) {
        if (int r = mount_points_setup(ELEMENTSOF(mount_table), relabel); r < 0)
                return r;

        if (relabel) {
                usec_t before = now(CLOCK_MONOTONIC);
                relabel_tree("/dev");
                // Needs its own call because /dev/shm is a separate tmpfs, which the walk over
                // /dev does not enter.
                relabel_tree("/dev/shm");
                relabel_tree("/run");
                // May be negative when listing failed; that has been logged by then and reads here
                // like no additional files.
                int n = relabel_extra();
                char buf[FORMAT_TIMESPAN_MAX];
                log_info("Relabeled /dev/, /dev/shm/, /run/%s in %s.", n > 0 ? ", and additional files" : "",
                         format_timespan(buf, sizeof buf, usec_sub_unsigned(now(CLOCK_MONOTONIC), before), 0));
        }

        (void) dev_setup(nullptr, UID_INVALID, GID_INVALID);

        // Mounts made later below / reach the namespaces that services get.
        if (detect_container() <= 0 && !leave_propagation &&
            mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) < 0)
                log_warning_errno(errno, "Failed to set up the root directory for shared mount propagation: %m");

        (void) mkdirat_label(AT_FDCWD, "/run/vexmora", 0755);
        (void) mkdirat_label(AT_FDCWD, "/run/vexmora/system", 0755);
        (void) mkdirat_label(AT_FDCWD, "/run/vexmora/mount-rootfs", 0555);
        (void) mkdirat_label(AT_FDCWD, "/run/credentials", 0755);

        // If inaccessible nodes are already provided under /run/host, they are reused through a
        // link. Its target is relative to /run/vexmora, so "../host/inaccessible" leads to
        // /run/host/inaccessible. Otherwise our own nodes are made.
        if (access("/run/host/inaccessible/", F_OK) >= 0)
                (void) symlink("../host/inaccessible", "/run/vexmora/inaccessible");
        else {
                if (errno != ENOENT)
                        log_debug_errno(errno, "Failed to check if /run/host/inaccessible exists, ignoring: %m");
                (void) make_inaccessible_nodes("/run/vexmora", UID_INVALID, GID_INVALID);
        }
        return 0;
}

// The target is a bare hierarchy name and so resolves next to the link: /sys/fs/cgroup/cpu points
// to "cpu,cpuacct" in the same directory. The tmpfs must still be writable at this point. Failures
// are logged and not returned.
void symlink_controller(const char *target, const char *alias) {
        assert_se(target);
        assert_se(alias);
        OwnedStr path{path_join("/sys/fs/cgroup", alias)};
        if (!path) {
                log_oom();
                return;
        }
        if (int r = symlinkat_idempotent(target, AT_FDCWD, path.get(), false); r < 0)
                log_error_errno(r, "Failed to create symlink %s: %m", path.get());
}

// Returns 1 once the v1 tree is set up, 0 when it is not to be mounted, or a negative error. The
// forced and the merely enabled case are told apart only outside containers.
int mount_cgroup_legacy_controllers(bool relabel) {
        if (detect_container() <= 0) {
                if (cg_is_legacy_force_enabled())
                        log_warning("Legacy support for cgroup v1 enabled via VEXMORA_CGROUP_ENABLE_LEGACY_FORCE=1.");
                else if (cg_is_legacy_enabled()) {
                        log_full(LOG_CRIT, "Legacy cgroup v1 configured. This will stop being supported soon.\n"
                                           "Will proceed with cgroup v2 after 30 s.\n"
                                           "Set vexmora.unified_cgroup_hierarchy=1 to switch to cgroup v2 "
                                           "or set VEXMORA_CGROUP_ENABLE_LEGACY_FORCE=1 to reenable v1 temporarily.");
                        struct timespec ts = {.tv_sec = 30, .tv_nsec = 0};
                        // An interrupted sleep writes the time left back into ts, so the loop
                        // continues with the remainder: a signal after 10 s leaves 20 s to wait,
                        // not another 30.
                        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
                                ;
                        return 0;
                }
        }

        if (!cg_is_legacy_wanted())
                return 0;

        // Rows run in table order and the first fatal failure ends the setup, since controllers
        // cannot be placed without the tmpfs below them.
        for (const MountPoint &p : cgroup_legacy_table)
                if (int r = mount_one(&p, relabel); r < 0)
                        return r;

        if (relabel)
                relabel_cgroup_legacy_hierarchy();

        OwnedSetFree controllers;
        Set *c = nullptr;
        int r = cg_kernel_controllers(&c);
        // Ownership is taken before r is checked, so the set is freed on every way out.
        controllers.reset(c);
        if (r < 0)
                return log_error_errno(r, "Failed to enumerate cgroup controllers: %m");

        for (;;) {
                // Taking the entry out of the set passes the string to us, and an empty set gives
                // null, which ends the loop.
                OwnedStr controller{static_cast<char *>(set_steal_first(controllers.get()))};
                if (!controller)
                        break;

                const char *partner = join_partner(controller.get());
                // Removing the partner from the set keeps a later round from mounting it a second
                // time. Null means it has no partner or the kernel did not list one.
                OwnedStr partner_taken{partner ? static_cast<char *>(set_remove(controllers.get(), partner)) : nullptr};
                OwnedStr hierarchy;
                if (partner_taken) {
                        // Sorted by name, so the directory does not depend on which of the two was
                        // drawn first. Drawing "cpuacct" first compares greater than "cpu", so
                        // first is false and the result is still "cpu,cpuacct".
                        bool first = strcmp(controller.get(), partner) < 0;
                        hierarchy.reset(
                                strjoin(first ? controller.get() : partner, ",", first ? partner : controller.get()));
                } else
                        hierarchy.reset(strdup(controller.get()));
                // Catches a failed allocation from either branch above.
                if (!hierarchy)
                        return log_oom();
                // The hierarchy string serves both as directory name and as mount options, which
                // is how cgroup v1 is told which controllers to attach.
                OwnedStr where{path_join("/sys/fs/cgroup", hierarchy.get())};
                if (!where)
                        return log_oom();

                // Not fatal: a controller the kernel will not mount is logged by mount_one() at debug level and
                // the others still get theirs.
                MountPoint p = {"cgroup",       where.get(), "cgroup",        hierarchy.get(),
                                kNoSuidDevExec, nullptr,     MNT_IN_CONTAINER};
                if (int k = mount_one(&p, true); k < 0)
                        return k;

                if (partner_taken) {
                        symlink_controller(hierarchy.get(), controller.get());
                        symlink_controller(hierarchy.get(), partner);
                } else if (partner)
                        symlink_controller(hierarchy.get(), partner);
        }

        (void) mount_nofollow("tmpfs", "/sys/fs/cgroup", "tmpfs",
                              MS_REMOUNT | kNoSuidDevExec | MS_STRICTATIME | MS_RDONLY,
                              "mode=0755,size=4m,nr_inodes=1k");
        // By now the tmpfs has been switched to read-only, which has to come last because the
        // mount point directories and links above are created in it.
        return 1;
}

// Conditions and flags of the rows are not looked at, so a path counts even if its row was skipped
// on this system. Paths below /sys/fs/cgroup/ count as well, which covers the v1 hierarchies that
// are not in this table.
bool mount_point_is_api(const char *path) {
        for (const MountPoint &p : mount_table)
                if (path_equal(path, p.where))
                        return true;
        return path_startswith(path, "/sys/fs/cgroup/");
}

// The fixed paths must match as a whole, so /proc/sys is ignored but /proc/sys/fs is not, while
// /run/host is matched as a prefix together with what lies below it.
bool mount_point_ignore(const char *path) {
        for (const char *i :
             {"/sys/fs/selinux", "/dev/console", "/proc/kmsg", "/proc/sys", "/proc/sys/kernel/random/boot_id"})
                if (path_equal(path, i))
                        return true;
        return path_startswith(path, "/run/host");
}
